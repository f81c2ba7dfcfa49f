// Test seams of pckbd: used by the tests and the test drivers only.
#pragma once

void pckbd_reset_for_tests();
