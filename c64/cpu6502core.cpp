// The 6502-family interpreter: the main processor's monitor hooks.
#include "c64/cpu6502core.h"

cpu_monitor_hooks_t cpu_monitor_hooks;
