// Test seams of sounddev_dump: used by the tests and the test drivers only.
#pragma once

void sounddev_dump_reset_for_tests();
