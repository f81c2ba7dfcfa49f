// The machine's settings and options registered and set as the start-up does,
// with the test ROM set on the search path and a headless canvas.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "c64/machine.h"
#include "core/cmdline.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"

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
