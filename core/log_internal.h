// Test seams of log: used by the tests and the test drivers only.
#pragma once

#include <cstdio>

int log_set_file(FILE *stream);

// Back to the state before start-up: no stream, no names, no file name.
void log_reset_for_tests();
