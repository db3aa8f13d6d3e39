// The vector expf against the platform's expf, on every float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compute/internal/vector_exp.h"
#include "compute/internal/wide.h"

namespace {

using vantrel::vexp::exp_into;
using vantrel::vexp::exp_vector_into;
using vantrel::vexp::exp_way;

// A one-element probe: exp_vector_into reports false when the vector path cannot run on this CPU.
bool vector_runs_here() {
    float x = 0.0f, y;
    return exp_vector_into(&x, &y, 1);
}

float from_bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// Checks every 97th bit pattern instead of all of them.
constexpr std::uint64_t STRIDE = 97;  // sanitized code is too slow for all 2^32
#else
constexpr std::uint64_t STRIDE = 1;
#endif

TEST(VectorExp, EqualsTheSystemExpfOnEveryFloat) {
    if (!vector_runs_here()) GTEST_SKIP() << "this CPU has no AVX-512: exp_into uses expf";
    constexpr std::size_t CHUNK = 1 << 16;
    std::vector<float> xs(CHUNK), got(CHUNK);
    std::uint64_t differ = 0;
    std::string first;
    // Walks the 32-bit patterns in chunks of 65536 values spaced STRIDE apart; the inner bound
    // stops at 2^32, so the last chunk may be short.
    for (std::uint64_t base = 0; base < (1ull << 32); base += CHUNK * STRIDE) {
        std::size_t n = 0;
        for (; n < CHUNK && base + n * STRIDE < (1ull << 32); ++n)
            xs[n] = from_bits(std::uint32_t(base + n * STRIDE));
        ASSERT_TRUE(exp_vector_into(xs.data(), got.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const float want = std::exp(xs[i]);
            // Comparing bits makes NaN payloads and the sign of zero count. differ keeps counting
            // every mismatch, but only the first five are spelled out.
            if (bits(want) != bits(got[i]) && differ++ < 5) {
                char line[96];
                std::snprintf(line, sizeof line, "\n  exp(%a): expf %a, vector %a", xs[i], want, got[i]);
                first += line;
            }
        }
    }
    EXPECT_EQ(differ, 0u) << first;
    // exp_way must report avx512 exactly when use_avx512 is true.
    EXPECT_STREQ(exp_way(), vantrel::use_avx512() ? "avx512" : "expf")
        << "the vector way is proven equal, yet not taken";
}

// Covers every length from 0 to 37. The slot at out[n] holds 42 and must stay untouched, and the
// in-place result must match the separate-buffer result bit for bit.
TEST(VectorExp, ExpIntoCoversEveryLengthAndWorksInPlace) {
    std::vector<float> xs;
    for (int i = 0; i < 37; ++i) xs.push_back(-0.37f * float(i) + 3.0f);
    for (std::size_t n = 0; n <= xs.size(); ++n) {
        std::vector<float> out(n + 1, 42.0f), in_place(xs.begin(), xs.begin() + n);
        exp_into(xs.data(), out.data(), n);
        exp_into(in_place.data(), in_place.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(bits(out[i]), bits(std::exp(xs[i]))) << "n=" << n << " i=" << i;
            EXPECT_EQ(bits(in_place[i]), bits(out[i]));
        }
        EXPECT_EQ(out[n], 42.0f) << "wrote past the end, n=" << n;
    }
}

}  // namespace
