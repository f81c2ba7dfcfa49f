// Virtual drive: DOS commands on channel 15 and the error channel.
#include "peripherals/disk/vdrive_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/disk/vdrive_internal.h"

namespace {

// Each test makes a disk image, attaches it through VdriveImage, sends DOS commands on channel 15
// and compares the reply text, then looks at the effect in the drive's memory, in the image file
// or in both. Most tests start from the three-file image, so the expected numbers rest on six used
// blocks out of 664. The attached image sits in an inner scope where the file is read back
// afterwards, so that the drive object is gone before the bytes are compared. vd_command sends a
// command and returns its reply, while vd_send leaves the reply unread for tests about the status
// itself.
class VdriveCommandTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so text found in this log comes from
    // the running test.
    VdriveLog log;

    // A D64 with A (1 block, 17/0), B (2 blocks, 17/1-2) and C (3 blocks, 17/3-5).
    std::string three_files(const std::string &name)
    {
        std::string path = vd_new_image(name, DISK_IMAGE_TYPE_D64, "THREE,3F");
        VdriveImage img(path);
        // The order of the saves matters: tests expect A, B, C as directory order, and the
        // cross-link test patches C as the third entry. A block holds 254 data bytes, so 100, 400
        // and 700 bytes take 1, 2 and 3 blocks and leave 658 free.
        EXPECT_EQ(vd_save(img.vd, "A", vd_pattern(100, 1)), 0);
        EXPECT_EQ(vd_save(img.vd, "B", vd_pattern(400, 2)), 0);
        EXPECT_EQ(vd_save(img.vd, "C", vd_pattern(700, 3)), 0);
        return path;
    }
};

// A name field is 16 bytes padded with $A0 and has no terminator, hence the fixed length. A name
// that fills the field has no $A0; find then gives npos and substr keeps all 16 characters.
std::string entry_name(const BYTE *entry)
{
    std::string n(reinterpret_cast<const char *>(entry + SLOT_NAME_OFFSET), 16);
    return n.substr(0, n.find('\xa0'));
}

// Lists the directory in slot order. The first call only sets up the search for "*", and its state
// stays in the drive, so it must come before the loop; a null slot ends the listing.
std::vector<std::string> names(vdrive_t *vd)
{
    std::vector<std::string> out;
    vdrive_dir_find_first_slot(vd, reinterpret_cast<const BYTE *>("*"), 1, 0);
    const BYTE *e;
    while ((e = vdrive_dir_find_next_slot(vd)) != nullptr) {
        out.push_back(entry_name(e));
    }
    return out;
}

// Sends the bytes on channel 15 and ends the command with the flush, without reading the status.
// Tests use it to leave an error standing before the next command.
void vd_send(vdrive_t *vd, const std::string &command)
{
    for (char c : command) {
        vdrive_iec_write(vd, static_cast<BYTE>(c), 15);
    }
    vdrive_iec_flush(vd, 15);
}

using Check = std::function<void(vdrive_t *)>;

// Runs each command on a fresh copy of the same image, so no case sees the changes of an earlier
// one and the table can be reordered or extended freely.
TEST_F(VdriveCommandTest, CommandTable)
{
    std::string base = three_files("base.d64");
    Bytes original = vd_read_file(base);
    using V = std::vector<std::string>;
    struct Case {
        std::string command;
        const char *status;
        // Tells whether the image file must differ afterwards. It stays false for B-A and B-F,
        // whose effect is checked in the BAM held in memory while the file keeps its old bytes.
        bool writes;
        // Runs while the image is still attached, so it can see memory state that never reaches
        // the file; nullptr means the status and the file comparison are enough.
        Check check;
    } cases[] = {
        {"S:*", "01,FILES SCRATCHED,03,00\r", true,
         [](vdrive_t *vd) {
             EXPECT_EQ(names(vd), V{});
             // Scratching the three files gives back 1 + 2 + 3 blocks: 658 + 6 = 664.
             EXPECT_EQ(vdrive_bam_free_block_count(vd), 664);
         }},
        {"S0:B", "01,FILES SCRATCHED,01,00\r", true,
         [](vdrive_t *vd) { EXPECT_EQ(names(vd), (V{"A", "C"})); }},
        {"S:NOPE", "01,FILES SCRATCHED,00,00\r", false, nullptr},
        {"S:", "34,SYNTAX ERROR,00,00\r", false, nullptr},
        {"UJ", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, nullptr},
        {"UI", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, nullptr},
        {"U:", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, nullptr},
        {"UI-", "00, OK,00,00\r", false, nullptr},
        {"UI+", "00, OK,00,00\r", false, nullptr},
        {"U0", "00, OK,00,00\r", false, nullptr},
        {"U5", "74,DRIVE NOT READY,00,00\r", false, nullptr},
        {"N:TEST", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             EXPECT_EQ(names(vd), V{});
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0x90), 6), "TEST\xa0\xa0");
             // A format without an id leaves two spaces in the id field here.
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0xa2), 2), "  ");
             EXPECT_EQ(vdrive_bam_free_block_count(vd), 664);
         }},
        {"N:,AB", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             // An empty name becomes one space followed by the $A0 padding.
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0x90), 2), " \xa0");
             // The literal is split because a hex escape takes every hex digit that follows:
             // written together, "\xa02A" would be read as one escape.
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0xa2), 5), "AB\xa0" "2A");
         }},
        {"N:ABCDEFGHIJKLMNOPQRSTUVWXYZ,XY", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             // The 26 letters are cut to 16. Comparing 18 bytes also covers the two $A0 after the
             // name field, which an overlong copy would overwrite.
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0x90), 18),
                       "ABCDEFGHIJKLMNOP\xa0\xa0");
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vd->bam + 0xa2), 5), "XY\xa0" "2A");
         }},
        {"N", "30,SYNTAX ERROR,00,00\r", false, nullptr},
        {"S:A" + std::string(126, ' '), "32,SYNTAX ERROR,00,00\r", false,
         [](vdrive_t *vd) { EXPECT_EQ(names(vd), (V{"A", "B", "C"})); }},
        {"B-A 0 1 0", "00, OK,00,00\r", false,
         [](vdrive_t *vd) {
             EXPECT_EQ(vdrive_bam_free_block_count(vd), 658 - 1);
             EXPECT_FALSE(vdrive_bam_is_sector_free(0, vd->bam, 1, 0));
         }},
        {"B-A 0 17 0", "65,NO BLOCK,17,06\r", false,
         [](vdrive_t *vd) {
             // Files hold 17/0 to 17/5, so the error names 17/6 as the next free block. It is only
             // a suggestion: 17/6 stays free and the count does not move.
             EXPECT_EQ(vdrive_bam_free_block_count(vd), 658);
             EXPECT_TRUE(vdrive_bam_is_sector_free(0, vd->bam, 17, 6));
         }},
        {"B-A:0,18,0", "65,NO BLOCK,00,00\r", false, nullptr},
        {"B-F 0 17 0", "00, OK,00,00\r", false,
         [](vdrive_t *vd) { EXPECT_TRUE(vdrive_bam_is_sector_free(0, vd->bam, 17, 0)); }},
        {"B-A 0 36 0", "66,ILLEGAL TRACK OR SECTOR,36,00\r", false, nullptr},
        {"B-A 0 17 21", "66,ILLEGAL TRACK OR SECTOR,17,21\r", false, nullptr},
        {"B-F 0 0 0", "66,ILLEGAL TRACK OR SECTOR,00,00\r", false, nullptr},
        {"B-F 0 255 255", "66,ILLEGAL TRACK OR SECTOR,255,255\r", false, nullptr},
        {"B-Z 0 1 0", "31,SYNTAX ERROR,00,00\r", false, nullptr},
        {"B-R 5 0 18 0", "70,NO CHANNEL,00,00\r", false, nullptr},
        {"BX", "31,SYNTAX ERROR,00,00\r", false, nullptr},
        {"I", "00, OK,00,00\r", false, nullptr},
        {"R:D=A", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             EXPECT_EQ(names(vd), (V{"D", "B", "C"}));
             EXPECT_EQ(vd_load(vd, "D"), vd_pattern(100, 1));
         }},
        {"R:D,S=A", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             vdrive_dir_find_first_slot(vd, reinterpret_cast<const BYTE *>("D"), 1, 0);
             // The ",S" in the new name replaces the PRG type by SEQ and keeps the closed flag.
             EXPECT_EQ(vdrive_dir_find_next_slot(vd)[SLOT_TYPE_OFFSET], FT_CLOSED | FT_SEQ);
         }},
        {"R:ABCDEFGHIJKLMNOPQRSTUVWXYZ=B", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             EXPECT_EQ(names(vd), (V{"A", "ABCDEFGHIJKLMNOP", "C"}));
             // C follows the renamed entry, so loading it shows that the overlong name did not
             // spill into the next slot.
             EXPECT_EQ(vd_load(vd, "C"), vd_pattern(700, 3));
         }},
        {"R:B=A", "63,FILE EXISTS,00,00\r", false, nullptr},
        {"R:E=NOPE", "62,FILE NOT FOUND,00,00\r", false, nullptr},
        {"R:E=A,S", "62,FILE NOT FOUND,00,00\r", false, nullptr},
        {"R:E", "30,SYNTAX ERROR,00,00\r", false, nullptr},
        {"C:D=A", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             EXPECT_EQ(vd_load(vd, "D"), vd_pattern(100, 1));
             EXPECT_EQ(vd_load(vd, "A"), vd_pattern(100, 1));
         }},
        {"C:D=A,0:B", "00, OK,00,00\r", true,
         [](vdrive_t *vd) {
             Bytes both = vd_pattern(100, 1);
             Bytes b = vd_pattern(400, 2);
             // The copy joins both sources in the order given: 100 bytes of A, then 400 of B.
             both.insert(both.end(), b.begin(), b.end());
             EXPECT_EQ(vd_load(vd, "D"), both);
         }},
        {"C:D=NOPE", "62,FILE NOT FOUND,00,00\r", false,
         [](vdrive_t *vd) { EXPECT_EQ(names(vd), (V{"A", "B", "C"})); }},
        {"C:A=B", "63,FILE EXISTS,00,00\r", false, nullptr},
        {"C:D", "30,SYNTAX ERROR,00,00\r", false, nullptr},
        {"V", "00, OK,00,00\r", false,
         [](vdrive_t *vd) { EXPECT_EQ(vdrive_bam_free_block_count(vd), 658); }},
        {std::string("P\x02\x01\x00\x01", 5), "70,NO CHANNEL,00,00\r", false, nullptr},
        {"P", "50,RECORD NOT PRESENT,00,00\r", false, nullptr},
        {"M-W", "30,SYNTAX ERROR,00,00\r", false, nullptr},
        {"M-E\x00\x10", "30,SYNTAX ERROR,00,00\r", false, nullptr},
        {"MX", "31,SYNTAX ERROR,00,00\r", false, nullptr},
        {"X", "31,SYNTAX ERROR,00,00\r", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string path = vd_path("cmd.d64");
        // Restores the starting image; the previous case may have changed this file.
        vd_write_file(path, original);
        {
            VdriveImage img(path);
            ASSERT_NE(img.vd, nullptr);
            // The 73 of the attach stands unread: the command reports its own result.
            EXPECT_EQ(vd_command(img.vd, c.command), c.status);
            if (c.check) {
                c.check(img.vd);
            }
        }
        // Compared in both directions: a command that should write but does not fails here, and so
        // does one that touches the file unexpectedly.
        EXPECT_EQ(vd_read_file(path) != original, c.writes);
        if (c.writes) {
            // An outside tool must be able to read what the drive wrote.
            EXPECT_EQ(vd_run("cc1541 " + path), 0);
        }
    }
    // The log gathers the messages of all cases, so it is searched once after the loop.
    EXPECT_NE(log.text().find("Wrong command `X'."), std::string::npos);
    EXPECT_NE(log.text().find("ERR = 62, FILE NOT FOUND, 00, 00"), std::string::npos);
}

TEST_F(VdriveCommandTest, EachCommandReportsItsOwnResult)
{
    std::string path = three_files("own.d64");
    VdriveImage one(path);
    // A second drive on the same file, with 1 as the second argument; its scratch below is
    // answered with the write protect error.
    VdriveImage two(path, 1);
    // An unread error does not mask the next one, nor one on another drive.
    vd_send(one.vd, "R:E=NOPE");
    EXPECT_EQ(vd_command(one.vd, "R:A=B"), "63,FILE EXISTS,00,00\r");
    vd_send(one.vd, "X");
    EXPECT_EQ(vd_command(two.vd, "S:A"), "26,WRITE PROTECT ON,00,00\r");
    // The 31 from X is still waiting on the first drive, although the second has reported its 26
    // in between.
    EXPECT_EQ(vd_status(one.vd), "31,SYNTAX ERROR,00,00\r");
    // Opening channel 15 with the command as its name.
    std::string cmd = "R:Z=C";
    ASSERT_EQ(vdrive_iec_open(one.vd, cmd.data(), static_cast<int>(cmd.size()), 15), 0);
    vdrive_iec_flush(one.vd, 15);
    EXPECT_EQ(vd_status(one.vd), "00, OK,00,00\r");
    EXPECT_EQ(names(one.vd), (std::vector<std::string>{"A", "B", "Z"}));
    // Closing the command channel closes the others and clears the status.
    ASSERT_EQ(vd_open(one.vd, "A", 3), 0);
    vd_send(one.vd, "X");
    EXPECT_EQ(vdrive_iec_close(one.vd, 15), 0);
    EXPECT_EQ(one.vd->channels[3].mode, BUFFER_NOT_IN_USE);
    EXPECT_EQ(vd_status(one.vd), "00, OK,00,00\r");
}

TEST_F(VdriveCommandTest, CommandsWithoutADisk)
{
    vdrive_t vd{};
    vdrive_setup_device(&vd, 8);
    const std::pair<const char *, const char *> cases[] = {
        {"S:*", "74,DRIVE NOT READY,00,00\r"},   {"N:X,YY", "74,DRIVE NOT READY,00,00\r"},
        {"V", "74,DRIVE NOT READY,00,00\r"},     {"R:A=B", "74,DRIVE NOT READY,00,00\r"},
        {"C:A=B", "74,DRIVE NOT READY,00,00\r"}, {"B-A 0 1 0", "74,DRIVE NOT READY,00,00\r"},
        {"U1 2 0 18 0", "74,DRIVE NOT READY,00,00\r"},
        {"UJ", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r"},
        {"I", "00, OK,00,00\r"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vd_command(&vd, c.first), c.second) << c.first;
    }
    // A buffer channel opens without a disk.
    EXPECT_EQ(vd_open(&vd, "#", 2), 0);
    vdrive_iec_close(&vd, 2);
    // No VdriveImage looks after this drive, so the test releases the command channel's buffer
    // itself before the local object ends.
    std::free(vd.channels[15].buffer);
    vdrive_reset_for_tests();
}

TEST_F(VdriveCommandTest, BlockReadWriteRoundTrips)
{
    std::string path = three_files("block.d64");
    {
        VdriveImage img(path);
        ASSERT_EQ(vd_open(img.vd, "#", 2), 0);
        for (const char *read : {"U1 2 0 18 0", "B-R:2,0,18,0", "UA:2 0 18 0"}) {
            // Offset $90 of 18/0 is where the disk name THREE starts. Clearing it before each read
            // proves that this spelling of the command fetched the sector, not that an earlier one
            // did.
            img.vd->channels[2].buffer[0x90] = 0;
            EXPECT_EQ(vd_command(img.vd, read), "00, OK,00,00\r") << read;
            EXPECT_EQ(img.vd->channels[2].buffer[0x90], 'T') << read;
        }
        Bytes b = vd_read_all(img.vd, 2);
        EXPECT_EQ(b.size(), 256u);
        EXPECT_EQ(b[2], 'A');
        // Fill it from position 0 and write it to 1/0 and 1/1.
        EXPECT_EQ(vd_command(img.vd, "B-P 2 0"), "00, OK,00,00\r");
        img.vd->channels[2].bufptr = 0;
        ASSERT_EQ(vd_write_all(img.vd, 2, vd_pattern(256, 7)), 0);
        EXPECT_EQ(vdrive_iec_write(img.vd, 0, 2), 2);  // the buffer is full
        EXPECT_EQ(vd_command(img.vd, "U2 2 0 1 0"), "00, OK,00,00\r");
        EXPECT_EQ(vd_command(img.vd, "B-W 2 0 1 1"), "00, OK,00,00\r");
        EXPECT_EQ(vd_command(img.vd, "B-W 2 0 36 0"), "66,ILLEGAL TRACK OR SECTOR,36,00\r");
        // Invalid parameter lists do nothing.
        EXPECT_EQ(vd_command(img.vd, "B-R"), "00, OK,00,00\r");
        EXPECT_EQ(vd_command(img.vd, "B-R 2 0 18 0 9"), "00, OK,00,00\r");
        EXPECT_NE(log.text().find("B-R/W invalid parameter C:2 D:0 T:18 S:0."), std::string::npos);
        // A channel number with the high nibble of the BASIC idiom.
        EXPECT_EQ(vd_command(img.vd, "U1 " + std::to_string(96 + 2) + " 0 1 1"), "00, OK,00,00\r");
        EXPECT_EQ(img.vd->channels[2].buffer[5], vd_pattern(256, 7)[5]);
        vdrive_iec_close(img.vd, 2);
    }
    Bytes image = vd_read_file(path);
    // Sector 1/0 is at the start of a D64 and 1/1 follows 256 bytes later, so this checks the U2
    // write and the next line the B-W write.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 256), vd_pattern(256, 7));
    EXPECT_EQ(Bytes(image.begin() + 256, image.begin() + 512), vd_pattern(256, 7));
    VdriveImage ro(path, 1);
    ASSERT_EQ(vd_open(ro.vd, "#", 3), 0);
    EXPECT_EQ(vd_command(ro.vd, "B-W 3 0 1 0"), "26,WRITE PROTECT ON,00,00\r");
}

// The bytes after M-R are the address, low byte first, and the count. A missing or zero count
// gives one byte, and 255 is cut to 128. $0D in the address and count must pass as data: 13 bytes
// from $800D. Two bytes from $7FFF cross into the $55 area and give 0, $55.
TEST_F(VdriveCommandTest, MemoryReadCarriesExactlyTheBytesAsked)
{
    std::string path = three_files("mr.d64");
    VdriveImage img(path);
    // Commands are built with an explicit length because they contain zero bytes, which would end
    // a plain C string.
    struct Case {
        std::string command;
        bool cr;
        Bytes reply;
    } cases[] = {
        {std::string("M-R\x00\x80\x04", 6), true, Bytes(4, 0x55)},
        {std::string("M-R\x00\x80", 5), true, Bytes(1, 0x55)},
        {std::string("M-R\x00\x80\x00", 6), true, Bytes(1, 0x55)},
        {std::string("M-R\x00\x10\x02", 6), false, Bytes(2, 0)},
        {std::string("M-R\x0d\x80\x0d", 6), true, Bytes(13, 0x55)},
        {std::string("M-R\xff\x7f\x02", 6), true, Bytes{0, 0x55}},
        {std::string("M-R\x00\xc0\xff", 6), true, Bytes(128, 0x55)},
    };
    for (const Case &c : cases) {
        std::string reply = vd_command(img.vd, c.command, c.cr);
        EXPECT_EQ(Bytes(reply.begin(), reply.end()), c.reply) << c.command.size();
        // Once the memory bytes are read, the channel goes back to the normal status text.
        EXPECT_EQ(vd_status(img.vd), "00, OK,00,00\r");
    }
    static const BYTE rom[16384] = {0x12, 0x34};
    // With a ROM set, $C000 returns its first bytes instead of the $55 seen above.
    vdrive_command_set_rom(0, rom, sizeof rom);
    std::string reply = vd_command(img.vd, std::string("M-R\x00\xc0\x03", 6));
    EXPECT_EQ(Bytes(reply.begin(), reply.end()), (Bytes{0x12, 0x34, 0}));
    // The call names no drive, so the ROM is not tied to this image; it is taken out again to keep
    // it from reaching later tests.
    vdrive_command_set_rom(0, nullptr, 0);
}

TEST_F(VdriveCommandTest, ValidateOnImagesOfCc1541)
{
    std::string src = vd_path("v.prg");
    // 600 bytes take three blocks (254 + 254 + 92), so each case expects 664 - 3 = 661 free blocks
    // once only KEEP holds any.
    testenv_write_file(src, std::string(600, 'v'));
    struct Case {
        const char *what;
        std::string options;
        const char *status;
        std::vector<std::string> names;
        int free_blocks;
    } cases[] = {
        {"unclosed file removed", "-f keep -w " + src + " -f open -O -w " + src, "00, OK,00,00\r",
         {"KEEP"}, 661},
        {"DEL entry without blocks", "-f keep -w " + src + " -f gone -T DEL -L", "00, OK,00,00\r",
         {"KEEP", "GONE"}, 661},
        {"directory track open to files", "-t -f keep -w " + src, "00, OK,00,00\r", {"KEEP"}, 661},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = vd_path("v.d64");
        // cc1541 adds files to an image that already exists, so the one from the previous case has
        // to go first.
        std::remove(path.c_str());
        ASSERT_EQ(vd_run("cc1541 -q " + c.options + " " + path), 0);
        {
            VdriveImage img(path);
            ASSERT_NE(img.vd, nullptr);
            EXPECT_EQ(vd_command(img.vd, "V"), c.status);
            EXPECT_EQ(names(img.vd), c.names);
            EXPECT_EQ(vdrive_bam_free_block_count(img.vd), c.free_blocks);
            EXPECT_EQ(vd_load(img.vd, "KEEP"), Bytes(600, 'v'));
        }
        EXPECT_EQ(vd_run("cc1541 " + path), 0);
    }
}

TEST_F(VdriveCommandTest, ValidateRefusesACrossLinkedChainAndKeepsTheBam)
{
    std::string path = three_files("cross.d64");
    Bytes image = vd_read_file(path);
    // C's entry (third of 18/1) starts at A's block 17/0.
    size_t entry = 358 * 256 + 2 * 32;
    // Byte 5 is the first letter of the name; this makes sure the patch hits C before bytes 3 and
    // 4, the start track and sector, are changed.
    ASSERT_EQ(image[entry + 5], 'C');
    image[entry + 3] = 17;
    image[entry + 4] = 0;
    vd_write_file(path, image);
    VdriveImage img(path);
    BYTE before[VDRIVE_BAM_SIZE];
    // V rebuilds the block map, so a copy is kept to show that a refused validate puts back or
    // leaves the old one.
    std::memcpy(before, img.vd->bam, sizeof before);
    // The status names 17/0, the block that both A and C now claim.
    EXPECT_EQ(vd_command(img.vd, "V"), "65,NO BLOCK,17,00\r");
    EXPECT_EQ(std::memcmp(before, img.vd->bam, sizeof before), 0);
    EXPECT_EQ(vd_read_file(path), image);
}

}  // namespace
