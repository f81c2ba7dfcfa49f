// RIOT1 of the IEEE-488 drives: port A reads the data lines, port B drives
// them. Its interrupt output reaches nothing.
#include "drive/riot1d.h"

#include "drive/drive.h"
#include "drive/riot2d.h"
#include "drive/riotcore.h"

namespace {

// The data output: port B, released while ATN is asserted.
void drive_bus(drive_context_t &o, BYTE pb)
{
    // Reset and undump call this without a type check of their own, so both the type and the
    // setter are tested before the bus is touched.
    if (!drive_type_has_controller(o.drive_ptr->type) || o.parallel_set_bus == nullptr) {
        return;
    }
    // The ATN state lives in RIOT2's record. With port B at 0x5a the bus gets 0x5a, but 0xff while
    // ATN is asserted; the value stays in old_pb, so riot1d_drive_bus can put it back once ATN is
    // released.
    o.parallel_set_bus(o.riot2.atn_state ? 0xff : pb);
}

struct riot1d_chip : drive_chip_surroundings {
    static constexpr int number = 1;
    // The core still keeps the flags for register reads but never calls interrupt_set_lines, so
    // irq_source goes unused.
    static constexpr bool has_irq = false;
    static constexpr unsigned int irq_source = 0;
    static riot_context_t &riot(owner_t &o) { return o.riot1; }

    static void store_pa(owner_t &, BYTE) {}
    static void store_pb(owner_t &o, BYTE output) { drive_bus(o, output); }
    static BYTE read_pa(owner_t &) { return riot2d_bus_lines().data; }
    // The inputs read as 1; the core replaces the bits set in DDRB with those of ORB.
    static BYTE read_pb(owner_t &) { return 0xff; }
    static void reset(owner_t &o) { drive_bus(o, 0xff); }
    static void undump(owner_t &o) { drive_bus(o, o.riot1.old_pb); }
};

using core = riot_core<riot1d_chip>;

}  // namespace

void riot1d_setup_context(drive_context_t *ctx)
{
    core::setup_context(*ctx);
}
void riot1d_init(drive_context_t *ctx) { core::init(*ctx); }
void riot1d_reset(drive_context_t *ctx) { core::reset(*ctx); }
BYTE riot1d_read(drive_context_t *ctx, WORD addr) { return core::read(*ctx, addr); }
void riot1d_store(drive_context_t *ctx, WORD addr, BYTE value) { core::store(*ctx, addr, value); }
void riot1d_signal(drive_context_t *ctx, int level) { core::signal(*ctx, level); }
void riot1d_drive_bus(drive_context_t *ctx) { drive_bus(*ctx, ctx->riot1.old_pb); }
int riot1d_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_write_module(*ctx, s);
}
int riot1d_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    return core::snapshot_read_module(*ctx, s);
}
void riot1d_reset_for_tests(drive_context_t *ctx) { core::reset_for_tests(*ctx); }
