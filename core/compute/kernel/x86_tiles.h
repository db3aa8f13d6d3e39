// The x86-64 multiply over 16-row x 4-column tiles, written once and
// instantiated by each backend source with its own instruction set.
//
// A backend supplies an `Isa` type, declared in an anonymous namespace so that
// every instantiation below is local to that source: the same template built
// with two different -m flags must never be merged by the linker. For the same
// reason nothing here may be a non-template inline function.
//
// Isa provides
//   Acc                  a vector of LANES 32-bit sums, one per B row
//   A, B                 an A quad broadcast to every lane / one vector of B
//                        (LANES rows x 4 bytes), in whatever form dot() wants
//   LANES, BYTES         rows and packed bytes per B vector (BYTES = 4 * LANES)
//   zero(), load_b(p), broadcast_a(p), dot(acc, a, b)
//   finish(out, bias, acc, unquant, count): out[r] = (unquant * float(acc[r])) + bias[r]
//                        for r < count (1 <= count <= LANES), nothing else written.
//
// The register block is MB rows of A by NG tile groups (16 rows each) of B;
// its accumulators stay in registers for the whole width k, so each B vector
// loaded feeds MB dot products and each A quad feeds NG * 16 / LANES.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "backend.h"

namespace vantrel::kernel::x86 {

inline constexpr std::uint64_t GROUP_ROWS = 16;

template <class Isa, int MB, int NG>
void tile_block(const std::uint8_t* a, std::uint64_t k, const std::int8_t* b,
                std::uint64_t group_bytes, const float* bias, float* out, std::uint64_t n,
                std::uint64_t rows, float unquant) {
    constexpr int VPG = GROUP_ROWS / Isa::LANES;  // B vectors per tile
    constexpr int NV = NG * VPG;
    typename Isa::Acc acc[MB][NV];
#pragma GCC unroll 32
    for (int i = 0; i < MB; ++i)
#pragma GCC unroll 32
        for (int v = 0; v < NV; ++v) acc[i][v] = Isa::zero();

    const std::uint64_t quads = k / 4;
    for (std::uint64_t q = 0; q < quads; ++q) {
        typename Isa::B bv[NV];
#pragma GCC unroll 32
        for (int v = 0; v < NV; ++v)
            bv[v] = Isa::load_b(b + (v / VPG) * group_bytes + q * 64 + (v % VPG) * Isa::BYTES);
#pragma GCC unroll 32
        for (int i = 0; i < MB; ++i) {
            const typename Isa::A av = Isa::broadcast_a(a + i * k + 4 * q);
#pragma GCC unroll 32
            for (int v = 0; v < NV; ++v) acc[i][v] = Isa::dot(acc[i][v], av, bv[v]);
        }
    }

#pragma GCC unroll 32
    for (int i = 0; i < MB; ++i)
#pragma GCC unroll 32
        for (int v = 0; v < NV; ++v) {
            const std::uint64_t row0 = std::uint64_t(v) * Isa::LANES;
            if (row0 >= rows) break;
            const std::uint64_t count = rows - row0 < Isa::LANES ? rows - row0 : Isa::LANES;
            Isa::finish(out + i * n + row0, bias + row0, acc[i][v], unquant, count);
        }
}

using BlockFn = void (*)(const std::uint8_t*, std::uint64_t, const std::int8_t*, std::uint64_t,
                         const float*, float*, std::uint64_t, std::uint64_t, float);

template <class Isa, int MB, int NG>
struct BlockTable {
    template <int I>
    static constexpr BlockFn entry() {
        return &tile_block<Isa, I / NG + 1, I % NG + 1>;
    }
    template <int... I>
    static constexpr void fill(BlockFn* t, std::integer_sequence<int, I...>) {
        ((t[I] = entry<I>()), ...);
    }
    struct Fns {
        BlockFn f[MB * NG];
        constexpr Fns() : f{} { fill(f, std::make_integer_sequence<int, MB * NG>{}); }
    };
    static constexpr Fns fns{};
    // The block for mb rows of A (1..MB) and ng tile groups (1..NG).
    static BlockFn get(std::uint64_t mb, std::uint64_t ng) { return fns.f[(mb - 1) * NG + (ng - 1)]; }
};

// Panels of NG tile groups, each run against every MB-row block of A while it
// is hot in cache.
template <class Isa, int MB, int NG>
void multiply_tiles(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                    const float* bias, float* out, float unquant) {
    using Table = BlockTable<Isa, MB, NG>;
    const std::uint64_t n = b.n, k = b.k;
    const std::uint64_t groups = b.n_padded / GROUP_ROWS;
    const std::uint64_t group_bytes = k * GROUP_ROWS;
    for (std::uint64_t g0 = 0; g0 < groups; g0 += NG) {
        const std::uint64_t ng = groups - g0 < NG ? groups - g0 : NG;
        const std::uint64_t row0 = g0 * GROUP_ROWS;
        for (std::uint64_t i0 = 0; i0 < m; i0 += MB) {
            const std::uint64_t mb = m - i0 < MB ? m - i0 : MB;
            Table::get(mb, ng)(a + i0 * k, k, b.packed + g0 * group_bytes, group_bytes, bias + row0,
                               out + i0 * n + row0, n, n - row0, unquant);
        }
    }
}

}  // namespace vantrel::kernel::x86
