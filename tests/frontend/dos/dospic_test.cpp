/*
 * Checks an emulated pair of PC interrupt controllers: a raised line runs its hooked handler only
 * if it is unmasked and not still in service. The handlers record their line in calls and, unless
 * send_eoi is false, end the interrupt through the command ports. dospic_raise_irq returns 1 when
 * the handler ran and 0 when the interrupt was dropped. Mask, in-service bits and hooks outlast a
 * test, so the fixture clears them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/dospic_internal.h"

namespace {

std::vector<int> calls;
bool send_eoi = true;

int handler_for(int irq)
{
    calls.push_back(irq);
    EXPECT_TRUE(dosirq_in_handler());
    if (send_eoi) {
        if (irq >= 8) {
            dospic_outportb(DOSPIC_SLAVE_COMMAND, DOSPIC_EOI);
        }
        dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    }
    return 0;
}
int handler5() { return handler_for(5); }
int handler10() { return handler_for(10); }

class DosPic : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        send_eoi = true;
    }
    void TearDown() override
    {
        dospic_reset_for_tests();
        dosirq_reset_for_tests();
    }
};

}  // namespace

TEST_F(DosPic, VectorsOfTheLines)
{
    const int cases[][2] = {{0, 0x08}, {5, 0x0d}, {7, 0x0f}, {8, 0x70}, {10, 0x72},
                            {15, 0x77}, {16, -1}, {-1, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(dospic_irq_vector(c[0]), c[1]) << c[0];
    }
}

TEST_F(DosPic, HookingAndUnhooking)
{
    EXPECT_EQ(dospic_install_irq(0x0d, handler5), 0);
    EXPECT_EQ(dospic_install_irq(0x0d, handler10), -1);  // taken
    EXPECT_EQ(dospic_install_irq(0x21, handler5), -1);   // no hardware vector
    EXPECT_EQ(dospic_install_irq(0x72, nullptr), -1);
    EXPECT_EQ(dospic_irq_installed(0x0d), 1);
    dospic_remove_irq(0x0d);
    EXPECT_EQ(dospic_irq_installed(0x0d), 0);
    // Nothing is hooked now, so the line has no handler to run.
    EXPECT_EQ(dospic_raise_irq(5), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DosPic, MasksDecideDelivery)
{
    ASSERT_EQ(dospic_install_irq(0x0d, handler5), 0);
    ASSERT_EQ(dospic_install_irq(0x72, handler10), 0);
    EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK), DOSPIC_MASTER_MASK_AT_BOOT);
    EXPECT_EQ(dospic_inportb(DOSPIC_SLAVE_MASK), DOSPIC_SLAVE_MASK_AT_BOOT);

    // Masked at boot: lost.
    EXPECT_EQ(dospic_raise_irq(5), 0);
    // Unmasking later does not bring these back: calls holds a single 5 at the end.
    EXPECT_EQ(dospic_raise_irq(10), 0);

    dospic_outportb(DOSPIC_MASTER_MASK, DOSPIC_MASTER_MASK_AT_BOOT & ~0x20);
    EXPECT_EQ(dospic_raise_irq(5), 1);

    // A slave line needs its own bit and the cascade input.
    dospic_outportb(DOSPIC_SLAVE_MASK, DOSPIC_SLAVE_MASK_AT_BOOT & ~0x04);
    dospic_outportb(DOSPIC_MASTER_MASK, 0xff);
    EXPECT_EQ(dospic_raise_irq(10), 0);
    // fbh leaves only bit 2 open, the master input that the slave feeds.
    dospic_outportb(DOSPIC_MASTER_MASK, 0xfb);
    EXPECT_EQ(dospic_raise_irq(10), 1);
    EXPECT_EQ(calls, (std::vector<int>{5, 10}));
    EXPECT_EQ(dospic_in_service(), 0u);
    EXPECT_EQ(dospic_eoi_count(0), 2);
    EXPECT_EQ(dospic_eoi_count(1), 1);
}

TEST_F(DosPic, LineStaysInServiceUntilEndOfInterrupt)
{
    ASSERT_EQ(dospic_install_irq(0x0d, handler5), 0);
    dospic_outportb(DOSPIC_MASTER_MASK, 0x00);
    send_eoi = false;
    EXPECT_EQ(dospic_raise_irq(5), 1);
    EXPECT_EQ(dospic_in_service(), 1u << 5);
    EXPECT_EQ(dospic_raise_irq(5), 0);  // still in service: lost
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    EXPECT_EQ(dospic_in_service(), 0u);
    EXPECT_EQ(dospic_raise_irq(5), 1);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(DosPic, RaisedBetweenDisableAndEnableRunsAtOnce)
{
    ASSERT_EQ(dospic_install_irq(0x0d, handler5), 0);
    dospic_outportb(DOSPIC_MASTER_MASK, 0x00);
    disable();
    // Disabling holds the interrupt lock on this thread, and a raise from the same thread still
    // gets through.
    EXPECT_EQ(dospic_raise_irq(5), 1);
    // The handler's return must not release the lock taken by disable().
    EXPECT_TRUE(dosirq_lock_held());
    enable();
    EXPECT_FALSE(dosirq_lock_held());
}
