// Bad lines, sprite DMA and the cycles they take from the processor.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/cia1.h"
#include "c64/cia1_internal.h"
#include "c64/ciacore.h"
#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "support/testenv.h"
#include "support/viciifixture.h"
#include "video/raster.h"
#include "video/vicii.h"
#include "video/vicii_internal.h"
#include "video/viciisprites.h"

namespace {

using viciifixture::ntsc;
using viciifixture::ntscold;
using viciifixture::pal;
using viciifixture::Standard;

constexpr const Standard *standards[] = {&pal, &ntsc, &ntscold};

void reset_chips()
{
    vicii_change_timing();
    cia1_reset();
}

// Where the measuring program leaves the cycles it counted.
constexpr WORD result_addr = 0x0200;
constexpr WORD program_addr = 0xc000;
constexpr WORD program_end = 0xc040;
constexpr WORD irq_handler = 0xc800;

class ViciiFetchTest : public ViciiBaseFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up("viciifetch.log"));
        ciat_init_table();
        keymatrix_init();
    }

    void TearDown() override
    {
        vicii_reset_for_tests();
        cia1_reset_for_tests();
        maincpu_reset_for_tests();
        close_log();
    }

    // The chip on a headless canvas, with CIA1, and the processor after its
    // RESET at $C000 with interrupts disabled.
    void start(const Standard &standard = pal)
    {
        ASSERT_EQ(resources_set_value("VideoStandard", standard.value), 0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        ASSERT_EQ(canvas_set_vga_mode(5), 0);
        ASSERT_NE(vicii_init(), nullptr);
        cia1_init();
        mem_build_tables();
        cycles = standard.cycles;
        sprite_fetch_cycle = standard.sprite_fetch_cycle;

        maincpu_hooks.machine_reset = reset_chips;
        set_vector(0xfffc, program_addr);
        load(program_addr, {0x4c, 0x00, 0xc0});
        maincpu_loop_start();
        ASSERT_EQ(run_cpu_to(program_addr, 100), MAINCPU_STOP_PC);
        maincpu_regs.p |= P_INTERRUPT;
        store_vic(0x18, 0x14);  // video matrix at $0400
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

    static int run_cpu_to(WORD pc, clk_t cycles)
    {
        maincpu_run_limits_t limits;
        limits.until_clk = maincpu_clk + cycles;
        limits.until_pc = pc;
        return maincpu_run(limits);
    }

    clk_t line_clk(int line, int cycle) const
    {
        return static_cast<clk_t>(frame_base + line * cycles + cycle);
    }

    // The chip runs up to clk cycle by cycle, as an idle processor would see it.
    static void run_to(clk_t clk)
    {
        vicii_catch_up(0);
        while (maincpu_clk < clk) {
            maincpu_clk++;
            vicii_catch_up(0);
        }
    }

    static void store_vic(int reg, int value)
    {
        vicii_store(static_cast<WORD>(0xd000 + reg), static_cast<BYTE>(value));
    }

    // A register store with the clock at clk: the instruction (STA abs)
    // began 4 cycles before.
    static void store_at(clk_t clk, int reg, int value)
    {
        run_to(clk - 4);
        ASSERT_LE(maincpu_clk, clk);
        maincpu_clk = clk;
        store_vic(reg, value);
    }

    // Into the second frame, where the row state no longer depends on the
    // reset.
    void next_frame()
    {
        frame_base = static_cast<clk_t>(cycles) * vicii.screen_height;
        run_to(frame_base);
    }

    // Sprites of the mask at (24, y), data blocks at $2000 + 64n.
    static void place_sprites(int mask, int y, int y_expand = 0)
    {
        for (int n = 0; n < 8; n++) {
            store_vic(2 * n, 24);
            store_vic(2 * n + 1, y);
            mem_ram[0x07f8 + n] = static_cast<BYTE>(0x80 + n);
            for (int i = 0; i < 64; i++) {
                mem_ram[0x2000 + 64 * n + i] = static_cast<BYTE>(n * 16 + i);
            }
        }
        store_vic(0x17, y_expand);
        store_vic(0x15, mask);
    }

    // A program that syncs to line 20 (bit 8 clear), starts timer A of CIA1
    // from $FFFF, spends 12 x 1286 - 1 cycles in a loop without write cycles,
    // stops the timer and stores it at $0200 (low, high). The loop runs from
    // line 20 over every DMA line into the next frame's border, before line 48.
    static void load_measuring_program()
    {
        load(program_addr,
             {0xad, 0x12, 0xd0,        // wait: LDA $D012
              0xc9, 20,                //       CMP #20
              0xd0, 0xf9,              //       BNE wait
              0x2c, 0x11, 0xd0,        //       BIT $D011
              0x30, 0xf4,              //       BMI wait
              0xa9, 0xff,              // LDA #$FF
              0x8d, 0x04, 0xdc,        // STA $DC04
              0x8d, 0x05, 0xdc,        // STA $DC05
              0xa9, 0x11,              // LDA #$11: force load, start
              0x8d, 0x0e, 0xdc,        // STA $DC0E
              0xa0, 12,                // LDY #12
              0xa2, 0x00,              // outer: LDX #0
              0xca,                    // inner: DEX
              0xd0, 0xfd,              //        BNE inner
              0x88,                    //        DEY
              0xd0, 0xf8,              //        BNE outer
              0xa9, 0x00, 0x8d, 0x0e, 0xdc,  // stop the timer
              0xad, 0x04, 0xdc, 0x8d, 0x00, 0x02,
              0xad, 0x05, 0xdc, 0x8d, 0x01, 0x02,
              0x4c, 0x40, 0xc0});      // JMP $C040
        load(program_end, {0x4c, 0x40, 0xc0});
    }

    // Runs the measuring program once; the cycles it took, from the timer.
    int measure()
    {
        maincpu_regs.pc = program_addr;
        EXPECT_EQ(run_cpu_to(program_end, 3 * 20000 * 2), MAINCPU_STOP_PC);
        return 0xffff - (mem_ram[result_addr] | (mem_ram[result_addr + 1] << 8));
    }

    int cycles = 63;
    int sprite_fetch_cycle = 54;
    clk_t frame_base = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Measured by a program, with a CIA timer.

// A loop of fixed length takes 43 cycles longer per bad line it crosses:
// 25 in a frame, whatever the vertical scroll and the row count; none with
// the display off at line 48.
TEST_F(ViciiFetchTest, LoopAcrossTheDmaLinesLosesFortyThreeCyclesPerBadLine)
{
    struct Case {
        int d011;
        int lost;
    } cases[] = {
        {0x1b, 25 * 43}, {0x18, 25 * 43}, {0x17, 25 * 43}, {0x13, 25 * 43}, {0x0b, 0},
    };
    for (const Standard *standard : standards) {
        SCOPED_TRACE(standard->name);
        if (!vicii.initialized) {
            start(*standard);
        } else {
            ASSERT_EQ(resources_set_value("VideoStandard", standard->value), 0);
            maincpu_clk = 0;
            maincpu_loop_start();
            ASSERT_EQ(run_cpu_to(program_addr, 100), MAINCPU_STOP_PC);
            maincpu_regs.p |= P_INTERRUPT;
        }
        load_measuring_program();
        store_vic(0x11, 0x0b);
        const int base = measure();
        EXPECT_NEAR(base, 2 + 12 * 1286 - 1 + 6, 3);  // the loop and the timer's stop
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "$D011 " << std::hex << c.d011);
            store_vic(0x11, c.d011);
            EXPECT_EQ(measure() - base, c.lost);
        }
    }
}

// Sprites at Y 100 have DMA on lines 100-120 (42 lines when Y-expanded);
// each line costs the mask's blocks.
TEST_F(ViciiFetchTest, SpriteDmaCostsTheCyclesOfItsBlocks)
{
    struct Case {
        int mask;
        int per_line;
    } cases[] = {
        {0x00, 0},  {0x01, 5},  {0x03, 7},  {0x07, 9},  {0x0f, 11}, {0x1f, 13},
        {0x3f, 15}, {0x7f, 17}, {0xff, 19}, {0x80, 5},  {0x05, 9},  {0x09, 10},
        {0x81, 10}, {0x49, 15}, {0x24, 10}, {0xfe, 17}, {0x6d, 17},
    };
    for (const Standard *standard : standards) {
        SCOPED_TRACE(standard->name);
        if (!vicii.initialized) {
            start(*standard);
        } else {
            ASSERT_EQ(resources_set_value("VideoStandard", standard->value), 0);
            maincpu_clk = 0;
            maincpu_loop_start();
            ASSERT_EQ(run_cpu_to(program_addr, 100), MAINCPU_STOP_PC);
            maincpu_regs.p |= P_INTERRUPT;
        }
        load_measuring_program();
        store_vic(0x11, 0x0b);
        place_sprites(0, 100);
        const int base = measure();
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mask " << std::hex << c.mask);
            place_sprites(c.mask, 100);
            EXPECT_EQ(measure() - base, 21 * c.per_line);
            place_sprites(c.mask, 100, 0xff);
            EXPECT_EQ(measure() - base, 42 * c.per_line);
        }
        // With bad lines the costs add up.
        store_vic(0x11, 0x1b);
        place_sprites(0xff, 100);
        EXPECT_EQ(measure() - base, 25 * 43 + 21 * 19);
        // Sprites outside the DMA lines cost the same.
        store_vic(0x11, 0x0b);
        place_sprites(0x81, 22);
        EXPECT_EQ(measure() - base, 21 * 10);
    }
}

// ---------------------------------------------------------------------------
// Single instructions placed at a cycle of a bad line.

// The processor is not stopped in its writes: the fetch at cycle 11 steals
// the cycles of the instruction's writes that cover it less.
TEST_F(ViciiFetchTest, FetchInTheWriteCyclesOfAnInstructionStealsThemLess)
{
    struct Case {
        const char *name;
        std::vector<BYTE> code;
        WORD next;  // where the processor goes on
        int start;  // cycle of line 51 the instruction begins at
        int end;    // its last cycle + 1
        int stolen;
    } cases[] = {
        {"INC abs, writes 9-10", {0xee, 0x00, 0x50}, 0xc103, 5, 11, 43},
        {"INC abs, writes 10-11", {0xee, 0x00, 0x50}, 0xc103, 6, 12, 42},
        {"INC abs, writes 11-12", {0xee, 0x00, 0x50}, 0xc103, 7, 13, 41},
        {"INC abs, writes 12-13", {0xee, 0x00, 0x50}, 0xc103, 8, 14, 43},
        {"INC into the bank, writes 11-12", {0xee, 0x00, 0x30}, 0xc103, 7, 13, 41},
        {"STA abs, write 11", {0x8d, 0x00, 0x50}, 0xc103, 8, 12, 42},
        {"STA abs, write 12", {0x8d, 0x00, 0x50}, 0xc103, 9, 13, 43},
        {"LDA abs", {0xad, 0x00, 0x50}, 0xc103, 9, 13, 43},
        {"JSR, pushes 9-10", {0x20, 0x00, 0xc2}, 0xc200, 6, 12, 43},
        {"JSR, pushes 11-12", {0x20, 0x00, 0xc2}, 0xc200, 8, 14, 41},
        {"JSR, pushes 10-11", {0x20, 0x00, 0xc2}, 0xc200, 7, 13, 42},
        {"BRK, pushes 10-12", {0x00, 0x00}, irq_handler, 8, 15, 41},
        {"BRK, pushes 12-14", {0x00, 0x00}, irq_handler, 10, 17, 43},
    };
    start();
    set_vector(0xfffe, irq_handler);
    store_vic(0x11, 0x1b);
    int frame = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frame_base = static_cast<clk_t>(frame++) * 312 * 63;
        run_to(line_clk(51, c.start));
        ASSERT_EQ(maincpu_clk, line_clk(51, c.start));
        load(0xc100, c.code);
        maincpu_regs.pc = 0xc100;
        ASSERT_EQ(run_cpu_to(c.next, 100), MAINCPU_STOP_PC);
        EXPECT_EQ(maincpu_clk, line_clk(51, c.end + c.stolen));
        EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(51, 11 + c.stolen));
        EXPECT_EQ(vicii.memory_fetch_done, 2);
    }
}

// A timer read that waits for the bus sees the cycles stolen before it.
TEST_F(ViciiFetchTest, ReadWaitingForTheBusSeesTheStolenCycles)
{
    start();
    store_vic(0x11, 0x1b);
    next_frame();
    load(0xc100, {0xad, 0x04, 0xdc});  // LDA $DC04, read at cycle start + 3
    run_to(line_clk(40, 0));
    mem_store(0xdc04, 0xff);
    mem_store(0xdc05, 0xff);
    mem_store(0xdc0e, 0x11);
    struct Case {
        int line;
        int start;
        int read_at;  // cycle of the line the timer is read at
    } cases[] = {
        {51, 7, 10},       // before the fetch
        {59, 8, 11 + 43},  // at the fetch's cycle: after it
        {67, 9, 12 + 43},
    };
    int first = -1;
    clk_t first_at = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        run_to(line_clk(c.line, c.start));
        maincpu_regs.pc = 0xc100;
        ASSERT_EQ(run_cpu_to(0xc103, 100), MAINCPU_STOP_PC);
        const int value = maincpu_regs.a;
        const clk_t at = line_clk(c.line, c.read_at);
        if (first < 0) {
            first = value;
            first_at = at;
        } else {
            EXPECT_EQ((first - value) & 0xff, static_cast<int>((at - first_at) & 0xff));
        }
    }
}

// ---------------------------------------------------------------------------
// Interrupts during a stall.

// A line asserted while the processor waits is dated one cycle before the
// end of the stall; a pending date moves with the stall by its length - 1.
TEST_F(ViciiFetchTest, InterruptsDuringAStallAreDatedAtItsEnd)
{
    start();
    set_vector(0xfffe, irq_handler);
    load(irq_handler, {0x40});  // RTI
    for (WORD a = 0xc100; a < 0xc7fd; a++) {
        mem_ram[a] = 0xea;  // NOP
    }
    load(0xc7fd, {0x4c, 0x00, 0xc1});
    store_vic(0x11, 0x1b);
    next_frame();

    // CIA1 timer A underflows in the middle of line 59's stall (11-54).
    run_to(line_clk(55, 0));
    mem_store(0xdc0d, 0x81);
    const int latch = 4 * 63 + 30 - 3;
    mem_store(0xdc04, static_cast<BYTE>(latch & 0xff));
    mem_store(0xdc05, static_cast<BYTE>(latch >> 8));
    mem_store(0xdc0e, 0x19);  // one-shot, force load, start
    maincpu_regs.pc = 0xc100;
    maincpu_regs.p &= static_cast<BYTE>(~P_INTERRUPT);
    ASSERT_EQ(run_cpu_to(irq_handler, 1000), MAINCPU_STOP_PC);
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(59, 54));
    EXPECT_EQ(maincpu_int_status.irq_clk, line_clk(59, 53));
    EXPECT_GE(maincpu_clk, line_clk(59, 55 + 7));
    EXPECT_LE(maincpu_clk, line_clk(59, 56 + 7));
    mem_read(0xdc0d);  // acknowledge

    // The raster interrupt of line 101 falls into the sprite stall of line
    // 100 (54-73).
    place_sprites(0xff, 100);
    store_vic(0x12, 101);
    store_vic(0x19, 0x0f);
    store_vic(0x1a, 0x01);
    maincpu_regs.pc = 0xc100;
    maincpu_regs.p &= static_cast<BYTE>(~P_INTERRUPT);
    ASSERT_EQ(run_cpu_to(irq_handler, 3000), MAINCPU_STOP_PC);
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(101, 10));
    EXPECT_EQ(maincpu_int_status.irq_clk, line_clk(101, 9));
    store_vic(0x1a, 0x00);
    store_vic(0x19, 0x0f);
    store_vic(0x15, 0x00);

    // A date pending while interrupts are disabled keeps its distance to
    // the processor's next cycle: both dates move by 42.
    maincpu_regs.p |= P_INTERRUPT;
    maincpu_regs.pc = 0xc100;
    run_to(line_clk(147, 0));
    maincpu_int_status.irq_clk = line_clk(147, 5);
    maincpu_int_status.nmi_clk = line_clk(147, 6);
    ASSERT_EQ(run_cpu_to(0xffff, 20), MAINCPU_STOP_CLK);
    ASSERT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(147, 54));
    EXPECT_EQ(maincpu_int_status.irq_clk, line_clk(147, 5 + 42));
    EXPECT_EQ(maincpu_int_status.nmi_clk, line_clk(147, 6 + 42));
}

// ---------------------------------------------------------------------------
// Sprite DMA at the chip.

// The blocks of a mask: eight sprites in one of 19 cycles, sprites 0 and 7
// in two of 5, 14 cycles apart; a block past the line's end draws the line.
TEST_F(ViciiFetchTest, SpriteBlocksAndTheirCycles)
{
    for (const Standard *standard : standards) {
        SCOPED_TRACE(standard->name);
        if (!vicii.initialized) {
            start(*standard);
        } else {
            ASSERT_EQ(resources_set_value("VideoStandard", standard->value), 0);
            maincpu_clk = 6;
            reset_chips();
            interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                      &maincpu_opcode_info, &maincpu_clk);
            cycles = standard->cycles;
            sprite_fetch_cycle = standard->sprite_fetch_cycle;
            store_vic(0x18, 0x14);
        }
        frame_base = 0;
        const int sfc = sprite_fetch_cycle;
        place_sprites(0x81, 100);
        run_to(line_clk(100, sfc + 1));
        EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(100, sfc + 5));
        EXPECT_EQ(maincpu_int_status.num_last_stolen_cycles, 5u);
        run_to(line_clk(100, sfc + 15));
        EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(100, sfc + 19));
        EXPECT_EQ(maincpu_int_status.num_last_stolen_cycles, 5u);

        // All eight on the next line: one block.
        place_sprites(0xff, 101);
        run_to(line_clk(101, sfc - 1));
        maincpu_clk = line_clk(101, sfc);
        ASSERT_EQ(vicii.fetch_idx, VICII_CHECK_SPRITE_DMA);
        vicii_raster_fetch_alarm_handler(0);
        ASSERT_EQ(vicii.fetch_idx, VICII_FETCH_SPRITE);
        EXPECT_EQ(vicii.sprite_fetch_msk, 0xff);
        EXPECT_EQ(vicii.raster.current_line, 101u);
        vicii_raster_fetch_alarm_handler(0);
        EXPECT_EQ(maincpu_clk, line_clk(101, sfc + 19));
        EXPECT_EQ(maincpu_int_status.num_last_stolen_cycles, 19u);
        // The stall ends in the next line: that line end has been drawn.
        EXPECT_EQ(vicii.raster.current_line, 102u);
        store_vic(0x15, 0);
        run_to(line_clk(130, 0));
    }
}

// The data of a sprite: its pointer at the matrix + $3F8, three bytes from
// its data counter, drawn from the next line's check on.
TEST_F(ViciiFetchTest, SpriteDataFromThePointersAtTheCounter)
{
    start();
    place_sprites(0x05, 100);  // 0 and 2: one block with sprite 1 in it
    mem_ram[0x07fa] = 0x90;    // sprite 2 from $2400
    for (int i = 0; i < 64; i++) {
        mem_ram[0x2400 + i] = static_cast<BYTE>(0xa0 + i);
    }
    const raster_sprite_status_t *st = vicii.raster.sprite_status;
    run_to(line_clk(100, 60));
    EXPECT_EQ(st->new_dma_msk, 0x05);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[0], i), i);
        EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[2], i), 0xa0 + i);
    }
    // Line 101: the data of line 100 is drawn; rows from the counter on.
    run_to(line_clk(101, 60));
    EXPECT_EQ(vicii_sprites_data_byte(&st->sprite_data[2], 0), 0xa0);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[2], 0), 0xa3);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[2], 2), 0xa5);
    EXPECT_EQ(vicii.raster.sprite_status->sprites[2].memptr, 3);

    // A skipped frame fetches nothing but still steals.
    vicii.raster.skip_frame = 1;
    mem_ram[0x2400 + 6] = 0x11;
    const clk_t stolen = maincpu_int_status.last_stolen_cycles_clk;
    run_to(line_clk(102, 60));
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[2], 0), 0xa0);  // line 100's
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, stolen + 63);
}

// An ultimax cartridge gives pointers from $C0 the ROMH bank's upper 4 KB.
TEST_F(ViciiFetchTest, UltimaxSpritesFromRomh)
{
    static BYTE romh[0x2000];
    for (int i = 0; i < 0x2000; i++) {
        romh[i] = static_cast<BYTE>(i * 7);
    }
    start();
    vicii_ultimax_romh_bank = [] { return static_cast<const BYTE *>(romh); };
    cartridge_game_line = 1;
    cartridge_exrom_line = 0;
    place_sprites(0x03, 100);
    mem_ram[0x07f8] = 0xc1;  // bank $3040: ROMH $1040
    mem_ram[0x07f9] = 0xbf;  // below $C0: RAM $2FC0
    mem_ram[0x2fc0] = 0x42;
    run_to(line_clk(100, 60));
    const raster_sprite_status_t *st = vicii.raster.sprite_status;
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[0], 0), romh[0x1040]);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[0], 1), romh[0x1041]);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[1], 0), 0x42);
    cartridge_game_line = 0;
}

// Stores that move the next sprite-DMA check.
TEST_F(ViciiFetchTest, StoresThatStartASpritesDmaOnThisLine)
{
    struct Case {
        const char *name;
        int line;
        int reg, value, cycle;  // the store
        int dma_line;           // first line with the sprite's DMA
    } cases[] = {
        {"Y = line one cycle after the check", 100, 0x01, 100, 55, 100},
        {"Y = line two cycles after the check", 100, 0x01, 100, 56, -1},
        {"Y = line at the check's cycle", 100, 0x01, 100, 54, 100},
        {"enable one cycle after the check", 100, 0x15, 0x01, 55, 100},
        {"enable two cycles after the check", 100, 0x15, 0x01, 56, -1},
        {"enable on a DMA line before the check", 100, 0x15, 0x01, 30, 100},
        {"enable outside the DMA lines", 20, 0x15, 0x01, 30, 20},
        {"enable outside the DMA lines after the check", 19, 0x15, 0x01, 58, 20},
    };
    start();
    int frame = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frame_base = static_cast<clk_t>(frame++) * 312 * 63;
        store_vic(0x15, 0);
        run_to(line_clk(0, 5));
        store_vic(0x01, c.reg == 0x01 ? 0xff : c.dma_line < 0 ? c.line : c.dma_line);
        if (c.reg == 0x01) {
            store_vic(0x15, 0x01);
        }
        store_at(line_clk(c.line, c.cycle), c.reg, c.value);
        const raster_sprite_status_t *st = vicii.raster.sprite_status;
        run_to(line_clk(c.line, 62));
        if (c.dma_line == c.line) {
            EXPECT_EQ(st->new_dma_msk & 1, 1);
            EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(c.line, 54 + 5));
        } else {
            EXPECT_EQ(st->new_dma_msk & 1, 0);
        }
        if (c.dma_line > c.line) {
            run_to(line_clk(c.dma_line, 62));
            EXPECT_EQ(st->new_dma_msk & 1, 1);
        }
        run_to(line_clk(c.line + 30, 0));
        store_vic(0x15, 0);
        run_to(line_clk(c.line + 60, 0));
    }
}

// The store's catch-up may already have run this line's check (right after
// a snapshot was read): a second check only starts the sprite triggered
// now; sprites already in DMA keep their row and their data.
TEST_F(ViciiFetchTest, SecondCheckOnALineStartsOnlyTheNewSprite)
{
    start();
    place_sprites(0x03, 95);
    store_vic(0x01, 0);
    run_to(line_clk(100, 40));
    raster_sprite_status_t *st = vicii.raster.sprite_status;
    const DWORD *drawn = st->new_sprite_data;  // after this line's check
    maincpu_rmw_flag = -1;
    store_at(line_clk(100, 55), 0x01, 100);
    maincpu_rmw_flag = 0;
    run_to(line_clk(100, 62));
    EXPECT_EQ(st->sprites[1].memptr, 15);
    EXPECT_EQ(st->sprites[0].memptr, 0);
    EXPECT_EQ(st->new_dma_msk, 0x03);
    EXPECT_EQ(st->sprite_data, drawn);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[1], 0), 16 + 15);
    EXPECT_EQ(vicii_sprites_data_byte(&st->new_sprite_data[0], 0), 0);
}

// ---------------------------------------------------------------------------
// $D011 in the middle of a line.

namespace {

constexpr BYTE keep = 0x5a;  // vbuf before the store
constexpr BYTE pc_byte = 0x3c;
constexpr WORD pc_addr = 0x1234;

BYTE matrix_byte(int offset) { return static_cast<BYTE>((offset * 5 + 1) & 0xff); }
BYTE color_nibble(int offset) { return static_cast<BYTE>((offset * 3 + 2) & 0x0f); }

}  // namespace

// Making the current line a bad line: at cycles 11-54 the row is fetched at
// once, with the columns the chip could not fetch as $FF in the colour of
// the byte at the processor's PC, and the processor waits until cycle 54.
TEST_F(ViciiFetchTest, ScrollStoreMakingABadLineFetchesTheRestOfTheRow)
{
    struct Case {
        int cycle;
        bool idle;
        int unfetched_from, unfetched_to;  // columns [from, to)
        int fetched_from, fetched_to;
        int increment;
    } cases[] = {
        {11, false, 0, 0, 0, 40, 40},
        {12, false, 0, 1, 1, 40, 40},
        {13, false, 0, 2, 2, 40, 40},
        {14, false, 0, 3, 3, 40, 40},
        {20, false, 6, 9, 9, 40, 40},
        {30, false, 16, 19, 19, 40, 40},
        {51, false, 37, 40, 40, 40, 40},
        {52, false, 38, 40, 40, 40, 40},
        {53, false, 39, 40, 40, 40, 40},
        {54, false, 39, 40, 40, 40, 40},
        {12, true, 0, 1, 1, 40, 40},
        {20, true, 0, 3, 3, 34, 34},
        {50, true, 0, 3, 3, 4, 4},
        {53, true, 0, 3, 3, 3, 1},
    };
    start();
    for (int i = 0; i < 1024; i++) {
        mem_ram[0x0400 + i] = matrix_byte(i);
        vicii.color_ram[i] = color_nibble(i);
    }
    mem_ram[pc_addr] = pc_byte;
    store_vic(0x11, 0x1b);
    int frame = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cycle " << c.cycle << (c.idle ? " idle" : " display"));
        frame_base = static_cast<clk_t>(frame++) * 312 * 63;
        // Idle on line 49; line 68 shows row 2 (counter 80).
        const int line = c.idle ? 49 : 68;
        const int row_start = c.idle ? 0 : 80;
        run_to(line_clk(line, c.cycle - 4));
        ASSERT_EQ(vicii.idle_state, c.idle ? 1 : 0);
        ASSERT_EQ(vicii.memptr_row, row_start);
        std::fill(std::begin(vicii.vbuf), std::end(vicii.vbuf), keep);
        maincpu_pc = pc_addr;
        const int ycounter = vicii.raster.ycounter;
        store_at(line_clk(line, c.cycle), 0x11, 0x18 | (line & 7));
        EXPECT_EQ(maincpu_clk, line_clk(line, 54));
        EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk,
                  c.cycle < 54 ? line_clk(line, 54) : maincpu_int_status.last_stolen_cycles_clk);
        EXPECT_EQ(vicii.bad_line, 1);
        EXPECT_EQ(vicii.memory_fetch_done, 2);
        EXPECT_EQ(vicii.idle_state, 0);
        EXPECT_EQ(vicii.mem_counter_inc, c.increment);
        EXPECT_EQ(vicii.raster.draw_idle_state, c.increment == 40 ? 0 : 1);
        EXPECT_EQ(vicii.raster.ycounter, c.cycle <= 13 ? 0 : ycounter);
        for (int k = 0; k < 40; k++) {
            SCOPED_TRACE(k);
            if (k >= c.unfetched_from && k < c.unfetched_to) {
                EXPECT_EQ(vicii.vbuf[k], 0xff);
                EXPECT_EQ(vicii.cbuf[k], pc_byte & 0x0f);
            } else if (k >= c.fetched_from && k < c.fetched_to) {
                EXPECT_EQ(vicii.vbuf[k], matrix_byte(row_start + k));
                EXPECT_EQ(vicii.cbuf[k], color_nibble(row_start + k));
            } else {
                EXPECT_EQ(vicii.vbuf[k], keep);
            }
        }
        // No second fetch or stall at the row fetch's alarm.
        const clk_t stolen = maincpu_int_status.last_stolen_cycles_clk;
        run_to(line_clk(line, 62));
        EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, stolen);
        store_at(line_clk(line + 20, 0), 0x11, 0x1b);
        run_to(line_clk(line + 40, 0));
    }
}

// The other cycles, and the stores that take the bad line away.
TEST_F(ViciiFetchTest, ScrollStoresOutsideTheFetchCyclesAndCancellingABadLine)
{
    start();
    for (int i = 0; i < 1024; i++) {
        mem_ram[0x0400 + i] = matrix_byte(i);
    }
    store_vic(0x11, 0x1b);
    next_frame();

    // Line 68 at cycle 5: the row fetch at 11 fetches it and steals.
    store_at(line_clk(68, 5), 0x11, 0x1c);
    EXPECT_EQ(vicii.bad_line, 1);
    EXPECT_EQ(maincpu_clk, line_clk(68, 5));
    run_to(line_clk(68, 12));
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(68, 54));
    EXPECT_EQ(vicii.vbuf[39], matrix_byte(80 + 39));
    store_at(line_clk(70, 0), 0x11, 0x1b);

    // Line 76 at cycle 56: a bad line without a fetch and without a stall.
    store_at(line_clk(76, 56), 0x11, 0x1c);
    EXPECT_EQ(vicii.bad_line, 1);
    EXPECT_EQ(vicii.memory_fetch_done, 1);
    EXPECT_EQ(maincpu_clk, line_clk(76, 56));
    // Taken away again at 57: the row counter is still reset on this line.
    vicii.raster.ycounter = 3;
    store_at(line_clk(76, 57), 0x11, 0x1d);
    EXPECT_EQ(vicii.bad_line, 0);
    EXPECT_EQ(vicii.raster.ycounter, 0);
    EXPECT_EQ(vicii.ycounter_reset_checked, 1);
    store_at(line_clk(78, 0), 0x11, 0x1b);

    // After cycle 57: the next line starts in display state.
    store_at(line_clk(84, 60), 0x11, 0x1c);
    EXPECT_EQ(vicii.force_display_state, 1);
    EXPECT_EQ(vicii.bad_line, 0);
    store_at(line_clk(86, 0), 0x11, 0x1b);

    // Line 91 (a bad line) cancelled at cycle 5: no fetch, no stall, and the
    // line stays in display state.
    run_to(line_clk(91, 0));
    const clk_t stolen = maincpu_int_status.last_stolen_cycles_clk;
    store_at(line_clk(91, 5), 0x11, 0x1c);
    EXPECT_EQ(vicii.bad_line, 0);
    run_to(line_clk(91, 60));
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, stolen);
    EXPECT_EQ(vicii.memory_fetch_done, 1);
    EXPECT_EQ(vicii.idle_state, 0);

    // In idle state (line 49, before the first row) at cycle 5: display
    // state, and the counter does not advance for the line.
    run_to(line_clk(312 + 49, 0));
    ASSERT_EQ(vicii.idle_state, 1);
    store_at(line_clk(312 + 49, 5), 0x11, 0x19);
    EXPECT_EQ(vicii.bad_line, 1);
    EXPECT_EQ(vicii.idle_state, 0);
    EXPECT_EQ(vicii.raster.draw_idle_state, 0);
    EXPECT_EQ(vicii.mem_counter_inc, 0);
}

// Without sprites and with the display off on line 48, the rest of the
// frame has no bad lines, even once the display is on again.
TEST_F(ViciiFetchTest, DisplayOffOnLine48MeansNoBadLinesInTheFrame)
{
    start();
    store_vic(0x11, 0x1b);
    next_frame();
    store_at(line_clk(47, 0), 0x11, 0x0b);
    store_at(line_clk(49, 0), 0x11, 0x1b);
    const clk_t stolen = maincpu_int_status.last_stolen_cycles_clk;
    run_to(line_clk(311, 0));
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, stolen);
    EXPECT_EQ(maincpu_clk, line_clk(311, 0));
    // A store on line 48 itself enables them.
    store_at(line_clk(312 + 47, 0), 0x11, 0x0b);
    store_at(line_clk(312 + 48, 20), 0x11, 0x1b);
    run_to(line_clk(312 + 52, 0));
    EXPECT_EQ(maincpu_int_status.last_stolen_cycles_clk, line_clk(312 + 51, 54));
}
