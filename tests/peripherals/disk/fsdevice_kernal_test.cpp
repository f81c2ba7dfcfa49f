// The host-directory drive through the kernal of the test ROM set: c64run
// with -fs8, P00 files of cbmconvert loading by their C64 names, and files
// saved by a small program read back by cbmconvert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

class FsdeviceKernalTest : public testing::Test {
protected:
    VdriveLog log;
};

// Puts the load address in front of the data, low byte first: $2000 becomes 00 20.
Bytes prg_at(unsigned addr, const Bytes &data)
{
    Bytes b{static_cast<BYTE>(addr & 0xff), static_cast<BYTE>(addr >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(FsdeviceKernalTest, P00FilesOfCbmconvertAndPlainFilesLoadByTheirNames)
{
    const std::string dir = testenv_make_dir("host");
    const std::string src = testenv_make_dir("src");
    // The three files go to $2000, $3000 and $4000 and are short enough not to overlap, so one run
    // can check them all.
    const Bytes first = vd_pattern(700, 3), second = vd_pattern(254, 4), plain = vd_pattern(99, 5);
    vd_write_file(src + "/first program.prg", prg_at(0x2000, first));
    vd_write_file(src + "/second.prg", prg_at(0x3000, second));
    ASSERT_EQ(vd_run("cd " + dir + " && cbmconvert -P -n '" + src + "/first program.prg' " + src +
                     "/second.prg"),
              0);
    // cbmconvert's own host names, in lower case.
    ASSERT_EQ(testenv_read_file(dir + "/second.p00").substr(0, 7), "C64File");
    // This one gets no P00 header and is found by its host name.
    vd_write_file(dir + "/plain", prg_at(0x4000, plain));
    // The 1 after the device number makes the kernal load to the address in the file, which the
    // dumps rely on.
    const std::string out =
        c64run("-fs8 " + dir + " --frames 500 --dump 2000:700 --dump 3000:254 --dump 4000:99 "
               "--type 'LOAD\"FIRST PROGRAM\",8,1\\rLOAD\"SEC*\",8,1\\rLOAD\"PLAIN\",8,1\\r'");
    EXPECT_EQ(dumped(out, 0x2000, 700), first) << out;
    EXPECT_EQ(dumped(out, 0x3000, 254), second);
    EXPECT_EQ(dumped(out, 0x4000, 99), plain);
}

TEST_F(FsdeviceKernalTest, FilesSavedThroughTheKernalReadBackByCbmconvert)
{
    const std::string dir = testenv_make_dir("saves");
    const std::string prg = vd_path("saver.prg");
    ASSERT_EQ(vd_run("acme -f cbm -o " + prg + " " + ZEKO_SOURCE_DIR +
                     "/tests/peripherals/disk/saver.a"),
              0);
    // The program is stored as a plain file and loaded by name, so the drive under test also
    // delivers the program that does the saving.
    vd_write_file(dir + "/saver", vd_read_file(prg));
    const Bytes pattern = vd_pattern(600, 9);
    vd_write_file(vd_path("pattern.bin"), pattern);
    const std::string out =
        c64run("-fs8 " + dir + " --load " + vd_path("pattern.bin") +
               "@2000 --type 'LOAD\"SAVER\",8\\rRUN\\r' --frames 400 --dump C000:7 --dump C0FF:1");
    // One zero for each of the seven sizes below, and $AA at $C0FF, are what the program must
    // leave in memory.
    EXPECT_EQ(dumped(out, 0xc000, 7), Bytes(7, 0)) << out;
    EXPECT_EQ(dumped(out, 0xc0ff, 1), Bytes{0xaa}) << out;

    // The index is the number in the file name, F0 to F6. The sizes count the load address and lie
    // around one and two blocks of 254 bytes.
    const size_t sizes[] = {0, 1, 253, 254, 255, 508, 509};
    // An empty file is just the P00 header, so it is checked here and the loop starts at 1.
    EXPECT_EQ(vd_read_file(dir + "/F0.P00").size(), 26u);
    for (size_t i = 1; i < std::size(sizes); i++) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        // F1 is a single pattern byte without an address. From F2 on the address $2000 comes
        // first, so 253 bytes are 2 of address and 251 of pattern.
        Bytes expected = i < 2 ? Bytes(pattern.begin(), pattern.begin() + 1) : Bytes{0x00, 0x20};
        if (i >= 2) {
            expected.insert(expected.end(), pattern.begin(), pattern.begin() + (sizes[i] - 2));
        }
        // cbmconvert takes the suffix in lower case only.
        const std::string x = testenv_make_dir("extracted" + n);
        vd_write_file(x + "/f.p00", vd_read_file(dir + "/F" + n + ".P00"));
        // Goes through a disk image and removes each intermediate file, so that the extracted file
        // is the only one left for ls.
        ASSERT_EQ(vd_run("cd " + x + " && cbmconvert -D4 out.d64 -p f.p00 && rm f.p00 && "
                         "cbmconvert -N -d out.d64 && rm out.d64"),
                  0);
        const std::string files = vd_output("ls " + x);
        // Only the start of the name is checked, as cbmconvert chooses the rest; the file is then
        // read by the name that ls gave.
        ASSERT_EQ(files.rfind("f" + n, 0), 0u) << files;
        EXPECT_EQ(vd_read_file(x + "/" + files.substr(0, files.find('\n'))), expected);
    }
}

}  // namespace
