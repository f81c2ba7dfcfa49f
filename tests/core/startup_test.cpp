// The emulator's start-up failures as a user sees them: the first line on
// standard error and the exit code of the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testenv.h"

namespace {

// Negative, so it can't equal a real outcome: finish() yields 0 to 255 for an exit and 128 plus
// the signal number for a killed child.
constexpr int still_running = -1;  // the start-up went on past the message

// The shell's own lookup answers through its exit status, 0 when the program is in the PATH; its
// output is thrown away.
bool have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A program directory of its own, world-writable so that an unprivileged
// child can use it, with the test ROMs and the palette in C64/.
std::string make_home()
{
    // mkdtemp writes the unique name over the X's, so this must be a writable array. The pointer
    // it returns leads into the array, hence the copy into a string before returning.
    char templ[] = "/tmp/zeko-startup-XXXXXX";
    const char *dir = mkdtemp(templ);
    EXPECT_NE(dir, nullptr);
    const std::string home = dir != nullptr ? dir : "/tmp";
    // mkdtemp creates the directory with mode 0700, which would shut out a child that has switched
    // to another user.
    chmod(home.c_str(), 0777);
    mkdir((home + "/C64").c_str(), 0777);
    for (const char *rom : {"kernal", "basic", "chargen"}) {
        testenv_write_file(home + "/C64/" + rom,
                           testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/" + rom));
    }
    testenv_write_file(home + "/C64/default.zpl",
                       testenv_read_file(std::string(ZEKO_DATA_DIR) + "/default.zpl"));
    return home;
}

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

// Starts zeko with ZEKO_HOME = home and no display; standard error is piped.
Child start(const std::string &home, const std::vector<std::string> &args, bool unprivileged,
            bool virtual_display)
{
    std::vector<std::string> words;
    if (virtual_display) {
        words = {"xvfb-run", "-a", "-s", "-screen 0 800x600x24"};
    }
    // With a virtual display zeko becomes an argument of xvfb-run, so the pid that start() returns
    // is the wrapper's and zeko runs below it.
    words.push_back(std::string(ZEKO_BINARY_DIR) + "/zeko");
    words.insert(words.end(), args.begin(), args.end());
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, numbered like the child's pid, lets finish() stop the
        // wrapper and what it started with one signal.
        setpgid(0, 0);
        setenv("ZEKO_HOME", home.c_str(), 1);
        // Keeps the tester's own display out of the run. Under xvfb-run the wrapper sets DISPLAY
        // again for zeko.
        unsetenv("DISPLAY");
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(fds[1], 2);
        close(fds[0]);
        // The group has to go first: after setuid the process no longer has the right to change
        // it. A tester who isn't root needs no switch, since file modes already bind that user.
        // Codes 120 and 121 (exec failed) match no expected outcome, so a child that never became
        // zeko fails its case.
        if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(120);
        }
        std::vector<char *> argv;
        // The pointers borrow the strings' own buffers, so `words` must stay unchanged until
        // execvp, which also needs the closing null pointer.
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(121);
    }
    // The parent must give up its copy of the write end, or read() in finish() would never see the
    // end of the stream. After a failed fork the pid is -1, which the caller has to check.
    close(fds[1]);
    return {pid, fds[0]};
}

struct Outcome {
    std::string err;
    int exit_code;  // or still_running
};

// Reads standard error until the program ends; a program that still keeps it
// open once its first line is there and three seconds have passed is stopped.
Outcome finish(const Child &c)
{
    using clock = std::chrono::steady_clock;
    // Time counts from this call and not from start(), so a child read late in a series still gets
    // its full three seconds here.
    const auto begin = clock::now();
    std::string err;
    bool closed = false;  // stderr closed: the program is ending
    for (;;) {
        const auto waited = clock::now() - begin;
        if (waited > std::chrono::seconds(30) ||
            (waited > std::chrono::seconds(3) && err.find('\n') != std::string::npos)) {
            break;
        }
        pollfd p = {c.err_fd, POLLIN, 0};
        // The 100 ms limit brings the loop back to the time check even when the child stays
        // silent. A hang-up also makes poll return, and read then gives 0.
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            ssize_t n = read(c.err_fd, buf, sizeof buf);
            if (n <= 0) {
                closed = true;
                break;
            }
            err.append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    Outcome o{err, still_running};
    // Without an end of stream the child is taken as running and is looked at once. After an end
    // of stream it may need a moment more to exit, so it is asked again every 10 ms, up to 30
    // seconds from the start of the reading.
    pid_t done = waitpid(c.pid, &status, WNOHANG);
    while (done == 0 && closed && clock::now() - begin < std::chrono::seconds(30)) {
        usleep(10000);
        done = waitpid(c.pid, &status, WNOHANG);
    }
    if (done == 0) {
        // The negative number addresses the whole process group. The blocking waitpid afterwards
        // collects the killed child, and exit_code keeps still_running.
        kill(-c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    } else {
        // Death by a signal is reported as a shell does it: signal 11 gives 139.
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(c.err_fd);
    return o;
}

}  // namespace

TEST(Startup, EveryFailureNamesItsReasonOnStderr)
{
    const bool display = have("xvfb-run");
    struct Case {
        const char *what;
        // Puts the fault into the fresh home before the child starts; null when the arguments or
        // the missing display are the fault.
        std::function<void(const std::string &home)> prepare;
        std::vector<std::string> args;  // "$H" stands for the home directory
        std::vector<std::string> first;  // texts the first line holds
        int exit_code;
        bool unprivileged = false;
        bool virtual_display = false;
        int lines = 1;  // the texts are found within this many first lines
    } cases[] = {
        {"no display", nullptr, {},
         {"Video: Error: Cannot initialize Allegro: no X display (DISPLAY is not set); -console "
          "runs without one."},
         255},
        {"missing ROM", [](const std::string &h) { unlink((h + "/C64/kernal").c_str()); },
         {"-console"},
         {"C64MEM: Error: Couldn't load kernal ROM `kernal': not found in ", ";$H/C64;$H/DRIVES."},
         255},
        {"short ROM",
         [](const std::string &h) { testenv_write_file(h + "/C64/chargen", std::string(100, 0)); },
         {"-console"},
         {"Error: ROM $H/C64/chargen: short file (100 bytes, 4096 wanted)."},
         255},
        {"unreadable ROM", [](const std::string &h) { chmod((h + "/C64/basic").c_str(), 0); },
         {"-console"},
         {"C64MEM: Error: Couldn't load basic ROM `basic': `$H/C64/basic' cannot be read: "
          "Permission denied."},
         255, true},
        {"bad palette",
         [](const std::string &h) {
             testenv_write_file(h + "/C64/faulty.zpl", "# colours\n00 00 00\n");
         },
         {"-palette", "faulty"},
         {"Error: faulty, 2: number expected."},
         255, false, true},
        {"faulty settings line",
         [](const std::string &h) {
             // The bad line is the third, behind a section header and a valid setting. Its report
             // is spread over two lines of output, hence the 2 at the end of this case.
             testenv_write_file(h + "/zekorc", "[C64]\nSpeed=50\nno equals sign here\n");
         },
         {"-console", "+sound"},
         {"No `=' in `no equals sign here'.", "$H/zekorc", "line 3"},
         still_running, false, false, 2},
        {"misspelt setting",
         [](const std::string &h) { testenv_write_file(h + "/zekorc", "[C64]\nSpeeed=50\n"); },
         {"-console", "+sound"},
         {"Speeed"},
         still_running},
        {"log file that cannot be opened", nullptr,
         {"-console", "+sound", "-logfile", "$H/no/such/dir/zeko.log"},
         {"Cannot startup logging system: cannot open `$H/no/such/dir/zeko.log': No such file or "
          "directory."},
         still_running},
        {"word for a number", nullptr, {"-console", "-speed", "abc"},
         {"Argument `abc' not valid for option `-speed': a number is wanted."}, 255},
        {"option for a number", nullptr, {"-console", "-speed", "-warp"},
         {"Argument `-warp' not valid for option `-speed': a number is wanted."}, 255},
        {"sample rate out of range", nullptr, {"-console", "+sound", "-soundrate", "100"},
         {"Warning: SOUND: Sample rate 100 Hz is outside 8000-50000 Hz; 22050 Hz is used "
          "instead."},
         still_running},
        {"buffer size out of range", nullptr, {"-console", "+sound", "-soundbufsize", "5000"},
         {"Warning: SOUND: Buffer size 5000 msec is outside 100-1000 msec; 100 msec is used "
          "instead."},
         still_running},
    };

    // The search resumes at the start of the inserted text, so the loop ends only because a home
    // path never contains "$H" itself.
    auto subst = [](std::string text, const std::string &home) {
        for (size_t at = text.find("$H"); at != std::string::npos; at = text.find("$H", at)) {
            text.replace(at, 2, home);
        }
        return text;
    };

    // All children run at once; each is then read to its end.
    struct Run {
        // Points into `cases`, which outlives the runs.
        const Case *c;
        std::string home;
        Child child;
    };
    std::vector<Run> runs;
    for (const Case &c : cases) {
        if (c.virtual_display && !display) {
            continue;  // the palette is read only with a display
        }
        Run r{&c, make_home(), {}};
        if (c.prepare) {
            c.prepare(r.home);
        }
        std::vector<std::string> args;
        for (const std::string &a : c.args) {
            args.push_back(subst(a, r.home));
        }
        r.child = start(r.home, args, c.unprivileged, c.virtual_display);
        ASSERT_GT(r.child.pid, 0) << c.what;
        runs.push_back(r);
    }
    for (const Run &r : runs) {
        SCOPED_TRACE(r.c->what);
        const Outcome o = finish(r.child);
        std::string line;
        size_t at = 0;
        // Lines starting with "Drive: " are passed over without being counted: i-- cancels the
        // loop's i++. With lines = 1 and the output "Drive: a", "Error: b", the first pass only
        // moves `at`, and the second collects "Error: b" and ends the loop. A last line without a
        // newline runs to the end of the text.
        for (int i = 0; i < r.c->lines && at < o.err.size(); i++) {
            size_t end = o.err.find('\n', at);
            end = end == std::string::npos ? o.err.size() : end + 1;
            // The drive ROMs missing here are reported before, and aside.
            if (o.err.compare(at, 7, "Drive: ") == 0) {
                i--;
            } else {
                line += o.err.substr(at, end - at);
            }
            at = end;
        }
        for (const std::string &text : r.c->first) {
            EXPECT_NE(line.find(subst(text, r.home)), std::string::npos) << o.err;
        }
        EXPECT_EQ(o.exit_code, r.c->exit_code) << o.err;
        std::system(("rm -rf '" + r.home + "'").c_str());
    }
}

// Lines logged before the log file opens end up in it, ahead of the banner.
TEST(Startup, EarlyLinesReachTheLogFile)
{
    const std::string home = make_home();
    testenv_write_file(home + "/zekorc", "[C64]\nno equals sign here\n");
    // The missing kernal makes the program end by itself with 255, so the log is read after the
    // process has gone, not while it is still writing.
    unlink((home + "/C64/kernal").c_str());
    const Outcome o = finish(start(home, {"-console"}, false, false));
    EXPECT_EQ(o.exit_code, 255) << o.err;
    const std::string log = testenv_read_file(home + "/zeko.log");
    const size_t reading = log.find("Reading configuration file `" + home + "/zekorc'.");
    const size_t faulty = log.find(home + "/zekorc: Invalid resource specification at line 2.");
    const size_t banner = log.find("ZEKO version");
    EXPECT_NE(reading, std::string::npos) << log;
    EXPECT_NE(faulty, std::string::npos) << log;
    EXPECT_LT(reading, faulty) << log;
    EXPECT_LT(faulty, banner) << log;
    // Every error on stderr is in the log file as well.
    EXPECT_NE(log.find("Couldn't load kernal ROM"), std::string::npos) << log;
    std::system(("rm -rf '" + home + "'").c_str());
}
