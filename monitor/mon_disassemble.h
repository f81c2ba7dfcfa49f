// The monitor's disassembler: the opcode tables of the two processor types
// (6502 with its undocumented opcodes, Z80 with its $ED page), their
// addressing modes and lengths, the text of one instruction and the "d" and
// "cpu" commands.
#pragma once

#include <string>

#include "monitor/mon.h"

// 6502 addressing modes; the Z80 adds its own from 13 on.
enum mon_asm_mode_t {
    MON_MODE_IMPLIED = 0,
    MON_MODE_ACCUMULATOR = 1,
    MON_MODE_IMMEDIATE = 2,
    MON_MODE_ZERO_PAGE = 3,
    MON_MODE_ZERO_PAGE_X = 4,
    MON_MODE_ZERO_PAGE_Y = 5,
    MON_MODE_ABSOLUTE = 6,
    MON_MODE_ABSOLUTE_X = 7,
    MON_MODE_ABSOLUTE_Y = 8,
    MON_MODE_INDIRECT = 9,
    MON_MODE_INDIRECT_X = 10,
    MON_MODE_INDIRECT_Y = 11,
    MON_MODE_RELATIVE = 12,
    MON_MODE_Z80_ABS_A = 13,      // (nn),A
    MON_MODE_Z80_ABS_HL = 14,     // (nn),HL
    MON_MODE_Z80_IMM_WORD = 16,   // #nnnn
    MON_MODE_Z80_REG_B = 17,      // B C D E H L: 17 to 22
    MON_MODE_Z80_REG_AF = 23,     // AF BC DE HL SP: 23 to 27
    MON_MODE_Z80_IND_BC = 28,     // (BC) (DE) (HL) (SP): 28 to 31
    MON_MODE_Z80_IND_HL = 30,
    MON_NUM_MODES = 32,
};

struct mon_opcode_info_t {
    const char *mnemonic;  // may hold fixed operands ("LD BC,", "EX AF,AF'")
    int mode;
};

// Opcode information of the current processor type; next is the byte after
// the opcode (a Z80 $ED prefix takes its entry from the $ED page).
mon_opcode_info_t mon_opcode_info(BYTE opcode, BYTE next);
// The instruction length of a mode of the current type, $ED prefix included.
int mon_mode_length(int mode, BYTE opcode);

// The opcode tables themselves, for the assembler.
const mon_opcode_info_t *mon_opcode_table_6502();  // 256 entries
const mon_opcode_info_t *mon_opcode_table_z80();   // 256 entries
const mon_opcode_info_t *mon_opcode_table_z80_ed();  // 256 entries; "???" is empty

// The text of the instruction with these bytes at the address (16 bits in
// the address's space, whose labels it shows); length gets its length.
// byte4 is read only by Z80 $ED instructions with a 16-bit operand.
std::string mon_disassemble_instruction(MON_ADDR addr, BYTE b1, BYTE b2, BYTE b3, int *length,
                                        BYTE byte4 = 0);
// The label line (when the address has a label) and the instruction line
// at the address; gives the instruction's length.
int mon_disassemble_lines(MON_ADDR addr);
// "d": an absent start is the dot address, an absent end 40 bytes on.
void mon_disassemble_range(MON_ADDR start, MON_ADDR end);
// "cpu": "6502" or "z80", in any case.
void mon_cpu_type(const char *type);
