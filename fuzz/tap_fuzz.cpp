// TAP images: opened, then every pulse played forward and back again
// through the datasette's pulse reader.
#include <cstdlib>
#include <string>

#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/resources.h"
#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/datasette_internal.h"
#include "peripherals/tape/tap.h"

namespace {

void no_flag() {}
void no_sense(int) {}
const datasette_outputs_t outputs = {no_flag, no_sense};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    resources_init("C64");
    cmdline_init();
    datasette_init_resources();
    datasette_init_cmdline_options();
    resources_set_defaults();
    maincpu_init();
    datasette_init();
    datasette_set_outputs_for_tests(&outputs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz_write("fuzz.tap", data, size);
    tap_t *tap = tap_open(path.c_str());
    if (tap) {
        datasette_set_tape_image(tap);
        // Each pulse takes at least one byte, so more pulses than bytes is a loop.
        const size_t bound = size + 16;
        for (int direction : {1, -1}) {
            size_t pulses = 0;
            while (datasette_fetch_gap_for_tests(direction) != 0) {
                if (++pulses > bound) {
                    std::fprintf(stderr, "more pulses than bytes, direction %d\n", direction);
                    std::abort();
                }
            }
        }
        datasette_set_tape_image(nullptr);
        tap_close(tap);
    }
    datasette_reset_for_tests();
    datasette_init();
    datasette_set_outputs_for_tests(&outputs);
    zfile_reset_for_tests();
    return 0;
}
