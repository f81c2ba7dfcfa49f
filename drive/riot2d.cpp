// RIOT2 of the IEEE-488 drives: port A carries the handshake lines and ATN,
// port B the LEDs, NRFD and NDAC in and the device number.
#include "drive/riot2d.h"

#include "drive/drive.h"
#include "drive/riot1d.h"
#include "drive/riotcore.h"
#include "peripherals/serial/parallel.h"

namespace {

void set_line(void (*setter)(BYTE), bool pulled)
{
    if (setter != nullptr) {
        setter(pulled ? 1 : 0);
    }
}

// NRFD and NDAC from port A and the ATN state.
void drive_nrfd_ndac(drive_context_t &o, BYTE pa)
{
    const int atn = o.riot2.atn_state ? 1 : 0;
    // PA0 has to match the ATN state, or NRFD stays pulled whatever PA2 says. With ATN asserted,
    // 0x04 pulls both lines, while 0x05 releases both.
    const bool nrfd_released = (pa & 0x04) && (pa & 0x01) == atn;
    // A mismatch pulls NDAC in one direction only, ATN asserted with PA0 at 0; otherwise PA1 alone
    // decides, and a 1 there pulls.
    const bool ndac_pulled = (pa & 0x02) || (!(pa & 0x01) && atn);
    set_line(o.parallel_set_nrfd, !nrfd_released);
    set_line(o.parallel_set_ndac, ndac_pulled);
}

// The unit's handshake outputs on the bus, from port A.
void drive_handshake(drive_context_t &o, BYTE pa)
{
    if (!drive_type_has_controller(o.drive_ptr->type)) {
        return;
    }
    drive_nrfd_ndac(o, pa);
    set_line(o.parallel_set_eoi, !(pa & 0x08));
    set_line(o.parallel_set_dav, !(pa & 0x10));
}

// Activity on bit 0, error on bit 1; port B of unit 8 holding a dual type
// also shows the second mechanism's.
void drive_leds(drive_context_t &o, BYTE pb)
{
    drive_t *d = o.drive_ptr;
    if (!drive_type_has_controller(d->type)) {
        return;
    }
    d->led_status = (pb >> 4) & 3;
    if (o.mynumber == 0 && drive_check_dual(d->type)) {
        // PB3 is the second activity bit, while PB5 feeds the error bit of both mechanisms: 0x28
        // gives 2 for unit 8 and 3 for drive[1].
        drive[1].led_status = ((pb & 0x08) ? 1 : 0) + ((pb & 0x20) ? 2 : 0);
    }
}

struct riot2d_chip : drive_chip_surroundings {
    static constexpr int number = 2;
    static constexpr bool has_irq = true;
    static constexpr unsigned int irq_source = RIOT2D_INT_SOURCE;
    static riot_context_t &riot(owner_t &o) { return o.riot2; }

    static void store_pa(owner_t &o, BYTE output) { drive_handshake(o, output); }
    static void store_pb(owner_t &o, BYTE output) { drive_leds(o, output); }
    static BYTE read_pa(owner_t &)
    {
        const riot2d_bus_lines_t l = riot2d_bus_lines();
        // ATN reads as 1 when pulled, DAV and EOI as 0. An idle bus gives 0x7f, ATN alone 0xff,
        // and ATN with DAV 0xbf.
        return static_cast<BYTE>(0x1f | (l.atn ? 0x80 : 0) | (l.dav ? 0 : 0x40) |
                                 (l.eoi ? 0 : 0x20));
    }
    static BYTE read_pb(owner_t &o)
    {
        const riot2d_bus_lines_t l = riot2d_bus_lines();
        // Pulled lines read as 0, and so do PB1 and PB2. On an idle bus the inputs are 0xf8 on
        // unit 8 and 0xf9 on unit 9.
        return static_cast<BYTE>(0x38 | (l.nrfd ? 0 : 0x80) | (l.ndac ? 0 : 0x40) |
                                 (o.mynumber & 1));
    }
    static void reset(owner_t &o)
    {
        if (!drive_type_has_controller(o.drive_ptr->type)) {
            return;
        }
        set_line(o.parallel_set_dav, false);
        set_line(o.parallel_set_eoi, false);
        // The core's reset has just cleared atn_state, so in 0xff PA0 is a mismatch and PA1 is
        // set: NRFD and NDAC both end up pulled.
        drive_nrfd_ndac(o, 0xff);
        o.drive_ptr->led_status = 3;
    }
    static void undump(owner_t &o)
    {
        // The core has rebuilt old_pa and old_pb from the restored registers without calling the
        // store callbacks, so the lines and LEDs are set from them here.
        drive_handshake(o, o.riot2.old_pa);
        drive_leds(o, o.riot2.old_pb);
    }
};

using core = riot_core<riot2d_chip>;

}  // namespace

void riot2d_setup_context(drive_context_t *ctx)
{
    core::setup_context(*ctx);
}
void riot2d_init(drive_context_t *ctx) { core::init(*ctx); }
void riot2d_reset(drive_context_t *ctx) { core::reset(*ctx); }
BYTE riot2d_read(drive_context_t *ctx, WORD addr) { return core::read(*ctx, addr); }
void riot2d_store(drive_context_t *ctx, WORD addr, BYTE value) { core::store(*ctx, addr, value); }
void riot2d_signal(drive_context_t *ctx, int level) { core::signal(*ctx, level); }

void riot2d_set_atn(drive_context_t *ctx, int state)
{
    if (!drive_type_has_controller(ctx->drive_ptr->type)) {
        return;
    }
    core::signal(*ctx, state ? 1 : 0);
    // The two calls below read atn_state, so it changes first. Asserting ATN releases the data
    // lines at once and, if PA0 is 0, pulls NRFD and NDAC without any write by the drive's
    // program.
    ctx->riot2.atn_state = state ? 1 : 0;
    riot1d_drive_bus(ctx);
    drive_nrfd_ndac(*ctx, ctx->riot2.old_pa);
}

riot2d_bus_lines_t riot2d_bus_lines()
{
    return {parallel_atn, parallel_dav, parallel_eoi, parallel_nrfd, parallel_ndac, parallel_bus};
}

int riot2d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_write_module(*ctx, s);
}
int riot2d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_read_module(*ctx, s);
}
void riot2d_reset_for_tests(drive_context_t *ctx) { core::reset_for_tests(*ctx); }
