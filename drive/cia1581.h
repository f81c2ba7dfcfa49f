// The CIA of the 1581, on the CIA core and the drive's clock: port A holds
// the activity LED (PA6) and the unit number (PA3), port B is the serial bus
// and FLAG takes the ATN edge.
#pragma once

#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

// Bytes the serial port has shifted out go here (null: dropped).
struct cia1581_hooks_t {
    void (*fast_serial_write)(BYTE data);
};
extern cia1581_hooks_t cia1581_hooks;

void cia1581_setup_context(drive_context_t *ctx);
void cia1581_init(drive_context_t *ctx);
void cia1581_reset(drive_context_t *ctx);
BYTE cia1581_read(drive_context_t *ctx, WORD addr);
BYTE cia1581_peek(drive_context_t *ctx, WORD addr);
void cia1581_store(drive_context_t *ctx, WORD addr, BYTE value);
// The ATN line of the serial bus was asserted.
void cia1581_set_flag(drive_context_t *ctx);
void cia1581_set_sdr(drive_context_t *ctx, BYTE data);
int cia1581_snapshot_write_module(snapshot_t *s, drive_context_t *ctx);
int cia1581_snapshot_read_module(snapshot_t *s, drive_context_t *ctx);
// Back to the state before cia1581_setup_context (alarms destroyed, log closed).
void cia1581_reset_for_tests(drive_context_t *ctx);

// The drive's serial-bus lines (bit 6 CLK, bit 7 DATA, 0 = pulled low, other
// bits 0) for d = NOT the port B pins and the C64's bus byte (bit 4 ATN,
// 0 = held low): CLK from PB3, DATA from PB1, or from the ATN acknowledge
// PB4 while ATN is held low.
BYTE cia1581_bus_lines(BYTE d, BYTE cpu_bus);
