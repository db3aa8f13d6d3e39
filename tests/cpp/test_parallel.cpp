#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/interrupt.h"
#include "base/parallel.h"

using namespace vantrel;

namespace {

// A share that works until it is told to stop, as the search's loops do.
void until_stopped() {
    for (;;) {
        poll_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::atomic<bool> caller_wants_stop{false};
bool caller_check() { return caller_wants_stop.load(); }

}  // namespace

TEST(RunShares, EachShareOnceTheFirstOnTheCaller) {
    for (std::size_t count : {0u, 1u, 2u, 3u, 8u}) {
        std::mutex m;
        std::vector<std::size_t> ran;
        std::set<std::thread::id> threads;
        std::thread::id first;
        run_shares(count, [&](std::size_t i) {
            const std::scoped_lock lock(m);
            ran.push_back(i);
            threads.insert(std::this_thread::get_id());
            if (i == 0) first = std::this_thread::get_id();
        });
        std::sort(ran.begin(), ran.end());
        std::vector<std::size_t> all(count);
        for (std::size_t i = 0; i < count; ++i) all[i] = i;
        EXPECT_EQ(ran, all) << count;
        EXPECT_EQ(threads.size(), count) << count;
        if (count) {
            EXPECT_EQ(first, std::this_thread::get_id());
        }
    }
}

// A failure of any share, the caller's own included, is the call's error,
// and the shares still running stop rather than run on.
TEST(RunShares, TheFirstFailureStopsTheOthersAndIsRethrown) {
    for (std::size_t failing : {0u, 2u}) {
        std::atomic<std::size_t> stopped{0};
        try {
            run_shares(4, [&](std::size_t i) {
                if (i == failing) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    fault("share " + std::to_string(i) + " failed");
                }
                try {
                    until_stopped();
                } catch (const Interrupted&) {
                    ++stopped;
                    throw;
                }
            });
            ADD_FAILURE() << "no fault";
        } catch (const Fault& f) {
            EXPECT_EQ(std::string(f.what()), "share " + std::to_string(failing) + " failed");
        }
        EXPECT_EQ(stopped.load(), 3u);
    }
    EXPECT_THROW(run_shares(2, [](std::size_t i) {
                     if (i == 1) throw std::bad_alloc();
                     until_stopped();
                 }),
                 std::bad_alloc);
}

// Ctrl-C reaches the calling thread alone: it stops every share, while the
// caller works on its own share and while it waits for the others.
TEST(RunShares, TheCallersInterruptStopsEveryShare) {
    for (bool caller_done_first : {false, true}) {
        caller_wants_stop = false;
        const InterruptScope scope(&caller_check);
        std::thread signal([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            caller_wants_stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(run_shares(3,
                                [&](std::size_t i) {
                                    if (i == 0 && caller_done_first) return;
                                    until_stopped();
                                }),
                     Interrupted);
        signal.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The caller's check is back in place, alone.
        EXPECT_EQ(current_interrupt_check(), &caller_check);
    }
    caller_wants_stop = false;
}
