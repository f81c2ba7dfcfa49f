// Test seams of pcjoy: used by the tests and the test drivers only.
#pragma once

#include "frontend/pcjoy.h"

// Test seam: count joysticks whose state (joystick bits) comes from
// pcjoy_set_fake_stick_for_tests instead of the library; pcjoy_init does
// nothing afterwards.
void pcjoy_use_fake_sticks_for_tests(int count);
void pcjoy_set_fake_stick_for_tests(int stick, BYTE bits);

void pcjoy_reset_for_tests();
