// Test seams of the drive snapshot: used by the tests only.
#pragma once

// Closes the log, so that the next message opens it anew.
void drive_snapshot_reset_for_tests();
