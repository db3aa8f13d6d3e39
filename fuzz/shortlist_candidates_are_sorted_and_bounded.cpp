// The shortlist reader and the candidates of a sentence: a file too short for
// its tables is refused before anything is reserved, and the candidates of
// any accepted file are ascending, distinct, a multiple of 8 in number and
// below the vocabulary size, or a fault says why not; with and without a
// vocabulary size, the same.
//
// Input: u8 flags (bit 0: shared vocabulary), u16 vocabulary size (0: no
// limit), u8 number of source ids, that many u16 source ids, the rest is the
// shortlist file.
#include "common/fuzz.h"
#include "model/shortlist.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    Input in(data);
    const bool shared = in.u8() & 1;
    const std::uint16_t vocab = in.u16();
    const std::uint64_t limit = vocab == 0 ? std::numeric_limits<std::uint64_t>::max() : vocab;
    std::vector<std::uint32_t> source(in.u8());
    for (auto& id : source) id = in.u16();
    const auto file = in.rest();

    const Shortlist s = Shortlist::from_bytes(file);
    FUZZ_CHECK(s.offsets.size() * 8 + s.ids.size() * 4 + 48 <= file.size());
    // With no limit, a huge `first` asks for billions of ids: that is the
    // caller's bound to give, so only bounded calls are made.
    if (vocab == 0 && s.first > (1u << 16)) return "accepted";
    const auto c = s.candidates(source, shared, limit);
    FUZZ_CHECK(c.size() % 8 == 0);
    for (std::size_t i = 0; i < c.size(); ++i) {
        FUZZ_CHECK(c[i] < limit);
        if (i > 0) FUZZ_CHECK(c[i - 1] < c[i]);
    }
    for (std::uint32_t id = 0; id < s.first; ++id)
        FUZZ_CHECK(std::binary_search(c.begin(), c.end(), id));
    if (shared)
        for (std::uint32_t t : source) FUZZ_CHECK(std::binary_search(c.begin(), c.end(), t));
    // A vocabulary's bound builds the set one bit per id, no bound sorts the
    // ids: both ways give the same set.
    if (vocab != 0 && s.first <= (1u << 16)) FUZZ_CHECK(s.candidates(source, shared) == c);
    return "accepted";
}

}  // namespace vantrel::fuzz
