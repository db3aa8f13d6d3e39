/*
 * Reads a binary model file into named, typed items. The layout is a version (only 1 is accepted),
 * an item count, four 64-bit fields per item, then all names, all shapes, a padding length and
 * each item's data in item order. parse_layout records only names, shapes and data offsets;
 * from_bytes checks every type code before copying any data. ModelItem gives float32 and int8
 * views of its bytes, with failures returned as Error values.
 */
#include "model/model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/internal/cursor.h"
#include "base/internal/utf8.h"

namespace vantrel {

namespace {

struct DTypeInfo {
    DType type;
    std::string_view name;
};

// Lookups scan this table: a code matches the enum's integer value, an unlisted code gives nullopt
// and an unlisted type the name "unknown".
constexpr std::array<DTypeInfo, 13> DTYPES{{
    {DType::Int8, "int8"},
    {DType::Int16, "int16"},
    {DType::Int32, "int32"},
    {DType::Int64, "int64"},
    {DType::UInt8, "uint8"},
    {DType::UInt16, "uint16"},
    {DType::UInt32, "uint32"},
    {DType::UInt64, "uint64"},
    {DType::Float16, "float16"},
    {DType::Float32, "float32"},
    {DType::Float64, "float64"},
    {DType::IntGemm8, "intgemm8"},
    {DType::IntGemm16, "intgemm16"},
}};

constexpr std::size_t HEADER_BYTES = 32;

// Prepends one lowercase digit per nibble, lowest first; the do-while gives "0x0" for zero, and
// 255 gives "0xff".
std::string hex(std::uint64_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[v & 0xf]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

struct Header {
    std::uint64_t name_length, type_code, shape_length, data_length;
};

std::unexpected<Error> truncated() { return fail(trace_error::truncated()); }

}  // namespace

std::optional<DType> dtype_from_code(std::uint64_t code) {
    for (const auto& info : DTYPES)
        if (static_cast<std::uint64_t>(info.type) == code) return info.type;
    return std::nullopt;
}

std::string_view dtype_name(DType type) {
    for (const auto& info : DTYPES)
        if (info.type == type) return info.name;
    return "unknown";
}

namespace trace_error {

Error io(const std::string& os_text) { return Error{"i/o error reading trace: " + os_text}; }

Error unsupported_version(std::uint32_t version) {
    return Error{"unsupported trace version " + std::to_string(version)};
}

Error truncated() { return Error{"trace ended mid-record (truncated)"}; }

Error unknown_dtype(std::uint64_t code) { return Error{"unknown marian type value " + hex(code)}; }

Error dtype_mismatch(std::string_view requested, DType actual) {
    return Error{"requested " + std::string(requested) + " view of a " + std::string(dtype_name(actual)) +
                     " tensor",
                 Error::Kind::DTypeMismatch};
}

}  // namespace trace_error

std::optional<std::int64_t> ModelItem::element_count() const {
    std::int64_t count = 1;
    for (std::int32_t d : shape)
        if (__builtin_mul_overflow(count, static_cast<std::int64_t>(d), &count)) return std::nullopt;
    return count;
}

Result<std::vector<float>> ModelItem::to_f32() const {
    if (dtype != DType::Float32) return fail(trace_error::dtype_mismatch("float32", dtype));
    const auto count = element_count();
    // Testing by division keeps count * 4 from overflowing; shape {2, 3} needs 24 bytes, and any
    // trailing bytes are ignored.
    if (!count || *count < 0 || static_cast<std::uint64_t>(*count) > data.size() / 4)
        return truncated();
    Cursor c(data);
    std::vector<float> out(static_cast<std::size_t>(*count));
    for (float& v : out) v = *c.le<float>();
    return out;
}

Result<Int8Tensor> ModelItem::as_int8() const {
    if (dtype != DType::Int8 && dtype != DType::IntGemm8)
        return fail(trace_error::dtype_mismatch("int8", dtype));
    const auto count = element_count();
    // int8 data is count value bytes followed by a 4-byte float multiplier; size is tested against
    // 4 first so size - 4 cannot wrap. Shape {2, 2} needs 8 bytes, the multiplier coming from
    // bytes 4 to 7.
    if (!count || *count < 0 || data.size() < 4 ||
        static_cast<std::uint64_t>(*count) > data.size() - 4)
        return truncated();
    Cursor c(data);
    const auto values = *c.take(static_cast<std::uint64_t>(*count));
    const float multiplier = *c.le<float>();
    // The span points into data, so it is usable only while this item keeps its bytes; release()
    // ends that.
    return Int8Tensor{
        std::span(reinterpret_cast<const std::int8_t*>(values.data()), values.size()), multiplier};
}

// Swapping with an empty vector frees the storage, which clear() would keep.
void ModelItem::release() { std::vector<std::uint8_t>().swap(data); }

Result<std::vector<ItemLayout>> Model::parse_layout(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    const auto version = c.le<std::uint64_t>();
    if (!version) return truncated();
    if (*version != 1)
        return fail(trace_error::unsupported_version(static_cast<std::uint32_t>(*version)));
    const auto count = c.le<std::uint64_t>();
    if (!count) return truncated();
    // Every header must fit in the buffer, which bounds what is reserved.
    if (*count > c.remaining() / HEADER_BYTES) return truncated();

    std::vector<Header> headers(static_cast<std::size_t>(*count));
    for (Header& h : headers) {
        h.name_length = *c.le<std::uint64_t>();
        h.type_code = *c.le<std::uint64_t>();
        h.shape_length = *c.le<std::uint64_t>();
        h.data_length = *c.le<std::uint64_t>();
    }

    std::vector<ItemLayout> items(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto name = c.take(headers[i].name_length);
        if (!name) return truncated();
        // A name ends at its first zero byte or its stored length, and bad UTF-8 is decoded
        // lossily.
        const auto end = std::find(name->begin(), name->end(), std::uint8_t{0});
        items[i].name = decode_utf8_lossy(name->first(static_cast<std::size_t>(end - name->begin())));
        items[i].type_code = headers[i].type_code;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::uint64_t dims = headers[i].shape_length;
        // Each dimension takes 4 bytes, checked by division before resizing.
        if (dims > c.remaining() / 4) return truncated();
        items[i].shape.resize(static_cast<std::size_t>(dims));
        for (std::int32_t& d : items[i].shape) d = *c.le<std::int32_t>();
    }

    const auto padding = c.le<std::uint64_t>();
    // Skipping the padding leaves the cursor at the first item's data.
    if (!padding || !c.skip(*padding)) return truncated();

    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Offsets count from the start of bytes, with each item's data directly after the previous
        // one.
        items[i].data_offset = c.offset();
        if (!c.skip(headers[i].data_length)) return truncated();
        items[i].data_length = static_cast<std::size_t>(headers[i].data_length);
    }
    return items;
}

Result<Model> Model::from_bytes(std::span<const std::uint8_t> bytes) {
    auto layout = parse_layout(bytes);
    RETURN_IF_ERROR(layout);

    // Types are checked before any data is copied: an unknown code rejects
    // the whole file, so copying the items before it would be wasted work.
    std::vector<DType> types;
    types.reserve(layout->size());
    for (const ItemLayout& item : *layout) {
        const auto type = dtype_from_code(item.type_code);
        if (!type) return fail(trace_error::unknown_dtype(item.type_code));
        types.push_back(*type);
    }

    Model model;
    model.items.reserve(layout->size());
    for (std::size_t i = 0; i < layout->size(); ++i) {
        ItemLayout& item = (*layout)[i];
        // parse_layout skipped exactly these ranges, so each subspan lies inside bytes; names and
        // shapes are moved out of the layout.
        const auto data = bytes.subspan(item.data_offset, item.data_length);
        model.items.push_back(ModelItem{std::move(item.name), types[i], std::move(item.shape),
                                        std::vector<std::uint8_t>(data.begin(), data.end())});
    }
    return model;
}

// A linear scan: with duplicate names the first item wins, and an absent name gives nullptr.
const ModelItem* Model::get(std::string_view name) const {
    for (const ModelItem& item : items)
        if (item.name == name) return &item;
    return nullptr;
}

ModelItem* Model::get(std::string_view name) {
    // Casting away const is sound here because this overload is reached only through a non-const
    // object.
    return const_cast<ModelItem*>(std::as_const(*this).get(name));
}

}  // namespace vantrel
