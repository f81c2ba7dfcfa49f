// Test seams of sbdrv: used by the tests and the test drivers only.
#pragma once

// Back to the state at start: no card detected, configuration unset.
void sbdrv_reset_for_tests();
