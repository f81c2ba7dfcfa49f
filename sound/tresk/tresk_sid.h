// The Tresk engine's chip: three voices, the filter and the output stage,
// clocked in runs of cycles.
#pragma once

#include <cstdint>

#include "sound/tresk/tresk_envelope.h"
#include "sound/tresk/tresk_extfilt.h"
#include "sound/tresk/tresk_filter.h"
#include "sound/tresk/tresk_wave.h"

// How long a written value stays on the data bus, in cycles.
inline constexpr int32_t TRESK_BUS_VALUE_TTL = 0x2000;

struct tresk_voice_t {
    tresk_wave_t wave;
    tresk_envelope_t envelope;
};

struct tresk_sid_t {
    tresk_voice_t voices[3];
    tresk_filter_t filter;
    tresk_extfilt_t extfilt;
    int32_t bus_value;
    int32_t bus_value_ttl;
    tresk_voice_t *voice[3];
};

// The chip as it comes up: 6581 tables, every part reset, both filters on.
void tresk_sid_construct(tresk_sid_t *sid);
void tresk_sid_write(tresk_sid_t *sid, int reg, int value);
int tresk_sid_read(tresk_sid_t *sid, int reg);
void tresk_sid_clock(tresk_sid_t *sid, int64_t n);
int tresk_sid_output(const tresk_sid_t *sid);
void tresk_sid_set_chip_model(tresk_sid_t *sid, int model);
void tresk_sid_enable_filter(tresk_sid_t *sid, int flag);
void tresk_sid_enable_external_filter(tresk_sid_t *sid, int flag);
