// The drive core against disks made by cc1541 (D64, G64, D71), the status
// display, clock shifts, the processor's clocking and vectors, and the drive
// CIAs used without the machine.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "c64/cpu6502core.h"
#include "c64/cpu6502_matrix.h"
#include "drive/cia1571.h"
#include "drive/drive_fixture.h"
#include "drive/drivemem.h"
#include "drive/via1d.h"
#include "drive/via2d.h"
#include "core/log_internal.h"
#include "core/snapshot.h"

namespace {

// Outer tracks are longer and hold more sectors; the boundaries must agree with those in
// zone_1541.
int sectors_1541(int track)
{
    return track <= 17 ? 21 : track <= 24 ? 19 : track <= 30 ? 18 : 17;
}

// Zone 3 is the fastest and outermost. Track 18, for example, is in zone 2 with 19 sectors.
int zone_1541(int track)
{
    return track <= 17 ? 3 : track <= 24 ? 2 : track <= 30 ? 1 : 0;
}

// Byte offset of a sector in a D64 (tracks 1-35) or D71 (36-70 repeat the map).
size_t sector_offset(int track, int sector)
{
    size_t offset = 0;
    if (track > 35) {
        // One side has 17*21 + 7*19 + 6*18 + 5*17 = 683 blocks. Track 36, sector 2 is thus at
        // 683*256 + 512 = 175360.
        offset = 683 * 256;
        track -= 35;
    }
    for (int t = 1; t < track; t++) {
        offset += static_cast<size_t>(sectors_1541(t)) * 256;
    }
    return offset + static_cast<size_t>(sector) * 256;
}

// Reads a little-endian number of up to four bytes, starting with the highest: $34 $12 gives
// $1234. The BYTE cast keeps a char of $80 or more from being sign-extended into the upper bits.
uint32_t le(const std::string &s, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        v = (v << 8) | static_cast<BYTE>(s[at + static_cast<size_t>(i)]);
    }
    return v;
}

// Writes count files of size random bytes and a disk holding them with
// cc1541 (extra options before the image name).
std::string make_disk(const std::string &name, int count, size_t size, const std::string &extra = "")
{
    // The seed depends only on the name's length and the file count, so each run gets the same
    // disk: "full.d64" with 4 files gives 8*7 + 4 = 60.
    std::mt19937 rng(static_cast<unsigned>(name.size() * 7 + count));
    std::string cmd = "cc1541 -q -n 'zeko' -i zk";
    for (int i = 0; i < count; i++) {
        std::string data(size, '\0');
        for (char &c : data) {
            c = static_cast<char>(rng());
        }
        const std::string prg = testenv_dir() + "/" + name + std::to_string(i) + ".prg";
        testenv_write_file(prg, data);
        cmd += " -f file" + std::to_string(i) + " -w " + prg;
    }
    const std::string path = testenv_dir() + "/" + name;
    cmd += " " + extra + " " + path + " >/dev/null 2>&1";
    // Needs cc1541 on the search path. The path is returned even when the command failed, and the
    // test then stops at its own checks of the image.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

class DriveCoreTest : public DriveFixture {
protected:
    // Writes a ROM for each drive type the tests select, 16 KB for the 1541 models and 32 KB for
    // the 1571 and 1581, before the drives are initialised.
    void start_types()
    {
        write_rom("dos1541", drive_test_rom(0x4000));
        write_rom("d1541II", drive_test_rom(0x4000));
        write_rom("dos1571", drive_test_rom(0x8000));
        write_rom("dos1581", drive_test_rom(0x8000));
        ASSERT_EQ(drive_init(985248, 1022730), 0);
    }
    // Each track has a slot of fixed size in the GCR image, and tracks count from 1. Only the
    // first slot_size() bytes of a slot belong to the track.
    const BYTE *slot(int dnr, int track) const
    {
        return drive[dnr].gcr->data + static_cast<size_t>(track - 1) * GCR_MAX_TRACK_SIZE;
    }
    int slot_size(int dnr, int track) const
    {
        return static_cast<int>(drive[dnr].gcr->track_size[track - 1]);
    }
};

TEST_F(DriveCoreTest, EverySectorOfACc1541D64DecodesFromTheGcrImage)
{
    start_1541();
    // Four files of 158 blocks fill tracks of every speed zone.
    const std::string path = make_disk("full.d64", 4, 40000, "-g " + testenv_dir() + "/full.g64");
    const std::string d64 = testenv_read_file(path);
    ASSERT_EQ(d64.size(), 683u * 256);
    diskimage_t *image = open_image(path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);

    // Records where non-zero sectors were compared, so that the test can't pass on empty sectors
    // alone. A block holds 254 data bytes, so 40000 bytes need 158 blocks and the four files take
    // 632 of the 683.
    bool zone_used[4] = {};
    BYTE buf[256];
    for (int t = 1; t <= 35; t++) {
        SCOPED_TRACE(t);
        // A D64 has no raw track lengths, so the track is given the standard length of its speed
        // zone.
        EXPECT_EQ(slot_size(0, t), drive_raw_track_size[zone_1541(t)]);
        for (int s = 0; s < sectors_1541(t); s++) {
            ASSERT_EQ(gcr_read_sector(slot(0, t), static_cast<unsigned>(slot_size(0, t)), buf,
                                      static_cast<unsigned>(t), static_cast<unsigned>(s)),
                      0)
                << "sector " << s;
            const size_t at = sector_offset(t, s);
            EXPECT_EQ(std::memcmp(buf, d64.data() + at, 256), 0) << "sector " << s;
            if (std::memcmp(d64.data() + at, std::string(256, '\0').data(), 256) != 0) {
                zone_used[zone_1541(t)] = true;
            }
        }
    }
    for (int z = 0; z < 4; z++) {
        EXPECT_TRUE(zone_used[z]) << "no data in zone " << z;
    }
}

TEST_F(DriveCoreTest, ACc1541G64LoadsWholeTrackByTrack)
{
    start_1541();
    const std::string g64_path = testenv_dir() + "/whole.g64";
    make_disk("whole.d64", 3, 30000, "-g " + g64_path);
    const std::string g64 = testenv_read_file(g64_path);
    ASSERT_GT(g64.size(), 12u);
    ASSERT_EQ(g64.compare(0, 8, "GCR-1541"), 0);
    // Byte 9 of the header is the number of half-track entries in both tables. The offset table
    // starts at byte 12 and the speed table follows it, with four bytes per entry.
    const unsigned half_tracks = static_cast<BYTE>(g64[9]);
    diskimage_t *image = open_image(g64_path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);

    int tracks = 0;
    for (unsigned t = 1; t <= 42 && 2 * (t - 1) < half_tracks; t++) {
        SCOPED_TRACE(t);
        // Whole tracks use every second entry, hence the step of 8 bytes: the offset of track 5 is
        // at 12 + 32 = 44. An offset of 0 means the file has no such track.
        const uint32_t offset = le(g64, 12 + 8 * (t - 1), 4);
        const uint32_t speed = le(g64, 12 + 4 * half_tracks + 8 * (t - 1), 4);
        if (offset == 0) {
            continue;
        }
        tracks++;
        // The track data is preceded by its length in two bytes, so the GCR bytes begin at offset
        // + 2.
        const uint32_t size = le(g64, offset, 2);
        ASSERT_LE(offset + 2 + size, g64.size());
        ASSERT_EQ(slot_size(0, static_cast<int>(t)), static_cast<int>(size));
        EXPECT_EQ(std::memcmp(slot(0, static_cast<int>(t)), g64.data() + offset + 2, size), 0);
        // A speed entry of 0 to 3 is one zone for the whole track; a larger one is the file offset
        // of a map. For a single zone the first and last bytes of the track's speed map must both
        // show it.
        if (speed <= 3) {
            const BYTE *zones = drive[0].gcr->speed_zone + static_cast<size_t>(t - 1) * GCR_MAX_TRACK_SIZE;
            EXPECT_EQ(zones[0], speed);
            EXPECT_EQ(zones[size - 1], speed);
        }
    }
    EXPECT_GE(tracks, 35);
    // What the head reads is the file's track.
    drive_set_half_track(36, &drive[0]);
    // Half-track numbers are twice the track number, so 36 is track 18.
    EXPECT_EQ(drive[0].GCR_track_start_ptr, slot(0, 18));
    EXPECT_EQ(drive[0].GCR_current_track_size, slot_size(0, 18));
}

// A zero-length track never reaches the GCR image (whose snapshot would
// then hold a track size its reader refuses): the G64 is refused whole.
TEST_F(DriveCoreTest, AG64WithAZeroLengthTrackIsRefused)
{
    start_1541();
    const std::string g64_path = testenv_dir() + "/zero.g64";
    make_disk("zero.d64", 1, 2000, "-g " + g64_path);
    std::string g64 = testenv_read_file(g64_path);
    const uint32_t offset = le(g64, 12 + 8 * 4, 4);  // track 5
    ASSERT_NE(offset, 0u);
    // The offset points at the track's two-byte length, so this sets the length to 0 and leaves
    // the data in place.
    g64[offset] = g64[offset + 1] = 0;
    testenv_write_file(g64_path, g64);
    diskimage_t *image = open_image(g64_path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(drive_attach_image(image, 8), -1);
    EXPECT_EQ(drive[0].GCR_image_loaded, 0);
    // The refusal must not leave a zero size behind in any slot, including tracks that were read
    // before the bad one.
    for (unsigned i = 0; i < GCR_MAX_TRACKS; i++) {
        EXPECT_NE(drive[0].gcr->track_size[i], 0u) << i;
    }
}

TEST_F(DriveCoreTest, SecondSideOfA1571ComesThroughVia1SideSelect)
{
    start_types();
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 0), 0);
    // Enough blocks to reach the second side.
    const std::string path = make_disk("both.d71", 6, 50000);
    const std::string d71 = testenv_read_file(path);
    // The six files take 197 blocks each, 1182 in all, which is more than the 683 of one side and
    // so must spill onto the other.
    ASSERT_EQ(d71.size(), 2u * 683 * 256);
    diskimage_t *image = open_image(path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    drive_context_t *ctx = &drive_context[0];
    drive_set_half_track(2, &drive[0]);

    drivecpu_store(ctx, 0x1803, 0x04);  // PA2 an output, low: side 0
    EXPECT_EQ(drive[0].side, 0);
    EXPECT_EQ(drive[0].current_half_track, 2);
    drivecpu_store(ctx, 0x1801, 0x04);
    EXPECT_EQ(drive[0].side, 1);
    // The second side continues the numbering 35 tracks, or 70 half-tracks, further on: half-track
    // 2 becomes 72, which is track 36.
    EXPECT_EQ(drive[0].current_half_track, 72);
    ASSERT_EQ(drive[0].GCR_track_start_ptr, slot(0, 36));
    bool data_on_side_1 = false;
    BYTE buf[256];
    for (int s = 0; s < 21; s++) {
        SCOPED_TRACE(s);
        // The sector headers on side 1 carry the continued track number too, so the search is for
        // 36 and not for 1.
        ASSERT_EQ(gcr_read_sector(drive[0].GCR_track_start_ptr,
                                  static_cast<unsigned>(drive[0].GCR_current_track_size), buf, 36,
                                  static_cast<unsigned>(s)),
                  0);
        EXPECT_EQ(std::memcmp(buf, d71.data() + sector_offset(36, s), 256), 0);
        data_on_side_1 |= std::memcmp(buf, std::string(256, '\0').data(), 256) != 0;
    }
    EXPECT_TRUE(data_on_side_1);
    drivecpu_store(ctx, 0x1801, 0x00);
    EXPECT_EQ(drive[0].side, 0);
    EXPECT_EQ(drive[0].current_half_track, 2);
    EXPECT_EQ(drive[0].GCR_track_start_ptr, slot(0, 1));

    // The output pins read back as driven, so a DOS can set one of them
    // with a read-modify-write and keep the other.
    drivecpu_store(ctx, 0x1803, 0x24);
    drivecpu_store(ctx, 0x1801, 0x20);  // 2 MHz, side 0
    // $180F is port A without handshake and reads the same pins as $1801. The mask keeps PA5 and
    // PA2, the two outputs.
    EXPECT_EQ(drivecpu_read(ctx, 0x180f) & 0x24, 0x20);
    // Reads $20 in the output bits and writes back $24. The other bits go back as well but are
    // inputs, so they drive nothing.
    drivecpu_store(ctx, 0x180f, static_cast<BYTE>(drivecpu_read(ctx, 0x180f) | 0x04));
    EXPECT_EQ(drive[0].side, 1);
    EXPECT_EQ(drivecpu_read(ctx, 0x1801) & 0x24, 0x24);
    EXPECT_EQ(drive[0].cpu_mhz, 2);
}

TEST_F(DriveCoreTest, AnUnsizedTrackNeverSetsByteReady)
{
    start_types();
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 0), 0);
    drive_t *drv = &drive[0];
    // Side 1, track 8 unsized (as a G64 track of length 0 leaves it).
    drv->gcr->track_size[42] = 0;
    drive_set_half_track(16, drv);
    drive_set_side(1, 0);
    // Track 8 on side 1 is track 43, which is index 42 in track_size and half-track 86.
    ASSERT_EQ(drv->current_half_track, 86);
    ASSERT_EQ(drv->GCR_current_track_size, 0);
    drv->byte_ready_active = 6;
    drv->byte_ready = 0;
    for (int i = 0; i < 50; i++) {
        // At 26 to 32 cycles a byte, 3000 cycles would bring about a hundred bytes past the head
        // on a normal track. Here the head must stay at offset 0 and the rotation must cope with a
        // length of 0.
        drive_clk[0] += 3000;
        drive_rotate_disk(drv);
        ASSERT_EQ(drv->byte_ready, 0);
        ASSERT_EQ(drv->GCR_head_offset, 0);
    }
    drive_read_gcr_byte(drv);
    drive_read_sync_and_wp(drv);
    EXPECT_EQ(drv->byte_ready, 0);
}

// Keeps the display calls as text in the order they came, so that a test can compare the whole
// sequence. It is a global because the hooks are plain functions without a context argument.
struct StatusLog {
    std::vector<std::string> calls;
};
StatusLog status_log;

void record_led(int unit, int status)
{
    status_log.calls.push_back("led " + std::to_string(unit) + " " + std::to_string(status));
}
void record_track(int unit, int base, double track)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "track %d %d %.1f", unit, base, track);
    status_log.calls.push_back(buf);
}
void record_enable(int mask, int *colors)
{
    status_log.calls.push_back("enable " + std::to_string(mask) + " " + std::to_string(colors[0]) + " " +
                               std::to_string(colors[1]));
}

TEST_F(DriveCoreTest, StatusDisplayReportsChangesPerUnitAndColoursByType)
{
    start_types();
    // The hooks are installed before true emulation is switched on, since that already makes the
    // first enable call.
    drive_hooks = {record_led, record_track, record_enable, nullptr};
    status_log.calls.clear();
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(drive[0].enable, 1);
    ASSERT_FALSE(status_log.calls.empty());
    // The mask has bit 0 for unit 8, followed by the colours of both units.
    EXPECT_EQ(status_log.calls.back(), "enable 1 0 0");

    status_log.calls.clear();
    drive_vsync_hook();
    // The first update after enabling reports both LED and head position. The second finds nothing
    // changed and must stay silent.
    EXPECT_EQ(status_log.calls, (std::vector<std::string>{"led 0 0", "track 0 8 18.0"}));
    status_log.calls.clear();
    drive_vsync_hook();
    EXPECT_TRUE(status_log.calls.empty());

    drive[0].led_status = 1;
    drive_update_ui_status();
    drive_set_half_track(37, &drive[0]);
    drive_update_ui_status();
    drive_update_ui_status();
    // Three updates give two lines, as the last one sees no change. Half-track 37 is shown as 37 /
    // 2 = 18.5.
    EXPECT_EQ(status_log.calls, (std::vector<std::string>{"led 0 1", "track 0 8 18.5"}));

    // Skipping cycles shows the LED off.
    status_log.calls.clear();
    drive_set_idling_method(DRIVE_IDLE_SKIP_CYCLES, 0);
    drive_update_ui_status();
    // led_status is still 1 here; only the reported value changes.
    EXPECT_EQ(status_log.calls, (std::vector<std::string>{"led 0 0"}));
    drive_set_idling_method(DRIVE_IDLE_NO_IDLE, 0);

    // Unit 9 reports on its own index.
    ASSERT_EQ(resources_set_value("Drive9Type", resource_value_t(DRIVE_TYPE_1541)), 0);
    ASSERT_EQ(drive[1].enable, 1);
    status_log.calls.clear();
    drive_update_ui_status();
    drive[1].led_status = 1;
    drive_update_ui_status();
    // Unit 9's first update reports its LED and track, and the second its lit LED, so at least
    // three calls are due.
    ASSERT_GE(status_log.calls.size(), 3u);
    EXPECT_EQ(status_log.calls.back(), "led 1 1");

    struct Case {
        int type;
        int color;
    };
    for (const Case &c : {Case{DRIVE_TYPE_1541, 0}, Case{DRIVE_TYPE_1541II, 1}, Case{DRIVE_TYPE_1571, 0},
                          Case{DRIVE_TYPE_1581, 1}}) {
        SCOPED_TRACE(c.type);
        // Takes unit 9 off again, so that the mask expected below is 1 and the second colour 0.
        ASSERT_EQ(resources_set_value("Drive9Type", resource_value_t(0)), 0);
        ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(c.type)), 0);
        EXPECT_EQ(drive_led_color[0], c.color);
        status_log.calls.clear();
        // Switching the drive off and on brings a new enable call, which carries the colour of the
        // type just set.
        drive_disable(0);
        drive_enable(0);
        ASSERT_FALSE(status_log.calls.empty());
        EXPECT_EQ(status_log.calls.back(), "enable 1 " + std::to_string(c.color) + " 0");
    }
}

// VIA1 timer 1 free-running, the disk turning; GCR bytes to $0300, timer
// values to $0400 and the SYNC and write-protect port to $0500.
const std::vector<BYTE> sampler = {
    0xa9, 0xee, 0x8d, 0x0c, 0x1c,  // PCR: byte-ready on, read mode
    0xa9, 0x6f, 0x8d, 0x02, 0x1c,  // DDRB
    0xa9, 0x0c, 0x8d, 0x00, 0x1c,  // motor and LED on
    0xa9, 0x40, 0x8d, 0x0b, 0x18,  // VIA1 ACR: timer 1 continuous
    0xa9, 0x00, 0x8d, 0x04, 0x18,  // T1 low
    0xa9, 0x10, 0x8d, 0x05, 0x18,  // T1 high: starts
    0xa2, 0x00,                    // LDX #0
    0x50, 0xfe,                    // $C020: BVC *
    0xb8,                          // CLV
    0xad, 0x01, 0x1c, 0x9d, 0x00, 0x03,
    0xad, 0x04, 0x18, 0x9d, 0x00, 0x04,
    0xad, 0x00, 0x1c, 0x9d, 0x00, 0x05,
    0xe8,                          // INX
    0xd0, 0xe8,                    // BNE $C020
    0xe6, 0x10,                    // INC $10
    0x4c, 0x20, 0xc0,              // JMP $C020
};

// Runs the same program and disk on two drives, one of them with a clock close to the guard's
// limit. Comparing them after every step shows whether some stored clock was missed when the guard
// moved unit 9 back.
TEST_F(DriveCoreTest, ADriveShiftedByItsClockGuardRunsOnLikeOneThatWasNot)
{
    start_1541(sampler);
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(resources_set_value("Drive9Type", resource_value_t(DRIVE_TYPE_1541)), 0);
    ASSERT_EQ(drive[1].enable, 1);
    maincpu_clk = 100;
    drivecpu_execute(&drive_context[0], maincpu_clk);
    drivecpu_execute(&drive_context[1], maincpu_clk);
    // The distance between the clocks is checked at every step below, so it has to start from
    // equal values.
    ASSERT_EQ(drive_clk[0], drive_clk[1]);

    // Unit 9 moved forward to just below its limit, as a guard moves back.
    const clk_t ahead = CLK_GUARD_MAX_VALUE - 400000 - drive_clk[1];
    drive_clk[1] += ahead;
    for (clk_guard_callback_t *cb = drive_context[1].clk_guard.callbacks; cb != nullptr; cb = cb->next) {
        // The callbacks subtract their argument. Negating it in unsigned arithmetic makes them
        // add, so the clocks they look after move forward together with drive_clk.
        cb->callback(0u - ahead, cb->data);
    }

    const std::string path = make_disk("shift.d64", 1, 20000);
    for (unsigned int unit : {8u, 9u}) {
        // Each unit gets an image object of its own, opened from the same file.
        diskimage_t *image = open_image(path);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(drive_attach_image(image, unit), 0);
    }
    for (int i = 0; i < 2; i++) {
        // The same head position and disk-change clocks on both.
        drive[i].GCR_head_offset = 0;
        drive[i].bits_moved = drive[i].accum = drive[i].rotation_bits_left = 0;
        drive[i].byte_ready = 0;
        // Clocks are set from each unit's own drive_clk, as the two differ by ahead; equal numbers
        // would give the drives different elapsed times.
        drive[i].rotation_last_clk = drive[i].attach_clk = drive_clk[i];
    }
    bool shifted = false;
    bool wp_seen[2] = {};
    // Past the disk-change delays (1200000 drive cycles after attach).
    for (int step = 0; step < 1400; step++) {
        // 1400 steps of 997 are 1395800 main cycles, enough to get past the delays. The odd step
        // makes the drives stop at varying points of the program.
        maincpu_clk += 997;
        for (int i = 0; i < 2; i++) {
            drivecpu_execute(&drive_context[i], maincpu_clk);
        }
        const clk_t before = drive_clk[1];
        // Only unit 9 is offered to the guard; unit 8 stays as the reference. A changed drive_clk
        // shows that the shift took place.
        drivecpu_prevent_clk_overflow(&drive_context[1], 0);
        shifted |= drive_clk[1] != before;
        const drive_context_t &a = drive_context[0];
        const drive_context_t &b = drive_context[1];
        // The guard takes CLK_GUARD_MAX_VALUE - 0xfffff off the clock, once. From then on the gap
        // must stay at the smaller value, which also proves that both drives still run the same
        // number of cycles.
        ASSERT_EQ(drive_clk[1] - drive_clk[0], shifted ? ahead - (CLK_GUARD_MAX_VALUE - 0xfffff) : ahead)
            << step;
        // These three pages are the sampler's GCR bytes, timer values and port values. $10 counts
        // how often they have been filled.
        ASSERT_EQ(std::memcmp(a.drive_ram + 0x300, b.drive_ram + 0x300, 0x300), 0) << step;
        ASSERT_EQ(a.drive_ram[0x10], b.drive_ram[0x10]) << step;
        ASSERT_EQ(a.cpu_regs.pc, b.cpu_regs.pc) << step;
        ASSERT_EQ(drive[0].GCR_head_offset, drive[1].GCR_head_offset) << step;
        ASSERT_EQ(drive[0].byte_ready, drive[1].byte_ready) << step;
        // Bit 4 of the port is the write-protect sensor, and $0500 is sampled anew every 256
        // bytes. Both levels must turn up, or the run would not have covered the disk change.
        wp_seen[(a.drive_ram[0x500] >> 4) & 1] = true;
    }
    EXPECT_TRUE(shifted);
    EXPECT_TRUE(wp_seen[0] && wp_seen[1]);
}

TEST_F(DriveCoreTest, MainCyclesBecomeDriveCyclesExactlyAcrossChunks)
{
    start_1541();
    drive_context_t *ctx = &drive_context[0];
    struct Case {
        unsigned int factor;
        std::vector<clk_t> steps;
    };
    // The factor is drive cycles per main cycle in 16.16 fixed point: 65536 is 1:1 and 131072 is
    // 2:1, so 10000 main cycles become 20000.
    const Case cases[] = {
        {65536, {10000}},             // chunks of 4096, 4096 and 1808
        {65536, {4096, 4097, 1}},
        {131072, {10000, 8191}},      // a 2 MHz drive
        {66517, std::vector<clk_t>(500, 4099)},
        {64079, std::vector<clk_t>(3000, 17)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor);
        drivecpu_set_sync_factor(ctx, c.factor);
        maincpu_clk = 1000;
        drivecpu_reset(ctx, DRIVE_TYPE_1541);
        maincpu_clk += 10;
        drivecpu_execute(ctx, maincpu_clk);  // past the RESET
        // Clears the fraction left by the RESET, so that the exact products below start from zero.
        ctx->clk_accum = 0;
        // The last instruction may end after the requested clock, and overshoot holds those extra
        // cycles. Subtracting it gives the clock that was asked for.
        const clk_t base = drive_clk[0] - ctx->overshoot;
        uint64_t main_cycles = 0;
        for (clk_t step : c.steps) {
            maincpu_clk += step;
            main_cycles += step;
            drivecpu_execute(ctx, maincpu_clk);
            ASSERT_EQ(ctx->last_clk, maincpu_clk);
            // Comparing with the product of the whole sum catches a fraction lost between calls.
            // With factor 66517 a step of 4099 is 4160.36 drive cycles; dropping the fraction
            // would lose about 178 cycles in 500 steps.
            ASSERT_EQ(drive_clk[0] - ctx->overshoot - base, main_cycles * c.factor >> 16);
            // An instruction starts only before the target, so the excess is always shorter than
            // the instruction itself.
            ASSERT_LT(ctx->overshoot, 8u);
        }
        // A clock not after last_clk runs nothing.
        for (clk_t back : {clk_t{0}, clk_t{1}, clk_t{4000}}) {
            const clk_t clk = drive_clk[0];
            const clk_t overshoot = ctx->overshoot;
            drivecpu_execute(ctx, maincpu_clk - back);
            EXPECT_EQ(drive_clk[0], clk);
            EXPECT_EQ(ctx->overshoot, overshoot);
            maincpu_clk -= back;
        }
    }
}

std::vector<WORD> vector_reads;
drive_read_func_t page_ff_read;

// Stands in for the read function of page $FF. It notes only the six vector addresses and passes
// each read on, so the processor still gets the ROM's bytes.
BYTE record_page_ff(drive_context_t *ctx, WORD addr)
{
    if (addr >= 0xfffa) {
        vector_reads.push_back(addr);
    }
    return page_ff_read(ctx, addr);
}

TEST_F(DriveCoreTest, VectorsAreReadLowByteFirst)
{
    // BRK at $C000; the handlers are NOPs.
    std::string rom = drive_test_rom(0x4000, {0x00, 0xea});
    // The NMI and IRQ/BRK vectors both point to $D000, among the NOPs. The RESET vector is left as
    // the helper made it.
    rom[0x3ffa] = rom[0x3ffe] = 0x00;
    rom[0x3ffb] = rom[0x3fff] = static_cast<char>(0xd0);
    write_rom("dos1541", rom);
    ASSERT_EQ(drive_init(985248, 1022730), 0);
    drive_context_t *ctx = &drive_context[0];
    // The original function is saved before the hook goes in, because the recorder calls it.
    page_ff_read = ctx->read_func[0xff];
    ctx->read_func[0xff] = record_page_ff;
    drivecpu_set_sync_factor(ctx, 65536);

    struct Case {
        const char *what;
        void (*raise)(drive_context_t *ctx);
        WORD low;
        WORD pc;
    };
    const Case cases[] = {
        {"RESET", [](drive_context_t *c) { interrupt_trigger_reset(&c->int_status, drive_clk[0]); }, 0xfffc,
         0xd000},  // then the BRK at $C000
        {"BRK", [](drive_context_t *c) { c->cpu_regs.pc = 0xc000; drivecpu_set_bank_base(c); }, 0xfffe, 0xd000},
        {"IRQ",
         [](drive_context_t *c) {
             c->cpu_regs.pc = 0xc001;
             drivecpu_set_bank_base(c);
             // Clears the interrupt-disable flag, which the RESET and BRK cases leave set; the IRQ
             // would not be taken otherwise.
             cpu_regs_set_status(c->cpu_regs, 0x20);
             interrupt_set_irq(&c->int_status, 0, 1, drive_clk[0]);
         },
         0xfffe, 0xd000},
        {"NMI",
         [](drive_context_t *c) {
             // Releases the IRQ line that the case before left active, so that the NMI is the only
             // request.
             interrupt_set_irq(&c->int_status, 0, 0, drive_clk[0]);
             c->cpu_regs.pc = 0xc001;
             drivecpu_set_bank_base(c);
             interrupt_set_nmi(&c->int_status, 1, 1, drive_clk[0]);
         },
         0xfffa, 0xd000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        maincpu_clk += 50;
        drivecpu_execute(ctx, maincpu_clk);
        c.raise(ctx);
        // Cleared after the raise and before the run, so that the first two entries belong to this
        // case.
        vector_reads.clear();
        maincpu_clk += 12;
        drivecpu_execute(ctx, maincpu_clk);
        ASSERT_GE(vector_reads.size(), 2u);
        EXPECT_EQ(vector_reads[0], c.low);
        EXPECT_EQ(vector_reads[1], c.low + 1);
        EXPECT_GE(ctx->cpu_regs.pc, c.pc);
        // Twelve main cycles are enough for the vector and a few two-byte-free NOP steps of two
        // cycles each, so pc must still be close to the handler's start.
        EXPECT_LT(ctx->cpu_regs.pc, c.pc + 32);
    }
}

TEST_F(DriveCoreTest, EveryOpcodeTakesTheInterpretersCyclesOnTheDrive)
{
    start_1541();
    drive_context_t *ctx = &drive_context[0];
    drivecpu_set_sync_factor(ctx, 65536);
    maincpu_clk += 20;
    drivecpu_execute(ctx, maincpu_clk);  // past the RESET
    for (int opcode = 0; opcode < 256; opcode++) {
        // The matrix supplies the name and the opcode table the cycle count that the drive has to
        // match.
        const cpu6502_matrix_op &o = cpu6502_matrix_opcodes()[opcode];
        const cpu6502_opcode_t &entry = cpu6502_opcodes[opcode];
        // JAM halts the processor, so it has no cycle count to compare.
        if (o.name == "JAM") {
            continue;
        }
        // No page crossing, no branch taken, an ordinary BRK.
        BYTE *ram = ctx->drive_ram;
        // The operand bytes serve every addressing mode: $10 in the zero page, $0210 as an
        // absolute address, and $0200 through the pointer at $10. X and Y are 0, so no index
        // crosses a page.
        ram[0x400] = static_cast<BYTE>(opcode);
        ram[0x401] = 0x10;
        ram[0x402] = 0x02;
        ram[0x10] = 0x00;
        ram[0x11] = 0x02;
        ctx->cpu_regs = {};
        ctx->cpu_regs.pc = 0x0400;
        ctx->cpu_regs.sp = 0xf0;
        // $C7 sets N, V, Z and C, so BPL, BVC, BNE and BCC fall through; $04 clears those flags
        // for their opposites. Both values keep interrupts disabled.
        cpu_regs_set_status(ctx->cpu_regs,
                            cpu6502_matrix_is_one_of(o.name, {"BMI", "BVS", "BCS", "BEQ"}) ? 0x04 : 0xc7);
        drivecpu_set_bank_base(ctx);
        ctx->overshoot = 0;
        ctx->clk_accum = 0;
        const clk_t before = drive_clk[0];
        // With no overshoot or fraction left, one main cycle asks for one drive cycle. Exactly one
        // instruction starts and runs to its end, so the clock moves by its full length.
        maincpu_clk += 1;
        drivecpu_execute(ctx, maincpu_clk);
        EXPECT_EQ(static_cast<int>(drive_clk[0] - before), entry.cycles) << o.name << " " << opcode;
    }
}

// The CIA of a 1571 used by the drive core alone, from drive clock 0.
TEST_F(DriveCoreTest, CiaOfA1571CountsWithoutTheMachineFromClockZero)
{
    start_types();
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 0), 0);
    drive_context_t *ctx = &drive_context[0];
    // Timer A written and started at these drive clocks, 0 included.
    for (clk_t at : {clk_t{0}, clk_t{1}, clk_t{500}}) {
        SCOPED_TRACE(at);
        // The clock is set before the reset, so that the chip takes this value as its starting
        // point.
        drive_clk[0] = at;
        cia1571_reset(ctx);
        cia1571_store(ctx, 0x4004, 100);
        cia1571_store(ctx, 0x4005, 0);
        cia1571_store(ctx, 0x400e, 0x11);  // start, force load
        drive_clk[0] += 40;
        const BYTE low = cia1571_read(ctx, 0x4004);
        // 40 cycles after a start from 100 the counter is near 60; the range leaves room for the
        // start delay.
        EXPECT_GT(low, 50);
        EXPECT_LT(low, 70);
        drive_clk[0] += 100;
        // 140 cycles after the start the timer has run through its 101-cycle period, so its flag
        // in the ICR must be set.
        EXPECT_EQ(cia1571_read(ctx, 0x400d) & 0x01, 0x01);
    }
}

// Timer latches of both VIAs of a unit: reset to $FFFF, kept by their modules;
// a short module is reported under the chip's own name.
TEST_F(DriveCoreTest, ViaModulesKeepTheResetLatchAndNameThemselves)
{
    // Logging goes to a file so that the error message of the short module can be searched for at
    // the end.
    const std::string log_path = testenv_log_to_file("via.log");
    start_types();
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 0), 0);
    drive_context_t *ctx = &drive_context[0];
    const std::string snap = testenv_dir() + "/via.zsf";
    maincpu_clk += 100;
    drivecpu_execute(ctx, maincpu_clk);  // the RESET resets the chips
    struct Chip {
        const char *module;
        WORD base;
        int (*write)(drive_context_t *, snapshot_t *);
        int (*read)(drive_context_t *, snapshot_t *);
    };
    for (const Chip &c : {Chip{"VIA1D0", 0x1800, via1d_snapshot_write_module, via1d_snapshot_read_module},
                          Chip{"VIA2D0", 0x1c00, via2d_snapshot_write_module, via2d_snapshot_read_module}}) {
        SCOPED_TRACE(c.module);
        // Registers 6 and 7 are the latch of timer 1, not its counter, so the value does not
        // depend on how long the drive has run.
        EXPECT_EQ(drivecpu_read(ctx, static_cast<WORD>(c.base + 6)), 0xff);
        EXPECT_EQ(drivecpu_read(ctx, static_cast<WORD>(c.base + 7)), 0xff);
        snapshot_t *s = snapshot_create(snap.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(c.write(ctx, s), 0);
        ASSERT_EQ(snapshot_close(s), 0);
        BYTE major, minor;
        s = snapshot_open(snap.c_str(), &major, &minor, "C64");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(c.read(ctx, s), 0);
        snapshot_close(s);
        EXPECT_EQ(drivecpu_read(ctx, static_cast<WORD>(c.base + 6)), 0xff);
        EXPECT_EQ(drivecpu_read(ctx, static_cast<WORD>(c.base + 7)), 0xff);

        // Cut the module to 3 bytes of data.
        std::string d = testenv_read_file(snap);
        const size_t at = d.find(c.module);
        ASSERT_NE(at, std::string::npos);
        const uint32_t len = SNAPSHOT_MODULE_HEADER_LEN + 3;
        for (int i = 0; i < 4; i++) {
            // The module header has a 16-byte name and two version bytes, so the length is at
            // offset 18, low byte first. It counts the header as well, hence the sum above.
            d[at + 18 + static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
        }
        testenv_write_file(snap, d);
        s = snapshot_open(snap.c_str(), &major, &minor, "C64");
        ASSERT_NE(s, nullptr);
        // The read must fail on the length alone, since the file itself still holds all the bytes.
        EXPECT_EQ(c.read(ctx, s), -1);
        snapshot_close(s);
        const std::string line = std::string(c.module) + ": Error: Snapshot module " + c.module + " is too short.";
        EXPECT_NE(testenv_read_file(log_path).find(line), std::string::npos) << testenv_read_file(log_path);
    }
    // Takes the log away from the file in the test directory, so that later tests don't write
    // there.
    log_reset_for_tests();
}

}  // namespace
