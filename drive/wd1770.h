// The WD1770 floppy controller of the 1571 and 1581: its registers as far as
// the DOS polls them, and the 1581's disk jobs served straight from a D81.
#pragma once

#include "core/types.h"

struct diskimage_t;
struct drive_context_t;

struct wd1770_t {
    BYTE reg[4];  // status/command, track, sector, data
    clk_t clk;  // drive clock of the last register write (0: none)
    clk_t spinup_clk;  // motor switched on by a command
    int current_track;  // head, 0 to 79
    BYTE buffer[512];  // handed out last element first
    int buffer_index;  // -1: empty
    clk_t led_clk;  // last job served
    clk_t index_clk;  // last seek command
    diskimage_t *image;  // the attached D81, or null
};

extern wd1770_t wd1770[2];

void wd1770_init(drive_context_t *ctx);
void wd1770_reset(drive_context_t *ctx);
// Page handlers of the drive memory map.
void wd1770_mem_store(drive_context_t *ctx, WORD addr, BYTE value);
BYTE wd1770_mem_read(drive_context_t *ctx, WORD addr);
// reg is 0 to 3, dnr the unit index.
void wd1770_store(WORD reg, BYTE value, unsigned int dnr);
BYTE wd1770_read(WORD reg, unsigned int dnr);
// Serves the pending jobs of the 1581's job queue on the attached image.
void wd1770_job_trap(unsigned int dnr);
// unit is 8 or 9; only D81 images are taken. 0 or -1.
int wd1770_attach_image(diskimage_t *image, unsigned int unit);
int wd1770_detach_image(diskimage_t *image, unsigned int unit);
// Once per frame: the activity LED of each 1581.
void wd1770_vsync_hook();
