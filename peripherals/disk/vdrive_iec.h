// Virtual drive: the five bus operations, the file-name syntax and the
// writing of saved files.
#pragma once

#include "core/types.h"

struct vdrive_t;

void vdrive_iec_init();

// Registers a unit on the serial bus as "1541 Disk Drive": 0, or 1 when the
// bus refuses it.
int vdrive_iec_attach(unsigned int unit);

// 0 or 2 (a missing or malformed name). The name points into the text.
int vdrive_parse_name(const BYTE *name, unsigned int length, const BYTE **out_name,
                      unsigned int *out_length, int *readmode, int *filetype, int *rec_len);

// Bus operations: 0, 2 (refused, see the error channel), $40 end of data, $80.
int vdrive_iec_open(vdrive_t *vdrive, const char *name, int length, unsigned int secondary);
int vdrive_iec_read(vdrive_t *vdrive, BYTE *data, unsigned int secondary);
int vdrive_iec_write(vdrive_t *vdrive, BYTE data, unsigned int secondary);
int vdrive_iec_close(vdrive_t *vdrive, unsigned int secondary);
void vdrive_iec_flush(vdrive_t *vdrive, unsigned int secondary);

// Writes the channel's block: value 512 for a full block with more to come,
// else the end position. 0 or -1 (disk full).
int vdrive_write_next_block(vdrive_t *vdrive, unsigned int secondary, int value);
