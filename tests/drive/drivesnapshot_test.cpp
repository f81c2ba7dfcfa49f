/*
 * Saves a running disk drive to a snapshot, loads it into a second session and checks that both
 * run on alike. The tests feed the drive a small program that counts disk bytes at $10/$11, so
 * progress can be read from the drive RAM. Other tests patch single fields of a good snapshot file
 * and expect the load to be refused and logged. The scope widens down the file, from the drive
 * alone to the whole machine and then to a separate emulator process. Sessions share global state,
 * so a second session needs a full reset and a clock set back by hand before the load.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log_internal.h"
#include "core/snapshot.h"
#include "drive/drive_fixture.h"
#include "drive/drivesnapshot.h"
#include "drive/drivesnapshot_internal.h"
#include "drive/via1d.h"
#include "drive/via2d.h"

namespace {

// Starts VIA1's timer 1 free-running, turns the disk, then reads GCR bytes
// into $0300 and timer values into $0400, counting bytes in $10/$11.
const std::vector<BYTE> counter = {
    0xa9, 0x1a, 0x8d, 0x02, 0x18,  // VIA1 DDRB: the serial bus outputs
    0xa9, 0x00, 0x8d, 0x00, 0x18,  // lines released
    0xa9, 0xee, 0x8d, 0x0c, 0x1c,  // PCR: byte-ready on, read mode
    0xa9, 0x6f, 0x8d, 0x02, 0x1c,  // DDRB
    0xa9, 0x0c, 0x8d, 0x00, 0x1c,  // motor and LED on
    0xa9, 0x40, 0x8d, 0x0b, 0x18,  // VIA1 ACR: timer 1 continuous
    0xa9, 0x00, 0x8d, 0x04, 0x18,  // T1 low
    0xa9, 0x10, 0x8d, 0x05, 0x18,  // T1 high: starts
    0x8d, 0x06, 0x1c, 0x8d, 0x07, 0x1c,  // VIA2 T1 latch
    0xa2, 0x00,                    // LDX #0
    0x50, 0xfe,                    // $C030: BVC *
    0xb8,                          // CLV
    0xad, 0x01, 0x1c,              // LDA $1C01
    0x9d, 0x00, 0x03,              // STA $0300,X
    0xad, 0x04, 0x18,              // LDA $1804
    0x9d, 0x00, 0x04,              // STA $0400,X
    0xe8,                          // INX
    0xe6, 0x10,                    // INC $10
    0xd0, 0xec,                    // BNE $C030
    0xe6, 0x11,                    // INC $11
    0x4c, 0x30, 0xc0,              // JMP $C030
};

// What a run of the drive leaves to compare.
struct drive_state_t {
    // The first 2 KiB of drive RAM, which is where the test program keeps its counter ($10/$11)
    // and its samples ($0300 and $0400).
    std::vector<BYTE> ram;
    cpu_regs_t regs;
    clk_t clk;
    int half_track, head_offset;
    // VIA registers in pairs: entry 2r is $1800+r and entry 2r+1 is $1C00+r, 32 entries in all.
    std::vector<BYTE> chips;
};

// Copies the state of unit 8 out of the globals, so it stays comparable after the session it came
// from has been reset. The ROM and the disk's contents are left out; a difference there shows up
// through what the program reads.
drive_state_t capture()
{
    drive_state_t st;
    drive_context_t *ctx = &drive_context[0];
    st.ram.assign(ctx->drive_ram, ctx->drive_ram + 0x800);
    st.regs = ctx->cpu_regs;
    st.clk = drive_clk[0];
    st.half_track = drive[0].current_half_track;
    st.head_offset = drive[0].GCR_head_offset;
    for (WORD r = 0; r < 16; r++) {
        st.chips.push_back(via1d_peek(ctx, static_cast<WORD>(0x1800 + r)));
        st.chips.push_back(via2d_peek(ctx, static_cast<WORD>(0x1c00 + r)));
    }
    return st;
}

// Advances the main clock in slices of 997 cycles and lets the drive catch up after each. Both
// runs of a comparison must use the same number of steps to end on the same clock, for example 31
// steps for 30907 cycles.
void run_drive(int steps)
{
    for (int i = 0; i < steps; i++) {
        maincpu_clk += 997;
        drivecpu_execute(&drive_context[0], maincpu_clk);
    }
}

// Reads a little-endian 32-bit value by starting at the highest byte. The bytes 28 23 00 00 give
// 0, 0, 0x23 and then 0x2328, which is 9000. The cast to BYTE keeps a char above 0x7f from being
// sign-extended into the upper bits.
uint32_t get32(const std::string &d, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | static_cast<BYTE>(d[at + static_cast<size_t>(i)]);
    }
    return v;
}

// Overwrites the low bytes of value at the given place, lowest first, and so matches get32. The
// string does not grow: at + bytes must lie within it. With 2 bytes, 200 is stored as c8 00.
void put(std::string &d, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        d[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

// Offset of the module's header in the file, or npos.
size_t find_module(const std::string &file, const std::string &name)
{
    // Modules follow each other directly after the file header, so the search starts there and
    // hops from one module header to the next.
    size_t at = SNAPSHOT_HEADER_LEN;
    // Stops as soon as no whole module header fits any more, which keeps the size field read below
    // inside the string.
    while (at + SNAPSHOT_MODULE_HEADER_LEN <= file.size()) {
        // The comparison takes in the terminating zero of the wanted name, so "DRIVE" does not
        // match a module called "DRIVECPU0".
        if (std::strncmp(file.c_str() + at, name.c_str(), SNAPSHOT_MODULE_NAME_LEN) == 0) {
            return at;
        }
        // The 32-bit size at offset 18 counts the header too, so adding it lands on the next
        // module's name.
        at += get32(file, at + 18);
    }
    return std::string::npos;
}

// Base for the tests that use the drive without the rest of the machine. It gives each test its
// own log and one snapshot path, and wraps create, write, close and open, read, close into write()
// and read().
class DriveSnapshotTest : public DriveFixture {
protected:
    std::string log_path;
    std::string snap;

    void SetUp() override
    {
        // The base class goes first, since the log and the snapshot path are made in the
        // environment it sets up.
        DriveFixture::SetUp();
        drive_snapshot_reset_for_tests();
        log_path = testenv_log_to_file("drivesnap.log");
        snap = testenv_dir() + "/drive.zsf";
    }
    void TearDown() override
    {
        DriveFixture::TearDown();
        drive_snapshot_reset_for_tests();
        log_reset_for_tests();
    }
    // A second session: everything back to start, then started on rom.
    void fresh_session(const std::string &rom)
    {
        // The images are taken out of the drive before the reset, while the drive state they are
        // attached to still exists.
        for (diskimage_t *image : images) {
            drive_detach_image(image, 8);
        }
        // The clock is held over the reset and put back last. Callers have already set it to the
        // moment of the snapshot, and the restored drive must run on from exactly there.
        const clk_t clk = maincpu_clk;
        drive_snapshot_reset_for_tests();
        reset();
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(drive_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        ASSERT_EQ(resources_set_value("Directory", resource_value_t(dir.c_str())), 0);
        // The ROM file is written before drive_init and before true emulation is switched on, so
        // that both find the new ROM and not the one of the session before.
        write_rom("dos1541", rom);
        drive_init(985248, 1022730);
        ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
        maincpu_clk = clk;
    }
    void start_running(bool disk)
    {
        start_1541(counter);
        ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
        ASSERT_EQ(drive[0].enable, 1);
        if (disk) {
            diskimage_t *image = blank_d64("disk.d64");
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(drive_attach_image(image, 8), 0);
            // Attaching leaves a time stamp and a pending write-protect change behind. Both are
            // cleared so that the first run depends on nothing the restored drive would lack,
            // which would make the two runs differ.
            drive[0].attach_clk = 0;
            drive[0].wp_toggle_pending = 0;  // not part of a snapshot
        }
    }
    // Gives -1 when the file cannot be created or closed, and otherwise the result of the module
    // writer. The close counts as well because a file that was not completely written would make
    // the later read fail for the wrong reason.
    int write(int disks, int roms)
    {
        snapshot_t *s = snapshot_create(snap.c_str(), 1, 0, "C64");
        if (s == nullptr) {
            return -1;
        }
        const int rc = drive_snapshot_write_module(s, disks, roms);
        // The snapshot is closed even when the module writer failed, so no handle is left open.
        return snapshot_close(s) < 0 ? -1 : rc;
    }
    // Gives -1 when the file does not open, and otherwise the result of the module reader. The
    // snapshot is closed on both outcomes of the read, so a refused file can be overwritten and
    // tried again.
    int read()
    {
        BYTE major, minor;
        snapshot_t *s = snapshot_open(snap.c_str(), &major, &minor, "C64");
        if (s == nullptr) {
            return -1;
        }
        const int rc = drive_snapshot_read_module(s);
        snapshot_close(s);
        return rc;
    }
    std::string log_text() { return testenv_read_file(log_path); }
};

// Runs the drive 23 steps, saves it, then runs 31 steps more and records the state. A second
// session loads the snapshot, runs the same 31 steps and must arrive at the same state. The four
// cases combine with and without disk and with and without saved ROM.
TEST_F(DriveSnapshotTest, RestoredDriveRunsOnLikeTheOriginal)
{
    struct Case {
        const char *what;
        bool disk, roms;
    } cases[] = {
        {"disk and ROM saved", true, true},
        {"disk saved, same ROM file", true, false},
        {"no disk, ROM saved", false, true},
        {"no disk, same ROM file", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_session(drive_test_rom(0x4000, counter));
        start_running(c.disk);
        if (c.disk) {
            BYTE *track = drive[0].GCR_track_start_ptr;
            for (int i = 0; i < drive[0].GCR_current_track_size; i++) {
                // Masking with 0xfe ends each byte in a 0 bit, so no more than seven 1 bits can
                // follow each other, while a SYNC takes ten. For i = 50 the value is 253, stored
                // as 0xfc. The varying bytes make a wrong head position visible in the samples.
                track[i] = static_cast<BYTE>((i * 5 + 3) & 0xfe);  // no SYNC
            }
        }
        run_drive(23);
        // Guards against an empty comparison: if the program had counted no bytes by now, two idle
        // drives would match without proving anything.
        ASSERT_NE(drive_context[0].drive_ram[0x10] | drive_context[0].drive_ram[0x11], 0);
        ASSERT_EQ(write(c.disk, c.roms), 0);
        run_drive(31);
        const drive_state_t original = capture();

        // Takes back the 31 steps of the first run, 30907 cycles, so the main clock stands where
        // it stood at the save. This has to come before fresh_session, which carries the clock
        // over.
        maincpu_clk -= 31 * 997;
        // With its ROM in the snapshot the session may hold another one.
        fresh_session(c.roms ? drive_test_rom(0x4000) : drive_test_rom(0x4000, counter));
        // The load must come after the session is complete, because it replaces the state that
        // drive start-up has just set.
        ASSERT_EQ(read(), 0) << log_text();
        EXPECT_EQ(drive[0].GCR_image_loaded, c.disk ? 1 : 0);
        run_drive(31);
        const drive_state_t restored = capture();

        EXPECT_EQ(restored.ram, original.ram);
        EXPECT_EQ(restored.clk, original.clk);
        EXPECT_EQ(restored.regs.pc, original.regs.pc);
        EXPECT_EQ(restored.regs.a, original.regs.a);
        EXPECT_EQ(restored.regs.x, original.regs.x);
        EXPECT_EQ(restored.regs.sp, original.regs.sp);
        EXPECT_EQ(cpu_status_byte(restored.regs), cpu_status_byte(original.regs));
        EXPECT_EQ(restored.half_track, original.half_track);
        EXPECT_EQ(restored.head_offset, original.head_offset);
        // The chip registers include VIA1's running timer, so a clock that is off by even a few
        // cycles after the load shows here.
        EXPECT_EQ(restored.chips, original.chips);
    }
}

// A drive that is not truly emulated has no processor or head state to save. Writing still
// succeeds but leaves the drive modules out, and reading such a file switches true emulation off
// in the session that loads it.
TEST_F(DriveSnapshotTest, WithoutTrueEmulationOnlyTheVirtualDrivesAreSaved)
{
    start_1541(counter);
    ASSERT_EQ(write(1, 1), 0);
    const std::string file = testenv_read_file(snap);
    EXPECT_EQ(find_module(file, "DRIVE"), std::string::npos);
    EXPECT_EQ(find_module(file, "DRIVECPU0"), std::string::npos);

    // True emulation is switched on first so that the read has something to change; otherwise the
    // checks for 0 below would hold without it.
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(drive[0].enable, 1);
    EXPECT_EQ(read(), 0);
    resource_value_t value;
    ASSERT_EQ(resources_get_value("DriveTrueEmulation", &value), 0);
    EXPECT_EQ(value.to_int(), 0);
    EXPECT_EQ(drive[0].enable, 0);
}

// The ROM file has 0x8000 bytes, yet the module must hold just the 0x4000 from $C000 up. The byte
// for address $EC9B is therefore at 0xec9b - 0xc000 = 0x2c9b in the module's data.
TEST_F(DriveSnapshotTest, A1541SavesTheSixteenKilobytesFromC000)
{
    write_rom("dos1541", drive_test_rom(0x8000, counter));
    drive_init(985248, 1022730);
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(write(0, 1), 0);
    const std::string file = testenv_read_file(snap);
    const size_t rom = find_module(file, "DRIVEROM0");
    ASSERT_NE(rom, std::string::npos);
    EXPECT_EQ(get32(file, rom + 18), static_cast<uint32_t>(SNAPSHOT_MODULE_HEADER_LEN + 0x4000));
    // Saved without the idle patch: $EC9B holds the ROM's own byte.
    EXPECT_EQ(static_cast<BYTE>(file[rom + SNAPSHOT_MODULE_HEADER_LEN + 0xec9b - 0xc000]), 0xea);
    EXPECT_EQ(find_module(file, "DRIVEROM1"), std::string::npos);
}

// The restored disk lives in the drive's GCR memory alone. The session's own image is let go on
// loading, and later writes to the disk must not reach that image's file.
TEST_F(DriveSnapshotTest, ARestoredDiskIsAttachedToNoFile)
{
    start_running(true);
    run_drive(5);
    ASSERT_EQ(write(1, 0), 0);
    const std::string path = testenv_dir() + "/disk.d64";
    // The file is read before the load, so that a change made by the load itself is caught as well
    // as one made by the flush.
    const std::string before = testenv_read_file(path);

    diskimage_t *session = images[0];
    ASSERT_EQ(drive[0].image, session);
    ASSERT_EQ(read(), 0) << log_text();
    EXPECT_EQ(drive[0].image, nullptr);
    EXPECT_EQ(drive[0].GCR_image_loaded, 1);
    // The image object outlives the load but must no longer point at GCR data, which now belongs
    // to the restored disk.
    EXPECT_EQ(session->gcr, nullptr);

    // A whole sector written on the restored disk goes nowhere.
    BYTE sector[256];
    std::memset(sector, 0x5a, sizeof sector);
    // Half-track 36 is track 18, the track named in the sector write below, so the header written
    // on the disk fits the head position.
    drive_set_half_track(36, &drive[0]);
    ASSERT_EQ(gcr_write_sector(drive[0].GCR_track_start_ptr, static_cast<unsigned>(drive[0].GCR_current_track_size),
                               sector, 18, 0),
              0);
    // The sector went straight into the track memory and not through the drive's write head, so
    // the track is marked as changed by hand. Without the mark the flush would have nothing to
    // write and the check would prove little.
    drive[0].GCR_dirty_track = 1;
    drive_gcr_flush_track(0);
    EXPECT_EQ(testenv_read_file(path), before);
}

// Takes one good snapshot and spoils a single field per case. Each must be refused with -1 and at
// least one new error line, without harm to the session, which goes on to the next case and reads
// the good file at the end.
TEST_F(DriveSnapshotTest, HostileModulesAreRefusedWithAMessage)
{
    start_running(true);
    run_drive(5);
    ASSERT_EQ(write(1, 1), 0);
    const std::string good = testenv_read_file(snap);
    const size_t drv = find_module(good, "DRIVE");
    const size_t gcr = find_module(good, "GCRIMAGE0");
    const size_t cpu = find_module(good, "DRIVECPU0");
    const size_t via = find_module(good, "VIA2D0");
    ASSERT_NE(drv, std::string::npos);
    ASSERT_NE(gcr, std::string::npos);
    ASSERT_NE(cpu, std::string::npos);
    ASSERT_NE(via, std::string::npos);
    // The unit records start 4 bytes into the module's data and are 46 bytes apart, as the case
    // for unit 9 uses. The field offsets in the table count from the start of a record: 14 for the
    // half-track, 24 for the head offset, 42 for the type.
    const size_t unit8 = drv + SNAPSHOT_MODULE_HEADER_LEN + 4;
    // The table of track sizes follows the GCR data, with 4 bytes per entry. The entry at 4 * 17
    // is thus the eighteenth.
    const size_t sizes = gcr + SNAPSHOT_MODULE_HEADER_LEN + 2 * GCR_MAX_TRACKS * GCR_MAX_TRACK_SIZE;

    struct Case {
        const char *what;
        // Position in the whole file, not in the module. The cases that cut a module short aim at
        // offset 18 of its header, the size field, and leave the data behind it in place.
        size_t at;
        uint32_t value;
        int bytes;
    } cases[] = {
        {"DRIVE cut short", drv + 18, SNAPSHOT_MODULE_HEADER_LEN + 30, 4},
        {"half-track 0", unit8 + 14, 0, 2},
        {"half-track 1", unit8 + 14, 1, 2},
        {"half-track 200", unit8 + 14, 200, 2},
        {"half-track 90 on a 1541", unit8 + 14, 90, 2},
        {"head offset 9000", unit8 + 24, 9000, 4},
        {"processor at 0 MHz", unit8 + 13, 0, 1},
        {"rotation position past the tables", unit8 + 38, 4 * 4096, 4},
        {"unknown type", unit8 + 42, 1234, 4},
        {"unit 9 a 2040", unit8 + 46 + 42, 2040, 4},
        {"GCR track size 0", sizes, 0, 4},
        {"GCR track size 9000", sizes + 4 * 17, 9000, 4},
        {"head past the saved track", unit8 + 24, 7900, 4},
        {"GCRIMAGE cut short", gcr + 18, SNAPSHOT_MODULE_HEADER_LEN + 1000, 4},
        {"DRIVECPU cut short", cpu + 18, SNAPSHOT_MODULE_HEADER_LEN + 20, 4},
        {"VIA2 cut short", via + 18, SNAPSHOT_MODULE_HEADER_LEN + 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good file again, so exactly one field is wrong and the refusal
        // can be put down to it.
        std::string d = good;
        put(d, c.at, c.value, c.bytes);
        testenv_write_file(snap, d);
        // The log keeps growing over the cases, so the count before the read is the mark to beat.
        // A refusal may log more than one line, which is why the check asks for more and not for
        // one more.
        const size_t lines = testenv_count(log_text(), "DriveSnapshot: Error");
        EXPECT_EQ(read(), -1);
        EXPECT_GT(testenv_count(log_text(), "DriveSnapshot: Error"), lines) << log_text();
    }
    // The good file still reads after them all.
    testenv_write_file(snap, good);
    EXPECT_EQ(read(), 0) << log_text();
}

// Writes and reads the processor module on its own. Only drive[0].type is changed between the
// cases, which is enough to choose how much RAM the module holds.
TEST_F(DriveSnapshotTest, ProcessorModuleKeepsTheRamOfEachType)
{
    start_1541();
    struct Case {
        int type;
        // Bytes of drive RAM that must come back for this type; what lies beyond them is not in
        // the module.
        size_t ram;
    } cases[] = {
        {DRIVE_TYPE_1541, 0x800},
        {DRIVE_TYPE_1581, 0x2000},
        {DRIVE_TYPE_1001, 0x1200},  // with the shared RAM at $5000
    };
    drive_context_t *ctx = &drive_context[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        drive[0].type = c.type;
        for (size_t i = 0; i < DRIVE_RAM_SIZE; i++) {
            // Since 7 * 256 is a multiple of 256, i * 7 alone would repeat in each page. The page
            // number makes pages differ: address 0 holds 1 and address 0x100 holds 2, so RAM
            // restored to the wrong page is noticed.
            ctx->drive_ram[i] = static_cast<BYTE>(i * 7 + (i >> 8) + 1);
        }
        const std::vector<BYTE> saved(ctx->drive_ram, ctx->drive_ram + DRIVE_RAM_SIZE);
        snapshot_t *s = snapshot_create(snap.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(drivecpu_snapshot_write_module(ctx, s), 0);
        ASSERT_EQ(snapshot_close(s), 0);
        // Cleared so that a matching byte can only have come out of the module.
        std::memset(ctx->drive_ram, 0, DRIVE_RAM_SIZE);

        BYTE major, minor;
        s = snapshot_open(snap.c_str(), &major, &minor, "C64");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(drivecpu_snapshot_read_module(ctx, s), 0);
        snapshot_close(s);
        EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + static_cast<long>(c.ram), ctx->drive_ram));
        // The byte just behind the saved part must still be 0 from the clearing; for 0x800 the
        // pattern would have put 9 there. The condition keeps the index inside the array for a
        // type that uses all of the RAM.
        if (c.ram < DRIVE_RAM_SIZE) {
            EXPECT_EQ(ctx->drive_ram[c.ram], 0);
        }
    }
    // The type was set behind the drive's back, so it is put back before the fixture takes the
    // drive down.
    drive[0].type = DRIVE_TYPE_1541;
}

}  // namespace

#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "support/machinesetup.h"

namespace {

// Base for the tests that need the whole machine. The globals are reset before and after each
// test, so a test that stopped halfway leaves nothing to the next one.
class DriveSnapshotMachineTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        reset_all();
    }
    void TearDown() override { reset_all(); }
    // Also called in the middle of a test to begin a second session. The drive's parts are reset
    // before the machine they belong to.
    static void reset_all()
    {
        drive_snapshot_reset_for_tests();
        drive_reset_for_tests();
        machinesetup_reset_machine();
    }
    static int video_standard()
    {
        resource_value_t value;
        // Gives 0 when the resource cannot be read, so a failed lookup ends in a failed comparison
        // and not in an uninitialised value.
        return resources_get_value("VideoStandard", &value) == 0 ? value.to_int() : 0;
    }
};

// Saves with NTSC timing, changes the session to PAL and loads the snapshot back. The load must
// switch the timing to NTSC by itself and must not leave a machine reset pending, since that reset
// would wipe out the state just restored.
TEST_F(DriveSnapshotMachineTest, AnNtscSnapshotLoadsIntoAPalSessionWithoutAReset)
{
    const std::string roms = testenv_make_dir("droms");
    testenv_write_file(roms + "/dos1541", drive_test_rom(0x4000, counter));
    machinesetup_register_headless();
    // The directory with the test program's drive ROM stands first in the list, ahead of the
    // general ROM and data directories.
    const std::string path = roms + ";" + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR;
    ASSERT_EQ(resources_set_value("Directory", path.c_str()), 0);
    ASSERT_EQ(machine_init(), 0);
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(resources_set_value("VideoStandard", resource_value_t(MACHINE_SYNC_NTSC)), 0);
    maincpu_loop_start();
    machinesetup_run_frames(3);
    // NTSC has 263 lines of 65 cycles, 17095 in a frame; PAL has 312 lines of 63, 19656. The
    // number shows which timing is really in force, beyond what the resource says.
    ASSERT_EQ(machine_get_cycles_per_frame(), 17095);
    ASSERT_NE(drive_context[0].drive_ram[0x10] | drive_context[0].drive_ram[0x11], 0);
    const std::string name = testenv_dir() + "/ntsc.zsf";
    ASSERT_EQ(machine_write_snapshot(name.c_str(), 1, 1), 0);
    const clk_t drive_clock = drive_clk[0];
    const std::vector<BYTE> ram(drive_context[0].drive_ram, drive_context[0].drive_ram + 0x800);

    ASSERT_EQ(resources_set_value("VideoStandard", resource_value_t(MACHINE_SYNC_PAL)), 0);
    // Two frames in PAL move the drive on from the saved state, so the later comparison cannot
    // succeed on values that were simply never changed.
    machinesetup_run_frames(2);
    ASSERT_EQ(machine_get_cycles_per_frame(), 19656);
    // Drops a reset that may still be pending from the change to PAL. What the check after the
    // load finds can then only have been raised by the load.
    maincpu_int_status.global_pending_int &= ~IK_RESET;

    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0);
    EXPECT_EQ(maincpu_int_status.global_pending_int & IK_RESET, 0u);
    EXPECT_EQ(video_standard(), MACHINE_SYNC_NTSC);
    EXPECT_EQ(machine_get_cycles_per_frame(), 17095);
    EXPECT_EQ(drive_clk[0], drive_clock);
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), drive_context[0].drive_ram));
    // The shift binds tighter than the or, so $11 is the high byte: 0x34 and 0x02 give 0x234.
    const int count = drive_context[0].drive_ram[0x10] | drive_context[0].drive_ram[0x11] << 8;
    machinesetup_run_frames(2);
    // Compared for difference and not for size, because the 16-bit counter can wrap past 0xffff.
    // The drive clock below shows the direction.
    EXPECT_NE(drive_context[0].drive_ram[0x10] | drive_context[0].drive_ram[0x11] << 8, count);
    EXPECT_GT(drive_clk[0], drive_clock);
}

}  // namespace

#include <sys/wait.h>

namespace {

// Runs the emulator through the shell and gives its exit status, or -1 when it could not be
// started or was ended by a signal. Its output, with stderr merged in, is appended to out, which
// is not cleared first.
int c64run(const std::string &args, std::string *out)
{
    const std::string cmd = std::string(ZEKO_C64RUN) + " -logfile " + testenv_dir() + "/c64run.log " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[512];
    size_t n;
    // Reads up to the end of the stream before closing. A child that still had output to write
    // could otherwise block on a full pipe or fail on a closed one.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out->append(buf, n);
    }
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The drive clock and the byte counter at $10/$11 saved in "DRIVECPU0".
void drive_progress(const std::string &file, uint32_t *clock, int *count)
{
    // A failed check here returns from this helper alone, so the caller's clock and count keep the
    // values they had before the call.
    const size_t cpu = find_module(file, "DRIVECPU0");
    ASSERT_NE(cpu, std::string::npos);
    // The module's data begins with the drive clock. Its copy of the drive RAM starts at offset
    // 43, which puts $10 at byte 59 and $11 at byte 60.
    const size_t data = cpu + SNAPSHOT_MODULE_HEADER_LEN;
    *clock = get32(file, data);
    *count = static_cast<BYTE>(file[data + 43 + 0x10]) | static_cast<BYTE>(file[data + 43 + 0x11]) << 8;
}

}  // namespace

// Uses two emulator processes, so nothing can pass from one to the other but the file. The first
// runs with a disk and saves; the second is given just the snapshot and saves again after running
// on. The drive parts of the two files are then compared.
TEST(DriveSnapshotRun, ASnapshotWithA1541AndADiskLoadsInC64runAndRunsOn)
{
    testenv_init();
    const std::string roms = testenv_make_dir("c64run-roms");
    testenv_write_file(roms + "/dos1541", drive_test_rom(0x4000, counter));
    const std::string disk = testenv_dir() + "/run.d64";
    ASSERT_EQ(diskimage_create(disk.c_str(), DISK_IMAGE_TYPE_D64), 0);
    // The directory list is put in single quotes because the shell would take its semicolons as
    // the ends of commands.
    const std::string common =
        "-directory '" + roms + ";" + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' -truedrive ";
    const std::string first = testenv_dir() + "/first.zsf";
    const std::string second = testenv_dir() + "/second.zsf";
    // Shared by both runs, so a failure of the second also prints what the first one said.
    std::string out;
    ASSERT_EQ(c64run(common + "--frames 20 -8 " + disk + " --snapshot " + first, &out), 0) << out;
    // Autostart loads the snapshot after its 3 seconds, setting the clock back to frame 20.
    ASSERT_EQ(c64run(common + "--frames 200 --snapshot " + second + " " + first, &out), 0) << out;

    const std::string a = testenv_read_file(first);
    const std::string b = testenv_read_file(second);
    EXPECT_NE(find_module(a, "GCRIMAGE0"), std::string::npos);
    EXPECT_NE(find_module(b, "GCRIMAGE0"), std::string::npos);
    uint32_t clock_a = 0, clock_b = 0;
    int count_a = 0, count_b = 0;
    drive_progress(a, &clock_a, &count_a);
    drive_progress(b, &clock_b, &count_b);
    EXPECT_NE(count_a, 0);
    // The second run went on from the first one's drive state.
    EXPECT_GT(clock_b, clock_a) << testenv_read_file(testenv_dir() + "/c64run.log");
    EXPECT_NE(count_b, count_a);
    EXPECT_EQ(testenv_count(testenv_read_file(testenv_dir() + "/c64run.log"), "DriveSnapshot: Error"), 0u);
}

#include "drive/fdc_internal.h"

namespace {

// The 8050's DOS side: the error LED on, RIOT2's timer at prescaler 1024.
const std::vector<BYTE> ieee_dos = {
    0xa9, 0xff, 0x8d, 0x83, 0x02,  // RIOT2 DDRB
    0xa9, 0x20, 0x8d, 0x82, 0x02,  // error LED
    0xa9, 0x09, 0x8d, 0x9f, 0x02,  // timer 9 x 1024, interrupt enabled
    0x4c, 0x0f, 0xc0,              // JMP *
};

// Saves while a RIOT2 timer is running and the controller is in the middle of its start-up, then
// checks that both finish on time after the load.
TEST_F(DriveSnapshotTest, AnIeeeDriveKeepsItsRiotsAndController)
{
    write_rom("dos1001", drive_test_rom(0x4000, ieee_dos));
    // Everything compared after the second run. The defaulted operator compares all members, so a
    // field added here takes part without further changes.
    struct state_t {
        int led, fdc_state;
        clk_t fdc_due, clk;
        BYTE timer;
        bool operator==(const state_t &) const = default;
    };
    auto capture_ieee = []() {
        drive_context_t *ctx = &drive_context[0];
        return state_t{drive[0].led_status, fdc_state_for_tests(0), fdc_alarm_clk_for_tests(0),
                       drive_clk[0], ctx->riot2.irq_flags};
    };
    fresh_session(drive_test_rom(0x4000));
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    drive[0].enable = 1;
    // Three steps are 2991 cycles, well short of the timer's 9216. The eight steps after the save
    // bring the total to 10967, so the timer runs out only after the save, in both sessions.
    run_drive(3);  // a RIOT2 count of 9 x 1024 is under way
    ASSERT_EQ(fdc_state_for_tests(0), 2);
    ASSERT_EQ(write(0, 0), 0);
    run_drive(8);
    const state_t original = capture_ieee();
    EXPECT_EQ(original.led, 2);
    EXPECT_EQ(original.timer & 0x80, 0x80);

    maincpu_clk -= 8 * 997;
    fresh_session(drive_test_rom(0x4000));
    // The new session must have a drive of the same type, switched on, before the load.
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    drive[0].enable = 1;
    ASSERT_EQ(read(), 0) << log_text();
    // Checked before the drive runs again: the LED must come from the snapshot and not from the
    // DOS program setting it a second time.
    EXPECT_EQ(drive[0].led_status, 2);
    run_drive(8);
    EXPECT_TRUE(capture_ieee() == original);
    const std::string file = testenv_read_file(snap);
    for (const char *name : {"RIOT1D0", "RIOT2D0", "FDC0"}) {
        EXPECT_NE(find_module(file, name), std::string::npos) << name;
    }
}

// Nothing is run between switching the drive on and saving it, so the controller is still in state
// 0. After the load it must be in state 0 again, and the drive's pending reset must still take
// place.
TEST_F(DriveSnapshotTest, AnIeeeDriveBeforeItsFirstResetComesBack)
{
    // The controller has not started: the file has no "FDC0" and still reads.
    write_rom("dos1001", drive_test_rom(0x4000, ieee_dos));
    fresh_session(drive_test_rom(0x4000));
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    drive[0].enable = 1;
    ASSERT_EQ(fdc_state_for_tests(0), 0);
    ASSERT_EQ(write(0, 0), 0);
    EXPECT_EQ(find_module(testenv_read_file(snap), "FDC0"), std::string::npos);
    fresh_session(drive_test_rom(0x4000));
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_8050, 0), 0);
    drive[0].enable = 1;
    EXPECT_EQ(read(), 0) << log_text();
    EXPECT_EQ(fdc_state_for_tests(0), 0);
    run_drive(8);
    EXPECT_EQ(drive[0].led_status & 2, 2);  // the DOS ran from its reset
}

}  // namespace

#include <unistd.h>

#include <filesystem>

#include "c64/cartridge.h"
#include "core/util.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/vdrive.h"

namespace {

// The whole machine with a unit 8 holding an image that has no GCR form.
class DriveSnapshotImageTest : public DriveSnapshotMachineTest {
protected:
    std::string log_path;

    void SetUp() override
    {
        // The base class prepares the test environment in which the log file is made, so it goes
        // first.
        DriveSnapshotMachineTest::SetUp();
        log_path = testenv_log_to_file("drivesnap-image.log");
    }
    void TearDown() override
    {
        // The machine is shut down while its state is whole; the base class then resets what is
        // left.
        stop();
        DriveSnapshotMachineTest::TearDown();
    }
    // The IEEE-488 drives need the cartridge to be enabled.
    static void start(int type)
    {
        machinesetup_register_headless();
        ASSERT_EQ(machine_init(), 0);
        if (type == DRIVE_TYPE_8050) {
            const std::string rom = testenv_dir() + "/ieee488.bin";
            // The cartridge needs an image of 0x1000 bytes but its code is of no interest here, so
            // it is filled with NOPs.
            testenv_write_file(rom, std::string(0x1000, '\xea'));
            ASSERT_EQ(cartridge_attach_image(CARTRIDGE_IEEE488, rom.c_str()), 0);
        }
        ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
        ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(type)), 0);
        // Setting the resource is not taken as proof: the drive itself must have the type, or the
        // test would go on with another drive.
        ASSERT_EQ(drive[0].type, type);
        maincpu_loop_start();
    }
    // A formatted image whose sectors off the directory track carry a
    // pattern of their track, sector and place.
    static std::string patterned(const std::string &name, int type, unsigned first_dir, unsigned last_dir)
    {
        const std::string path = testenv_dir() + "/" + name;
        std::remove(path.c_str());
        EXPECT_EQ(vdrive_create_and_format_image(path.c_str(), "SNAP,ZK", type), 0);
        // The image is built by hand and belongs to this function. Its structure and its name are
        // both freed below, after the close.
        auto *image = static_cast<diskimage_t *>(xcalloc(1, sizeof(diskimage_t)));
        image->name = stralloc(path.c_str());
        EXPECT_EQ(diskimage_open(image), 0);
        BYTE sector[256];
        // The loop has no table of the disk's layout. It finds the number of sectors by going on
        // until one fails, and the last track by meeting one where sector 0 already fails.
        for (unsigned t = 1;; t++) {
            unsigned n = 0;
            for (;; n++) {
                for (unsigned i = 0; i < sizeof sector; i++) {
                    // Neighbouring sectors begin with different values, so one that is swapped or
                    // shifted shows: track 1 sector 0 begins with 7, sector 1 with 20, and track 2
                    // sector 0 with 14.
                    sector[i] = static_cast<BYTE>(t * 7 + n * 13 + i);
                }
                // The range test chooses the operation. Directory tracks are only read, to find
                // where they end, and keep their formatting; the other tracks are written with the
                // pattern.
                if (t >= first_dir && t <= last_dir ? diskimage_read_sector(image, sector, t, n) != 0
                                                     : diskimage_write_sector(image, sector, t, n) < 0) {
                    break;
                }
            }
            if (n == 0) {
                break;
            }
        }
        diskimage_close(image);
        std::free(image->name);
        std::free(image);
        return path;
    }
    // Takes the cartridge out first and then shuts the machine down. A test may call this itself
    // and TearDown calls it again, so it must stand being called twice in a row.
    static void stop()
    {
        cartridge_detach_image();
        machine_shutdown();
    }
    std::string log_text() const { return testenv_read_file(log_path); }
};

// A snapshot written with the disks holds the image sector by sector; read
// into a fresh session the unit gets a temporary copy of it, which takes the
// writes of the session instead of the user's file and goes when detached.
TEST_F(DriveSnapshotImageTest, AnImageComesBackAsATemporaryCopy)
{
    struct Case {
        int drive_type, image_type;
        const char *name;
        unsigned first_dir, last_dir;  // the header and BAM tracks, kept
        // Plain sectors without error bytes: a D81 has 80 tracks of 40 sectors, 3200 * 256 =
        // 819200, and a D80 has 2083 sectors, 533248.
        size_t size;
    } cases[] = {
        {DRIVE_TYPE_1581, DISK_IMAGE_TYPE_D81, "held.d81", 40, 40, 819200},
        {DRIVE_TYPE_8050, DISK_IMAGE_TYPE_D80, "held.d80", 38, 39, 533248},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = patterned(c.name, c.image_type, c.first_dir, c.last_dir);
        const std::string original = testenv_read_file(path);
        ASSERT_EQ(original.size(), c.size);
        start(c.drive_type);
        ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
        machinesetup_run_frames(10);  // the drive has served its reset
        const std::string snap = testenv_dir() + "/image.zsf";
        ASSERT_EQ(machine_write_snapshot(snap.c_str(), 0, 1), 0) << log_text();
        const std::string file = testenv_read_file(snap);
        const size_t module = find_module(file, "IMAGE0");
        ASSERT_NE(module, std::string::npos);
        // The data is a 2-byte image type followed by the raw sectors, so a D81 module is its
        // header plus 819202 bytes.
        EXPECT_EQ(get32(file, module + 18), SNAPSHOT_MODULE_HEADER_LEN + 2 + c.size);
        EXPECT_EQ(find_module(file, "GCRIMAGE0"), std::string::npos);

        stop();
        reset_all();
        log_path = testenv_log_to_file("drivesnap-image.log");
        start(c.drive_type);
        // The new session starts with an empty unit 8, so a disk found there later was put there
        // by the snapshot.
        ASSERT_EQ(attach_get_disk_name(8), nullptr);
        ASSERT_EQ(machine_read_snapshot(snap.c_str()), 0) << log_text();
        const char *attached = attach_get_disk_name(8);
        ASSERT_NE(attached, nullptr);
        // Copied into a string because the name is used again after the detach, when the attach
        // layer's own copy may be gone.
        const std::string copy = attached;
        EXPECT_NE(copy, path);
        // A plain comparison with a short message keeps gtest from printing two whole disk images
        // on a failure.
        EXPECT_TRUE(testenv_read_file(copy) == original) << "the copy differs from the image";

        vdrive_t *vdrive = attach_get_vdrive(8);
        ASSERT_NE(vdrive, nullptr);
        ASSERT_NE(vdrive->image, nullptr);
        BYTE sector[256];
        std::memset(sector, 0xa5, sizeof sector);
        // Track 1 sector 0 is the first 256 bytes of the file, which is the part checked in the
        // copy below. The user's file must still be as it was.
        ASSERT_EQ(diskimage_write_sector(vdrive->image, sector, 1, 0), 0);
        EXPECT_TRUE(testenv_read_file(path) == original) << "a write reached the user's file";
        EXPECT_EQ(testenv_read_file(copy).substr(0, 256), std::string(256, '\xa5'));

        attach_detach_disk_image(8);
        EXPECT_NE(access(copy.c_str(), F_OK), 0) << copy << " is left";
        EXPECT_TRUE(testenv_read_file(path) == original);
        stop();
        reset_all();
        // The log is directed to the file once more because the reset of all state came in
        // between, and the next case reads it for its messages.
        log_path = testenv_log_to_file("drivesnap-image.log");
    }
}

// An image module without its type, or of an image kind that is not held
// this way, is refused with a message and leaves no temporary file.
TEST_F(DriveSnapshotImageTest, ABadImageModuleIsRefusedWithAMessage)
{
    const std::string path = patterned("bad.d81", DISK_IMAGE_TYPE_D81, 40, 40);
    start(DRIVE_TYPE_1581);
    ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
    const std::string snap = testenv_dir() + "/bad.zsf";
    ASSERT_EQ(machine_write_snapshot(snap.c_str(), 0, 1), 0) << log_text();
    const std::string good = testenv_read_file(snap);
    const std::string original = testenv_read_file(path);
    const size_t module = find_module(good, "IMAGE0");
    ASSERT_NE(module, std::string::npos);
    // Temporary files go to a directory of their own that starts out empty, so one left behind by
    // a refused module can be found without knowing its name.
    const std::string tmp = testenv_make_dir("tmp");
    ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);

    // The first case leaves 1 byte of the 2-byte type. The other two replace the type with one
    // that is readable but not accepted.
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        int bytes;
        const char *message;
    } cases[] = {
        {"cut before its type", module + 18, SNAPSHOT_MODULE_HEADER_LEN + 1, 4, "cannot read the disk image"},
        {"a D64", module + SNAPSHOT_MODULE_HEADER_LEN, DISK_IMAGE_TYPE_D64, 2,
         "Snapshot of disk image unknown (type 1541)"},
        {"type 0", module + SNAPSHOT_MODULE_HEADER_LEN, 0, 2, "Snapshot of disk image unknown (type 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = good;
        put(d, c.at, c.value, c.bytes);
        testenv_write_file(snap, d);
        BYTE major, minor;
        snapshot_t *s = snapshot_open(snap.c_str(), &major, &minor, "C64");
        ASSERT_NE(s, nullptr);
        const size_t errors = testenv_count(log_text(), "DriveSnapshot: Error: ");
        // The image module is read directly and not through the whole machine, so the one error
        // line expected below comes from this reader.
        EXPECT_EQ(drive_snapshot_read_image_module(s, 0), -1);
        snapshot_close(s);
        EXPECT_EQ(testenv_count(log_text(), "DriveSnapshot: Error: "), errors + 1) << log_text();
        // The search covers the log of all cases so far. It still proves the right message,
        // because the three texts differ from each other.
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
        EXPECT_EQ(testenv_read_file(path), original);
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file is left";
    }
    unsetenv("TMPDIR");
}

}  // namespace
