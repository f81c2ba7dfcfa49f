// Virtual drive: relative files made by cbmconvert from hand-made R00 files.
#include "peripherals/disk/vdrive_rel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

// gtest builds a fresh fixture for each test, so `log` lives through the whole test body and one
// search at its end covers every image opened in between.
class VdriveRelTest : public testing::Test {
protected:
    VdriveLog log;
};

// The first byte is the record number, the rest are letters shifted by it: record(1, 20) is 1,
// 'C', 'D' and so on. A read that lands one record or one byte off gives other bytes. Numbers 26
// apart share their letters and differ in the first byte alone, so n must stay below 256.
Bytes record(int n, int length)
{
    Bytes r(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) {
        r[static_cast<size_t>(i)] = static_cast<BYTE>(i == 0 ? n : 'A' + (n + i) % 26);
    }
    return r;
}

// `from` counts from zero and must not exceed the size of b: position 5 of a record is tail(r, 4).
Bytes tail(const Bytes &b, size_t from)
{
    return Bytes(b.begin() + static_cast<long>(from), b.end());
}

// A PC64 R00 file: signature, 17-byte name ($A0-padded: cbmconvert keeps the
// padding as it stands), record length, the records.
std::string make_r00(const std::string &file, const char *name, int length, int count)
{
    Bytes b = {'C', '6', '4', 'F', 'i', 'l', 'e', 0};
    Bytes n(17, 0xa0);
    n[16] = 0;
    // Copied without its terminator, so the $A0 bytes behind the name stay; up to 16 characters
    // fit before the zero at n[16].
    std::memcpy(n.data(), name, std::strlen(name));
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(static_cast<BYTE>(length));
    // Records count from 1, the way position() addresses them.
    for (int i = 1; i <= count; i++) {
        Bytes r = record(i, length);
        b.insert(b.end(), r.begin(), r.end());
    }
    std::string path = vd_path(file);
    vd_write_file(path, b);
    return path;
}

// Builds the positioning command: "P", 96 plus the channel, the record number with its low byte
// first, the position counted from 1. position(2, 400, 1) gives 'P', 98, 0x90, 0x01, 1. Zero bytes
// are kept, because std::string appends them like other characters.
std::string position(unsigned sa, int rec, int pos)
{
    std::string c = "P";
    c += static_cast<char>(96 + sa);
    c += static_cast<char>(rec & 0xff);
    c += static_cast<char>(rec >> 8);
    c += static_cast<char>(pos);
    return c;
}

std::string rel_image(const std::string &name, const char *option)
{
    std::string path = vd_path(name);
    std::remove(path.c_str());
    std::string r1 = make_r00("records.r00", "RECORDS", 20, 30);
    std::string r2 = make_r00("other.r00", "OTHER", 10, 50);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the path
    // comes back even when the conversion fails.
    EXPECT_EQ(vd_run(std::string("cbmconvert ") + option + " " + path + " -p " + r1 + " " + r2), 0);
    return path;
}

TEST_F(VdriveRelTest, PositioningReadsTheRecord)
{
    for (const char *option : {"-D4", "-D7"}) {
        SCOPED_TRACE(option);
        std::string path = rel_image(std::string("rel") + option + ".img", option);
        VdriveImage img(path);
        ASSERT_NE(img.vd, nullptr);
        // By its name alone, as on the real drive.
        ASSERT_EQ(vd_open(img.vd, "RECORDS", 2), 0);
        EXPECT_EQ(img.vd->channels[2].mode, BUFFER_RELATIVE);
        EXPECT_EQ(vd_read_all(img.vd, 2), record(1, 20));
        // Data is what a read to the end of the record yields from that position. Record 13 starts
        // at byte 12 * 20 = 240, so with 254 data bytes to a block 14 of its bytes lie in one
        // block and 6 in the next. Record 0, position 0 acts as record 1, position 1. Position 21
        // lies outside a 20-byte record.
        struct Case {
            int rec, pos;
            const char *status;
            Bytes data;
        } cases[] = {
            {1, 1, "00, OK,00,00\r", record(1, 20)},
            {13, 1, "00, OK,00,00\r", record(13, 20)},  // spans two blocks
            {30, 1, "00, OK,00,00\r", record(30, 20)},
            {2, 5, "00, OK,00,00\r", tail(record(2, 20), 4)},
            {0, 0, "00, OK,00,00\r", record(1, 20)},
            {13, 20, "00, OK,00,00\r", Bytes{record(13, 20)[19]}},
            {3, 21, "66,ILLEGAL TRACK OR SECTOR,00,00\r", {}},
            {400, 1, "70,NO CHANNEL,00,00\r", {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.rec * 100 + c.pos);
            EXPECT_EQ(vd_command(img.vd, position(2, c.rec, c.pos)), c.status);
            // The refused positions carry no data, and nothing is read after them.
            if (!c.data.empty()) {
                EXPECT_EQ(vd_read_all(img.vd, 2), c.data);
            }
        }
        // A second relative file keeps its own side sectors and record length.
        ASSERT_EQ(vd_open(img.vd, "OTHER,L,\x0a", 3), 0);
        // Both channels are positioned before either is read, so a position shared between them
        // would show in the data.
        EXPECT_EQ(vd_command(img.vd, position(3, 40, 1)), "00, OK,00,00\r");
        EXPECT_EQ(vd_command(img.vd, position(2, 7, 1)), "00, OK,00,00\r");
        EXPECT_EQ(vd_read_all(img.vd, 3), record(40, 10));
        EXPECT_EQ(vd_read_all(img.vd, 2), record(7, 20));
        // Writing records is not supported; the program goes on.
        EXPECT_EQ(vdrive_iec_write(img.vd, 'X', 2), 2);
        EXPECT_EQ(vd_status(img.vd), "03,UNIMPLEMENTED,00,00\r");
        vdrive_iec_close(img.vd, 2);
        vdrive_iec_close(img.vd, 3);
        EXPECT_EQ(vd_command(img.vd, position(2, 1, 1)), "70,NO CHANNEL,00,00\r");
    }
    EXPECT_NE(log.text().find("copy_len 20"), std::string::npos);
    EXPECT_NE(log.text().find("Enlarging REL files is not supported."), std::string::npos);
}

TEST_F(VdriveRelTest, BrokenSideSectorsAndNewFiles)
{
    std::string path = rel_image("broken.d64", "-D4");
    VdriveImage img(path);
    ASSERT_EQ(vd_open(img.vd, "RECORDS", 2), 0);
    // The slot values are taken while the channel is open; the block is changed after the close,
    // so the next open has to read it again.
    int track = img.vd->channels[2].slot[SLOT_SIDE_TRACK];
    int sector = img.vd->channels[2].slot[SLOT_SIDE_SECTOR];
    vdrive_iec_close(img.vd, 2);
    BYTE block[256];
    ASSERT_EQ(vdrive_read_sector(img.vd, block, track, sector), 0);
    // Byte 2 of a side sector is its own number, 0 in the first one; 3 breaks the sequence that
    // the open checks.
    block[2] = 3;
    ASSERT_EQ(vdrive_write_sector(img.vd, block, track, sector), 0);
    EXPECT_EQ(vd_open(img.vd, "RECORDS", 2), 2);
    EXPECT_EQ(vd_status(img.vd).substr(0, 3), "66,");
    EXPECT_EQ(img.vd->channels[2].mode, BUFFER_NOT_IN_USE);
    EXPECT_NE(log.text().find("Side sector number do not match."), std::string::npos);
    // A new relative file reads as an empty record.
    ASSERT_EQ(vd_open(img.vd, "FRESH,L,\x10", 4), 0);
    int status = 0;
    EXPECT_EQ(vd_read_all(img.vd, 4, &status), Bytes{});
    EXPECT_EQ(status, 0x40);
    EXPECT_EQ(vd_command(img.vd, position(4, 1, 1)), "66,ILLEGAL TRACK OR SECTOR,00,00\r");
    vdrive_iec_close(img.vd, 4);
    EXPECT_NE(log.text().find("Open new REL file."), std::string::npos);
}

}  // namespace
