// CIA1 of the C64.
#include "c64/cia1.h"
#include "c64/cia1_internal.h"

#include <atomic>
#include <cstdio>

#include "c64/c64mem.h"
#include "c64/ciamaincpu.h"
#include "c64/keyboard.h"

// Supplies the port side of CIA1 to the shared `cia_core` template, which gets the chip's pins,
// interrupt line and callbacks from `cia1_chip`. Port reads merge the pin levels with the key
// matrix and the joysticks at the moment of the read, so nothing is cached here. Both lines of a
// pressed key are active low. `cia1_init` puts the read, store and peek entry points into the I/O
// map.
cia1_hooks_t cia1_hooks;

namespace {

cia_context_t cia1;
int extended_rows_enabled;
BYTE extended_rows_mask = 0xff;

// Set bits mean a closed switch, so callers invert the value before masking it into active-low
// lines.
BYTE joy(int port) { return joyport_values[port].load(std::memory_order_relaxed); }

// Port A lines (keyboard rows) and port B lines (keyboard columns) that are
// low: driven low by the port or pulled low by the joystick wired to it
// (control port 2 on port A, control port 1 on port B).
BYTE port_a_read_value(const cia_context_t &c)
{
    BYTE v = c.port_a_pins;
    // Joystick 1 can pull a column low just as the port can, so moving it may show up on port A as
    // key presses.
    const BYTE pb = static_cast<BYTE>(c.port_b_pins & ~joy(1));
    for (int i = 0; i < 8; i++) {
        if (!(pb & (1 << i))) {
            v &= static_cast<BYTE>(~keymatrix_columns[i]);
        }
    }
    return static_cast<BYTE>(v & ~joy(2));
}

BYTE port_b_read_value(const cia_context_t &c)
{
    // Only input bits start high. With DDRB 0x00, row 0 low and keymatrix_rows[0] at 0x02, k goes
    // from 0xFF to 0xFD.
    BYTE k = static_cast<BYTE>(~c.regs[CIA_DDRB]);
    const BYTE pa = static_cast<BYTE>(c.port_a_pins & ~joy(2));
    for (int r = 0; r < 8; r++) {
        if (!(pa & (1 << r))) {
            k &= static_cast<BYTE>(~keymatrix_rows[r]);
        }
    }
    if (extended_rows_enabled) {
        for (int r = 0; r < 3; r++) {
            if (!(extended_rows_mask & (1 << r))) {
                k &= static_cast<BYTE>(~keymatrix_rows[8 + r]);
            }
        }
    }
    // Output bits come from the latch and ignore the keys, unlike port A, but joystick 1 still
    // pulls them low.
    return static_cast<BYTE>(((c.regs[CIA_PRB] & c.regs[CIA_DDRB]) | k) & ~joy(1));
}

struct cia1_chip : cia_maincpu_chip<cia1_hooks> {
    static constexpr unsigned int int_num = CIA1_INT_SOURCE;
    static constexpr int int_line = IK_IRQ;
    static constexpr bool raise_after_icr_read = false;

    static cia_context_t &cia() { return cia1; }

    static void store_pa(cia_context_t &, clk_t, BYTE) {}
    static void store_pb(cia_context_t &c, clk_t t, BYTE pins)
    {
        // Fires on either edge of bit 4, which needs port_b_pins to still hold the previous level
        // here. The hook may be null.
        if (((pins ^ c.port_b_pins) & 0x10) && cia1_hooks.vicii_trigger_light_pen) {
            cia1_hooks.vicii_trigger_light_pen(t);
        }
    }
    static void store_prb_done(cia_context_t &) {}

    static BYTE read_pa(cia_context_t &c) { return port_a_read_value(c); }
    static BYTE peek_pa(cia_context_t &c) { return port_a_read_value(c); }
    static BYTE read_pb(cia_context_t &c) { return port_b_read_value(c); }
    static BYTE peek_pb(cia_context_t &c) { return port_b_read_value(c); }
    static void read_pb_done(cia_context_t &) {}

    static void before_icr_read(cia_context_t &) {}
    static void sdr_out(cia_context_t &, BYTE) {}

    static void reset_ports(cia_context_t &c)
    {
        c.port_a_pins = 0xff;
        c.port_b_pins = 0xff;
    }
    static void undump_ports(cia_context_t &c)
    {
        // Pins are rebuilt from the restored registers, with input bits high: PRA 0x00 and DDRA
        // 0x0F give 0xF0.
        c.port_a_pins = static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
        c.port_b_pins = static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]);
    }
};

using core = cia_core<cia1_chip>;

}  // namespace

BYTE cia1_read(WORD addr) { return core::read(addr); }
void cia1_store(WORD addr, BYTE value) { core::store(addr, value); }
BYTE cia1_peek(WORD addr) { return core::peek(addr); }

void cia1_init()
{
    std::snprintf(cia1.myname, sizeof cia1.myname, "CIA1");
    core::init();
    mem_set_io_chip(MEM_IO_CIA1, cia1_read, cia1_store, cia1_peek);
}

void cia1_reset() { core::reset(); }
void cia1_set_flag() { core::set_flag(); }
void cia1_set_sdr(BYTE data) { core::set_sdr(data); }
void cia1_set_extended_rows_mask(BYTE mask) { extended_rows_mask = mask; }
void cia1_enable_extended_rows(int flag) { extended_rows_enabled = flag; }

int cia1_snapshot_write_module(snapshot_t *snapshot) { return core::snapshot_write_module(snapshot); }
int cia1_snapshot_read_module(snapshot_t *snapshot) { return core::snapshot_read_module(snapshot); }

void cia1_reset_for_tests()
{
    core::reset_for_tests();
    extended_rows_enabled = 0;
    extended_rows_mask = 0xff;
    // Drops the light pen hook too, so a test that needs it must set it again afterwards.
    cia1_hooks = cia1_hooks_t{};
}
