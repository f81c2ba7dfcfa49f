// The IEEE-488 bus between the C64's IEEE-488 cartridge, the hardware-level
// IEEE-488 drives and the emulator's own bus device: a state machine that
// answers for the units of the serial device table, byte by byte through the
// three-wire handshake.
#pragma once

#include "core/types.h"

// The parties that pull a line low, one bit each.
inline constexpr BYTE PARALLEL_EMU = 0x01;   // the bus emulation
inline constexpr BYTE PARALLEL_CPU = 0x02;   // the computer (TPI)
inline constexpr BYTE PARALLEL_DRV0 = 0x04;  // unit 8
inline constexpr BYTE PARALLEL_DRV1 = 0x08;  // unit 9

// Control lines: low (asserted) while not 0.
extern BYTE parallel_eoi;
extern BYTE parallel_ndac;
extern BYTE parallel_nrfd;
extern BYTE parallel_dav;
extern BYTE parallel_atn;
// The data lines, active low: the AND of every party's byte.
extern BYTE parallel_bus;

// States of the bus emulation.
inline constexpr int PARALLEL_WAIT_ATN = 0;
inline constexpr int PARALLEL_IN1 = 1;
inline constexpr int PARALLEL_IN2 = 2;
inline constexpr int PARALLEL_OLD_PET = 3;
inline constexpr int PARALLEL_OUT1 = 4;
inline constexpr int PARALLEL_OUT1A = 5;
inline constexpr int PARALLEL_OUT2 = 6;
extern int parallel_state;

// set_*: the parties in mask pull the line; clr_*: ANDed with keep, so a
// party releases with the complement of its bit. A line going low from fully
// released, or fully released, is an event for the bus emulation (EOI has
// none). set_atn/clr_atn also tell the enabled drives; the *_bit forms
// change the byte only.
void set_eoi(BYTE mask);
void set_ndac(BYTE mask);
void set_nrfd(BYTE mask);
void set_dav(BYTE mask);
void set_atn(BYTE mask);
void clr_eoi(BYTE keep);
void clr_ndac(BYTE keep);
void clr_nrfd(BYTE keep);
void clr_dav(BYTE keep);
void clr_atn(BYTE keep);
void set_atn_bit(BYTE mask);
void clr_atn_bit(BYTE keep);

// One party's data byte.
void parallel_set_bus_traps(BYTE data);
void parallel_set_bus_cpu(BYTE data);
void parallel_drive0_set_bus(BYTE data);
void parallel_drive1_set_bus(BYTE data);

// The computer's ATN output (non-zero asserts); the enabled drives are run
// up to the main clock first.
void parallel_cpu_set_atn(int state);
// The computer's handshake lines as a snapshot left them, without events.
void parallel_cpu_restore_lines(int atn, int dav, int eoi, int nrfd, int ndac);

// Switches the bus emulation ("VirtualDevices"); off releases its lines.
void parallel_set_enabled(int enabled);
int parallel_get_enabled();
// Runs the enabled drives up to the main clock given.
void parallel_sync_drives(clk_t clk);
