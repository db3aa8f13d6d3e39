/*
 * Decides once, caching the answer in a function-local static, whether the wide path runs: the CPU
 * must report AVX-512 F, VL, BW and DQ, and a non-empty VANTREL_BACKEND must name one of two
 * accepted values.
 */
#include "compute/internal/wide.h"

#include <cstdlib>
#include <string_view>

namespace vantrel {

bool use_avx512() {
    static const bool wide = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl") ||
            !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512dq"))
            return false;
        const char* forced = std::getenv("VANTREL_BACKEND");
        // An unset or empty variable forces nothing, so the CPU check alone decides.
        if (!forced || !*forced) return true;
        const std::string_view name = forced;
        return name == "amx" || name == "avx512-vnni";
#else
        return false;
#endif
    }();
    return wide;
}

}  // namespace vantrel
