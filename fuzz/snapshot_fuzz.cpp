// Whole-machine snapshots read into a running machine (with every module the
// machine reads, the REU's among them), which then runs on for a frame.
// Built with SNAPSHOT_FUZZ_TRUE_DRIVE, unit 8 is a 1541 at hardware level on
// a small drive ROM of its own, so that the drive's modules are taken too.
#include <cstdlib>
#include <cstring>
#include <string>

#include "c64/machine.h"
#include "c64/maincpu.h"
#include "drive/drivecpu.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "core/zfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "fuzz_common.h"

namespace {

void power_up()
{
    machine_powerup();
    maincpu_loop_start();
    maincpu_run_limits_t first;
    first.until_clk = 0;
    maincpu_run(first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    resources_init("C64");
    sysfile_init("C64");
    sysfile_init_resources();
    machine_init_resources();
    resources_set_defaults();
#ifdef SNAPSHOT_FUZZ_TRUE_DRIVE
    // 16 KB of NOPs whose reset vector points at a JMP to itself.
    static uint8_t rom[0x4000];
    std::memset(rom, 0xea, sizeof rom);
    rom[0] = 0x4c, rom[1] = 0x00, rom[2] = 0xc0;
    rom[0x3ffc] = 0x00, rom[0x3ffd] = 0xc0;
    fuzz_write("dos1541", rom, sizeof rom);
    const std::string dirs = std::string(ZEKO_TEST_ROM_DIR ";" ZEKO_DATA_DIR ";") + fuzz_dir();
    resources_set_value("Directory", resource_value_t(dirs.c_str()));
    resources_set_value("DriveTrueEmulation", resource_value_t(1));
#else
    resources_set_value("Directory", resource_value_t(ZEKO_TEST_ROM_DIR ";" ZEKO_DATA_DIR));
#endif
    resources_set_value("Sound", resource_value_t(0));
    resources_set_value("Speed", resource_value_t(0));
    resources_set_value("WarpMode", resource_value_t(1));
    vga_use_headless(1);
    canvas_init();
    if (machine_init() != 0) {
        std::fprintf(stderr, "the machine does not start\n");
        std::abort();
    }
    // A JAM resets the processor instead of asking.
    maincpu_hooks.jam_dialog = nullptr;
    drivecpu_hooks.jam_dialog = nullptr;
    power_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz_write("fuzz.zsf", data, size);
    machine_read_snapshot(path.c_str());
    // About a frame, counted in instructions: the snapshot sets the clock.
    int left = 8000;
    maincpu_run_limits_t frame;
    frame.check = maincpu_run_check_t([](void *data) { return --*static_cast<int *>(data) < 0 ? 1 : 0; });
    frame.check_data = &left;
    maincpu_run(frame);
    power_up();
    zfile_shutdown();
    return 0;
}
