// The greedy search computed the straightforward way, outside the library:
// every step runs each decoder layer on one row with fresh buffers,
// projects the encoder output afresh and gathers a shortlist's candidates
// anew. The oracle the engine's layered search is proved identical to (with
// the NumPy reference in tests/fixtures/reference.py above both) and
// measured against (bench_engine).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/check.h"
#include "compute/internal/ops.h"
#include "engine/engine.h"
#include "engine/internal/engine_access.h"
#include "engine/internal/engine_parts.h"

namespace vantrel {

// Recomputes the engine's greedy translation straight from its weights and config, building every
// intermediate in fresh buffers instead of reusing any cache. greedy_plain runs encode once over
// the source ids, then loops decode_step and project_argmax, feeding each chosen token back in as
// the next step's input. decode_step keeps one recurrent state per decoder layer in a caller-owned
// vector indexed by layer number, so a caller must size it to at least dec-depth plus one rows of
// dim-emb floats and reset it between searches. encode and decode_step are built from multihead,
// ffn and postnorm, and each sublayer's output is added to its input and layer-normalised.
// project_argmax scores either the whole vocabulary in float or a shortlist's candidates through
// int8 rows.
class PlainPath {
public:
    // Only references are kept, so the Engine must outlive this object.
    explicit PlainPath(const Engine& e)
        : e_(e), w_(EngineAccess::weights(e)), c_(EngineAccess::config(e)) {}

    // src_len is passed apart from src_ids: it sets the step limit and how many encoder rows each
    // context attention reads, and the driver passes src_ids.size().
    std::vector<std::uint32_t> greedy_plain(std::span<const std::uint32_t> src_ids,
                                            std::uint64_t src_len) const;
    std::vector<float> encode(std::span<const std::uint32_t> ids) const;
    // position is the step index given to the embedding, and states is read and overwritten in
    // place for each layer.
    std::vector<float> decode_step(std::uint32_t token, std::uint64_t position,
                                   std::span<const float> enc, std::uint64_t src_len,
                                   std::vector<std::vector<float>>& states) const;
    // A null or empty candidate list scores the full vocabulary; otherwise the result is always
    // one of the candidates.
    std::uint32_t project_argmax(std::span<const float> h,
                                 const std::vector<std::uint32_t>* candidates) const;

private:
    void attention(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                   std::uint64_t m, std::uint64_t n, std::vector<float>& scores,
                   std::vector<float>& ctx) const;
    std::vector<float> multihead(std::string_view prefix, std::span<const float> q,
                                 std::span<const float> kv, std::uint64_t q_rows,
                                 std::uint64_t kv_rows) const;
    std::vector<float> ffn(std::string_view prefix, std::span<const float> x, std::uint64_t rows) const;
    std::vector<float> postnorm(std::span<const float> x, std::span<const float> residual,
                                std::uint64_t rows, std::string_view prefix) const;
    std::vector<float> output_raw_bias() const;
    std::vector<std::uint32_t> candidates_for(std::span<const std::uint32_t> src_ids) const;

    const Engine& e_;
    const Weights& w_;
    const Config& c_;
};

inline void PlainPath::attention(std::span<const float> q, std::span<const float> k,
                       std::span<const float> v, std::uint64_t m, std::uint64_t n,
                       std::vector<float>& scores, std::vector<float>& ctx) const {
    // Each head takes a contiguous slice of dh columns; with d = 512 and 8 heads, dh = 64 and head
    // 3 reads columns 192 to 255 of every row.
    const std::uint64_t d = c_.dim_emb, dh = d / c_.heads;
    // A model whose projections are not dim-emb wide would index past them.
    require_length(q.size(), checked_product(m, d), "attention queries must be rows x dim-emb");
    require_length(k.size(), checked_product(n, d), "attention keys must be rows x dim-emb");
    require_length(v.size(), checked_product(n, d), "attention values must be rows x dim-emb");
    // Scaled dot-product attention: with dh = 64 the raw dot products are multiplied by 0.125.
    const float scale = 1.0f / std::sqrt(float(dh));
    // ctx is zeroed here because the value loop below accumulates into it.
    ctx.assign(m * d, 0.0f);
    scores.resize(n);
    for (std::uint64_t h = 0; h < c_.heads; ++h) {
        const std::uint64_t c0 = h * dh;
        for (std::uint64_t i = 0; i < m; ++i) {
            const float* qi = q.data() + i * d + c0;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float* kj = k.data() + j * d + c0;
                // Starting from -0.0f, the exact additive identity, a one-term sum keeps that term
                // bit for bit, including the sign of a zero product.
                float t = -0.0f;
                for (std::uint64_t c = 0; c < dh; ++c) t = t + (qi[c] * kj[c]);
                scores[j] = scale * t;
            }
            // Subtracting the row maximum keeps exp from overflowing: scores 2 and 1 become exp(0)
            // = 1 and exp(-1) = 0.368, then divide by 1.368 to give 0.731 and 0.269.
            float mx = -std::numeric_limits<float>::infinity();
            for (std::uint64_t j = 0; j < n; ++j)
                if (scores[j] > mx) mx = scores[j];
            float total = 0.0f;
            for (std::uint64_t j = 0; j < n; ++j) {
                scores[j] = std::exp(scores[j] - mx);
                total = total + scores[j];
            }
            for (std::uint64_t j = 0; j < n; ++j) scores[j] = scores[j] / total;
            float* ci = ctx.data() + i * d + c0;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float w = scores[j];
                const float* vj = v.data() + j * d + c0;
                for (std::uint64_t c = 0; c < dh; ++c) ci[c] = ci[c] + (w * vj[c]);
            }
        }
    }
}

// Queries are projected from q and keys and values from kv; encode passes x as both, and
// decode_step passes the encoder output as kv for context attention.
inline std::vector<float> PlainPath::multihead(std::string_view prefix, std::span<const float> q,
                                     std::span<const float> kv, std::uint64_t q_rows,
                                     std::uint64_t kv_rows) const {
    const std::string p(prefix);
    auto Q = w_.affine(p + "_Wq", q, q_rows, (p + "_bq").c_str());
    auto K = w_.affine(p + "_Wk", kv, kv_rows, (p + "_bk").c_str());
    auto V = w_.affine(p + "_Wv", kv, kv_rows, (p + "_bv").c_str());
    std::vector<float> scores, ctx;
    attention(Q, K, V, q_rows, kv_rows, scores, ctx);
    return w_.affine(p + "_Wo", ctx, q_rows, (p + "_bo").c_str());
}

// Position-wise feed-forward, W1 then ReLU then W2, followed by a residual with the input x and
// layer norm under the name prefix plus "_ffn".
inline std::vector<float> PlainPath::ffn(std::string_view prefix, std::span<const float> x,
                               std::uint64_t rows) const {
    const std::string p(prefix);
    auto h = w_.affine(p + "_W1", x, rows, (p + "_b1").c_str());
    for (float& v : h) v = engine_parts::relu(v);
    auto y = w_.affine(p + "_W2", h, rows, (p + "_b2").c_str());
    return postnorm(y, x, rows, p + "_ffn");
}

inline std::vector<float> PlainPath::postnorm(std::span<const float> x, std::span<const float> residual,
                                    std::uint64_t rows, std::string_view prefix) const {
    // Only the common length is summed, so a longer operand's tail is dropped before
    // normalisation.
    const std::size_t len = std::min(x.size(), residual.size());
    std::vector<float> z(len);
    for (std::size_t e = 0; e < len; ++e) z[e] = x[e] + residual[e];
    auto ln = w_.layer_norm(prefix);
    if (!ln) fault("missing " + std::string(prefix) + "_ln_scale");
    // Layer norm runs per row over dim-emb columns, using the scale and bias found under prefix.
    return ops::layer_normalization(z, ln->scale, ln->bias, rows, c_.dim_emb, engine_parts::LN_EPS);
}

inline std::vector<float> PlainPath::encode(std::span<const std::uint32_t> ids) const {
    const std::uint64_t len = ids.size();
    std::vector<float> x(checked_product(len, c_.dim_emb), 0.0f);
    // Source positions start at 0; the false flag sets this embedding apart from decode_step's,
    // which passes true.
    EngineAccess::embed_into(e_, ids, 0, false, x);
    // Layer numbers start at 1, and each layer is self-attention, then residual and norm, then the
    // feed-forward block.
    for (std::uint64_t l = 1; l <= c_.enc_depth; ++l) {
        const std::string p = engine_parts::layer_name("encoder", l, "");
        auto a = multihead(p + "_self", x, x, len, len);
        x = postnorm(a, x, len, p + "_self_Wo");
        x = ffn(p + "_ffn", x, len);
    }
    return x;
}

inline std::vector<float> PlainPath::decode_step(std::uint32_t token, std::uint64_t position,
                                       std::span<const float> enc, std::uint64_t src_len,
                                       std::vector<std::vector<float>>& states) const {
    const std::uint64_t d = c_.dim_emb;
    // Only one target row is computed per step; earlier tokens survive only in the highway states.
    std::vector<float> x(d, 0.0f);
    const std::uint32_t ids[1] = {token};
    EngineAccess::embed_into(e_, ids, position, true, x);
    for (std::uint64_t l = 1; l <= c_.dec_depth; ++l) {
        const std::string p = engine_parts::layer_name("decoder", l, "");
        // The highway gate: g = sigmoid(f), and the new state is g times the old state plus (1 -
        // g) times a; with f = 0, state 2 and a 4, g = 0.5 and c = 3.
        auto a = w_.affine(p + "_rnn_W", x, 1, nullptr);
        auto f = w_.affine(p + "_rnn_Wf", x, 1, (p + "_rnn_bf").c_str());
        // states[0] is never used; layer l reads states[l].
        require(l < states.size(), "decoder states fewer than layers");
        std::vector<float>& state = states[l];
        if (state.size() != a.size() || a.size() != f.size())
            fault("highway inputs must be equal length: " + std::to_string(state.size()) + ", " +
                  std::to_string(a.size()) + ", " + std::to_string(f.size()));
        std::vector<float> c(state.size());
        for (std::size_t e = 0; e < c.size(); ++e) {
            const float g = 1.0f / (std::exp(-f[e]) + 1.0f);
            c[e] = (state[e] * g) + (a[e] * (1.0f - g));
        }
        // The state is saved before the ReLU, so the next step blends the unactivated value.
        state = c;
        for (float& v : c) v = engine_parts::relu(v);
        x = postnorm(c, x, 1, p + "_rnn_ffn");
        // Context attention reads src_len rows of the encoder output for the single query row.
        auto t = multihead(p + "_context", x, enc, 1, src_len);
        x = postnorm(t, x, 1, p + "_context_Wo");
        x = ffn(p + "_ffn", x, 1);
    }
    return x;
}

inline std::uint32_t PlainPath::project_argmax(std::span<const float> h,
                                     const std::vector<std::uint32_t>* candidates) const {
    // An empty candidate list leaves nothing to choose from; the whole
    // vocabulary is the sound fallback.
    if (!candidates || candidates->empty()) {
        std::vector<float> logits;
        w_.full_logits_batch_into(h, 1, logits);
        return std::uint32_t(engine_parts::argmax(logits));
    }
    // Shortlist path: each candidate's int8 embedding row and its output bias are gathered into a
    // small k-row matrix and scored with one integer GEMM.
    const Model& model = w_.model;
    const float qa = read_output_qa(model);
    const float s = w_.tgt_emb_dequant;
    const std::uint64_t d = c_.dim_emb, k = candidates->size();
    const std::vector<float> raw = output_raw_bias();
    std::vector<std::int8_t> rows(k * d);
    std::vector<float> bias(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint32_t id = (*candidates)[i];
        if (!w_.output_wemb_int8_row(id, std::span(rows).subspan(i * d, d)))
            fault("target embedding is not readable as int8");
        if (id >= raw.size())
            fault("candidate id " + std::to_string(id) + " out of range (output bias " +
                  std::to_string(raw.size()) + ")");
        bias[i] = raw[id];
    }
    // This simplifies to s / qa; for example s = 2 and qa = 127 give about 0.01575, which turns
    // integer products back into float logits.
    const float unquant = 1.0f / ((1.0f / s) * qa);
    auto prepared = ops::prepare_bias(rows, k, d, bias, unquant);
    auto a = ops::prepare_a(h, qa);
    auto logits = ops::intgemm_affine(a, 1, d, rows, k, prepared, unquant);
    // argmax picks a position in the candidate list, and that position is mapped back to its
    // vocabulary id.
    return (*candidates)[engine_parts::argmax(logits)];
}

inline std::vector<float> PlainPath::output_raw_bias() const {
    // Without a readable output bias, zeros sized to the embedding rows stand in, so candidate ids
    // still pass the range check.
    if (const ModelItem* b = w_.model.get("decoder_ff_logit_out_b"))
        if (auto v = b->to_f32()) return std::move(*v);
    return std::vector<float>(w_.emb_rows, 0.0f);
}

inline std::vector<std::uint32_t> PlainPath::candidates_for(std::span<const std::uint32_t> src_ids) const {
    // No shortlist yields an empty list, which project_argmax treats as the full vocabulary.
    if (!EngineAccess::shortlist(e_)) return {};
    // An id the output bias cannot cover faults when the list is built
    // rather than after a list of absurd size.
    return EngineAccess::shortlist(e_)->candidates(src_ids, EngineAccess::shared_vocab(e_), w_.emb_rows);
}

inline std::vector<std::uint32_t> PlainPath::greedy_plain(std::span<const std::uint32_t> src_ids,
                                                std::uint64_t src_len) const {
    auto enc = encode(src_ids);
    const std::uint32_t eos = e_.trg_vocab().eos_id();
    // A layer beyond the model's item count cannot have its weights, so its
    // step faults on the missing weight before it would need a state.
    const std::uint64_t layers = std::min<std::uint64_t>(c_.dec_depth, w_.model.items.size());
    // States are zero-initialised on every call, so each search starts from the same recurrent
    // state.
    std::vector<std::vector<float>> states(layers + 1, std::vector<float>(c_.dim_emb, 0.0f));
    const std::uint64_t limit = engine_parts::step_limit(src_len);
    std::optional<std::vector<std::uint32_t>> candidates;
    // The candidates are built once from the whole source and reused at every step.
    if (EngineAccess::shortlist(e_)) candidates = candidates_for(src_ids);
    std::vector<std::uint32_t> out;
    std::uint32_t token = eos;
    // The first input token is the end-of-sentence id, and i doubles as the position; an
    // end-of-sentence output stops the loop and is not added to out.
    for (std::uint64_t i = 0;; ++i) {
        auto h = decode_step(token, i, enc, src_len, states);
        token = project_argmax(h, candidates ? &*candidates : nullptr);
        if (token == eos) break;
        out.push_back(token);
        // i + 1 equals the number of tokens emitted so far, so out never holds more than limit
        // ids.
        if (i + 1 == limit) break;
    }
    return out;
}

}  // namespace vantrel
