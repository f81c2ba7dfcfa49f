/*
 * Exercises the drive core from ROM loading and disk attachment through rotation, sync detection
 * and head stepping to writing tracks back into an image. The tests work on the global drive array
 * and drive_clk: they set fields or move the clock directly, call one core function, and compare
 * the state it leaves. Time passes only when a test changes drive_clk, so cycle counts are exact.
 * Rotation tests share a fixture with a disk already inserted, while the others start from the
 * plain one and choose their own ROMs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "drive/drive_fixture.h"

namespace {

using DriveTest = DriveFixture;

TEST_F(DriveTest, RomSizesDecideWhichTypesLoad)
{
    struct Case {
        int size_1541;
        int size_1571;
        bool loaded_1541;
        bool loaded_1571;
    };
    const Case cases[] = {
        {0x4000, 0x8000, true, true},    // a 16 KB 1541 ROM is used (the sum only warns)
        {0x8000, 0x8000, true, true},
        {0x2000, 0x4000, false, false},  // too short for either
        {0x6000, 0x8000, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size_1541);
        // A ROM loaded for one row would otherwise still count in the next, so the core is reset
        // and set up again by hand before new files are written.
        reset();
        SetUp();
        write_rom("dos1541", drive_test_rom(c.size_1541));
        write_rom("dos1571", drive_test_rom(c.size_1571));
        drive_init(985248, 1022730);
        EXPECT_EQ(drive_rom_loaded_for_tests(DRIVE_TYPE_1541), c.loaded_1541);
        EXPECT_EQ(drive_rom_loaded_for_tests(DRIVE_TYPE_1571), c.loaded_1571);
        if (c.loaded_1541) {
            // The size is that of the file and is not rounded: 0x6000 stays 0x6000.
            EXPECT_EQ(drive_rom1541_size_for_tests(), c.size_1541);
            // Right-aligned: the reset vector is where the file put it.
            EXPECT_EQ(drive[0].rom[0x7ffd], 0xc0);
        }
        EXPECT_EQ(drive[0].type, c.loaded_1541 ? DRIVE_TYPE_1541 : DRIVE_TYPE_NONE);
    }
}

TEST_F(DriveTest, WithoutAnyRomTypesAndDisksAreRefused)
{
    EXPECT_EQ(drive_init(985248, 1022730), -1);
    EXPECT_EQ(drive[0].type, DRIVE_TYPE_NONE);
    EXPECT_EQ(drive_set_type(DRIVE_TYPE_1541, 0), -1);
    EXPECT_LT(resources_set_value("Drive8Type", resource_value_t(DRIVE_TYPE_1541)), 0);
    EXPECT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    // The image itself is valid, so the refusal below comes from the drive having no type.
    diskimage_t *image = blank_d64("blank.d64");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(drive_attach_image(image, 8), -1);
    EXPECT_EQ(drive[0].GCR_image_loaded, 0);
    EXPECT_EQ(drive[0].attach_clk, 0u);
}

TEST_F(DriveTest, AttachRefusalsChangeNothing)
{
    start_1541();
    diskimage_t *image = blank_d64("blank.d64");
    ASSERT_NE(image, nullptr);
    // A clock other than zero makes a stray time stamp visible: a refused attach must leave
    // attach_clk at 0, and the accepted one at the end must set it to 1000.
    drive_clk[0] = 1000;
    struct Case {
        int image_type;
        unsigned int unit;
        int result;
    };
    const Case cases[] = {
        {DISK_IMAGE_TYPE_D71, 8, -1}, {DISK_IMAGE_TYPE_D81, 8, -1}, {DISK_IMAGE_TYPE_D80, 8, -1},
        {DISK_IMAGE_TYPE_D64, 10, -1}, {DISK_IMAGE_TYPE_D64, 9, -1},  // unit 9 has no type
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image_type);
        // Only the type field changes; the file behind it remains a D64. The refusals therefore
        // depend on the type and the unit alone.
        image->type = c.image_type;
        EXPECT_EQ(drive_attach_image(image, c.unit), c.result);
        EXPECT_EQ(drive[0].attach_clk, 0u);
        EXPECT_EQ(drive[0].image, nullptr);
    }
    // With its real type back, the same image is accepted, which shows that the refusals left the
    // drive usable.
    image->type = DISK_IMAGE_TYPE_D64;
    EXPECT_EQ(drive_attach_image(image, 8), 0);
    EXPECT_EQ(drive[0].attach_clk, 1000u);
    EXPECT_EQ(drive[0].GCR_image_loaded, 1);
}

TEST_F(DriveTest, RotationTablesFollowTheBitRates)
{
    start_1541();
    // Bits per second for each zone, one row per speed setting; the second row is half the first.
    const double rates[2][4] = {{250000, 266667, 285714, 307692}, {125000, 133333, 142857, 153846}};
    for (int row = 0; row < 2; row++) {
        drive[0].type = DRIVE_TYPE_1571;
        drive_set_1571_speed(row, 0);
        for (int zone = 0; zone < 4; zone++) {
            for (int n : {1, 7, 100, 4095}) {
                // An entry holds the whole bits that pass in n cycles at 1 MHz and the remainder
                // in 65536ths. In row 0, zone 0, 7 cycles give 1.75 bits: bits is 1 and accum is
                // 0.75 * 65536 = 49152.
                const double x = rates[row][zone] * n / 1000000.0;
                const drive_rotation_t &e = drive[0].rotation_table[zone][n];
                EXPECT_EQ(e.bits, static_cast<int>(x)) << row << " " << zone << " " << n;
                EXPECT_EQ(e.accum, static_cast<int>((x - std::floor(x)) * 65536.0));
            }
        }
    }
}

// A disk in the drive, turning in read mode, the head at offset 0.
class RotationTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        start_1541();
        diskimage_t *image = blank_d64("rot.d64");
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(drive_attach_image(image, 8), 0);
        drv = &drive[0];
        drv->GCR_head_offset = 0;
        // Rotation needs both bits of this value, 2 and 4; either one alone leaves the disk still.
        drv->byte_ready_active = 6;
        // Cycles are counted from this stamp, so setting it to the present keeps earlier time from
        // turning the disk.
        drv->rotation_last_clk = drive_clk[0];
    }
    drive_t *drv = nullptr;
};

TEST_F(RotationTest, HeadMovesByTheZoneRate)
{
    const int rates[4] = {250000, 266667, 285714, 307692};
    for (int zone = 0; zone < 4; zone++) {
        for (clk_t n : {32u, 1000u, 4095u, 4096u, 100000u}) {
            drv->rotation_table_ptr = drv->rotation_table[zone];
            drv->GCR_head_offset = 0;
            // Bits and fractions left over from the previous round would shift the head, so each
            // round starts from zero.
            drv->bits_moved = drv->accum = 0;
            drv->rotation_last_clk = drive_clk[0];
            drive_clk[0] += n;
            drive_rotate_disk(drv);
            // The divisor is 8 bits per byte times 1000000 cycles per second. In zone 0, 32 cycles
            // pass 8 bits, or one byte, and 100000 cycles pass 3125 bytes.
            const long expected = static_cast<long>(static_cast<double>(n) * rates[zone] / 8000000.0);
            const long moved = drv->GCR_head_offset;
            EXPECT_LE(std::labs(moved - expected % drv->GCR_current_track_size), 1) << zone << " " << n;
        }
    }
}

// A DOS asks for byte-ready every few cycles; the disk turns no faster for it.
TEST_F(RotationTest, HeadMovesAtTheSameRateHoweverOftenItIsAsked)
{
    const int rates[4] = {250000, 266667, 285714, 307692};
    constexpr clk_t span = 100000;  // less than a turn
    for (int zone = 0; zone < 4; zone++) {
        // Short steps depend on the fraction being carried between calls. One cycle in zone 0 is a
        // quarter of a bit, so dropping the remainder each time would keep the head from ever
        // moving.
        for (clk_t step : {1u, 3u, 7u, 26u, 4000u}) {
            drv->rotation_table_ptr = drv->rotation_table[zone];
            drv->GCR_head_offset = 0;
            drv->bits_moved = drv->accum = 0;
            drv->rotation_last_clk = drive_clk[0];
            // The last step may run past span, by 22 cycles at most (3847 steps of 26 make
            // 100022). That is less than one byte even in the fastest zone, so the tolerance of 1
            // below covers it.
            for (clk_t t = 0; t < span; t += step) {
                drive_clk[0] += step;
                drive_rotate_disk(drv);
            }
            const long expected = static_cast<long>(static_cast<double>(span) * rates[zone] / 8000000.0);
            EXPECT_LE(std::labs(drv->GCR_head_offset - expected), 1) << zone << " every " << step;
        }
    }
}

TEST_F(RotationTest, NothingMovesUnlessMotorAndByteReadyAreOn)
{
    for (int active : {0, 2, 4}) {
        drv->byte_ready_active = active;
        drv->GCR_head_offset = 0;
        // At 250000 bits per second this would carry a turning disk 312 bytes onward, so any
        // movement would show.
        drive_clk[0] += 10000;
        drive_read_sync_and_wp(drv);
        drive_read_gcr_byte(drv);
        EXPECT_EQ(drv->GCR_head_offset, 0) << active;
    }
}

TEST_F(RotationTest, WriteModeStoresTheValueAndModeChangeFinishesAByte)
{
    drv->GCR_track_start_ptr[0] = 0x11;
    drv->GCR_track_start_ptr[1] = 0x22;
    drv->GCR_write_value = 0x5a;
    drv->read_write_mode = 0;
    drv->mode_change_pending = 1;
    // Cleared here so that the check at the end proves the write itself marked the track.
    drv->GCR_dirty_track = 0;
    drive_clk[0] += 32;  // exactly one byte in zone 0
    drive_rotate_disk(drv);
    // The pending change finished the byte at the head in read mode.
    EXPECT_EQ(drv->GCR_head_offset, 1);
    EXPECT_EQ(drv->current_read_mode, 0);
    EXPECT_EQ(drv->GCR_track_start_ptr[0], 0x11);
    // Two more bytes pass, now in write mode: offsets 1 and 2 take 0x5a, the old 0x22 is lost, and
    // the head stops at 3.
    drive_clk[0] += 64;
    drive_rotate_disk(drv);
    EXPECT_EQ(drv->GCR_head_offset, 3);
    EXPECT_EQ(drv->GCR_track_start_ptr[1], 0x5a);
    EXPECT_EQ(drv->GCR_track_start_ptr[2], 0x5a);
    EXPECT_EQ(drv->GCR_dirty_track, 1);
}

TEST_F(RotationTest, SyncMarkTable)
{
    struct Case {
        int head;  // 0, the middle or the last byte
        BYTE prev, cur, next;
        int bits_left;
        BYTE sync;  // 0 in a SYNC mark
    };
    const int last = drv->GCR_current_track_size - 1;
    // The rows expect a mark when the current byte is 0xff and a neighbour adds two more set bits,
    // ten in a row. These are the low two of the previous byte, or the top two of the next byte
    // once bits_left is at least 2. Rows three and four differ only in bits_left, 2 against 1, and
    // only the first is a mark.
    const Case cases[] = {
        {100, 0xff, 0xff, 0x00, 0, 0x00},  {100, 0x03, 0xff, 0x00, 0, 0x00},
        {100, 0x01, 0xff, 0xc0, 2, 0x00},  {100, 0x01, 0xff, 0xc0, 1, 0x80},
        {100, 0x01, 0xff, 0x80, 2, 0x80},  {100, 0xff, 0xfe, 0xff, 7, 0x80},
        {0, 0x03, 0xff, 0x00, 0, 0x00},    // previous byte is the track's last
        {last, 0x00, 0xff, 0xc0, 3, 0x00},  // next byte is the first
    };
    // The disk must stand still, or reading the sync state could move the head off the byte under
    // test.
    drv->byte_ready_active = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " " << int(c.prev) << " " << c.bits_left);
        BYTE *t = drv->GCR_track_start_ptr;
        // 0x55 has no two set bits side by side, so the background cannot add to a run of ones.
        std::memset(t, 0x55, static_cast<size_t>(drv->GCR_current_track_size));
        t[c.head] = c.cur;
        t[c.head == 0 ? last : c.head - 1] = c.prev;
        t[c.head == last ? 0 : c.head + 1] = c.next;
        drv->GCR_head_offset = c.head;
        drv->rotation_bits_left = c.bits_left;
        // The same result carries write protect in bit 0x10, so the sync bit is masked out.
        EXPECT_EQ(drive_read_sync_and_wp(drv) & 0x80, c.sync);
    }
}

TEST_F(DriveTest, WriteProtectSenseAroundDiskChanges)
{
    start_1541();
    diskimage_t *image = blank_d64("wp.d64");
    ASSERT_NE(image, nullptr);
    struct Step {
        clk_t clk;
        BYTE wp;
    };
    // Attach at 10 with no detach before: 1, then once inverted, then writable.
    drive_clk[0] = 10;
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    // The single inverted reading comes exactly 1200000 cycles after the attach at 10; the steps
    // on either side pin it to that one cycle. Clocks must rise from step to step, since the drive
    // keeps its state between them.
    for (const Step &s : {Step{10, 0x10}, Step{1200009, 0x10}, Step{1200010, 0x00}, Step{1200011, 0x10},
                          Step{1300000, 0x10}}) {
        drive_clk[0] = s.clk;
        EXPECT_EQ(drive_read_sync_and_wp(&drive[0]) & 0x10, s.wp) << s.clk;
    }
    // Detach at 2000000, attach again at 2100000.
    drive_clk[0] = 2000000;
    ASSERT_EQ(drive_detach_image(image, 8), 0);
    drive_clk[0] = 2100000;
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    // The edges are 2400000, which is 400000 after the detach, then 2900000 and 3300000, which are
    // 800000 and 1200000 after the second attach. In the middle stretch the line reads 0, as for a
    // protected disk.
    for (const Step &s : {Step{2100000, 0x10}, Step{2399999, 0x10}, Step{2400000, 0x00}, Step{2899999, 0x00},
                          Step{2900000, 0x10}, Step{3299999, 0x10}, Step{3300000, 0x00}, Step{3300001, 0x10}}) {
        drive_clk[0] = s.clk;
        EXPECT_EQ(drive_read_sync_and_wp(&drive[0]) & 0x10, s.wp) << s.clk;
    }
}

TEST_F(DriveTest, SteppingClamps)
{
    write_rom("dos1541", drive_test_rom(0x4000));
    write_rom("dos1571", drive_test_rom(0x8000));
    drive_init(985248, 1022730);
    struct Case {
        int type;
        int from;
        int step;
        int to;
    };
    // A 1541 stops at half tracks 2 and 84. A 1571 stops at 140, and it cannot step from 70 up or
    // from 72 down, so stepping does not cross between its two ranges.
    const Case cases[] = {
        {DRIVE_TYPE_1541, 2, -1, 2},   {DRIVE_TYPE_1541, 84, 1, 84},  {DRIVE_TYPE_1541, 36, 1, 37},
        {DRIVE_TYPE_1541, 37, -1, 36}, {DRIVE_TYPE_1571, 70, 1, 70},  {DRIVE_TYPE_1571, 72, -1, 72},
        {DRIVE_TYPE_1571, 140, 1, 140}, {DRIVE_TYPE_1571, 84, 1, 85},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.from << " " << c.step);
        // The type comes before the half track because the allowed range depends on it.
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        drive_set_half_track(c.from, &drive[0]);
        drive_move_head(c.step, 0);
        EXPECT_EQ(drive[0].current_half_track, c.to);
        // Two half tracks share one track's data: 36 and 37 both give index 17.
        EXPECT_EQ(drive[0].GCR_current_track_size,
                  static_cast<int>(drive[0].gcr->track_size[c.to / 2 - 1]));
    }
}

TEST_F(DriveTest, AWrittenSectorGoesBackToTheD64)
{
    start_1541();
    diskimage_t *image = blank_d64("flush.d64");
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    drive_t *drv = &drive[0];
    drive_set_half_track(20, drv);  // track 10
    BYTE data[256];
    for (int i = 0; i < 256; i++) {
        // Because 7 is odd, the 256 values are all different, so a shifted or repeated byte fails
        // the comparison.
        data[i] = static_cast<BYTE>(i * 7 + 3);
    }
    ASSERT_EQ(gcr_write_sector(drv->GCR_track_start_ptr, static_cast<unsigned>(drv->GCR_current_track_size),
                               data, 10, 4),
              0);
    // The sector went straight into the track buffer, past the drive's own write path, so the
    // track has to be marked dirty by hand or nothing would be written back.
    drv->GCR_dirty_track = 1;
    drive_move_head(2, 0);  // stepping writes the track back
    EXPECT_EQ(drv->GCR_dirty_track, 0);
    BYTE back[256];
    // Reads from the image rather than the track buffer, so a match proves the data was decoded
    // and stored.
    ASSERT_EQ(diskimage_read_sector(image, back, 10, 4), 0);
    EXPECT_EQ(std::memcmp(back, data, 256), 0);
}

TEST_F(DriveTest, ExtensionPoliciesOfA35TrackImage)
{
    start_1541();
    // Static because the hook is a plain function pointer, and a lambda can convert to one only if
    // it captures nothing.
    static int questions;
    static int answer;
    questions = 0;
    drive_hooks.extend_image_dialog = [](unsigned int unit) {
        EXPECT_EQ(unit, 8u);
        questions++;
        return answer;
    };
    struct Case {
        int policy;
        int answer;
        int questions;  // after two write-backs
        int tracks;
    };
    // Answer 1 under the first policy shows that the dialog is not consulted. Under the asking
    // policy either answer must hold for the second write-back, hence one question.
    const Case cases[] = {{DRIVE_EXTEND_NEVER, 1, 0, 35}, {DRIVE_EXTEND_ASK, 0, 1, 35},
                          {DRIVE_EXTEND_ASK, 1, 1, 40}, {DRIVE_EXTEND_ACCESS, 0, 0, 40}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        // Each row needs a new image, since one that has grown to 40 tracks could not test the
        // next policy.
        diskimage_t *image = blank_d64("ext" + std::to_string(n++) + ".d64");
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->tracks, 35);
        ASSERT_EQ(drive_attach_image(image, 8), 0);
        questions = 0;
        answer = c.answer;
        drive[0].extend_image_policy = c.policy;
        // Half track 72 is track 36, the first beyond the image's 35.
        drive_set_half_track(72, &drive[0]);
        for (int i = 0; i < 2; i++) {
            drive[0].GCR_dirty_track = 1;
            drive_gcr_flush_track(0);
        }
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(image->tracks, c.tracks);
        drive_detach_image(image, 8);
    }
}

TEST_F(DriveTest, ErrorBytesShapeTheGcrTrack)
{
    start_1541();
    // A D64 with error bytes: 683 blocks, then one error byte per block.
    const std::string path = testenv_dir() + "/err.d64";
    std::string content(683 * 256 + 683, '\0');
    for (int b = 0; b < 683; b++) {
        content[static_cast<size_t>(683 * 256 + b)] = 1;
    }
    // Track 1 sector 0 is block 0; track 2 sector 0 is block 21; track 3 block 42.
    // Error bytes 3, 4 and 5 stand for the codes 21, 22 and 23.
    content[683 * 256 + 0] = 3;
    content[683 * 256 + 21] = 4;
    content[683 * 256 + 42] = 5;
    // Block 42 gets the values 0 to 255, whose exclusive or is 0. A correct checksum would be 0,
    // so the inverted one expected at the end is 0xff.
    for (int i = 0; i < 256; i++) {
        content[static_cast<size_t>(42 * 256 + i)] = static_cast<char>(i);
    }
    testenv_write_file(path, content);
    diskimage_t *image = open_image(path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    const BYTE *slot1 = drive[0].gcr->data;
    bool all_zero = true;
    // The first error wipes the whole track, not just sector 0: with only zeros there is no sync
    // mark to find.
    for (unsigned i = 0; i < drive[0].gcr->track_size[0]; i++) {
        all_zero = all_zero && slot1[i] == 0;
    }
    EXPECT_TRUE(all_zero);
    // Tracks lie at a fixed stride of GCR_MAX_TRACK_SIZE, however many bytes of a slot are in use.
    BYTE *t2 = drive[0].gcr->data + GCR_MAX_TRACK_SIZE;
    BYTE *t3 = drive[0].gcr->data + 2 * GCR_MAX_TRACK_SIZE;
    BYTE block[260];
    BYTE *h = gcr_find_sector_header(2, 0, t2, drive[0].gcr->track_size[1]);
    // The header must still be found, since this error spoils only the data block: its first byte
    // reads 0xff in place of the usual 0x07.
    ASSERT_NE(h, nullptr);
    gcr_decode_data_block(block, gcr_find_sector_data(h, t2, drive[0].gcr->track_size[1]), t2,
                          drive[0].gcr->track_size[1]);
    EXPECT_EQ(block[0], 0xff);
    h = gcr_find_sector_header(3, 0, t3, drive[0].gcr->track_size[2]);
    ASSERT_NE(h, nullptr);
    gcr_decode_data_block(block, gcr_find_sector_data(h, t3, drive[0].gcr->track_size[2]), t3,
                          drive[0].gcr->track_size[2]);
    EXPECT_EQ(block[0], 0x07);
    BYTE sum = 0;
    // Byte 0 is the block mark, 1 to 256 are the data and 257 is the checksum, so the sum leaves
    // out both ends.
    for (int i = 1; i <= 256; i++) {
        sum ^= block[i];
    }
    EXPECT_EQ(block[257], static_cast<BYTE>(~sum));
}

}  // namespace
