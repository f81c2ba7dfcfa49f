// The "fs" sound device: raw signed 16-bit little-endian mono samples in a
// file ("zekosnd.raw" unless the argument names one).
#pragma once

int sounddev_fs_init();
