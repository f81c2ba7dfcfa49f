// Autostart with fakes for every component it calls: the screen check over
// RAM, the starters and the frame-by-frame flow, resets, and the start-up's
// IMAGE:PROGRAM names.
#include "peripherals/autostart/autostart.h"
#include "peripherals/autostart/autostart_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/util.h"
#include "support/testenv.h"

namespace {

// The clock value given to autostart_init as the earliest one. fresh() sets maincpu_clk to the
// same number, so the first frame of a test already acts; a test of the waiting time has to set
// the clock lower itself.
constexpr clk_t MIN_CLK = 100000;
// $0400 + 6 * 40 = $04F0. fresh() stores this address low byte first at $D1 and $D2, where the
// screen check looks for the cursor's line.
constexpr WORD CURSOR_LINE = 0x04f0;  // row 6
// One line of 40 characters before the cursor's: $04F0 - $28 = $04C8. It holds only while $D5 is
// 39; a case with another line length must work out its own address.
constexpr WORD LINE_ABOVE = 0x04c8;

// The recording fakes append here in call order, so a test can check the sequence as well as the
// calls. It is emptied by take_calls() and fresh().
std::vector<std::string> calls;
std::string fake_listing_name;  // what the image contents give for a number
// The state of the true drive switch, read and written by the fakes. Setting it directly, as the
// tests do, leaves no entry in the calls.
int fake_tde = 0;
// Shared by the disk and the tape fake, so -1 makes both refuse the image and lets autodetection
// go on to the snapshot.
int fake_attach_result = 0;
// Used for opening and for reading a snapshot. A test that wants the open to succeed and the read
// to fail must change it between the two.
int fake_snapshot_result = 0;

// Makes typed text comparable with plain string literals: a carriage return becomes the two
// characters \r, and a byte outside printable ASCII becomes \x and two hex digits, so byte $C8
// comes out as \xC8.
std::string printable(const char *text)
{
    std::string out;
    for (const char *c = text; *c != '\0'; c++) {
        // Without the cast a byte from $80 up could be negative where char is signed; it would
        // still be escaped, but printed with leading FF digits.
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += *c;
        }
    }
    return out;
}

// Builds a full set of working fakes. The lambdas capture nothing and keep their state in the
// variables above, so a test changes their behaviour through those, or replaces a member of the
// returned struct before autostart_set_ops.
autostart_ops_t fake_ops()
{
    autostart_ops_t o{};
    o.attach_disk = [](unsigned int unit, const char *name) {
        calls.push_back("attach" + std::to_string(unit) + " " + name);
        return fake_attach_result;
    };
    o.attach_tape = [](const char *name) {
        calls.push_back(std::string("tape ") + name);
        return fake_attach_result;
    };
    o.datasette_control = [](int command) {
        calls.push_back("datasette " + std::to_string(command));
        return 0;
    };
    o.disk_name_by_number = [](const char *, unsigned int n) -> char * {
        // The listing has an entry for number 2 alone. Any other number gives null, which is how
        // the tests ask for a file that is not in the image.
        return n == 2 ? stralloc(fake_listing_name.c_str()) : nullptr;
    };
    o.tape_name_by_number = o.disk_name_by_number;
    o.set_host_directory = [](const char *dir, unsigned int unit) {
        calls.push_back("hostdir" + std::to_string(unit) + " " + dir);
        return 0;
    };
    o.use_host_drive = [](unsigned int unit) {
        calls.push_back("hostdrive" + std::to_string(unit));
        return 0;
    };
    o.get_true_drive_emulation = [] { return fake_tde; };
    // Only changes are recorded.
    o.set_true_drive_emulation = [](int on) {
        // The comparison must come before the store below, or no change would ever be seen.
        if (fake_tde != on) {
            calls.push_back("tde " + std::to_string(on));
        }
        fake_tde = on;
    };
    // Opening leaves no entry in the calls, so a snapshot that was tried and refused during
    // autodetection does not show in the expected lists.
    o.open_snapshot = [](const char *) { return fake_snapshot_result; };
    o.read_snapshot = [](const char *name) {
        calls.push_back(std::string("read ") + name);
        return fake_snapshot_result;
    };
    o.reset = [] { calls.push_back("reset"); };
    o.request_trap = [](void (*func)(WORD, void *)) {
        // The trap is noted but not run. A test that wants its effect calls
        // autostart_load_snapshot_trap itself.
        calls.push_back(func == autostart_load_snapshot_trap ? "trap snapshot" : "trap other");
    };
    o.kbdbuf_feed = [](const char *text) {
        calls.push_back("type " + printable(text));
        return 0;
    };
    // Looks at the key count in RAM at $C6. The typing fake does not raise that count, so typed
    // text counts as consumed at once unless a test sets $C6.
    o.kbdbuf_is_empty = [] { return mem_ram[0xc6] == 0 ? 1 : 0; };
    o.set_attention_callback = [](void (*func)()) {
        // Any pointer other than autostart_on_attention is noted as "off", null included. The
        // end-of-file fake below works the same way.
        calls.push_back(func == autostart_on_attention ? "attention on" : "attention off");
    };
    o.set_eof_callback = [](void (*func)()) {
        calls.push_back(func == autostart_on_eof ? "eof on" : "eof off");
    };
    o.error_dialog = [](const char *text) { calls.push_back(std::string("dialog ") + text); };
    return o;
}

int virtual_devices = 1;
int convert_p00 = 0;

// One setter serves both settings, because param carries the address of the variable to store
// into.
int set_int(resource_value_t value, intptr_t param)
{
    *reinterpret_cast<int *>(param) = value.to_int();
    return 0;
}

// The settings autostart reads and sets, kept by the test.
const resource_t test_resources[] = {
    {"VirtualDevices", RES_INTEGER, 1, &virtual_devices, set_int,
     reinterpret_cast<intptr_t>(&virtual_devices)},
    {"FSDevice8ConvertP00", RES_INTEGER, 0, &convert_p00, set_int,
     reinterpret_cast<intptr_t>(&convert_p00)},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// Screen contents of the line above the cursor.
enum screen_t { READY, BLANK, OTHER };

// Writes text as screen codes by keeping the low six bits: 'R' is 82 and becomes 18, while a space
// (32) and a full stop (46) stay as they are. Lower-case letters would not come out as letters.
void put_text(WORD at, const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++) {
        // The mask wraps the address inside 64K: text put at $FFFD has its fourth character at
        // $0000.
        mem_ram[(at + i) & 0xffff] = static_cast<BYTE>(text[i] % 64);
    }
}

// Blanks the whole line before writing, so no letters of the previous frame's text remain. The
// cursor's own line and the cursor variables are left alone.
void show(screen_t s)
{
    std::memset(&mem_ram[LINE_ABOVE], ' ', 40);
    if (s == READY) {
        put_text(LINE_ABOVE, "READY.");
    } else if (s == OTHER) {
        put_text(LINE_ABOVE, "?SYNTAX  ERROR");
    }
}

// Gives each test a freshly started autostart module on the fakes. The usual course is a starter,
// take_calls() to drop or check what it did, frames() to move on, then take_calls() again for what
// those frames caused.
class AutostartTest : public testing::Test {
protected:
    std::string log_path;

    // Size of the log file when fresh() last ran. The file goes on growing through a test, so
    // log() skips this many bytes to keep one case's messages out of the next one's counts.
    size_t log_mark = 0;

    void SetUp() override
    {
        // The log file has to be in place before fresh(), which reads it to set log_mark.
        log_path = testenv_log_to_file("autostart.log");
        fresh();
    }

    // Everything as at the start of a test; the log read from here on.
    void fresh()
    {
        // Taken first, so that anything logged by the set-up below already belongs to the new
        // case.
        log_mark = testenv_read_file(log_path).size();
        resources_reset_for_tests();
        ASSERT_EQ(resources_init("C64"), 0);
        // Registered before the defaults are applied, so that virtual_devices goes back to 1 and
        // convert_p00 to 0 even when the case before changed them.
        ASSERT_EQ(resources_register(test_resources), 0);
        resources_set_defaults();
        autostart_reset_for_tests();
        autostart_set_ops(fake_ops());
        // The 1 allows autostart to switch true drive emulation. The addresses that follow are
        // those of the cursor blink switch, the line pointer, the cursor column and the line
        // length.
        ASSERT_EQ(autostart_init(MIN_CLK, 1, 0xcc, 0xd1, 0xd3, 0xd5), 0);
        // Zeroed RAM also means blink switch clear, cursor in column 0 and no keys waiting, so the
        // screen check depends on the text alone until a case changes one of these.
        std::memset(mem_ram, 0, sizeof mem_ram);
        mem_ram[0xd1] = CURSOR_LINE & 0xff;
        mem_ram[0xd2] = CURSOR_LINE >> 8;
        // The last column, not the length: 39 stands for a line of 40 characters.
        mem_ram[0xd5] = 39;
        maincpu_clk = MIN_CLK;
        // Comes after the module's reset and init, so that calls made by those do not appear in
        // the test's list.
        calls.clear();
        fake_listing_name.clear();
        fake_tde = 0;
        fake_attach_result = 0;
        fake_snapshot_result = 0;
    }

    void TearDown() override
    {
        // The module, the resources and the log target outlive the test object, so they are reset
        // here rather than left for the next test.
        autostart_reset_for_tests();
        resources_reset_for_tests();
        log_set_file(nullptr);
    }

    std::string log() { return testenv_read_file(log_path).substr(log_mark); }

    // The calls made, joined by " | ", and cleared.
    std::string take_calls()
    {
        std::string text;
        for (const std::string &c : calls) {
            text += (text.empty() ? "" : " | ") + c;
        }
        // Clearing makes each check cover only the calls since the last one. A test that expects
        // nothing compares with an empty string.
        calls.clear();
        return text;
    }

    // One frame per screen.
    void frames(const std::vector<screen_t> &screens)
    {
        for (screen_t s : screens) {
            // The screen is set before the step because autostart_advance() reads it during that
            // step. Module state carries over from frame to frame, and so the order of the screens
            // matters.
            show(s);
            autostart_advance();
        }
    }
};

// The check answers 0 when READY. stands above the cursor, 1 when there is other text, and 2 when
// it is too early to tell. The later tests show the use of each: 0 goes on, 1 ends in an error, 2
// waits for another frame.
TEST_F(AutostartTest, ScreenCheckReadsTheLineAboveTheCursor)
{
    struct Case {
        const char *what;
        std::function<void()> set_up;
        int result;
    } cases[] = {
        {"READY. above the cursor", [] { show(READY); }, 0},
        {"blanks", [] { show(BLANK); }, 2},
        {"READY without the full stop", [] { show(BLANK); put_text(LINE_ABOVE, "READY"); }, 2},
        {"other text", [] { show(OTHER); }, 1},
        {"one letter differs", [] { show(BLANK); put_text(LINE_ABOVE, "READX."); }, 1},
        {"inverse READY.",
         [] {
             show(READY);
             for (int i = 0; i < 6; i++) {
                 // The top bit marks an inverse character: the R, screen code $12, becomes $92 and
                 // no longer matches, so the line counts as other text.
                 mem_ram[LINE_ABOVE + i] |= 0x80;
             }
         },
         1},
        {"READY. on the cursor's own line", [] { show(BLANK); put_text(CURSOR_LINE, "READY."); }, 2},
        {"cursor not in column 0", [] { show(READY); mem_ram[0xd3] = 3; }, 2},
        {"keys in the buffer", [] { show(READY); mem_ram[0xc6] = 1; }, 2},
        {"cursor blink switch set", [] { show(OTHER); mem_ram[0xcc] = 1; }, 2},
        {"short line length",
         [] {
             show(BLANK);
             // 21 means a line of 22 characters, so the line above starts at $04F0 - 22 = $04DA. A
             // check with a fixed 40 would look at $04C8 and find blanks.
             mem_ram[0xd5] = 21;
             put_text(CURSOR_LINE - 22, "READY.");
         },
         0},
        // A line pointer below the line length wraps inside RAM.
        {"line start below $0000",
         [] {
             mem_ram[0xd1] = 0x05;
             mem_ram[0xd2] = 0x00;
             // The pointer is $0005, and 5 - 40 = -35, which is $FFDD in 16 bits.
             put_text(0xffdd, "READY.");
         },
         0},
        {"text across $FFFF",
         [] {
             mem_ram[0xd1] = 0x25;
             mem_ram[0xd2] = 0x00;
             mem_ram[0xd5] = 39;
             // The pointer is $0025, and 37 - 40 = -3, which is $FFFD. R, E and A lie at the top
             // of RAM and D, Y and the full stop at $0000 to $0002, so each character's address
             // has to wrap, not just the start.
             put_text(0xfffd, "READY.");
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(mem_ram, 0x20, sizeof mem_ram);
        // The fill with $20 also hit these cells, where it would mean a set blink switch, a cursor
        // in column 32 and keys waiting. They must be cleared before the case makes its own
        // changes.
        for (WORD a : {0xcc, 0xd3, 0xc6}) {
            mem_ram[a] = 0;
        }
        mem_ram[0xd1] = CURSOR_LINE & 0xff;
        mem_ram[0xd2] = CURSOR_LINE >> 8;
        mem_ram[0xd5] = 39;
        c.set_up();
        EXPECT_EQ(autostart_check_screen(), c.result);
    }
}

// Runs each starter up to its last listed screen. A disk load stops at the attention callback,
// since nothing here calls it, while a tape load needs a second READY. before RUN is typed.
TEST_F(AutostartTest, StartersTypeTheirLinesFrameByFrame)
{
    struct Case {
        const char *what;
        std::function<int()> start;
        std::vector<screen_t> screens;
        const char *expected;  // the calls after the starter's own
        int state;
    } cases[] = {
        {"disk, first file", [] { return autostart_disk("a.d64", nullptr, 0); }, {BLANK, READY},
         "type LOAD\"*\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        {"disk, named", [] { return autostart_disk("a.d64", "HELLO", 0); }, {READY},
         "type LOAD\"HELLO\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        {"disk, empty name", [] { return autostart_disk("a.d64", "", 0); }, {READY},
         "type LOAD\"*\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        {"disk, second file of the listing",
         [] {
             // Six letters and ten $A0 bytes fill the 16 characters of a directory name. The typed
             // line must have lost the padding.
             fake_listing_name = "SECOND\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0";
             return autostart_disk("a.d64", nullptr, 2);
         },
         {READY}, "type LOAD\"SECOND\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        // A quote would end the name on the typed line.
        {"disk, quote in the name",
         [] {
             fake_listing_name = "A\"B";
             return autostart_disk("a.d64", nullptr, 2);
         },
         {READY}, "type LOAD\"A?B\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        {"disk, other text on the screen", [] { return autostart_disk("a.d64", nullptr, 0); },
         {BLANK, OTHER, READY}, "", AUTOSTART_ERROR},
        {"disk without virtual devices",
         [] {
             // With no virtual devices to report attention, true drive emulation is turned on
             // instead, and RUN is typed in the same frame as LOAD. No callback is set and the
             // state is already done.
             virtual_devices = 0;
             return autostart_disk("a.d64", nullptr, 0);
         },
         {READY}, "tde 1 | type LOAD\"*\",8,1\\r | type RUN\\r", AUTOSTART_DONE},
        {"disk in unit 8", [] { return autostart_device(8); }, {READY},
         "type LOAD\"*\",8,1\\r | attention on", AUTOSTART_LOADINGDISK},
        {"tape, first file", [] { return autostart_tape("a.t64", nullptr, 0); },
         {BLANK, READY, BLANK, READY}, "type LOAD\\r | datasette 1 | type RUN\\r",
         AUTOSTART_DONE},
        {"tape, named", [] { return autostart_tape("a.t64", "GAME", 0); }, {READY, READY},
         "type LOAD\"GAME\"\\r | datasette 1 | type RUN\\r", AUTOSTART_DONE},
        {"tape, quote in the listed name",
         [] {
             // On tape the name is cut at the quote, AB"C giving AB, whereas the disk case above
             // puts a question mark in its place.
             fake_listing_name = "AB\"C";
             return autostart_tape("a.t64", nullptr, 2);
         },
         {READY}, "type LOAD\"AB\"\\r | datasette 1", AUTOSTART_LOADINGTAPE},
        {"tape, other text while loading", [] { return autostart_tape("a.t64", nullptr, 0); },
         {READY, OTHER, READY}, "type LOAD\\r | datasette 1", AUTOSTART_ERROR},
        {"tape already attached", [] { return autostart_device(1); }, {READY, READY},
         "type LOAD\\r | datasette 1 | type RUN\\r", AUTOSTART_DONE},
        {"snapshot", [] { return autostart_snapshot("s.zs"); }, {BLANK, BLANK},
         "trap snapshot", AUTOSTART_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        ASSERT_EQ(c.start(), 0);
        // Checks that the starter asked for exactly one reset and also empties the list, so the
        // expected text below covers the frames alone.
        EXPECT_EQ(testenv_count(take_calls(), "reset"), 1u);
        frames(c.screens);
        EXPECT_EQ(take_calls(), c.expected);
        EXPECT_EQ(autostart_get_state(), c.state);
        // The error cases have a further READY. after the failure or the other text, so a count of
        // one also shows that a failed autostart does not carry on.
        EXPECT_EQ(testenv_count(log(), "Error: Turned off."), c.state == AUTOSTART_ERROR ? 1u : 0u);
    }
}

TEST_F(AutostartTest, NothingHappensBeforeTheEarliestClock)
{
    ASSERT_EQ(autostart_disk("a.d64", nullptr, 0), 0);
    take_calls();
    show(READY);
    // One cycle too early: even a correct screen is ignored and the state stays as it was. At
    // exactly MIN_CLK, below, the same screen is enough.
    maincpu_clk = MIN_CLK - 1;
    autostart_advance();
    EXPECT_EQ(take_calls(), "");
    EXPECT_EQ(autostart_get_state(), AUTOSTART_HASDISK);
    maincpu_clk = MIN_CLK;
    autostart_advance();
    EXPECT_EQ(take_calls(), "type LOAD\"*\",8,1\\r | attention on");

    // An earliest clock of 0: not available at all.
    fresh();
    // A second init replaces the one made by fresh(). With 0 the starters return -1 before they
    // attach anything or ask for a reset.
    ASSERT_EQ(autostart_init(0, 1, 0xcc, 0xd1, 0xd3, 0xd5), 0);
    EXPECT_EQ(autostart_autodetect("a.d64", nullptr, 0), -1);
    EXPECT_EQ(autostart_device(8), -1);
    EXPECT_EQ(take_calls(), "");
    EXPECT_NE(log().find("AUTOSTART: Error: Autostart is not available on this setup."),
              std::string::npos);
}

// The fakes only note which callback is set, so the test plays the drive's part and calls them in
// order. RUN goes into the keyboard buffer at attention, while the load is still to come, and the
// end of file finishes the job.
TEST_F(AutostartTest, DiskLoadTypesRunAtAttentionAndEndsAtEndOfFile)
{
    ASSERT_EQ(autostart_disk("a.d64", "HELLO", 0), 0);
    frames({READY});
    take_calls();
    autostart_on_attention();
    EXPECT_EQ(take_calls(), "type RUN\\r | attention off | eof on");
    autostart_on_eof();
    EXPECT_EQ(take_calls(), "eof off");
    EXPECT_EQ(autostart_get_state(), AUTOSTART_DONE);
    // Once done, neither READY. nor other text on the screen has any effect.
    frames({READY, OTHER});
    EXPECT_EQ(take_calls(), "");
    EXPECT_NE(log().find("AUTOSTART: Starting program."), std::string::npos);
}

// A starter asks for a reset and must survive it, so the first autostart_reset() after it keeps
// the state. The next one counts as the user's and turns autostart off, also when it had already
// finished.
TEST_F(AutostartTest, OnlyAResetOfItsOwnKeepsItRunning)
{
    struct Case {
        const char *what;
        std::function<int()> start;
        std::vector<screen_t> screens;
        const char *calls_at_user_reset;
    } cases[] = {
        {"waiting for the disk's READY.", [] { return autostart_disk("a.d64", nullptr, 0); }, {}, ""},
        {"loading from disk", [] { return autostart_disk("a.d64", nullptr, 0); }, {READY},
         "attention off | eof off"},
        {"waiting for the tape's READY.", [] { return autostart_tape("a.t64", nullptr, 0); }, {}, ""},
        {"snapshot", [] { return autostart_snapshot("s.zs"); }, {}, ""},
        {"done", [] { return autostart_device(1); }, {READY, READY}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        ASSERT_EQ(c.start(), 0);
        const int state = autostart_get_state();
        // The reset fake only notes the request, so the resulting reset is delivered here by hand.
        autostart_reset();  // the RESET autostart asked for
        EXPECT_EQ(autostart_get_state(), state);
        frames(c.screens);
        take_calls();
        autostart_reset();  // the user's
        EXPECT_EQ(autostart_get_state(), AUTOSTART_NONE);
        // While a disk load runs, both callbacks are removed, although only the attention one had
        // been set by then.
        EXPECT_EQ(take_calls(), c.calls_at_user_reset);
        EXPECT_EQ(testenv_count(log(), "AUTOSTART: Turned off."), 1u);
        frames({READY, READY});
        EXPECT_EQ(take_calls(), "");
    }
    // Off or failed: a reset changes nothing.
    fresh();
    autostart_reset();
    EXPECT_EQ(autostart_get_state(), AUTOSTART_NONE);
    // A refused image leaves the error state without a pending reset of its own. The reset that
    // follows neither clears the error nor logs a message.
    fake_attach_result = -1;
    EXPECT_EQ(autostart_disk("a.d64", nullptr, 0), -1);
    autostart_reset();
    EXPECT_EQ(autostart_get_state(), AUTOSTART_ERROR);
    EXPECT_EQ(testenv_count(log(), "Turned off."), 0u);
}

TEST_F(AutostartTest, TrueDriveEmulationComesBackOnlyWhenADiskLoadTookIt)
{
    // Switched off for the load, back on at its end.
    fake_tde = 1;
    ASSERT_EQ(autostart_disk("a.d64", nullptr, 0), 0);
    frames({READY});
    // The switch goes off when LOAD is typed, because the load relies on the virtual device
    // callbacks.
    EXPECT_EQ(fake_tde, 0);
    autostart_on_attention();
    autostart_on_eof();
    EXPECT_EQ(fake_tde, 1);
    EXPECT_NE(log().find("Switching true drive emulation off."), std::string::npos);
    EXPECT_NE(log().find("Turning true drive emulation on."), std::string::npos);

    // Stopped during the load: put back once.
    fresh();
    fake_tde = 1;
    ASSERT_EQ(autostart_disk("a.d64", nullptr, 0), 0);
    frames({READY});
    autostart_disable();
    take_calls();
    frames({BLANK, BLANK, BLANK});
    // Disabling does not put the switch back itself: its calls were dropped above, and the change
    // shows up in the later frames. The fake hides repeated settings, so it is the log count below
    // that proves it happened once.
    EXPECT_EQ(take_calls(), "tde 1");
    EXPECT_EQ(testenv_count(log(), "Now turning true drive emulation on."), 1u);

    // Failures with nothing remembered put nothing back.
    fresh();
    fake_tde = 1;
    fake_attach_result = -1;
    EXPECT_EQ(autostart_tape("a.t64", nullptr, 0), -1);
    EXPECT_EQ(autostart_disk("a.d64", nullptr, 0), -1);
    // The listing fake returns null for number 5, so this fails on the name and not on the attach.
    EXPECT_EQ(autostart_disk("a.d64", nullptr, 5), -1);  // no such file in the listing
    frames({READY, READY});
    EXPECT_EQ(autostart_get_state(), AUTOSTART_ERROR);
    EXPECT_EQ(testenv_count(take_calls(), "tde"), 0u);
    EXPECT_EQ(testenv_count(log(), "true drive emulation"), 0u);

    // Without the switch flag it is left alone.
    fresh();
    // The second argument is now 0. Even with virtual devices off, the switch is not touched, and
    // the load waits for attention instead of typing RUN at once.
    ASSERT_EQ(autostart_init(MIN_CLK, 0, 0xcc, 0xd1, 0xd3, 0xd5), 0);
    virtual_devices = 0;
    ASSERT_EQ(autostart_disk("a.d64", nullptr, 0), 0);
    frames({READY});
    EXPECT_EQ(autostart_get_state(), AUTOSTART_LOADINGDISK);
    EXPECT_EQ(testenv_count(take_calls(), "tde"), 0u);
}

// Each case takes one component away or names a file that cannot be opened. The starter must
// return -1 before it asks for a reset, and must not be left waiting for a READY. that would type
// a LOAD.
TEST_F(AutostartTest, MissingComponentsAndBadFilesFailWithTheirLines)
{
    struct Case {
        const char *what;
        std::function<void(autostart_ops_t &)> remove;
        std::function<int()> start;
        const char *line;
    } cases[] = {
        {"tape layer", [](autostart_ops_t &o) { o.attach_tape = nullptr; },
         [] { return autostart_tape("a.t64", nullptr, 0); }, "Error: Tape images are not available."},
        {"datasette", [](autostart_ops_t &o) { o.datasette_control = nullptr; },
         [] { return autostart_device(1); }, "Error: The datasette is not available."},
        {"tape listing", [](autostart_ops_t &o) { o.tape_name_by_number = nullptr; },
         [] { return autostart_tape("a.t64", nullptr, 1); },
         "Error: The contents of tape images are not available."},
        {"host directory", [](autostart_ops_t &o) { o.set_host_directory = nullptr; },
         [] { return autostart_prg(ZEKO_SOURCE_DIR "/tests/peripherals/autostart/marker.a"); },
         "Error: The host-directory drive is not available."},
        {"missing file", [](autostart_ops_t &) {},
         [] { return autostart_prg("/nonexistent/x.prg"); },
         "Error: Cannot open `/nonexistent/x.prg': No such file or directory"},
        {"directory", [](autostart_ops_t &) {}, [] { return autostart_prg("/"); },
         "Error: Cannot open `/': Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // A new copy for each case, so that a member set to null does not stay missing in the next
        // one.
        autostart_ops_t o = fake_ops();
        c.remove(o);
        autostart_set_ops(o);
        EXPECT_EQ(c.start(), -1);
        EXPECT_EQ(testenv_count(take_calls(), "reset"), 0u);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_NE(autostart_get_state(), AUTOSTART_HASDISK);
        EXPECT_NE(autostart_get_state(), AUTOSTART_HASTAPE);
    }
}

TEST_F(AutostartTest, AutodetectTriesDiskTapeSnapshotAndProgramInTurn)
{
    const std::string prg = testenv_dir() + "/hello.prg";
    testenv_write_file(prg, std::string("\x01\x08", 2));
    // With attach and snapshot results all -1, only the program file is left. The list below shows
    // the disk tried before the tape.
    fake_attach_result = -1;
    fake_snapshot_result = -1;
    EXPECT_EQ(autostart_autodetect(prg.c_str(), nullptr, 0), 0);
    EXPECT_EQ(take_calls(), "attach8 " + prg + " | tape " + prg + " | hostdir8 " + testenv_dir() +
                                "/ | hostdrive8 | reset");
    EXPECT_NE(log().find("`" + prg + "' recognized as program/p00 file."), std::string::npos);

    fresh();
    fake_attach_result = -1;
    EXPECT_EQ(autostart_autodetect("s.zs", nullptr, 0), 0);
    EXPECT_EQ(autostart_get_state(), AUTOSTART_HASSNAPSHOT);
    EXPECT_NE(log().find("`s.zs' recognized as snapshot image."), std::string::npos);

    fresh();
    // All fakes accept here, so the disk, tried first, wins although the name ends in .t64.
    EXPECT_EQ(autostart_autodetect("a.t64", "X", 0), 0);
    EXPECT_EQ(take_calls(), "attach8 a.t64 | reset");
    EXPECT_NE(log().find("`a.t64' recognized as disk image."), std::string::npos);

    fresh();
    fake_attach_result = -1;
    fake_snapshot_result = -1;
    EXPECT_EQ(autostart_autodetect("/nonexistent", nullptr, 0), -1);
    EXPECT_NE(log().find("AUTOSTART: Autodetecting image type of `/nonexistent'."),
              std::string::npos);
    EXPECT_NE(log().find("AUTOSTART: Error: `/nonexistent' is not a valid file."), std::string::npos);
}

TEST_F(AutostartTest, ProgramFilesLoadFromTheirDirectoryByTheirC64Names)
{
    const std::string dir = testenv_make_dir("prg");
    // The length is given because the text holds zero bytes and would end at the first: 8 for the
    // signature with its zero, 16 for the padded name, 2 at the end, 26 in all.
    std::string header("C64File\0MY PROG\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\0\0", 26);
    testenv_write_file(dir + "/myprog.p00", header + "\x01\x08");
    testenv_write_file(dir + "/short.p00", "C64File");
    // The capital H becomes the shifted PETSCII letter $C8 and the lower-case letters become plain
    // ones, hence \xC8ELLO.PRG in the typed line.
    testenv_write_file(dir + "/Hello.prg", "\x01\x08");
    testenv_write_file(dir + "/data.s00", header);
    struct Case {
        std::string file;
        int result;
        const char *typed;  // the LOAD line once READY. shows
    } cases[] = {
        {dir + "/myprog.p00", 0, "type LOAD\"MY PROG\",8,1\\r"},
        {dir + "/short.p00", 0, "type LOAD\"SHORT.P00\",8,1\\r"},  // no header: a plain file
        {dir + "/Hello.prg", 0, "type LOAD\"\\xC8ELLO.PRG\",8,1\\r"},
        {dir + "/data.s00", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        fresh();
        // Starts at 0, so the 1 expected below must have been set by autostart_prg.
        convert_p00 = 0;
        EXPECT_EQ(autostart_prg(c.file.c_str()), c.result);
        if (c.result != 0) {
            // A refused file leaves no trace: no host directory is set and no reset is asked for.
            EXPECT_EQ(take_calls(), "");
            continue;
        }
        EXPECT_EQ(take_calls(), "hostdir8 " + dir + "/ | hostdrive8 | reset");
        EXPECT_EQ(virtual_devices, 1);
        EXPECT_EQ(convert_p00, 1);
        EXPECT_EQ(autostart_get_state(), AUTOSTART_HASDISK);
        EXPECT_NE(log().find("Preparing to load PRG file `" + c.file + "'."), std::string::npos);
        frames({READY});
        EXPECT_EQ(take_calls(), std::string(c.typed) + " | attention on");
    }

    // A relative name: the current directory, made absolute.
    fresh();
    char *cwd = util_get_current_dir();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(autostart_prg("Hello.prg"), 0);
    // The current directory belongs to the whole process, so it is put back before anything else
    // is checked.
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(take_calls(), "hostdir8 " + dir + "/ | hostdrive8 | reset");
}

TEST_F(AutostartTest, SnapshotIsReadBetweenTwoInstructions)
{
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        fresh();
        ASSERT_EQ(autostart_snapshot("s.zs"), 0);
        EXPECT_NE(log().find("Resetting the machine to autostart 's.zs'"), std::string::npos);
        frames({BLANK});
        take_calls();
        // Changed only now, because the starter opens the snapshot first and would already have
        // failed on -1.
        fake_snapshot_result = result;
        autostart_load_snapshot_trap(0, nullptr);
        EXPECT_EQ(take_calls(), result == 0 ? "read s.zs" : "read s.zs | dialog Cannot load snapshot file.");
    }
    fresh();
    fake_snapshot_result = -1;
    EXPECT_EQ(autostart_snapshot("s.zs"), -1);
    EXPECT_EQ(autostart_get_state(), AUTOSTART_ERROR);
}

// The part after the colon is converted to PETSCII and its $ escapes are resolved. A $ takes all
// the hex digits that follow and keeps the low byte: $41bc gives $BC, while the space in "$41 b"
// ends the number and leaves A, a space and B.
TEST_F(AutostartTest, StartUpNameSplitsAtTheLastColonWhenThePartBeforeIsAFile)
{
    const std::string dir = testenv_make_dir("split");
    testenv_write_file(dir + "/disk.d64", "");
    testenv_write_file(dir + "/x:y.d64", "");
    struct Case {
        std::string name;
        std::string attached;
        const char *typed;
    } cases[] = {
        {dir + "/disk.d64:hello", dir + "/disk.d64", "LOAD\"HELLO\",8,1\\r"},
        {dir + "/disk.d64:$41$42", dir + "/disk.d64", "LOAD\"AB\",8,1\\r"},
        // Lower-case hex digits stay digits after the conversion to PETSCII.
        {dir + "/disk.d64:$41bc", dir + "/disk.d64", "LOAD\"\\xBC\",8,1\\r"},
        {dir + "/disk.d64:$41 b", dir + "/disk.d64", "LOAD\"A B\",8,1\\r"},
        {dir + "/x:y.d64:prog", dir + "/x:y.d64", "LOAD\"PROG\",8,1\\r"},
        {dir + "/disk.d64", dir + "/disk.d64", "LOAD\"*\",8,1\\r"},
        {"c:\\games\\disk.d64", "c:\\games\\disk.d64", "LOAD\"*\",8,1\\r"},
        {dir + "/none.d64:prog", dir + "/none.d64:prog", "LOAD\"*\",8,1\\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        main_autostart(c.name.c_str());
        // The disk fake accepts whatever it gets, so this shows exactly where the name was split.
        // With "c:\games\disk.d64" the part before the colon is no file, and the name stays whole.
        EXPECT_EQ(take_calls(), "attach8 " + c.attached + " | reset");
        frames({READY});
        EXPECT_EQ(take_calls(), std::string("type ") + c.typed + " | attention on");
    }
}

}  // namespace
