/*
 * Checks the quantised matrix-multiply helpers in ops and their layer normalization. prepare_a
 * turns floats into bytes shifted by 127, and prepare_bias folds that shift into the bias using
 * the row sums of B. intgemm_affine multiplies the shifted A by the signed B and adds the prepared
 * bias, so the shift cancels. Size errors are thrown as Fault and read back through fault_of. One
 * test switches the global ops::widest_quantise and sets it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "base/fault.h"
#include "compute/internal/ops.h"

namespace vantrel {
namespace {

// Runs call and returns the text of any Fault it throws, or "no fault" if it returns normally;
// other exceptions pass through.
std::string fault_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Fault& f) {
        return f.what();
    }
    return "no fault";
}

TEST(PrepareA, RoundsHalfToEvenClampsAndShifts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = {126.5f, 127.5f, -200.0f, 2.5f, -0.5f, nan, 3.5f, -inf, inf, -127.5f};
    // Traced with qm 1: 126.5 rounds to the even 126, and adding 127 gives 253. 127.5 rounds to
    // 128 and clamps to 127, giving 254. NaN counts as 0, giving 127. −0.5 rounds to −0, also 127.
    const std::vector<std::uint8_t> want = {253, 254, 0, 129, 127, 127, 131, 0, 254, 0};
    EXPECT_EQ(ops::prepare_a(x, 1.0f), want);
    // The multiply is rounded before the rounding to an integer.
    EXPECT_EQ(ops::prepare_a(std::vector<float>{0.75f}, 2.0f), std::vector<std::uint8_t>{129});
    EXPECT_TRUE(ops::prepare_a({}, 1.0f).empty());
}

TEST(PrepareA, EveryValueAsTheDefinitionGivesIt) {
    // Values are quantised several at a time; each must be the byte of
    // round-half-to-even, clamp, NaN to 0 and shift, at any position.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x = {0.5f, 1.5f, -0.5f, -1.5f, -0.0f, 126.49999f, 126.5f, -126.5f,
                            127.49f, 127.5f, 128.0f, -128.0f, 1e30f, -1e30f, nan, -nan, inf, -inf,
                            4194303.5f, 8388609.0f, 1e-40f, -1e-40f, 3.4e38f};
    // The fixed seed makes the values, and any failure, repeatable.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(-140.0f, 140.0f);
    for (int i = 0; i < 2000; ++i) x.push_back(spread(rng));
    // A whole number plus 0.5 is an exact float tie at these sizes, which tests half-to-even.
    for (int i = 0; i < 200; ++i) x.push_back(std::round(spread(rng)) + 0.5f);  // ties
    using ops::QuantiseWay;
    // Each quantise path is forced in turn through the global ops::widest_quantise; a path this
    // CPU cannot run is skipped.
    for (QuantiseWay way : {QuantiseWay::Plain, QuantiseWay::Sse2, QuantiseWay::Avx2, QuantiseWay::Avx512}) {
        if (!ops::quantise_way_runs(way)) continue;
        ops::widest_quantise = way;
        for (float qm : {1.0f, 0.5f, 31.75f, 127.0f / 3.0f}) {
            const auto got = ops::prepare_a(x, qm);
            for (std::size_t i = 0; i < x.size(); ++i) {
                // nearbyint in the default rounding mode rounds half to even, as the definition
                // needs.
                float r = std::nearbyint(qm * x[i]);
                r = std::isnan(r) ? 0.0f : std::clamp(r, -127.0f, 127.0f);
                ASSERT_EQ(int(got[i]), int(r) + 127)
                    << "x = " << x[i] << ", qm = " << qm << ", at " << i << ", way " << int(way);
            }
        }
    }
    // Sets the global back, so later tests in the same process use the widest path again.
    ops::widest_quantise = QuantiseWay::Avx512;
}

TEST(PrepareBias, FoldsTheShift) {
    // Each output j is raw_bias[j] − 127 · (sum of row j of B) · the last argument, for example 1
    // − 127 · 3 · 0.5 = −189.5.
    const std::vector<std::int8_t> b = {1, 2, 0, -1, 4, 0};  // rows sum to 3 and 3
    EXPECT_EQ(ops::prepare_bias(b, 2, 3, std::vector<float>{1.0f, 0.0f}, 0.5f),
              (std::vector<float>{-189.5f, -190.5f}));
}

TEST(IntgemmAffine, ShiftedProductWithPreparedBiasEqualsSignedProduct) {
    // Quantised values q = {-127, 3, 127} against B: the shift and the
    // prepared bias cancel, exactly so with small integers.
    const std::vector<float> x = {-127.0f, 3.0f, 127.0f, 0.0f};
    const std::vector<std::int8_t> b = {1, -2, 3, 4, -128, 127, 0, 5};
    // With qm 1 this gives a = q + 127 = {0, 130, 254, 127}.
    const auto a = ops::prepare_a(x, 1.0f);
    const auto bias = ops::prepare_bias(b, 2, 4, std::vector<float>{10.0f, -10.0f}, 1.0f);
    // Row 0 of B sums to 6, so its prepared bias is 10 − 762 = −752. The shifted product is 1010,
    // and 1010 − 752 = 258, which equals the signed 248 plus 10.
    const auto out = ops::intgemm_affine(a, 1, 4, b, 2, bias, 1.0f);
    EXPECT_EQ(out, (std::vector<float>{-127.0f - 6 + 381 + 10, 16256.0f + 381 + 0 - 10}));
}

TEST(IntgemmAffine, EmptyShapes) {
    // m = 0 or n = 0 gives an empty result even when the other operand holds data.
    EXPECT_TRUE(ops::intgemm_affine({}, 0, 4, std::vector<std::int8_t>(8), 2, std::vector<float>(2), 1.0f).empty());
    EXPECT_TRUE(ops::intgemm_affine(std::vector<std::uint8_t>(8), 2, 4, {}, 0, {}, 1.0f).empty());
    // With k = 0 there is no product, so each of the 2 × 2 outputs is scale · 0 plus the bias of
    // its column.
    const auto out = ops::intgemm_affine({}, 2, 0, {}, 2, std::vector<float>{1.0f, -0.0f}, -1.0f);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_TRUE(std::signbit(out[1]));  // -0 * 1 + -0 stays -0
}

TEST(LayerNormalization, PopulationVarianceWithEpsInsideTheRoot) {
    // mean 2.5, population variance 1.25, eps 1: sd = sqrt(2.25) = 1.5.
    const std::vector<float> x = {1, 2, 3, 4, 7, 7, 7, 7};
    // A gamma or beta of length 1 applies to every column.
    const auto out = ops::layer_normalization(x, std::vector<float>{2.0f},
                                              std::vector<float>{0.5f}, 2, 4, 1.0f);
    // The constant second row centres to zeros, which leaves only beta, 0.5; eps keeps the divisor
    // at 1 rather than 0.
    const float want[] = {-1.5f, 0.5f - 2.0f / 3.0f, 0.5f + 2.0f / 3.0f, 2.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_EQ(out.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], want[i], 1e-6f) << i;
}

TEST(LayerNormalization, PerColumnScaleAndAbsentBeta) {
    const std::vector<float> x = {-1.0f, 1.0f};
    // Mean 0 and variance 1 with eps 0 normalise to −1 and 1, which are scaled by 3 with no beta
    // added.
    const auto scaled = ops::layer_normalization(x, std::vector<float>{3.0f}, std::nullopt, 1, 2, 0.0f);
    EXPECT_EQ(scaled, (std::vector<float>{-3.0f, 3.0f}));
    const auto per_col = ops::layer_normalization(x, std::vector<float>{1.0f, 2.0f},
                                                  std::vector<float>{0.0f, 1.0f}, 1, 2, 0.0f);
    // Column 1 gives 1 · 2 + 1 = 3.
    EXPECT_EQ(per_col, (std::vector<float>{-1.0f, 3.0f}));
    EXPECT_TRUE(ops::layer_normalization({}, std::vector<float>{1.0f}, std::nullopt, 0, 4, 1e-6f).empty());
}

TEST(Ops, FaultsInOrder) {
    // Each case passes every check that comes before its own, so its message shows the order of
    // the checks. Each message gives the length it got on the left and the length it needs on the
    // right.
    const std::vector<std::int8_t> b(6);
    const std::vector<std::uint8_t> a(6);
    const std::vector<float> two(2), three(3), four(4);
    struct Case {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { ops::prepare_bias(b, 2, 4, two, 1.0f); }, "B length must be n * k (left: 6, right: 8)"},
        {[&] { ops::prepare_bias(b, 2, 3, three, 1.0f); }, "raw_bias length must be n (left: 3, right: 2)"},
        {[&] { ops::intgemm_affine(a, 3, 3, b, 3, three, 1.0f); }, "A length must be m * k (left: 6, right: 9)"},
        {[&] { ops::intgemm_affine(a, 2, 3, b, 3, three, 1.0f); }, "B length must be n * k (left: 6, right: 9)"},
        {[&] { ops::intgemm_affine(a, 2, 3, b, 2, three, 1.0f); }, "bias length must be n (left: 3, right: 2)"},
        // k = 0 leaves m unbounded by A: m * n must not wrap to a small buffer.
        {[&] { ops::intgemm_affine({}, std::uint64_t{1} << 62, 0, {}, 4, four, 1.0f); },
         "output length m * n overflows"},
        {[&] { ops::layer_normalization(three, two, std::nullopt, 2, 2, 1.0f); },
         "input length must be rows * cols (left: 3, right: 4)"},
        {[&] { ops::layer_normalization(four, three, four, 1, 4, 1.0f); }, "gamma must be `cols` or 1 long, got 3"},
        {[&] { ops::layer_normalization(four, four, three, 1, 4, 1.0f); }, "beta must be `cols` or 1 long, got 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(fault_of(c.call), c.message);
}

}  // namespace
}  // namespace vantrel
