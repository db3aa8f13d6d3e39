// Turning a model attachment into trusted bytes: the SHA-256 digest text, the
// Zstandard decoding of one frame, and both together against an expected
// digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"

namespace vantrel {

using Bytes = std::vector<std::uint8_t>;

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Decodes the first Zstandard frame of `bytes`; anything after it is ignored.
Result<Bytes> zstd_decode(std::span<const std::uint8_t> bytes);

// zstd_decode, then (when `expected` is given) a byte-for-byte comparison of
// the decoded bytes' digest with it.
Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected);

}  // namespace vantrel
