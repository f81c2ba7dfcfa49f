// Named logs, all written into one log stream.
#include "core/log.h"
#include "core/log_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "core/cmdline.h"
#include "core/resources.h"
#include "core/util.h"
#include "frontend/sysdep.h"

namespace {

constexpr int log_initial_slots = 128;

struct log_state_t {
    char **names = nullptr;  // null slot: free
    int names_count = 0;     // slots in use up to here
    int names_capacity = 0;
    FILE *stream = nullptr;
    bool owns_stream = false;  // opened by log_init, so ours to close
    char *file_name = nullptr;  // "LogFileName"
    bool startup_done = false;  // from then on errors and warnings stay off stderr
    // Lines logged before the log file opened, written to it when it does.
    char early[32768];
    size_t early_length = 0;
    int early_lost = 0;  // lines that did not fit
    char init_failure[512] = {};  // why log_init failed
};

log_state_t log_state;

constexpr const char *level_prefix[] = {"", "Warning: ", "Error: "};

int log_set_file_name(resource_value_t value, intptr_t)
{
    util_string_set(&log_state.file_name, value.to_string());
    return 0;
}

const resource_t log_resources[] = {
    {"LogFileName", RES_STRING, resource_value_t(), &log_state.file_name, log_set_file_name, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t log_cmdline_options[] = {
    {"-logfile", SET_RESOURCE, 1, nullptr, 0, "LogFileName", resource_value_t(), "<name>",
     "Specify log file name"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// The name of a named log, or null for a handle that names no open log.
const char *log_name(log_t log)
{
    if (log < 0 || log >= log_state.names_count) {
        return nullptr;
    }
    return log_state.names[log];
}

void log_close_stream()
{
    if (log_state.stream != nullptr && log_state.owns_stream && log_state.stream != stdout) {
        fclose(log_state.stream);
    }
    log_state.stream = nullptr;
    log_state.owns_stream = false;
}

// Formats one line (name, level, text, newline) into a fixed buffer, so that
// the allocation failure messages need no memory. An over-long text is cut.
void log_format_line(char *line, size_t size, const char *name, int level, const char *format,
                     va_list args)
{
    int pos = 0;
    if (name != nullptr && *name != 0) {
        pos = snprintf(line, size, "%s: ", name);
    }
    if (pos >= 0 && static_cast<size_t>(pos) < size) {
        int n = snprintf(line + pos, size - pos, "%s", level_prefix[level]);
        if (n >= 0) {
            pos += n;
        }
    }
    if (pos >= 0 && static_cast<size_t>(pos) < size) {
        vsnprintf(line + pos, size - pos, format, args);
    }
    size_t len = strlen(line);
    if (len + 1 >= size) {
        len = size - 2;
    }
    line[len] = '\n';
    line[len + 1] = 0;
}

void log_keep_early(const char *line)
{
    size_t len = strlen(line);
    if (log_state.early_length + len > sizeof log_state.early) {
        log_state.early_lost++;
        return;
    }
    memcpy(log_state.early + log_state.early_length, line, len);
    log_state.early_length += len;
}

// Writes the kept lines into the stream that has just opened.
void log_write_early(FILE *f)
{
    fwrite(log_state.early, 1, log_state.early_length, f);
    if (log_state.early_lost > 0) {
        fprintf(f, "(%d earlier lines lost)\n", log_state.early_lost);
    }
    log_state.early_length = 0;
    log_state.early_lost = 0;
}

// True when the stream writes where standard error does (a log on standard
// output shown on the same terminal), so a copy there would double the line.
bool log_reaches_stderr(FILE *f)
{
    if (f == stderr) {
        return true;
    }
    struct stat a, b;
    return f != nullptr && fstat(fileno(f), &a) == 0 && fstat(fileno(stderr), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int log_write_entry(log_t log, int level, const char *format, va_list args)
{
    const char *name = nullptr;
    bool valid = log == LOG_DEFAULT;
    if (log != LOG_DEFAULT && log != LOG_ERR) {
        name = log_name(log);
        valid = name != nullptr;
    }
    FILE *f = log_state.stream;
    const bool to_stderr =
        valid && level > 0 && !log_state.startup_done && !log_reaches_stderr(f);
    if (f == nullptr || to_stderr) {
        char line[1024];
        va_list copy;
        va_copy(copy, args);
        log_format_line(line, sizeof line, name, level, format, copy);
        va_end(copy);
        if (to_stderr) {
            fflush(stdout);
            fputs(line, stderr);
        }
        if (f == nullptr) {
            // The platform gets the line; a call on an invalid handle still
            // succeeds, as there is nothing it could have written to.
            if (valid && !log_state.startup_done) {
                log_keep_early(line);
            }
            sysdep_default_log(line);
            return 0;
        }
    }
    if (!valid) {
        return -1;
    }
    int rc = 0;
    if (name != nullptr && *name != 0) {
        if (fputs(name, f) < 0 || fputs(": ", f) < 0) {
            rc = -1;
        }
    }
    if (*level_prefix[level] != 0 && fputs(level_prefix[level], f) < 0) {
        rc = -1;
    }
    if (vfprintf(f, format, args) < 0) {
        rc = -1;
    }
    if (fputc('\n', f) == EOF) {
        rc = -1;
    }
    return rc;
}

}  // namespace

log_t log_open(const char *name)
{
    if (log_state.names == nullptr) {
        log_state.names = static_cast<char **>(xcalloc(log_initial_slots, sizeof(char *)));
        log_state.names_capacity = log_initial_slots;
        log_state.names_count = 0;
    }
    int slot = 0;
    while (slot < log_state.names_count && log_state.names[slot] != nullptr) {
        slot++;
    }
    if (slot == log_state.names_count) {
        if (log_state.names_count == log_state.names_capacity) {
            int capacity = log_state.names_capacity * 2;
            log_state.names = static_cast<char **>(
                xrealloc(log_state.names, static_cast<size_t>(capacity) * sizeof(char *)));
            for (int i = log_state.names_capacity; i < capacity; i++) {
                log_state.names[i] = nullptr;
            }
            log_state.names_capacity = capacity;
        }
        log_state.names_count++;
    }
    log_state.names[slot] = stralloc(name != nullptr ? name : "");
    return slot;
}

int log_close(log_t log)
{
    if (log_name(log) == nullptr) {
        return -1;
    }
    free(log_state.names[log]);
    log_state.names[log] = nullptr;
    return 0;
}

int log_message(log_t log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_write_entry(log, 0, format, args);
    va_end(args);
    return rc;
}

int log_warning(log_t log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_write_entry(log, 1, format, args);
    va_end(args);
    return rc;
}

int log_error(log_t log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_write_entry(log, 2, format, args);
    va_end(args);
    return rc;
}

int log_default_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = log_write_entry(LOG_DEFAULT, 0, format, args);
    va_end(args);
    return rc;
}

int log_init()
{
    log_state.init_failure[0] = 0;
    if (log_state.names != nullptr) {
        snprintf(log_state.init_failure, sizeof log_state.init_failure,
                 "a log was opened before the log file");
        return -1;
    }
    const char *name = log_state.file_name;
    FILE *stream;
    std::string shown;
    if (name == nullptr || *name == 0) {
        stream = sysdep_open_default_log_file();
        shown = sysdep_boot_path();
        if (shown.empty() || shown.back() != '/') {
            shown += '/';
        }
        shown += "zeko.log";
    } else if (strcmp(name, "-") == 0) {
        stream = stdout;
        shown = "standard output";
    } else {
        stream = util_fopen_regular(name, "w");  // a FIFO or device would block
        shown = name;
    }
    if (stream == nullptr) {
        snprintf(log_state.init_failure, sizeof log_state.init_failure,
                 "cannot open `%s': %s", shown.c_str(), strerror(errno));
        return -1;
    }
    log_close_stream();
    setvbuf(stream, nullptr, _IONBF, 0);
    log_state.stream = stream;
    log_state.owns_stream = stream != stdout;
    log_write_early(stream);
    return 0;
}

const char *log_init_failure()
{
    return log_state.init_failure;
}

void log_startup_done()
{
    log_state.startup_done = true;
    log_state.early_length = 0;
    log_state.early_lost = 0;
}

// A null stream hands back the one the log holds: the log closes it only
// when it opened it itself.
int log_set_file(FILE *stream)
{
    log_close_stream();
    log_state.stream = stream;
    log_state.owns_stream = false;
    return 0;
}

int log_init_resources()
{
    return resources_register(log_resources);
}

int log_init_cmdline_options()
{
    return cmdline_register_options(log_cmdline_options);
}

void log_reset_for_tests()
{
    if (log_state.stream != nullptr && log_state.stream != stdout &&
        log_state.stream != stderr) {
        fclose(log_state.stream);
    }
    log_state.stream = nullptr;
    log_state.owns_stream = false;
    if (log_state.names != nullptr) {
        for (int i = 0; i < log_state.names_count; i++) {
            free(log_state.names[i]);
        }
        free(log_state.names);
    }
    log_state.names = nullptr;
    log_state.names_count = 0;
    log_state.names_capacity = 0;
    free(log_state.file_name);
    log_state.file_name = nullptr;
    log_state.startup_done = false;
    log_state.early_length = 0;
    log_state.early_lost = 0;
    log_state.init_failure[0] = 0;
}

int log_get_fd()
{
    return log_state.stream != nullptr ? fileno(log_state.stream) : -1;
}
