// The tessel_ interface: packing, row read-back, and the one place that
// decides which backend multiplies.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__) && defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "backend.h"

namespace vantrel::kernel {
namespace {

#if defined(__x86_64__)
// __builtin_cpu_supports also checks that the OS saves the vector state.
bool has_avx512_vnni() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}
#if defined(__clang__) && __clang_major__ < 17
// Clang before 17 does not know the "avxvnni" name (the fuzz build uses clang
// 16): read CPUID leaf 7, subleaf 1, EAX bit 4 directly.
bool has_avx_vnni() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 1, &a, &b, &c, &d) &&
           (a & (1u << 4)) != 0;
}
#else
bool has_avx_vnni() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni"); }
#endif
bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// AMX needs the CPU's tile and int8 instructions (CPUID leaf 7, EDX bits 24
// and 25), AVX-512 VNNI for the remainders, and Linux's permission to use the
// tile data state, which a process must request before its first tile
// instruction. Asked once; a refusal (an older kernel, a sandbox) means no AMX.
bool has_amx() {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        if ((d & (1u << 24)) == 0 || (d & (1u << 25)) == 0 || !has_avx512_vnni()) return false;
#if defined(__linux__)
        constexpr long ARCH_REQ_XCOMP_PERM = 0x1023;
        constexpr long XFEATURE_XTILEDATA = 18;
        return syscall(SYS_arch_prctl, ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA) == 0;
#else
        return false;
#endif
    }();
    return usable;
}
#endif

#if defined(__aarch64__)
bool has_i8mm() {
#if defined(__linux__)
    constexpr unsigned long HWCAP2_I8MM_BIT = 1UL << 13;
    return (getauxval(AT_HWCAP2) & HWCAP2_I8MM_BIT) != 0;
#else
    return false;
#endif
}
bool has_dotprod() {
#if defined(__linux__)
    constexpr unsigned long HWCAP_ASIMDDP_BIT = 1UL << 20;
    return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP_BIT) != 0;
#else
    return false;
#endif
}
#endif

bool always() { return true; }

constexpr Backend BACKENDS[] = {
#if defined(__x86_64__)
    {"amx", "avx2", has_amx, multiply_amx},
    {"avx512-vnni", "avx2", has_avx512_vnni, multiply_avx512_vnni},
    {"avx2-vnni", "avx2", has_avx_vnni, multiply_avx_vnni},
    {"avx2", "avx2", has_avx2, multiply_avx2},
#endif
#if defined(__aarch64__)
    {"i8mm+neon64", "i8mm+neon64", has_i8mm, multiply_neon64},
    {"dotprod+neon64", "i8mm+neon64", has_dotprod, multiply_dotprod},
#endif
    {"scalar", "scalar", always, multiply_scalar},
};

[[noreturn]] void refuse(const char* value, const char* why) {
    std::fprintf(stderr, "[kernel] VANTREL_BACKEND=%s: %s\n", value, why);
    std::abort();
}

const Backend& choose() {
    if (const char* forced = std::getenv("VANTREL_BACKEND"); forced && *forced) {
        const Backend* b = find_backend(forced);
        if (!b) refuse(forced, "no such backend in this build");
        if (!b->runs_here()) refuse(forced, "this CPU lacks its instructions");
        return *b;
    }
    for (const Backend& b : BACKENDS)
        if (b.runs_here()) return b;
    return BACKENDS[std::size(BACKENDS) - 1];
}

thread_local const Backend* forced_backend = nullptr;

std::uint64_t round_up(std::uint64_t x, std::uint64_t to) { return (x + to - 1) / to * to; }

}  // namespace

std::span<const Backend> backends() { return BACKENDS; }

const Backend* find_backend(std::string_view name) {
    for (const Backend& b : BACKENDS)
        if (name == b.name) return &b;
    return nullptr;
}

const Backend& selected_backend() {
    static const Backend& chosen = choose();
    return chosen;
}

const Backend& current_backend() { return forced_backend ? *forced_backend : selected_backend(); }

ForceBackend::ForceBackend(const Backend& backend) : previous_(forced_backend) {
    if (!backend.runs_here()) {
        std::fprintf(stderr, "[kernel] cannot force %s: this CPU lacks its instructions\n",
                     backend.name);
        std::abort();
    }
    forced_backend = &backend;
}

ForceBackend::~ForceBackend() { forced_backend = previous_; }

}  // namespace vantrel::kernel

using namespace vantrel::kernel;

extern "C" {

tessel_prepared* tessel_prepare_b(const std::int8_t* b, std::uint64_t n, std::uint64_t k) {
    if (k % 16 != 0) return nullptr;
    const std::uint64_t n_padded = round_up(n, TILE_ROWS);
    std::uint64_t bytes = 0;
    if (n_padded < n || __builtin_mul_overflow(n_padded, k, &bytes) || bytes > SIZE_MAX - TILE_ALIGN)
        return nullptr;
    bytes = bytes == 0 ? TILE_ALIGN : round_up(bytes, TILE_ALIGN);
    auto* packed = static_cast<std::int8_t*>(std::aligned_alloc(TILE_ALIGN, bytes));
    if (!packed) return nullptr;
    auto* handle = new (std::nothrow) tessel_prepared{packed, n, n_padded, k};
    if (!handle) {
        std::free(packed);
        return nullptr;
    }
    // Zero first so the padding rows (and any tail) are zero, then scatter each
    // row's slices into their tiles.
    std::memset(packed, 0, bytes);
    for (std::uint64_t row = 0; row < n; ++row)
        for (std::uint64_t col = 0; col < k; col += TILE_COLS)
            std::memcpy(packed + tile_offset(row, col, k), b + row * k + col, TILE_COLS);
    return handle;
}

void tessel_free_b(tessel_prepared* handle) {
    if (!handle) return;
    std::free(handle->packed);
    delete handle;
}

const char* tessel_backend_name(void) { return selected_backend().family; }

void tessel_read_row(const tessel_prepared* handle, std::uint64_t row, std::int8_t* dest) {
    const std::uint64_t k = handle->k;
    if (k < 16) return;
    for (std::uint64_t col = 0; col < k; col += TILE_COLS)
        std::memcpy(dest + col, handle->packed + tile_offset(row, col, k), TILE_COLS);
}

void tessel_multiply(const tessel_prepared* handle, const std::uint8_t* a, std::uint64_t m,
                     const float* bias, float* out, float unquant) {
    if (m == 0 || handle->n == 0) return;
    if (handle->k == 0) {
        // No products: every sum is 0, and the result is the reference
        // arithmetic on that zero (which keeps -0.0 and NaN behaviour).
        const float product = unquant * 0.0f;
        for (std::uint64_t i = 0; i < m; ++i)
            for (std::uint64_t j = 0; j < handle->n; ++j) out[i * handle->n + j] = product + bias[j];
        return;
    }
    current_backend().multiply(*handle, a, m, bias, out, unquant);
}

std::uint64_t tessel_column_group(void) { return TILE_ROWS; }

void tessel_multiply_columns(const tessel_prepared* handle, const std::uint8_t* a, std::uint64_t m,
                             const float* bias, std::uint64_t begin, std::uint64_t end, float* out,
                             float unquant) {
    // The columns' B rows are whole row groups of the packed copy (the
    // padding rows past n included), so a handle over them is a view into
    // it; each result is its own sum, whatever else is computed beside it.
    const std::uint64_t n = end - begin;
    tessel_prepared view{handle->packed + tile_offset(begin, 0, handle->k), n, round_up(n, TILE_ROWS), handle->k};
    tessel_multiply(&view, a, m, bias + begin, out, unquant);
}

}  // extern "C"
