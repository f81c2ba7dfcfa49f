// Test seams of psid: used by the tests and the test drivers only.
#pragma once

// The tune freed, "PSIDTune" back to 0.
void psid_reset_for_tests();
