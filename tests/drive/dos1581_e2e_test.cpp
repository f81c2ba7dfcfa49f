// The 1581 end to end: c64run with "-truedrive" and a 1581 on the test ROM
// set, the drive's processor running the test DOS whose disk side goes
// through the job queue to a D81 made by cc1541. A SAVE is read back with
// cc1541 and cbmconvert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

// A BASIC program at $0801 of lines REM and text, linked as BASIC links
// it, so that a LOAD leaves it as it is.
Bytes basic_rem_program(unsigned lines, unsigned text)
{
    Bytes b = {0x01, 0x08};
    WORD addr = 0x0801;
    for (unsigned n = 0; n < lines; n++) {
        const WORD next = static_cast<WORD>(addr + 4 + 1 + text + 1);
        b.push_back(static_cast<BYTE>(next & 0xff));
        b.push_back(static_cast<BYTE>(next >> 8));
        b.push_back(static_cast<BYTE>((n + 10) & 0xff));
        b.push_back(static_cast<BYTE>((n + 10) >> 8));
        b.push_back(0x8f);  // REM
        for (unsigned i = 0; i < text; i++) {
            b.push_back(static_cast<BYTE>('A' + (n + i) % 26));
        }
        b.push_back(0);
        addr = next;
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

const Bytes basic_program = {0x01, 0x08, 0x0b, 0x08, 0x0a, 0x00, 0x9e,
                             '2',  '0',  '6',  '1',  0x00, 0x00, 0x00};

class Dos1581E2eTest : public testing::Test {
protected:
    VdriveLog log;
    struct File {
        std::string name;
        Bytes data;
    };

    // A D81 of the files, made by cc1541 (names in lower case: upper case
    // on the C64).
    std::string d81(const std::string &image, const std::string &disk, const std::vector<File> &files)
    {
        std::string words = "cd " + testenv_dir() + " && cc1541 -n " + disk + " -i zk";
        for (size_t i = 0; i < files.size(); i++) {
            const std::string local = image + "." + std::to_string(i) + ".prg";
            vd_write_file(vd_path(local), files[i].data);
            std::string name = files[i].name;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            words += " -f " + name + " -w " + local;
        }
        const std::string path = vd_path(image);
        std::remove(path.c_str());
        EXPECT_EQ(vd_run(words + " " + image), 0) << words;
        return path;
    }

    // The blocks free that cc1541 counts on the image.
    static long cc1541_blocks_free(const std::string &image)
    {
        const std::string listing = vd_output("cc1541 " + image);
        const size_t at = listing.rfind(" blocks free");
        size_t start = listing.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return at == std::string::npos ? -1 : std::stol(listing.substr(start, at - start));
    }

    static std::string run(const std::string &words, const std::string &type, unsigned frames,
                           const std::string &extra = "")
    {
        return c64run("-truedrive " + words + " --type '" + type + "' --frames " + std::to_string(frames) +
                      " --screen" + extra);
    }

    static bool shows(const std::string &out, const std::string &text)
    {
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) {
                end = out.size();
            }
            if (out.substr(pos, end - pos).find(text) != std::string::npos) {
                return true;
            }
            pos = end + 1;
        }
        return false;
    }
};

const std::string unit8 = "-drive8type 1581 -8 ";

// The listing: the header of 40/0, the files of the chain from 40/3 and the
// blocks free of both BAM sectors, as cc1541 counts them.
TEST_F(Dos1581E2eTest, DirectoryLoadsAndLists)
{
    const std::string image = d81("dir.d81", "zeko",
                                  {{"first", basic_program}, {"second", vd_prg(0x2000, vd_pattern(600))}});
    const std::string out = run(unit8 + image, "LOAD\"$\",8\\rLIST\\r", 1500);
    EXPECT_TRUE(shows(out, "0 \"ZEKO            \" ZK")) << out;
    EXPECT_TRUE(shows(out, "1    \"FIRST\"            PRG")) << out;
    EXPECT_TRUE(shows(out, "3    \"SECOND\"           PRG")) << out;
    const long free = cc1541_blocks_free(image);
    EXPECT_TRUE(shows(out, std::to_string(free) + " BLOCKS FREE.")) << out;
    EXPECT_FALSE(shows(out, "ERROR")) << out;
}

// Files loaded at their own address compared byte for byte: one block, and
// one over two tracks; on unit 8 and on a 1581 set to unit 9.
TEST_F(Dos1581E2eTest, NamedFilesLoadByteForByte)
{
    const Bytes small = vd_prg(0x3000, vd_pattern(100, 3));
    const Bytes tracks = vd_prg(0x3000, vd_pattern(45 * 254, 5));
    const std::string image = d81("files.d81", "FILES", {{"small", small}, {"tracks", tracks}});
    struct Case {
        std::string words;
        const char *line;
        const Bytes &file;
    } cases[] = {
        {unit8 + image, "LOAD\"SMALL\",8,1\\r", small},
        {unit8 + image, "LOAD\"TRACKS\",8,1\\r", tracks},
        {unit8 + image, "LOAD\"TR*\",8,1\\r", tracks},
        {"-drive8type 0 -drive9type 1581 -9 " + image, "LOAD\"SMALL\",9,1\\r", small},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words + " " + c.line);
        const unsigned len = static_cast<unsigned>(c.file.size() - 2);
        const unsigned dump = (len + 15) / 16 * 16;
        const std::string out = run(c.words, c.line, 3000, " --dump 3000:" + std::to_string(dump));
        Bytes loaded = dumped(out, 0x3000, dump);
        loaded.resize(len);
        EXPECT_TRUE(std::equal(c.file.begin() + 2, c.file.end(), loaded.begin())) << out.substr(0, 400);
        EXPECT_FALSE(shows(out, "ERROR")) << out;
    }
}

TEST_F(Dos1581E2eTest, MissingFileIsReported)
{
    const std::string image = d81("miss.d81", "MISS", {{"there", basic_program}});
    const std::string out = run(unit8 + image, "LOAD\"NOTHERE\",8\\r", 600);
    EXPECT_TRUE(shows(out, "?FILE NOT FOUND  ERROR")) << out;
}

// Programs loaded and saved under a new name: the drive lists them with the
// blocks taken, cc1541 lists them and counts the same blocks free (both BAM
// sectors written back), cbmconvert extracts the same bytes. The long one
// fills track 39 and goes on on track 38.
TEST_F(Dos1581E2eTest, SavedFilesAreOnTheImage)
{
    const Bytes longer = basic_rem_program(45, 245);
    struct Case {
        const char *name;
        const Bytes &file;
        const char *copy_line;
    } cases[] = {
        {"PROG", basic_program, "1    \"COPY\""},
        {"LONG", longer, "45   \"COPY\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ((c.file.size() - 2 + 253) / 254, c.name[0] == 'P' ? 1u : 45u);
        const std::string image = d81("save.d81", "SAVE", {{c.name, c.file}});
        const long before = cc1541_blocks_free(image);
        const std::string out =
            run(unit8 + image,
                std::string("LOAD\"") + c.name + "\",8\\rSAVE\"COPY\",8\\rLOAD\"$\",8\\rLIST\\r", 4000);
        EXPECT_FALSE(shows(out, "ERROR")) << out;
        EXPECT_TRUE(shows(out, c.copy_line)) << out;
        const long blocks = c.name[0] == 'P' ? 1 : 45;
        EXPECT_TRUE(shows(out, std::to_string(before - blocks) + " BLOCKS FREE.")) << out;
        const std::string listing = vd_output("cc1541 " + image);
        EXPECT_NE(listing.find("\"copy\""), std::string::npos) << listing;
        EXPECT_EQ(cc1541_blocks_free(image), before - blocks) << listing;
        const std::string dir = vd_path("extract");
        ASSERT_EQ(vd_run("rm -rf " + dir + " && mkdir " + dir + " && cd " + dir + " && cbmconvert -N -d " + image),
                  0);
        EXPECT_EQ(vd_read_file(dir + "/copy.prg"), c.file);
    }
}

}  // namespace

#include "c64/c64mem.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/resources.h"
#include "drive/drive.h"
#include "drive/drive_internal.h"
#include "drive/drivesnapshot_internal.h"
#include "peripherals/disk/attach.h"
#include "support/machinesetup.h"

namespace {

class Dos1581SnapshotTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        reset_all();
    }
    void TearDown() override { reset_all(); }
    static void reset_all()
    {
        drive_snapshot_reset_for_tests();
        drive_reset_for_tests();
        machinesetup_reset_machine();
    }
    struct state_t {
        std::vector<BYTE> drive_ram, ram;
        clk_t drive_clock;
    };
    static state_t capture()
    {
        return {std::vector<BYTE>(drive_context[0].drive_ram, drive_context[0].drive_ram + 0x2000),
                std::vector<BYTE>(mem_ram, mem_ram + 0x10000), drive_clk[0]};
    }
};

constexpr WORD dos_mode = 0x83;  // the test DOS's open file: 1 while a file is read

// A 1581 halfway through a LOAD is saved, runs on, and is restored over a
// cleared machine: both runs of the same cycles end with the same drive RAM,
// the same computer RAM (the loaded bytes) and the same drive clock.
TEST_F(Dos1581SnapshotTest, RestoredMidLoadRunsOnLikeTheOriginal)
{
    const Bytes file = basic_rem_program(12, 245);
    const std::string image = testenv_dir() + "/snap.d81";
    vd_write_file(testenv_dir() + "/snap.prg", file);
    ASSERT_EQ(vd_run("cd " + testenv_dir() + " && rm -f snap.d81 && cc1541 -n snap -i zk -f t -w snap.prg snap.d81"),
              0);

    machinesetup_register_headless();
    const std::string path = std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR;
    ASSERT_EQ(resources_set_value("Directory", path.c_str()), 0);
    ASSERT_EQ(machine_init(), 0);
    resources_set_value("Speed", resource_value_t(0));  // no pacing
    resources_set_value("RefreshRate", resource_value_t(1));
    ASSERT_EQ(resources_set_value("DriveTrueEmulation", resource_value_t(1)), 0);
    ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(DRIVE_TYPE_1581)), 0);
    ASSERT_EQ(attach_disk_image(8, image.c_str()), 0);
    maincpu_loop_start();
    machinesetup_run_frames(150);
    const char line[] = "LOAD\"T\",8\r";
    std::memcpy(mem_ram + 0x0277, line, sizeof line - 1);
    mem_ram[0xc6] = sizeof line - 1;
    int frames = 0;
    while (drive_context[0].drive_ram[dos_mode] != 1 && frames < 1000) {
        machinesetup_run_frames(1);
        frames++;
    }
    ASSERT_EQ(drive_context[0].drive_ram[dos_mode], 1) << "the file never opened";
    machinesetup_run_frames(20);
    ASSERT_EQ(drive_context[0].drive_ram[dos_mode], 1) << "the load ended before the snapshot";

    const std::string name = testenv_dir() + "/midload.zsf";
    ASSERT_EQ(machine_write_snapshot(name.c_str(), 1, 1), 0);
    machinesetup_run_frames(400);
    const state_t original = capture();
    EXPECT_EQ(original.drive_ram[dos_mode], 0) << "the load is still running";
    EXPECT_TRUE(std::equal(file.begin() + 2, file.end(), original.ram.begin() + 0x0801));

    std::memset(drive_context[0].drive_ram, 0, 0x2000);
    std::memset(mem_ram, 0, sizeof mem_ram);
    ASSERT_EQ(machine_read_snapshot(name.c_str()), 0);
    EXPECT_EQ(drive_context[0].drive_ram[dos_mode], 1);
    machinesetup_run_frames(400);
    const state_t restored = capture();
    EXPECT_EQ(restored.drive_clock, original.drive_clock);
    EXPECT_TRUE(restored.drive_ram == original.drive_ram);
    EXPECT_TRUE(restored.ram == original.ram);
}

}  // namespace
