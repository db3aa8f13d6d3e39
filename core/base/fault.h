// The two failure channels of the core.
//
// An operation that can fail in ordinary use returns Result<T>: the value or
// an Error, whose message is the exact text the user sees. A violated
// invariant (a length precondition, a weight missing while translating)
// throws Fault; the Python boundary turns it into the module's fault
// exception.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel {

struct Error {
    // What a caller may branch on; almost every failure is just Failed.
    enum class Kind {
        Failed,
        Retryable,      // a transfer that another attempt may complete
        Sink,           // writing the transfer's file failed, not the network
        DTypeMismatch,  // a tensor asked for as a type it does not hold
    };

    std::string message;
    Kind kind = Kind::Failed;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::Failed) {
    return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Returns the error of `result` (a Result) from the enclosing function when
// it holds one, kind and all, so that the happy path reads straight:
// RETURN_IF_ERROR(cache.ensure(files));
#define RETURN_IF_ERROR(result)                                          \
    do {                                                                 \
        if (auto&& vantrel_result_ = (result); !vantrel_result_)         \
            return ::vantrel::fail(std::move(vantrel_result_.error()));  \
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
