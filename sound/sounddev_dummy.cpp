// The "dummy" sound device.
#include "sound/sounddev_dummy.h"

#include <cstdint>

#include "sound/sound.h"

namespace {

// Registers a device whose write reports success without touching the samples; with bufferstatus
// null, it is no real-time device.
int dummy_write(const int16_t *, int)
{
    return 0;
}

sound_device_t dummy_device = {
    "dummy", nullptr, dummy_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

int sounddev_dummy_init()
{
    return sound_register_device(&dummy_device);
}
