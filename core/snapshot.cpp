// Snapshot files: header, modules and field encodings.

#include "core/snapshot.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/log.h"
#include "core/util.h"
#include "core/zfile.h"
#include "frontend/vsync.h"

namespace {

// Writes and reads snapshot files as a fixed header followed by modules that each carry their own
// size. Writing goes from snapshot_create through creating, filling and closing each module to
// snapshot_close; a module's size is counted in memory and put into its header when it closes.
// Reading checks the file header, steps from module to module by size, and confines field reads to
// the open module. Modules share the snapshot's single stream and its position, so work on one
// must not be interleaved with another. The array's terminating zero is not part of the file.
constexpr char snapshot_magic[SNAPSHOT_MAGIC_LEN + 1] = "ZEKO Snapshot File\x1a";

// Removes a snapshot that could not be written completely (never a device).
void remove_damaged(const char *file_name) {
    // The regular-file test matters when the snapshot was written to something like /dev/null,
    // which must not be deleted.
    struct stat st;
    if (stat(file_name, &st) == 0 && S_ISREG(st.st_mode)) {
        remove(file_name);
    }
}

int64_t file_tell(FILE *file) { return static_cast<int64_t>(ftello(file)); }

int file_seek(FILE *file, int64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

// Little-endian numbers, byte by byte.
int write_le(FILE *file, uint32_t value, int count) {
    BYTE buffer[4];
    for (int i = 0; i < count; i++) {
        buffer[i] = static_cast<BYTE>(value >> (8 * i));
    }
    return fwrite(buffer, 1, static_cast<size_t>(count), file) == static_cast<size_t>(count) ? 0
                                                                                             : -1;
}

int read_le(FILE *file, uint32_t *value, int count) {
    BYTE buffer[4];
    if (fread(buffer, 1, static_cast<size_t>(count), file) != static_cast<size_t>(count)) {
        return -1;
    }
    uint32_t result = 0;
    // Starts at the last byte, which is the most significant: 34 12 gives 0x12 first, then 0x1234.
    // *value is set only after a complete read.
    for (int i = count - 1; i >= 0; i--) {
        result = (result << 8) | buffer[i];
    }
    *value = result;
    return 0;
}

// Whether a stored 16-byte name is the wanted one: its first bytes equal the
// wanted name, and the stored name ends there (or fills all 16 bytes).
bool name_matches(const BYTE *stored, size_t stored_len, const char *wanted) {
    // Testing the length first keeps memcmp inside the stored bytes. "ABC" does not match a stored
    // "ABCD", because the byte after the match is not zero. An empty wanted name matches only a
    // field that starts with zero.
    size_t len = strlen(wanted);
    if (len > stored_len || memcmp(stored, wanted, len) != 0) {
        return false;
    }
    return len == stored_len || stored[len] == 0;
}

// Adds count bytes to the size of a module being written.
int module_grow(snapshot_module_t *module, size_t count) {
    // The limit is written as a subtraction because size + count could wrap around. For example,
    // at size 22 at most UINT32_MAX - 22 more bytes are accepted.
    if (!module->write_mode || count > UINT32_MAX - module->size) {
        return -1;
    }
    module->size += static_cast<uint32_t>(count);
    return 0;
}

// Whether count more bytes can be read inside the module.
int module_room(snapshot_module_t *module, size_t count) {
    if (module->write_mode) {
        return -1;
    }
    // Room is measured from the stream's real position, not from a counter. With offset 37 and
    // size 30 the module ends at 67, so at position 65 a word fits and a dword is refused before
    // anything is read.
    int64_t pos = file_tell(module->file);
    int64_t end = module->offset + module->size;
    // Also catches a failed file_tell, since -1 lies before any module.
    if (pos < module->offset || pos > end) {
        return -1;
    }
    return count <= static_cast<uint64_t>(end - pos) ? 0 : -1;
}

}  // namespace

// File-level encodings.

int snapshot_write_byte(FILE *file, BYTE value) { return write_le(file, value, 1); }

int snapshot_write_word(FILE *file, WORD value) { return write_le(file, value, 2); }

int snapshot_write_dword(FILE *file, DWORD value) { return write_le(file, value, 4); }

int snapshot_write_padded_string(FILE *file, const char *text, BYTE pad, size_t length) {
    // strnlen stops at length, so longer text is cut and then has no terminating zero in the file.
    // Null text gives padding only.
    size_t text_len = text != nullptr ? strnlen(text, length) : 0;
    if (text_len > 0 && fwrite(text, 1, text_len, file) != text_len) {
        return -1;
    }
    for (size_t i = text_len; i < length; i++) {
        if (fputc(pad, file) == EOF) {
            return -1;
        }
    }
    return 0;
}

int snapshot_write_byte_array(FILE *file, const BYTE *data, size_t length) {
    if (length == 0) {
        return 0;
    }
    return fwrite(data, 1, length, file) == length ? 0 : -1;
}

int snapshot_write_string(FILE *file, const char *text) {
    // Counting the zero keeps null and "" apart: null is stored as 00 00, "" as 01 00 00. The
    // longest text that fits the length word has 65534 characters.
    size_t len = text != nullptr ? strlen(text) + 1 : 0;
    if (len > 0xffff) {
        return -1;
    }
    if (snapshot_write_word(file, static_cast<WORD>(len)) < 0) {
        return -1;
    }
    return len > 0 ? snapshot_write_byte_array(file, reinterpret_cast<const BYTE *>(text), len) : 0;
}

int snapshot_read_byte(FILE *file, BYTE *value) {
    uint32_t v;
    if (read_le(file, &v, 1) < 0) {
        return -1;
    }
    *value = static_cast<BYTE>(v);
    return 0;
}

int snapshot_read_word(FILE *file, WORD *value) {
    uint32_t v;
    if (read_le(file, &v, 2) < 0) {
        return -1;
    }
    *value = static_cast<WORD>(v);
    return 0;
}

int snapshot_read_dword(FILE *file, DWORD *value) {
    uint32_t v;
    if (read_le(file, &v, 4) < 0) {
        return -1;
    }
    *value = v;
    return 0;
}

int snapshot_read_byte_array(FILE *file, BYTE *buffer, size_t length) {
    if (length == 0) {
        return 0;
    }
    return fread(buffer, 1, length, file) == length ? 0 : -1;
}

int snapshot_read_string(FILE *file, char **text) {
    // *text must be null or a heap pointer on entry. It is cleared at once, so after a failure the
    // caller holds null and not a freed pointer.
    free(*text);
    *text = nullptr;
    WORD len;
    if (snapshot_read_word(file, &len) < 0) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    char *result = static_cast<char *>(xmalloc(len));
    if (snapshot_read_byte_array(file, reinterpret_cast<BYTE *>(result), len) < 0) {
        free(result);
        return -1;
    }
    // The last byte is forced to zero, so the result is terminated even if the file's data is not.
    result[len - 1] = 0;
    *text = result;
    return 0;
}

// Whole files.

snapshot_t *snapshot_create(const char *file_name, BYTE major, BYTE minor,
                            const char *machine_name) {
    // An existing file of this name is emptied here, before anything else can fail.
    FILE *file = fopen(file_name, "wb");
    if (file == nullptr) {
        return nullptr;
    }
    if (snapshot_write_byte_array(file, reinterpret_cast<const BYTE *>(snapshot_magic),
                                  SNAPSHOT_MAGIC_LEN) < 0 ||
        snapshot_write_byte(file, major) < 0 || snapshot_write_byte(file, minor) < 0 ||
        snapshot_write_padded_string(file, machine_name, 0, SNAPSHOT_MACHINE_NAME_LEN) < 0) {
        fclose(file);
        remove_damaged(file_name);
        return nullptr;
    }
    auto *snapshot = static_cast<snapshot_t *>(xmalloc(sizeof(snapshot_t)));
    snapshot->file = file;
    // The header just written takes 19 + 2 + 16 = 37 bytes, so the first module starts at 37.
    snapshot->first_module_offset = SNAPSHOT_HEADER_LEN;
    snapshot->write_mode = 1;
    snapshot->file_length = 0;
    // Kept as a copy because snapshot_close needs the name to remove a damaged file.
    snapshot->file_name = stralloc(file_name);
    return snapshot;
}

snapshot_t *snapshot_open(const char *file_name, BYTE *major, BYTE *minor,
                          const char *machine_name) {
    // Streams opened through the zfile layer must also be closed through it, on every failure path
    // below and in snapshot_close.
    FILE *file = zfile_fopen(file_name, "rb");
    if (file == nullptr) {
        return nullptr;
    }

    BYTE magic[SNAPSHOT_MAGIC_LEN];
    if (snapshot_read_byte_array(file, magic, SNAPSHOT_MAGIC_LEN) < 0 ||
        memcmp(magic, snapshot_magic, SNAPSHOT_MAGIC_LEN) != 0) {
        zfile_fclose(file);
        return nullptr;
    }

    BYTE name[SNAPSHOT_MACHINE_NAME_LEN];
    // *major and *minor are filled before the machine name is tested, so they may have changed
    // even when null is returned.
    if (snapshot_read_byte(file, major) < 0 || snapshot_read_byte(file, minor) < 0 ||
        snapshot_read_byte_array(file, name, SNAPSHOT_MACHINE_NAME_LEN) < 0) {
        zfile_fclose(file);
        return nullptr;
    }
    // A null machine_name is compared as "", so it accepts only a file whose name field is empty.
    if (!name_matches(name, SNAPSHOT_MACHINE_NAME_LEN, machine_name != nullptr ? machine_name : "")) {
        log_error(LOG_DEFAULT, "SNAPSHOT: Wrong machine type.");
        zfile_fclose(file);
        return nullptr;
    }

    int64_t length = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        length = file_tell(file);
    }
    // Measuring the length moved the position to the end, so it is set back to the first module.
    // The length is what snapshot_module_open checks module sizes against.
    if (length < SNAPSHOT_HEADER_LEN || file_seek(file, SNAPSHOT_HEADER_LEN) < 0) {
        zfile_fclose(file);
        return nullptr;
    }

    // Frame pacing restarts its speed measurement after a snapshot was read.
    vsync_suspend_speed_eval();

    auto *snapshot = static_cast<snapshot_t *>(xmalloc(sizeof(snapshot_t)));
    snapshot->file = file;
    snapshot->first_module_offset = SNAPSHOT_HEADER_LEN;
    snapshot->write_mode = 0;
    snapshot->file_length = length;
    snapshot->file_name = nullptr;
    return snapshot;
}

// Close the open module first: its close still writes through this stream. The snapshot is freed
// whatever the result, so it must not be used afterwards.
int snapshot_close(snapshot_t *snapshot) {
    int result;
    if (snapshot->write_mode) {
        // A write that failed on the way (seen when the buffer was flushed)
        // or at the final flush leaves a damaged file.
        bool failed = ferror(snapshot->file) != 0;
        if (fclose(snapshot->file) != 0) {
            failed = true;
        }
        if (failed) {
            remove_damaged(snapshot->file_name);
        }
        result = failed ? -1 : 0;
    } else {
        result = zfile_fclose(snapshot->file) == 0 ? 0 : -1;
    }
    free(snapshot->file_name);
    free(snapshot);
    return result;
}

// Modules.

snapshot_module_t *snapshot_module_create(snapshot_t *snapshot, const char *name, BYTE major,
                                          BYTE minor) {
    if (!snapshot->write_mode) {
        return nullptr;
    }
    // The module starts at the current position, which is why the previous module must have been
    // closed: its close leaves the stream at its end.
    int64_t offset = file_tell(snapshot->file);
    if (offset < 0 ||
        snapshot_write_padded_string(snapshot->file, name, 0, SNAPSHOT_MODULE_NAME_LEN) < 0 ||
        snapshot_write_byte(snapshot->file, major) < 0 ||
        snapshot_write_byte(snapshot->file, minor) < 0 ||
        snapshot_write_dword(snapshot->file, 0) < 0) {
        return nullptr;
    }
    auto *module = static_cast<snapshot_module_t *>(xmalloc(sizeof(snapshot_module_t)));
    module->snapshot = snapshot;
    module->file = snapshot->file;
    module->write_mode = 1;
    // The count starts with the header's own 22 bytes, as the stored size includes them.
    module->size = SNAPSHOT_MODULE_HEADER_LEN;
    module->offset = offset;
    // The size follows the name and two version bytes: for a module at 37 it is at 37 + 16 + 2 =
    // 55, and the fields start at 59.
    module->size_offset = offset + SNAPSHOT_MODULE_NAME_LEN + 2;
    return module;
}

snapshot_module_t *snapshot_module_open(snapshot_t *snapshot, const char *name, BYTE *major,
                                        BYTE *minor) {
    if (snapshot->write_mode) {
        return nullptr;
    }
    FILE *file = snapshot->file;
    int64_t offset = snapshot->first_module_offset;

    // Every header is checked against the file length, and every step moves
    // forward by at least a header, so a damaged file ends the search.
    while (offset + SNAPSHOT_MODULE_HEADER_LEN <= snapshot->file_length) {
        BYTE stored_name[SNAPSHOT_MODULE_NAME_LEN];
        BYTE stored_major, stored_minor;
        DWORD size;
        if (file_seek(file, offset) < 0 ||
            snapshot_read_byte_array(file, stored_name, SNAPSHOT_MODULE_NAME_LEN) < 0 ||
            snapshot_read_byte(file, &stored_major) < 0 ||
            snapshot_read_byte(file, &stored_minor) < 0 || snapshot_read_dword(file, &size) < 0) {
            break;
        }
        // A size below 22 could not even cover the header, and a size of 0 would keep the loop on
        // the same module forever.
        if (size < static_cast<DWORD>(SNAPSHOT_MODULE_HEADER_LEN) ||
            offset + static_cast<int64_t>(size) > snapshot->file_length) {
            break;
        }
        // The header was read in sequence, so the stream now stands on the first field. Of several
        // modules with the same name, the first is found.
        if (name_matches(stored_name, SNAPSHOT_MODULE_NAME_LEN, name)) {
            *major = stored_major;
            *minor = stored_minor;
            auto *module = static_cast<snapshot_module_t *>(xmalloc(sizeof(snapshot_module_t)));
            module->snapshot = snapshot;
            module->file = file;
            module->write_mode = 0;
            module->size = size;
            module->offset = offset;
            module->size_offset = offset + SNAPSHOT_MODULE_NAME_LEN + 2;
            return module;
        }
        // With a first module at 37 and a size of 30, the next header is looked for at 67.
        offset += size;
    }

    file_seek(file, snapshot->first_module_offset);
    return nullptr;
}

int snapshot_module_close(snapshot_module_t *module) {
    int result = 0;
    if (module->write_mode) {
        // Goes back to fill in the size field with the final count; until then the file holds 0
        // there.
        if (file_seek(module->file, module->size_offset) < 0 ||
            snapshot_write_dword(module->file, module->size) < 0) {
            result = -1;
        }
    }
    // In write mode this undoes the jump back to the header, so the next module is appended and
    // does not overwrite this one's fields. In read mode it skips fields that were not read.
    if (file_seek(module->file, module->offset + module->size) < 0) {
        result = -1;
    }
    free(module);
    return result;
}

// Module fields.

int snapshot_module_write_byte(snapshot_module_t *module, BYTE value) {
    if (module_grow(module, 1) < 0) {
        return -1;
    }
    return snapshot_write_byte(module->file, value);
}

int snapshot_module_write_word(snapshot_module_t *module, WORD value) {
    if (module_grow(module, 2) < 0) {
        return -1;
    }
    return snapshot_write_word(module->file, value);
}

int snapshot_module_write_dword(snapshot_module_t *module, DWORD value) {
    if (module_grow(module, 4) < 0) {
        return -1;
    }
    return snapshot_write_dword(module->file, value);
}

int snapshot_module_write_byte_array(snapshot_module_t *module, const BYTE *data, size_t length) {
    if (module_grow(module, length) < 0) {
        return -1;
    }
    return snapshot_write_byte_array(module->file, data, length);
}

int snapshot_module_write_padded_string(snapshot_module_t *module, const char *text, BYTE pad,
                                        size_t length) {
    if (module_grow(module, length) < 0) {
        return -1;
    }
    return snapshot_write_padded_string(module->file, text, pad, length);
}

int snapshot_module_write_string(snapshot_module_t *module, const char *text) {
    size_t len = text != nullptr ? strlen(text) + 1 : 0;
    // The length is tested before module_grow, so text that is too long is refused without raising
    // the module's size. The 2 is the length word.
    if (len > 0xffff || module_grow(module, 2 + len) < 0) {
        return -1;
    }
    return snapshot_write_string(module->file, text);
}

int snapshot_module_read_byte(snapshot_module_t *module, BYTE *value) {
    if (module_room(module, 1) < 0) {
        return -1;
    }
    return snapshot_read_byte(module->file, value);
}

int snapshot_module_read_word(snapshot_module_t *module, WORD *value) {
    if (module_room(module, 2) < 0) {
        return -1;
    }
    return snapshot_read_word(module->file, value);
}

int snapshot_module_read_dword(snapshot_module_t *module, DWORD *value) {
    if (module_room(module, 4) < 0) {
        return -1;
    }
    return snapshot_read_dword(module->file, value);
}

int snapshot_module_read_byte_array(snapshot_module_t *module, BYTE *buffer, size_t length) {
    if (module_room(module, length) < 0) {
        return -1;
    }
    return snapshot_read_byte_array(module->file, buffer, length);
}

// Checks the stored length against the module before allocating or reading, which the bare
// snapshot_read_string cannot do as it knows no module.
int snapshot_module_read_string(snapshot_module_t *module, char **text) {
    free(*text);
    *text = nullptr;
    // Taken before the length word, so that a refused string can be undone.
    int64_t start = file_tell(module->file);
    WORD len;
    if (snapshot_module_read_word(module, &len) < 0) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    if (module_room(module, len) < 0) {
        // Leave the position where it was, before the length word.
        file_seek(module->file, start);
        return -1;
    }
    char *result = static_cast<char *>(xmalloc(len));
    if (snapshot_read_byte_array(module->file, reinterpret_cast<BYTE *>(result), len) < 0) {
        free(result);
        return -1;
    }
    result[len - 1] = 0;
    *text = result;
    return 0;
}
