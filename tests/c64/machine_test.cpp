/*
 * Checks the machine as a whole: video timing, the restore key, start-up with and without ROMs,
 * and saving and loading snapshots. The fixture resets the shared machine state, sends the log to
 * a file in the test directory and clears the pending interrupts, so a RESET seen later comes from
 * the test itself. Tests that need a full machine call the ROM helper first; the others work on
 * the bare processor. Snapshot tests write a file, change the state or the bytes, read it back and
 * look at the result code, the RESET request and the log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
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
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/snapshot.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/vsync.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/vsync_internal.h"
#include "sound/sid_internal.h"
#include "sound/sound_internal.h"
#include "support/deadline.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "video/vicii_internal.h"

namespace {

class MachineTest : public testing::Test {
protected:
    void SetUp() override
    {
        machinesetup_reset_machine();
        log_path = testenv_dir() + "/machine.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
        maincpu_init();
        // Start with nothing pending, so that reset_requested() reports what the test caused.
        maincpu_int_status.global_pending_int = 0;
    }
    std::string log_text()
    {
        // Text may still sit in the stdio buffer; without the flush the file read next could lack
        // the latest messages.
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }
    // The whole machine on the test ROM set and a headless screen.
    static void init_machine_with_test_roms()
    {
        ASSERT_EQ(resources_init("C64"), 0);
        sysfile_init("C64");
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(machine_init_resources(), 0);
        // The defaults come after each module has registered its resources and before Directory is
        // set, since they would overwrite the test path.
        resources_set_defaults();
        ASSERT_EQ(resources_set_value("Directory",
                                      (std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR).c_str()),
                  0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        ASSERT_EQ(machine_init(), 0);
    }
    bool reset_requested() const
    {
        return (maincpu_int_status.global_pending_int & IK_RESET) != 0;
    }

    std::string log_path;
    FILE *log_file = nullptr;
};

}  // namespace

TEST_F(MachineTest, TimingOfEachVideoStandard)
{
    struct Case {
        int standard;
        int cycles_per_second, cycles_per_frame;
        double frames_per_second;
    } cases[] = {
        {MACHINE_SYNC_NTSC, 1022730, 17095, 59.82626498976309},
        {MACHINE_SYNC_NTSCOLD, 1022730, 16768, 60.99296278625955},
        {MACHINE_SYNC_PAL, 985248, 19656, 50.124542124542124},
    };
    for (const Case &c : cases) {
        // Each change asks for a RESET, so the bit of the previous case has to go first.
        maincpu_int_status.global_pending_int = 0;
        machine_change_timing(c.standard);
        EXPECT_TRUE(reset_requested()) << c.standard;
        EXPECT_EQ(machine_get_cycles_per_second(), c.cycles_per_second);
        EXPECT_EQ(machine_get_cycles_per_frame(), c.cycles_per_frame);
        // The rate is cycles per second over cycles per frame: for PAL 985248 / 19656 = 50.1245.
        EXPECT_DOUBLE_EQ(machine_get_frames_per_second(), c.frames_per_second);
    }
}

TEST_F(MachineTest, UnknownTimingKeepsThePreviousValuesAndStillResets)
{
    machine_init();  // opens the "C64" log; the ROMs are missing, which does not matter here
    machine_change_timing(MACHINE_SYNC_NTSC);
    // The switch to NTSC asked for a RESET as well; clear it so that the one below belongs to the
    // unknown standard.
    maincpu_int_status.global_pending_int = 0;
    machine_change_timing(5);
    EXPECT_TRUE(reset_requested());
    EXPECT_EQ(machine_get_cycles_per_frame(), 17095);
    EXPECT_NE(log_text().find("C64: Error: Unknown machine timing.\n"), std::string::npos)
        << log_text();
}

TEST_F(MachineTest, RestoreKeyDrivesTheNmiLine)
{
    maincpu_clk = 1000;
    EXPECT_EQ(machine_set_restore_key(1), 1);
    EXPECT_TRUE(maincpu_int_status.global_pending_int & IK_NMI);
    EXPECT_EQ(maincpu_int_status.nmi_clk, 1000u);
    machine_set_restore_key(0);
    // The release leaves no source holding the NMI line.
    EXPECT_EQ(maincpu_int_status.nnmi, 0);
}

TEST_F(MachineTest, SnapshotRoundTrip)
{
    init_machine_with_test_roms();
    const std::string name = testenv_dir() + "/m.zsf";
    for (int i = 0; i < 0x10000; i++) {
        // The low byte of i * 7 repeats every 256 bytes; adding the page number makes a swapped
        // page show. At $1234 this gives $6C + $12 = $7E.
        mem_ram[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    }
    maincpu_regs.a = 0x12;
    maincpu_regs.x = 0x34;
    maincpu_regs.pc = 0xc123;
    ASSERT_EQ(machine_write_snapshot(name.c_str(), 0, 0), 0);

    // Wipe what was saved, so that the values checked below can only come from the file.
    for (int i = 0; i < 0x10000; i++) {
        mem_ram[i] = 0;
    }
    maincpu_regs.a = maincpu_regs.x = 0;
    maincpu_regs.pc = 0;
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0);
    EXPECT_EQ(maincpu_regs.a, 0x12);
    EXPECT_EQ(maincpu_regs.x, 0x34);
    EXPECT_EQ(maincpu_regs.pc, 0xc123);
    EXPECT_EQ(mem_ram[0x1234], static_cast<BYTE>(0x1234 * 7 + 0x12));
    // A snapshot that is taken asks for no RESET, unlike the refused ones in the tests below.
    EXPECT_FALSE(reset_requested());
}

TEST_F(MachineTest, SnapshotOfAnotherVersionIsRefusedAndResets)
{
    machine_init();  // opens the "C64" log
    const std::string name = testenv_dir() + "/v11.zsf";
    // Minor version 1 where 0 is expected; the processor module inside is valid, so the refusal
    // comes from the file's version alone.
    snapshot_t *s = snapshot_create(name.c_str(), 1, 1, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(maincpu_snapshot_write_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    EXPECT_EQ(machine_read_snapshot(name.c_str()), -1);
    EXPECT_TRUE(reset_requested());
    EXPECT_NE(log_text().find("Snapshot version (1.1) not valid: expecting 1.0."),
              std::string::npos)
        << log_text();
}

TEST_F(MachineTest, SnapshotWithAMissingModuleResets)
{
    const std::string name = testenv_dir() + "/nomem.zsf";
    // The version is right and the processor module is present, so the read gets past both and
    // fails on a module that is not there.
    snapshot_t *s = snapshot_create(name.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(maincpu_snapshot_write_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);
    EXPECT_EQ(machine_read_snapshot(name.c_str()), -1);
    EXPECT_TRUE(reset_requested());
}

TEST_F(MachineTest, FailedSnapshotWriteLeavesNoFile)
{
    // The directory does not exist, so the file cannot be created.
    const std::string name = testenv_dir() + "/no/such/dir/x.zsf";
    EXPECT_EQ(machine_write_snapshot(name.c_str(), 0, 0), -1);
    EXPECT_EQ(std::fopen(name.c_str(), "rb"), nullptr);
}

TEST_F(MachineTest, InitWithRomsSucceeds)
{
    init_machine_with_test_roms();
    EXPECT_EQ(machine_is_initialized(), 1);
}

TEST_F(MachineTest, InitFailsWithoutRoms)
{
    // The fixture sets no ROM directory, so the ROMs cannot be loaded.
    EXPECT_EQ(machine_init(), -1);
    EXPECT_EQ(machine_is_initialized(), 0);
}

// Crafted values in a snapshot the machine wrote: each read ends, is refused
// or taken, and the machine then runs on for a few frames within a deadline.
TEST_F(MachineTest, CraftedSnapshotsEndAndLeaveTheMachineRunning)
{
    init_machine_with_test_roms();
    maincpu_loop_start();
    maincpu_run_limits_t limits;
    // Three PAL frames, so that the saved state is that of a machine in motion.
    limits.until_clk = maincpu_clk + 3 * 19656;
    maincpu_run(limits);
    const std::string name = testenv_dir() + "/crafted.zsf";
    ASSERT_EQ(machine_write_snapshot(name.c_str(), 1, 0), 0);
    const std::string good = testenv_read_file(name);

    // Finds where a module starts in the file. The terminating zero is part of the search, so a
    // longer name with the same beginning does not match, and the search begins behind the file
    // header.
    auto module = [&good](const char *module_name) {
        const size_t at = good.find(std::string(module_name) + std::string(1, '\0'),
                                    SNAPSHOT_HEADER_LEN);
        EXPECT_NE(at, std::string::npos) << module_name;
        return at;
    };
    // Overwrites bytes in little-endian order: 122 in four bytes becomes 7A 00 00 00.
    auto put = [](std::string &d, size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) {
            d[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    const size_t cpu = module("MAINCPU");
    const size_t cia1 = module("CIA1");
    const size_t cia2 = module("CIA2");
    const size_t mem = module("C64MEM");
    // The lambda returns a value and so cannot use ASSERT; a module not found stops the test here,
    // before its offset is used.
    ASSERT_FALSE(testing::Test::HasFailure());

    struct Case {
        const char *what;
        std::string data;
        int refused;  // -1: either way
    };
    std::vector<Case> cases;
    {
        std::string d = good;  // both timers at 0 with a latch of 0, as saved running
        put(d, cia1 + 26, 0, 2);
        put(d, cia1 + 28, 0, 2);
        put(d, cia1 + 38, 0, 2);
        put(d, cia1 + 40, 0, 2);
        cases.push_back({"CIA1 counters and latches 0", d, -1});
    }
    {
        std::string d = good;
        // A module's fields start 22 bytes in, behind its header, and the clock is the first.
        // 10000 cycles are left to the top of the range, less than a frame of 19656.
        put(d, cpu + 22, 0xffffffffu - 10000, 4);
        cases.push_back({"processor clock a frame short of 2^32", d, 1});
    }
    {
        std::string d = good;
        // The length field at 18 counts the 22 header bytes too.
        put(d, mem + 18, 22 + 100, 4);
        cases.push_back({"C64MEM cut to 100 bytes", d, 1});
    }
    // Leaves the module header and 8 bytes of its data.
    cases.push_back({"file cut inside CIA2", good.substr(0, cia2 + 30), 1});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testenv_write_file(name, c.data);
        // Runs in a child process, so a crafted state does not carry over into the next case, and
        // an endless loop ends as a missed deadline.
        const int result = run_with_deadline([&name]() {
            // The frame timer's thread is not in this child: each wait is a tick.
            vsync_hooks.wait_pass = [](unsigned) { vsync_timer_callback(); };
            const int refused = machine_read_snapshot(name.c_str()) < 0 ? 1 : 0;
            maincpu_run_limits_t run;
            run.until_clk = maincpu_clk + 3 * 19656;
            maincpu_run(run);
            // 2 stands for a clock at or beyond the guard's limit; it matches none of the accepted
            // results, whether the file was refused or taken.
            return maincpu_clk < CLK_GUARD_MAX_VALUE ? refused : 2;
        });
        ASSERT_NE(result, deadline_missed);
        if (c.refused >= 0) {
            EXPECT_EQ(result, c.refused);
        } else {
            EXPECT_TRUE(result == 0 || result == 1) << result;
        }
    }
}
