// The C64's joystick ports fed from the PC: the numeric keypad with right
// Ctrl, two keysets of nine keys and up to two PC joysticks. Results go
// straight into joyport_values (c64/keyboard.h).
#pragma once

#include <cstdint>

#include "core/resources.h"
#include "core/types.h"

// Devices of "JoyDevice1" and "JoyDevice2".
enum pcjoy_device_t : int {
    PCJOY_DEVICE_NONE = 0,
    PCJOY_DEVICE_NUMPAD = 1,
    PCJOY_DEVICE_KEYSET1 = 2,
    PCJOY_DEVICE_KEYSET2 = 3,
    PCJOY_DEVICE_JOYSTICK1 = 4,
    PCJOY_DEVICE_JOYSTICK2 = 5,
};
inline constexpr int PCJOY_NUM_DEVICES = 6;
inline constexpr int PCJOY_NUM_DIRECTIONS = 9;

// "JoyDevice1", "JoyDevice2" (a value outside the device table is refused)
// and the 18 keyset settings "KeySet1NorthWest" ... "KeySet2Fire".
int pcjoy_init_resources();
int pcjoy_init_cmdline_options();

int pcjoy_set_joy_device(resource_value_t value, intptr_t port);
int pcjoy_set_keyset1_northwest(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_north(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_northeast(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_east(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_southeast(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_south(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_southwest(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_west(resource_value_t value, intptr_t param);
int pcjoy_set_keyset1_fire(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_northwest(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_north(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_northeast(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_east(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_southeast(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_south(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_southwest(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_west(resource_value_t value, intptr_t param);
int pcjoy_set_keyset2_fire(resource_value_t value, intptr_t param);

// "NorthWest" ... "Fire" (0-8); null outside.
const char *pcjoy_direction_name(int direction);

// Looks for PC joysticks once; later calls return at once.
void pcjoy_init();
void pcjoy_close();
// The number found by pcjoy_init (0-2).
int pcjoy_num_joysticks();

// From the keyboard handler (interrupt context): non-zero when the key
// belongs to a joystick device in use and must not reach the C64 keyboard.
int pcjoy_handle_numpad(int key_code, int pressed);
int pcjoy_handle_keyset(int device, int keyset, int key_code, int pressed);
// Clears the joystick bytes of ports fed by the keypad or a keyset (the
// keyboard handler is installed again and its keys start released).
// Interrupt context or masked.
void pcjoy_release_key_devices();

// Once per frame on the main flow: polls the PC joysticks.
void pcjoy_update();
