#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "check.h"
#include "engine_parts.h"
#include "interrupt.h"
#include "ops.h"

namespace vantrel {

namespace {

const float HALF_PI = 1.5707964f;

using engine_parts::argmax;
using engine_parts::layer_name;
using engine_parts::LN_EPS;
using engine_parts::relu;
using engine_parts::step_limit;

class Stopwatch {
public:
    explicit Stopwatch(std::uint64_t* sink) : sink_(sink) {
        if (sink_) start_ = std::chrono::steady_clock::now();
    }
    ~Stopwatch() {
        if (sink_)
            *sink_ += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start_)
                                        .count());
    }

private:
    std::uint64_t* sink_;
    std::chrono::steady_clock::time_point start_;
};

std::uint64_t* field_or_null(GreedyProfile* p, std::uint64_t GreedyProfile::*f) {
    return p ? &(p->*f) : nullptr;
}

// Path components as compared: empty ones (doubled or trailing separators)
// and interior "." are dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    const std::string s = p.string();
    if (s.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

// Every tensor the configuration implies, with its shape: a model that
// lacks one is refused when it is built instead of faulting on every
// translation. Each message names the tensor.
class TensorCheck {
public:
    explicit TensorCheck(const Weights& w) : w_(w), d_(w.config.dim_emb) {}

    Result<void> run() {
        const std::uint64_t f = w_.config.dim_ffn;
        for (std::uint64_t l = 1; l <= w_.config.enc_depth; ++l) {
            const std::string p = layer_name("encoder", l, "");
            attention(p + "_self");
            ffn(p + "_ffn", f);
        }
        for (std::uint64_t l = 1; l <= w_.config.dec_depth; ++l) {
            const std::string p = layer_name("decoder", l, "");
            matrix(p + "_rnn_W", d_, d_);
            matrix(p + "_rnn_Wf", d_, d_);
            vector(p + "_rnn_bf", d_);
            norm(p + "_rnn_ffn");
            attention(p + "_context");
            ffn(p + "_ffn", f);
        }
        embedding(w_.src_emb_name);
        embedding(w_.tgt_emb_name);
        if (error_) return fail(*error_);
        return {};
    }

private:
    void refuse(std::string message) {
        if (!error_) error_ = std::move(message);
    }

    static std::string dims(std::uint64_t a, std::uint64_t b) {
        return std::to_string(a) + "x" + std::to_string(b);
    }

    void matrix(const std::string& name, std::uint64_t k, std::uint64_t n) {
        if (auto it = w_.affine_weights.find(name); it != w_.affine_weights.end()) {
            const PreparedB& b = it->second.b;
            if (b.k() != k || b.n() != n)
                refuse("weight " + name + " is " + dims(b.k(), b.n()) + ", needs " + dims(k, n));
            return;
        }
        const ModelItem* item = w_.model.get(name);
        if (!item) return refuse("model has no weight " + name);
        if (item->shape.size() != 2 || std::int64_t(item->shape[0]) != std::int64_t(k) ||
            std::int64_t(item->shape[1]) != std::int64_t(n))
            return refuse("weight " + name + " has shape " + shape_text(item->shape) + ", needs " +
                          dims(k, n));
        if (auto t = item->as_int8(); !t)
            return refuse("weight " + name + ": " + t.error().message());
        const ModelItem* qa = w_.model.get(name + "_QuantMultA");
        auto values = qa ? qa->to_f32() : TraceResult<std::vector<float>>();
        if (!qa || !values || values->empty()) refuse("model has no " + name + "_QuantMultA");
    }

    void vector(const std::string& name, std::uint64_t n) {
        const ModelItem* item = w_.model.get(name);
        if (!item) return refuse("model has no bias " + name);
        auto values = item->to_f32();
        if (!values) return refuse("bias " + name + ": " + values.error().message());
        if (values->size() != n)
            refuse("bias " + name + " has " + std::to_string(values->size()) + " values, needs " +
                   std::to_string(n));
    }

    void norm(const std::string& prefix) {
        auto ln = w_.layer_norm(prefix);
        if (!ln || ln->scale.size() != d_)
            return refuse("model has no " + prefix + "_ln_scale of " + std::to_string(d_) + " values");
        if (ln->bias && ln->bias->size() != d_)
            refuse("layer normalisation bias " + prefix + "_ln_bias has " +
                   std::to_string(ln->bias->size()) + " values, needs " + std::to_string(d_));
    }

    void attention(const std::string& p) {
        for (const char* x : {"q", "k", "v", "o"}) {
            matrix(p + "_W" + x, d_, d_);
            vector(p + "_b" + x, d_);
        }
        norm(p + "_Wo");
    }

    void ffn(const std::string& p, std::uint64_t f) {
        matrix(p + "_W1", d_, f);
        vector(p + "_b1", f);
        matrix(p + "_W2", f, d_);
        vector(p + "_b2", d_);
        norm(p + "_ffn");
    }

    void embedding(const std::string& name) {
        const ModelItem* item = w_.model.get(name);
        if (!item) return refuse("model has no " + name);
        if (item->shape.empty() || std::int64_t(item->shape.back()) != std::int64_t(d_))
            refuse("embedding " + name + " has shape " + shape_text(item->shape) + ", needs rows x " +
                   std::to_string(d_));
    }

    static std::string shape_text(const std::vector<std::int32_t>& shape) {
        std::string out;
        for (std::int32_t v : shape) out += (out.empty() ? "" : "x") + std::to_string(v);
        return out.empty() ? "()" : out;
    }

    const Weights& w_;
    std::uint64_t d_;
    std::optional<std::string> error_;
};

// Rows of the embedding `name`, from its element count (0 when unreadable).
std::uint64_t embedding_rows(const Weights& w, const std::string& name) {
    if (name == w.tgt_emb_name) return w.emb_rows;
    const ModelItem* item = w.model.get(name);
    auto count = item ? item->element_count() : std::nullopt;
    return count && *count >= 0 && w.emb_dim ? std::uint64_t(*count) / w.emb_dim : 0;
}

// The vocabularies must cover the ids that flow through the model: every
// source id indexes the source embedding, and every id the output layer can
// choose must be a piece of the target vocabulary.
Result<void> check_vocabularies(const Weights& w, const SpmVocab& src, const SpmVocab& trg) {
    for (const auto& [vocab, side] : {std::pair{&src, "source"}, std::pair{&trg, "target"}}) {
        if (vocab->size() == 0) return fail(std::string(side) + " vocabulary has no pieces");
        if (vocab->piece_id("</s>") < 0)
            return fail(std::string(side) + " vocabulary has no end-of-sentence piece </s>");
    }
    const std::uint64_t src_rows = embedding_rows(w, w.src_emb_name);
    if (src.size() > src_rows)
        return fail("source vocabulary has " + std::to_string(src.size()) + " pieces but embedding " +
                    w.src_emb_name + " only " + std::to_string(src_rows) + " rows");
    if (trg.size() < w.emb_rows)
        return fail("target vocabulary has " + std::to_string(trg.size()) + " pieces but " +
                    w.tgt_emb_name + " can produce " + std::to_string(w.emb_rows) + " ids");
    return {};
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

// --- construction ------------------------------------------------------------------

Engine::Engine(Weights weights, SpmVocab src_vocab, SpmVocab trg_vocab)
    : weights_(std::move(weights)),
      src_vocab_(std::move(src_vocab)),
      trg_vocab_(std::move(trg_vocab)),
      dim_emb_(weights_.config.dim_emb),
      heads_(weights_.config.heads),
      enc_depth_(weights_.config.enc_depth),
      dec_depth_(weights_.config.dec_depth),
      dim_ffn_(weights_.config.dim_ffn) {
    const std::uint64_t d = dim_emb_, h = d / 2;
    pos_freq_.resize(d);
    pos_phase_.resize(d);
    for (std::uint64_t i = 0; i < d; ++i) {
        const std::uint64_t q = i / h, r = i % h;
        pos_freq_[i] = std::pow(1e-4f, float(r) / (float(h) - 1.0f));
        pos_phase_[i] = float(q) * HALF_PI;
    }
}

Result<Engine> Engine::create(Weights weights, SpmVocab src_vocab, SpmVocab trg_vocab) {
    // Configurations no translation can run on are refused here rather than
    // faulting (or dividing by zero) on every sentence. Requiring dim-emb to
    // equal the embedding width costs nothing real: the output projection
    // needs exactly that width, and it bounds every per-sentence buffer by
    // the model's data instead of by a number in its configuration text.
    const Config& c = weights.config;
    const std::string d = std::to_string(c.dim_emb);
    if (c.dim_emb < 4 || c.dim_emb % 2 != 0)
        return fail("dim-emb must be an even number of at least 4, got " + d);
    if (c.dim_emb != weights.emb_dim)
        return fail("dim-emb " + d + " does not match the embedding width " +
                    std::to_string(weights.emb_dim));
    if (c.heads == 0) return fail("transformer-heads must not be 0");
    if (c.dim_emb % c.heads != 0)
        return fail("dim-emb " + d + " is not divisible by transformer-heads " +
                    std::to_string(c.heads));
    if (c.dim_ffn == 0) return fail("transformer-dim-ffn must not be 0");
    return Engine(std::move(weights), std::move(src_vocab), std::move(trg_vocab));
}

namespace {

// create() and the whole-model checks, with any fault a damaged file causes
// on the way turned into a refusal.
Result<Engine> checked(const std::function<Result<Weights>()>& read_weights, SpmVocab src,
                       SpmVocab trg) {
    try {
        auto weights = read_weights();
        if (!weights) return fail(weights.error());
        if (auto tensors = TensorCheck(*weights).run(); !tensors) return fail(tensors.error());
        if (auto vocabs = check_vocabularies(*weights, src, trg); !vocabs) return fail(vocabs.error());
        return Engine::create(std::move(*weights), std::move(src), std::move(trg));
    } catch (const Fault& f) {
        return fail(f.what());
    }
}

}  // namespace

Result<Engine> Engine::from_bytes(std::span<const std::uint8_t> model,
                                  std::span<const std::uint8_t> src_vocab,
                                  std::span<const std::uint8_t> trg_vocab) {
    const bool shared = std::ranges::equal(src_vocab, trg_vocab);
    auto engine = checked([&] { return Weights::from_bytes(model); }, SpmVocab::from_bytes(src_vocab),
                          SpmVocab::from_bytes(trg_vocab));
    if (engine) engine->shared_vocab_ = shared;
    return engine;
}

Result<Engine> Engine::load(const std::filesystem::path& model,
                            const std::filesystem::path& src_vocab,
                            const std::filesystem::path& trg_vocab) {
    const bool shared = same_path(src_vocab, trg_vocab);
    auto weights = Weights::load(model);
    if (!weights) return fail(weights.error());
    auto src = read_file(src_vocab);
    if (!src) return fail(src.error());
    auto trg = read_file(trg_vocab);
    if (!trg) return fail(trg.error());
    auto engine = checked([&] { return std::move(weights); }, SpmVocab::from_bytes(*src),
                          SpmVocab::from_bytes(*trg));
    if (engine) engine->shared_vocab_ = shared;
    return engine;
}

Engine Engine::with_shortlist_bytes(std::span<const std::uint8_t> shortlist) && {
    shortlist_.reset();
    shortlist_ = Shortlist::from_bytes(shortlist);
    return std::move(*this);
}

Result<Engine> Engine::with_shortlist(std::span<const std::uint8_t> bytes) && {
    Shortlist parsed;
    try {
        parsed = Shortlist::from_bytes(bytes);
    } catch (const Fault& f) {
        return fail(std::string("shortlist: ") + f.what());
    }
    // Every candidate a sentence can gather must be a row of the output
    // layer: the listed ids, the first ids, the source ids of a shared
    // vocabulary, and the ids that pad a list to a multiple of 8 (below the
    // row count only when that is a multiple of 8 itself).
    const std::uint64_t rows = weights_.emb_rows;
    auto refuse = [](const std::string& why) { return fail("shortlist: " + why); };
    if (parsed.first > rows)
        return refuse("first " + std::to_string(parsed.first) + " is past the " +
                      std::to_string(rows) + " output ids");
    for (std::size_t i = 0; i + 1 < parsed.offsets.size(); ++i)
        if (parsed.offsets[i] > parsed.offsets[i + 1] || parsed.offsets[i + 1] > parsed.ids.size())
            return refuse("offsets of source id " + std::to_string(i) + " out of order");
    for (std::uint32_t id : parsed.ids)
        if (id >= rows)
            return refuse("candidate " + std::to_string(id) + " is past the " + std::to_string(rows) +
                          " output ids");
    if (rows % 8 != 0)
        return refuse("the output layer's " + std::to_string(rows) + " ids are not a multiple of 8");
    if (shared_vocab_ && src_vocab_.size() > rows)
        return refuse("the shared vocabulary's " + std::to_string(src_vocab_.size()) +
                      " pieces are more than the " + std::to_string(rows) + " output ids");
    shortlist_ = std::move(parsed);
    return std::move(*this);
}

// --- blocks ------------------------------------------------------------------------

void Engine::embed_into(std::span<const std::uint32_t> ids, std::uint64_t start, bool target,
                        std::span<float> out) const {
    const std::uint64_t d = dim_emb_;
    require(out.size() / d >= ids.size(), "embedding output holds fewer rows than ids");
    const std::string& name = target ? weights_.tgt_emb_name : weights_.src_emb_name;
    const float scale = target ? weights_.tgt_emb_dequant : weights_.src_emb_dequant;
    const float s = std::sqrt(float(d));
    for (std::size_t w = 0; w < ids.size(); ++w) {
        std::span<float> row = out.subspan(w * d, d);
        weights_.dequant_row_into(name, ids[w], row, scale);
        const float p = float(start + w);
        for (std::uint64_t c = 0; c < d; ++c)
            row[c] = (s * row[c]) + std::sin((pos_freq_[c] * p) + pos_phase_[c]);
    }
}

void Engine::attention(std::span<const float> q, std::span<const float> k,
                       std::span<const float> v, std::uint64_t m, std::uint64_t n,
                       std::vector<float>& scores, std::vector<float>& ctx) const {
    const std::uint64_t d = dim_emb_, dh = d / heads_;
    // A model whose projections are not dim-emb wide would index past them.
    require_length(q.size(), checked_product(m, d), "attention queries must be rows x dim-emb");
    require_length(k.size(), checked_product(n, d), "attention keys must be rows x dim-emb");
    require_length(v.size(), checked_product(n, d), "attention values must be rows x dim-emb");
    const float scale = 1.0f / std::sqrt(float(dh));
    ctx.assign(m * d, 0.0f);
    scores.resize(n);
    for (std::uint64_t h = 0; h < heads_; ++h) {
        const std::uint64_t c0 = h * dh;
        for (std::uint64_t i = 0; i < m; ++i) {
            const float* qi = q.data() + i * d + c0;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float* kj = k.data() + j * d + c0;
                float t = -0.0f;
                for (std::uint64_t c = 0; c < dh; ++c) t = t + (qi[c] * kj[c]);
                scores[j] = scale * t;
            }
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

std::vector<float> Engine::multihead(std::string_view prefix, std::span<const float> q,
                                     std::span<const float> kv, std::uint64_t q_rows,
                                     std::uint64_t kv_rows) const {
    const std::string p(prefix);
    auto Q = weights_.affine(p + "_Wq", q, q_rows, (p + "_bq").c_str());
    auto K = weights_.affine(p + "_Wk", kv, kv_rows, (p + "_bk").c_str());
    auto V = weights_.affine(p + "_Wv", kv, kv_rows, (p + "_bv").c_str());
    std::vector<float> scores, ctx;
    attention(Q, K, V, q_rows, kv_rows, scores, ctx);
    return weights_.affine(p + "_Wo", ctx, q_rows, (p + "_bo").c_str());
}

std::vector<float> Engine::ffn(std::string_view prefix, std::span<const float> x,
                               std::uint64_t rows) const {
    const std::string p(prefix);
    auto h = weights_.affine(p + "_W1", x, rows, (p + "_b1").c_str());
    for (float& v : h) v = relu(v);
    auto y = weights_.affine(p + "_W2", h, rows, (p + "_b2").c_str());
    return postnorm(y, x, rows, p + "_ffn");
}

void Engine::postnorm_into(std::span<const float> x, std::span<const float> residual,
                           std::uint64_t rows, std::string_view prefix, std::vector<float>& sum,
                           std::vector<float>& out) const {
    const std::size_t len = std::min(x.size(), residual.size());
    sum.resize(len);
    for (std::size_t e = 0; e < len; ++e) sum[e] = x[e] + residual[e];
    auto ln = weights_.layer_norm(prefix);
    if (!ln) fault("missing " + std::string(prefix) + "_ln_scale");
    ops::layer_normalization_into(sum, ln->scale, ln->bias, rows, dim_emb_, LN_EPS, out);
}

std::vector<float> Engine::postnorm(std::span<const float> x, std::span<const float> residual,
                                    std::uint64_t rows, std::string_view prefix) const {
    const std::size_t len = std::min(x.size(), residual.size());
    std::vector<float> z(len);
    for (std::size_t e = 0; e < len; ++e) z[e] = x[e] + residual[e];
    auto ln = weights_.layer_norm(prefix);
    if (!ln) fault("missing " + std::string(prefix) + "_ln_scale");
    return ops::layer_normalization(z, ln->scale, ln->bias, rows, dim_emb_, LN_EPS);
}

std::vector<float> Engine::encode(std::span<const std::uint32_t> ids) const {
    const std::uint64_t len = ids.size();
    std::vector<float> x(checked_product(len, dim_emb_), 0.0f);
    embed_into(ids, 0, false, x);
    for (std::uint64_t l = 1; l <= enc_depth_; ++l) {
        const std::string p = layer_name("encoder", l, "");
        auto a = multihead(p + "_self", x, x, len, len);
        x = postnorm(a, x, len, p + "_self_Wo");
        x = ffn(p + "_ffn", x, len);
    }
    return x;
}

// --- decoder: the straightforward path ----------------------------------------------

std::vector<float> Engine::decode_step(std::uint32_t token, std::uint64_t position,
                                       std::span<const float> enc, std::uint64_t src_len,
                                       std::vector<std::vector<float>>& states) const {
    const std::uint64_t d = dim_emb_;
    std::vector<float> x(d, 0.0f);
    const std::uint32_t ids[1] = {token};
    embed_into(ids, position, true, x);
    for (std::uint64_t l = 1; l <= dec_depth_; ++l) {
        const std::string p = layer_name("decoder", l, "");
        auto a = weights_.affine(p + "_rnn_W", x, 1, nullptr);
        auto f = weights_.affine(p + "_rnn_Wf", x, 1, (p + "_rnn_bf").c_str());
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
        state = c;
        for (float& v : c) v = relu(v);
        x = postnorm(c, x, 1, p + "_rnn_ffn");
        auto t = multihead(p + "_context", x, enc, 1, src_len);
        x = postnorm(t, x, 1, p + "_context_Wo");
        x = ffn(p + "_ffn", x, 1);
    }
    return x;
}

std::uint32_t Engine::project_argmax(std::span<const float> h,
                                     const std::vector<std::uint32_t>* candidates) const {
    // An empty candidate list leaves nothing to choose from; the whole
    // vocabulary is the sound fallback.
    if (!candidates || candidates->empty()) {
        std::vector<float> logits;
        weights_.full_logits_batch_into(h, 1, logits);
        return std::uint32_t(argmax(logits));
    }
    const Model& model = weights_.model;
    const float qa = read_output_qa(model);
    const float s = weights_.tgt_emb_dequant;
    const std::uint64_t d = dim_emb_, k = candidates->size();
    const std::vector<float> raw = output_raw_bias();
    std::vector<std::int8_t> rows(k * d);
    std::vector<float> bias(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint32_t id = (*candidates)[i];
        if (!weights_.output_wemb_int8_row(id, std::span(rows).subspan(i * d, d)))
            fault("target embedding is not readable as int8");
        if (id >= raw.size())
            fault("candidate id " + std::to_string(id) + " out of range (output bias " +
                  std::to_string(raw.size()) + ")");
        bias[i] = raw[id];
    }
    const float unquant = 1.0f / ((1.0f / s) * qa);
    auto prepared = ops::prepare_bias(rows, k, d, bias, unquant);
    auto a = ops::prepare_a(h, qa);
    auto logits = ops::intgemm_affine(a, 1, d, rows, k, prepared, unquant);
    return (*candidates)[argmax(logits)];
}

std::vector<float> Engine::output_raw_bias() const {
    if (const ModelItem* b = weights_.model.get("decoder_ff_logit_out_b"))
        if (auto v = b->to_f32()) return std::move(*v);
    return std::vector<float>(weights_.emb_rows, 0.0f);
}

std::vector<std::uint32_t> Engine::candidates_for(std::span<const std::uint32_t> src_ids) const {
    if (!shortlist_) return {};
    // An id the output bias cannot cover faults when the list is built
    // rather than after a list of absurd size.
    return shortlist_->candidates(src_ids, shared_vocab_, weights_.emb_rows);
}

std::vector<std::uint32_t> Engine::greedy_plain(std::span<const std::uint32_t> src_ids,
                                                std::uint64_t src_len) const {
    auto enc = encode(src_ids);
    const std::uint32_t eos = trg_vocab_.eos_id();
    // A layer beyond the model's item count cannot have its weights, so its
    // step faults on the missing weight before it would need a state.
    const std::uint64_t layers = std::min<std::uint64_t>(dec_depth_, weights_.model.items.size());
    std::vector<std::vector<float>> states(layers + 1, std::vector<float>(dim_emb_, 0.0f));
    const std::uint64_t limit = step_limit(src_len);
    std::optional<std::vector<std::uint32_t>> candidates;
    if (shortlist_) candidates = candidates_for(src_ids);
    std::vector<std::uint32_t> out;
    std::uint32_t token = eos;
    for (std::uint64_t i = 0;; ++i) {
        auto h = decode_step(token, i, enc, src_len, states);
        token = project_argmax(h, candidates ? &*candidates : nullptr);
        if (token == eos) break;
        out.push_back(token);
        if (i + 1 == limit) break;
    }
    return out;
}

// --- decoder: the fast path -----------------------------------------------------------
//
// Same arithmetic as above, in the same order; what changes is what is
// computed once per sentence instead of once per step (each decoder layer's
// key and value projections of the encoder output, the shortlist's candidate
// rows and their prepared biases) and that every step works in buffers that
// live for the whole sentence.

struct Engine::Sentence {
    struct Layer : engine_parts::DecoderLayerNames {
        std::vector<float> state;
        std::vector<float> keys, values;  // of the encoder output, on first use
        bool projected = false;

        explicit Layer(std::uint64_t l, std::uint64_t d) : DecoderLayerNames(l), state(d, 0.0f) {}
    };

    std::vector<float> enc;
    std::uint64_t src_len = 0;
    // Grown as the first step reaches each layer, so nothing is sized by the
    // configured depth before the weights have shown the layer exists.
    std::vector<Layer> layers;
    std::vector<float> x, a, f, sum, q, ctx, t, h, y, scores, logits;

    Shortlisted shortlisted;
};

void Engine::prepare_shortlisted(Shortlisted& s) const {
    s.active = !s.candidates.empty();
    if (!s.active) return;
    // Gathered and prepared exactly as each step of the plain path does.
    const std::uint64_t d = dim_emb_, k = s.candidates.size();
    const std::vector<float> raw = output_raw_bias();
    s.rows.resize(k * d);
    std::vector<float> bias(k);
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint32_t id = s.candidates[i];
        if (!weights_.output_wemb_int8_row(id, std::span(s.rows).subspan(i * d, d)))
            fault("target embedding is not readable as int8");
        if (id >= raw.size())
            fault("candidate id " + std::to_string(id) + " out of range (output bias " +
                  std::to_string(raw.size()) + ")");
        bias[i] = raw[id];
    }
    s.unquant = 1.0f / ((1.0f / weights_.tgt_emb_dequant) * weights_.out_quant_mult_a);
    s.bias = ops::prepare_bias(s.rows, k, d, bias, s.unquant);
    s.packed = PreparedB::create(s.rows, k, d);
    // The packed copy is all the steps read.
    if (s.packed) std::vector<std::int8_t>().swap(s.rows);
}

std::uint32_t Engine::project_shortlisted(Shortlisted& s, std::span<const float> x) const {
    const float qa = weights_.out_quant_mult_a;
    if (s.packed) {
        s.act.resize(x.size());
        ops::prepare_a_into(x, qa, s.act.data());
        s.packed->matmul_into(s.act, 1, s.bias, s.logits, s.unquant);
    } else {
        auto a = ops::prepare_a(x, qa);
        s.logits = ops::intgemm_affine(a, 1, dim_emb_, s.rows, s.candidates.size(), s.bias,
                                       s.unquant);
    }
    return s.candidates[engine_parts::argmax(s.logits)];
}

void Engine::decode_step_fast(Sentence& s, std::uint32_t token_id, std::uint64_t position) const {
    const std::uint64_t d = dim_emb_;
    const std::uint32_t token[1] = {token_id};
    s.x.assign(d, 0.0f);
    embed_into(token, position, true, s.x);
    for (std::uint64_t l = 1; l <= dec_depth_; ++l) {
        if (s.layers.size() < l) s.layers.emplace_back(l, d);
        Sentence::Layer& L = s.layers[l - 1];
        weights_.affine_into(L.rnn_w, s.x, 1, nullptr, s.a);
        weights_.affine_into(L.rnn_wf, s.x, 1, L.rnn_bf.c_str(), s.f);
        if (L.state.size() != s.a.size() || s.a.size() != s.f.size())
            fault("highway inputs must be equal length: " + std::to_string(L.state.size()) +
                  ", " + std::to_string(s.a.size()) + ", " + std::to_string(s.f.size()));
        for (std::size_t e = 0; e < L.state.size(); ++e) {
            const float g = 1.0f / (std::exp(-s.f[e]) + 1.0f);
            const float c = (L.state[e] * g) + (s.a[e] * (1.0f - g));
            L.state[e] = c;
            s.a[e] = relu(c);
        }
        postnorm_into(s.a, s.x, 1, L.rnn_ffn, s.sum, s.x);

        weights_.affine_into(L.wq, s.x, 1, L.bq.c_str(), s.q);
        if (!L.projected) {
            weights_.affine_into(L.wk, s.enc, s.src_len, L.bk.c_str(), L.keys);
            weights_.affine_into(L.wv, s.enc, s.src_len, L.bv.c_str(), L.values);
            L.projected = true;
        }
        attention(s.q, L.keys, L.values, 1, s.src_len, s.scores, s.ctx);
        weights_.affine_into(L.wo, s.ctx, 1, L.bo.c_str(), s.t);
        postnorm_into(s.t, s.x, 1, L.ctx_wo, s.sum, s.x);

        weights_.affine_into(L.w1, s.x, 1, L.b1.c_str(), s.h);
        for (float& v : s.h) v = relu(v);
        weights_.affine_into(L.w2, s.h, 1, L.b2.c_str(), s.y);
        postnorm_into(s.y, s.x, 1, L.ffn_ffn, s.sum, s.x);
    }
}

std::uint32_t Engine::project_fast(Sentence& s) const {
    if (!s.shortlisted.active) {
        weights_.full_logits_batch_into(s.x, 1, s.logits);
        return std::uint32_t(argmax(s.logits));
    }
    return project_shortlisted(s.shortlisted, s.x);
}

std::vector<std::uint32_t> Engine::greedy(std::span<const std::uint32_t> src_ids,
                                          std::uint64_t src_len, GreedyProfile* profile) const {
    Sentence s;
    {
        Stopwatch watch(field_or_null(profile, &GreedyProfile::encoder_ns));
        s.enc = encode(src_ids);
    }
    s.src_len = src_len;
    const std::uint32_t eos = trg_vocab_.eos_id();
    const std::uint64_t limit = step_limit(src_len);
    {
        Stopwatch watch(field_or_null(profile, &GreedyProfile::projection_ns));
        if (shortlist_) s.shortlisted.candidates = candidates_for(src_ids);
        prepare_shortlisted(s.shortlisted);
    }
    std::vector<std::uint32_t> out;
    std::uint32_t token = eos;
    for (std::uint64_t i = 0;; ++i) {
        poll_interrupt();
        {
            Stopwatch watch(field_or_null(profile, &GreedyProfile::decoder_ns));
            decode_step_fast(s, token, i);
        }
        {
            Stopwatch watch(field_or_null(profile, &GreedyProfile::projection_ns));
            token = project_fast(s);
        }
        if (profile) ++profile->steps;
        if (token == eos) break;
        out.push_back(token);
        if (i + 1 == limit) break;
    }
    return out;
}

std::string Engine::translate(std::string_view text) const {
    auto ids = src_vocab_.encode(text);
    ids.push_back(src_vocab_.eos_id());
    auto out = greedy(ids, ids.size());
    return trg_vocab_.decode(out);
}

// ---------------------------------------------------------------------------
// Long texts: sentences, context windows, pivots.

std::vector<std::vector<std::uint32_t>> Engine::windows_of(std::string_view text) const {
    const std::vector<std::uint32_t> ids = src_vocab_.encode(text);
    const std::uint32_t eos = src_vocab_.eos_id();
    std::vector<std::vector<std::uint32_t>> windows;
    // Always at least one window: an empty sentence still runs the decoder on
    // the lone end-of-sentence id, as translate() does.
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(start + WINDOW_IDS, ids.size());
        auto& window = windows.emplace_back();
        window.reserve(end - start + 1);
        window.assign(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
        window.push_back(eos);
        start = end;
    } while (start < ids.size());
    return windows;
}

std::string Engine::translate_within_window(std::string_view text) const {
    std::string out;
    for (const auto& window : windows_of(text))
        out += trg_vocab_.decode(greedy(window, window.size()));  // joined with nothing in between
    return out;
}

namespace {

// A sentence's translation goes back between the source's own white space:
// white space the model put at either end of it (a translation cut at the
// length cap can end with a space) would double that.
std::string reassemble_trimmed(std::string_view text, std::span<const Span> spans,
                               std::vector<std::string>& translations) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    for (std::string& t : translations) {
        std::size_t end = t.size();
        while (end > 0 && space(t[end - 1])) --end;
        std::size_t start = 0;
        while (start < end && space(t[start])) ++start;
        t = t.substr(start, end - start);
    }
    return segment::reassemble(text, spans, translations);
}

}  // namespace

std::string Engine::translate_segmented_sequential(std::string_view text,
                                                   const Segmenter& segmenter) const {
    const std::vector<Span> spans = segmenter.sentences(text);
    std::vector<std::string> translations;
    translations.reserve(spans.size());
    for (const Span& s : spans) translations.push_back(translate_within_window(s.of(text)));
    return reassemble_trimmed(text, spans, translations);
}

std::string Engine::translate_segmented(std::string_view text, const Segmenter& segmenter,
                                        const BatchLimits& limits) const {
    try {
        return translate_segmented_batched(text, segmenter, limits);
    } catch (const Fault&) {
        // The batch meets the windows' work in another order than one
        // window after the other, so where several windows would fault it
        // may meet another fault first, or word a length check with the
        // batch's sizes; the sequential path reports the fault a caller of
        // this operation expects.
        return translate_segmented_sequential(text, segmenter);
    }
}

std::string Engine::translate_segmented_batched(std::string_view text, const Segmenter& segmenter,
                                                const BatchLimits& limits) const {
    const std::string_view texts[1] = {text};
    return std::move(translate_segmented_each_batched(texts, segmenter, limits).front());
}

std::vector<std::string> Engine::translate_segmented_each(std::span<const std::string_view> texts,
                                                          const Segmenter& segmenter,
                                                          const BatchLimits& limits) const {
    try {
        return translate_segmented_each_batched(texts, segmenter, limits);
    } catch (const Fault&) {
        // As in translate_segmented: the fault a caller expects is the one
        // the texts give one after the other.
        std::vector<std::string> out;
        out.reserve(texts.size());
        for (std::string_view text : texts) out.push_back(translate_segmented_sequential(text, segmenter));
        return out;
    }
}

std::vector<std::string> Engine::translate_segmented_each_batched(std::span<const std::string_view> texts,
                                                                  const Segmenter& segmenter,
                                                                  const BatchLimits& limits) const {
    // Every window of every sentence of every text, in order, and where each
    // sentence's windows begin; the windows' results do not depend on their
    // neighbours in the batch, so one batch serves all the texts.
    std::vector<std::vector<Span>> spans;
    spans.reserve(texts.size());
    std::vector<std::vector<std::uint32_t>> windows;
    std::vector<std::size_t> first{0};
    for (std::string_view text : texts) {
        spans.push_back(segmenter.sentences(text));
        for (const Span& s : spans.back()) {
            poll_interrupt();  // encoding a text of megabytes takes a while too
            for (auto& w : windows_of(s.of(text))) windows.push_back(std::move(w));
            first.push_back(windows.size());
        }
    }
    const std::vector<std::vector<std::uint32_t>> targets = greedy_batch(windows, limits);
    std::vector<std::string> out;
    out.reserve(texts.size());
    std::size_t sentence = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        std::vector<std::string> translations(spans[t].size());
        for (std::string& translation : translations) {
            for (std::size_t w = first[sentence]; w < first[sentence + 1]; ++w)
                translation += trg_vocab_.decode(targets[w]);  // joined with nothing in between
            ++sentence;
        }
        out.push_back(reassemble_trimmed(texts[t], spans[t], translations));
    }
    return out;
}

std::string Engine::translate_long(std::string_view text) const {
    return translate_segmented(text, IcuSegmenter());
}

std::vector<std::string> Engine::translate_batch(std::span<const std::string_view> texts) const {
    return translate_segmented_each(texts, IcuSegmenter());
}

Translation Translation::direct(Engine engine) { return Translation(Direct{std::move(engine)}); }

Translation Translation::pivot(Engine first, Engine second, std::string pivot) {
    return Translation(Pivot{std::move(first), std::move(second), std::move(pivot)});
}

std::string Translation::translate(std::string_view text) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate(text);
    const auto& p = std::get<Pivot>(form);
    return p.second.translate(p.first.translate(text));
}

std::string Translation::translate_long(std::string_view text) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate_long(text);
    // The hub-language text is segmented afresh: the second leg sees the
    // intermediate text's own sentences.
    const auto& p = std::get<Pivot>(form);
    return p.second.translate_long(p.first.translate_long(text));
}

std::vector<std::string> Translation::translate_batch(std::span<const std::string_view> texts) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate_batch(texts);
    // Each leg batched over all the texts, the second over the first's
    // output segmented afresh, as translate_long does it text by text.
    const auto& p = std::get<Pivot>(form);
    try {
        const std::vector<std::string> mid = p.first.translate_batch(texts);
        const std::vector<std::string_view> views(mid.begin(), mid.end());
        return p.second.translate_batch(views);
    } catch (const Fault&) {
        // Text by text, a fault of the second leg on one text comes before
        // any fault of the first leg on a later one.
        std::vector<std::string> out;
        out.reserve(texts.size());
        for (std::string_view text : texts) out.push_back(translate_long(text));
        return out;
    }
}

}  // namespace vantrel
