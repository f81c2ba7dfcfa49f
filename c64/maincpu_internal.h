// Test seams of maincpu: used by the tests and the test drivers only.
#pragma once

void maincpu_reset_for_tests();
