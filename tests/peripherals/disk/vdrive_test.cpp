// Virtual drive: formatting, opening and naming, reading and writing files,
// the "$" listing, round trips with cc1541 and cbmconvert, private drives and
// snapshot modules, hostile images.
#include "peripherals/disk/vdrive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/snapshot.h"
#include "core/util.h"
#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/disk/vdrive_snapshot.h"
#include "peripherals/serial/serial.h"
#include "support/deadline.h"
#include "peripherals/disk/vdrive_internal.h"

namespace {

class VdriveTest : public testing::Test {
protected:
    VdriveLog log;
};

// Takes the count from the end of the listing, so it works with or without file lines in between.
// An unusable listing gives -1, which matches no real count.
int listing_free(const Bytes &listing)
{
    // The line before the end marker: link, free count, "BLOCKS FREE.".
    if (listing.size() < 32) {
        return -1;
    }
    // The last line has 30 bytes (link 2, count 2, text 25, zero 1) and the end marker 2. In a
    // 64-byte empty listing the line starts at 32, and 0x98, 0x02 at 34 and 35 make 664.
    size_t line = listing.size() - 2 - 30;
    return listing[line + 2] | (listing[line + 3] << 8);
}

TEST_F(VdriveTest, FreshFormatGivesTheFreeCountOfTheRealDrive)
{
    // Tracks that hold the directory do not count as free: a D64 has 683 blocks less the 19 of
    // track 18, which is 664; with 40 tracks it is 768 - 19 = 749; a D71 loses 19 on each side,
    // 1366 - 38 = 1328.
    struct Case {
        const char *file;
        int type;
        size_t size;  // 0: created by the disk-image layer
        int free_blocks;
        bool cc1541;
    } cases[] = {
        {"n.d64", DISK_IMAGE_TYPE_D64, 0, 664, true},
        {"n40.d64", DISK_IMAGE_TYPE_D64, 768 * 256, 749, false},  // cc1541 sees 35 tracks
        {"n.d71", DISK_IMAGE_TYPE_D71, 0, 1328, true},
        {"n.d81", DISK_IMAGE_TYPE_D81, 0, 3160, true},
        {"n.d80", DISK_IMAGE_TYPE_D80, 0, 2052, false},
        {"n.d82", DISK_IMAGE_TYPE_D82, 0, 4133, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = vd_path(c.file);
        // With a size given, a zero-filled file of that length is written first and then formatted
        // in place, which is how the 40-track image comes about.
        if (c.size != 0) {
            vd_write_file(path, Bytes(c.size, 0));
            ASSERT_EQ(vdrive_format_image(path.c_str(), "FRESH,ID"), 0);
        } else {
            vd_new_image(c.file, c.type, "FRESH,ID");
        }
        {
            // The inner block ends the use of the image before cc1541 opens the same file below.
            VdriveImage img(path);
            ASSERT_NE(img.vd, nullptr);
            EXPECT_EQ(vdrive_bam_free_block_count(img.vd), c.free_blocks);
            ASSERT_EQ(vd_open(img.vd, "$", 0), 0);
            Bytes listing = vd_read_all(img.vd, 0);
            vdrive_iec_close(img.vd, 0);
            EXPECT_EQ(listing_free(listing), c.free_blocks);
            // The header line: disk name, ID and DOS type.
            std::string header(listing.begin() + 8, listing.begin() + 31);
            // The slice starts behind the load address, link, line number, reverse-on code and
            // opening quote, 8 bytes together. The name takes 0 to 15, then come a quote and a
            // blank, so the ID is at 18.
            EXPECT_EQ(header.substr(0, 6), "FRESH ");
            EXPECT_EQ(header.substr(18, 2), "ID");
        }
        if (c.cc1541) {
            std::string out = vd_output("cc1541 " + path);
            EXPECT_NE(out.find(std::to_string(c.free_blocks) + " blocks free"), std::string::npos)
                << out;
            // cc1541 prints unshifted letters in lower case.
            EXPECT_NE(out.find("\"fresh"), std::string::npos) << out;
        }
    }
}

TEST_F(VdriveTest, EmptyListingIsHeaderFreeLineAndEndMarker)
{
    std::string path = vd_new_image("empty.d64", DISK_IMAGE_TYPE_D64, "EMPTY,XY");
    VdriveImage img(path);
    ASSERT_EQ(vd_open(img.vd, "$", 0), 0);
    int status = 0;
    Bytes b = vd_read_all(img.vd, 0, &status);
    EXPECT_EQ(status, 0x40);
    vdrive_iec_close(img.vd, 0);
    // Load address $0401, a dummy link $0101, line number 0, reverse on and the opening quote.
    // With the 16-byte name, the ID part and the closing zero this makes 32 bytes, the offset at
    // which file lines start in the next test.
    Bytes expected = {0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x12, '"'};
    for (char c : std::string("EMPTY           ")) {
        expected.push_back(static_cast<BYTE>(c));
    }
    for (char c : std::string("\" XY 2A")) {
        expected.push_back(static_cast<BYTE>(c));
    }
    expected.push_back(0);
    expected.insert(expected.end(), {0x01, 0x01, 664 & 0xff, 664 >> 8});
    for (char c : std::string("BLOCKS FREE.             ")) {
        expected.push_back(static_cast<BYTE>(c));
    }
    // The first zero ends the line, the other two are the zero link that ends the program.
    expected.insert(expected.end(), {0, 0, 0});
    EXPECT_EQ(b, expected);
}

TEST_F(VdriveTest, ListingOfDirectoryArtKeepsNameBytesAndFlags)
{
    std::string path = vd_path("art.d64");
    std::remove(path.c_str());
    std::string src = vd_path("art.prg");
    // 300 bytes need two blocks, since a block holds 254 bytes of data.
    testenv_write_file(src, std::string(300, 'x'));
    ASSERT_EQ(vd_run("cc1541 -q -n ART -f 'ab#a0cd' -w " + src + " -f 'locked' -P -w " + src +
                     " -f 'open' -O -w " + src + " -f 'dead' -T DEL -L " + path),
              0);
    VdriveImage img(path);
    ASSERT_NE(img.vd, nullptr);
    ASSERT_EQ(vd_open(img.vd, "$", 0), 0);
    Bytes b = vd_read_all(img.vd, 0);
    vdrive_iec_close(img.vd, 0);
    // A 32-byte header line, four file lines of 32 bytes, and 32 for the free line with the end
    // marker; the indexes below rely on it.
    ASSERT_GE(b.size(), 32u + 4 * 32 + 32);
    // Leaves out link and block count (4 bytes) and the closing zero, so 27 characters remain:
    // blanks, quoted name, type and flags.
    auto line = [&](int i) { return std::string(b.begin() + 32 + 32 * i + 4, b.begin() + 32 + 32 * i + 31); };
    // Blocks 2: two blanks before the name.
    // Blocks 2: three blanks before the name; after the first $A0 the name bytes stay.
    EXPECT_EQ(line(0), "   \"AB\"CD             PRG  ");
    // A locked file shows "<" behind its type, and an unclosed one shows "*" before it.
    EXPECT_EQ(line(1), "   \"LOCKED\"           PRG< ");
    EXPECT_EQ(line(2), "   \"OPEN\"            *PRG  ");
    EXPECT_EQ(line(3), "   \"DEAD\"             DEL  ");
    // Low byte of the block count, at offset 2 of a line; the deleted entry was made without data
    // and counts 0.
    EXPECT_EQ(b[32 + 2], 2);
    EXPECT_EQ(b[32 + 3 * 32 + 2], 0);
}

TEST_F(VdriveTest, RawDirectoryOnADataChannelStartsAtTheHeaderBlock)
{
    std::string path = vd_new_image("raw.d64", DISK_IMAGE_TYPE_D64, "RAW,RW");
    VdriveImage img(path);
    ASSERT_EQ(vd_save(img.vd, "FILE", Bytes{1, 2, 3}), 0);
    ASSERT_EQ(vd_open(img.vd, "$", 2), 0);
    Bytes b = vd_read_all(img.vd, 2);
    vdrive_iec_close(img.vd, 2);
    // Header block bytes 2..255, then the directory block 18/1 (its link 0 ends the chain
    // at its second byte, $FF: the whole block).
    ASSERT_EQ(b.size(), 254u + 254u);
    EXPECT_EQ(b[0], 'A');
    EXPECT_EQ(b[0x90 - 2], 'R');
    EXPECT_EQ(b[254 + 0], 0x82);                                     // entry 0: closed PRG
    // The name starts at byte 5 of the directory block, behind the link, the type and the track
    // and sector of the file.
    EXPECT_EQ(std::string(b.begin() + 254 + 3, b.begin() + 254 + 7), "FILE");
}

TEST_F(VdriveTest, ParseNameTable)
{
    // A bare "$" is accepted with an empty name while empty text is refused. An unknown letter
    // after the comma is ignored and leaves type 0. The byte after ",L," is taken as a number even
    // when it is a colon, here 58; 255 or no byte at all is refused. The parser does not cut a
    // name of 17 characters.
    struct Case {
        const char *text;
        size_t length;  // 0: strlen
        int rc;
        const char *name;
        int readmode, type, rec_len;
    } cases[] = {
        {"0:NAME,S,W", 0, 0, "NAME", 1, FT_SEQ, -1},
        {"@0:X", 0, 0, "X", 0, 0, -1},
        {"$", 0, 0, "", 0, 0, -1},
        {"$0:A*", 0, 0, "A*", 0, 0, -1},
        {"NAME,P,R", 0, 0, "NAME", 0, FT_PRG, -1},
        {"NAME,U", 0, 0, "NAME", 0, FT_USR, -1},
        {"NAME,L,\x14", 0, 0, "NAME", 0, FT_REL, 20},
        {"NAME,L,:", 0, 0, "NAME", 0, FT_REL, ':'},
        {"NAME,L,\xff", 0, 2, nullptr, 0, 0, 0},
        {"NAME,L,", 0, 2, nullptr, 0, 0, 0},
        {"NAME,", 0, 2, nullptr, 0, 0, 0},
        {"NAME,X", 0, 0, "NAME", 0, 0, -1},
        {"ABCDEFGHIJKLMNOPQ", 0, 0, "ABCDEFGHIJKLMNOPQ", 0, 0, -1},
        {"", 0, 2, nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const BYTE *name = nullptr;
        unsigned int length = 0;
        // The type starts at -1, so an expected 0 shows that the parser stored it. A rec_len of -1
        // means that the name gave none.
        int readmode = 0, type = -1, rec_len = -1;
        size_t n = c.length != 0 ? c.length : std::strlen(c.text);
        int rc = vdrive_parse_name(reinterpret_cast<const BYTE *>(c.text),
                                   static_cast<unsigned>(n), &name, &length, &readmode, &type,
                                   &rec_len);
        EXPECT_EQ(rc, c.rc);
        // After a refusal the outputs are not looked at.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(name), length), c.name);
            EXPECT_EQ(readmode, c.readmode);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(rec_len, c.rec_len);
        }
    }
    EXPECT_EQ(vdrive_parse_name(nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
}

TEST_F(VdriveTest, OpenRefusalsSetTheirStatus)
{
    std::string path = vd_new_image("refuse.d64", DISK_IMAGE_TYPE_D64);
    {
        // Saved and closed before the same file is opened twice below, so both drives find THERE
        // in it.
        VdriveImage img(path);
        ASSERT_EQ(vd_save(img.vd, "THERE", Bytes{1}), 0);
    }
    VdriveImage ro(path, 1);
    VdriveImage rw(path);
    // A unit that is set up but has no image attached.
    vdrive_t nodisk{};
    vdrive_setup_device(&nodisk, 8);
    struct Case {
        const char *what;
        vdrive_t *vd;
        const char *name;
        unsigned sa;
        int rc;
        const char *status;
    } cases[] = {
        {"no image", &nodisk, "FILE", 0, 2, "74,DRIVE NOT READY,18,00\r"},
        {"read-only image", ro.vd, "NEW", 1, 2, "26,WRITE PROTECT ON,00,00\r"},
        {"existing file", rw.vd, "THERE", 1, 2, "63,FILE EXISTS,00,00\r"},
        {"no file", rw.vd, "MISSING", 0, 2, "62,FILE NOT FOUND,00,00\r"},
        {"wildcard in a write name", rw.vd, "@0:TH*", 1, 2, "33,SYNTAX ERROR,00,00\r"},
        {"malformed name", rw.vd, "X,", 2, 2, "30,SYNTAX ERROR,00,00\r"},
        {"empty name", rw.vd, "", 2, 0x80, "00, OK,00,00\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reads away what the unit still had to report, such as the version message after set-up,
        // so the later status belongs to this open.
        vd_status(c.vd);
        EXPECT_EQ(vd_open(c.vd, c.name, c.sa), c.rc);
        EXPECT_EQ(vd_status(c.vd), c.status);
        // A refused open must leave the channel free; otherwise the next case on it would fail as
        // busy.
        EXPECT_EQ(c.vd->channels[c.sa].mode, BUFFER_NOT_IN_USE);
    }
    // A busy channel.
    ASSERT_EQ(vd_open(rw.vd, "THERE", 2), 0);
    // Opening a channel in use is refused and leaves the first open in place, so the close below
    // still has a file to close.
    EXPECT_EQ(vd_open(rw.vd, "THERE", 2), 2);
    EXPECT_EQ(vd_status(rw.vd), "70,NO CHANNEL,00,00\r");
    vdrive_iec_close(rw.vd, 2);
    // This unit was set up by hand, so its command channel buffer is freed by hand, and the reset
    // comes before the local record goes away.
    std::free(nodisk.channels[15].buffer);
    vdrive_reset_for_tests();
}

TEST_F(VdriveTest, AtSignReplacesAnExistingFile)
{
    std::string path = vd_new_image("replace.d64", DISK_IMAGE_TYPE_D64);
    VdriveImage img(path);
    ASSERT_EQ(vd_save(img.vd, "PROG", vd_pattern(600, 1)), 0);
    ASSERT_EQ(vd_save(img.vd, "OTHER", vd_pattern(10, 2)), 0);
    int free_before = vdrive_bam_free_block_count(img.vd);
    // Without "@" the save fails and the old contents stay, as the load below shows.
    EXPECT_EQ(vd_save(img.vd, "PROG", vd_pattern(100, 3)), 2);
    EXPECT_EQ(vd_load(img.vd, "PROG"), vd_pattern(600, 1));
    ASSERT_EQ(vd_save(img.vd, "@0:PROG", vd_pattern(100, 3)), 0);
    EXPECT_EQ(vd_load(img.vd, "PROG"), vd_pattern(100, 3));
    EXPECT_EQ(vd_load(img.vd, "OTHER"), vd_pattern(10, 2));
    // 600 bytes fill three blocks (254 + 254 + 92) and 100 bytes one, so replacing gives three
    // back and takes one.
    EXPECT_EQ(vdrive_bam_free_block_count(img.vd), free_before + 3 - 1);
}

TEST_F(VdriveTest, ErrorChannelReadToItsEndResetsToOk)
{
    std::string path = vd_new_image("status.d64", DISK_IMAGE_TYPE_D64);
    VdriveImage img(path);
    EXPECT_EQ(vd_status(img.vd), "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r");
    // The version message was read to its end just above, and that alone turns the status to OK;
    // no command came between.
    EXPECT_EQ(vd_status(img.vd), "00, OK,00,00\r");
    vd_open(img.vd, "NOPE", 0);
    int status = 0;
    Bytes b = vd_read_all(img.vd, 15, &status);
    EXPECT_EQ(std::string(b.begin(), b.end()), "62,FILE NOT FOUND,00,00\r");
    // 0x40 marks the end of the data; the message is delivered complete along with it.
    EXPECT_EQ(status, 0x40);
    EXPECT_EQ(vd_status(img.vd), "00, OK,00,00\r");
}

TEST_F(VdriveTest, FileSizesRoundTripThroughCc1541AndCbmconvert)
{
    // Chosen around the 254 data bytes of a block: 254 still fits in one, 255 needs a second, 508
    // fills two, 509 needs a third. An empty file takes a block too.
    const size_t sizes[] = {0, 1, 253, 254, 255, 508, 509};
    const int blocks[] = {1, 1, 1, 1, 2, 2, 3};
    std::string path = vd_new_image("sizes.d64", DISK_IMAGE_TYPE_D64, "SIZES,SZ");
    {
        VdriveImage img(path);
        for (size_t i = 0; i < 7; i++) {
            std::string name = "F" + std::to_string(sizes[i]);
            ASSERT_EQ(vd_save(img.vd, name, vd_pattern(sizes[i], static_cast<unsigned>(i))), 0);
        }
        // The name carries type and mode, since this save goes through channel 2 instead of the
        // save channel.
        ASSERT_EQ(vd_save(img.vd, "TEXT,S,W", vd_pattern(40, 9), 2), 0);
        // A file of exactly 254 bytes: one block whose second byte is 255.
        ASSERT_EQ(vd_open(img.vd, "F254", 0), 0);
        // Link track 0 marks the last block, and the second byte is then the index of its last
        // used byte: data starts at 2, so 254 bytes end at 255.
        EXPECT_EQ(img.vd->channels[0].buffer[0], 0);
        EXPECT_EQ(img.vd->channels[0].buffer[1], 255);
        vdrive_iec_close(img.vd, 0);
        for (size_t i = 0; i < 7; i++) {
            std::string name = "F" + std::to_string(sizes[i]);
            EXPECT_EQ(vd_load(img.vd, name), vd_pattern(sizes[i], static_cast<unsigned>(i)))
                << name;
        }
    }
    std::string out = vd_output("cc1541 " + path);
    int used = 0;
    for (size_t i = 0; i < 7; i++) {
        std::string want = std::to_string(blocks[i]) + "    \"f" + std::to_string(sizes[i]) + "\"";
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        used += blocks[i];
    }
    EXPECT_NE(out.find("\"text\""), std::string::npos) << out;
    // The seven files use 1+1+1+1+2+2+3 = 11 blocks and TEXT one, so 652 remain of 664.
    EXPECT_NE(out.find(std::to_string(664 - used - 1) + " blocks free"), std::string::npos) << out;

    // The files are extracted into a directory of their own, and cbmconvert names them in lower
    // case with the type as suffix.
    std::string dir = testenv_make_dir("extract");
    ASSERT_EQ(vd_run("cd " + dir + " && cbmconvert -N -d " + path), 0);
    // Starts at 1, so the empty file is compared through the virtual drive alone.
    for (size_t i = 1; i < 7; i++) {
        std::string file = dir + "/f" + std::to_string(sizes[i]) + ".prg";
        EXPECT_EQ(vd_read_file(file), vd_pattern(sizes[i], static_cast<unsigned>(i))) << file;
    }
    EXPECT_EQ(vd_read_file(dir + "/text.seq"), vd_pattern(40, 9));
}

TEST_F(VdriveTest, FilesOfTheOutsideToolsReadByteForByte)
{
    std::string src = vd_path("prog.prg");
    Bytes data = vd_pattern(1000, 5);
    vd_write_file(src, data);
    struct Case {
        const char *file;
        // A cc1541 command takes the image as its last argument; cbmconvert takes the image and
        // then the input file. The cd lets the input be the bare name prog.prg, which becomes PROG
        // on the disk.
        std::string make;
        const char *name;
    } cases[] = {
        {"cc.d64", "cc1541 -q -f prog -w " + src + " -f data -T SEQ -w " + src, "PROG"},
        {"cc.d71", "cc1541 -q -f prog -w " + src, "PROG"},
        {"cc.d81", "cc1541 -q -f prog -w " + src, "PROG"},
        {"cbm.d64", "cd " + testenv_dir() + " && cbmconvert -n -D4", "PROG"},
        {"cbm.d71", "cd " + testenv_dir() + " && cbmconvert -n -D7", "PROG"},
        {"cbm.d81", "cd " + testenv_dir() + " && cbmconvert -n -D8", "PROG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = vd_path(c.file);
        // Removed first, so the tool builds a new image instead of adding to one left by an
        // earlier run.
        std::remove(path.c_str());
        // rfind with position 0 matches at the start only, so this is a prefix test.
        bool cc = c.make.rfind("cc1541", 0) == 0;
        ASSERT_EQ(vd_run(cc ? c.make + " " + path : c.make + " " + path + " prog.prg"), 0);
        VdriveImage img(path, 1);
        ASSERT_NE(img.vd, nullptr);
        EXPECT_EQ(vd_load(img.vd, c.name), data);
        // Only this image was given the second file, and it is sequential, so it is opened with
        // its type on channel 2.
        if (std::string(c.file) == "cc.d64") {
            EXPECT_EQ(vd_load(img.vd, "DATA,S", nullptr, 2), data);
        }
    }
}

TEST_F(VdriveTest, CbmCommodoreDriveFormatsRoundTripThroughOurDrive)
{
    const int types[] = {DISK_IMAGE_TYPE_D80, DISK_IMAGE_TYPE_D82};
    for (int type : types) {
        SCOPED_TRACE(type);
        std::string path = vd_new_image("rt" + std::to_string(type), type, "BIG,88");
        {
            VdriveImage img(path);
            ASSERT_NE(img.vd, nullptr);
            // Sizes run from 3000 to 3000 + 997 * 11 = 13967 bytes, 12 to 55 blocks, so the files
            // differ in length and extend over many tracks.
            for (int i = 0; i < 12; i++) {
                ASSERT_EQ(vd_save(img.vd, "FILE" + std::to_string(i),
                                  vd_pattern(3000 + 997 * static_cast<size_t>(i),
                                             static_cast<unsigned>(i))),
                          0);
            }
        }
        // Opened anew, so the files are read back from the image file and not from what the
        // writing drive held in memory.
        VdriveImage img(path);
        for (int i = 0; i < 12; i++) {
            EXPECT_EQ(vd_load(img.vd, "FILE" + std::to_string(i)),
                      vd_pattern(3000 + 997 * static_cast<size_t>(i), static_cast<unsigned>(i)));
        }
        int before = vdrive_bam_free_block_count(img.vd);
        // "V" builds the block map again from the files on the disk. An equal free count shows
        // that the saves marked as many blocks as the files use.
        EXPECT_EQ(vd_command(img.vd, "V"), "00, OK,00,00\r");
        EXPECT_EQ(vdrive_bam_free_block_count(img.vd), before);
    }
}

TEST_F(VdriveTest, PrivateDrivesAndAttaching)
{
    EXPECT_EQ(vdrive_open_private_image(vd_path("absent.d64").c_str(), 1), nullptr);
    EXPECT_NE(log.text().find("Cannot open file `" + vd_path("absent.d64") + "'"),
              std::string::npos);
    std::string path = vd_new_image("priv.d64", DISK_IMAGE_TYPE_D64);
    vdrive_t *vd = vdrive_open_private_image(path.c_str(), 0);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->unit, VDRIVE_PRIVATE_UNIT);
    EXPECT_EQ(vd->channels[15].mode, BUFFER_COMMAND_CHANNEL);
    EXPECT_NE(log.text().find("Unit 100: D64 disk image attached: " + path + "."),
              std::string::npos);
    // A file open for writing is written when the image goes.
    ASSERT_EQ(vd_open(vd, "PENDING", 1), 0);
    ASSERT_EQ(vd_write_all(vd, 1, vd_pattern(400)), 0);
    EXPECT_EQ(vdrive_close_private_image(vd), 0);
    EXPECT_NE(log.text().find("Unit 100: D64 disk image detached: " + path + "."),
              std::string::npos);
    VdriveImage img(path);
    EXPECT_EQ(vd_load(img.vd, "PENDING"), vd_pattern(400));

    // A BAM that reads with an error code leaves the record without image.
    Bytes d64 = vd_read_file(path);
    // Appends one error byte for each of the 683 sectors to the 683 * 256 = 174848 data bytes,
    // with 1 as the value throughout.
    d64.resize(174848 + 683, 1);
    // Tracks 1 to 17 have 21 sectors each, 357 together, so this is the entry of track 18, sector
    // 0, where the BAM lies.
    d64[174848 + 357] = 2;
    std::string bad = vd_path("badbam.d64");
    vd_write_file(bad, d64);
    EXPECT_EQ(vdrive_open_private_image(bad.c_str(), 1), nullptr);
    EXPECT_NE(log.text().find("Cannot access BAM."), std::string::npos);
    diskimage_t image{};
    image.name = stralloc(bad.c_str());
    image.read_only = 1;
    // The image itself still opens; the error comes up when the drive reads the BAM, so the attach
    // below is the call that fails.
    ASSERT_EQ(diskimage_open(&image), 0);
    vdrive_t unit{};
    vdrive_setup_device(&unit, 10);
    EXPECT_EQ(vdrive_attach_image(&image, 10, &unit), -1);
    // After the failed attach the unit behaves like one without a disk, which the next two lines
    // check through an ordinary open.
    EXPECT_EQ(unit.image, nullptr);
    EXPECT_EQ(vd_open(&unit, "$", 0), 2);
    EXPECT_EQ(vd_status(&unit), "74,DRIVE NOT READY,18,00\r");
    diskimage_close(&image);
    std::free(unit.channels[15].buffer);
    vdrive_reset_for_tests();
}

TEST_F(VdriveTest, EverySetUpUnitStartsWithItsOwnVersionStatus)
{
    vdrive_t units[4] = {};
    // All four are set up before any status is read, so a message buffer shared between units
    // would show as a wrong text in the second loop.
    for (unsigned u = 0; u < 4; u++) {
        vdrive_setup_device(&units[u], 8 + u);
    }
    for (unsigned u = 0; u < 4; u++) {
        EXPECT_EQ(vd_status(&units[u]), "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r") << u;
        EXPECT_EQ(vdrive_get_unit(8 + u), &units[u]);
        std::free(units[u].channels[15].buffer);
    }
    BYTE id[2];
    EXPECT_EQ(vdrive_bam_get_disk_id(8, id), -1);  // no image
    // Nothing was set up as unit 12, and the call answers with the same -1 as for a missing image.
    EXPECT_EQ(vdrive_bam_get_disk_id(12, id), -1);
    vdrive_reset_for_tests();
}

TEST_F(VdriveTest, DiskIdAccessorsWorkOnTheUnitsImage)
{
    std::string path = vd_new_image("id.d64", DISK_IMAGE_TYPE_D64, "IDS,Q7");
    diskimage_t image{};
    image.name = stralloc(path.c_str());
    ASSERT_EQ(diskimage_open(&image), 0);
    vdrive_t unit{};
    vdrive_setup_device(&unit, 9);
    ASSERT_EQ(vdrive_attach_image(&image, 9, &unit), 0);
    BYTE id[2] = {0, 0};
    ASSERT_EQ(vdrive_bam_get_disk_id(9, id), 0);
    EXPECT_EQ(id[0], 'Q');
    EXPECT_EQ(id[1], '7');
    const BYTE other[2] = {'Z', 'Z'};
    // Changes the copy in memory, not the image: the reread below brings the 'Q' back.
    EXPECT_EQ(vdrive_bam_set_disk_id(9, other), 0);
    EXPECT_EQ(unit.bam[0xa2], 'Z');
    EXPECT_EQ(vdrive_bam_reread(9), 0);
    EXPECT_EQ(unit.bam[0xa2], 'Q');
    // Detached before the image is closed, so the unit holds no pointer to a closed image.
    vdrive_detach_image(&image, 9, &unit);
    EXPECT_EQ(unit.image, nullptr);
    diskimage_close(&image);
    std::free(unit.channels[15].buffer);
    vdrive_reset_for_tests();
}

TEST_F(VdriveTest, BusRegistrationNamesTheDrive)
{
    serial_init(nullptr);
    EXPECT_EQ(vdrive_iec_attach(8), 0);
    serial_device_t *dev = serial_get_device(8);
    EXPECT_TRUE(dev->in_use);
    EXPECT_STREQ(dev->name, "1541 Disk Drive");
    // Comparing function pointers shows that bus calls for this unit go straight to the virtual
    // drive.
    EXPECT_EQ(dev->open, &vdrive_iec_open);
    EXPECT_EQ(dev->flush, &vdrive_iec_flush);
    // 16 is no valid unit on the serial bus, and the registration is refused with 1.
    EXPECT_EQ(vdrive_iec_attach(16), 1);
}

TEST_F(VdriveTest, SnapshotModulesForUnitsWithAnImage)
{
    std::string path = vd_new_image("snap.d64", DISK_IMAGE_TYPE_D64);
    diskimage_t image{};
    image.name = stralloc(path.c_str());
    ASSERT_EQ(diskimage_open(&image), 0);
    vdrive_t units[2] = {};
    vdrive_setup_device(&units[0], 8);
    vdrive_setup_device(&units[1], 9);
    // Unit 9 gets the image and unit 8 stays empty, so the snapshot should hold a module for 9
    // alone.
    ASSERT_EQ(vdrive_attach_image(&image, 9, &units[1]), 0);
    std::string snap = vd_path("vd.vsf");
    snapshot_t *s = snapshot_create(snap.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    // Called with 8, yet it also writes the module of unit 9, as the opens below show.
    EXPECT_EQ(vdrive_snapshot_write_module(s, 8), 0);
    snapshot_close(s);
    BYTE major, minor;
    s = snapshot_open(snap.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(snapshot_module_open(s, "VDRIVEIMAGE8", &major, &minor), nullptr);
    snapshot_module_t *m = snapshot_module_open(s, "VDRIVEIMAGE9", &major, &minor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    // The module has a header and no contents; its presence is the information.
    EXPECT_EQ(m->size, static_cast<uint32_t>(SNAPSHOT_MODULE_HEADER_LEN));
    snapshot_module_close(m);
    EXPECT_EQ(vdrive_snapshot_read_module(s, 9), 0);
    snapshot_close(s);

    s = snapshot_create(snap.c_str(), 1, 0, "C64");
    // A module made by hand with minor version 3, above the 1.0 written by the drive. Reading it
    // is logged but still returns 0.
    snapshot_module_close(snapshot_module_create(s, "VDRIVEIMAGE8", 1, 3));
    snapshot_close(s);
    s = snapshot_open(snap.c_str(), &major, &minor, "C64");
    EXPECT_EQ(vdrive_snapshot_read_module(s, 8), 0);
    snapshot_close(s);
    EXPECT_NE(log.text().find("Snapshot module version (1.3) newer than 1.0."), std::string::npos);

    // The image is detached and closed before the buffers are freed and the local units go out of
    // scope.
    vdrive_detach_image(&image, 9, &units[1]);
    diskimage_close(&image);
    std::free(units[0].channels[15].buffer);
    std::free(units[1].channels[15].buffer);
    vdrive_reset_for_tests();
}

}  // namespace

// Where each drive keeps its BAM, disk name, disk ID and first directory
// block.
TEST(VdriveGeometry, EachFormatHasItsDrivesLayout)
{
    // In each row the ID lies 18 bytes behind the name: 16 for the name and 2 of padding, for
    // example 0x90 + 0x12 = 0xa2.
    const struct {
        int format;
        int bam_track, bam_name, bam_id, dir_sector;
    } cases[] = {
        {VDRIVE_IMAGE_FORMAT_1541, 18, 0x90, 0xa2, 1},
        {VDRIVE_IMAGE_FORMAT_1571, 18, 0x90, 0xa2, 1},
        {VDRIVE_IMAGE_FORMAT_1581, 40, 0x04, 0x16, 3},
        {VDRIVE_IMAGE_FORMAT_8050, 39, 0x06, 0x18, 1},
        {VDRIVE_IMAGE_FORMAT_8250, 39, 0x06, 0x18, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        vdrive_t v{};
        v.image_format = c.format;
        // Preset to a wrong value, so the 0 expected below shows that the call sets the sector
        // itself.
        v.bam_sector = 7;
        vdrive_set_disk_geometry(&v);
        EXPECT_EQ(v.bam_track, c.bam_track);
        EXPECT_EQ(v.bam_sector, 0);
        EXPECT_EQ(v.bam_name, c.bam_name);
        EXPECT_EQ(v.bam_id, c.bam_id);
        // The directory shares its track with the BAM position in all five formats, so the table
        // has no column for it.
        EXPECT_EQ(v.dir_track, c.bam_track);
        EXPECT_EQ(v.dir_sector, c.dir_sector);
    }
}
