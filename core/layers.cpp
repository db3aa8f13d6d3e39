/*
 * Runs the model's transformer layers: an encoder over batches of stacked sentences, a decoder
 * that advances a set of Row objects by one step, and an output projection that turns each decoder
 * row into the next token id. Constructors resolve weights by name; a layer past buildable() is
 * resolved again on every forward call. The decoder keeps each row's per-layer recurrent state and
 * projected encoder keys and values inside the Row, so repeated calls on the same rows continue
 * one search. Scratch buffers are passed in and reused.
 */
#include "layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "engine_parts.h"

namespace vantrel::layers {

namespace {

using engine_parts::F4;
using engine_parts::layer_name;
using engine_parts::load4;
using engine_parts::relu;
using engine_parts::relu_in_place;
using engine_parts::splat4;
using engine_parts::store4;

// Multi-head attention of m query rows over n keys: keys transposed (kt: d
// rows of n, row c holding column c of every key) so that the scores of
// four keys advance together, each over the head's columns in ascending
// order.
void attend(const float* q, std::uint64_t m, const float* kt, const float* v, std::uint64_t n,
            std::uint64_t d, std::uint64_t heads, std::vector<float>& scores, float* ctx) {
    // Each head takes dh contiguous columns; with d = 512 and heads = 8, dh = 64 and the scores
    // are scaled by 1 / sqrt(64) = 0.125.
    const std::uint64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    scores.resize(n);
    float* s = scores.data();
    // Context is built by adding weighted value rows, so it has to start at zero.
    std::fill(ctx, ctx + m * d, 0.0f);
    for (std::uint64_t h = 0; h < heads; ++h) {
        const std::uint64_t c0 = h * dh;
        for (std::uint64_t i = 0; i < m; ++i) {
            const float* qi = q + i * d + c0;
            std::uint64_t j = 0;
            for (; j + 4 <= n; j += 4) {
                // Starting at -0.0 and adding products in ascending c matches the scalar tail
                // below key by key, since -0.0 + x is x for every x, so keys in a group of four
                // and leftover keys get identical bits.
                F4 t = splat4(-0.0f);
                for (std::uint64_t c = 0; c < dh; ++c)
                    t = t + (splat4(qi[c]) * load4(kt + (c0 + c) * n + j));
                store4(s + j, splat4(scale) * t);
            }
            for (; j < n; ++j) {
                float t = -0.0f;
                for (std::uint64_t c = 0; c < dh; ++c) t = t + (qi[c] * kt[(c0 + c) * n + j]);
                s[j] = scale * t;
            }
            // The row maximum is subtracted before exp, so every argument is at most 0 and no term
            // overflows.
            float mx = -std::numeric_limits<float>::infinity();
            for (j = 0; j < n; ++j)
                if (s[j] > mx) mx = s[j];
            float total = 0.0f;
            for (j = 0; j < n; ++j) {
                s[j] = std::exp(s[j] - mx);
                total = total + s[j];
            }
            for (j = 0; j < n; ++j) s[j] = s[j] / total;
            float* ci = ctx + i * d + c0;
            // Each key's normalised weight scales its value columns for this head, four columns at
            // a time, then one by one.
            for (j = 0; j < n; ++j) {
                const float w = s[j];
                const float* vj = v + j * d + c0;
                std::uint64_t c = 0;
                for (; c + 4 <= dh; c += 4)
                    store4(ci + c, load4(ci + c) + (splat4(w) * load4(vj + c)));
                for (; c < dh; ++c) ci[c] = ci[c] + (w * vj[c]);
            }
        }
    }
}

// rows x d row-major into d x rows.
void transpose_into(const float* x, std::uint64_t rows, std::uint64_t d, std::vector<float>& out) {
    // Element (r, c) moves to c * rows + r; with rows = 2 and d = 3, x[3] (r = 1, c = 0) goes to
    // out[1].
    out.resize(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < d; ++c) out[c * rows + r] = x[r * d + c];
}

// out = the layer normalisation `norm` of x + residual, row by row.
void add_and_norm(const Weights& w, std::span<const float> x, std::span<const float> residual,
                  std::uint64_t rows, const NormRef& norm, std::vector<float>& sum,
                  std::vector<float>& out) {
    // The sum goes into its own buffer first, so out may be the residual itself, as the callers
    // pass x for both; only the shorter input's length is summed.
    const std::size_t len = std::min(x.size(), residual.size());
    sum.resize(len);
    std::size_t e = 0;
    for (; e + 4 <= len; e += 4) store4(sum.data() + e, load4(x.data() + e) + load4(residual.data() + e));
    for (; e < len; ++e) sum[e] = x[e] + residual[e];
    // A layer normalisation that did not resolve is reported only here, when first needed, naming
    // prefix_ln_scale.
    if (!norm.view) fault("missing " + norm.prefix + "_ln_scale");
    engine_parts::layer_norm_rows_into(sum, norm.view->scale, norm.view->bias, rows, w.config.dim_emb,
                                       engine_parts::LN_EPS, out);
}

// The feed-forward block and its post-norm, x in and out.
void feed_forward(const Weights& w, const FeedForward& ffn, std::vector<float>& x, std::uint64_t rows,
                  Scratch& s) {
    // h = relu(x W1 + b1), y = h W2 + b2, then x becomes the normalised y + x; s.h, s.y and s.sum
    // are overwritten.
    w.affine_into(ffn.w1, x, rows, s.h);
    relu_in_place(s.h);
    w.affine_into(ffn.w2, s.h, rows, s.y);
    add_and_norm(w, s.y, x, rows, ffn.norm, s.sum, x);
}


// Layers beyond the model's item count are not built (see Decoder).
std::uint64_t buildable(const Weights& w, std::uint64_t depth) {
    return std::min<std::uint64_t>(depth, w.model.items.size());
}

}  // namespace

// --- encoder ----------------------------------------------------------------------

FeedForward::FeedForward(const Weights& w, const std::string& prefix, const std::string& norm)
    : w1(w.resolve(prefix + "_W1", prefix + "_b1")),
      w2(w.resolve(prefix + "_W2", prefix + "_b2")),
      norm(w.resolve_norm(norm)) {}

Attention::Attention(const Weights& w, const std::string& p)
    : q(w.resolve(p + "_Wq", p + "_bq")),
      k(w.resolve(p + "_Wk", p + "_bk")),
      v(w.resolve(p + "_Wv", p + "_bv")),
      o(w.resolve(p + "_Wo", p + "_bo")) {}

Encoder::Layer::Layer(const Weights& w, std::uint64_t l)
    : self(w, layer_name("encoder", l, "_self")),
      self_norm(w.resolve_norm(layer_name("encoder", l, "_self_Wo"))),
      ffn(w, layer_name("encoder", l, "_ffn"), layer_name("encoder", l, "_ffn_ffn")) {}

Encoder::Encoder(const Weights& w)
    : d_(w.config.dim_emb), heads_(w.config.heads), depth_(w.config.enc_depth) {
    for (std::uint64_t l = 1; l <= buildable(w, depth_); ++l) layers_.emplace_back(w, l);
}

void Encoder::forward(const Weights& w, std::vector<float>& x,
                      std::span<const std::uint64_t> lengths) const {
    Scratch s;
    // Layers count from 1; one past the built ones is constructed for this call only.
    for (std::uint64_t l = 1; l <= depth_; ++l) {
        if (l <= layers_.size())
            forward(layers_[l - 1], w, x, lengths, s);
        else
            forward(Layer(w, l), w, x, lengths, s);
    }
}

void Encoder::forward(const Layer& L, const Weights& w, std::vector<float>& x,
                      std::span<const std::uint64_t> lengths, Scratch& s) const {
    // x holds the batch's sentences stacked; with lengths {3, 5}, rows is 8 and the second
    // sentence starts at float 3 * d.
    std::uint64_t rows = 0;
    for (std::uint64_t n : lengths) rows += n;
    w.affine_into(L.self.q, x, rows, s.q);
    w.affine_into(L.self.k, x, rows, s.keys);
    w.affine_into(L.self.v, x, rows, s.values);
    const std::uint64_t total = checked_product(rows, d_);
    require_length(s.q.size(), total, "attention queries must be rows x dim-emb");
    require_length(s.keys.size(), total, "attention keys must be rows x dim-emb");
    require_length(s.values.size(), total, "attention values must be rows x dim-emb");
    s.ctx.resize(total);
    std::uint64_t at = 0;
    // Attention runs per sentence, so a query sees only keys of its own sentence and no padding
    // mask is needed.
    for (std::uint64_t n : lengths) {
        transpose_into(s.keys.data() + at, n, d_, s.kt);
        attend(s.q.data() + at, n, s.kt.data(), s.values.data() + at, n, d_, heads_, s.scores,
               s.ctx.data() + at);
        at += n * d_;
    }
    w.affine_into(L.self.o, s.ctx, rows, s.a);
    add_and_norm(w, s.a, x, rows, L.self_norm, s.sum, x);
    feed_forward(w, L.ffn, x, rows, s);
}

// --- decoder ----------------------------------------------------------------------

DecoderLayer::DecoderLayer(const Weights& w, std::uint64_t l)
    : l_(l),
      d_(w.config.dim_emb),
      heads_(w.config.heads),
      rnn(w.resolve(layer_name("decoder", l, "_rnn_W"), std::nullopt)),
      rnn_forget(w.resolve(layer_name("decoder", l, "_rnn_Wf"), layer_name("decoder", l, "_rnn_bf"))),
      rnn_norm(w.resolve_norm(layer_name("decoder", l, "_rnn_ffn"))),
      context(w, layer_name("decoder", l, "_context")),
      ctx_norm(w.resolve_norm(layer_name("decoder", l, "_context_Wo"))),
      ffn(w, layer_name("decoder", l, "_ffn"), layer_name("decoder", l, "_ffn_ffn")) {}

void DecoderLayer::forward(const Weights& w, std::span<Row* const> rows, std::vector<float>& x,
                           Scratch& s) const {
    // x holds one d-wide row per decoding Row, in the order of rows.
    const std::uint64_t d = d_, m = rows.size();
    // The SSRU: a forget gate per value over the row's own state.
    w.affine_into(rnn, x, m, s.a);
    w.affine_into(rnn_forget, x, m, s.f);
    // Lengths per row, as one row's step would see them.
    if (s.a.size() != m * d || s.f.size() != m * d)
        fault("highway inputs must be equal length: " + std::to_string(d) + ", " +
              std::to_string(s.a.size() / m) + ", " + std::to_string(s.f.size() / m));
    // Per value, the forget gate g = 1 / (1 + exp(-f)) mixes old state and projected input: state
    // = state * g + a * (1 - g), output relu(state). With f = 0, g = 0.5, so state 0 and a = 2
    // give state 1 and output 1.
    for (std::uint64_t r = 0; r < m; ++r) {
        // Index l_ - 1 because layers count from 1; Decoder::forward grows each row's layers to l
        // entries before calling.
        std::vector<float>& state = rows[r]->layers[l_ - 1].state;
        float* ar = s.a.data() + r * d;
        const float* fr = s.f.data() + r * d;
        for (std::uint64_t e = 0; e < d; ++e) {
            const float g = 1.0f / (std::exp(-fr[e]) + 1.0f);
            const float c = (state[e] * g) + (ar[e] * (1.0f - g));
            state[e] = c;
            ar[e] = relu(c);
        }
    }
    add_and_norm(w, s.a, x, m, rnn_norm, s.sum, x);

    // Context attention. Rows that joined since the last step project their
    // encoder output now, together, as each would on its first step.
    w.affine_into(context.q, x, m, s.q);
    require_length(s.q.size(), m * d, "attention queries must be rows x dim-emb");
    s.pending.clear();
    std::uint64_t pending_rows = 0;
    // Rows whose layer has not yet projected its encoder output are gathered so their keys and
    // values come from one affine over the stacked source rows, pending_rows long in total.
    for (std::uint64_t r = 0; r < m; ++r)
        if (!rows[r]->layers[l_ - 1].projected) {
            s.pending.push_back(r);
            pending_rows += rows[r]->src_len;
        }
    if (!s.pending.empty()) {
        s.stacked.clear();
        for (std::size_t r : s.pending) s.stacked.insert(s.stacked.end(), rows[r]->enc.begin(), rows[r]->enc.end());
        w.affine_into(context.k, s.stacked, pending_rows, s.keys);
        w.affine_into(context.v, s.stacked, pending_rows, s.values);
        require_length(s.keys.size(), pending_rows * d, "attention keys must be rows x dim-emb");
        require_length(s.values.size(), pending_rows * d, "attention values must be rows x dim-emb");
        std::uint64_t at = 0;
        for (std::size_t r : s.pending) {
            Row::Layer& L = rows[r]->layers[l_ - 1];
            const std::uint64_t n = rows[r]->src_len;
            // Keys are kept transposed, d by src_len, as attend reads them, and values row-major;
            // projected stops later steps from recomputing them.
            transpose_into(s.keys.data() + at * d, n, d, L.keys);
            L.values.assign(s.values.begin() + std::ptrdiff_t(at * d),
                            s.values.begin() + std::ptrdiff_t((at + n) * d));
            L.projected = true;
            at += n;
        }
    }
    s.ctx.resize(m * d);
    // Each row attends alone, as one query over its own source length, since rows differ in source
    // length.
    for (std::uint64_t r = 0; r < m; ++r) {
        const Row::Layer& L = rows[r]->layers[l_ - 1];
        attend(s.q.data() + r * d, 1, L.keys.data(), L.values.data(), rows[r]->src_len, d, heads_,
               s.scores, s.ctx.data() + r * d);
    }
    w.affine_into(context.o, s.ctx, m, s.t);
    add_and_norm(w, s.t, x, m, ctx_norm, s.sum, x);

    feed_forward(w, ffn, x, m, s);
}

Decoder::Decoder(const Weights& w) : d_(w.config.dim_emb), depth_(w.config.dec_depth) {
    for (std::uint64_t l = 1; l <= buildable(w, depth_); ++l) layers_.emplace_back(w, l);
}

void Decoder::forward(const Weights& w, std::span<Row* const> rows, std::vector<float>& x,
                      Scratch& s) const {
    // After all layers, each Row's encoder output is freed by swapping with an empty vector,
    // skipping rows already freed, because every layer has cached its keys and values by then.
    for (std::uint64_t l = 1; l <= depth_; ++l) {
        // A row meeting layer l for the first time gets a zero state of d values, no keys or
        // values and projected false, so its recurrence starts at zero and this step projects its
        // source.
        for (Row* row : rows)
            if (row->layers.size() < l) row->layers.push_back({std::vector<float>(d_, 0.0f), {}, {}, false});
        if (l <= layers_.size())
            layers_[l - 1].forward(w, rows, x, s);
        else
            DecoderLayer(w, l).forward(w, rows, x, s);
    }
    // Every layer has its keys and values after a row's first step.
    for (Row* row : rows)
        if (row->enc.capacity()) std::vector<float>().swap(row->enc);
}

// --- output projection ------------------------------------------------------------

namespace {

std::vector<float> output_raw_bias(const Weights& w) {
    // The float32 item is used when present and readable; a wrong type or short data falls back
    // silently to emb_rows zeros.
    if (const ModelItem* b = w.model.get("decoder_ff_logit_out_b"))
        if (auto v = b->to_f32()) return std::move(*v);
    return std::vector<float>(w.emb_rows, 0.0f);
}

}  // namespace

OutputProjection::OutputProjection(const Weights& w) : w_(w), raw_bias_(output_raw_bias(w)) {}

void OutputProjection::prepare(Shortlisted& s) const {
    // An empty candidate list leaves the row inactive, so choose sends it through the
    // full-vocabulary path.
    s.active = !s.candidates.empty();
    if (!s.active) return;
    const Weights& w = w_;
    const std::uint64_t d = w.config.dim_emb, k = s.candidates.size();
    const std::vector<float>& raw = raw_bias_;
    s.rows.resize(k * d);
    std::vector<float> bias(k);
    // Candidate i's int8 embedding row fills s.rows from i * d to (i + 1) * d, and its bias is the
    // raw bias at its vocabulary id, which must lie inside it.
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint32_t id = s.candidates[i];
        if (!w.output_wemb_int8_row(id, std::span(s.rows).subspan(i * d, d)))
            fault("target embedding is not readable as int8");
        if (id >= raw.size())
            fault("candidate id " + std::to_string(id) + " out of range (output bias " +
                  std::to_string(raw.size()) + ")");
        bias[i] = raw[id];
    }
    s.unquant = 1.0f / ((1.0f / w.tgt_emb_dequant) * w.out_quant_mult_a);
    s.bias = ops::prepare_bias(s.rows, k, d, bias, s.unquant);
    // Packing can fail; s.rows is then kept and choose_shortlisted multiplies through
    // intgemm_affine, while after successful packing the unpacked rows are freed.
    s.packed = PreparedB::create(s.rows, k, d);
    // The packed copy is all the steps read.
    if (s.packed) std::vector<std::int8_t>().swap(s.rows);
}

std::uint32_t OutputProjection::choose_shortlisted(Shortlisted& s, std::span<const float> x) const {
    const Weights& w = w_;
    const float qa = w.out_quant_mult_a;
    if (s.packed) {
        s.act.resize(x.size());
        ops::prepare_a_into(x, qa, s.act.data());
        s.packed->matmul_into(s.act, 1, s.bias, s.logits, s.unquant);
    } else {
        auto a = ops::prepare_a(x, qa);
        s.logits = ops::intgemm_affine(a, 1, w.config.dim_emb, s.rows, s.candidates.size(), s.bias,
                                       s.unquant);
    }
    // argmax gives a position among the candidates, mapped back to its vocabulary id; on a tie the
    // earlier candidate wins.
    return s.candidates[engine_parts::argmax(s.logits)];
}

void OutputProjection::choose(std::span<const float> x, std::span<Shortlisted* const> lists,
                              std::span<std::uint32_t> ids, Scratch& s) const {
    const Weights& w = w_;
    const std::uint64_t d = w.config.dim_emb, m = lists.size();
    // Active rows are answered one at a time from their shortlist; the others are collected for
    // one batched full-logit call.
    s.full_rows.clear();
    for (std::uint64_t r = 0; r < m; ++r)
        if (lists[r]->active)
            ids[r] = choose_shortlisted(*lists[r], x.subspan(r * d, d));
        else
            s.full_rows.push_back(r);
    if (s.full_rows.empty()) return;
    const std::uint64_t mf = s.full_rows.size();
    std::span<const float> rows = x;
    // When every row needs full logits x is used as is; otherwise those rows are packed together.
    // With m = 3 and only row 1 shortlisted, full_rows is {0, 2} and logits row i answers
    // ids[full_rows[i]].
    if (mf != m) {
        s.stacked.clear();
        for (std::size_t r : s.full_rows)
            s.stacked.insert(s.stacked.end(), x.begin() + std::ptrdiff_t(r * d),
                             x.begin() + std::ptrdiff_t((r + 1) * d));
        rows = s.stacked;
    }
    w.full_logits_batch_into(rows, mf, s.logits);
    const std::uint64_t vocab = s.logits.size() / mf;
    for (std::uint64_t i = 0; i < mf; ++i)
        ids[s.full_rows[i]] = std::uint32_t(
            engine_parts::argmax_fast(std::span<const float>(s.logits).subspan(i * vocab, vocab)));
}

}  // namespace vantrel::layers
