// The parallel cable between CIA2 port B of the C64 and VIA1 port A of a
// 1541 or 1541-II: eight open-collector lines (the AND of all outputs) and a
// handshake each way, CIA2 FLAG and VIA1 CB1.
#pragma once

#include "core/types.h"

extern BYTE parallel_cable_cpu_value;
extern BYTE parallel_cable_drive_value[2];

// Non-zero while an enabled 1541 or 1541-II has the cable.
int parcable_enabled();

// C64 side; the enabled units run up to the main clock first.
void parcable_cpu_write(BYTE value);
BYTE parcable_cpu_read();  // 0xff (the pull-ups) without a cable on an enabled unit
void parcable_cpu_pulse();
void parcable_cpu_undump(BYTE value);
void parcable_run_drives();

// Drive side; a handshake pulses CIA2 FLAG.
void parcable_drive0_write(BYTE value, int handshake);
void parcable_drive1_write(BYTE value, int handshake);
BYTE parcable_drive_read(int handshake);
// The lines without a handshake or running anything.
BYTE parcable_peek();
// Whether unit dnr's VIA1 port A is on the cable.
bool parcable_unit_on_cable(unsigned int dnr);
