// Test seams of main: used by the tests and the test drivers only.
#pragma once

// Back to the state before start-up.
void main_reset_for_tests();
