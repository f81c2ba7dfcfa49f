// The "wav" sound device: a WAV file ("zekosnd.wav" unless the argument
// names one), PCM mono 16-bit, whose sizes are filled in at close.
#pragma once

#include <cstdint>

int sounddev_wav_init();

// The most samples a file takes: the RIFF sizes are 32-bit.
inline constexpr uint32_t SOUNDDEV_WAV_MAX_SAMPLES = (0xffffffffu - 36) / 2;
