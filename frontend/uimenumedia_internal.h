// Test seams of uimenumedia: used by the tests only.
#pragma once

// The menu-owned names, format text, type and snapshot flags back to their
// start values.
void uimenumedia_reset_for_tests();
