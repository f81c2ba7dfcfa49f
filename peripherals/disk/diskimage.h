// Disk images: recognition of D64 (35 or 40 tracks, with or without error
// bytes), D71, D81, D80, D82, G64 and X64 files, sector read and write,
// creation of blank images, and whole-track access to G64 files for the
// hardware-level drives.
#pragma once

#include <cstdio>

#include "core/types.h"

struct gcr_image_t;

inline constexpr int DISK_IMAGE_TYPE_X64 = 0;
inline constexpr int DISK_IMAGE_TYPE_G64 = 100;
inline constexpr int DISK_IMAGE_TYPE_TAP = 1531;  // creation only: an empty TAP file
inline constexpr int DISK_IMAGE_TYPE_D64 = 1541;
inline constexpr int DISK_IMAGE_TYPE_D71 = 1571;
inline constexpr int DISK_IMAGE_TYPE_D81 = 1581;
inline constexpr int DISK_IMAGE_TYPE_D80 = 8050;
inline constexpr int DISK_IMAGE_TYPE_D82 = 8250;

inline constexpr int DISK_IMAGE_MAX_TRACKS_1541 = 42;

// One open image. The user sets name (a heap string the image owns from then
// on), read_only and gcr before diskimage_open.
struct diskimage_t {
    FILE *fd;
    char *name;
    int read_only;
    int type;
    int tracks;
    gcr_image_t *gcr;      // null, or the disk in GCR form (G64 sectors then work on it)
    BYTE *error_info;      // null, or one error byte per block
    // G64 only, from the header: half-track slots and the largest track record.
    unsigned int g64_slots;
    unsigned int g64_max_track_size;
};

void diskimage_init();

// 0 or -1.
int diskimage_open(diskimage_t *image);
int diskimage_close(diskimage_t *image);

// 0; 20-29 (data read, with that error); 66 out of range; 74 no image; -1.
int diskimage_read_sector(diskimage_t *image, BYTE *buf, unsigned int track, unsigned int sector);
int diskimage_write_sector(diskimage_t *image, const BYTE *buf, unsigned int track,
                           unsigned int sector);

int diskimage_sector_per_track(int type, unsigned int track);
// The linear block number, or -1.
int diskimage_check_sector(int type, unsigned int track, unsigned int sector);
int diskimage_speed_map_1541(unsigned int index);
int diskimage_speed_map_1571(unsigned int index);

// A blank image of the type; written beside the target and moved into place
// only when complete.
int diskimage_create(const char *name, int type);

// G64 tracks. The buffer of diskimage_read_track_g64 holds GCR_MAX_TRACK_SIZE
// bytes; speed_zone may be null.
int diskimage_read_gcr_image(diskimage_t *image);
int diskimage_read_track_g64(diskimage_t *image, unsigned int track, BYTE *gcr_data,
                             int *gcr_track_size);
int diskimage_write_track(diskimage_t *image, unsigned int track, int size,
                          const BYTE *speed_zone, const BYTE *gcr_data);
