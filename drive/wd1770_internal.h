// Test seams of the WD1770: used by the tests and the test drivers only.
#pragma once

// Both units back to the state before start-up (no image, log closed).
void wd1770_reset_for_tests();
