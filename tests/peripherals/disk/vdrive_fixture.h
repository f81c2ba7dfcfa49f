// Helpers of the virtual-drive tests: images made at test time, the bus
// operations driven as the kernal drives them, outside tools as child processes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_command.h"
#include "peripherals/disk/vdrive_iec.h"
#include "support/testenv.h"
#include "core/log_internal.h"

using Bytes = std::vector<BYTE>;

inline std::string vd_path(const std::string &name)
{
    return testenv_dir() + "/" + name;
}

// The exit code of a shell command (its output goes to a file beside it).
inline int vd_run(const std::string &command)
{
    std::string line = command + " >>" + vd_path("tools.out") + " 2>&1";
    int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string vd_output(const std::string &command)
{
    std::string out = vd_path("output.txt");
    std::system((command + " >" + out + " 2>&1").c_str());
    return testenv_read_file(out);
}

inline Bytes vd_read_file(const std::string &path)
{
    std::string s = testenv_read_file(path);
    return Bytes(s.begin(), s.end());
}

inline void vd_write_file(const std::string &path, const Bytes &data)
{
    testenv_write_file(path, std::string(data.begin(), data.end()));
}

// A PRG file: the load address, low byte first, then the bytes.
inline Bytes vd_prg(WORD address, const Bytes &body)
{
    Bytes b(body.size() + 2);
    b[0] = static_cast<BYTE>(address & 0xff);
    b[1] = static_cast<BYTE>(address >> 8);
    std::copy(body.begin(), body.end(), b.begin() + 2);
    return b;
}

inline Bytes vd_pattern(size_t size, unsigned seed = 1)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = static_cast<BYTE>((i * 7 + seed * 13 + (i >> 8)) & 0xff);
    }
    return b;
}

// Log lines go into a file the test can read.
class VdriveLog {
public:
    VdriveLog()
    {
        path_ = vd_path("vdrive.log");
        file_ = std::fopen(path_.c_str(), "w+");
        log_set_file(file_);
        vdrive_init();
        diskimage_init();
    }
    ~VdriveLog()
    {
        log_set_file(nullptr);
        std::fclose(file_);
    }
    std::string text()
    {
        std::fflush(file_);
        return testenv_read_file(path_);
    }
    void clear()
    {
        std::fflush(file_);
        std::fclose(file_);
        file_ = std::fopen(path_.c_str(), "w+");
        log_set_file(file_);
    }

private:
    std::string path_;
    FILE *file_;
};

// c64run on the test ROM set, logging to the test directory; its output.
inline std::string c64run(const std::string &args)
{
    return vd_output(std::string(ZEKO_C64RUN) + " -logfile " + vd_path("c64run.log") +
                     " -directory '" + ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' " + args);
}

// The bytes of a --dump of len bytes at addr (a multiple of 16) in the output.
inline Bytes dumped(const std::string &out, unsigned addr, unsigned len)
{
    Bytes b;
    for (unsigned at = addr; at < addr + len; at += 16) {
        char head[16];
        std::snprintf(head, sizeof head, "%04X:", at);
        size_t pos = out.compare(0, 5, head) == 0 ? 0 : out.find(std::string("\n") + head);
        if (pos == std::string::npos) {
            return b;
        }
        pos += out[pos] == '\n' ? 1 : 0;
        std::istringstream line(out.substr(pos + 5, out.find('\n', pos) - pos - 5));
        unsigned v;
        while (b.size() < len && line >> std::hex >> v) {
            b.push_back(static_cast<BYTE>(v));
        }
    }
    return b;
}

inline int vd_open(vdrive_t *vd, const std::string &name, unsigned sa)
{
    int rc = vdrive_iec_open(vd, name.data(), static_cast<int>(name.size()), sa);
    vdrive_iec_flush(vd, sa);
    return rc;
}

// Every byte up to the end of data; *status gets the first non-zero status.
inline Bytes vd_read_all(vdrive_t *vd, unsigned sa, int *status = nullptr, size_t limit = 1 << 20)
{
    Bytes out;
    for (size_t i = 0; i < limit; i++) {
        BYTE b;
        int st = vdrive_iec_read(vd, &b, sa);
        if (st != 0) {
            if (status != nullptr) {
                *status = st;
            }
            return out;
        }
        out.push_back(b);
    }
    return out;
}

// 0, or the first non-zero write status.
inline int vd_write_all(vdrive_t *vd, unsigned sa, const Bytes &data)
{
    for (BYTE b : data) {
        int st = vdrive_iec_write(vd, b, sa);
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

// The status text of channel 15, read to its end.
inline std::string vd_status(vdrive_t *vd)
{
    Bytes b = vd_read_all(vd, 15, nullptr, 300);
    return std::string(b.begin(), b.end());
}

// A command written to channel 15 as PRINT# does it (with its carriage
// return), then the status.
inline std::string vd_command(vdrive_t *vd, const std::string &command, bool cr = true)
{
    std::string text = cr ? command + "\r" : command;
    for (char c : text) {
        vdrive_iec_write(vd, static_cast<BYTE>(c), 15);
    }
    vdrive_iec_flush(vd, 15);
    return vd_status(vd);
}

// A file written through the drive: the close status.
inline int vd_save(vdrive_t *vd, const std::string &name, const Bytes &data, unsigned sa = 1)
{
    int rc = vd_open(vd, name, sa);
    if (rc != 0) {
        return rc;
    }
    rc = vd_write_all(vd, sa, data);
    int close = vdrive_iec_close(vd, sa);
    return rc != 0 ? rc : close;
}

inline Bytes vd_load(vdrive_t *vd, const std::string &name, int *rc = nullptr, unsigned sa = 0)
{
    int r = vd_open(vd, name, sa);
    if (rc != nullptr) {
        *rc = r;
    }
    if (r != 0) {
        return {};
    }
    Bytes b = vd_read_all(vd, sa);
    vdrive_iec_close(vd, sa);
    return b;
}

inline std::string vd_new_image(const std::string &name, int type, const char *disk = "TEST,AB")
{
    std::string path = vd_path(name);
    std::remove(path.c_str());
    EXPECT_EQ(vdrive_create_and_format_image(path.c_str(), disk, type), 0) << name;
    return path;
}

// A fresh private drive on a file (read-write unless asked).
struct VdriveImage {
    vdrive_t *vd = nullptr;
    explicit VdriveImage(const std::string &path, int read_only = 0)
    {
        vd = vdrive_open_private_image(path.c_str(), read_only);
    }
    ~VdriveImage()
    {
        if (vd != nullptr) {
            vdrive_close_private_image(vd);
        }
    }
    VdriveImage(const VdriveImage &) = delete;
    VdriveImage &operator=(const VdriveImage &) = delete;
};
