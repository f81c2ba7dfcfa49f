// The IEEE-488 drives end to end on the whole machine: a program of our own
// drives the bus through the cartridge's TPI and talks to the test DOS on
// unit 8, which reads and writes sectors of its image: through its controller
// on the 2040, 3040, 4040, 8050 and 8250, through its GCR disk side on the
// 2031.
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
#include "drive/drive.h"
#include "peripherals/disk/attach.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "support/testromboot.h"
#include "core/log_internal.h"

namespace {

// The computer's side: OPEN 15 with the command, OPEN 2, then the 256 bytes
// of channel 2 read (OP 0) or written (OP 1), then the status of channel 15,
// CLOSE 2 and CLOSE 15. The TPI's port A: DC 0, TE 1, ATN 3, DAV 4, EOI 5,
// NDAC 6, NRFD 7, a line asserted by a 0; port B the data lines, active low.
const char *const host_source = R"(
!cpu 6502
PA     = $df00
PB     = $df01
DDRA   = $df03
DDRB   = $df04
OP     = $cf00
CMDLEN = $cf01
COUNT  = $cf02
STLEN  = $cf04
CMDTXT = $cf10
DATA   = $c200
STAT   = $c300
pat    = $f9
ptr    = $fb
eoif   = $fd
cnt    = $fe

    * = $c000
    jmp main
done
    jmp done

main
    sei
    jsr talker
    lda #$28
    ldx #$ff
    jsr command
    ldx #0
-   ldy #0
    inx
    cpx CMDLEN
    bne +
    iny
+   lda CMDTXT-1,x
    jsr send
    cpx CMDLEN
    bne -
    jsr unlisten
    lda #$28
    ldx #$f2
    jsr command
    lda #'#'
    ldy #1
    jsr send
    jsr unlisten
    lda OP
    bne write
    lda #$48
    ldx #$62
    jsr command
    jsr recv
    sta COUNT
    stx COUNT+1
    jsr untalk
    jmp status
write
    lda #$28
    ldx #$62
    jsr command
    ldx #0
-   ldy #0
    cpx #$ff
    bne +
    iny
+   lda DATA,x
    jsr send
    inx
    bne -
    jsr unlisten
status
    lda #$48
    ldx #$6f
    jsr command
    lda #>STAT
    sta ptr+1
    jsr recv_at
    sta STLEN
    jsr untalk
    lda #$28
    ldx #$e2
    jsr command
    jsr unlisten
    lda #$28
    ldx #$ef
    jsr command
    jsr unlisten
    cli
    jmp done

; Talker with all lines released.
talker
    lda #$3b
    sta DDRA
    lda #$3a
    sta pat
    sta PA
    lda #$ff
    sta PB
    sta DDRB
    rts

; Under ATN: A (LISTEN or TALK), X (secondary); ATN released after it.
command
    pha
    jsr talker
    lda #$32
    sta pat
    sta PA
    pla
    ldy #0
    jsr send
    txa
    jsr send
    lda #$3a
    sta pat
    sta PA
    rts

unlisten
    lda #$3f
    bne +
untalk
    lda #$5f
+   pha
    jsr talker
    lda #$32
    sta pat
    sta PA
    pla
    ldy #0
    jsr send
    lda #$3a
    sta pat
    sta PA
    rts

; A as talker, with EOI when Y is not 0 (X kept).
send
    eor #$ff
    sta PB
-   lda PA
    bpl -
    lda pat
    and #$ef
    cpy #0
    beq +
    and #$df
+   sta PA
-   lda PA
    and #$40
    beq -
    lda pat
    sta PA
    lda #$ff
    sta PB
    rts

; As listener into DATA up to EOI; the count in A (low) and X (high).
recv
    lda #>DATA
    sta ptr+1
recv_at
    lda #0
    sta ptr
    sta cnt
    sta cnt+1
    lda #$cb
    sta DDRA
    lda #0
    sta DDRB
    lda #$08
    sta PA
    ldy #0
next
    lda #$88
    sta PA
-   lda PA
    and #$10
    bne -
    lda PA
    and #$20
    sta eoif
    lda PB
    eor #$ff
    sta (ptr),y
    inc ptr
    bne +
    inc ptr+1
+   inc cnt
    bne +
    inc cnt+1
+   lda #$48
    sta PA
-   lda PA
    and #$10
    beq -
    lda #$08
    sta PA
    lda eoif
    bne next
    jsr talker
    lda cnt
    ldx cnt+1
    rts
)";

// These repeat the equates of host_source and must change with them. DONE is $c003 because the
// program opens with a three-byte JMP at $c000, which puts the closing loop right behind it.
constexpr WORD DONE = 0xc003, OP = 0xcf00, CMDLEN = 0xcf01, COUNT = 0xcf02, STLEN = 0xcf04,
               CMDTXT = 0xcf10, DATA = 0xc200, STAT = 0xc300;

// The sector layout of the image. By the two functions below a d64 holds 683 blocks, a d80 2083
// and a d82 4166, twice the d80.
enum class Image { d64, d80, d82 };

// Sectors of track t (from 1).
int sectors(Image kind, int t)
{
    if (kind == Image::d64) {
        return t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17;
    }
    // Tracks 78 to 154 of a d82 repeat the zones of tracks 1 to 77, so track 78 counts as track 1
    // and has 29 sectors.
    if (t > 77) {
        t -= 77;
    }
    return t <= 39 ? 29 : t <= 53 ? 27 : t <= 64 ? 25 : 23;
}

int tracks(Image kind) { return kind == Image::d64 ? 35 : kind == Image::d80 ? 77 : 154; }

// Byte position of a sector: the blocks of the tracks before it are summed, as the zones differ in
// length. Track 18 sector 1 of a d64 comes after 17 * 21 = 357 blocks, so it is block 358 at byte
// 91648.
size_t offset(Image kind, int t, int s)
{
    size_t blocks = 0;
    for (int i = 1; i < t; i++) {
        blocks += static_cast<size_t>(sectors(kind, i));
    }
    return (blocks + static_cast<size_t>(s)) * 256;
}

// The position just past the last track. The loop in offset stops before the track it is given, so
// sectors() is not asked about a track that does not exist.
size_t image_size(Image kind) { return offset(kind, tracks(kind) + 1, 0); }

struct Drive {
    const char *name;
    int type;
    Image kind;
};

const Drive drives[] = {
    {"2031", DRIVE_TYPE_2031, Image::d64}, {"2040", DRIVE_TYPE_2040, Image::d64},
    {"3040", DRIVE_TYPE_3040, Image::d64}, {"4040", DRIVE_TYPE_4040, Image::d64},
    {"8050", DRIVE_TYPE_8050, Image::d80}, {"8250", DRIVE_TYPE_8250, Image::d82},
};

// Assembles the host program in a directory of its own. The plain format puts no load address in
// front, so the first byte of the result belongs at $c000. A failing acme is noted with EXPECT, as
// ASSERT cannot be used in a function that returns a value; the suite's set-up then refuses an
// empty program.
std::string assemble_host()
{
    const std::string dir = testenv_make_dir("host");
    testenv_write_file(dir + "/host.a", host_source);
    const std::string cmd = "cd " + dir + " && acme --format plain --outfile host.bin host.a";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testenv_read_file(dir + "/host.bin");
}

// One machine serves all the tests of the suite, so whatever a test changes on unit 8 has to be
// undone in TearDown. A test calls make_image, which sets path, then start, which attaches that
// file, then run once for each command; status and data pick the results out of the computer's
// RAM.
class IeeeDosE2eTest : public testing::TestWithParam<Drive> {
protected:
    static std::string host;
    std::string path;

    static void SetUpTestSuite()
    {
        testenv_init();
        testenv_log_to_file("ieeedos.log");
        ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
        ASSERT_EQ(attach_init_resources(), 0);
        ASSERT_EQ(resources_set_value("Speed", 0), 0);
        ASSERT_EQ(machine_init(), 0);
        maincpu_loop_start();
        const std::string rom = testenv_dir() + "/ieee488.bin";
        // The ROM is 4096 bytes of filler: the host program runs from RAM at $c000 and needs
        // nothing of the cartridge but its TPI at $df00.
        testenv_write_file(rom, std::string(0x1000, '\xea'));
        ASSERT_EQ(cartridge_attach_image(CARTRIDGE_IEEE488, rom.c_str()), 0);
        ASSERT_EQ(resources_set_value("DriveTrueEmulation", 1), 0);
        // The reset follows the cartridge and the true drive emulation, so the machine boots with
        // both in place. The tests start from the idle point reached here, where run can simply
        // move the PC.
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        ASSERT_TRUE(testromboot::run_to(testromboot::IDLE, 3000000));
        host = assemble_host();
        ASSERT_FALSE(host.empty());
    }
    static void TearDownTestSuite()
    {
        cartridge_detach_image();
        machine_shutdown();
        log_reset_for_tests();
    }
    void TearDown() override
    {
        // Done here as well as in the tests, since a failed ASSERT leaves a test early and would
        // hand its image or its write protection to the next one.
        attach_detach_disk_image(8);
        resources_set_value("AttachDevice8Readonly", 0);
    }

    // An image of the drive's kind, every sector's bytes telling where they
    // are; a D64 made by cc1541 keeps its BAM and directory track.
    std::string make_image(const Drive &d)
    {
        const char *ext = d.kind == Image::d64 ? ".d64" : d.kind == Image::d80 ? ".d80" : ".d82";
        path = testenv_dir() + "/" + d.name + ext;
        std::remove(path.c_str());
        std::string bytes(image_size(d.kind), '\0');
        if (d.kind == Image::d64) {
            // The file gives the directory an entry: load address $0801 and 600 bytes. Its blocks
            // outside track 18 are overwritten by the pattern below.
            testenv_write_file(testenv_dir() + "/f.prg", "\x01\x08" + std::string(600, 'f'));
            const std::string cmd = "cd " + testenv_dir() +
                                    " && cc1541 -n IEEE -i 2a -f file -w f.prg " + path +
                                    " >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            bytes = testenv_read_file(path);
            EXPECT_EQ(bytes.size(), image_size(d.kind));
        }
        for (int t = 1; t <= tracks(d.kind); t++) {
            // Track 18 of a d64 is left out, otherwise the BAM and the directory cc1541 made would
            // be lost.
            for (int s = 0; s < sectors(d.kind, t) && !(d.kind == Image::d64 && t == 18); s++) {
                const size_t at = offset(d.kind, t, s);
                for (int i = 0; i < 256; i++) {
                    // The offset i makes the 256 bytes of a sector all different, so a shifted or
                    // repeated byte shows. Track 24 sector 7 starts with 24 ^ 56 = 32, then 33.
                    bytes[at + static_cast<size_t>(i)] = static_cast<char>(t ^ (s << 3) ^ i);
                }
            }
        }
        testenv_write_file(path, bytes);
        return bytes;
    }

    // Needs the path set by make_image. The type is set before the attach, so that the image goes
    // to the drive that is to read it.
    void start(const Drive &d)
    {
        ASSERT_EQ(resources_set_value("Drive8Type", d.type), 0);
        ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
        // The DOS takes the bus once it has set up its ports.
        testromboot::run_for(200000);
    }

    // Runs the host program: the command, channel 2 read or written.
    void run(const std::string &command, bool write)
    {
        // The command must have 1 to 240 characters: it has to end below $d000, and with a length
        // of 0 the host's loop would wrap X and send 256 bytes. The status buffer is cleared so
        // that an old answer cannot pass for a new one; DATA is left alone because a write sends
        // what the test has put there.
        std::copy(host.begin(), host.end(), &mem_ram[0xc000]);
        mem_ram[OP] = write ? 1 : 0;
        mem_ram[CMDLEN] = static_cast<BYTE>(command.size());
        std::copy(command.begin(), command.end(), &mem_ram[CMDTXT]);
        std::fill(&mem_ram[STAT], &mem_ram[STAT + 256], 0);
        maincpu_regs.pc = 0xc000;
        ASSERT_TRUE(testromboot::run_to(DONE, 60000000)) << "PC $" << std::hex << maincpu_regs.pc;
    }

    static std::string status()
    {
        // STLEN is the count the host's receive loop returned, so the carriage return that ends
        // the status is part of the string.
        return std::string(reinterpret_cast<const char *>(&mem_ram[STAT]), mem_ram[STLEN]);
    }
    static std::string data()
    {
        // Takes 256 bytes however many arrived, which is why the read test checks COUNT on its
        // own.
        return std::string(reinterpret_cast<const char *>(&mem_ram[DATA]), 256);
    }
};

std::string IeeeDosE2eTest::host;

// Pads to two digits as the DOS does in its status: 7 gives 07, while 154 stays 154.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The directory's first sector, one in another zone, the last of the disk and
// the first.
std::vector<std::pair<int, int>> sectors_of(Image kind)
{
    const int last = tracks(kind);
    // The last sector is 35/16 on a d64, 77/22 on a d80 and 154/22 on a d82. Tracks 24 and 60 lie
    // in zones of 19 and 25 sectors. On a d80 and d82, 18/1 carries the pattern like any other
    // sector.
    return {{18, 1}, {kind == Image::d64 ? 24 : 60, 7}, {last, sectors(kind, last) - 1}, {1, 0}};
}

TEST_P(IeeeDosE2eTest, SectorsReadAreTheImages)
{
    const Drive d = GetParam();
    const std::string image = make_image(d);
    ASSERT_NO_FATAL_FAILURE(start(d));
    for (auto [t, s] : sectors_of(d.kind)) {
        SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(s));
        // Cleared so that the sector of the round before cannot be taken for this one.
        std::fill(&mem_ram[DATA], &mem_ram[DATA + 256], 0);
        ASSERT_NO_FATAL_FAILURE(run("R:" + std::to_string(t) + "," + std::to_string(s), false));
        EXPECT_EQ(mem_ram[COUNT] | (mem_ram[COUNT + 1] << 8), 256);
        EXPECT_EQ(data(), image.substr(offset(d.kind, t, s), 256));
        EXPECT_EQ(status(), "00," + two(t) + "," + two(s) + "\r");
    }
}

TEST_P(IeeeDosE2eTest, SectorsWrittenAreInTheImageFileAfterDetach)
{
    const Drive d = GetParam();
    std::string expected = make_image(d);
    ASSERT_NO_FATAL_FAILURE(start(d));
    int n = 0;
    for (auto [t, s] : sectors_of(d.kind)) {
        SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(s));
        for (int i = 0; i < 256; i++) {
            // The number of the round goes into the pattern, so two sectors written to each
            // other's place are noticed: the first starts with $a5, the second with $a4.
            mem_ram[DATA + i] = static_cast<BYTE>(0xa5 ^ (i * 3) ^ n);
        }
        expected.replace(offset(d.kind, t, s), 256, data());
        ASSERT_NO_FATAL_FAILURE(run("W:" + std::to_string(t) + "," + std::to_string(s), true));
        EXPECT_EQ(status(), "00," + two(t) + "," + two(s) + "\r");
        n++;
    }
    // The file is compared after the detach, when the writes have to be in it. The comparison
    // covers the whole image, so a write that strayed into another block fails too, and the
    // message gives its byte position.
    attach_detach_disk_image(8);
    const std::string after = testenv_read_file(path);
    ASSERT_EQ(after.size(), expected.size());
    for (size_t at = 0; at < after.size(); at += 256) {
        ASSERT_EQ(after.substr(at, 256), expected.substr(at, 256)) << "block at " << at;
    }
}

// Commands the DOS cannot carry out: sectors not on the disk, a protected
// image, commands it does not understand; the status tells which, and a
// refused write leaves the file as it was.
TEST_P(IeeeDosE2eTest, FailuresReachTheStatus)
{
    const Drive d = GetParam();
    // The 2031 reports a sector that is not there with other codes than the drives with a
    // controller: R:36,0 gives 21,36,00 on it and 74,36,00 on a 2040.
    const bool gcr = d.type == DRIVE_TYPE_2031;
    const int beyond = tracks(d.kind) + 1;
    struct Case {
        std::string command;
        bool write;
        bool read_only;
        std::string status;
    };
    // The refused reads have to end channel 2 with an EOI all the same, as the host's receive loop
    // leaves on nothing else and run would hit its limit. The four commands not understood have an
    // unknown letter, no sector, a comma too many and no numbers; all report track and sector 0.
    const Case cases[] = {
        {"R:" + std::to_string(beyond) + ",0", false, false,
         (gcr ? "21," : "74,") + std::to_string(beyond) + ",00\r"},
        {"R:1," + std::to_string(sectors(d.kind, 1)), false, false,
         (gcr ? "20,01," : "74,01,") + std::to_string(sectors(d.kind, 1)) + "\r"},
        {"W:1,0", true, true, "26,01,00\r"},
        {"X:1,0", false, false, "30,00,00\r"},
        {"R:1", false, false, "30,00,00\r"},
        {"R:1,0,", false, false, "30,00,00\r"},
        {"R:", false, false, "30,00,00\r"},
    };
    const std::string image = make_image(d);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Set before start, which does the attach.
        ASSERT_EQ(resources_set_value("AttachDevice8Readonly", c.read_only ? 1 : 0), 0);
        ASSERT_NO_FATAL_FAILURE(start(d));
        // Bytes unlike those of sector 1/0, so a write that got through in spite of the protection
        // would change the file.
        std::fill(&mem_ram[DATA], &mem_ram[DATA + 256], 0x55);
        ASSERT_NO_FATAL_FAILURE(run(c.command, c.write));
        EXPECT_EQ(status(), c.status);
        attach_detach_disk_image(8);
        EXPECT_TRUE(testenv_read_file(path) == image);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, IeeeDosE2eTest, testing::ValuesIn(drives),
                         [](const testing::TestParamInfo<Drive> &i) {
                             // The drive's name with a T before it, T2031 for example, ends the
                             // name of each test.
                             return std::string("T") + i.param.name;
                         });

}  // namespace
