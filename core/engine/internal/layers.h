// The network as layers: the encoder, the decoder's layers (SSRU, context
// attention, feed-forward) and the output projection. Each is built once per
// engine with its weight names resolved, and each works on a block of rows,
// one row per sentence or window in flight, so that one implementation
// serves a single sentence and a batch alike. The handles they hold point
// into the Weights they were built from, which must outlive them and stay
// where they are (the engine keeps both in one heap block). Internal to the
// engine.
//
// Every row's arithmetic is independent of the other rows in the block: the
// quantisation of a row depends only on its own values and the weight's
// multiplier, the int8 products are exact, the bias and the layer
// normalisation apply row by row, and attention, recurrent states and a
// shortlist's candidates stay each row's own. So a row's result is the same
// bit for bit whatever block it is computed in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/weights.h"

namespace vantrel::layers {

// Which attention over the encoder a row reports, when it reports one: the
// probabilities of the heads of one decoder layer, averaged. Reading them
// changes nothing the step computes.
using AttentionTap = AttentionHeads;

// A layer's projection of one source's encoder output: computed once, on
// a row's first step, and then only read.
struct Context {
    std::vector<float> keys, values;  // keys transposed
};

// What one row (a sentence or window in flight) keeps from step to step.
// Copying a row (a hypothesis the beam continues twice) copies its
// recurrent states; the contexts are shared, as every hypothesis of a
// window attends to the same source.
struct Row {
    struct Layer {
        std::vector<float> state;
        std::shared_ptr<const Context> context;  // null until the first step
    };
    std::uint64_t src_len = 0;
    std::vector<float> enc;  // released once every layer has its context
    // Grown as the first step reaches each layer, so nothing is sized by the
    // configured depth before the weights have shown the layer exists.
    std::vector<Layer> layers;
    // Where the tapped attention goes, src_len values per step; null for the
    // searches that do not ask for it.
    const AttentionTap* tap = nullptr;
    std::vector<float>* attention = nullptr;
};

// Buffers of one step over a block, reused from step to step.
struct Scratch {
    std::vector<float> a, f, sum, q, ctx, t, h, y, scores, kt, stacked, keys, values, logits;
    std::vector<std::size_t> pending, full_rows;
    // The fused output layer's quantised rows and each row's best so far.
    std::vector<std::uint8_t> act;
    std::vector<float> tops;
    std::vector<std::size_t> bests;
    // Shortlisted rows in the fused layer: each row's candidates' logits
    // (from gathered[first[i]]) and how many of them are filled in.
    std::vector<float> gathered;
    std::vector<std::size_t> first, filled;
};

// The four projections of one attention block ("..._self", "..._context").
struct Attention {
    Attention(const Weights& w, const std::string& prefix);
    AffineRef q, k, v, o;
};

// The feed-forward block of a layer with its post-norm.
struct FeedForward {
    FeedForward(const Weights& w, const std::string& prefix, const std::string& norm);
    AffineRef w1, w2;
    NormRef norm;
};

class Encoder {
public:
    explicit Encoder(const Weights& w);

    // x holds the embedded rows of several sources stacked, lengths[i] rows
    // each, and becomes their encoder output. Only attention keeps to the
    // rows of one source.
    void forward(const Weights& w, std::vector<float>& x, std::span<const std::uint64_t> lengths) const;

private:
    struct Layer {
        Layer(const Weights& w, std::uint64_t l);
        Attention self;
        NormRef self_norm;
        FeedForward ffn;
    };
    void forward(const Layer& L, const Weights& w, std::vector<float>& x,
                 std::span<const std::uint64_t> lengths, Scratch& s) const;

    std::uint64_t d_, heads_, depth_;
    std::vector<Layer> layers_;
};

class DecoderLayer {
public:
    DecoderLayer(const Weights& w, std::uint64_t l);

    // One step of rows.size() rows: x (rows x dim-emb) in and out, row r's
    // state in rows[r]->layers[l - 1], which must exist.
    void forward(const Weights& w, std::span<Row* const> rows, std::vector<float>& x, Scratch& s) const;

private:
    std::uint64_t l_, d_, heads_;
    AffineRef rnn, rnn_forget;
    NormRef rnn_norm;
    Attention context;
    NormRef ctx_norm;
    FeedForward ffn;
};

// The decoder's layers in order. Only as many are built as the model has
// items for: a layer beyond them cannot have its weights, so its step
// faults on the first missing weight, as a layer built on the spot does.
class Decoder {
public:
    explicit Decoder(const Weights& w);
    void forward(const Weights& w, std::span<Row* const> rows, std::vector<float>& x, Scratch& s) const;

private:
    std::uint64_t d_, depth_;
    std::vector<DecoderLayer> layers_;
};

// The output projection of one row restricted to a shortlist's candidates,
// prepared once per row.
struct Shortlisted {
    bool active = false;  // candidates exist (else the whole vocabulary)
    bool packed_once = false;  // rows, bias and packed are made (on first use)
    std::vector<std::uint32_t> candidates;
    std::vector<std::int8_t> rows;  // kept only where the kernel cannot pack them
    std::vector<float> bias;
    float unquant = 0;
    std::optional<PreparedB> packed;
    std::vector<std::uint8_t> act;
    std::vector<float> logits;
};

class OutputProjection {
public:
    explicit OutputProjection(const Weights& w);

    // Checks the candidates; no candidates leave `s` inactive (the whole
    // vocabulary is the sound fallback). Their rows and biases are gathered
    // once, when a row first chooses on its own (with a shared product,
    // windows decoded together never do).
    void prepare(Shortlisted& s) const;
    // The id each of the rows of x chooses: a row with an active shortlist
    // over its candidates, the others over the whole vocabulary in one
    // multiply. Ties and NaN keep the earlier id. With `kept`, row r's
    // logits over what it chose from (its candidates in their order, or the
    // whole vocabulary) also go to (*kept)[r]: the same values the choice
    // was made on.
    void choose(std::span<const float> x, std::span<Shortlisted* const> lists, std::span<std::uint32_t> ids,
                Scratch& s, std::vector<std::vector<float>>* kept = nullptr) const;

    // Output columns per block of the fused product and argmax: measured on
    // the shipped en-de model, 1024 gained about 4% on translate_long over
    // the unfused layer, 256 and 2048 less, 64 lost 16% (a multiply per
    // block has its own start-up).
    static constexpr std::uint64_t OUTPUT_COLUMNS = 1024;

private:
    void pack(Shortlisted& s) const;
    std::uint32_t choose_shortlisted(Shortlisted& s, std::span<const float> x) const;
    // choose() of the m rows of `rows` over the whole vocabulary (row i is
    // s.full_rows[i]'s), a block of columns at a time: the logits of a block
    // go from the multiply to the argmax without leaving the cache. With
    // `lists` (one per row), a row with an active shortlist takes its
    // candidates' logits from the product instead and chooses among them
    // as choose_shortlisted does.
    void choose_fused(std::span<const float> rows, std::uint64_t m, std::span<std::uint32_t> ids,
                      Scratch& s, std::span<Shortlisted* const> lists = {}) const;

    const Weights& w_;
    std::vector<float> raw_bias_;  // the file's output bias, or zeros
    // A shortlist's logits are the whole layer's for the same ids, bit for
    // bit: its scale (as the shortlist computes it) equals the layer's. Then
    // several shortlisted rows share the whole layer's product, which on
    // the matrix units costs less than each row's own product with its
    // candidates.
    bool shared_product_ = false;
};

}  // namespace vantrel::layers
