// Test seams of romset: used by the tests and the test drivers only.
#pragma once

void romset_reset_for_tests();
