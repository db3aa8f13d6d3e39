// 64-bit Arm with the int8 matrix-multiply extension: 8-row x 16-column tiles,
// usdot (unsigned A bytes by signed B bytes, four products per 32-bit lane,
// no saturation) accumulating eight B rows against one 16-byte slice of A.
//
// A, the bias and the result are staged in 64-byte-aligned buffers (the
// result padded to n_padded columns) so that the float epilogue uses aligned
// vector loads and stores only.
#if defined(__aarch64__)
#include <arm_neon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xsimd/xsimd.hpp>

#include "backend.h"

namespace vantrel::kernel {
namespace {

using Floats = xsimd::batch<float, xsimd::neon64>;

struct Staging {
    void* p = nullptr;
    explicit Staging(std::size_t bytes) {
        bytes = (bytes + TILE_ALIGN - 1) / TILE_ALIGN * TILE_ALIGN;
        p = std::aligned_alloc(TILE_ALIGN, bytes == 0 ? TILE_ALIGN : bytes);
    }
    ~Staging() { std::free(p); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
};

[[noreturn]] void misaligned(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

Floats load_aligned(const float* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % Floats::arch_type::alignment() != 0)
        misaligned("loaded pointer is not properly aligned");
    return Floats::load_aligned(p);
}

void store_aligned(float* p, Floats v) {
    if (reinterpret_cast<std::uintptr_t>(p) % Floats::arch_type::alignment() != 0)
        misaligned("store location is not properly aligned");
    v.store_aligned(p);
}

// The sums of one A row against the eight rows of one column block. The first
// slice goes through widened 16-bit products (255 * -128 fits in 16 bits),
// the rest through usdot; either way the integers are exact.
void block_sums(const std::uint8_t* a, const std::int8_t* tiles, std::uint64_t slices,
                int32x4_t& sums_lo, int32x4_t& sums_hi) {
    const uint8x16_t a0 = vld1q_u8(a);
    const int16x8_t a_lo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(a0)));
    const int16x8_t a_hi = vreinterpretq_s16_u16(vmovl_high_u8(a0));
    int32x4_t acc[8];
    for (int r = 0; r < 8; ++r) {
        const int8x16_t b = vld1q_s8(tiles + 16 * r);
        acc[r] = vpaddlq_s16(vmulq_s16(a_lo, vmovl_s8(vget_low_s8(b))));
        acc[r] = vpadalq_s16(acc[r], vmulq_s16(a_hi, vmovl_high_s8(b)));
    }
    for (std::uint64_t s = 1; s < slices; ++s) {
        const uint8x16_t as = vld1q_u8(a + 16 * s);
        const std::int8_t* tile = tiles + s * TILE_BYTES;
        for (int r = 0; r < 8; ++r) acc[r] = vusdotq_s32(acc[r], as, vld1q_s8(tile + 16 * r));
    }
    sums_lo = vpaddq_s32(vpaddq_s32(acc[0], acc[1]), vpaddq_s32(acc[2], acc[3]));
    sums_hi = vpaddq_s32(vpaddq_s32(acc[4], acc[5]), vpaddq_s32(acc[6], acc[7]));
}

}  // namespace

void multiply_neon64(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                     const float* bias, float* out, float unquant) {
    const std::uint64_t n = b.n, n_padded = b.n_padded, k = b.k, slices = k / TILE_COLS;
    Staging a_staged(m * k), bias_staged(n_padded * sizeof(float)),
        result(m * n_padded * sizeof(float));
    if (!a_staged.p || !bias_staged.p || !result.p) {
        // Short of memory for the staging copies: the tile layout is shared
        // with the reference backend, which needs none.
        multiply_scalar(b, a, m, bias, out, unquant);
        return;
    }
    auto* a_copy = static_cast<std::uint8_t*>(a_staged.p);
    auto* bias_copy = static_cast<float*>(bias_staged.p);
    auto* res = static_cast<float*>(result.p);
    std::memcpy(a_copy, a, m * k);
    std::memcpy(bias_copy, bias, n * sizeof(float));
    std::memset(bias_copy + n, 0, (n_padded - n) * sizeof(float));

    const Floats scale(unquant);
    for (std::uint64_t j0 = 0; j0 < n_padded; j0 += TILE_ROWS) {
        const std::int8_t* tiles = b.packed + (j0 / TILE_ROWS) * slices * TILE_BYTES;
        for (std::uint64_t i = 0; i < m; ++i) {
            int32x4_t lo, hi;
            block_sums(a_copy + i * k, tiles, slices, lo, hi);
            float* dst = res + i * n_padded + j0;
            store_aligned(dst, load_aligned(bias_copy + j0) + scale * Floats(vcvtq_f32_s32(lo)));
            store_aligned(dst + 4, load_aligned(bias_copy + j0 + 4) + scale * Floats(vcvtq_f32_s32(hi)));
        }
    }
    for (std::uint64_t i = 0; i < m; ++i)
        std::memcpy(out + i * n, res + i * n_padded, n * sizeof(float));
}

}  // namespace vantrel::kernel
#endif
