// The 64-bit Arm kernel's exactness check, built with the aarch64 cross
// compiler and run under user-mode emulation by scripts/test-arm-kernel
// (there is no gtest for the target). Runs the shared case table through
// every backend of the Arm build and compares with the reference.
#include <cstdio>
#include <cstring>

#include "../cpp/gemm_cases.h"
#include "backend.h"

int main() {
    using namespace vantrel;
    int failures = 0;
    auto fail = [&](const std::string& what) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    };

    if (std::strcmp(tessel_backend_name(), "i8mm+neon64") != 0)
        fail(std::string("backend is ") + tessel_backend_name() +
             ", want i8mm+neon64 (does the emulated CPU have i8mm?)");

    const auto cases = testing::gemm_cases();
    for (const kernel::Backend& b : kernel::backends()) {
        if (!b.runs_here()) {
            fail(std::string(b.name) + " does not run here");
            continue;
        }
        kernel::ForceBackend force(b);
        int before = failures;
        for (const auto& c : cases)
            if (std::string diff = testing::check_case(c); !diff.empty()) fail(b.name + (": " + diff));
        std::printf("%s: %zu cases, %d failures\n", b.name, cases.size(), failures - before);
    }

    for (std::uint64_t n : {1u, 5u, 8u, 9u, 17u})
        for (std::uint64_t k : {16u, 48u, 272u})
            if (std::string diff = testing::check_read_rows(n, k, n + k); !diff.empty()) fail(diff);

    const std::vector<std::uint8_t> a(16, 255);
    const std::vector<std::int8_t> b(16, -128);
    std::vector<float> out;
    PreparedB::create(b, 1, 16)->matmul_into(a, 1, std::vector<float>{0.0f}, out, 1.0f);
    if (out != std::vector<float>{-522240.0f}) fail("255 x -128 over k = 16");

    if (PreparedB::create(std::vector<std::int8_t>(48), 2, 24)) fail("k = 24 was packed");

    std::printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
