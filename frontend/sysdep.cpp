// The platform layer on Linux.
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "c64/machine.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/util.h"
#include "core/zfile.h"
#include "frontend/pcjoy.h"
#include "sound/sound.h"

extern char **environ;

namespace {

// Names, computed once and kept until a reset.
struct names_t {
    char *argv0 = nullptr;        // copy of argv[0]
    std::string start_dir;        // empty: not known
    char *program_name = nullptr;
    char *program_dir = nullptr;
    char *boot_path = nullptr;
    bool boot_is_config_dir = false;  // made when first needed
    char *sysfile_pathlist = nullptr;
};
names_t names;
std::optional<std::string> test_boot_path;
std::optional<std::string> test_program_dir;
bool restore_registered = false;

// The private directory of temporary files. Its name is read by the signal
// handlers, so it lives in a fixed buffer and is published through `ready`.
struct tmp_state_t {
    char dir[PATH_MAX] = {};
    std::atomic<bool> ready{false};
    std::atomic<unsigned> count{0};
    pid_t owner = 0;
    bool cleanup_registered = false;
};
tmp_state_t tmp;

// Signals.
// Real faults take the crash path; the others ask for an orderly exit.
constexpr int fatal_signals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGABRT};
constexpr int exit_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr char tmp_file_prefix[] = "/tmp";

std::atomic<int> log_fd{-1};
std::atomic<int> exit_signal{0};        // first signal that asked for an exit
std::atomic<unsigned> exit_seen_mask{0};  // one bit per signal number received
std::atomic<bool> exit_underway{false};   // the request was seen, or the exit began
int console = 0;
bool signals_installed = false;
bool pipe_handler_installed = false;
alignas(16) char alt_stack[65536];

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void free_names()
{
    std::free(names.program_name);
    std::free(names.program_dir);
    std::free(names.boot_path);
    std::free(names.sysfile_pathlist);
    names.program_name = nullptr;
    names.program_dir = nullptr;
    names.boot_path = nullptr;
    names.boot_is_config_dir = false;
    names.sysfile_pathlist = nullptr;
}

std::string join_path(const std::string &dir, const char *name)
{
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string current_dir()
{
    char *cwd = getcwd(nullptr, 0);
    std::string result = cwd != nullptr ? cwd : "";
    std::free(cwd);
    return result;
}

// The directory part of path, without the separator; "/" for the root.
std::string directory_of(const char *path, const char *slash)
{
    return slash == path ? std::string("/") : std::string(path, slash);
}

// The directory of the program itself.
std::string find_program_dir()
{
    if (test_program_dir) {
        return *test_program_dir;
    }
    std::string dir;
    const char *slash = names.argv0 != nullptr ? std::strrchr(names.argv0, '/') : nullptr;
    if (slash != nullptr) {
        dir = directory_of(names.argv0, slash);
    } else {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            return "./";
        }
        exe[n] = 0;
        const char *exe_slash = std::strrchr(exe, '/');
        if (exe_slash == nullptr) {
            return "./";
        }
        dir = directory_of(exe, exe_slash);
    }
    if (dir[0] == '/') {
        return dir;
    }
    // A relative directory counts from the start directory, so that a later
    // change of directory does not move the settings file.
    while (dir.compare(0, 2, "./") == 0) {
        dir.erase(0, 2);
    }
    std::string base = names.start_dir.empty() ? current_dir() : names.start_dir;
    return dir.empty() || dir == "." ? base : join_path(base, dir.c_str());
}

const char *env_value(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writable for us, and not made read-only on purpose (which root would not
// notice through access()).
bool is_writable_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0222) != 0
        && access(path.c_str(), W_OK) == 0;
}

// A copy that keeps its files beside itself: the build tree, an unpacked
// archive. An installed program's directory is not writable.
bool is_portable_dir(const std::string &dir)
{
    return is_directory(join_path(dir, "C64")) && is_writable_directory(dir);
}

// $XDG_CONFIG_HOME/zeko, or ~/.config/zeko; empty when there is no home.
std::string config_dir()
{
    const char *xdg = env_value("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return join_path(xdg, "zeko");
    }
    const char *home = env_value("HOME");
    if (home == nullptr) {
        if (const passwd *pw = getpwuid(getuid())) {
            home = pw->pw_dir;
        }
    }
    if (home == nullptr || *home == 0) {
        return std::string();
    }
    return join_path(join_path(home, ".config"), "zeko");
}

std::string find_boot_path(bool *is_config_dir)
{
    *is_config_dir = false;
    if (test_boot_path) {
        return *test_boot_path;
    }
    if (const char *home = env_value("ZEKO_HOME")) {
        return home;
    }
    std::string program_dir = sysdep_program_dir();
    if (is_portable_dir(program_dir)) {
        return program_dir;
    }
    std::string config = config_dir();
    if (config.empty()) {
        return program_dir;
    }
    *is_config_dir = true;
    return config;
}

// Makes path and its missing parents (0700, as a configuration directory is).
bool make_dirs(const std::string &path)
{
    if (is_directory(path)) {
        return true;
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
        return false;
    }
    return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_directory(path));
}

// The configuration directory is made when a file is first written into it.
void ensure_boot_dir()
{
    sysdep_boot_path();
    if (names.boot_is_config_dir && !make_dirs(names.boot_path)) {
        log_error(LOG_DEFAULT, "Cannot create the directory `%s': %s.", names.boot_path,
                  std::strerror(errno));
    }
}

// Same directory, whatever the trailing slashes.
bool same_dir(std::string a, std::string b)
{
    while (a.size() > 1 && a.back() == '/') {
        a.pop_back();
    }
    while (b.size() > 1 && b.back() == '/') {
        b.pop_back();
    }
    return a == b;
}

// Our own helper programs: looked for beside the program (and in its tools/
// directory, as in the build tree) before the command path.
constexpr const char *own_tools[] = {"kalvo", "64tzxtap"};

std::string find_own_tool(const char *program)
{
    for (const char *tool : own_tools) {
        if (std::strcmp(program, tool) != 0) {
            continue;
        }
        std::string dir = sysdep_program_dir();
        for (const std::string &candidate :
             {join_path(dir, tool), join_path(join_path(dir, "tools"), tool)}) {
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::string();
}

// Programs found missing; each is reported once.
std::vector<std::string> missing_programs;

// --- temporary files -------------------------------------------------------

// Writes the decimal value of v at p; returns the end.
char *put_decimal(char *p, unsigned v)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

// The name of temporary file number index, into buf (at least PATH_MAX + 32
// bytes). Async-signal-safe.
void tmp_file_name(char *buf, unsigned index)
{
    char *p = buf;
    for (const char *s = tmp.dir; *s != 0; ++s) {
        *p++ = *s;
    }
    for (const char *s = tmp_file_prefix; *s != 0; ++s) {
        *p++ = *s;
    }
    p = put_decimal(p, index);
    *p = 0;
}

// Removes the names this run handed out, then the directory. Only calls that
// are async-signal-safe.
void tmp_remove_from_signal()
{
    if (!tmp.ready.load(std::memory_order_acquire) || getpid() != tmp.owner) {
        return;
    }
    char name[PATH_MAX + 32];
    unsigned count = tmp.count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        tmp_file_name(name, i);
        unlink(name);
    }
    rmdir(tmp.dir);
}

// Exit handler: removes the directory with everything in it.
void tmp_remove_all()
{
    if (!tmp.ready.load(std::memory_order_acquire) || getpid() != tmp.owner) {
        return;
    }
    tmp.ready.store(false, std::memory_order_release);
    if (DIR *dir = opendir(tmp.dir)) {
        while (dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            std::string path = join_path(tmp.dir, entry->d_name);
            if (unlink(path.c_str()) != 0 && errno == EISDIR) {
                rmdir(path.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(tmp.dir);
    tmp.dir[0] = 0;
    tmp.count.store(0, std::memory_order_relaxed);
}

// Normally done by sysdep_startup, before main registers its exit handler,
// so that the files are removed only after main_exit has closed them (a
// packed image is packed again from its temporary copy when closed).
void tmp_register_cleanup()
{
    if (!tmp.cleanup_registered) {
        tmp.cleanup_registered = true;
        std::atexit(tmp_remove_all);
    }
}

bool tmp_make_dir_in(const char *base)
{
    std::string tmpl = join_path(base, "zeko-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
        return false;
    }
    char *full = realpath(tmpl.c_str(), nullptr);
    std::string dir = full != nullptr ? full : tmpl;
    std::free(full);
    if (dir.size() >= sizeof tmp.dir) {
        rmdir(tmpl.c_str());
        return false;
    }
    std::memcpy(tmp.dir, dir.c_str(), dir.size() + 1);
    return true;
}

bool tmp_ensure_dir()
{
    if (tmp.ready.load(std::memory_order_acquire)) {
        return true;
    }
    const char *base = env_value("TMPDIR");
    if (base == nullptr) {
        base = env_value("temp");
    }
    if (base == nullptr) {
        base = env_value("tmp");
    }
    if (!(base != nullptr && tmp_make_dir_in(base)) && !tmp_make_dir_in("/tmp")) {
        log_error(LOG_DEFAULT, "Cannot create a directory for temporary files: %s.",
                  std::strerror(errno));
        return false;
    }
    tmp.owner = getpid();
    tmp.count.store(0, std::memory_order_relaxed);
    tmp.ready.store(true, std::memory_order_release);
    tmp_register_cleanup();
    return true;
}

// --- signals ---------------------------------------------------------------

void write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Memory may be corrupt: say which signal it was and leave at once, so that
// no exit handler writes disk images or settings from it.
void fatal_signal_handler(int sig)
{
    char message[48];
    char *p = message;
    for (const char *s = "Received signal "; *s != 0; ++s) {
        *p++ = *s;
    }
    p = put_decimal(p, static_cast<unsigned>(sig));
    *p++ = '.';
    *p++ = '\n';
    size_t length = static_cast<size_t>(p - message);
    write_all(STDERR_FILENO, message, length);
    int fd = log_fd.load(std::memory_order_relaxed);
    if (fd >= 0 && fd != STDERR_FILENO) {
        write_all(fd, message, length);
    }
    _exit(255);
}

void exit_signal_handler(int sig, siginfo_t *info, void *)
{
    // A write of ours into a closed pipe raises SIGPIPE as if we had sent it
    // to ourselves; the write fails with EPIPE, and that is all it does.
    if (sig == SIGPIPE && info != nullptr && info->si_code == SI_USER &&
        info->si_pid == getpid()) {
        return;
    }
    int saved_errno = errno;
    if (!exit_underway.load(std::memory_order_relaxed)) {
        unsigned bit = 1u << sig;
        if (exit_seen_mask.fetch_or(bit, std::memory_order_relaxed) & bit) {
            // Asked twice and nobody listened: leave now.
            tmp_remove_from_signal();
            _exit(128 + sig);
        }
        int none = 0;
        exit_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    }
    errno = saved_errno;
}

void set_handler(int sig, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void set_exit_handler(int sig)
{
    struct sigaction action = {};
    action.sa_sigaction = exit_signal_handler;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void set_sigint_disposition()
{
    if (console) {
        set_exit_handler(SIGINT);
    } else {
        set_handler(SIGINT, SIG_IGN, 0);
    }
}

// The machine, the sound device and the PC joysticks are shut down here once
// they exist, each only when it was initialised (machine_shutdown,
// sound_restart, pcjoy_close, in this order).
void main_exit_shutdown_components()
{
    machine_shutdown();
    if (machine_is_initialized()) {
        sound_restart();
        pcjoy_close();
    }
    zfile_shutdown();
}

}  // namespace

int sysdep_startup(int, char **argv)
{
    free_names();
    std::free(names.argv0);
    const char *arg0 = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    names.argv0 = stralloc(arg0);
    names.start_dir = current_dir();
    // The log may go to a pipe long before the other signals are set up.
    set_exit_handler(SIGPIPE);
    pipe_handler_installed = true;
    if (!restore_registered) {
        restore_registered = true;
        std::atexit(sysdep_restore_start_dir);
    }
    tmp_register_cleanup();
    return 0;
}

void sysdep_restore_start_dir()
{
    if (!names.start_dir.empty() && chdir(names.start_dir.c_str()) != 0) {
        // Nothing to be done at exit.
    }
}

const char *sysdep_program_name()
{
    if (names.program_name == nullptr) {
        const char *path = names.argv0 != nullptr ? names.argv0 : "";
        const char *slash = std::strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        const char *dot = std::strchr(base, '.');
        std::string name = dot != nullptr ? std::string(base, dot) : std::string(base);
        names.program_name = stralloc(name.c_str());
    }
    return names.program_name;
}

const char *sysdep_program_dir()
{
    if (names.program_dir == nullptr) {
        names.program_dir = stralloc(find_program_dir().c_str());
    }
    return names.program_dir;
}

const char *sysdep_boot_path()
{
    if (names.boot_path == nullptr) {
        bool is_config_dir = false;
        names.boot_path = stralloc(find_boot_path(&is_config_dir).c_str());
        names.boot_is_config_dir = is_config_dir;
    }
    return names.boot_path;
}

const char *sysdep_default_sysfile_pathlist(const char *machine_name)
{
    if (names.sysfile_pathlist == nullptr) {
        const char *machine = machine_name != nullptr ? machine_name : "";
        std::string program_dir = sysdep_program_dir();
        std::string boot = sysdep_boot_path();
        std::string list = join_path(program_dir, machine) + ";" + join_path(program_dir, "DRIVES");
        if (!same_dir(boot, program_dir)) {
            list += ";" + join_path(boot, machine) + ";" + join_path(boot, "DRIVES");
        }
        names.sysfile_pathlist = stralloc(list.c_str());
    }
    return names.sysfile_pathlist;
}

int sysdep_path_is_relative(const char *path)
{
    if (path == nullptr || path[0] == '/') {
        return 0;
    }
    return 1;
}

int sysdep_expand_path(char **out, const char *name)
{
    if (name == nullptr) {
        *out = stralloc("");
        return 0;
    }
    if (char *full = realpath(name, nullptr)) {
        *out = stralloc(full);
        std::free(full);
        return 0;
    }
    if (errno == ENOENT) {
        // A file not made yet: the canonical directory and the base name.
        const char *slash = std::strrchr(name, '/');
        std::string dir = slash != nullptr ? directory_of(name, slash) : std::string(".");
        const char *base = slash != nullptr ? slash + 1 : name;
        if (*base != 0 && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0) {
            if (char *full_dir = realpath(dir.c_str(), nullptr)) {
                std::string full = join_path(full_dir, base);
                std::free(full_dir);
                *out = stralloc(full.c_str());
                return 0;
            }
        }
    }
    log_warning(LOG_ERR, "zfile_list_add: warning, illegal file name `%s'.", name);
    *out = stralloc(name);
    return 0;
}

char *sysdep_make_backup_filename(const char *name)
{
    std::string path = name != nullptr ? name : "";
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A leading dot belongs to the name (".zekorc" has no extension).
    std::string stem = dot != std::string::npos && dot > base ? path.substr(0, dot) : path;
    std::string backup = stem + ".BAK";
    if (backup == path) {
        // "X.BAK" must not be its own backup: making it would delete it.
        backup = path + ".BAK";
    }
    return stralloc(backup.c_str());
}

char *sysdep_default_resource_file_name()
{
    return stralloc(join_path(sysdep_boot_path(), "zekorc").c_str());
}

char *sysdep_default_save_resource_file_name()
{
    ensure_boot_dir();
    return sysdep_default_resource_file_name();
}

FILE *sysdep_open_default_log_file()
{
    ensure_boot_dir();
    return util_fopen_regular(join_path(sysdep_boot_path(), "zeko.log").c_str(), "w");
}

int sysdep_default_log(const char *)
{
    return 0;
}

char *sysdep_filename_parameter(const char *name)
{
    return stralloc(name);
}

char *sysdep_string_parameter(const char *text)
{
    return stralloc(text);
}

char *sysdep_tmpnam()
{
    if (!tmp_ensure_dir()) {
        return nullptr;
    }
    char name[PATH_MAX + 32];
    for (;;) {
        tmp_file_name(name, tmp.count.fetch_add(1, std::memory_order_relaxed));
        struct stat st;
        if (lstat(name, &st) != 0 && errno == ENOENT) {
            return stralloc(name);
        }
    }
}

int sysdep_create_tmpfile(char **name)
{
    *name = nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char *candidate = sysdep_tmpnam();
        if (candidate == nullptr) {
            return -1;
        }
        int fd = open(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        std::free(candidate);
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int sysdep_spawn(const char *program, char **argv, const char *stdout_name,
                 const char *stderr_name)
{
    if (program == nullptr) {
        return -1;
    }
    // The files are opened here, so that a file that cannot be opened stops
    // the run before anything starts, and our own descriptors stay as they are.
    const char *file_names[2] = {stdout_name, stderr_name};
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (file_names[i] == nullptr) {
            continue;
        }
        fds[i] = open(file_names[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fds[i] < 0) {
            log_error(LOG_DEFAULT, "open(\"%s\") failed: %s.", file_names[i],
                      std::strerror(errno));
            if (i == 1 && fds[0] >= 0) {
                close(fds[0]);
            }
            return -1;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[i], STDOUT_FILENO + i);
        }
    }
    // The program starts with the signal dispositions and mask of a fresh process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : fatal_signals) {
        sigaddset(&defaults, sig);
    }
    for (int sig : exit_signals) {
        sigaddset(&defaults, sig);
    }
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char *default_argv[2] = {const_cast<char *>(program), nullptr};
    std::string own_tool = std::strchr(program, '/') == nullptr ? find_own_tool(program) : "";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    int rc = own_tool.empty()
        ? posix_spawnp(&pid, program, &actions, &attributes,
                       argv != nullptr ? argv : default_argv, environ)
        : posix_spawn(&pid, own_tool.c_str(), &actions, &attributes,
                      argv != nullptr ? argv : default_argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (rc != 0) {
        if (rc == ENOENT
            && std::find(missing_programs.begin(), missing_programs.end(), program)
                == missing_programs.end()) {
            missing_programs.emplace_back(program);
            log_error(LOG_DEFAULT, "Cannot find the program `%s' (searched in `%s' and along PATH).",
                      program, sysdep_program_dir());
        }
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int sysdep_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

void sysdep_setup_signals(int do_core_dump)
{
    stack_t stack = {};
    stack.ss_sp = alt_stack;
    stack.ss_size = sizeof alt_stack;
    sigaltstack(&stack, nullptr);

    for (int sig : exit_signals) {
        if (sig != SIGINT) {
            set_exit_handler(sig);
        }
    }
    set_sigint_disposition();
    for (int sig : fatal_signals) {
        if (do_core_dump) {
            set_handler(sig, SIG_DFL, 0);
        } else {
            set_handler(sig, fatal_signal_handler, SA_RESETHAND | SA_ONSTACK);
        }
    }
    signals_installed = true;
}

void sysdep_set_console_mode(int on)
{
    console = on ? 1 : 0;
    if (signals_installed) {
        set_sigint_disposition();
    }
}

void sysdep_set_log_fd(int fd)
{
    log_fd.store(fd, std::memory_order_relaxed);
}

int sysdep_exit_requested()
{
    int sig = exit_signal.load(std::memory_order_relaxed);
    if (sig != 0) {
        exit_underway.store(true, std::memory_order_relaxed);
    }
    return sig;
}

void sysdep_cmdline_show_help(int count, const cmdline_option_t *options)
{
    std::printf("\nAvailable command-line options:\n\n");
    for (int i = 0; i < count; ++i) {
        const cmdline_option_t &option = options[i];
        std::printf("%s", option.name != nullptr ? option.name : "");
        if (option.need_arg && option.param_name != nullptr) {
            std::printf(" %s", option.param_name);
        }
        std::printf("\n\t%s\n", option.description != nullptr ? option.description : "");
    }
    std::printf("\n");
}

void main_exit()
{
    exit_underway.store(true, std::memory_order_relaxed);
    signal(SIGINT, SIG_IGN);
    log_default_message("\nExiting...");
    main_exit_shutdown_components();
    std::printf("\n");
    std::fflush(stdout);
}

void sysdep_set_boot_path_for_tests(const char *dir)
{
    if (dir != nullptr) {
        test_boot_path = dir;
        test_program_dir = dir;
    } else {
        test_boot_path.reset();
        test_program_dir.reset();
    }
    free_names();
}

void sysdep_set_program_dir_for_tests(const char *dir)
{
    if (dir != nullptr) {
        test_program_dir = dir;
    } else {
        test_program_dir.reset();
    }
    test_boot_path.reset();
    free_names();
}

void sysdep_reset_for_tests()
{
    free_names();
    std::free(names.argv0);
    names.argv0 = nullptr;
    names.start_dir.clear();
    missing_programs.clear();
    tmp_remove_all();
    if (pipe_handler_installed) {
        set_handler(SIGPIPE, SIG_DFL, 0);
    }
    pipe_handler_installed = false;
    if (signals_installed) {
        for (int sig : fatal_signals) {
            set_handler(sig, SIG_DFL, 0);
        }
        for (int sig : exit_signals) {
            set_handler(sig, SIG_DFL, 0);
        }
        stack_t stack = {};
        stack.ss_flags = SS_DISABLE;
        sigaltstack(&stack, nullptr);
    }
    signals_installed = false;
    console = 0;
    log_fd.store(-1, std::memory_order_relaxed);
    exit_signal.store(0, std::memory_order_relaxed);
    exit_seen_mask.store(0, std::memory_order_relaxed);
    exit_underway.store(false, std::memory_order_relaxed);
}
