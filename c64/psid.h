// The tune player: reads PSID files and installs a small driver, the tune's
// parameters and its data, so that the C64 calls the tune's init routine once
// and its play routine on every interrupt (music-player mode, "-zsid").
#pragma once

#include <cstdint>

#include "core/types.h"

inline constexpr int PSID_DRIVER_SIZE = 272;
inline constexpr uint32_t PSID_MAX_DATA = 65536;

// The driver: vectors for $FFFA-$FFFF, then the bytes for $0306-$040F.
extern const BYTE psid_driver[PSID_DRIVER_SIZE];

struct psid_t {
    WORD version;
    WORD data_offset;
    WORD load_addr;
    WORD init_addr;
    WORD play_addr;
    WORD songs;
    WORD start_song;
    DWORD speed;  // bit n set: song n + 1 is timed by CIA 1
    char name[32];
    char author[32];
    char copyright[32];
    WORD flags;
    DWORD reserved;
    uint32_t data_size;  // up to 65536
    BYTE data[PSID_MAX_DATA];
    DWORD frames_played;
};

extern psid_t *psid;     // the loaded tune, null none
extern int psid_tune;    // "PSIDTune": the song, 0 the file's start song

int psid_init_resources();
int psid_init_cmdline_options();

// 0, or -1 with no tune loaded (a message for a damaged file).
int psid_load_file(const char *file_name);
void psid_init_driver();
void psid_init_tune();
// -1 frees the loaded tune; otherwise the song to play next (0 the start song).
void psid_set_tune(int tune);
int psid_get_tunes(int *start_song);
DWORD psid_count_frames();
