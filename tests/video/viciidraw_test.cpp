// The line renderers against a plain per-pixel model of the display modes.
#include "video/viciidraw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/viciifixture.h"
#include "video/vicii.h"

namespace {

// --- The reference model ----------------------------------------------------

bool black_strip(int mode) { return mode == 2 || mode >= 5; }

int bit_of(int byte, int i) { return (byte >> (7 - i)) & 1; }
int pair_of(int byte, int i) { return (byte >> (6 - (i & 6))) & 3; }

// What one character column shows.
struct Column {
    int v;       // video-matrix byte
    int c;       // colour nibble
    int glyph;   // character byte of v
    int eglyph;  // character byte of v AND $3F
    int bitmap;  // bitmap byte
};

// Pixel i (0-7) of a column in a register mode (0-7) or idle (mode 8 over
// register mode under): its colour, or -1 where the background shows (the
// scroll-strip colour). fg tells whether the pixel is foreground.
int model_pixel(int mode, int under, const Column &d, int idle, int i, const int bg[4],
                bool &fg)
{
    fg = false;
    switch (mode) {
    case 0:
        fg = bit_of(d.glyph, i);
        return fg ? d.c : -1;
    case 1:
        if (d.c & 8) {
            const int pair = pair_of(d.glyph, i);
            fg = (pair & 2) != 0;
            const int colors[4] = {-1, bg[1], bg[2], d.c & 7};
            return colors[pair];
        }
        fg = bit_of(d.glyph, i);
        return fg ? d.c & 7 : -1;
    case 2:
        fg = bit_of(d.bitmap, i);
        return fg ? d.v >> 4 : d.v & 15;
    case 3: {
        const int pair = pair_of(d.bitmap, i);
        fg = (pair & 2) != 0;
        const int colors[4] = {-1, d.v >> 4, d.v & 15, d.c};
        return colors[pair];
    }
    case 4:
        fg = bit_of(d.eglyph, i);
        if (fg) {
            return d.c;
        }
        return d.v >= 64 ? bg[d.v >> 6] : -1;
    case 8:
        fg = bit_of(idle, i);
        if (under >= 5) {
            return 0;
        }
        return fg ? 0 : -1;
    default:
        return 0;
    }
}

int mode_of(int d011, int d016) { return ((d011 & 0x60) | (d016 & 0x10)) >> 4; }

unsigned rng_state = 1;
int rnd(int n)
{
    rng_state = rng_state * 1103515245u + 12345u;
    return static_cast<int>((rng_state >> 16) % static_cast<unsigned>(n));
}

// Memory of the test screens: matrix $0400, characters $2800, bitmap $2000
// ($D018 = $1A), bank 0.
constexpr int matrix = 0x0400, charset = 0x2800, bitmap = 0x2000;
constexpr int d018 = 0x1a;

// Registers of a frame.
struct Regs {
    int d011, d016, d020, d021, d022, d023, d024;

    int reg(int r) const
    {
        switch (r) {
        case 0x11: return d011;
        case 0x16: return d016;
        case 0x20: return d020;
        case 0x21: return d021;
        case 0x22: return d022;
        case 0x23: return d023;
        default: return d024;
        }
    }
    Regs with(int r, int value) const
    {
        Regs n = *this;
        switch (r) {
        case 0x11: n.d011 = value; break;
        case 0x16: n.d016 = value; break;
        case 0x20: n.d020 = value; break;
        case 0x21: n.d021 = value; break;
        case 0x22: n.d022 = value; break;
        case 0x23: n.d023 = value; break;
        default: n.d024 = value; break;
        }
        return n;
    }
};

// The whole picture of a PAL frame from memory and registers, with at most
// one register store in the middle of a line: values the beam reads per
// character column (mode, $D022-$D024) change from column cycle - 15, those
// it reads per pixel (scroll-strip colour, $D021) from x = cycle x 8 - 104;
// from the next line on everything is new.
struct FrameModel {
    Regs before{};
    Regs after{};
    int change_line = -1;
    int change_cycle = 0;

    const Regs &regs_at(int y, bool changed_here) const
    {
        if (change_line < 0 || y < change_line) {
            return before;
        }
        return (y > change_line || changed_here) ? after : before;
    }

    int color(int x, int y) const
    {
        const Regs &r = before;  // scroll, rows, columns never change mid-frame here
        const int ystart = (r.d011 & 0x08) ? 51 : 55;
        const int ystop = (r.d011 & 0x08) ? 251 : 247;
        const int xstart = (r.d016 & 0x08) ? 32 : 39;
        const int xstop = (r.d016 & 0x08) ? 352 : 343;
        const int xscroll = r.d016 & 7;
        if (y < ystart || y >= ystop || !(r.d011 & 0x10) || x < xstart || x >= xstop) {
            return regs_at(y, x >= change_cycle * 8 - 104).d020 & 15;
        }
        const bool x_changed = x >= change_cycle * 8 - 104;
        const Regs &rx = regs_at(y, x_changed);
        const int strip = black_strip(mode_of(rx.d011, rx.d016)) ? 0 : rx.d021 & 15;
        if (x < 32 + xscroll) {
            return strip;
        }
        const int p = x - 32 - xscroll;
        const int k = p / 8;
        const int i = p % 8;
        const int split = change_cycle - 15;
        const Regs &rk = regs_at(y, k >= split);
        const int bg[4] = {rk.d021 & 15, rk.d022 & 15, rk.d023 & 15, rk.d024 & 15};

        // Rows start on the bad lines 48 + Y scroll, 56 + Y scroll, ... up
        // to line 247; a row shows 8 lines, idle state elsewhere.
        const int first_bad = 48 + (r.d011 & 7);
        const int mode = mode_of(rk.d011, rk.d016);
        bool display = false;
        int row = 0, rc = 0;
        if (y >= first_bad) {
            row = (y - first_bad) / 8;
            rc = (y - first_bad) % 8;
            display = first_bad + 8 * row <= 247;
        }
        bool fg;
        int c;
        if (!display) {
            const int idle = mem_ram[(rk.d011 & 0x40) ? 0x39ff : 0x3fff];
            c = model_pixel(8, mode, Column{}, idle, i, bg, fg);
        } else {
            const int offset = (row * 40 + k) & 0x3ff;
            Column d;
            d.v = mem_ram[matrix + offset];
            d.c = vicii.color_ram[offset] & 15;
            d.glyph = mem_ram[charset + d.v * 8 + rc];
            d.eglyph = mem_ram[charset + (d.v & 0x3f) * 8 + rc];
            d.bitmap = mem_ram[bitmap + (((row * 40 + k) * 8 + rc) & 0x1fff)];
            c = model_pixel(mode, mode, d, 0, i, bg, fg);
        }
        return c >= 0 ? c : strip;
    }
};

void fill_random_memory()
{
    for (int a = matrix; a < matrix + 0x400; a++) {
        mem_ram[a] = static_cast<BYTE>(rnd(256));
    }
    for (int a = bitmap; a < bitmap + 0x2000; a++) {
        mem_ram[a] = static_cast<BYTE>(rnd(256));
    }
    for (BYTE &c : vicii.color_ram) {
        c = static_cast<BYTE>(rnd(16));
    }
}

// A few bytes of every kind the renderers read.
void mutate_memory()
{
    for (int n = 0; n < 12; n++) {
        mem_ram[matrix + rnd(1000)] = static_cast<BYTE>(rnd(256));
        vicii.color_ram[rnd(1000)] = static_cast<BYTE>(rnd(16));
        mem_ram[bitmap + rnd(0x2000)] = static_cast<BYTE>(rnd(256));
    }
    mem_ram[0x3fff] = static_cast<BYTE>(rnd(256));
    mem_ram[0x39ff] = static_cast<BYTE>(rnd(256));
}

class ViciiDrawTest : public ViciiFixture {
protected:
    static constexpr int translation = 0x20;

    void start_screen(bool cache)
    {
        ASSERT_EQ(resources_set_value("VideoCache", cache ? 1 : 0), 0);
        start();
        use_translation(translation);
        store_at(10, 0x18, d018);
    }

    void apply(const Regs &r, clk_t clk)
    {
        for (int reg : {0x11, 0x16, 0x20, 0x21, 0x22, 0x23, 0x24}) {
            store_at(clk, reg, r.reg(reg));
        }
    }

    // Compares the displayed lines of the frame buffer with the model.
    void expect_frame(const FrameModel &model, const std::string &what)
    {
        int mismatches = 0;
        std::string first;
        for (int y = 16; y <= 287; y++) {
            for (int x = 0; x < 384; x++) {
                const int want = vicii.raster.pixel_table[model.color(x, y)];
                const int got = pixel(x, y);
                if (want != got && mismatches++ == 0) {
                    first = "x " + std::to_string(x) + " y " + std::to_string(y) + ": want " +
                            std::to_string(want) + " got " + std::to_string(got);
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << what << "; first at " << first;
    }
};

class ViciiDrawCacheTest : public ViciiDrawTest, public testing::WithParamInterface<bool> {};

}  // namespace

// ---------------------------------------------------------------------------
// Whole frames: every mode with scroll, 38/40 columns, 24/25 rows, border and
// idle lines, drawn plainly or through the video cache.

TEST_P(ViciiDrawCacheTest, EveryModeMatchesTheModel)
{
    start_screen(GetParam());
    const struct Case {
        int d011, d016;
    } cases[] = {
        {0x1b, 0x08},  // 0 text, Y scroll 3, 25 rows, 40 columns
        {0x1b, 0x1d},  // 1 multicolour text, X scroll 5
        {0x30, 0x00},  // 2 hires bitmap, 24 rows, 38 columns, Y scroll 0
        {0x3f, 0x1f},  // 3 multicolour bitmap, scroll 7/7
        {0x5d, 0x03},  // 4 extended colour, Y scroll 5, 38 columns
        {0x53, 0x1a},  // 5 invalid, 24 rows
        {0x71, 0x0c},  // 6 invalid, Y scroll 1
        {0x7e, 0x11},  // 7 invalid, 38 columns
        {0x7e, 0x16},  // 7 with the other half of the bits
        {0x12, 0x08},  // 0 with Y scroll 2, 24 rows
    };
    int frame = 1;
    for (const Case &c : cases) {
        rng_state = static_cast<unsigned>(c.d011 * 256 + c.d016);
        fill_random_memory();
        mem_ram[0x3fff] = static_cast<BYTE>(rnd(256));
        mem_ram[0x39ff] = static_cast<BYTE>(rnd(256));
        FrameModel model;
        model.before = {c.d011, c.d016, rnd(16), rnd(16), rnd(16), rnd(16), rnd(16)};
        apply(model.before, clock_of(frame, 300, 5));
        frame++;
        run_to(clock_of(frame, 288, 0));
        const std::string what = "$D011 " + std::to_string(c.d011) + " $D016 " +
                                 std::to_string(c.d016);
        expect_frame(model, what);

        // Later frames with a few changed bytes and colours.
        for (int round = 0; round < 4; round++) {
            run_to(clock_of(frame, 290, 0));
            mutate_memory();
            if (round == 2) {
                model.before.d021 = rnd(16);
                model.before.d023 = rnd(16);
                apply(model.before, clock_of(frame, 290, 5));
            }
            frame++;
            run_to(clock_of(frame, 288, 0));
            expect_frame(model, what + " round " + std::to_string(round));
        }
    }
}

// A store in the middle of line 100 splits it; the lines after it show the
// new state.
TEST_P(ViciiDrawCacheTest, MidLineChangesMatchTheModel)
{
    start_screen(GetParam());
    const struct Case {
        int d011, d016;  // before
        int reg, value;
    } cases[] = {
        {0x1b, 0x0b, 0x11, 0x3b},  // text to hires bitmap
        {0x1b, 0x1b, 0x16, 0x0b},  // multicolour text to text
        {0x1b, 0x1b, 0x22, 0x05},  // multicolour text, $D022
        {0x3b, 0x0b, 0x16, 0x1b},  // hires to multicolour bitmap
        {0x1b, 0x0b, 0x11, 0x5b},  // text to extended colour
        {0x1b, 0x0b, 0x11, 0x7b},  // text to invalid 6
        {0x3b, 0x1b, 0x21, 0x0d},  // multicolour bitmap, $D021
        {0x1b, 0x0b, 0x21, 0x0d},  // text, $D021
        {0x5b, 0x0b, 0x23, 0x0e},  // extended colour, $D023
        {0x5b, 0x1b, 0x16, 0x0b},  // invalid 5 to extended colour
        {0x1b, 0x0b, 0x20, 0x03},  // border
    };
    const int cycles[] = {0, 1, 14, 15, 16, 17, 23, 30, 45, 53, 54, 55, 56, 60, 62};
    rng_state = 7;
    fill_random_memory();
    int frame = 1;
    for (const Case &c : cases) {
        for (int cycle : cycles) {
            FrameModel model;
            model.before = {c.d011, c.d016, 1, 6, 2, 9, 12};
            model.after = model.before.with(c.reg, c.value);
            model.change_line = 100;
            model.change_cycle = cycle;
            apply(model.before, clock_of(frame, 300, 5));
            frame++;
            store_at(clock_of(frame, 100, cycle), c.reg, c.value);
            run_to(clock_of(frame, 288, 0));
            expect_frame(model, "register " + std::to_string(c.reg) + " value " +
                                    std::to_string(c.value) + " cycle " +
                                    std::to_string(cycle));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndCached, ViciiDrawCacheTest, testing::Bool());

// ---------------------------------------------------------------------------
// The three drawing paths of each mode, called directly on one line: the
// pixels and the foreground mask of the model.

namespace {

class ViciiRendererTest : public ViciiDrawTest {
protected:
    struct Mode {
        raster_draw_line_t line;
        raster_draw_foreground_t foreground;
        raster_fill_cache_t fill;
        raster_draw_line_cached_t cached;
    };

    static Mode mode_functions(int mode)
    {
        switch (mode) {
        case 0:
            return {vicii_draw_text_line, vicii_draw_text_foreground, vicii_draw_text_fill_cache,
                    vicii_draw_text_line_cached};
        case 1:
            return {vicii_draw_mc_text_line, vicii_draw_mc_text_foreground,
                    vicii_draw_mc_text_fill_cache, vicii_draw_mc_text_line_cached};
        case 2:
            return {vicii_draw_hires_bitmap_line, vicii_draw_hires_bitmap_foreground,
                    vicii_draw_hires_bitmap_fill_cache, vicii_draw_hires_bitmap_line_cached};
        case 3:
            return {vicii_draw_mc_bitmap_line, vicii_draw_mc_bitmap_foreground,
                    vicii_draw_mc_bitmap_fill_cache, vicii_draw_mc_bitmap_line_cached};
        case 4:
            return {vicii_draw_ext_text_line, vicii_draw_ext_text_foreground,
                    vicii_draw_ext_text_fill_cache, vicii_draw_ext_text_line_cached};
        case 8:
            return {vicii_draw_idle_line, vicii_draw_idle_foreground, vicii_draw_idle_fill_cache,
                    vicii_draw_idle_line_cached};
        default:
            return {vicii_draw_illegal_line, vicii_draw_illegal_foreground,
                    vicii_draw_illegal_fill_cache, vicii_draw_illegal_line_cached};
        }
    }

    // The chip's row state for one line, chosen at random.
    void random_state(int under)
    {
        raster_t &r = vicii.raster;
        for (int k = 0; k < 40; k++) {
            vicii.vbuf[k] = static_cast<BYTE>(rnd(256));
            vicii.cbuf[k] = static_cast<BYTE>(rnd(16));
        }
        const int rows[] = {0, 480, 960, 1000, 1016};
        vicii.memptr_row = rows[rnd(5)];
        vicii.chargen_ptr = mem_ram + charset;
        vicii.bitmap_ptr = mem_ram + bitmap;
        vicii.idle_data = rnd(256);
        r.ycounter = rnd(8);
        r.xsmooth = rnd(8);
        r.gfx_mode = under;
        r.background_color = rnd(16);
        for (int &c : vicii.ext_background_color) {
            c = rnd(16);
        }
        r.xsmooth_color = black_strip(under) ? 0 : r.background_color;
    }

    // Colour and foreground bit of every pixel of the 40 columns.
    static void model_line(int mode, int under, int colors[320], BYTE mask[40])
    {
        const raster_t &r = vicii.raster;
        const int bg[4] = {r.background_color, vicii.ext_background_color[0],
                           vicii.ext_background_color[1], vicii.ext_background_color[2]};
        const int rc = r.ycounter;
        for (int k = 0; k < 40; k++) {
            Column d;
            d.v = vicii.vbuf[k];
            d.c = vicii.cbuf[k];
            d.glyph = mem_ram[charset + d.v * 8 + rc];
            d.eglyph = mem_ram[charset + (d.v & 0x3f) * 8 + rc];
            d.bitmap = mem_ram[bitmap + (((vicii.memptr_row + k) * 8 + rc) & 0x1fff)];
            mask[k] = 0;
            for (int i = 0; i < 8; i++) {
                bool fg;
                const int c = model_pixel(mode, under, d, vicii.idle_data, i, bg, fg);
                colors[8 * k + i] = c >= 0 ? c : r.xsmooth_color;
                if (fg && mode != 5 && mode != 6 && mode != 7) {
                    mask[k] |= static_cast<BYTE>(0x80 >> i);
                }
            }
        }
    }

    // The 320 pixels from column 0 and the mask bytes 11-50 against the model.
    static void expect_line(const int colors[320], const BYTE mask[40], const BYTE *gfx_msk,
                            const std::string &what)
    {
        const raster_t &r = vicii.raster;
        const BYTE *p = r.frame_buffer_ptr + 32 + r.xsmooth;
        for (int i = 0; i < 320; i++) {
            ASSERT_EQ(p[i], r.pixel_table[colors[i]]) << what << ", pixel " << i;
        }
        for (int k = 0; k < 40; k++) {
            ASSERT_EQ(gfx_msk[11 + k], mask[k]) << what << ", mask of column " << k;
        }
        for (int b : {0, 10, 51, 60}) {
            ASSERT_EQ(gfx_msk[b], 0) << what;
        }
    }

    void clear_line()
    {
        std::memset(vicii.raster.frame_buffer_ptr - 48, 0xee, 480);
        std::memset(vicii.raster.gfx_msk, 0, sizeof vicii.raster.gfx_msk);
    }
};

}  // namespace

TEST_F(ViciiRendererTest, EveryPathOfEveryModeGivesTheModelsPixelsAndMask)
{
    start();
    use_translation(0x30);
    rng_state = 99;
    fill_random_memory();
    raster_t &r = vicii.raster;
    r.frame_buffer_ptr = r.frame_buffer->line[120] + r.geometry.extra_offscreen_border;
    raster_cache_t entry;

    for (int mode = 0; mode <= 8; mode++) {
        for (int trial = 0; trial < 40; trial++) {
            const int under = mode == 8 ? rnd(8) : mode;
            random_state(under);
            const Mode f = mode_functions(mode);
            const std::string what = "mode " + std::to_string(mode) + " trial " +
                                     std::to_string(trial) + " row " +
                                     std::to_string(vicii.memptr_row);
            int colors[320];
            BYTE mask[40];
            model_line(mode, under, colors, mask);

            clear_line();
            f.line();
            expect_line(colors, mask, r.gfx_msk, what + ", whole line");

            // A split line: the background first, then the foreground in
            // two pieces.
            clear_line();
            vicii_draw_background(0, 383);
            const int split = rnd(41);
            f.foreground(0, split - 1);
            f.foreground(split, 39);
            expect_line(colors, mask, r.gfx_msk, what + ", foreground split at " +
                                                     std::to_string(split));

            // Through a cache entry: forced, then unchanged.
            raster_cache_init(&entry);
            clear_line();
            int xs = 40, xe = -1;
            ASSERT_EQ(f.fill(&entry, &xs, &xe, 1), 1) << what;
            ASSERT_EQ(xs, 0);
            ASSERT_EQ(xe, 39);
            f.cached(&entry, xs, xe);
            expect_line(colors, mask, entry.gfx_msk, what + ", cached");

            entry.sprite_sprite_collisions = 0x21;
            entry.sprite_background_collisions = 0x84;
            vicii.ss_collision_latch = 0;
            vicii.sb_collision_latch = 0x02;
            xs = 40;
            xe = -1;
            ASSERT_EQ(f.fill(&entry, &xs, &xe, 0), 0) << what;
            EXPECT_EQ(vicii.ss_collision_latch, 0x21) << what;
            EXPECT_EQ(vicii.sb_collision_latch, 0x86) << what;
        }
    }
}

// A changed column is found in whichever record it changed; the columns
// reported cover every change, and redrawing them gives the new picture.
TEST_F(ViciiRendererTest, CacheRedrawsTheUnionOfTheChangedColumns)
{
    start();
    use_translation(0x30);
    rng_state = 5;
    fill_random_memory();
    raster_t &r = vicii.raster;
    r.frame_buffer_ptr = r.frame_buffer->line[120] + r.geometry.extra_offscreen_border;
    raster_cache_t entry;

    struct Change {
        const char *what;
        int column;
        int kind;  // 0 video byte, 1 colour nibble, 2 data byte (bitmap or character)
    };
    // Pairs of changes in different records, the later column first.
    const Change changes[][2] = {
        {{"data", 30, 2}, {"colour", 5, 1}},
        {{"colour", 33, 1}, {"video", 2, 0}},
        {{"video", 39, 0}, {"data", 0, 2}},
        {{"data", 20, 2}, {"data", 21, 2}},
    };
    for (int mode : {0, 1, 2, 3, 4}) {
        for (const auto &pair : changes) {
            random_state(mode);
            vicii.memptr_row = 0;
            const Mode f = mode_functions(mode);
            raster_cache_init(&entry);
            int xs = 0, xe = 39;
            f.fill(&entry, &xs, &xe, 1);
            f.cached(&entry, xs, xe);

            int lo = 40, hi = -1;
            bool visible = false;
            for (const Change &c : pair) {
                int colors_before[320];
                BYTE mask_before[40];
                model_line(mode, mode, colors_before, mask_before);
                switch (c.kind) {
                case 0:
                    vicii.vbuf[c.column] ^= 0x41;
                    break;
                case 1:
                    vicii.cbuf[c.column] ^= 0x09;
                    break;
                default:
                    if (mode == 2 || mode == 3) {
                        mem_ram[bitmap + ((c.column * 8 + r.ycounter) & 0x1fff)] ^= 0x5a;
                    } else {
                        // Another character with other bytes.
                        vicii.vbuf[c.column] ^= 0x01;
                    }
                    break;
                }
                int colors_after[320];
                BYTE mask_after[40];
                model_line(mode, mode, colors_after, mask_after);
                if (std::memcmp(colors_before, colors_after, sizeof colors_after) != 0) {
                    visible = true;
                    lo = std::min(lo, c.column);
                    hi = std::max(hi, c.column);
                }
            }
            const std::string what = std::string("mode ") + std::to_string(mode) + ", " +
                                     pair[0].what + " and " + pair[1].what;
            xs = 40;
            xe = -1;
            const int changed = f.fill(&entry, &xs, &xe, 0);
            if (!visible) {
                continue;  // the random data hid both changes
            }
            ASSERT_EQ(changed, 1) << what;
            EXPECT_LE(xs, lo) << what;
            EXPECT_GE(xe, hi) << what;
            f.cached(&entry, xs, xe);
            int colors[320];
            BYTE mask[40];
            model_line(mode, mode, colors, mask);
            expect_line(colors, mask, entry.gfx_msk, what);
        }
    }
}

// A whole-line value (background colours, character generator) makes every
// column redraw; the idle line follows its byte and colour.
TEST_F(ViciiRendererTest, WholeLineValuesRedrawAllColumns)
{
    start();
    rng_state = 11;
    fill_random_memory();
    raster_t &r = vicii.raster;
    r.frame_buffer_ptr = r.frame_buffer->line[120] + r.geometry.extra_offscreen_border;
    raster_cache_t entry;
    struct Case {
        int mode;
        const char *what;
        void (*change)();
        int changed;  // 1 when the whole line redraws, 0 when nothing changed
    } cases[] = {
        {0, "B0", [] { vicii.raster.background_color ^= 1; }, 1},
        {0, "character generator", [] { vicii.chargen_ptr = mem_ram + 0x3000; }, 1},
        {0, "B1 (not used)", [] { vicii.ext_background_color[0] ^= 1; }, 0},
        {1, "B2", [] { vicii.ext_background_color[1] ^= 1; }, 1},
        {1, "B3 (not used)", [] { vicii.ext_background_color[2] ^= 1; }, 0},
        {3, "B0", [] { vicii.raster.background_color ^= 1; }, 1},
        {2, "B0 (not used)", [] { vicii.raster.background_color ^= 1; }, 0},
        {4, "B3", [] { vicii.ext_background_color[2] ^= 1; }, 1},
        {5, "B0 (not used)", [] { vicii.raster.background_color ^= 1; }, 0},
        {8, "idle byte", [] { vicii.idle_data ^= 0x10; }, 1},
        {8, "strip colour", [] { vicii.raster.xsmooth_color ^= 1; }, 1},
        {8, "B0 (not used)", [] { vicii.raster.background_color ^= 1; }, 0},
    };
    for (const Case &c : cases) {
        random_state(c.mode == 8 ? 0 : c.mode);
        const Mode f = mode_functions(c.mode);
        raster_cache_init(&entry);
        int xs = 0, xe = 39;
        f.fill(&entry, &xs, &xe, 1);
        c.change();
        xs = 40;
        xe = -1;
        EXPECT_EQ(f.fill(&entry, &xs, &xe, 0), c.changed) << c.mode << " " << c.what;
        if (c.changed) {
            EXPECT_EQ(xs, 0) << c.mode << " " << c.what;
            EXPECT_EQ(xe, 39) << c.mode << " " << c.what;
        }
    }
}
