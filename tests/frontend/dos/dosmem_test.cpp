#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"

namespace {

class DosMem : public testing::Test {
protected:
    void TearDown() override { dosmem_reset_for_tests(); }
};

TEST(DosMemAddress, Linear)
{
    EXPECT_EQ(dosmem_linear(0xb800, 0), DOSMEM_TEXT_SCREEN);
    EXPECT_EQ(dosmem_linear(0x0040, 0x0017), DOSMEM_KBD_FLAGS);
    EXPECT_EQ(dosmem_linear(0x0000, 0x0417), DOSMEM_KBD_FLAGS);
    EXPECT_EQ(dosmem_linear(0xffff, 0x000f), 0xfffffu);
    EXPECT_EQ(dosmem_linear(0xffff, 0x0010), 0u);  // wraps at 1 MiB
}

TEST_F(DosMem, PeekAndPoke)
{
    dosmem_pokeb(DOSMEM_KBD_FLAGS, 0x20);
    EXPECT_EQ(dosmem_peekb(dosmem_linear(0x40, 0x17)), 0x20);
    dosmem_pokew(DOSMEM_TEXT_SCREEN, 0x1f41);  // 'A', white on blue
    EXPECT_EQ(dosmem_peekb(DOSMEM_TEXT_SCREEN), 0x41);
    EXPECT_EQ(dosmem_peekb(DOSMEM_TEXT_SCREEN + 1), 0x1f);
    EXPECT_EQ(dosmem_peekw(DOSMEM_TEXT_SCREEN), 0x1f41);

    dosmem_pokew(0xfffff, 0xbeef);  // the high byte wraps to address 0
    EXPECT_EQ(dosmem_peekb(0xfffff), 0xef);
    EXPECT_EQ(dosmem_peekb(0), 0xbe);
    EXPECT_EQ(dosmem_peekw(0xfffff), 0xbeef);
    EXPECT_EQ(dosmem_peekb(0x100000 + 5), dosmem_peekb(5));

    const char text[] = "H\x07i\x07";
    dosmem_put(DOSMEM_TEXT_SCREEN + 160, 4, text);
    char back[4];
    dosmem_get(DOSMEM_TEXT_SCREEN + 160, 4, back);
    EXPECT_EQ(std::memcmp(back, text, 4), 0);
    EXPECT_EQ(dosmem_peekw(DOSMEM_TEXT_SCREEN + 162), 0x0769);
}

TEST_F(DosMem, BlocksDoNotOverlap)
{
    const uint32_t total = DOSMEM_END_SEGMENT - DOSMEM_FIRST_SEGMENT;
    EXPECT_EQ(dosmem_largest_free(), total);
    long a = dosmem_alloc(0x100);
    long b = dosmem_alloc(0x10);
    long c = dosmem_alloc(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(a, DOSMEM_FIRST_SEGMENT);
    EXPECT_EQ(b, a + 0x100);
    EXPECT_EQ(c, b + 0x10);
    EXPECT_EQ(dosmem_largest_free(), total - 0x111);

    // A freed hole is used again by a block that fits into it.
    EXPECT_EQ(dosmem_free(static_cast<uint16_t>(b)), 0);
    EXPECT_EQ(dosmem_free(static_cast<uint16_t>(b)), -1);  // freed twice
    EXPECT_EQ(dosmem_alloc(0x11), c + 1);                  // too long for the hole
    EXPECT_EQ(dosmem_alloc(0x10), b);

    EXPECT_EQ(dosmem_alloc(0), -1);
    EXPECT_EQ(dosmem_alloc(total), -1);
    EXPECT_EQ(dosmem_free(0x1234), -1);
}

TEST_F(DosMem, ResizeInPlace)
{
    long a = dosmem_alloc(0x10);
    long b = dosmem_alloc(0x10);
    ASSERT_GE(b, 0);
    auto sa = static_cast<uint16_t>(a), sb = static_cast<uint16_t>(b);
    EXPECT_EQ(dosmem_resize(sa, 0x11), -1);  // b follows
    EXPECT_EQ(dosmem_resize(sa, 0x08), 0);
    EXPECT_EQ(dosmem_resize(sa, 0x10), 0);   // back into its own paragraphs
    EXPECT_EQ(dosmem_free(sb), 0);
    EXPECT_EQ(dosmem_resize(sa, 0x1000), 0);  // b's place is free now
    EXPECT_EQ(dosmem_alloc(1), a + 0x1000);
    EXPECT_EQ(dosmem_resize(sa, 0), -1);
    EXPECT_EQ(dosmem_resize(0x2222, 1), -1);
    // The last block grows up to the end of conventional memory, not beyond.
    long last = dosmem_alloc(1);
    auto sl = static_cast<uint16_t>(last);
    EXPECT_EQ(dosmem_resize(sl, DOSMEM_END_SEGMENT - sl), 0);
    EXPECT_EQ(dosmem_resize(sl, DOSMEM_END_SEGMENT - sl + 1), -1);
    EXPECT_EQ(dosmem_largest_free(), 0u);
    EXPECT_EQ(dosmem_alloc(1), -1);
}

TEST_F(DosMem, DmaBuffersStayInOne64KPage)
{
    // Fill memory with odd blocks so that the buffers land at odd places.
    std::vector<long> blocks;
    for (uint32_t size : {0x123u, 0xfffu, 0x3u, 0x801u}) {
        blocks.push_back(dosmem_alloc(size));
    }
    for (uint32_t bytes : {1u, 100u, 4096u, 16384u, 32768u, 40000u, 65535u, 65536u}) {
        long seg = dosmem_alloc_dma(bytes);
        ASSERT_GE(seg, 0) << bytes;
        uint32_t start = static_cast<uint32_t>(seg) * 16;
        uint32_t end = start + bytes - 1;
        EXPECT_EQ(start >> 16, end >> 16) << bytes;
        EXPECT_LT(end, DOSMEM_END_SEGMENT * 16u);
        blocks.push_back(seg);
        // The buffer is a block: nothing else is given out inside it.
        long next = dosmem_alloc(1);
        ASSERT_GE(next, 0);
        EXPECT_TRUE(next * 16 > static_cast<long>(end) || next * 16 + 16 <= static_cast<long>(start));
        dosmem_free(static_cast<uint16_t>(next));
    }
    EXPECT_EQ(dosmem_alloc_dma(0), -1);
    EXPECT_EQ(dosmem_alloc_dma(65537), -1);
    for (long seg : blocks) {
        EXPECT_EQ(dosmem_free(static_cast<uint16_t>(seg)), 0);
    }
    EXPECT_EQ(dosmem_largest_free(), DOSMEM_END_SEGMENT - DOSMEM_FIRST_SEGMENT);
}

TEST_F(DosMem, DmaBufferFillsAHoleBeforeAPage)
{
    long a = dosmem_alloc(0x0800);  // 1000h-17FFh
    ASSERT_EQ(a, 0x1000);
    EXPECT_EQ(dosmem_alloc_dma(0x8000), 0x1800);   // 18000h-1FFFFh: fits below 20000h
    EXPECT_EQ(dosmem_alloc_dma(0x8001), 0x2000);   // would cross: next page
    EXPECT_EQ(dosmem_alloc_dma(0x7ff0), 0x2801);   // just up to 30000h
}

}  // namespace
