// The disk side of the test drive DOS run on the drive core: the "$" listing
// and files read through the GCR track image, files written back into the
// D64/D71 with their directory entry and BAM, and the DOS error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drive/drive_fixture.h"
#include "peripherals/disk/vdrive_fixture.h"

namespace {

constexpr WORD READY = 0x0220;
constexpr WORD REQUEST = 0x0221;
constexpr WORD COUNT = 0x0222;
constexpr WORD WINDOW = 0x0223;
constexpr WORD RESULT = 0x0224;
constexpr WORD OPENC = 0x0225;
constexpr WORD WERRS = 0x0226;
constexpr WORD IFLAGS = 0x0227;
constexpr WORD BYTES = 0x0280;
constexpr WORD NAMEBUF = 0x0200;
constexpr WORD NAMELEN = 0x0210;
constexpr WORD SA = 0x0211;

struct Outcome {
    Bytes bytes;
    int error = -1;  // DOSERR, -1 when the request never finished
    bool open_failed = false;
    int write_errors = 0;
};

// Sectors of a track as a 1541 (and each side of a 1571) lays them out.
int sectors_of(int track)
{
    const int t = track > 35 ? track - 35 : track;
    return t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17;
}

long sector_offset(int track, int sector)
{
    long blocks = 0;
    for (int t = 1; t < track; t++) {
        blocks += sectors_of(t);
    }
    return (blocks + sector) * 256;
}

// A file's blocks, followed through the image's own bytes.
std::vector<std::pair<int, int>> chain_of(const Bytes &image, int track, int sector)
{
    std::vector<std::pair<int, int>> blocks;
    while (track != 0 && blocks.size() < 1400) {
        blocks.emplace_back(track, sector);
        const long at = sector_offset(track, sector);
        track = image[static_cast<size_t>(at)];
        sector = image[static_cast<size_t>(at + 1)];
    }
    return blocks;
}

// The blocks of the file named in the directory, or none.
std::vector<std::pair<int, int>> file_blocks(const Bytes &image, const std::string &name)
{
    for (const auto &d : chain_of(image, 18, 1)) {
        const BYTE *dir = image.data() + sector_offset(d.first, d.second);
        for (int i = 0; i < 8; i++) {
            const BYTE *e = dir + 32 * i;
            std::string padded = name;
            padded.resize(16, '\xa0');
            if (e[2] != 0 && std::memcmp(e + 5, padded.data(), 16) == 0) {
                return chain_of(image, e[3], e[4]);
            }
        }
    }
    return {};
}

// Whether the BAM at track 18 sector 0 marks the block free.
bool bam_free(const Bytes &image, int track, int sector)
{
    const long bam = sector_offset(18, 0);
    long entry;
    if (track <= 35) {
        entry = bam + 4 * track + 1;
    } else {
        entry = sector_offset(53, 0) + 3 * (track - 36);
    }
    return (image[static_cast<size_t>(entry + sector / 8)] >> (sector % 8)) & 1;
}

Bytes pattern(size_t size, unsigned seed)
{
    Bytes b(size);
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<BYTE>(x >> 16);
    }
    return b;
}

class DosDiskTest : public DriveFixture {
protected:
    diskimage_t *image = nullptr;
    std::string image_path;

    BYTE *ram() { return drive_context[0].drive_ram; }

    void boot(bool is1571 = false)
    {
        const std::string roms = ZEKO_TEST_ROM_DIR;
        write_rom("dos1541", testenv_read_file(roms + "/dosdisk_test"));
        write_rom("dos1571", testenv_read_file(roms + "/dosdisk_test71"));
        drive_init(985248, 1022730);
        if (is1571) {
            ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 0), 0);
        }
    }
    void attach(const std::string &path, bool read_only = false)
    {
        image_path = path;
        image = open_image(path);
        ASSERT_NE(image, nullptr);
        if (read_only) {
            image->read_only = 1;
        }
        ASSERT_EQ(drive_attach_image(image, 8), 0);
    }
    // Writes the current track back and takes the disk out.
    void detach()
    {
        drive_detach_image(image, 8);
        diskimage_close(image);
        std::free(image);
        images.clear();
        image = nullptr;
    }
    // Runs the drive in steps of 2000 cycles until done() or the limit.
    template <typename F>
    bool run_until(F done, long limit = 40000000)
    {
        for (long spent = 0; spent < limit; spent += 2000) {
            if (done()) {
                return true;
            }
            maincpu_clk += 2000;
            drivecpu_execute(&drive_context[0], maincpu_clk);
        }
        return done();
    }
    Outcome request(const std::string &name, int sa, const Bytes &data = {})
    {
        Outcome out;
        if (!run_until([&] { return ram()[READY] == 1; })) {
            ADD_FAILURE() << "disk_init did not return";
            return out;
        }
        std::memcpy(ram() + NAMEBUF, name.data(), name.size());
        ram()[NAMELEN] = static_cast<BYTE>(name.size());
        ram()[SA] = static_cast<BYTE>(sa);
        ram()[REQUEST] = sa == 0 ? 1 : 2;
        size_t sent = 0;
        const bool finished = run_until([&] {
            if (ram()[WINDOW] == 1) {
                out.bytes.insert(out.bytes.end(), ram() + BYTES, ram() + BYTES + ram()[COUNT]);
                ram()[WINDOW] = 0;
            } else if (ram()[WINDOW] == 2) {
                const size_t n = std::min<size_t>(128, data.size() - sent);
                std::copy_n(data.begin() + static_cast<long>(sent), n, ram() + BYTES);
                sent += n;
                ram()[COUNT] = static_cast<BYTE>(n);
                ram()[WINDOW] = 0;
            }
            return ram()[REQUEST] == 0;
        });
        if (!finished) {
            ADD_FAILURE() << "request " << name << " did not finish";
            return out;
        }
        out.error = ram()[RESULT];
        out.open_failed = ram()[OPENC] != 0;
        out.write_errors = ram()[WERRS];
        // Every call returned with interrupts enabled, as they were.
        EXPECT_EQ(ram()[IFLAGS], 0) << name;
        return out;
    }
    // A D64 (or D71) made by cc1541 with the arguments given before the image.
    std::string make_disk(const std::string &name, const std::string &args)
    {
        const std::string path = testenv_dir() + "/" + name;
        std::remove(path.c_str());
        const std::string cmd = "cc1541 -q -n 'zeko disk' -i zk " + args + " " + path + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }
    std::string host_file(const std::string &name, const Bytes &data)
    {
        const std::string path = testenv_dir() + "/" + name;
        vd_write_file(path, data);
        return path;
    }
    // The same request answered by the virtual drive on the image file.
    Bytes vdrive_load(const std::string &path, const std::string &name)
    {
        VdriveImage img(path, 1);
        EXPECT_NE(img.vd, nullptr);
        if (img.vd == nullptr) {
            return {};
        }
        return vd_load(img.vd, name);
    }
};

// Three PRGs across all four speed zones, a SEQ and a locked file.
class DosDiskReadTest : public DosDiskTest {
protected:
    Bytes small = pattern(700, 1);    // 3 blocks on track 17
    Bytes middle = pattern(9000, 2);  // 36 blocks from track 24 (zones 2 and 1)
    Bytes far = pattern(5200, 3);     // 21 blocks from track 31 (zone 0) on
    Bytes seq = pattern(300, 4);

    void SetUp() override
    {
        DosDiskTest::SetUp();
        const std::string args = "-f small -w " + host_file("small.prg", small) + " -r 24 -f middle -w " +
                                 host_file("middle.prg", middle) + " -r 31 -f far -w " +
                                 host_file("far.prg", far) + " -T SEQ -f notes -w " +
                                 host_file("notes.seq", seq) + " -P -f kept -w " +
                                 host_file("kept.prg", pattern(10, 5));
        disk = make_disk("read.d64", args);
        boot();
        attach(disk);
    }
    std::string disk;
};

TEST_F(DosDiskReadTest, ListingIsTheOneTheDriveMakes)
{
    Outcome out = request("$", 0);
    EXPECT_EQ(out.error, 0);
    EXPECT_FALSE(out.open_failed);
    Bytes expected = vdrive_load(disk, "$");
    ASSERT_GT(expected.size(), 32u * 6);
    EXPECT_EQ(out.bytes, expected);
    // Load address, then the header line in reverse with name and ID.
    const std::string head(out.bytes.begin(), out.bytes.begin() + 32);
    EXPECT_EQ(head.substr(0, 8), std::string("\x01\x04\x01\x01\x00\x00\x12\"", 8));
    EXPECT_EQ(head.substr(8, 18), "ZEKO DISK       \" ");
    // The motor and the LED are off again once the last byte is out.
    EXPECT_EQ(drive[0].byte_ready_active & 4, 0);
    EXPECT_EQ(drive[0].led_status, 0);
}

TEST_F(DosDiskReadTest, FilesReadBackWhateverTheirZone)
{
    struct Case {
        const char *name;
        const char *file;
        const Bytes *data;
    };
    const Case cases[] = {
        {"SMALL", "SMALL", &small},
        {"MIDDLE", "MIDDLE", &middle},
        {"FAR", "FAR", &far},
        {"MID*", "MIDDLE", &middle},
        {"NOTES", "NOTES", &seq},  // any file type is read
        {"F?R", "FAR", &far},
    };
    const Bytes bytes = vd_read_file(disk);
    int zones = 0;  // bit z: a block in speed zone z was read
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto blocks = file_blocks(bytes, c.file);
        ASSERT_FALSE(blocks.empty());
        for (const auto &b : blocks) {
            zones |= 1 << (b.first <= 17 ? 3 : b.first <= 24 ? 2 : b.first <= 30 ? 1 : 0);
        }
        Outcome out = request(c.name, 0);
        EXPECT_EQ(out.error, 0);
        EXPECT_FALSE(out.open_failed);
        EXPECT_EQ(out.bytes, *c.data);
        // The head ends on the file's last block, in that track's zone.
        const int last = blocks.back().first;
        EXPECT_EQ(drive[0].current_half_track, 2 * last);
        EXPECT_EQ(drive[0].rotation_table_ptr,
                  drive[0].rotation_table[last <= 17 ? 3 : last <= 24 ? 2 : last <= 30 ? 1 : 0]);
    }
    EXPECT_EQ(zones, 15);
}

TEST_F(DosDiskReadTest, NamesNotOnTheDiskGiveFileNotFound)
{
    for (const char *name : {"NOPE", "SMAL", "SMALLER", "?MALLX", "FAX*"}) {
        SCOPED_TRACE(name);
        Outcome out = request(name, 0);
        EXPECT_EQ(out.error, 62);
        EXPECT_TRUE(out.open_failed);
        EXPECT_TRUE(out.bytes.empty());
    }
    // The drive still works after the errors.
    EXPECT_EQ(request("SMALL", 0).bytes, small);
}

TEST_F(DosDiskTest, DamagedSectorsGiveTheirReadErrors)
{
    // The file's second block carries the error in the image's error bytes.
    const Bytes data = pattern(1000, 7);
    const std::string plain = make_disk("plain.d64", "-f damaged -w " + host_file("d.prg", data));
    const Bytes bytes = vd_read_file(plain);
    const long dir = sector_offset(18, 1);
    const auto file = chain_of(bytes, bytes[static_cast<size_t>(dir + 3)], bytes[static_cast<size_t>(dir + 4)]);
    ASSERT_EQ(file.size(), 4u);
    struct Case {
        BYTE info;  // error byte of the image
        int error;  // DOSERR
        bool at_open;  // the whole track is gone, the file's first block too
    };
    const Case cases[] = {{2, 20, false}, {3, 21, true}, {4, 22, false}, {5, 23, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        reset();
        DriveFixture::SetUp();
        Bytes withinfo = bytes;
        withinfo.resize(174848 + 683, 1);
        const long block = sector_offset(file[1].first, file[1].second) / 256;
        withinfo[static_cast<size_t>(174848 + block)] = c.info;
        const std::string path = host_file("damaged.d64", withinfo);
        boot();
        attach(path);
        Outcome out = request("DAMAGED", 0);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.open_failed, c.at_open);
        if (!c.at_open) {
            // The first block arrives whole, the file ends where the error is.
            ASSERT_EQ(out.bytes.size(), 254u);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + 254, out.bytes.begin()));
        }
        detach();
    }
}

TEST_F(DosDiskTest, WrittenFilesAreInTheImageWithTheirBam)
{
    struct Case {
        size_t size;
        int files_before;  // 8 fill the first directory sector
        size_t old_size;   // bytes of each file before
        int blocks;
        int lowest_track;  // of the new file's blocks
    };
    const Case cases[] = {
        {3000, 1, 600, 12, 1},
        {254, 1, 600, 1, 1},   // one full block: its last index is 255
        {255, 1, 600, 2, 1},
        {1, 8, 600, 1, 1},     // the directory takes a second sector
        {0, 1, 600, 1, 1},
        {6000, 1, 579 * 254, 24, 31},  // tracks 1-30 are full: zone 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        reset();
        DriveFixture::SetUp();
        std::string args;
        for (int i = 0; i < c.files_before; i++) {
            args += " -f old" + std::to_string(i) + " -w " + host_file("old.prg", pattern(c.old_size, 9));
        }
        const std::string path = make_disk("write.d64", args);
        const Bytes before = vd_read_file(path);
        boot();
        attach(path);
        const Bytes data = pattern(c.size, 11);
        Outcome out = request("NEW FILE", 1, data);
        EXPECT_EQ(out.error, 0);
        EXPECT_FALSE(out.open_failed);
        EXPECT_EQ(out.write_errors, 0);
        detach();

        EXPECT_EQ(vdrive_load(path, "NEW FILE"), data);
        const Bytes after = vd_read_file(path);
        // The entry: closed PRG, its name padded, its block count.
        const auto dir = chain_of(after, 18, 1);
        ASSERT_EQ(dir.size(), c.files_before == 8 ? 2u : 1u);
        const long entry = sector_offset(dir.back().first, dir.back().second) +
                           32 * (c.files_before % 8);
        const BYTE *e = after.data() + entry;
        EXPECT_EQ(e[2], 0x82);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 5), 16),
                  "NEW FILE\xa0\xa0\xa0\xa0\xa0\xa0\xa0\xa0");
        EXPECT_EQ(e[30] | (e[31] << 8), c.blocks);
        // Every block of the file (and a new directory sector) is taken in
        // the BAM, the free counts went down by as many, nothing else moved.
        const auto file = chain_of(after, e[3], e[4]);
        EXPECT_EQ(static_cast<int>(file.size()), c.blocks);
        for (const auto &b : file) {
            EXPECT_GE(b.first, c.lowest_track);
        }
        for (const auto &b : file) {
            EXPECT_TRUE(bam_free(before, b.first, b.second)) << b.first << "/" << b.second;
            EXPECT_FALSE(bam_free(after, b.first, b.second)) << b.first << "/" << b.second;
        }
        int taken = 0;
        for (int t = 1; t <= 35; t++) {
            for (int s = 0; s < sectors_of(t); s++) {
                taken += bam_free(before, t, s) != bam_free(after, t, s);
            }
            const long bam = sector_offset(18, 0) + 4 * t;
            int bits = 0;
            for (int s = 0; s < sectors_of(t); s++) {
                bits += bam_free(after, t, s);
            }
            EXPECT_EQ(after[static_cast<size_t>(bam)], bits) << "track " << t;
        }
        EXPECT_EQ(taken, c.blocks + (c.files_before == 8 ? 1 : 0));
        // cc1541 reads the result as a valid disk with the new file.
        const std::string listing = vd_output("cc1541 " + path);
        EXPECT_NE(listing.find("new file"), std::string::npos) << listing;
    }
}

TEST_F(DosDiskTest, WritesThatCannotBeDone)
{
    struct Case {
        const char *what;
        std::string args;
        bool read_only;
        const char *name;
        size_t size;
        int error;
        bool at_open;
    };
    const std::string prg = host_file("some.prg", pattern(400, 3));
    const std::string huge = host_file("huge.prg", pattern(664 * 254, 4));
    const std::string big = host_file("big.prg", pattern(662 * 254, 4));
    const Case cases[] = {
        {"write protect", "-f some -w " + prg, true, "OTHER", 100, 26, true},
        {"name exists", "-f some -w " + prg, false, "SOME", 100, 63, true},
        {"disk full", "-f huge -w " + huge, false, "OTHER", 100, 72, true},
        {"full while writing", "-f big -w " + big, false, "OTHER", 1000, 72, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        DriveFixture::SetUp();
        const std::string path = make_disk("refuse.d64", c.args);
        const Bytes before = vd_read_file(path);
        boot();
        attach(path, c.read_only);
        Outcome out = request(c.name, 1, pattern(c.size, 5));
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.open_failed, c.at_open);
        EXPECT_EQ(out.write_errors > 0, !c.at_open);
        detach();
        // Neither the BAM nor the directory took anything.
        const Bytes after = vd_read_file(path);
        const size_t dir = static_cast<size_t>(sector_offset(18, 0));
        EXPECT_TRUE(std::equal(before.begin() + dir, before.begin() + dir + 512, after.begin() + dir));
        if (c.at_open) {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(DosDiskTest, DiskInsertedWhileTheDriveRuns)
{
    // The disk-change sensing blanks the data for a while after the attach:
    // the reads retry through it.
    const Bytes data = pattern(2500, 41);
    const std::string path = make_disk("late.d64", "-f late -w " + host_file("late.prg", data));
    boot();
    ASSERT_TRUE(run_until([&] { return ram()[READY] == 1; }));
    run_until([] { return false; }, 200000);
    attach(path);
    ASSERT_NE(drive[0].attach_clk, 0u);
    Outcome out = request("LATE", 0);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, data);
}

TEST_F(DosDiskTest, ReadAfterWriteOnTheSameDisk)
{
    const std::string path = make_disk("both.d64", "-f old -w " + host_file("old.prg", pattern(2000, 1)));
    boot();
    attach(path);
    const Bytes data = pattern(1500, 21);
    EXPECT_EQ(request("FRESH", 1, data).error, 0);
    // The drive reads the new file from its own GCR track image.
    EXPECT_EQ(request("FRESH", 0).bytes, data);
    EXPECT_EQ(request("OLD", 0).bytes, pattern(2000, 1));
    Outcome listing = request("$", 0);
    detach();
    EXPECT_EQ(listing.bytes, vdrive_load(path, "$"));
}

TEST_F(DosDiskTest, Drive1571ReadsTheSecondSide)
{
    const Bytes front = pattern(3000, 31);
    const Bytes back = pattern(6000, 32);
    const std::string path = make_disk("sides.d71", "-f front -w " + host_file("front.prg", front) +
                                                        " -r 40 -f back -w " + host_file("back.prg", back));
    boot(true);
    ASSERT_EQ(drive[0].type, DRIVE_TYPE_1571);
    attach(path);
    Outcome out = request("BACK", 0);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.bytes, back);
    EXPECT_EQ(drive[0].side, 1);
    EXPECT_GE(drive[0].current_half_track, 2 * 40);
    EXPECT_EQ(request("FRONT", 0).bytes, front);
    EXPECT_EQ(drive[0].side, 0);
    // Side 1's free blocks are counted too.
    Outcome listing = request("$", 0);
    EXPECT_EQ(listing.bytes, vdrive_load(path, "$"));
    // A written file lands on side 0 with its entry and BAM.
    const Bytes data = pattern(1000, 33);
    EXPECT_EQ(request("ADDED", 1, data).error, 0);
    detach();
    EXPECT_EQ(vdrive_load(path, "ADDED"), data);
    EXPECT_EQ(vdrive_load(path, "BACK"), back);
}

}  // namespace
