// Test seams of keyboard: used by the tests and the test drivers only.
#pragma once

void keyboard_reset_for_tests();  // before maincpu_reset_for_tests
