// The CIA of the 1571, on the CIA core and the drive's clock.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

// Bytes the serial port has shifted out go here (null: dropped).
struct cia1571_hooks_t {
    void (*fast_serial_write)(BYTE data);
};
extern cia1571_hooks_t cia1571_hooks;

void cia1571_setup_context(drive_context_t *ctx);
void cia1571_init(drive_context_t *ctx);
void cia1571_reset(drive_context_t *ctx);
BYTE cia1571_read(drive_context_t *ctx, WORD addr);
BYTE cia1571_peek(drive_context_t *ctx, WORD addr);
void cia1571_store(drive_context_t *ctx, WORD addr, BYTE value);
void cia1571_set_flag(drive_context_t *ctx);
void cia1571_set_sdr(drive_context_t *ctx, BYTE data);
int cia1571_snapshot_write_module(snapshot_t *s, drive_context_t *ctx);
int cia1571_snapshot_read_module(snapshot_t *s, drive_context_t *ctx);
// Back to the state before cia1571_setup_context (alarms destroyed, log closed).
void cia1571_reset_for_tests(drive_context_t *ctx);
