/*
 * Drives the disk image code with real files: recognition, sector and track access, creation and
 * packed images. The fixture keeps one image open at a time and sends the log to a file, of which
 * a test reads the part written since it began. Many images carry their block numbers in their own
 * bytes, so a read shows which block it came from. A replacement for fread can cut the reads of a
 * chosen file short. Tests that need outside programs compare with images made by those programs
 * and are skipped where these are missing.
 */
#include "peripherals/disk/diskimage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "peripherals/disk/gcr.h"
#include "support/testenv.h"

// Reads of one file (by inode) stop short at a given position, for a file
// that cannot be read to its end.
namespace {
// An inode of 0 switches the limit off. The inode serves as the key because fread sees a stream
// and not a name.
ino_t short_read_inode = 0;
// File offset at which the chosen file seems to end.
long short_read_limit = 0;
}  // namespace

// A definition in the program is found before the one in the C library, so calls made by the code
// under test arrive here. Calls with an element size other than 1 pass through unchanged, since
// count is a number of bytes only when the size is 1.
extern "C" size_t fread(void *ptr, size_t size, size_t count, FILE *stream)
{
    using fread_t = size_t (*)(void *, size_t, size_t, FILE *);
    // RTLD_NEXT looks past this definition to the next one; a plain call to fread would end up
    // here again. The lookup happens once.
    static fread_t real = reinterpret_cast<fread_t>(dlsym(RTLD_NEXT, "fread"));
    if (short_read_inode != 0 && size == 1) {
        struct stat st;
        long pos = ftell(stream);
        if (fstat(fileno(stream), &st) == 0 && st.st_ino == short_read_inode && pos >= 0) {
            // With a limit of 100000, a read of 256 bytes at offset 99840 has room for 160 and
            // comes back short. Offset 99840 is the start of block 390, the block named in the
            // expected message.
            long room = short_read_limit - pos;
            // At or past the limit the caller sees an end of file. A negative room must not get
            // further: cast to size_t it would be huge, and the read would go through uncut.
            if (room <= 0) {
                return 0;
            }
            if (static_cast<size_t>(room) < count) {
                count = static_cast<size_t>(room);
            }
        }
    }
    return real(ptr, size, count, stream);
}

namespace {

using Bytes = std::vector<BYTE>;

// 683 blocks of 256 bytes: 17 tracks of 21 sectors, 7 of 19, 6 of 18 and 5 of 17.
constexpr size_t kD64 = 174848;

std::string g_log_path;
FILE *g_log;

std::string read_file(const std::string &path)
{
    return testenv_read_file(path);
}

void write_bytes(const std::string &path, const Bytes &data)
{
    testenv_write_file(path, std::string(data.begin(), data.end()));
}

Bytes read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every block stamped with its own number and its position inside it.
Bytes stamped(size_t blocks, size_t extra = 0)
{
    // The extra bytes stay zero and follow the last block.
    Bytes data(blocks * 256 + extra, 0);
    for (size_t b = 0; b < blocks; b++) {
        for (size_t i = 0; i < 256; i++) {
            // The number is stored low byte first. Block 357 (0x165) starts with 0x65 0x01, and
            // its byte 2 is 357 * 7 + 2 = 2501, cut to 0xC5. Two bytes are enough for the largest
            // image used, with 4166 blocks.
            data[b * 256 + i] = static_cast<BYTE>(i < 2 ? (b >> (8 * i)) : b * 7 + i);
        }
    }
    return data;
}

// Undoes the first two bytes written by stamped().
unsigned int stamp_of(const BYTE *sector)
{
    return sector[0] | sector[1] << 8;
}

Bytes le16(unsigned int v) { return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)}; }

// Low byte first, as the G64 tables hold their entries. The vector must already reach to at + 3,
// because the index is not checked.
void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<BYTE>(v >> (8 * i));
    }
}

uint32_t get32(const Bytes &b, size_t at)
{
    // The top byte is widened to unsigned before its shift; as an int, a value of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A hand-made G64: header, tables of `slots` entries, and the listed tracks
// (number, length, offset or 0 to place it after the previous record).
struct G64Track {
    unsigned int track;
    // The value for the record's length field. The space taken in the file depends on max_size and
    // not on this, so a test can write a length that does not fit.
    unsigned int length;
};

// Each whole track uses every second slot, 8 bytes apart in both tables. With 70 slots the offset
// of track 2 is at 20, its speed entry at 12 + 280 + 8 = 300, and the first record at 12 + 560 =
// 572. Slot count, version and maximum are written as given, so bad headers can be made too.
Bytes g64_file(unsigned int slots, unsigned int max_size, const std::vector<G64Track> &tracks,
               BYTE version = 0)
{
    Bytes file = {'G', 'C', 'R', '-', '1', '5', '4', '1', version, static_cast<BYTE>(slots),
                  static_cast<BYTE>(max_size), static_cast<BYTE>(max_size >> 8)};
    // Entries start as zero, and an offset of 0 means that the track has no record.
    file.resize(12 + slots * 8, 0);
    for (const G64Track &t : tracks) {
        // Records are appended in the order of the list, so the offset is the current end of the
        // file.
        size_t at = file.size();
        put32(file, 12 + 8 * (t.track - 1), static_cast<uint32_t>(at));
        // The speed entry is zone 3 whatever the track; a test that needs another value patches
        // the table afterwards.
        put32(file, 12 + 4 * slots + 8 * (t.track - 1), 3);
        Bytes rec = le16(t.length);
        // The record takes 2 + max_size bytes whatever its length field says; the part behind the
        // encoded sector keeps the 0x55 filler.
        rec.resize(2 + max_size, 0x55);
        // One readable sector (track t, sector 0) in the record.
        BYTE block[GCR_DATA_BLOCK_SIZE] = {0x07};
        for (int i = 0; i < 256; i++) {
            // Data byte i is track + i, cut to a byte. Track 1 thus begins with 1 and ends with 1
            // + 255 = 256, which is 0; HostileG64 checks these two values.
            block[1 + i] = static_cast<BYTE>(t.track + i);
        }
        // The encoder writes through a bare pointer into the record, so it runs only when the
        // record has room for a whole sector.
        if (t.length >= GCR_SECTOR_SIZE && max_size >= GCR_SECTOR_SIZE) {
            gcr_convert_sector_to_gcr(block, rec.data() + 2, t.track, 0, 'x', 'y', 0);
        }
        file.insert(file.end(), rec.begin(), rec.end());
    }
    return file;
}

// A non-null image_.fd marks the image as open, and that decides what has to be closed. Tests may
// therefore leave an image open, or stop at a failed ASSERT, and TearDown still cleans up.
class DiskImage : public testing::Test {
protected:
    // Also runs for the suite of the derived fixture, which inherits it. Mode "w" empties the log
    // again then, which does no harm as SetUp takes a new mark before each test.
    static void SetUpTestSuite()
    {
        g_log_path = testenv_dir() + "/disk.log";
        g_log = std::fopen(g_log_path.c_str(), "w");
        log_set_file(g_log);
        diskimage_init();
    }

    void SetUp() override
    {
        dir_ = testenv_make_dir("disk");
        std::memset(&image_, 0, sizeof image_);
        // Lines still in the buffer have to reach the file before its size is taken; otherwise
        // lines of an earlier test would land behind the mark and count as this one's.
        std::fflush(g_log);
        log_mark_ = read_file(g_log_path).size();
    }

    void TearDown() override
    {
        // The image goes before the GCR buffer, because image_.gcr may point to it.
        if (image_.fd != nullptr) {
            diskimage_close(&image_);
        }
        if (gcr_ != nullptr) {
            gcr_destroy_image(gcr_);
        }
        // A failed ASSERT can leave a test with the limit still on, and it would then act on later
        // tests.
        short_read_inode = 0;
        zfile_reset_for_tests();
    }

    // What was logged since the test began.
    std::string log_text()
    {
        // The log is written through the buffered g_log but read back by name, so unflushed lines
        // would be missing.
        std::fflush(g_log);
        return read_file(g_log_path).substr(log_mark_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Closes the image of an earlier call, so tests can open one file after another. The result is
    // that of diskimage_open.
    int open_image(const std::string &file, int read_only = 0, bool with_gcr = false)
    {
        if (image_.fd != nullptr) {
            diskimage_close(&image_);
        }
        std::memset(&image_, 0, sizeof image_);
        image_.name = strdup(file.c_str());
        image_.read_only = read_only;
        if (with_gcr) {
            // The buffer is made on first use and serves later opens of the same test. The fixture
            // owns it; the image just borrows the pointer.
            if (gcr_ == nullptr) {
                gcr_ = gcr_create_image();
            }
            image_.gcr = gcr_;
        }
        int rc = diskimage_open(&image_);
        // After a failure there is no open image for a later close to deal with, so the copied
        // name is released here and the pointer cleared.
        if (rc < 0) {
            std::free(image_.name);
            image_.name = nullptr;
        }
        return rc;
    }

    Bytes sector(unsigned int track, unsigned int sector, int expect = 0)
    {
        // The buffer starts as 0xee, so a read that delivers nothing is not mistaken for a block
        // of zeros. A code other than 0 can still come with data, and for that reason the buffer
        // is returned in either case.
        Bytes buf(256, 0xee);
        EXPECT_EQ(diskimage_read_sector(&image_, buf.data(), track, sector), expect)
            << track << "/" << sector;
        return buf;
    }

    // The bytes of a file on the image, by its directory entry's chain.
    Bytes file_chain(unsigned int track, unsigned int sec)
    {
        Bytes out;
        // The first two bytes of a block name the next track and sector. The guard ends a chain
        // that runs in a circle; 5000 is more than the 4166 blocks of the largest image here.
        for (int guard = 0; guard < 5000 && track != 0; guard++) {
            Bytes b = sector(track, sec);
            if (b[0] == 0) {
                // Track 0 marks the last block, and byte 1 is then the index of its last used
                // byte. A value of 255 gives bytes 2 to 255, the full 254.
                out.insert(out.end(), b.begin() + 2, b.begin() + b[1] + 1);
                break;
            }
            out.insert(out.end(), b.begin() + 2, b.end());
            track = b[0];
            sec = b[1];
        }
        return out;
    }

    std::string dir_;
    diskimage_t image_;
    // Stays null until a test opens an image with with_gcr.
    gcr_image_t *gcr_ = nullptr;
    // Length of the log file when the test began.
    size_t log_mark_ = 0;
};

TEST_F(DiskImage, RecognitionByLength)
{
    struct Case {
        const char *what;
        size_t length;
        long readable;  // bytes that can be read, -1 all
        int rc;
        int type;
        int tracks;
        bool error_info;
        // Text the log must contain; null leaves the log unchecked.
        const char *line;
    };
    // The lengths are block counts times 256: 683, 768, 1366, 3200, 2083 and 4166 blocks, with one
    // more byte per block where there is error information, as in 174848 + 683 = 175531. A single
    // byte more or less is refused. In "d64 err short" the 175000 readable bytes cover the blocks
    // but just 152 of the 683 error bytes.
    const Case cases[] = {
        {"d64", 174848, -1, 0, 1541, 35, false, "D64 disk image recognised: "},
        {"d64 + 1", 174849, -1, -1, 0, 0, false, nullptr},
        {"d64 unreadable", 174848, 100000, -1, 0, 0, false, "Cannot read block 390."},
        {"d64 err", 175531, -1, 0, 1541, 35, true, "D64 disk image recognised: "},
        {"d64 err + 1", 175532, -1, -1, 0, 0, false, nullptr},
        {"d64 err short", 175531, 175000, -1, 0, 0, false, nullptr},
        {"d64 40", 196608, -1, 0, 1541, 40, false, "D64 disk image recognised: "},
        {"d64 40 + 1", 196609, -1, -1, 0, 0, false, nullptr},
        {"d64 40 err", 197376, -1, 0, 1541, 40, true, "D64 disk image recognised: "},
        {"d71", 349696, -1, 0, 1571, 70, false, "D71 disk image recognised: "},
        {"d71 + 1", 349697, -1, -1, 0, 0, false, nullptr},
        {"d71 unreadable", 349696, 300000, -1, 0, 0, false, "Cannot read block 1171."},
        {"d81", 819200, -1, 0, 1581, 80, false, "D81 disk image recognised: "},
        {"d81 - 1", 819199, -1, -1, 0, 0, false, nullptr},
        {"d80", 533248, -1, 0, 8050, 77, false, "D80 disk image recognised: "},
        {"d80 + 1", 533249, -1, -1, 0, 0, false, nullptr},
        {"d82", 1066496, -1, 0, 8250, 154, false, "D82 disk image recognised: "},
        {"d82 + 1", 1066497, -1, -1, 0, 0, false, nullptr},
        {"empty", 0, -1, -1, 0, 0, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("image.bin");
        write_bytes(file, Bytes(c.length, 0));
        if (c.readable >= 0) {
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            // The limit is set after the file has been written and lifted right after the open, so
            // it affects nothing but the recognition.
            short_read_inode = st.st_ino;
            short_read_limit = c.readable;
        }
        // Several cases expect the same line, so the search starts at the text logged by this
        // case.
        size_t mark = log_text().size();
        EXPECT_EQ(open_image(file), c.rc);
        short_read_inode = 0;
        std::string logged = log_text().substr(mark);
        if (c.line != nullptr) {
            EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        }
        if (c.rc == 0) {
            EXPECT_EQ(image_.type, c.type);
            EXPECT_EQ(image_.tracks, c.tracks);
            EXPECT_EQ(image_.error_info != nullptr, c.error_info);
            EXPECT_EQ(image_.read_only, 0);
            EXPECT_EQ(diskimage_close(&image_), 0);
        } else {
            // A refused image must not leave an open file behind; the next open_image relies on
            // this field as well.
            EXPECT_EQ(image_.fd, nullptr);
        }
    }
    // The last case was refused, so there is no image to close, and closing reports -1.
    EXPECT_EQ(diskimage_close(&image_), -1);
}

TEST_F(DiskImage, RecognitionLinesAndReadOnly)
{
    write_bytes(path("a.d64"), Bytes(kD64, 0));
    ASSERT_EQ(open_image(path("a.d64"), 1), 0);
    EXPECT_EQ(image_.read_only, 1);
    Bytes buf(256, 1);
    EXPECT_EQ(diskimage_write_sector(&image_, buf.data(), 1, 0), -1);
    EXPECT_NE(log_text().find("Disk Access: D64 disk image recognised: " + path("a.d64") +
                              " (read only).\n"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("Disk Access: Error: Attempt to write to read-only disk image.\n"),
              std::string::npos);
    // The refused write must not have reached the file, which still holds nothing but zeros.
    EXPECT_EQ(read_file(path("a.d64")), std::string(kD64, '\0'));

    write_bytes(path("b.d81"), Bytes(819200, 0));
    ASSERT_EQ(open_image(path("b.d81")), 0);
    // The full stop directly after the name matters: a read-only image would have " (read only)"
    // in between.
    EXPECT_NE(log_text().find("D81 disk image recognised: " + path("b.d81") + ".\n"),
              std::string::npos);

    EXPECT_EQ(open_image(path("missing.d64")), -1);
    EXPECT_NE(log_text().find("Cannot open file `" + path("missing.d64") + "'."),
              std::string::npos);
}

TEST_F(DiskImage, ArchivedImageFallsBackToReadOnly)
{
    if (testenv_run({"zip", "-v"}) != 0 || testenv_run({"unzip", "-v"}) != 0) {
        GTEST_SKIP() << "zip or unzip missing";
    }
    write_bytes(path("disk.d64"), stamped(683));
    ASSERT_EQ(testenv_run({"zip", "-q", "disk.zip", "disk.d64"}, dir_), 0);
    ASSERT_EQ(open_image(path("disk.zip")), 0);
    // Read-only was not asked for; the image is marked so because it comes out of a zip archive,
    // and the write below is refused accordingly.
    EXPECT_EQ(image_.read_only, 1);
    EXPECT_EQ(stamp_of(sector(18, 0).data()), 357u);
    Bytes buf(256, 9);
    EXPECT_EQ(diskimage_write_sector(&image_, buf.data(), 18, 0), -1);
}

// Block numbers of the maps, with images whose blocks carry their numbers.
TEST_F(DiskImage, SectorMapsAndBounds)
{
    struct Case {
        size_t blocks;
        size_t extra;
        unsigned int track, sector;
        int rc;             // of the read
        unsigned int block; // expected stamp when read
    };
    // Most rows sit at the edges of tracks and zones. On the D71 the second side starts at block
    // 683, so 53/0 is 683 + 357 = 1040. The D81 has 40 sectors on a track, so 40/0 is 39 * 40 =
    // 1560. The D80 has 39 tracks of 29 sectors, then 27, 25 and 23: 54/0 is 1131 + 14 * 27 =
    // 1509. The D82 repeats that map from block 2083.
    const Case cases[] = {
        {683, 0, 1, 0, 0, 0},       {683, 0, 1, 20, 0, 20},    {683, 0, 18, 0, 0, 357},
        {683, 0, 18, 18, 0, 375},   {683, 0, 18, 19, 66, 0},   {683, 0, 25, 0, 0, 490},
        {683, 0, 31, 0, 0, 598},    {683, 0, 35, 16, 0, 682},  {683, 0, 35, 17, 66, 0},
        {683, 0, 36, 0, 66, 0},     {683, 0, 0, 0, 66, 0},     {683, 0, 1, 21, 66, 0},
        {768, 0, 36, 0, 0, 683},    {768, 0, 40, 16, 0, 767},  {768, 0, 41, 0, 66, 0},
        {1366, 0, 35, 16, 0, 682},  {1366, 0, 36, 0, 0, 683},  {1366, 0, 53, 0, 0, 1040},
        {1366, 0, 70, 16, 0, 1365}, {1366, 0, 71, 0, 66, 0},   {1366, 0, 36, 20, 0, 703},
        {1366, 0, 36, 21, 66, 0},   {3200, 0, 1, 39, 0, 39},   {3200, 0, 40, 0, 0, 1560},
        {3200, 0, 80, 39, 0, 3199}, {3200, 0, 1, 40, 66, 0},   {3200, 0, 81, 0, 66, 0},
        {2083, 0, 39, 28, 0, 1130}, {2083, 0, 39, 29, 66, 0},  {2083, 0, 40, 0, 0, 1131},
        {2083, 0, 54, 0, 0, 1509},  {2083, 0, 65, 0, 0, 1784}, {2083, 0, 77, 22, 0, 2082},
        {2083, 0, 78, 0, 66, 0},    {4166, 0, 78, 0, 0, 2083}, {4166, 0, 154, 22, 0, 4165},
        {4166, 0, 155, 0, 66, 0},
    };
    size_t current = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, " << c.track << "/" << c.sector);
        // Rows with the same block count stand together, so an image is written and opened just
        // once for the group.
        if (current != c.blocks) {
            write_bytes(path("map.img"), stamped(c.blocks, c.extra));
            ASSERT_EQ(open_image(path("map.img")), 0);
            current = c.blocks;
        }
        Bytes b = sector(c.track, c.sector, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(stamp_of(b.data()), c.block);
            // The check function gives the block number itself, and it must agree with where the
            // read really went.
            EXPECT_EQ(diskimage_check_sector(image_.type, c.track, c.sector),
                      static_cast<int>(c.block));
        } else {
            EXPECT_NE(log_text().find("Track " + std::to_string(c.track) + ", Sector " +
                                      std::to_string(c.sector) + " out of bounds."),
                      std::string::npos);
            Bytes buf(256, 0);
            // Reads report the drive's error 66, whereas a write to the same place answers with a
            // plain -1.
            EXPECT_EQ(diskimage_write_sector(&image_, buf.data(), c.track, c.sector), -1);
        }
    }
    diskimage_close(&image_);
    Bytes buf(256);
    // Without an image a read gives 74, the drive's code for not ready.
    EXPECT_EQ(diskimage_read_sector(&image_, buf.data(), 1, 0), 74);
    EXPECT_EQ(diskimage_write_sector(&image_, buf.data(), 1, 0), -1);
    EXPECT_NE(log_text().find("Attempt to read without disk image."), std::string::npos);
    EXPECT_NE(log_text().find("Attempt to write without disk image."), std::string::npos);
}

TEST_F(DiskImage, SectorsPerTrackAndSpeedZones)
{
    struct Case {
        int type;
        unsigned int track;
        int sectors;
    };
    // The 1541 map reaches to track 42, beyond the 35 tracks of a usual disk, and type 0 shares
    // it. On the 1571, track 36 starts the second side with 21 sectors again. Types 1581 and 100
    // have no such map and give -1, as does a track outside the map.
    const Case cases[] = {
        {1541, 1, 21},  {1541, 17, 21}, {1541, 18, 19}, {1541, 24, 19}, {1541, 25, 18},
        {1541, 30, 18}, {1541, 31, 17}, {1541, 42, 17}, {1541, 43, -1}, {1541, 0, -1},
        {0, 42, 17},    {1571, 35, 17}, {1571, 36, 21}, {1571, 53, 19}, {1571, 70, 17},
        {1571, 71, -1}, {8050, 39, 29}, {8050, 40, 27}, {8050, 53, 27}, {8050, 54, 25},
        {8050, 64, 25}, {8050, 65, 23}, {8050, 77, 23}, {8050, 78, -1}, {8250, 77, 23},
        {1581, 1, -1},  {100, 1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(diskimage_sector_per_track(c.type, c.track), c.sectors)
            << c.type << " track " << c.track;
    }
    EXPECT_NE(log_text().find("Disk Access: Track 43 exceeds sector map.\n"), std::string::npos);
    EXPECT_NE(log_text().find("Disk Access: Unknown disk type 1581.  Cannot calculate sectors "
                              "per track\n"),
              std::string::npos);

    const int zones[] = {3, 2, 1, 0};
    const unsigned int first[] = {1, 18, 25, 31};
    const unsigned int last[] = {17, 24, 30, 42};
    for (int z = 0; z < 4; z++) {
        for (unsigned int t = first[z]; t <= last[z]; t++) {
            // The speed maps count tracks from 0, hence t - 1. For the second side of the 1571,
            // track t + 35 has the index t + 34: track 36 is index 35 and in zone 3 like track 1.
            EXPECT_EQ(diskimage_speed_map_1541(t - 1), zones[z]) << t;
            if (t <= 35) {
                EXPECT_EQ(diskimage_speed_map_1571(t - 1), zones[z]) << t;
                EXPECT_EQ(diskimage_speed_map_1571(t + 34), zones[z]) << t + 35;
            }
        }
    }
}

TEST_F(DiskImage, ErrorBytesGiveCodesWithTheData)
{
    // Block n of track 1 and 2 carries error byte n.
    Bytes file = stamped(683);
    Bytes errors(683, 0);
    for (int i = 0; i < 42; i++) {
        // 42 blocks fill tracks 1 and 2, so the values 0 to 41 are tried one by one.
        errors[i] = static_cast<BYTE>(i);
    }
    errors[357] = 5;  // 18/0
    file.insert(file.end(), errors.begin(), errors.end());
    write_bytes(path("err.d64"), file);
    ASSERT_EQ(open_image(path("err.d64")), 0);
    ASSERT_NE(image_.error_info, nullptr);

    // Indexed by the error byte: 2 to 11 give 20 to 29, 15 gives 74 and 16 gives 24. The other
    // values tried count as no error.
    const int expected[] = {0,  0,  20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 0,  0,
                            0,  74, 24, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                            0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    for (unsigned int block = 0; block < 42; block++) {
        // Both tracks have 21 sectors; block 25, for example, is track 2 sector 4.
        unsigned int track = block < 21 ? 1 : 2;
        Bytes b = sector(track, block % 21, expected[block]);
        EXPECT_EQ(stamp_of(b.data()), block) << "the data come all the same";
    }
    EXPECT_EQ(stamp_of(sector(18, 0, 23).data()), 357u);

    // Writes keep the error bytes.
    Bytes data(256, 0x42);
    // The error byte does not stop the write. The read after it brings the new data and still
    // reports 23.
    ASSERT_EQ(diskimage_write_sector(&image_, data.data(), 18, 0), 0);
    EXPECT_EQ(sector(18, 0, 23), data);
    diskimage_close(&image_);
    Bytes after = read_bytes(path("err.d64"));
    // The error bytes start behind the data, so this one is at 174848 + 357 = 175205.
    EXPECT_EQ(after[kD64 + 357], 5);

    // 40 tracks: the last block's error byte.
    Bytes file40 = stamped(768);
    Bytes errors40(768, 1);
    // The bytes around it are 1, which reads as 0, so code 28 can appear at 40/16 only if the
    // position in the error table is exact.
    errors40[767] = 10;
    file40.insert(file40.end(), errors40.begin(), errors40.end());
    write_bytes(path("err40.d64"), file40);
    ASSERT_EQ(open_image(path("err40.d64")), 0);
    EXPECT_EQ(stamp_of(sector(40, 16, 28).data()), 767u);
    EXPECT_EQ(stamp_of(sector(40, 15, 0).data()), 766u);
}

TEST_F(DiskImage, WritesLandAtTheBlockAndPersist)
{
    struct Case {
        const char *name;
        size_t blocks;
        size_t header;
        unsigned int track, sector, block;
    };
    const Case cases[] = {
        {"w.d64", 683, 0, 18, 1, 358},
        {"w.d71", 1366, 0, 36, 0, 683},
        {"w.d81", 3200, 0, 40, 3, 1563},
        {"w.d80", 2083, 0, 39, 0, 1102},
        {"w.d82", 4166, 0, 78, 1, 2084},
        {"w.x64", 683, 64, 35, 16, 682},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An X64 is the one case with a header and is asked for as type 0; for the others the
        // block count picks the type.
        ASSERT_EQ(diskimage_create(path(c.name).c_str(),
                                   c.header ? 0 : (c.blocks == 683    ? 1541
                                                   : c.blocks == 1366 ? 1571
                                                   : c.blocks == 3200 ? 1581
                                                   : c.blocks == 2083 ? 8050
                                                                      : 8250)),
                  0);
        ASSERT_EQ(open_image(path(c.name)), 0);
        Bytes data(256);
        for (int i = 0; i < 256; i++) {
            // The pattern holds each byte value once, so a shifted or shortened write cannot match
            // it.
            data[i] = static_cast<BYTE>(i ^ 0xa5);
        }
        ASSERT_EQ(diskimage_write_sector(&image_, data.data(), c.track, c.sector), 0);
        EXPECT_EQ(sector(c.track, c.sector), data);
        ASSERT_EQ(diskimage_close(&image_), 0);
        Bytes file = read_bytes(path(c.name));
        ASSERT_EQ(file.size(), c.header + c.blocks * 256);
        // The expected file is built whole, zeros included, so a write that strays to another
        // place shows up too.
        Bytes expected(c.header + c.blocks * 256, 0);
        if (c.header) {
            // Byte 7 is the number of tracks; the header takes up 64 bytes, with zeros after these
            // nine.
            const BYTE h[] = {0x43, 0x15, 0x41, 0x64, 1, 2, 1, 35, 1};
            std::memcpy(expected.data(), h, sizeof h);
        }
        // For the X64, block 682 is found at 64 + 682 * 256 = 174656.
        std::memcpy(expected.data() + c.header + 256 * c.block, data.data(), 256);
        EXPECT_TRUE(file == expected);
    }
}

TEST_F(DiskImage, X64Headers)
{
    struct Case {
        BYTE tracks;
        size_t blocks;
        int rc;
        const char *logged;
    };
    // Tracks 36 to 42 have 17 sectors each, so 42 tracks need 683 + 7 * 17 = 802 blocks. 43 is
    // refused for the number itself, and 682 blocks for 35 tracks are refused because one is
    // missing.
    const Case cases[] = {
        {35, 683, 0, "X64 disk image recognised: "},
        {40, 768, 0, "X64 disk image recognised: "},
        {42, 802, 0, "X64 disk image recognised: "},
        {43, 802, -1, "has an invalid number of tracks (43)."},
        {0, 683, -1, "has an invalid number of tracks (0)."},
        {35, 682, -1, "is shorter than its 35 tracks need."},
        {40, 700, -1, "is shorter than its 40 tracks need."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.tracks));
        Bytes file = {0x43, 0x15, 0x41, 0x64, 1, 2, 1, c.tracks, 1};
        file.resize(64, 0);
        Bytes blocks = stamped(c.blocks);
        file.insert(file.end(), blocks.begin(), blocks.end());
        write_bytes(path("x.x64"), file);
        size_t mark = log_text().size();
        EXPECT_EQ(open_image(path("x.x64")), c.rc);
        EXPECT_NE(log_text().substr(mark).find(c.logged), std::string::npos) << log_text();
        if (c.rc == 0) {
            EXPECT_EQ(image_.type, 0);
            EXPECT_EQ(image_.tracks, c.tracks);
            // The last tracks have 17 sectors, so sector 16 of the last track is the last block of
            // the file.
            EXPECT_EQ(stamp_of(sector(c.tracks, 16).data()), c.blocks - 1);
            // The limit comes from the track count in the header: track 36 is out of bounds in a
            // 35-track image although the sector map goes on.
            sector(c.tracks + 1, 0, 66);
        }
    }
    // The fourth byte differs from the accepted header. The length is that of a 35-track X64, so
    // the signature alone decides.
    Bytes bad = {0x43, 0x15, 0x41, 0x65, 1, 2, 1, 35, 1};
    bad.resize(64 + kD64, 0);
    write_bytes(path("bad.x64"), bad);
    EXPECT_EQ(open_image(path("bad.x64")), -1);
}

class DiskImageTools : public DiskImage {
protected:
    void SetUp() override
    {
        // The base part runs first because TearDown also follows a skipped test and needs the
        // fields set.
        DiskImage::SetUp();
        if (testenv_run({"cc1541", "-h"}) < 0 ||
            testenv_run({"sh", "-c", "command -v cc1541 cbmconvert"}) != 0) {
            GTEST_SKIP() << "cc1541 or cbmconvert missing";
        }
    }

    // A program file of the given number of blocks on disk.
    std::string make_prg(const std::string &name, size_t bytes)
    {
        // The size is in bytes and must be at least 2 for the load address written below. Callers
        // pass multiples of 254, the data part of a block.
        Bytes prg(bytes);
        // The fixed start value gives the same content on every run. The generator's upper bits
        // are used because its low bits repeat after a short period.
        uint32_t x = 12345;
        for (BYTE &b : prg) {
            x = x * 1103515245u + 12345u;
            b = static_cast<BYTE>(x >> 16);
        }
        prg[0] = 0x01;
        prg[1] = 0x08;
        write_bytes(path(name), prg);
        return path(name);
    }
};

TEST_F(DiskImageTools, ImagesOfOtherToolsReadTheirFiles)
{
    struct Case {
        const char *name;
        std::vector<std::string> command;
        size_t prg_size;
        int type;
        int tracks;
        unsigned int dir_track, dir_sector;
    };
    // Sizes of 254 * n fill n blocks exactly. 740 blocks need the 40-track image, as 35 tracks
    // have 683, and 1000 blocks on a D71 have to go on to the second side. The directory starts at
    // 18/1, on the D81 at 40/3.
    const Case cases[] = {
        {"cc.d64", {"cc1541", "-q", "-f", "data", "-w", "big.prg", "cc.d64"}, 254 * 300, 1541, 35,
         18, 1},
        {"cc40.d64", {"cc1541", "-q", "-4", "-f", "data", "-w", "big.prg", "cc40.d64"}, 254 * 740,
         1541, 40, 18, 1},
        {"cc.d71", {"cc1541", "-q", "-f", "data", "-w", "big.prg", "cc.d71"}, 254 * 1000, 1571,
         70, 18, 1},
        {"cc.d81", {"cc1541", "-q", "-f", "data", "-w", "big.prg", "cc.d81"}, 254 * 1500, 1581,
         80, 40, 3},
        {"cv.d64", {"cbmconvert", "-v0", "-D4", "cv.d64", "big.prg"}, 254 * 300, 1541, 35, 18, 1},
        {"cv.d71", {"cbmconvert", "-v0", "-D7", "cv.d71", "big.prg"}, 254 * 1000, 1571, 70, 18,
         1},
        {"cv.d81", {"cbmconvert", "-v0", "-D8", "cv.d81", "big.prg"}, 254 * 1500, 1581, 80, 40,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes prg = read_bytes(make_prg("big.prg", c.prg_size));
        ASSERT_EQ(testenv_run(c.command, dir_), 0);
        ASSERT_EQ(open_image(path(c.name)), 0);
        EXPECT_EQ(image_.type, c.type);
        EXPECT_EQ(image_.tracks, c.tracks);
        Bytes dir = sector(c.dir_track, c.dir_sector);
        // The first directory entry has the file type in byte 2 and the first track and sector in
        // bytes 3 and 4. The mask drops the flag bits above the type, and 2 means PRG.
        ASSERT_EQ(dir[2] & 7, 2) << "a PRG entry";
        Bytes content = file_chain(dir[3], dir[4]);
        EXPECT_EQ(content.size(), prg.size());
        EXPECT_TRUE(content == prg) << "the file reads back through its chain";
        diskimage_close(&image_);
    }
}

// Every sector of a cc1541 G64 decodes to the bytes of the D64 it was made from.
TEST_F(DiskImageTools, Cc1541G64MatchesItsD64)
{
    make_prg("f.prg", 254 * 200);
    // One run writes both files from the same program, which makes the D64 the reference for the
    // G64.
    ASSERT_EQ(testenv_run({"cc1541", "-q", "-g", "f.g64", "-w", "f.prg", "f.d64"}, dir_), 0);
    ASSERT_EQ(open_image(path("f.d64")), 0);
    // Filled by track and then sector; the counter n below walks through it in the same order.
    std::vector<Bytes> d64;
    for (unsigned int t = 1; t <= 35; t++) {
        for (int s = 0; s < diskimage_sector_per_track(1541, t); s++) {
            d64.push_back(sector(t, static_cast<unsigned int>(s)));
        }
    }
    // Without a GCR buffer a sector is found through the file; with one the whole image is loaded
    // at opening. Both ways must give the same bytes.
    for (bool with_gcr : {false, true}) {
        SCOPED_TRACE(with_gcr);
        ASSERT_EQ(open_image(path("f.g64"), 0, with_gcr), 0);
        EXPECT_EQ(image_.type, 100);
        EXPECT_EQ(image_.tracks, 35);
        EXPECT_EQ(image_.g64_max_track_size, 7692u);
        size_t n = 0;
        for (unsigned int t = 1; t <= 35; t++) {
            for (int s = 0; s < diskimage_sector_per_track(1541, t); s++) {
                ASSERT_TRUE(sector(t, static_cast<unsigned int>(s)) == d64[n++]) << t << "/" << s;
            }
        }
        // On a G64 a sector that is not there gives -1, not 66. Track 18 has sectors 0 to 18, so
        // 19 is the first one too many.
        sector(36, 0, -1);
        sector(0, 0, -1);
        sector(18, 19, -1);
        if (with_gcr) {
            EXPECT_EQ(gcr_->track_size[0], 7692u);
            EXPECT_EQ(gcr_->speed_zone[0], 3);
            // Speed zones are kept per byte of a track, with GCR_MAX_TRACK_SIZE entries for a
            // track. This is byte 100 of track 35, in the slowest zone.
            EXPECT_EQ(gcr_->speed_zone[34 * GCR_MAX_TRACK_SIZE + 100], 0);
        }
    }
    EXPECT_NE(log_text().find("GCR disk image recognised: " + path("f.g64") + ".\n"),
              std::string::npos);
}

// A sector rewritten in a G64 reads back; outside its track's record nothing
// changes and the record keeps the file's own size.
TEST_F(DiskImageTools, G64SectorRewriteStaysInsideItsRecord)
{
    make_prg("f.prg", 254 * 50);
    ASSERT_EQ(testenv_run({"cc1541", "-q", "-g", "cc.g64", "-w", "f.prg", "f.d64"}, dir_), 0);
    ASSERT_EQ(diskimage_create(path("own.g64").c_str(), 100), 0);
    // The two files have different record sizes, a maximum of 7692 in one and 7928 in the other,
    // so a size taken as fixed would fail on one of them.
    for (const char *name : {"cc.g64", "own.g64"}) {
        for (bool with_gcr : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (with_gcr ? " with gcr" : ""));
            // The change is made to a copy; the untouched file is needed at the end to compare the
            // neighbours.
            std::string file = path(std::string("copy-") + name);
            write_bytes(file, read_bytes(path(name)));
            Bytes before = read_bytes(file);
            ASSERT_EQ(open_image(file, 0, with_gcr), 0);
            const unsigned int track = 20, sec = 5;
            Bytes data(256);
            for (int i = 0; i < 256; i++) {
                data[i] = static_cast<BYTE>(i * 3 + 1);
            }
            ASSERT_EQ(diskimage_write_sector(&image_, data.data(), track, sec), 0);
            EXPECT_EQ(sector(track, sec), data);
            const unsigned int max = image_.g64_max_track_size;
            ASSERT_EQ(diskimage_close(&image_), 0);

            Bytes after = read_bytes(file);
            ASSERT_EQ(after.size(), before.size());
            // Entry of track 20 in the offset table, at 12 + 8 * 19 = 164.
            uint32_t offset = get32(before, 12 + 8 * (track - 1));
            size_t changed_first = after.size(), changed_last = 0;
            for (size_t i = 0; i < after.size(); i++) {
                if (after[i] != before[i]) {
                    changed_first = std::min(changed_first, i);
                    changed_last = i;
                }
            }
            // The two bytes at the offset are the length field. Changes may lie in the max bytes
            // after it, which rules out both this length and the next record.
            EXPECT_GE(changed_first, offset + 2);
            EXPECT_LT(changed_last, offset + 2 + max);
            EXPECT_EQ(after[offset] | after[offset + 1] << 8,
                      before[offset] | before[offset + 1] << 8);

            // A fresh open reads the sector from the file and not from anything kept in memory.
            ASSERT_EQ(open_image(file, 0, with_gcr), 0);
            EXPECT_EQ(sector(track, sec), data);
            Bytes neighbour = sector(track, sec + 1);
            Bytes next_track = sector(track + 1, 0);
            diskimage_close(&image_);
            ASSERT_EQ(open_image(path(name)), 0);
            EXPECT_EQ(sector(track, sec + 1), neighbour);
            EXPECT_EQ(sector(track + 1, 0), next_track);
            diskimage_close(&image_);
        }
    }
}

TEST_F(DiskImage, CreatedImages)
{
    struct Case {
        int type;
        size_t length;
        int open_type;
        int tracks;
    };
    // The X64 is 64 + 174848 bytes. The G64 has 12 + 84 * 8 = 684 bytes of header and tables, then
    // 42 records of 2 + 7928 bytes.
    const Case cases[] = {
        {1541, 174848, 1541, 35}, {1571, 349696, 1571, 70},  {1581, 819200, 1581, 80},
        {8050, 533248, 8050, 77}, {8250, 1066496, 8250, 154}, {0, 174912, 0, 35},
        {100, 684 + 42 * 7930, 100, 42},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string file = path("new-" + std::to_string(c.type));
        ASSERT_EQ(diskimage_create(file.c_str(), c.type), 0);
        EXPECT_EQ(read_file(file).size(), c.length);
        ASSERT_EQ(open_image(file), 0);
        EXPECT_EQ(image_.type, c.open_type);
        EXPECT_EQ(image_.tracks, c.tracks);
        diskimage_close(&image_);
    }
    ASSERT_EQ(diskimage_create(path("t.tap").c_str(), 1531), 0);
    // The number 4 in the low byte at offset 16 is the count of data bytes, and four zeros follow
    // as the data. The text contains zero bytes, so the string is built with an explicit length.
    const char expected_tap[24] = {'C', '6', '4', '-', 'T', 'A', 'P', 'E', '-', 'R', 'A', 'W',
                                   1,   0,   0,   0,   4,   0,   0,   0,   0,   0,   0,   0};
    EXPECT_EQ(read_file(path("t.tap")), std::string(expected_tap, 24));

    EXPECT_EQ(diskimage_create(path("x.bad").c_str(), 1234), -1);
    EXPECT_FALSE(exists(path("x.bad")));
    EXPECT_NE(log_text().find("Wrong image type.  Cannot create disk image."), std::string::npos);

    // No temporary file is left beside the images.
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        EXPECT_EQ(std::string(e->d_name).find(".new"), std::string::npos) << e->d_name;
    }
    closedir(d);
}

// A new G64: 84 slots, every track of its zone's size, every sector zero
// with the ID $A0 $A0.
TEST_F(DiskImage, CreatedG64Layout)
{
    ASSERT_EQ(diskimage_create(path("new.g64").c_str(), 100), 0);
    Bytes file = read_bytes(path("new.g64"));
    ASSERT_EQ(file.size(), 684u + 42 * 7930);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "GCR-1541");
    EXPECT_EQ(file[8], 0);
    EXPECT_EQ(file[9], 84);
    EXPECT_EQ(file[10] | file[11] << 8, 7928);
    for (unsigned int t = 1; t <= 42; t++) {
        EXPECT_EQ(get32(file, 12 + 8 * (t - 1)), 684 + 7930 * (t - 1));
        // The slot between two whole tracks is a half track and has no record.
        EXPECT_EQ(get32(file, 12 + 8 * (t - 1) + 4), 0u);
        // The speed table follows 84 offsets of 4 bytes, at 12 + 336.
        EXPECT_EQ(get32(file, 12 + 336 + 8 * (t - 1)),
                  static_cast<uint32_t>(diskimage_speed_map_1541(t - 1)));
    }
    ASSERT_EQ(open_image(path("new.g64"), 0, true), 0);
    const unsigned int sizes[] = {7692, 7142, 6666, 6250};
    for (unsigned int t = 1; t <= 42; t++) {
        BYTE *track = gcr_->data + (t - 1) * GCR_MAX_TRACK_SIZE;
        // Sizes are listed from the fastest zone down, so zone 3 takes index 0 with 7692 bytes and
        // zone 0 takes index 3 with 6250.
        EXPECT_EQ(gcr_->track_size[t - 1], sizes[3 - diskimage_speed_map_1541(t - 1)]);
        for (int s = 0; s < diskimage_sector_per_track(1541, t); s++) {
            EXPECT_EQ(sector(t, static_cast<unsigned int>(s)), Bytes(256, 0)) << t << "/" << s;
            BYTE *after = gcr_find_sector_header(t, static_cast<unsigned int>(s), track,
                                                 gcr_->track_size[t - 1]);
            ASSERT_NE(after, nullptr);
            BYTE ids[4];
            // Five GCR bytes decode to four plain ones, of which the first two are the disk ID.
            gcr_convert_gcr_to_4bytes(after, ids);
            EXPECT_EQ(ids[0], 0xa0);
            EXPECT_EQ(ids[1], 0xa0);
        }
    }
}

TEST_F(DiskImage, FailedCreationKeepsTheFile)
{
    testenv_write_file(path("keep.d81"), "precious");
    // Writes fail past 100000 bytes.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Just the soft limit is lowered; the hard limit stays, so the old value can be set again
    // afterwards.
    struct rlimit limit = old_limit;
    limit.rlim_cur = 100000;
    // By default the signal for an oversized file ends the process. Ignored, it lets the write
    // fail with an error that the creating code can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Both images are larger than the limit, 819200 and 333744 bytes. The results are kept and
    // checked after the limit is lifted, so that the checks do not run under it.
    int rc_d81 = diskimage_create(path("keep.d81").c_str(), 1581);
    int rc_g64 = diskimage_create(path("keep.d81").c_str(), 100);
    // The limit goes first: with the old handler back and the limit still on, a large write could
    // end the test program.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc_d81, -1);
    EXPECT_EQ(rc_g64, -1);
    EXPECT_EQ(read_file(path("keep.d81")), "precious");
    EXPECT_NE(log_text().find("Cannot seek to end of disk image `" + path("keep.d81") + "'."),
              std::string::npos);
    EXPECT_NE(log_text().find("Cannot write track data."), std::string::npos);

    EXPECT_EQ(diskimage_create(path("nodir/new.d64").c_str(), 1541), -1);
    EXPECT_NE(log_text().find("Cannot create disk image `" + path("nodir/new.d64") + "'."),
              std::string::npos);
    // A directory of that name stays.
    ASSERT_EQ(mkdir(path("adir.d64").c_str(), 0700), 0);
    EXPECT_EQ(diskimage_create(path("adir.d64").c_str(), 1541), -1);
    struct stat st;
    ASSERT_EQ(stat(path("adir.d64").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent *e = readdir(d)) {
        entries += e->d_name[0] != '.';
    }
    closedir(d);
    // A leftover temporary file from one of the failed attempts would raise this count.
    EXPECT_EQ(entries, 2) << "only keep.d81 and adir.d64";
}

// Malformed G64 files are refused with a message, never read out of bounds.
TEST_F(DiskImage, HostileG64)
{
    struct Case {
        const char *what;
        Bytes file;
        int rc_plain;    // diskimage_open without a GCR image
        int rc_gcr;      // with one (the whole image is loaded)
        int rc_read;     // reading 1/0 after a plain open
        const char *logged;
    };
    // Takes the file by value, so a case changes its own copy and the good file stays as it is for
    // the next.
    auto with = [](Bytes f, auto change) {
        change(f);
        return f;
    };
    const Bytes good = g64_file(70, 7928, {{1, 7000}, {2, 7000}});
    // With 70 slots the record of track 1 starts at 572, its length field first.
    const size_t rec1 = 12 + 70 * 8;
    // A plain open checks header and tables, so a bad record shows up when its track is read, or
    // when the whole image is loaded. With "record cut" the last 4000 bytes belong to track 2:
    // reading track 1 works, loading everything fails. A bad speed map likewise does not disturb
    // the plain sector read.
    const Case cases[] = {
        {"good", good, 0, 0, 0, "GCR disk image recognised: "},
        {"cc1541 maximum", g64_file(70, 7692, {{1, 7692}}), 0, 0, 0, "GCR disk image"},
        {"maximum too large", g64_file(70, 7929, {{1, 7000}}), -1, -1, 0,
         "Import GCR: Invalid track field number 7929."},
        {"version 1", g64_file(70, 7928, {{1, 7000}}, 1), -1, -1, 0,
         "Import GCR: Unknown GCR image version 1."},
        {"69 slots", g64_file(69, 7928, {{1, 7000}}), -1, -1, 0,
         "Import GCR: Invalid number of tracks (69)."},
        {"85 slots", g64_file(85, 7928, {{1, 7000}}), -1, -1, 0,
         "Import GCR: Invalid number of tracks (85)."},
        {"tables cut", Bytes(good.begin(), good.begin() + 300), -1, -1, 0,
         "do not fit in the file"},
        {"header cut", Bytes(good.begin(), good.begin() + 20), -1, -1, 0,
         "Cannot read image header."},
        {"odd slots", g64_file(71, 7928, {{1, 7000}, {35, 7000}}), 0, 0, 0, "GCR disk image"},
        {"length 0", with(good, [&](Bytes &f) { f[rec1] = 0; f[rec1 + 1] = 0; }), 0, -1, -1,
         "Track field length 0 is not supported."},
        {"length 4999", with(good, [&](Bytes &f) { f[rec1] = 4999 & 255; f[rec1 + 1] = 4999 >> 8; }),
         0, -1, -1, "Track field length 4999 is not supported."},
        {"length 7929", with(good, [&](Bytes &f) { f[rec1] = 7929 & 255; f[rec1 + 1] = 7929 >> 8; }),
         0, -1, -1, "Track field length 7929 is not supported."},
        {"offset past the end", with(good, [&](Bytes &f) { put32(f, 12, 0x7fffff00); }), 0, -1, -1,
         "Could not read GCR disk image."},
        {"offset into the tables", with(good, [&](Bytes &f) { put32(f, 12, 20); }), 0, -1, -1,
         "Could not read GCR disk image."},
        {"record cut", Bytes(good.begin(), good.end() - 4000), 0, -1, 0,
         "Could not read GCR disk image."},
        {"speed map past the end", with(good, [&](Bytes &f) { put32(f, 12 + 280, 0x100000); }), 0,
         -1, 0, "Could not read GCR disk image."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("h.g64");
        write_bytes(file, c.file);
        // The mark is set before both opens, so the message may come from either of them.
        size_t mark = log_text().size();
        EXPECT_EQ(open_image(file), c.rc_plain);
        if (c.rc_plain == 0) {
            Bytes buf(256);
            EXPECT_EQ(diskimage_read_sector(&image_, buf.data(), 1, 0), c.rc_read);
            if (c.rc_read == 0) {
                EXPECT_EQ(buf[0], 1);
                EXPECT_EQ(buf[255], 0);
            }
            diskimage_close(&image_);
        }
        EXPECT_EQ(open_image(file, 0, true), c.rc_gcr);
        EXPECT_NE(log_text().substr(mark).find(c.logged), std::string::npos) << log_text().substr(mark);
        if (c.rc_gcr == 0) {
            // Two slots make one track, and an odd one at the end is dropped: 71 slots give 35
            // tracks.
            EXPECT_EQ(image_.tracks, static_cast<int>(c.file[9] / 2));
            Bytes buf(256);
            EXPECT_EQ(diskimage_read_sector(&image_, buf.data(), 1, 0), 0);
            diskimage_close(&image_);
        }
    }
}

// The speed table follows the offset table of the slot count in the header.
TEST_F(DiskImage, G64SpeedTables)
{
    // 71 slots move the speed table by 4 bytes, from 292 to 296, which a table position fixed for
    // 70 or 84 slots would miss.
    for (unsigned int slots : {70u, 71u, 84u}) {
        SCOPED_TRACE(slots);
        Bytes file = g64_file(slots, 7928, {{1, 6000}, {2, 6000}});
        put32(file, 12 + 4 * slots, 1);       // track 1: zone 1
        size_t map_at = file.size();
        // A small entry is the zone of the whole track, while a larger one is the file offset of a
        // map with a zone for each byte.
        put32(file, 12 + 4 * slots + 8, static_cast<uint32_t>(map_at));  // track 2: a map
        // A map byte holds four zones of two bits, highest bits first: 0x1b is 00 01 10 11. The
        // 1500 bytes thus cover the 6000 bytes of the track.
        Bytes map(1500, 0x1b);  // zones 0, 1, 2, 3 repeated
        file.insert(file.end(), map.begin(), map.end());
        write_bytes(path("s.g64"), file);
        ASSERT_EQ(open_image(path("s.g64"), 0, true), 0);
        EXPECT_EQ(image_.tracks, static_cast<int>(slots / 2));
        EXPECT_EQ(gcr_->speed_zone[0], 1);
        EXPECT_EQ(gcr_->speed_zone[7927], 1);
        const BYTE *zones2 = gcr_->speed_zone + GCR_MAX_TRACK_SIZE;
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(zones2[i], i % 4) << i;
        }
        EXPECT_EQ(zones2[5999], 3);
        // Track 3 has no record and is loaded as 6250 bytes of 0xff.
        EXPECT_EQ(gcr_->track_size[2], 6250u);
        EXPECT_EQ(gcr_->data[2 * GCR_MAX_TRACK_SIZE], 0xff);
    }
}

TEST_F(DiskImage, G64TrackWriting)
{
    const unsigned int max = 7692;
    Bytes file = g64_file(70, max, {{1, 7000}});
    write_bytes(path("t.g64"), file);
    ASSERT_EQ(open_image(path("t.g64")), 0);
    Bytes track(GCR_MAX_TRACK_SIZE, 0);
    for (size_t i = 0; i < track.size(); i++) {
        track[i] = static_cast<BYTE>(i * 5);
    }
    Bytes zones(GCR_MAX_TRACK_SIZE, 2);

    // Track 3 has no record yet: it goes at the end, with its table entries.
    ASSERT_EQ(diskimage_write_track(&image_, 3, 7100, zones.data(), track.data()), 0);
    Bytes after = read_bytes(path("t.g64"));
    ASSERT_EQ(after.size(), file.size() + 2 + max);
    // Track 3 has its offset at 12 + 16 = 28. The new record starts where the old file ended, at
    // 572 + 7694 = 8266.
    EXPECT_EQ(get32(after, 12 + 16), file.size());
    EXPECT_EQ(get32(after, 12 + 280 + 16), 2u);
    EXPECT_TRUE(Bytes(after.begin(), after.begin() + 12 + 16) ==
                Bytes(file.begin(), file.begin() + 12 + 16));
    EXPECT_TRUE(Bytes(after.begin() + 12 + 280 + 20, after.begin() + file.size()) ==
                Bytes(file.begin() + 12 + 280 + 20, file.end()));
    BYTE back[GCR_MAX_TRACK_SIZE];
    int size = 0;
    ASSERT_EQ(diskimage_read_track_g64(&image_, 3, back, &size), 0);
    EXPECT_EQ(size, 7100);
    EXPECT_EQ(std::memcmp(back, track.data(), 7100), 0);
    EXPECT_EQ(after[file.size() + 2 + 7100], 0) << "bytes past the length are zero";

    // A present track: the record is rewritten in place, up to the file's maximum.
    ASSERT_EQ(diskimage_write_track(&image_, 1, 7692, nullptr, track.data()), 0);
    Bytes again = read_bytes(path("t.g64"));
    ASSERT_EQ(again.size(), after.size());
    size_t rec1 = 12 + 70 * 8;
    EXPECT_EQ(again[rec1] | again[rec1 + 1] << 8, 7692);
    // What follows the first record must stay as it was, the record of track 3 included.
    EXPECT_TRUE(Bytes(again.begin() + rec1 + 2 + max, again.end()) ==
                Bytes(after.begin() + rec1 + 2 + max, after.end()));

    // Unformatted reads.
    ASSERT_EQ(diskimage_read_track_g64(&image_, 2, back, &size), 0);
    EXPECT_EQ(size, 6250);
    EXPECT_EQ(back[0], 0xff);
    // The filler goes on past the reported 6250 bytes to the end of the buffer.
    EXPECT_EQ(back[7927], 0xff);

    struct Refusal {
        unsigned int track;
        int size;
        bool mixed_zones;
        const char *message;
    };
    // With 70 slots the tracks are 1 to 35, so 36 and 0 have no table entry. 7693 is one more than
    // the maximum in this file's header, which counts here rather than the size of the buffer.
    const Refusal refusals[] = {
        {36, 7000, false, "Could not extend GCR disk image."},
        {0, 7000, false, "Could not extend GCR disk image."},
        {1, 7693, false, "Track field length 7693 is not supported."},
        {1, 7000, true, "Saving different speed zones is not supported yet."},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        Bytes z = zones;
        if (r.mixed_zones) {
            // The odd zone sits at the last of the 7000 bytes, so it is noticed only if the zones
            // are compared to the very end.
            z[6999] = 1;
        }
        size_t mark = log_text().size();
        EXPECT_EQ(diskimage_write_track(&image_, r.track, r.size, z.data(), track.data()), -1);
        EXPECT_NE(log_text().substr(mark).find(r.message), std::string::npos);
    }
    EXPECT_TRUE(read_bytes(path("t.g64")) == again);

    // A speed map cannot be written back.
    diskimage_close(&image_);
    // The entry points to a map inside the file, so the image opens normally and it is the write
    // that gets refused.
    put32(file, 12 + 280, static_cast<uint32_t>(file.size() - 100));
    write_bytes(path("m.g64"), file);
    ASSERT_EQ(open_image(path("m.g64")), 0);
    EXPECT_EQ(diskimage_write_track(&image_, 1, 7000, zones.data(), track.data()), -1);
    EXPECT_NE(log_text().find("Adding new speed zones is not supported yet."), std::string::npos);
    diskimage_close(&image_);

    ASSERT_EQ(open_image(path("t.g64"), 1), 0);
    EXPECT_EQ(diskimage_write_track(&image_, 1, 7000, nullptr, track.data()), -1);
}

TEST_F(DiskImage, GzipPackedD64IsRepackedWithTheChange)
{
    if (testenv_run({"gzip", "--version"}) != 0) {
        GTEST_SKIP() << "gzip missing";
    }
    write_bytes(path("disk.d64"), stamped(683));
    // The third argument names the file that takes the output, so the unpacked original stays
    // beside the packed one.
    ASSERT_EQ(testenv_run({"gzip", "-c", path("disk.d64")}, "", path("disk.d64.gz")), 0);
    ASSERT_EQ(open_image(path("disk.d64.gz")), 0);
    EXPECT_EQ(image_.type, 1541);
    // Unlike the zip archive above, a gzip file stays writable.
    EXPECT_EQ(image_.read_only, 0);
    EXPECT_EQ(stamp_of(sector(18, 0).data()), 357u);
    Bytes data(256, 0x77);
    ASSERT_EQ(diskimage_write_sector(&image_, data.data(), 18, 1), 0);
    // The file is repacked when the image is closed, so the packed file may be examined only after
    // this.
    ASSERT_EQ(diskimage_close(&image_), 0);

    ASSERT_EQ(testenv_run({"gzip", "-cd", path("disk.d64.gz")}, "", path("out.d64")), 0);
    Bytes expected = stamped(683);
    // 18/1 is block 358; the rest of the unpacked file must equal the original.
    std::memcpy(expected.data() + 358 * 256, data.data(), 256);
    EXPECT_TRUE(read_bytes(path("out.d64")) == expected);
    EXPECT_FALSE(exists(path("disk.d64.BAK")));
    EXPECT_FALSE(exists(path("disk.d64.gz.BAK")));
}

}  // namespace
