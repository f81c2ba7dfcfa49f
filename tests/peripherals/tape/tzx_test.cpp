// 64tzxtap on TZX files built here from the format's block layouts: the TAP
// bytes of each block kind, jumps and loops, what it refuses, and a TZX
// opened as a tape through the compressed-file layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "peripherals/tape/tap_fixture.h"
#include "support/testenv.h"

namespace {

using bytes_t = std::vector<BYTE>;

// The low byte comes first, as the format stores its numbers: w16(1000) gives 0xe8, 0x03. The BYTE
// casts drop the bits above the field's width.
bytes_t w16(unsigned v) { return {BYTE(v), BYTE(v >> 8)}; }
bytes_t w24(unsigned v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16)}; }
bytes_t w32(unsigned v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

// Nested braces let a block read as a list of fields: in cat({{0x12}, w16(t)}) the inner {0x12}
// becomes a one-byte vector. {7, 7} is likewise two bytes, whereas bytes_t(8, 0) with parentheses
// is eight zero bytes.
bytes_t cat(std::initializer_list<bytes_t> parts) { return tap_cat(parts); }

std::string tzx(const std::vector<bytes_t> &blocks, int major = 1)
{
    // The header is ten bytes: the eight-byte signature, then the major and minor version. The
    // blocks follow without separators, so a block with a wrong length would shift the parsing of
    // what comes after it.
    std::string s = "ZXTape!\x1a";
    s += static_cast<char>(major);
    s += static_cast<char>(20);
    for (const bytes_t &b : blocks) {
        s.append(b.begin(), b.end());
    }
    return s;
}

// Blocks of the format.
bytes_t tone(unsigned t, unsigned n) { return cat({{0x12}, w16(t), w16(n)}); }
// The length is in milliseconds, whereas tone() and the data blocks give pulse lengths in T-states
// of the format's 3.5 MHz clock.
bytes_t pause(unsigned ms) { return cat({{0x20}, w16(ms)}); }
// The length field is derived from the body, so a case that needs a block broken on the inside has
// to put the wrong number into the body itself.
bytes_t with_dword_length(BYTE id, const bytes_t &body) { return cat({{id}, w32(unsigned(body.size())), body}); }

struct run_t {
    int status;
    std::string out;
    std::string err;
};

// The redirections empty out.tap and err.txt before the tool starts. The test loops reuse these
// names, and without this a failing run could show the output of the case before it.
run_t convert(const std::string &contents)
{
    const std::string dir = testenv_dir();
    testenv_write_file(dir + "/in.tzx", contents);
    const std::string cmd = std::string(ZEKO_TOOLS_DIR "/64tzxtap ") + dir + "/in.tzx >" + dir +
                            "/out.tap 2>" + dir + "/err.txt";
    const int rc = std::system(cmd.c_str());
    // A status of -1 marks a run without a normal exit, which keeps it apart from success.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testenv_read_file(dir + "/out.tap"),
            testenv_read_file(dir + "/err.txt")};
}

TEST(Tzx2Tap, EachBlockKindGivesItsPulses)
{
    const bytes_t std_expected = [] {
        bytes_t e;
        // A data block has 3223 pilot pulses and a TAP byte covers two of them, so 1611 bytes use
        // up 3222 and one pilot pulse is left over to pair with the first sync pulse.
        for (int i = 0; i < 1611; i++) {
            e.push_back(153);  // the pilot tone of a data block
        }
        // The odd pilot pulse shifts the pairing from here on: 2168 + 667 T-states give 100, 735 +
        // 1710 give 86, and seven pairs of 1710 give 120. The last half of the final bit joins the
        // 1 ms pause: 1710 + 3500 gives 183.
        for (BYTE b : {100, 86, 120, 120, 120, 120, 120, 120, 120, 183}) {
            e.push_back(b);
        }
        return e;
    }();
    // A TAP byte counts units of eight PAL cycles, so a pair of pulses gives T-states * 985248 /
    // 3500000 / 8, rounded. Two pulses of 2168 are 4336 T-states, or 152.6, hence 153. Direct
    // recording $15 pairs runs of equal bits: 4 + 8 samples of 79 T-states give 33, and the last 4
    // alone give 11.
    const struct {
        const char *what;
        std::vector<bytes_t> blocks;
        // Gaps too long for one byte are written as 0 and a 24-bit cycle count, low byte first: a
        // pause of one second is 985248 cycles, 0x0f08a0, hence 0, 0xa0, 0x08, 0x0f.
        bytes_t tap;
    } cases[] = {
        {"pure tone $12", {tone(2168, 4)}, {153, 153}},
        {"pulse sequence $13, odd pulse at the end", {cat({{0x13, 3}, w16(1000), w16(2000), w16(3000)})},
         {106, 106}},
        {"pure data $14, two bits used", {cat({{0x14}, w16(855), w16(1710), {2}, w16(0), w24(1), {0x80}})},
         {120, 60}},
        {"standard data $10 with 1 ms pause", {cat({{0x10}, w16(1), w16(1), {0xff}})}, std_expected},
        {"turbo data $11",
         {cat({{0x11}, w16(1000), w16(500), w16(600), w16(400), w16(800), w16(2), {3}, w16(0), w24(1), {0xa0}})},
         {70, 39, 56, 28, 56}},
        {"direct recording $15", {cat({{0x15}, w16(79), w16(0), {8}, w24(2), {0xf0, 0x0f}})}, {33, 11}},
        {"generalized data $19",
         {with_dword_length(0x19, cat({w16(0), w32(1), {2}, {1}, w32(3), {2}, {2},
                                       // pilot symbol, pilot stream (symbol 0 twice)
                                       {0x00}, w16(1000), w16(1000), {0}, w16(2),
                                       // data symbols 0 and 1, stream 1 0 1
                                       {0x00}, w16(500), w16(500), {0x00}, w16(1000), w16(1000), {0xa0}}))},
         {70, 70, 70, 35, 70}},
        {"pause $20 of a second", {tone(2168, 2), pause(1000)}, {153, 0, 0xa0, 0x08, 0x0f}},
        {"pause ends an odd pulse", {tone(2168, 3), pause(5)}, {153, 0, 0xa0, 0x15, 0}},
        {"pause of 0 is no pulse", {tone(2168, 2), pause(0), tone(2168, 2)}, {153, 153}},
        {"C64 ROM data $16",
         {with_dword_length(0x16, cat({w16(1000), w16(2), w16(3000), w16(2000), w16(1000), w16(2000), w16(2000),
                                       w16(1000), w16(3000), w16(2000), w16(3000), w16(1000), w16(1000), w16(1),
                                       {2}, {0x02}, w16(0), w24(1), {0x01}}))},
         {35, 35, 106, 70, 70, 35, 35, 70, 70, 35, 106, 35, 35}},
        {"C64 turbo data $17",
         {with_dword_length(0x17, cat({w16(1000), w16(2000), {0x05}, w16(1), {0x01}, {8}, {0x01}, w16(0), {0},
                                       w16(0), w24(1), {0xff}}))},
         {35, 35, 35, 35, 35, 35, 35, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70}},
        {"descriptive blocks are skipped",
         {tone(2168, 2), cat({{0x21, 2}, {'a', 'b'}}), {0x22}, cat({{0x30, 1}, {'x'}}), cat({{0x31, 5, 1}, {'m'}}),
          cat({{0x32}, w16(3), {1, 0, 0}}), cat({{0x33, 1}, {0, 1, 2}}), cat({{0x34}, bytes_t(8, 0)}),
          cat({{0x35}, bytes_t(16, 'i'), w32(2), {7, 7}}), cat({{0x5a}, bytes_t(9, 1)}), tone(2168, 2)},
         {153, 153}},
        {"loop $24-$25 repeats", {cat({{0x24}, w16(3)}), tone(2168, 2), {0x25}}, {153, 153, 153}},
        {"jump $23 over a block", {cat({{0x23}, w16(2)}), tone(1000, 2), tone(2168, 2)}, {153}},
        {"no blocks", {}, {}},
    };
    for (const auto &c : cases) {
        const run_t r = convert(tzx(c.blocks));
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        // The whole file is compared, header included, so the case without blocks still expects a
        // valid image with no data in it.
        EXPECT_EQ(r.out, tap_image(1, c.tap)) << c.what;
    }
}

TEST(Tzx2Tap, RefusesWhatItCannotConvert)
{
    // Jump distances are signed 16-bit block counts: 0xffff is -1 and returns to the tone before
    // it forever, while 0xfffe in the first block is -2 and leads before the start. In the long
    // loop one pass is 5120 pulses of 64744 T-states, about 94.7 seconds, so an hour is over in
    // the 39th of 13571 passes.
    const struct {
        const char *what;
        std::string file;
    } cases[] = {
        {"CSW block $18", tzx({with_dword_length(0x18, bytes_t(10, 0))})},
        {"set level $2B", tzx({tone(2168, 2), cat({{0x2b}, w32(1), {1}})})},
        {"unknown block", tzx({{0x4b}})},
        {"pure data cut short", tzx({cat({{0x14}, w16(855), w16(1710), {8}, w16(0), w24(10), {1, 2, 3}})})},
        {"tone cut short", tzx({{0x12, 0x10}})},
        {"C64 ROM data of the wrong inner length",
         tzx({with_dword_length(0x16, cat({bytes_t(28, 1), {8}, {0}, w16(0), w24(5), {1, 2}}))})},
        {"used bits above 8", tzx({cat({{0x14}, w16(855), w16(1710), {9}, w16(0), w24(1), {1}})})},
        {"generalized symbol out of range",
         tzx({with_dword_length(0x19, cat({w16(0), w32(0), {0}, {0}, w32(1), {1}, {1}, {0x00}, w16(500), {0x80}}))})},
        {"jump to itself", tzx({cat({{0x23}, w16(0)})})},
        {"jump before the tape", tzx({cat({{0x23}, w16(0xfffe)})})},
        {"endless jump back", tzx({tone(10, 2), cat({{0x23}, w16(0xffff)})})},
        {"loop end alone", tzx({{0x25}})},
        {"loop of long tones past an hour", tzx({cat({{0x24}, w16(0x3503)}), tone(0xfce8, 0x1400), {0x25}})},
        {"loop of tones too short for any output",
         tzx({cat({{0x24}, w16(0xffff)}), tone(1, 0xffff), {0x25}})},
        {"loop of direct recording",
         tzx({cat({{0x24}, w16(0xffff)}), cat({{0x15}, w16(100), w16(0), {8}, w24(2000), bytes_t(2000, 0)}),
              {0x25}})},
        {"wrong signature", "ZXTape?\x1a\x01\x14"},
        {"major version 2", tzx({tone(2168, 2)}, 2)},
        {"empty file", ""},
    };
    for (const auto &c : cases) {
        const run_t r = convert(c.file);
        // A refusal has three parts: a failing status, nothing on stdout even when earlier blocks
        // were convertible, and a message on stderr.
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err, "") << c.what;
    }
    EXPECT_NE(testenv_run({ZEKO_TOOLS_DIR "/64tzxtap"}), 0);
    EXPECT_NE(testenv_run({ZEKO_TOOLS_DIR "/64tzxtap", testenv_dir() + "/missing.tzx"}), 0);
}

// Recording on the converted copy would be lost at close: it opens read-only.
TEST_F(DatasetteFixture, TzxOpensAsReadOnlyTapeAndPlays)
{
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv returned.
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The tool directory goes first, so a lookup by name finds the converter built here before an
    // installed one.
    setenv("PATH", (std::string(ZEKO_TOOLS_DIR) + ":" + old_path).c_str(), 1);
    const std::string file = testenv_dir() + "/game.tzx";
    testenv_write_file(file, tzx({tone(2168, 4), pause(1000)}));
    tap = tap_open(file.c_str());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->read_only, 1);
    EXPECT_EQ(tap->version, 1);
    datasette_set_tape_image(tap);
    std::vector<long long> gaps;
    // A gap of 0 marks the end of the tape and stops the loop.
    for (long long g; (g = datasette_fetch_gap_for_tests(1)) != 0;) {
        gaps.push_back(g);
    }
    // The four tone pulses arrive as two short gaps and the pause as its exact cycle count.
    EXPECT_EQ(gaps, (std::vector<long long>{153 * 8 + 1, 153 * 8 + 1, 985248}));
    // The record key must have no effect on a read-only tape, and the source file must keep its
    // bytes.
    datasette_control(DATASETTE_CONTROL_RECORD);
    EXPECT_NE(tap->mode, DATASETTE_CONTROL_RECORD);
    EXPECT_EQ(testenv_read_file(file), tzx({tone(2168, 4), pause(1000)}));
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
