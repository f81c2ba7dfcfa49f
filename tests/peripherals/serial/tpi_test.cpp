/*
 * The tests write the TPI's registers with tpi_store and check what comes out: the IEEE-488 lines
 * and data bus, the EXROM line, the CA and CB outputs and the interrupt latches. Bus devices are
 * simulated from the other side, by setting a drive's bit in a line variable or by
 * parallel_drive0_set_bus. tpi_read goes through the register's side effects, while tpi_peek looks
 * without them, so the choice between the two matters in each check. The chip, bus, memory and log
 * state is global, so the fixture resets it before and after a test, and the table tests that need
 * a fresh chip per row call SetUp and TearDown themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "c64/c64mem.h"
#include "c64/cartridge.h"
#include "c64/maincpu.h"
#include "core/snapshot.h"
#include "drive/drive.h"
#include "peripherals/serial/parallel.h"
#include "peripherals/serial/tpi.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "c64/c64mem_internal.h"
#include "c64/cartridge_internal.h"
#include "core/log_internal.h"
#include "peripherals/serial/parallel_internal.h"
#include "peripherals/serial/serial_internal.h"
#include "peripherals/serial/tpi_internal.h"

namespace {

// The computer's own bit in a line variable. The bus emulation and the drives have other bits
// there, so one line can be held by several parties at once.
constexpr BYTE CPU = PARALLEL_CPU;

// Leaves out the other parties' bits, so that a line the emulation holds as well does not fail a
// check about the computer.
BYTE cpu_bits(BYTE line) { return line & CPU; }

// Gives each test a chip that has been initialised and reset, with the bus lines let go and the
// inputs high.
class TpiTest : public testing::Test {
protected:
    // The modules are cleared first and the TPI is started last, so that tpi_init and tpi_reset
    // work on clean bus and memory state. Tests also call this in the middle of their body, so it
    // must not rely on a TearDown having run before it.
    void SetUp() override
    {
        testenv_init();
        testenv_log_to_file("tpi.log");
        mem_reset_for_tests();
        serial_reset_for_tests();
        parallel_reset_for_tests();
        tpi_reset_for_tests();
        maincpu_rmw_flag = 0;
        tpi_init();
        tpi_reset();
    }
    // The observer goes first, so that no store made during the clean-up can reach it. The log is
    // reset last, after the modules.
    void TearDown() override
    {
        tpi_set_store_observer_for_tests(nullptr);
        maincpu_rmw_flag = 0;
        tpi_reset_for_tests();
        parallel_reset_for_tests();
        serial_reset_for_tests();
        mem_reset_for_tests();
        log_reset_for_tests();
    }
};

// Checks both halves of a reset: held lines are released, and the next port A output starts from
// there as a fresh assertion of ATN.
TEST_F(TpiTest, ResetThenPortAAssertsAtnAloneWithTheComputersBit)
{
    // Lines the computer held before the reset are let go by it.
    tpi_store(TPI_DDRA, 0xff);
    // 0x02 has bit 0 clear, which lets bit 3 drive ATN, and bit 1 set, which selects talking. Bits
    // 3, 4 and 5 are 0 and so pull ATN, DAV and EOI.
    tpi_store(TPI_PA, 0x02);  // talking: DAV and EOI asserted, ATN asserted
    ASSERT_EQ(cpu_bits(parallel_dav), CPU);
    tpi_reset();
    for (BYTE line : {parallel_atn, parallel_dav, parallel_eoi, parallel_nrfd, parallel_ndac}) {
        EXPECT_EQ(cpu_bits(line), 0);
    }

    tpi_store(TPI_DDRA, 0xff);
    // 0xf4 is 1111 0100: bits 0 and 3 are clear, so ATN is pulled, and bit 1 is clear for
    // listening. Bits 4 to 7 are 1 and leave the other four lines alone.
    tpi_store(TPI_PA, 0xf4);
    // Compared without the mask, as no other party may hold ATN here.
    EXPECT_EQ(parallel_atn, CPU);
    for (BYTE line : {parallel_dav, parallel_eoi, parallel_nrfd, parallel_ndac}) {
        EXPECT_EQ(cpu_bits(line), 0);
    }
    EXPECT_EQ(parallel_bus, 0xff);
    // The bus emulation answers the ATN as a listener.
    EXPECT_EQ(parallel_ndac, PARALLEL_EMU);
    // Pulling ATN has moved the bus state machine on. The snapshot test relies on the opposite:
    // restoring an asserted ATN must leave the state at PARALLEL_WAIT_ATN.
    EXPECT_EQ(parallel_state, PARALLEL_IN1);
}

// Bit 0 decides whether ATN is driven and bit 1 picks the pair of handshake lines that is driven.
// A line outside the chosen pair must be released even when its port bit is 0.
TEST_F(TpiTest, PortAOutputDrivesTheLinesOfTheTalkerOrTheListener)
{
    struct Case {
        BYTE pa;
        BYTE atn, dav, eoi, nrfd, ndac;  // the computer pulls it
    };
    // A 0 bit pulls its line. For example 0x74 is 0111 0100: bits 0 and 3 are clear, so ATN is
    // pulled; bit 1 is clear, so the chip listens; bit 7 is clear and pulls NRFD, while bit 6 is
    // set and leaves NDAC free.
    const Case cases[] = {
        {0xff, 0, 0, 0, 0, 0},  // DC set: ATN released whatever bit 3 says
        {0xf7, 0, 0, 0, 0, 0},
        {0xf6, 1, 0, 0, 0, 0},
        {0xce, 0, 1, 1, 0, 0},  // talking: DAV and EOI follow bits 4 and 5
        {0x3e, 0, 0, 0, 0, 0},  // talking: NRFD and NDAC never
        {0x3c, 0, 0, 0, 1, 1},  // listening: NRFD and NDAC follow bits 7 and 6
        {0xcc, 0, 0, 0, 0, 0},  // listening: DAV and EOI never
        {0x74, 1, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        tpi_store(TPI_DDRA, 0xff);
        tpi_store(TPI_PA, c.pa);
        // The lines are compared as one tuple of booleans, so a failure shows all five together
        // with the port value.
        EXPECT_EQ(std::make_tuple(cpu_bits(parallel_atn) != 0, cpu_bits(parallel_dav) != 0,
                                  cpu_bits(parallel_eoi) != 0, cpu_bits(parallel_nrfd) != 0,
                                  cpu_bits(parallel_ndac) != 0),
                  std::make_tuple(c.atn != 0, c.dav != 0, c.eoi != 0, c.nrfd != 0, c.ndac != 0))
            << std::hex << int(c.pa);
    }
    // Undriven bits count as 1: with DDRA $00 every line is released.
    tpi_store(TPI_DDRA, 0x00);
    for (BYTE line : {parallel_atn, parallel_dav, parallel_eoi, parallel_nrfd, parallel_ndac}) {
        EXPECT_EQ(cpu_bits(line), 0);
    }
}

// A drive pulls one line and the port bit must drop to 0 if the chosen direction makes that line
// an input, and stay 1 if not.
TEST_F(TpiTest, PortAReadsTheLinesOfItsDirection)
{
    struct Case {
        const char *name;
        BYTE ddra, pa;
        BYTE *line;
        BYTE bit;
        bool clear;
    };
    // DDRA 0x03 drives just the two direction bits and leaves the line bits as inputs. The last
    // row uses 0x13 so that bit 4 is an output: it reads back the 1 written to it although DAV is
    // pulled.
    const Case cases[] = {
        {"listening, DAV", 0x03, 0x00, &parallel_dav, 0x10, true},
        {"listening, EOI", 0x03, 0x00, &parallel_eoi, 0x20, true},
        {"listening, NRFD unseen", 0x03, 0x00, &parallel_nrfd, 0x80, false},
        {"talking, NRFD", 0x03, 0x02, &parallel_nrfd, 0x80, true},
        {"talking, NDAC", 0x03, 0x02, &parallel_ndac, 0x40, true},
        {"talking, DAV unseen", 0x03, 0x02, &parallel_dav, 0x10, false},
        {"DC set, ATN", 0x03, 0x01, &parallel_atn, 0x08, true},
        {"DC clear, ATN unseen", 0x03, 0x00, &parallel_atn, 0x08, false},
        {"driven bit", 0x13, 0x10, &parallel_dav, 0x10, false},
    };
    for (const Case &c : cases) {
        tpi_store(TPI_DDRA, c.ddra);
        tpi_store(TPI_PA, c.pa);
        // With nobody pulling the line the bit must read 1. Without this check a bit stuck at 0
        // would pass the rows that expect a clear bit.
        const BYTE before = tpi_read(TPI_PA);
        EXPECT_TRUE(before & c.bit) << c.name;
        *c.line = static_cast<BYTE>(*c.line | PARALLEL_DRV0);
        EXPECT_EQ((tpi_read(TPI_PA) & c.bit) == 0, c.clear) << c.name;
        // Output bits return what was written, whatever the bus does.
        EXPECT_EQ(tpi_read(TPI_PA) & c.ddra, c.pa & c.ddra) << c.name;
        *c.line = static_cast<BYTE>(*c.line & ~PARALLEL_DRV0);
    }
}

// The direction bit in port A gates port B: while listening the bus can be read and the output is
// held back, while talking the output reaches the bus and the bus is not read.
TEST_F(TpiTest, PortBCarriesTheDataLinesWhileTalking)
{
    parallel_drive0_set_bus(0x5a);
    tpi_store(TPI_DDRA, 0xff);
    tpi_store(TPI_PA, 0xfc);  // listening
    EXPECT_EQ(tpi_read(TPI_PB), 0x5a);
    tpi_store(TPI_DDRB, 0x0f);
    tpi_store(TPI_PB, 0x03);
    // DDRB 0x0f splits the byte: the high nibble 5 comes from the bus value 0x5a and the low
    // nibble 3 from the output register.
    EXPECT_EQ(tpi_read(TPI_PB), 0x53);
    tpi_store(TPI_DDRB, 0xff);
    tpi_store(TPI_PB, 0xa5);
    EXPECT_EQ(parallel_bus, 0x5a);  // a listener's byte stays off the bus

    // The drive lets go of the data lines, so that the computer's byte can be seen alone on the
    // bus.
    parallel_drive0_set_bus(0xff);
    tpi_store(TPI_PA, 0xfe);  // talking: the last port B output goes out
    EXPECT_EQ(parallel_bus, 0xa5);
    // Turning the port into inputs takes the byte 0xa5 off the bus at once, without a write to
    // port B.
    tpi_store(TPI_DDRB, 0x00);
    EXPECT_EQ(parallel_bus, 0xff);
    parallel_drive0_set_bus(0x00);
    EXPECT_EQ(tpi_read(TPI_PB), 0xff);  // talking: inputs read 1
    tpi_store(TPI_PA, 0xfc);
    EXPECT_EQ(parallel_bus, 0x00);
}

// Outside interrupt mode bit 3 of port C sets the EXROM line and with it bit 3 of mem_config. In
// interrupt mode the same register writes must not touch the line.
TEST_F(TpiTest, PortCBit3DrivesExrom)
{
    struct Case {
        const char *name;
        BYTE cr, ddrc, pc;
        int exrom;  // cartridge_exrom_line after the stores
        int before;
    };
    // In the first three rows the starting level is the opposite of the expected one, so they pass
    // only if the stores move the line. The last row starts at the expected level because nothing
    // may move it.
    const Case cases[] = {
        {"driven 1", 0x00, 0x08, 0x08, 1, 0},
        {"driven 0", 0x00, 0x08, 0x00, 0, 1},
        {"undriven reads 1", 0x00, 0x00, 0x00, 1, 0},
        {"interrupt mode leaves it", 0x01, 0x08, 0x00, 1, 1},
    };
    for (const Case &c : cases) {
        // The argument has the inverse sense of cartridge_exrom_line: 0 here gives a line value of
        // 1.
        mem_set_exrom_line(c.before ? 0 : 1);
        // The control register comes first, so that the mode is already chosen when the two port C
        // registers are written.
        tpi_store(TPI_CR, c.cr);
        tpi_store(TPI_DDRC, c.ddrc);
        tpi_store(TPI_PC, c.pc);
        EXPECT_EQ(cartridge_exrom_line, c.exrom) << c.name;
        EXPECT_EQ((mem_config & 8) != 0, c.exrom != 0) << c.name;
    }
}

// Reading port A acts on CA and writing port B acts on CB. The upper four bits of the control
// register choose how each output reacts.
TEST_F(TpiTest, CaAndCbFollowTheControlRegister)
{
    struct Case {
        BYTE cr;
        int ca_after_pa_read;
        int cb_after_pb_write;
    };
    const Case cases[] = {
        {0x00, 0, 0},  // handshake: low after the access
        {0x50, 1, 1},  // pulse: low, then high again
        {0xa0, 0, 0},  // manual: the control bits, accesses change nothing
        {0xf0, 1, 1},
    };
    for (const Case &c : cases) {
        // Starting from high makes a low result attributable to the tested mode or to the access.
        // With 0xa0 it is the control write that pulls both low; with 0x00 it is the access, as
        // the peek below shows.
        tpi_store(TPI_CR, 0xf0);  // both high
        tpi_store(TPI_CR, c.cr);
        tpi_read(TPI_PA);
        tpi_store(TPI_PB, 0x00);
        EXPECT_EQ(tpi_ca_state_for_tests(), c.ca_after_pa_read) << std::hex << int(c.cr);
        EXPECT_EQ(tpi_cb_state_for_tests(), c.cb_after_pb_write) << std::hex << int(c.cr);
    }
    // A peek changes nothing.
    tpi_store(TPI_CR, 0xf0);
    tpi_store(TPI_CR, 0x00);
    tpi_peek(TPI_PA);
    EXPECT_EQ(tpi_ca_state_for_tests(), 1);
}

// Reading AIR returns an interrupt and clears its latch. Without priority the next one follows on
// the next read; with priority it is held back until AIR is written.
TEST_F(TpiTest, InterruptLatchesWithAndWithoutPriority)
{
    // Inputs 1 and 3 enabled; 1 falls first, then 3. Steps: 'r' reads AIR
    // expecting the value, 'w' writes AIR, 'c' reads port C expecting it.
    struct Case {
        const char *name;
        BYTE cr;
        std::vector<std::pair<char, int>> steps;
    };
    // Port C reads 0xea at first: the latches 0x0a, bit 5 for an interrupt waiting in AIR, and
    // bits 6 and 7, which stay set. In the priority row it reads 0xc2 after 0x08 is taken: latch 1
    // is still set, but bit 5 is clear until the AIR write brings 0x02 forward.
    const Case cases[] = {
        {"no priority: first come, then what is left",
         0x01,
         {{'c', 0xea}, {'r', 0x02}, {'c', 0xe8}, {'r', 0x08}, {'r', 0x00}, {'c', 0xc0}}},
        {"priority: the highest, the next on request",
         0x03,
         {{'c', 0xea}, {'r', 0x08}, {'r', 0x00}, {'c', 0xc2}, {'w', 0}, {'r', 0x02}, {'c', 0xc0}}},
    };
    for (const Case &c : cases) {
        // A fresh chip per row, so that latches and input levels of the previous row do not carry
        // over.
        SetUp();
        tpi_store(TPI_CR, c.cr);
        tpi_store(TPI_DDRC, 0x0a);
        tpi_set_interrupt_input(1, 0);
        tpi_set_interrupt_input(3, 0);
        // Both inputs are pending in either mode; the modes differ in the order in which they are
        // handed out.
        EXPECT_EQ(tpi_irq_stack_for_tests(), 0x0a) << c.name;
        for (const auto &[op, value] : c.steps) {
            if (op == 'w') {
                tpi_store(TPI_AIR, 0);
            } else {
                EXPECT_EQ(tpi_read(op == 'r' ? TPI_AIR : TPI_PC), value) << c.name << " " << op;
            }
        }
        TearDown();
    }
}

// Separates the latch, seen in port C, from the active interrupt, seen in AIR: an edge sets the
// latch even when masked, and DDRC decides whether it becomes active.
TEST_F(TpiTest, InterruptInputsLatchOnTheirEdgeInInterruptModeOnly)
{
    struct Case {
        const char *name;
        BYTE cr, ddrc;
        int input;
        std::vector<int> levels;
        int latched;  // port C bits 0-4 after the levels (interrupt mode)
        int active;
    };
    // Inputs start high, so a single 0 is a falling edge and {0, 1} adds a rising one. Control
    // bits 2 and 3 select the rising edge for inputs 3 and 4: 0x05 and 0x09 are interrupt mode
    // plus one of them.
    const Case cases[] = {
        {"input 0 falls", 0x01, 0x01, 0, {0}, 0x01, 0x01},
        {"input 0 rises", 0x01, 0x01, 0, {0, 1}, 0x01, 0x01},
        {"input 3 falling edge selected, rises", 0x01, 0x08, 3, {1}, 0x00, 0x00},
        {"input 3 rising edge selected, falls", 0x05, 0x08, 3, {0}, 0x00, 0x00},
        {"input 3 rising edge selected, rises", 0x05, 0x08, 3, {0, 1}, 0x08, 0x08},
        {"input 4 rising edge selected", 0x09, 0x10, 4, {0, 1}, 0x10, 0x10},
        {"masked: latched, not active", 0x01, 0x00, 2, {0}, 0x04, 0x00},
    };
    for (const Case &c : cases) {
        SetUp();
        tpi_store(TPI_CR, c.cr);
        tpi_store(TPI_DDRC, c.ddrc);
        for (int level : c.levels) {
            tpi_set_interrupt_input(c.input, level);
        }
        EXPECT_EQ(tpi_read(TPI_PC) & 0x1f, c.latched) << c.name;
        // AIR is peeked, since a read would take the interrupt and clear its latch.
        EXPECT_EQ(tpi_peek(TPI_AIR), c.active) << c.name;
        TearDown();
    }
    SetUp();

    // A latch that the mask enables later comes forward then.
    tpi_store(TPI_CR, 0x01);
    tpi_set_interrupt_input(2, 0);
    EXPECT_EQ(tpi_peek(TPI_AIR), 0);
    tpi_store(TPI_DDRC, 0x04);
    EXPECT_EQ(tpi_peek(TPI_AIR), 0x04);
    // Writing 0 to a latch clears it.
    tpi_store(TPI_PC, static_cast<BYTE>(~0x04));
    EXPECT_EQ(tpi_read(TPI_PC) & 0x1f, 0);

    // Outside interrupt mode port C is a port: an input edge leaves it.
    tpi_store(TPI_CR, 0x00);
    tpi_store(TPI_DDRC, 0xff);
    tpi_store(TPI_PC, 0x08);
    // The level is raised first, so that the following 0 is certainly a falling edge.
    tpi_set_interrupt_input(0, 1);
    tpi_set_interrupt_input(0, 0);
    EXPECT_EQ(tpi_read(TPI_PC), 0x08);
    EXPECT_EQ(cartridge_exrom_line, 1);
}

// Register, value and clock of each observed store, in order. It outlives a single test, so it has
// to be cleared before an observer is installed.
std::vector<std::tuple<int, int, clk_t>> stores;

void record_store(int reg, BYTE value, clk_t clk) { stores.emplace_back(reg, value, clk); }

// A read-modify-write instruction writes the old value back in the cycle before the new one. Both
// writes have to reach the chip with their own clock values.
TEST_F(TpiTest, ReadModifyWriteStoresTheValueReadOneCycleBeforeTheNewOne)
{
    // The test kernal on the real processor, the cartridge's TPI at $DF00:
    // INC $DF01 and DEC $DF03 each store twice.
    testromboot::power_up_with_cias();
    cartridge_reset_for_tests();
    cartridge_init();
    const std::string image = testenv_dir() + "/ieee.bin";
    // A 4 KB image filled with NOP opcodes is enough, as the test needs the cartridge's registers
    // and not its code.
    testenv_write_file(image, std::string(0x1000, '\xea'));
    ASSERT_EQ(cartridge_attach_image(CARTRIDGE_IEEE488, image.c_str()), 0);
    maincpu_loop_start();
    ASSERT_TRUE(testromboot::run_to(testromboot::IDLE, 40 * testromboot::FRAME));

    testromboot::code_t c{0xc000, {}};
    // Interrupts stay off during the sequence, so that no handler runs between the stores being
    // counted.
    c.op(0x78);                // SEI
    // Port B must be all outputs before INC, because INC reads the port and would otherwise get
    // bus levels in place of 0x41.
    c.imm(0xa9, 0xff);         // LDA #$FF
    c.abs(0x8d, 0xdf04);       // STA $DF04 (DDRB)
    c.imm(0xa9, 0x41);         // LDA #$41
    c.abs(0x8d, 0xdf01);       // STA $DF01 (PB)
    c.abs(0xee, 0xdf01);       // INC $DF01
    c.imm(0xa9, 0x80);         // LDA #$80
    c.abs(0x8d, 0xdf03);       // STA $DF03 (DDRA)
    c.abs(0xce, 0xdf03);       // DEC $DF03
    c.op(0x58);                // CLI
    stores.clear();
    tpi_set_store_observer_for_tests(record_store);
    testromboot::run_program(c, 200);

    // Four plain or first stores and the rest come from STA DDRB, STA PB, two from INC, STA DDRA
    // and two from DEC: 1+1+2+1+2 = 7. Entries 2 and 3 are therefore INC's pair and entries 5 and
    // 6 DEC's.
    ASSERT_EQ(stores.size(), 7u);
    EXPECT_EQ(std::get<1>(stores[2]), 0x41);
    EXPECT_EQ(std::get<1>(stores[3]), 0x42);
    EXPECT_EQ(std::get<0>(stores[2]), TPI_PB);
    EXPECT_EQ(std::get<0>(stores[3]), TPI_PB);
    EXPECT_EQ(std::get<2>(stores[3]) - std::get<2>(stores[2]), 1u);
    EXPECT_EQ(std::get<1>(stores[5]), 0x80);
    EXPECT_EQ(std::get<1>(stores[6]), 0x7f);
    EXPECT_EQ(std::get<2>(stores[6]) - std::get<2>(stores[5]), 1u);
    EXPECT_EQ(tpi_peek(TPI_PB), 0x42);
    EXPECT_EQ(tpi_peek(TPI_DDRA), 0x7f);
    EXPECT_EQ(maincpu_rmw_flag, 0);
    // The fixture does not reset the cartridge module, so the test has to undo its own attachment.
    cartridge_detach_image();
    cartridge_reset_for_tests();
}

// Saves a chip with a pending interrupt and asserted lines, wipes chip and bus, and reads it back.
// The lines must return without the bus seeing a new ATN.
TEST_F(TpiTest, SnapshotRoundTripRestoresRegistersAndLinesWithoutEvents)
{
    tpi_store(TPI_CR, 0x01);
    tpi_store(TPI_DDRC, 0x02);
    tpi_set_interrupt_input(1, 0);
    // 0xf1 sets CA and CB high and keeps interrupt mode on, so the pending interrupt of input 1
    // survives into the snapshot.
    tpi_store(TPI_CR, 0xf1);
    tpi_store(TPI_DDRA, 0xff);
    tpi_store(TPI_PA, 0x74);  // listening, ATN and NRFD asserted
    tpi_store(TPI_DDRB, 0xff);
    tpi_store(TPI_PB, 0x5a);
    std::vector<BYTE> regs;
    for (int r = 0; r < 8; r++) {
        // Peeked, because reading AIR would acknowledge the interrupt that is to be saved.
        regs.push_back(tpi_peek(static_cast<WORD>(r)));
    }

    const std::string path = testenv_dir() + "/tpi.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tpi_snapshot_write(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    tpi_reset_for_tests();
    // The bus is wiped too, so that the line levels checked later can only come from the snapshot
    // read.
    parallel_reset_for_tests();
    BYTE major = 0;
    BYTE minor = 0;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tpi_snapshot_read(s), 0);
    snapshot_close(s);

    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(tpi_peek(static_cast<WORD>(r)), regs[static_cast<size_t>(r)]) << r;
    }
    EXPECT_EQ(tpi_irq_stack_for_tests(), 0x02);
    EXPECT_EQ(tpi_ca_state_for_tests(), 1);
    EXPECT_EQ(tpi_cb_state_for_tests(), 1);
    EXPECT_EQ(parallel_atn, CPU);
    EXPECT_EQ(parallel_nrfd, CPU);
    EXPECT_EQ(parallel_ndac, 0);
    EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);  // no ATN event
    EXPECT_EQ(parallel_bus, 0xff);                 // listening: port B stays off
    // The restored port continues where it was: the PA write that changes
    // nothing changes no line.
    tpi_store(TPI_PA, 0x74);
    // Had the restored chip forgotten its output, this store would count as a new ATN and start
    // the state machine.
    EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);

    // A newer major version is refused.
    const std::string newer = testenv_dir() + "/tpi2.vsf";
    s = snapshot_create(newer.c_str(), 1, 0, "C64");
    snapshot_module_t *m = snapshot_module_create(s, "TPI", 2, 0);
    for (int i = 0; i < 10; i++) {
        snapshot_module_write_byte(m, 0);
    }
    snapshot_module_close(m);
    snapshot_close(s);
    s = snapshot_open(newer.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tpi_snapshot_read(s), -1);
    snapshot_close(s);
    // The refused module held zeros, so the old value shows that the version is checked before any
    // register is changed.
    EXPECT_EQ(tpi_peek(TPI_PB), 0x5a);
}

}  // namespace
