// The monitor's file and disk commands: loading and saving memory, disk
// blocks and DOS commands on unit 8's virtual drive, snapshots, and the
// recording and playback of command files.
#pragma once

#include "monitor/mon.h"

// Longest playback line, without its line end.
inline constexpr int MON_PLAYBACK_LINE_MAX = 254;

void mon_load_file(const char *file, MON_ADDR addr, int is_bload);
void mon_save_file(const char *file, MON_ADDR start, MON_ADDR end, int is_bsave);
void mon_verify_file(const char *file, MON_ADDR addr);

void mon_block_read(int track, int sector, MON_ADDR addr);
void mon_block_write(int track, int sector, MON_ADDR addr);
void mon_disk_command(const char *text);

void mon_dump(const char *file);
void mon_undump(const char *file);

void mon_record_commands(const char *file);
void mon_end_recording();
void mon_playback_commands(const char *file);
// Called by the line processing.
void mon_record_line(const char *line);
void mon_run_playback();

// Not recording, no playback pending.
void mon_file_init();
