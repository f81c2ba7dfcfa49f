// PSID files: loaded, and a loaded tune's driver installed.
#include <cstdlib>
#include <string>

#include "c64/psid.h"
#include "c64/psid_internal.h"
#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"

// Writes the input to a file and loads it as a tune. A load that returns 0 must leave psid set,
// its data_size within PSID_MAX_DATA and a tune count equal to its songs, or the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    const std::string path = fuzz_write("fuzz.sid", data, size);
    if (psid_load_file(path.c_str()) == 0) {
        int start = 0;
        const int tunes = psid_get_tunes(&start);
        if (psid == nullptr || psid->data_size > PSID_MAX_DATA || tunes != psid->songs) {
            std::fprintf(stderr, "a loaded tune out of its bounds\n");
            std::abort();
        }
    }
    psid_reset_for_tests();
    zfile_reset_for_tests();
    return 0;
}
