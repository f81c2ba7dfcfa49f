/*
 * Drives DMA transfers out of DOS memory and checks the bytes, the remaining count and the active
 * state of a channel. A test fills a buffer with a ramp, starts a transfer and pulls bytes from
 * the channel, so the values that come back show which addresses were read. A start reports
 * nothing itself; a refusal shows only in the active state. Channels and memory outlive a single
 * test, so both are reset after each one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frontend/dos/dosdma.h"
#include "frontend/dos/dosdma_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"

namespace {

class DosDma : public testing::Test {
protected:
    void TearDown() override
    {
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
    }
    // A buffer holding 0, 1, 2, ... of size bytes.
    unsigned long ramp_buffer(int size)
    {
        int sel;
        unsigned long phys;
        EXPECT_EQ(dosdma_allocate_mem(size, &sel, &phys), 0);
        // The cast wraps at 256, so larger buffers would repeat the ramp.
        for (int i = 0; i < size; i++) {
            dosmem_pokeb(static_cast<uint32_t>(phys + i), static_cast<uint8_t>(i));
        }
        return phys;
    }
    std::vector<uint8_t> read(int channel, size_t n)
    {
        std::vector<uint8_t> out(n);
        // Shrinks the result to the count actually delivered, so a short read shows as a shorter
        // vector.
        out.resize(dosdma_read(channel, out.data(), n));
        return out;
    }
};

}  // namespace

TEST_F(DosDma, BuffersAreSafeForDma)
{
    for (int size : {1, 1000, 0x8000, 0x10000}) {
        int sel;
        unsigned long phys;
        ASSERT_EQ(dosdma_allocate_mem(size, &sel, &phys), 0) << size;
        // The selector acts as a real-mode segment, counted in units of 16 bytes.
        EXPECT_EQ(phys, static_cast<unsigned long>(sel) * 16);
        EXPECT_LE(phys + size, 0x100000u);
        // First and last byte must share one 64 KiB page. For size 0x10000 only a start on a page
        // boundary can satisfy this, and 0x10001 below can never fit.
        EXPECT_EQ(phys >> 16, (phys + size - 1) >> 16) << size;
    }
    int sel;
    unsigned long phys;
    EXPECT_EQ(dosdma_allocate_mem(0x10001, &sel, &phys), -1);
    EXPECT_EQ(dosdma_allocate_mem(0, &sel, &phys), -1);
}

TEST_F(DosDma, SingleTransferStopsAtTerminalCount)
{
    const unsigned long phys = ramp_buffer(16);
    dosdma_start(1, phys, 10, 0, 0);
    EXPECT_EQ(dosdma_todo(1), 10);
    EXPECT_EQ(read(1, 4), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(dosdma_todo(1), 6);
    // Eight bytes are asked for but only 10 - 4 = 6 remain.
    EXPECT_EQ(read(1, 8), (std::vector<uint8_t>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(dosdma_todo(1), 0);
    EXPECT_EQ(dosdma_active(1), 0);
    EXPECT_TRUE(read(1, 4).empty());
}

TEST_F(DosDma, AutoInitialisingTransferStartsOver)
{
    const unsigned long phys = ramp_buffer(8);
    dosdma_start(5, phys, 4, 1, 0);
    // Six bytes from a transfer of four: one full pass, then two bytes of the next, leaving 4 - 2
    // = 2.
    EXPECT_EQ(read(5, 6), (std::vector<uint8_t>{0, 1, 2, 3, 0, 1}));
    EXPECT_EQ(dosdma_todo(5), 2);
    EXPECT_EQ(read(5, 2), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(dosdma_todo(5), 4);  // wrapped: the whole transfer again
    dosdma_stop(5);
    EXPECT_TRUE(read(5, 1).empty());
    // Stopping keeps the count; only reading ends.
    EXPECT_EQ(dosdma_todo(5), 4);
}

TEST_F(DosDma, RefusedTransfersLeaveTheChannelStopped)
{
    const struct {
        int channel;
        unsigned long addr;
        int size;
        int input;
    } cases[] = {
        {1, 0x1fff0, 0x20, 0},  // crosses 64 KiB
        {4, 0x10000, 0x10, 0},  // the cascade channel
        {1, 0x10000, 0x10, 1},  // input
        {1, 0x10000, 0, 0},
        {8, 0x10000, 0x10, 0},
    };
    for (const auto &c : cases) {
        dosdma_start(c.channel, c.addr, c.size, 1, c.input);
        EXPECT_EQ(dosdma_active(c.channel), 0) << c.addr << " " << c.channel;
    }
    // The word channels cross only at 128 KiB.
    dosdma_start(5, 0x0fff0, 0x20, 1, 0);
    // The transfer ends at 0x10010: across 64 KiB, yet still below 0x20000.
    EXPECT_EQ(dosdma_active(5), 1);
}
