// The vector expf. It follows the platform's (glibc's) algorithm step for
// step, in double precision: x * 32 / ln 2 = k + r with k an integer and
// |r| <= 1/2, exp(x) = 2^(k/32) * 2^(r/32), the first factor from a table of
// 32 entries with k's high bits added to the exponent, the second a cubic in
// r; the product rounded once to float. Every multiply-add that glibc's FMA
// build fuses is fused here too. Inputs below log(2^-150) give 0, above
// log(2^128) infinity, NaN stays NaN.
//
// Being the same computation is a claim, so it is checked: once per process,
// before first use, on a sample of every binade and the edges of each range,
// against the platform's expf (the tests compare every float). Any
// difference and exp_into keeps to expf.
#include "compute/internal/vector_exp.h"
#include "compute/internal/wide.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
// GCC 12's AVX-512 conversions pass a deliberately undefined vector as their
// pass-through operand, which the uninitialised-use warnings report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace vantrel::vexp {
namespace {

#if defined(__x86_64__)
// 2^(i/32) as a double, less i << 47: adding k << 47 then puts k / 32 into
// the exponent.
alignas(64) constexpr std::uint64_t TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double INV_LN2_32 = 0x1.71547652b82fep+0 * 32;
constexpr double SHIFT = 0x1.8p+52;  // adding it rounds to an integer, ties to even
constexpr double C0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double C1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double C2 = 0x1.62e42ff0c52d6p-1 / 32;
constexpr float UNDERFLOW_BELOW = -0x1.9fe368p6f;  // log(2^-150)
constexpr float OVERFLOW_ABOVE = 0x1.62e42ep6f;    // log(2^128)

__attribute__((target("avx512f,avx512vl"))) __m256 exp8(__m256 x) {
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d shift = _mm512_set1_pd(SHIFT), inv = _mm512_set1_pd(INV_LN2_32);
    __m512d kd = _mm512_add_pd(_mm512_mul_pd(inv, xd), shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
    // TABLE[ki % 32]: two 16-entry permutes, then bit 4 of the index chooses.
    const __m512i* tab = reinterpret_cast<const __m512i*>(TABLE);
    const __m512i lo = _mm512_permutex2var_epi64(_mm512_load_si512(tab), ki, _mm512_load_si512(tab + 1));
    const __m512i hi = _mm512_permutex2var_epi64(_mm512_load_si512(tab + 2), ki, _mm512_load_si512(tab + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    __m512i t = _mm512_mask_blend_epi64(upper, lo, hi);
    t = _mm512_add_epi64(t, _mm512_slli_epi64(ki, 47));
    const __m512d s = _mm512_castsi512_pd(t);
    const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(C0), r, _mm512_set1_pd(C1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(C2), r, _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    y = _mm512_mul_pd(y, s);
    __m256 out = _mm512_cvtpd_ps(y);
    // The edges: 0 below the underflow bound (-inf included), infinity above
    // the overflow bound, and NaN as x + x.
    out = _mm256_blendv_ps(out, _mm256_setzero_ps(),
                           _mm256_cmp_ps(x, _mm256_set1_ps(UNDERFLOW_BELOW), _CMP_LT_OQ));
    out = _mm256_blendv_ps(out, _mm256_set1_ps(INFINITY),
                           _mm256_cmp_ps(x, _mm256_set1_ps(OVERFLOW_ABOVE), _CMP_GT_OQ));
    return _mm256_blendv_ps(out, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

__attribute__((target("avx512f,avx512vl"))) void exp_avx512(const float* src, float* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, exp8(_mm256_loadu_ps(src + i)));
    if (i < n) {
        const __mmask8 mask = static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m256 x = _mm256_mask_loadu_ps(_mm256_setzero_ps(), mask, src + i);
        _mm256_mask_storeu_ps(dst + i, mask, exp8(x));
    }
}

bool cpu_has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The check made before first use: a stride through every float (so every
// binade of both signs), the neighbourhoods of each edge of the ranges, and
// the special values.
bool agrees_with_expf() {
    std::vector<float> xs;
    for (std::uint64_t u = 0; u < (1ull << 32); u += 65521) xs.push_back(from_bits(std::uint32_t(u)));
    for (float edge : {0.0f, -0x1.9fe368p6f, 0x1.62e42ep6f, -88.0f, 88.0f, -87.33654f})
        for (int step = -64; step <= 64; ++step) {
            std::uint32_t u;
            std::memcpy(&u, &edge, 4);
            xs.push_back(from_bits(u + std::uint32_t(step)));
            xs.push_back(-from_bits(u + std::uint32_t(step)));
        }
    for (float special : {INFINITY, -INFINITY, NAN, -NAN, 0.0f, -0.0f}) xs.push_back(special);
    std::vector<float> got(xs.size());
    if (!exp_vector_into(xs.data(), got.data(), xs.size())) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const float want = std::exp(xs[i]);
        if (std::memcmp(&want, &got[i], 4) != 0) return false;
    }
    return true;
}

bool use_vector() {
    static const bool checked = use_avx512() && agrees_with_expf();
    return checked;
}

}  // namespace

bool exp_vector_into(const float* src, float* dst, std::size_t n) {
#if defined(__x86_64__)
    if (!cpu_has_avx512()) return false;
    exp_avx512(src, dst, n);
    return true;
#else
    (void)src, (void)dst, (void)n;
    return false;
#endif
}

void exp_into(const float* src, float* dst, std::size_t n) {
#if defined(__x86_64__)
    // use_vector() implies this CPU runs the vector version: no check per call.
    if (use_vector()) return exp_avx512(src, dst, n);
#endif
    for (std::size_t i = 0; i < n; ++i) dst[i] = std::exp(src[i]);
}

const char* exp_way() { return use_vector() ? "avx512" : "expf"; }

}  // namespace vantrel::vexp
