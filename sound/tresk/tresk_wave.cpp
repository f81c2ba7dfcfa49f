// Waveform generator of one Tresk voice.

#include "sound/tresk/tresk_wave.h"

namespace {

// Combined waveforms.
//
// With several waveforms selected, their twelve output lines are wired
// together: a line can only be high where every selected waveform drives it
// high (the pulse, when high, drives them all; with the sawtooth selected the
// triangle is not folded by the top accumulator bit). A high line is dragged
// down by the low lines near it, each pulling with 1024 halved for every bit
// of distance beyond the first; the line stays high while the total pull is
// below the threshold of the model and combination.
//
// 8580: pulls from both sides, thresholds 1280 for two waveforms and 614 for
// three. 6581: the lines are pulled only from the lines below them, with low
// thresholds, so only the upper ends of runs of high lines survive; with the
// sawtooth and the triangle both selected its top line never stays high.
struct combined_rule_t {
    int threshold;
    bool pull_from_above;
    bool top_line_low;
};

constexpr combined_rule_t combined_rules[2][4] = {
    // 6581: ST, PT, PS, PST
    {{200, false, true}, {150, false, false}, {150, false, false}, {150, false, true}},
    // 8580
    {{1280, true, false}, {1280, true, false}, {1280, true, false}, {614, true, false}},
};

// The lines the selected waveforms drive high at a table index.
unsigned combined_lines(int combination, unsigned index)
{
    const unsigned triangle = (index & 0x7ff) << 1;
    switch (combination) {
    case TRESK_COMBINED_ST:
    case TRESK_COMBINED_PST:
        return index & triangle;
    case TRESK_COMBINED_PT:
        return triangle;
    default:
        return index;
    }
}

struct combined_tables_t {
    int values[2][4][TRESK_COMBINED_SIZE];
    combined_tables_t()
    {
        for (int model = 0; model < 2; model++) {
            for (int c = 0; c < 4; c++) {
                for (int k = 0; k < TRESK_COMBINED_SIZE; k++) {
                    values[model][c][k] = tresk_wave_combined(model, c, k);
                }
            }
        }
    }
};

void clock_noise(tresk_wave_t *w, uint64_t clocks)
{
    uint32_t r = static_cast<uint32_t>(w->shift_register);
    if (r == 0) {
        return;  // a cleared register stays clear
    }
    // The register runs through 2^23 - 1 states.
    clocks %= 0x7fffff;
    for (uint64_t i = 0; i < clocks; i++) {
        r = ((r << 1) & 0x7fffff) | (((r >> 22) ^ (r >> 17)) & 1);
    }
    w->shift_register = static_cast<int32_t>(r);
}

}  // namespace

int tresk_wave_combined(int model, int combination, int index)
{
    const combined_rule_t &rule = combined_rules[model != 0][combination & 3];
    const unsigned lines = combined_lines(combination & 3, static_cast<unsigned>(index) & 0xfff);
    // Pulls from below and from above as running sums: one line further on,
    // every pull in the sum halves and the next line adds its own.
    int below[12] = {};
    for (int n = 1; n < 12; n++) {
        below[n] = (below[n - 1] >> 1) + ((lines >> (n - 1) & 1) == 0 ? 1024 : 0);
    }
    unsigned out = 0;
    int above = 0;
    for (int n = 11; n >= 0; n--) {
        const int pull = below[n] + (rule.pull_from_above ? above : 0);
        if ((lines >> n & 1) != 0 && pull < rule.threshold) {
            out |= 1u << n;
        }
        above = (above >> 1) + ((lines >> n & 1) == 0 ? 1024 : 0);
    }
    if (rule.top_line_low) {
        out &= 0x7ff;
    }
    return static_cast<int>(out >> 4);
}

const int *tresk_wave_table(int model, int combination)
{
    static const combined_tables_t tables;
    return tables.values[model != 0][combination & 3];
}

void tresk_wave_reset(tresk_wave_t *w)
{
    w->accumulator = 0;
    w->shift_register = TRESK_NOISE_SEED;
    w->freq = 0;
    w->pw = 0;
    w->waveform = 0;
    w->test = 0;
    w->ring_mod = 0;
    w->sync = 0;
    w->msb_rising = 0;
}

void tresk_wave_set_chip_model(tresk_wave_t *w, int model)
{
    w->wave_st = tresk_wave_table(model, TRESK_COMBINED_ST);
    w->wave_pt = tresk_wave_table(model, TRESK_COMBINED_PT);
    w->wave_ps = tresk_wave_table(model, TRESK_COMBINED_PS);
    w->wave_pst = tresk_wave_table(model, TRESK_COMBINED_PST);
}

void tresk_wave_write_freq_lo(tresk_wave_t *w, int value)
{
    w->freq = (w->freq & 0xff00) | (value & 0xff);
}

void tresk_wave_write_freq_hi(tresk_wave_t *w, int value)
{
    w->freq = ((value & 0xff) << 8) | (w->freq & 0xff);
}

void tresk_wave_write_pw_lo(tresk_wave_t *w, int value)
{
    w->pw = (w->pw & 0xf00) | (value & 0xff);
}

void tresk_wave_write_pw_hi(tresk_wave_t *w, int value)
{
    w->pw = ((value & 0x0f) << 8) | (w->pw & 0xff);
}

void tresk_wave_write_control(tresk_wave_t *w, int value)
{
    w->waveform = (value >> 4) & 0x0f;
    w->ring_mod = (value >> 2) & 1;
    w->sync = (value >> 1) & 1;
    const uint8_t test = (value >> 3) & 1;
    if (test) {
        w->accumulator = 0;
        w->shift_register = 0;
    } else if (w->test) {
        w->shift_register = TRESK_NOISE_SEED;
    }
    w->test = test;
}

int tresk_wave_osc(const tresk_wave_t *w)
{
    const int32_t t = w->accumulator;
    switch (w->waveform) {
    case 1: {
        const int v = (t >> 15) & 0xff;
        return tresk_wave_msb(w) ? v ^ 0xff : v;
    }
    case 2:
        return t >> 16;
    case 3:
        return w->wave_st[t >> 12];
    case 4:
        return tresk_wave_pulse_high(w) ? 0xff : 0;
    case 5:
        return tresk_wave_pulse_high(w) ? w->wave_pt[((tresk_wave_msb(w) ? ~t : t) >> 12) & 0x7ff]
                                        : 0;
    case 6:
        return tresk_wave_pulse_high(w) ? w->wave_ps[t >> 12] : 0;
    case 7:
        return tresk_wave_pulse_high(w) ? w->wave_pst[t >> 12] : 0;
    case 8:
        return tresk_wave_noise(w);
    default:
        return 0;
    }
}

void tresk_wave_advance(tresk_wave_t *w, int64_t cycles)
{
    if (w->test) {
        w->msb_rising = 0;
        return;
    }
    const uint64_t a = static_cast<uint64_t>(w->accumulator);
    const uint64_t delta = static_cast<uint64_t>(cycles) * static_cast<uint64_t>(w->freq);
    const uint64_t sum = a + delta;
    const uint64_t rises = ((sum + 0x80000) >> 20) - ((a + 0x80000) >> 20);
    if (rises != 0) {
        clock_noise(w, rises);
    }
    w->msb_rising = (sum & 0x800000) != 0 && (a & 0x800000) == 0;
    w->accumulator = static_cast<int32_t>(sum & 0xffffff);
}

void tresk_wave_synchronize(tresk_wave_t *w)
{
    if (w->msb_rising && w->sync_dest->sync && !(w->sync && w->sync_source->msb_rising)) {
        w->sync_dest->accumulator = 0;
    }
}

int64_t tresk_wave_cycles_to_msb_edge(const tresk_wave_t *w)
{
    if (w->freq == 0 || w->test) {
        return 0;
    }
    const int32_t d = (w->accumulator & 0x800000) ? 0x1000000 - w->accumulator
                                                  : 0x800000 - w->accumulator;
    return (d + w->freq - 1) / w->freq;
}
