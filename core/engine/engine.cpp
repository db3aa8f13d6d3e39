#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include "base/internal/check.h"
#include "base/interrupt.h"
#include "compute/internal/ops.h"
#include "engine/internal/engine_parts.h"
#include "engine/text.h"

namespace vantrel {

namespace {

const float HALF_PI = 1.5707964f;

using engine_parts::layer_name;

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
            bias(p + "_rnn_Wf", p + "_rnn_bf", d_);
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
            return refuse("weight " + name + ": " + t.error().message);
        const ModelItem* qa = w_.model.get(name + "_QuantMultA");
        auto values = qa ? qa->to_f32() : Result<std::vector<float>>();
        if (!qa || !values || values->empty()) refuse("model has no " + name + "_QuantMultA");
    }

    // The bias of weight `weight`, as the transform reads it: a repacked
    // weight whose bias item is missing transforms without bias, the direct
    // way faults ("missing bias"); a bias that is there must fit either way.
    void bias(const std::string& weight, const std::string& name, std::uint64_t n) {
        const ModelItem* item = w_.model.get(name);
        if (!item) {
            if (w_.affine_weights.contains(weight)) return;
            return refuse("model has no bias " + name);
        }
        auto values = item->to_f32();
        if (!values) return refuse("bias " + name + ": " + values.error().message);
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
            bias(p + "_W" + x, p + "_b" + x, d_);
        }
        norm(p + "_Wo");
    }

    void ffn(const std::string& p, std::uint64_t f) {
        matrix(p + "_W1", d_, f);
        bias(p + "_W1", p + "_b1", f);
        matrix(p + "_W2", f, d_);
        bias(p + "_W2", p + "_b2", d_);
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

// sin((freq * p) + phase) of every column, the one expression the
// embedding adds for position p, computed once per position below BOUND:
// every window's decoder meets the same few hundred positions on every
// step, and sinf was a measurable share of a translation. Positions at or
// past BOUND (only a single very long sequence reaches them) are computed
// on the spot by the same function, so table or not, the bits are those of
// the same sinf calls on the same arguments.
struct Engine::Positions {
    // Every target position (step_limit caps them at 256) and every
    // position of a text's windows.
    static constexpr std::uint64_t BOUND = 256;
    static constexpr std::uint64_t BLOCK = 32;

    static void term_into(std::span<const float> freq, std::span<const float> phase, std::uint64_t pos,
                          float* out) {
        const float p = float(pos);
        for (std::size_t c = 0; c < freq.size(); ++c) out[c] = std::sin((freq[c] * p) + phase[c]);
    }

    // Fills the blocks of [start, start + n) below BOUND that are not yet
    // there. Taking the lock here also makes the blocks other threads filled
    // visible to this one's reads of row().
    void ensure(std::span<const float> freq, std::span<const float> phase, std::uint64_t start,
                std::uint64_t n) {
        const std::uint64_t end = std::min(BOUND, start + n);
        if (start >= end) return;
        const std::scoped_lock lock(mutex);
        for (std::uint64_t b = start / BLOCK; b * BLOCK < end; ++b) {
            if (blocks[b]) continue;
            const std::size_t d = freq.size();
            auto block = std::make_unique<float[]>(BLOCK * d);
            for (std::uint64_t i = 0; i < BLOCK; ++i) term_into(freq, phase, b * BLOCK + i, &block[i * d]);
            blocks[b] = std::move(block);
        }
    }

    // Position pos's terms; pos below BOUND and ensure()d.
    const float* row(std::uint64_t pos, std::size_t d) const {
        return &blocks[pos / BLOCK][(pos % BLOCK) * d];
    }

    std::mutex mutex;
    // Blocks never move once made, so readers hold plain pointers into them.
    std::array<std::unique_ptr<float[]>, BOUND / BLOCK> blocks;
};

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

// --- construction ------------------------------------------------------------------

Engine::Engine(Weights weights, SpmVocab src_vocab, SpmVocab trg_vocab)
    : network_(build_network(std::move(weights))),
      src_vocab_(std::move(src_vocab)),
      trg_vocab_(std::move(trg_vocab)),
      alignment_heads_(default_alignment(this->weights().config)),
      dim_emb_(this->weights().config.dim_emb) {
    const std::uint64_t d = dim_emb_, h = d / 2;
    pos_freq_.resize(d);
    pos_phase_.resize(d);
    for (std::uint64_t i = 0; i < d; ++i) {
        const std::uint64_t q = i / h, r = i % h;
        pos_freq_[i] = std::pow(1e-4f, float(r) / (float(h) - 1.0f));
        pos_phase_[i] = float(q) * HALF_PI;
    }
    positions_ = std::make_shared<Positions>();
}

AttentionHeads Engine::default_alignment(const Config& c) {
    if (c.guided_alignment_layer) return AttentionHeads{std::min(*c.guided_alignment_layer, c.dec_depth), {0}};
    // Untrained for alignment: every head of the last layer, averaged.
    AttentionHeads a{c.dec_depth, {}};
    for (std::uint64_t h = 0; h < c.heads; ++h) a.heads.push_back(h);
    return a;
}

Result<Engine> Engine::with_alignment_heads(AttentionHeads heads) && {
    const Config& c = weights().config;
    if (heads.layer < 1 || heads.layer > c.dec_depth)
        return fail("alignment layer " + std::to_string(heads.layer) + " is not a decoder layer (1 to " +
                    std::to_string(c.dec_depth) + ")");
    if (heads.heads.empty()) return fail("alignment needs at least one head");
    std::ranges::sort(heads.heads);
    for (std::size_t i = 0; i < heads.heads.size(); ++i)
        if (heads.heads[i] >= c.heads || (i > 0 && heads.heads[i] == heads.heads[i - 1]))
            return fail("alignment head " + std::to_string(heads.heads[i]) + " is not one of the " +
                        std::to_string(c.heads) + " heads, or is named twice");
    alignment_heads_ = std::move(heads);
    return std::move(*this);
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
        RETURN_IF_ERROR(weights);
        RETURN_IF_ERROR(TensorCheck(*weights).run());
        RETURN_IF_ERROR(check_vocabularies(*weights, src, trg));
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
    RETURN_IF_ERROR(weights);
    auto src = read_file(src_vocab);
    RETURN_IF_ERROR(src);
    auto trg = read_file(trg_vocab);
    RETURN_IF_ERROR(trg);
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
    const std::uint64_t rows = weights().emb_rows;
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
    const std::string& name = target ? weights().tgt_emb_name : weights().src_emb_name;
    const float scale = target ? weights().tgt_emb_dequant : weights().src_emb_dequant;
    const float s = std::sqrt(float(d));
    positions_->ensure(pos_freq_, pos_phase_, start, ids.size());
    std::vector<float> far;  // the terms of a position past the table
    for (std::size_t w = 0; w < ids.size(); ++w) {
        std::span<float> row = out.subspan(w * d, d);
        weights().dequant_row_into(name, ids[w], row, scale);
        const std::uint64_t pos = start + w;
        const float* term;
        if (pos < Positions::BOUND) {
            term = positions_->row(pos, d);
        } else {
            far.resize(d);
            Positions::term_into(pos_freq_, pos_phase_, pos, far.data());
            term = far.data();
        }
        for (std::uint64_t c = 0; c < d; ++c) row[c] = (s * row[c]) + term[c];
    }
}

std::string Engine::translate(std::string_view text) const {
    auto ids = src_vocab_.encode(text);
    ids.push_back(src_vocab_.eos_id());
    auto out = greedy(ids);
    return trg_vocab_.decode(out);
}

std::string Engine::translate_long(std::string_view text, std::size_t threads) const {
    return text::translate_segmented(*this, text, IcuSegmenter(), text::threaded(threads));
}

std::vector<std::string> Engine::translate_batch(std::span<const std::string_view> texts,
                                                 std::size_t threads) const {
    return text::translate_segmented_each(*this, texts, IcuSegmenter(), text::threaded(threads));
}

}  // namespace vantrel
