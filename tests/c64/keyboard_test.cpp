/*
 * Checks that key and joystick changes wait in a pending state and reach the live arrays when an
 * alarm fires 1000 cycles later. The fixture resets the keyboard and the processor, puts the clock
 * at 5000 and then initialises the matrix. Each test makes its changes, moves the clock by hand
 * and compares the live arrays just before and at the due cycle. No processor code runs here, so
 * the shared clock and its alarm context move only when a test moves them.
 */
#include <gtest/gtest.h>

#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/alarm.h"

namespace {

struct Keyboard : testing::Test {
    Keyboard()
    {
        keyboard_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        // Changes made straight after set-up are due at 5000 + 1000 = 6000.
        maincpu_clk = 5000;
        keymatrix_init();
    }
    // Jumps the clock, then fires what has come due; an alarm dated exactly clk fires too.
    void run_to(clk_t clk)
    {
        maincpu_clk = clk;
        alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    }
};

}  // namespace

// A change becomes live 1000 cycles after the last change of a burst, in both
// views of the matrix.
TEST_F(Keyboard, ChangesBecomeLiveAThousandCyclesAfterTheLastOne)
{
    keymatrix_set_key(1, 2, 1);
    run_to(5999);
    EXPECT_EQ(keymatrix_rows[1], 0);
    run_to(6000);
    EXPECT_EQ(keymatrix_rows[1], 1 << 2);
    EXPECT_EQ(keymatrix_columns[2], 1 << 1);

    keymatrix_set_key(6, 4, 1);
    run_to(6500);
    // Restarts the wait of the press made at 6000: both changes go live at 6500 + 1000 = 7500, not
    // at 7000.
    keymatrix_set_key(1, 2, 0);
    run_to(7400);
    EXPECT_EQ(keymatrix_rows[6], 0);
    EXPECT_EQ(keymatrix_rows[1], 1 << 2);
    run_to(7500);
    EXPECT_EQ(keymatrix_rows[6], 1 << 4);
    EXPECT_EQ(keymatrix_columns[4], 1 << 6);
    EXPECT_EQ(keymatrix_rows[1], 0);
    EXPECT_EQ(keymatrix_columns[2], 0);
}

TEST_F(Keyboard, KeyPressedAndReleasedWithinTheDelayIsNeverSeen)
{
    keymatrix_set_key(3, 3, 1);
    for (clk_t c = 5001; c < 5600; c++) {
        run_to(c);
        ASSERT_EQ(keymatrix_rows[3], 0);
    }
    keymatrix_set_key(3, 3, 0);
    // Runs past 6000, where the press was due, and 6599, where the release made at 5599 is due.
    for (clk_t c = 5600; c < 8000; c++) {
        run_to(c);
        ASSERT_EQ(keymatrix_rows[3], 0);
    }
}

TEST_F(Keyboard, OutOfRangeKeysAreIgnored)
{
    const struct {
        int row, column;
    } cases[] = {{-1, 0}, {0, -1}, {16, 0}, {0, 8}};
    for (const auto &k : cases) {
        keymatrix_set_key(k.row, k.column, 1);
    }
    // A refused key does not even start the wait.
    EXPECT_EQ(maincpu_alarm_context.num_pending_alarms, 0u);
    run_to(20000);
    for (int r = 0; r < KEYMATRIX_ROWS; r++) {
        EXPECT_EQ(keymatrix_rows[r], 0);
    }
}

TEST_F(Keyboard, ClearEmptiesLiveAndPending)
{
    keymatrix_set_key(0, 0, 1);
    run_to(7000);
    keymatrix_set_key(7, 7, 1);
    keymatrix_clear();
    EXPECT_EQ(keymatrix_rows[0], 0);
    run_to(9000);
    EXPECT_EQ(keymatrix_rows[7], 0);
    EXPECT_EQ(keymatrix_columns[7], 0);
}

TEST_F(Keyboard, JoystickLatch)
{
    joyport_set_value(2, JOYPORT_FIRE | JOYPORT_UP);
    run_to(5999);
    EXPECT_EQ(joyport_values[2], 0);
    run_to(6000);
    EXPECT_EQ(joyport_values[2], JOYPORT_FIRE | JOYPORT_UP);
    // The AND and the OR work on pending values, so both ports change together at 7000.
    joyport_and_value(2, static_cast<BYTE>(~JOYPORT_UP));
    joyport_or_value(1, JOYPORT_LEFT);
    run_to(7000);
    EXPECT_EQ(joyport_values[2], JOYPORT_FIRE);
    EXPECT_EQ(joyport_values[1], JOYPORT_LEFT);
    // Cleared without an alarm: the next latch change takes it along.
    joyport_clear(1);
    run_to(9000);
    EXPECT_EQ(joyport_values[1], JOYPORT_LEFT);
    joyport_or_value(2, JOYPORT_DOWN);
    run_to(10000);
    EXPECT_EQ(joyport_values[1], 0);
    EXPECT_EQ(joyport_values[2], JOYPORT_FIRE | JOYPORT_DOWN);
}
