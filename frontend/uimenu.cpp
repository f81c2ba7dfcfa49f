// The main menu and the settings menus.
#include "frontend/uimenu.h"
#include "frontend/uimenu_internal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/resources.h"
#include "core/romset.h"
#include "frontend/canvas.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/vgatext.h"
#include "frontend/pcjoy.h"
#include "frontend/pckbd.h"
#include "frontend/tui.h"
#include "frontend/tuimenu.h"
#include "frontend/ui.h"
#include "frontend/uimenumedia.h"
#include "monitor/mon.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fsdevice.h"

// Builds the tree of settings and command menus and supplies the callbacks its items run.
// ui_init_c64_menus lets ui_create_main_menu assemble the tree and hand its root to ui, then
// appends more items to the submenus remembered in menus. A callback called with activated zero
// gives the text to show beside its item; with activated nonzero it acts first. The values
// themselves live in the registry of settings, and a setting missing there shows a fixed text and
// answers "Not available yet." when chosen. Keyset items also take over the keyboard interrupt for
// a moment to read one raw scan code.
void (*uimenu_scan_code_wait_hook)() = nullptr;

namespace {

using def_t = tui_menu_item_def_t;
// tui_menu_add gets a table without a count, so this all-null row is what marks the end. A new
// table needs it as its last row, or the items after the table's end would be read from foreign
// memory.
constexpr def_t end_of_table = {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr};
constexpr def_t separator = {"--", nullptr, nullptr, 0, 0, 0, nullptr, nullptr};

// Setting names asked for through have, known to the registry or not. As a set it keeps one copy
// of a name however often the menus are drawn, and it grows until uimenu_reset_for_tests clears
// it.
std::set<std::string> named_settings;
// The single buffer behind formatted. Two results held at the same time would both show the later
// text.
char value_text[64];
// Set on the first call of ui_init_c64_menus. Without it a second call would build another root
// and replace the pointers to the first tree.
bool c64_menus_built = false;

// Whether the registry has the setting; the name is kept for the tests.
bool have(const std::string &name)
{
    // Recorded before the lookup, so a missing setting is listed too. Drawing an item counts as
    // well as choosing it, which is why some callbacks call have although they show no value.
    named_settings.insert(name);
    // A negative type means that the registry does not know the name; zero and above are existing
    // settings.
    return resources_query_type(name.c_str()) >= 0;
}

// The error window waits for a key, so callbacks come here when an item is chosen and not while
// values are merely being drawn; otherwise each redraw of the menu would stop for a key.
void not_available()
{
    ui_error("%s", "Not available yet.");
}

// Common body of the on/off items. The existence check comes first because tui_toggle_resource is
// meant for settings the registry has; a missing one shows "Unknown" and raises the window only on
// activation.
const char *toggle(int activated, const std::string &name)
{
    if (!have(name)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    return tui_toggle_resource(activated, name.c_str());
}

// Common body of the choice items: value is the one this item stands for, compared or stored by
// tui_radio_resource. When the setting is missing, a chosen item also clears become_default, since
// nothing was selected, and a null text is returned.
const char *radio(int activated, int value, int *become_default, const std::string &name)
{
    if (!have(name)) {
        if (activated) {
            not_available();
            *become_default = 0;
        }
        return nullptr;
    }
    return tui_radio_resource(activated, value, become_default, name.c_str());
}

// The setting's value, or false when it does not exist.
bool read_int(const std::string &name, int *out)
{
    // out keeps its old content when the setting is missing, so callers give it a start value and
    // test the result before using it.
    if (!have(name)) {
        return false;
    }
    *out = resources_get_int(name.c_str());
    return true;
}

// Sets an integer setting from an item; false when it does not exist.
bool write_int(const std::string &name, int value)
{
    // This raises the error window itself, so it may be called on activation only. The outcome of
    // the store is not passed on: true means that the setting exists. Callbacks that show the
    // value afterwards read it back from the registry.
    if (!have(name)) {
        not_available();
        return false;
    }
    resources_set_value(name.c_str(), resource_value_t(value));
    return true;
}

// Puts one number into text through the shared value_text, cut at 63 characters. The format must
// take exactly one int, and the result is good until the next call: formatted("1/%d", 3) gives
// "1/3" until another value overwrites it.
const char *formatted(const char *format, int value)
{
    std::snprintf(value_text, sizeof value_text, format, value);
    return value_text;
}

// Text of the value in a table of (value, text); other for anything else.
struct named_value_t {
    int value;
    const char *text;
};

// Reads the setting and returns the text of the first row with that value. The array is taken by
// reference so that its length N comes from the type and the tables need no end row. missing is
// for a setting the registry lacks, other for a value without a row; for Drive8Type, 1571 finds
// its row while 1234 gives other.
template <size_t N>
const char *name_of(const std::string &setting, const named_value_t (&table)[N], const char *other,
                    const char *missing)
{
    int v = 0;
    if (!read_int(setting, &v)) {
        return missing;
    }
    for (const named_value_t &row : table) {
        if (row.value == v) {
            return row.text;
        }
    }
    return other;
}

// Cuts spaces, but not tabs or other white space, from both ends of typed text and keeps those
// inside. For "  a b " first is 2 and last is 4, so 3 characters from index 2 remain: "a b".
std::string trimmed(const char *text)
{
    std::string s(text);
    const size_t first = s.find_first_not_of(' ');
    // Text of spaces alone, or empty text, has no first character to keep. Going on would use npos
    // as a start position, and substr would throw.
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Makes a callback of the shape the menus expect for a setting with a fixed name. The item's param
// is ignored here, so such items pass 0.
#define UIMENU_TOGGLE(fn, setting)                                                    \
    const char *fn(int activated, int, int *, int *) { return toggle(activated, setting); }
// The same for one choice among several: all items of a submenu share the function, and the item's
// param is the value it selects.
#define UIMENU_RADIO(fn, setting)                                                     \
    const char *fn(int activated, int param, int *become_default, int *)              \
    {                                                                                 \
        return radio(activated, param, become_default, setting);                      \
    }

// Per-unit settings: param = unit, or unit << 16 | value for choices.
std::string unit_name(const char *format, int unit)
{
    // Returning a std::string rather than a shared buffer lets a caller keep one name while
    // another is made. Example: "Drive%dType" with 8 gives "Drive8Type". The format must take one
    // int, and names are cut at 63 characters.
    char name[64];
    std::snprintf(name, sizeof name, format, unit);
    return name;
}

// ---- Video Settings

UIMENU_RADIO(vga_mode_choice, "VGAMode")
UIMENU_RADIO(refresh_choice, "RefreshRate")
UIMENU_TOGGLE(triple_buffering_toggle, "TripleBuffering")
UIMENU_TOGGLE(video_cache_toggle, "VideoCache")
UIMENU_TOGGLE(sb_coll_toggle, "CheckSbColl")
UIMENU_TOGGLE(ss_coll_toggle, "CheckSsColl")

const char *vga_mode_value(int, int, int *, int *)
{
    int v = 0;
    if (!read_int("VGAMode", &v)) {
        return "Unknown";
    }
    // The range is tested before the table is indexed, since the setting may hold a number that
    // has no mode, for example from a settings file.
    return v >= 0 && v < CANVAS_NUM_VGA_MODES ? canvas_vga_modes[v].name : "(Custom)";
}

const char *refresh_value(int, int, int *, int *)
{
    int v = 0;
    if (!read_int("RefreshRate", &v)) {
        return "Unknown";
    }
    // 0 is the automatic rate and must not appear as "1/0"; 3 shows as "1/3".
    return v == 0 ? "Auto" : formatted("1/%d", v);
}

const char *palette_value(int, int, int *, int *)
{
    // Called only to record the name. The text comes from the media menus, which look after the
    // palette.
    have("PaletteFile");
    return uimenumedia_palette_value();
}

// One item that steps through the standards on each activation instead of opening a submenu, so
// reading, changing and showing the value all happen here.
const char *video_standard_item(int activated, int, int *, int *)
{
    int v = 0;
    if (!read_int("VideoStandard", &v)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    if (activated) {
        // The cycle is -1, -2, -3 and back to -1. A value outside it also goes to -1, so one
        // activation brings a custom value back into the cycle.
        write_int("VideoStandard", v == -1 ? -2 : v == -2 ? -3 : -1);
        // Read back instead of assumed, so that the text shows what the registry holds after the
        // store.
        v = resources_get_int("VideoStandard");
    }
    constexpr named_value_t names[] = {{-1, "PAL-G"}, {-2, "NTSC-M"}, {-3, "old NTSC-M"}};
    for (const named_value_t &row : names) {
        if (row.value == v) {
            return row.text;
        }
    }
    return "(Custom)";
}

// The loop index is the number in the label, the index into canvas_vga_modes and the value stored
// in VGAMode. Reordering that table therefore changes what a saved setting means.
tui_menu_t *vga_mode_menu()
{
    tui_menu_t *m = tui_menu_create("VGA Resolution", 1);
    for (int i = 0; i < CANVAS_NUM_VGA_MODES; i++) {
        char label[64];
        char help[64];
        std::snprintf(label, sizeof label, "Mode _%d: %s", i, canvas_vga_modes[i].name);
        std::snprintf(help, sizeof help, "Set VGA resolution to %s", canvas_vga_modes[i].name);
        tui_menu_add_item(m, label, help, vga_mode_choice, i, 0, TUI_MENU_CLOSE);
    }
    return m;
}

// Offers the fixed rates 1 to 10 and, after a separator, the automatic one, which is stored as 0.
// refresh_value reads the setting by the same rule.
tui_menu_t *refresh_menu()
{
    tui_menu_t *m = tui_menu_create("Refresh", 1);
    for (int i = 1; i <= 10; i++) {
        char label[32];
        char help[80];
        // The marker stands before the digit that tells the items apart. "1/_1" already uses the
        // 1, so ten marks its 0: "1/1_0".
        if (i == 10) {
            std::snprintf(label, sizeof label, "1/1_0");
        } else {
            std::snprintf(label, sizeof label, "1/_%d", i);
        }
        if (i == 1) {
            std::snprintf(help, sizeof help, "Set refresh rate to 1/%d (update every frame)", i);
        } else {
            std::snprintf(help, sizeof help,
                          "Set refresh rate to 1/%d (update once every %d frames)", i, i);
        }
        tui_menu_add_item(m, label, help, refresh_choice, i, 0, TUI_MENU_CLOSE);
    }
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Automatic",
                      "Let the emulator select an appropriate refresh rate automagically",
                      refresh_choice, 0, 0, TUI_MENU_CLOSE);
    return m;
}

// ---- Disk Drive Settings

UIMENU_TOGGLE(true_drive_toggle, "DriveTrueEmulation")

const char *drive_type_choice(int activated, int param, int *become_default, int *)
{
    // The unit is in the upper half of param and the drive type in the lower 16 bits, which is
    // wide enough for the largest type, 8250. For unit 8 and a 1541, param is 8 << 16 | 1541 =
    // 525829; the mask gives back 1541 and the shift gives 8.
    return radio(activated, param & 0xffff, become_default,
                 unit_name("Drive%dType", param >> 16));
}
const char *drive_idle_choice(int activated, int param, int *become_default, int *)
{
    return radio(activated, param & 0xffff, become_default,
                 unit_name("Drive%dIdleMethod", param >> 16));
}
const char *drive_extend_choice(int activated, int param, int *become_default, int *)
{
    return radio(activated, param & 0xffff, become_default,
                 unit_name("Drive%dExtendImagePolicy", param >> 16));
}
const char *drive_parallel_toggle(int activated, int unit, int *, int *)
{
    return toggle(activated, unit_name("Drive%dParallelCable", unit));
}

// The values here are the ones drive_model_menu offers, with 1542 standing for the 1541-II. A type
// added to one table needs a row in the other, or it shows as "(Unknown)" once selected.
const char *drive_type_value(int, int unit, int *, int *)
{
    constexpr named_value_t names[] = {
        {0, "None"},
        {1541, "1541, 5\"1/4 SS"},
        {1542, "1541-II, 5\"1/4 SS"},
        {1571, "1571, 5\"1/4 DS"},
        {1581, "1581, 3\"1/2 DS"},
        {2031, "2031, 5\"1/4 SS, IEEE488"},
        {2040, "2040, 5\"1/4 SD, IEEE488"},
        {3040, "3040, 5\"1/4 SD, IEEE488"},
        {4040, "4040, 5\"1/4 SD, IEEE488"},
        {1001, "1001, 5\"1/4 DS, IEEE488"},
        {8050, "8050, 5\"1/4 SD, IEEE488"},
        {8250, "8250, 5\"1/4 DD, IEEE488"},
    };
    return name_of(unit_name("Drive%dType", unit), names, "(Unknown)", "(Unknown)");
}

const char *drive_idle_value(int, int unit, int *, int *)
{
    constexpr named_value_t names[] = {{0, "None"}, {1, "Skip cycles"}, {2, "Trap idle"}};
    return name_of(unit_name("Drive%dIdleMethod", unit), names, "(Unknown)", "(Unknown)");
}

const char *drive_extend_value(int, int unit, int *, int *)
{
    constexpr named_value_t names[] = {
        {0, "Never extend"}, {1, "Ask on extend"}, {2, "Extend on access"}};
    return name_of(unit_name("Drive%dExtendImagePolicy", unit), names, "Unknown", "Unknown");
}

// Builds the type choices for one unit. The models are the same for each unit; only the title, the
// help text and the upper half of param change.
tui_menu_t *drive_model_menu(int unit)
{
    struct model_t {
        const char *label;
        int value;
        // Used as a printf format with the unit as its one argument, so each text needs exactly
        // one %d, and a literal percent sign would have to be doubled.
        const char *help;  // with the unit
    };
    static constexpr model_t models[] = {
        {"_None", 0, "Disable hardware-level emulation of drive #%d"},
        {"_1541, 5\"1/4 SS", 1541, "Emulate a 1541 5\"1/4 single-sided disk drive as unit #%d"},
        {"1541-_II, 5\"1/4 SS", 1542,
         "Emulate a 1541-II 5\"1/4 single-sided disk drive as unit #%d"},
        {"15_71, 5\"1/4 DS", 1571, "Emulate a 1571 5\"1/4 double-sided disk drive as unit #%d"},
        {"15_81, 3\"1/2 DS", 1581, "Emulate a 1581 3\"1/2 double-sided disk drive as unit #%d"},
        {"_2031, 5\"1/4 SS IEEE488", 2031,
         "Emulate a 2031 5\"1/4 single-sided IEEE disk drive as unit #%d"},
        {"2040, 5\"1/4 SD IEEE488", 2040, "Emulate a 2040 5\"1/4 SD IEEE disk drive as unit #%d"},
        {"_3040, 5\"1/4 SD IEEE488", 3040, "Emulate a 3040 5\"1/4 SD IEEE disk drive as unit #%d"},
        {"_4040, 5\"1/4 SD IEEE488", 4040, "Emulate a 4040 5\"1/4 SD IEEE disk drive as unit #%d"},
        {"1_001, 5\"1/4 DS IEEE488", 1001, "Emulate a 1001 5\"1/4 DS IEEE disk drive as unit #%d"},
        {"8050, 5\"1/4 _SD IEEE488", 8050, "Emulate a 8050 5\"1/4 SD IEEE disk drive as unit #%d"},
        {"8250, 5\"1/4 _DD IEEE488", 8250, "Emulate a 8250 5\"1/4 DD IEEE disk drive as unit #%d"},
    };
    char title[32];
    std::snprintf(title, sizeof title, "Drive %d model", unit);
    tui_menu_t *m = tui_menu_create(title, 1);
    for (const model_t &row : models) {
        char help[96];
        std::snprintf(help, sizeof help, row.help, unit);
        // The shift binds tighter than the or, so this is (unit << 16) | value, as
        // drive_type_choice takes it apart. The type must stay below 65536 to keep out of the
        // unit.
        tui_menu_add_item(m, row.label, help, drive_type_choice, unit << 16 | row.value, 0,
                          TUI_MENU_CLOSE);
    }
    return m;
}

// The items stand in the order 0, 2, 1. The stored number comes from param and not from the
// position, so the order on the screen can change without touching saved settings.
tui_menu_t *drive_idle_menu(int unit)
{
    char title[32];
    std::snprintf(title, sizeof title, "Drive %d idle method", unit);
    tui_menu_t *m = tui_menu_create(title, 1);
    tui_menu_add_item(m, "_None", "Always run the drive CPU as on the real thing",
                      drive_idle_choice, unit << 16 | 0, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "_Trap Idle", "Stop running the drive CPU when entering the idle DOS loop",
                      drive_idle_choice, unit << 16 | 2, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "_Skip Cycles",
                      "Skip drive CPU cycles when the IEC bus is not used for a while",
                      drive_idle_choice, unit << 16 | 1, 0, TUI_MENU_CLOSE);
    return m;
}

// The numbers 0, 1 and 2 must agree with the table in drive_extend_value, which turns them back
// into text.
tui_menu_t *drive_extend_menu(int unit)
{
    tui_menu_t *m = tui_menu_create(nullptr, 1);
    tui_menu_add_item(m, "_Never extend", "Never create more than 35 tracks", drive_extend_choice,
                      unit << 16 | 0, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "_Ask on extend", "Ask the user before creating extra tracks",
                      drive_extend_choice, unit << 16 | 1, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "_Extend on access",
                      "Automagically extend the disk image if extra (>35) tracks are accessed",
                      drive_extend_choice, unit << 16 | 2, 0, TUI_MENU_CLOSE);
    return m;
}

// One switch for both drives, then a block of four items per unit. The submenus' value callbacks
// get the unit itself as param, while the choices inside them get the unit in the upper half.
tui_menu_t *drive_settings_menu()
{
    tui_menu_t *m = tui_menu_create("Disk Drive Settings", 1);
    tui_menu_add_item(m, "True Drive _Emulation:", "Enable hardware-level floppy drive emulation",
                      true_drive_toggle, 0, 3, TUI_MENU_STAY);
    for (int unit = 8; unit <= 9; unit++) {
        char label[64];
        char help[96];
        tui_menu_add_separator(m);
        std::snprintf(label, sizeof label, "Drive #_%d model:", unit);
        std::snprintf(help, sizeof help, "Specify model for drive #%d", unit);
        tui_menu_add_submenu(m, label, help, drive_model_menu(unit), drive_type_value, unit, 26);
        std::snprintf(label, sizeof label, "Drive #%d idle method:", unit);
        std::snprintf(help, sizeof help, "Specify idle method for drive #%d", unit);
        tui_menu_add_submenu(m, label, help, drive_idle_menu(unit), drive_idle_value, unit, 12);
        std::snprintf(label, sizeof label, "Drive #%d Parallel Cable:", unit);
        std::snprintf(help, sizeof help,
                      "Enable a SpeedDOS-compatible parallel cable for drive #%d", unit);
        tui_menu_add_item(m, label, help, drive_parallel_toggle, unit, 3, TUI_MENU_STAY);
        std::snprintf(label, sizeof label, "Drive #%d 40-Track Image Support:", unit);
        std::snprintf(help, sizeof help,
                      "Settings for dealing with 40-track disk images in drive #%d", unit);
        // 16 is the width of the longest value text, "Extend on access".
        tui_menu_add_submenu(m, label, help, drive_extend_menu(unit), drive_extend_value, unit, 16);
    }
    return m;
}

// ---- Datasette Settings

UIMENU_TOGGLE(datasette_reset_toggle, "DatasetteResetWithCPU")
UIMENU_RADIO(speed_tuning_choice, "DatasetteSpeedTuning")
UIMENU_RADIO(zero_gap_choice, "DatasetteZeroGapDelay")

const char *speed_tuning_value(int, int, int *, int *)
{
    int v = 0;
    return read_int("DatasetteSpeedTuning", &v) ? formatted("%d", v) : "Unknown";
}

const char *zero_gap_value(int, int, int *, int *)
{
    int v = 0;
    // Padded to eight places, the width given to the item, so the numbers stay aligned on the
    // right: 5000 is shown after four spaces and 100000 after two.
    return read_int("DatasetteZeroGapDelay", &v) ? formatted("%8d", v) : "Unknown";
}

// Each param is the number of cycles itself, so the rows and the value that speed_tuning_value
// prints need no translation table.
const def_t speed_tuning_items[] = {
    {"_0 cycles", nullptr, speed_tuning_choice, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_1 cycle", nullptr, speed_tuning_choice, 1, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_2 cycles", nullptr, speed_tuning_choice, 2, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_3 cycles", nullptr, speed_tuning_choice, 3, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_4 cycles", nullptr, speed_tuning_choice, 4, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_5 cycles", nullptr, speed_tuning_choice, 5, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_6 cycles", nullptr, speed_tuning_choice, 6, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_7 cycles", nullptr, speed_tuning_choice, 7, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

// The digit in a label numbers the choice; the value stored is param, so the second row stores
// 2000 and not 2.
const def_t zero_gap_items[] = {
    {"_1:   1000 cycles", nullptr, zero_gap_choice, 1000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_2:   2000 cycles", nullptr, zero_gap_choice, 2000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_3:   5000 cycles", nullptr, zero_gap_choice, 5000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_4:  10000 cycles", nullptr, zero_gap_choice, 10000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_5:  20000 cycles", nullptr, zero_gap_choice, 20000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_6:  50000 cycles", nullptr, zero_gap_choice, 50000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_7: 100000 cycles", nullptr, zero_gap_choice, 100000, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

// Both submenus are filled from their tables before being attached, and each shows its current
// number in the parent through a value callback.
tui_menu_t *datasette_settings_menu()
{
    tui_menu_t *m = tui_menu_create("Datasette Settings", 1);
    tui_menu_add_item(m, "_Reset Datasette with CPU:", "Reset the datasette when main CPU resets",
                      datasette_reset_toggle, 0, 3, TUI_MENU_STAY);
    tui_menu_t *delay = tui_menu_create("Delay each trigger:", 1);
    tui_menu_add(delay, speed_tuning_items);
    tui_menu_add_submenu(m, "Cycles _delay each trigger:", "Finetuning for the speed of datasette",
                         delay, speed_tuning_value, 0, 2);
    tui_menu_t *zero = tui_menu_create("A zero in tap is...", 1);
    tui_menu_add(zero, zero_gap_items);
    tui_menu_add_submenu(m, "A _zero in the tap is:",
                         "How many cyles delay are represented by a zero in the tap?", zero,
                         zero_gap_value, 0, 8);
    return m;
}

// ---- Audio Settings

UIMENU_TOGGLE(sound_toggle, "Sound")
UIMENU_RADIO(sample_rate_choice, "SoundSampleRate")
UIMENU_RADIO(buffer_size_choice, "SoundBufferSize")
UIMENU_RADIO(oversample_choice, "SoundOversample")
UIMENU_RADIO(speed_adjustment_choice, "SoundSpeedAdjustment")
UIMENU_TOGGLE(sid_filters_toggle, "SidFilters")
UIMENU_TOGGLE(sid_tresk_toggle, "SidUseTresk")

const char *sample_rate_value(int, int, int *, int *)
{
    int v = 0;
    return read_int("SoundSampleRate", &v) ? formatted("%d Hz", v) : "Unknown";
}

const char *buffer_size_value(int, int, int *, int *)
{
    int v = 0;
    return read_int("SoundBufferSize", &v) ? formatted("%d msec", v) : "Unknown";
}

const char *oversample_value(int, int, int *, int *)
{
    int v = 0;
    if (!read_int("SoundOversample", &v)) {
        return "Unknown";
    }
    // The setting is the exponent of the factor: 1 gives 2x, 2 gives 4x and 3 gives 8x, while 0 is
    // shown as "None" instead of 1x. The mask holds the shift between 0 and 15, so a strange value
    // in the registry cannot shift beyond the width of an int.
    return v == 0 ? "None" : formatted("%dx", 1 << (v & 15));
}

const char *speed_adjustment_value(int, int, int *, int *)
{
    constexpr named_value_t names[] = {{0, "Flexible"}, {1, "Adjusting"}, {2, "Exact"}};
    return name_of("SoundSpeedAdjustment", names, "Unknown", "Unknown");
}

// A two-way item whose states have names instead of on and off, so it toggles by itself and does
// not go through toggle. Any nonzero value counts as the 8580.
const char *sid_model_item(int activated, int, int *, int *)
{
    int v = 0;
    if (!read_int("SidModel", &v)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    if (activated) {
        resources_toggle("SidModel", nullptr);
        v = resources_get_int("SidModel");
    }
    return v != 0 ? "8580 (New)" : "6581 (Old)";
}

// The param is the exponent that oversample_value expands, not the factor in the label: "_8x"
// stores 3.
const def_t oversample_items[] = {
    {"_None", "Disable oversampling", oversample_choice, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_2x", "Enable 2x oversampling", oversample_choice, 1, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_4x", "Enable 4x oversampling", oversample_choice, 2, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_8x", "Enable 8x oversampling", oversample_choice, 3, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

const def_t speed_adjustment_items[] = {
    {"_Flexible", "Slightly adapt sound playback speed to the speed of the emulator",
     speed_adjustment_choice, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Adjusting",
     "Fully adapt the playback speed to the emulator, avoiding clicks when it's slower",
     speed_adjustment_choice, 1, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Exact", "Don't adapt sound playback: make the emulator finetune its speed to the playback",
     speed_adjustment_choice, 2, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

// Creates the sound items that ui_create_main_menu shows. The SID items are not here:
// ui_init_c64_menus appends sid_items to the finished menu.
tui_menu_t *audio_settings_menu()
{
    tui_menu_t *m = tui_menu_create("Audio Settings", 1);
    tui_menu_add_item(m, "Sound _Playback:", "Enable sound output", sound_toggle, 0, 3,
                      TUI_MENU_STAY);

    tui_menu_t *rate = tui_menu_create("Sample rate", 1);
    constexpr int rates[] = {8000, 11025, 22050, 44100};
    // The bound 4 is the length of rates and must change with it. The rate itself is the stored
    // value; i only numbers the label.
    for (int i = 0; i < 4; i++) {
        char label[32];
        char help[48];
        std::snprintf(label, sizeof label, "_%d: %d Hz", i, rates[i]);
        std::snprintf(help, sizeof help, "Set sampling rate to %d Hz", rates[i]);
        tui_menu_add_item(rate, label, help, sample_rate_choice, rates[i], 0, TUI_MENU_CLOSE);
    }
    tui_menu_add_submenu(m, "_Sample Frequency:", "Choose sound output sampling rate", rate,
                         sample_rate_value, 0, 10);

    tui_menu_t *latency = tui_menu_create("Latency", 1);
    // Seven steps of 50 msec, from 50 to 350. The stored value is the time and not the step, so
    // item 3 stores 150.
    for (int i = 1; i <= 7; i++) {
        char label[32];
        char help[48];
        std::snprintf(label, sizeof label, "_%d: %d msec", i, i * 50);
        std::snprintf(help, sizeof help, "Set sound buffer size to %d msec", i * 50);
        tui_menu_add_item(latency, label, help, buffer_size_choice, i * 50, 0, TUI_MENU_CLOSE);
    }
    tui_menu_add_submenu(m, "Sound _Buffer Size:", "Specify playback latency", latency,
                         buffer_size_value, 0, 10);

    tui_menu_t *oversample = tui_menu_create("Oversample", 1);
    tui_menu_add(oversample, oversample_items);
    tui_menu_add_submenu(m, "_Oversampling Factor:",
                         "Specify amount of oversampling on sound output", oversample,
                         oversample_value, 0, 4);

    tui_menu_t *sync = tui_menu_create("Synchronization", 1);
    tui_menu_add(sync, speed_adjustment_items);
    tui_menu_add_submenu(m, "S_ynchronization Method:",
                         "Specify method used to synchronize the sound playback with the emulator",
                         sync, speed_adjustment_value, 0, 9);
    return m;
}

// Starts with a separator because the table is appended below items that are already in the audio
// menu.
const def_t sid_items[] = {
    separator,
    {"SID _Model:", "Select the SID model to emulate", sid_model_item, 0, 10, TUI_MENU_STAY,
     nullptr, nullptr},
    {"SID _Filters:", "Enable/disable emulation of the SID built-in programmable filters",
     sid_filters_toggle, 0, 4, TUI_MENU_STAY, nullptr, nullptr},
    {"_Hi-Fi Tresk engine:", "Enable/disable usage of the slower Tresk engine", sid_tresk_toggle,
     0, 4, TUI_MENU_STAY, nullptr, nullptr},
    end_of_table,
};

// ---- Joystick Settings

const char *joy_device_name(int port)
{
    constexpr named_value_t names[] = {
        {0, "None"},       {1, "Numpad + Right Ctrl"}, {2, "Keyset A"},
        {3, "Keyset B"},   {4, "Joystick #1"},         {5, "Joystick #2"},
    };
    return name_of(unit_name("JoyDevice%d", port), names, "Unknown", "Unknown");
}

const char *joy_port_value(int, int port, int *, int *)
{
    return joy_device_name(port);
}

// Here param holds the port above bit 8 and the device in the low byte, unlike the drives' 16-bit
// split: 2 << 8 | 3 = 515 sets JoyDevice2 to 3, Keyset B. Values throughout the tree are refreshed
// after a choice, because the port's device is also shown in the parent menu.
const char *joy_device_choice(int activated, int param, int *become_default, int *)
{
    const std::string name = unit_name("JoyDevice%d", param >> 8);
    const char *value = radio(activated, param & 0xff, become_default, name);
    if (activated) {
        ui_update_menus();
    }
    return value;
}

// Exchanges the devices of the two ports. It shows no value of its own, so a plain redraw gets
// null and touches nothing.
const char *joy_swap(int activated, int, int *, int *)
{
    if (activated) {
        int one = 0;
        int two = 0;
        // Both values are read before either is written. Storing the first at once would lose it
        // and leave both ports with the same device; it also means that a missing setting stops
        // the swap before anything has changed.
        if (!read_int("JoyDevice1", &one) || !read_int("JoyDevice2", &two)) {
            not_available();
            return nullptr;
        }
        resources_set_value("JoyDevice1", resource_value_t(two));
        resources_set_value("JoyDevice2", resource_value_t(one));
        // The ports' submenu items show the two devices, so their texts must be fetched again
        // after the exchange.
        ui_update_menus();
    }
    return nullptr;
}

tui_menu_t *joy_port_menu(const char *title, int port)
{
    // The port goes above the low byte, ready to be joined with a device number from 0 to 5 as
    // joy_device_choice expects. Those numbers must match the table in joy_device_name.
    const int p = port << 8;
    tui_menu_t *m = tui_menu_create(title, 1);
    tui_menu_add_item(m, "N_one", "No joystick device attached", joy_device_choice, p | 0, 0,
                      TUI_MENU_CLOSE);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Numpad + Right Ctrl",
                      "Use numeric keypad for movement and right Ctrl for fire",
                      joy_device_choice, p | 1, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "Keyset _A", "Use keyset A", joy_device_choice, p | 2, 0, TUI_MENU_CLOSE);
    tui_menu_add_item(m, "Keyset _B", "Use keyset B", joy_device_choice, p | 3, 0, TUI_MENU_CLOSE);
    tui_menu_add_separator(m);
    if (port == 1) {
        tui_menu_add_item(m, "PC Joystick #_1", "Use real PC joystick #1", joy_device_choice,
                          p | 4, 0, TUI_MENU_CLOSE);
        tui_menu_add_item(m, "PC Joystick #_2", "Use real PC joystick #2", joy_device_choice,
                          p | 5, 0, TUI_MENU_CLOSE);
    } else {
        tui_menu_add_item(m, "Joystick #_1", "Use real joystick #1", joy_device_choice, p | 4, 0,
                          TUI_MENU_CLOSE);
        tui_menu_add_item(m, "Joystick #_2", "Use real joystick #2", joy_device_choice, p | 5, 0,
                          TUI_MENU_CLOSE);
    }
    return m;
}

// Lists the directions by their place on the numeric keypad, so the row order differs from the
// direction numbers. Row "_1" is the lower left and carries 6, SouthWest.
tui_menu_t *keyset_menu(const char *title, int keyset)
{
    struct key_row_t {
        const char *label;
        // Number in the order given below, which pcjoy_direction_name turns into the last part of
        // the setting's name. A wrong number here would define another direction's key under this
        // label.
        int direction;
        const char *help;
    };
    // Directions in the joystick's order: NorthWest, North, NorthEast, East,
    // SouthEast, South, SouthWest, West, Fire.
    static constexpr key_row_t rows[] = {
        {"_1: South West:", 6, "Specify key for diagonal down-left direction"},
        {"_2: South:", 5, "Specify key for the down direction"},
        {"_3: South East:", 4, "Specify key for the diagonal down-right direction"},
        {"_4: West:", 7, "Specify key for the left direction"},
        {"_6: East:", 3, "Specify key for the right direction"},
        {"_7: North West:", 0, "Specify key for the diagonal up-left direction"},
        {"_8: North:", 1, "Specify key for the up direction"},
        {"_9: North East:", 2, "Specify key for the diagonal up-right direction"},
        {"_0: Fire", 8, "Specify key for the fire button"},
    };
    tui_menu_t *m = tui_menu_create(title, 1);
    for (const key_row_t &row : rows) {
        // param is keyset << 8 | direction: for keyset A, number 1, and SouthWest, 6, that is 262.
        // ui_define_keyset_key splits it again, and TUI_MENU_STAY lets several keys be defined in
        // a row.
        tui_menu_add_item(m, row.label, row.help, ui_define_keyset_key,
                          keyset << 8 | row.direction, 12, TUI_MENU_STAY);
    }
    return m;
}

// With one joystick there is nothing to swap, and the single device item stands for port 1. Two or
// more give the swap item and two ports; the keysets can be set up in either case.
tui_menu_t *joystick_settings_menu(int num_joysticks)
{
    tui_menu_t *m = tui_menu_create("Joystick Settings", 1);
    if (num_joysticks >= 2) {
        tui_menu_add_item(m, "_Swap", "Swap joystick ports", joy_swap, 0, 0, TUI_MENU_STAY);
        tui_menu_add_separator(m);
        // 19 is the length of the longest device text, "Numpad + Right Ctrl".
        tui_menu_add_submenu(m, "Port #_1:", "Specify device for emulation of joystick in port #1",
                             joy_port_menu("Joystick #1", 1), joy_port_value, 1, 19);
        tui_menu_add_submenu(m, "Port #_2:", "Specify device for emulation of joystick in port #2",
                             joy_port_menu("Joystick #2", 2), joy_port_value, 2, 19);
    } else {
        tui_menu_add_submenu(m, "Joystick _Device:", "Specify device for emulation of joystick",
                             joy_port_menu("Joystick", 1), joy_port_value, 1, 19);
    }
    tui_menu_add_separator(m);
    tui_menu_add_submenu(m, "Configure Keyset _A...",
                         "Configure keyboard set A for joystick emulation",
                         keyset_menu("Keyset A", 1), nullptr, 0, 0);
    tui_menu_add_submenu(m, "Configure Keyset _B...",
                         "Configure keyboard set B for joystick emulation",
                         keyset_menu("Keyset B", 2), nullptr, 0, 0);
    return m;
}

// ---- Firmware ROM Settings

const char *const romset_settings[] = {
    "KernalName",  "ChargenName", "BasicName",   "CartridgeType", "CartridgeFile",
    "DosName2031", "DosName2040", "DosName3040", "DosName4040",   "DosName1001",
    "DosName1541", "DosName1571", "DosName1581", "DosName1541ii", nullptr,
};

// Shared end of the default and the custom item. The menus are refreshed after a failure as well
// as after a success, and the null result means that the item has no value text.
const char *load_romset(const char *file)
{
    if (romset_load(file) != 0) {
        ui_error("Could not load ROM set '%s'", file);
    } else {
        tui_message("ROM set loaded successfully.");
    }
    ui_update_menus();
    return nullptr;
}

const char *default_romset(int activated, int, int *, int *)
{
    return activated ? load_romset("default.zrs") : nullptr;
}

// Asks for a file and loads it. From the file selector, 0 means that a name was chosen and -2 that
// no selector is available; other results end the visit without a message.
const char *custom_romset(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    std::string file;
    const int r = uimenumedia_select_file("Load custom ROM set definition", "*.zrs", &file);
    if (r == -2) {
        not_available();
    } else if (r == 0) {
        return load_romset(file.c_str());
    }
    return nullptr;
}

// Asks for a name and writes the current values of the settings listed in romset_settings. The
// list ends with a null pointer, since romset_dump gets no count.
const char *save_romset(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    char name[1024] = "";
    // A nonzero result leaves without saving. The limit of 1023 is one less than the buffer, which
    // keeps room for the terminating zero.
    if (tui_input_string("Dump ROM set definition", "Enter file name:", name, 1023) != 0) {
        return nullptr;
    }
    const std::string file = trimmed(name);
    // Walks the list only to record the names, since the dump reads the settings without going
    // through have.
    for (const char *const *s = romset_settings; *s != nullptr; s++) {
        have(*s);
    }
    // A name that is empty after trimming is reported as a failed save; the test comes first, so
    // romset_dump is not called with it.
    if (file.empty() || romset_dump(file.c_str(), romset_settings) < 0) {
        ui_error("Cannot save ROM set '%s'", file.c_str());
    }
    return nullptr;
}

// Indexed by the param of rom_loader_items, so the order of the two tables must agree: entry 3 is
// the 1541 and entry 4 the 1541-II. A new item needs its setting at the same index, as load_rom
// does not check the range.
const char *const rom_loader_settings[] = {
    "KernalName", "BasicName", "ChargenName", "DosName1541", "DosName1541ii",
    "DosName1571", "DosName1581", "DosName2031", "DosName1001",
};

const char *load_rom(int activated, int param, int *, int *)
{
    const char *setting = rom_loader_settings[param];
    // Asked even while the item is only drawn, so that the name is recorded without a file having
    // to be chosen.
    have(setting);
    if (!activated) {
        return nullptr;
    }
    std::string file;
    const int r = uimenumedia_select_file("Load ROM file", "*", &file);
    // A missing selector and a missing setting give the same answer. Only a result of 0 goes on to
    // store the file name; a cancelled selection falls through both branches silently.
    if (r == -2 || !have(setting)) {
        not_available();
    } else if (r == 0 && resources_set_value(setting, file.c_str()) < 0) {
        // Storing the name is what loads the ROM here: a negative result from the registry is
        // reported as a file that could not be loaded.
        ui_error("Could not load ROM file '%s'", file.c_str());
    }
    return nullptr;
}

const def_t romset_items[] = {
    {"_Default ROM set", "Load default ROM set file", default_romset, 0, 0, TUI_MENU_STAY,
     nullptr, nullptr},
    {"C_ustom ROM set", "Load custom ROM set from a *.zrs file", custom_romset, 0, 0,
     TUI_MENU_STAY, nullptr, nullptr},
    {"_Save ROM set", "Save ROM set definition to a *.zrs file", save_romset, 0, 0, TUI_MENU_STAY,
     nullptr, nullptr},
    end_of_table,
};

// Appended to romset_items in the same menu, hence the leading separator. The params 0 to 8 are
// indexes into rom_loader_settings.
const def_t rom_loader_items[] = {
    separator,
    {"Load new _Kernal ROM...", "Load new Kernal ROM", load_rom, 0, 0, 0, nullptr, nullptr},
    {"Load new _BASIC ROM...", "Load new BASIC ROM", load_rom, 1, 0, 0, nullptr, nullptr},
    {"Load new _Character ROM...", "Load new Character ROM", load_rom, 2, 0, 0, nullptr, nullptr},
    {"Load new 15_41 ROM...", "Load new 1541 ROM", load_rom, 3, 0, 0, nullptr, nullptr},
    {"Load new 1541-_II ROM...", "Load new 1541-II ROM", load_rom, 4, 0, 0, nullptr, nullptr},
    {"Load new 15_71 ROM...", "Load new 1571 ROM", load_rom, 5, 0, 0, nullptr, nullptr},
    {"Load new 15_81 ROM...", "Load new 1581 ROM", load_rom, 6, 0, 0, nullptr, nullptr},
    {"Load new _2031 ROM...", "Load new 2031 ROM", load_rom, 7, 0, 0, nullptr, nullptr},
    {"Load new _1001 ROM...", "Load new 1001 ROM", load_rom, 8, 0, 0, nullptr, nullptr},
    end_of_table,
};

// ---- Other Settings

UIMENU_TOGGLE(warp_toggle, "WarpMode")
UIMENU_TOGGLE(virtual_devices_toggle, "VirtualDevices")
UIMENU_TOGGLE(leds_toggle, "UseLeds")
UIMENU_TOGGLE(printer_toggle, "Printer4")
UIMENU_TOGGLE(mouse_toggle, "Mouse")
UIMENU_TOGGLE(reu_toggle, "REU")
UIMENU_TOGGLE(emuid_toggle, "EmuID")

const char *speed_value(int, int, int *, int *)
{
    int v = 0;
    if (!read_int("Speed", &v)) {
        return "Unknown";
    }
    // 0 means no limit, so it is not shown as a percentage. In the format, %%%% would be two
    // signs; the %% after %d prints the single one.
    return v == 0 ? "None" : formatted("%d%%", v);
}

// The item has no value text, so drawing it merely records the name. param is the percentage, with
// 0 for no limit.
const char *speed_choice(int activated, int param, int *, int *)
{
    if (activated) {
        write_int("Speed", param);
    } else {
        have("Speed");
    }
    return nullptr;
}

// Reads a percentage as text and stores it within 0 to 1000. Leaving the input with a nonzero
// result changes nothing.
const char *speed_custom(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    char text[26] = "";
    if (tui_input_string("Maximum Speed", "Enter maximum speed (%%):", text, 25) != 0) {
        return nullptr;
    }
    long v = std::strtol(text, nullptr, 10);
    // Limited while still a long, so a huge number is cut before it is narrowed to int: "2500"
    // gives 1000 and "-5" gives 0. Text without leading digits also gives 0 from strtol, which
    // means no limit.
    v = v > 1000 ? 1000 : v < 0 ? 0 : v;
    write_int("Speed", static_cast<int>(v));
    return nullptr;
}

// A three-state item that works like video_standard_item: it reads the value, steps it on
// activation and then shows what the registry holds.
const char *statusbar_item(int activated, int, int *, int *)
{
    int v = 0;
    if (!read_int("ShowStatusbar", &v)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    if (activated) {
        // Off, on, automatic and off again, that is 0, 1, 2, 0. Any other value goes to 0.
        write_int("ShowStatusbar", v == 0 ? 1 : v == 1 ? 2 : 0);
        v = resources_get_int("ShowStatusbar");
    }
    constexpr named_value_t names[] = {{0, "Off"}, {1, "On"}, {2, "Auto"}};
    for (const named_value_t &row : names) {
        if (row.value == v) {
            return row.text;
        }
    }
    return "(Custom)";
}

// Changes the directory of the whole process, so relative file names used afterwards are looked up
// from the new place.
const char *change_directory(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    char text[256] = "";
    if (tui_input_string("Change working directory", "New directory:", text, 255) != 0) {
        return nullptr;
    }
    const std::string dir = trimmed(text);
    // A blank entry leaves the directory as it is. The emptiness test comes first, because chdir
    // fails on an empty path and would raise the error window.
    if (!dir.empty() && chdir(dir.c_str()) < 0) {
        ui_error("%s", "Invalid directory.");
    }
    return nullptr;
}

// Shows the host directory of a unit and lets it be edited in place. Unlike the other text inputs,
// the field starts with the current path instead of being empty.
const char *fs_directory(int activated, int unit, int *, int *)
{
    const std::string name = unit_name("FSDevice%dDir", unit);
    if (!have(name)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    // A string setting may have no value; the empty text lets the length and the copy below work
    // without a special case.
    const char *current = resources_get_string(name.c_str());
    if (current == nullptr) {
        current = "";
    }
    if (!activated) {
        return current;
    }
    const size_t length = std::strlen(current);
    // Leaves room to lengthen a long path, with 255 characters at least. A path of 200 characters
    // allows 400, one of 100 allows 255.
    const size_t maximum = length * 2 > 255 ? length * 2 : 255;
    // One byte more than the input limit, all zero. The copied path is therefore terminated
    // without copying its end byte.
    std::string buffer(maximum + 1, '\0');
    std::memcpy(buffer.data(), current, length);
    if (tui_input_string("Insert path", "Path:", buffer.data(), static_cast<int>(maximum)) == 0) {
        // Stored through the file system device and not directly in the registry, with the spaces
        // around the typed path removed.
        fsdevice_set_directory(trimmed(buffer.c_str()).c_str(), static_cast<unsigned>(unit));
    }
    // The path is fetched again, because the pointer in current belongs to the value before the
    // edit.
    return resources_get_string(name.c_str());
}

const char *fs_allow(int activated, int unit, int *, int *)
{
    return toggle(activated, unit_name("FileSystemDevice%d", unit));
}
const char *fs_convert_p00(int activated, int unit, int *, int *)
{
    return toggle(activated, unit_name("FSDevice%dConvertP00", unit));
}
const char *fs_save_p00(int activated, int unit, int *, int *)
{
    return toggle(activated, unit_name("FSDevice%dSaveP00", unit));
}
const char *fs_hide_cbm(int activated, int unit, int *, int *)
{
    return toggle(activated, unit_name("FSDevice%dHideCBMFiles", unit));
}

// Collects the settings of one unit. All the callbacks get the plain unit number, from which each
// makes its setting's name, for example "FSDevice9SaveP00" for unit 9.
tui_menu_t *fs_unit_menu(int unit)
{
    char title[48];
    char help[80];
    std::snprintf(title, sizeof title, "Drive %d directory access", unit);
    tui_menu_t *m = tui_menu_create(title, 1);
    std::snprintf(help, sizeof help, "Specify access directory for device%d", unit);
    tui_menu_add_item(m, "_Directory:", help, fs_directory, unit, 40, TUI_MENU_STAY);
    tui_menu_add_separator(m);
    std::snprintf(help, sizeof help, "Allow device%d to access the host file system", unit);
    tui_menu_add_item(m, "_Allow access:", help, fs_allow, unit, 3, TUI_MENU_STAY);
    std::snprintf(help, sizeof help, "Handle P00 names on device %d", unit);
    tui_menu_add_item(m, "_Convert P00 names:", help, fs_convert_p00, unit, 3, TUI_MENU_STAY);
    std::snprintf(help, sizeof help, "Create P00 files on device %d", unit);
    tui_menu_add_item(m, "_Save P00 files:", help, fs_save_p00, unit, 3, TUI_MENU_STAY);
    std::snprintf(help, sizeof help, "Display only P00 files on device %d", unit);
    tui_menu_add_item(m, "_Hide non-P00 files: ", help, fs_hide_cbm, unit, 3, TUI_MENU_STAY);
    return m;
}

tui_menu_t *speed_limit_menu()
{
    tui_menu_t *m = tui_menu_create("Speed Limit", 1);
    for (int speed : {100, 50, 20, 10}) {
        char label[16];
        char help[64];
        // "1_0%": 100% has the '1' already.
        std::snprintf(label, sizeof label, speed == 10 ? "1_0%%" : "_%d%%", speed);
        if (speed == 100) {
            std::snprintf(help, sizeof help, "Limit speed to the one of the real %s", "C64");
        } else {
            std::snprintf(help, sizeof help, "Limit speed to %d%% of the real %s", speed, "C64");
        }
        tui_menu_add_item(m, label, help, speed_choice, speed, 5, TUI_MENU_CLOSE);
    }
    // Stores 0, which speed_value shows as "None".
    tui_menu_add_item(m, "_No Limit", "Run the emulator as fast as possible", speed_choice, 0, 5,
                      TUI_MENU_CLOSE);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Custom...", "Specify a custom relative speed value", speed_custom, 0, 5,
                      TUI_MENU_CLOSE);
    return m;
}

// Appended to the general settings by ui_init_c64_menus, which is why a separator comes first.
const def_t c64_other_items[] = {
    separator,
    {"1351 _Mouse Emulation:",
     "Emulate a Commodore 1351 proportional mouse connected to joystick port #1", mouse_toggle, 0,
     3, TUI_MENU_STAY, nullptr, nullptr},
    {"512K _RAM Expansion Unit (C1750):", "Emulate auxiliary 512K RAM Expansion Unit", reu_toggle,
     0, 3, TUI_MENU_STAY, nullptr, nullptr},
    {"_Emulator Identification:", "Allow programs to identify the emulator they are running on",
     emuid_toggle, 0, 3, TUI_MENU_STAY, nullptr, nullptr},
    end_of_table,
};

// ---- Configuration Commands

const char *write_configuration(int activated, int, int *, int *)
{
    if (activated) {
        if (resources_save(nullptr) < 0) {
            ui_error("%s", "Cannot save settings.");
        } else {
            tui_message("Settings saved successfully.");
        }
    }
    return nullptr;
}

const char *load_configuration(int activated, int, int *, int *)
{
    if (activated) {
        // The null name stands for the default settings file, the same as in write_configuration,
        // so the two items form a pair. The menu values are refreshed only after a load that
        // succeeded.
        if (resources_load(nullptr) < 0) {
            ui_error("%s", "Cannot load settings.");
        } else {
            tui_message("Settings loaded successfully.");
            ui_update_menus();
        }
    }
    return nullptr;
}

const char *factory_defaults(int activated, int, int *, int *)
{
    if (activated) {
        resources_set_defaults();
        tui_message("Default settings restored.");
        // Restoring the defaults can change any value on show, so the whole tree is asked for its
        // texts again.
        ui_update_menus();
    }
    return nullptr;
}

const def_t configuration_items[] = {
    {"_Write Configuration", "Save current settings as default for next session",
     write_configuration, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Load Configuration", "Load saved settings from previous session", load_configuration, 0, 0,
     TUI_MENU_CLOSE, nullptr, nullptr},
    {"Restore _Factory Defaults", "Set default settings", factory_defaults, 0, 0, TUI_MENU_CLOSE,
     nullptr, nullptr},
    end_of_table,
};

// ---- Monitor, Reset?, Quit, Info

const char *monitor_item(int activated, int, int *, int *)
{
    if (activated) {
        // Chosen before the monitor starts, so that it opens on the computer's memory and not on
        // another memory space. It is then entered at the program counter of the main CPU.
        mon_hook_memspace = MON_SPACE_COMPUTER;
        mon_enter(maincpu_regs.pc);
    }
    return nullptr;
}

// The reset is raised on the main CPU's interrupt status at the current clock instead of being
// carried out here, so the menus close completely and the emulation goes on to take it. Clearing
// become_default keeps a reset from becoming the entry the menu starts on.
const char *soft_reset(int activated, int, int *become_default, int *)
{
    if (activated) {
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        *become_default = 0;
    }
    return nullptr;
}

// Goes through the machine's power-up instead of the CPU's reset line. The menu closes and the
// default entry is left alone as for the soft reset.
const char *hard_reset(int activated, int, int *become_default, int *)
{
    if (activated) {
        machine_powerup();
        *become_default = 0;
    }
    return nullptr;
}

const char *cartridge_freeze(int activated, int, int *become_default, int *)
{
    if (activated) {
        // The key matrix is emptied before the button is pressed, so keys still marked as down are
        // not seen by the cartridge's freeze program. It happens even if the freeze then turns out
        // to be unavailable.
        keymatrix_clear();
        if (uimenumedia_trigger_freeze() < 0) {
            not_available();
        }
        *become_default = 0;
    }
    return nullptr;
}

// Leaves the process from within the menu, so nothing after the call runs and the menus are not
// unwound. The order is screen first, then the disk images, then the exit.
const char *quit_emulator(int activated, int, int *, int *)
{
    if (activated) {
        vgatext_set_cursor_type(VGATEXT_CURSOR_NORMAL);
        tui_set_attr(7, 0, 0);
        // Blanks each line in the plain attribute just set and puts the cursor at the top left, so
        // output printed after the menu starts on an empty screen.
        for (int y = 0; y < tui_num_lines(); y++) {
            tui_hline(0, y, ' ', tui_num_cols());
        }
        tui_gotoxy(0, 0);
        // Done before the exit, while the drives are still in working order. The argument is -1
        // and not a unit number.
        attach_detach_disk_image(-1);
        // std::exit runs the functions registered for the end of the program, among them the exit
        // banner.
        std::exit(0);
    }
    return nullptr;
}

// The window in about_item is made for exactly these 20 lines, the empty ones included. Adding or
// removing a line means changing its height as well.
const char *const about_lines[] = {
    "",
    "ZEKO",
    "A Commodore 64 emulator",
    "",
    "The 6510 processor, the VIC-II, the SID and both CIAs",
    "are emulated cycle by cycle; disk drives, the",
    "datasette, printers and cartridges are served",
    "from image files or from the host's directories.",
    "",
    "This program is free software. It comes with",
    "ABSOLUTELY NO WARRANTY; you may use, change and",
    "share it under the terms given with its sources.",
    "",
    "The ROM images of the original machine are not",
    "part of this program and are not distributed",
    "with it.",
    "",
    "See \"Who made what?\" for the people behind it.",
    "",
    "",
};

const char contributors_text[] =
    "ZEKO contributors\n"
    "\n"
    "The ZEKO developers wrote the processor, video, sound,\n"
    "input/output and drive emulation, the peripherals, the\n"
    "monitor and the text user interface of this program.\n"
    "\n"
    "Bug reports, test programs and corrections are welcome;\n"
    "everyone who sent one is thanked in the change log.\n";

// Draws a centred window over the menu, waits for a key and puts the covered area back, so the
// menu underneath needs no redraw.
const char *about_item(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    int longest = 0;
    for (const char *line : about_lines) {
        const int n = static_cast<int>(std::strlen(line));
        longest = n > longest ? n : longest;
    }
    // Two columns on either side of the longest line. That line has 53 characters, so the window
    // is 57 wide and starts at column 11 of an 80-column screen.
    const int width = longest + 4;
    // The 20 lines of text and one border row above and below. On 25 lines the window starts at
    // row 1.
    const int height = 22;
    const int x = (tui_num_cols() - width) / 2;
    const int y = (tui_num_lines() - height) / 2;
    tui_area_t *save = nullptr;
    tui_display_window(x, y, width, height, TUI_WINDOW_FG, TUI_WINDOW_BG, "About ZEKO", &save);
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    int row = y + 1;
    for (const char *line : about_lines) {
        const int n = static_cast<int>(std::strlen(line));
        // Each line is centred on the screen by its own length. This agrees with the window
        // because that is centred too: the 53-character line starts at column 13.
        tui_display((tui_num_cols() - n) / 2, row++, 0, "%s", line);
    }
    tui_get_key();
    // The saved area must go back to the position it was taken from, and is freed only after that.
    tui_area_put(save, x, y);
    tui_area_free(save);
    return nullptr;
}

const char *contributors_item(int activated, int, int *, int *)
{
    if (activated) {
        tui_view_text(70, 20, nullptr, contributors_text);
    }
    return nullptr;
}

// The first entry has no callback and closes only this submenu, so opening the menu and confirming
// at once does nothing. The resets close all menus, because the emulation has to run on to carry
// them out.
const def_t reset_items[] = {
    {"_Not Really!", "Go back to the menu", nullptr, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Do a _Soft Reset", "Do a soft reset without resetting the memory", soft_reset, 0, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"Do a _Hard Reset", "Clear memory and reset as after a power-up", hard_reset, 0, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    end_of_table,
};

// A table of its own because the freeze entry is added to the reset menu later, by
// ui_init_c64_menus.
const def_t freeze_item[] = {
    {"Cartridge _Freeze", "Activates the cartridge's freeze button", cartridge_freeze, 0, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    end_of_table,
};

// As in the reset menu, the harmless answer comes first, and leaving takes a deliberate second
// step.
const def_t quit_items[] = {
    {"_Not really!", "Go back to the menu", nullptr, 0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Yes, exit emulator", "Leave the emulator completely", quit_emulator, 0, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    end_of_table,
};

const def_t info_items[] = {
    {"_Copyright", "ZEKO copyright information", about_item, 0, 0, TUI_MENU_STAY, nullptr,
     nullptr},
    {"_Who made what?", "ZEKO contributors", contributors_item, 0, 0, TUI_MENU_STAY, nullptr,
     nullptr},
    end_of_table,
};

// ---- The tree

struct c64_menus_t {
    // Null when the media menus have none to offer, as add_media_menu passes on what it was given;
    // the same holds for detach. The other pointers are set from menus created here.
    tui_menu_t *attach = nullptr;
    tui_menu_t *detach = nullptr;
    tui_menu_t *reset = nullptr;
    tui_menu_t *video = nullptr;
    tui_menu_t *audio = nullptr;
    tui_menu_t *other = nullptr;
    tui_menu_t *rom = nullptr;
};
// Filled by ui_create_main_menu and read by ui_init_c64_menus to append items. These are extra
// references into the tree under the root, so they must be dropped whenever that tree is freed.
c64_menus_t menus;

const char *unavailable_item(int activated, int, int *, int *)
{
    if (activated) {
        not_available();
    }
    return nullptr;
}

// A menu of the media menus, or an item that answers "Not available yet."
// while it is not built.
tui_menu_t *add_media_menu(tui_menu_t *parent, const char *label, const char *help,
                           tui_menu_t *menu, tui_menu_callback_t value, int width)
{
    if (menu != nullptr) {
        tui_menu_add_submenu(parent, label, help, menu, value, 0, width);
    } else {
        // With a value callback the item takes that callback as its own, so the current value can
        // still be read beside the label. Without one it gets unavailable_item.
        tui_menu_add_item(parent, label, help, value != nullptr ? value : unavailable_item, 0,
                          width, TUI_MENU_STAY);
    }
    // Handed back unchanged, null included, so that the caller can keep it in menus.
    return menu;
}

// Creates a menu and fills it from a table in one step. The table must finish with end_of_table.
tui_menu_t *new_menu(const char *title, const def_t *table)
{
    tui_menu_t *m = tui_menu_create(title, 1);
    tui_menu_add(m, table);
    return m;
}

}  // namespace

// Holds the general video items only. The palette, cache, collision and video standard items are
// appended to this menu afterwards by ui_init_c64_menus.
tui_menu_t *ui_create_video_menu()
{
    tui_menu_t *m = tui_menu_create("Video Settings", 1);
    tui_menu_add_submenu(m, "_VGA Resolution:", "Choose screen resolution for video emulation",
                         vga_mode_menu(), vga_mode_value, 0, 8);
    tui_menu_add_submenu(m, "_Refresh Rate:", "Choose frequency of screen refresh",
                         refresh_menu(), refresh_value, 0, 4);
    tui_menu_add_item(m, "_Triple Buffering:",
                      "Enable triple buffering for smoother animations (when available)",
                      triple_buffering_toggle, 0, 3, TUI_MENU_STAY);
    return m;
}

// Builds the general settings with their speed and host directory submenus. has_serial_traps
// decides on a single item, the one for virtual devices; the rest is added in any case.
tui_menu_t *ui_create_other_settings_menu(int has_serial_traps)
{
    tui_menu_t *m = tui_menu_create("Other Settings", 1);
    tui_menu_add_submenu(m, "_Speed Limit:", "Specify a custom speed limit", speed_limit_menu(),
                         speed_value, 0, 5);
    tui_menu_add_item(m, "Enable _Warp Mode:",
                      "Make the emulator run as fast as possible skipping lots of frames",
                      warp_toggle, 0, 3, TUI_MENU_STAY);
    tui_menu_add_separator(m);
    tui_menu_t *fs = tui_menu_create("Host Directory Access", 1);
    for (int unit = 8; unit <= 11; unit++) {
        char label[32];
        char help[32];
        // For 10 and 11 the marker moves to the second digit, giving "Drive 1_0..." and "Drive
        // 1_1...", so that the two do not both mark the 1.
        if (unit < 10) {
            std::snprintf(label, sizeof label, "Drive _%d...", unit);
        } else {
            std::snprintf(label, sizeof label, "Drive 1_%d...", unit - 10);
        }
        std::snprintf(help, sizeof help, "Settings for drive #%d", unit);
        tui_menu_add_submenu(fs, label, help, fs_unit_menu(unit), nullptr, 0, 0);
    }
    tui_menu_add_submenu(m, "Host _Directory Access...",
                         "Options to access host directories from within the emulator", fs,
                         nullptr, 0, 0);
    if (has_serial_traps) {
        tui_menu_add_item(m, "Enable virtual device _traps:",
                          "Enable virtual device traps for fast tape and drive emulation",
                          virtual_devices_toggle, 0, 4, TUI_MENU_STAY);
    }
    tui_menu_add_item(m, "_Change Working Directory...", "Change the current working directory",
                      change_directory, 0, 0, TUI_MENU_STAY);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "Use _Keyboard LEDs:",
                      "Use PC keyboard LEDs for the disk drive and Warp Mode", leds_toggle, 0, 4,
                      TUI_MENU_STAY);
    tui_menu_add_item(m, "Show Status_bar:",
                      "Statusbar to display Speed, Tape and Drive properties; toggle with ALT-F5",
                      statusbar_item, 0, 10, TUI_MENU_STAY);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Printer Emulation (Device 4):", "Dumps Printer output to file",
                      printer_toggle, 0, 4, TUI_MENU_STAY);
    return m;
}

// Builds a complete tree from what the machine has and makes it the main menu. Items appear in the
// order they are added, so the sequence of calls is the layout. Zero arguments leave out the menus
// of that equipment; num_joysticks also decides between one port and two.
tui_menu_t *ui_create_main_menu(int has_tape, int has_drives, int has_serial_traps,
                                int num_joysticks, int has_datasette)
{
    tui_menu_t *root = tui_menu_create(nullptr, 1);
    // Cleared first, so that no pointer to the submenus of an earlier tree stays behind while the
    // new one is filled in.
    menus = c64_menus_t{};
    menus.attach = add_media_menu(root, "_Attach Image...",
                                  "Insert virtual disks, tapes or cartridges in the emulated machine",
                                  uimenumedia_create_attach_menu(), nullptr, 0);
    menus.detach = add_media_menu(
        root, "_Detach Image...", "Remove virtual disks, tapes or cartridges from the emulated machine",
        uimenumedia_create_detach_menu(), nullptr, 0);
    // The tape control and the tape settings, further down, depend on the same pair of conditions,
    // so they appear together or not at all.
    if (has_tape && has_datasette) {
        add_media_menu(root, "Datassett_e Control...", "Press some buttons on the emulated datassette",
                       uimenumedia_create_datasette_control_menu(), nullptr, 0);
    }
    tui_menu_add_separator(root);
    menus.video = ui_create_video_menu();
    tui_menu_add_submenu(root, "_Video Settings...", "Screen parameters", menus.video, nullptr, 0, 0);
    if (has_drives) {
        tui_menu_add_submenu(root, "Dis_k Drive Settings...", "Drive emulation settings",
                             drive_settings_menu(), nullptr, 0, 0);
    }
    if (has_tape && has_datasette) {
        tui_menu_add_submenu(root, "Da_tasette Settings...", "Datasette settings",
                             datasette_settings_menu(), nullptr, 0, 0);
    }
    menus.audio = audio_settings_menu();
    tui_menu_add_submenu(root, "_Sound Settings...", "Sampling rate, sound output, soundcard settings",
                         menus.audio, nullptr, 0, 0);
    if (num_joysticks > 0) {
        tui_menu_add_submenu(root, "_Joystick Settings...", "Joystick settings",
                             joystick_settings_menu(num_joysticks), nullptr, 0, 0);
    }
    menus.rom = new_menu("Firmware ROM Settings", romset_items);
    tui_menu_add_submenu(root, "Firm_ware ROM Settings...", "Firmware ROMs the emulator is using",
                         menus.rom, nullptr, 0, 0);
    menus.other = ui_create_other_settings_menu(has_serial_traps);
    tui_menu_add_submenu(root, "_Other Settings...", "Extra emulation features", menus.other,
                         nullptr, 0, 0);
    tui_menu_add_separator(root);
    add_media_menu(root, "_Freeze Commands...", "Commands for loading/saving the machine state",
                   uimenumedia_create_freeze_menu(), nullptr, 0);
    tui_menu_add_separator(root);
    tui_menu_add_submenu(root, "_Configuration Commands...",
                         "Commands to save, retrieve and restore settings",
                         new_menu("Configuration Commands", configuration_items), nullptr, 0, 0);
    tui_menu_add_separator(root);
    tui_menu_add_item(root, "_Monitor", "Enter the built-in machine language monitor", monitor_item,
                      0, 0, TUI_MENU_CLOSE_ALL);
    // Kept in menus because the cartridge's freeze entry still has to be appended to it.
    menus.reset = new_menu("Reset?", reset_items);
    tui_menu_add_submenu(root, "_Reset ", "Reset the machine", menus.reset, nullptr, 0, 0);
    tui_menu_add_submenu(root, "_Quit", "Quit emulator", new_menu("Quit", quit_items), nullptr, 0,
                         0);
    tui_menu_add_separator(root);
    tui_menu_add_submenu(root, "_Info...", "Copyright and contributors",
                         new_menu("Info", info_items), nullptr, 0, 0);
    // Done last, so ui sees no half-built tree: until this call, ui_update_menus works on whatever
    // main menu was set before.
    ui_set_main_menu(root);
    return root;
}

// Builds the whole tree once and then completes it for the C64. The second half relies on the
// pointers that ui_create_main_menu leaves in menus, so it cannot run before it.
void ui_init_c64_menus()
{
    if (c64_menus_built) {
        return;
    }
    c64_menus_built = true;
    // Tape, drives and serial traps are present, there are two joystick ports, and a datasette:
    // the fullest form of the tree.
    ui_create_main_menu(1, 1, 1, 2, 1);
    // The cartridge entries belong to both the attach and the detach menu, so the two are passed
    // together once they exist.
    uimenumedia_add_cartridge_items(menus.attach, menus.detach);
    tui_menu_add(menus.reset, freeze_item);

    // From here on, items go to the end of menus that are already linked into the tree; their
    // order below the general items is the order of these calls.
    tui_menu_add_separator(menus.video);
    add_media_menu(menus.video, "Color _Palette:", "Choose color palette",
                   uimenumedia_create_color_set_menu(), palette_value, 13);
    tui_menu_add_item(menus.video, "Video _Cache:",
                      "Enable screen cache (disabled when using triple buffering)",
                      video_cache_toggle, 0, 3, TUI_MENU_STAY);
    tui_menu_add_separator(menus.video);
    tui_menu_add_item(menus.video, "Sprite-_Background Collisions:",
                      "Emulate sprite-background collision register", sb_coll_toggle, 0, 3,
                      TUI_MENU_STAY);
    tui_menu_add_item(menus.video, "Sprite-_Sprite Collisions:",
                      "Emulate sprite-sprite collision register", ss_coll_toggle, 0, 3,
                      TUI_MENU_STAY);
    tui_menu_add_item(menus.video, "V_ideo Standard:", "Select machine clock ratio",
                      video_standard_item, 0, 11, TUI_MENU_STAY);

    tui_menu_add(menus.audio, sid_items);
    tui_menu_add(menus.other, c64_other_items);
    tui_menu_add(menus.rom, rom_loader_items);
}

// Shows the key of one keyset direction and, when activated, asks for a new one. The setting's
// name is made from both parts of param: 262 is 1 << 8 | 6, so the name starts with "KeySet1" and
// ends with the name of direction 6.
const char *ui_define_keyset_key(int activated, int param, int *, int *)
{
    const int keyset = param >> 8;
    const int direction = param & 0xff;
    const char *direction_name = pcjoy_direction_name(direction);
    // A number without a direction gives no setting name, so there is neither a value to show nor
    // a key to ask for.
    if (direction_name == nullptr) {
        return nullptr;
    }
    char name[48];
    std::snprintf(name, sizeof name, "KeySet%d%s", keyset, direction_name);
    if (!have(name)) {
        if (activated) {
            not_available();
        }
        return "Unknown";
    }
    if (activated) {
        const int width = 60;
        const int height = 5;
        const int x = (tui_num_cols() - width) / 2;
        const int y = (tui_num_lines() - height) / 2;
        tui_area_t *save = nullptr;
        tui_display_window(x, y, width, height, TUI_WINDOW_FG, TUI_WINDOW_BG, nullptr, &save);
        char text[80];
        // Fire, number 8, is a button, so the word "direction" is left out for it.
        std::snprintf(text, sizeof text, "Press key for %s%s (Esc for none)...",
                      direction == 8 ? "" : "direction ", direction_name);
        tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        const int n = static_cast<int>(std::strlen(text));
        // On an 80 by 25 screen the window starts at column 10 and row 10, and the text goes on
        // its middle row, 12. With a nine-letter direction the text has 51 characters and starts 4
        // columns into the window.
        tui_display(x + (width - n) / 2, y + height / 2, 0, "%s", text);
        int code = 0;
        // Keys that cannot be stored are passed over, and each new round waits for a fresh press.
        // The window stays up meanwhile, since it is removed only after the loop.
        do {
            code = tui_read_scan_code();
        } while (code == 56 || code == 0);  // left Alt; right Alt has no code
        tui_area_put(save, x, y);
        tui_area_free(save);
        // Scan code 1 is Esc, which clears the setting: 0 stands for no key. Esc itself can
        // therefore not be assigned to a direction.
        resources_set_value(name, resource_value_t(code == 1 ? 0 : code));
    }
    // Taken from the registry for both cases, drawn and activated, so a new key shows at once. A
    // code without a name appears as "None".
    const char *key = pckbd_key_name(resources_get_int(name));
    return key != nullptr ? key : "None";
}

namespace {

// The temporary INT 9 handler of tui_read_scan_code.
struct scan_reader_t {
    // The finished scan code, or -1 while none has come. It is atomic because the interrupt
    // handler writes it while tui_read_scan_code polls it; the first code stored is kept.
    std::atomic<int> result{-1};
    // The code of the first key pressed since reading began, -1 before that. Its release completes
    // the reading.
    int pending = -1;
    // Counts the E0 bytes seen since the last key byte; exactly one marks an extended key.
    int prefix = 0;
    // Bytes still to be ignored, the rest of the Pause key's sequence.
    int skip = 0;
};
scan_reader_t scan_reader;

// Takes one byte per interrupt and puts key codes together across calls in scan_reader. A key
// counts when it is released after being pressed here. The Enter that chose the menu item is thus
// ignored: its release, 9C, arrives while pending is still -1.
void scan_code_handler()
{
    const uint8_t byte = doskbd_inportb(DOSKBD_DATA_PORT);
    scan_reader_t &r = scan_reader;
    // Tested before anything else, because the bytes inside the Pause sequence would otherwise be
    // taken for prefixes and ordinary keys.
    if (r.skip > 0) {
        r.skip--;
    } else if (byte == 0xe0) {
        r.prefix++;
    } else if (byte == 0xe1) {
        // Pause sends E1 1D 45 E1 9D C5. The first E1 is enough to recognise it, and the five
        // bytes that follow carry nothing more, the second E1 included.
        r.skip = 5;
        r.prefix = 0;
        // Stored at once, without waiting for a release, since the key sends its whole sequence on
        // being pressed. An earlier result is not overwritten.
        if (r.result.load() < 0) {
            r.result.store(101);  // Pause
        }
    } else {
        // Bit 7 tells a release from a press; the rest is the key. C8 and 48 are both key 48,
        // released and pressed.
        int code = byte & 0x7f;
        // The keypad and the separate cursor keys share their numbers and differ by the prefix. E0
        // 48 is therefore looked up again with 48, and its release, E0 C8, goes the same way and
        // yields the same code.
        if (r.prefix == 1) {
            code = pckbd_extended_code(code);
        }
        // The prefix applies to one key byte and must not carry over to the next.
        r.prefix = 0;
        if (!(byte & 0x80)) {
            // Keeps the first key when others are pressed while it is held, and makes the repeated
            // press bytes of a held key harmless.
            if (r.pending < 0) {
                r.pending = code;
            }
        } else if (code == r.pending && r.result.load() < 0) {
            // Reached by the release of the same key that was pressed. Finishing here means that
            // this release byte has been taken from the port before the usual handler is put back.
            r.result.store(code);
        }
    }
    // Sent on each path, skipped bytes included. Without the end-of-interrupt command the
    // interrupt controller would hold back further keyboard interrupts.
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
}

}  // namespace

// Waits for one complete key stroke with scan_code_handler in place of the usual keyboard handler,
// and returns its code; 0 when the handler cannot be installed. A key without a code of its own
// also gives 0. Only one reading can be in progress, as its state is in the single scan_reader.
int tui_read_scan_code()
{
    const doskbd_handler_t kept = doskbd_get_vector();
    // Reset before the handler goes in, since a keyboard interrupt may come right after that. A
    // result left from the last reading would end the wait at once.
    scan_reader.pending = -1;
    scan_reader.prefix = 0;
    scan_reader.skip = 0;
    scan_reader.result.store(-1);
    if (doskbd_set_vector(scan_code_handler) < 0) {
        return 0;
    }
    while (scan_reader.result.load() < 0) {
        // Called in each round so that the text screen, with the window asking for a key, keeps
        // being shown while the menu is blocked here.
        vgatext_present();
        // A hook takes the place of the pause, which lets a driver supply keyboard bytes between
        // two looks at the result. Otherwise the loop rests for 2 milliseconds and does not keep
        // the processor busy.
        if (uimenu_scan_code_wait_hook != nullptr) {
            uimenu_scan_code_wait_hook();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Put back before the code is returned, so the caller's next key goes the normal way. The
    // result remains readable until the next reading resets it.
    doskbd_set_vector(kept);
    return scan_reader.result.load();
}

const std::set<std::string> &uimenu_named_settings_for_tests()
{
    // A reference to the live set and not a copy: names added later appear in it, and
    // uimenu_reset_for_tests empties it.
    return named_settings;
}

void uimenu_reset_for_tests()
{
    // The tree is freed while ui still knows its root. The root and the pointers in menus are
    // cleared right after, as they would otherwise refer to freed menus.
    tui_menu_free(ui_main_menu());
    ui_set_main_menu(nullptr);
    menus = c64_menus_t{};
    // Lets the next call of ui_init_c64_menus build a new tree; with the flag still set it would
    // return at once and leave no main menu.
    c64_menus_built = false;
    named_settings.clear();
    uimenu_scan_code_wait_hook = nullptr;
}
