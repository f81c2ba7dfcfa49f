// Test seams of statusbar: used by the tests and the test drivers only.
#pragma once

// Bitmaps released (while the library is up), pages, fields and setting
// forgotten, hooks cleared.
void statusbar_reset_for_tests();
