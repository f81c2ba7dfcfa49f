// RIOT2 of the IEEE-488 drives, on the RIOT core: the handshake lines, ATN,
// the device number and the LEDs; interrupt source 4 of the drive processor.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

inline constexpr unsigned int RIOT2D_INT_SOURCE = 4;

// The IEEE-488 lines as a unit sees them (non-zero: pulled low).
struct riot2d_bus_lines_t {
    BYTE atn;
    BYTE dav;
    BYTE eoi;
    BYTE nrfd;
    BYTE ndac;
    BYTE data;  // active low
};

void riot2d_setup_context(drive_context_t *ctx);
void riot2d_init(drive_context_t *ctx);
void riot2d_reset(drive_context_t *ctx);
BYTE riot2d_read(drive_context_t *ctx, WORD addr);
void riot2d_store(drive_context_t *ctx, WORD addr, BYTE value);
void riot2d_signal(drive_context_t *ctx, int level);
// The bus's ATN changed (non-zero: asserted).
void riot2d_set_atn(drive_context_t *ctx, int state);
// The lines of the IEEE-488 bus.
riot2d_bus_lines_t riot2d_bus_lines();
int riot2d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s);
int riot2d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s);
void riot2d_reset_for_tests(drive_context_t *ctx);
