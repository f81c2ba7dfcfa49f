// The drive processors' memory maps: page tables of read and store handlers
// for every drive type, the RAM expansions of the 1541 and 1541-II, and the
// watched tables of the monitor.
#pragma once

#include "core/types.h"

struct drive_context_t;

// Builds the map of ctx for the drive type.
void drivemem_init(drive_context_t *ctx, int type);

// RIOT2 when address bit 7 is set, else RIOT1.
BYTE drivemem_riot_read(drive_context_t *ctx, WORD addr);
void drivemem_riot_store(drive_context_t *ctx, WORD addr, BYTE value);

BYTE drivemem_read_watched(drive_context_t *ctx, WORD addr);
void drivemem_store_watched(drive_context_t *ctx, WORD addr, BYTE value);

// Where the monitor's watchpoints note accesses (null: nowhere).
struct drivemem_monitor_hooks_t {
    void (*note_load)(WORD addr, int memspace);
    void (*note_store)(WORD addr, int memspace);
};
extern drivemem_monitor_hooks_t drivemem_monitor_hooks;
