// The monitor on the real machine: c64run reading a command file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <sys/wait.h>

#include "support/testenv.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// c64run with a command file of these lines.
Result run_with_commands(const std::string &commands, const std::string &args)
{
    const std::string file = testenv_dir() + "/commands.txt";
    testenv_write_file(file, commands);
    const std::string cmd = std::string(ZEKO_C64RUN) + " -logfile " + testenv_dir() + "/c64run.log " + args +
                            " --monitor-commands " + file + " 2>&1";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string test_roms()
{
    return std::string("-directory '") + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "'";
}

std::string from_banner(const std::string &out)
{
    const size_t at = out.find("\n** Monitor\n");
    return at == std::string::npos ? out : out.substr(at);
}

}  // namespace

TEST(MonitorC64Run, CommandFileRunsBeforeTheFirstInstructionAndQuitEndsWithTheReports)
{
    Result r = run_with_commands("~ 10\n\nhelp m \nquit\nx\n", test_roms() + " --cycles 1000 --dump 0000:2 --regs");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string t = from_banner(r.out);
    const size_t prompt_end = t.find(") ");
    ASSERT_NE(prompt_end, std::string::npos) << r.out;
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
    Result r = run_with_commands("x\ng 1001\n", flat);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(from_banner(r.out), "\n** Monitor\n(C:$1000) x\n(C:$1000) \n** Monitor\n(C:$1000) g 1001\n(C:$1000) "
                                  "PC=1002 A=00 X=00 Y=00 SP=00 P=22 CLK=5 STOP=stuck\n")
        << r.out;

    r = run_with_commands("x\n", flat);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("STOP=jam"), std::string::npos) << r.out;
}
