// Test seams of parallel: used by the tests only.
#pragma once

// Every line and data byte released, WaitATN, the bus emulation enabled.
void parallel_reset_for_tests();
