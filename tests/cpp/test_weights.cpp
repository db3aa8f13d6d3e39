/*
 * Tests parsing of the model config and the Weights built from in-memory ModelItems: embedding
 * lookup, the output multiplier, repacking of int8 weights that carry a QuantMultA, layer-norm
 * vectors, affine products, embedding rows and logits. int8 items hold their values followed by a
 * 4-byte float quant multiplier, float32 items hold raw floats, and the config is a
 * special:model.yml item holding text. Packed results are compared with the ops reference
 * functions. Some construction problems come back as error results; others throw Fault, which
 * fault_of turns into its message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "compute/internal/ops.h"
#include "model/weights.h"

using namespace vantrel;

namespace {

ModelItem int8_item(std::string name, std::vector<std::int32_t> shape,
                    const std::vector<std::int8_t>& values, float qm, DType type = DType::Int8) {
    ModelItem it{std::move(name), type, std::move(shape), {}};
    // Values followed by the 4-byte multiplier, so 64 values make 68 bytes.
    it.data.resize(values.size() + 4);
    std::memcpy(it.data.data(), values.data(), values.size());
    std::memcpy(it.data.data() + values.size(), &qm, 4);
    return it;
}

ModelItem f32_item(std::string name, std::vector<std::int32_t> shape, const std::vector<float>& v) {
    ModelItem it{std::move(name), DType::Float32, std::move(shape), {}};
    it.data.resize(v.size() * 4);
    // Skips memcpy for an empty vector, whose data pointer may be null.
    if (!v.empty()) std::memcpy(it.data.data(), v.data(), it.data.size());
    return it;
}

ModelItem config_item(const std::string& text) {
    ModelItem it{"special:model.yml", DType::Int8, {std::int32_t(text.size())}, {}};
    it.data.assign(text.begin(), text.end());
    return it;
}

std::vector<std::int8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<std::int8_t> out(n);
    for (auto& v : out) v = std::int8_t(d(rng));
    return out;
}

std::vector<float> random_floats(std::size_t n, unsigned seed, float spread = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, spread);
    std::vector<float> out(n);
    for (auto& v : out) v = d(rng);
    return out;
}

// A shared embedding of `rows` x `dim` and the output multiplier: the least
// a model needs to load.
std::vector<ModelItem> minimal_items(std::int32_t rows, std::int32_t dim, unsigned seed = 1) {
    std::vector<ModelItem> items;
    // Quant multiplier 50 for the embedding and output multiplier 30, which give the 1 / (30 * 50)
    // out_unquant checked later.
    items.push_back(int8_item("Wemb", {rows, dim}, random_bytes(std::size_t(rows * dim), seed), 50.0f));
    items.push_back(f32_item("none_QuantMultA", {1}, {30.0f}));
    return items;
}

Weights load(std::vector<ModelItem> items) {
    auto w = Weights::create(Model{std::move(items)});
    // A failed load throws runtime_error, which fault_of does not catch, so it fails the test.
    if (!w) throw std::runtime_error(w.error().message);
    return std::move(*w);
}

std::string load_error(std::vector<ModelItem> items) {
    auto w = Weights::create(Model{std::move(items)});
    return w ? std::string("(loaded)") : w.error().message;
}

std::string fault_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fault& e) {
        return e.what();
    }
    return "(no fault)";
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

// Defaults to 384 when no line gives a usable value. A value that is fractional, negative, a bare
// sign, out of range, a list or followed by a comment is passed over, and the next line with the
// key is tried. A leading plus, surrounding blanks and a space before the colon are accepted, and
// 2^64-1 still fits.
TEST(Config, ParsesEachKeyFromItsFirstUsableLine) {
    struct Case {
        const char* text;
        std::uint64_t dim_emb;
    };
    const Case cases[] = {
        {"", 384},
        {"dim-emb: 256", 256},
        {"dim-emb: +512\n", 512},
        {"dim-emb: 512.0\ndim-emb: 256\n", 256},
        {"dim-emb: -1\n", 384},
        {"dim-emb: +\ndim-emb: 12", 12},
        {"  dim-emb: 256  \r\n", 256},
        {"dim-embx: 5\n", 384},
        {"dim-emb : 7\n", 7},
        {"dim-emb:\n  - 5\n", 384},
        {"dim-emb: [32, 32]\n", 384},
        {"dim-emb: 99999999999999999999\ndim-emb: 40\n", 40},
        {"dim-emb: 18446744073709551615", 18446744073709551615ull},
        {"dim-emb: 256 # width\ndim-emb: 128", 128},
        {"\xc2\xa0\xe3\x80\x80" "dim-emb:\xe2\x80\x83" "300\xc2\x85\n", 300},
        {"dim-emb: 256\r", 256},  // the last line has no line feed: its carriage return is white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Config::parse(c.text).dim_emb, c.dim_emb) << c.text;
    }
    // A zero byte stays part of its line and spoils the number.
    EXPECT_EQ(Config::parse(std::string_view("dim-emb: 256\0", 13)).dim_emb, 384u);

    const Config all = Config::parse(
        "dim-emb: 16\ntransformer-heads: 2\nenc-depth: 3\ndec-depth: 1\n"
        "transformer-dim-ffn: 64\ndim-vocabs: 32000\n");
    EXPECT_EQ(all.dim_emb, 16u);
    EXPECT_EQ(all.heads, 2u);
    EXPECT_EQ(all.enc_depth, 3u);
    EXPECT_EQ(all.dec_depth, 1u);
    EXPECT_EQ(all.dim_ffn, 64u);
    EXPECT_EQ(all.vocab, 32000u);
    // Defaults for an empty config: 8 heads, 6 encoder and 4 decoder layers, feed-forward width
    // 1536, and vocab 0.
    const Config none = Config::parse("");
    EXPECT_EQ(none.heads, 8u);
    EXPECT_EQ(none.enc_depth, 6u);
    EXPECT_EQ(none.dec_depth, 4u);
    EXPECT_EQ(none.dim_ffn, 1536u);
    EXPECT_EQ(none.vocab, 0u);
}

// With no usable dim-vocabs, the vocab size comes from the embedding's 10 rows. A single Wemb
// serves as both the source and the target embedding.
TEST(Weights, DefaultsAndVocabularyFromTheEmbedding) {
    Weights w = load(minimal_items(10, 16));
    EXPECT_EQ(w.config.dim_emb, 384u);
    EXPECT_EQ(w.config.dec_depth, 4u);
    EXPECT_EQ(w.config.vocab, 10u);
    EXPECT_EQ(w.emb_rows, 10u);
    EXPECT_EQ(w.emb_dim, 16u);
    EXPECT_EQ(w.tgt_emb_name, "Wemb");
    EXPECT_EQ(w.src_emb_name, "Wemb");

    auto items = minimal_items(10, 16);
    items.push_back(config_item("dim-vocabs: 32000\n"));
    EXPECT_EQ(load(std::move(items)).config.vocab, 32000u);
    items = minimal_items(10, 16);
    items.push_back(config_item("dim-vocabs:\n  - 7\n  - 7\n"));
    // A list value for dim-vocabs is not parsed, so the embedding rows are used again.
    EXPECT_EQ(load(std::move(items)).config.vocab, 10u);
}

TEST(Weights, ConstructionFailures) {
    auto with = [](std::function<void(std::vector<ModelItem>&)> edit) {
        auto items = minimal_items(4, 16);
        edit(items);
        return load_error(std::move(items));
    };
    // Without Wemb, decoder_Wemb is required; decoder_Wemb alone then requires encoder_Wemb.
    EXPECT_EQ(with([](auto& it) { it[0].name = "other"; }), "model has no decoder_Wemb");
    EXPECT_EQ(with([](auto& it) { it[0].name = "decoder_Wemb"; }), "model has no encoder_Wemb");
    EXPECT_EQ(with([](auto& it) { it[0].shape.clear(); }), "embedding has no shape");
    EXPECT_EQ(with([](auto& it) { it[0].shape = {4, 0}; }),
              "embedding's last dimension must be positive, got 0");
    EXPECT_EQ(with([](auto& it) { it[0].shape = {-4, -16}; }),
              "embedding's last dimension must be positive, got -16");
    EXPECT_EQ(with([](auto& it) { it[0].dtype = DType::Float32; }),
              "requested int8 view of a float32 tensor");
    // The 4 x 16 embedding needs 64 + 4 = 68 bytes, so 67 is reported as truncated.
    EXPECT_EQ(with([](auto& it) { it[0].data.resize(64 + 3); }),
              "trace ended mid-record (truncated)");
    // A shape whose element count far exceeds the data is reported as truncated.
    EXPECT_EQ(with([](auto& it) { it[0].shape = {2147483647, 2147483647, 16}; }),
              "trace ended mid-record (truncated)");
    EXPECT_EQ(with([](auto& it) {
                  it[0].name = "decoder_Wemb";
                  it.push_back(f32_item("encoder_Wemb", {4, 16}, std::vector<float>(64)));
              }),
              "requested int8 view of a float32 tensor");
}

TEST(Weights, OutputMultiplierFaultsAreFaults) {
    auto items = minimal_items(4, 16);
    items.erase(items.begin() + 1);
    // Each of these throws Fault, which load does not turn into an error result.
    EXPECT_EQ(fault_of([&] { load(items); }), "model has no output-projection QuantMultA");
    auto alpha = items;
    alpha.push_back(f32_item("decoder_Wemb_QuantMultA", {1}, {3.0f}));
    EXPECT_EQ(fault_of([&] { load(alpha); }),
              "intgemm8 alpha scalar: requested int8 view of a float32 tensor");
    alpha = items;
    alpha.push_back(int8_item("decoder_Wemb_QuantMultA", {1}, {-64}, 128.0f));
    alpha.back().data.resize(3);
    EXPECT_EQ(fault_of([&] { load(alpha); }),
              "intgemm8 alpha quant mult: trace ended mid-record (truncated)");
}

TEST(Weights, OutputMultiplierChoice) {
    auto items = minimal_items(4, 16);
    items[1] = int8_item("none_QuantMultA", {1}, {5}, 1.0f);  // not float32: passed over
    items.push_back(int8_item("decoder_Wemb_QuantMultA", {1}, {-64}, 128.0f, DType::IntGemm8));
    // -64 with multiplier 128 gives -64 / 128 = -0.5.
    EXPECT_EQ(load(items).out_quant_mult_a, -0.5f);
    EXPECT_EQ(read_output_qa(Model{items}), -0.5f);
    // The first non-empty float32 none_QuantMultA wins over the alpha; int8 or empty ones fall
    // through to it.
    items[1] = f32_item("none_QuantMultA", {1}, {}) ;  // empty: passed over too
    EXPECT_EQ(read_output_qa(Model{items}), -0.5f);
    items[1] = f32_item("none_QuantMultA", {1}, {12.5f});
    EXPECT_EQ(read_output_qa(Model{items}), 12.5f);
}

// Only "packed" qualifies: int8, two dimensions, a float32 multiplier and a shape the kernel
// accepts. Shape {32, 8} packs as k = 32, n = 8, and unquant = 1 / (10 * 20). The candidates
// without a multiplier, with 24 rows, with an int8 multiplier or with one dimension keep their
// bytes.
TEST(Weights, RepacksWeightsWithMultipliersAndReleasesTheirBytes) {
    auto items = minimal_items(4, 32);
    items.push_back(int8_item("packed", {32, 8}, random_bytes(256, 2), 20.0f));
    items.push_back(f32_item("packed_QuantMultA", {1}, {10.0f}));
    items.push_back(int8_item("no_multiplier", {32, 8}, random_bytes(256, 3), 20.0f));
    items.push_back(int8_item("narrow", {24, 8}, random_bytes(192, 4), 20.0f));
    items.push_back(f32_item("narrow_QuantMultA", {1}, {10.0f}));
    items.push_back(int8_item("int8_multiplier", {32, 8}, random_bytes(256, 5), 20.0f));
    items.push_back(int8_item("int8_multiplier_QuantMultA", {1}, {1}, 1.0f));
    items.push_back(int8_item("vector", {256}, random_bytes(256, 6), 20.0f));
    items.push_back(f32_item("vector_QuantMultA", {1}, {10.0f}));
    Weights w = load(items);
    EXPECT_EQ(w.affine_weights.size(), 1u);
    ASSERT_TRUE(w.affine_weights.contains("packed"));
    const AffineWeight& aw = w.affine_weights.find("packed")->second;
    EXPECT_EQ(aw.b.n(), 8u);
    EXPECT_EQ(aw.b.k(), 32u);
    EXPECT_EQ(aw.quant_mult_a, 10.0f);
    EXPECT_EQ(aw.unquant, 1.0f / (10.0f * 20.0f));
    EXPECT_TRUE(w.model.get("packed")->data.empty());
    for (const char* kept : {"no_multiplier", "narrow", "int8_multiplier", "vector"})
        EXPECT_FALSE(w.model.get(kept)->data.empty()) << kept;
    // The output matrix is packed and its bytes released (width 32); a width
    // the kernel refuses keeps them.
    EXPECT_TRUE(w.out_b.has_value());
    EXPECT_TRUE(w.model.get("Wemb")->data.empty());
    // A width of 20 is refused, so the embedding stays unpacked and keeps its bytes.
    Weights narrow = load(minimal_items(4, 20));
    EXPECT_FALSE(narrow.out_b.has_value());
    EXPECT_FALSE(narrow.model.get("Wemb")->data.empty());
    // A weight of three dimensions with a multiplier cannot be packed as n x k.
    items.push_back(int8_item("cube", {16, 2, 2}, random_bytes(64, 7), 20.0f));
    items.push_back(f32_item("cube_QuantMultA", {1}, {10.0f}));
    // Three dimensions with a multiplier throw Fault instead of being skipped.
    EXPECT_NE(fault_of([&] { load(items); }).find("B length must be n * k"), std::string::npos);
}

TEST(Weights, OutputBiasIsPreparedOverTheEmbedding) {
    auto items = minimal_items(4, 16);
    const std::vector<float> raw = {0.5f, -1.0f, 2.0f, 0.25f};
    items.push_back(f32_item("decoder_ff_logit_out_b", {1, 4}, raw));
    Weights w = load(items);
    // 1 / (30 * 50) = 1 / 1500, from the output multiplier and the embedding's quant multiplier.
    const float unquant = 1.0f / (30.0f * 50.0f);
    auto emb = items[0].as_int8();
    EXPECT_EQ(w.out_unquant, unquant);
    EXPECT_EQ(w.out_bias, ops::prepare_bias(emb->values, 4, 16, raw, unquant));
    // A bias of the wrong length is a fault; one that is not float32 is ignored.
    items.back() = f32_item("decoder_ff_logit_out_b", {1, 3}, {1, 2, 3});
    EXPECT_NE(fault_of([&] { load(items); }).find("raw_bias length must be n"), std::string::npos);
    // A non-float32 bias counts as all zeros.
    items.back() = int8_item("decoder_ff_logit_out_b", {1, 4}, {1, 2, 3, 4}, 1.0f);
    EXPECT_EQ(load(items).out_bias,
              ops::prepare_bias(emb->values, 4, 16, std::vector<float>(4, 0.0f), unquant));
}

// layer_norm(p) reads p_ln_scale and an optional p_ln_bias, both float32 only, and a later item
// replaces an earlier one. Only a float32 bias exists for the empty prefix, and it still yields a
// result with an empty scale.
TEST(Weights, LayerNormVectorsByPrefix) {
    auto items = minimal_items(4, 16);
    items.push_back(f32_item("a_ln_scale", {2}, {1, 2}));
    items.push_back(f32_item("a_ln_bias", {2}, {3, 4}));
    items.push_back(f32_item("b_ln_scale", {1}, {5}));
    items.push_back(f32_item("b_ln_scale", {1}, {6}));  // a later value replaces
    items.push_back(int8_item("c_ln_scale", {1}, {1}, 1.0f));  // not float32: ignored
    items.push_back(f32_item("_ln_bias", {1}, {7}));
    Weights w = load(items);
    auto a = w.layer_norm("a");
    ASSERT_TRUE(a && a->bias);
    EXPECT_EQ(std::vector<float>(a->scale.begin(), a->scale.end()), (std::vector<float>{1, 2}));
    EXPECT_EQ(std::vector<float>(a->bias->begin(), a->bias->end()), (std::vector<float>{3, 4}));
    auto b = w.layer_norm("b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->bias);
    EXPECT_EQ(b->scale[0], 6.0f);
    EXPECT_FALSE(w.layer_norm("c"));
    auto empty = w.layer_norm("");
    ASSERT_TRUE(empty && empty->bias);
    EXPECT_TRUE(empty->scale.empty());
}

// Packed and unpacked weights compute the same formula, and the bias named
// by the first call of a packed weight stays.
TEST(Weights, AffineWays) {
    // x is 3 x 32 and the weight is 32 x 5, so each result has 15 values.
    const std::uint64_t k = 32, n = 5, rows = 3;
    auto bytes = random_bytes(n * k, 11);
    const std::vector<float> file_bias = random_floats(n, 12);
    const auto x = random_floats(rows * k, 13, 2.0f);
    auto items = minimal_items(4, 16);
    for (const char* name : {"w", "u"}) {
        items.push_back(int8_item(name, {std::int32_t(k), std::int32_t(n)}, bytes, 40.0f));
        items.push_back(f32_item(std::string(name) + "_QuantMultA", {1}, {25.0f}));
    }
    items.push_back(f32_item("bias", {1, std::int32_t(n)}, file_bias));
    Weights w = load(items);
    // "u" is the same matrix left unpacked, as the kernel leaves a width it refuses.
    w.affine_weights.erase("u");
    // Items are Wemb, none_QuantMultA, w, w_QuantMultA, u, u_QuantMultA, bias, so size - 3 = 4 is
    // u. Restoring its bytes makes it look like a weight the kernel left unpacked.
    w.model.items[w.model.items.size() - 3] = int8_item("u", {std::int32_t(k), std::int32_t(n)}, bytes, 40.0f);

    // 1 / (25 * 40) = 1 / 1000.
    const float unquant = 1.0f / (25.0f * 40.0f);
    auto expected = ops::intgemm_affine(ops::prepare_a(x, 25.0f), rows, k, bytes, n,
                                        ops::prepare_bias(bytes, n, k, file_bias, unquant), unquant);
    auto unpacked = w.affine("u", x, rows, "bias");
    auto packed = w.affine("w", x, rows, "bias");
    ASSERT_EQ(packed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bits(unpacked[i]), bits(expected[i]));
        EXPECT_EQ(packed[i], expected[i]);  // a zero may differ in sign only
    }
    // The first call fixed the bias: later calls without a name still add it.
    EXPECT_EQ(w.affine("w", x, rows, nullptr), packed);
    // A missing bias: left out by the packed way, a fault for the unpacked one.
    Weights fresh = load(items);
    // A fresh load, so no bias is fixed yet. An absent bias on the packed way matches a reference
    // with a zero bias.
    auto no_bias = fresh.affine("w", x, rows, "absent");
    auto zero_bias = ops::intgemm_affine(ops::prepare_a(x, 25.0f), rows, k, bytes, n,
                                         ops::prepare_bias(bytes, n, k, std::vector<float>(n), unquant),
                                         unquant);
    EXPECT_EQ(no_bias, zero_bias);
    EXPECT_EQ(fault_of([&] { w.affine("u", x, rows, "absent"); }), "missing bias absent");
    EXPECT_EQ(fault_of([&] { w.affine("nothing", x, rows, nullptr); }), "missing weight nothing");
    // 10 values cannot be 3 rows of 32.
    EXPECT_NE(fault_of([&] { w.affine("w", std::span(x).first(10), rows, nullptr); })
                  .find("A length must be m * k"),
              std::string::npos);
    EXPECT_NE(fault_of([&] { w.affine("u", std::span(x).first(10), rows, nullptr); })
                  .find("A length must be m * k"),
              std::string::npos);
}

// Faults in order: a one-dimensional weight, a float32 weight, 6 bytes where 4 values need 8, a
// missing multiplier, and a negative dimension.
TEST(Weights, UnpackedWeightFaults) {
    auto items = minimal_items(4, 16);
    items.push_back(int8_item("flat", {32}, random_bytes(32, 1), 1.0f));
    items.push_back(f32_item("flat_QuantMultA", {1}, {1.0f}));
    items.push_back(f32_item("floaty", {2, 2}, {1, 2, 3, 4}));
    items.push_back(int8_item("short", {2, 2}, {1, 2, 3, 4}, 1.0f));
    items.back().data.resize(6);
    items.push_back(int8_item("no_qa", {24, 2}, random_bytes(48, 2), 1.0f));
    items.push_back(int8_item("negative", {24, -1}, random_bytes(24, 3), 1.0f));
    items.push_back(f32_item("negative_QuantMultA", {1}, {1.0f}));
    Weights w = load(items);
    std::vector<float> x(48, 0.5f);
    EXPECT_EQ(fault_of([&] { w.affine("flat", x, 1, nullptr); }),
              "weight flat has 1 dimensions, needs 2");
    EXPECT_EQ(fault_of([&] { w.affine("floaty", x, 1, nullptr); }),
              "int8 weight: requested int8 view of a float32 tensor");
    EXPECT_EQ(fault_of([&] { w.affine("short", x, 1, nullptr); }),
              "weight quant mult: trace ended mid-record (truncated)");
    EXPECT_EQ(fault_of([&] { w.affine("no_qa", x, 2, nullptr); }), "missing no_qa_QuantMultA");
    // Dimensions no data backs fault before anything is sized by them.
    EXPECT_EQ(fault_of([&] { w.affine("negative", std::span(x).first(24), 1, nullptr); }),
              "int8 weight: trace ended mid-record (truncated)");
}

TEST(Weights, EmbeddingRows) {
    // Packed shared embedding: rows come back from the packed matrix.
    auto bytes = random_bytes(3 * 16, 21);
    std::vector<ModelItem> items;
    items.push_back(int8_item("Wemb", {3, 16}, bytes, 50.0f));
    items.push_back(f32_item("none_QuantMultA", {1}, {30.0f}));
    Weights w = load(items);
    ASSERT_TRUE(w.out_b);
    std::vector<float> out(20, -7.0f);
    // Row 2 is bytes 32..47, each scaled by 0.5. Only the first 16 of the 20 slots are written,
    // and the last 4 keep -7.
    w.dequant_row_into("Wemb", 2, out, 0.5f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0.5f * float(bytes[32 + i]));
    for (int i = 16; i < 20; ++i) EXPECT_EQ(out[i], -7.0f);
    std::vector<float> four(4);
    w.dequant_row_into("Wemb", 1, four, 2.0f);
    // A 4-slot output takes just the first 4 values of row 1.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], 2.0f * float(bytes[16 + i]));
    EXPECT_EQ(fault_of([&] { w.dequant_row_into("Wemb", 3, out, 1.0f); }),
              "row id 3 out of range (n = 3)");
    std::vector<std::int8_t> row(16);
    EXPECT_TRUE(w.output_wemb_int8_row(1, row));
    EXPECT_TRUE(std::equal(row.begin(), row.end(), bytes.begin() + 16));

    // Unpacked separate embeddings (width 8): read from the model's bytes.
    auto src = random_bytes(5 * 8, 22), tgt = random_bytes(5 * 8, 23);
    items.clear();
    items.push_back(int8_item("encoder_Wemb", {5, 8}, src, 50.0f));
    items.push_back(int8_item("decoder_Wemb", {5, 8}, tgt, 40.0f));
    items.push_back(f32_item("none_QuantMultA", {1}, {30.0f}));
    Weights u = load(items);
    // Each embedding's dequant factor is the reciprocal of its quant multiplier.
    EXPECT_EQ(u.src_emb_dequant, 1.0f / 50.0f);
    EXPECT_EQ(u.tgt_emb_dequant, 1.0f / 40.0f);
    std::vector<float> ten(10, 9.0f);
    u.dequant_row_into("encoder_Wemb", 4, ten, 0.25f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ten[i], 0.25f * float(src[32 + i]));
    EXPECT_EQ(ten[8], 9.0f);
    EXPECT_EQ(ten[9], 9.0f);
    std::vector<std::int8_t> r8(8);
    EXPECT_TRUE(u.output_wemb_int8_row(4, r8));
    EXPECT_TRUE(std::equal(r8.begin(), r8.end(), tgt.begin() + 32));
    EXPECT_NE(fault_of([&] { u.dequant_row_into("encoder_Wemb", 5, ten, 1.0f); }), "(no fault)");
    EXPECT_NE(fault_of([&] { u.output_wemb_int8_row(5, r8); }), "(no fault)");
    EXPECT_EQ(fault_of([&] { u.dequant_row_into("absent", 0, ten, 1.0f); }), "embedding param absent");

    // Full logits: the packed and the unpacked output matrix agree with the reference.
    const auto h = random_floats(2 * 8, 24);
    std::vector<float> logits;
    u.full_logits_batch_into(h, 2, logits);
    EXPECT_EQ(logits, ops::intgemm_affine(ops::prepare_a(h, 30.0f), 2, 8, tgt, 5, u.out_bias,
                                          u.out_unquant));
    const auto h16 = random_floats(16, 25);
    w.full_logits_batch_into(h16, 1, logits);
    EXPECT_EQ(logits, ops::intgemm_affine(ops::prepare_a(h16, 30.0f), 1, 16, bytes, 3, w.out_bias,
                                          w.out_unquant));
}

// System errors carry the strerror text and the errno number. Seven zero bytes are too short for a
// record.
TEST(Weights, LoadReportsTheSystemError) {
    auto w = Weights::load("/nonexistent/model.bin");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "i/o error reading trace: No such file or directory (os error 2)");
    auto dir = Weights::load("/");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, "i/o error reading trace: Is a directory (os error 21)");
    auto bad = Weights::from_bytes(std::vector<std::uint8_t>(7));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "trace ended mid-record (truncated)");
}

// A layer is set only when guided-alignment names something other than "none". "last" and an
// absent layer key both give dec-depth, an explicit 2 is kept, and 0 gives none. The
// guided-alignment-cost key does not count.
TEST(Config, GuidedAlignmentNamesTheLayerItTrained) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> layer;
    };
    const Case cases[] = {
        {"dec-depth: 3\n", std::nullopt},
        {"dec-depth: 3\nguided-alignment: none\n", std::nullopt},
        {"dec-depth: 3\nguided-alignment: align.txt\n", 3},
        {"dec-depth: 3\nguided-alignment: align.txt\ntransformer-guided-alignment-layer: last\n", 3},
        {"dec-depth: 3\nguided-alignment: align.txt\ntransformer-guided-alignment-layer: 2\n", 2},
        {"dec-depth: 3\nguided-alignment: align.txt\ntransformer-guided-alignment-layer: 0\n", std::nullopt},
        {"guided-alignment-cost: ce\ndec-depth: 2\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Config::parse(c.text).guided_alignment_layer, c.layer) << c.text;
}
