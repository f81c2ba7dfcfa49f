// Allocation that never fails, string building, small file helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Allocation: exhaustion logs an error on the default log and exits with -1.
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);
char *stralloc(const char *text);

// Strings. util_concat takes texts up to a terminating null (at most 128).
char *util_concat(const char *text, ...);
void util_string_set(char **ptr, const char *text);
int util_string_to_long(const char *text, const char **end, int base, long *value);
char *util_subst(const char *text, const char *search, const char *replacement);
void util_remove_spaces(char *text);
void util_add_extension(char **name, const char *extension);
void util_fname_split(const char *path, char **directory, char **file_name);
char *util_vsprintf(const char *format, va_list args);
char *util_sprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void util_bufcat(uint8_t **buffer, size_t *length, size_t *capacity, const uint8_t *data,
                 size_t count);
const char *util_find_prev_line(const char *text, const char *pos);
const char *util_find_next_line(const char *text, const char *pos);
long util_div_rem(long *value, long divisor);

// Files.
char *util_get_current_dir();
size_t util_file_length(FILE *stream);
int load_file(const char *name, void *buffer, size_t size);
int util_save_file(const char *name, const void *data, size_t size);
int util_remove_file(const char *name);
int util_make_backup(const char *name);
int util_file_exists(const char *name);
// fopen for regular files only: the open never waits (a FIFO without a
// writer, a device), and anything but a regular file is refused with the
// error "`%s' is not a regular file." and errno EISDIR (a directory) or
// EINVAL. The descriptor is closed on exec. Modes: r, w, a, with + and b.
FILE *util_fopen_regular(const char *name, const char *mode);
int util_get_line(char *buffer, int size, FILE *stream);
int util_dword_read(FILE *stream, uint32_t *words, size_t byte_count);
int util_dword_write(FILE *stream, const uint32_t *words, size_t byte_count);
void util_dword_to_le_buf(uint8_t *buffer, uint32_t value);
