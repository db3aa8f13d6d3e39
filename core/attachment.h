// Turning a model attachment into trusted bytes: the SHA-256 digest text, the
// Zstandard decoding of one frame, and both together against an expected
// digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "fault.h"

namespace vantrel {

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 over bytes given piece by piece, for files too large to hold.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // 64 lowercase hexadecimal digits of everything given so far.
    std::string hex();

private:
    void* ctx_;
};

// The most a frame of `compressed` bytes may decode to: 64 MiB plus 64 bytes
// per compressed byte. Model files compress by a small factor; a frame
// beyond this is a decompression bomb (32 KiB of repeated-byte blocks decode
// to 1 GiB) and would exhaust memory before its digest could be checked.
std::uint64_t zstd_decoded_limit(std::size_t compressed);

// Decodes the first Zstandard frame of `bytes`; anything after it is ignored.
// Fails with "zstd decode: ..." when the frame declares or produces more than
// zstd_decoded_limit(bytes.size()) bytes.
Result<Bytes> zstd_decode(std::span<const std::uint8_t> bytes);

// Receives decoded bytes piece by piece; a failure stops the decoding.
using DecodedSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// Decodes every Zstandard frame of the `size` bytes that `read` yields (each
// call fills the buffer it is given and returns how much it wrote, 0 at the
// end) and hands the decoded bytes to `sink`, holding only one buffer of
// each at a time. A model file is stored this way: neither the download nor
// the decoded file is ever whole in memory. The same messages as zstd_decode,
// and the same bound on the decoded size, for all frames together.
Result<void> zstd_decode_stream(
    std::uint64_t size, const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read,
    const DecodedSink& sink);

// zstd_decode, then (when `expected` is given) a byte-for-byte comparison of
// the decoded bytes' digest with it.
Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected);

}  // namespace vantrel
