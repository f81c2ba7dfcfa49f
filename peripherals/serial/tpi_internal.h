// Test seams of tpi: used by the tests only.
#pragma once

#include "core/types.h"

int tpi_ca_state_for_tests();
int tpi_cb_state_for_tests();
BYTE tpi_irq_stack_for_tests();
// Called with every register write as it happens (null: none).
void tpi_set_store_observer_for_tests(void (*observer)(int reg, BYTE value, clk_t clk));
// Back to the state before tpi_init (log closed).
void tpi_reset_for_tests();
