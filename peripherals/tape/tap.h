// TAP images: the pulses of a tape as the C64 reads them, opened through the
// compressed-file layer.
#pragma once

#include <cstdio>

inline constexpr int TAP_HEADER_SIZE = 20;

struct tap_t {
    char *name;
    FILE *fd;
    int size;     // data bytes after the header
    int version;  // 0 or 1
    int current_file_seek_position;  // offset of the next pulse within the data
    int offset;   // where the data starts in the file
    int cycle_counter;        // tape position in units of 8 cycles
    int cycle_counter_total;  // length of the tape in the same units
    int counter;  // the recorder's counter, 0-999
    int mode;     // 0 stop, 1 play, 2 forward, 3 rewind, 4 record
    int read_only;
    int has_changed;  // pulses were recorded: the size is written back at close
};

// Null when the file cannot be opened, its header is not a TAP's, its version
// is above 1 or it holds fewer than 3 data bytes.
tap_t *tap_open(const char *name);
// Writes the data size first when pulses were recorded; 0 or -1.
int tap_close(tap_t *tap);
