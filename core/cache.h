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

// The most a frame of `compressed` bytes may decode to: 64 MiB plus 64 bytes
// per compressed byte. Model files compress by a small factor; a frame
// beyond this is a decompression bomb (32 KiB of repeated-byte blocks decode
// to 1 GiB) and would exhaust memory before its digest could be checked.
std::uint64_t zstd_decoded_limit(std::size_t compressed);

// Decodes the first Zstandard frame of `bytes`; anything after it is ignored.
// Fails with "zstd decode: ..." when the frame declares or produces more than
// zstd_decoded_limit(bytes.size()) bytes.
Result<Bytes> zstd_decode(std::span<const std::uint8_t> bytes);

// zstd_decode, then (when `expected` is given) a byte-for-byte comparison of
// the decoded bytes' digest with it.
Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected);

}  // namespace vantrel
