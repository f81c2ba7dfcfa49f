// VIA2 of the drives: the disk side (GCR byte, stepper, motor, LED, speed
// zone, SYNC and write protect, byte-ready and read/write mode).
#include "drive/via2d.h"

#include "drive/drive.h"
#include "drive/viacore.h"

namespace {

// The read/write mode and byte-ready enable a PCR value gives.
int pcr_mode(BYTE value)
{
    int t = value;
    // Bit 1 counts as a level only when both bits of 0x0c are set; in the other modes it is forced
    // high, so 0x00 gives 0x22 while 0xcc stays 0xcc.
    if ((value & 0x0c) != 0x0c) {
        t |= 0x02;
    }
    if ((value & 0xc0) != 0xc0) {
        t |= 0x20;
    }
    return t;
}

// The core calls these hooks on register accesses; output bits whose direction is input arrive as
// 1.
struct via2d_chip : drive_chip_surroundings {
    static constexpr int number = 2;
    static constexpr bool store_pb_every_write = true;
    static via_context_t &via(owner_t &o) { return o.via2; }

    static void store_pa(owner_t &o, BYTE output, int) { drive_write_gcr_byte(o.drive_ptr, output); }
    static void store_pb(owner_t &o, BYTE output)
    {
        drive_t *d = o.drive_ptr;
        // The core updates oldpb only after this hook returns, so it still holds the previous
        // output.
        const BYTE old = o.via2.oldpb;
        d->led_status = (output & 0x08) ? 1 : 0;
        // Without the motor bit a phase change moves nothing, and it isn't made up later because
        // oldpb moves on regardless.
        if (((old ^ output) & 0x03) && (output & 0x04)) {
            const int now = output & 3;
            const int before = old & 3;
            // Phases wrap modulo 4: 0 to 3 steps by -1, 3 to 0 by +1. A jump of two, such as 0 to
            // 2, matches neither branch and leaves the head in place.
            if (before == ((now + 1) & 3)) {
                drive_move_head(-1, static_cast<unsigned int>(o.mynumber));
            } else if (before == ((now - 1) & 3)) {
                drive_move_head(1, static_cast<unsigned int>(o.mynumber));
            }
        }
        if ((old ^ output) & 0x60) {
            drive_set_speed_zone((output >> 5) & 3, d);
        }
        if ((old ^ output) & 0x04) {
            drive_set_motor(output & 0x04, d);
        }
    }
    static void store_pcr(owner_t &o, BYTE value)
    {
        const BYTE old = o.via2.via[VIA_PCR];
        if (value == old) {
            return;
        }
        drive_t *d = o.drive_ptr;
        const int t = pcr_mode(value);
        // Compares effective modes, not raw bits: 0x00 to 0xe0 is no change, 0x00 to 0xc0 is one.
        if ((t ^ pcr_mode(old)) & 0x20) {
            drive_set_mode_change(d);
        }
        drive_update_via2_pcr(t, d);
    }
    // Both stay empty because store_pcr derives the modes from the register value itself.
    static void ca2_out(owner_t &, int) {}
    static void cb2_out(owner_t &, int) {}
    static BYTE read_pa(owner_t &o, int)
    {
        drive_t *d = o.drive_ptr;
        const BYTE value = drive_read_gcr_byte(d);
        if (d->type == DRIVE_TYPE_1571) {
            d->byte_ready = 0;
        }
        return value;
    }
    // Returns the latched byte directly, so peeking leaves byte_ready alone.
    static BYTE peek_pa(owner_t &o) { return o.drive_ptr->GCR_read; }
    static BYTE read_pb(owner_t &o) { return drive_read_sync_and_wp(o.drive_ptr); }
    static BYTE read_pb_mixed(owner_t &, BYTE value) { return value; }
    static void reset(owner_t &o)
    {
        // Agrees with the all-high port output after a reset, where bit 3 is set.
        o.drive_ptr->led_status = 1;
        drive_update_ui_status();
    }
    static void undump(owner_t &) {}
};

using core = via_core<via2d_chip>;

}  // namespace

// Must precede init, which builds the log and alarm names from the strings set here.
void via2d_setup_context(drive_context_t *ctx) { core::setup_context(*ctx); }
void via2d_init(drive_context_t *ctx) { core::init(*ctx); }
void via2d_reset(drive_context_t *ctx) { core::reset(*ctx); }
BYTE via2d_read(drive_context_t *ctx, WORD addr) { return core::read(*ctx, addr); }
BYTE via2d_peek(drive_context_t *ctx, WORD addr) { return core::peek(*ctx, addr); }
void via2d_store(drive_context_t *ctx, WORD addr, BYTE value) { core::store(*ctx, addr, value); }
void via2d_signal(drive_context_t *ctx, int line, int level) { core::signal(*ctx, line, level); }
int via2d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_write_module(*ctx, s);
}
int via2d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_read_module(*ctx, s);
}
void via2d_reset_for_tests(drive_context_t *ctx) { core::reset_for_tests(*ctx); }
