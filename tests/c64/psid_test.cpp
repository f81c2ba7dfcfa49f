// The tune player: PSID files built here, tunes of our own assembled with
// acme, played headless through c64run -zsid and in-process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/machine.h"
#include "c64/c64rom_internal.h"
#include "c64/cia1_internal.h"
#include "c64/cia2_internal.h"
#include "c64/kbdbuf_internal.h"
#include "c64/keyboard_internal.h"
#include "c64/machine_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "c64/psid.h"
#include "c64/psid_internal.h"
#include "core/interrupt.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/main_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/vsync_internal.h"
#include "sound/sid_internal.h"
#include "sound/sound_internal.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "video/vicii_internal.h"

namespace {

// A PSID file of version 1 or 2; data follow the header.
struct PsidFile {
    int version = 2;
    // 0x7c is 124, the length bytes() gives a version 2 header: 22 bytes up to the speed word, 96
    // of text and 6 of flags and reserved. bytes() writes this field as it stands and never uses
    // it to place the data.
    WORD data_offset = 0x7c;
    // An init of 0 stands for the load address, and a load of 0 says that the data begin with the
    // address. Tests that set neither get a tune at $1000 with one song.
    WORD load = 0x1000, init = 0, play = 0, songs = 1, start = 1;
    DWORD speed = 0;
    std::string name = "Tune", author = "Us", copyright = "2024";
    WORD flags = 0;
    DWORD reserved = 0;
    std::string data;

    // Serialises the fields in file order and appends the data directly, so a test damages a file
    // by changing a field or cutting the returned string. Nothing is validated here, which lets
    // impossible headers through on purpose.
    std::string bytes() const
    {
        std::string s = "PSID";
        // Header numbers are stored high byte first, the reverse of 6502 order: 0x1234 becomes 12
        // 34. The cast drops the higher bits, so only the low 16 bits of the argument count.
        auto word = [&](unsigned v) {
            s += static_cast<char>(v >> 8);
            s += static_cast<char>(v);
        };
        auto dword = [&](DWORD v) {
            word(v >> 16);
            word(v & 0xffff);
        };
        // Text fields take exactly 32 bytes, cut or padded with zeros. A text of 32 characters
        // fills the field and leaves no terminating zero in the file.
        auto text = [&](const std::string &t) {
            std::string field = t.substr(0, 32);
            field.resize(32, '\0');
            s += field;
        };
        word(static_cast<unsigned>(version));
        word(data_offset);
        word(load);
        word(init);
        word(play);
        word(songs);
        word(start);
        dword(speed);
        text(name);
        text(author);
        text(copyright);
        // Version 1 headers end after the texts, at 118 bytes. Any version other than 2 gets this
        // short form too, including the version 3 file of the damage test.
        if (version == 2) {
            word(flags);
            dword(reserved);
        }
        return s + data;
    }
};

std::string write_file(const std::string &name, const std::string &bytes)
{
    const std::string path = testenv_dir() + "/" + name;
    testenv_write_file(path, bytes);
    return path;
}

std::string log_text(const std::string &path) { return testenv_read_file(path); }

// The loaded tune and the log are global, so both ends of each test reset the player state. The
// log goes to a file whose text the tests then search for messages.
class PsidLoadTest : public testing::Test {
protected:
    void SetUp() override
    {
        psid_reset_for_tests();
        log_path = testenv_log_to_file("psid.log");
    }
    void TearDown() override
    {
        psid_reset_for_tests();
        log_reset_for_tests();
    }
    std::string log_path;
};

TEST_F(PsidLoadTest, HeaderFieldsOfBothVersions)
{
    PsidFile v1;
    v1.version = 1;
    v1.load = 0x2000;
    v1.play = 0x2003;
    v1.songs = 7;
    v1.start = 3;
    v1.speed = 0x80000011;
    // Fills the field with no room for a terminator. The loader keeps 31 characters and a zero, so
    // the check below expects one N fewer than the file holds.
    v1.name = std::string(32, 'N');
    v1.data = "\x01\x02\x03";
    ASSERT_EQ(psid_load_file(write_file("v1.sid", v1.bytes()).c_str()), 0);
    ASSERT_NE(psid, nullptr);
    EXPECT_EQ(psid->version, 1);
    EXPECT_EQ(psid->load_addr, 0x2000);
    EXPECT_EQ(psid->init_addr, 0x2000);  // 0: the load address
    EXPECT_EQ(psid->play_addr, 0x2003);
    EXPECT_EQ(psid->songs, 7);
    EXPECT_EQ(psid->start_song, 3);
    EXPECT_EQ(psid->speed, 0x80000011u);
    EXPECT_EQ(std::string(psid->name), std::string(31, 'N'));
    EXPECT_EQ(std::string(psid->author), "Us");
    EXPECT_EQ(psid->flags, 0);
    EXPECT_EQ(psid->data_size, 3u);
    EXPECT_EQ(psid->data[0], 0x01);
    int start = -1;
    EXPECT_EQ(psid_get_tunes(&start), 7);
    EXPECT_EQ(start, 3);

    PsidFile v2;
    v2.init = 0x1234;
    v2.flags = 0x0014;
    v2.reserved = 0xdeadbeef;
    v2.data_offset = 0;  // ignored
    v2.load = 0;         // the first two data bytes hold it
    // The explicit length is needed because the first byte is zero and would end a C string at
    // once. The address is low byte first, so 00 c0 means $C000, and those two bytes are taken
    // off: four data bytes leave a data_size of 2.
    v2.data = std::string("\x00\xc0\xaa\xbb", 4);
    ASSERT_EQ(psid_load_file(write_file("v2.sid", v2.bytes()).c_str()), 0);
    EXPECT_EQ(psid->version, 2);
    EXPECT_EQ(psid->load_addr, 0xc000);
    EXPECT_EQ(psid->init_addr, 0x1234);
    EXPECT_EQ(psid->flags, 0x0014);
    EXPECT_EQ(psid->reserved, 0xdeadbeefu);
    EXPECT_EQ(psid->data_size, 2u);
    EXPECT_EQ(psid->data[0], 0xaa);
    EXPECT_EQ(psid->data[1], 0xbb);
}

TEST_F(PsidLoadTest, DataUpToSixtyFourKilobytesLoadWhole)
{
    // The limit is on the data alone, without the header. An empty tune is accepted, 65536 bytes
    // still fit the address space exactly, and one byte more is refused with a message.
    const struct {
        size_t bytes;
        int result;
        const char *message;
    } cases[] = {
        {0, 0, nullptr},
        {65535, 0, nullptr},
        {65536, 0, nullptr},
        {65537, -1, "PSID: More than 64K data."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        PsidFile f;
        f.data.assign(c.bytes, '\x5e');
        EXPECT_EQ(psid_load_file(write_file("big.sid", f.bytes()).c_str()), c.result);
        if (c.result == 0) {
            ASSERT_NE(psid, nullptr);
            EXPECT_EQ(psid->data_size, c.bytes);
        } else {
            // A refused file also drops the tune loaded by the case before it. Only the last case
            // fails, so counting over the whole log still gives one message.
            EXPECT_EQ(psid, nullptr);
            EXPECT_EQ(testenv_count(log_text(log_path), c.message), 1u);
        }
    }
    // Exactly 65536 bytes after the header and the address: every byte lands,
    // wrapping at $FFFF.
    PsidFile f;
    // Starting in the middle of memory makes the copy wrap: index 0x7fff lands at $FFFF and index
    // 0x8000 at $0000.
    f.load = 0x8000;
    f.data.assign(65536, '\0');
    for (size_t i = 0; i < f.data.size(); i++) {
        // Neighbouring bytes differ, so a copy that slips by one is noticed. Modulo 256 the
        // pattern gives 3 at indexes 0 and 0x8000, and 0xfc at 0x7fff and 0xffff.
        f.data[i] = static_cast<char>(i * 7 + 3);
    }
    ASSERT_EQ(psid_load_file(write_file("full.sid", f.bytes()).c_str()), 0);
    EXPECT_EQ(psid->data_size, 65536u);
    // Clears what earlier tests left in memory; it has to come before psid_init_tune, which does
    // the copying into RAM.
    mem_reset_for_tests();
    psid_init_tune();
    EXPECT_EQ(mem_ram[0x8000], 3);
    EXPECT_EQ(mem_ram[0xffff], static_cast<BYTE>(0x7fff * 7 + 3));
    EXPECT_EQ(mem_ram[0x0000], static_cast<BYTE>(0x8000 * 7 + 3));
    EXPECT_EQ(mem_ram[0x7fff], static_cast<BYTE>(0xffff * 7 + 3));
    // The data cover all of RAM, the player's own area included. That is reported in the log, yet
    // the copy is still carried out in full.
    EXPECT_EQ(testenv_count(log_text(log_path), "PSID: Tune data overlap the player."), 1u);
}

TEST_F(PsidLoadTest, DamagedFilesLeaveNoTune)
{
    PsidFile good;
    good.data = "\x60";
    // The undamaged file serves twice: the bad files are cut from it, and it is loaded before each
    // of them.
    const std::string whole = good.bytes();
    PsidFile v1 = good;
    v1.version = 1;
    PsidFile v3 = good;
    v3.version = 3;
    // With a load field of 0 the address must come from the data, but one byte is only half of it.
    PsidFile no_addr = good;
    no_addr.load = 0;
    no_addr.data = "\x10";
    // The cuts at 123 and 117 bytes are each one byte short of a full header, 124 for version 2
    // and 118 for version 1. Files that fail before the version is known are refused without a
    // message.
    const struct {
        const char *name;
        std::string bytes;
        const char *message;  // null: silent
    } cases[] = {
        {"empty", "", nullptr},
        {"five bytes", whole.substr(0, 5), nullptr},
        {"another magic", "RSID" + whole.substr(4), nullptr},
        {"version 3", v3.bytes(), "PSID: Unknown version number: 3."},
        {"header of version 2 cut", whole.substr(0, 123), "PSID: Error reading header."},
        {"header of version 1 cut", v1.bytes().substr(0, 117), "PSID: Error reading header."},
        {"load address cut", no_addr.bytes(), "PSID: Error reading load address."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A good tune is loaded first so that the null check after the bad file proves the old
        // tune was dropped, not merely that none was there.
        ASSERT_EQ(psid_load_file(write_file("good.sid", whole).c_str()), 0);
        // The log keeps growing through the loop, so only the text added after this point belongs
        // to the bad file.
        const std::string before = log_text(log_path);
        EXPECT_EQ(psid_load_file(write_file("bad.sid", c.bytes).c_str()), -1);
        EXPECT_EQ(psid, nullptr);
        const std::string added = log_text(log_path).substr(before.size());
        if (c.message != nullptr) {
            EXPECT_EQ(testenv_count(added, c.message), 1u) << added;
        } else {
            EXPECT_EQ(added, "");
        }
        // Starts at -1 to show that the call writes a 0 even when there is no tune.
        int start = -1;
        EXPECT_EQ(psid_get_tunes(&start), 0);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(psid_count_frames(), 0u);
    }
    EXPECT_EQ(psid_load_file((testenv_dir() + "/missing.sid").c_str()), -1);
}

TEST_F(PsidLoadTest, DriverGoesIntoRamAndTheKernalImage)
{
    mem_reset_for_tests();
    psid_init_driver();
    // Vectors: NMI $040B, RESET $031A, IRQ $03D8, in both.
    const BYTE vectors[] = {0x0b, 0x04, 0x1a, 0x03, 0xd8, 0x03};
    // Vectors are stored low byte first, so 0b 04 is $040B. Both places are checked because the
    // CPU fetches them from RAM once a tune has the Kernal banked out, and from the ROM image
    // otherwise.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mem_ram[0xfffa + i], vectors[i]);
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xfffa + i)), vectors[i]);
    }
    // The RAM vectors $0312-$0319 and the entry points.
    const BYTE ram_vectors[] = {0x02, 0x04, 0xeb, 0x03, 0x1a, 0x03, 0x0f, 0x04};
    // Four addresses, low byte first: $0402, $03EB, $031A and $040F. The pair at $0314 is the IRQ
    // vector a tune may replace with its own handler.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mem_ram[0x0312 + i], ram_vectors[i]) << i;
    }
    EXPECT_EQ(mem_ram[0x031a], 0x78);  // SEI
    EXPECT_EQ(mem_ram[0x03d8], 0x48);  // PHA
    EXPECT_EQ(mem_ram[0x040f], 0x40);  // RTI
    // $EA31 jumps through $0312; $EA81 restores the registers.
    const BYTE ea31[] = {0x6c, 0x12, 0x03};
    const BYTE ea81[] = {0x68, 0xa8, 0x68, 0xaa, 0x68, 0x40};
    // 6c is an indirect JMP, so a handler ending with JMP $EA31 continues at the address held in
    // $0312, here $0402.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xea31 + i)), ea31[i]);
    }
    // The bytes are PLA, TAY, PLA, TAX, PLA, RTI: Y, X and A come back from the stack in that
    // order before the interrupt returns.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xea81 + i)), ea81[i]);
    }
    EXPECT_EQ(mem_ram[0x02a6], 1);  // PAL without any other standard set
}

TEST_F(PsidLoadTest, TuneParametersAndSongChoice)
{
    PsidFile f;
    f.load = 0x1000;
    f.init = 0x1234;
    f.play = 0xe567;
    // 300 is 0x012c, more than a byte holds. The driver gets only the low byte, so the count is
    // passed as 0x2c and song 300 as 44.
    f.songs = 300;
    f.start = 2;
    f.speed = 0x04030201;
    f.data = "\x60";
    const struct {
        int tune;
        BYTE song;
        bool warning;
    } cases[] = {{0, 2, false}, {1, 1, false}, {300, 44, false}, {301, 2, true}, {-5, 2, true}};
    // Tune 0 picks the file's start song silently. Numbers below 0 or above the song count also
    // fall back to song 2, but with a warning; 300 itself is still in range.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tune);
        ASSERT_EQ(psid_load_file(write_file("p.sid", f.bytes()).c_str()), 0);
        psid_set_tune(c.tune);
        mem_reset_for_tests();
        // Taken after psid_set_tune, so a warning found in the added text comes from
        // psid_init_tune, where the choice is checked.
        const std::string before = log_text(log_path);
        psid_init_tune();
        const std::string added = log_text(log_path).substr(before.size());
        // Ten bytes from $0306: init and play address, song count, chosen song, then the speed
        // word. Numbers are low byte first, so 0x04030201 arrives as 01 02 03 04.
        const BYTE params[] = {0x34, 0x12, 0x67, 0xe5, 0x2c, c.song, 0x01, 0x02, 0x03, 0x04};
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(mem_ram[0x0306 + i], params[i]) << i;
        }
        EXPECT_EQ(mem_ram[0x1000], 0x60);
        EXPECT_EQ(testenv_count(added, "Warning: Tune out of range."), c.warning ? 1u : 0u);
        EXPECT_EQ(testenv_count(added, "Number of Tunes: 300"), 1u);
        EXPECT_EQ(testenv_count(added, "Default Tune: 2"), 1u);
    }
    // Song 2 has speed bit 1 clear: the raster; song 1 bit 0 set: the timer.
    psid_set_tune(0);
    std::string before = log_text(log_path);
    psid_init_tune();
    EXPECT_EQ(testenv_count(log_text(log_path).substr(before.size()), "Using VICII interrupt"), 1u);
    psid_set_tune(1);
    before = log_text(log_path);
    psid_init_tune();
    EXPECT_EQ(testenv_count(log_text(log_path).substr(before.size()), "Using CIA 1 interrupt"), 1u);

    // The frame counter starts again with every installation; -1 frees the tune.
    EXPECT_EQ(psid_count_frames(), 1u);
    EXPECT_EQ(psid_count_frames(), 2u);
    psid_init_tune();
    EXPECT_EQ(psid_count_frames(), 1u);
    psid_set_tune(-1);
    EXPECT_EQ(psid, nullptr);
    EXPECT_EQ(psid_tune, 0);
}

}  // namespace

namespace {

// A tune of ours: init keeps A and $01 and clears a play counter; play
// counts and keeps $01. Results at $0810: A at init, $01 at init, the
// counter (low, high), $01 at play.
enum class Ending { rts, jmp_ea31, jmp_ea81 };

// Builds the tune at org with init at its first byte and play 32 bytes later, so that callers can
// compute the play address without reading labels from the assembler.
std::string assemble_tune(WORD org, Ending ending)
{
    char head[64];
    std::snprintf(head, sizeof head, "* = $%04x\n", org);
    std::string src = "!cpu 6502\nR = $0810\n" + std::string(head) +
                      "init    sta R\n"
                      "        lda $01\n"
                      "        sta R+1\n"
                      "        lda #0\n"
                      "        sta R+2\n"
                      "        sta R+3\n";
    // In this form the header's play address is 0 and init itself hooks play into $0314.
    if (ending != Ending::rts) {
        // A handler of its own behind the kernal's IRQ vector.
        src += "        lda #<play\n        sta $0314\n        lda #>play\n        sta $0315\n";
    }
    // The fill pads init to exactly 32 bytes. The longest init, with the vector set-up, takes 27
    // bytes and gets 5 of padding; code beyond 32 would make the fill count negative.
    src += "        rts\n"
           "        !fill init + $20 - *, $ea\n"
           "play    inc R+2\n"
           "        bne +\n"
           "        inc R+3\n"
           "+       lda $01\n"
           "        sta R+4\n";
    // A play routine called by the driver returns with RTS. The $EA81 ending only restores
    // registers, so the tune must read $DC0D first to acknowledge the CIA interrupt, or the IRQ
    // would fire again at once.
    src += ending == Ending::rts        ? "        rts\n"
           : ending == Ending::jmp_ea31 ? "        jmp $ea31\n"
                                        : "        lda $dc0d\n        jmp $ea81\n";
    const std::string dir = testenv_dir();
    const std::string source = dir + "/tune.a", binary = dir + "/tune.bin";
    testenv_write_file(source, src);
    // The plain format writes bare code without a load address in front. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(testenv_run({"acme", "--format", "plain", "-o", binary, source}), 0);
    return testenv_read_file(binary);
}

struct TuneRun {
    std::string out;  // the dump line of $0810-$0814
    std::string log;
    // What the dump sound device wrote. A line ending in "24 15" is register 24, the SID's volume
    // at $D418, set to 15.
    std::string sound;
    int status = -1;
};

// Runs the player as a separate process and collects its output, log and sound dump. The exit
// status is stored, not checked, so that tests can expect a failure.
TuneRun run_tune(const std::string &tune, const std::string &options, int frames = 100)
{
    const std::string dir = testenv_dir();
    TuneRun r;
    // Removes the log of an earlier run so that message counts concern this run alone.
    std::remove((dir + "/tune.log").c_str());
    std::vector<std::string> args = {ZEKO_C64RUN, "-logfile", dir + "/tune.log", "-zsid", "+tresk",
                                     "-sounddev", "dump", "-soundarg", dir + "/tune.dump"};
    // Splits the options at spaces and skips empty pieces: "-tune 3" becomes two arguments and an
    // empty string adds none.
    for (size_t at = 0; at < options.size();) {
        size_t end = options.find(' ', at);
        end = end == std::string::npos ? options.size() : end;
        if (end > at) {
            args.push_back(options.substr(at, end - at));
        }
        at = end + 1;
    }
    args.insert(args.end(), {tune, "--frames", std::to_string(frames), "--dump", "0810:5"});
    r.status = testenv_run(args, "", dir + "/tune.out");
    r.out = testenv_read_file(dir + "/tune.out");
    r.log = testenv_read_file(dir + "/tune.log");
    r.sound = testenv_read_file(dir + "/tune.dump");
    return r;
}

// Picks one byte of the dump line by position. The label and a space take 6 characters and each
// byte 3, so index 2 is read at offset 12. A missing line is reported as a failure and yields 0.
BYTE dump_byte(const std::string &out, int index)
{
    const size_t at = out.find("0810:");
    if (at == std::string::npos) {
        ADD_FAILURE() << out;
        return 0;
    }
    return static_cast<BYTE>(std::stoul(out.substr(at + 6 + 3 * index, 2), nullptr, 16));
}

TEST(PsidPlay, TunesRunThroughTheDriver)
{
    constexpr DWORD all = 0xffffffff;
    // Init gets the song number less one in A, so song 5 expects 4. The port follows the load
    // address: 0x36 banks out BASIC, 0x35 the Kernal as well, 0x34 also the I/O area. A raster
    // tune plays about once a frame; the timer runs near 60 Hz, about 120 calls in 100 PAL frames
    // but about 100 in NTSC ones. Tunes with their own handler run at the timer rate although
    // their speed is 0.
    const struct {
        const char *name;
        int version;
        WORD org;
        Ending ending;
        bool load_in_data;
        bool gzip;
        WORD songs, start;
        DWORD speed;
        const char *options;
        BYTE a, init_port, play_port;
        unsigned min_plays, max_plays;  // in 100 frames
        const char *log;
    } cases[] = {
        {"CIA song", 2, 0x1000, Ending::rts, false, false, 3, 2, all, "", 1, 0x37, 0x37, 118, 121,
         "Using CIA 1 interrupt"},
        {"raster song", 2, 0x1000, Ending::rts, false, false, 3, 2, 0, "", 1, 0x37, 0x37, 99, 100,
         "Using VICII interrupt"},
        {"song 5 with speed bit 4", 2, 0x1000, Ending::rts, false, false, 5, 5, 0x10, "", 4, 0x37,
         0x37, 118, 121, "Playing Tune: 5"},
        {"song 5 without speed bit 4", 2, 0x1000, Ending::rts, false, false, 5, 5, ~0x10u, "", 4,
         0x37, 0x37, 99, 100, "Using VICII interrupt"},
        {"-tune", 2, 0x1000, Ending::rts, false, false, 3, 1, 0, "-tune 3", 2, 0x37, 0x37, 99, 100,
         "Playing Tune: 3"},
        {"-tune out of range", 2, 0x1000, Ending::rts, false, false, 3, 2, 0, "-tune 9", 1, 0x37,
         0x37, 99, 100, "Warning: Tune out of range."},
        {"under the Kernal", 2, 0xe000, Ending::rts, false, false, 1, 1, 0, "", 0, 0x35, 0x35, 99,
         100, "Playing Tune: 1"},
        {"under BASIC", 2, 0xa000, Ending::rts, false, false, 1, 1, 0, "", 0, 0x36, 0x36, 99, 100,
         "Playing Tune: 1"},
        {"under the I/O area", 2, 0xd000, Ending::rts, false, false, 1, 1, 0, "", 0, 0x34, 0x34, 99,
         100, "Playing Tune: 1"},
        {"version 1", 1, 0x1000, Ending::rts, false, false, 1, 1, 1, "", 0, 0x37, 0x37, 118, 121,
         "Using CIA 1 interrupt"},
        {"load address in the data", 2, 0x1000, Ending::rts, true, false, 1, 1, 1, "", 0, 0x37,
         0x37, 118, 121, "Using CIA 1 interrupt"},
        {"own handler ending with JMP $EA31", 2, 0x1000, Ending::jmp_ea31, false, false, 1, 1, 0,
         "", 0, 0x37, 0x37, 118, 121, "Using custom (VICII ?) interrupt"},
        {"own handler ending with JMP $EA81", 2, 0x1000, Ending::jmp_ea81, false, false, 1, 1, 0,
         "", 0, 0x37, 0x37, 118, 121, "Using custom (VICII ?) interrupt"},
        {"NTSC timer", 2, 0x1000, Ending::rts, false, false, 1, 1, 1, "-ntsc", 0, 0x37, 0x37, 99,
         101, "Using NTSC sync"},
        {"gzipped", 2, 0x1000, Ending::rts, false, true, 1, 1, 1, "", 0, 0x37, 0x37, 118, 121,
         "Using CIA 1 interrupt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = assemble_tune(c.org, c.ending);
        PsidFile f;
        f.version = c.version;
        f.load = c.load_in_data ? 0 : c.org;
        f.init = c.org;
        // 0 tells the driver that the tune installs its own interrupt handler.
        f.play = c.ending == Ending::rts ? static_cast<WORD>(c.org + 0x20) : 0;
        f.songs = c.songs;
        f.start = c.start;
        f.speed = c.speed;
        f.data = code;
        if (c.load_in_data) {
            // Puts the address in front of the code, low byte first, to match the load field of 0.
            f.data = std::string{static_cast<char>(c.org & 0xff), static_cast<char>(c.org >> 8)} +
                     code;
        }
        std::string file = write_file("tune.sid", f.bytes());
        if (c.gzip) {
            // gzip will not simply overwrite an existing output file, so one left by an earlier
            // run has to go first.
            std::remove((file + ".gz").c_str());
            ASSERT_EQ(testenv_run({"gzip", "-k", file}), 0);
            file += ".gz";
        }
        const TuneRun r = run_tune(file, c.options);
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(dump_byte(r.out, 0), c.a);
        EXPECT_EQ(dump_byte(r.out, 1), c.init_port);
        EXPECT_EQ(dump_byte(r.out, 4), c.play_port);
        // The play counter is 16 bits wide, low byte first.
        const unsigned plays = dump_byte(r.out, 2) | (dump_byte(r.out, 3) << 8);
        EXPECT_GE(plays, c.min_plays);
        EXPECT_LE(plays, c.max_plays);
        EXPECT_EQ(testenv_count(r.log, c.log), 1u) << r.log;
        // The driver's volume store reaches the sound device.
        EXPECT_NE(r.sound.find(" 24 15\n"), std::string::npos);
    }
}

TEST(PsidPlay, BrokenTuneEndsTheStartUp)
{
    // 50 of the 124 header bytes: the magic and version are intact, so the failure is in reading
    // the rest of the header.
    const std::string file = write_file("broken.sid", PsidFile{}.bytes().substr(0, 50));
    const TuneRun r = run_tune(file, "", 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testenv_count(r.log, "PSID: Error reading header."), 1u) << r.log;
    EXPECT_EQ(testenv_count(r.log, "Error: `" + file + "' is not a valid PSID file."), 1u)
        << r.log;
}

TEST(PsidPlay, WithoutATuneTheMachineStillStarts)
{
    // Only the player mode is asked for and no file is given; the five frames must still run to a
    // normal exit.
    const std::string dir = testenv_dir();
    const int status = testenv_run({ZEKO_C64RUN, "-logfile", dir + "/none.log", "-zsid", "+tresk",
                                    "-sounddev", "dummy", "--frames", "5"});
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// The machine in music-player mode, in this process.
class PsidMachineTest : public testing::Test {
protected:
    void SetUp() override
    {
        machinesetup_reset_machine();
        main_reset_for_tests();
        psid_reset_for_tests();
        log_path = testenv_log_to_file("machine.log");
        // Set before the resources and the machine are initialised, so that those steps already
        // run in player mode.
        sidplayer_mode = 1;

        ASSERT_EQ(resources_init("C64"), 0);
        sysfile_init("C64");
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(machine_init_resources(), 0);
        resources_set_defaults();
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);

        PsidFile f;
        f.songs = 3;
        f.start = 2;
        f.play = 0x1020;
        f.data = assemble_tune(0x1000, Ending::rts);
        // The tune is loaded before machine_init and started with song 2. Its speed word is 0, so
        // play is called once a frame.
        ASSERT_EQ(machine_autostart_psid(write_file("m.sid", f.bytes()).c_str()), 0);
        ASSERT_EQ(machine_init(), 0);
        maincpu_loop_start();
    }
    void TearDown() override
    {
        psid_reset_for_tests();
        main_reset_for_tests();
        log_reset_for_tests();
    }
    static void run_frames(int frames)
    {
        maincpu_run_limits_t limits;
        // A PAL frame is 312 lines of 63 cycles, 19656 in all. The limit is an absolute clock
        // value, so it is only right if the clock is not set back during the run.
        limits.until_clk = maincpu_clk + static_cast<clk_t>(frames) * 19656;
        maincpu_run(limits);
    }
    std::string log_path;
};

TEST_F(PsidMachineTest, SettingTheTuneRestartsWithTheNewSong)
{
    run_frames(10);
    EXPECT_EQ(mem_ram[0x0810], 1);  // the start song
    EXPECT_GT(mem_ram[0x0812], 5);

    // A is again the song less one. The value -1 selects the start song 2 and reads back as 0,
    // unlike psid_set_tune(-1), which frees the tune.
    const struct {
        int value;
        BYTE a;
        int stored;
    } cases[] = {{3, 2, 3}, {1, 0, 1}, {-1, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(resources_set_value("PSIDTune", resource_value_t(c.value)), 0);
        EXPECT_EQ(resources_get_int("PSIDTune"), c.stored);
        // Setting the resource only requests the reset; it takes place when the CPU next runs.
        EXPECT_NE(maincpu_int_status.global_pending_int & IK_RESET, 0u);
        ASSERT_NE(psid, nullptr);  // -1 keeps the tune
        // A marker, so that the value found later must have been written by the new init.
        mem_ram[0x0810] = 0xee;
        // The reset sets the clock back: run to the tune's init first.
        maincpu_run_limits_t to_init;
        // Ten frames counted from the old clock would last far longer once the reset sets it back,
        // and the play counter would pass 15. Stopping at init first gives run_frames a clock from
        // after the reset; the cycle limit keeps a failed restart from running on.
        to_init.until_clk = maincpu_clk + 100000;
        to_init.until_pc = 0x1000;
        ASSERT_EQ(maincpu_run(to_init), MAINCPU_STOP_PC);
        // The stop comes before init's first instruction, so A still holds the song number passed
        // by the driver.
        EXPECT_EQ(maincpu_regs.a, c.a);
        run_frames(10);
        EXPECT_EQ(mem_ram[0x0810], c.a);
        EXPECT_GT(mem_ram[0x0812], 5);
        EXPECT_LT(mem_ram[0x0812], 15);  // counted from the restart
    }
}

TEST_F(PsidMachineTest, PlayTimeReachesOneSecondAtThe51stPalFrame)
{
    // Calls the frame hook directly, without running the CPU. A PAL second is 985248 cycles, so 50
    // frames fall 2448 short of it and the 51st passes it.
    for (int frame = 1; frame <= 50; frame++) {
        machine_vsync_hook();
    }
    EXPECT_EQ(machine_play_time_for_tests(), 0u);  // 982800 cycles
    machine_vsync_hook();
    EXPECT_EQ(machine_play_time_for_tests(), 1u);  // 1002456 cycles
}

}  // namespace
