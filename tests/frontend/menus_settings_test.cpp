// The main menu and the settings menus over the real settings registry,
// driven by scripted BIOS keys.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/resources.h"
#include "core/resources_internal.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "frontend/dos/doskbd.h"
#include "frontend/pcjoy.h"
#include "frontend/pckbd.h"
#include "frontend/pcmouse.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fsdevice.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "frontend/tuimenu.h"
#include "frontend/ui.h"
#include "frontend/ui_internal.h"
#include "frontend/uimenu.h"
#include "frontend/uimenu_internal.h"
#include "support/bioskeys.h"
#include "support/machinesetup.h"
#include "support/testenv.h"

namespace {

// Settings of components not built yet; the entries naming them show
// "Unknown" and answer "Not available yet.".
const std::set<std::string> not_built = {"CartridgeType", "CartridgeFile"};

constexpr int K_TAB = TUI_KEY_TAB;
constexpr int K_ESC = TUI_KEY_ESC;
constexpr int K_ENTER = TUI_KEY_ENTER;

void quiet_suspend() {}
int quiet_resume()
{
    return 0;
}
int quiet_sound()
{
    return 0;
}
double no_speed()
{
    return 0;
}

// Each test gets its own registry, screen, keyboard state and menu tree, built in SetUp. The tree
// belongs to the menu code, so the fixture only keeps a pointer to it.
class Menus : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        resources_reset_for_tests();
        machinesetup_register_headless();
        // The rest of what the start-up registers.
        ASSERT_EQ(ui_init_resources(), 0);
        ASSERT_EQ(attach_init_resources(), 0);
        ASSERT_EQ(fsdevice_init_resources(), 0);
        ASSERT_EQ(pcjoy_init_resources(), 0);
        ASSERT_EQ(pcmouse_init_resources(), 0);
        // The defaults go in after the last registration, so the settings of every module
        // registered above start at their factory values.
        resources_set_defaults();
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        tui_reset_for_tests();
        ui_reset_for_tests();
        uimenu_reset_for_tests();
        // The functions run around a menu visit do nothing here, so a test touches neither sound
        // nor timing.
        ui_menu_visit_hooks = {quiet_sound, no_speed, no_speed, quiet_suspend, quiet_resume,
                               quiet_suspend};
        // The tests read the screen as 80 x 25 cells, so the mode has to have 25 rows.
        vgatext_set_mode(25);
        ui_init_c64_menus();
        root = ui_main_menu();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // root.
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override
    {
        bioskeys_reset();
        uimenu_reset_for_tests();
        ui_reset_for_tests();
    }

    // The main menu with the keys typed; the keys must all be used.
    void run(std::vector<int> keys, bool closes_all = false)
    {
        // Tab closes all open menus from any depth. Scripts that close the menus themselves pass
        // closes_all, because the extra Tab would be left over and fail the check at the end.
        if (!closes_all) {
            keys.push_back(K_TAB);
        }
        bioskeys_script(keys);
        tui_menu_update(root);
        try {
            // A script that runs dry throws bioskeys_used_up out of the menu loop. Catching it
            // turns what would be an endless wait for a key into an ordinary test failure.
            tui_menu_handle(root, 0);
        } catch (const bioskeys_used_up &) {
            ADD_FAILURE() << "the menus wanted more keys";
        }
        // Keys left over mean the menus closed earlier than the script expected, so later keys
        // never reached their items.
        EXPECT_EQ(bioskeys_left(), 0);
    }

    // Joins key lists, so typed text can stand between hot keys and Enter: {'o', 's', 'c'}, the
    // text "2500" and {K_ENTER} become o, s, c, 2, 5, 0, 0, Enter. Inside run the parameter of the
    // same name hides this function.
    static std::vector<int> keys(std::initializer_list<std::vector<int>> parts)
    {
        std::vector<int> out;
        for (const std::vector<int> &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }

    tui_menu_t *root = nullptr;
};

// Separators are counted too, which matches the numbering of tui_menu_t::current: "Quit" in the
// main menu is 18, with four separators before it. The result is -1 when no label matches.
int find_index(tui_menu_t *menu, const char *label)
{
    int n = 0;
    for (tui_menu_item_t *i = menu->first; i != nullptr; i = i->next, n++) {
        if (i->label != nullptr && std::string(i->label) == label) {
            return n;
        }
    }
    return -1;
}

// The label must match exactly, including trailing spaces as in "Reset ". The first match wins,
// and the result is null when there is none.
tui_menu_item_t *find_item(tui_menu_t *menu, const char *label)
{
    for (tui_menu_item_t *i = menu->first; i != nullptr; i = i->next) {
        if (i->label != nullptr && std::string(i->label) == label) {
            return i;
        }
    }
    return nullptr;
}

// Checks one menu and calls itself for each submenu, adding to the shared counter. It has to
// return void because ASSERT_NE leaves the function with a plain return; that ends the check of
// this menu only, and the callers carry on with theirs.
void walk(tui_menu_t *menu, const std::string &path, int *menus_seen)
{
    (*menus_seen)++;
    // The set is local to the call, so hot keys must differ within one menu but may repeat in
    // another.
    std::set<char> hot_keys;
    int items = 0;
    for (tui_menu_item_t *i = menu->first; i != nullptr; i = i->next) {
        items++;
        if (i->type == TUI_MENU_SEPARATOR) {
            continue;
        }
        const std::string where = path + " / " + i->label;
        if (i->hot_key != 0) {
            EXPECT_TRUE(hot_keys.insert(i->hot_key).second) << "hot key repeated: " << where;
        }
        // A row needs its label and, if it has a value column, that column plus one cell of gap. A
        // label of 12 characters with a value width of 4 needs 12 + 4 + 1 = 17 cells.
        const int need = static_cast<int>(std::string(i->label).size()) +
                         (i->value_width > 0 ? i->value_width + 1 : 0);
        EXPECT_LE(need, menu->width) << where;
        if (i->type == TUI_MENU_SUBMENU) {
            ASSERT_NE(i->submenu, nullptr) << where;
            walk(i->submenu, where, menus_seen);
        }
    }
    // num_items is kept apart from the linked list, so both are compared. Separators count as
    // items.
    EXPECT_EQ(items, menu->num_items) << path;
    // The box with its shadow inside 80 x 25, clear of the title row and
    // the help row.
    const int height = menu->spacing == 1 ? items + 2 : items * 2 + 1;
    EXPECT_LE(menu->width + 4, 78) << path;
    // The box is centred with integer division. With spacing 1, 21 items make a height of 23,
    // which starts at row 1 and ends before row 24, so it just fits; 22 items make 24, start at
    // row 0 and fail.
    EXPECT_GE((25 - height) / 2, 1) << path;
    EXPECT_LE((25 - height) / 2 + height, 24) << path;
}

TEST_F(Menus, TheTreeFitsTheScreenWithUniqueHotKeysAndKnownSettings)
{
    int seen = 0;
    walk(root, "main", &seen);
    // The lower bound catches a tree that lost whole branches, which the checks on each menu would
    // not notice.
    EXPECT_GT(seen, 30);
    tui_menu_update(root);  // every callback with activated 0
    for (const std::string &name : uimenu_named_settings_for_tests()) {
        const bool exists = resources_query_type(name.c_str()) >= 0;
        // The list works in both directions: a name on it must be absent from the registry, so an
        // entry that has become outdated fails here instead of hiding a setting that now exists.
        if (not_built.count(name) != 0) {
            EXPECT_FALSE(exists) << name << " exists now: take it off the list";
        } else {
            EXPECT_TRUE(exists) << name;
        }
    }
    // The loop above would also pass on an empty set of names. These samples from several menus
    // show that the names were really collected.
    for (const char *name : {"Speed", "ShowStatusbar", "JoyDevice2", "KeySet2Fire", "FSDevice11Dir",
                             "SidModel", "REU", "PaletteFile", "VGAMode"}) {
        EXPECT_EQ(uimenu_named_settings_for_tests().count(name), 1u) << name;
    }
}

TEST_F(Menus, MainMenuRowsInOrder)
{
    std::vector<std::string> labels;
    for (tui_menu_item_t *i = root->first; i != nullptr; i = i->next) {
        // A separator is replaced by "--" before its label is looked at, since it need not have
        // one.
        labels.push_back(i->type == TUI_MENU_SEPARATOR ? "--" : i->label);
    }
    const std::vector<std::string> expected = {
        "Attach Image...", "Detach Image...", "Datassette Control...", "--",
        "Video Settings...", "Disk Drive Settings...", "Datasette Settings...",
        "Sound Settings...", "Joystick Settings...", "Firmware ROM Settings...",
        "Other Settings...", "--", "Freeze Commands...", "--", "Configuration Commands...",
        "--", "Monitor", "Reset ", "Quit", "--", "Info...",
    };
    EXPECT_EQ(labels, expected);
    tui_menu_t *video = find_item(root, "Video Settings...")->submenu;
    std::vector<std::string> video_labels;
    for (tui_menu_item_t *i = video->first; i != nullptr; i = i->next) {
        video_labels.push_back(i->type == TUI_MENU_SEPARATOR ? "--" : i->label);
    }
    EXPECT_EQ(video_labels, (std::vector<std::string>{
                                "VGA Resolution:", "Refresh Rate:", "Triple Buffering:", "--",
                                "Color Palette:", "Video Cache:", "--",
                                "Sprite-Background Collisions:", "Sprite-Sprite Collisions:",
                                "Video Standard:"}));
    tui_menu_t *reset = find_item(root, "Reset ")->submenu;
    EXPECT_NE(find_item(reset, "Cartridge Freeze"), nullptr);
}

TEST_F(Menus, SettingsChangedThroughTheirItems)
{
    // The keys start from the main menu in each row. The stored number is often not the key
    // pressed: refresh key 0 stores 10, buffer key 7 stores 350, and oversampling key 8 stores 3,
    // because that setting holds a power of two (8 = 2 to the 3rd).
    const struct {
        const char *what;
        const char *setting;
        // Differs from the expected result in every row but the one left with Esc, where the
        // unchanged 100 is the point. A key that does nothing therefore fails the other rows.
        int before;
        std::vector<int> keys;
        // Custom speeds are brought into range, so 2500 becomes 1000 and -5 becomes 0. Empty input
        // also gives 0, which means no limit.
        int after;
    } cases[] = {
        {"custom speed above the limit", "Speed", 100,
         keys({{'o', 's', 'c'}, bioskeys_text("2500"), {K_ENTER}}), 1000},
        {"negative custom speed", "Speed", 100,
         keys({{'o', 's', 'c'}, bioskeys_text("-5"), {K_ENTER}}), 0},
        {"empty custom speed", "Speed", 100, keys({{'o', 's', 'c', K_ENTER}}), 0},
        {"custom speed left with Esc", "Speed", 100, keys({{'o', 's', 'c', '7', K_ESC}}), 100},
        {"fixed speed", "Speed", 100, keys({{'o', 's', '5'}}), 50},
        {"no speed limit", "Speed", 100, keys({{'o', 's', 'n'}}), 0},
        {"video standard after old NTSC", "VideoStandard", -3, keys({{'v', 'i'}}), -1},
        {"video standard after PAL", "VideoStandard", -1, keys({{'v', 'i'}}), -2},
        {"status bar off to on", "ShowStatusbar", 0, keys({{'o', 'b'}}), 1},
        {"status bar on to auto", "ShowStatusbar", 1, keys({{'o', 'b'}}), 2},
        {"status bar auto to off", "ShowStatusbar", 2, keys({{'o', 'b'}}), 0},
        {"warp toggle", "WarpMode", 0, keys({{'o', 'w'}}), 1},
        {"refresh 1/3", "RefreshRate", 0, keys({{'v', 'r', '3'}}), 3},
        {"refresh 1/10", "RefreshRate", 0, keys({{'v', 'r', '0'}}), 10},
        {"refresh automatic", "RefreshRate", 2, keys({{'v', 'r', 'a'}}), 0},
        {"VGA mode 5", "VGAMode", 0, keys({{'v', 'v', '5'}}), 5},
        {"sample rate", "SoundSampleRate", 44100, keys({{'s', 's', '1'}}), 11025},
        {"buffer size", "SoundBufferSize", 100, keys({{'s', 'b', '7'}}), 350},
        {"oversampling", "SoundOversample", 0, keys({{'s', 'o', '8'}}), 3},
        {"synchronization", "SoundSpeedAdjustment", 2, keys({{'s', 'y', 'f'}}), 0},
        {"SID model", "SidModel", 0, keys({{'s', 'm'}}), 1},
        {"joystick 2 on keyset B", "JoyDevice2", 0, keys({{'j', '2', 'b'}}), 3},
        {"datasette zero gap", "DatasetteZeroGapDelay", 20000, keys({{'t', 'z', '7'}}), 100000},
        {"datasette tuning", "DatasetteSpeedTuning", 1, keys({{'t', 'd', '4'}}), 4},
        {"host directory access", "FileSystemDevice10", 0, keys({{'o', 'd', '0', 'a'}}), 1},
        {"P00 names of unit 11", "FSDevice11ConvertP00", 1, keys({{'o', 'd', '1', 'c'}}), 0},
        {"mouse", "Mouse", 0, keys({{'o', 'm'}}), 1},
    };
    for (const auto &c : cases) {
        // The rows share one registry and several change the same setting, so each puts its own
        // start value in place first.
        ASSERT_EQ(resources_set_value(c.setting, resource_value_t(c.before)), 0) << c.what;
        run(c.keys);
        EXPECT_EQ(resources_get_int(c.setting), c.after) << c.what;
    }
}

// The value column of an item, as the row shows it after an update.
std::string value_of(tui_menu_t *menu, const char *label)
{
    // The text is refreshed by the update. Without it the row would still hold the text from
    // before the setting changed.
    tui_menu_update(menu);
    tui_menu_item_t *i = find_item(menu, label);
    // A missing item or value gives a text that no expectation uses, so the comparison fails with
    // a readable message instead of following a null pointer.
    return i != nullptr && i->value != nullptr ? i->value : "(no value)";
}

TEST_F(Menus, ValuesShown)
{
    tui_menu_t *other = find_item(root, "Other Settings...")->submenu;
    tui_menu_t *audio = find_item(root, "Sound Settings...")->submenu;
    tui_menu_t *video = find_item(root, "Video Settings...")->submenu;
    tui_menu_t *tape = find_item(root, "Datasette Settings...")->submenu;
    tui_menu_t *drives = find_item(root, "Disk Drive Settings...")->submenu;
    tui_menu_t *joy = find_item(root, "Joystick Settings...")->submenu;
    const struct {
        tui_menu_t *menu;
        const char *label;
        const char *setting;
        // The stored number, not the text: oversampling 2 is shown as "4x". The zero gap delay is
        // padded on the left to eight characters, so 5000 has four spaces before it.
        int value;
        const char *shown;
    } cases[] = {
        {other, "Speed Limit:", "Speed", 0, "None"},
        {other, "Speed Limit:", "Speed", 250, "250%"},
        {other, "Show Statusbar:", "ShowStatusbar", 2, "Auto"},
        {other, "Enable Warp Mode:", "WarpMode", 1, "On"},
        {audio, "Sample Frequency:", "SoundSampleRate", 22050, "22050 Hz"},
        {audio, "Sound Buffer Size:", "SoundBufferSize", 150, "150 msec"},
        {audio, "Oversampling Factor:", "SoundOversample", 0, "None"},
        {audio, "Oversampling Factor:", "SoundOversample", 2, "4x"},
        {audio, "Synchronization Method:", "SoundSpeedAdjustment", 1, "Adjusting"},
        {audio, "SID Model:", "SidModel", 1, "8580 (New)"},
        {audio, "SID Model:", "SidModel", 0, "6581 (Old)"},
        {video, "Refresh Rate:", "RefreshRate", 0, "Auto"},
        {video, "Refresh Rate:", "RefreshRate", 4, "1/4"},
        {video, "VGA Resolution:", "VGAMode", 2, "360x270"},
        {video, "Video Standard:", "VideoStandard", -2, "NTSC-M"},
        {tape, "A zero in the tap is:", "DatasetteZeroGapDelay", 5000, "    5000"},
        {tape, "Cycles delay each trigger:", "DatasetteSpeedTuning", 3, "3"},
        {joy, "Port #1:", "JoyDevice1", 1, "Numpad + Right Ctrl"},
        {joy, "Port #2:", "JoyDevice2", 5, "Joystick #2"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(resources_set_value(c.setting, resource_value_t(c.value)), 0) << c.label;
        EXPECT_EQ(value_of(c.menu, c.label), c.shown) << c.label;
    }
    // The drive settings at their factory values, then changed.
    EXPECT_EQ(value_of(drives, "True Drive Emulation:"), "Off");
    // The table above sets none of the drive settings, so these rows still show what
    // resources_set_defaults stored.
    EXPECT_EQ(value_of(drives, "Drive #9 idle method:"), "Trap idle");
    EXPECT_EQ(value_of(drives, "Drive #9 40-Track Image Support:"), "Never extend");
    EXPECT_EQ(value_of(drives, "Drive #8 Parallel Cable:"), "Off");
    const struct {
        const char *label;
        const char *setting;
        int value;
        const char *shown;
    } drive_cases[] = {
        {"Drive #9 idle method:", "Drive9IdleMethod", 1, "Skip cycles"},
        {"Drive #8 idle method:", "Drive8IdleMethod", 0, "None"},
        {"Drive #9 40-Track Image Support:", "Drive9ExtendImagePolicy", 2, "Extend on access"},
        {"Drive #8 40-Track Image Support:", "Drive8ExtendImagePolicy", 1, "Ask on extend"},
        {"Drive #8 Parallel Cable:", "Drive8ParallelCable", 1, "On"},
    };
    // The rows alternate between drives 8 and 9, so an item bound to the wrong drive shows the
    // wrong text.
    for (const auto &c : drive_cases) {
        ASSERT_EQ(resources_set_value(c.setting, resource_value_t(c.value)), 0) << c.label;
        EXPECT_EQ(value_of(drives, c.label), c.shown) << c.label;
    }
    // The result is not checked here, but a refused value would leave another model's text in the
    // row and fail the next line.
    resources_set_value("Drive8Type", resource_value_t(8250));
    EXPECT_EQ(value_of(drives, "Drive #8 model:"), "8250, 5\"1/4 DD, IEEE488");
    resources_set_value("Drive8Type", resource_value_t(2040));
    EXPECT_EQ(value_of(drives, "Drive #8 model:"), "2040, 5\"1/4 SD, IEEE488");
}

TEST_F(Menus, SwapExchangesThePorts)
{
    resources_set_value("JoyDevice1", resource_value_t(1));
    resources_set_value("JoyDevice2", resource_value_t(4));
    run({'j', 's'});
    EXPECT_EQ(resources_get_int("JoyDevice1"), 4);
    EXPECT_EQ(resources_get_int("JoyDevice2"), 1);
    tui_menu_t *joy = find_item(root, "Joystick Settings...")->submenu;
    // The value is read without an update of its own, unlike in value_of, so this also checks that
    // the menus refreshed the row after the swap. The std::string makes it a comparison of text,
    // not of pointers.
    EXPECT_EQ(find_item(joy, "Port #1:")->value, std::string("Joystick #1"));
}

TEST_F(Menus, ChoiceListsOpenOnTheChosenEntry)
{
    resources_set_value("SoundBufferSize", resource_value_t(250));
    std::string row;
    // The observer runs when a key is about to be read, with that key's position in the script: 0
    // for 's', 1 for 'b' and 2 for the Tab that run appends.
    bioskeys_set_observer([&](int index) {
        if (index == 2) {  // the list is open, waiting for Tab
            const std::string text = bioskeys_screen_text(0, 0, 80, 25);
            const std::string attrs = bioskeys_screen_attrs(0, 0, 80, 25);
            for (int y = 0; y < 25; y++) {  // the highlighted cells, row by row
                for (int x = 0; x < 80; x++) {
                    if (attrs[y * 161 + x * 2] == '3') {  // background 3
                        // A text row takes 81 characters, 80 cells and a line end; an attribute
                        // row takes 161, two hex digits per cell and a line end. The cell in row
                        // 12, column 30 is at 12 * 81 + 30 = 1002 in the text and at 12 * 161 + 60
                        // = 1992 in the attributes.
                        row += text[y * 81 + x];
                    }
                }
                // The line end keeps highlighted cells of different rows from joining into a label
                // that is not on the screen.
                row += '\n';
            }
        }
    });
    run({'s', 'b'});
    EXPECT_NE(row.find("5: 250 msec"), std::string::npos) << row;
}

TEST_F(Menus, NotBuiltTargetsAnswerNotAvailable)
{
    std::string shown;
    // The screens at all key reads are collected, so the answer is found at whichever key it was
    // showing.
    bioskeys_set_observer([&](int) { shown += bioskeys_screen_text(0, 0, 80, 25); });
    // Drive #8 Parallel Cable, below the model and the idle method: with the
    // drive settings there it toggles; in a registry without them it answers.
    run({'k', TUI_KEY_DOWN, TUI_KEY_DOWN, TUI_KEY_DOWN, K_ENTER, K_ESC, K_ESC}, true);
    // The factory value is off, so 1 shows that the item toggled. The two Esc keys then close the
    // drive menu and the main menu, which is why run adds no Tab.
    EXPECT_EQ(resources_get_int("Drive8ParallelCable"), 1);
    EXPECT_EQ(shown.find("Not available yet."), std::string::npos);
    // Only the registry is emptied and set up again. The menu tree stays as it was, so its items
    // now name drive settings that are not registered.
    resources_reset_for_tests();
    ASSERT_EQ(resources_init("C64"), 0);
    // Drops the screens of the first half, so the last check sees only those of the second run.
    shown.clear();
    SCOPED_TRACE("without the drive settings");
    run({'k', TUI_KEY_DOWN, TUI_KEY_DOWN, TUI_KEY_DOWN, K_ENTER, K_ENTER, K_TAB, K_TAB}, true);
    EXPECT_NE(shown.find("Not available yet."), std::string::npos);
}

TEST_F(Menus, ConfigurationCommandsInAPrivateHome)
{
    const std::string home = testenv_make_dir("home");
    // The settings file goes to a fresh directory, so the test neither reads nor overwrites the
    // one in the user's home.
    setenv("ZEKO_HOME", home.c_str(), 1);
    resources_set_value("Speed", resource_value_t(42));
    std::string shown;
    // The same observer serves all three runs, because the index starts again at 0 with each
    // script. Index 2 is the Enter that dismisses the message, so the message is still on the
    // screen.
    bioskeys_set_observer([&](int index) {
        if (index == 2) {
            shown = bioskeys_screen_text(0, 0, 80, 25);
        }
    });
    run({'c', 'w', K_ENTER});
    EXPECT_NE(shown.find("Settings saved successfully."), std::string::npos);
    resources_set_value("Speed", resource_value_t(100));
    run({'c', 'f', K_ENTER});
    EXPECT_NE(shown.find("Default settings restored."), std::string::npos);
    EXPECT_EQ(resources_get_int("Speed"), 100);
    // Speed is 100 at this point, so the 42 below can only come from the file the first run saved.
    run({'c', 'l', K_ENTER});
    EXPECT_NE(shown.find("Settings loaded successfully."), std::string::npos);
    EXPECT_EQ(resources_get_int("Speed"), 42);
    // The environment belongs to the whole process, so later tests would still see the directory.
    unsetenv("ZEKO_HOME");
}

TEST_F(Menus, DriveModelListOpensOnTheChosenModel)
{
    resources_set_value("Drive8Type", resource_value_t(1571));
    std::string row;
    bioskeys_set_observer([&](int index) {
        if (index == 2) {  // the model list is open
            const std::string text = bioskeys_screen_text(0, 0, 80, 25);
            const std::string attrs = bioskeys_screen_attrs(0, 0, 80, 25);
            // Looks for a cell with background 3 and foreground 0. Dividing by 161 turns its
            // position into a row and drops the column, and times 81 gives the start of that row
            // in the text: 1992 / 161 = 12, then 12 * 81 = 972.
            const size_t at = attrs.find("30");
            row = at == std::string::npos ? "" : text.substr(at / 161 * 81, 80);
        }
    });
    run({'k', '8'});
    EXPECT_NE(row.find("1571, 5\"1/4 DS"), std::string::npos) << row;
    run({'k', '8', 'd'});
    EXPECT_EQ(resources_get_int("Drive8Type"), 8250);
    run({'k', '8', 's'});
    EXPECT_EQ(resources_get_int("Drive8Type"), 8050);
}

// Scan codes sent while tui_read_scan_code waits, one batch per wait.
std::vector<std::vector<uint8_t>> scan_batches;
// Runs as the wait hook and feeds one batch per wait. Throwing when none is left ends a read that
// wants more keys the way a used-up key script does, so run reports a failure instead of hanging.
void send_scan_batch()
{
    if (scan_batches.empty()) {
        throw bioskeys_used_up();
    }
    // The batch is copied out first, because erasing the front element destroys it.
    const std::vector<uint8_t> batch = scan_batches.front();
    scan_batches.erase(scan_batches.begin());
    doskbd_send_bytes(batch.data(), static_cast<int>(batch.size()));
}

TEST_F(Menus, KeysetKeysIgnoreAltAndEscStoresNone)
{
    uimenu_scan_code_wait_hook = send_scan_batch;
    tui_menu_t *keyset = find_item(find_item(root, "Joystick Settings...")->submenu,
                                   "Configure Keyset A...")->submenu;
    const struct {
        const char *what;
        // A release is the press code with bit 7 set, so 0x2d is followed by 0xad. Keys with the
        // prefix 0xe0 repeat it before the release, and Pause sends its six bytes in one go.
        std::vector<std::vector<uint8_t>> reads;  // the bytes of each key read
        int code;
        // Null means the expected text is the key's name from pckbd_key_name.
        const char *shown;
    } cases[] = {
        {"left Alt, then X", {{0x38, 0xb8}, {0x2d, 0xad}}, 0x2d, nullptr},
        {"right Alt, then keypad Enter", {{0xe0, 0x38, 0xe0, 0xb8}, {0xe0, 0x1c, 0xe0, 0x9c}}, 99,
         nullptr},
        {"X held while Y comes and goes", {{0x2d, 0x15, 0x95, 0xad}}, 0x2d, nullptr},
        {"Pause at once", {{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}}, 101, nullptr},
        {"Esc", {{0x01, 0x81}}, 0, "None"},
    };
    for (const auto &c : cases) {
        scan_batches = c.reads;
        // No row expects 0x1e, so a read that stores nothing fails, including the Esc row, which
        // has to store 0.
        resources_set_value("KeySet1Fire", resource_value_t(0x1e));
        run({'j', 'a', '0'});
        EXPECT_EQ(resources_get_int("KeySet1Fire"), c.code) << c.what;
        const char *name = c.shown != nullptr ? c.shown : pckbd_key_name(c.code);
        EXPECT_EQ(value_of(keyset, "0: Fire"), name) << c.what;
        // The read takes over the keyboard interrupt. The BIOS handler has to be back afterwards,
        // since the menus read their keys through the BIOS.
        EXPECT_EQ(doskbd_get_vector(), doskbd_bios_handler) << c.what;
    }
}

TEST_F(Menus, SaveRomSetWritesTheRomSettingsOnlyWithAName)
{
    const std::string dir = testenv_make_dir("romsets");
    const std::string file = dir + "/mine.zrs";
    // Esc after a complete name must not create the file, which the failing stat below confirms.
    run(keys({{'w', 's'}, bioskeys_text(file.c_str()), {K_ESC}}));
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
    // The name is typed with a space on each side, and the file is then read under the name
    // without them, so the input has to be trimmed.
    run(keys({{'w', 's', ' '}, bioskeys_text(file.c_str()), {' ', K_ENTER}}));
    const std::string written = testenv_read_file(file);
    for (const char *name : {"KernalName=", "ChargenName=", "BasicName="}) {
        EXPECT_NE(written.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(written.find("Speed="), std::string::npos);
}

TEST_F(Menus, ResetsAndQuit)
{
    // Cleared first, so the reset bit checked below can only come from this run. The reset closes
    // the menus itself, hence closes_all.
    maincpu_int_status.global_pending_int = 0;
    run({'r', 's'}, true);
    EXPECT_NE(maincpu_int_status.global_pending_int & IK_RESET, 0u);
    tui_menu_t *reset = find_item(root, "Reset ")->submenu;
    EXPECT_EQ(reset->current, 0);  // the reset items never become current

    // Quit ends the process, so it is tried in a child that inherits the menu tree, and the test
    // process lives on to read the exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bioskeys_script({'q', 'y'});
        // An exception must not get out of this block, or the child would go back into gtest and
        // run the remaining tests a second time.
        try {
            tui_menu_handle(root, 0);
        } catch (...) {
        }
        // Reached only if Quit did not end the process; 99 tells that apart from the expected 0.
        // _exit also skips the exit handlers inherited from the parent.
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Menus, HotKeyOfTheMenuVisitReachesItsItem)
{
    // Alt+Q: the visit opens the main menu with "_Quit" activated.
    bioskeys_script({'n', K_TAB});
    ui_enter_menu('Q');
    EXPECT_EQ(bioskeys_left(), 0);
    // The 'n' declines the question and Tab leaves the menu, yet Quit stays the current item,
    // unlike the reset items.
    EXPECT_EQ(root->current, find_index(root, "Quit"));
}

}  // namespace
