#include "engine.h"

#include <algorithm>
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
    network_ = build_network(weights_);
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

std::string Engine::translate(std::string_view text) const {
    auto ids = src_vocab_.encode(text);
    ids.push_back(src_vocab_.eos_id());
    auto out = greedy(ids);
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
        out += trg_vocab_.decode(greedy(window));  // joined with nothing in between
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
