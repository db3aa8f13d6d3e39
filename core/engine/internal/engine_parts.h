// Pieces the layers (layers.cpp) and the test-side straightforward path
// (tests/tools/plain_path.h) share. Internal: nothing outside them includes it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fault.h"
#include "base/internal/check.h"
#include "compute/internal/ops.h"

namespace vantrel::engine_parts {

inline constexpr float LN_EPS = 1e-6f;

// max(v, 0): NaN and -0.0 give +0.0.
inline float relu(float v) { return v > 0.0f ? v : 0.0f; }

inline std::string layer_name(const char* side, std::uint64_t l, const char* rest) {
    return std::string(side) + "_l" + std::to_string(l) + rest;
}

// The greedy search's output-length cap for a source of src_len ids.
inline std::uint64_t step_limit(std::uint64_t src_len) {
    const float cap = std::ceil(2.0f * float(src_len)) + 4.0f;
    return cap >= 256.0f ? 256 : std::uint64_t(cap);
}

// Index of the largest value; ties and NaN keep the earlier index.
inline std::size_t argmax(std::span<const float> v) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < v.size(); ++j)
        if (v[j] > v[best]) best = j;
    return best;
}

// Four independent float lanes (one SSE or NEON register). Each lane runs
// exactly the scalar sequence of single-precision operations it stands for
// (no contraction, no reassociation), so vectorising across rows, keys or
// columns changes no bit.
typedef float F4 __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline F4 splat4(float x) { return F4{x, x, x, x}; }

// relu() of every value without a branch per value: "v > 0 ? v : +0" per
// lane, so NaN and -0.0 still give +0.0.
inline void relu_in_place(std::span<float> v) {
    float* p = v.data();
    const std::size_t n = v.size();
    const F4 zero = splat4(0.0f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const F4 a = load4(p + i);
        store4(p + i, a > zero ? a : zero);
    }
    for (; i < n; ++i) p[i] = relu(p[i]);
}

// Sixteen float lanes: one AVX-512 register in code built for CPUs that have
// it, four SSE registers otherwise; like F4, each lane runs exactly the
// scalar sequence of single-precision operations it stands for.
typedef float F16 __attribute__((vector_size(64)));
// F16 values never cross a call boundary (every helper is inlined), so the
// baseline build's note that passing them would change the ABI is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline F16 load16(const float* p) {
    F16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store16(float* p, F16 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline F16 splat16(float x) {
    F16 v;
    for (int i = 0; i < 16; ++i) v[i] = x;
    return v;
}

// engine_parts::argmax, fast over long vectors: a block of values can only
// move the scalar search if its maximum beats the best so far, so blocks
// are first reduced to their maximum (lanes of V, NaN never taken: "x > m ?
// x : m" keeps m), and only a block that beats the best is searched value by
// value exactly as argmax does. With v[0] NaN nothing ever beats it, as in
// the scalar search.
//
// argmax_continue goes on with a search over the values before `offset`
// whose best so far is `best` with value `top`, through `v`, the values from
// `offset` on: a row's values may arrive a block of columns at a time.
template <class V>
[[gnu::always_inline]] inline void argmax_continue(std::span<const float> v, std::size_t offset, float& top,
                                                   std::size_t& best) {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    if (std::isnan(top)) return;
    const std::size_t n = v.size();
    constexpr std::size_t BLOCK = 128;  // a multiple of 4 * W
    const float* p = v.data();
    V floor;
    for (std::size_t e = 0; e < W; ++e) floor[e] = -std::numeric_limits<float>::infinity();
    auto load = [](const float* x) {
        V r;
        std::memcpy(&r, x, sizeof r);
        return r;
    };
    std::size_t j = 0;
    for (; j + BLOCK <= n; j += BLOCK) {
        // Four chains in registers, so that no compare waits on the last.
        V m0 = floor, m1 = floor, m2 = floor, m3 = floor;
        for (const float* x = p + j; x < p + j + BLOCK; x += 4 * W) {
            const V x0 = load(x), x1 = load(x + W), x2 = load(x + 2 * W), x3 = load(x + 3 * W);
            m0 = x0 > m0 ? x0 : m0;
            m1 = x1 > m1 ? x1 : m1;
            m2 = x2 > m2 ? x2 : m2;
            m3 = x3 > m3 ? x3 : m3;
        }
        m0 = m1 > m0 ? m1 : m0;
        m2 = m3 > m2 ? m3 : m2;
        m0 = m2 > m0 ? m2 : m0;
        float block = m0[0];
        for (std::size_t e = 1; e < W; ++e)
            if (m0[e] > block) block = m0[e];
        if (block > top)
            for (std::size_t i = j; i < j + BLOCK; ++i)
                if (p[i] > top) {
                    top = p[i];
                    best = offset + i;
                }
    }
    for (; j < n; ++j)
        if (p[j] > top) {
            top = p[j];
            best = offset + j;
        }
}

template <class V>
[[gnu::always_inline]] inline std::size_t argmax_blocks(std::span<const float> v) {
    if (v.empty()) return 0;
    float top = v[0];
    std::size_t best = 0;
    argmax_continue<V>(v.subspan(1), 1, top, best);
    return best;
}

inline std::size_t argmax_fast(std::span<const float> v) { return argmax_blocks<F4>(v); }

// ops::layer_normalization_into (same checks, same messages, same bits),
// with sixteen (on AVX-512) or four rows' sums running side by side: each
// row's sums stay in index order, but the rows no longer wait on each
// other's additions.
inline void layer_norm_rows_into(std::span<const float> x, std::span<const float> gamma,
                                 std::optional<std::span<const float>> beta, std::uint64_t rows,
                                 std::uint64_t cols, float eps, std::vector<float>& out) {
    ops::check_layer_norm_shapes(x.size(), gamma.size(), beta ? std::optional(beta->size()) : std::nullopt,
                                 rows, cols);
    out.resize(x.size());
    const float n = static_cast<float>(cols);
    float mean[4], sd[4];
    std::uint64_t r0 = 0;
    if (gamma.size() == cols && (!beta || beta->size() == cols))
        r0 = ops::layer_norm_rows16(x.data(), gamma.data(), beta ? beta->data() : nullptr, rows,
                                    cols, eps, out.data());
    for (; r0 < rows; r0 += 4) {
        const std::uint64_t count = rows - r0 < 4 ? rows - r0 : 4;
        const float* row[4];
        for (std::uint64_t i = 0; i < 4; ++i) row[i] = x.data() + (r0 + (i < count ? i : 0)) * cols;
        float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) {
            s0 = s0 + row[0][c];
            s1 = s1 + row[1][c];
            s2 = s2 + row[2][c];
            s3 = s3 + row[3][c];
        }
        mean[0] = s0 / n, mean[1] = s1 / n, mean[2] = s2 / n, mean[3] = s3 / n;
        float v0 = -0.0f, v1 = -0.0f, v2 = -0.0f, v3 = -0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) {
            const float d0 = row[0][c] - mean[0], d1 = row[1][c] - mean[1];
            const float d2 = row[2][c] - mean[2], d3 = row[3][c] - mean[3];
            v0 = v0 + (d0 * d0);
            v1 = v1 + (d1 * d1);
            v2 = v2 + (d2 * d2);
            v3 = v3 + (d3 * d3);
        }
        sd[0] = std::sqrt(eps + (v0 / n)), sd[1] = std::sqrt(eps + (v1 / n));
        sd[2] = std::sqrt(eps + (v2 / n)), sd[3] = std::sqrt(eps + (v3 / n));
        for (std::uint64_t i = 0; i < count; ++i) {
            const float* src = row[i];
            float* dst = out.data() + (r0 + i) * cols;
            const F4 m4 = splat4(mean[i]), sd4 = splat4(sd[i]);
            std::uint64_t c = 0;
            if (gamma.size() == cols && (!beta || beta->size() == cols))
                for (; c + 4 <= cols; c += 4) {
                    const F4 b4 = beta ? load4(beta->data() + c) : splat4(0.0f);
                    store4(dst + c, (load4(gamma.data() + c) * ((load4(src + c) - m4) / sd4)) + b4);
                }
            for (; c < cols; ++c) {
                const float g = gamma.size() == 1 ? gamma[0] : gamma[c];
                const float b = !beta ? 0.0f : beta->size() == 1 ? (*beta)[0] : (*beta)[c];
                dst[c] = (g * ((src[c] - mean[i]) / sd[i])) + b;
            }
        }
    }
}

// The weight and layer-normalisation names of decoder layer l, built once
// per search rather than at every step.
struct DecoderLayerNames {
    std::string rnn_w, rnn_wf, rnn_bf, rnn_ffn;
    std::string ctx, wq, bq, wk, bk, wv, bv, wo, bo, ctx_wo;
    std::string w1, b1, w2, b2, ffn_ffn;

    explicit DecoderLayerNames(std::uint64_t l) {
        const std::string p = layer_name("decoder", l, "");
        rnn_w = p + "_rnn_W", rnn_wf = p + "_rnn_Wf", rnn_bf = p + "_rnn_bf";
        rnn_ffn = p + "_rnn_ffn";
        ctx = p + "_context";
        wq = ctx + "_Wq", bq = ctx + "_bq", wk = ctx + "_Wk", bk = ctx + "_bk";
        wv = ctx + "_Wv", bv = ctx + "_bv", wo = ctx + "_Wo", bo = ctx + "_bo";
        ctx_wo = ctx + "_Wo";
        w1 = p + "_ffn_W1", b1 = p + "_ffn_b1", w2 = p + "_ffn_W2", b2 = p + "_ffn_b2";
        ffn_ffn = p + "_ffn_ffn";
    }
};

}  // namespace vantrel::engine_parts
