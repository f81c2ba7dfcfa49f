// Transparent access to compressed and archived files: gzip, bzip2, zip and
// lha archives holding an image, zipcode sets, Lynx archives and TZX tapes are
// unpacked into a temporary plain copy by external programs, and the caller
// gets a stream on that copy. gzip and bzip2 files opened for writing are
// packed again when they are closed.
#pragma once

#include <cstdio>

// What happens to the file asked for when it is closed.
inline constexpr int ZFILE_KEEP = 0;
inline constexpr int ZFILE_DEL = 1;
inline constexpr int ZFILE_REQUEST = 2;

// Types of the files opened through the layer.
inline constexpr int ZFILE_TYPE_PLAIN = 0;
inline constexpr int ZFILE_TYPE_GZIP = 1;
inline constexpr int ZFILE_TYPE_BZIP2 = 2;
inline constexpr int ZFILE_TYPE_ARCHIVE = 3;
inline constexpr int ZFILE_TYPE_ZIPCODE = 4;
inline constexpr int ZFILE_TYPE_LYNX = 5;
inline constexpr int ZFILE_TYPE_TZX = 6;

FILE *zfile_fopen(const char *name, const char *mode);
// Closes any stream; one opened through the layer also gets its temporary
// copy removed (after packing it again when it was opened for writing).
int zfile_fclose(FILE *stream);
// Whether what is written to the stream reaches the file asked for: 1 for a
// plain file and for a gzip or bzip2 copy opened for writing (packed again at
// close), 0 for a copy that is thrown away at close. 1 for a stream not
// opened through the layer.
int zfile_keeps_writes(FILE *stream);
int zfile_close_action(const char *name, int action, const char *request);

// End of the run, once the readers have closed their files: every file still
// open through the layer is closed as zfile_fclose does it.
void zfile_shutdown();
