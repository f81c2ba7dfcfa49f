// The test ROM set of tests/roms: the images themselves, and the kernal booted
// on the real 6510 and memory map with small stand-ins for the chips.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "support/testenv.h"
#include "support/testromboot.h"

namespace {

// The addresses tests/roms/README.md documents.
using testromboot::BLNON;
using testromboot::color_ram;
using testromboot::IDLE;
using testromboot::jiffies;
using testromboot::NDX;
using testromboot::PNT;
using testromboot::PNTR;
using testromboot::read_rom;
using testromboot::row;
using testromboot::sid_regs;
using testromboot::vic_regs;
using testromboot::word_at;
constexpr WORD IRQ_DEFAULT = 0xe009;
// The top five rows hold the start-up text, so READY. is on row 5 at $04C8 and the cursor waits
// below it at $04F0.
constexpr WORD PROMPT = 0x0400 + 5 * 40;
constexpr WORD CURSOR = 0x0400 + 6 * 40;
constexpr WORD KEYD = 0x0277;
constexpr WORD TBLX = 0xd6;
constexpr WORD NMICNT = 0x02a7;
constexpr WORD BRKCNT = 0x02a8;
// A timer loaded with 0x4025 counts through zero, so an underflow comes every 0x4025 + 1 = 16422
// cycles.
constexpr int TIMER_PERIOD = 0x4025 + 1;
constexpr BYTE IDLE_SP = 0xf7;  // the stack while BASIC waits for a line

// The sum of all bytes modulo 65536. For 8192 bytes the full sum stays far below the range of
// unsigned, so masking once at the end is enough.
unsigned sum16(const std::vector<BYTE> &image)
{
    unsigned sum = 0;
    for (BYTE b : image) {
        sum += b;
    }
    return sum & 0xffff;
}

// ---------------------------------------------------------------------------
// Stand-ins for the CIAs (with those of support/testromboot.h for the other
// chips): CIA1 with timer A, its interrupt and the keyboard matrix.

std::array<BYTE, 16> cia2_regs;
// Lets the tests see that the reset code and the NMI handler read the interrupt register at $DD0D.
int cia2_icr_reads = 0;

// Stores from the kernal set the latch, the mask and the start bit; cia1_catch_up() turns elapsed
// cycles into underflows and interrupts, and a read of $DC0D acknowledges them. The tests press
// keys by setting bits in matrix and use underflows as their clock.
struct FakeCia1 {
    std::array<BYTE, 16> regs{};
    unsigned latch = 0xffff;
    bool running = false;
    // The processor cycle of the next underflow. Nothing counts down in between, so reading the
    // timer registers gives the last value stored there.
    clk_t next_underflow = 0;
    // Bit 0 is the timer's underflow. Bit 7 is added if the mask lets it interrupt.
    BYTE icr = 0;
    BYTE mask = 0;
    // Counts masked underflows too, and acknowledging does not reset it.
    int underflows = 0;
    std::array<BYTE, 8> matrix{};  // by port A line: bit n = port B line n pressed
} cia1;

BYTE cia2_read(WORD addr)
{
    // Reads as no interrupt pending; the NMI tests raise the line themselves.
    if ((addr & 15) == 0x0d) {
        cia2_icr_reads++;
        return 0;
    }
    return cia2_regs[addr & 15];
}
void cia2_store(WORD addr, BYTE value) { cia2_regs[addr & 15] = value; }

BYTE cia1_read(WORD addr)
{
    switch (addr & 15) {
    case 0x01: {
        const BYTE lines = static_cast<BYTE>(cia1.regs[0] | ~cia1.regs[2]);
        BYTE value = 0xff;
        for (int line = 0; line < 8; line++) {
            if (!(lines & (1 << line))) {
                value &= static_cast<BYTE>(~cia1.matrix[line]);
            }
        }
        return value;
    }
    case 0x0d: {
        // Reading acknowledges: the flags go and the interrupt line drops. A handler that left
        // this out would be entered again as soon as it returned.
        const BYTE value = cia1.icr;
        cia1.icr = 0;
        interrupt_set_irq(&maincpu_int_status, 0, 0, maincpu_clk);
        return value;
    }
    default:
        return cia1.regs[addr & 15];
    }
}

void cia1_store(WORD addr, BYTE value)
{
    const int reg = addr & 15;
    cia1.regs[reg] = value;
    switch (reg) {
    case 0x04:
        // The two halves are set separately, 0x25 and 0x40 giving 0x4025. A timer already running
        // keeps its next underflow and uses the new value from the one after.
        cia1.latch = (cia1.latch & 0xff00) | value;
        break;
    case 0x05:
        cia1.latch = (cia1.latch & 0x00ff) | (value << 8);
        break;
    case 0x0d:
        // Bit 7 says whether the other bits given are set or cleared: 0x81 enables timer A, 0x7f
        // disables everything.
        if (value & 0x80) {
            cia1.mask |= value & 0x1f;
        } else {
            cia1.mask &= ~value;
        }
        break;
    case 0x0e:
        cia1.running = value & 1;
        if (cia1.running) {
            // Any store with bit 0 set starts a full period from the present cycle, even if the
            // timer was running.
            cia1.next_underflow = maincpu_clk + cia1.latch + 1;
        }
        break;
    default:
        break;
    }
}

// Called before every instruction: the timer's underflows up to now.
int cia1_catch_up(uint32_t, void *)
{
    // One long instruction or a late call can pass more than one underflow, so this loops until
    // the timer is ahead of the processor again. Each underflow is counted even if the previous
    // one has not been acknowledged; the interrupts then merge into one.
    while (cia1.running && maincpu_clk >= cia1.next_underflow) {
        cia1.underflows++;
        cia1.icr |= 1;
        if (cia1.mask & 1) {
            cia1.icr |= 0x80;
            // The interrupt is dated to the cycle of the underflow and not to the time of this
            // call, which comes up to an instruction later.
            interrupt_set_irq(&maincpu_int_status, 0, 1, cia1.next_underflow);
        }
        cia1.next_underflow += cia1.latch + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------

class TestRomBoot : public testing::Test {
protected:
    void SetUp() override
    {
        log_file = std::fopen((testenv_dir() + "/boot.log").c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        // The log takes over the stream, and log_reset_for_tests() in TearDown() closes it.
        log_set_file(log_file);
        mem_reset_for_tests();
        mem_rom_reset_for_tests();
        static bool cpu_initialised = false;  // once per process: it allocates
        if (!cpu_initialised) {
            maincpu_init();
            cpu_initialised = true;
        }

        ASSERT_NO_FATAL_FAILURE(testromboot::load_roms());
        mem_powerup();

        cia1 = FakeCia1{};
        cia2_icr_reads = 0;
        // A filler that the reset code has to overwrite; 0xaa & 3 is 2, for instance, so the check
        // for VIC-II bank 0 cannot pass by accident.
        cia2_regs.fill(0xaa);
        testromboot::install_chip_stand_ins(0xaa, 0x05);
        mem_set_io_chip(MEM_IO_CIA1, cia1_read, cia1_store, nullptr);
        mem_set_io_chip(MEM_IO_CIA2, cia2_read, cia2_store, nullptr);
        maincpu_loop_start();
    }

    void TearDown() override
    {
        log_reset_for_tests();  // closes the stream
    }

    // Runs until the processor next reaches pc, at most `cycles` cycles.
    bool run_to(WORD pc, clk_t cycles = 2000000)
    {
        maincpu_run_limits_t limits;
        // Limits the run if pc is never reached; the result is then false and not a hang.
        limits.until_clk = maincpu_clk + cycles;
        limits.until_pc = pc;
        limits.check = cia1_catch_up;
        return maincpu_run(limits) == MAINCPU_STOP_PC;
    }
    void run_for(clk_t cycles)
    {
        maincpu_run_limits_t limits;
        limits.until_clk = maincpu_clk + cycles;
        limits.check = cia1_catch_up;
        maincpu_run(limits);
    }
    // Starts from the reset state left by SetUp(). On failure the PC shows where the kernal was
    // held up.
    void boot() { ASSERT_TRUE(run_to(IDLE)) << "PC $" << std::hex << maincpu_regs.pc; }

    // Runs a program of RAM bytes at $C000 from the idle loop.
    void run_program(std::initializer_list<BYTE> code)
    {
        // This places the bytes and the program counter; the next run_to() or run_for() executes
        // them. The processor should be in the idle loop when it is called, with no handler
        // active, so that the stack level is the one the tests compare with.
        WORD addr = 0xc000;
        for (BYTE b : code) {
            mem_ram[addr++] = b;
        }
        maincpu_regs.pc = 0xc000;
    }

    // Puts text into the keyboard buffer as the emulator's keyboard buffer
    // does: ten bytes at a time, each time the kernal has emptied it.
    void type(const std::string &text)
    {
        // Each round gives the kernal 19656 cycles, one PAL frame of 312 lines by 63 cycles. After
        // 100 rounds the loop gives up, and the check after it reports the text left over.
        size_t pos = 0;
        for (int frames = 0; pos < text.size() && frames < 100; frames++) {
            if (mem_ram[NDX] == 0) {
                BYTE n = 0;
                for (; n < 10 && pos < text.size(); n++) {
                    // The characters are in place before their count is stored. The processor is
                    // stopped meanwhile, so it cannot see a half-filled buffer.
                    mem_store(KEYD + n, static_cast<BYTE>(text[pos++]));
                }
                mem_store(NDX, n);
            }
            run_for(19656);
        }
        EXPECT_EQ(pos, text.size());
        // The last code taken out of the buffer is printed (a scroll takes
        // more than a frame) once the idle loop runs again.
        run_for(19656);
        EXPECT_EQ(mem_ram[NDX], 0);
        EXPECT_TRUE(run_to(IDLE));
    }

    static WORD rom_jump_target(WORD entry)
    {
        EXPECT_EQ(mem_read_rom(entry), 0x4c) << std::hex << entry;
        // The operand of the JMP, low byte first.
        return mem_read_rom(entry + 1) | (mem_read_rom(entry + 2) << 8);
    }
    // Interrupts taken so far: the underflows but one still waiting.
    static unsigned interrupts_due() { return cia1.underflows - ((cia1.icr & 0x80) ? 1 : 0); }

    FILE *log_file = nullptr;
};

TEST_F(TestRomBoot, ResetSetsUpTheMachineAndShowsThePrompt)
{
    boot();

    // The port's three low data bits are outputs and all ones, which selects configuration 7:
    // BASIC, kernal and I/O visible.
    EXPECT_EQ(mem_port_dir, 0x2f);
    EXPECT_EQ(mem_port_data, 0x37);
    EXPECT_EQ(mem_config, 7);

    EXPECT_EQ(cia1.regs[0x02], 0xff);
    EXPECT_EQ(cia1.regs[0x03], 0x00);
    EXPECT_EQ(cia1.regs[0x0f], 0x00);
    // The latch and not the register, to see both halves of the timer value together.
    EXPECT_EQ(cia1.latch, 0x4025u);
    EXPECT_EQ(cia1.regs[0x0e], 0x11);
    // Only the timer may interrupt.
    EXPECT_EQ(cia1.mask, 0x01);
    EXPECT_EQ(cia2_regs[0x00] & 3, 3) << "VIC-II bank 0";
    EXPECT_EQ(cia2_regs[0x02], 0x3f);
    EXPECT_EQ(cia2_regs[0x0e], 0x00);
    EXPECT_EQ(cia2_regs[0x0f], 0x00);
    EXPECT_GE(cia2_icr_reads, 1);

    EXPECT_EQ(vic_regs[0x11], 0x1b);
    EXPECT_EQ(vic_regs[0x16], 0xc8);
    EXPECT_EQ(vic_regs[0x18], 0x14);
    EXPECT_EQ(vic_regs[0x15], 0x00);
    EXPECT_EQ(vic_regs[0x1a], 0x00);
    EXPECT_EQ(vic_regs[0x20], 14);
    EXPECT_EQ(vic_regs[0x21], 6);
    EXPECT_EQ(sid_regs[0x18], 0x00);

    EXPECT_EQ(row(0), "");
    EXPECT_EQ(row(1), "ZEKO TEST KERNAL");
    for (int r : {2, 3, 4}) {
        EXPECT_EQ(row(r), "") << r;
    }
    EXPECT_EQ(row(5), "READY.");
    for (int r = 6; r < 25; r++) {
        EXPECT_EQ(row(r), "") << r;
    }
    // The screen holds screen codes, where R is the 18th letter, and not character codes. row()
    // hides that difference.
    EXPECT_EQ(mem_ram[PROMPT], 18);  // 'R'
    // All 25 rows of 40 columns, including the blank ones. ASSERT stops at the first wrong cell
    // and avoids a thousand messages.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(color_ram[i], 14) << i;
    }

    // The cursor's line address, column and row must agree: row 6 is $0400 + 240.
    EXPECT_EQ(word_at(PNT), CURSOR);
    EXPECT_EQ(mem_ram[PNTR], 0);
    EXPECT_EQ(mem_ram[TBLX], 6);
    EXPECT_EQ(mem_ram[0xd5], 39);
    EXPECT_EQ(mem_ram[0xcc], 0);
    EXPECT_EQ(mem_ram[NDX], 0);

    // The RAM vectors lead to the handlers the fixed entry points jump to.
    EXPECT_EQ(word_at(0x0314), rom_jump_target(IRQ_DEFAULT));
    // The fixed entries at $E009, $E00F and $E012 are JMPs; comparing with their targets keeps the
    // test independent of where the handlers lie.
    EXPECT_EQ(word_at(0x0316), rom_jump_target(0xe012));
    EXPECT_EQ(word_at(0x0318), rom_jump_target(0xe00f));
    EXPECT_EQ(word_at(0xb2), 0x033c);
    EXPECT_EQ(maincpu_regs.sp, IDLE_SP);
    // Without the flag cleared the timer would never be served, and the tests below would see no
    // jiffies.
    EXPECT_FALSE(maincpu_regs.p & P_INTERRUPT);
}

TEST_F(TestRomBoot, TimerInterruptCountsJiffiesAndBlinksTheCursor)
{
    boot();
    const int first = cia1.underflows;
    // Holds from the start because one interrupt adds one jiffy, apart from an underflow that is
    // still waiting.
    ASSERT_EQ(jiffies(), interrupts_due());

    // Sample the cursor cell after every interrupt for 100 interrupts.
    std::vector<int> toggles;
    BYTE last = mem_ram[CURSOR];
    EXPECT_EQ(last, 0x20);
    for (int n = 1; n <= 100; n++) {
        // One period brings one more underflow, and going on to the idle loop lets the handler
        // finish, so a sample is never taken halfway through it.
        run_for(TIMER_PERIOD);
        ASSERT_TRUE(run_to(IDLE));
        const BYTE cell = mem_ram[CURSOR];
        // The cell under the cursor is a blank, plain (0x20) or reversed (0xa0). The kernal's
        // blink state in BLNON has to match bit 7 of it.
        EXPECT_EQ(cell & 0x7f, 0x20);
        EXPECT_EQ(mem_ram[BLNON], cell >> 7) << n;
        if (cell != last) {
            toggles.push_back(cia1.underflows);
            last = cell;
        }
        EXPECT_EQ(maincpu_regs.sp, IDLE_SP) << "stack after interrupt " << n;
    }
    EXPECT_EQ(jiffies(), interrupts_due());
    EXPECT_GE(cia1.underflows - first, 100);
    // A toggle every 20 interrupts gives about five in a hundred. Four are required, since the
    // phase at the start is open.
    ASSERT_GE(toggles.size(), 4u);
    for (size_t i = 1; i < toggles.size(); i++) {
        EXPECT_EQ(toggles[i] - toggles[i - 1], 20) << i;
    }
    EXPECT_EQ(cia1.icr, 0) << "the handler acknowledges the timer";
}

TEST_F(TestRomBoot, InterruptsKeepTheInterruptedRegisters)
{
    boot();
    // LDA #$11 LDX #$22 LDY #$33; loop: CMP #$11 BNE bad CPX #$22 BNE bad
    // CPY #$33 BNE bad JMP loop; bad: JMP bad
    run_program({0xa9, 0x11, 0xa2, 0x22, 0xa0, 0x33,                          // $C000
                 0xc9, 0x11, 0xd0, 0x0b, 0xe0, 0x22, 0xd0, 0x07, 0xc0, 0x33,   // $C006
                 0xd0, 0x03, 0x4c, 0x06, 0xc0, 0x4c, 0x15, 0xc0});             // $C010
    const int before = cia1.underflows;
    run_for(30 * TIMER_PERIOD);
    EXPECT_GE(cia1.underflows - before, 29);
    // A changed register sends the program to the JMP to itself at $C015. It never comes back to
    // $C006 from there, so the run ends at its cycle limit.
    ASSERT_TRUE(run_to(0xc006, 100000)) << "a register changed across an interrupt";
    EXPECT_EQ(maincpu_regs.a, 0x11);
    EXPECT_EQ(maincpu_regs.x, 0x22);
    EXPECT_EQ(maincpu_regs.y, 0x33);
    EXPECT_EQ(maincpu_regs.sp, IDLE_SP);
}

TEST_F(TestRomBoot, IrqVectorInRamChainsToTheDefaultHandler)
{
    boot();
    // $C000: SEI, $0314/$0315 := $C010, CLI, JMP IDLE; $C010: INC $C100, JMP $E009
    run_program({0x78, 0xa9, 0x10, 0x8d, 0x14, 0x03, 0xa9, 0xc0, 0x8d, 0x15, 0x03, 0x58,
                 0x4c, IDLE & 0xff, IDLE >> 8, 0xea,
                 0xee, 0x00, 0xc1, 0x4c, IRQ_DEFAULT & 0xff, IRQ_DEFAULT >> 8});
    // The counter is cleared before the program runs. An interrupt may already pass through the
    // new vector before the idle loop is reached, which is why the count is read again below as a
    // starting point.
    mem_ram[0xc100] = 0;
    ASSERT_TRUE(run_to(IDLE));
    const unsigned start = jiffies();
    const int counted = mem_ram[0xc100];
    run_for(10 * TIMER_PERIOD);
    ASSERT_TRUE(run_to(IDLE));
    EXPECT_GE(mem_ram[0xc100] - counted, 10);
    // Both counters must advance alike: the handler at $C010 counts, then the default one it jumps
    // to counts the jiffy and ends the interrupt.
    EXPECT_EQ(jiffies() - start, static_cast<unsigned>(mem_ram[0xc100] - counted));
    EXPECT_EQ(maincpu_regs.sp, IDLE_SP);
}

TEST_F(TestRomBoot, TextInTheKeyboardBufferIsEchoed)
{
    boot();
    type("HELLO, WORLD 1+2=3.\rSECOND LINE\r");
    EXPECT_EQ(row(5), "READY.");
    EXPECT_EQ(row(6), "HELLO, WORLD 1+2=3.");
    EXPECT_EQ(row(7), "SECOND LINE");
    EXPECT_EQ(mem_ram[TBLX], 8);
    EXPECT_EQ(mem_ram[PNTR], 0);
    // Two returns after row 6 leave the cursor at the start of row 8.
    EXPECT_EQ(word_at(PNT), 0x0400 + 8 * 40);

    // Shifted letters go to the graphics codes; DEL takes one back.
    type(std::string("AB\xc1\x14Z"));
    EXPECT_EQ(mem_ram[0x0400 + 8 * 40 + 0], 1);
    EXPECT_EQ(mem_ram[0x0400 + 8 * 40 + 1], 2);
    EXPECT_EQ(mem_ram[0x0400 + 8 * 40 + 2], 26);
    EXPECT_EQ(mem_ram[PNTR], 3);
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(color_ram[8 * 40 + c], 14);
    }
}

TEST_F(TestRomBoot, ScreenScrollsAndWrapsAtTheEdges)
{
    boot();
    std::string text;
    for (int i = 0; i < 30; i++) {
        text += "LINE " + std::to_string(i) + "\r";
    }
    type(text);
    // 30 lines from row 6 end on the last row: the screen moved up by 12 rows.
    for (int r = 0; r < 24; r++) {
        // The cursor would be on row 6 + 30 = 36, twelve below the last row, so the line printed
        // on row 18 is now on row 6 and row r shows line r + 12 - 6.
        EXPECT_EQ(row(r), "LINE " + std::to_string(r + 6)) << r;
    }
    EXPECT_EQ(row(24), "");
    EXPECT_EQ(mem_ram[TBLX], 24);
    EXPECT_EQ(word_at(PNT), 0x0400 + 24 * 40);

    // 45 characters wrap after column 39.
    type(std::string(45, 'X'));
    // The text started on row 24. Wrapping there scrolls the screen once, so the first 40
    // characters move up to row 23 and the other 5 follow on row 24.
    EXPECT_EQ(row(23), std::string(40, 'X'));
    EXPECT_EQ(row(24), std::string(5, 'X'));
    EXPECT_EQ(mem_ram[PNTR], 5);

    type("\x93");  // CLR
    for (int r = 0; r < 25; r++) {
        EXPECT_EQ(row(r), "") << r;
    }
    EXPECT_EQ(word_at(PNT), 0x0400);
}

TEST_F(TestRomBoot, KeyboardScanTypesWhatIsPressed)
{
    boot();
    // The port A line that selects the key and the port B bit it pulls low, as in
    // FakeCia1::matrix.
    struct Key {
        int line, bit;
    };
    const Key shift_left{1, 7}, shift_right{6, 4};
    // A code of 0 means that nothing may arrive in the buffer. Shift adds 0x80 to a letter, so 'A'
    // becomes 0xc1.
    struct Case {
        std::vector<Key> keys;
        BYTE petscii;
    } cases[] = {
        {{{1, 2}}, 'A'},
        {{shift_left, {1, 2}}, 0xc1},
        {{{7, 0}}, '1'},
        {{shift_right, {7, 3}}, '"'},
        {{{4, 3}}, '0'},
        {{{5, 4}}, '.'},
        {{{7, 4}}, ' '},
        {{{3, 1}}, 'Y'},
        {{{7, 6}}, 'Q'},
        {{{0, 1}}, 0x0d},
        {{{7, 2}}, 0},  // CTRL alone types nothing
    };
    // The buffer is read here instead of by the idle loop: JMP $C000.
    run_program({0x4c, 0x00, 0xc0});
    for (const Case &c : cases) {
        // Held for five scans, typed once.
        mem_ram[NDX] = 0;
        // Combined with OR, because two keys can be on the same line.
        for (const Key &k : c.keys) {
            cia1.matrix[k.line] |= 1 << k.bit;
        }
        run_for(5 * TIMER_PERIOD);
        cia1.matrix.fill(0);
        // The scan has to see the keys released, or the next case might pass for the same key
        // still held.
        run_for(2 * TIMER_PERIOD);
        if (c.petscii == 0) {
            EXPECT_EQ(mem_ram[NDX], 0);
        } else {
            ASSERT_EQ(mem_ram[NDX], 1) << int(c.petscii);
            EXPECT_EQ(mem_ram[KEYD], c.petscii);
        }
        EXPECT_EQ(cia1.regs[0], 0x7f) << "the scan leaves the STOP line selected";
    }

    // Through the idle loop the keys appear on the screen.
    ASSERT_TRUE(run_to(0xc000));
    mem_ram[NDX] = 0;
    maincpu_regs.pc = IDLE;
    // T, E, X, E, DEL, R: the deletion takes away the second E.
    for (const Key k : {Key{2, 6}, Key{1, 6}, Key{2, 7}, Key{1, 6}, Key{0, 0}, Key{2, 1}}) {
        cia1.matrix[k.line] = static_cast<BYTE>(1 << k.bit);
        run_for(3 * TIMER_PERIOD);
        cia1.matrix.fill(0);
        run_for(3 * TIMER_PERIOD);
    }
    EXPECT_EQ(row(6), "TEXR");
}

TEST_F(TestRomBoot, BrkAndNmiGoThroughTheirRamVectors)
{
    boot();
    run_program({0x00, 0xea});  // BRK
    ASSERT_TRUE(run_to(IDLE));
    EXPECT_EQ(mem_ram[BRKCNT], 1);
    // The BRK handler prints the prompt again and goes back to waiting for a line, so the cursor
    // is one row further down and the stack is at its idle level.
    EXPECT_EQ(row(6), "READY.");
    EXPECT_EQ(mem_ram[TBLX], 7);
    EXPECT_EQ(maincpu_regs.sp, IDLE_SP);

    const int acks = cia2_icr_reads;
    // The line is held for 100 cycles and must be served once, since an NMI is taken on the edge.
    // The periods run at the end would show a repeat.
    interrupt_set_nmi(&maincpu_int_status, 1, 1, maincpu_clk);
    run_for(100);
    interrupt_set_nmi(&maincpu_int_status, 1, 0, maincpu_clk);
    ASSERT_TRUE(run_to(IDLE));
    EXPECT_EQ(mem_ram[NMICNT], 1);
    // The handler reads CIA2's interrupt register once to acknowledge.
    EXPECT_EQ(cia2_icr_reads, acks + 1);
    EXPECT_EQ(maincpu_regs.sp, IDLE_SP);
    run_for(5 * TIMER_PERIOD);
    EXPECT_EQ(mem_ram[NMICNT], 1);
}

TEST_F(TestRomBoot, AutostartCartridgeTakesOverAtReset)
{
    // CBM80 at $8004 in RAM (no cartridge: configuration 7 has RAM there).
    const BYTE cart[] = {0x00, 0x90, 0x00, 0x90, 0xc3, 0xc2, 0xcd, 0x38, 0x30};
    // Copied after SetUp(), whose power-up initialises RAM, and before the first instruction,
    // because the reset code looks for the signature at once. The first two words are the cold and
    // warm start addresses, both $9000.
    std::copy(std::begin(cart), std::end(cart), &mem_ram[0x8000]);
    // A thousand cycles are far too few for the full start-up, so reaching $9000 means the jump
    // was taken early.
    EXPECT_TRUE(run_to(0x9000, 1000));
}

// ---------------------------------------------------------------------------

TEST(TestRomImages, CharacterRomHasBothSetsAndTheirInverse)
{
    const std::vector<BYTE> rom = read_rom("chargen");
    ASSERT_EQ(rom.size(), 4096u);
    // A glyph is eight bytes, one per row. A set takes 2048 bytes: 128 glyphs, then the same 128
    // inverted.
    auto glyph = [&](int set, int code) {
        return std::vector<BYTE>(&rom[set * 2048 + code * 8], &rom[set * 2048 + code * 8 + 8]);
    };
    for (int set = 0; set < 2; set++) {
        for (int i = 0; i < 1024; i++) {
            ASSERT_EQ(rom[set * 2048 + 1024 + i], rom[set * 2048 + i] ^ 0xff) << set << " " << i;
        }
        EXPECT_EQ(glyph(set, 32), std::vector<BYTE>(8, 0)) << "space";
        // Letters, digits and signs: drawn and all different.
        std::vector<int> codes;
        for (int c = 1; c <= 26; c++) {
            // Upper case is at 1-26 in the first set and at 65-90 in the second, where 1-26 are
            // the small letters.
            codes.push_back(set == 0 ? c : c + 64);
        }
        for (int c = 33; c < 64; c++) {
            codes.push_back(c);
        }
        codes.push_back(0);
        for (size_t i = 0; i < codes.size(); i++) {
            EXPECT_NE(glyph(set, codes[i]), std::vector<BYTE>(8, 0)) << set << " " << codes[i];
            // Comparing with the earlier codes only covers each pair once.
            for (size_t j = 0; j < i; j++) {
                EXPECT_NE(glyph(set, codes[i]), glyph(set, codes[j]))
                    << set << " " << codes[i] << " " << codes[j];
            }
        }
    }
    for (int c = 1; c <= 26; c++) {
        EXPECT_EQ(glyph(1, c + 64), glyph(0, c)) << "upper case in set 2";
        EXPECT_NE(glyph(1, c), glyph(0, c)) << "lower case in set 2";
    }
    for (int c = 27; c < 64; c++) {
        EXPECT_EQ(glyph(1, c), glyph(0, c)) << c;
    }
    // 'A' as drawn: a pointed top and a bar on row 3.
    EXPECT_EQ(glyph(0, 1), (std::vector<BYTE>{0x38, 0x44, 0x44, 0x7c, 0x44, 0x44, 0x44, 0x00}));
}

TEST(TestRomImages, KernalAndBasicLayout)
{
    const std::vector<BYTE> kernal = read_rom("kernal");
    const std::vector<BYTE> basic = read_rom("basic");
    ASSERT_EQ(kernal.size(), 8192u);
    ASSERT_EQ(basic.size(), 8192u);
    // Reads a word at a kernal address, low byte first; the image starts at $E000.
    auto kword = [&](unsigned addr) {
        return kernal[addr - 0xe000] | (kernal[addr - 0xe000 + 1] << 8);
    };

    // $E001 is the operand of the JMP at $E000, so both ways lead to the same reset routine.
    EXPECT_EQ(kword(0xfffc), kword(0xe001)) << "RESET and the entry at $E000";
    for (unsigned entry : {0xe000u, 0xe003u, 0xe006u, 0xe009u, 0xe00cu, 0xe00fu, 0xe012u}) {
        EXPECT_EQ(kernal[entry - 0xe000], 0x4c) << std::hex << entry;
    }
    // The jump table, $FF81 CINT to $FFF3 IOBASE: a JMP into the kernal each.
    for (unsigned entry = 0xff81; entry <= 0xfff3; entry += 3) {
        EXPECT_EQ(kernal[entry - 0xe000], 0x4c) << std::hex << entry;
        EXPECT_GE(kword(entry + 1), 0xe000) << std::hex << entry;
    }
    // The revision byte: 0x5a is the 90 that the ROM loader logs in the last test.
    EXPECT_EQ(kernal[0xff80 - 0xe000], 0x5a);

    EXPECT_GE(basic[0] | (basic[1] << 8), 0xa000) << "cold start in BASIC";
    EXPECT_GE(basic[2] | (basic[3] << 8), 0xa000) << "warm start in BASIC";
    // The name is read as a C string, so this also needs the zero byte after it.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&basic[4])), "ZEKO TEST BASIC");
    // Any change to the BASIC image changes this sum.
    EXPECT_EQ(sum16(basic), 0x3d56u);

    // The kernal traps find their check bytes at their addresses, and the
    // routines around them are the ones the check bytes call.
    struct Trap {
        unsigned addr;
        BYTE check[3];
    } traps[] = {
        {0xed24, {0x20, 0x97, 0xee}}, {0xed36, {0x78, 0x20, 0x8e}}, {0xed40, {0x78, 0x20, 0x97}},
        {0xee13, {0x78, 0xa9, 0x00}}, {0xeea9, {0xad, 0x00, 0xdd}}, {0xf72f, {0x20, 0x41, 0xf8}},
        {0xf8a1, {0x20, 0xbd, 0xfc}},
    };
    for (const Trap &t : traps) {
        // The image offset of the trap's address; three bytes are compared from there.
        const BYTE *at = &kernal[t.addr - 0xe000];
        EXPECT_EQ(std::vector<BYTE>(at, at + 3), std::vector<BYTE>(t.check, t.check + 3))
            << std::hex << t.addr;
    }
    // $EE8E pulls CLK and $EE97 releases DATA on CIA2 port A.
    auto bytes = [&](unsigned addr, size_t n) {
        return std::vector<BYTE>(&kernal[addr - 0xe000], &kernal[addr - 0xe000] + n);
    };
    // LDA $DD00, ORA #$10, STA $DD00, RTS: bit 4 is set and the rest of the port is kept. The
    // routine after it clears bit 5 in the same way with AND #$DF.
    EXPECT_EQ(bytes(0xee8e, 9), (std::vector<BYTE>{0xad, 0x00, 0xdd, 0x09, 0x10, 0x8d, 0x00, 0xdd, 0x60}));
    EXPECT_EQ(bytes(0xee97, 9), (std::vector<BYTE>{0xad, 0x00, 0xdd, 0x29, 0xdf, 0x8d, 0x00, 0xdd, 0x60}));
    // These two bytes end right where the trap at $F8A1 begins, so the register is loaded when the
    // trap is reached.
    EXPECT_EQ(bytes(0xf89f, 2), (std::vector<BYTE>{0xa2, 0x0e})) << "LDX #$0E before the data read";
}

TEST(TestRomImages, LoadThroughTheRomLoaderWithoutWarnings)
{
    const std::string log_path = testenv_log_to_file("load.log");
    mem_reset_for_tests();
    mem_rom_reset_for_tests();
    // Resources must exist before they can be given values: the modules register theirs first,
    // then the defaults are set, and the directory comes last so that the defaults do not replace
    // it.
    ASSERT_EQ(resources_init("C64"), 0);
    ASSERT_EQ(sysfile_init("C64"), 0);
    ASSERT_EQ(sysfile_init_resources(), 0);
    ASSERT_EQ(mem_init_resources(), 0);
    ASSERT_EQ(resources_set_defaults(), 0);
    ASSERT_EQ(resources_set_value("Directory", resource_value_t(ZEKO_TEST_ROM_DIR)), 0);

    ASSERT_EQ(mem_load_roms(), 0);
    const std::string log = testenv_read_file(log_path);
    EXPECT_NE(log.find("Kernal rev #90."), std::string::npos) << log;
    EXPECT_EQ(log.find("Unknown"), std::string::npos) << log;
    // Without its first letter the word matches in upper and lower case.
    EXPECT_EQ(log.find("rror"), std::string::npos) << log;
    EXPECT_EQ(mem_read_rom(0xe000), 0x4c);
    // BASIC starts with two address words, so its name begins at offset 4.
    EXPECT_EQ(mem_read_rom(0xa004), 'Z');
    EXPECT_EQ(mem_read_rom(0xd000 + 8), 0x38) << "'A' in the character ROM";
    log_reset_for_tests();  // closes the stream
}

}  // namespace
