// The VIC-II in whole-machine snapshots: the test ROM set booted with a
// program of our own (two raster interrupts a frame, sprites, a screen
// scrolled both ways with bad lines), a snapshot written in the middle of a
// line and read into a freshly started machine.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom_internal.h"
#include "c64/cia1_internal.h"
#include "c64/cia2_internal.h"
#include "c64/kbdbuf_internal.h"
#include "c64/keyboard_internal.h"
#include "c64/machine.h"
#include "c64/machine_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/interrupt.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/snapshot.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/vsync.h"
#include "frontend/vsync_internal.h"
#include "sound/sid_internal.h"
#include "sound/sound_internal.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "support/viciifixture.h"
#include "video/vicii.h"
#include "video/vicii_internal.h"
#include "video/viciisnapshot.h"

namespace {

using testromboot::code_t;

constexpr WORD PROGRAM = 0xc000;
constexpr WORD HANDLER = 0xc300;
constexpr WORD LOOP = 0xc200;
constexpr WORD IRQ_COUNT = 0xfc;
constexpr int pal_lines = 312, pal_cycles = 63;
constexpr clk_t pal_frame = pal_lines * pal_cycles;

// Clocks at which the raster interrupt handler was entered.
std::vector<clk_t> handler_entries;

int record_handler(uint32_t pc, void *)
{
    if (pc == HANDLER) {
        handler_entries.push_back(maincpu_clk);
    }
    return 0;
}

class ViciiSnapshotTest : public testing::Test {
protected:
    void SetUp() override { name = testenv_dir() + "/vic.zsf"; }
    void TearDown() override { reset_all(); }

    static void reset_all()
    {
        machine_shutdown();
        machinesetup_reset_machine();
    }

    // The whole machine on the test ROM set, booted to BASIC's prompt.
    void fresh_machine(int standard = MACHINE_SYNC_PAL)
    {
        reset_all();
        log_path = testenv_log_to_file("vic.log");
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(resources_register(viciifixture::standard_resource), 0);
        sysfile_init("C64");
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(machine_init_resources(), 0);
        resources_set_defaults();
        ASSERT_EQ(resources_set_value("VideoStandard", standard), 0);
        ASSERT_EQ(resources_set_value("Directory",
                                      (std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR).c_str()),
                  0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        // As fast as the host allows, every frame drawn.
        ASSERT_EQ(resources_set_value("Speed", 0), 0);
        ASSERT_EQ(resources_set_value("RefreshRate", 1), 0);
        ASSERT_EQ(machine_init(), 0);
        // The frame timer's thread is not wanted: each wait is a tick.
        vsync_hooks.wait_pass = [](unsigned) { vsync_timer_callback(); };
        maincpu_loop_start();
        ASSERT_TRUE(testromboot::run_to(testromboot::IDLE, 3000000));
    }

    // Our program: CIA interrupts off, a screen of every character and
    // colour, scrolled by 5 lines and 3 pixels, three sprites over line
    // 100, raster interrupts at lines 50 and 150 changing the border.
    // With sei_in_loop the main loop keeps interrupts masked.
    static void load_program(bool sei_in_loop = false)
    {
        for (int i = 0; i < 1000; i++) {
            mem_ram[0x0400 + i] = static_cast<BYTE>(i * 7);
        }
        for (int i = 0; i < 3 * 64; i++) {
            mem_ram[0x2000 + i] = static_cast<BYTE>(i * 37 + 5);
        }
        code_t c{PROGRAM, {}};
        c.op(0x78);  // SEI
        c.imm(0xa9, 0x7f);
        c.abs(0x8d, 0xdc0d);
        c.abs(0xad, 0xdc0d);
        auto poke = [&c](WORD addr, BYTE value) {
            c.imm(0xa9, value);
            c.abs(0x8d, addr);
        };
        poke(0x0314, HANDLER & 0xff);
        poke(0x0315, HANDLER >> 8);
        for (int i = 0; i < 1000; i++) {
            // Colour RAM through the chip, a little at a time.
            if (i % 97 == 0) {
                poke(static_cast<WORD>(0xd800 + i), static_cast<BYTE>(i));
            }
        }
        poke(0xd011, 0x1d);
        poke(0xd016, 0xcb);
        const BYTE sprite_regs[][2] = {
            {0x00, 60}, {0x01, 90}, {0x02, 100}, {0x03, 95}, {0x04, 200}, {0x05, 98},
            {0x17, 0x02}, {0x1d, 0x04}, {0x1c, 0x01}, {0x27, 1}, {0x28, 2}, {0x29, 5},
            {0x25, 7}, {0x26, 8}, {0x15, 0x07},
        };
        for (const auto &r : sprite_regs) {
            poke(static_cast<WORD>(0xd000 + r[0]), r[1]);
        }
        poke(0x07f8, 0x80);
        poke(0x07f9, 0x81);
        poke(0x07fa, 0x82);
        poke(0xd012, 50);
        poke(0xd01a, 0x01);
        poke(0xd019, 0x0f);
        c.op(0x58);  // CLI
        c.abs(0x4c, LOOP);
        EXPECT_LE(c.bytes.size(), size_t{LOOP - PROGRAM});
        c.bytes.resize(LOOP - PROGRAM, 0xea);
        // The main loop: 2 + 5 + 2 + 3 + 3 cycles.
        c.op(sei_in_loop ? 0x78 : 0xea);
        c.abs(0xee, 0x00fb);
        c.op(0xea);
        c.abs(0xad, 0x00fb);
        c.abs(0x4c, LOOP);
        EXPECT_LE(c.bytes.size(), size_t{HANDLER - PROGRAM});
        c.bytes.resize(HANDLER - PROGRAM, 0xea);
        // The handler: lines 50 and 150 in turn.
        c.abs(0xad, 0x00fd);
        c.imm(0x49, 0x01);
        c.abs(0x8d, 0x00fd);
        const size_t even = c.branch_forward(0xf0);
        poke(0xd012, 150);
        poke(0xd020, 2);
        const size_t ack = c.branch_forward(0xd0);  // A = 2
        c.land(even);
        poke(0xd012, 50);
        poke(0xd020, 6);
        c.land(ack);
        poke(0xd019, 0x01);
        c.abs(0xee, IRQ_COUNT);
        c.abs(0x4c, 0xe00c);
        std::copy(c.bytes.begin(), c.bytes.end(), &mem_ram[PROGRAM]);
        maincpu_regs.pc = PROGRAM;
    }

    static void run_to_clock(clk_t clk)
    {
        maincpu_run_limits_t limits;
        limits.until_clk = clk;
        limits.check = record_handler;
        maincpu_run(limits);
    }

    // Runs on until an instruction starts exactly at `cycle' of `line'.
    static bool run_to_beam(int line, int cycle)
    {
        for (int frame = 0; frame < 200; frame++) {
            const clk_t frame_start = maincpu_clk - maincpu_clk % pal_frame + pal_frame;
            const clk_t target = frame_start + static_cast<clk_t>(line * pal_cycles + cycle);
            run_to_clock(target - 8);
            while (maincpu_clk < target) {
                run_to_clock(maincpu_clk + 1);
            }
            if (maincpu_clk == target) {
                return true;
            }
        }
        return false;
    }

    struct outcome_t {
        clk_t clock;
        std::vector<clk_t> entries;
        std::vector<BYTE> rest_of_frame;  // from the snapshot's line on
        std::vector<BYTE> last_frame;
        BYTE irq_count;
    };

    // Frame-buffer lines from `first' on.
    static std::vector<BYTE> frame_lines(int first)
    {
        std::vector<BYTE> lines;
        const BITMAP *fb = vicii.raster.frame_buffer;
        for (int y = first; fb != nullptr && y < fb->h; y++) {
            lines.insert(lines.end(), fb->line[y], fb->line[y] + fb->w);
        }
        return lines;
    }

    // Some frames on from the snapshot's clock (in the middle of line 100):
    // the rest of that frame as drawn, and the last frame.
    static outcome_t run_on(clk_t from, int frames)
    {
        handler_entries.clear();
        outcome_t o;
        run_to_clock(from - from % pal_frame + pal_frame + 10);
        o.rest_of_frame = frame_lines(100 * vicii.raster.pixel_height);
        run_to_clock(from + static_cast<clk_t>(frames) * pal_frame);
        o.clock = maincpu_clk;
        o.entries = handler_entries;
        o.irq_count = mem_ram[IRQ_COUNT];
        o.last_frame = frame_lines(0);
        return o;
    }

    static size_t differing(const std::vector<BYTE> &a, const std::vector<BYTE> &b)
    {
        size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
        for (size_t i = 0; i < a.size() && i < b.size(); i++) {
            n += a[i] != b[i];
        }
        return n;
    }

    // The snapshot of our program at cycle 30 of line 100; its clock.
    clk_t write_at_line_100(bool sei_in_loop = false)
    {
        load_program(sei_in_loop);
        run_to_clock(maincpu_clk + 3 * pal_frame);
        EXPECT_TRUE(run_to_beam(100, 30));
        const clk_t clk = maincpu_clk;
        EXPECT_EQ(machine_write_snapshot(name.c_str(), 0, 0), 0);
        return clk;
    }

    std::string log_text() const { return testenv_read_file(log_path); }

    static bool reset_requested()
    {
        return (maincpu_int_status.global_pending_int & IK_RESET) != 0;
    }

    // Offset of the module's header in the file.
    static size_t module_at(const std::string &file, const char *module)
    {
        const size_t at =
            file.find(std::string(module) + std::string(1, '\0'), SNAPSHOT_HEADER_LEN);
        EXPECT_NE(at, std::string::npos) << module;
        return at;
    }

    static uint32_t get(const std::string &d, size_t at, int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
        }
        return v;
    }

    static void put(std::string &d, size_t at, uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; i++) {
            d[at + i] = static_cast<char>(value >> (8 * i));
        }
    }

    std::string name;
    std::string log_path;
};

// Field offsets in the "VIC-II" module, its header included.
constexpr size_t header = SNAPSHOT_MODULE_HEADER_LEN;
constexpr size_t f_cbuf = header + 3, f_color_ram = header + 43, f_ram_base = header + 1112;
constexpr size_t f_bank = header + 1186, f_sprites = header + 1194, f_fetch_kind = header + 1222;

TEST_F(ViciiSnapshotTest, MidLineSnapshotGivesTheSamePictureAndInterrupts)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    const clk_t clk = write_at_line_100();
    ASSERT_FALSE(HasFailure());
    const outcome_t a = run_on(clk, 4);

    // A fresh machine that has done something else for a while.
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    run_to_clock(maincpu_clk + 2 * pal_frame + 77);
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0) << log_text();
    EXPECT_EQ(maincpu_clk, clk);
    EXPECT_FALSE(reset_requested());
    const outcome_t b = run_on(clk, 4);

    EXPECT_EQ(b.clock, a.clock);
    EXPECT_EQ(b.irq_count, a.irq_count);
    EXPECT_EQ(a.entries.size(), 8u);  // two a frame
    EXPECT_EQ(b.entries, a.entries);
    ASSERT_FALSE(a.last_frame.empty());
    EXPECT_EQ(differing(a.rest_of_frame, b.rest_of_frame), 0u);
    EXPECT_EQ(differing(a.last_frame, b.last_frame), 0u);
}

TEST_F(ViciiSnapshotTest, ModuleSizesAndOrder)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    write_at_line_100();
    const std::string file = testenv_read_file(name);
    const size_t vic = module_at(file, VICII_SNAPSHOT_MODULE);
    const size_t extra = module_at(file, VICII_SNAPSHOT_EXTRA_MODULE);
    EXPECT_EQ(get(file, vic + 18, 4), 1245u);
    EXPECT_EQ(file[vic + 16], 1);
    EXPECT_EQ(file[vic + 17], 0);
    // Written last, the second module right after the first.
    EXPECT_EQ(extra, vic + 1245);
    EXPECT_EQ(extra + get(file, extra + 18, 4), file.size());
    EXPECT_GT(vic, module_at(file, "SID"));
    EXPECT_EQ(get(file, vic + header + 1116, 1), 30u);
    EXPECT_EQ(get(file, vic + header + 1117, 2), 100u);
}

// Snapshots the chip cannot take: the machine refuses them and resets.
TEST_F(ViciiSnapshotTest, RefusedModules)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    const clk_t clk = write_at_line_100();
    const std::string good = testenv_read_file(name);
    const size_t cpu = module_at(good, "MAINCPU");
    const size_t vic = module_at(good, VICII_SNAPSHOT_MODULE);
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        int bytes;
        int standard;
        const char *message;
    } cases[] = {
        {"another cycle", cpu + header, clk + 1, 4, MACHINE_SYNC_PAL,
         "Not matching raster cycle (30) in snapshot; should be 31."},
        {"another line", cpu + header, clk + pal_cycles, 4, MACHINE_SYNC_PAL,
         "VIC-II: Not matching raster line (100) in snapshot; should be 101."},
        {"version 1.1", vic + 17, 1, 1, MACHINE_SYNC_PAL,
         "Snapshot module version (1.1) newer than 1.0."},
        {"version 2.0", vic + 16, 2, 1, MACHINE_SYNC_PAL,
         "Snapshot module version (2.0) newer than 1.0."},
        {"extra module version 1.1", module_at(good, VICII_SNAPSHOT_EXTRA_MODULE) + 17, 1, 1,
         MACHINE_SYNC_PAL, "Snapshot module version (1.1) newer than 1.0."},
        {"bank $FFFF", vic + f_bank, 0xffff, 2, MACHINE_SYNC_PAL, "Invalid snapshot data."},
        {"bank $2000", vic + f_bank, 0x2000, 2, MACHINE_SYNC_PAL, "Invalid snapshot data."},
        {"RAM base 4", vic + f_ram_base, 4, 4, MACHINE_SYNC_PAL, "Invalid snapshot data."},
        {"fetch kind 7", vic + f_fetch_kind, 7, 1, MACHINE_SYNC_PAL, "Invalid snapshot data."},
        {"fetch delay -1", vic + f_fetch_kind - 4, 0xffffffffu, 4, MACHINE_SYNC_PAL,
         "Invalid snapshot data."},
        {"NTSC machine", 0, 0, 0, MACHINE_SYNC_NTSC, "Not matching raster"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = good;
        if (c.bytes > 0) {
            put(d, c.at, c.value, c.bytes);
        }
        testenv_write_file(name, d);
        ASSERT_NO_FATAL_FAILURE(fresh_machine(c.standard));
        maincpu_int_status.global_pending_int &= ~IK_RESET;
        EXPECT_EQ(machine_read_snapshot(name.c_str()), -1);
        EXPECT_TRUE(reset_requested());
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    }
}

// Bytes the renderers use as table indices are masked to what the chip holds.
TEST_F(ViciiSnapshotTest, OutOfRangeBytesAreMasked)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    const clk_t clk = write_at_line_100();
    std::string d = testenv_read_file(name);
    const size_t vic = module_at(d, VICII_SNAPSHOT_MODULE);
    for (size_t i = 0; i < 40; i++) {
        d[vic + f_cbuf + i] = '\xff';
    }
    for (size_t i = 0; i < 0x400; i++) {
        d[vic + f_color_ram + i] = '\xff';
    }
    for (int n = 0; n < 8; n++) {
        d[vic + f_sprites + 3 * n] = static_cast<char>(200);
    }
    testenv_write_file(name, d);
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0) << log_text();
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(vicii.cbuf[i], 0x0f);
    }
    for (int i = 0; i < 0x400; i++) {
        ASSERT_EQ(vicii.color_ram[i], 0x0f) << i;
    }
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(vicii.raster.sprite_status->sprites[n].memptr, 200 & 63);
    }
    // And the machine runs on, drawing.
    run_to_clock(clk + 3 * pal_frame);
    EXPECT_GE(maincpu_clk, clk + 3 * pal_frame);
}

// Without the second module the sprite fetch state is derived and the row
// counter starts at 0: the machine still runs and interrupts at the same
// dates.
TEST_F(ViciiSnapshotTest, WithoutTheSecondModuleTheInterruptsStayOnTime)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    const clk_t clk = write_at_line_100();
    const outcome_t a = run_on(clk, 3);
    std::string d = testenv_read_file(name);
    const size_t extra = module_at(d, VICII_SNAPSHOT_EXTRA_MODULE);
    ASSERT_FALSE(HasFailure());
    testenv_write_file(name, d.substr(0, extra));

    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0) << log_text();
    EXPECT_EQ(vicii.raster.ycounter, 0);
    EXPECT_EQ(vicii.sprite_fetch_clk, clk - 30 - pal_cycles + 54);  // line 99's check
    const outcome_t b = run_on(clk, 3);
    EXPECT_EQ(b.clock, a.clock);
    EXPECT_EQ(b.entries, a.entries);
}

TEST_F(ViciiSnapshotTest, PendingRasterInterruptIsTakenAfterLoading)
{
    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    write_at_line_100(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(vicii.irq_status & 0x81, 0x81);
    ASSERT_EQ(mem_ram[IRQ_COUNT], 0);

    ASSERT_NO_FATAL_FAILURE(fresh_machine());
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0) << log_text();
    EXPECT_EQ(interrupt_get_irq(&maincpu_int_status, VICII_INT_SOURCE), 1);
    EXPECT_EQ(vicii.irq_status & 0x81, 0x81);
    mem_ram[LOOP] = 0x58;  // CLI in place of SEI
    run_to_clock(maincpu_clk + 200);
    EXPECT_EQ(mem_ram[IRQ_COUNT], 1);
}

}  // namespace
