/*
 * Checks the quantised matrix multiply of PreparedB against the reference ops on each compiled
 * kernel backend, and how a backend is chosen. The parameterised suite forces one backend at a
 * time and skips those the CPU cannot run, then compares the shared case table bit for bit,
 * zero-width products and products taken a block of columns at a time. The other tests cover an
 * extreme sum, refused widths and column ranges, exact fault messages and an output left untouched
 * by a fault, empty shapes, and backend choice by default or through VANTREL_BACKEND in child
 * processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>

#include "base/fault.h"
#include "compute/gemm.h"
#include "compute/internal/ops.h"
#include "compute/kernel/backend.h"
#include "gemm_cases.h"

namespace vantrel {
namespace {

using kernel::Backend;

// Names in the order backends() lists them, used as the suite's parameters.
std::vector<std::string> compiled_backends() {
    std::vector<std::string> names;
    for (const Backend& b : kernel::backends()) names.push_back(b.name);
    return names;
}

// Every case of the shared table, run through one backend at a time.
class EveryBackend : public ::testing::TestWithParam<std::string> {
protected:
    // A listed name must always be found; a backend this CPU cannot run turns into a skip, not a
    // failure.
    void SetUp() override {
        backend_ = kernel::find_backend(GetParam());
        ASSERT_NE(backend_, nullptr);
        if (!backend_->runs_here()) GTEST_SKIP() << GetParam() << " does not run on this CPU";
    }
    const Backend* backend_ = nullptr;
};

TEST_P(EveryBackend, MatchesReferenceBitForBit) {
    // force keeps this backend selected while it lives; check_case returns an empty string when
    // the output matches the reference exactly.
    kernel::ForceBackend force(*backend_);
    for (const testing::GemmCase& c : testing::gemm_cases()) {
        const std::string diff = testing::check_case(c);
        ASSERT_EQ(diff, "");
    }
}

// With k = 0 every product is zero, so the 2 x 3 outputs come from the bias alone; memcmp instead
// of == makes -0 and +0 count, and both signs of unquant are tried.
TEST_P(EveryBackend, ZeroWidthGivesBiasPlusZeroProduct) {
    kernel::ForceBackend force(*backend_);
    const std::vector<float> bias = {1.5f, -0.0f, 0.0f};
    for (float unquant : {2.0f, -2.0f}) {
        auto prepared = PreparedB::create({}, 3, 0);
        ASSERT_TRUE(prepared);
        std::vector<float> got;
        prepared->matmul_into({}, 2, bias, got, unquant);
        const auto want = ops::intgemm_affine({}, 2, 0, {}, 3, bias, unquant);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), 6 * sizeof(float)), 0) << unquant;
    }
}

// A block of columns at a time gives each column the bits of the whole
// product, at block sizes that end inside a tile and past the padding.
TEST_P(EveryBackend, ColumnBlocksAreTheWholeProduct) {
    // Blocks are whole multiples of the column group, and the last block of n = 17, 33 or 300
    // stops short of one. A block's output packs m rows of n values, row i from i * n, compared
    // with columns begin to end of row i of the whole product.
    kernel::ForceBackend force(*backend_);
    const std::uint64_t g = PreparedB::column_group();
    for (const testing::GemmCase& c : testing::gemm_cases()) {
        if (c.m == 0 || (c.n != 17 && c.n != 33 && c.n != 300) || (c.k != 16 && c.k != 256)) continue;
        const testing::GemmOperands o = testing::make_operands(c);
        auto prepared = PreparedB::create(o.b, c.n, c.k);
        ASSERT_TRUE(prepared);
        std::vector<float> whole, part;
        prepared->matmul_into(o.a, c.m, o.bias, whole, o.unquant);
        for (std::uint64_t block : {g, 2 * g, 5 * g, 16 * g}) {
            for (std::uint64_t begin = 0; begin < c.n; begin += block) {
                const std::uint64_t end = std::min(c.n, begin + block), n = end - begin;
                prepared->matmul_columns_into(o.a, c.m, o.bias, begin, end, part, o.unquant);
                ASSERT_EQ(part.size(), c.m * n);
                for (std::uint64_t i = 0; i < c.m; ++i)
                    ASSERT_EQ(std::memcmp(&part[i * n], &whole[i * c.n + begin], n * sizeof(float)), 0)
                        << c.label() << " block " << block << " begin " << begin << " row " << i;
            }
        }
    }
}

// Test names allow only letters, digits and underscores, so any other character of a backend name
// becomes '_'.
INSTANTIATE_TEST_SUITE_P(Gemm, EveryBackend, ::testing::ValuesIn(compiled_backends()),
                         [](const auto& info) {
                             std::string s = info.param;
                             for (char& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

TEST(PreparedB, ExtremeRowSumIsExact) {
    // 255 x -128 over k = 16: the first slice alone, at the bottom of its range.
    const std::vector<std::uint8_t> a(16, 255);
    const std::vector<std::int8_t> b(16, -128);
    auto prepared = PreparedB::create(b, 1, 16);
    ASSERT_TRUE(prepared);
    std::vector<float> out;
    prepared->matmul_into(a, 1, std::vector<float>{0.0f}, out, 1.0f);
    // 16 x 255 x -128 = -522240, exact in a float with bias 0 and unquant 1.
    EXPECT_EQ(out, std::vector<float>{-522240.0f});
}

// Each range throws Fault: the empty g..g, a begin of 1 off a group boundary, an end past n, and a
// reversed range.
TEST(PreparedB, ColumnsOutOfRangeAreRefused) {
    const std::uint64_t g = PreparedB::column_group(), n = 3 * g;
    auto prepared = PreparedB::create(std::vector<std::int8_t>(n * 16, 1), n, 16);
    ASSERT_TRUE(prepared);
    const std::vector<std::uint8_t> a(16, 3);
    const std::vector<float> bias(n, 0.0f);
    std::vector<float> out;
    for (auto [begin, end] : {std::pair{g, g}, {1, n}, {0, n + 1}, {2 * g, g}})
        EXPECT_THROW(prepared->matmul_columns_into(a, 1, bias, begin, end, out, 1.0f), Fault) << begin << ".." << end;
}

// check_read_rows returns "" when every row read back equals what was prepared; n runs below, at
// and past 8 and 16, k over several multiples of 16.
TEST(PreparedB, ReadRowRoundTrips) {
    for (std::uint64_t n : {1u, 5u, 8u, 9u, 16u, 17u, 40u})
        for (std::uint64_t k : {16u, 32u, 48u, 272u}) EXPECT_EQ(testing::check_read_rows(n, k, n * k), "");
}

// A width not a multiple of 16 gives an empty result rather than a fault.
TEST(PreparedB, RefusesWidthsNotMultipleOf16) {
    for (std::uint64_t k : {1u, 8u, 24u, 33u}) {
        const std::vector<std::int8_t> b(2 * k, 1);
        EXPECT_FALSE(PreparedB::create(b, 2, k)) << k;
    }
}

TEST(PreparedB, LengthAndRangeFaults) {
    const std::vector<std::int8_t> b(9 * 16, 3);
    auto prepared = PreparedB::create(b, 9, 16);
    ASSERT_TRUE(prepared);
    std::vector<std::int8_t> row(16);
    std::vector<float> out = {1.0f, 2.0f};
    const std::vector<std::uint8_t> a(2 * 16, 1);
    const std::vector<float> bias(9, 0.5f);

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"short B", [&] { PreparedB::create(std::span(b).first(10), 9, 16); },
         "B length must be n * k (left: 10, right: 144)"},
        // n * k wraps to 0 in 64 bits; an empty buffer must not pass for it.
        {"wrapping n * k", [&] { PreparedB::create({}, std::uint64_t{1} << 32, std::uint64_t{1} << 32); },
         "B length must be n * k (left: 0, right: 18446744073709551615)"},
        {"short A", [&] { prepared->matmul_into(std::span(a).first(31), 2, bias, out, 1.0f); },
         "A length must be m * k (left: 31, right: 32)"},
        {"A and bias wrong: A first", [&] { prepared->matmul_into(a, 3, std::span(bias).first(1), out, 1.0f); },
         "A length must be m * k (left: 32, right: 48)"},
        {"short bias", [&] { prepared->matmul_into(a, 2, std::span(bias).first(8), out, 1.0f); },
         "bias length must be n (left: 8, right: 9)"},
        {"zero width, m * n wraps",
         [&] { PreparedB::create({}, 4, 0)->matmul_into({}, std::uint64_t{1} << 62, std::span(bias).first(4), out, 1.0f); },
         "output length m * n overflows"},
        {"row out of range", [&] { prepared->read_row(9, row); }, "row id 9 out of range (n = 9)"},
        {"short row buffer", [&] { prepared->read_row(0, std::span(row).first(15)); },
         "out length must be k (left: 15, right: 16)"},
    };
    // Each call must throw a Fault with exactly the listed message; the two-wrong case shows the A
    // length is checked before the bias.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no fault";
        } catch (const Fault& f) {
            EXPECT_EQ(std::string(f.what()), c.message) << c.what;
        }
    }
    // A faulted multiply leaves the caller's buffer as it was.
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
    // Row 8 of n = 9 sits alone in a padded tile group.
    prepared->read_row(8, row);
    EXPECT_EQ(row, std::vector<std::int8_t>(16, 3));
}

TEST(PreparedB, EmptyShapes) {
    // n = 0: any m gives no results; m = 0: the output is emptied.
    auto none = PreparedB::create({}, 0, 32);
    ASSERT_TRUE(none);
    std::vector<float> out = {7.0f};
    // The bias is empty because n = 0 needs none.
    none->matmul_into(std::vector<std::uint8_t>(3 * 32, 9), 3, {}, out, 1.0f);
    EXPECT_TRUE(out.empty());
}

// gemm::backend() reports the family of the selected backend, on x86-64 avx2 when the CPU has it
// and scalar otherwise; with no override set, the selected one is the first in list order that
// runs here.
TEST(Gemm, BackendNameIsTheFamilyOfTheBestBackend) {
    const Backend& best = kernel::selected_backend();
    EXPECT_EQ(gemm::backend(), best.family);
#if defined(__x86_64__)
    EXPECT_EQ(gemm::backend(), __builtin_cpu_supports("avx2") ? "avx2" : "scalar");
#endif
    if (!std::getenv("VANTREL_BACKEND"))
        for (const Backend& b : kernel::backends()) {
            if (b.runs_here()) {
                EXPECT_STREQ(best.name, b.name) << "the first backend that runs is chosen";
                break;
            }
        }
}

// The threadsafe style runs each statement in a freshly started copy of the test binary, so the
// setenv lands before that child's first call to tessel_backend_name; forcing scalar must exit 0.
TEST(GemmDeathTest, ForcingSwitch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VANTREL_BACKEND", "scalar", 1);
            std::exit(std::strcmp(tessel_backend_name(), "scalar") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A name no backend has ends the process with this message.
    EXPECT_DEATH(
        {
            setenv("VANTREL_BACKEND", "avx9000", 1);
            tessel_backend_name();
        },
        "\\[kernel\\] VANTREL_BACKEND=avx9000: no such backend in this build");
    // Every backend that cannot run on this CPU, forced by name, must end the process with this
    // message.
    for (const Backend& b : kernel::backends())
        if (!b.runs_here()) {
            EXPECT_DEATH(
                {
                    setenv("VANTREL_BACKEND", b.name, 1);
                    tessel_backend_name();
                },
                "this CPU lacks its instructions");
        }
}

}  // namespace
}  // namespace vantrel
