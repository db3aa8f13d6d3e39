// The model container: a header of named tensors followed by their bytes.
//
//   version   u64 (= 1)
//   count     u64 N
//   headers   N x { name length u64, type code u64, shape length u64, data length u64 }
//   names     each item's name bytes, in item order
//   shapes    each item's dimensions as i32, in item order
//   padding   u64 P, then P ignored bytes
//   data      each item's bytes, back to back; anything after the last is ignored
//
// All numbers little-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"

namespace vantrel {

// Element types: high byte the class (signed, unsigned, float, intgemm), low
// byte the width in bytes.
enum class DType : std::uint16_t {
    Int8 = 0x0101,
    Int16 = 0x0102,
    Int32 = 0x0104,
    Int64 = 0x0108,
    UInt8 = 0x0201,
    UInt16 = 0x0202,
    UInt32 = 0x0204,
    UInt64 = 0x0208,
    Float16 = 0x0402,
    Float32 = 0x0404,
    Float64 = 0x0408,
    IntGemm8 = 0x4101,
    IntGemm16 = 0x4102,
};

// The type for a code read from a file, nothing for an unknown code.
std::optional<DType> dtype_from_code(std::uint64_t code);
std::string_view dtype_name(DType type);

// The container reader's failures, also those of typed access to a tensor
// (the last of Kind DTypeMismatch, the others Failed).
namespace trace_error {
Error io(const std::string& os_text);  // "i/o error reading trace: {os_text}"
Error unsupported_version(std::uint32_t version);
Error truncated();
Error unknown_dtype(std::uint64_t code);
Error dtype_mismatch(std::string_view requested, DType actual);
}  // namespace trace_error

// An int8 / intgemm8 item read by its convention: E signed values followed by
// a float32 quantisation multiplier qm (the value of byte v is v / qm).
struct Int8Tensor {
    std::span<const std::int8_t> values;  // the E values, viewing the item's data
    float multiplier;
};

struct ModelItem {
    std::string name;
    DType dtype;
    std::vector<std::int32_t> shape;
    std::vector<std::uint8_t> data;  // owned copy; empty once released

    // Product of the dimensions in 64-bit arithmetic (1 for no dimensions);
    // nothing when the product overflows.
    std::optional<std::int64_t> element_count() const;

    // The first element-count float32 values. DTypeMismatch unless float32;
    // trace_error::truncated() when the data holds fewer (or the count is negative or
    // overflows).
    Result<std::vector<float>> to_f32() const;

    // The item by the int8 convention. DTypeMismatch (requested "int8") unless
    // int8 or intgemm8; truncated() unless the data holds E + 4 bytes.
    Result<Int8Tensor> as_int8() const;

    // Frees the data once it lives elsewhere (packed for the kernel).
    void release();
};

// One item as laid out in a buffer, before its type is checked or its data copied.
struct ItemLayout {
    std::string name;
    std::uint64_t type_code;
    std::vector<std::int32_t> shape;
    std::size_t data_offset;
    std::size_t data_length;
};

struct Model {
    std::vector<ModelItem> items;  // file order; names may repeat

    static Result<std::vector<ItemLayout>> parse_layout(std::span<const std::uint8_t> bytes);
    static Result<Model> from_bytes(std::span<const std::uint8_t> bytes);

    // The first item named exactly `name`, or null.
    const ModelItem* get(std::string_view name) const;
    ModelItem* get(std::string_view name);
};

}  // namespace vantrel
