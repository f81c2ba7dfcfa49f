// Test seams of viciidraw: used by the tests and the test drivers only.
#pragma once

// Clears the tables.
void vicii_draw_reset_for_tests();
