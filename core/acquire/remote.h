// The registry's records: the endpoint, the parsed model-file records, and
// the two questions the rest of the system asks of them (which file serves a
// pair, which one-way pairs exist).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fault.h"

namespace vantrel {

class Fetch;

// One model file of the registry. Field names keep the registry's JSON keys;
// every text is copied from the body unchanged.
struct Record {
    std::string name;
    std::string fileType;
    std::string sourceLanguage;
    std::string targetLanguage;
    std::string version;  // "0" when the body carries no string version
    std::optional<std::string> architecture;
    std::optional<std::string> decompressedHash;
    std::string location;  // attachment path, relative to the attachments origin
    // The attachment's size in bytes, when its "size" is an unsigned integer:
    // a download never takes more.
    std::optional<std::uint64_t> size;

    bool operator==(const Record&) const = default;
};

// (source tag, target tag) of a one-way model.
using Pair = std::pair<std::string, std::string>;

// Only models of this major version are routed and downloaded.
inline constexpr std::uint64_t SUPPORTED_MODEL_MAJOR = 3;

// The registry origin, scheme and host without a trailing slash.
inline constexpr std::string_view REGISTRY_BASE_URL = "https://registry.velmora.invalid";
inline constexpr std::string_view RECORDS_COLLECTION = "translations-models-v2";

// Deeper JSON is refused as invalid: the records need five levels, and a
// bounded depth keeps every walk over the parsed value shallow.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// "3.10.1" -> {3, 10, 1}; a piece that is not a plain (optionally "+"-signed)
// decimal fitting 64 bits counts as 0. Never empty.
std::vector<std::uint64_t> version_key(std::string_view version);

// Whether the record's version has the supported major.
bool is_supported(const Record& record);

// The records endpoint: VANTREL_RECORDS_URL when set, valid UTF-8 and not
// empty, else the registry's own.
std::string records_url();

// The records of a records body; records lacking a required field are skipped.
Result<std::vector<Record>> parse_records(std::string_view body);

// The newest supported record of `file_type` for src -> trg (the later one on
// equal versions), or nullptr. Points into `records`.
const Record* pick(std::span<const Record> records, std::string_view file_type,
                   std::string_view src, std::string_view trg);

// The supported one-way model pairs, sorted and without duplicates.
std::vector<Pair> pairs(std::span<const Record> records);

// The records body as text: one GET of records_url() through `fetch`,
// refused when it is not UTF-8. Not parsed.
Result<std::string> fetch_records_body(Fetch& fetch);

// fetch_records_body, then parse_records.
Result<std::vector<Record>> fetch_records(Fetch& fetch);

}  // namespace vantrel
