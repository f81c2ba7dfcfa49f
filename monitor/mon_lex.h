// The token rules of the monitor language: a scanner over one line whose
// start condition the parser chooses; some tokens change it themselves
// (a file name, "=", "," in a register list, "if").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum mon_lex_condition_t {
    MON_LEX_COMMAND,   // a command word
    MON_LEX_ARGS,      // arguments
    MON_LEX_FILENAME,  // a quoted file name, then arguments
    MON_LEX_REGLIST,   // register names and "="
    MON_LEX_VALUE,     // the value after "="; "," goes back to the register list
    MON_LEX_COND,      // a condition after "if"
    MON_LEX_REST,      // the rest of the line
    MON_LEX_BANK,      // a memory space prefix or a bank name
    MON_LEX_CPU,       // a processor type
    MON_LEX_ASM,       // an instruction
};

enum mon_token_kind_t {
    MON_TOK_END,        // the end of the line
    MON_TOK_SEMICOLON,
    MON_TOK_COMMAND,     // value: index into mon_cmd_array
    MON_TOK_BAD_COMMAND,
    MON_TOK_NUMBER,      // value; text: the digits as written
    MON_TOK_RADIX,       // H D O B: value 1-4
    MON_TOK_MEMSPACE,    // c: 8: 9:: value 1-3
    MON_TOK_LABEL,       // text with its dot
    MON_TOK_STRING,      // text without the quotes
    MON_TOK_FILENAME,    // text without the quotes
    MON_TOK_REST,        // text
    MON_TOK_WORD,        // a bank name or processor type: text
    MON_TOK_ON_OFF,      // on off toggle: value 1 0 2
    MON_TOK_LOAD_STORE,  // load store: value 0 1
    MON_TOK_IF,
    MON_TOK_REG_NAME,    // A X Y PC SP of the register list: value the register number
    MON_TOK_REGISTER,    // .A .X .Y .PC .SP: value the register number
    MON_TOK_COMPARE,     // value the operator 1-8
    MON_TOK_MNEMONIC,    // text
    MON_TOK_ASM_REG,     // value one of mon_asm_reg_t
    MON_TOK_CHAR,        // value the character
};

// Registers of the assembler condition.
enum mon_asm_reg_t {
    MON_ASM_REG_A, MON_ASM_REG_B, MON_ASM_REG_C, MON_ASM_REG_D, MON_ASM_REG_E,
    MON_ASM_REG_H, MON_ASM_REG_L, MON_ASM_REG_X, MON_ASM_REG_Y,
    MON_ASM_REG_AF, MON_ASM_REG_BC, MON_ASM_REG_DE, MON_ASM_REG_HL, MON_ASM_REG_SP,
};

struct mon_token_t {
    int kind = MON_TOK_END;
    int64_t value = 0;
    std::string text;
    int column = 0;  // of the first character, from the start of the line
};

struct mon_lexer_t {
    std::string line;
    size_t pos = 0;
    int condition = MON_LEX_COMMAND;
    int radix = 1;                  // the default radix for bare digits
    bool after_operand = false;     // "+" then is an operator, not a sign of a number
    bool expect_mnemonic = false;   // assembler condition: a mnemonic comes next
    bool after_hash_or_paren = false;
};

void mon_lex_start(mon_lexer_t *lexer, const std::string &line, int condition, int radix);
// Chooses the start condition for the tokens from here on.
void mon_lex_set_condition(mon_lexer_t *lexer, int condition);
mon_token_t mon_lex_next(mon_lexer_t *lexer);

// The number that a digit run stands for under the radix (1-4), the way the
// arguments condition guesses a bare one; saturates at INT64_MAX.
int64_t mon_lex_bare_number(const std::string &digits, int radix);
