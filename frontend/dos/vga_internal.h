// Test seams of vga: used by the tests and the test drivers only.
#pragma once

// Port model, text mode with 25 lines, no scroll, cards and desktop back to
// the default.
// The library stays as it is.
void vga_reset_for_tests();
