#include "engine/internal/scoring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
// GCC 12's AVX-512 conversions pass a deliberately undefined vector as their
// pass-through operand, which the uninitialised-use warnings report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

#include "compute/internal/wide.h"
#include "engine/internal/engine_parts.h"

namespace vantrel::scoring {

namespace {

// Sixteen float lanes, and eight double lanes for sums of floats. Every
// helper is built twice, for AVX-512 and for the baseline, where the lanes
// are SSE registers.
using engine_parts::F16;
using engine_parts::load16;
using engine_parts::splat16;
using engine_parts::store16;
typedef float F8 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));

constexpr float NO_NUMBER = -std::numeric_limits<float>::infinity();

// The largest of the n (a multiple of 64) values at v that are numbers, as
// lanes; -inf lanes where none is. "x > m ? x : m" never takes NaN; four
// chains, so that no compare waits on the last.
[[gnu::always_inline]] inline F16 largest_lanes(const float* v, std::size_t n) {
    F16 m0 = splat16(NO_NUMBER), m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t i = 0; i < n; i += 64) {
        const F16 x0 = load16(v + i), x1 = load16(v + i + 16), x2 = load16(v + i + 32),
                  x3 = load16(v + i + 48);
        m0 = x0 > m0 ? x0 : m0;
        m1 = x1 > m1 ? x1 : m1;
        m2 = x2 > m2 ? x2 : m2;
        m3 = x3 > m3 ? x3 : m3;
    }
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

[[gnu::always_inline]] inline float largest(std::span<const float> logits) {
    const float* v = logits.data();
    const std::size_t n = logits.size(), blocks = n / 64 * 64;
    float top = NO_NUMBER;
    if (blocks) {
        const F16 m = largest_lanes(v, blocks);
        for (int e = 0; e < 16; ++e)
            if (m[e] > top) top = m[e];
    }
    for (std::size_t i = blocks; i < n; ++i)
        if (v[i] > top) top = v[i];
    return top;
}

// exp(x) of x in [-80, 0] in float lanes, within one unit in the last
// place (8.1e-8 relative over every seventh float of the range): x = k ln 2
// + r with k an integer and |r| <= ln 2 / 2, exp(r) a polynomial of degree
// seven, 2^k added to its exponent.
[[gnu::always_inline]] inline F16 exp_lanes(F16 x) {
    const F16 magic = splat16(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
    const F16 t = x * splat16(1.44269504088896341f) + magic;
    const F16 k = t - magic;
    const I16 shift = (std::bit_cast<I16>(t) - std::bit_cast<I16>(magic)) << 23;
    const F16 r = (x - k * splat16(0.693359375f)) - k * splat16(-2.12194440e-4f);
    F16 p = splat16(1.9875691500e-4f);
    p = p * r + splat16(1.3981999507e-3f);
    p = p * r + splat16(8.3334519073e-3f);
    p = p * r + splat16(4.1665795894e-2f);
    p = p * r + splat16(1.6666665459e-1f);
    p = p * r + splat16(5.0000001201e-1f);
    const F16 y = p * (r * r) + r + splat16(1.0f);
    return std::bit_cast<F16>(std::bit_cast<I16>(y) + shift);
}

// sum[l] += double(e[l]) + double(e[l + 8]), l < 8.
[[gnu::always_inline]] inline void add_baseline(D8& sum, F16 e) {
    alignas(64) float f[16];
    store16(f, e);
    F8 lo, hi;
    std::memcpy(&lo, f, sizeof lo);
    std::memcpy(&hi, f + 8, sizeof hi);
    sum += __builtin_convertvector(lo, D8) + __builtin_convertvector(hi, D8);
}

#if defined(__x86_64__)
// The same in three instructions where the compiler's own conversion of the
// vector type takes eleven.
__attribute__((target("avx512f,avx512dq"))) inline void add_avx512(D8& sum, F16 e) {
    // memcpy, not std::bit_cast: a template instantiated outside this
    // target may not return a 512-bit vector (clang refuses the ABI change).
    __m512 x;
    __m512d total;
    std::memcpy(&x, &e, sizeof x);
    std::memcpy(&total, &sum, sizeof total);
    const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(x));
    const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
    total = _mm512_add_pd(total, _mm512_add_pd(lo, hi));
    std::memcpy(&sum, &total, sizeof sum);
}
#endif

// exp(v - top) of every value, summed; NaN counts as nothing.
template <void (*add)(D8&, F16)>
[[gnu::always_inline]] inline double exp_sum(std::span<const float> logits, float top) {
    const float* v = logits.data();
    const std::size_t n = logits.size();
    D8 lanes = {};
    double sum = 0;
    // Differences below -80 (NaN included) count as exp(-80), 2e-35:
    // nothing beside the largest value's 1.
    const F16 shift = splat16(top), floor = splat16(-80.0f);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        F16 d = load16(v + i) - shift;
        d = d > floor ? d : floor;
        add(lanes, exp_lanes(d));
    }
    for (; i < n; ++i)
        if (v[i] == v[i]) sum += std::exp(v[i] - top);
    for (int l = 0; l < 8; ++l) sum += lanes[l];
    return sum;
}

template <void (*add)(D8&, F16)>
[[gnu::always_inline]] inline double normaliser_lanes(std::span<const float> logits, float top) {
    if (!std::isfinite(top)) return top;
    return double(top) + std::log(exp_sum<add>(logits, top));
}

// Bit j set where v[j] > floor (NaN never), j < 16.
[[gnu::always_inline]] inline std::uint64_t beats16_baseline(const float* v, float floor) {
#if defined(__x86_64__)
    const __m128 f = _mm_set1_ps(floor);
    std::uint64_t m = 0;
    for (int q = 0; q < 4; ++q)
        m |= std::uint64_t(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + 4 * q), f))) << (4 * q);
    return m;
#else
    std::uint64_t m = 0;
    for (int j = 0; j < 16; ++j) m |= std::uint64_t(v[j] > floor) << j;
    return m;
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) inline std::uint64_t beats16_avx512(const float* v, float floor) {
    return _mm512_cmp_ps_mask(_mm512_loadu_ps(v), _mm512_set1_ps(floor), _CMP_GT_OQ);
}
#endif

template <std::uint64_t (*beats16)(const float*, float)>
[[gnu::always_inline]] inline void top_positions_lanes(std::span<const float> logits, std::size_t k,
                                                       std::vector<std::size_t>& out) {
    const float* v = logits.data();
    const std::size_t n = logits.size();
    k = std::min(k, n);
    out.clear();
    // After every kept value at least as large: an equal one came earlier.
    auto insert = [&](std::size_t i) {
        std::size_t at = out.size();
        out.push_back(i);
        for (; at > 0 && v[out[at - 1]] < v[i]; --at) out[at] = out[at - 1];
        out[at] = i;
    };
    std::size_t i = 0;
    for (; i < n && out.size() < k; ++i)
        if (v[i] == v[i]) insert(i);
    if (out.size() == k && k > 0) {
        // Once k are kept, a value enters only by beating the last of them:
        // sixteen values are compared with it at once, and only those that
        // beat it are looked at again.
        float floor = v[out.back()];
        auto consider = [&](std::size_t j) {
            if (v[j] > floor) {
                out.pop_back();
                insert(j);
                floor = v[out.back()];
            }
        };
        for (; i + 64 <= n; i += 64) {
            std::uint64_t beat = beats16(v + i, floor) | beats16(v + i + 16, floor) << 16 |
                                 beats16(v + i + 32, floor) << 32 | beats16(v + i + 48, floor) << 48;
            // The floor only rises, so each value marked is checked again.
            for (; beat; beat &= beat - 1) consider(i + std::size_t(__builtin_ctzll(beat)));
        }
        for (; i < n; ++i) consider(i);
    }
    for (i = 0; i < n && out.size() < k; ++i)
        if (v[i] != v[i]) out.push_back(i);
}

#if defined(__x86_64__)
#define VANTREL_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
VANTREL_AVX512 float largest_avx512(std::span<const float> logits) { return largest(logits); }
VANTREL_AVX512 double normaliser_avx512(std::span<const float> logits, float top) {
    return normaliser_lanes<add_avx512>(logits, top);
}
VANTREL_AVX512 void top_positions_avx512(std::span<const float> logits, std::size_t k,
                                         std::vector<std::size_t>& out) {
    top_positions_lanes<beats16_avx512>(logits, k, out);
}
#endif

}  // namespace

double log_normaliser(std::span<const float> logits, float top) {
#if defined(__x86_64__)
    if (use_avx512()) return normaliser_avx512(logits, top);
#endif
    return normaliser_lanes<add_baseline>(logits, top);
}

double log_normaliser(std::span<const float> logits) {
#if defined(__x86_64__)
    if (use_avx512()) return normaliser_avx512(logits, largest_avx512(logits));
#endif
    return normaliser_lanes<add_baseline>(logits, largest(logits));
}

void top_positions(std::span<const float> logits, std::size_t k, std::vector<std::size_t>& out) {
#if defined(__x86_64__)
    if (use_avx512()) return top_positions_avx512(logits, k, out);
#endif
    top_positions_lanes<beats16_baseline>(logits, k, out);
}

}  // namespace vantrel::scoring
