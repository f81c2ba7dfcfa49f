// The Tresk engine's output stage: the C64's low-pass and high-pass between
// the chip and the audio output.
#pragma once

#include <cstdint>

struct tresk_extfilt_t {
    uint8_t enabled;
    int32_t Vlp;
    int32_t Vhp;
    int32_t Vo;
    int32_t w0lp;
    int32_t w0hp;
};

// Resets and enables the stage.
void tresk_extfilt_init(tresk_extfilt_t *x);
void tresk_extfilt_reset(tresk_extfilt_t *x);
void tresk_extfilt_enable(tresk_extfilt_t *x, int flag);
// n cycles with the mixer's output.
void tresk_extfilt_clock(tresk_extfilt_t *x, int64_t n, int32_t in);
