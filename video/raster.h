// The raster engine: the chip-independent half of the video emulation. A
// video chip keeps its per-line state in a raster_t and calls
// raster_emulate_line at the end of every raster line; the engine draws the
// line into an 8-bit frame buffer (border, graphics through the callbacks of
// the current mode, sprites), honours the changes queued for positions within
// the line, and copies the changed band to the screen at the end of a frame.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "frontend/canvas.h"

struct BITMAP;
struct palette_t;
struct screenshot_t;

inline constexpr int RASTER_CHANGES_MAX = 512;   // entries of one change list
inline constexpr int RASTER_MAX_SPRITES = 8;
inline constexpr int RASTER_CACHE_AREA_SIZE = 256;
inline constexpr int RASTER_GFX_MSK_SIZE = 256;
inline constexpr int RASTER_STATUSBAR_HEIGHT = 12;  // screen rows of the status bar
// Bytes after every frame-buffer row and after the line buffer: sprites
// reach up to 48 pixels past the end of a line.
inline constexpr int RASTER_ROW_PADDING = 48;

// One change of a word of the chip's state at a position within the line.
enum raster_change_kind_t { RASTER_CHANGE_INT = 0, RASTER_CHANGE_PTR = 1 };

struct raster_change_t {
    int position;
    int kind;       // raster_change_kind_t
    void *address;  // an int, or a pointer object
    intptr_t value;
};

// Entries in the order of the emulated writes, so positions ascend. A full
// list never overflows: a change of the same word at the same position as
// the last entry replaces it, otherwise the queued changes are applied at
// once and the list starts again.
struct raster_changes_t {
    int count;
    raster_change_t actions[RASTER_CHANGES_MAX];
};

// Changed part of the frame buffer since the last copy, inclusive, in raster
// coordinates. Signed: positions relative to the window may be negative.
struct raster_area_t {
    int xs, ys, xe, ye;
    int is_null;
};

struct raster_geometry_t {
    int screen_width;   // raster pixels per line
    int screen_height;  // lines per frame
    int gfx_width, gfx_height;
    int text_columns, text_rows;
    int gfx_x, gfx_y;
    int gfx_area_moves;
    int first_displayed_line, last_displayed_line;
    int extra_offscreen_border;  // frame-buffer pixels left of raster x 0
};

struct raster_sprite_cache_t {
    int c1, c2;  // multicolour colours
    int c3;      // sprite colour
    DWORD data;  // the line's sprite bits
    int x_expanded;
    int x;
    int visible;
    int in_background;
    int multicolor;
};

struct raster_cache_t {
    int n;  // position in the character grid
    int is_dirty;
    // Areas whose use each mode chooses.
    BYTE foreground_data[RASTER_CACHE_AREA_SIZE];
    BYTE background_data[RASTER_CACHE_AREA_SIZE];
    BYTE color_data_1[RASTER_CACHE_AREA_SIZE];
    BYTE color_data_2[RASTER_CACHE_AREA_SIZE];
    BYTE color_data_3[RASTER_CACHE_AREA_SIZE];
    BYTE border_color;
    BYTE xsmooth_color;
    int xsmooth;
    int gfx_mode;
    int blank;
    int display_xstart, display_xstop;
    int num_sprites;
    int sprite_mask;  // sprites visible on the line
    raster_sprite_cache_t sprites[RASTER_MAX_SPRITES];
    BYTE gfx_msk[RASTER_GFX_MSK_SIZE];  // the line's own foreground mask
    BYTE sprite_sprite_collisions;
    BYTE sprite_background_collisions;
    BYTE *chargen_ptr;
    int ycounter;
    int open_right_border, open_left_border;
};

// The callbacks of one video mode; unset ones are null.
using raster_fill_cache_t = int (*)(raster_cache_t *cache, int *xs, int *xe, int forced);
using raster_draw_line_cached_t = void (*)(raster_cache_t *cache, int xs, int xe);
using raster_draw_line_t = void (*)();
using raster_draw_background_t = void (*)(int xs, int xe);  // raster pixels
using raster_draw_foreground_t = void (*)(int xs, int xe);  // character columns

struct raster_mode_def_t {
    raster_fill_cache_t fill_cache;
    raster_draw_line_cached_t draw_line_cached;
    raster_draw_line_t draw_line;
    raster_draw_background_t draw_background;
    raster_draw_foreground_t draw_foreground;
};

struct raster_modes_t {
    int num_modes;
    raster_mode_def_t *modes;
    int idle_mode;  // mode drawn while draw_idle_state is set, -1 for none
};

struct raster_sprite_t {
    int x, y;
    int x_expanded, y_expanded;
    int multicolor;
    int in_background;
    int color;
    int memptr;  // data counter 0-63
    int memptr_inc;
    int exp_flag;
    int dma_flag;
};

// Draws the sprites of the line at line_ptr (raster x 0) against the
// foreground mask.
using raster_sprite_draw_function_t = void (*)(BYTE *line_ptr, BYTE *gfx_msk);

struct raster_sprite_status_t {
    int num_sprites;
    raster_sprite_t *sprites;
    raster_sprite_draw_function_t draw_function;
    BYTE visible_msk, dma_msk, new_dma_msk;
    int mc_sprite_color_1, mc_sprite_color_2;
    BYTE sprite_sprite_collisions, sprite_background_collisions;
    DWORD *sprite_data_1, *sprite_data_2;  // one word per sprite each
    DWORD *sprite_data, *new_sprite_data;  // point into the two buffers
};

using raster_refresh_tables_t = void (*)();

struct raster_t {
    canvas_t *canvas;
    int viewport_width, viewport_height;  // window size in screen pixels
    char *title;
    int x_offset, y_offset;  // picture position in a larger window
    int first_line, last_line;  // raster lines shown in the window
    int first_x;                // first raster pixel shown in the window
    int pixel_width, pixel_height;
    canvas_redraw_t resize_callback;
    int enabled;
    raster_geometry_t geometry;
    raster_modes_t *modes;
    raster_sprite_status_t *sprite_status;
    raster_changes_t changes_background;  // position: raster pixel
    raster_changes_t changes_foreground;  // position: character column
    raster_changes_t changes_border;      // position: raster pixel
    raster_changes_t changes_next_line;   // applied at the end of the line
    int have_changes;
    BYTE pixel_table[256];  // palette index to frame-buffer value
    WORD pixel_table_double[256];
    DWORD pixel_table_quad[256];
    BITMAP *frame_buffer;    // null in console and music-player mode
    BYTE *frame_buffer_ptr;  // raster pixel 0 of the current line
    BYTE *line_buffer;       // scratch line for sprites on undrawn lines
    palette_t *palette;      // owned
    BYTE gfx_msk[RASTER_GFX_MSK_SIZE];
    BYTE zero_gfx_msk[RASTER_GFX_MSK_SIZE];
    int xsmooth, ysmooth;
    int skip_frame;
    unsigned int current_line;
    int border_color, background_color, xsmooth_color;
    int blank_enabled;
    int blank_this_line;
    int open_right_border, open_left_border;
    int blank;
    int display_ystart, display_ystop;
    int display_xstart, display_xstop;
    int draw_idle_state;
    int ycounter;
    int gfx_mode;
    raster_cache_t *cache;  // one entry per line of the frame
    int cache_enabled;
    int dont_cache;
    int num_cached_lines;
    raster_area_t update_area;
    int doublescan;
    raster_refresh_tables_t refresh_tables;
};

raster_t *raster_new(int num_modes, int num_sprites);
// 0, or -1 when the frame buffer cannot be made or num_sprites is above 8.
int raster_init(raster_t *raster, int num_modes, int num_sprites);
void raster_reset(raster_t *raster);
void raster_set_geometry(raster_t *raster, int screen_width, int screen_height, int gfx_width,
                         int gfx_height, int text_columns, int text_rows, int gfx_x, int gfx_y,
                         int gfx_area_moves, int first_displayed_line, int last_displayed_line,
                         int extra_offscreen_border);
void raster_set_pixel_size(raster_t *raster, int width, int height);
void raster_resize_viewport(raster_t *raster, int width, int height);
int raster_realize(raster_t *raster);
int raster_realize_canvas(raster_t *raster);
// Takes the palette over (the previous one is freed); -1 when the canvas
// refuses it, and then nothing changes (the caller keeps the new one).
int raster_set_palette(raster_t *raster, palette_t *palette);
void raster_rebuild_tables(raster_t *raster);
void raster_rebuild_canvases();
void raster_force_repaint(raster_t *raster);
void raster_enable_cache(raster_t *raster, int flag);
void raster_set_doublescan(raster_t *raster, int flag);
void raster_skip_frame(raster_t *raster, int flag);
void raster_set_enabled(raster_t *raster, int flag);
void raster_set_title(raster_t *raster, const char *title);
void raster_set_resize_callback(raster_t *raster, canvas_redraw_t callback);
// The function called after the colour translation changed (refresh_tables).
void raster_set_palette_changed_callback(raster_t *raster, raster_refresh_tables_t callback);
void raster_emulate_line(raster_t *raster);
void raster_end_frame(raster_t *raster);
void raster_refresh_changed_area(raster_t *raster);
void raster_refresh_all(raster_t *raster);
void raster_free(raster_t *raster);

// 1 when the raster has a frame buffer to draw into.
int raster_has_frame_buffer(const raster_t *raster);

// The line the next raster_emulate_line draws (a restored snapshot).
void raster_set_current_line(raster_t *raster, int line);

// Describes the frame buffer for a screenshot (frame_buffer null without
// one); 0.
int raster_get_screenshot(raster_t *raster, screenshot_t *screenshot);

raster_modes_t *raster_modes_new(int num_modes);
void raster_modes_init(raster_modes_t *modes, int num_modes);
// -1 for an index outside the table.
int raster_modes_set(raster_modes_t *modes, int index, raster_fill_cache_t fill_cache,
                     raster_draw_line_cached_t draw_line_cached, raster_draw_line_t draw_line,
                     raster_draw_background_t draw_background,
                     raster_draw_foreground_t draw_foreground);
int raster_modes_set_idle_mode(raster_modes_t *modes, int index);
void raster_modes_free(raster_modes_t *modes);

raster_sprite_status_t *raster_sprite_status_new(int num_sprites);
void raster_sprite_status_init(raster_sprite_status_t *status, int num_sprites);
void raster_sprite_status_set_draw_function(raster_sprite_status_t *status,
                                            raster_sprite_draw_function_t function);
void raster_sprite_status_free(raster_sprite_status_t *status);

raster_cache_t *raster_cache_new();
void raster_cache_init(raster_cache_t *cache);
raster_sprite_t *raster_sprite_new();
void raster_sprite_init(raster_sprite_t *sprite);
raster_sprite_cache_t *raster_sprite_cache_new();
void raster_sprite_cache_init(raster_sprite_cache_t *sprite_cache);

// Change lists. The background, foreground and border adders mark the line
// as changed (have_changes).
void raster_changes_add_int(raster_changes_t *changes, int position, int *address, int value);
void raster_changes_add_ptr(raster_changes_t *changes, int position, void *address,
                            const void *value);
void raster_changes_apply_all(raster_changes_t *changes);

inline void raster_add_int_change_background(raster_t *raster, int x, int *address, int value)
{
    raster_changes_add_int(&raster->changes_background, x, address, value);
    raster->have_changes = 1;
}

inline void raster_add_int_change_foreground(raster_t *raster, int column, int *address,
                                             int value)
{
    raster_changes_add_int(&raster->changes_foreground, column, address, value);
    raster->have_changes = 1;
}

template <typename T>
inline void raster_add_ptr_change_foreground(raster_t *raster, int column, T **address,
                                             T *value)
{
    raster_changes_add_ptr(&raster->changes_foreground, column, address, value);
    raster->have_changes = 1;
}

inline void raster_add_int_change_border(raster_t *raster, int x, int *address, int value)
{
    raster_changes_add_int(&raster->changes_border, x, address, value);
    raster->have_changes = 1;
}

inline void raster_add_int_change_next_line(raster_t *raster, int *address, int value)
{
    raster_changes_add_int(&raster->changes_next_line, 0, address, value);
}

template <typename T>
inline void raster_add_ptr_change_next_line(raster_t *raster, T **address, T *value)
{
    raster_changes_add_ptr(&raster->changes_next_line, 0, address, value);
}
