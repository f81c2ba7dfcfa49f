// System files and the search path.

#include "core/sysfile.h"
#include "core/sysfile_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cmdline.h"
#include "core/findpath.h"
#include "core/log.h"
#include "core/util.h"
#include "frontend/sysdep.h"

namespace {

// Finds, opens and loads system files along a search path with ';' between entries. The path
// combines the machine's default directories with the value of "Directory", and
// rebuild_search_path derives it again when that value is set or when sysfile_init runs after it.
// sysfile_open and sysfile_locate pass the finished path to findpath, and sysfile_load uses
// sysfile_open to fill a caller's buffer. The three strings here are shared by all of this and
// owned on the heap.
char *default_path = nullptr;   // the machine's own directories
char *system_path = nullptr;    // value of "Directory"
char *expanded_path = nullptr;  // the search path built from it

void rebuild_search_path() {
    const char *text = system_path != nullptr ? system_path : "";
    char *substituted = util_subst(text, "$$", default_path != nullptr ? default_path : "");

    std::string result;
    std::string_view list(substituted);
    char *cwd = nullptr;
    size_t pos = 0;
    // With <= an empty entry after a final ';' is kept too: "a;" has size 2 and gives "a" at 0 and
    // an empty entry at 2. For "a;b" pos runs 0, 2, then 4, which ends the loop.
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        std::string entry(list.substr(pos, end - pos));
        if (sysdep_path_is_relative(entry.c_str())) {
            // The current directory is fetched once, and only if a relative entry occurs. Making
            // entries absolute keeps the path valid if the directory changes later.
            if (cwd == nullptr) {
                cwd = util_get_current_dir();
            }
            entry = std::string(cwd != nullptr ? cwd : ".") + "/" + entry;
        }
        if (pos > 0) {
            result += ';';
        }
        result += entry;
        pos = end + 1;
    }
    free(cwd);
    // list is a view into this buffer, so it can be freed only after the loop.
    free(substituted);
    util_string_set(&expanded_path, result.c_str());
}

const resource_t resources[] = {
    {"Directory", RES_STRING, resource_value_t("$$"), &system_path, sysfile_set_system_path, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-directory", SET_RESOURCE, 1, nullptr, 0, "Directory", resource_value_t(), "<path>",
     "Define search path to locate system files"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int sysfile_init(const char *machine_name) {
    util_string_set(&default_path, sysdep_default_sysfile_pathlist(machine_name));
    // Without a "Directory" value there is nothing to build yet; setting it later does the
    // rebuild, so both orders of calls work.
    if (system_path != nullptr) {
        rebuild_search_path();
    }
    return 0;
}

int sysfile_init_resources() { return resources_register(resources); }

int sysfile_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

int sysfile_set_system_path(resource_value_t value, intptr_t) {
    const char *text = value.to_string();
    util_string_set(&system_path, text != nullptr ? text : "");
    rebuild_search_path();
    return 0;
}

// May be null before "Directory" is first set. The string is still owned here, and the next
// rebuild can replace it.
const char *sysfile_get_search_path() { return expanded_path; }

// On success *full_path receives a heap string that the caller must free; on failure it is null.
// errno is set for callers such as romset_load, which print it.
FILE *sysfile_open(const char *name, char **full_path, const char *mode) {
    if (full_path != nullptr) {
        *full_path = nullptr;
    }
    if (name == nullptr || *name == 0) {
        errno = ENOENT;
        return nullptr;
    }
    char *path = findpath_locate_file(name, expanded_path, R_OK);
    if (path == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    FILE *stream = util_fopen_regular(path, mode);
    if (stream == nullptr || full_path == nullptr) {
        // free may change errno, so the reason for a failed open is saved around it.
        int saved = errno;
        free(path);
        errno = saved;
    } else {
        *full_path = path;
    }
    return stream;
}

int sysfile_locate(const char *name, char **full_path) {
    if (full_path != nullptr) {
        *full_path = nullptr;
    }
    if (name == nullptr || *name == 0) {
        return -1;
    }
    char *path = findpath_locate_file(name, expanded_path, R_OK);
    if (path == nullptr) {
        return -1;
    }
    // A path given with '/' is not tested by the search itself.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, R_OK) != 0) {
        free(path);
        return -1;
    }
    if (full_path != nullptr) {
        *full_path = path;
    } else {
        free(path);
    }
    return 0;
}

int sysfile_load(const char *name, BYTE *buffer, int min_size, int max_size) {
    char *path = nullptr;
    FILE *stream = sysfile_open(name, &path, "rb");
    if (stream == nullptr) {
        return -1;
    }
    log_message(LOG_DEFAULT, "Loading system file `%s'.", path);

    int result = -1;
    struct stat st;
    if (fstat(fileno(stream), &st) == 0) {
        int64_t length = st.st_size;
        int64_t min = min_size;
        int64_t max = max_size;
        if (length < min) {
            log_error(LOG_DEFAULT, "ROM %s: short file (%lld bytes, %d wanted).", path,
                      static_cast<long long>(length), min_size);
        } else {
            bool seek_ok = true;
            // The size test is exact: with a maximum of 8192, a file of 8194 bytes loses its first
            // two bytes, while one of 8193 counts as long and loses its last.
            if (length == max + 2) {
                log_warning(LOG_DEFAULT,
                            "ROM `%s': two bytes too large - removing assumed start address.", path);
                seek_ok = fseek(stream, 2, SEEK_SET) == 0;
                length = max;
            }
            size_t count;
            BYTE *dest;
            if (length < max) {
                count = static_cast<size_t>(length);
                // A shorter file is aligned to the end of the buffer: 4096 bytes with a maximum of
                // 8192 go to buffer + 4096, and the first half is left untouched.
                dest = buffer + (max - length);
            } else {
                if (length > max) {
                    log_warning(LOG_DEFAULT, "ROM `%s': long file, discarding end.", path);
                }
                count = static_cast<size_t>(max);
                dest = buffer;
            }
            size_t got = seek_ok ? fread(dest, 1, count, stream) : 0;
            // Judged by the bytes actually read, so a read that stops early fails if it falls
            // below the minimum.
            if (static_cast<int64_t>(got) >= min) {
                result = static_cast<int>(got);
            }
        }
    }
    fclose(stream);
    free(path);
    return result;
}

void sysfile_reset_for_tests() {
    free(default_path);
    free(system_path);
    free(expanded_path);
    // Nulling the pointers restores the start state, in which sysfile_init skips the rebuild, and
    // prevents a second free.
    default_path = nullptr;
    system_path = nullptr;
    expanded_path = nullptr;
}
