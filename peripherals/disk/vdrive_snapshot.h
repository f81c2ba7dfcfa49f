// Virtual drive: snapshot modules "VDRIVEIMAGE<unit>" (the image itself is not saved).
#pragma once

struct snapshot_t;

void vdrive_snapshot_init();

// Every unit from `start` to 11 with an image: 0 or -1.
int vdrive_snapshot_write_module(snapshot_t *snapshot, int start);
int vdrive_snapshot_read_module(snapshot_t *snapshot, int start);
