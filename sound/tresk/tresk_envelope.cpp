// Envelope generator of one Tresk voice.

#include "sound/tresk/tresk_envelope.h"

namespace {

// Turns cycles into an eight-bit volume for one voice. Clocking jumps from one rate-counter match
// to the next: in the attack each match steps the volume, while in decay and release the number of
// matches per step comes from this table, which bends the fall into a rough exponential. Register
// writes set the phase, the rates and the hold at zero but leave the running counters alone, so a
// new rate applies from wherever the rate counter stands.
struct exponential_periods_t {
    uint8_t values[256];
    constexpr exponential_periods_t() : values()
    {
        for (int v = 0; v < 256; v++) {
            values[v] = v == 0    ? 1
                        : v <= 6  ? 30
                        : v <= 14 ? 16
                        : v <= 26 ? 8
                        : v <= 54 ? 4
                        : v <= 93 ? 2
                                  : 1;
        }
    }
};
constexpr exponential_periods_t exponential_periods;

void step(tresk_envelope_t *e)
{
    e->exponential_counter = 0;
    if (e->hold_zero) {
        return;
    }
    switch (e->state) {
    case TRESK_ENV_ATTACK: {
        const int old = e->envelope_counter;
        // A gate switched off and on again at 255 makes this wrap to 0, where the hold below
        // freezes it.
        e->envelope_counter = (old + 1) & 0xff;
        if (old == 254) {
            e->state = TRESK_ENV_DECAY_SUSTAIN;
            e->rate_period = tresk_envelope_rate_periods[e->decay];
        }
        break;
    }
    case TRESK_ENV_DECAY_SUSTAIN:
        // The sustain nibble scales to 0..255, 10 giving 170. With sustain raised above the
        // current volume, the volume falls on to zero instead of climbing.
        if (e->envelope_counter != e->sustain * 17) {
            e->envelope_counter--;
        }
        break;
    default:
        // A gate pulsed on and off at 0, before any attack step, has cleared the hold: this then
        // wraps to 255 and falls from there.
        e->envelope_counter = (e->envelope_counter - 1) & 0xff;
        break;
    }
    if (e->envelope_counter == 0) {
        e->hold_zero = 1;
    }
}

}  // namespace

int tresk_envelope_exponential_period(int envelope_counter)
{
    return exponential_periods.values[envelope_counter & 0xff];
}

void tresk_envelope_reset(tresk_envelope_t *e)
{
    *e = tresk_envelope_t{};
    e->state = TRESK_ENV_RELEASE;
    e->hold_zero = 1;
    e->rate_period = tresk_envelope_rate_periods[0];
}

void tresk_envelope_write_control(tresk_envelope_t *e, int value)
{
    const uint8_t gate = value & 1;
    if (e->gate && !gate) {
        e->state = TRESK_ENV_RELEASE;
        e->rate_period = tresk_envelope_rate_periods[e->release];
    } else if (!e->gate && gate) {
        e->state = TRESK_ENV_ATTACK;
        e->rate_period = tresk_envelope_rate_periods[e->attack];
        e->hold_zero = 0;
    }
    e->gate = gate;
}

void tresk_envelope_write_attack_decay(tresk_envelope_t *e, int value)
{
    e->attack = (value >> 4) & 0x0f;
    e->decay = value & 0x0f;
    if (e->state == TRESK_ENV_ATTACK) {
        e->rate_period = tresk_envelope_rate_periods[e->attack];
    } else if (e->state == TRESK_ENV_DECAY_SUSTAIN) {
        e->rate_period = tresk_envelope_rate_periods[e->decay];
    }
}

void tresk_envelope_write_sustain_release(tresk_envelope_t *e, int value)
{
    e->sustain = (value >> 4) & 0x0f;
    e->release = value & 0x0f;
    if (e->state == TRESK_ENV_RELEASE) {
        e->rate_period = tresk_envelope_rate_periods[e->release];
    }
}

void tresk_envelope_clock(tresk_envelope_t *e, int64_t n)
{
    while (n > 0) {
        // The counter counts up through $7FFF to 0 and matches the period:
        // from a period below the counter it wraps first.
        const int64_t to_match = ((e->rate_period - e->rate_counter - 1) & 0x7fff) + 1;
        // With period 9, counter 0 needs 9 cycles, counter 20 needs 32757 and counter 9 a full
        // 32768.
        if (n < to_match) {
            e->rate_counter = static_cast<int32_t>((e->rate_counter + n) & 0x7fff);
            return;
        }
        n -= to_match;
        e->rate_counter = 0;
        if (e->state == TRESK_ENV_ATTACK) {
            step(e);
        } else if (++e->exponential_counter ==
                   exponential_periods.values[e->envelope_counter & 0xff]) {
            // The volume changes only in step, which also clears this count, so the equality
            // cannot be overshot.
            step(e);
        }
    }
}
