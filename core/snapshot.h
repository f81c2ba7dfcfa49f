// Snapshot files: a header followed by named, versioned modules.
//
// File layout (numbers little-endian):
//   0  19  "ZEKO Snapshot File" and $1A
//   19  1  major version, 20  1  minor version
//   21 16  machine name, zero-padded
//   37 ..  modules
// Module layout:
//   0  16  module name, zero-padded
//   16  1  major version, 17  1  minor version
//   18  4  module size in bytes, this 22-byte header included
//   22 ..  the module's fields
//
// Every function reports failure by null or -1. Readers never read past the
// end of their module or of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/types.h"

inline constexpr int SNAPSHOT_MAGIC_LEN = 19;
inline constexpr int SNAPSHOT_MACHINE_NAME_LEN = 16;
inline constexpr int SNAPSHOT_MODULE_NAME_LEN = 16;
inline constexpr int SNAPSHOT_HEADER_LEN = SNAPSHOT_MAGIC_LEN + 2 + SNAPSHOT_MACHINE_NAME_LEN;
inline constexpr int SNAPSHOT_MODULE_HEADER_LEN = SNAPSHOT_MODULE_NAME_LEN + 2 + 4;

struct snapshot_t {
    FILE *file;
    int64_t first_module_offset;  // just after the file header
    int write_mode;               // 1 written, 0 read
    int64_t file_length;          // read mode: length of the file
    char *file_name;              // write mode: removed when closing fails
};

struct snapshot_module_t {
    snapshot_t *snapshot;
    FILE *file;
    int write_mode;
    uint32_t size;        // bytes so far (write) or from the header (read), header included
    int64_t offset;       // file position of the module's first header byte
    int64_t size_offset;  // file position of its size field
};

// Whole files. snapshot_create removes the file again when the header cannot
// be written. snapshot_open reads through the compressed-file layer and logs
// "SNAPSHOT: Wrong machine type." when the machine name does not match.
snapshot_t *snapshot_create(const char *file_name, BYTE major, BYTE minor,
                            const char *machine_name);
snapshot_t *snapshot_open(const char *file_name, BYTE *major, BYTE *minor,
                          const char *machine_name);
int snapshot_close(snapshot_t *snapshot);

// Modules. Writing: create, write the fields, close (strictly one after the
// other). Reading: open searches from the first module, so modules may be
// opened in any order; a missing module gives null without a message.
snapshot_module_t *snapshot_module_create(snapshot_t *snapshot, const char *name, BYTE major,
                                          BYTE minor);
snapshot_module_t *snapshot_module_open(snapshot_t *snapshot, const char *name, BYTE *major,
                                        BYTE *minor);
int snapshot_module_close(snapshot_module_t *module);

// Fields of a module.
int snapshot_module_write_byte(snapshot_module_t *module, BYTE value);
int snapshot_module_write_word(snapshot_module_t *module, WORD value);
int snapshot_module_write_dword(snapshot_module_t *module, DWORD value);
int snapshot_module_write_byte_array(snapshot_module_t *module, const BYTE *data, size_t length);
// Exactly length bytes: the text (cut at length), then pad in every position after it.
int snapshot_module_write_padded_string(snapshot_module_t *module, const char *text, BYTE pad,
                                        size_t length);
// A word with the length including the terminating zero (0 for null), then the bytes.
int snapshot_module_write_string(snapshot_module_t *module, const char *text);

int snapshot_module_read_byte(snapshot_module_t *module, BYTE *value);
int snapshot_module_read_word(snapshot_module_t *module, WORD *value);
int snapshot_module_read_dword(snapshot_module_t *module, DWORD *value);
int snapshot_module_read_byte_array(snapshot_module_t *module, BYTE *buffer, size_t length);
// Frees *text and replaces it by the string read (null for a length of 0).
int snapshot_module_read_string(snapshot_module_t *module, char **text);

// The same encodings on a bare stream (used for the headers).
int snapshot_write_byte(FILE *file, BYTE value);
int snapshot_write_word(FILE *file, WORD value);
int snapshot_write_dword(FILE *file, DWORD value);
int snapshot_write_padded_string(FILE *file, const char *text, BYTE pad, size_t length);
int snapshot_write_byte_array(FILE *file, const BYTE *data, size_t length);
int snapshot_write_string(FILE *file, const char *text);

int snapshot_read_byte(FILE *file, BYTE *value);
int snapshot_read_word(FILE *file, WORD *value);
int snapshot_read_dword(FILE *file, DWORD *value);
int snapshot_read_byte_array(FILE *file, BYTE *buffer, size_t length);
int snapshot_read_string(FILE *file, char **text);
