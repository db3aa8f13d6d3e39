#include "compute/internal/ops.h"

#include <cmath>
#include <cstring>
#include <string>

#if defined(__SSE2__)
// GCC 12's AVX-512 conversions and gathers pass a deliberately undefined vector as their
// pass-through operand, which -Wmaybe-uninitialized reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "base/fault.h"
#include "base/internal/check.h"
#include "compute/internal/wide.h"

namespace vantrel::ops {

std::vector<std::uint8_t> prepare_a(std::span<const float> x, float quant_mult) {
    std::vector<std::uint8_t> q(x.size());
    prepare_a_into(x, quant_mult, q.data());
    return q;
}

namespace {

// One value by the definition: round half to even (nearbyint in the default
// rounding mode), clamp, NaN to 0, shift.
inline std::uint8_t quantise(float x, float quant_mult) {
    float r = std::nearbyint(quant_mult * x);
    if (r < -127.0f) r = -127.0f;
    if (r > 127.0f) r = 127.0f;
    const int v = std::isnan(r) ? 0 : static_cast<int>(r);
    return static_cast<std::uint8_t>(v + 127);
}

typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef std::uint8_t U4 __attribute__((vector_size(4)));

// Four values at once, each lane equal to quantise(): clamping before
// rounding gives the same integer as rounding before clamping, and for
// |v| <= 127, (v + 1.5 * 2^23) - 1.5 * 2^23 is v rounded half to even (the
// sum lies where floats are exactly the integers, and the constant is even).
// NaN fails both clamps and becomes 0 explicitly.
inline I4 quantise4(const float* x, F4 qm) {
    const F4 lo = {-127.0f, -127.0f, -127.0f, -127.0f}, hi = {127.0f, 127.0f, 127.0f, 127.0f};
    const F4 magic = {12582912.0f, 12582912.0f, 12582912.0f, 12582912.0f}, zero = {};
    const I4 shift = {127, 127, 127, 127};
    F4 v;
    std::memcpy(&v, x, sizeof v);
    v = qm * v;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    v = v == v ? v : zero;
    const F4 r = (v + magic) - magic;
    return __builtin_convertvector(r, I4) + shift;
}

#if defined(__x86_64__)
// quantise4's operations eight lanes wide: the same multiply, clamps (an
// ordered comparison is false for NaN, as in quantise4), NaN to 0, and
// rounding by the even constant; the conversion of an exact integer is
// exact in any rounding mode.
__attribute__((target("avx2"))) inline __m256i quantise8(const float* x, __m256 qm) {
    const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f),
                 magic = _mm256_set1_ps(12582912.0f), zero = _mm256_setzero_ps();
    __m256 v = _mm256_mul_ps(qm, _mm256_loadu_ps(x));
    v = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
    v = _mm256_blendv_ps(v, hi, _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
    v = _mm256_blendv_ps(zero, v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
    const __m256 r = _mm256_sub_ps(_mm256_add_ps(v, magic), magic);
    return _mm256_add_epi32(_mm256_cvtps_epi32(r), _mm256_set1_epi32(127));
}

// Thirty-two values per round while they last; returns how many it did.
__attribute__((target("avx2"))) std::size_t quantise_avx2(const float* p, std::size_t n, float quant_mult,
                                                          std::uint8_t* q) {
    const __m256 qm = _mm256_set1_ps(quant_mult);
    // The packs below interleave the 128-bit halves; this puts the bytes
    // back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i ab = _mm256_packs_epi32(quantise8(p + i, qm), quantise8(p + i + 8, qm));
        const __m256i cd = _mm256_packs_epi32(quantise8(p + i + 16, qm), quantise8(p + i + 24, qm));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), bytes);
    }
    return i;
}

// quantise8's operations sixteen lanes wide, narrowed to bytes by truncation
// (exact: every value is in [0, 254]).
__attribute__((target("avx512f"))) std::size_t quantise_avx512(const float* p, std::size_t n,
                                                              float quant_mult, std::uint8_t* q) {
    const __m512 qm = _mm512_set1_ps(quant_mult), lo = _mm512_set1_ps(-127.0f),
                 hi = _mm512_set1_ps(127.0f), magic = _mm512_set1_ps(12582912.0f);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_mul_ps(qm, _mm512_loadu_ps(p + i));
        v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, lo, _CMP_LT_OQ), v, lo);
        v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, hi, _CMP_GT_OQ), v, hi);
        v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_EQ_OQ), v);
        const __m512 r = _mm512_sub_ps(_mm512_add_ps(v, magic), magic);
        const __m512i b = _mm512_add_epi32(_mm512_cvtps_epi32(r), _mm512_set1_epi32(127));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm512_cvtepi32_epi8(b));
    }
    return i;
}

// Decided once; this runs among the static constructors, which may precede
// the one that reads the CPU's features.
const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void prepare_a_into(std::span<const float> x, float quant_mult, std::uint8_t* q) {
    const F4 qm = {quant_mult, quant_mult, quant_mult, quant_mult};
    const std::size_t n = x.size();
    const float* p = x.data();
    std::size_t i = 0;
    const QuantiseWay widest = widest_quantise;
#if defined(__x86_64__)
    if (use_avx512() && widest >= QuantiseWay::Avx512)
        i = quantise_avx512(p, n, quant_mult, q);
    else if (HAS_AVX2 && widest >= QuantiseWay::Avx2)
        i = quantise_avx2(p, n, quant_mult, q);
#endif
#if defined(__SSE2__)
    // Sixteen at a time, narrowed by saturating packs (exact: every value
    // is in [0, 254]).
    if (widest >= QuantiseWay::Sse2)
        for (; i + 16 <= n; i += 16) {
            const __m128i ab = _mm_packs_epi32(__m128i(quantise4(p + i, qm)),
                                               __m128i(quantise4(p + i + 4, qm)));
            const __m128i cd = _mm_packs_epi32(__m128i(quantise4(p + i + 8, qm)),
                                               __m128i(quantise4(p + i + 12, qm)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm_packus_epi16(ab, cd));
        }
#endif
    for (; i + 4 <= n; i += 4) {
        const U4 b = __builtin_convertvector(quantise4(p + i, qm), U4);
        std::memcpy(q + i, &b, sizeof b);
    }
    for (; i < n; ++i) q[i] = quantise(x[i], quant_mult);
}

bool quantise_way_runs(QuantiseWay way) {
    switch (way) {
#if defined(__x86_64__)
        case QuantiseWay::Avx512: return use_avx512();
        case QuantiseWay::Avx2: return HAS_AVX2;
#else
        case QuantiseWay::Avx512:
        case QuantiseWay::Avx2: return false;
#endif
#if defined(__SSE2__)
        case QuantiseWay::Sse2: return true;
#else
        case QuantiseWay::Sse2: return false;
#endif
        case QuantiseWay::Plain: return true;
    }
    return false;
}

namespace {
std::int32_t row_sum(const std::int8_t* row, std::uint64_t k) {
    std::int32_t s = 0;
    for (std::uint64_t c = 0; c < k; ++c) s += row[c];
    return s;
}

std::int32_t dot(const std::uint8_t* a, const std::int8_t* b, std::uint64_t k) {
    std::int32_t s = 0;
    for (std::uint64_t c = 0; c < k; ++c) s += std::int32_t{a[c]} * std::int32_t{b[c]};
    return s;
}
}  // namespace

std::vector<float> prepare_bias(std::span<const std::int8_t> b, std::uint64_t n, std::uint64_t k,
                                std::span<const float> raw_bias, float unquant) {
    require_length(b.size(), checked_product(n, k), "B length must be n * k");
    require_length(raw_bias.size(), n, "raw_bias length must be n");
    const float f = unquant * -127.0f;
    std::vector<float> out(n);
    for (std::uint64_t j = 0; j < n; ++j)
        out[j] = raw_bias[j] + (static_cast<float>(row_sum(b.data() + j * k, k)) * f);
    return out;
}

std::vector<float> intgemm_affine(std::span<const std::uint8_t> a, std::uint64_t m,
                                  std::uint64_t k, std::span<const std::int8_t> b, std::uint64_t n,
                                  std::span<const float> bias, float unquant) {
    require_length(a.size(), checked_product(m, k), "A length must be m * k");
    require_length(b.size(), checked_product(n, k), "B length must be n * k");
    require_length(bias.size(), n, "bias length must be n");
    // With k = 0 the length checks do not bound m * n; never let it wrap.
    const std::uint64_t results = checked_product(m, n);
    require(results != UINT64_MAX, "output length m * n overflows");
    std::vector<float> out(results);
    for (std::uint64_t i = 0; i < m; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            out[i * n + j] =
                (unquant * static_cast<float>(dot(a.data() + i * k, b.data() + j * k, k))) + bias[j];
    return out;
}

void check_layer_norm_shapes(std::size_t x_len, std::size_t gamma_len, std::optional<std::size_t> beta_len,
                             std::uint64_t rows, std::uint64_t cols) {
    require_length(x_len, checked_product(rows, cols), "input length must be rows * cols");
    if (gamma_len != cols && gamma_len != 1)
        fault("gamma must be `cols` or 1 long, got " + std::to_string(gamma_len));
    if (beta_len && *beta_len != cols && *beta_len != 1)
        fault("beta must be `cols` or 1 long, got " + std::to_string(*beta_len));
}

void layer_normalization_into(std::span<const float> x, std::span<const float> gamma,
                              std::optional<std::span<const float>> beta, std::uint64_t rows,
                              std::uint64_t cols, float eps, std::vector<float>& out) {
    check_layer_norm_shapes(x.size(), gamma.size(), beta ? std::optional(beta->size()) : std::nullopt, rows,
                            cols);

    out.resize(x.size());
    const float n = static_cast<float>(cols);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = x.data() + r * cols;
        float* dst = out.data() + r * cols;
        float sum = -0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) sum = sum + row[c];
        const float mean = sum / n;
        float v = -0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) {
            const float d = row[c] - mean;
            v = v + (d * d);
        }
        const float sd = std::sqrt(eps + (v / n));
        for (std::uint64_t c = 0; c < cols; ++c) {
            const float g = gamma.size() == 1 ? gamma[0] : gamma[c];
            const float b = !beta ? 0.0f : beta->size() == 1 ? (*beta)[0] : (*beta)[c];
            dst[c] = (g * ((row[c] - mean) / sd)) + b;
        }
    }
}

std::vector<float> layer_normalization(std::span<const float> x, std::span<const float> gamma,
                                       std::optional<std::span<const float>> beta,
                                       std::uint64_t rows, std::uint64_t cols, float eps) {
    std::vector<float> out;
    layer_normalization_into(x, gamma, beta, rows, cols, eps, out);
    return out;
}

#if defined(__x86_64__)
namespace {

// Sixteen rows of layer normalisation with the rows as the lanes: the same
// per-row sequence as layer_normalization (sums in index order from -0,
// the mean, the sum of squared deviations, the standard deviation, then
// gamma * ((x - mean) / sd) + beta per value), sixteen rows side by side.
__attribute__((target("avx512f"))) void layer_norm16(const float* x, const float* gamma,
                                                    const float* beta, std::uint64_t cols,
                                                    float eps, float* out) {
    const __m512i index =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int>(cols)));
    const __m512 n = _mm512_set1_ps(static_cast<float>(cols));
    __m512 sum = _mm512_set1_ps(-0.0f);
    for (std::uint64_t c = 0; c < cols; ++c)
        sum = _mm512_add_ps(sum, _mm512_i32gather_ps(index, x + c, 4));
    const __m512 mean = _mm512_div_ps(sum, n);
    __m512 var = _mm512_set1_ps(-0.0f);
    for (std::uint64_t c = 0; c < cols; ++c) {
        const __m512 d = _mm512_sub_ps(_mm512_i32gather_ps(index, x + c, 4), mean);
        var = _mm512_add_ps(var, _mm512_mul_ps(d, d));
    }
    const __m512 sd = _mm512_sqrt_ps(_mm512_add_ps(_mm512_set1_ps(eps), _mm512_div_ps(var, n)));
    alignas(64) float means[16], sds[16];
    _mm512_store_ps(means, mean);
    _mm512_store_ps(sds, sd);
    for (int r = 0; r < 16; ++r) {
        const float* src = x + r * cols;
        float* dst = out + r * cols;
        const __m512 m = _mm512_set1_ps(means[r]), s = _mm512_set1_ps(sds[r]);
        std::uint64_t c = 0;
        for (; c + 16 <= cols; c += 16) {
            const __m512 b = beta ? _mm512_loadu_ps(beta + c) : _mm512_set1_ps(0.0f);
            const __m512 z = _mm512_div_ps(_mm512_sub_ps(_mm512_loadu_ps(src + c), m), s);
            _mm512_storeu_ps(dst + c, _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(gamma + c), z), b));
        }
        for (; c < cols; ++c)
            dst[c] = (gamma[c] * ((src[c] - means[r]) / sds[r])) + (beta ? beta[c] : 0.0f);
    }
}

}  // namespace
#endif

std::uint64_t layer_norm_rows16(const float* x, const float* gamma, const float* beta,
                                std::uint64_t rows, std::uint64_t cols, float eps, float* out) {
#if defined(__x86_64__)
    // The gather's offsets are 32-bit.
    if (!use_avx512() || cols == 0 || cols > (1u << 26)) return 0;
    std::uint64_t r = 0;
    for (; r + 16 <= rows; r += 16) layer_norm16(x + r * cols, gamma, beta, cols, eps, out + r * cols);
    return r;
#else
    (void)x, (void)gamma, (void)beta, (void)rows, (void)cols, (void)eps, (void)out;
    return 0;
#endif
}

}  // namespace vantrel::ops
