/*
 * Drives the raster line by line with a small fake video chip and compares the pixels, cache use
 * and screen copies with values worked out by hand. The drawing callbacks get no chip or raster
 * argument, so the fake chip and the raster are shared globals that setup_raster resets. A test
 * passes run_frame a callback that runs just before each line; it alters the chip or queues
 * changes, and raster_emulate_line then draws the line. RasterTest looks at the frame buffer
 * alone. RasterScreenTest adds a canvas on a headless screen and checks which rows are copied to
 * it. Drawing with and without the cache must give the same result.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/statusbar.h"
#include "frontend/statusbar_internal.h"
#include "video/palette.h"
#include "video/raster.h"
#include "video/raster_internal.h"

namespace {

// A VIC-II-like picture: 384 x 312 raster, 320 x 200 graphics at (32, 51),
// 96 frame-buffer pixels left of raster x 0.
constexpr int WIDTH = 384;
constexpr int LINES = 312;
constexpr int EXTRA = 96;
constexpr int GFX_X = 32;
constexpr int GFX_Y = 51;
constexpr int FIRST_DISPLAYED = 16;
constexpr int LAST_DISPLAYED = 287;
constexpr int COLUMNS = 40;

// --- a tiny line renderer ---------------------------------------------
// Mode 0 draws each graphics byte with set bits in the column's colour and
// clear bits in the scroll colour; mode 1 draws the inverted byte.

struct fake_chip_t {
    // Indexed by raster line, not by character row, so a test can change the graphics of a single
    // line.
    BYTE data[LINES][COLUMNS];
    int color[COLUMNS];
    int fg_override;  // when >= 0, the colour of every column
    int dummy[4];
    // The counters start from 0 in setup_raster and are not cleared per frame. A test that runs
    // several frames has to take differences.
    int draw_line_calls;
    int cached_lines;
    int cached_columns;
    int background_calls;
    int foreground_calls;
    int sprite_calls;
    BYTE *last_sprite_line;
    BYTE *last_sprite_mask;
};

fake_chip_t chip;
raster_t the_raster;
// The draw callbacks reach the raster through this pointer because their signatures have no place
// for it.
raster_t *R = &the_raster;

int column_color(int k) { return chip.fg_override >= 0 ? chip.fg_override : chip.color[k]; }

BYTE column_data(int k, int mode)
{
    // The modulo keeps the index inside data. The cast is needed because ~ works on an int: 0xf0
    // must become 0x0f, not a negative number.
    BYTE d = chip.data[R->current_line % LINES][k];
    return mode == 1 ? static_cast<BYTE>(~d) : d;
}

// x is a raster position and may be negative, down into the extra pixels on the left. The mask
// keeps the index within the 256 entries of pixel_table.
void put(int x, int color) { R->frame_buffer_ptr[x] = R->pixel_table[color & 0xff]; }

void draw_column(int k, BYTE d, int color, bool foreground_only, BYTE *mask)
{
    // With xsmooth 3, column 0 starts at 32 + 3 = 35, and column 39 covers 347 to 354. Its last
    // three pixels lie beyond the graphics area, and the border drawn there must hide them.
    int x0 = R->geometry.gfx_x + R->xsmooth + 8 * k;
    for (int j = 0; j < 8; j++) {
        if (d & (0x80 >> j)) {
            put(x0 + j, color);
        } else if (!foreground_only) {
            put(x0 + j, R->xsmooth_color);
        }
    }
    // The byte is stored as drawn, inverted in mode 1, so that fake_sprites sees the foreground
    // bits that are really on the line.
    mask[k] = d;
}

// The plain path: paints all 40 columns, clear bits included, straight from the chip, and fills
// the raster's own mask on the way.
template <int MODE>
void fake_draw_line()
{
    chip.draw_line_calls++;
    for (int k = 0; k < COLUMNS; k++) {
        draw_column(k, column_data(k, MODE), column_color(k), false, R->gfx_msk);
    }
}

// Both ends are inclusive. Only the scroll colour is put down; the set bits are added afterwards
// by fake_draw_foreground.
void fake_draw_background(int xs, int xe)
{
    chip.background_calls++;
    for (int x = xs; x <= xe; x++) {
        put(x, R->xsmooth_color);
    }
}

// Redraws columns cs to ce, both included, but only their set bits, so that a background colour
// changed in the middle of the line is not painted over.
template <int MODE>
void fake_draw_foreground(int cs, int ce)
{
    chip.foreground_calls++;
    for (int k = cs; k <= ce; k++) {
        draw_column(k, column_data(k, MODE), column_color(k), true, R->gfx_msk);
    }
}

// Compares the chip with what the cache entry holds, stores the differences and widens the range
// xs to xe around the changed columns. The range is only ever widened, so the caller must pass one
// that starts out empty. With forced set, every column counts as changed. A return of 0 means that
// the line can stay as it is.
template <int MODE>
int fake_fill_cache(raster_cache_t *entry, int *xs, int *xe, int forced)
{
    bool changed = false;
    for (int k = 0; k < COLUMNS; k++) {
        BYTE d = column_data(k, MODE);
        BYTE c = static_cast<BYTE>(column_color(k));
        if (forced || entry->foreground_data[k] != d || entry->color_data_1[k] != c) {
            entry->foreground_data[k] = d;
            entry->color_data_1[k] = c;
            *xs = std::min(*xs, k);
            *xe = std::max(*xe, k);
            changed = true;
        }
    }
    return changed ? 1 : 0;
}

// Draws only columns xs to xe and takes their data from the cache entry, not from the chip. The
// mask goes into the entry too, so the foreground bits of a line are still there in a later frame
// that does not draw it.
template <int MODE>
void fake_draw_line_cached(raster_cache_t *entry, int xs, int xe)
{
    chip.cached_lines++;
    chip.cached_columns += xe - xs + 1;
    for (int k = xs; k <= xe; k++) {
        draw_column(k, entry->foreground_data[k], entry->color_data_1[k], false, entry->gfx_msk);
    }
}

// Sprite 0 only: 24 pixels, one per data bit, behind set foreground bits
// when in the background.
void fake_sprites(BYTE *line, BYTE *mask)
{
    chip.sprite_calls++;
    chip.last_sprite_line = line;
    chip.last_sprite_mask = mask;
    raster_sprite_status_t *s = R->sprite_status;
    // Cleared at each call, so the byte describes one line only. It must happen before the early
    // return, or a line without sprite 0 would keep the collision of the line before.
    s->sprite_background_collisions = 0;
    s->sprite_sprite_collisions = 0;
    if (!(s->dma_msk & 1)) {
        return;
    }
    const raster_sprite_t &sprite = s->sprites[0];
    DWORD data = s->sprite_data[0];
    for (int j = 0; j < 24; j++) {
        if (!(data & (0x800000u >> j))) {
            continue;
        }
        int x = sprite.x + j;
        // Turns the sprite pixel into a position within the scrolled graphics. At x 200 with
        // xsmooth 3 this is 200 - 32 - 3 = 165: byte 20 of the mask, bit 0x80 >> 5. Positions
        // outside 0 to 319 count as background.
        int gx = x - R->geometry.gfx_x - R->xsmooth;
        bool fg = gx >= 0 && gx < 320 && (mask[gx / 8] & (0x80 >> (gx % 8)));
        if (fg) {
            s->sprite_background_collisions |= 1;
        }
        // The collision has been noted above whether or not the pixel is drawn: a sprite pixel
        // hidden behind the graphics still collides.
        if (!(sprite.in_background && fg)) {
            line[x] = R->pixel_table[sprite.color & 0xff];
        }
    }
}

// A frame-buffer value for each palette index that is not the index itself,
// so that a colour written untranslated shows.
BYTE pixel_of(int color) { return static_cast<BYTE>(color * 7 + 3); }

void setup_raster(int lines = LINES, int first_displayed = FIRST_DISPLAYED,
                  int last_displayed = LAST_DISPLAYED)
{
    std::memset(&chip, 0, sizeof chip);
    // Must follow the memset: a 0 here would force colour 0 on every column, while a negative
    // value lets the columns use their own colours.
    chip.fg_override = -1;
    for (int k = 0; k < COLUMNS; k++) {
        chip.color[k] = 1 + k % 15;
    }
    // Two modes and one sprite. The init has to come before the callbacks are set, since they go
    // into the modes and sprite status objects of the raster.
    ASSERT_EQ(raster_init(R, 2, 1), 0);
    raster_modes_set(R->modes, 0, fake_fill_cache<0>, fake_draw_line_cached<0>, fake_draw_line<0>,
                     fake_draw_background, fake_draw_foreground<0>);
    raster_modes_set(R->modes, 1, fake_fill_cache<1>, fake_draw_line_cached<1>, fake_draw_line<1>,
                     fake_draw_background, fake_draw_foreground<1>);
    raster_modes_set_idle_mode(R->modes, 1);
    raster_sprite_status_set_draw_function(R->sprite_status, fake_sprites);
    for (int i = 0; i < 256; i++) {
        // The byte product wraps, but 7 is odd, so the 256 indices still get 256 different values.
        // Colour 14 is stored as 14 * 7 + 3 = 101.
        R->pixel_table[i] = pixel_of(i);
    }
    // Comes after the loop so that the tables made from pixel_table follow the new values.
    raster_rebuild_tables(R);
    raster_set_geometry(R, WIDTH, lines, 320, 200, COLUMNS, 25, GFX_X, GFX_Y, 0, first_displayed,
                        last_displayed, EXTRA);
    raster_resize_viewport(R, WIDTH, 272);
    R->display_ystart = 51;
    R->display_ystop = 251;
    R->display_xstart = 32;
    R->display_xstop = 352;
    R->blank_enabled = 1;
    R->border_color = 14;
    R->background_color = 6;
    R->xsmooth_color = 6;
    R->sprite_status->sprites[0].color = 7;
}

// Runs lines from the current one; before(line) may change the chip state
// and queue changes just before the line ends.
void run_lines(int count, const std::function<void(int)> &before = {})
{
    for (int i = 0; i < count; i++) {
        if (before) {
            // The line is not drawn yet at this point. State set here applies to this line, while
            // results such as collisions still belong to the line before.
            before(static_cast<int>(R->current_line));
        }
        raster_emulate_line(R);
    }
}

void run_frame(const std::function<void(int)> &before = {})
{
    run_lines(LINES - static_cast<int>(R->current_line), before);
}

// x counts from raster x 0, so -96 is the first byte of a row. The line is scaled by pixel_height
// because a raster line can take several rows.
BYTE px(int line, int x) { return R->frame_buffer->line[line * R->pixel_height][EXTRA + x]; }

// The colour indices of a frame-buffer row (by the inverse of pixel_of).
std::vector<int> row_colors(int line, int xs, int xe)
{
    std::vector<int> colors;
    for (int x = xs; x <= xe; x++) {
        int found = -1;
        // Since pixel_of gives each index a value of its own, at most one index can match and the
        // first hit is the right one.
        for (int c = 0; c < 256; c++) {
            if (pixel_of(c) == px(line, x)) {
                found = c;
                break;
            }
        }
        colors.push_back(found);
    }
    return colors;
}

void expect_run(int line, int xs, int xe, int color)
{
    // Both ends are inclusive. ASSERT ends the run at the first wrong pixel instead of reporting
    // hundreds.
    for (int x = xs; x <= xe; x++) {
        ASSERT_EQ(px(line, x), pixel_of(color)) << "line " << line << " x " << x;
    }
}

void mark_frame_buffer(BYTE value)
{
    for (int y = 0; y < R->frame_buffer->h; y++) {
        std::memset(R->frame_buffer->line[y], value, static_cast<size_t>(R->frame_buffer->w));
    }
}

// Works on the frame buffer only, with no canvas behind it. A 384 x 312 raster is set up for each
// test, and the graphics library runs headless because bitmaps cannot be made before it is up.
class RasterTest : public testing::Test {
protected:
    void SetUp() override
    {
        vga_use_headless(1);
        ASSERT_EQ(vga_library_init(), 0);
        setup_raster();
    }
    void TearDown() override
    {
        raster_free(R);
        raster_reset_for_tests();
        // These globals outlive the test. Left at 1, they would make the next setup_raster build a
        // raster without a frame buffer.
        console_mode = 0;
        sidplayer_mode = 0;
    }
};

TEST_F(RasterTest, DrawsBorderScrollStripGraphicsAndSpritesOfEachLine)
{
    for (int l = 0; l < LINES; l++) {
        for (int k = 0; k < COLUMNS; k++) {
            chip.data[l][k] = 0xf0;
        }
    }
    // 0xee is 238, outside the values 3 to 108 that colours 0 to 15 have in the frame buffer, so
    // an untouched pixel is easy to tell from a drawn one.
    mark_frame_buffer(0xee);
    R->xsmooth = 3;
    raster_sprite_status_t *s = R->sprite_status;
    s->sprites[0].x = 200;
    s->sprite_data[0] = 0xffffff;
    run_frame([&](int line) {
        // Set anew for each line, so the sprite, the second mode and the idle state each last for
        // exactly one line.
        s->dma_msk = line == 100 ? 1 : 0;
        s->new_dma_msk = s->dma_msk;
        R->gfx_mode = line == 120 ? 1 : 0;
        R->draw_idle_state = line == 130;
    });

    // Outside the window and the displayed lines nothing is drawn.
    EXPECT_EQ(px(5, 0), 0xee);
    EXPECT_EQ(px(14, 100), 0xee);
    EXPECT_EQ(px(300, 100), 0xee);
    // A border line inside the window.
    expect_run(40, 0, WIDTH - 1, 14);
    // A graphics line: border, scroll strip, columns, border.
    expect_run(100, 0, 31, 14);
    expect_run(100, 32, 34, 6);
    expect_run(100, 35, 38, chip.color[0]);
    expect_run(100, 39, 42, 6);
    // Column 39 starts at 35 + 312 = 347: its four set pixels end at 350, one scroll pixel remains
    // at 351, and the border cuts off the rest.
    expect_run(100, 35 + 8 * 39, 35 + 8 * 39 + 3, chip.color[39]);
    expect_run(100, 351, 351, 6);
    expect_run(100, 352, WIDTH - 1, 14);
    // The sprite over the graphics of its line only.
    EXPECT_EQ(row_colors(100, 200, 223), std::vector<int>(24, 7));
    expect_run(101, 203, 206, chip.color[21]);
    expect_run(101, 207, 210, 6);
    // Mode 1 and the idle mode draw the inverted byte.
    expect_run(120, 35, 38, 6);
    expect_run(120, 39, 42, chip.color[0]);
    expect_run(130, 35, 38, 6);
    expect_run(130, 39, 42, chip.color[0]);
}

TEST_F(RasterTest, SpritesOfUndrawnLinesGoToTheLineBufferWithAnEmptyMask)
{
    struct seen_t {
        int line;
        BYTE *ptr;
        BYTE *mask;
    };
    // Sprites are handled even on lines that are not drawn, because their collisions still count.
    // Such lines get a scratch line and an empty mask, so nothing reaches the frame buffer and no
    // background collision arises in the border.
    std::vector<seen_t> seen;
    R->sprite_status->sprites[0].x = 10;
    run_frame([&](int line) {
        if (line > 0) {
            // The callback for a line runs before that line, so the pointers still belong to the
            // previous one. The last line of the frame is therefore not recorded, which gives
            // LINES - 1 entries.
            seen.push_back({line - 1, chip.last_sprite_line, chip.last_sprite_mask});
        }
        // Cleared so that a line without a sprite call shows up as a null pointer and not as the
        // value of an earlier line.
        chip.last_sprite_line = nullptr;
    });
    BYTE *line_buffer = R->line_buffer + EXTRA / 2;
    for (const seen_t &s : seen) {
        SCOPED_TRACE(s.line);
        bool outside = s.line < FIRST_DISPLAYED || s.line > LAST_DISPLAYED ||
                       s.line < R->first_line || s.line > R->last_line;
        bool border = s.line < 51 || s.line >= 251;
        if (outside || border) {
            EXPECT_EQ(s.ptr, line_buffer);
            EXPECT_EQ(s.mask, R->zero_gfx_msk);
        } else {
            EXPECT_EQ(s.ptr, R->frame_buffer->line[s.line] + EXTRA);
            EXPECT_EQ(s.mask, R->gfx_msk);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(LINES - 1));
}

TEST_F(RasterTest, ChangesTakeEffectAtTheirPixelOrColumn)
{
    for (int l = 0; l < LINES; l++) {
        for (int k = 0; k < COLUMNS; k++) {
            chip.data[l][k] = 0xf0;
        }
    }
    int target_a = 0;
    int target_b = 0;
    // A pointer variable as the target of a change: the test wants the pointer itself switched
    // from target_a to target_b, not the int behind it.
    int *watched = &target_a;
    run_frame([&](int line) {
        switch (line) {
        case 40:  // border line, border colour from x 100
            raster_add_int_change_border(R, 100, &R->border_color, 2);
            break;
        case 100:  // background from x 200, foreground from column 20
            // Background and border changes take a pixel position, foreground changes a column.
            // Pixel 200 falls into column (200 - 32) / 8 = 21, so column 25 lies safely behind the
            // change.
            raster_add_int_change_background(R, 200, &R->xsmooth_color, 9);
            raster_add_int_change_foreground(R, 20, &chip.fg_override, 5);
            raster_add_int_change_next_line(R, &chip.fg_override, -1);
            raster_add_int_change_next_line(R, &R->xsmooth_color, 6);
            break;
        case 110:  // border changes in the left and in the right border
            raster_add_int_change_border(R, 10, &R->border_color, 3);
            raster_add_int_change_border(R, 360, &R->border_color, 4);
            break;
        case 120:  // beyond the end of the line: applied before the next one
            raster_add_int_change_border(R, 5000, &R->border_color, 8);
            break;
        case 130:
            raster_add_int_change_next_line(R, &R->xsmooth, 2);
            raster_add_ptr_change_next_line(R, &watched, &target_b);
            break;
        case 131:
            raster_add_int_change_next_line(R, &R->xsmooth, 0);
            break;
        case 140:  // mode change at column 10
            // The mode itself is a plain int and can be switched like a colour. The foreground
            // list makes the drawing change from one mode's callback to the other's within the
            // line.
            raster_add_int_change_foreground(R, 10, &R->gfx_mode, 1);
            raster_add_int_change_next_line(R, &R->gfx_mode, 0);
            break;
        }
    });
    expect_run(40, 0, 99, 14);
    expect_run(40, 100, WIDTH - 1, 2);
    expect_run(41, 0, WIDTH - 1, 2);

    // Background pixels of column 0 lie before x 200, those of column 25
    // (x 232) after it; the foreground colour changes at column 20.
    expect_run(100, 36, 39, 6);
    expect_run(100, 32 + 8 * 25 + 4, 32 + 8 * 25 + 7, 9);
    expect_run(100, 32, 35, chip.color[0]);
    expect_run(100, 32 + 8 * 19, 32 + 8 * 19 + 3, chip.color[19]);
    expect_run(100, 32 + 8 * 20, 32 + 8 * 20 + 3, 5);
    expect_run(100, 32 + 8 * 39, 32 + 8 * 39 + 3, 5);
    expect_run(100, 0, 31, 2);
    expect_run(101, 32 + 8 * 20, 32 + 8 * 20 + 3, chip.color[20]);
    expect_run(101, 36, 39, 6);
    expect_run(101, 32 + 8 * 25 + 4, 32 + 8 * 25 + 7, 6);

    expect_run(110, 0, 9, 2);
    // The change at x 10 lasts through the graphics area into the right border, where the one at x
    // 360 takes over. The colours along the line are 2, 3, 3 and 4.
    expect_run(110, 10, 31, 3);
    expect_run(110, 352, 359, 3);
    expect_run(110, 360, WIDTH - 1, 4);

    expect_run(120, 0, 31, 4);
    expect_run(120, 352, WIDTH - 1, 4);
    expect_run(121, 0, 31, 8);

    // Next-line changes: line 130 unscrolled, line 131 scrolled by 2.
    expect_run(130, 32, 35, chip.color[0]);
    expect_run(131, 32, 33, 6);
    expect_run(131, 34, 37, chip.color[0]);
    EXPECT_EQ(watched, &target_b);

    // Mode 1 (inverted bytes) from column 10 on.
    expect_run(140, 32 + 8 * 9, 32 + 8 * 9 + 3, chip.color[9]);
    // The data is 0xf0 everywhere. Column 9 has its left half set; column 10 is drawn as 0x0f and
    // has its right half set.
    expect_run(140, 32 + 8 * 9 + 4, 32 + 8 * 9 + 7, 6);
    expect_run(140, 32 + 8 * 10, 32 + 8 * 10 + 3, 6);
    expect_run(140, 32 + 8 * 10 + 4, 32 + 8 * 10 + 7, chip.color[10]);
    EXPECT_EQ(R->gfx_mode, 0);
    // No change may stay queued at the end of the frame, or it would be applied a second time or
    // on a wrong line.
    EXPECT_EQ(R->changes_background.count + R->changes_foreground.count +
                  R->changes_border.count + R->changes_next_line.count,
              0);
}

TEST_F(RasterTest, FullChangeListsNeverOverflowAndKeepTheLastValue)
{
    int other = 0;
    run_frame([&](int line) {
        if (line == 100) {
            // One word written again and again at one position (a DMA burst).
            for (int i = 0; i < 70000; i++) {
                raster_add_int_change_border(R, 50, &R->border_color, i & 15);
            }
            // A write to the same word at the same position replaces the entry before it, so even
            // 70000 writes use up one slot.
            EXPECT_EQ(R->changes_border.count, 1);
        } else if (line == 101) {
            // Two words alternating at rising positions: more than a list holds.
            for (int i = 0; i < 3000; i++) {
                // Two alternating targets keep a write from simply replacing the previous one, and
                // the rising positions keep the lists in order. The last i, 2999, gives pixel 374
                // and column 39, the last column there is.
                raster_add_int_change_background(R, i / 8, i % 2 ? &other : &R->xsmooth_color,
                                                 i % 16);
                ASSERT_LE(R->changes_background.count, RASTER_CHANGES_MAX);
                raster_add_int_change_foreground(R, i / 75, i % 2 ? &other : &chip.fg_override,
                                                 i % 16);
                ASSERT_LE(R->changes_foreground.count, RASTER_CHANGES_MAX);
                raster_add_int_change_border(R, i, i % 2 ? &other : &R->border_color, i % 16);
                ASSERT_LE(R->changes_border.count, RASTER_CHANGES_MAX);
                raster_add_int_change_next_line(R, i % 2 ? &other : &R->xsmooth, i % 8);
                ASSERT_LE(R->changes_next_line.count, RASTER_CHANGES_MAX);
            }
        }
    });
    // Even values of i write the watched word, so the last write to it is the one of i = 2998.
    // Whatever a full list does with its entries, that value must win.
    EXPECT_EQ(R->xsmooth_color, 2998 % 16);
    EXPECT_EQ(chip.fg_override, 2998 % 16);
    EXPECT_EQ(R->border_color, 2998 % 16);
    EXPECT_EQ(R->xsmooth, 2998 % 8);
    EXPECT_EQ(other, 2999 % 8);  // the next-line list comes last
    // The burst at x 50 of line 100 lies in the graphics area: the left
    // border keeps the old colour, the right one has the last value.
    expect_run(100, 0, 31, 14);
    // The last write of the burst has i = 69999, and 69999 & 15 is 15.
    expect_run(100, 352, WIDTH - 1, 69999 & 15);
}

TEST_F(RasterTest, SkippedFramesDrawNothingAndStillApplyChanges)
{
    raster_sprite_status_t *s = R->sprite_status;
    s->sprite_data[0] = 0xffffff;
    s->sprites[0].x = 100;
    mark_frame_buffer(0xee);
    raster_skip_frame(R, 1);
    // A skipped frame saves the drawing but not the emulation: queued changes still have to reach
    // their targets, since the following frames depend on those values.
    run_frame([&](int line) {
        s->dma_msk = s->new_dma_msk = 1;
        if (line == 100) {
            raster_add_int_change_border(R, 30, &R->border_color, 3);
            raster_add_int_change_foreground(R, 3, &chip.fg_override, 4);
        }
    });
    for (int y = 0; y < LINES; y++) {
        // One column in the left border and one in the graphics area stand for the whole line.
        ASSERT_EQ(px(y, 0), 0xee) << y;
        ASSERT_EQ(px(y, 200), 0xee) << y;
    }
    EXPECT_EQ(chip.sprite_calls, 0);
    EXPECT_EQ(chip.draw_line_calls + chip.foreground_calls + chip.background_calls, 0);
    EXPECT_EQ(R->border_color, 3);
    EXPECT_EQ(chip.fg_override, 4);
    EXPECT_TRUE(R->update_area.is_null);

    raster_skip_frame(R, 0);
    run_frame();
    expect_run(100, 0, 31, 3);
    // The counter was 0 after the skipped frame, so 200 means one plain draw for each graphics
    // line and none for border lines.
    EXPECT_EQ(chip.draw_line_calls, 200);
}

// Runs one scripted sequence of frames and returns the frame buffer after
// each frame and the collision byte after each line.
struct recording_t {
    std::vector<std::vector<BYTE>> frames;
    // LINES - 1 entries per frame, because the byte of a line is read in the callback of the next
    // one and the last line has none.
    std::vector<int> collisions;
    std::vector<int> cached_columns;  // per frame
    std::vector<int> drawn_lines;     // per frame: lines redrawn by any path
};

// Depends on nothing but frame and line, so two runs see the same input. Frames 1 and 2 are
// identical; frame 3 alters column 5; frame 4 scrolls, puts the sprite behind the graphics and
// changes the border within a line; frame 5 moves the sprite and changes the background; frame 6
// drops the sprite and changes a colour, the foreground and the mode; frame 7 alters every byte
// and uses the idle state.
void scripted_line(int frame, int line)
{
    raster_sprite_status_t *s = R->sprite_status;
    if (line == 0) {
        for (int l = 0; l < LINES; l++) {
            for (int k = 0; k < COLUMNS; k++) {
                chip.data[l][k] = static_cast<BYTE>(l * 7 + k * 13 + (frame >= 7 ? 1 : 0));
            }
        }
        if (frame >= 3) {
            for (int l = 100; l < 108; l++) {
                chip.data[l][5] ^= 0x81;
            }
        }
        chip.color[10] = frame >= 6 ? 2 : 11;
        R->xsmooth = frame == 4 || frame == 5 ? 3 : 0;
        s->sprites[0].x = frame == 0 ? 100 : 104;
        s->sprites[0].in_background = frame >= 4;
        s->sprite_data[0] = 0xffffff;
        s->visible_msk = frame <= 5 ? 1 : 0;
    }
    // The sprite moves down from frame 5 and ends in frame 6.
    int top = frame >= 5 ? 66 : 60;
    bool dma = frame <= 5 && line >= top && line < top + 21;
    s->dma_msk = dma ? 1 : 0;
    s->new_dma_msk = s->dma_msk;
    if (frame == 4 && line == 150) {
        raster_add_int_change_border(R, 200, &R->border_color, 3);
        raster_add_int_change_next_line(R, &R->border_color, 14);
    }
    if (frame == 5 && line == 120) {
        raster_add_int_change_background(R, 100, &R->xsmooth_color, 9);
        raster_add_int_change_next_line(R, &R->xsmooth_color, 6);
    }
    if (frame == 6 && line == 130) {
        raster_add_int_change_foreground(R, 20, &chip.fg_override, 3);
        raster_add_int_change_next_line(R, &chip.fg_override, -1);
    }
    R->gfx_mode = frame == 6 && line >= 140 && line <= 150 ? 1 : 0;
    R->draw_idle_state = frame == 7 && line >= 240;
    R->ycounter = line & 7;
}

recording_t record_scenario(bool cache)
{
    recording_t rec;
    // Starts from a fresh raster so that nothing cached or drawn in an earlier run can influence
    // this one. setup_raster also clears the chip and its counters.
    raster_free(R);
    setup_raster();
    raster_enable_cache(R, cache ? 1 : 0);
    const int row_bytes = WIDTH + EXTRA;
    for (int frame = 0; frame < 8; frame++) {
        int before_cached = chip.cached_columns;
        int before_drawn = chip.cached_lines + chip.draw_line_calls;
        run_frame([&](int line) {
            if (line > 0) {
                // Has to come before scripted_line, while the sprite status is still that of the
                // previous line.
                rec.collisions.push_back(R->sprite_status->sprite_background_collisions);
            }
            scripted_line(frame, line);
        });
        std::vector<BYTE> pixels;
        for (int y = 0; y < LINES; y++) {
            // Takes the whole row of 480 bytes, including the extra pixels left of raster x 0, so
            // stray drawing there would be found too.
            pixels.insert(pixels.end(), R->frame_buffer->line[y], R->frame_buffer->line[y] + row_bytes);
        }
        rec.frames.push_back(pixels);
        rec.cached_columns.push_back(chip.cached_columns - before_cached);
        rec.drawn_lines.push_back(chip.cached_lines + chip.draw_line_calls - before_drawn);
    }
    return rec;
}

TEST_F(RasterTest, CacheAndPlainDrawingGiveTheSamePixels)
{
    recording_t plain = record_scenario(false);
    recording_t cached = record_scenario(true);
    ASSERT_EQ(plain.frames.size(), cached.frames.size());
    for (size_t f = 0; f < plain.frames.size(); f++) {
        SCOPED_TRACE(f);
        const std::vector<BYTE> &a = plain.frames[f];
        const std::vector<BYTE> &b = cached.frames[f];
        auto diff = std::mismatch(a.begin(), a.end(), b.begin());
        if (diff.first != a.end()) {
            size_t at = static_cast<size_t>(diff.first - a.begin());
            ADD_FAILURE() << "first difference at line " << at / (WIDTH + EXTRA) << " x "
                          << static_cast<int>(at % (WIDTH + EXTRA)) - EXTRA;
        }
    }
    EXPECT_EQ(plain.collisions, cached.collisions);

    // The cache was really used: frame 2 repeats frame 1 and draws nothing;
    // frame 3 changes one column on eight lines.
    EXPECT_EQ(plain.drawn_lines[2], 200);
    // Equal pixels alone would not prove that the cache does anything. A frame that repeats the
    // one before must not draw a single graphics line.
    EXPECT_EQ(cached.drawn_lines[2], 0);
    EXPECT_EQ(cached.cached_columns[3], 8);
    // The sprite-background collision of cached, undrawn lines is kept.
    int collisions_frame2 = 0;
    for (int l = 0; l < LINES - 1; l++) {
        // The entries of all frames are in one list, 311 per frame, so those of frame 2 begin at
        // 622.
        collisions_frame2 += cached.collisions[2 * (LINES - 1) + l];
    }
    EXPECT_GT(collisions_frame2, 0);
}

TEST_F(RasterTest, ASpriteLeavingACachedLineRedrawsTheWholeLine)
{
    raster_enable_cache(R, 1);
    for (int k = 0; k < COLUMNS; k++) {
        chip.data[100][k] = static_cast<BYTE>(0x5a + k);
    }
    raster_sprite_status_t *s = R->sprite_status;
    s->sprite_data[0] = 0xffffff;
    s->sprites[0].x = 150;
    s->visible_msk = 1;
    for (int frame = 0; frame < 3; frame++) {
        run_frame([&](int line) { s->dma_msk = s->new_dma_msk = frame < 2 && line == 100; });
        if (frame == 1) {
            EXPECT_EQ(row_colors(100, 150, 173), std::vector<int>(24, 7));
        }
    }
    // The sprite is gone: its pixels show the graphics again.
    for (int x = 150; x < 174; x++) {
        // xsmooth is 0 here. For x 150 the column is 118 / 8 = 14 and the bit 0x80 >> 6, which is
        // clear in 0x5a + 14 = 0x68, so the scroll colour 6 is expected.
        int k = (x - GFX_X) / 8;
        bool set = chip.data[100][k] & (0x80 >> ((x - GFX_X) % 8));
        ASSERT_EQ(px(100, x), pixel_of(set ? chip.color[k] : 6)) << x;
    }
}

TEST_F(RasterTest, ConsoleAndPlayerModesHaveNoFrameBufferAndNeverDraw)
{
    for (int *mode : {&console_mode, &sidplayer_mode}) {
        // The raster made by SetUp has a frame buffer. It is freed and made again because the mode
        // has to be set when the raster is initialised.
        raster_free(R);
        *mode = 1;
        setup_raster();
        EXPECT_EQ(R->frame_buffer, nullptr);
        EXPECT_EQ(raster_has_frame_buffer(R), 0);
        raster_set_pixel_size(R, 1, 1);
        raster_force_repaint(R);
        raster_enable_cache(R, 1);
        palette_t *p = palette_create(16, nullptr);
        EXPECT_EQ(raster_set_palette(R, p), 0);
        // Enabled is set and sprite DMA is on, so the only thing left to prevent drawing is the
        // missing frame buffer.
        R->enabled = 1;
        R->sprite_status->dma_msk = 1;
        for (int frame = 0; frame < 2; frame++) {
            run_frame([&](int line) {
                if (line == 100) {
                    raster_add_int_change_border(R, 10, &R->border_color, line & 15);
                    raster_add_int_change_foreground(R, 3, &chip.fg_override, 2);
                }
            });
        }
        raster_refresh_all(R);
        raster_refresh_changed_area(R);
        raster_end_frame(R);
        if (console_mode) {
            EXPECT_EQ(raster_realize(R), 0);
            EXPECT_EQ(R->canvas, nullptr);
        }
        EXPECT_EQ(R->border_color, 100 & 15);
        EXPECT_EQ(chip.fg_override, 2);
        EXPECT_EQ(R->changes_border.count + R->changes_foreground.count, 0);
        EXPECT_EQ(chip.sprite_calls + chip.draw_line_calls + chip.cached_lines, 0);
        *mode = 0;
    }
}

TEST_F(RasterTest, ALostFrameBufferStopsDrawingWithoutCrashing)
{
    canvas_frame_buffer_free(R->frame_buffer);
    R->frame_buffer = nullptr;
    // Cleared together with frame_buffer, since it points into the bitmap that was just freed.
    R->frame_buffer_ptr = nullptr;
    R->enabled = 1;
    raster_force_repaint(R);
    palette_t *p = palette_create(16, nullptr);
    EXPECT_EQ(raster_set_palette(R, p), 0);
    run_frame([&](int line) {
        if (line == 100) {
            raster_add_int_change_border(R, 10, &R->border_color, 5);
        }
    });
    raster_refresh_all(R);
    EXPECT_EQ(R->border_color, 5);
    EXPECT_EQ(chip.draw_line_calls + chip.sprite_calls, 0);
    // A later geometry brings it back.
    raster_set_geometry(R, WIDTH, LINES, 320, 200, COLUMNS, 25, GFX_X, GFX_Y, 0, FIRST_DISPLAYED,
                        LAST_DISPLAYED, EXTRA);
    ASSERT_NE(R->frame_buffer, nullptr);
    run_frame();
    // The counter was 0 before the geometry was set again, so one full frame of 200 graphics lines
    // has been drawn into the new bitmap.
    EXPECT_EQ(chip.draw_line_calls, 200);
}

TEST(RasterInit, FailsWithoutAFrameBufferOrWithTooManySprites)
{
    // While the graphics library is not up no bitmap can be made.
    raster_t raster;
    // An earlier test in the same process may have brought the library up already. The check for
    // failure is then left out.
    if (!vga_library_is_up()) {
        EXPECT_EQ(raster_init(&raster, 9, 8), -1);
        EXPECT_EQ(raster_new(9, 8), nullptr);
    }
    vga_use_headless(1);
    ASSERT_EQ(vga_library_init(), 0);
    // Eight sprites is the limit: nine are refused, and the same call with eight succeeds. With
    // nine modes the valid mode numbers are 0 to 8, so 9 is refused further down.
    EXPECT_EQ(raster_init(&raster, 9, 9), -1);
    ASSERT_EQ(raster_init(&raster, 9, 8), 0);
    EXPECT_EQ(raster.modes->num_modes, 9);
    EXPECT_EQ(raster.modes->idle_mode, 0);
    EXPECT_EQ(raster_modes_set_idle_mode(raster.modes, 9), -1);
    EXPECT_EQ(raster_modes_set(raster.modes, 9, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(raster.sprite_status->num_sprites, 8);
    EXPECT_EQ(raster.dont_cache, 1);
    EXPECT_EQ(raster.cache_enabled, 0);
    EXPECT_TRUE(raster.update_area.is_null);
    EXPECT_EQ(raster.pixel_width, 1);
    raster_free(&raster);
}

TEST(RasterViewport, PlacesTheWindowOverThePicture)
{
    vga_use_headless(1);
    ASSERT_EQ(vga_library_init(), 0);
    struct viewport_case {
        int lines, first_displayed, last_displayed, moves, width, height;
        int first_x, x_offset, first_line, last_line, y_offset;
    };
    const viewport_case cases[] = {
        // Larger than the picture: centred.
        {312, 16, 287, 0, 400, 330, 0, 8, 0, 311, 9},
        // 360 x 240 on PAL and NTSC: graphics area centred.
        {312, 16, 287, 0, 360, 240, 12, 0, 31, 271, 0},
        {263, 32, 258, 0, 360, 240, 12, 0, 31, 271, 0},
        // One wholly below the displayed lines moves up to them.
        {263, 28, 258, 0, 360, 240, 12, 0, 28, 268, 0},
        // As wide as the graphics area: starts at it.
        {312, 16, 287, 0, 320, 200, 32, 0, 51, 251, 0},
        // Centred on the whole screen.
        {312, 16, 287, 1, 360, 240, 12, 0, 36, 276, 0},
        // A window wholly above the displayed lines moves down to them.
        {312, 100, 287, 0, 320, 40, 32, 0, 100, 140, 0},
    };
    for (const viewport_case &c : cases) {
        // Size as one number: 360 x 240 is reported as 360240.
        SCOPED_TRACE(c.width * 1000 + c.height);
        raster_t raster;
        ASSERT_EQ(raster_init(&raster, 1, 0), 0);
        raster_set_geometry(&raster, WIDTH, c.lines, 320, 200, COLUMNS, 25, GFX_X, GFX_Y, c.moves,
                            c.first_displayed, c.last_displayed, EXTRA);
        raster_resize_viewport(&raster, c.width, c.height);
        EXPECT_EQ(raster.first_x, c.first_x);
        EXPECT_EQ(raster.x_offset, c.x_offset);
        EXPECT_EQ(raster.first_line, c.first_line);
        EXPECT_EQ(raster.last_line, c.last_line);
        EXPECT_EQ(raster.y_offset, c.y_offset);
        EXPECT_EQ(raster.viewport_width, c.width);
        EXPECT_EQ(raster.viewport_height, c.height);
        raster_free(&raster);
    }
}

// --- with a canvas: the copy to the screen --------------------------------

void no_resize(int, int) {}

// Adds resources, a status bar and a canvas, so that the way from the frame buffer to the screen
// can be followed. A test calls realize first, since SetUp makes no raster.
class RasterScreenTest : public testing::Test {
protected:
    void SetUp() override
    {
        vga_use_headless(1);
        log_stream = tmpfile();
        log_set_file(log_stream);
        resources_init("C64");
        cmdline_init();
        ASSERT_EQ(canvas_init_resources(), 0);
        ASSERT_EQ(statusbar_init_resources(), 0);
        // Comes after the canvas and status bar have registered their resources, so that these get
        // their defaults too, and before canvas_init.
        ASSERT_EQ(resources_set_defaults(), 0);
        ASSERT_EQ(canvas_init(), 0);
    }
    void TearDown() override
    {
        // The raster goes before the canvas and graphics code that it draws through, and the log
        // goes last.
        raster_free(R);
        raster_reset_for_tests();
        canvas_reset_for_tests();
        statusbar_reset_for_tests();
        vga_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    // A raster on a canvas of "VGAMode" mode.
    void realize(int vga_mode, int lines = LINES, int first_displayed = FIRST_DISPLAYED,
                 int last_displayed = LAST_DISPLAYED)
    {
        // The mode has to be chosen before raster_realize, which makes the canvas.
        ASSERT_EQ(resources_set_value("VGAMode", resource_value_t(vga_mode)), 0);
        setup_raster(lines, first_displayed, last_displayed);
        palette_t *p = palette_create(16, nullptr);
        ASSERT_EQ(raster_set_palette(R, p), 0);
        raster_set_resize_callback(R, no_resize);
        raster_set_enabled(R, 1);
        ASSERT_EQ(raster_realize(R), 0);
        ASSERT_NE(R->canvas, nullptr);
        ASSERT_NE(screen, nullptr);
        // The canvas draws colour i with value i.
        EXPECT_EQ(R->pixel_table[5], 5);
        // The entry holds the pixel byte four times, for writing four pixels at once. Realizing
        // has replaced the pixel_of values, under which colour 5 was 38, so the tests below
        // compare raw bytes.
        EXPECT_EQ(R->pixel_table_quad[5], 0x05050505u);
    }

    // The tests mark with 200, which none of the colours 0 to 15 can produce, so a row that was
    // not copied keeps a recognisable value.
    void mark_screen(int value) { clear_to_color(screen, value); }

    BYTE screen_px(int x, int y) { return screen->line[y][x]; }
    BYTE fb_px(int x, int line) { return R->frame_buffer->line[line][EXTRA + x]; }

    // Screen rows y0..y1 equal the frame buffer under the window.
    void expect_rows_copied(int y0, int y1)
    {
        for (int y = y0; y <= y1; y++) {
            for (int x = 0; x < R->viewport_width && x < screen->w; x++) {
                ASSERT_EQ(screen_px(x, y), fb_px(R->first_x + x, R->first_line + y))
                    << "x " << x << " y " << y;
            }
        }
    }

    void expect_rows_marked(int y0, int y1, int value)
    {
        for (int y = y0; y <= y1; y++) {
            for (int x = 0; x < screen->w; x++) {
                ASSERT_EQ(screen_px(x, y), value) << "x " << x << " y " << y;
            }
        }
    }

    void fill_pattern()
    {
        for (int l = 0; l < LINES; l++) {
            for (int k = 0; k < COLUMNS; k++) {
                // Neighbouring lines and neighbouring columns get different bytes, so a copy that
                // is off by a line or a column does not pass as correct.
                chip.data[l][k] = static_cast<BYTE>(l * 3 + k * 5);
            }
        }
    }

    FILE *log_stream = nullptr;
};

TEST_F(RasterScreenTest, FramesReachTheScreenBelowTheStatusBar)
{
    realize(1);  // 360 x 240, with the status bar
    ASSERT_EQ(statusbar_is_enabled(), 1);
    EXPECT_EQ(R->first_x, 12);
    EXPECT_EQ(R->first_line, 31);
    fill_pattern();
    mark_screen(200);
    run_frame();
    // The 12 rows of the status bar are left out of the copy, or each frame would overwrite the
    // bar.
    expect_rows_marked(0, 11, 200);
    expect_rows_copied(12, 239);
    // The first window column is raster pixel 12: the left border.
    EXPECT_EQ(screen_px(0, 100), 14);

    // Nothing changes: border lines stay cached and only the graphics band
    // (lines 51-250, rows 20-219) is copied again.
    mark_screen(200);
    run_frame();
    expect_rows_marked(0, 19, 200);
    expect_rows_copied(20, 219);
    expect_rows_marked(220, 239, 200);

    // Without the status bar its rows are the picture's too.
    ASSERT_EQ(resources_set_value("ShowStatusbar", resource_value_t(0)), 0);
    raster_force_repaint(R);
    mark_screen(200);
    run_frame();
    expect_rows_copied(0, 239);
}

TEST_F(RasterScreenTest, AFrameWithoutDrawnLinesCopiesNothing)
{
    realize(1);
    // No line reaches 1000, so the graphics area never opens.
    R->display_ystart = 1000;  // the whole frame is border
    run_frame();
    mark_screen(200);
    run_frame();
    // An empty update area is what makes the copy do nothing. The marks prove it on the screen
    // itself.
    EXPECT_TRUE(R->update_area.is_null);
    expect_rows_marked(0, 239, 200);
    // A new border colour redraws every line of the window.
    R->border_color = 3;
    run_frame();
    expect_rows_copied(12, 239);
    EXPECT_EQ(screen_px(100, 100), 3);
}

TEST_F(RasterScreenTest, NothingIsCopiedWhileDisabled)
{
    realize(1);
    mark_screen(200);
    raster_set_enabled(R, 0);
    // Neither the end of a frame nor an explicit refresh may touch the screen while the raster is
    // disabled.
    run_frame();
    raster_refresh_all(R);
    expect_rows_marked(0, 239, 200);
    raster_set_enabled(R, 1);
    raster_refresh_all(R);
    expect_rows_copied(12, 239);
}

TEST_F(RasterScreenTest, AWindowTallerThanAShortFrameIsCutToTheFrameBuffer)
{
    // NTSC: 263 lines in a 360 x 240 window would read rows 31-270.
    realize(1, 263, 32, 258);
    ASSERT_EQ(R->first_line, 31);
    fill_pattern();
    mark_screen(200);
    run_frame();
    expect_rows_copied(12, 263 - 31 - 1);
    expect_rows_marked(263 - 31, 239, 200);
    mark_screen(200);
    // The full refresh is a second way to the screen and has to respect the same limit.
    raster_refresh_all(R);
    expect_rows_copied(12, 263 - 31 - 1);
    expect_rows_marked(263 - 31, 239, 200);
}

TEST_F(RasterScreenTest, PageFlippingDrawsIntoTheBackPageAndSkipsTheCache)
{
    vga_headless_set_cards(1u << VGA_CARD_AUTODETECT | 1u << VGA_CARD_VESA2L |
                           1u << VGA_CARD_MODEX);
    // Has to be set before realize, because the canvas decides on page flipping when it is made.
    ASSERT_EQ(resources_set_value("TripleBuffering", resource_value_t(1)), 0);
    realize(1);
    ASSERT_EQ(R->canvas->page_flipping, 1);
    raster_enable_cache(R, 1);
    fill_pattern();
    for (int frame = 0; frame < 3; frame++) {
        // Taken before the frame runs, since the end of the frame swaps the pages and back_page
        // then names the other one.
        int back = R->canvas->back_page;
        BITMAP *page = R->canvas->page[back];
        clear_to_color(page, 200);
        int cached_before = chip.cached_lines;
        int drawn_before = chip.draw_line_calls;
        run_frame();
        EXPECT_EQ(chip.cached_lines - cached_before, 0);
        // The cache was enabled above, yet each frame must draw its 200 graphics lines by the
        // plain path, as the two pages take turns and do not hold the previous frame.
        EXPECT_EQ(chip.draw_line_calls - drawn_before, 200);
        EXPECT_EQ(R->canvas->back_page, 1 - back);
        // The pages lie one below the other, so showing page 1 means scrolling down by one canvas
        // height. The page shown is the one just drawn.
        EXPECT_EQ(vga_scroll_y(), back * R->canvas->height);
        // The page's bar rows stay free; the picture is below them.
        EXPECT_EQ(page->line[5][100], 200);
        EXPECT_EQ(page->line[100][0], fb_px(R->first_x, R->first_line + 100));
        EXPECT_EQ(page->line[100][200], fb_px(R->first_x + 200, R->first_line + 100));
    }
}

TEST_F(RasterScreenTest, AFreedRasterLeavesTheRealizedList)
{
    ASSERT_EQ(resources_set_value("VGAMode", resource_value_t(1)), 0);
    raster_t *raster = raster_new(1, 0);
    ASSERT_NE(raster, nullptr);
    raster_set_geometry(raster, WIDTH, LINES, 320, 200, COLUMNS, 25, GFX_X, GFX_Y, 0,
                        FIRST_DISPLAYED, LAST_DISPLAYED, EXTRA);
    raster_set_enabled(raster, 1);
    ASSERT_EQ(raster_realize(raster), 0);
    // If the second call added the raster again, removing it once would leave a stale pointer in
    // the list.
    ASSERT_EQ(raster_realize(raster), 0);  // once in the list
    raster_rebuild_canvases();
    // Releases what the raster owns and takes it off the list, but not the structure itself. That
    // came from raster_new and is returned with free.
    raster_free(raster);
    free(raster);
    // A later redraw after the status bar was erased must not reach it.
    raster_rebuild_canvases();
}

}  // namespace
