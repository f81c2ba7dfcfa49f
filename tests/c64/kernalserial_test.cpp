// The test kernal's serial routines without traps, against a model device
// on the bus lines (the CIA2 hooks): the device acknowledges ATN at once as
// a drive's hardware does, listens with EOI detection after 200 us, talks
// after the turn-around with EOI on its last byte, and can be slow to get
// ready for data or to have its next byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/cia2.h"
#include "c64/maincpu.h"
#include "core/log_internal.h"
#include "support/testromboot.h"

namespace {

using testromboot::code_t;
using testromboot::cursor_row;
using testromboot::FRAME;
using testromboot::IDLE;
using testromboot::row;
using testromboot::run_to;
using testromboot::type_line;

// The kernal's status byte in the zero page. Bits checked below: $80 device not present, $40 EOI,
// $02 read time-out, $01 write time-out.
constexpr WORD STATUS = 0x90;
constexpr WORD TALK = 0xffb4, TKSA = 0xff96, ACPTR = 0xffa5, UNTLK = 0xffab;
constexpr WORD READST = 0xffb7, SETLFS = 0xffba, SETNAM = 0xffbd, OPEN = 0xffc0, CLOSE = 0xffc3;
constexpr WORD CHKIN = 0xffc6, CHKOUT = 0xffc9, CLRCHN = 0xffcc, CHRIN = 0xffcf, CHROUT = 0xffd2;

// Has no clock of its own: it moves on when the CPU reads or writes the port, and then catches up
// with everything that fell due since the last access. Times are in CPU cycles.
struct Device {
    // Set up by the test.
    int unit = 8;
    clk_t ready_delay = 0;  // listener: before it is ready for each data byte
    // CLK stays pulled for this long, which tells the computer that the talker is still busy.
    clk_t talk_delay = 0;   // talker: before each byte is ready
    // Whole files by name, load address included. OPEN reads from here; a written file is entered
    // at its CLOSE.
    std::map<std::string, std::vector<BYTE>> files;

    // What happened.
    std::vector<BYTE> atn_bytes;
    // Bytes sent under ATN and file names are kept out of this list.
    std::vector<std::pair<BYTE, bool>> received;  // data bytes, with EOI
    int eoi_sent = 0;

    // The lines: the computer's outputs and the device's, true = pulled.
    bool c_atn = false, c_clk = false, c_data = false;
    // The device's own pulls. They are kept apart from the computer's because a line stays low
    // until both sides have let go.
    bool d_clk = false, d_data = false;

    // L_ states listen, T_ states talk. A state waits for a line level, for the time in `when', or
    // for whichever of the two comes first.
    enum State {
        IDLE_, IGNORE, ATN_SEEN, L_WAIT_READY, L_READY, L_START, L_EOI_ACK, L_START2, L_HIGH, L_LOW,
        TURN, T_NEXT, T_PREP, T_WAIT_LISTENER, T_EOI_LOW, T_EOI_HIGH, T_START, T_SET,
        T_VALID, T_END, T_ACK
    } st = IDLE_;
    // `when' is the deadline of a timed state, `cur' the moment the device has reached. New delays
    // count from `cur'.
    clk_t when = 0, cur = 0;
    // `talking' outlasts an ATN sequence, but `talk_seq' is cleared when ATN is pulled and set by
    // this unit's talk address. Both are needed for the turn-around.
    bool under_atn = false, listening = false, talking = false, talk_seq = false;
    bool naming = false, eoi = false;
    int sa = 0, bit = 0, value = 0;
    std::string name;
    std::vector<BYTE> reading, writing;
    size_t pos = 0;
    // True while the opened file exists and still has bytes to send; T_NEXT clears it at the end
    // of the data.
    bool have_read = false;

    bool clk_line() const { return c_clk || d_clk; }
    bool data_line() const { return c_data || d_data; }

    // For timed states. States that wait on a line alone are entered by setting st, as they don't
    // look at `when'.
    void at(State s, clk_t t)
    {
        st = s;
        when = t;
    }

    // Runs when CLK is pulled after the eighth bit. Pulling DATA here is the acknowledge the
    // sender waits for, and it also holds off the next byte until L_READY.
    void byte_done()
    {
        const BYTE b = static_cast<BYTE>(value);
        d_data = true;  // taken
        if (under_atn) {
            atn_byte(b);
        } else if (naming) {
            name += static_cast<char>(b);
        } else {
            received.push_back({b, eoi});
            if (sa == 1) {
                writing.push_back(b);
            }
        }
        // atn_byte() may have chosen IGNORE because the byte was for another unit; that must
        // survive, or the device would go on answering.
        if (st != IGNORE) {
            st = L_WAIT_READY;
        }
    }

    // The top three bits are the command, the low five the unit: $28 is listen for unit 8, $48
    // talk for unit 8. $3F and $5F are unlisten and untalk.
    void atn_byte(BYTE b)
    {
        atn_bytes.push_back(b);
        const int dev = b & 0x1f;
        switch (b & 0xe0) {
        case 0x20:
            if (b == 0x3f) {
                // The name is complete only at unlisten, so the file is opened here and not at the
                // $Fx byte: $28 $F0, the letters of the name, $3F.
                if (listening && naming) {
                    naming = false;
                    open();
                }
                listening = false;
            } else if (dev == unit) {
                listening = true;
            } else {
                // DATA was pulled in byte_done() and is kept for 200 cycles so the computer sees
                // this byte acknowledged. After that the next byte finds no one holding DATA.
                at(IGNORE, cur + 200);
            }
            return;
        case 0x40:
            if (b == 0x5f) {
                talking = false;
            } else if (dev == unit) {
                talking = talk_seq = true;
                listening = false;
            } else {
                talking = false;
                at(IGNORE, cur + 200);
            }
            return;
        default:
            break;
        }
        // A secondary address while this unit is neither listener nor talker belongs to another
        // device.
        if (!listening && !talking) {
            at(IGNORE, cur + 200);
            return;
        }
        sa = b & 0x0f;
        // $Fx opens and starts a new name; $E1 closes the write channel and files the data under
        // the name kept since OPEN. For SAVE: $F1 with the name, $61 with the data, $E1.
        if ((b & 0xf0) == 0xf0 && listening) {
            naming = true;
            name.clear();
        } else if ((b & 0xf0) == 0xe0 && listening && sa == 1) {
            files[name] = writing;
        }
    }

    void open()
    {
        // Channel 1 writes. The buffer starts empty, and an existing file of that name stays as it
        // is until the close.
        if (sa == 1) {
            writing.clear();
            return;
        }
        // A missing file raises no error here; it leaves have_read false, and the later TALK then
        // gets no data.
        auto it = files.find(name);
        have_read = it != files.end();
        reading = have_read ? it->second : std::vector<BYTE>{};
        pos = 0;
    }

    // Runs the device up to `now' with the computer's lines as they are.
    void advance(clk_t now)
    {
        // Each pass either returns, because the line or the time is not there yet, or makes one
        // step and looks again. A step sets cur to its deadline and not to `now', so late polling
        // doesn't stretch the timing: a step due at 1000 but seen at 1100 still puts its successor
        // 40 cycles later at 1040.
        for (;;) {
            const clk_t t = std::max(cur, when);
            switch (st) {
            case IDLE_:
                return;
            case IGNORE:
                if (when <= now) {  // the byte acknowledged, then let go
                    d_data = d_clk = false;
                }
                return;
            // DATA is already held. The pause gives the computer time to pull CLK; a CLK still
            // high would be taken as an offer of a byte.
            case ATN_SEEN:
                if (when > now) {
                    return;
                }
                cur = when;
                st = L_WAIT_READY;
                continue;
            // CLK let go means the sender has a byte. Command bytes skip ready_delay, so a busy
            // listener is slow with names and data only.
            case L_WAIT_READY:
                if (clk_line()) {
                    return;
                }
                at(L_READY, cur + (under_atn ? 0 : ready_delay));
                continue;
            case L_READY:
                if (when > now) {
                    return;
                }
                cur = when;
                d_data = false;
                eoi = false;
                at(L_START, cur + 200);
                continue;
            // CLK pulled begins the bits. If it stays high for 200 cycles the byte is the last
            // one, and a 60-cycle pulse on DATA confirms that. L_START2 then waits for CLK without
            // a limit, so EOI is answered once per byte.
            case L_START:
            case L_START2:
                if (clk_line()) {
                    bit = value = 0;
                    st = L_HIGH;
                    continue;
                }
                if (st == L_START2 || when > now) {
                    return;
                }
                cur = when;
                eoi = true;
                d_data = true;
                at(L_EOI_ACK, cur + 60);
                continue;
            case L_EOI_ACK:
                if (when > now) {
                    return;
                }
                cur = when;
                d_data = false;
                st = L_START2;
                continue;
            // Bits are taken as CLK rises, lowest first, a high DATA being 1. $28 has bits 3 and 5
            // set: 8 + 32. The device must have let go of DATA by now, since data_line() includes
            // its own pull.
            case L_HIGH:
                if (clk_line()) {
                    return;
                }
                value |= (data_line() ? 0 : 1) << bit;
                st = L_LOW;
                continue;
            case L_LOW:
                if (!clk_line()) {
                    return;
                }
                if (++bit == 8) {
                    byte_done();
                } else {
                    st = L_HIGH;
                }
                continue;
            // The roles change when the computer lets go of CLK: the device takes over CLK and
            // frees DATA, which is the listener's to hold from here.
            case TURN:
                if (c_clk) {
                    return;
                }
                d_clk = true;
                d_data = false;
                at(T_NEXT, cur + 80);
                continue;
            case T_NEXT:
                if (when > now) {
                    return;
                }
                cur = when;
                // Nothing to send: CLK is let go after 100 cycles and the device falls idle
                // without sending a bit. The computer first takes the silence for EOI, then times
                // out.
                if (sa != 0 || !have_read || pos >= reading.size()) {
                    have_read = false;  // nothing: CLK let go after a moment
                    at(T_PREP, cur + 100);
                    continue;
                }
                at(T_PREP, cur + talk_delay);
                continue;
            case T_PREP:
                if (when > now) {
                    return;
                }
                cur = when;
                d_clk = false;
                st = have_read ? T_WAIT_LISTENER : IDLE_;
                continue;
            // DATA let go means the listener is ready. Before the last byte (pos 13 of a 14-byte
            // file) CLK is left high until the listener has pulsed DATA, which is the EOI
            // handshake.
            case T_WAIT_LISTENER:
                if (data_line()) {
                    return;
                }
                if (pos + 1 == reading.size()) {
                    st = T_EOI_LOW;
                } else {
                    at(T_START, t + 40);
                }
                continue;
            case T_EOI_LOW:
                if (!data_line()) {
                    return;
                }
                st = T_EOI_HIGH;
                continue;
            case T_EOI_HIGH:
                if (data_line()) {
                    return;
                }
                eoi_sent++;
                at(T_START, cur + 30);
                continue;
            case T_START:
                if (when > now) {
                    return;
                }
                cur = when;
                d_clk = true;
                bit = 0;
                at(T_SET, cur + 40);
                continue;
            // DATA changes while CLK is low and holds through the 70 cycles of high CLK in which
            // the computer must sample it. A 0 bit pulls the line: for 'A' ($41) bit 0 leaves DATA
            // free and bit 1 pulls it.
            case T_SET:
                if (when > now) {
                    return;
                }
                cur = when;
                d_data = !((reading[pos] >> bit) & 1);
                at(T_VALID, cur + 20);
                continue;
            case T_VALID:
                if (when > now) {
                    return;
                }
                cur = when;
                d_clk = false;
                at(T_END, cur + 70);
                continue;
            case T_END:
                if (when > now) {
                    return;
                }
                cur = when;
                d_clk = true;
                d_data = false;
                if (++bit < 8) {
                    at(T_SET, cur + 50);
                } else {
                    at(T_ACK, cur + 1000);
                }
                continue;
            // The device let go of DATA in T_END, so a low line here is the computer's
            // acknowledge. pos moves on only then, which lets an interrupted read resume at the
            // first byte not taken.
            case T_ACK:
                if (data_line()) {
                    pos++;
                    at(T_NEXT, cur);
                    continue;
                }
                if (when > now) {
                    return;
                }
                d_clk = false;  // nobody took it
                st = IDLE_;
                return;
            }
        }
    }

    // A store to CIA2 port A: q has bit 3 ATN, 4 CLK, 5 DATA set while
    // released.
    void write(BYTE q, clk_t now)
    {
        // First catch up with the old levels, then apply the new ones. If CLK is pulled 250 cycles
        // after the device got ready, the EOI limit of 200 has to expire before the pull is seen.
        advance(now);
        cur = std::max(cur, now);
        const bool atn = !(q & 0x08);
        c_clk = !(q & 0x10);
        c_data = !(q & 0x20);
        // Acts on the change of ATN, not its level, so the CLK and DATA writes during a command
        // don't restart it. Whatever transfer was going on is dropped.
        if (atn && !c_atn) {
            // The ATN acknowledge: DATA pulled at once, CLK let go; the
            // bytes are looked at a little later.
            under_atn = true;
            talk_seq = false;
            d_data = true;
            d_clk = false;
            at(ATN_SEEN, now + 100);
        } else if (!atn && c_atn) {
            under_atn = false;
            // With ATN released the last commands decide the role: talker after the turn-around,
            // listener holding DATA to show it is there, or off the bus.
            if (talking && talk_seq) {
                st = TURN;
            } else if (listening) {
                d_data = true;
                d_clk = false;
                st = L_WAIT_READY;
            } else {
                d_data = d_clk = false;
                st = IDLE_;
            }
        }
        c_atn = atn;
        advance(now);
    }

    // What CIA2 reads: bit 7 DATA, bit 6 CLK, set while high.
    BYTE read(clk_t now)
    {
        // The device is brought up to date before the lines are sampled, so a polling loop sees
        // each change on time.
        advance(now);
        cur = std::max(cur, now);
        return static_cast<BYTE>((data_line() ? 0 : 0x80) | (clk_line() ? 0 : 0x40));
    }
};

// Global because the CIA2 hooks are plain functions without a context argument.
Device device;
void device_write(BYTE q) { device.write(q, maincpu_clk); }
BYTE device_read() { return device.read(maincpu_clk); }
// Reports the lines without advancing the device, so a peek has no side effect on the transfer.
BYTE device_peek() { return static_cast<BYTE>((device.data_line() ? 0 : 0x80) | (device.clk_line() ? 0 : 0x40)); }

class KernalSerialTest : public testing::Test {
protected:
    // Tests with several cases also call this directly, for a fresh device and machine each time.
    // Device settings must come after it, as they are wiped here.
    void SetUp() override
    {
        device = Device{};
        ASSERT_NO_FATAL_FAILURE(testromboot::power_up_with_cias());
        cia2_hooks.iecbus_cpu_write = device_write;
        cia2_hooks.iecbus_cpu_read = device_read;
        cia2_hooks.iecbus_cpu_peek = device_peek;
        maincpu_loop_start();
        ASSERT_TRUE(run_to(IDLE, 2000000));
    }
    void TearDown() override
    {
        cia2_hooks.iecbus_cpu_write = nullptr;
        cia2_hooks.iecbus_cpu_read = nullptr;
        cia2_hooks.iecbus_cpu_peek = nullptr;
        log_reset_for_tests();
    }
};

// A function call, because the commas of a bare braced list would split the arguments of a gtest
// macro.
std::vector<BYTE> bytes(std::initializer_list<int> list)
{
    std::vector<BYTE> v;
    for (int b : list) {
        v.push_back(static_cast<BYTE>(b));
    }
    return v;
}

// LOAD and SAVE over the lines, with a quick device and with one that takes
// longer than any bounded wait of the kernal (64 ms) to be ready.
TEST_F(KernalSerialTest, LoadAndSaveWithQuickAndBusyDevices)
{
    struct Case {
        const char *what;
        clk_t ready_delay, talk_delay;
    } cases[] = {
        {"quick", 0, 0},
        {"busy listener", 90000, 0},
        {"busy talker", 0, 90000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        device.ready_delay = c.ready_delay;
        device.talk_delay = c.talk_delay;
        // 10 SYS 2061 at $0801
        const std::vector<BYTE> prog = bytes({0x01, 0x08, 0x0b, 0x08, 0x0a, 0x00, 0x9e, '2', '0',
                                              '6', '1', 0x00, 0x00, 0x00});
        device.files["PROG"] = prog;
        // Filler, so that a program left over from an earlier case can't pass for a loaded one.
        std::fill(&mem_ram[0x0801], &mem_ram[0x0900], 0xaa);
        ASSERT_TRUE(type_line("LOAD\"PROG\",8\r", 200 * FRAME));
        EXPECT_EQ(row(cursor_row() - 1), "READY.");
        // The first two bytes are the load address $0801 and don't go into memory.
        EXPECT_TRUE(std::equal(prog.begin() + 2, prog.end(), &mem_ram[0x0801]));
        EXPECT_EQ(mem_ram[STATUS], 0x40);
        EXPECT_EQ(device.eoi_sent, 1);
        // Open on channel 0, talk and untalk, then close: listen 8, $F0, unlisten; talk 8, $60,
        // untalk; listen 8, $E0, unlisten.
        EXPECT_EQ(device.atn_bytes, bytes({0x28, 0xf0, 0x3f, 0x48, 0x60, 0x5f, 0x28, 0xe0, 0x3f}));

        device.atn_bytes.clear();
        ASSERT_TRUE(type_line("SAVE\"COPY\",8\r", 200 * FRAME));
        EXPECT_EQ(row(cursor_row() - 1), "READY.");
        // Leaves out $40: only device not present and the two time-outs would be failures here.
        EXPECT_EQ(mem_ram[STATUS] & 0x83, 0);
        ASSERT_TRUE(device.files.count("COPY"));
        // Equal to the whole of prog, so SAVE has to send the start address before the contents.
        EXPECT_EQ(device.files["COPY"], prog);
        EXPECT_EQ(device.atn_bytes, bytes({0x28, 0xf1, 0x3f, 0x28, 0x61, 0x3f, 0x28, 0xe1, 0x3f}));
        // Every byte of the names and the file, the last of each with EOI.
        std::vector<std::pair<BYTE, bool>> expected;
        for (BYTE b : prog) {
            expected.push_back({b, false});
        }
        expected.back().second = true;
        EXPECT_EQ(device.received, expected);
        TearDown();
    }
}

// ACPTR byte by byte: EOF ($40) with the last byte only; after it the
// device is silent, which the kernal sees as EOI and then a read time-out.
TEST_F(KernalSerialTest, ReadStatusFollowsTheTalkersEoi)
{
    device.files["ABC"] = bytes({'A', 'B', 'C'});
    device.name = "ABC";
    // Opens the file directly on the model, with sa still 0, so the program can begin with TALK
    // and the test doesn't depend on OPEN.
    device.open();
    device.listening = false;
    code_t code{0xc000, {}};
    code.imm(0xa9, 8);
    code.call(TALK);
    code.imm(0xa9, 0x60);
    code.call(TKSA);
    for (int i = 0; i < 4; i++) {
        // STATUS is zeroed before each ACPTR, so each stored value comes from that call alone.
        // Results go in pairs: the third byte to $C804, its status to $C805.
        code.imm(0xa9, 0);
        code.abs(0x8d, STATUS);
        code.call(ACPTR);
        code.abs(0x8d, static_cast<WORD>(0xc800 + 2 * i));
        code.abs(0xad, STATUS);
        code.abs(0x8d, static_cast<WORD>(0xc801 + 2 * i));
    }
    code.call(UNTLK);
    testromboot::run_program(code, 200000);
    const BYTE expected[][2] = {{'A', 0}, {'B', 0}, {'C', 0x40}, {0, 0x42}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(mem_ram[0xc800 + 2 * i], expected[i][0]) << "byte " << i;
        EXPECT_EQ(mem_ram[0xc801 + 2 * i], expected[i][1]) << "status " << i;
    }
    EXPECT_FALSE(device.c_atn || device.c_clk || device.c_data) << "every line released";
}

// Errors on a device that answers: a missing file is a silent talker; a
// device of another unit takes only the bytes under ATN before its number.
TEST_F(KernalSerialTest, MissingFileAndOtherUnit)
{
    struct Case {
        const char *line;
        int unit;
        const char *error;
        BYTE status;
    } cases[] = {
        {"LOAD\"NONE\",8\r", 8, "?FILE NOT FOUND  ERROR", 0x42},
        {"LOAD\"PROG\",8\r", 9, "?DEVICE NOT PRESENT  ERROR", 0x80},
        {"SAVE\"PROG\",8\r", 9, "?DEVICE NOT PRESENT  ERROR", 0x80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        device.unit = c.unit;
        // PROG exists in every case, so the unit 9 cases can fail only for want of a device 8.
        device.files["PROG"] = bytes({0x01, 0x08, 0x00, 0x00});
        ASSERT_TRUE(type_line(c.line, 100 * FRAME));
        EXPECT_EQ(row(cursor_row() - 2), c.error);
        EXPECT_EQ(row(cursor_row() - 1), "READY.");
        EXPECT_EQ(mem_ram[STATUS] & 0xc2, c.status);
        EXPECT_FALSE(device.c_atn || device.c_clk || device.c_data) << "every line released";
        TearDown();
    }
}

// Files through the channel calls: a read stopped by CLRCHN goes on at the
// next CHKIN with the byte after the last one taken; CHROUT bytes reach the
// device with EOI on the last at CLRCHN.
TEST_F(KernalSerialTest, ChannelCallsReadAndWriteFiles)
{
    device.files["ABC"] = bytes({'A', 'B', 'C'});
    constexpr WORD NAME = 0xc100, OUT = 0xc800;
    // Two names in one string: "ABC" at $C100 and "XY" at $C103.
    std::copy_n("ABCXY", 5, &mem_ram[NAME]);
    code_t c{0xc000, {}};
    int stored = 0;
    // Loads A, X and Y before the call. CHRIN, READST and CLRCHN are called without it, as they
    // need no arguments.
    auto call = [&c](WORD routine, BYTE a, BYTE x = 0, BYTE y = 0) {
        c.imm(0xa9, a);
        c.imm(0xa2, x);
        c.imm(0xa0, y);
        c.call(routine);
    };
    auto store = [&c, &stored]() { c.abs(0x8d, static_cast<WORD>(OUT + stored++)); };
    call(SETLFS, 2, 8, 0);
    call(SETNAM, 3, NAME & 0xff, NAME >> 8);
    call(OPEN, 0);
    call(CHKIN, 0, 2);
    for (int i = 0; i < 2; i++) {
        c.call(CHRIN);
        store();
    }
    c.call(CLRCHN);
    // Sends a second TALK without a new OPEN. The model still has pos at 2, so 'C' comes next.
    call(CHKIN, 0, 2);
    c.call(CHRIN);
    store();
    c.call(READST);
    store();
    c.call(CLRCHN);
    call(CLOSE, 2);
    call(SETLFS, 3, 8, 1);
    call(SETNAM, 2, (NAME + 3) & 0xff, NAME >> 8);
    call(OPEN, 0);
    call(CHKOUT, 0, 3);
    call(CHROUT, 'X');
    call(CHROUT, 'Y');
    c.call(CLRCHN);
    call(CLOSE, 3);
    testromboot::run_program(c, 400000);
    EXPECT_EQ(std::vector<BYTE>(&mem_ram[OUT], &mem_ram[OUT + 4]), bytes({'A', 'B', 'C', 0x40}));
    // The entry appears only when CLOSE sends $E1, so this also proves that the close reached the
    // device.
    EXPECT_EQ(device.files["XY"], bytes({'X', 'Y'}));
    EXPECT_EQ(device.received, (std::vector<std::pair<BYTE, bool>>{{'X', false}, {'Y', true}}));
    // $48 $60 $5F occurs twice, once for each CHKIN and CLRCHN pair.
    EXPECT_EQ(device.atn_bytes, bytes({0x28, 0xf0, 0x3f, 0x48, 0x60, 0x5f, 0x48, 0x60, 0x5f, 0x28,
                                       0xe0, 0x3f, 0x28, 0xf1, 0x3f, 0x28, 0x61, 0x3f, 0x28, 0xe1,
                                       0x3f}));
}

}  // namespace
