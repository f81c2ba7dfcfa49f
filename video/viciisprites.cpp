// The VIC-II's sprites.
#include "video/viciisprites.h"
#include "video/viciisprites_internal.h"

#include <array>

#include "video/raster.h"
#include "video/vicii.h"
#include "video/viciidraw.h"

namespace {

constexpr int screen_width = 384;
// Pixel ownership of the line: raster x -48 to 431.
constexpr int owner_first_x = -48;
// The widest sprite has 48 pixels. One at x 383, the last position drawn, ends at 430, and one at
// -48 starts at index 0, so each pixel has an entry.
constexpr int owner_size = 480;
// Mask byte of graphics position p: (p + mask_bias) / 8 (column 0 starts at
// raster 32 and has byte 11).
constexpr int mask_bias = VICII_DRAW_MASK_OFFSET * 8 - 32;

// Per data counter c: the increment that makes the counter
// ($2A AND (c AND (c + 3))) OR ($15 AND (c OR (c + 3))), when the Y
// expansion is switched off at cycle 15 with the flip-flop clear. At 63 the
// counter stays (end of DMA).
constexpr std::array<int, 64> crunch_increments = [] {
    std::array<int, 64> table{};
    for (int c = 0; c < 63; c++) {
        // For c = 3, c + 3 is 6: the AND part gives 2 and the OR part 5, so the counter goes to 7
        // and the entry is 4. Entries can be negative: 62 goes to 21, which is -41.
        table[c] = ((0x2a & (c & (c + 3))) | (0x15 & (c | (c + 3)))) - c;
    }
    table[63] = 0;
    return table;
}();

// One bit per sprite with an opaque pixel at that place, indexed by x + 48 and cleared for each
// line with sprites.
BYTE owner[owner_size];

raster_sprite_status_t *status() { return vicii.raster.sprite_status; }

// An expanded sprite starts with the flip-flop clear and increment 0, so its first row is shown
// twice. Otherwise the counter moves on by 3 from the next check.
void start_dma(raster_sprite_t &s, BYTE bit, BYTE &mask)
{
    mask |= bit;
    s.dma_flag = 1;
    s.memptr = 0;
    s.exp_flag = s.y_expanded ? 0 : 1;
    s.memptr_inc = s.exp_flag ? 3 : 0;
}

// Draws one sprite; returns the owners met under its pixels and whether a
// pixel met a foreground bit.
inline BYTE draw_sprite(const raster_sprite_t &s, BYTE bit, DWORD bits, BYTE *line_ptr,
                        const BYTE *gfx_msk, int xsmooth, const BYTE colors[4], bool &foreground)
{
    const int shift = s.x_expanded ? 1 : 0;
    const int width = 24 << shift;
    const bool mc = s.multicolor != 0;
    BYTE under = 0;
    for (int j = 0; j < width; j++) {
        const int b = j >> shift;  // data bit 0-23, leftmost first
        // A multicolour pixel is two bits wide. Data bits 4 and 5 both shift by 18 and get the
        // same code, while a hires bit 5 shifts by 18 for itself alone.
        const int code = mc ? static_cast<int>((bits >> (22 - (b & ~1))) & 3)
                            : static_cast<int>((bits >> (23 - b)) & 1);
        if (code == 0) {
            continue;
        }
        const int x = s.x + j;
        // The bias keeps the index from going negative: with a bias of 56, x -48 and a scroll of 7
        // give p = 1, still in byte 0.
        const int p = x - xsmooth + mask_bias;
        const bool fg = ((gfx_msk[p >> 3] >> (7 - (p & 7))) & 1) != 0;
        BYTE &o = owner[x - owner_first_x];
        // Sprites come in ascending order, so the lowest number owns the pixel. It does so even
        // when it is hidden behind the foreground, and a later sprite does not show through there.
        if (o == 0) {
            if (!(s.in_background && fg)) {
                line_ptr[x] = colors[code];
            }
        } else {
            under |= o;
        }
        o |= bit;
        foreground = foreground || fg;
    }
    return under;
}

}  // namespace

void vicii_sprites_init() { vicii_sprites_register_draw(); }

void vicii_sprites_register_draw()
{
    raster_sprite_status_set_draw_function(status(), vicii_sprites_draw_line);
}

void vicii_sprites_latch_collisions(BYTE sprite_sprite, BYTE sprite_background)
{
    // Bits are added to the latch and not removed here, so collisions of several lines add up.
    if (vicii.check_ss_coll) {
        vicii.ss_collision_latch |= sprite_sprite;
    }
    if (vicii.check_sb_coll) {
        vicii.sb_collision_latch |= sprite_background;
    }
}

void vicii_sprites_draw_line(BYTE *line_ptr, BYTE *gfx_msk)
{
    raster_sprite_status_t *st = status();
    if (st == nullptr) {
        return;
    }
    // Cleared before the early return, so that a line without sprites reports no collisions of the
    // line before.
    st->sprite_sprite_collisions = 0;
    st->sprite_background_collisions = 0;
    const BYTE dma = st->dma_msk;
    if (dma == 0 || line_ptr == nullptr || st->sprite_data == nullptr) {
        return;
    }
    std::memset(owner, 0, sizeof owner);

    const raster_t &r = vicii.raster;
    const BYTE *table = r.pixel_table;
    const int xsmooth = r.xsmooth & 7;
    const bool idle = vicii.idle_state != 0;
    const BYTE mc1 = table[st->mc_sprite_color_1 & 15];
    const BYTE mc2 = table[st->mc_sprite_color_2 & 15];
    BYTE ss = 0;
    BYTE sb = 0;
    for (int n = 0; n < st->num_sprites && n < VICII_NUM_SPRITES; n++) {
        const BYTE bit = static_cast<BYTE>(1 << n);
        const raster_sprite_t &s = st->sprites[n];
        // The position test also keeps draw_sprite within the owner array.
        if (!(dma & bit) || s.x >= screen_width || s.x < owner_first_x) {
            continue;
        }
        const DWORD *word = &st->sprite_data[n];
        const DWORD bits = static_cast<DWORD>(vicii_sprites_data_byte(word, 0)) << 16 |
                           static_cast<DWORD>(vicii_sprites_data_byte(word, 1)) << 8 |
                           vicii_sprites_data_byte(word, 2);
        if (bits == 0) {
            continue;
        }
        const BYTE own = table[s.color & 15];
        const BYTE hires_colors[4] = {0, own, 0, 0};
        // Indexed by the bit pair: 01 is the first shared colour, 10 the sprite's own, 11 the
        // second shared colour.
        const BYTE mc_colors[4] = {0, mc1, own, mc2};
        bool foreground = false;
        const BYTE under = draw_sprite(s, bit, bits, line_ptr, gfx_msk, xsmooth,
                                       s.multicolor ? mc_colors : hires_colors, foreground);
        // Both sides of the collision are marked: sprite 2 over sprite 0 gives 4 | 1 = 5.
        if (under != 0) {
            ss |= static_cast<BYTE>(bit | under);
        }
        // In idle state the foreground still hides sprites in draw_sprite, but it counts for no
        // collision.
        if (foreground && !idle) {
            sb |= bit;
        }
    }
    st->sprite_sprite_collisions = ss;
    st->sprite_background_collisions = sb;
    vicii_sprites_latch_collisions(ss, sb);
}

// Call once per line, since each call advances the counters. The result goes to new_dma_msk, and
// dma_msk, which drawing uses, is left as it is.
BYTE vicii_sprites_update_dma(int line)
{
    raster_sprite_status_t *st = status();
    if (st == nullptr) {
        return 0;
    }
    BYTE mask = st->dma_msk;
    for (int n = 0; n < st->num_sprites && n < VICII_NUM_SPRITES; n++) {
        const BYTE bit = static_cast<BYTE>(1 << n);
        raster_sprite_t &s = st->sprites[n];
        const bool triggered = (st->visible_msk & bit) && s.y == (line & 0xff);
        if (s.dma_flag) {
            // Adds the increment chosen at the previous check, then picks the next one. With Y
            // expansion the flip-flop alternates, so the counter moves by 3 on every second line.
            s.memptr = (s.memptr + s.memptr_inc) & 63;
            if (s.y_expanded) {
                s.exp_flag = !s.exp_flag;
            }
            s.memptr_inc = s.exp_flag ? 3 : 0;
            // 63 is 21 rows of 3 bytes. A sprite that ends here and matches this line starts again
            // at once.
            if (s.memptr == 63) {
                s.dma_flag = 0;
                mask &= static_cast<BYTE>(~bit);
                if (triggered) {
                    start_dma(s, bit, mask);
                }
            }
        } else if (triggered) {
            start_dma(s, bit, mask);
        }
    }
    st->new_dma_msk = mask;
    return mask;
}

void vicii_sprites_set_y_expansion(int value, int cycle)
{
    raster_sprite_status_t *st = status();
    if (st == nullptr) {
        return;
    }
    for (int n = 0; n < st->num_sprites && n < VICII_NUM_SPRITES; n++) {
        raster_sprite_t &s = st->sprites[n];
        const int expanded = (value >> n) & 1;
        // Switching the expansion off with the flip-flop clear sets it at once. Up to cycle 14 the
        // row then advances normally, at cycle 15 the counter takes the odd step from the table,
        // and later the increment stays as it was.
        if (!expanded && !s.exp_flag) {
            if (cycle == 15) {
                s.memptr_inc = crunch_increments[s.memptr & 63];
            } else if (cycle <= 14) {
                s.memptr_inc = 3;
            }
            s.exp_flag = 1;
        }
        s.y_expanded = expanded;
    }
}

void vicii_sprites_reset_for_tests() { std::memset(owner, 0, sizeof owner); }
