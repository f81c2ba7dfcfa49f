// Test seams of printer: used by the tests and the test drivers only.
#pragma once

// Every stream closed, unit 4 and the user port closed, settings as at start.
void printer_reset_for_tests();
// How many users hold the device open (0 when closed).
int printer_device_users(int prnr);
