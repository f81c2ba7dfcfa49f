// The WD1770: the register model the DOS polls, the 1581's job queue served
// on a D81 made here, the LED, the clock shift, attach and detach.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/clkguard.h"
#include "core/log_internal.h"
#include "drive/drive_fixture.h"
#include "drive/drivemem.h"
#include "drive/wd1770.h"
#include "frontend/ui.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/attach_internal.h"
#include "peripherals/disk/fliplist_internal.h"
#include "peripherals/disk/vdrive_internal.h"
#include "peripherals/serial/serial_internal.h"

namespace {

// Exercises the controller through its register calls, its job trap and the drive processor, then
// checks drive RAM, the controller's fields, the log and the image file. A job goes through
// queue(), which fills the code, track and sector bytes in drive RAM, and wd1770_job_trap(), which
// replaces the code with a result and moves data between the slot's buffer and the disk image.
// Expected sector contents are computed by pattern(). Register and trap calls take a unit index
// from 0, while attach and detach take the unit number 8 or 9. The size below is 80 tracks of 40
// sectors of 256 bytes.
constexpr size_t D81_SIZE = 819200;

// The sum is cut to its low byte: track 10, sector 10, offset 5 gives 70 + 310 + 65 + 1 = 446, so
// 190. As 13 is odd, the 256 bytes of one sector all differ, which shows up a shifted copy. Two
// sectors can still hold the same bytes: track 1 sector 7 and track 32 sector 0 both start from
// 224 + 1. Pick sectors for a new test with that in mind.
BYTE pattern(unsigned int track, unsigned int sector, int i)
{
    return static_cast<BYTE>(track * 7 + sector * 31 + i * 13 + 1);
}

// Every byte of a D81 from its track, sector and offset.
std::string d81_bytes()
{
    std::string bytes(D81_SIZE, '\0');
    for (unsigned int t = 1; t <= 80; t++) {
        for (unsigned int s = 0; s < 40; s++) {
            for (int i = 0; i < 256; i++) {
                // Tracks count from 1 and sectors from 0, hence the t - 1. Track 3, sector 7
                // starts at (2 * 40 + 7) * 256 = 22272.
                bytes[((t - 1) * 40 + s) * 256 + static_cast<size_t>(i)] =
                    static_cast<char>(pattern(t, s, i));
            }
        }
    }
    return bytes;
}

// At $C000 the program queues a read of T:3 S:7 in slot 0 and enters the job
// loop at $C0BE; the loop's exit at $C197 copies the result to $40. A BRK
// taken as such ends at $C150, which marks $41.
std::string job_rom()
{
    std::string rom = drive_test_rom(0x8000, {
                                                 0xa2, 0xff, 0x9a,        // LDX #$FF; TXS
                                                 0xa9, 0x03, 0x85, 0x0b,  // track 3
                                                 0xa9, 0x07, 0x85, 0x0c,  // sector 7
                                                 0xa9, 0x80, 0x85, 0x02,  // read job in slot 0
                                                 0x4c, 0xbe, 0xc0,        // JMP $C0BE
                                             });
    // Takes processor addresses: the ROM image begins at $8000, so $C0BE lands at offset 0x40be.
    // There is no range check, so an address must lie in $8000 to $FFFF and the code must end
    // inside the ROM.
    const auto put = [&rom](int addr, const std::vector<BYTE> &code) {
        for (size_t i = 0; i < code.size(); i++) {
            rom[static_cast<size_t>(addr - 0x8000) + i] = static_cast<char>(code[i]);
        }
    };
    // A BRK at the loop's entry. On a 1581 the job trap takes it over and execution resumes at
    // $C197; otherwise it goes through the vector set below.
    put(0xc0be, {0x00});
    // The jump sits at $C19B and targets itself, so the final program counter tells which path was
    // taken.
    put(0xc197, {0xa5, 0x02, 0x85, 0x40, 0x4c, 0x9b, 0xc1});  // LDA $02; STA $40; JMP *
    // Here the self-jump is at $C154.
    put(0xc150, {0xa9, 0x77, 0x85, 0x41, 0x4c, 0x54, 0xc1});  // LDA #$77; STA $41; JMP *
    // The BRK vector at $FFFE, low byte first: $C150.
    rom[0xfffe - 0x8000] = 0x50;
    rom[0xffff - 0x8000] = static_cast<char>(0xc1);
    return rom;
}

class Wd1770Test : public DriveFixture {
protected:
    // File that collects the log of the running test.
    std::string log_path;
    // Path of the image made last; make_d81() overwrites it on each call.
    std::string d81_path;

    void SetUp() override
    {
        DriveFixture::SetUp();
        log_path = testenv_log_to_file("wd1770.log");
        write_rom("dos1541", drive_test_rom(0x4000));
        write_rom("dos1571", job_rom());
        write_rom("dos1581", job_rom());
        ASSERT_EQ(drive_init(985248, 1022730), 0);
        ASSERT_EQ(drive_set_type(DRIVE_TYPE_1581, 0), 0);
        // Done after the type is set, so each test starts from a 1581 with a freshly reset
        // controller.
        wd1770_reset(&drive_context[0]);
        // Starts the clock away from 0, since a time stamp of 0 counts as never set.
        drive_clk[0] = 1000;
    }
    void TearDown() override
    {
        DriveFixture::TearDown();
        log_set_file(nullptr);
    }
    // Reads the whole log each time. Tests that want only the lines of one step note the size
    // before it and cut the text there.
    std::string log_text() const { return testenv_read_file(log_path); }

    // A fresh D81 of d81_bytes(), opened as asked.
    diskimage_t *make_d81(const std::string &name, bool read_only = false)
    {
        d81_path = testenv_dir() + "/" + name;
        testenv_write_file(d81_path, d81_bytes());
        // Zeroed memory leaves the fields not set here null or 0 before the open.
        auto *image = static_cast<diskimage_t *>(xcalloc(1, sizeof(diskimage_t)));
        image->name = stralloc(d81_path.c_str());
        image->read_only = read_only;
        // EXPECT instead of ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(diskimage_open(image), 0);
        EXPECT_EQ(image->type, DISK_IMAGE_TYPE_D81);
        // The list keeps track of the image for later cleanup. A test that frees an image itself
        // must also take it out of the list, as JobResults does.
        images.push_back(image);
        return image;
    }
    static BYTE *ram() { return drive_context[0].drive_ram; }
    // Job codes lie at $02 + slot, and track and sector in pairs from $0B. Slot 4 uses $06, $13
    // and $14. Slot 8 is the last one possible, as a ninth code byte would fall on $0B, the track
    // of slot 0. Nothing runs until wd1770_job_trap() is called.
    static void queue(int slot, BYTE code, BYTE track, BYTE sector)
    {
        ram()[2 + slot] = code;
        ram()[0x0b + 2 * slot] = track;
        ram()[0x0c + 2 * slot] = sector;
    }
    // One page per slot from $0300, so slot 8 fills $0B00 to $0BFF.
    static BYTE *buffer(int slot) { return ram() + 0x300 + 256 * slot; }
    static BYTE status() { return wd1770_read(0, 0); }
};

// Checks each command for three separate effects: the head position, the track register and the
// motor bit. Only restore and the two step directions change any of them here.
TEST_F(Wd1770Test, CommandsMoveTheHeadAndSwitchTheMotor)
{
    struct Case {
        int track;  // head before
        BYTE command;
        int head;  // after
        BYTE track_register;  // 7 before
        bool motor;
    };
    // The register starts at 7, away from the head, so that a copy of the new head position can be
    // told from a count: $50 from track 20 gives 21, not 8. In the step in and step out rows, bit
    // $10 updates the register and bit $08 turns the motor on. The limits are 0 and 79, as the
    // head counts from 0.
    const Case cases[] = {
        {20, 0x00, 0, 0, false},   {20, 0x08, 0, 0, true},    // restore
        {20, 0x10, 20, 7, false},  {20, 0x18, 20, 7, false},  // seek touches neither
        {20, 0x20, 20, 7, false},  {20, 0x38, 20, 7, false},  // step does nothing
        {20, 0x40, 21, 7, false},  {20, 0x50, 21, 21, false}, {20, 0x48, 21, 7, true},
        {78, 0x50, 79, 79, false}, {79, 0x50, 79, 79, false},  // step in stops at 79
        {20, 0x60, 19, 7, false},  {20, 0x70, 19, 19, false}, {20, 0x68, 19, 7, true},
        {0, 0x70, 0, 0, false},                                 // step out stops at 0
        {20, 0x80, 20, 7, false},  {20, 0xa8, 20, 7, false},  // sector and track commands
        {20, 0xe0, 20, 7, false},  {20, 0xf8, 20, 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "$" << std::hex << int(c.command) << " from " << std::dec
                                        << c.track);
        // Turns the motor off again after the row before. The head is placed afterwards, since the
        // reset would move it.
        wd1770_reset(&drive_context[0]);
        wd1770[0].current_track = c.track;
        wd1770_store(1, 7, 0);
        wd1770_store(0, c.command, 0);
        EXPECT_EQ(wd1770[0].current_track, c.head);
        EXPECT_EQ(wd1770_read(1, 0), c.track_register);
        EXPECT_EQ((wd1770[0].reg[0] & 0x80) != 0, c.motor);
    }
}

// Plays commands 200 cycles apart and compares the status byte at chosen moments. Busy ($01) lasts
// while fewer than 100 cycles have passed since the latest command. Spin-up ($20) appears once
// more than 50 have passed with the motor ($80) on.
TEST_F(Wd1770Test, StatusBitsFollowTheDriveClock)
{
    struct Read {
        clk_t at;  // drive cycles after the first command
        BYTE status;
    };
    struct Case {
        const char *name;
        std::vector<BYTE> commands;  // 200 cycles apart
        std::vector<Read> reads;
    };
    // In the third row the second command comes at +200: at +201 the drive is busy again but keeps
    // $20, giving $A1, and at +300 busy ends, leaving $A0. Read address still shows $03 at +100
    // because none of its bytes has been fetched.
    const Case cases[] = {
        {"busy for 99 cycles", {0x00}, {{0, 0x01}, {99, 0x01}, {100, 0x00}, {101, 0x00}}},
        {"spin-up after 50 cycles", {0x08}, {{50, 0x81}, {51, 0xa1}, {100, 0xa0}, {5000, 0xa0}}},
        {"motor already on: no new spin-up", {0x08, 0x48}, {{60, 0xa1}, {201, 0xa1}, {300, 0xa0}}},
        {"motor off clears spin-up", {0x08, 0x40}, {{60, 0xa1}, {300, 0x00}}},
        {"index once after a seek", {0x10}, {{5000, 0x00}, {5001, 0x02}, {5002, 0x00}}},
        {"force interrupt", {0x08, 0xd0}, {{60, 0xa1}, {201, 0x01}, {300, 0x00}}},
        {"read address", {0xc0}, {{100, 0x03}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock goes back to 1000 for each case, so stamps from the case before have to be
        // cleared.
        wd1770_reset(&drive_context[0]);
        const clk_t start = 1000;
        size_t next = 0;
        for (const Read &r : c.reads) {
            // Issues the commands due up to this read, each at its own clock. The reads of a case
            // must therefore be listed in ascending order: a read at +60 sees only the first
            // command, one at +201 sees the second too.
            while (next < c.commands.size() && 200 * next <= r.at) {
                drive_clk[0] = start + static_cast<clk_t>(200 * next);
                wd1770_store(0, c.commands[next++], 0);
            }
            drive_clk[0] = start + r.at;
            EXPECT_EQ(status(), r.status) << "at +" << r.at;
        }
    }
}

// Six bytes come from the id field; after them, reads return the value stored in register 3 before
// the command, as often as asked.
TEST_F(Wd1770Test, ReadAddressHandsOutTheIdFieldThenTheDataRegister)
{
    wd1770_store(3, 0x5a, 0);
    wd1770_store(0, 0xc0, 0);
    std::vector<int> got;
    for (int i = 0; i < 8; i++) {
        got.push_back(wd1770_read(3, 0));
    }
    EXPECT_EQ(got, (std::vector<int>{0x00, 0x00, 0x01, 0x02, 0xff, 0xff, 0x5a, 0x5a}));
    // With the field fetched and 100 cycles gone the status is 0. StatusBitsFollowTheDriveClock
    // sees $03 at the same moment without the fetches.
    drive_clk[0] += 100;
    EXPECT_EQ(status(), 0x00);
    wd1770_store(2, 0x11, 0);
    EXPECT_EQ(wd1770_read(2, 0), 0x11);
}

// Goes through the drive's memory map instead of calling the register functions. The four
// registers repeat over a $400 byte range, so $63FD is register 1 again.
TEST_F(Wd1770Test, RegistersAppearOnTheirPagesOfThe1571AndThe1581)
{
    struct Case {
        int type;
        WORD addr;  // of the track register or a mirror
        bool reaches;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1581, 0x6001, true},  {DRIVE_TYPE_1581, 0x63fd, true},
        {DRIVE_TYPE_1581, 0x6401, false}, {DRIVE_TYPE_1581, 0x2001, false},
        {DRIVE_TYPE_1571, 0x2001, true},  {DRIVE_TYPE_1571, 0x23fd, true},
        {DRIVE_TYPE_1571, 0x2401, false}, {DRIVE_TYPE_1571, 0x6001, false},
        {DRIVE_TYPE_1541, 0x2001, false}, {DRIVE_TYPE_1541, 0x6001, false},
    };
    drive_context_t *ctx = &drive_context[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " $" << std::hex << c.addr);
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        // Clears the $42 left by the row before, which would otherwise pass for a hit in a row
        // expecting none.
        wd1770_reset(ctx);
        drivecpu_store(ctx, c.addr, 0x42);
        EXPECT_EQ(wd1770[0].reg[1] == 0x42, c.reaches);
        // A row that must not reach the chip also needs an address that does not read back what
        // was stored, so plain RAM would not do here.
        EXPECT_EQ(drivecpu_read(ctx, c.addr) == 0x42, c.reaches);
    }
}

// Moves the head, the track register and the LED stamp off their reset values first, so that
// untouched fields would be noticed.
TEST_F(Wd1770Test, DriveResetPutsTheHeadOnTrack20)
{
    wd1770_store(0, 0xc8, 0);
    wd1770_store(1, 5, 0);
    wd1770[0].current_track = 3;
    wd1770[0].led_clk = 7;
    // The reset takes effect when the processor next executes, so the checks have to follow
    // drivecpu_execute().
    drivecpu_reset(&drive_context[0], DRIVE_TYPE_1581);
    drivecpu_execute(&drive_context[0], 10);  // the RESET is served
    EXPECT_EQ(wd1770[0].current_track, 20);
    EXPECT_EQ(wd1770[0].buffer_index, -1);
    EXPECT_EQ(wd1770[0].led_clk, 0u);
    EXPECT_EQ(wd1770[0].reg[0], 0);
    EXPECT_EQ(wd1770[0].reg[1], 0);
}

// Fills all nine slots and serves them with a single trap call, first reading and then writing, to
// catch mixed-up slot addresses and sector offsets.
TEST_F(Wd1770Test, ReadAndWriteJobsOnEverySlot)
{
    diskimage_t *image = make_d81("slots.d81");
    ASSERT_EQ(wd1770_attach_image(image, 8), 0);
    struct Slot {
        BYTE track, sector;
    };
    std::vector<Slot> slots;
    for (int i = 0; i < 9; i++) {
        slots.push_back({static_cast<BYTE>(1 + 9 * i), static_cast<BYTE>((i * 5 + 3) % 40)});
    }
    // Its offset is (79 * 40 + 39) * 256 = 818944, so its 256 bytes end exactly at the file size.
    slots[8] = {80, 39};  // the last sector of the disk
    ram()[0x0c00] = 0xa5;  // just past the last buffer

    for (int i = 0; i < 9; i++) {
        queue(i, 0x80, slots[i].track, slots[i].sector);
    }
    wd1770_job_trap(0);
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ram()[2 + i], 0);
        for (int b = 0; b < 256; b++) {
            ASSERT_EQ(buffer(i)[b], pattern(slots[i].track, slots[i].sector, b)) << b;
        }
    }
    // Half tracks are twice the track number, so 160 is track 80, the one served last.
    EXPECT_EQ(drive[0].current_half_track, 160);

    for (int i = 0; i < 9; i++) {
        queue(i, 0x90, slots[i].track, slots[i].sector);
        for (int b = 0; b < 256; b++) {
            // The slot number goes into the value, so a buffer written to another slot's sector
            // shows up.
            buffer(i)[b] = static_cast<BYTE>(b ^ (0x40 + i));
        }
    }
    wd1770_job_trap(0);
    const std::string file = testenv_read_file(d81_path);
    ASSERT_EQ(file.size(), D81_SIZE);
    // Starts from the untouched image and replaces nine sectors, so the comparison also finds a
    // write outside them.
    std::string expected = d81_bytes();
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(ram()[2 + i], 0) << i;
        const size_t at = ((slots[i].track - 1u) * 40 + slots[i].sector) * 256;
        for (int b = 0; b < 256; b++) {
            expected[at + static_cast<size_t>(b)] = static_cast<char>(b ^ (0x40 + i));
        }
    }
    // Compared as a boolean so that a failure does not print two strings of 819200 bytes.
    EXPECT_TRUE(file == expected);
    EXPECT_EQ(ram()[0x0c00], 0xa5);
}

// Three jobs on one sector make the order visible: the read before the write gets the old bytes,
// the read after it the new ones.
TEST_F(Wd1770Test, JobsRunInSlotOrder)
{
    diskimage_t *image = make_d81("order.d81");
    ASSERT_EQ(wd1770_attach_image(image, 8), 0);
    // Slot 1 writes what slot 2 then reads; slot 0 read it before.
    queue(0, 0x80, 10, 10);
    queue(1, 0x90, 10, 10);
    queue(2, 0x80, 10, 10);
    // Bit 7 is clear, which is what sets this code apart from the jobs around it.
    queue(3, 0x01, 10, 10);  // not a job: left alone
    for (int b = 0; b < 256; b++) {
        buffer(1)[b] = static_cast<BYTE>(255 - b);
    }
    wd1770_job_trap(0);
    // The old byte is 190 and the new one 255 - 5 = 250, so the two reads cannot be confused.
    EXPECT_EQ(buffer(0)[5], pattern(10, 10, 5));
    EXPECT_EQ(buffer(2)[5], 250);
    EXPECT_EQ(ram()[5], 0x01);
    EXPECT_EQ(buffer(3)[5], 0);
}

// Runs one job per row in slot 4 and checks its result byte, log line, buffer, head position and
// image file. A result of 0 means done and 2 means failed; a code that is no job stays as it was.
TEST_F(Wd1770Test, JobResults)
{
    struct Case {
        const char *name;
        bool disk;
        bool read_only;
        BYTE code, track, sector;
        BYTE result;
        const char *line;  // logged, or null
    };
    const Case cases[] = {
        {"read without disk", false, false, 0x80, 1, 0, 2, nullptr},
        {"write without disk", false, false, 0x90, 1, 0, 2, nullptr},
        {"execute without disk", false, false, 0xe0, 1, 0, 2, nullptr},
        {"read track 0", true, false, 0x80, 0, 0, 2, "Cannot read T:0 S:0 from disk image."},
        {"read track 81", true, false, 0x80, 81, 0, 2, "Cannot read T:81 S:0 from disk image."},
        {"read sector 40", true, false, 0x80, 80, 40, 2, "Cannot read T:80 S:40 from disk image."},
        {"write track 81", true, false, 0x90, 81, 0, 2, "Could not update T:81 S:0 on disk image."},
        {"write sector 40", true, false, 0x90, 1, 40, 2, "Could not update T:1 S:40 on disk image."},
        {"write protected", true, true, 0x90, 5, 5, 2, "Could not update T:5 S:5 on disk image."},
        {"read protected", true, true, 0x80, 5, 5, 0, nullptr},
        {"seek", true, false, 0xb0, 12, 0, 0, "Unit 8: job $B0 not emulated, reported done."},
        {"bump", true, false, 0xc0, 1, 0, 0, "Unit 8: job $C0 not emulated, reported done."},
        {"jump to buffer", true, false, 0xd0, 1, 0, 2, "Unit 8: job $D0 not emulated, reported as failed."},
        {"execute buffer", true, false, 0xe0, 1, 0, 2, "Unit 8: job $E0 not emulated, reported as failed."},
        {"no job", true, false, 0x7f, 1, 0, 0x7f, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The controller holds a pointer to the attached image, so the detach has to come before
        // the close and the free.
        for (diskimage_t *image : images) {
            wd1770_detach_image(image, 8);
            diskimage_close(image);
            std::free(image);
        }
        // Drops the freed pointers, so that later cleanup and the next row do not touch them.
        images.clear();
        wd1770_reset(&drive_context[0]);
        if (c.disk) {
            ASSERT_EQ(wd1770_attach_image(make_d81("results.d81", c.read_only), 8), 0);
        }
        // Half track 36 is track 18, which no row uses, so an unmoved head is recognisable.
        drive[0].current_half_track = 36;
        for (int b = 0; b < 256; b++) {
            buffer(4)[b] = 0xee;
        }
        // Measured after the attach, whose own log line would otherwise be counted with the job's.
        const size_t log_before = log_text().size();
        queue(4, c.code, c.track, c.sector);
        wd1770_job_trap(0);
        EXPECT_EQ(ram()[2 + 4], c.result);
        const std::string logged = log_text().substr(log_before);
        if (c.line != nullptr) {
            EXPECT_EQ(testenv_count(logged, c.line), 1u) << logged;
        } else {
            EXPECT_EQ(logged.find("WD1770"), std::string::npos) << logged;
        }
        // A failed read leaves the buffer alone; the head moves only on the disk.
        if (c.code == 0x80 && c.result != 0) {
            EXPECT_EQ(buffer(4)[0], 0xee);
        }
        // The sector plays no part: a job for track 80, sector 40 fails but still moves the head
        // to half track 160. Without a disk, or for tracks 0 and 81, it stays at 36.
        const bool on_disk = c.disk && c.track >= 1 && c.track <= 80 && (c.code & 0x80);
        EXPECT_EQ(drive[0].current_half_track, on_disk ? 2 * c.track : 36);
        if (c.disk) {
            // Each write in the table is one that must fail, so the file has to equal the original
            // in all rows with a disk.
            EXPECT_TRUE(testenv_read_file(d81_path) == d81_bytes());
        }
    }
}

// The same kind of job is queued in both drives with a disk only in unit 9, so shared state would
// show in the result, the head, the LED stamp or the LED.
TEST_F(Wd1770Test, EachUnitServesItsOwnQueueAndDisk)
{
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1581, 1), 0);
    wd1770_reset(&drive_context[1]);
    ASSERT_EQ(wd1770_attach_image(make_d81("unit9.d81"), 9), 0);
    drive_clk[1] = 5000;
    BYTE *ram9 = drive_context[1].drive_ram;
    queue(0, 0x80, 2, 2);
    ram9[2] = 0x80;
    ram9[0x0b] = 30;
    ram9[0x0c] = 4;
    wd1770_job_trap(0);
    wd1770_job_trap(1);
    EXPECT_EQ(ram()[2], 2);  // unit 8 has no disk
    EXPECT_EQ(ram9[2], 0);
    EXPECT_EQ(ram9[0x300 + 17], pattern(30, 4, 17));
    EXPECT_EQ(drive[1].current_half_track, 60);
    // A served job stamps the clock of its own drive. The job that failed for want of a disk
    // leaves the stamp of unit 8 at 0, so its LED stays dark.
    EXPECT_EQ(wd1770[1].led_clk, 5000u);
    EXPECT_EQ(wd1770[0].led_clk, 0u);
    drive_vsync_hook();
    EXPECT_EQ(drive[0].led_status, 0);
    EXPECT_EQ(drive[1].led_status, 1);
}

// Repeats two unserved jobs three times. The message is given once per code, but the result byte
// must be written each time, or the code would remain in the queue.
TEST_F(Wd1770Test, UnservedJobIsLoggedOncePerCode)
{
    ASSERT_EQ(wd1770_attach_image(make_d81("once.d81"), 8), 0);
    for (int i = 0; i < 3; i++) {
        queue(0, 0xb0, 1, 0);
        queue(1, 0xd0, 1, 0);
        wd1770_job_trap(0);
        EXPECT_EQ(ram()[2], 0);
        EXPECT_EQ(ram()[3], 2);
    }
    const std::string text = log_text();
    EXPECT_EQ(testenv_count(text, "job $B0"), 1u) << text;
    EXPECT_EQ(testenv_count(text, "job $D0"), 1u) << text;
}

// Attach and detach must accept and refuse the same combinations, and a refusal writes no D81 line
// to the log.
TEST_F(Wd1770Test, AttachTakesOnlyD81ImagesOfUnits8And9)
{
    diskimage_t *d81 = make_d81("unit.d81");
    diskimage_t *d64 = blank_d64("unit.d64");
    ASSERT_NE(d64, nullptr);
    struct Case {
        diskimage_t *image;
        unsigned int unit;
        int rc;
    };
    const Case cases[] = {{d81, 8, 0}, {d81, 9, 0}, {d81, 7, -1}, {d81, 10, -1}, {d64, 8, -1}, {d64, 9, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.image->name << " on " << c.unit);
        const size_t log_before = log_text().size();
        const std::string unit = "Unit " + std::to_string(c.unit) + ": D81 disk image ";
        EXPECT_EQ(wd1770_attach_image(c.image, c.unit), c.rc);
        // Also guards the index: unit 7 would wrap around in the unsigned subtraction, and 10
        // would select neither of the two units.
        if (c.rc == 0) {
            EXPECT_EQ(wd1770[c.unit - 8].image, c.image);
        }
        EXPECT_EQ(wd1770_detach_image(c.image, c.unit), c.rc);
        const std::string logged = log_text().substr(log_before);
        if (c.rc == 0) {
            EXPECT_EQ(wd1770[c.unit - 8].image, nullptr);
            EXPECT_EQ(testenv_count(logged, unit + "attached: " + d81_path + "\n"), 1u) << logged;
            EXPECT_EQ(testenv_count(logged, unit + "detached: " + d81_path + "\n"), 1u) << logged;
        } else {
            EXPECT_EQ(logged.find("D81"), std::string::npos) << logged;
        }
    }
    // A refused image leaves the attached one in place.
    ASSERT_EQ(wd1770_attach_image(d81, 8), 0);
    EXPECT_EQ(wd1770_attach_image(d64, 8), -1);
    EXPECT_EQ(wd1770[0].image, d81);
}

// Attaches by path through the general disk layer and follows what reaches the controller: a D81
// is handed over, a D64 is not, and both replacing and detaching a D81 clear the pointer.
TEST_F(Wd1770Test, AttachLayerHandsD81ImagesToTheController)
{
    attach_init();
    make_d81("layer.d81");
    const std::string d81 = d81_path;
    const std::string d64 = testenv_dir() + "/layer.d64";
    ASSERT_EQ(diskimage_create(d64.c_str(), DISK_IMAGE_TYPE_D64), 0);

    ASSERT_EQ(attach_disk_image(8, d81.c_str()), 0);
    ASSERT_NE(wd1770[0].image, nullptr);
    // The name is compared, not the pointer, because the layer was given a path and not the image
    // made above.
    EXPECT_STREQ(wd1770[0].image->name, d81.c_str());
    EXPECT_EQ(wd1770[1].image, nullptr);
    queue(0, 0x80, 40, 1);
    wd1770_job_trap(0);
    EXPECT_EQ(ram()[2], 0);
    EXPECT_EQ(buffer(0)[9], pattern(40, 1, 9));

    // Another image takes the D81's place: the controller lets go of it.
    ASSERT_EQ(attach_disk_image(8, d64.c_str()), 0);
    EXPECT_EQ(wd1770[0].image, nullptr);
    ASSERT_EQ(attach_disk_image(8, d81.c_str()), 0);
    attach_detach_disk_image(8);
    EXPECT_EQ(wd1770[0].image, nullptr);
    const std::string text = log_text();
    // Two attaches of the D81 are matched by two detaches, one through the D64 taking its place
    // and one asked for directly.
    EXPECT_EQ(testenv_count(text, "Unit 8: D81 disk image attached: " + d81), 2u) << text;
    EXPECT_EQ(testenv_count(text, "Unit 8: D81 disk image detached: " + d81), 2u) << text;

    // The attach layer and the modules it uses keep state that would carry over into later tests.
    attach_reset_for_tests();
    fliplist_reset_for_tests();
    vdrive_reset_for_tests();
    serial_reset_for_tests();
    for (unsigned d = 0; d < 4; d++) {
        ui_display_drive_current_image(d, "");
    }
}

// The LED stays on up to and including 1000000 cycles after the last served job and goes off one
// cycle later. The frame hook works this out from led_clk, so each step sets the clock, runs its
// job if any, and then calls the hook.
TEST_F(Wd1770Test, LedFollowsJobsThroughTheFrameHook)
{
    ASSERT_EQ(wd1770_attach_image(make_d81("led.d81"), 8), 0);
    ASSERT_EQ(drive_set_type(DRIVE_TYPE_1571, 1), 0);
    drive[1].led_status = 1;
    struct Step {
        clk_t clk;
        BYTE job;  // queued in slot 0 before the frame, 0: none
        int led;
    };
    // The first row expects the LED off at clock 1000, although a stamp of 0 would lie within the
    // limit: 0 means no job yet. The unserved $B0 at 3999999 does not extend the time, so the LED
    // is off at 4000001, counted from the job at 3000000.
    const Step steps[] = {
        {1000, 0, 0},          {2000, 0x80, 1},       {2000 + 1000000, 0, 1},
        {2001 + 1000000, 0, 0}, {3000000, 0x90, 1},    {3000000 + 999999, 0xb0, 1},
        {4000001, 0, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.clk);
        drive_clk[0] = s.clk;
        if (s.job != 0) {
            queue(0, s.job, 1, 0);
            wd1770_job_trap(0);
        }
        drive_vsync_hook();
        EXPECT_EQ(drive[0].led_status, s.led);
    }
    // A unit holding another type keeps its own LED.
    EXPECT_EQ(drive[1].led_status, 1);
}

// Shifts the clock while a command and the LED time are both running. The stamps must move by the
// same amount as the clock, so that the differences, and with them the status bits and the LED, go
// on as if nothing had happened.
TEST_F(Wd1770Test, ClockOverflowKeepsTheTimingsRunning)
{
    drive_clk[0] = CLK_GUARD_MAX_VALUE - 50;
    wd1770_store(0, 0x08, 0);  // busy, spinning up
    ASSERT_EQ(wd1770_attach_image(make_d81("overflow.d81"), 8), 0);
    drive_clk[0] = CLK_GUARD_MAX_VALUE - 10;
    queue(0, 0x80, 1, 0);
    wd1770_job_trap(0);
    drive_clk[0] = CLK_GUARD_MAX_VALUE;
    // Lowers the drive clock by the returned amount and has the controller's stamps moved along
    // with it.
    const clk_t amount = clk_guard_prevent_overflow(&drive_context[0].clk_guard);
    ASSERT_GT(amount, 0u);
    EXPECT_EQ(wd1770[0].clk, CLK_GUARD_MAX_VALUE - 50 - amount);
    EXPECT_EQ(wd1770[0].led_clk, CLK_GUARD_MAX_VALUE - 10 - amount);
    // Subtracting from 0 would wrap to a huge value and turn an unset stamp into a set one.
    EXPECT_EQ(wd1770[0].index_clk, 0u);  // never set: stays unset
    // The command is 50 cycles old here, one short of spin-up; the next two steps bring it to 51
    // and 100.
    EXPECT_EQ(status(), 0x81);
    drive_clk[0] += 1;
    EXPECT_EQ(status(), 0xa1);
    drive_clk[0] += 49;
    EXPECT_EQ(status(), 0xa0);
    drive_clk[0] += 1000000 - 60;  // the read job was 60 cycles ago
    drive_vsync_hook();
    EXPECT_EQ(drive[0].led_status, 1);
    drive_clk[0] += 1;
    drive_vsync_hook();
    EXPECT_EQ(drive[0].led_status, 0);
}

// Runs the same ROM on both types, so the drive type alone decides whether the BRK at $C0BE
// becomes a job trap or an ordinary interrupt.
TEST_F(Wd1770Test, DriveProcessorEntersTheJobTrapOnlyOnA1581)
{
    diskimage_t *image = make_d81("cpu.d81");
    ASSERT_EQ(wd1770_attach_image(image, 8), 0);
    struct Case {
        int type;
        bool trapped;
    };
    for (const Case &c : {Case{DRIVE_TYPE_1581, true}, Case{DRIVE_TYPE_1571, false}}) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        // Removes what the 1581 run left behind, since the 1571 case checks that the buffer and
        // the marker bytes were not written.
        std::fill(ram(), ram() + DRIVE_RAM_SIZE, 0);
        // A value the program does not store itself, so a 0 at $40 proves that the loop's exit
        // ran.
        ram()[0x40] = 0xcc;
        maincpu_clk = 0;
        drivecpu_reset(&drive_context[0], c.type);
        // Gives the drive 2000 main clock cycles from the reset, enough for the program to reach
        // one of its two closing self-jumps.
        maincpu_clk = 2000;
        drivecpu_execute(&drive_context[0], maincpu_clk);
        if (c.trapped) {
            EXPECT_EQ(drive_context[0].cpu_regs.pc, 0xc19bu);
            EXPECT_EQ(ram()[0x40], 0);  // the result the loop's exit saw
            EXPECT_EQ(ram()[0x41], 0);
            EXPECT_EQ(ram()[0x0300], pattern(3, 7, 0));
            EXPECT_EQ(ram()[0x03ff], pattern(3, 7, 255));
            // Track 3, where the job's sector lies.
            EXPECT_EQ(drive[0].current_half_track, 6);
        } else {
            EXPECT_EQ(drive_context[0].cpu_regs.pc, 0xc154u);
            EXPECT_EQ(ram()[0x41], 0x77);  // the ordinary BRK
            EXPECT_EQ(ram()[0x02], 0x80);  // the job still pending
            EXPECT_EQ(ram()[0x40], 0xcc);
            EXPECT_EQ(ram()[0x0300], 0);
        }
    }
}

}  // namespace
