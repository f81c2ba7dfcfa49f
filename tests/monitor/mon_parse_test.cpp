// The grammar: what each form hands to its command, the errors with their
// carets, expressions and conditions, and which commands end a line.
#include <string>
#include <vector>

#include "monitor/mon_fixture.h"
#include "monitor/mon_parse.h"

using Calls = std::vector<std::string>;

// The fixture's handlers write each call down as text, and the cases compare these notes.
// Addresses appear as five hex digits, the first being the space: 0 when the line names none, 1
// for the computer, 2 and 3 for drives 8 and 9, and 40000 when no address was given.
TEST_F(MonitorTest, FormsHandTheirArgumentsToTheCommands)
{
    // Numbers without a prefix are hex, so "A = 10" hands over 16, but the track and sector of
    // "br" are decimal. A word in a data list is stored low byte first, 1234 as 34 12. In the "cp"
    // notes the last field tells the kinds apart: 0000 for break, 1000 for trace, 0010 for a store
    // watch and 0110 for a plain one. The second number of "step" and "next" tells whether a count
    // was typed.
    const struct {
        const char *line;
        Calls calls;
    } cases[] = {
        {"m", {"m 1 40000 40000"}},
        {"m1000", {"m 1 01000 40000"}},
        {"M 9:1000 9:10ff", {"m 1 31000 310ff"}},
        {"m D 10 20", {"m 2 00010 00020"}},
        {"i c:0400", {"m 0 10400 40000"}},
        {"d .PC", {"d 01000 40000"}},
        {"d", {"d 40000 40000"}},
        {"break", {"list"}},
        {"break 1000 2000", {"cp 01000 02000 0000"}},
        {"tr1000", {"cp 01000 40000 1000"}},
        {"watch store d020", {"cp 0d020 40000 0010"}},
        {"w 8:0", {"cp 20000 40000 0110"}},
        {"break 1000 if .A == 1", {"cp 01000 40000 0000", "cond 7 [r0 == 1]"}},
        {"cond1 if .X != $10", {"cond 1 [r1 != 16]"}},
        {"del5", {"del 5"}},
        {"delete", {"del -1"}},
        {"ignore 10 2+1", {"ignore 10 3"}},
        {"ignore 3", {"ignore 3 1"}},
        {"command 2 \"m 1000; x\"", {"command 2 [m 1000; x]"}},
        {"r", {"r"}},
        {"r A = 10, PC = c000", {"r 0=16 3=49152"}},
        {"bank", {"bank 0 -"}},
        {"bank 9: ram", {"bank 3 ram"}},
        {"l \"file.prg\"", {"load file.prg 40000 0"}},
        {"bl \"x\" c:2000", {"load x 12000 1"}},
        {"br 18 0", {"br 18 0 40000"}},  // track and sector in decimal
        {"br $12 10 1010", {"br 18 10 01010"}},
        {"br 18 1+1 c000", {"br 18 2 0c000"}},
        {"@ i0:  ", {"@ [i0:  ]"}},
        {"f 1000 10ff 1 \"ab\" 1234", {"fill 01000 010ff 01 61 62 34 12"}},
        {"z", {"step 1 0"}},
        {"z 3", {"step 3 1"}},
        {"n 2*2", {"next 4 1"}},
        {"ret", {"return"}},
        {"~ 1; m 2000", {"m 1 02000 40000"}},
        {"; ;m", {"m 1 40000 40000"}},
    };
    // Gives the ".PC" case a known value, $1000.
    mon_interfaces[1]->cpu_regs->pc = 0x1000;
    for (const auto &c : cases) {
        mon_test_calls().clear();
        // Commands such as "z" and "ret" leave this set, so it is cleared before each line.
        mon_exit_value = 0;
        EXPECT_EQ(mon_parse_line(c.line), 0) << c.line << "\n" << output();
        EXPECT_EQ(mon_test_calls(), c.calls) << c.line;
        // Drops what a line printed, such as the value from "~ 1", so that it does not turn up in
        // the message of a later case.
        output();
    }
}

// One line per reason; the caret stands under the token, counted from the
// start of the line also after a ";".
TEST_F(MonitorTest, ErrorsShowTheReasonTheLineAndACaret)
{
    // Columns count from 0. For "m 1000 gx" the caret is at 7, under the g. Where something is
    // missing at the end, it stands one past the last character: "fill 1000" has nine characters
    // and the column is 9.
    const struct {
        const char *line;
        const char *reason;
        int column;
    } cases[] = {
        {"qq", "ERROR -- Bad command:\n", 0},
        {"zz", "ERROR -- Unexpected token:\n", 1},
        {"enable x", "ERROR -- Checkpoint number expected:\n", 7},
        {"disable $5", "ERROR -- Checkpoint number expected:\n", 8},
        {"x 5", "ERROR -- Unexpected token:\n", 2},
        {"m 1000 gx", "ERROR -- Unexpected token:\n", 7},
        {"~ (1+2", "ERROR -- ')' expected:\n", 6},
        {"break 1000 if .A ==", "ERROR -- Compare operation missing an operand:\n", 19},
        {"cond 1 if (.A == 1", "ERROR -- ')' expected:\n", 18},
        {"load foo", "ERROR -- Expecting a filename:\n", 5},
        {"save \"\" 1000 1001", "ERROR -- Expecting a filename:\n", 5},
        {"m 10000", "ERROR -- Address too large:\n", 2},
        {"m $123456789abcdef0123", "ERROR -- Address too large:\n", 2},
        {"command 1 x", "ERROR -- Expecting a string.\n", 10},
        {"m .nowhere", "ERROR -- Found an undefined label.\n", 2},
        {"fill 1000", "ERROR -- Wrong syntax:\n", 9},
        {"r a = 1", "ERROR -- Unexpected token:\n", 2},
        {"z 0", "ERROR -- Wrong syntax:\n", 2},
        {"next 1-2", "ERROR -- Wrong syntax:\n", 5},
        {"brmon", "ERROR -- Wrong syntax:\n", 5},
        {"~ 1; m 10000", "ERROR -- Address too large:\n", 7},
        {"~ 1;qq", "ERROR -- Bad command:\n", 4},
    };
    for (const auto &c : cases) {
        mon_test_calls().clear();
        EXPECT_EQ(mon_parse_line(c.line), -1) << c.line;
        std::string out = output();
        // A search from the right that may start no later than position 0 is a test for a prefix.
        // These lines print the value of "~ 1" first, which is cut off so that the same comparison
        // serves for all cases.
        if (std::string(c.line).rfind("~ 1;", 0) == 0) {
            ASSERT_EQ(out.rfind("+1\n", 0), 0u) << out;  // the command before the error ran
            out = out.substr(out.find("ERROR"));
        }
        // The line is echoed with two blanks in front, so the caret is moved by the same two.
        EXPECT_EQ(out, std::string(c.reason) + "  " + c.line + "\n" + std::string(c.column, ' ') + "  ^\n")
            << c.line;
        // No handler has run, although some lines are sound up to the error: "break 1000 if .A =="
        // must not leave a checkpoint without its condition.
        EXPECT_TRUE(mon_test_calls().empty()) << c.line;
    }
}

TEST_F(MonitorTest, ExpressionsBindAndGroupAndDivisionByZeroGivesOne)
{
    // 8-2-1 and 8/2/2 show the grouping from the left; from the right they would give 7 and 8. In
    // "+10 + +10" the leading plus marks a decimal number, hence 20 and not 32. Results stay
    // within 32 signed bits: the oversized constant stops at 2147483647 and the subtraction at
    // -2147483648, printed behind the fixed plus sign.
    const struct {
        const char *expr;
        const char *value;
    } cases[] = {
        {"1+2*3", "+7"}, {"(1+2)*3", "+9"}, {"8-2-1", "+5"}, {"8/2/2", "+2"}, {"7/0", "+1"},
        {"+10 + +10", "+20"}, {"$ffffffffffffffffffff", "+2147483647"}, {"0-$7fffffff-$7fffffff", "+-2147483648"},
    };
    for (const auto &c : cases) {
        mon_parse_line((std::string("~ ") + c.expr).c_str());
        const std::string out = output();
        // "~" prints its value in four radices; the first line is the decimal one and enough here.
        EXPECT_EQ(out.substr(0, out.find('\n')), c.value) << c.expr;
    }
}

TEST_F(MonitorTest, ConditionOperatorsShareOnePrecedenceAndGroupFromTheLeft)
{
    // Square brackets stand for an operator with its two sides, round ones for parentheses that
    // were typed. Without parentheses ".A == 1 && .X == 2" compares the result of the && with 2,
    // so a condition on two registers has to bracket both comparisons.
    const struct {
        const char *cond;
        const char *tree;
    } cases[] = {
        {".A == 1 && .X == 2", "[[[r0 == 1] && r1] == 2]"},
        {"(.A == 1) && (.X == 2)", "[([r0 == 1]) && ([r1 == 2])]"},
        {".PC >= $1000 || .SP < 10", "[[[r3 >= 4096] || r4] < 16]"},
        {"1 == 2 == 3", "[[1 == 2] == 3]"},
    };
    for (const auto &c : cases) {
        mon_test_calls().clear();
        mon_parse_line((std::string("condition 3 if ") + c.cond).c_str());
        EXPECT_EQ(mon_test_calls(), Calls{std::string("cond 3 ") + c.tree}) << c.cond << output();
    }
}

// The commands that leave the monitor end their line; nothing after an
// error runs, not even a "quit".
TEST_F(MonitorTest, LeavingCommandsAndErrorsEndTheLine)
{
    // The value is 1 for going back to the running program, 2 for "quit" and 0 for staying. A
    // trailing "m" that ran would add a call to the count. "until" without an address does not
    // leave, so there the "m" does run and makes two calls.
    const struct {
        const char *line;
        int exit_value;
        size_t calls;  // handler calls
    } cases[] = {
        {"exit; m", 1, 0},      {"x;m", 1, 0},        {"g 2000; m", 1, 0}, {"z; m", 1, 1},
        {"n; m", 1, 1},         {"ret; m", 1, 1},     {"until 1000; m", 1, 1}, {"quit; m", 2, 0},
        {"m 1000 gx", 0, 0},    {"qq quit", 0, 0},    {"m 1000 x; quit", 0, 0}, {"until; m", 0, 2},
    };
    for (const auto &c : cases) {
        mon_test_calls().clear();
        // The parser leaves the value of the last leaving command behind, so each case starts from
        // 0.
        mon_exit_value = 0;
        mon_parse_line(c.line);
        EXPECT_EQ(mon_exit_value, c.exit_value) << c.line;
        EXPECT_EQ(mon_test_calls().size(), c.calls) << c.line;
        output();
    }
    mon_exit_value = 0;
}

TEST_F(MonitorTest, DataListOverTwoHundredFiftyFiveBytesIsRefused)
{
    // 255 bytes is the longest list that is accepted.
    std::string line = "> 1000";
    for (int i = 0; i < 255; i++) {
        line += " 1";
    }
    mon_parse_line(line.c_str());
    EXPECT_EQ(mon_test_calls(), Calls{"> 01000 len 255"});
    mon_test_calls().clear();
    output();

    // A byte, a word and a string each take the full list over the limit, to 256 or 257 bytes, so
    // the limit has to hold for all three kinds of item.
    const struct {
        std::string extra;
    } cases[] = {{" 2"}, {" 1234"}, {" \"ab\""}};
    for (const auto &c : cases) {
        // The output is the message alone: no echo of the line, no caret, and no "+1" from the "~
        // 1" behind it.
        mon_parse_line((line + c.extra + "; ~ 1").c_str());
        EXPECT_EQ(output(), "Data list too long.\n") << c.extra;
        EXPECT_TRUE(mon_test_calls().empty());
        // The bytes gathered before the refusal are dropped, or the next list would start behind
        // them.
        EXPECT_EQ(mon_data_len, 0);
    }
    // One string too long for an empty list is refused as well.
    mon_parse_line(("f 0 1 \"" + std::string(256, 'x') + "\"").c_str());
    EXPECT_EQ(output(), "Data list too long.\n");
}

// The operand encoding: mode << 16 | value, $100000 for values that no
// immediate or zero-page indirect form takes.
TEST_F(MonitorTest, InstructionOperandsAreEncodedByMode)
{
    // For "lda #$12" the mode is 2 and the value $12, which makes 020012. "#$123" does not fit a
    // byte and becomes 120123. The size of the value picks between zero page and absolute: 12
    // gives mode 3, 1234 gives mode 6. A lone "a" is the register after "asl" but the number $0A
    // after "#" or in "(a),y".
    const struct {
        const char *ins;
        const char *call;
    } cases[] = {
        {"nop", "asm nop 000000"},           {"asl a", "asm asl 010000"},
        {"ASL A", "asm ASL 010000"},         {"lda #$12", "asm lda 020012"},
        {"lda #$123", "asm lda 120123"},     {"lda #a", "asm lda 02000a"},
        {"lda 12", "asm lda 030012"},        {"lda 1234", "asm lda 061234"},
        {"lda $12,x", "asm lda 040012"},     {"lda $1234,X", "asm lda 071234"},
        {"ldx $12,y", "asm ldx 050012"},     {"lda $1234,y", "asm lda 081234"},
        {"jmp ($1234)", "asm jmp 091234"},   {"lda ($12,x)", "asm lda 0a0012"},
        {"lda ($1234,x)", "asm lda 1a1234"}, {"lda ($12),y", "asm lda 0b0012"},
        {"lda ($123),y", "asm lda 1b0123"},  {"lda (a),y", "asm lda 0b000a"},
        {"bne .PC", "asm bne 061000"},       {"ld (bc)", "asm ld 1c0000"},
        {"ld ($1234),hl", "asm ld 0e1234"},  {"push bc", "asm push 180000"},
        {"ld e", "asm ld 140000"},
    };
    // The "bne .PC" case takes its operand from here.
    mon_interfaces[1]->cpu_regs->pc = 0x1000;
    for (const auto &c : cases) {
        mon_test_calls().clear();
        mon_parse_line((std::string("a c:2000 ") + c.ins).c_str());
        EXPECT_EQ(mon_test_calls(), Calls{c.call}) << c.ins << output();
        // An "a" line with a single instruction leaves assembler mode on, and the mode is cleared
        // below so that it does not carry over to the next case.
        EXPECT_EQ(mon_asm_mode, 1) << c.ins;
        EXPECT_EQ(mon_asm_address, 0x12000u);
        mon_asm_mode = 0;
    }
    // An operand of five digits, an index form that does not exist, a register that cannot index,
    // and an open parenthesis. After a refusal assembler mode must be off.
    const char *refused[] = {"lda $10000", "lda ($12,y)", "lda $12,a", "lda ("};
    for (const char *ins : refused) {
        mon_parse_line((std::string("a 2000 ") + ins).c_str());
        EXPECT_NE(output().find("ERROR -- "), std::string::npos) << ins;
        EXPECT_EQ(mon_asm_mode, 0) << ins;
    }
}

TEST_F(MonitorTest, AssemblerModeTakesOneInstructionALineUntilAnEmptyLine)
{
    // Without an instruction the command just turns the mode on, and the prompt becomes the
    // address to assemble at.
    EXPECT_EQ(lines({"a 1000"}), ".1000  ");
    mon_asm_address = 0x11003;  // as the assembler would leave it
    EXPECT_EQ(lines({"lda #1"}), ".1003  ");
    EXPECT_EQ(lines({"m"}), ".1003  ");  // an instruction as any other
    // An error ends assembler mode, as the return of the normal prompt shows.
    EXPECT_EQ(lines({"lda #"}), "ERROR -- Wrong syntax:\n  lda #\n       ^\n(C:$0000) ");
    // A list turns assembler mode off; Enter then repeats the whole line.
    EXPECT_EQ(lines({"a 1000 nop : nop : rts", ""}), "(C:$0000) (C:$0000) ");
    // "m" was noted as an instruction, the faulty "lda #" left no note, and the three instructions
    // of the list appear twice because of the repeat.
    EXPECT_EQ(mon_test_calls(), (Calls{"asm lda 020001", "asm m 000000", "asm nop 000000", "asm nop 000000",
                                       "asm rts 000000", "asm nop 000000", "asm nop 000000", "asm rts 000000"}));
    // Here the empty line ends the mode and does not repeat the command before it.
    lines({"a 1000", ""});
    EXPECT_EQ(mon_asm_mode, 0);
}
