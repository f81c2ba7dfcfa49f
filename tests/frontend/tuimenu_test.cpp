/*
 * Builds menus from tables and single calls, runs them with scripted keys and compares widths,
 * drawn rows, activations and the item selected at the end. Item callbacks have two uses: with
 * activated 0 they only supply the text of the value, otherwise they act first. They may also
 * clear become_default to keep the item from becoming the selected one. One callback records its
 * activations in a shared string, while others work on two integer settings that the fixture
 * registers before any menu exists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "frontend/tuimenu.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

// The parameters of the activated items in order, each followed by a space; cleared before every
// key case.
std::string calls;
const char *long_value = nullptr;

const char *record(int activated, int param, int *become_default, int *)
{
    // Menus also call this just to fetch the value, and those calls must not show up in the
    // record.
    if (activated) {
        calls += std::to_string(param) + " ";
        if (param == 2) {
            *become_default = 0;  // as the reset items do
        }
    }
    return param == 1 ? "val" : nullptr;
}

// Returns whatever long_value points to at the time, so a test can change the text between two
// updates of the same menu.
const char *long_one(int, int, int *, int *)
{
    return long_value;
}

int toggle_value = 0;
int radio_value = 0;

int set_toggle(resource_value_t v, intptr_t)
{
    toggle_value = v.to_int();
    return 0;
}

int set_radio(resource_value_t v, intptr_t)
{
    radio_value = v.to_int();
    return 0;
}

// The settings write through to the two variables above, which lets the tests read the result
// directly. The entry with a null name ends the table.
const resource_t test_resources[] = {
    {"TestToggle", RES_INTEGER, 0, &toggle_value, set_toggle, 0},
    {"TestRadio", RES_INTEGER, 0, &radio_value, set_radio, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// Shared by several items: param is the value that the item stands for, and the helper compares it
// with or stores it in the setting.
const char *radio(int activated, int param, int *become_default, int *)
{
    return tui_radio_resource(activated, param, become_default, "TestRadio");
}

const char *toggle(int activated, int, int *, int *)
{
    return tui_toggle_resource(activated, "TestToggle");
}

// The underscore marks the next letter as the hot key and is not displayed. An entry with a null
// label ends the table.
const tui_menu_item_def_t deep_items[] = {
    {"_Inner", "inner help", record, 21, 0, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

// The three ways on from a sub-menu: close this one, close all menus, or open a third level.
const tui_menu_item_def_t sub_items[] = {
    {"_One", nullptr, record, 11, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Two", nullptr, record, 12, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"_Deep", nullptr, nullptr, 0, 0, 0, deep_items, "Deep"},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

// Separators count as items, so "Sub menu" has index 2 and "Beta" index 3. The trailing separator
// is there to test that moving up from the first item passes over it.
const tui_menu_item_def_t main_items[] = {
    {"_Alpha", "alpha help", record, 1, 5, 0, nullptr, nullptr},
    {"--", nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
    {"_Sub menu", "sub help", nullptr, 0, 0, 0, sub_items, "Sub"},
    {"_Beta", nullptr, record, 2, 0, 0, nullptr, nullptr},
    {"--", nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

class TuiMenu : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        tui_reset_for_tests();
        bioskeys_reset();
        resources_reset_for_tests();
        // The resource system must be started before the test settings can be registered in it.
        resources_init("C64");
        resources_register(test_resources);
        tui_init();
        tui_clear_screen();
        calls.clear();
    }
    void TearDown() override
    {
        bioskeys_reset();
        resources_reset_for_tests();
        vgatext_reset_for_tests();
        vga_reset_for_tests();
    }
};

TEST_F(TuiMenu, WidthsFromTitleAndItems)
{
    struct {
        const char *title;
        const char *label;
        int value_width;
        int width;
    } const cases[] = {
        {"Quit", nullptr, 0, 8},  {"Reset?", nullptr, 0, 10}, {nullptr, nullptr, 0, 0},
        {"Quit", "_Short", 0, 8}, {"Quit", "Long _label", 0, 10}, {"Quit", "Label", 6, 12},
    };
    // The width is the larger of title + 4 and the widest item. An item counts its label without
    // the underscore, plus a blank and the value width if it has one: "Label" with 6 gives 5 + 1 +
    // 6 = 12, more than the 8 for "Quit".
    for (const auto &c : cases) {
        tui_menu_t *menu = tui_menu_create(c.title, 1);
        if (c.label != nullptr) {
            tui_menu_add_item(menu, c.label, nullptr, nullptr, 0, c.value_width, 0);
        }
        EXPECT_EQ(menu->width, c.width) << (c.title ? c.title : "-") << " " << (c.label ? c.label : "-");
        tui_menu_free(menu);
    }
}

TEST_F(TuiMenu, ItemRowWithHotKeyAndValue)
{
    long_value = "abcdefghijklmnopqrstuvwxy";  // 25 characters
    tui_menu_t *menu = tui_menu_create("Values", 1);
    tui_menu_add_item(menu, "Dri_ve", nullptr, long_one, 0, 10, 0);
    tui_menu_item_t *item = menu->first;
    EXPECT_STREQ(item->label, "Drive");
    // The hot key is kept in upper case, and the offset counts in the label without its
    // underscore.
    EXPECT_EQ(item->hot_key, 'V');
    EXPECT_EQ(item->hot_key_offset, 3);
    EXPECT_STREQ(item->value, long_value);

    // The value width is 10, so the 25 characters are cut from the left: two dots and the last
    // eight. The label starts after one blank, which puts the hot key, offset 3, in the fifth cell
    // with foreground 4.
    tui_menu_draw_item(item, 20, 10, 5, 0);
    EXPECT_EQ(bioskeys_screen_text(10, 5, 20, 1), " Drive   ..rstuvwxy \n");
    EXPECT_EQ(bioskeys_screen_attrs(10, 5, 5, 1), "7070707074\n");
    // The last argument marks the selected item: the background changes from 7 to 3 and the hot
    // key keeps its foreground.
    tui_menu_draw_item(item, 20, 10, 5, 1);
    EXPECT_EQ(bioskeys_screen_attrs(10, 5, 5, 1), "3030303034\n");
    // A short value ends in the second-to-last column; a long label is cut
    // before the last one.
    long_value = "On";
    // Asks the callbacks for their values again, so that the next drawing shows "On".
    tui_menu_update(menu);
    tui_menu_draw_item(item, 12, 10, 6, 0);
    EXPECT_EQ(bioskeys_screen_text(10, 6, 12, 1), " Drive   On \n");
    tui_menu_add_item(menu, "A label far too long", nullptr, nullptr, 0, 0, 0);
    tui_menu_draw_item(item->next, 12, 10, 7, 0);
    EXPECT_EQ(bioskeys_screen_text(10, 7, 12, 1), " A label fa \n");
    tui_menu_free(menu);
    tui_menu_add_item(nullptr, "x", nullptr, nullptr, 0, 0, 0);  // logged, ignored
}

TEST_F(TuiMenu, KeysSelectActivateAndLeave)
{
    // first_key is handled as if typed before the script. The result is 1 when all menus were
    // closed at once, by Tab or by a closing item, and 0 when the main menu was left with Esc or
    // an arrow. current is the index in the main menu, separators included.
    struct {
        const char *name;
        int first_key;
        std::vector<int> keys;
        int result;
        const char *calls;
        int current;
    } const cases[] = {
        {"enter", 0, {'\r', 27}, 0, "1 ", 0},
        {"up from the first wraps, skipping the last separator", 0, {TUI_KEY_UP, '\r', 27}, 0,
         "2 ", 0},
        {"down from the last wraps", 0, {TUI_KEY_END, TUI_KEY_DOWN, ' ', TUI_KEY_LEFT}, 0, "1 ", 0},
        {"down skips a separator", 0, {TUI_KEY_HOME, TUI_KEY_DOWN, TUI_KEY_DOWN, TUI_KEY_RIGHT, 27},
         0, "2 ", 0},
        {"hot key activates at once", 0, {'b', 27}, 0, "2 ", 0},
        {"unknown hot key ignored", 0, {'z', '7', '\r', 27}, 0, "1 ", 0},
        {"first key", 'A', {27}, 0, "1 ", 0},
        {"behaviour 1 closes the sub-menu only", 0, {'s', 'o', 27}, 0, "11 ", 2},
        {"behaviour 2 closes all", 0, {'s', 't'}, 1, "12 ", 2},
        {"tab from depth 3", 0, {'s', 'd', TUI_KEY_TAB}, 1, "", 2},
        {"esc from depth 3 goes back one", 0, {'s', 'd', 27, 27, 27}, 0, "", 2},
        {"inner item", 0, {'s', 'd', 'i', 27, 27, 27}, 0, "21 ", 2},
    };
    // Esc leaves one level, so the third level takes three of them, while a single Tab ends
    // everything. "Beta" clears become_default, so the selection is back on index 0 after it,
    // whereas a visit to the sub-menu leaves it on 2.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tui_menu_t *menu = tui_menu_create("Main", 1);
        tui_menu_add(menu, main_items);
        calls.clear();
        bioskeys_script(c.keys);
        std::vector<uint16_t> before;
        // Rows 0 to 23 only: the last row belongs to the help line and is not part of the
        // comparison.
        for (int i = 0; i < 80 * 24; i++) {
            before.push_back(vgatext_cell(i % 80, i / 80));
        }
        EXPECT_EQ(tui_menu_handle(menu, c.first_key), c.result);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(menu->current, c.current);
        EXPECT_EQ(bioskeys_left(), 0);
        for (int i = 0; i < 80 * 24; i++) {
            ASSERT_EQ(vgatext_cell(i % 80, i / 80), before[static_cast<size_t>(i)]) << i;
        }
        tui_menu_free(menu);
    }
}

TEST_F(TuiMenu, WindowHelpLineAndSpacing)
{
    tui_menu_t *menu = tui_menu_create("Main", 1);
    tui_menu_add(menu, main_items);
    std::string shown, help;
    bioskeys_set_observer([&](int) {
        shown = bioskeys_screen_text(30, 9, 18, 7);
        help = bioskeys_screen_text(0, 24, 12, 1);
    });
    bioskeys_script({27});
    // The item width is 5 + 1 + 5 = 11, the frame makes it 15, and (80 - 15) / 2 = 32. Five items
    // and two frame rows give a height of 7, and (25 - 7) / 2 = 9.
    tui_menu_handle(menu, 0);
    // Width 11 ("Alpha" and its value) + 4, height 7: at (32, 9).
    EXPECT_EQ(shown, "  +==> Main <===+ \n"
                     "  | Alpha   val | \n"
                     "  |             | \n"
                     "  | Sub menu    | \n"
                     "  | Beta        | \n"
                     "  |             | \n"
                     "  +=============+ \n");
    EXPECT_EQ(help, "alpha help  \n");
    tui_menu_free(menu);

    // The second argument is the distance between items in rows: two items at distance 2 take 3
    // rows, and 5 with the frame.
    menu = tui_menu_create(nullptr, 2);
    tui_menu_add_item(menu, "A", nullptr, nullptr, 0, 0, 0);
    tui_menu_add_item(menu, "B", nullptr, nullptr, 0, 0, 0);
    bioskeys_script({27});
    bioskeys_set_observer([&](int) { shown = bioskeys_screen_text(37, 10, 5, 5); });
    tui_menu_handle(menu, 0);
    // Width 1 + 4, height 5 at (37, 10): the items on rows 11 and 13.
    EXPECT_EQ(shown, "+===+\n| A |\n|   |\n| B |\n+===+\n");
    tui_menu_free(menu);
}

TEST_F(TuiMenu, ToggleAndRadioItemsOverSettings)
{
    // With 0 the helper only reports the setting; with 1 it flips it first and reports the new
    // state. A name that is not registered gives "Unknown".
    EXPECT_STREQ(tui_toggle_resource(0, "TestToggle"), "Off");
    EXPECT_STREQ(tui_toggle_resource(1, "TestToggle"), "On");
    EXPECT_EQ(toggle_value, 1);
    EXPECT_STREQ(tui_toggle_resource(0, "NoSuchSetting"), "Unknown");

    tui_menu_t *menu = tui_menu_create("Radio", 1);
    tui_menu_add_item(menu, "Toggle", nullptr, toggle, 0, 3, 0);
    tui_menu_add_item(menu, "Zero", nullptr, radio, 0, 0, 0);
    tui_menu_add_item(menu, "One", nullptr, radio, 1, 0, 0);
    tui_menu_add_item(menu, "Two", nullptr, radio, 2, 0, 0);
    // Changed behind the menu's back. The update then selects the radio item that matches the
    // setting, index 3 for the value 2.
    resources_set_value("TestRadio", 2);
    tui_menu_update(menu);
    EXPECT_EQ(menu->current, 3);
    EXPECT_STREQ(menu->first->value, "On");
    // Up from "Two" and Enter: the setting is 1 and the menu reopens there.
    bioskeys_script({TUI_KEY_UP, '\r', TUI_KEY_HOME, '\r', 27});
    // Enter on "One" stores 1 in the setting. Home then goes to "Toggle", which is still on from
    // the call above, so the second Enter turns it off, and Esc leaves.
    EXPECT_EQ(tui_menu_handle(menu, 0), 0);
    EXPECT_EQ(radio_value, 1);
    EXPECT_EQ(toggle_value, 0);
    EXPECT_STREQ(menu->first->value, "Off");
    // The last key moves were on "Toggle", but the update goes back to the radio item matching the
    // value 1.
    tui_menu_update(menu);
    EXPECT_EQ(menu->current, 2);
    tui_menu_free(menu);
}

}  // namespace
