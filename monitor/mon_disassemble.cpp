// The monitor's disassembler: opcode tables, instruction text, "d", "cpu".
#include "monitor/mon_disassemble.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <string>

#include "frontend/console.h"
#include "monitor/mon_label.h"

namespace {

// Short names for the modes, so that the opcode tables below stay readable as a grid. They keep
// the values of the MON_MODE_ constants, which also index the length tables. The Z80 tables borrow
// them where the operand has the same shape, such as ABS for the address of JP or CALL.
enum : int {
    IMP = MON_MODE_IMPLIED,
    ACC = MON_MODE_ACCUMULATOR,
    IMM = MON_MODE_IMMEDIATE,
    ZP = MON_MODE_ZERO_PAGE,
    ZPX = MON_MODE_ZERO_PAGE_X,
    ZPY = MON_MODE_ZERO_PAGE_Y,
    ABS = MON_MODE_ABSOLUTE,
    ABX = MON_MODE_ABSOLUTE_X,
    ABY = MON_MODE_ABSOLUTE_Y,
    IND = MON_MODE_INDIRECT,
    IZX = MON_MODE_INDIRECT_X,
    IZY = MON_MODE_INDIRECT_Y,
    REL = MON_MODE_RELATIVE,
};

// Indexed directly by the opcode byte, sixteen entries under each heading: $4C is the thirteenth
// entry under $40, JMP with an absolute address. The order must not change, and a dropped entry
// would still compile, shifting all later opcodes and leaving a null mnemonic at the end. NOOP
// names the no-operation opcodes other than $EA, which is NOP; several of them take operands, so
// their modes matter for the length.
const mon_opcode_info_t table_6502[256] = {
    // $00
    {"BRK", IMP}, {"ORA", IZX}, {"JAM", IMP}, {"SLO", IZX}, {"NOOP", ZP}, {"ORA", ZP}, {"ASL", ZP}, {"SLO", ZP},
    {"PHP", IMP}, {"ORA", IMM}, {"ASL", ACC}, {"ANC", IMM}, {"NOOP", ABS}, {"ORA", ABS}, {"ASL", ABS}, {"SLO", ABS},
    // $10
    {"BPL", REL}, {"ORA", IZY}, {"JAM", IMP}, {"SLO", IZY}, {"NOOP", ZPX}, {"ORA", ZPX}, {"ASL", ZPX}, {"SLO", ZPX},
    {"CLC", IMP}, {"ORA", ABY}, {"NOOP", IMP}, {"SLO", ABY}, {"NOOP", ABX}, {"ORA", ABX}, {"ASL", ABX}, {"SLO", ABX},
    // $20
    {"JSR", ABS}, {"AND", IZX}, {"JAM", IMP}, {"RLA", IZX}, {"BIT", ZP}, {"AND", ZP}, {"ROL", ZP}, {"RLA", ZP},
    {"PLP", IMP}, {"AND", IMM}, {"ROL", ACC}, {"ANC", IMM}, {"BIT", ABS}, {"AND", ABS}, {"ROL", ABS}, {"RLA", ABS},
    // $30
    {"BMI", REL}, {"AND", IZY}, {"JAM", IMP}, {"RLA", IZY}, {"NOOP", ZPX}, {"AND", ZPX}, {"ROL", ZPX}, {"RLA", ZPX},
    {"SEC", IMP}, {"AND", ABY}, {"NOOP", IMP}, {"RLA", ABY}, {"NOOP", ABX}, {"AND", ABX}, {"ROL", ABX}, {"RLA", ABX},
    // $40
    {"RTI", IMP}, {"EOR", IZX}, {"JAM", IMP}, {"SRE", IZX}, {"NOOP", ZP}, {"EOR", ZP}, {"LSR", ZP}, {"SRE", ZP},
    {"PHA", IMP}, {"EOR", IMM}, {"LSR", ACC}, {"ASR", IMM}, {"JMP", ABS}, {"EOR", ABS}, {"LSR", ABS}, {"SRE", ABS},
    // $50
    {"BVC", REL}, {"EOR", IZY}, {"JAM", IMP}, {"SRE", IZY}, {"NOOP", ZPX}, {"EOR", ZPX}, {"LSR", ZPX}, {"SRE", ZPX},
    {"CLI", IMP}, {"EOR", ABY}, {"NOOP", IMP}, {"SRE", ABY}, {"NOOP", ABX}, {"EOR", ABX}, {"LSR", ABX}, {"SRE", ABX},
    // $60
    {"RTS", IMP}, {"ADC", IZX}, {"JAM", IMP}, {"RRA", IZX}, {"NOOP", ZP}, {"ADC", ZP}, {"ROR", ZP}, {"RRA", ZP},
    {"PLA", IMP}, {"ADC", IMM}, {"ROR", ACC}, {"ARR", IMM}, {"JMP", IND}, {"ADC", ABS}, {"ROR", ABS}, {"RRA", ABS},
    // $70
    {"BVS", REL}, {"ADC", IZY}, {"JAM", IMP}, {"RRA", IZY}, {"NOOP", ZPX}, {"ADC", ZPX}, {"ROR", ZPX}, {"RRA", ZPX},
    {"SEI", IMP}, {"ADC", ABY}, {"NOOP", IMP}, {"RRA", ABY}, {"NOOP", ABX}, {"ADC", ABX}, {"ROR", ABX}, {"RRA", ABX},
    // $80
    {"NOOP", IMM}, {"STA", IZX}, {"NOOP", IMM}, {"SAX", IZX}, {"STY", ZP}, {"STA", ZP}, {"STX", ZP}, {"SAX", ZP},
    {"DEY", IMP}, {"NOOP", IMM}, {"TXA", IMP}, {"ANE", IMM}, {"STY", ABS}, {"STA", ABS}, {"STX", ABS}, {"SAX", ABS},
    // $90
    {"BCC", REL}, {"STA", IZY}, {"JAM", IMP}, {"SHA", IZY}, {"STY", ZPX}, {"STA", ZPX}, {"STX", ZPY}, {"SAX", ZPY},
    {"TYA", IMP}, {"STA", ABY}, {"TXS", IMP}, {"SHS", ABY}, {"SHY", ABX}, {"STA", ABX}, {"SHX", ABY}, {"SHA", ABY},
    // $A0
    {"LDY", IMM}, {"LDA", IZX}, {"LDX", IMM}, {"LAX", IZX}, {"LDY", ZP}, {"LDA", ZP}, {"LDX", ZP}, {"LAX", ZP},
    {"TAY", IMP}, {"LDA", IMM}, {"TAX", IMP}, {"LXA", IMM}, {"LDY", ABS}, {"LDA", ABS}, {"LDX", ABS}, {"LAX", ABS},
    // $B0
    {"BCS", REL}, {"LDA", IZY}, {"JAM", IMP}, {"LAX", IZY}, {"LDY", ZPX}, {"LDA", ZPX}, {"LDX", ZPY}, {"LAX", ZPY},
    {"CLV", IMP}, {"LDA", ABY}, {"TSX", IMP}, {"LAS", ABY}, {"LDY", ABX}, {"LDA", ABX}, {"LDX", ABY}, {"LAX", ABY},
    // $C0
    {"CPY", IMM}, {"CMP", IZX}, {"NOOP", IMM}, {"DCP", IZX}, {"CPY", ZP}, {"CMP", ZP}, {"DEC", ZP}, {"DCP", ZP},
    {"INY", IMP}, {"CMP", IMM}, {"DEX", IMP}, {"SBX", IMM}, {"CPY", ABS}, {"CMP", ABS}, {"DEC", ABS}, {"DCP", ABS},
    // $D0
    {"BNE", REL}, {"CMP", IZY}, {"JAM", IMP}, {"DCP", IZY}, {"NOOP", ZPX}, {"CMP", ZPX}, {"DEC", ZPX}, {"DCP", ZPX},
    {"CLD", IMP}, {"CMP", ABY}, {"NOOP", IMP}, {"DCP", ABY}, {"NOOP", ABX}, {"CMP", ABX}, {"DEC", ABX}, {"DCP", ABX},
    // $E0
    {"CPX", IMM}, {"SBC", IZX}, {"NOOP", IMM}, {"ISB", IZX}, {"CPX", ZP}, {"SBC", ZP}, {"INC", ZP}, {"ISB", ZP},
    {"INX", IMP}, {"SBC", IMM}, {"NOP", IMP}, {"USBC", IMM}, {"CPX", ABS}, {"SBC", ABS}, {"INC", ABS}, {"ISB", ABS},
    // $F0
    {"BEQ", REL}, {"SBC", IZY}, {"JAM", IMP}, {"ISB", IZY}, {"NOOP", ZPX}, {"SBC", ZPX}, {"INC", ZPX}, {"ISB", ZPX},
    {"SED", IMP}, {"SBC", ABY}, {"NOOP", IMP}, {"ISB", ABY}, {"NOOP", ABX}, {"SBC", ABX}, {"INC", ABX}, {"ISB", ABX},
};

// Instruction lengths in bytes, opcode included, indexed by the numeric mode. The order has to
// follow the mode values, not the opcodes.
constexpr int lengths_6502[13] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2};
// The first thirteen lengths agree with the 6502 table because the modes are shared; the rest
// belong to modes used by the Z80 alone. A $ED prefix is not counted here, mon_mode_length adds
// it.
constexpr int lengths_z80[MON_NUM_MODES] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 3, 3, 2,
                                            3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The Z80 tables, built once from the regular layout of its opcodes.
struct z80_tables_t {
    // These strings own the text that the mnemonic pointers in main and ed refer to. A copy of the
    // struct would keep pointing into the strings of the original, so the one object is handed out
    // by reference.
    std::array<std::string, 256> main_names;
    std::array<std::string, 256> ed_names;
    mon_opcode_info_t main[256];
    mon_opcode_info_t ed[256];

    // Derives both tables from the bit fields of the opcode instead of listing 512 entries. A
    // first loop fills the names and modes of plain opcodes, a second those after $ED, and a last
    // one joins them into the lookup entries. A name that ends in a comma expects its operand from
    // operand_text, which starts its text with a space: $3E $05 becomes "LD A, #$05".
    z80_tables_t()
    {
        const char *const r8[8] = {"B", "C", "D", "E", "H", "L", "(HL)", "A"};
        // The bare numbers are mode values and must stay in step with the register list in
        // operand_text: 17 is B and 22 is L there. Slot 6 is the memory operand (HL), not a
        // register.
        const int r8_mode[8] = {17, 18, 19, 20, 21, 22, MON_MODE_Z80_IND_HL, ACC};
        const char *const rp[4] = {"BC", "DE", "HL", "SP"};
        const int rp_mode[4] = {24, 25, 26, 27};
        // PUSH and POP have AF where the other register pair opcodes have SP, hence a second list
        // that differs in its last entry.
        const int rp2_mode[4] = {24, 25, 26, 23};  // BC DE HL AF
        const char *const cc[8] = {"NZ", "Z", "NC", "C", "PO", "PE", "P", "M"};
        const char *const alu[8] = {"ADD A,", "ADC A,", "SUB", "SBC A,", "AND", "XOR", "OR", "CP"};
        const char *const rot[8] = {"RLCA", "RRCA", "RLA", "RRA", "DAA", "CPL", "SCF", "CCF"};
        // Zero-filled, and several cases below set no mode, such as RET with a condition and RST.
        // They rely on mode 0 having length 1 and no operand.
        int main_mode[256] = {};
        int ed_mode[256] = {};
        for (int op = 0; op < 256; op++) {
            // Splits the opcode into fields of 2, 3 and 3 bits, and y again into p and q. For $21,
            // binary 00 100 001, x is 0, y is 4, z is 1, p is 2 and q is 0, which selects "LD HL,"
            // with a word operand.
            const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
            std::string &n = main_names[op];
            int &m = main_mode[op];
            switch (x) {
            case 0:
                switch (z) {
                case 0: {
                    const char *const first[4] = {"NOP", "EX AF,AF'", "DJNZ", "JR"};
                    // From y = 4 on, the jump is conditional and uses just the first four
                    // conditions: $20 has y = 4 and gives "JR NZ,", $38 has y = 7 and gives "JR
                    // C,".
                    n = y < 4 ? first[y] : std::string("JR ") + cc[y - 4] + ",";
                    m = y < 2 ? IMP : REL;
                    break;
                }
                case 1:
                    n = q == 0 ? std::string("LD ") + rp[p] + "," : "ADD HL,";
                    m = q == 0 ? MON_MODE_Z80_IMM_WORD : rp_mode[p];
                    break;
                case 2: {
                    // The two entries named plain "LD" get their whole operand from the mode,
                    // because the address comes before the register: $32 prints as "LD ($1234),A".
                    // The two that end in a comma read from the address instead.
                    const char *const names[8] = {"LD (BC),A", "LD A,(BC)", "LD (DE),A", "LD A,(DE)",
                                                  "LD",        "LD HL,",    "LD",        "LD A,"};
                    const int modes[8] = {IMP, IMP, IMP, IMP, MON_MODE_Z80_ABS_HL, IND, MON_MODE_Z80_ABS_A, IND};
                    n = names[y];
                    m = modes[y];
                    break;
                }
                case 3:
                    n = q == 0 ? "INC" : "DEC";
                    m = rp_mode[p];
                    break;
                case 4:
                case 5:
                    n = z == 4 ? "INC" : "DEC";
                    m = r8_mode[y];
                    break;
                case 6:
                    n = std::string("LD ") + r8[y] + ",";
                    m = IMM;
                    break;
                default:
                    n = rot[y];
                    break;
                }
                break;
            case 1:
                // $76 would be LD (HL),(HL) by the pattern, but the processor uses that code for
                // HALT, so it is taken out of the grid. Elsewhere y is the target and z the
                // source: $41 gives "LD B, C".
                n = op == 0x76 ? "HALT" : std::string("LD ") + r8[y] + ",";
                m = op == 0x76 ? IMP : r8_mode[z];
                break;
            case 2:
                // The accumulator is spelled out in the names of ADD, ADC and SBC but not in the
                // others, so $80 prints "ADD A, B" and $90 prints "SUB B".
                n = alu[y];
                m = r8_mode[z];
                break;
            default:
                switch (z) {
                case 0:
                    n = std::string("RET ") + cc[y];
                    break;
                case 1: {
                    const char *const names[4] = {"RET", "EXX", "JP (HL)", "LD SP,HL"};
                    // The fields overlap in this column: q = 0 gives the four POPs, and q = 1
                    // gives four unrelated instructions without operands, picked by p. $F1 has p =
                    // 3 and so pops AF.
                    n = q == 0 ? "POP" : names[p];
                    m = q == 0 ? rp2_mode[p] : IMP;
                    break;
                }
                case 2:
                case 4:
                    n = std::string(z == 2 ? "JP " : "CALL ") + cc[y] + ",";
                    m = ABS;
                    break;
                case 3: {
                    // OUT and IN keep a literal "(n)" in the name, and the port number follows it:
                    // $D3 $05 prints "OUT (n),A $05". The zero page mode is used for its two-byte
                    // length and plain hexadecimal number.
                    const char *const names[8] = {"JP",         "PREFIX CB", "OUT (n),A", "IN A,(n)",
                                                  "EX (SP),HL", "EX DE,HL",  "DI",        "EI"};
                    const int modes[8] = {ABS, IMP, ZP, ZP, IMP, IMP, IMP, IMP};
                    n = names[y];
                    m = modes[y];
                    break;
                }
                case 5: {
                    // The prefix bytes are given as one-byte entries, so a listing shows $DD or
                    // $FD on a line of its own and goes on with the next byte. mon_opcode_info
                    // looks up $ED in the other table and does not reach the "PREFIX ED" entry.
                    const char *const names[4] = {"CALL", "PREFIX DD", "PREFIX ED", "PREFIX FD"};
                    n = q == 0 ? "PUSH" : names[p];
                    m = q == 0 ? rp2_mode[p] : p == 0 ? ABS : IMP;
                    break;
                }
                case 6:
                    n = alu[y];
                    m = IMM;
                    break;
                default: {
                    char rst[8];
                    // The target is y times 8, so $FF gives "RST $38". The largest text has seven
                    // characters and fills the buffer exactly with its null.
                    std::snprintf(rst, sizeof rst, "RST $%02X", y * 8);
                    n = rst;
                    break;
                }
                }
                break;
            }
        }
        for (int op = 0; op < 256; op++) {
            const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
            std::string &n = ed_names[op];
            int &m = ed_mode[op];
            // The default for the codes that the branches below don't name. The mode stays 0, so
            // with the prefix such an instruction counts as two bytes.
            n = "???";
            if (x == 1) {
                // Indexed by y and z. The first four columns are placeholders, as z from 0 to 3 is
                // handled by the cases before the lookup.
                const char *const misc[8][8] = {
                    {"", "", "", "", "NEG", "RETN", "IM 0", "LD I,A"},
                    {"", "", "", "", "???", "RETI", "???", "LD R,A"},
                    {"", "", "", "", "???", "???", "IM 1", "LD A,I"},
                    {"", "", "", "", "???", "???", "IM 2", "LD A,R"},
                    {"", "", "", "", "???", "???", "???", "RRD"},
                    {"", "", "", "", "???", "???", "???", "RLD"},
                    {"", "", "", "", "???", "???", "???", "???"},
                    {"", "", "", "", "???", "???", "???", "???"},
                };
                switch (z) {
                case 0:
                    // With y = 6 there is no register to name, so the text shows F for input and,
                    // in the next case, 0 for output, in place of the (HL) that r8 holds there.
                    n = std::string("IN ") + (y == 6 ? "F" : r8[y]) + ",(C)";
                    break;
                case 1:
                    n = std::string("OUT (C),") + (y == 6 ? "0" : r8[y]);
                    break;
                case 2:
                    n = q == 0 ? "SBC HL," : "ADC HL,";
                    m = rp_mode[p];
                    break;
                case 3:
                    // q = 1 loads a register pair from memory and q = 0 stores one. HL has a mode
                    // that puts the address inside the text; the other pairs keep a literal "(nn)"
                    // in the name and add the address after it, so $ED $43 prints "LD (nn),BC
                    // $1234".
                    if (q == 1) {
                        n = std::string("LD ") + rp[p] + ",";
                        m = IND;
                    } else if (p == 2) {
                        n = "LD";
                        m = MON_MODE_Z80_ABS_HL;
                    } else {
                        n = std::string("LD (nn),") + rp[p];
                        m = ABS;
                    }
                    break;
                default:
                    n = misc[y][z];
                    break;
                }
            } else if (x == 2 && z <= 3 && y >= 4) {
                // The rows are y - 4 and the columns z: $B0 has y = 6 and z = 0, which is row 2,
                // column 0, LDIR. The condition above keeps both indexes within 0 to 3.
                const char *const block[4][4] = {{"LDI", "CPI", "INI", "OUTI"},
                                                  {"LDD", "CPD", "IND", "OUTD"},
                                                  {"LDIR", "CPIR", "INIR", "OTIR"},
                                                  {"LDDR", "CPDR", "INDR", "OTDR"}};
                n = block[y - 4][z];
            }
        }
        // The pointers are taken in a separate last loop, when no name is assigned any more,
        // because a later assignment could move a string's characters and leave the entry pointing
        // at the old ones.
        for (int op = 0; op < 256; op++) {
            main[op] = {main_names[op].c_str(), main_mode[op]};
            ed[op] = {ed_names[op].c_str(), ed_mode[op]};
        }
    }
};

const z80_tables_t &z80()
{
    // Built on the first call and kept until the program ends, so the returned tables and their
    // mnemonics stay valid for callers that hold on to them.
    static const z80_tables_t tables;
    return tables;
}

// The format must have exactly one conversion, which has to suit the argument in use: %s when text
// is given, an unsigned one such as %X when text is null. Text beyond 127 characters is cut off.
void append(std::string &s, const char *format, const char *text, unsigned value = 0)
{
    char buf[128];
    if (text != nullptr) {
        std::snprintf(buf, sizeof buf, format, text);
    } else {
        std::snprintf(buf, sizeof buf, format, value);
    }
    s += buf;
}

// The operand of an instruction, with labels of the space where they exist.
std::string operand_text(int space, WORD addr, int mode, BYTE b, WORD w)
{
    std::string s;
    // Masking to 16 bits lets callers pass a computed address: for operand 0 the lookup of the
    // address before it wraps round to $FFFF.
    auto label = [&](unsigned a) { return mon_label_by_address(space, static_cast<WORD>(a & 0xffff)); };
    // A word operand: its label, the label before it with "+1", or the number.
    auto word = [&](const char *with_label, const char *with_label_plus, const char *number) {
        // A label on the address itself has priority over one just below it. With a label "ptr" at
        // $1234 and none at $1235, the operand $1235 shows as "ptr+1", which suits the high byte
        // of a pointer. Modes that pass null for the second format skip that step.
        if (const char *l = label(w)) {
            append(s, with_label, l);
        } else if (const char *l1 = with_label_plus != nullptr ? label(w - 1u) : nullptr) {
            append(s, with_label_plus, l1);
        } else {
            append(s, number, nullptr, w);
        }
    };
    auto byte = [&](const char *with_label, const char *number) {
        if (const char *l = label(b)) {
            append(s, with_label, l);
        } else {
            append(s, number, nullptr, b);
        }
    };
    switch (mode) {
    case ACC:
        s = " A";
        break;
    case IMM:
        append(s, " #$%02X", nullptr, b);
        break;
    case ZP:
        // No label is looked up here, unlike in the indexed forms below. The Z80 input and output
        // instructions share this mode, and their byte is a port, not a memory address.
        append(s, " $%02X", nullptr, b);
        break;
    case ZPX:
        byte(" %s,X", " $%02X,X");
        break;
    case ZPY:
        byte(" %s,Y", " $%02X,Y");
        break;
    case ABS:
        word(" %s", " %s+1", " $%04X");
        break;
    case ABX:
        word(" %s,X", nullptr, " $%04X,X");
        break;
    case ABY:
        word(" %s,Y", nullptr, " $%04X,Y");
        break;
    case IND:
        word(" (%s)", nullptr, " ($%04X)");
        break;
    case IZX:
        byte(" (%s,X)", " ($%02X,X)");
        break;
    case IZY:
        byte(" (%s),Y", " ($%02X),Y");
        break;
    case REL: {
        // The offset is signed and counts from the end of the two-byte instruction, hence the 2.
        // At $1000 the byte $FE means -2 and leads back to $1000, while $10 leads to $1012. The
        // cast wraps the target within 64K.
        const WORD target = static_cast<WORD>(addr + static_cast<signed char>(b) + 2);
        if (const char *l = label(target)) {
            append(s, " %s", l);
        } else {
            append(s, " $%04X", nullptr, target);
        }
        break;
    }
    case MON_MODE_Z80_ABS_A:
        word(" (%s),A", " (%s+1),A", " ($%04X),A");
        break;
    case MON_MODE_Z80_ABS_HL:
        word(" (%s),HL", " (%s+1),HL", " ($%04X),HL");
        break;
    case MON_MODE_Z80_IMM_WORD:
        append(s, " #$%04X", nullptr, w);
        break;
    case MON_MODE_Z80_IND_HL:
        s = " (HL)";
        break;
    default:
        // The list must match the order of the mode values from MON_MODE_Z80_REG_B up to the one
        // before MON_MODE_Z80_IND_BC, as the difference is used as the index. Other modes fall
        // through with an empty text, which is right for instructions without an operand.
        if (mode >= MON_MODE_Z80_REG_B && mode < MON_MODE_Z80_IND_BC) {
            const char *const regs[] = {"B", "C", "D", "E", "H", "L", "AF", "BC", "DE", "HL", "SP"};
            s = std::string(" ") + regs[mode - MON_MODE_Z80_REG_B];
        }
        break;
    }
    return s;
}

int resolve_space(MON_ADDR addr)
{
    return mon_addr_space(mon_addr_with_default_space(addr));
}

}  // namespace

// This table and the two below can be read whichever processor is selected; mon_cpu_is_z80 affects
// just the lookups that follow them.
const mon_opcode_info_t *mon_opcode_table_6502()
{
    return table_6502;
}

const mon_opcode_info_t *mon_opcode_table_z80()
{
    return z80().main;
}

// Indexed by the byte after $ED, not by the prefix itself.
const mon_opcode_info_t *mon_opcode_table_z80_ed()
{
    return z80().ed;
}

// The second byte matters just for a $ED prefix in Z80 mode: $ED $B0 gives LDIR. In other cases
// next is ignored, so a caller may pass any value there.
mon_opcode_info_t mon_opcode_info(BYTE opcode, BYTE next)
{
    if (!mon_cpu_is_z80) {
        return table_6502[opcode];
    }
    return opcode == 0xed ? z80().ed[next] : z80().main[opcode];
}

int mon_mode_length(int mode, BYTE opcode)
{
    // The limit depends on the selected processor because the 6502 length table stops after
    // thirteen modes. The check comes before either table is indexed, and -1 is what reaches the
    // "Invalid opcode length" message.
    if (mode < 0 || mode >= (mon_cpu_is_z80 ? MON_NUM_MODES : 13)) {
        return -1;
    }
    if (!mon_cpu_is_z80) {
        return lengths_6502[mode];
    }
    // The prefix is one byte more than the mode accounts for: $ED $4B, LD BC from an address, has
    // 3 + 1 = 4 bytes, and LDIR has 1 + 1 = 2.
    return lengths_z80[mode] + (opcode == 0xed ? 1 : 0);
}

// Works on bytes the caller has already fetched and reads no memory itself; the address serves for
// labels and branch targets. byte4 is needed for prefixed Z80 instructions alone. length may be
// null, and it receives -1 for an invalid mode, so callers that advance by it must check.
std::string mon_disassemble_instruction(MON_ADDR addr, BYTE b1, BYTE b2, BYTE b3, int *length, BYTE byte4)
{
    const int space = resolve_space(addr);
    const WORD pc = mon_addr_location(addr);
    const mon_opcode_info_t info = mon_opcode_info(b1, b2);
    const int len = mon_mode_length(info.mode, b1);
    // A $ED prefix moves the operand one byte on.
    const bool prefixed = mon_cpu_is_z80 && b1 == 0xed;
    const BYTE b = prefixed ? b3 : b2;
    // Words are stored low byte first: $4C $00 $C0 gives $C000. With the prefix, $ED $4B $34 $12
    // gives $1234 from the third and fourth bytes. Both b and w are filled even for shorter
    // instructions, and operand_text uses what the mode calls for.
    const WORD w = static_cast<WORD>(prefixed ? (byte4 << 8 | b3) : (b3 << 8 | b2));
    char head[64];
    switch (len) {
    case 1:
        std::snprintf(head, sizeof head, "%02X         ", b1);
        break;
    case 2:
        std::snprintf(head, sizeof head, "%02X %02X      ", b1, b2);
        break;
    case 3:
        std::snprintf(head, sizeof head, "%02X %02X %02X   ", b1, b2, b3);
        break;
    case 4:
        std::snprintf(head, sizeof head, "%02X %02X %02X %02X ", b1, b2, b3, byte4);
        break;
    default:
        console_mon_out("Invalid opcode length: %d\n", len);
        std::snprintf(head, sizeof head, "            ");
        break;
    }
    if (length != nullptr) {
        *length = len;
    }
    return head + std::string(info.mnemonic) + operand_text(space, pc, info.mode, b, w);
}

// Prints one instruction, preceded by a line of its own for a label at that address, and returns
// the length so that the caller can advance. The result can be -1, as it comes straight from the
// length lookup.
int mon_disassemble_lines(MON_ADDR addr)
{
    addr = mon_addr_with_default_space(addr);
    const int space = mon_addr_space(addr);
    const WORD pc = mon_addr_location(addr);
    BYTE bytes[4] = {};
    if (mon_space_available(space)) {
        for (int i = 0; i < 4; i++) {
            // Four bytes are fetched before the length is known, since that is the longest form.
            // The cast wraps the address, so an instruction at $FFFF takes its operand from $0000.
            // If the space is not available, the bytes stay zero.
            bytes[i] = mon_get_mem(space, static_cast<WORD>(pc + i));
        }
    }
    int len = 0;
    const std::string text = mon_disassemble_instruction(addr, bytes[0], bytes[1], bytes[2], &len, bytes[3]);
    const char *name = mon_memspace_short_name(space);
    if (const char *l = mon_label_by_address(space, pc)) {
        console_mon_out(".%s:%04x   %s:\n", name, pc, l);
    }
    console_mon_out(".%s:%04x   %s\n", name, pc, text.c_str());
    return len;
}

void mon_disassemble_range(MON_ADDR start, MON_ADDR end)
{
    constexpr unsigned default_length = 40;
    if (mon_addr_is_bad(start)) {
        start = mon_dot_address[mon_default_memspace];
    }
    start = mon_addr_with_default_space(start);
    const int space = mon_addr_space(start);
    // This check has to come before the space is used as an index into mon_dot_address.
    if (space < MON_SPACE_COMPUTER || space >= MON_NUM_SPACES) {
        return;
    }
    unsigned length = default_length;
    if (!mon_addr_is_bad(end)) {
        // An end address without a space of its own follows the start address, not the default
        // space, so naming the space once is enough for a range.
        end = mon_addr_space(end) == MON_SPACE_DEFAULT ? mon_new_addr(space, mon_addr_location(end))
                                                       : mon_addr_with_default_space(end);
        if (mon_addr_space(end) != space) {
            return;  // a range over two spaces shows nothing
        }
        // A count of bytes, both ends included: $1000 to $1010 gives 17. The mask lets a range run
        // over the top of memory, so $FFFE to $0001 gives 4.
        length = (mon_addr_location(end) - mon_addr_location(start) + 1u) & 0xffff;
    }
    // Touch a drive space once: without a drive it says so and shows zeros.
    const bool available = mon_space_available(space);
    // The dot address doubles as the loop's position, so it ends up after the last instruction
    // shown, and a later call without a start address in the same default space carries on from
    // there, even after a break.
    mon_dot_address[space] = start;
    unsigned count = 0;
    do {
        const MON_ADDR at = mon_dot_address[space];
        int len = 1;
        if (available) {
            len = mon_disassemble_lines(at);
        } else {
            // Disassembles zero bytes directly rather than through mon_disassemble_lines, which
            // would query the space again for each instruction.
            const std::string text = mon_disassemble_instruction(at, 0, 0, 0, &len);
            console_mon_out(".%s:%04x   %s\n", mon_memspace_short_name(space), mon_addr_location(at), text.c_str());
        }
        // An invalid length of -1 is counted as one byte. Otherwise the position would not move
        // forward, and the cast to unsigned below would turn it into a huge count.
        if (len < 1) {
            len = 1;
        }
        count += static_cast<unsigned>(len);
        mon_dot_address[space] = mon_addr_add(at, static_cast<unsigned>(len));
    } while (count <= length && !mon_break_requested);
}

// Selects the processor for all later lookups of opcodes and lengths, ignoring case. An unknown
// name prints a message and leaves the current choice as it was.
void mon_cpu_type(const char *type)
{
    if (strcasecmp(type, "6502") == 0) {
        mon_cpu_is_z80 = 0;
    } else if (strcasecmp(type, "z80") == 0) {
        mon_cpu_is_z80 = 1;
    } else {
        console_mon_out("Unknown CPU type `%s'\n", type);
    }
}
