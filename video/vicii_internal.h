// Test seams of vicii: used by the tests and the test drivers only.
#pragma once

// Destroys the alarms, frees the raster, and brings the record and the
// settings' variables back to their state before vicii_init.
void vicii_reset_for_tests();
