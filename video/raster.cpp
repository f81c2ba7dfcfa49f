// The raster engine.

#include "video/raster.h"
#include "video/raster_internal.h"

#include <allegro.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/main.h"
#include "core/util.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "frontend/statusbar.h"
#include "video/palette.h"
#include "video/screenshot.h"

namespace {

// A link in the list of realized rasters. It refers to its raster without owning it.
struct realized_node_t {
    raster_t *raster;
    realized_node_t *next;
};

// raster_realize appends here, raster_free unlinks and raster_rebuild_canvases walks the list, so
// a raster has to leave it before its memory goes.
realized_node_t *raster_realized_list = nullptr;

// In either mode no frame buffer is made, and raster_emulate_line only counts lines and applies
// changes.
bool drawing_disabled() { return console_mode || sidplayer_mode; }

// Tests both, since a mode flag may be set after the buffer was made. The drawing helpers write
// through frame_buffer_ptr without a test and rely on this having been true.
bool has_frame_buffer(const raster_t *raster)
{
    return raster->frame_buffer != nullptr && !drawing_disabled();
}

// --- change lists ------------------------------------------------------

inline void apply_change(const raster_change_t &change)
{
    // The value travels as intptr_t in both cases; kind decides how many bytes are written to the
    // address.
    if (change.kind == RASTER_CHANGE_INT) {
        *static_cast<int *>(change.address) = static_cast<int>(change.value);
    } else {
        // The target is a pointer variable of a type not known here. Copying its bytes avoids
        // writing to it as a void *, which the aliasing rules do not allow.
        void *pointer = reinterpret_cast<void *>(change.value);
        std::memcpy(change.address, &pointer, sizeof pointer);
    }
}

// Changes stay in the order in which they were added. The drawing loops go from left to right, so
// callers should add them by rising position; one that lies further left only takes effect from
// the point drawing has reached.
void changes_add(raster_changes_t *changes, int position, int kind, void *address,
                 intptr_t value)
{
    int count = changes->count;
    if (count > 0) {
        raster_change_t &last = changes->actions[count - 1];
        // Only the last entry is compared. Two writes to one address at position 40, first 2 and
        // then 5, leave one entry with 5; a write to another address between them keeps both, so
        // the order across addresses is preserved.
        if (last.position == position && last.address == address && last.kind == kind) {
            // Nothing can see the earlier value: it is replaced.
            last.value = value;
            return;
        }
    }
    if (count >= RASTER_CHANGES_MAX) {
        // More writes in one line than the list holds: the queued ones take
        // effect now, in their order, and the list starts again.
        raster_changes_apply_all(changes);
        // The list's own count is already 0. This copy must follow, or the new entry would land
        // behind the end of the array.
        count = 0;
    }
    raster_change_t &entry = changes->actions[count];
    entry.position = position;
    entry.kind = kind;
    entry.address = address;
    entry.value = value;
    changes->count = count + 1;
}

// For lines that are not drawn piece by piece. changes_next_line is left out, because finish_line
// applies it when the line is over.
inline void apply_and_empty(raster_t *raster)
{
    raster_changes_apply_all(&raster->changes_background);
    raster_changes_apply_all(&raster->changes_foreground);
    raster_changes_apply_all(&raster->changes_border);
    raster->have_changes = 0;
}

// --- frame buffer ------------------------------------------------------

int frame_buffer_row_bytes(const raster_t *raster)
{
    // The offscreen border is scaled like the picture: width 384, border 32 and pixel_width 2 give
    // (384 + 32) * 2 = 832 bytes. The padding is not included; the allocations add it.
    return (raster->geometry.screen_width + raster->geometry.extra_offscreen_border) *
           raster->pixel_width;
}

// Expects a row of the bitmap, not a raster line; set_line_pointer does the multiplication by
// pixel_height.
BYTE *line_pointer(const raster_t *raster, int frame_buffer_line)
{
    BITMAP *fb = raster->frame_buffer;
    if (fb == nullptr) {
        return nullptr;
    }
    // A row outside the bitmap falls back to row 0, so the pointer stays inside it while counter
    // and bitmap do not match.
    if (frame_buffer_line < 0 || frame_buffer_line >= fb->h) {
        frame_buffer_line = 0;
    }
    return fb->line[frame_buffer_line] + raster->geometry.extra_offscreen_border;
}

// Has to follow each change of the line counter, the pixel height or the buffer, since drawing
// goes through the stored pointer.
void set_line_pointer(raster_t *raster)
{
    raster->frame_buffer_ptr =
        line_pointer(raster, static_cast<int>(raster->current_line) * raster->pixel_height);
}

void clear_frame_buffer(raster_t *raster)
{
    // The fill value is colour 0 after translation, so pixel_table has to be up to date before a
    // clear.
    if (has_frame_buffer(raster)) {
        canvas_frame_buffer_clear(raster->frame_buffer, raster->pixel_table[0]);
    }
}

// Frame buffer and line buffer for the current sizes. 0, or -1 when the
// frame buffer cannot be made (it is then absent).
int realloc_frame_buffer(raster_t *raster)
{
    // Both pointers are cleared at once, so that a failure further down leaves nothing that leads
    // into freed memory.
    canvas_frame_buffer_free(raster->frame_buffer);
    raster->frame_buffer = nullptr;
    raster->frame_buffer_ptr = nullptr;
    // Having no buffer is the intended state here and counts as success, so callers go on to make
    // the line buffer.
    if (drawing_disabled()) {
        return 0;
    }
    // A raster that has no size yet still gets a bitmap of at least one pixel each way.
    int width = std::max(1, frame_buffer_row_bytes(raster) + RASTER_ROW_PADDING * raster->pixel_width);
    int height = std::max(1, raster->geometry.screen_height * raster->pixel_height);
    BITMAP *fb = nullptr;
    if (canvas_frame_buffer_alloc(&fb, width, height) < 0 || fb == nullptr) {
        return -1;
    }
    raster->frame_buffer = fb;
    clear_frame_buffer(raster);
    set_line_pointer(raster);
    return 0;
}

void realloc_line_buffer(raster_t *raster)
{
    // This scratch row is as wide as a frame buffer row, because the same sprite callback draws
    // into either.
    free(raster->line_buffer);
    size_t size = static_cast<size_t>(std::max(0, frame_buffer_row_bytes(raster))) +
                  static_cast<size_t>(RASTER_ROW_PADDING * raster->pixel_width);
    raster->line_buffer = static_cast<BYTE *>(xcalloc(size, 1));
}

void rebuild_wide_tables(raster_t *raster)
{
    // Repeats the translated byte, so 0x12 becomes 0x1212 and 0x12121212. Equal bytes make the
    // machine's byte order irrelevant. This has to run again whenever pixel_table changes.
    for (int i = 0; i < 256; i++) {
        BYTE v = raster->pixel_table[i];
        raster->pixel_table_double[i] = static_cast<WORD>(v | v << 8);
        raster->pixel_table_quad[i] = static_cast<DWORD>(v) * 0x01010101u;
    }
}

void free_cache(raster_t *raster)
{
    // The null pointer that follows tells raster_set_geometry to build a new array and
    // raster_emulate_line not to draw.
    free(raster->cache);
    raster->cache = nullptr;
}

// --- drawing helpers (hot path) ----------------------------------------

// Fills raster pixels xs..xe of the current line, cut to the line.
inline void fill_pixels(raster_t *raster, int xs, int xe, int color)
{
    // Both ends are inclusive, and an empty range is normal, as callers pass start + count - 1
    // with a count of 0. With pixel_width 2, the range -4..9 is cut to 0..9 and fills 20 bytes.
    int last = raster->geometry.screen_width - 1;
    if (xs < 0) {
        xs = 0;
    }
    if (xe > last) {
        xe = last;
    }
    if (xe < xs) {
        return;
    }
    int pw = raster->pixel_width;
    // The mask keeps the index inside the 256 table entries, whatever int a change has stored as a
    // colour.
    std::memset(raster->frame_buffer_ptr + xs * pw, raster->pixel_table[color & 0xff],
                static_cast<size_t>((xe - xs + 1) * pw));
}

inline void add_line_to_area(raster_t *raster, int line)
{
    raster_area_t &area = raster->update_area;
    int last_x = raster->geometry.screen_width - 1;
    if (area.is_null) {
        area.xs = 0;
        area.ys = line;
        area.xe = last_x;
        area.ye = line;
        area.is_null = 0;
    } else {
        area.xs = 0;
        area.xe = std::max(area.xe, last_x);
        area.ye = line;
    }
}

inline void draw_sprites(raster_t *raster, BYTE *line, BYTE *mask)
{
    raster_sprite_status_t *status = raster->sprite_status;
    if (status != nullptr && status->draw_function != nullptr) {
        status->draw_function(line, mask);
    }
}

// Lets the sprite callback run for lines that show no sprites, while the frame buffer keeps its
// pixels. raster_init has zeroed the mask passed here.
inline void draw_sprites_into_line_buffer(raster_t *raster)
{
    if (raster->line_buffer == nullptr) {
        return;
    }
    draw_sprites(raster,
                 raster->line_buffer +
                     (raster->geometry.extra_offscreen_border / 2) * raster->pixel_width,
                 raster->zero_gfx_msk);
}

// With two pages, each copy reaches only one of them, and a line drawn for one page is missing on
// the other. Lines are therefore redrawn in each frame instead of being left out as unchanged.
inline bool page_flipping(const raster_t *raster)
{
    return raster->canvas != nullptr && raster->canvas->page_flipping;
}

// The idle state replaces gfx_mode unless idle_mode is negative. An index outside the table gives
// null; callers then leave out the mode's callbacks but still draw sprites and borders.
inline const raster_mode_def_t *current_mode(const raster_t *raster)
{
    const raster_modes_t *modes = raster->modes;
    if (modes == nullptr) {
        return nullptr;
    }
    int mode = raster->draw_idle_state && modes->idle_mode >= 0 ? modes->idle_mode
                                                                 : raster->gfx_mode;
    if (mode < 0 || mode >= modes->num_modes) {
        return nullptr;
    }
    return &modes->modes[mode];
}

// The same choice as in current_mode without the range check, as the number only serves as part of
// the cache key.
inline int current_mode_index(const raster_t *raster)
{
    const raster_modes_t *modes = raster->modes;
    if (modes != nullptr && raster->draw_idle_state && modes->idle_mode >= 0) {
        return modes->idle_mode;
    }
    return raster->gfx_mode;
}

// The strip uncovered by horizontal scrolling and open side borders, in the
// scroll colour.
inline void fill_xsmooth_and_open_borders(raster_t *raster)
{
    const raster_geometry_t &g = raster->geometry;
    // With gfx_x 32, gfx_width 320 and xsmooth 3 the strip is 32..34. An open left border widens
    // it to 0..34, and an open right one adds 355 to the end of the line. With xsmooth 0 the strip
    // is empty.
    fill_pixels(raster, g.gfx_x, g.gfx_x + raster->xsmooth - 1, raster->xsmooth_color);
    if (raster->open_left_border) {
        fill_pixels(raster, 0, g.gfx_x + raster->xsmooth - 1, raster->xsmooth_color);
    }
    if (raster->open_right_border) {
        fill_pixels(raster, g.gfx_x + g.gfx_width + raster->xsmooth, g.screen_width - 1,
                    raster->xsmooth_color);
    }
}

// display_xstart is the first pixel inside the display and display_xstop the first one behind it:
// 32 and 352 on a line of 384 fill 0..31 and 352..383. An open side is left alone, so what was
// drawn there stays visible.
inline void fill_closed_borders(raster_t *raster)
{
    if (!raster->open_left_border) {
        fill_pixels(raster, 0, raster->display_xstart - 1, raster->border_color);
    }
    if (!raster->open_right_border) {
        fill_pixels(raster, raster->display_xstop, raster->geometry.screen_width - 1,
                    raster->border_color);
    }
}

// Compares the sprites of the line with the entry and stores them; true when
// any of them changed.
bool update_sprite_cache(raster_t *raster, raster_cache_t *entry)
{
    raster_sprite_status_t *status = raster->sprite_status;
    if (status == nullptr) {
        return false;
    }
    // The loop goes on after the first difference, because the entry must hold the complete sprite
    // state of this line for the next frame.
    bool changed = false;
    int n = std::min(status->num_sprites, RASTER_MAX_SPRITES);
    entry->num_sprites = n;
    for (int i = 0; i < n; i++) {
        const raster_sprite_t &sprite = status->sprites[i];
        raster_sprite_cache_t &cached = entry->sprites[i];
        int bit = 1 << i;
        // On the line are the sprites the sprite callback draws: those with
        // DMA. An enabled sprite without DMA here shows nothing, whatever
        // stale data its buffer holds.
        if (status->dma_msk & bit) {
            entry->sprite_mask |= bit;
            DWORD data = status->sprite_data != nullptr ? status->sprite_data[i] : 0;
            if (!cached.visible || cached.x != sprite.x || cached.x_expanded != sprite.x_expanded ||
                cached.multicolor != sprite.multicolor || cached.c1 != status->mc_sprite_color_1 ||
                cached.c2 != status->mc_sprite_color_2 || cached.c3 != sprite.color ||
                cached.in_background != sprite.in_background || cached.data != data) {
                changed = true;
            }
            cached.visible = 1;
            cached.x = sprite.x;
            cached.x_expanded = sprite.x_expanded;
            cached.multicolor = sprite.multicolor;
            cached.c1 = status->mc_sprite_color_1;
            cached.c2 = status->mc_sprite_color_2;
            cached.c3 = sprite.color;
            cached.in_background = sprite.in_background;
            cached.data = data;
        } else if (cached.visible) {
            // A sprite that has left the line must be erased, so this counts as a change. Its old
            // values remain in the entry, but visible = 0 forces a change when it returns.
            cached.visible = 0;
            entry->sprite_mask &= ~bit;
            changed = true;
        }
    }
    return changed;
}

bool have_sprites(const raster_t *raster)
{
    return raster->sprite_status != nullptr && raster->sprite_status->num_sprites > 0;
}

void draw_sprites_for_entry(raster_t *raster, raster_cache_t *entry)
{
    raster_sprite_status_t *status = raster->sprite_status;
    if (status == nullptr || status->draw_function == nullptr) {
        return;
    }
    // Drawn over the graphics, so the mode's callbacks must have run. The collision results are
    // copied into the entry, from where a later cache hit can restore them without drawing.
    status->draw_function(raster->frame_buffer_ptr, entry->gfx_msk);
    entry->sprite_sprite_collisions = status->sprite_sprite_collisions;
    entry->sprite_background_collisions = status->sprite_background_collisions;
}

// A line that is all border (the vertical border, or the display blanked).
// Returns true when it was drawn.
bool draw_border_line(raster_t *raster, raster_cache_t *entry, int line)
{
    bool drawn = false;
    // A plain border line is skipped if the entry already describes the same one. The cast
    // matters: the entry holds a BYTE, and a larger int would never compare equal to it.
    if (!raster->have_changes) {
        if (page_flipping(raster) || raster->dont_cache || entry->is_dirty || !entry->blank ||
            entry->border_color != static_cast<BYTE>(raster->border_color)) {
            entry->border_color = static_cast<BYTE>(raster->border_color);
            entry->blank = 1;
            entry->is_dirty = 0;
            fill_pixels(raster, 0, raster->geometry.screen_width - 1, raster->border_color);
            add_line_to_area(raster, line);
            drawn = true;
        }
    } else {
        // These changes cannot be seen in a border line, but later lines depend on the values, so
        // they are applied in one go.
        raster_changes_apply_all(&raster->changes_background);
        raster_changes_apply_all(&raster->changes_foreground);
        raster_changes_t &border = raster->changes_border;
        int x = 0;
        for (int i = 0; i < border.count; i++) {
            const raster_change_t &change = border.actions[i];
            // The fill includes the position of the change, and the next fill starts there again
            // and paints over it. Changes at 100 and 200 fill 0..100, 100..200 and 200 to the end,
            // so pixel 100 ends up in the new colour.
            fill_pixels(raster, x, change.position, raster->border_color);
            apply_change(change);
            if (change.position > x) {
                x = change.position;
            }
        }
        border.count = 0;
        fill_pixels(raster, x, raster->geometry.screen_width - 1, raster->border_color);
        raster->have_changes = 0;
        // No single colour describes this line. Storing 255 makes the next comparison fail for any
        // other border colour.
        entry->border_color = 255;
        entry->blank = 1;
        add_line_to_area(raster, line);
        drawn = true;
    }
    // Runs even when the border itself was left as it was, so the sprite callback is not skipped.
    draw_sprites_into_line_buffer(raster);
    return drawn;
}

// A graphics line with changes inside it, drawn piecewise between them.
void draw_line_with_changes(raster_t *raster, const raster_mode_def_t *mode,
                            raster_cache_t *entry, int line)
{
    // The layers follow each other from back to front: background, foreground, sprites, border.
    // Each list of changes is walked from the left for its own layer.
    const raster_geometry_t &g = raster->geometry;

    raster_changes_t &background = raster->changes_background;
    int x = 0;
    for (int i = 0; i < background.count; i++) {
        const raster_change_t &change = background.actions[i];
        // A change at 100 first draws 0..99 with the old values and then takes effect. Several
        // changes at one position draw nothing between them, and one beyond the line is applied
        // after its last pixel.
        int p = std::min(change.position, g.screen_width);
        if (p > x) {
            if (mode != nullptr && mode->draw_background != nullptr) {
                mode->draw_background(x, p - 1);
            }
            x = p;
        }
        apply_change(change);
    }
    background.count = 0;
    if (x < g.screen_width && mode != nullptr && mode->draw_background != nullptr) {
        mode->draw_background(x, g.screen_width - 1);
    }

    raster_changes_t &foreground = raster->changes_foreground;
    // Positions in this list count text columns, not pixels, so they are cut to text_columns.
    int c = 0;
    for (int i = 0; i < foreground.count; i++) {
        const raster_change_t &change = foreground.actions[i];
        int p = std::min(change.position, g.text_columns);
        if (p > c) {
            if (mode != nullptr && mode->draw_foreground != nullptr) {
                mode->draw_foreground(c, p - 1);
            }
            c = p;
        }
        apply_change(change);
        // A change of the mode itself takes effect for the following columns.
        mode = current_mode(raster);
    }
    foreground.count = 0;
    if (c < g.text_columns && mode != nullptr && mode->draw_foreground != nullptr) {
        mode->draw_foreground(c, g.text_columns - 1);
    }

    draw_sprites(raster, raster->frame_buffer_ptr, raster->gfx_msk);

    raster_changes_t &border = raster->changes_border;
    // One index serves both sides: the right border goes on where the left one stopped, so each
    // border change is applied once and in order.
    int i = 0;
    if (!raster->open_left_border) {
        // With display_xstart 32 and a change at 10, pixels 0..9 get the old colour and 10..31 the
        // new one.
        int pos = 0;
        for (; i < border.count && border.actions[i].position < raster->display_xstart; i++) {
            fill_pixels(raster, pos, border.actions[i].position - 1, raster->border_color);
            apply_change(border.actions[i]);
            pos = std::max(pos, border.actions[i].position);
        }
        fill_pixels(raster, pos, raster->display_xstart - 1, raster->border_color);
    } else {
        // Nothing is painted on an open side, yet the values must be applied, because the right
        // border and later lines use them.
        for (; i < border.count && border.actions[i].position < raster->display_xstart; i++) {
            apply_change(border.actions[i]);
        }
    }
    if (!raster->open_right_border) {
        // Changes up to and including display_xstop take effect before the right border begins.
        // With display_xstop 352 and a further change at 360, the old colour fills 352..359 and
        // the new one the rest.
        for (; i < border.count && border.actions[i].position <= raster->display_xstop; i++) {
            apply_change(border.actions[i]);
        }
        int pos = raster->display_xstop;
        for (; i < border.count; i++) {
            fill_pixels(raster, pos, border.actions[i].position - 1, raster->border_color);
            apply_change(border.actions[i]);
            pos = std::max(pos, border.actions[i].position);
        }
        fill_pixels(raster, pos, g.screen_width - 1, raster->border_color);
    } else {
        for (; i < border.count; i++) {
            apply_change(border.actions[i]);
        }
    }
    border.count = 0;
    raster->have_changes = 0;
    // The entry cannot describe a line with mixed values, so the line is marked for drawing in the
    // next frame, whatever the comparison would say.
    entry->is_dirty = 1;
    add_line_to_area(raster, line);
}

// A graphics line without changes, drawn only where it differs from the
// video cache. Returns true when the line was drawn.
bool draw_line_through_cache(raster_t *raster, const raster_mode_def_t *mode,
                             raster_cache_t *entry, int line)
{
    const raster_geometry_t &g = raster->geometry;
    const int n = line - g.gfx_y - raster->ysmooth - 1;
    const int mode_index = current_mode_index(raster);
    const BYTE border_color = static_cast<BYTE>(raster->border_color);
    const BYTE xsmooth_color = static_cast<BYTE>(raster->xsmooth_color);
    const bool sprites = have_sprites(raster);
    raster_sprite_status_t *status = raster->sprite_status;

    // Compares the settings of the line, not its content; one difference means a full redraw. The
    // content is checked afterwards by update_sprite_cache and fill_cache. A line stored with an
    // open border does not match, as both flags must be 0.
    bool hit = !entry->is_dirty && !raster->dont_cache && entry->n == n &&
               entry->xsmooth == raster->xsmooth && entry->gfx_mode == mode_index &&
               entry->blank == 0 && entry->ycounter == raster->ycounter &&
               entry->border_color == border_color &&
               entry->display_xstart == raster->display_xstart &&
               entry->display_xstop == raster->display_xstop && entry->open_left_border == 0 &&
               entry->open_right_border == 0 && entry->xsmooth_color == xsmooth_color;

    bool drawn = false;
    if (hit) {
        // This stores as well as compares, and it comes before fill_cache, which is told whether
        // sprites changed.
        bool sprites_changed = sprites && update_sprite_cache(raster, entry);
        // An empty range to begin with: 40 to -1 for 40 columns, where a miss begins with the full
        // 0..39. fill_cache gets the addresses and can change both ends.
        int xs = g.text_columns;
        int xe = -1;
        bool changed = false;
        if (mode != nullptr && mode->fill_cache != nullptr) {
            changed = mode->fill_cache(entry, &xs, &xe, sprites_changed ? 1 : 0) != 0;
        }
        if (raster->xsmooth > 0 && entry->xsmooth_color != xsmooth_color) {
            changed = true;
        }
        if (changed || sprites_changed) {
            if (mode != nullptr && mode->draw_line_cached != nullptr) {
                mode->draw_line_cached(entry, xs, xe);
            }
            fill_pixels(raster, g.gfx_x, g.gfx_x + raster->xsmooth - 1, raster->xsmooth_color);
            if (sprites) {
                draw_sprites_for_entry(raster, entry);
            } else if (raster->xsmooth > 0 && !raster->open_right_border) {
                fill_pixels(raster, g.gfx_x + g.gfx_width, g.gfx_x + g.gfx_width + 8,
                            raster->border_color);
            }
            // Comes after the sprites, so that a closed border covers whatever part of them
            // reaches into it.
            fill_closed_borders(raster);
            entry->xsmooth_color = xsmooth_color;
            add_line_to_area(raster, line);
            drawn = true;
        } else if (sprites && status != nullptr) {
            // Nothing is drawn, so the sprite callback does not run; the results of the last
            // drawing of this line are put back in its place.
            status->sprite_sprite_collisions = entry->sprite_sprite_collisions;
            status->sprite_background_collisions = entry->sprite_background_collisions;
        }
    } else {
        // A miss stores every setting compared above, so an unchanged line can hit in the next
        // frame.
        entry->n = n;
        entry->xsmooth = raster->xsmooth;
        entry->gfx_mode = mode_index;
        entry->blank = 0;
        entry->ycounter = raster->ycounter;
        entry->border_color = border_color;
        entry->display_xstart = raster->display_xstart;
        entry->display_xstop = raster->display_xstop;
        entry->open_left_border = raster->open_left_border;
        entry->open_right_border = raster->open_right_border;
        entry->xsmooth_color = xsmooth_color;
        fill_xsmooth_and_open_borders(raster);
        if (sprites) {
            // The answer is not needed, since the whole line is drawn, but the entry must hold the
            // present sprites for the next comparison.
            update_sprite_cache(raster, entry);
        }
        int xs = 0;
        int xe = g.text_columns - 1;
        if (mode != nullptr && mode->fill_cache != nullptr) {
            // The last argument has the value that reports changed sprites on a hit. The result is
            // ignored, because the line is drawn in any case.
            mode->fill_cache(entry, &xs, &xe, 1);
        }
        if (mode != nullptr && mode->draw_line_cached != nullptr) {
            mode->draw_line_cached(entry, xs, xe);
        }
        if (sprites) {
            draw_sprites_for_entry(raster, entry);
        } else if (raster->xsmooth > 0 && !raster->open_right_border) {
            fill_pixels(raster, g.gfx_x + g.gfx_width, g.gfx_x + g.gfx_width + 8,
                        raster->border_color);
        }
        fill_closed_borders(raster);
        add_line_to_area(raster, line);
        drawn = true;
    }
    // From here the entry and the row in the frame buffer agree, which is what a later hit relies
    // on.
    entry->is_dirty = 0;
    return drawn;
}

// A graphics line without changes, drawn whole (no cache, page flipping or
// an open side border).
void draw_line_plain(raster_t *raster, const raster_mode_def_t *mode, raster_cache_t *entry,
                     int line)
{
    // The order decides what covers what: strip and open borders, then graphics, sprites and
    // finally the closed borders.
    fill_xsmooth_and_open_borders(raster);
    if (mode != nullptr && mode->draw_line != nullptr) {
        mode->draw_line();
    }
    draw_sprites(raster, raster->frame_buffer_ptr, raster->gfx_msk);
    fill_closed_borders(raster);
    // Stores only part of the settings. An open border recorded here keeps draw_line_through_cache
    // from hitting on this entry, since it asks for both flags to be 0.
    entry->blank = 0;
    entry->is_dirty = 0;
    entry->border_color = static_cast<BYTE>(raster->border_color);
    entry->open_left_border = raster->open_left_border;
    entry->open_right_border = raster->open_right_border;
    entry->xsmooth_color = static_cast<BYTE>(raster->xsmooth_color);
    add_line_to_area(raster, line);
}

void doublescan_line(raster_t *raster)
{
    int next = static_cast<int>(raster->current_line) * raster->pixel_height + 1;
    if (next < raster->frame_buffer->h) {
        std::memcpy(raster->frame_buffer->line[next] + raster->geometry.extra_offscreen_border,
                    raster->frame_buffer_ptr,
                    static_cast<size_t>(raster->geometry.screen_width * raster->pixel_width));
    }
}

void end_of_frame(raster_t *raster)
{
    raster->current_line = 0;
    set_line_pointer(raster);
    // While dont_cache is set a repaint is still under way, so the whole viewport is copied rather
    // than the changed band. A skipped frame drew nothing and copies nothing.
    if (!raster->skip_frame) {
        if (raster->dont_cache) {
            raster_refresh_all(raster);
        } else {
            raster_refresh_changed_area(raster);
        }
    }
}

// The line counter moves on; at the end of the frame the picture is shown.
inline void next_line(raster_t *raster)
{
    raster->current_line++;
    if (raster->current_line >= static_cast<unsigned>(raster->geometry.screen_height)) {
        end_of_frame(raster);
    } else if (raster->frame_buffer_ptr != nullptr) {
        set_line_pointer(raster);
    }
}

inline void finish_line(raster_t *raster)
{
    // Called after next_line, so these changes come when the finished line has been drawn and, at
    // the end of a frame, copied to the screen.
    raster_changes_apply_all(&raster->changes_next_line);
    // A right border that was opened continues as the left border of the following line. It is
    // copied before it is cleared, and must be opened again for each line.
    raster->open_left_border = raster->open_right_border;
    raster->open_right_border = 0;
    if (raster->sprite_status != nullptr && raster->sprite_status->num_sprites > 0) {
        // The new mask is taken over only now, because update_sprite_cache reads dma_msk while the
        // line is drawn.
        raster->sprite_status->dma_msk = raster->sprite_status->new_dma_msk;
    }
    // Holds for one line only, unlike blank_enabled, which lasts until the display starts again.
    raster->blank_this_line = 0;
}

// --- copy to the screen ------------------------------------------------

// Copies a rectangle of the frame buffer, cut to both bitmaps; the frame
// buffer's width excludes the padding after each row.
void blit_clipped(raster_t *raster, BITMAP *dest, int sx, int sy, int dx, int dy, int w, int h)
{
    const int src_w = frame_buffer_row_bytes(raster);
    const int src_h = raster->frame_buffer->h;
    // Cutting one bitmap's side moves the other start along: sx -8, dx 0 and w 320 become sx 0, dx
    // 8 and w 312, so the picture keeps its place.
    if (sx < 0) {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0) {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    if (dx < 0) {
        w += dx;
        sx -= dx;
        dx = 0;
    }
    if (dy < 0) {
        h += dy;
        sy -= dy;
        dy = 0;
    }
    // The far edges are cut last, when the start points are final. A rectangle that lies wholly
    // outside ends with a width or height of 0 or less.
    w = std::min({w, src_w - sx, dest->w - dx});
    h = std::min({h, src_h - sy, dest->h - dy});
    if (w <= 0 || h <= 0) {
        return;
    }
    blit(raster->frame_buffer, dest, sx, sy, dx, dy, w, h);
}

// Source and destination in pixels of frame buffer and screen.
void copy_to_screen(raster_t *raster, int sx, int sy, int dx, int dy, int w, int h)
{
    // Allegro has no screen bitmap until a graphics mode is set.
    if (screen == nullptr) {
        return;
    }
    // Rows that would cover the status bar are dropped and the source start moves down by as many,
    // so the remaining picture does not shift. The height may fall below 0, which the next test
    // catches.
    if (statusbar_is_enabled() && dy < RASTER_STATUSBAR_HEIGHT) {
        int cut = RASTER_STATUSBAR_HEIGHT - dy;
        h -= cut;
        sy += cut;
        dy = RASTER_STATUSBAR_HEIGHT;
    }
    if (w <= 0 || h <= 0) {
        return;
    }
    canvas_t *canvas = raster->canvas;
    if (canvas != nullptr && canvas->page_flipping) {
        // Pages are drawn in their own coordinates, so the cut above keeps
        // the bar's rows of either page free.
        if (vga_poll_scroll()) {
            return;
        }
        int back = canvas->back_page & 1;
        BITMAP *page = canvas->page[back];
        if (page == nullptr) {
            return;
        }
        blit_clipped(raster, page, sx, sy, dx, dy, w, h);
        // The pages lie one above the other: page 0 starts at y = 0 and page 1 at the canvas
        // height. The scroll is requested after the copy, so that the page is complete when it is
        // shown; then the pages swap roles.
        vga_request_scroll(0, back * canvas->height);
        canvas->back_page = 1 - back;
    } else {
        blit_clipped(raster, screen, sx, sy, dx, dy, w, h);
    }
}

void init_cache_entries(raster_t *raster)
{
    int lines = std::max(0, raster->geometry.screen_height);
    // One slot is allocated even without lines, so that a null cache keeps meaning that none was
    // built.
    raster->cache = static_cast<raster_cache_t *>(xmalloc(sizeof(raster_cache_t) * (lines > 0 ? lines : 1)));
    for (int i = 0; i < lines; i++) {
        raster_cache_init(&raster->cache[i]);
    }
}

}  // namespace

// --- records -----------------------------------------------------------

raster_modes_t *raster_modes_new(int num_modes)
{
    auto *modes = static_cast<raster_modes_t *>(xmalloc(sizeof(raster_modes_t)));
    raster_modes_init(modes, num_modes);
    return modes;
}

// Does not free an earlier table, so the record must be a fresh one. The callbacks start as null,
// which the drawing code takes as nothing to draw.
void raster_modes_init(raster_modes_t *modes, int num_modes)
{
    num_modes = std::max(0, num_modes);
    modes->num_modes = num_modes;
    modes->modes = static_cast<raster_mode_def_t *>(
        xcalloc(static_cast<size_t>(num_modes > 0 ? num_modes : 1), sizeof(raster_mode_def_t)));
    // Mode 0 serves the idle state until raster_modes_set_idle_mode picks another one from the
    // table.
    modes->idle_mode = 0;
}

int raster_modes_set(raster_modes_t *modes, int index, raster_fill_cache_t fill_cache,
                     raster_draw_line_cached_t draw_line_cached, raster_draw_line_t draw_line,
                     raster_draw_background_t draw_background,
                     raster_draw_foreground_t draw_foreground)
{
    if (modes == nullptr || index < 0 || index >= modes->num_modes) {
        return -1;
    }
    raster_mode_def_t &mode = modes->modes[index];
    mode.fill_cache = fill_cache;
    mode.draw_line_cached = draw_line_cached;
    mode.draw_line = draw_line;
    mode.draw_background = draw_background;
    mode.draw_foreground = draw_foreground;
    return 0;
}

int raster_modes_set_idle_mode(raster_modes_t *modes, int index)
{
    if (modes == nullptr || index < 0 || index >= modes->num_modes) {
        return -1;
    }
    modes->idle_mode = index;
    return 0;
}

// Frees the record as well, so it has to come from raster_modes_new and not be a member or local
// variable.
void raster_modes_free(raster_modes_t *modes)
{
    if (modes != nullptr) {
        free(modes->modes);
        free(modes);
    }
}

raster_sprite_status_t *raster_sprite_status_new(int num_sprites)
{
    auto *status = static_cast<raster_sprite_status_t *>(xmalloc(sizeof(raster_sprite_status_t)));
    raster_sprite_status_init(status, num_sprites);
    return status;
}

void raster_sprite_status_init(raster_sprite_status_t *status, int num_sprites)
{
    std::memset(status, 0, sizeof *status);
    // A count out of range is cut here, while raster_init refuses it before it gets this far.
    num_sprites = std::clamp(num_sprites, 0, RASTER_MAX_SPRITES);
    status->num_sprites = num_sprites;
    if (num_sprites > 0) {
        status->sprites =
            static_cast<raster_sprite_t *>(xcalloc(static_cast<size_t>(num_sprites), sizeof(raster_sprite_t)));
        status->sprite_data_1 = static_cast<DWORD *>(xcalloc(static_cast<size_t>(num_sprites), sizeof(DWORD)));
        status->sprite_data_2 = static_cast<DWORD *>(xcalloc(static_cast<size_t>(num_sprites), sizeof(DWORD)));
        // These two only point at the arrays. raster_sprite_status_free goes by sprite_data_1 and
        // sprite_data_2, so it does not matter which array each of them points at by then.
        status->sprite_data = status->sprite_data_1;
        status->new_sprite_data = status->sprite_data_2;
    }
}

void raster_sprite_status_set_draw_function(raster_sprite_status_t *status,
                                            raster_sprite_draw_function_t function)
{
    if (status != nullptr) {
        status->draw_function = function;
    }
}

void raster_sprite_status_free(raster_sprite_status_t *status)
{
    if (status != nullptr) {
        free(status->sprites);
        free(status->sprite_data_1);
        free(status->sprite_data_2);
        free(status);
    }
}

raster_cache_t *raster_cache_new()
{
    auto *cache = static_cast<raster_cache_t *>(xmalloc(sizeof(raster_cache_t)));
    raster_cache_init(cache);
    return cache;
}

void raster_cache_init(raster_cache_t *cache)
{
    // An entry of zeros could pass for a real line; is_dirty makes sure that a new entry is drawn
    // before it is compared.
    std::memset(cache, 0, sizeof *cache);
    cache->is_dirty = 1;
}

raster_sprite_t *raster_sprite_new()
{
    auto *sprite = static_cast<raster_sprite_t *>(xmalloc(sizeof(raster_sprite_t)));
    raster_sprite_init(sprite);
    return sprite;
}

void raster_sprite_init(raster_sprite_t *sprite) { std::memset(sprite, 0, sizeof *sprite); }

raster_sprite_cache_t *raster_sprite_cache_new()
{
    auto *cache = static_cast<raster_sprite_cache_t *>(xmalloc(sizeof(raster_sprite_cache_t)));
    raster_sprite_cache_init(cache);
    return cache;
}

void raster_sprite_cache_init(raster_sprite_cache_t *sprite_cache)
{
    std::memset(sprite_cache, 0, sizeof *sprite_cache);
}

// --- change lists ------------------------------------------------------

void raster_changes_add_int(raster_changes_t *changes, int position, int *address, int value)
{
    changes_add(changes, position, RASTER_CHANGE_INT, address, value);
}

void raster_changes_add_ptr(raster_changes_t *changes, int position, void *address,
                            const void *value)
{
    changes_add(changes, position, RASTER_CHANGE_PTR, address,
                reinterpret_cast<intptr_t>(value));
}

void raster_changes_apply_all(raster_changes_t *changes)
{
    // Walks in the order of adding, so of two writes to one address the later one wins.
    int count = std::min(changes->count, RASTER_CHANGES_MAX);
    for (int i = 0; i < count; i++) {
        apply_change(changes->actions[i]);
    }
    changes->count = 0;
}

// --- the raster --------------------------------------------------------

raster_t *raster_new(int num_modes, int num_sprites)
{
    auto *raster = static_cast<raster_t *>(xmalloc(sizeof(raster_t)));
    // A failed raster_init has already released its parts, so only the record itself is left to
    // free.
    if (raster_init(raster, num_modes, num_sprites) < 0) {
        free(raster);
        return nullptr;
    }
    return raster;
}

int raster_init(raster_t *raster, int num_modes, int num_sprites)
{
    // Zeroed before the arguments are tested, so even a refused raster holds only null pointers.
    std::memset(raster, 0, sizeof *raster);
    if (num_modes < 0 || num_sprites < 0 || num_sprites > RASTER_MAX_SPRITES) {
        return -1;
    }
    // Sizes and offsets are multiplied by these two, so they must not stay 0.
    raster->pixel_width = 1;
    raster->pixel_height = 1;
    raster->modes = raster_modes_new(num_modes);
    raster->sprite_status = raster_sprite_status_new(num_sprites);
    if (!drawing_disabled()) {
        // A single row gives set_line_pointer something to point to until raster_set_geometry
        // makes the real buffer.
        if (canvas_frame_buffer_alloc(&raster->frame_buffer, 1 + RASTER_ROW_PADDING, 1) < 0) {
            raster->frame_buffer = nullptr;
            raster_modes_free(raster->modes);
            raster_sprite_status_free(raster->sprite_status);
            raster->modes = nullptr;
            raster->sprite_status = nullptr;
            return -1;
        }
    }
    raster_reset(raster);
    // Nothing is drawn yet, as the cache is only made by raster_set_geometry, and nothing is shown
    // before raster_set_enabled.
    raster->dont_cache = 1;
    raster->update_area.is_null = 1;
    return 0;
}

// Pending changes are dropped, not applied. Geometry, palette, pixel tables, cache and canvas stay
// as they are.
void raster_reset(raster_t *raster)
{
    raster->changes_background.count = 0;
    raster->changes_foreground.count = 0;
    raster->changes_border.count = 0;
    raster->changes_next_line.count = 0;
    raster->have_changes = 0;
    raster->current_line = 0;
    set_line_pointer(raster);
    raster->xsmooth = 0;
    raster->ysmooth = 0;
    raster->skip_frame = 0;
    raster->blank_enabled = 0;
    raster->blank_this_line = 0;
    raster->open_right_border = 0;
    raster->open_left_border = 0;
    raster->blank = 0;
    raster->draw_idle_state = 0;
    raster->ycounter = 0;
    raster->gfx_mode = 0;
}

void raster_set_geometry(raster_t *raster, int screen_width, int screen_height, int gfx_width,
                         int gfx_height, int text_columns, int text_rows, int gfx_x, int gfx_y,
                         int gfx_area_moves, int first_displayed_line, int last_displayed_line,
                         int extra_offscreen_border)
{
    raster_geometry_t &g = raster->geometry;
    screen_width = std::max(0, screen_width);
    screen_height = std::max(0, screen_height);
    extra_offscreen_border = std::max(0, extra_offscreen_border);

    // A frame buffer that could not be made before is tried again.
    const bool resized = screen_width != g.screen_width || screen_height != g.screen_height ||
                         extra_offscreen_border != g.extra_offscreen_border ||
                         (raster->frame_buffer == nullptr && !drawing_disabled()) ||
                         raster->line_buffer == nullptr;
    // The cache has one entry for each line, so only a new height needs a new array; its entries
    // all start dirty.
    if (screen_height != g.screen_height || raster->cache == nullptr) {
        free_cache(raster);
        g.screen_height = screen_height;
        init_cache_entries(raster);
    }
    g.screen_width = screen_width;
    g.screen_height = screen_height;
    g.extra_offscreen_border = extra_offscreen_border;
    // Done before the new buffer is made, because that sets the line pointer from the counter.
    if (raster->current_line >= static_cast<unsigned>(screen_height)) {
        raster->current_line = 0;
    }
    // If no buffer can be made, the old line buffer stays. It is not used then, as lines are not
    // drawn without a frame buffer, and the next call tries both again.
    if (resized && realloc_frame_buffer(raster) == 0) {
        realloc_line_buffer(raster);
    }
    g.gfx_width = gfx_width;
    g.gfx_height = gfx_height;
    // Limits the column ranges that are passed to the callbacks, whatever number the caller gives.
    g.text_columns = std::clamp(text_columns, 0, RASTER_CACHE_AREA_SIZE);
    g.text_rows = text_rows;
    g.gfx_x = gfx_x;
    g.gfx_y = gfx_y;
    g.gfx_area_moves = gfx_area_moves;
    g.first_displayed_line = first_displayed_line;
    g.last_displayed_line = last_displayed_line;
}

void raster_set_pixel_size(raster_t *raster, int width, int height)
{
    raster->pixel_width = std::max(1, width);
    raster->pixel_height = std::max(1, height);
    if (realloc_frame_buffer(raster) == 0) {
        realloc_line_buffer(raster);
    }
    // The new buffer is blank while cache entries may still match, so hits must be ruled out until
    // the lines are drawn again.
    raster_force_repaint(raster);
}

void raster_resize_viewport(raster_t *raster, int width, int height)
{
    const raster_geometry_t &g = raster->geometry;
    const int pw = raster->pixel_width;
    const int ph = raster->pixel_height;
    width = std::max(0, width);
    height = std::max(0, height);

    // A viewport of 400 for a raster of 384 shows all of it with 8 pixels on the left. A narrower
    // one has no offset, and first_x selects the left edge in raster pixels instead.
    if (width >= g.screen_width * pw) {
        raster->first_x = 0;
        raster->x_offset = (width - g.screen_width * pw) / 2;
    } else {
        raster->x_offset = 0;
        // If the graphics move, the middle of the screen is shown: 320 of 384 pixels start at 32.
        // Otherwise the graphics are centred: gfx_x 32, gfx_width 320 and a viewport of 340 start
        // at 22. A viewport no wider than the graphics starts at their left edge.
        if (g.gfx_area_moves) {
            raster->first_x = (g.screen_width - width / pw) / 2;
        } else if (width > g.gfx_width * pw) {
            raster->first_x = g.gfx_x - (width / pw - g.gfx_width) / 2;
        } else {
            raster->first_x = g.gfx_x;
        }
    }

    // The same scheme for the height. first_line and last_line also decide which lines
    // raster_emulate_line draws into the frame buffer.
    if (height >= g.screen_height * ph) {
        raster->first_line = 0;
        raster->y_offset = (height - g.screen_height * ph) / 2;
        raster->last_line = g.screen_height - 1;
    } else {
        raster->y_offset = 0;
        if (g.gfx_area_moves) {
            raster->first_line = (g.screen_height - height / ph) / 2;
        } else if (height > g.gfx_height * ph) {
            raster->first_line = g.gfx_y - (height / ph - g.gfx_height) / 2;
        } else {
            raster->first_line = g.gfx_y;
        }
        raster->last_line = raster->first_line + height / ph;
    }

    if (raster->canvas != nullptr) {
        canvas_update_size(raster->canvas);
    }
    raster->viewport_width = width;
    raster->viewport_height = height;

    if ((raster->first_line < g.first_displayed_line &&
         raster->last_line < g.last_displayed_line) ||
        (raster->first_line > g.first_displayed_line &&
         raster->last_line > g.last_displayed_line)) {
        raster->first_line = g.first_displayed_line;
        raster->last_line = g.first_displayed_line + height / ph;
    }
}

int raster_realize(raster_t *raster)
{
    if (raster_realize_canvas(raster) < 0) {
        return -1;
    }
    raster_refresh_all(raster);
    // Following the address of each link treats an empty list like any other. A raster that is
    // found is not added again, so raster_rebuild_canvases visits it once.
    realized_node_t **link = &raster_realized_list;
    while (*link != nullptr && (*link)->raster != raster) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        auto *node = static_cast<realized_node_t *>(xmalloc(sizeof(realized_node_t)));
        node->raster = raster;
        node->next = nullptr;
        *link = node;
    }
    // The hook needs no raster, because the function walks the list; each raster sets the same
    // one.
    statusbar_set_rebuild_hook(raster_rebuild_canvases);
    return 0;
}

int raster_realize_canvas(raster_t *raster)
{
    if (console_mode) {
        return 0;
    }
    if (raster->canvas != nullptr) {
        canvas_update_size(raster->canvas);
    } else {
        // The sizes are passed by address, so canvas_create can replace them.
        // raster_resize_viewport below then works with what they hold.
        canvas_t *canvas =
            canvas_create(raster->title, &raster->viewport_width, &raster->viewport_height, 1,
                          raster->resize_callback, raster->palette, raster->pixel_table);
        if (canvas == nullptr) {
            return -1;
        }
        raster->canvas = canvas;
        rebuild_wide_tables(raster);
        // The renderers' tables follow the translation the canvas chose.
        if (raster->refresh_tables != nullptr) {
            raster->refresh_tables();
        }
        // The buffer was cleared with the earlier value of colour 0, which is 0 after raster_init.
        // Only a different value calls for a new clear.
        if (raster->pixel_table[0] != 0) {
            raster_force_repaint(raster);
        }
    }
    raster_resize_viewport(raster, raster->viewport_width, raster->viewport_height);
    return 0;
}

// On success the raster owns the palette. After -1 it keeps its old one, and the new one still
// belongs to the caller.
int raster_set_palette(raster_t *raster, palette_t *palette)
{
    if (raster->canvas != nullptr) {
        if (canvas_set_palette(raster->canvas, palette, raster->pixel_table) < 0) {
            return -1;
        }
        rebuild_wide_tables(raster);
    }
    // Setting the palette the raster already holds must not free it.
    if (raster->palette != palette) {
        palette_free(raster->palette);
        raster->palette = palette;
    }
    if (raster->refresh_tables != nullptr) {
        raster->refresh_tables();
    }
    // The frame buffer holds translated values, which no longer fit the new tables even where a
    // cache entry would match.
    raster->dont_cache = 1;
    raster->num_cached_lines = 0;
    clear_frame_buffer(raster);
    return 0;
}

void raster_rebuild_tables(raster_t *raster)
{
    // Comes first, so that the callback finds the double and quad tables already renewed.
    rebuild_wide_tables(raster);
    if (raster->refresh_tables != nullptr) {
        raster->refresh_tables();
    }
}

void raster_rebuild_canvases()
{
    for (realized_node_t *node = raster_realized_list; node != nullptr; node = node->next) {
        raster_t *raster = node->raster;
        // A raster realized in console mode is listed without a canvas.
        if (raster->canvas == nullptr) {
            continue;
        }
        // The steps depend on each other: first the translation, then the tables made from it,
        // then the repaint, which clears with pixel_table[0].
        if (raster->palette != nullptr) {
            canvas_set_palette(raster->canvas, raster->palette, raster->pixel_table);
        }
        raster_rebuild_tables(raster);
        raster_force_repaint(raster);
        canvas_update_size(raster->canvas);
        raster_resize_viewport(raster, raster->viewport_width, raster->viewport_height);
    }
}

// Cache entries are not touched; dont_cache overrules them until raster_emulate_line has counted
// enough lines, and until then whole viewports are copied.
void raster_force_repaint(raster_t *raster)
{
    raster->num_cached_lines = 0;
    raster->dont_cache = 1;
    clear_frame_buffer(raster);
}

void raster_enable_cache(raster_t *raster, int flag)
{
    raster->cache_enabled = flag;
    // While the cache was off, draw_line_plain kept only part of each entry, so the entries cannot
    // be trusted straight away.
    raster_force_repaint(raster);
}

void raster_set_doublescan(raster_t *raster, int flag)
{
    raster->doublescan = flag;
    // Lines that hit the cache are not copied to their second row, so each line has to be drawn
    // once under the new setting.
    raster_force_repaint(raster);
}

// Lines of a skipped frame are still counted and their changes applied; only drawing and copying
// are left out.
void raster_skip_frame(raster_t *raster, int flag) { raster->skip_frame = flag; }

// A disabled raster still draws into its frame buffer but copies nothing to the screen.
void raster_set_enabled(raster_t *raster, int flag) { raster->enabled = flag; }

void raster_set_title(raster_t *raster, const char *title)
{
    util_string_set(&raster->title, title);
}

void raster_set_resize_callback(raster_t *raster, canvas_redraw_t callback)
{
    raster->resize_callback = callback;
}

void raster_set_palette_changed_callback(raster_t *raster, raster_refresh_tables_t callback)
{
    raster->refresh_tables = callback;
}

int raster_has_frame_buffer(const raster_t *raster) { return has_frame_buffer(raster) ? 1 : 0; }

void raster_set_current_line(raster_t *raster, int line)
{
    // The counter is an index into the cache, so a line out of range becomes 0.
    if (line < 0 || line >= raster->geometry.screen_height) {
        line = 0;
    }
    raster->current_line = static_cast<unsigned int>(line);
    set_line_pointer(raster);
}

int raster_get_screenshot(raster_t *raster, screenshot_t *screenshot)
{
    const raster_geometry_t &g = raster->geometry;
    // The record borrows the buffer, palette and table and must not outlive a change of them. The
    // result is 0 even without a buffer, so callers have to look for null here.
    screenshot->frame_buffer = has_frame_buffer(raster) ? raster->frame_buffer : nullptr;
    screenshot->palette = raster->palette;
    screenshot->color_map = raster->pixel_table;
    screenshot->max_width = g.screen_width;
    screenshot->max_height = g.screen_height;
    screenshot->first_displayed_line = g.first_displayed_line;
    screenshot->last_displayed_line = g.last_displayed_line;
    screenshot->x_offset = g.extra_offscreen_border;
    screenshot->pixel_width = raster->pixel_width;
    screenshot->pixel_height = raster->pixel_height;
    return 0;
}

void raster_emulate_line(raster_t *raster)
{
    const raster_geometry_t &g = raster->geometry;
    if (raster->current_line >= static_cast<unsigned>(g.screen_height)) {
        // Only after a geometry change that left the counter behind.
        raster->current_line = 0;
        set_line_pointer(raster);
    }
    const int line = static_cast<int>(raster->current_line);

    // Handled before the early returns, so the vertical border stays correct on lines that are not
    // drawn. blank only counts on the start line, and if start and stop are equal, the line is
    // border.
    if (line == raster->display_ystart && !raster->blank) {
        raster->blank_enabled = 0;
    }
    if (line == raster->display_ystop) {
        raster->blank_enabled = 1;
    }

    if (!has_frame_buffer(raster) || raster->cache == nullptr) {
        // Nothing is drawn; the changes still take effect line by line.
        apply_and_empty(raster);
        next_line(raster);
        finish_line(raster);
        return;
    }

    // Such lines are not shown, but the sprite callback still runs for them unless the frame is
    // skipped.
    if (line < g.first_displayed_line || line > g.last_displayed_line) {
        if (!raster->skip_frame) {
            draw_sprites_into_line_buffer(raster);
        }
        apply_and_empty(raster);
        next_line(raster);
        finish_line(raster);
        return;
    }

    if (raster->skip_frame) {
        apply_and_empty(raster);
    } else if (line < raster->first_line || line > raster->last_line) {
        draw_sprites_into_line_buffer(raster);
        apply_and_empty(raster);
    } else {
        raster_cache_t *entry = &raster->cache[line];
        bool drawn;
        // With an open left border even a blanked line is drawn as graphics, since
        // draw_border_line would fill that side too.
        if ((raster->blank_this_line || raster->blank_enabled) && !raster->open_left_border) {
            drawn = draw_border_line(raster, entry, line);
        } else {
            const raster_mode_def_t *mode = current_mode(raster);
            // Changes within the line come first, because neither of the other two ways can apply
            // them between pixels. The cache needs closed borders on both sides and a screen
            // without page flipping.
            if (raster->have_changes) {
                draw_line_with_changes(raster, mode, entry, line);
                drawn = true;
            } else if (!page_flipping(raster) && raster->cache_enabled &&
                       !raster->open_left_border && !raster->open_right_border) {
                drawn = draw_line_through_cache(raster, mode, entry, line);
            } else {
                draw_line_plain(raster, mode, entry, line);
                drawn = true;
            }
        }
        // A line that was not drawn still has its copy in the second row from before.
        if (drawn && raster->doublescan && raster->pixel_height == 2) {
            doublescan_line(raster);
        }
        // Counts the viewport's lines across frames, so a repaint asked for in the middle of a
        // picture goes on in the next one. Skipped and invisible lines do not count.
        raster->num_cached_lines++;
        if (raster->num_cached_lines >= raster->last_line - raster->first_line) {
            raster->dont_cache = 0;
            raster->num_cached_lines = 0;
        }
    }
    next_line(raster);
    finish_line(raster);
}

// Can end a frame before its last line; the counter returns to 0 without finish_line.
void raster_end_frame(raster_t *raster) { end_of_frame(raster); }

void raster_refresh_changed_area(raster_t *raster)
{
    raster_area_t &area = raster->update_area;
    // A disabled raster keeps its area for a later call.
    if (!has_frame_buffer(raster) || area.is_null || !raster->enabled) {
        return;
    }
    const int pw = raster->pixel_width;
    const int ph = raster->pixel_height;
    int start_x = area.xs;
    int start_y = area.ys;
    int x = area.xs - raster->first_x;
    int y = area.ys - raster->first_line;
    int width = area.xe - area.xs + 1;
    int height = area.ye - area.ys + 1;
    if (x < 0) {
        width += x;
        start_x -= x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        start_y -= y;
        y = 0;
    }
    if (width > 0 && height > 0) {
        // Scaling to bitmap pixels happens only here. The offscreen border is added unscaled, just
        // as in line_pointer.
        copy_to_screen(raster, start_x * pw + raster->geometry.extra_offscreen_border,
                       start_y * ph, x * pw + raster->x_offset, y * ph + raster->y_offset,
                       width * pw, height * ph);
    }
    area.is_null = 1;
}

void raster_refresh_all(raster_t *raster)
{
    if (!has_frame_buffer(raster) || !raster->enabled) {
        return;
    }
    const raster_geometry_t &g = raster->geometry;
    const int pw = raster->pixel_width;
    const int ph = raster->pixel_height;
    // A viewport larger than the raster copies only the raster, and the two offsets leave the
    // margin around it.
    copy_to_screen(raster, raster->first_x * pw + g.extra_offscreen_border,
                   raster->first_line * ph, raster->x_offset, raster->y_offset,
                   std::min(g.screen_width * pw, raster->viewport_width),
                   std::min(g.screen_height * ph, raster->viewport_height));
}

// Releases what the raster owns; the record itself stays with the caller. The pointers are set to
// null, so that none of them leads into freed memory afterwards.
void raster_free(raster_t *raster)
{
    if (raster == nullptr) {
        return;
    }
    // Unlinked before anything is freed, so that raster_rebuild_canvases cannot meet a raster that
    // is half gone.
    for (realized_node_t **link = &raster_realized_list; *link != nullptr;) {
        if ((*link)->raster == raster) {
            // After unlinking, link already leads to the next node, so it only advances in the
            // other branch.
            realized_node_t *node = *link;
            *link = node->next;
            free(node);
        } else {
            link = &(*link)->next;
        }
    }
    if (raster->canvas != nullptr) {
        canvas_destroy(raster->canvas);
        raster->canvas = nullptr;
    }
    canvas_frame_buffer_free(raster->frame_buffer);
    raster->frame_buffer = nullptr;
    raster->frame_buffer_ptr = nullptr;
    free(raster->title);
    raster->title = nullptr;
    raster_modes_free(raster->modes);
    raster->modes = nullptr;
    raster_sprite_status_free(raster->sprite_status);
    raster->sprite_status = nullptr;
    free_cache(raster);
    palette_free(raster->palette);
    raster->palette = nullptr;
    free(raster->line_buffer);
    raster->line_buffer = nullptr;
}

void raster_reset_for_tests()
{
    // Frees the nodes only. The rasters live on, but raster_rebuild_canvases no longer reaches
    // them.
    while (raster_realized_list != nullptr) {
        realized_node_t *node = raster_realized_list;
        raster_realized_list = node->next;
        free(node);
    }
}
