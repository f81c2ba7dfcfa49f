// The IEEE-488 cartridge on the whole machine: a program of our own drives
// the bus through the TPI at $DF00 and loads a file from the D64 on unit 8,
// which the virtual drive serves through the bus emulation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/cartridge.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/resources.h"
#include "peripherals/disk/attach.h"
#include "peripherals/serial/parallel.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "core/log_internal.h"

namespace {

using testromboot::code_t;

constexpr WORD PA = 0xdf00, PB = 0xdf01, DDRA = 0xdf03, DDRB = 0xdf04;
constexpr WORD SEND = 0xc800, DATA = 0xc300;
constexpr BYTE PAT = 0xfb;    // port A of the talker, with the ATN state
constexpr BYTE PTR = 0xfc;    // where the next byte goes
constexpr BYTE EOIF = 0xfe;   // 0 once the byte with EOI came

// SEND: the byte in A as talker: data, wait for NRFD high, DAV low, wait
// for NDAC high, DAV high.
void put_send_routine()
{
    code_t s{SEND, {}};
    s.imm(0x49, 0xff);  // EOR #$FF
    s.abs(0x8d, PB);
    WORD w = s.here();
    s.abs(0xad, PA);
    s.branch_back(0x10, w);  // BPL: NRFD low
    s.imm(0xa5, PAT);
    s.imm(0x29, 0xef);  // DAV low
    s.abs(0x8d, PA);
    w = s.here();
    s.abs(0xad, PA);
    s.imm(0x29, 0x40);
    s.branch_back(0xf0, w);  // BEQ: NDAC low
    s.imm(0xa5, PAT);
    s.abs(0x8d, PA);
    s.imm(0xa9, 0xff);
    s.abs(0x8d, PB);
    s.op(0x60);  // RTS
    std::copy(s.bytes.begin(), s.bytes.end(), &mem_ram[SEND]);
}

void atn(code_t &c, bool low)
{
    c.imm(0xa9, low ? 0x32 : 0x3a);  // talker: TE 1, DAV and EOI high
    c.imm(0x85, PAT);
    c.abs(0x8d, PA);
}

void send(code_t &c, BYTE b)
{
    c.imm(0xa9, b);
    c.call(SEND);
}

void talker(code_t &c)
{
    c.imm(0xa9, 0x3b);  // DC, TE, ATN, DAV, EOI out
    c.abs(0x8d, DDRA);
    atn(c, true);
    c.imm(0xa9, 0xff);
    c.abs(0x8d, DDRB);
}

std::string d64_with(const std::string &file, const std::string &prg)
{
    const std::string host = testenv_dir() + "/" + file + ".prg";
    testenv_write_file(host, prg);
    const std::string image = testenv_dir() + "/" + file + ".d64";
    std::remove(image.c_str());
    const std::string cmd = "cd " + testenv_dir() + " && cc1541 -n disk -f " + file + " -w " +
                            file + ".prg " + image + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return image;
}

TEST(IeeeE2e, AFileLoadsThroughTheCartridgeFromTheVirtualDrive)
{
    testenv_init();
    const std::string log_path = testenv_log_to_file("e2e.log");
    ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
    ASSERT_EQ(resources_set_value("Speed", 0), 0);
    ASSERT_EQ(machine_init(), 0);
    maincpu_loop_start();

    const std::string rom = testenv_dir() + "/ieee488.bin";
    testenv_write_file(rom, std::string(0x1000, '\xea'));
    ASSERT_EQ(cartridge_attach_image(CARTRIDGE_IEEE488, rom.c_str()), 0);
    const std::string data = std::string("\x00\x10", 2) + "IEEE-488 LOAD" + std::string(300, 'x');
    ASSERT_EQ(attach_disk_image(8, d64_with("prog", data).c_str()), 0);
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    ASSERT_TRUE(testromboot::run_to(testromboot::IDLE, 3000000));

    put_send_routine();
    code_t c{0xc000, {}};
    c.op(0x78);  // SEI
    talker(c);
    // LISTEN 8, OPEN 0 "PROG", UNLISTEN.
    send(c, 0x28);
    send(c, 0xf0);
    atn(c, false);
    for (char ch : std::string("PROG")) {
        send(c, static_cast<BYTE>(ch));
    }
    atn(c, true);
    send(c, 0x3f);
    atn(c, false);
    // TALK 8, SECOND 0, then listener with NDAC and NRFD low, ATN high.
    atn(c, true);
    send(c, 0x48);
    send(c, 0x60);
    c.imm(0xa9, 0xcb);  // DC, TE, ATN, NDAC, NRFD out
    c.abs(0x8d, DDRA);
    c.imm(0xa9, 0x00);
    c.abs(0x8d, DDRB);
    c.abs(0x8d, PA);
    c.imm(0xa9, 0x08);
    c.abs(0x8d, PA);
    c.imm(0xa9, DATA & 0xff);
    c.imm(0x85, PTR);
    c.imm(0xa9, DATA >> 8);
    c.imm(0x85, PTR + 1);
    c.imm(0xa0, 0x00);  // LDY #0
    const WORD loop = c.here();
    c.imm(0xa9, 0x88);  // ready: NRFD high
    c.abs(0x8d, PA);
    WORD w = c.here();
    c.abs(0xad, PA);
    c.imm(0x29, 0x10);
    c.branch_back(0xd0, w);  // BNE: DAV high
    c.abs(0xad, PA);
    c.imm(0x29, 0x20);
    c.imm(0x85, EOIF);
    c.abs(0xad, PB);
    c.imm(0x49, 0xff);
    c.imm(0x91, PTR);  // STA (PTR),Y
    c.imm(0xe6, PTR);  // INC PTR
    const size_t same_page = c.branch_forward(0xd0);
    c.imm(0xe6, PTR + 1);
    c.land(same_page);
    c.imm(0xa9, 0x48);   // taken: NRFD low, NDAC high
    c.abs(0x8d, PA);
    w = c.here();
    c.abs(0xad, PA);
    c.imm(0x29, 0x10);
    c.branch_back(0xf0, w);  // BEQ: DAV low
    c.imm(0xa9, 0x08);
    c.abs(0x8d, PA);
    c.imm(0xa5, EOIF);
    c.branch_back(0xd0, loop);
    // UNTALK; LISTEN 8, CLOSE 0, UNLISTEN.
    talker(c);
    send(c, 0x5f);
    atn(c, false);
    atn(c, true);
    send(c, 0x28);
    send(c, 0xe0);
    send(c, 0x3f);
    atn(c, false);
    c.op(0x58);  // CLI
    ASSERT_NO_FATAL_FAILURE(testromboot::run_program(c, 200000));

    const WORD end = static_cast<WORD>(mem_ram[PTR] | (mem_ram[PTR + 1] << 8));
    EXPECT_EQ(end - DATA, static_cast<int>(data.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&mem_ram[DATA]), data.size()), data);
    EXPECT_EQ(parallel_state, PARALLEL_WAIT_ATN);
    EXPECT_EQ(parallel_atn | parallel_dav | parallel_eoi | parallel_nrfd | parallel_ndac, 0);
    const std::string log = testenv_read_file(log_path);
    EXPECT_EQ(log.find("IEEE488"), std::string::npos) << log;

    cartridge_detach_image();
    machine_shutdown();
    log_reset_for_tests();
}

}  // namespace
