// The VIC-II's memory fetch and cycle stealing. The fetch alarm's callback,
// vicii_raster_fetch_alarm_handler, is declared with the chip's.
#pragma once

#include "core/types.h"

// A $D011 store at cycle `cycle` of line `line` that changes the vertical
// scroll: the line becomes a bad line or stops being one.
void vicii_fetch_store_vertical_scroll(int old_scroll, int new_scroll, int line, int cycle, clk_t clk);

// A store one cycle after the sprite fetch cycle that triggers a sprite: the
// sprite-DMA check runs now, so that the sprite's DMA starts on this line.
void vicii_fetch_recheck_sprite_dma(int cycle, clk_t clk);

// Sprites enabled while none was enabled or had DMA: the sprite-DMA check of
// this line (of the next one once its cycle has passed), when it comes
// before the pending visit.
void vicii_fetch_schedule_sprite_check(int line, int cycle, clk_t clk);

// The index of the sprite-DMA block that starts `offset' cycles after the
// sprite fetch cycle for the sprites of `mask', or -1.
int vicii_fetch_sprite_event_index(int mask, int offset);
