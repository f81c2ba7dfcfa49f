// The monitor's disassembler and assembler: acme as the oracle of the 6510
// opcodes, disassembly then assembly of every opcode, the fit rules, the
// line formats with labels, "d" and the Z80 type.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/mon_assemble.h"
#include "monitor/mon_disassemble.h"
#include "monitor/mon_fixture.h"
#include "monitor/mon_label.h"

namespace {

using Bytes = std::vector<BYTE>;

class AsmTest : public MonitorTest {
protected:
    // The base class sets the monitor up first; only then are the handlers replaced by the real
    // assembler and disassembler, so that typed lines such as "a" and "d" reach the code under
    // test.
    void SetUp() override
    {
        MonitorTest::SetUp();
        mon_asm_handlers = {mon_disassemble_range, [](MON_ADDR a) { mon_disassemble_lines(a); },
                            mon_assemble_instruction, mon_cpu_type, mon_asm_fixed_form_length};
    }
    // The computer's memory space, number 1, shown as "C:" in the lines.
    std::array<BYTE, 0x10000> &ram() { return test_memory<1>::space.ram; }
    void poke(unsigned addr, const Bytes &bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++) {
            // Addresses wrap past $FFFF to $0000, here and in peek().
            ram()[(addr + i) & 0xffff] = bytes[i];
        }
    }
    Bytes peek(unsigned addr, size_t n)
    {
        Bytes b;
        for (size_t i = 0; i < n; i++) {
            b.push_back(ram()[(addr + i) & 0xffff]);
        }
        return b;
    }
    // The text of the instruction at the address.
    std::string text_at(unsigned addr, int *len = nullptr)
    {
        // Four bytes are read because a Z80 form with an ED prefix can be that long; the 6510
        // forms need three at most.
        const Bytes b = peek(addr, 4);
        return mon_disassemble_instruction(mon_new_addr(1, addr), b[0], b[1], b[2], len, b[3]);
    }
    // The mnemonic and operand of an instruction text ("A9 01      LDA #$01").
    static std::string instruction_of(const std::string &text) { return text.substr(11); }
};

class AsmWithDrivesTest : public AsmTest {
protected:
    // Set in the constructor, which googletest runs before SetUp(), so the flag is already there
    // when the set-up begins.
    AsmWithDrivesTest() { drives_ = true; }
};

std::string lower(std::string s)
{
    for (char &c : s) {
        // tolower() is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The monitor's names of the undocumented opcodes that acme calls otherwise.
const std::map<std::string, std::string> acme_names = {
    {"ISB", "isc"}, {"SHS", "tas"}, {"NOOP", "nop"},
};

TEST_F(AsmTest, DisassemblyOfEveryFormAcmeAssemblesGivesItsSourceLine)
{
    // Without acme there is no oracle, so the test is skipped, not failed.
    if (std::system("acme --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "acme is not installed";
    }
    const std::string src = std::string(ZEKO_SOURCE_DIR) + "/tests/monitor/opcodes.a";
    // The process number keeps test runs going on at the same time from sharing a file.
    const std::string bin = "/tmp/zeko_opcodes_" + std::to_string(getpid()) + ".bin";
    ASSERT_EQ(std::system(("acme -f plain -o " + bin + " " + src).c_str()), 0);
    std::ifstream in(bin, std::ios::binary);
    const Bytes code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(bin.c_str());
    poke(0x1000, code);

    std::vector<std::string> expected;
    std::ifstream source(src);
    for (std::string line; std::getline(source, line);) {
        // Instruction lines start with a tab; a "!" or "*" after it marks a directive or the
        // origin, which gives no instruction to compare.
        if (!line.empty() && line[0] == '\t' && line[1] != '!' && line[1] != '*') {
            expected.push_back(line.substr(1));
        }
    }
    std::set<int> seen;
    unsigned pc = 0x1000;
    // Walks the source lines and the machine code side by side. The disassembler's own length
    // moves pc, so a wrong length puts the following lines out of step, and the check of the end
    // address guards the whole walk.
    for (const std::string &want : expected) {
        SCOPED_TRACE(want);
        int len = 0;
        std::string ins = instruction_of(text_at(pc, &len));
        seen.insert(ram()[pc]);
        const size_t blank = ins.find(' ');
        std::string name = ins.substr(0, blank);
        std::string operand = blank == std::string::npos ? "" : ins.substr(blank);
        if (operand == " A") {
            operand.clear();  // acme writes the accumulator form without it
        }
        const auto alias = acme_names.find(name);
        name = alias != acme_names.end() ? alias->second : lower(name);
        EXPECT_EQ(name + lower(operand), want);
        pc += static_cast<unsigned>(len);
    }
    EXPECT_EQ(pc, 0x1000 + code.size());

    // What acme never generates, with the names the monitor gives them.
    const std::map<int, std::string> others = {
        {0x12, "JAM"},  {0x22, "JAM"},  {0x32, "JAM"},  {0x42, "JAM"},  {0x52, "JAM"},  {0x62, "JAM"},
        {0x72, "JAM"},  {0x92, "JAM"},  {0xb2, "JAM"},  {0xd2, "JAM"},  {0xf2, "JAM"},  {0x1a, "NOOP"},
        {0x3a, "NOOP"}, {0x5a, "NOOP"}, {0x7a, "NOOP"}, {0xda, "NOOP"}, {0xfa, "NOOP"}, {0x2b, "ANC #$12"},
        {0x34, "NOOP $12,X"}, {0x54, "NOOP $12,X"}, {0x74, "NOOP $12,X"}, {0xd4, "NOOP $12,X"},
        {0xf4, "NOOP $12,X"}, {0x3c, "NOOP $3412,X"}, {0x5c, "NOOP $3412,X"}, {0x7c, "NOOP $3412,X"},
        {0xdc, "NOOP $3412,X"}, {0xfc, "NOOP $3412,X"}, {0x44, "NOOP $12"}, {0x64, "NOOP $12"},
        {0x82, "NOOP #$12"}, {0x89, "NOOP #$12"}, {0xc2, "NOOP #$12"}, {0xe2, "NOOP #$12"},
        {0xeb, "USBC #$12"},
    };
    for (const auto &[op, want] : others) {
        SCOPED_TRACE(op);
        // No overlap with acme's forms here and 256 in total at the end: together the two lists
        // cover each opcode.
        EXPECT_EQ(seen.count(op), 0u);
        // The operand bytes $12 $34 read as $3412 in the three-byte forms.
        poke(0x3000, {static_cast<BYTE>(op), 0x12, 0x34});
        EXPECT_EQ(instruction_of(text_at(0x3000)), want);
        seen.insert(op);
    }
    EXPECT_EQ(seen.size(), 256u);
}

TEST_F(AsmTest, DisassemblyThenAssemblyOfEveryOpcodeGivesItsBytes)
{
    // Opcodes with the name and mode of an earlier one assemble as that one.
    const std::map<int, int> earlier = {
        {0x3a, 0x1a}, {0x5a, 0x1a}, {0x7a, 0x1a}, {0xda, 0x1a}, {0xfa, 0x1a}, {0x82, 0x80},
        {0x89, 0x80}, {0xc2, 0x80}, {0xe2, 0x80}, {0x44, 0x04}, {0x64, 0x04}, {0x34, 0x14},
        {0x54, 0x14}, {0x74, 0x14}, {0xd4, 0x14}, {0xf4, 0x14}, {0x3c, 0x1c}, {0x5c, 0x1c},
        {0x7c, 0x1c}, {0xdc, 0x1c}, {0xfc, 0x1c}, {0x2b, 0x0b}, {0x12, 0x02}, {0x22, 0x02},
        {0x32, 0x02}, {0x42, 0x02}, {0x52, 0x02}, {0x62, 0x02}, {0x72, 0x02}, {0x92, 0x02},
        {0xb2, 0x02}, {0xd2, 0x02}, {0xf2, 0x02},
    };
    // Each opcode is disassembled, its text is fed back through "a", and the bytes are compared.
    // $3a, for instance, shows as NOOP, and the assembler takes the first opcode of that name and
    // mode, $1a.
    for (int op = 0; op < 256; op++) {
        SCOPED_TRACE(op);
        const Bytes bytes = {static_cast<BYTE>(op), 0x12, 0x34};
        poke(0x1000, bytes);
        int len = 0;
        const std::string ins = instruction_of(text_at(0x1000, &len));
        // Overwritten so that the old bytes cannot pass for the assembler's result.
        poke(0x1000, {0xff, 0xff, 0xff});
        mon_process_line(("a 1000 " + ins).c_str());
        mon_process_line("");  // leaves assembler mode
        Bytes want(bytes.begin(), bytes.begin() + len);
        const auto it = earlier.find(op);
        if (it != earlier.end()) {
            want[0] = static_cast<BYTE>(it->second);
        }
        EXPECT_EQ(peek(0x1000, static_cast<size_t>(len)), want) << ins;
        // Assembling moves the dot address just past the instruction, by the length the
        // disassembler gave.
        EXPECT_EQ(mon_dot_address[1], mon_new_addr(1, 0x1000u + static_cast<unsigned>(len)));
    }
    // Covers the messages of all 256 rounds at once.
    EXPECT_EQ(output().find("not valid"), std::string::npos);
}

TEST_F(AsmTest, OperandsFitByTheRulesInTheirOrder)
{
    struct Case {
        const char *line;
        Bytes bytes;  // empty: refused
        const char *message;
    };
    const Case cases[] = {
        {"asl", {0x0a}, ""},
        {"ASL A", {0x0a}, ""},
        {"ror a", {0x6a}, ""},
        {"lsr A", {0x4a}, ""},
        {"lda a", {0xa5, 0x0a}, ""},  // the letter A as the number $0A
        {"jmp a", {0x4c, 0x0a, 0x00}, ""},
        {"lda #$12", {0xa9, 0x12}, ""},
        {"lda $0012", {0xa5, 0x12}, ""},
        {"lda $1234,y", {0xb9, 0x34, 0x12}, ""},
        {"ldx $12,y", {0xb6, 0x12}, ""},
        {"jmp ($1234)", {0x6c, 0x34, 0x12}, ""},
        {"lda ($12),y", {0xb1, 0x12}, ""},
        {"sta ($12,x)", {0x81, 0x12}, ""},
        {"sta $12,y", {}, "Instruction not valid.\n"},  // no widening to absolute
        {"lda #$100", {}, "Instruction not valid.\n"},
        {"lda ($1234,x)", {}, "Instruction not valid.\n"},
        {"lda ($1234),y", {}, "Instruction not valid.\n"},
        {"inx $12", {}, "Instruction not valid.\n"},
        {"foo", {}, "Instruction not valid.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        poke(0x2000, {0xff, 0xff, 0xff, 0xff});
        // Ends the mode left on by the former case, so that each line is typed at a fresh $2000.
        mon_asm_mode = 0;
        mon_start_assemble_mode(mon_new_addr(1, 0x2000));
        // Calling output() takes the text so far, here the first prompt, so that only the answer
        // to the line is compared.
        output();
        mon_process_line(c.line);
        const std::string out = output();
        if (c.bytes.empty()) {
            // A refused line writes nothing, keeps the address and shows the same prompt again
            // after its message.
            EXPECT_EQ(peek(0x2000, 3), (Bytes{0xff, 0xff, 0xff}));
            EXPECT_EQ(mon_asm_address, mon_new_addr(1, 0x2000));
            EXPECT_EQ(out, std::string(c.message) + ".2000  ");
        } else {
            EXPECT_EQ(peek(0x2000, c.bytes.size()), c.bytes);
            // The untouched byte after the instruction shows that no longer form was chosen, as
            // with "lda $0012", which goes by its value and takes the two-byte zero page form.
            EXPECT_EQ(ram()[0x2000 + c.bytes.size()], 0xff);
            const unsigned next = 0x2000 + static_cast<unsigned>(c.bytes.size());
            EXPECT_EQ(mon_asm_address, mon_new_addr(1, next));
            char prompt[16];
            std::snprintf(prompt, sizeof prompt, ".%04x  ", next);
            EXPECT_EQ(out, prompt);
        }
    }
}

// d counts from the branch itself, the offset byte from the instruction after it, so the byte is d
// - 2: -126 gives $80 and 129 gives $7f. Two distances beyond each end are tried and must leave
// memory alone.
TEST_F(AsmTest, BranchesReachFromMinus126ToPlus129)
{
    for (int d = -128; d <= 131; d++) {
        SCOPED_TRACE(d);
        const unsigned target = static_cast<unsigned>(0x1000 + d) & 0xffff;
        poke(0x1000, {0xff, 0xff});
        char line[32];
        std::snprintf(line, sizeof line, "a 1000 bne $%04x", target);
        output();
        mon_process_line(line);
        mon_process_line("");
        const std::string out = output();
        if (d >= -126 && d <= 129) {
            EXPECT_EQ(peek(0x1000, 2), (Bytes{0xd0, static_cast<BYTE>(d - 2)}));
            EXPECT_EQ(out.find("too large"), std::string::npos);
        } else {
            EXPECT_EQ(peek(0x1000, 2), (Bytes{0xff, 0xff}));
            EXPECT_EQ(out.rfind("Branch offset too large.\n", 0), 0u) << out;
        }
    }
    // Across $FFFF in 16 bits.
    mon_process_line("a fff0 bcc $0010");
    // The next instruction is at $fff2, and $0010 - $fff2 is $1e in 16 bits.
    EXPECT_EQ(peek(0xfff0, 2), (Bytes{0x90, 0x1e}));
}

TEST_F(AsmTest, LinesShowTheBytesTheMnemonicAndLabelsOfTheirOwnSpace)
{
    // The table shows where a label is used. A plain absolute operand also matches the label one
    // byte below, as .tab+1 for $1235, an indexed one only the exact address. Branches are worked
    // out from $1002: 0e gives $1010, which is .loop, and 80 gives $0f82.
    mon_add_label(mon_new_addr(1, 0x1234), ".tab");
    mon_add_label(mon_new_addr(1, 0x0012), ".zp");
    mon_add_label(mon_new_addr(1, 0x1010), ".loop");
    output();
    struct Case {
        Bytes bytes;
        const char *text;
    };
    const Case cases[] = {
        {{0x1a}, "1A         NOOP"},
        {{0xea}, "EA         NOP"},
        {{0x0a}, "0A         ASL A"},
        {{0xa9, 0x01}, "A9 01      LDA #$01"},
        {{0xa5, 0x12}, "A5 12      LDA $12"},  // no label for zero page
        {{0xb5, 0x12}, "B5 12      LDA .zp,X"},
        {{0xb6, 0x12}, "B6 12      LDX .zp,Y"},
        {{0xb6, 0x13}, "B6 13      LDX $13,Y"},
        {{0xad, 0x34, 0x12}, "AD 34 12   LDA .tab"},
        {{0xad, 0x35, 0x12}, "AD 35 12   LDA .tab+1"},
        {{0xad, 0x36, 0x12}, "AD 36 12   LDA $1236"},
        {{0xbd, 0x34, 0x12}, "BD 34 12   LDA .tab,X"},
        {{0xbd, 0x35, 0x12}, "BD 35 12   LDA $1235,X"},
        {{0x6c, 0x34, 0x12}, "6C 34 12   JMP (.tab)"},
        {{0xa1, 0x12}, "A1 12      LDA (.zp,X)"},
        {{0xb1, 0x12}, "B1 12      LDA (.zp),Y"},
        {{0xb1, 0x20}, "B1 20      LDA ($20),Y"},
        {{0xd0, 0x0e}, "D0 0E      BNE .loop"},
        {{0xd0, 0xfe}, "D0 FE      BNE $1000"},
        {{0x10, 0x80}, "10 80      BPL $0F82"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        poke(0x1000, c.bytes);
        EXPECT_EQ(text_at(0x1000), c.text);
    }
    // A labelled target assembles to its offset and shows its label line.
    mon_process_line("a 1000 bne .loop");
    mon_process_line("");
    EXPECT_EQ(peek(0x1000, 2), (Bytes{0xd0, 0x0e}));
    poke(0x1010, {0x60});
    output();
    // A listing takes in an instruction that starts just after the end. The BNE is two bytes, so
    // the next one starts at $1002, past that limit; the RTS is one byte, so $1011 is shown too.
    mon_process_line("d 1000 1000");
    mon_process_line("d 1010 1010");
    EXPECT_EQ(output(),
              ".C:1000   D0 0E      BNE .loop\n"
              "(C:$1002) "
              ".C:1010   .loop:\n"
              ".C:1010   60         RTS\n"
              ".C:1011   00         BRK\n"
              "(C:$1012) ");
}

TEST_F(AsmWithDrivesTest, DriveLinesShowTheDrivesLabels)
{
    // Same address and same bytes in both spaces, so that only the label differs. Each space has
    // its own dot address: listing the drive leaves the computer's at $0000, as the first prompt
    // shows.
    mon_add_label(mon_new_addr(1, 0x0300), ".cpu");
    mon_add_label(mon_new_addr(2, 0x0300), ".drive");
    test_memory<2>::space.ram[0x0300] = 0x4c;
    test_memory<2>::space.ram[0x0301] = 0x00;
    test_memory<2>::space.ram[0x0302] = 0x03;
    ram()[0x0300] = 0x4c;
    ram()[0x0301] = 0x00;
    ram()[0x0302] = 0x03;
    output();
    mon_process_line("d 8:0300 8:0300");
    mon_process_line("d c:0300 c:0300");
    EXPECT_EQ(output(),
              ".8:0300   .drive:\n"
              ".8:0300   4C 00 03   JMP .drive\n"
              "(C:$0000) "
              ".C:0300   .cpu:\n"
              ".C:0300   4C 00 03   JMP .cpu\n"
              "(C:$0303) ");
    EXPECT_EQ(mon_dot_address[2], mon_new_addr(2, 0x0303));
}

TEST_F(AsmTest, DisassemblyRangesAndTheDotAddress)
{
    // With NOP everywhere each instruction is one byte, so lines and addresses count alike.
    ram().fill(0xea);
    struct Case {
        const char *line;
        size_t lines;      // instruction lines shown
        unsigned first;    // their first address
        unsigned dot;      // the dot address afterwards
    };
    // Order matters, since the dot address carries over: "d" starts at the $1029 left by the line
    // before, and the last line, which shows nothing, leaves $1002 unchanged. For "d 2000 1000"
    // the distance wraps to $f000; the end itself and the one after it make $f002 lines.
    const Case cases[] = {
        {"d 1000", 41, 0x1000, 0x1029},  // 40 bytes and the one just after
        {"d", 41, 0x1029, 0x1052},       // goes on from the dot address
        {"d 1000 1000", 2, 0x1000, 0x1002},  // one instruction may start after the end
        {"d 1000 100f", 17, 0x1000, 0x1011},
        {"d fff0 000f", 33, 0xfff0, 0x0011},   // 32 bytes across $FFFF
        {"d 2000 1000", 0xf002, 0x2000, 0x1002},  // an end below the start wraps
        {"d 8:1000 9:1000", 0, 0, 0x1002},     // two spaces: nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        output();
        mon_process_line(c.line);
        const std::string out = output();
        EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines);
        if (c.lines > 0) {
            char first[32];
            std::snprintf(first, sizeof first, ".C:%04x   EA         NOP\n", c.first);
            EXPECT_EQ(out.rfind(first, 0), 0u);
        }
        EXPECT_EQ(mon_dot_address[1], mon_new_addr(1, c.dot));
    }
    // The dot address shows in the prompt.
    mon_process_line("d 1000 1001");
    const std::string out = output();
    // The prompt is the last ten characters.
    EXPECT_EQ(out.substr(out.size() - 10), "(C:$1003) ");
}

TEST_F(AsmTest, DriveSpacesWithoutADriveSayItOnceAndShowZeros)
{
    output();
    // Two instructions read several bytes from the absent drive, yet the message comes once. The
    // bytes read as 0, which is BRK.
    mon_process_line("d 8:1000 8:1000");
    EXPECT_EQ(output(),
              "True drive emulation not supported for this machine.\n"
              ".8:1000   00         BRK\n"
              ".8:1001   00         BRK\n"
              "(C:$0000) ");
}

TEST_F(AsmTest, ProcessorTypes)
{
    output();
    // The name 6510 is refused while 6502 is accepted; case does not matter, and an unknown name
    // keeps the type in force.
    mon_process_line("cpu 6510");
    EXPECT_EQ(output(), "Unknown CPU type `6510'\n(C:$0000) ");
    EXPECT_EQ(mon_cpu_is_z80, 0);
    mon_process_line("cpu Z80");
    EXPECT_EQ(mon_cpu_is_z80, 1);
    mon_process_line("cpu foo");
    EXPECT_EQ(mon_cpu_is_z80, 1);
    mon_process_line("CPU 6502");
    EXPECT_EQ(mon_cpu_is_z80, 0);
}

TEST_F(AsmTest, Z80FormsDisassembleAndAssemble)
{
    mon_cpu_type("z80");
    struct Case {
        const char *line;
        Bytes bytes;
        const char *text;
    };
    // Operands widen to the size of the form: #$12 in "ld bc" becomes 12 00. Where the mnemonic
    // itself contains (n) or (nn), as in "out (n),a $fe", that is literal text and the value
    // follows it. Relative jumps count from $1002, so 18 fe at $1000 jumps to itself.
    const Case cases[] = {
        {"nop", {0x00}, "00         NOP"},
        {"ld bc,#$1234", {0x01, 0x34, 0x12}, "01 34 12   LD BC, #$1234"},
        {"ld bc,#$12", {0x01, 0x12, 0x00}, "01 12 00   LD BC, #$0012"},
        {"ex af,af'", {0x08}, "08         EX AF,AF'"},
        {"ld a,(bc)", {0x0a}, "0A         LD A,(BC)"},
        {"ld a, b", {0x78}, "78         LD A, B"},
        {"ld a,a", {0x7f}, "7F         LD A, A"},
        {"ld a,(hl)", {0x7e}, "7E         LD A, (HL)"},
        {"ld a,#$05", {0x3e, 0x05}, "3E 05      LD A, #$05"},
        {"inc bc", {0x03}, "03         INC BC"},
        {"dec (hl)", {0x35}, "35         DEC (HL)"},
        {"pop af", {0xf1}, "F1         POP AF"},
        {"ld ($1234),a", {0x32, 0x34, 0x12}, "32 34 12   LD ($1234),A"},
        {"ld ($1234),hl", {0x22, 0x34, 0x12}, "22 34 12   LD ($1234),HL"},
        {"ld hl,($1234)", {0x2a, 0x34, 0x12}, "2A 34 12   LD HL, ($1234)"},
        {"jp $1234", {0xc3, 0x34, 0x12}, "C3 34 12   JP $1234"},
        {"jp $12", {0xc3, 0x12, 0x00}, "C3 12 00   JP $0012"},
        {"call nz,$1234", {0xc4, 0x34, 0x12}, "C4 34 12   CALL NZ, $1234"},
        {"jr $1000", {0x18, 0xfe}, "18 FE      JR $1000"},
        {"djnz $1010", {0x10, 0x0e}, "10 0E      DJNZ $1010"},
        {"ret pe", {0xe8}, "E8         RET PE"},
        {"rst $38", {0xff}, "FF         RST $38"},
        {"sub b", {0x90}, "90         SUB B"},
        {"out (n),a $fe", {0xd3, 0xfe}, "D3 FE      OUT (n),A $FE"},
        {"sbc hl,de", {0xed, 0x52}, "ED 52      SBC HL, DE"},
        {"ld bc,($1234)", {0xed, 0x4b, 0x34, 0x12}, "ED 4B 34 12 LD BC, ($1234)"},
        {"ld (nn),sp $1234", {0xed, 0x73, 0x34, 0x12}, "ED 73 34 12 LD (nn),SP $1234"},
        {"im 2", {0xed, 0x5e}, "ED 5E      IM 2"},
        {"ldir", {0xed, 0xb0}, "ED B0      LDIR"},
        {"in b,(c)", {0xed, 0x40}, "ED 40      IN B,(C)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        poke(0x1000, {0xff, 0xff, 0xff, 0xff, 0xff});
        mon_asm_mode = 0;
        mon_start_assemble_mode(mon_new_addr(1, 0x1000));
        output();
        mon_process_line(c.line);
        // The extra $ff checks that nothing was written beyond the instruction.
        EXPECT_EQ(peek(0x1000, c.bytes.size() + 1), [&] {
            Bytes b = c.bytes;
            b.push_back(0xff);
            return b;
        }());
        int len = 0;
        EXPECT_EQ(text_at(0x1000, &len), c.text);
        EXPECT_EQ(len, static_cast<int>(c.bytes.size()));
    }
    poke(0x1000, {0xed, 0x00});
    EXPECT_EQ(text_at(0x1000), "ED 00      ???");
}

TEST_F(AsmTest, Z80DisassemblyThenAssemblyOfEveryOpcodeGivesItsBytes)
{
    mon_cpu_type("z80");
    struct Page {
        // -1 stands for the main page, which has no prefix byte.
        int prefix;
        std::set<int> skipped;  // prefixes and the empty entries
        std::map<int, Bytes> earlier;  // forms of the main page found first
    };
    // ED 63 and ED 6B have the same text as 22 and 2A, so assembling them gives the three-byte
    // forms.
    const Page pages[] = {
        {-1, {0xcb, 0xdd, 0xed, 0xfd}, {}},
        {0xed, {}, {{0x63, {0x22, 0x12, 0x34}}, {0x6b, {0x2a, 0x12, 0x34}}}},
    };
    for (const Page &page : pages) {
        for (int op = 0; op < 256; op++) {
            SCOPED_TRACE(op);
            Bytes bytes = {static_cast<BYTE>(op), 0x12, 0x34, 0x00};
            if (page.prefix >= 0) {
                bytes.insert(bytes.begin(), static_cast<BYTE>(page.prefix));
            }
            poke(0x1000, bytes);
            int len = 0;
            const std::string ins = instruction_of(text_at(0x1000, &len));
            // Left out before memory is overwritten: a prefix alone or an empty entry has no text
            // that could be assembled.
            if (page.skipped.count(op) != 0 || ins == "???") {
                continue;
            }
            poke(0x1000, {0xff, 0xff, 0xff, 0xff});
            mon_asm_mode = 0;
            mon_start_assemble_mode(mon_new_addr(1, 0x1000));
            const std::string line = ins.substr(ins[0] == ' ' ? 1 : 0);
            mon_process_line(line.c_str());
            const auto it = page.earlier.find(op);
            // The expected bytes can be fewer than were disassembled, so the comparison goes by
            // their own count.
            const Bytes want = it != page.earlier.end() ? it->second
                                                        : Bytes(bytes.begin(), bytes.begin() + len);
            EXPECT_EQ(peek(0x1000, want.size()), want) << ins;
        }
    }
    EXPECT_EQ(output().find("not valid"), std::string::npos);
}

}  // namespace
