// Hardware-level drives end to end: c64run with "-truedrive" on the test ROM
// set, whose kernal speaks the serial protocol bit by bit to the drive's own
// processor running the test DOS, on D64 images made by cc1541. A SAVE is
// read back with cc1541 and cbmconvert.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

// 10 SYS 2061: what BASIC saves of it again.
const Bytes basic_program = {0x01, 0x08, 0x0b, 0x08, 0x0a, 0x00, 0x9e,
                             '2',  '0',  '6',  '1',  0x00, 0x00, 0x00};

class TrueDriveE2eTest : public testing::Test {
protected:
    VdriveLog log;
    struct File {
        std::string name;
        Bytes data;
        std::string options;  // cc1541 placement options before -w
    };

    // A D64 of the files, made by cc1541.
    std::string d64(const std::string &image, const std::string &disk,
                    const std::vector<File> &files)
    {
        std::string words = "cd " + testenv_dir() + " && cc1541 -n " + disk + " -i zk";
        for (size_t i = 0; i < files.size(); i++) {
            const std::string local = image + "." + std::to_string(i) + ".prg";
            vd_write_file(vd_path(local), files[i].data);
            words += " " + files[i].options + " -f " + files[i].name + " -w " + local;
        }
        const std::string path = vd_path(image);
        std::remove(path.c_str());
        EXPECT_EQ(vd_run(words + " " + image), 0) << words;
        return path;
    }

    // c64run with hardware-level drives, typing the lines; the output.
    static std::string run(const std::string &words, const std::string &type, unsigned frames)
    {
        return c64run("-truedrive " + words + " --type '" + type + "' --frames " +
                      std::to_string(frames) + " --screen");
    }

    // The screen's rows in the output (the lines after the dumps).
    static std::vector<std::string> screen(const std::string &out)
    {
        std::vector<std::string> rows;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) {
                end = out.size();
            }
            rows.push_back(out.substr(pos, end - pos));
            pos = end + 1;
        }
        return rows;
    }
    static bool shows(const std::string &out, const std::string &text)
    {
        for (const std::string &r : screen(out)) {
            if (r.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(TrueDriveE2eTest, DirectoryLoadsAndLists)
{
    const std::string image = d64("dir.d64", "zeko",
                                  {{"first", basic_program, ""}, {"second", vd_prg(0x2000, vd_pattern(600)), ""}});
    const std::string out = run("-8 " + image, "LOAD\"$\",8\\rLIST\\r", 1500);
    EXPECT_TRUE(shows(out, "0 \"ZEKO")) << out;
    EXPECT_TRUE(shows(out, "\"FIRST\"")) << out;
    EXPECT_TRUE(shows(out, "\"SECOND\"")) << out;
    EXPECT_TRUE(shows(out, "BLOCKS FREE")) << out;
    EXPECT_FALSE(shows(out, "ERROR")) << out;
}

// Files loaded at their own address compared byte for byte: one block, one
// from track 17 over the directory track into the next speed zone, one from
// track 24 into the zone of track 25.
TEST_F(TrueDriveE2eTest, NamedFilesLoadByteForByte)
{
    const Bytes small = vd_prg(0x3000, vd_pattern(100, 3));
    const Bytes zone12 = vd_prg(0x3000, vd_pattern(30 * 254, 5));
    const Bytes zone23 = vd_prg(0x3000, vd_pattern(25 * 254, 7));
    const std::string image = d64("files.d64", "FILES",
                                  {{"small", small, ""},
                                   {"zone12", zone12, "-r 17"},
                                   {"zone23", zone23, "-r 24"}});
    struct Case {
        const char *name;
        const Bytes &file;
    } cases[] = {{"SMALL", small}, {"ZONE12", zone12}, {"ZONE23", zone23}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned len = static_cast<unsigned>(c.file.size() - 2);
        const unsigned dump = (len + 15) / 16 * 16;
        const std::string out = c64run("-truedrive -8 " + image + " --type 'LOAD\"" + c.name +
                                       "\",8,1\\r' --frames 3000 --screen --dump 3000:" +
                                       std::to_string(dump));
        Bytes loaded = dumped(out, 0x3000, dump);
        loaded.resize(len);
        EXPECT_TRUE(std::equal(c.file.begin() + 2, c.file.end(), loaded.begin())) << out.substr(0, 400);
        EXPECT_FALSE(shows(out, "ERROR"));
    }
}

// The same file through each idle method, and from the G64 cc1541 makes
// of the same disk.
TEST_F(TrueDriveE2eTest, EachIdleMethodAndTheG64LoadTheSameBytes)
{
    const Bytes file = vd_prg(0x3000, vd_pattern(12 * 254, 9));
    const std::string g64 = vd_path("idle.g64");
    std::remove(g64.c_str());
    const std::string image = d64("idle.d64", "IDLE", {{"file", file, "-g " + g64}});
    ASSERT_TRUE(testenv_read_file(g64).rfind("GCR-1541", 0) == 0);
    const unsigned len = static_cast<unsigned>(file.size() - 2);
    const unsigned dump = (len + 15) / 16 * 16;
    struct Case {
        const char *what;
        std::string options;
    } cases[] = {
        {"no traps", "-drive8idle 0 -8 " + image},
        {"skip cycles", "-drive8idle 1 -8 " + image},
        {"trap idle", "-drive8idle 2 -8 " + image},
        {"G64", "-8 " + g64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = c64run("-truedrive " + c.options + " --type 'LOAD\"FILE\",8,1\\r' --frames 3000 --screen --dump 3000:" +
                                       std::to_string(dump));
        Bytes loaded = dumped(out, 0x3000, dump);
        loaded.resize(len);
        EXPECT_TRUE(std::equal(file.begin() + 2, file.end(), loaded.begin())) << out.substr(0, 400);
        EXPECT_FALSE(shows(out, "ERROR"));
    }
}

// Autostart of a disk with the virtual devices off switches the drive to
// hardware level and loads and runs the first file through the test DOS.
TEST_F(TrueDriveE2eTest, AutostartWithoutVirtualDevicesUsesTheDrive)
{
    // 10 SYS 2061, then INC $D020 / JMP to itself at 2061.
    const Bytes prog = {0x01, 0x08, 0x0b, 0x08, 0x0a, 0x00, 0x9e, '2', '0', '6', '1', 0x00, 0x00, 0x00,
                        0xee, 0x20, 0xd0, 0x4c, 0x0d, 0x08};
    const std::string image = d64("auto.d64", "AUTO", {{"runme", prog, ""}});
    const std::string out = c64run("-virtualdev " + image + " --frames 1500 --screen --dump 080d:6");
    EXPECT_FALSE(shows(out, "ERROR")) << out;
    EXPECT_EQ(dumped(out, 0x080d, 6), Bytes(prog.begin() + 14, prog.end())) << out.substr(0, 600);
}

TEST_F(TrueDriveE2eTest, MissingFileIsReported)
{
    const std::string image = d64("miss.d64", "MISS", {{"there", basic_program, ""}});
    const std::string out = run("-8 " + image, "LOAD\"NOTHERE\",8\\r", 600);
    EXPECT_TRUE(shows(out, "?FILE NOT FOUND  ERROR")) << out;
}

// A program loaded and saved under a new name: cc1541 lists it and
// cbmconvert extracts the same bytes.
TEST_F(TrueDriveE2eTest, SavedFileIsOnTheImage)
{
    const std::string image = d64("save.d64", "SAVE", {{"prog", basic_program, ""}});
    const std::string out = run("-8 " + image, "LOAD\"PROG\",8\\rSAVE\"COPY\",8\\r", 2000);
    EXPECT_FALSE(shows(out, "ERROR")) << out;
    const std::string listing = vd_output("cc1541 " + image);
    EXPECT_NE(listing.find("\"copy\""), std::string::npos) << listing;
    const std::string dir = vd_path("extract");
    ASSERT_EQ(vd_run("rm -rf " + dir + " && mkdir " + dir + " && cd " + dir + " && cbmconvert -N -d " +
                     image),
              0);
    EXPECT_EQ(vd_read_file(dir + "/copy.prg"), basic_program);
}

// Two drives at once, each with its own image; then the 1541-II on unit 8,
// and the 1571 at 2 MHz reading a D71's second side.
TEST_F(TrueDriveE2eTest, TwoUnitsAndOtherDriveTypes)
{
    const Bytes eight = vd_prg(0x3000, vd_pattern(300, 11));
    const Bytes nine = vd_prg(0x3000, vd_pattern(300, 13));
    const std::string image8 = d64("u8.d64", "EIGHT", {{"file", eight, ""}});
    const std::string image9 = d64("u9.d64", "NINE", {{"file", nine, ""}});
    // A D71 whose file lies on the second side (track 40 is side 1's track 5).
    const Bytes far = vd_prg(0x3000, vd_pattern(300, 17));
    const std::string image71 = d64("far.d71", "SIDES", {{"file", far, "-r 40"}});
    struct Case {
        std::string words;
        const char *line;
        const Bytes &file;
    } cases[] = {
        {"-drive9type 1541 -8 " + image8 + " -9 " + image9, "LOAD\"FILE\",9,1\\r", nine},
        {"-drive9type 1541 -8 " + image8 + " -9 " + image9, "LOAD\"FILE\",9,1\\rLOAD\"FILE\",8,1\\r", eight},
        {"-drive8type 1542 -8 " + image8, "LOAD\"FILE\",8,1\\r", eight},
        {"-drive8type 1571 -8 " + image71, "LOAD\"FILE\",8,1\\r", far},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words + " " + c.line);
        const std::string out =
            c64run("-truedrive " + c.words + " --type '" + c.line + "' --frames 1500 --screen --dump 3000:304");
        Bytes loaded = dumped(out, 0x3000, 304);
        loaded.resize(300);
        EXPECT_TRUE(std::equal(c.file.begin() + 2, c.file.end(), loaded.begin())) << out.substr(0, 400);
        EXPECT_FALSE(shows(out, "ERROR")) << out;
    }
}

}  // namespace
