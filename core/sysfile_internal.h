// Test seams of sysfile: used by the tests and the test drivers only.
#pragma once

void sysfile_reset_for_tests();
