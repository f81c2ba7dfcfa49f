// Test seams of vgatext: used by the tests and the test drivers only.
#pragma once

// No mode (geometry 0), blank page and font RAM, clicks 0, no wait hook.
void vgatext_reset_for_tests();
