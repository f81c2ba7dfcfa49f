// Test seams of cmdline: used by the tests and the test drivers only.
#pragma once

// Empties the registry.
void cmdline_reset_for_tests();
