// Envelope generator of one Tresk voice: the 15-bit rate counter, the
// exponential counter and the eight-bit envelope counter.
#pragma once

#include <cstdint>

enum { TRESK_ENV_ATTACK = 0, TRESK_ENV_DECAY_SUSTAIN = 1, TRESK_ENV_RELEASE = 2 };

// Cycles between two rate-counter matches, by rate nibble.
inline constexpr int32_t tresk_envelope_rate_periods[16] = {
    9, 32, 63, 95, 149, 220, 267, 313, 392, 977, 1954, 3126, 3907, 11720, 19532, 31251};

struct tresk_envelope_t {
    int32_t rate_counter;  // 0 .. $7FFF
    int32_t rate_period;
    int32_t exponential_counter;
    int32_t envelope_counter;  // 8 bits
    uint8_t hold_zero;
    int32_t attack;
    int32_t decay;
    int32_t sustain;
    int32_t release;
    uint8_t gate;
    int32_t state;
};

// Rate-counter matches per envelope step at an envelope counter value.
int tresk_envelope_exponential_period(int envelope_counter);

void tresk_envelope_reset(tresk_envelope_t *e);
void tresk_envelope_write_control(tresk_envelope_t *e, int value);
void tresk_envelope_write_attack_decay(tresk_envelope_t *e, int value);
void tresk_envelope_write_sustain_release(tresk_envelope_t *e, int value);
// Runs n cycles, from one rate-counter match to the next.
void tresk_envelope_clock(tresk_envelope_t *e, int64_t n);
