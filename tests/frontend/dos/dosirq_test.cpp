/*
 * Checks that the interrupt flag works as a lock between the main program and handlers run on
 * other threads. disable() takes the lock and enable() gives it back; both return the flag as it
 * was before the call, 1 for enabled and 0 for masked. A handler holds the same lock while it
 * runs, so it waits as long as another thread has interrupts masked. The flag is shared by all
 * tests and is reset after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"

namespace {

class DosIrq : public testing::Test {
protected:
    void TearDown() override { dosirq_reset_for_tests(); }
};

// Runs a handler on another thread; returns once it has started trying.
struct handler_thread {
    // The flags stand before the thread because members are built in order and the thread uses
    // them at once.
    std::atomic<bool> trying{false};
    std::atomic<bool> ran{false};
    std::thread thread;

    handler_thread()
        : thread([this] {
              trying = true;
              dosirq_run_handler([this] { ran = true; });
          })
    {
        // This proves only that the thread is about to call dosirq_run_handler, not that it is
        // already waiting there.
        while (!trying) {
            std::this_thread::yield();
        }
    }
    // The join waits for the handler, so interrupts must be enabled before the object goes out of
    // scope, or the test hangs.
    ~handler_thread() { thread.join(); }

    bool wait_ran()
    {
        // Polls for about five seconds at most, so a handler that never runs fails the expectation
        // first.
        for (int i = 0; i < 5000 && !ran; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ran;
    }
};

TEST_F(DosIrq, DisableKeepsHandlersOut)
{
    EXPECT_EQ(disable(), 1);
    {
        handler_thread h;
        // Gives the handler time to slip through if masking did not hold it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(h.ran);  // pending while masked
        EXPECT_EQ(enable(), 0);
        EXPECT_TRUE(h.wait_ran());
    }
    // Enabled again: a handler runs at once.
    handler_thread h;
    EXPECT_TRUE(h.wait_ran());
}

TEST_F(DosIrq, InterruptFlagHasNoNestingCount)
{
    EXPECT_EQ(dosirq_lock_held(), 0);
    EXPECT_EQ(disable(), 1);
    EXPECT_EQ(disable(), 0);  // already masked, no deadlock
    EXPECT_EQ(dosirq_lock_held(), 1);
    EXPECT_EQ(enable(), 0);
    EXPECT_EQ(dosirq_lock_held(), 0);  // one enable unmasks
    EXPECT_EQ(enable(), 1);
    handler_thread h;
    EXPECT_TRUE(h.wait_ran());
}

TEST_F(DosIrq, HandlerContext)
{
    EXPECT_EQ(dosirq_in_handler(), 0);
    int in_handler = -1, disabled = -1, enabled = -1, held_inside = -1, nested = -1;
    // A fresh thread starts outside any handler and without the lock, so the state seen afterwards
    // comes from the handler alone.
    std::thread t([&] {
        dosirq_run_handler([&] {
            in_handler = dosirq_in_handler();
            // A handler starts with interrupts masked, so both calls report 0.
            disabled = disable();
            enabled = enable();
            held_inside = dosirq_lock_held();  // enable() did not let go of the lock
            // The thread already holds the lock; a nested handler must run directly instead of
            // waiting for itself.
            dosirq_run_handler([&] { nested = dosirq_in_handler(); });
        });
        EXPECT_EQ(dosirq_in_handler(), 0);
        EXPECT_EQ(dosirq_lock_held(), 0);
    });
    t.join();
    EXPECT_EQ(in_handler, 1);
    EXPECT_EQ(disabled, 0);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(held_inside, 1);
    EXPECT_EQ(nested, 1);
}

TEST_F(DosIrq, HandlersExcludeEachOther)
{
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            dosirq_run_handler([&] {
                // fetch_add returns the earlier value, so anything but 0 means another handler is
                // inside.
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                inside.fetch_sub(1);
            });
        }
    };
    std::thread a(work), b(work);
    for (int i = 0; i < 2000; ++i) {
        disable();
        // With interrupts masked here, neither thread may be in the middle of a handler.
        if (inside.load() != 0) {
            ++overlaps;
        }
        enable();
    }
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(DosIrq, HandlerFiredWhileMaskedOnTheSameThread)
{
    disable();
    int in_handler = 0;
    // Runs at once on the thread that did the masking; waiting for the lock would never end.
    dosirq_run_handler([&] { in_handler = dosirq_in_handler(); });
    EXPECT_EQ(in_handler, 1);
    EXPECT_EQ(dosirq_lock_held(), 1);  // still masked afterwards
    EXPECT_EQ(enable(), 0);
}

}  // namespace
