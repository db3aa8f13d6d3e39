// The 64-bit Arm kernel's exactness check, built with the aarch64 cross
// compiler and run under user-mode emulation by scripts/test-arm-kernel
// (there is no gtest for the target), once per emulated CPU model. Runs the
// shared case table through every backend of the Arm build that the CPU runs
// and compares with the reference.
#include <cstdio>
#include <cstring>

#include "../cpp/gemm_cases.h"
#include "compute/kernel/backend.h"

// Usage: kernel_arm <selected> [<other>...]: dispatch must have chosen the
// backend <selected>, and the backends that run on this (emulated) CPU must be
// exactly <selected> and the <other>s. Every one that runs goes through the
// whole case table.
int main(int argc, char** argv) {
    using namespace vantrel;
    int failures = 0;
    auto fail = [&](const std::string& what) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    };
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <selected backend> [<other backend that runs>...]\n", argv[0]);
        return 2;
    }
    auto named = [&](const char* name) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    for (int i = 1; i < argc; ++i)
        if (!kernel::find_backend(argv[i])) fail(std::string("no backend ") + argv[i] + " in this build");

    const kernel::Backend& selected = kernel::selected_backend();
    if (std::strcmp(selected.name, argv[1]) != 0)
        fail(std::string("dispatch chose ") + selected.name + ", want " + argv[1]);
    // Every Arm vector backend reports the one Arm family name, so that only
    // a scalar fallback reads as "scalar".
    const char* family = std::strcmp(selected.name, "scalar") == 0 ? "scalar" : "i8mm+neon64";
    if (std::strcmp(tessel_backend_name(), family) != 0)
        fail(std::string("tessel_backend_name is ") + tessel_backend_name() + ", want " + family);

    const auto cases = testing::gemm_cases();
    for (const kernel::Backend& b : kernel::backends()) {
        if (b.runs_here() != named(b.name))
            fail(std::string(b.name) + (b.runs_here() ? " runs here" : " does not run here"));
        if (!b.runs_here()) continue;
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
