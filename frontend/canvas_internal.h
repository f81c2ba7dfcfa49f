// Test seams of canvas: used by the tests and the test drivers only.
#pragma once

// Forgets every canvas and setting value, marks text mode. The graphics
// library stays as it is.
void canvas_reset_for_tests();
