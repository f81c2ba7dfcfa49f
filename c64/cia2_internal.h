// Test seams of cia2: used by the tests and the test drivers only.
#pragma once

void cia2_reset_for_tests();  // before maincpu_reset_for_tests
