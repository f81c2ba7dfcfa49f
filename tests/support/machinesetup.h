// The machine's settings and options registered and set as the start-up does,
// with the test ROM set on the search path and a headless canvas.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom_internal.h"
#include "c64/cia1_internal.h"
#include "c64/cia2_internal.h"
#include "c64/kbdbuf_internal.h"
#include "c64/keyboard_internal.h"
#include "c64/machine_internal.h"
#include "c64/maincpu_internal.h"
#include "core/log_internal.h"
#include "core/resources_internal.h"
#include "core/sysfile_internal.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/vsync_internal.h"
#include "sound/sid_internal.h"
#include "sound/sound_internal.h"
#include "video/vicii_internal.h"

inline void machinesetup_register_headless()
{
    ASSERT_EQ(resources_init("C64"), 0);
    ASSERT_EQ(cmdline_init(), 0);
    sysfile_init("C64");
    ASSERT_EQ(sysfile_init_resources(), 0);
    ASSERT_EQ(machine_init_resources(), 0);
    ASSERT_EQ(machine_init_cmdline_options(), 0);
    resources_set_defaults();
    const std::string path = std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR;
    ASSERT_EQ(resources_set_value("Directory", path.c_str()), 0);
    vga_use_headless(1);
    ASSERT_EQ(canvas_init(), 0);
}

// Runs the processor for that many frames of the current video standard.
inline void machinesetup_run_frames(int frames)
{
    maincpu_run_limits_t limits;
    limits.until_clk = maincpu_clk + static_cast<clk_t>(frames * machine_get_cycles_per_frame());
    maincpu_run(limits);
}

// The whole machine back to its state before initialisation: the machine
// layer first, the chips' alarms before the processor's context, the
// settings registry and the log last.
inline void machinesetup_reset_machine()
{
    machine_reset_for_tests();
    vicii_reset_for_tests();
    cia1_reset_for_tests();
    cia2_reset_for_tests();
    keyboard_reset_for_tests();
    kbdbuf_reset_for_tests();
    sound_reset_for_tests();
    sid_reset_for_tests();
    vsync_reset_for_tests();
    maincpu_reset_for_tests();
    mem_rom_reset_for_tests();
    mem_reset_for_tests();
    canvas_reset_for_tests();
    vga_reset_for_tests();
    sysfile_reset_for_tests();
    resources_reset_for_tests();
    log_reset_for_tests();
}
