// The PC keyboard while the emulation runs: the INT 9 handler keeps the
// modifier state, turns hot keys into commands, gives joystick keys to the
// joystick emulation and maps the rest through a keymap onto the C64
// keyboard matrix. Key changes and commands are queued in interrupt context
// and run once per frame on the main flow. Also the PC keyboard LEDs (warp
// mode on Scroll Lock, drive activity on Caps Lock).
#pragma once

#include <cstdint>

#include "core/resources.h"
#include "core/types.h"

// Key codes: set-1 scan codes without the break bit; E0h-prefixed keys get
// codes 89-107 from the extended table, other prefixed keys 0, Pause 101.
inline constexpr int PCKBD_NUM_KEY_CODES = 256;
inline constexpr int PCKBD_NUM_KEY_NAMES = 108;
inline constexpr int PCKBD_MAX_KEYMAPS = 10;
inline constexpr int PCKBD_QUEUE_SIZE = 256;
inline constexpr uint8_t PCKBD_NO_KEY = 0xff;

inline constexpr int PCKBD_KEY_ESC = 1;
inline constexpr int PCKBD_KEY_LEFT_CTRL = 29;
inline constexpr int PCKBD_KEY_LEFT_SHIFT = 42;
inline constexpr int PCKBD_KEY_RIGHT_SHIFT = 54;
inline constexpr int PCKBD_KEY_LEFT_ALT = 56;
inline constexpr int PCKBD_KEY_SCROLL_LOCK = 70;
inline constexpr int PCKBD_KEY_PAGE_UP = 91;
inline constexpr int PCKBD_KEY_RIGHT_CTRL = 100;
inline constexpr int PCKBD_KEY_PAUSE = 101;
inline constexpr int PCKBD_KEY_RIGHT_ALT = 104;

// Modifier state bits.
inline constexpr int PCKBD_MOD_LEFT_CTRL = 0x01;
inline constexpr int PCKBD_MOD_RIGHT_CTRL = 0x02;
inline constexpr int PCKBD_MOD_LEFT_SHIFT = 0x04;
inline constexpr int PCKBD_MOD_RIGHT_SHIFT = 0x08;
inline constexpr int PCKBD_MOD_LEFT_ALT = 0x10;
inline constexpr int PCKBD_MOD_RIGHT_ALT = 0x20;

// One keymap entry per key code: the C64 key (PCKBD_NO_KEY in both for
// none); with_shift non-zero presses the keymap's shift key with it.
struct pckbd_keymap_entry_t {
    uint8_t row;
    uint8_t column;
    int32_t with_shift;
};

struct pckbd_keymap_t {
    int shift_row;
    int shift_column;
    const pckbd_keymap_entry_t *keymap;
    int size;  // of the entry table in bytes
};

enum pckbd_command_number_t : int {
    PCKBD_CMD_MENU = 0,
    PCKBD_CMD_SOFT_RESET = 1,
    PCKBD_CMD_HARD_RESET = 2,
    PCKBD_CMD_RESTORE_DOWN = 3,
    PCKBD_CMD_RESTORE_UP = 4,
    PCKBD_CMD_WARP = 5,
    PCKBD_CMD_FREEZE = 6,
    PCKBD_CMD_FLIP_NEXT = 7,
    PCKBD_CMD_FLIP_PREVIOUS = 8,
    PCKBD_CMD_FLIP_ADD = 9,
    PCKBD_CMD_FLIP_REMOVE = 10,
    PCKBD_CMD_STATUSBAR = 11,
    PCKBD_CMD_TAPE_PLAY = 12,
    PCKBD_CMD_TAPE_STOP = 13,
    PCKBD_CMD_TAPE_FORWARD = 14,
    PCKBD_CMD_TAPE_REWIND = 15,
    PCKBD_CMD_TAPE_RECORD = 16,
};

struct pckbd_command_t {
    int command;
    int param;
};

struct pckbd_key_change_t {
    int row;
    int column;
    int pressed;
};

// "KeymapIndex" (keymap number = value / 2; a negative value, or one whose
// half names no registered keymap, is refused) and "-keymap".
int pckbd_init_resources();
int pckbd_init_cmdline_options();
int pckbd_set_keymap_index(resource_value_t value, intptr_t param);

// "UseLeds": registered with the UI's settings as
// {"UseLeds", RES_INTEGER, 1, &pckbd_use_leds, ui_set_use_leds, 0}.
extern int pckbd_use_leds;
int ui_set_use_leds(resource_value_t value, intptr_t param);

// The C64 keymap, from machine_init.
int pckbd_init_c64();
// count (at most PCKBD_MAX_KEYMAPS, else -1), then count pckbd_keymap_t
// records by value. Installs the handler on INT 9; a failure ends the
// program (exit code -1).
int pckbd_init(int count, ...);

// Around every text screen, and at exit.
void pckbd_install();
void pckbd_uninstall();
void pckbd_exit_restore();

// The INT 9 handler (interrupt context).
void pckbd_interrupt_handler();
// Once per frame (vsync_do_vsync): the recorded key changes, then the
// queued commands. A change that would undo a change made in the same pass
// to the same C64 key waits, with all after it, for the next frame, so that
// a key tapped within one frame still reaches CIA1.
void pckbd_flush_commands();
// The TRAP function of command 0: data is the hot-key character.
void pckbd_menu_trap(WORD pc, void *data);
void pckbd_set_freeze_callback(void (*callback)());

// Names of key codes 0-107; null outside.
const char *pckbd_key_name(int code);
// The code of an E0h-prefixed scan code (0 for keys without one).
int pckbd_extended_code(int scan);

// LED mask bit 0 (Scroll Lock); ui_update_pc_leds sends a changed mask.
void ui_set_warp_led(int flag);
void ui_update_pc_leds();
int pckbd_led_mask();

// Key presses and releases for the headless driver, as PC scan codes sent
// through the keyboard controller at given frames. One event a line:
//   FRAME press|release SCANCODE [E0]
// FRAME counts the calls of pckbd_flush_commands from 0 after loading (the
// bytes go out at the start of that call); SCANCODE is 1-2 hexadecimal
// digits, 00-7F; E0 sends the prefix first. Blank lines and lines starting
// with '#' are skipped. 0, or -1 (logged, nothing loaded) for a file that
// cannot be read or a malformed line.
int pckbd_script_load(const char *file);

// One frame of the key script outside the emulation (a text screen waits
// for keys): the events due are sent. 0 once the script is used up (or
// none is loaded), else 1.
int pckbd_script_advance();

// Views for tests: the modifier state and the queues.
int pckbd_modifiers();
int pckbd_queued_commands(pckbd_command_t *out, int max);
int pckbd_queued_key_changes(pckbd_key_change_t *out, int max);
