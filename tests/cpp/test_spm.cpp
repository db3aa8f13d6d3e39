/*
 * Tests the reading of a vocabulary model from raw protobuf bytes, its text normaliser, and its
 * encode and decode of text to piece ids. The helpers at the top write protobuf by hand, so each
 * test can state exactly which fields, wire types and damaged lengths SpmVocab::from_bytes
 * receives. Later tests fill Normalizer trie units directly to check the normaliser without any
 * model. The last section builds a slow reference segmenter out of public lookups (piece_id, type,
 * score, byte_piece, normalize_prefix). It then asserts that encode gives the same ids on random
 * vocabularies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/spm.h"

using vantrel::Normalizer;
using vantrel::PieceType;
using vantrel::SpmVocab;

namespace {

// ---- a minimal protobuf writer for hand-built models ----

std::string varint(std::uint64_t v) {
    // Base-128 varint, low seven bits first, with the high bit set while more bytes follow; e.g.
    // 300 gives 0xAC 0x02. The do-while makes 0 come out as the single byte 0x00.
    std::string out;
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    return out;
}
// A field key is the field number shifted left by three, OR'd with the wire type; e.g. key(1, 2)
// is the single byte 0x0A.
std::string key(int number, int wire) { return varint(std::uint64_t(number) << 3 | wire); }
// Wire type 2 (length-delimited): key, then the payload length as a varint, then the payload
// itself.
std::string bytes_field(int number, const std::string& payload) {
    return key(number, 2) + varint(payload.size()) + payload;
}
std::string varint_field(int number, std::uint64_t v) { return key(number, 0) + varint(v); }
// Copies the float's four in-memory bytes, for use after a wire-type-5 key.
std::string fixed32(float f) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &f, 4);
    return out;
}
// Writes v little-endian, byte k holding bits 8k..8k+7; e.g. u32(8) is 08 00 00 00.
std::string u32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(v >> (8 * k));
    return out;
}

// One piece to write; an empty type writes no field 3 at all, so the reader's default applies.
struct P {
    std::string text;
    float score = 0;
    std::optional<int> type = std::nullopt;
};

std::string piece_message(const P& p) {
    // Piece message: field 1 text, field 2 score as fixed32 (wire type 5), then an optional field
    // 3 type.
    std::string m = bytes_field(1, p.text) + key(2, 5) + fixed32(p.score);
    // Going through int64 sign-extends negative types, so -1 becomes a ten-byte varint with all 64
    // bits set.
    if (p.type) m += varint_field(3, std::uint64_t(std::int64_t(*p.type)));
    return m;
}

// Pieces go in as repeated field 1 of the model, and the normaliser spec as field 3 only when it
// is non-empty.
std::string model(const std::vector<P>& pieces, const std::string& normalizer = "") {
    std::string out;
    for (const auto& p : pieces) out += bytes_field(1, piece_message(p));
    if (!normalizer.empty()) out += bytes_field(3, normalizer);
    return out;
}

// Normaliser spec fields 3, 4 and 5; the tests read them back as add_dummy_prefix,
// remove_extra_whitespaces and escape_whitespaces.
std::string flags(bool dummy, bool extra, bool escape) {
    return varint_field(3, dummy) + varint_field(4, extra) + varint_field(5, escape);
}

// Values written to piece field 3; the reading tests check how each one maps to PieceType.
constexpr int NORMAL = 1, UNKNOWN = 2, CONTROL = 3, USER = 4, UNUSED = 5, BYTE = 6;

// Gives the usual first ids: 0 <unk>, 1 <s>, 2 </s>.
std::vector<P> specials() {
    return {{"<unk>", 0, UNKNOWN}, {"<s>", 0, CONTROL}, {"</s>", 0, CONTROL}};
}

// Lets a brace list be compared with encode's vector in EXPECT_EQ.
std::vector<std::uint32_t> ids(std::initializer_list<std::uint32_t> l) { return l; }

}  // namespace

// ---------------------------------------------------------------- reading ----

TEST(SpmRead, PiecesTextsScoresAndTypes) {
    // Split into two literals so that the hex escape \xFF does not swallow the following 'b'.
    const std::string bad_utf8 = "a\xFF" "b\xE4\xB8";
    const auto v = SpmVocab::from_bytes(model({
        {"x", -1.5f, NORMAL},
        {bad_utf8, 2.0f, UNKNOWN},
        {"c", 0, CONTROL},
        {"u", 0, USER},
        {"n", 0, UNUSED},
        {"<0x41>", 0, BYTE},
        {"z7", 0, 7},   // unknown type value
        {"z0", 0, 0},
        {"zneg", 0, -1},
        {"zabsent", 0, std::nullopt},
    }));
    // Pieces with odd or absent types still count, so all ten are present.
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v.piece(0), "x");
    EXPECT_EQ(v.score(0), -1.5f);
    // In piece text the lone 0xFF and the cut sequence E4 B8 each become a single U+FFFD.
    EXPECT_EQ(v.piece(1), "a\uFFFDb\uFFFD");
    EXPECT_EQ(v.score(1), 2.0f);
    // Type 7, 0, -1 and an absent type all read as Normal.
    const PieceType want[] = {PieceType::Normal, PieceType::Unknown, PieceType::Control,
                              PieceType::UserDefined, PieceType::Unused, PieceType::Byte,
                              PieceType::Normal, PieceType::Normal, PieceType::Normal,
                              PieceType::Normal};
    for (std::uint32_t id = 0; id < v.size(); ++id) EXPECT_EQ(v.type(id), want[id]) << id;
}

TEST(SpmRead, CharactersAreThoseOfNormalAndUserPieces) {
    const auto v = SpmVocab::from_bytes(model({
        {"<unk>", 0, UNKNOWN},
        {"</s>", 0, CONTROL},
        {"\u2581Zü", 0, NORMAL},
        {"rich", 0, NORMAL},
        {"€", 0, USER},
        {"<0xC5>", 0, BYTE},
        {"ß", 0, UNUSED},
    }));
    // Only Normal and UserDefined pieces add characters, and the ▁ marker is not one of them;
    // byte, control, unknown and unused pieces add none, so ß is missing.
    const std::set<std::string, std::less<>> want = {"Z", "ü", "r", "i", "c", "h", "€"};
    EXPECT_EQ(v.characters(), want);
}

TEST(SpmRead, SkipsUnlistedFieldsOfEveryWireType) {
    // Each unlisted field, and each listed number with the wrong wire type, is
    // passed over by its wire type; group markers and wire types 6, 7 carry
    // nothing beyond their key.
    const std::string noise = varint_field(9, 300) + key(10, 1) + "12345678" +
                              bytes_field(11, "\x0a\x03xyz") + key(12, 5) + "abcd" +
                              key(13, 3) + key(13, 4) + key(14, 6) + key(15, 7) +
                              varint_field(1, 5) + key(2, 1) + "12345678";
    // Noise sits between the piece's fields. The trailing bytes_field(3, "zz") has the wrong wire
    // type for the type field, so the varint type CONTROL stays.
    const std::string piece = noise + bytes_field(1, "ab") + noise + key(2, 5) + fixed32(-3) +
                              noise + varint_field(3, CONTROL) + bytes_field(3, "zz");
    // Field 3 = 0 clears add_dummy_prefix. Field 4 arrives length-delimited holding one zero byte,
    // so it is skipped, not applied.
    const std::string norm = noise + varint_field(3, 0) + key(4, 2) + varint(1) + std::string(1, '\0') + noise;
    // Field 2 of the model is skipped, and so is the varint field 1 inside noise, which has the
    // wrong wire type for a piece; only the two length-delimited pieces count.
    const std::string bytes = noise + bytes_field(2, "trainer spec") + bytes_field(1, piece) +
                              noise + bytes_field(3, norm) + noise + bytes_field(1, piece);
    const auto v = SpmVocab::from_bytes(bytes);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.piece(0), "ab");
    EXPECT_EQ(v.score(0), -3.0f);
    EXPECT_EQ(v.type(0), PieceType::Control);
    EXPECT_FALSE(v.normalizer().add_dummy_prefix);
    EXPECT_TRUE(v.normalizer().remove_extra_whitespaces);  // field 4 had the wrong wire type
}

TEST(SpmRead, LaterFieldsReplaceEarlierOnes) {
    // Within one piece message, text, score and type each take the last value seen.
    const std::string piece = bytes_field(1, "first") + key(2, 5) + fixed32(1) +
                              varint_field(3, CONTROL) + bytes_field(1, "second") +
                              key(2, 5) + fixed32(2) + varint_field(3, USER);
    // the second normaliser spec replaces the first as a whole: its flags
    // start from their defaults again
    const std::string bytes = bytes_field(1, piece) + bytes_field(3, flags(false, false, false)) +
                              bytes_field(3, varint_field(5, 0));
    // The second spec sets only escape; dummy prefix and extra-whitespace removal come back as
    // true, which shows those defaults.
    const auto v = SpmVocab::from_bytes(bytes);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.piece(0), "second");
    EXPECT_EQ(v.score(0), 2.0f);
    EXPECT_EQ(v.type(0), PieceType::UserDefined);
    EXPECT_TRUE(v.normalizer().add_dummy_prefix);
    EXPECT_TRUE(v.normalizer().remove_extra_whitespaces);
    EXPECT_FALSE(v.normalizer().escape_whitespaces);
}

TEST(SpmRead, LengthsPastTheEndAreCut) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t pieces;
        std::string text;
        float score;
    };
    const std::string whole = bytes_field(1, "abc") + key(2, 5) + fixed32(-2);
    // A length running past the end is cut to the bytes that remain. A fixed32 with only two bytes
    // left leaves the score at 0. A broken key, value or length after a complete piece keeps that
    // piece.
    const Case cases[] = {
        {"piece length past the end", key(1, 2) + varint(1000) + whole, 1, "abc", -2},
        {"text length past the end", key(1, 2) + varint(1000) + key(1, 2) + varint(50) + "ab", 1,
         "ab", 0},
        {"score with two bytes left", key(1, 2) + varint(1000) + bytes_field(1, "s") + key(2, 5) +
                                          "\x01\x02", 1, "s", 0},
        {"key varint unterminated", bytes_field(1, whole) + "\x80\x80", 1, "abc", -2},
        {"value varint unterminated", bytes_field(1, whole) + key(20, 0) + "\xff", 1, "abc", -2},
        {"length varint unterminated", bytes_field(1, whole) + key(1, 2) + "\x80", 1, "abc", -2},
        {"fixed64 cut", bytes_field(1, whole) + key(20, 1) + "123", 1, "abc", -2},
        {"empty", "", 0, "", 0},
    };
    // The case "empty" checks that no bytes give zero pieces, with no piece or score read.
    for (const auto& c : cases) {
        const auto v = SpmVocab::from_bytes(c.bytes);
        ASSERT_EQ(v.size(), c.pieces) << c.what;
        if (c.pieces) {
            EXPECT_EQ(v.piece(0), c.text) << c.what;
            EXPECT_EQ(v.score(0), c.score) << c.what;
        }
    }
}

// The precompiled map (spec field 2) starts with a u32 byte count for the trie. That many bytes,
// rounded down to whole four-byte units, become the trie, and everything after them becomes the
// pool.
TEST(SpmRead, PrecompiledMapSplitsIntoTrieAndPool) {
    struct Case {
        const char* what;
        std::string map;
        std::vector<std::uint32_t> trie;
        std::string pool;
    };
    // E.g. u32(6) + u32(7) + "xyPOOL": six trie bytes give one unit, 7, and "xy" is dropped; the
    // pool is "POOL". A count larger than the rest takes only whole units and leaves the pool
    // empty.
    const Case cases[] = {
        {"four bytes or fewer: nothing", u32(0), {}, ""},
        {"three bytes", std::string("\x08\x00\x00", 3), {}, ""},
        {"trie then pool", u32(8) + u32(7) + u32(9) + std::string("ab\0c\0", 5), {7, 9},
         std::string("ab\0c\0", 5)},
        {"trie byte count not a multiple of four", u32(6) + u32(7) + "xyPOOL", {7}, "POOL"},
        {"shorter than announced: whole units of the rest", u32(100) + u32(7) + u32(9) + "xy",
         {7, 9}, ""},
        {"huge count", u32(0xffffffffu) + u32(5), {5}, ""},
    };
    for (const auto& c : cases) {
        // A model with no pieces whose normaliser spec holds only the map.
        const auto v = SpmVocab::from_bytes(model({}, bytes_field(2, c.map)));
        EXPECT_EQ(v.normalizer().trie, c.trie) << c.what;
        EXPECT_EQ(v.normalizer().normalized, c.pool) << c.what;
    }
}

TEST(SpmRead, DerivedTables) {
    // no pieces at all
    const auto empty = SpmVocab::from_bytes(std::string());
    // With no pieces, eos is 0, unknown is 1, max_piece_len falls back to 1, and min_score stays
    // at float max.
    EXPECT_EQ(empty.eos_id(), 0u);
    EXPECT_EQ(empty.unk_id(), 1u);
    EXPECT_EQ(empty.max_piece_len(), 1u);
    EXPECT_EQ(empty.min_score(), std::numeric_limits<float>::max());
    // Every character is unknown and the unknown id is 1 even though no such
    // piece exists: whoever maps ids to rows checks them against its own table.
    EXPECT_EQ(empty.encode("abc"), ids({1, 1, 1, 1}));
    // Ids with no piece decode to nothing.
    EXPECT_EQ(empty.decode(ids({0, 1, 2})), "");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Duplicate texts and NaN scores check how the derived tables pick among pieces.
    const auto v = SpmVocab::from_bytes(model({
        {"a", nan}, {"</s>", -1, CONTROL}, {"<unk>", -4, UNKNOWN}, {"</s>", nan, CONTROL},
        {"longest", -2}, {"a", -3},
    }));
    // eos follows the text "</s>"; of ids 1 and 3 it takes 3, and piece_id("a") likewise gives the
    // later id 5.
    EXPECT_EQ(v.eos_id(), 3u);  // the later of two equal texts
    EXPECT_EQ(v.unk_id(), 2u);
    EXPECT_EQ(v.piece_id("a"), 5);
    EXPECT_EQ(v.piece_id("b"), -1);
    // max_piece_len is in bytes, from "longest".
    EXPECT_EQ(v.max_piece_len(), 7u);
    EXPECT_EQ(v.min_score(), -4.0f);  // NaN scores ignored
}

TEST(SpmRead, BytePieceTexts) {
    struct Case {
        std::string text;
        int type;
        int byte;  // -1: maps nothing
    };
    // Accepted: "<0x", hex digits in either case with leading zeros or a leading '+', then ">", a
    // value at most 255, and type Byte. A minus sign, a capital X, a space, a missing bracket or a
    // Normal type all map no byte.
    const Case cases[] = {
        {"<0x41>", BYTE, 0x41}, {"<0x4>", BYTE, 4},     {"<0x0004>", BYTE, 4},
        {"<0xfE>", BYTE, 0xFE}, {"<0x+7>", BYTE, 7},    {"<0x>", BYTE, -1},
        {"<0x+>", BYTE, -1},    {"<0x100>", BYTE, -1},  {"<0x-1>", BYTE, -1},
        {"<0xG1>", BYTE, -1},   {"<0x41", BYTE, -1},    {"0x41>", BYTE, -1},
        {"<0X41>", BYTE, -1},   {"<0x 41>", BYTE, -1},  {"<0x42>", NORMAL, -1},
    };
    for (const auto& c : cases) {
        const auto v = SpmVocab::from_bytes(model({{"pad", 0}, {c.text, 0, c.type}}));
        int found = -1;
        // Checks that exactly one byte maps, and that it maps to id 1, the piece under test after
        // "pad".
        for (int b = 0; b < 256; ++b) {
            if (v.byte_piece(std::uint8_t(b)) >= 0) {
                EXPECT_EQ(found, -1) << c.text;
                EXPECT_EQ(v.byte_piece(std::uint8_t(b)), 1) << c.text;
                found = b;
            }
        }
        EXPECT_EQ(found, c.byte) << c.text;
    }
    // a later byte piece for the same byte takes over
    const auto v = SpmVocab::from_bytes(model({{"<0x41>", 0, BYTE}, {"<0x041>", 0, BYTE}}));
    EXPECT_EQ(v.byte_piece(0x41), 1);
}

TEST(SpmRead, AnyBytesReadWithoutHarm) {
    // A real-looking model, then every prefix of it, random bytes, and random
    // corruptions: reading never fails and the result encodes and decodes.
    std::vector<P> pieces = specials();
    // Sixteen byte pieces, 0x00, 0x11, … 0xFF, in steps of 17.
    for (int b = 0; b < 256; b += 17) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        pieces.push_back({name, 0, BYTE});
    }
    for (const char* w : {"\xE2\x96\x81" "a", "b", "ab", "\xE2\x96\x81"}) pieces.push_back({w, -1});
    // A four-unit trie (count 16 bytes) followed by a one-byte pool "Z".
    const std::string map = u32(16) + u32(0x400) + u32(0x461) + u32(0x80000000u) + u32(0) + "Z";
    const std::string good = model(pieces, bytes_field(2, map) + flags(true, true, true));
    const auto exercise = [](const std::string& bytes) {
        const auto v = SpmVocab::from_bytes(bytes);
        const auto e = v.encode("ab a\xFF\xE4\xB8 \xE4\xB8\xAD b");
        // Every id must be below the piece count, or below 2 for tiny tables, since the unknown id
        // defaults to 1 even without a piece.
        for (auto id : e) EXPECT_LT(id, std::max<std::size_t>(v.size(), 2));
        v.decode(e);
        v.decode(ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 1000}));
    };
    // Every prefix, from empty to whole, including cuts mid-field.
    for (std::size_t n = 0; n <= good.size(); ++n) exercise(good.substr(0, n));
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // Random buffers up to 199 bytes long.
        std::string noise(rng() % 200, '\0');
        for (auto& ch : noise) ch = static_cast<char>(rng());
        exercise(noise);
        std::string flipped = good;
        // Four random single-bit flips of the good model.
        for (int k = 0; k < 4; ++k) flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
        exercise(flipped);
    }
}

// ---------------------------------------------------------------- normaliser ----

namespace {

// darts-clone units, laid out by hand. A unit holds offset << 10, the has-leaf
// bit 0x100 and its label byte; a child with label c of the node at index n
// with offset o sits at n ^ o ^ c, and a node's value (bit 31 set) at n ^ o.
//   rules "a" -> pool[va], "ab" -> pool[vab]
//   index 0: root, offset 1             -> 'a' child at 0 ^ 1 ^ 0x61 = 0x60
//   index 0x60: 'a', leaf, offset 1     -> value at 0x61, 'b' child at 0x61 ^ 0x62 = 3
//   index 3: 'b', leaf, offset 1        -> value at 2
std::vector<std::uint32_t> two_rule_trie(std::uint32_t va, std::uint32_t vab) {
    // 0x62 units, so that index 0x61, the highest one used, exists.
    std::vector<std::uint32_t> t(0x62, 0);
    t[0] = 1 << 10;
    t[0x60] = (1 << 10) | 0x100 | 0x61;
    t[0x61] = 0x80000000u | va;
    t[3] = (1 << 10) | 0x100 | 0x62;
    t[2] = 0x80000000u | vab;
    return t;
}

// Calls normalize through a const reference.
std::string normalize(const Normalizer& n, std::string_view text) { return n.normalize(text); }

}  // namespace

TEST(SpmNormalizer, TrieWalkTakesTheLongestRule) {
    Normalizer n;
    // va = 0 points at "A" and vab = 2 at "BC" in the pool "A\0BC\0".
    n.trie = two_rule_trie(0, 2);
    n.normalized = std::string("A\0BC\0", 5);
    struct Case {
        std::string input, replacement;
        std::size_t consumed;
    };
    // The longest rule wins: "abz" takes "ab" -> "BC" and consumes 2. Text with no rule passes one
    // whole UTF-8 character through.
    const Case cases[] = {
        {"a", "A", 1},  {"ab", "BC", 2}, {"abz", "BC", 2}, {"az", "A", 1},
        {"b", "b", 1},  {"\xC3\xA9x", "\xC3\xA9", 2},     {"\xE4\xB8\xAD", "\xE4\xB8\xAD", 3},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},
        // not a lead byte followed by its continuation bytes: U+FFFD for one byte
        {"\xFF" "a", "\xEF\xBF\xBD", 1}, {"\xE4\xB8", "\xEF\xBF\xBD", 1},
        {"\xE4" "ab", "\xEF\xBF\xBD", 1}, {"\x80", "\xEF\xBF\xBD", 1},
        // well-formed by shape only; repaired after normalisation
        {"\xC0\x80", "\xC0\x80", 2},
    };
    for (const auto& c : cases) {
        const auto [r, consumed] = n.normalize_prefix(c.input);
        EXPECT_EQ(std::string(r), c.replacement) << c.input;
        EXPECT_EQ(consumed, c.consumed) << c.input;
    }
    // Empty input consumes nothing, which stops callers that loop on the count consumed.
    EXPECT_EQ(n.normalize_prefix("").second, 0u);
}

TEST(SpmNormalizer, ReplacementsEndAtZeroOrThePoolEnd) {
    struct Case {
        const char* what;
        std::uint32_t va, vab;
        std::string pool;
        std::string for_a, for_ab;
    };
    // A replacement runs from its value offset up to the first zero or the pool end. Offset 4 in a
    // four-byte pool gives an empty string, and offset 1 in "A\0" hits the zero at once, deleting
    // the matched text.
    const Case cases[] = {
        {"pool without final zero", 0, 2, std::string("A\0BC", 4), "A", "BC"},
        {"value at the pool length: empty", 0, 4, std::string("A\0BC", 4), "A", ""},
        {"value past the pool: empty", 9, 400, "A", "", ""},
        {"empty replacement deletes", 1, 1, std::string("A\0", 2), "", ""},
    };
    for (const auto& c : cases) {
        Normalizer n;
        n.trie = two_rule_trie(c.va, c.vab);
        n.normalized = c.pool;
        EXPECT_EQ(std::string(n.normalize_prefix("a").first), c.for_a) << c.what;
        EXPECT_EQ(n.normalize_prefix("a").second, 1u) << c.what;
        EXPECT_EQ(std::string(n.normalize_prefix("ab").first), c.for_ab) << c.what;
        EXPECT_EQ(n.normalize_prefix("ab").second, 2u) << c.what;
    }
}

TEST(SpmNormalizer, TruncatedTrieStopsTheWalk) {
    // The walk must stop, not read, when an index leaves the array.
    for (std::size_t units = 1; units <= 0x62; ++units) {
        Normalizer n;
        n.trie = two_rule_trie(0, 2);
        n.trie.resize(units);
        n.normalized = std::string("A\0BC\0", 5);
        const auto [r, consumed] = n.normalize_prefix("ab");
        // Until unit 0x61 exists no rule matches, so "a" passes unchanged; with all 0x62 units
        // "ab" -> "BC".
        if (units <= 0x61) EXPECT_EQ(std::string(r), "a") << units;
        else EXPECT_EQ(std::string(r), "BC") << units;
        // Each call consumes at least one byte, so a walk over a damaged trie still moves forward.
        EXPECT_GE(consumed, 1u);
    }
}

TEST(SpmNormalizer, WhitespaceFlags) {
    struct Case {
        bool dummy, extra, escape;
        std::string input, normalized;
    };
    const std::string M = "\xE2\x96\x81";
    // M is ▁. Runs of spaces collapse, and leading and trailing spaces go when extra-whitespace
    // removal is on. The dummy prefix is added only when text remains, and escaping turns each
    // space into M.
    const Case cases[] = {
        {true, true, true, "Hello  world ", M + "Hello" + M + "world"},
        {true, true, true, "   Hello", M + "Hello"},
        {true, true, true, "    ", ""},
        {true, true, true, "", ""},
        {true, true, false, " Hello  world ", " Hello world"},
        {false, true, true, " Hello  world ", "Hello" + M + "world"},
        {true, false, true, " Hello  world ", M + M + "Hello" + M + M + "world" + M},
        {true, false, true, "", ""},
        {true, false, true, " ", M + M},
        {false, false, false, " a ", " a "},
        // rules may produce spaces: a deleted character between two spaces
        // still leaves one, and a trailing one goes
        {true, true, true, "a \x01 b\x01", M + "a" + M + "b"},
        // invalid input: one U+FFFD per byte that starts no character
        {true, true, true, "\xE4\xB8", M + "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // well-formed in shape, invalid in value: repaired after normalising
        {false, true, true, "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {false, true, true, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        Normalizer n;
        n.add_dummy_prefix = c.dummy;
        n.remove_extra_whitespaces = c.extra;
        n.escape_whitespaces = c.escape;
        // rule: byte 0x01 -> " "
        std::vector<std::uint32_t> trie(4, 0);
        // Root offset 2, so the child labelled 0x01 sits at 0 ^ 2 ^ 1 = 3.
        trie[0] = 2 << 10;                   // child 0x01 at 0 ^ 2 ^ 1 = 3
        trie[3] = (1 << 10) | 0x100 | 0x01;  // value at 3 ^ 1 = 2
        trie[2] = 0x80000000u;
        n.trie = trie;
        // The rule's value 0 selects " " from the pool " \0".
        n.normalized = std::string(" \0", 2);
        EXPECT_EQ(normalize(n, c.input), c.normalized)
            << c.dummy << c.extra << c.escape << " [" << c.input << "]";
    }
}

// ---------------------------------------------------------------- encoding ----

TEST(SpmEncode, BestScoreSegmentationAndTies) {
    const std::string M = "\xE2\x96\x81";
    struct Case {
        const char* what;
        std::vector<P> pieces;
        std::string text;
        std::vector<std::uint32_t> want;
    };
    // ids: 0 <unk>, 1 <s>, 2 </s>, then the listed pieces from 3
    const auto with = [](std::vector<P> extra) {
        auto p = specials();
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };
    // Scores add up along a path. E.g. ▁ + a + b = -3 loses to ▁ab at -2.5, giving id 6. In the
    // tie, ▁|ab and ▁a|b both total -2, and the split whose last piece starts earlier wins, giving
    // 3, 5.
    const Case cases[] = {
        {"higher total wins", with({{M, -1}, {"a", -1}, {"b", -1}, {M + "ab", -2.5f}}), "ab",
         {6}},
        {"tie keeps the earliest start: ▁|ab over ▁a|b",
         with({{M, -1}, {M + "a", -1}, {"ab", -1}, {"b", -1}}), "ab", {3, 5}},
        {"user-defined pieces are candidates by their stored score",
         with({{M, -1}, {"a", -1}, {"b", -1}, {"ab", -0.5f, USER}}), "ab", {3, 6}},
        {"control, unknown, unused and byte pieces are never candidates",
         with({{M, -1}, {"a", -1}, {"b", -1}, {"ab", 0, CONTROL}, {M + "a", 0, UNUSED},
               {"<0x62>", 0, BYTE}, {"ab", 0, UNKNOWN}}),
         "ab", {3, 4, 5}},
        {"the id a text maps to decides: a later control piece hides an earlier normal one",
         with({{M, -1}, {"a", -1}, {M + "a", -0.1f}, {M + "a", 0, CONTROL}}), "a", {3, 4}},
        {"a piece tying the unknown step wins at equal start",
         with({{M, -1e30f}, {"a", -1e30f}}), "aq", {3, 4, 0}},
        {"uncovered character without byte pieces: one unknown id each",
         with({{M, -1}, {"a", -1}}), "a\xC3\xA9\xC3\xA9", {3, 4, 0, 0}},
        {"unknown id defaults to 1", {{M, -1}, {"a", -1}}, "ab", {0, 1, 1}},
        {"infinite scores: no path, no ids",
         with({{M, -std::numeric_limits<float>::infinity()}}), "a", {}},
    };
    for (const auto& c : cases) {
        const auto v = SpmVocab::from_bytes(model(c.pieces));
        EXPECT_EQ(v.encode(c.text), c.want) << c.what;
    }
}

TEST(SpmEncode, UnknownCharactersFallBackToBytePieces) {
    const std::string M = "\xE2\x96\x81";
    auto pieces = specials();
    pieces.push_back({M, -1});
    pieces.push_back({"a", -1});
    for (int b : {0xC3, 0xA9, 0xE4, 0xB8})  // not 0xAD: 中 is E4 B8 AD
        pieces.push_back({"<0x" + std::string(1, "0123456789ABCDEF"[b >> 4]) +
                              std::string(1, "0123456789ABCDEF"[b & 15]) + ">",
                          0, BYTE});
    // Ids: 3 ▁, 4 a, 5 C3, 6 A9, 7 E4, 8 B8.
    const auto v = SpmVocab::from_bytes(model(pieces));
    // é -> C3 A9 in byte order; 中 -> only the bytes that have a piece;
    // ☃ (E2 98 83, none) -> the unknown id once
    EXPECT_EQ(v.encode("a\xC3\xA9"), ids({3, 4, 5, 6}));
    EXPECT_EQ(v.encode("\xE4\xB8\xAD"), ids({3, 7, 8}));
    EXPECT_EQ(v.encode("\xE2\x98\x83" "a"), ids({3, 0, 4}));
    // The byte ids decode back into the original é.
    EXPECT_EQ(v.decode(v.encode("a\xC3\xA9")), "a\xC3\xA9");
}

TEST(SpmEncode, LongPiecesAndLongText) {
    const std::string M = "\xE2\x96\x81";
    const std::string word(200, 'x');
    // Ids: 0 <unk>, 1 ▁, 2 x, 3 the 200-x word.
    const auto v = SpmVocab::from_bytes(model({{"<unk>", 0, UNKNOWN}, {M, -1}, {"x", -5},
                                               {word, -1}}));
    EXPECT_EQ(v.max_piece_len(), 200u);
    std::string text;
    for (int k = 0; k < 50; ++k) text += word + " ";
    const auto e = v.encode(text + "x");
    // Fifty ▁ word pairs, then ▁ x: 50 × 2 + 2 = 102.
    ASSERT_EQ(e.size(), 102u);
    EXPECT_EQ(e[0], 1u);
    EXPECT_EQ(e[1], 3u);
    EXPECT_EQ(e[101], 2u);
}

// ---------------------------------------------------------------- decoding ----

TEST(SpmDecode, PiecesToText) {
    const std::string M = "\xE2\x96\x81";
    // Covers control, unused, unparsable byte and multi-byte pieces.
    const auto v = SpmVocab::from_bytes(model({
        {"<unk>", 0, UNKNOWN}, {"<s>", 0, CONTROL}, {"</s>", 0, CONTROL},  // 0 1 2
        {M + "Hello", -1}, {M + "world", -1}, {M, -1}, {"\t\xE3\x80\x80x", -1},  // 3 4 5 6
        {"<0xE4>", 0, BYTE}, {"<0xB8>", 0, BYTE}, {"<0xAD>", 0, BYTE},  // 7 8 9
        {"<0xZZ>", 0, BYTE}, {"[unused]", 0, UNUSED}, {"<0xC3>", 0, BYTE},  // 10 11 12
        {"<0xA9>", 0, BYTE}, {"y" + M, -1},  // 13 14
    }));
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    // Control, unknown and out-of-range ids give nothing and do not split a byte run. Runs of byte
    // pieces are joined into UTF-8, and an incomplete run gives one U+FFFD. A leading white-space
    // character is dropped, while one inside or at the end stays.
    const Case cases[] = {
        {{3, 4}, "Hello world"},
        {{1, 3, 0, 2, 4, 2, 500}, "Hello world"},
        {{5, 5, 3, 5}, "Hello "},      // leading white space goes, trailing stays
        {{6, 4}, "x world"},           // tab and ideographic space lead: gone
        {{14, 14}, "y y "},
        {{11, 3}, "[unused] Hello"},
        {{3, 7, 8, 9, 4}, "Hello\xE4\xB8\xAD world"},
        {{7, 8, 9, 12, 13}, "\xE4\xB8\xAD\xC3\xA9"},
        {{7, 8, 3}, "\xEF\xBF\xBD Hello"},       // run cut mid-character
        {{13, 7, 8, 9}, "\xEF\xBF\xBD\xE4\xB8\xAD"},  // continuation byte first
        {{7, 2, 8, 0, 9}, "\xE4\xB8\xAD"},       // dropped ids do not split a run
        {{7, 8, 10, 9}, "\xEF\xBF\xBD<0xZZ>\xEF\xBF\xBD"},  // unparsable byte piece: its text
        {{}, ""},
    };
    // The last case checks that no ids decode to an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(v.decode(c.ids), c.text);
    }
}

// ---------------------------------------------------------------- reference ----

namespace {

// The segmentation exactly as first written down: every substring up to the
// longest piece looked up by text, every character through normalize_prefix.
// The vocabulary's faster walks must give the same ids.
std::string reference_normalize(const Normalizer& n, std::string_view text) {
    const std::string M = "\xE2\x96\x81";
    // The character that every space in the output is written as.
    const std::string space = n.escape_whitespaces ? M : " ";
    if (n.remove_extra_whitespaces) {
        // Drops leading prefixes whose replacement is exactly one space.
        while (!text.empty() && n.normalize_prefix(text).first == " ") {
            text.remove_prefix(n.normalize_prefix(text).second);
        }
    }
    std::string out;
    // After that, empty text stays empty, with no dummy prefix.
    if (text.empty()) return out;
    if (n.add_dummy_prefix) out += space;
    // Starting true when collapsing, so that spaces at the front of the first replacement are
    // dropped too.
    bool prev = n.remove_extra_whitespaces;
    while (!text.empty()) {
        auto [r, consumed] = n.normalize_prefix(text);
        while (prev && r.starts_with(' ')) r.remove_prefix(1);
        if (!r.empty()) {
            for (char ch : r) out += ch == ' ' ? space : std::string(1, ch);
            // An empty replacement leaves prev unchanged, so a deleted character between two
            // spaces still collapses them.
            prev = r.back() == ' ' && n.remove_extra_whitespaces;
        }
        text.remove_prefix(consumed);
    }
    while (n.remove_extra_whitespaces && out.ends_with(space)) out.resize(out.size() - space.size());
    return out;  // the tests below keep everything valid UTF-8
}

std::vector<std::uint32_t> reference_encode(const SpmVocab& v, std::string_view text) {
    const std::string s = reference_normalize(v.normalizer(), text);
    const std::size_t L = s.size();
    // A cut is allowed at the end, or before any byte that is not a 10xxxxxx continuation byte.
    const auto boundary = [&](std::size_t p) {
        return p == L || (static_cast<std::uint8_t>(s[p]) & 0xC0) != 0x80;
    };
    const float ninf = -std::numeric_limits<float>::infinity();
    std::vector<float> best(L + 1, ninf);
    // For each reachable end: where its last step started and the id it used.
    std::vector<std::optional<std::pair<std::size_t, std::uint32_t>>> back(L + 1);
    best[0] = 0;
    // The unknown step scores ten below the lowest piece score.
    const float unk_score = v.min_score() + -10.0f;
    for (std::size_t i = 0; i < L; ++i) {
        // Only reachable character starts are extended.
        if (!boundary(i) || best[i] == ninf) continue;
        // Candidate lengths run up to max_piece_len bytes and must end on a character boundary.
        for (std::size_t j = i + 1; j <= std::min(L, i + v.max_piece_len()); ++j) {
            if (!boundary(j)) continue;
            const std::int64_t t = v.piece_id(std::string_view(s).substr(i, j - i));
            if (t < 0) continue;
            const PieceType type = v.type(std::uint32_t(t));
            if (type != PieceType::Normal && type != PieceType::UserDefined) continue;
            const float c = best[i] + v.score(std::uint32_t(t));
            // Strict > with i rising keeps, on a tie, the path whose last step starts earliest.
            if (c > best[j]) best[j] = c, back[j] = {{i, std::uint32_t(t)}};
        }
        // The unknown step covers exactly one character.
        std::size_t j = i + 1;
        while (!boundary(j)) ++j;
        const float c = unk_score + best[i];
        // Tried after the pieces from the same start, with strict >, so a piece that ties it is
        // kept.
        if (c > best[j]) best[j] = c, back[j] = {{i, v.unk_id()}};
    }
    std::vector<std::uint32_t> out;
    // Walks back from the end; if the end was never reached, back[L] is empty and no ids come out.
    for (std::size_t p = L; back[p];) {
        auto [i, t] = *back[p];
        // An unknown step becomes the byte pieces of its bytes, skipping those without one. It is
        // walked backwards, and the final reversal restores byte order.
        if (t == v.unk_id()) {
            bool any = false;
            for (std::size_t k = p; k-- > i;) {
                if (v.byte_piece(std::uint8_t(s[k])) >= 0) {
                    out.push_back(std::uint32_t(v.byte_piece(std::uint8_t(s[k]))));
                    any = true;
                }
            }
            // No byte of the character has a piece: the unknown id once.
            if (!any) out.push_back(v.unk_id());
        } else {
            out.push_back(t);
        }
        p = i;
    }
    return {out.rbegin(), out.rend()};
}

}  // namespace

TEST(SpmEncode, SameIdsAsTheReferenceOnRandomVocabularies) {
    const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9", "\xE2\x96\x81",
                                               "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    // Normal types are four times as likely as each other type.
    const int types[] = {NORMAL, NORMAL, NORMAL, NORMAL, USER, CONTROL, UNUSED, UNKNOWN, BYTE};
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<P> pieces;
        // The first four rounds use large vocabularies, so long pieces and many overlaps come up.
        const int count = round < 4 ? 3000 : 150;
        for (int k = 0; k < count; ++k) {
            std::string text;
            for (int len = 1 + int(rng() % 5); len > 0; --len) text += alphabet[rng() % alphabet.size()];
            // scores on a coarse grid, so ties are common
            pieces.push_back({text, -0.5f * float(rng() % 12), types[rng() % std::size(types)]});
        }
        // Odd rounds have an <unk> piece; even rounds fall back to the default unknown id.
        if (round % 2) pieces.push_back({"<unk>", 0, UNKNOWN});
        for (int b : {0x61, 0xC3, 0xA9, 0xF0, 0x9F})
            if (rng() % 2) pieces.push_back({"<0x" + std::to_string(b / 16) + "?>", 0, BYTE});
        for (int b = 0; b < 256; b += 1 + int(rng() % 40)) {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", b);
            pieces.push_back({name, 0, BYTE});
        }
        std::string norm = flags(rng() % 2, rng() % 2, rng() % 2);
        if (round % 3 == 0) {
            // rules "a" -> "b c" and "ab" -> " é", starting with an ASCII letter
            std::string map = u32(0x62 * 4);
            for (auto u : two_rule_trie(0, 4)) map += u32(u);
            map += std::string("b c\0 \xC3\xA9\0", 8);
            norm += bytes_field(2, map);
        }
        const auto v = SpmVocab::from_bytes(model(pieces, norm));
        for (int t = 0; t < 30; ++t) {
            std::string text;
            for (int len = int(rng() % 25); len > 0; --len) {
                // Besides the alphabet: a space, 'd', which no piece contains, and a tab.
                const int pick = int(rng() % (alphabet.size() + 3));
                text += pick < int(alphabet.size()) ? alphabet[pick] : pick == int(alphabet.size()) ? " " : pick == int(alphabet.size()) + 1 ? "d" : "\t";
            }
            // ASSERT stops the round at its first mismatch, and the message shows the round and
            // the text.
            ASSERT_EQ(v.encode(text), reference_encode(v, text)) << "round " << round << " [" << text << "]";
        }
    }
}

TEST(SpmEncode, DefaultConstructedVocabularyKnowsNothing) {
    const SpmVocab v;
    // The default spec adds the dummy prefix, so "ab" gives three characters, none with a piece.
    EXPECT_EQ(v.encode("ab"), ids({1, 1, 1}));  // "▁", "a", "b": unknown each
    EXPECT_EQ(v.decode(ids({0, 1})), "");
}
