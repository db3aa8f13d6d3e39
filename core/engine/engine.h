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
};

// One window's search with the attention its target ids paid to its
// source ids: ids.size() rows of the window's length (end-of-sentence id
// included), row t the tapped heads' probabilities while choosing ids[t].
struct AlignedIds {
    std::vector<std::uint32_t> ids;
    std::vector<float> attention;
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
    // length (text.h).
    std::string translate_long(std::string_view text) const;
    // translate_long of each text, batched together (text::translate_segmented_each).
    std::vector<std::string> translate_batch(std::span<const std::string_view> texts) const;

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
    struct Batch;  // working state of greedy_batch
    // The positional term of every column for the positions the searches
    // meet (engine.cpp); shared by copies, filled as positions are first used.
    struct Positions;

    void encode_stacked(std::span<const std::vector<std::uint32_t>> windows,
                        std::span<const std::size_t> picked, std::vector<float>& x) const;
    void admit(Batch& b, std::span<const std::vector<std::uint32_t>> windows,
               std::span<const std::size_t> picked) const;
    void step(Batch& b) const;
    std::vector<std::vector<std::uint32_t>> search(std::span<const std::vector<std::uint32_t>> windows,
                                                   const BatchLimits& limits,
                                                   std::vector<std::vector<float>>* attention) const;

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
