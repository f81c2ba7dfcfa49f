// Test seams of screenshot: used by the tests and the test drivers only.
#pragma once

// Frees the registry and closes the log, as before screenshot_init.
void screenshot_reset_for_tests();
