// The token rules and the command lookup.
#include <gtest/gtest.h>

#include <string>

#include "monitor/mon.h"
#include "monitor/mon_command.h"
#include "monitor/mon_lex.h"

namespace {

// Writes the tokens of one line as text with a short code for each kind, so that a table row can
// hold the whole expected result. It reads until MON_TOK_END, which the lexer must therefore
// deliver for every input.
std::string tokens(const char *text, int condition, int radix)
{
    mon_lexer_t lx;
    mon_lex_start(&lx, std::string(text) + "\n", condition, radix);
    std::string out;
    for (;;) {
        const mon_token_t t = mon_lex_next(&lx);
        if (t.kind == MON_TOK_END) {
            return out;
        }
        if (!out.empty()) {
            out += ' ';
        }
        switch (t.kind) {
        case MON_TOK_NUMBER: out += "N" + std::to_string(t.value); break;
        case MON_TOK_RADIX: out += "R" + std::to_string(t.value); break;
        case MON_TOK_MEMSPACE: out += "S" + std::to_string(t.value); break;
        case MON_TOK_LABEL: out += "L" + t.text; break;
        case MON_TOK_STRING: out += "\"" + t.text + "\""; break;
        case MON_TOK_FILENAME: out += "F" + t.text; break;
        case MON_TOK_REST: out += "[" + t.text + "]"; break;
        case MON_TOK_WORD: out += "W" + t.text; break;
        case MON_TOK_ON_OFF: out += "O" + std::to_string(t.value); break;
        case MON_TOK_LOAD_STORE: out += "LS" + std::to_string(t.value); break;
        case MON_TOK_IF: out += "if"; break;
        case MON_TOK_REG_NAME: out += "RN" + std::to_string(t.value); break;
        case MON_TOK_REGISTER: out += "REG" + std::to_string(t.value); break;
        case MON_TOK_COMPARE: out += "CMP" + std::to_string(t.value); break;
        case MON_TOK_MNEMONIC: out += "M" + t.text; break;
        case MON_TOK_ASM_REG: out += "AR" + std::to_string(t.value); break;
        case MON_TOK_SEMICOLON: out += ";"; break;
        // The value is an index into the command table. Printing the name found there shows what
        // an abbreviation stands for: "x" gives "CMDexit".
        case MON_TOK_COMMAND: out += std::string("CMD") + mon_cmd_array[t.value].name; break;
        case MON_TOK_BAD_COMMAND: out += "BAD" + t.text; break;
        // Operators and punctuation carry their character as the value and are printed as that
        // character.
        default: out += std::string(1, static_cast<char>(t.value)); break;
        }
    }
}

}  // namespace

// A prefix fixes the base; bare digits use the radix only if they fit it. With octal set, 0777 is
// 511 but 089 falls back to decimal 89. With binary set, 0777 is 511 too, because of its leading
// zero. BD is a number under every radix, while B alone is the radix letter.
TEST(MonLex, BareDigitsTakeTheirBaseFromTheRadixAndTheirDigits)
{
    const struct {
        const char *text;
        const char *hex, *dec, *oct, *bin;
    } cases[] = {
        {"100", "N256", "N100", "N64", "N4"},
        {"$100", "N256", "N256", "N256", "N256"},
        {"1010", "N4112", "N1010", "N520", "N10"},
        {"0777", "N1911", "N777", "N511", "N511"},
        {"089", "N137", "N89", "N89", "N89"},
        {"BD", "N189", "N189", "N189", "N189"},
        {"B", "R4", "R4", "R4", "R4"},
        {"D H O", "R2 R1 R3", "R2 R1 R3", "R2 R1 R3", "R2 R1 R3"},
        {"+99 %101 &17", "N99 N5 N15", "N99 N5 N15", "N99 N5 N15", "N99 N5 N15"},
        {"c:1000", "S1 N4096", "S1 N1000", "S1 N512", "S1 N8"},
        {"C:0 8:1 9:a", "S1 N0 S2 N1 S3 N10", "S1 N0 S2 N1 S3 N10", "S1 N0 S2 N1 S3 N10",
         "S1 N0 S2 N1 S3 N10"},
        {".loop", "L.loop", "L.loop", "L.loop", "L.loop"},
        {"#a", "# N10", "# N10", "# N10", "# N10"},
    };
    for (const auto &c : cases) {
        // The order has to follow the radix numbers 1 to 4: hexadecimal, decimal, octal, binary.
        const char *expected[] = {c.hex, c.dec, c.oct, c.bin};
        for (int radix = 1; radix <= 4; radix++) {
            EXPECT_EQ(tokens(c.text, MON_LEX_ARGS, radix), expected[radix - 1]) << c.text << " radix " << radix;
        }
    }
}

// The same letters mean different things by condition. In assembler text a bare "a" is a register
// but "#a" is 10, and in "dec dec" the second word is the number $DEC, 3564. An unclosed quote is
// no string: it comes out alone and the letters after it singly, with e as 14. A number too large
// for 64 bits with sign stops at 9223372036854775807.
TEST(MonLex, EachConditionReadsItsOwnTokens)
{
    const struct {
        int condition;
        const char *text;
        const char *tokens;
    } cases[] = {
        {MON_LEX_ARGS, "on off toggle load store", "O1 O0 O2 LS0 LS1"},
        {MON_LEX_ARGS, "\"a b;c\" \"open", "\"a b;c\" \" o p N14 n"},
        {MON_LEX_ARGS, "1+2-(3)", "N1 + N2 - ( N3 )"},
        {MON_LEX_ARGS, "$123456789abcdef0123", "N9223372036854775807"},
        {MON_LEX_ARGS, "1000 if .A == 1 && .PC", "N4096 if REG0 CMP1 N1 CMP7 REG3"},
        {MON_LEX_COND, ".X!=.Y || (.SP<=2)", "REG1 CMP2 REG2 CMP8 ( REG4 CMP6 N2 )"},
        {MON_LEX_REGLIST, "A = 10, PC=c000", "RN0 = N16 , RN3 = N49152"},
        {MON_LEX_REGLIST, "a", "a"},
        {MON_LEX_REST, "  m 1000 ;x  ", "[m 1000 ;x  ]"},
        {MON_LEX_FILENAME, "\"x.prg\" 1000", "Fx.prg N4096"},
        {MON_LEX_FILENAME, "9: \"lab\"", "S3 Flab"},
        {MON_LEX_BANK, "c: ram; m", "S1 Wram ; CMDm"},
        {MON_LEX_CPU, "Z80", "WZ80"},
        {MON_LEX_ASM, "lda #a : asl a", "Mlda # N10 : Masl AR0"},
        {MON_LEX_ASM, "lda ($10),y", "Mlda ( N16 ) , AR8"},
        {MON_LEX_ASM, "ld (bc),a", "Mld ( AR10 ) , AR0"},
        {MON_LEX_ASM, "dec dec", "Mdec N3564"},
        {MON_LEX_COMMAND, "m1000;x;", "CMDm N4096 ; CMDexit ;"},
        {MON_LEX_COMMAND, "exit;m", "CMDexit ; CMDm"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tokens(c.text, c.condition, MON_RADIX_HEX), c.tokens) << c.text;
    }
}

// The prefix is the length of the abbreviation that matched, telling the caller where the
// arguments begin: 2 for "tr1000". It is 0 when the whole word was a command, as for "sc". "m "
// gives 1, since the blank keeps it from matching whole.
TEST(MonLex, CommandWordsAreLookedUpWholeThenByTheLastAbbreviation)
{
    const struct {
        const char *word;
        const char *command;  // null: unknown
        size_t prefix;
    } cases[] = {
        {"m1000", "m", 1},   {"M", "m", 0},         {"x;", "exit", 1},   {"del5", "delete", 3},
        {"tr1000", "trace", 2}, {"cond1", "condition", 4}, {"?", "help", 0}, {"MC", "mc", 0},
        {"t1000", "move", 1}, {"HELP", "help", 0},   {"sc", "screen", 0}, {"qq", nullptr, 0},
        {"m ", "m", 1}, {"zz", "step", 1},
    };
    for (const auto &c : cases) {
        // No row expects 99, so a lookup that leaves the prefix unset is noticed.
        size_t prefix = 99;
        const int index = mon_find_command(c.word, std::string(c.word).size(), &prefix);
        if (c.command == nullptr) {
            EXPECT_EQ(index, -1) << c.word;
            // For an unknown word nothing is required of the prefix.
            continue;
        }
        // Ends the test on a failed lookup, because the next line would otherwise use -1 as an
        // index.
        ASSERT_GT(index, 0) << c.word;
        EXPECT_STREQ(mon_cmd_array[index].name, c.command) << c.word;
        EXPECT_EQ(prefix, c.prefix) << c.word;
    }
}
