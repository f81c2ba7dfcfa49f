// The host-directory drive's name rules: the host form of a C64 name, the
// P00 base name and the P00 type of a host name. A name the drive accepts
// never leaves its directory.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "peripherals/disk/fsdevice.h"
#include "peripherals/disk/fsdevice_internal.h"
#include "peripherals/disk/vdrive_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned int length = static_cast<unsigned int>(size);
    std::string host;
    if (fsdevice_host_name_for_tests(data, length, &host)) {
        if (host.empty() || host == "." || host == ".." ||
            host.find_first_of("/\\") != std::string::npos ||
            std::memchr(host.data(), 0, host.size())) {
            std::fprintf(stderr, "accepted a name that leaves the directory\n");
            std::abort();
        }
    }
    char base[9];
    std::memset(base, 0x55, sizeof base);
    fsdevice_convert_p00_name(data, length, base);
    if (std::memchr(base, 0, sizeof base) == nullptr || std::strchr(base, '/')) {
        std::fprintf(stderr, "a P00 base name that is not a name\n");
        std::abort();
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int type = p00_check_name(text.c_str());
    if (type < -1 || type > 4) {
        std::fprintf(stderr, "P00 type %d\n", type);
        std::abort();
    }
    BYTE field[16];
    std::memset(field, 0xa0, sizeof field);
    std::memcpy(field, data, std::min<size_t>(size, 16));
    vdrive_dir_name_match(data, static_cast<int>(std::min<size_t>(size, 16)), field);
    return 0;
}
