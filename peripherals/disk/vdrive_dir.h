// Virtual drive: the directory: search, listing, new entries and scratching.
#pragma once

#include "core/types.h"

struct vdrive_t;
struct vdrive_channel_t;

void vdrive_dir_init();

// A name search (length >= 0; type 0: any) or a free-entry search (length < 0).
// Reads the first directory sector.
void vdrive_dir_find_first_slot(vdrive_t *vdrive, const BYTE *name, int length, int type);
// The next matching entry as a copy (valid until the next search), or null.
// The entry itself is at dir_buffer + 32 * dir_slot of the sector
// dir_cur_track/dir_cur_sector. A free-entry search grows the directory by a
// sector when the chain ends.
BYTE *vdrive_dir_find_next_slot(vdrive_t *vdrive);

// 1 when the 16-byte name field matches the pattern ('*' and '?').
int vdrive_dir_name_match(const BYTE *pattern, int length, const BYTE *name);

// The listing as a BASIC program at $0401: size, or -1.
int vdrive_dir_build_listing(vdrive_t *vdrive, const BYTE *pattern, int length, int type,
                             BYTE *buffer);

void vdrive_dir_create_slot(vdrive_channel_t *channel, const BYTE *name, int length, int type);

// Scratches the entry last returned by the search: frees its blocks, writes
// the BAM, clears the entry and writes its sector.
void vdrive_dir_remove_slot(vdrive_t *vdrive, const BYTE *entry);

void vdrive_dir_no_a0_pads(BYTE *bytes, int count);
