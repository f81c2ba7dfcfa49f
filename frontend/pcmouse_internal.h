// Test seams of pcmouse: used by the tests and the test drivers only.
#pragma once

// Test seam: a mouse driver without the library, whose movement counters
// are given by pcmouse_add_fake_mickeys_for_tests.
void pcmouse_use_fake_driver_for_tests();
void pcmouse_add_fake_mickeys_for_tests(int x, int y);

void pcmouse_reset_for_tests();
