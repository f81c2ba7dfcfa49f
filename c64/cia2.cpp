// CIA2 of the C64.
#include "c64/cia2.h"
#include "c64/cia2_internal.h"

#include <cstdio>

#include "c64/c64mem.h"
#include "c64/ciamaincpu.h"
#include "c64/maincpu.h"

// Binds the shared CIA core to the C64's second CIA. The memory map calls the public functions,
// which forward to cia_core<cia2_chip>; the core works out registers, timers and interrupts and
// calls back into cia2_chip when port pins change or a port is read. Those callbacks pass the pins
// on to the memory map's video bank and, through cia2_hooks, to the serial bus, the parallel cable
// and the printer. Each optional hook is tested before its call, so the chip also runs with empty
// slots.
cia2_hooks_t cia2_hooks;

namespace {

cia_context_t cia2;
// Bank last given to the memory map; store_pa compares against it, so changes have to go through
// set_vbank.
int vbank;
// The last byte given to the serial bus while no bus component is plugged in.
BYTE last_cpu_write = 0xff;

bool cable_enabled() { return cia2_hooks.parcable_enabled && cia2_hooks.parcable_enabled(); }

void printer_strobe(int level)
{
    if (cia2_hooks.printer_userport_write_strobe) {
        cia2_hooks.printer_userport_write_strobe(level);
    }
}

void printer_data(BYTE data)
{
    if (cia2_hooks.printer_userport_write_data) {
        cia2_hooks.printer_userport_write_data(data);
    }
}

void set_vbank(int bank)
{
    vbank = bank;
    mem_set_vbank(bank);
}

BYTE serial_lines_in(bool run_drives)
{
    BYTE (*input)() = run_drives ? cia2_hooks.iecbus_cpu_read : cia2_hooks.iecbus_cpu_peek;
    if (input) {
        return static_cast<BYTE>(input() & 0xc0);
    }
    // The stored byte is the complement of the pins, so its bits 4 and 5 land in bits 6 and 7:
    // pins 0xdf are stored as 0x20 and read back as 0x80.
    return static_cast<BYTE>(((last_cpu_write >> 4) & 3) << 6);
}

BYTE port_a_value(const cia_context_t &c, bool run_drives)
{
    // Among bits 0 to 5, those not set as outputs read 1; bits 6 and 7 come from the bus whatever
    // DDRA says.
    return static_cast<BYTE>(((c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]) & 0x3f) |
                             serial_lines_in(run_drives));
}

BYTE port_b_value(const cia_context_t &c)
{
    const BYTE input =
        cable_enabled() && cia2_hooks.parcable_cpu_read ? cia2_hooks.parcable_cpu_read() : 0xff;
    return static_cast<BYTE>((input & ~c.regs[CIA_DDRB]) | (c.regs[CIA_PRB] & c.regs[CIA_DDRB]));
}

void port_b_handshake(const cia_context_t &c)
{
    if (cable_enabled() && cia2_hooks.parcable_cpu_pulse) {
        cia2_hooks.parcable_cpu_pulse();
    }
    // The core updates port_b_pins before store_prb_done, so after a store the printer gets the
    // new byte.
    printer_data(c.port_b_pins);
}

// The clock, interrupt status and alarm context the core also needs are inherited from the base.
struct cia2_chip : cia_maincpu_chip<cia2_hooks> {
    static constexpr unsigned int int_num = CIA2_INT_SOURCE;
    static constexpr int int_line = IK_NMI;
    static constexpr bool raise_after_icr_read = true;

    static cia_context_t &cia() { return cia2; }

    static void store_pa(cia_context_t &, clk_t, BYTE pins)
    {
        const BYTE q = static_cast<BYTE>(~pins);
        // The bank is the complement of pins 0 and 1: pins 0xfd select bank 2, and the reset pins
        // 0xff bank 0.
        if ((q & 3) != vbank) {
            set_vbank(q & 3);
        }
        if (cia2_hooks.iecbus_cpu_write) {
            cia2_hooks.iecbus_cpu_write(q);
        } else {
            last_cpu_write = q;
        }
        // Sent on any port A pin change, so the same level can arrive repeatedly; it is 4 while
        // pin 2 is low.
        printer_strobe(q & 4);
    }
    static void store_pb(cia_context_t &, clk_t, BYTE pins)
    {
        if (cable_enabled() && cia2_hooks.parcable_cpu_write) {
            cia2_hooks.parcable_cpu_write(pins);
        }
    }
    static void store_prb_done(cia_context_t &c) { port_b_handshake(c); }

    static BYTE read_pa(cia_context_t &c) { return port_a_value(c, true); }
    static BYTE peek_pa(cia_context_t &c) { return port_a_value(c, false); }
    static BYTE read_pb(cia_context_t &c) { return port_b_value(c); }
    static BYTE peek_pb(cia_context_t &c) { return port_b_value(c); }
    static void read_pb_done(cia_context_t &c) { port_b_handshake(c); }

    static void before_icr_read(cia_context_t &)
    {
        // The core samples the flags after this call, so a FLAG event raised while the drives
        // catch up is in the value read.
        if (cable_enabled() && cia2_hooks.parcable_run_drives) {
            cia2_hooks.parcable_run_drives();
        }
    }
    static void sdr_out(cia_context_t &, BYTE) {}

    static void reset_ports(cia_context_t &c)
    {
        // The strobe level the reset pins imply, so that the first store
        // to DDRA is not taken for a falling strobe.
        printer_strobe(~c.port_a_pins & 4);
        printer_data(0xff);
        set_vbank(0);
    }
    static void undump_ports(cia_context_t &c)
    {
        const BYTE p = static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
        set_vbank(~p & 3);
        if (cia2_hooks.iecbus_cpu_undump) {
            cia2_hooks.iecbus_cpu_undump(static_cast<BYTE>(~p));
        } else {
            last_cpu_write = static_cast<BYTE>(~p);
        }
        // Recorded directly, so that the next store is compared with the restored pins.
        c.port_a_pins = p;
        const BYTE b = cia_core<cia2_chip>::port_b_output(c, maincpu_clk);
        if (cia2_hooks.parcable_cpu_undump) {
            cia2_hooks.parcable_cpu_undump(b);
        }
        printer_data(b);
        c.port_b_pins = b;
    }
};

using core = cia_core<cia2_chip>;

}  // namespace

BYTE cia2_read(WORD addr) { return core::read(addr); }
void cia2_store(WORD addr, BYTE value) { core::store(addr, value); }
BYTE cia2_peek(WORD addr) { return core::peek(addr); }

void cia2_init()
{
    // The name must be set first: core::init builds the log and alarm names from it.
    std::snprintf(cia2.myname, sizeof cia2.myname, "CIA2");
    core::init();
    mem_set_io_chip(MEM_IO_CIA2, cia2_read, cia2_store, cia2_peek);
}

void cia2_reset() { core::reset(); }
void cia2_set_flag() { core::set_flag(); }

void cia2_set_flag_from_userport(int level)
{
    // Only level 0 raises FLAG; no previous level is kept, so each call with 0 counts as an event.
    if (level == 0) {
        cia2_set_flag();
    }
}

void cia2_set_sdr(BYTE data) { core::set_sdr(data); }

int cia2_snapshot_write_module(snapshot_t *snapshot) { return core::snapshot_write_module(snapshot); }
int cia2_snapshot_read_module(snapshot_t *snapshot) { return core::snapshot_read_module(snapshot); }

void cia2_reset_for_tests()
{
    core::reset_for_tests();
    vbank = 0;
    last_cpu_write = 0xff;
    cia2_hooks = cia2_hooks_t{};
}
