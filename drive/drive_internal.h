// Test seams of the drive core: used by the tests and the test drivers only.
#pragma once

// Raw bytes per track of each speed zone.
extern const int drive_raw_track_size[4];

int drive_rom_loaded_for_tests(int type);
int drive_rom1541_size_for_tests();
// Both units, their contexts, the ROM buffers and the settings back to the
// state before start-up.
void drive_reset_for_tests();
