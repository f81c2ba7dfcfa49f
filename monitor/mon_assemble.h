// The monitor's assembler: one instruction of the current processor type
// at the assembler address ("a" and assembler mode).
#pragma once

#include "monitor/mon.h"

// Assembles at mon_asm_address and moves it (and the dot address of its
// space) past the instruction. operand: mode << 16 | value, as the parser
// gives it. Returns the length, or -1 after printing why nothing was stored.
int mon_assemble_instruction(const char *mnemonic, int operand);
// The length of a mnemonic with fixed operands ("ld a,(bc)", "ex de,hl")
// at the start of text, blanks inside it included; 0 when none starts there.
int mon_asm_fixed_form_length(const char *text);
