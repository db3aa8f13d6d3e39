// A model ready for inference: its hyper-parameters, its embeddings and
// layer-normalisation vectors by name, and every int8 weight matrix that has
// an activation multiplier packed once for the kernel, with its bias
// correction. After construction only each weight's full bias changes, once,
// on its first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fault.h"
#include "base/posix_file.h"
#include "compute/gemm.h"
#include "model/model.h"

namespace vantrel {

// Heads of one decoder layer's attention over the encoder (layer from 1,
// heads ascending), whose averaged probabilities say which source pieces a
// target piece was translated from.
struct AttentionHeads {
    std::uint64_t layer = 0;
    std::vector<std::uint64_t> heads;
    bool operator==(const AttentionHeads&) const = default;
};

// The six hyper-parameters read from the model's configuration text, and
// where a model trained with guided alignment keeps its alignment.
struct Config {
    std::uint64_t dim_emb = 384;    // "dim-emb": model width
    std::uint64_t heads = 8;        // "transformer-heads"
    std::uint64_t enc_depth = 6;    // "enc-depth"
    std::uint64_t dec_depth = 4;    // "dec-depth"
    std::uint64_t dim_ffn = 1536;   // "transformer-dim-ffn"
    std::uint64_t vocab = 0;        // "dim-vocabs"; 0: the target embedding's row count
    // "guided-alignment" set (to anything but "none"): the decoder layer
    // whose head 0 was trained to follow word alignments, from
    // "transformer-guided-alignment-layer" ("last", the default, or a
    // number from 1); none when the model was not trained that way.
    std::optional<std::uint64_t> guided_alignment_layer;

    // Each key from the first line "key: value" whose value is a plain
    // unsigned decimal; keys without such a line keep their default.
    static Config parse(std::string_view text);
};

// One packed weight matrix W (n = s1 outputs, k = s0 inputs).
struct AffineWeight {
    AffineWeight(std::vector<float> bias, PreparedB b, float quant_mult_a, float unquant)
        : bias(std::move(bias)), b(std::move(b)), quant_mult_a(quant_mult_a), unquant(unquant) {}

    std::vector<float> bias;   // prepared bias of a zero raw bias
    PreparedB b;
    float quant_mult_a;        // qa: the input's quantisation multiplier
    float unquant;             // 1 / (qa * qm)

    // `bias` plus the file bias named by the first use; filled once.
    std::span<const float> full_bias(const Model& model, const char* bias_name) const;

private:
    mutable std::vector<float> full_bias_;
    mutable std::once_flag filled_;
};

// Scale and optional bias of one layer normalisation.
struct LayerNormVectors {
    std::vector<float> scale;
    std::optional<std::vector<float>> bias;
};

struct LayerNormView {
    std::span<const float> scale;
    std::optional<std::span<const float>> bias;
};

// Hashes string views too, so lookups by name build no string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// A weight matrix and its bias, resolved once by name (Weights::resolve):
// the prepared weight when there is one; otherwise the direct path from the
// tensor's bytes at each use, which faults with "missing weight {}" when no
// such tensor exists. Valid as long as the Weights it came from.
struct AffineRef {
    const AffineWeight* prepared = nullptr;
    std::string name;
    std::optional<std::string> bias;  // the float32 bias item; none: no bias
};

// A layer normalisation resolved once by prefix; using a missing one faults
// with "missing {prefix}_ln_scale".
struct NormRef {
    std::optional<LayerNormView> view;
    std::string prefix;
};

struct Weights {
    std::optional<PreparedB> out_b;          // target embedding as output matrix, when packable
    Model model;                             // repacked tensors' bytes released
    std::vector<float> out_bias;             // emb_rows prepared output biases
    NameMap<LayerNormVectors> layer_norms;   // by prefix
    std::string tgt_emb_name, src_emb_name;
    NameMap<AffineWeight> affine_weights;
    Config config;                           // vocab resolved
    std::uint64_t emb_rows = 0;
    std::uint64_t emb_dim = 0;
    float src_emb_dequant = 0, tgt_emb_dequant = 0;
    float out_quant_mult_a = 0, out_unquant = 0;

    static Result<Weights> create(Model model);
    static Result<Weights> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<Weights> load(const std::filesystem::path& path);

    // rows x n floats: each input row (k floats) through weight `name`, plus
    // the float32 bias item `bias_name` (null: none).
    std::vector<float> affine(std::string_view name, std::span<const float> x, std::uint64_t rows,
                              const char* bias_name) const;
    // The same into `out` (cleared and resized; its capacity is reused).
    void affine_into(std::string_view name, std::span<const float> x, std::uint64_t rows,
                     const char* bias_name, std::vector<float>& out) const;

    // The same through a handle resolved once.
    AffineRef resolve(std::string name, std::optional<std::string> bias_name) const;
    void affine_into(const AffineRef& weight, std::span<const float> x, std::uint64_t rows,
                     std::vector<float>& out) const;

    std::optional<LayerNormView> layer_norm(std::string_view prefix) const;
    NormRef resolve_norm(std::string prefix) const;

    // min(emb_dim, out.size()) floats of embedding `name`'s row, each byte x scale.
    void dequant_row_into(std::string_view name, std::uint32_t row, std::span<float> out,
                          float scale) const;
    // The emb_dim bytes of the output matrix's row; false when the target
    // embedding cannot be read as int8.
    bool output_wemb_int8_row(std::uint64_t row, std::span<std::int8_t> out) const;
    // rows x emb_rows logits of the whole vocabulary.
    void full_logits_batch_into(std::span<const float> x, std::uint64_t rows,
                                std::vector<float>& out) const;

private:
    void direct_affine_into(std::string_view name, std::span<const float> x, std::uint64_t rows,
                            const char* bias_name, std::vector<float>& out) const;
};

// The output projection's activation multiplier: "none_QuantMultA" when it
// reads as float32, else the int8 scalar "decoder_Wemb_QuantMultA".
float read_output_qa(const Model& model);

}  // namespace vantrel
