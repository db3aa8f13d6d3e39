// A records body from the network: any text parses to records or gives the
// message, and the records it yields answer the routing questions.
#include "common/fuzz.h"
#include "acquire/remote.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    Input in(data);
    const std::uint8_t pick_from = in.u8();
    const std::string body(as_text(in.rest()));
    const auto records = parse_records(body);
    if (!records) return records.error().message;
    const auto p = pairs(*records);
    FUZZ_CHECK(std::is_sorted(p.begin(), p.end()));
    FUZZ_CHECK(std::adjacent_find(p.begin(), p.end()) == p.end());
    if (!records->empty()) {
        const Record& r = (*records)[pick_from % records->size()];
        const Record* chosen = pick(*records, r.fileType, r.sourceLanguage, r.targetLanguage);
        if (is_supported(r)) FUZZ_CHECK(chosen != nullptr);
        for (const Record& x : *records) FUZZ_CHECK(!version_key(x.version).empty());
    }
    return "accepted";
}

}  // namespace vantrel::fuzz
