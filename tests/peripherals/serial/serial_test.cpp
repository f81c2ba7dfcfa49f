/*
 * Tests the serial bus layer through both its entrances, the kernal traps and the IEEE-488 calls,
 * against a scripted device. A small step language drives either entrance; device, end-of-file
 * callback and script runner all write to one trace, which is folded and compared with an expected
 * string. Further tests cover the registers the traps leave, the device table, resets, callbacks
 * and the patching of traps into the kernal ROM. All state is global: the fixture resets it and
 * initialises the layer, which empties the device table, so devices are attached only afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/cpu6502core.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "peripherals/serial/serial.h"
#include "peripherals/serial/traps.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "c64/c64mem_internal.h"
#include "core/cmdline_internal.h"
#include "core/log_internal.h"
#include "core/resources_internal.h"
#include "core/sysfile_internal.h"
#include "peripherals/serial/serial_internal.h"
#include "peripherals/serial/traps_internal.h"

namespace {

// A scripted device: reads deliver `file' byte by byte, then '\r' with $40
// past its end; OPEN answers open_status. Every call is recorded in trace.
struct fake_device_t {
    // SetUp replaces the whole structure, so file and open_status have to be set after it. Each
    // channel has its own read position, rewound by an open of that channel.
    std::string file;
    int open_status = 0;
    size_t pos[16] = {};
};

fake_device_t fake;
std::vector<std::string> trace;
// A made-up address that serves as a mark: the fakes compare it but never follow it. It shows
// whether the layer hands a device the state that lookup() gave for its unit.
vdrive_t *const unit8_state = reinterpret_cast<vdrive_t *>(0x1008);
int wrong_state_calls = 0;

void note(const std::string &text) { trace.push_back(text); }

void check_state(vdrive_t *state)
{
    if (state != unit8_state) {
        wrong_state_calls++;
    }
}

int fake_read(vdrive_t *state, BYTE *data, unsigned int sa)
{
    check_state(state);
    note("rd" + std::to_string(sa));
    if (fake.pos[sa] < fake.file.size()) {
        *data = static_cast<BYTE>(fake.file[fake.pos[sa]++]);
        return 0;
    }
    *data = '\r';
    return SERIAL_EOF;
}

int fake_write(vdrive_t *state, BYTE data, unsigned int sa)
{
    check_state(state);
    note("wr" + std::to_string(sa) + "'" + std::string(1, static_cast<char>(data)) + "'");
    return 0;
}

int fake_open(vdrive_t *state, const char *name, int length, unsigned int sa)
{
    check_state(state);
    fake.pos[sa] = 0;
    std::string text = "open" + std::to_string(sa);
    if (name == nullptr) {
        // A dash marks an open without a name. Names over 16 characters are logged by length, so
        // 255 characters on channel 3 give "open3#255", with a remark if strlen() disagrees with
        // the length passed.
        text += "-";
    } else if (length > 16) {
        text += "#" + std::to_string(length);
        if (static_cast<int>(std::strlen(name)) != length) {
            text += "(unterminated)";
        }
    } else {
        text += "'" + std::string(name, static_cast<size_t>(length)) + "'";
    }
    note(text);
    return fake.open_status;
}

int fake_close(vdrive_t *state, unsigned int sa)
{
    check_state(state);
    note("close" + std::to_string(sa));
    return 0;
}

void fake_flush(vdrive_t *state, unsigned int sa)
{
    check_state(state);
    note("flush" + std::to_string(sa));
}

// Only unit 8 has a state. A device on another unit is called with null, which check_state()
// counts as wrong.
vdrive_t *lookup(unsigned int unit) { return unit == 8 ? unit8_state : nullptr; }

void on_eof() { note("eof"); }

// The two ways to drive the bus: the kernal traps (status through $90) and
// the IEEE-488 entry points (status in the result).
struct bus_side_t {
    const char *name;
    int (*attention)(int b);
    int (*send)(BYTE b);
    int (*receive)(BYTE *b);
};

// Calls a trap the way the kernal would, with the outgoing byte in $95 and the status in $90. $90
// is cleared first, so the result holds the status of this call alone.
int kernal_call(void (*trap)(), BYTE out)
{
    mem_ram[0x90] = 0;
    mem_ram[0x95] = out;
    trap();
    return mem_ram[0x90];
}
int kernal_attention(int b) { return kernal_call(serial_trap_attention, static_cast<BYTE>(b)); }
int kernal_send(BYTE b) { return kernal_call(serial_trap_send, b); }
// The received byte is left in $a4. $95 plays no part, so 0 is passed for it.
int kernal_receive(BYTE *b)
{
    const int st = kernal_call(serial_trap_receive, 0);
    *b = mem_ram[0xa4];
    return st;
}
// The upper byte of the result word is the current addressing. It is masked off so that both sides
// return a bare status and can share one set of expected strings.
int ieee_attention(int b) { return ParallelAttention(b) & 0xff; }
int ieee_send(BYTE b) { return parallel_send_byte(b) & 0xff; }
int ieee_receive(BYTE *b) { return parallel_receive_byte(b, 0) & 0xff; }

const bus_side_t kernal_side = {"kernal", kernal_attention, kernal_send, kernal_receive};
const bus_side_t ieee_side = {"IEEE-488", ieee_attention, ieee_send, ieee_receive};

std::string hex(int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", v);
    return text;
}

// Runs a script of space-separated steps:
//   L<u> LISTEN, T<u> TALK, U UNLISTEN, UT UNTALK, S<sa> SECOND, O<sa> OPEN,
//   C<sa> CLOSE, 'text' data bytes, X<n> n data bytes 'x', R<n> n reads.
// A step with a non-zero status adds "<step>:<status>" to the trace; R<n>
// adds "R<i>:<status>" for each such read and "bad-data" when a byte is not
// the next of the file (or '\r' past its end). Consecutive equal trace
// entries are folded into "<entry>*<count>".
std::string run_script(const bus_side_t &side, const std::string &script)
{
    std::istringstream in(script);
    std::string step;
    size_t read_pos = 0;
    // Steps are split at blanks, so quoted text cannot contain one. The trace is not cleared here:
    // a second run adds to the first unless the test clears it, and an empty script just returns
    // what has been collected.
    while (in >> step) {
        const char kind = step[0];
        // Only a step ending in a digit has a number: "O15" gives 15 and so the byte 0xff, while
        // 'I0' ends in a quote and gives 0.
        const int arg = std::isdigit(static_cast<unsigned char>(step.back()))
                            ? std::atoi(step.c_str() + (step[1] == '\'' ? 0 : 1))
                            : 0;
        int st = 0;
        // U and UT are compared as whole steps before the first letter is looked at.
        if (step == "U") {
            st = side.attention(0x3f);
        } else if (step == "UT") {
            st = side.attention(0x5f);
        } else if (kind == 'L') {
            st = side.attention(0x20 | arg);
        } else if (kind == 'T') {
            st = side.attention(0x40 | arg);
            // A TALK starts the comparison from the top of the file again; several R steps after
            // one TALK go on from each other.
            read_pos = 0;
        } else if (kind == 'S') {
            st = side.attention(0x60 | arg);
        } else if (kind == 'O') {
            st = side.attention(0xf0 | arg);
        } else if (kind == 'C') {
            st = side.attention(0xe0 | arg);
        } else if (kind == '\'') {
            for (size_t i = 1; i + 1 < step.size(); i++) {
                // The statuses of all bytes are merged, so a data step leaves at most one entry:
                // two bytes of $83 still make one "'ab':83".
                st |= side.send(static_cast<BYTE>(step[i]));
            }
        } else if (kind == 'X') {
            for (int i = 0; i < arg; i++) {
                st |= side.send('x');
            }
        } else if (kind == 'R') {
            bool bad = false;
            for (int i = 1; i <= arg; i++) {
                BYTE b = 0;
                const int rst = side.receive(&b);
                // The expected byte is worked out apart from the fake's own position, so a byte
                // lost, repeated or kept from an earlier look-ahead turns up as "bad-data".
                const BYTE want = read_pos < fake.file.size()
                                      ? static_cast<BYTE>(fake.file[read_pos]) : '\r';
                read_pos++;
                bad = bad || b != want;
                if (rst != 0) {
                    note("R" + std::to_string(i) + ":" + hex(rst));
                }
            }
            if (bad) {
                note("bad-data");
            }
            // Skips the common status entry below, as each read has already noted its own.
            continue;
        } else {
            ADD_FAILURE() << "bad step " << step;
        }
        if (st != 0) {
            // Written after the step's calls, so its device entries come first: a refused OPEN
            // reads "open2'X' close2 flush2 U:04".
            note(step + ":" + hex(st));
        }
    }
    return testenv_fold_runs(trace);
}

class SerialTest : public testing::Test {
protected:
    // The script test calls this again for each case, on top of the run the framework makes, so it
    // must work on state that is already set up.
    void SetUp() override
    {
        log_path = testenv_log_to_file("serial.log");
        mem_reset_for_tests();
        traps_reset_for_tests();
        serial_reset_for_tests();
        traps_init();
        ASSERT_EQ(serial_init(nullptr), 0);
        serial_set_vdrive_lookup(lookup);
        serial_set_eof_callback(on_eof);
        fake = fake_device_t{};
        trace.clear();
        wrong_state_calls = 0;
        maincpu_regs = cpu_regs_t{};
    }

    void TearDown() override
    {
        // The command line, system file and resource resets matter to the test that starts a whole
        // machine; the other tests leave these three alone.
        cmdline_reset_for_tests();
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        serial_reset_for_tests();
        traps_reset_for_tests();
        mem_reset_for_tests();
        log_reset_for_tests();
    }

    void attach_fake(unsigned int unit = 8)
    {
        ASSERT_EQ(serial_attach_device(unit, "Fake", fake_read, fake_write, fake_open, fake_close,
                                       fake_flush),
                  0);
    }

    std::string log() const { return testenv_read_file(log_path); }
    size_t count_logged(const std::string &text) const { return testenv_count(log(), text); }

    std::string log_path;
};

// Runs through A to Z and starts over, so neighbouring bytes always differ and a read that is off
// by one is noticed.
std::string file_of(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += static_cast<char>('A' + i % 26);
    }
    return s;
}

// In the state columns 0 is a closed channel and 2 an open one. The state is read from unit 8 even
// if the script talks to another unit.
struct script_case_t {
    const char *what;
    std::string file;
    int open_status;
    const char *script;
    const char *kernal;  // expected trace
    const char *ieee;    // expected trace on the IEEE-488 side, null: the same
    int channel;         // channel whose final state is checked
    int kernal_state;
    int ieee_state;
    const char *error = nullptr;  // the one error line logged
};

// The kernal's LOAD of "F": OPEN, TALK + SECOND, reads, UNTALK, CLOSE.
#define LOAD(n) "L8 O0 'F' U T8 S0 R" #n " UT L8 C0 U"

// The kernal side reads ahead on the first receive, the IEEE side at the SECOND already. For 256
// bytes both make 257 reads, but the IEEE side has 2 of them before the flush and 255 after it. In
// either case the last byte itself, R256, carries $40.
const script_case_t script_cases[] = {
    {"OPEN 15 with a command as its name", "", 0, "L8 O15 'I0' U",
     "open15'I0' flush15", nullptr, 15, 2, 2},
    // The IEEE-488 SECOND opens a closed channel.
    {"PRINT#15 after a nameless OPEN 15, then CLOSE 15", "", 0, "L8 S15 'I0' U L8 C15 U",
     "flush15 wr15'I' wr15'0' flush15 close15",
     "open15- flush15 wr15'I' wr15'0' flush15 close15", 15, 0, 0},
    // The byte after the last delivered with $40 on the kernal side; a
    // byte read with a status comes with a time-out on the IEEE side. The
    // IEEE side looks ahead already at the SECOND of a TALK.
    {"file of 0 bytes", "", 0, LOAD(2),
     "open0'F' flush0*2 rd0 eof R1:40 rd0 eof R2:40 close0",
     "open0'F' flush0 rd0 eof flush0 R1:02 rd0 R2:02 close0", 0, 0, 0},
    {"file of 1 byte", file_of(1), 0, LOAD(2),
     "open0'F' flush0*2 rd0*2 eof R1:40 rd0 eof R2:40 close0",
     "open0'F' flush0 rd0*2 eof flush0 eof R1:40 rd0 R2:02 close0", 0, 0, 0},
    {"file of 256 bytes", file_of(256), 0, LOAD(256),
     "open0'F' flush0*2 rd0*257 eof R256:40 close0",
     "open0'F' flush0 rd0*2 flush0 rd0*255 eof R256:40 close0", 0, 0, 0},
    {"reading past the end", file_of(2), 0, LOAD(4),
     "open0'F' flush0*2 rd0*3 eof R2:40 rd0 eof R3:40 rd0 eof R4:40 close0",
     "open0'F' flush0 rd0*2 flush0 rd0 eof R2:40 rd0 R3:02 rd0 R4:02 close0", 0, 0, 0},
    {"a refused OPEN", "", 0x04, "L8 O2 'X' U",
     "open2'X' close2 flush2 U:04", nullptr, 2, 0, 0,
     "Serial: Error: Cannot open file. Status $04.\n"},
    {"an absent unit", "", 0, "L9 O2 'X' U L9 S2 'ab' U",
     "L9:80 O2:80 'X':83 U:80 L9:80 S2:80 'ab':83 U:80", nullptr, 2, 0, 0,
     "Serial: Error: Cannot open file. Status $80.\n"},
    {"a name of 256 bytes keeps 255", "", 0, "L8 O3 X256 U",
     "open3#255 flush3", nullptr, 3, 2, 2},
    // A bare LISTEN/UNLISTEN after an OPEN leaves the open file alone.
    {"a presence probe after OPEN", "", 0, "L8 O2 'F' U L8 U L8 U",
     "open2'F' flush2", nullptr, 2, 2, 2},
    {"a second OPEN of an open channel closes it first", "", 0, "L8 O2 'A' U L8 O2 'B' U",
     "open2'A' flush2 close2 open2'B' flush2", nullptr, 2, 2, 2},
    // A reopened channel starts afresh: nothing of the old look-ahead stays.
    {"a channel closed after the look-ahead started", "AB", 0,
     "L8 O0 'F' U T8 S0 UT L8 C0 U L8 O0 'F' U T8 S0 R1 UT",
     "open0'F' flush0*2 close0 open0'F' flush0*2 rd0*2",
     "open0'F' flush0 rd0*2 flush0 close0 open0'F' flush0 rd0*2 flush0", 0, 2, 2},
};

class SerialScriptTest : public SerialTest,
                         public testing::WithParamInterface<const bus_side_t *> {};

// Runs the same table for both entrances. Where a case has no IEEE-488 string the kernal's is
// expected, which states that the two must behave alike there.
TEST_P(SerialScriptTest, KernalSideScripts)
{
    const bus_side_t &side = *GetParam();
    for (const script_case_t &c : script_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        attach_fake(8);
        fake.file = c.file;
        fake.open_status = c.open_status;
        const char *expected = &side == &ieee_side && c.ieee != nullptr ? c.ieee : c.kernal;
        EXPECT_EQ(run_script(side, c.script), expected);
        EXPECT_EQ(serial_get_device(8)->channel_state[c.channel],
                  &side == &ieee_side ? c.ieee_state : c.kernal_state);
        // Each call must have come with unit 8's state. In the case of the absent unit 9 no fake
        // is called at all.
        EXPECT_EQ(wrong_state_calls, 0);
        EXPECT_EQ(log().find("Bogus close?"), std::string::npos) << log();
        // Counts the word in the whole log, so a case without an error text must log none and one
        // with a text just that one.
        EXPECT_EQ(count_logged("Error"), c.error ? 1u : 0u) << log();
        if (c.error) {
            EXPECT_EQ(count_logged(c.error), 1u) << log();
        }
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(BothBuses, SerialScriptTest, testing::Values(&kernal_side, &ieee_side),
                         [](const auto &info) {
                             return std::string(info.param == &kernal_side ? "Kernal" : "Ieee");
                         });

// The flags N and Z are kept as source values, not as bits in p. The test therefore compares bit 7
// of one and whether the other is zero, not the exact values.
struct reg_case_t {
    const char *what;
    void (*trap)();
    BYTE file_byte;
    BYTE a, n_source, z_source;  // expected; a = 0xee: left as it was
    BYTE p;
};

TEST_F(SerialTest, TrapsSetTheRegistersTheKernalRoutinesLeave)
{
    const reg_case_t cases[] = {
        {"attention", serial_trap_attention, 0, 0xee, 0x80, 0x01, P_DECIMAL | P_OVERFLOW},
        {"send", serial_trap_send, 0, 0xee, 0x80, 0x01, P_DECIMAL | P_OVERFLOW},
        {"receive $00", serial_trap_receive, 0x00, 0x00, 0x00, 0x00, P_DECIMAL | P_OVERFLOW},
        {"receive $81", serial_trap_receive, 0x81, 0x81, 0x81, 0x81, P_DECIMAL | P_OVERFLOW},
        {"receive $41", serial_trap_receive, 0x41, 0x41, 0x41, 0x41, P_DECIMAL | P_OVERFLOW},
        // The carry stays as it was.
        {"ready", serial_trap_ready, 0, 0x01, 0x01, 0x01, P_CARRY | P_DECIMAL | P_OVERFLOW},
    };
    for (const reg_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        attach_fake(8);
        // The 'z' behind it keeps the tested byte from being the last of the file, so it is
        // received without an end-of-file status.
        fake.file = std::string(1, static_cast<char>(c.file_byte)) + "z";
        run_script(kernal_side, "L8 O2 'F' U T8 S2");
        // Everything starts with values that show a change: N set, Z clear, carry and interrupt
        // flag on. Receiving $00 must turn N and Z round, and carry must go except in the ready
        // trap, while X, Y and the stack pointer stay.
        maincpu_regs = {0xed40, 0xee, 0x11, 0x22, 0xf0,
                        P_CARRY | P_INTERRUPT | P_DECIMAL | P_OVERFLOW, 0x80, 0x01};
        mem_ram[0x95] = 0x28;
        mem_ram[0xa4] = 0x99;
        c.trap();
        EXPECT_EQ(maincpu_regs.a, c.a);
        EXPECT_EQ(maincpu_regs.n_source & 0x80, c.n_source & 0x80);
        EXPECT_EQ(maincpu_regs.z_source == 0, c.z_source == 0);
        EXPECT_EQ(maincpu_regs.p, c.p);
        EXPECT_EQ(maincpu_regs.x, 0x11);
        EXPECT_EQ(maincpu_regs.y, 0x22);
        EXPECT_EQ(maincpu_regs.sp, 0xf0);
        // Only the receive trap may write $a4; after the others the 0x99 from above is still
        // there.
        EXPECT_EQ(mem_ram[0xa4], c.trap == serial_trap_receive ? c.file_byte : 0x99);
        TearDown();
    }
}

TEST_F(SerialTest, DeviceTable)
{
    // Free numbers answer as absent devices.
    serial_device_t *p = serial_get_device(4);
    // The entry is fetched once and used throughout, through registering and detaching: both
    // change the table's entry in place.
    ASSERT_NE(p, nullptr);
    BYTE b;
    EXPECT_EQ(p->in_use, 0);
    EXPECT_EQ(p->read(nullptr, &b, 0), 0x80);
    EXPECT_EQ(p->write(nullptr, b, 0), 0x80);
    EXPECT_EQ(p->open(nullptr, nullptr, 0, 0), 0x80);
    EXPECT_EQ(p->close(nullptr, 0), 0x80);
    EXPECT_EQ(p->flush, nullptr);

    // Registration keeps its own copy of the name.
    std::string name = "Printer device";
    EXPECT_EQ(serial_attach_device(4, name.c_str(), fake_read, fake_write, fake_open, fake_close,
                                   nullptr),
              0);
    // Spoils the caller's buffer, which would show in the entry if only the pointer had been kept.
    name[0] = 'X';
    EXPECT_STREQ(p->name, "Printer device");
    EXPECT_EQ(p->in_use, 1);

    // Above 15 nothing is registered and the caller sees a failure.
    EXPECT_LT(serial_attach_device(16, "x", fake_read, fake_write, fake_open, fake_close, nullptr),
              0);
    EXPECT_EQ(serial_get_device(16), nullptr);

    EXPECT_EQ(serial_detach_device(4), 0);
    EXPECT_EQ(p->in_use, 0);
    // Detaching a free number still returns 0 and only logs an error; a number beyond the table
    // returns -1.
    EXPECT_EQ(serial_detach_device(4), 0);
    EXPECT_EQ(count_logged("Serial: Error: Attempting to remove empty device #4.\n"), 1u) << log();
    EXPECT_EQ(serial_detach_device(16), -1);
    // The count of one also shows that the earlier attach and lookup of number 16 did not log this
    // line.
    EXPECT_EQ(count_logged("Serial: Error: Illegal device number 16.\n"), 1u) << log();
}

int second_open(vdrive_t *, const char *, int, unsigned int sa)
{
    note("second-open" + std::to_string(sa));
    return 0;
}

// Channel 2 is open when the unit is registered again. Its state is dropped to 0 without a close
// call to the old device, and the next OPEN goes to the new function. No flush follows, since none
// was given.
TEST_F(SerialTest, RegisteringAUnitTwiceKeepsTheSecondOperationsAndClosesNothing)
{
    attach_fake(8);
    run_script(kernal_side, "L8 O2 'F' U");
    trace.clear();
    ASSERT_EQ(serial_attach_device(8, "Other", fake_read, fake_write, second_open, fake_close,
                                   nullptr),
              0);
    EXPECT_TRUE(trace.empty());
    EXPECT_STREQ(serial_get_device(8)->name, "Other");
    EXPECT_EQ(serial_get_device(8)->channel_state[2], 0);
    EXPECT_EQ(run_script(kernal_side, "L8 O3 'G' U"), "second-open3");
}

TEST_F(SerialTest, ResetClosesEveryOpenChannelOfUsedUnits)
{
    attach_fake(8);
    attach_fake(9);
    // Unit 9 gets its OPEN but no UNLISTEN, so its open function has not been called yet. The
    // reset nevertheless closes channel 3.
    run_script(kernal_side, "L8 O2 'F' U L8 O15 'I' U L9 O3");  // unit 9 still naming
    serial_get_device(10)->channel_state[4] = 2;  // a free number is left alone
    trace.clear();
    serial_reset();
    // The empty script only folds the trace. Closing goes by unit and then by channel, and unit 10
    // is passed over because its number is not in use.
    EXPECT_EQ(run_script(kernal_side, ""), "close2 close15 close3");
    for (unsigned int unit : {8u, 9u}) {
        for (int sa = 0; sa < 16; sa++) {
            EXPECT_EQ(serial_get_device(unit)->channel_state[sa], 0) << unit << " " << sa;
        }
    }
    // The one call with a null state is the close of channel 3 on unit 9, the only call that
    // device has received.
    EXPECT_EQ(wrong_state_calls, 1);  // unit 9 has no virtual drive
}

int attentions = 0;
void on_attention() { attentions++; }

TEST_F(SerialTest, CallbacksAndTheIeeeResultWord)
{
    attach_fake(8);
    serial_set_attention_callback(on_attention);
    struct {
        int byte;
        int result;
    } steps[] = {
        {0x28, 0x2800}, {0xf1, 0x2800}, {0x3f, 0x0000}, {0x48, 0x4800},
        {0x61, 0x4800}, {0x5f, 0x0000}, {0x29, 0x2980},
    };
    // The upper byte follows the last LISTEN or TALK, is kept over a secondary byte and is cleared
    // by UNLISTEN and UNTALK. Unit 9 is absent, which adds $80 to 0x2900.
    for (const auto &s : steps) {
        EXPECT_EQ(ParallelAttention(s.byte), s.result) << std::hex << s.byte;
    }
    // One call for each of the seven bytes, secondary ones included. The two steps of the kernal
    // script bring the count to 9, so both entrances use the same callback.
    EXPECT_EQ(attentions, 7);
    EXPECT_EQ(parallel_send_byte('a'), 0x2983);
    run_script(kernal_side, "L8 U");
    EXPECT_EQ(attentions, 9);

    // Cleared callbacks are not called.
    serial_set_attention_callback(nullptr);
    serial_set_eof_callback(nullptr);
    trace.clear();
    // The file is empty, so the first read already reports the end with $40, yet no "eof" stands
    // between the read and its status.
    EXPECT_EQ(run_script(kernal_side, "L8 O2 'F' U T8 S2 R1"), "open2'F' flush2*2 rd2 R1:40");
    EXPECT_EQ(attentions, 9);
}

void serial_trap_probe() { note("trap"); }

TEST_F(SerialTest, InitInstallsTheTableItIsGivenAndRemovesTheOldOne)
{
    // An entry holds name, trap address, resume address, the bytes expected in the ROM, and the
    // function; a null name ends the table.
    const trap_t first[] = {
        {"First", 0xed24, 0xedab, {0x20, 0x97, 0xee}, serial_trap_probe},
        {nullptr, 0, 0, {0, 0, 0}, nullptr},
    };
    const trap_t second[] = {
        {"Second", 0xed40, 0xedab, {0x78, 0x20, 0x97}, serial_trap_probe},
        {nullptr, 0, 0, {0, 0, 0}, nullptr},
    };
    // The ROM gets the bytes both tables check for, so either can be installed.
    mem_store_rom(0xed24, 0x20);
    mem_store_rom(0xed25, 0x97);
    mem_store_rom(0xed26, 0xee);
    mem_store_rom(0xed40, 0x78);
    mem_store_rom(0xed41, 0x20);
    mem_store_rom(0xed42, 0x97);
    attach_fake(8);
    ASSERT_EQ(serial_init(first), 0);
    // Initialising again has emptied the device table, and the installed trap shows as 0x00 in
    // place of the ROM's 0x20.
    EXPECT_EQ(serial_get_device(8)->in_use, 0);
    EXPECT_EQ(mem_read_rom(0xed24), 0x00);

    // Installing twice adds nothing; removing twice removes once.
    EXPECT_EQ(serial_install_traps(), 0);
    EXPECT_EQ(serial_remove_traps(), 0);
    // A second install that saved the patched byte, or entered the trap twice, would leave 0x00
    // here or a trap that still fires below.
    EXPECT_EQ(mem_read_rom(0xed24), 0x20);
    maincpu_regs.pc = 0xed24;
    EXPECT_EQ(traps_handler(), -1);
    EXPECT_EQ(serial_remove_traps(), 0);
    EXPECT_EQ(serial_install_traps(), 0);
    maincpu_regs.pc = 0xed24;
    EXPECT_EQ(traps_handler(), 0);

    ASSERT_EQ(serial_init(second), 0);
    EXPECT_EQ(mem_read_rom(0xed24), 0x20);
    EXPECT_EQ(mem_read_rom(0xed40), 0x00);
    // The handler that ran above moved the program counter on to the resume address, so it is set
    // again. The first table's trap must be gone: its ROM byte is back and nothing is handled
    // there.
    maincpu_regs.pc = 0xed24;
    EXPECT_EQ(traps_handler(), -1);
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();
}

TEST_F(SerialTest, TheMachineInstallsTheSerialTrapsAndResetsTheTable)
{
    const struct {
        const char *name;
        WORD address;
        void (*func)();
    } serial_table[] = {
        {"SerialListen", 0xed24, serial_trap_attention},
        {"SerialSaListen", 0xed36, serial_trap_attention},
        {"SerialSendByte", 0xed40, serial_trap_send},
        {"SerialReceiveByte", 0xee13, serial_trap_receive},
        {"SerialReady", 0xeea9, serial_trap_ready},
    };
    const trap_t *t = machine_serial_traps();
    // Compares in table order, moving both on together; the null name after the loop shows that
    // the machine has no further entries.
    for (const auto &e : serial_table) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(t->name, e.name);
        EXPECT_EQ(t->address, e.address);
        EXPECT_EQ(t->resume_address, 0xedab);
        EXPECT_EQ(t->func, e.func);
        t++;
    }
    EXPECT_EQ(t->name, nullptr);
    const trap_t *tape = machine_tape_traps();
    EXPECT_STREQ(tape[0].name, "TapeFindHeader");
    EXPECT_EQ(tape[0].address, 0xf72f);
    EXPECT_EQ(tape[0].resume_address, 0xf732);
    EXPECT_EQ(std::string(tape[0].check, tape[0].check + 3), "\x20\x41\xf8");
    EXPECT_STREQ(tape[1].name, "TapeReceive");
    EXPECT_EQ(tape[1].address, 0xf8a1);
    EXPECT_EQ(tape[1].resume_address, 0xfc93);
    EXPECT_EQ(std::string(tape[1].check, tape[1].check + 3), "\x20\xbd\xfc");
    EXPECT_EQ(tape[2].name, nullptr);

    // The whole machine on the test ROM set, whose kernal has the C64
    // kernal's bytes at the serial trap addresses.
    serial_reset_for_tests();
    // Undoes the fixture's own initialisation, so that the traps found below are those
    // machine_init() put in.
    traps_reset_for_tests();
    const std::string image = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/kernal");
    ASSERT_EQ(image.size(), 0x2000u);
    ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
    ASSERT_EQ(machine_init(), 0);
    for (const auto &e : serial_table) {
        // The patched byte shows that the ROM held what the trap checks for.
        EXPECT_EQ(mem_read_rom(e.address), 0x00) << e.name;
    }
    EXPECT_EQ(log().find("Traps: Error"), std::string::npos) << log();

    // The option from the machine's registration takes them out again.
    char arg0[] = "zeko", arg1[] = "-virtualdev";
    char *argv[] = {arg0, arg1, nullptr};
    int argc = 2;
    ASSERT_EQ(cmdline_parse(&argc, argv), 0);
    // Compares all 8 KB with the image, so any trap left behind, serial or not, would be found.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mem_kernal_rom), 0x2000), image);
    resources_set_value("VirtualDevices", 1);

    // SerialListen through the handler: LISTEN 12 to a unit not present
    // (units 8-11 are disk drives from the start).
    mem_ram[0x90] = 0;
    // 0x2c is 0x20 | 12. The absent unit must show as $80 in $90, with execution going on at the
    // common resume address.
    mem_ram[0x95] = 0x2c;
    maincpu_regs.pc = 0xed24;
    ASSERT_EQ(traps_handler(), 0);
    EXPECT_EQ(mem_ram[0x90], 0x80);
    EXPECT_EQ(maincpu_regs.pc, 0xedabu);

    // The machine's reset closes what is open.
    serial_set_vdrive_lookup(lookup);
    // Takes the place of the drive the machine registered on unit 8, so that the close at the
    // reset lands in the trace.
    attach_fake(8);
    run_script(kernal_side, "L8 O2 'F' U");
    trace.clear();
    machine_reset();
    EXPECT_EQ(trace, std::vector<std::string>{"close2"});
    machine_shutdown();
}

}  // namespace
