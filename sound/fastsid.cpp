// The fast SID engine.

#include "sound/fastsid.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c64/maincpu.h"
#include "core/resources.h"
#include "core/util.h"
#include "sound/sid.h"
#include "sound/sound.h"

namespace {

// ---------------------------------------------------------------------------
// Combined waveforms.
//
// With several waveforms selected, their 12 output bit lines are wired
// together: a line can only stay high where every selected waveform drives it
// high, and a high line is dragged down by the low lines around it, each with
// a pull that halves with every bit of distance (1024 for a neighbour, 512 two
// bits away, ...). A high line whose total pull reaches the threshold of the
// combination goes low. While the sawtooth is selected the triangle is not
// folded by the top accumulator bit. On the 6581 the pulse output loads every
// line except the top one too heavily for it to stay high, so pulse+triangle
// keeps only its top bit, and only close to the triangle's peak; its other
// combinations with the pulse are silent. Pulse high drives every line high,
// so the tables below are the pulse-high halves; pulse low silences them.

constexpr int combined_threshold_two = 1280;    // sawtooth+triangle, pulse+triangle, pulse+sawtooth
// A low neighbour pulls with 1024 and is enough to bring a line down here, while a single low line
// two bits away (512) is not. With the threshold of 1280 a line survives one low neighbour.
constexpr int combined_threshold_three = 614;   // pulse+sawtooth+triangle
// A single low line four bits away pulls with 128, so the top line stays high only if the four
// lines below it are all high.
constexpr int combined_threshold_6581_top = 102;

enum combined_t { COMBINED_ST, COMBINED_PT, COMBINED_PS, COMBINED_PST, COMBINED_PT6581 };

constexpr unsigned combined_value(unsigned a, combined_t which)
{
    const bool saw = which == COMBINED_ST || which == COMBINED_PS || which == COMBINED_PST;
    const bool tri = which != COMBINED_PS;
    unsigned lines = 0xfff;
    if (saw) {
        lines &= a;
    }
    if (tri) {
        unsigned t = a & 0x7ff;
        if (!saw && (a & 0x800) != 0) {
            t ^= 0x7ff;
        }
        lines &= t << 1;
    }
    int threshold = which == COMBINED_PST ? combined_threshold_three : combined_threshold_two;
    int lowest = 0;
    if (which == COMBINED_PT6581) {
        threshold = combined_threshold_6581_top;
        lowest = 11;
    }
    // The pulls from below and from above as running sums: one line further
    // on, every pull in the sum halves and the next line adds its own.
    int below[12] = {};
    for (int n = 1; n < 12; n++) {
        below[n] = (below[n - 1] >> 1) + ((lines >> (n - 1) & 1) == 0 ? 1024 : 0);
    }
    unsigned out = 0;
    int above = 0;
    // The pulls come from the lines as driven, not from out, so a line that gives way does not
    // drag further lines down with it.
    for (int n = 11; n >= lowest; n--) {
        if ((lines >> n & 1) != 0 && below[n] + above < threshold) {
            out |= 1u << n;
        }
        above = (above >> 1) + ((lines >> n & 1) == 0 ? 1024 : 0);
    }
    return out >> 4;
}

// Fills a table at compile time. The step spreads the N entries over the 4096 phases: 512 entries
// with step 8 cover the same range as 4096 with step 1.
template <size_t N>
constexpr std::array<BYTE, N> make_combined(combined_t which, unsigned step)
{
    std::array<BYTE, N> table{};
    for (size_t k = 0; k < N; k++) {
        table[k] = static_cast<BYTE>(combined_value(static_cast<unsigned>(k) * step, which));
    }
    return table;
}

constexpr auto wave_st = make_combined<4096>(COMBINED_ST, 1);
constexpr auto wave_pt = make_combined<4096>(COMBINED_PT, 1);
constexpr auto wave_ps = make_combined<4096>(COMBINED_PS, 1);
constexpr auto wave_pst = make_combined<4096>(COMBINED_PST, 1);
constexpr auto wave_pt6581 = make_combined<512>(COMBINED_PT6581, 8);

// ---------------------------------------------------------------------------
// Noise: output bits 7..0 are shift-register bits 22, 20, 16, 13, 11, 7, 4, 2.

constexpr std::array<BYTE, 256> make_noise(int part)
{
    // Parts 0, 1 and 2 take register bits 0-7, 8-15 and 16-23 and move the tapped ones to their
    // output places. Register bit 13, for example, is bit 5 of the middle byte and lands on output
    // bit 4. The parts share no output bit, so nvalue can simply OR them.
    std::array<BYTE, 256> t{};
    for (unsigned k = 0; k < 256; k++) {
        unsigned v = 0;
        if (part == 0) {
            v = (k >> 5 & 4) | (k >> 3 & 2) | (k >> 2 & 1);
        } else if (part == 1) {
            v = (k & 8) | (k >> 1 & 0x10);
        } else {
            v = (k << 1 & 0x80) | (k << 2 & 0x40) | (k << 5 & 0x20);
        }
        t[k] = static_cast<BYTE>(v);
    }
    return t;
}

constexpr auto noise0 = make_noise(0);
constexpr auto noise1 = make_noise(1);
constexpr auto noise2 = make_noise(2);

// Does n single steps at once. Each step feeds bit 22 XOR bit 17 into bit 0, and for the n of 0-15
// used here all those bits are already in r. Bits above 22 are not cleared; the feedback masks and
// the noise tables ignore them.
inline uint32_t nshift(uint32_t r, unsigned n)
{
    if (n == 0) {
        return r;
    }
    return (r << n) | (((r >> (23 - n)) ^ (r >> (18 - n))) & ((1u << n) - 1));
}

// The same as nshift with n = 16: the shifts 23 - n and 18 - n become 7 and 2.
inline uint32_t nshift16(uint32_t r)
{
    return (r << 16) | (((r >> 2) ^ (r >> 7)) & 0xffff);
}

// Gives the output n steps after b without changing the stored register. The top byte can come
// straight from b << n because the feedback fills only the lowest n bits, and n is at most 15.
inline unsigned nvalue(uint32_t b, unsigned n)
{
    const uint32_t r = nshift(b, n);
    return noise0[r & 0xff] | noise1[(r >> 8) & 0xff] | noise2[((b << n) >> 16) & 0xff];
}

// ---------------------------------------------------------------------------
// Envelopes.

constexpr std::array<uint32_t, 16> attack_half_ms = {1,   4,   8,   12,  19,   28,   34,   40,
                                                     50,  125, 250, 400, 500, 1500, 2500, 4000};
// Lower ends of the envelope's bands. Decay and release halve their step for each band further
// down, which bends the straight line towards an exponential curve. The closing 0 stops the
// searches, since no envelope value is below it.
constexpr std::array<uint32_t, 6> env_bands = {0x30000000, 0x1c000000, 0x0e000000,
                                               0x08000000, 0x04000000, 0};

constexpr uint32_t lfsr_reset = 0x7ffff8;

// The order matters: update_voice treats everything up to ENV_SUSTAIN as gate-on states, and
// fastsid_dump_state uses the value as an index into its letters.
enum { ENV_ATTACK = 0, ENV_DECAY = 1, ENV_SUSTAIN = 2, ENV_RELEASE = 3, ENV_IDLE = 4 };

}  // namespace

struct fastsid_voice_t {
    fastsid_state_t *engine;
    fastsid_voice_t *prev;  // ring-modulation source
    fastsid_voice_t *next;
    // One waveform period is the full 32-bit range, so a wrap-around marks its end. The top 12
    // bits index the wave tables.
    uint32_t phase;
    uint32_t increment;
    int noise;
    // The register as it was at the last wrap-around or sync. The top four phase bits tell how
    // many steps to add when the output is read.
    uint32_t lfsr;
    // Runs from 0 to $7FFFFFFF, leaving the sign bit free to show an overflow or underflow.
    uint32_t envelope;
    int32_t env_step;
    // When the envelope, read as signed, falls below this, step_envelope chooses a new state or
    // band.
    int32_t env_limit;
    int env_state;
    int attack, decay, sustain, release;
    int sync;
    int filtered;
    // Set by fastsid_store. The registers are decoded at the start of the next
    // fastsid_calculate_samples call, not at the write.
    int changed;
    int gate_changed;
    BYTE *regs;
    // Points into the engine's own tables; null while noise is selected.
    const uint16_t *wave_table;
    // Combined pulse waveforms: silent while the phase is below this (the
    // pulse is low); 0 for the other waveforms.
    uint32_t pulse_threshold;
    // Right shift from phase to table index: 20 for a 4096-entry table, 31 for silence, where only
    // entries 0 and 1 are reached.
    int shift;
    // Indexed by the top phase bit of prev. Entry 0 stays 0, so the waveform is inverted only in
    // the second half of that voice's period, and only if entry 1 is set.
    uint16_t ring_mask[2];
    int filter_input;
    float band;
    float low;
};

// The voices hold pointers to each other, to the registers and to the wave tables inside this same
// block, so a bytewise copy would still refer to the original.
struct fastsid_state_t {
    fastsid_voice_t voices[3];
    BYTE registers[SID_NUM_REGISTERS];
    int volume;
    int voice3_audible;
    // Phase increment per sample for a frequency register value of 1: clock rate * 256 / sample
    // rate. At 985248 Hz and 44100 samples per second that is 5719.
    uint32_t speed1;
    uint32_t rates[16];
    uint32_t sustain_levels[16];
    int filters_changed;
    int is_8580;
    int filters_enabled;
    BYTE bus_value;
    int bus_bits;
    clk_t bus_time;

    int filter_mode;  // the mode last used
    float filter_w;
    float filter_d;

    uint16_t wave_silence[4096];
    uint16_t wave_triangle[4096];
    uint16_t wave_sawtooth[4096];
    uint16_t wave_saw_tri[4096];
    // 4096 low entries followed by 4096 high ones. The pulse width decides where the voice's
    // 4096-entry window begins.
    uint16_t wave_pulse[8192];
    uint16_t wave_pulse_tri[4096];
    uint16_t wave_pulse_saw[4096];
    uint16_t wave_pulse_saw_tri[4096];

    float lp_table[2048];
    float bp_table[2048];
    float res_table[16];
    int8_t amp_table[256];
};

namespace {

// Sets step and limit for the state and the current envelope value. It is called again whenever
// the limit is passed or a register changes. Decay and sustain can hand over to each other, but
// their conditions are exact opposites, so the loop settles.
void set_envelope_state(fastsid_voice_t *v, int state)
{
    const fastsid_state_t *e = v->engine;
    const uint32_t sustain_level = e->sustain_levels[v->sustain];
    for (;;) {
        if (state == ENV_ATTACK) {
            v->env_step = static_cast<int32_t>(e->rates[v->attack]);
            // A rising envelope that passes $7FFFFFFF turns negative as a signed number and so
            // falls below 0.
            v->env_limit = 0;
        } else if (state == ENV_DECAY) {
            if (sustain_level >= v->envelope) {
                state = ENV_SUSTAIN;
                continue;
            }
            int b = 0;
            // An envelope of $20000000 is below the first entry but not the second, so b is 1 and
            // the decay rate is halved.
            while (v->envelope < env_bands[b]) {
                b++;
            }
            v->env_step = -static_cast<int32_t>(e->rates[v->decay] >> b);
            // The nearer of the sustain level and the lower end of the band. Reaching the band's
            // end brings control back here for the next, slower step.
            v->env_limit = static_cast<int32_t>(sustain_level > env_bands[b] ? sustain_level
                                                                             : env_bands[b]);
        } else if (state == ENV_SUSTAIN) {
            if (sustain_level < v->envelope) {
                state = ENV_DECAY;
                continue;
            }
            v->env_step = 0;
            v->env_limit = 0;
        } else if (state == ENV_RELEASE) {
            if (v->envelope == 0) {
                state = ENV_IDLE;
                continue;
            }
            int b = 0;
            while (v->envelope < env_bands[b]) {
                b++;
            }
            v->env_step = -static_cast<int32_t>(e->rates[v->release] >> b);
            v->env_limit = static_cast<int32_t>(env_bands[b]);
        } else {
            v->env_step = 0;
            v->env_limit = 0;
        }
        break;
    }
    v->env_state = state;
}

void update_filter(fastsid_state_t *e)
{
    const BYTE *r = e->registers;
    e->volume = r[24] & 15;
    // Bit 7 of register 24 silences voice 3, unless bit 2 of register 23 sends it through the
    // filter.
    e->voice3_audible = (r[24] & 0x80) == 0 || (r[23] & 0x04) != 0;
    if (e->filters_enabled) {
        for (int i = 0; i < 3; i++) {
            e->voices[i].filtered = (r[23] >> i) & 1;
        }
        const int mode = r[24] & 0x70;
        // The band and low values belong to the previous mode's formulas, so a change of mode
        // starts them from zero.
        if (mode != e->filter_mode) {
            for (fastsid_voice_t &v : e->voices) {
                v.band = 0.0f;
                v.low = 0.0f;
            }
            e->filter_mode = mode;
        }
        // An 11-bit cutoff, 0-2047, which matches the table sizes. Register 22 = $80 with register
        // 21 = 3 gives 1027.
        const int fc = r[22] * 8 + (r[21] & 7);
        e->filter_w = mode == 0x20 ? e->bp_table[fc] : e->lp_table[fc];
        float d = e->res_table[r[23] >> 4] - e->filter_w;
        // The damping never goes below 1, even with a high resonance and a high cutoff.
        e->filter_d = d < 1.0f ? 1.0f : d;
    } else {
        for (fastsid_voice_t &v : e->voices) {
            v.filtered = 0;
        }
    }
    e->filters_changed = 0;
}

// Decodes the voice's seven registers into the values the sample loop uses, then lets the envelope
// follow the gate and the new rates.
void update_voice(fastsid_voice_t *v)
{
    fastsid_state_t *e = v->engine;
    const BYTE *r = v->regs;
    const BYTE c = r[4];
    v->attack = r[5] >> 4;
    v->decay = r[5] & 15;
    v->sustain = r[6] >> 4;
    v->release = r[6] & 15;
    v->sync = (c >> 1) & 1;
    v->increment = static_cast<uint32_t>(r[0] | r[1] << 8) * e->speed1;
    const bool test = (c & 0x08) != 0;
    // The test bit holds the oscillator at phase 0. It has to come after the increment is
    // computed, or that line would start the voice again.
    if (test) {
        v->increment = 0;
        v->phase = 0;
        v->lfsr = lfsr_reset;
    }
    v->noise = 0;
    v->shift = 20;
    v->pulse_threshold = 0;
    v->ring_mask[1] = 0;
    const bool ring = (c & 0x04) != 0;
    const unsigned pw = static_cast<unsigned>(r[2] | (r[3] & 0x0f) << 8);
    // Noise together with another waveform is silent and empties the shift register. The feedback
    // of an all-zero register is zero too, so noise chosen later stays silent until the test bit
    // reloads it.
    if (c >= 0x90) {
        v->wave_table = e->wave_silence;
        v->lfsr = 0;
        v->shift = 31;
    } else {
        switch (c >> 4) {
        case 0:
            v->wave_table = e->wave_silence;
            v->shift = 31;
            break;
        case 1:
            v->wave_table = e->wave_triangle;
            if (ring) {
                v->ring_mask[1] = 0x7fff;
            }
            break;
        case 2:
            v->wave_table = e->wave_sawtooth;
            break;
        case 3:
            v->wave_table = e->wave_saw_tri;
            if (ring) {
                v->ring_mask[1] = 0x7fff;
            }
            break;
        case 4:
            // The window starts pw entries before the high half. With pw = $800, phase index $7FF
            // reads entry 4095 (low) and $800 reads entry 4096 (high). With the test bit set the
            // output is constantly high.
            v->wave_table = test ? &e->wave_pulse[4096] : &e->wave_pulse[4096 - pw];
            break;
        case 5:
        case 6:
        case 7:
            v->wave_table = (c >> 4) == 5   ? e->wave_pulse_tri
                            : (c >> 4) == 6 ? e->wave_pulse_saw
                                            : e->wave_pulse_saw_tri;
            v->pulse_threshold = static_cast<uint32_t>(pw) << 20;
            // On the 6581 the pulse+sawtooth+triangle table is all zero, and a ring mask would
            // turn that silence into a square wave.
            if (ring && ((c >> 4) == 5 || ((c >> 4) == 7 && e->is_8580))) {
                v->ring_mask[1] = 0x7fff;
            }
            break;
        default:  // 8: noise
            v->wave_table = nullptr;
            v->shift = 0;
            v->noise = 1;
            break;
        }
    }
    const bool gate = (c & 0x01) != 0;
    // In attack, decay or sustain, a gate that is on but marked as changed was switched off and on
    // again since the last update, so the attack restarts. Otherwise the state is entered again to
    // pick up new rates and levels.
    if (v->env_state <= ENV_SUSTAIN) {
        if (!gate) {
            set_envelope_state(v, ENV_RELEASE);
        } else if (v->gate_changed) {
            set_envelope_state(v, ENV_ATTACK);
        } else {
            set_envelope_state(v, v->env_state);
        }
    } else {
        // From release or idle a set gate starts the attack at the current envelope value, not at
        // 0.
        set_envelope_state(v, gate ? ENV_ATTACK : v->env_state);
    }
    v->changed = 0;
    v->gate_changed = 0;
}

// The voice's 15-bit waveform value at its current phase.
inline unsigned voice_wave(const fastsid_voice_t *v)
{
    // The 8-bit noise value is moved up by 7 to match the 15-bit wave tables.
    if (v->noise) {
        return nvalue(v->lfsr, v->phase >> 28) << 7;
    }
    if (v->phase < v->pulse_threshold) {
        return 0;
    }
    return static_cast<unsigned>(v->wave_table[v->phase >> v->shift] ^
                                 v->ring_mask[v->prev->phase >> 31]);
}

// The register steps belonging to the current phase are carried out first; clearing the phase
// alone would make the noise jump back.
inline void sync_reset(fastsid_voice_t *v)
{
    v->lfsr = nshift(v->lfsr, v->phase >> 28);
    v->phase = 0;
}

// In sustain and idle both step and limit are 0, so the test fails and the level simply holds.
inline void step_envelope(fastsid_voice_t *v)
{
    v->envelope += static_cast<uint32_t>(v->env_step);
    if (static_cast<int32_t>(v->envelope) < v->env_limit) {
        if (v->env_state == ENV_ATTACK) {
            // The attack overshot the maximum: clamp it to full level and go on with decay.
            v->envelope = 0x7fffffff;
            set_envelope_state(v, ENV_DECAY);
        } else {
            if (static_cast<int32_t>(v->envelope) < 0) {
                v->envelope = 0;
            }
            // Entering the same state again selects the next band, or moves on to sustain or idle
            // when the target has been reached.
            set_envelope_state(v, v->env_state);
        }
    }
}

// A float filter value as an int, kept far enough inside the int range for
// the sums that follow (a NaN gives the lower limit).
inline int float_to_int(float value)
{
    constexpr float limit = 16777216.0f;
    if (!(value > -limit)) {
        return -16777216;
    }
    if (value > limit) {
        return 16777216;
    }
    return static_cast<int>(value);
}

// Runs one sample through the voice's own filter, whose memory is band and low. In each formula
// low is updated before band, which uses the new value.
inline int filter_voice(fastsid_state_t *e, fastsid_voice_t *v, int x)
{
    v->filter_input = x;
    if (!v->filtered) {
        return x;
    }
    const float w = e->filter_w;
    const float d = e->filter_d;
    const float xf = static_cast<float>(x);
    switch (e->filter_mode) {
    case 0x00:
        // A voice sent to the filter with no mode selected is not heard.
        return 0;
    case 0x20:
        v->low = w * v->band + v->low;
        v->band = v->band + xf - v->low - w * v->band * d;
        return float_to_int(v->band - v->low / 4.0f);
    case 0x40: {
        v->low = v->low + w * v->band * 0.1f;
        v->band = v->band + xf - v->low - w * v->band * d;
        const int y = float_to_int(v->band - static_cast<float>(x / 8));
        return y < -128 ? -128 : (y > 127 ? 127 : y);
    }
    default:
        v->low = w * v->band + v->low;
        v->band = v->band + w * (xf - v->low - v->band * d);
        if (e->filter_mode == 0x10 || e->filter_mode == 0x30) {
            return float_to_int(v->low);
        }
        if (e->filter_mode == 0x60) {
            // What remains of the input after removing the low part is the high part.
            return float_to_int(xf - v->low);
        }
        // Reached for modes $50 and $70: the input less half of its high part.
        return x - (float_to_int(xf - v->low) >> 1);
    }
}

inline int16_t saturate16(int value)
{
    return static_cast<int16_t>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}

void build_tables(fastsid_state_t *e, int sample_rate)
{
    for (int k = 0; k < 4096; k++) {
        e->wave_silence[k] = 0;
        // Rises from 0 to $7FF0 in the first half, then falls from $7FFF at k = 2048 to $000F at
        // 4095.
        e->wave_triangle[k] =
            static_cast<uint16_t>(k < 2048 ? k << 4 : ~(k << 4) & 0xffff);
        e->wave_sawtooth[k] = static_cast<uint16_t>(k << 3);
        e->wave_saw_tri[k] = static_cast<uint16_t>(wave_st[k] << 7);
        e->wave_pulse[k] = 0;
        e->wave_pulse[4096 + k] = 0x7fff;
        if (e->is_8580) {
            e->wave_pulse_tri[k] = static_cast<uint16_t>(wave_pt[k] << 7);
            e->wave_pulse_saw[k] = static_cast<uint16_t>(wave_ps[k] << 7);
            e->wave_pulse_saw_tri[k] = static_cast<uint16_t>(wave_pst[k] << 7);
        } else {
            // One of the 512 entries serves eight neighbouring phases, matching the step of 8 the
            // table was built with.
            e->wave_pulse_tri[k] = static_cast<uint16_t>(wave_pt6581[k >> 3] << 7);
            e->wave_pulse_saw[k] = 0;
            e->wave_pulse_saw_tri[k] = 0;
        }
    }
    // The filter coefficients apply per sample and are laid out for 44100 Hz. At 22050 Hz they
    // double, before the low-pass table is clamped to 0.01-1.
    const double rate_scale = 44100.0 / sample_rate;
    for (int i = 0; i < 2048; i++) {
        float lp = static_cast<float>((std::pow(400.0, i / 2048.0) / 60.0 + 0.05) * rate_scale);
        e->lp_table[i] = lp < 0.01f ? 0.01f : (lp > 1.0f ? 1.0f : lp);
        e->bp_table[i] = static_cast<float>((0.002 + i * 0.00010644531) * rate_scale);
    }
    for (int i = 0; i < 16; i++) {
        e->res_table[i] = static_cast<float>(2.0 - i / 15.0);
    }
    const double g = e->filters_enabled ? 0.7 : 1.0;
    // Turns an unsigned 8-bit level into a signed one around 128. With the filters on, the factor
    // 0.7 limits it to -89 to 88.
    for (int k = 0; k < 256; k++) {
        e->amp_table[k] = static_cast<int8_t>(std::trunc(g * (k - 128)));
    }
}

}  // namespace

fastsid_state_t *fastsid_open(int sample_rate, int cycles_per_second)
{
    if (sample_rate <= 0 || cycles_per_second <= 0) {
        return nullptr;
    }
    auto *e = static_cast<fastsid_state_t *>(xcalloc(1, sizeof(fastsid_state_t)));
    e->is_8580 = resources_get_int("SidModel") == 1;
    e->filters_enabled = resources_get_int("SidFilters") != 0;
    e->speed1 = static_cast<uint32_t>(static_cast<uint64_t>(cycles_per_second) * 256 /
                                      static_cast<uint64_t>(sample_rate));
    for (int j = 0; j < 16; j++) {
        // With speed1 = 5719 the fastest rate is 22876000 per sample, which takes the envelope
        // from 0 to full in 94 samples, about 2 ms at 44100 Hz. The product is formed in 64 bits
        // before the division.
        e->rates[j] = static_cast<uint32_t>(static_cast<uint64_t>(e->speed1) * 4000 /
                                            attack_half_ms[j]);
        // Level 15 gives $7FFFFFF8, just below the attack's peak, so even full sustain passes
        // briefly through decay.
        e->sustain_levels[j] = static_cast<uint32_t>(j) * 0x08888888u;
    }
    build_tables(e, sample_rate);
    // Starts from the machine's present register values, so a newly opened engine takes up the
    // sound already set. A voice whose gate bit is set begins its attack in update_voice below.
    std::memcpy(e->registers, sid_registers, sizeof e->registers);
    for (int i = 0; i < 3; i++) {
        fastsid_voice_t &v = e->voices[i];
        v.engine = e;
        // The voices form a ring: voice 0 is modulated by voice 2, voice 1 by voice 0 and voice 2
        // by voice 1.
        v.prev = &e->voices[(i + 2) % 3];
        v.next = &e->voices[(i + 1) % 3];
        v.regs = &e->registers[i * 7];
        v.lfsr = lfsr_reset;
        v.wave_table = e->wave_silence;
        v.shift = 31;
        v.env_state = ENV_IDLE;
        v.changed = 1;
    }
    e->filters_changed = 1;
    update_filter(e);
    for (fastsid_voice_t &v : e->voices) {
        update_voice(&v);
    }
    return e;
}

void fastsid_close(fastsid_state_t *state)
{
    std::free(state);
}

// Register changes are applied once, then for each sample the oscillators move, syncs are carried
// out, the envelopes step and the three voices are mixed.
int fastsid_calculate_samples(fastsid_state_t *e, int16_t *buffer, int n)
{
    if (e->filters_changed) {
        update_filter(e);
    }
    for (fastsid_voice_t &v : e->voices) {
        if (v.changed) {
            update_voice(&v);
        }
    }
    fastsid_voice_t *const v0 = &e->voices[0];
    fastsid_voice_t *const v1 = &e->voices[1];
    fastsid_voice_t *const v2 = &e->voices[2];
    for (int i = 0; i < n; i++) {
        // Resets of voices 1 and 2 wait until all three phases have moved. Clearing voice 1 at
        // once would hide its own wrap-around, which voice 2 may be waiting for.
        bool sync1 = false;
        bool sync2 = false;
        uint32_t old = v0->phase;
        v0->phase += v0->increment;
        // An unsigned sum smaller than before means the phase wrapped. The noise register then
        // takes the 16 steps of the finished period in one go.
        if (v0->phase < old) {
            v0->lfsr = nshift16(v0->lfsr);
            sync1 = v1->sync != 0;
        }
        old = v1->phase;
        v1->phase += v1->increment;
        if (v1->phase < old) {
            v1->lfsr = nshift16(v1->lfsr);
            sync2 = v2->sync != 0;
        }
        old = v2->phase;
        v2->phase += v2->increment;
        if (v2->phase < old) {
            v2->lfsr = nshift16(v2->lfsr);
            // Voice 0 has already moved in this sample, so it can be reset straight away.
            if (v0->sync) {
                sync_reset(v0);
            }
        }
        if (sync2) {
            sync_reset(v2);
        }
        if (sync1) {
            sync_reset(v1);
        }

        step_envelope(v0);
        step_envelope(v1);
        step_envelope(v2);

        uint32_t o[3];
        for (int k = 0; k < 3; k++) {
            const fastsid_voice_t *v = &e->voices[k];
            // Envelope and waveform have 15 bits each, so a product stays below 2^30 and the three
            // together fit in 32 bits. An envelope up to $FFFF would multiply by 0, so its
            // waveform is not computed.
            o[k] = v->envelope <= 0xffff ? 0 : (v->envelope >> 16) * voice_wave(v);
        }
        // Only the output is dropped; the phase and envelope have already moved, so voice 3 still
        // drives sync, ring modulation and its read registers.
        if (!e->voice3_audible) {
            o[2] = 0;
        }

        int sample;
        if (!e->filters_enabled) {
            const uint32_t sum = o[0] + o[1] + o[2];
            // The sum shifted by 20 is 0-3071, and subtracting 1536 centres it. With all voices
            // silent the result is -1536 times the volume, so volume changes alone still move the
            // output.
            sample = e->volume * (static_cast<int>(sum >> 20) - 1536);
        } else {
            // A product shifted by 22 is 0-255, exactly the range of amp_table.
            const int y0 = filter_voice(e, v0, e->amp_table[o[0] >> 22]);
            const int y1 = filter_voice(e, v1, e->amp_table[o[1] >> 22]);
            const int y2 = filter_voice(e, v2, e->amp_table[o[2] >> 22]);
            sample = e->volume * 4 * (y0 + y1 + y2);
        }
        buffer[i] = saturate16(sample);
    }
    return 0;
}

void fastsid_store(fastsid_state_t *e, unsigned int reg, BYTE value)
{
    reg &= 0x1f;
    if (reg >= 21) {
        e->filters_changed = 1;
    } else {
        fastsid_voice_t &v = e->voices[reg / 7];
        v.changed = 1;
        // Compares with the old register value, so it must run before the store below. The flag
        // stays set even if a second write brings the gate back, which is how a quick off and on
        // restarts the attack.
        if (reg % 7 == 4 && ((e->registers[reg] ^ value) & 0x01) != 0) {
            v.gate_changed = 1;
        }
    }
    e->registers[reg] = value;
    // Remembered with its time for fastsid_read, which returns it for registers that cannot be
    // read.
    e->bus_value = value;
    e->bus_bits = 8;
    e->bus_time = maincpu_clk;
}

BYTE fastsid_read(fastsid_state_t *e, unsigned int reg)
{
    reg &= 0x1f;
    switch (reg) {
    case 25:
    case 26:
        return 0xff;
    case 27: {
        fastsid_voice_t *v = &e->voices[2];
        const uint32_t saved_phase = v->phase;
        const uint32_t saved_lfsr = v->lfsr;
        // The voice only moves when samples are calculated, so its phase is projected p samples
        // ahead for this read. Phase and shift register are put back afterwards, leaving the sound
        // untouched.
        const int p = sound_sample_position();
        // The 64-bit sum keeps the wrap-arounds in its upper half and the new phase in its lower
        // half.
        const uint64_t ahead = saved_phase + static_cast<uint64_t>(p > 0 ? p : 0) * v->increment;
        // One register step of 16 noise steps per wrap-around.
        for (uint64_t wraps = ahead >> 32; wraps > 0; wraps--) {
            v->lfsr = nshift16(v->lfsr);
        }
        v->phase = static_cast<uint32_t>(ahead);
        const unsigned w = voice_wave(v);
        v->phase = saved_phase;
        v->lfsr = saved_lfsr;
        return static_cast<BYTE>((w >> 7) & 0xff);
    }
    case 28:
        // The top 8 bits of the 31-bit envelope.
        return static_cast<BYTE>(e->voices[2].envelope >> 23);
    default:
        // The last stored value is returned only until the clock has moved past the store; after
        // that the result is 0.
        if (e->bus_bits > 0 && maincpu_clk > e->bus_time) {
            e->bus_value = 0;
            e->bus_bits = 0;
        }
        return e->bus_value;
    }
}

char *fastsid_dump_state(fastsid_state_t *e)
{
    static constexpr char state_letters[] = "ADSRI";
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    char text[512];
    int len = snprintf(text, sizeof text, "#SID: clk=%ld v=%d s3=%d\n",
                       static_cast<long>(maincpu_clk), e->volume, e->voice3_audible);
    for (int i = 0; i < 3; i++) {
        const fastsid_voice_t &v = e->voices[i];
        const BYTE *r = v.regs;
        const unsigned pw = static_cast<unsigned>(r[2] | (r[3] & 0x0f) << 8);
        // Increment / (speed1 * 16) is the frequency register divided by 16, an approximation in
        // Hz: $1D00 shows as 464.0. It shows 0 while the test bit holds the voice.
        len += snprintf(text + len, sizeof text - static_cast<size_t>(len),
                        "#SID: V%d: e=%5.1f%%(%c) w=%6.1fHz(%c) f=%5.1f%% p=%5.1f%%\n", i,
                        v.envelope * 100.0 / 2147483647.0, state_letters[v.env_state],
                        v.increment / (e->speed1 * 16.0), hex_digits[r[4] >> 4],
                        v.phase * 100.0 / 4294967295.0, pw / 40.95);
    }
    return stralloc(text);
}

void fastsid_reset_clock(fastsid_state_t *e, clk_t clk)
{
    e->bus_time = clk;
}

// Moves the store's time back by the same amount as the clock, so that the comparison in
// fastsid_read still holds.
void fastsid_prevent_clk_overflow(fastsid_state_t *e, clk_t amount)
{
    if (e->bus_time >= amount) {
        e->bus_time -= amount;
    } else {
        // The store lies further back than the shift: its value has gone.
        e->bus_time = 0;
        e->bus_value = 0;
        e->bus_bits = 0;
    }
}
