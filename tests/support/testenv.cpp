/*
 * Gives a test process its own temporary directory and helpers for files, logs, strings and child
 * programs. testenv_init must run first: it creates the directory and stores its path in g_dir, on
 * which testenv_make_dir and testenv_log_to_file build their paths. At normal exit g_cleanup
 * deletes the whole tree.
 */
#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log_internal.h"
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"

namespace {
// Declared before g_cleanup so that it is destroyed after it; the destructor there still reads
// this path.
std::string g_dir;

void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

// Remembers the process that created it, so a forked child that exits normally does not delete the
// directory its parent is still using. Setting ZEKO_KEEP_TEST_DIRS, even to nothing, keeps the
// files for inspection.
struct Cleanup {
    pid_t owner = getpid();
    ~Cleanup()
    {
        if (!g_dir.empty() && getpid() == owner && !std::getenv("ZEKO_KEEP_TEST_DIRS")) {
            remove_tree(g_dir);
        }
    }
} g_cleanup;
}  // namespace

void testenv_init()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeko-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    g_dir = tmpl;
    setenv("ZEKO_HOME", g_dir.c_str(), 1);
    sysdep_set_boot_path_for_tests(g_dir.c_str());
}

const std::string &testenv_dir()
{
    return g_dir;
}

std::string testenv_make_dir(const std::string &name)
{
    std::string path = g_dir + "/" + name;
    // mkdir fails on an existing directory, so one left by an earlier call with the same name goes
    // first.
    remove_tree(path);
    if (mkdir(path.c_str(), 0700) != 0) {
        throw std::runtime_error("mkdir failed: " + path);
    }
    return path;
}

std::string testenv_read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void testenv_write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string testenv_log_to_file(const std::string &name)
{
    const std::string path = g_dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    setvbuf(f, nullptr, _IONBF, 0);
    log_set_file(f);
    return path;
}

size_t testenv_count(const std::string &all, const std::string &text)
{
    size_t n = 0;
    // Stepping by one rather than by the text's length counts overlaps: "aa" stands twice in
    // "aaa".
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
        n++;
    }
    return n;
}

std::string testenv_fold_runs(const std::vector<std::string> &calls)
{
    std::string text;
    for (size_t i = 0; i < calls.size();) {
        size_t n = 1;
        // Only neighbours are folded: a, a, b, a becomes "a*2 b a".
        while (i + n < calls.size() && calls[i + n] == calls[i]) {
            n++;
        }
        text += (text.empty() ? "" : " ") + calls[i] + (n > 1 ? "*" + std::to_string(n) : "");
        i += n;
    }
    return text;
}

int testenv_run(const std::vector<std::string> &args, const std::string &cwd,
                const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        int out_fd = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                          0600);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(out_fd, 1);
        dup2(null_fd, 2);
        // execvp wants writable, null-terminated pointers, so the child copies the words and keeps
        // the copy alive until the call.
        std::vector<std::string> words = args;
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit skips the destructors and stdio buffers inherited
        // from the parent; 127 here and 126 for a failed chdir come back as the exit status.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
