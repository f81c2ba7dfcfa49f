// The PC keyboard handler, the hot keys and the keyboard LEDs.
#include "frontend/pckbd.h"
#include "frontend/pckbd_internal.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c64/cartridge.h"
#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "frontend/canvas.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dospic.h"
#include "frontend/pcjoy.h"
#include "frontend/statusbar.h"
#include "frontend/ui.h"
#include "frontend/vsync.h"
#include "peripherals/disk/fliplist.h"
#include "peripherals/tape/datasette.h"

// Raw keyboard bytes become C64 key matrix changes, joystick bits and emulator commands. The
// interrupt handler decodes each byte and puts matrix changes and commands into two queues in kb;
// pckbd_flush_commands, on the main flow, applies the changes and then runs the commands. Since
// both sides share kb, the main flow masks interrupts around what the handler touches. pckbd_init
// must come first: it remembers the previous vector, stores the keymaps and installs the handler.
// A key script can send bytes at given frames, and the LED functions collect bits that
// ui_update_pc_leds sends on a change.
int pckbd_use_leds = 1;

namespace {

// ---------------------------------------------------------------------------
// Tables.

struct keymap_table_t {
    // Wrapped in a struct because a function cannot return a bare array.
    pckbd_keymap_entry_t entries[PCKBD_NUM_KEY_CODES];
};

// Builds the table indexed by PC key code from a short list, at compile time; a code beyond the
// table would therefore stop the build. Codes not in the list, such as Page Up (91), keep "no
// key".
constexpr keymap_table_t make_c64_keymap()
{
    keymap_table_t t = {};
    for (auto &e : t.entries) {
        // Zeros would not do as the empty value: row 0, column 0 is a real key, INST/DEL.
        e = {PCKBD_NO_KEY, PCKBD_NO_KEY, 0};
    }
    struct key_t {
        int code;
        uint8_t row;
        uint8_t column;
        int32_t with_shift;
    };
    constexpr key_t keys[] = {
        // 1 ... 9, 0
        {2, 7, 0, 0}, {3, 7, 3, 0}, {4, 1, 0, 0}, {5, 1, 3, 0}, {6, 2, 0, 0},
        {7, 2, 3, 0}, {8, 3, 0, 0}, {9, 3, 3, 0}, {10, 4, 0, 0}, {11, 4, 3, 0},
        {12, 5, 0, 0},  // - : +
        {13, 5, 3, 0},  // = : -
        {14, 0, 0, 0},  // Backspace : INST/DEL
        {15, 7, 2, 0},  // Tab : CTRL
        // Q ... P
        {16, 7, 6, 0}, {17, 1, 1, 0}, {18, 1, 6, 0}, {19, 2, 1, 0}, {20, 2, 6, 0},
        {21, 3, 1, 0}, {22, 3, 6, 0}, {23, 4, 1, 0}, {24, 4, 6, 0}, {25, 5, 1, 0},
        {26, 5, 6, 0},  // { : @
        {27, 6, 1, 0},  // } : *
        {28, 0, 1, 0},  // Enter : RETURN
        {29, 7, 5, 0},  // left Ctrl : C=
        // A ... L
        {30, 1, 2, 0}, {31, 1, 5, 0}, {32, 2, 2, 0}, {33, 2, 5, 0}, {34, 3, 2, 0},
        {35, 3, 5, 0}, {36, 4, 2, 0}, {37, 4, 5, 0}, {38, 5, 2, 0},
        {39, 5, 5, 0},  // ; : colon
        {40, 6, 2, 0},  // ' : ;
        {41, 7, 1, 0},  // ` : left arrow
        {42, 1, 7, 1},  // left Shift
        {43, 6, 5, 0},  // backslash : =
        // Z ... M
        {44, 1, 4, 0}, {45, 2, 7, 0}, {46, 2, 4, 0}, {47, 3, 7, 0}, {48, 3, 4, 0},
        {49, 4, 7, 0}, {50, 4, 4, 0},
        {51, 5, 7, 0},  // ,
        {52, 5, 4, 0},  // .
        {53, 6, 7, 0},  // /
        {54, 6, 4, 0},  // right Shift
        {55, 6, 1, 0},  // keypad * : *
        {57, 7, 4, 0},  // Space
        {58, 7, 7, 0},  // Caps Lock : RUN/STOP
        // F1 ... F8: F1, F3, F5, F7, the even ones shifted
        {59, 0, 4, 0}, {60, 0, 4, 1}, {61, 0, 5, 0}, {62, 0, 5, 1},
        {63, 0, 6, 0}, {64, 0, 6, 1}, {65, 0, 3, 0}, {66, 0, 3, 1},
        {89, 6, 3, 0},  // Home : CLR/HOME
        {90, 0, 7, 1},  // Up : CRSR down shifted
        {92, 0, 2, 1},  // Left : CRSR right shifted
        {93, 0, 2, 0},  // Right
        {95, 0, 7, 0},  // Down
        {97, 6, 0, 0},  // Ins : pound
        {98, 6, 6, 0},  // Del : up arrow
    };
    for (const key_t &k : keys) {
        t.entries[k.code] = {k.row, k.column, k.with_shift};
    }
    return t;
}

constexpr keymap_table_t c64_keymap = make_c64_keymap();
// The matrix position pressed along with entries marked with_shift, the same one left Shift has.
// F2 (60) thus presses F1's position 0/4 and 1/7.
constexpr int c64_shift_row = 1;
constexpr int c64_shift_column = 7;

struct extended_key_t {
    uint8_t scan;
    uint8_t code;
};
// Scan codes that follow an E0 prefix get numbers of their own, so that twin keys stay apart: 0x48
// alone is 72 (keypad 8), E0 0x48 is 90 (Up).
constexpr extended_key_t extended_keys[] = {
    {0x1c, 99}, {0x1d, 100}, {0x35, 103}, {0x47, 89}, {0x48, 90},
    {0x49, 91}, {0x4b, 92},  {0x4d, 93},  {0x4f, 94}, {0x50, 95},
    {0x51, 96}, {0x52, 97},  {0x53, 98},  {0x5b, 106}, {0x5c, 107},
};

int extended_code(int scan)
{
    for (const extended_key_t &k : extended_keys) {
        if (k.scan == scan) {
            return k.code;
        }
    }
    return 0;
}

struct modifier_key_t {
    int code;
    uint8_t bit;
};
constexpr modifier_key_t modifier_keys[] = {
    {PCKBD_KEY_LEFT_CTRL, PCKBD_MOD_LEFT_CTRL},   {PCKBD_KEY_RIGHT_CTRL, PCKBD_MOD_RIGHT_CTRL},
    {PCKBD_KEY_LEFT_SHIFT, PCKBD_MOD_LEFT_SHIFT}, {PCKBD_KEY_RIGHT_SHIFT, PCKBD_MOD_RIGHT_SHIFT},
    {PCKBD_KEY_LEFT_ALT, PCKBD_MOD_LEFT_ALT},     {PCKBD_KEY_RIGHT_ALT, PCKBD_MOD_RIGHT_ALT},
};

constexpr const char *key_names[PCKBD_NUM_KEY_NAMES] = {
    "None",        "Esc",          "1",           "2",          "3",
    "4",           "5",            "6",           "7",          "8",
    "9",           "0",            "-",           "=",          "Backspace",
    "Tab",         "Q",            "W",           "E",          "R",
    "T",           "Y",            "U",           "I",          "O",
    "P",           "{",            "}",           "Enter",      "Left Ctrl",
    "A",           "S",            "D",           "F",          "G",
    "H",           "J",            "K",           "L",          ";",
    "'",           "`",            "Left Shift",  "\\",         "Z",
    "X",           "C",            "V",           "B",          "N",
    "M",           ",",            ".",           "/",          "Right Shift",
    "Numpad *",    "Left Alt",     "Space",       "Caps Lock",  "F1",
    "F2",          "F3",           "F4",          "F5",         "F6",
    "F7",          "F8",           "F9",          "F10",        "Num Lock",
    "Scroll Lock", "Numpad 7",     "Numpad ",     "Numpad 9",   "Numpad -",
    "Numpad 4",    "Numpad 5",     "Numpad 6",    "Numpad +",   "Numpad 1",
    "Numpad 2",    "Numpad 3",     "Numpad 0",    "Numpad .",   "SysReq",
    "85",          "86",           "F11",         "F12",        "Home",
    "Up",          "PgUp",         "Left",        "Right",      "End",
    "Down",        "PgDown",       "Ins",         "Del",        "Numpad Enter",
    "Right Ctrl",  "Pause",        "PrtScr",      "Numpad /",   "Right Alt",
    "Break",       "Left Win95",   "Right Win95",
};

// The character of a key in the US layout, for Alt + letter or digit.
char us_character(int code)
{
    struct row_t {
        int first;
        const char *chars;
    };
    constexpr row_t rows[] = {{2, "1234567890"}, {16, "QWERTYUIOP"}, {30, "ASDFGHJKL"},
                              {44, "ZXCVBNM"}};
    for (const row_t &r : rows) {
        // Codes run on along a keyboard row, so the distance from its first key picks the
        // character: 18 - 16 = 2 gives E. Code 26 gives 10, past the end of that row, and finally
        // 0.
        const int i = code - r.first;
        if (i >= 0 && i < static_cast<int>(std::strlen(r.chars))) {
            return r.chars[i];
        }
    }
    return 0;
}

constexpr int key_f1 = 59;
constexpr int key_f2 = 60;
constexpr int key_f3 = 61;
constexpr int key_f4 = 62;
constexpr int key_f5 = 63;
constexpr int key_f6 = 64;
constexpr int key_f7 = 65;
constexpr int key_f8 = 66;
constexpr int key_f12 = 88;

constexpr int pause_skip = 5;  // the rest of the six-byte Pause sequence

// ---------------------------------------------------------------------------
// State. Everything the handler touches is changed on the main flow only
// with interrupts masked.

struct keymap_slot_t {
    // Points at the caller's table, which is not copied and must outlive its registration.
    const pckbd_keymap_entry_t *entries;
    int num_entries;
    int shift_row;
    int shift_column;
};

struct script_event_t {
    long frame;
    // An optional E0 and the scan code, with bit 7 set for a release.
    uint8_t bytes[2];
    int count;
};

struct pckbd_state_t {
    keymap_slot_t keymaps[PCKBD_MAX_KEYMAPS] = {};
    int num_keymaps = 0;
    // Points into keymaps, or is null when no keymap is usable; set by select_keymap from
    // keymap_index.
    const keymap_slot_t *current = nullptr;
    int keymap_index = 0;

    doskbd_handler_t bios_vector = nullptr;
    bool exit_registered = false;

    int prefix_count = 0;
    int skip_count = 0;
    int modifiers = 0;
    // Follows the RESTORE commands as they are queued, so that release_everything knows whether a
    // release is still owed.
    bool restore_down = false;

    pckbd_command_t commands[PCKBD_QUEUE_SIZE] = {};
    int num_commands = 0;
    pckbd_key_change_t changes[PCKBD_QUEUE_SIZE] = {};
    int num_changes = 0;

    void (*freeze_callback)() = nullptr;

    int led_mask = 0;
    // No mask equals -1, so the first ui_update_pc_leds call does not return early.
    int led_sent = -1;

    std::vector<script_event_t> script;
    size_t script_next = 0;
    long script_frame = 0;
};
pckbd_state_t kb;

// Two neighbouring index values share one keymap: 0 and 1 select the first, 2 and 3 the second.
// Masked, because the handler follows kb.current at any moment.
void select_keymap()
{
    const int took = disable();
    const int number = kb.keymap_index / 2;
    kb.current = number >= 0 && number < kb.num_keymaps ? &kb.keymaps[number] : nullptr;
    if (took) {
        enable();
    }
}

// ---------------------------------------------------------------------------
// Interrupt context.

void acknowledge()
{
    // The interrupt controller holds back further keyboard interrupts until it gets this, so every
    // way out of the handler has to pass here.
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
}

void queue_command(int command, int param)
{
    // A full queue drops the new command and keeps the older ones. Callers are the handler itself
    // or code that has interrupts masked, so no masking is done here.
    if (kb.num_commands < PCKBD_QUEUE_SIZE) {
        kb.commands[kb.num_commands++] = {command, param};
    }
    if (command == PCKBD_CMD_RESTORE_DOWN) {
        kb.restore_down = true;
    } else if (command == PCKBD_CMD_RESTORE_UP) {
        kb.restore_down = false;
    }
}

void queue_change(int row, int column, int pressed)
{
    if (kb.num_changes < PCKBD_QUEUE_SIZE) {
        kb.changes[kb.num_changes++] = {row, column, pressed};
    }
}

void set_modifier(int code, bool on)
{
    for (const modifier_key_t &m : modifier_keys) {
        if (m.code == code) {
            kb.modifiers = on ? kb.modifiers | m.bit : kb.modifiers & ~m.bit;
        }
    }
}

bool alt_held()
{
    return (kb.modifiers & (PCKBD_MOD_LEFT_ALT | PCKBD_MOD_RIGHT_ALT)) != 0;
}

// The joystick emulation first, then the keymap.
void key_to_c64(int code, int pressed)
{
    if (pcjoy_handle_numpad(code, pressed)) {
        return;
    }
    const keymap_slot_t *map = kb.current;
    // A map registered without a table has 0 entries, so this test also keeps its null pointer
    // from being read.
    if (map == nullptr || code >= map->num_entries) {
        return;
    }
    const pckbd_keymap_entry_t &e = map->entries[code];
    if (e.row == PCKBD_NO_KEY && e.column == PCKBD_NO_KEY) {
        return;
    }
    queue_change(e.row, e.column, pressed);
    // Shift goes along on release as well as on press: Up (90) queues 0/7 and then 1/7 both times.
    if (e.with_shift) {
        queue_change(map->shift_row, map->shift_column, pressed);
    }
}

void ctrl_alt_hot_key(int code)
{
    switch (code) {
    case key_f4: queue_command(PCKBD_CMD_TAPE_RECORD, 0); break;
    case key_f5: queue_command(PCKBD_CMD_TAPE_PLAY, 0); break;
    case key_f6: queue_command(PCKBD_CMD_TAPE_REWIND, 0); break;
    case key_f7: queue_command(PCKBD_CMD_TAPE_FORWARD, 0); break;
    case key_f8: queue_command(PCKBD_CMD_TAPE_STOP, 0); break;
    case key_f12: queue_command(PCKBD_CMD_HARD_RESET, 0); break;
    // Other keys do nothing here; key_pressed returns afterwards, so they do not reach the C64
    // either.
    default: break;
    }
}

void alt_hot_key(int code)
{
    switch (code) {
    case key_f1: queue_command(PCKBD_CMD_FLIP_NEXT, 0); return;
    case key_f2: queue_command(PCKBD_CMD_FLIP_PREVIOUS, 0); return;
    case key_f3: queue_command(PCKBD_CMD_FLIP_ADD, 0); return;
    case key_f4: queue_command(PCKBD_CMD_FLIP_REMOVE, 0); return;
    case key_f5: queue_command(PCKBD_CMD_STATUSBAR, 0); return;
    case key_f12: queue_command(PCKBD_CMD_SOFT_RESET, 0); return;
    case PCKBD_KEY_PAUSE: queue_command(PCKBD_CMD_FREEZE, 0); return;
    default: break;
    }
    // Alt + E arrives as code 18 and asks for the menu with 'E'; keys without a character, Alt
    // itself among them, do nothing.
    const char c = us_character(code);
    if (c != 0) {
        queue_command(PCKBD_CMD_MENU, c);
    }
}

void key_pressed(int code)
{
    // Done before the tests below, so that they already count the key being pressed: Alt's own
    // press takes the Alt branch and is not sent to the C64.
    set_modifier(code, true);
    // No return here: besides being RESTORE, Page Up may also be a keyset or keymap key.
    if (code == PCKBD_KEY_PAGE_UP) {
        queue_command(PCKBD_CMD_RESTORE_DOWN, 0);
    }
    if (code == PCKBD_KEY_ESC) {
        queue_command(PCKBD_CMD_MENU, 0);
        return;
    }
    if (code == PCKBD_KEY_SCROLL_LOCK) {
        queue_command(PCKBD_CMD_WARP, 0);
        return;
    }
    // Has to come before the plain Alt test, which is true here too: with Ctrl held as well, F4
    // must record on tape, not remove an image from the flip list.
    if ((kb.modifiers & PCKBD_MOD_LEFT_CTRL) && (kb.modifiers & PCKBD_MOD_LEFT_ALT)) {
        ctrl_alt_hot_key(code);
        return;
    }
    if (alt_held()) {
        alt_hot_key(code);
        return;
    }
    key_to_c64(code, 1);
}

void key_released(int code)
{
    // Cleared first, so that releasing the only Alt held makes alt_held() false at once. RESTORE
    // is released before the Alt test, so it comes up even while Alt is down.
    set_modifier(code, false);
    if (code == PCKBD_KEY_PAGE_UP) {
        queue_command(PCKBD_CMD_RESTORE_UP, 0);
    }
    if (alt_held()) {
        return;
    }
    key_to_c64(code, 0);
}

// Keys held across a text screen start released: the matrix, the modifiers,
// the joystick bytes of the keyboard devices, the changes not yet applied
// and RESTORE. Interrupts masked.
void release_everything()
{
    keymatrix_clear();
    kb.modifiers = 0;
    kb.prefix_count = 0;
    kb.skip_count = 0;
    kb.num_changes = 0;
    pcjoy_release_key_devices();
    // Queued, not called, because the machine is told about RESTORE on the main flow by
    // run_command.
    if (kb.restore_down) {
        queue_command(PCKBD_CMD_RESTORE_UP, 0);
    }
}

void install_handler()
{
    // The release and the change of vector share one masked stretch, so no key can arrive between
    // them. Logging and leaving wait until interrupts are back.
    const int took = disable();
    release_everything();
    const int rc = doskbd_set_vector(pckbd_interrupt_handler);
    if (took) {
        enable();
    }
    if (rc != 0) {
        log_error(LOG_DEFAULT, "Cannot install the keyboard interrupt handler.");
        std::exit(-1);
    }
    doskbd_attach_library_keyboard();
}

// ---------------------------------------------------------------------------
// Main flow.

void drive_led(int on)
{
    kb.led_mask = on ? kb.led_mask | 0x04 : kb.led_mask & ~0x04;
}

// Moves queued changes into the key matrix, but gives each position only one state per pass. With
// A down, B down, A up, C down queued, the first two are applied and the pass stops at A up; the
// other two move to the front and wait for the next call, still in order. Without this a quick tap
// could come and go unseen. Repeated presses of a held key agree with the state and do not stop
// the pass.
void apply_key_changes()
{
    const int took = disable();
    int8_t set_in_pass[KEYMATRIX_ROWS][KEYMATRIX_COLUMNS];
    // -1 marks a position not yet touched in this pass; 0 and 1 are the state it was given.
    std::memset(set_in_pass, -1, sizeof set_in_pass);
    int n = 0;
    for (; n < kb.num_changes; n++) {
        const pckbd_key_change_t &c = kb.changes[n];
        const bool in_matrix = c.row >= 0 && c.row < KEYMATRIX_ROWS && c.column >= 0 &&
                               c.column < KEYMATRIX_COLUMNS;
        if (in_matrix) {
            int8_t &seen = set_in_pass[c.row][c.column];
            const int8_t pressed = c.pressed ? 1 : 0;
            if (seen >= 0 && seen != pressed) {
                break;  // would undo this pass's change before CIA1 saw it
            }
            seen = pressed;
        }
        keymatrix_set_key(c.row, c.column, c.pressed);
    }
    kb.num_changes -= n;
    std::memmove(kb.changes, kb.changes + n, sizeof kb.changes[0] * kb.num_changes);
    if (took) {
        enable();
    }
}

void run_command(const pckbd_command_t &c)
{
    switch (c.command) {
    // The menu is opened by a trap, not called from here. The character travels inside the pointer
    // value, and pckbd_menu_trap turns it back.
    case PCKBD_CMD_MENU:
        interrupt_trigger_trap(&maincpu_int_status, pckbd_menu_trap,
                               reinterpret_cast<void *>(static_cast<intptr_t>(c.param)));
        break;
    case PCKBD_CMD_SOFT_RESET:
        vsync_suspend_speed_eval();
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        break;
    case PCKBD_CMD_HARD_RESET:
        vsync_suspend_speed_eval();
        machine_powerup();
        break;
    case PCKBD_CMD_RESTORE_DOWN:
        machine_set_restore_key(1);
        break;
    case PCKBD_CMD_RESTORE_UP:
        machine_set_restore_key(0);
        break;
    case PCKBD_CMD_WARP:
        resources_toggle("WarpMode", nullptr);
        break;
    case PCKBD_CMD_FREEZE:
        if (kb.freeze_callback != nullptr) {
            kb.freeze_callback();
        }
        break;
    case PCKBD_CMD_FLIP_NEXT:
        // The second argument is the direction: 1 for the next image, 0 for the previous.
        fliplist_attach_next(8, 1);
        break;
    case PCKBD_CMD_FLIP_PREVIOUS:
        fliplist_attach_next(8, 0);
        break;
    case PCKBD_CMD_FLIP_ADD:
        fliplist_add_image();
        break;
    case PCKBD_CMD_FLIP_REMOVE:
        fliplist_remove(-1, nullptr);
        break;
    case PCKBD_CMD_STATUSBAR:
        resources_set_value("ShowStatusbar", statusbar_is_enabled() ? 0 : 1);
        break;
    case PCKBD_CMD_TAPE_PLAY:
        datasette_control(DATASETTE_CONTROL_START);
        break;
    case PCKBD_CMD_TAPE_STOP:
        datasette_control(DATASETTE_CONTROL_STOP);
        break;
    case PCKBD_CMD_TAPE_FORWARD:
        datasette_control(DATASETTE_CONTROL_FORWARD);
        break;
    case PCKBD_CMD_TAPE_REWIND:
        datasette_control(DATASETTE_CONTROL_REWIND);
        break;
    case PCKBD_CMD_TAPE_RECORD:
        datasette_control(DATASETTE_CONTROL_RECORD);
        break;
    default:
        log_error(LOG_DEFAULT, "Unknown keyboard command %d.", c.command);
        break;
    }
}

// Each command is taken out with interrupts masked and run with them
// enabled: a command may open a dialog that reads BIOS keys.
void run_commands()
{
    int i = 0;
    for (;;) {
        const int took = disable();
        // The queue is emptied in the same masked step that finds nothing left, so a command the
        // handler adds meanwhile cannot be lost. Commands queued while another runs are still run
        // in this call; their slots become free only at the end.
        if (i >= kb.num_commands) {
            kb.num_commands = 0;
            if (took) {
                enable();
            }
            return;
        }
        const pckbd_command_t c = kb.commands[i++];
        if (took) {
            enable();
        }
        run_command(c);
    }
}

void script_step()
{
    // Sends everything due by now, then counts one frame. With events at frames 0, 0 and 3, the
    // first call sends two, the next two calls send nothing and the fourth sends the last. The
    // counter stops after the last event. The events must be sorted by frame.
    while (kb.script_next < kb.script.size() &&
           kb.script[kb.script_next].frame <= kb.script_frame) {
        const script_event_t &e = kb.script[kb.script_next++];
        doskbd_send_bytes(e.bytes, e.count);
    }
    if (kb.script_next < kb.script.size()) {
        kb.script_frame++;
    }
}

// A decimal number of digits only.
bool parse_decimal(const char *word, long *value)
{
    // strtol would accept leading blanks and a sign; asking for a digit first refuses "-1" and
    // "+5", and the end test refuses "12x".
    if (!std::isdigit(static_cast<unsigned char>(word[0]))) {
        return false;
    }
    char *end = nullptr;
    *value = std::strtol(word, &end, 10);
    return *end == '\0' && *value >= 0;
}

// One or two hexadecimal digits of a make code, 00-7F.
bool parse_scan_code(const char *word, uint8_t *code)
{
    const size_t n = std::strlen(word);
    // Checking each character keeps out what strtoul would take, such as a sign or the prefix
    // "0x".
    if (n < 1 || n > 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        (n == 2 && !std::isxdigit(static_cast<unsigned char>(word[1])))) {
        return false;
    }
    const unsigned long value = std::strtoul(word, nullptr, 16);
    // Bit 7 is reserved for marking a release, which the script says in words.
    if (value > 0x7f) {
        return false;
    }
    *code = static_cast<uint8_t>(value);
    return true;
}

// Appends the event of one script line; 0 for a blank or comment line, 1
// for an event, -1 for a malformed line.
int parse_script_line(const char *line, std::vector<script_event_t> *events)
{
    char frame_word[32] = "", action[32] = "", code_word[32] = "", prefix[32] = "",
         extra[32] = "";
    // The fifth word is read only to notice that a line has too many. A blank line gives a
    // negative count and is skipped like a comment.
    const int words = std::sscanf(line, "%31s %31s %31s %31s %31s", frame_word, action,
                                  code_word, prefix, extra);
    if (words <= 0 || frame_word[0] == '#') {
        return 0;
    }
    long frame = 0;
    uint8_t code = 0;
    const bool press = std::strcmp(action, "press") == 0;
    if (words < 3 || words > 4 || !parse_decimal(frame_word, &frame) ||
        (!press && std::strcmp(action, "release") != 0) || !parse_scan_code(code_word, &code) ||
        (words == 4 && strcasecmp(prefix, "E0") != 0)) {
        return -1;
    }
    script_event_t e = {frame, {}, 0};
    if (words == 4) {
        e.bytes[e.count++] = 0xe0;
    }
    // "120 release 48 E0" becomes frame 120 with the bytes E0 C8, since 0x48 with bit 7 set is
    // 0xC8.
    e.bytes[e.count++] = press ? code : static_cast<uint8_t>(code | 0x80);
    events->push_back(e);
    return 1;
}

const resource_t pckbd_resources[] = {
    {"KeymapIndex", RES_INTEGER, resource_value_t(0), &kb.keymap_index, pckbd_set_keymap_index,
     0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t pckbd_options[] = {
    {"-keymap", SET_RESOURCE, 1, nullptr, 0, "KeymapIndex", resource_value_t(), "<number>",
     "Specify index of used keymap"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int pckbd_init_resources()
{
    return resources_register(pckbd_resources);
}

int pckbd_init_cmdline_options()
{
    return cmdline_register_options(pckbd_options);
}

int pckbd_set_keymap_index(resource_value_t value, intptr_t)
{
    const int index = value.to_int();
    // Before the keymaps are registered only the table's size is known.
    const int limit = kb.num_keymaps > 0 ? kb.num_keymaps : PCKBD_MAX_KEYMAPS;
    // The test for negative values is needed on its own, as -1 / 2 is 0 and would pass for the
    // first keymap. pckbd_init checks the index again once the real count is known.
    if (index < 0 || index / 2 >= limit) {
        return -1;
    }
    kb.keymap_index = index;
    select_keymap();
    return 0;
}

int ui_set_use_leds(resource_value_t value, intptr_t)
{
    pckbd_use_leds = value.to_int();
    return 0;
}

int pckbd_init_c64()
{
    pckbd_set_freeze_callback(cartridge_trigger_freeze);
    // The size goes over in bytes; pckbd_init divides it by the size of an entry.
    return pckbd_init(1, pckbd_keymap_t{c64_shift_row, c64_shift_column, c64_keymap.entries,
                                        static_cast<int>(sizeof c64_keymap.entries)});
}

// Takes count structures of type pckbd_keymap_t by value after count. A count of 0 is allowed and
// leaves the C64 without a keymap, while the hot keys still work. A count out of range returns -1
// before anything is changed.
int pckbd_init(int count, ...)
{
    if (count < 0 || count > PCKBD_MAX_KEYMAPS) {
        return -1;
    }
    const doskbd_handler_t vector = doskbd_get_vector();
    // On a second call the handler may already be installed. Remembering it as the previous vector
    // would make pckbd_uninstall put it back in place of the BIOS one.
    if (vector != pckbd_interrupt_handler) {
        kb.bios_vector = vector;
    }
    if (!kb.exit_registered && std::atexit(pckbd_exit_restore) == 0) {
        kb.exit_registered = true;
    }
    // The handler's code and the data it touches are locked before it is installed. The script's
    // events lie outside kb, but only the main flow reads them.
    dosirq_lock_code(reinterpret_cast<const void *>(pckbd_interrupt_handler), 4096);
    dosirq_lock_data(&kb, sizeof kb);
    dosirq_lock_data(joyport_values, sizeof joyport_values);

    // Filled in aside and copied in one masked step, so the handler cannot meet a half-written
    // table.
    keymap_slot_t slots[PCKBD_MAX_KEYMAPS] = {};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; i++) {
        const pckbd_keymap_t m = va_arg(ap, pckbd_keymap_t);
        int entries = m.size / static_cast<int>(sizeof(pckbd_keymap_entry_t));
        if (entries > PCKBD_NUM_KEY_CODES) {
            entries = PCKBD_NUM_KEY_CODES;
        }
        slots[i] = {m.keymap, m.keymap != nullptr && entries > 0 ? entries : 0, m.shift_row,
                    m.shift_column};
    }
    va_end(ap);

    const int took = disable();
    std::memcpy(kb.keymaps, slots, sizeof slots);
    kb.num_keymaps = count;
    // Old commands go before install_handler runs, as that may queue a RESTORE release which has
    // to survive.
    kb.num_commands = 0;
    if (took) {
        enable();
    }
    // The index may have been set while only the table's size was known: with one keymap, index 2
    // passed then but names a second map now.
    if (count > 0 && kb.keymap_index / 2 >= count) {
        log_warning(LOG_DEFAULT, "KeymapIndex %d names no keymap; keymap 0 is used.",
                    kb.keymap_index);
        kb.keymap_index = 0;
    }
    select_keymap();
    install_handler();
    canvas_set_keyboard_hooks(pckbd_install, pckbd_uninstall);
    statusbar_set_keyboard_led_hook(drive_led);
    return 0;
}

void pckbd_install()
{
    install_handler();
}

void pckbd_uninstall()
{
    // Puts back the vector that pckbd_init remembered, so pckbd_init has to have run before.
    if (doskbd_set_vector(kb.bios_vector) != 0) {
        log_error(LOG_DEFAULT, "Aaargh! Couldn't restore the standard kbd interrupt vector!");
    }
}

void pckbd_exit_restore()
{
    pckbd_uninstall();
}

// Each interrupt brings one byte, so a key of several bytes is followed through skip_count and
// prefix_count from call to call.
void pckbd_interrupt_handler()
{
    const uint8_t byte = doskbd_inportb(DOSKBD_DATA_PORT);
    if (kb.skip_count > 0) {
        kb.skip_count--;
        acknowledge();
        return;
    }
    if (byte == 0xe0) {
        kb.prefix_count++;
        acknowledge();
        return;
    }
    if (byte == 0xe1) {
        // Pause sends E1 and five more bytes, among them a second E1 and the release codes.
        // Skipping them makes it one press with no release.
        kb.skip_count = pause_skip;
        key_pressed(PCKBD_KEY_PAUSE);
    } else {
        // Bit 7 tells a release, the rest is the scan code: E0 C8 is the release of 0x48 with a
        // prefix, code 90. Scan codes missing from the extended table give 0, which the C64 keymap
        // leaves empty.
        int code = byte & 0x7f;
        if (kb.prefix_count == 1) {
            code = extended_code(code);
        }
        if (byte & 0x80) {
            key_released(code);
        } else {
            key_pressed(code);
        }
    }
    kb.prefix_count = 0;
    acknowledge();
}

// Matrix changes held back by apply_key_changes stay queued for the next call. Commands come last,
// since one of them may open a dialog and keep this call busy.
void pckbd_flush_commands()
{
    script_step();
    apply_key_changes();
    run_commands();
}

// Moves the script on by one frame without applying changes or running commands. It shares the
// frame counter with pckbd_flush_commands. 0 means that no events are left.
int pckbd_script_advance()
{
    if (kb.script_next >= kb.script.size()) {
        return 0;
    }
    script_step();
    return 1;
}

void pckbd_menu_trap(WORD, void *data)
{
    ui_enter_menu(static_cast<signed char>(reinterpret_cast<intptr_t>(data)));
}

void pckbd_set_freeze_callback(void (*callback)())
{
    kb.freeze_callback = callback;
}

int pckbd_extended_code(int scan)
{
    return extended_code(scan);
}

const char *pckbd_key_name(int code)
{
    if (code < 0 || code >= PCKBD_NUM_KEY_NAMES) {
        return nullptr;
    }
    return key_names[code];
}

void ui_set_warp_led(int flag)
{
    // Only the mask changes here; bit 0x01 is independent of the 0x04 that drive_led uses, and
    // ui_update_pc_leds sends both.
    kb.led_mask = flag ? kb.led_mask | 0x01 : kb.led_mask & ~0x01;
}

void ui_update_pc_leds()
{
    // Sending waits at least two milliseconds in all, so nothing is sent for an unchanged mask.
    if (kb.led_mask == kb.led_sent) {
        return;
    }
    if (pckbd_use_leds) {
        doskbd_outportb(DOSKBD_DATA_PORT, DOSKBD_CMD_SET_LEDS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        doskbd_outportb(DOSKBD_DATA_PORT, static_cast<uint8_t>(kb.led_mask));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Recorded even with the LEDs switched off, so that the test above ends later calls early.
    kb.led_sent = kb.led_mask;
}

int pckbd_led_mask()
{
    return kb.led_mask;
}

int pckbd_script_load(const char *file)
{
    FILE *f = std::fopen(file, "r");
    if (f == nullptr) {
        log_error(LOG_DEFAULT, "Cannot open key script `%s'.", file);
        return -1;
    }
    // Events are gathered here first, so a malformed line leaves the script loaded before
    // untouched.
    std::vector<script_event_t> events;
    char line[256];
    int line_number = 0;
    bool ok = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line_number++;
        const int words = parse_script_line(line, &events);
        if (words < 0) {
            log_error(LOG_DEFAULT,
                      "Key script `%s', line %d: expected FRAME press|release SCANCODE [E0].",
                      file, line_number);
            ok = false;
            break;
        }
    }
    std::fclose(f);
    if (!ok) {
        return -1;
    }
    // script_step stops at the first event not yet due and so needs frame order. The stable sort
    // keeps the file's order within a frame, so a press written before its release stays before
    // it.
    std::stable_sort(events.begin(), events.end(),
                     [](const script_event_t &x, const script_event_t &y) {
                         return x.frame < y.frame;
                     });
    kb.script = std::move(events);
    kb.script_next = 0;
    kb.script_frame = 0;
    return 0;
}

int pckbd_modifiers()
{
    const int took = disable();
    const int m = kb.modifiers;
    if (took) {
        enable();
    }
    return m;
}

// Copies the oldest commands without taking them out of the queue. out needs room for max entries,
// and max must not be negative, because the count becomes a memcpy size.
int pckbd_queued_commands(pckbd_command_t *out, int max)
{
    const int took = disable();
    const int n = kb.num_commands < max ? kb.num_commands : max;
    std::memcpy(out, kb.commands, sizeof *out * static_cast<size_t>(n));
    if (took) {
        enable();
    }
    return n;
}

int pckbd_queued_key_changes(pckbd_key_change_t *out, int max)
{
    const int took = disable();
    const int n = kb.num_changes < max ? kb.num_changes : max;
    std::memcpy(out, kb.changes, sizeof *out * static_cast<size_t>(n));
    if (took) {
        enable();
    }
    return n;
}

void pckbd_reset_for_tests()
{
    const int took = disable();
    // Done before kb is cleared, which would lose the remembered vector, and only if the handler
    // is the one installed.
    if (doskbd_get_vector() == pckbd_interrupt_handler && kb.bios_vector != nullptr) {
        doskbd_set_vector(kb.bios_vector);
    }
    // An atexit registration cannot be undone, so the flag is carried over; otherwise the next
    // pckbd_init would register the function again.
    const bool registered = kb.exit_registered;
    kb = pckbd_state_t{};
    kb.exit_registered = registered;
    pckbd_use_leds = 1;
    if (took) {
        enable();
    }
}
