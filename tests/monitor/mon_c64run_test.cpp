// The monitor on the real machine: c64run reading a command file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <sys/wait.h>

#include "support/testenv.h"

namespace {

struct Result {
    // Stays -1 when the program could not be started or did not exit normally, so a check against
    // an exit code fails in both cases.
    int status = -1;
    std::string out;
};

// c64run with a command file of these lines.
Result run_with_commands(const std::string &commands, const std::string &args)
{
    const std::string file = testenv_dir() + "/commands.txt";
    testenv_write_file(file, commands);
    // The log goes to a file of its own, which a drive test reads, while 2>&1 puts error output
    // into the same text as the reports.
    const std::string cmd = std::string(ZEKO_C64RUN) + " -logfile " + testenv_dir() + "/c64run.log " + args +
                            " --monitor-commands " + file + " 2>&1";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[512];
    size_t n;
    // Read to the end before pclose(): waiting with output still to come could leave the program
    // blocked on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string test_roms()
{
    // The quotes keep the shell from taking the ";" between the directories as the end of the
    // command.
    return std::string("-directory '") + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "'";
}

std::string from_banner(const std::string &out)
{
    // Drops the start-up text ahead of the first banner. Without a banner the whole text comes
    // back, so a failed comparison shows what was printed.
    const size_t at = out.find("\n** Monitor\n");
    return at == std::string::npos ? out : out.substr(at);
}

}  // namespace

TEST(MonitorC64Run, CommandFileRunsBeforeTheFirstInstructionAndQuitEndsWithTheReports)
{
    // The radix is hexadecimal, so "~ 10" gives 16, and the empty line repeats it. The blank after
    // "m" is kept in the unknown name. "quit" ends the run at CLK=0 with the dump and registers
    // still printed, and the "x" after it stays unread.
    Result r = run_with_commands("~ 10\n\nhelp m \nquit\nx\n", test_roms() + " --cycles 1000 --dump 0000:2 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string t = from_banner(r.out);
    const size_t prompt_end = t.find(") ");
    ASSERT_NE(prompt_end, std::string::npos) << r.out;
    // Skips the 12 characters of the banner and keeps the ") ", so that the prompt can be pasted
    // into the expected text whatever the start PC is.
    const std::string prompt = t.substr(12, prompt_end + 2 - 12);  // the start PC
    EXPECT_EQ(prompt.rfind("(C:$", 0), 0u) << prompt;
    const std::string convert = "+16\n$10\n0020\n00010000\n";
    std::string pc = prompt.substr(4, 4);
    for (char &c : pc) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(t, "\n** Monitor\n" + prompt + "~ 10\n" + convert + prompt + "\n" + convert + prompt +
                     "help m \nCommand `m ' unknown.\n" + prompt + "quit\n" + prompt + "0000: 2F 37\n" +
                     "PC=" + pc + " A=00 X=00 Y=00 SP=00 P=22 CLK=0 STOP=quit\n")
        << r.out;
}

TEST(MonitorC64Run, AtTheEndOfTheFileTheRunGoesOn)
{
    Result r = run_with_commands("g fce2\n", test_roms() + " --cycles 5000 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("g fce2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STOP=cycles"), std::string::npos) << r.out;

    // An empty file still gives a banner and a prompt before the run goes on.
    r = run_with_commands("", test_roms() + " --cycles 100 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n** Monitor\n(C:$"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STOP=cycles"), std::string::npos) << r.out;
}

// A JAM enters the monitor while the file has lines left; after that it
// ends the run as before.
TEST(MonitorC64Run, JamEntersTheMonitorWhileTheFileHasLinesLeft)
{
    const std::string prog = testenv_dir() + "/jam.bin";
    testenv_write_file(prog, std::string("\x02\xea\x4c\x02\x10", 5));  // JAM; NOP; JMP *
    const std::string flat = "--flat-ram --load " + prog + "@1000 --pc 1000 --until-stuck --cycles 1000 --regs";
    // "x" is used up by the entry at the start, "g 1001" by the one at the JAM. That jump passes
    // over the JAM; the NOP's 2 cycles and one JMP of 3 give CLK=5.
    Result r = run_with_commands("x\ng 1001\n", flat);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(from_banner(r.out), "\n** Monitor\n(C:$1000) x\n(C:$1000) \n** Monitor\n(C:$1000) g 1001\n(C:$1000) "
                                  "PC=1002 A=00 X=00 Y=00 SP=00 P=22 CLK=5 STOP=stuck\n")
        << r.out;

    // Here the start entry takes the only line, so the JAM finds the file used up and ends the run
    // with status 3.
    r = run_with_commands("x\n", flat);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("STOP=jam"), std::string::npos) << r.out;
}

// Disk blocks and DOS commands on unit 8's image; track and sector count in
// decimal under the hexadecimal radix.
TEST(MonitorC64Run, BlockReadWriteAndDiskCommandOnAnImage)
{
    const std::string image = testenv_dir() + "/blocks.d64";
    // An image left by a former run goes first, so that the block contents depend on this cc1541
    // call alone.
    std::remove(image.c_str());
    ASSERT_EQ(testenv_run({"cc1541", "-q", "-n", "HELLO", "-i", "ID", image}), 0);
    // "NEW" replaces the first three letters of the disk name, at offset $90 of track 18 sector 0.
    // The read to $c200 proves that the write reached the image, with "cc cf" of the old name
    // still behind it. The last two block commands fail because the image has 35 tracks and track
    // 18 has sectors 0 to 18.
    Result r = run_with_commands("br 18 0\nbr 18 0 c000\n> c090 4e 45 57\nbw 18 0 c000\nbr 18 0 c200\nm c290 c294\n"
                                 "@N:FRESH,AB\nbr 18 0 c300\nm c390 c394\nbr 36 0\nbw 18 30 c000\nquit\n",
                                 test_roms() + " -8 " + image + " --cycles 1000");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string t = from_banner(r.out);
    // $12 $01 is the link to track 18 sector 1, $41 the DOS version letter. The name HELLO stands
    // at $90 in shifted letters padded with $a0, the ID at $a2.
    EXPECT_NE(t.find("br 18 0\n>0000  12 01 41 00  "), std::string::npos) << t;
    EXPECT_NE(t.find("\n>0090  c8 c5 cc cc  cf a0 a0 a0  a0 a0 a0 a0  a0 a0 a0 a0\n>00a0  a0 a0 c9 c4  "),
              std::string::npos)
        << t;
    const size_t after = t.find(") br 18 0 c000\n");
    ASSERT_NE(after, std::string::npos) << t;
    std::string rest = t.substr(after + 2);
    // The prompts aside.
    for (size_t at; (at = rest.find("(C:$")) != std::string::npos;) {
        rest.erase(at, 10);
    }
    EXPECT_EQ(rest, "br 18 0 c000\nRead track 18 sector 0 into address $c000\n> c090 4e 45 57\n"
                    "bw 18 0 c000\nWrite data from address $c000 to track 18 sector 0\n"
                    "br 18 0 c200\nRead track 18 sector 0 into address $c200\n"
                    "m c290 c294\n>C:c290  4e 45 57 cc  cf                                      NEW..\n"
                    "@N:FRESH,AB\nbr 18 0 c300\nRead track 18 sector 0 into address $c300\n"
                    "m c390 c394\n>C:c390  46 52 45 53  48                                      FRESH\n"
                    "br 36 0\nError reading track 36 sector 0\nbw 18 30 c000\nError writing track 18 sector 30\n"
                    "quit\n");
    // Tracks 1 to 17 hold 21 sectors each, so track 18 starts at 17 * 21 * 256 = $16500, and the
    // name lies $90 beyond it.
    EXPECT_EQ(testenv_read_file(image).substr(0x16590, 5), "FRESH");
}

// A display of CIA1's interrupt register leaves the interrupt pending while
// "sidefx" is off; with it on, the read acknowledges it.
TEST(MonitorC64Run, DisplayingTheCiaInterruptRegisterLeavesItPending)
{
    // The length 35 is given because the program holds a zero byte. SEI keeps the CPU from taking
    // the interrupt, the eleven NOPs give the timer 22 cycles to run out, and the JMP stands at
    // $1000 + 32 = $1020, the address of the "until".
    const std::string prog = testenv_dir() + "/timer.bin";
    // SEI; timer A of CIA1 at 16 cycles, its interrupt on, one shot; then JMP *.
    testenv_write_file(prog, std::string("\x78\xa9\x10\x8d\x04\xdc\xa9\x00\x8d\x05\xdc\xa9\x81\x8d\x0d\xdc"
                                         "\xa9\x19\x8d\x0e\xdc\xea\xea\xea\xea\xea\xea\xea\xea\xea\xea\xea"
                                         "\x4c\x20\x10",
                                         35));
    Result r = run_with_commands("until 1020\nm dc0d dc0d\nm dc0d dc0d\nsidefx on\nm dc0d dc0d\nm dc0d dc0d\nquit\n",
                                 test_roms() + " --load " + prog + "@1000 --pc 1000 --cycles 100000");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string t = from_banner(r.out);
    const size_t at = t.find("m dc0d dc0d\n");
    ASSERT_NE(at, std::string::npos) << t;
    t = t.substr(at);
    for (size_t p; (p = t.find("(C:$")) != std::string::npos;) {
        t.erase(p, 10);
    }
    // $81 is bit 0 for timer A plus bit 7 for the interrupt itself. The first display after
    // "sidefx on" still shows it, as the read returns the value that it clears; the next one shows
    // 00.
    const std::string pending = ">C:dc0d  81" + std::string(51, ' ') + ".\n";
    EXPECT_EQ(t, "m dc0d dc0d\n" + pending + "m dc0d dc0d\n" + pending + "sidefx on\nm dc0d dc0d\n" + pending +
                     "m dc0d dc0d\n>C:dc0d  00" + std::string(51, ' ') + ".\nquit\n")
        << r.out;
}

// Unit 8 at hardware level on a DOS ROM of the test's own: LDA #$42,
// STA $0300, then INC $0301 in a loop at $C005.
class MonitorDriveSpace : public testing::Test {
protected:
    std::string roms;
    std::string image;

    void SetUp() override
    {
        roms = testenv_make_dir("driveroms");
        // Covers $C000-$FFFF, so offset $3ffc is the reset vector at $FFFC; it points to $C000,
        // low byte first.
        std::string rom(16384, '\xea');
        const std::string prog("\xa9\x42\x8d\x00\x03\xee\x01\x03\x4c\x05\xc0", 11);
        rom.replace(0, prog.size(), prog);
        rom[0x3ffc] = '\x00';
        rom[0x3ffd] = '\xc0';
        testenv_write_file(roms + "/dos1541", rom);
        image = testenv_dir() + "/busy.d64";
        std::remove(image.c_str());
        ASSERT_EQ(testenv_run({"cc1541", "-q", "-n", "BUSY", "-i", "ID", image}), 0);
    }
    std::string args(bool true_drive) const
    {
        return "-directory '" + roms + ";" + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' " +
               (true_drive ? "-truedrive " : "") + "-8 " + image + " --cycles 200000";
    }
};

// The prompts aside.
static std::string without_prompts(std::string t)
{
    for (const char *prompt : {"(C:$", "(8:$"}) {
        for (size_t at; (at = t.find(prompt)) != std::string::npos;) {
            t.erase(at, 10);
        }
    }
    return t;
}

TEST_F(MonitorDriveSpace, CheckpointMemoryAndRegistersOfTheDrive)
{
    // Clearing $0300 by hand gives the last check its meaning: the loop at $C005 does not write
    // there, so $42 returns only if "r PC=c000" made the drive run its LDA and STA again. After
    // "dev 8:" plain addresses mean the drive.
    Result r = run_with_commands("break 8:c008\nx\nm 8:0300 0300\n> 8:0300 00\nd 8:c005 c008\ndev 8:\nr\n"
                                 "r PC=c000\nx\nm 0300 0300\nquit\n",
                                 args(true));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string t = without_prompts(from_banner(r.out));
    const std::string hit = "#1 (Break) .8:c008   4C 05 C0   JMP $C005\n\n** Monitor\n";
    EXPECT_NE(t.find("x\n" + hit + "m 8:0300 0300\n>8:0300  42 "), std::string::npos) << t;
    EXPECT_NE(t.find("d 8:c005 c008\n.8:c005   EE 01 03   INC $0301\n.8:c008   4C 05 C0   JMP $C005\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("dev 8:\nSetting default device to `Disk8'\nr\n  ADDR AC XR YR SP 01 NV-BDIZC\n.;c008 42 "),
              std::string::npos)
        << t;
    // The drive goes on from the new PC, through its ROM's fetch window.
    EXPECT_NE(t.find("r PC=c000\nx\n" + hit + "m 0300 0300\n>8:0300  42 "), std::string::npos) << t;
}

TEST_F(MonitorDriveSpace, BlockCommandsRefuseWhileTheDriveHoldsTheDisk)
{
    // Kept for the comparison after the run: refused commands must leave the image byte for byte
    // as it was.
    const std::string before = testenv_read_file(image);
    Result r = run_with_commands("bw 18 0 c000\nbr 18 0\n@N:OTHER,XY\nquit\n", args(true));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string t = without_prompts(from_banner(r.out));
    const std::string busy = "Disk is in use by the hardware-level drive.\n";
    EXPECT_EQ(t, "\n** Monitor\nbw 18 0 c000\n" + busy + "br 18 0\n" + busy + "@N:OTHER,XY\n" + busy + "quit\n");
    EXPECT_EQ(testenv_read_file(image), before);
    // The drive's own log names the unit.
    EXPECT_NE(testenv_read_file(testenv_dir() + "/c64run.log").find("Drive 8: Unit 8: D64 disk image attached"),
              std::string::npos);

    // Without -truedrive the same kind of read works, so the refusal belongs to the hardware-level
    // drive. This run is given the same log path, so the log has to be checked before it.
    r = run_with_commands("br 18 0 c000\nquit\n", args(false));
    EXPECT_NE(r.out.find("Read track 18 sector 0 into address $c000\n"), std::string::npos) << r.out;
}
