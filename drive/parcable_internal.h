// Test seams of the parallel cable: used by the tests and the test drivers only.
#pragma once

// All three bytes released.
void parcable_reset_for_tests();
