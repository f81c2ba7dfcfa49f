/*
 * Tests the IEEE-488 bus emulation from the computer's end, then the VIA1 of a 2031 drive on the
 * same lines. A scripted computer pulls and releases lines through the bus functions, the
 * emulation answers inside those calls, and recording devices on units 8 and 9 log what reaches
 * them in one trace. The tests compare that trace, the emulation's state and the bits left on the
 * lines. A line variable is a mask of the parties pulling it, so non-zero means pulled, while data
 * bytes travel inverted. Everything is global, so tests that loop over cases rerun SetUp and
 * TearDown for each.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "drive/drive.h"
#include "drive/via1d.h"
#include "drive/viacore.h"
#include "peripherals/serial/parallel.h"
#include "peripherals/serial/serial.h"
#include "peripherals/serial/traps.h"
#include "support/testenv.h"
#include "core/log_internal.h"
#include "drive/drive_internal.h"
#include "peripherals/serial/parallel_internal.h"
#include "peripherals/serial/serial_internal.h"

namespace {

// A device per unit: reads deliver `file' byte by byte, then '\r' with $40
// past its end. Every call is recorded in trace, prefixed by the unit.
std::string file_contents;
// One read position serves both units and all channels. Apart from SetUp only dev_open rewinds it,
// so a second TALK on a channel that is still open would go on where the first one stopped.
size_t file_pos;
std::vector<std::string> trace;

// The unit is a template argument because the device functions are plain pointers that are told
// the channel but not the unit. dev_read<8> on channel 2 logs "8:rd2".
template <int Unit>
int dev_read(vdrive_t *, BYTE *data, unsigned int sa)
{
    trace.push_back(std::to_string(Unit) + ":rd" + std::to_string(sa));
    // The end shows only on the call after the last byte: with "X" the first call gives 'X' and 0,
    // the second '\r' and SERIAL_EOF. The bus code therefore has to read one byte ahead to put EOI
    // on the 'X' itself.
    if (file_pos < file_contents.size()) {
        *data = static_cast<BYTE>(file_contents[file_pos++]);
        return 0;
    }
    *data = '\r';
    return SERIAL_EOF;
}

template <int Unit>
int dev_write(vdrive_t *, BYTE data, unsigned int sa)
{
    trace.push_back(std::to_string(Unit) + ":wr" + std::to_string(sa) + "'" +
                    std::string(1, static_cast<char>(data)) + "'");
    return 0;
}

// What dev_open answers on either unit. SetUp puts it back to 0, so a test has to set it after
// SetUp.
int open_status;

// A null name is logged as a bare dash, which keeps a nameless open apart from an empty name in
// quotes. The name is cut by its length and needs no terminator.
template <int Unit>
int dev_open(vdrive_t *, const char *name, int length, unsigned int sa)
{
    file_pos = 0;
    trace.push_back(std::to_string(Unit) + ":open" + std::to_string(sa) +
                    (name == nullptr ? "-" : "'" + std::string(name, static_cast<size_t>(length)) + "'"));
    return open_status;
}

template <int Unit>
int dev_close(vdrive_t *, unsigned int sa)
{
    trace.push_back(std::to_string(Unit) + ":close" + std::to_string(sa));
    return 0;
}

// The set_ functions take the bits to add to a line, the clr_ functions a mask of the bits to
// keep. NOT_CPU thus drops the computer's pull and leaves the other parties' pulls standing.
constexpr BYTE CPU = PARALLEL_CPU;
constexpr BYTE NOT_CPU = static_cast<BYTE>(~PARALLEL_CPU);

// Looks at the emulation's own bit, since the computer may be pulling the same line.
bool emu_holds(BYTE line) { return (line & PARALLEL_EMU) != 0; }

// The computer's side of the handshake, through the line functions.
struct computer_t {
    // Sticky: once a step fails it stays false, and SetUp does not set it back, so a failure in
    // one case of a loop also shows in the cases after it.
    bool handshake_ok = true;

    void atn(bool on)
    {
        if (on) {
            set_atn(CPU);
        } else {
            clr_atn(NOT_CPU);
        }
    }

    // Talker: one byte, checking each step of the listener's answer.
    void send(BYTE b)
    {
        // A listener ready for a byte has NRFD released and NDAC held. Asserting DAV must turn
        // both around before set_dav returns, as there is no waiting here.
        handshake_ok = handshake_ok && parallel_nrfd == 0 && parallel_ndac != 0;
        // Data lines are low-active: 'A', 0x41, goes out as 0xbe. The 0xff at the end lets go of
        // all eight lines.
        parallel_set_bus_cpu(static_cast<BYTE>(~b));
        set_dav(CPU);
        handshake_ok = handshake_ok && parallel_nrfd != 0 && parallel_ndac == 0;
        clr_dav(NOT_CPU);
        parallel_set_bus_cpu(0xff);
    }

    // The computer turns listener with NDAC and NRFD held, ATN released.
    void turn_around()
    {
        // Both lines are held before ATN goes away, so the new talker finds a listener that is not
        // ready and waits with its first byte. Releasing ATN first ends in another state, the
        // OldPet case below.
        set_ndac(CPU);
        set_nrfd(CPU);
        atn(false);
    }

    // Listener: one byte, or -1 when no byte was offered.
    int receive(bool *eoi)
    {
        // Releasing NRFD asks for a byte, and a talker that has one pulls DAV within the call. On
        // -1 NRFD stays released and *eoi keeps its old value.
        clr_nrfd(NOT_CPU);
        if (!parallel_dav) {
            return -1;
        }
        const int b = static_cast<BYTE>(~parallel_bus);
        *eoi = parallel_eoi != 0;
        // Byte and EOI have been taken by now, because releasing NDAC accepts the byte and makes
        // the talker withdraw it. NDAC is then held again for the next byte.
        set_nrfd(CPU);
        clr_ndac(NOT_CPU);
        handshake_ok = handshake_ok && parallel_dav == 0;
        set_ndac(CPU);
        return b;
    }

    void release_handshake()
    {
        clr_ndac(NOT_CPU);
        clr_nrfd(NOT_CPU);
    }

    // The command is the whole secondary byte: 0xf2 opens channel 2 with the data as its name,
    // 0x62 writes the data to channel 2. For unit 8 the first byte is 0x28. The transfer stays
    // open until unlisten().
    void listen(int unit, int command, const std::string &data)
    {
        atn(true);
        send(static_cast<BYTE>(0x20 | unit));
        send(static_cast<BYTE>(command));
        atn(false);
        for (char c : data) {
            send(static_cast<BYTE>(c));
        }
    }

    void unlisten()
    {
        atn(true);
        send(0x3f);
        atn(false);
    }

    void talk(int unit, int sa)
    {
        atn(true);
        send(static_cast<BYTE>(0x40 | unit));
        send(static_cast<BYTE>(0x60 | sa));
        turn_around();
    }

    // Bytes until the one with EOI (or none offered); eois marks the EOI flags.
    std::string receive_all(std::string *eois, size_t limit = 64)
    {
        std::string got;
        bool eoi = false;
        // The limit ends the loop if EOI never comes. Each byte adds one mark to eois, so both
        // strings grow alike.
        while (got.size() < limit) {
            const int b = receive(&eoi);
            if (b < 0) {
                break;
            }
            got.push_back(static_cast<char>(b));
            eois->push_back(eoi ? 'E' : '-');
            if (eoi) {
                break;
            }
        }
        return got;
    }

    void untalk()
    {
        // ATN comes before the release, since a talker that saw NRFD go up without ATN would offer
        // its next byte. The release has to precede send(), which expects NRFD to be free.
        atn(true);
        release_handshake();
        send(0x5f);
        atn(false);
    }
};

void expect_emu_released(const char *where)
{
    EXPECT_FALSE(emu_holds(parallel_dav)) << where;
    EXPECT_FALSE(emu_holds(parallel_eoi)) << where;
    EXPECT_FALSE(emu_holds(parallel_nrfd)) << where;
    EXPECT_FALSE(emu_holds(parallel_ndac)) << where;
    // The data lines do not tell who pulls them, so the computer lets go first and any bit still
    // low belongs to someone else. After this call the computer's byte is gone from the bus.
    parallel_set_bus_cpu(0xff);
    EXPECT_EQ(parallel_bus, 0xff) << where;
}

class ParallelTest : public testing::Test {
protected:
    std::string log_path;
    computer_t cpu;

    void SetUp() override
    {
        testenv_init();
        log_path = testenv_log_to_file("parallel.log");
        serial_reset_for_tests();
        parallel_reset_for_tests();
        trace.clear();
        file_contents.clear();
        file_pos = 0;
        open_status = 0;
        // With both hardware drives off, units 8 and 9 fall to the devices attached below.
        for (int i = 0; i < 2; i++) {
            drive[i].enable = 0;
            drive[i].type = DRIVE_TYPE_NONE;
            drive_context[i].drive_ptr = &drive[i];
        }
        serial_attach_device(8, "eight", dev_read<8>, dev_write<8>, dev_open<8>, dev_close<8>,
                             nullptr);
        serial_attach_device(9, "nine", dev_read<9>, dev_write<9>, dev_open<9>, dev_close<9>,
                             nullptr);
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; i++) {
            drive[i].enable = 0;
            drive_context[i].drive_ptr = nullptr;
        }
        // One test switches the virtual devices off, and the setting would otherwise outlast it.
        traps_set_virtual_devices(1);
        serial_reset_for_tests();
        parallel_reset_for_tests();
        log_reset_for_tests();
    }
    std::string log_text() const { return testenv_read_file(log_path); }
    std::string traced() const
    {
        std::string all;
        for (const std::string &t : trace) {
            all += (all.empty() ? "" : " ") + t;
        }
        return all;
    }
};

// The bytes after 0xf2 arrive together as one name, those after 0x62 as single writes. The second
// LISTEN shows no further open, because the first left channel 2 open.
TEST_F(ParallelTest, ListenOpenDataAndUnlistenReachTheDevice)
{
    cpu.listen(8, 0xf2, "FILE");
    EXPECT_EQ(parallel_state, PARALLEL_IN1);
    cpu.unlisten();
    EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);
    expect_emu_released("after the OPEN's UNLISTEN");

    cpu.listen(8, 0x62, "AB");
    cpu.unlisten();
    EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);
    expect_emu_released("after the data's UNLISTEN");

    EXPECT_TRUE(cpu.handshake_ok);
    EXPECT_EQ(traced(), "8:open2'FILE' 8:wr2'A' 8:wr2'B'");
    EXPECT_EQ(log_text().find("Ouch"), std::string::npos) << log_text();
}

TEST_F(ParallelTest, AnEndedPhaseGoesBackToWaitingQuietly)
{
    // The status is looked at before the addressing: a refused OPEN ends the
    // phase as well as an ordinary UNLISTEN or UNTALK, none of them a warning.
    struct Case {
        const char *name;
        int open_status;
        std::function<void(computer_t &)> run;
    };
    const Case cases[] = {
        {"UNLISTEN", 0, [](computer_t &c) { c.listen(8, 0x62, "x"); c.unlisten(); }},
        {"refused OPEN", 2, [](computer_t &c) { c.listen(8, 0xf3, "NAME"); c.unlisten(); }},
        {"UNTALK", 0,
         [](computer_t &c) {
             std::string eois;
             c.talk(8, 2);
             c.receive_all(&eois);
             c.untalk();
         }},
        {"UNTALK mid-file", 0,
         [](computer_t &c) {
             // Only the 'd' of "data" is taken, so this UNTALK cuts off a talker that still has
             // bytes to give.
             bool eoi = false;
             c.talk(8, 2);
             c.receive(&eoi);
             c.untalk();
         }},
    };
    for (const Case &c : cases) {
        SetUp();
        file_contents = "data";
        open_status = c.open_status;
        c.run(cpu);
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN) << c.name;
        expect_emu_released(c.name);
        EXPECT_EQ(log_text().find("Ouch"), std::string::npos) << c.name << ": " << log_text();
        TearDown();
    }
}

TEST_F(ParallelTest, TalkDeliversTheFileWithEoiOnTheLastByteOnly)
{
    const std::string files[] = {"X", "AB", "HELLO"};
    for (const std::string &f : files) {
        SetUp();
        file_contents = f;
        cpu.talk(8, 2);
        std::string eois;
        const std::string got = cpu.receive_all(&eois);
        EXPECT_EQ(got, f);
        // One mark per byte, for "HELLO" "----E". The files must not be empty, as size() - 1 would
        // wrap around.
        EXPECT_EQ(eois, std::string(f.size() - 1, '-') + "E") << f;
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN) << f;
        expect_emu_released(f.c_str());
        cpu.untalk();
        EXPECT_TRUE(cpu.handshake_ok) << f;
        // No OPEN was sent, so the TALK itself opens the closed channel, without a name.
        EXPECT_EQ(trace.front(), "8:open2-") << f;
        TearDown();
    }
}

// ATN must break off whatever is going on. Each case brings the emulation into one state; after
// ATN it has to listen for commands, with NDAC held and NRFD, DAV, EOI and data free.
TEST_F(ParallelTest, AtnLowRestartsTheReceivingSideInEveryState)
{
    struct Case {
        const char *name;
        int state;
        std::function<void(computer_t &)> reach;
    };
    const Case cases[] = {
        {"WaitATN", PARALLEL_WAIT_ATN, [](computer_t &) {}},
        {"In1", PARALLEL_IN1, [](computer_t &c) { c.listen(8, 0x62, ""); }},
        {"In2", PARALLEL_IN2,
         [](computer_t &c) {
             c.listen(8, 0x62, "");
             parallel_set_bus_cpu(static_cast<BYTE>(~'z'));
             set_dav(CPU);
         }},
        {"OldPet", PARALLEL_OLD_PET,
         [](computer_t &c) {
             // The same bytes as talk(8, 2), but ATN is released while the computer holds neither
             // NDAC nor NRFD.
             c.atn(true);
             c.send(0x48);
             c.send(0x62);
             c.atn(false);
         }},
        {"Out1", PARALLEL_OUT1, [](computer_t &c) { c.talk(8, 2); }},
        {"Out1a", PARALLEL_OUT1A,
         [](computer_t &c) {
             c.talk(8, 2);
             clr_nrfd(NOT_CPU);
         }},
        {"Out2", PARALLEL_OUT2,
         [](computer_t &c) {
             c.talk(8, 2);
             // The offered byte is under way: the computer has pulled NRFD again but not yet
             // accepted by releasing NDAC.
             clr_nrfd(NOT_CPU);
             set_nrfd(CPU);
         }},
    };
    for (const Case &c : cases) {
        SetUp();
        file_contents = "ABC";
        c.reach(cpu);
        ASSERT_EQ(parallel_state, c.state) << c.name;
        cpu.atn(true);
        EXPECT_EQ(parallel_state, PARALLEL_IN1) << c.name;
        EXPECT_TRUE(emu_holds(parallel_ndac)) << c.name;
        EXPECT_FALSE(emu_holds(parallel_nrfd)) << c.name;
        EXPECT_FALSE(emu_holds(parallel_dav)) << c.name;
        EXPECT_FALSE(emu_holds(parallel_eoi)) << c.name;
        // In the In2 case the computer still has 'z' and DAV on the bus. Its own pulls have to go
        // before the bus can be judged, and letting go of them must not count as a handshake step.
        parallel_set_bus_cpu(0xff);
        EXPECT_EQ(parallel_bus, 0xff) << c.name;
        clr_dav(NOT_CPU);
        cpu.release_handshake();
        EXPECT_EQ(parallel_state, PARALLEL_IN1) << c.name;
        // And the bus works on from there.
        cpu.send(0x29);
        cpu.send(0x65);
        cpu.atn(false);
        cpu.send('q');
        cpu.unlisten();
        EXPECT_TRUE(cpu.handshake_ok) << c.name;
        // 0x29 and 0x65 address unit 9, channel 5, which no case used before, so this entry can
        // only stem from the new transfer.
        EXPECT_EQ(trace.back(), "9:wr5'q'") << c.name;
        TearDown();
    }
}

// The result word holds the addressing byte above and the status below: 0x28 gives 0x2883 and the
// calls that follow repeat it, while UNLISTEN clears the upper byte and leaves 0x0083.
TEST_F(ParallelTest, AUnitServedByAHardwareLevelDriveIsLeftToIt)
{
    drive[0].enable = 1;
    EXPECT_EQ(ParallelAttention(0x28), 0x2883);
    EXPECT_EQ(parallel_send_byte('a'), 0x2883);
    BYTE b = 0;
    EXPECT_EQ(parallel_receive_byte(&b, 0), 0x2883);
    EXPECT_EQ(parallel_command(), 0x2883);
    EXPECT_EQ(ParallelAttention(0x3f), 0x0083);
    EXPECT_TRUE(trace.empty()) << traced();

    struct Case {
        int unit;
        const char *reached;
    };
    const Case cases[] = {{8, ""}, {9, "9:open2'F' 9:wr2'x'"}};
    for (const Case &c : cases) {
        trace.clear();
        cpu.listen(c.unit, 0xf2, "F");
        // The emulation keeps off the lines for unit 8, so the data bytes go unanswered and
        // handshake_ok says nothing in this test.
        if (c.unit == 8) {
            EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);
            expect_emu_released("the hardware unit's LISTEN");
        }
        cpu.unlisten();
        cpu.listen(c.unit, 0x62, "x");
        cpu.unlisten();
        EXPECT_EQ(traced(), c.reached) << c.unit;
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN) << c.unit;
        expect_emu_released("after UNLISTEN");
    }
}

TEST_F(ParallelTest, SwitchingVirtualDevicesOffMidTransferReleasesTheBusEmulationsLines)
{
    struct Case {
        const char *name;
        std::function<void(computer_t &)> reach;
    };
    const Case cases[] = {
        {"receiving a byte",
         [](computer_t &c) {
             c.listen(8, 0x62, "");
             parallel_set_bus_cpu(static_cast<BYTE>(~'z'));
             set_dav(CPU);
         }},
        {"offering a byte with EOI",
         [](computer_t &c) {
             c.talk(8, 2);
             clr_nrfd(NOT_CPU);
         }},
    };
    for (const Case &c : cases) {
        SetUp();
        // With a single byte the first one offered is also the last and carries EOI.
        file_contents = "Z";
        c.reach(cpu);
        ASSERT_TRUE(emu_holds(parallel_nrfd) || emu_holds(parallel_dav)) << c.name;
        traps_set_virtual_devices(0);
        EXPECT_EQ(parallel_get_enabled(), 0);
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN) << c.name;
        clr_dav(NOT_CPU);
        expect_emu_released(c.name);

        // Off: ATN finds no listener.
        cpu.release_handshake();
        // The computer's NDAC from turn_around() has been dropped just above; otherwise the check
        // for zero would find that pull instead of a listener's.
        cpu.atn(true);
        EXPECT_EQ(parallel_ndac, 0) << c.name;
        cpu.atn(false);

        traps_set_virtual_devices(1);
        trace.clear();
        cpu.listen(9, 0x61, "k");
        cpu.unlisten();
        EXPECT_TRUE(cpu.handshake_ok) << c.name;
        EXPECT_EQ(traced(), "9:open1- 9:wr1'k'") << c.name;
        TearDown();
    }
}

TEST_F(ParallelTest, TheComputersAtnFiresOnlyWhenTheLineChanges)
{
    struct Case {
        BYTE others;  // parties already pulling ATN
        int state_after_assert;
    };
    const Case cases[] = {{0, PARALLEL_IN1}, {PARALLEL_DRV0, PARALLEL_WAIT_ATN}};
    for (const Case &c : cases) {
        SetUp();
        // Sets the mask alone, without the reaction to ATN: the state stays at waiting even for
        // PARALLEL_DRV0. If that bit is there already, the computer's pull adds its own bit but
        // moves no line, and the emulation must not start to listen.
        set_atn_bit(c.others);
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);
        parallel_cpu_set_atn(1);
        EXPECT_EQ(parallel_atn, c.others | CPU);
        EXPECT_EQ(parallel_state, c.state_after_assert) << int(c.others);
        parallel_cpu_set_atn(0);
        EXPECT_EQ(parallel_atn, c.others);
        EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN) << int(c.others);
        TearDown();
    }
}

TEST_F(ParallelTest, DataLinesAreTheAndOfEveryParty)
{
    // A bit is high only if every party leaves it high: 0xfe & 0xfd & 0x7f & 0xef = 0x6c. Once the
    // computer and drive 0 let go, 0xfe & 0xef = 0xee remains.
    parallel_set_bus_traps(0xfe);
    parallel_set_bus_cpu(0xfd);
    parallel_drive0_set_bus(0x7f);
    parallel_drive1_set_bus(0xef);
    EXPECT_EQ(parallel_bus, 0x6c);
    parallel_set_bus_cpu(0xff);
    parallel_drive0_set_bus(0xff);
    EXPECT_EQ(parallel_bus, 0xee);
}

// A 2031 on unit 8: its VIA1 on the bus lines.
class Via2031Test : public testing::Test {
protected:
    drive_context_t &ctx = drive_context[0];

    void SetUp() override
    {
        testenv_init();
        testenv_log_to_file("via2031.log");
        parallel_reset_for_tests();
        serial_reset_for_tests();
        drive_reset_for_tests();
        drive_setup_context();
        drive[0].type = DRIVE_TYPE_2031;
        drive[0].enable = 1;
        via1d_reset(&ctx);
    }
    void TearDown() override
    {
        drive_reset_for_tests();
        parallel_reset_for_tests();
        serial_reset_for_tests();
        log_reset_for_tests();
    }
    void store(int reg, BYTE value) { via1d_store(&ctx, static_cast<WORD>(reg), value); }
    BYTE read(int reg) { return via1d_read(&ctx, static_cast<WORD>(reg)); }
    // Keeps drive 0's own bit, so that pulls by the computer do not count as the unit's.
    static BYTE unit_bits(BYTE line) { return line & PARALLEL_DRV0; }
};

TEST_F(Via2031Test, PortBDrivesTheHandshakeLinesOfTalkerOrListener)
{
    struct Case {
        BYTE pb;
        bool atn;
        bool eoi, dav, nrfd, ndac;
    };
    // PB4 selects the direction, and a 0 on a handshake bit pulls its line. 0x16 has PB4 set with
    // PB3 and PB6 at 0, hence EOI and DAV. Whenever PB0 differs from ATN, NRFD and NDAC are pulled
    // whatever PB1 and PB2 say.
    const Case cases[] = {
        {0x5e, false, false, false, false, false},  // talker, idle
        {0x16, false, true, true, false, false},    // talker: EOI and DAV from PB3 and PB6
        {0x48, false, false, false, true, true},    // listener: NRFD and NDAC from PB1 and PB2
        {0x4e, false, false, false, false, false},  // listener, ready and accepted
        {0x5f, false, false, false, true, true},    // ATN acknowledged without ATN
        {0x4e, true, false, false, true, true},     // ATN not yet acknowledged
        {0x4f, true, false, false, false, false},   // acknowledged
    };
    store(VIA_DDRB, 0x5f);
    for (const Case &c : cases) {
        if (c.atn) {
            set_atn(CPU);
        } else {
            clr_atn(NOT_CPU);
        }
        store(VIA_PRB, c.pb);
        EXPECT_EQ(std::make_tuple(unit_bits(parallel_eoi) != 0, unit_bits(parallel_dav) != 0,
                                  unit_bits(parallel_nrfd) != 0, unit_bits(parallel_ndac) != 0),
                  std::make_tuple(c.eoi, c.dav, c.nrfd, c.ndac))
            << std::hex << int(c.pb) << (c.atn ? " ATN" : "");
    }
}

TEST_F(Via2031Test, ResetLetsGoOfTheUnitsLinesOnly)
{
    store(VIA_DDRA, 0xff);
    store(VIA_DDRB, 0x5f);
    store(VIA_PRB, 0x16);  // talker with EOI and DAV
    // Zero on port A pulls all eight data lines while talking, so the 0xff expected after the
    // reset shows that they were let go. The computer's NRFD has to survive.
    store(VIA_PRA, 0x00);
    set_nrfd(CPU);
    ASSERT_EQ(unit_bits(parallel_dav), PARALLEL_DRV0);
    via1d_reset(&ctx);
    EXPECT_EQ(parallel_dav | parallel_eoi | parallel_ndac, 0);
    EXPECT_EQ(parallel_nrfd, CPU);
    EXPECT_EQ(parallel_bus, 0xff);
    EXPECT_EQ(ctx.via1.ieee_talker, 1);
}

TEST_F(Via2031Test, AtnInterruptsAndIsAnsweredByTheHardwareUntilAcknowledged)
{
    store(VIA_PCR, 0x01);  // CA1 on the rising edge
    store(VIA_DDRB, 0x5f);
    store(VIA_PRB, 0x4e);  // listener, ready, PB0 = 0
    ASSERT_EQ(unit_bits(parallel_ndac), 0);
    // PB0 is 0 and ATN now pulled, so the two differ and both handshake lines go low without any
    // store to the port. Storing 0x4f makes them agree again.
    set_atn(CPU);
    EXPECT_TRUE(ctx.via1.ifr & VIA_IM_CA1);
    EXPECT_TRUE(unit_bits(parallel_ndac));
    EXPECT_TRUE(unit_bits(parallel_nrfd));
    EXPECT_EQ(read(VIA_PRB) & 0x80, 0x80);
    store(VIA_PRB, 0x4f);  // acknowledged: the DOS takes the handshake over
    EXPECT_EQ(unit_bits(parallel_ndac), 0);
    clr_atn(NOT_CPU);
    EXPECT_TRUE(unit_bits(parallel_ndac));  // until PB0 follows ATN back
    EXPECT_EQ(read(VIA_PRB) & 0x80, 0);
    store(VIA_PRB, 0x4e);
    EXPECT_EQ(unit_bits(parallel_ndac), 0);

    // Another drive type on the unit takes no notice of the IEEE-488 ATN.
    drive[0].type = DRIVE_TYPE_1541;
    // Clears the flag left by the earlier edge, which would pass for a new one.
    ctx.via1.ifr = 0;
    set_atn(CPU);
    EXPECT_EQ(ctx.via1.ifr & VIA_IM_CA1, 0);
}

TEST_F(Via2031Test, PortsReadTheBusOfTheirDirection)
{
    struct Case {
        const char *name;
        BYTE orb;  // DDRB $11: PB0 and the talk bit driven
        BYTE *line;
        BYTE bit;  // of port B, 0 while the line is pulled
    };
    const Case cases[] = {
        {"listener, DAV", 0x00, &parallel_dav, 0x40},
        {"listener, EOI", 0x00, &parallel_eoi, 0x08},
        {"talker, NRFD", 0x10, &parallel_nrfd, 0x02},
        {"talker, NDAC", 0x10, &parallel_ndac, 0x04},
    };
    // Only PB0 and PB4 are outputs, so the handshake bits read the bus and not the output
    // register.
    store(VIA_DDRB, 0x11);
    for (const Case &c : cases) {
        store(VIA_PRB, c.orb);
        // The bit reads 1 while the line is free and 0 once the computer pulls it. The pull is
        // written straight into the line's mask, with no line function and so no reaction.
        EXPECT_TRUE(read(VIA_PRB) & c.bit) << c.name;
        *c.line = static_cast<BYTE>(*c.line | CPU);
        EXPECT_FALSE(read(VIA_PRB) & c.bit) << c.name;
        *c.line = static_cast<BYTE>(*c.line & ~CPU);
    }
    // With CA2 low the unit number jumpers show: bit 1 clear, bit 0 the unit.
    store(VIA_PRB, 0x10);
    EXPECT_EQ(read(VIA_PRB) & 0x03, 0x02);
    store(VIA_PCR, 0x0c);
    EXPECT_EQ(read(VIA_PRB) & 0x03, 0x00);

    // Port A: the data lines, out while talking, in while listening.
    store(VIA_PCR, 0x00);
    store(VIA_DDRA, 0xff);
    // Port A reaches the bus only while PB4 is set: clearing it lets the bus go back to 0xff with
    // 0x3c still in the register. Likewise the computer's 0xa5 is read while listening, but after
    // the switch to talking the port reads 0xff.
    store(VIA_PRA, 0x3c);
    EXPECT_EQ(parallel_bus, 0x3c);
    store(VIA_PRB, 0x00);
    EXPECT_EQ(parallel_bus, 0xff);
    store(VIA_DDRA, 0x00);
    parallel_set_bus_cpu(0xa5);
    EXPECT_EQ(read(VIA_PRA), 0xa5);
    store(VIA_PRB, 0x10);
    EXPECT_EQ(read(VIA_PRA), 0xff);
}

}  // namespace
