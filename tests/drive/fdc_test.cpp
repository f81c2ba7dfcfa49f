// The controller of the IEEE-488 drives driven by its alarm, with the DOS's
// side poked into the shared RAM and images attached through the attach layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/snapshot.h"
#include "drive/drive_fixture.h"
#include "drive/fdc.h"
#include "drive/fdc_internal.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/attach_internal.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_internal.h"
#include "peripherals/serial/serial_internal.h"

namespace {

// The 8050's zones for both sides: counts at 153-156, thresholds at 176-183.
void poke_zones_8050(BYTE *ram)
{
    // Zones are stored from the outermost index down: a track belongs to the highest k whose
    // threshold lies above it. Track 39 is below 40 and gets counts[3] = 29 sectors, while track
    // 40 is below 54 and gets 27. On the second side, track 154 is below 155 and gets 23.
    const BYTE counts[4] = {23, 25, 27, 29};
    const BYTE side0[4] = {78, 65, 54, 40};
    const BYTE side1[4] = {155, 142, 131, 117};
    for (int k = 0; k < 4; k++) {
        ram[153 + k] = counts[k];
        ram[176 + k] = side0[k];
        ram[180 + k] = side1[k];
    }
}

// Plays the DOS's part for the controller. The drive's processor only loops, so what appears in
// the shared RAM comes from the test or from the controller, and step() decides when the
// controller acts.
class FdcTest : public DriveFixture {
protected:
    drive_context_t *ctx = &drive_context[0];
    // The shared RAM starts 0x100 into the drive's RAM. All offsets in these tests count from
    // here, not from the start of drive_ram.
    BYTE *ram = drive_context[0].drive_ram + 0x100;
    std::string log_path;

    void SetUp() override
    {
        DriveFixture::SetUp();
        log_path = testenv_log_to_file("fdc.log");
        // The ROM is a jump to itself at $C000, which keeps the processor from touching the shared
        // RAM.
        const std::vector<BYTE> loop = {0x4c, 0x00, 0xc0};
        write_rom("dos1001", drive_test_rom(0x4000, loop, 0xc000));
        // The ROMs differ in size but all end at $FFFF: 0x3000 bytes from $D000 or 0x2000 from
        // $E000. The jump has to go to the start address of each.
        write_rom("dos3040", drive_test_rom(0x3000, {0x4c, 0x00, 0xd0}, 0xd000));
        write_rom("dos4040", drive_test_rom(0x3000, {0x4c, 0x00, 0xd0}, 0xd000));
        write_rom("dos2040", drive_test_rom(0x2000, {0x4c, 0x00, 0xe0}, 0xe000));
        // The ROM files must exist before the drives are initialised, and the drives before the
        // attach layer that hands images to them.
        drive_init(985248, 1022730);
        attach_init();
    }
    void TearDown() override
    {
        // Undone in the opposite order: the attach layer lets go of its images before the drives
        // are taken down.
        attach_reset_for_tests();
        vdrive_reset_for_tests();
        serial_reset_for_tests();
        DriveFixture::TearDown();
    }

    // The unit gets the type and its processor serves the RESET.
    void start(int type)
    {
        ASSERT_EQ(drive_set_type(type, 0), 0);
        // A new type takes effect only when the drive's processor serves its reset. Twenty cycles
        // are enough for that, and state 1 confirms that the controller has been started.
        maincpu_clk += 20;
        drivecpu_execute(ctx, maincpu_clk);
        ASSERT_EQ(fdc_state_for_tests(0), 1);
    }
    // One step of the state machine; the clocks since the one before.
    clk_t step()
    {
        // Sets the drive clock straight to the time of the next alarm and dispatches it. No
        // processor instruction runs in between, so a wait of 30000 cycles costs nothing and the
        // result is the exact distance.
        const clk_t before = drive_clk[0];
        drive_clk[0] = fdc_alarm_clk_for_tests(0);
        alarm_context_dispatch(&ctx->alarm_context, drive_clk[0]);
        return drive_clk[0] - before;
    }
    // Start-up handshake with the DOS's answers, up to the first pass.
    void run_up(int type)
    {
        // After this the controller is in state 4, where it looks for jobs on each step.
        start(type);
        handshake(type);
    }
    void handshake(int type)
    {
        // These types are answered in byte 0. The others expect 0xd0 in byte 3 for the first
        // answer and use byte 0 only for the second.
        const bool big = type == DRIVE_TYPE_1001 || type == DRIVE_TYPE_8050 || type == DRIVE_TYPE_8250;
        // Three steps lead from state 1 to state 4. Each answer is put in place before the step
        // that looks for it; a step without its answer would leave the state as it is.
        step();
        if (big) {
            ram[0] = 0;
        } else {
            ram[3] = 0xd0;
        }
        step();
        ram[0] = 0;
        step();
        ASSERT_EQ(fdc_state_for_tests(0), 4);
    }
    std::string d80(const std::string &name, int type = DISK_IMAGE_TYPE_D80)
    {
        const std::string path = testenv_dir() + "/" + name;
        // Removes a file of that name from an earlier case, so the image starts freshly formatted
        // with the ID "AB".
        std::remove(path.c_str());
        EXPECT_EQ(vdrive_create_and_format_image(path.c_str(), "TEST,AB", type), 0);
        return path;
    }
    std::string d64(const std::string &name)
    {
        const std::string path = testenv_dir() + "/" + name;
        std::remove(path.c_str());
        // The D64 images come from the external program cc1541, which has to be on the path. Their
        // ID reads back as "ZK".
        const std::string cmd = "cc1541 -q -n 'fdc' -i zk " + path + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path;
    }
    // The image the controller itself holds, or null. This can differ from what the attach layer
    // has for the unit, for instance between a type change and the reset.
    diskimage_t *attached(unsigned int unit) { return fdc_image_for_tests(unit - 8); }
    // Puts a job in place as the DOS would: ID, track and sector go into the buffer's 8-byte
    // header and the code into its job byte. Nothing happens until the next step(), and the result
    // then replaces the code.
    void post(int buf, BYTE code, const char *id, BYTE track, BYTE sector)
    {
        BYTE *h = ram + FDC_HEADER_BASE + 8 * buf;
        h[0] = static_cast<BYTE>(id[0]);
        h[1] = static_cast<BYTE>(id[1]);
        h[2] = track;
        h[3] = sector;
        ram[FDC_JOB_BASE + buf] = code;
    }
    // Buffer 0 starts at ram + 256, as the first page holds the job bytes and headers; buffer 14
    // is at ram + 3840.
    BYTE *data(int buf) { return ram + 256 * (buf + 1); }
    // Unit 8's module read from a snapshot file; -2 when the file does not open.
    static int read_module(const std::string &path)
    {
        BYTE major = 0, minor = 0;
        snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
        if (s == nullptr) {
            return -2;
        }
        // The result is kept until the snapshot is closed, so a refused module does not leave the
        // file open.
        const int rc = fdc_snapshot_read_module(s, 0);
        snapshot_close(s);
        return rc;
    }
    // Reads from the image directly, past the controller, so it can serve as the reference for
    // what a job did.
    std::vector<BYTE> sector(unsigned int unit, unsigned int t, unsigned int s)
    {
        std::vector<BYTE> buf(256);
        EXPECT_EQ(diskimage_read_sector(attached(unit), buf.data(), t, s), 0);
        return buf;
    }
};

// Walks each type through the start-up by hand, with late and wrong answers in between, to show
// that the controller waits and does not move on by time alone.
TEST_F(FdcTest, StartUpHandshakeOfEachType)
{
    struct Case {
        int type;
        BYTE first;      // byte 0 after the first step
        int half_track;
        int ack_byte;    // where the DOS answers first
        BYTE ack;
        BYTE running;    // byte 0 once running
        int sides;       // byte 172, -1 untouched
    };
    const Case cases[] = {
        {DRIVE_TYPE_8050, 2, 76, 0, 0x00, 3, 1},     {DRIVE_TYPE_8250, 2, 76, 0, 0x00, 3, 2},
        {DRIVE_TYPE_1001, 2, 76, 0, 0x00, 3, 2},     {DRIVE_TYPE_3040, 0x3f, 36, 3, 0xd0, 15, -1},
        {DRIVE_TYPE_4040, 0x3f, 36, 3, 0xd0, 15, -1}, {DRIVE_TYPE_2040, 0x3f, 36, 3, 0xd0, 15, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Clears the answers of the case before, which would otherwise let the controller go on
        // too early.
        std::memset(ctx->drive_ram, 0, sizeof ctx->drive_ram);
        // A value the controller does not write, so the types that should leave this byte alone
        // can be told from those that set it.
        ram[FDC_SIDES] = 0x77;
        // The head starts away from its goal, so the move to half-track 76 or 36 is seen to
        // happen.
        drive[0].current_half_track = 10;
        start(c.type);
        // The first step comes 20 cycles after the RESET.
        EXPECT_EQ(fdc_alarm_clk_for_tests(0), 26u);
        step();
        EXPECT_EQ(ram[0], c.first);
        EXPECT_EQ(drive[0].current_half_track, c.half_track);
        // No answer yet: look again every 2000 cycles.
        EXPECT_EQ(step(), 2000u);
        EXPECT_EQ(fdc_state_for_tests(0), 2);
        ram[c.ack_byte] = c.ack;
        EXPECT_EQ(step(), 2000u);
        EXPECT_EQ(fdc_state_for_tests(0), 3);
        // The types answered in byte 0 find a 1 there as the next question. The others keep their
        // first value, and only the answer in byte 3 is cleared.
        EXPECT_EQ(ram[0], c.ack_byte == 0 ? 1 : c.first);
        EXPECT_EQ(ram[3], 0);
        if (c.ack_byte != 0) {
            // Any value but 0 means not ready yet: with a 1 in byte 0 the controller stays in
            // state 3 for another round.
            ram[0] = 1;
            EXPECT_EQ(step(), 2000u);
            EXPECT_EQ(fdc_state_for_tests(0), 3);
        }
        ram[0] = 0;
        EXPECT_EQ(step(), 2000u);
        EXPECT_EQ(fdc_state_for_tests(0), 4);
        EXPECT_EQ(ram[0], c.running);
        if (c.sides >= 0) {
            EXPECT_EQ(ram[1], 14);
            EXPECT_EQ(ram[2], 45);
            EXPECT_EQ(ram[FDC_SIDES], c.sides);
            EXPECT_EQ(ram[234], 1);
            EXPECT_EQ(ram[238], 5);
        } else {
            EXPECT_EQ(ram[1], 0);
            EXPECT_EQ(ram[FDC_SIDES], 0x77);
        }
        // Then a pass every 30000 cycles.
        EXPECT_EQ(step(), 10000u);
        // Filled with 9 between two passes, so the zeros found afterwards must have been written
        // by the second pass.
        ram[161] = ram[162] = 9;
        EXPECT_EQ(step(), 30000u);
        EXPECT_EQ(ram[161], 0);
        EXPECT_EQ(ram[162], 0);
    }
}

// Posts one job after another to the same disk and buffer. The order matters: the verify jobs rely
// on the sector written before them, and the seek at the end reports the track that the last ID
// check went to.
TEST_F(FdcTest, JobResults)
{
    run_up(DRIVE_TYPE_8050);
    ASSERT_EQ(attach_disk_image(8, d80("jobs.d80").c_str()), 0);
    ASSERT_NE(attached(8), nullptr);
    std::vector<BYTE> pattern(256);
    for (int i = 0; i < 256; i++) {
        pattern[static_cast<size_t>(i)] = static_cast<BYTE>(i * 7 + 1);
    }
    std::vector<BYTE> expected_t1s5(256, 0);
    // What the buffer holds before the job and should hold after it: the pattern, or the contents
    // of track 39 sector 0. ANY means that it is neither prepared nor checked.
    enum Buffer { ANY, PATTERN, DISK_T39S0 };
    struct Case {
        const char *what;
        BYTE code;
        const char *id;
        BYTE track, sector;
        Buffer before;
        BYTE result;
        Buffer after;
        int half_track;  // -1 unchecked
    };
    const Case cases[] = {
        {"read", 0x80, "AB", 39, 0, ANY, FDC_OK, DISK_T39S0, 78},
        {"read, other disk", 0x80, "XY", 39, 0, ANY, FDC_ID_MISMATCH, ANY, 78},
        {"read, no such sector", 0x80, "AB", 1, 29, ANY, FDC_NOT_SERVED, ANY, 2},
        {"write", 0x90, "AB", 1, 5, PATTERN, FDC_OK, PATTERN, 2},
        {"write, other disk", 0x90, "AB", 1, 5, PATTERN, FDC_OK, PATTERN, -1},
        {"verify, equal", 0xa0, "AB", 1, 5, PATTERN, FDC_OK, PATTERN, 2},
        {"verify, unequal", 0xa0, "AB", 39, 0, PATTERN, FDC_VERIFY_ERROR, PATTERN, 78},
        {"verify, other disk", 0xa0, "ZZ", 1, 5, PATTERN, FDC_ID_MISMATCH, PATTERN, -1},
        {"bump", 0xc0, "AB", 5, 5, ANY, FDC_OK, ANY, -1},
        {"execute", 0xd0, "AB", 1, 0, ANY, FDC_NOT_SERVED, ANY, -1},
        {"ID check", 0xf0, "AB", 12, 0, ANY, FDC_OK, ANY, 24},
        {"ID check, other disk", 0xf0, "AC", 13, 0, ANY, FDC_ID_MISMATCH, ANY, 26},
        {"no job", 0x82, "AB", 1, 0, ANY, 0, ANY, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before == PATTERN) {
            std::memcpy(data(2), pattern.data(), 256);
        }
        post(2, c.code, c.id, c.track, c.sector);
        step();
        // One job per step, so the result belongs to this case alone. A track leads to twice its
        // number as half-track, 39 to 78, and the head moves even when the job then fails on the
        // ID or the sector.
        EXPECT_EQ(ram[FDC_JOB_BASE + 2], c.result);
        if (c.after == PATTERN) {
            EXPECT_EQ(std::vector<BYTE>(data(2), data(2) + 256), pattern);
        } else if (c.after == DISK_T39S0) {
            EXPECT_EQ(std::vector<BYTE>(data(2), data(2) + 256), sector(8, 39, 0));
        }
        if (c.half_track >= 0) {
            EXPECT_EQ(drive[0].current_half_track, c.half_track);
        }
    }
    // Read once after all the cases: the write reached the disk, and the verify jobs and refused
    // jobs after it did not change it.
    EXPECT_EQ(sector(8, 1, 5), pattern);

    // Seek: the disk's ID and the track last used.
    post(0, 0xb0, "??", 70, 9);
    step();
    EXPECT_EQ(ram[FDC_JOB_BASE], FDC_OK);
    // The seek writes its findings over the header, so the ID and track posted with it do not
    // survive.
    const BYTE *h = ram + FDC_HEADER_BASE;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 2), "AB");
    // Track 13 comes from the last ID check. The code 0x82 was posted after it with track 1 but
    // was not carried out, so it did not count.
    EXPECT_EQ(h[2], 13);
    EXPECT_EQ(h[3], 1);
    // A job without bit 7 is left alone.
    post(1, 0x70, "AB", 1, 0);
    step();
    EXPECT_EQ(ram[FDC_JOB_BASE + 1], 0x70);
}

// The lowest bit of the job code chooses the mechanism. A dual drive such as the 8250 serves
// mechanism 1 from the image of unit 9, while a single 1001 has no second mechanism and reports
// that no disk is there.
TEST_F(FdcTest, MechanismsAndMissingDisks)
{
    struct Case {
        int type;
        bool disk8;
        bool disk9;
        int mech;
        BYTE result;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1001, true, false, 1, FDC_NO_DISK}, {DRIVE_TYPE_1001, true, false, 0, FDC_OK},
        {DRIVE_TYPE_1001, false, false, 0, FDC_NO_DISK}, {DRIVE_TYPE_8250, true, false, 1, FDC_NO_DISK},
        {DRIVE_TYPE_8250, false, true, 1, FDC_OK},      {DRIVE_TYPE_8250, false, true, 0, FDC_NO_DISK},
    };
    const std::string path8 = d80("unit8.d82", DISK_IMAGE_TYPE_D82);
    const std::string path9 = d80("unit9.d80");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " mechanism " << c.mech);
        // A unit of -1 detaches the disks of all units, so each case starts with just the disks it
        // names.
        attach_detach_disk_image(-1);
        run_up(c.type);
        if (c.disk8) {
            ASSERT_EQ(attach_disk_image(8, path8.c_str()), 0);
        }
        if (c.disk9) {
            ASSERT_EQ(attach_disk_image(9, path9.c_str()), 0);
        }
        // Both heads are set to 0, so the check below sees which of the two has moved. Track 20
        // leads to 40.
        drive[0].current_half_track = drive[1].current_half_track = 0;
        post(4, static_cast<BYTE>(0x80 | c.mech), "AB", 20, 3);
        step();
        EXPECT_EQ(ram[FDC_JOB_BASE + 4], c.result);
        if (c.result == FDC_OK) {
            EXPECT_EQ(drive[c.mech].current_half_track, 40);
            EXPECT_EQ(std::vector<BYTE>(data(4), data(4) + 256), sector(8 + c.mech, 20, 3));
        }
    }
    // An image the type cannot take is refused by the controller.
    attach_detach_disk_image(-1);
    run_up(DRIVE_TYPE_8050);
    // Opened without the attach layer, so the controller's own check is called directly: once with
    // a unit it serves and once with unit 10, which it does not.
    diskimage_t *d64_image = open_image(d64("other.d64"));
    ASSERT_NE(d64_image, nullptr);
    EXPECT_EQ(fdc_attach_image(d64_image, 8), -1);
    EXPECT_EQ(fdc_attach_image(d64_image, 10), -1);
    EXPECT_EQ(attached(8), nullptr);
}

TEST_F(FdcTest, DiskAttachedBetweenTypeChangeAndResetIsServed)
{
    // The controller learns a new type at the drive's reset; a disk of the
    // new type attached before it comes is served once it has.
    run_up(DRIVE_TYPE_4040);
    const std::string path = d80("new.d80");
    // The type is changed but the processor does not run yet, so the controller still works as a
    // 4040 when the D80 arrives and does not take it.
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
    EXPECT_EQ(attached(8), nullptr);
    maincpu_clk += 20;
    drivecpu_execute(ctx, maincpu_clk);
    ASSERT_EQ(fdc_state_for_tests(0), 1);
    // Serving the reset picks up the image that the attach layer has held all along; it is not
    // attached a second time.
    ASSERT_NE(attached(8), nullptr);
    handshake(DRIVE_TYPE_8050);
    post(0, 0x80, "AB", 39, 0);
    step();
    EXPECT_EQ(ram[FDC_JOB_BASE], FDC_OK);
    EXPECT_EQ(std::vector<BYTE>(data(0), data(0) + 256), sector(8, 39, 0));
}

// Runs a 1001 on unit 8 and another on unit 9 with disks of different IDs. The controller of unit
// 9 must compare against its own disk, although that unit is also the second mechanism of a dual
// drive.
TEST_F(FdcTest, SingleDriveOnUnitNineChecksItsOwnDisk)
{
    run_up(DRIVE_TYPE_1001);
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1001, 1), 0);
    drive_context_t *ctx9 = &drive_context[1];
    BYTE *ram9 = ctx9->drive_ram + 0x100;
    maincpu_clk += 20;
    drivecpu_execute(ctx9, maincpu_clk);
    ASSERT_EQ(fdc_state_for_tests(1), 1);
    // The fixture's step() and post() work on unit 8 only, so unit 9 gets its own versions here
    // and below.
    auto step9 = [&] {
        drive_clk[1] = fdc_alarm_clk_for_tests(1);
        alarm_context_dispatch(&ctx9->alarm_context, drive_clk[1]);
    };
    step9();
    ram9[0] = 0;
    step9();
    ram9[0] = 0;
    step9();
    ASSERT_EQ(fdc_state_for_tests(1), 4);
    const std::string path8 = testenv_dir() + "/other_id.d80";
    ASSERT_EQ(vdrive_create_and_format_image(path8.c_str(), "EIGHT,CD", DISK_IMAGE_TYPE_D80), 0);
    ASSERT_EQ(attach_disk_image(8, path8.c_str()), 0);
    ASSERT_EQ(attach_disk_image(9, d80("nine.d80").c_str()), 0);
    struct Case {
        const char *id;
        BYTE result;
    };
    // "AB" is the ID of the disk in unit 9 and "CD" that of unit 8. If the controller looked at
    // the wrong unit, both results would be exchanged.
    for (const Case &c : {Case{"AB", FDC_OK}, Case{"CD", FDC_ID_MISMATCH}}) {
        SCOPED_TRACE(c.id);
        BYTE *h = ram9 + FDC_HEADER_BASE;
        h[0] = static_cast<BYTE>(c.id[0]);
        h[1] = static_cast<BYTE>(c.id[1]);
        h[2] = 39;
        h[3] = 0;
        ram9[FDC_JOB_BASE] = 0x80;
        step9();
        EXPECT_EQ(ram9[FDC_JOB_BASE], c.result);
        EXPECT_EQ(drive[1].current_half_track, 78);
    }
}

TEST_F(FdcTest, ProtectedImageRefusesWrites)
{
    run_up(DRIVE_TYPE_8050);
    const std::string path = d80("ro.d80");
    // Set before the attach, so that the image is read-only from the moment it is attached.
    ASSERT_EQ(attach_set_readonly(1, 8), 0);
    ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
    std::memset(data(0), 0x55, 256);
    post(0, 0x90, "AB", 2, 2);
    step();
    EXPECT_EQ(ram[FDC_JOB_BASE], FDC_WRITE_PROTECTED);
    // A freshly formatted sector is all zeros here, so a single 0x55 from the buffer would show
    // that the write went through.
    EXPECT_EQ(sector(8, 2, 2), std::vector<BYTE>(256, 0));
}

// One step serves all the buffers, the highest first. The order is proved by jobs that depend on
// each other: each pair uses the same sector, so the data tells which was served first.
TEST_F(FdcTest, BuffersAreServedFromFourteenDown)
{
    run_up(DRIVE_TYPE_8050);
    ASSERT_EQ(attach_disk_image(8, d80("order.d80").c_str()), 0);
    // 14 writes what 0 reads; 10 reads what 5 writes afterwards.
    std::memset(data(14), 0x14, 256);
    post(14, 0x90, "AB", 1, 0);
    post(0, 0x80, "AB", 1, 0);
    std::memset(data(5), 0x05, 256);
    post(5, 0x90, "AB", 3, 1);
    post(10, 0x80, "AB", 3, 1);
    for (int b : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13}) {
        // The remaining buffers get harmless ID checks on tracks 11 to 23, so all fifteen are in
        // use in a single pass.
        post(b, 0xf0, "AB", static_cast<BYTE>(10 + b), 0);
    }
    step();
    for (int b = 0; b < FDC_BUFFERS; b++) {
        EXPECT_EQ(ram[FDC_JOB_BASE + b], FDC_OK) << b;
    }
    EXPECT_EQ(data(0)[0], 0x14);
    // Buffer 10 was read before buffer 5 was written to the disk, so it holds the zeros of the
    // formatted sector.
    EXPECT_EQ(data(10)[0], 0x00);
    EXPECT_EQ(sector(8, 3, 1), std::vector<BYTE>(256, 0x05));
    EXPECT_EQ(drive[0].current_half_track, 2);  // buffer 0 went last
}

// Counts in how many passes a new disk is reported to the DOS: two after an attach and four after
// a reset with a disk in place.
TEST_F(FdcTest, DiskChangeAnnouncedPerPass)
{
    struct Case {
        const char *what;
        unsigned int unit;
        bool reset;
        // Number of passes in a row, starting with the first, in which the change is announced.
        int passes;
    };
    const Case cases[] = {
        {"attach", 8, false, 2},
        {"attach to the second mechanism", 9, false, 2},
        {"reset with a disk", 8, true, 4},
    };
    const std::string path = d80("change.d80");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        attach_detach_disk_image(-1);
        run_up(DRIVE_TYPE_8050);
        // Uses up announcements from the start-up, so the ones counted later belong to the event
        // under test.
        for (int i = 0; i < 3; i++) {
            step();
        }
        ASSERT_EQ(attach_disk_image(c.unit, path.c_str()), 0);
        diskimage_t *image = attached(c.unit);
        ASSERT_NE(image, nullptr);
        if (c.reset) {
            // Lets the two announcements of the attach pass, so that they are not added to those
            // of the reset.
            for (int i = 0; i < 3; i++) {
                step();
            }
            drivecpu_reset(ctx, DRIVE_TYPE_8050);
            maincpu_clk += 20;
            drivecpu_execute(ctx, maincpu_clk);
            handshake(DRIVE_TYPE_8050);
            // The user's disk is still there after the reset.
            EXPECT_EQ(attached(c.unit), image);
            EXPECT_EQ(fdc_realimage_for_tests(c.unit - 8), image);
        }
        const int byte = c.unit == 8 ? FDC_DISK_CHANGE_0 : FDC_DISK_CHANGE_1;
        int announced = 0;
        for (int pass = 0; pass < 8; pass++) {
            ram[FDC_DISK_CHANGE_0] = ram[FDC_DISK_CHANGE_1] = 0;  // the DOS takes note
            step();
            if (ram[byte]) {
                // Holds only while the announcements come without a gap from pass 0 on: if pass 1
                // were silent, pass 2 would find a count of 1.
                EXPECT_EQ(announced, pass) << "passes in a row";
                announced++;
            }
            // The sum less the byte in use gives the other mechanism's byte, which must stay
            // quiet.
            EXPECT_EQ(ram[FDC_DISK_CHANGE_0 + FDC_DISK_CHANGE_1 - byte], 0);
        }
        EXPECT_EQ(announced, c.passes);
    }
}

// Marks chosen sectors, runs the format job and looks at which marks have been zeroed. Formatting
// depends on the zone tables in the RAM, the number of sides and the ROM's format code being in
// the buffers from 0 up.
TEST_F(FdcTest, FormatWritesEveryTrackOfTheDisk)
{
    struct Case {
        const char *what;
        int type;
        int image_type;
        int sides;
        bool rom_in_buffer;
        BYTE result;
        int last_track_zeroed;  // 0: nothing written
    };
    const Case cases[] = {
        {"8250, two sides", DRIVE_TYPE_8250, DISK_IMAGE_TYPE_D82, 2, true, FDC_OK, 154},
        {"8250, one side", DRIVE_TYPE_8250, DISK_IMAGE_TYPE_D82, 1, true, FDC_OK, 77},
        {"8050", DRIVE_TYPE_8050, DISK_IMAGE_TYPE_D80, 1, true, FDC_OK, 77},
        {"8050 without the ROM in buffer 0", DRIVE_TYPE_8050, DISK_IMAGE_TYPE_D80, 1, false, FDC_OK, 0},
        {"3040", DRIVE_TYPE_3040, DISK_IMAGE_TYPE_D64, 0, true, FDC_OK, 35},
        {"2040", DRIVE_TYPE_2040, DISK_IMAGE_TYPE_D64, 0, true, FDC_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        attach_detach_disk_image(-1);
        run_up(c.type);
        const bool big = c.image_type != DISK_IMAGE_TYPE_D64;
        const std::string path = big ? d80("format.d8x", c.image_type) : d64("format.d64");
        ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
        diskimage_t *image = attached(8);
        ASSERT_NE(image, nullptr);
        // Marks on the first and last sector of each zone's edge tracks.
        struct Mark {
            unsigned int track, sector;
        };
        std::vector<Mark> marks;
        if (big) {
            // First and last sectors at the zone borders: track 39 ends at sector 28 and track 40
            // at 26. A zone that begins one track too early or too late would leave a mark or fail
            // the job.
            marks = {{1, 0}, {39, 28}, {40, 26}, {77, 22}, {78, 0}, {117, 26}, {154, 22}};
            poke_zones_8050(ram);
            ram[FDC_SIDES] = static_cast<BYTE>(c.sides);
        } else {
            marks = {{1, 20}, {18, 18}, {24, 18}, {25, 17}, {30, 17}, {31, 16}, {35, 16}};
            const BYTE counts[4] = {17, 18, 19, 21};
            std::memcpy(ram + 153, counts, 4);
        }
        const std::vector<BYTE> mark(256, 0xe5);
        for (const Mark &m : marks) {
            // The list covers the largest disk; a one-sided image has no tracks above 77, so its
            // marks there are skipped.
            if (m.track <= static_cast<unsigned int>(image->tracks)) {
                ASSERT_EQ(diskimage_write_sector(image, mark.data(), m.track, m.sector), 0);
            }
        }
        const BYTE *rom = drive[0].rom + (big ? 0x4000 : 0x5000);
        // The controller recognises a format job by the ROM code that the DOS has copied: 768
        // bytes, which fill buffers 0 to 2, or 512, which fill 0 and 1. The job itself is
        // therefore posted in buffer 3.
        std::memcpy(data(0), rom, big ? 768 : 512);
        if (!c.rom_in_buffer) {
            // One flipped bit near the end of the 768 bytes is enough for the copy not to match.
            // The job then still reports success but writes nothing.
            data(0)[700] ^= 1;
        }
        post(3, 0xe0, "ZQ", 1, 0);
        step();
        EXPECT_EQ(ram[FDC_JOB_BASE + 3], c.result);
        for (const Mark &m : marks) {
            if (m.track > static_cast<unsigned int>(image->tracks)) {
                continue;
            }
            const bool zeroed = static_cast<int>(m.track) <= c.last_track_zeroed;
            EXPECT_EQ(sector(8, m.track, m.sector), zeroed ? std::vector<BYTE>(256, 0) : mark)
                << m.track << "/" << m.sector;
        }
        BYTE id[2] = {};
        ASSERT_EQ(vdrive_bam_get_disk_id(8, id), 0);
        // The new ID appears only when tracks were written; otherwise the disk keeps the ID it was
        // created with.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(id), 2),
                  c.last_track_zeroed ? "ZQ" : (big ? "AB" : "ZK"));
    }
}

// The first case asks for 30 sectors on tracks that have 29, so sector 29 of track 1 cannot be
// written and the job fails there. The second has a correct table but a protected disk. In both
// the disk must keep its old ID.
TEST_F(FdcTest, FormatFailuresAndProtection)
{
    run_up(DRIVE_TYPE_8050);
    const std::string path = d80("bad.d80");
    std::memcpy(data(0), drive[0].rom + 0x4000, 768);
    struct Case {
        bool read_only;
        BYTE first_zone;  // sectors of tracks 1-39
        BYTE result;
    };
    for (const Case &c : {Case{false, 30, FDC_FORMAT_FAILED}, Case{true, 29, FDC_WRITE_PROTECTED}}) {
        SCOPED_TRACE(c.read_only);
        // The disk comes out first, so the read-only setting applies to a newly attached image.
        attach_detach_disk_image(-1);
        ASSERT_EQ(attach_set_readonly(c.read_only, 8), 0);
        ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
        poke_zones_8050(ram);
        ram[156] = c.first_zone;
        post(0, 0xe0, "ZQ", 1, 0);
        step();
        EXPECT_EQ(ram[FDC_JOB_BASE], c.result);
        BYTE id[2] = {};
        ASSERT_EQ(vdrive_bam_get_disk_id(8, id), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(id), 2), "AB");
    }
    EXPECT_NE(testenv_read_file(log_path).find("Could not update T:1 S:29 on disk image."),
              std::string::npos);
}

TEST_F(FdcTest, TrackZoneStartsDefinedForStrangeTables)
{
    // No threshold lies above track 1: no track has a zone, nothing is written.
    run_up(DRIVE_TYPE_8050);
    ASSERT_EQ(attach_disk_image(8, d80("zones.d80").c_str()), 0);
    const std::vector<BYTE> mark(256, 0xe5);
    ASSERT_EQ(diskimage_write_sector(attached(8), mark.data(), 1, 0), 0);
    ASSERT_EQ(diskimage_write_sector(attached(8), mark.data(), 50, 0), 0);
    std::memcpy(data(0), drive[0].rom + 0x4000, 768);
    poke_zones_8050(ram);
    // A track would have to be below 1 to fall into a zone. The job must end normally, without a
    // sector count taken from elsewhere in the RAM.
    ram[176] = ram[177] = ram[178] = ram[179] = 1;
    post(0, 0xe0, "ZQ", 1, 0);
    step();
    EXPECT_EQ(ram[FDC_JOB_BASE], FDC_OK);
    EXPECT_EQ(sector(8, 1, 0), mark);
    EXPECT_EQ(sector(8, 50, 0), mark);
}

// The module must hold the distance to the next step and not its absolute time, because the clock
// can be quite different at the load. The second part moves the clock back as the overflow guard
// does and checks that the distance survives.
TEST_F(FdcTest, SnapshotAndClockOverflow)
{
    run_up(DRIVE_TYPE_8050);
    ASSERT_EQ(attach_disk_image(8, d80("snap.d80").c_str()), 0);
    // Leaves 33 as the track last used, which is part of the saved state and is asked for after
    // the load.
    post(0, 0xf0, "AB", 33, 7);
    step();
    const std::string path = testenv_dir() + "/fdc.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    // Moves 1234 cycles towards the next step before saving, so 28766 of the 30000 remain.
    drive_clk[0] += 1234;
    ASSERT_EQ(fdc_snapshot_write_module(s, 0), 0);
    snapshot_close(s);

    // Resets the controller, so that state 4 and track 33 can only come from the module.
    drivecpu_reset(ctx, DRIVE_TYPE_8050);
    maincpu_clk += 20;
    drivecpu_execute(ctx, maincpu_clk);
    drive_clk[0] = 50000;
    ASSERT_EQ(read_module(path), 0);
    EXPECT_EQ(fdc_state_for_tests(0), 4);
    // The saved distance is added to the new clock: 50000 + 28766 = 78766.
    EXPECT_EQ(fdc_alarm_clk_for_tests(0), 50000u + 30000u - 1234u);
    post(0, 0xb0, "??", 0, 0);
    step();
    EXPECT_EQ(ram[FDC_HEADER_BASE + 2], 33);

    // The clock moved back: the next step stays the same distance ahead.
    drive_clk[0] = 0xffefffff + 10;
    ASSERT_EQ(read_module(path), 0);
    // The clock stands just above the guard's limit, so the guard takes an amount off it. The
    // pending alarm must be moved by the same amount, or it would lie far in the future.
    const clk_t amount = clk_guard_prevent_overflow(&ctx->clk_guard);
    ASSERT_GT(amount, 0u);
    EXPECT_EQ(fdc_alarm_clk_for_tests(0) - drive_clk[0], 30000u - 1234u);
    post(0, 0xf0, "AB", 21, 0);
    // Goes to one cycle before the step is due: the job must still be untouched there and be
    // served one cycle later.
    drive_clk[0] += 30000 - 1234 - 1;
    alarm_context_dispatch(&ctx->alarm_context, drive_clk[0]);
    EXPECT_EQ(ram[FDC_JOB_BASE], 0xf0);
    EXPECT_EQ(step(), 1u);
    EXPECT_EQ(ram[FDC_JOB_BASE], FDC_OK);
}

// Builds modules by hand, one with a newer major version and a usable state, the other with the
// right version and a state that does not exist. Each must be refused on its own account.
TEST_F(FdcTest, SnapshotRefusals)
{
    struct Case {
        const char *name;
        BYTE major;
        BYTE state;
    };
    for (const Case &c : {Case{"FDC0", 1, 2}, Case{"FDC0", 0, 5}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << int(c.major) << " " << int(c.state));
        const std::string path = testenv_dir() + "/fdc_bad.vsf";
        snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, c.name, c.major, 0);
        const BYTE bytes[8] = {c.state, 0x10, 0, 0, 0, 1, 5, 6};
        snapshot_module_write_byte_array(m, bytes, sizeof bytes);
        snapshot_module_close(m);
        snapshot_close(s);
        EXPECT_EQ(read_module(path), -1);
    }
    const std::string log = testenv_read_file(log_path);
    // Only the version case has a fixed message to look for; the unknown state is judged by the
    // result alone.
    EXPECT_NE(log.find("Snapshot module version (1.0) newer than 0.0."), std::string::npos);
}

TEST_F(FdcTest, NoModuleIsAnIdleController)
{
    // The module is written only while the controller runs; a file without
    // it stops a running controller rather than failing.
    run_up(DRIVE_TYPE_8050);
    // Makes sure that there is a running controller to stop, as state 0 after the load would
    // otherwise mean nothing.
    ASSERT_NE(fdc_state_for_tests(0), 0);
    const std::string path = testenv_dir() + "/fdc_none.vsf";
    // Created and closed without a module, which gives a readable file that has nothing for the
    // controller.
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_close(s);
    EXPECT_EQ(read_module(path), 0);
    EXPECT_EQ(fdc_state_for_tests(0), 0);
    const clk_t before = drive_clk[0];
    post(0, 0xb0, "??", 0, 0);
    // More than three passes of 30000 cycles would fall into this time if an alarm were still set.
    drive_clk[0] += 100000;
    alarm_context_dispatch(&ctx->alarm_context, drive_clk[0]);
    EXPECT_EQ(ram[FDC_JOB_BASE], 0xb0);  // nobody serves it
    // The clock was moved by hand without the processor following, so it is put back before the
    // fixture takes the drive down.
    drive_clk[0] = before;
}

}  // namespace
