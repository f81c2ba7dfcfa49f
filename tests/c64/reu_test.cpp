// The RAM expansion unit on the real memory map, programmed and started by
// the 6510 through $DF00-$DF0F.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"
#include "c64/maincpu.h"
#include "c64/reu.h"
#include "c64/reu_internal.h"
#include "core/interrupt.h"
#include "core/log_internal.h"
#include "core/snapshot.h"
#include "support/testenv.h"
#include "support/testromboot.h"

namespace {

using testromboot::code_t;

// Code and results sit above $1000-$7FFF, the RAM that the tests fill with the pattern, so a
// program never overwrites the bytes it is about to transfer.
constexpr WORD PROGRAM = 0xc000;
constexpr WORD RESULTS = 0xc800;

// Bytes that name their address.
BYTE c64_pattern(uint32_t a) { return static_cast<BYTE>(a ^ 0x5a); }
// The low byte and the bank number go in, the middle byte does not: banks differ from one another,
// but within a bank the values repeat every 256 bytes. For 0x20007 it is 0x07 ^ 0x22 ^ 0xc3 =
// 0xe6.
BYTE exp_pattern(uint32_t e) { return static_cast<BYTE>((e & 0xff) ^ (e >> 16) * 0x11 ^ 0xc3); }

// The VIC-II's page records every store.
std::vector<std::pair<WORD, BYTE>> vic_stores;
// Keeps address, value and order, so that a transfer to a fixed I/O address can be checked store
// by store, where RAM would show only the last byte.
void record_vic_store(WORD addr, BYTE value) { vic_stores.emplace_back(addr, value); }
BYTE vic_read(WORD) { return 0; }

// Boots the test kernal to its idle loop with the unit attached, then gives both memories known
// contents. A test builds a list of register stores with program(), lets run() execute them on the
// 6510, and looks at the outcome through the peek helpers and the two memories.
class ReuTest : public testing::Test {
protected:
    void SetUp() override
    {
        reu_reset_for_tests();
        mem_rom_reset_for_tests();
        // The helper has fatal assertions of its own. Without this wrapper a failure in there
        // would only leave the helper, and the set-up would go on with a machine that is not
        // ready.
        ASSERT_NO_FATAL_FAILURE(testromboot::power_up_with_cias());
        log_path = testenv_log_to_file("reu.log");
        vic_stores.clear();
        mem_set_io_chip(MEM_IO_VICII, vic_read, record_vic_store, nullptr);
        // Has to be set before reu_init(): with the flag at 0 that call leaves reu_ram null, as
        // FirstUseInstallsTheUnitOnce checks, and the fill loop below needs the memory.
        mem_reu_enabled = 1;
        reu_init();
        maincpu_loop_start();
        ASSERT_TRUE(testromboot::run_to(testromboot::IDLE, 2000000));
        // Filled after the boot, so that nothing the kernal does on its way to the idle loop can
        // disturb the pattern.
        for (uint32_t a = 0x1000; a < 0x8000; a++) {
            mem_ram[a] = c64_pattern(a);
        }
        for (uint32_t e = 0; e < REU_MAX_SIZE; e++) {
            reu_ram[e] = exp_pattern(e);
        }
        // The tests start with the unit's interrupt line down, so a raised line after run() comes
        // from the program just run.
        interrupt_set_irq(&maincpu_int_status, REU_INT_SOURCE, 0, maincpu_clk);
    }
    void TearDown() override
    {
        reu_reset_for_tests();
        log_reset_for_tests();
    }

    // Runs code with interrupts off; the status read once before.
    static void run(code_t &code)
    {
        // With interrupts masked the processor does not enter the kernal's handler when the unit
        // raises its line, and irq() can still see the line after the program. The status read
        // that follows drops flags left by an earlier transfer, so the final status belongs to
        // this one. Only the bytes of the code passed in are used; they land four bytes after
        // PROGRAM.
        code_t all{PROGRAM, {0x78}};                // SEI
        all.abs(0xad, 0xdf00);                      // LDA $DF00
        all.bytes.insert(all.bytes.end(), code.bytes.begin(), code.bytes.end());
        testromboot::run_program(all);
    }
    // Stores into the unit's registers, in the order given.
    static void program(code_t &code, const std::vector<std::pair<int, BYTE>> &regs,
                        WORD base = 0xdf00)
    {
        // The order matters: a store to register 1 with bits 7 and 4 set starts the transfer at
        // once, so the lists put it after the addresses, length, mask and control. The accumulator
        // is overwritten by each pair. Another base reaches the same registers through one of
        // their repeats in the page.
        for (const auto &[reg, value] : regs) {
            code.imm(0xa9, value);                                   // LDA #
            code.abs(0x8d, static_cast<WORD>(base + reg));           // STA
        }
    }
    static int irq() { return interrupt_get_irq(&maincpu_int_status, REU_INT_SOURCE); }
    // Peeking leaves the status flags and the interrupt alone, unlike a read by the program; the
    // snapshot test peeks all 16 registers and relies on the pending interrupt surviving that.
    static WORD c64_addr() { return reu_peek_register(2) | (reu_peek_register(3) << 8); }
    static uint32_t exp_addr()
    {
        // Register 6 comes back as it is held, without the high bits that a read through the page
        // shows as ones.
        return reu_peek_register(4) | (reu_peek_register(5) << 8) | (reu_peek_register(6) << 16);
    }
    static uint32_t length() { return reu_peek_register(7) | (reu_peek_register(8) << 8); }

    std::string log_path;
};

// One transfer: what goes into the registers, how the expansion memory is prepared, and the state
// expected afterwards. The byte lists are spot checks, usually the two ends of the range and a
// neighbour just outside it; an empty list checks nothing.
struct TransferCase {
    const char *name;
    BYTE command;  // bit 7 is added
    WORD c64;
    uint32_t exp;
    // 0 stands for 65536 bytes.
    WORD length;
    // Bit 7 holds the C64 address still, bit 6 the expansion address.
    BYTE control;
    // Bit 7 enables interrupts as a whole, bit 6 selects end of block and bit 5 a verify error. An
    // interrupt needs bit 7 together with the bit of the event that happened.
    BYTE mask;
    bool expansion_holds_c64;  // the expansion range preset to the C64 bytes
    int differ_at;             // and then this byte of it changed (-1 none)
    // After the transfer:
    BYTE status;
    // One past the last byte handled, modulo 65536, except with a fixed address or autoload, where
    // it is the starting value.
    WORD c64_after;
    uint32_t exp_after;  // registers 4-6 as stored
    // A finished store, fetch or swap shows the length it began with, and a verify that matches
    // throughout ends at 1. A failing verify leaves the bytes not yet compared: stopping at the
    // third of ten gives 10 - 3 = 7, at the last one 0.
    uint32_t length_after;
    int irq;
    std::vector<std::pair<WORD, BYTE>> c64_bytes;
    std::vector<std::pair<uint32_t, BYTE>> exp_bytes;
    // Stores that reached the VIC-II's page while the program ran.
    size_t vic_store_count;
};

TEST_F(ReuTest, TransfersStartedByAStoreOfTheCommand)
{
    // In the expected status bit 4 is constantly set, bit 6 means end of block, bit 5 a verify
    // error and bit 7 a pending interrupt, so 0xd0 is an end of block that interrupts. For length
    // 0 the C64 address runs from 0x2000 round to 0x2000 again: expansion byte 0x15fff comes from
    // 0x2000 + 0x5fff = 0x7fff, and 0x1ffff from 0x1fff. In the wrapping case the memory accesses
    // go round at 0x80000, while the address registers count on to 0x80002.
    const TransferCase cases[] = {
        {"store", 0x10, 0x4010, 0x12340, 16, 0, 0, false, -1, 0x50, 0x4020, 0x12350, 16, 0,
         {{0x4010, c64_pattern(0x4010)}},
         {{0x12340, c64_pattern(0x4010)}, {0x1234f, c64_pattern(0x401f)},
          {0x12350, exp_pattern(0x12350)}, {0x1233f, exp_pattern(0x1233f)}}, 0},
        {"fetch", 0x11, 0x4100, 0x20000, 8, 0, 0, false, -1, 0x50, 0x4108, 0x20008, 8, 0,
         {{0x4100, exp_pattern(0x20000)}, {0x4107, exp_pattern(0x20007)},
          {0x4108, c64_pattern(0x4108)}, {0x40ff, c64_pattern(0x40ff)}},
         {{0x20000, exp_pattern(0x20000)}}, 0},
        {"swap", 0x12, 0x4200, 0x30010, 4, 0, 0, false, -1, 0x50, 0x4204, 0x30014, 4, 0,
         {{0x4200, exp_pattern(0x30010)}, {0x4203, exp_pattern(0x30013)},
          {0x4204, c64_pattern(0x4204)}},
         {{0x30010, c64_pattern(0x4200)}, {0x30013, c64_pattern(0x4203)},
          {0x30014, exp_pattern(0x30014)}}, 0},
        {"verify matching", 0x13, 0x4300, 0x100, 10, 0, 0, true, -1, 0x50, 0x430a, 0x10a, 1, 0,
         {}, {}, 0},
        {"verify failing at the third byte", 0x13, 0x4300, 0x100, 10, 0, 0, true, 2, 0x30,
         0x4303, 0x103, 7, 0, {}, {}, 0},
        {"verify failing, interrupt on error", 0x13, 0x4300, 0x100, 10, 0, 0xa0, true, 2, 0xb0,
         0x4303, 0x103, 7, 1, {}, {}, 0},
        {"verify failing, interrupt on end of block only", 0x13, 0x4300, 0x100, 10, 0, 0xc0,
         true, 2, 0x30, 0x4303, 0x103, 7, 0, {}, {}, 0},
        {"verify failing at the last byte", 0x13, 0x4300, 0x100, 10, 0, 0, true, 9, 0x30, 0x430a,
         0x10a, 0, 0, {}, {}, 0},
        {"end of block interrupt", 0x10, 0x4000, 0x0, 1, 0, 0xc0, false, -1, 0xd0, 0x4001, 0x1, 1,
         1, {}, {{0x0, c64_pattern(0x4000)}}, 0},
        {"end of block without the enable bit", 0x10, 0x4000, 0x0, 1, 0, 0x40, false, -1, 0x50,
         0x4001, 0x1, 1, 0, {}, {}, 0},
        {"enable bit alone", 0x10, 0x4000, 0x0, 1, 0, 0x80, false, -1, 0x50, 0x4001, 0x1, 1, 0,
         {}, {}, 0},
        {"fixed expansion address", 0x10, 0x4400, 0x40000, 4, 0x40, 0, false, -1, 0x50, 0x4404,
         0x40000, 4, 0, {}, {{0x40000, c64_pattern(0x4403)}, {0x40001, exp_pattern(0x40001)}}, 0},
        {"fixed C64 address on an I/O register", 0x11, 0xd020, 0x50000, 5, 0x80, 0, false, -1,
         0x50, 0xd020, 0x50005, 5, 0, {}, {}, 5},
        {"autoload keeps the registers", 0x30, 0x4500, 0x60000, 8, 0, 0, false, -1, 0x50, 0x4500,
         0x60000, 8, 0, {}, {{0x60007, c64_pattern(0x4507)}}, 0},
        {"length 0 moves 65536 bytes", 0x10, 0x2000, 0x10000, 0, 0, 0, false, -1, 0x50, 0x2000,
         0x20000, 0, 0, {},
         {{0x10000, c64_pattern(0x2000)}, {0x1ffff, c64_pattern(0x1fff)},
          {0x20000, exp_pattern(0x20000)}, {0x15fff, c64_pattern(0x7fff)}}, 0},
        {"expansion address wraps at the size", 0x10, 0x4600, 0x7fffe, 4, 0, 0, false, -1, 0x50,
         0x4604, 0x80002, 4, 0,
         {}, {{0x7fffe, c64_pattern(0x4600)}, {0x7ffff, c64_pattern(0x4601)},
              {0x0, c64_pattern(0x4602)}, {0x1, c64_pattern(0x4603)}}, 0},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both memories are filled again for each case, since the one before has overwritten parts
        // of them and the checks of untouched neighbours depend on the pattern.
        for (uint32_t e = 0; e < REU_MAX_SIZE; e++) {
            reu_ram[e] = exp_pattern(e);
        }
        for (uint32_t a = 0x1000; a < 0x8000; a++) {
            mem_ram[a] = c64_pattern(a);
        }
        if (c.expansion_holds_c64) {
            // The two patterns differ, so a verify could not match without this copy.
            for (uint32_t i = 0; i < c.length; i++) {
                reu_ram[c.exp + i] = c64_pattern(c.c64 + i);
            }
            if (c.differ_at >= 0) {
                // Inverting all bits makes the byte differ whatever its value was.
                reu_ram[c.exp + static_cast<uint32_t>(c.differ_at)] ^= 0xff;
            }
        }
        vic_stores.clear();
        // A case before this one may have ended with its interrupt pending.
        interrupt_set_irq(&maincpu_int_status, REU_INT_SOURCE, 0, maincpu_clk);

        code_t code{PROGRAM, {}};
        // The casts keep the low eight bits, which splits the addresses and the length into their
        // registers, low byte first. Bit 7 added to the command makes it execute.
        program(code, {{2, BYTE(c.c64)}, {3, BYTE(c.c64 >> 8)}, {4, BYTE(c.exp)},
                       {5, BYTE(c.exp >> 8)}, {6, BYTE(c.exp >> 16)}, {7, BYTE(c.length)},
                       {8, BYTE(c.length >> 8)}, {9, c.mask}, {10, c.control},
                       {1, BYTE(c.command | 0x80)}});
        run(code);

        EXPECT_EQ(reu_peek_register(0), c.status);
        // Starting the transfer clears bit 7 and leaves the other bits: 0x90 written is 0x10
        // afterwards.
        EXPECT_EQ(reu_peek_register(1), c.command);
        EXPECT_EQ(c64_addr(), c.c64_after);
        EXPECT_EQ(exp_addr(), c.exp_after);
        EXPECT_EQ(length(), c.length_after);
        EXPECT_EQ(irq(), c.irq);
        for (const auto &[a, v] : c.c64_bytes) {
            EXPECT_EQ(mem_ram[a], v) << std::hex << a;
        }
        for (const auto &[e, v] : c.exp_bytes) {
            EXPECT_EQ(reu_ram[e], v) << std::hex << e;
        }
        // Most cases expect no store here, and the loop below then has nothing to compare. With
        // the fixed address, five stores must arrive at $D020 carrying successive expansion bytes.
        ASSERT_EQ(vic_stores.size(), c.vic_store_count);
        for (size_t i = 0; i < vic_stores.size(); i++) {
            EXPECT_EQ(vic_stores[i], std::make_pair(WORD(0xd020), exp_pattern(c.exp + i)));
        }
    }
}

// The transfer sees the C64 side as the processor would at that moment, so where ROM is mapped,
// one address can read one byte and store another.
TEST_F(ReuTest, SwapMovesBothWaysThroughTheMemoryConfiguration)
{
    // With the kernal mapped, the C64 side reads the ROM and stores into the RAM below.
    code_t code{PROGRAM, {}};
    program(code, {{2, 0x00}, {3, 0xe0}, {4, 0x00}, {5, 0x00}, {6, 0x00}, {7, 4}, {8, 0},
                   {1, 0x92}});
    // A filler that is neither the ROM byte nor the expansion pattern. If the unit read the RAM
    // below the ROM, 0x77 would turn up in reu_ram; if it stored nowhere, 0x77 would still be
    // here.
    std::memset(&mem_ram[0xe000], 0x77, 4);
    const BYTE rom0 = mem_read_rom(0xe000);
    run(code);
    EXPECT_EQ(reu_ram[0], rom0);
    EXPECT_EQ(mem_ram[0xe000], exp_pattern(0));
    EXPECT_EQ(mem_ram[0xe003], exp_pattern(3));
}

TEST_F(ReuTest, CommandWithoutBitFourWaitsForAStoreToFF00)
{
    code_t code{PROGRAM, {}};
    // Bit 7 set with bit 4 clear arms the transfer without starting it.
    program(code, {{2, 0x00}, {3, 0x40}, {4, 0x00}, {5, 0x00}, {6, 0x02}, {7, 4}, {8, 0},
                   {1, 0x80}});
    code.abs(0xad, 0xdf01);  // LDA $DF01
    code.abs(0x8d, RESULTS);
    code.abs(0xad, 0xdf00);  // LDA $DF00: no end of block yet
    code.abs(0x8d, RESULTS + 1);
    code.imm(0xa9, 0x3c);
    code.abs(0x8d, 0xff00);  // STA $FF00
    run(code);
    // Bit 7 is still set, so the command is waiting. The status next to it shows 0x10 without the
    // end of block flag, because the read in run() had cleared what was there.
    EXPECT_EQ(mem_ram[RESULTS], 0x80);
    EXPECT_EQ(mem_ram[RESULTS + 1], 0x10);
    // The store that triggers the transfer also lands in RAM as usual.
    EXPECT_EQ(mem_ram[0xff00], 0x3c);
    EXPECT_EQ(reu_ram[0x20000], c64_pattern(0x4000));
    EXPECT_EQ(reu_ram[0x20003], c64_pattern(0x4003));
    // Once the transfer has run, the armed bit is gone.
    EXPECT_EQ(reu_peek_register(1), 0x00);
    EXPECT_EQ(reu_peek_register(0), 0x50);

    // A second store to $FF00 finds nothing armed.
    reu_ram[0x20000] = 0;
    // Whatever the accumulator holds gets stored, as the trigger is the address and not the value.
    // Had the transfer run again, the zeroed byte would be back at 0x5a.
    code_t again{PROGRAM, {}};
    again.abs(0x8d, 0xff00);
    run(again);
    EXPECT_EQ(reu_ram[0x20000], 0);
}

TEST_F(ReuTest, UnitSwitchedOffTransfersNothing)
{
    // Switching off keeps the memory allocated, so reu_ram can still be examined below.
    reu_disable();
    code_t code{PROGRAM, {}};
    program(code, {{2, 0x00}, {3, 0x40}, {4, 0x00}, {5, 0x00}, {6, 0x00}, {7, 4}, {8, 0},
                   {1, 0x90}});
    run(code);
    EXPECT_EQ(reu_ram[0], exp_pattern(0));
    // Bit 7 stays up because nothing executed the command.
    EXPECT_EQ(reu_peek_register(1), 0x90);  // still written
}

TEST_F(ReuTest, DmaIntoItsOwnCommandRegisterEndsNormally)
{
    // Expansion bytes $91 (execute at once, fetch) stored into the fixed C64
    // address $DF01: the unit ignores its own stores.
    std::memset(&reu_ram[0x100], 0x91, 16);
    code_t code{PROGRAM, {}};
    program(code, {{2, 0x01}, {3, 0xdf}, {4, 0x00}, {5, 0x01}, {6, 0x00}, {7, 16}, {8, 0},
                   {10, 0x80}, {1, 0x91}});
    run(code);
    // 0x11 is the command as first written, less its execute bit. The sixteen bytes of 0x91 left
    // no trace in the register and started nothing, and the expansion address moved by exactly one
    // transfer, from 0x100 to 0x110.
    EXPECT_EQ(reu_peek_register(1), 0x11);
    EXPECT_EQ(c64_addr(), 0xdf01);
    EXPECT_EQ(exp_addr(), 0x110u);
    EXPECT_EQ(reu_peek_register(0), 0x50);
}

TEST_F(ReuTest, RegistersReadWithTheirMasksThroughThePage)
{
    code_t code{PROGRAM, {}};
    // Register 1 is left out, so no transfer starts and the addresses read back as written. The
    // registers repeat every 16 bytes: $DF20 is register 0 again, and $DFF6 in the list below is
    // register 6.
    program(code, {{2, 0x12}, {3, 0x34}, {4, 0x56}, {5, 0x78}, {6, 0x02}, {7, 0x9a}, {8, 0xbc},
                   {9, 0x40}, {10, 0x00}, {11, 0x00}, {15, 0x00}},
            0xdf20);  // a repeat of the registers
    // Unused bits read as ones: 0x02 in register 6 gives 0x02 | 0xf8 = 0xfa, 0x40 in the mask
    // gives 0x5f, and 0 in the control register 0x3f. Registers 11 and 15 read 0xff in spite of
    // the zeros stored there. $DF01 shows the value of a command register not yet written.
    struct {
        WORD addr;
        BYTE value;
    } reads[] = {{0xdf01, 0x4a}, {0xdf02, 0x12}, {0xdf03, 0x34}, {0xdf04, 0x56}, {0xdf05, 0x78},
                 {0xdf06, 0xfa}, {0xdf07, 0x9a}, {0xdf08, 0xbc}, {0xdf09, 0x5f}, {0xdf0a, 0x3f},
                 {0xdf0b, 0xff}, {0xdf0f, 0xff}, {0xdff6, 0xfa}};
    // The answers are collected in RAM and compared after the run, so the reads are the
    // processor's own through the memory map.
    for (size_t i = 0; i < std::size(reads); i++) {
        code.abs(0xad, reads[i].addr);
        code.abs(0x8d, static_cast<WORD>(RESULTS + i));
    }
    run(code);
    for (size_t i = 0; i < std::size(reads); i++) {
        EXPECT_EQ(mem_ram[RESULTS + i], reads[i].value) << std::hex << reads[i].addr;
    }
}

TEST_F(ReuTest, StatusReadClearsItsFlagsAndReleasesTheInterrupt)
{
    code_t code{PROGRAM, {}};
    program(code, {{2, 0x00}, {3, 0x40}, {7, 1}, {8, 0}, {9, 0xc0}, {1, 0x90}});
    // The first read returns pending, end of block and the constant bit, 0x80 + 0x40 + 0x10 =
    // 0xd0, and clears the first two. The second finds 0x10, and the interrupt line has dropped
    // with the first.
    code.abs(0xad, 0xdf00);
    code.abs(0x8d, RESULTS);
    code.abs(0xad, 0xdf00);
    code.abs(0x8d, RESULTS + 1);
    run(code);
    EXPECT_EQ(mem_ram[RESULTS], 0xd0);
    EXPECT_EQ(mem_ram[RESULTS + 1], 0x10);
    EXPECT_EQ(irq(), 0);
}

TEST_F(ReuTest, FirstUseInstallsTheUnitOnce)
{
    // The one message comes from reu_init() in SetUp(). Off and on again must not add another,
    // since the memory is kept.
    EXPECT_EQ(testenv_count(testenv_read_file(log_path), "REU: 512KB unit installed."), 1u);
    reu_disable();
    reu_enable();
    EXPECT_EQ(testenv_count(testenv_read_file(log_path), "512KB unit installed."), 1u);

    // A unit that was off at start-up comes up at the first register access.
    reu_reset_for_tests();
    mem_reu_enabled = 0;
    reu_init();
    EXPECT_EQ(reu_ram, nullptr);
    // The read itself brings the unit up, which is why reu_ram is null just before and set just
    // after. It also clears the end of block flag, so the same register gives 0x10 next time.
    EXPECT_EQ(reu_read(0), 0x50);
    EXPECT_NE(reu_ram, nullptr);
    EXPECT_EQ(reu_read(1), 0x4a);
    EXPECT_EQ(reu_read(0), 0x10);
    // The log file goes on through the reset, so both installations are counted.
    EXPECT_EQ(testenv_count(testenv_read_file(log_path), "512KB unit installed."), 2u);
}

// Snapshots of the unit.
class ReuSnapshotTest : public ReuTest {
protected:
    std::string file() const { return testenv_dir() + "/reu.zsn"; }
    // A snapshot holding only a module "REU1764" of the given fields.
    void write_module(BYTE major, DWORD kb, size_t memory_bytes, BYTE fill)
    {
        // The fields go out in the order in which the unit reads them: size in KB, 16 registers,
        // memory. The size and the number of memory bytes are separate parameters, which allows a
        // module shorter than it claims to be.
        snapshot_t *s = snapshot_create(file().c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, "REU1764", major, 0);
        ASSERT_NE(m, nullptr);
        // Bytes without an initializer are zero. Register 2 is 0x11, the value a test looks for to
        // see that the registers were taken over.
        BYTE regs[16] = {0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0x04, 0x00};
        std::vector<BYTE> memory(memory_bytes, fill);
        EXPECT_EQ(snapshot_module_write_dword(m, kb), 0);
        EXPECT_EQ(snapshot_module_write_byte_array(m, regs, sizeof regs), 0);
        EXPECT_EQ(snapshot_module_write_byte_array(m, memory.data(), memory.size()), 0);
        EXPECT_EQ(snapshot_module_close(m), 0);
        EXPECT_EQ(snapshot_close(s), 0);
    }
    int read_module()
    {
        BYTE major, minor;
        snapshot_t *s = snapshot_open(file().c_str(), &major, &minor, "C64");
        // ASSERT_NE cannot be used in a function that returns a value, hence the check and the
        // separate return. -2 is distinct from the results the tests expect of the reader: 0 for
        // success, -1 for a refused or short module and 1 for none.
        EXPECT_NE(s, nullptr);
        if (s == nullptr) {
            return -2;
        }
        const int result = reu_snapshot_read_module(s);
        snapshot_close(s);
        return result;
    }
};

TEST_F(ReuSnapshotTest, RoundTripThroughTheMemoryModule)
{
    code_t code{PROGRAM, {}};
    // A one-byte store into bank 7 with the end of block interrupt enabled, so that the snapshot
    // holds a pending interrupt and data near the top of the memory.
    program(code, {{2, 0x00}, {3, 0x40}, {4, 0x00}, {5, 0x00}, {6, 0x07}, {7, 1}, {8, 0},
                   {9, 0xc0}, {1, 0x90}});
    run(code);
    ASSERT_EQ(irq(), 1);
    std::vector<BYTE> memory(reu_ram, reu_ram + REU_MAX_SIZE);
    std::vector<BYTE> regs;
    for (int r = 0; r < 16; r++) {
        regs.push_back(reu_peek_register(r));
    }
    snapshot_t *s = snapshot_create(file().c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    // The unit has no module call of its own here; it must be saved and restored along with the
    // memory.
    ASSERT_EQ(mem_snapshot_write_module(s, 0), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    // The unit switched off and changed; the snapshot switches it on again.
    ASSERT_EQ(mem_reu_hooks.disable, reu_disable);
    mem_reu_enabled = 0;
    reu_disable();
    std::memset(reu_ram, 0, REU_MAX_SIZE);
    // Reading the status takes the interrupt down, and the store changes register 2, which was 1
    // after the transfer. Everything compared below has thus been altered and can only come from
    // the snapshot.
    reu_read(0);
    reu_store(2, 0);
    ASSERT_EQ(irq(), 0);

    BYTE major, minor;
    s = snapshot_open(file().c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mem_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(mem_reu_enabled, 1);
    EXPECT_EQ(reu_enabled, 1);
    EXPECT_EQ(irq(), 1);
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(reu_peek_register(r), regs[r]) << r;
    }
    // One true-or-false result avoids printing half a megabyte if the contents differ.
    EXPECT_TRUE(std::memcmp(reu_ram, memory.data(), REU_MAX_SIZE) == 0);

    // And it transfers.
    code_t again{PROGRAM, {}};
    program(again, {{2, 0x10}, {3, 0x40}, {4, 0x00}, {5, 0x00}, {6, 0x00}, {7, 1}, {8, 0},
                    {1, 0x90}});
    run(again);
    EXPECT_EQ(reu_ram[0], c64_pattern(0x4010));
}

TEST_F(ReuSnapshotTest, SmallerUnitThenTheWholeOne)
{
    ASSERT_NO_FATAL_FAILURE(write_module(0, 128, 128 * 1024, 0xa1));
    ASSERT_EQ(read_module(), 0);
    EXPECT_EQ(reu_size, 128 * 1024);
    EXPECT_EQ(reu_peek_register(2), 0x11);
    EXPECT_EQ(reu_ram[128 * 1024 - 1], 0xa1);

    // The expansion address wraps at 128 KB.
    code_t code{PROGRAM, {}};
    // Starts at 0x1ffff, the last byte of 128 KB, with length 2, so the second byte must go to 0.
    program(code, {{2, 0x00}, {3, 0x40}, {4, 0xff}, {5, 0xff}, {6, 0x01}, {7, 2}, {8, 0},
                   {1, 0x90}});
    run(code);
    EXPECT_EQ(reu_ram[0x1ffff], c64_pattern(0x4000));
    EXPECT_EQ(reu_ram[0], c64_pattern(0x4001));

    // Loading a larger module after a smaller one must grow the unit again; the store to 0x7ffff
    // shows that wrapping follows the new size.
    ASSERT_NO_FATAL_FAILURE(write_module(0, 512, 512 * 1024, 0xb2));
    ASSERT_EQ(read_module(), 0);
    EXPECT_EQ(reu_size, 512 * 1024);
    EXPECT_EQ(reu_ram[512 * 1024 - 1], 0xb2);
    code_t high{PROGRAM, {}};
    program(high, {{2, 0x00}, {3, 0x40}, {4, 0xff}, {5, 0xff}, {6, 0x07}, {7, 1}, {8, 0},
                   {1, 0x90}});
    run(high);
    EXPECT_EQ(reu_ram[0x7ffff], c64_pattern(0x4000));
}

TEST_F(ReuSnapshotTest, RefusedAndShortModules)
{
    // Every message is different, so each is expected once in the log although the file grows from
    // case to case. The short module comes last because it changes the size of the unit.
    const struct {
        const char *name;
        BYTE major;
        DWORD kb;
        size_t memory;
        const char *message;
    } cases[] = {
        {"major version 1", 1, 512, 0, "Major version 1 not valid; should be 0."},
        {"more than 512 KB", 0, 1024, 0, "Size 1024 in snapshot not supported."},
        {"size 0", 0, 0, 0, "Size 0 in snapshot not supported."},
        {"memory cut short", 0, 256, 256 * 1024 - 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(write_module(c.major, c.kb, c.memory, 0));
        EXPECT_EQ(read_module(), -1);
        // A wrong version or size is refused before the unit is touched. The short module has a
        // valid size, which is taken over before reading the memory fails, so 256 KB remain
        // despite the -1.
        EXPECT_EQ(reu_size, c.kb == 256 ? 256 * 1024 : REU_MAX_SIZE);
        if (c.message) {
            EXPECT_EQ(testenv_count(testenv_read_file(log_path), c.message), 1u);
        }
    }

    // No module at all.
    snapshot_t *s = snapshot_create(file().c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(snapshot_close(s), 0);
    EXPECT_EQ(read_module(), 1);
}

}  // namespace

namespace {

// "-reu" through the headless driver: a program stores a block into the
// unit, fetches it back elsewhere, and ends in a JMP to itself.
TEST(ReuRun, OptionSwitchesTheUnitOnInTheHeadlessDriver)
{
    // LDX #9; copy: LDA regs,X; STA $DF02,X; DEX; BPL copy; LDA #$90; STA $DF01
    // (store $C100-$C103 to 0); LDA #$48; STA $DF03 (C64 address $4800);
    // LDA #0; STA $DF04; LDA #$91; STA $DF01 (fetch); JMP *
    const BYTE code[] = {0xa2, 0x08, 0xbd, 0x30, 0xc0, 0x9d, 0x02, 0xdf, 0xca, 0x10, 0xf7,
                         0xa9, 0x90, 0x8d, 0x01, 0xdf, 0xa9, 0x48, 0x8d, 0x03, 0xdf, 0xa9,
                         0x00, 0x8d, 0x02, 0xdf, 0x8d, 0x04, 0xdf, 0xa9, 0x91, 0x8d, 0x01,
                         0xdf, 0x4c, 0x22, 0xc0};
    // The load address $C000, low byte first. The length is given because the string begins with a
    // zero byte, which would otherwise end it.
    std::string prg("\x00\xc0", 2);
    prg.append(reinterpret_cast<const char *>(code), sizeof code);
    // Pads the code so that the next byte belongs at $C030, where the copy loop reads the register
    // values. The extra 2 is the load address, which is in the file but not in memory.
    prg.resize(2 + 0x30, '\0');
    // C64 address $C100, expansion address 0, length 4, no interrupts, no fixed addresses.
    const BYTE regs[] = {0x00, 0xc1, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    prg.append(reinterpret_cast<const char *>(regs), sizeof regs);
    // Pads again, this time to $C100, the source of the first transfer.
    prg.resize(2 + 0x100, '\0');
    prg.append("\x11\x22\x33\x44", 4);
    const std::string file = testenv_dir() + "/reu.prg";
    testenv_write_file(file, prg);

    // The same program runs both ways. Without the unit its stores to $DF00 and up have no effect,
    // yet it still reaches the final JMP and the driver still ends with 0.
    for (const char *option : {"-reu", "+reu"}) {
        SCOPED_TRACE(option);
        const std::string out = testenv_dir() + "/reu.out";
        const int status = testenv_run(
            {ZEKO_C64RUN, "-logfile", testenv_dir() + "/reu-run.log", "-directory",
             std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR, option, "--frames", "60",
             "--load", file, "--pc", "C000", "--until-stuck", "--dump", "4800:4"},
            "", out);
        EXPECT_EQ(status, 0);
        const bool on = option[0] == '-';
        const std::string dump = on ? "\n4800: 11 22 33 44\n" : "\n4800: 00 00 00 00\n";
        // The line feed put in front lets the pattern match a dump on the very first line, while
        // still insisting that it starts a line.
        EXPECT_EQ(testenv_count("\n" + testenv_read_file(out), dump), 1u) << testenv_read_file(out);
    }
}

}  // namespace
