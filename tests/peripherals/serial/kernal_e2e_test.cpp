// The kernal traps and the serial device table on the whole machine: the
// test ROM set booted in-process with the traps the machine installs, a
// scripted device on unit 8 behind them, programs of our own calling the
// kernal, and lines typed at BASIC's prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "peripherals/serial/serial.h"
#include "peripherals/serial/traps.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "core/log_internal.h"

namespace {

using testromboot::code_t;
using testromboot::cursor_row;
using testromboot::FRAME;
using testromboot::IDLE;
using testromboot::IDLE_SP;
using testromboot::program_file;
using testromboot::row;
using testromboot::run_program;
using testromboot::run_to;
using testromboot::type_line;
using testromboot::word_at;

constexpr WORD STATUS = 0x90, TAPE1 = 0xb2, STAL = 0xc1, EAL = 0xae;
constexpr WORD BRKCNT = 0x02a8;
constexpr WORD READST = 0xffb7, SETLFS = 0xffba, SETNAM = 0xffbd, OPEN = 0xffc0;
constexpr WORD CLOSE = 0xffc3, CHKIN = 0xffc6, CLRCHN = 0xffcc, CHRIN = 0xffcf;
constexpr WORD LOAD = 0xffd5, SAVE = 0xffd8;

// The five serial routines the machine traps, with the bytes they start with.
const struct {
    WORD address;
    BYTE first;
} serial_routines[] = {
    {0xed24, 0x20}, {0xed36, 0x78}, {0xed40, 0x78}, {0xee13, 0x78}, {0xeea9, 0xad},
};

// A device on unit 8: files by name, every call recorded ("open2'F'",
// "read2", "write1", "close2", "flush2"). A channel opened with a name not
// in `files' reads as a missing file ($42); an OPEN of a name in `refused'
// answers its status; a channel of secondary address 1 collects what is
// written and keeps it as a file at its close.
struct fake_device_t {
    std::map<std::string, std::vector<BYTE>> files;
    std::map<std::string, int> refused;
    std::vector<std::string> calls;
    struct channel_t {
        std::string name;
        std::vector<BYTE> data;
        size_t pos = 0;
        bool missing = false;
    } ch[16];
};
fake_device_t fake;

int fake_read(vdrive_t *, BYTE *data, unsigned int sa)
{
    fake.calls.push_back("read" + std::to_string(sa));
    fake_device_t::channel_t &c = fake.ch[sa];
    if (c.missing) {
        *data = 0xc7;
        return SERIAL_EOF | SERIAL_ERROR;
    }
    if (c.pos < c.data.size()) {
        *data = c.data[c.pos++];
        return 0;
    }
    *data = '\r';
    return SERIAL_EOF;
}

int fake_write(vdrive_t *, BYTE data, unsigned int sa)
{
    fake.calls.push_back("write" + std::to_string(sa));
    fake.ch[sa].data.push_back(data);
    return 0;
}

int fake_open(vdrive_t *, const char *name, int length, unsigned int sa)
{
    const std::string n = name != nullptr ? std::string(name, static_cast<size_t>(length)) : "";
    fake.calls.push_back("open" + std::to_string(sa) + (name != nullptr ? "'" + n + "'" : "-"));
    fake_device_t::channel_t &c = fake.ch[sa];
    c = {};
    c.name = n;
    if (sa != 1) {
        auto it = fake.files.find(n);
        c.missing = it == fake.files.end();
        if (!c.missing) {
            c.data = it->second;
        }
    }
    auto refusal = fake.refused.find(n);
    return refusal != fake.refused.end() ? refusal->second : 0;
}

int fake_close(vdrive_t *, unsigned int sa)
{
    fake.calls.push_back("close" + std::to_string(sa));
    if (sa == 1) {
        fake.files[fake.ch[sa].name] = fake.ch[sa].data;
    }
    return 0;
}

void fake_flush(vdrive_t *, unsigned int sa) { fake.calls.push_back("flush" + std::to_string(sa)); }

// The calls, runs of equal ones folded into "<call>*<count>".
std::string calls_text() { return testenv_fold_runs(fake.calls); }

constexpr WORD CODE = 0xc000, NAME = 0xc100, RESULT = 0xc200, DATA = 0xc300, STATUSES = 0xc400;
constexpr WORD COUNT = 0xfb;  // zero page: bytes read

void set_name(code_t &c, const std::string &name)
{
    std::copy(name.begin(), name.end(), &mem_ram[NAME]);
    c.imm(0xa9, static_cast<BYTE>(name.size()));
    c.imm(0xa2, NAME & 0xff);
    c.imm(0xa0, NAME >> 8);
    c.call(SETNAM);
}

void set_lfs(code_t &c, BYTE file, BYTE unit, BYTE sa)
{
    c.imm(0xa9, file);
    c.imm(0xa2, unit);
    c.imm(0xa0, sa);
    c.call(SETLFS);
}

std::vector<BYTE> bytes_of(const std::string &s) { return std::vector<BYTE>(s.begin(), s.end()); }

class KernalE2eTest : public testing::Test {
protected:
    // One machine for all tests; each test starts from a reset.
    static void SetUpTestSuite()
    {
        log_path = testenv_log_to_file("e2e.log");

        // A kernal that differs from the test kernal at $ED25 only.
        std::string foreign = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/kernal");
        ASSERT_EQ(foreign.size(), 0x2000u);
        foreign[0xed25 - 0xe000] ^= 0x01;
        foreign_kernal = testenv_make_dir("foreign") + "/kernal";
        testenv_write_file(foreign_kernal, foreign);

        ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
        ASSERT_EQ(resources_set_value("Speed", 0), 0);
        ASSERT_EQ(machine_init(), 0);
        keymatrix_init();
        maincpu_loop_start();
    }

    static void TearDownTestSuite()
    {
        machine_shutdown();
        log_reset_for_tests();  // closes the stream
    }

    void SetUp() override
    {
        if (std::string(resources_get_string("KernalName")) != "kernal") {
            ASSERT_EQ(resources_set_value("KernalName", "kernal"), 0);
        }
        ASSERT_EQ(resources_set_value("VirtualDevices", 1), 0);
        for (unsigned int unit = 0; unit < SERIAL_MAXDEVICES; unit++) {
            if (serial_get_device(unit)->in_use) {
                serial_detach_device(unit);
            }
        }
        fake = fake_device_t{};
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        ASSERT_TRUE(run_to(IDLE, 3000000));
        ASSERT_EQ(maincpu_regs.sp, IDLE_SP);
        log_mark = log().size();
    }

    static void attach_fake()
    {
        ASSERT_EQ(serial_attach_device(8, "Fake", fake_read, fake_write, fake_open, fake_close,
                                       fake_flush),
                  0);
    }

    static std::string log() { return testenv_read_file(log_path); }
    // What was logged since the test started.
    static std::string new_log() { return log().substr(log_mark); }

    static std::string log_path;
    static std::string foreign_kernal;
    static size_t log_mark;
};

std::string KernalE2eTest::log_path;
std::string KernalE2eTest::foreign_kernal;
size_t KernalE2eTest::log_mark = 0;

// --- the traps in the test kernal ------------------------------------------

TEST_F(KernalE2eTest, TrapsStandInTheTestKernalWhileVirtualDevicesIsOn)
{
    const std::string image = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/kernal");
    ASSERT_EQ(image.size(), 0x2000u);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        for (const auto &r : serial_routines) {
            EXPECT_EQ(mem_read_rom(r.address), 0x00) << std::hex << r.address;
            EXPECT_EQ(static_cast<BYTE>(image[r.address - 0xe000]), r.first) << std::hex << r.address;
        }
        ASSERT_EQ(resources_set_value("VirtualDevices", 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem_kernal_rom), 0x2000), image);
        ASSERT_EQ(resources_set_value("VirtualDevices", 1), 0);
    }
    EXPECT_EQ(new_log().find("Traps: Error"), std::string::npos) << new_log();
}

TEST_F(KernalE2eTest, AForeignKernalKeepsItsListenRoutine)
{
    ASSERT_EQ(resources_set_value("KernalName", foreign_kernal.c_str()), 0);
    const std::string line =
        "Traps: Error: Incorrect checkbyte for trap `SerialListen'.  Not installed.\n";
    EXPECT_NE(new_log().find(line), std::string::npos) << new_log();
    EXPECT_EQ(mem_read_rom(0xed24), 0x20);
    EXPECT_EQ(mem_read_rom(0xed25), 0x97 ^ 0x01);
    for (const auto &r : serial_routines) {
        if (r.address != 0xed24) {
            EXPECT_EQ(mem_read_rom(r.address), 0x00) << std::hex << r.address;
        }
    }
    // Switching off restores the others and leaves the foreign routine alone.
    ASSERT_EQ(resources_set_value("VirtualDevices", 0), 0);
    for (const auto &r : serial_routines) {
        EXPECT_EQ(mem_read_rom(r.address), r.first) << std::hex << r.address;
    }
    EXPECT_EQ(new_log().find("No trap"), std::string::npos) << new_log();
}

// --- kernal calls from programs of our own ----------------------------------

// OPEN 2,unit,2,name: READST: CHKIN 2: CHRIN and READST until the status
// is not 0 (64 bytes at most): CLRCHN: CLOSE 2.
TEST_F(KernalE2eTest, ProgramReadsAFileThroughTheKernalCalls)
{
    struct Case {
        const char *what;
        BYTE unit;
        const char *name;
        std::string data;   // the bytes CHRIN gives
        BYTE last_status;   // READST after the last of them
        BYTE open_error;    // 0: C clear after OPEN
        BYTE open_status;   // READST after OPEN
        const char *calls;
    } cases[] = {
        {"a file of 3 bytes", 8, "DATA", "ABC", 0x40, 0, 0,
         "open2'DATA' flush2*2 read2*4 close2"},
        {"a file of 1 byte", 8, "ONE", "Z", 0x40, 0, 0, "open2'ONE' flush2*2 read2*2 close2"},
        {"a missing file", 8, "NONE", "\xc7", 0x42, 0, 0, "open2'NONE' flush2*2 read2 close2"},
        // The refusal closes the channel at once; the kernal's OPEN still
        // succeeds and READST tells.
        {"a refused OPEN", 8, "BAD", "\xc7", 0x42, 0, 0x04,
         "open2'BAD' close2 flush2*2 read2 close2"},
        {"an absent unit", 9, "DATA", "", 0, 5, 0x80, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        attach_fake();
        fake.files = {{"DATA", bytes_of("ABC")}, {"ONE", bytes_of("Z")}};
        fake.refused = {{"BAD", 0x04}};
        std::fill(&mem_ram[RESULT], &mem_ram[DATA + 0x200], 0xee);

        code_t p{CODE, {}};
        set_lfs(p, 2, c.unit, 2);
        set_name(p, c.name);
        p.call(OPEN);
        p.keep(RESULT);
        p.call(READST);
        p.abs(0x8d, RESULT + 4);
        const size_t failed = p.branch_forward(0xb0);  // BCS
        p.imm(0xa2, 2);
        p.call(CHKIN);
        p.imm(0xa9, 0);
        p.imm(0x85, COUNT);
        const WORD loop = p.here();
        p.call(CHRIN);
        p.imm(0xa4, COUNT);       // LDY zp
        p.abs(0x99, DATA);        // STA abs,Y
        p.call(READST);
        p.imm(0xa4, COUNT);
        p.abs(0x99, STATUSES);
        p.imm(0xe6, COUNT);       // INC zp
        p.imm(0x29, 0xff);        // AND #$FF: Z from the status
        const size_t done = p.branch_forward(0xd0);  // BNE
        p.imm(0xa5, COUNT);
        p.imm(0xc9, 64);
        p.branch_back(0x90, loop);  // BCC
        p.land(done);
        p.land(failed);
        p.call(CLRCHN);
        p.imm(0xa9, 2);
        p.call(CLOSE);
        run_program(p);

        EXPECT_EQ((mem_ram[RESULT] & P_CARRY) != 0, c.open_error != 0);
        if (c.open_error) {
            EXPECT_EQ(mem_ram[RESULT + 1], c.open_error);
        }
        EXPECT_EQ(mem_ram[RESULT + 4], c.open_status);
        const bool refused = c.unit == 8 && c.open_status != 0;
        EXPECT_EQ(new_log().find("Serial: Error: Cannot open file. Status $04.\n") != std::string::npos,
                  refused)
            << new_log();
        ASSERT_EQ(mem_ram[COUNT], c.data.size());
        EXPECT_EQ(std::string(&mem_ram[DATA], &mem_ram[DATA] + c.data.size()), c.data);
        for (size_t i = 0; i < c.data.size(); i++) {
            EXPECT_EQ(mem_ram[STATUSES + i], i + 1 == c.data.size() ? c.last_status : 0) << i;
        }
        EXPECT_EQ(calls_text(), c.calls);
        EXPECT_EQ(maincpu_regs.sp, IDLE_SP);
    }
}

// LOAD and SAVE called with the kernal's registers; the end address comes
// back in X/Y.
TEST_F(KernalE2eTest, ProgramLoadsAndSavesThroughTheKernalCalls)
{
    const std::vector<BYTE> file = {0x00, 0x90, 0x11, 0x22, 0x33};  // 3 bytes for $9000
    struct Case {
        const char *what;
        BYTE unit, sa;
        const char *name;
        WORD at;       // where the bytes go; 0: nowhere
        BYTE error;    // 0: C clear
        const char *calls;
    } cases[] = {
        {"secondary address 0: at X/Y", 8, 0, "F", 0xa000, 0,
         "open0'F' flush0*2 read0*6 close0"},
        {"secondary address 1: at the file's address", 8, 1, "F", 0x9000, 0,
         "open0'F' flush0*2 read0*6 close0"},
        {"a missing file", 8, 0, "G", 0, 4, "open0'G' flush0*2 read0 close0"},
        {"an absent unit", 9, 0, "F", 0, 5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        attach_fake();
        fake.files = {{"F", file}};
        std::fill(&mem_ram[0x9000], &mem_ram[0x9010], 0);
        std::fill(&mem_ram[0xa000], &mem_ram[0xa010], 0);  // RAM under BASIC

        code_t p{CODE, {}};
        set_lfs(p, 1, c.unit, c.sa);
        set_name(p, c.name);
        p.imm(0xa9, 0);
        p.imm(0xa2, 0x00);
        p.imm(0xa0, 0xa0);
        p.call(LOAD);
        p.keep(RESULT);
        run_program(p);

        EXPECT_EQ((mem_ram[RESULT] & P_CARRY) != 0, c.error != 0);
        if (c.error) {
            EXPECT_EQ(mem_ram[RESULT + 1], c.error);
        } else {
            EXPECT_EQ(mem_ram[RESULT + 2] | (mem_ram[RESULT + 3] << 8), c.at + 3);
        }
        const std::vector<BYTE> want = {0x11, 0x22, 0x33};
        if (c.at != 0) {
            EXPECT_EQ(std::vector<BYTE>(&mem_ram[c.at], &mem_ram[c.at + 3]), want);
        }
        for (WORD other : {WORD(0x9000), WORD(0xa000)}) {
            if (other != c.at) {
                EXPECT_EQ(mem_ram[other], 0) << std::hex << other;
            }
        }
        EXPECT_EQ(calls_text(), c.calls);
    }

    // SAVE $9000-$9003 as "OUT": the address, then the bytes.
    SetUp();
    attach_fake();
    mem_ram[0x9000] = 0x44;
    mem_ram[0x9001] = 0x55;
    mem_ram[0x9002] = 0x66;
    mem_ram[0xfd] = 0x00;
    mem_ram[0xfe] = 0x90;
    code_t p{CODE, {}};
    set_lfs(p, 1, 8, 0);
    set_name(p, "OUT");
    p.imm(0xa9, 0xfd);
    p.imm(0xa2, 0x03);
    p.imm(0xa0, 0x90);
    p.call(SAVE);
    p.keep(RESULT);
    run_program(p);
    EXPECT_FALSE(mem_ram[RESULT] & P_CARRY);
    EXPECT_EQ(fake.files["OUT"], (std::vector<BYTE>{0x00, 0x90, 0x44, 0x55, 0x66}));
    EXPECT_EQ(calls_text(), "open1'OUT' flush1*2 write1*5 close1");
}

// --- lines typed at the prompt ------------------------------------------------

TEST_F(KernalE2eTest, TypedLoadThenRunStartsTheSysStub)
{
    attach_fake();
    // 10 SYS 2061, and at 2061 ($080D, after the end marker): INC $C100, RTS
    std::vector<BYTE> prog = program_file({{10, "\x9e""2061"}});
    prog.insert(prog.end(), {0xee, 0x00, 0xc1, 0x60});
    fake.files["PROG"] = prog;
    mem_ram[0xc100] = 0;

    ASSERT_TRUE(type_line("LOAD\"PROG\",8\r"));
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    EXPECT_TRUE(std::equal(prog.begin() + 2, prog.end(), &mem_ram[0x0801]));
    EXPECT_EQ(word_at(EAL), 0x0801 + prog.size() - 2);
    EXPECT_EQ(calls_text(), "open0'PROG' flush0*2 read0*" + std::to_string(prog.size() + 1) +
                                " close0");

    ASSERT_TRUE(type_line("RUN\r"));
    EXPECT_EQ(mem_ram[0xc100], 1);
    EXPECT_EQ(row(cursor_row() - 1), "READY.");
    EXPECT_EQ(mem_ram[BRKCNT], 0);
}

TEST_F(KernalE2eTest, ListOfALoadedDirectoryShowsItsLines)
{
    attach_fake();
    fake.files["$"] = testromboot::directory_file(
        {{0, "\x12\"E2E DISK\" 00 2A"}, {12, "  \"GAME\"  PRG"}, {652, "BLOCKS FREE."}});
    ASSERT_TRUE(type_line("LOAD\"$\",8\r"));
    ASSERT_TRUE(type_line("LIST\r"));
    EXPECT_EQ(testromboot::rows_above_cursor(4),
              (std::vector<std::string>{"0 \"E2E DISK\" 00 2A", "12   \"GAME\"  PRG",
                                        "652 BLOCKS FREE.", "READY."}));
}

// With the traps, an absent unit is reported by the device table; without
// them, by the kernal's own presence check on the lines, where nothing
// answers (the device on unit 8 is never reached).
TEST_F(KernalE2eTest, LoadFromAnAbsentUnitEndsWithDeviceNotPresent)
{
    struct Case {
        const char *line;
        int virtual_devices;
    } cases[] = {
        {"LOAD\"X\",9\r", 1},
        {"LOAD\"X\",8\r", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        attach_fake();
        fake.files["X"] = {0x01, 0x08, 0x00, 0x00};
        ASSERT_EQ(resources_set_value("VirtualDevices", c.virtual_devices), 0);
        const clk_t start = maincpu_clk;
        ASSERT_TRUE(type_line(c.line, 40 * FRAME));
        EXPECT_LT(maincpu_clk - start, 40 * FRAME);
        EXPECT_EQ(row(cursor_row() - 2), "?DEVICE NOT PRESENT  ERROR");
        EXPECT_EQ(row(cursor_row() - 1), "READY.");
        EXPECT_EQ(mem_ram[STATUS] & 0x80, 0x80);
        EXPECT_EQ(calls_text(), "");
        EXPECT_EQ(mem_ram[BRKCNT], 0);
    }
}

// --- the tape table's addresses ---------------------------------------------

struct tape_stub_t {
    BYTE type = 1;
    std::string name = "GAME";
    WORD start = 0xc000;
    std::vector<BYTE> data = {0x33, 0x00, 0x44};
    int headers = 0, reads = 0;
};
tape_stub_t tape;

void tape_stub_find_header()
{
    tape.headers++;
    const WORD buf = word_at(TAPE1);
    const WORD end = static_cast<WORD>(tape.start + tape.data.size());
    const BYTE header[] = {tape.type, BYTE(tape.start & 0xff), BYTE(tape.start >> 8),
                           BYTE(end & 0xff), BYTE(end >> 8)};
    std::copy(std::begin(header), std::end(header), &mem_ram[buf]);
    for (size_t i = 0; i < 16; i++) {
        mem_ram[buf + 5 + i] = i < tape.name.size() ? tape.name[i] : ' ';
    }
    maincpu_regs.p &= static_cast<BYTE>(~P_CARRY);
}

void tape_stub_receive()
{
    tape.reads++;
    if (maincpu_regs.x == 0x0e) {
        const WORD start = word_at(STAL);
        for (size_t i = 0; i < tape.data.size() && start + i < word_at(EAL); i++) {
            mem_ram[start + i] = tape.data[i];
        }
    }
}

std::set<uint32_t> pcs_seen;
int note_pc(uint32_t pc, void *)
{
    pcs_seen.insert(pc);
    return 0;
}

// Stubs at the addresses of the machine's tape table: a LOAD from the tape
// goes through the header search and the data read and continues where the
// table says.
TEST_F(KernalE2eTest, TapeLoadThroughStubsAtTheTapeTable)
{
    const trap_t *table = machine_tape_traps();
    ASSERT_STREQ(table[0].name, "TapeFindHeader");
    ASSERT_STREQ(table[1].name, "TapeReceive");
    trap_t stubs[2] = {table[0], table[1]};
    stubs[0].func = tape_stub_find_header;
    stubs[1].func = tape_stub_receive;
    // The tape layer's own traps stand aside for the stubs.
    for (const trap_t &t : stubs) {
        ASSERT_EQ(traps_remove(&t), 0);
    }
    for (const trap_t &t : stubs) {
        ASSERT_EQ(traps_add(&t), 0);
        EXPECT_EQ(mem_read_rom(t.address), 0x00) << t.name;
    }
    EXPECT_EQ(new_log().find("Error"), std::string::npos) << new_log();

    struct Case {
        const char *line;
        WORD at;
    } cases[] = {
        {"LOAD\"GAME\",1,1\r", 0xc000},
        {"LOAD\"GAME\"\r", 0x0801},  // type 1 with secondary address 0: at the program start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        tape = tape_stub_t{};
        pcs_seen.clear();
        std::fill(&mem_ram[0xc000], &mem_ram[0xc004], 0);
        std::fill(&mem_ram[0x0801], &mem_ram[0x0805], 0);
        ASSERT_TRUE(type_line(c.line, 20 * FRAME, note_pc));
        EXPECT_EQ(tape.headers, 1);
        EXPECT_EQ(tape.reads, 1);
        EXPECT_EQ(pcs_seen.count(0xf732), 1u);
        EXPECT_EQ(pcs_seen.count(0xfc93), 1u);
        EXPECT_EQ(std::vector<BYTE>(&mem_ram[c.at], &mem_ram[c.at + 3]), tape.data);
        EXPECT_EQ(word_at(EAL), c.at + 3);
        EXPECT_EQ(row(cursor_row() - 1), "READY.");
        EXPECT_EQ(mem_ram[BRKCNT], 0);
    }

    for (const trap_t &t : stubs) {
        ASSERT_EQ(traps_remove(&t), 0);
        EXPECT_EQ(mem_read_rom(t.address), t.check[0]) << t.name;
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(traps_add(&table[i]), 0);
    }
}

}  // namespace
