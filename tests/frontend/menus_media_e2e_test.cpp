// The attach menu end to end: c64run's PC keys autostart drive 8 and the
// program on the disk runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/testenv.h"

namespace {

// Runs the emulator through a shell and returns stdout and stderr as one string. The exit status
// is dropped, so callers judge a run by its text alone, and a pipe that cannot be opened gives "".
// The directory list is quoted because its ';' would otherwise end the shell command.
std::string run_c64run(const std::string &args)
{
    const std::string cmd = std::string(ZEKO_C64RUN) + " -logfile " + testenv_dir() +
                            "/c64run.log -directory '" + ZEKO_TEST_ROM_DIR + ";" +
                            ZEKO_DATA_DIR + "' " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// The line of a --dump for addr, or "".
std::string dump_line(const std::string &out, const std::string &addr)
{
    // With no newline after the match the count is still huge, and substr cuts it at the end of
    // out.
    const size_t at = out.find(addr + ":");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(MenusMediaC64run, AutostartDrive8RunsTheProgramOnTheDisk)
{
    testenv_init();
    const std::string dir = testenv_make_dir("e2e");
    // 10 SYS 2061, then LDA #$2A, STA $C000, RTS.
    const std::string prg = dir + "/marker.prg";
    // The length is given because the bytes contain NULs. The first two are the load address
    // $0801; the LDA lies 12 bytes into the program, at $080D, which is 2061.
    testenv_write_file(prg, std::string("\x01\x08\x0b\x08\x0a\x00\x9e"
                                        "2061\x00\x00\x00\xa9\x2a\x8d\x00\xc0\x60",
                                        20));
    const std::string disk = dir + "/marker.d64";
    const std::string cmd = "cc1541 -q -n 'marker' -i zk -f marker -w " + prg + " " + disk +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Esc, A (Attach Image), D (Autostart Drive #8).
    const std::string keys = dir + "/keys.txt";
    testenv_write_file(keys, "20 press 01\n21 release 01\n22 press 1e\n23 release 1e\n"
                             "24 press 20\n25 release 20\n");
    // The same disk without keys is the control: attaching it with -8 must not put $2A there.
    const std::string without = run_c64run("-8 " + disk + " --frames 900 --dump C000:1");
    EXPECT_EQ(dump_line(without, "C000").find("2A"), std::string::npos) << without;
    const std::string out =
        run_c64run("-8 " + disk + " --keys " + keys + " --frames 900 --dump C000:1");
    EXPECT_NE(dump_line(out, "C000").find("2A"), std::string::npos) << out;
}

}  // namespace
