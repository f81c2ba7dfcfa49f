// Test seams of raster: used by the tests and the test drivers only.
#pragma once

// Forgets the realized rasters (the rasters themselves are the caller's).
void raster_reset_for_tests();
