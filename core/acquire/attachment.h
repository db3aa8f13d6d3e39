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

#include "base/bytes.h"
#include "base/fault.h"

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

// Hands out the compressed bytes piece by piece: each call gives the next
// bytes (valid until the next call), an empty span at the end.
using AttachmentSource = std::function<Result<std::span<const std::uint8_t>>()>;

// Which frames of an attachment count: the first alone (what the discovery
// function promises; anything after it is ignored) or every frame up to the
// end of the input (a model file downloaded into the cache, where trailing
// bytes that are no frame are an error).
enum class Frames { First, Every };

// A compressed attachment to be read once from `next`.
struct Attachment {
    std::uint64_t size;  // compressed bytes in all: the bound on the decoded size grows with it
    AttachmentSource next;
    Frames frames = Frames::First;
};

// `bytes` (which must outlive the attachment) as one piece.
Attachment in_memory(std::span<const std::uint8_t> bytes, Frames frames = Frames::First);

// What the decoded bytes must hash to, and how a mismatch names them:
// "hash mismatch {where}: got {digest}, expected {hex}".
struct ExpectedDigest {
    std::string hex;
    std::string where = "after decompress";
};

// Decodes `attachment` and hands the decoded bytes to `sink`, holding one
// buffer of each at a time (a model file is stored this way: neither the
// download nor the decoded file is ever whole in memory), then compares the
// digest of everything decoded with `expected` when one is given. The
// messages of zstd_decode, and its bound on the decoded size (for all frames
// together).
Result<void> verify_and_decompress(const Attachment& attachment,
                                   const std::optional<ExpectedDigest>& expected,
                                   const DecodedSink& sink);

// The same over bytes in memory, first frame only, returning the decoded
// bytes: zstd_decode, then (when `expected` is given) a byte-for-byte
// comparison of the decoded bytes' digest with it.
Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected);

}  // namespace vantrel
