// Test seams of sysdep: used by the tests and the test drivers only.
#pragma once

// Test seam: forget every cached name and use dir as the program's directory
// and the boot path (null: back to the real ones). The environment variable
// ZEKO_HOME sets the boot path for a whole run.
void sysdep_set_boot_path_for_tests(const char *dir);
// Test seam: use dir as the program's directory (null: the real one); the
// boot path follows from it as in a real run.
void sysdep_set_program_dir_for_tests(const char *dir);

// Back to the state before sysdep_startup: cached names, start directory,
// temporary directory (removed), signal state. The directory given to
// sysdep_set_boot_path_for_tests stays.
void sysdep_reset_for_tests();
