// x86-64 with AVX2 and no byte dot product. vpmaddubsw would saturate its
// 16-bit pair sums (254 * 127 * 2 does not fit), so the bytes of each 4-byte
// lane are split into 16-bit halves (even bytes, odd bytes) and multiplied
// with vpmaddwd, whose 32-bit pair sums are exact.
#if defined(__x86_64__)
#include <immintrin.h>

#include "x86_tiles.h"
#include "ymm_epilogue.h"

namespace vantrel::kernel {
namespace {

struct Avx2 {
    using Acc = __m256i;
    struct A {
        __m256i even, odd;  // A bytes 0, 2 / 1, 3 of the quad, zero-extended to 16 bits
    };
    struct B {
        __m256i even, odd;  // B bytes 0, 2 / 1, 3 of each lane, sign-extended to 16 bits
    };
    static constexpr int LANES = 8;
    static constexpr int BYTES = 32;

    static Acc zero() { return _mm256_setzero_si256(); }
    static B load_b(const std::int8_t* p) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
        return {_mm256_srai_epi16(_mm256_slli_epi16(v, 8), 8), _mm256_srai_epi16(v, 8)};
    }
    static A broadcast_a(const std::uint8_t* p) {
        std::int32_t quad;
        std::memcpy(&quad, p, 4);
        const __m256i v = _mm256_set1_epi32(quad);
        return {_mm256_and_si256(v, _mm256_set1_epi16(0x00ff)), _mm256_srli_epi16(v, 8)};
    }
    static Acc dot(Acc acc, A a, B b) {
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a.even, b.even));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(a.odd, b.odd));
    }
    static void finish(float* out, const float* bias, Acc acc, float unquant, std::uint64_t count) {
        finish_ymm(out, bias, acc, unquant, count);
    }
};

}  // namespace

void multiply_avx2(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                   const float* bias, float* out, float unquant) {
    x86::multiply_tiles<Avx2, 3, 1>(b, a, m, bias, out, unquant);
}

}  // namespace vantrel::kernel
#endif
