// Test seams of traps: used by the tests and the test drivers only.
#pragma once

// Empties the list (freeing its nodes) and forgets the log.
void traps_reset_for_tests();
