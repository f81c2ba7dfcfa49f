// The VIC-II tests' set-up: settings, palette file, memory and processor
// status, and for the renderers and sprites the chip on a headless canvas
// with a clock that only moves forward.
#pragma once

#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "support/testenv.h"
#include "video/raster.h"
#include "video/vicii.h"
#include "video/vicii_internal.h"

namespace viciifixture {

// The setting belongs to the drive settings, which are not part of these tests.
inline int video_standard = MACHINE_SYNC_PAL;
inline int set_video_standard(resource_value_t value, intptr_t)
{
    video_standard = value.to_int();
    return 0;
}
inline const resource_t standard_resource[] = {
    {"VideoStandard", RES_INTEGER, resource_value_t(MACHINE_SYNC_PAL), &video_standard,
     set_video_standard, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

struct Standard {
    const char *name;
    int value;
    int lines;
    int cycles;
    int sprite_fetch_cycle;  // of sprite 0
};
inline constexpr Standard pal = {"PAL", MACHINE_SYNC_PAL, 312, 63, 54};
inline constexpr Standard ntsc = {"NTSC", MACHINE_SYNC_NTSC, 263, 65, 55};
inline constexpr Standard ntscold = {"old NTSC", MACHINE_SYNC_NTSCOLD, 262, 64, 54};

}  // namespace viciifixture

// Settings with the palette file, memory and processor status, and the
// log (unbuffered, so that log_text() sees every line) in the test's
// directory. The chip itself is started by the tests.
class ViciiBaseFixture : public testing::Test {
protected:
    void SetUp() override { set_up("vicii.log"); }
    void TearDown() override { tear_down(); }

    void set_up(const char *log_name)
    {
        log_path = testenv_dir() + "/" + log_name;
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        std::setvbuf(log_file, nullptr, _IONBF, 0);
        log_set_file(log_file);

        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(resources_register(viciifixture::standard_resource), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(vicii_resources_init(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        const std::string sysdir = testenv_make_dir("C64");
        testenv_write_file(sysdir + "/default.zpl",
                           testenv_read_file(std::string(ZEKO_SOURCE_DIR) +
                                             "/data/C64/default.zpl"));

        mem_reset_for_tests();
        mem_rom_reset_for_tests();
        maincpu_init();
        mem_powerup();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        maincpu_clk = 0;
        maincpu_rmw_flag = 0;
    }

    void tear_down()
    {
        vicii_reset_for_tests();
        canvas_reset_for_tests();
        vga_reset_for_tests();
        console_mode = 0;
        sidplayer_mode = 0;
        close_log();
    }

    void close_log()
    {
        log_reset_for_tests();  // closes the stream
        log_file = nullptr;
    }

    std::string log_text() const { return testenv_read_file(log_path); }

    std::string log_path;
    FILE *log_file = nullptr;
};

class ViciiFixture : public ViciiBaseFixture {
protected:
    // VGA mode 5 (640 x 480) shows the whole frame.
    void start(const viciifixture::Standard &standard = viciifixture::pal, int vga_mode = 5)
    {
        this->standard = standard;
        ASSERT_EQ(resources_set_value("VideoStandard", standard.value), 0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        ASSERT_EQ(canvas_set_vga_mode(vga_mode), 0);
        ASSERT_NE(vicii_init(), nullptr);
        mem_build_tables();
    }

    clk_t frame_cycles() const
    {
        return static_cast<clk_t>(standard.lines * standard.cycles);
    }

    clk_t clock_of(int frame, int line, int cycle) const
    {
        return frame_cycles() * static_cast<clk_t>(frame) +
               static_cast<clk_t>(line * standard.cycles + cycle);
    }

    // Lets the chip run up to clk in small steps, as the processor's
    // accesses would; stolen cycles may carry the clock past it, and it
    // never goes back.
    void run_to(clk_t clk)
    {
        while (maincpu_clk < clk) {
            maincpu_clk = std::min<clk_t>(clk, maincpu_clk + 8);
            vicii_catch_up(0);
        }
        vicii_catch_up(0);
    }

    void store_at(clk_t clk, int reg, int value)
    {
        run_to(clk);
        vicii_store(static_cast<WORD>(0xd000 + reg), static_cast<BYTE>(value));
    }

    BYTE read_at(clk_t clk, int reg)
    {
        run_to(clk);
        return vicii_read(static_cast<WORD>(0xd000 + reg));
    }

    // Frame-buffer value at raster pixel x (-48 to 431) of line y.
    static int pixel(int x, int y)
    {
        const raster_t &r = vicii.raster;
        return r.frame_buffer->line[y][r.geometry.extra_offscreen_border + x];
    }

    // A translation that is not the identity, for every renderer table.
    static void use_translation(int base)
    {
        raster_t &r = vicii.raster;
        for (int i = 0; i < 256; i++) {
            r.pixel_table[i] = static_cast<BYTE>(base + 7 * i);
        }
        raster_rebuild_tables(&r);
        raster_force_repaint(&r);
    }

    static int irq_asserted()
    {
        return interrupt_get_irq(&maincpu_int_status, VICII_INT_SOURCE);
    }

    viciifixture::Standard standard = viciifixture::pal;
};
