// Test seams of sounddev_sb: used by the tests and the test drivers only.
#pragma once

void sounddev_sb_set_write_timeout_for_tests(int ms);

void sounddev_sb_reset_for_tests();
