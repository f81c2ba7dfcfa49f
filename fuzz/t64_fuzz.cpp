// T64 images: opened, every file record visited and read to its end, and the
// tape listed through the image contents.
#include <cstdlib>
#include <string>

#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/tape/t64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    const std::string path = fuzz_write("fuzz.t64", data, size);
    if (t64_t *t64 = t64_open(path.c_str())) {
        BYTE buf[300];
        const int entries = t64->header.num_entries;
        for (int i = 0; i < entries; i++) {
            if (t64_seek_to_file(t64, i) == 0 && t64_get_current_file_record(t64)) {
                // A file holds at most 64 KB.
                for (int n = 0; n < 300 && t64_read(t64, buf, sizeof buf) > 0; n++) {
                }
                t64_read_byte(t64, buf);
            }
        }
        t64_rewind(t64);
        for (int i = 0; i <= entries && t64_seek_to_next_file(t64, 1) == 0; i++) {
        }
        t64_close(t64);
    }
    if (image_contents_t *contents = imagecontents_read_tape(path.c_str())) {
        std::free(imagecontents_to_string(contents));
        imagecontents_destroy(contents);
    }
    zfile_reset_for_tests();
    return 0;
}
