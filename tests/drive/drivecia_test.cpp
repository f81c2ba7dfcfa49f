/*
 * Checks the CIA chips of the emulated 1571 and 1581 drives: timer interrupts, time of day, port
 * wiring, the FLAG input, alarm names and snapshots. start() installs a ROM whose program sets up
 * the CIA at $4000 and counts timer A interrupts in drive RAM, then picks the drive types. run()
 * moves maincpu_clk forward in steps and lets the drive processors catch up. The drives are
 * globals, so start() has to come before run(), and tests that set registers by hand first run
 * past the RESET, which would otherwise undo their stores.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/snapshot.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/drive_fixture.h"
#include "drive/iecbus.h"

namespace {

// Timer A of the CIA at $4000 interrupts every latch+1 drive cycles; the
// handler counts in $0300. The TOD is started at 1:00:00.0.
std::vector<BYTE> timer_program(WORD latch)
{
    // The JMP operand is an absolute address, so adding or removing a byte above it breaks the
    // endless loop. A latch of 999 ($03E7) is stored as $E7 and $03.
    return {
        0xa2, 0xff, 0x9a,                    // LDX #$FF; TXS
        0xa9, 0x00, 0x8d, 0x00, 0x03,        // counter = 0
        0xa9, 0x7f, 0x8d, 0x0d, 0x40,        // ICR: mask cleared
        0xa9, static_cast<BYTE>(latch & 0xff), 0x8d, 0x04, 0x40,
        0xa9, static_cast<BYTE>(latch >> 8), 0x8d, 0x05, 0x40,
        0xa9, 0x01, 0x8d, 0x0b, 0x40,        // TOD hours (halts it)
        0xa9, 0x00, 0x8d, 0x0a, 0x40,        // minutes
        0x8d, 0x09, 0x40, 0x8d, 0x08, 0x40,  // seconds, tenths (runs it)
        0xa9, 0x81, 0x8d, 0x0d, 0x40,        // timer A interrupt enabled
        0xa9, 0x11, 0x8d, 0x0e, 0x40,        // force load, start, continuous
        0x58,                                // CLI
        0x4c, 0x32, 0xc0,                    // JMP *
    };
}

// At $C040: acknowledge, count, return.
const std::vector<BYTE> irq_handler = {
    0x48, 0xad, 0x0d, 0x40, 0xee, 0x00, 0x03, 0x68, 0x40,
};

// Pads the program with NOPs to $40 bytes so that the handler lands at $C040, where the IRQ vector
// set below points.
std::string timer_rom(WORD latch)
{
    std::vector<BYTE> code = timer_program(latch);
    EXPECT_EQ(code.size(), 0x35u);  // the JMP * sits at $C032
    code.resize(0x40, 0xea);
    code.insert(code.end(), irq_handler.begin(), irq_handler.end());
    std::string rom = drive_test_rom(0x8000, code);
    // The ROM image starts at $8000, so the vector at $FFFE is found at index $7FFE, low byte
    // first.
    rom[0xfffe - 0x8000] = 0x40;
    rom[0xffff - 0x8000] = static_cast<char>(0xc0);
    return rom;
}

// Global because the iec_write hook is a plain function pointer; SetUp empties it for each test.
std::vector<int> bus_writes;
void write_bus(BYTE d) { bus_writes.push_back(d); }

class DriveCiaTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        ciat_init_table();  // the machine's start-up builds it
        bus_writes.clear();
    }
    // Both ROMs hold the timer program (latch per type), units typed as asked.
    void start(int type8, int type9, WORD latch1571 = 999, WORD latch1581 = 1999)
    {
        // Latches of 999 and 1999 give periods of 1000 and 2000 drive cycles, the same real time
        // on a 1 MHz and a 2 MHz drive. The method returns void because the ASSERT_ macros need
        // that.
        write_rom("dos1571", timer_rom(latch1571));
        write_rom("dos1581", timer_rom(latch1581));
        ASSERT_EQ(drive_init(985248, 1022730), 0);
        ASSERT_EQ(drive_set_type(type8, 0), 0);
        if (type9 != DRIVE_TYPE_NONE) {
            ASSERT_EQ(drive_set_type(type9, 1), 0);
        }
    }
    // Alternates the two drives every 5000 main cycles, so neither gets far ahead of the other. A
    // remainder below 5000 is not run: from clock 0, a main_clk of 12000 stops at 10000.
    static void run(clk_t main_clk, bool both)
    {
        for (clk_t t = maincpu_clk + 5000; t <= main_clk; t += 5000) {
            maincpu_clk = t;
            drivecpu_execute(&drive_context[0], t);
            if (both && drive[1].type != DRIVE_TYPE_NONE) {
                drivecpu_execute(&drive_context[1], t);
            }
        }
    }
    static BYTE peek(int unit, WORD addr)
    {
        drive_context_t *ctx = &drive_context[unit];
        return drive[unit].type == DRIVE_TYPE_1571 ? cia1571_peek(ctx, addr)
                                                   : cia1581_peek(ctx, addr);
    }
    // Seconds and tenths are BCD; 4 seconds and 5 tenths give 45. Minutes are left out, so the
    // result holds only for the first minute after the start.
    static int tod_tenths(int unit)
    {
        return cia_bcd_to_int(peek(unit, 0x4009)) * 10 + cia_bcd_to_int(peek(unit, 0x4008));
    }
};

TEST_F(DriveCiaTest, TimerInterruptIsTakenByTheDriveProcessorOnEachUnit)
{
    struct Case {
        int type8, type9;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1571, DRIVE_TYPE_1581},
        {DRIVE_TYPE_1581, DRIVE_TYPE_1571},
        {DRIVE_TYPE_1581, DRIVE_TYPE_1581},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type8 << "/" << c.type9);
        // The framework has called SetUp once already, so each case tears down the fixture before
        // building a new one with other drive types.
        TearDown();
        SetUp();
        start(c.type8, c.type9);
        run(200000, true);
        for (int unit = 0; unit < 2; unit++) {
            const int type = unit == 0 ? c.type8 : c.type9;
            const clk_t period = type == DRIVE_TYPE_1571 ? 1000 : 2000;
            // After 200000 main cycles both types have had about 200 periods, which still fits the
            // one-byte counter. Up to two may be missing, for the time before the timer starts and
            // an interrupt not yet counted. The last check makes sure the drive ran at all.
            const int expected = static_cast<int>(drive_clk[unit] / period);
            const int counted = drive_context[unit].drive_ram[0x300];
            EXPECT_GE(counted, (expected - 2) & 0xff) << unit;
            EXPECT_LE(counted, expected & 0xff) << unit;
            EXPECT_GT(counted, 50) << unit;
        }
    }
}

TEST_F(DriveCiaTest, TodCountsTenthsOfItsOwnDriveCycles)
{
    start(DRIVE_TYPE_1571, DRIVE_TYPE_1581);
    ASSERT_EQ(drive[0].cpu_mhz, 1);
    ASSERT_EQ(drive[1].cpu_mhz, 2);
    run(450000, true);
    for (int unit = 0; unit < 2; unit++) {
        // The 6 allows for the few cycles before the clock starts. At drive clock 456000 this
        // expects 4 tenths.
        EXPECT_EQ(tod_tenths(unit), static_cast<int>((drive_clk[unit] - 6) / 100000)) << unit;
    }
    // The 2 MHz drive's clock runs twice as fast in real time.
    EXPECT_EQ(tod_tenths(1), 2 * tod_tenths(0) + (drive_clk[1] % 200000 >= 100000 ? 1 : 0));
}

TEST_F(DriveCiaTest, AlarmsAndModulesAreNamedPerUnit)
{
    start(DRIVE_TYPE_1571, DRIVE_TYPE_1581);
    const struct {
        const cia_context_t *cia;
        const char *name;
    } cases[] = {
        {&drive_context[0].cia1571, "CIA1571D0"},
        {&drive_context[1].cia1571, "CIA1571D1"},
        {&drive_context[0].cia1581, "CIA1581D0"},
        {&drive_context[1].cia1581, "CIA1581D1"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.cia->myname, c.name);
        EXPECT_EQ(std::string(c.cia->alarm_ta.name), std::string(c.name) + "_TA");
        EXPECT_EQ(std::string(c.cia->alarm_tb.name), std::string(c.name) + "_TB");
        EXPECT_EQ(std::string(c.cia->alarm_tod.name), std::string(c.name) + "_TOD");
        // Character 8 of a name such as "CIA1581D1" is the unit digit, which picks the alarm
        // context the chip must belong to. Each unit has both chips set up, whatever its drive
        // type.
        EXPECT_EQ(c.cia->alarm_ta.context, &drive_context[c.name[8] - '0'].alarm_context);
        EXPECT_EQ(c.cia->tod_period, 100000u);
    }
}

TEST_F(DriveCiaTest, Port1581AHoldsTheLedAndTheUnitBit)
{
    start(DRIVE_TYPE_1581, DRIVE_TYPE_1581);
    run(10000, true);  // past the RESET
    for (int unit = 0; unit < 2; unit++) {
        drive_context_t *ctx = &drive_context[unit];
        // The ROM program has been writing to this chip, so the reset gives the table a known
        // start with the LED on.
        cia1581_reset(ctx);
        EXPECT_EQ(drive[unit].led_status, 1);
        struct Case {
            BYTE ddra, pra;
            int led;
            BYTE read;
        };
        const BYTE unit_bit = unit ? 0x08 : 0x00;
        // The LED follows bit 6 of the pins, where an input counts as 1. A read differs: output
        // bits give the register and input bits give 0, except PA3, which gives the unit bit.
        const Case cases[] = {
            {0x40, 0x00, 0, unit_bit},
            {0x40, 0x40, 1, static_cast<BYTE>(0x40 | unit_bit)},
            {0x00, 0x00, 1, unit_bit},  // input: pulled up
            {0xff, 0x08, 0, 0x08},      // PA3 driven: reads the output
            {0xff, 0xf7, 1, 0xf7},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << unit << std::hex << " ddra " << int(c.ddra)
                                            << " pra " << int(c.pra));
            cia1581_store(ctx, 0x4002, c.ddra);
            cia1581_store(ctx, 0x4000, c.pra);
            EXPECT_EQ(drive[unit].led_status, c.led);
            EXPECT_EQ(cia1581_read(ctx, 0x4000), c.read);
        }
    }
}

TEST_F(DriveCiaTest, Port1581BIsTheSerialBus)
{
    start(DRIVE_TYPE_1581, DRIVE_TYPE_NONE);
    run(10000, true);  // past the RESET
    drive_context_t *ctx = &drive_context[0];
    iecbus_t *bus = iecbus_get_state();
    cia1581_store(ctx, 0x4003, 0x1a);
    // drv_data is the complement of the pins. With PRB still 0 and the three outputs driven low
    // the pins are $E5, so $1A is expected; PRB $0A below makes them $EF and leaves $10.
    EXPECT_EQ(bus->unit[0].drv_data, 0x1a);
    cia1581_store(ctx, 0x4001, 0x0a);  // DATA and CLK out
    EXPECT_EQ(bus->unit[0].drv_data, 0x10);
    EXPECT_EQ(bus->unit[1].drv_data, 0xff);
    struct Case {
        BYTE prb, bus, read;
    };
    const Case cases[] = {
        {0x00, 0x85, 0x00},  // nothing pulled
        {0x1a, 0x85, 0x1a},  // outputs read back
        {0x00, 0x84, 0x01},  // DATA low
        {0x00, 0x81, 0x04},  // CLK low
        {0x00, 0x05, 0x80},  // ATN low
        {0x10, 0x00, 0x95},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.prb) << " " << int(c.bus));
        cia1581_store(ctx, 0x4001, c.prb);
        // Set after the store, so the read sees exactly this value whatever the store did to the
        // bus. The input bits come back inverted: $84 has bit 0 low and reads as $01, and $00 with
        // PRB $10 reads as $85 | $10 = $95.
        bus->unit[0].drv_port = c.bus;
        EXPECT_EQ(cia1581_read(ctx, 0x4001), c.read);
    }
    // PB1, PB3, PB4 read the output register even as inputs.
    cia1581_store(ctx, 0x4003, 0x00);
    cia1581_store(ctx, 0x4001, 0x1a);
    bus->unit[0].drv_port = 0x85;
    EXPECT_EQ(cia1581_read(ctx, 0x4001), 0x1a);
}

TEST_F(DriveCiaTest, BusLinesOf1581Port)
{
    struct Case {
        BYTE pins, cpu_bus, lines;  // cpu_bus bit 4: ATN, lines: bit 6 CLK, bit 7 DATA
    };
    const Case cases[] = {
        {0x00, 0xff, 0xc0},  // nothing driven
        {0x02, 0xff, 0x40},  // PB1: DATA low
        {0x08, 0xff, 0x80},  // PB3: CLK low
        {0x10, 0xff, 0xc0},  // PB4, ATN released: DATA released
        {0x10, 0xef, 0x40},  // PB4, ATN held low: DATA low
        {0x00, 0xef, 0xc0},  // ATN held low without PB4: released
        {0x1a, 0xef, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.pins) << " " << int(c.cpu_bus));
        // The function takes the inverted form kept in drv_data, hence the complement. DATA goes
        // low for PB1, or for PB4 while ATN is low, and a set bit in the result means a released
        // line.
        EXPECT_EQ(cia1581_bus_lines(static_cast<BYTE>(~c.pins), c.cpu_bus), c.lines);
    }
}

TEST_F(DriveCiaTest, FlagOf1581InterruptsTheDrive)
{
    start(DRIVE_TYPE_1581, DRIVE_TYPE_NONE);
    run(10000, true);  // past the RESET
    drive_context_t *ctx = &drive_context[0];
    // Stops the ROM program's timer and clears its interrupt mask, so that only FLAG can show up
    // in the ICR.
    cia1581_reset(ctx);
    cia1581_set_flag(ctx);
    EXPECT_EQ(ctx->int_status.nirq, 0);
    // Reading the ICR also clears it. Without this read the flag would still be pending when the
    // mask bit is set next.
    EXPECT_EQ(cia1581_read(ctx, 0x400d), 0x10);
    cia1581_store(ctx, 0x400d, 0x90);
    cia1581_set_flag(ctx);
    EXPECT_NE(ctx->int_status.nirq, 0);
    EXPECT_EQ(cia1581_read(ctx, 0x400d), 0x90);
}

TEST_F(DriveCiaTest, Ports1571AreUnwired)
{
    start(DRIVE_TYPE_1571, DRIVE_TYPE_NONE);
    run(10000, true);  // past the RESET
    drive_context_t *ctx = &drive_context[0];
    // Replaces the bus output with a recorder, to prove that no store to these ports reaches the
    // serial bus.
    ctx->iec_write = write_bus;
    cia1571_store(ctx, 0x4002, 0x0f);
    cia1571_store(ctx, 0x4000, 0x05);
    cia1571_store(ctx, 0x4003, 0xf0);
    cia1571_store(ctx, 0x4001, 0x00);
    // Input bits read as 1: $05 on the low four outputs plus $F0 gives $F5, and port B is the
    // mirror case with $0F.
    EXPECT_EQ(cia1571_read(ctx, 0x4000), 0xf5);
    EXPECT_EQ(cia1571_read(ctx, 0x4001), 0x0f);
    EXPECT_EQ(ctx->cia1571.port_a_pins, 0xf5);
    EXPECT_EQ(ctx->cia1571.port_b_pins, 0x0f);
    EXPECT_TRUE(bus_writes.empty());
}

TEST_F(DriveCiaTest, SnapshotRoundTripKeepsTimerAndPorts)
{
    start(DRIVE_TYPE_1571, DRIVE_TYPE_1581);
    run(30000, true);
    const std::string path = testenv_dir() + "/dcia.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    drive_context_t *c0 = &drive_context[0];
    drive_context_t *c1 = &drive_context[1];
    cia1581_store(c1, 0x4002, 0x48);
    cia1581_store(c1, 0x4000, 0x08);
    // No drive cycle runs between these peeks and the ones after the restore, so the timer must
    // match exactly.
    const BYTE ta_lo = cia1571_peek(c0, 0x4004);
    const BYTE ta_hi = cia1571_peek(c0, 0x4005);
    const BYTE cra = cia1571_peek(c0, 0x400e);
    ASSERT_EQ(cia1571_snapshot_write_module(s, c0), 0);
    ASSERT_EQ(cia1581_snapshot_write_module(s, c1), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    cia1571_reset(c0);
    cia1581_reset(c1);
    ASSERT_EQ(drive[1].led_status, 1);
    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_open(s, "CIA1571D0", &major, &minor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    snapshot_module_close(m);
    ASSERT_EQ(cia1571_snapshot_read_module(s, c0), 0);
    ASSERT_EQ(cia1581_snapshot_read_module(s, c1), 0);
    snapshot_close(s);
    EXPECT_EQ(cia1571_peek(c0, 0x4004), ta_lo);
    EXPECT_EQ(cia1571_peek(c0, 0x4005), ta_hi);
    EXPECT_EQ(cia1571_peek(c0, 0x400e), cra);
    // $08 on the outputs of DDRA $48, with the inputs high, is $08 | $B7 = $BF. Bit 6 is low
    // there, so a port action during the restore would have switched the LED off.
    EXPECT_EQ(c1->cia1581.port_a_pins, 0xbf);
    // No port action on undump: the LED stays as the reset left it.
    EXPECT_EQ(drive[1].led_status, 1);
    // The interrupts go on after the restore.
    const int before = c0->drive_ram[0x300];
    run(90000, true);
    // The cast keeps the difference right when the byte counter wraps. About 60 interrupts are due
    // in 60000 main cycles, well above the limit.
    EXPECT_GT(static_cast<BYTE>(c0->drive_ram[0x300] - before), 20);
}

}  // namespace
