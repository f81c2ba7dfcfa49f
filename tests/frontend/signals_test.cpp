// The emulator itself, run in console mode while it records a WAV file:
// signals that ask it to end leave a complete file behind, and a closed
// standard output does not end it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A file that does not exist yet gives -1, which is below any size waited for, so polling simply
// goes on until it appears.
long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Goes from the highest byte down, so 24 00 00 00 gives 36. The cast keeps bytes from 0x80 up from
// being sign-extended. The caller must make sure that four bytes exist at the offset.
uint32_t le32(const std::string &data, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) {
        value = value << 8 | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    }
    return value;
}

// Owns one emulator process. If an ASSERT leaves the test early, the destructor ends the process,
// so no emulator outlives its test.
class ZekoChild {
public:
    // Starts zeko recording into wav; its standard output goes to stdout_fd.
    ZekoChild(const std::string &home, const std::string &wav, int stdout_fd)
    {
        std::vector<std::string> words = {
            std::string(ZEKO_BINARY_DIR) + "/zeko",
            "-console",
            "-directory",
            std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR,
            "-sound",
            "-sounddev",
            "wav",
            "-soundarg",
            wav,
            "-logfile",
            "-",
        };
        std::string err = home + "/stderr.txt";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("ZEKO_HOME", home.c_str(), 1);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(stdout_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, STDIN_FILENO);
            std::vector<char *> argv;
            for (std::string &word : words) {
                argv.push_back(word.data());
            }
            // execv finds the end of the arguments by this null pointer. The others point into
            // words, which stays alive until the program is replaced.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test program, which must not run twice.
            _exit(127);
        }
    }

    ~ZekoChild()
    {
        if (pid_ > 0 && !reaped_) {
            // SIGKILL cannot be caught or ignored, so the wait that follows ends.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The wait status, or -1 when the child is still running after seconds.
    int wait_for_exit(double seconds)
    {
        double deadline = now_seconds() + seconds;
        while (now_seconds() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 at once while the child is running, so the deadline
            // is checked again after each short sleep.
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once reaped, the process number may be given to another process, so the
                // destructor must not signal it.
                reaped_ = true;
                return status;
            }
            usleep(20000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Waits until the file has grown past size; false after seconds.
bool wait_for_growth(const std::string &path, long size, double seconds)
{
    double deadline = now_seconds() + seconds;
    while (now_seconds() < deadline) {
        if (file_size(path) > size) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

// The header takes 44 bytes. The length at offset 4 leaves out the first 8 bytes and the one at 40
// leaves out the whole header, so a file of 1044 bytes must hold 1036 and 1000. Lengths that do
// not match the file mean that the recording was not finished.
void expect_complete_wav(const std::string &path)
{
    std::string data = testenv_read_file(path);
    ASSERT_GT(data.size(), 44u);
    EXPECT_EQ(data.substr(0, 4), "RIFF");
    EXPECT_EQ(data.substr(8, 4), "WAVE");
    EXPECT_EQ(le32(data, 4), data.size() - 8);
    EXPECT_EQ(data.substr(36, 4), "data");
    EXPECT_EQ(le32(data, 40), data.size() - 44);
}

// Upper limits only; the polling loops return as soon as the condition holds.
constexpr double kStartSeconds = 20;
constexpr double kExitSeconds = 20;

TEST(Signals, EndingSignalsLeaveACompleteRecording)
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        std::string home = testenv_make_dir("signal" + std::to_string(sig));
        std::string wav = home + "/out.wav";
        int null_fd = open("/dev/null", O_WRONLY);
        ZekoChild child(home, wav, null_fd);
        close(null_fd);
        // Growth past 44 bytes means that sound has followed the header, so the signal arrives in
        // the middle of a recording.
        ASSERT_TRUE(wait_for_growth(wav, 44, kStartSeconds))
            << testenv_read_file(home + "/stderr.txt");
        kill(child.pid(), sig);
        int status = child.wait_for_exit(kExitSeconds);
        ASSERT_NE(status, -1) << "still running after the signal";
        // This fails if the signal itself killed the process; a normal exit is wanted.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << testenv_read_file(home + "/stderr.txt");
        expect_complete_wav(wav);
    }
}

TEST(Signals, AClosedStandardOutputDoesNotEndTheEmulator)
{
    std::string home = testenv_make_dir("closed");
    std::string wav = home + "/out.wav";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // every log line zeko writes meets a closed pipe
    // The reading end is closed before the fork. Otherwise the child would inherit it, and its
    // writes would still find a reader.
    ZekoChild child(home, wav, fds[1]);
    close(fds[1]);
    ASSERT_TRUE(wait_for_growth(wav, 44, kStartSeconds))
        << testenv_read_file(home + "/stderr.txt");
    long size = file_size(wav);
    // A second growth, measured from a later size, shows that recording continues.
    ASSERT_TRUE(wait_for_growth(wav, size, kStartSeconds)) << "the recording stopped";
    EXPECT_EQ(child.wait_for_exit(0.5), -1) << "zeko ended by itself";
    kill(child.pid(), SIGTERM);
    int status = child.wait_for_exit(kExitSeconds);
    ASSERT_NE(status, -1) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << testenv_read_file(home + "/stderr.txt");
    expect_complete_wav(wav);
}

}  // namespace
