/*
 * Exercises the sysdep_* functions against real directories, environment variables, child
 * processes and signals. Most path tests run start_as(), change the environment or the program
 * directory, and only then ask for a name, because names are cached once built. The environment,
 * the current directory, the log target and the signal state belong to the whole process, so the
 * fixture and the tests put much of it back for the next test. Spawn tests go mostly through
 * run_sh() and compare exit status, output files and descriptors. Tests that must end a process
 * use death tests, whose child agrees with its parent on paths through environment variables.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"
#include "support/testenv.h"

namespace {

// Turns a malloc'ed result into a std::string and frees it, so a call can stand directly inside an
// expectation. Takes ownership of s. A null result becomes "<null>", which then shows up as a
// readable mismatch instead of a crash.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    std::free(s);
    return r;
}

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Resolves symbolic links, so that expected paths match results which come back resolved even when
// the test directory itself is reached through a link. Gives an empty string when the path cannot
// be resolved.
std::string real(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    std::string s = r != nullptr ? r : "";
    std::free(r);
    return s;
}

// Uses lstat(), which does not follow links: a symbolic link counts as existing even when its
// target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory without "." and "..", in the order readdir() gives them. A directory that
// cannot be opened gives the same empty list as an empty one.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// A value fixed by the parent of a death test: the child runs the test body
// again in a fresh process and must see the parent's value, not its own.
std::string parent_value(const char *variable, const std::string &value)
{
    // The last argument 0 keeps a value that is already set. The parent's first call sets the
    // variable, the child inherits it, and the same call in the child leaves it alone and returns
    // the parent's value.
    setenv(variable, value.c_str(), 0);
    return std::getenv(variable);
}

// A directory of the parent process (see parent_value).
std::string parent_dir(const char *variable, const char *name)
{
    // Looks before making anything: testenv_make_dir() must not run when the name is already
    // known, or the child would make a directory that nobody uses. A later test in the same
    // process that names the same variable also gets the first directory back.
    if (const char *known = std::getenv(variable)) {
        return known;
    }
    return parent_value(variable, testenv_make_dir(name));
}

// The child of a death test makes a test directory of its own under TMPDIR,
// which stays when it ends without the exit handlers: keep it in ours.
void contain_death_test_children()
{
    // Has to run before the death test starts its child, because the child takes TMPDIR from the
    // environment it inherits.
    setenv("TMPDIR", parent_dir("ZEKO_TEST_CHILDREN", "children").c_str(), 1);
}

// Keeps tests apart although they share one process: what a test does to ZEKO_HOME,
// XDG_CONFIG_HOME, the boot path and the sysdep and log state is undone in TearDown(). Other
// variables, such as PATH or HOME, are left to the test that changes them.
class Sysdep : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char *xdg = std::getenv("XDG_CONFIG_HOME")) {
            saved_xdg = xdg;
        }
        std::filesystem::remove_all(config_home());  // left by an earlier test
    }

    void TearDown() override
    {
        sysdep_reset_for_tests();
        log_reset_for_tests();
        setenv("ZEKO_HOME", testenv_dir().c_str(), 1);
        if (saved_xdg) {
            setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        // Leaves the test directory as the boot path override, so a test that does not call
        // start_as() finds its default files there.
        sysdep_set_boot_path_for_tests(testenv_dir().c_str());
    }

    // The program path decides the names (no override); the user's files
    // go below config_home().
    void start_as(const char *argv0)
    {
        // ZEKO_HOME and the boot path override both take precedence over the program path, so both
        // have to go before argv[0] can decide. Passing null to sysdep_set_boot_path_for_tests()
        // also drops names cached by an earlier start, which is what lets a test call start_as()
        // in a loop. A test that wants ZEKO_HOME or another XDG_CONFIG_HOME sets it after this
        // call.
        unsetenv("ZEKO_HOME");
        setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        sysdep_set_boot_path_for_tests(nullptr);
        char *argv[] = {const_cast<char *>(argv0), nullptr};
        ASSERT_EQ(sysdep_startup(1, argv), 0);
    }

    static std::string config_home() { return testenv_dir() + "/xdg"; }
    static std::string config_dir() { return config_home() + "/zeko"; }

    // The log goes into a file of the test directory; returns its name.
    std::string log_to_file()
    {
        std::string name = testenv_dir() + "/test.log";
        FILE *f = std::fopen(name.c_str(), "w");
        // Unbuffered, so that a test can read the file back while the stream is still open.
        setvbuf(f, nullptr, _IONBF, 0);
        log_set_file(f);
        log_stream = f;
        return name;
    }

    FILE *log_stream = nullptr;
    // Empty when the variable was not set at all, which TearDown() has to tell apart from a
    // variable set to an empty text.
    std::optional<std::string> saved_xdg;
};

// --- names -------------------------------------------------------------------

TEST_F(Sysdep, NamesFollowTheProgramPath)
{
    ASSERT_EQ(chdir(testenv_dir().c_str()), 0);
    // Taken from getcwd() after the chdir() rather than from testenv_dir(), because the two can
    // differ when a link is on the way.
    const std::string start = cwd();
    // None of these directories exists, so the user's files go to the
    // configuration directory and "$$" holds both.
    const std::string user = config_dir() + "/C64;" + config_dir() + "/DRIVES";
    // The program name is the last path component up to its first dot: "/a.b/c.d.e" gives "c", and
    // the dot in the directory does not matter. The directory is kept as text: "../x/zeko.bin"
    // becomes start + "/../x" without being shortened. For "/zeko" the directory is "/", yet the
    // list holds "/C64" and not "//C64".
    struct Case {
        const char *argv0;
        const char *name;
        std::string program_dir;
        std::string pathlist;
    } cases[] = {
        {"/opt/EMU/RUN64.EXE", "RUN64", "/opt/EMU", "/opt/EMU/C64;/opt/EMU/DRIVES;" + user},
        {"/usr/games/zeko", "zeko", "/usr/games", "/usr/games/C64;/usr/games/DRIVES;" + user},
        {"/zeko", "zeko", "/", "/C64;/DRIVES;" + user},
        {"/a.b/c.d.e", "c", "/a.b", "/a.b/C64;/a.b/DRIVES;" + user},
        {"bin/zeko", "zeko", start + "/bin",
         start + "/bin/C64;" + start + "/bin/DRIVES;" + user},
        {"../x/zeko.bin", "zeko", start + "/../x",
         start + "/../x/C64;" + start + "/../x/DRIVES;" + user},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        start_as(c.argv0);
        EXPECT_STREQ(sysdep_program_name(), c.name);
        EXPECT_EQ(std::string(sysdep_program_dir()), c.program_dir);
        EXPECT_EQ(std::string(sysdep_boot_path()), config_dir());
        EXPECT_EQ(take(sysdep_default_resource_file_name()), config_dir() + "/zekorc");
        EXPECT_EQ(std::string(sysdep_default_sysfile_pathlist("C64")), c.pathlist);
    }
    // The start directory holds C64/ and is writable: a portable copy.
    testenv_make_dir("C64");
    // With C64/ present the boot path is the program directory itself, so the path list names the
    // C64 and DRIVES pair once instead of twice. The "./" of the program path leaves no trace in
    // the result.
    start_as("./zeko");
    EXPECT_EQ(std::string(sysdep_program_dir()), start);
    EXPECT_EQ(std::string(sysdep_boot_path()), start);
    EXPECT_EQ(take(sysdep_default_save_resource_file_name()), start + "/zekorc");
    EXPECT_EQ(std::string(sysdep_default_sysfile_pathlist("C64")),
              start + "/C64;" + start + "/DRIVES");
}

TEST_F(Sysdep, ProgramDirectoryStaysAfterAChangeOfDirectory)
{
    ASSERT_EQ(chdir(testenv_dir().c_str()), 0);
    const std::string start = cwd();
    start_as("bin/zeko");
    // A relative program path must be tied to the directory of the start. Resolved against the
    // current directory at the time of the query, it would give "/bin" here.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(std::string(sysdep_program_dir()), start + "/bin");
}

TEST_F(Sysdep, ProgramWithoutDirectoryLivesBesideTheExecutable)
{
    char exe[PATH_MAX];
    // readlink() writes no terminating zero. One byte of the buffer is held back so that exe[n] is
    // still inside it when the link fills the rest.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string dir(exe, std::strrchr(exe, '/'));
    start_as("zeko");
    EXPECT_STREQ(sysdep_program_name(), "zeko");
    EXPECT_EQ(std::string(sysdep_program_dir()), dir);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the list is left open, since it depends on whether the directory of the test
    // binary counts as a portable copy.
    EXPECT_EQ(std::string(sysdep_default_sysfile_pathlist("C64")).rfind(dir + "/C64;", 0), 0u);
}

// Where the settings file, the log and the ROM directories live.
TEST_F(Sysdep, BootPathTable)
{
    const std::string program = testenv_make_dir("prog");
    const std::string home = testenv_dir() + "/home";
    // The order of precedence: ZEKO_HOME wins whatever the directory looks like; without it the
    // program directory is taken only if it is writable and also holds C64/; in the remaining
    // cases the configuration directory is used.
    struct Case {
        bool zeko_home;
        bool writable;
        bool c64_dir;
        std::string boot;
    } cases[] = {
        {true, true, true, home},           {true, false, false, home},
        {true, true, false, home},          {false, true, true, program},
        {false, false, true, config_dir()}, {false, true, false, config_dir()},
        {false, false, false, config_dir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ZEKO_HOME " << c.zeko_home << ", writable "
                                        << c.writable << ", C64/ " << c.c64_dir);
        rmdir((program + "/C64").c_str());
        if (c.c64_dir) {
            ASSERT_EQ(mkdir((program + "/C64").c_str(), 0700), 0);
        }
        ASSERT_EQ(chmod(program.c_str(), c.writable ? 0700 : 0500), 0);
        start_as("/elsewhere/zeko");
        // Set after start_as(), which removes the variable. No name has been asked for since then,
        // so the new value still counts.
        if (c.zeko_home) {
            setenv("ZEKO_HOME", home.c_str(), 1);
        }
        // Replaces the "/elsewhere" of the start by the prepared directory, whose permissions and
        // contents the row describes.
        sysdep_set_program_dir_for_tests(program.c_str());

        EXPECT_EQ(std::string(sysdep_boot_path()), c.boot);
        EXPECT_EQ(take(sysdep_default_resource_file_name()), c.boot + "/zekorc");
        std::string pathlist = program + "/C64;" + program + "/DRIVES";
        // The directories below the program come first. The boot path adds its own pair only when
        // it is a different directory, so no directory is searched twice.
        if (c.boot != program) {
            pathlist += ";" + c.boot + "/C64;" + c.boot + "/DRIVES";
        }
        EXPECT_EQ(std::string(sysdep_default_sysfile_pathlist("C64")), pathlist);
        // Asking for the names makes no directory.
        EXPECT_FALSE(exists(config_home()));
    }
    // Gives back write permission, without which the contents of the directory could not be
    // removed.
    chmod(program.c_str(), 0700);
    sysdep_set_program_dir_for_tests(nullptr);
}

TEST_F(Sysdep, ConfigDirectoryIsMadeWhenAFileIsWritten)
{
    // An unset, an empty and a relative XDG_CONFIG_HOME lead to the same place,
    // $HOME/.config/zeko. Only an absolute value is used, with "/zeko" added.
    struct Case {
        const char *xdg;     // null: unset
        std::string dir;
    } cases[] = {
        {nullptr, testenv_dir() + "/user/.config/zeko"},
        {"", testenv_dir() + "/user/.config/zeko"},
        {"relative/dir", testenv_dir() + "/user/.config/zeko"},  // not absolute: ignored
        {nullptr, config_dir()},
    };
    const std::string xdg = config_home();
    // The table stores a plain pointer, so the last row is filled in from a named string that
    // lives as long as the loop. The c_str() of a temporary would dangle.
    cases[3].xdg = xdg.c_str();
    const char *saved_home = std::getenv("HOME");
    // Copied at once, because the setenv() calls in the loop may invalidate the pointer that
    // getenv() returned. After this, saved_home serves only to tell whether HOME was set.
    std::string home = saved_home != nullptr ? saved_home : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xdg != nullptr ? c.xdg : "unset");
        // Removes the home directory as well, so that opening the log has to make the whole chain
        // user/.config/zeko and not just its last part.
        std::filesystem::remove_all(testenv_dir() + "/user");
        std::filesystem::remove_all(config_home());
        start_as("/elsewhere/zeko");
        setenv("HOME", (testenv_dir() + "/user").c_str(), 1);
        if (c.xdg != nullptr) {
            // start_as() has set XDG_CONFIG_HOME to config_home(), so the value of the row has to
            // come after it and before the first question for a name.
            setenv("XDG_CONFIG_HOME", c.xdg, 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        sysdep_set_program_dir_for_tests("/elsewhere");
        EXPECT_EQ(std::string(sysdep_boot_path()), c.dir);
        EXPECT_FALSE(exists(c.dir));
        FILE *log = sysdep_open_default_log_file();
        ASSERT_NE(log, nullptr);
        std::fclose(log);
        EXPECT_TRUE(exists(c.dir + "/zeko.log"));
        struct stat st;
        ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The directory goes away again to show that asking for the save name makes it by itself,
        // unlike sysdep_default_resource_file_name(), which leaves the disk alone.
        std::filesystem::remove_all(c.dir);
        EXPECT_EQ(take(sysdep_default_save_resource_file_name()), c.dir + "/zekorc");
        EXPECT_TRUE(exists(c.dir));
    }
    if (saved_home != nullptr) {
        setenv("HOME", home.c_str(), 1);
    }
    sysdep_set_program_dir_for_tests(nullptr);
}

TEST_F(Sysdep, OverridesOfTheProgramDirectory)
{
    start_as("/opt/EMU/zeko");
    EXPECT_STREQ(sysdep_program_dir(), "/opt/EMU");
    EXPECT_EQ(std::string(sysdep_boot_path()), config_dir());

    // ZEKO_HOME moves the boot path but not the program directory, which is why the later path
    // list still begins with /opt/EMU.
    setenv("ZEKO_HOME", "/home/u/zeko", 1);
    sysdep_set_boot_path_for_tests(nullptr);  // forgets the cached names
    EXPECT_STREQ(sysdep_boot_path(), "/home/u/zeko");
    EXPECT_EQ(take(sysdep_default_resource_file_name()), "/home/u/zeko/zekorc");

    // The override beats ZEKO_HOME and replaces the program directory too. Its trailing slash is
    // returned as given but not doubled in joined names: "/t/" gives "/t/zekorc" and "/t/C64".
    sysdep_set_boot_path_for_tests("/t/");
    EXPECT_STREQ(sysdep_boot_path(), "/t/");
    EXPECT_STREQ(sysdep_program_dir(), "/t/");
    EXPECT_EQ(take(sysdep_default_resource_file_name()), "/t/zekorc");
    EXPECT_STREQ(sysdep_default_sysfile_pathlist("C64"), "/t/C64;/t/DRIVES");

    // Dropping the override brings back both ZEKO_HOME and the program directory of the start.
    sysdep_set_boot_path_for_tests(nullptr);
    EXPECT_STREQ(sysdep_boot_path(), "/home/u/zeko");
    EXPECT_STREQ(sysdep_default_sysfile_pathlist("C64"),
                 "/opt/EMU/C64;/opt/EMU/DRIVES;/home/u/zeko/C64;/home/u/zeko/DRIVES");
    unsetenv("ZEKO_HOME");
    sysdep_set_boot_path_for_tests(nullptr);
    EXPECT_EQ(std::string(sysdep_boot_path()), config_dir());
}

TEST_F(Sysdep, PathListIsBuiltForTheFirstMachine)
{
    start_as("/e/zeko");
    // "/e/" and the program directory "/e" are recognised as the same place despite the slash, so
    // the list holds one pair.
    setenv("ZEKO_HOME", "/e/", 1);
    EXPECT_STREQ(sysdep_default_sysfile_pathlist("C64"), "/e/C64;/e/DRIVES");
    // The list is cached by the first call, so the machine name given later has no effect until
    // the names are reset.
    EXPECT_STREQ(sysdep_default_sysfile_pathlist("VIC20"), "/e/C64;/e/DRIVES");
}

TEST_F(Sysdep, DefaultFilesLieInTheProgramDirectory)
{
    EXPECT_EQ(take(sysdep_default_resource_file_name()), testenv_dir() + "/zekorc");
    FILE *log = sysdep_open_default_log_file();
    ASSERT_NE(log, nullptr);
    std::fputs("line\n", log);
    std::fclose(log);
    EXPECT_EQ(testenv_read_file(testenv_dir() + "/zeko.log"), "line\n");

    // A directory set by the override is not made on demand, unlike the configuration directory:
    // the open fails and the caller gets null.
    sysdep_set_boot_path_for_tests((testenv_dir() + "/missing").c_str());
    EXPECT_EQ(sysdep_open_default_log_file(), nullptr);
}

TEST_F(Sysdep, PathIsRelative)
{
    // Only a leading "/" makes a path absolute. Drive letters, backslashes and "~" have no special
    // meaning, the empty path is relative, and null gives 0.
    struct Case {
        const char *path;
        int relative;
    } cases[] = {
        {nullptr, 0}, {"/bin", 0}, {"/", 0},    {"foo/bar", 1}, {"a:foo", 1},
        {"\\bin", 1}, {"", 1},     {"./x", 1}, {"~/x", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sysdep_path_is_relative(c.path), c.relative) << (c.path ? c.path : "null");
    }
}

TEST_F(Sysdep, ExpandPath)
{
    // Resolved, because the expected names are compared with paths from which links have been
    // removed.
    const std::string dir = real(testenv_make_dir("real"));
    testenv_write_file(dir + "/disk.d64", "x");
    ASSERT_EQ(symlink(dir.c_str(), (testenv_dir() + "/link").c_str()), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const std::string link = testenv_dir() + "/link";
    struct Case {
        std::string name;
        std::string expanded;
    } cases[] = {
        {link + "/disk.d64", dir + "/disk.d64"},          // through the link
        {link + "/./sub/../disk.d64", dir + "/disk.d64"},  // missing sub: left as given
        {link + "/new.d64", dir + "/new.d64"},             // not made yet
        {"disk.d64", dir + "/disk.d64"},                   // relative to the current directory
        {"new.d64", dir + "/new.d64"},
        {link, dir},
        {link + "/missing/new.d64", link + "/missing/new.d64"},  // illegal: a copy
        {"", ""},
    };
    // Overrides the table entry: "sub" does not exist, so the path cannot be resolved and comes
    // back unchanged. A missing last component alone is no obstacle: link + "/new.d64" still
    // becomes dir + "/new.d64".
    cases[1].expanded = cases[1].name;
    // The call returns 0 for each row, also when the path could not be resolved. The caller then
    // owns a plain copy, so success does not mean that the file exists.
    for (const Case &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(sysdep_expand_path(&out, c.name.c_str()), 0);
        EXPECT_EQ(take(out), c.expanded) << c.name;
    }
}

TEST_F(Sysdep, BackupNames)
{
    // The last extension of the file name is replaced by ".BAK", or ".BAK" is appended when there
    // is none. "a.tar.gz" loses only ".gz" and gives "a.tar.BAK". For "X.BAK" the replacement
    // would give the same name, so it is appended instead. The comparison is case-sensitive, so
    // "x.bak" becomes "x.BAK".
    struct Case {
        const char *name;
        const char *backup;
    } cases[] = {
        {"/emu/zekorc", "/emu/zekorc.BAK"},
        {"DISK.D64", "DISK.BAK"},
        {"/emu/DISK.D64", "/emu/DISK.BAK"},
        {"/a.b/zekorc", "/a.b/zekorc.BAK"},  // a dot in the directory is no extension
        {"a.tar.gz", "a.tar.BAK"},
        {".zekorc", ".zekorc.BAK"},          // hidden file without extension
        {"/emu/.zekorc", "/emu/.zekorc.BAK"},
        {"name.", "name.BAK"},
        {"X.BAK", "X.BAK.BAK"},              // never the name itself
        {"/emu/X.BAK", "/emu/X.BAK.BAK"},
        {"x.bak", "x.BAK"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(sysdep_make_backup_filename(c.name)), c.backup) << c.name;
    }
}

TEST_F(Sysdep, SmallTexts)
{
    const char *name = "a b/\"c\".d64";
    char *copy = sysdep_filename_parameter(name);
    // The result must be a separate allocation, since take() frees it while name is a string
    // literal. Spaces and quotes pass through without escaping.
    EXPECT_NE(copy, name);
    EXPECT_EQ(take(copy), name);
    EXPECT_EQ(take(sysdep_string_parameter("x y")), "x y");
    EXPECT_EQ(sysdep_default_log("dropped\n"), 0);

    testing::internal::CaptureStderr();
    // The return value counts the characters written: "value 42" and the newline make 9. The text
    // goes to standard error, not standard output.
    EXPECT_EQ(sysdep_printf("%s %d\n", "value", 42), 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 42\n");
}

TEST_F(Sysdep, StartDirectoryIsRestored)
{
    const std::string start = real(testenv_make_dir("start"));
    ASSERT_EQ(chdir(start.c_str()), 0);
    // The start-up records the current directory, so the chdir() to start has to come before it
    // and the one to "/" after it.
    start_as("/e/zeko");
    ASSERT_EQ(chdir("/"), 0);
    sysdep_restore_start_dir();
    EXPECT_EQ(cwd(), start);
}

TEST_F(Sysdep, HelpListsTheOptions)
{
    // The text for a parameter is shown only when the option takes one and has a text. "-logfile"
    // takes a value but has a null text, and "-warp" takes none, so its "<ignored>" does not
    // appear.
    const cmdline_option_t options[] = {
        {"-speed", SET_RESOURCE, 1, nullptr, 0, "Speed", 0, "<percent>", "Limit speed"},
        {"-logfile", SET_RESOURCE, 1, nullptr, 0, "LogFileName", 0, nullptr, "Log file"},
        {"-warp", SET_RESOURCE, 0, nullptr, 0, "WarpMode", 1, "<ignored>", "Enable warp"},
    };
    testing::internal::CaptureStdout();
    sysdep_cmdline_show_help(3, options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nAvailable command-line options:\n\n"
              "-speed <percent>\n\tLimit speed\n"
              "-logfile\n\tLog file\n"
              "-warp\n\tEnable warp\n"
              "\n");
}

TEST_F(Sysdep, MainExit)
{
    std::string log = log_to_file();
    testing::internal::CaptureStdout();
    // Returns to the caller instead of ending the process, so its effects can be checked here.
    main_exit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_NE(testenv_read_file(log).find("\nExiting..."), std::string::npos);
    struct sigaction action;
    // With a null new action, sigaction() only reports the current one and changes nothing.
    sigaction(SIGINT, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

// --- temporary files --------------------------------------------------------

TEST_F(Sysdep, TemporaryNamesAreFreshAndPrivate)
{
    const std::string base = real(testenv_make_dir("tmpbase"));
    setenv("TMPDIR", base.c_str(), 1);
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        // sysdep_tmpnam() gives just a name. Creating the file at once, as callers do, means that
        // a repeated name would fail the check on the next round.
        names.push_back(take(sysdep_tmpnam()));
        ASSERT_FALSE(exists(names.back()));
        testenv_write_file(names.back(), "taken");  // callers create the file
    }
    // The names lie in a private directory that sysdep makes below TMPDIR. Stripping the last
    // component of a name gives that directory, and stripping one more must give base.
    const std::string dir = names[0].substr(0, names[0].rfind('/'));
    EXPECT_EQ(dir.substr(0, dir.rfind('/')), base);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i].substr(0, dir.size() + 1), dir + "/");
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(names[i], names[j]);
        }
    }

    char *made = nullptr;
    int fd = sysdep_create_tmpfile(&made);
    ASSERT_GE(fd, 0);
    // take() frees the name, so it is copied before the later checks. The descriptor is a separate
    // resource and is closed by the caller.
    std::string made_name = take(made);
    ASSERT_EQ(stat(made_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(testenv_read_file(made_name), "abc");
    EXPECT_EQ(made_name.substr(0, dir.size() + 1), dir + "/");

    sysdep_reset_for_tests();  // removes the directory with its files
    EXPECT_FALSE(exists(dir));
}

TEST_F(Sysdep, TemporaryDirectoryFromTempOrTmp)
{
    const std::string temp = real(testenv_make_dir("temp"));
    const std::string tmp = real(testenv_make_dir("tmp"));
    unsetenv("TMPDIR");
    setenv("temp", temp.c_str(), 1);
    setenv("tmp", tmp.c_str(), 1);
    std::string name = take(sysdep_tmpnam());
    EXPECT_EQ(name.compare(0, temp.size() + 1, temp + "/"), 0) << name;

    // Removes the private directory chosen so far, so that the next name has to pick its base
    // again from the changed environment.
    sysdep_reset_for_tests();
    unsetenv("temp");
    name = take(sysdep_tmpnam());
    EXPECT_EQ(name.compare(0, tmp.size() + 1, tmp + "/"), 0) << name;

    sysdep_reset_for_tests();
    setenv("tmp", (tmp + "/missing").c_str(), 1);  // unusable: /tmp instead
    name = take(sysdep_tmpnam());
    EXPECT_EQ(name.compare(0, 5, "/tmp/"), 0) << name;
}

// Global because a handler registered with atexit() takes no arguments.
std::string tmp_file_at_exit;

void report_tmp_file_at_exit()
{
    if (access(tmp_file_at_exit.c_str(), F_OK) == 0) {
        std::fprintf(stderr, "still there: %s\n", tmp_file_at_exit.c_str());
    }
}

void make_tmp_files_and_exit(const std::string &base)
{
    setenv("TMPDIR", base.c_str(), 1);
    char *argv[] = {const_cast<char *>("/e/zeko"), nullptr};
    sysdep_startup(1, argv);
    // Handlers run in reverse order of registration. This one is registered after the start-up and
    // so runs before the clean-up registered there, and must still find the file. If the clean-up
    // were registered at the first temporary name instead, it would run first, nothing would be
    // printed and the death test would fail.
    std::atexit(report_tmp_file_at_exit);  // as main_exit, after the start-up
    tmp_file_at_exit = take(sysdep_tmpnam());
    testenv_write_file(tmp_file_at_exit, "x");
    char *other = nullptr;
    close(sysdep_create_tmpfile(&other));
    std::free(other);
    std::exit(0);
}

TEST_F(Sysdep, TemporaryFilesAreRemovedAtExit)
{
    // Parent and child must mean the same directory: the child fills it and the parent looks into
    // it afterwards.
    const std::string base = parent_dir("ZEKO_TEST_TMPBASE", "tmpbase");
    contain_death_test_children();
    EXPECT_EXIT(make_tmp_files_and_exit(base), testing::ExitedWithCode(0),
                "still there: .*/zeko-");
    EXPECT_TRUE(entries(base).empty());
}

// --- running programs -------------------------------------------------------

struct fd_identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const fd_identity &) const = default;
};

fd_identity identify(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // A closed descriptor gets a fixed value, so two closed ones compare equal.
        return {0, 0};
    }
    return {st.st_dev, st.st_ino};
}

// The count includes the descriptor that opendir() itself holds while reading. It is the same one
// extra each time, so two counts can be compared with each other.
size_t open_descriptors()
{
    return entries("/proc/self/fd").size();
}

// Runs a script in the shell and returns what sysdep_spawn() returns. An empty name means that the
// output is not redirected, and is passed on as null.
int run_sh(const char *script, const std::string &out, const std::string &err)
{
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script),
                    nullptr};
    return sysdep_spawn("/bin/sh", argv, out.empty() ? nullptr : out.c_str(),
                        err.empty() ? nullptr : err.c_str());
}

TEST_F(Sysdep, SpawnRedirectsAndReturnsTheExitStatus)
{
    const std::string out = testenv_dir() + "/out";
    const std::string err = testenv_dir() + "/err";
    // Longer than the new output, so that leftovers would show if the file were not truncated.
    testenv_write_file(out, "old contents that are longer\n");
    const fd_identity fd1 = identify(1), fd2 = identify(2);
    const size_t fds = open_descriptors();

    EXPECT_EQ(run_sh("echo to-out; echo to-err >&2; exit 3", out, err), 3);
    EXPECT_EQ(testenv_read_file(out), "to-out\n");
    EXPECT_EQ(testenv_read_file(err), "to-err\n");
    EXPECT_EQ(identify(1), fd1);
    EXPECT_EQ(identify(2), fd2);
    EXPECT_EQ(open_descriptors(), fds);

    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // Only the output asked for is redirected.
    EXPECT_EQ(run_sh("echo second", out, ""), 0);
    EXPECT_EQ(testenv_read_file(out), "second\n");
    EXPECT_EQ(testenv_read_file(err), "to-err\n");
}

TEST_F(Sysdep, SpawnExitStatuses)
{
    // Exit statuses 0 to 255 come through unchanged, even 127, which shells use for a command they
    // cannot find. The value -1 lies outside that range and stands for a program that did not end
    // normally or could not be run.
    struct Case {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 127", 127},  // the program's own status
        {"exit 255", 255},
        {"kill -9 $$", -1},  // ended by a signal
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_sh(c.script, "", ""), c.status) << c.script;
    }
}

TEST_F(Sysdep, SpawnSearchesThePath)
{
    const std::string out = testenv_dir() + "/out";
    char *argv[] = {const_cast<char *>("echo"), const_cast<char *>("a b"),
                    const_cast<char *>("$HOME"), nullptr};
    EXPECT_EQ(sysdep_spawn("echo", argv, out.c_str(), nullptr), 0);
    EXPECT_EQ(testenv_read_file(out), "a b $HOME\n");  // no shell in between

    EXPECT_EQ(sysdep_spawn("zeko-no-such-program", argv, nullptr, nullptr), -1);
    EXPECT_EQ(sysdep_spawn("/bin/sh", nullptr, nullptr, nullptr), 0);  // argv[0] only
}

// A shell script at path that prints its own name.
void make_tool(const std::string &path, const std::string &name)
{
    testenv_write_file(path, "#!/bin/sh\necho " + name + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST_F(Sysdep, SpawnFindsOurOwnToolsBesideTheProgramFirst)
{
    const std::string log = log_to_file();
    const std::string out = testenv_dir() + "/out";
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // For the project's own tools the order is beside the program, then its tools/ directory, then
    // PATH. "zeko-other" is present in all three places and still runs from PATH, so a name that
    // is not known as a tool skips the first two.
    struct Case {
        const char *program;
        bool beside;
        bool in_tools;
        bool on_path;
        const char *runs;  // null: not found
    } cases[] = {
        {"kalvo", true, true, true, "beside"},
        {"kalvo", false, true, true, "tools"},
        {"kalvo", false, false, true, "path"},
        {"64tzxtap", true, false, true, "beside"},
        {"64tzxtap", false, true, false, "tools"},
        {"zeko-other", true, true, true, "path"},  // not one of ours: PATH only
        {"kalvo", false, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " beside " << c.beside << ", tools/ "
                                        << c.in_tools << ", PATH " << c.on_path);
        const std::string program = testenv_make_dir("prog");
        const std::string path_dir = testenv_make_dir("bin");
        // Fails if tools/ is already there, so each round relies on testenv_make_dir() handing
        // back the directory without the contents of the round before.
        ASSERT_EQ(mkdir((program + "/tools").c_str(), 0700), 0);
        if (c.beside) {
            make_tool(program + "/" + c.program, "beside");
        }
        if (c.in_tools) {
            make_tool(program + "/tools/" + c.program, "tools");
        }
        if (c.on_path) {
            make_tool(path_dir + "/" + c.program, "path");
        }
        sysdep_set_program_dir_for_tests(program.c_str());
        setenv("PATH", (path_dir + ":/bin:/usr/bin").c_str(), 1);
        char *argv[] = {const_cast<char *>(c.program), nullptr};
        int status = sysdep_spawn(c.program, argv, out.c_str(), nullptr);
        // Put back before the expectations, so that a failed one cannot leave the changed PATH
        // behind.
        setenv("PATH", saved_path.c_str(), 1);
        if (c.runs != nullptr) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(testenv_read_file(out), std::string(c.runs) + "\n");
        } else {
            EXPECT_EQ(status, -1);
        }
    }
    sysdep_set_program_dir_for_tests(nullptr);
}

TEST_F(Sysdep, SpawnReportsAMissingProgramOnce)
{
    const std::string log = log_to_file();
    sysdep_set_program_dir_for_tests(testenv_make_dir("prog").c_str());
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // An empty directory as the whole PATH makes sure that gzip is missing too, whatever is
    // installed on the machine.
    setenv("PATH", testenv_make_dir("empty").c_str(), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sysdep_spawn("kalvo", nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(sysdep_spawn("gzip", nullptr, nullptr, nullptr), -1);
    }
    setenv("PATH", saved_path.c_str(), 1);
    const std::string text = testenv_read_file(log);
    for (const char *name : {"kalvo", "gzip"}) {
        const std::string message = std::string("Cannot find the program `") + name + "'";
        size_t first = text.find(message);
        EXPECT_NE(first, std::string::npos) << text;
        // Searching again from just behind the first match shows that three failed attempts for
        // each program left one message, not three.
        EXPECT_EQ(text.find(message, first + 1), std::string::npos) << text;
    }
    sysdep_set_program_dir_for_tests(nullptr);
}

TEST_F(Sysdep, SpawnWithoutNamesWritesToOurOutput)
{
    const std::string captured = testenv_dir() + "/captured";
    // Text still buffered in stdout would otherwise be written into the captured file once
    // descriptor 1 has been switched.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    int status = run_sh("echo inherited", "", "");
    // Restored before the expectations, so that their messages reach the real output and not the
    // captured file.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testenv_read_file(captured), "inherited\n");
}

TEST_F(Sysdep, SpawnWithAnOutputFileInAMissingDirectory)
{
    const std::string log = log_to_file();
    const std::string missing = testenv_dir() + "/missing/file";
    const std::string ok = testenv_dir() + "/ok";
    const std::string marker = testenv_dir() + "/ran";
    // The script leaves a trace on disk, which proves that the program was not started at all when
    // an output file could not be opened.
    const std::string script = "touch '" + marker + "'";
    const fd_identity fd1 = identify(1), fd2 = identify(2);
    const size_t fds = open_descriptors();
    // Covers a failure of either output, with and without the other one redirected. In the first
    // two rows one file can be opened, so its descriptor has to be closed again on the error path.
    struct Case {
        std::string out;
        std::string err;
    } cases[] = {{missing, ok}, {ok, missing}, {missing, ""}, {"", missing}};
    for (const Case &c : cases) {
        EXPECT_EQ(run_sh(script.c_str(), c.out, c.err), -1);
        EXPECT_FALSE(exists(marker));
        EXPECT_EQ(identify(1), fd1);
        EXPECT_EQ(identify(2), fd2);
        EXPECT_EQ(open_descriptors(), fds);
    }
    EXPECT_NE(testenv_read_file(log).find("open(\"" + missing
                                          + "\") failed: No such file or directory."),
              std::string::npos)
        << testenv_read_file(log);
    // Counter-check: the same script with usable files does make the marker, so its absence above
    // means something.
    EXPECT_EQ(run_sh(script.c_str(), ok, ok), 0);
    EXPECT_TRUE(exists(marker));
}

// --- signals ----------------------------------------------------------------

void write_marker_at_exit()
{
    if (const char *name = std::getenv("ZEKO_TEST_MARKER")) {
        testenv_write_file(name, "exit handlers ran");
    }
}

TEST_F(Sysdep, FatalSignalEndsAtOnce)
{
    const std::string dir = parent_dir("ZEKO_TEST_PARENT_DIR", "parent");
    const std::string marker = dir + "/marker";
    const std::string log = dir + "/log";
    setenv("ZEKO_TEST_MARKER", marker.c_str(), 1);
    contain_death_test_children();
    const int signals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGABRT};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        // Removes the log of the signal before, so that the text compared below comes from this
        // round.
        std::remove(log.c_str());
        // The message is expected twice, on standard error and in the log descriptor. The status
        // 255 tells the handled signal from the std::exit(0) at the end, which would be reached if
        // raise() returned.
        EXPECT_EXIT(
            {
                sysdep_setup_signals(0);
                sysdep_set_log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
                std::atexit(write_marker_at_exit);
                raise(sig);
                std::exit(0);
            },
            testing::ExitedWithCode(255), "Received signal " + std::to_string(sig) + "\\.");
        EXPECT_FALSE(exists(marker));
        EXPECT_EQ(testenv_read_file(log), "Received signal " + std::to_string(sig) + ".\n");
    }
}

TEST_F(Sysdep, CoreDumpSettingKeepsTheDefaultActions)
{
    contain_death_test_children();
    EXPECT_EXIT(
        {
            struct rlimit no_core = {};
            setrlimit(RLIMIT_CORE, &no_core);
            sysdep_setup_signals(0);
            sysdep_setup_signals(1);
            raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "");
}

TEST_F(Sysdep, HangupQuitAndPipeAskForAnOrderlyExitAsTerminationDoes)
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(sig);
        // The first request is the one that is kept, so without a reset the next round would still
        // report the signal of the round before.
        sysdep_reset_for_tests();
        sysdep_setup_signals(0);
        raise(sig);
        EXPECT_EQ(sysdep_exit_requested(), sig);
    }
    // the core-dump setting changes only the faults
    sysdep_reset_for_tests();
    sysdep_setup_signals(1);
    raise(SIGHUP);
    EXPECT_EQ(sysdep_exit_requested(), SIGHUP);
}

TEST_F(Sysdep, WritingIntoAClosedPipeOnlyFails)
{
    // from the start-up on, before the other signals are set up
    char arg0[] = "zeko";
    char *argv[] = {arg0, nullptr};
    for (bool full_setup : {false, true}) {
        SCOPED_TRACE(full_setup ? "after the set-up" : "after the start-up");
        // Goes back to a clean state, so that the second round builds on its own start-up and not
        // on what the first one left.
        sysdep_reset_for_tests();
        ASSERT_EQ(sysdep_startup(1, argv), 0);
        if (full_setup) {
            sysdep_setup_signals(0);
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // With no reader left, a write fails with EPIPE. Under the default action of SIGPIPE the
        // process would be killed before write() could return.
        close(fds[0]);
        for (int i = 0; i < 3; i++) {
            // Cleared before each write, so that an EPIPE left by the round before cannot satisfy
            // the check.
            errno = 0;
            EXPECT_EQ(write(fds[1], "x", 1), -1);
            EXPECT_EQ(errno, EPIPE);
        }
        close(fds[1]);
        EXPECT_EQ(sysdep_exit_requested(), 0);
    }
}

TEST_F(Sysdep, TerminationAsksForAnOrderlyExit)
{
    sysdep_setup_signals(0);
    EXPECT_EQ(sysdep_exit_requested(), 0);
    raise(SIGINT);  // ignored outside console mode
    EXPECT_EQ(sysdep_exit_requested(), 0);
    raise(SIGTERM);
    // More than a check: asking marks the request as heard, and that is why the second SIGTERM
    // below is harmless. Two signals without a question in between end the process, as
    // SecondTerminationUnheardEndsAtOnce shows.
    EXPECT_EQ(sysdep_exit_requested(), SIGTERM);
    raise(SIGTERM);  // the exit is under way: nothing more happens
    EXPECT_EQ(sysdep_exit_requested(), SIGTERM);
}

TEST_F(Sysdep, InterruptAsksForAnExitInConsoleMode)
{
    sysdep_set_console_mode(1);
    sysdep_setup_signals(0);
    raise(SIGINT);
    raise(SIGTERM);  // another kind counts as a first request
    // The first request stays on record although SIGTERM came later. Since the two signals differ,
    // the second does not count as a repetition and does not end the process.
    EXPECT_EQ(sysdep_exit_requested(), SIGINT);
    sysdep_reset_for_tests();

    sysdep_setup_signals(0);
    sysdep_set_console_mode(1);  // also after the set-up
    raise(SIGINT);
    EXPECT_EQ(sysdep_exit_requested(), SIGINT);
}

TEST_F(Sysdep, SecondTerminationUnheardEndsAtOnce)
{
    const std::string base = parent_dir("ZEKO_TEST_TMPBASE", "tmpbase");
    // The marker lies next to base and not inside it, so the check that base is empty sees
    // temporary files only.
    setenv("ZEKO_TEST_MARKER", (base + "-marker").c_str(), 1);
    contain_death_test_children();
    EXPECT_EXIT(
        {
            setenv("TMPDIR", base.c_str(), 1);
            sysdep_setup_signals(0);
            std::atexit(write_marker_at_exit);
            testenv_write_file(take(sysdep_tmpnam()), "x");
            testenv_write_file(take(sysdep_tmpnam()), "y");
            raise(SIGTERM);
            raise(SIGTERM);
            std::exit(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
    // The temporary files are gone although no exit handler ran, so the path that ends the process
    // at once has to remove them itself.
    EXPECT_TRUE(entries(base).empty());
    EXPECT_FALSE(exists(base + "-marker"));

    sysdep_set_console_mode(1);
    EXPECT_EXIT(
        {
            sysdep_setup_signals(0);
            raise(SIGINT);
            raise(SIGINT);
            std::exit(0);
        },
        testing::ExitedWithCode(128 + SIGINT), "");
}

TEST_F(Sysdep, MainExitStopsFurtherRequests)
{
    sysdep_set_console_mode(1);
    sysdep_setup_signals(0);
    testing::internal::CaptureStdout();
    main_exit();
    testing::internal::GetCapturedStdout();
    // Two in a row would end the process with status 143 if the handlers were still active.
    // Getting past these lines is part of the test.
    raise(SIGTERM);
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(sysdep_exit_requested(), 0);
}

}  // namespace
