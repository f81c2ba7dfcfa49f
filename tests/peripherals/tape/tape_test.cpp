// The T64 reader, the tape half of the image contents, the tape layer's
// attach and detach, and the two kernal traps on RAM and registers, with
// T64 images built here.
#include "peripherals/tape/tape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/serial/traps.h"
#include "peripherals/serial/traps_internal.h"
#include "peripherals/tape/t64.h"
#include "peripherals/tape/t64_builder.h"
#include "peripherals/tape/tape_internal.h"
#include "support/testenv.h"

// The deck's image, as far as these tests need one.
struct tap_t {
    // Needs a full definition here because the fake TAP side has to own an object whose address it
    // can hand out.
    int id;
};

namespace {

using Bytes = std::vector<BYTE>;

// TAPE1, STAL and EAL each hold a 16-bit address, low byte first. KEYD is the start of the
// keyboard buffer and NDX holds the number of keys waiting in it.
constexpr WORD TAPE1 = 0xb2, STATUS = 0x90, VERCK = 0x93, IRQTMP = 0x29f, STAL = 0xc1, EAL = 0xae;
constexpr WORD KEYD = 0x277, NDX = 0xc6;
const tape_init_t kernal_addresses = {TAPE1, STATUS, VERCK, IRQTMP, 0, STAL, EAL, KEYD, NDX};

// The machine's two traps, with the test kernal's bytes at their addresses.
const trap_t tape_traps[] = {
    {"TapeFindHeader", 0xf72f, 0xf732, {0x20, 0x41, 0xf8}, tape_find_header_trap},
    {"TapeReceive", 0xf8a1, 0xfc93, {0x20, 0xbd, 0xfc}, tape_receive_trap},
    {nullptr, 0, 0, {0, 0, 0}, nullptr},
};

std::string path(const std::string &name) { return testenv_dir() + "/" + name; }

// Returns the full path, so a call can be nested directly in an open or attach.
std::string write_image(const std::string &name, const Bytes &bytes)
{
    testenv_write_file(path(name), std::string(bytes.begin(), bytes.end()));
    return path(name);
}

std::string write_image(const std::string &name, const t64_image_t &image)
{
    return write_image(name, image.bytes());
}

// Steps by 3 modulo 256, so no value repeats within 256 bytes and data read from a wrong offset
// shows up. pattern(10, 7) runs 7, 10, 13 up to 34.
Bytes pattern(size_t n, BYTE seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<BYTE>(seed + i * 3);
    }
    return b;
}

// The free record sits between the used ones, so the used indices are 0 and 2. The ends come out
// as 0x0801 + 300 = 0x092d and 0xc00a, and the whole image has 64 + 96 + 310 = 470 bytes.
t64_image_t two_files()
{
    t64_image_t t;
    t.entries = {{1, 0x0801, 0, "A", pattern(300, 1)},
                 {0, 0x1000, 0, "FREE", {}},
                 {1, 0xc000, 0, "B", pattern(10, 7)}};
    return t;
}

// Fake TAP side: every name ending in ".tap" opens.
struct fake_tap_t {
    // Keeps the calls in order, so a test can check that the deck is emptied before the close.
    // SetUp clears it.
    std::vector<std::string> calls;
} fake;
tap_t the_tap{1};
// Decides by the name alone and never looks at the file, so what a test writes into a .tap does
// not matter here.
tap_t *fake_open(const char *name)
{
    const std::string n(name);
    fake.calls.push_back("open");
    return n.size() > 4 && n.substr(n.size() - 4) == ".tap" ? &the_tap : nullptr;
}
int fake_close(tap_t *) { fake.calls.push_back("close"); return 0; }
// A null image means the deck is emptied, and it is logged under its own name.
void fake_set_image(tap_t *tap) { fake.calls.push_back(tap != nullptr ? "deck" : "deck-none"); }

class TapeTest : public testing::Test {
protected:
    // The log is redirected first so that messages from the set-up land in it. The ROM bytes are
    // stored before tape_init receives the traps, so that the code at each address matches the
    // trap's check bytes.
    void SetUp() override
    {
        log_file = std::fopen(path("tape.log").c_str(), "w+");
        log_set_file(log_file);
        traps_reset_for_tests();
        tape_reset_for_tests();
        traps_init();
        std::fill(std::begin(mem_ram), std::end(mem_ram), 0);
        // The entry with the null name ends the table.
        for (const trap_t *t = tape_traps; t->name != nullptr; t++) {
            for (int i = 0; i < 3; i++) {
                mem_store_rom(static_cast<WORD>(t->address + i), t->check[i]);
            }
        }
        // Low byte first: the cassette buffer is at 0x033c, where the header tests look for the
        // result.
        mem_ram[TAPE1] = 0x3c;
        mem_ram[TAPE1 + 1] = 0x03;
        maincpu_regs = {};
        fake = {};
        ASSERT_EQ(tape_init(&kernal_addresses, tape_traps), 0);
    }
    // The resets run while the log file is still open, and the logger is detached before the file
    // is closed so that it keeps no closed handle.
    void TearDown() override
    {
        tape_reset_for_tests();
        traps_reset_for_tests();
        log_set_file(nullptr);
        std::fclose(log_file);
    }
    std::string log_text()
    {
        // The file is read back through a separate open, which would miss text still in this
        // stream's buffer.
        std::fflush(log_file);
        return testenv_read_file(path("tape.log"));
    }
    // Returns a copy. The end is computed as a pointer, so a range that runs up to 0xffff ends
    // just past the array instead of wrapping as a 16-bit index would.
    Bytes ram(WORD at, size_t n) { return Bytes(&mem_ram[at], &mem_ram[at] + n); }
    void set_word(WORD at, WORD v)
    {
        mem_ram[at] = static_cast<BYTE>(v & 0xff);
        mem_ram[at + 1] = static_cast<BYTE>(v >> 8);
    }
    bool carry() const { return maincpu_regs.p & P_CARRY; }

    FILE *log_file = nullptr;
};

// --- the reader -------------------------------------------------------------

TEST_F(TapeTest, HeadersAreAcceptedOrRefused)
{
    struct Case {
        const char *what;
        std::string signature;
        int num_entries;
        int num_used;
        size_t cut;  // bytes cut off the end of the image
        bool opens;
        int records;  // as read
    } cases[] = {
        {"C64 signature", "C64 tape image file", -1, -1, 0, true, 3},
        {"C64S short signature", "C64S tape file", -1, -1, 0, true, 3},
        {"C64S long signature", "C64S tape image file", -1, -1, 0, true, 3},
        {"signature cut short", "C64 tape image fil", -1, -1, 0, false, 0},
        {"another signature", "C64 tape archive file", -1, -1, 0, false, 0},
        {"no records read as one", "C64S tape file", 0, 0, 0, true, 1},
        {"all records in use", "C64S tape file", 3, 3, 0, true, 3},
        {"more in use than records", "C64S tape file", 3, 4, 0, false, 0},
        {"a record past the end", "C64S tape file", 4, 2, 0, false, 0},
        {"header cut short", "C64S tape file", -1, -1, 64 + 96 + 310 - 40, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t64_image_t image = two_files();
        image.signature = c.signature;
        image.num_entries = c.num_entries;
        image.num_used = c.num_used;
        Bytes bytes = image.bytes();
        // The builder puts file data right behind the third record, and that could be read as a
        // fourth. Cutting to 176 bytes leaves only half of the space a fourth record needs.
        if (c.num_entries == 4) {
            bytes.resize(64 + 32 * 3 + 16);  // the fourth record is not there
        }
        // For the short header the cut is 430 of 470 bytes, which leaves 40 of the 64 header
        // bytes.
        bytes.resize(bytes.size() - c.cut);
        t64_t *t64 = t64_open(write_image("h.t64", bytes).c_str());
        EXPECT_EQ(t64 != nullptr, c.opens);
        if (t64 != nullptr) {
            EXPECT_EQ(t64->header.num_entries, c.records);
            // Opening selects no file; a seek has to come before the first read.
            EXPECT_EQ(t64->current_file, -1);
            EXPECT_EQ(t64_close(t64), 0);
        }
    }
    EXPECT_EQ(t64_open(path("missing.t64").c_str()), nullptr);
}

TEST_F(TapeTest, ReadsTheCurrentFileInPieces)
{
    t64_t *t64 = t64_open(write_image("r.t64", two_files()).c_str());
    ASSERT_NE(t64, nullptr);
    BYTE buf[512];
    // No seek has been made yet, so the read fails instead of starting with the first file.
    EXPECT_EQ(t64_read(t64, buf, 10), -1);  // no file current
    EXPECT_EQ(t64_get_current_file_record(t64), nullptr);
    EXPECT_NE(log_text().find("T64: Negative file number."), std::string::npos);

    const Bytes a = pattern(300, 1);
    ASSERT_EQ(t64_seek_to_file(t64, 0), 0);
    EXPECT_EQ(t64_read(t64, buf, 200), 200);
    EXPECT_EQ(Bytes(buf, buf + 200), Bytes(a.begin(), a.begin() + 200));
    // 300 - 200 leaves 100 bytes, and the count returned says so. The read after that gives -1,
    // not 0, at the end of the file.
    EXPECT_EQ(t64_read(t64, buf, 200), 100);  // the rest only
    EXPECT_EQ(Bytes(buf, buf + 100), Bytes(a.begin() + 200, a.end()));
    EXPECT_EQ(t64_read(t64, buf, 200), -1);

    ASSERT_EQ(t64_seek_to_file(t64, 2), 0);
    EXPECT_EQ(t64_get_file_size(t64_get_current_file_record(t64)), 10);
    EXPECT_EQ(t64_read(t64, buf, 512), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), pattern(10, 7));
    // Three records have the indices 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(t64_seek_to_file(t64, 3), -1);
    EXPECT_EQ(t64_seek_to_file(t64, -1), -1);
    EXPECT_EQ(t64_get_file_record(t64, 3), nullptr);
    // Rewinding makes record 0 current, unlike the -1 that opening leaves.
    ASSERT_EQ(t64_rewind(t64), 0);
    EXPECT_EQ(t64->current_file, 0);
    EXPECT_EQ(t64_close(t64), 0);
}

TEST_F(TapeTest, NextFileSkipsFreeRecordsAndWrapsOnlyWhenAllowed)
{
    t64_t *t64 = t64_open(write_image("n.t64", two_files()).c_str());
    ASSERT_NE(t64, nullptr);
    // From -1 the search goes to 0, skips the free record 1 to reach 2, and wraps to 0. With
    // wrapping off it reaches 2 again, and the next call fails.
    EXPECT_EQ(t64_seek_to_next_file(t64, 1), 0);
    EXPECT_EQ(t64_seek_to_next_file(t64, 1), 2);
    EXPECT_EQ(t64_seek_to_next_file(t64, 1), 0);
    EXPECT_EQ(t64_seek_to_next_file(t64, 0), 2);
    EXPECT_EQ(t64_seek_to_next_file(t64, 0), -1);
    t64_close(t64);

    t64_image_t none;
    none.entries = {{0, 0x0801, 0, "X", {1}}, {0, 0x0801, 0, "Y", {1}}};
    t64 = t64_open(write_image("none.t64", none).c_str());
    ASSERT_NE(t64, nullptr);
    // Wrapping is allowed but no record is in use, so the search has to give up after a full round
    // rather than go on forever.
    EXPECT_EQ(t64_seek_to_next_file(t64, 1), -1);
    t64_close(t64);
}

TEST_F(TapeTest, ImageContentsListTheUsedRecords)
{
    t64_image_t image = two_files();
    // Large enough for more than one block. The listing counts whole blocks and drops the rest, so
    // 600 bytes show as 2 and the 10 bytes of B as 0.
    image.entries[0].data = pattern(600, 1);
    image.tape_name = "MY TAPE NAME THAT IS LONG";
    const std::string file = write_image("c.t64", image);
    image_contents_t *contents = imagecontents_read_tape(file.c_str());
    ASSERT_NE(contents, nullptr);
    // The name set above has 25 characters; the builder writes 24 of them and the contents keep
    // the first 16.
    EXPECT_EQ(std::string(contents->name), "MY TAPE NAME THA");
    EXPECT_EQ(std::string(contents->id), "");
    EXPECT_EQ(contents->blocks_free, -1);
    std::vector<std::string> lines;
    for (const image_contents_file_t *f = contents->file_list; f != nullptr; f = f->next) {
        lines.push_back(std::string(f->name) + "|" + f->type + "|" + std::to_string(f->size));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"A               | PRG |2", "B               | PRG |0"}));
    imagecontents_destroy(contents);

    struct Case {
        unsigned n;
        const char *name;  // null: none
    } cases[] = {{0, nullptr}, {1, "A               "}, {2, "B               "}, {3, nullptr}};
    // Numbers start at 1 and count used records only, so 2 is the last valid one and both 0 and 3
    // give null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        char *name = imagecontents_filename_by_number_tape(file.c_str(), c.n);
        EXPECT_EQ(name != nullptr, c.name != nullptr);
        if (name != nullptr && c.name != nullptr) {
            EXPECT_STREQ(name, c.name);
        }
        // The name belongs to the caller. Freeing null does nothing, so the cases without a name
        // need no branch.
        std::free(name);
    }
    // Long enough for a full header, so the refusal comes from the signature and not from the
    // length.
    const std::string not_t64 = write_image("x.t64", Bytes(200, 0x41));
    EXPECT_EQ(imagecontents_read_tape(not_t64.c_str()), nullptr);
    EXPECT_EQ(imagecontents_filename_by_number_tape(not_t64.c_str(), 1), nullptr);
}

// --- attach and detach ------------------------------------------------------

TEST_F(TapeTest, AttachKeepsTheOldTapeWhenTheNewOneFails)
{
    EXPECT_EQ(tape_image_attach(nullptr), -1);
    EXPECT_EQ(tape_image_attach(""), -1);
    // Detaching with no tape counts as success, so a caller need not check first.
    EXPECT_EQ(tape_image_detach(), 0);  // nothing attached

    const std::string first = write_image("first.t64", two_files());
    ASSERT_EQ(tape_image_attach(first.c_str()), 0);
    EXPECT_STREQ(tape_get_file_name(), first.c_str());
    // The sense line is 1 while a tape is attached and goes back to 0 on detach.
    EXPECT_EQ(mem_tape_sense, 1);
    EXPECT_NE(log_text().find("Tape: T64 image '" + first + "' attached."), std::string::npos);

    // 100 blanks are more than a header's length but carry no signature. This and the missing file
    // are two ways to fail, and neither may disturb the attached tape.
    const std::string junk = write_image("junk.t64", Bytes(100, 0x20));
    EXPECT_EQ(tape_image_attach(junk.c_str()), -1);
    EXPECT_EQ(tape_image_attach(path("missing.t64").c_str()), -1);
    EXPECT_STREQ(tape_get_file_name(), first.c_str());
    EXPECT_EQ(mem_tape_sense, 1);

    const std::string second = write_image("second.t64", two_files());
    // A successful attach detaches the old image itself, as the log line for the first one shows.
    ASSERT_EQ(tape_image_attach(second.c_str()), 0);
    EXPECT_NE(log_text().find("Detaching T64 image `" + first + "'."), std::string::npos);
    EXPECT_STREQ(tape_get_file_name(), second.c_str());

    EXPECT_EQ(tape_image_detach(), 0);
    EXPECT_EQ(tape_get_file_name(), nullptr);
    EXPECT_EQ(mem_tape_sense, 0);
    EXPECT_NE(log_text().find("Detaching T64 image `" + second + "'."), std::string::npos);
}

// A TAP goes to the deck and takes the traps out of the ROM; the traps come
// back when it leaves, whether by detach or by a T64 attached over it.
TEST_F(TapeTest, TapImagesTakeTheTrapsOutWhileAttached)
{
    tape_tap_ops = {fake_open, fake_close, fake_set_image};
    // An installed trap reads as 0 at its address, where the kernal has 0x20. The result is one
    // letter per trap: T when it is in, R when the ROM byte is back.
    auto traps_in_rom = [] {
        return std::string{mem_read_rom(0xf72f) == 0 ? 'T' : 'R', mem_read_rom(0xf8a1) == 0 ? 'T' : 'R'};
    };
    EXPECT_EQ(traps_in_rom(), "TT");

    // Forty bytes are too few for a T64 header, so the T64 reader refuses the file and the TAP
    // side gets its turn.
    const std::string tap = write_image("one.tap", Bytes(40, 0));
    ASSERT_EQ(tape_image_attach(tap.c_str()), 0);
    EXPECT_EQ(traps_in_rom(), "RR");
    EXPECT_EQ(testenv_fold_runs(fake.calls), "open deck");
    EXPECT_STREQ(tape_get_file_name(), tap.c_str());
    EXPECT_NE(log_text().find("Tape: TAP image '" + tap + "' attached."), std::string::npos);

    // The T64 is tried first and wins; the TAP leaves the deck before it closes.
    fake.calls.clear();
    const std::string t64 = write_image("two.t64", two_files());
    ASSERT_EQ(tape_image_attach(t64.c_str()), 0);
    // There is no "open" in the list: once the T64 has opened, the TAP side is not asked.
    EXPECT_EQ(testenv_fold_runs(fake.calls), "deck-none close");
    EXPECT_EQ(traps_in_rom(), "TT");
    EXPECT_NE(log_text().find("Detaching TAP image `" + tap + "'."), std::string::npos);

    ASSERT_EQ(tape_image_attach(tap.c_str()), 0);
    ASSERT_EQ(tape_image_attach(tap.c_str()), 0);  // TAP over TAP: still out
    EXPECT_EQ(traps_in_rom(), "RR");
    fake.calls.clear();
    EXPECT_EQ(tape_image_detach(), 0);
    EXPECT_EQ(testenv_fold_runs(fake.calls), "deck-none close");
    // Two attaches in a row are undone by one detach, so the removals must not be counted up.
    EXPECT_EQ(traps_in_rom(), "TT");
    // Taking the traps out and putting them back several times must leave no message about a trap
    // in the log.
    EXPECT_EQ(log_text().find("Trap `"), std::string::npos) << log_text();

    // Without the TAP side nothing but a T64 attaches.
    tape_tap_ops = {nullptr, nullptr, nullptr};
    EXPECT_EQ(tape_image_attach(tap.c_str()), -1);
}

// --- the header search ------------------------------------------------------

TEST_F(TapeTest, HeaderSearchFindsTheFilesInTurnAndWraps)
{
    ASSERT_EQ(tape_image_attach(write_image("s.t64", two_files()).c_str()), 0);
    // The 21 bytes are the type, the start and the end with their low bytes first, and the name
    // padded to 16. The end is 0x0801 + 300 = 0x092d.
    const Bytes a = {1, 0x01, 0x08, 0x2d, 0x09, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const Bytes b = {1, 0x00, 0xc0, 0x0a, 0xc0, 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // The free record is passed over, and the third search wraps to the first file.
    for (const Bytes *expected : {&a, &b, &a}) {
        // This and the next lines plant values that differ from the expected ones, so the checks
        // pass only if the trap writes each of them.
        mem_ram[STATUS] = 0x42;
        mem_ram[VERCK] = 1;
        set_word(IRQTMP, 0xea31);
        maincpu_regs.p = P_CARRY;
        maincpu_regs.z_source = 1;
        tape_find_header_trap();
        EXPECT_EQ(ram(0x033c, 21), *expected);
        EXPECT_EQ(mem_ram[STATUS], 0);
        EXPECT_EQ(mem_ram[VERCK], 0);
        EXPECT_EQ(ram(IRQTMP, 2), Bytes({0, 0}));
        EXPECT_FALSE(carry());
        EXPECT_EQ(maincpu_regs.z_source, 0);
    }
}

TEST_F(TapeTest, HeaderSearchWithoutATapeMeetsTheEndOfTheTape)
{
    std::fill(&mem_ram[0x033c], &mem_ram[0x033c + 21], 0x77);
    tape_find_header_trap();
    // Type 5 marks the end of the tape; a file found has type 1.
    EXPECT_EQ(mem_ram[0x033c], 5);
    EXPECT_EQ(mem_ram[0x033d], 0x77);  // only the type is written
    EXPECT_FALSE(carry());
}

TEST_F(TapeTest, StopInTheKeyboardBufferSetsCarry)
{
    // The trap looks only at keys that are pending: with 3 waiting, a STOP at index 2 counts and
    // one at index 3 is stale. With 10 waiting, index 9 is the last place searched.
    struct Case {
        BYTE pending;
        int stop_at;  // -1: none in the buffer
        bool carry;
    } cases[] = {
        {0, -1, false}, {0, 0, false}, {1, 0, true}, {3, 2, true}, {3, 3, false}, {10, 9, true},
        {4, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.pending) << " pending, STOP at " << c.stop_at);
        std::fill(&mem_ram[KEYD], &mem_ram[KEYD + 10], 'A');
        if (c.stop_at >= 0) {
            // 3 is the character code of STOP.
            mem_ram[KEYD + c.stop_at] = 3;
        }
        mem_ram[NDX] = c.pending;
        // Starts with the opposite of the expected carry, so the trap has to set it as well as
        // clear it.
        maincpu_regs.p = c.carry ? 0 : P_CARRY;
        tape_find_header_trap();
        EXPECT_EQ(carry(), c.carry);
    }
}

// A cassette buffer pointer near the top of memory: the header stops at $FFFF.
TEST_F(TapeTest, HeaderNearTheTopOfMemoryStaysInRam)
{
    ASSERT_EQ(tape_image_attach(write_image("top.t64", two_files()).c_str()), 0);
    set_word(TAPE1, 0xfff5);
    std::fill(&mem_ram[0x0000], &mem_ram[0x0020], 0x55);
    set_word(TAPE1, 0xfff5);  // the fill above does not cover $B2
    tape_find_header_trap();
    // From 0xfff5 to 0xffff there is room for 11 of the 21 header bytes. The other ten would land
    // at 0x0000 to 0x0009 if the address wrapped, and the next check covers those.
    EXPECT_EQ(ram(0xfff5, 11), Bytes({1, 0x01, 0x08, 0x2d, 0x09, 'A', ' ', ' ', ' ', ' ', ' '}));
    EXPECT_EQ(ram(0x0000, 16), Bytes(16, 0x55));
}

// --- the load ---------------------------------------------------------------

TEST_F(TapeTest, ReceiveLoadsTheFileBetweenStartAndEnd)
{
    struct Case {
        const char *what;
        // The X register carries the kernal command: 0x0e loads, and 2 is turned down with a log
        // line.
        BYTE x;
        WORD start, end;      // $C1 and $AE as the kernal leaves them
        size_t data;          // bytes of the file in the image
        WORD record_end;      // 0: start + data
        size_t loaded;        // bytes that reach RAM at start
        BYTE status;          // ORed into $90
        const char *log_line; // null: none
    } cases[] = {
        {"whole file", 0x0e, 0x0801, 0x092d, 300, 0, 300, 0x40, nullptr},
        {"relocated by the kernal", 0x0e, 0x2000, 0x212c, 300, 0, 300, 0x40, nullptr},
        {"image shorter than the record", 0x0e, 0x0801, 0x092d, 120, 0x092d, 120, 0x10,
         "Unexpected end of tape: file may be truncated."},
        {"end below start", 0x0e, 0xff00, 0x0100, 0x200, 0x0100, 0x100, 0x10,
         "Unexpected end of tape: file may be truncated."},
        {"end at the top", 0x0e, 0xff00, 0x0000, 0x100, 0, 0x100, 0x40, nullptr},
        {"verify", 0x0e, 0x0801, 0x092d, 300, 0, 300, 0x40, nullptr},
        {"another command", 0x02, 0x0801, 0x092d, 300, 0, 0, 0x40, "Kernal command 2 not supported."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t64_image_t image;
        image.entries = {{1, c.start, c.record_end, "F", pattern(c.data, 9)}};
        Bytes bytes = image.bytes();
        // The first build stored 120 as the data size, so the image is built again with 300 bytes
        // and 180 are cut off the end. The record then promises more than the file holds.
        if (c.record_end != 0 && c.data == 120) {
            // the record says 300 bytes; the image holds 120 of them
            image.entries[0].data = pattern(300, 9);
            image.entries[0].end = 0;
            bytes = image.bytes();
            bytes.resize(bytes.size() - 180);
        }
        ASSERT_EQ(tape_image_attach(write_image("l.t64", bytes).c_str()), 0);
        // Makes the file current for the load. It has to run before the fills, because it writes
        // the header into the cassette buffer and needs the pointer at TAPE1, which the second
        // fill clears.
        tape_find_header_trap();
        // 0xee marks untouched RAM, so a load that runs one byte too far is noticed.
        std::fill(std::begin(mem_ram) + 0x100, std::end(mem_ram), 0xee);
        std::fill(std::begin(mem_ram), std::begin(mem_ram) + 0x100, 0);
        // A bit already set shows that the trap ORs its result in: 0x01 becomes 0x41 after a full
        // load and 0x11 after a short one.
        mem_ram[STATUS] = 0x01;
        // The verify case expects the same bytes in RAM as a plain load, so the flag does not keep
        // the data from being written.
        mem_ram[VERCK] = std::string(c.what) == "verify" ? 1 : 0;
        set_word(IRQTMP, 0xea31);
        set_word(STAL, c.start);
        set_word(EAL, c.end);
        maincpu_regs.x = c.x;
        maincpu_regs.p = P_CARRY | P_INTERRUPT;
        // Attaching has already logged lines; only text from this position on belongs to the load.
        const long mark = std::ftell(log_file);
        tape_receive_trap();

        const Bytes data = pattern(c.data, 9);
        // With start 0xff00 and end 0x0100 the 16-bit difference is 0x200, but only 0x100 bytes
        // fit below the top of memory, so the load stops there and reports 0x10. An end of 0x0000
        // asks for exactly 0x100 and succeeds.
        EXPECT_EQ(ram(c.start, c.loaded), Bytes(data.begin(), data.begin() + c.loaded));
        // Kept wider than 16 bits: 0xff00 + 0x100 gives 0x10000, and the check is skipped because
        // there is no byte after the last one.
        const unsigned after = c.start + c.loaded;
        if (after <= 0xffff) {
            EXPECT_EQ(mem_ram[after], 0xee);
        }
        EXPECT_EQ(mem_ram[0x0000], 0);  // nothing wrapped round to the bottom
        EXPECT_EQ(mem_ram[STATUS], 0x01 | c.status);
        EXPECT_EQ(ram(IRQTMP, 2), Bytes({0, 0}));
        EXPECT_EQ(maincpu_regs.p & (P_CARRY | P_INTERRUPT), 0);
        const std::string lines = log_text().substr(static_cast<size_t>(mark));
        if (c.log_line != nullptr) {
            EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
        } else {
            // A load that succeeds must log nothing at all.
            EXPECT_EQ(lines, "");
        }
    }
}

TEST_F(TapeTest, ReceiveWithoutATapeReportsAShortBlock)
{
    set_word(STAL, 0x0801);
    set_word(EAL, 0x0810);
    maincpu_regs.x = 0x0e;
    tape_receive_trap();
    // The kernal asks for 0x0810 - 0x0801 = 15 bytes and gets none, which is reported like a
    // truncated file. The range stays 0 as SetUp left it.
    EXPECT_EQ(mem_ram[STATUS], 0x10);
    EXPECT_EQ(ram(0x0801, 16), Bytes(16, 0));
}

}  // namespace
