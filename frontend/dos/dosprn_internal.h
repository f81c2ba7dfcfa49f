// Test seams of dosprn: used by the tests and the test drivers only.
#pragma once

// The path that printer port n (1 or 2) opens; null gives back /dev/lpN-1.
void dosprn_set_port_path_for_tests(int port, const char *path);
