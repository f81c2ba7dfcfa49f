#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "support/testenv.h"
#include "support/viciifixture.h"
#include "video/raster.h"
#include "video/vicii.h"

namespace {

using viciifixture::ntsc;
using viciifixture::ntscold;
using viciifixture::pal;
using viciifixture::Standard;

constexpr int frame_cycles(const Standard &s) { return s.lines * s.cycles; }

// Records the clock of the last two instruction boundaries.
struct Probe {
    clk_t prev = 0;
    clk_t last = 0;
};
int probe_check(void *data)
{
    auto *probe = static_cast<Probe *>(data);
    probe->prev = probe->last;
    probe->last = maincpu_clk;
    return 0;
}

int frames_ended = 0;
int frames_skipped_reported = 0;
int skip_answer = 0;
int counting_vsync(int been_skipped)
{
    frames_ended++;
    frames_skipped_reported += been_skipped;
    machine_vsync_hook();
    return skip_answer;
}

class ViciiTest : public ViciiBaseFixture {
protected:
    // The chip on a headless canvas of the "VGAMode" given (5: 640x480, the
    // whole frame in the window).
    void start(const Standard &standard = pal, int vga_mode = 5)
    {
        ASSERT_EQ(resources_set_value("VideoStandard", standard.value), 0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        ASSERT_EQ(canvas_set_vga_mode(vga_mode), 0);
        ASSERT_NE(vicii_init(), nullptr);
        mem_build_tables();
    }

    // Lets the chip run up to clk, as the processor's accesses would: cycle
    // by cycle, so that cycles stolen on the way do not carry the clock past
    // clk (unless a stall covers it).
    void run_to(clk_t clk)
    {
        if (maincpu_clk >= clk) {
            maincpu_clk = clk;
        }
        vicii_catch_up(0);
        while (maincpu_clk < clk) {
            maincpu_clk++;
            vicii_catch_up(0);
        }
    }

    void store_at(clk_t clk, int reg, int value)
    {
        maincpu_clk = clk;
        vicii_store(static_cast<WORD>(0xd000 + reg), static_cast<BYTE>(value));
    }

    BYTE read_at(clk_t clk, int reg)
    {
        maincpu_clk = clk;
        return vicii_read(static_cast<WORD>(0xd000 + reg));
    }

    // Frame-buffer value at raster pixel x of line y.
    int pixel(int x, int y) const
    {
        const raster_t &r = vicii.raster;
        return r.frame_buffer->line[y][r.geometry.extra_offscreen_border + x];
    }

    // The processor: RESET into $C000 (the machine's reset re-times the chip).
    void cpu_start()
    {
        maincpu_hooks.machine_reset = vicii_change_timing;
        set_vector(0xfffc, 0xc000);
        maincpu_loop_start();
        ASSERT_EQ(cpu_run_to(0xc000, 100), MAINCPU_STOP_PC);
        maincpu_regs.p |= P_INTERRUPT;
    }

    static void set_vector(WORD vector, WORD target)
    {
        mem_rom[vector] = static_cast<BYTE>(target & 0xff);
        mem_rom[vector + 1] = static_cast<BYTE>(target >> 8);
    }

    static void load(WORD addr, const std::vector<BYTE> &bytes)
    {
        for (BYTE b : bytes) {
            mem_ram[addr++] = b;
        }
    }

    int cpu_run_to(WORD pc, clk_t cycles, Probe *probe = nullptr)
    {
        maincpu_run_limits_t limits;
        limits.until_clk = maincpu_clk + cycles;
        limits.until_pc = pc;
        if (probe != nullptr) {
            limits.check = probe_check;
            limits.check_data = probe;
        }
        return maincpu_run(limits);
    }

    int irq_asserted() const { return interrupt_get_irq(&maincpu_int_status, VICII_INT_SOURCE); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Registers.

TEST_F(ViciiTest, RegistersReadBackWithTheirFixedBits)
{
    start();
    struct Case {
        int reg;
        int value;  // stored, -1 for none
        int read;
        int peek;
    } cases[] = {
        {0x00, 0x5a, 0x5a, 0x5a},  // sprite X
        {0x0f, 0xa5, 0xa5, 0xa5},  // sprite Y
        {0x10, 0x81, 0x81, 0x81},
        {0x13, 0x77, 0x00, 0x00},  // light pen: not stored
        {0x14, 0x77, 0x00, 0x00},
        {0x15, 0x3c, 0x3c, 0x3c},
        {0x16, 0x08, 0xc8, 0xc8},
        {0x17, 0x11, 0x11, 0x11},
        {0x18, 0x14, 0x15, 0x15},
        {0x18, 0x00, 0x01, 0x01},
        {0x19, -1, 0x70, 0x70},
        {0x1a, 0x00, 0xf0, 0xf0},
        {0x1b, 0x42, 0x42, 0x42},
        {0x1d, 0x24, 0x24, 0x24},
        {0x1e, 0xff, 0x00, 0x00},  // collisions: not stored
        {0x1f, 0xff, 0x00, 0x00},
        {0x20, 0xf3, 0xf3, 0xf3},
        {0x20, 0x0e, 0xfe, 0xfe},
        {0x21, 0x06, 0xf6, 0xf6},
        {0x24, 0x3c, 0xfc, 0xfc},
        {0x2e, 0x01, 0xf1, 0xf1},
        {0x2f, 0x00, 0xff, 0xff},  // no extended keyboard rows on the C64
        {0x30, 0x12, 0xff, 0xff},
        {0x3f, 0x12, 0xff, 0xff},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reg);
        if (c.value >= 0) {
            store_at(100, c.reg, c.value);
        }
        EXPECT_EQ(read_at(100, c.reg), c.read);
        EXPECT_EQ(vicii_peek(static_cast<WORD>(0xd000 + c.reg)), c.peek);
    }
    // The registers repeat every 64 bytes.
    maincpu_clk = 100;
    vicii_store(0xd3e1, 0x03);
    EXPECT_EQ(vicii_read(0xd021), 0xf3);
    EXPECT_EQ(vicii_read(0xd061), 0xf3);

    vicii_set_extended_register(1);
    store_at(100, 0x2f, 0x05);
    EXPECT_EQ(read_at(100, 0x2f), 0xfd);
}

TEST_F(ViciiTest, RasterCounterAtGivenCycles)
{
    struct Case {
        const Standard *standard;
        clk_t clk;
        int line;
    } cases[] = {
        {&pal, 0, 311},           // cycle 0 of line 0 counts as the last line
        {&pal, 1, 0},
        {&pal, 63 * 100 + 5, 100},
        {&pal, 63 * 255 + 62, 255},
        {&pal, 63 * 256, 256},
        {&pal, 63 * 311 + 62, 311},
        {&pal, 19656, 311},       // the next frame's line 0, cycle 0
        {&pal, 19656 + 63 + 3, 1},
        {&ntsc, 0, 262},
        {&ntsc, 65 * 100 + 64, 100},
        {&ntsc, 65 * 262 + 64, 262},
        {&ntsc, 17095 + 1, 0},
        {&ntscold, 0, 261},
        {&ntscold, 64 * 50 + 63, 50},
        {&ntscold, 64 * 261, 261},
        {&ntscold, 16768 + 64 * 7, 7},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.standard->name) + " clock " + std::to_string(c.clk));
        ASSERT_EQ(resources_set_value("VideoStandard", c.standard->value), 0);
        maincpu_clk = 0;
        vicii_change_timing();
        store_at(0, 0x11, 0x0b);
        EXPECT_EQ(read_at(c.clk, 0x12), c.line & 0xff);
        EXPECT_EQ(read_at(c.clk, 0x11), 0x0b | ((c.line & 0x100) >> 1));
        EXPECT_EQ(maincpu_clk_guard.clk_base, static_cast<clk_t>(frame_cycles(*c.standard)));
    }
}

// A synthetic program enables the raster interrupt and idles in NOPs; the
// handler must start 7 cycles after the first instruction boundary that lies
// at least 2 cycles after the compare line's start (cycle 1 for line 0).
TEST_F(ViciiTest, RasterInterruptTakenOnTheLineAndCycleOfEachStandard)
{
    struct Case {
        const Standard *standard;
        int line;
    } cases[] = {
        {&pal, 100}, {&pal, 0}, {&pal, 300}, {&pal, 311},
        {&ntsc, 100}, {&ntsc, 0}, {&ntsc, 262},
        {&ntscold, 50}, {&ntscold, 0}, {&ntscold, 261},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.standard->name) + " line " + std::to_string(c.line));
        if (!vicii.initialized) {
            start(*c.standard);
        }
        ASSERT_EQ(resources_set_value("VideoStandard", c.standard->value), 0);
        maincpu_clk = 0;
        cpu_start();

        const int d011 = 0x0b | ((c.line & 0x100) >> 1);  // display off: no bad lines
        load(0xc000, {0x78,                                // SEI
                      0xa9, static_cast<BYTE>(d011),       // LDA #d011
                      0x8d, 0x11, 0xd0,                    // STA $D011
                      0xa9, static_cast<BYTE>(c.line),     // LDA #line
                      0x8d, 0x12, 0xd0,                    // STA $D012
                      0xa9, 0x0f, 0x8d, 0x19, 0xd0,        // acknowledge everything
                      0xa9, 0x01, 0x8d, 0x1a, 0xd0,        // raster interrupt on
                      0x58,                                // CLI
                      0x4c, 0x00, 0xc1});                  // JMP $C100
        for (WORD a = 0xc100; a < 0xcffd; a++) {
            mem_ram[a] = 0xea;  // NOP
        }
        load(0xcffd, {0x4c, 0x00, 0xc1});
        load(0xc080, {0xad, 0x12, 0xd0, 0x8d, 0x00, 0x02,  // $D012 -> $0200
                      0xad, 0x11, 0xd0, 0x8d, 0x01, 0x02,  // $D011 -> $0201
                      0xad, 0x19, 0xd0, 0x8d, 0x02, 0x02,  // $D019 -> $0202
                      0x8d, 0x19, 0xd0,                    // acknowledge
                      0xad, 0x19, 0xd0, 0x8d, 0x03, 0x02,  // $D019 -> $0203
                      0x40});                              // RTI
        set_vector(0xfffe, 0xc080);

        Probe probe;
        ASSERT_EQ(cpu_run_to(0xc080, 3 * frame_cycles(*c.standard), &probe), MAINCPU_STOP_PC);
        const clk_t handler = maincpu_clk;
        const clk_t date = c.line == 0 ? frame_cycles(*c.standard) + 1
                                       : static_cast<clk_t>(c.line * c.standard->cycles);
        EXPECT_LT(probe.last, date + 2);
        EXPECT_LE(date + 2, handler - 7);

        ASSERT_EQ(cpu_run_to(0xc09b, 100), MAINCPU_STOP_PC);
        EXPECT_EQ(mem_ram[0x0200], c.line & 0xff);
        EXPECT_EQ(mem_ram[0x0201], d011);
        EXPECT_EQ(mem_ram[0x0202], 0xf1);
        // Still on the compare line with the interrupt enabled: bit 0 reads set.
        EXPECT_EQ(mem_ram[0x0203], 0x71);
        EXPECT_EQ(vicii.irq_status, 0);
        EXPECT_EQ(irq_asserted(), 0);
    }
}

TEST_F(ViciiTest, CompareLineOutsideTheFrameNeverInterrupts)
{
    struct Case {
        const Standard *standard;
        int line;
    } cases[] = {{&pal, 312}, {&ntsc, 263}, {&ntscold, 262}, {&ntscold, 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.standard->name) + " line " + std::to_string(c.line));
        if (!vicii.initialized) {
            start(*c.standard);
        }
        ASSERT_EQ(resources_set_value("VideoStandard", c.standard->value), 0);
        maincpu_clk = 0;
        cpu_start();
        load(0xc000, {0x78, 0xa9, 0x8b, 0x8d, 0x11, 0xd0, 0xa9, static_cast<BYTE>(c.line),
                      0x8d, 0x12, 0xd0, 0xa9, 0x0f, 0x8d, 0x19, 0xd0, 0xa9, 0x01, 0x8d, 0x1a,
                      0xd0, 0x58, 0x4c, 0x16, 0xc0});  // ... CLI; JMP *
        set_vector(0xfffe, 0xc080);
        EXPECT_EQ(cpu_run_to(0xc080, 3 * frame_cycles(*c.standard)), MAINCPU_STOP_CLK);
        EXPECT_EQ(vicii.irq_status & 0x01, 0);
    }
}

TEST_F(ViciiTest, D012StoreMatchingTheCurrentLineLatchesAtOnce)
{
    start();
    const clk_t line100 = 63 * 100 + 20;
    store_at(line100, 0x1a, 0x01);

    store_at(line100, 0x12, 99);  // another line: nothing
    EXPECT_EQ(vicii.irq_status, 0);

    store_at(line100 + 1, 0x12, 100);
    EXPECT_EQ(vicii.irq_status, 0x81);
    EXPECT_EQ(irq_asserted(), 1);
    EXPECT_EQ(vicii.raster_irq_clk, static_cast<clk_t>(19656 + 6300));  // next frame

    store_at(line100 + 2, 0x19, 0x01);
    EXPECT_EQ(irq_asserted(), 0);
    store_at(line100 + 3, 0x12, 100);  // the compare line it holds: nothing
    EXPECT_EQ(vicii.irq_status, 0);

    // Interrupt disabled: no latch from the store.
    store_at(line100 + 4, 0x1a, 0x00);
    store_at(line100 + 5, 0x12, 5);
    store_at(line100 + 6, 0x12, 100);
    EXPECT_EQ(vicii.irq_status, 0);
}

TEST_F(ViciiTest, D012ReadModifyWriteTriggersThroughItsEarlierWrite)
{
    start();
    store_at(10, 0x1a, 0x01);
    store_at(10, 0x12, 101);
    // INC $D012 on line 100: the processor first writes back the 100 it read.
    maincpu_rmw_flag = 1;
    store_at(63 * 100 + 30, 0x12, 101);
    maincpu_rmw_flag = 0;
    EXPECT_EQ(vicii.irq_status, 0x81);

    // The same value stored plainly does nothing.
    store_at(63 * 100 + 40, 0x19, 0x0f);
    store_at(63 * 100 + 41, 0x12, 101);
    EXPECT_EQ(vicii.irq_status, 0);
}

// The compare line set to 0 at cycle 0 of line 0: this frame's compare at
// cycle 1 is still ahead.
TEST_F(ViciiTest, CompareLineZeroSetAtTheFrameStartFiresInThisFrame)
{
    start();
    store_at(63 * 40, 0x12, 40);
    store_at(19656, 0x12, 0);
    EXPECT_EQ(vicii.raster_irq_clk, static_cast<clk_t>(19656 + 1));
    store_at(19656 + 1, 0x12, 7);
    store_at(19656 + 2, 0x12, 0);
    EXPECT_EQ(vicii.raster_irq_clk, static_cast<clk_t>(2 * 19656 + 1));
}

TEST_F(ViciiTest, InterruptLatchAcknowledgeAndEnable)
{
    start();
    store_at(100, 0x1a, 0x09);                 // raster and light pen
    vicii_trigger_light_pen(63 * 10 + 20);     // bit 3
    store_at(63 * 20 + 30, 0x12, 20);          // bit 0 at once
    EXPECT_EQ(vicii.irq_status, 0x89);
    EXPECT_EQ(irq_asserted(), 1);

    store_at(63 * 20 + 31, 0x19, 0x01);        // bit 3 still latched and enabled
    EXPECT_EQ(vicii.irq_status, 0x88);
    EXPECT_EQ(irq_asserted(), 1);
    store_at(63 * 20 + 32, 0x19, 0x08);
    EXPECT_EQ(vicii.irq_status, 0x00);
    EXPECT_EQ(irq_asserted(), 0);

    // A latched source asserts the line once it is enabled, and stops when disabled.
    store_at(63 * 21, 0x1a, 0x00);
    vicii.light_pen_triggered = 0;
    vicii_trigger_light_pen(63 * 21 + 5);
    EXPECT_EQ(vicii.irq_status, 0x08);
    EXPECT_EQ(irq_asserted(), 0);
    store_at(63 * 21 + 10, 0x1a, 0x08);
    EXPECT_EQ(vicii.irq_status, 0x88);
    EXPECT_EQ(irq_asserted(), 1);
    store_at(63 * 21 + 11, 0x1a, 0x01);
    EXPECT_EQ(vicii.irq_status, 0x08);
    EXPECT_EQ(irq_asserted(), 0);
}

TEST_F(ViciiTest, IncD019ClearsTheWholeLatch)
{
    start();
    cpu_start();
    store_at(maincpu_clk, 0x1a, 0x0f);
    vicii_trigger_light_pen(maincpu_clk);
    vicii.irq_status |= 0x06;
    ASSERT_EQ(irq_asserted(), 1);
    load(0xc000, {0x78, 0xee, 0x19, 0xd0, 0xea});  // SEI; INC $D019; NOP
    ASSERT_EQ(cpu_run_to(0xc004, 100), MAINCPU_STOP_PC);
    EXPECT_EQ(vicii.irq_status, 0);
    EXPECT_EQ(irq_asserted(), 0);
}

TEST_F(ViciiTest, CollisionRegistersClearOnRead)
{
    start();
    store_at(100, 0x1a, 0x06);
    vicii.ss_collision_latch = 0x03;
    vicii.sb_collision_latch = 0x10;
    vicii.irq_status = 0x86;
    EXPECT_EQ(vicii_peek(0xd01e), 0x03);  // peeking clears nothing
    EXPECT_EQ(read_at(100, 0x1e), 0x03);
    EXPECT_EQ(read_at(100, 0x1e), 0x00);
    EXPECT_EQ(read_at(100, 0x1f), 0x10);
    EXPECT_EQ(read_at(100, 0x1f), 0x00);
    // The interrupt latch keeps its bits until they are acknowledged.
    EXPECT_EQ(vicii.irq_status, 0x86);

    ASSERT_EQ(resources_set_value("CheckSsColl", 0), 0);
    vicii.ss_collision_latch = 0x81;
    EXPECT_EQ(read_at(100, 0x1e), 0x00);
    EXPECT_EQ(vicii.ss_collision_latch, 0x00);
}

TEST_F(ViciiTest, LightPenLatchesOncePerFrame)
{
    start();
    vicii_trigger_light_pen(63 * 100 + 30);  // x = 30 * 8 - 104 = 136
    EXPECT_EQ(read_at(63 * 100 + 40, 0x13), 136 / 2 + 2);
    EXPECT_EQ(read_at(63 * 100 + 40, 0x14), 100);
    EXPECT_EQ(vicii.irq_status, 0x08);  // not enabled: no bit 7

    vicii_trigger_light_pen(63 * 200 + 40);
    EXPECT_EQ(read_at(63 * 200 + 50, 0x13), 70);
    EXPECT_EQ(read_at(63 * 200 + 50, 0x14), 100);

    // Next frame; left of x 0 the position wraps by the sprite wrap (504).
    run_to(19656 + 63 * 5);
    vicii_trigger_light_pen(19656 + 63 * 300 + 5);  // x = -64 + 504
    EXPECT_EQ(read_at(19656 + 63 * 300 + 10, 0x13), (440 / 2 + 2) & 0xff);
    EXPECT_EQ(read_at(19656 + 63 * 300 + 10, 0x14), 300 & 0xff);
}

// ---------------------------------------------------------------------------
// Catching up.

TEST_F(ViciiTest, CatchUpRunsTheLineAlarmsDueBeforeTheAccess)
{
    start();
    struct Case {
        int sub;
        int offset;  // from the alarm's clock
        bool runs;
    } cases[] = {
        {0, 0, true}, {0, -1, false}, {1, 0, false}, {1, 1, true}, {2, 1, false}, {2, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sub " << c.sub << " offset " << c.offset);
        maincpu_clk = 6;
        vicii_change_timing();
        // The end of line 0.
        const clk_t draw = vicii.draw_clk;
        maincpu_clk = draw + c.offset;
        vicii_catch_up(c.sub);
        EXPECT_EQ(vicii.raster.current_line, c.runs ? 1u : 0u);
        EXPECT_EQ(maincpu_clk, draw + c.offset);
        // The row fetch of line 48 runs only once the lowered clock is past it.
        maincpu_clk = 63 * 48;
        vicii_catch_up(0);
        const clk_t fetch = vicii.fetch_clk;
        ASSERT_EQ(fetch, static_cast<clk_t>(63 * 48 + 11));
        maincpu_clk = fetch + c.offset;
        vicii_catch_up(c.sub);
        const bool fetched = vicii.fetch_clk != fetch;
        EXPECT_EQ(fetched, c.sub == 0 ? c.offset >= 0 : c.offset > c.sub);
    }
}

TEST_F(ViciiTest, StoresIntoTheVicBankCatchUpFirst)
{
    start();
    store_at(10, 0x11, 0x1b);
    store_at(10, 0x18, 0x14);  // video matrix at $0400

    // A store outside the bank leaves the chip alone.
    maincpu_clk = 63 * 30 + 5;
    mem_store(0x8000, 0x11);
    EXPECT_EQ(vicii.raster.current_line, 0u);
    EXPECT_EQ(mem_ram[0x8000], 0x11);
    // Into the bank: the lines before the store's cycle are drawn.
    mem_store(0x0400, 0x22);
    EXPECT_EQ(vicii.raster.current_line, 30u);
    EXPECT_EQ(mem_ram[0x0400], 0x22);

    // The row fetch of line 51 at its own cycle sees the byte; one cycle
    // later it has already fetched the old one. (The second frame: the
    // first one after a reset starts in display state.)
    const clk_t frame = 19656;
    run_to(frame + 63 * 51);
    const clk_t fetch = vicii.fetch_clk;
    ASSERT_EQ(fetch, frame + 63 * 51 + 11);
    maincpu_clk = fetch + 1;  // store cycle = clock - 1
    mem_store(0x0400, 0x33);
    EXPECT_EQ(vicii.vbuf[0], 0x33);

    mem_ram[0x0428] = 0x21;
    run_to(frame + 63 * 59);
    maincpu_clk = frame + 63 * 59 + 11 + 2;
    mem_store(0x0428, 0x44);
    EXPECT_EQ(vicii.vbuf[0], 0x21);
    EXPECT_EQ(mem_ram[0x0428], 0x44);

    // While a frame is skipped, stores do not catch up.
    vicii.raster.skip_frame = 1;
    const unsigned line = vicii.raster.current_line;
    maincpu_clk = frame + 63 * 150;
    mem_store(0x0500, 0x55);
    EXPECT_EQ(vicii.raster.current_line, line);
    EXPECT_EQ(mem_ram[0x0500], 0x55);
}

TEST_F(ViciiTest, VicBankFromTheMemoryMapMovesThePointersAndTheStoreHooks)
{
    start();
    struct Case {
        int bank;
        int d018;
        const BYTE *chargen;
        const BYTE *bitmap;
    } cases[] = {
        {0, 0x14, mem_chargen_rom, mem_ram},
        {0, 0x16, mem_chargen_rom + 0x800, mem_ram},
        {0, 0x1c, mem_ram + 0x3000, mem_ram + 0x2000},
        {1, 0x14, mem_ram + 0x5000, mem_ram + 0x4000},
        {2, 0x14, mem_chargen_rom, mem_ram + 0x8000},
        {2, 0x18, mem_ram + 0xa000, mem_ram + 0xa000},
        {3, 0x14, mem_ram + 0xd000, mem_ram + 0xc000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "bank " << c.bank << " $D018 " << c.d018);
        maincpu_clk = 6;
        mem_set_vbank(c.bank);
        store_at(6, 0x18, c.d018);
        EXPECT_EQ(vicii.vbank, c.bank * 0x4000);
        EXPECT_EQ(vicii.chargen_ptr, c.chargen);
        EXPECT_EQ(vicii.bitmap_ptr, c.bitmap);
    }

    // Bank 1: $7FFF is the bank's idle byte (through the $3F page hook),
    // $3FFF is plain RAM.
    mem_set_vbank(1);
    run_to(63 * 5 + 10);  // column below 1: the idle byte changes at once
    vicii.idle_data_location = 1;
    vicii.idle_data = 0;
    mem_store(0x3fff, 0x12);
    EXPECT_EQ(vicii.idle_data, 0);
    mem_store(0x7fff, 0x34);
    EXPECT_EQ(vicii.idle_data, 0x34);
    vicii.idle_data_location = 2;
    mem_store(0x79ff, 0x56);
    EXPECT_EQ(vicii.idle_data, 0x56);
}

// ---------------------------------------------------------------------------
// The picture.

namespace {

// Glyphs of a synthetic character set: code c row j.
BYTE glyph(int code, int row) { return static_cast<BYTE>((code * 37 + row * 11) | 0x81); }

}  // namespace

class ViciiScreenTest : public ViciiTest {
protected:
    static constexpr int border = 14, background = 6;

    // A 40 x 25 screen of spaces with a few characters, text mode, 25 rows.
    void setup_screen(BYTE *matrix, BYTE *charset)
    {
        for (int i = 0; i < 1000; i++) {
            matrix[i] = 32;
            vicii.color_ram[i] = 0;
        }
        for (int code = 0; code < 256; code++) {
            for (int row = 0; row < 8; row++) {
                charset[code * 8 + row] = code == 32 ? 0 : glyph(code, row);
            }
        }
        put(0, 0, 8, 1);
        put(0, 1, 9, 2);
        put(0, 39, 1, 3);
        put(1, 0, 20, 4);
        put(24, 5, 0x81, 7);
        store_at(10, 0x20, border);
        store_at(10, 0x21, background);
        store_at(10, 0x16, 0x08);
        store_at(10, 0x18, 0x14);
        store_at(10, 0x11, 0x1b);
        this->matrix = matrix;
    }

    void put(int row, int column, int code, int color)
    {
        matrix_pending.push_back({row * 40 + column, code});
        vicii.color_ram[row * 40 + column] = static_cast<BYTE>(color);
    }

    void commit(BYTE *m)
    {
        for (const auto &p : matrix_pending) {
            m[p.first] = static_cast<BYTE>(p.second);
        }
    }

    // The character at (row, column) with its colour, on the background.
    void expect_char(int row, int column, int code, int color)
    {
        for (int j = 0; j < 8; j++) {
            const int y = 51 + row * 8 + j;
            const BYTE bits = code == 32 ? 0 : glyph(code, j);
            for (int i = 0; i < 8; i++) {
                const int x = 32 + column * 8 + i;
                const int want = (bits & (0x80 >> i)) ? color : background;
                ASSERT_EQ(pixel(x, y), want) << "row " << row << " column " << column
                                             << " pixel " << i << " line " << j;
            }
        }
    }

    void check_screen()
    {
        expect_char(0, 0, 8, 1);
        expect_char(0, 1, 9, 2);
        expect_char(0, 2, 32, 0);
        expect_char(0, 39, 1, 3);
        expect_char(1, 0, 20, 4);
        expect_char(24, 5, 0x81, 7);
        expect_char(12, 20, 32, 0);
        for (int y : {32, 40, 50, 251, 258}) {
            for (int x : {0, 100, 383}) {
                EXPECT_EQ(pixel(x, y), border) << x << "," << y;
            }
        }
        for (int y : {51, 120, 250}) {
            EXPECT_EQ(pixel(31, y), border);
            EXPECT_EQ(pixel(352, y), border);
        }
    }

    BYTE *matrix = nullptr;
    std::vector<std::pair<int, int>> matrix_pending;
};

TEST_F(ViciiScreenTest, TextScreenDrawnFromTheCharacterRom)
{
    start();
    setup_screen(mem_ram + 0x0400, mem_chargen_rom);
    commit(mem_ram + 0x0400);
    run_to(2 * 19656 + 100);
    check_screen();
    EXPECT_EQ(vicii.raster.frame_buffer->w,
              384 + vicii.raster.geometry.extra_offscreen_border + RASTER_ROW_PADDING);
}

TEST_F(ViciiScreenTest, TextScreenInBankOneFromRam)
{
    start(ntsc);
    maincpu_clk = 6;
    mem_set_vbank(1);
    setup_screen(mem_ram + 0x4400, mem_ram + 0x5000);
    commit(mem_ram + 0x4400);
    run_to(2 * 17095 + 100);
    check_screen();
}

TEST_F(ViciiScreenTest, VideoCacheGivesTheSamePixels)
{
    ASSERT_EQ(resources_set_value("VideoCache", 1), 0);
    start();
    ASSERT_EQ(vicii.raster.cache_enabled, 1);
    setup_screen(mem_ram + 0x0400, mem_chargen_rom);
    commit(mem_ram + 0x0400);
    run_to(4 * 19656 + 100);
    check_screen();
    // A character changed later is redrawn from the cache's comparison.
    mem_ram[0x0400 + 12 * 40 + 20] = 8;
    vicii.color_ram[12 * 40 + 20] = 5;
    run_to(6 * 19656 + 100);
    expect_char(12, 20, 8, 5);
}

TEST_F(ViciiScreenTest, BorderColourChangesAtTheBeam)
{
    start();
    setup_screen(mem_ram + 0x0400, mem_chargen_rom);
    commit(mem_ram + 0x0400);
    run_to(19656 + 63 * 30);
    store_at(19656 + 63 * 30 + 20, 0x20, 2);  // x = 56 on line 30
    store_at(19656 + 63 * 40 + 62, 0x20, 5);  // right border of line 40: next line
    run_to(2 * 19656 + 10);
    EXPECT_EQ(pixel(10, 29), border);
    EXPECT_EQ(pixel(50, 30), border);
    EXPECT_EQ(pixel(60, 30), 2);
    EXPECT_EQ(pixel(383, 30), 2);
    EXPECT_EQ(pixel(383, 40), 2);
    EXPECT_EQ(pixel(0, 41), 5);
    EXPECT_EQ(pixel(0, 287), 5);
}

TEST_F(ViciiScreenTest, OverscanFollowsTheBorderOnlyOnSmallScreens)
{
    start(pal, 5);
    store_at(10, 0x20, 9);
    run_to(19656 + 10);
    EXPECT_EQ(vga_overscan_color(), 0);  // 640 x 480: no overscan colour
    // The user picks 320 x 200.
    ASSERT_EQ(canvas_set_vga_mode(0), 0);
    canvas_apply_vga_mode();
    EXPECT_EQ(vicii.raster.viewport_width, 320);
    run_to(2 * 19656 + 10);
    EXPECT_EQ(vga_overscan_color(), 9);
    store_at(2 * 19656 + 63 * 100, 0x20, 4);
    EXPECT_EQ(vga_overscan_color(), 9);  // once per frame
    run_to(3 * 19656 + 10);
    EXPECT_EQ(vga_overscan_color(), 4);
}

TEST_F(ViciiScreenTest, FramesEndThroughTheVsyncHookWhichDecidesTheSkipping)
{
    start();
    vicii_set_vsync_function(counting_vsync);
    run_to(19656 + 10);
    EXPECT_EQ(frames_ended, 1);
    EXPECT_EQ(vicii.raster.skip_frame, 0);
    skip_answer = 1;
    run_to(2 * 19656 + 10);
    EXPECT_EQ(frames_ended, 2);
    EXPECT_EQ(vicii.raster.skip_frame, 1);
    // A skipped frame applies register changes at once.
    store_at(2 * 19656 + 63 * 100 + 30, 0x20, 3);
    EXPECT_EQ(vicii.raster.border_color, 3);
    skip_answer = 0;
    run_to(3 * 19656 + 10);
    EXPECT_EQ(frames_skipped_reported, 1);
    EXPECT_EQ(vicii.raster.skip_frame, 0);
}

// ---------------------------------------------------------------------------
// Timing state, reset and clocks.

TEST_F(ViciiTest, HorizontalScrollAndColumnSelectMidLine)
{
    start();
    store_at(10, 0x16, 0x08);
    store_at(63 * 100 + 16, 0x16, 0x0b);  // up to cycle 16: at once
    EXPECT_EQ(vicii.raster.xsmooth, 3);
    store_at(63 * 100 + 17, 0x16, 0x0c);  // later: next line
    EXPECT_EQ(vicii.raster.xsmooth, 3);
    run_to(63 * 101 + 1);
    EXPECT_EQ(vicii.raster.xsmooth, 4);

    // 38 columns at cycle 56 with the vertical border open: the right border opens.
    vicii.raster.blank_enabled = 0;
    store_at(63 * 110 + 56, 0x16, 0x04);
    EXPECT_EQ(vicii.raster.open_right_border, 1);
    EXPECT_EQ(vicii.raster.display_xstop, 343);
    EXPECT_EQ(vicii.raster.display_xstart, 32);  // cycle 17 has passed
    run_to(63 * 111 + 1);
    EXPECT_EQ(vicii.raster.display_xstart, 39);
    // 40 columns exactly at cycle 17: this line is all border.
    store_at(63 * 120 + 17, 0x16, 0x08);
    EXPECT_EQ(vicii.raster.blank_this_line, 1);
    EXPECT_EQ(vicii.raster.display_xstart, 32);
}

TEST_F(ViciiTest, ResetKeepsTheRasterInStepWithTheRegisters)
{
    start();
    store_at(10, 0x11, 0x1b);
    store_at(10, 0x16, 0x0d);
    store_at(10, 0x20, 0x0e);
    store_at(10, 0x21, 0x06);
    run_to(3 * 19656 + 63 * 100);
    maincpu_clk = 6;  // the processor's RESET, then the machine's reset
    vicii_change_timing();
    EXPECT_EQ(vicii.raster.ysmooth, 3);
    EXPECT_EQ(vicii.raster.xsmooth, 5);
    EXPECT_EQ(vicii.raster.blank, 0);
    EXPECT_EQ(vicii.raster.border_color, 0x0e);
    EXPECT_EQ(vicii.raster.background_color, 0x06);
    EXPECT_EQ(vicii.raster.display_ystart, 51);
    EXPECT_EQ(vicii.regs[0x1a], 0);
    // The kernal stores the same $D011 again: bad lines stay at Y AND 7 = 3.
    store_at(10, 0x11, 0x1b);
    run_to(63 * 51 + 20);
    EXPECT_EQ(vicii.memory_fetch_done, 2);

    // A full reset: registers 0, display off, 24 rows.
    vicii_reset();
    EXPECT_EQ(vicii_peek(0xd020), 0xf0);
    EXPECT_EQ(vicii.raster.blank, 1);
    EXPECT_EQ(vicii.raster.display_ystart, 55);
    EXPECT_EQ(vicii.raster.display_ystop, 247);
    EXPECT_EQ(vicii.draw_clk, 63u);
    EXPECT_EQ(vicii.fetch_clk, 11u);
    EXPECT_EQ(vicii.raster_irq_clk, 1u);
}

TEST_F(ViciiTest, ClockOverflowShiftsEveryClockItKeeps)
{
    start(ntsc);
    const clk_t base = (CLK_GUARD_MAX_VALUE / 17095 + 1) * 17095 + 65 * 100;  // line 100
    vicii.last_emulate_line_clk = base;
    vicii.draw_clk = base + 65;
    vicii.fetch_clk = base + 65 + 11;
    vicii.raster_irq_clk = base + 65 * 20;
    vicii.sprite_fetch_clk = base + 55;
    alarm_set(&vicii.raster_draw_alarm, vicii.draw_clk);
    alarm_set(&vicii.raster_fetch_alarm, vicii.fetch_clk);
    alarm_set(&vicii.raster_irq_alarm, vicii.raster_irq_clk);
    vicii.raster.current_line = 100;
    maincpu_clk = base + 30;
    const int line = vicii_line_of(maincpu_clk), cycle = vicii_cycle_of(maincpu_clk);

    const clk_t amount = clk_guard_prevent_overflow(&maincpu_clk_guard);
    ASSERT_GT(amount, 0u);
    EXPECT_EQ(amount % 17095, 0u);
    EXPECT_EQ(vicii_line_of(maincpu_clk), line);
    EXPECT_EQ(vicii_cycle_of(maincpu_clk), cycle);
    EXPECT_EQ(vicii.last_emulate_line_clk, base - amount);
    EXPECT_EQ(vicii.draw_clk, base + 65 - amount);
    EXPECT_EQ(vicii.fetch_clk, base + 65 + 11 - amount);
    EXPECT_EQ(vicii.raster_irq_clk, base + 65 * 20 - amount);
    EXPECT_EQ(vicii.sprite_fetch_clk, base + 55 - amount);

    // The chip goes on from there.
    run_to(maincpu_clk + 65);
    EXPECT_EQ(vicii.raster.current_line, 101u);

    // "None" stays none.
    vicii_unschedule_alarms();
    vicii.sprite_fetch_clk = CLOCK_NEVER;
    vicii_clk_overflow_callback(17095 * 10, nullptr);
    EXPECT_EQ(vicii.draw_clk, CLOCK_NEVER);
    EXPECT_EQ(vicii.fetch_clk, CLOCK_NEVER);
    EXPECT_EQ(vicii.raster_irq_clk, CLOCK_NEVER);
    EXPECT_EQ(vicii.sprite_fetch_clk, CLOCK_NEVER);
}

// ---------------------------------------------------------------------------
// Settings and failures.

TEST_F(ViciiTest, PaletteThatCannotBeLoaded)
{
    ASSERT_EQ(resources_set_value("PaletteFile", "missing"), 0);  // not yet initialised
    vga_use_headless(1);
    ASSERT_EQ(canvas_init(), 0);
    EXPECT_EQ(vicii_init(), nullptr);
    EXPECT_NE(log_text().find("VIC-II: Error: Cannot load palette file `missing'."),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("VIC-II: Error: Cannot load palette."), std::string::npos);
}

TEST_F(ViciiTest, LaterPaletteFailureKeepsTheColoursAndTheSetting)
{
    start();
    const palette_t *palette = vicii.raster.palette;
    EXPECT_EQ(resources_set_value("PaletteFile", "missing"), -1);
    EXPECT_STREQ(resources_get_string("PaletteFile"), "default");
    EXPECT_EQ(vicii.raster.palette, palette);
    EXPECT_EQ(resources_set_value("PaletteFile", "default"), 0);
}

// ---------------------------------------------------------------------------
// Without a frame buffer.

class ViciiHeadlessModeTest : public ViciiTest, public testing::WithParamInterface<int> {};

TEST_P(ViciiHeadlessModeTest, NothingIsDrawnAndNothingBreaks)
{
    if (GetParam() == 0) {
        console_mode = 1;
    } else {
        sidplayer_mode = 1;
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
    }
    ASSERT_EQ(resources_set_value("VideoCache", 1), 0);
    ASSERT_NE(vicii_init(), nullptr);
    mem_build_tables();
    EXPECT_EQ(raster_has_frame_buffer(&vicii.raster), 0);
    if (GetParam() == 0) {
        EXPECT_EQ(vicii_get_canvas(), nullptr);
    }

    // Every register at many beam positions, stores into the bank, bank
    // changes, across several frames and a change of video standard.
    unsigned seed = 1;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    clk_t clk = 10;
    for (int i = 0; i < 40000; i++) {
        clk += next() % 23;
        const int reg = static_cast<int>(next() % 0x40);
        store_at(clk, reg, static_cast<int>(next() & 0xff));
        read_at(clk, static_cast<int>(next() % 0x40));
        maincpu_clk = clk;
        mem_store(static_cast<WORD>(next() & 0xffff), static_cast<BYTE>(next()));
        if (i % 5000 == 0) {
            mem_set_vbank(static_cast<int>(next() & 3));
            vicii_trigger_light_pen(clk);
        }
        if (i == 20000) {
            ASSERT_EQ(resources_set_value("VideoStandard", MACHINE_SYNC_NTSC), 0);
            maincpu_clk = clk = 6;
            vicii_change_timing();
        }
    }
    EXPECT_LT(vicii.raster.current_line, 263u);
    vicii_shutdown();
}

INSTANTIATE_TEST_SUITE_P(ConsoleAndMusicPlayer, ViciiHeadlessModeTest, testing::Values(0, 1));
