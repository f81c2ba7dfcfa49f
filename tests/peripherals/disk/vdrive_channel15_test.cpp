// DOS commands through the kernal of the test ROM set: a small program
// (cmd15.a beside this file, assembled with acme) opens channel 15 of unit 8
// with the command as its name and reads the status back twice; the images
// are listed with cc1541 afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

class VdriveChannel15Test : public testing::Test {
protected:
    VdriveLog log;
};

// A disk for unit 9 with the program (BASIC's cold start clears $0801, so
// it is loaded from there rather than put into memory).
std::string program_disk()
{
    const std::string prg = vd_path("cmd15.prg");
    EXPECT_EQ(vd_run(std::string("acme -f cbm -o ") + prg + " " + ZEKO_SOURCE_DIR +
                     "/tests/peripherals/disk/cmd15.a"),
              0);
    const std::string disk = vd_new_image("program.d64", DISK_IMAGE_TYPE_D64, "PROGRAM,PG");
    VdriveImage img(disk);
    EXPECT_NE(img.vd, nullptr);
    if (img.vd != nullptr) {
        EXPECT_EQ(vd_save(img.vd, "CMD15", vd_read_file(prg)), 0);
    }
    return disk;
}

// What the program left: the two status texts with their READST values.
struct Channel15 {
    Bytes results;  // $C100-$C1FF
    std::string first, second;
    Bytes first_st, second_st;
};

Channel15 run_command(const std::string &program, const std::string &image,
                      const std::string &command)
{
    Bytes name{static_cast<BYTE>(command.size())};
    name.insert(name.end(), command.begin(), command.end());
    vd_write_file(vd_path("command.bin"), name);
    const std::string out = c64run("-8 " + image + " -9 " + program + " --load " +
                                   vd_path("command.bin") +
                                   "@C000 --type 'LOAD\"CMD15\",9\\rRUN\\r' --until-stuck"
                                   " --frames 600 --dump C100:256 --dump C200:512");
    Channel15 r;
    r.results = dumped(out, 0xc100, 256);
    const Bytes text = dumped(out, 0xc200, 512);
    EXPECT_EQ(r.results.size(), 256u) << out;
    EXPECT_EQ(text.size(), 512u) << out;
    if (r.results.size() < 256 || text.size() < 512) {
        return r;
    }
    const size_t n1 = r.results[4], n2 = r.results[5];
    r.first.assign(text.begin(), text.begin() + n1);
    r.first_st.assign(text.begin() + 0x80, text.begin() + 0x80 + n1);
    r.second.assign(text.begin() + 0x100, text.begin() + 0x100 + n2);
    r.second_st.assign(text.begin() + 0x180, text.begin() + 0x180 + n2);
    return r;
}

// READST after each byte of a status text: 0, and EOI with the carriage return.
Bytes status_values(const std::string &text)
{
    Bytes st(text.size(), 0);
    if (!st.empty()) {
        st.back() = 0x40;
    }
    return st;
}

TEST_F(VdriveChannel15Test, CommandsSentWithOpenAndTheStatusReadThroughTheKernal)
{
    const std::string program = program_disk();

    // A (1 block, 17/0), B (2 blocks, 17/1-2), C (3 blocks, 17/3-5).
    const std::string three = vd_new_image("three.d64", DISK_IMAGE_TYPE_D64, "THREE,3F");
    {
        VdriveImage img(three);
        ASSERT_NE(img.vd, nullptr);
        EXPECT_EQ(vd_save(img.vd, "A", vd_pattern(100, 1)), 0);
        EXPECT_EQ(vd_save(img.vd, "B", vd_pattern(400, 2)), 0);
        EXPECT_EQ(vd_save(img.vd, "C", vd_pattern(700, 3)), 0);
    }
    // KEEP (3 blocks) and an unclosed OPEN (3 blocks), made by cc1541.
    const std::string unclosed = vd_path("unclosed.d64");
    testenv_write_file(vd_path("v.prg"), std::string(600, 'v'));
    std::remove(unclosed.c_str());
    ASSERT_EQ(vd_run("cd " + testenv_dir() + " && cc1541 -q -n DISK -i 01 -f keep -w v.prg" +
                     " -f open -O -w v.prg " + unclosed),
              0);

    const std::string ok = "00, OK,00,00\r";
    using V = std::vector<std::string>;
    struct Case {
        const char *what;
        const std::string &image;
        std::string command;
        std::string status;
        bool changed;
        V listed;      // in the cc1541 listing afterwards
        V not_listed;  // not in it
    } cases[] = {
        {"no command: the status of the attach", three, "",
         "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, {}, {}},
        {"scratch all", three, "S:*", "01,FILES SCRATCHED,03,00\r", true,
         {"664 blocks free."}, {"\"a\"", "\"b\"", "\"c\""}},
        {"scratch a missing name", three, "S:NOPE", "01,FILES SCRATCHED,00,00\r", false, {}, {}},
        {"scratch without a name", three, "S:", "34,SYNTAX ERROR,00,00\r", false, {}, {}},
        {"failing command right after the attach", three, "R:E=NOPE",
         "62,FILE NOT FOUND,00,00\r", false, {}, {}},
        {"UJ", three, "UJ", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, {}, {}},
        {"UI", three, "UI", "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r", false, {}, {}},
        {"format", three, "N:TEST,AB", ok, true,
         {"\"test            \" ab", "664 blocks free."}, {"\"a\"", "three"}},
        {"129 bytes", three, "S:A" + std::string(126, ' '), "32,SYNTAX ERROR,00,00\r", false,
         {}, {}},
        {"allocate a free block", three, "B-A 0 1 0", ok, false, {}, {}},
        {"allocate a used block", three, "B-A 0 17 0", "65,NO BLOCK,17,06\r", false, {}, {}},
        {"rename with a type", three, "R:D,S=A", ok, true,
         {"\"d\"                seq", "\"b\"", "658 blocks free."}, {"\"a\""}},
        {"initialize", three, "I", ok, false, {}, {}},
        {"validate removes the unclosed file", unclosed, "V", ok, true,
         {"\"keep\"", "661 blocks free."}, {"\"open\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.command.size(), 255u);
        const std::string image = vd_path("work.d64");
        const Bytes original = vd_read_file(c.image);
        vd_write_file(image, original);
        const Channel15 r = run_command(program, image, c.command);
        ASSERT_EQ(r.results.size(), 256u);
        EXPECT_EQ(r.results[0xff], 0xaa) << "the program did not finish";
        EXPECT_EQ(r.results[0], 0) << "OPEN failed";
        EXPECT_EQ(r.results[2], 0) << "CHKIN failed";
        EXPECT_EQ(r.results[3], 0) << "CHKIN failed";
        EXPECT_EQ(r.results[6], 0) << "CLOSE failed";
        EXPECT_EQ(r.first, c.status);
        EXPECT_EQ(r.first_st, status_values(c.status));
        // The status read to its end gives way to OK.
        EXPECT_EQ(r.second, ok);
        EXPECT_EQ(r.second_st, status_values(ok));

        EXPECT_EQ(vd_read_file(image) != original, c.changed);
        if (!c.changed) {
            continue;
        }
        EXPECT_EQ(vd_run("cc1541 " + image), 0);
        const std::string listing = vd_output("cc1541 " + image);
        for (const std::string &s : c.listed) {
            EXPECT_NE(listing.find(s), std::string::npos) << s << "\n" << listing;
        }
        for (const std::string &s : c.not_listed) {
            EXPECT_EQ(listing.find(s), std::string::npos) << s << "\n" << listing;
        }
    }
}

}  // namespace
