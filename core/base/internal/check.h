// Length preconditions of the numeric routines. A mismatch is a fault whose
// message carries both compared lengths after the fixed text.
#pragma once

#include <cstdint>
#include <string>

#include "base/fault.h"

namespace vantrel {

// Faults with "<message> (left: <actual>, right: <expected>)" unless equal.
inline void require_length(std::uint64_t actual, std::uint64_t expected, const char* message) {
    if (actual != expected)
        fault(std::string(message) + " (left: " + std::to_string(actual) +
              ", right: " + std::to_string(expected) + ")");
}

// The product of two caller-given sizes, for comparison with a buffer length.
// A product that overflows matches no buffer: it becomes UINT64_MAX, which no
// in-memory length can equal, rather than wrapping to a small size that one
// could.
inline std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

}  // namespace vantrel
