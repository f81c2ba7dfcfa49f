// The serial bus: the C64's writes and reads through CIA2, the drives'
// contributions, the ATN edge that wakes a drive.
#include "drive/iecbus.h"
#include "drive/iecbus_internal.h"

#include <cstring>

#include "c64/cartridge.h"
#include "c64/cia2.h"
#include "c64/maincpu.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "drive/parcable.h"
#include "drive/via1d.h"

// Keeps one record of what the C64 and both units put on the bus and derives from it what each
// side reads. A C64 access first runs the enabled units up to the main clock, so that they act on
// the old lines; a write then changes the lines, signals an ATN edge and recomputes the ports. A
// drive write only replaces that unit's share and recomputes. The drive mask picks the write
// function and must be updated whenever a unit is switched on or off.
static_assert(sizeof(iecbus_t) == 9, "the bus record is nine bytes");

// ATN as last given to the drives; the comparison with it makes a repeated write raise no second
// edge.
BYTE iecbus_old_atn = 0x10;
int iecbus_drive_mask = 0;

namespace {

// As iecbus_init leaves it.
iecbus_t iecbus = {{{0xff, 0x85, 0xff}, {0xff, 0xff, 0xff}}, 0xff, 0xff, 0xff};

using write_func_t = void (*)(BYTE p);
const write_func_t iecbus_cpu_write_table[4] = {
    iecbus_cpu_write_none, iecbus_cpu_write_drive0, iecbus_cpu_write_drive1, iecbus_cpu_write_both};

void run_units(int mask)
{
    for (int i = 0; i < 2; i++) {
        if (mask & (1 << i)) {
            drivecpu_execute(&drive_context[i], maincpu_clk);
        }
    }
}

// Bits 5 and 4 of p become DATA and CLK in bits 7 and 6, and bit 3 becomes ATN in bit 4. So 0x28
// gives 0x90: DATA and ATN high, CLK pulled.
BYTE cpu_bus_of(BYTE p) { return static_cast<BYTE>(((p << 2) & 0xc0) | ((p << 1) & 0x10)); }

void atn_edge(int i, BYTE atn)
{
    drive_context_t *ctx = &drive_context[i];
    const int type = drive[i].type;
    if (!iecbus_serial_type(type)) {
        return;
    }
    // The 1581 is told of the falling edge only; the VIA drives get both, with ATN low passed as
    // 1.
    if (type == DRIVE_TYPE_1581) {
        if (atn == 0) {
            cia1581_set_flag(ctx);
        }
    } else {
        via1d_signal(ctx, VIA_SIG_CA1, atn ? 0 : 1);
    }
}

void unit_lines(int i)
{
    const int type = drive[i].type;
    if (!iecbus_serial_type(type)) {
        return;
    }
    // A unit's share depends on ATN as well as on its own output. With drv_data 0xff, a VIA drive
    // gives 0xc0 while ATN is high and 0x40 once it falls: DATA is pulled before the drive's
    // program has reacted.
    iecbus_unit_t &u = iecbus.unit[i];
    u.drv_bus = type == DRIVE_TYPE_1581 ? cia1581_bus_lines(u.drv_data, iecbus.cpu_bus)
                                        : iecbus_via_lines(u.drv_data, iecbus.cpu_bus);
}

// The C64's lines p given to the units of mask.
void cpu_lines(BYTE p, int mask)
{
    iecbus.last_cpu_write = p;
    iecbus.cpu_bus = cpu_bus_of(p);
    const BYTE atn = iecbus.cpu_bus & 0x10;
    if (atn != iecbus_old_atn) {
        iecbus_old_atn = atn;
        for (int i = 0; i < 2; i++) {
            if (mask & (1 << i)) {
                atn_edge(i, atn);
            }
        }
    }
    for (int i = 0; i < 2; i++) {
        if (mask & (1 << i)) {
            unit_lines(i);
        }
    }
    iecbus_update_ports();
}

void drive_write(int i, BYTE d)
{
    // Kept because unit_lines needs it again when the C64 changes ATN.
    iecbus.unit[i].drv_data = d;
    iecbus.unit[i].drv_bus = iecbus_via_lines(d, iecbus.cpu_bus);
    iecbus_update_ports();
}

void reset_record()
{
    std::memset(&iecbus, 0xff, sizeof iecbus);
    // DATA, CLK and ATN high, the unused bits 0.
    iecbus.unit[0].drv_port = 0x85;
    iecbus_old_atn = 0x10;
}

}  // namespace

void iecbus_init()
{
    reset_record();
    cia2_hooks.iecbus_cpu_write = iecbus_cpu_write;
    cia2_hooks.iecbus_cpu_read = iecbus_cpu_read;
    cia2_hooks.iecbus_cpu_peek = iecbus_cpu_peek;
    cia2_hooks.iecbus_cpu_undump = iecbus_cpu_undump;
    cia2_hooks.parcable_enabled = parcable_enabled;
    cia2_hooks.parcable_cpu_write = parcable_cpu_write;
    cia2_hooks.parcable_cpu_read = parcable_cpu_read;
    cia2_hooks.parcable_cpu_pulse = parcable_cpu_pulse;
    cia2_hooks.parcable_cpu_undump = parcable_cpu_undump;
    cia2_hooks.parcable_run_drives = parcable_run_drives;
    cia1571_hooks.fast_serial_write = iecbus_fast_serial_write;
    cia1581_hooks.fast_serial_write = iecbus_fast_serial_write;
}

int iecbus_update_drive_mask()
{
    iecbus_drive_mask = (drive[1].enable ? 2 : 0) | (drive[0].enable ? 1 : 0);
    // The units are not run here: one just enabled may be far behind.
    cpu_lines(iecbus.last_cpu_write, iecbus_drive_mask);
    return iecbus_drive_mask;
}

void iecbus_update_ports()
{
    iecbus.cpu_port =
        static_cast<BYTE>(iecbus.cpu_bus & iecbus.unit[0].drv_bus & iecbus.unit[1].drv_bus);
    // CLK goes from bit 6 to bit 2 and DATA from bit 7 to bit 0. ATN is taken from the C64 alone,
    // as no drive pulls it. All lines high give 0x85.
    const BYTE port = static_cast<BYTE>(((iecbus.cpu_port >> 4) & 0x04) | (iecbus.cpu_port >> 7) |
                                        ((iecbus.cpu_bus << 3) & 0x80));
    iecbus.unit[0].drv_port = port;
    iecbus.unit[1].drv_port = port;
}

int iecbus_get_bus_caps() { return cartridge_type == CARTRIDGE_IEEE488 ? 3 : 1; }

iecbus_t *iecbus_get_state() { return &iecbus; }

bool iecbus_serial_type(int type)
{
    return type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1571 ||
           type == DRIVE_TYPE_1581;
}

void iecbus_cpu_write(BYTE p) { iecbus_cpu_write_table[iecbus_drive_mask & 3](p); }

void iecbus_cpu_write_none(BYTE p) { cpu_lines(p, 0); }

void iecbus_cpu_write_drive0(BYTE p)
{
    run_units(1);
    cpu_lines(p, 1);
}

void iecbus_cpu_write_drive1(BYTE p)
{
    run_units(2);
    cpu_lines(p, 2);
}

void iecbus_cpu_write_both(BYTE p)
{
    run_units(3);
    cpu_lines(p, 3);
}

BYTE iecbus_cpu_read()
{
    if (iecbus_drive_mask == 0) {
        return iecbus_cpu_peek();
    }
    run_units(iecbus_drive_mask);
    return iecbus.cpu_port;
}

BYTE iecbus_cpu_peek()
{
    if (iecbus_drive_mask == 0) {
        // With no unit enabled the C64 reads back its own CLK and DATA, so the stored shares of
        // disabled units do not count.
        return static_cast<BYTE>(((iecbus.last_cpu_write >> 4) & 3) << 6);
    }
    return iecbus.cpu_port;
}

void iecbus_cpu_undump(BYTE p)
{
    // Restores the C64's side only: no unit is run, no edge is signalled and the ports are not
    // recomputed here.
    iecbus.last_cpu_write = p;
    iecbus.cpu_bus = cpu_bus_of(p);
    iecbus_old_atn = static_cast<BYTE>((p << 1) & 0x10);
}

void iecbus_drive0_write(BYTE d) { drive_write(0, d); }
void iecbus_drive1_write(BYTE d) { drive_write(1, d); }
BYTE iecbus_drive0_read() { return iecbus.unit[0].drv_port; }
BYTE iecbus_drive1_read() { return iecbus.unit[1].drv_port; }

void iecbus_fast_serial_write(BYTE) {}

void iecbus_reset_for_tests()
{
    reset_record();
    iecbus_drive_mask = 0;
}
