// RIOT1 of the IEEE-488 drives, on the RIOT core: the IEEE-488 data lines.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

void riot1d_setup_context(drive_context_t *ctx);
void riot1d_init(drive_context_t *ctx);
void riot1d_reset(drive_context_t *ctx);
BYTE riot1d_read(drive_context_t *ctx, WORD addr);
void riot1d_store(drive_context_t *ctx, WORD addr, BYTE value);
void riot1d_signal(drive_context_t *ctx, int level);
// Puts the unit's data output on the bus again: port B, or all released
// while ATN is asserted.
void riot1d_drive_bus(drive_context_t *ctx);
int riot1d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s);
int riot1d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s);
// Back to the state before riot1d_setup_context (alarm destroyed, log closed).
void riot1d_reset_for_tests(drive_context_t *ctx);
