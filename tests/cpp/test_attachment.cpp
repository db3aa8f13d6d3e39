/*
 * Checks the attachment reader: SHA-256 against published digests and in pieces, and zstd_decode
 * taking only the first frame. Also covered are its "zstd init: " and "zstd decode: " failures and
 * its bound on decoded size, the streamed every-frame form of verify_and_decompress fed through
 * decode_stream at two read sizes, and digest checks made on the decoded bytes. Frames are built
 * with level-3 compression, and zero_frame streams its input so that a frame of many MiB is made
 * without holding that content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize, to damage a block header
#include <zstd.h>

#include "acquire/attachment.h"
#include "http_fixture.h"

namespace vantrel {
namespace {

using testing::pattern_bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sizes the output for the worst case with ZSTD_compressBound, then shrinks it to the length
// actually written.
Bytes compress(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Both the three-byte input and the empty input must give lowercase hex.
TEST(Sha256, PublishedDigests) {
    EXPECT_EQ(sha256_hex(bytes_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(Bytes{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The content is 700000 patterned bytes followed by 300000 'x'. An empty input still compresses to
// a frame, which must decode to nothing.
TEST(ZstdDecode, RoundTripsFramesLargerThanOneOutputChunk) {
    // Several decoder output chunks, incompressible and repetitive parts.
    Bytes content = pattern_bytes(700000);
    content.insert(content.end(), 300000, 'x');
    auto decoded = zstd_decode(compress(content));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, content);
    auto empty = zstd_decode(compress(Bytes{}));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

// The second frame and the two junk bytes after it are ignored.
TEST(ZstdDecode, ReadsOnlyTheFirstFrame) {
    Bytes frame = compress(bytes_of("first frame"));
    Bytes input = frame;
    Bytes second = compress(bytes_of("second frame"));
    input.insert(input.end(), second.begin(), second.end());
    input.insert(input.end(), {0xde, 0xad});
    auto decoded = zstd_decode(input);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of("first frame"));
}

// The cache's decoder: every frame, read and written a buffer at a time.
Result<Bytes> decode_stream(const Bytes& input, std::size_t read_size = 1000) {
    std::size_t pos = 0;
    // Serves `input` in pieces of at most read_size, and empty spans once it is used up; 10 bytes
    // at read size 7 come as 7, then 3, then 0.
    auto next = [&]() -> Result<std::span<const std::uint8_t>> {
        const std::size_t n = std::min(read_size, input.size() - pos);
        pos += n;
        return std::span<const std::uint8_t>(input.data() + pos - n, n);
    };
    Bytes out;
    auto sink = [&](std::span<const std::uint8_t> b) -> Result<void> {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    };
    // No digest is given, so only decoding and the sink's collecting are exercised.
    auto r = verify_and_decompress(Attachment{input.size(), next, Frames::Every}, std::nullopt, sink);
    // The error is passed on as a new failure with the same message.
    if (!r) return fail(r.error().message);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Trailing bytes that are not a frame fail the stream, unlike zstd_decode, which ignores whatever
// follows its first frame.
TEST(ZstdDecodeStream, DecodesEveryFrame) {
    const Bytes big = pattern_bytes(700000);
    const Bytes two = concat({compress(big), compress(bytes_of("tail"))});
    struct Case {
        const char* what;
        Bytes input;
        std::optional<Bytes> decoded;
        std::string error;
    };
    const Case cases[] = {
        {"one frame", compress(big), big, ""},
        {"two frames", two, concat({big, bytes_of("tail")}), ""},
        {"an empty frame between", concat({compress(bytes_of("a")), compress(Bytes{}), compress(bytes_of("b"))}),
         bytes_of("ab"), ""},
        {"second frame cut short", Bytes(two.begin(), two.end() - 3), std::nullopt, "zstd decode: frame is truncated"},
        {"garbage after the frames", concat({compress(big), bytes_of("junk")}), std::nullopt, "zstd decode: "},
        {"not a frame", bytes_of("not zstd"), std::nullopt, "zstd init: "},
        {"empty", Bytes{}, std::nullopt, "zstd init: input too short for a frame header"},
    };
    for (const Case& c : cases) {
        // A 1 MiB read takes most inputs whole; reads of 7 bytes split frame headers and blocks
        // across calls to next.
        for (std::size_t read_size : {std::size_t(1) << 20, std::size_t(7)}) {
            if (read_size == 7 && c.input.size() > 100000) continue;  // a whole frame byte by byte is slow
            auto got = decode_stream(c.input, read_size);
            if (c.decoded) {
                ASSERT_TRUE(got) << c.what << ": " << got.error().message;
                EXPECT_EQ(*got, *c.decoded) << c.what;
            } else {
                ASSERT_FALSE(got) << c.what;
                EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.what << ": " << got.error().message;
            }
        }
    }
}

TEST(ZstdDecodeStream, BoundsAllFramesTogether) {
    // Two frames of 40 MiB of zeros each: each alone is under the bound of
    // 64 MiB plus 64 bytes per compressed byte, both together are not.
    const Bytes frame = compress(Bytes(40u << 20, 0));
    const Bytes input = concat({frame, frame});
    // The limit is checked against the sum of all frames and is computed from the whole input's
    // compressed size.
    auto got = verify_and_decompress(
        in_memory(input, Frames::Every),
        std::nullopt, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "zstd decode: frame decodes to more than " +
                               std::to_string(zstd_decoded_limit(input.size())) +
                               " bytes (64 MiB plus 64 per compressed byte)");
}

TEST(Sha256Stream, MatchesTheOneShotDigestInAnyPieces) {
    const Bytes data = pattern_bytes(100000);
    Sha256 pieces;
    // 977 does not divide 100000, so after 102 full pieces the last one holds 346 bytes.
    for (std::size_t i = 0; i < data.size(); i += 977)
        pieces.update(std::span(data).subspan(i, std::min<std::size_t>(977, data.size() - i)));
    EXPECT_EQ(pieces.hex(), sha256_hex(data));
}

TEST(ZstdDecode, BadInputGivesTheTwoPrefixes) {
    Bytes big = compress(pattern_bytes(400000));
    struct Case {
        const char* what;
        Bytes input;
        const char* prefix;
    };
    const Case cases[] = {
        {"empty", {}, "zstd init: "},
        {"short header", {0x28, 0xb5, 0x2f}, "zstd init: "},
        {"wrong magic", bytes_of("not a zstd frame at all"), "zstd init: "},
        {"cut in its blocks", Bytes(big.begin(), big.begin() + big.size() / 2), "zstd decode: "},
        {"cut before its end", Bytes(big.begin(), big.end() - 1), "zstd decode: "},
    };
    for (const Case& c : cases) {
        auto decoded = zstd_decode(c.input);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_TRUE(decoded.error().message.starts_with(c.prefix)) << c.what << ": " << decoded.error().message;
        // The message must go on past its prefix, so it states a reason.
        EXPECT_GT(decoded.error().message.size(), std::string(c.prefix).size()) << c.what;
    }
    // A damaged block (not only a short one) is a decode failure too: the
    // first block's type becomes the reserved value 3.
    Bytes damaged = big;
    // ZSTD_frameHeaderSize locates the byte holding the first block's header, which comes right
    // after the frame header.
    damaged[ZSTD_frameHeaderSize(big.data(), big.size())] |= 0x06;
    auto decoded = zstd_decode(damaged);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message.starts_with("zstd decode: ")) << decoded.error().message;
}

// `mib` MiB of zero bytes as one frame, streamed so the test holds no
// such buffer; with `declare` the header states the size.
Bytes zero_frame(std::size_t mib, bool declare) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Without `declare` the header leaves out the content size, so the decoder cannot learn it
    // before decoding.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare ? 1 : 0);
    if (declare) ZSTD_CCtx_setPledgedSrcSize(cctx, std::uint64_t(mib) << 20);
    const Bytes block(1 << 20, 0);
    Bytes out;
    std::vector<std::uint8_t> buf(ZSTD_CStreamOutSize());
    // Makes mib passes of 1 MiB each, then one more with no input and ZSTD_e_end to flush and
    // close the frame.
    for (std::size_t i = 0; i <= mib; ++i) {
        const bool last = i == mib;
        ZSTD_inBuffer in{block.data(), last ? 0 : block.size(), 0};
        bool done = false;
        while (!done) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            std::size_t rest =
                ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            EXPECT_FALSE(ZSTD_isError(rest));
            out.insert(out.end(), buf.begin(), buf.begin() + o.pos);
            // A middle pass is done once its input is consumed; the last pass is done only when
            // ZSTD_compressStream2 reports nothing left to flush.
            done = last ? rest == 0 : in.pos == in.size;
        }
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

TEST(ZstdDecode, RefusesFramesThatDecodeFarBeyondTheirSize) {
    // A few KB that would decode to 80 MiB: past 64 MiB + 64 x their size.
    for (bool declare : {false, true}) {
        // 80 MiB is past the limit whether or not the header declares its size, and both entry
        // points must give the same message.
        const Bytes bomb = zero_frame(80, declare);
        // The frame must be tiny next to its content, so that the bound is what refuses it.
        ASSERT_LT(bomb.size(), 64u << 10);
        const std::string limit = std::to_string(zstd_decoded_limit(bomb.size()));
        auto decoded = zstd_decode(bomb);
        ASSERT_FALSE(decoded) << declare;
        EXPECT_EQ(decoded.error().message, "zstd decode: frame decodes to more than " + limit +
                                       " bytes (64 MiB plus 64 per compressed byte)");
        auto verified = verify_and_decompress(bomb, std::nullopt);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, decoded.error().message);
    }
    // Below the limit everything decodes, however well it compressed.
    auto just_under = zstd_decode(zero_frame(16, false));
    ASSERT_TRUE(just_under) << just_under.error().message;
    EXPECT_EQ(just_under->size(), std::size_t(16) << 20);
    // 64 MiB is 67108864, and 64 × 1000 adds 64000.
    EXPECT_EQ(zstd_decoded_limit(1000), (std::uint64_t(64) << 20) + 64000);
    // A huge compressed size saturates at UINT64_MAX instead of wrapping.
    EXPECT_EQ(zstd_decoded_limit(SIZE_MAX), UINT64_MAX);
}

TEST(VerifyAndDecompress, ComparesTheDigestOfTheDecodedBytesExactly) {
    Bytes content = bytes_of("model bytes");
    Bytes frame = compress(content);
    std::string lower = sha256_hex(content);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto ok = verify_and_decompress(frame, lower);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, content);

    auto unverified = verify_and_decompress(frame, std::nullopt);
    ASSERT_TRUE(unverified);
    EXPECT_EQ(*unverified, content);

    // The digest is compared as text, so the same digest in upper case is refused.
    auto wrong_case = verify_and_decompress(frame, upper);
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().message, "hash mismatch after decompress: got " + lower + ", expected " + upper);

    // The attachment's own digest is not the one that counts.
    auto of_attachment = verify_and_decompress(frame, sha256_hex(frame));
    EXPECT_FALSE(of_attachment);

    // The streaming form names the file in its message as it is told to.
    auto named = verify_and_decompress(
        in_memory(frame, Frames::Every),
        ExpectedDigest{upper, "for model.bin after download"},
        [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "hash mismatch for model.bin after download: got " + lower + ", expected " + upper);

    // Empty input fails at decoding, before any digest is compared.
    auto undecodable = verify_and_decompress(Bytes{}, lower);
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().message.starts_with("zstd init: "));
}

}  // namespace
}  // namespace vantrel
