// The status bar: a 320 x 12 strip over the top of the emulated screen with
// the measured speed, the datasette and drives 8 and 9. Each notification
// redraws its field into an off-screen bar, which is then copied onto every
// screen page.
#pragma once

#include <cstdint>

#include "core/resources.h"

struct BITMAP;

inline constexpr int STATUSBAR_WIDTH = 320;
inline constexpr int STATUSBAR_HEIGHT = 12;

// "ShowStatusbar" (0 hidden, 1 shown, 2 shown when the mode has spare lines)
// and its options; part of the UI's settings.
int statusbar_init_resources();
int statusbar_init_cmdline_options();
int ui_set_show_statusbar(resource_value_t value, intptr_t param);

// Starts the graphics library if needed and creates the bar and the blank
// bitmap; -1 when either cannot be made. The bitmaps are released again at
// exit, before the library goes down.
int statusbar_create();
void statusbar_destroy();

// Set by the canvas at every mode set.
void statusbar_reset_pages();
void statusbar_add_page(BITMAP *bitmap);
void statusbar_set_screen_width(int width);
void statusbar_set_spare_lines(int lines);

int statusbar_is_enabled();
void statusbar_update();
void statusbar_erase();
void statusbar_clear_area();

// Notifications.
void ui_display_speed(float speed, float frame_rate, int warp_enabled);
void ui_set_tape_status(int tape_status);
void ui_display_tape_motor_status(int motor);
void ui_display_tape_control_status(int control);
void ui_display_tape_counter(int counter);
void ui_display_tape_current_image(const char *image);
void ui_enable_drive_status(int enable, int *drive_led_color);
void ui_display_drive_track(int drive_number, int drive_base, double track_number);
void ui_display_drive_led(int drive_number, int status);
void ui_display_drive_current_image(int drive_number, const char *image);

// The drive LEDs share the Caps Lock bit of the PC keyboard LEDs: fn gets
// every LED change (the last call wins). Set by the keyboard module.
void statusbar_set_keyboard_led_hook(void (*fn)(int on));
// Redraws the emulated picture where the bar was; the raster engine's
// raster_rebuild_canvases.
void statusbar_set_rebuild_hook(void (*fn)());

// The bar bitmap (null while it does not exist), for tests and screenshots.
BITMAP *statusbar_get_bitmap();
