// Test seams of vsync: used by the tests and the test drivers only.
#pragma once

// Timer disarmed, every setting variable and counter back to its initial
// value, hooks back to their defaults.
void vsync_reset_for_tests();
