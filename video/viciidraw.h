// The VIC-II's line renderers: the five raster callbacks of each of the nine
// video modes (mode = ECM x 4 + BMM x 2 + MCM, and 8 for the idle state).
//
// Column k of a line starts at frame_buffer_ptr + 32 + xsmooth + 8k; byte
// 11 + k of the foreground mask holds the column's 8 foreground bits (a set
// bit is in front of sprites behind the graphics and collides with sprites).
#pragma once

#include "video/raster.h"

inline constexpr int VICII_DRAW_MASK_OFFSET = 11;  // mask byte of column 0

// Registers the modes in the raster's mode table, builds the tables and
// makes the raster rebuild them whenever the colour translation changes.
void vicii_draw_init();
void vicii_draw_init_tables();
void vicii_draw_build_tables();
void vicii_draw_register_modes();

// Shared by all modes: raster pixels xs..xe in the scroll-strip colour.
void vicii_draw_background(int xs, int xe);

// 0 text.
int vicii_draw_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_text_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_text_line();
void vicii_draw_text_foreground(int xs, int xe);

// 1 multicolour text.
int vicii_draw_mc_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_mc_text_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_mc_text_line();
void vicii_draw_mc_text_foreground(int xs, int xe);

// 2 hires bitmap.
int vicii_draw_hires_bitmap_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_hires_bitmap_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_hires_bitmap_line();
void vicii_draw_hires_bitmap_foreground(int xs, int xe);

// 3 multicolour bitmap.
int vicii_draw_mc_bitmap_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_mc_bitmap_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_mc_bitmap_line();
void vicii_draw_mc_bitmap_foreground(int xs, int xe);

// 4 extended-colour text.
int vicii_draw_ext_text_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_ext_text_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_ext_text_line();
void vicii_draw_ext_text_foreground(int xs, int xe);

// 5-7 invalid combinations: black, no foreground.
int vicii_draw_illegal_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_illegal_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_illegal_line();
void vicii_draw_illegal_foreground(int xs, int xe);

// 8 idle state: the idle byte in black.
int vicii_draw_idle_fill_cache(raster_cache_t *cache, int *xs, int *xe, int forced);
void vicii_draw_idle_line_cached(raster_cache_t *cache, int xs, int xe);
void vicii_draw_idle_line();
void vicii_draw_idle_foreground(int xs, int xe);
