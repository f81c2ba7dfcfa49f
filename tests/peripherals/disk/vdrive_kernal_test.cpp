// Round trips through the kernal of the test ROM set: c64run with the image
// on unit 8, typed LOADs and a small program that saves through the kernal,
// against images and listings of cc1541 and cbmconvert.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

// Shared base of the kernal tests. The log member also initialises the drive and image code in
// this process, which the tests use to prepare and inspect images; the emulated machine runs
// separately as a c64run child.
class VdriveKernalTest : public testing::Test {
protected:
    VdriveLog log;
};

// PRG files of 1, 251, 252, 253, 506, 507 and 998 data bytes at $1000, $1400, ...
struct HostFile {
    std::string name;  // lower case: PETSCII capitals for both tools
    unsigned addr;
    // The contents without the load address, which host_files puts in front when it writes the
    // PRG.
    Bytes data;
};

// Writes the PRG files to the test directory and returns what memory should hold after loading
// them. With the load address, 252 data bytes make 254 and fill one block exactly, while 253 spill
// one byte into a second; 506 and 507 do the same at two blocks.
std::vector<HostFile> host_files()
{
    std::vector<HostFile> files;
    const size_t sizes[] = {1, 251, 252, 253, 506, 507, 998};
    for (size_t i = 0; i < std::size(sizes); i++) {
        // Start addresses lie 0x400 apart and the largest file has 998 bytes, so no file
        // overwrites another in memory. The seed differs per file, so loading the wrong one shows
        // up.
        HostFile f{"file" + std::to_string(i), static_cast<unsigned>(0x1000 + 0x400 * i),
                   vd_pattern(sizes[i], static_cast<unsigned>(i + 2))};
        Bytes prg{static_cast<BYTE>(f.addr & 0xff), static_cast<BYTE>(f.addr >> 8)};
        prg.insert(prg.end(), f.data.begin(), f.data.end());
        vd_write_file(vd_path(f.name + ".prg"), prg);
        files.push_back(f);
    }
    return files;
}

// Each tool builds an image from the same host files, then one c64run session loads them all and
// dumps their memory ranges for comparison.
TEST_F(VdriveKernalTest, FilesWrittenByOutsideToolsLoadByteForByte)
{
    const std::vector<HostFile> files = host_files();
    std::string cc_args, cbm_args;
    for (size_t i = 0; i < files.size(); i++) {
        // cc1541: named with -f, the last ones as SEQ (the kernal loads any type).
        cc_args += (i % 2 ? " -f " + files[i].name : std::string()) + (i >= 5 ? " -T SEQ" : "") +
                   " -w " + files[i].name + ".prg";
        cbm_args += " " + files[i].name + ".prg";
    }
    struct Case {
        const char *image;
        std::string command;
    } cases[] = {
        {"cc.d64", "cc1541" + cc_args + " cc.d64"},
        {"cc.d81", "cc1541" + cc_args + " cc.d81"},
        {"cbm.d64", "cbmconvert -D4 cbm.d64 -n" + cbm_args},
        {"cbm.d71", "cbmconvert -D7 cbm.d71 -n" + cbm_args},
        {"cbm.d81", "cbmconvert -D8 cbm.d81 -n" + cbm_args},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        // An image left from an earlier run would otherwise be there when the tool starts.
        std::remove(vd_path(c.image).c_str());
        // The file arguments are bare names, so the tool has to run inside the test directory.
        ASSERT_EQ(vd_run("cd " + testenv_dir() + " && " + c.command), 0);
        std::string args = "-8 " + vd_path(c.image) + " --frames 400";
        std::string typed;
        for (const HostFile &f : files) {
            std::string upper = f.name;
            for (char &ch : upper) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            // The secondary address 1 loads to the address stored in the file. The star accepts
            // names with or without .prg, and the digit before it keeps the seven names apart. The
            // doubled backslash passes a backslash and an r to c64run.
            typed += "LOAD\"" + upper + "*\",8,1\\r";  // names without -f keep ".prg"
            char dump[32];
            std::snprintf(dump, sizeof dump, " --dump %04X:%zu", f.addr, f.data.size());
            args += dump;
        }
        const std::string out = c64run(args + " --dump 00AE:2 --type '" + typed + "'");
        for (const HostFile &f : files) {
            SCOPED_TRACE(f.name);
            EXPECT_EQ(dumped(out, f.addr, static_cast<unsigned>(f.data.size())), f.data) << out;
        }
        // The end address of the last LOAD.
        const unsigned end = files.back().addr + static_cast<unsigned>(files.back().data.size());
        EXPECT_EQ(dumped(out, 0xae, 2), (Bytes{static_cast<BYTE>(end & 0xff), static_cast<BYTE>(end >> 8)}));
    }
}

// The saving program (saver.a beside this file, assembled with acme).
std::string saver_prg()
{
    const std::string prg = vd_path("saver.prg");
    EXPECT_EQ(vd_run(std::string("acme -f cbm -o ") + prg + " " + ZEKO_SOURCE_DIR +
                     "/tests/peripherals/disk/saver.a"),
              0);
    return prg;
}

// Saves seven files from inside the emulated machine, then checks them through the drive code and,
// where the format allows, through cc1541 and cbmconvert.
TEST_F(VdriveKernalTest, FilesSavedThroughTheKernalReadBackByOutsideTools)
{
    const std::string saver = saver_prg();
    const Bytes pattern = vd_pattern(600, 9);
    vd_write_file(vd_path("pattern.bin"), pattern);
    // Sizes count the bytes stored in the file, load address included. A block holds 254 of them,
    // so 254 takes one block and 255 two, 508 two and 509 three; an empty file still takes one.
    const size_t sizes[] = {0, 1, 253, 254, 255, 508, 509};
    const int blocks[] = {1, 1, 1, 1, 2, 2, 3};
    struct Case {
        const char *image;
        int type;
        // One less than a fresh image has, for example 664 - 1 = 663 on a D64, so the assembled
        // saver must keep fitting in a single block.
        int free_before;  // after the saving program itself
        bool outside_tools;
    } cases[] = {
        {"save.d64", DISK_IMAGE_TYPE_D64, 663, true},
        {"save.d71", DISK_IMAGE_TYPE_D71, 1327, true},
        {"save.d81", DISK_IMAGE_TYPE_D81, 3159, true},
        {"save.d80", DISK_IMAGE_TYPE_D80, 2051, false},
        {"save.d82", DISK_IMAGE_TYPE_D82, 4132, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const std::string path = vd_new_image(c.image, c.type, "SAVES,SV");
        {
            // The inner scope closes this drive before c64run opens the same image.
            VdriveImage img(path);
            ASSERT_NE(img.vd, nullptr);
            Bytes prg = vd_read_file(saver);
            ASSERT_EQ(vd_save(img.vd, "SAVER", prg), 0);
        }
        const std::string out =
            c64run("-8 " + path + " --load " + vd_path("pattern.bin") +
                   "@2000 --type 'LOAD\"SAVER\",8\\rRUN\\r' --frames 400 --dump C000:7 --dump C0FF:1");
        // The saving program reports through memory: seven zero bytes at $C000 and $AA at $C0FF
        // are what a good run leaves.
        EXPECT_EQ(dumped(out, 0xc000, 7), Bytes(7, 0)) << out;
        EXPECT_EQ(dumped(out, 0xc0ff, 1), Bytes{0xaa}) << out;

        // The file bytes: the load address $2000 and the pattern, except the
        // two written byte by byte.
        std::vector<Bytes> expected;
        for (size_t i = 0; i < std::size(sizes); i++) {
            // For the first two files the index equals the size, 0 and 1, so it serves as the
            // length. Reordering sizes would break this, and the size assertion below would catch
            // it.
            Bytes b = i < 2 ? Bytes(pattern.begin(), pattern.begin() + i) : Bytes{0x00, 0x20};
            if (i >= 2) {
                // The two address bytes count towards the size, so the 509-byte file takes 507
                // bytes of the 600-byte pattern.
                b.insert(b.end(), pattern.begin(), pattern.begin() + (sizes[i] - 2));
            }
            ASSERT_EQ(b.size(), sizes[i]);
            expected.push_back(b);
        }
        // Opened read-only so that checking cannot alter the image the outside tools read next.
        VdriveImage img(path, 1);
        ASSERT_NE(img.vd, nullptr);
        int used = 0;
        for (size_t i = 0; i < std::size(sizes); i++) {
            EXPECT_EQ(vd_load(img.vd, "F" + std::to_string(i)), expected[i]) << i;
            used += blocks[i];
        }
        // The seven files use 11 blocks together, so a D64 must end at 663 - 11 = 652.
        EXPECT_EQ(vdrive_bam_free_block_count(img.vd), c.free_before - used);
        if (!c.outside_tools) {
            continue;
        }
        const std::string listing = vd_output("cc1541 " + path);
        for (size_t i = 0; i < std::size(sizes); i++) {
            const std::string line = std::to_string(blocks[i]) + "    \"f" + std::to_string(i) + "\"";
            EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
        }
        if (c.type != DISK_IMAGE_TYPE_D71) {  // cc1541 counts no free blocks on side 2
            EXPECT_NE(listing.find(std::to_string(c.free_before - used) + " blocks free."),
                      std::string::npos)
                << listing;
        }
        // Each image yields the same names, f0.prg to f6.prg, so each gets its own directory and
        // cannot pass on files extracted from another.
        const std::string dir = testenv_make_dir(std::string("x") + c.image);
        vd_run("cd " + dir + " && cbmconvert -N -d " + path);
        for (size_t i = 0; i < std::size(sizes); i++) {
            EXPECT_EQ(vd_read_file(dir + "/f" + std::to_string(i) + ".prg"), expected[i]) << i;
        }
    }
}

}  // namespace
