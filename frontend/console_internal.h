// Test seams of the console.
#pragma once

// Closes the monitor console and goes back to standard input and output.
void console_reset_for_tests();
