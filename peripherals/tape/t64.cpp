// T64 tape images.
#include "peripherals/tape/t64.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "core/zfile.h"

namespace {

// Gives access to the files stored in a T64 image without any tape timing. Opening checks the
// header and loads the entire directory into memory, while the files' data stays on disk and is
// fetched on demand. The seek functions pick a record and set the read position to 0, and the read
// functions then copy from that record and move the position on. Both values live in the t64_t, so
// a fresh image gives no data until a seek has succeeded.
const char *const signatures[] = {"C64 tape image file", "C64S tape file", "C64S tape image file"};

WORD word_at(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

DWORD dword_at(const BYTE *p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// A signature counts when the buffer begins with it; what follows it in the 32-byte field is
// ignored. An entry count of 0 becomes 1 before the used count is compared with it, so an image
// claiming 0 entries and 1 used passes.
bool read_header(FILE *fd, t64_header_t *hdr)
{
    BYTE buf[T64_HDR_SIZE];
    if (std::fseek(fd, 0, SEEK_SET) != 0 || std::fread(buf, 1, sizeof buf, fd) != sizeof buf) {
        return false;
    }
    bool known = false;
    for (const char *sig : signatures) {
        if (std::memcmp(buf, sig, std::strlen(sig)) == 0) {
            known = true;
        }
    }
    if (!known) {
        return false;
    }
    std::memcpy(hdr->magic, buf, sizeof hdr->magic);
    hdr->version = word_at(buf + 32);
    hdr->num_entries = word_at(buf + 34);
    if (hdr->num_entries == 0) {
        hdr->num_entries = 1;
    }
    hdr->num_used = word_at(buf + 36);
    std::memcpy(hdr->tape_name, buf + 40, T64_TAPE_NAME_LEN);
    return hdr->num_used <= hdr->num_entries;
}

// Reads at the stream's current position. read_header leaves that just behind the 64 header bytes,
// so t64_open gets the records in order without seeking.
bool read_record(FILE *fd, t64_file_record_t *rec)
{
    BYTE buf[T64_REC_SIZE];
    if (std::fread(buf, 1, sizeof buf, fd) != sizeof buf) {
        return false;
    }
    rec->entry_type = buf[0];
    rec->cbm_type = buf[1];
    rec->start_addr = word_at(buf + 2);
    rec->end_addr = word_at(buf + 4);
    rec->contents = dword_at(buf + 8);
    std::memcpy(rec->cbm_name, buf + 16, T64_REC_CBMNAME_LEN);
    return true;
}

}  // namespace

t64_t *t64_new()
{
    auto *t64 = static_cast<t64_t *>(xcalloc(1, sizeof(t64_t)));
    // The zeroed block would select record 0. With -1, reads are refused and t64_seek_to_next_file
    // begins its search at record 0.
    t64->current_file = -1;
    return t64;
}

void t64_destroy(t64_t *t64)
{
    if (t64 == nullptr) {
        return;
    }
    std::free(t64->name);
    std::free(t64->file_records);
    std::free(t64);
}

t64_t *t64_open(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    FILE *fd = zfile_fopen(name, "rb");
    if (fd == nullptr) {
        return nullptr;
    }
    t64_t *t64 = t64_new();
    t64->fd = fd;
    if (!read_header(fd, &t64->header)) {
        // t64_destroy frees memory but does not close the stream, so each failure path closes it
        // first.
        zfile_fclose(fd);
        t64_destroy(t64);
        return nullptr;
    }
    const int n = t64->header.num_entries;
    t64->file_records = static_cast<t64_file_record_t *>(xcalloc(n, sizeof(t64_file_record_t)));
    for (int i = 0; i < n; i++) {
        if (!read_record(fd, &t64->file_records[i])) {
            zfile_fclose(fd);
            t64_destroy(t64);
            return nullptr;
        }
    }
    t64->name = stralloc(name);
    return t64;
}

int t64_close(t64_t *t64)
{
    if (t64 == nullptr) {
        return -1;
    }
    const int result = t64->fd != nullptr ? zfile_fclose(t64->fd) : 0;
    t64_destroy(t64);
    return result;
}

// Checks just the index, so a free record can be selected too. A refused index leaves the
// selection and position as they were.
int t64_seek_to_file(t64_t *t64, int index)
{
    if (t64 == nullptr || index < 0 || index >= t64->header.num_entries) {
        return -1;
    }
    t64->current_file = index;
    t64->position = 0;
    return 0;
}

int t64_rewind(t64_t *t64) { return t64_seek_to_file(t64, 0); }

// Starts behind the current record and returns the first whose type is 1. With three records,
// record 1 current and the only used one, it looks at 2, wraps to 0 and ends at 1 again, so a tape
// with one file keeps finding it.
int t64_seek_to_next_file(t64_t *t64, int allow_rewind)
{
    if (t64 == nullptr) {
        return -1;
    }
    const int n = t64->header.num_entries;
    int i = t64->current_file;
    bool wrapped = false;
    for (;;) {
        i++;
        if (i >= n) {
            if (!allow_rewind || wrapped) {
                return -1;
            }
            wrapped = true;
            i = 0;
        }
        if (t64->file_records[i].entry_type == 1) {
            t64->current_file = i;
            t64->position = 0;
            return i;
        }
        // Once round: the record we started after (or the last) was looked at.
        if (wrapped && i >= t64->current_file) {
            return -1;
        }
    }
}

t64_file_record_t *t64_get_file_record(t64_t *t64, int index)
{
    if (t64 == nullptr || index < 0 || index >= t64->header.num_entries) {
        return nullptr;
    }
    return &t64->file_records[index];
}

t64_file_record_t *t64_get_current_file_record(t64_t *t64)
{
    if (t64 == nullptr || t64->current_file < 0) {
        log_error(LOG_DEFAULT, "T64: Negative file number.");
        return nullptr;
    }
    return t64_get_file_record(t64, t64->current_file);
}

int t64_get_file_size(const t64_file_record_t *rec)
{
    // The end address is exclusive: $0801 to $1000 gives $07FF, or 2047 bytes. The cast keeps the
    // result within 0-65535 even when the end lies below the start.
    return static_cast<WORD>(rec->end_addr - rec->start_addr);
}

int t64_read(t64_t *t64, BYTE *buf, int size)
{
    if (t64 == nullptr || t64->current_file < 0 || size < 0) {
        return -1;
    }
    const t64_file_record_t *rec = &t64->file_records[t64->current_file];
    // The length comes from the record's addresses, not from the image. If the image ends early,
    // fread delivers less, and a call that gets nothing returns 0 instead of -1.
    const int remaining = t64_get_file_size(rec) - t64->position;
    if (remaining <= 0) {
        return -1;
    }
    if (size > remaining) {
        size = remaining;
    }
    // Seeking before each read makes the result independent of where the shared stream was left.
    const long offset = static_cast<long>(rec->contents) + t64->position;
    if (std::fseek(t64->fd, offset, SEEK_SET) != 0) {
        return -1;
    }
    const int got = static_cast<int>(std::fread(buf, 1, static_cast<size_t>(size), t64->fd));
    t64->position += got;
    return got;
}

int t64_read_byte(t64_t *t64, BYTE *buf) { return t64_read(t64, buf, 1) == 1 ? 0 : -1; }
