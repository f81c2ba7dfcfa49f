// Test seams of sounddev_wav: used by the tests and the test drivers only.
#pragma once

#include "sound/sounddev_wav.h"

// A smaller limit for tests (0: back to the real one).
void sounddev_wav_set_limit_for_tests(uint32_t samples);

void sounddev_wav_reset_for_tests();
