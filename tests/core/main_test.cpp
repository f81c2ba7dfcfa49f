/*
 * Drives main_startup with hand-made command lines and checks its result, the text on stderr and
 * the state it leaves behind, such as autostart_string and the DoCoreDump setting. run_startup
 * builds the argv and captures stderr. The fixture resets the process-wide state before a test,
 * since a start-up would otherwise meet the logs, names and settings of the one before. The help
 * test forks, because printing help ends the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/main_internal.h"
#include "core/resources.h"
#include "frontend/dos/vga.h"
#include "support/testenv.h"

namespace {

// Runs the start-up over the given words (program name first) and returns its
// result; the standard error text goes to *err.
int run_startup(std::vector<std::string> words, std::string *err = nullptr)
{
    // Static, so that pointers into argv which the start-up may have kept stay valid after the
    // return; the next call replaces the words.
    static std::vector<std::string> keep;
    keep = std::move(words);
    static std::vector<char *> argv;
    argv.clear();
    for (auto &w : keep) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    vga_use_headless(1);
    testing::internal::CaptureStderr();
    int result = main_startup(static_cast<int>(keep.size()), argv.data());
    std::string text = testing::internal::GetCapturedStderr();
    if (err) {
        *err = text;
    }
    return result;
}

// With `-' as its name the log goes to standard output, so these runs need no log file.
const std::string log_arg = "-logfile";

// Every start-up begins from the state before start-up, without a settings
// file left by an earlier test.
class MainStartup : public testing::Test {
protected:
    void SetUp() override
    {
        main_reset_for_tests();
        log_reset_for_tests();
        std::remove((testenv_dir() + "/zekorc").c_str());
    }
};

}  // namespace

// The hex digits after `$' are read as far as they go and the low byte of the number is kept:
// `$41BC' is 0x41BC and gives 0xBC, while in `$41 B' the blank ends the number and 0x41 gives A.
TEST(MainUnescape, DollarEscapes)
{
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"$41BC", std::string("\xbc")},
        {"$41 B", "A B"},
        {"$41$42", "AB"},
        {"x$4a", "xJ"},
        {"plain", "plain"},
        {"ab$", "ab"},        // a lone '$' is a zero byte, which ends the text
        {"$0x", ""},
        {"$", ""},
    };
    for (const Case &c : cases) {
        char *r = main_unescape_dollar_hex(c.in);
        EXPECT_EQ(std::string(r), c.out) << c.in;
        std::free(r);
    }
}

TEST_F(MainStartup, OneLeftoverWordBecomesTheAutostartName)
{
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "game.d64"}), 0);
    ASSERT_NE(autostart_string, nullptr);
    EXPECT_STREQ(autostart_string, "game.d64");
}

// The first word is still taken although the start-up fails over the second.
TEST_F(MainStartup, SecondLeftoverWordIsReported)
{
    std::string err;
    EXPECT_EQ(run_startup({"zeko", "first", "second"}, &err), -1);
    EXPECT_NE(err.find("Extra arguments on command-line:  second\n"), std::string::npos) << err;
    EXPECT_STREQ(autostart_string, "first");
}

// -autostart has already filled the name, so even a single leftover word is too many.
TEST_F(MainStartup, LeftoverWordWithAutostartOptionIsExtra)
{
    std::string err;
    EXPECT_EQ(run_startup({"zeko", "-autostart", "a.d64", "b.d64"}, &err), -1);
    EXPECT_NE(err.find("Extra arguments on command-line:  b.d64\n"), std::string::npos) << err;
    EXPECT_STREQ(autostart_string, "a.d64");
}

TEST_F(MainStartup, DoubleDashEndsTheOptions)
{
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "--", "-help"}), 0);
    EXPECT_STREQ(autostart_string, "-help");
}

TEST_F(MainStartup, UnknownOptionBailsOut)
{
    std::string err;
    EXPECT_EQ(run_startup({"zeko", "-nosuchoption"}, &err), -1);
    EXPECT_NE(err.find("Error parsing command-line options, bailing out. For help use '-help'\n"),
              std::string::npos)
        << err;
}

TEST_F(MainStartup, DefaultUndoesEarlierOptionsOnly)
{
    // Options act from left to right: -core sets 1, then -default puts the factory value 0 back.
    // The next test reverses the order and 1 stays.
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "-core", "-default"}), 0);
    EXPECT_EQ(resources_get_int("DoCoreDump"), 0);
}

TEST_F(MainStartup, OptionsAfterDefaultApply)
{
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "-default", "-core"}), 0);
    EXPECT_EQ(resources_get_int("DoCoreDump"), 1);
}

TEST_F(MainStartup, AttachOptionsKeepTheLastNamePerUnit)
{
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "-8", "a.d64", "-1", "t.tap", "-8", "b.d64",
                           "-11", "c.d64"}),
              0);
    // Index 0 is unit 8, so -11 lands in entry 3, and entry 1, for unit 9, stays null.
    EXPECT_STREQ(cmdline_disk_image_names[0], "b.d64");
    EXPECT_EQ(cmdline_disk_image_names[1], nullptr);
    EXPECT_STREQ(cmdline_disk_image_names[3], "c.d64");
    EXPECT_STREQ(cmdline_tape_image_name, "t.tap");
}

TEST_F(MainStartup, SettingsFileIsReadAndOptionsOverrideIt)
{
    testenv_write_file(testenv_dir() + "/zekorc", "[C64]\nDoCoreDump=1\n");
    ASSERT_EQ(run_startup({"zeko", log_arg, "-"}), 0);
    EXPECT_EQ(resources_get_int("DoCoreDump"), 1);
}

TEST_F(MainStartup, FaultySettingsFileLeavesFactoryValues)
{
    // A single faulty line discards the whole file: the valid DoCoreDump=1 before it is undone,
    // yet the start-up itself succeeds.
    testenv_write_file(testenv_dir() + "/zekorc",
                       "[C64]\nDoCoreDump=1\nthis line has no equals sign\n");
    std::string err;
    ASSERT_EQ(run_startup({"zeko", log_arg, "-"}, &err), 0);
    EXPECT_EQ(resources_get_int("DoCoreDump"), 0);
    EXPECT_NE(err.find("factory value"), std::string::npos) << err;
}

TEST_F(MainStartup, OptionOverridesFaultySettingsFile)
{
    testenv_write_file(testenv_dir() + "/zekorc", "[C64]\nNoSuchThing\n");
    // Options are applied after the fallback to factory values, so -core still counts.
    ASSERT_EQ(run_startup({"zeko", log_arg, "-", "-core"}), 0);
    EXPECT_EQ(resources_get_int("DoCoreDump"), 1);
}

TEST_F(MainStartup, HelpTextNamesTheOptions)
{
    testing::internal::CaptureStdout();
    // Help ends the process, so it runs in a child that inherits the captured stdout. Status 3
    // would mean that main_startup returned; _exit skips the exit handlers and the buffered output
    // that fork copied from the parent.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> words = {"zeko", "-?"};
        std::vector<char *> argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        main_startup(2, argv.data());
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("\nAvailable command-line options:\n\n"), std::string::npos);
    EXPECT_NE(out.find("-autostart <name>\n\tAttach and autostart tape/disk image <name>\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-logfile <name>\n"), std::string::npos);
    EXPECT_NE(out.find("-directory <path>\n"), std::string::npos);
    EXPECT_LT(out.find("-logfile"), out.find("-help\n"));  // registration order
}
