// x86-64 with AVX-VNNI: vpdpbusd on 256-bit vectors (VEX encoding), half a
// 16-row tile per vector. vpdpbusd is exact: unsigned A bytes times signed B
// bytes, four products per lane summed into 32 bits without saturation.
#if defined(__x86_64__)
#include <immintrin.h>

#include "x86_tiles.h"
#include "ymm_epilogue.h"

namespace vantrel::kernel {
namespace {

struct AvxVnni {
    using Acc = __m256i;
    using A = __m256i;
    using B = __m256i;
    static constexpr int LANES = 8;
    static constexpr int BYTES = 32;

    static Acc zero() { return _mm256_setzero_si256(); }
    static B load_b(const std::int8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static A broadcast_a(const std::uint8_t* p) {
        std::int32_t quad;
        std::memcpy(&quad, p, 4);
        return _mm256_set1_epi32(quad);
    }
    static Acc dot(Acc acc, A a, B b) { return _mm256_dpbusd_avx_epi32(acc, a, b); }
    static void finish(float* out, const float* bias, Acc acc, float unquant, std::uint64_t count) {
        finish_ymm(out, bias, acc, unquant, count);
    }
};

}  // namespace

void multiply_avx_vnni(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                       const float* bias, float* out, float unquant) {
    x86::multiply_tiles<AvxVnni, 6, 1>(b, a, m, bias, out, unquant);
}

}  // namespace vantrel::kernel
#endif
