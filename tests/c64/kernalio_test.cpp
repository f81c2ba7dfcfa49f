// The I/O layer of the test kernal (tests/roms) and the lines its BASIC
// understands, booted with the real CIAs: logical files on the screen,
// LIST and RUN of programs in memory, LOAD and SAVE over the serial bus
// through stand-ins for the kernal traps (BRK at the trap addresses, the
// work done here, the processor resumed where the trap table says), and
// the bus lines when nothing answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/cia2.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "support/testromboot.h"
#include "core/log_internal.h"

namespace {

using testromboot::code_t;
using testromboot::cursor_row;
using testromboot::FRAME;
using testromboot::IDLE;
using testromboot::IDLE_SP;
using testromboot::NDX;
using testromboot::PNT;
using testromboot::PNTR;
using testromboot::row;
using testromboot::run_to;
using testromboot::type_line;
using testromboot::word_at;

// Kernal variables and calls.
constexpr WORD STATUS = 0x90, BSOUR = 0x95, EOIFLG = 0xa3, BSIN = 0xa4, TAPE1 = 0xb2;
constexpr WORD LA = 0xb8, FA = 0xba, STAL = 0xc1, EAL = 0xae, BLNSW = 0xcc;
constexpr WORD LNMX = 0xd5, LDTND = 0x98, DFLTN = 0x99, DFLTO = 0x9a, CINV = 0x0314;
constexpr WORD LAT = 0x0259, FAT = 0x0263, SAT = 0x026d, IRQTMP = 0x029f;
constexpr WORD SECOND = 0xff93, TKSA = 0xff96, ACPTR = 0xffa5, CIOUT = 0xffa8, UNTLK = 0xffab;
constexpr WORD UNLSN = 0xffae, LISTEN = 0xffb1, TALK = 0xffb4, SETLFS = 0xffba, SETNAM = 0xffbd;
constexpr WORD OPEN = 0xffc0, CLOSE = 0xffc3, CHKIN = 0xffc6, CHKOUT = 0xffc9, CLRCHN = 0xffcc;
constexpr WORD CHRIN = 0xffcf, CHROUT = 0xffd2, LOAD = 0xffd5;

// The trap table: address, where the processor resumes.
constexpr WORD SERIAL_LISTEN = 0xed24, SERIAL_SA_LISTEN = 0xed36, SERIAL_SEND = 0xed40;
constexpr WORD SERIAL_RECEIVE = 0xee13, SERIAL_READY = 0xeea9, SERIAL_RESUME = 0xedab;
constexpr WORD TAPE_FIND_HEADER = 0xf72f, TAPE_RECEIVE = 0xf8a1;
constexpr WORD TAPE_HEADER_RESUME = 0xf732, TAPE_RECEIVE_RESUME = 0xfc93;

void set_nz(BYTE value)
{
    maincpu_regs.n_source = value;
    maincpu_regs.z_source = value;
}
void clear_c_and_i() { maincpu_regs.p &= static_cast<BYTE>(~(P_CARRY | P_INTERRUPT)); }

// A serial device on unit 8 behind the traps, with a few files, and a tape
// behind the tape traps; what went over the bus is logged.
struct FakeBus {
    std::map<std::string, std::vector<BYTE>> files;
    std::vector<std::string> log;  // "ATN 28", "DATA 41", "EOI 42"
    std::map<WORD, int> hits;
    BYTE talk_listen = 0, command = 0;
    std::string name;
    bool collecting = false;
    std::vector<BYTE> reading, writing;
    size_t read_pos = 0;
    bool read_missing = false;
    std::string write_name;
    // Tape: one file, or none (end of tape).
    bool tape_file = false;
    BYTE tape_type = 1;
    std::string tape_name;
    WORD tape_start = 0;
    std::vector<BYTE> tape_data;
    bool tape_clears_saved_irq = true;

    bool unit_present() const { return (talk_listen & 0x0f) == 8; }

    void run_command()
    {
        const int sa = command & 0x0f;
        if ((command & 0xf0) == 0xe0) {
            if (!writing.empty() || sa == 1) {
                files[write_name] = writing;
            }
            writing.clear();
        } else if ((command & 0xf0) == 0xf0) {
            collecting = false;
            if (sa == 1) {
                write_name = name;
                writing.clear();
            } else {
                auto it = files.find(name);
                read_missing = it == files.end();
                reading = read_missing ? std::vector<BYTE>{} : it->second;
                read_pos = 0;
            }
            name.clear();
        }
    }

    void attention()
    {
        const BYTE b = mem_ram[BSOUR];
        log.push_back("ATN " + hex(b));
        if (b == 0x3f) {
            if ((command & 0xf0) == 0xf0) {
                run_command();
            }
        } else if ((b & 0xf0) == 0x20 || (b & 0xf0) == 0x40) {
            talk_listen = b;
        } else if ((b & 0xf0) == 0x60 || (b & 0xf0) == 0xe0) {
            command = b;
            run_command();
        } else if ((b & 0xf0) == 0xf0) {
            command = b;
            collecting = true;
        }
        if (!unit_present()) {
            mem_ram[STATUS] |= 0x80;
        }
        clear_c_and_i();
    }
    void send()
    {
        const BYTE b = mem_ram[BSOUR];
        log.push_back(std::string(mem_ram[EOIFLG] & 0x80 ? "EOI " : "DATA ") + hex(b));
        if (!unit_present()) {
            mem_ram[STATUS] |= 0x83;
        } else if (collecting) {
            name += static_cast<char>(b);
        } else {
            writing.push_back(b);
        }
        clear_c_and_i();
    }
    void receive()
    {
        BYTE b = 0;
        if (read_missing || read_pos >= reading.size()) {
            mem_ram[STATUS] |= 0x42;
        } else {
            b = reading[read_pos++];
            if (read_pos == reading.size()) {
                mem_ram[STATUS] |= 0x40;
            }
        }
        mem_ram[BSIN] = b;
        maincpu_regs.a = b;
        set_nz(b);
        clear_c_and_i();
    }
    void ready()
    {
        maincpu_regs.a = 1;
        set_nz(1);
        maincpu_regs.p &= static_cast<BYTE>(~P_INTERRUPT);
    }
    void find_header()
    {
        const WORD buf = word_at(TAPE1);
        if (tape_file) {
            const WORD end = static_cast<WORD>(tape_start + tape_data.size());
            mem_ram[buf] = tape_type;
            mem_ram[buf + 1] = tape_start & 0xff;
            mem_ram[buf + 2] = tape_start >> 8;
            mem_ram[buf + 3] = end & 0xff;
            mem_ram[buf + 4] = end >> 8;
            for (int i = 0; i < 16; i++) {
                mem_ram[buf + 5 + i] = i < static_cast<int>(tape_name.size()) ? tape_name[i] : ' ';
            }
        } else {
            mem_ram[buf] = 5;
        }
        mem_ram[STATUS] = 0;
        mem_ram[0x93] = 0;
        if (tape_clears_saved_irq) {
            mem_ram[IRQTMP] = mem_ram[IRQTMP + 1] = 0;
        }
        maincpu_regs.p &= static_cast<BYTE>(~P_CARRY);
        maincpu_regs.z_source = 0;
    }
    void tape_receive()
    {
        BYTE status = 0x40;
        if (maincpu_regs.x == 0x0e) {
            const WORD start = word_at(STAL), end = word_at(EAL);
            for (WORD a = start, i = 0; a != end; a++, i++) {
                mem_ram[a] = i < tape_data.size() ? tape_data[i] : 0;
            }
        }
        if (tape_clears_saved_irq) {
            mem_ram[IRQTMP] = mem_ram[IRQTMP + 1] = 0;
        }
        mem_ram[STATUS] |= status;
        clear_c_and_i();
    }

    static std::string hex(BYTE b)
    {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", b);
        return text;
    }
};
FakeBus bus;

int fake_traps_handler()
{
    const WORD pc = static_cast<WORD>(maincpu_regs.pc);
    WORD resume = SERIAL_RESUME;
    switch (pc) {
    case SERIAL_LISTEN:
    case SERIAL_SA_LISTEN:
        bus.attention();
        break;
    case SERIAL_SEND:
        bus.send();
        break;
    case SERIAL_RECEIVE:
        bus.receive();
        break;
    case SERIAL_READY:
        bus.ready();
        break;
    case TAPE_FIND_HEADER:
        bus.find_header();
        resume = TAPE_HEADER_RESUME;
        break;
    case TAPE_RECEIVE:
        bus.tape_receive();
        resume = TAPE_RECEIVE_RESUME;
        break;
    default:
        return -1;
    }
    bus.hits[pc]++;
    maincpu_regs.pc = resume;
    return 0;
}

// The line levels the computer drives on the serial bus, each store to
// port A of CIA2: bit 0 ATN, 1 CLK, 2 DATA set while pulled low.
struct LineChange {
    clk_t clk;
    int pulled;
};
std::vector<LineChange> line_changes;
BYTE bus_levels = 0xff;
void record_lines(BYTE levels)
{
    bus_levels = levels;
    const int pulled = (levels & 0x08 ? 0 : 1) | (levels & 0x10 ? 0 : 2) | (levels & 0x20 ? 0 : 4);
    if (line_changes.empty() || line_changes.back().pulled != pulled) {
        line_changes.push_back({maincpu_clk, pulled});
    }
}
// Nothing on the bus: CLK and DATA read what the computer drives.
BYTE lines_in() { return static_cast<BYTE>(((bus_levels >> 4) & 3) << 6); }

class KernalIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        bus = FakeBus{};
        line_changes.clear();
        bus_levels = 0xff;
        ASSERT_NO_FATAL_FAILURE(testromboot::power_up_with_cias());
        cia2_hooks.iecbus_cpu_write = record_lines;
        cia2_hooks.iecbus_cpu_read = lines_in;
        cia2_hooks.iecbus_cpu_peek = lines_in;
        maincpu_hooks.traps_handler = fake_traps_handler;
        maincpu_loop_start();
        ASSERT_TRUE(run_to(IDLE, 2000000));
        ASSERT_EQ(maincpu_regs.sp, IDLE_SP);
    }
    void TearDown() override
    {
        cia2_hooks.iecbus_cpu_write = nullptr;
        cia2_hooks.iecbus_cpu_read = nullptr;
        cia2_hooks.iecbus_cpu_peek = nullptr;
        log_reset_for_tests();  // closes the stream
    }

    // BRK at the trap addresses, as the trap manager patches a kernal whose
    // check bytes match.
    static void install_traps(std::initializer_list<WORD> addresses)
    {
        for (WORD a : addresses) {
            mem_kernal_rom[a - 0xe000] = 0x00;
        }
    }
    static void install_serial_traps()
    {
        install_traps({SERIAL_LISTEN, SERIAL_SA_LISTEN, SERIAL_SEND, SERIAL_RECEIVE, SERIAL_READY});
    }

    // What autostart looks for: an empty keyboard buffer, the cursor in
    // column 0 and blinking, "READY." on the line above it.
    static bool ready_for_autostart()
    {
        if (mem_ram[NDX] != 0 || mem_ram[PNTR] != 0 || mem_ram[BLNSW] != 0) {
            return false;
        }
        const WORD line = static_cast<WORD>(word_at(PNT) - (mem_ram[LNMX] + 1));
        const char *text = "READY.";
        for (int i = 0; text[i]; i++) {
            if (mem_ram[line + i] != (text[i] & 0x3f)) {
                return false;
            }
        }
        return maincpu_regs.sp == IDLE_SP;
    }

    // A BASIC program at $0801 from its lines (number, tokenised text); the
    // bytes as a file would hold them.
    static std::vector<BYTE> place_program(const std::vector<std::pair<WORD, std::string>> &lines)
    {
        const std::vector<BYTE> prog = testromboot::program_file(lines);
        std::copy(prog.begin() + 2, prog.end(), &mem_ram[0x0801]);
        return prog;
    }

    // A program of calls at $C000 from the prompt: each call loads A, X and
    // Y, JSRs the routine and keeps A, the status and the stack pointer;
    // the program ends in a JMP to itself.
    struct Call {
        WORD routine;
        BYTE a = 0, x = 0, y = 0;
    };
    struct Result {
        BYTE a, p, sp;
    };
    static constexpr WORD RESULTS = 0xc800;
    static std::vector<Result> run_calls(const std::vector<Call> &calls, clk_t cycles = 500000)
    {
        code_t code{0xc000, {}};
        for (size_t i = 0; i < calls.size(); i++) {
            code.imm(0xa9, calls[i].a);
            code.imm(0xa2, calls[i].x);
            code.imm(0xa0, calls[i].y);
            code.call(calls[i].routine);
            code.op(0x08);                                           // PHP
            code.abs(0x8d, static_cast<WORD>(RESULTS + 3 * i));      // STA
            code.op(0x68);                                           // PLA
            code.abs(0x8d, static_cast<WORD>(RESULTS + 3 * i + 1));  // STA
            code.op(0xba);                                           // TSX
            code.abs(0x8e, static_cast<WORD>(RESULTS + 3 * i + 2));  // STX
        }
        testromboot::run_program(code, cycles);
        std::vector<Result> results;
        for (size_t i = 0; i < calls.size(); i++) {
            results.push_back({mem_ram[RESULTS + 3 * i], mem_ram[RESULTS + 3 * i + 1],
                               mem_ram[RESULTS + 3 * i + 2]});
        }
        return results;
    }
    static void put_text(WORD addr, const std::string &text)
    {
        std::copy(text.begin(), text.end(), &mem_ram[addr]);
    }

};

// --- logical files ---------------------------------------------------------

TEST_F(KernalIoTest, ScreenFileTakesOutputAndGivesItsLine)
{
    // OPEN 2,3: CHKOUT 2: "HI": CLRCHN
    std::vector<Result> r = run_calls({{SETLFS, 2, 3, 5}, {SETNAM, 0, 0, 0}, {OPEN}, {CHKOUT, 0, 2},
                                       {CHROUT, 'H'}, {CHROUT, 'I'}, {CLRCHN}});
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_FALSE(r[i].p & P_CARRY) << i;
        EXPECT_EQ(r[i].sp, IDLE_SP) << i;
    }
    EXPECT_EQ(row(6), "HI");
    EXPECT_EQ(mem_ram[LDTND], 1);
    EXPECT_EQ(mem_ram[LAT], 2);
    EXPECT_EQ(mem_ram[FAT], 3);
    EXPECT_EQ(mem_ram[SAT], 0x65);
    EXPECT_EQ(mem_ram[LA], 2);
    EXPECT_EQ(mem_ram[FA], 3);
    EXPECT_EQ(mem_ram[DFLTN], 0);
    EXPECT_EQ(mem_ram[DFLTO], 3);

    // OPEN 3,3: CHKIN 3: the cursor's line, then RETURN; CLOSE both.
    put_text(0x0400 + 6 * 40, "\x01\x02\x03 \x31");  // "ABC 1"
    r = run_calls({{SETLFS, 3, 3, 0}, {OPEN}, {CHKIN, 0, 3}, {CHRIN}, {CHRIN}, {CHRIN}, {CHRIN},
                   {CHRIN}, {CHRIN}, {CLRCHN}, {CLOSE, 3}, {CLOSE, 2}});
    std::string got;
    for (size_t i = 3; i < 9; i++) {
        got += static_cast<char>(r[i].a);
    }
    EXPECT_EQ(got, "ABC 1\r");
    EXPECT_EQ(mem_ram[LDTND], 0);
    EXPECT_EQ(mem_ram[DFLTN], 0);
}

TEST_F(KernalIoTest, FileCallsReportTheKernalErrors)
{
    struct Case {
        const char *name;
        std::vector<Call> calls;
        int error;  // of the last call; 0: none (C clear)
    } cases[] = {
        {"open twice", {{SETLFS, 1, 3, 0}, {OPEN}, {OPEN}}, 2},
        {"logical file 0", {{SETLFS, 0, 3, 0}, {OPEN}}, 6},
        {"CHKIN of a file not open", {{CHKIN, 0, 9}}, 3},
        {"CHKOUT to the keyboard", {{SETLFS, 4, 0, 0}, {OPEN}, {CHKOUT, 0, 4}}, 7},
        {"CLOSE of a file not open", {{CLOSE, 9}}, 0},
        {"LOAD from the screen", {{SETLFS, 1, 3, 0}, {SETNAM, 1, 0x00, 0xc9}, {LOAD, 0, 0x01, 0x08}}, 9},
        {"LOAD without a name", {{SETLFS, 1, 8, 0}, {SETNAM, 0, 0, 0}, {LOAD, 0, 0x01, 0x08}}, 8},
    };
    for (const Case &c : cases) {
        mem_ram[LDTND] = 0;
        const std::vector<Result> r = run_calls(c.calls);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ((r.back().p & P_CARRY) != 0, c.error != 0) << c.name;
        if (c.error) {
            EXPECT_EQ(r.back().a, c.error) << c.name;
        }
        EXPECT_EQ(r.back().sp, IDLE_SP) << c.name;
    }

    // Ten files at most.
    mem_ram[LDTND] = 0;
    std::vector<Call> calls;
    for (BYTE n = 1; n <= 11; n++) {
        calls.push_back({SETLFS, n, 3, 0});
        calls.push_back({OPEN});
    }
    const std::vector<Result> r = run_calls(calls);
    EXPECT_FALSE(r[19].p & P_CARRY);
    EXPECT_TRUE(r[21].p & P_CARRY);
    EXPECT_EQ(r[21].a, 1);
    EXPECT_EQ(mem_ram[LDTND], 10);
}

// --- BASIC ---------------------------------------------------------------------

TEST_F(KernalIoTest, ListShowsTheLinesWithTheirKeywords)
{
    place_program({{10, "\x9e 2061"},
                   {200, "\x99\"\x9eSYS\":\x80"},  // PRINT "<SYS token>SYS":END
                   {65535, "\xcb\xa4 10"}});      // GO TO 10
    ASSERT_TRUE(type_line("LIST\r"));
    const int r = cursor_row();
    EXPECT_EQ(row(r - 5), "LIST");
    EXPECT_EQ(row(r - 4), "10 SYS 2061");
    EXPECT_EQ(row(r - 3), "200 PRINT\"SYS\":END") << "no keyword inside quotes";
    EXPECT_EQ(row(r - 2), "65535 GOTO 10");
    EXPECT_EQ(row(r - 1), "READY.");
    EXPECT_TRUE(ready_for_autostart());
}

TEST_F(KernalIoTest, RunCallsTheAddressOfTheSysLine)
{
    const BYTE code[] = {0xee, 0x00, 0xc1, 0x60};  // $0C00: INC $C100, RTS
    std::copy(std::begin(code), std::end(code), &mem_ram[0x0c00]);
    struct Case {
        const char *text;  // of line 10
        int calls;
    } cases[] = {
        {"\x9e 3072", 1},
        {"\x9e""3072", 1},
        {"  \x9e  3072 : REM", 1},
        {"\x99 3072", 0},  // PRINT: not a SYS line
    };
    for (const Case &c : cases) {
        mem_ram[0xc100] = 0;
        place_program({{10, c.text}, {20, "\x80"}});
        ASSERT_TRUE(type_line("RUN\r")) << c.text;
        EXPECT_EQ(mem_ram[0xc100], c.calls) << c.text;
        EXPECT_EQ(row(cursor_row() - 2), "RUN") << c.text;
        EXPECT_EQ(row(cursor_row() - 1), "READY.") << c.text;
        EXPECT_TRUE(ready_for_autostart()) << c.text;
    }
}

TEST_F(KernalIoTest, OtherLinesAreIgnoredWithoutReady)
{
    ASSERT_TRUE(type_line("HELLO\r"));
    ASSERT_TRUE(type_line("\r"));
    EXPECT_EQ(row(5), "READY.");
    EXPECT_EQ(row(6), "HELLO");
    EXPECT_EQ(cursor_row(), 8);
    EXPECT_EQ(mem_ram[BLNSW], 0);
    EXPECT_FALSE(ready_for_autostart());
}

// --- the serial bus through the traps -----------------------------------------

// Each serial routine reached by its call returns to the caller with the
// stack as before when the trap resumes the processor at $EDAB.
TEST_F(KernalIoTest, SerialRoutinesReturnThroughTheirContinuation)
{
    install_serial_traps();
    bus.files["F"] = {0x41};
    const std::vector<Result> r = run_calls({{LISTEN, 8}, {SECOND, 0xf0}, {CIOUT, 'F'}, {UNLSN},
                                             {TALK, 8}, {TKSA, 0x60}, {ACPTR}, {UNTLK},
                                             {LISTEN, 8}, {SECOND, 0x61}, {CIOUT, 1}, {CIOUT, 2}, {UNLSN}});
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_EQ(r[i].sp, IDLE_SP) << "call " << i;
    }
    EXPECT_EQ(r[6].a, 0x41) << "ACPTR";
    EXPECT_FALSE(r[6].p & P_CARRY);
    for (WORD a : {SERIAL_LISTEN, SERIAL_SA_LISTEN, SERIAL_SEND, SERIAL_RECEIVE, SERIAL_READY}) {
        EXPECT_GE(bus.hits[a], 1) << std::hex << a;
    }
    EXPECT_EQ(bus.log, (std::vector<std::string>{"ATN 28", "ATN F0", "EOI 46", "ATN 3F", "ATN 48",
                                                 "ATN 60", "ATN 5F", "ATN 28", "ATN 61", "DATA 01",
                                                 "EOI 02", "ATN 3F"}));
    EXPECT_EQ(mem_ram[STATUS] & 0x80, 0);
}

TEST_F(KernalIoTest, LoadFromDiskFollowsTheKernalsBusSequence)
{
    install_serial_traps();
    // 10 SYS 2061, and at 2061 ($080D, after the end marker): INC $C100, RTS
    std::vector<BYTE> prog = place_program({{10, "\x9e""2061"}});
    for (BYTE b : {0xee, 0x00, 0xc1, 0x60}) {
        prog.push_back(b);
    }
    bus.files["PROG"] = prog;
    std::fill(&mem_ram[0x0801], &mem_ram[0x0900], 0);
    mem_ram[0xc100] = 0;

    ASSERT_TRUE(type_line("LOAD\"PROG\",8\r"));
    EXPECT_EQ(bus.log, (std::vector<std::string>{"ATN 28", "ATN F0", "DATA 50", "DATA 52", "DATA 4F",
                                                 "EOI 47", "ATN 3F", "ATN 48", "ATN 60", "ATN 5F",
                                                 "ATN 28", "ATN E0", "ATN 3F"}));
    EXPECT_TRUE(std::equal(prog.begin() + 2, prog.end(), &mem_ram[0x0801]));
    EXPECT_EQ(word_at(STAL), 0x0801);
    EXPECT_EQ(word_at(EAL), 0x0801 + prog.size() - 2);
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    EXPECT_TRUE(ready_for_autostart());

    ASSERT_TRUE(type_line("RUN\r"));
    EXPECT_EQ(mem_ram[0xc100], 1);
    EXPECT_TRUE(ready_for_autostart());
}

TEST_F(KernalIoTest, LoadPlacesTheFileByItsSecondaryAddress)
{
    install_serial_traps();
    // Saved from $C000: 10 END
    bus.files["CODE"] = {0x00, 0xc0, 0x07, 0xc0, 0x0a, 0x00, 0x80, 0x00, 0x00, 0x00};
    struct Case {
        const char *line;
        WORD at, link;  // where the file goes, its first link after the load
    } cases[] = {
        {"LOAD\"CODE\",8,1\r", 0xc000, 0xc007},
        {"LOAD \"CODE\" , 8 , 0\r", 0x0801, 0x0807},  // relinked for its place
        {"LOAD\"CODE\",8\r", 0x0801, 0x0807},
    };
    for (const Case &c : cases) {
        std::fill(&mem_ram[0xc000], &mem_ram[0xc010], 0);
        std::fill(&mem_ram[0x0801], &mem_ram[0x0810], 0);
        ASSERT_TRUE(type_line(c.line)) << c.line;
        EXPECT_EQ(word_at(c.at), c.link) << c.line;
        EXPECT_EQ(std::vector<BYTE>(&mem_ram[c.at + 2], &mem_ram[c.at + 8]),
                  (std::vector<BYTE>{0x0a, 0x00, 0x80, 0x00, 0x00, 0x00})) << c.line;
        EXPECT_EQ(word_at(EAL), c.at + 8) << c.line;
        EXPECT_EQ(mem_ram[c.at == 0xc000 ? 0x0803 : 0xc002], 0) << c.line << ": one place only";
        EXPECT_EQ(row(cursor_row() - 1), "READY.") << c.line;
    }
}

TEST_F(KernalIoTest, FailedLoadsAndSavesPrintAnErrorLine)
{
    install_serial_traps();
    struct Case {
        const char *line;
        const char *error;
    } cases[] = {
        {"LOAD\"MISSING\",8\r", "?FILE NOT FOUND  ERROR"},
        {"LOAD\"X\",9\r", "?DEVICE NOT PRESENT  ERROR"},
        {"SAVE\"X\",9\r", "?DEVICE NOT PRESENT  ERROR"},
        {"LOAD\"X\",3\r", "?ILLEGAL DEVICE NUMBER  ERROR"},
        {"SAVE\"\",8\r", "?MISSING FILE NAME  ERROR"},
        {"LOAD X\r", "?SYNTAX  ERROR"},
        {"LOAD\"X\",\r", "?SYNTAX  ERROR"},
        {"LOAD\"X\"\r", "?FILE NOT FOUND  ERROR"},  // device 1: the tape's end
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(type_line(c.line)) << c.line;
        EXPECT_EQ(row(cursor_row() - 2), c.error) << c.line;
        EXPECT_EQ(row(cursor_row() - 1), "READY.") << c.line;
        EXPECT_TRUE(ready_for_autostart()) << c.line;
    }
}

TEST_F(KernalIoTest, SaveSendsTheProgramAfterItsName)
{
    install_serial_traps();
    const std::vector<BYTE> prog = place_program({{10, "\x9e 2061"}, {20, "\x80"}});
    ASSERT_TRUE(type_line("SAVE\"OUT\",8\r"));
    EXPECT_EQ(bus.files["OUT"], prog);
    std::vector<std::string> want = {"ATN 28", "ATN F1", "DATA 4F", "DATA 55", "EOI 54", "ATN 3F",
                                     "ATN 28", "ATN 61"};
    for (size_t i = 0; i < prog.size(); i++) {
        want.push_back((i + 1 == prog.size() ? "EOI " : "DATA ") + FakeBus::hex(prog[i]));
    }
    for (const char *s : {"ATN 3F", "ATN 28", "ATN E1", "ATN 3F"}) {
        want.push_back(s);
    }
    EXPECT_EQ(bus.log, want);
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    EXPECT_TRUE(ready_for_autostart());
}

TEST_F(KernalIoTest, LoadedDirectoryIsListed)
{
    install_serial_traps();
    bus.files["$"] = testromboot::directory_file(
        {{0, "\x12\"TEST DISK\" 00 2A"}, {3, "  \"PROG\"  PRG"}, {661, "BLOCKS FREE."}});
    ASSERT_TRUE(type_line("LOAD\"$\",8\r"));
    ASSERT_TRUE(type_line("LIST\r"));
    EXPECT_EQ(testromboot::rows_above_cursor(4),
              (std::vector<std::string>{"0 \"TEST DISK\" 00 2A", "3   \"PROG\"  PRG",
                                        "661 BLOCKS FREE.", "READY."}));
}

// --- the serial bus with nothing on it ---------------------------------------

// Without traps the kernal drives the lines itself: ATN and CLK pulled, DATA
// released, about a millisecond for a device to pull DATA, then the lines
// released and "device not present".
TEST_F(KernalIoTest, LoadWithNothingOnTheBusEndsWithDeviceNotPresent)
{
    line_changes = {{maincpu_clk, 0}};
    const clk_t start = maincpu_clk;
    ASSERT_TRUE(type_line("LOAD\"X\",8\r", 40 * FRAME));
    EXPECT_LT(maincpu_clk - start, 40 * FRAME);
    EXPECT_EQ(row(cursor_row() - 2), "?DEVICE NOT PRESENT  ERROR");
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    EXPECT_TRUE(ready_for_autostart());
    EXPECT_EQ(mem_ram[STATUS], 0x80);
    ASSERT_FALSE(line_changes.empty());
    EXPECT_EQ(line_changes.back().pulled, 0) << "every line released";
    // The first presence check: ATN, then CLK; nothing pulls DATA for 1 ms.
    std::vector<int> first;
    for (const LineChange &c : line_changes) {
        first.push_back(c.pulled);
        if (first.size() == 5) {
            break;
        }
    }
    EXPECT_EQ(first, (std::vector<int>{0, 1, 3, 2, 0}));
    ASSERT_GE(line_changes.size(), 4u);
    EXPECT_GE(line_changes[3].clk - line_changes[2].clk, 900u) << "the presence window";
}

// --- the tape through the traps ------------------------------------------------

TEST_F(KernalIoTest, TapeLoadThroughItsTraps)
{
    install_traps({TAPE_FIND_HEADER, TAPE_RECEIVE});
    bus.tape_file = true;
    bus.tape_name = "GAME";
    bus.tape_start = 0xc000;
    bus.tape_data = {0x33, 0x00, 0x44};  // no BASIC line to relink at $0801
    struct Case {
        const char *line;
        BYTE type;
        WORD at;
    } cases[] = {
        {"LOAD\"GAME\",1,1\r", 1, 0xc000},
        {"LOAD\"GA\"\r", 1, 0x0801},  // a relocatable file at the program start
        {"LOAD\r", 3, 0xc000},        // any name; type 3 stays where it is
    };
    for (const Case &c : cases) {
        bus.tape_type = c.type;
        std::fill(&mem_ram[0xc000], &mem_ram[0xc003], 0);
        std::fill(&mem_ram[0x0801], &mem_ram[0x0804], 0);
        ASSERT_TRUE(type_line(c.line)) << c.line;
        EXPECT_EQ(std::vector<BYTE>(&mem_ram[c.at], &mem_ram[c.at + 3]), bus.tape_data) << c.line;
        EXPECT_EQ(word_at(EAL), c.at + 3) << c.line;
        EXPECT_EQ(row(cursor_row() - 1), "READY.") << c.line;
        EXPECT_EQ(bus.hits[TAPE_RECEIVE], &c - cases + 1) << c.line;
    }

    // Another name: the search goes on to the end of the tape.
    bus.tape_file = false;
    ASSERT_TRUE(type_line("LOAD\"OTHER\",1\r"));
    EXPECT_EQ(row(cursor_row() - 2), "?FILE NOT FOUND  ERROR");
}

// $FC93 puts back the IRQ vector saved at $029F/$02A0 only when its high
// byte is not 0.
TEST_F(KernalIoTest, TapeReadEndRestoresASavedIrqVector)
{
    install_traps({TAPE_FIND_HEADER, TAPE_RECEIVE});
    bus.tape_file = true;
    bus.tape_name = "X";
    bus.tape_start = 0xc000;
    bus.tape_data = {1};
    bus.tape_clears_saved_irq = false;
    mem_ram[0xc900] = 'X';
    const WORD handler = word_at(CINV);
    // $C180: INC $C1F0, JMP (the default handler)
    const BYTE chained[] = {0xee, 0xf0, 0xc1, 0x4c, BYTE(handler & 0xff), BYTE(handler >> 8)};
    std::copy(std::begin(chained), std::end(chained), &mem_ram[0xc180]);
    struct Case {
        WORD saved;
        WORD vector_after;
    } cases[] = {{0x0000, handler}, {0x00ff, handler}, {0xc180, 0xc180}};
    for (const Case &c : cases) {
        mem_ram[IRQTMP] = c.saved & 0xff;
        mem_ram[IRQTMP + 1] = c.saved >> 8;
        const std::vector<Result> r = run_calls({{SETLFS, 1, 1, 1}, {SETNAM, 1, 0x00, 0xc9}, {LOAD, 0, 0, 0}});
        EXPECT_FALSE(r[2].p & P_CARRY) << std::hex << c.saved;
        EXPECT_EQ(word_at(CINV), c.vector_after) << std::hex << c.saved;
        mem_ram[CINV] = handler & 0xff;
        mem_ram[CINV + 1] = handler >> 8;
    }
}

}  // namespace
