// Playback files: every line run as a monitor command line.
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "monitor/mon_file.h"
#include "monitor_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    fuzz_monitor_start(true);
    const std::string path = fuzz_write("fuzz.mon", data, size);
    mon_playback_commands(path.c_str());
    mon_run_playback();
    fuzz_monitor_stop();
    return 0;
}
