// The image, snapshot, cartridge and palette menus as the main menu reaches
// them: disk and tape images attached (with a preview and autostart) and
// detached, blank disks, the flip list, the datasette's buttons, snapshots,
// cartridges and palettes. A builder may return null; the main menu then
// shows the entry as an item that answers "Not available yet.".
#pragma once

#include <string>

struct tui_menu_t;

tui_menu_t *uimenumedia_create_attach_menu();
tui_menu_t *uimenumedia_create_detach_menu();
tui_menu_t *uimenumedia_create_datasette_control_menu();
tui_menu_t *uimenumedia_create_freeze_menu();
tui_menu_t *uimenumedia_create_color_set_menu();

// The C64's own entries: "_Cartridge:" of "Attach Images" and of "Detach
// Images" (added when those menus exist), the value of "Color _Palette:".
void uimenumedia_add_cartridge_items(tui_menu_t *attach_menu, tui_menu_t *detach_menu);
const char *uimenumedia_palette_value();

// Presses the freeze button of the cartridge: 0, or -1 while there is none.
int uimenumedia_trigger_freeze();

// The file selector in the current directory: 0 with the chosen file in
// *file, -1 when the user left it.
int uimenumedia_select_file(const char *title, const char *pattern, std::string *file);
