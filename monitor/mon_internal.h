// Test seams of the monitor core.
#pragma once

// The state of a monitor that was never initialised, the handler records
// back to their first functions, and the hooks of the processor loop and
// the memory map cleared.
void mon_reset_for_tests();
