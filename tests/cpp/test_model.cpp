/*
 * Checks the reader of a binary trace of typed tensors by building buffers byte by byte and
 * handing them to Model::from_bytes and Model::parse_layout whole, cut short or with one field
 * patched. parse_layout returns each item's data offset, length and raw type code and does not
 * check the codes. from_bytes also turns each code into a DType, decodes names and copies the data
 * into ModelItems owned by the Model. The ModelItem tests then cover element_count, the to_f32 and
 * as_int8 views, and release. Every bad length or overflowing size in these tests expects the one
 * truncation message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/model.h"

using namespace vantrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes v least significant byte first, so every integer in a built buffer is little-endian and
// exactly eight bytes wide.
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the float's bit pattern through put_u32, so floats use the same little-endian order as
// the integers.
void put_f32(Bytes& b, float v) { put_u32(b, std::bit_cast<std::uint32_t>(v)); }
// Overwrites eight bytes in place starting at at, so at + 8 must lie within b; used to patch
// header fields after a valid buffer is built.
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes floats(std::initializer_list<float> vs) {
    Bytes b;
    for (float v : vs) put_f32(b, v);
    return b;
}

struct TestItem {
    std::string name;  // written as is: add "\0" explicitly where wanted
    // Written raw, so a test can give a code that no DType has.
    std::uint64_t code;
    std::vector<std::int32_t> shape;
    // Written as is; the writer never checks it against shape or code.
    Bytes data;
};

// Lays out version 1 and the item count, then four u64s per item (name length, type code, shape
// length, data length), so each header is 32 bytes. Then come all names, every shape dimension as
// a u32, a u64 padding length with that many filler bytes, and all data back to back. With no
// items the result is 24 bytes.
Bytes container(const std::vector<TestItem>& items, std::uint64_t padding = 0) {
    Bytes b;
    put_u64(b, 1);
    put_u64(b, items.size());
    for (const auto& it : items) {
        put_u64(b, it.name.size());
        put_u64(b, it.code);
        put_u64(b, it.shape.size());
        put_u64(b, it.data.size());
    }
    for (const auto& it : items) b.insert(b.end(), it.name.begin(), it.name.end());
    for (const auto& it : items)
        for (auto d : it.shape) put_u32(b, static_cast<std::uint32_t>(d));
    put_u64(b, padding);
    b.insert(b.end(), padding, 0xEE);
    for (const auto& it : items) b.insert(b.end(), it.data.begin(), it.data.end());
    return b;
}

// Three items covering a terminated name, an unterminated one, an empty
// shape, an empty data range and a padding block.
std::vector<TestItem> sample_items() {
    // Data sizes are 12, 8 and 0 bytes, 20 in all, and the offset arithmetic in the layout and
    // corruption tests depends on those sizes.
    return {
        {std::string("bias\0", 5), 0x0404, {3}, floats({1.5f, -2.0f, 0.25f})},
        {"W", 0x0101, {2, 2}, Bytes{1, 0xFF, 2, 0x80, 0, 0, 0x80, 0x40}},
        {std::string("empty\0", 6), 0x0201, {}, {}},
    };
}

// Turns the result into "ok" or the error text, so cases compare as strings.
std::string error_of(const Bytes& b) {
    auto m = Model::from_bytes(b);
    return m ? "ok" : m.error().message;
}

const std::string TRUNCATED = "trace ended mid-record (truncated)";

// Every item built here is named "x"; only dtype, shape and data vary.
ModelItem make_item(DType type, std::vector<std::int32_t> shape, Bytes data) {
    return ModelItem{"x", type, std::move(shape), std::move(data)};
}

}  // namespace

// Each known code round-trips, because the enum's underlying value is the code itself.
TEST(DType, CodesAndNames) {
    const std::pair<std::uint64_t, const char*> table[] = {
        {0x0101, "int8"},    {0x0102, "int16"},   {0x0104, "int32"},    {0x0108, "int64"},
        {0x0201, "uint8"},   {0x0202, "uint16"},  {0x0204, "uint32"},   {0x0208, "uint64"},
        {0x0402, "float16"}, {0x0404, "float32"}, {0x0408, "float64"},  {0x4101, "intgemm8"},
        {0x4102, "intgemm16"},
    };
    for (auto [code, name] : table) {
        auto type = dtype_from_code(code);
        ASSERT_TRUE(type) << code;
        EXPECT_EQ(static_cast<std::uint64_t>(*type), code);
        EXPECT_EQ(dtype_name(*type), name);
    }
    // Two of the rejected codes share their low 16 bits with int8, so the whole 64-bit value must
    // match.
    for (std::uint64_t code : {0x0ull, 0x0103ull, 0x0401ull, 0x4103ull, 0x1'0101ull,
                               0xFFFF'FFFF'FFFF'0101ull})
        EXPECT_FALSE(dtype_from_code(code)) << code;
}

// The unknown-type message prints hex in lower case with no zero padding, as 0x0 shows.
TEST(TraceError, Messages) {
    const std::pair<Error, const char*> table[] = {
        {trace_error::io("No such file or directory"),
         "i/o error reading trace: No such file or directory"},
        {trace_error::unsupported_version(2), "unsupported trace version 2"},
        {trace_error::truncated(), "trace ended mid-record (truncated)"},
        {trace_error::unknown_dtype(0x4103), "unknown marian type value 0x4103"},
        {trace_error::unknown_dtype(0), "unknown marian type value 0x0"},
        {trace_error::unknown_dtype(0xABCDEF0123456789), "unknown marian type value 0xabcdef0123456789"},
        {trace_error::dtype_mismatch("float32", DType::Int8), "requested float32 view of a int8 tensor"},
        {trace_error::dtype_mismatch("int8", DType::Float32), "requested int8 view of a float32 tensor"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.message, text);
}

TEST(Model, ReadsItemsInFileOrderWithOwnCopies) {
    // A padding of 7 and one stray trailing byte show that the reader skips padding by its stated
    // length and reads nothing after the last data range.
    Bytes b = container(sample_items(), 7);
    b.push_back(0x99);  // bytes after the last item are ignored
    auto m = Model::from_bytes(b);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->items.size(), 3u);
    const auto& [bias, w, empty] = std::tie(m->items[0], m->items[1], m->items[2]);
    // The zero written at the end of "bias\0" is not part of the name.
    EXPECT_EQ(bias.name, "bias");
    EXPECT_EQ(bias.dtype, DType::Float32);
    EXPECT_EQ(bias.shape, std::vector<std::int32_t>{3});
    EXPECT_EQ(bias.data, floats({1.5f, -2.0f, 0.25f}));
    EXPECT_EQ(w.name, "W");
    EXPECT_EQ(w.dtype, DType::Int8);
    EXPECT_EQ(w.shape, (std::vector<std::int32_t>{2, 2}));
    EXPECT_EQ(w.data.size(), 8u);
    EXPECT_EQ(empty.name, "empty");
    EXPECT_TRUE(empty.shape.empty());
    EXPECT_TRUE(empty.data.empty());

    // The model owns its bytes: the input may go away.
    std::fill(b.begin(), b.end(), 0);
    EXPECT_EQ(bias.to_f32().value(), (std::vector<float>{1.5f, -2.0f, 0.25f}));
}

TEST(Model, LayoutGivesDataRangesWithinTheBuffer) {
    const auto items = sample_items();
    const Bytes b = container(items, 3);
    auto layout = Model::parse_layout(b);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->size(), 3u);
    // The data takes the last 20 bytes (12 + 8 + 0). The items then start at that point, at +12
    // and at +20, so the empty item's offset is the end of the buffer.
    const std::size_t data_start = b.size() - 12 - 8;
    EXPECT_EQ((*layout)[0].data_offset, data_start);
    EXPECT_EQ((*layout)[1].data_offset, data_start + 12);
    EXPECT_EQ((*layout)[2].data_offset, data_start + 20);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*layout)[i].type_code, items[i].code);
        EXPECT_EQ((*layout)[i].data_length, items[i].data.size());
        EXPECT_TRUE(std::equal(items[i].data.begin(), items[i].data.end(),
                               b.begin() + (*layout)[i].data_offset));
    }
}

TEST(Model, EveryProperPrefixIsTruncated) {
    const Bytes b = container(sample_items(), 2);
    ASSERT_EQ(error_of(b), "ok");
    // Every length from 0 to size − 1 gives the same truncation message, including the empty
    // buffer and cuts inside the padding.
    for (std::size_t n = 0; n < b.size(); ++n)
        EXPECT_EQ(error_of(Bytes(b.begin(), b.begin() + n)), TRUNCATED) << n;
}

TEST(Model, VersionIsCheckedBeforeLength) {
    Bytes v2;
    put_u64(v2, 2);
    // An eight-byte buffer that holds only version 2 fails on its version and not as truncated, so
    // the version is judged before anything else is read.
    EXPECT_EQ(error_of(v2), "unsupported trace version 2");
    Bytes v1;
    put_u64(v1, 1);
    EXPECT_EQ(error_of(v1), TRUNCATED);
    // Only the low 32 bits are reported, so a version that is not 1 can read as 1.
    Bytes high;
    put_u64(high, 0x1'0000'0002);
    EXPECT_EQ(error_of(high), "unsupported trace version 2");
    Bytes high1 = container({});
    set_u64(high1, 0, 0x1'0000'0001);
    EXPECT_EQ(error_of(high1), "unsupported trace version 1");
}

TEST(Model, EmptyModelNeedsItsPaddingField) {
    const Bytes b = container({}, 0);
    // Version, a count of 0 and a padding length of 0.
    ASSERT_EQ(b.size(), 24u);
    auto m = Model::from_bytes(b);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->items.empty());
    // Dropping only the padding field, which leaves 16 bytes, is enough to fail.
    EXPECT_EQ(error_of(Bytes(b.begin(), b.begin() + 16)), TRUNCATED);
}

// Header fields patched to absurd values must fail cleanly, without
// allocating by the value or wrapping around in offset arithmetic.
TEST(Model, CorruptedHeadersAreTruncated) {
    const Bytes good = container(sample_items(), 2);
    // The first header follows the 16 bytes of version and count, and the second header starts 32
    // bytes later. Inside a header the shape length is at +16 and the data length at +24.
    const std::size_t h0 = 16, h1 = 48;
    // Counting back from the end: 20 data bytes, 2 padding bytes, then the 8-byte padding field.
    const std::size_t padding_at = good.size() - 12 - 8 - 2 - 8;
    const std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Worked values: (2^59 + 1) · 32 = 2^64 + 32, which wraps to 32 in 64 bits, and (2^62 + 1) · 4
    // wraps to 4. A padding length of 23 exceeds the 22 bytes that follow the padding field.
    const struct {
        const char* what;
        std::size_t at;
        std::uint64_t value;
    } cases[] = {
        {"count all ones", 8, MAX},
        {"count one more than written", 8, 4},
        {"count times 32 wraps", 8, (1ull << 59) + 1},
        {"name length all ones", h0, MAX},
        {"name length one too long", h1, 1 + good.size()},
        {"shape length times 4 wraps", h0 + 16, (1ull << 62) + 1},
        {"shape length all ones", h1 + 16, MAX},
        {"data length all ones", h0 + 24, MAX},
        {"data length wraps the offset", h1 + 24, MAX - 30},
        {"padding all ones", padding_at, MAX},
        {"padding one past the end", padding_at, 2 + 20 + 1},
    };
    // Each case patches one field of a fresh copy of the valid buffer, so only one value is wrong
    // at a time.
    for (const auto& c : cases) {
        Bytes b = good;
        set_u64(b, c.at, c.value);
        EXPECT_EQ(error_of(b), TRUNCATED) << c.what;
    }
}

TEST(Model, UnknownTypeRejectsTheWholeFile) {
    auto items = sample_items();
    // 0x4103 is one of the codes the DType test expects to be rejected.
    items.push_back({"odd", 0x4103, {1}, {0}});
    const Bytes b = container(items);
    EXPECT_EQ(error_of(b), "unknown marian type value 0x4103");
    // The layout itself is sound; type codes are checked when items are built.
    auto layout = Model::parse_layout(b);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->back().type_code, 0x4103u);
}

TEST(Model, NamesStopAtTheFirstZeroAndDecodeLossily) {
    // A zero cuts the name anywhere, even at the start, which leaves it empty. Bytes that are not
    // valid UTF-8 become the replacement character EF BF BD, and an unfinished sequence cut off by
    // the zero becomes just one of them.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("Wemb\0x", 6), "Wemb"},
        {"Wemb", "Wemb"},
        {std::string("\0Wemb", 5), ""},
        {"", ""},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {std::string("\xE2\x82\0\xFF", 4), "\xEF\xBF\xBD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [raw, want] : cases) {
        auto m = Model::from_bytes(container({{raw, 0x0404, {}, floats({1})}}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->items[0].name, want);
    }
}

TEST(Model, GetReturnsTheFirstExactMatch) {
    // The reader accepts duplicate names.
    auto m = Model::from_bytes(container({
        {"a", 0x0404, {}, floats({1})},
        {"ab", 0x0404, {}, floats({2})},
        {"a", 0x0404, {}, floats({3})},
    }));
    ASSERT_TRUE(m);
    ASSERT_NE(m->get("a"), nullptr);
    // get compares whole names exactly and by case and returns a pointer into items, to the first
    // match in file order.
    EXPECT_EQ(m->get("a"), &m->items[0]);
    EXPECT_EQ(m->get("ab"), &m->items[1]);
    EXPECT_EQ(m->get("A"), nullptr);
    EXPECT_EQ(m->get(""), nullptr);
    // The pointer is mutable, so release empties that item's data inside the model.
    m->get("a")->release();
    EXPECT_TRUE(m->items[0].data.empty());
}

TEST(ModelItem, ElementCountIsA64BitProductOrNothing) {
    const std::int32_t BIG = std::numeric_limits<std::int32_t>::max();
    const std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    // The product of the dimensions is taken as signed 64-bit. An empty shape gives 1, a zero
    // dimension gives 0 and negative values keep their sign. 65536³ · 32768 = 2^63 overflows, but
    // with −32768 the product is exactly −2^63 and fits; MIN³ overflows.
    const std::pair<std::vector<std::int32_t>, std::optional<std::int64_t>> cases[] = {
        {{}, 1},
        {{0, 5}, 0},
        {{3, 4}, 12},
        {{-2, 4}, -8},
        {{BIG, BIG}, std::int64_t(BIG) * BIG},
        {{65536, 65536, 65536, 32768}, std::nullopt},  // 2^63
        {{65536, 65536, 65536, -32768}, std::numeric_limits<std::int64_t>::min()},
        {{MIN, MIN, MIN}, std::nullopt},
    };
    for (const auto& [shape, want] : cases)
        EXPECT_EQ(make_item(DType::Float32, shape, {}).element_count(), want);
}

TEST(ModelItem, ToF32) {
    // Only element_count floats are read, so the fourth float lies beyond the shape.
    auto three = make_item(DType::Float32, {3}, floats({1, 2, 3, 4}));
    EXPECT_EQ(three.to_f32().value(), (std::vector<float>{1, 2, 3}));  // extra bytes ignored
    // An empty shape is a scalar of one element.
    EXPECT_EQ(make_item(DType::Float32, {}, floats({7})).to_f32().value(), std::vector<float>{7});
    EXPECT_EQ(make_item(DType::Float32, {0}, {}).to_f32().value(), std::vector<float>{});

    auto as_int8 = three;
    as_int8.dtype = DType::Int8;
    EXPECT_EQ(as_int8.to_f32().error().message, "requested float32 view of a int8 tensor");

    // Data too short for the shape, however the shape makes it so.
    const std::vector<std::int32_t> short_shapes[] = {
        {4}, {-1}, {-1, 3}, {65536, 65536, 65536, 32768}, {std::numeric_limits<std::int32_t>::max()}};
    // Negative counts, counts beyond the 12 bytes present and counts that overflow all give the
    // truncation message.
    for (const auto& shape : short_shapes)
        EXPECT_EQ(make_item(DType::Float32, shape, floats({1, 2, 3})).to_f32().error().message,
                  TRUNCATED);
    auto released = three;
    // Release leaves the data empty, so even the three-element shape finds no bytes.
    released.release();
    EXPECT_EQ(released.to_f32().error().message, TRUNCATED);
}

TEST(ModelItem, Int8ConventionIsValuesThenMultiplier) {
    // Four signed bytes for the 2×2 values, then the multiplier as a little-endian float.
    Bytes data{1, 0xFF, 0x80, 0x7F};
    put_f32(data, 64.0f);
    // IntGemm8 is read with the same layout as Int8.
    for (DType type : {DType::Int8, DType::IntGemm8}) {
        auto item = make_item(type, {2, 2}, data);
        auto t = item.as_int8();
        ASSERT_TRUE(t);
        EXPECT_EQ((std::vector<std::int8_t>(t->values.begin(), t->values.end())),
                  (std::vector<std::int8_t>{1, -1, -128, 127}));
        EXPECT_EQ(t->multiplier, 64.0f);
    }
    // A scalar quantised item: one byte, then the multiplier.
    EXPECT_EQ(make_item(DType::Int8, {}, Bytes{0xC0, 0, 0, 0, 0x43}).as_int8()->multiplier, 128.0f);

    EXPECT_EQ(make_item(DType::Float32, {1}, data).as_int8().error().message,
              "requested int8 view of a float32 tensor");
    // IntGemm16 is refused even though its data would be long enough.
    EXPECT_EQ(make_item(DType::IntGemm16, {1}, data).as_int8().error().message,
              "requested int8 view of a intgemm16 tensor");
    // Each size falls short of element_count bytes plus a 4-byte multiplier. A 2×2 shape needs 8
    // bytes, so 7, 4 (values but no multiplier) and 0 fail; a scalar needs 5, so 3 fails; the −1
    // and 2^63 shapes fail whatever the size.
    const std::pair<std::vector<std::int32_t>, std::size_t> short_cases[] = {
        {{2, 2}, 7}, {{2, 2}, 4}, {{2, 2}, 0}, {{}, 3}, {{-1}, 8},
        {{65536, 65536, 65536, 32768}, 8}};
    for (const auto& [shape, size] : short_cases)
        EXPECT_EQ(make_item(DType::Int8, shape, Bytes(data.begin(), data.begin() + size))
                      .as_int8()
                      .error()
                      .message,
                  TRUNCATED);
}
