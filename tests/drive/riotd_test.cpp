/*
 * Exercises the two RIOT chips of a drive unit through register accesses on the drive processor's
 * bus, ATN changes and the parallel bus lines. A typical test calls use_type, which selects a
 * drive type, points that unit's bus callbacks at the global out record, resets both chips and
 * then clears the record, so what it holds later comes from the test's own steps. Inputs go the
 * other way: set_lines fills the parallel_ globals and register reads return them. The timer tests
 * move drive_clk by hand and compare counter values and alarm times.
 */
#include <gtest/gtest.h>

#include "core/snapshot.h"
#include "drive/drive_fixture.h"
#include "drive/drivemem.h"
#include "drive/riot1d.h"
#include "drive/riot2d.h"
#include "peripherals/serial/parallel.h"
#include "peripherals/serial/parallel_internal.h"

namespace {

// What the unit last put on the bus (-1: never).
struct bus_out_t {
    int nrfd, ndac, eoi, dav, data;
};
bus_out_t out;

// The callbacks pass a BYTE, 0 to 255, so -1 can't be mistaken for a value that was really output.
void reset_out() { out = {-1, -1, -1, -1, -1}; }

void set_lines(const riot2d_bus_lines_t &l)
{
    parallel_atn = l.atn;
    parallel_dav = l.dav;
    parallel_eoi = l.eoi;
    parallel_nrfd = l.nrfd;
    parallel_ndac = l.ndac;
    parallel_bus = l.data;
}

// Redirects the outputs of one unit into out, so they no longer reach the parallel_ globals. The
// record doesn't tell units apart: with two units installed, the last call wins.
void install_bus(drive_context_t &ctx)
{
    ctx.parallel_set_nrfd = [](BYTE f) { out.nrfd = f; };
    ctx.parallel_set_ndac = [](BYTE f) { out.ndac = f; };
    ctx.parallel_set_eoi = [](BYTE f) { out.eoi = f; };
    ctx.parallel_set_dav = [](BYTE f) { out.dav = f; };
    ctx.parallel_set_bus = [](BYTE d) { out.data = d; };
}

// Drive addresses of the registers: RIOT1 at $0200, RIOT2 at $0280.
constexpr WORD RIOT1 = 0x0200;
constexpr WORD RIOT2 = 0x0280;
// Offsets from a chip's base address. A 1 bit in DDRA or DDRB makes that pin an output, a 0 bit an
// input.
constexpr WORD ORA = 0, DDRA = 1, ORB = 2, DDRB = 3;

class RiotDriveTest : public DriveFixture {
protected:
    drive_context_t *ctx = &drive_context[0];

    void SetUp() override
    {
        DriveFixture::SetUp();
        reset_out();
        // The bus lines are globals shared by the tests in this process, so they are cleared both
        // before and after each test.
        parallel_reset_for_tests();
        write_rom("dos1001", drive_test_rom(0x4000));
        write_rom("dos1541", drive_test_rom(0x4000));
        drive_init(985248, 1022730);
    }
    void TearDown() override
    {
        parallel_reset_for_tests();
        DriveFixture::TearDown();
    }
    // The order matters: the callbacks go in before the resets, so reset output lands in out, and
    // the final reset_out then drops it. A test that wants to see the reset output itself has to
    // do these steps by hand.
    void use_type(int type, unsigned int dnr = 0)
    {
        ASSERT_EQ(drive_set_type(type, dnr), 0);
        drive_context_t &c = drive_context[dnr];
        install_bus(c);
        riot1d_reset(&c);
        riot2d_reset(&c);
        reset_out();
    }
    // store and read go to unit 0 only; tests on the second unit call drivecpu_store and
    // drivecpu_read with their own context.
    void store(WORD addr, BYTE value) { drivecpu_store(ctx, addr, value); }
    BYTE read(WORD addr) { return drivecpu_read(ctx, addr); }
};

TEST_F(RiotDriveTest, HandshakeOutputsFromPortAAndAtn)
{
    use_type(DRIVE_TYPE_8050);
    struct Case {
        BYTE pa;
        int atn;
        int nrfd, ndac, eoi, dav;  // 1 pulled
    };
    // The rows follow from port A bits 0 to 4. NDAC is pulled when bit 1 is set, or when ATN is on
    // and bit 0 is clear. NRFD is pulled when bit 2 is clear or bit 0 differs from ATN. EOI and
    // DAV are pulled by a clear bit 3 and bit 4. For 0xfd with ATN 0, bit 0 differs from ATN, so
    // NRFD is 1, while the clear bit 1 leaves NDAC 0.
    const Case cases[] = {
        {0xff, 0, 1, 1, 0, 0}, {0xfc, 0, 0, 0, 0, 0}, {0xfc, 1, 1, 1, 0, 0},
        {0xfd, 1, 0, 0, 0, 0}, {0xfd, 0, 1, 0, 0, 0}, {0xf9, 1, 1, 0, 0, 0},
        {0xfe, 1, 1, 1, 0, 0}, {0xe7, 0, 1, 1, 1, 1}, {0xf4, 0, 0, 0, 1, 0},
        {0xec, 0, 0, 0, 0, 1},
    };
    store(RIOT2 + DDRA, 0xff);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.pa) << " ATN " << c.atn);
        // ATN before the port write, and the port write before ATN.
        for (int order = 0; order < 2; order++) {
            // Start from the opposite ATN and the complemented port value, so both inputs change
            // in each pass and each order has to recompute the lines.
            riot2d_set_atn(ctx, c.atn ? 0 : 1);
            store(RIOT2 + ORA, static_cast<BYTE>(~c.pa));
            if (order == 0) {
                riot2d_set_atn(ctx, c.atn);
                store(RIOT2 + ORA, c.pa);
            } else {
                store(RIOT2 + ORA, c.pa);
                riot2d_set_atn(ctx, c.atn);
            }
            EXPECT_EQ(out.nrfd, c.nrfd) << order;
            EXPECT_EQ(out.ndac, c.ndac) << order;
            EXPECT_EQ(out.eoi, c.eoi) << order;
            EXPECT_EQ(out.dav, c.dav) << order;
        }
    }
}

TEST_F(RiotDriveTest, TheBusSeesEachUnitsLines)
{
    // use_type is avoided here because its callbacks would keep the outputs away from the
    // parallel_ globals under test.
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    riot1d_reset(ctx);
    riot2d_reset(ctx);
    // After reset the port A pins count as ones, like the 0xff row of the handshake test, so NRFD
    // and NDAC start out pulled.
    EXPECT_EQ(parallel_nrfd, PARALLEL_DRV0);
    EXPECT_EQ(parallel_ndac, PARALLEL_DRV0);
    store(RIOT2 + DDRA, 0xff);
    store(RIOT2 + ORA, 0xe7);
    EXPECT_EQ(parallel_dav, PARALLEL_DRV0);
    EXPECT_EQ(parallel_eoi, PARALLEL_DRV0);
    store(RIOT2 + ORA, 0xfc);
    EXPECT_EQ(parallel_nrfd | parallel_ndac | parallel_dav | parallel_eoi, 0);
    store(RIOT1 + DDRB, 0xff);
    store(RIOT1 + ORB, 0x5a);
    EXPECT_EQ(parallel_bus, 0x5a);
    // ATN from the bus: the data lines let go, NRFD and NDAC follow.
    drive0_parallel_set_atn(1);
    EXPECT_EQ(ctx->riot2.atn_state, 1);
    EXPECT_EQ(parallel_bus, 0xff);
    EXPECT_EQ(parallel_nrfd, PARALLEL_DRV0);
    EXPECT_EQ(parallel_ndac, PARALLEL_DRV0);
    drive0_parallel_set_atn(0);
    EXPECT_EQ(parallel_bus, 0x5a);
    EXPECT_EQ(parallel_nrfd | parallel_ndac, 0);
}

TEST_F(RiotDriveTest, DataOutputReleasedWhileAtnIsAsserted)
{
    use_type(DRIVE_TYPE_8050);
    store(RIOT1 + DDRB, 0xff);
    store(RIOT1 + ORB, 0x12);
    EXPECT_EQ(out.data, 0x12);
    riot2d_set_atn(ctx, 1);
    EXPECT_EQ(out.data, 0xff);
    // A write during ATN reaches the register but not the bus; 0x34 shows up only once ATN is
    // released, without a second write.
    store(RIOT1 + ORB, 0x34);
    EXPECT_EQ(out.data, 0xff);
    riot2d_set_atn(ctx, 0);
    EXPECT_EQ(out.data, 0x34);
    // Input bits of port B drive 1.
    store(RIOT1 + DDRB, 0x0f);
    // The register still holds 0x34: its low nibble 4 is driven and the four input bits count as
    // ones, giving 0xf4.
    EXPECT_EQ(out.data, 0xf4);
}

TEST_F(RiotDriveTest, AtnEdgeOnPa7RaisesTheInterrupt)
{
    use_type(DRIVE_TYPE_8050);
    struct Case {
        int edge_ctrl;  // bit 0 positive edge, bit 1 interrupt enabled
        int atn;
        bool flag;
        bool irq;
    };
    for (const Case &c : {Case{3, 1, true, true}, Case{1, 1, true, false}, Case{2, 1, false, false},
                          Case{2, 0, true, true}, Case{3, 0, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.edge_ctrl << " " << c.atn);
        riot2d_reset(ctx);
        // The edge control is chosen by the address, offsets 4 to 7, and not by the data written.
        // Control 3 is a store to offset 7.
        store(static_cast<WORD>(RIOT2 + 4 + c.edge_ctrl), 0);
        riot2d_set_atn(ctx, c.atn);
        // Look at the field first, since a read through the register would clear the flag. The row
        // {2, 0} expects a falling edge although ATN was not raised after the reset.
        EXPECT_EQ((ctx->riot2.irq_flags & 0x40) != 0, c.flag);
        EXPECT_EQ(interrupt_get_irq(&ctx->int_status, RIOT2D_INT_SOURCE) != 0, c.irq);
        // Reading the flags clears the edge.
        EXPECT_EQ((read(RIOT2 + 5) & 0x40) != 0, c.flag);
        EXPECT_EQ(interrupt_get_irq(&ctx->int_status, RIOT2D_INT_SOURCE), 0);
    }
}

TEST_F(RiotDriveTest, PortBDrivesTheLedsOfSingleAndDualUnits)
{
    struct Case {
        int type;
        unsigned int dnr;
        BYTE pb;
        int led_own;
        int led_other;  // -5: untouched
    };
    // Bit 4 gives the unit's own drive LED value 1 and bit 5 adds 2. On the dual 8050, bit 3 gives
    // the other drive 1 and bit 5 adds 2 there too, so 0x38 yields 3 and 3. On a 1001, bit 3 has
    // no effect.
    const Case cases[] = {
        {DRIVE_TYPE_8050, 0, 0x10, 1, 0}, {DRIVE_TYPE_8050, 0, 0x20, 2, 2},
        {DRIVE_TYPE_8050, 0, 0x08, 0, 1}, {DRIVE_TYPE_8050, 0, 0x38, 3, 3},
        {DRIVE_TYPE_8050, 0, 0x00, 0, 0}, {DRIVE_TYPE_1001, 0, 0x08, 0, -5},
        {DRIVE_TYPE_1001, 0, 0x30, 3, -5}, {DRIVE_TYPE_1001, 1, 0x18, 1, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " unit " << c.dnr + 8 << std::hex << " "
                                        << int(c.pb));
        // Unit 8 must be a single drive here, since an 8050 there also sets the LED of the second
        // drive.
        if (c.dnr == 1) {
            use_type(DRIVE_TYPE_1001, 0);
        }
        use_type(c.type, c.dnr);
        drive_context_t *own = &drive_context[c.dnr];
        EXPECT_EQ(drive[c.dnr].led_status, 3);  // after the reset
        drive[c.dnr ^ 1].led_status = -5;
        drivecpu_store(own, RIOT2 + DDRB, 0xff);
        drivecpu_store(own, RIOT2 + ORB, c.pb);
        EXPECT_EQ(drive[c.dnr].led_status, c.led_own);
        EXPECT_EQ(drive[c.dnr ^ 1].led_status, c.led_other);
    }
}

TEST_F(RiotDriveTest, PortInputsFromTheBus)
{
    struct Case {
        unsigned int dnr;
        riot2d_bus_lines_t lines;
        BYTE pa2, pb2, pa1;
    };
    // A line counts as pulled for whatever nonzero mask it holds: 4, 8, 2 and 6 each clear just
    // one input bit. ATN works the other way and sets bit 7 of port A. The low bits of port B give
    // the unit number, 0xf8 for unit 8 and 0x39 for unit 9.
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0xff}, 0x7f, 0xf8, 0xff},
        {0, {1, 0, 0, 0, 0, 0x5a}, 0xff, 0xf8, 0x5a},
        {0, {0, 4, 0, 0, 0, 0xff}, 0x3f, 0xf8, 0xff},
        {0, {0, 0, 8, 0, 0, 0xff}, 0x5f, 0xf8, 0xff},
        {0, {0, 0, 0, 2, 0, 0xff}, 0x7f, 0x78, 0xff},
        {0, {0, 0, 0, 0, 6, 0xff}, 0x7f, 0xb8, 0xff},
        {1, {3, 1, 1, 1, 1, 0x00}, 0x9f, 0x39, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.dnr + 8 << std::hex << " " << int(c.pa2));
        use_type(DRIVE_TYPE_1001, 0);
        if (c.dnr == 1) {
            use_type(DRIVE_TYPE_1001, 1);
        }
        drive_context_t *own = &drive_context[c.dnr];
        set_lines(c.lines);
        EXPECT_EQ(drivecpu_read(own, RIOT2 + ORA), c.pa2);
        EXPECT_EQ(drivecpu_read(own, RIOT2 + ORB), c.pb2);
        EXPECT_EQ(drivecpu_read(own, RIOT1 + ORA), c.pa1);
        // Output bits read the register.
        drivecpu_store(own, RIOT2 + DDRB, 0x06);
        drivecpu_store(own, RIOT2 + ORB, 0x04);
        // Bits 1 and 2 are now outputs and come from the register, the rest from the pins: 0xf8
        // becomes 0xfc and 0x39 becomes 0x3d.
        EXPECT_EQ(drivecpu_read(own, RIOT2 + ORB), (c.pb2 & 0xf9) | 0x04);
        drivecpu_store(own, RIOT2 + DDRB, 0);
    }
}

TEST_F(RiotDriveTest, ResetTouchesTheBusOnlyForRiotTypes)
{
    struct Case {
        int type;
        bool riots;
    };
    for (const Case &c : {Case{DRIVE_TYPE_8250, true}, Case{DRIVE_TYPE_1001, true},
                          Case{DRIVE_TYPE_1541, false}}) {
        SCOPED_TRACE(c.type);
        // Done without use_type, whose last step would erase the reset output this test looks for.
        // The record and the LED are cleared after the type change, so only the two resets can
        // alter them.
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        install_bus(*ctx);
        reset_out();
        drive[0].led_status = 0;
        riot1d_reset(ctx);
        riot2d_reset(ctx);
        if (c.riots) {
            EXPECT_EQ(out.data, 0xff);
            EXPECT_EQ(out.nrfd, 1);
            EXPECT_EQ(out.ndac, 1);
            EXPECT_EQ(out.eoi, 0);
            EXPECT_EQ(out.dav, 0);
            EXPECT_EQ(drive[0].led_status, 3);
        } else {
            EXPECT_EQ(out.data, -1);
            EXPECT_EQ(out.nrfd, -1);
            EXPECT_EQ(out.dav, -1);
            EXPECT_EQ(drive[0].led_status, 0);
            riot2d_set_atn(ctx, 1);
            EXPECT_EQ(ctx->riot2.atn_state, 0);
        }
    }
}

TEST_F(RiotDriveTest, SnapshotRoundTripWithSlowPrescaler)
{
    use_type(DRIVE_TYPE_8050);
    const std::string path = testenv_dir() + "/riotd.vsf";
    drive_clk[0] = 1000;
    store(RIOT2 + DDRB, 0xff);
    store(RIOT2 + ORB, 0x28);
    store(RIOT2 + 0x1f, 6);  // prescaler 1024, interrupt enabled
    store(RIOT1 + 0x17, 200);  // prescaler 1024 too
    drive_clk[0] += 1024 * 2 + 700;  // 700 into the third period
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(riot1d_snapshot_write_module(ctx, s), 0);
    ASSERT_EQ(riot2d_snapshot_write_module(ctx, s), 0);
    snapshot_close(s);
    const clk_t at = drive_clk[0];
    // Saved before the resets, to compare with the alarm that the snapshot restores.
    const clk_t due = ctx->riot2.timer_alarm.context->pending_alarms[ctx->riot2.timer_alarm.pending_idx].clk;

    riot1d_reset(ctx);
    riot2d_reset(ctx);
    // With both LEDs at 0, the values 2 and 3 must be rebuilt from the restored port value 0x28:
    // bit 5 gives 2 to both drives and bit 3 adds 1 to the second.
    drive[0].led_status = drive[1].led_status = 0;
    BYTE major = 0, minor = 0;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(riot1d_snapshot_read_module(ctx, s), 0);
    ASSERT_EQ(riot2d_snapshot_read_module(ctx, s), 0);
    snapshot_close(s);
    EXPECT_EQ(drive[0].led_status, 2);
    EXPECT_EQ(drive[1].led_status, 3);
    ASSERT_TRUE(alarm_is_pending(&ctx->riot2.timer_alarm));
    EXPECT_EQ(ctx->riot2.timer_alarm.context->pending_alarms[ctx->riot2.timer_alarm.pending_idx].clk,
              due);
    EXPECT_EQ(due, 1000u + 6u * 1024u);
    struct Read {
        WORD addr;
        clk_t after;
        BYTE value;
    };
    // The counter reads start value - 1 - elapsed / 1024. At the snapshot 2748 cycles have passed,
    // so 323 more make 3071 and give 6 - 1 - 2 = 3, and the next cycle gives 2. This shows that
    // the position inside the period survives too. RIOT1 reads 200 - 1 - 2 = 197.
    for (const Read &r : {Read{RIOT2 + 0x0c, 300, 3}, Read{RIOT2 + 0x0c, 323, 3},
                          Read{RIOT2 + 0x0c, 324, 2}, Read{RIOT1 + 0x04, 0, 197}}) {
        drive_clk[0] = at + r.after;
        EXPECT_EQ(read(r.addr), r.value) << r.after;
    }
}

TEST_F(RiotDriveTest, ClockShiftBeforeTheFirstResetIsHarmless)
{
    // The drives are set up but their processors have not served a RESET.
    drive_clk[0] = 0xffefffff + 5;
    // A nonzero result means the clock was really moved back. The prescalers must hold 1 by then,
    // though this test has neither reset the chips nor written a timer.
    ASSERT_GT(clk_guard_prevent_overflow(&ctx->clk_guard), 0u);
    EXPECT_EQ(ctx->riot2.timer_prescaler, 1);
    EXPECT_EQ(ctx->riot1.timer_prescaler, 1);
}

TEST_F(RiotDriveTest, ClockOverflowKeepsTimerAndAlarm)
{
    use_type(DRIVE_TYPE_8050);
    struct Run {
        clk_t start;
        bool shift;
    };
    std::vector<int> seen[2];
    clk_t alarm_after[2] = {};
    // The same timer run twice, once at a low clock and once 2000 cycles below the value where the
    // guard steps in; adding 2500 carries the second run past it.
    const Run runs[2] = {{5000, false}, {0xffefffff - 2000, true}};
    for (int i = 0; i < 2; i++) {
        drive_clk[0] = runs[i].start;
        store(RIOT2 + 0x1e, 40);  // prescaler 64, interrupt enabled
        drive_clk[0] += 2500;
        clk_t base = runs[i].start;
        if (runs[i].shift) {
            const clk_t amount = clk_guard_prevent_overflow(&ctx->clk_guard);
            ASSERT_GT(amount, 0u);
            // The moment of the timer write moves back with the clock, so offsets from base mean
            // the same in both runs.
            base -= amount;
        }
        const alarm_t &a = ctx->riot2.timer_alarm;
        ASSERT_TRUE(alarm_is_pending(&a));
        alarm_after[i] = a.context->pending_alarms[a.pending_idx].clk - base;
        for (clk_t t : {2500u, 40u * 64u, 40u * 64u + 3u, 2600u}) {
            drive_clk[0] = base + t;
            seen[i].push_back(read(RIOT2 + 0x0c));
        }
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(alarm_after[0], alarm_after[1]);
    // After 2500 cycles 39 periods of 64 are over, giving 40 - 1 - 39 = 0. At 2560 the counter
    // wraps to 0xff and from there drops once per cycle: 3 later it is 0xfc, 40 later 0xd7.
    EXPECT_EQ(seen[0], (std::vector<int>{0, 0xff, 0xfc, 0xd7}));
}

}  // namespace
