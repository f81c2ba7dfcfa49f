// The main processor's loop on the C64 memory map: start-up and RESET,
// traps, JAM, requests, chip access timing, the fetch window across region
// boundaries, the snapshot module and the clock overflow.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/alarm.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/snapshot.h"
#include "peripherals/serial/traps.h"
#include "support/testenv.h"

namespace {

// Filled by the hook functions below and emptied in SetUp, since plain function hooks have no
// fixture to write to.
int machine_resets;
int speed_evals;
std::vector<std::string> jam_texts;
std::vector<int> jam_answers;  // taken from the front; 0 when empty
std::vector<unsigned int> trap_calls;

void count_machine_reset() { machine_resets++; }
void count_speed_eval() { speed_evals++; }

// Stands in for the user's answer to a JAM: keeps the formatted text and hands out the next
// scripted answer. With the script used up it answers 0, a RESET.
int scripted_jam_dialog(const char *format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    jam_texts.push_back(text);
    if (jam_answers.empty()) {
        return 0;
    }
    const int answer = jam_answers.front();
    jam_answers.erase(jam_answers.begin());
    return answer;
}

// Gives each test a fresh processor and memory, with hooks that count or record. Programs are
// written straight into the ROM and RAM arrays, then run from the RESET vector.
class MainCpuTest : public testing::Test {
protected:
    void SetUp() override
    {
        log_stream = tmpfile();
        log_set_file(log_stream);
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        machine_resets = 0;
        speed_evals = 0;
        jam_texts.clear();
        jam_answers.clear();
        trap_calls.clear();
        // Hooks go in after maincpu_reset_for_tests(), which puts the default ones back.
        maincpu_hooks.machine_reset = count_machine_reset;
        maincpu_hooks.vsync_suspend_speed_eval = count_speed_eval;
        maincpu_hooks.jam_dialog = scripted_jam_dialog;
        kernal(0xfffc, {0x00, 0xe0});  // RESET -> $E000
    }
    void TearDown() override
    {
        maincpu_reset_for_tests();
        mem_reset_for_tests();
        log_reset_for_tests();  // closes the stream
    }

    // Writes into the ROM image itself, whatever is mapped. Addresses wrap within 8K: $FFFC is
    // offset $1FFC, and a byte after $FFFF would land at $E000.
    static void kernal(uint32_t addr, std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            mem_kernal_rom[(addr++ - 0xe000) & 0x1fff] = static_cast<BYTE>(b);
        }
    }
    static void basic(uint32_t addr, std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            mem_basic_rom[(addr++ - 0xa000) & 0x1fff] = static_cast<BYTE>(b);
        }
    }
    // Fills the RAM under the ROMs and I/O as well, so a test can put different code at the same
    // address in each.
    static void ram(uint32_t addr, std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            mem_ram[addr++ & 0xffff] = static_cast<BYTE>(b);
        }
    }

    // Start-up up to the first instruction (the RESET is served).
    static void boot()
    {
        maincpu_loop_start();
        maincpu_run_limits_t limits;
        // Serving the RESET leaves the clock at 6, already past a limit of 0, so the run ends at
        // the first fetch.
        limits.until_clk = 0;
        maincpu_run(limits);
    }
    // Returns the reason for the stop; the clock limit ends a program that never reaches its
    // closing loop.
    static int run_until_stuck(clk_t max_clk = 100000)
    {
        maincpu_run_limits_t limits;
        limits.until_stuck = true;
        limits.until_clk = max_clk;
        return maincpu_run(limits);
    }

    std::string log_text()
    {
        fflush(log_stream);
        rewind(log_stream);
        std::string text;
        char buf[256];
        size_t n;
        // Reading up to the end of the file matters: after it the C library allows writing to the
        // same stream again, so logging can go on.
        while ((n = fread(buf, 1, sizeof buf, log_stream)) > 0) {
            text.append(buf, n);
        }
        return text;
    }

    FILE *log_stream = nullptr;
};

// Only a JMP or a taken branch to its own address counts as stuck; another
// instruction that comes back to itself runs until the clock limit.
TEST_F(MainCpuTest, StuckMeansAnInstructionThatLoopsOnItself)
{
    const struct {
        const char *what;
        std::vector<int> code;  // at $E000
        int reason;
        uint32_t pc;
    } cases[] = {
        {"JMP *", {0x4c, 0x00, 0xe0}, MAINCPU_STOP_STUCK, 0xe000},
        {"BNE *", {0xa2, 0x01, 0xd0, 0xfe}, MAINCPU_STOP_STUCK, 0xe002},
        {"BEQ * not taken", {0xa2, 0x01, 0xf0, 0xfe, 0x4c, 0x04, 0xe0}, MAINCPU_STOP_STUCK, 0xe004},
        {"JMP ($0300) to itself", {0xa9, 0x05, 0x8d, 0x00, 0x03, 0xa9, 0xe0, 0x8d, 0x01, 0x03, 0x6c,
                                   0x00, 0x03}, MAINCPU_STOP_CLK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.code.size(); i++) {
            kernal(static_cast<uint32_t>(0xe000 + i), {c.code[i]});
        }
        maincpu_clk = 0;
        // Begins each case with a new RESET; the registers of the previous case are still there,
        // which is why the programs load what they test.
        maincpu_loop_start();
        EXPECT_EQ(run_until_stuck(2000), c.reason);
        // A run ended by the clock can stop anywhere in its loop, so its PC is not compared.
        if (c.reason == MAINCPU_STOP_STUCK) {
            EXPECT_EQ(maincpu_regs.pc, c.pc);
        }
    }
}

TEST_F(MainCpuTest, StartUpServesResetBeforeTheFirstInstruction)
{
    kernal(0xe000, {0xa9, 0x42, 0x4c, 0x02, 0xe0});  // LDA #$42; JMP *
    // An arbitrary start, to show that RESET sets the clock rather than adding to it.
    maincpu_clk = 12345;
    maincpu_loop_start();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(maincpu_regs.pc, 0xe002u);
    EXPECT_EQ(maincpu_regs.a, 0x42);
    // 6 after the RESET, 2 for the LDA and 3 for one pass of the JMP: the loop is noticed after it
    // has run once.
    EXPECT_EQ(maincpu_clk, 6u + 2 + 3);
    EXPECT_EQ(machine_resets, 1);
    EXPECT_EQ(speed_evals, 1);
    EXPECT_EQ(mem_config, 7);  // the tables were built
    EXPECT_EQ(maincpu_regs.x, 0);
    EXPECT_EQ(maincpu_regs.sp, 0);
    EXPECT_EQ(cpu_status_byte(maincpu_regs) & P_ZERO, 0);  // LDA #$42
    const std::string text = log_text();
    // Both messages must be there, and in this order.
    const size_t start = text.find("Main CPU: starting at ($FFFC).");
    const size_t reset = text.find("Main CPU: RESET.");
    ASSERT_NE(start, std::string::npos) << text;
    ASSERT_NE(reset, std::string::npos) << text;
    EXPECT_LT(start, reset);
}

TEST_F(MainCpuTest, ResetKeepsRegistersAndMonitorRequestAndRebuildsTables)
{
    // LDA #$35; STA $01 (configuration 5); LDX #$77; then RAM at $E007: JMP *.
    kernal(0xe000, {0xa9, 0x35, 0x85, 0x01, 0xa2, 0x77});
    // The STA at $E002 banks the Kernal out, so from $E004 on the bytes come from this copy: LDX
    // #$77, then the JMP to itself at $E006. The copy has to match the ROM's addresses for the
    // program to carry on.
    ram(0xe000, {0xa9, 0x35, 0x85, 0x01, 0xa2, 0x77, 0x4c, 0x06, 0xe0});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(mem_config, 5);
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    // Pending together with the RESET: serving the RESET must clear its own bit and leave this
    // one.
    interrupt_monitor_trap_on(&maincpu_int_status);
    maincpu_run_limits_t limits;
    limits.until_clk = 0;
    maincpu_run(limits);
    EXPECT_EQ(maincpu_clk, 6u);
    EXPECT_EQ(maincpu_regs.pc, 0xe000u);
    // X and A still hold what the program loaded, while the memory configuration is back from 5 to
    // 7.
    EXPECT_EQ(maincpu_regs.x, 0x77);
    EXPECT_EQ(maincpu_regs.a, 0x35);
    EXPECT_EQ(mem_config, 7);
    // One RESET from boot() and one from the request above.
    EXPECT_EQ(machine_resets, 2);
    EXPECT_TRUE(maincpu_int_status.global_pending_int & IK_MONITOR);
    EXPECT_FALSE(maincpu_int_status.global_pending_int & IK_RESET);
    EXPECT_EQ(maincpu_int_status.num_ints, MAINCPU_NUM_INT_SOURCES);
}

// Notes each address it is asked about. -1 means there is no trap there and the BRK goes ahead; 0
// means it was handled, with the PC already moved to where execution resumes.
int trap_at_e100()
{
    trap_calls.push_back(maincpu_regs.pc);
    if (maincpu_regs.pc != 0xe100) {
        return -1;
    }
    maincpu_regs.pc = 0xe200;
    return 0;
}

TEST_F(MainCpuTest, BrkAtATrapAddressRunsTheTrapOnlyWithTheKernalMapped)
{
    maincpu_hooks.traps_handler = trap_at_e100;
    kernal(0xfffe, {0x00, 0xe3});
    kernal(0xe300, {0x4c, 0x00, 0xe3});  // BRK handler: JMP *
    kernal(0xe100, {0x00});
    kernal(0xe180, {0x00});
    kernal(0xe200, {0x4c, 0x00, 0xe2});

    // Kernal mapped, trap registered: 7 cycles, resume address, no push.
    kernal(0xe000, {0x4c, 0x00, 0xe1});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(maincpu_regs.pc, 0xe200u);
    // RESET 6, JMP 3, trap 7 and the closing JMP 3 make 19 cycles.
    EXPECT_EQ(maincpu_clk, 6u + 3 + 7 + 3);
    // A BRK that pushed its three bytes would have moved the stack pointer from $00 to $FD.
    EXPECT_EQ(maincpu_regs.sp, 0x00);
    EXPECT_EQ(trap_calls, (std::vector<unsigned int>{0xe100}));

    // No trap at the address: an ordinary BRK through the Kernal's vector.
    trap_calls.clear();
    kernal(0xe000, {0x4c, 0x80, 0xe1});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(maincpu_regs.pc, 0xe300u);
    EXPECT_EQ(trap_calls, (std::vector<unsigned int>{0xe180}));
    // The status is pushed last, so it lies just above the stack pointer; its break bit tells a
    // BRK from an IRQ.
    EXPECT_TRUE(mem_ram[0x100 + ((maincpu_regs.sp + 1) & 0xff)] & P_BREAK);

    // Kernal banked out (configuration 5): the BRK in RAM never asks.
    trap_calls.clear();
    kernal(0xe000, {0xa9, 0x35, 0x85, 0x01});
    // From $E004 on the program, the BRK and its vector are all taken from RAM; the ROM still has
    // its own BRK at $E100.
    ram(0xe004, {0x4c, 0x00, 0xe1});
    ram(0xe100, {0x00});
    ram(0xfffe, {0x00, 0xe4});
    ram(0xe400, {0x4c, 0x00, 0xe4});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(maincpu_regs.pc, 0xe400u);
    EXPECT_TRUE(trap_calls.empty());
}

TEST_F(MainCpuTest, BrkInTheKernalWithNoTrapRegisteredIsAnOrdinaryBrk)
{
    maincpu_hooks.traps_handler = traps_handler;  // the trap manager's, empty
    kernal(0xfffe, {0x00, 0xe3});
    kernal(0xe300, {0x4c, 0x00, 0xe3});
    kernal(0xe000, {0x00});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(maincpu_regs.pc, 0xe300u);
    // BRK pushes its address plus 2, high byte first: $E000 gives $E002. From a stack pointer of
    // $00 the three pushes end at $FD, so the high byte is at ($FD + 3) & $FF = $00; hence the
    // mask.
    EXPECT_EQ(mem_ram[0x100 + ((maincpu_regs.sp + 3) & 0xff)], 0xe0);  // return address
    EXPECT_EQ(mem_ram[0x100 + ((maincpu_regs.sp + 2) & 0xff)], 0x02);
}

struct CountCheck {
    int calls;
    int limit;
};

// A run check that lets limit fetches pass and stops at the next. With a limit of 1 exactly one
// instruction runs: the first call comes before it, the second after it.
int stop_after(void *data)
{
    auto *count = static_cast<CountCheck *>(data);
    return ++count->calls > count->limit;
}

// Stops once the given number of JAM dialogs has been shown, whatever the clock says; the texts
// must be cleared before a new count.
int stop_after_jams(void *data) { return static_cast<int>(jam_texts.size()) >= *static_cast<int *>(data); }

TEST_F(MainCpuTest, JamAnswers)
{
    kernal(0xe000, {0x02});
    boot();

    // Other answers run the JAM again, one cycle later each time; 0 resets.
    jam_answers = {3, 7, 0};
    int jams = 3;
    maincpu_run_limits_t limits;
    limits.check = stop_after_jams;
    limits.check_data = &jams;
    // Set well away from 6, so that the clock checked below shows the RESET.
    maincpu_clk = 100;
    maincpu_run(limits);
    EXPECT_EQ(jam_texts, (std::vector<std::string>(3, "   Main CPU: JAM at $E000   ")));
    EXPECT_EQ(maincpu_clk, 6u);
    // One from boot() and one from the answer 0.
    EXPECT_EQ(machine_resets, 2);

    // 1: RAM power-up pattern, then the reset.
    memset(mem_ram, 0x5a, sizeof mem_ram);
    jam_texts.clear();
    jam_answers = {1};
    jams = 1;
    maincpu_run(limits);
    EXPECT_EQ(machine_resets, 3);
    EXPECT_EQ(mem_ram[0x1000], 0x00);
    EXPECT_EQ(mem_ram[0x1040], 0xff);

    // 2: the monitor, then on at the PC it leaves.
    static unsigned int entered_at;
    static int memspace;
    cpu_monitor_hooks.set_hook_memspace = [](int space) { memspace = space; };
    cpu_monitor_hooks.enter = [](unsigned int pc) {
        entered_at = pc;
        // The monitor may change any register; the loop has to take the PC and A from here instead
        // of its own earlier values, or it would meet the JAM at $E000 again.
        maincpu_regs.pc = 0xe010;
        maincpu_regs.a = 7;
    };
    kernal(0xe010, {0x4c, 0x10, 0xe0});
    jam_answers = {2};
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(entered_at, 0xe000u);
    EXPECT_EQ(memspace, 1);
    EXPECT_EQ(maincpu_regs.pc, 0xe010u);
    EXPECT_EQ(maincpu_regs.a, 7);
}

TEST_F(MainCpuTest, JamWithoutUserInterfaceLogsAndPowersUp)
{
    maincpu_reset_for_tests();  // back to the default slots
    maincpu_init();
    kernal(0xe000, {0x02});
    boot();
    // Marks the RAM, so that the power-up pattern can be told from what was there.
    memset(mem_ram + 0x1000, 0x5a, 0x100);
    // One instruction, the JAM, and a stop at the fetch after it; by then the RESET has been
    // served.
    CountCheck count{0, 1};
    maincpu_run_limits_t limits;
    limits.check = stop_after;
    limits.check_data = &count;
    maincpu_run(limits);
    EXPECT_NE(log_text().find("   Main CPU: JAM at $E000   "), std::string::npos);
    EXPECT_EQ(mem_ram[0x1000], 0x00);
    EXPECT_EQ(maincpu_clk, 6u);
}

TEST_F(MainCpuTest, TrapRequestSeesAndChangesTheRegisters)
{
    kernal(0xe000, {0xa2, 0x11, 0xea, 0x4c, 0x02, 0xe0});  // LDX #$11; NOP; JMP $E002
    kernal(0xe010, {0x4c, 0x10, 0xe0});
    boot();
    CountCheck count{0, 1};
    maincpu_run_limits_t limits;
    limits.check = stop_after;
    limits.check_data = &count;
    // Stops after the LDX, at $E002, so that the request below arrives between two instructions of
    // a running program.
    maincpu_run(limits);
    ASSERT_EQ(maincpu_regs.pc, 0xe002u);

    static unsigned int seen_pc;
    static int seen_x;
    // The handler gets the PC of the next instruction and sees the registers up to date; its
    // changes must reach the loop, which goes on at $E010. The data pointer carries a plain
    // number, $99, to show that it is passed through unchanged.
    interrupt_trigger_trap(
        &maincpu_int_status,
        [](WORD pc, void *data) {
            seen_pc = pc;
            seen_x = maincpu_regs.x;
            maincpu_regs.pc = 0xe010;
            maincpu_regs.a = static_cast<BYTE>(reinterpret_cast<uintptr_t>(data));
        },
        reinterpret_cast<void *>(uintptr_t{0x99}));
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    EXPECT_EQ(seen_pc, 0xe002u);
    EXPECT_EQ(seen_x, 0x11);
    EXPECT_EQ(maincpu_regs.pc, 0xe010u);
    EXPECT_EQ(maincpu_regs.a, 0x99);

    // A RESET raised by the trap is served in the same pass.
    interrupt_trigger_trap(
        &maincpu_int_status, [](WORD, void *) { interrupt_trigger_reset(&maincpu_int_status, 0); },
        nullptr);
    maincpu_run_limits_t first_fetch;
    // The run stops at the first fetch it reaches, so a RESET left for a later pass would show as
    // a PC still at $E010.
    first_fetch.until_clk = 0;
    maincpu_run(first_fetch);
    EXPECT_EQ(maincpu_regs.pc, 0xe000u);
    EXPECT_EQ(maincpu_clk, 6u);
    EXPECT_EQ(maincpu_regs.a, 0x99);
}

// ---------------------------------------------------------------------------
// Chip accesses.

struct ChipAccess {
    char kind;
    unsigned addr;
    clk_t clk;
    int rmw;
    unsigned opcode;
    unsigned pc;
    bool operator==(const ChipAccess &) const = default;
};
std::vector<ChipAccess> chip_log;
// The clock of the store that raised the IRQ; it stays at CLOCK_NEVER if no such store happens.
clk_t irq_at = CLOCK_NEVER;

BYTE chip_read(WORD addr)
{
    chip_log.push_back({'R', addr, maincpu_clk, maincpu_rmw_flag, maincpu_opcode_info & 0xff, maincpu_pc});
    return 0x10;
}
void chip_store(WORD addr, BYTE)
{
    // The clock noted is that of the store's own cycle, not of the start of the instruction.
    chip_log.push_back({'W', addr, maincpu_clk, maincpu_rmw_flag, maincpu_opcode_info & 0xff, maincpu_pc});
    if (addr == 0xdc0d) {
        irq_at = maincpu_clk;
        // The line is raised from inside the store, dated with the cycle of the access. The date
        // decides which instruction boundary the interrupt is taken at.
        interrupt_set_irq(&maincpu_int_status, 2, 1, maincpu_clk);
    }
}

TEST_F(MainCpuTest, ChipAccessesSeeTheClockOfTheirCycle)
{
    chip_log.clear();
    mem_set_io_chip(MEM_IO_CIA1, chip_read, chip_store, nullptr);
    kernal(0xe000, {
                       0xa2, 0x20,        // 6: LDX #$20
                       0xee, 0x05, 0xdc,  // 8: INC $DC05 (read +3, store +6)
                       0xad, 0x0d, 0xdc,  // 14: LDA $DC0D (+3)
                       0x8d, 0x0e, 0xdc,  // 18: STA $DC0E (+4)
                       0xbd, 0xf0, 0xdb,  // 22: LDA $DBF0,X (dummy $DB10 +3, $DC10 +4)
                       0xa1, 0x40,        // 27: LDA ($40,X) -> $DC01 (+2)
                       0x4c, 0x10, 0xe0,  // 33: JMP *
                   });
    // $40 + X = $60 holds the pointer to $DC01.
    ram(0x60, {0x01, 0xdc});
    boot();
    EXPECT_EQ(run_until_stuck(), MAINCPU_STOP_STUCK);
    // Each date is the start of the instruction plus the offset of the access: INC starts at 8,
    // reads at 11 and stores at 14. The flag is 1 for that store alone, and the last column is the
    // address of the instruction, not of its operand. The dummy read at $DB10 is missing here
    // because it lies outside the CIA's page.
    EXPECT_EQ(chip_log, (std::vector<ChipAccess>{
                            {'R', 0xdc05, 11, 0, 0xee, 0xe002},
                            {'W', 0xdc05, 14, 1, 0xee, 0xe002},
                            {'R', 0xdc0d, 17, 0, 0xad, 0xe005},
                            {'W', 0xdc0e, 22, 0, 0x8d, 0xe008},
                            {'R', 0xdc10, 26, 0, 0xbd, 0xe00b},
                            {'R', 0xdc01, 29, 0, 0xa1, 0xe00e},
                        }));
    // The flag must fall back after the INC, or later stores would pass for its write.
    EXPECT_EQ(maincpu_rmw_flag, 0);
}

TEST_F(MainCpuTest, IrqFromAChipStoreIsTakenTwoCyclesLater)
{
    chip_log.clear();
    mem_set_io_chip(MEM_IO_CIA1, chip_read, chip_store, nullptr);
    kernal(0xe000, {0x58, 0x8d, 0x0d, 0xdc, 0xea, 0xea, 0xea, 0x4c, 0x07, 0xe0});
    kernal(0xfffe, {0x00, 0xe3});
    kernal(0xe300, {0x4c, 0x00, 0xe3});
    boot();
    run_until_stuck();
    ASSERT_EQ(maincpu_regs.pc, 0xe300u);
    // CLI at 6, STA at 8 stores at 12 (the line's date), first NOP 12-14:
    // taken at 14, before the second NOP.
    EXPECT_EQ(irq_at, 12u);
    const BYTE *stack = mem_ram + 0x100;
    // CLI at $E000, STA at $E001 and the NOP at $E004 have run; the return address is the second
    // NOP.
    EXPECT_EQ(stack[(maincpu_regs.sp + 3) & 0xff] << 8 | stack[(maincpu_regs.sp + 2) & 0xff], 0xe005);
    // Taken at 14, 7 cycles to enter the handler and 3 for its JMP: 24.
    EXPECT_EQ(maincpu_clk, 14u + 7 + 3);
}

// ---------------------------------------------------------------------------
// The fetch window.

struct WindowCheck {
    int fetches = 0;
    int faults = 0;
    std::string first_fault;
};

// Bytes of the page at $DF00. Code there can be read only through a function, so it has no memory
// for the window to point at.
BYTE io2_bytes[256];
BYTE io2_read(WORD addr) { return io2_bytes[addr & 0xff]; }
int cart_type_0() { return 0; }

// The processor fetches through a base pointer and a limit that hold for one memory region. These
// tests cross from one region to another in each way a program can and check that the window
// follows. The code at the right address leaves $42 in A, and decoys with another value sit at the
// same address in the other layers.
class FetchWindowTest : public MainCpuTest {
protected:
    void SetUp() override
    {
        MainCpuTest::SetUp();
        // A wrong fetch lands in zeros (BRK) or in the decoy code: A = $13 or $EE.
        kernal(0xfffe, {0x00, 0xad});
        basic(0xad00, {0xa9, 0xee, 0x4c, 0x02, 0xad});
        ram(0xad00, {0xa9, 0xee, 0x4c, 0x02, 0xad});
        memset(io2_bytes, 0, sizeof io2_bytes);
    }

    // At every fetch: while the PC is below the limit, the window must be
    // the one of the PC's own region.
    static int oracle(void *data)
    {
        auto *check = static_cast<WindowCheck *>(data);
        const uint32_t pc = maincpu_pc;
        check->fetches++;
        const BYTE *base;
        int32_t limit;
        // A PC at or above the limit is not judged: the fetch then looks up a new window. A branch
        // downwards stays below the old limit, which is how a wrong window could go unnoticed.
        maincpu_get_fetch_window(&base, &limit);
        if (static_cast<int32_t>(pc) < limit) {
            BYTE *page = mem_base_tab_current[pc >> 8];
            // The base is shifted down by the page address so that base[pc] is the byte itself;
            // for $A012 it is the page's memory minus $A000. A page without memory, such as I/O,
            // must give a null base.
            const BYTE *want = page ? page - (pc & 0xff00) : nullptr;
            // The count goes up only on a mismatch, and the text is written only when it was 0
            // before.
            if ((base != want || limit != mem_limit_tab_current[pc >> 8]) && check->faults++ == 0) {
                char text[80];
                snprintf(text, sizeof text, "window of another region at $%04X", pc);
                check->first_fault = text;
            }
        }
        // Never asks for a stop; the run ends when it is stuck or out of time.
        return 0;
    }

    // Runs from the RESET until stuck, checking the window at every fetch.
    void run_checked(BYTE expected_a, uint32_t expected_pc)
    {
        WindowCheck check;
        boot();
        maincpu_run_limits_t limits;
        limits.until_stuck = true;
        limits.until_clk = 10000;
        limits.check = oracle;
        limits.check_data = &check;
        EXPECT_EQ(maincpu_run(limits), MAINCPU_STOP_STUCK);
        EXPECT_EQ(maincpu_regs.a, expected_a);
        EXPECT_EQ(maincpu_regs.pc, expected_pc);
        EXPECT_EQ(check.faults, 0) << check.first_fault;
        // Without this a check that was never called would pass as free of faults.
        EXPECT_GT(check.fetches, 2);
    }
};

TEST_F(FetchWindowTest, BranchFromBasicDownIntoRam)
{
    // $EE is -18, counted from the next instruction: $A004 - $12 = $9FF2, below the start of the
    // ROM.
    basic(0xa000, {0xa9, 0x00, 0xf0, 0xee});  // LDA #0; BEQ $9FF2
    ram(0x9ff2, {0xa9, 0x42, 0x4c, 0xf4, 0x9f});
    kernal(0xe000, {0x4c, 0x00, 0xa0});
    run_checked(0x42, 0x9ff4);
}

TEST_F(FetchWindowTest, BranchFromRamDownIntoBasic)
{
    ram(0xc000, {0xa9, 0x00, 0xf0, 0xee});  // BEQ $BFF2
    basic(0xbff2, {0xa9, 0x42, 0x4c, 0xf4, 0xbf});
    // The same address in the RAM under BASIC; A = $13 would mean that the window of $C000 was
    // still in use.
    ram(0xbff2, {0xa9, 0x13, 0x4c, 0xf4, 0xbf});
    kernal(0xe000, {0x4c, 0x00, 0xc0});
    run_checked(0x42, 0xbff4);
}

TEST_F(FetchWindowTest, BranchFromRamOrKernalDownIntoIo)
{
    mem_cart_hooks.type = cart_type_0;
    mem_cart_hooks.read_io2 = io2_read;
    const BYTE io_code[] = {0xa9, 0x42, 0x4c, 0xf4, 0xdf};
    memcpy(io2_bytes + 0xf2, io_code, sizeof io_code);
    ram(0xdff2, {0xa9, 0x13, 0x4c, 0xf4, 0xdf});
    // Decoys for the other two layers at $DFF2: RAM above, and here the character ROM, where $D000
    // + $FF2 is the same address.
    mem_chargen_rom[0xff2] = 0xa9;
    mem_chargen_rom[0xff3] = 0x13;

    // Configuration 5: RAM at $E000.
    kernal(0xe000, {0xa9, 0x35, 0x85, 0x01});
    // Starts at $E004, where the Kernal has just gone. The BEQ at $E006 counts from $E008: $E008 -
    // $16 = $DFF2.
    ram(0xe004, {0xa9, 0x00, 0xf0, 0xea});  // BEQ $DFF2
    run_checked(0x42, 0xdff4);

    // Configuration 7: from the Kernal.
    kernal(0xe000, {0xa9, 0x00, 0xf0, 0xee});
    run_checked(0x42, 0xdff4);
}

TEST_F(FetchWindowTest, RunningPastTheTopOfMemoryContinuesInRam)
{
    // LDA $372F at $FFFF takes its operand bytes from $0000/$0001 (the port).
    kernal(0xe000, {0x4c, 0xff, 0xff});
    kernal(0xffff, {0xad});
    // The three bytes of the LDA end at $0001, so the next instruction is at $0002; it loads the
    // $42 that the check looks for.
    ram(0x0002, {0xa9, 0x42, 0x4c, 0x04, 0x00});
    run_checked(0x42, 0x0004);
}

TEST_F(FetchWindowTest, BranchesWrappingPastTheTopOfMemory)
{
    // BNE from $FFF0 forward to $0010.
    kernal(0xe000, {0xa9, 0x01, 0x4c, 0xf0, 0xff});
    // $FFF2 + $1E = $10010, which wraps to $0010. Used unwrapped, the target would lie outside the
    // 64K.
    kernal(0xfff0, {0xd0, 0x1e});
    ram(0x0010, {0xa9, 0x42, 0x4c, 0x12, 0x00});
    run_checked(0x42, 0x0012);

    // BNE at $FFFE: its next address is $0000, so the target $000E is in
    // "its page".
    kernal(0xe000, {0xa9, 0x01, 0x4c, 0xfe, 0xff});
    // These two bytes are also the IRQ and BRK vector, which is why the decoy has to move.
    kernal(0xfffe, {0xd0, 0x0e});
    ram(0x000e, {0xa9, 0x42, 0x4c, 0x10, 0x00});
    ram(0x0ed0, {0xa9, 0xee, 0x4c, 0xd2, 0x0e});  // the BRK vector is now $0ED0
    run_checked(0x42, 0x0010);
}

TEST_F(FetchWindowTest, FallingThroughFromRamIntoBasic)
{
    kernal(0xe000, {0x4c, 0xfc, 0x9f});
    // Four NOPs up to $9FFF, then plain execution into $A000: no jump or branch sets a new window,
    // so the limit alone has to bring the change.
    ram(0x9ffc, {0xea, 0xea, 0xea, 0xea});
    basic(0xa000, {0xa9, 0x42, 0x4c, 0x02, 0xa0});
    ram(0xa000, {0xa9, 0x13, 0x4c, 0x02, 0xa0});
    run_checked(0x42, 0xa002);
}

TEST_F(FetchWindowTest, ConfigurationChangeUnderThePc)
{
    // Configuration 6 (BASIC out), code in RAM at $A000 maps BASIC in: the
    // next instruction comes from the ROM.
    kernal(0xe000, {0xa9, 0x36, 0x85, 0x01, 0x4c, 0x00, 0xa0});
    // $37 selects configuration 7. After the STA at $A002 the next fetch at $A004 is $42 from the
    // ROM; the old window would give the $13 here.
    ram(0xa000, {0xa9, 0x37, 0x85, 0x01, 0xa9, 0x13, 0x4c, 0x06, 0xa0});
    basic(0xa004, {0xa9, 0x42, 0x4c, 0x06, 0xa0});
    run_checked(0x42, 0xa006);
}

// ---------------------------------------------------------------------------
// Snapshot and clock overflow.

class MainCpuSnapshotTest : public MainCpuTest {
protected:
    std::string path = testenv_dir() + "/cpu.vsf";

    // Puts a distinct value in each saved field, so that two swapped fields show. The interrupt
    // status is initialised first, since that would overwrite the dates set below.
    void write_state()
    {
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES, &maincpu_opcode_info,
                                  &maincpu_clk);
        maincpu_clk = 0x12345678;
        // The last two values stand for the N and Z flags, held outside the status: bit 7 of $80
        // gives N, and a 0 gives Z. With the interrupt flag and the bit that always reads 1 the
        // status byte is $80 + $20 + $04 + $02 = $A6.
        maincpu_regs = {0xbeef, 0x11, 0x22, 0x33, 0x44, P_INTERRUPT, 0x80, 0};
        maincpu_opcode_info = 0x2a5;
        maincpu_int_status.irq_clk = 100;
        maincpu_int_status.nmi_clk = 200;
        maincpu_int_status.num_last_stolen_cycles = 3;
        maincpu_int_status.last_stolen_cycles_clk = 300;
    }
};

TEST_F(MainCpuSnapshotTest, RoundTripAndLayout)
{
    write_state();
    snapshot_t *snap = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(maincpu_snapshot_write_module(snap), 0);
    ASSERT_EQ(snapshot_close(snap), 0);

    const std::string file = testenv_read_file(path);
    const size_t at = file.find("MAINCPU");
    ASSERT_NE(at, std::string::npos);
    // The module is the last in the file, so the rest of the file is the module.
    const std::string module = file.substr(at);
    // A header of 22 bytes (a 16-byte name, 2 for the version, 4 for the length) and 31 bytes of
    // fields.
    ASSERT_EQ(module.size(), 22u + 31);
    EXPECT_EQ(module[16], 1);  // version 1.0
    EXPECT_EQ(module[17], 0);
    const std::string body = module.substr(22);
    // Little-endian throughout: the clock, then A, X, Y and SP, the PC, the status, the opcode
    // information at 11, and four interrupt values from 15 on. The last, 300, is $012C and so
    // starts 2C 01.
    const unsigned char expected[31] = {0x78, 0x56, 0x34, 0x12, 0x11, 0x22, 0x33, 0x44, 0xef, 0xbe, 0xa6,
                                        0xa5, 0x02, 0x00, 0x00, 100,  0,    0,    0,    200,  0,
                                        0,    0,    3,    0,    0,    0,    0x2c, 0x01, 0,    0};
    EXPECT_EQ(body, std::string(reinterpret_cast<const char *>(expected), 31));

    // Clears the state that was saved, so that the values below must come from the file.
    maincpu_reset_for_tests();
    interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES, &maincpu_opcode_info,
                              &maincpu_clk);
    // A line raised before the read; it must be gone afterwards, or an interrupt from the old
    // state would fire in the new one.
    interrupt_set_irq(&maincpu_int_status, 2, 1, 5);
    BYTE major, minor;
    snap = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(maincpu_snapshot_read_module(snap), 0);
    snapshot_close(snap);
    EXPECT_EQ(maincpu_clk, 0x12345678u);
    EXPECT_EQ(maincpu_regs.pc, 0xbeefu);
    EXPECT_EQ(maincpu_regs.a, 0x11);
    EXPECT_EQ(maincpu_regs.x, 0x22);
    EXPECT_EQ(maincpu_regs.y, 0x33);
    EXPECT_EQ(maincpu_regs.sp, 0x44);
    EXPECT_EQ(cpu_status_byte(maincpu_regs), 0xa6);
    // N and Z are taken out of the stored status, because they live in their own fields: $A6 & $7D
    // = $24.
    EXPECT_EQ(maincpu_regs.p, 0xa6 & 0x7d);
    EXPECT_EQ(maincpu_opcode_info, 0x2a5u);
    // A successful read leaves -1 here; the failing reads in the tests below leave the flag alone.
    EXPECT_EQ(maincpu_rmw_flag, -1);
    EXPECT_EQ(maincpu_int_status.irq_clk, 100u);
    EXPECT_EQ(maincpu_int_status.nmi_clk, 200u);
    EXPECT_EQ(maincpu_int_status.num_last_stolen_cycles, 3u);
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, 300u);
    EXPECT_EQ(maincpu_int_status.global_pending_int, 0u);  // the chips raise their lines again
}

TEST_F(MainCpuSnapshotTest, ReadsAnyVersionAndRefusesMissingOrShortModules)
{
    // Another version with the same fields.
    snapshot_t *snap = snapshot_create(path.c_str(), 1, 0, "C64");
    // The module's own version is not compared; what counts is that the fields are there, in the
    // same order and sizes.
    snapshot_module_t *m = snapshot_module_create(snap, "MAINCPU", 9, 9);
    snapshot_module_write_dword(m, 77);
    for (BYTE b : {1, 2, 3, 4}) {
        snapshot_module_write_byte(m, b);
    }
    snapshot_module_write_word(m, 0x1234);
    snapshot_module_write_byte(m, 0x20);
    snapshot_module_write_dword(m, 0);
    for (int i = 0; i < 4; i++) {
        snapshot_module_write_dword(m, 0);
    }
    snapshot_module_close(m);
    snapshot_close(snap);
    BYTE major, minor;
    snap = snapshot_open(path.c_str(), &major, &minor, "C64");
    EXPECT_EQ(maincpu_snapshot_read_module(snap), 0);
    snapshot_close(snap);
    EXPECT_EQ(maincpu_clk, 77u);
    EXPECT_EQ(maincpu_regs.pc, 0x1234u);

    // No module: nothing changes.
    maincpu_reset_for_tests();
    snap = snapshot_create(path.c_str(), 1, 0, "C64");
    m = snapshot_module_create(snap, "OTHER", 1, 0);
    snapshot_module_close(m);
    snapshot_close(snap);
    snap = snapshot_open(path.c_str(), &major, &minor, "C64");
    maincpu_clk = 5;
    // The flag and the clock checked below keep their earlier values, since the read gives up
    // before it sets anything.
    EXPECT_EQ(maincpu_snapshot_read_module(snap), -1);
    snapshot_close(snap);
    EXPECT_EQ(maincpu_rmw_flag, 0);
    EXPECT_EQ(maincpu_clk, 5u);

    // A module cut short fails.
    snap = snapshot_create(path.c_str(), 1, 0, "C64");
    m = snapshot_module_create(snap, "MAINCPU", 1, 0);
    // 5 of the 31 bytes.
    snapshot_module_write_dword(m, 77);
    snapshot_module_write_byte(m, 1);
    snapshot_module_close(m);
    snapshot_close(snap);
    snap = snapshot_open(path.c_str(), &major, &minor, "C64");
    EXPECT_EQ(maincpu_snapshot_read_module(snap), -1);
    snapshot_close(snap);
}

// Clocks the guard would never let the processor reach, and modules cut
// short, are refused before anything changes.
TEST_F(MainCpuSnapshotTest, RefusedModulesChangeNothing)
{
    struct Case {
        const char *label;
        DWORD clk, irq_clk, stolen;
        int length;  // bytes of the 31 written
        int expected;
    };
    const Case cases[] = {
        {"at the guard's limit", CLK_GUARD_MAX_VALUE, 0, 0, 31, 0},
        {"within a frame of 2^32", 0xffffffffu - 19656, 0, 0, 31, -1},
        {"2^32 - 1", 0xffffffffu, 0, 0, 31, -1},
        {"interrupt date near 2^32", 1000, 0xfffffff0u, 0, 31, -1},
        {"stolen cycles beyond any line", 1000, 0, 0x10000, 31, -1},
        {"interrupt block cut short", 1000, 0, 0, 27, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        snapshot_t *snap = snapshot_create(path.c_str(), 1, 0, "C64");
        snapshot_module_t *m = snapshot_module_create(snap, "MAINCPU", 1, 0);
        std::vector<BYTE> body(31, 0);
        // Offsets are those of the 31-byte layout: clock at 0, IRQ date at 15, stolen cycles at
        // 23.
        auto put = [&](size_t at, DWORD v) {
            for (int i = 0; i < 4; i++) {
                body[at + static_cast<size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
            }
        };
        put(0, c.clk);
        // Differs from the $11 that write_state() sets, so A tells which of the two states is in
        // force.
        body[4] = 0x55;  // A
        put(15, c.irq_clk);
        put(23, c.stolen);
        snapshot_module_write_byte_array(m, body.data(), c.length);
        snapshot_module_close(m);
        snapshot_close(snap);

        // Set after the file is complete: a refused module must leave exactly this state, even
        // when the bad field comes after good ones.
        write_state();
        maincpu_rmw_flag = 0;
        BYTE major, minor;
        snap = snapshot_open(path.c_str(), &major, &minor, "C64");
        EXPECT_EQ(maincpu_snapshot_read_module(snap), c.expected);
        snapshot_close(snap);
        if (c.expected == 0) {
            EXPECT_EQ(maincpu_clk, c.clk);
            EXPECT_EQ(maincpu_regs.a, 0x55);
        } else {
            EXPECT_EQ(maincpu_clk, 0x12345678u);
            EXPECT_EQ(maincpu_regs.a, 0x11);
            EXPECT_EQ(maincpu_int_status.irq_clk, 100u);
            EXPECT_EQ(maincpu_rmw_flag, 0);
        }
    }
}

TEST_F(MainCpuTest, ClockOverflowMovesAlarmsAndInterruptDates)
{
    static alarm_t alarm;
    alarm_init(&alarm, &maincpu_alarm_context, "Test", [](clk_t, void *) {}, nullptr);
    // Lies beyond the guard's limit, so it is still pending when the clock is moved back.
    alarm_set(&alarm, CLK_GUARD_MAX_VALUE + 10);
    interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES, &maincpu_opcode_info,
                              &maincpu_clk);
    maincpu_int_status.irq_clk = 0x90000;
    maincpu_int_status.nmi_clk = 0x10;
    maincpu_clk = CLK_GUARD_MAX_VALUE;
    const clk_t amount = clk_guard_prevent_overflow(&maincpu_clk_guard);
    ASSERT_GT(amount, 0u);
    // The alarm moves by the same amount as the clock, so its distance from the clock stays 10
    // cycles.
    EXPECT_EQ(alarm_context_next_pending_clk(&maincpu_alarm_context), CLK_GUARD_MAX_VALUE + 10 - amount);
    // A date older than the amount taken off would go below 0 and wrap to a huge value far in the
    // future; it stops at 0 instead.
    EXPECT_EQ(maincpu_int_status.irq_clk, 0u);  // floor 0
    EXPECT_EQ(maincpu_int_status.nmi_clk, 0u);
    // The context is shared with other tests, so the alarm is taken out of it.
    alarm_destroy(&alarm);
}

}  // namespace
