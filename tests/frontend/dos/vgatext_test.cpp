/*
 * Tests the emulated 80-column text screen: tests write character and attribute words into the
 * page or load font bytes, then read back cells, glyph rows or the pixels a render produced. The
 * fixture selects headless output and clears the text, keyboard and VGA state around a test,
 * because that state is global and would otherwise leak into the next one. Most tests begin with
 * vgatext_set_mode, which brings the library up, blanks the page and loads the font that later
 * checks rely on. Rendering is checked through its return value, the number of cells redrawn, as
 * well as through pixels.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <string>

#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"

namespace {

class VgaText : public testing::Test {
protected:
    // Headless output has to be chosen before a test sets a mode, since the mode set brings the
    // library up by itself.
    void SetUp() override
    {
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
    }
    void TearDown() override
    {
        vgatext_reset_for_tests();
        vga_reset_for_tests();
    }
};

// The glyph as rows of '#' and '.'.
std::string glyph_picture(const uint8_t *font, int c, int height)
{
    std::string out;
    for (int r = 0; r < height; r++) {
        for (int x = 0; x < 8; x++) {
            // Glyph c occupies height consecutive bytes starting at c * height, one byte a row,
            // with bit 7 as the leftmost pixel. A row byte of 0x44 therefore becomes ".#...#..".
            out += (font[c * height + r] & (0x80 >> x)) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

TEST_F(VgaText, ModeSetClearsThePageAndLoadsTheBiosFontOfItsHeight)
{
    EXPECT_EQ(vgatext_rows(), 0);
    EXPECT_EQ(vgatext_cols(), 0);
    // Dirties cell (1, 1), 81 cells into the page at two bytes a cell, so that the blank found
    // there after the mode set proves the page was cleared. The cursor is moved and hidden for the
    // same reason.
    dosmem_pokew(DOSMEM_TEXT_SCREEN + 2 * 81, 0x1e41);
    vgatext_set_cursor(5, 6);
    vgatext_set_cursor_type(VGATEXT_CURSOR_OFF);

    // A request for 50 rows ends up as 25 rows of 16 lines. It follows the 43-row case, so the row
    // count and glyph height must really change back.
    struct {
        int asked, rows, height;
    } const cases[] = {{25, 25, 16}, {43, 43, 8}, {50, 25, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        vgatext_set_mode(c.asked);
        EXPECT_TRUE(vga_library_is_up());
        EXPECT_EQ(vgatext_rows(), c.rows);
        EXPECT_EQ(vgatext_cols(), 80);
        EXPECT_EQ(vgatext_glyph_height(), c.height);
        // 0x0720 is a blank (0x20 in the low byte) with attribute 07, colour 7 on 0.
        EXPECT_EQ(vgatext_cell(1, 1), 0x0720);
        EXPECT_EQ(vgatext_cell(79, c.rows - 1), 0x0720);
        EXPECT_EQ(vgatext_cursor_x(), 0);
        EXPECT_EQ(vgatext_cursor_type(), VGATEXT_CURSOR_NORMAL);
        // Sized for the 16-line font; the 8-line font fills the first half and is indexed by its
        // own height.
        uint8_t bios[256 * 16];
        vgatext_make_font(bios, c.height);
        for (int ch = 0; ch < 256; ch++) {
            for (int r = 0; r < c.height; r++) {
                ASSERT_EQ(vgatext_font_row(ch, r), bios[ch * c.height + r]) << ch << " " << r;
            }
        }
    }
}

TEST_F(VgaText, FontHoldsTheLibraryAsciiAndShapesDrawnInCode)
{
    vgatext_set_mode(25);
    uint8_t f8[256 * 8], f16[256 * 16];
    vgatext_make_font(f8, 8);
    vgatext_make_font(f16, 16);
    // Every row of the 8 x 8 shapes twice in the 16-row font.
    for (int c = 0; c < 256; c++) {
        for (int r = 0; r < 16; r++) {
            // Rows 6 and 7 of a tall glyph, for example, both come from row 3 of the short one.
            ASSERT_EQ(f16[c * 16 + r], f8[c * 8 + r / 2]);
        }
    }
    // ASCII as the library's font draws it.
    BITMAP *cell = create_bitmap_ex(8, 8, 8);
    ASSERT_NE(cell, nullptr);
    for (int ch : {'A', 'g', '0', '~'}) {
        clear_to_color(cell, 0);
        const char text[2] = {static_cast<char>(ch), 0};
        // The text is drawn in colour 1 on 0, so a nonzero pixel must match a set font bit. Zero
        // would not do as the text colour.
        textout_ex(cell, font, text, 0, 0, 1, 0);
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 8; x++) {
                EXPECT_EQ(getpixel(cell, x, y) != 0, (f8[ch * 8 + y] & (0x80 >> x)) != 0)
                    << ch << " " << x << "," << y;
            }
        }
    }
    destroy_bitmap(cell);

    // In the double-line corners the lines lie on rows and columns 1 and 5. Here the outer line
    // takes row 1 and column 1, and in BCh below it takes row 5 and column 5.
    EXPECT_EQ(glyph_picture(f8, 0xc9, 8), "........\n"
                                          ".#######\n"
                                          ".#......\n"
                                          ".#......\n"
                                          ".#......\n"
                                          ".#...###\n"
                                          ".#...#..\n"
                                          ".#...#..\n");
    EXPECT_EQ(glyph_picture(f8, 0xbc, 8), ".#...#..\n"
                                          "##...#..\n"
                                          ".....#..\n"
                                          ".....#..\n"
                                          ".....#..\n"
                                          "######..\n"
                                          "........\n"
                                          "........\n");
    EXPECT_EQ(glyph_picture(f8, 0xc4, 8), "........\n"
                                          "........\n"
                                          "........\n"
                                          "########\n"
                                          "........\n"
                                          "........\n"
                                          "........\n"
                                          "........\n");
    EXPECT_EQ(glyph_picture(f8, 0xb3, 8), [] {
        std::string s;
        for (int i = 0; i < 8; i++) {
            s += "...#....\n";
        }
        return s;
    }());
    // Every drawn code has pixels; the unused ones are blank.
    for (int c : {0x10, 0x11, 0x18, 0x19, 0x1a, 0x1b, 0x1e, 0x1f, 0xb0, 0xb1, 0xb2, 0x81, 0x9a}) {
        // ORing the eight rows leaves zero only if the whole glyph is blank.
        int bits = 0;
        for (int r = 0; r < 8; r++) {
            bits |= f8[c * 8 + r];
        }
        EXPECT_NE(bits, 0) << c;
    }
    for (int c : {0x00, 0x01, 0x7f, 0x80, 0x9b, 0xdb, 0xff}) {
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(f8[c * 8 + r], 0) << c;
        }
    }
}

TEST_F(VgaText, BoxCornersOfDoubleLinesMeet)
{
    uint8_t f8[256 * 8];
    vgatext_make_font(f8, 8);
    // The outer lines of a frame corner meet those of the CDh and BAh next
    // to it.
    EXPECT_EQ(f8[0xcd * 8 + 1], 0xff);
    EXPECT_EQ(f8[0xcd * 8 + 5], 0xff);
    // 0x44 sets columns 1 and 5, the columns the vertical strokes of the corners below must
    // continue.
    EXPECT_EQ(f8[0xba * 8 + 0], 0x44);
    EXPECT_EQ(glyph_picture(f8, 0xbb, 8), "........\n"
                                          "######..\n"
                                          ".....#..\n"
                                          ".....#..\n"
                                          ".....#..\n"
                                          "##...#..\n"
                                          ".#...#..\n"
                                          ".#...#..\n");
    EXPECT_EQ(glyph_picture(f8, 0xc8, 8), ".#...#..\n"
                                          ".#...###\n"
                                          ".#......\n"
                                          ".#......\n"
                                          ".#......\n"
                                          ".#######\n"
                                          "........\n"
                                          "........\n");
}

TEST_F(VgaText, UserFontComesFromTheArena)
{
    vgatext_set_mode(25);
    // 256 paragraphs of 16 bytes make 4096 bytes, exactly 256 glyphs of 16 rows.
    const long seg = dosmem_alloc(256);
    ASSERT_GT(seg, 0);
    for (int i = 0; i < 4096; i++) {
        // The factor 7 makes neighbouring bytes differ, so a wrong offset shows up. Row 3 of 41h
        // is byte 1043, and 1043 * 7 = 7301 is cut to 0x85.
        dosmem_pokeb(dosmem_linear(static_cast<uint16_t>(seg), 0) + i, static_cast<uint8_t>(i * 7));
    }
    EXPECT_EQ(vgatext_load_user_font(16, 0, 256, 0, static_cast<uint16_t>(seg), 0), 0);
    EXPECT_EQ(vgatext_font_row(0x41, 3), static_cast<uint8_t>((0x41 * 16 + 3) * 7));
    EXPECT_EQ(vgatext_font_row(0xff, 15), static_cast<uint8_t>((0xff * 16 + 15) * 7));
    // Bad blocks and ranges change nothing.
    EXPECT_EQ(vgatext_load_user_font(16, 1, 1, 0, static_cast<uint16_t>(seg), 0), -1);
    // Two glyphs starting at 255 would end past the last code, 255.
    EXPECT_EQ(vgatext_load_user_font(16, 0, 2, 255, static_cast<uint16_t>(seg), 0), -1);
    EXPECT_EQ(vgatext_load_user_font(0, 0, 1, 0, static_cast<uint16_t>(seg), 0), -1);
    // A mode set brings the BIOS font back.
    vgatext_set_mode(25);
    uint8_t bios[256 * 16];
    vgatext_make_font(bios, 16);
    EXPECT_EQ(vgatext_font_row(0x41, 3), bios[0x41 * 16 + 3]);
    dosmem_free(static_cast<uint16_t>(seg));
}

TEST_F(VgaText, CellDrawnInItsColoursAndOnlyChangesDrawnAgain)
{
    vgatext_set_mode(25);
    // A visible cursor would add its own cell to the redraw counts below.
    vgatext_set_cursor_type(VGATEXT_CURSOR_OFF);
    BITMAP *picture = create_bitmap_ex(8, 640, 400);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(vgatext_render(picture, 0), 80 * 25);
    EXPECT_EQ(vgatext_render(picture, 0), 0);

    // Row 3, column 10 is cell 250 of the page, and with 8 x 16 glyphs its top left pixel is (80,
    // 48).
    dosmem_pokew(DOSMEM_TEXT_SCREEN + 2 * (3 * 80 + 10), 0x7f41);  // 'A' in 15 on 7
    EXPECT_EQ(vgatext_render(picture, 0), 1);
    for (int r = 0; r < 16; r++) {
        for (int x = 0; x < 8; x++) {
            const bool on = (vgatext_font_row('A', r) & (0x80 >> x)) != 0;
            ASSERT_EQ(getpixel(picture, 80 + x, 48 + r), on ? 15 : 7) << x << "," << r;
        }
    }
    // The cursor: the cell it leaves and the one it enters.
    vgatext_set_cursor(10, 3);
    vgatext_set_cursor_type(VGATEXT_CURSOR_SOLID);
    // The text has not changed, so the single redraw is the cursor appearing. The solid cursor
    // fills the cell with its foreground, 15.
    EXPECT_EQ(vgatext_render(picture, 0), 1);
    EXPECT_EQ(getpixel(picture, 80, 48), 15);
    vgatext_set_cursor(11, 3);
    EXPECT_EQ(vgatext_render(picture, 0), 2);
    // The cell at column 11 still holds 0x0720, so the cursor takes colour 7 there, while the cell
    // it left is the second redraw.
    EXPECT_EQ(getpixel(picture, 88, 48), 7);
    destroy_bitmap(picture);
}

TEST_F(VgaText, HeadlessPresentDrawsNothing)
{
    vgatext_set_mode(25);
    // Presenting fails without a window, but the page contents stay readable.
    EXPECT_EQ(vgatext_present(), -1);
    EXPECT_EQ(vgatext_cell(0, 0), 0x0720);
}

TEST_F(VgaText, KeyReadRunsTheWaitHookOnlyOnAnEmptyQueue)
{
    // Static because the hook is a lambda without captures; it is zeroed below since a static
    // outlives a repeated run of the test.
    static int hook_calls;
    hook_calls = 0;
    vgatext_set_wait_hook([] {
        hook_calls++;
        // A release code is the press code with bit 7 set: 0x2d becomes 0xad.
        const uint8_t x[] = {0x2d, 0xad};  // x pressed and released
        doskbd_send_bytes(x, 2);
    });
    EXPECT_EQ(vgatext_get_key(), 'x');
    EXPECT_EQ(hook_calls, 1);
    const uint8_t y[] = {0x15, 0x95};
    doskbd_send_bytes(y, 2);
    // The key is already queued, so the hook must not run again and the count stays at 1.
    EXPECT_EQ(vgatext_get_key(), 'y');
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(VgaText, SpeakerClicksAreCounted)
{
    vgatext_speaker(2000);
    // Frequency 0 silences the speaker and is not counted, which leaves two clicks from three
    // calls.
    vgatext_speaker(0);
    vgatext_speaker(440);
    EXPECT_EQ(vgatext_speaker_clicks(), 2);
}

TEST_F(VgaText, DumpCharacters)
{
    struct {
        uint8_t c;
        char ascii;
    } const cases[] = {{'a', 'a'},  {' ', ' '},  {0x00, ' '}, {0xc9, '+'}, {0xcd, '='},
                       {0xba, '|'}, {0xc4, '-'}, {0x10, '>'}, {0x11, '<'}, {0x1e, '^'},
                       {0x1f, 'v'}, {0xb1, '#'}, {0x81, '#'}};
    for (const auto &c : cases) {
        // The cast makes a failure print the code as a number instead of a raw character.
        EXPECT_EQ(vgatext_cp437_to_ascii(c.c), c.ascii) << int(c.c);
    }
}

}  // namespace
