// Pieces the engine's decoding paths share (engine.cpp, engine_batch.cpp).
// Internal to the engine module: nothing outside it includes this.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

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

// engine_parts::argmax, fast over long vectors: a block of values can only
// move the scalar search if its maximum beats the best so far, so blocks
// are first reduced to their maximum (four lanes, NaN never taken: "x > m ?
// x : m" keeps m), and only a block that beats the best is searched value by
// value exactly as argmax does. With v[0] NaN nothing ever beats it, as in
// the scalar search.
inline std::size_t argmax_fast(std::span<const float> v) {
    const std::size_t n = v.size();
    if (n == 0 || std::isnan(v[0])) return 0;
    constexpr std::size_t BLOCK = 64;
    const float* p = v.data();
    const F4 floor = splat4(-std::numeric_limits<float>::infinity());
    std::size_t best = 0;
    float top = p[0];
    std::size_t j = 1;
    for (; j + BLOCK <= n; j += BLOCK) {
        F4 m[4] = {floor, floor, floor, floor};
        for (std::size_t k = 0; k < BLOCK; k += 16)
            for (int l = 0; l < 4; ++l) {
                const F4 x = load4(p + j + k + 4 * l);
                m[l] = x > m[l] ? x : m[l];
            }
        float block = m[0][0];
        for (int l = 0; l < 4; ++l)
            for (int e = 0; e < 4; ++e)
                if (m[l][e] > block) block = m[l][e];
        if (block > top)
            for (std::size_t i = j; i < j + BLOCK; ++i)
                if (p[i] > top) {
                    top = p[i];
                    best = i;
                }
    }
    for (; j < n; ++j)
        if (p[j] > top) {
            top = p[j];
            best = j;
        }
    return best;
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
