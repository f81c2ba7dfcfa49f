// Virtual drive: the block-availability map of each format, its reading and
// writing, allocation of blocks for files and the free-block count.
#pragma once

#include "core/types.h"

struct vdrive_t;

// The BAM sectors of the drive's format, in buffer order. 0, the ORed read
// codes, or 74.
int vdrive_bam_read_bam(vdrive_t *vdrive);
// 0 or negative.
int vdrive_bam_write_bam(vdrive_t *vdrive);

// 1 when the block changed state, 0 otherwise (already so, or outside the format).
int vdrive_bam_allocate_sector(int format, BYTE *bam, int track, int sector);
int vdrive_bam_free_sector(int format, BYTE *bam, int track, int sector);
int vdrive_bam_is_sector_free(int format, BYTE *bam, int track, int sector);
// The track's free-block count and its bitmap, or null for a track outside the format.
BYTE *vdrive_bam_get_track_entry(int format, BYTE *bam, int track);
BYTE *vdrive_bam_get_track_map(int format, BYTE *bam, int track);

// 0 or -1 (no free block).
int vdrive_bam_alloc_first_free_sector(vdrive_t *vdrive, BYTE *bam, int *track, int *sector);
int vdrive_bam_alloc_next_free_sector(vdrive_t *vdrive, BYTE *bam, int *track, int *sector);
// Marks a whole chain used: 0, or a status code (65 and 66 are set with the block).
int vdrive_bam_alloc_chain(vdrive_t *vdrive, int track, int sector);
// Frees the blocks of a chain that are inside the image and in use.
void vdrive_bam_free_chain(vdrive_t *vdrive, int track, int sector);

int vdrive_bam_free_block_count(vdrive_t *vdrive);

void vdrive_bam_clear_all(vdrive_t *vdrive);
// Every block of every track of the image free.
void vdrive_bam_free_all(vdrive_t *vdrive);
// The header (and the format's BAM block headers) of a fresh disk; the name
// is cut to 16 characters.
void vdrive_bam_create_empty_bam(vdrive_t *vdrive, const char *name, const BYTE *id);

// For the hardware-level drives: units 8-11; 0, or -1 without drive or image.
int vdrive_bam_get_disk_id(unsigned int unit, BYTE *id);
int vdrive_bam_set_disk_id(unsigned int unit, const BYTE *id);
int vdrive_bam_reread(unsigned int unit);
