// Hardware-level drive emulation switched on and off on the whole machine
// in-process: a SAVE through the drive's own DOS, then with the emulation
// off the kernal traps are back and the virtual drive lists the saved file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/resources.h"
#include "peripherals/disk/attach.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "core/log_internal.h"

namespace {

using testromboot::cursor_row;
using testromboot::FRAME;
using testromboot::IDLE;
using testromboot::row;
using testromboot::run_for;
using testromboot::run_to;
using testromboot::type_line;

constexpr WORD SERIAL_LISTEN = 0xed24;

class TrueDriveSwitchTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testenv_log_to_file("switch.log");
        ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
        ASSERT_EQ(resources_set_value("Speed", 0), 0);
        ASSERT_EQ(machine_init(), 0);
        keymatrix_init();
        maincpu_loop_start();
    }
    static void TearDownTestSuite()
    {
        machine_shutdown();
        log_reset_for_tests();
    }
};

// Whether a row LIST printed (below the last "LIST" line) holds the text.
bool listed(const std::string &text)
{
    int from = cursor_row();
    while (from > 0 && row(from) != "LIST") {
        from--;
    }
    for (int r = from + 1; r < cursor_row(); r++) {
        if (row(r).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(TrueDriveSwitchTest, TrapsComeBackAndTheVirtualDriveListsTheSave)
{
    const std::string dir = testenv_make_dir("switch");
    const std::string prg = dir + "/p.prg";
    // 10 SYS 2061
    testenv_write_file(prg, std::string("\x01\x08\x0b\x08\x0a\x00\x9e" "2061\0\0\0", 14));
    const std::string image = dir + "/s.d64";
    ASSERT_EQ(std::system(("cd " + dir + " && cc1541 -n SWITCH -f prog -w p.prg s.d64 >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(attach_disk_image(8, image.c_str()), 0);
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", 1), 0);
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    ASSERT_TRUE(run_to(IDLE, 3000000));
    EXPECT_NE(mem_kernal_rom[SERIAL_LISTEN - 0xe000], 0x00) << "no trap while the drive runs its DOS";

    ASSERT_TRUE(type_line("LOAD\"PROG\",8\r", 400 * FRAME));
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    ASSERT_TRUE(type_line("SAVE\"COPY\",8\r", 400 * FRAME));
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    run_for(100 * FRAME);  // the drive finishes the directory and the BAM

    ASSERT_EQ(resources_set_value("DriveTrueEmulation", 0), 0);
    EXPECT_EQ(mem_kernal_rom[SERIAL_LISTEN - 0xe000], 0x00) << "the traps are back";
    ASSERT_TRUE(type_line("LOAD\"$\",8\r", 100 * FRAME));
    ASSERT_TRUE(type_line("LIST\r", 100 * FRAME));
    EXPECT_TRUE(listed("\"COPY\""));
    EXPECT_TRUE(listed("\"PROG\""));
}

}  // namespace
