// The headless driver, run as a separate program the way scripts use it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

#include "support/testenv.h"

namespace {

// Exit status and combined output of one run. The status stays -1 when the program could not be
// started or did not exit by itself, for instance after a signal, so it never equals a status that
// the tests expect.
struct Result {
    int status = -1;
    std::string out;
};

// env: words put before the command (through env(1)).
Result c64run(const std::string &args, const std::string &env = "")
{
    // The line is run by a shell, so callers must quote words holding ";", blanks or "$". The log
    // goes to a fixed name in the test directory, where some tests read it afterwards.
    const std::string cmd = (env.empty() ? "" : "env " + env + " ") + std::string(ZEKO_C64RUN) +
                            " -logfile " + testenv_dir() + "/c64run.log " + args + " 2>&1";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[512];
    size_t n;
    // Read to the end before pclose: a child with more output than the pipe holds would otherwise
    // wait for a reader while this side waits for the child.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    // WEXITSTATUS means something only for a normal exit, hence the check.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The contents are taken as a counted string. Callers pass an explicit length because machine code
// contains zero bytes, which would end a plain literal early.
std::string write_program(const std::string &name, const std::string &bytes)
{
    const std::string path = testenv_dir() + "/" + name;
    testenv_write_file(path, bytes);
    return path;
}

}  // namespace

TEST(C64Run, FlatRamProgramRunsUntilStuck)
{
    // LDA #$42; LDX #$10; loop: INX; CPX #$20; BNE loop; STA $0300; JMP *
    const std::string prog = write_program(
        "p.bin", std::string("\xa9\x42\xa2\x10\xe8\xe0\x20\xd0\xfb\x8d\x00\x03\x4c\x0c\x10", 15));
    // Addresses and dump lengths follow the monitor style, with hex addresses: "@1000" places the
    // headerless file at $1000, which makes the last JMP, 12 bytes in, point to itself at $100C.
    Result r = c64run("--flat-ram --load " + prog + "@1000 --pc 1000 --until-stuck --cycles 100000 "
                      "--dump 0300:2 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    // The second byte was never written and shows the flat RAM's 00.
    EXPECT_NE(r.out.find("0300: 42 00\n"), std::string::npos) << r.out;
    // 2 + 2 + 16 x (2 + 2 + 3) - 1 + 4 + 3 cycles, stopped before the second JMP
    EXPECT_NE(r.out.find("PC=100C A=42 X=20 Y=00 SP=00 P=23 CLK=122 STOP=stuck\n"), std::string::npos)
        << r.out;
}

TEST(C64Run, PrgFileLoadsAtItsOwnAddressAndResetVectorStartsIt)
{
    // A PRG at $FFFC holding the reset vector $C000, and a program at $C000.
    write_program("vec.prg", std::string("\xfc\xff\x00\xc0", 4));
    write_program("main.prg", std::string("\x00\xc0\xe6\x02\x4c\x00\xc0", 7));  // INC $02; JMP $C000
    Result r = c64run("--flat-ram --load " + testenv_dir() + "/vec.prg --load " + testenv_dir() +
                      "/main.prg --cycles 80 --dump 0002:1 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0002: 0A\n"), std::string::npos) << r.out;  // 10 passes of 8 cycles
    EXPECT_NE(r.out.find("STOP=cycles"), std::string::npos) << r.out;
}

TEST(C64Run, UntilPcStopsBeforeTheInstruction)
{
    // Three NOPs take 6 cycles and lead to $2003. The LDA there would set A to 1, so A=00 proves
    // that it has not run.
    const std::string prog =
        write_program("q.bin", std::string("\xea\xea\xea\xa9\x01\x4c\x05\x20", 8));
    Result r = c64run("--flat-ram --load " + prog + "@2000 --pc 2000 --until-pc 2003 --cycles 1000 "
                      "--regs");
    EXPECT_NE(r.out.find("PC=2003 A=00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CLK=6 STOP=pc"), std::string::npos) << r.out;
}

TEST(C64Run, JamIsReported)
{
    // Opcode $02 halts the processor. The NOP before it puts the halt at $3001, so the message
    // must give the address of the halting opcode and not the start address.
    const std::string prog = write_program("j.bin", std::string("\xea\x02", 2));
    Result r = c64run("--flat-ram --load " + prog + "@3000 --pc 3000 --cycles 1000 --regs");
    // Status 3 sets a halted processor apart from the 1 used for bad arguments and missing files.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("JAM at $3001"), std::string::npos) << r.out;
}

TEST(C64Run, BadArgumentsAndMissingRoms)
{
    EXPECT_EQ(c64run("--regs").status, 1);  // no stop condition
    EXPECT_EQ(c64run("--flat-ram --pc zz --cycles 1").status, 1);
    // The directory does not exist, and without --flat-ram the ROMs are required.
    Result r = c64run("-directory " + testenv_dir() + "/empty --cycles 10");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Couldn't load kernal ROM `kernal': not found in"), std::string::npos)
        << r.out;
}

TEST(C64Run, TestKernalBootsToItsPrompt)
{
    // The search path is in single quotes because the shell would take its ";" as the end of the
    // command.
    Result r = c64run(std::string("-directory '") + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR +
                      "' --until-pc E020 --cycles 3000000 --dump 04C8:6 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    // "READY." in screen codes
    EXPECT_NE(r.out.find("04C8: 12 05 01 04 19 2E\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PC=E020"), std::string::npos) << r.out;
}

namespace {
std::string test_rom_dirs()
{
    return std::string("-directory '") + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "'";
}
}  // namespace

TEST(C64Run, TypedTextAppearsOnTheScreen)
{
    // The shell passes backslash and r on as two characters, and the driver turns them into
    // RETURN. The two --type texts are joined in order.
    Result r = c64run(test_rom_dirs() + " --frames 150 --type 'HELLO\\r' --type 'WORLD' --screen");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nZEKO TEST KERNAL\n"), std::string::npos) << r.out;
    // Rows are printed without their trailing blanks, so a line end follows the text directly. No
    // RETURN was typed after WORLD, so none is expected.
    EXPECT_NE(r.out.find("\nREADY.\nHELLO\nWORLD"), std::string::npos) << r.out;
}

TEST(C64Run, FramesStopAfterWholeFrames)
{
    Result r = c64run(test_rom_dirs() + " --frames 10 --regs");
    // 10 PAL frames, to the end of the instruction running then
    EXPECT_THAT(r.out, testing::ContainsRegex("CLK=19656[0-7] STOP=cycles")) << r.out;
}

TEST(C64Run, ImageShowsTheGlyphsOfThePrompt)
{
    const std::string image = testenv_dir() + "/screen.bmp";
    Result r = c64run(test_rom_dirs() + " --frames 100 --image " + image);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bmp = testenv_read_file(image);
    // 1078 bytes are the headers (14 + 40) and 256 palette entries of 4 bytes, so the file must
    // also hold pixels.
    ASSERT_GT(bmp.size(), 1078u);
    ASSERT_EQ(bmp.substr(0, 2), "BM");
    // BMP header fields are stored lowest byte first at odd offsets, so they are put together from
    // single bytes.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bmp[at]) |
                                     static_cast<unsigned char>(bmp[at + 1]) << 8 |
                                     static_cast<unsigned char>(bmp[at + 2]) << 16 |
                                     static_cast<unsigned char>(bmp[at + 3]) << 24);
    };
    const uint32_t offset = u32(10);
    const int width = static_cast<int>(u32(18));
    const int height = static_cast<int>(u32(22));
    // Each row is padded to a multiple of 4 bytes: a width of 381 would occupy 384.
    const size_t row_bytes = (static_cast<size_t>(width) + 3) & ~size_t(3);
    auto pixel = [&](int x, int y) {  // rows are stored bottom-up
        return static_cast<unsigned char>(bmp[offset + (height - 1 - y) * row_bytes + x]);
    };
    std::string chargen = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/chargen");
    ASSERT_EQ(chargen.size(), 4096u);
    // Somewhere in the picture, row 5 of a text window must hold "READY." drawn
    // pixel for pixel from the character ROM, in one colour on the background.
    int found = 0;
    // The limits keep a block of 6 rows by 6 characters inside the picture, since row 5 ends 48
    // pixels below the origin and the word is 48 pixels wide.
    for (int gy = 0; gy + 8 * 6 < height && !found; gy++) {
        for (int gx = 0; gx + 8 * 6 < width && !found; gx++) {
            // Try this origin: "READY." on row 5 must match the glyphs exactly.
            const unsigned char bg = pixel(gx, gy);
            bool ok = true;
            const int codes[] = {0x12, 0x05, 0x01, 0x04, 0x19, 0x2e};
            // Equal to bg means "not known yet"; the first set glyph pixel then decides the colour
            // of the whole word.
            unsigned char fg = bg;
            for (int c = 0; c < 6 && ok; c++) {
                for (int line = 0; line < 8 && ok; line++) {
                    // A character takes 8 bytes in the ROM, one per line, so screen code 0x12
                    // starts at offset 144.
                    const unsigned char bits = static_cast<unsigned char>(chargen[codes[c] * 8 + line]);
                    for (int bit = 0; bit < 8 && ok; bit++) {
                        const unsigned char p = pixel(gx + c * 8 + bit, gy + 5 * 8 + line);
                        // The highest bit is the leftmost pixel.
                        const bool set = bits & (0x80 >> bit);
                        if (set) {
                            if (fg == bg) {
                                fg = p;
                            }
                            // The second test rejects a picture area of one colour, where fg would
                            // stay equal to bg and match everything.
                            ok = p == fg && p != bg;
                        } else {
                            ok = p == bg;
                        }
                    }
                }
            }
            found = ok ? 1 : 0;
        }
    }
    EXPECT_TRUE(found) << "the glyphs of READY. are not in the picture";
}

TEST(C64Run, PcKeysReachTheKernalThroughTheKeyboardMatrix)
{
    // H, I, then RETURN, as PC scan codes through the keyboard controller.
    const std::string script = testenv_dir() + "/keys.txt";
    testenv_write_file(script, "60 press 23\n62 release 23\n66 press 17\n68 release 17\n"
                               "72 press 1C\n74 release 1C\n");
    Result r = c64run(test_rom_dirs() + " --keys " + script + " --frames 100 --screen");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nREADY.\nHI\n"), std::string::npos) << r.out;
}

TEST(C64Run, UntilStuckStopsOnlyOnAnInstructionThatLoopsOnItself)
{
    struct Case {
        const char *name;
        std::string code;  // at $2000
        const char *regs;
    } cases[] = {
        {"JMP to itself", std::string("\xea\x4c\x01\x20", 4), "PC=2001 A=00 X=00 Y=00 SP=00 P=22 CLK=5 "},
        {"taken branch to itself", std::string("\xa2\x01\xd0\xfe", 4),
         "PC=2002 A=00 X=01 Y=00 SP=00 P=20 CLK=5 "},
        // BEQ * not taken, then a loop of two instructions, then JMP *.
        {"branch not taken, longer loops run on",
         std::string("\xa2\x03\xf0\xfe\xca\xd0\xfd\x4c\x07\x20", 10),
         "PC=2007 A=00 X=00 Y=00 SP=00 P=22 CLK=21 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prog = write_program("stuck.bin", c.code);
        Result r = c64run("--flat-ram --load " + prog + "@2000 --pc 2000 --until-stuck --cycles 1000 --regs");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string(c.regs) + "STOP=stuck\n"), std::string::npos) << r.out;
    }
}

// CIA 2 timer A raises an NMI every 17 cycles; its handler (SEI; BIT $DD0D;
// INC $02; RTI) is entered again before its RTI, which then returns to
// itself: the same address fetched twice, but no loop.
TEST(C64Run, UntilStuckRunsOnThroughNestedInterrupts)
{
    // $35 on the port with direction $2F removes the Kernal from view but leaves the I/O area, so
    // the vector at $FFFA is read from RAM and CIA 2 can still be set up. The setup is 39 bytes
    // long, which puts the INC at $C027, the target of the final JMP.
    const std::string main_code = write_program(
        "nmimain.bin",
        std::string("\x78\xa9\x2f\x85\x00\xa9\x35\x85\x01"      // SEI; RAM under the kernal
                    "\xa9\x00\x8d\xfa\xff\xa9\xc1\x8d\xfb\xff"  // NMI vector $C100
                    "\xa9\x10\x8d\x04\xdd\xa9\x00\x8d\x05\xdd"  // timer A 16
                    "\xa9\x81\x8d\x0d\xdd\xa9\x11\x8d\x0e\xdd"  // its NMI on, started
                    "\xe6\x03\x4c\x27\xc0",                          // INC $03; JMP $C027
                    44));
    // The handler runs 17 cycles and entering it costs 7 more, so the next underflow falls inside
    // it. Reading $DD0D acknowledges the interrupt, and only then can the line fall again for a
    // nested one.
    const std::string handler =
        write_program("nmihandler.bin", std::string("\x78\x2c\x0d\xdd\xe6\x02\x40", 7));
    Result r = c64run(test_rom_dirs() + " --load " + main_code + "@C000 --load " + handler +
                      "@C100 --pc C000 --until-stuck --cycles 20000 --regs --dump 0002:1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("STOP=cycles\n"), std::string::npos) << r.out;
    // The dump would begin with digit 0 for a counter below $10, so a nonzero high digit is
    // demanded.
    EXPECT_EQ(r.out.find("0002: 0"), std::string::npos) << r.out;  // many NMIs served
}

TEST(C64Run, CountsTakeSixtyFourBitsAndRefuseWhatDoesNotFit)
{
    const std::string prog =
        write_program("count.bin", std::string("\xea\xea\xea\xa9\x01\x4c\x05\x20", 8));
    const std::string run = "--flat-ram --load " + prog + "@2000 --pc 2000 --regs ";
    struct Case {
        std::string args;
        int status;
        const char *expected;
    } cases[] = {
        // Above 32 bits: the other limit comes first.
        {"--cycles 4294967296 --until-pc 2003", 0, "CLK=6 STOP=pc"},
        {"--cycles 18446744073709551615 --until-pc 2003", 0, "CLK=6 STOP=pc"},
        {"--cycles 7", 0, "CLK=8 STOP=cycles"},
        {"--cycles 18446744073709551616", 1, "--cycles: bad count"},
        {"--cycles 99999999999999999999999", 1, "--cycles: bad count"},
        {"--cycles -1", 1, "--cycles: bad count"},
        {"--cycles ' 5'", 1, "--cycles: bad count"},
        {"--cycles ''", 1, "--cycles: bad count"},
        {"--frames +3", 1, "--frames: bad count"},
        {"--frames 18446744073709551616", 1, "--frames: bad count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Result r = c64run(run + c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    // Frames whose cycles do not fit in 64 bits.
    for (const char *frames : {"4700000000000000", "18446744073709551615"}) {
        Result r = c64run(test_rom_dirs() + " --frames " + frames);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("--frames: too many frames"), std::string::npos) << r.out;
    }
}

TEST(C64Run, LoadMustEndAtTheTopOfTheAddressSpace)
{
    write_program("two.bin", std::string("\x11\x22", 2));
    write_program("three.bin", std::string("\x11\x22\x33", 3));
    write_program("top.prg", std::string("\xfe\xff\x11\x22", 4));
    write_program("over.prg", std::string("\xff\xff\x11\x22", 4));
    // Two address bytes of 0 followed by 65536 data bytes fill memory exactly from $0000 to $FFFF;
    // the extra "x" makes one byte too many.
    std::string whole(0x10002, '\x55');
    whole[0] = 0;
    whole[1] = 0;
    write_program("whole.prg", whole);
    write_program("toolong.prg", whole + "x");
    struct Case {
        const char *load;
        int status;
    } cases[] = {
        {"two.bin@FFFE", 0}, {"three.bin@FFFE", 1}, {"three.bin@FFFD", 0}, {"top.prg", 0},
        {"over.prg", 1},     {"whole.prg", 0},      {"toolong.prg", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.load);
        Result r = c64run("--flat-ram --load " + testenv_dir() + "/" + c.load +
                          " --pc 1000 --cycles 0 --dump FFFE:2");
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 0) {
            // Flat RAM is otherwise zero here, so other bytes show that the data reached the top
            // addresses.
            EXPECT_EQ(r.out.find("FFFE: 00 00"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("goes past $FFFF"), std::string::npos) << r.out;
        }
    }
}

TEST(C64Run, FilesThatAreNotRegularAreRefusedWithoutBlocking)
{
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // driver that simply opened it would hang the test. /dev/zero in turn never reaches an end.
    const std::string fifo = testenv_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = testenv_make_dir("adir");
    for (const std::string &name : {fifo, dir, std::string("/dev/zero")}) {
        for (const char *option : {"--load", "--keys"}) {
            SCOPED_TRACE(std::string(option) + " " + name);
            // The scan code script takes no address, so "@1000" is added for --load alone.
            const std::string load = std::string(option) == "--load" ? name + "@1000" : name;
            Result r = c64run(test_rom_dirs() + " " + option + " " + load + " --cycles 10");
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("is not a regular file"), std::string::npos) << r.out;
        }
    }
    Result r = c64run("--flat-ram --load " + testenv_dir() + "/missing@1000 --cycles 1");
    EXPECT_EQ(r.status, 1);
    // A missing file gets a different message from one of the wrong kind.
    EXPECT_NE(r.out.find("cannot open"), std::string::npos) << r.out;
}

TEST(C64Run, TypedTextLongerThanTheBufferIsRefused)
{
    // Exactly the limit, which is still accepted; one character more is refused.
    const std::string full(16384, 'A');
    EXPECT_EQ(c64run(test_rom_dirs() + " --frames 1 --type " + full).status, 0);
    Result r = c64run(test_rom_dirs() + " --frames 1 --type " + full + "A");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("--type: more than 16384 characters"), std::string::npos) << r.out;
    // The limit applies to the joined text: 16383 + 2 characters are too many although each option
    // alone would fit.
    r = c64run(test_rom_dirs() + " --frames 1 --type " + full.substr(1) + " --type AB");
    EXPECT_EQ(r.status, 1);
}

TEST(C64Run, SoundFileIsCompleteAtTheEnd)
{
    const std::string wav = testenv_dir() + "/out.wav";
    Result r = c64run(test_rom_dirs() + " -sound -sounddev wav -soundarg " + wav + " --frames 25");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string data = testenv_read_file(wav);
    // 44 bytes are the WAV header; 25 PAL frames are about half a second, which gives far more
    // than 1000 bytes of sound.
    ASSERT_GT(data.size(), 44u + 1000u);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[at]) |
                                     static_cast<unsigned char>(data[at + 1]) << 8 |
                                     static_cast<unsigned char>(data[at + 2]) << 16 |
                                     static_cast<unsigned char>(data[at + 3]) << 24);
    };
    EXPECT_EQ(data.substr(0, 4), "RIFF");
    // RIFF counts what follows its own 8 bytes, and the data chunk at 36 counts what follows the
    // 44-byte header. Both lengths are known only at the end, so they match only if the file was
    // finished properly.
    EXPECT_EQ(u32(4), data.size() - 8);
    EXPECT_EQ(data.substr(36, 4), "data");
    EXPECT_EQ(u32(40), data.size() - 44);
}

// The factory palette beside the build's zeko (C64/ in the parent of
// c64run's directory), found without ZEKO_HOME; the ROMs come from the
// search path.
TEST(C64Run, RunsFromTheBuildTreeWithoutZekoHome)
{
    // Single quotes keep the shell from replacing "$$" with its process number. "-u ZEKO_HOME"
    // makes env(1) remove the variable for this run, even if the surrounding environment sets it.
    Result r = c64run(std::string("-directory '") + ZEKO_TEST_ROM_DIR + ";$$' --frames 100 --screen",
                      "-u ZEKO_HOME");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nREADY.\n"), std::string::npos) << r.out;
}

// The kernal's five serial routines as the processor sees them: a BRK at
// each while the traps are installed, their own first bytes without them.
TEST(C64Run, RunsHaveTheSerialTrapsInstalled)
{
    // LDA $ED24 / $ED36 / $ED40 / $EE13 / $EEA9, each STA $0340+i; JMP *
    std::string code;
    const unsigned routines[] = {0xed24, 0xed36, 0xed40, 0xee13, 0xeea9};
    for (unsigned i = 0; i < 5; i++) {
        // Six bytes per routine: an absolute LDA from its address, low byte first, and an absolute
        // STA to $0340 + i. Reading through the processor shows what a program would see, not what
        // the ROM file contains.
        code += {'\xad', static_cast<char>(routines[i] & 0xff), static_cast<char>(routines[i] >> 8),
                 '\x8d', static_cast<char>(0x40 + i), '\x03'};
    }
    // At this point the code is 30 bytes long, so with the load address $C000 the JMP sits at
    // $C01E and jumps to itself, which ends the run through --until-stuck.
    code += {'\x4c', static_cast<char>(code.size()), '\xc0'};
    const std::string prog = write_program("peek.bin", code);
    const struct {
        const char *option;
        const char *bytes;
    } cases[] = {
        {"", "0340: 00 00 00 00 00\n"},
        {"+virtualdev", "0340: 00 00 00 00 00\n"},
        {"-virtualdev", "0340: 20 78 78 78 AD\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        Result r = c64run(test_rom_dirs() + " " + c.option + " --load " + prog +
                          "@C000 --pc C000 --until-stuck --cycles 1000 --dump 0340:5");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.bytes), std::string::npos) << r.out;
    }
}

namespace {
// A D64 made by cc1541 holding one file "PROG" (PETSCII capitals) at $1000.
std::string image_with_prog(const std::string &file, const std::string &data)
{
    // The leading 00 10 is the load address $1000, low byte first.
    const std::string prg = write_program("prog.prg", std::string("\x00\x10", 2) + data);
    const std::string image = testenv_dir() + "/" + file;
    // Starting without the file makes the new image independent of what an earlier call left under
    // this name.
    std::remove(image.c_str());
    const std::string cmd = "cc1541 -n disk -f prog -w " + prg + " " + image + " >/dev/null 2>&1";
    // EXPECT rather than ASSERT, since a fatal assertion returns no value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return image;
}
}  // namespace

// zeko's own options attach images to units 8-11; the run ends with the
// images detached.
TEST(C64Run, DiskImagesAttachThroughTheOptions)
{
    // The two files carry different bytes under the same name, so the dump tells which unit
    // answered the LOAD.
    const std::string a = image_with_prog("opt8.d64", "\x11\x22\x33");
    const std::string b = image_with_prog("opt9.d64", "\x44\x55\x66");
    const std::string log = testenv_dir() + "/c64run.log";
    // The read-only option stands before the image of its unit. In the LOAD, the final 1 asks for
    // the file's own address, $1000, where the dump looks.
    Result r = c64run(test_rom_dirs() + " -8 " + a + " -attach9ro -9 " + b +
                      " --type 'LOAD\"PROG\",9,1\\r' --frames 150 --dump 1000:3 --screen");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1000: 44 55 66\n"), std::string::npos) << r.out;
    const std::string text = testenv_read_file(log);
    EXPECT_NE(text.find("Unit 8: D64 disk image attached: " + a), std::string::npos) << text;
    // Detaching is logged at the end of the run, so this line shows that the driver shut the unit
    // down itself.
    EXPECT_NE(text.find("Unit 9: D64 disk image detached: " + b), std::string::npos) << text;

    // Read only: the SAVE is refused and the image stays as it was.
    const std::string before = testenv_read_file(b);
    r = c64run(test_rom_dirs() + " -attach9ro -9 " + b +
               " --type 'SAVE\"NEW\",9\\r' --frames 150 --screen");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testenv_read_file(b), before);
    // The same SAVE on a writable unit changes the file, which shows that it was the read-only
    // setting that stopped the first one and not a SAVE that never ran.
    r = c64run(test_rom_dirs() + " -attach9rw -9 " + b + " --type 'SAVE\"NEW\",9\\r' --frames 150");
    EXPECT_NE(testenv_read_file(b), before);

    r = c64run(test_rom_dirs() + " -10 " + testenv_dir() + "/none.d64 --frames 1");
    // An image that cannot be attached is logged but does not end the run.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(testenv_read_file(log).find("Cannot attach disk image `" + testenv_dir() +
                                          "/none.d64' to unit 10."),
              std::string::npos);
}

// Alt+F3 adds the image of unit 8, Alt+F1 and Alt+F2 step onto it again,
// Alt+F4 removes it, and Alt+F1 on the empty list does nothing.
TEST(C64Run, FlipListHotKeys)
{
    const std::string a = image_with_prog("flip.d64", "\x77");
    const std::string script = testenv_dir() + "/flipkeys.txt";
    std::string keys;
    int frame = 60;
    // Scan codes of F3, F1, F2, F4 and F1. Each is pressed and released while Alt (38) is held,
    // over four frames starting at 60, 66 and so on; the last one ends at 87, well before frame
    // 120.
    for (const char *fkey : {"3D", "3B", "3C", "3E", "3B"}) {
        keys += std::to_string(frame) + " press 38\n" + std::to_string(frame + 1) + " press " +
                fkey + "\n" + std::to_string(frame + 2) + " release " + fkey + "\n" +
                std::to_string(frame + 3) + " release 38\n";
        frame += 6;
    }
    testenv_write_file(script, keys);
    Result r = c64run(test_rom_dirs() + " -8 " + a + " --keys " + script + " --frames 120");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = testenv_read_file(testenv_dir() + "/c64run.log");
    const size_t added = text.find("Adding `" + a + "' to fliplist[8]");
    ASSERT_NE(added, std::string::npos) << text;
    const std::string attached = "VDrive: Unit 8: D64 disk image attached: " + a;
    // Searching on from the previous hit checks the order of events. It also skips the attach
    // message that -8 itself caused before the image was added.
    const size_t next = text.find(attached, added);
    ASSERT_NE(next, std::string::npos) << text;
    const size_t prev = text.find(attached, next + 1);
    ASSERT_NE(prev, std::string::npos) << text;
    const size_t removed = text.find("Removing `" + a + "' from fliplist[8]", prev);
    ASSERT_NE(removed, std::string::npos) << text;
    EXPECT_NE(text.find("Fliplist[8] is empty", removed), std::string::npos) << text;
    // No further attach after the one for Alt+F2, so the last Alt+F1 found nothing to attach.
    EXPECT_EQ(text.find(attached, prev + 1), std::string::npos) << text;
}

// The VIC-II's picture through the "BMP" driver: 384 x 271 with 16 colours,
// each pixel the frame buffer's (written by --image in the same run) at
// raster x 0 of the first displayed line on.
TEST(C64Run, ScreenshotIsTheFrameBufferAsA4BitBmp)
{
    const std::string shot = testenv_dir() + "/shot.bmp";
    const std::string image = testenv_dir() + "/whole.bmp";
    Result r = c64run(test_rom_dirs() + " --frames 100 --screenshot " + shot + " --image " + image);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bmp = testenv_read_file(shot);
    // 14 + 40 header bytes, 16 palette entries of 4 bytes, then 271 rows of 192 bytes: 118 + 52032
    // = 52150.
    ASSERT_EQ(bmp.size(), 52150u);
    ASSERT_EQ(bmp.substr(0, 2), "BM");
    auto u32 = [](const std::string &d, size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(d[at]) |
                                     static_cast<unsigned char>(d[at + 1]) << 8 |
                                     static_cast<unsigned char>(d[at + 2]) << 16 |
                                     static_cast<unsigned char>(d[at + 3]) << 24);
    };
    EXPECT_EQ(u32(bmp, 18), 384u);
    EXPECT_EQ(u32(bmp, 22), 271u);
    EXPECT_EQ(u32(bmp, 10), 54u + 64u);

    const std::string whole = testenv_read_file(image);
    ASSERT_GT(whole.size(), 1078u);
    const uint32_t offset = u32(whole, 10);
    const int width = static_cast<int>(u32(whole, 18));
    const int height = static_cast<int>(u32(whole, 22));
    const size_t row_bytes = (static_cast<size_t>(width) + 3) & ~size_t(3);
    auto frame = [&](int x, int y) {
        return static_cast<unsigned char>(whole[offset + (height - 1 - y) * row_bytes + x]);
    };
    auto shot_pixel = [&](int x, int y) {
        // Two pixels share a byte, the left one in the high half. Rows are stored bottom-up, so y
        // = 0 is row 270 of the file, and 192 bytes need no padding.
        const unsigned char b = static_cast<unsigned char>(bmp[118 + (270 - y) * 192 + x / 2]);
        return (x & 1) ? b & 0x0f : b >> 4;
    };
    // One palette index for each frame-buffer value and back.
    int index_of[256], value_of[16];
    std::fill(std::begin(index_of), std::end(index_of), -1);
    std::fill(std::begin(value_of), std::end(value_of), -1);
    int colours = 0;
    for (int y = 0; y < 271; y++) {
        for (int x = 0; x < 384; x++) {
            // The screenshot starts 96 pixels in and 16 lines down in the larger frame-buffer
            // picture.
            const int v = frame(96 + x, 16 + y), i = shot_pixel(x, y);
            // A pair is recorded only when both sides are still free. If value 14 meets an index
            // already tied to 6, nothing is recorded, index_of[14] stays -1 and the assertion
            // below fails.
            if (index_of[v] < 0 && value_of[i] < 0) {
                index_of[v] = i;
                value_of[i] = v;
                colours++;
            }
            ASSERT_EQ(index_of[v], i) << x << "," << y;
            ASSERT_EQ(value_of[i], v) << x << "," << y;
        }
    }
    // A picture of a single colour would satisfy the comparison, so a second one is demanded.
    EXPECT_GE(colours, 2);  // border, background and text
}

TEST(C64Run, ConsoleModeWritesNoScreenshot)
{
    const std::string shot = testenv_dir() + "/console.bmp";
    Result r = c64run(test_rom_dirs() + " -console --frames 5 --screenshot " + shot);
    EXPECT_EQ(r.status, 1) << r.out;
    // The failed run must not leave an empty or partial file behind either, so opening it has to
    // fail.
    EXPECT_EQ(std::fopen(shot.c_str(), "rb"), nullptr);
}

TEST(C64Run, TextScreenOfAMenuVisitWhenTheKeysAreUsedUp)
{
    // Esc opens the menu visit; the script ends while it waits for a key.
    const std::string script = testenv_dir() + "/esc.txt";
    testenv_write_file(script, "20 press 01\n21 release 01\n");
    Result r = c64run(test_rom_dirs() + " --keys " + script + " --frames 200 --text-screen");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string top = "ZEKO version " ZEKO_VERSION;
    // The title is filled up to column 68, so that the 12 characters of "C64 emulator" end at
    // column 80.
    top.resize(80 - 12, ' ');
    top += "C64 emulator";
    const size_t at = r.out.find(top + "\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The desktop's 25 rows end the output.
    EXPECT_EQ(testenv_count(r.out.substr(at), "\n"), 25u) << r.out;
}
