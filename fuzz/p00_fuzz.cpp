// P00 headers: read, and when valid written back and read again alike.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "peripherals/disk/fsdevice.h"

// Works on temporary streams: a header accepted from the input is written to a second stream,
// reread and compared by name and record length. A refused header ends the run without a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    FILE *f = std::tmpfile();
    if (size) {
        std::fwrite(data, 1, size, f);
    }
    std::rewind(f);
    BYTE name[17];
    unsigned int reclen = 0;
    if (p00_read_header(f, name, &reclen) == 0) {
        if (name[16] != 0) {
            std::fprintf(stderr, "the name is not ended\n");
            std::abort();
        }
        FILE *g = std::tmpfile();
        BYTE again[17];
        unsigned int reclen_again = 0;
        // The comma expression fits the rewind into the chain without ending it; a stream needs
        // repositioning between writing and reading.
        if (p00_write_header(g, name, reclen) != 0 || (std::rewind(g), false) ||
            p00_read_header(g, again, &reclen_again) != 0 || std::memcmp(name, again, 17) != 0 ||
            reclen != reclen_again) {
            std::fprintf(stderr, "a written header reads back differently\n");
            std::abort();
        }
        std::fclose(g);
    }
    std::fclose(f);
    return 0;
}
