// Test seams of main: used by the tests and the test drivers only.
#pragma once

// Back to the state before start-up.
void main_reset_for_tests();

// Start-up's autostart of a name: "file:program" when the part before the
// last ':' is a file, the program part turned to PETSCII with its '$'
// escapes; otherwise the whole name.
void main_autostart(const char *name);
