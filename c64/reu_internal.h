// Test seams of reu: used by the tests and the test drivers only.
#pragma once

#include "core/types.h"

// Memory freed, registers cleared, unit off, log closed.
void reu_reset_for_tests();
// The register as stored, without a read's side effects.
BYTE reu_peek_register(int reg);
