// Kernal traps.
#include "peripherals/serial/traps.h"

int traps_handler() { return -1; }
