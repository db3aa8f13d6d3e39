/*
 * Builds tiny engines from hand-made models: a config text, an int8 embedding with a trailing
 * float multiplier, and one float item. It checks which configurations are refused and with what
 * message. Other tests read the positional tables, the embedding output, vocabulary sharing, the
 * shortlist and the alignment heads through EngineAccess, and load the same model from bytes and
 * from files. same_path and the buffer-reusing layer normalisation are compared against their
 * expected results. fault_of turns thrown Faults into message strings for comparison.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "compute/internal/ops.h"
#include "engine/engine.h"
#include "engine/internal/engine_access.h"

using namespace vantrel;

namespace {

// An int8 tensor of `count` bytes, each holding i*37+11 truncated to a byte, followed by the float
// multiplier `qm` in 4 trailing bytes.
ModelItem int8_item(std::string name, std::vector<std::int32_t> shape, std::size_t count, float qm) {
    ModelItem it{std::move(name), DType::Int8, std::move(shape), {}};
    it.data.resize(count + 4);
    for (std::size_t i = 0; i < count; ++i) it.data[i] = std::uint8_t(i * 37 + 11);
    std::memcpy(it.data.data() + count, &qm, 4);
    return it;
}

ModelItem f32_item(std::string name, float v) {
    ModelItem it{std::move(name), DType::Float32, {1}, {}};
    it.data.resize(4);
    std::memcpy(it.data.data(), &v, 4);
    return it;
}

// The configuration text is stored as an int8 item whose only dimension is its byte length.
ModelItem config_item(const std::string& text) {
    ModelItem it{"special:model.yml", DType::Int8, {std::int32_t(text.size())}, {}};
    it.data.assign(text.begin(), text.end());
    return it;
}

// Builds the config, a three-row embedding `width` wide and a float item. A Weights::create
// failure throws, so the tests see only the engine's own refusals.
Weights weights(const std::string& config, std::int32_t width) {
    std::vector<ModelItem> items;
    items.push_back(config_item(config));
    items.push_back(int8_item("Wemb", {3, width}, std::size_t(3 * width), 20.0f));
    items.push_back(f32_item("none_QuantMultA", 10.0f));
    auto w = Weights::create(Model{std::move(items)});
    if (!w) throw std::runtime_error(w.error().message);
    return std::move(*w);
}

// Both vocabularies are built from empty bytes, and the accepted configurations still produce an
// engine with them.
Result<Engine> engine(const std::string& config, std::int32_t width) {
    return Engine::create(weights(config, width), SpmVocab::from_bytes(std::string_view()),
                          SpmVocab::from_bytes(std::string_view()));
}

// Serialises the same three items in the container layout read by Engine::from_bytes. All integers
// are little-endian, header fields are u64, and shape dimensions are 4-byte words.
std::vector<std::uint8_t> container(const std::string& config, std::int32_t width) {
    // version, count, headers, names, shapes, padding, data
    std::vector<ModelItem> items;
    items.push_back(config_item(config));
    items.push_back(int8_item("Wemb", {3, width}, std::size_t(3 * width), 20.0f));
    items.push_back(f32_item("none_QuantMultA", 10.0f));
    std::vector<std::uint8_t> out;
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    u64(1);
    u64(items.size());
    for (auto& it : items) {
        // Each item's header holds its name length, dtype, dimension count and data length in
        // bytes.
        u64(it.name.size());
        u64(std::uint64_t(it.dtype));
        u64(it.shape.size());
        u64(it.data.size());
    }
    for (auto& it : items) out.insert(out.end(), it.name.begin(), it.name.end());
    for (auto& it : items)
        for (std::int32_t d : it.shape)
            for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(std::uint32_t(d) >> (8 * i)));
    u64(0);
    for (auto& it : items) out.insert(out.end(), it.data.begin(), it.data.end());
    return out;
}

// A SentencePiece model of the three special pieces (<unk>, <s>, </s>), the
// last scored `score`: a vocabulary covering a three-row embedding.
std::vector<std::uint8_t> special_vocab(float score) {
    std::vector<std::uint8_t> out;
    // Each piece's fields are built in m, then appended to out behind a tag byte and m's length
    // written as a single byte.
    auto piece = [&](const std::string& text, float piece_score, std::uint8_t type) {
        std::vector<std::uint8_t> m = {0x0a, std::uint8_t(text.size())};
        m.insert(m.end(), text.begin(), text.end());
        m.push_back(0x15);  // field 2, fixed32
        const auto bits = std::bit_cast<std::uint32_t>(piece_score);
        for (int i = 0; i < 4; ++i) m.push_back(std::uint8_t(bits >> (8 * i)));
        m.insert(m.end(), {0x18, type});  // field 3, varint
        out.insert(out.end(), {0x0a, std::uint8_t(m.size())});
        out.insert(out.end(), m.begin(), m.end());
    };
    piece("<unk>", 0.0f, 2);
    piece("<s>", 0.0f, 3);
    piece("</s>", score, 3);
    return out;
}

// Runs f and returns the message of any Fault it throws, or "(no fault)". Other exceptions
// propagate out of the test.
std::string fault_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fault& e) {
        return e.what();
    }
    return "(no fault)";
}

}  // namespace

TEST(Engine, RefusesConfigurationsNoComputationCanRunOn) {
    struct Case {
        std::string config;
        std::int32_t width;
        std::string message;
    };
    // dim-emb 0 with a 16-wide embedding reports the parity rule rather than the mismatch, so
    // parity is checked first. 18 with two heads passes, and so does 16 with sixteen heads (one
    // column per head). The huge value is quoted whole.
    const Case cases[] = {
        {"dim-emb: 2\ntransformer-heads: 1\n", 2, "dim-emb must be an even number of at least 4, got 2"},
        {"dim-emb: 3\ntransformer-heads: 1\n", 3, "dim-emb must be an even number of at least 4, got 3"},
        {"dim-emb: 0\n", 16, "dim-emb must be an even number of at least 4, got 0"},
        {"dim-emb: 18\ntransformer-heads: 2\n", 18, ""},
        {"dim-emb: 17\ntransformer-heads: 1\n", 17, "dim-emb must be an even number of at least 4, got 17"},
        {"dim-emb: 16\ntransformer-heads: 0\n", 16, "transformer-heads must not be 0"},
        {"dim-emb: 16\ntransformer-heads: 3\n", 16, "dim-emb 16 is not divisible by transformer-heads 3"},
        {"dim-emb: 16\ntransformer-heads: 4\ntransformer-dim-ffn: 0\n", 16,
         "transformer-dim-ffn must not be 0"},
        {"dim-emb: 32\ntransformer-heads: 4\n", 16, "dim-emb 32 does not match the embedding width 16"},
        {"dim-emb: 1000000000000\ntransformer-heads: 4\n", 16,
         "dim-emb 1000000000000 does not match the embedding width 16"},
        {"dim-emb: 16\ntransformer-heads: 16\n", 16, ""},
    };
    for (const auto& c : cases) {
        auto e = engine(c.config, c.width);
        // An accepted engine maps to the empty string, which is the expected message of the
        // passing cases.
        EXPECT_EQ(e ? std::string() : e.error().message, c.message) << c.config;
    }
}

TEST(Engine, PositionalTables) {
    // Only dim-emb is given, so every other size takes the default checked at the end.
    auto e = engine("dim-emb: 384\n", 384);
    ASSERT_TRUE(e);
    // The two column halves share frequencies falling geometrically from 1 to 1e-4. The second
    // half has phase pi/2, which turns its sines into cosines.
    auto f = EngineAccess::pos_freq(*e);
    auto p = EngineAccess::pos_phase(*e);
    ASSERT_EQ(f.size(), 384u);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[191], 1e-4f);
    EXPECT_EQ(f[192], 1.0f);
    EXPECT_EQ(f[383], 1e-4f);
    EXPECT_EQ(p[191], 0.0f);
    EXPECT_EQ(p[192], 1.5707964f);
    for (int i = 0; i < 192; ++i) {
        // For example, column 0 is 1e-4^0 = 1 and column 191 is 1e-4^1. Equality is exact, so the
        // table must come from this same pow expression.
        EXPECT_EQ(f[i], std::pow(1e-4f, float(i) / 191.0f));
        EXPECT_EQ(f[i + 192], f[i]);
    }
    EXPECT_EQ(EngineAccess::config(*e).dim_emb, 384u);
    // The defaults are 8 heads, 6 encoder and 4 decoder layers, and a feed-forward width of 4 ×
    // 384 = 1536.
    EXPECT_EQ(EngineAccess::config(*e).heads, 8u);
    EXPECT_EQ(EngineAccess::config(*e).enc_depth, 6u);
    EXPECT_EQ(EngineAccess::config(*e).dec_depth, 4u);
    EXPECT_EQ(EngineAccess::config(*e).dim_ffn, 1536u);
}

TEST(Engine, EmbeddingScalesRowsAndAddsPositions) {
    auto e = engine("dim-emb: 16\ntransformer-heads: 2\n", 16);
    ASSERT_TRUE(e);
    const Weights& w = EngineAccess::weights(*e);
    const std::uint32_t ids[3] = {2, 0, 1};
    // Embedding rows are scaled by sqrt(dim-emb) = 4.
    const float s = std::sqrt(16.0f);
    // The positional terms are kept in a table for the positions the
    // searches meet and computed on the spot past it: starts before, inside
    // and across the table's blocks and its end (256), some met twice, so
    // a term read from a block filled by an earlier call, or one computed
    // past the table, must still be the direct expression's bits.
    for (std::uint64_t start : {7u, 30u, 7u, 254u, 255u, 256u, 1000u, 30u}) {
        // Three spare slots after the 48 outputs, preset to 5, catch any write past the three
        // rows.
        std::vector<float> out(3 * 16 + 3, 5.0f);
        EngineAccess::embed_into(*e, ids, start, true, out);
        for (int r = 0; r < 3; ++r) {
            std::vector<float> row(16);
            w.dequant_row_into("Wemb", ids[r], row, w.tgt_emb_dequant);
            for (int c = 0; c < 16; ++c) {
                // Row r's positional term is sin(freq × (start + r) + phase), and it is compared
                // bit for bit.
                const float want = (s * row[c]) + std::sin((EngineAccess::pos_freq(*e)[c] * float(start + r)) +
                                                           EngineAccess::pos_phase(*e)[c]);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r * 16 + c]), std::bit_cast<std::uint32_t>(want))
                    << "position " << start + r << " column " << c;
            }
        }
        EXPECT_EQ(out[48], 5.0f);
    }
    std::vector<float> out(16);
    const std::uint32_t bad[1] = {3};
    // Id 3 in a three-row embedding faults, and the message gives the row count.
    EXPECT_EQ(fault_of([&] { EngineAccess::embed_into(*e, bad, 0, false, out); }), "row id 3 out of range (n = 3)");
}

TEST(Engine, FromBytesAndLoad) {
    // No layers: the embedding is every tensor this configuration implies.
    const auto model = container("dim-emb: 16\ntransformer-heads: 2\nenc-depth: 0\ndec-depth: 0\n", 16);
    // The two vocabularies differ only in the </s> score.
    const std::vector<std::uint8_t> a = special_vocab(0.0f), b = special_vocab(1.0f);
    auto same = Engine::from_bytes(model, a, a);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_TRUE(EngineAccess::shared_vocab(*same));
    auto differ = Engine::from_bytes(model, a, b);
    ASSERT_TRUE(differ);
    EXPECT_FALSE(EngineAccess::shared_vocab(*differ));
    // The first 20 bytes hold the version, the count and half of the first header, so the parse
    // fails as truncated.
    auto bad = Engine::from_bytes(std::span(model).first(20), a, a);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "trace ended mid-record (truncated)");

    // A per-process directory under the system temp path, removed at the end of the test.
    const auto dir = std::filesystem::temp_directory_path() / ("engine_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    };
    const auto m = write("model.bin", model), v = write("vocab.spm", a), copy = write("copy.spm", a);
    // The same file spelt with a doubled slash still counts as shared. A byte-identical copy under
    // another name does not, so loading judges sharing by path.
    const std::string doubled = dir.string() + "//vocab.spm";
    auto loaded = Engine::load(m, v, doubled);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(EngineAccess::shared_vocab(*loaded));
    EXPECT_FALSE(EngineAccess::shortlist(*loaded));
    auto copied = Engine::load(m, v, copy);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(EngineAccess::shared_vocab(*copied));
    auto missing = Engine::load(m, v, (dir / "absent.spm").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // Both the model and the source vocabulary are absent, and the error reported is the model's.
    auto no_model = Engine::load((dir / "absent.bin").string(), (dir / "x").string(), v);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().message, "i/o error reading trace: No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

TEST(Engine, ShortlistIsAttachedAndReplaced) {
    auto e = engine("dim-emb: 16\ntransformer-heads: 2\n", 16);
    ASSERT_TRUE(e);
    // 48 zero bytes with a little-endian u64 at offset 16, which the engine reports back as
    // `first`.
    auto shortlist = [](std::uint64_t first) {
        std::vector<std::uint8_t> b(48, 0);
        for (int i = 0; i < 8; ++i) b[16 + i] = std::uint8_t(first >> (8 * i));
        return b;
    };
    // Attaching consumes the engine. A second attachment replaces the shortlist rather than
    // keeping the first.
    Engine with = std::move(*e).with_shortlist_bytes(shortlist(3));
    ASSERT_TRUE(EngineAccess::shortlist(with));
    EXPECT_EQ(EngineAccess::shortlist(with)->first, 3u);
    Engine again = std::move(with).with_shortlist_bytes(shortlist(5));
    EXPECT_EQ(EngineAccess::shortlist(again)->first, 5u);
    // 47 bytes, one short of the 48 above, must fault.
    EXPECT_NE(fault_of([&] { std::move(again).with_shortlist_bytes(std::vector<std::uint8_t>(47)); }),
              "(no fault)");
}

TEST(Engine, SamePath) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    // The comparison is lexical. Doubled slashes, a trailing slash and an inner ./ are ignored,
    // but absolute against relative differs, a leading ./ is kept and .. is not resolved.
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a//b", "/a/b", true},  {"/a/b/", "/a/b", true},
        {"a/./b", "a/b", true},     {"/a/b", "a/b", false},   {"/a/b", "/a/c", false},
        {"./a", "a", false},        {"/a/../b", "/b", false}, {"vocab", "vocab", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The _into form must write the same bytes as the allocating form. Its output buffer starts at the
// wrong size and holds stale 1.0s, and every mix of gamma length (1 or cols) and beta (absent, 1
// or cols) is tried.
TEST(Ops, LayerNormalizationIntoReusesADirtyBuffer) {
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 3.0f);
    auto floats = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& x : v) x = d(rng);
        return v;
    };
    const std::uint64_t rows = 3, cols = 13;
    const auto x = floats(rows * cols);
    std::vector<float> out(99, 1.0f);
    for (std::size_t glen : {std::size_t(1), std::size_t(cols)}) {
        const auto gamma = floats(glen);
        // A blen of -1 means no beta is passed.
        for (int blen : {-1, 1, int(cols)}) {
            std::optional<std::vector<float>> beta;
            if (blen >= 0) beta = floats(std::size_t(blen));
            std::optional<std::span<const float>> bv;
            if (beta) bv = std::span<const float>(*beta);
            ops::layer_normalization_into(x, gamma, bv, rows, cols, 1e-6f, out);
            auto want = ops::layer_normalization(x, gamma, bv, rows, cols, 1e-6f);
            ASSERT_EQ(out.size(), want.size());
            // memcmp compares bits, so even a difference in signed zero fails.
            EXPECT_EQ(std::memcmp(out.data(), want.data(), want.size() * 4), 0);
        }
    }
    const auto three = floats(3);
    // A gamma of length 3 with 13 columns is refused, and the message names `cols` literally.
    EXPECT_EQ(fault_of([&] { ops::layer_normalization_into(x, three, std::nullopt, rows, cols, 1e-6f, out); }),
              "gamma must be `cols` or 1 long, got 3");
    EXPECT_EQ(fault_of([&] {
                  // A valid one-long gamma isolates the beta check.
                  ops::layer_normalization_into(x, std::span(three).first(1), std::span<const float>(three),
                                           rows, cols, 1e-6f, out);
              }),
              "beta must be `cols` or 1 long, got 3");
}

TEST(Engine, AlignmentHeadsAreTheModelsChoice) {
    // Not trained for alignment: every head of the last layer.
    auto plain = engine("dim-emb: 8\ntransformer-heads: 2\ndec-depth: 2\n", 8);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->alignment_heads(), (AttentionHeads{2, {0, 1}}));
    // Trained with guided alignment: head 0 of the layer it names.
    auto guided = engine("dim-emb: 8\ntransformer-heads: 2\ndec-depth: 2\nguided-alignment: a.txt\n"
                         "transformer-guided-alignment-layer: 1\n", 8);
    ASSERT_TRUE(guided);
    EXPECT_EQ(guided->alignment_heads(), (AttentionHeads{1, {0}}));

    struct Case {
        AttentionHeads heads;
        const char* error;
    };
    const Case cases[] = {
        {{0, {0}}, "alignment layer 0 is not a decoder layer (1 to 2)"},
        {{3, {0}}, "alignment layer 3 is not a decoder layer (1 to 2)"},
        {{1, {}}, "alignment needs at least one head"},
        {{1, {2}}, "alignment head 2 is not one of the 2 heads, or is named twice"},
        {{1, {1, 1}}, "alignment head 1 is not one of the 2 heads, or is named twice"},
    };
    for (const auto& c : cases) {
        auto e = engine("dim-emb: 8\ntransformer-heads: 2\ndec-depth: 2\n", 8);
        // with_alignment_heads consumes the engine and returns a Result. Each bad choice is
        // refused with exactly its message.
        auto r = std::move(*e).with_alignment_heads(c.heads);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    auto e = engine("dim-emb: 8\ntransformer-heads: 2\ndec-depth: 2\n", 8);
    // Heads given as {1, 0} come back as {0, 1}, so the chosen heads are stored sorted.
    auto chosen = std::move(*e).with_alignment_heads({1, {1, 0}});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->alignment_heads(), (AttentionHeads{1, {0, 1}}));
}
