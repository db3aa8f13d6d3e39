#include "base/interrupt.h"

namespace vantrel {

namespace {

// Per thread, like the scratch buffers: a check installed by one caller
// never stops another thread's work.
thread_local InterruptCheck current = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check) : previous_(current) { current = check; }

InterruptScope::~InterruptScope() { current = previous_; }

InterruptCheck current_interrupt_check() { return current; }

bool interrupt_requested() { return current != nullptr && current(); }

void poll_interrupt() {
    if (interrupt_requested()) throw Interrupted();
}

}  // namespace vantrel
