// Sprites: drawing, priority and collisions against a reference model, the
// per-line DMA state, the crunch and the collision interrupts.
#include "video/viciisprites.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/viciifixture.h"
#include "video/vicii.h"

namespace {

unsigned rng_state = 1;
int rnd(int n)
{
    rng_state = rng_state * 1103515245u + 12345u;
    return static_cast<int>((rng_state >> 16) % static_cast<unsigned>(n));
}

// One sprite on one line.
struct Sprite {
    bool dma = false;
    int x = 0;  // raster pixels
    bool x_expanded = false;
    bool multicolor = false;
    bool behind = false;  // behind the graphics
    int color = 1;
    DWORD bits = 0;  // the 24 data bits, leftmost in bit 23
};

struct Line {
    Sprite sprites[8];
    int mc1 = 0, mc2 = 0;  // $D025, $D026
};

// The reference: every raster pixel x from -48 to 431 of a line (index
// x + 48), looked at sprite by sprite. fg(x) is the foreground bit at the
// graphics position x - xsmooth of the mask (byte 11 for the 8 pixels from
// raster 32).
struct Result {
    BYTE pixels[480];
    BYTE ss = 0, sb = 0;
};

bool mask_bit(const BYTE *mask, int position)
{
    const int d = position - 32;
    const int byte = 11 + (d >= 0 ? d / 8 : -((-d + 7) / 8));
    const int bit = d - (byte - 11) * 8;
    return (mask[byte] >> (7 - bit)) & 1;
}

// Palette colour of sprite s at raster x, or -1 when transparent there.
int sprite_color(const Sprite &s, const Line &line, int x)
{
    if (!s.dma || s.x >= 384) {
        return -1;
    }
    const int width = s.x_expanded ? 48 : 24;
    const int j = x - s.x;
    if (j < 0 || j >= width) {
        return -1;
    }
    const int b = s.x_expanded ? j / 2 : j;
    if (s.multicolor) {
        const int pair = (s.bits >> (22 - 2 * (b / 2))) & 3;
        const int colors[4] = {-1, line.mc1, s.color, line.mc2};
        return colors[pair];
    }
    return ((s.bits >> (23 - b)) & 1) ? s.color : -1;
}

void model(const Line &line, const BYTE *mask, int xsmooth, bool idle, const BYTE *table,
           Result &r)
{
    for (int x = -48; x < 432; x++) {
        int owners = 0, count = 0, top = -1, top_color = 0;
        for (int n = 0; n < 8; n++) {
            const int c = sprite_color(line.sprites[n], line, x);
            if (c < 0) {
                continue;
            }
            owners |= 1 << n;
            count++;
            if (top < 0) {
                top = n;
                top_color = c;
            }
        }
        if (top < 0) {
            continue;
        }
        const bool fg = mask_bit(mask, x - xsmooth);
        if (count >= 2) {
            r.ss |= static_cast<BYTE>(owners);
        }
        if (fg && !idle) {
            r.sb |= static_cast<BYTE>(owners);
        }
        if (!(line.sprites[top].behind && fg)) {
            r.pixels[x + 48] = table[top_color];
        }
    }
}

// The line's data and DMA as the fetch leaves them for the drawing (in both
// data buffers, so the line's data swap keeps them).
void load_data(const Line &line)
{
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    BYTE dma = 0;
    for (int n = 0; n < 8; n++) {
        const Sprite &s = line.sprites[n];
        for (DWORD *word : {&st->sprite_data_1[n], &st->sprite_data_2[n]}) {
            vicii_sprites_set_data_byte(word, 0, static_cast<BYTE>(s.bits >> 16));
            vicii_sprites_set_data_byte(word, 1, static_cast<BYTE>(s.bits >> 8));
            vicii_sprites_set_data_byte(word, 2, static_cast<BYTE>(s.bits));
        }
        if (s.dma) {
            dma |= static_cast<BYTE>(1 << n);
        }
    }
    st->dma_msk = dma;
    st->new_dma_msk = dma;
}

// Everything of the line straight into the sprite records.
void load_sprites(const Line &line)
{
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    for (int n = 0; n < 8; n++) {
        const Sprite &s = line.sprites[n];
        raster_sprite_t &rs = st->sprites[n];
        rs.x = s.x;
        rs.x_expanded = s.x_expanded;
        rs.multicolor = s.multicolor;
        rs.in_background = s.behind;
        rs.color = s.color;
    }
    st->mc_sprite_color_1 = line.mc1;
    st->mc_sprite_color_2 = line.mc2;
    load_data(line);
}

Sprite random_sprite()
{
    Sprite s;
    s.dma = rnd(4) != 0;
    s.x = rnd(8) == 0 ? 384 + rnd(80) : rnd(431) - 47;
    s.x_expanded = rnd(2);
    s.multicolor = rnd(2);
    s.behind = rnd(2);
    s.color = rnd(16);
    for (int b = 0; b < 3; b++) {
        const int kind = rnd(4);  // empty, full or random bytes
        const int value = kind == 0 ? 0 : kind == 1 ? 0xff : rnd(256);
        s.bits |= static_cast<DWORD>(value) << (8 * b);
    }
    return s;
}

class ViciiSpritesTest : public ViciiFixture {};

}  // namespace

// ---------------------------------------------------------------------------
// The drawing callback on its own.

TEST_F(ViciiSpritesTest, RandomLinesMatchTheModel)
{
    start();
    use_translation(0x40);
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    BYTE buffer[480];
    BYTE mask[256];
    rng_state = 2024;
    for (int trial = 0; trial < 3000; trial++) {
        Line line;
        for (Sprite &s : line.sprites) {
            s = random_sprite();
        }
        line.mc1 = rnd(16);
        line.mc2 = rnd(16);
        load_sprites(line);
        std::memset(mask, 0, sizeof mask);
        for (int b = 0; b < 61; b++) {
            const int kind = rnd(3);
            mask[b] = static_cast<BYTE>(kind == 0 ? 0 : kind == 1 ? 0xff : rnd(256));
        }
        vicii.raster.xsmooth = rnd(8);
        vicii.idle_state = rnd(4) == 0;
        for (BYTE &p : buffer) {
            p = static_cast<BYTE>(rnd(256));
        }
        Result want;
        std::memcpy(want.pixels, buffer, sizeof buffer);
        model(line, mask, vicii.raster.xsmooth, vicii.idle_state, vicii.raster.pixel_table, want);
        vicii.ss_collision_latch = 0x00;
        vicii.sb_collision_latch = 0x00;

        vicii_sprites_draw_line(buffer + 48, mask);

        for (int i = 0; i < 480; i++) {
            ASSERT_EQ(buffer[i], want.pixels[i]) << "trial " << trial << " x " << i - 48;
        }
        ASSERT_EQ(st->sprite_sprite_collisions, want.ss) << "trial " << trial;
        ASSERT_EQ(st->sprite_background_collisions, want.sb) << "trial " << trial;
        ASSERT_EQ(vicii.ss_collision_latch, want.ss) << "trial " << trial;
        ASSERT_EQ(vicii.sb_collision_latch, want.sb) << "trial " << trial;
    }
}

TEST_F(ViciiSpritesTest, PriorityAndCollisionCases)
{
    start();
    const BYTE graphics = 0x77;
    struct Case {
        const char *what;
        Line line;
        int fg_from, fg_to;  // raster pixels with foreground (xsmooth 0)
        bool idle;
        int ss, sb;
        int x;       // a pixel to look at
        int pixel;   // its colour, -1 for the graphics
    };
    auto sprite = [](int x, DWORD bits, int color, bool mc = false, bool behind = false) {
        Sprite s;
        s.dma = true;
        s.x = x;
        s.bits = bits;
        s.color = color;
        s.multicolor = mc;
        s.behind = behind;
        return s;
    };
    std::vector<Case> cases;
    {
        Case c{"overlap where both are transparent", {}, 0, -1, false, 0, 0, 104, 3};
        c.line.sprites[0] = sprite(100, 0xf0f0f0, 2);  // set: 100-103, 108-111, ...
        c.line.sprites[1] = sprite(104, 0xf0f0f0, 3);  // set: 104-107, 112-115, ...
        cases.push_back(c);
    }
    {
        Case c{"overlap on a set pixel", {}, 0, -1, false, 0x03, 0, 104, 2};
        c.line.sprites[0] = sprite(100, 0xff0000, 2);
        c.line.sprites[1] = sprite(104, 0xff0000, 3);
        cases.push_back(c);
    }
    {
        Case c{"multicolour pair 01 over the foreground", {}, 200, 201, false, 0, 0x01, 200, 5};
        c.line.mc1 = 5;
        c.line.sprites[0] = sprite(200, 0x400000, 2, true);  // pair 01 at 200-201
        cases.push_back(c);
    }
    {
        Case c{"behind the graphics over the foreground", {}, 150, 157, false, 0, 0x01, 150, -1};
        c.line.sprites[0] = sprite(150, 0xffffff, 2, false, true);
        cases.push_back(c);
    }
    {
        Case c{"sprite 0 behind, sprite 1 in front, on a foreground pixel", {}, 150, 157, false,
               0x03, 0x03, 152, -1};
        c.line.sprites[0] = sprite(150, 0xffffff, 2, false, true);
        c.line.sprites[1] = sprite(150, 0xffffff, 3);
        cases.push_back(c);
    }
    {
        Case c{"in idle state no background collision", {}, 150, 157, true, 0, 0, 150, 2};
        c.line.sprites[0] = sprite(150, 0xffffff, 2);
        cases.push_back(c);
    }
    {
        Case c{"parked at 384", {}, 0, 431, false, 0, 0, 384, -1};
        c.line.sprites[0] = sprite(384, 0xffffff, 2);
        c.line.sprites[1] = sprite(384, 0xffffff, 3);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        load_sprites(c.line);
        BYTE mask[256] = {};
        for (int x = c.fg_from; x <= c.fg_to; x++) {
            const int p = x - 32 + 88;  // byte 11 holds raster 32-39
            mask[p / 8] |= static_cast<BYTE>(0x80 >> (p % 8));
        }
        BYTE buffer[480];
        std::memset(buffer, graphics, sizeof buffer);
        vicii.raster.xsmooth = 0;
        vicii.idle_state = c.idle;
        vicii.ss_collision_latch = 0;
        vicii.sb_collision_latch = 0;
        vicii_sprites_draw_line(buffer + 48, mask);
        EXPECT_EQ(vicii.ss_collision_latch, c.ss) << c.what;
        EXPECT_EQ(vicii.sb_collision_latch, c.sb) << c.what;
        EXPECT_EQ(buffer[48 + c.x], c.pixel < 0 ? graphics : vicii.raster.pixel_table[c.pixel])
            << c.what;
    }
}

// ---------------------------------------------------------------------------
// DMA and the data counter.

namespace {

// The lines on which sprite 0 has DMA after it is enabled at y, with its data
// counter on each, running the update at every line as the fetch does.
std::vector<int> dma_rows(int first_line, int lines)
{
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    std::vector<int> rows;
    for (int l = first_line; l < first_line + lines; l++) {
        vicii_sprites_update_dma(l);
        st->dma_msk = st->new_dma_msk;  // the next line
        rows.push_back(st->dma_msk & 1 ? st->sprites[0].memptr : -1);
    }
    return rows;
}

std::vector<int> expected_rows(int before, int count, bool expanded, int after)
{
    std::vector<int> rows(static_cast<size_t>(before), -1);
    for (int i = 0; i < count; i++) {
        rows.push_back(3 * (expanded ? i / 2 : i));
    }
    rows.insert(rows.end(), static_cast<size_t>(after), -1);
    return rows;
}

}  // namespace

TEST_F(ViciiSpritesTest, DmaShowsTwentyOneRowsOrFortyTwoExpanded)
{
    start();
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    raster_sprite_t &s = st->sprites[0];

    st->visible_msk = 0x01;
    s.y = 100;
    EXPECT_EQ(dma_rows(98, 26), expected_rows(2, 21, false, 3));
    EXPECT_EQ(s.dma_flag, 0);

    s.y_expanded = 1;
    EXPECT_EQ(dma_rows(98, 47), expected_rows(2, 42, true, 3));

    // Not enabled: no DMA. Enabled with Y = 10 it starts again on line 266 (the
    // line's low 8 bits).
    st->visible_msk = 0x00;
    s.y_expanded = 0;
    s.y = 10;
    EXPECT_EQ(dma_rows(8, 5), std::vector<int>(5, -1));
    st->visible_msk = 0x01;
    EXPECT_EQ(dma_rows(264, 4), (std::vector<int>{-1, -1, 0, 3}));
    // Triggered again on the line where the DMA ends (287): it goes on at row 0.
    s.y = 287 & 0xff;
    const std::vector<int> rows = dma_rows(268, 22);
    EXPECT_EQ(rows[18], 60);  // line 286, the last row
    EXPECT_EQ(rows[19], 0);   // line 287: ended and started again
    EXPECT_EQ(rows[20], 3);
}

TEST_F(ViciiSpritesTest, ClearingTheYExpansionCrunchesTheDataCounter)
{
    // The increments of the crunch, data counter 0-63.
    const int table[64] = {1, 4, 3, 4, 1, 0, -1, 0, 1, 4, 3, 4, 1, 8,  7,   8,
                           1, 4, 3, 4, 1, 0, -1, 0, 1, 4, 3, 4, 1, -8, -9,  -8,
                           1, 4, 3, 4, 1, 0, -1, 0, 1, 4, 3, 4, 1, 8,  7,   8,
                           1, 4, 3, 4, 1, 0, -1, 0, 1, 4, 3, 4, 1, -40, -41, 0};
    start();
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    raster_sprite_t &s = st->sprites[2];
    for (int c = 0; c < 64; c++) {
        s.memptr = c;
        s.memptr_inc = 0;
        s.exp_flag = 0;
        s.y_expanded = 1;
        vicii_sprites_set_y_expansion(0x00, 15);
        EXPECT_EQ(s.memptr_inc, table[c]) << c;
        EXPECT_EQ(s.exp_flag, 1);
        EXPECT_EQ(s.y_expanded, 0);
    }

    // Through the register: a Y-expanded sprite in DMA, flip-flop clear, data
    // counter 1.
    struct Case {
        int cycle;
        int exp_flag;
        int memptr_after;  // after the next DMA update
    } cases[] = {
        {15, 0, 5}, {14, 0, 4}, {16, 0, 1}, {40, 0, 1},
        {15, 1, 4},  // flip-flop set: no crunch, the normal step
    };
    int line = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cycle " << c.cycle << " flip-flop " << c.exp_flag);
        store_at(clock_of(1, line, 1), 0x17, 0x04);
        s.dma_flag = 1;
        st->dma_msk = 0x04;
        s.memptr = 1;
        s.exp_flag = c.exp_flag;
        s.memptr_inc = c.exp_flag ? 3 : 0;
        s.y = 0;
        store_at(clock_of(1, line, c.cycle), 0x17, 0x00);
        EXPECT_EQ(s.y_expanded, 0);
        vicii_sprites_update_dma(line);
        EXPECT_EQ(s.memptr, c.memptr_after);
        line += 2;
    }
}

// ---------------------------------------------------------------------------
// Positions.

TEST_F(ViciiSpritesTest, XRegisterPositionsWrapPerStandard)
{
    struct Case {
        const viciifixture::Standard *standard;
        int value;
        int x;
    } cases[] = {
        {&viciifixture::pal, 0, 8},        {&viciifixture::pal, 24, 32},
        {&viciifixture::pal, 448, 456},    {&viciifixture::pal, 449, -47},
        {&viciifixture::pal, 503, 7},      {&viciifixture::pal, 504, 384},
        {&viciifixture::pal, 511, 384},    {&viciifixture::ntsc, 464, 472},
        {&viciifixture::ntsc, 465, -47},   {&viciifixture::ntsc, 503, -9},
        {&viciifixture::ntsc, 504, 384},   {&viciifixture::ntscold, 456, 464},
        {&viciifixture::ntscold, 457, -47}, {&viciifixture::ntscold, 503, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "lines " << c.standard->lines << " value "
                                        << c.value);
        if (!vicii.initialized) {
            start(*c.standard);
        }
        ASSERT_EQ(resources_set_value("VideoStandard", c.standard->value), 0);
        standard = *c.standard;
        maincpu_clk = 0;
        vicii_change_timing();
        // Cycle 1: left of every position, so it applies at once.
        store_at(clock_of(0, 20, 1), 0x10, (c.value >> 8) << 3);
        store_at(clock_of(0, 20, 1), 0x06, c.value & 0xff);
        EXPECT_EQ(vicii.raster.sprite_status->sprites[3].x, c.x);
    }
}

// ---------------------------------------------------------------------------
// Through the chip: a text screen and sprites on line 100.

namespace {

class ViciiSpriteScreenTest : public ViciiFixture {
protected:
    static constexpr int line = 100;  // character row 6, pixel row 1 with Y scroll 3
    static constexpr int background = 6, border = 14;

    void start_screen(bool cache = false)
    {
        ASSERT_EQ(resources_set_value("VideoCache", cache ? 1 : 0), 0);
        start();
        use_translation(0x50);
        BYTE *charset = mem_ram + 0x2800;
        const BYTE glyph_rows[4] = {0x00, 0xff, 0xf0, 0xa5};
        for (int code = 0; code < 256; code++) {
            for (int row = 0; row < 8; row++) {
                charset[code * 8 + row] = glyph_rows[code & 3];
            }
        }
        for (int i = 0; i < 1000; i++) {
            mem_ram[0x0400 + i] = static_cast<BYTE>(i % 4);
            vicii.color_ram[i] = static_cast<BYTE>(1 + i % 15);
        }
        // Row 6: column 0 solid, 1-9 blank, then all four glyphs.
        for (int k = 0; k < 40; k++) {
            mem_ram[0x0400 + 6 * 40 + k] = static_cast<BYTE>(k == 0 ? 1 : k < 10 ? 0 : k % 4);
        }
        store_at(10, 0x18, 0x1a);
        store_at(10, 0x20, border);
        store_at(10, 0x21, background);
        store_at(10, 0x16, 0x08 | xsmooth);
        store_at(10, 0x11, 0x1b);
    }

    // The foreground mask of line 100 as the text mode gives it.
    void text_mask(BYTE mask[256]) const
    {
        std::memset(mask, 0, 256);
        for (int k = 0; k < 40; k++) {
            mask[11 + k] = mem_ram[0x2800 + mem_ram[0x0400 + 6 * 40 + k] * 8 + 1];
        }
    }

    // Sprite attributes through the registers, two lines ahead.
    void set_registers(int frame, const Line &l)
    {
        const clk_t clk = clock_of(frame, line - 2, 1);
        int msb = 0, xexp = 0, mc = 0, prio = 0;
        for (int n = 0; n < 8; n++) {
            const Sprite &s = l.sprites[n];
            const int value = s.x - 8;
            store_at(clk, 2 * n, value & 0xff);
            msb |= ((value >> 8) & 1) << n;
            xexp |= s.x_expanded << n;
            mc |= s.multicolor << n;
            prio |= s.behind << n;
            store_at(clk, 0x27 + n, s.color);
        }
        store_at(clk, 0x10, msb);
        store_at(clk, 0x1d, xexp);
        store_at(clk, 0x1c, mc);
        store_at(clk, 0x1b, prio);
        store_at(clk, 0x25, l.mc1);
        store_at(clk, 0x26, l.mc2);
    }

    // Line 100 of the frame drawn with the sprites' data and DMA.
    void draw_line_with(int frame, const Line &l)
    {
        set_registers(frame, l);
        run_to(clock_of(frame, line, 20));
        load_data(l);
        run_to(clock_of(frame, line + 1, 1));
        raster_sprite_status_t *st = vicii.raster.sprite_status;
        st->dma_msk = 0;
        st->new_dma_msk = 0;
    }

    void capture(BYTE out[480]) const
    {
        for (int x = -48; x < 432; x++) {
            out[x + 48] = static_cast<BYTE>(pixel(x, line));
        }
    }

    int xsmooth = 3;
};

class ViciiSpriteCacheTest : public ViciiSpriteScreenTest,
                             public testing::WithParamInterface<bool> {};

Line overlapping_sprites()
{
    Line l;
    l.mc1 = 7;
    l.mc2 = 9;
    l.sprites[0] = {true, 40, false, false, true, 2, 0xf0ff0f};   // behind
    l.sprites[1] = {true, 52, true, false, false, 4, 0x813cc3};   // expanded, in front
    l.sprites[2] = {true, 120, false, true, false, 5, 0x1b6ce4};  // multicolour
    l.sprites[3] = {true, 130, true, true, true, 11, 0xe41b6c};   // both, behind
    l.sprites[4] = {false, 200, false, false, false, 3, 0xffffff};  // no DMA
    l.sprites[5] = {true, 330, true, false, false, 13, 0xffffff};   // into the border
    l.sprites[7] = {true, 250, false, false, false, 15, 0x00ff00};
    return l;
}

}  // namespace

// The sprites over the graphics of the line, the border over them. With the
// cache, the unchanged line of later frames is not drawn again and still
// reports its collisions.
TEST_P(ViciiSpriteCacheTest, SpritesOverTheTextLineMatchTheModel)
{
    start_screen(GetParam());
    const Line l = overlapping_sprites();
    run_to(clock_of(1, line + 1, 1));
    BYTE graphics[480];
    capture(graphics);
    BYTE mask[256];
    text_mask(mask);
    Result want;
    std::memcpy(want.pixels, graphics, sizeof graphics);
    model(l, mask, xsmooth, false, vicii.raster.pixel_table, want);
    for (int x = -48; x < 432; x++) {
        if (x < 32 || x >= 352) {
            want.pixels[x + 48] = graphics[x + 48];  // the border covers the sprites
        }
    }
    ASSERT_NE(want.ss, 0);
    ASSERT_NE(want.sb, 0);

    for (int frame = 2; frame < 6; frame++) {
        vicii.ss_collision_latch = 0;
        vicii.sb_collision_latch = 0;
        draw_line_with(frame, l);
        for (int x = 0; x < 384; x++) {
            ASSERT_EQ(pixel(x, line), want.pixels[x + 48]) << "frame " << frame << " x " << x;
        }
        EXPECT_EQ(vicii.ss_collision_latch, want.ss) << "frame " << frame;
        EXPECT_EQ(vicii.sb_collision_latch, want.sb) << "frame " << frame;
    }
}

TEST_F(ViciiSpriteScreenTest, CollisionsLatchAndInterruptOncePerEmptyLatch)
{
    start_screen();
    Line ss_only;  // two sprites over an empty character column: no foreground
    ss_only.sprites[0] = {true, 32 + xsmooth + 8 * 2, false, false, false, 1, 0xff0000};
    ss_only.sprites[6] = {true, 32 + xsmooth + 8 * 2 + 4, false, false, false, 2, 0xff0000};
    Line sb_only;  // one sprite over the solid character of column 0
    sb_only.sprites[2] = {true, 32 + xsmooth, false, false, false, 1, 0xff0000};

    store_at(clock_of(1, 10, 1), 0x1a, 0x06);
    draw_line_with(2, ss_only);
    EXPECT_EQ(vicii.irq_status, 0x84);
    EXPECT_EQ(irq_asserted(), 1);
    EXPECT_EQ(vicii_peek(0xd01e), 0x41);
    EXPECT_EQ(vicii_peek(0xd01f), 0x00);

    // Acknowledged, latch not read: a new collision raises nothing.
    store_at(clock_of(2, 110, 1), 0x19, 0x04);
    EXPECT_EQ(irq_asserted(), 0);
    draw_line_with(3, ss_only);
    EXPECT_EQ(vicii.irq_status, 0x00);
    EXPECT_EQ(read_at(clock_of(3, 110, 1), 0x1e), 0x41);
    EXPECT_EQ(read_at(clock_of(3, 110, 1), 0x1e), 0x00);
    // Read empty: the next one interrupts again.
    draw_line_with(4, ss_only);
    EXPECT_EQ(vicii.irq_status, 0x84);
    store_at(clock_of(4, 110, 1), 0x19, 0x0f);

    // Sprite-background, and without its interrupt enabled only the latch bit.
    draw_line_with(5, sb_only);
    EXPECT_EQ(vicii.irq_status, 0x82);
    EXPECT_EQ(read_at(clock_of(5, 110, 1), 0x1f), 0x04);
    store_at(clock_of(5, 110, 2), 0x19, 0x0f);
    store_at(clock_of(5, 110, 3), 0x1a, 0x04);
    draw_line_with(6, sb_only);
    EXPECT_EQ(vicii.irq_status, 0x02);
    EXPECT_EQ(irq_asserted(), 0);

    // "CheckSsColl" off: nothing latched, no interrupt.
    store_at(clock_of(6, 110, 1), 0x19, 0x0f);
    read_at(clock_of(6, 110, 2), 0x1e);
    read_at(clock_of(6, 110, 2), 0x1f);
    ASSERT_EQ(resources_set_value("CheckSsColl", 0), 0);
    draw_line_with(7, ss_only);
    EXPECT_EQ(vicii.ss_collision_latch, 0);
    EXPECT_EQ(vicii.irq_status, 0);

    // A skipped frame finds nothing.
    ASSERT_EQ(resources_set_value("CheckSsColl", 1), 0);
    read_at(clock_of(7, 110, 2), 0x1f);
    run_to(clock_of(8, 0, 10));
    vicii.raster.skip_frame = 1;
    Line both = ss_only;
    both.sprites[2] = sb_only.sprites[2];
    draw_line_with(8, both);
    EXPECT_EQ(vicii.ss_collision_latch, 0);
    EXPECT_EQ(vicii.sb_collision_latch, 0);
    EXPECT_EQ(vicii.irq_status, 0);
}

// A switch into an invalid mode in the middle of the line: the text columns
// before it keep their foreground for priority and collisions.
TEST_F(ViciiSpriteScreenTest, InvalidModeFromMidLineKeepsTheEarlierForeground)
{
    start_screen();
    Line l;
    l.sprites[0] = {true, 32 + xsmooth, false, false, true, 2, 0xff0000};             // column 0
    l.sprites[1] = {true, 32 + xsmooth + 8 * 30, false, false, false, 3, 0xff0000};  // column 30

    store_at(clock_of(2, 10, 1), 0x1a, 0x00);
    set_registers(2, l);
    run_to(clock_of(2, line, 20));
    load_data(l);
    store_at(clock_of(2, line, 35), 0x11, 0x7b);  // invalid 6 from column 20
    run_to(clock_of(2, line + 1, 1));
    vicii.raster.sprite_status->dma_msk = 0;
    vicii.raster.sprite_status->new_dma_msk = 0;

    EXPECT_EQ(vicii.sb_collision_latch, 0x01);
    const BYTE *table = vicii.raster.pixel_table;
    // Sprite 0 behind the solid character: the character shows.
    EXPECT_EQ(pixel(32 + xsmooth, line), table[vicii.color_ram[6 * 40] & 15]);
    // Sprite 1 over the black area.
    EXPECT_EQ(pixel(32 + xsmooth + 8 * 30, line), table[3]);
    EXPECT_EQ(pixel(32 + xsmooth + 8 * 30 + 8, line), table[0]);
}

// A sprite moved left past the beam disappears for the rest of that line only.
TEST_F(ViciiSpriteScreenTest, MovedLeftPastTheBeamHiddenForTheLine)
{
    start_screen();
    Line l;
    l.sprites[0] = {true, 208, false, false, false, 2, 0xffffff};
    set_registers(2, l);
    run_to(clock_of(2, line, 20));
    load_data(l);
    store_at(clock_of(2, line, 30), 0x00, 100);  // beam at 136: x 108 < 144 < 208
    EXPECT_EQ(vicii.raster.sprite_status->sprites[0].x, 384);
    run_to(clock_of(2, line + 1, 20));
    EXPECT_NE(pixel(208, line), vicii.raster.pixel_table[2]);
    EXPECT_NE(pixel(108, line), vicii.raster.pixel_table[2]);
    EXPECT_EQ(vicii.raster.sprite_status->sprites[0].x, 108);
    load_data(l);
    run_to(clock_of(2, line + 2, 1));
    EXPECT_EQ(pixel(108, line + 1), vicii.raster.pixel_table[2]);
    EXPECT_EQ(pixel(131, line + 1), vicii.raster.pixel_table[2]);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCached, ViciiSpriteCacheTest, testing::Bool());

// ---------------------------------------------------------------------------
// End to end: eight sprites fetched from memory, shown on the lines after
// their Y position, 21 rows (42 when Y-expanded), over a blank text screen.

TEST_F(ViciiSpriteScreenTest, SpritesFromMemoryShowTheirRowsBelowTheirY)
{
    for (const viciifixture::Standard *standard : {&viciifixture::pal, &viciifixture::ntsc}) {
        SCOPED_TRACE(standard->lines);
        if (!vicii.initialized) {
            start_screen();
        }
        ASSERT_EQ(resources_set_value("VideoStandard", standard->value), 0);
        this->standard = *standard;
        maincpu_clk = 0;
        vicii_change_timing();
        for (int i = 0; i < 1000; i++) {
            mem_ram[0x0400 + i] = 0;  // blank
        }
        rng_state = 77;
        Line l;
        l.mc1 = 10;
        l.mc2 = 12;
        int y[8];
        bool y_expanded[8];
        for (int n = 0; n < 8; n++) {
            mem_ram[0x07f8 + n] = static_cast<BYTE>(0xc0 + n);  // blocks at $3000
            for (int b = 0; b < 63; b++) {
                mem_ram[0x3000 + 64 * n + b] = static_cast<BYTE>(rnd(256));
            }
            Sprite &s = l.sprites[n];
            s.dma = true;
            s.x = 48 + 36 * n;
            s.x_expanded = n == 5;
            s.multicolor = n == 6 || n == 2;
            s.color = n + 1;
            y[n] = 60 + 9 * n;
            y_expanded[n] = n == 3 || n == 6;
        }
        set_registers(0, l);
        for (int n = 0; n < 8; n++) {
            store_at(clock_of(0, 100, 1), 2 * n + 1, y[n]);
        }
        store_at(clock_of(0, 100, 1), 0x17, 0x48);
        store_at(clock_of(0, 100, 1), 0x15, 0xff);
        run_to(clock_of(2, 288, 0));

        const BYTE *table = vicii.raster.pixel_table;
        const BYTE mask[256] = {};
        int mismatches = 0;
        for (int line = 51; line < 251 && mismatches == 0; line++) {
            Line shown = l;
            for (int n = 0; n < 8; n++) {
                Sprite &s = shown.sprites[n];
                int row = line - y[n] - 1;
                if (y_expanded[n]) {
                    row = row >= 0 ? row / 2 : -1;
                }
                s.dma = row >= 0 && row < 21;
                if (s.dma) {
                    const BYTE *data = mem_ram + 0x3000 + 64 * n + 3 * row;
                    s.bits = static_cast<DWORD>(data[0] << 16 | data[1] << 8 | data[2]);
                }
            }
            Result want;
            std::memset(want.pixels, table[background], sizeof want.pixels);
            model(shown, mask, xsmooth, false, table, want);
            for (int x = 32; x < 352; x++) {
                if (pixel(x, line) != want.pixels[x + 48] && mismatches++ == 0) {
                    ADD_FAILURE() << "line " << line << " x " << x << ": want "
                                  << int(want.pixels[x + 48]) << " got " << pixel(x, line);
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}
