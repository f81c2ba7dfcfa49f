// LOAD from a T64 given with "-1", through the test kernal's tape routines
// and the tape traps, in c64run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/tape/t64_builder.h"
#include "support/testromboot.h"

namespace {

// A BASIC line "10 SYS 2061" and, at 2061, code that leaves $42 at $C100
// and stops on a JMP to itself.
Bytes sys_program()
{
    Bytes prog = testromboot::program_file({{10, "\x9e" "2061"}});
    const Bytes code = {0xa9, 0x42, 0x8d, 0x00, 0xc1, 0x4c, 0x12, 0x08};
    EXPECT_EQ(prog.size(), 2u + 0x080d - 0x0801);
    prog.insert(prog.end(), code.begin(), code.end());
    return Bytes(prog.begin() + 2, prog.end());  // without the load address
}

std::string tape_image()
{
    t64_image_t t;
    t.entries = {{1, 0x0801, 0, "STARTER", sys_program()},
                 {0, 0x2000, 0, "GONE", {}},
                 {1, 0xc000, 0, "DATA", {0x11, 0x22, 0x33, 0x44, 0x55}}};
    vd_write_file(vd_path("prog.t64"), t.bytes());
    return vd_path("prog.t64");
}

TEST(TapeKernal, LoadsFromTheT64)
{
    const std::string image = tape_image();
    const std::string missing = vd_path("missing.t64");
    struct Case {
        std::string tape;  // "-1" argument, or none
        const char *typed;
        unsigned addr;
        Bytes expected;
        const char *screen;  // text the screen shows
    } cases[] = {
        // SA 1 at the file's address; the name picks the second used record.
        {image, "LOAD\"DATA\",1,1\\r", 0xc000, {0x11, 0x22, 0x33, 0x44, 0x55, 0}, "READY."},
        // SA 0 relocates to $0801 (BASIC then relinks the first two bytes).
        {image, "LOAD\"DATA\"\\r", 0x0803, {0x33, 0x44, 0x55}, "READY."},
        // The first file, then RUN: the SYS line runs the code loaded with it.
        {image, "LOAD\\rRUN\\r", 0xc100, {0x42}, "READY."},
        // After DATA the search wraps to STARTER.
        {image, "LOAD\"DATA\",1,1\\rLOAD\"STARTER\"\\rRUN\\r", 0xc100, {0x42}, "READY."},
        // Without a tape the search meets the end of the tape.
        {"", "LOAD\\r", 0xc100, {0}, "?FILE NOT FOUND  ERROR"},
        {missing, "LOAD\\r", 0xc100, {0}, "?FILE NOT FOUND  ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        char dump[32];
        std::snprintf(dump, sizeof dump, " --dump %04X:16", c.addr & ~15u);
        const std::string tape = c.tape.empty() ? "" : "-1 " + c.tape + " ";
        const std::string out =
            c64run(tape + "--type '" + c.typed + "' --until-stuck --frames 400" + dump + " --screen");
        const Bytes got = dumped(out, c.addr & ~15u, 16);
        ASSERT_EQ(got.size(), 16u) << out;
        EXPECT_EQ(Bytes(got.begin() + (c.addr & 15), got.begin() + (c.addr & 15) + c.expected.size()),
                  c.expected)
            << out;
        EXPECT_NE(out.find(c.screen), std::string::npos) << out;
        const std::string log = testenv_read_file(vd_path("c64run.log"));
        if (c.tape == image) {
            EXPECT_NE(log.find("Tape: T64 image '" + image + "' attached."), std::string::npos) << log;
            EXPECT_NE(log.find("Tape: Detaching T64 image `" + image + "'."), std::string::npos) << log;
        } else if (c.tape == missing) {
            EXPECT_NE(log.find("Cannot attach tape image `" + missing + "'."), std::string::npos) << log;
        }
    }
}

}  // namespace
