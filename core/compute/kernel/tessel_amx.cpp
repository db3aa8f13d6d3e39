// x86-64 with AMX: tdpbusd multiplies a tile of 16 A rows x 64 unsigned bytes
// by a tile of 64 x 16 signed bytes into 16 x 16 exact 32-bit sums, the same
// products and sums as vpdpbusd, without saturation.
//
// The packed B needs no repacking: an AMX B tile is 16 rows of 64 bytes, row
// r holding k = 4r .. 4r + 3 for 16 output columns, which is exactly 16
// consecutive 16-row x 4-column tiles of one row group. A is read in place
// with its row stride k.
//
// Tiles cover blocks of 16 A rows and 64 bytes of k. A last block of fewer
// rows is copied into a zero-padded block first (the padding rows' sums are
// never written out). A width tail of 16, 32 or 48 bytes is done with AVX-512
// VNNI on the same exact integers and added to each row's sums before the
// epilogue; a width below 64, or too few rows to fill a tile usefully, goes
// to the VNNI backend whole.
#if defined(__x86_64__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "backend.h"

namespace vantrel::kernel {
namespace {

constexpr std::uint64_t TILE_M = 16;      // A rows per tile
constexpr std::uint64_t TILE_K = 64;      // bytes of k per tile
constexpr std::uint64_t GROUP_ROWS = 16;  // B rows (output columns) per tile

// The tile configuration: palette 1, every tile 16 rows of 64 bytes.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t colsb[16] = {};
    std::uint8_t rows[16] = {};
};

TileConfig full_tiles() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.colsb[t] = 64;
        config.rows[t] = 16;
    }
    return config;
}

// Fewer A rows than this go to the VNNI backend (its register block is six
// rows): a tile would be mostly padding. Measured with bench_gemm at m = 1 .. 8.
constexpr std::uint64_t MIN_TILE_ROWS = 6;

// out[r][c] = unquant * float(sums[r][c] + the tail's sums) + bias[c], for the
// first `rows` rows and `cols` columns.
void finish_tile(const std::int32_t* sums, const std::uint8_t* a, std::uint64_t k,
                 const std::int8_t* b_group, std::uint64_t k_tiled, const float* bias, float* out,
                 std::uint64_t n, std::uint64_t rows, std::uint64_t cols, float unquant) {
    const __mmask16 mask = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1);
    const __m512 scale = _mm512_set1_ps(unquant);
    const __m512 bias_v = _mm512_maskz_loadu_ps(mask, bias);
    for (std::uint64_t r = 0; r < rows; ++r) {
        __m512i acc = _mm512_load_si512(sums + r * 16);
        for (std::uint64_t col = k_tiled; col < k; col += 4) {
            std::int32_t quad;
            std::memcpy(&quad, a + r * k + col, 4);
            acc = _mm512_dpbusd_epi32(acc, _mm512_set1_epi32(quad),
                                      _mm512_load_si512(b_group + col * GROUP_ROWS));
        }
        const __m512 product = _mm512_mul_ps(scale, _mm512_cvtepi32_ps(acc));
        _mm512_mask_storeu_ps(out + r * n, mask, _mm512_add_ps(product, bias_v));
    }
}

// RB blocks of 16 A rows (a0, and a1 when RB is 2) against CG groups of 16
// B rows: C tiles 0 .. 3, A tiles 4 and 5, B tiles 6 and 7. The blocks'
// results are consecutive rows of out, of which only the first `rows` are
// written.
template <int RB, int CG>
void tile_block(const std::uint8_t* a0, const std::uint8_t* a1, std::uint64_t k,
                std::uint64_t k_tiled, const std::int8_t* b, std::uint64_t group_bytes,
                const float* bias, float* out, std::uint64_t n, std::uint64_t rows,
                std::uint64_t cols, float unquant) {
    _tile_zero(0);
    if constexpr (CG > 1) _tile_zero(1);
    if constexpr (RB > 1) _tile_zero(2);
    if constexpr (RB > 1 && CG > 1) _tile_zero(3);
    for (std::uint64_t kk = 0; kk < k_tiled; kk += TILE_K) {
        _tile_loadd(4, a0 + kk, k);
        if constexpr (RB > 1) _tile_loadd(5, a1 + kk, k);
        _tile_loadd(6, b + kk * GROUP_ROWS, 64);
        if constexpr (CG > 1) _tile_loadd(7, b + group_bytes + kk * GROUP_ROWS, 64);
        _tile_dpbusd(0, 4, 6);
        if constexpr (CG > 1) _tile_dpbusd(1, 4, 7);
        if constexpr (RB > 1) _tile_dpbusd(2, 5, 6);
        if constexpr (RB > 1 && CG > 1) _tile_dpbusd(3, 5, 7);
    }
    alignas(64) std::int32_t sums[4][TILE_M * 16];
    _tile_stored(0, sums[0], 64);
    if constexpr (CG > 1) _tile_stored(1, sums[1], 64);
    if constexpr (RB > 1) _tile_stored(2, sums[2], 64);
    if constexpr (RB > 1 && CG > 1) _tile_stored(3, sums[3], 64);
    for (int rb = 0; rb < RB; ++rb)
        for (int cg = 0; cg < CG; ++cg) {
            const std::uint64_t col0 = std::uint64_t(cg) * GROUP_ROWS;
            if (col0 >= cols) break;
            const std::uint64_t row0 = std::uint64_t(rb) * TILE_M;
            finish_tile(sums[rb * 2 + cg], rb == 0 ? a0 : a1, k, b + cg * group_bytes, k_tiled,
                        bias + col0, out + row0 * n + col0, n,
                        rows - row0 < TILE_M ? rows - row0 : TILE_M, cols - col0, unquant);
        }
}

}  // namespace

void multiply_amx(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                  const float* bias, float* out, float unquant) {
    const std::uint64_t n = b.n, k = b.k;
    const std::uint64_t k_tiled = k / TILE_K * TILE_K;
    const std::uint64_t full = m / TILE_M;  // blocks of 16 rows
    std::uint64_t tail = m - full * TILE_M;
    if (k_tiled == 0 || m < MIN_TILE_ROWS) {
        multiply_avx512_vnni(b, a, m, bias, out, unquant);
        return;
    }
    if (tail > 0 && tail < MIN_TILE_ROWS) {
        multiply_avx512_vnni(b, a + full * TILE_M * k, tail, bias, out + full * TILE_M * n, unquant);
        tail = 0;
    }
    // The last partial block, zero-padded to a full tile, is block `full`.
    thread_local std::vector<std::uint8_t> padded;
    if (tail > 0) {
        padded.resize(TILE_M * k);
        std::memcpy(padded.data(), a + full * TILE_M * k, tail * k);
        std::memset(padded.data() + tail * k, 0, (TILE_M - tail) * k);
    }
    const std::uint64_t blocks = full + (tail > 0 ? 1 : 0);
    auto block_a = [&](std::uint64_t i) { return i < full ? a + i * TILE_M * k : padded.data(); };
    auto block_rows = [&](std::uint64_t i) { return i < full ? TILE_M : tail; };

    static const TileConfig config = full_tiles();
    _tile_loadconfig(&config);
    const std::uint64_t groups = b.n_padded / GROUP_ROWS;
    const std::uint64_t group_bytes = k * GROUP_ROWS;
    // Column panels of two groups, each run against every pair of A blocks
    // while its B tiles are hot in cache.
    for (std::uint64_t g0 = 0; g0 < groups; g0 += 2) {
        const std::uint64_t col0 = g0 * GROUP_ROWS;
        const std::int8_t* panel = b.packed + g0 * group_bytes;
        const bool two_groups = groups - g0 >= 2;
        for (std::uint64_t i = 0; i < blocks; i += 2) {
            const bool pair = i + 1 < blocks;
            const auto block = pair ? (two_groups ? &tile_block<2, 2> : &tile_block<2, 1>)
                                    : (two_groups ? &tile_block<1, 2> : &tile_block<1, 1>);
            block(block_a(i), pair ? block_a(i + 1) : nullptr, k, k_tiled, panel, group_bytes,
                  bias + col0, out + i * TILE_M * n + col0, n,
                  block_rows(i) + (pair ? block_rows(i + 1) : 0), n - col0, unquant);
        }
    }
    _tile_release();
}

}  // namespace vantrel::kernel
#endif
