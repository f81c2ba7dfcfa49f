/*
 * Sends text through the log and compares the exact bytes that reach a stream, stderr or a file.
 * One group of tests hands the log a temporary stream with log_set_file; the other registers the
 * log settings, chooses a file by setting, option or default and lets log_init open it. The table
 * of logs, the current stream and the start-up state belong to the whole process, so a test ends
 * with log_reset_for_tests, which closes the stream the log still holds and makes handles count
 * from 0 again.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/util.h"
#include "support/deadline.h"
#include "support/testenv.h"

namespace {

// A log stream in a temporary file; text() gives what was written so far.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(log_set_file(stream), 0);
    }
    void TearDown() override { log_reset_for_tests(); }

    // The flush moves buffered lines into the file, and the position after it is the number of
    // bytes to read, because writing left it at the end. Reading moves that position; the closing
    // seek puts it back so that later lines are appended. It is also the repositioning C demands
    // between a read and a write on one stream.
    std::string text()
    {
        fflush(stream);
        long end = ftell(stream);
        std::string s(static_cast<size_t>(end), '\0');
        rewind(stream);
        size_t n = fread(s.data(), 1, s.size(), stream);
        s.resize(n);
        fseek(stream, 0, SEEK_END);
        return s;
    }

    FILE *stream = nullptr;
};

}  // namespace

// A line is built as name, level, text. The empty name of blank and LOG_DEFAULT both leave out the
// name with its colon, and log_message adds no level word.
TEST_F(LogTest, LinesCarryNameAndLevel)
{
    log_t mem = log_open("C64MEM");
    log_t blank = log_open("");
    EXPECT_EQ(log_error(mem, "Couldn't load kernal ROM `%s'.", "kernal"), 0);
    EXPECT_EQ(log_warning(mem, "w%d", 1), 0);
    EXPECT_EQ(log_message(mem, "m"), 0);
    EXPECT_EQ(log_message(blank, "no name"), 0);
    EXPECT_EQ(log_error(blank, "e"), 0);
    EXPECT_EQ(log_warning(LOG_DEFAULT, "default %s", "warning"), 0);
    EXPECT_EQ(log_default_message("plain %d", 7), 0);
    EXPECT_EQ(text(),
              "C64MEM: Error: Couldn't load kernal ROM `kernal'.\n"
              "C64MEM: Warning: w1\n"
              "C64MEM: m\n"
              "no name\n"
              "Error: e\n"
              "Warning: default warning\n"
              "plain 7\n");
}

TEST_F(LogTest, InvalidHandlesWriteNothing)
{
    log_t a = log_open("A");
    // The one open log is 0, so a + 1 is the first unused handle. 127 and 128 lie on both sides of
    // the size that TableGrowsPast128 crosses, and the int limits would expose a range check that
    // overflows.
    for (log_t bad : {LOG_ERR, a + 1, 127, 128, -3, INT_MIN, INT_MAX}) {
        EXPECT_EQ(log_message(bad, "x"), -1) << bad;
        EXPECT_EQ(log_error(bad, "x"), -1) << bad;
        EXPECT_EQ(log_close(bad), -1) << bad;
    }
    EXPECT_EQ(log_close(LOG_DEFAULT), -1);
    EXPECT_EQ(text(), "");
}

// A handle is an index into the table, and a freed one is taken before the table is extended:
// after 1 is closed, D gets 1 and E goes on at 3. A handle kept past its close therefore names
// whichever log took its place, which is why the line sent through b comes out as D's.
TEST_F(LogTest, ClosedSlotIsRefusedThenReused)
{
    log_t a = log_open("A");
    log_t b = log_open("B");
    log_t c = log_open("C");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(log_close(b), 0);
    EXPECT_EQ(log_close(b), -1);
    EXPECT_EQ(log_message(b, "gone"), -1);
    EXPECT_EQ(log_open("D"), b);
    EXPECT_EQ(log_open("E"), 3);
    EXPECT_EQ(log_message(b, "d"), 0);
    EXPECT_EQ(text(), "D: d\n");
}

TEST_F(LogTest, TableGrowsPast128)
{
    std::vector<log_t> logs;
    // The name string lives until the end of this statement, so the later `L0' and `L128' need a
    // copy held by the log. The assertion makes sure that logs[i] is i for the lines below.
    for (int i = 0; i < 300; i++) {
        logs.push_back(log_open(("L" + std::to_string(i)).c_str()));
        ASSERT_EQ(logs.back(), i);
    }
    EXPECT_EQ(log_message(logs[0], "first"), 0);
    EXPECT_EQ(log_message(logs[128], "grown"), 0);
    EXPECT_EQ(log_message(logs[299], "last"), 0);
    EXPECT_EQ(text(), "L0: first\nL128: grown\nL299: last\n");
    EXPECT_EQ(log_close(logs[5]), 0);
    EXPECT_EQ(log_open("again"), 5);
}

TEST_F(LogTest, FailedWriteIsReported)
{
    std::string name = testenv_dir() + "/readonly.log";
    testenv_write_file(name, "");
    FILE *ro = fopen(name.c_str(), "r");
    ASSERT_NE(ro, nullptr);
    setvbuf(ro, nullptr, _IONBF, 0);
    ASSERT_EQ(log_set_file(ro), 0);
    EXPECT_EQ(log_default_message("lost"), -1);
    EXPECT_EQ(log_error(log_open("X"), "lost"), -1);
    log_reset_for_tests();  // closes ro
    // Setting ro replaced the fixture's stream without closing it, so the test closes it here.
    // TearDown then resets a log that holds no stream.
    fclose(stream);
}

TEST(Log, LinesBeforeAStreamAreDropped)
{
    // With no stream the calls return 0 even for LOG_ERR, which gives -1 once a stream is set.
    // Lines logged this early do not turn up in a stream given by log_set_file; it is log_init
    // that writes them out.
    log_t a = log_open("A");
    EXPECT_EQ(log_message(a, "early"), 0);
    EXPECT_EQ(log_default_message("early"), 0);
    EXPECT_EQ(log_error(LOG_ERR, "early"), 0);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log_set_file(nullptr), 0);
    ASSERT_EQ(log_set_file(f), 0);
    EXPECT_EQ(log_message(a, "late"), 0);
    fflush(f);
    rewind(f);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "A: late\n");
    log_reset_for_tests();
}

namespace {

// Registers the log's setting and option, as the start-up does.
void register_log_settings()
{
    // The registries are set up before the log adds its setting and its option to them. A failed
    // ASSERT returns from this helper and marks the calling test as failed.
    resources_init("C64");
    cmdline_init();
    ASSERT_EQ(log_init_resources(), 0);
    ASSERT_EQ(log_init_cmdline_options(), 0);
}

}  // namespace

TEST(LogInit, OpensTheNamedFileUnbufferedAndOverwritesIt)
{
    register_log_settings();
    std::string name = testenv_dir() + "/my.log";
    testenv_write_file(name, "old contents that must go\n");
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(name.c_str())), 0);
    EXPECT_STREQ(resources_get_string("LogFileName"), name.c_str());
    ASSERT_EQ(log_init(), 0);
    log_t l = log_open("Test");
    EXPECT_EQ(log_message(l, "line %d", 1), 0);
    // Read while the stream stays open: every line is in the file at once.
    EXPECT_EQ(testenv_read_file(name), "Test: line 1\n");
    log_reset_for_tests();
}

TEST(LogInit, WithoutANameUsesTheProgramsDirectory)
{
    register_log_settings();
    ASSERT_EQ(resources_set_defaults(), 0);
    EXPECT_EQ(resources_get_string("LogFileName"), nullptr);
    ASSERT_EQ(log_init(), 0);
    log_default_message("started");
    EXPECT_EQ(testenv_read_file(testenv_dir() + "/zeko.log"), "started\n");
    log_reset_for_tests();

    // An empty name means the same.
    register_log_settings();
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t("")), 0);
    ASSERT_EQ(log_init(), 0);
    log_default_message("again");
    EXPECT_EQ(testenv_read_file(testenv_dir() + "/zeko.log"), "again\n");
    log_reset_for_tests();
}

TEST(LogInit, DashMeansStandardOutput)
{
    register_log_settings();
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t("-")), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(log_init(), 0);
    log_error(log_open("Out"), "to stdout");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Out: Error: to stdout\n");
    log_reset_for_tests();
}

TEST(LogInit, RefusedAfterTheFirstLogOrWhenTheFileCannotBeOpened)
{
    register_log_settings();
    std::string name = testenv_dir() + "/late.log";
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(name.c_str())), 0);
    // An open log, not an early line, makes log_init refuse: WritesTheLinesLoggedBeforeIt logs
    // through LOG_DEFAULT first and still succeeds. The refusal leaves the file system alone, so
    // late.log does not exist afterwards.
    log_open("Early");
    EXPECT_EQ(log_init(), -1);
    EXPECT_EQ(util_file_exists(name.c_str()), 0);
    log_reset_for_tests();

    register_log_settings();
    std::string bad = testenv_dir() + "/no/such/dir/x.log";
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(bad.c_str())), 0);
    EXPECT_EQ(log_init(), -1);
    EXPECT_EQ(log_default_message("dropped"), 0);
    log_reset_for_tests();
}

TEST(LogInit, OptionSetsTheFileName)
{
    register_log_settings();
    std::string name = testenv_dir() + "/opt.log";
    // argv needs writable characters, which the strings provide, and a closing null that argc
    // leaves out. `-logf' is accepted as a shortened `-logfile'. The parser removes what it has
    // used, the program name included, so argc drops from 3 to 0.
    std::string w0 = "zeko", w1 = "-logf", w2 = name;
    char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    int argc = 3;
    ASSERT_EQ(cmdline_parse(&argc, argv), 0);
    EXPECT_EQ(argc, 0);
    EXPECT_STREQ(resources_get_string("LogFileName"), name.c_str());
    ASSERT_EQ(log_init(), 0);
    log_default_message("via option");
    EXPECT_EQ(testenv_read_file(name), "via option\n");
    log_reset_for_tests();
}

TEST(LogInit, WritesTheLinesLoggedBeforeIt)
{
    register_log_settings();
    std::string name = testenv_dir() + "/early.log";
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(name.c_str())), 0);
    // Before start-up is done a warning or error also goes to stderr, and the capture keeps it out
    // of the test output. The capture is ended below because gtest allows one on stderr at a time.
    testing::internal::CaptureStderr();
    log_default_message("Reading configuration file `%s'.", "zekorc");
    log_warning(LOG_DEFAULT, "early %s", "warning");
    log_error(LOG_ERR, "invalid log: never kept");
    testing::internal::GetCapturedStderr();
    // log_init writes the kept lines first, in the order they were logged, and later lines follow.
    // The line for LOG_ERR was not kept, as its handle is invalid.
    ASSERT_EQ(log_init(), 0);
    log_default_message("after");
    EXPECT_EQ(testenv_read_file(name),
              "Reading configuration file `zekorc'.\nWarning: early warning\nafter\n");
    log_reset_for_tests();

    // Once start-up is done, lines without a stream are no longer kept.
    register_log_settings();
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(name.c_str())), 0);
    log_default_message("kept, then dropped at the end of start-up");
    // This empties the store of early lines and stops the keeping, so log_init finds nothing to
    // write before `after'.
    log_startup_done();
    log_default_message("dropped");
    ASSERT_EQ(log_init(), 0);
    log_default_message("after");
    EXPECT_EQ(testenv_read_file(name), "after\n");
    log_reset_for_tests();
}

TEST(LogInit, TooManyEarlyLinesAreCounted)
{
    register_log_settings();
    std::string name = testenv_dir() + "/many.log";
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(name.c_str())), 0);
    const std::string text(99, 'x');  // 100 bytes a line with the newline
    // 327 lines take 32700 bytes and the 68 left cannot hold another 100, so 400 - 327 = 73 are
    // lost. The note about them follows the kept lines and has 24 bytes, which makes 32724 in the
    // file.
    for (int i = 0; i < 400; i++) {
        log_default_message("%s", text.c_str());
    }
    ASSERT_EQ(log_init(), 0);
    std::string written = testenv_read_file(name);
    EXPECT_EQ(written.substr(0, 100), text + "\n");
    const std::string tail = "(73 earlier lines lost)\n";  // 327 lines fit in 32768 bytes
    ASSERT_GE(written.size(), tail.size());
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
    EXPECT_EQ(written.size(), 327 * 100 + tail.size());
    log_reset_for_tests();
}

TEST(LogInit, FailureNamesTheFileAndTheReason)
{
    register_log_settings();
    std::string bad = testenv_dir() + "/no/such/dir/x.log";
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(bad.c_str())), 0);
    EXPECT_EQ(log_init(), -1);
    EXPECT_EQ(std::string(log_init_failure()),
              "cannot open `" + bad + "': No such file or directory");
    log_reset_for_tests();

    // The default file beside the program.
    register_log_settings();
    const std::string dir = testenv_dir() + "/zeko.log";
    testenv_make_dir("zeko.log");  // a directory in the place of the file
    EXPECT_EQ(log_init(), -1);
    EXPECT_EQ(std::string(log_init_failure()), "cannot open `" + dir + "': Is a directory");
    log_reset_for_tests();
    rmdir(dir.c_str());

    // A FIFO without a reader is refused at once instead of blocking.
    register_log_settings();
    const std::string fifo = testenv_dir() + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(resources_set_value("LogFileName", resource_value_t(fifo.c_str())), 0);
    // Both checks run inside the deadline and are folded into one result, 1 if they hold. rfind
    // with position 0 tests for a prefix, so the system's reason after it may vary.
    EXPECT_EQ(run_with_deadline([&fifo]() {
                  return log_init() == -1 &&
                         std::string(log_init_failure()).rfind("cannot open `" + fifo + "': ", 0) == 0;
              }),
              1);
    log_reset_for_tests();
    unlink(fifo.c_str());
}

TEST(Log, WarningsAndErrorsReachStderrUntilStartUpIsDone)
{
    // The cases cover the four mixes of having a stream and having finished start-up. err depends
    // on done alone: log_startup_done silences the copies on stderr, while a stream neither adds
    // nor removes one.
    struct Case {
        bool with_stream;
        bool done;
        std::string err;
    } cases[] = {
        {false, false, "V: Warning: w 1\nV: Error: e 1\nError: plain\n"},
        {true, false, "V: Warning: w 1\nV: Error: e 1\nError: plain\n"},
        {false, true, ""},
        {true, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.with_stream) + std::to_string(c.done));
        log_t v = log_open("V");
        FILE *f = c.with_stream ? tmpfile() : nullptr;
        if (c.with_stream) {
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(log_set_file(f), 0);
        }
        if (c.done) {
            log_startup_done();
        }
        testing::internal::CaptureStderr();
        // A plain message stays off stderr even during start-up, so `m 1' is missing from err.
        EXPECT_EQ(log_message(v, "m %d", 1), 0);
        EXPECT_EQ(log_warning(v, "w %d", 1), 0);
        EXPECT_EQ(log_error(v, "e %d", 1), 0);
        log_error(LOG_DEFAULT, "plain");
        log_error(LOG_ERR, "invalid");
        log_error(v + 1, "no such log");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (f != nullptr) {
            // The stream gets every valid line as well.
            fflush(f);
            rewind(f);
            char buf[256] = {};
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            EXPECT_EQ(std::string(buf, n), "V: m 1\nV: Warning: w 1\nV: Error: e 1\nError: plain\n");
        }
        log_reset_for_tests();  // closes f
    }
}

// A log stream that writes where stderr does (a log on stdout with both on one
// terminal) gets no second copy of each line.
TEST(Log, NoSecondCopyWhenTheStreamIsStderrsFile)
{
    testing::internal::CaptureStderr();
    // Made after the capture began, so it leads to the captured file. Its descriptor number
    // differs from that of stderr, so the log has to recognise the file behind it, not the number
    // or the stream pointer.
    FILE *f = fdopen(dup(STDERR_FILENO), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    ASSERT_EQ(log_set_file(f), 0);
    log_error(LOG_DEFAULT, "once");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: once\n");
    log_reset_for_tests();
}

// A stream handed back takes no more lines, and the log does not close it
// again after its owner did.
TEST(Log, AStreamHandedBackIsLeftToItsOwner)
{
    log_t a = log_open("A");
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(log_set_file(f), 0);
    EXPECT_EQ(log_message(a, "held"), 0);
    EXPECT_EQ(log_set_file(nullptr), 0);
    EXPECT_EQ(log_get_fd(), -1);
    EXPECT_EQ(log_message(a, "after"), 0);
    fflush(f);
    rewind(f);
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "A: held\n");
    fclose(f);
    log_reset_for_tests();
}
