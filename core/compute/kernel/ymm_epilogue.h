// The 8-lane epilogue shared by the 256-bit x86 backends: out = unquant * acc
// + bias, two separately rounded operations, masked for a partial column block.
// Included by each backend's own source so it compiles with that file's ISA
// flags; the anonymous namespace keeps every copy private to its object.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vantrel::kernel {
namespace {

inline void finish_ymm(float* out, const float* bias, __m256i acc, float unquant, std::uint64_t count) {
    const __m256 product = _mm256_mul_ps(_mm256_set1_ps(unquant), _mm256_cvtepi32_ps(acc));
    if (count == 8) {
        _mm256_storeu_ps(out, _mm256_add_ps(product, _mm256_loadu_ps(bias)));
    } else {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(out, mask, _mm256_add_ps(product, _mm256_maskload_ps(bias, mask)));
    }
}

}  // namespace
}  // namespace vantrel::kernel
