// The datasette in the whole machine through c64run "-1": 6502 programs of
// ours switch the motor on, wait for a button (pressed by the hot keys) and
// time FLAG edges with CIA1's timer, or toggle the write line while
// recording. They need the tape layer that attaches "-1" images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peripherals/tape/tap_fixture.h"
#include "support/testenv.h"
#include "support/testromboot.h"

#if __has_include("peripherals/tape/tape.h")
#define DATASETTE_E2E_TAPE_LAYER 1
#else
#define DATASETTE_E2E_TAPE_LAYER 0
#endif

namespace {

using testromboot::code_t;

constexpr WORD ORG = 0x1000;
constexpr WORD RESULTS = 0xc000;  // low bytes; the high bytes 256 further

std::string run(const std::string &args)
{
    const std::string dir = testenv_dir();
    const std::string cmd = "PATH=" ZEKO_TOOLS_DIR ":$PATH " + std::string(ZEKO_C64RUN) + " -logfile " + dir +
                            "/c64run.log -directory '" + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' " + args;
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

std::vector<BYTE> dumped(const std::string &out, unsigned addr, unsigned len)
{
    std::vector<BYTE> b;
    for (unsigned at = addr; at < addr + len; at += 16) {
        char head[16];
        std::snprintf(head, sizeof head, "%04X:", at);
        const size_t pos = out.find(head);
        if (pos == std::string::npos) {
            return b;
        }
        unsigned v[16];
        const int n = std::sscanf(out.c_str() + pos + 5, "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &v[0],
                                  &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                                  &v[12], &v[13], &v[14], &v[15]);
        for (int i = 0; i < n && b.size() < len; i++) {
            b.push_back(static_cast<BYTE>(v[i]));
        }
    }
    return b;
}

std::string prg(const code_t &c)
{
    std::string s = {static_cast<char>(c.org & 0xff), static_cast<char>(c.org >> 8)};
    s.append(c.bytes.begin(), c.bytes.end());
    return s;
}

// Interrupts off, motor on, then waits until a button is pressed.
void start_motor_and_wait_for_button(code_t &c)
{
    c.op(0x78);                 // SEI
    c.imm(0xa9, 0x7f);          // LDA #$7F
    c.abs(0x8d, 0xdc0d);        // STA $DC0D: no CIA1 interrupts
    c.abs(0xad, 0xdc0d);        // LDA $DC0D
    c.imm(0xa9, 0x07);          // LDA #$07: motor on (bit 5 low), write line low
    c.imm(0x85, 0x01);          // STA $01
    const WORD wait = c.here();
    c.imm(0xa5, 0x01);          // LDA $01
    c.imm(0x29, 0x10);          // AND #$10
    c.branch_back(0xd0, wait);  // BNE: no button yet
}

// Ctrl + Alt + the F key at frame 50.
std::string hot_key_script(const char *fkey)
{
    return std::string("50 press 1d\n50 press 38\n50 press ") + fkey + "\n52 release " + fkey +
           "\n52 release 38\n52 release 1d\n";
}

// Plays image (a file of the test directory) through "-1" with PLAY
// pressed by the hot keys and times 16 FLAG edges: the 15 distances between
// them in cycles, empty when the run gave no dump.
std::vector<int> played_gaps(const std::string &image)
{
    const std::string dir = testenv_dir();
    code_t c{ORG, {}};
    start_motor_and_wait_for_button(c);
    c.imm(0xa9, 0xff);
    c.abs(0x8d, 0xdc04);
    c.abs(0x8d, 0xdc05);
    c.imm(0xa9, 0x11);
    c.abs(0x8d, 0xdc0e);  // timer A free-running from $FFFF
    c.abs(0xad, 0xdc0d);  // clear the FLAG seen while waiting
    c.imm(0xa2, 0x00);    // LDX #0
    const WORD loop = c.here();
    c.abs(0xad, 0xdc0d);
    c.imm(0x29, 0x10);
    c.branch_back(0xf0, loop);  // until FLAG
    c.abs(0xad, 0xdc04);
    c.abs(0x9d, RESULTS);       // STA RESULTS,X
    c.abs(0xad, 0xdc05);
    c.abs(0x9d, RESULTS + 0x100);
    c.op(0xe8);                 // INX
    c.imm(0xe0, 16);            // CPX #16
    c.branch_back(0xd0, loop);
    const WORD end = c.here();
    c.abs(0x4c, end);
    testenv_write_file(dir + "/timer.prg", prg(c));
    testenv_write_file(dir + "/play.keys", hot_key_script("3f"));

    char args[512];
    std::snprintf(args, sizeof args,
                  "-1 %s/%s --keys %s/play.keys --load %s/timer.prg --pc %04X --until-pc %04X "
                  "--frames 400 --dump %04X:16 --dump %04X:16",
                  dir.c_str(), image.c_str(), dir.c_str(), dir.c_str(), ORG, end, RESULTS, RESULTS + 0x100);
    const std::string out = run(args);
    const std::vector<BYTE> lo = dumped(out, RESULTS, 16), hi = dumped(out, RESULTS + 0x100, 16);
    EXPECT_EQ(lo.size(), 16u) << out;
    EXPECT_EQ(hi.size(), 16u) << out;
    std::vector<int> gaps;
    for (size_t i = 1; i < 16 && i < lo.size() && i < hi.size(); i++) {
        const int before = lo[i - 1] | hi[i - 1] << 8, after = lo[i] | hi[i] << 8;
        gaps.push_back((before - after + 0x10000) % 0x10000);
    }
    return gaps;
}

TEST(DatasetteE2e, PlayedPulsesReachFlag)
{
    if (!DATASETTE_E2E_TAPE_LAYER) {
        GTEST_SKIP() << "no tape layer to attach -1 images";
    }
    std::vector<BYTE> pulses;
    for (int i = 0; i < 24; i++) {
        pulses.push_back(i % 3 == 0 ? 0x40 : i % 3 == 1 ? 0x60 : 0x80);
    }
    testenv_write_file(testenv_dir() + "/play.tap", tap_image(1, pulses));
    const std::vector<int> gaps = played_gaps("play.tap");
    ASSERT_EQ(gaps.size(), 15u);
    // Successive edges lie one pulse apart (8n + 1 cycles); the loop sees an
    // edge up to a few cycles late.
    for (size_t i = 1; i < gaps.size(); i++) {
        const int gap = gaps[i];
        int expected = -1;
        // the pulse ending at edge i + 1 is one of the three sizes
        for (int n : {0x40, 0x60, 0x80}) {
            if (std::abs(gap - (n * 8 + 1)) <= 16) {
                expected = n;
            }
        }
        EXPECT_NE(expected, -1) << "edge " << i << ": " << gap << " cycles";
    }
}

// A TZX pulse sequence converted on the way in: the edges come in the order
// and at the lengths of its pulses.
TEST(DatasetteE2e, TzxPulsesPlayInOrder)
{
    if (!DATASETTE_E2E_TAPE_LAYER) {
        GTEST_SKIP() << "no tape layer to attach -1 images";
    }
    // 60 pulses of uneven lengths (TAP bytes $30-$D0), each as two
    // half-pulses in T-states of the 3.5 MHz clock.
    std::vector<int> pulses;
    for (int i = 0, x = 1; i < 60; i++) {
        x = x * 3 % 101;
        pulses.push_back(0x30 + x % 11 * 0x10);
    }
    std::string file = "ZXTape!\x1a\x01\x14";
    file += '\x13';
    file += static_cast<char>(2 * pulses.size());
    for (int n : pulses) {
        const long t_states = std::lround(n * 8 / 2.0 * 3500000.0 / 985248.0);
        for (int half = 0; half < 2; half++) {
            file += static_cast<char>(t_states & 0xff);
            file += static_cast<char>(t_states >> 8);
        }
    }
    testenv_write_file(testenv_dir() + "/play.tzx", file);
    const std::vector<int> gaps = played_gaps("play.tzx");
    ASSERT_EQ(gaps.size(), 15u);
    // The first timed edge is one of the pulses; from there on each gap is
    // the next pulse.
    int matches = 0;
    for (size_t start = 0; start + gaps.size() <= pulses.size(); start++) {
        bool all = true;
        for (size_t i = 0; i < gaps.size() && all; i++) {
            all = std::abs(gaps[i] - (pulses[start + i] * 8 + 1)) <= 16;
        }
        matches += all ? 1 : 0;
    }
    std::string shown;
    for (int g : gaps) {
        shown += std::to_string(g) + " ";
    }
    EXPECT_EQ(matches, 1) << shown;
}

TEST(DatasetteE2e, RecordedWriteLineLandsInTheImage)
{
    if (!DATASETTE_E2E_TAPE_LAYER) {
        GTEST_SKIP() << "no tape layer to attach -1 images";
    }
    const std::string dir = testenv_dir();
    testenv_write_file(dir + "/rec.tap", tap_image(1, std::vector<BYTE>(64, 0x30)));

    // Rising edges of the write line 5 * 100 + a few cycles apart, 12 times.
    code_t c{ORG, {}};
    start_motor_and_wait_for_button(c);
    c.imm(0xa2, 12);  // LDX #12
    const WORD edge = c.here();
    c.imm(0xa9, 0x0f);  // write line high
    c.imm(0x85, 0x01);
    c.imm(0xa0, 50);    // LDY #50
    const WORD d1 = c.here();
    c.op(0x88);
    c.branch_back(0xd0, d1);
    c.imm(0xa9, 0x07);  // write line low
    c.imm(0x85, 0x01);
    c.imm(0xa0, 50);
    const WORD d2 = c.here();
    c.op(0x88);
    c.branch_back(0xd0, d2);
    c.op(0xca);  // DEX
    c.branch_back(0xd0, edge);
    const WORD end = c.here();
    c.abs(0x4c, end);
    testenv_write_file(dir + "/writer.prg", prg(c));
    testenv_write_file(dir + "/rec.keys", hot_key_script("3e"));

    char args[512];
    std::snprintf(args, sizeof args,
                  "-1 %s/rec.tap --keys %s/rec.keys --load %s/writer.prg --pc %04X --until-pc %04X --frames 400",
                  dir.c_str(), dir.c_str(), dir.c_str(), ORG, end);
    run(args);
    const std::string tap = testenv_read_file(dir + "/rec.tap");
    ASSERT_EQ(tap.size(), 20u + 64u);
    // Each period: 2 * (2 + 3 + 50 * 5 - 1 + 2) + 2 + 3 = 517 cycles, byte 64;
    // 11 distances between 12 rising edges, the rest of the tape untouched.
    const std::string data = tap.substr(20);
    for (int i = 0; i < 11; i++) {
        EXPECT_NEAR(static_cast<BYTE>(data[i]), 517 / 8, 1) << i;
    }
    EXPECT_EQ(data.substr(11), std::string(64 - 11, '\x30'));
}

}  // namespace
