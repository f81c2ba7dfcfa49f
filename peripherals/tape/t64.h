// T64 tape images: a header, a directory of file records and the files'
// data, read at file level (no pulses).
#pragma once

#include <cstdio>

#include "core/types.h"

inline constexpr int T64_HDR_SIZE = 64;
inline constexpr int T64_REC_SIZE = 32;
inline constexpr int T64_REC_CBMNAME_LEN = 16;
inline constexpr int T64_TAPE_NAME_LEN = 24;

struct t64_header_t {
    BYTE magic[32];
    WORD version;
    WORD num_entries;  // 0 in the image is taken as 1
    WORD num_used;
    BYTE tape_name[T64_TAPE_NAME_LEN];
};

struct t64_file_record_t {
    BYTE entry_type;  // 1 = normal file, 0 = free
    BYTE cbm_type;
    WORD start_addr;
    WORD end_addr;
    DWORD contents;  // offset of the data in the image
    BYTE cbm_name[T64_REC_CBMNAME_LEN];
};

struct t64_t {
    char *name;
    FILE *fd;
    t64_header_t header;
    t64_file_record_t *file_records;  // header.num_entries of them
    int current_file;  // -1: none
    int position;      // bytes of the current file read
};

// Null when the file cannot be opened, its header is not a T64 header or a
// record cannot be read.
t64_t *t64_open(const char *name);
int t64_close(t64_t *t64);

int t64_seek_to_file(t64_t *t64, int index);
int t64_rewind(t64_t *t64);
// The next used record after the current one (wrapping once when allowed),
// made current; -1 when there is none.
int t64_seek_to_next_file(t64_t *t64, int allow_rewind);

t64_file_record_t *t64_get_current_file_record(t64_t *t64);
t64_file_record_t *t64_get_file_record(t64_t *t64, int index);

// Up to size bytes of the current file; -1 when nothing remains or no file
// is current.
int t64_read(t64_t *t64, BYTE *buf, int size);
int t64_read_byte(t64_t *t64, BYTE *buf);
// End address - start address (16 bits).
int t64_get_file_size(const t64_file_record_t *rec);

t64_t *t64_new();
void t64_destroy(t64_t *t64);
