#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/cartridge.h"
#include "c64/cia2.h"
#include "c64/cia2_internal.h"
#include "c64/ciacore.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/snapshot.h"
#include "drive/cia1581.h"
#include "drive/drive_fixture.h"
#include "drive/iecbus.h"
#include "drive/iecbus_internal.h"
#include "drive/parcable.h"
#include "drive/via1d.h"

namespace {

// Every drive ROM waits for a non-zero byte at $0300 and then jumps to $0301,
// so that a test can place a program in drive RAM.
const std::vector<BYTE> wait_program = {
    0xad, 0x00, 0x03,  // LDA $0300
    0xf0, 0xfb,        // BEQ *-3
    0x4c, 0x01, 0x03,  // JMP $0301
};

// CIA2 port A pins: 1 pulls the line low.
constexpr BYTE C64_ATN = 0x08;
constexpr BYTE C64_CLK = 0x10;
constexpr BYTE C64_DATA = 0x20;

// Drive port B outputs: 1 pulls the line low (PB4: ATN acknowledge).
constexpr BYTE DRV_DATA = 0x02;
constexpr BYTE DRV_CLK = 0x08;
constexpr BYTE DRV_ATNA = 0x10;

class IecbusTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        cia2_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        ciat_init_table();
        cia2_init();
        mem_build_tables();
        iecbus_init();
        cartridge_type = CARTRIDGE_NONE;
        maincpu_clk = 100;
        cia2_reset();
        cia2_store(0xdd02, 0x3f);  // ATN, CLK and DATA out driven
        cia2_store(0xdd00, 0x00);
    }
    void TearDown() override
    {
        DriveFixture::TearDown();
        cia2_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        cartridge_type = CARTRIDGE_NONE;
    }

    // The drives started with the types given (0: none), true drive
    // emulation on, and run past their RESET.
    void start(int type8, int type9)
    {
        for (const char *name : {"dos1541", "d1541II", "dos2031"}) {
            write_rom(name, drive_test_rom(0x4000, wait_program));
        }
        for (const char *name : {"dos1571", "dos1581"}) {
            write_rom(name, drive_test_rom(0x8000, wait_program));
        }
        ASSERT_EQ(drive_init(985248, 1022730), 0);
        ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
        const int types[2] = {type8, type9};
        for (unsigned int i = 0; i < 2; i++) {
            if (types[i] == DRIVE_TYPE_NONE) {
                drive_disable(i);
                drive[i].type = DRIVE_TYPE_NONE;
            } else {
                ASSERT_EQ(drive_set_type(types[i], i), 0);
                drive[i].enable = 1;
                ASSERT_EQ(drive_enable(i), 0);
                drivecpu_resync_clk(&drive_context[i]);
            }
        }
        advance(5000);
    }
    static void advance(clk_t cycles)
    {
        maincpu_clk += cycles;
        for (int i = 0; i < 2; i++) {
            if (drive[i].enable) {
                drivecpu_execute(&drive_context[i], maincpu_clk);
            }
        }
    }
    // The drive's bus port: port B of VIA1, or of the CIA of a 1581.
    static void drive_out(int unit, BYTE pulled)
    {
        drive_context_t *ctx = &drive_context[unit];
        if (drive[unit].type == DRIVE_TYPE_1581) {
            cia1581_store(ctx, 0x4003, 0x1a);
            cia1581_store(ctx, 0x4001, pulled);
        } else {
            via1d_store(ctx, 0x1802, 0x1a);
            via1d_store(ctx, 0x1800, pulled);
        }
    }
    static BYTE drive_in(int unit)
    {
        drive_context_t *ctx = &drive_context[unit];
        return drive[unit].type == DRIVE_TYPE_1581 ? cia1581_read(ctx, 0x4001)
                                                   : via1d_read(ctx, 0x1800);
    }
    static void c64_out(BYTE pulled) { cia2_store(0xdd00, pulled); }
    static BYTE c64_in() { return static_cast<BYTE>(cia2_read(0xdd00) & 0xc0); }
    // Places a program at $0301 of a unit's RAM and lets the ROM jump there.
    static void run_in_drive(int unit, const std::vector<BYTE> &code)
    {
        BYTE *ram = drive_context[unit].drive_ram;
        for (size_t i = 0; i < code.size(); i++) {
            ram[0x301 + i] = code[i];
        }
        ram[0x300] = 1;
    }
};

// A line pulled by any party reads low everywhere: CIA2 bits 6 (CLK) and 7
// (DATA) read 1 while high; the drive's port reads 1 in bits 0 (DATA), 2
// (CLK) and 7 (ATN) while the line is low, bit 5 is the unit's jumper.
TEST_F(IecbusTest, LinesSeenByEveryParty)
{
    constexpr int NONE = -1;  // unit not driven / port not checked
    struct Case {
        int type[2];
        BYTE c64;
        int out[2];
        BYTE cia2;
        int port[2];  // bits 0, 2, 5 and 7
        BYTE drv_bus[2];
    };
    const int T41 = DRIVE_TYPE_1541, T42 = DRIVE_TYPE_1541II, T71 = DRIVE_TYPE_1571,
              T81 = DRIVE_TYPE_1581, T31 = DRIVE_TYPE_2031, T0 = DRIVE_TYPE_NONE;
    const Case cases[] = {
        // Nothing pulled.
        {{T41, T0}, 0, {0, NONE}, 0xc0, {0x00, NONE}, {0xc0, 0xff}},
        // ATN without acknowledge: the drive's gate holds DATA low.
        {{T41, T0}, C64_ATN, {0, NONE}, 0x40, {0x81, NONE}, {0x40, 0xff}},
        {{T41, T0}, C64_ATN, {DRV_ATNA, NONE}, 0xc0, {0x80, NONE}, {0xc0, 0xff}},
        // Acknowledge without ATN: held low as well.
        {{T41, T0}, 0, {DRV_ATNA, NONE}, 0x40, {0x01, NONE}, {0x40, 0xff}},
        {{T41, T0}, C64_CLK, {DRV_DATA, NONE}, 0x00, {0x05, NONE}, {0x40, 0xff}},
        {{T41, T0}, C64_DATA, {DRV_CLK, NONE}, 0x00, {0x05, NONE}, {0x80, 0xff}},
        {{T41, T0}, C64_ATN | C64_CLK | C64_DATA, {DRV_ATNA, NONE}, 0x00, {0x85, NONE},
         {0xc0, 0xff}},
        {{T42, T0}, C64_ATN, {DRV_CLK, NONE}, 0x00, {0x85, NONE}, {0x00, 0xff}},
        {{T71, T0}, C64_ATN, {0, NONE}, 0x40, {0x81, NONE}, {0x40, 0xff}},
        {{T71, T0}, 0, {DRV_CLK | DRV_DATA, NONE}, 0x00, {0x05, NONE}, {0x00, 0xff}},
        // Unit 9 alone: its jumper reads 1.
        {{T0, T41}, 0, {NONE, DRV_DATA}, 0x40, {NONE, 0x21}, {0xff, 0x40}},
        {{T0, T41}, C64_ATN, {NONE, 0}, 0x40, {NONE, 0xa1}, {0xff, 0x40}},
        // Two units: either one pulls the line for all.
        {{T41, T41}, C64_ATN, {DRV_ATNA, 0}, 0x40, {0x81, 0xa1}, {0xc0, 0x40}},
        {{T41, T71}, 0, {DRV_CLK, 0}, 0x80, {0x04, 0x24}, {0x80, 0xc0}},
        {{T41, T41}, C64_ATN, {DRV_ATNA, DRV_ATNA}, 0xc0, {0x80, 0xa0}, {0xc0, 0xc0}},
        // A 1581 holds DATA only while it acknowledges and ATN is low.
        {{T81, T0}, C64_ATN, {0, NONE}, 0xc0, {0x80, NONE}, {0xc0, 0xff}},
        {{T81, T0}, C64_ATN, {DRV_ATNA, NONE}, 0x40, {0x81, NONE}, {0x40, 0xff}},
        {{T81, T0}, 0, {DRV_ATNA, NONE}, 0xc0, {0x00, NONE}, {0xc0, 0xff}},
        {{T81, T81}, C64_CLK, {DRV_DATA, DRV_CLK}, 0x00, {0x05, 0x05}, {0x40, 0x80}},
        {{T41, T81}, C64_ATN, {DRV_ATNA, DRV_ATNA}, 0x40, {0x81, 0x81}, {0xc0, 0x40}},
        // A 2031 is not on the serial bus.
        {{T31, T0}, C64_ATN, {NONE, NONE}, 0xc0, {NONE, NONE}, {0xff, 0xff}},
        {{T31, T41}, C64_ATN, {NONE, DRV_ATNA}, 0xc0, {NONE, 0xa0}, {0xff, 0xc0}},
        // No unit: CIA2 reads its own outputs.
        {{T0, T0}, C64_CLK, {NONE, NONE}, 0x80, {NONE, NONE}, {0xff, 0xff}},
        {{T0, T0}, C64_ATN | C64_DATA, {NONE, NONE}, 0x40, {NONE, NONE}, {0xff, 0xff}},
    };
    for (const Case &c : cases) {
        for (const bool c64_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.type[0] << "/" << c.type[1] << std::hex
                                            << " c64 " << int(c.c64) << " out " << c.out[0]
                                            << "/" << c.out[1] << (c64_first ? " c64 first" : ""));
            TearDown();
            SetUp();
            start(c.type[0], c.type[1]);
            if (c64_first) {
                c64_out(c.c64);
            }
            for (int u = 0; u < 2; u++) {
                if (c.out[u] != NONE) {
                    drive_out(u, static_cast<BYTE>(c.out[u]));
                }
            }
            if (!c64_first) {
                c64_out(c.c64);
            }
            EXPECT_EQ(c64_in(), c.cia2);
            const iecbus_t *bus = iecbus_get_state();
            for (int u = 0; u < 2; u++) {
                if (c.port[u] != NONE) {
                    EXPECT_EQ(drive_in(u) & 0xa5, c.port[u]) << "unit " << u;
                }
                EXPECT_EQ(bus->unit[u].drv_bus, c.drv_bus[u]) << "unit " << u;
            }
        }
    }
}

TEST_F(IecbusTest, AtnEdgesReachCa1OrTheFlagOfA1581)
{
    struct Case {
        int type;
        BYTE control;  // PCR of VIA1, ICR mask of the 1581's CIA
        bool on_assert, on_release;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1541, 0x01, true, false},  // CA1 on the rising edge (ATN asserted)
        {DRIVE_TYPE_1541, 0x00, false, true},
        {DRIVE_TYPE_1541II, 0x01, true, false},
        {DRIVE_TYPE_1571, 0x01, true, false},
        {DRIVE_TYPE_1571, 0x00, false, true},
        {DRIVE_TYPE_1581, 0x90, true, false},
        {DRIVE_TYPE_2031, 0x01, false, false},
        {DRIVE_TYPE_2031, 0x00, false, false},
    };
    for (const Case &c : cases) {
        for (int unit = 0; unit < 2; unit++) {
            SCOPED_TRACE(testing::Message() << c.type << " unit " << unit << " control "
                                            << int(c.control));
            TearDown();
            SetUp();
            start(unit == 0 ? c.type : DRIVE_TYPE_NONE, unit == 1 ? c.type : DRIVE_TYPE_NONE);
            drive_context_t *ctx = &drive_context[unit];
            const bool cia = c.type == DRIVE_TYPE_1581;
            auto flagged = [&] {
                const bool f = cia ? (cia1581_read(ctx, 0x400d) & 0x10) != 0
                                   : (via1d_read(ctx, 0x180d) & 0x02) != 0;
                if (!cia) {
                    via1d_store(ctx, 0x180d, 0x7f);
                }
                return f;
            };
            if (cia) {
                cia1581_store(ctx, 0x400d, c.control);
            } else {
                via1d_store(ctx, 0x180c, c.control);
            }
            (void)flagged();
            c64_out(C64_CLK);  // no change of ATN
            EXPECT_FALSE(flagged());
            c64_out(C64_ATN);
            EXPECT_EQ(flagged(), c.on_assert);
            c64_out(C64_ATN | C64_DATA);
            EXPECT_FALSE(flagged());
            c64_out(0);
            EXPECT_EQ(flagged(), c.on_release);
            if (cia) {
                // The asserted edge interrupts the drive processor.
                c64_out(C64_ATN);
                EXPECT_NE(ctx->int_status.nirq, 0);
            }
        }
    }
}

TEST_F(IecbusTest, StateAfterInit)
{
    iecbus_init();  // again: the fixture has written CIA2
    const iecbus_t *bus = iecbus_get_state();
    const BYTE *bytes = reinterpret_cast<const BYTE *>(bus);
    const BYTE expected[9] = {0xff, 0x85, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(bytes[i], expected[i]) << i;
    }
    EXPECT_EQ(iecbus_drive0_read(), 0x85);
    EXPECT_EQ(iecbus_drive1_read(), 0xff);

    // Until the first update both VIA1s read unit 8's copy: lines released,
    // bits 1, 3 and 4 following the outputs; a 1581 on unit 9 reads its own.
    start(DRIVE_TYPE_1541, DRIVE_TYPE_1541);
    for (int unit = 0; unit < 2; unit++) {
        drive_context_t *ctx = &drive_context[unit];
        via1d_store(ctx, 0x1802, 0x1a);
        via1d_store(ctx, 0x1800, 0x0a);
    }
    iecbus_init();
    EXPECT_EQ(via1d_read(&drive_context[0], 0x1800), 0x0a);
    EXPECT_EQ(via1d_read(&drive_context[1], 0x1800), 0x2a);
    TearDown();
    SetUp();
    start(DRIVE_TYPE_NONE, DRIVE_TYPE_1581);
    iecbus_init();
    EXPECT_EQ(cia1581_read(&drive_context[1], 0x4001), 0xff ^ 0x85);
}

// A drive program that writes or reads port A of VIA1; a read is kept at $0400.
std::vector<BYTE> port_a_program(BYTE pcr, BYTE ddra, bool write, BYTE reg)
{
    std::vector<BYTE> code = {
        0xa9, pcr, 0x8d, 0x0c, 0x18,   // PCR
        0xa9, ddra, 0x8d, 0x03, 0x18,  // DDRA
    };
    if (write) {
        code.insert(code.end(), {0xa9, 0x5a, 0x8d, reg, 0x18});  // LDA #$5A; STA $18xx
    } else {
        code.insert(code.end(), {0xad, reg, 0x18, 0x8d, 0x00, 0x04});  // LDA $18xx; STA $0400
    }
    const WORD here = static_cast<WORD>(0x301 + code.size());
    code.insert(code.end(), {0x4c, static_cast<BYTE>(here & 0xff), static_cast<BYTE>(here >> 8)});
    return code;
}

TEST_F(IecbusTest, CableFromTheDriveWithItsHandshake)
{
    struct Case {
        int type;
        BYTE pcr, ddra;
        bool write;
        BYTE reg;
        BYTE seen;  // by CIA2 (write) or by the drive (read)
        bool flag;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1541, 0x0a, 0xff, true, 0x01, 0x5a, true},    // CA2 pulse output
        {DRIVE_TYPE_1541II, 0x0a, 0xff, true, 0x01, 0x5a, true},
        {DRIVE_TYPE_1541, 0x0a, 0xff, true, 0x0f, 0x5a, false},   // no handshake register
        {DRIVE_TYPE_1541, 0x0c, 0xff, true, 0x01, 0x5a, false},   // CA2 held low
        {DRIVE_TYPE_1541, 0x08, 0xff, true, 0x01, 0x5a, false},   // CA2 handshake output
        {DRIVE_TYPE_1541, 0x0a, 0x0f, true, 0x01, 0xfa, true},    // inputs float high
        {DRIVE_TYPE_1541, 0x0a, 0x00, false, 0x01, 0xc3, true},
        {DRIVE_TYPE_1541, 0x0a, 0x00, false, 0x0f, 0xc3, false},
        {DRIVE_TYPE_1541, 0x0a, 0xf0, false, 0x01, 0x03, true},   // the AND, not mixed with ORA
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << std::hex << " pcr " << int(c.pcr) << " ddra "
                                        << int(c.ddra) << (c.write ? " write " : " read ")
                                        << int(c.reg));
        TearDown();
        SetUp();
        ASSERT_EQ(resources_set_value("Drive8ParallelCable", resource_value_t(1)), 0);
        start(c.type, DRIVE_TYPE_NONE);
        if (!c.write) {
            cia2_store(0xdd03, 0xff);
            cia2_store(0xdd01, 0xc3);
        }
        (void)cia2_read(0xdd0d);
        run_in_drive(0, port_a_program(c.pcr, c.ddra, c.write, c.reg));
        advance(200);
        EXPECT_EQ((cia2_read(0xdd0d) & 0x10) != 0, c.flag);
        if (c.write) {
            EXPECT_EQ(cia2_read(0xdd01), c.seen);
        } else {
            EXPECT_EQ(drive_context[0].drive_ram[0x400], c.seen);
        }
    }
}

TEST_F(IecbusTest, CablePortBAccessOfTheC64GivesCb1)
{
    struct Case {
        int type[2];
        int cable[2];
        bool cb1[2];
    };
    const Case cases[] = {
        {{DRIVE_TYPE_1541, DRIVE_TYPE_1541}, {1, 0}, {true, false}},
        {{DRIVE_TYPE_1541, DRIVE_TYPE_1541II}, {0, 1}, {false, true}},
        {{DRIVE_TYPE_1541, DRIVE_TYPE_1541}, {1, 1}, {true, true}},
        {{DRIVE_TYPE_1571, DRIVE_TYPE_1541}, {1, 1}, {false, true}},
        {{DRIVE_TYPE_1541, DRIVE_TYPE_1571}, {0, 1}, {false, false}},
    };
    for (const Case &c : cases) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.type[0] << "/" << c.type[1] << " cable "
                                            << c.cable[0] << c.cable[1] << (write ? " write" : " read"));
            TearDown();
            SetUp();
            ASSERT_EQ(resources_set_value("Drive8ParallelCable", resource_value_t(c.cable[0])), 0);
            ASSERT_EQ(resources_set_value("Drive9ParallelCable", resource_value_t(c.cable[1])), 0);
            start(c.type[0], c.type[1]);
            if (write) {
                cia2_store(0xdd01, 0x12);
            } else {
                (void)cia2_read(0xdd01);
            }
            for (int u = 0; u < 2; u++) {
                EXPECT_EQ((via1d_read(&drive_context[u], 0x180d) & 0x10) != 0, c.cb1[u]) << u;
            }
        }
    }
}

TEST_F(IecbusTest, CableLinesAreTheAndOfAllThreeBytes)
{
    ASSERT_EQ(resources_set_value("Drive8ParallelCable", resource_value_t(1)), 0);
    ASSERT_EQ(resources_set_value("Drive9ParallelCable", resource_value_t(1)), 0);
    start(DRIVE_TYPE_1541, DRIVE_TYPE_1541);
    for (int u = 0; u < 2; u++) {
        via1d_store(&drive_context[u], 0x1803, 0xff);
    }
    via1d_store(&drive_context[0], 0x1801, 0xf3);
    via1d_store(&drive_context[1], 0x180f, 0x7e);
    EXPECT_EQ(cia2_read(0xdd01), 0x72);
    cia2_store(0xdd03, 0xff);
    cia2_store(0xdd01, 0x3c);
    EXPECT_EQ(cia2_read(0xdd01), 0x3c);  // CIA2's own outputs where driven
    for (int u = 0; u < 2; u++) {
        via1d_store(&drive_context[u], 0x1803, 0x00);
        EXPECT_EQ(via1d_read(&drive_context[u], 0x1801), 0x3c) << u;
    }
}

// With the cable set but no unit emulated (or none able to take it), CIA2
// port B reads its pull-ups and the drives get no handshake.
TEST_F(IecbusTest, CableWithoutAnEnabledUnitReadsThePullUps)
{
    struct Case {
        int type;
        bool enabled;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1541, false},
        {DRIVE_TYPE_1571, true},
        {DRIVE_TYPE_1581, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << (c.enabled ? " enabled" : ""));
        TearDown();
        SetUp();
        ASSERT_EQ(resources_set_value("Drive8ParallelCable", resource_value_t(1)), 0);
        start(c.type, DRIVE_TYPE_NONE);
        if (c.type == DRIVE_TYPE_1541) {
            // It pulled every line while it ran.
            via1d_store(&drive_context[0], 0x1803, 0xff);
            ASSERT_EQ(cia2_read(0xdd01), 0x00);
        }
        if (!c.enabled) {
            ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(0)), 0);
        }
        EXPECT_EQ(cia2_read(0xdd01), 0xff);
        EXPECT_EQ(parcable_enabled(), 0);
    }
}

// The C64's lines written while no unit is emulated reach a unit enabled
// later, and after the last unit is disabled CIA2 reads what it last wrote.
TEST_F(IecbusTest, MaskChangesCarryTheC64Lines)
{
    start(DRIVE_TYPE_1541, DRIVE_TYPE_NONE);
    drive_context_t *ctx = &drive_context[0];
    via1d_store(ctx, 0x180c, 0x01);  // CA1 on ATN asserted
    drive_disable(0);
    c64_out(C64_ATN | C64_CLK);
    EXPECT_EQ(c64_in(), 0x80);
    (void)via1d_read(ctx, 0x180d);
    via1d_store(ctx, 0x180d, 0x7f);

    drive[0].enable = 1;
    ASSERT_EQ(drive_enable(0), 0);
    EXPECT_EQ(iecbus_drive_mask, 1);
    // Its ATN gate holds DATA at once; no edge was lost or made up.
    EXPECT_EQ(via1d_read(ctx, 0x1800) & 0x85, 0x85);
    EXPECT_EQ(c64_in(), 0x00);
    EXPECT_EQ(via1d_read(ctx, 0x180d) & 0x02, 0);
    c64_out(C64_CLK);
    c64_out(C64_ATN);
    EXPECT_NE(via1d_read(ctx, 0x180d) & 0x02, 0);

    c64_out(C64_DATA);
    drive_out(0, DRV_CLK);
    EXPECT_EQ(c64_in(), 0x00);
    drive_disable(0);
    EXPECT_EQ(iecbus_drive_mask, 0);
    EXPECT_EQ(c64_in(), 0x40);
    EXPECT_EQ(iecbus_get_state()->unit[0].drv_bus, 0xff);
}

TEST_F(IecbusTest, TypeChangeAndDisableReleaseTheUnit)
{
    start(DRIVE_TYPE_1541, DRIVE_TYPE_1541);
    drive_out(0, DRV_DATA);
    drive_out(1, DRV_CLK);
    EXPECT_EQ(c64_in(), 0x00);
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_2031, 0), 0);
    advance(5000);
    EXPECT_EQ(c64_in(), 0x80);
    c64_out(C64_ATN);  // the 2031 adds no acknowledge
    EXPECT_EQ(c64_in(), 0x00);
    drive_disable(1);
    EXPECT_EQ(c64_in(), 0xc0);
}

TEST_F(IecbusTest, SnapshotRestoreSetsTheC64Lines)
{
    // NOT the port A pins: ATN and CLK held low.
    const BYTE p = static_cast<BYTE>(~(C64_ATN | C64_CLK));
    iecbus_cpu_undump(p);
    EXPECT_EQ(iecbus_get_state()->cpu_bus, 0x80);
    EXPECT_EQ(iecbus_old_atn, 0);
    EXPECT_EQ(iecbus_cpu_read(), 0x80);  // no unit: the restored outputs

    start(DRIVE_TYPE_1541, DRIVE_TYPE_NONE);
    drive_context_t *ctx = &drive_context[0];
    via1d_store(ctx, 0x180c, 0x01);
    c64_out(C64_ATN);
    (void)via1d_read(ctx, 0x180d);
    via1d_store(ctx, 0x180d, 0x7f);
    iecbus_cpu_undump(p);
    c64_out(C64_ATN);  // ATN was restored as held: no new edge
    EXPECT_EQ(via1d_read(ctx, 0x180d) & 0x02, 0);
}

TEST_F(IecbusTest, BusCapsFollowTheCartridge)
{
    struct Case {
        int cartridge;
        int caps;
    };
    const Case cases[] = {
        {CARTRIDGE_NONE, 1},
        {CARTRIDGE_IEEE488, 3},
        {CARTRIDGE_IEEE488 + 1, 1},
    };
    start(DRIVE_TYPE_1541, DRIVE_TYPE_NONE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cartridge);
        cartridge_type = c.cartridge;
        EXPECT_EQ(iecbus_get_bus_caps(), c.caps);
        EXPECT_EQ(drive_check_type(DRIVE_TYPE_2031, 0) > 0, c.caps == 3);
        EXPECT_GT(drive_check_type(DRIVE_TYPE_1541, 0), 0);
    }
}

TEST_F(IecbusTest, Via1RestoreDrivesTheBusAndTheCableAgain)
{
    ASSERT_EQ(resources_set_value("Drive9ParallelCable", resource_value_t(1)), 0);
    start(DRIVE_TYPE_NONE, DRIVE_TYPE_1541);
    drive_context_t *ctx = &drive_context[1];
    drive_out(1, DRV_CLK);
    via1d_store(ctx, 0x1803, 0xff);
    via1d_store(ctx, 0x180f, 0xa5);
    const std::string path = testenv_dir() + "/via1.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(via1d_snapshot_write_module(ctx, s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    drive_set_type(DRIVE_TYPE_1541, 1);  // released, and reset on the next run
    advance(5000);
    EXPECT_EQ(c64_in(), 0xc0);
    EXPECT_EQ(cia2_read(0xdd01), 0xff);
    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(via1d_snapshot_read_module(ctx, s), 0);
    snapshot_close(s);
    EXPECT_EQ(iecbus_get_state()->unit[1].drv_data, 0x12);
    EXPECT_EQ(c64_in(), 0x80);
    EXPECT_EQ(cia2_read(0xdd01), 0xa5);
}

}  // namespace
