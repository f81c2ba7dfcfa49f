// The monitor's assembler: the opcode search with its fit rules.
#include "monitor/mon_assemble.h"

#include <cctype>
#include <cstring>
#include <string>

#include "frontend/console.h"
#include "monitor/mon_disassemble.h"

namespace {

// The parser marks immediate and zero-page indirect values above $FF with
// this bit in the mode.
constexpr int TOO_LARGE = 0x10;

// Upper case without blanks.
std::string normalized(const char *s)
{
    // Dropping blanks on both sides of a comparison lets typed text match a table entry whatever
    // its spacing: "ld a, (bc)" and "LD A,(BC)" both become "LDA,(BC)".
    std::string out;
    for (; *s != '\0'; s++) {
        if (*s != ' ' && *s != '\t') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
        }
    }
    return out;
}

bool has_fixed_operands(const char *mnemonic)
{
    for (const char *p = mnemonic; *p != '\0'; p++) {
        if (!std::isalpha(static_cast<unsigned char>(*p))) {
            return true;
        }
    }
    return false;
}

// A table entry under trial with the operand value it would store. An opcode of -1 means that
// nothing has been found yet, which is what keeps the search loops going.
struct candidate_t {
    int prefix = -1;  // the Z80's $ED, or -1
    int opcode = -1;
    int mode = 0;
    int value = 0;
};

// The fit rules in their order; each scans every opcode before the next.
enum fit_t { FIT_EXACT, FIT_ACCUMULATOR, FIT_BRANCH, FIT_A_AS_NUMBER, FIT_Z80_WIDER };

}  // namespace

// Looks the mnemonic up in the tables of the current processor, one fit rule at a time, and stores
// the bytes of the first entry that fits. Memory, mon_asm_address and the dot address change only
// after every check has passed, so a failed line leaves them as they were.
int mon_assemble_instruction(const char *mnemonic, int operand)
{
    MON_ADDR at = mon_addr_with_default_space(mon_asm_address);
    const int space = mon_addr_space(at);
    if (space < MON_SPACE_COMPUTER || space >= MON_NUM_SPACES) {
        console_mon_out("Instruction not valid.\n");
        return -1;
    }
    int mode = operand >> 16;
    int value = operand & 0xffff;
    bool too_large = false;
    // The mark is taken off so that the mode can be compared with the tables again, and too_large
    // remembers it. FIT_EXACT then refuses the value instead of cutting it to 8 bits; an immediate
    // can still fit a 16-bit Z80 form in the last pass.
    if ((mode & TOO_LARGE) && value > 0xff &&
        ((mode & ~TOO_LARGE) == MON_MODE_IMMEDIATE || (mode & ~TOO_LARGE) == MON_MODE_INDIRECT_X ||
         (mode & ~TOO_LARGE) == MON_MODE_INDIRECT_Y)) {
        mode &= ~TOO_LARGE;
        too_large = true;
    }
    const std::string want = normalized(mnemonic);
    const WORD pc = mon_addr_location(at);

    struct table_t {
        const mon_opcode_info_t *entries;
        int prefix;
    };
    // The second table stays null for the 6502 and is skipped by the search.
    table_t tables[2] = {{mon_opcode_table_6502(), -1}, {nullptr, -1}};
    if (mon_cpu_is_z80) {
        tables[0] = {mon_opcode_table_z80(), -1};
        tables[1] = {mon_opcode_table_z80_ed(), 0xed};
    }

    candidate_t found;
    bool branch_too_far = false;
    // The rule is the outer loop, so an exact match in the second table beats a looser match in
    // the first. Within one rule the lower opcode wins.
    for (int fit = FIT_EXACT; fit <= FIT_Z80_WIDER && found.opcode < 0 && !branch_too_far; fit++) {
        for (const table_t &t : tables) {
            if (t.entries == nullptr || found.opcode >= 0 || branch_too_far) {
                continue;
            }
            for (int op = 0; op < 256; op++) {
                const mon_opcode_info_t &e = t.entries[op];
                if (t.prefix < 0 && mon_cpu_is_z80 && op == 0xed) {
                    continue;  // the prefix itself
                }
                if (normalized(e.mnemonic) != want) {
                    continue;
                }
                candidate_t c{t.prefix, op, e.mode, value};
                bool fits = false;
                switch (fit) {
                case FIT_EXACT:
                    fits = !too_large && e.mode == mode;
                    break;
                case FIT_ACCUMULATOR:
                    // A shift typed without an operand, such as "ASL", gets the accumulator form.
                    fits = mode == MON_MODE_IMPLIED && e.mode == MON_MODE_ACCUMULATOR;
                    break;
                case FIT_BRANCH:
                    if ((mode == MON_MODE_ZERO_PAGE || mode == MON_MODE_ABSOLUTE) && e.mode == MON_MODE_RELATIVE) {
                        // The offset counts from the instruction after the two-byte branch, and
                        // adding 126 maps -128..127 to 0..255. With pc $1000, target $1081 gives
                        // 255 and is stored as $7F, target $0F82 gives 0 and is stored as $80, and
                        // $1082 gives 256 and is refused. The mask lets a branch cross $FFFF. A
                        // refusal ends the whole search, so a second message does not follow.
                        if (((value - pc + 126) & 0xffff) >= 256) {
                            console_mon_out("Branch offset too large.\n");
                            branch_too_far = true;
                            break;
                        }
                        c.value = (value - pc - 2) & 0xff;
                        fits = true;
                    }
                    break;
                case FIT_A_AS_NUMBER:
                    // "A" is also a hexadecimal digit. Where the mnemonic has no accumulator form,
                    // as in "LDA A", it is read as address $0A.
                    if (mode == MON_MODE_ACCUMULATOR &&
                        (e.mode == MON_MODE_ZERO_PAGE || e.mode == MON_MODE_ABSOLUTE)) {
                        c.value = 0x0a;
                        fits = true;
                    }
                    break;
                default:
                    // The Z80 has no zero page and takes 16-bit immediates.
                    fits = mon_cpu_is_z80 &&
                           ((mode == MON_MODE_ZERO_PAGE && e.mode == MON_MODE_ABSOLUTE) ||
                            (mode == MON_MODE_IMMEDIATE && e.mode == MON_MODE_Z80_IMM_WORD));
                    break;
                }
                if (branch_too_far) {
                    break;
                }
                if (fits) {
                    found = c;
                    break;
                }
            }
        }
    }
    if (branch_too_far) {
        return -1;
    }
    if (found.opcode < 0) {
        console_mon_out("Instruction not valid.\n");
        return -1;
    }
    // For a prefixed instruction the prefix is handed over as the first byte, and the length
    // includes it: the operand bytes below are what is left of len after prefix and opcode.
    const int len = mon_mode_length(found.mode, static_cast<BYTE>(found.prefix >= 0 ? found.prefix : found.opcode));
    if (len < 1) {
        console_mon_out("Assemble error: %d\n", len);
        return -1;
    }
    // Large enough for prefix, opcode and a 16-bit operand.
    BYTE bytes[4];
    int n = 0;
    if (found.prefix >= 0) {
        bytes[n++] = static_cast<BYTE>(found.prefix);
    }
    bytes[n++] = static_cast<BYTE>(found.opcode);
    // The low byte goes first. With len 3 and no prefix, value $1234 is stored as $34 $12; with
    // len 2 the high byte is left out.
    if (len - n >= 1) {
        bytes[n++] = static_cast<BYTE>(found.value & 0xff);
    }
    if (len - n >= 1) {
        bytes[n++] = static_cast<BYTE>(found.value >> 8);
    }
    // The cast wraps the address from $FFFF to $0000, and mon_addr_add below moves the assembler
    // address by the same rule.
    for (int i = 0; i < n; i++) {
        mon_set_mem(space, static_cast<WORD>(pc + i), bytes[i]);
    }
    mon_asm_address = mon_addr_add(at, static_cast<unsigned>(len));
    mon_dot_address[space] = mon_asm_address;
    return len;
}

// Tries both Z80 tables and keeps the longest match, so a short form cannot win over a longer one
// that begins with it. Other processor types give 0.
int mon_asm_fixed_form_length(const char *text)
{
    if (!mon_cpu_is_z80) {
        return 0;
    }
    int best = 0;
    const mon_opcode_info_t *tables[2] = {mon_opcode_table_z80(), mon_opcode_table_z80_ed()};
    for (const mon_opcode_info_t *t : tables) {
        for (int op = 0; op < 256; op++) {
            const char *m = t[op].mnemonic;
            if (!has_fixed_operands(m) || std::strcmp(m, "???") == 0) {
                continue;
            }
            // Blanks in the text may stand between any two characters.
            const char *p = text;
            const char *q = m;
            while (*q != '\0') {
                // A blank in the mnemonic needs at least one in the text, so "lda" does not match
                // "LD A".
                if (*q == ' ') {
                    if (*p != ' ' && *p != '\t') {
                        break;
                    }
                    q++;
                }
                // Further blanks are skipped except before the first character, so the form must
                // start right at text. "ld a , (bc)" matches "LD A,(BC)" with length 11.
                while ((*p == ' ' || *p == '\t') && q != m) {
                    p++;
                }
                if (std::toupper(static_cast<unsigned char>(*p)) != std::toupper(static_cast<unsigned char>(*q))) {
                    break;
                }
                p++;
                q++;
            }
            if (*q == '\0' && p - text > best) {
                best = static_cast<int>(p - text);
            }
        }
    }
    return best;
}
