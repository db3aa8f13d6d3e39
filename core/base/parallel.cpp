#include "base/parallel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/interrupt.h"

namespace vantrel {

namespace {

// The stop flag of the run_shares a thread works for, and (on the calling
// thread) the check that was installed before it. A check is a plain
// function, so its state lives here, per thread.
thread_local const std::atomic<bool>* stop_flag = nullptr;
thread_local InterruptCheck outer_check = nullptr;

bool share_must_stop() {
    return stop_flag->load(std::memory_order_relaxed) || (outer_check != nullptr && outer_check());
}

struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::exception_ptr error;

    // The first failure (or the caller's interrupt) wins; the Interrupted
    // it then causes in the other shares is its echo, not news.
    void fail(std::exception_ptr e) {
        bool expected = false;
        if (!stop.compare_exchange_strong(expected, true)) return;
        const std::scoped_lock lock(mutex);
        error = std::move(e);
    }
};

void run_one(Shared& shared, InterruptCheck outer, const std::function<void(std::size_t)>& share,
             std::size_t i) {
    const std::atomic<bool>* const saved_flag = stop_flag;
    const InterruptCheck saved_outer = outer_check;
    stop_flag = &shared.stop;
    outer_check = outer;
    {
        const InterruptScope scope(&share_must_stop);
        try {
            share(i);
        } catch (...) {
            shared.fail(std::current_exception());
        }
    }
    stop_flag = saved_flag;
    outer_check = saved_outer;
}

}  // namespace

void run_shares(std::size_t count, const std::function<void(std::size_t)>& share) {
    if (count == 0) return;
    if (count == 1) {
        share(0);
        return;
    }
    Shared shared;
    const InterruptCheck caller = current_interrupt_check();
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    {
        const std::scoped_lock lock(shared.mutex);
        shared.running = count - 1;
    }
    auto done = [&shared] {
        const std::scoped_lock lock(shared.mutex);
        --shared.running;
        shared.ended.notify_all();
    };
    for (std::size_t i = 1; i < count; ++i) {
        try {
            threads.emplace_back([&shared, &share, &done, i] {
                run_one(shared, nullptr, share, i);
                done();
            });
        } catch (...) {
            // A thread that cannot start: its share and the ones after it
            // never run, so the call fails with the reason.
            shared.fail(std::current_exception());
            const std::scoped_lock lock(shared.mutex);
            shared.running -= count - i;
            break;
        }
    }
    if (!shared.stop.load()) run_one(shared, caller, share, 0);
    {
        std::unique_lock lock(shared.mutex);
        while (shared.running > 0) {
            if (shared.ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return shared.running == 0; }))
                break;
            if (caller == nullptr || shared.stop.load()) continue;
            lock.unlock();
            // The check may run the interpreter's signal handlers: never
            // under the lock the other threads need to report their end.
            const bool stop = caller();
            lock.lock();
            if (stop) {
                lock.unlock();
                shared.fail(std::make_exception_ptr(Interrupted()));
                lock.lock();
            }
        }
    }
    for (std::thread& t : threads) t.join();
    if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace vantrel
