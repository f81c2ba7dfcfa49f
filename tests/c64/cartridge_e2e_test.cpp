// Bank-switched cartridges on the whole machine through c64run: a monitor
// dump of I/O-1 and I/O-2 leaves the banking alone unless side effects are
// on, and a snapshot of a running cartridge brings its bank back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/cartridge_fixture.h"

using namespace cartfix;

namespace {

struct RunResult {
    int status = -1;
    std::string out;
};

RunResult c64run(const std::vector<std::string> &words)
{
    std::vector<std::string> args = {ZEKO_C64RUN, "-logfile", testenv_dir() + "/c64run.log", "-directory",
                                     std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR};
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = testenv_dir() + "/c64run.out";
    RunResult r;
    r.status = testenv_run(args, "", out);
    r.out = testenv_read_file(out);
    return r;
}

// The byte at ADDR of a one-byte --dump (after the monitor's prompt, if
// any), -1 when the run printed none.
int dumped_byte(const std::string &out, unsigned addr)
{
    char head[16];
    std::snprintf(head, sizeof head, "%04X: ", addr);
    const size_t at = out.rfind(head);
    if (at == std::string::npos || at + 8 > out.size()) {
        return -1;
    }
    return static_cast<int>(std::stoul(out.substr(at + 6, 2), nullptr, 16));
}

std::string write_program(const std::string &name, const Bytes &code)
{
    const std::string path = testenv_dir() + "/" + name;
    testenv_write_file(path, std::string(code.begin(), code.end()));
    return path;
}

class CartridgeE2eTest : public testing::Test {
protected:
    void SetUp() override { testenv_init(); }
};

// A peek of $DE00-$DFFF computes the bytes only; with "sidefx on" the
// monitor reads as the processor does and the reads switch.
TEST_F(CartridgeE2eTest, MonitorDumpOfTheIoPagesSwitchesOnlyWithSideEffects)
{
    const std::string basic = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/basic");
    ASSERT_FALSE(basic.empty());
    const int basic_first = static_cast<BYTE>(basic[0]);
    struct Case {
        int hw;         // hardware type of the CRT
        unsigned read;  // the address the program reads afterwards
        int unchanged;  // its byte in the start banking
        int switched;   // its byte after the reads of I/O-1 and I/O-2
    } cases[] = {
        {17, 0x8000, img(0, 0), img(15, 0)},       // bank = low nibble of an I/O-1 read; $DEFF last
        {11, 0xa000, img(0, 0x2000), basic_first},  // an I/O-2 read leaves 16 KB for 8 KB
        {4, 0xa000, img(1, 0), basic_first},        // an I/O-1 read leaves 16 KB for 8 KB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.hw));
        std::string crt_path;
        ASSERT_EQ(image_for(c.hw, &crt_path), 0);
        // LDA read; STA $C100; JMP *
        const std::string prog = write_program(
            "read.bin", {0xad, static_cast<BYTE>(c.read), static_cast<BYTE>(c.read >> 8), 0x8d, 0x00, 0xc1,
                         0x4c, 0x06, 0xc0});
        for (const char *commands : {"m de00 dfff\nx\n", "sidefx off\nm de00 dfff\nx\n",
                                     "sidefx on\nm de00 dfff\nx\n"}) {
            SCOPED_TRACE(commands);
            const std::string file = testenv_dir() + "/commands.txt";
            testenv_write_file(file, commands);
            const RunResult r = c64run({"-cartcrt", crt_path, "--load", prog + "@C000", "--pc", "C000", "--until-stuck",
                                  "--cycles", "100000", "--monitor-commands", file, "--dump", "C100:1"});
            EXPECT_EQ(r.status, 0) << r.out;
            const bool sidefx = std::string(commands).rfind("sidefx on", 0) == 0;
            EXPECT_EQ(dumped_byte(r.out, 0xc100), sidefx ? c.switched : c.unchanged) << r.out;
        }
    }
}

// A program switches to a bank and then copies $8000 to $C100 in a loop;
// the run stops at the loop and saves the machine. A run that loads the
// snapshot with the same cartridge copies from the same bank.
TEST_F(CartridgeE2eTest, SnapshotOfARunningCartridgeRestoresItsBank)
{
    struct Case {
        const char *name;
        int hw;
        BYTE switching[5];  // at $C005: selects the bank
        int bank;
    } cases[] = {
        {"Ocean, bank by a write", 5, {0xa9, 0x09, 0x8d, 0x00, 0xde}, 9},          // LDA #9; STA $DE00
        {"Action Replay, control byte", 1, {0xa9, 0x10, 0x8d, 0x00, 0xde}, 2},     // LDA #$10; STA $DE00
        {"bank by a read", 17, {0xad, 0x07, 0xde, 0xea, 0xea}, 7},                 // LDA $DE07; NOP; NOP
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string crt_path;
        ASSERT_EQ(image_for(c.hw, &crt_path), 0);
        // LDA #0; STA $C100; (switch); loop: LDA $8000; STA $C100; JMP loop
        Bytes code = {0xa9, 0x00, 0x8d, 0x00, 0xc1};
        code.insert(code.end(), c.switching, c.switching + 5);
        code.insert(code.end(), {0xad, 0x00, 0x80, 0x8d, 0x00, 0xc1, 0x4c, 0x0a, 0xc0});
        const std::string prog = write_program("switch.bin", code);
        const std::string snapshot = testenv_dir() + "/cart.zs";
        std::remove(snapshot.c_str());

        RunResult r = c64run({"-cartcrt", crt_path, "--load", prog + "@C000", "--pc", "C000", "--until-pc", "C00A",
                        "--cycles", "100000", "--snapshot", snapshot, "--dump", "C100:1"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(dumped_byte(r.out, 0xc100), 0) << r.out;

        r = c64run({"-cartcrt", crt_path, snapshot, "--frames", "300", "--dump", "C100:1"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(dumped_byte(r.out, 0xc100), img(c.bank, 0)) << r.out;
        const std::string log = testenv_read_file(testenv_dir() + "/c64run.log");
        EXPECT_NE(log.find("AUTOSTART: Restoring snapshot."), std::string::npos) << log;
        EXPECT_EQ(log.find("Cannot load snapshot file."), std::string::npos) << log;
    }
}

}  // namespace
