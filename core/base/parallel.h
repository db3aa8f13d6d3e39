// Work split among threads inside one call. The threads start with the call
// and are joined before it returns, whatever happens: no thread outlives the
// work it was started for.
#pragma once

#include <cstddef>
#include <functional>

namespace vantrel {

// Runs share(0) .. share(count - 1) side by side, share(0) on the calling
// thread and each other on a thread of its own, and returns when all have
// ended. The shares poll_interrupt() as the caller's own loops do:
// - the calling thread's interrupt check stops every share: the others see
//   it within one poll, and the call throws Interrupted;
// - the first share to throw (a Fault, bad_alloc, ...) stops the others the
//   same way, and its exception is the call's: a failure is never lost, and
//   never replaced by the Interrupted it caused in the other shares.
// While the calling thread waits for the others it keeps polling its check,
// so Ctrl-C works however long the last share takes. count 0 runs nothing;
// count 1 runs share(0) on the calling thread and nothing else.
void run_shares(std::size_t count, const std::function<void(std::size_t)>& share);

}  // namespace vantrel
