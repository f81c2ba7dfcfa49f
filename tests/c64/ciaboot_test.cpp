// The test kernal (tests/roms) booted with the real CIAs, keyboard matrix and
// keyboard buffer: its timer interrupt, its keyboard scan and text typed
// through the keyboard buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/kbdbuf.h"
#include "c64/keyboard.h"
#include "c64/maincpu.h"
#include "core/log_internal.h"
#include "support/testromboot.h"

namespace {

using testromboot::FRAME;
using testromboot::IDLE;
using testromboot::jiffies;
using testromboot::NDX;
using testromboot::row;
using testromboot::run_to;
constexpr clk_t SECOND = 985248;

class CiaBootTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(testromboot::power_up_with_cias());
        maincpu_loop_start();
    }

    void TearDown() override
    {
        log_reset_for_tests();  // closes the stream
    }

    // Runs whole frames, with the keyboard buffer's step at each frame end.
    static void run_frames(int frames)
    {
        for (int i = 0; i < frames; i++) {
            maincpu_run_limits_t limits;
            limits.until_clk = maincpu_clk + FRAME;
            maincpu_run(limits);
            kbdbuf_flush();
        }
    }
};

}  // namespace

// CIA1's timer A, set up by the kernal (latch $4025, continuous), interrupts
// about 60 times a second; CIA2's NMI stays off.
TEST_F(CiaBootTest, KernalTimerInterruptRunsAtItsRate)
{
    ASSERT_TRUE(run_to(IDLE, 2 * SECOND));
    EXPECT_EQ(row(1), "ZEKO TEST KERNAL");
    const unsigned before = jiffies();
    const clk_t start = maincpu_clk;
    run_frames(100);
    const unsigned ticks = jiffies() - before;
    const unsigned want = (maincpu_clk - start) / (0x4025 + 1);
    EXPECT_GE(ticks + 1, want);
    EXPECT_LE(ticks, want + 1);
    EXPECT_EQ(mem_ram[0x02a7], 0);  // no NMI
}

// Text given to "-keybuf" waits for the first second, then goes through the
// kernal's buffer onto the screen, ten characters per frame at most.
TEST_F(CiaBootTest, KeybufTextIsTypedOnceTheKernalRuns)
{
    ASSERT_EQ(kbdbuf_type_text("HELLO, WORLD 1+2=3.\\rSECOND LINE\\r"), 0);
    kbdbuf_init(0x277, 0xc6, 10, SECOND);
    run_frames(40);
    EXPECT_EQ(row(6), "");  // still in the first second
    run_frames(20);
    EXPECT_EQ(row(5), "READY.");
    EXPECT_EQ(row(6), "HELLO, WORLD 1+2=3.");
    EXPECT_EQ(row(7), "SECOND LINE");
    EXPECT_EQ(mem_ram[NDX], 0);
}

// Keys pressed through the keyboard matrix are scanned by the kernal through
// CIA1 and typed once each.
TEST_F(CiaBootTest, KernalScanTypesPressedKeys)
{
    kbdbuf_init(0x277, 0xc6, 10, SECOND);
    ASSERT_TRUE(run_to(IDLE, 2 * SECOND));
    const struct {
        int row, column;
    } keys[] = {{1, 2}, {7, 0}, {4, 3}, {3, 1}};  // A 1 0 Y
    for (const auto &k : keys) {
        keymatrix_set_key(k.row, k.column, 1);
        run_frames(5);
        keymatrix_set_key(k.row, k.column, 0);
        run_frames(3);
    }
    // With left shift: the shifted code.
    keymatrix_set_key(1, 7, 1);
    keymatrix_set_key(7, 3, 1);  // 2 -> "
    run_frames(5);
    keymatrix_set_key(7, 3, 0);
    keymatrix_set_key(1, 7, 0);
    run_frames(3);
    EXPECT_EQ(row(6), "A10Y\"");
}
