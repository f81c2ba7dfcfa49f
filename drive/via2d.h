// VIA2 of the drives of the 1541 family and the 2031, on the VIA core.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

void via2d_setup_context(drive_context_t *ctx);
void via2d_init(drive_context_t *ctx);
void via2d_reset(drive_context_t *ctx);
BYTE via2d_read(drive_context_t *ctx, WORD addr);
BYTE via2d_peek(drive_context_t *ctx, WORD addr);
void via2d_store(drive_context_t *ctx, WORD addr, BYTE value);
void via2d_signal(drive_context_t *ctx, int line, int level);
int via2d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s);
int via2d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s);
// Back to the state before via2d_init (alarms destroyed, log closed).
void via2d_reset_for_tests(drive_context_t *ctx);
