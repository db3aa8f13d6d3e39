#include "attachment.h"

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

std::unexpected<std::string> too_large(std::uint64_t limit) {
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

Result<Bytes> zstd_decode(std::span<const std::uint8_t> bytes) {
    auto checked = checked_header(bytes, bytes.size());
    RETURN_IF_ERROR(checked);
    const std::uint64_t limit = *checked;
    auto stream = new_stream();

    Bytes out;
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    const std::size_t chunk = ZSTD_DStreamOutSize();
    for (;;) {
        std::size_t used = out.size();
        out.resize(used + chunk);
        ZSTD_outBuffer o{out.data() + used, chunk, 0};
        std::size_t hint = ZSTD_decompressStream(stream.get(), &o, &in);
        out.resize(used + o.pos);
        if (ZSTD_isError(hint)) return fail(std::string("zstd decode: ") + ZSTD_getErrorName(hint));
        if (out.size() > limit) return too_large(limit);
        if (hint == 0) return out;  // end of the first frame
        // No progress with input left to give means the frame was cut short.
        if (in.pos == in.size && o.pos < chunk)
            return fail("zstd decode: frame is truncated");
    }
}

Result<void> zstd_decode_stream(
    std::uint64_t size, const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read,
    const DecodedSink& sink) {
    std::vector<std::uint8_t> input(ZSTD_DStreamInSize()), output(ZSTD_DStreamOutSize());
    auto got = read(input);
    RETURN_IF_ERROR(got);
    ZSTD_inBuffer in{input.data(), *got, 0};

    auto checked = checked_header(std::span<const std::uint8_t>(input.data(), in.size), size);
    RETURN_IF_ERROR(checked);
    const std::uint64_t limit = *checked;
    auto stream = new_stream();
    std::uint64_t decoded = 0;
    // 0 once a frame has ended: more input then starts the next frame.
    std::size_t hint = 1;
    // A full output buffer may leave decoded bytes inside the decoder.
    bool drained = true;
    for (;;) {
        if (in.pos == in.size && drained) {
            got = read(input);
            RETURN_IF_ERROR(got);
            if (*got == 0) {
                if (hint != 0) return fail("zstd decode: frame is truncated");
                return {};
            }
            in = ZSTD_inBuffer{input.data(), *got, 0};
        }
        ZSTD_outBuffer o{output.data(), output.size(), 0};
        hint = ZSTD_decompressStream(stream.get(), &o, &in);
        if (ZSTD_isError(hint)) return fail(std::string("zstd decode: ") + ZSTD_getErrorName(hint));
        drained = o.pos < o.size;
        decoded += o.pos;
        if (decoded > limit) return too_large(limit);
        if (o.pos > 0) {
            RETURN_IF_ERROR(sink(std::span<const std::uint8_t>(output.data(), o.pos)));
        }
    }
}

Result<Bytes> verify_and_decompress(std::span<const std::uint8_t> bytes,
                                    const std::optional<std::string>& expected) {
    auto decoded = zstd_decode(bytes);
    if (!decoded || !expected) return decoded;
    std::string got = sha256_hex(*decoded);
    if (got != *expected)
        return fail("hash mismatch after decompress: got " + got + ", expected " + *expected);
    return decoded;
}

}  // namespace vantrel
