// 64-bit Arm with the byte dot product (Armv8.2-A +dotprod, mandatory from
// Armv8.4-A) but not necessarily i8mm: the same 8-row x 16-column tiles, one
// sdot per block row and 16-byte slice of A.
//
// sdot multiplies signed by signed bytes, while A is unsigned. Each A byte is
// moved into the signed range, A = a + 128 with a = A - 128 (A ^ 0x80 read as
// int8, exact for 0..255), so that
//
//   sum(A * B) = sum(a * B) + 128 * sum(B).
//
// sum(B) of a block row is an sdot against ones, formed once per column block
// and shared by every row of A. Both terms are exact 32-bit integers, and the
// vector adds wrap, so their total is the reference's sum whenever that fits.
//
// Preconditions (tessel_multiply's): k a multiple of 16, rows n .. n_padded - 1
// of the packed operand zero; A, bias and out need no alignment.
#if defined(__aarch64__)
#include <arm_neon.h>

#include <algorithm>
#include <xsimd/xsimd.hpp>

#include "backend.h"

namespace vantrel::kernel {
namespace {

using Floats = xsimd::batch<float, xsimd::neon64>;

// Adds the four lanes of each of the eight accumulators: rows 0-3 in lo,
// rows 4-7 in hi.
void reduce(const int32x4_t (&acc)[8], int32x4_t& lo, int32x4_t& hi) {
    lo = vpaddq_s32(vpaddq_s32(acc[0], acc[1]), vpaddq_s32(acc[2], acc[3]));
    hi = vpaddq_s32(vpaddq_s32(acc[4], acc[5]), vpaddq_s32(acc[6], acc[7]));
}

// 128 * sum(B) for each of the eight rows of one column block.
void block_offsets(const std::int8_t* tiles, std::uint64_t slices, int32x4_t& lo, int32x4_t& hi) {
    const int8x16_t ones = vdupq_n_s8(1);
    int32x4_t acc[8];
    for (auto& x : acc) x = vdupq_n_s32(0);
    for (std::uint64_t s = 0; s < slices; ++s, tiles += TILE_BYTES)
        for (int r = 0; r < 8; ++r) acc[r] = vdotq_s32(acc[r], ones, vld1q_s8(tiles + 16 * r));
    reduce(acc, lo, hi);
    lo = vshlq_n_s32(lo, 7);
    hi = vshlq_n_s32(hi, 7);
}

// sum(a * B) of one A row against the eight rows of one column block.
void block_sums(const std::uint8_t* a, const std::int8_t* tiles, std::uint64_t slices,
                int32x4_t& lo, int32x4_t& hi) {
    const uint8x16_t sign = vdupq_n_u8(0x80);
    int32x4_t acc[8];
    for (auto& x : acc) x = vdupq_n_s32(0);
    for (std::uint64_t s = 0; s < slices; ++s, a += TILE_COLS, tiles += TILE_BYTES) {
        const int8x16_t as = vreinterpretq_s8_u8(veorq_u8(vld1q_u8(a), sign));
        for (int r = 0; r < 8; ++r) acc[r] = vdotq_s32(acc[r], as, vld1q_s8(tiles + 16 * r));
    }
    reduce(acc, lo, hi);
}

// out[0 .. count) = unquant * float(sums) + bias, two separately rounded
// operations as in the reference; a partial block goes through a local copy.
void finish(float* out, const float* bias, int32x4_t lo, int32x4_t hi, float unquant,
            std::uint64_t count) {
    const Floats scale(unquant);
    if (count == 8) {
        (scale * Floats(vcvtq_f32_s32(lo)) + Floats::load_unaligned(bias)).store_unaligned(out);
        (scale * Floats(vcvtq_f32_s32(hi)) + Floats::load_unaligned(bias + 4)).store_unaligned(out + 4);
        return;
    }
    float bias8[8] = {}, out8[8];
    std::copy_n(bias, count, bias8);
    (scale * Floats(vcvtq_f32_s32(lo)) + Floats::load_unaligned(bias8)).store_unaligned(out8);
    (scale * Floats(vcvtq_f32_s32(hi)) + Floats::load_unaligned(bias8 + 4)).store_unaligned(out8 + 4);
    std::copy_n(out8, count, out);
}

}  // namespace

void multiply_dotprod(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                      const float* bias, float* out, float unquant) {
    const std::uint64_t n = b.n, k = b.k, slices = k / TILE_COLS;
    for (std::uint64_t j0 = 0; j0 < n; j0 += TILE_ROWS) {
        const std::int8_t* tiles = b.packed + (j0 / TILE_ROWS) * slices * TILE_BYTES;
        const std::uint64_t count = std::min(TILE_ROWS, n - j0);
        int32x4_t offset_lo, offset_hi;
        block_offsets(tiles, slices, offset_lo, offset_hi);
        for (std::uint64_t i = 0; i < m; ++i) {
            int32x4_t lo, hi;
            block_sums(a + i * k, tiles, slices, lo, hi);
            finish(out + i * n + j0, bias + j0, vaddq_s32(lo, offset_lo), vaddq_s32(hi, offset_hi),
                   unquant, count);
        }
    }
}

}  // namespace vantrel::kernel
#endif
