// VIA1 of the drives: the serial bus side, the parallel cable of the 1541
// and 1541-II, on a 1571 the speed and side lines, byte-ready and the
// track-0 sense; on a 2031 the IEEE-488 bus.
#include "drive/via1d.h"

#include "drive/drive.h"
#include "drive/iecbus.h"
#include "drive/parcable.h"
#include "drive/viacore.h"
#include "peripherals/serial/parallel.h"

namespace {

// ---------------------------------------------------------------------------
// Serial bus (1541, 1541-II, 1571): PB1 DATA out, PB3 CLK out, PB4 ATN
// acknowledge; PB0 DATA in, PB2 CLK in, PB7 ATN in (1 while pulled); PB5-PB6
// the device number jumpers.

void serial_store_pb(drive_context_t &o, BYTE output)
{
    iecbus_t *bus = o.via1.iecbus;
    if (bus == nullptr) {
        return;
    }
    // The unit's bytes hold the complement of the port, so a 1 in port B becomes a 0 in drv_data.
    // Both are written before iecbus_update_ports so that it works on the new state.
    const BYTE d = static_cast<BYTE>(~output);
    iecbus_unit_t &u = bus->unit[o.mynumber];
    u.drv_data = d;
    u.drv_bus = iecbus_via_lines(d, bus->cpu_bus);
    iecbus_update_ports();
}

BYTE serial_read_pb(drive_context_t &o)
{
    const iecbus_t *bus = o.via1.iecbus;
    // Whichever unit reads, the lines come from unit[0].drv_port. 0x85 covers PB0, PB2 and PB7;
    // the XOR below turns a low line into a 1, so without a bus all three read 0.
    const BYTE lines = bus != nullptr ? bus->unit[0].drv_port : 0x85;
    return static_cast<BYTE>((((o.via1.via[VIA_PRB] & 0x1a) | lines) ^ 0x85) |
                             (o.mynumber ? 0x20 : 0));
}

// A unit off the serial bus gives its bytes up and keeps no pointer.
void serial_reset(drive_context_t &o)
{
    iecbus_t *bus = iecbus_get_state();
    if (iecbus_serial_type(o.drive_ptr->type)) {
        o.via1.iecbus = bus;
        return;
    }
    // 0xff pulls nothing; it is stored before the ports are updated, so that the unit's old output
    // no longer counts.
    bus->unit[o.mynumber].drv_bus = 0xff;
    bus->unit[o.mynumber].drv_data = 0xff;
    iecbus_update_ports();
    o.via1.iecbus = nullptr;
}

// ---------------------------------------------------------------------------
// Parallel cable (1541, 1541-II): port A; a write or read of register 1 with
// CA2 in pulse output mode gives the C64 its handshake.

bool cable_on(const drive_context_t &o)
{
    return parcable_unit_on_cable(static_cast<unsigned int>(o.mynumber));
}

int cable_handshake(const drive_context_t &o, int reg)
{
    // 0x0a in PCR bits 1 to 3 is the CA2 pulse mode. VIA_PRA_NHS does not match, so accesses
    // through it give no handshake.
    return reg == VIA_PRA && (o.via1.via[VIA_PCR] & 0x0e) == 0x0a ? 1 : 0;
}

void cable_store_pa(drive_context_t &o, BYTE output, int reg)
{
    if (o.parallel_cable_write != nullptr) {
        o.parallel_cable_write(output, cable_handshake(o, reg));
    }
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The 2031's IEEE-488 side: data lines on port A; port B PB0 ATN
// acknowledge, PB1 NRFD, PB2 NDAC, PB3 EOI, PB4 talk, PB6 DAV, PB7 ATN in.
bool ieee_unit(const drive_context_t &o) { return o.drive_ptr->type == DRIVE_TYPE_2031; }

// Only a talker drives EOI and DAV, and only a listener drives NRFD and NDAC from PB1 and PB2. A
// PB0 that differs from ATN overrides this and pulls NRFD and NDAC in either role: with ATN
// asserted, PB0 at 0 holds both until the program writes a 1 there.
void ieee_handshake(drive_context_t &o, BYTE pb, int atn)
{
    const int talker = o.via1.ieee_talker;
    const bool unacked = (pb & 0x01) != (atn ? 1 : 0);
    o.parallel_set_eoi(talker && !(pb & 0x08));
    o.parallel_set_dav(talker && !(pb & 0x40));
    o.parallel_set_nrfd((!talker && !(pb & 0x02)) || unacked);
    o.parallel_set_ndac((!talker && !(pb & 0x04)) || unacked);
}

void ieee_store_pa(drive_context_t &o, BYTE pa)
{
    o.parallel_set_bus(o.via1.ieee_talker ? pa : 0xff);
}

void ieee_store_pb(drive_context_t &o, BYTE pb)
{
    o.via1.ieee_talker = (pb & 0x10) ? 1 : 0;
    // The talker flag is set first because both calls use it. Port A is put out again since a
    // change of PB4 alone must place its last value on the bus or release it.
    ieee_store_pa(o, o.via1.oldpa);
    ieee_handshake(o, pb, parallel_atn);
}

BYTE ieee_read_pa(const drive_context_t &o)
{
    const via_context_t &v = o.via1;
    // A talker's input pins read as 1 rather than the bus; output pins read the register in either
    // role.
    const BYTE in = v.ieee_talker ? 0xff : parallel_bus;
    return static_cast<BYTE>((in & ~v.via[VIA_DDRA]) | (v.via[VIA_PRA] & v.via[VIA_DDRA]));
}

BYTE ieee_read_pb(const drive_context_t &o)
{
    // A pulled line clears its bit, and each role sees only the two lines the other one drives. A
    // listener with DAV pulled reads 0x3f, or 0xbf with ATN as well.
    BYTE in = 0x7f;
    if (o.via1.ieee_talker) {
        in = static_cast<BYTE>(in & ~((parallel_nrfd ? 0x02 : 0) | (parallel_ndac ? 0x04 : 0)));
    } else {
        in = static_cast<BYTE>(in & ~((parallel_eoi ? 0x08 : 0) | (parallel_dav ? 0x40 : 0)));
    }
    return static_cast<BYTE>(in | (parallel_atn ? 0x80 : 0));
}

// The unit number jumpers are read through CA2.
BYTE ieee_read_pb_mixed(const drive_context_t &o, BYTE value)
{
    if (o.via1.ca2_state == 0) {
        // PB0 and PB1 are cleared, then PB0 comes back only for an odd mynumber: 0xff becomes 0xfc
        // on unit 8 and 0xfd on unit 9.
        value = static_cast<BYTE>((value & ~0x03) | (value & o.mynumber & 0x01));
    }
    return value;
}

void ieee_reset(drive_context_t &o)
{
    // The chip's reset calls this without a type check; the one null test stands for all five
    // setters.
    if (o.parallel_set_bus != nullptr) {
        o.parallel_set_ndac(0);
        o.parallel_set_nrfd(0);
        o.parallel_set_dav(0);
        o.parallel_set_eoi(0);
        o.parallel_set_bus(0xff);
    }
    o.via1.ieee_talker = 1;
}

// A 1571's port A: byte-ready and track 0 in, the output pins (speed, side)
// read back as driven.
BYTE pa_1571(const drive_context_t &o)
{
    const drive_t *d = o.drive_ptr;
    // Both senses are active low: 0xff with no byte ready and the head off half-track 2, 0x7e with
    // a byte ready on half-track 2.
    const BYTE in = static_cast<BYTE>(0x7e | (d->byte_ready ? 0 : 0x80) | (d->current_half_track != 2 ? 0x01 : 0));
    const BYTE ddr = o.via1.via[VIA_DDRA];
    return static_cast<BYTE>((in & ~ddr) | (o.via1.via[VIA_PRA] & ddr));
}

struct via1d_chip : drive_chip_surroundings {
    static constexpr int number = 1;
    static constexpr bool store_pb_every_write = false;
    static via_context_t &via(owner_t &o) { return o.via1; }

    static void store_pa(owner_t &o, BYTE output, int reg)
    {
        if (ieee_unit(o)) {
            return ieee_store_pa(o, output);
        }
        drive_t *d = o.drive_ptr;
        if (cable_on(o)) {
            cable_store_pa(o, output, reg);
            return;
        }
        if (d->type != DRIVE_TYPE_1571) {
            return;
        }
        // oldpa must still hold the previous output here, as only changed bits act: going from
        // 0x00 to 0x24 sets both speed and side, and writing 0x24 again sets neither.
        const BYTE changed = static_cast<BYTE>(o.via1.oldpa ^ output);
        if (changed & 0x20) {
            drive_set_1571_speed(output & 0x20, static_cast<unsigned int>(o.mynumber));
        }
        if (changed & 0x04) {
            drive_set_side((output & 0x04) ? 1 : 0, static_cast<unsigned int>(o.mynumber));
        }
    }
    static void store_pb(owner_t &o, BYTE output)
    {
        if (ieee_unit(o)) {
            ieee_store_pb(o, output);
        } else {
            serial_store_pb(o, output);
        }
    }
    static void store_pcr(owner_t &, BYTE) {}
    static void ca2_out(owner_t &, int) {}
    static void cb2_out(owner_t &, int) {}
    static BYTE read_pa(owner_t &o, int reg)
    {
        if (ieee_unit(o)) {
            return ieee_read_pa(o);
        }
        drive_t *d = o.drive_ptr;
        if (cable_on(o)) {
            return parcable_drive_read(cable_handshake(o, reg));
        }
        if (d->type == DRIVE_TYPE_1541 || d->type == DRIVE_TYPE_1541II) {
            // Without a cable the input pins read high: PRA 0x12 with DDRA 0x0f gives 0xf2.
            return static_cast<BYTE>(o.via1.via[VIA_PRA] | ~o.via1.via[VIA_DDRA]);
        }
        if (d->type != DRIVE_TYPE_1571) {
            return 0xff;
        }
        // The disk is turned first because pa_1571 samples byte_ready.
        if (d->byte_ready_active == 6) {
            drive_rotate_disk(d);
        }
        return pa_1571(o);
    }
    // Makes the same choices as read_pa but without a handshake or disk rotation, so on a 1571
    // byte-ready shows its last computed state.
    static BYTE peek_pa(owner_t &o)
    {
        if (ieee_unit(o)) {
            return ieee_read_pa(o);
        }
        drive_t *d = o.drive_ptr;
        if (cable_on(o)) {
            return parcable_peek();
        }
        if (d->type == DRIVE_TYPE_1541 || d->type == DRIVE_TYPE_1541II) {
            return static_cast<BYTE>(o.via1.via[VIA_PRA] | ~o.via1.via[VIA_DDRA]);
        }
        if (d->type != DRIVE_TYPE_1571) {
            return 0xff;
        }
        return pa_1571(o);
    }
    static BYTE read_pb(owner_t &o)
    {
        if (ieee_unit(o)) {
            return ieee_read_pb(o);
        }
        return serial_read_pb(o);
    }
    static BYTE read_pb_mixed(owner_t &o, BYTE value)
    {
        if (ieee_unit(o)) {
            return ieee_read_pb_mixed(o, value);
        }
        return value;
    }
    static void reset(owner_t &o)
    {
        serial_reset(o);
        ieee_reset(o);
    }
    static void undump(owner_t &o)
    {
        if (ieee_unit(o)) {
            // This sets the talker flag from PB4 and puts port A out as well, so a 2031 needs no
            // separate step for its data lines.
            ieee_store_pb(o, o.via1.oldpb);
        } else {
            serial_store_pb(o, o.via1.oldpb);
        }
        if (cable_on(o)) {
            // VIA_PRA_NHS keeps the restore from pulsing the C64's FLAG.
            cable_store_pa(o, o.via1.oldpa, VIA_PRA_NHS);
        }
    }
};

using core = via_core<via1d_chip>;

}  // namespace

void via1d_setup_context(drive_context_t *ctx) { core::setup_context(*ctx); }
void via1d_init(drive_context_t *ctx) { core::init(*ctx); }
void via1d_reset(drive_context_t *ctx) { core::reset(*ctx); }
BYTE via1d_read(drive_context_t *ctx, WORD addr) { return core::read(*ctx, addr); }
BYTE via1d_peek(drive_context_t *ctx, WORD addr) { return core::peek(*ctx, addr); }
void via1d_store(drive_context_t *ctx, WORD addr, BYTE value) { core::store(*ctx, addr, value); }
void via1d_signal(drive_context_t *ctx, int line, int level) { core::signal(*ctx, line, level); }
void via1d_set_atn(drive_context_t *ctx, int state)
{
    if (!ieee_unit(*ctx)) {
        return;
    }
    core::signal(*ctx, VIA_SIG_CA1, state ? 1 : 0);
    // The new state is passed on rather than parallel_atn, so the result does not depend on
    // whether that variable has changed yet. NRFD and NDAC are pulled here if PB0 of the last
    // output does not match.
    ieee_handshake(*ctx, ctx->via1.oldpb, state);
}
int via1d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_write_module(*ctx, s);
}
int via1d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_read_module(*ctx, s);
}
void via1d_reset_for_tests(drive_context_t *ctx) { core::reset_for_tests(*ctx); }
