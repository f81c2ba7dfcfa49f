// Menus of the text screen: titled lists of items, separators and
// sub-menus in a centred window, driven by the keyboard. An item's callback
// reports its value (the text at the right end of its row) and performs its
// action; the engine knows nothing else about the items.
#pragma once

// activated 0: report the value only (and maybe set *become_default);
// activated 1: perform the action (*become_default starts at 1, *behaviour
// at the item's behaviour). Returns the value text, or null.
using tui_menu_callback_t = const char *(*)(int activated, int param, int *become_default,
                                            int *behaviour);

struct tui_menu_t;

enum : int { TUI_MENU_ITEM = 0, TUI_MENU_SUBMENU = 1, TUI_MENU_SEPARATOR = 2 };
// What activating an item does: stay, close this menu, close all menus.
enum : int { TUI_MENU_STAY = 0, TUI_MENU_CLOSE = 1, TUI_MENU_CLOSE_ALL = 2 };

struct tui_menu_item_t {
    int type;
    char *label;  // without its '_'
    char *help;
    char hot_key;  // upper case, 0 for none
    int hot_key_offset;  // in label, -1 for none
    tui_menu_callback_t callback;
    int param;
    char *value;
    int value_width;
    int behaviour;
    tui_menu_t *submenu;
    tui_menu_item_t *next;
    tui_menu_item_t *prev;
};

struct tui_menu_t {
    char *title;
    int num_items;  // separators included
    int width;
    int spacing;  // rows per item
    tui_menu_item_t *first;
    int current;
};

// Static tables, ended by a record with a null label; a label beginning
// with '-' is a separator.
struct tui_menu_item_def_t {
    const char *label;
    const char *help;
    tui_menu_callback_t callback;
    int param;
    int value_width;
    int behaviour;
    const tui_menu_item_def_t *submenu;
    const char *submenu_title;
};

tui_menu_t *tui_menu_create(const char *title, int spacing);
void tui_menu_add_item(tui_menu_t *menu, const char *label, const char *help,
                       tui_menu_callback_t callback, int param, int value_width, int behaviour);
void tui_menu_add_submenu(tui_menu_t *menu, const char *label, const char *help,
                          tui_menu_t *submenu, tui_menu_callback_t callback, int param,
                          int value_width);
void tui_menu_add_separator(tui_menu_t *menu);
void tui_menu_add(tui_menu_t *menu, const tui_menu_item_def_t *table);
// Every value of the tree again.
void tui_menu_update(tui_menu_t *menu);
// The menu on screen until it is left: 0 back to the parent, 1 close all.
// A non-zero first key is taken as if typed first.
int tui_menu_handle(tui_menu_t *menu, int first_key);
// A menu and everything under it; null is ignored.
void tui_menu_free(tui_menu_t *menu);

// Items over integer settings: "On"/"Off" ("Unknown" when the setting
// cannot be read) for a toggle; a radio item sets the setting to param and
// marks the chosen one as the menu's current item. Both return what a
// callback returns.
const char *tui_toggle_resource(int activated, const char *name);
const char *tui_radio_resource(int activated, int param, int *become_default, const char *name);

// One item row: the label with its hot key in red, the value right-aligned.
void tui_menu_draw_item(const tui_menu_item_t *item, int width, int x, int y, int highlighted);
