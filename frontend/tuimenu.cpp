// Menus of the text screen.
#include "frontend/tuimenu.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/resources.h"
#include "frontend/tui.h"

namespace {

// Builds menus as linked lists of heap-allocated items, either call by call or from static tables,
// and runs them in framed windows. An item's stored value text is what gets drawn; it comes from
// the item's callback, asked when a plain item is added, when the tree is updated and when the
// item is activated. Positions count separators too, and the menu's current position carries the
// selection from one visit to the next. The key loop calls itself for sub-menus and passes a
// close-all result back up through the return value. Freeing the top menu releases the whole tree.
char *copy_text(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    char *out = static_cast<char *>(std::malloc(n));
    std::memcpy(out, text, n);
    return out;
}

// The item keeps its own copy, so a callback may return a literal or a buffer it reuses later.
// Null clears the value and nothing is drawn for it.
void set_value(tui_menu_item_t *item, const char *value)
{
    std::free(item->value);
    item->value = copy_text(value);
}

// The item starts zeroed, so the callback, submenu, value and links are null until the caller
// fills them in.
tui_menu_item_t *append(tui_menu_t *menu, int type, const char *label, const char *help)
{
    auto *item = static_cast<tui_menu_item_t *>(std::calloc(1, sizeof(tui_menu_item_t)));
    item->type = type;
    item->hot_key_offset = -1;
    item->help = copy_text(help);
    // The label without its first '_'; the character after it is the hot key.
    const char *mark = label != nullptr ? std::strchr(label, '_') : nullptr;
    if (mark != nullptr) {
        const size_t before = static_cast<size_t>(mark - label);
        // Dropping the '_' leaves room for the terminator: "Save _As" has 8 characters, and "Save
        // As" with its null needs 8 bytes. Here before is 5, so the hot key is 'A' at offset 5.
        item->label = static_cast<char *>(std::malloc(std::strlen(label)));
        std::memcpy(item->label, label, before);
        std::strcpy(item->label + before, mark + 1);
        // A '_' at the very end of the label is removed but gives no hot key.
        if (mark[1] != 0) {
            item->hot_key = static_cast<char>(std::toupper(static_cast<unsigned char>(mark[1])));
            item->hot_key_offset = static_cast<int>(before);
        }
    } else {
        item->label = copy_text(label != nullptr ? label : "");
    }
    if (menu->first == nullptr) {
        menu->first = item;
    } else {
        tui_menu_item_t *last = menu->first;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = item;
        item->prev = last;
    }
    menu->num_items++;
    return item;
}

// Grows the menu to fit the label, one blank and the value column; it never shrinks. A label of 10
// with a value width of 6 needs 17 columns, with a value width of 0 just 10.
void widen(tui_menu_t *menu, const tui_menu_item_t *item)
{
    const int width = static_cast<int>(std::strlen(item->label)) +
                      (item->value_width > 0 ? item->value_width + 1 : 0);
    if (width > menu->width) {
        menu->width = width;
    }
}

// Walks from the first item, so index counts separators. Past the end the result is null; a
// negative index gives the first item, so callers must rule that out.
tui_menu_item_t *item_at(const tui_menu_t *menu, int index)
{
    tui_menu_item_t *item = menu->first;
    for (int i = 0; item != nullptr && i < index; i++) {
        item = item->next;
    }
    return item;
}

bool selectable(const tui_menu_t *menu, int index)
{
    const tui_menu_item_t *item = item_at(menu, index);
    return item != nullptr && item->type != TUI_MENU_SEPARATOR;
}

// The next selectable item from index in direction step, -1 for none.
int find_item(const tui_menu_t *menu, int index, int step)
{
    // The start index itself is tested first. The bounds are checked before any lookup, so callers
    // may pass -1 or num_items and get -1 back. step must not be 0.
    for (int i = index; i >= 0 && i < menu->num_items; i += step) {
        if (selectable(menu, i)) {
            return i;
        }
    }
    return -1;
}

}  // namespace

tui_menu_t *tui_menu_create(const char *title, int spacing)
{
    auto *menu = static_cast<tui_menu_t *>(std::calloc(1, sizeof(tui_menu_t)));
    menu->title = copy_text(title);
    // Any spacing other than 2 becomes 1; the window height in tui_menu_handle relies on these two
    // values.
    menu->spacing = spacing == 2 ? 2 : 1;
    if (title != nullptr) {
        // Leaves four columns beyond the title and rounds up to an even width: a title of 5
        // characters gives 9, then 10.
        menu->width = static_cast<int>(std::strlen(title)) + 4;
        if (menu->width % 2 != 0) {
            menu->width++;
        }
    }
    return menu;
}

void tui_menu_add_item(tui_menu_t *menu, const char *label, const char *help,
                       tui_menu_callback_t callback, int param, int value_width, int behaviour)
{
    if (menu == nullptr) {
        log_error(LOG_DEFAULT, "Invalid menu!");
        return;
    }
    tui_menu_item_t *item = append(menu, TUI_MENU_ITEM, label, help);
    item->callback = callback;
    item->param = param;
    item->value_width = value_width;
    item->behaviour = behaviour;
    widen(menu, item);
    if (callback != nullptr) {
        // Only the value text is wanted here. The callback's become_default answer is dropped, so
        // the current item is not chosen until tui_menu_update runs.
        int become_default = 0;
        int item_behaviour = behaviour;
        set_value(item, callback(0, param, &become_default, &item_behaviour));
    }
}

void tui_menu_add_submenu(tui_menu_t *menu, const char *label, const char *help,
                          tui_menu_t *submenu, tui_menu_callback_t callback, int param,
                          int value_width)
{
    if (menu == nullptr) {
        log_error(LOG_DEFAULT, "Invalid menu!");
        return;
    }
    tui_menu_item_t *item = append(menu, TUI_MENU_SUBMENU, label, help);
    // The parent now owns submenu and frees it with itself, so one menu must not be attached in
    // two places. The callback is not asked here; its value appears after tui_menu_update.
    item->submenu = submenu;
    item->callback = callback;
    item->param = param;
    item->value_width = value_width;
    item->behaviour = TUI_MENU_STAY;
    widen(menu, item);
}

void tui_menu_add_separator(tui_menu_t *menu)
{
    if (menu == nullptr) {
        log_error(LOG_DEFAULT, "Invalid menu!");
        return;
    }
    append(menu, TUI_MENU_SEPARATOR, "", nullptr);
}

void tui_menu_add(tui_menu_t *menu, const tui_menu_item_def_t *table)
{
    for (const tui_menu_item_def_t *d = table; d->label != nullptr; d++) {
        // The submenu is tested before the '-', so a record with a submenu is never taken as a
        // separator. The nested table is built completely before it is attached to this menu.
        if (d->submenu != nullptr) {
            tui_menu_t *sub = tui_menu_create(d->submenu_title, 1);
            tui_menu_add(sub, d->submenu);
            tui_menu_add_submenu(menu, d->label, d->help, sub, d->callback, d->param,
                                 d->value_width);
        } else if (d->label[0] == '-') {
            tui_menu_add_separator(menu);
        } else {
            tui_menu_add_item(menu, d->label, d->help, d->callback, d->param, d->value_width,
                              d->behaviour);
        }
    }
}

void tui_menu_update(tui_menu_t *menu)
{
    if (menu == nullptr) {
        return;
    }
    int index = 0;
    for (tui_menu_item_t *item = menu->first; item != nullptr; item = item->next, index++) {
        if (item->callback != nullptr) {
            int become_default = 0;
            // A copy, so what a callback writes while reporting does not change the item's stored
            // behaviour.
            int behaviour = item->behaviour;
            set_value(item, item->callback(0, item->param, &become_default, &behaviour));
            // When several items claim to be the default, the last one wins; when none does, the
            // previous current item stays.
            if (become_default) {
                menu->current = index;
            }
        }
        if (item->type == TUI_MENU_SUBMENU) {
            tui_menu_update(item->submenu);
        }
    }
}

void tui_menu_draw_item(const tui_menu_item_t *item, int width, int x, int y, int highlighted)
{
    const int background = highlighted ? TUI_HIGHLIGHT_BG : TUI_TEXT_BG;
    tui_set_attr(TUI_TEXT_FG, background, 0);
    // Blanks the whole row first, so a shorter value leaves no remains of the one before it.
    tui_hline(x, y, ' ', width);
    const int len = static_cast<int>(std::strlen(item->label));
    // One column stays blank at each end of the row. With the window width of tui_menu_handle this
    // leaves exactly menu->width columns, unless the screen limited the window.
    for (int i = 0; i < len && i < width - 2; i++) {
        tui_set_attr(i == item->hot_key_offset ? 4 : TUI_TEXT_FG, background, 0);
        tui_put_char(x + 1 + i, y, static_cast<unsigned char>(item->label[i]));
    }
    if (item->value != nullptr) {
        tui_set_attr(TUI_TEXT_FG, background, 0);
        const char *value = item->value;
        int vlen = static_cast<int>(std::strlen(value));
        const bool cut = item->value_width > 0 && vlen > item->value_width;
        // Keeps the end of a long value and overwrites its first two characters with dots. With a
        // value width of 8, "/games/disk.d64" is moved on by 7 to "disk.d64" and shows as
        // "..sk.d64". A value width of 0 means no limit.
        if (cut) {
            value += vlen - item->value_width;
            vlen = item->value_width;
        }
        const int start = x + width - 1 - vlen;
        for (int i = 0; i < vlen; i++) {
            tui_put_char(start + i, y, cut && i < 2 ? '.' : static_cast<unsigned char>(value[i]));
        }
    }
}

int tui_menu_handle(tui_menu_t *menu, int first_key)
{
    const int cols = tui_num_cols();
    const int rows = tui_num_lines();
    // Two columns for the frame and two for the blank margins inside it.
    int width = menu->width + 4;
    if (width > cols - 2) {
        width = cols - 2;
    }
    // Single spacing needs the items and two frame rows. Double spacing puts a blank row between
    // items but none after the last: 5 items take 7 rows or 11.
    const int height = menu->spacing == 1 ? menu->num_items + 2 : menu->num_items * 2 + 1;
    const int x = (cols - width) / 2;
    const int y = (rows - height) / 2;
    auto row_of = [&](int index) { return y + 1 + index * menu->spacing; };

    tui_gotoxy(0, 0);
    // Drops keys typed before the window opened. first_key is an argument and so survives this.
    tui_flush_keys();
    tui_area_t *saved = nullptr;
    tui_display_window(x, y, width, height, TUI_WINDOW_FG, TUI_WINDOW_BG, menu->title, &saved);
    // Every exit goes through here, so the screen under the window is put back and its block freed
    // exactly once.
    auto leave = [&](int result) {
        tui_area_put(saved, x, y);
        tui_area_free(saved);
        return result;
    };

    int selected = menu->current;
    // The remembered item may be a separator or out of range; the first selectable item is used
    // then, or -1 when there is none.
    if (!selectable(menu, selected)) {
        selected = find_item(menu, 0, 1);
    }
    bool redraw = true;
    for (;;) {
        if (redraw) {
            int index = 0;
            for (tui_menu_item_t *item = menu->first; item != nullptr; item = item->next, index++) {
                if (item->type != TUI_MENU_SEPARATOR) {
                    tui_menu_draw_item(item, width - 2, x + 1, row_of(index), 0);
                }
            }
            redraw = false;
        }
        tui_menu_item_t *item = selected >= 0 ? item_at(menu, selected) : nullptr;
        if (item != nullptr) {
            tui_menu_draw_item(item, width - 2, x + 1, row_of(selected), 1);
        }
        tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        tui_display(0, rows - 1, cols, "%s", item != nullptr && item->help != nullptr ? item->help : "");

        int key = first_key != 0 ? first_key : tui_get_key();
        // Used for the first pass only; later passes wait for the keyboard.
        first_key = 0;
        if (item != nullptr) {
            // Takes the highlight off the old row before the selection can move. The next pass, or
            // the activation below, draws it again.
            tui_menu_draw_item(item, width - 2, x + 1, row_of(selected), 0);
        }
        bool activate = false;
        switch (key) {
        // The end of the program closes all menus, just as Tab does, so no parent menu goes on
        // waiting for keys.
        case -1:
        case TUI_KEY_TAB:
            return leave(1);
        case TUI_KEY_ESC:
        case TUI_KEY_LEFT:
            return leave(0);
        case TUI_KEY_ENTER:
        case ' ':
        case TUI_KEY_RIGHT:
            activate = item != nullptr;
            break;
        case TUI_KEY_UP: {
            int found = find_item(menu, selected - 1, -1);
            // Wraps round to the last selectable item when nothing is left above; Down does the
            // same towards the top.
            selected = found >= 0 ? found : find_item(menu, menu->num_items - 1, -1);
            break;
        }
        case TUI_KEY_DOWN: {
            int found = find_item(menu, selected + 1, 1);
            selected = found >= 0 ? found : find_item(menu, 0, 1);
            break;
        }
        case TUI_KEY_HOME:
            selected = find_item(menu, 0, 1);
            break;
        case TUI_KEY_END:
            selected = find_item(menu, menu->num_items - 1, -1);
            break;
        default:
            // The range check comes first because isalnum is defined only for unsigned char values
            // and EOF, while special keys start at 256.
            if (key > 0 && key <= 255 && std::isalnum(key)) {
                const int upper = std::toupper(key);
                int index = 0;
                for (tui_menu_item_t *i = menu->first; i != nullptr; i = i->next, index++) {
                    // The first item with this hot key wins, and it is activated at once without
                    // Enter.
                    if (i->type != TUI_MENU_SEPARATOR && i->hot_key == upper) {
                        selected = index;
                        activate = true;
                        break;
                    }
                }
            }
            break;
        }
        if (!activate) {
            continue;
        }
        item = item_at(menu, selected);
        // Keeps the chosen row highlighted while its sub-menu or callback is running.
        tui_menu_draw_item(item, width - 2, x + 1, row_of(selected), 1);
        int sub_result = 0;
        if (item->type == TUI_MENU_SUBMENU && item->submenu != nullptr) {
            // The sub-menu runs before the item's own callback, so the value text returned
            // afterwards can reflect what was changed inside it.
            sub_result = tui_menu_handle(item->submenu, 0);
        }
        // An activated item becomes the current one unless its callback clears this; items without
        // a callback therefore do too.
        int become_default = 1;
        int behaviour = item->behaviour;
        if (item->callback != nullptr) {
            set_value(item, item->callback(1, item->param, &become_default, &behaviour));
        }
        if (become_default) {
            menu->current = selected;
        }
        if (sub_result == 0 && behaviour == TUI_MENU_STAY) {
            // Draws all rows from their stored values, since an action may have updated others
            // besides its own.
            redraw = true;
            continue;
        }
        // An item that closes only its own menu returns 0, and the parent stays open if its
        // behaviour is to stay. A 1 from a sub-menu is handed on, closing each level in turn.
        return leave(behaviour == TUI_MENU_CLOSE_ALL ? 1 : sub_result);
    }
}

void tui_menu_free(tui_menu_t *menu)
{
    if (menu == nullptr) {
        return;
    }
    tui_menu_item_t *item = menu->first;
    while (item != nullptr) {
        // The link must be read before the item is freed.
        tui_menu_item_t *next = item->next;
        tui_menu_free(item->submenu);
        std::free(item->label);
        std::free(item->help);
        std::free(item->value);
        std::free(item);
        item = next;
    }
    std::free(menu->title);
    std::free(menu);
}

const char *tui_toggle_resource(int activated, const char *name)
{
    resource_value_t value;
    if (activated) {
        resources_toggle(name, &value);
    }
    // Reads the setting back after the toggle, so the text shows what is really stored.
    if (resources_get_value(name, &value) < 0) {
        return "Unknown";
    }
    return value.to_int() ? "On" : "Off";
}

const char *tui_radio_resource(int activated, int param, int *become_default, const char *name)
{
    if (activated) {
        resources_set_value(name, param);
        *become_default = 1;
    } else {
        resource_value_t value;
        // Reports the default only on a match: with the setting at 1, of items with params 0, 1
        // and 2 only the second marks itself.
        if (resources_get_value(name, &value) == 0 && value.to_int() == param) {
            *become_default = 1;
        }
    }
    // Radio items have no value text; the menu's current item shows the choice.
    return nullptr;
}
