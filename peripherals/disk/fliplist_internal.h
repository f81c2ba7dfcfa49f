// Test seams of fliplist: used by the tests and the test drivers only.
#pragma once

// Empties every ring and forgets the image attached last.
void fliplist_reset_for_tests();
