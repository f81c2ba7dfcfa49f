// CIA2 of the C64 at $DD00: VIC-II bank, serial bus, parallel cable and
// user-port printer; it drives the main processor's NMI.
#pragma once

#include "core/types.h"

struct snapshot_t;

// The interrupt source of CIA2 in the main processor's status.
inline constexpr unsigned int CIA2_INT_SOURCE = 3;

// What CIA2 calls in components that join later. A null slot behaves as the
// machine without that component: no drive on the serial bus (CLK and DATA
// in read back the C64's own outputs), no parallel cable, no printer.
struct cia2_hooks_t {
    void (*vicii_catch_up)(int write_cycles);  // before every access
    // Serial bus, with the complement of the port A pins: the bus-write
    // function of the current true-drive mask; the port A input bits 6 and 7
    // (drives run up to the clock first), the same without running them;
    // the restore after a snapshot.
    void (*iecbus_cpu_write)(BYTE data);
    BYTE (*iecbus_cpu_read)();
    BYTE (*iecbus_cpu_peek)();
    void (*iecbus_cpu_undump)(BYTE data);
    // Parallel cable: non-zero while unit 8 or 9 has it enabled.
    int (*parcable_enabled)();
    void (*parcable_cpu_write)(BYTE value);
    BYTE (*parcable_cpu_read)();
    void (*parcable_cpu_pulse)();
    void (*parcable_cpu_undump)(BYTE value);
    // Runs the units with the cable up to the clock (before an ICR read).
    void (*parcable_run_drives)();
    // User-port printer.
    void (*printer_userport_write_strobe)(int level);
    void (*printer_userport_write_data)(BYTE data);
};
extern cia2_hooks_t cia2_hooks;

BYTE cia2_read(WORD addr);
void cia2_store(WORD addr, BYTE value);
BYTE cia2_peek(WORD addr);

// Alarms, log, clock guard; plugs the chip into the memory map's I/O page.
void cia2_init();
void cia2_reset();
void cia2_set_flag();
void cia2_set_flag_from_userport(int level);
void cia2_set_sdr(BYTE data);

int cia2_snapshot_write_module(snapshot_t *snapshot);
int cia2_snapshot_read_module(snapshot_t *snapshot);
