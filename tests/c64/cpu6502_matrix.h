// The NMOS 6502 opcode matrix (mnemonic and addressing mode of every
// opcode), written from the data sheet and the known undocumented opcodes,
// for the tests of every instance of the interpreter.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>

// The opcode matrix, row by row.
inline const char *const cpu6502_matrix_rows[16] = {
    "BRK|ORA (zp,X)|JAM|SLO (zp,X)|NOOP zp|ORA zp|ASL zp|SLO zp|PHP|ORA #|ASL A|ANC #|NOOP abs|ORA abs|ASL abs|SLO abs",
    "BPL rel|ORA (zp),Y|JAM|SLO (zp),Y|NOOP zp,X|ORA zp,X|ASL zp,X|SLO zp,X|CLC|ORA abs,Y|NOOP|SLO abs,Y|NOOP abs,X|ORA abs,X|ASL abs,X|SLO abs,X",
    "JSR abs|AND (zp,X)|JAM|RLA (zp,X)|BIT zp|AND zp|ROL zp|RLA zp|PLP|AND #|ROL A|ANC #|BIT abs|AND abs|ROL abs|RLA abs",
    "BMI rel|AND (zp),Y|JAM|RLA (zp),Y|NOOP zp,X|AND zp,X|ROL zp,X|RLA zp,X|SEC|AND abs,Y|NOOP|RLA abs,Y|NOOP abs,X|AND abs,X|ROL abs,X|RLA abs,X",
    "RTI|EOR (zp,X)|JAM|SRE (zp,X)|NOOP zp|EOR zp|LSR zp|SRE zp|PHA|EOR #|LSR A|ASR #|JMP abs|EOR abs|LSR abs|SRE abs",
    "BVC rel|EOR (zp),Y|JAM|SRE (zp),Y|NOOP zp,X|EOR zp,X|LSR zp,X|SRE zp,X|CLI|EOR abs,Y|NOOP|SRE abs,Y|NOOP abs,X|EOR abs,X|LSR abs,X|SRE abs,X",
    "RTS|ADC (zp,X)|JAM|RRA (zp,X)|NOOP zp|ADC zp|ROR zp|RRA zp|PLA|ADC #|ROR A|ARR #|JMP (abs)|ADC abs|ROR abs|RRA abs",
    "BVS rel|ADC (zp),Y|JAM|RRA (zp),Y|NOOP zp,X|ADC zp,X|ROR zp,X|RRA zp,X|SEI|ADC abs,Y|NOOP|RRA abs,Y|NOOP abs,X|ADC abs,X|ROR abs,X|RRA abs,X",
    "NOOP #|STA (zp,X)|NOOP #|SAX (zp,X)|STY zp|STA zp|STX zp|SAX zp|DEY|NOOP #|TXA|ANE #|STY abs|STA abs|STX abs|SAX abs",
    "BCC rel|STA (zp),Y|JAM|SHA (zp),Y|STY zp,X|STA zp,X|STX zp,Y|SAX zp,Y|TYA|STA abs,Y|TXS|SHS abs,Y|SHY abs,X|STA abs,X|SHX abs,Y|SHA abs,Y",
    "LDY #|LDA (zp,X)|LDX #|LAX (zp,X)|LDY zp|LDA zp|LDX zp|LAX zp|TAY|LDA #|TAX|LXA #|LDY abs|LDA abs|LDX abs|LAX abs",
    "BCS rel|LDA (zp),Y|JAM|LAX (zp),Y|LDY zp,X|LDA zp,X|LDX zp,Y|LAX zp,Y|CLV|LDA abs,Y|TSX|LAS abs,Y|LDY abs,X|LDA abs,X|LDX abs,Y|LAX abs,Y",
    "CPY #|CMP (zp,X)|NOOP #|DCP (zp,X)|CPY zp|CMP zp|DEC zp|DCP zp|INY|CMP #|DEX|SBX #|CPY abs|CMP abs|DEC abs|DCP abs",
    "BNE rel|CMP (zp),Y|JAM|DCP (zp),Y|NOOP zp,X|CMP zp,X|DEC zp,X|DCP zp,X|CLD|CMP abs,Y|NOOP|DCP abs,Y|NOOP abs,X|CMP abs,X|DEC abs,X|DCP abs,X",
    "CPX #|SBC (zp,X)|NOOP #|ISB (zp,X)|CPX zp|SBC zp|INC zp|ISB zp|INX|SBC #|NOP|USBC #|CPX abs|SBC abs|INC abs|ISB abs",
    "BEQ rel|SBC (zp),Y|JAM|ISB (zp),Y|NOOP zp,X|SBC zp,X|INC zp,X|ISB zp,X|SED|SBC abs,Y|NOOP|ISB abs,Y|NOOP abs,X|SBC abs,X|INC abs,X|ISB abs,X",
};

// The order of the enumerators matters: the opcode table test casts them to int and compares them
// with the modes in the interpreter's own table, so a value moved or inserted here breaks that
// comparison.
enum class cpu6502_matrix_mode { Imp, Acc, Imm, Zp, Zpx, Zpy, Abs, Abx, Aby, Ind, Izx, Izy, Rel };

// The mnemonic stands without its operand. NOOP marks the undocumented no-operations, with or
// without an operand, and NOP is kept for $EA alone, so the two names are not interchangeable.
struct cpu6502_matrix_op {
    std::string name;
    cpu6502_matrix_mode mode;
};

inline std::array<cpu6502_matrix_op, 256> cpu6502_matrix_parse()
{
    // The modes start out uninitialised. The two loops fill all 256 entries before the array is
    // returned.
    std::array<cpu6502_matrix_op, 256> ops;
    for (int row = 0; row < 16; row++) {
        std::string line = cpu6502_matrix_rows[row];
        for (int col = 0; col < 16; col++) {
            // Cuts the first cell off the row. Column 1 of row 10 is "LDA (zp,X)", which ends up
            // as LDA with mode Izx at index $A1.
            const size_t bar = line.find('|');
            const std::string cell = line.substr(0, bar);
            // The last cell has no bar after it, so the rest becomes empty. A row with too few
            // cells would then give entries with empty names.
            line = bar == std::string::npos ? "" : line.substr(bar + 1);
            const size_t space = cell.find(' ');
            const std::string name = cell.substr(0, space);
            const std::string mode = space == std::string::npos ? "" : cell.substr(space + 1);
            // A cell without a mode stays Imp. Accumulator instructions carry an explicit A, so
            // "ASL A" becomes Acc and is not mistaken for an implied one.
            cpu6502_matrix_mode m = cpu6502_matrix_mode::Imp;
            // The texts must match exactly. An unknown one is reported as a test failure but does
            // not stop the parse, and its entry keeps Imp.
            if (mode == "A") m = cpu6502_matrix_mode::Acc;
            else if (mode == "#") m = cpu6502_matrix_mode::Imm;
            else if (mode == "zp") m = cpu6502_matrix_mode::Zp;
            else if (mode == "zp,X") m = cpu6502_matrix_mode::Zpx;
            else if (mode == "zp,Y") m = cpu6502_matrix_mode::Zpy;
            else if (mode == "abs") m = cpu6502_matrix_mode::Abs;
            else if (mode == "abs,X") m = cpu6502_matrix_mode::Abx;
            else if (mode == "abs,Y") m = cpu6502_matrix_mode::Aby;
            else if (mode == "(abs)") m = cpu6502_matrix_mode::Ind;
            else if (mode == "(zp,X)") m = cpu6502_matrix_mode::Izx;
            else if (mode == "(zp),Y") m = cpu6502_matrix_mode::Izy;
            else if (mode == "rel") m = cpu6502_matrix_mode::Rel;
            else if (!mode.empty()) ADD_FAILURE() << "mode " << mode;
            // The row is the high nibble of the opcode and the column the low one.
            ops[row * 16 + col] = {name, m};
        }
    }
    return ops;
}

inline const std::array<cpu6502_matrix_op, 256> &cpu6502_matrix_opcodes()
{
    // Parsed once, at the first call, and kept until the program ends, so callers may hold
    // references to entries. A parse failure is therefore reported in whichever test calls this
    // first.
    static const std::array<cpu6502_matrix_op, 256> table = cpu6502_matrix_parse();
    return table;
}

inline bool cpu6502_matrix_is_one_of(const std::string &name, std::initializer_list<const char *> names)
{
    // Compares contents, not pointers, and the whole name: "NOP" does not match "NOOP". An empty
    // list gives false.
    for (const char *n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}
