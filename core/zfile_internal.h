// Test seams of zfile: used by the tests and the test drivers only.
#pragma once

// Closes every listed stream without packing, removes the temporary copies and
// brings the layer back to its state before first use.
void zfile_reset_for_tests();
