// The token rules of the monitor language.
#include "monitor/mon_lex.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "monitor/mon.h"
#include "monitor/mon_command.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The cast keeps bytes above 0x7f from reaching the ctype functions as negative values, which is
// undefined behaviour.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The first character after a label's dot. A ":" counts both here and later in the name, so one
// written directly against a label becomes part of it and does not separate instructions.
bool is_label_start(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '?' ||
           c == '@';
}
bool is_label_char(char c) { return is_label_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Expects a hex digit of either case: "7" gives 7, "b" and "B" give 11. Other characters give
// meaningless values, so callers filter the run with a digit predicate first.
int digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Accumulates in 64 bits and saturates.
int64_t accumulate(const std::string &digits, int base)
{
    // Unsigned arithmetic with overflow checks, so a digit run of any length stops at the limit
    // instead of wrapping round to a small number.
    uint64_t v = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(digit_value(c)), &v)) {
            return INT64_MAX;
        }
    }
    // The sum can fit 64 unsigned bits and still exceed the signed range, so the limit is applied
    // once more here.
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

// Counts the characters from pos on that satisfy pred. It stops at the end of the string, so a pos
// at or past the end gives 0.
size_t run_length(const std::string &s, size_t pos, bool (*pred)(char))
{
    size_t n = 0;
    while (pos + n < s.size() && pred(s[pos + n])) {
        n++;
    }
    return n;
}

bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_word_char(char c) { return c != ' ' && c != '\t' && c != '\n' && c != ';'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A newline ends the line just as the end of the string does; text after it is never scanned.
bool at_end(const mon_lexer_t &lx) { return lx.pos >= lx.line.size() || lx.line[lx.pos] == '\n'; }

void skip_blanks(mon_lexer_t &lx)
{
    while (lx.pos < lx.line.size() && is_blank(lx.line[lx.pos])) {
        lx.pos++;
    }
}

// Every token but the end token is built here, and this is where the position moves past it. The
// column and text are taken first, so they describe the token's start.
mon_token_t make(mon_lexer_t &lx, int kind, size_t len, int64_t value = 0)
{
    mon_token_t t;
    t.kind = kind;
    t.value = value;
    t.column = static_cast<int>(lx.pos);
    t.text = lx.line.substr(lx.pos, len);
    lx.pos += len;
    return t;
}

// A number at the position: prefixed by "$", "%", "&" or "+" (the last only
// where no operand precedes), or a bare digit run; 0 when none.
size_t number_length(const mon_lexer_t &lx, int64_t *value, bool *has_letters)
{
    const std::string &s = lx.line;
    const size_t p = lx.pos;
    *has_letters = false;
    struct prefix_t {
        char c;
        bool (*pred)(char);
        int base;
    };
    constexpr prefix_t prefixes[] = {{'$', is_hex, 16}, {'%', is_bin, 2}, {'&', is_oct, 8}, {'+', is_dec, 10}};
    for (const prefix_t &pf : prefixes) {
        if (s[p] == pf.c) {
            // After an operand "+" is left to become a plain character: in "1+10" it is the
            // operator, while a leading "+10" is the decimal number 10 under any radix.
            if (pf.c == '+' && lx.after_operand) {
                return 0;
            }
            const size_t n = run_length(s, p + 1, pf.pred);
            // A prefix with no valid digit behind it is no number; "$" alone, or "%" before "2",
            // comes out as a single character token.
            if (n == 0) {
                return 0;
            }
            *value = accumulate(s.substr(p + 1, n), pf.base);
            return n + 1;
        }
    }
    // The run is taken as hex digits whatever the radix, so "12ab" stays one token;
    // mon_lex_bare_number then picks the base.
    const size_t n = run_length(s, p, is_hex);
    if (n == 0) {
        return 0;
    }
    const std::string digits = s.substr(p, n);
    for (char c : digits) {
        if (!is_dec(c)) {
            *has_letters = true;
        }
    }
    *value = mon_lex_bare_number(digits, lx.radix);
    return n;
}

// The space named by a two-character prefix such as "c:" or "8:", or 0 for none. Callers test the
// result as a condition, which works because 0 is the default space and no prefix names it.
int memspace_prefix(const mon_lexer_t &lx)
{
    const std::string &s = lx.line;
    if (lx.pos + 1 >= s.size() || s[lx.pos + 1] != ':') {
        return 0;
    }
    switch (s[lx.pos]) {
    case 'c':
    case 'C':
        return MON_SPACE_COMPUTER;
    case '8':
        return MON_SPACE_DISK8;
    case '9':
        return MON_SPACE_DISK9;
    default:
        return 0;
    }
}

// Matches the prefix only, case-sensitively, without checking that the word ends there. Near the
// end of the line compare sees a shorter piece and reports a mismatch.
bool starts_with(const mon_lexer_t &lx, const char *word)
{
    return lx.line.compare(lx.pos, std::strlen(word), word) == 0;
}

// The fallback of the argument, value and assembler conditions. It consumes at least one
// character, so scanning moves on even over input that fits no rule.
mon_token_t lex_number_or_char(mon_lexer_t &lx)
{
    int64_t value = 0;
    bool letters = false;
    const size_t n = number_length(lx, &value, &letters);
    if (n > 0) {
        return make(lx, MON_TOK_NUMBER, n, value);
    }
    const char c = lx.line[lx.pos];
    return make(lx, MON_TOK_CHAR, 1, static_cast<unsigned char>(c));
}

// Reads a command and sets the condition under which its arguments are scanned. An unknown word is
// consumed whole and leaves the condition at commands.
mon_token_t lex_command_word(mon_lexer_t &lx)
{
    // A ";" ends the word too: "exit;" is the command "exit".
    const size_t n = run_length(lx.line, lx.pos, [](char c) { return !is_blank(c) && c != '\n' && c != ';'; });
    size_t prefix = 0;
    const int index = mon_find_command(lx.line.c_str() + lx.pos, n, &prefix);
    if (index < 0) {
        return make(lx, MON_TOK_BAD_COMMAND, n);
    }
    // A non-zero prefix means that only the start of the word is the command. The token then
    // covers just that part, and the rest is scanned as arguments.
    mon_token_t t = make(lx, MON_TOK_COMMAND, prefix > 0 ? prefix : n, index);
    switch (mon_cmd_array[index].lexer_state) {
    case MON_ARGS_FILENAME:
        lx.condition = MON_LEX_FILENAME;
        break;
    case MON_ARGS_REGISTERS:
        lx.condition = MON_LEX_REGLIST;
        break;
    case MON_ARGS_REST:
        lx.condition = MON_LEX_REST;
        break;
    case MON_ARGS_BANK:
        lx.condition = MON_LEX_BANK;
        break;
    case MON_ARGS_CPU:
        lx.condition = MON_LEX_CPU;
        break;
    default:
        lx.condition = MON_LEX_ARGS;
        break;
    }
    return t;
}

// The order of the tests decides between readings: a space prefix comes before numbers, so
// "8:0300" gives a memory space and then 0300, not the number 8.
mon_token_t lex_args(mon_lexer_t &lx)
{
    const std::string &s = lx.line;
    const char c = s[lx.pos];
    if (const int space = memspace_prefix(lx)) {
        return make(lx, MON_TOK_MEMSPACE, 2, space);
    }
    // D and B are also hex digits, so a longer hex run is a number: "D" alone selects a radix,
    // "D020" is an address. H and O are not hex digits and always match when upper case.
    if (std::strchr("HDOB", c) != nullptr && run_length(s, lx.pos, is_hex) <= 1) {
        constexpr const char *names = "HDOB";
        return make(lx, MON_TOK_RADIX, 1, std::strchr(names, c) - names + 1);
    }
    if (c == '.' && lx.pos + 1 < s.size() && is_label_start(s[lx.pos + 1])) {
        return make(lx, MON_TOK_LABEL, 1 + run_length(s, lx.pos + 1, is_label_char));
    }
    struct keyword_t {
        const char *word;
        int kind;
        int value;
    };
    // None of these words starts with a hex digit, so testing them before numbers cannot take a
    // number's first character.
    constexpr keyword_t keywords[] = {{"toggle", MON_TOK_ON_OFF, 2}, {"off", MON_TOK_ON_OFF, 0},
                                      {"on", MON_TOK_ON_OFF, 1},     {"load", MON_TOK_LOAD_STORE, 0},
                                      {"store", MON_TOK_LOAD_STORE, 1}, {"if", MON_TOK_IF, 0}};
    for (const keyword_t &k : keywords) {
        if (starts_with(lx, k.word)) {
            if (k.kind == MON_TOK_IF) {
                lx.condition = MON_LEX_COND;
            }
            return make(lx, k.kind, std::strlen(k.word), k.value);
        }
    }
    if (c == '"') {
        const size_t close = s.find('"', lx.pos + 1);
        // The closing quote must come before any newline; with no newline find gives npos, which
        // is larger than any position. An unclosed quote falls through to a plain character.
        if (close != std::string::npos && s.find('\n', lx.pos) > close) {
            mon_token_t t = make(lx, MON_TOK_STRING, close - lx.pos + 1);
            // The quotes go only after make has moved the position past both of them; the column
            // still points at the opening quote.
            t.text = t.text.substr(1, t.text.size() - 2);
            return t;
        }
    }
    return lex_number_or_char(lx);
}

mon_token_t lex_value(mon_lexer_t &lx, bool condition)
{
    const std::string &s = lx.line;
    const char c = s[lx.pos];
    if (c == '.') {
        constexpr struct {
            const char *name;
            int reg;
        } regs[] = {{".PC", MON_REG_PC}, {".SP", MON_REG_SP}, {".A", MON_REG_A}, {".X", MON_REG_X}, {".Y", MON_REG_Y}};
        for (const auto &r : regs) {
            if (starts_with(lx, r.name)) {
                return make(lx, MON_TOK_REGISTER, std::strlen(r.name), r.reg);
            }
        }
    }
    // Two-character operators stand before their one-character beginnings, or ">=" would be read
    // as ">" followed by "=". Testing them before numbers also keeps "&&" apart from the octal
    // prefix "&".
    constexpr struct {
        const char *op;
        int value;
    } ops[] = {{"==", 1}, {"!=", 2}, {">=", 5}, {"<=", 6}, {"&&", 7}, {"||", 8}, {">", 3}, {"<", 4}};
    for (const auto &o : ops) {
        if (starts_with(lx, o.op)) {
            return make(lx, MON_TOK_COMPARE, std::strlen(o.op), o.value);
        }
    }
    // In a register assignment the comma starts the next pair, as in "A=1,X=2". After "if" there
    // is no register list to return to, so it stays an ordinary character.
    if (c == ',' && !condition) {
        lx.condition = MON_LEX_REGLIST;
        return make(lx, MON_TOK_CHAR, 1, ',');
    }
    return lex_number_or_char(lx);
}

mon_token_t lex_reglist(mon_lexer_t &lx)
{
    constexpr struct {
        const char *name;
        int reg;
    } regs[] = {{"PC", MON_REG_PC}, {"SP", MON_REG_SP}, {"A", MON_REG_A}, {"X", MON_REG_X}, {"Y", MON_REG_Y}};
    for (const auto &r : regs) {
        if (starts_with(lx, r.name)) {
            return make(lx, MON_TOK_REG_NAME, std::strlen(r.name), r.reg);
        }
    }
    // Only the condition changes here; the "=" itself is still returned below as a character, and
    // the token after it is read as a value.
    if (lx.line[lx.pos] == '=') {
        lx.condition = MON_LEX_VALUE;
    }
    return make(lx, MON_TOK_CHAR, 1, static_cast<unsigned char>(lx.line[lx.pos]));
}

// Splits an instruction into mnemonic, registers, labels, numbers and punctuation. Two flags carry
// context between calls: whether a mnemonic is due, and whether the last token was "#" or "(".
mon_token_t lex_asm(mon_lexer_t &lx)
{
    const std::string &s = lx.line;
    const char c = s[lx.pos];
    if (lx.expect_mnemonic) {
        lx.expect_mnemonic = false;
        lx.after_hash_or_paren = false;
        int fixed = 0;
        // The processor's handler may claim a longer fixed text as the mnemonic. Without one, or
        // when it returns 0, the run of letters is used.
        if (mon_asm_handlers.fixed_form_length != nullptr) {
            fixed = mon_asm_handlers.fixed_form_length(s.c_str() + lx.pos);
        }
        if (fixed > 0) {
            return make(lx, MON_TOK_MNEMONIC, static_cast<size_t>(fixed));
        }
        if (const size_t n = run_length(s, lx.pos, is_alpha)) {
            return make(lx, MON_TOK_MNEMONIC, n);
        }
    }
    // The flag is saved before being set for the next token, because it applies to one token only.
    const bool after = lx.after_hash_or_paren;
    lx.after_hash_or_paren = c == '#' || c == '(';
    // A ":" separates instructions on one line, so a mnemonic is expected again after it.
    if (c == ':') {
        lx.expect_mnemonic = true;
    }
    if (c == '#' || c == '(' || c == ':' || c == ',' || c == ')') {
        return make(lx, MON_TOK_CHAR, 1, static_cast<unsigned char>(c));
    }
    // Only a whole word of one or two characters can be a register. "a0" matches none and becomes
    // the number $a0, but "bc" is the register pair although it is also valid hex.
    const size_t word = run_length(s, lx.pos, is_alnum);
    if (word == 1 || word == 2) {
        constexpr struct {
            const char *name;
            int reg;
        } regs[] = {{"AF", MON_ASM_REG_AF}, {"BC", MON_ASM_REG_BC}, {"DE", MON_ASM_REG_DE},
                    {"HL", MON_ASM_REG_HL}, {"SP", MON_ASM_REG_SP}, {"A", MON_ASM_REG_A},
                    {"B", MON_ASM_REG_B},   {"C", MON_ASM_REG_C},   {"D", MON_ASM_REG_D},
                    {"E", MON_ASM_REG_E},   {"H", MON_ASM_REG_H},   {"L", MON_ASM_REG_L},
                    {"X", MON_ASM_REG_X},   {"Y", MON_ASM_REG_Y}};
        for (const auto &r : regs) {
            // Directly after "#" or "(" an "a" is a hex digit: "lda #a" loads 10, while "asl a"
            // names the accumulator. The other registers keep their meaning there, as in "(hl)".
            if (std::strlen(r.name) == word && strncasecmp(s.c_str() + lx.pos, r.name, word) == 0 &&
                !(after && r.reg == MON_ASM_REG_A)) {
                return make(lx, MON_TOK_ASM_REG, word, r.reg);
            }
        }
    }
    if (c == '.' && lx.pos + 1 < s.size() && is_label_start(s[lx.pos + 1])) {
        return make(lx, MON_TOK_LABEL, 1 + run_length(s, lx.pos + 1, is_label_char));
    }
    return lex_number_or_char(lx);
}

}  // namespace

// Letters force base 16 under any radix; otherwise the radix is a preference that gives way when
// the digits do not fit it.
int64_t mon_lex_bare_number(const std::string &digits, int radix)
{
    bool letters = false;
    bool octal = true;
    for (char c : digits) {
        if (!is_dec(c)) {
            letters = true;
        } else if (c > '7') {
            octal = false;
        }
    }
    if (letters || radix == MON_RADIX_HEX) {
        return accumulate(digits, 16);
    }
    // A leading 0 rules out binary. Under the binary radix "101" is 5, "0101" is read as octal 65,
    // and "19", which has a digit above 7, is decimal 19.
    bool binary = digits[0] == '1';
    for (char c : digits) {
        binary = binary && is_bin(c);
    }
    int base = 10;
    switch (radix) {
    case MON_RADIX_OCTAL:
        base = octal ? 8 : 10;
        break;
    case MON_RADIX_BINARY:
        base = binary ? 2 : octal ? 8 : 10;
        break;
    default:
        break;
    }
    return accumulate(digits, base);
}

void mon_lex_start(mon_lexer_t *lexer, const std::string &line, int condition, int radix)
{
    lexer->line = line;
    lexer->pos = 0;
    lexer->radix = radix;
    mon_lex_set_condition(lexer, condition);
}

// Keeps the position, so the parser can switch between two tokens. The context flags are reset
// here, unlike when a token changes the condition itself.
void mon_lex_set_condition(mon_lexer_t *lexer, int condition)
{
    lexer->condition = condition;
    lexer->after_operand = false;
    lexer->expect_mnemonic = condition == MON_LEX_ASM;
    lexer->after_hash_or_paren = false;
}

mon_token_t mon_lex_next(mon_lexer_t *lexer)
{
    mon_lexer_t &lx = *lexer;
    // Handled before the semicolon test, so the rest of the line may contain ";". With nothing
    // left, control falls through to the end token.
    if (lx.condition == MON_LEX_REST) {
        skip_blanks(lx);
        lx.condition = MON_LEX_ARGS;
        if (!at_end(lx)) {
            const size_t nl = lx.line.find('\n', lx.pos);
            const size_t end = nl == std::string::npos ? lx.line.size() : nl;
            return make(lx, MON_TOK_REST, end - lx.pos);
        }
    }
    skip_blanks(lx);
    // The position does not move, so further calls return the end token again.
    if (at_end(lx)) {
        mon_token_t t;
        t.kind = MON_TOK_END;
        t.column = static_cast<int>(lx.pos);
        return t;
    }
    // Outside the rest-of-line condition ";" starts a new command, whatever the previous one was
    // still expecting.
    if (lx.line[lx.pos] == ';') {
        lx.condition = MON_LEX_COMMAND;
        return make(lx, MON_TOK_SEMICOLON, 1, ';');
    }
    mon_token_t t;
    switch (lx.condition) {
    case MON_LEX_COMMAND:
        t = lex_command_word(lx);
        break;
    case MON_LEX_FILENAME:
        // Returns without changing the condition, so a quoted file name can still follow the space
        // prefix.
        if (const int space = memspace_prefix(lx)) {
            return make(lx, MON_TOK_MEMSPACE, 2, space);
        }
        lx.condition = MON_LEX_ARGS;
        if (lx.line[lx.pos] == '"') {
            const size_t close = lx.line.find('"', lx.pos + 1);
            // Empty quotes are not a file name; they go to lex_args, which returns them as an
            // empty string token.
            if (close != std::string::npos && close > lx.pos + 1 && lx.line.find('\n', lx.pos) > close) {
                t = make(lx, MON_TOK_FILENAME, close - lx.pos + 1);
                t.text = t.text.substr(1, t.text.size() - 2);
                break;
            }
        }
        t = lex_args(lx);
        break;
    case MON_LEX_REGLIST:
        t = lex_reglist(lx);
        break;
    case MON_LEX_VALUE:
    case MON_LEX_COND:
        t = lex_value(lx, lx.condition == MON_LEX_COND);
        break;
    case MON_LEX_BANK:
    case MON_LEX_CPU:
        // Only bank arguments may carry a space prefix. The condition stays as it is after the
        // prefix, so the bank name can follow.
        if (lx.condition == MON_LEX_BANK) {
            if (const int space = memspace_prefix(lx)) {
                return make(lx, MON_TOK_MEMSPACE, 2, space);
            }
        }
        t = make(lx, MON_TOK_WORD, run_length(lx.line, lx.pos, is_word_char));
        break;
    case MON_LEX_ASM:
        t = lex_asm(lx);
        break;
    default:
        t = lex_args(lx);
        break;
    }
    // Remembers whether this token ends an operand, which decides how number_length reads a
    // following "+". A closing parenthesis counts, so "(1)+2" adds.
    lx.after_operand = t.kind == MON_TOK_NUMBER || t.kind == MON_TOK_LABEL ||
                       t.kind == MON_TOK_REGISTER || (t.kind == MON_TOK_CHAR && t.value == ')');
    return t;
}
