// The VIC-II's line renderers.
//
// Each mode draws a whole line (draw_line), a range of columns of a line
// split by mid-line changes (draw_foreground, over a background already
// filled with the scroll-strip colour), or a range of columns from what its
// cache entry recorded (fill_cache, draw_line_cached).
#include "video/viciidraw.h"
#include "video/viciidraw_internal.h"

#include <algorithm>
#include <cstring>

#include "video/vicii.h"
#include "video/viciisprites.h"

namespace {

// Turns the chip state held in the global vicii (row buffers, character and bitmap pointers,
// colours) into frame-buffer pixels and, alongside them, foreground mask bytes. Registration hands
// each mode's callbacks to the raster. The fill_cache functions compare the live state with a
// cache entry, record what differs and report the columns to redraw, and the matching line_cached
// functions then draw those columns from the entry. Functions that draw from live state write
// their mask into the raster, and cached ones write it into the entry. The lookup tables hold
// translated pixel values, so they must be built before drawing and again when the translation
// changes.
constexpr int text_columns = 40;
constexpr int last_column = text_columns - 1;

// Frame-buffer values of the four pixels of a nibble: [foreground]
// [background][nibble].
BYTE hires_pixels[16][16][16][4];
// The four 2-bit pairs of a byte, leftmost first.
BYTE byte_pairs[256][4];
// Foreground bits of a multicolour byte: both pixels of pairs 10 and 11.
BYTE mc_foreground[256];

raster_t &ras() { return vicii.raster; }

// The mask to four bits lets callers pass raw colour bytes whose upper bits are set without
// reading past the 16 colours.
inline BYTE fb_value(int color) { return vicii.raster.pixel_table[color & 15]; }

inline BYTE *column_ptr(int k)
{
    // With a 32-pixel border and xsmooth 3, column 2 starts at pixel 32 + 3 + 16 = 51. The scroll
    // is read live even when a line is drawn from its cache entry, because no entry here records
    // it.
    const raster_t &r = ras();
    return r.frame_buffer_ptr + vicii.screen_borderwidth + r.xsmooth + 8 * k;
}

inline bool clamp_columns(int &xs, int &xe)
{
    // Columns -3 to 50 become 0 to 39, while 45 to 60 become 45 to 39 and give false. Callers must
    // stop on false, since the byte counts they derive from the range would otherwise be wrong.
    xs = std::max(xs, 0);
    xe = std::min(xe, last_column);
    return xs <= xe;
}

// --- Pixels of one column ----------------------------------------------

inline void draw_hires(BYTE *p, int data, int fg, int bg)
{
    // The upper nibble gives the left four pixels and the lower nibble the right four, so a column
    // takes two table copies and no test per bit.
    std::memcpy(p, hires_pixels[fg & 15][bg & 15][(data >> 4) & 15], 4);
    std::memcpy(p + 4, hires_pixels[fg & 15][bg & 15][data & 15], 4);
}

inline void draw_hires_set_bits(BYTE *p, int data, int fg)
{
    // Clear bits write nothing, so whatever background is already in the buffer shows through.
    // That is why this cannot use hires_pixels, whose entries contain both colours.
    const BYTE pixel = fb_value(fg);
    for (int i = 0; i < 8; i++) {
        if (data & (0x80 >> i)) {
            p[i] = pixel;
        }
    }
}

// colors: the palette colours of pair values 0-3.
inline void draw_mc(BYTE *p, int data, const int colors[4])
{
    // Each pair covers two pixels: 0x1B is 00 01 10 11, so the column shows colours 0, 0, 1, 1, 2,
    // 2, 3, 3 of the array.
    const BYTE *pairs = byte_pairs[data & 0xff];
    for (int i = 0; i < 4; i++) {
        const BYTE pixel = fb_value(colors[pairs[i]]);
        p[2 * i] = pixel;
        p[2 * i + 1] = pixel;
    }
}

// Only pairs 01, 10 and 11.
inline void draw_mc_set_pairs(BYTE *p, int data, const int colors[4])
{
    const BYTE *pairs = byte_pairs[data & 0xff];
    for (int i = 0; i < 4; i++) {
        // Pair 00 is left as it is in the buffer, so colors[0] has no effect here.
        if (pairs[i] != 0) {
            const BYTE pixel = fb_value(colors[pairs[i]]);
            p[2 * i] = pixel;
            p[2 * i + 1] = pixel;
        }
    }
}

inline void draw_black(int xs, int xe)
{
    // Neighbouring columns are contiguous, so one fill does for the range; columns 2 to 4 are 24
    // bytes. The ends are inclusive and must already be clamped, with xs not above xe.
    std::memset(column_ptr(xs), fb_value(0), static_cast<size_t>(8 * (xe - xs + 1)));
}

// --- Data of a column ---------------------------------------------------

inline int ycounter() { return ras().ycounter & 7; }

// A character takes eight bytes, one for each row: code 1 at row 3 reads byte 11.
inline BYTE char_byte(int k) { return vicii.chargen_ptr[vicii.vbuf[k] * 8 + ycounter()]; }

inline BYTE ext_char_byte(int k)
{
    // The top two bits of the video byte select a background in this mode, which leaves 64
    // characters: 0x41 uses the shape of character 1.
    return vicii.chargen_ptr[(vicii.vbuf[k] & 0x3f) * 8 + ycounter()];
}

inline BYTE bitmap_byte(int k)
{
    // The mask wraps the address within the 8 KB bitmap. With memptr_row 1000, column 39 gives
    // 1039 * 8 = 8312, which wraps to 120 before the row is added.
    return vicii.bitmap_ptr[((vicii.memptr_row + k) * 8 + ycounter()) & 0x1fff];
}

inline BYTE color_nibble(int k) { return vicii.cbuf[k] & 15; }

inline int background(int i)
{
    // Index 0 lives in the raster and indexes 1 to 3 in the chip's own array, hence the shift by
    // one. Callers must keep i within 0 to 3.
    return i == 0 ? ras().background_color & 15 : vicii.ext_background_color[i - 1] & 15;
}

// --- Cache bookkeeping ---------------------------------------------------

// A value that concerns the whole line; true when it differs (it is stored).
inline bool line_value_changed(BYTE &recorded, BYTE value)
{
    // The comparison has to come before the store. As the store is a side effect, callers must not
    // let a short-circuit skip this call.
    const bool changed = recorded != value;
    recorded = value;
    return changed;
}

// Compares the N column values that value_of(k, values) gives with the
// areas of the entry. A column with any difference is stored whole and
// widens [xs, xe]; forced stores every column and gives 0-39.
template <int N, typename F>
bool update_columns(BYTE *const (&areas)[N], int *xs, int *xe, bool forced, F value_of)
{
    // xs and xe are only ever widened for single differences, so the caller's starting values
    // count, and they stay untouched when nothing differs.
    bool changed = false;
    for (int k = 0; k < text_columns; k++) {
        BYTE values[N];
        value_of(k, values);
        bool differs = forced;
        for (int i = 0; i < N; i++) {
            differs = differs || areas[i][k] != values[i];
        }
        // Differences in columns 5 and 20 give the range 5 to 20. The columns between are redrawn
        // too, correctly, because their recorded values already equal the live ones.
        if (differs) {
            for (int i = 0; i < N; i++) {
                areas[i][k] = values[i];
            }
            *xs = std::min(*xs, k);
            *xe = std::max(*xe, k);
            changed = true;
        }
    }
    // Set outright, so that a starting range reaching outside 0 to 39 does not survive a forced
    // update.
    if (forced) {
        *xs = 0;
        *xe = last_column;
    }
    return changed;
}

// The result of fill_cache; an unchanged line keeps the collisions it had.
inline int fill_result(raster_cache_t *cache, bool changed)
{
    // An unchanged line need not be drawn again, so the collisions recorded in the entry are
    // handed to the sprite code in place of new ones.
    if (!changed) {
        vicii_sprites_latch_collisions(cache->sprite_sprite_collisions,
                                       cache->sprite_background_collisions);
        return 0;
    }
    // A nonzero result reports that the columns in xs to xe have to be redrawn.
    return 1;
}

// Colours of the pairs of a multicolour text character with colour c.
inline void mc_text_colors(int colors[4], int b0, int b1, int b2, int c)
{
    colors[0] = b0;
    colors[1] = b1;
    colors[2] = b2;
    // Bit 3 of the colour marks the character as multicolour and is not part of the colour itself:
    // 13 selects colour 5.
    colors[3] = c & 7;
}

inline void mc_bitmap_colors(int colors[4], int b0, int v, int c)
{
    colors[0] = b0;
    // A video byte of 0x5A gives colour 5 for pair 01 and colour 10 for pair 10.
    colors[1] = (v >> 4) & 15;
    colors[2] = v & 15;
    colors[3] = c & 15;
}

}  // namespace

// --- Tables --------------------------------------------------------------

void vicii_draw_build_tables()
{
    // The translated values are copied into hires_pixels, so a later change to pixel_table has no
    // effect on hires drawing until this runs again.
    const BYTE *table = vicii.raster.pixel_table;
    for (int f = 0; f < 16; f++) {
        for (int b = 0; b < 16; b++) {
            for (int n = 0; n < 16; n++) {
                for (int i = 0; i < 4; i++) {
                    // Bit 3 is the leftmost pixel: nibble 5 (0101) gives background, foreground,
                    // background, foreground.
                    hires_pixels[f][b][n][i] = (n & (8 >> i)) ? table[f] : table[b];
                }
            }
        }
    }
    for (int v = 0; v < 256; v++) {
        BYTE mask = 0;
        for (int i = 0; i < 4; i++) {
            const int pair = (v >> (6 - 2 * i)) & 3;
            byte_pairs[v][i] = static_cast<BYTE>(pair);
            // Only the upper bit of a pair makes it foreground, so 01 counts as background
            // although it has its own colour. For 0x1B the last two pairs set 0x0c and 0x03,
            // giving a mask of 0x0f.
            if (pair & 2) {
                mask |= static_cast<BYTE>(0xc0 >> (2 * i));
            }
        }
        mc_foreground[v] = mask;
    }
}

void vicii_draw_init_tables()
{
    // Built once directly, so the tables are valid even if the palette never changes after this.
    vicii_draw_build_tables();
    raster_set_palette_changed_callback(&vicii.raster, vicii_draw_build_tables);
}

void vicii_draw_register_modes()
{
    raster_modes_t *modes = vicii.raster.modes;
    // Without a mode table there is nothing to register. vicii_draw_init still goes on to build
    // the tables.
    if (modes == nullptr) {
        return;
    }
    raster_modes_set(modes, VICII_NORMAL_TEXT_MODE, vicii_draw_text_fill_cache,
                     vicii_draw_text_line_cached, vicii_draw_text_line, vicii_draw_background,
                     vicii_draw_text_foreground);
    raster_modes_set(modes, VICII_MULTICOLOR_TEXT_MODE, vicii_draw_mc_text_fill_cache,
                     vicii_draw_mc_text_line_cached, vicii_draw_mc_text_line,
                     vicii_draw_background, vicii_draw_mc_text_foreground);
    raster_modes_set(modes, VICII_HIRES_BITMAP_MODE, vicii_draw_hires_bitmap_fill_cache,
                     vicii_draw_hires_bitmap_line_cached, vicii_draw_hires_bitmap_line,
                     vicii_draw_background, vicii_draw_hires_bitmap_foreground);
    raster_modes_set(modes, VICII_MULTICOLOR_BITMAP_MODE, vicii_draw_mc_bitmap_fill_cache,
                     vicii_draw_mc_bitmap_line_cached, vicii_draw_mc_bitmap_line,
                     vicii_draw_background, vicii_draw_mc_bitmap_foreground);
    raster_modes_set(modes, VICII_EXTENDED_TEXT_MODE, vicii_draw_ext_text_fill_cache,
                     vicii_draw_ext_text_line_cached, vicii_draw_ext_text_line,
                     vicii_draw_background, vicii_draw_ext_text_foreground);
    // The invalid modes share one set of functions. The loop relies on their mode numbers being
    // consecutive.
    for (int mode = VICII_ILLEGAL_TEXT_MODE; mode <= VICII_ILLEGAL_BITMAP_MODE_2; mode++) {
        raster_modes_set(modes, mode, vicii_draw_illegal_fill_cache,
                         vicii_draw_illegal_line_cached, vicii_draw_illegal_line,
                         vicii_draw_background, vicii_draw_illegal_foreground);
    }
    raster_modes_set(modes, VICII_IDLE_MODE, vicii_draw_idle_fill_cache,
                     vicii_draw_idle_line_cached, vicii_draw_idle_line, vicii_draw_background,
                     vicii_draw_idle_foreground);
    raster_modes_set_idle_mode(modes, VICII_IDLE_MODE);
}

void vicii_draw_init()
{
    vicii_draw_register_modes();
    vicii_draw_init_tables();
}

void vicii_draw_background(int xs, int xe)
{
    // Unlike the other range functions, this one takes pixels, not columns, so it clamps to the
    // screen width and can cover the borders.
    raster_t &r = ras();
    xs = std::max(xs, 0);
    xe = std::min(xe, r.geometry.screen_width - 1);
    if (xs > xe || r.frame_buffer_ptr == nullptr) {
        return;
    }
    std::memset(r.frame_buffer_ptr + xs, r.pixel_table[r.xsmooth_color & 0xff],
                static_cast<size_t>(xe - xs + 1));
}

// --- 0 text ----------------------------------------------------------------
//
// Cache: background_data[0] B0, the character-generator pointer,
// foreground_data character bytes, color_data_1 colour nibbles.

void vicii_draw_text_line()
{
    raster_t &r = ras();
    // Read once, so the whole line has one background; a change in the middle of a line goes
    // through the foreground function instead.
    const int b0 = r.background_color;
    for (int k = 0; k < text_columns; k++) {
        const BYTE data = char_byte(k);
        draw_hires(column_ptr(k), data, vicii.cbuf[k], b0);
        // In hires modes a set bit is a foreground pixel, so the data byte serves as the mask byte
        // unchanged.
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

void vicii_draw_text_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    for (int k = xs; k <= xe; k++) {
        const BYTE data = char_byte(k);
        // Only set bits are drawn, so the character backgrounds are the ones filled in beforehand
        // and B0 is not needed.
        draw_hires_set_bits(column_ptr(k), data, vicii.cbuf[k]);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

int vicii_draw_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    bool whole = forced != 0;
    // The call stands to the left of || so that the new background is recorded even when the
    // update is already forced.
    whole = line_value_changed(cache->background_data[0],
                               static_cast<BYTE>(ras().background_color & 15)) ||
            whole;
    // A new pointer redraws the whole line, even if the bytes it leads to happen to be the same.
    if (cache->chargen_ptr != vicii.chargen_ptr) {
        cache->chargen_ptr = vicii.chargen_ptr;
        whole = true;
    }
    // The order of the areas must match the indexes the lambda fills: v[0] is compared with and
    // stored in foreground_data, v[1] in color_data_1.
    BYTE *const areas[2] = {cache->foreground_data, cache->color_data_1};
    const bool changed = update_columns(areas, xs, xe, whole, [](int k, BYTE *v) {
        v[0] = char_byte(k);
        v[1] = color_nibble(k);
    });
    return fill_result(cache, changed);
}

void vicii_draw_text_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    // Data and colours come from the entry, so fill_cache must have brought it up to date first.
    const int b0 = cache->background_data[0];
    for (int k = xs; k <= xe; k++) {
        const BYTE data = cache->foreground_data[k];
        draw_hires(column_ptr(k), data, cache->color_data_1[k], b0);
        // The mask goes into the entry, not the raster's own mask, so it stays with the recorded
        // line.
        cache->gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

// --- 1 multicolour text ------------------------------------------------------
//
// Cache: background_data[0-2] B0-B2, the character-generator pointer,
// foreground_data character bytes, color_data_1 colour nibbles.

namespace {

inline void mc_text_column(BYTE *p, BYTE *mask, int data, int c, int b0, int b1, int b2)
{
    // Bit 3 of the colour nibble picks the format for each character: 0x0D is multicolour with
    // colour 5, and 0x05 is hires in colour 5. Both kinds can stand side by side on a line.
    if (c & 8) {
        int colors[4];
        mc_text_colors(colors, b0, b1, b2, c);
        draw_mc(p, data, colors);
        *mask = mc_foreground[data];
    } else {
        draw_hires(p, data, c & 7, b0);
        *mask = static_cast<BYTE>(data);
    }
}

}  // namespace

void vicii_draw_mc_text_line()
{
    raster_t &r = ras();
    // All three backgrounds are fetched once for the line, as any multicolour character may use
    // them.
    const int b0 = background(0), b1 = background(1), b2 = background(2);
    for (int k = 0; k < text_columns; k++) {
        mc_text_column(column_ptr(k), &r.gfx_msk[VICII_DRAW_MASK_OFFSET + k], char_byte(k),
                       vicii.cbuf[k], b0, b1, b2);
    }
}

void vicii_draw_mc_text_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    const int b0 = background(0), b1 = background(1), b2 = background(2);
    for (int k = xs; k <= xe; k++) {
        const BYTE data = char_byte(k);
        const int c = vicii.cbuf[k];
        BYTE *p = column_ptr(k);
        // The same choice as in mc_text_column, but background pixels are left alone: pair 00 in
        // multicolour, clear bits in hires.
        if (c & 8) {
            int colors[4];
            mc_text_colors(colors, b0, b1, b2, c);
            draw_mc_set_pairs(p, data, colors);
            r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = mc_foreground[data];
        } else {
            draw_hires_set_bits(p, data, c & 7);
            r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
        }
    }
}

int vicii_draw_mc_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    bool whole = forced != 0;
    for (int i = 0; i < 3; i++) {
        // Calling line_value_changed first makes sure all three colours are recorded. If the first
        // change ended the evaluation, a stale B1 or B2 would be drawn from the entry.
        whole = line_value_changed(cache->background_data[i], static_cast<BYTE>(background(i))) ||
                whole;
    }
    if (cache->chargen_ptr != vicii.chargen_ptr) {
        cache->chargen_ptr = vicii.chargen_ptr;
        whole = true;
    }
    BYTE *const areas[2] = {cache->foreground_data, cache->color_data_1};
    const bool changed = update_columns(areas, xs, xe, whole, [](int k, BYTE *v) {
        v[0] = char_byte(k);
        v[1] = color_nibble(k);
    });
    return fill_result(cache, changed);
}

void vicii_draw_mc_text_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    const BYTE *b = cache->background_data;
    for (int k = xs; k <= xe; k++) {
        // The full nibble is recorded, including bit 3, so the entry alone is enough to choose
        // between multicolour and hires.
        mc_text_column(column_ptr(k), &cache->gfx_msk[VICII_DRAW_MASK_OFFSET + k],
                       cache->foreground_data[k], cache->color_data_1[k], b[0], b[1], b[2]);
    }
}

// --- 2 hires bitmap ------------------------------------------------------------
//
// Cache: color_data_1 and color_data_2 the upper and lower nibbles of the
// video bytes, foreground_data the bitmap bytes.

void vicii_draw_hires_bitmap_line()
{
    raster_t &r = ras();
    for (int k = 0; k < text_columns; k++) {
        const BYTE data = bitmap_byte(k);
        const int v = vicii.vbuf[k];
        // Each cell carries both its colours in the video byte: 0x1E draws set bits in colour 1
        // and clear bits in colour 14.
        draw_hires(column_ptr(k), data, v >> 4, v & 15);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

void vicii_draw_hires_bitmap_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    for (int k = xs; k <= xe; k++) {
        const BYTE data = bitmap_byte(k);
        const int v = vicii.vbuf[k];
        // Clear bits are drawn here as well, because their colour belongs to the cell and not to
        // the background filled in before.
        draw_hires(column_ptr(k), data, v >> 4, v & 15);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

int vicii_draw_hires_bitmap_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    BYTE *const areas[3] = {cache->color_data_1, cache->color_data_2, cache->foreground_data};
    // No colour register takes part in this mode, so only forced makes the whole line count as
    // changed.
    const bool changed = update_columns(areas, xs, xe, forced != 0, [](int k, BYTE *v) {
        v[0] = static_cast<BYTE>(vicii.vbuf[k] >> 4);
        v[1] = static_cast<BYTE>(vicii.vbuf[k] & 15);
        v[2] = bitmap_byte(k);
    });
    return fill_result(cache, changed);
}

void vicii_draw_hires_bitmap_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    for (int k = xs; k <= xe; k++) {
        const BYTE data = cache->foreground_data[k];
        draw_hires(column_ptr(k), data, cache->color_data_1[k], cache->color_data_2[k]);
        cache->gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

// --- 3 multicolour bitmap ------------------------------------------------------
//
// Cache: background_data[0] B0, color_data_1 and color_data_2 the nibbles of
// the video bytes, color_data_3 the colour nibbles, foreground_data the
// bitmap bytes.

void vicii_draw_mc_bitmap_line()
{
    raster_t &r = ras();
    const int b0 = background(0);
    for (int k = 0; k < text_columns; k++) {
        const BYTE data = bitmap_byte(k);
        int colors[4];
        // Pairs 01 and 10 take the nibbles of the video byte, and pair 11 the colour nibble. Only
        // pair 00 is shared by the whole line.
        mc_bitmap_colors(colors, b0, vicii.vbuf[k], vicii.cbuf[k]);
        draw_mc(column_ptr(k), data, colors);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = mc_foreground[data];
    }
}

void vicii_draw_mc_bitmap_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    const int b0 = background(0);
    for (int k = xs; k <= xe; k++) {
        const BYTE data = bitmap_byte(k);
        int colors[4];
        mc_bitmap_colors(colors, b0, vicii.vbuf[k], vicii.cbuf[k]);
        // Pairs 00 keep the background already in the buffer. b0 fills its slot in the array but
        // is not drawn.
        draw_mc_set_pairs(column_ptr(k), data, colors);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = mc_foreground[data];
    }
}

int vicii_draw_mc_bitmap_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    bool whole = forced != 0;
    // B0 is the one value shared by the line, so a change to it redraws all columns, even those
    // without a 00 pair.
    whole = line_value_changed(cache->background_data[0], static_cast<BYTE>(background(0))) ||
            whole;
    BYTE *const areas[4] = {cache->color_data_1, cache->color_data_2, cache->color_data_3,
                            cache->foreground_data};
    const bool changed = update_columns(areas, xs, xe, whole, [](int k, BYTE *v) {
        v[0] = static_cast<BYTE>(vicii.vbuf[k] >> 4);
        v[1] = static_cast<BYTE>(vicii.vbuf[k] & 15);
        v[2] = color_nibble(k);
        v[3] = bitmap_byte(k);
    });
    return fill_result(cache, changed);
}

void vicii_draw_mc_bitmap_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    const int b0 = cache->background_data[0];
    for (int k = xs; k <= xe; k++) {
        const BYTE data = cache->foreground_data[k];
        // The order matches mc_bitmap_colors: B0, upper nibble, lower nibble, colour nibble. The
        // nibbles were split when recorded, so no shifting is needed.
        int colors[4] = {b0, cache->color_data_1[k], cache->color_data_2[k],
                         cache->color_data_3[k]};
        draw_mc(column_ptr(k), data, colors);
        cache->gfx_msk[VICII_DRAW_MASK_OFFSET + k] = mc_foreground[data];
    }
}

// --- 4 extended-colour text --------------------------------------------------
//
// Cache: background_data[0-3] B0-B3, color_data_1 colour nibbles,
// color_data_2 video bytes, foreground_data character bytes.

void vicii_draw_ext_text_line()
{
    raster_t &r = ras();
    for (int k = 0; k < text_columns; k++) {
        const BYTE data = ext_char_byte(k);
        // The top two bits choose the background: 0xC5 draws character 5 over B3.
        draw_hires(column_ptr(k), data, vicii.cbuf[k], background(vicii.vbuf[k] >> 6));
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

void vicii_draw_ext_text_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    for (int k = xs; k <= xe; k++) {
        const BYTE data = ext_char_byte(k);
        const int v = vicii.vbuf[k];
        BYTE *p = column_ptr(k);
        // Codes below 0x40 use B0, so the filled background can stand and only set bits are drawn.
        // Higher codes have a background of their own, which must be painted too.
        if (v >= 0x40) {
            draw_hires(p, data, vicii.cbuf[k], background(v >> 6));
        } else {
            draw_hires_set_bits(p, data, vicii.cbuf[k]);
        }
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

int vicii_draw_ext_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    bool whole = forced != 0;
    for (int i = 0; i < 4; i++) {
        // All four colours are recorded before any column is compared, since the entry keeps only
        // a selector for each column and looks the colour up when drawn.
        whole = line_value_changed(cache->background_data[i], static_cast<BYTE>(background(i))) ||
                whole;
    }
    BYTE *const areas[3] = {cache->color_data_1, cache->color_data_2, cache->foreground_data};
    const bool changed = update_columns(areas, xs, xe, whole, [](int k, BYTE *v) {
        v[0] = color_nibble(k);
        // The whole video byte is kept because its top two bits select the background. A column is
        // therefore redrawn when its code changes, even if the character bytes are equal.
        v[1] = vicii.vbuf[k];
        v[2] = ext_char_byte(k);
    });
    return fill_result(cache, changed);
}

void vicii_draw_ext_text_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    const BYTE *b = cache->background_data;
    for (int k = xs; k <= xe; k++) {
        const BYTE data = cache->foreground_data[k];
        draw_hires(column_ptr(k), data, cache->color_data_1[k], b[cache->color_data_2[k] >> 6]);
        cache->gfx_msk[VICII_DRAW_MASK_OFFSET + k] = data;
    }
}

// --- 5-7 invalid modes ---------------------------------------------------------

void vicii_draw_illegal_line()
{
    raster_t &r = ras();
    draw_black(0, last_column);
    // The mask is cleared along with the pixels; otherwise sprites would meet foreground left over
    // from an earlier line.
    std::memset(r.gfx_msk + VICII_DRAW_MASK_OFFSET, 0, text_columns);
}

// Only the columns drawn lose their foreground: columns drawn before a
// mid-line switch keep theirs.
void vicii_draw_illegal_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    draw_black(xs, xe);
    std::memset(ras().gfx_msk + VICII_DRAW_MASK_OFFSET + xs, 0, static_cast<size_t>(xe - xs + 1));
}

int vicii_draw_illegal_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    // The picture depends on no data, so nothing is recorded or compared, and an unforced line
    // always counts as unchanged.
    if (forced) {
        *xs = 0;
        *xe = last_column;
    }
    return fill_result(cache, forced != 0);
}

void vicii_draw_illegal_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    draw_black(xs, xe);
    std::memset(cache->gfx_msk + VICII_DRAW_MASK_OFFSET + xs, 0,
                static_cast<size_t>(xe - xs + 1));
}

// --- 8 idle state ----------------------------------------------------------------
//
// Cache: background_data[0] the scroll-strip colour, foreground_data[0] the
// idle byte, color_data_1[0] 1 when the register mode is an invalid one.

namespace {

// This relies on the numbering, with the invalid modes placed after the valid ones. It looks at
// the register mode, which still matters while the idle state is drawn.
inline bool idle_black() { return ras().gfx_mode >= VICII_ILLEGAL_TEXT_MODE; }

void idle_columns(BYTE *mask, int xs, int xe, int idle, int bg, bool black)
{
    if (black) {
        draw_black(xs, xe);
    }
    for (int k = xs; k <= xe; k++) {
        if (!black) {
            draw_hires(column_ptr(k), idle, 0, bg);
        }
        // The idle byte goes into the mask even when the columns are black, so invisible pixels
        // still act as foreground. The invalid modes outside the idle state clear the mask
        // instead.
        mask[VICII_DRAW_MASK_OFFSET + k] = static_cast<BYTE>(idle);
    }
}

}  // namespace

void vicii_draw_idle_line()
{
    // Clear bits take the scroll-strip colour, not the background register, and set bits are
    // colour 0.
    idle_columns(ras().gfx_msk, 0, last_column, vicii.idle_data & 0xff, ras().xsmooth_color,
                 idle_black());
}

void vicii_draw_idle_foreground(int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    raster_t &r = ras();
    const int idle = vicii.idle_data & 0xff;
    for (int k = xs; k <= xe; k++) {
        draw_hires_set_bits(column_ptr(k), idle, 0);
        r.gfx_msk[VICII_DRAW_MASK_OFFSET + k] = static_cast<BYTE>(idle);
    }
}

int vicii_draw_idle_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced)
{
    bool changed = forced != 0;
    // Each of the three calls comes before its ||, so all values are recorded even when an earlier
    // one has already changed.
    changed = line_value_changed(cache->background_data[0],
                                 static_cast<BYTE>(ras().xsmooth_color & 15)) ||
              changed;
    // One byte repeats across the whole line, so only element 0 of the area is used.
    changed = line_value_changed(cache->foreground_data[0], static_cast<BYTE>(vicii.idle_data)) ||
              changed;
    changed = line_value_changed(cache->color_data_1[0], idle_black() ? 1 : 0) || changed;
    // The line is redrawn whole or not at all, as each of the three values affects every column.
    if (changed) {
        *xs = 0;
        *xe = last_column;
    }
    return fill_result(cache, changed);
}

void vicii_draw_idle_line_cached(raster_cache_t *cache, int xs, int xe)
{
    if (!clamp_columns(xs, xe)) {
        return;
    }
    // The recorded flag decides whether the line is black, so a later change of register mode does
    // not affect drawing from this entry.
    idle_columns(cache->gfx_msk, xs, xe, cache->foreground_data[0], cache->background_data[0],
                 cache->color_data_1[0] != 0);
}

void vicii_draw_reset_for_tests()
{
    // With the tables at zero, hires columns come out as value 0 and multicolour masks are empty
    // until vicii_draw_build_tables runs again. The registered modes and palette callback are left
    // in place.
    std::memset(hires_pixels, 0, sizeof hires_pixels);
    std::memset(byte_pairs, 0, sizeof byte_pairs);
    std::memset(mc_foreground, 0, sizeof mc_foreground);
}
