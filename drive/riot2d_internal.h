// Test seams of RIOT2: used by the tests only.
#pragma once

#include "drive/riot2d.h"

// The bus lines riot2d_bus_lines reports from now on.
void riot2d_set_bus_lines_for_tests(const riot2d_bus_lines_t &lines);
