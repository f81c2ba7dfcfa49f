// VIA1 of the drives of the 1541 family and the 2031, on the VIA core.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

void via1d_setup_context(drive_context_t *ctx);
void via1d_init(drive_context_t *ctx);
void via1d_reset(drive_context_t *ctx);
BYTE via1d_read(drive_context_t *ctx, WORD addr);
BYTE via1d_peek(drive_context_t *ctx, WORD addr);
void via1d_store(drive_context_t *ctx, WORD addr, BYTE value);
void via1d_signal(drive_context_t *ctx, int line, int level);
// The IEEE-488 ATN line changed (non-zero: asserted); a 2031 only.
void via1d_set_atn(drive_context_t *ctx, int state);
int via1d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s);
int via1d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s);
// Back to the state before via1d_init (alarms destroyed, log closed).
void via1d_reset_for_tests(drive_context_t *ctx);
