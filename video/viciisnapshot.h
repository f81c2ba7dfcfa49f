// The VIC-II's modules of a machine snapshot: "VIC-II" 1.0 (registers and
// row state) and "VIC-II-EXTRA" 1.0 right after it (the row counter, the
// sprite fetch position and data, idle data and the display-state flags).
// The picture itself is not stored; reading derives everything the raster
// needs from the registers and sets the alarms from the restored clock.
#pragma once

struct snapshot_t;

inline constexpr const char *VICII_SNAPSHOT_MODULE = "VIC-II";
inline constexpr const char *VICII_SNAPSHOT_EXTRA_MODULE = "VIC-II-EXTRA";

int vicii_snapshot_write(snapshot_t *snapshot);
// The machine unsets the chip's alarms before. A snapshot without the
// second module derives its state (the row counter starts at 0).
int vicii_snapshot_read(snapshot_t *snapshot);
