/*
 * Checks how system files are found, opened and loaded, working on real files in a test directory.
 * The fixture brings up the log, the resources and the sysfile module in that order and changes
 * into a work directory, so that relative names resolve somewhere other than the program's
 * directory. Its tests mostly set the Directory resource or create files, call the sysfile
 * functions, and compare the returned codes, paths, bytes and log text. The Findpath and
 * UtilFopenRegular tests call the lower-level functions directly, without the fixture. Paths
 * handed back by a lookup belong to the caller, who frees them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/findpath.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "core/util.h"
#include "support/deadline.h"
#include "support/testenv.h"
#include "video/palette.h"

namespace {

// The program's directory is the test directory; the current directory is a
// separate "work" directory below it.
class SysfileTest : public testing::Test {
protected:
    void SetUp() override {
        home = testenv_dir();
        testenv_make_dir("C64");
        testenv_make_dir("DRIVES");
        work = testenv_make_dir("work");
        // Relative entries of the search path are expected below `work`, so the change has to come
        // before any test sets a directory.
        ASSERT_EQ(chdir(work.c_str()), 0);
        log_path = home + "/log.txt";
        FILE *f = fopen(log_path.c_str(), "w");
        // Unbuffered, because log() reads the file by name while this stream is still open;
        // buffered lines would be missing from what it returns.
        setvbuf(f, nullptr, _IONBF, 0);
        log_set_file(f);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        // Comes last, after the sysfile resources exist, and leaves Directory at "$$", the value
        // DirectoryExpansion finds first.
        ASSERT_EQ(resources_set_defaults(), 0);
    }

    // The modules keep their state across tests in one process, so it is cleared here. The command
    // line is reset after every fixture test although DirectoryOption alone initialises it, so
    // that reset must cope with an unused module.
    void TearDown() override {
        cmdline_reset_for_tests();
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    std::string log() const { return testenv_read_file(log_path); }

    // A failed ASSERT returns from this helper alone; the calling test goes on with the old
    // directory, though marked as failed.
    void set_directory(const char *text) {
        ASSERT_EQ(resources_set_value("Directory", resource_value_t(text)), 0);
    }

    // Makes a shifted or misplaced image visible. Steps of 7 give 256 different values in each
    // full block of 256 bytes, and i / 256 moves the next block on by one: bytes 0, 1 and 2 are 0,
    // 7 and 14, and byte 256 is 1, not 0. An image that lost two leading bytes thus starts with
    // 14.
    static std::string pattern(size_t length) {
        std::string data(length, '\0');
        for (size_t i = 0; i < length; i++) {
            data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
        }
        return data;
    }

    std::string home, work, log_path;
};

// "$$" stands for the C64 and DRIVES directories, wherever it occurs in the list. Relative entries
// get the current directory in front, absolute ones stay as they are, and nothing is normalised:
// "../up" keeps its dots. An empty value gives the current directory with a slash.
TEST_F(SysfileTest, DirectoryExpansion) {
    EXPECT_STREQ(resources_get_string("Directory"), "$$");
    struct {
        const char *value;
        std::string expected;
    } cases[] = {
        {"$$", home + "/C64;" + home + "/DRIVES"},
        {"$$;roms", home + "/C64;" + home + "/DRIVES;" + work + "/roms"},
        {"roms/c64;$$", work + "/roms/c64;" + home + "/C64;" + home + "/DRIVES"},
        {"/usr/share/roms;../up", "/usr/share/roms;" + work + "/../up"},
        {"", work + "/"},
    };
    for (const auto &c : cases) {
        set_directory(c.value);
        // The comparison below builds on a valid C string, so a null pointer has to end the test
        // here.
        ASSERT_NE(sysfile_get_search_path(), nullptr);
        EXPECT_EQ(sysfile_get_search_path(), c.expected) << c.value;
        EXPECT_STREQ(resources_get_string("Directory"), c.value) << "the text itself is kept";
    }
}

TEST_F(SysfileTest, DirectoryOption) {
    ASSERT_EQ(cmdline_init(), 0);
    ASSERT_EQ(sysfile_init_cmdline_options(), 0);
    std::vector<std::string> words = {"zeko", "-directory", "/opt/roms;$$"};
    std::vector<char *> argv;
    // By reference, so that the pointers lead to the strings in `words` and not to copies that die
    // with each pass.
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // Counts the three words without the closing null pointer.
    int argc = 3;
    ASSERT_EQ(cmdline_parse(&argc, argv.data()), 0);
    EXPECT_EQ(std::string(sysfile_get_search_path()),
              "/opt/roms;" + home + "/C64;" + home + "/DRIVES");
}

TEST_F(SysfileTest, SearchAlongThePath) {
    testenv_write_file(home + "/C64/kernal", "K");
    testenv_write_file(home + "/DRIVES/dos1541", "D");
    // The same name in both directories shows the order: "$$" puts C64 ahead of DRIVES, so this
    // copy must never be found.
    testenv_write_file(home + "/DRIVES/kernal", "second");
    testenv_make_dir("work/roms");
    testenv_write_file(work + "/roms/basic", "B");
    // A directory named like a ROM comes first but is no file.
    testenv_make_dir("work/roms/kernal");
    set_directory("roms;$$");

    struct {
        const char *name;
        std::string found;  // empty: not found
    } cases[] = {
        {"kernal", home + "/C64/kernal"},
        {"dos1541", home + "/DRIVES/dos1541"},
        {"basic", work + "/roms/basic"},
        {"chargen", ""},
        {"roms", ""},  // a directory of the search path itself
    };
    for (const auto &c : cases) {
        char *path = nullptr;
        int rc = sysfile_locate(c.name, &path);
        // A failed lookup must leave the caller without a path to free, and opening the same name
        // must fail as well.
        if (c.found.empty()) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(path, nullptr) << c.name;
            EXPECT_EQ(sysfile_open(c.name, nullptr, "rb"), nullptr) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(std::string(path), c.found) << c.name;
        // sysfile_locate and sysfile_open each hand out a new string, so the first is released
        // before the variable is used again.
        free(path);
        FILE *f = sysfile_open(c.name, &path, "rb");
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(std::string(path), c.found);
        fclose(f);
        free(path);
    }
    // A caller that wants just the answer may pass null for the path.
    EXPECT_EQ(sysfile_locate("kernal", nullptr), 0);
}

// A slash in the name turns the search path off: "./kernal" is looked for in the work directory
// alone and fails, although C64 holds a kernal. Names that are found come back absolute and
// normalised.
TEST_F(SysfileTest, NamesWithSlashAreNotSearched) {
    testenv_write_file(home + "/C64/kernal", "path");
    testenv_write_file(work + "/here", "cwd");
    testenv_make_dir("work/sub");

    char *path = nullptr;
    EXPECT_EQ(sysfile_locate("./kernal", &path), -1) << "found along the path";
    EXPECT_EQ(sysfile_locate("./here", &path), 0);
    EXPECT_EQ(std::string(path), work + "/here");
    free(path);
    // "sub" and ".." cancel out, while "." and the empty part between the slashes drop away, which
    // leaves `here` in the work directory.
    EXPECT_EQ(sysfile_locate("sub/.././/here", &path), 0);
    EXPECT_EQ(std::string(path), work + "/here");
    free(path);
    EXPECT_EQ(sysfile_locate((home + "/C64/kernal").c_str(), &path), 0);
    free(path);
    // A directory given as a path is neither located nor opened.
    EXPECT_EQ(sysfile_locate("./sub", nullptr), -1);
    EXPECT_EQ(sysfile_open("./sub", nullptr, "rb"), nullptr);
}

// Names with a slash are resolved as text, so none of these files has to exist. In "a/b/../../c"
// the two ".." remove b and a, leaving c; at the root ".." has nothing to remove, so "/../../z"
// becomes "/z". A trailing slash goes, except for the root itself.
TEST(Findpath, PathsAreNormalisedWithoutExistenceTest) {
    char *cwd = util_get_current_dir();
    std::string here = cwd;
    free(cwd);
    struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"./file", here + "/file"},
        {"a//b/./c", here + "/a/b/c"},
        {"a/b/../../c", here + "/c"},
        {"/x/../y", "/y"},
        {"/../../z", "/z"},
        {"/usr//lib/", "/usr/lib"},
        {"/", "/"},
    };
    for (const auto &c : cases) {
        char *result = findpath_locate_file(c.name, nullptr, R_OK);
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(std::string(result), c.expected) << c.name;
        free(result);
    }
    // Without a slash and without a search path there is nowhere to look.
    EXPECT_EQ(findpath_locate_file("plain", nullptr, R_OK), nullptr);
    EXPECT_EQ(findpath_locate_file(nullptr, "/", R_OK), nullptr);
}

TEST(Findpath, EntriesWithAndWithoutSlashAndEmptyOnes) {
    std::string dir = testenv_make_dir("fp");
    testenv_write_file(dir + "/rom", "x");
    // The same directory written four ways: bare, with a slash that must not be doubled in the
    // result, after an empty first entry, and among empty entries behind a directory that doesn't
    // exist.
    std::vector<std::string> lists = {dir, dir + "/", ";" + dir, "/nonexistent;;" + dir + ";"};
    for (const std::string &list : lists) {
        char *result = findpath_locate_file("rom", list.c_str(), R_OK);
        ASSERT_NE(result, nullptr) << list;
        EXPECT_EQ(std::string(result), dir + "/rom") << list;
        free(result);
    }
    EXPECT_EQ(findpath_locate_file("rom", "", R_OK), nullptr);
    EXPECT_EQ(findpath_locate_file("rom", ";", R_OK), nullptr) << "an empty entry is no root";
}

// A file shorter than `min` is refused. Otherwise the image ends at buffer + max: 16384 bytes with
// a maximum of 32768 are placed from offset 16384 on. A file exactly two bytes over the maximum
// loses its first two bytes, as 8194 does for 8192; any other excess, such as 8193, is cut off at
// the end.
TEST_F(SysfileTest, LoadSizeRules) {
    struct {
        const char *what;
        size_t length;
        int min, max;
        int result;
        size_t skip;        // file bytes dropped at the start
        const char *message;  // expected in the log, or null
    } cases[] = {
        {"exact", 8192, 8192, 8192, 8192, 0, nullptr},
        {"start address", 8194, 8192, 8192, 8192, 2, "two bytes too large - removing assumed start address."},
        {"short", 8191, 8192, 8192, -1, 0, "short file (8191 bytes, 8192 wanted)."},
        {"long", 8193, 8192, 8192, 8192, 0, "long file, discarding end."},
        {"much longer", 20000, 4096, 4096, 4096, 0, "long file, discarding end."},
        {"right-aligned", 16384, 16384, 32768, 16384, 0, nullptr},
        {"right-aligned start address", 32770, 16384, 32768, 32768, 2, "two bytes too large"},
        {"empty", 0, 4096, 4096, -1, 0, "short file (0 bytes, 4096 wanted)."},
    };
    for (const auto &c : cases) {
        std::string data = pattern(c.length);
        testenv_write_file(home + "/C64/rom", data);
        // Empties the log between cases, so a message from an earlier one can't satisfy the
        // searches below.
        testenv_write_file(log_path, "");
        // Sixteen bytes beyond the maximum and a fill value of 0xee show writes outside the image.
        std::vector<BYTE> buffer(static_cast<size_t>(c.max) + 16, 0xee);

        int rc = sysfile_load("rom", buffer.data(), c.min, c.max);
        EXPECT_EQ(rc, c.result) << c.what;
        std::string text = log();
        EXPECT_NE(text.find("Loading system file `" + home + "/C64/rom'."), std::string::npos)
            << c.what;
        if (c.message != nullptr) {
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        } else {
            // The file is named in lower case, so its path in the loading line doesn't match;
            // "ROM" would come from a complaint about the size.
            EXPECT_EQ(text.find("ROM"), std::string::npos) << c.what << ": " << text;
        }
        // Runs before the failed cases are skipped, so a refused file must leave the bytes past
        // the maximum alone too.
        for (size_t i = static_cast<size_t>(c.max); i < buffer.size(); i++) {
            ASSERT_EQ(buffer[i], 0xee) << c.what << ": written past the maximum";
        }
        if (rc < 0) {
            continue;
        }
        // First byte of the right-aligned image; 0 when the file fills the maximum.
        size_t start = static_cast<size_t>(c.max - rc);
        for (size_t i = 0; i < start; i++) {
            ASSERT_EQ(buffer[i], 0xee) << c.what << ": written before the image";
        }
        EXPECT_EQ(memcmp(buffer.data() + start, data.data() + c.skip, static_cast<size_t>(rc)), 0)
            << c.what;
    }
}

// A name that isn't found or leads to a directory fails before its length matters, so no size
// complaint may be logged.
TEST_F(SysfileTest, LoadFailures) {
    BYTE buffer[16];
    EXPECT_EQ(sysfile_load("missing", buffer, 16, 16), -1);
    testenv_make_dir("C64/dirrom");
    EXPECT_EQ(sysfile_load("dirrom", buffer, 16, 16), -1);
    EXPECT_EQ(sysfile_load("./nothing/here", buffer, 16, 16), -1);
    EXPECT_EQ(log().find("short file"), std::string::npos);
}

// A FIFO (which would wait for a writer forever), a directory or a device
// given as a ROM or a palette is refused at once, before anything is read.
TEST_F(SysfileTest, NonRegularFilesAreRefusedAtOnce) {
    const std::string fifo = home + "/C64/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = testenv_make_dir("C64/dir.zpl");
    // The bare name "fifo" goes through the search path, which passes over anything that isn't a
    // regular file; it is then simply not found, and the log doesn't call it irregular. The full
    // paths name the object directly and get that message.
    struct Case {
        std::string name;
        bool message;  // false: not found along the search path at all
    } cases[] = {
        {fifo, true}, {dir, true}, {"/dev/null", true}, {"fifo", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = log().size();
        // The deadline turns an open that waits on the FIFO into a failure instead of a hanging
        // test. With a minimum of 0 an empty file would be long enough, so the -1 for /dev/null
        // can't come from the size check.
        EXPECT_EQ(run_with_deadline([&] {
                      BYTE buffer[16];
                      return sysfile_load(c.name.c_str(), buffer, 0, 16);
                  }),
                  -1);
        EXPECT_EQ(run_with_deadline([&] {
                      palette_t *palette = palette_create(16, nullptr);
                      int result = palette_load(c.name.c_str(), palette);
                      palette_free(palette);
                      return result;
                  }),
                  -1);
        EXPECT_EQ(run_with_deadline([&] {
                      FILE *stream = sysfile_open(c.name.c_str(), nullptr, "r");
                      return stream == nullptr ? 0 : 1;
                  }),
                  0);
        // The log grows over the cases; cutting at the earlier length leaves what the three calls
        // above wrote.
        const std::string text = log().substr(before);
        EXPECT_EQ(text.find("`" + c.name + "' is not a regular file.") != std::string::npos,
                  c.message)
            << text;
    }
}

// The cases work on one file and depend on their order: "w" creates "ab", "a" makes it "abc", "rb"
// reads those three bytes, "r+" replaces the first to give "Xbc", and "wb+" empties the file
// before writing "Z".
TEST(UtilFopenRegular, OpensRegularFilesInEveryMode) {
    const std::string name = testenv_dir() + "/regular";
    struct Case {
        const char *mode;
        const char *write;
        const char *contents;
    } cases[] = {
        {"w", "ab", "ab"}, {"a", "c", "abc"}, {"rb", nullptr, "abc"},
        {"r+", "X", "Xbc"}, {"wb+", "Z", "Z"},
    };
    for (const Case &c : cases) {
        FILE *f = util_fopen_regular(name.c_str(), c.mode);
        ASSERT_NE(f, nullptr) << c.mode;
        if (c.write != nullptr) {
            EXPECT_EQ(std::fputs(c.write, f), 1) << c.mode;
        } else {
            char buffer[8] = {};
            // The buffer is larger than the file, so a count of 3 also proves that nothing
            // follows.
            EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 3u);
        }
        std::fclose(f);
        EXPECT_EQ(testenv_read_file(name), c.contents) << c.mode;
    }
    EXPECT_EQ(util_fopen_regular((testenv_dir() + "/missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Plain fopen can open a directory for reading on Linux and fails only at the first read; here
    // the refusal comes at the opening, with the same EISDIR for both modes.
    EXPECT_EQ(util_fopen_regular(testenv_dir().c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(util_fopen_regular(testenv_dir().c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    // The device exists and can be written, so its type alone is the reason for the refusal,
    // reported as EINVAL.
    EXPECT_EQ(util_fopen_regular("/dev/null", "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
