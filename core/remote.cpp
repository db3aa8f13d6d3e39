/*
 * Fetches the registry's records body, requires it to be UTF-8 with bounded nesting, parses it as
 * JSON and turns each element of its `data` array that carries the needed string fields into a
 * Record, skipping the rest without error. fetch_records runs fetch_records_body and then
 * parse_records. Versions become numeric keys split at dots, and pick and pairs consider only
 * records whose first key piece equals SUPPORTED_MODEL_MAJOR. The URL is VANTREL_RECORDS_URL when
 * that is set to non-empty UTF-8, else a path under REGISTRY_BASE_URL.
 */
#include "remote.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "fetch.h"
#include "utf8.h"

namespace vantrel {

namespace {

using Json = nlohmann::json;

// Decimal value of one dot-separated version piece, after at most one leading '+'; an empty piece,
// any non-digit or a value past 64 bits gives 0, e.g. "+12" gives 12 and "1a" gives 0.
std::uint64_t version_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit stays within MAX exactly when value <= (MAX - digit) / 10, so the
        // test runs before the multiplication can wrap.
        if (value > (MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Why `s` is not UTF-8, naming the first ill-formed sequence by its byte
// offset and its length (the longest start of a valid sequence, at least
// one byte); nothing when it is UTF-8.
std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence(s.substr(i));
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        // Here n is not positive, and its negation is taken as the length of the ill-formed
        // sequence.
        const auto len = static_cast<std::size_t>(-n);
        const auto lead = static_cast<unsigned char>(s[i]);
        // A sequence with a valid lead byte that is cut short by the end of the text is reported
        // as incomplete rather than invalid, e.g. "a" followed by two bytes of a three-byte
        // character gives "incomplete ... from index 1".
        if (lead >= 0xc2 && lead <= 0xf4 && i + len == s.size())
            return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
               std::to_string(i);
    }
    return std::nullopt;
}

// Each ill-formed byte becomes U+FFFD, so that a message can always be shown.
std::string well_formed(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const int n = utf8_sequence(s.substr(i)); n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing one byte lets the next byte start a valid sequence again.
            ++i;
        }
    }
    return out;
}

// The JSON reader builds its value without recursion but other walks over a
// value may recurse, so nesting is bounded before parsing. Brackets inside
// strings do not count. On malformed text this agrees with the parser up to
// the first syntax error, which is all that matters: the parser stops there.
bool nesting_within(std::string_view body, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Only openers outside strings count, and the walk stops as soon as one goes past the
            // limit.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer at depth 0 is ignored, so stray closers cannot wrap the count below zero.
            --depth;
        }
    }
    return true;
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...":
// the bracketed id is the library's, not a description. The reader quotes the
// offending input, which need not be UTF-8; the message must be.
std::string describe(const Json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with('[')) {
        auto close = text.find("] ");
        // Without "] " the whole message is kept.
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return well_formed(text);
}

const std::string* string_at(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The pointer refers into `object`, so it is valid only as long as that JSON value lives.
    return it->get_ptr<const std::string*>();
}

std::optional<std::string> optional_string(const Json& object, const char* key) {
    if (auto* s = string_at(object, key)) return *s;
    return std::nullopt;
}

std::optional<Record> record_of(const Json& element) {
    // Non-objects and empty objects are skipped, like elements missing any field.
    if (!element.is_object() || element.empty()) return std::nullopt;
    auto attachment = element.find("attachment");
    if (attachment == element.end() || !attachment->is_object()) return std::nullopt;
    auto* name = string_at(element, "name");
    auto* file_type = string_at(element, "fileType");
    auto* source = string_at(element, "sourceLanguage");
    auto* target = string_at(element, "targetLanguage");
    auto* location = string_at(*attachment, "location");
    // All five strings are required; a missing or non-string one drops the element. A missing
    // version becomes "0", whose key {0} matches only a supported major of 0.
    if (!name || !file_type || !source || !target || !location) return std::nullopt;
    auto* version = string_at(element, "version");
    return Record{
        .name = *name,
        .fileType = *file_type,
        .sourceLanguage = *source,
        .targetLanguage = *target,
        .version = version ? *version : std::string("0"),
        .architecture = optional_string(element, "architecture"),
        .decompressedHash = optional_string(element, "decompressedHash"),
        .location = *location,
    };
}

}  // namespace

// Each dot starts a new piece, so "" gives {0}, "1.2" gives {1, 2} and "1..3" gives {1, 0, 3}; the
// key always has at least one piece, so front() is defined.
std::vector<std::uint64_t> version_key(std::string_view version) {
    std::vector<std::uint64_t> key;
    for (;;) {
        auto dot = version.find('.');
        key.push_back(version_piece(version.substr(0, dot)));
        if (dot == std::string_view::npos) return key;
        version.remove_prefix(dot + 1);
    }
}

bool is_supported(const Record& record) {
    return version_key(record.version).front() == SUPPORTED_MODEL_MAJOR;
}

std::string records_url() {
    // An empty or non-UTF-8 override falls back to the built URL.
    if (const char* value = std::getenv("VANTREL_RECORDS_URL")) {
        std::string_view url(value);
        if (!url.empty() && is_utf8(url)) return std::string(url);
    }
    std::string url(REGISTRY_BASE_URL);
    url += "/v1/buckets/main/collections/";
    url += RECORDS_COLLECTION;
    url += "/records";
    return url;
}

Result<std::vector<Record>> parse_records(std::string_view body) {
    // Checked before parsing, so text nested deeper than MAX_JSON_DEPTH never reaches the parser.
    if (!nesting_within(body, MAX_JSON_DEPTH))
        return fail("invalid JSON: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) +
                    " levels");
    Json root;
    try {
        root = Json::parse(body);
    } catch (const Json::exception& e) {
        return fail("invalid JSON: " + describe(e));
    }
    if (!root.is_object()) return fail("records response is not an object");
    auto data = root.find("data");
    if (data == root.end() || !data->is_array())
        return fail("records response has no `data` array");
    std::vector<Record> records;
    // Records keep their order in the array, which decides ties in pick.
    for (const Json& element : *data)
        if (auto record = record_of(element)) records.push_back(std::move(*record));
    return records;
}

const Record* pick(std::span<const Record> records, std::string_view file_type,
                   std::string_view src, std::string_view trg) {
    const Record* best = nullptr;
    std::vector<std::uint64_t> best_key;
    for (const Record& r : records) {
        if (r.fileType != file_type || r.sourceLanguage != src || r.targetLanguage != trg)
            continue;
        // Keys compare lexicographically as vectors: {1, 10} beats {1, 9}, and {1, 2, 0} beats {1,
        // 2}.
        auto key = version_key(r.version);
        if (key.front() != SUPPORTED_MODEL_MAJOR) continue;
        // >= so that, among equal versions, the later record wins.
        if (!best || key >= best_key) {
            best = &r;
            best_key = std::move(key);
        }
    }
    return best;
}

std::vector<Pair> pairs(std::span<const Record> records) {
    std::vector<Pair> out;
    for (const Record& r : records)
        if (r.fileType == "model" && is_supported(r))
            out.emplace_back(r.sourceLanguage, r.targetLanguage);
    // Sorting then removing adjacent duplicates leaves each (source, target) pair once, in
    // ascending order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::string> fetch_records_body(Fetch& fetch) {
    auto body = fetch.get(records_url());
    if (!body) return fail(body.error());
    std::string text(body->begin(), body->end());
    // The check runs on the raw body, so the JSON error messages and record strings built from it
    // are UTF-8.
    if (auto error = utf8_error(text)) return fail("records not UTF-8: " + *error);
    return text;
}

Result<std::vector<Record>> fetch_records(Fetch& fetch) {
    auto text = fetch_records_body(fetch);
    // Failures from fetching or the UTF-8 check pass through unchanged.
    if (!text) return fail(text.error());
    return parse_records(*text);
}

}  // namespace vantrel
