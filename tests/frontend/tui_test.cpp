/*
 * Drives the text-mode windows, prompts, text viewer, line editor and font loading on a headless
 * VGA and compares the cells they leave in the 80 x 25 page. A cell is a 16-bit word with the
 * character in the low byte and the attribute in the high byte. Keys are queued before the call
 * that reads them, because such a call returns only once its script has ended it. Dialogs put the
 * old page back on return, so an observer has to copy the screen while the dialog is waiting for a
 * key. The fixture resets the shared screen, keyboard and interface state around every test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

class Tui : public testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the headless adapter is chosen and the leftovers of an earlier test
        // are dropped before tui_init, which then starts from a known state.
        testenv_init();
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        tui_reset_for_tests();
        bioskeys_reset();
        tui_init();
    }
    void TearDown() override
    {
        bioskeys_reset();
        tui_reset_for_tests();
        vgatext_reset_for_tests();
        vga_reset_for_tests();
    }
};

// Every cell a different character and attribute.
void fill_pattern()
{
    // Characters repeat after 256 cells and attributes after 255, so a pair comes back only after
    // 65280 cells and all 2000 words differ. Cell 0 is 0x0121 and cell 1 is 0x0228. A restore that
    // is off by even one cell therefore fails the comparison.
    for (int i = 0; i < 80 * 25; i++) {
        dosmem_pokew(DOSMEM_TEXT_SCREEN + 2 * i, static_cast<uint16_t>((i * 7 + 33) % 256 | ((i % 255) + 1) << 8));
    }
}

// Reads row by row, so cell (x, y) lands at index y * 80 + x; comparisons with single cells of a
// saved page rely on that.
std::vector<uint16_t> page()
{
    std::vector<uint16_t> cells;
    for (int y = 0; y < 25; y++) {
        for (int x = 0; x < 80; x++) {
            cells.push_back(vgatext_cell(x, y));
        }
    }
    return cells;
}

// A crop of the screen: its characters, then its attributes.
std::string crop(int x, int y, int width, int height)
{
    // Each row ends in a newline and an attribute takes two hex digits. A row 80 wide is thus 81
    // characters in the text half and 161 in the attribute half.
    return bioskeys_screen_text(x, y, width, height) + bioskeys_screen_attrs(x, y, width, height);
}

TEST_F(Tui, DesktopWithAWindowAndItsShadow)
{
    // The 24 returned is also the index of the first row that the call leaves alone, as the loop
    // below confirms.
    EXPECT_EQ(tui_clear_screen(), 24);
    EXPECT_EQ(vgatext_cursor_type(), VGATEXT_CURSOR_OFF);
    std::string top = "ZEKO version " ZEKO_VERSION;
    top.resize(80, ' ');
    EXPECT_EQ(bioskeys_screen_text(0, 0, 80, 1), top + "\n");
    for (int x = 0; x < 80; x++) {
        ASSERT_EQ(vgatext_cell(x, 0) >> 8, 0x70);
        // The high nibble of an attribute is the background and the low one the foreground: 0x1720
        // is a space in colour 7 on 1.
        ASSERT_EQ(vgatext_cell(x, 23), 0x1720);
        ASSERT_EQ(vgatext_cell(x, 24), 0x0720);  // the help line's row is left
    }
    // The window covers columns 3 to 12 and rows 2 to 5, and the crop starts one cell further out
    // at (2, 1). Attribute 7F is foreground 15 on background 7. The shadow, attribute 08, is moved
    // two columns right and one row down: columns 13 and 14 on rows 3 to 6, and columns 5 to 14 on
    // row 6.
    tui_display_window(3, 2, 10, 4, 15, 7, "Hi", nullptr);
    EXPECT_EQ(crop(2, 1, 14, 6), "              \n"
                                 " +=> Hi <=+   \n"
                                 " |        |   \n"
                                 " |        |   \n"
                                 " +========+   \n"
                                 "              \n"
                                 "1717171717171717171717171717\n"
                                 "177F7F7F7F7F7F7F7F7F7F171717\n"
                                 "177F7F7F7F7F7F7F7F7F7F080817\n"
                                 "177F7F7F7F7F7F7F7F7F7F080817\n"
                                 "177F7F7F7F7F7F7F7F7F7F080817\n"
                                 "1717170808080808080808080817\n");
}

TEST_F(Tui, WindowAtTheRightEdgeRestoresExactly)
{
    fill_pattern();
    const std::vector<uint16_t> before = page();
    tui_area_t *saved = nullptr;
    // The window fills columns 70 to 79 and rows 20 to 24, so its shadow would need columns 80 and
    // 81 and row 25. The shadow cells beside row 21 come out as columns 0 and 1 of row 22.
    tui_display_window(70, 20, 10, 5, 15, 7, "Edge", &saved);
    // The shadow past the last column runs into the next row as on DOS;
    // below the last row nothing is written.
    EXPECT_EQ(vgatext_cell(0, 22) >> 8, 0x08);
    EXPECT_EQ(vgatext_cell(1, 22) >> 8, 0x08);
    EXPECT_EQ(vgatext_cell(2, 22), before[22 * 80 + 2]);
    // The lower right corner of the frame, 0xbc in code page 437, still fits in the last cell of
    // the page.
    EXPECT_EQ(vgatext_cell(79, 24), 0x7fbc);
    EXPECT_EQ(vgatext_cell(0, 25), 0);
    ASSERT_NE(saved, nullptr);
    // The saved area includes the shadow: 10 + 2 columns and 5 + 1 rows. Without these extra cells
    // the put below could not bring back the whole page.
    EXPECT_EQ(saved->width, 12);
    EXPECT_EQ(saved->height, 6);
    tui_area_put(saved, 70, 20);
    EXPECT_EQ(page(), before);

    // A saved area reused for a larger rectangle grows.
    tui_area_get(&saved, 0, 0, 80, 25);
    // Capacity counts cells. The area held 12 * 6 = 72 and is handed in again for 80 * 25 = 2000,
    // so the call has to enlarge it and may update the caller's pointer.
    EXPECT_GE(saved->capacity, 80 * 25);
    fill_pattern();
    // Painting over the pattern means that the match below has to come from the saved cells.
    tui_clear_screen();
    tui_area_put(saved, 0, 0);
    EXPECT_EQ(page(), before);
    // The area belongs to the caller, who frees it once after the last put.
    tui_area_free(saved);
    tui_area_free(nullptr);
}

TEST_F(Tui, DisplayCutsAndPads)
{
    struct {
        int width;
        const char *shown;
    } const cases[] = {{10, "abc       *"}, {2, "ab*********"}, {0, "abc********"}};
    // The eleven stars show which cells were written. Width 10 pads "abc" to ten cells and leaves
    // the last star, width 2 cuts it to "ab", and width 0 writes the whole string without cutting
    // or padding.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        tui_set_attr(15, 7, 0);
        tui_hline(0, 3, '*', 11);
        tui_set_attr(0, 3, 1);
        tui_display(0, 3, c.width, "%s", "abc");
        EXPECT_EQ(bioskeys_screen_text(0, 3, 11, 1), std::string(c.shown) + "\n");
        // The third argument of tui_set_attr sets the top bit of the attribute: 0 on 3 is 0x30,
        // and with the bit 0xb0.
        EXPECT_EQ(vgatext_cell(0, 3) >> 8, 0xb0);
    }
}

TEST_F(Tui, ErrorWindowCutsALongText)
{
    const std::string text(100, 'x');
    tui_clear_screen();
    std::string shown;
    bioskeys_set_observer([&](int) { shown = crop(0, 10, 80, 6); });
    bioskeys_script({' '});
    // Taken after the clear and before the call, so that the comparison proves the window and its
    // shadow were both removed.
    const std::vector<uint16_t> before = page();
    tui_error("%s", text.c_str());
    EXPECT_EQ(page(), before);
    // The window is 76 wide and starts at column 2: a frame of 2, two blanks on either side and 70
    // characters of text. The other 30 of the 100 are dropped.
    const std::string blank(74, ' ');
    std::string rows = "  +" + std::string(32, '=') + "> Error! <" + std::string(32, '=') + "+  \n" +
                       "  |" + blank + "|  \n" + "  |  " + std::string(70, 'x') + "  |  \n" +
                       "  |" + blank + "|  \n" + "  +" + std::string(74, '=') + "+  \n" +
                       std::string(80, ' ') + "\n";
    EXPECT_EQ(shown.substr(0, rows.size()), rows);
    // Yellow on red inside, the shadow to the right and below.
    const std::string attrs = shown.substr(rows.size());
    // Offsets are row * 161 + column * 2. The four checks read columns 2 and 3 of the top row,
    // columns 5 and 6 of the next one, its shadow in columns 78 and 79, and the shadow in columns
    // 4 and 5 of the row below the frame.
    EXPECT_EQ(attrs.substr(4, 4), "4E4E");
    EXPECT_EQ(attrs.substr(161 + 5 * 2, 4), "4E4E");
    EXPECT_EQ(attrs.substr(161 + 78 * 2, 4), "0808");
    EXPECT_EQ(attrs.substr(5 * 161 + 4 * 2, 4), "0808");
}

TEST_F(Tui, InputStringShowsThePromptAsPrintfWould)
{
    tui_clear_screen();
    // Ten characters, the maximum passed below, and the terminator.
    char buffer[11] = "42";
    std::string shown;
    // The observer runs before its key takes effect, so at key 0 the field still shows "42".
    bioskeys_set_observer([&](int i) {
        if (i == 0) {
            shown = bioskeys_screen_text(30, 10, 20, 5);
        }
    });
    bioskeys_script({'5', TUI_KEY_ENTER});
    // The prompt passes through formatting, so "%%" becomes a single '%' and "Percent %:" counts
    // as 10 characters. The window is the field of 11 plus 4, and (80 - 15) / 2 puts it at column
    // 32.
    EXPECT_EQ(tui_input_string("Speed", "Percent %%:", buffer, 10), 0);
    EXPECT_STREQ(buffer, "542");  // the cursor starts at the left
    // Field 11, window 15 x 4 at (32, 10).
    EXPECT_EQ(shown, "  +==> Speed <==+   \n"
                     "  | Percent %:  |   \n"
                     "  | 42          |   \n"
                     "  +=============+   \n"
                     "                    \n");
}

TEST_F(Tui, ViewTextPagesDown)
{
    std::string text;
    for (int i = 1; i <= 30; i++) {
        text += "line " + std::to_string(i) + "\n";
    }
    tui_clear_screen();
    std::string shown;
    // Key 1 is the Esc, so by then the page-down has been drawn.
    bioskeys_set_observer([&](int i) {
        if (i == 1) {
            shown = bioskeys_screen_text(30, 7, 20, 10);
        }
    });
    bioskeys_script({TUI_KEY_PGDN, TUI_KEY_ESC});
    const std::vector<uint16_t> before = page();
    tui_view_text(20, 10, "View", text.c_str());
    EXPECT_EQ(page(), before);
    EXPECT_EQ(shown, "+=====> View <=====+\n"
                     "| line 8           ^\n"
                     "| line 9           #\n"
                     "| line 10          #\n"
                     "| line 11          #\n"
                     "| line 12          #\n"
                     "| line 13          #\n"
                     "| line 14          #\n"
                     "| line 15          v\n"
                     "+==================+\n");
}

TEST_F(Tui, ViewTextStaysWithinItsLines)
{
    struct {
        std::vector<int> keys;
        const char *first_row;
    } const cases[] = {
        {{TUI_KEY_UP, TUI_KEY_PGUP}, "a"},
        {{TUI_KEY_DOWN, TUI_KEY_RIGHT}, "c"},
        {{TUI_KEY_PGDN, TUI_KEY_PGDN, TUI_KEY_DOWN}, "e"},
        {{TUI_KEY_END, 'x', TUI_KEY_LEFT}, "a"},
    };
    // The window of height 8 has six text rows, enough for all five lines, yet moving down goes on
    // until the last line is on top. A page would move five rows and is held at "e"; moving up is
    // held at "a". Left and right act like up and down.
    for (const auto &c : cases) {
        std::string first;
        // Overwritten at every key. The last copy is made when the final Enter is awaited, after
        // all moves of the case have been drawn.
        bioskeys_set_observer([&](int) { first = bioskeys_screen_text(32, 9, 1, 1); });
        std::vector<int> keys = c.keys;
        keys.push_back(TUI_KEY_ENTER);
        bioskeys_script(keys);
        tui_view_text(20, 8, nullptr, "a\nb\nc\nd\ne\n");
        EXPECT_EQ(first, std::string(c.first_row) + "\n");
        EXPECT_EQ(bioskeys_left(), 0);
    }
}

TEST_F(Tui, QuestionEndsOnlyOnYOrN)
{
    struct {
        std::vector<int> keys;
        int answer;
    } const cases[] = {
        {{'y'}, 1},
        {{'Y'}, 1},
        {{'n'}, 0},
        {{'N'}, 0},
        {{'x', TUI_KEY_ESC, TUI_KEY_ENTER, ' ', TUI_KEY_HOME + 0, 'y'}, 1},
        {{'q', 'N'}, 0},
    };
    // Esc, Enter and space do not count as "no"; the question goes on waiting. An empty queue
    // afterwards shows that the refused keys were read and that the call stopped at the first y or
    // n, in either case.
    for (const auto &c : cases) {
        bioskeys_script(c.keys);
        EXPECT_EQ(tui_ask_confirmation("Really?"), c.answer);
        EXPECT_EQ(bioskeys_left(), 0);
    }
}

TEST_F(Tui, LineEditorKeys)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123";
    // A case gives the starting text and the keys, then three outcomes: the result (0 for Enter,
    // -1 for Esc), the buffer, and the visible part of the field. The cursor starts at 0 and may
    // stand one place past the text, so a scrolled field keeps a blank cell at its end. With 30
    // characters in a field of 10, End shows characters 21 to 29, "vwxyz0123", and the blank.
    struct {
        const char *name;
        std::string start;
        int maximum;
        int width;
        std::vector<int> keys;
        int result;
        std::string after;
        std::string field;
    } const cases[] = {
        {"twentieth refused", "", 19, 25, bioskeys_text("abcdefghijklmnopqrst\r"), 0,
         "abcdefghijklmnopqrs", "abcdefghijklmnopqrs      "},
        {"end scrolls", alphabet, 40, 10, {TUI_KEY_END, TUI_KEY_ENTER}, 0, alphabet, "vwxyz0123 "},
        {"typing scrolls", "", 40, 5, bioskeys_text("abcdefg\r"), 0, "abcdefg", "defg "},
        {"home shows the start", alphabet, 40, 10, {TUI_KEY_END, TUI_KEY_HOME, '\r'}, 0, alphabet,
         "abcdefghij"},
        {"backspace at 0", "abc", 10, 10, {8, '\r'}, 0, "abc", "abc       "},
        {"backspace at the end", "abc", 10, 10, {TUI_KEY_END, 8, 8, '\r'}, 0, "a", "a         "},
        {"del at 0", "abc", 10, 10, {TUI_KEY_DEL, '\r'}, 0, "bc", "bc        "},
        {"del at the end", "abc", 10, 10, {TUI_KEY_END, TUI_KEY_DEL, '\r'}, 0, "abc",
         "abc       "},
        {"insert in the middle", "abc", 10, 10, {TUI_KEY_RIGHT, 'X', TUI_KEY_RIGHT, TUI_KEY_RIGHT,
         TUI_KEY_RIGHT, 'Y', '\r'}, 0, "aXbcY", "aXbcY     "},
        {"left at 0 and right at the end", "ab", 10, 10, {TUI_KEY_LEFT, 'x', TUI_KEY_END,
         TUI_KEY_RIGHT, 'y', '\r'}, 0, "xaby", "xaby      "},
        {"esc keeps the edits", "abc", 10, 10, {TUI_KEY_END, 'd', TUI_KEY_ESC}, -1, "abcd",
         "abcd      "},
        {"other keys ignored", "ab", 10, 10, {TUI_KEY_UP, 315, TUI_KEY_PGDN, '\r'}, 0, "ab",
         "ab        "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Room for the maximum and a terminator. The buffer starts as zeros, so the copy below can
        // leave out the terminator of the starting text.
        std::vector<char> buffer(static_cast<size_t>(c.maximum) + 1, 0);
        std::memcpy(buffer.data(), c.start.c_str(), c.start.size());
        bioskeys_script(c.keys);
        EXPECT_EQ(tui_line_edit(4, 6, buffer.data(), c.maximum, c.width, 0, 3), c.result);
        EXPECT_EQ(std::string(buffer.data()), c.after);
        EXPECT_EQ(bioskeys_screen_text(4, 6, c.width, 1), c.field + "\n");
        EXPECT_EQ(vgatext_cell(4, 6) >> 8, 0x30);
        EXPECT_EQ(vgatext_cursor_type(), VGATEXT_CURSOR_OFF);
        EXPECT_EQ(bioskeys_left(), 0);
    }
}

TEST_F(Tui, CharsetsIntoTheFontRam)
{
    const std::string log = testenv_log_to_file("tui.log");
    const uint8_t *font1 = tui_font(1);
    const uint8_t *font2 = tui_font(2);
    // The second font is the first with each row also drawn one pixel further right, which
    // thickens the strokes: 0x18 becomes 0x1c. There are 256 characters of 16 rows, 4096 bytes.
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(font2[i], static_cast<uint8_t>(font1[i] | font1[i] >> 1));
    }
    EXPECT_EQ(tui_set_charset(2), 0);
    for (int c = 0; c < 256; c++) {
        for (int r = 0; r < 16; r++) {
            ASSERT_EQ(vgatext_font_row(c, r), font2[c * 16 + r]);
        }
    }
    EXPECT_EQ(tui_set_charset(1), 0);
    EXPECT_EQ(vgatext_font_row('A', 4), font1['A' * 16 + 4]);
    // Numbers other than 1 and 2 are refused, and the font in use stays; the last check of the
    // test reads it again.
    EXPECT_EQ(tui_set_charset(0), -1);
    EXPECT_EQ(tui_set_charset(3), -1);
    const std::string text = testenv_read_file(log);
    // One line for several calls: the fonts are prepared once and then reused.
    EXPECT_EQ(testenv_count(text, "Prepared custom CBM character sets."), 1u);
    EXPECT_EQ(testenv_count(text, "Default charset not available."), 1u);
    EXPECT_EQ(testenv_count(text, "Unknown character set 3."), 1u);
    EXPECT_EQ(vgatext_font_row('A', 4), font1['A' * 16 + 4]);
}

TEST_F(Tui, FullArenaKeepsTheBiosFont)
{
    const std::string log = testenv_log_to_file("tui.log");
    std::vector<long> blocks;
    // Room for the first font only.
    blocks.push_back(dosmem_alloc(dosmem_largest_free() - 256));
    // A paragraph is 16 bytes, so 256 of them hold exactly one font of 4096 bytes and the second
    // cannot be placed.
    ASSERT_EQ(dosmem_largest_free(), 256u);
    // Both fonts are needed even though one is asked for. When the second allocation fails, the
    // first block is released, so nothing is held and a later call can try again.
    EXPECT_EQ(tui_set_charset(2), -1);
    uint8_t bios[4096];
    vgatext_make_font(bios, 16);
    for (int c = 0; c < 256; c++) {
        for (int r = 0; r < 16; r++) {
            ASSERT_EQ(vgatext_font_row(c, r), bios[c * 16 + r]);
        }
    }
    const std::string text = testenv_read_file(log);
    EXPECT_EQ(testenv_count(text, "Cannot allocate 256 paragraphs of DOS memory for the CBM charset #2."),
              1u);
    // The first block went back.
    EXPECT_EQ(dosmem_largest_free(), 256u);
    // The test's own block has to go back before the retry, which needs 512 paragraphs.
    for (long b : blocks) {
        dosmem_free(static_cast<uint16_t>(b));
    }
    // With memory back the fonts are prepared after all.
    EXPECT_EQ(tui_set_charset(2), 0);
    EXPECT_EQ(vgatext_font_row('A', 4), tui_font(2)['A' * 16 + 4]);
}

}  // namespace
