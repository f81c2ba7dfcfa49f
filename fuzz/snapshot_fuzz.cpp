// Whole-machine snapshots read into a running machine (with every module the
// machine reads, the REU's among them), which then runs on for a frame.
#include <cstdlib>
#include <string>

#include "c64/machine.h"
#include "c64/maincpu.h"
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
    resources_set_value("Directory", resource_value_t(ZEKO_TEST_ROM_DIR ";" ZEKO_DATA_DIR));
    resources_set_value("Sound", resource_value_t(0));
    resources_set_value("Speed", resource_value_t(0));
    resources_set_value("WarpMode", resource_value_t(1));
    vga_use_headless(1);
    canvas_init();
    if (machine_init() != 0) {
        std::fprintf(stderr, "the machine does not start\n");
        std::abort();
    }
    maincpu_hooks.jam_dialog = nullptr;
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
