// Test seams of vdrive: used by the tests and the test drivers only.
#pragma once

void vdrive_reset_for_tests();
