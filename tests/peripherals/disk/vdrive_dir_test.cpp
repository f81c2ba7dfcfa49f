// Virtual drive: directory search, allocation, the growing directory, and
// hostile images.
#include "peripherals/disk/vdrive_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peripherals/disk/vdrive_fixture.h"
#include "support/deadline.h"

namespace {

// Shared base of the directory tests. Its log member is built before each test body and calls
// vdrive_init and diskimage_init, so a body can create and open images at once. It is destroyed
// after the images local to the body are closed.
class VdriveDirTest : public testing::Test {
protected:
    VdriveLog log;
};

// Tracks 1 to 17 hold 21 sectors each, 357 in all, so 18/0 is sector index 357 and 18/1 is index
// 358.
constexpr size_t kDir = 358 * 256;  // 18/1 of a D64

// Searches in two steps: the first call leaves the name and start position in vd, the second walks
// on to a matching slot. The result is null when no entry matches, which the scratch test relies
// on.
BYTE *entry_of(vdrive_t *vd, const char *name)
{
    vdrive_dir_find_first_slot(vd, reinterpret_cast<const BYTE *>(name),
                               static_cast<int>(std::strlen(name)), 0);
    return vdrive_dir_find_next_slot(vd);
}

// A pattern without a star must end where the name ends, so AB rejects ABC, while AB* also accepts
// AB because the star may stand for nothing. A question mark stands for exactly one character,
// hence A?C rejects AB.
TEST_F(VdriveDirTest, PatternMatching)
{
    struct Case {
        const char *pattern;
        const char *name;
        bool match;
    } cases[] = {
        {"AB", "AB", true},     {"AB", "ABC", false},  {"AB*", "AB", true},
        {"AB*", "ABC", true},   {"A?C", "ABC", true},  {"A?C", "AB", false},
        {"*", "ANY", true},     {"?", "AB", false},    {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"", "A", false},
    };
    for (const Case &c : cases) {
        BYTE field[16];
        std::memset(field, 0xa0, 16);
        // No terminating zero is copied: the 0xa0 padding marks the end of a short name, and a
        // 16-letter name fills the field with no padding left. A longer name in the table would
        // overrun field.
        std::memcpy(field, c.name, std::strlen(c.name));
        EXPECT_EQ(vdrive_dir_name_match(reinterpret_cast<const BYTE *>(c.pattern),
                                        static_cast<int>(std::strlen(c.pattern)), field),
                  c.match)
            << c.pattern << " " << c.name;
    }
}

// With track 17 full, 19 is the closest track to directory track 18 that still has room, so the
// file must start there.
TEST_F(VdriveDirTest, NewFilesGoNearTheDirectoryTrack)
{
    std::string path = vd_new_image("alloc.d64", DISK_IMAGE_TYPE_D64);
    VdriveImage img(path);
    for (int s = 0; s < 21; s++) {
        ASSERT_EQ(vdrive_bam_allocate_sector(0, img.vd->bam, 17, s), 1);
    }
    ASSERT_EQ(vd_save(img.vd, "TWO", vd_pattern(300)), 0);
    BYTE *e = entry_of(img.vd, "TWO");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[SLOT_FIRST_TRACK], 19);
    EXPECT_EQ(e[SLOT_FIRST_SECTOR], 0);
    BYTE block[256];
    ASSERT_EQ(vdrive_read_sector(img.vd, block, 19, 0), 0);
    // A block carries 254 data bytes behind its two-byte link, so 300 bytes take two blocks and
    // the first one must name 19/1 as the next.
    EXPECT_EQ(block[0], 19);
    EXPECT_EQ(block[1], 1);
}

// Fills the first side, tracks 1 to 77, and also 78, the first track of the second side, so the
// file has to start on 79.
TEST_F(VdriveDirTest, D82FilesReachTheSecondSide)
{
    std::string path = vd_new_image("far.d82", DISK_IMAGE_TYPE_D82);
    VdriveImage img(path);
    for (int t = 1; t <= 78; t++) {
        for (int s = 0; s < vdrive_get_max_sectors(img.vd, t); s++) {
            // The result is ignored because a fresh image already has blocks in use on its BAM and
            // directory tracks.
            vdrive_bam_allocate_sector(4, img.vd->bam, t, s);
        }
    }
    // The second side has 2083 blocks; less the 29 of track 78, 2054 remain.
    ASSERT_GT(vdrive_bam_free_block_count(img.vd), 2000);
    ASSERT_EQ(vd_save(img.vd, "FAR", vd_pattern(1000)), 0);
    EXPECT_EQ(entry_of(img.vd, "FAR")[SLOT_FIRST_TRACK], 79);
    EXPECT_EQ(vd_load(img.vd, "FAR"), vd_pattern(1000));
}

// The directory has 18 sectors of 8 slots, so 144 files fill it while 520 data blocks are still
// free. The next save must fail and give back any block it took.
TEST_F(VdriveDirTest, The145thFileOnAD64FailsWithoutOrphanedBlocks)
{
    std::string path = vd_new_image("full.d64", DISK_IMAGE_TYPE_D64);
    VdriveImage img(path);
    for (int i = 0; i < 144; i++) {
        ASSERT_EQ(vd_save(img.vd, "F" + std::to_string(i), Bytes{1, 2}), 0) << i;
    }
    int free_blocks = vdrive_bam_free_block_count(img.vd);
    EXPECT_EQ(free_blocks, 664 - 144);
    EXPECT_EQ(vd_save(img.vd, "F144", vd_pattern(600)), 2);
    EXPECT_EQ(vd_status(img.vd), "72,DISK FULL,00,00\r");
    EXPECT_EQ(vdrive_bam_free_block_count(img.vd), free_blocks);
    EXPECT_EQ(vd_command(img.vd, "I"), "00, OK,00,00\r");
    EXPECT_EQ(vdrive_bam_free_block_count(img.vd), free_blocks);
    EXPECT_EQ(vd_command(img.vd, "V"), "00, OK,00,00\r");
    EXPECT_EQ(vdrive_bam_free_block_count(img.vd), free_blocks);
}

TEST_F(VdriveDirTest, D81DirectoryOf296EntriesLists)
{
    std::string path = vd_new_image("many.d81", DISK_IMAGE_TYPE_D81);
    VdriveImage img(path);
    for (int i = 0; i < 296; i++) {
        ASSERT_EQ(vd_save(img.vd, "FILE" + std::to_string(i), Bytes{static_cast<BYTE>(i)}), 0);
    }
    ASSERT_EQ(vd_open(img.vd, "$", 0), 0);
    Bytes listing = vd_read_all(img.vd, 0);
    vdrive_iec_close(img.vd, 0);
    EXPECT_EQ(listing.size(), 32u + 296 * 32 + 30 + 2);
    EXPECT_EQ(vd_load(img.vd, "FILE295"), Bytes{static_cast<BYTE>(295 & 0xff)});
    // The tool reads the file while img is still open, so the saves must already have reached it.
    // The second run, for the message, happens only on failure.
    EXPECT_EQ(vd_run("cc1541 -m " + path), 0) << vd_output("cc1541 -m " + path);
}

TEST_F(VdriveDirTest, ScratchRemovesTheSlotThatMatched)
{
    std::string path = vd_path("art.d64");
    std::remove(path.c_str());
    std::string src = vd_path("s.prg");
    testenv_write_file(src, "data");
    // KEEP comes first in the directory on purpose. If scratch looked up the matched name *XYZ
    // again as a pattern, its leading star would match KEEP and the wrong file would go.
    ASSERT_EQ(vd_run("cc1541 -q -f 'keep' -w " + src + " -f '*xyz' -w " + src + " -f 'axyz' -w " +
                     src + " " + path),
              0);
    VdriveImage img(path);
    EXPECT_EQ(vd_command(img.vd, "S:?XYZ"), "01,FILES SCRATCHED,02,00\r");
    EXPECT_NE(entry_of(img.vd, "KEEP"), nullptr);
    EXPECT_EQ(entry_of(img.vd, "AXYZ"), nullptr);
    // A locked file stays.
    ASSERT_EQ(vd_run("cc1541 -q -f 'lock' -P -w " + src + " " + path), 0);
    // The tool changed the file behind img, so a newly opened drive is needed to see LOCK.
    VdriveImage again(path);
    EXPECT_EQ(vd_command(again.vd, "S:LOCK"), "01,FILES SCRATCHED,00,00\r");
    EXPECT_NE(entry_of(again.vd, "LOCK"), nullptr);
}

TEST_F(VdriveDirTest, FormatKeepsAHiddenMessageOf35Tracks)
{
    std::string path = vd_path("hidden.d64");
    std::remove(path.c_str());
    ASSERT_EQ(vd_run("cc1541 -q -H 'HELLO THERE' " + path), 0);
    Bytes before = vd_read_file(path);
    VdriveImage img(path);
    EXPECT_EQ(vd_command(img.vd, "V"), "00, OK,00,00\r");
    Bytes after = vd_read_file(path);
    // Sector index 357 is 18/0, the same sector that holds the BAM. Validating rewrites the BAM,
    // and bytes 0xab to 0xff behind it must come through unchanged.
    EXPECT_EQ(Bytes(after.begin() + 357 * 256 + 0xab, after.begin() + 357 * 256 + 0x100),
              Bytes(before.begin() + 357 * 256 + 0xab, before.begin() + 357 * 256 + 0x100));
}

// Every operation on a hostile image ends, in a child under a deadline.
TEST_F(VdriveDirTest, HostileImages)
{
    std::string base = vd_new_image("hostile.d64", DISK_IMAGE_TYPE_D64);
    {
        VdriveImage img(base);
        ASSERT_EQ(vd_save(img.vd, "ONE", vd_pattern(600)), 0);
    }
    Bytes good = vd_read_file(base);
    // Bytes 0 and 1 of a block link to the next track and sector. The file patches hit 17/0,
    // sector index 16 * 21 = 336. The last patch appends one error byte per sector, 683 in all,
    // and changes the one at index 357, for 18/0.
    struct Image {
        const char *what;
        void (*patch)(Bytes &);
    } images[] = {
        {"directory links to itself", [](Bytes &b) { b[kDir] = 18; b[kDir + 1] = 1; }},
        {"directory links back to 18/0", [](Bytes &b) { b[kDir] = 18; b[kDir + 1] = 0; }},
        {"directory links to track 0 sector 5", [](Bytes &b) { b[kDir] = 0; b[kDir + 1] = 5; }},
        {"directory links beyond the last track", [](Bytes &b) { b[kDir] = 99; b[kDir + 1] = 1; }},
        {"file links beyond the last track", [](Bytes &b) { b[16 * 256 * 21 + 0] = 77; }},
        {"file links to itself", [](Bytes &b) { b[16 * 21 * 256 + 0] = 17; b[16 * 21 * 256 + 1] = 0; }},
        {"error byte on 18/0", [](Bytes &b) { b.resize(174848 + 683, 1); b[174848 + 357] = 5; }},
    };
    struct Op {
        const char *what;
        int (*run)(vdrive_t *);
    } ops[] = {
        {"load of a missing name", [](vdrive_t *vd) { int rc; vd_load(vd, "NOPE", &rc); return rc; }},
        {"load", [](vdrive_t *vd) { return static_cast<int>(vd_load(vd, "ONE").size() > 0); }},
        {"save", [](vdrive_t *vd) { return vd_save(vd, "NEW", vd_pattern(300)); }},
        {"validate", [](vdrive_t *vd) { return static_cast<int>(vd_command(vd, "V").size()); }},
        {"listing", [](vdrive_t *vd) { return vd_open(vd, "$", 0) + vdrive_iec_close(vd, 0); }},
        {"scratch", [](vdrive_t *vd) { return static_cast<int>(vd_command(vd, "S:*").size()); }},
        {"long names", [](vdrive_t *vd) {
             vd_command(vd, "R:" + std::string(60, 'R') + "=ONE");
             vd_command(vd, "N:" + std::string(100, 'N') + ",ID");
             return 0;
         }},
        {"blocks outside the disk", [](vdrive_t *vd) {
             vd_command(vd, "B-A 0 200 0");
             vd_command(vd, "B-F 0 17 200");
             return 0;
         }},
    };
    for (const Image &image : images) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(image.what) + ": " + op.what);
            std::string path = vd_path("h.d64");
            // Each of the 56 pairs starts from the good bytes, since operations such as save and
            // scratch change the image.
            Bytes b = good;
            image.patch(b);
            vd_write_file(path, b);
            int rc = run_with_deadline([&] {
                VdriveImage img(path);
                if (img.vd != nullptr) {
                    // The result is dropped: an operation may fail or the image may be refused, as
                    // long as the child ends normally in time.
                    op.run(img.vd);
                }
                return 0;
            });
            EXPECT_EQ(rc, 0);
        }
    }
    // Oversized names on a D81, where a name running on would meet the BAM copies.
    std::string d81 = vd_new_image("names.d81", DISK_IMAGE_TYPE_D81);
    VdriveImage img(d81);
    // The name field starts at byte 4 and holds 16 characters. Forty would run on to 0x2b, over
    // the ID at 0x16 and the version at 0x19 checked below.
    EXPECT_EQ(vd_command(img.vd, "N:" + std::string(40, 'X') + ",ZZ"), "00, OK,00,00\r");
    EXPECT_EQ(img.vd->bam[0x16], 'Z');
    EXPECT_EQ(img.vd->bam[0x19], '3');
    EXPECT_EQ(vdrive_bam_free_block_count(img.vd), 3160);
}

}  // namespace
