// Test seams of doskbd: used by the tests and the test drivers only.
#pragma once

// Vector back to the BIOS, buffers, latch, BIOS state and flag bytes
// cleared, LEDs off; the host keyboard stays as it is.
void doskbd_reset_for_tests();
