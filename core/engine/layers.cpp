#include "engine/internal/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/internal/check.h"
#include "compute/internal/vector_exp.h"
#include "compute/internal/wide.h"
#include "engine/internal/engine_parts.h"

namespace vantrel::layers {

namespace {

using engine_parts::F16;
using engine_parts::F4;
using engine_parts::layer_name;
using engine_parts::load16;
using engine_parts::load4;
using engine_parts::relu;
using engine_parts::relu_in_place;
using engine_parts::splat16;
using engine_parts::splat4;
using engine_parts::store16;
using engine_parts::store4;

// Lanes<W>: W float lanes as one value (W = 16, 4, or 1 for a plain float),
// so that one piece of code serves the wide blocks and the scalar tail.
template <int W>
struct Lanes;
template <>
struct Lanes<16> {
    using V = F16;
    static V load(const float* p) { return load16(p); }
    static void store(float* p, V v) { store16(p, v); }
    static V splat(float x) { return splat16(x); }
};
template <>
struct Lanes<4> {
    using V = F4;
    static V load(const float* p) { return load4(p); }
    static void store(float* p, V v) { store4(p, v); }
    static V splat(float x) { return splat4(x); }
};
template <>
struct Lanes<1> {
    using V = float;
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V splat(float x) { return x; }
};

// The scaled scores of keys j .. j + W - 1 for H heads from h0 (s: one row
// of n per head). Each score is its head's columns in ascending order,
// summed from -0; the H heads' sums are independent chains, interleaved so
// that none waits on another.
template <int W, int H>
[[gnu::always_inline]] inline void head_scores(const float* qi, const float* kt, std::uint64_t n,
                                               std::uint64_t dh, std::uint64_t h0, std::uint64_t j,
                                               float scale, float* s) {
    using L = Lanes<W>;
    typename L::V t[H];
#pragma GCC unroll 8
    for (int k = 0; k < H; ++k) t[k] = L::splat(-0.0f);
    for (std::uint64_t c = 0; c < dh; ++c)
#pragma GCC unroll 8
        for (int k = 0; k < H; ++k) {
            const std::uint64_t col = (h0 + k) * dh + c;
            t[k] = t[k] + (L::splat(qi[col]) * L::load(kt + col * n + j));
        }
#pragma GCC unroll 8
    for (int k = 0; k < H; ++k) L::store(s + (h0 + k) * n + j, L::splat(scale) * t[k]);
}

#if defined(__x86_64__)
#define VANTREL_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))

// The AVX-512 forms of the short tails (fewer than sixteen keys, as most
// sentences have): sixteen lanes under a mask instead of four-lane and
// one-lane steps. Every lane computes the same chain as the narrow steps
// do, so the results are the same bit for bit. They carry the AVX-512
// target themselves, so none is forced inline into the generic templates
// that call them (only attend_avx512 instantiates those callers).

[[gnu::always_inline]] VANTREL_AVX512 inline __mmask16 first_lanes(std::uint64_t count) {
    return __mmask16((1u << count) - 1u);
}

// head_scores<1, H> for keys j .. n - 1 (n - j < 16) at once.
template <int H>
VANTREL_AVX512 void head_scores_tail(
    const float* qi, const float* kt, std::uint64_t n, std::uint64_t dh, std::uint64_t h0,
    std::uint64_t j, float scale, float* s) {
    const __mmask16 mask = first_lanes(n - j);
    __m512 t[H];
#pragma GCC unroll 8
    for (int k = 0; k < H; ++k) t[k] = _mm512_set1_ps(-0.0f);
    for (std::uint64_t c = 0; c < dh; ++c)
#pragma GCC unroll 8
        for (int k = 0; k < H; ++k) {
            const std::uint64_t col = (h0 + k) * dh + c;
            t[k] = _mm512_add_ps(t[k], _mm512_mul_ps(_mm512_set1_ps(qi[col]),
                                                     _mm512_maskz_loadu_ps(mask, kt + col * n + j)));
        }
#pragma GCC unroll 8
    for (int k = 0; k < H; ++k)
        _mm512_mask_storeu_ps(s + (h0 + k) * n + j, mask, _mm512_mul_ps(_mm512_set1_ps(scale), t[k]));
}

VANTREL_AVX512 void tail_subtract(float* s, std::uint64_t j, std::uint64_t n, float mx) {
    const __mmask16 mask = first_lanes(n - j);
    _mm512_mask_storeu_ps(s + j, mask, _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, s + j), _mm512_set1_ps(mx)));
}

VANTREL_AVX512 void tail_divide(float* s, std::uint64_t j, std::uint64_t n, float total) {
    const __mmask16 mask = first_lanes(n - j);
    _mm512_mask_storeu_ps(s + j, mask,
                          _mm512_div_ps(_mm512_mask_loadu_ps(_mm512_set1_ps(1.0f), mask, s + j),
                                        _mm512_set1_ps(total)));
}

// The softmax of H heads' n scores each in place (s holds head h's scores
// from h * n): each head's chain is the one-head softmax's, the maximum
// taken in key order, the differences, the exponentials, their sum in key
// order from +0 and the quotients, but the heads' chains advance side by
// side instead of each waiting on its own.
template <int H>
VANTREL_AVX512 void softmax_heads(float* s, std::uint64_t n) {
    float top[H], total[H];
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) top[h] = -std::numeric_limits<float>::infinity(), total[h] = 0.0f;
    for (std::uint64_t j = 0; j < n; ++j)
#pragma GCC unroll 16
        for (int h = 0; h < H; ++h)
            if (s[h * n + j] > top[h]) top[h] = s[h * n + j];
    for (int h = 0; h < H; ++h) {
        float* sh = s + h * n;
        std::uint64_t j = 0;
        for (; j + 16 <= n; j += 16)
            _mm512_storeu_ps(sh + j, _mm512_sub_ps(_mm512_loadu_ps(sh + j), _mm512_set1_ps(top[h])));
        if (j < n) tail_subtract(sh, j, n, top[h]);
    }
    vexp::exp_into(s, s, H * n);
    for (std::uint64_t j = 0; j < n; ++j)
#pragma GCC unroll 16
        for (int h = 0; h < H; ++h) total[h] = total[h] + s[h * n + j];
    for (int h = 0; h < H; ++h) {
        float* sh = s + h * n;
        std::uint64_t j = 0;
        for (; j + 16 <= n; j += 16)
            _mm512_storeu_ps(sh + j, _mm512_div_ps(_mm512_loadu_ps(sh + j), _mm512_set1_ps(total[h])));
        if (j < n) tail_divide(sh, j, n, total[h]);
    }
}
#endif

// Masked: the AVX-512 form, whose short tails take one masked step.
template <bool Masked, int H>
[[gnu::always_inline]] inline void heads_scores(const float* qi, const float* kt, std::uint64_t n,
                                                std::uint64_t dh, std::uint64_t h0, float scale,
                                                float* s) {
    std::uint64_t j = 0;
    for (; j + 16 <= n; j += 16) head_scores<16, H>(qi, kt, n, dh, h0, j, scale, s);
#if defined(__x86_64__)
    if constexpr (Masked) {
        if (j < n) head_scores_tail<H>(qi, kt, n, dh, h0, j, scale, s);
        return;
    }
#endif
    for (; j + 4 <= n; j += 4) head_scores<4, H>(qi, kt, n, dh, h0, j, scale, s);
    for (; j < n; ++j) head_scores<1, H>(qi, kt, n, dh, h0, j, scale, s);
}

// Softmax of one head's n scores in place: the maximum (which of equal
// maxima is found does not matter: they differ at most in the sign of zero,
// which no difference s - max sees), the exponentials, their sum in key
// order, and the quotients.
template <bool Masked>
[[gnu::always_inline]] inline void softmax(float* s, std::uint64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    std::uint64_t j = 0;
    if (n >= 16) {
        F16 top = splat16(mx);
        for (; j + 16 <= n; j += 16) {
            const F16 x = load16(s + j);
            top = x > top ? x : top;
        }
        for (int e = 0; e < 16; ++e)
            if (top[e] > mx) mx = top[e];
    }
    for (; j < n; ++j)
        if (s[j] > mx) mx = s[j];
    j = 0;
    for (; j + 16 <= n; j += 16) store16(s + j, load16(s + j) - splat16(mx));
#if defined(__x86_64__)
    if constexpr (Masked)
        if (j < n) tail_subtract(s, j, n, mx), j = n;
#endif
    for (; j < n; ++j) s[j] = s[j] - mx;
    vexp::exp_into(s, s, n);
    float total = 0.0f;
    for (j = 0; j < n; ++j) total = total + s[j];
    j = 0;
    for (; j + 16 <= n; j += 16) store16(s + j, load16(s + j) / splat16(total));
#if defined(__x86_64__)
    if constexpr (Masked)
        if (j < n) tail_divide(s, j, n, total), j = n;
#endif
    for (; j < n; ++j) s[j] = s[j] / total;
}

// ci = the sum over keys, in key order from +0, of weight j times value row
// j's columns c0 .. c0 + 16 * B - 1, in registers.
template <int B>
[[gnu::always_inline]] inline void weigh_values(const float* w, const float* v, std::uint64_t n,
                                                std::uint64_t d, float* ci) {
    F16 acc[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) acc[b] = splat16(0.0f);
    for (std::uint64_t j = 0; j < n; ++j) {
        const F16 wj = splat16(w[j]);
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + (wj * load16(v + j * d + 16 * b));
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) store16(ci + 16 * b, acc[b]);
}

// The same sums as weigh_values for every head at once, over columns c0 ..
// c0 + 16 * A - 1 of heads of DH columns (s: each head's n weights from its
// head * n), so that the heads' chains interleave instead of each waiting
// on its own. For the AVX-512 form, whose 32 registers hold sixteen
// accumulators.
template <int A, int DH>
[[gnu::always_inline]] inline void weigh_heads(const float* s, const float* v, std::uint64_t n,
                                               std::uint64_t d, std::uint64_t c0, float* ci) {
    const float* w = s + (c0 / DH) * n;
    F16 acc[A];
#pragma GCC unroll 16
    for (int b = 0; b < A; ++b) acc[b] = splat16(0.0f);
    for (std::uint64_t j = 0; j < n; ++j)
#pragma GCC unroll 16
        for (int b = 0; b < A; ++b)
            acc[b] = acc[b] + (splat16(w[(16 * b / DH) * n + j]) * load16(v + j * d + c0 + 16 * b));
#pragma GCC unroll 16
    for (int b = 0; b < A; ++b) store16(ci + c0 + 16 * b, acc[b]);
}

template <int DH>
[[gnu::always_inline]] inline void weigh_all_heads(const float* s, const float* v, std::uint64_t n,
                                                   std::uint64_t d, float* ci) {
    std::uint64_t c0 = 0;
    for (; c0 + 256 <= d; c0 += 256) weigh_heads<16, DH>(s, v, n, d, c0, ci);
    for (; c0 + DH <= d; c0 += DH) weigh_heads<DH / 16, DH>(s, v, n, d, c0, ci);
}

// Multi-head attention of m query rows over n keys: keys transposed (kt: d
// rows of n, row c holding column c of every key) so that the scores of
// sixteen (then four) keys advance together; four heads at a time. The
// AVX-512 form (Masked) takes the last fewer-than-sixteen keys in one masked
// step and, for eight heads of 32 or 64 columns, each row's softmaxes and
// weighted sums for all heads at once.
template <bool Masked>
[[gnu::always_inline]] inline void attend_rows(const float* q, std::uint64_t m, const float* kt,
                                               const float* v, std::uint64_t n, std::uint64_t d,
                                               std::uint64_t heads, float* s, float* ctx) {
    const std::uint64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    for (std::uint64_t i = 0; i < m; ++i) {
        const float* qi = q + i * d;
        std::uint64_t h = 0;
        if constexpr (Masked)  // 32 registers: eight chains at a time
            for (; h + 8 <= heads; h += 8) heads_scores<Masked, 8>(qi, kt, n, dh, h, scale, s);
        for (; h + 4 <= heads; h += 4) heads_scores<Masked, 4>(qi, kt, n, dh, h, scale, s);
        for (; h < heads; ++h) heads_scores<Masked, 1>(qi, kt, n, dh, h, scale, s);
#if defined(__x86_64__)
        if constexpr (Masked) {
            if ((dh == 32 || dh == 64) && heads == 8) {
                softmax_heads<8>(s, n);
                if (dh == 32) weigh_all_heads<32>(s, v, n, d, ctx + i * d);
                else weigh_all_heads<64>(s, v, n, d, ctx + i * d);
                continue;
            }
        }
#endif
        for (h = 0; h < heads; ++h) {
            float* sh = s + h * n;
            softmax<Masked>(sh, n);
            const std::uint64_t c0 = h * dh;
            float* ci = ctx + i * d + c0;
            switch (dh) {
                case 16: weigh_values<1>(sh, v + c0, n, d, ci); continue;
                case 32: weigh_values<2>(sh, v + c0, n, d, ci); continue;
                case 48: weigh_values<3>(sh, v + c0, n, d, ci); continue;
                case 64: weigh_values<4>(sh, v + c0, n, d, ci); continue;
                default: break;
            }
            std::fill(ci, ci + dh, 0.0f);
            for (std::uint64_t j = 0; j < n; ++j) {
                const float w = sh[j];
                const float* vj = v + j * d + c0;
                std::uint64_t c = 0;
                for (; c + 4 <= dh; c += 4)
                    store4(ci + c, load4(ci + c) + (splat4(w) * load4(vj + c)));
                for (; c < dh; ++c) ci[c] = ci[c] + (w * vj[c]);
            }
        }
    }
}

// One row of the SSRU: the forget gate g = 1 / (exp(-f) + 1) from exp_f =
// exp(-f), the state c = state * g + a * (1 - g), and a = relu(c).
[[gnu::always_inline]] inline void ssru_row(float* state, float* a, const float* exp_f,
                                            std::uint64_t d) {
    std::uint64_t e = 0;
    const F16 one = splat16(1.0f), zero = splat16(0.0f);
    for (; e + 16 <= d; e += 16) {
        const F16 g = one / (load16(exp_f + e) + one);
        const F16 c = (load16(state + e) * g) + (load16(a + e) * (one - g));
        store16(state + e, c);
        store16(a + e, c > zero ? c : zero);
    }
    for (; e < d; ++e) {
        const float g = 1.0f / (exp_f[e] + 1.0f);
        const float c = (state[e] * g) + (a[e] * (1.0f - g));
        state[e] = c;
        a[e] = relu(c);
    }
}

#if defined(__x86_64__)
VANTREL_AVX512 std::size_t argmax_avx512(std::span<const float> v) {
    return engine_parts::argmax_blocks<F16>(v);
}

VANTREL_AVX512 void argmax_continue_avx512(std::span<const float> v, std::size_t offset, float& top,
                                           std::size_t& best) {
    engine_parts::argmax_continue<F16>(v, offset, top, best);
}

VANTREL_AVX512 void ssru_avx512(float* state, float* a, const float* exp_f, std::uint64_t d) {
    ssru_row(state, a, exp_f, d);
}

VANTREL_AVX512 void attend_avx512(
    const float* q, std::uint64_t m, const float* kt, const float* v, std::uint64_t n,
    std::uint64_t d, std::uint64_t heads, float* s, float* ctx) {
    attend_rows<true>(q, m, kt, v, n, d, heads, s, ctx);
}

#endif

std::size_t argmax_wide(std::span<const float> v) {
#if defined(__x86_64__)
    if (use_avx512()) return argmax_avx512(v);
#endif
    return engine_parts::argmax_fast(v);
}

void argmax_continue_wide(std::span<const float> v, std::size_t offset, float& top, std::size_t& best) {
#if defined(__x86_64__)
    if (use_avx512()) return argmax_continue_avx512(v, offset, top, best);
#endif
    engine_parts::argmax_continue<engine_parts::F4>(v, offset, top, best);
}

void ssru(float* state, float* a, const float* exp_f, std::uint64_t d) {
#if defined(__x86_64__)
    if (use_avx512()) return ssru_avx512(state, a, exp_f, d);
#endif
    ssru_row(state, a, exp_f, d);
}

void attend(const float* q, std::uint64_t m, const float* kt, const float* v, std::uint64_t n,
            std::uint64_t d, std::uint64_t heads, std::vector<float>& scores, float* ctx) {
    scores.resize(heads * n);
#if defined(__x86_64__)
    if (use_avx512()) return attend_avx512(q, m, kt, v, n, d, heads, scores.data(), ctx);
#endif
    attend_rows<false>(q, m, kt, v, n, d, heads, scores.data(), ctx);
}

// The tapped heads' probabilities of one row (scores: heads rows of n),
// averaged, appended to the row's attention.
void record_attention(const Row& row, const std::vector<float>& scores, std::uint64_t n) {
    std::vector<float>& out = *row.attention;
    const std::size_t at = out.size();
    out.resize(at + n, 0.0f);
    const auto& heads = row.tap->heads;
    if (heads.empty()) return;
    for (std::uint64_t h : heads)
        for (std::uint64_t j = 0; j < n; ++j) out[at + j] += scores[h * n + j];
    const float count = float(heads.size());
    for (std::uint64_t j = 0; j < n; ++j) out[at + j] /= count;
}

// rows x d row-major into d x rows.
void transpose_into(const float* x, std::uint64_t rows, std::uint64_t d, std::vector<float>& out) {
    out.resize(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < d; ++c) out[c * rows + r] = x[r * d + c];
}

// out = the layer normalisation `norm` of x + residual, row by row.
void add_and_norm(const Weights& w, std::span<const float> x, std::span<const float> residual,
                  std::uint64_t rows, const NormRef& norm, std::vector<float>& sum,
                  std::vector<float>& out) {
    const std::size_t len = std::min(x.size(), residual.size());
    sum.resize(len);
    std::size_t e = 0;
    for (; e + 4 <= len; e += 4) store4(sum.data() + e, load4(x.data() + e) + load4(residual.data() + e));
    for (; e < len; ++e) sum[e] = x[e] + residual[e];
    if (!norm.view) fault("missing " + norm.prefix + "_ln_scale");
    engine_parts::layer_norm_rows_into(sum, norm.view->scale, norm.view->bias, rows, w.config.dim_emb,
                                       engine_parts::LN_EPS, out);
}

// The feed-forward block and its post-norm, x in and out.
void feed_forward(const Weights& w, const FeedForward& ffn, std::vector<float>& x, std::uint64_t rows,
                  Scratch& s) {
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
    for (std::uint64_t l = 1; l <= depth_; ++l) {
        if (l <= layers_.size())
            forward(layers_[l - 1], w, x, lengths, s);
        else
            forward(Layer(w, l), w, x, lengths, s);
    }
}

void Encoder::forward(const Layer& L, const Weights& w, std::vector<float>& x,
                      std::span<const std::uint64_t> lengths, Scratch& s) const {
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
    const std::uint64_t d = d_, m = rows.size();
    // The SSRU: a forget gate per value over the row's own state.
    w.affine_into(rnn, x, m, s.a);
    w.affine_into(rnn_forget, x, m, s.f);
    // Lengths per row, as one row's step would see them.
    if (s.a.size() != m * d || s.f.size() != m * d)
        fault("highway inputs must be equal length: " + std::to_string(d) + ", " +
              std::to_string(s.a.size() / m) + ", " + std::to_string(s.f.size() / m));
    // The gates' exponentials, exp(-f), all at once.
    for (float& f : s.f) f = -f;
    vexp::exp_into(s.f.data(), s.f.data(), s.f.size());
    for (std::uint64_t r = 0; r < m; ++r)
        ssru(rows[r]->layers[l_ - 1].state.data(), s.a.data() + r * d, s.f.data() + r * d, d);
    add_and_norm(w, s.a, x, m, rnn_norm, s.sum, x);

    // Context attention. Rows that joined since the last step project their
    // encoder output now, together, as each would on its first step.
    w.affine_into(context.q, x, m, s.q);
    require_length(s.q.size(), m * d, "attention queries must be rows x dim-emb");
    s.pending.clear();
    std::uint64_t pending_rows = 0;
    for (std::uint64_t r = 0; r < m; ++r)
        if (!rows[r]->layers[l_ - 1].context) {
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
            const std::uint64_t n = rows[r]->src_len;
            auto context = std::make_shared<Context>();
            transpose_into(s.keys.data() + at * d, n, d, context->keys);
            context->values.assign(s.values.begin() + std::ptrdiff_t(at * d),
                                   s.values.begin() + std::ptrdiff_t((at + n) * d));
            rows[r]->layers[l_ - 1].context = std::move(context);
            at += n;
        }
    }
    s.ctx.resize(m * d);
    for (std::uint64_t r = 0; r < m; ++r) {
        const Context& c = *rows[r]->layers[l_ - 1].context;
        attend(s.q.data() + r * d, 1, c.keys.data(), c.values.data(), rows[r]->src_len, d, heads_,
               s.scores, s.ctx.data() + r * d);
        if (rows[r]->attention && rows[r]->tap->layer == l_) record_attention(*rows[r], s.scores, rows[r]->src_len);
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
    for (std::uint64_t l = 1; l <= depth_; ++l) {
        for (Row* row : rows)
            if (row->layers.size() < l) row->layers.push_back({std::vector<float>(d_, 0.0f), nullptr});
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
    if (const ModelItem* b = w.model.get("decoder_ff_logit_out_b"))
        if (auto v = b->to_f32()) return std::move(*v);
    return std::vector<float>(w.emb_rows, 0.0f);
}

// The scale of a shortlist's logits, as prepare() computes it.
float shortlist_unquant(const Weights& w) {
    return 1.0f / ((1.0f / w.tgt_emb_dequant) * w.out_quant_mult_a);
}

}  // namespace

OutputProjection::OutputProjection(const Weights& w)
    : w_(w), raw_bias_(output_raw_bias(w)) {
    // Equal scales make equal biases too: prepare() computes each candidate's
    // as the layer computed its own, from the same row and raw bias.
    const float list_unquant = shortlist_unquant(w), unquant = w.out_unquant;
    shared_product_ = w.out_b && w.out_b->n() == raw_bias_.size() &&
                      std::memcmp(&list_unquant, &unquant, sizeof unquant) == 0;
}

void OutputProjection::prepare(Shortlisted& s) const {
    s.active = !s.candidates.empty();
    s.packed_once = false;
    if (!s.active) return;
    if (!shared_product_) return pack(s);
    // Packed only if needed, but checked now. Ascending
    // (Shortlist::candidates): the last is the largest.
    if (s.candidates.back() >= raw_bias_.size())
        fault("candidate id " + std::to_string(s.candidates.back()) + " out of range (output bias " +
              std::to_string(raw_bias_.size()) + ")");
}

void OutputProjection::pack(Shortlisted& s) const {
    s.packed_once = true;
    const Weights& w = w_;
    const std::uint64_t d = w.config.dim_emb, k = s.candidates.size();
    const std::vector<float>& raw = raw_bias_;
    s.rows.resize(k * d);
    std::vector<float> bias(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint32_t id = s.candidates[i];
        if (!w.output_wemb_int8_row(id, std::span(s.rows).subspan(i * d, d)))
            fault("target embedding is not readable as int8");
        if (id >= raw.size())
            fault("candidate id " + std::to_string(id) + " out of range (output bias " +
                  std::to_string(raw.size()) + ")");
        bias[i] = raw[id];
    }
    s.unquant = shortlist_unquant(w);
    s.bias = ops::prepare_bias(s.rows, k, d, bias, s.unquant);
    s.packed = PreparedB::create(s.rows, k, d);
    // The packed copy is all the steps read.
    if (s.packed) std::vector<std::int8_t>().swap(s.rows);
}

std::uint32_t OutputProjection::choose_shortlisted(Shortlisted& s, std::span<const float> x) const {
    if (!s.packed_once) pack(s);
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
    return s.candidates[engine_parts::argmax(s.logits)];
}

void OutputProjection::choose_fused(std::span<const float> rows, std::uint64_t m, std::span<std::uint32_t> ids,
                                    Scratch& s, std::span<Shortlisted* const> lists) const {
    const Weights& w = w_;
    const PreparedB& out = *w.out_b;
    const std::uint64_t vocab = out.n();
    s.act.resize(rows.size());
    ops::prepare_a_into(rows, w.out_quant_mult_a, s.act.data());
    s.tops.resize(m);
    s.bests.resize(m);
    auto listed = [&](std::uint64_t i) { return !lists.empty() && lists[i]->active; };
    if (!lists.empty()) {
        s.first.resize(m + 1);
        s.filled.assign(m, 0);
        s.first[0] = 0;
        for (std::uint64_t i = 0; i < m; ++i)
            s.first[i + 1] = s.first[i] + (listed(i) ? lists[i]->candidates.size() : 0);
        s.gathered.resize(s.first[m]);
    }
    // A block of columns for every row is written by the multiply and read
    // by the argmax while it is still in cache (32 rows x 1024 columns: 128
    // KiB), where the whole matrix of logits (1 MiB for 32 rows of 8000) went
    // out to memory beside the output weights and came back cold.
    const std::uint64_t block = std::max<std::uint64_t>(OUTPUT_COLUMNS / PreparedB::column_group(), 1) *
                                PreparedB::column_group();
    for (std::uint64_t begin = 0; begin < vocab; begin += block) {
        const std::uint64_t end = std::min(vocab, begin + block), n = end - begin;
        out.matmul_columns_into(s.act, m, w.out_bias, begin, end, s.logits, w.out_unquant);
        for (std::uint64_t i = 0; i < m; ++i) {
            const std::span<const float> row = std::span<const float>(s.logits).subspan(i * n, n);
            if (listed(i)) {
                // The candidates are in ascending order: those of this block
                // come next.
                const std::vector<std::uint32_t>& ids_of = lists[i]->candidates;
                float* into = s.gathered.data() + s.first[i];
                std::size_t& c = s.filled[i];
                for (; c < ids_of.size() && ids_of[c] < end; ++c) into[c] = row[ids_of[c] - begin];
                continue;
            }
            if (begin == 0) {
                s.tops[i] = row[0];
                s.bests[i] = 0;
                argmax_continue_wide(row.subspan(1), 1, s.tops[i], s.bests[i]);
            } else {
                argmax_continue_wide(row, begin, s.tops[i], s.bests[i]);
            }
        }
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        if (!listed(i)) {
            ids[s.full_rows[i]] = std::uint32_t(s.bests[i]);
            continue;
        }
        const std::span<const float> logits(s.gathered.data() + s.first[i], lists[i]->candidates.size());
        ids[s.full_rows[i]] = lists[i]->candidates[engine_parts::argmax(logits)];
    }
}

void OutputProjection::choose(std::span<const float> x, std::span<Shortlisted* const> lists,
                              std::span<std::uint32_t> ids, Scratch& s,
                              std::vector<std::vector<float>>* kept) const {
    const Weights& w = w_;
    const std::uint64_t d = w.config.dim_emb, m = lists.size();
    if (kept) kept->resize(m);
    s.full_rows.clear();
    if (!kept && shared_product_ && m > 1) {
        // Several rows: one product of them all with the whole layer serves
        // the shortlisted rows too (see shared_product_).
        for (std::uint64_t r = 0; r < m; ++r) s.full_rows.push_back(r);
        choose_fused(x, m, ids, s, lists);
        return;
    }
    for (std::uint64_t r = 0; r < m; ++r)
        if (lists[r]->active) {
            ids[r] = choose_shortlisted(*lists[r], x.subspan(r * d, d));
            if (kept) (*kept)[r] = lists[r]->logits;
        } else {
            s.full_rows.push_back(r);
        }
    if (s.full_rows.empty()) return;
    const std::uint64_t mf = s.full_rows.size();
    std::span<const float> rows = x;
    if (mf != m) {
        s.stacked.clear();
        for (std::size_t r : s.full_rows)
            s.stacked.insert(s.stacked.end(), x.begin() + std::ptrdiff_t(r * d),
                             x.begin() + std::ptrdiff_t((r + 1) * d));
        rows = s.stacked;
    }
    if (!kept && w.out_b && w.out_b->n() > 0) {
        choose_fused(rows, mf, ids, s);
        return;
    }
    w.full_logits_batch_into(rows, mf, s.logits);
    const std::uint64_t vocab = s.logits.size() / mf;
    for (std::uint64_t i = 0; i < mf; ++i) {
        const std::span<const float> row = std::span<const float>(s.logits).subspan(i * vocab, vocab);
        ids[s.full_rows[i]] = std::uint32_t(argmax_wide(row));
        if (kept) (*kept)[s.full_rows[i]].assign(row.begin(), row.end());
    }
}

}  // namespace vantrel::layers
