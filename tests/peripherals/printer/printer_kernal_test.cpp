// A program of ours prints through the test kernal to unit 4 in c64run; the
// bytes are appended to the file named by "PrinterDevice1".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/tape/t64_builder.h"
#include "support/testromboot.h"

namespace {

using testromboot::code_t;

constexpr WORD SETLFS = 0xffba, SETNAM = 0xffbd, OPEN = 0xffc0, CLOSE = 0xffc3;
constexpr WORD CHKOUT = 0xffc9, CLRCHN = 0xffcc, CHROUT = 0xffd2;
constexpr WORD DONE = 0xc100, NAME = 0xc200;

// "10 SYS 2061" and the program at 2061: OPEN 4,4,7,"P" (and OPEN 5,4,0,"P"
// when asked),
// CHKOUT 4, the text, CLRCHN, CLOSE 4, then $42 at DONE.
Bytes printing_program(const std::string &text, bool open_twice)
{
    Bytes prog = testromboot::program_file({{10, "\x9e" "2061"}});
    code_t c{0x080d, {}};
    c.imm(0xa9, 'P');
    c.abs(0x8d, NAME);
    for (int i = 0; i < (open_twice ? 2 : 1); i++) {
        c.imm(0xa9, 1);
        c.imm(0xa2, NAME & 0xff);
        c.imm(0xa0, NAME >> 8);
        c.call(SETNAM);
        c.imm(0xa9, static_cast<BYTE>(4 + i));  // logical files 4 and 5
        c.imm(0xa2, 4);
        c.imm(0xa0, static_cast<BYTE>(7 - 7 * i));  // secondary addresses 7 and 0
        c.call(SETLFS);
        c.call(OPEN);
    }
    c.imm(0xa2, 4);
    c.call(CHKOUT);
    for (char ch : text) {
        c.imm(0xa9, static_cast<BYTE>(ch));
        c.call(CHROUT);
    }
    c.call(CLRCHN);
    c.imm(0xa9, 4);
    c.call(CLOSE);
    c.imm(0xa9, 0x42);
    c.abs(0x8d, DONE);
    c.abs(0x4c, c.here());
    prog.insert(prog.end(), c.bytes.begin(), c.bytes.end());
    return Bytes(prog.begin() + 2, prog.end());
}

TEST(PrinterKernal, HelloToUnitFourIsAppendedToTheDevice)
{
    struct Case {
        const char *what;
        std::string options;
        bool open_twice;
        std::string printed;  // after the "OLD" line already in the file
        const char *log_line;  // null: none
    } cases[] = {
        {"unit 4 on", "-printer4", false, "HELLO\r\n", nullptr},
        {"a second OPEN", "-printer4", true, "HELLO\r\n", "Open printer while still open - ignoring."},
        {"unit 4 off", "", false, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t64_image_t tape;
        tape.entries = {{1, 0x0801, 0, "PRINT", printing_program("HELLO\r", c.open_twice)}};
        vd_write_file(vd_path("print.t64"), tape.bytes());
        const std::string device = vd_path("printer out.txt");
        testenv_write_file(device, "OLD\n");
        const std::string out = c64run(c.options + " -prdev1 '" + device + "' -1 " + vd_path("print.t64") +
                                       " --type 'LOAD\\rRUN\\r' --until-stuck --frames 600 --dump C100:16");
        const Bytes done = dumped(out, DONE, 16);
        ASSERT_EQ(done.size(), 16u) << out;
        EXPECT_EQ(done[0], 0x42) << out;
        EXPECT_EQ(testenv_read_file(device), "OLD\n" + c.printed);
        const std::string log = testenv_read_file(vd_path("c64run.log"));
        if (c.log_line != nullptr) {
            EXPECT_EQ(testenv_count(log, c.log_line), 1u) << log;
        }
        EXPECT_EQ(log.find("Couldn't open device"), std::string::npos) << log;
    }
}

}  // namespace
