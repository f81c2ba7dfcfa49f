// The Tresk engine's chip.

#include "sound/tresk/tresk_sid.h"

namespace {

// Joins voices, filter and output stage into one chip driven by register writes and runs of
// cycles. A run clocks the envelopes, then the oscillators, then feeds the three voice levels
// through the filter and its mixer into the output stage, whose last value is the sample.
// Construction links the voices to each other and selects the waveform tables, so it has to come
// before any other call. Reads take the third voice's state or the byte left on the data bus.
int32_t voice_output(const tresk_voice_t *v)
{
    return (tresk_wave_output(&v->wave) - 2048) * v->envelope.envelope_counter >> 7;
}

void clock_oscillators(tresk_sid_t *sid, int64_t n)
{
    while (n > 0) {
        // A run ends at the next MSB edge of every voice that syncs another.
        int64_t run = n;
        for (tresk_voice_t &v : sid->voices) {
            // The wait is 0 for a stopped voice, which then sets no limit. Falling edges end a run
            // too, so that the next rise is seen as a change from 0 to 1.
            if (v.wave.sync_dest->sync) {
                const int64_t to_edge = tresk_wave_cycles_to_msb_edge(&v.wave);
                if (to_edge > 0 && to_edge < run) {
                    run = to_edge;
                }
            }
        }
        for (tresk_voice_t &v : sid->voices) {
            tresk_wave_advance(&v.wave, run);
        }
        // A separate pass, since a sync also depends on whether the syncing voice's own source
        // rose in the same run.
        for (tresk_voice_t &v : sid->voices) {
            tresk_wave_synchronize(&v.wave);
        }
        n -= run;
    }
}

}  // namespace

void tresk_sid_construct(tresk_sid_t *sid)
{
    for (int i = 0; i < 3; i++) {
        tresk_voice_t &v = sid->voices[i];
        sid->voice[i] = &v;
        // The voices form a ring: voice 0 is synced by voice 2 and syncs voice 1.
        v.wave.sync_source = &sid->voices[(i + 2) % 3].wave;
        v.wave.sync_dest = &sid->voices[(i + 1) % 3].wave;
        tresk_wave_reset(&v.wave);
        tresk_envelope_reset(&v.envelope);
    }
    tresk_sid_set_chip_model(sid, TRESK_MODEL_6581);
    tresk_filter_init(&sid->filter);
    tresk_extfilt_init(&sid->extfilt);
    sid->bus_value = 0;
    sid->bus_value_ttl = 0;
}

void tresk_sid_write(tresk_sid_t *sid, int reg, int value)
{
    value &= 0xff;
    // A write sets the bus and restarts its decay even when the register is past 24 and nothing
    // else happens.
    sid->bus_value = value;
    sid->bus_value_ttl = TRESK_BUS_VALUE_TTL;
    if (reg < 0 || reg > 24) {
        return;
    }
    if (reg >= 21) {
        switch (reg) {
        case 21:
            tresk_filter_write_fc_lo(&sid->filter, value);
            break;
        case 22:
            tresk_filter_write_fc_hi(&sid->filter, value);
            break;
        case 23:
            tresk_filter_write_res_filt(&sid->filter, value);
            break;
        default:
            tresk_filter_write_mode_vol(&sid->filter, value);
            break;
        }
        return;
    }
    // Each voice has seven registers: 11 is register 4, the control, of the second voice.
    tresk_voice_t *v = sid->voice[reg / 7];
    switch (reg % 7) {
    case 0:
        tresk_wave_write_freq_lo(&v->wave, value);
        break;
    case 1:
        tresk_wave_write_freq_hi(&v->wave, value);
        break;
    case 2:
        tresk_wave_write_pw_lo(&v->wave, value);
        break;
    case 3:
        tresk_wave_write_pw_hi(&v->wave, value);
        break;
    case 4:
        tresk_wave_write_control(&v->wave, value);
        tresk_envelope_write_control(&v->envelope, value);
        break;
    case 5:
        tresk_envelope_write_attack_decay(&v->envelope, value);
        break;
    default:
        tresk_envelope_write_sustain_release(&v->envelope, value);
        break;
    }
}

int tresk_sid_read(tresk_sid_t *sid, int reg)
{
    switch (reg) {
    case 25:
    case 26:
        return 0xff;
    case 27:
        return tresk_wave_osc(&sid->voice[2]->wave);
    case 28:
        return sid->voice[2]->envelope.envelope_counter;
    default:
        // Other registers give the last byte written, until it decays to 0.
        return sid->bus_value;
    }
}

void tresk_sid_clock(tresk_sid_t *sid, int64_t n)
{
    if (n < 1) {
        return;
    }
    if (n >= sid->bus_value_ttl) {
        sid->bus_value = 0;
        sid->bus_value_ttl = 0;
    } else {
        sid->bus_value_ttl -= static_cast<int32_t>(n);
    }
    for (tresk_voice_t &v : sid->voices) {
        tresk_envelope_clock(&v.envelope, n);
    }
    clock_oscillators(sid, n);
    // The voice levels at the end of the run stand for all n cycles, so longer runs follow the
    // waveforms more coarsely.
    tresk_filter_clock(&sid->filter, n, voice_output(sid->voice[0]), voice_output(sid->voice[1]),
                       voice_output(sid->voice[2]));
    tresk_extfilt_clock(&sid->extfilt, n, tresk_filter_output(&sid->filter));
}

int tresk_sid_output(const tresk_sid_t *sid)
{
    // Not limited to 16 bits; the adapter clamps it.
    return sid->extfilt.Vo / 11;
}

void tresk_sid_set_chip_model(tresk_sid_t *sid, int model)
{
    for (tresk_voice_t &v : sid->voices) {
        // The model changes only the combined waveform tables; the filter and the output stage are
        // the same for both.
        tresk_wave_set_chip_model(&v.wave, model);
    }
}

void tresk_sid_enable_filter(tresk_sid_t *sid, int flag)
{
    tresk_filter_enable(&sid->filter, flag);
}

void tresk_sid_enable_external_filter(tresk_sid_t *sid, int flag)
{
    tresk_extfilt_enable(&sid->extfilt, flag);
}
