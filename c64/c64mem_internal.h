// Test seams of c64mem: used by the tests and the test drivers only.
#pragma once

// Back to the state before the first mem_build_tables, every hook absent.
void mem_reset_for_tests();
