// The grammar of the monitor language, read by recursive descent over the
// scanner of mon_lex.
#include "monitor/mon_parse.h"

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/console.h"
#include "monitor/mon.h"
#include "monitor/mon_command.h"
#include "monitor/mon_lex.h"

namespace {

// Runs one line of monitor commands. mon_parse_line() cuts the text at its first newline and gives
// it to a parser_t, whose run() takes the commands in turn. For each, command() or instruction()
// reads the operands through address(), expr(), cond() and the like, and run() calls the resulting
// closure once the command is known to end there. Errors are thrown as parse_error and caught in
// mon_parse_line(), so a command with a syntax error does not run. Scanner and grammar share one
// token of lookahead, which any change of radix or scanner condition has to reckon with.
struct parse_error {
    const char *reason;
    int column;
    bool with_line;  // the line and the caret follow the reason
};

// Being noreturn, it can end a function that returns a value, as in factor() and cond_operand().
[[noreturn]] void fail(const char *reason, int column)
{
    throw parse_error{reason, column, true};
}

const char *const WRONG_SYNTAX = "Wrong syntax:\n";

// Saturates where a plain cast would truncate: 0x100000001 gives INT_MAX, not 1.
int clamp_int(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// value is the wrapped result of a checked operation and is used only when nothing overflowed.
// negative is the sign the true result would have had, and it picks the limit.
int64_t sat(bool overflow, int64_t value, bool negative)
{
    if (!overflow) {
        return value;
    }
    return negative ? INT64_MIN : INT64_MAX;
}

// A condition tree freed unless handed on.
struct cond_holder {
    mon_cond_node_t *node = nullptr;
    ~cond_holder() { mon_cond_free(node); }
    // Passes ownership to the caller and empties the holder, so a second call gives null.
    mon_cond_node_t *release()
    {
        mon_cond_node_t *n = node;
        node = nullptr;
        return n;
    }
};
using cond_ptr = std::unique_ptr<mon_cond_node_t, void (*)(mon_cond_node_t *)>;

// The braces value-initialise the node, so fields that cond() and cond_operand() leave alone are
// not indeterminate.
cond_ptr new_node()
{
    return cond_ptr(new mon_cond_node_t{}, mon_cond_free);
}

// One parser serves one line. tok_ is the lookahead token and counts only while have_ is set; lx_
// has then already moved past it. The grammar methods throw parse_error and have no failure value
// to be checked.
class parser_t {
public:
    explicit parser_t(const char *line) : shown_(line)
    {
        mon_lex_start(&lx_, shown_ + "\n", MON_LEX_COMMAND, mon_default_radix);
    }

    int run();

private:
    // The reference is to tok_, which the next scan overwrites, so methods that still need a token
    // after reading on keep a copy.
    const mon_token_t &peek()
    {
        if (!have_) {
            tok_ = mon_lex_next(&lx_);
            have_ = true;
        }
        return tok_;
    }
    mon_token_t take()
    {
        peek();
        have_ = false;
        return tok_;
    }
    bool peek_is(int kind) { return peek().kind == kind; }
    bool peek_char(char c) { return peek().kind == MON_TOK_CHAR && peek().value == c; }
    void expect_char(char c, const char *reason = WRONG_SYNTAX)
    {
        if (!peek_char(c)) {
            fail(reason, peek().column);
        }
        take();
    }
    // A start condition of the parser's choice for the tokens from here on.
    void set_condition(int condition)
    {
        // The held token was scanned under the old condition, so the scanner goes back to its
        // column and reads it again. This relies on column being the token's offset in the scanned
        // text. run() calls in with nothing held; the rewind matters for the block commands.
        if (have_) {
            lx_.pos = static_cast<size_t>(tok_.column);
            have_ = false;
        }
        mon_lex_set_condition(&lx_, condition);
    }
    // A ':' does not end a command; it separates the instructions of an assemble command.
    bool at_command_end() { return peek_is(MON_TOK_END) || peek_is(MON_TOK_SEMICOLON); }

    // Has to accept the same first tokens as address(), because the optional forms decide by it
    // whether an address was given.
    bool address_next()
    {
        const int k = peek().kind;
        return k == MON_TOK_MEMSPACE || k == MON_TOK_NUMBER || k == MON_TOK_LABEL;
    }
    MON_ADDR address();
    // Once the first token fits, the address is no longer optional: a number above $FFFF throws
    // and does not give MON_BAD_ADDR.
    MON_ADDR optional_address() { return address_next() ? address() : MON_BAD_ADDR; }
    int label_value(const mon_token_t &t);
    int64_t expr();
    int64_t term();
    int64_t factor();
    // These are the tokens that factor() can start with.
    bool expr_next() { return peek_is(MON_TOK_NUMBER) || peek_char('('); }
    cond_ptr cond();
    cond_ptr cond_operand(bool first);
    int checknum();
    void data_list();
    std::string filename();
    int optional_space()
    {
        return peek_is(MON_TOK_MEMSPACE) ? static_cast<int>(take().value) : MON_SPACE_DEFAULT;
    }
    int instruction(std::string *mnemonic);
    int asm_value();

    std::function<void()> command(const mon_token_t &word, bool *ends_line);

    std::string shown_;
    mon_lexer_t lx_;
    mon_token_t tok_;
    bool have_ = false;
};

int parser_t::label_value(const mon_token_t &t)
{
    // A negative result means there is no such label. Of other results the low 16 bits are kept,
    // and the caller supplies the memory space.
    const int a = mon_label_handlers.address_by_label(MON_SPACE_DEFAULT, t.text.c_str());
    if (a < 0) {
        throw parse_error{"Found an undefined label.\n", t.column, true};
    }
    return a & 0xffff;
}

// Takes a number, a label, or a memory space followed by a number. A label after a memory space is
// a syntax error.
MON_ADDR parser_t::address()
{
    mon_token_t t = peek();
    int space = MON_SPACE_DEFAULT;
    if (t.kind == MON_TOK_MEMSPACE) {
        take();
        space = static_cast<int>(t.value);
        t = peek();
        if (t.kind != MON_TOK_NUMBER) {
            fail(WRONG_SYNTAX, t.column);
        }
    }
    if (t.kind == MON_TOK_LABEL && space == MON_SPACE_DEFAULT) {
        take();
        return mon_new_addr(space, static_cast<unsigned>(label_value(t)));
    }
    if (t.kind != MON_TOK_NUMBER) {
        fail(WRONG_SYNTAX, t.column);
    }
    take();
    // Tested at 64 bits, before the cast: $100000001 would otherwise become address 1.
    if (t.value > 0xffff) {
        fail("Address too large:\n", t.column);
    }
    return mon_new_addr(space, static_cast<unsigned>(t.value));
}

// Works from left to right, so 10-3-2 is 5. To see that no operator follows, it peeks one token
// past the expression, and that token stays held.
int64_t parser_t::expr()
{
    int64_t v = term();
    while (peek_char('+') || peek_char('-')) {
        const bool plus = take().value == '+';
        const int64_t r = term();
        int64_t out;
        const bool over = plus ? __builtin_add_overflow(v, r, &out) : __builtin_sub_overflow(v, r, &out);
        // A sum can overflow downwards only when r is negative, a difference only when r is
        // positive.
        v = sat(over, out, plus ? r < 0 : r > 0);
    }
    return v;
}

int64_t parser_t::term()
{
    int64_t v = factor();
    while (peek_char('*') || peek_char('/')) {
        const bool times = take().value == '*';
        const int64_t r = factor();
        if (times) {
            int64_t out;
            const bool over = __builtin_mul_overflow(v, r, &out);
            v = sat(over, out, (v < 0) != (r < 0));
        } else if (r == 0) {
            // Division by zero gives 1 and no error: 7/0*5 is 5.
            v = 1;
        } else if (v == INT64_MIN && r == -1) {
            // The one quotient that does not fit in 64 bits; the division itself would be
            // undefined.
            v = INT64_MAX;
        } else {
            v /= r;
        }
    }
    return v;
}

// There is no unary sign, so an expression that begins with a '-' token is a syntax error.
// Parentheses go back to expr(), which is how they override the precedence of term().
int64_t parser_t::factor()
{
    if (peek_is(MON_TOK_NUMBER)) {
        return take().value;
    }
    if (peek_char('(')) {
        take();
        const int64_t v = expr();
        expect_char(')', "')' expected:\n");
        return v;
    }
    fail(WRONG_SYNTAX, peek().column);
}

// The comparison operators all bind alike and to the left: A op1 B op2 C becomes ((A op1 B) op2
// C), and other groupings need parentheses. The left tree stays in a cond_ptr while the right one
// is read, so an error there frees it.
cond_ptr parser_t::cond()
{
    cond_ptr node = cond_operand(true);
    while (peek_is(MON_TOK_COMPARE)) {
        const int op = static_cast<int>(take().value);
        cond_ptr right = cond_operand(false);
        cond_ptr parent = new_node();
        parent->operation = op;
        // Released only now that the parent exists, so each subtree has an owner at every step.
        parent->child1 = node.release();
        parent->child2 = right.release();
        node = std::move(parent);
    }
    return node;
}

cond_ptr parser_t::cond_operand(bool first)
{
    const mon_token_t t = peek();
    if (t.kind == MON_TOK_NUMBER || t.kind == MON_TOK_REGISTER) {
        take();
        cond_ptr leaf = new_node();
        if (t.kind == MON_TOK_NUMBER) {
            leaf->value = clamp_int(t.value);
        } else {
            leaf->is_reg = 1;
            // The default memory space is fixed at parse time and stored above bit 15, so the
            // condition keeps it when the default device changes later. Space 1 and register 3
            // give 0x10003.
            leaf->reg_num = mon_default_memspace << 16 | static_cast<int>(t.value);
        }
        return leaf;
    }
    if (t.kind == MON_TOK_CHAR && t.value == '(') {
        take();
        cond_ptr inner = cond();
        expect_char(')', "')' expected:\n");
        // Marks the root of the subtree, which may be a single leaf, as in (5).
        inner->is_parenthesized = 1;
        return inner;
    }
    // first only chooses the message; an operand is required in both cases.
    fail(first ? WRONG_SYNTAX : "Compare operation missing an operand:\n", t.column);
}

// Goes by the token's spelling, not its value: with hexadecimal as the default radix, 10 still
// means checkpoint 10, and 1a is refused.
int parser_t::checknum()
{
    const mon_token_t t = peek();
    bool digits = t.kind == MON_TOK_NUMBER && !t.text.empty();
    for (char c : t.text) {
        digits = digits && c >= '0' && c <= '9';
    }
    if (!digits) {
        fail("Checkpoint number expected:\n", t.column);
    }
    take();
    return clamp_int(mon_lex_bare_number(t.text, MON_RADIX_DECIMAL));
}

// Fills the monitor's shared data buffer during parsing; the closures of the write, fill and hunt
// commands carry addresses but no data. Clearing it first drops what an earlier command left. At
// least one item is required.
void parser_t::data_list()
{
    mon_clear_data();
    bool any = false;
    while (peek_is(MON_TOK_NUMBER) || peek_is(MON_TOK_STRING)) {
        const mon_token_t t = take();
        const int r = t.kind == MON_TOK_NUMBER ? mon_add_data_byte(t.value)
                                                : mon_add_data_string(t.text.c_str());
        if (r < 0) {
            throw parse_error{"Data list too long.\n", t.column, false};
        }
        any = true;
    }
    if (!any) {
        fail(WRONG_SYNTAX, peek().column);
    }
}

std::string parser_t::filename()
{
    if (!peek_is(MON_TOK_FILENAME)) {
        fail("Expecting a filename:\n", peek().column);
    }
    return take().text;
}

// A number or label of an operand.
int parser_t::asm_value()
{
    // Has the same 16-bit limit as address(), but takes no memory space.
    const mon_token_t t = peek();
    if (t.kind == MON_TOK_LABEL) {
        take();
        return label_value(t);
    }
    if (t.kind != MON_TOK_NUMBER) {
        fail(WRONG_SYNTAX, t.column);
    }
    take();
    if (t.value > 0xffff) {
        fail("Address too large:\n", t.column);
    }
    return static_cast<int>(t.value);
}

// One instruction: its mnemonic and operand (mode << 16 | value). Values
// too large for an immediate or zero-page indirect operand are marked so
// that no opcode takes them.
int parser_t::instruction(std::string *mnemonic)
{
    constexpr int too_large = 0x100000;
    if (!peek_is(MON_TOK_MNEMONIC)) {
        fail(WRONG_SYNTAX, peek().column);
    }
    *mnemonic = take().text;
    const mon_token_t t = peek();
    // A mnemonic alone gives mode 0 and value 0. The ':' counts as an end here because an assemble
    // command chains its instructions with it.
    if (at_command_end() || peek_char(':')) {
        return 0;
    }
    // value has to fit in 16 bits, which asm_value() sees to. Mode 7 with $1234 gives 0x71234.
    auto mode = [](int m, int value) { return m << 16 | value; };
    // X and Y alone are no operand. The arithmetic rests on the order of the MON_ASM_REG values:
    // those from AF on count up from mode 23, the remaining ones from mode 17 at B, so the AF test
    // has to come first.
    auto reg_mode = [&](const mon_token_t &r) {
        switch (r.value) {
        case MON_ASM_REG_A:
            return mode(1, 0);
        case MON_ASM_REG_X:
        case MON_ASM_REG_Y:
            fail(WRONG_SYNTAX, r.column);
        case MON_ASM_REG_SP:
            return mode(27, 0);
        default:
            break;
        }
        if (r.value >= MON_ASM_REG_AF) {
            return mode(23 + static_cast<int>(r.value - MON_ASM_REG_AF), 0);
        }
        return mode(17 + static_cast<int>(r.value - MON_ASM_REG_B), 0);
    };
    // Takes the register that must follow a comma. Callers peek at it beforehand, to have its
    // column should it be the wrong one.
    auto index_reg = [&]() {
        const mon_token_t r = peek();
        if (r.kind != MON_TOK_ASM_REG) {
            fail(WRONG_SYNTAX, r.column);
        }
        take();
        return static_cast<int>(r.value);
    };
    if (t.kind == MON_TOK_ASM_REG) {
        take();
        return reg_mode(t);
    }
    if (t.kind == MON_TOK_CHAR && t.value == '#') {
        take();
        const int v = asm_value();
        return mode(2, v) | (v > 0xff ? too_large : 0);
    }
    if (t.kind == MON_TOK_CHAR && t.value == '(') {
        take();
        const mon_token_t r = peek();
        // A register from BC on is a whole operand in parentheses, with modes from 28 up in
        // register order. Lower ones go on to asm_value(), which rejects them.
        if (r.kind == MON_TOK_ASM_REG && r.value >= MON_ASM_REG_BC) {
            take();
            expect_char(')', "')' expected:\n");
            return mode(28 + static_cast<int>(r.value - MON_ASM_REG_BC), 0);
        }
        const int v = asm_value();
        const int big = v > 0xff ? too_large : 0;
        if (peek_char(',')) {
            take();
            const mon_token_t x = peek();
            if (index_reg() != MON_ASM_REG_X) {
                fail(WRONG_SYNTAX, x.column);
            }
            expect_char(')', "')' expected:\n");
            return mode(10, v) | big;
        }
        expect_char(')', "')' expected:\n");
        if (!peek_char(',')) {
            // No size mark here, as a plain indirect operand may be a full 16-bit address.
            return mode(9, v);
        }
        take();
        const mon_token_t r2 = peek();
        // The register after the closing parenthesis settles the mode: ($fb),y gives 0xb00fb.
        switch (index_reg()) {
        case MON_ASM_REG_Y:
            return mode(11, v) | big;
        case MON_ASM_REG_A:
            return mode(13, v);
        case MON_ASM_REG_HL:
            return mode(14, v);
        default:
            fail(WRONG_SYNTAX, r2.column);
        }
    }
    const int v = asm_value();
    // The value decides, not the digits typed: $0012 is mode 3 and $0100 is mode 6. Each absolute
    // mode is the zero-page one plus 3.
    const bool zp = v <= 0xff;
    if (!peek_char(',')) {
        return mode(zp ? 3 : 6, v);
    }
    take();
    const mon_token_t r = peek();
    switch (index_reg()) {
    case MON_ASM_REG_X:
        return mode(zp ? 4 : 7, v);
    case MON_ASM_REG_Y:
        return mode(zp ? 5 : 8, v);
    default:
        fail(WRONG_SYNTAX, r.column);
    }
}

// Reads the operands of one command and returns the closure that carries it out. The lambdas
// capture by value, which for the references cmd, brk and lab copies the handler table itself, so
// a closure does not depend on this call's locals. *ends_line tells run() to drop the rest of the
// line afterwards.
std::function<void()> parser_t::command(const mon_token_t &word, bool *ends_line)
{
    mon_command_handlers_t &cmd = mon_command_handlers;
    mon_checkpoint_handlers_t &brk = mon_checkpoint_handlers;
    mon_label_handlers_t &lab = mon_label_handlers;
    const int id = mon_cmd_array[word.value].token;
    *ends_line = false;
    // An absent count is 1. With at_least_one, 0 or less is a syntax error at the start of the
    // expression, hence the column taken before expr() reads on.
    auto count = [&](bool at_least_one) {
        if (!expr_next()) {
            return 1;
        }
        const int column = peek().column;
        const int n = clamp_int(expr());
        if (at_least_one && n < 1) {
            fail(WRONG_SYNTAX, column);
        }
        return n;
    };
    switch (id) {
    case MON_CMD_CONVERT: {
        const int v = clamp_int(expr());
        return [=] { mon_print_convert(v); };
    }
    case MON_CMD_PRINT: {
        const int v = clamp_int(expr());
        return [=] { cmd.print(v); };
    }
    case MON_CMD_WRITE_DATA: {
        const MON_ADDR a = address();
        data_list();
        return [=] { cmd.write_data(a); };
    }
    case MON_CMD_FILL:
    case MON_CMD_HUNT: {
        const MON_ADDR s = address();
        const MON_ADDR e = address();
        data_list();
        return [=] { (id == MON_CMD_FILL ? cmd.fill : cmd.hunt)(s, e); };
    }
    case MON_CMD_MOVE:
    case MON_CMD_COMPARE: {
        const MON_ADDR s = address();
        const MON_ADDR e = address();
        const MON_ADDR d = address();
        return [=] { (id == MON_CMD_MOVE ? cmd.move : cmd.compare)(s, e, d); };
    }
    case MON_CMD_DISK:
    case MON_CMD_SYSTEM:
    case MON_CMD_CD: {
        if (!peek_is(MON_TOK_REST)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        const std::string text = take().text;
        auto f = id == MON_CMD_DISK ? cmd.disk_command : id == MON_CMD_SYSTEM ? cmd.system : cmd.cd;
        // The closure holds its own copy of the text, so the pointer stays valid throughout the
        // call.
        return [=] { f(text.c_str()); };
    }
    case MON_CMD_HELP: {
        if (!peek_is(MON_TOK_REST)) {
            return [] { mon_cmd_help(nullptr); };
        }
        const std::string text = take().text;
        return [=] { mon_cmd_help(text.c_str()); };
    }
    case MON_CMD_NOT_YET:
        return [=] { cmd.not_yet(); };
    case MON_CMD_ASSEMBLE: {
        const MON_ADDR a = address();
        // The words that follow have to scan as mnemonics. Nothing after the address has been
        // peeked yet, so none of them was read under the ordinary condition.
        set_condition(MON_LEX_ASM);
        struct ins_t {
            std::string mnemonic;
            int operand;
        };
        std::vector<ins_t> list;
        // The instructions are all parsed before the first is assembled, so an error in the third
        // means that none is. A ':' must be followed by another instruction.
        while (!at_command_end()) {
            if (!list.empty()) {
                expect_char(':');
            }
            ins_t ins;
            ins.operand = instruction(&ins.mnemonic);
            list.push_back(ins);
        }
        return [=] {
            mon_start_assemble_mode(a);
            for (const ins_t &ins : list) {
                mon_asm_handlers.assemble_instruction(ins.mnemonic.c_str(), ins.operand);
            }
            // With one instruction or none, the mode is left as the calls above set it; a longer
            // list switches it off.
            if (list.size() > 1) {
                mon_asm_mode = 0;
            }
        };
    }
    case MON_CMD_DISASSEMBLE: {
        const MON_ADDR s = optional_address();
        // Without a start there can be no end, so no second address is looked for.
        const MON_ADDR e = mon_addr_is_bad(s) ? MON_BAD_ADDR : optional_address();
        return [=] { mon_asm_handlers.disassemble_range(s, e); };
    }
    case MON_CMD_MEMORY: {
        // -1 stands for no radix given, and the default is then looked up when the closure runs.
        // After an explicit radix the address is mandatory.
        int radix = -1;
        MON_ADDR s = MON_BAD_ADDR, e = MON_BAD_ADDR;
        if (peek_is(MON_TOK_RADIX)) {
            radix = static_cast<int>(take().value);
            s = address();
            e = optional_address();
        } else if (address_next()) {
            s = address();
            e = optional_address();
        }
        return [=] { cmd.display_memory(radix < 0 ? mon_default_radix : radix, s, e); };
    }
    case MON_CMD_MEMORY_CHARS:
    case MON_CMD_MEMORY_SPRITES:
    case MON_CMD_TEXT: {
        const MON_ADDR s = optional_address();
        const MON_ADDR e = mon_addr_is_bad(s) ? MON_BAD_ADDR : optional_address();
        if (id == MON_CMD_TEXT) {
            return [=] { cmd.display_memory(0, s, e); };
        }
        return [=] { (id == MON_CMD_MEMORY_CHARS ? cmd.display_chars : cmd.display_sprites)(s, e); };
    }
    case MON_CMD_BREAK:
    case MON_CMD_UNTIL:
    case MON_CMD_TRACE:
    case MON_CMD_WATCH: {
        int load = 0, store = 0;
        bool need_address = false;
        if (id == MON_CMD_WATCH) {
            // A watch covers loads and stores unless one of them is named, and naming one makes
            // the address mandatory.
            load = store = 1;
            if (peek_is(MON_TOK_LOAD_STORE)) {
                const bool is_store = take().value == 1;
                load = is_store ? 0 : 1;
                store = is_store ? 1 : 0;
                need_address = true;
            }
        }
        // For all four commands, a missing address means listing the checkpoints.
        if (!need_address && !address_next()) {
            return [=] { brk.list_checkpoints(); };
        }
        const MON_ADDR s = address();
        const MON_ADDR e = optional_address();
        // std::function needs a copyable callable, while the tree must have a single owner, so
        // copies of the closure share one holder.
        auto holder = std::make_shared<cond_holder>();
        // After the other three commands an "if" stays unread, and run() rejects it as an
        // unexpected token.
        if (id == MON_CMD_BREAK && peek_is(MON_TOK_IF)) {
            take();
            holder->node = cond().release();
        }
        *ends_line = id == MON_CMD_UNTIL;
        const int trace = id == MON_CMD_TRACE;
        const int temporary = id == MON_CMD_UNTIL;
        return [=] {
            const int n = brk.add_checkpoint(s, e, trace, load, store, temporary);
            // The tree is handed over only when a checkpoint was made; otherwise the holder frees
            // it along with the closure.
            if (holder->node != nullptr && n > 0) {
                brk.set_condition(n, holder->release());
            }
        };
    }
    case MON_CMD_ENABLE:
    case MON_CMD_DISABLE: {
        const int n = checknum();
        return [=] { brk.switch_checkpoint(id == MON_CMD_ENABLE, n); };
    }
    case MON_CMD_IGNORE: {
        const int n = checknum();
        const int c = count(false);
        return [=] { brk.set_ignore_count(n, c); };
    }
    case MON_CMD_DELETE: {
        // -1 stands for no number given. Any other token stays unread and fails in run().
        const int n = peek_is(MON_TOK_NUMBER) ? checknum() : -1;
        return [=] { brk.delete_checkpoint(n); };
    }
    case MON_CMD_CONDITION: {
        const int n = checknum();
        if (!peek_is(MON_TOK_IF)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        take();
        auto holder = std::make_shared<cond_holder>();
        holder->node = cond().release();
        return [=] { brk.set_condition(n, holder->release()); };
    }
    case MON_CMD_COMMAND: {
        const int n = checknum();
        if (!peek_is(MON_TOK_STRING)) {
            fail("Expecting a string.\n", peek().column);
        }
        const std::string text = take().text;
        return [=] { brk.set_command(n, text.c_str()); };
    }
    case MON_CMD_STEP:
    case MON_CMD_NEXT: {
        // Asked before count() consumes the number, so that the handler can tell a bare step from
        // "step 1".
        const bool given = expr_next();
        const int c = count(true);
        *ends_line = true;
        return [=] { (id == MON_CMD_STEP ? brk.step : brk.next)(c, given); };
    }
    case MON_CMD_RETURN:
        *ends_line = true;
        return [=] { brk.step_return(); };
    case MON_CMD_UP:
    case MON_CMD_DOWN: {
        const int c = count(false);
        return [=] { (id == MON_CMD_UP ? cmd.up : cmd.down)(c); };
    }
    case MON_CMD_SIDEFX: {
        // -1 tells the handler that neither on nor off was given.
        const int v = peek_is(MON_TOK_ON_OFF) ? static_cast<int>(take().value) : -1;
        return [=] { mon_cmd_sidefx(v); };
    }
    case MON_CMD_RADIX: {
        const int v = peek_is(MON_TOK_RADIX) ? static_cast<int>(take().value) : 0;
        return [=] { mon_cmd_radix(v); };
    }
    case MON_CMD_DEVICE: {
        if (!peek_is(MON_TOK_MEMSPACE)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        const int space = static_cast<int>(take().value);
        return [=] { cmd.device(space); };
    }
    case MON_CMD_EXIT:
        *ends_line = true;
        return [] { mon_cmd_exit(); };
    case MON_CMD_QUIT:
        *ends_line = true;
        return [] { mon_cmd_quit(); };
    case MON_CMD_GOTO: {
        const MON_ADDR a = address();
        *ends_line = true;
        return [=] { mon_cmd_goto(a); };
    }
    case MON_CMD_IO:
        return [=] { cmd.io(); };
    case MON_CMD_SCREEN:
        return [=] { cmd.screen(); };
    case MON_CMD_REGISTERS: {
        std::vector<mon_reg_assign_t> list;
        // Without assignments the list is empty and the handler gets a count of 0. A comma has to
        // be followed by another assignment, so a trailing one is an error.
        while (peek_is(MON_TOK_REG_NAME)) {
            const int reg = static_cast<int>(take().value);
            expect_char('=');
            if (!peek_is(MON_TOK_NUMBER)) {
                fail(WRONG_SYNTAX, peek().column);
            }
            list.push_back({reg, clamp_int(take().value)});
            if (!peek_char(',')) {
                break;
            }
            take();
            if (!peek_is(MON_TOK_REG_NAME)) {
                fail(WRONG_SYNTAX, peek().column);
            }
        }
        return [=] { cmd.registers(list.data(), static_cast<int>(list.size())); };
    }
    case MON_CMD_BANK: {
        const int space = optional_space();
        // Kept apart from the text because the handler gets null, not an empty string, when no
        // bank is named.
        const bool named = peek_is(MON_TOK_WORD);
        const std::string name = named ? take().text : "";
        return [=] { cmd.bank(space, named ? name.c_str() : nullptr); };
    }
    case MON_CMD_CPU: {
        if (!peek_is(MON_TOK_WORD)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        const std::string type = take().text;
        return [=] { mon_asm_handlers.cpu_type(type.c_str()); };
    }
    case MON_CMD_LOAD_LABELS:
    case MON_CMD_SAVE_LABELS: {
        const int space = optional_space();
        const std::string file = filename();
        return [=] { (id == MON_CMD_LOAD_LABELS ? lab.load_labels : lab.save_labels)(space, file.c_str()); };
    }
    case MON_CMD_ADD_LABEL: {
        const MON_ADDR a = address();
        if (!peek_is(MON_TOK_LABEL)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        const std::string name = take().text;
        return [=] { lab.add_label(a, name.c_str()); };
    }
    case MON_CMD_DELETE_LABEL: {
        const int space = optional_space();
        if (!peek_is(MON_TOK_LABEL)) {
            fail(WRONG_SYNTAX, peek().column);
        }
        const std::string name = take().text;
        return [=] { lab.remove_label(space, name.c_str()); };
    }
    case MON_CMD_SHOW_LABELS: {
        const int space = optional_space();
        return [=] { lab.show_labels(space); };
    }
    case MON_CMD_LOAD:
    case MON_CMD_BLOAD: {
        const std::string file = filename();
        const MON_ADDR a = optional_address();
        return [=] { cmd.load(file.c_str(), a, id == MON_CMD_BLOAD); };
    }
    case MON_CMD_SAVE:
    case MON_CMD_BSAVE: {
        const std::string file = filename();
        const MON_ADDR s = address();
        const MON_ADDR e = address();
        return [=] { cmd.save(file.c_str(), s, e, id == MON_CMD_BSAVE); };
    }
    case MON_CMD_VERIFY: {
        const std::string file = filename();
        const MON_ADDR a = address();
        return [=] { cmd.verify(file.c_str(), a); };
    }
    case MON_CMD_BLOCK_READ:
    case MON_CMD_BLOCK_WRITE: {
        // Track and sector in decimal, as the drive counts them.
        lx_.radix = MON_RADIX_DECIMAL;
        // With hexadecimal as the default, 18 still means track 18 and not 24. No token is held at
        // this point, so the first number is already scanned in decimal.
        const int track = clamp_int(expr());
        const int sector = clamp_int(expr());
        // expr() had to peek past the sector for an operator, so an address there was scanned in
        // decimal. The radix has to be back before set_condition() rewinds to that token.
        lx_.radix = mon_default_radix;
        set_condition(MON_LEX_ARGS);  // the token after them under the radix again
        const MON_ADDR a = id == MON_CMD_BLOCK_READ ? optional_address() : address();
        return [=] { (id == MON_CMD_BLOCK_READ ? cmd.block_read : cmd.block_write)(track, sector, a); };
    }
    case MON_CMD_DUMP:
    case MON_CMD_UNDUMP:
    case MON_CMD_RECORD:
    case MON_CMD_PLAYBACK: {
        const std::string file = filename();
        auto f = id == MON_CMD_DUMP     ? cmd.dump
                 : id == MON_CMD_UNDUMP ? cmd.undump
                 : id == MON_CMD_RECORD ? cmd.record
                                        : cmd.playback;
        return [=] { f(file.c_str()); };
    }
    case MON_CMD_STOP:
        return [=] { cmd.stop(); };
    default:  // "brmon" has no form
        fail(WRONG_SYNTAX, peek().column);
    }
}

// Reads a whole command, checks that it ends, runs it and goes on to the next. Errors leave by
// exception, so the value returned is 0.
int parser_t::run()
{
    bool first = true;
    for (;;) {
        // Chosen anew for each command, since the one before may have begun or ended assembler
        // mode.
        set_condition(mon_asm_mode ? MON_LEX_ASM : MON_LEX_COMMAND);
        lx_.radix = mon_default_radix;  // a "radix" before on the line counts
        const mon_token_t t = peek();
        if (t.kind == MON_TOK_END) {
            // first is still set only if the line held neither a command nor a semicolon, so a
            // lone ';' leaves the mode on.
            if (first && mon_asm_mode) {
                mon_asm_mode = 0;  // an empty line ends assembler mode
            }
            return 0;
        }
        first = false;
        if (t.kind == MON_TOK_SEMICOLON) {
            take();
            continue;
        }
        std::function<void()> run_it;
        bool ends_line = false;
        // Here each command is a single instruction. Lists with ':' belong to the assemble
        // command, and a ':' after this one is an unexpected token.
        if (mon_asm_mode) {
            std::string mnemonic;
            const int operand = instruction(&mnemonic);
            run_it = [=] { mon_asm_handlers.assemble_instruction(mnemonic.c_str(), operand); };
        } else {
            if (t.kind != MON_TOK_COMMAND) {
                fail("Bad command:\n", t.column);
            }
            take();
            run_it = command(t, &ends_line);
        }
        if (!at_command_end()) {
            fail("Unexpected token:\n", peek().column);
        }
        // The terminator is consumed before the command runs, so no token scanned under the old
        // radix or mode is held while the command changes them.
        const bool last = take().kind == MON_TOK_END;
        run_it();
        // Whatever follows a step, goto or exit on the same line is dropped, as it is after a
        // command that leaves mon_exit_value nonzero.
        if (last || ends_line || mon_exit_value != 0) {
            return 0;
        }
    }
}

}  // namespace

// Null is treated as an empty line, so it too can end assembler mode. The text is kept here for
// the error display.
int mon_parse_line(const char *line)
{
    std::string text = line != nullptr ? line : "";
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        text.erase(nl);
    }
    parser_t parser(text.c_str());
    try {
        return parser.run();
    } catch (const parse_error &e) {
        console_mon_out("%s%s", e.with_line ? "ERROR -- " : "", e.reason);
        if (e.with_line) {
            console_mon_out("  %s\n", text.c_str());
            // Pads by the column and then by two more for the line's indent: column 3 puts the
            // caret under the fourth character.
            console_mon_out("%*s  ^\n", e.column, "");
        }
        // data_list() may have filled part of the buffer before the error, and the next command
        // must not find it there.
        mon_asm_mode = 0;
        mon_clear_data();
        return -1;
    }
}
