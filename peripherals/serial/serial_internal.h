// Test seams of serial: used by the tests and the test drivers only.
#pragma once

// Every number free, no table kept, bus state and callbacks cleared.
void serial_reset_for_tests();
