// The Tresk engine's adapter: turns the main processor's cycles into samples
// of the chip and plugs into the SID interface's Tresk slot.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "sound/sid.h"
#include "sound/tresk/tresk_sid.h"

struct tresk_adapter_t {
    uint32_t cycles_clocked;
    double position;  // main-cycle position of the last sample
    double cycles_per_sample;
    tresk_sid_t sid;
};

// The clock values past which cycles_clocked and position are moved back.
inline constexpr uint32_t TRESK_REBASE_LIMIT = 0x70000000;
inline constexpr uint32_t TRESK_REBASE_AMOUNT = 0x6ffff000;

tresk_adapter_t *tresk_open(int sample_rate, int cycles_per_second, int filters,
                            const BYTE *registers, int is_8580);
int tresk_calculate_samples(tresk_adapter_t *a, int16_t *buffer, int n);
void tresk_store(tresk_adapter_t *a, unsigned int reg, BYTE value);
BYTE tresk_read(tresk_adapter_t *a, unsigned int reg);
void tresk_close(tresk_adapter_t *a);
// Allocated with xmalloc.
char *tresk_dump_state(tresk_adapter_t *a);
void tresk_init();
void tresk_reset_clock(tresk_adapter_t *a, clk_t clk);
void tresk_prevent_clk_overflow(tresk_adapter_t *a, clk_t sub);

// The adapter's entries for sid_tresk_engine.
inline constexpr sid_tresk_engine_t tresk_sid_engine = {
    [](int rate, int cycles, int filters, const BYTE *registers, int is_8580) -> void * {
        return tresk_open(rate, cycles, filters, registers, is_8580);
    },
    [](void *a) { tresk_close(static_cast<tresk_adapter_t *>(a)); },
    [](void *a, int16_t *buffer, int n) {
        return tresk_calculate_samples(static_cast<tresk_adapter_t *>(a), buffer, n);
    },
    [](void *a, unsigned int reg, BYTE value) {
        tresk_store(static_cast<tresk_adapter_t *>(a), reg, value);
    },
    [](void *a, unsigned int reg) { return tresk_read(static_cast<tresk_adapter_t *>(a), reg); },
};
