// Test seams of machine: used by the tests and the test drivers only.
#pragma once

#include <cstdint>

void machine_reset_for_tests();
// The play time last shown in music-player mode, in seconds.
uint64_t machine_play_time_for_tests();
