// Sound Blaster driver: detection, DSP and mixer programming, and double-
// buffered DMA playback whose finished halves are refilled by a callback
// from the card's interrupt.
#pragma once

// The card configuration (the graphics library's Sound Blaster variables on
// DOS), -1 while unset: I/O base port, IRQ, DMA channel and the requested
// card model (2 SB 1.0, 3 SB 1.5, 4 SB 2.0, 5 SB Pro, 6 SB 16; -1 detect).
extern int sbdrv_sound_port;
extern int sbdrv_sound_irq;
extern int sbdrv_sound_dma;
extern int sbdrv_sound_model;

// Fill callback: refills one half of the DMA buffer, given by its linear
// address in conventional memory. Runs in interrupt context.
using sbdrv_fill_t = void (*)(unsigned long address);

// -1 when a card was found (*is_16bit = -1 for 16-bit output, else 0); 0
// when none was found, with the reason in allegro_error.
int sbdrv_detect(int *is_16bit);
// Non-zero on success; the rate and the fragment size (bytes of one half)
// are adjusted in place.
int sbdrv_open(int *rate, int *fragment_bytes, sbdrv_fill_t fill);
void sbdrv_close();
// 0, or -1 on cards without a mixer (before the SB Pro).
int sbdrv_set_voice_volume(int volume);

// What detection found.
int sbdrv_dsp_version();
const char *sbdrv_description();
