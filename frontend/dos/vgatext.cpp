// The text adapter of the DOS stand-in.
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"

#include <allegro.h>

#include <chrono>
#include <cstring>

#include "frontend/dos/doskbd.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vga.h"

namespace {

// Turns a page of character cells in the emulated DOS memory into an 8-bit picture and has it
// shown in the text window. Setting a mode comes first: it clears the page, builds the font and
// creates the picture. Rendering then compares each cell and the cursor with what was drawn last
// and paints the differences. Presentation is triggered after output, at a limited rate, and
// before each wait for a key.
constexpr int page_cells = VGATEXT_COLS * VGATEXT_MAX_ROWS;

struct vgatext_state_t {
    // 0 until a mode is set: the column count then reads 0 and rendering draws nothing.
    int rows = 0;
    int glyph_height = 16;
    int cursor_x = 0;
    int cursor_y = 0;
    int cursor_type = VGATEXT_CURSOR_NORMAL;
    // Indexed by character code, then by row. The first glyph_height rows are drawn; the others
    // are kept but do not show.
    uint8_t font[256][VGATEXT_FONT_ROWS] = {};
    long clicks = 0;
    void (*wait_hook)() = nullptr;

    // What the last picture shows.
    uint16_t shown[page_cells] = {};
    // Set when shown no longer tells what the picture holds, after a new mode or a new font. The
    // next render then paints every cell.
    bool redraw_all = true;
    int shown_cursor_x = -1;
    int shown_cursor_y = -1;
    int shown_cursor_type = VGATEXT_CURSOR_OFF;
    // Owned here; replaced at each mode change and freed at the library's exit.
    BITMAP *picture = nullptr;
    std::chrono::steady_clock::time_point last_present{};
};
vgatext_state_t vt;

// The 8 x 8 shapes of the layout, made once the ASCII part could be read.
uint8_t base_font[256][8];
// Stays false while the library's font could not be read, so the shapes are made again at the next
// request.
bool base_font_ready = false;

// Line kinds of the box-drawing arms: up, down, left, right (0 none, 1
// single, 2 double), B3h to DAh.
constexpr uint8_t box_arms[0xdb - 0xb3][4] = {
    {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 2, 0}, {2, 2, 1, 0}, {0, 2, 1, 0}, {0, 1, 2, 0},
    {2, 2, 2, 0}, {2, 2, 0, 0}, {0, 2, 2, 0}, {2, 0, 2, 0}, {2, 0, 1, 0}, {1, 0, 2, 0},
    {0, 1, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}, {0, 0, 1, 1},
    {1, 1, 1, 1}, {1, 1, 0, 2}, {2, 2, 0, 1}, {2, 0, 0, 2}, {0, 2, 0, 2}, {2, 0, 2, 2},
    {0, 2, 2, 2}, {2, 2, 0, 2}, {0, 0, 2, 2}, {2, 2, 2, 2}, {1, 0, 2, 2}, {2, 0, 1, 1},
    {0, 1, 2, 2}, {0, 2, 1, 1}, {2, 0, 0, 1}, {1, 0, 0, 2}, {0, 1, 0, 2}, {0, 2, 0, 1},
    {2, 2, 1, 1}, {1, 1, 2, 2}, {1, 0, 1, 0}, {0, 1, 0, 1},
};

// Arrows and triangles, shades and the Commodore graphics glyphs (the
// shifted letters A-Z of the C64's upper-case set, in shapes of our own).
struct shape_t {
    // The character code that gets the shape. In its rows the top bit is the leftmost pixel, so
    // 80h lights column 0 and 01h column 7.
    uint8_t code;
    uint8_t rows[8];
};
constexpr shape_t shapes[] = {
    {0x10, {0x80, 0xe0, 0xf8, 0xfe, 0xf8, 0xe0, 0x80, 0x00}},
    {0x11, {0x02, 0x0e, 0x3e, 0xfe, 0x3e, 0x0e, 0x02, 0x00}},
    {0x18, {0x18, 0x3c, 0x7e, 0x18, 0x18, 0x18, 0x18, 0x00}},
    {0x19, {0x18, 0x18, 0x18, 0x18, 0x7e, 0x3c, 0x18, 0x00}},
    {0x1a, {0x00, 0x18, 0x0c, 0xfe, 0x0c, 0x18, 0x00, 0x00}},
    {0x1b, {0x00, 0x30, 0x60, 0xfe, 0x60, 0x30, 0x00, 0x00}},
    {0x1e, {0x00, 0x10, 0x38, 0x7c, 0xfe, 0xfe, 0x00, 0x00}},
    {0x1f, {0x00, 0xfe, 0xfe, 0x7c, 0x38, 0x10, 0x00, 0x00}},
    {0xb0, {0x88, 0x22, 0x88, 0x22, 0x88, 0x22, 0x88, 0x22}},
    {0xb1, {0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55}},
    {0xb2, {0x77, 0xdd, 0x77, 0xdd, 0x77, 0xdd, 0x77, 0xdd}},
    {0x81, {0x10, 0x38, 0x7c, 0xfe, 0xfe, 0x10, 0x38, 0x00}},  // spade
    {0x82, {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18}},  // vertical centre
    {0x83, {0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00}},  // horizontal centre
    {0x84, {0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x85, {0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x86, {0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00}},
    {0x87, {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}},
    {0x88, {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {0x89, {0x00, 0x00, 0x00, 0xe0, 0xf0, 0x38, 0x18, 0x18}},  // round corners
    {0x8a, {0x18, 0x18, 0x1c, 0x0f, 0x07, 0x00, 0x00, 0x00}},
    {0x8b, {0x18, 0x18, 0x38, 0xf0, 0xe0, 0x00, 0x00, 0x00}},
    {0x8c, {0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xff}},
    {0x8d, {0xc0, 0x60, 0x30, 0x18, 0x0c, 0x06, 0x03, 0x01}},  // diagonals
    {0x8e, {0x03, 0x06, 0x0c, 0x18, 0x30, 0x60, 0xc0, 0x80}},
    {0x8f, {0xff, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0}},
    {0x90, {0xff, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}},
    {0x91, {0x00, 0x3c, 0x7e, 0x7e, 0x7e, 0x7e, 0x3c, 0x00}},  // ball
    {0x92, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00}},
    {0x93, {0x6c, 0xfe, 0xfe, 0xfe, 0x7c, 0x38, 0x10, 0x00}},  // heart
    {0x94, {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}},
    {0x95, {0x00, 0x00, 0x00, 0x07, 0x0f, 0x1c, 0x18, 0x18}},
    {0x96, {0xc3, 0xe7, 0x7e, 0x3c, 0x3c, 0x7e, 0xe7, 0xc3}},  // cross
    {0x97, {0x00, 0x3c, 0x66, 0x42, 0x42, 0x66, 0x3c, 0x00}},  // ring
    {0x98, {0x18, 0x18, 0x66, 0x66, 0x18, 0x18, 0x3c, 0x00}},  // club
    {0x99, {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}},
    {0x9a, {0x10, 0x38, 0x7c, 0xfe, 0x7c, 0x38, 0x10, 0x00}},  // diamond
};

// Adds to what is already drawn, so crossing lines combine, and ignores points outside the 8 x 8
// cell. Column 3 sets bit 10h.
void set_pixel(uint8_t *glyph, int x, int y)
{
    if (x >= 0 && x < 8 && y >= 0 && y < 8) {
        glyph[y] = static_cast<uint8_t>(glyph[y] | (0x80 >> x));
    }
}

// Single lines run through column 3 and row 3; double lines lie two pixels
// to either side. A corner of two double arms has its outer lines meet and
// its inner lines meet; elsewhere the arms run into the middle band.
void draw_box(uint8_t *glyph, const uint8_t *arms)
{
    constexpr int c = 3;
    const int up = arms[0], down = arms[1], left = arms[2], right = arms[3];
    // The heavier of the two opposite arms tells how wide the crossing is that the other arms have
    // to reach across.
    const int vertical = up > down ? up : down;
    const int horizontal = left > right ? left : right;
    // True for exactly one vertical and one horizontal arm, both double. Code C9h (down and right)
    // is one; CCh, with up and down, is not.
    const bool double_corner = (up == 2) != (down == 2) && (left == 2) != (right == 2) &&
                               up + down == 2 && left + right == 2;
    if (double_corner) {
        // The directions in which the arms leave the corner. For C9h both are 1, so the outer
        // lines start at (1, 1) and the inner ones at (5, 5), each running down and to the right.
        const int sx = right ? 1 : -1;
        const int sy = down ? 1 : -1;
        for (int o = -1; o <= 1; o += 2) {
            // o = -1: the outer lines, +1: the inner ones.
            const int lx = c + 2 * o * sx;
            const int ly = c + 2 * o * sy;
            for (int y = ly; y >= 0 && y < 8; y += sy) {
                set_pixel(glyph, lx, y);
            }
            for (int x = lx; x >= 0 && x < 8; x += sx) {
                set_pixel(glyph, x, ly);
            }
        }
        return;
    }
    // Arms run two pixels past the centre when the lines they meet are double. For B5h (up, down
    // and double left) the upper arm covers rows 0-5 in column 3, which joins it to the lines in
    // rows 1 and 5.
    const int band_y = horizontal == 2 ? 2 : 0;
    const int band_x = vertical == 2 ? 2 : 0;
    // Fills in the positions of an arm's lines and returns how many there are: 3 for a single arm,
    // 1 and 5 for a double one. The same numbers serve as columns for vertical arms and as rows
    // for horizontal ones.
    auto columns = [](int kind, int *out) {
        if (kind == 1) {
            out[0] = c;
            return 1;
        }
        out[0] = c - 2;
        out[1] = c + 2;
        return 2;
    };
    int lines[2];
    if (up) {
        const int n = columns(up, lines);
        for (int i = 0; i < n; i++) {
            for (int y = 0; y <= c + (horizontal ? band_y : 0); y++) {
                set_pixel(glyph, lines[i], y);
            }
        }
    }
    if (down) {
        const int n = columns(down, lines);
        for (int i = 0; i < n; i++) {
            for (int y = c - (horizontal ? band_y : 0); y < 8; y++) {
                set_pixel(glyph, lines[i], y);
            }
        }
    }
    if (left) {
        const int n = columns(left, lines);
        for (int i = 0; i < n; i++) {
            for (int x = 0; x <= c + (vertical ? band_x : 0); x++) {
                set_pixel(glyph, x, lines[i]);
            }
        }
    }
    if (right) {
        const int n = columns(right, lines);
        for (int i = 0; i < n; i++) {
            for (int x = c - (vertical ? band_x : 0); x < 8; x++) {
                set_pixel(glyph, x, lines[i]);
            }
        }
    }
}

// ASCII 20h-7Eh from the library's built-in font; false when no bitmap can
// be made (the library is not up).
bool read_library_ascii()
{
    if (!vga_library_is_up()) {
        return false;
    }
    BITMAP *cell = create_bitmap_ex(8, 8, 8);
    if (cell == nullptr) {
        return false;
    }
    // Each character is drawn in colour 1 on 0 and read back pixel by pixel, which gives its bits
    // without relying on the library's font format.
    for (int ch = 0x20; ch < 0x7f; ch++) {
        clear_to_color(cell, 0);
        const char text[2] = {static_cast<char>(ch), 0};
        textout_ex(cell, font, text, 0, 0, 1, 0);
        for (int y = 0; y < 8; y++) {
            uint8_t bits = 0;
            for (int x = 0; x < 8; x++) {
                if (getpixel(cell, x, y) != 0) {
                    bits = static_cast<uint8_t>(bits | (0x80 >> x));
                }
            }
            base_font[ch][y] = bits;
        }
    }
    destroy_bitmap(cell);
    return true;
}

void make_base_font()
{
    if (base_font_ready) {
        return;
    }
    // Codes that get no shape below stay blank.
    std::memset(base_font, 0, sizeof base_font);
    for (int code = 0xb3; code <= 0xda; code++) {
        draw_box(base_font[code], box_arms[code - 0xb3]);
    }
    for (const shape_t &s : shapes) {
        std::memcpy(base_font[s.code], s.rows, 8);
    }
    // Without the library the box lines and the special shapes are still there, but the printable
    // ASCII characters are blank.
    base_font_ready = read_library_ascii();
}

// A cell takes two bytes, the character first and then its attribute, so cell 81 lies 162 bytes
// into the page.
uint32_t cell_address(int index)
{
    return DOSMEM_TEXT_SCREEN + static_cast<uint32_t>(index) * 2;
}

// Runs at mode changes and as a library exit function; clearing the pointer makes a second call
// harmless.
void free_picture()
{
    if (vt.picture != nullptr) {
        destroy_bitmap(vt.picture);
        vt.picture = nullptr;
    }
}

// Writes straight into the bitmap's lines without clipping, so the picture must be an 8-bit memory
// bitmap of at least the page's size. vgatext_render checks the size before it calls this.
void draw_cell(BITMAP *picture, int index, uint16_t cell, bool with_cursor)
{
    const int gh = vt.glyph_height;
    const int x0 = (index % VGATEXT_COLS) * 8;
    const int y0 = (index / VGATEXT_COLS) * gh;
    const uint8_t c = static_cast<uint8_t>(cell);
    const uint8_t fg = static_cast<uint8_t>((cell >> 8) & 0x0f);
    // All four upper bits select the background, so there are 16 background colours and no
    // blinking. The cell 1F41h is an A in colour 15 on colour 1.
    const uint8_t bg = static_cast<uint8_t>((cell >> 12) & 0x0f);
    // First lies after last, so no row counts as cursor unless one of the cases below sets a
    // range.
    int cursor_first = gh, cursor_last = -1;
    if (with_cursor) {
        if (vt.cursor_type == VGATEXT_CURSOR_SOLID) {
            cursor_first = 0;
            cursor_last = gh - 1;
        } else if (vt.cursor_type == VGATEXT_CURSOR_NORMAL) {
            // Two rows near the bottom of the cell: 13 and 14 of 16, or 6 and 7 of 8.
            cursor_first = gh == 16 ? 13 : 6;
            cursor_last = cursor_first + 1;
        }
    }
    for (int r = 0; r < gh; r++) {
        uint8_t bits = vt.font[c][r];
        if (r >= cursor_first && r <= cursor_last) {
            // A cursor row is filled with the character's foreground colour, so the cursor cannot
            // be seen where foreground and background are equal.
            bits = 0xff;
        }
        uint8_t *line = picture->line[y0 + r] + x0;
        for (int x = 0; x < 8; x++) {
            line[x] = (bits & (0x80 >> x)) ? fg : bg;
        }
    }
}

}  // namespace

void vgatext_make_font(uint8_t *out, int height)
{
    make_base_font();
    // Heights from 16 up double each base row, others use it once. out must hold 4096 or 2048
    // bytes. In a doubled glyph, rows 4 and 5 both come from base row 2.
    const int repeat = height >= 16 ? 2 : 1;
    for (int c = 0; c < 256; c++) {
        for (int r = 0; r < 8 * repeat; r++) {
            out[c * 8 * repeat + r] = base_font[c][r / repeat];
        }
    }
}

void vgatext_set_mode(int rows)
{
    // Any count other than 43 becomes 25, so the glyph height below is 16 or 8.
    if (rows != 43) {
        rows = 25;
    }
    if (!vga_library_is_up()) {
        // The result is not needed: if the start fails, the cells, the cursor and the font are
        // still set up, but no picture is made.
        vga_library_init();
    }
    vga_set_text_mode(rows);
    // A scale other than 0 means that a text window was opened, so the keyboard is attached when
    // there is a window for it.
    if (vga_presentation().scale != 0) {
        doskbd_attach_library_keyboard();
    }
    vt.rows = rows;
    vt.glyph_height = rows == 25 ? 16 : 8;
    // Uses vt.rows for the size of the page, so it follows the assignment above. Attribute 07h is
    // light grey on black.
    vgatext_clear(0x07);
    vt.cursor_x = 0;
    vt.cursor_y = 0;
    vt.cursor_type = VGATEXT_CURSOR_NORMAL;
    uint8_t bios[256 * VGATEXT_FONT_ROWS];
    vgatext_make_font(bios, vt.glyph_height);
    std::memset(vt.font, 0, sizeof vt.font);
    for (int c = 0; c < 256; c++) {
        // The glyphs are packed by height in bios but lie VGATEXT_FONT_ROWS apart in vt.font, so
        // they are copied one at a time. With 8 rows, character 65 starts at byte 520.
        std::memcpy(vt.font[c], bios + c * vt.glyph_height, static_cast<size_t>(vt.glyph_height));
    }
    vt.redraw_all = true;
    // The old picture goes first, as its size depends on the mode: 640 x 400 for 25 rows, 640 x
    // 344 for 43.
    free_picture();
    if (vga_library_is_up()) {
        vt.picture = create_bitmap_ex(8, VGATEXT_COLS * 8, rows * vt.glyph_height);
        // Repeated at every mode change; vga_at_library_exit keeps one entry per function.
        vga_at_library_exit(free_picture);
    }
}

int vgatext_cols()
{
    return vt.rows != 0 ? VGATEXT_COLS : 0;
}

int vgatext_rows()
{
    return vt.rows;
}

int vgatext_glyph_height()
{
    return vt.glyph_height;
}

// Positions outside the page move to its nearest edge. Before a mode is set the page counts as 25
// rows.
void vgatext_set_cursor(int x, int y)
{
    const int rows = vt.rows != 0 ? vt.rows : 25;
    vt.cursor_x = x < 0 ? 0 : x >= VGATEXT_COLS ? VGATEXT_COLS - 1 : x;
    vt.cursor_y = y < 0 ? 0 : y >= rows ? rows - 1 : y;
}

int vgatext_cursor_x()
{
    return vt.cursor_x;
}

int vgatext_cursor_y()
{
    return vt.cursor_y;
}

void vgatext_set_cursor_type(int type)
{
    // Unknown types leave the cursor as it is.
    if (type >= VGATEXT_CURSOR_OFF && type <= VGATEXT_CURSOR_SOLID) {
        vt.cursor_type = type;
    }
}

int vgatext_cursor_type()
{
    return vt.cursor_type;
}

void vgatext_clear(uint8_t attr)
{
    const int rows = vt.rows != 0 ? vt.rows : 25;
    for (int i = 0; i < rows * VGATEXT_COLS; i++) {
        // A blank with the attribute in the upper byte; attribute 07h gives 0720h.
        dosmem_pokew(cell_address(i), static_cast<uint16_t>(' ' | attr << 8));
    }
}

uint16_t vgatext_cell(int x, int y)
{
    // The limit is the largest page, not the current mode, so cells below 25 rows can be read as
    // well.
    if (x < 0 || x >= VGATEXT_COLS || y < 0 || y >= VGATEXT_MAX_ROWS) {
        return 0;
    }
    return dosmem_peekw(cell_address(y * VGATEXT_COLS + x));
}

// Copies glyphs from emulated memory over part of the font; the next vgatext_set_mode replaces
// them with the built-in shapes. The cell height does not change with bytes_per_char.
int vgatext_load_user_font(int bytes_per_char, int block, int count, int first, uint16_t segment,
                           uint16_t offset)
{
    if (block != 0 || bytes_per_char < 1 || bytes_per_char > 32 || count < 0 || first < 0 ||
        first + count > 256) {
        return -1;
    }
    const uint32_t base = dosmem_linear(segment, offset);
    for (int i = 0; i < count; i++) {
        // Glyphs lie bytes_per_char apart in memory: with 8 bytes each, row 3 of the third glyph
        // is at offset 19. Rows that the source lacks become blank, and source rows beyond
        // VGATEXT_FONT_ROWS are not read.
        for (int r = 0; r < VGATEXT_FONT_ROWS; r++) {
            vt.font[first + i][r] =
                r < bytes_per_char
                    ? dosmem_peekb(base + static_cast<uint32_t>(i * bytes_per_char + r))
                    : 0;
        }
    }
    vt.redraw_all = true;
    return 0;
}

uint8_t vgatext_font_row(int c, int r)
{
    if (c < 0 || c > 255 || r < 0 || r >= VGATEXT_FONT_ROWS) {
        return 0;
    }
    return vt.font[c][r];
}

void vgatext_speaker(int hz)
{
    // Makes no sound; a frequency of 0 or less is not counted.
    if (hz > 0) {
        vt.clicks++;
    }
}

long vgatext_speaker_clicks()
{
    return vt.clicks;
}

// Returns the number of cells painted, 0 for an unsuitable picture. What was painted last is
// remembered once for all pictures, so a call with a different picture needs all set to get a
// complete page.
int vgatext_render(BITMAP *picture, int all)
{
    if (picture == nullptr || vt.rows == 0 || picture->w < VGATEXT_COLS * 8 ||
        picture->h < vt.rows * vt.glyph_height) {
        return 0;
    }
    all = all || vt.redraw_all;
    // The cursor as a cell index, -1 when it is off, so that a move, a switch on and a switch off
    // all show up as a difference from old_cursor.
    const int cursor = vt.cursor_type != VGATEXT_CURSOR_OFF
                           ? vt.cursor_y * VGATEXT_COLS + vt.cursor_x
                           : -1;
    const int old_cursor = vt.shown_cursor_type != VGATEXT_CURSOR_OFF
                               ? vt.shown_cursor_y * VGATEXT_COLS + vt.shown_cursor_x
                               : -1;
    const bool cursor_changed = cursor != old_cursor || vt.cursor_type != vt.shown_cursor_type;
    int drawn = 0;
    for (int i = 0; i < vt.rows * VGATEXT_COLS; i++) {
        const uint16_t cell = dosmem_peekw(cell_address(i));
        // A cursor change paints two cells, the old one to remove the cursor and the new one to
        // draw it. Moving from cell 0 to cell 1 over unchanged text thus returns 2.
        if (all || cell != vt.shown[i] || (cursor_changed && (i == cursor || i == old_cursor))) {
            draw_cell(picture, i, cell, i == cursor);
            vt.shown[i] = cell;
            drawn++;
        }
    }
    vt.redraw_all = false;
    vt.shown_cursor_x = vt.cursor_x;
    vt.shown_cursor_y = vt.cursor_y;
    vt.shown_cursor_type = vt.cursor_type;
    return drawn;
}

int vgatext_present()
{
    // Noted even when nothing can be shown, so that vgatext_output_done keeps to its period
    // without a window too.
    vt.last_present = std::chrono::steady_clock::now();
    if (vt.picture == nullptr || vga_is_graphics_mode() || vga_presentation().scale == 0) {
        return -1;
    }
    vgatext_render(vt.picture, 0);
    return vga_show_text_picture(vt.picture);
}

// Limits how often a stream of output redraws the window. Output that falls within the period
// stays in the cells until a later call, or until vgatext_get_key presents it.
void vgatext_output_done()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - vt.last_present >= std::chrono::milliseconds(VGATEXT_OUTPUT_PERIOD_MS)) {
        vgatext_present();
    }
}

int vgatext_get_key()
{
    // Shows pending output first, so that a prompt is visible before the program waits for its
    // answer.
    vgatext_present();
    // The hook runs once, and only if no key is ready yet, which gives it the chance to supply
    // one.
    if (vt.wait_hook != nullptr && !doskbd_bios_key_ready()) {
        vt.wait_hook();
    }
    return doskbd_bios_get_key();
}

void vgatext_set_wait_hook(void (*hook)())
{
    vt.wait_hook = hook;
}

char vgatext_cp437_to_ascii(uint8_t c)
{
    if (c >= 0x20 && c < 0x7f) {
        return static_cast<char>(c);
    }
    switch (c) {
    case 0x00:
    case 0xff:
        return ' ';
    case 0xc4:
        return '-';
    case 0xcd:
        return '=';
    case 0xb3:
    case 0xba:
        return '|';
    case 0x18:
    case 0x1e:
        return '^';
    case 0x19:
    case 0x1f:
        return 'v';
    case 0x1b:
    case 0x11:
        return '<';
    case 0x1a:
    case 0x10:
        return '>';
    default:
        // The single and double straight lines were handled above, so what is left of the box
        // range are corners, tees and crossings, shown as a plus sign. Everything else, the shades
        // and 7Fh included, becomes #.
        return c >= 0xb4 && c <= 0xda ? '+' : '#';
    }
}

void vgatext_reset_for_tests()
{
    vt.rows = 0;
    vt.glyph_height = 16;
    vt.cursor_x = 0;
    vt.cursor_y = 0;
    vt.cursor_type = VGATEXT_CURSOR_NORMAL;
    std::memset(vt.font, 0, sizeof vt.font);
    vt.clicks = 0;
    vt.wait_hook = nullptr;
    // The record of shown cells is left as it is, because this makes the next render ignore it.
    vt.redraw_all = true;
    // Clears the largest page, so no text of a 43-row mode remains for the next test.
    for (int i = 0; i < page_cells; i++) {
        dosmem_pokew(cell_address(i), 0);
    }
}
