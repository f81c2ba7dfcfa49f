#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/cia1.h"
#include "c64/cia1_internal.h"
#include "c64/cia2.h"
#include "c64/cia2_internal.h"
#include "c64/ciacore.h"
#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/snapshot.h"
#include "support/testenv.h"

namespace {

std::vector<clk_t> light_pen_calls;
void record_light_pen(clk_t clk) { light_pen_calls.push_back(clk); }

void reset_chips()
{
    cia1_reset();
    cia2_reset();
}

class Cia1Test : public testing::Test {
protected:
    void SetUp() override
    {
        // The chips' alarms leave the processor's context before it is reset.
        keyboard_reset_for_tests();
        cia1_reset_for_tests();
        cia2_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        ciat_init_table();
        keymatrix_init();
        cia1_init();
        cia2_init();
        mem_build_tables();
        maincpu_hooks.machine_reset = reset_chips;
        light_pen_calls.clear();
        cia1_hooks.vicii_trigger_light_pen = record_light_pen;
        maincpu_clk = 100;
        reset_chips();
    }

    // A store or read through the memory map in cycle t.
    static void store(WORD addr, BYTE value, clk_t t)
    {
        maincpu_clk = t + 1;
        mem_store(addr, value);
    }
    static BYTE read(WORD addr, clk_t t)
    {
        maincpu_clk = t;
        return mem_read(addr);
    }
    static void press(int row, int column)
    {
        keymatrix_set_key(row, column, 1);
        maincpu_clk += 1000;
        alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    }

    static void code(uint32_t addr, std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            mem_ram[addr++ & 0xffff] = static_cast<BYTE>(b);
        }
    }
    static void vector(uint32_t addr, WORD target)
    {
        mem_kernal_rom[addr - 0xe000] = static_cast<BYTE>(target);
        mem_kernal_rom[addr - 0xe000 + 1] = static_cast<BYTE>(target >> 8);
    }
    static int run_to(WORD pc, clk_t max = 200000)
    {
        maincpu_run_limits_t limits;
        limits.until_pc = pc;
        limits.until_clk = max;
        return maincpu_run(limits);
    }
};

}  // namespace

// Rows are port A lines, columns port B lines; a key connects its row and
// its column in both directions. Keys affect only port B bits set as inputs.
TEST_F(Cia1Test, KeyMatrixBothDirections)
{
    const struct {
        int row, column;
    } keys[] = {{0, 0}, {1, 2}, {6, 4}, {7, 7}, {3, 5}};
    for (const auto &k : keys) {
        SCOPED_TRACE(testing::Message() << k.row << "," << k.column);
        keymatrix_clear();
        press(k.row, k.column);
        clk_t t = maincpu_clk + 10;
        // Port A drives the rows, port B reads the columns.
        store(0xdc03, 0x00, t++);
        store(0xdc02, 0xff, t++);
        for (int r = 0; r < 8; r++) {
            store(0xdc00, static_cast<BYTE>(~(1 << r)), t++);
            const BYTE want = r == k.row ? static_cast<BYTE>(~(1 << k.column)) : 0xff;
            EXPECT_EQ(read(0xdc01, t++), want) << r;
        }
        // Port B as output on the key's column: high, so not pulled.
        store(0xdc00, static_cast<BYTE>(~(1 << k.row)), t++);
        store(0xdc03, static_cast<BYTE>(1 << k.column), t++);
        store(0xdc01, 0xff, t++);
        EXPECT_EQ(read(0xdc01, t++), 0xff);
        // The other way: port B drives the columns, port A reads the rows.
        store(0xdc02, 0x00, t++);
        store(0xdc03, 0xff, t++);
        for (int c = 0; c < 8; c++) {
            store(0xdc01, static_cast<BYTE>(~(1 << c)), t++);
            const BYTE want = c == k.column ? static_cast<BYTE>(~(1 << k.row)) : 0xff;
            EXPECT_EQ(read(0xdc00, t++), want) << c;
        }
        // Keys pull port A low even where port A drives 1.
        store(0xdc02, 0xff, t++);
        store(0xdc00, 0xff, t++);
        store(0xdc01, static_cast<BYTE>(~(1 << k.column)), t++);
        EXPECT_EQ(read(0xdc00, t++), static_cast<BYTE>(~(1 << k.row)));
    }
}

// Joystick 2 is wired to port A and joystick 1 to port B; either pulls its
// port's lines low whatever the port drives, and through a held key the
// other port's line too (the real ghosting). A joystick never appears on
// the port it is not wired to without a key in between.
TEST_F(Cia1Test, JoysticksAndTheirGhostsThroughKeys)
{
    store(0xdc02, 0xff, 1000);
    store(0xdc03, 0xff, 1001);
    store(0xdc00, 0xff, 1002);
    store(0xdc01, 0xff, 1003);
    joyport_values[2] = JOYPORT_UP | JOYPORT_FIRE;
    joyport_values[1] = JOYPORT_LEFT;
    EXPECT_EQ(read(0xdc00, 1004), static_cast<BYTE>(~(JOYPORT_UP | JOYPORT_FIRE)));
    EXPECT_EQ(read(0xdc01, 1005), static_cast<BYTE>(~JOYPORT_LEFT));

    // Both ports as inputs, a key at row 1, column 4.
    joyport_values[1] = 0;
    joyport_values[2] = 0;
    store(0xdc02, 0x00, 1006);
    store(0xdc03, 0x00, 1007);
    press(1, 4);
    clk_t t = maincpu_clk + 1;
    EXPECT_EQ(read(0xdc00, t++), 0xff);
    EXPECT_EQ(read(0xdc01, t++), 0xff);
    // Joystick 1 fire pulls column 4, so the key pulls row 1 on port A.
    joyport_values[1] = JOYPORT_FIRE;
    EXPECT_EQ(read(0xdc00, t++), static_cast<BYTE>(~0x02));
    EXPECT_EQ(read(0xdc01, t++), static_cast<BYTE>(~0x10));
    // Joystick 2 fire pulls row 4: nothing on port B (no key in row 4),
    // and port A shows only the stick.
    joyport_values[1] = 0;
    joyport_values[2] = JOYPORT_FIRE;
    EXPECT_EQ(read(0xdc00, t++), static_cast<BYTE>(~0x10));
    EXPECT_EQ(read(0xdc01, t++), 0xff);
    // Joystick 2 down pulls row 1, so the key pulls column 4 on port B.
    joyport_values[2] = JOYPORT_DOWN;
    EXPECT_EQ(read(0xdc01, t++), static_cast<BYTE>(~0x10));
}

// The kernal's way: select each row on $DC00 and read the columns on $DC01,
// then read both joysticks with no row selected.
TEST_F(Cia1Test, ScanningProgramSeesKeysAndJoysticks)
{
    code(0x1000, {
                     0x78,              // SEI
                     0xa0, 0x00,        // LDY #0
                     0x88,              // wait: DEY
                     0xd0, 0xfd,        // BNE wait (1280 cycles: the keys arrive)
                     0xa9, 0xff,        // LDA #$FF
                     0x8d, 0x02, 0xdc,  // STA $DC02
                     0xa9, 0x00,        // LDA #0
                     0x8d, 0x03, 0xdc,  // STA $DC03
                     0xa2, 0x07,        // LDX #7
                     0xbd, 0x00, 0x11,  // loop: LDA $1100,X
                     0x8d, 0x00, 0xdc,  // STA $DC00
                     0xad, 0x01, 0xdc,  // LDA $DC01
                     0x9d, 0x00, 0x04,  // STA $0400,X
                     0xca,              // DEX
                     0x10, 0xf1,        // BPL loop
                     0xa9, 0xff,        // LDA #$FF
                     0x8d, 0x00, 0xdc,  // STA $DC00
                     0xad, 0x00, 0xdc,  // LDA $DC00
                     0x8d, 0x10, 0x04,  // STA $0410
                     0xad, 0x01, 0xdc,  // LDA $DC01
                     0x8d, 0x11, 0x04,  // STA $0411
                     0x4c, 0x32, 0x10,  // $1032: JMP $1032
                 });
    code(0x1100, {0xfe, 0xfd, 0xfb, 0xf7, 0xef, 0xdf, 0xbf, 0x7f});
    vector(0xfffc, 0x1000);
    maincpu_loop_start();
    run_to(0x1000);
    keymatrix_set_key(1, 2, 1);  // A
    keymatrix_set_key(6, 4, 1);  // right shift
    keymatrix_set_key(7, 7, 1);  // RUN/STOP
    joyport_values[2] = JOYPORT_LEFT;
    joyport_values[1] = JOYPORT_FIRE;
    ASSERT_EQ(run_to(0x1032), MAINCPU_STOP_PC);
    const BYTE want[8] = {0xff, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xef, 0x7f};
    for (int r = 0; r < 8; r++) {
        // Joystick 1 fire pulls column 4 in every row.
        EXPECT_EQ(mem_ram[0x400 + r], want[r] & 0xef) << r;
    }
    EXPECT_EQ(mem_ram[0x410], static_cast<BYTE>(~JOYPORT_LEFT & ~0x40));  // row 6 via fire
    EXPECT_EQ(mem_ram[0x411], static_cast<BYTE>(~JOYPORT_FIRE));
}

// STA $DC0E starting timer A (latch N) at clock s: underflow at s+N+5, line
// dated s+N+6, the IRQ taken by the first instruction starting at s+N+8 or
// later, the handler entered 7 cycles after that.
TEST_F(Cia1Test, TimerInterruptTakenAtTheRulesCycle)
{
    for (int n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        SetUp();
        code(0x1000, {
                         0x78,              // SEI
                         0xa9, n,           // LDA #n
                         0x8d, 0x04, 0xdc,  // STA $DC04
                         0xa9, 0x00,        // LDA #0
                         0x8d, 0x05, 0xdc,  // STA $DC05
                         0xa9, 0x81,        // LDA #$81
                         0x8d, 0x0d, 0xdc,  // STA $DC0D
                         0x58,              // CLI
                         0xa9, 0x01,        // LDA #$01
                         0x8d, 0x0e, 0xdc,  // $1013: STA $DC0E
                     });
        for (int i = 0; i < 40; i++) {
            mem_ram[0x1016 + i] = 0xea;  // NOP
        }
        code(0x103e, {0x4c, 0x3e, 0x10});
        code(0x2000, {0x4c, 0x00, 0x20});
        vector(0xfffc, 0x1000);
        vector(0xfffe, 0x2000);
        maincpu_loop_start();
        ASSERT_EQ(run_to(0x1013), MAINCPU_STOP_PC);
        const clk_t s = maincpu_clk;
        ASSERT_EQ(run_to(0x2000), MAINCPU_STOP_PC);
        EXPECT_EQ(maincpu_int_status.irq_clk, s + n + 6);
        // Instructions start at s+4, s+6, ...
        clk_t take = s + 4;
        while (take < s + n + 8) {
            take += 2;
        }
        EXPECT_EQ(maincpu_clk, take + 7);
        EXPECT_TRUE(maincpu_int_status.pending_int[CIA1_INT_SOURCE] & IK_IRQ);
        EXPECT_FALSE(maincpu_int_status.pending_int[CIA1_INT_SOURCE] & IK_NMI);
    }
}

// INC $DC0D-style read-modify-write stores twice; LDA $DC0D acknowledges.
TEST_F(Cia1Test, RegistersRepeatThroughThePageAndIcrAcknowledges)
{
    store(0xdc34, 0x05, 200);  // TA LO through a mirror
    store(0xdcf5, 0x00, 201);
    store(0xdc9d, 0x81, 202);
    store(0xdc2e, 0x09, 210);  // one-shot, underflow at 217
    maincpu_clk = 220;
    alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    EXPECT_TRUE(maincpu_int_status.pending_int[CIA1_INT_SOURCE] & IK_IRQ);
    EXPECT_EQ(maincpu_int_status.irq_clk, 218u);
    EXPECT_EQ(read(0xdc4d, 221), 0x81);
    EXPECT_FALSE(maincpu_int_status.pending_int[CIA1_INT_SOURCE] & IK_IRQ);
    EXPECT_EQ(cia1_peek(0xdc0d), 0x00);
}

// Every change of PB4 (either edge, stores only) triggers the light pen
// once, with the store's cycle.
TEST_F(Cia1Test, Pb4ChangesTriggerTheLightPen)
{
    store(0xdc01, 0x00, 300);   // DDRB 0: pins stay high
    store(0xdc03, 0x10, 301);   // PB4 output low: falls
    store(0xdc03, 0x11, 302);   // PB0 changes, PB4 not
    store(0xdc01, 0x10, 303);   // rises
    store(0xdc01, 0x10, 304);   // no change
    EXPECT_EQ(light_pen_calls, (std::vector<clk_t>{301, 303}));
}

TEST_F(Cia1Test, SnapshotModuleIsNamedCia1)
{
    store(0xdc04, 0x34, 300);
    store(0xdc05, 0x12, 301);
    store(0xdc02, 0xff, 302);
    store(0xdc00, 0xa5, 303);
    const std::string path = testenv_dir() + "/cia1.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cia1_snapshot_write_module(s), 0);
    ASSERT_EQ(cia2_snapshot_write_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    cia1_reset();
    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_open(s, "CIA1", &major, &minor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    snapshot_module_close(m);
    ASSERT_EQ(cia1_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(cia1_peek(0xdc04), 0x34);
    EXPECT_EQ(cia1_peek(0xdc05), 0x12);
    // The port pins come back: the keyboard scan sees row selection $A5.
    press(1, 3);
    EXPECT_EQ(read(0xdc01, maincpu_clk + 1), static_cast<BYTE>(~0x08));
}

namespace {

// The fields of a version 1.2 CIA module, as a snapshot from elsewhere may
// hold them.
struct CiaModule {
    BYTE ports[4] = {0xff, 0xff, 0xff, 0x00};
    WORD cnt_a = 0x1000, cnt_b = 0x2000;
    BYTE regs8[8] = {0, 0, 0, 1, 0, 0x81, 0x01, 0x00};  // timer A on, its interrupt enabled
    WORD latch_a = 0x1000, latch_b = 0x2000;
    BYTE icr = 0, outputs = 0, sr_count = 0;
    BYTE tod_alarm[4] = {};
    BYTE icr_delay = 0, tod_flags = 0;
    BYTE tod_latch[4] = {};
    DWORD tod_ticks = 1000;
    WORD state_a = 0x0863, state_b = 0x0000;  // A steady, B stopped
    BYTE sr_shifter = 0, sr_pending = 0;
    size_t cut = 0;  // bytes left off the end
};

std::string write_cia_module(const CiaModule &f)
{
    const std::string full = testenv_dir() + "/craft.vsf";
    snapshot_t *s = snapshot_create(full.c_str(), 1, 0, "C64");
    snapshot_module_t *m = snapshot_module_create(s, "CIA1", 1, 2);
    std::vector<BYTE> bytes;
    auto b = [&](BYTE v) { bytes.push_back(v); };
    auto w = [&](WORD v) { b(static_cast<BYTE>(v)); b(static_cast<BYTE>(v >> 8)); };
    auto a = [&](const BYTE *p, int n) { bytes.insert(bytes.end(), p, p + n); };
    a(f.ports, 4);
    w(f.cnt_a);
    w(f.cnt_b);
    a(f.regs8, 8);
    w(f.latch_a);
    w(f.latch_b);
    b(f.icr);
    b(f.outputs);
    b(f.sr_count);
    a(f.tod_alarm, 4);
    b(f.icr_delay);
    b(f.tod_flags);
    a(f.tod_latch, 4);
    w(static_cast<WORD>(f.tod_ticks));
    w(static_cast<WORD>(f.tod_ticks >> 16));
    w(f.state_a);
    w(f.state_b);
    b(f.sr_shifter);
    b(f.sr_pending);
    bytes.resize(bytes.size() - f.cut);
    snapshot_module_write_byte_array(m, bytes.data(), static_cast<int>(bytes.size()));
    snapshot_module_close(m);
    snapshot_close(s);
    return full;
}

int read_cia_module(const std::string &path)
{
    BYTE major, minor;
    snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
    if (s == nullptr) {
        return -2;
    }
    const int result = cia1_snapshot_read_module(s);
    snapshot_close(s);
    return result;
}

// Runs the chip through three PAL frames of reads of timer A and the ICR.
void run_three_frames()
{
    const clk_t end = maincpu_clk + 3 * 19656;
    while (maincpu_clk < end) {
        maincpu_clk += 63;
        alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
        (void)mem_read(0xdc04);
        (void)mem_read(0xdc0d);
    }
}

// Reads a crafted module and runs the chip for three frames in a child that
// a deadline ends: a read that loops or stalls fails instead of hanging.
void expect_read_ends(const CiaModule &f, int expected)
{
    const std::string path = write_cia_module(f);
    EXPECT_EXIT(
        {
            alarm(10);
            const int result = read_cia_module(path);
            if (result != expected) {
                std::fprintf(stderr, "read gave %d\n", result);
                std::exit(1);
            }
            if (result != 0 && (cia1_peek(0xdc04) != 0xff || cia1_peek(0xdc0e) != 0)) {
                std::fprintf(stderr, "a refused module left a changed chip\n");
                std::exit(1);
            }
            run_three_frames();
            if (result == 0 && cia1_peek(0xdc08) == 0) {
                std::fprintf(stderr, "the TOD clock stood still\n");
                std::exit(1);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Cia1Test, CraftedSnapshotModulesAreCheckedAndEndInTime)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char *label;
        void (*change)(CiaModule &);
        int expected;
    };
    const Case cases[] = {
        {"as written", [](CiaModule &) {}, 0},
        // a counting timer at 0 has been reloaded already: no such chip
        {"running counter 0, latch 0", [](CiaModule &f) { f.cnt_a = 0; f.latch_a = 0; }, -1},
        {"running counter 0, latch 1", [](CiaModule &f) { f.cnt_a = 0; f.latch_a = 1; }, -1},
        {"running counter 1, latch 0", [](CiaModule &f) { f.cnt_a = 1; f.latch_a = 0; }, 0},
        {"stopped counter 0", [](CiaModule &f) { f.cnt_a = 0; f.regs8[6] = 0; f.state_a = 0x0020; },
         0},
        {"counter 0, one-shot",
         [](CiaModule &f) { f.cnt_a = 0; f.latch_a = 0; f.regs8[6] = 0x09; f.state_a = 0x0e6b; },
         0},
        {"B counts A underflows, both 0",
         [](CiaModule &f) {
             f.cnt_a = f.latch_a = f.cnt_b = f.latch_b = 0;
             f.regs8[7] = 0x41;
             f.state_b = 0x0001;
         },
         -1},
        {"B counts A underflows, A at 1, B at 0",
         [](CiaModule &f) {
             f.cnt_a = 1;
             f.latch_a = f.cnt_b = f.latch_b = 0;
             f.regs8[7] = 0x41;
             f.state_b = 0x0001;
         },
         0},
        {"shift state cut off", [](CiaModule &f) { f.cut = 2; }, -1},
        {"truncated", [](CiaModule &f) { f.cut = 20; }, -1},
        {"state word outside the table", [](CiaModule &f) { f.state_a = 0x4000; }, -1},
        {"TOD tick hours away", [](CiaModule &f) { f.tod_ticks = 0xfffffff0; }, 0},
        {"ICR read in the future", [](CiaModule &f) { f.icr_delay = 5; }, -1},
        {"ICR read too long ago", [](CiaModule &f) { f.icr_delay = 250; }, -1},
        {"shift count past a byte", [](CiaModule &f) { f.sr_count = 17; }, -1},
        {"TOD tenths above 9 bits", [](CiaModule &f) { f.regs8[0] = 0x1f; }, -1},
        {"TOD alarm hours with unused bits", [](CiaModule &f) { f.tod_alarm[3] = 0x7f; }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CiaModule f;
        c.change(f);
        expect_read_ends(f, c.expected);
    }
}

}  // namespace
