#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine_parts.h"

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

// The lane-parallel argmax must pick what the scalar search picks: the first
// index of the maximum, NaN never (unless at index 0), +0 and -0 equal.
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

}  // namespace
}  // namespace vantrel
