// The monitor console in its stdio mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/console.h"
#include "frontend/console_internal.h"

namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_reset_for_tests();
        in_ = std::tmpfile();
        out_ = std::tmpfile();
    }
    void TearDown() override
    {
        console_reset_for_tests();
        std::fclose(in_);
        std::fclose(out_);
    }
    // Call before opening the monitor window: it hands both temporary files to the console.
    // Writing leaves the file position at the end, so the rewind is what lets the console read
    // from the first byte.
    void input(const std::string &text, int echo = 0)
    {
        std::fwrite(text.data(), 1, text.size(), in_);
        std::rewind(in_);
        console_set_stdio(in_, out_, echo);
    }
    // Flushes first so that buffered text is in the file, then reads it whole from the start.
    std::string output()
    {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        int c;
        while ((c = std::fgetc(out_)) != EOF) {
            s += static_cast<char>(c);
        }
        return s;
    }
    std::string next_line()
    {
        char *line = console_mon_in();
        if (line == nullptr) {
            return "<none>";
        }
        std::string s = line;
        std::free(line);
        return s;
    }
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
};

}  // namespace

TEST_F(ConsoleTest, LinesComeBackWithoutTheirLineEndsAndTheEndOfInputIsNoLine)
{
    input("m 1000\r\n\n  x  \nlast");
    EXPECT_EQ(console_mon_in(), nullptr);  // no monitor console yet
    console_t *console = console_mon_window_open("Monitor");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->columns, 80);
    EXPECT_EQ(console->rows, 25);
    EXPECT_EQ(console->persistent, 0);
    const char *expected[] = {"m 1000", "", "  x  ", "last", "<none>", "<none>"};
    for (const char *line : expected) {
        EXPECT_EQ(console_input_pending() != 0, std::string(line) != "<none>") << line;
        EXPECT_EQ(next_line(), line);
    }
    EXPECT_EQ(console_mon_window_close(), 0);
    EXPECT_EQ(console_mon_console(), nullptr);
}

TEST_F(ConsoleTest, OutputIsWrittenUnchangedAtAnyLength)
{
    input("a\n", 1);
    console_mon_window_open("Monitor");
    const std::string long_text(5000, 'x');
    // The argument "%d" must come out as it stands, giving "100% %d|": formatted text is not
    // formatted again.
    console_mon_out("100%% %s|", "%d");
    console_mon_out("%s", long_text.c_str());
    EXPECT_EQ(next_line(), "a");  // echoed
    console_mon_window_suspend();
    console_mon_out("after");  // no console: the stream all the same
    EXPECT_EQ(output(), "100% %d|" + long_text + "a\nafter");
}
