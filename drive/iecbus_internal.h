// Test seams of the serial bus: used by the tests and the test drivers only.
#pragma once

#include "core/types.h"

extern BYTE iecbus_old_atn;  // 0 or 0x10
extern int iecbus_drive_mask;

// The record, the mask and the remembered ATN back to their start values.
void iecbus_reset_for_tests();
