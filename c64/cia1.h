// CIA1 of the C64 at $DC00: keyboard matrix, joystick ports, light pen,
// datasette read pulses on FLAG; it drives the main processor's IRQ.
#pragma once

#include "core/types.h"

struct snapshot_t;

// The interrupt source of CIA1 in the main processor's status.
inline constexpr unsigned int CIA1_INT_SOURCE = 2;

// What CIA1 calls in components that join later (null: nothing happens).
struct cia1_hooks_t {
    void (*vicii_catch_up)(int write_cycles);  // before every access
    void (*vicii_trigger_light_pen)(clk_t clk);  // PB4 changed
};
extern cia1_hooks_t cia1_hooks;

BYTE cia1_read(WORD addr);
void cia1_store(WORD addr, BYTE value);
BYTE cia1_peek(WORD addr);

// Alarms, log, clock guard; plugs the chip into the memory map's I/O page.
void cia1_init();
void cia1_reset();
void cia1_set_flag();
void cia1_set_sdr(BYTE data);
void cia1_set_extended_rows_mask(BYTE mask);
void cia1_enable_extended_rows(int flag);

int cia1_snapshot_write_module(snapshot_t *snapshot);
int cia1_snapshot_read_module(snapshot_t *snapshot);
