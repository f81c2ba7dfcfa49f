// The fast SID engine: computes the chip's output sample by sample from
// waveform tables, 32-bit envelope counters and a floating-point
// state-variable filter. Reached only through the SID interface's engine
// hooks (sound/sid.h).
#pragma once

#include <cstdint>

#include "core/types.h"

struct fastsid_state_t;

// A new engine for the sample rate and main clock rate: all tables built,
// the registers copied from sid_registers, every voice prepared from them.
// "SidModel" (1 = 8580) and "SidFilters" are read now.
fastsid_state_t *fastsid_open(int sample_rate, int cycles_per_second);
void fastsid_close(fastsid_state_t *state);

// n signed 16-bit samples; returns 0.
int fastsid_calculate_samples(fastsid_state_t *state, int16_t *buffer, int n);
void fastsid_store(fastsid_state_t *state, unsigned int reg, BYTE value);
BYTE fastsid_read(fastsid_state_t *state, unsigned int reg);
// The state lines of the register log; allocated with xmalloc.
char *fastsid_dump_state(fastsid_state_t *state);
// The time stamp of the last store (the bus value's age).
void fastsid_reset_clock(fastsid_state_t *state, clk_t clk);
void fastsid_prevent_clk_overflow(fastsid_state_t *state, clk_t amount);
