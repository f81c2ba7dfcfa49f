// Named logs, all written into one log stream.
#include "core/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

// Hands a line to the platform while no stream is open. Formats into a stack
// buffer first, so that the allocation failure messages need no memory.
void log_to_fallback(log_t log, int level, const char *format, va_list args)
{
    char line[1024];
    const char *name = log_name(log);
    int pos = 0;
    if (name != nullptr && *name != 0) {
        pos = snprintf(line, sizeof line, "%s: ", name);
    }
    if (pos >= 0 && static_cast<size_t>(pos) < sizeof line) {
        int n = snprintf(line + pos, sizeof line - pos, "%s", level_prefix[level]);
        if (n >= 0) {
            pos += n;
        }
    }
    if (pos >= 0 && static_cast<size_t>(pos) < sizeof line) {
        vsnprintf(line + pos, sizeof line - pos, format, args);
    }
    size_t len = strlen(line);
    if (len + 1 < sizeof line) {
        line[len] = '\n';
        line[len + 1] = 0;
    }
    sysdep_default_log(line);
}

int log_write_entry(log_t log, int level, const char *format, va_list args)
{
    if (log_state.stream == nullptr) {
        log_to_fallback(log, level, format, args);
        return 0;
    }
    if (log == LOG_ERR) {
        return -1;
    }
    const char *name = nullptr;
    if (log != LOG_DEFAULT) {
        name = log_name(log);
        if (name == nullptr) {
            return -1;
        }
    }
    FILE *f = log_state.stream;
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
    if (log_state.names != nullptr) {
        return -1;
    }
    const char *name = log_state.file_name;
    FILE *stream;
    if (name == nullptr || *name == 0) {
        stream = sysdep_open_default_log_file();
    } else if (strcmp(name, "-") == 0) {
        stream = stdout;
    } else {
        stream = fopen(name, "w");
    }
    if (stream == nullptr) {
        return -1;
    }
    log_close_stream();
    setvbuf(stream, nullptr, _IONBF, 0);
    log_state.stream = stream;
    log_state.owns_stream = stream != stdout;
    return 0;
}

int log_set_file(FILE *stream)
{
    if (stream == nullptr) {
        return -1;
    }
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
}

int log_get_fd()
{
    return log_state.stream != nullptr ? fileno(log_state.stream) : -1;
}
