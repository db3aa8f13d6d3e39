// Pieces the engine's decoding paths share (engine.cpp, engine_batch.cpp).
// Internal to the engine module: nothing outside it includes this.
#pragma once

#include <cmath>
#include <cstdint>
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
