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

// Returns the error of `result` (a Result, or anything with operator! and
// error()) from the enclosing function when it holds one, so that the happy
// path reads straight: RETURN_IF_ERROR(cache.ensure(files));
#define RETURN_IF_ERROR(result)                                          \
    do {                                                                 \
        if (auto&& vantrel_result_ = (result); !vantrel_result_)         \
            return ::vantrel::fail(vantrel_result_.error());             \
    } while (0)

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fault(const std::string& message);

// Faults with `message` unless `condition` holds.
inline void require(bool condition, const char* message) {
    if (!condition) fault(message);
}

}  // namespace vantrel
