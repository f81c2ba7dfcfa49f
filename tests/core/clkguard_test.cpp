/*
 * Checks that a clock guard lowers a cycle counter before it wraps and tells its callbacks by how
 * much. The tests set guarded_clk by hand, call clk_guard_prevent_overflow and compare the
 * returned amount with the new clock. The callback appends what it receives to calls, which shows
 * the order and the data. SetUp resets the shared clock and list before it initialises the guard,
 * and TearDown frees the callback nodes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/clkguard.h"

namespace {

struct Call {
    std::string who;
    clk_t amount;
    clk_t clock_seen;
    bool operator==(const Call &) const = default;
};

clk_t guarded_clk;
std::vector<Call> calls;
clk_guard_t guard;  // global, so the callback nodes stay reachable

// Reads guarded_clk at the moment of the call, so a callback run before the shift would record the
// old, high clock.
void record(clk_t amount, void *data) {
    calls.push_back({static_cast<const char *>(data), amount, guarded_clk});
}

class ClkGuardTest : public testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        guarded_clk = 0;
        clk_guard_init(&guard, &guarded_clk, CLK_GUARD_MAX_VALUE);
    }
    void TearDown() override {
        while (guard.callbacks) {
            // The link is read before its node is freed.
            clk_guard_callback_t *next = guard.callbacks->next;
            free(guard.callbacks);
            guard.callbacks = next;
        }
    }
};

TEST_F(ClkGuardTest, ShiftsOnceTheLimitIsReached) {
    struct Case {
        clk_t base;
        clk_t before;
        clk_t amount;
        clk_t after;
    };
    // Without a base the shift is 0xffe00000, which is 4292870144. A base rounds it down to a
    // multiple: 4292870144 % 19656 is 19400, so 4292850744 is taken off and 0xffefffff becomes
    // 1048575 + 19400 = 1067975.
    const Case cases[] = {
        {19656, 0xffeffffeu, 0, 0xffeffffeu},  // below the limit: nothing
        {19656, 0xffefffffu, 4292850744u, 1067975},  // PAL frames
        {17095, 0xffefffffu, 4292862210u, 1056509},  // NTSC frames
        {16768, 0xffefffffu, 4292859520u, 1059199},  // old NTSC frames
        {0, 0xffefffffu, 0xffe00000u, 0xfffff},      // no base: any amount
        {0, 0xfffffffeu, 0xffe00000u, 0x1ffffe},     // well past the limit
        {19656, 0, 0, 0},
    };
    static char name[] = "cb";
    clk_guard_add_callback(&guard, record, name);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " clock " << c.before);
        calls.clear();
        clk_guard_set_clk_base(&guard, c.base);
        guarded_clk = c.before;
        EXPECT_EQ(clk_guard_prevent_overflow(&guard), c.amount);
        EXPECT_EQ(guarded_clk, c.after);
        if (c.amount == 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            // A fatal check, because the next lines index calls[0].
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].amount, c.amount);
            // The clock is already shifted when the callbacks run.
            EXPECT_EQ(calls[0].clock_seen, c.after);
            if (c.base) {
                EXPECT_EQ(c.amount % c.base, 0u);
            }
        }
        // Right after a shift the clock is far below the limit again.
        EXPECT_EQ(clk_guard_prevent_overflow(&guard), 0u);
    }
}

TEST_F(ClkGuardTest, CallbacksRunNewestFirstWithTheirData) {
    // Registered in the machine's order; they run from the last back.
    static char cpu[] = "maincpu", tape[] = "datasette", vic[] = "vicii", sound[] = "sound";
    for (char *who : {cpu, tape, vic, sound}) {
        clk_guard_add_callback(&guard, record, who);
    }
    guarded_clk = CLK_GUARD_MAX_VALUE + 10;
    clk_t amount = clk_guard_prevent_overflow(&guard);
    EXPECT_EQ(amount, 0xffe00000u);
    // guarded_clk is read after the shift here, so each entry expects the lowered clock.
    std::vector<Call> expected = {{"sound", amount, guarded_clk},
                                  {"vicii", amount, guarded_clk},
                                  {"datasette", amount, guarded_clk},
                                  {"maincpu", amount, guarded_clk}};
    EXPECT_EQ(calls, expected);
}

TEST_F(ClkGuardTest, TheFrameBaseKeepsThePositionWithinTheFrame) {
    constexpr clk_t frame = 19656;
    clk_guard_set_clk_base(&guard, frame);
    for (clk_t c : {CLK_GUARD_MAX_VALUE, CLK_GUARD_MAX_VALUE + 1234, 0xfffffff0u}) {
        guarded_clk = c;
        ASSERT_NE(clk_guard_prevent_overflow(&guard), 0u);
        // The amount is a multiple of the frame length, so the remainder survives the shift.
        EXPECT_EQ(guarded_clk % frame, c % frame);
    }
}

}  // namespace
