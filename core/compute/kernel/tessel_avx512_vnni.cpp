// x86-64 with AVX-512 VNNI: vpdpbusd on 512-bit vectors, one 16-row tile per
// vector. vpdpbusd multiplies unsigned A bytes by signed B bytes and adds the
// four products of each lane into 32 bits without saturation: exact.
#if defined(__x86_64__)
// GCC 12's _mm512_cvtepi32_ps passes a deliberately undefined vector as its
// pass-through operand, which -Wmaybe-uninitialized reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "x86_tiles.h"

namespace vantrel::kernel {
namespace {

struct Avx512Vnni {
    using Acc = __m512i;
    using A = __m512i;
    using B = __m512i;
    static constexpr int LANES = 16;
    static constexpr int BYTES = 64;

    static Acc zero() { return _mm512_setzero_si512(); }
    static B load_b(const std::int8_t* p) { return _mm512_load_si512(p); }
    static A broadcast_a(const std::uint8_t* p) {
        std::int32_t quad;
        std::memcpy(&quad, p, 4);
        return _mm512_set1_epi32(quad);
    }
    static Acc dot(Acc acc, A a, B b) { return _mm512_dpbusd_epi32(acc, a, b); }
    static void finish(float* out, const float* bias, Acc acc, float unquant, std::uint64_t count) {
        const __m512 product = _mm512_mul_ps(_mm512_set1_ps(unquant), _mm512_cvtepi32_ps(acc));
        if (count == LANES) {
            _mm512_storeu_ps(out, _mm512_add_ps(product, _mm512_loadu_ps(bias)));
        } else {
            const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1);
            _mm512_mask_storeu_ps(out, mask, _mm512_add_ps(product, _mm512_maskz_loadu_ps(mask, bias)));
        }
    }
};

}  // namespace

void multiply_avx512_vnni(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                          const float* bias, float* out, float unquant) {
    x86::multiply_tiles<Avx512Vnni, 6, 4>(b, a, m, bias, out, unquant);
}

}  // namespace vantrel::kernel
#endif
