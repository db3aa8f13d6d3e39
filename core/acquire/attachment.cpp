#include "acquire/attachment.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>
// For ZSTD_getFrameHeader, which tells a bad header apart from bad blocks.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace vantrel {

namespace {

// Lowercase hexadecimal digits of a digest.
std::string hex_text(const unsigned char* digest, unsigned int length) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest only fails on allocation failure inside OpenSSL.
    require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1,
            "SHA-256 digest failed");
    return hex_text(digest, length);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    require(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1,
            "SHA-256 digest failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) == 1,
            "SHA-256 digest failed");
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) == 1,
            "SHA-256 digest failed");
    return hex_text(digest, length);
}

namespace {

struct DStreamFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

}  // namespace

std::uint64_t zstd_decoded_limit(std::size_t compressed) {
    constexpr std::uint64_t FLOOR = std::uint64_t(64) << 20, RATIO = 64;
    const std::uint64_t c = compressed;
    return c > (UINT64_MAX - FLOOR) / RATIO ? UINT64_MAX : FLOOR + RATIO * c;
}

namespace {

std::unexpected<Error> too_large(std::uint64_t limit) {
    return fail("zstd decode: frame decodes to more than " + std::to_string(limit) +
                " bytes (64 MiB plus 64 per compressed byte)");
}

// The first frame's header checked against `head` (the first bytes of the
// input), and the bound on what `compressed` bytes may decode to. Reading
// the header first separates "not a frame at all" from a frame whose blocks
// are damaged: the two get different messages.
Result<std::uint64_t> checked_header(std::span<const std::uint8_t> head, std::uint64_t compressed) {
    ZSTD_frameHeader header{};
    std::size_t probe = ZSTD_getFrameHeader(&header, head.data(), head.size());
    if (ZSTD_isError(probe)) return fail(std::string("zstd init: ") + ZSTD_getErrorName(probe));
    if (probe != 0) return fail("zstd init: input too short for a frame header");
    if (header.frameType != ZSTD_frame)
        return fail("zstd init: skippable frame instead of a compressed frame");
    const std::uint64_t limit =
        zstd_decoded_limit(static_cast<std::size_t>(std::min<std::uint64_t>(compressed, SIZE_MAX)));
    // A declared size is only believed when it is refused: the output grows
    // by what is actually decoded, never by what the header claims.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize > limit)
        return too_large(limit);
    return limit;
}

std::unique_ptr<ZSTD_DStream, DStreamFree> new_stream() {
    std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
    require(stream != nullptr, "out of memory creating a zstd decoder");
    ZSTD_initDStream(stream.get());
    return stream;
}

}  // namespace

namespace {

// The one Zstandard decoder: `attachment` in, decoded pieces to `sink`.
Result<void> decode(const Attachment& attachment, const DecodedSink& sink) {
    auto head = attachment.next();
    RETURN_IF_ERROR(head);
    ZSTD_inBuffer in{head->data(), head->size(), 0};
    auto checked = checked_header(*head, attachment.size);
    RETURN_IF_ERROR(checked);
    const std::uint64_t limit = *checked;
    auto stream = new_stream();
    std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
    std::uint64_t decoded = 0;
    // 0 once a frame has ended: more input then starts the next frame.
    std::size_t hint = 1;
    // A full output buffer may leave decoded bytes inside the decoder.
    bool drained = true;
    for (;;) {
        if (in.pos == in.size && drained) {
            auto piece = attachment.next();
            RETURN_IF_ERROR(piece);
            // No input left with a frame unfinished: it was cut short.
            if (piece->empty()) {
                if (hint != 0) return fail("zstd decode: frame is truncated");
                return {};
            }
            in = ZSTD_inBuffer{piece->data(), piece->size(), 0};
        }
        ZSTD_outBuffer o{output.data(), output.size(), 0};
        hint = ZSTD_decompressStream(stream.get(), &o, &in);
        if (ZSTD_isError(hint)) return fail(std::string("zstd decode: ") + ZSTD_getErrorName(hint));
        drained = o.pos < o.size;
        decoded += o.pos;
        if (decoded > limit) return too_large(limit);
        if (o.pos > 0) RETURN_IF_ERROR(sink(std::span<const std::uint8_t>(output.data(), o.pos)));
        if (hint == 0 && attachment.frames == Frames::First) return {};
    }
}

// Appends every decoded piece to `out`.
DecodedSink append_to(Bytes& out) {
    return [&out](std::span<const std::uint8_t> piece) -> Result<void> {
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
    };
}

}  // namespace

Attachment in_memory(std::span<const std::uint8_t> bytes, Frames frames) {
    return Attachment{bytes.size(),
                      [bytes, given = false]() mutable -> Result<std::span<const std::uint8_t>> {
                          if (given) return std::span<const std::uint8_t>();
                          given = true;
                          return bytes;
                      },
                      frames};
}

Result<Bytes> zstd_decode(std::span<const std::uint8_t> bytes) {
    Bytes out;
    RETURN_IF_ERROR(decode(in_memory(bytes), append_to(out)));
    return out;
}

Result<void> verify_and_decompress(const Attachment& attachment,
                                   const std::optional<ExpectedDigest>& expected,
                                   const DecodedSink& sink) {
    if (!expected) return decode(attachment, sink);
    Sha256 digest;
    RETURN_IF_ERROR(decode(attachment, [&](std::span<const std::uint8_t> piece) {
        digest.update(piece);
        return sink(piece);
    }));
    std::string got = digest.hex();
    if (got != expected->hex)
        return fail("hash mismatch " + expected->where + ": got " + got + ", expected " + expected->hex);
    return {};
}

Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected) {
    Bytes out;
    std::optional<ExpectedDigest> digest;
    if (expected) digest = ExpectedDigest{*expected};
    RETURN_IF_ERROR(verify_and_decompress(in_memory(bytes), digest, append_to(out)));
    return out;
}

}  // namespace vantrel
