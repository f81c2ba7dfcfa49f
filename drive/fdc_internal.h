// Test seams of the floppy controller: used by the tests only.
#pragma once

#include "core/types.h"

struct diskimage_t;

int fdc_state_for_tests(unsigned int index);
diskimage_t *fdc_image_for_tests(unsigned int index);
diskimage_t *fdc_realimage_for_tests(unsigned int index);
int fdc_image_change_for_tests(unsigned int index);
clk_t fdc_alarm_clk_for_tests(unsigned int index);
// Both records back to the state before fdc_init; the drive core has
// destroyed the alarms with its contexts.
void fdc_reset_for_tests();
