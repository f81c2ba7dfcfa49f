// The test kernal (tests/roms) booted with the real CIAs, keyboard matrix and
// keyboard buffer: its timer interrupt, its keyboard scan and text typed
// through the keyboard buffer.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/cia1.h"
#include "c64/cia2.h"
#include "c64/ciacore.h"
#include "c64/kbdbuf.h"
#include "c64/keyboard.h"
#include "c64/maincpu.h"
#include "core/log.h"

namespace {

constexpr WORD IDLE = 0xe020;
constexpr WORD JIFFY = 0xa0;
constexpr WORD NDX = 0xc6;
constexpr WORD BLNON = 0xcf;
constexpr WORD PNT = 0xd1;
constexpr WORD PNTR = 0xd3;
constexpr clk_t FRAME = 19656;
constexpr clk_t SECOND = 985248;

std::array<BYTE, 0x40> vic_regs;
std::array<BYTE, 0x20> sid_regs;
std::array<BYTE, 0x400> color_ram;

BYTE vic_read(WORD addr) { return vic_regs[addr & 0x3f]; }
void vic_store(WORD addr, BYTE value) { vic_regs[addr & 0x3f] = value; }
BYTE sid_read(WORD addr) { return sid_regs[addr & 0x1f]; }
void sid_store(WORD addr, BYTE value) { sid_regs[addr & 0x1f] = value; }
BYTE color_read(WORD addr) { return static_cast<BYTE>(color_ram[addr & 0x3ff] | 0xf0); }
void color_store(WORD addr, BYTE value) { color_ram[addr & 0x3ff] = value & 0x0f; }

void reset_chips()
{
    cia1_reset();
    cia2_reset();
}

std::vector<BYTE> read_rom(const char *name)
{
    std::ifstream in(std::string(ZEKO_TEST_ROM_DIR) + "/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

class CiaBootTest : public testing::Test {
protected:
    void SetUp() override
    {
        log_file = std::tmpfile();
        log_set_file(log_file);
        keyboard_reset_for_tests();
        cia1_reset_for_tests();
        cia2_reset_for_tests();
        kbdbuf_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();

        const std::vector<BYTE> kernal = read_rom("kernal");
        const std::vector<BYTE> basic = read_rom("basic");
        const std::vector<BYTE> chargen = read_rom("chargen");
        ASSERT_EQ(kernal.size(), 8192u);
        ASSERT_EQ(basic.size(), 8192u);
        ASSERT_EQ(chargen.size(), 4096u);
        std::copy(kernal.begin(), kernal.end(), mem_kernal_rom);
        std::copy(basic.begin(), basic.end(), mem_basic_rom);
        std::copy(chargen.begin(), chargen.end(), mem_chargen_rom);
        mem_powerup();

        vic_regs.fill(0);
        sid_regs.fill(0);
        color_ram.fill(0);
        mem_set_io_chip(MEM_IO_VICII, vic_read, vic_store, nullptr);
        mem_set_io_chip(MEM_IO_SID, sid_read, sid_store, nullptr);
        mem_set_io_chip(MEM_IO_COLORRAM, color_read, color_store, nullptr);

        maincpu_init();
        ciat_init_table();
        keymatrix_init();
        cia1_init();
        cia2_init();
        maincpu_hooks.machine_reset = reset_chips;
        maincpu_loop_start();
    }

    void TearDown() override
    {
        log_set_file(nullptr);
        std::fclose(log_file);
    }

    // Runs whole frames, with the keyboard buffer's step at each frame end.
    static void run_frames(int frames)
    {
        for (int i = 0; i < frames; i++) {
            maincpu_run_limits_t limits;
            limits.until_clk = maincpu_clk + FRAME;
            maincpu_run(limits);
            kbdbuf_flush();
        }
    }
    static bool run_to(WORD pc, clk_t cycles)
    {
        maincpu_run_limits_t limits;
        limits.until_clk = maincpu_clk + cycles;
        limits.until_pc = pc;
        return maincpu_run(limits) == MAINCPU_STOP_PC;
    }
    static unsigned jiffies()
    {
        return (mem_ram[JIFFY] << 16) | (mem_ram[JIFFY + 1] << 8) | mem_ram[JIFFY + 2];
    }
    static WORD word_at(WORD addr) { return mem_ram[addr] | (mem_ram[addr + 1] << 8); }
    // The screen row as text ("@A-Z" for 0-26, 32-63 as themselves), the
    // cursor cell without the cursor, trailing blanks dropped.
    static std::string row(int r)
    {
        std::string s;
        for (int c = 0; c < 40; c++) {
            const WORD addr = static_cast<WORD>(0x0400 + r * 40 + c);
            BYTE v = mem_ram[addr];
            if (mem_ram[BLNON] && addr == word_at(PNT) + mem_ram[PNTR]) {
                v ^= 0x80;
            }
            s += v <= 26 ? static_cast<char>('@' + v) : v >= 32 && v < 64 ? static_cast<char>(v) : '~';
        }
        return s.erase(s.find_last_not_of(' ') + 1);
    }

    FILE *log_file = nullptr;
};

}  // namespace

// CIA1's timer A, set up by the kernal (latch $4025, continuous), interrupts
// about 60 times a second; CIA2's NMI stays off.
TEST_F(CiaBootTest, KernalTimerInterruptRunsAtItsRate)
{
    ASSERT_TRUE(run_to(IDLE, 2 * SECOND));
    EXPECT_EQ(row(1), "ZEKO TEST KERNAL");
    const unsigned before = jiffies();
    const clk_t start = maincpu_clk;
    run_frames(100);
    const unsigned ticks = jiffies() - before;
    const unsigned want = (maincpu_clk - start) / (0x4025 + 1);
    EXPECT_GE(ticks + 1, want);
    EXPECT_LE(ticks, want + 1);
    EXPECT_EQ(mem_ram[0x02a7], 0);  // no NMI
}

// Text given to "-keybuf" waits for the first second, then goes through the
// kernal's buffer onto the screen, ten characters per frame at most.
TEST_F(CiaBootTest, KeybufTextIsTypedOnceTheKernalRuns)
{
    ASSERT_EQ(kbdbuf_type_text("HELLO, WORLD 1+2=3.\\rSECOND LINE\\r"), 0);
    kbdbuf_init(0x277, 0xc6, 10, SECOND);
    run_frames(40);
    EXPECT_EQ(row(6), "");  // still in the first second
    run_frames(20);
    EXPECT_EQ(row(5), "READY.");
    EXPECT_EQ(row(6), "HELLO, WORLD 1+2=3.");
    EXPECT_EQ(row(7), "SECOND LINE");
    EXPECT_EQ(mem_ram[NDX], 0);
}

// Keys pressed through the keyboard matrix are scanned by the kernal through
// CIA1 and typed once each.
TEST_F(CiaBootTest, KernalScanTypesPressedKeys)
{
    kbdbuf_init(0x277, 0xc6, 10, SECOND);
    ASSERT_TRUE(run_to(IDLE, 2 * SECOND));
    const struct {
        int row, column;
    } keys[] = {{1, 2}, {7, 0}, {4, 3}, {3, 1}};  // A 1 0 Y
    for (const auto &k : keys) {
        keymatrix_set_key(k.row, k.column, 1);
        run_frames(5);
        keymatrix_set_key(k.row, k.column, 0);
        run_frames(3);
    }
    // With left shift: the shifted code.
    keymatrix_set_key(1, 7, 1);
    keymatrix_set_key(7, 3, 1);  // 2 -> "
    run_frames(5);
    keymatrix_set_key(7, 3, 0);
    keymatrix_set_key(1, 7, 0);
    run_frames(3);
    EXPECT_EQ(row(6), "A10Y\"");
}
