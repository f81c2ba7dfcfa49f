// The serial bus between CIA2 of the C64 and the hardware-level drives:
// three open-collector lines, ATN, CLK and DATA, each low while any party
// pulls it. Bit value 1 means the line is high (not pulled).
#pragma once

#include "core/types.h"

struct iecbus_unit_t {
    BYTE drv_bus;   // the unit's contribution: bit 7 DATA, bit 6 CLK
    BYTE drv_port;  // the lines as its port sees them: bit 0 DATA, bit 2 CLK, bit 7 ATN
    BYTE drv_data;  // NOT its port B output
};

struct iecbus_t {
    iecbus_unit_t unit[2];  // unit 8, unit 9
    BYTE cpu_bus;           // the C64's outputs: bit 7 DATA, bit 6 CLK, bit 4 ATN
    BYTE cpu_port;          // what CIA2 reads: bit 7 DATA, bit 6 CLK
    BYTE last_cpu_write;    // NOT the CIA2 port A output
};

// All bytes released, unit 8's port at 0x85; plugs the bus into CIA2 and
// the drive CIAs' serial output.
void iecbus_init();
// Bit 0: unit 8 enabled, bit 1: unit 9; the C64's current lines are given
// to the bus of the new mask.
int iecbus_update_drive_mask();
// cpu_port and both drv_port from the stored contributions.
void iecbus_update_ports();
// Bit 0 serial drives, bit 1 IEEE-488 drives.
int iecbus_get_bus_caps();
iecbus_t *iecbus_get_state();

// C64 side, p = NOT the CIA2 port A output. The write goes to the function
// of the current mask; the read runs the enabled units up to the main clock,
// the peek does not.
void iecbus_cpu_write(BYTE p);
void iecbus_cpu_write_none(BYTE p);
void iecbus_cpu_write_drive0(BYTE p);
void iecbus_cpu_write_drive1(BYTE p);
void iecbus_cpu_write_both(BYTE p);
BYTE iecbus_cpu_read();
BYTE iecbus_cpu_peek();
void iecbus_cpu_undump(BYTE p);

// Drive side, d = NOT the port B output.
void iecbus_drive0_write(BYTE d);
void iecbus_drive1_write(BYTE d);
BYTE iecbus_drive0_read();
BYTE iecbus_drive1_read();
// Bytes shifted out by a drive CIA: nobody on the C64 side takes them.
void iecbus_fast_serial_write(BYTE data);

// A VIA-based drive's contribution: CLK from d bit 3, DATA from d bit 1,
// also held low while its ATN acknowledge (d bit 4 inverted) differs from
// the C64's ATN.
inline BYTE iecbus_via_lines(BYTE d, BYTE cpu_bus)
{
    return static_cast<BYTE>(((d << 3) & 0x40) | ((d << 6) & (((~d) ^ cpu_bus) << 3) & 0x80));
}

// Drive types that sit on the serial bus.
bool iecbus_serial_type(int type);
