// Test seams of log: used by the tests and the test drivers only.
#pragma once

#include <cstdio>

// The log writes into stream (the caller closes it); null: into no stream,
// and the stream held before is no longer used.
int log_set_file(FILE *stream);

// Back to the state before start-up: no stream, no names, no file name.
void log_reset_for_tests();
