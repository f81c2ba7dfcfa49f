// Test seams of sid: used by the tests and the test drivers only.
#pragma once

void sid_reset_for_tests();
