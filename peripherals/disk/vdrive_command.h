// Virtual drive: DOS commands on channel 15 and the error channel.
#pragma once

#include "core/types.h"

struct vdrive_t;

// Status codes.
inline constexpr int CBMDOS_IPE_OK = 0;
inline constexpr int CBMDOS_IPE_DELETED = 1;
inline constexpr int CBMDOS_IPE_SEL_PARTN = 2;
inline constexpr int CBMDOS_IPE_UNIMPL = 3;
inline constexpr int CBMDOS_IPE_MEMORY_READ = 4;
inline constexpr int CBMDOS_IPE_READ_ERROR_BNF = 20;
inline constexpr int CBMDOS_IPE_WRITE_ERROR_VER = 25;
inline constexpr int CBMDOS_IPE_WRITE_PROTECT_ON = 26;
inline constexpr int CBMDOS_IPE_INVAL = 30;
inline constexpr int CBMDOS_IPE_INVAL_CMD = 31;
inline constexpr int CBMDOS_IPE_LONG_LINE = 32;
inline constexpr int CBMDOS_IPE_BAD_NAME = 33;
inline constexpr int CBMDOS_IPE_NO_NAME = 34;
inline constexpr int CBMDOS_IPE_NOT_FOUND_REC = 50;
inline constexpr int CBMDOS_IPE_FILE_OPEN = 60;
inline constexpr int CBMDOS_IPE_NOT_OPEN = 61;
inline constexpr int CBMDOS_IPE_NOT_FOUND = 62;
inline constexpr int CBMDOS_IPE_FILE_EXISTS = 63;
inline constexpr int CBMDOS_IPE_BAD_TYPE = 64;
inline constexpr int CBMDOS_IPE_NO_BLOCK = 65;
inline constexpr int CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR = 66;
inline constexpr int CBMDOS_IPE_NO_CHANNEL = 70;
inline constexpr int CBMDOS_IPE_DISK_FULL = 72;
inline constexpr int CBMDOS_IPE_DOS_VERSION = 73;
inline constexpr int CBMDOS_IPE_NOT_READY = 74;

struct vdrive_error_t {
    int code;
    const char *text;
};
// Ended by code -1.
extern const vdrive_error_t vdrive_error_table[];

void vdrive_command_init();

// The text of a code, "UNKNOWN ERROR NUMBER" when it has none.
const char *vdrive_command_errortext(int code);

// Sets the drive's status. A non-zero code is ignored while another non-zero
// code stands; 0 always takes effect. Code 4 makes the M-R reply the status.
void vdrive_command_set_error(vdrive_t *vdrive, int code, int track, int sector);

// Runs one command (every command first clears the standing status). The
// resulting code, 0 for success.
int vdrive_command_execute(vdrive_t *vdrive, const BYTE *buf, unsigned int length);

int vdrive_command_block(vdrive_t *vdrive, char command, const char *params);
int vdrive_command_copy(vdrive_t *vdrive, const char *text, int length);
int vdrive_command_rename(vdrive_t *vdrive, const char *text, int length);
int vdrive_command_scratch(vdrive_t *vdrive, const char *text, int length);
int vdrive_command_validate(vdrive_t *vdrive);
int vdrive_command_format(vdrive_t *vdrive, const char *text, int length);
int vdrive_command_initialize(vdrive_t *vdrive);
int vdrive_command_position(vdrive_t *vdrive, const BYTE *buf, unsigned int length);
int vdrive_command_memory(vdrive_t *vdrive, const BYTE *buf, unsigned int length);
int vdrive_command_memory_read(vdrive_t *vdrive, const BYTE *buf, WORD addr, unsigned int length);

// The drive ROM images that M-R reads (by format): null while not loaded.
void vdrive_command_set_rom(int format, const BYTE *rom, unsigned int size);
