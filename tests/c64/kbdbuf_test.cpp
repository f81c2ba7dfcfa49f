/*
 * Checks how queued text reaches the emulated kernal's keyboard buffer in RAM. No processor runs:
 * the tests set maincpu_clk by hand, call kbdbuf_flush, and play the kernal's part by zeroing the
 * count at 0xc6. Text enters through kbdbuf_feed, kbdbuf_type_text or the -keybuf option, and the
 * last two also work before kbdbuf_init. The fixture resets the modules' global state, so a test
 * starts with the buffer disabled and the clock at 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/kbdbuf.h"
#include "c64/kbdbuf_internal.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"

namespace {

constexpr clk_t ONE_SECOND = 985248;

struct KbdBuf : testing::Test {
    KbdBuf()
    {
        kbdbuf_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        mem_reset_for_tests();
        mem_build_tables();
        maincpu_clk = 0;
    }
    void init() { kbdbuf_init(0x277, 0xc6, 10, ONE_SECOND); }
    // What the kernal has in its buffer.
    std::string kernal_buffer() const
    {
        // The length comes from the count byte, so a zero byte among the typed characters is kept.
        return std::string(reinterpret_cast<const char *>(&mem_ram[0x277]), mem_ram[0xc6]);
    }
    // The kernal takes the whole buffer.
    void kernal_consumes() { mem_ram[0xc6] = 0; }
    void keybuf_option(const char *text)
    {
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(kbdbuf_init_cmdline_options(), 0);
        std::vector<char *> argv = {const_cast<char *>("zeko"), const_cast<char *>("-keybuf"),
                                    const_cast<char *>(text), nullptr};
        int argc = 3;
        ASSERT_EQ(cmdline_parse(&argc, argv.data()), 0);
    }
};

}  // namespace

// Typed in batches of at most 10, each once the kernal emptied its buffer.
TEST_F(KbdBuf, TextArrivesInBatchesOnceTheKernalTookThePrevious)
{
    init();
    // With the minimum clock already reached, the feed itself delivers the first batch: 25
    // characters arrive as 10, 10 and 5.
    maincpu_clk = ONE_SECOND;
    ASSERT_EQ(kbdbuf_feed("ABCDEFGHIJKLMNOPQRSTUVWXY"), 0);
    EXPECT_EQ(kernal_buffer(), "ABCDEFGHIJ");
    EXPECT_EQ(kbdbuf_is_empty(), 0);
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "ABCDEFGHIJ");  // not taken yet
    kernal_consumes();
    // This follows the kernal's count, not the queue: 15 characters are still waiting here.
    EXPECT_EQ(kbdbuf_is_empty(), 1);
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "KLMNOPQRST");
    kernal_consumes();
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "UVWXY");
    kernal_consumes();
    kbdbuf_flush();
    EXPECT_EQ(mem_ram[0xc6], 0);
}

TEST_F(KbdBuf, NothingIsTypedInTheFirstSecond)
{
    init();
    maincpu_clk = ONE_SECOND - 1;
    ASSERT_EQ(kbdbuf_feed("RUN"), 0);
    EXPECT_EQ(mem_ram[0xc6], 0);
    maincpu_clk = ONE_SECOND;
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "RUN");
}

TEST_F(KbdBuf, FeedRefusesTextThatDoesNotFitOrWhileDisabled)
{
    EXPECT_EQ(kbdbuf_feed("X"), -1);  // not initialised: disabled
    kbdbuf_init(0x277, 0xc6, 10, 0);
    EXPECT_EQ(kbdbuf_feed("X"), -1);  // minimum clock 0: disabled
    init();
    // The clock is still 0, so nothing drains between the feeds: five more characters are refused
    // whole, four fill the queue exactly.
    const std::string big(KBDBUF_SIZE - 4, 'A');
    ASSERT_EQ(kbdbuf_feed(big.c_str()), 0);
    EXPECT_EQ(kbdbuf_feed("12345"), -1);
    EXPECT_EQ(kbdbuf_feed("1234"), 0);
    EXPECT_EQ(kbdbuf_feed("5"), -1);
    // Everything queued arrives in order, the last four after the A's.
    maincpu_clk = ONE_SECOND;
    std::string typed;
    // A pass moves at most 10 characters; passes after the queue has run dry add nothing.
    for (int i = 0; i < 2000; i++) {
        kbdbuf_flush();
        typed += kernal_buffer();
        kernal_consumes();
    }
    EXPECT_EQ(typed, big + "1234");
}

TEST_F(KbdBuf, KeybufOptionRewritesHexEscapesAndWaitsForInit)
{
    struct case_t {
        const char *arg;
        std::string typed;
    };
    // A backslash needs two hex digits after it, otherwise it stays as typed. \00 becomes a real
    // zero byte, hence the explicit length 3.
    const case_t cases[] = {
        {"LOAD\\0D", std::string("LOAD\r")},
        {"AB\\0", std::string("AB\\0")},
        {"\\41\\4a\\x1", std::string("AJ\\x1")},
        {"A\\00B", std::string("A\0B", 3)},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(k.arg);
        // The fixture's constructor runs once for the whole loop, so each case has to reset the
        // modules again.
        kbdbuf_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        keybuf_option(k.arg);
        mem_ram[0xc6] = 0;
        maincpu_clk = 2 * ONE_SECOND;
        kbdbuf_flush();
        EXPECT_EQ(mem_ram[0xc6], 0);  // not yet initialised
        // The clock is past the minimum, so init delivers the waiting text without a flush.
        init();
        EXPECT_EQ(kernal_buffer(), k.typed);
    }
}

TEST_F(KbdBuf, KeybufTextSurvivesNothingButItsOwnQueueing)
{
    keybuf_option("HELLO");
    init();
    maincpu_clk = ONE_SECOND;
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "HELLO");
    // Freed: a second init queues nothing more.
    kernal_consumes();
    init();
    kbdbuf_flush();
    EXPECT_EQ(mem_ram[0xc6], 0);
}

TEST_F(KbdBuf, TypeTextTurnsLineEndsIntoReturn)
{
    // Before the buffer is set up the text waits like the option's.
    ASSERT_EQ(kbdbuf_type_text("LOAD\"*\",8,1\\r"), 0);
    init();
    maincpu_clk = ONE_SECOND;
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "LOAD\"*\",8,");
    kernal_consumes();
    kbdbuf_flush();
    EXPECT_EQ(kernal_buffer(), "1\r");
    kernal_consumes();
    // Backslash-n, LF, CR LF and \0d each become a single return, which makes exactly 10
    // characters: one batch.
    ASSERT_EQ(kbdbuf_type_text("RUN\\nA\nB\r\nC\\0d"), 0);
    EXPECT_EQ(kernal_buffer(), "RUN\rA\rB\rC\r");
}
