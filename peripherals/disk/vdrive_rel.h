// Virtual drive: relative files (reading and positioning).
#pragma once

struct vdrive_t;

void vdrive_rel_init();

// Opens the channel as a relative file; its slot holds the entry when it
// exists. 0, or -1 with the status set.
int vdrive_rel_open(vdrive_t *vdrive, unsigned int secondary, int existing, int rec_len);
// 0, or -1 with the status set.
int vdrive_rel_read_side_sectors(vdrive_t *vdrive, unsigned int secondary);
// Record from 1, position in the record from 1: a status code.
int vdrive_rel_position(vdrive_t *vdrive, unsigned int secondary, unsigned int record,
                        unsigned int position);
