// Snapshot modules of the hardware-level drives: the disk-side state of both
// units ("DRIVE"), each enabled unit's processor and chips, and optionally
// the disks ("GCRIMAGE%i", "IMAGE%i") and the ROM copies ("DRIVEROM%i").
//
// Not saved: the RAM expansions of the 1541 and 1541-II, and the WD1770 of
// the 1581.
#pragma once

struct snapshot_t;

// 0 or -1.
int drive_snapshot_write_module(snapshot_t *s, int save_disks, int save_roms);
int drive_snapshot_read_module(snapshot_t *s);

// One module of unit index dnr (0 for unit 8, 1 for unit 9): 0 or -1; a
// reader gives 0 when its module is absent.
int drive_snapshot_write_gcrimage_module(snapshot_t *s, unsigned int dnr);
int drive_snapshot_read_gcrimage_module(snapshot_t *s, unsigned int dnr);
int drive_snapshot_write_image_module(snapshot_t *s, unsigned int dnr);
int drive_snapshot_read_image_module(snapshot_t *s, unsigned int dnr);
int drive_snapshot_write_rom_module(snapshot_t *s, unsigned int dnr);
int drive_snapshot_read_rom_module(snapshot_t *s, unsigned int dnr);
