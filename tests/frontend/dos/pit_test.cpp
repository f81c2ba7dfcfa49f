#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/pit.h"
#include "frontend/dos/pit_internal.h"

namespace {

std::atomic<int> calls{0};
std::atomic<int> calls_outside_handler{0};

void count_call()
{
    if (!dosirq_in_handler() || !dosirq_lock_held()) {
        ++calls_outside_handler;
    }
    ++calls;
}

class Pit : public testing::Test {
protected:
    void SetUp() override
    {
        calls = 0;
        calls_outside_handler = 0;
    }
    void TearDown() override
    {
        pit_reset_for_tests();
        dosirq_reset_for_tests();
    }
};

bool wait_for_calls(int n)
{
    for (int i = 0; i < 5000 && calls < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return calls >= n;
}

TEST(PitPeriod, TicksToNanoseconds)
{
    struct Case {
        long ticks;
        int64_t ns;
    } cases[] = {
        {1193181, 1000000000},
        {23804, 19950032},  // a PAL frame at full speed
        {65536, 54925447},
        {1, 838},
        {2386362, 2000000000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pit_ticks_to_ns(c.ticks), c.ns) << c.ticks;
    }
}

TEST_F(Pit, ArmingIsChecked)
{
    EXPECT_EQ(pit_install(nullptr, 100), -1);
    EXPECT_EQ(pit_install(count_call, 0), -1);
    EXPECT_EQ(pit_period(), 0);
    pit_use_fake(1);
    EXPECT_EQ(pit_install(count_call, 100), 0);
    EXPECT_EQ(pit_period(), 100);
    pit_remove();
    EXPECT_EQ(pit_period(), 0);
}

TEST_F(Pit, FakeFiresOncePerPeriod)
{
    pit_use_fake(1);
    ASSERT_EQ(pit_install(count_call, 100), 0);
    struct Step {
        long advance;
        int total;
    } steps[] = {{99, 0}, {1, 1}, {250, 3}, {49, 3}, {1, 4}, {1000, 14}, {0, 14}, {-5, 14}};
    for (const Step &s : steps) {
        pit_fake_advance(s.advance);
        EXPECT_EQ(calls, s.total) << s.advance;
    }
    EXPECT_EQ(calls_outside_handler, 0);

    // Re-timing starts a fresh period.
    pit_fake_advance(50);
    ASSERT_EQ(pit_install(count_call, 30), 0);
    pit_fake_advance(29);
    EXPECT_EQ(calls, 14);
    pit_fake_advance(1);
    EXPECT_EQ(calls, 15);

    pit_remove();
    pit_fake_advance(1000);
    EXPECT_EQ(calls, 15);
}

std::vector<long> retimed_periods;

void retime_each_call()
{
    long next = pit_period() * 2;
    retimed_periods.push_back(pit_period());
    pit_install(retime_each_call, next);
}

TEST_F(Pit, FakeCallbackMayRetime)
{
    pit_use_fake(1);
    retimed_periods.clear();
    ASSERT_EQ(pit_install(retime_each_call, 10), 0);
    pit_fake_advance(10 + 20 + 40 + 5);  // the rest of the advance counts in the new period
    EXPECT_EQ(retimed_periods, (std::vector<long>{10, 20, 40}));
    pit_fake_advance(74);
    EXPECT_EQ(retimed_periods.size(), 3u);
    pit_fake_advance(1);
    EXPECT_EQ(retimed_periods.size(), 4u);
}

TEST_F(Pit, ThreadFiresAsAHandler)
{
    ASSERT_EQ(pit_install(count_call, 1193), 0);  // about 1 ms
    EXPECT_TRUE(wait_for_calls(5));
    EXPECT_EQ(calls_outside_handler, 0);

    pit_remove();
    int after = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, after);  // nothing fires once removed

    ASSERT_EQ(pit_install(count_call, 1193), 0);  // armed again
    EXPECT_TRUE(wait_for_calls(after + 3));
}

TEST_F(Pit, MaskedInterruptsHoldTheTimerBack)
{
    ASSERT_EQ(pit_install(count_call, 1193), 0);
    EXPECT_TRUE(wait_for_calls(1));
    disable();
    int before = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, before);
    enable();
    // The periods missed count as one; then the timer goes on.
    EXPECT_TRUE(wait_for_calls(before + 3));
}

TEST_F(Pit, RemovedWhileMasked)
{
    ASSERT_EQ(pit_install(count_call, 1193), 0);
    EXPECT_TRUE(wait_for_calls(1));
    disable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the thread now waits for us
    pit_remove();
    pit_use_fake(1);  // stops the thread without waiting for it
    int before = calls;
    enable();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, before);
}

TEST_F(Pit, RetimingTakesEffectSoon)
{
    // A period of ten seconds, then one of a millisecond: the new one is used
    // without waiting for the old deadline.
    ASSERT_EQ(pit_install(count_call, PIT_CLOCK_HZ * 10), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pit_install(count_call, 1193), 0);
    EXPECT_TRUE(wait_for_calls(3));
}

}  // namespace

// The wait for a tick, against the fake timer advanced from another thread
// and against the real one.
TEST_F(Pit, WaitForATickBlocksUntilThePeriodEnds)
{
    pit_use_fake(1);
    pit_wait_tick(pit_tick_count());  // disarmed: returns at once
    ASSERT_EQ(pit_install(count_call, 100), 0);
    const unsigned before = pit_tick_count();
    pit_wait_tick(before - 1);  // a tick already seen: returns at once

    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        pit_wait_tick(before);
        woken = true;
    });
    pit_fake_advance(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(woken);
    EXPECT_EQ(calls, 0);
    pit_fake_advance(1);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(pit_tick_count(), before);

    // Disarming releases a waiter.
    std::thread released([seen = pit_tick_count()] { pit_wait_tick(seen); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pit_remove();
    released.join();
}

TEST_F(Pit, WaitForATickOfTheRealTimer)
{
    ASSERT_EQ(pit_install(count_call, 11932), 0);  // 10 ms
    const auto start = std::chrono::steady_clock::now();
    unsigned seen = pit_tick_count();
    for (int i = 0; i < 3; i++) {
        pit_wait_tick(seen);
        seen = pit_tick_count();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(calls, 3);
    EXPECT_GE(elapsed, std::chrono::milliseconds(25));  // three periods, the first maybe short
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}
