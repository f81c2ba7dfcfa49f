// The machine layer: which components make up the C64, and how they are
// registered, started, reset, timed and saved as a whole.
#pragma once

#include "core/types.h"

enum machine_timing_t {
    MACHINE_SYNC_PAL = -1,
    MACHINE_SYNC_NTSC = -2,
    MACHINE_SYNC_NTSCOLD = -3,
};

int machine_init_resources();
int machine_init_cmdline_options();
int machine_init();
void machine_reset();
void machine_powerup();
void machine_shutdown();
void machine_change_timing(int standard);
int machine_get_cycles_per_second();
int machine_get_cycles_per_frame();
double machine_get_frames_per_second();
void machine_vsync_hook();
int machine_write_snapshot(const char *name, int save_roms, int save_disks);
int machine_read_snapshot(const char *name);
int machine_set_restore_key(int pressed);
void machine_catch_up_video(clk_t cycles);
// The datasette's read pulse to CIA1's FLAG input, and its sense line.
void machine_trigger_tape_flag();
void machine_set_tape_sense(int value);

// The picture of a window for a screenshot: window 0 is the VIC-II's, any
// other gives -1; the canvas form takes the VIC-II's canvas only.
struct screenshot_t;
struct canvas_t;
int machine_screenshot(screenshot_t *screenshot, int window);
int machine_canvas_screenshot(screenshot_t *screenshot, canvas_t *canvas);

// Music-player mode: loads the tune (-1 without a name or on failure), and
// selects the song to play at the next reset.
int machine_autostart_psid(const char *name);
void machine_play_psid(int tune);

// The C64's kernal trap tables, each ended by a record without a name.
struct trap_t;
const trap_t *machine_serial_traps();
const trap_t *machine_tape_traps();

// Whether machine_init has run (the exit handler shuts down only then).
int machine_is_initialized();
