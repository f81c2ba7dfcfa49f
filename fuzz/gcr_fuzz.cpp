// GCR tracks: byte 0 is the track number, the rest the circular track; every
// sector is decoded, and rewritten into a copy of the track.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "peripherals/disk/gcr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size - 1 > GCR_MAX_TRACK_SIZE) {
        return 0;
    }
    const unsigned int track = 1 + data[0] % 42;
    const unsigned int length = static_cast<unsigned int>(size - 1);
    // An exact-size copy, so that any read past the track's end is caught.
    std::vector<BYTE> gcr(data + 1, data + size);
    BYTE sector_data[260];
    for (unsigned int sector = 0; sector < 21; sector++) {
        // A write that is not refused must read back as written.
        if (gcr_read_sector(gcr.data(), length, sector_data, track, sector) == 0 &&
            gcr_write_sector(gcr.data(), length, sector_data, track, sector) == 0) {
            BYTE again[260];
            if (gcr_read_sector(gcr.data(), length, again, track, sector) != 0 ||
                std::memcmp(again, sector_data, 256) != 0) {
                std::fprintf(stderr, "a rewritten sector reads back differently\n");
                std::abort();
            }
        }
    }
    return 0;
}
