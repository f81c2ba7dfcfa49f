// Test seams of dosdma: used by the tests and the test drivers only.
#pragma once

// Every channel stopped and cleared.
void dosdma_reset_for_tests();
