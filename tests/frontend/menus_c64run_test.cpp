// A menu action end to end: c64run's PC keys open the main menu, change a
// setting and leave; the emulation goes on and the next visit shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/testenv.h"

namespace {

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

// The row of the text screen that holds text, or "".
std::string row_with(const std::string &screen, const std::string &text)
{
    const size_t at = screen.find(text);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = screen.rfind('\n', at) + 1;
    return screen.substr(start, screen.find('\n', at) - start);
}

TEST(MenusC64run, WarpModeToggledInTheMenuAndShownOnTheNextVisit)
{
    testenv_init();
    // Esc, O (Other Settings), W (warp), Tab (close all); later Esc, O again.
    const std::string script = testenv_dir() + "/keys.txt";
    testenv_write_file(script,
                       "20 press 01\n21 release 01\n22 press 18\n23 release 18\n"
                       "24 press 11\n25 release 11\n26 press 0f\n27 release 0f\n"
                       "100 press 01\n101 release 01\n102 press 18\n103 release 18\n");
    const std::string out = run_c64run("--keys " + script + " --frames 400 --text-screen");
    const std::string row = row_with(out, "Enable Warp Mode:");
    ASSERT_FALSE(row.empty()) << out;
    EXPECT_NE(row.find("On"), std::string::npos) << row;
    EXPECT_NE(out.find("Other Settings"), std::string::npos) << out;
}

// Alt+M opens the main menu's monitor item; leaving the monitor ("x" from the
// command file at the start, and at once for every later entry) lets the
// machine run on to the end of the run.
TEST(MenusC64run, AltMReachesTheMonitorThroughTheMenuAndTheRunGoesOn)
{
    testenv_init();
    const std::string keys = testenv_dir() + "/altm.txt";
    testenv_write_file(keys, "20 press 38\n20 press 32\n21 release 32\n21 release 38\n");
    const std::string commands = testenv_dir() + "/mon.txt";
    testenv_write_file(commands, "x\n");
    const std::string out = run_c64run("--monitor-commands " + commands + " --keys " + keys +
                                       " --frames 100 --regs");
    EXPECT_EQ(testenv_count(out, "** Monitor"), 2u) << out;
    const size_t regs = out.find("STOP=cycles");
    ASSERT_NE(regs, std::string::npos) << out;
    EXPECT_GT(regs, out.rfind("** Monitor")) << out;
}

}  // namespace
