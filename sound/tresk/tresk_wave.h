// Waveform generator of one Tresk voice: the 24-bit phase accumulator, the
// 23-bit noise shift register, hard sync and ring modulation, the twelve-bit
// waveform output and the combined waveforms of the two chip models.
#pragma once

#include <cstdint>

inline constexpr int TRESK_NOISE_SEED = 0x7ffff8;

// Chip models and the four combined-waveform tables of each.
enum { TRESK_MODEL_6581 = 0, TRESK_MODEL_8580 = 1 };
enum { TRESK_COMBINED_ST = 0, TRESK_COMBINED_PT, TRESK_COMBINED_PS, TRESK_COMBINED_PST };
inline constexpr int TRESK_COMBINED_SIZE = 4096;

struct tresk_wave_t {
    tresk_wave_t *sync_source;  // the voice that syncs (and ring-modulates) this one
    tresk_wave_t *sync_dest;    // the voice this one syncs
    uint8_t msb_rising;
    int32_t accumulator;
    int32_t shift_register;
    int32_t freq;
    int32_t pw;
    int32_t waveform;  // control register >> 4
    uint8_t test;
    uint8_t ring_mod;
    uint8_t sync;
    const int *wave_st;
    const int *wave_pt;
    const int *wave_ps;
    const int *wave_pst;
};

// The table of a model (0 or 1) and combination: 4096 values 0-255. Built
// once, on the first call.
const int *tresk_wave_table(int model, int combination);
// One table value computed by the rule the tables are built from.
int tresk_wave_combined(int model, int combination, int index);

void tresk_wave_reset(tresk_wave_t *w);
void tresk_wave_set_chip_model(tresk_wave_t *w, int model);
void tresk_wave_write_freq_lo(tresk_wave_t *w, int value);
void tresk_wave_write_freq_hi(tresk_wave_t *w, int value);
void tresk_wave_write_pw_lo(tresk_wave_t *w, int value);
void tresk_wave_write_pw_hi(tresk_wave_t *w, int value);
void tresk_wave_write_control(tresk_wave_t *w, int value);

// The accumulator bit 23 that folds the triangle (ring modulation applied).
inline int tresk_wave_msb(const tresk_wave_t *w)
{
    const int32_t t = w->ring_mod ? w->accumulator ^ w->sync_source->accumulator : w->accumulator;
    return (t >> 23) & 1;
}

inline int tresk_wave_pulse_high(const tresk_wave_t *w)
{
    return w->test || (w->accumulator >> 12) >= w->pw;
}

inline int tresk_wave_noise(const tresk_wave_t *w)
{
    const int32_t r = w->shift_register;
    return ((r >> 15) & 0x80) | ((r >> 14) & 0x40) | ((r >> 11) & 0x20) | ((r >> 9) & 0x10) |
           ((r >> 8) & 0x08) | ((r >> 5) & 0x04) | ((r >> 3) & 0x02) | ((r >> 2) & 0x01);
}

// The twelve-bit waveform output.
inline int tresk_wave_output(const tresk_wave_t *w)
{
    const int32_t t = w->accumulator;
    switch (w->waveform) {
    case 1:
        return ((tresk_wave_msb(w) ? ~t : t) >> 11) & 0xfff;
    case 2:
        return t >> 12;
    case 3:
        return w->wave_st[t >> 12] << 4;
    case 4:
        return tresk_wave_pulse_high(w) ? 0xfff : 0;
    case 5:
        return tresk_wave_pulse_high(w)
                   ? w->wave_pt[((tresk_wave_msb(w) ? ~t : t) >> 12) & 0x7ff] << 4
                   : 0;
    case 6:
        return tresk_wave_pulse_high(w) ? w->wave_ps[t >> 12] << 4 : 0;
    case 7:
        return tresk_wave_pulse_high(w) ? w->wave_pst[t >> 12] << 4 : 0;
    case 8:
        return tresk_wave_noise(w) << 4;
    default:
        return 0;
    }
}

// The eight-bit output read through OSC3.
int tresk_wave_osc(const tresk_wave_t *w);

// Advances the oscillator by a run of cycles (nothing while the test bit is
// set): the accumulator, msb_rising and one noise clock per rise of
// accumulator bit 19.
void tresk_wave_advance(tresk_wave_t *w, int64_t cycles);
// After a run: a rising MSB restarts the voice this one syncs.
void tresk_wave_synchronize(tresk_wave_t *w);
// Cycles until the accumulator's next MSB edge (at least 1); 0 when frozen.
int64_t tresk_wave_cycles_to_msb_edge(const tresk_wave_t *w);
