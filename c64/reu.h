// The RAM expansion unit: a DMA controller with 512 KB of its own memory,
// programmed through 16 registers repeated through $DF00-$DFFF. A transfer
// runs whole at the moment it starts, taking no emulated cycles.
#pragma once

#include "core/types.h"

struct snapshot_t;

// The interrupt source of the unit in the main processor's status.
inline constexpr unsigned int REU_INT_SOURCE = 9;

// The registers.
enum reu_register_t {
    REU_STATUS = 0,
    REU_COMMAND = 1,
    REU_C64_ADDR_LO = 2,
    REU_C64_ADDR_HI = 3,
    REU_EXP_ADDR_LO = 4,
    REU_EXP_ADDR_HI = 5,
    REU_EXP_BANK = 6,
    REU_LENGTH_LO = 7,
    REU_LENGTH_HI = 8,
    REU_IRQ_MASK = 9,
    REU_ADDR_CONTROL = 10,
    REU_REGISTERS = 16
};

inline constexpr int REU_MAX_SIZE = 512 * 1024;

extern int reu_size;     // bytes the unit holds (a snapshot may make it smaller)
extern BYTE *reu_ram;    // REU_MAX_SIZE bytes once the unit was first used, else null
extern int reu_enabled;

// Opens the log and plugs the unit into the memory map; a unit switched on
// by "REU" before this becomes active.
void reu_init();
void reu_enable();
void reu_disable();

BYTE reu_read(WORD reg);
void reu_store(WORD reg, BYTE value);
// start: the command's bit 4 (non-zero runs at once, 0 arms), or -1 for a
// store to $FF00 (runs an armed command).
void reu_transfer(int start);

int reu_snapshot_write_module(snapshot_t *snapshot);
// 0 read, 1 no module of the unit in the snapshot, -1 refused or short.
int reu_snapshot_read_module(snapshot_t *snapshot);
