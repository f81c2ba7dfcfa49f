// The user interface of the running emulation: its settings, start and
// exit, the menu visit opened by the menu hot key, and the dialogs that
// other parts raise while the emulation runs. Everything is drawn on the
// text screen (tui.h).
#pragma once

#include "core/resources.h"

struct tui_menu_t;

// "UseLeds" (1) and "ShowStatusbar" (2); "-leds", "+leds", "-statusbar",
// "+statusbar".
int ui_init_resources();
int ui_init_cmdline_options();

// Before the settings file: the status bar's bitmaps; 0.
int ui_init(int argc, char **argv);
// The text screen ("Initializing TUI.", "Initialized TUI."), and the exit
// banner registered; 0.
int ui_init_finish();
int ui_init_finalize();
// At exit, after the window has gone: a normal 25-line text screen and
// "ZEKO version %s.\n\r" on standard output.
void ui_exit_banner();

// The root of the menus (built by the menus); null until then.
void ui_set_main_menu(tui_menu_t *menu);
tui_menu_t *ui_main_menu();

// The menu visit between two instructions; hot_key is the character of
// the hot key (0 for Esc), taken as the menu's first key.
void ui_enter_menu(int hot_key);

// An error window, the text shown as formatted; waits for a key. Switches
// to text mode and back only when the graphics mode is up (from a menu the
// window is drawn on the menu's screen).
void ui_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The JAM notice of a processor, formatted as printf does; the answer is
// what the caller does next: 0 soft reset, 1 hard reset, 2 monitor, other
// values run the JAM again. Always 1 (also logged). Before the text screen
// is set up, ui_error and ui_jam_dialog only log their text.
int ui_jam_dialog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "Extend disk image in drive 8 to 40 tracks?  (Y/N)": 1 yes, 0 no.
int ui_extend_image_dialog();
// The values of the whole menu tree again, when it exists.
void ui_update_menus();

// The music player: no menus; the tune information goes to the log.
int ui_init_tune_player();
void ui_display_tune_name(const char *name);
void ui_display_tune_author(const char *author);
void ui_display_tune_copyright(const char *copyright);
void ui_display_tune_sync(int sync);
void ui_display_default_tune(int number);
void ui_display_tune_number(int number);
void ui_display_number_of_tunes(int count);
void ui_display_play_time(unsigned int seconds);

// The image now in a drive (0 for unit 8); "" when it has none.
void ui_display_drive_current_image(unsigned int drive_number, const char *image);

