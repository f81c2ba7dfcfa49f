// The virtual disk drive: a Commodore disk drive at the level of files and
// channels, working directly on the sectors of an attached disk image. Units
// 8-11 own one record each for the whole run; private drives (unit 100) are
// opened on image files by the image readers and the image creator.
#pragma once

#include "core/log.h"
#include "core/types.h"

struct diskimage_t;

inline constexpr int VDRIVE_IMAGE_FORMAT_1541 = 0;  // D64, X64, G64
inline constexpr int VDRIVE_IMAGE_FORMAT_1571 = 1;
inline constexpr int VDRIVE_IMAGE_FORMAT_1581 = 2;
inline constexpr int VDRIVE_IMAGE_FORMAT_8050 = 3;
inline constexpr int VDRIVE_IMAGE_FORMAT_8250 = 4;

inline constexpr int VDRIVE_PRIVATE_UNIT = 100;

// Channel modes.
inline constexpr int BUFFER_NOT_IN_USE = 0;
inline constexpr int BUFFER_DIRECTORY_READ = 1;
inline constexpr int BUFFER_SEQUENTIAL = 2;
inline constexpr int BUFFER_MEMORY_BUFFER = 3;
inline constexpr int BUFFER_RELATIVE = 4;
inline constexpr int BUFFER_COMMAND_CHANNEL = 5;

// File types of a directory entry (bits 0-2) and its flags.
inline constexpr int FT_DEL = 0;
inline constexpr int FT_SEQ = 1;
inline constexpr int FT_PRG = 2;
inline constexpr int FT_USR = 3;
inline constexpr int FT_REL = 4;
inline constexpr int FT_LOCKED = 0x40;
inline constexpr int FT_CLOSED = 0x80;

// Offsets in a directory entry (entry byte 0-1 is the sector link in slot 0).
inline constexpr int SLOT_TYPE_OFFSET = 2;
inline constexpr int SLOT_FIRST_TRACK = 3;
inline constexpr int SLOT_FIRST_SECTOR = 4;
inline constexpr int SLOT_NAME_OFFSET = 5;
inline constexpr int SLOT_SIDE_TRACK = 21;
inline constexpr int SLOT_SIDE_SECTOR = 22;
inline constexpr int SLOT_RECORD_LENGTH = 23;
inline constexpr int SLOT_NR_BLOCKS = 30;

inline constexpr int VDRIVE_BAM_SIZE = 1280;
inline constexpr int VDRIVE_LISTING_SIZE = 10240;
inline constexpr int VDRIVE_SIDE_SECTOR_SIZE = 1536;
inline constexpr int VDRIVE_MAX_BLOCKS = 8192;  // bound of every format's block count

struct vdrive_channel_t {
    int mode;
    int readmode;      // 0 read, 1 write; command channel: bytes written since the status
    BYTE *buffer;
    BYTE slot[32];
    int bufptr;
    int track, sector;
    int length;
    // Relative files: the side sectors read at open and the record length.
    BYTE *side_sector;
    int record_length;
};

struct vdrive_t {
    diskimage_t *image;
    int image_format;
    int unit;
    int bam_track, bam_sector;
    int bam_name, bam_id;
    int dir_track, dir_sector;
    int num_tracks;
    BYTE bam[VDRIVE_BAM_SIZE];
    vdrive_channel_t channels[16];

    // Directory search.
    BYTE dir_buffer[256];
    int dir_slot;
    BYTE find_name[17];
    int find_length;  // negative: searching a free entry
    int find_type;
    int dir_cur_track, dir_cur_sector;
    int dir_state;    // 0 searching, 1 chain ended, 2 chain broken (read error or loop)
    BYTE dir_visited[VDRIVE_MAX_BLOCKS / 8];
    BYTE dir_entry[32];
    int deleted_files;

    BYTE mem_buffer[128];
    int mem_length;

    // Error channel: the last code set on this drive (0 after each status read).
    int last_error;
};

extern log_t vdrive_log;

void vdrive_init();

// Binds the record to the unit: data channels free, command channel ready,
// status 73. 0.
int vdrive_setup_device(vdrive_t *vdrive, unsigned int unit);
// The record last set up for a unit 8-11, or null.
vdrive_t *vdrive_get_unit(unsigned int unit);

int vdrive_attach_image(diskimage_t *image, unsigned int unit, vdrive_t *vdrive);
void vdrive_detach_image(diskimage_t *image, unsigned int unit, vdrive_t *vdrive);

vdrive_t *vdrive_open_private_image(const char *name, int read_only);
int vdrive_close_private_image(vdrive_t *vdrive);

int vdrive_create_and_format_image(const char *name, const char *disk_name, int type);
int vdrive_format_image(const char *name, const char *disk_name);

void vdrive_set_disk_geometry(vdrive_t *vdrive);
int vdrive_calc_num_blocks(int format, int tracks);
// Sectors of a track of the drive's format, 0 for a track outside the image.
int vdrive_get_max_sectors(const vdrive_t *vdrive, int track);
// Linear number of a block of the image, -1 outside it.
int vdrive_block_index(const vdrive_t *vdrive, int track, int sector);

// Reads or writes a block of the attached image: 0, a positive read code, or
// negative for a failure (no image included).
int vdrive_read_sector(vdrive_t *vdrive, BYTE *buf, int track, int sector);
int vdrive_write_sector(vdrive_t *vdrive, const BYTE *buf, int track, int sector);

// Frees the channel's buffers and marks it free.
void vdrive_free_channel(vdrive_channel_t *channel);
// Closes every channel but the command channel.
void vdrive_close_all_channels(vdrive_t *vdrive);

