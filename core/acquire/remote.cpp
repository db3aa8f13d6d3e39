#include "acquire/remote.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "acquire/fetch.h"
#include "base/internal/utf8.h"

namespace vantrel {

namespace {

using Json = nlohmann::json;

std::uint64_t version_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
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
        const auto len = static_cast<std::size_t>(-n);
        const auto lead = static_cast<unsigned char>(s[i]);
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
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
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
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return well_formed(text);
}

// Builds the records straight from the parser's events, never the whole
// JSON value: a DOM of the body takes tens of times the body's size, while
// the records take about what the fields they keep take. Duplicate keys
// behave as in a parsed value: the last one counts.
class RecordsReader final : public nlohmann::json_sax<Json> {
public:
    std::vector<Record> records;
    bool root_object = false;
    bool data_array = false;  // the last "data" key's value is an array
    std::optional<std::string> error;

    bool null() override { return scalar(nullptr, std::nullopt); }
    bool boolean(bool) override { return scalar(nullptr, std::nullopt); }
    bool number_integer(number_integer_t v) override {
        return scalar(nullptr, v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v))
                                      : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) override { return scalar(nullptr, v); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, std::nullopt); }
    bool string(string_t& v) override { return scalar(&v, std::nullopt); }
    bool binary(binary_t&) override { return scalar(nullptr, std::nullopt); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ == 1) {
            key_ = root_key(k);
        } else if (depth_ == 3 && in_element_) {
            key_ = element_key(k);
        } else if (depth_ == 4 && in_attachment_) {
            key_ = k == "location" ? Key::Location : k == "size" ? Key::Size : Key::Other;
        } else {
            key_ = Key::Other;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = describe(e);
        return false;
    }

private:
    enum class Key {
        Other, Data, Name, FileType, Source, Target, Version, Architecture, Hash, Attachment,
        Location, Size,
    };
    struct Fields {
        std::optional<std::string> name, file_type, source, target, version, architecture, hash;
        bool attachment = false;
        std::optional<std::string> location;
        std::optional<std::uint64_t> size;
    };

    static Key root_key(const string_t& k) { return k == "data" ? Key::Data : Key::Other; }
    static Key element_key(const string_t& k) {
        if (k == "name") return Key::Name;
        if (k == "fileType") return Key::FileType;
        if (k == "sourceLanguage") return Key::Source;
        if (k == "targetLanguage") return Key::Target;
        if (k == "version") return Key::Version;
        if (k == "architecture") return Key::Architecture;
        if (k == "decompressedHash") return Key::Hash;
        if (k == "attachment") return Key::Attachment;
        return Key::Other;
    }

    std::optional<std::string>* text_field(Key k) {
        switch (k) {
            case Key::Name: return &fields_.name;
            case Key::FileType: return &fields_.file_type;
            case Key::Source: return &fields_.source;
            case Key::Target: return &fields_.target;
            case Key::Version: return &fields_.version;
            case Key::Architecture: return &fields_.architecture;
            case Key::Hash: return &fields_.hash;
            case Key::Location: return &fields_.location;
            default: return nullptr;
        }
    }

    // A value (a scalar, or the start of a container) at the current depth,
    // for the key just read.
    void value(const string_t* text, std::optional<std::uint64_t> number, bool object, bool array) {
        const bool in_fields = (depth_ == 3 && in_element_) || (depth_ == 4 && in_attachment_);
        if (depth_ == 1 && key_ == Key::Data) {
            data_array = array;
            records.clear();
        } else if (in_fields) {
            if (auto* field = text_field(key_)) *field = text ? std::optional<std::string>(*text) : std::nullopt;
            if (key_ == Key::Size && depth_ == 4) fields_.size = number;
            if (key_ == Key::Attachment && depth_ == 3) {
                fields_.attachment = object;
                fields_.location.reset();
                fields_.size.reset();
            }
        }
    }

    bool scalar(const string_t* text, std::optional<std::uint64_t> number) {
        value(text, number, false, false);
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0) root_object = object;
        value(nullptr, std::nullopt, object, !object);
        // Where the new container sits decides whether its keys matter.
        if (depth_ == 1) data_open_ = key_ == Key::Data && !object;
        if (depth_ == 2 && data_open_ && object) {
            in_element_ = true;
            fields_ = Fields{};
        }
        if (depth_ == 3 && in_element_ && key_ == Key::Attachment && object) in_attachment_ = true;
        ++depth_;
        key_ = Key::Other;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 3) in_attachment_ = false;
        if (depth_ == 2 && in_element_) {
            in_element_ = false;
            finish_element();
        }
        if (depth_ == 1) data_open_ = false;
        key_ = Key::Other;
        return true;
    }

    void finish_element() {
        Fields& f = fields_;
        if (!f.attachment || !f.name || !f.file_type || !f.source || !f.target || !f.location) return;
        records.push_back(Record{
            .name = std::move(*f.name),
            .fileType = std::move(*f.file_type),
            .sourceLanguage = std::move(*f.source),
            .targetLanguage = std::move(*f.target),
            .version = f.version ? std::move(*f.version) : std::string("0"),
            .architecture = std::move(f.architecture),
            .decompressedHash = std::move(f.hash),
            .location = std::move(*f.location),
            .size = f.size,
        });
    }

    std::size_t depth_ = 0;
    Key key_ = Key::Other;
    bool data_open_ = false, in_element_ = false, in_attachment_ = false;
    Fields fields_;
};

}  // namespace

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
    if (!nesting_within(body, MAX_JSON_DEPTH))
        return fail("invalid JSON: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) +
                    " levels");
    RecordsReader reader;
    try {
        if (!Json::sax_parse(body, &reader)) return fail("invalid JSON: " + reader.error.value_or("parse error"));
    } catch (const Json::exception& e) {
        return fail("invalid JSON: " + describe(e));
    }
    if (!reader.root_object) return fail("records response is not an object");
    if (!reader.data_array) return fail("records response has no `data` array");
    return std::move(reader.records);
}

const Record* pick(std::span<const Record> records, std::string_view file_type,
                   std::string_view src, std::string_view trg) {
    const Record* best = nullptr;
    std::vector<std::uint64_t> best_key;
    for (const Record& r : records) {
        if (r.fileType != file_type || r.sourceLanguage != src || r.targetLanguage != trg)
            continue;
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
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::string> fetch_records_body(Fetch& fetch) {
    auto body = fetch.get(records_url());
    RETURN_IF_ERROR(body);
    std::string text(body->begin(), body->end());
    if (auto error = utf8_error(text)) return fail("records not UTF-8: " + *error);
    return text;
}

Result<std::vector<Record>> fetch_records(Fetch& fetch) {
    auto text = fetch_records_body(fetch);
    RETURN_IF_ERROR(text);
    return parse_records(*text);
}

}  // namespace vantrel
