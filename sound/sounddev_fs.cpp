// The "fs" sound device.
#include "sound/sounddev_fs.h"
#include "sound/sounddev_fs_internal.h"

#include <cstdint>
#include <cstdio>

#include "sound/sound.h"

namespace {

// Writes samples as raw bytes to one shared file, converting them in chunks through a stack
// buffer. fs_init must succeed before fs_write, which uses the file unchecked; fs_close clears the
// pointer, so a second close does nothing.
constexpr int chunk_samples = 4096;

FILE *fs_file = nullptr;

int fs_init(const char *param, int *, int *, int *, double)
{
    fs_file = std::fopen(param != nullptr ? param : "zekosnd.raw", "wb");
    return fs_file != nullptr ? 0 : -1;
}

int fs_write(const int16_t *pbuf, int nr)
{
    uint8_t bytes[2 * chunk_samples];
    while (nr > 0) {
        const int n = nr < chunk_samples ? nr : chunk_samples;
        for (int i = 0; i < n; i++) {
            // Splitting by shifts keeps the low byte first on any host: -2 is 0xFFFE and is stored
            // as FE, FF.
            const auto s = static_cast<uint16_t>(pbuf[i]);
            bytes[2 * i] = static_cast<uint8_t>(s);
            bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
        // A short write fails the call, though earlier chunks stay written.
        if (std::fwrite(bytes, 1, 2 * static_cast<size_t>(n), fs_file) != 2 * static_cast<size_t>(n)) {
            return -1;
        }
        pbuf += n;
        nr -= n;
    }
    return 0;
}

void fs_close()
{
    if (fs_file != nullptr) {
        std::fclose(fs_file);
        fs_file = nullptr;
    }
}

sound_device_t fs_device = {
    "fs", fs_init, fs_write, nullptr, nullptr, nullptr, fs_close, nullptr, nullptr,
};

}  // namespace

int sounddev_fs_init()
{
    return sound_register_device(&fs_device);
}

void sounddev_fs_reset_for_tests()
{
    fs_close();
}
