// Test seams of tui: used by the tests and the test drivers only.
#pragma once

// Attribute back to 07h; the fonts' DOS memory is given back and prepared
// again on the next use.
void tui_reset_for_tests();
