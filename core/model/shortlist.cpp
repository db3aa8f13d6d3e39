#include "model/shortlist.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "base/fault.h"
#include "base/internal/cursor.h"

namespace vantrel {

namespace {

constexpr std::size_t HEADER_BYTES = 48;

void sort_unique(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

Shortlist Shortlist::from_bytes(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    require(c.remaining() >= HEADER_BYTES, "shortlist shorter than its header");
    Shortlist s;
    c.skip(16);
    s.first = static_cast<std::uint32_t>(*c.le<std::uint64_t>());
    c.skip(8);
    const std::uint64_t w = *c.le<std::uint64_t>();
    const std::uint64_t n = *c.le<std::uint64_t>();
    // Both counts are checked against the buffer before anything is reserved.
    require(w <= c.remaining() / 8, "shortlist too short for its offset table");
    s.offsets.resize(static_cast<std::size_t>(w));
    for (auto& o : s.offsets) o = *c.le<std::uint64_t>();
    require(n <= c.remaining() / 4, "shortlist too short for its id table");
    s.ids.resize(static_cast<std::size_t>(n));
    for (auto& id : s.ids) id = *c.le<std::uint32_t>();
    return s;
}

std::vector<std::uint32_t> Shortlist::candidates(std::span<const std::uint32_t> source_ids,
                                                 bool shared_vocab, std::uint64_t id_limit) const {
    auto admit = [id_limit](std::uint64_t id) {
        if (id >= id_limit)
            fault("shortlist candidate " + std::to_string(id) + " out of range (vocabulary " +
                  std::to_string(id_limit) + ")");
    };
    if (first > 0) admit(first - 1);
    // The list of source id t, its bounds checked.
    auto list_of = [&](std::uint32_t t) -> std::span<const std::uint32_t> {
        if (std::uint64_t(t) + 1 >= offsets.size()) return {};
        const std::uint64_t a = offsets[t], b = offsets[std::size_t(t) + 1];
        if (a > b || b > ids.size())
            fault("shortlist offsets of source id " + std::to_string(t) + " out of order (" +
                  std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(ids.size()) +
                  " ids)");
        return std::span(ids).subspan(a, b - a);
    };

    std::vector<std::uint32_t> set;
    if (id_limit <= MARKED_IDS) {
        // One bit per id of the vocabulary: the set comes out ascending and
        // distinct from one pass over the bits. (Sorting the lists' ids, a
        // thousand or so per sentence and many of them repeated, took a tenth
        // of a whole translation.)
        std::vector<std::uint64_t> bits((id_limit + 63) / 64, 0);
        auto mark = [&](std::uint64_t id) { bits[id / 64] |= std::uint64_t(1) << (id % 64); };
        auto marked = [&](std::uint64_t id) { return (bits[id / 64] >> (id % 64)) & 1; };
        for (std::uint32_t id = 0; id < first; ++id) mark(id);
        std::size_t count = first;
        for (std::uint32_t t : source_ids) {
            if (shared_vocab) {
                admit(t);
                count += !marked(t);
                mark(t);
            }
            for (std::uint32_t id : list_of(t)) {
                admit(id);
                count += !marked(id);
                mark(id);
            }
        }
        // Fill up to a multiple of 8 with the lowest ids from `first` up
        // that are not yet present.
        for (std::uint64_t v = first; count % 8 != 0; ++v) {
            require(v <= std::numeric_limits<std::uint32_t>::max(), "shortlist ids exhausted");
            admit(v);
            if (marked(v)) continue;
            mark(v);
            ++count;
        }
        set.reserve(count);
        for (std::size_t word = 0; word < bits.size(); ++word)
            for (std::uint64_t b = bits[word]; b != 0; b &= b - 1)
                set.push_back(std::uint32_t(word * 64 + std::size_t(std::countr_zero(b))));
        return set;
    }

    set.reserve(first);
    for (std::uint32_t id = 0; id < first; ++id) set.push_back(id);
    // Lists of different source ids may overlap arbitrarily; compacting now
    // and then keeps the working list near the size of the final set.
    std::size_t compacted = set.size();
    for (std::uint32_t t : source_ids) {
        if (shared_vocab) {
            admit(t);
            set.push_back(t);
        }
        for (std::uint32_t id : list_of(t)) {
            admit(id);
            set.push_back(id);
        }
        if (set.size() > 2 * compacted + 64) {
            sort_unique(set);
            compacted = set.size();
        }
    }
    sort_unique(set);

    // Fill up to a multiple of 8 with the lowest ids from `first` up that are
    // not yet present.
    std::vector<std::uint32_t> fill;
    for (std::uint64_t v = first; (set.size() + fill.size()) % 8 != 0; ++v) {
        require(v <= std::numeric_limits<std::uint32_t>::max(), "shortlist ids exhausted");
        if (std::binary_search(set.begin(), set.end(), static_cast<std::uint32_t>(v))) continue;
        admit(v);
        fill.push_back(static_cast<std::uint32_t>(v));
    }
    if (!fill.empty()) {
        const auto middle = set.insert(set.end(), fill.begin(), fill.end());
        std::inplace_merge(set.begin(), middle, set.end());
    }
    return set;
}

}  // namespace vantrel
