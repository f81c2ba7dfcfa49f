// The CIA of the 1571: no port wiring, IRQ source 2 of the drive processor.
#include "drive/cia1571.h"

#include <cstdio>

#include "c64/ciacore.h"
#include "drive/drive.h"

// Ties the generic cia_core to the drive units. The chip struct gives the core static access to
// the state in drive_context[Unit] and answers its port, serial and reset callbacks; one core type
// exists per unit. The public functions below choose a core by the context's mynumber and pass the
// call on. After setup, the context passed in serves just for that choice, so it must be the
// drive_context entry with that number.
cia1571_hooks_t cia1571_hooks;

namespace {

template <int Unit>
struct cia1571_chip {
    static constexpr unsigned int int_num = 2;
    static constexpr int int_line = IK_IRQ;
    static constexpr bool raise_after_icr_read = false;

    static drive_context_t &ctx() { return drive_context[Unit]; }
    static cia_context_t &cia() { return ctx().cia1571; }
    // Dereferenced on each call, so clk_ptr must be set before the core first asks for the clock.
    static clk_t &clk() { return *ctx().clk_ptr; }
    static int32_t &rmw_flag() { return ctx().rmw_flag; }
    static interrupt_cpu_status_t &int_status() { return ctx().int_status; }
    static alarm_context_t &alarm_context() { return ctx().alarm_context; }
    static clk_guard_t &clk_guard() { return ctx().clk_guard; }

    static void before_read(cia_context_t &) {}
    static void before_store(cia_context_t &) {}
    // Port writes have no effect outside the chip; reads work from the register values alone.
    static void store_pa(cia_context_t &, clk_t, BYTE) {}
    static void store_pb(cia_context_t &, clk_t, BYTE) {}
    static void store_prb_done(cia_context_t &) {}
    static BYTE read_pa(cia_context_t &c)
    {
        // Output bits show the latch and input bits read as 1: PRA 0x05 with DDRA 0x0f gives 0xf5.
        // The cast drops the high bits that ~ sets after promotion to int.
        return static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
    }
    static BYTE peek_pa(cia_context_t &c) { return read_pa(c); }
    static BYTE read_pb(cia_context_t &c)
    {
        return static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]);
    }
    static BYTE peek_pb(cia_context_t &c) { return read_pb(c); }
    static void read_pb_done(cia_context_t &) {}
    static void before_icr_read(cia_context_t &) {}
    static void sdr_out(cia_context_t &, BYTE data)
    {
        // The hook is optional: while it is null, the shifted-out byte is dropped.
        if (cia1571_hooks.fast_serial_write) {
            cia1571_hooks.fast_serial_write(data);
        }
    }
    static void reset_ports(cia_context_t &c)
    {
        c.port_a_pins = 0xff;
        c.port_b_pins = 0xff;
        // Only the CIA of the drive's type is mapped: the other one stays quiet.
        if (ctx().drive_ptr->type != DRIVE_TYPE_1571) {
            alarm_unset(&c.alarm_tod);
            return;
        }
    }
    static void undump_ports(cia_context_t &c)
    {
        // The pins are derived from the port and direction registers, so those must be restored
        // before this runs.
        c.port_a_pins = read_pa(c);
        c.port_b_pins = read_pb(c);
    }
};

using core0 = cia_core<cia1571_chip<0>>;
using core1 = cia_core<cia1571_chip<1>>;

// Any nonzero number selects unit 1.
bool second(const drive_context_t *ctx) { return ctx->mynumber != 0; }

}  // namespace

void cia1571_setup_context(drive_context_t *ctx)
{
    cia_context_t &c = ctx->cia1571;
    c.tod_period = CIA_TOD_PERIOD;
    c.log = LOG_ERR;
    c.read_clk = 0;
    c.read_offset = 0;
    c.last_read = 0;
    // Needs mynumber already set; unit 0 becomes "CIA1571D0".
    std::snprintf(c.myname, sizeof c.myname, "CIA1571D%d", ctx->mynumber);
}

void cia1571_init(drive_context_t *ctx) { second(ctx) ? core1::init() : core0::init(); }
void cia1571_reset(drive_context_t *ctx) { second(ctx) ? core1::reset() : core0::reset(); }

BYTE cia1571_read(drive_context_t *ctx, WORD addr)
{
    return second(ctx) ? core1::read(addr) : core0::read(addr);
}

BYTE cia1571_peek(drive_context_t *ctx, WORD addr)
{
    return second(ctx) ? core1::peek(addr) : core0::peek(addr);
}

void cia1571_store(drive_context_t *ctx, WORD addr, BYTE value)
{
    second(ctx) ? core1::store(addr, value) : core0::store(addr, value);
}

void cia1571_set_flag(drive_context_t *ctx) { second(ctx) ? core1::set_flag() : core0::set_flag(); }

void cia1571_set_sdr(drive_context_t *ctx, BYTE data)
{
    second(ctx) ? core1::set_sdr(data) : core0::set_sdr(data);
}

int cia1571_snapshot_write_module(snapshot_t *s, drive_context_t *ctx)
{
    return second(ctx) ? core1::snapshot_write_module(s) : core0::snapshot_write_module(s);
}

// The core's result is returned unchanged.
int cia1571_snapshot_read_module(snapshot_t *s, drive_context_t *ctx)
{
    return second(ctx) ? core1::snapshot_read_module(s) : core0::snapshot_read_module(s);
}

void cia1571_reset_for_tests(drive_context_t *ctx)
{
    second(ctx) ? core1::reset_for_tests() : core0::reset_for_tests();
}
