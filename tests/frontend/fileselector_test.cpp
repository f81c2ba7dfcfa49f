// The file selector in temporary directories and the image browser on
// images made by cc1541, T64 images built here and contents of our own,
// driven by scripted BIOS keys.
#include "frontend/fileselector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/util.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/tape/t64_builder.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

// Keys without a character are 256 plus their scan code, which keeps them apart from the character
// codes 0 to 255.
constexpr int ALT_Z = 256 + 0x2c;
constexpr int ALT_C = 256 + 0x2e;
// The selector's window on 80 x 25: (2, 3), entries from (4, 4).
constexpr int WX = 2, WY = 3;
// The browser's window: (22, 4), rows from (24, 7).
constexpr int BX = 22, BY = 4;

// Base fixture for the selector and browser tests. It gives a test a clean 80 x 25 screen and runs
// the selector to its end on a key script, while an observer records what the screen showed at a
// chosen key.
class FileSelector : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        // Log output goes to an unnamed temporary file for the length of the test; TearDown
        // detaches it again.
        log_set_file(std::tmpfile());
        vdrive_init();
        diskimage_init();
        // Headless mode must be set before tui_init and the first drawing, and the resets must
        // come before tui_init so that it starts from a known state.
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        tui_reset_for_tests();
        bioskeys_reset();
        tui_init();
        tui_clear_screen();
    }
    void TearDown() override
    {
        bioskeys_reset();
        tui_reset_for_tests();
        vgatext_reset_for_tests();
        vga_reset_for_tests();
        log_set_file(nullptr);
    }

    // Runs the selector on keys; the screen as it is while the key at
    // look_at waits goes to *seen.
    std::string run(const std::string &dir, const std::vector<int> &keys, int look_at = -1,
                    std::string *seen = nullptr, const char *patterns = nullptr,
                    const char *default_name = nullptr)
    {
        // The script is loaded before the call because the selector reads keys until it ends and
        // does not return in between.
        bioskeys_script(keys);
        // The index counts from 0 and names the key about to be delivered, so looking at n shows
        // the effect of the first n keys. The lambda holds references to this call's arguments and
        // is meaningful only while run is active.
        bioskeys_set_observer([&](int i) {
            if (i == look_at && seen != nullptr) {
                *seen = bioskeys_screen_text(0, 0, 80, 25);
                // Attributes and selection are recorded here since the selector restores the old
                // screen before it returns.
                attrs_ = bioskeys_screen_attrs(0, 0, 80, 25);
                selected_ = selected_name();
            }
        });
        char *r = fileselector_run("Pick", dir.c_str(), patterns, default_name, nullptr, nullptr,
                                   nullptr);
        // A cancelled selector returns null, which becomes a plain string so that tests can
        // compare both outcomes in the same way.
        std::string out = r != nullptr ? r : "(null)";
        // The result is a heap string owned by the caller; it has been copied above, and freeing
        // null does nothing.
        std::free(r);
        // Leftover keys mean the selector ended earlier than the script expected.
        EXPECT_EQ(bioskeys_left(), 0);
        return out;
    }

    // The highlighted entry's text (0 on 3) in the grid, trimmed.
    static std::string selected_name()
    {
        // Goes through the 4 columns of 17 slots, 18 cells wide, and stops at the first one whose
        // leading cell has the highlight attribute.
        for (int row = 0; row < 17; row++) {
            for (int col = 0; col < 4; col++) {
                const int x = WX + 2 + col * 18, y = WY + 1 + row;
                if (vgatext_cell(x, y) >> 8 == 0x30) {
                    std::string s = bioskeys_screen_text(x, y, 18, 1);
                    // Index 0 is the slot's leading blank, so the index of the last visible
                    // character is also the length of the name. For " f01" followed by blanks that
                    // index is 3, and substr(1, 3) gives "f01".
                    s = s.substr(1, s.find_last_not_of(" \n"));
                    return s;
                }
            }
        }
        return "";
    }

    // The attribute at (x, y) of the last screen looked at, two hex digits.
    std::string attr(int x, int y) const { return attrs_.substr(static_cast<size_t>(y * 161 + x * 2), 2); }

    // Filled by the observer and kept until the next look. The browser's helper does not update
    // it.
    std::string selected_;
    // Two hex digits a cell and a newline after 80 cells make a row 161 characters long. Cell (20,
    // 5) thus starts at 5 * 161 + 40 = 845.
    std::string attrs_;
};

void touch(const std::string &path)
{
    testenv_write_file(path, "x");
}

// Names of a list in order, directories with '/'.
std::string names(const fileselector_list_t *list)
{
    std::string out;
    for (int i = 0; i < list->count; i++) {
        // The separator is built as a std::string because two character pointers cannot be added.
        out += std::string(out.empty() ? "" : " ") + list->entries[i].name +
               (list->entries[i].is_directory ? "/" : "");
    }
    return out;
}

TEST_F(FileSelector, ReadsDirectoriesFirstAndMatchesPatternsWithoutCase)
{
    const std::string dir = testenv_make_dir("read");
    // The mixed case shows that sorting ignores it: by character code Zeta.d64 would come before
    // b.d64.
    for (const char *f : {"b.d64", "A.D64", "c.t64", "readme", "Zeta.d64"}) {
        touch(dir + "/" + f);
    }
    mkdir((dir + "/sub").c_str(), 0755);
    mkdir((dir + "/Games").c_str(), 0755);
    symlink("nowhere", (dir + "/dangling.d64").c_str());  // its status fails
    // Patterns filter files but not directories. A file is added once for each pattern it matches,
    // hence the doubled names when two patterns differ just in case, and the empty pattern between
    // two semicolons matches nothing. The dangling link appears in no list, although its name fits
    // "*.d64".
    const struct {
        const char *patterns;
        const char *expected;
    } cases[] = {
        {nullptr, "../ Games/ sub/ A.D64 b.d64 c.t64 readme Zeta.d64"},
        {"*.d64", "../ Games/ sub/ A.D64 b.d64 Zeta.d64"},
        {"*.d64;*.D64", "../ Games/ sub/ A.D64 A.D64 b.d64 b.d64 Zeta.d64 Zeta.d64"},
        {"*.T64;;x*", "../ Games/ sub/ c.t64"},
        {"*.prg", "../ Games/ sub/"},
    };
    for (const auto &c : cases) {
        fileselector_list_t *list = fileselector_read_dir(dir.c_str(), c.patterns);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(names(list), c.expected) << (c.patterns ? c.patterns : "null");
        fileselector_list_free(list);
    }
    // A missing directory and a path that is a plain file both give null, not an empty list.
    EXPECT_EQ(fileselector_read_dir((dir + "/none").c_str(), nullptr), nullptr);
    EXPECT_EQ(fileselector_read_dir((dir + "/readme").c_str(), nullptr), nullptr);
}

TEST_F(FileSelector, ListGrowsByAHundred)
{
    const std::string dir = testenv_make_dir("many");
    for (int i = 0; i < 150; i++) {
        char name[16];
        // Three digits with leading zeros make name order equal to number order, so f149 must be
        // the last entry.
        std::snprintf(name, sizeof name, "f%03d", i);
        touch(dir + "/" + name);
    }
    fileselector_list_t *list = fileselector_read_dir(dir.c_str(), nullptr);
    ASSERT_NE(list, nullptr);
    // The 150 files and ".." make 151 entries. They do not fit in 100, so the capacity has grown
    // to 200.
    EXPECT_EQ(list->count, 151);
    EXPECT_EQ(list->capacity, 200);
    EXPECT_STREQ(list->entries[0].name, "..");
    EXPECT_STREQ(list->entries[150].name, "f149");
    fileselector_list_free(list);
}

// 70 files f00 .. f69 after "..": 71 entries, 68 shown.
class SeventyFiles : public FileSelector {
protected:
    void SetUp() override
    {
        // The override hides the base SetUp, which has to run first to prepare the environment
        // that testenv_make_dir uses.
        FileSelector::SetUp();
        dir_ = testenv_make_dir("seventy");
        for (int i = 0; i < 70; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d", i);
            touch(dir_ + "/" + name);
        }
    }
    // Start directory for the tests of this fixture, without a trailing slash.
    std::string dir_;
};

TEST_F(SeventyFiles, ShowsSixtyEightInFourColumns)
{
    std::string seen;
    EXPECT_EQ(run(dir_, {TUI_KEY_ESC}, 0, &seen), "(null)");
    // A line of the recorded text is 80 characters and a newline, so row y starts at 81 * y.
    const std::string top = seen.substr(81 * (WY + 1), 80);
    // Takes the names by value because it pads them in place to the 18 cells of a slot.
    auto slots = [](std::vector<std::string> names) {
        std::string out;
        for (std::string &n : names) {
            n = " " + n;
            n.resize(18, ' ');
            out += n;
        }
        return out;
    };
    // Entries run down a column before the next one starts. The top row holds entries 0, 17, 34
    // and 51, and since ".." is entry 0, entry 17 is f16.
    EXPECT_EQ(top.substr(WX + 2, 72), slots({"../", "f16", "f33", "f50"}));
    const std::string bottom = seen.substr(81 * (WY + 17), 80);
    EXPECT_EQ(bottom.substr(WX + 2, 72), slots({"f15", "f32", "f49", "f66"}));
    // f67 is entry 68, the first one that no longer fits in 4 x 17 slots.
    EXPECT_EQ(seen.find("f67"), std::string::npos);
    EXPECT_EQ(selected_, "../");
    EXPECT_EQ(attr(WX + 2, WY + 1), "30");
    // The highlight covers the whole slot, blanks included: cells WX + 2 to WX + 19. The next cell
    // belongs to the second column.
    EXPECT_EQ(attr(WX + 19, WY + 1), "30");
    EXPECT_EQ(attr(WX + 20, WY + 1), "70");
    EXPECT_EQ(attr(WX, WY), "7F");
    EXPECT_EQ(attr(WX + 76, WY + 1), "08");  // the shadow
    EXPECT_EQ(attr(0, 24), "70");
    // The help line without a contents reader.
    std::string help = "^v<>: Move  <Enter>: Select  <Alt>-<letter>: Change drive";
    // Padded to the full width so that leftovers behind the text would fail the comparison.
    help.resize(80, ' ');
    EXPECT_EQ(seen.substr(81 * 24, 80), help);
}

// Keys, then the view's first slot and the selection while Esc waits.
TEST_F(SeventyFiles, MovesAndScrolls)
{
    const int R = TUI_KEY_RIGHT, L = TUI_KEY_LEFT, D = TUI_KEY_DOWN, U = TUI_KEY_UP;
    std::vector<int> last_slot{R, R, R};
    // Three Rights reach entry 51 and sixteen Downs entry 67, which is f66 in the bottom right
    // slot.
    last_slot.insert(last_slot.end(), 16, D);
    std::vector<int> last_slot_and_down = last_slot;
    last_slot_and_down.push_back(D);
    // The view's start and the selection move separately. End selects entry 70 and starts the view
    // at 71 - 68 = 3, which is f02. Page Down moves both by 68, and a second one finds nothing
    // further. Page Up after End takes the selection from 70 to 2, f01, while the view's start
    // stops at 0 instead of going negative.
    const struct {
        std::vector<int> keys;
        const char *first_slot;
        const char *selected;
    } cases[] = {
        {{D, D}, "../", "f01"},
        {{U}, "../", "../"},
        {{R, R, R}, "../", "f50"},
        // Right from the last column: the view moves on by 17.
        {{R, R, R, R}, "f16", "f67"},
        {{R, R, R, R, L}, "f16", "f50"},
        // Left back out of the view on the left: one column back.
        {{R, R, R, R, L, L, L, L}, "../", "../"},
        {{L}, "../", "../"},
        {{TUI_KEY_END}, "f02", "f69"},
        {{TUI_KEY_END, TUI_KEY_HOME}, "../", "../"},
        {{TUI_KEY_END, U, U, U}, "f02", "f66"},
        {{TUI_KEY_PGDN}, "f67", "f67"},
        {{TUI_KEY_PGDN, TUI_KEY_PGDN}, "f67", "f67"},
        {{TUI_KEY_END, TUI_KEY_PGUP}, "../", "f01"},
        {{TUI_KEY_END, D}, "f02", "f69"},
        // Down to the last visible slot, then once more: the view moves by one.
        {last_slot, "../", "f66"},
        {last_slot_and_down, "f00", "f67"},
    };
    for (const auto &c : cases) {
        std::vector<int> keys = c.keys;
        keys.push_back(TUI_KEY_ESC);
        std::string seen;
        // The last key is the added Esc, so the screen is recorded after the moves of the case
        // have taken effect and before the window goes away.
        run(dir_, keys, static_cast<int>(keys.size()) - 1, &seen);
        // WX + 3 skips the frame, the margin and the slot's leading blank; the name then ends at
        // the first blank.
        std::string first = seen.substr(81 * (WY + 1) + WX + 3, 16);
        first = first.substr(0, first.find(' '));
        EXPECT_EQ(first, c.first_slot) << testing::PrintToString(c.keys);
        EXPECT_EQ(selected_, c.selected) << testing::PrintToString(c.keys);
    }
}

TEST_F(SeventyFiles, EnterOnAFileGivesItsFullName)
{
    EXPECT_EQ(run(dir_, {TUI_KEY_RIGHT, TUI_KEY_ENTER}), dir_ + "/f16");
    // A default name, ignoring case: the view advances by 17 until it shows.
    std::string seen;
    // f69 is entry 70. A view starting at 0 ends at entry 67, so one step of 17 is enough, and
    // entry 17, f16, comes first.
    EXPECT_EQ(run(dir_, {TUI_KEY_ESC}, 0, &seen, nullptr, "F69"), "(null)");
    EXPECT_EQ(selected_, "f69");
    EXPECT_EQ(seen.substr(81 * (WY + 1) + WX + 2, 5), " f16 ");
    // A start directory that already ends in a slash must not produce a double one in the result.
    EXPECT_EQ(run((dir_ + "/").c_str(), {TUI_KEY_ENTER}, -1, nullptr, nullptr, "f03"), dir_ + "/f03");
}

TEST_F(FileSelector, CutsLongNamesAndShowsThePath)
{
    const std::string dir = testenv_make_dir("long");
    touch(dir + "/abcdefghijklmnopqrst");  // 20 characters
    touch(dir + "/exactly16chars.x");
    mkdir((dir + "/directory20charsxyz").c_str(), 0755);
    mkdir((dir + "/dir16charactersx").c_str(), 0755);
    std::string seen;
    run(dir, {TUI_KEY_ESC}, 0, &seen);
    // Returns slot k of the first column, with entry 0 being "..".
    auto slot = [&](int k) { return seen.substr(81 * (WY + 1 + k) + WX + 2, 18); };
    // A 16-character name fits uncut, and the directory's slash takes the cell that is otherwise
    // the trailing blank.
    EXPECT_EQ(slot(1), " dir16charactersx/");
    // The shortened form has 16 characters including its marks: 13 of the name and "../" for a
    // directory, 14 and ".." for a file.
    EXPECT_EQ(slot(2), " directory20ch../ ");
    EXPECT_EQ(slot(3), " abcdefghijklmn.. ");
    EXPECT_EQ(slot(4), " exactly16chars.x ");
    EXPECT_EQ(slot(5), std::string(18, ' '));

    // The bottom border: the path in 0 on 7 from x + 1, the frame line after it.
    const std::string path = dir + "/";
    const std::string border = seen.substr(81 * (WY + 18) + WX + 1, 74);
    // The window is 76 cells wide, which leaves 74 between the corners. The path has to be shorter
    // than that here, because the unsigned subtraction would wrap.
    EXPECT_EQ(border, path + std::string(74 - path.size(), '='));
    EXPECT_EQ(attr(WX + 1, WY + 18), "70");
    // The path's last character is at WX + size, so the frame colour must resume in the very next
    // cell.
    EXPECT_EQ(attr(WX + static_cast<int>(path.size()), WY + 18), "70");
    EXPECT_EQ(attr(WX + 1 + static_cast<int>(path.size()), WY + 18), "7F");
}

TEST_F(FileSelector, APathLongerThanTheBorderShowsItsEnd)
{
    std::string dir = testenv_make_dir("deep");
    // mkdir creates just the last component of a path, so the tree is built level by level until
    // it is longer than the border.
    while (dir.size() < 100) {
        dir += "/level";
        mkdir(dir.c_str(), 0755);
    }
    std::string seen;
    run(dir, {TUI_KEY_ESC}, 0, &seen);
    const std::string path = dir + "/";
    // Two dots and the last 72 characters fill the 74 cells exactly.
    EXPECT_EQ(seen.substr(81 * (WY + 18) + WX + 1, 74), ".." + path.substr(path.size() - 72));
    EXPECT_EQ(seen.substr(81 * (WY + 18) + WX, 1), "+");  // the corner stays
}

TEST_F(FileSelector, EntersDirectoriesAndGoesBack)
{
    const std::string dir = testenv_make_dir("tree");
    mkdir((dir + "/games").c_str(), 0755);
    mkdir((dir + "/games/c64").c_str(), 0755);
    touch(dir + "/games/c64/elite.d64");
    const int D = TUI_KEY_DOWN, E = TUI_KEY_ENTER;
    // Down to games, in, down to c64, in, down to the file.
    EXPECT_EQ(run(dir, {D, E, D, E, D, E}), dir + "/games/c64/elite.d64");
    // Out through ".." and into c64 again: ".." selected in the new list.
    std::string seen;
    // Enter on ".." leads to games, Down selects c64 and Enter goes back in. Key 3 is the Esc, so
    // the recorded screen is that of the new list.
    EXPECT_EQ(run(dir + "/games/c64", {E, D, E, TUI_KEY_ESC}, 3, &seen), "(null)");
    // The frame character after the slash shows that the path ends there.
    EXPECT_NE(seen.find(dir + "/games/c64/="), std::string::npos);
    EXPECT_EQ(selected_, "../");
    // A directory that cannot be read keeps the old list and path.
    mkdir((dir + "/gone").c_str(), 0755);
    // Scripted directly instead of through run, because the observer also has to change the
    // directory in the middle of the session.
    bioskeys_script({D, D, E, TUI_KEY_ESC});
    bioskeys_set_observer([&](int i) {
        // Key 2 is the Enter on "gone". The list on the screen still has the directory, but it is
        // removed before the key arrives, so entering it must fail.
        if (i == 2) {
            rmdir((dir + "/gone").c_str());
        }
        if (i == 3) {
            seen = bioskeys_screen_text(0, 0, 80, 25);
            selected_ = selected_name();
        }
    });
    EXPECT_EQ(fileselector_run("Pick", dir.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(selected_, "gone/");
    EXPECT_NE(seen.find(dir + "/="), std::string::npos);
}

// A relative start directory lies in the current one, and ".." leaves it.
TEST_F(FileSelector, RelativeStartFromTheCurrentDirectory)
{
    // The current directory is reported with symbolic links resolved. Without realpath the
    // comparisons would fail where the temporary directory is reached through a link.
    char *real = realpath(testenv_make_dir("relative").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string dir = real;  // as the current directory names it
    std::free(real);
    mkdir((dir + "/sub").c_str(), 0755);
    touch(dir + "/sub/in.prg");
    touch(dir + "/top.prg");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the results are compared.
    char *cwd = util_get_current_dir();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const int D = TUI_KEY_DOWN, E = TUI_KEY_ENTER;
    const std::string in = run("sub", {D, E});
    // Enter on ".." shows the parent, whose entries are "..", sub and top.prg, so two Downs reach
    // the file.
    const std::string up = run("sub", {E, D, D, E});
    const std::string here = run("", {D, D, E});
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(in, dir + "/sub/in.prg");
    EXPECT_EQ(up, dir + "/top.prg");
    EXPECT_EQ(here, dir + "/top.prg");
}

TEST_F(FileSelector, DotDotAtTheRootStays)
{
    std::string seen;
    // Home makes sure ".." is selected whatever the root directory holds, and key 2 shows the
    // screen after Enter on it.
    EXPECT_EQ(run("/", {TUI_KEY_HOME, TUI_KEY_ENTER, TUI_KEY_ESC}, 2, &seen), "(null)");
    EXPECT_EQ(selected_, "../");
    // The frame follows the single slash, so the path has neither grown nor become empty.
    EXPECT_EQ(seen.substr(81 * (WY + 18) + WX + 1, 2), "/=");
}

// Typed letters select the first entry that begins with them (case-
// sensitively); a letter matching nothing clicks and is dropped.
TEST_F(FileSelector, TypingSelectsByPrefix)
{
    const std::string dir = testenv_make_dir("typing");
    // The list order is alpha, beta, gamma, garden, gb, Gz, so "g" finds gamma first and "G" has
    // to pass over the lower-case names.
    for (const char *f : {"alpha", "beta", "gamma", "garden", "gb", "Gz"}) {
        touch(dir + "/" + f);
    }
    const int BS = TUI_KEY_BACKSPACE;
    // A rejected letter leaves the prefix alone: in "gaxr" the x clicks, "ga" stays, and the r
    // makes "gar", which finds garden. Backspace shortens the prefix and searches again, so "gar"
    // falls back to "ga" and gamma. After a Down the prefix starts anew, so the b finds beta and
    // not gb. The two Alt keys click and leave the selection where it was.
    const struct {
        const char *keys;
        std::vector<int> more;
        const char *selected;
        long clicks;
    } cases[] = {
        {"g", {}, "gamma", 0},
        {"ga", {}, "gamma", 0},
        {"gax", {}, "gamma", 1},
        {"gaxr", {}, "garden", 1},  // the two letters were kept
        {"gar", {BS}, "gamma", 0},
        {"gb", {BS}, "gamma", 0},
        {"gr", {BS}, "../", 1},  // one letter: as Home
        {"G", {}, "Gz", 0},
        {"q", {}, "../", 1},
        {"ga", {TUI_KEY_DOWN}, "garden", 0},
        {"ga", {TUI_KEY_DOWN, 'b'}, "beta", 0},  // a move forgets the prefix
        {"", {ALT_Z}, "../", 1},
        {"g", {ALT_C}, "gamma", 1},
        {"", {' '}, "../", 1},  // no contents reader
    };
    for (const auto &c : cases) {
        std::vector<int> keys = bioskeys_text(c.keys);
        keys.insert(keys.end(), c.more.begin(), c.more.end());
        keys.push_back(TUI_KEY_ESC);
        // The rows share one SetUp, so the counter keeps running and the difference is what
        // belongs to this case.
        const long before = vgatext_speaker_clicks();
        std::string seen;
        run(dir, keys, static_cast<int>(keys.size()) - 1, &seen);
        EXPECT_EQ(selected_, c.selected) << c.keys;
        EXPECT_EQ(vgatext_speaker_clicks() - before, c.clicks) << c.keys;
    }
}

TEST_F(FileSelector, EscRestoresTheScreenAndABadStartDrawsNothing)
{
    const std::string dir = testenv_make_dir("restore");
    touch(dir + "/x");
    // Gives the screen something distinctive underneath, so that merely clearing it on exit would
    // be noticed.
    tui_display_window(10, 5, 30, 10, 15, 1, "Under", nullptr);
    // Row 24, the help line, is left out of the comparison.
    const std::string before = bioskeys_screen_text(0, 0, 80, 24) + bioskeys_screen_attrs(0, 0, 80, 24);
    EXPECT_EQ(run(dir, {TUI_KEY_DOWN, TUI_KEY_ESC}), "(null)");
    EXPECT_EQ(bioskeys_screen_text(0, 0, 80, 24) + bioskeys_screen_attrs(0, 0, 80, 24), before);

    // Deliberately invalid starting values, so the test can tell that a failed start sets them to
    // null and 0. The pointer is compared but not followed.
    char *program = reinterpret_cast<char *>(1);
    int index = 7;
    // With an empty script the call has to return without waiting for a key.
    bioskeys_script({});
    EXPECT_EQ(fileselector_run("Pick", (dir + "/missing").c_str(), nullptr, nullptr,
                               imagecontents_read_disk, &program, &index),
              nullptr);
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(bioskeys_screen_text(0, 0, 80, 24) + bioskeys_screen_attrs(0, 0, 80, 24), before);
}

// Contents of our own: a disk with the given files (names as stored).
std::vector<std::string> fake_files;
// The fake reader is passed as a plain function and cannot carry data, so its contents live in
// globals. ImageBrowser clears them before a test; other fixtures have to set both themselves.
int fake_blocks_free = 0;

// Builds a fresh contents object at each call, with the files in a doubly linked list in the order
// of fake_files.
image_contents_t *fake_reader(const char *file_name)
{
    // Stands for an unreadable image: a file name containing "bad" gives null.
    if (std::strstr(file_name, "bad") != nullptr) {
        return nullptr;
    }
    image_contents_t *c = imagecontents_new();
    // Nine characters and seven bytes of $A0 padding fill the 16 bytes of the name; memcpy adds no
    // terminator.
    std::memcpy(c->name, "FAKE DISK\xa0\xa0\xa0\xa0\xa0\xa0\xa0", 16);
    std::strcpy(c->id, "FD 2A");
    c->blocks_free = fake_blocks_free;
    image_contents_file_t *last = nullptr;
    int size = 1;
    for (const std::string &n : fake_files) {
        // The zeroed memory leaves the last file's next pointer null, which ends the list.
        auto *f = static_cast<image_contents_file_t *>(xcalloc(1, sizeof(image_contents_file_t)));
        // Pads the name to 16 bytes before the real one is laid over it. The strings in fake_files
        // must not be longer than that.
        std::memset(f->name, 0xa0, 16);
        std::memcpy(f->name, n.data(), n.size());
        std::strcpy(f->type, " PRG ");
        // Files get the sizes 1, 2, 3 and so on, which makes the rows distinguishable.
        f->size = size++;
        f->prev = last;
        (last == nullptr ? c->file_list : last->next) = f;
        // The conditional above picks the place to link from: the list head for the first file,
        // the previous file's next pointer after that. This step has to come after it.
        last = f;
    }
    return c;
}

// Runs the browser directly, without a selector around it, and reuses the screen and attribute
// recording of the base fixture.
class ImageBrowser : public FileSelector {
protected:
    void SetUp() override
    {
        FileSelector::SetUp();
        fake_files.clear();
        fake_blocks_free = 0;
    }

    // The browser on keys; the screen while the key at look_at waits.
    std::string browse(const char *file, fileselector_contents_reader_t reader,
                       const std::vector<int> &keys, int look_at, std::string *seen, int *index)
    {
        // Same scheme as run: load the script, record at look_at, and call a function that returns
        // once its keys end it.
        bioskeys_script(keys);
        bioskeys_set_observer([&](int i) {
            if (i == look_at && seen != nullptr) {
                *seen = bioskeys_screen_text(0, 0, 80, 25);
                attrs_ = bioskeys_screen_attrs(0, 0, 80, 25);
            }
        });
        char *r = tui_image_browser(file, reader, index);
        // Copies up to the terminator, so $A0 padding in a returned name is kept and the tests can
        // check it.
        std::string out = r != nullptr ? std::string(r) : "(null)";
        std::free(r);
        EXPECT_EQ(bioskeys_left(), 0);
        return out;
    }
    // A file row as the window shows it inside the frame.
    static std::string file_row(int size, const std::string &name, const char *type)
    {
        char head[8];
        // The size is left-aligned in six characters, which with the terminator fits in the eight
        // bytes.
        std::snprintf(head, sizeof head, "%-6d", size);
        std::string r = std::string(head) + "\"" + name + "\"";
        // The type starts at column 26 whatever the name's length: size 6, two quotes and 16 name
        // characters take up 24. Five characters of type then give 31, and the outer blanks make
        // 33.
        r.resize(26, ' ');
        r += type;
        r.resize(31, ' ');
        return " " + r + " ";
    }
    // A row of the browser's window, inside the frame.
    static std::string row(const std::string &seen, int r)
    {
        return seen.substr(81 * (BY + r) + BX + 1, 33);
    }
};

TEST_F(ImageBrowser, DiskMadeByCc1541)
{
    const std::string dir = testenv_make_dir("cc");
    const std::string image = dir + "/test.d64", prg = dir + "/p.prg";
    // A disk block carries 254 bytes of file data, so 600 bytes need three blocks. Two such files
    // take 6 of the 664 on an empty disk, hence the 658 below.
    testenv_write_file(prg, std::string(600, 'x'));
    const std::string cmd = "cc1541 -n 'my disk' -i zk -f first -w " + prg + " -f second -w " +
                            prg + " " + image + " >/dev/null 2>&1";
    // Needs cc1541 on the search path; the test stops here if the image could not be made.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string seen;
    int index = 0;
    EXPECT_EQ(browse(image.c_str(), imagecontents_read_disk, {TUI_KEY_ESC}, 0, &seen, &index),
              "(null)");
    EXPECT_EQ(row(seen, 0), "=================================");
    // cc1541 leaves the DOS type at $A0: blanks.
    EXPECT_EQ(row(seen, 1), " \"MY DISK         \" ZK" + std::string(11, ' '));
    EXPECT_EQ(row(seen, 2), "---------------------------------");
    // The closing quote follows the name directly, since the $A0 padding of a directory entry is
    // not part of it. The disk name above is quoted at its full 16 characters.
    EXPECT_EQ(row(seen, 3), file_row(3, "FIRST", " PRG "));
    EXPECT_EQ(row(seen, 4), file_row(3, "SECOND", " PRG "));
    EXPECT_EQ(row(seen, 5), std::string(33, ' '));
    // A disk has eleven file rows, 3 to 13, because the separator and the line with the free
    // blocks take the last two.
    EXPECT_EQ(row(seen, 14), "---------------------------------");
    EXPECT_EQ(row(seen, 15), " 658 blocks free.                ");
    EXPECT_EQ(seen.substr(81 * 24, 58), "^v: Move  <Enter>: Autostart  <Backspace>: Switch charset ");
    EXPECT_EQ(attr(BX + 2, BY + 3), "30");
    // The highlight runs over the 31 characters between the outer blanks, BX + 2 to BX + 32.
    EXPECT_EQ(attr(BX + 32, BY + 3), "30");
    EXPECT_EQ(attr(BX + 2, BY + 4), "70");
    EXPECT_EQ(attr(BX + 2, BY + 1), "70");
    EXPECT_EQ(attr(BX + 1, BY + 2), "7F");
    EXPECT_EQ(attr(BX + 1, BY + 14), "7F");
    EXPECT_EQ(attr(BX + 2, BY + 15), "70");
}

TEST_F(ImageBrowser, TapeShowsThirteenRowsAndNoFreeBlocks)
{
    t64_image_t t64;
    for (int i = 0; i < 15; i++) {
        t64_entry_t e;
        e.name = "PROG" + std::to_string(i);
        e.data.assign(300, 0);
        t64.entries.push_back(e);
    }
    const std::vector<BYTE> bytes = t64.bytes();
    const std::string path = testenv_make_dir("tape") + "/t.t64";
    testenv_write_file(path, std::string(bytes.begin(), bytes.end()));
    std::string seen;
    int index = 0;
    // Down past the thirteenth row scrolls by one; End is the fifteenth.
    std::vector<int> keys(13, TUI_KEY_DOWN);
    keys.push_back(TUI_KEY_ESC);
    browse(path.c_str(), imagecontents_read_tape, keys, 13, &seen, &index);
    EXPECT_EQ(row(seen, 1).substr(0, 20), " \"TEST TAPE       \" ");
    // Thirteen Downs select the fourteenth file, one more than the rows can show, so PROG0 has
    // scrolled off. Tape names are padded with ordinary blanks, which appear inside the quotes.
    EXPECT_EQ(row(seen, 3), file_row(1, "PROG1           ", " PRG "));
    EXPECT_EQ(row(seen, 15), file_row(1, "PROG13          ", " PRG "));
    EXPECT_EQ(attr(BX + 2, BY + 15), "30");
    EXPECT_EQ(seen.find("blocks free"), std::string::npos);
    EXPECT_EQ(browse(path.c_str(), imagecontents_read_tape, {TUI_KEY_END, TUI_KEY_ENTER}, -1,
                     nullptr, &index),
              "PROG14          ");
    // The index counts from 1, so the last of fifteen files is 15.
    EXPECT_EQ(index, 15);
}

TEST_F(ImageBrowser, KeysPickAProgram)
{
    for (int i = 0; i < 30; i++) {
        fake_files.push_back("P" + std::to_string(i));
    }
    const int D = TUI_KEY_DOWN, U = TUI_KEY_UP;
    // A page is the eleven rows of a disk window: from P0 it leads to P11, and from P29 back to
    // P18. Three pages would reach 33 and stop at the last file. Right picks like Enter, Left
    // leaves like Esc, and switching the character set does not move the selection.
    const struct {
        std::vector<int> keys;
        const char *name;
        int index;
    } cases[] = {
        {{TUI_KEY_ENTER}, "P0", 1},
        {{D, D, TUI_KEY_RIGHT}, "P2", 3},
        {{U, TUI_KEY_ENTER}, "P0", 1},
        {{TUI_KEY_END, D, TUI_KEY_ENTER}, "P29", 30},
        {{TUI_KEY_END, TUI_KEY_HOME, TUI_KEY_ENTER}, "P0", 1},
        {{TUI_KEY_PGDN, TUI_KEY_ENTER}, "P11", 12},
        {{TUI_KEY_PGDN, TUI_KEY_PGDN, TUI_KEY_PGDN, TUI_KEY_ENTER}, "P29", 30},
        {{TUI_KEY_END, TUI_KEY_PGUP, TUI_KEY_ENTER}, "P18", 19},
        {{D, TUI_KEY_PGUP, TUI_KEY_ENTER}, "P0", 1},
        {{D, TUI_KEY_BACKSPACE, TUI_KEY_ENTER}, "P1", 2},
        {{D, TUI_KEY_LEFT}, nullptr, -1},
        {{D, TUI_KEY_ESC}, nullptr, -1},
    };
    for (const auto &c : cases) {
        // Starts at -1, a value no pick can give, so a cancelled browser is seen to leave it
        // untouched.
        int index = -1;
        const std::string got = browse("x.d64", fake_reader, c.keys, -1, nullptr, &index);
        std::string want = c.name != nullptr ? c.name : "(null)";
        if (c.name != nullptr) {
            // The name comes back as stored, 16 bytes filled up with $A0.
            want.resize(16, '\xa0');
        }
        EXPECT_EQ(got, want) << testing::PrintToString(c.keys);
        EXPECT_EQ(index, c.index) << testing::PrintToString(c.keys);
    }
}

TEST_F(ImageBrowser, EmptyAndInvalidImages)
{
    std::string seen;
    int index = -1;
    // Without files only Esc and Left count.
    EXPECT_EQ(browse("x.d64", fake_reader, {TUI_KEY_ENTER, TUI_KEY_DOWN, TUI_KEY_RIGHT, TUI_KEY_LEFT},
                     3, &seen, &index),
              "(null)");
    // Recorded while the Left waits, so Enter, Down and Right have already passed without closing
    // the window.
    EXPECT_EQ(row(seen, 3), " (Empty image)                   ");
    EXPECT_EQ(index, -1);
    // The Enter dismisses the error box, which is on the screen while that key waits.
    EXPECT_EQ(browse("bad.d64", fake_reader, {TUI_KEY_ENTER}, 0, &seen, &index), "(null)");
    EXPECT_NE(seen.find("Invalid image"), std::string::npos);
    EXPECT_NE(seen.find("Error!"), std::string::npos);
}

TEST_F(ImageBrowser, BackspaceSwitchesTheCharacterTables)
{
    // The literal is split because a hex escape takes in all hex digits that follow, and "ab1"
    // would become part of \xda.
    fake_files.push_back("AB\xc1\xda" "ab1");
    std::string seen;
    int index = 0;
    std::vector<uint8_t> shown[2];
    bioskeys_script({TUI_KEY_BACKSPACE, TUI_KEY_BACKSPACE, TUI_KEY_ESC});
    bioskeys_set_observer([&](int i) {
        // The third key, Esc, is skipped: shown has room for the two tables alone.
        if (i < 2) {
            for (int k = 0; k < 7; k++) {
                // Frame, blank, six characters of size and the quote put the name at BX + 9. The
                // cast drops the attribute and keeps the character code.
                shown[i].push_back(static_cast<uint8_t>(vgatext_cell(BX + 9 + k, BY + 3)));
            }
        }
    });
    EXPECT_EQ(tui_image_browser("x.d64", fake_reader, &index), nullptr);
    // PETSCII $61 and $C1 both give 0x81 in the first table, and both give 'A' in the second.
    EXPECT_EQ(shown[0], (std::vector<uint8_t>{'A', 'B', 0x81, 0x9a, 0x81, 0x82, '1'}));
    EXPECT_EQ(shown[1], (std::vector<uint8_t>{'a', 'b', 'A', 'Z', 'A', 'B', '1'}));
}

TEST_F(ImageBrowser, PetsciiTables)
{
    // The ranges $61 to $7A and $C1 to $DA show the same 26 shifted letters, so their first and
    // last codes must agree in both tables. 0x81 to 0x9a are the screen codes used for them in the
    // first table.
    const struct {
        unsigned char petscii;
        int first, second;
    } cases[] = {
        {0x20, ' ', ' '}, {0x31, '1', '1'}, {0x3f, '?', '?'}, {0x41, 'A', 'a'}, {0x5a, 'Z', 'z'},
        {0x61, 0x81, 'A'}, {0x7a, 0x9a, 'Z'}, {0xc1, 0x81, 'A'}, {0xda, 0x9a, 'Z'}, {0xa0, ' ', ' '},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fileselector_petscii_to_screen(0, c.petscii), c.first) << int(c.petscii);
        EXPECT_EQ(fileselector_petscii_to_screen(1, c.petscii), c.second) << int(c.petscii);
    }
}

// Space on an image: the help line offers it, the browser runs, and a
// program picked there ends the selector with that image.
TEST_F(FileSelector, SpacePreviewsAnImage)
{
    const std::string dir = testenv_make_dir("preview");
    touch(dir + "/one.d64");
    // Set here because this test uses the base fixture, which does not clear the fake contents.
    fake_files = {"HELLO", "WORLD"};
    fake_blocks_free = 5;
    char *program = nullptr;
    int index = 0;
    std::string help, after;
    const int D = TUI_KEY_DOWN;
    // Down selects one.d64 and Space opens the browser, which the Esc closes again. The second
    // Space opens it once more, Down moves to WORLD and Enter picks it, ending both windows.
    bioskeys_script({D, ' ', TUI_KEY_ESC, ' ', D, TUI_KEY_ENTER});
    bioskeys_set_observer([&](int i) {
        if (i == 0) {
            help = bioskeys_screen_text(0, 24, 80, 1);
        }
        if (i == 3) {
            // Key 3 is the second Space, so this is the selector's screen after the first browser
            // has closed.
            after = bioskeys_screen_text(0, 0, 80, 25);
        }
    });
    char *r = fileselector_run("Disk", dir.c_str(), "*.d64", nullptr, fake_reader, &program, &index);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), dir + "/one.d64");
    ASSERT_NE(program, nullptr);
    // Five letters and eleven bytes of padding: the stored 16-byte name is handed on without
    // trimming.
    EXPECT_EQ(std::string(program), "WORLD\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0");
    EXPECT_EQ(index, 2);
    std::string want = "^v<>: Move  <Enter>: Select  <Space>: Preview  <Alt>-<letter>: Change drive";
    want.resize(80, ' ');
    // The screen text ends a row with a newline, even when it is a single row.
    EXPECT_EQ(help, want + "\n");
    // After Esc in the browser the selector's window is whole again.
    EXPECT_EQ(after.find("FAKE DISK"), std::string::npos);
    EXPECT_NE(after.find(" one.d64 "), std::string::npos);
    EXPECT_NE(after.find("<Space>: Preview"), std::string::npos);
    // The path and the program name are separate heap strings, both for the caller to free.
    std::free(r);
    std::free(program);
}

}  // namespace
