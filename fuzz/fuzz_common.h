// Shared pieces of the harnesses: inputs written to a private scratch
// directory, and a log that goes nowhere.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/log_internal.h"

// The scratch directory of this process, removed at exit.
inline const std::string &fuzz_dir()
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string &dir = *[] {
        const char *base = std::getenv("TMPDIR");
        auto *d = new std::string(std::string(base && *base ? base : "/tmp") + "/zeko-fuzz-XXXXXX");
        if (!mkdtemp(d->data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            const std::string &path = fuzz_dir();
            if (DIR *dp = opendir(path.c_str())) {
                while (dirent *e = readdir(dp)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") {
                        unlink((path + "/" + n).c_str());
                    }
                }
                closedir(dp);
            }
            rmdir(path.c_str());
        });
        return d;
    }();
    return dir;
}

inline std::string fuzz_path(const char *name)
{
    return fuzz_dir() + "/" + name;
}

// Writes the input to the scratch file of that name; its path.
inline std::string fuzz_write(const char *name, const uint8_t *data, size_t size)
{
    std::string path = fuzz_path(name);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

inline std::string fuzz_read(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

// Log lines go to /dev/null, none to stderr (FUZZ_LOG=1: all to stderr, to
// see what a finding's input makes the reader say). No program can be
// started: the unpackers a reader would run are not found along PATH.
inline void fuzz_quiet_log()
{
    setenv("PATH", "/nonexistent/zeko-fuzz", 1);
    static FILE *null_stream = std::getenv("FUZZ_LOG") ? stderr : std::fopen("/dev/null", "w");
    log_set_file(null_stream);
    log_startup_done();
}
