// Test seams of cia1: used by the tests and the test drivers only.
#pragma once

void cia1_reset_for_tests();  // before maincpu_reset_for_tests
