// TAP images.
#include "peripherals/tape/tap.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/util.h"
#include "core/zfile.h"

namespace {

// Opens a raw pulse image, checks its header and hands out a tap_t whose stream stays open for the
// pulse data. Closing writes the data size back into the header if the image was changed, then
// releases the stream and the memory.
constexpr char tap_magic[] = "C64-TAPE-RAW";
constexpr int tap_version_offset = 12;
constexpr int tap_size_offset = 16;

// The data size as the header keeps it.
int tap_write_size(tap_t *tap)
{
    // The size is stored low byte first. pwrite takes an absolute offset and leaves the stream's
    // position alone.
    const unsigned size = static_cast<unsigned>(tap->size);
    const unsigned char bytes[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size >> 16),
                                    static_cast<unsigned char>(size >> 24)};
    return pwrite(fileno(tap->fd), bytes, sizeof bytes, tap_size_offset) == sizeof bytes ? 0 : -1;
}

}  // namespace

tap_t *tap_open(const char *name)
{
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    int read_only = 0;
    // Opening for update comes first, so that recording is possible. A file that can only be read
    // still opens, marked read_only.
    FILE *fd = zfile_fopen(name, "r+b");
    if (fd == nullptr) {
        fd = zfile_fopen(name, "rb");
        read_only = 1;
        if (fd == nullptr) {
            return nullptr;
        }
    } else if (!zfile_keeps_writes(fd)) {
        // a converted or unpacked copy that is thrown away at close
        read_only = 1;
    }

    // The datasette keeps its own buffer and writes pulses past stdio.
    std::setvbuf(fd, nullptr, _IONBF, 0);

    unsigned char header[TAP_HEADER_SIZE];
    // Stays -1 when a header check fails, which the size test below then rejects. A file of 23
    // bytes passes with 3 data bytes; one of 22 does not.
    long length = -1;
    if (std::fread(header, 1, sizeof header, fd) == sizeof header &&
        std::memcmp(header, tap_magic, std::strlen(tap_magic)) == 0 && header[tap_version_offset] <= 1 &&
        std::fseek(fd, 0, SEEK_END) == 0) {
        length = std::ftell(fd);
    }
    if (length - TAP_HEADER_SIZE <= 2 || length > 0x7fffffffL ||
        std::fseek(fd, TAP_HEADER_SIZE, SEEK_SET) != 0) {
        zfile_fclose(fd);
        return nullptr;
    }

    auto *tap = static_cast<tap_t *>(xcalloc(1, sizeof(tap_t)));
    tap->name = stralloc(name);
    tap->fd = fd;
    // Taken from the file's real length; the size field in the header is not consulted.
    tap->size = static_cast<int>(length - TAP_HEADER_SIZE);
    tap->version = header[tap_version_offset];
    tap->offset = TAP_HEADER_SIZE;
    tap->read_only = read_only;
    return tap;
}

int tap_close(tap_t *tap)
{
    if (tap == nullptr) {
        return -1;
    }
    int result = 0;
    if (tap->fd != nullptr) {
        // The size has to go out while the stream is still open. If that fails, the close and the
        // frees still happen and the result is -1.
        if (tap->has_changed && tap_write_size(tap) < 0) {
            result = -1;
        }
        if (zfile_fclose(tap->fd) < 0) {
            result = -1;
        }
    }
    std::free(tap->name);
    std::free(tap);
    return result;
}
