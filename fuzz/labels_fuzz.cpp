// Label files: loaded into each space, listed, saved and loaded again.
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "monitor/mon_label.h"
#include "monitor_setup.h"

// Calls the label functions directly, because fuzz_monitor_start turns the monitor's load and save
// handlers into no-ops. Labels are cleared before the saved file is loaded, so the second load
// does not build on the first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    fuzz_monitor_start(false);
    const std::string path = fuzz_write("fuzz.lbl", data, size);
    mon_load_labels(0, path.c_str());
    mon_show_labels(0);
    const std::string out = fuzz_path("out.lbl");
    mon_save_labels(1, out.c_str());
    mon_label_clear_all();
    mon_load_labels(1, out.c_str());
    mon_label_clear_all();
    fuzz_monitor_stop();
    return 0;
}
