// The batched greedy search of the long-text path: the windows of a text are
// independent searches, so they run side by side. The encoder works on the
// stacked rows of several windows and the decoder takes one step for every
// unfinished window at once, so each affine transform multiplies many rows
// by a weight matrix that is read once, instead of one row per read.
//
// Every row's arithmetic is the one greedy() does: the quantisation of a row
// depends only on its own values and the weight's multiplier, the int8
// products are exact, the bias and the layer normalisation apply row by row,
// and attention, recurrent states, the length cap and a shortlist's
// candidates stay each window's own. So the ids are greedy()'s, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "check.h"
#include "engine.h"
#include "engine_parts.h"
#include "interrupt.h"
#include "ops.h"

namespace vantrel {

using engine_parts::layer_name;
using engine_parts::relu;
using engine_parts::step_limit;

namespace {

using engine_parts::argmax_fast;
using engine_parts::F4;
using engine_parts::load4;
using engine_parts::relu_in_place;
using engine_parts::splat4;
using engine_parts::store4;

// Multi-head attention of m query rows over n keys, as Engine::attention
// computes it: keys transposed (kt: d rows of n, row c holding column c of
// every key) so that the scores of four keys advance together, each over
// the head's columns in ascending order.
void attend(const float* q, std::uint64_t m, const float* kt, const float* v, std::uint64_t n,
            std::uint64_t d, std::uint64_t heads, std::vector<float>& scores, float* ctx) {
    const std::uint64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    scores.resize(n);
    float* s = scores.data();
    std::fill(ctx, ctx + m * d, 0.0f);
    for (std::uint64_t h = 0; h < heads; ++h) {
        const std::uint64_t c0 = h * dh;
        for (std::uint64_t i = 0; i < m; ++i) {
            const float* qi = q + i * d + c0;
            std::uint64_t j = 0;
            for (; j + 4 <= n; j += 4) {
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
    out.resize(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < d; ++c) out[c * rows + r] = x[r * d + c];
}

}  // namespace

struct Engine::Batch {
    // One decoder layer of one window.
    struct Layer {
        std::vector<float> state;
        std::vector<float> keys, values;  // of the encoder output, on first use; keys transposed
        bool projected = false;
    };
    // One window in flight.
    struct Window {
        std::size_t index = 0;  // into the windows and the results
        std::uint64_t src_len = 0, limit = 0, step = 0;
        std::uint32_t token = 0;
        std::vector<float> enc;  // released once every layer has its keys and values
        std::vector<Layer> layers;
        Shortlisted shortlisted;
    };

    std::vector<Window> active;
    std::size_t in_flight_ids = 0;
    std::vector<std::vector<std::uint32_t>> results;
    // Grown as the first step reaches each layer, as in greedy().
    std::vector<engine_parts::DecoderLayerNames> names;
    // Step buffers over the rows of all active windows.
    std::vector<float> x, a, f, sum, q, ctx, t, h, y, scores, logits, stacked, keys, values;
    std::vector<std::size_t> full_rows, pending;
};

void Engine::postnorm_rows(std::span<const float> x, std::span<const float> residual,
                           std::uint64_t rows, std::string_view prefix, std::vector<float>& sum,
                           std::vector<float>& out) const {
    // postnorm_into with the faster layer normalisation of many rows.
    const std::size_t len = std::min(x.size(), residual.size());
    sum.resize(len);
    std::size_t e = 0;
    for (; e + 4 <= len; e += 4) store4(sum.data() + e, load4(x.data() + e) + load4(residual.data() + e));
    for (; e < len; ++e) sum[e] = x[e] + residual[e];
    auto ln = weights_.layer_norm(prefix);
    if (!ln) fault("missing " + std::string(prefix) + "_ln_scale");
    engine_parts::layer_norm_rows_into(sum, ln->scale, ln->bias, rows, dim_emb_,
                                       engine_parts::LN_EPS, out);
}

void Engine::encode_stacked(std::span<const std::vector<std::uint32_t>> windows,
                            std::span<const std::size_t> picked, std::vector<float>& x) const {
    // encode() of each window, with the windows' rows stacked for every
    // affine transform and layer normalisation; only attention keeps to the
    // rows of one window.
    const std::uint64_t d = dim_emb_;
    std::vector<std::uint64_t> start;
    std::uint64_t rows = 0;
    for (std::size_t w : picked) {
        start.push_back(rows);
        rows += windows[w].size();
    }
    x.assign(checked_product(rows, d), 0.0f);
    for (std::size_t i = 0; i < picked.size(); ++i) {
        const auto& ids = windows[picked[i]];
        embed_into(ids, 0, false, std::span(x).subspan(start[i] * d, ids.size() * d));
    }
    std::vector<float> Q, K, V, kt, scores, ctx, a, h, y, sum;
    for (std::uint64_t l = 1; l <= enc_depth_; ++l) {
        const std::string p = layer_name("encoder", l, "_self");
        weights_.affine_into(p + "_Wq", x, rows, (p + "_bq").c_str(), Q);
        weights_.affine_into(p + "_Wk", x, rows, (p + "_bk").c_str(), K);
        weights_.affine_into(p + "_Wv", x, rows, (p + "_bv").c_str(), V);
        const std::uint64_t total = checked_product(rows, d);
        require_length(Q.size(), total, "attention queries must be rows x dim-emb");
        require_length(K.size(), total, "attention keys must be rows x dim-emb");
        require_length(V.size(), total, "attention values must be rows x dim-emb");
        ctx.resize(total);
        for (std::size_t i = 0; i < picked.size(); ++i) {
            const std::uint64_t n = windows[picked[i]].size(), at = start[i] * d;
            transpose_into(K.data() + at, n, d, kt);
            attend(Q.data() + at, n, kt.data(), V.data() + at, n, d, heads_, scores,
                   ctx.data() + at);
        }
        weights_.affine_into(p + "_Wo", ctx, rows, (p + "_bo").c_str(), a);
        postnorm_rows(a, x, rows, p + "_Wo", sum, x);

        const std::string f = layer_name("encoder", l, "_ffn");
        weights_.affine_into(f + "_W1", x, rows, (f + "_b1").c_str(), h);
        relu_in_place(h);
        weights_.affine_into(f + "_W2", h, rows, (f + "_b2").c_str(), y);
        postnorm_rows(y, x, rows, f + "_ffn", sum, x);
    }
}

void Engine::admit(Batch& b, std::span<const std::vector<std::uint32_t>> windows,
                   std::span<const std::size_t> picked) const {
    const std::uint64_t d = dim_emb_;
    std::vector<float> enc;
    encode_stacked(windows, picked, enc);
    std::uint64_t at = 0;
    for (std::size_t w : picked) {
        const auto& ids = windows[w];
        Batch::Window& win = b.active.emplace_back();
        win.index = w;
        win.src_len = ids.size();
        win.limit = step_limit(win.src_len);
        win.token = trg_vocab_.eos_id();
        win.enc.assign(enc.begin() + std::ptrdiff_t(at * d),
                       enc.begin() + std::ptrdiff_t((at + ids.size()) * d));
        at += ids.size();
        if (shortlist_) win.shortlisted.candidates = candidates_for(ids);
        prepare_shortlisted(win.shortlisted);
        b.in_flight_ids += ids.size();
    }
}

void Engine::step_batch(Batch& b) const {
    const std::uint64_t d = dim_emb_, m = b.active.size();
    b.x.assign(m * d, 0.0f);
    for (std::uint64_t r = 0; r < m; ++r) {
        const Batch::Window& win = b.active[r];
        const std::uint32_t token[1] = {win.token};
        embed_into(token, win.step, true, std::span(b.x).subspan(r * d, d));
    }
    for (std::uint64_t l = 1; l <= dec_depth_; ++l) {
        if (b.names.size() < l) b.names.emplace_back(l);
        const engine_parts::DecoderLayerNames& N = b.names[l - 1];
        for (Batch::Window& win : b.active)
            if (win.layers.size() < l) win.layers.push_back({std::vector<float>(d, 0.0f), {}, {}, false});

        weights_.affine_into(N.rnn_w, b.x, m, nullptr, b.a);
        weights_.affine_into(N.rnn_wf, b.x, m, N.rnn_bf.c_str(), b.f);
        // Lengths per row, as one window's step would see them.
        if (b.a.size() != m * d || b.f.size() != m * d)
            fault("highway inputs must be equal length: " + std::to_string(d) + ", " +
                  std::to_string(b.a.size() / m) + ", " + std::to_string(b.f.size() / m));
        for (std::uint64_t r = 0; r < m; ++r) {
            std::vector<float>& state = b.active[r].layers[l - 1].state;
            float* ar = b.a.data() + r * d;
            const float* fr = b.f.data() + r * d;
            for (std::uint64_t e = 0; e < d; ++e) {
                const float g = 1.0f / (std::exp(-fr[e]) + 1.0f);
                const float c = (state[e] * g) + (ar[e] * (1.0f - g));
                state[e] = c;
                ar[e] = relu(c);
            }
        }
        postnorm_rows(b.a, b.x, m, N.rnn_ffn, b.sum, b.x);

        weights_.affine_into(N.wq, b.x, m, N.bq.c_str(), b.q);
        require_length(b.q.size(), m * d, "attention queries must be rows x dim-emb");
        // Windows that joined since the last step project their encoder
        // output now, together, as each would on its first step.
        b.pending.clear();
        std::uint64_t pending_rows = 0;
        for (std::uint64_t r = 0; r < m; ++r)
            if (!b.active[r].layers[l - 1].projected) {
                b.pending.push_back(r);
                pending_rows += b.active[r].src_len;
            }
        if (!b.pending.empty()) {
            b.stacked.clear();
            for (std::size_t r : b.pending)
                b.stacked.insert(b.stacked.end(), b.active[r].enc.begin(), b.active[r].enc.end());
            weights_.affine_into(N.wk, b.stacked, pending_rows, N.bk.c_str(), b.keys);
            weights_.affine_into(N.wv, b.stacked, pending_rows, N.bv.c_str(), b.values);
            require_length(b.keys.size(), pending_rows * d, "attention keys must be rows x dim-emb");
            require_length(b.values.size(), pending_rows * d,
                           "attention values must be rows x dim-emb");
            std::uint64_t at = 0;
            for (std::size_t r : b.pending) {
                Batch::Window& win = b.active[r];
                Batch::Layer& L = win.layers[l - 1];
                const std::uint64_t n = win.src_len;
                transpose_into(b.keys.data() + at * d, n, d, L.keys);
                L.values.assign(b.values.begin() + std::ptrdiff_t(at * d),
                                b.values.begin() + std::ptrdiff_t((at + n) * d));
                L.projected = true;
                at += n;
            }
        }
        b.ctx.resize(m * d);
        for (std::uint64_t r = 0; r < m; ++r) {
            const Batch::Window& win = b.active[r];
            const Batch::Layer& L = win.layers[l - 1];
            attend(b.q.data() + r * d, 1, L.keys.data(), L.values.data(), win.src_len, d, heads_,
                   b.scores, b.ctx.data() + r * d);
        }
        weights_.affine_into(N.wo, b.ctx, m, N.bo.c_str(), b.t);
        postnorm_rows(b.t, b.x, m, N.ctx_wo, b.sum, b.x);

        weights_.affine_into(N.w1, b.x, m, N.b1.c_str(), b.h);
        relu_in_place(b.h);
        weights_.affine_into(N.w2, b.h, m, N.b2.c_str(), b.y);
        postnorm_rows(b.y, b.x, m, N.ffn_ffn, b.sum, b.x);
    }
    // Every layer has its keys and values after a window's first step.
    for (Batch::Window& win : b.active) std::vector<float>().swap(win.enc);

    // The output projection: one multiply over the rows that take the whole
    // vocabulary, each shortlisted window over its own candidates.
    b.full_rows.clear();
    for (std::uint64_t r = 0; r < m; ++r)
        if (b.active[r].shortlisted.active)
            b.active[r].token = project_shortlisted(b.active[r].shortlisted,
                                                    std::span(b.x).subspan(r * d, d));
        else
            b.full_rows.push_back(r);
    if (b.full_rows.empty()) return;
    const std::uint64_t mf = b.full_rows.size();
    std::span<const float> rows = b.x;
    if (mf != m) {
        b.stacked.clear();
        for (std::size_t r : b.full_rows)
            b.stacked.insert(b.stacked.end(), b.x.begin() + std::ptrdiff_t(r * d),
                             b.x.begin() + std::ptrdiff_t((r + 1) * d));
        rows = b.stacked;
    }
    weights_.full_logits_batch_into(rows, mf, b.logits);
    const std::uint64_t vocab = b.logits.size() / mf;
    for (std::uint64_t i = 0; i < mf; ++i)
        b.active[b.full_rows[i]].token =
            std::uint32_t(argmax_fast(std::span<const float>(b.logits).subspan(i * vocab, vocab)));
}

std::vector<std::vector<std::uint32_t>> Engine::greedy_batch(
    std::span<const std::vector<std::uint32_t>> windows, const BatchLimits& limits) const {
    const std::size_t max_windows = std::max<std::size_t>(limits.windows, 1);
    const std::size_t max_ids = limits.source_ids;
    // Encoding a few windows at a time costs a pass over the encoder's
    // weights each; waiting until a quarter of the places (and of the id
    // budget) are free keeps those passes rare while the decoder stays
    // nearly full.
    const std::size_t refill_at = std::max<std::size_t>(max_windows / 4, 1);
    const std::size_t refill_ids = max_ids / 4;
    const std::uint32_t eos = trg_vocab_.eos_id();
    Batch b;
    b.results.resize(windows.size());
    std::size_t next = 0;
    std::vector<std::size_t> picked;
    while (next < windows.size() || !b.active.empty()) {
        poll_interrupt();
        const std::size_t free = max_windows - b.active.size();
        const bool room = free >= refill_at && max_ids - std::min(max_ids, b.in_flight_ids) >= refill_ids;
        if (next < windows.size() && (b.active.empty() || room)) {
            picked.clear();
            std::size_t ids = b.in_flight_ids;
            while (next < windows.size() && b.active.size() + picked.size() < max_windows) {
                const std::size_t n = windows[next].size();
                if (!(b.active.empty() && picked.empty()) && ids + n > max_ids) break;
                ids += n;
                picked.push_back(next++);
            }
            if (!picked.empty()) admit(b, windows, picked);
        }
        step_batch(b);
        // Finished windows leave; the others keep their order.
        std::size_t kept = 0;
        for (std::size_t r = 0; r < b.active.size(); ++r) {
            Batch::Window& win = b.active[r];
            bool done = win.token == eos;
            if (!done) {
                b.results[win.index].push_back(win.token);
                done = win.step + 1 == win.limit;
            }
            ++win.step;
            if (done) {
                b.in_flight_ids -= win.src_len;
                continue;
            }
            if (kept != r) b.active[kept] = std::move(win);
            ++kept;
        }
        b.active.resize(kept);
    }
    return b.results;
}

}  // namespace vantrel
