// The lexical shortlist: for each source piece id, the target ids worth
// scoring, plus the `first` lowest target ids that are always allowed.
//
//   0   16 bytes  unused
//   16  u64       first (only the low 32 bits count)
//   24  8 bytes   unused
//   32  u64       W, entries of the offset table
//   40  u64       S, entries of the id table
//   48  W x u64   offsets: source id t lists ids[offsets[t] .. offsets[t + 1])
//   ..  S x u32   ids
//
// All numbers little-endian; bytes after the id table are ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vantrel {

struct Shortlist {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> ids;
    std::uint32_t first = 0;

    // Faults when the buffer is too short for the header or the tables.
    static Shortlist from_bytes(std::span<const std::uint8_t> bytes);

    // The candidate target ids of one sentence: ascending, distinct, their
    // number a multiple of 8. With `shared_vocab` the source ids themselves
    // are candidates too. Faults on an offset pair out of order or past the
    // id table, and on a candidate at or above `id_limit` (the caller's
    // vocabulary size), which would only fault later and, for an absurd
    // `first`, after building an enormous list.
    std::vector<std::uint32_t> candidates(
        std::span<const std::uint32_t> source_ids, bool shared_vocab,
        std::uint64_t id_limit = std::numeric_limits<std::uint64_t>::max()) const;
    // Vocabularies up to this size (an id_limit at most this) build the set
    // with one bit per id; larger ones (and no limit) sort the ids.
    static constexpr std::uint64_t MARKED_IDS = std::uint64_t(1) << 24;
};

}  // namespace vantrel
