// Test seams of machine: used by the tests and the test drivers only.
#pragma once

void machine_reset_for_tests();
