// Kernal traps: BRK opcodes patched into the kernal ROM whose routines the
// emulator serves itself. No trap is registered yet.
#pragma once

// Called by the main processor at a BRK in the kernal ROM, with the
// registers exported to maincpu_regs: 0 when a trap at maincpu_regs.pc ran
// and set the resume address there, -1 when no trap is at that address.
int traps_handler();
