// Stopping long work on request (Ctrl-C). The core has no signal handling of
// its own: whoever drives it (the Python boundary) installs a check for the
// current thread, and the loops that can run for long (decoding, transfers,
// back-off waits, lock waits) poll it.
#pragma once

#include <exception>

namespace vantrel {

// Thrown by poll_interrupt when the installed check asks to stop. Not a
// Fault: nothing is wrong, the caller asked for the work to end. Everything
// that unwinds past a temporary file removes it.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// A check returns true when the work must stop. It is called often; it must
// be cheap or limit its own rate.
using InterruptCheck = bool (*)();

// Installs `check` for the current thread for the lifetime of the scope,
// restoring the previous one afterwards.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck check);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck previous_;
};

// The check installed for the current thread (null without one): what
// run_shares (parallel.h) hands on to the threads it starts.
InterruptCheck current_interrupt_check();

// Whether the current thread's check asks to stop (false without one).
bool interrupt_requested();

// Throws Interrupted when interrupt_requested().
void poll_interrupt();

}  // namespace vantrel
