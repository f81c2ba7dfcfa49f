// Test seams of sounddev_fs: used by the tests and the test drivers only.
#pragma once

void sounddev_fs_reset_for_tests();
