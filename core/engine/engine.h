// One loaded one-way translation model: the prepared weights of a transformer
// encoder and an SSRU decoder, both vocabularies, the positional tables and
// an optional lexical shortlist. Immutable once built; every translation
// keeps its working state in the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "model/shortlist.h"
#include "model/weights.h"
#include "text/spm.h"

namespace vantrel {

// Bounds of the batched long-text path: how much of a text is in flight at
// once, so that memory stays flat however long the text is. The defaults
// are measured (bench_long_batch): past 32 windows the tiny and base models
// gain nothing more, and the translation's own memory is then about 13 MiB
// (tiny) and 19 MiB (base) on ordinary text; 1024 ids cap a text of only
// full windows at about 24 MiB (tiny) and 39 MiB (base).
struct BatchLimits {
    // Windows decoded together; finished windows make room for the next ones.
    std::size_t windows = 32;
    // Source ids (end-of-sentence included) of the windows in flight: they
    // size the encoder's buffers and the decoder's cached keys and values.
    // A window is always taken when none is in flight, whatever its length.
    std::size_t source_ids = 1024;
    // Threads searching side by side (1..MAX_THREADS), the calling thread
    // among them: each takes the next windows as its own batch has room, and
    // each batch keeps within the bounds above, so up to `threads` times
    // their memory is in flight. Each batch takes at most its even share of
    // the windows, so that a few windows still spread over every thread. A
    // window's ids do not depend on its batch: the results are the same at
    // any count.
    std::size_t threads = 1;

    static constexpr std::size_t MAX_THREADS = 64;
};

// One window's search with the attention its target ids paid to its
// source ids: ids.size() rows of the window's length (end-of-sentence id
// included), row t the tapped heads' probabilities while choosing ids[t].
struct AlignedIds {
    std::vector<std::uint32_t> ids;
    std::vector<float> attention;
};

// How a beam search runs. Width 1 is the greedy search: the same ids, bit
// for bit, with their log-probabilities beside them.
struct SearchOptions {
    // Hypotheses kept per window and step, 1..MAX_WIDTH.
    std::size_t width = 1;
    // Finished hypotheses returned per window, best first, 1..width.
    std::size_t nbest = 1;
    // The finished hypotheses rank by logprob / pieces^length_alpha: 0 ranks
    // by the plain sum (favouring short outputs), 1 by the mean per piece.
    double length_alpha = 1.0;
    // The attention of alignment_heads() beside each hypothesis's ids.
    bool aligned = false;

    static constexpr std::size_t MAX_WIDTH = 16;
};

// One finished hypothesis of a window: its target ids (end-of-sentence not
// included) and the natural log of its probability under the model, the sum
// over every id the search chose for it (the end-of-sentence id too where it
// chose one, not where the length cap ended it) of the log-softmax of the
// step's logits over the candidates the search chose from (the shortlist's
// where there is one, else the whole vocabulary).
struct Hypothesis {
    std::vector<std::uint32_t> ids;
    double logprob = 0;
    std::size_t pieces = 0;  // ids chosen, end-of-sentence included
    // With SearchOptions::aligned: as AlignedIds::attention.
    std::vector<float> attention;

    double mean() const { return pieces ? logprob / double(pieces) : 0.0; }
};

class Engine {
public:
    // Engine::new: positional tables and configuration. Refuses configurations
    // no computation can run on (see engine.cpp).
    static Result<Engine> create(Weights weights, SpmVocab src_vocab, SpmVocab trg_vocab);
    // Engines from bytes or files are also checked whole, so that one that
    // is built never faults on translation: every tensor the configuration
    // implies, with its shape, and vocabularies that cover the model's ids.
    static Result<Engine> from_bytes(std::span<const std::uint8_t> model,
                                     std::span<const std::uint8_t> src_vocab,
                                     std::span<const std::uint8_t> trg_vocab);
    static Result<Engine> load(const std::filesystem::path& model,
                               const std::filesystem::path& src_vocab,
                               const std::filesystem::path& trg_vocab);
    // The engine with `shortlist` parsed and attached (replacing any earlier one).
    Engine with_shortlist_bytes(std::span<const std::uint8_t> shortlist) &&;
    // The same, refusing a shortlist that is malformed or names ids the
    // output layer does not have, instead of faulting on use.
    Result<Engine> with_shortlist(std::span<const std::uint8_t> shortlist) &&;

    // Translates `text` as one sequence.
    std::string translate(std::string_view text) const;
    // Sentence by sentence (UAX #29), in windows, batched: a text of any
    // length (text.h), on `threads` threads (BatchLimits::threads; faults
    // outside 1..MAX_THREADS).
    std::string translate_long(std::string_view text, std::size_t threads = 1) const;
    // translate_long of each text, batched together (text::translate_segmented_each).
    std::vector<std::string> translate_batch(std::span<const std::string_view> texts,
                                             std::size_t threads = 1) const;

    // Target ids for source ids that end with the source end-of-sentence id.
    std::vector<std::uint32_t> greedy(std::span<const std::uint32_t> src_ids) const;
    // greedy() of every window (source ids ending with the end-of-sentence
    // id), computed together: the encoder over the stacked rows of several
    // windows, the decoder one step for all unfinished windows at a time.
    // The ids are exactly greedy()'s.
    std::vector<std::vector<std::uint32_t>> greedy_batch(
        std::span<const std::vector<std::uint32_t>> windows,
        const BatchLimits& limits = BatchLimits()) const;
    // greedy_batch with the attention of alignment_heads() beside each
    // window's ids; the ids are exactly greedy_batch's.
    std::vector<AlignedIds> greedy_batch_aligned(std::span<const std::vector<std::uint32_t>> windows,
                                                 const BatchLimits& limits = BatchLimits()) const;

    // The beam search of every window, batched as greedy_batch is (each
    // window has up to options.width rows in flight; a beam wider than 2
    // takes at most 2 x limits.windows / width windows at a time, so that
    // the rows stay within twice the greedy search's):
    // for each window, up to options.nbest distinct hypotheses, best first
    // (Hypothesis, SearchOptions). With width 1 the one hypothesis's ids are
    // greedy_batch's. Faults on options out of their bounds.
    std::vector<std::vector<Hypothesis>> beam_batch(std::span<const std::vector<std::uint32_t>> windows,
                                                    const SearchOptions& options,
                                                    const BatchLimits& limits = BatchLimits()) const;

    // Where alignments are read: head 0 of the layer a model trained with
    // guided alignment names, else default_alignment().
    const AttentionHeads& alignment_heads() const { return alignment_heads_; }
    // The engine reading alignments from `heads` instead; refuses a layer
    // or head the model does not have.
    Result<Engine> with_alignment_heads(AttentionHeads heads) &&;
    // For a model trained with guided alignment, head 0 of the layer its
    // configuration names; else every head of the last decoder layer,
    // averaged, which agrees best with a bilingual dictionary on the shipped
    // models (README, "Markup, placeholders and other text that must stay").
    static AttentionHeads default_alignment(const Config& config);

    const SpmVocab& src_vocab() const { return src_vocab_; }
    const SpmVocab& trg_vocab() const { return trg_vocab_; }

private:
    friend struct EngineAccess;  // the tests' view of the parts (internal/engine_access.h)

    Engine(Weights weights, SpmVocab src_vocab, SpmVocab trg_vocab);

    const Weights& weights() const;
    // The embedding rows of `ids` at positions start, start + 1, ...
    void embed_into(std::span<const std::uint32_t> ids, std::uint64_t start, bool target,
                    std::span<float> out) const;
    // The encoder output of one source.
    std::vector<float> encode(std::span<const std::uint32_t> ids) const;

    // The weights and the layers built once from them (layers.h).
    struct Network;
    static std::shared_ptr<const Network> build_network(Weights w);
    struct Batch;  // working state of the search
    // The positional term of every column for the positions the searches
    // meet (engine.cpp); shared by copies, filled as positions are first used.
    struct Positions;

    void encode_stacked(std::span<const std::vector<std::uint32_t>> windows,
                        std::span<const std::size_t> picked, std::vector<float>& x) const;
    void admit(Batch& b, std::span<const std::vector<std::uint32_t>> windows,
               std::span<const std::size_t> picked) const;
    void step(Batch& b, bool scored) const;
    void advance(Batch& b, std::size_t window, std::size_t first_row, const SearchOptions& options,
                 bool scored) const;
    // scored: rank candidates by log-probability (any width) rather than
    // take each row's largest logit (the greedy search, which keeps no scores).
    std::vector<std::vector<Hypothesis>> search(std::span<const std::vector<std::uint32_t>> windows,
                                                const BatchLimits& limits, const SearchOptions& options,
                                                bool scored) const;
    // One batch of search(), on one of its threads.
    class WindowFeed;
    void search_share(std::span<const std::vector<std::uint32_t>> windows, WindowFeed& feed,
                      std::size_t max_windows, const BatchLimits& limits, const SearchOptions& options,
                      bool scored, std::vector<std::vector<Hypothesis>>& results) const;

    std::shared_ptr<const Network> network_;
    SpmVocab src_vocab_;
    SpmVocab trg_vocab_;
    std::vector<float> pos_freq_;
    std::vector<float> pos_phase_;
    std::shared_ptr<Positions> positions_;
    std::optional<Shortlist> shortlist_;
    AttentionHeads alignment_heads_;
    std::uint64_t dim_emb_;
    bool shared_vocab_ = true;
};


// Whether two paths name the same file lexically: doubled and trailing
// separators and interior "." components do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantrel
