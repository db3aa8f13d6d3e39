// A downloaded attachment: any bytes decode to one frame's content or give a
// message, and verification accepts exactly the content whose digest it was
// given.
//
// The streamed, every-frame form the cache uses must agree with it on the
// first frame.
//
// Input: u8 flags (bit 0: verify against the content's own digest, bit 1:
// against a wrong one), the rest is the attachment.
#include "common/fuzz.h"
#include "acquire/attachment.h"

#include <algorithm>

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    Input in(data);
    const std::uint8_t flags = in.u8();
    const auto bytes = in.rest();
    const auto decoded = zstd_decode(bytes);
    const auto unverified = verify_and_decompress(bytes, std::nullopt);
    FUZZ_CHECK(decoded.has_value() == unverified.has_value());
    // The cache's form (every frame, a piece at a time) decodes at least
    // the first frame's content.
    Bytes every;
    std::size_t pos = 0;
    const auto streamed = verify_and_decompress(
        Attachment{bytes.size(),
                   [&]() -> Result<std::span<const std::uint8_t>> {
                       const std::size_t n = std::min<std::size_t>(4096, bytes.size() - pos);
                       pos += n;
                       return bytes.subspan(pos - n, n);
                   },
                   Frames::Every},
        std::nullopt, [&](std::span<const std::uint8_t> piece) -> Result<void> {
            every.insert(every.end(), piece.begin(), piece.end());
            return {};
        });
    if (streamed) {
        FUZZ_CHECK(decoded && every.size() >= decoded->size());
        FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), every.begin()));
    }
    if (!decoded) {
        FUZZ_CHECK(decoded.error().message == unverified.error().message);
        return decoded.error().message;
    }
    FUZZ_CHECK(*decoded == *unverified);
    const std::string digest = sha256_hex(*decoded);
    if (flags & 1) {
        auto v = verify_and_decompress(bytes, digest);
        FUZZ_CHECK(v && *v == *decoded);
    }
    if (flags & 2) {
        std::string wrong = digest;
        wrong[0] = wrong[0] == '0' ? '1' : '0';
        auto v = verify_and_decompress(bytes, wrong);
        FUZZ_CHECK(!v);
        return v.error().message;
    }
    return "accepted";
}

}  // namespace vantrel::fuzz
