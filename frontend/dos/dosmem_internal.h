// Test seams of dosmem: used by the tests and the test drivers only.
#pragma once

// An empty arena without blocks.
void dosmem_reset_for_tests();
