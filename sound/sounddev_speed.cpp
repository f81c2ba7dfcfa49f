// The "speed" sound device.
#include "sound/sounddev_speed.h"

#include <cstdint>

#include "sound/sound.h"

namespace {

// Registers a device whose write returns success at once and ignores the samples; it has no init
// or close.
int speed_write(const int16_t *, int)
{
    return 0;
}

sound_device_t speed_device = {
    "speed", nullptr, speed_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

int sounddev_speed_init()
{
    return sound_register_device(&speed_device);
}
