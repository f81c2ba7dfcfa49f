// The VIC-II's eight sprites: their per-line DMA state, the sprite crunch,
// and the drawing callback of the raster, which also finds the
// sprite-sprite and sprite-background collisions ($D01E, $D01F).
//
// A sprite's data word holds the line's three data bytes as bytes 0, 1 and 2
// of the word in memory order; byte 0 is the leftmost.
#pragma once

#include <cstring>

#include "core/types.h"

// Byte i (0-2) of a sprite data word.
inline void vicii_sprites_set_data_byte(DWORD *word, int i, BYTE value)
{
    std::memcpy(reinterpret_cast<BYTE *>(word) + i, &value, 1);
}

inline BYTE vicii_sprites_data_byte(const DWORD *word, int i)
{
    BYTE value;
    std::memcpy(&value, reinterpret_cast<const BYTE *>(word) + i, 1);
    return value;
}

// Prepares the tables and registers the drawing callback.
void vicii_sprites_init();
void vicii_sprites_register_draw();

// The raster's sprite callback: draws the sprites with DMA on this line into
// the line at line_ptr (raster x 0) against the foreground mask, and latches
// the collisions found.
void vicii_sprites_draw_line(BYTE *line_ptr, BYTE *gfx_msk);

// The per-sprite DMA update at the sprite fetch cycle of a line: starts,
// advances and ends each sprite's DMA. Sets the sprite status's new_dma_msk
// (the sprites with DMA on the next line) and returns it. Runs once per line.
BYTE vicii_sprites_update_dma(int line);

// A store to $D017 that changes it, at a cycle of the line (sprite crunch).
void vicii_sprites_set_y_expansion(int value, int cycle);

// Adds collision bytes to the chip's latches, as "CheckSsColl" and
// "CheckSbColl" allow.
void vicii_sprites_latch_collisions(BYTE sprite_sprite, BYTE sprite_background);
