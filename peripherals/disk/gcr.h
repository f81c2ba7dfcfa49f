// Group-coded recording of Commodore floppy disks: the 4-to-5 code, the
// layout of a 1541 sector, and finding, reading and rewriting single sectors
// inside a circular GCR track. gcr_image_t holds a whole disk in GCR form.
#pragma once

#include "core/types.h"

inline constexpr unsigned int GCR_MAX_TRACKS = 70;
inline constexpr unsigned int GCR_MAX_TRACK_SIZE = 7928;
inline constexpr unsigned int GCR_UNFORMATTED_TRACK_SIZE = 6250;
inline constexpr unsigned int GCR_SECTOR_SIZE = 360;  // as laid down by gcr_convert_sector_to_gcr
inline constexpr unsigned int GCR_DATA_BLOCK_SIZE = 260;  // mark, 256 bytes, checksum, 2 off bytes
inline constexpr unsigned int GCR_SEARCH_LIMIT = 500;  // bytes from a header to its data sync

// Slot i holds track i + 1 (a 1571's second side is tracks 36 to 70).
struct gcr_image_t {
    BYTE data[GCR_MAX_TRACKS * GCR_MAX_TRACK_SIZE];
    BYTE speed_zone[GCR_MAX_TRACKS * GCR_MAX_TRACK_SIZE];  // one zone 0-3 per GCR byte
    DWORD track_size[GCR_MAX_TRACKS];
};

// 4 data bytes to 5 GCR bytes and back; groups that are not codes decode as 0.
void gcr_convert_4bytes_to_gcr(const BYTE *source, BYTE *dest);
void gcr_convert_gcr_to_4bytes(const BYTE *source, BYTE *dest);

// Lays down one sector, GCR_SECTOR_SIZE bytes: sync, header (with the error
// codes 20, 27 and 29 applied), gap, sync, the coded 260-byte data block, gap.
void gcr_convert_sector_to_gcr(const BYTE *buffer, BYTE *ptr, unsigned int track,
                               unsigned int sector, BYTE diskID1, BYTE diskID2, BYTE error_code);

// Positions inside a circular track of the given length, or null. A sync is
// a run of $FF bytes that makes at least 10 one bits with the end of the byte
// before it. The header search returns the byte after the sector's first 5
// header bytes; the data search the first byte after the next sync, which
// must start at most 500 bytes on.
BYTE *gcr_find_sector_header(unsigned int track, unsigned int sector, BYTE *gcr_track_start_ptr,
                             unsigned int gcr_current_track_size);
BYTE *gcr_find_sector_data(BYTE *offset, BYTE *gcr_track_start_ptr,
                           unsigned int gcr_current_track_size);
// Decodes 65 groups (260 bytes) from offset on, wrapping at the end of the track.
void gcr_decode_data_block(BYTE *dest, const BYTE *offset, const BYTE *gcr_track_start_ptr,
                           unsigned int gcr_current_track_size);

// 0 or -1. A write fails when the sector's data block would run over its
// own header.
int gcr_read_sector(const BYTE *gcr_track_start_ptr, unsigned int gcr_current_track_size,
                    BYTE *readdata, unsigned int track, unsigned int sector);
int gcr_write_sector(BYTE *gcr_track_start_ptr, unsigned int gcr_current_track_size,
                     const BYTE *writedata, unsigned int track, unsigned int sector);

gcr_image_t *gcr_create_image();
void gcr_destroy_image(gcr_image_t *image);
