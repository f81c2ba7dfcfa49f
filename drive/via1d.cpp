// VIA1 of the drives: the serial bus side, and on a 1571 the speed and side
// lines, byte-ready and the track-0 sense.
#include "drive/via1d.h"

#include "drive/drive.h"
#include "drive/viacore.h"

namespace {

struct via1d_chip {
    using owner_t = drive_context_t;
    static constexpr int number = 1;
    static constexpr bool store_pb_every_write = false;
    static via_context_t &via(owner_t &o) { return o.via1; }
    static unsigned int unit(const owner_t &o) { return static_cast<unsigned int>(o.mynumber); }
    static clk_t &clk(owner_t &o) { return *o.clk_ptr; }
    static int32_t &rmw_flag(owner_t &o) { return o.rmw_flag; }
    static interrupt_cpu_status_t &int_status(owner_t &o) { return o.int_status; }
    static alarm_context_t &alarm_context(owner_t &o) { return o.alarm_context; }
    static clk_guard_t &clk_guard(owner_t &o) { return o.clk_guard; }

    static void store_pa(owner_t &o, BYTE output, int)
    {
        drive_t *d = o.drive_ptr;
        if (d->type != DRIVE_TYPE_1571) {
            return;
        }
        const BYTE changed = static_cast<BYTE>(o.via1.oldpa ^ output);
        if (changed & 0x20) {
            drive_set_1571_speed(output & 0x20, static_cast<unsigned int>(o.mynumber));
        }
        if (changed & 0x04) {
            drive_set_side((output & 0x04) ? 1 : 0, static_cast<unsigned int>(o.mynumber));
        }
    }
    static void store_pb(owner_t &, BYTE) {}
    static void store_pcr(owner_t &, BYTE) {}
    static void ca2_out(owner_t &, int) {}
    static void cb2_out(owner_t &, int) {}
    static BYTE read_pa(owner_t &o, int)
    {
        drive_t *d = o.drive_ptr;
        if (d->type != DRIVE_TYPE_1571) {
            return 0xff;
        }
        if (d->byte_ready_active == 6) {
            drive_rotate_disk(d);
        }
        return static_cast<BYTE>(0x7e | (d->byte_ready ? 0 : 0x80) |
                                 (d->current_half_track != 2 ? 0x01 : 0));
    }
    static BYTE peek_pa(owner_t &o)
    {
        drive_t *d = o.drive_ptr;
        if (d->type != DRIVE_TYPE_1571) {
            return 0xff;
        }
        return static_cast<BYTE>(0x7e | (d->byte_ready ? 0 : 0x80) |
                                 (d->current_half_track != 2 ? 0x01 : 0));
    }
    // The serial bus with no line pulled.
    static BYTE read_pb(owner_t &o)
    {
        return static_cast<BYTE>(((o.via1.via[VIA_PRB] & 0x1a) ^ 0x85) | (o.mynumber ? 0x20 : 0));
    }
    static BYTE read_pb_mixed(owner_t &, BYTE value) { return value; }
    static void reset(owner_t &) {}
    static void undump(owner_t &) {}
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
int via1d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_write_module(*ctx, s);
}
int via1d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_read_module(*ctx, s);
}
void via1d_reset_for_tests(drive_context_t *ctx) { core::reset_for_tests(*ctx); }
