// Test seams of pit: used by the tests and the test drivers only.
#pragma once

// Disarmed, the thread stopped, back to the real timer.
void pit_reset_for_tests();
