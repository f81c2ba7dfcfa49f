// The "dump" sound device.
#include "sound/sounddev_dump.h"
#include "sound/sounddev_dump_internal.h"

#include <cstdint>
#include <cstdio>

#include "sound/sound.h"

namespace {

// Logs register stores as text lines through one shared FILE pointer. dump_init must succeed
// before dump_dump or dump_flush runs, since both use the pointer unchecked. dump_close clears it,
// so closing twice, or without an open, does nothing.
FILE *dump_file = nullptr;

int dump_init(const char *param, int *, int *, int *, double)
{
    dump_file = std::fopen(param != nullptr ? param : "zekosnd.sid", "w");
    return dump_file != nullptr ? 0 : -1;
}

int dump_write(const int16_t *, int)
{
    return 0;
}

// A store of 15 to address 24 with clks 100 gives the line "100 24 15".
int dump_dump(unsigned int addr, unsigned int byte, clk_t clks)
{
    // The cycle count as unsigned: the same text below 2^31, right above.
    return std::fprintf(dump_file, "%u %d %d\n", static_cast<unsigned>(clks),
                        static_cast<int>(addr), static_cast<int>(byte)) < 0
               ? -1
               : 0;
}

int dump_flush(const char *state)
{
    // A null state writes no text, but the stream is still flushed.
    if (state != nullptr && std::fputs(state, dump_file) == EOF) {
        return -1;
    }
    return std::fflush(dump_file) == 0 ? 0 : -1;
}

void dump_close()
{
    if (dump_file != nullptr) {
        std::fclose(dump_file);
        dump_file = nullptr;
    }
}

sound_device_t dump_device = {
    "dump", dump_init, dump_write, dump_dump, dump_flush, nullptr, dump_close, nullptr, nullptr,
};

}  // namespace

int sounddev_dump_init()
{
    return sound_register_device(&dump_device);
}

void sounddev_dump_reset_for_tests()
{
    dump_close();
}
