// The listings that unzip and lha print, fed directly: byte 0 picks the
// archiver, the rest is its output.
#include <cstdlib>
#include <string>

#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    fuzz_quiet_log();
    FILE *listing = size > 1 ? fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r")
                             : std::fopen("/dev/null", "r");
    std::string member;
    bool zipcode = false;
    int members = 0;
    if (zfile_scan_listing_for_tests(data[0] & 1, listing, &member, &zipcode, &members)) {
        if (member.empty() || members < 1) {
            std::fprintf(stderr, "found an empty member\n");
            std::abort();
        }
    }
    std::fclose(listing);
    zfile_reset_for_tests();
    return 0;
}
