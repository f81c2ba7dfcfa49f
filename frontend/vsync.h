// Frame pacing: the end-of-frame hook. Runs the machine's per-frame work,
// holds the emulation to the chosen speed against the frame timer, decides
// whether the next frame is drawn or skipped, feeds the sound output,
// measures the real speed for the status bar and runs the per-frame input
// work of the front end.
#pragma once

#include <cstdint>

#include "core/resources.h"
#include "core/types.h"

// "Speed" (percent, 0 = no limit), "RefreshRate" (0 = automatic frame
// skipping, N = every N-th frame drawn) and "WarpMode", and their options.
int vsync_init_resources();
int vsync_init_cmdline_options();

// Setters. A "Speed" below 0, or one whose frame timer period would be below
// one tick at the current refresh rate, is refused; so is a negative
// "RefreshRate". -1 on refusal, else 0.
int vsync_set_relative_speed(resource_value_t value, intptr_t param);
int vsync_set_refresh_rate(resource_value_t value, intptr_t param);
int vsync_set_warp_mode(resource_value_t value, intptr_t param);

// Keeps the frame callback (run first at every end of frame), installs
// vsync_do_vsync as the VIC-II's end-of-frame call, hands
// vsync_suspend_speed_eval to the processor and registers the clock-overflow
// callback. Once, after maincpu_init.
void vsync_init(void (*frame_callback)());
// Frames per second and cycles per second of the emulated machine; re-arms a
// running frame timer for the new rate.
void vsync_set_machine_parameter(double refresh_rate, int cycles_per_second);

// been_skipped: 1 when the frame that ended was not drawn. Result: 1 when the
// next frame is to be skipped, 0 when it is to be drawn. Ends the program
// (exit 0) once an orderly exit was asked for (sysdep_exit_requested).
int vsync_do_vsync(int been_skipped);

// The next measurement only sets a new starting point; until a full
// measurement period has passed, speed and frame rate read -1 (the status bar
// shows "suspended").
void vsync_suspend_speed_eval();
double vsync_get_speed();
double vsync_get_fps();

// The frame timer's handler (interrupt context).
void vsync_timer_callback();
void vsync_clk_overflow_callback(clk_t amount, void *data);

// What the pacing calls besides the frame callback. The slots start at the
// functions of the modules named; a module or a test may set any slot (null:
// not called).
struct vsync_hooks_t {
    int (*sound_flush)(int relative_speed);                  // sound_flush
    void (*display_speed)(float speed, float fps, int warp);  // ui_display_speed
    void (*keyboard_flush)();                                // pckbd_flush_commands
    void (*kbdbuf_flush)();                                  // kbdbuf_flush
    void (*joystick_update)();                               // pcjoy_update
    void (*set_warp_led)(int warp);                          // ui_set_warp_led
    void (*update_leds)();                                   // ui_update_pc_leds
    double (*now)();        // wall clock in seconds (microseconds or finer)
    // One pass of the wait for the frame timer (pit_wait_tick): returns once
    // the timer's tick count differs from tick_seen.
    void (*wait_pass)(unsigned tick_seen);
};
extern vsync_hooks_t vsync_hooks;
