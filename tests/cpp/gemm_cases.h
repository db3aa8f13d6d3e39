// One table of multiply cases, shared by the gtest suite (every x86-64
// backend) and the 64-bit Arm check run under emulation. Each case is
// multiplied through PreparedB::matmul_into and compared bit for bit with
// ops::intgemm_affine.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compute/gemm.h"
#include "compute/internal/ops.h"

namespace vantrel::testing {

enum class Fill {
    Random,      // any A byte 0..255, any B byte, random bias and unquant
    Max254,      // every A byte 254 (the largest quantised value), every B byte -128
    Max255,      // every A byte 255, every B byte -128: the most negative sums
    Extremes,    // A from {0, 254, 255}, B from {-128, 127}, mixed at random
};

struct GemmCase {
    std::uint64_t m, n, k;
    Fill fill;
    std::uint32_t seed;

    std::string label() const {
        static const char* names[] = {"random", "254", "255", "extremes"};
        return "m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k) +
               " " + names[static_cast<int>(fill)] + " seed=" + std::to_string(seed);
    }
};

inline std::vector<GemmCase> gemm_cases() {
    std::vector<GemmCase> cases;
    std::uint32_t seed = 1;
    // Every n from 1 to 17 (tile remainders of every kind) plus wider ones,
    // against widths from the single-slice k = 16 up.
    const std::uint64_t ks[] = {16, 32, 48, 64, 256, 528};
    const std::uint64_t ns[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                31, 33, 64, 100, 300};
    const std::uint64_t ms[] = {0, 1, 3, 7, 35, 54, 64};
    for (std::uint64_t k : ks)
        for (std::uint64_t n : ns)
            for (std::uint64_t m : ms) cases.push_back({m, n, k, Fill::Random, seed++});
    for (Fill fill : {Fill::Max254, Fill::Max255, Fill::Extremes})
        for (std::uint64_t k : {16u, 32u, 1024u, 4096u})
            for (std::uint64_t n : {5u, 16u, 40u})
                for (std::uint64_t m : {7u, 35u}) cases.push_back({m, n, k, fill, seed++});
    cases.push_back({13, 1000, 768, Fill::Random, seed++});
    return cases;
}

struct GemmOperands {
    std::vector<std::uint8_t> a;
    std::vector<std::int8_t> b;
    std::vector<float> bias;
    float unquant;
};

inline GemmOperands make_operands(const GemmCase& c) {
    std::mt19937 rng(c.seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    GemmOperands o;
    o.a.resize(c.m * c.k);
    o.b.resize(c.n * c.k);
    const std::uint8_t a_extremes[] = {0, 254, 255};
    for (auto& x : o.a)
        x = c.fill == Fill::Random     ? pick(0, 255)
            : c.fill == Fill::Max254   ? 254
            : c.fill == Fill::Max255   ? 255
                                       : a_extremes[pick(0, 2)];
    for (auto& x : o.b)
        x = static_cast<std::int8_t>(c.fill == Fill::Random     ? pick(-128, 127)
                                     : c.fill == Fill::Extremes ? (pick(0, 1) ? 127 : -128)
                                                                : -128);
    std::uniform_real_distribution<float> real(-3.0f, 3.0f);
    o.bias.resize(c.n);
    for (auto& x : o.bias) x = real(rng);
    // An awkward multiplier makes a fused multiply-add show in the last bits.
    o.unquant = c.fill == Fill::Random ? real(rng) * 1e-3f : 1.0f / 3.0f;
    return o;
}

// Empty when the prepared multiply equals the reference bit for bit,
// otherwise a description of the first difference.
inline std::string check_case(const GemmCase& c) {
    const GemmOperands o = make_operands(c);
    const std::vector<float> want =
        ops::intgemm_affine(o.a, c.m, c.k, o.b, c.n, o.bias, o.unquant);
    std::optional<PreparedB> prepared = PreparedB::create(o.b, c.n, c.k);
    if (!prepared) return c.label() + ": PreparedB::create refused";
    std::vector<float> got = {42.0f};
    prepared->matmul_into(o.a, c.m, o.bias, got, o.unquant);
    if (got.size() != want.size())
        return c.label() + ": " + std::to_string(got.size()) + " results, want " +
               std::to_string(want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return c.label() + ": result " + std::to_string(i) + " is " + std::to_string(got[i]) +
                   ", want " + std::to_string(want[i]);
    return {};
}

// Empty when every row reads back as the caller's bytes.
inline std::string check_read_rows(std::uint64_t n, std::uint64_t k, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::int8_t> b(n * k);
    for (auto& x : b) x = static_cast<std::int8_t>(rng());
    std::optional<PreparedB> prepared = PreparedB::create(b, n, k);
    if (!prepared) return "PreparedB::create refused k=" + std::to_string(k);
    std::vector<std::int8_t> row(k);
    for (std::uint64_t r = 0; r < n; ++r) {
        prepared->read_row(r, row);
        if (std::memcmp(row.data(), b.data() + r * k, k) != 0)
            return "n=" + std::to_string(n) + " k=" + std::to_string(k) + ": row " +
                   std::to_string(r) + " differs";
    }
    return {};
}

}  // namespace vantrel::testing
