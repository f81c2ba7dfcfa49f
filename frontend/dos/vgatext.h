// The text adapter of the DOS stand-in: the 80-column colour text modes as
// the video BIOS gives them to the text screens (menus, dialogs, the monitor
// console).
//
// The cells live in conventional memory at B8000h, linear as on DOS: cell
// (x, y) is the character at B8000h + (y * 80 + x) * 2 and its attribute
// after it (foreground bits 0-3, background bits 4-7: blink is off, so bit 7
// brightens the background). Two modes: 80 x 25 with 8 x 16 glyphs (a
// 640 x 400 picture) and 80 x 43 with 8 x 8 glyphs (640 x 344). A mode set
// clears the page to blanks in 07h, puts the cursor at (0, 0) in its normal
// shape and loads the BIOS font of the mode's glyph height into the font
// RAM (256 glyphs of up to 16 rows).
//
// Fonts are made here, in the code page 437 layout: ASCII 20h-7Eh from the
// graphics library's built-in 8 x 8 font; box drawing B3h-DAh, the shades
// B0h-B2h, the arrows and triangles 10h, 11h, 18h-1Bh, 1Eh, 1Fh and the 26
// Commodore graphics glyphs at 81h-9Ah drawn in code; every other code is
// blank.
//
// The cells are shown in the window (vga.h) by vgatext_present: before
// every blocking key read (vgatext_get_key) and after console output
// (vgatext_output_done, at most every VGATEXT_OUTPUT_PERIOD_MS). Only the
// cells that changed since the last picture are drawn again. Headless, and
// while the library has no window, the cells are kept and nothing is drawn.
//
// Main flow only.
#pragma once

#include <cstdint>

struct BITMAP;  // Allegro's bitmap

inline constexpr int VGATEXT_COLS = 80;
inline constexpr int VGATEXT_MAX_ROWS = 43;
inline constexpr int VGATEXT_FONT_ROWS = 16;
inline constexpr int VGATEXT_OUTPUT_PERIOD_MS = 20;

enum vgatext_cursor_t : int { VGATEXT_CURSOR_OFF = 0, VGATEXT_CURSOR_NORMAL = 1, VGATEXT_CURSOR_SOLID = 2 };

// Sets the text mode of 25 or 43 lines (another count gives 25). Starts the
// graphics library first when it is not up yet.
void vgatext_set_mode(int rows);
// The geometry of the current text mode; 0 before the first mode set.
int vgatext_cols();
int vgatext_rows();
// 16 for 25 lines, 8 for 43.
int vgatext_glyph_height();

// The hardware cursor: position (clamped to the page) and shape.
void vgatext_set_cursor(int x, int y);
int vgatext_cursor_x();
int vgatext_cursor_y();
void vgatext_set_cursor_type(int type);
int vgatext_cursor_type();

// The whole page to blanks in attr.
void vgatext_clear(uint8_t attr);
// The cell at (x, y) as character | attribute << 8; 0 outside the page.
uint16_t vgatext_cell(int x, int y);

// INT 10h AX = 1110h (load user font): count glyphs of bytes_per_char rows
// (1-32; rows past 16 are dropped, missing rows blank) from the arena at
// segment:offset into the font RAM from glyph first. Only block 0 exists.
// 0, or -1 for a bad block or range.
int vgatext_load_user_font(int bytes_per_char, int block, int count, int first, uint16_t segment,
                           uint16_t offset);
// Row r of glyph c in the font RAM.
uint8_t vgatext_font_row(int c, int r);

// The adapter's own font in the CP437 layout, height rows a glyph (8, or 16
// with every row of the 8 x 8 shapes doubled): 256 * height bytes.
void vgatext_make_font(uint8_t *out, int height);

// The PC speaker: a tone of hz (0 switches it off). Each switch-on is
// recorded as a click.
void vgatext_speaker(int hz);
long vgatext_speaker_clicks();

// Draws the cells that changed since the last call (all when all is
// non-zero, or after a mode set or font load) into picture, an 8-bit bitmap
// of at least the mode's picture size, in the colours 0-15; the number of
// cells drawn.
int vgatext_render(BITMAP *picture, int all);
// Shows the cells in the window now; 0, or -1 when there is none.
int vgatext_present();
// After console output: vgatext_present when the last picture is older
// than VGATEXT_OUTPUT_PERIOD_MS.
void vgatext_output_done();

// The next BIOS key (doskbd.h), after presenting the cells. Before it waits
// on an empty queue the wait hook runs (once per key read); -1 when an
// orderly exit is asked for meanwhile.
int vgatext_get_key();
// The hook of headless drivers and tests: it may send keys through the
// keyboard stand-in; null for none.
void vgatext_set_wait_hook(void (*hook)());

// A character of the page as ASCII, for text dumps: ASCII as it is, the
// frame lines as '+', '-', '|', '=', the arrows and triangles as '^', 'v',
// '<', '>', blanks (00h, FFh) as ' ', the others as '#'.
char vgatext_cp437_to_ascii(uint8_t c);
