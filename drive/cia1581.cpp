// The CIA of the 1581: IRQ source 2 of the drive processor, the activity LED
// and unit number on port A, the serial bus on port B, ATN on FLAG.
#include "drive/cia1581.h"

#include <cstdio>

#include "c64/ciacore.h"
#include "drive/drive.h"
#include "drive/iecbus.h"

cia1581_hooks_t cia1581_hooks;

namespace {

// The serial bus of each unit, taken at reset (null: through the callbacks).
iecbus_t *iec[2];

// Port B input with no line pulled low (DATA in, CLK in, ATN in released).
constexpr BYTE bus_released = 0x85;

template <int Unit>
struct cia1581_chip {
    static constexpr unsigned int int_num = 2;
    static constexpr int int_line = IK_IRQ;
    static constexpr bool raise_after_icr_read = false;

    static drive_context_t &ctx() { return drive_context[Unit]; }
    static cia_context_t &cia() { return ctx().cia1581; }
    static clk_t &clk() { return *ctx().clk_ptr; }
    static int32_t &rmw_flag() { return ctx().rmw_flag; }
    static interrupt_cpu_status_t &int_status() { return ctx().int_status; }
    static alarm_context_t &alarm_context() { return ctx().alarm_context; }
    static clk_guard_t &clk_guard() { return ctx().clk_guard; }

    static void before_read(cia_context_t &) {}
    static void before_store(cia_context_t &) {}

    static void store_pa(cia_context_t &, clk_t, BYTE pins)
    {
        ctx().drive_ptr->led_status = (pins & 0x40) ? 1 : 0;
    }
    // Inputs read 0 but PA3, which is 1 for unit 9.
    static BYTE read_pa(cia_context_t &c)
    {
        const BYTE ddr = c.regs[CIA_DDRA];
        return static_cast<BYTE>((c.regs[CIA_PRA] & ddr) | (~ddr & (Unit << 3)));
    }
    static BYTE peek_pa(cia_context_t &c) { return read_pa(c); }

    static void store_pb(cia_context_t &, clk_t, BYTE pins)
    {
        drive_context_t &o = ctx();
        const BYTE d = static_cast<BYTE>(~pins);
        if (iecbus_t *bus = iec[Unit]) {
            bus->unit[Unit].drv_data = d;
            bus->unit[Unit].drv_bus = cia1581_bus_lines(d, bus->cpu_bus);
            iecbus_update_ports();
        } else if (o.iec_write) {
            o.iec_write(d);
        }
    }
    static void store_prb_done(cia_context_t &) {}
    // PB1, PB3 and PB4 read back the output register; PB0, PB2 and PB7 read
    // DATA, CLK and ATN, 1 while the line is low.
    static BYTE read_pb(cia_context_t &c)
    {
        drive_context_t &o = ctx();
        const BYTE b = iec[Unit] ? iec[Unit]->unit[Unit].drv_port
                                 : o.iec_read ? o.iec_read() : bus_released;
        return static_cast<BYTE>(((c.regs[CIA_PRB] & 0x1a) | b) ^ bus_released);
    }
    static BYTE peek_pb(cia_context_t &c) { return read_pb(c); }
    static void read_pb_done(cia_context_t &) {}
    static void before_icr_read(cia_context_t &) {}
    static void sdr_out(cia_context_t &, BYTE data)
    {
        if (cia1581_hooks.fast_serial_write) {
            cia1581_hooks.fast_serial_write(data);
        }
    }
    static void reset_ports(cia_context_t &c)
    {
        c.port_a_pins = 0xff;
        c.port_b_pins = 0xff;
        // Only the CIA of the drive's type is mapped: the other one stays quiet.
        if (ctx().drive_ptr->type != DRIVE_TYPE_1581) {
            alarm_unset(&c.alarm_tod);
            return;
        }
        ctx().drive_ptr->led_status = 1;
        iec[Unit] = iecbus_get_state();
    }
    static void undump_ports(cia_context_t &c)
    {
        c.port_a_pins = static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
        c.port_b_pins = static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]);
    }
};

using core0 = cia_core<cia1581_chip<0>>;
using core1 = cia_core<cia1581_chip<1>>;

bool second(const drive_context_t *ctx) { return ctx->mynumber != 0; }

}  // namespace

BYTE cia1581_bus_lines(BYTE d, BYTE cpu_bus)
{
    return static_cast<BYTE>(((d << 3) & 0x40) | ((d << 6) & ((d | cpu_bus) << 3) & 0x80));
}

void cia1581_setup_context(drive_context_t *ctx)
{
    cia_context_t &c = ctx->cia1581;
    c.tod_period = CIA_TOD_PERIOD;
    c.log = LOG_ERR;
    c.read_clk = 0;
    c.read_offset = 0;
    c.last_read = 0;
    std::snprintf(c.myname, sizeof c.myname, "CIA1581D%d", ctx->mynumber);
}

void cia1581_init(drive_context_t *ctx) { second(ctx) ? core1::init() : core0::init(); }
void cia1581_reset(drive_context_t *ctx) { second(ctx) ? core1::reset() : core0::reset(); }

BYTE cia1581_read(drive_context_t *ctx, WORD addr)
{
    return second(ctx) ? core1::read(addr) : core0::read(addr);
}

BYTE cia1581_peek(drive_context_t *ctx, WORD addr)
{
    return second(ctx) ? core1::peek(addr) : core0::peek(addr);
}

void cia1581_store(drive_context_t *ctx, WORD addr, BYTE value)
{
    second(ctx) ? core1::store(addr, value) : core0::store(addr, value);
}

void cia1581_set_flag(drive_context_t *ctx) { second(ctx) ? core1::set_flag() : core0::set_flag(); }

void cia1581_set_sdr(drive_context_t *ctx, BYTE data)
{
    second(ctx) ? core1::set_sdr(data) : core0::set_sdr(data);
}

int cia1581_snapshot_write_module(snapshot_t *s, drive_context_t *ctx)
{
    return second(ctx) ? core1::snapshot_write_module(s) : core0::snapshot_write_module(s);
}

int cia1581_snapshot_read_module(snapshot_t *s, drive_context_t *ctx)
{
    return second(ctx) ? core1::snapshot_read_module(s) : core0::snapshot_read_module(s);
}

void cia1581_reset_for_tests(drive_context_t *ctx)
{
    iec[ctx->mynumber] = nullptr;
    second(ctx) ? core1::reset_for_tests() : core0::reset_for_tests();
}
