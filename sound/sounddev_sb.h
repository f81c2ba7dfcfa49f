// The "sb" sound device: samples go into a ring that the Sound Blaster's
// interrupt drains one fragment at a time.
#pragma once

#include <cstdint>

int sounddev_sb_init();

int sounddev_sb_open(const char *param, int *speed, int *fragsize, int *fragnr, double bufsize);
int sb_write(const int16_t *pbuf, int nr);
int sounddev_sb_buffer_status(int first);
void sounddev_sb_close();
void sounddev_sb_dma_refill(unsigned long address);

// How long sb_write waits for room in a full ring before it fails.
inline constexpr int SOUNDDEV_SB_WRITE_TIMEOUT_MS = 2000;
// Refills that found less than a fragment queued (the last sample repeated).
long sounddev_sb_underruns();
