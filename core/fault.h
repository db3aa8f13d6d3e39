// The two failure channels of the core.
//
// An operation that can fail in ordinary use returns Result<T>: the value or
// the exact message text the user sees. A violated invariant (a length
// precondition, a weight missing while translating) throws Fault; the Python
// boundary turns it into the module's fault exception.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>

namespace vantrel {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fault(const std::string& message);

// Faults with `message` unless `condition` holds.
inline void require(bool condition, const char* message) {
    if (!condition) fault(message);
}

}  // namespace vantrel
