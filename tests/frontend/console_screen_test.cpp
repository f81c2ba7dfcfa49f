// The monitor console on the text screen: the teletype over the cells and
// cooked lines from the BIOS keyboard.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/main.h"
#include "frontend/console.h"
#include "frontend/console_internal.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "monitor/mon_fixture.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

volatile sig_atomic_t interrupts = 0;
void count_interrupt(int)
{
    interrupts = interrupts + 1;
}

class ConsoleScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        bioskeys_reset();
        console_reset_for_tests();
        mon_reset_for_tests();
        console_mode = 0;
        ASSERT_EQ(console_init(), 0);
        struct sigaction sa = {};
        sa.sa_handler = count_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_sigint_);
        interrupts = 0;
    }
    void TearDown() override
    {
        console_reset_for_tests();
        mon_reset_for_tests();
        bioskeys_reset();
        doskbd_reset_for_tests();
        vgatext_reset_for_tests();
        vga_reset_for_tests();
        sigaction(SIGINT, &old_sigint_, nullptr);
    }
    // Rows of the page, blanks at their ends dropped.
    static std::vector<std::string> rows(int first, int count)
    {
        std::vector<std::string> out;
        for (int y = first; y < first + count; y++) {
            std::string row = bioskeys_screen_text(0, y, 80, 1);
            row.pop_back();
            row.erase(row.find_last_not_of(' ') + 1);
            out.push_back(row);
        }
        return out;
    }
    static std::string line()
    {
        char *l = console_mon_in();
        if (l == nullptr) {
            return "<none>";
        }
        std::string s = l;
        std::free(l);
        return s;
    }
    // Scan codes of Ctrl+C.
    static void send_ctrl_c()
    {
        const uint8_t bytes[] = {0x1d, 0x2e, 0xae, 0x9d};
        doskbd_send_bytes(bytes, 4);
    }
    struct sigaction old_sigint_ = {};
};

}  // namespace

TEST_F(ConsoleScreen, MonitorSessionPromptsEchoesErasesAndScrolls)
{
    mon_init(test_memory<1>::interface(), nullptr, nullptr);
    // "~ 1" with a typo taken back, then eight empty lines (each repeats
    // it), then "x".
    std::string keys = "~ 1q\b\r";
    keys += std::string(8, '\r');
    keys += "x\r";
    bioskeys_script(bioskeys_text(keys.c_str()));
    const int first_empty = 6, the_x = 6 + 8;
    std::vector<std::string> at_first_empty, at_x, at_q;
    int cursor_at_q[2] = {-1, -1};
    int cursor_at_x[2] = {-1, -1};
    bioskeys_set_observer([&](int index) {
        EXPECT_EQ(vgatext_rows(), 43);
        EXPECT_EQ(vgatext_cursor_type(), VGATEXT_CURSOR_SOLID);
        if (index == 4) {  // the Backspace comes next
            at_q = rows(2, 1);
            cursor_at_q[0] = vgatext_cursor_x();
            cursor_at_q[1] = vgatext_cursor_y();
        } else if (index == first_empty) {
            at_first_empty = rows(0, 9);
        } else if (index == the_x) {
            at_x = rows(38, 5);
            cursor_at_x[0] = vgatext_cursor_x();
            cursor_at_x[1] = vgatext_cursor_y();
        }
    });
    mon_enter(0x1000);
    EXPECT_EQ(bioskeys_left(), 0);
    EXPECT_EQ(mon_exit_value, 0);
    EXPECT_EQ(console_mon_console(), nullptr);

    EXPECT_EQ(at_q, std::vector<std::string>{"(C:$1000) ~ 1q"});
    EXPECT_EQ(cursor_at_q[0], 14);
    EXPECT_EQ(cursor_at_q[1], 2);
    const std::vector<std::string> session = {
        "", "** Monitor", "(C:$1000) ~ 1", "+1", "$01", "0001", "00000001", "(C:$1000)", "",
    };
    EXPECT_EQ(at_first_empty, session);
    // Each repetition takes five rows: the prompt row reaches row 47, so
    // five rows went off the top and the prompt stands on the last row.
    const std::vector<std::string> bottom = {"+1", "$01", "0001", "00000001", "(C:$1000)"};
    EXPECT_EQ(at_x, bottom);
    EXPECT_EQ(cursor_at_x[0], 10);
    EXPECT_EQ(cursor_at_x[1], 42);
    EXPECT_EQ(rows(41, 2), (std::vector<std::string>{"(C:$1000) x", "(C:$1000)"}));
}

TEST_F(ConsoleScreen, TeletypeControlsWrapAndScroll)
{
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> top;  // rows 0-2
        int cursor_x, cursor_y;
    } cases[] = {
        {"carriage return", "abc\rX", {"Xbc", "", ""}, 1, 0},
        {"line feed returns the carriage", "ab\ncd", {"ab", "cd", ""}, 2, 1},
        {"backspace moves back without erasing", "ab\bX\b\b\b\b", {"aX", "", ""}, 0, 0},
        {"tabs to multiples of 8", "a\tb\tc", {"a       b       c", "", ""}, 17, 0},
        {"text unchanged", "100% %d %s", {"100% %d %s", "", ""}, 10, 0},
        {"wrap at 80", std::string(85, 'w'), {std::string(80, 'w'), "wwwww", ""}, 5, 1},
        {"a full row moves the cursor on", std::string(80, 'f'), {std::string(80, 'f'), "", ""}, 0, 1},
        {"tab past the last column wraps", std::string(78, 't') + "\tz", {std::string(78, 't') + "  ", "z", ""}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(console_mon_window_open("Monitor"), nullptr);
        console_mon_out("%s", c.text.c_str());
        std::vector<std::string> top = c.top;
        for (std::string &row : top) {
            row.erase(row.find_last_not_of(' ') + 1);
        }
        EXPECT_EQ(rows(0, 3), top);
        EXPECT_EQ(vgatext_cursor_x(), c.cursor_x);
        EXPECT_EQ(vgatext_cursor_y(), c.cursor_y);
        EXPECT_EQ(vgatext_cell(0, 0) >> 8, 0x07);
        console_mon_window_close();
    }

    // Scrolling at the last row: 50 lines leave lines 8-49 and an empty
    // last row in attribute 07h.
    console_mon_window_open("Monitor");
    for (int i = 0; i < 50; i++) {
        console_mon_out("line %d\n", i);
    }
    EXPECT_EQ(rows(0, 1), std::vector<std::string>{"line 8"});
    EXPECT_EQ(rows(41, 2), (std::vector<std::string>{"line 49", ""}));
    EXPECT_EQ(vgatext_cell(5, 42), 0x0720);
    EXPECT_EQ(vgatext_cursor_x(), 0);
    EXPECT_EQ(vgatext_cursor_y(), 42);
}

TEST_F(ConsoleScreen, LinesComeBackWithoutTheirEnds)
{
    console_mon_window_open("Monitor");
    // CR LF ends one line; LF alone (Ctrl+Enter) ends one too; a Backspace
    // on an empty line stays where it is.
    const std::vector<int> keys = bioskeys_text("m 1000\r\nab\bc\n\b\bz\r\r");
    bioskeys_script(keys);
    bioskeys_set_observer([&](int index) {
        if (keys[static_cast<size_t>(index)] == '\n') {
            const uint8_t ctrl_enter[] = {0x1d, 0x1c, 0x9c, 0x9d};
            doskbd_send_bytes(ctrl_enter, 4);
        }
    });
    EXPECT_EQ(line(), "m 1000");
    EXPECT_EQ(line(), "ac");
    EXPECT_EQ(line(), "z");
    EXPECT_EQ(line(), "");
    EXPECT_EQ(rows(0, 5), (std::vector<std::string>{"m 1000", "ac", "z", "", ""}));
    EXPECT_THROW(line(), bioskeys_used_up);
}

TEST_F(ConsoleScreen, BackspaceErasesWholeEchoesAcrossRows)
{
    console_mon_window_open("Monitor");
    console_mon_out("%s", std::string(77, '>').c_str());
    // "ab" leaves one column, the tab fills it and wraps; erasing "c", the
    // tab and "b" comes back to column 78 of the first row.
    bioskeys_script(bioskeys_text("ab\tc\b\b\bd\r"));
    std::vector<std::string> before_erase;
    int cursor[2] = {-1, -1};
    bioskeys_set_observer([&](int index) {
        if (index == 4) {
            before_erase = rows(0, 2);
        } else if (index == 7) {
            cursor[0] = vgatext_cursor_x();
            cursor[1] = vgatext_cursor_y();
        }
    });
    EXPECT_EQ(line(), "ad");
    EXPECT_EQ(before_erase, (std::vector<std::string>{std::string(77, '>') + "ab", "c"}));
    EXPECT_EQ(cursor[0], 78);
    EXPECT_EQ(cursor[1], 0);
    EXPECT_EQ(rows(0, 2), (std::vector<std::string>{std::string(77, '>') + "ad", ""}));
}

TEST_F(ConsoleScreen, CtrlCRaisesTheInterruptWhileTypingAndWhileWriting)
{
    console_mon_window_open("Monitor");
    // While typing: the line so far is dropped, input goes on below.
    bioskeys_script(bioskeys_text("ab"));
    bool sent = false;
    bioskeys_set_observer([&](int index) {
        if (index == 1 && !sent) {
            sent = true;
            send_ctrl_c();
            bioskeys_script(bioskeys_text("cd\r"));
        }
    });
    EXPECT_EQ(line(), "cd");
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(rows(0, 3), (std::vector<std::string>{"a^C", "cd", ""}));

    // While writing: keys before the Ctrl+C are dropped, those after it
    // wait for the next line.
    bioskeys_reset();
    bioskeys_script({});
    const uint8_t x_key[] = {0x2d, 0xad};
    doskbd_send_bytes(x_key, 2);
    send_ctrl_c();
    const uint8_t y_enter[] = {0x15, 0x95, 0x1c, 0x9c};
    doskbd_send_bytes(y_enter, 4);
    console_mon_out("listing\n");
    EXPECT_EQ(interrupts, 2);
    EXPECT_EQ(doskbd_bios_key_ready(), 0);
    EXPECT_NE(console_input_pending(), 0);
    EXPECT_EQ(line(), "y");
    EXPECT_EQ(console_input_pending(), 0);
}

TEST_F(ConsoleScreen, OnlyTheOpenConsoleWritesCells)
{
    console_mon_out("before\n");  // standard output: no console yet
    EXPECT_EQ(vgatext_cell(0, 0), 0);
    console_t *console = console_mon_window_open("Monitor");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->columns, 80);
    EXPECT_EQ(console->rows, 25);
    EXPECT_EQ(console->persistent, 0);
    console_mon_out("in");
    EXPECT_EQ(console_mon_window_suspend(), 0);
    console_mon_out("after\n");  // standard output again
    EXPECT_EQ(rows(0, 2), (std::vector<std::string>{"in", ""}));

    // The stdio mode chosen again leaves the text screen alone.
    FILE *out = std::tmpfile();
    console_set_stdio(nullptr, out, 0);
    console_mon_window_open("Monitor");
    console_mon_out("stdio");
    console_mon_window_close();
    EXPECT_EQ(rows(0, 1), std::vector<std::string>{"in"});
    EXPECT_EQ(std::ftell(out), 5);
    std::fclose(out);

    // Console mode keeps the stdio mode.
    console_reset_for_tests();
    vgatext_reset_for_tests();
    console_mode = 1;
    console_init();
    console_mode = 0;
    console_mon_window_open("Monitor");
    EXPECT_EQ(vgatext_rows(), 0);
}
