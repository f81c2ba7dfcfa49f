// The main menu and the settings menus: every setting viewed and changed
// through the settings registry, the settings file, reset, freeze, quit,
// the monitor and the information windows.
#pragma once

struct tui_menu_t;

// The whole tree; its root becomes the UI's main menu. The C64 calls it with
// (1, 1, 1, 2, 1).
tui_menu_t *ui_create_main_menu(int has_tape, int has_drives, int has_serial_traps,
                                int num_joysticks, int has_datasette);
tui_menu_t *ui_create_video_menu();
tui_menu_t *ui_create_other_settings_menu(int has_serial_traps);
// The C64's tree with its own items appended; once per run.
void ui_init_c64_menus();

// Key codes of the keyboard (pckbd.h), read through a handler of its own on
// the INT 9 vector: the code of the first key pressed, once it is released.
int tui_read_scan_code();

// "KeySet%d%s" (param = keyset * 256 + direction): asks for the key when
// activated; the value is the key's name.
const char *ui_define_keyset_key(int activated, int param, int *become_default, int *behaviour);
