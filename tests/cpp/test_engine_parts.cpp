#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/internal/ops.h"
#include "engine/internal/engine_parts.h"

namespace vantrel {
namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

std::vector<float> random_logits(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> spread(0.0f, 3.0f);
    std::vector<float> v(n);
    for (float& x : v) x = spread(rng);
    return v;
}

// The lane-parallel argmax (four or sixteen lanes) must pick what the scalar
// search picks: the first index of the maximum, NaN never (unless at index
// 0), +0 and -0 equal.
TEST(EngineParts, ArgmaxFastIsTheScalarArgmax) {
    struct Case {
        std::string name;
        std::size_t n;
        std::vector<std::pair<std::size_t, float>> set;  // (index, value) over random logits
    };
    const std::vector<Case> cases = {
        {"random", 32000, {}},
        {"short", 10, {}},
        {"odd-tail", 101, {{100, 50.0f}}},
        {"tie-in-other-lanes", 1000, {{7, 60.0f}, {3, 60.0f}, {900, 60.0f}}},
        {"tie-same-lane", 1000, {{20, 60.0f}, {36, 60.0f}}},
        {"tie-with-tail", 1001, {{1000, 60.0f}, {999, 60.0f}}},
        {"nan-first", 1000, {{0, NaN}, {5, 60.0f}}},
        {"nan-elsewhere", 1000, {{1, NaN}, {17, NaN}, {5, 60.0f}}},
        {"max-at-zero", 1000, {{0, 60.0f}, {16, 60.0f}}},
        {"signed-zeros", 200, {}},
        {"all-minus-inf", 200, {}},
        {"nan-lane-start", 200, {{1, NaN}, {17, 70.0f}}},
        {"plus-inf-later", 500, {{400, INF}, {450, INF}}},
    };
    for (const Case& c : cases) {
        std::vector<float> v = random_logits(c.n, 11);
        if (c.name == "signed-zeros") {
            for (float& x : v) x = -1.0f;
            v[70] = -0.0f;
            v[66] = 0.0f;
            v[130] = 0.0f;
        }
        if (c.name == "all-minus-inf")
            for (float& x : v) x = -INF;
        for (auto [i, x] : c.set) v[i] = x;
        EXPECT_EQ(engine_parts::argmax_fast(v), engine_parts::argmax(v)) << c.name;
        EXPECT_EQ(engine_parts::argmax_blocks<engine_parts::F16>(v), engine_parts::argmax(v)) << c.name;
        // The same search fed a block of values at a time (the fused output
        // layer's way): blocks of the kernel's column groups, and odd ones.
        for (std::size_t block : {16u, 48u, 256u, 257u}) {
            float top = v[0];
            std::size_t best = 0;
            for (std::size_t begin = 1; begin < v.size(); begin += block) {
                const std::size_t n = std::min(block, v.size() - begin);
                engine_parts::argmax_continue<engine_parts::F16>(std::span<const float>(v).subspan(begin, n), begin,
                                                                 top, best);
            }
            EXPECT_EQ(best, engine_parts::argmax(v)) << c.name << " block " << block;
        }
    }
}

TEST(EngineParts, ReluInPlaceIsRelu) {
    std::vector<float> v = {-1.0f, 2.0f, -0.0f, 0.0f, NaN, -NaN, INF, -INF, 1e-40f, -1e-40f, 3.0f};
    std::vector<float> want;
    for (float x : v) want.push_back(engine_parts::relu(x));
    engine_parts::relu_in_place(v);
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], want[i]) << i;
        EXPECT_FALSE(std::signbit(v[i])) << i;
    }
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));  // empty data() may be null
    return out;
}

// Rows normalised side by side must be the rows normalised one by one, bit
// for bit, whatever the row count (whole groups of sixteen and of four, and
// leftovers), the width (with and without a tail past the last four
// columns) and the scale and shift shapes.
TEST(EngineParts, LayerNormRowsIsLayerNormalization) {
    std::mt19937 rng(3);
    std::normal_distribution<float> spread(0.5f, 4.0f);
    for (std::uint64_t cols : {1u, 5u, 16u, 33u})
        for (std::uint64_t rows : {0u, 1u, 3u, 4u, 5u, 9u, 16u, 21u, 37u})
            for (int shape = 0; shape < 4; ++shape) {
                std::vector<float> x(rows * cols);
                for (float& v : x) v = spread(rng);
                if (x.size() > 7) x[7] = NaN;
                if (x.size() > 12) x[12] = -0.0f;
                std::vector<float> gamma(shape == 1 ? 1 : cols), beta(shape == 2 ? 1 : cols);
                for (float& v : gamma) v = spread(rng);
                for (float& v : beta) v = spread(rng);
                std::optional<std::span<const float>> b;
                if (shape != 3) b = std::span<const float>(beta);
                std::vector<float> want, got = {1.0f, 2.0f};
                ops::layer_normalization_into(x, gamma, b, rows, cols, 1e-6f, want);
                engine_parts::layer_norm_rows_into(x, gamma, b, rows, cols, 1e-6f, got);
                EXPECT_EQ(bits(got), bits(want)) << rows << " x " << cols << ", shape " << shape;
            }
}

}  // namespace
}  // namespace vantrel
