// The host-directory drive: a directory of the PC served as disk unit 8-11.
// C64 programs load, save and list files there by their Commodore names,
// either plain host files or P00 files, which carry the C64 name and type in
// a 26-byte header. Every name from the C64 side is resolved inside the
// unit's directory; names that would leave it are refused with 33. Each unit
// keeps its own channels, status and current directory.
#pragma once

#include <cstdio>
#include <string>

#include "core/types.h"

struct vdrive_t;

inline constexpr int FSDEVICE_P00_HEADER_SIZE = 26;

// Channel modes.
inline constexpr int FSDEVICE_MODE_WRITE = 0;
inline constexpr int FSDEVICE_MODE_READ = 1;
inline constexpr int FSDEVICE_MODE_APPEND = 2;
inline constexpr int FSDEVICE_MODE_DIRECTORY = 3;

int fsdevice_init_resources();
int fsdevice_init_cmdline_options();

// Registers the unit on the bus under the name with the host-directory
// operations; the unit's virtual drive gets format 0 (for M-R) and, unless
// another error stands, the status 73. 0, or 1 when the bus refuses it.
int fsdevice_attach(unsigned int unit, const char *name);

// Closes every open file and listing of a unit (when it stops being served).
void fsdevice_close_all_channels(unsigned int unit);

// Sets "FSDevice<unit>Dir" (null: the empty text) when it differs; the
// unit's current directory goes back to that directory. Units other than
// 8-11 are refused with a log line. This does not choose what serves the
// unit: for the host-directory drive to answer on unit 8, also set
// "FileSystemDevice8" to 1 and detach unit 8's image
// (attach_detach_disk_image).
void fsdevice_set_directory(const char *dir, unsigned int unit);

// The unit's directory setting, or null for a unit other than 8-11.
const char *fsdevice_get_path(unsigned int unit);

// Bus operations (the first argument is the unit's virtual drive, whose
// unit number selects the channels): 0, 2 (refused, see channel 15),
// $40 end of data, $80 device not present.
int fsdevice_open(vdrive_t *vdrive, const char *name, int length, unsigned int sa);
int fsdevice_read(vdrive_t *vdrive, BYTE *data, unsigned int sa);
int fsdevice_write(vdrive_t *vdrive, BYTE data, unsigned int sa);
int fsdevice_close(vdrive_t *vdrive, unsigned int sa);
void fsdevice_flush(vdrive_t *vdrive, unsigned int sa);

// P00 files.
// The type 0-4 of a host name ending in ".Dnn", ".Snn", ".Pnn", ".Unn" or
// ".Rnn" (either case), or -1.
int p00_check_name(const char *host_name);
// From offset 0: the 16 name bytes (name[16] = 0) and the record length.
// 0, or -1 without "C64File" and its zero byte.
int p00_read_header(FILE *fd, BYTE *name, unsigned int *reclen);
// The 26 header bytes at offset 0: 0 or -1.
int p00_write_header(FILE *fd, const BYTE *name, unsigned int reclen);

// The host base name (at most 8 characters) of a C64 name; out holds 9 bytes.
void fsdevice_convert_p00_name(const BYTE *name, unsigned int length, char *out);
// When the host file at path is a P00 file with a valid header: 1, its C64
// name (padding cut) and its type; else 0.
int fsdevice_find_pc64_name(unsigned int unit, const char *path, std::string *c64_name,
                            int *type);
