// Joysticks and keysets of the PC.
#include "frontend/pcjoy.h"
#include "frontend/pcjoy_internal.h"

#include <allegro.h>

#include <cstdio>

#include "c64/keyboard.h"
#include "core/cmdline.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/vga.h"

namespace {

// Key events and PC sticks become the joystick bytes of two C64 ports. Each port has one device
// number in pj. Key events enter through pcjoy_handle_numpad, which also tries both keysets and
// sets or clears single bits, while pcjoy_update polls the sticks once per frame and overwrites
// the whole byte of a port fed by one. The key side may run inside the keyboard interrupt, so the
// settings it reads are changed with interrupts masked. Until pcjoy_init has found a stick, or a
// test has supplied one, pcjoy_update does nothing.
constexpr int num_ports = 2;  // joyport_values[1] and [2]
constexpr int num_keysets = 2;
constexpr int max_sticks = 2;

// The index is the direction number shared by direction_bits, the columns of pj.keyset and the
// numbers in the keyset setters: 0 is NorthWest, 8 is Fire. A new order here has to be made in all
// of them.
constexpr const char *direction_names[PCJOY_NUM_DIRECTIONS] = {
    "NorthWest", "North", "NorthEast", "East", "SouthEast", "South", "SouthWest", "West", "Fire",
};
constexpr BYTE direction_bits[PCJOY_NUM_DIRECTIONS] = {
    JOYPORT_UP | JOYPORT_LEFT,    JOYPORT_UP,   JOYPORT_UP | JOYPORT_RIGHT,
    JOYPORT_RIGHT,                JOYPORT_DOWN | JOYPORT_RIGHT, JOYPORT_DOWN,
    JOYPORT_DOWN | JOYPORT_LEFT,  JOYPORT_LEFT, JOYPORT_FIRE,
};

struct numpad_key_t {
    int code;
    BYTE bits;
};
// Codes are those of the PC keyboard handler: 71 is keypad 7, 100 right Ctrl. Keypad 5 and 2 (76
// and 80) both give down, and keypad 0 (82) fires like right Ctrl.
constexpr numpad_key_t numpad_keys[] = {
    {71, JOYPORT_UP | JOYPORT_LEFT},   {72, JOYPORT_UP},   {73, JOYPORT_UP | JOYPORT_RIGHT},
    {75, JOYPORT_LEFT},                {76, JOYPORT_DOWN}, {77, JOYPORT_RIGHT},
    {79, JOYPORT_DOWN | JOYPORT_LEFT}, {80, JOYPORT_DOWN}, {81, JOYPORT_DOWN | JOYPORT_RIGHT},
    {82, JOYPORT_FIRE},                {100, JOYPORT_FIRE},
};

// Read by the keyboard handler; changed with interrupts masked.
struct pcjoy_state_t {
    int joy_device[num_ports + 1] = {};  // index = port
    int keyset[num_keysets][PCJOY_NUM_DIRECTIONS] = {};

    bool initialized = false;
    int num_sticks = 0;
    bool fake_sticks = false;
    BYTE fake_bits[max_sticks] = {};
};
pcjoy_state_t pj;

// Stores one setting while the keyboard handler cannot run. enable() is called only if this
// disable() did the masking, so a caller that was masked already stays masked. The 0 is the
// success result that the setters pass on.
int set_masked(int *variable, int value)
{
    const int took = disable();
    *variable = value;
    if (took) {
        enable();
    }
    return 0;
}

// The value is not checked: a number that no key produces never matches in pcjoy_handle_keyset,
// and 0 leaves the direction without a key.
int set_keyset(int keyset, int direction, resource_value_t value)
{
    return set_masked(&pj.keyset[keyset][direction], value.to_int());
}

bool device_in_use(int device)
{
    for (int port = 1; port <= num_ports; port++) {
        if (pj.joy_device[port] == device) {
            return true;
        }
    }
    return false;
}

// The atomic or/and touch just the given bits. With up already held, pressing right gives up and
// right; releasing right clears right alone.
void change_bits(int port, BYTE bits, int pressed)
{
    if (pressed) {
        joyport_values[port].fetch_or(bits);
    } else {
        joyport_values[port].fetch_and(static_cast<BYTE>(~bits));
    }
}

// Reads the state left by the last poll: the first two axes of the stick's first control as four
// digital directions, and either of the first two buttons as fire. A device with fewer than two
// axes gives no directions, but its buttons still count.
BYTE library_stick_bits(int stick)
{
    const JOYSTICK_INFO &j = joy[stick];
    BYTE bits = 0;
    if (j.num_sticks > 0 && j.stick[0].num_axis >= 2) {
        const JOYSTICK_AXIS_INFO &x = j.stick[0].axis[0];
        const JOYSTICK_AXIS_INFO &y = j.stick[0].axis[1];
        bits |= x.d1 ? JOYPORT_LEFT : 0;
        bits |= x.d2 ? JOYPORT_RIGHT : 0;
        bits |= y.d1 ? JOYPORT_UP : 0;
        bits |= y.d2 ? JOYPORT_DOWN : 0;
    }
    for (int b = 0; b < 2 && b < j.num_buttons; b++) {
        if (j.button[b].b) {
            bits |= JOYPORT_FIRE;
        }
    }
    return bits;
}

// The DOS library was asked for two two-button pads (its type 4) and then
// for one standard stick (type 0). Those game-port types do not exist here:
// the Linux driver (JOY_TYPE_AUTODETECT) finds whatever sticks there are,
// and two or more of them count as the pads, one as the standard stick.
int detect_sticks()
{
    if (!vga_library_is_up()) {
        return 0;
    }
    if (install_joystick(JOY_TYPE_AUTODETECT) != 0) {
        return 0;
    }
    if (num_joysticks >= max_sticks) {
        return max_sticks;
    }
    if (num_joysticks == 1) {
        return 1;
    }
    // The driver is taken out again when it found nothing; pcjoy_update sees 0 sticks and does not
    // poll it.
    remove_joystick();
    return 0;
}

// The last field is the setter's second argument. The two JoyDevice entries share one setter and
// are told apart by it; the keyset setters ignore it, as each has its keyset and direction built
// in. The null name closes the table.
const resource_t pcjoy_resources[] = {
    {"JoyDevice1", RES_INTEGER, resource_value_t(0), &pj.joy_device[1], pcjoy_set_joy_device, 1},
    {"JoyDevice2", RES_INTEGER, resource_value_t(0), &pj.joy_device[2], pcjoy_set_joy_device, 2},
    {"KeySet1NorthWest", RES_INTEGER, resource_value_t(0), &pj.keyset[0][0],
     pcjoy_set_keyset1_northwest, 0},
    {"KeySet1North", RES_INTEGER, resource_value_t(0), &pj.keyset[0][1], pcjoy_set_keyset1_north,
     0},
    {"KeySet1NorthEast", RES_INTEGER, resource_value_t(0), &pj.keyset[0][2],
     pcjoy_set_keyset1_northeast, 0},
    {"KeySet1East", RES_INTEGER, resource_value_t(0), &pj.keyset[0][3], pcjoy_set_keyset1_east,
     0},
    {"KeySet1SouthEast", RES_INTEGER, resource_value_t(0), &pj.keyset[0][4],
     pcjoy_set_keyset1_southeast, 0},
    {"KeySet1South", RES_INTEGER, resource_value_t(0), &pj.keyset[0][5], pcjoy_set_keyset1_south,
     0},
    {"KeySet1SouthWest", RES_INTEGER, resource_value_t(0), &pj.keyset[0][6],
     pcjoy_set_keyset1_southwest, 0},
    {"KeySet1West", RES_INTEGER, resource_value_t(0), &pj.keyset[0][7], pcjoy_set_keyset1_west,
     0},
    {"KeySet1Fire", RES_INTEGER, resource_value_t(0), &pj.keyset[0][8], pcjoy_set_keyset1_fire,
     0},
    {"KeySet2NorthWest", RES_INTEGER, resource_value_t(0), &pj.keyset[1][0],
     pcjoy_set_keyset2_northwest, 0},
    {"KeySet2North", RES_INTEGER, resource_value_t(0), &pj.keyset[1][1], pcjoy_set_keyset2_north,
     0},
    {"KeySet2NorthEast", RES_INTEGER, resource_value_t(0), &pj.keyset[1][2],
     pcjoy_set_keyset2_northeast, 0},
    {"KeySet2East", RES_INTEGER, resource_value_t(0), &pj.keyset[1][3], pcjoy_set_keyset2_east,
     0},
    {"KeySet2SouthEast", RES_INTEGER, resource_value_t(0), &pj.keyset[1][4],
     pcjoy_set_keyset2_southeast, 0},
    {"KeySet2South", RES_INTEGER, resource_value_t(0), &pj.keyset[1][5], pcjoy_set_keyset2_south,
     0},
    {"KeySet2SouthWest", RES_INTEGER, resource_value_t(0), &pj.keyset[1][6],
     pcjoy_set_keyset2_southwest, 0},
    {"KeySet2West", RES_INTEGER, resource_value_t(0), &pj.keyset[1][7], pcjoy_set_keyset2_west,
     0},
    {"KeySet2Fire", RES_INTEGER, resource_value_t(0), &pj.keyset[1][8], pcjoy_set_keyset2_fire,
     0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t pcjoy_options[] = {
    {"-joydev1", SET_RESOURCE, 1, nullptr, 0, "JoyDevice1", resource_value_t(), "<number>",
     "Set input device for joystick #1"},
    {"-joydev2", SET_RESOURCE, 1, nullptr, 0, "JoyDevice2", resource_value_t(), "<number>",
     "Set input device for joystick #2"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int pcjoy_init_resources()
{
    return resources_register(pcjoy_resources);
}

int pcjoy_init_cmdline_options()
{
    return cmdline_register_options(pcjoy_options);
}

// Accepts devices 0 to 5 on port 1 or 2; device 6 or port 3 returns -1 and leaves the old choice
// in place. Both ports may name the same device, which then drives both.
int pcjoy_set_joy_device(resource_value_t value, intptr_t port)
{
    const int device = value.to_int();
    if (device < 0 || device >= PCJOY_NUM_DEVICES || port < 1 || port > num_ports) {
        return -1;
    }
    return set_masked(&pj.joy_device[port], device);
}

// The two numbers are the keyset counted from 0 and the direction index: pcjoy_set_keyset2_fire
// stores in pj.keyset[1][8], the place its table entry points to.
int pcjoy_set_keyset1_northwest(resource_value_t value, intptr_t) { return set_keyset(0, 0, value); }
int pcjoy_set_keyset1_north(resource_value_t value, intptr_t) { return set_keyset(0, 1, value); }
int pcjoy_set_keyset1_northeast(resource_value_t value, intptr_t) { return set_keyset(0, 2, value); }
int pcjoy_set_keyset1_east(resource_value_t value, intptr_t) { return set_keyset(0, 3, value); }
int pcjoy_set_keyset1_southeast(resource_value_t value, intptr_t) { return set_keyset(0, 4, value); }
int pcjoy_set_keyset1_south(resource_value_t value, intptr_t) { return set_keyset(0, 5, value); }
int pcjoy_set_keyset1_southwest(resource_value_t value, intptr_t) { return set_keyset(0, 6, value); }
int pcjoy_set_keyset1_west(resource_value_t value, intptr_t) { return set_keyset(0, 7, value); }
int pcjoy_set_keyset1_fire(resource_value_t value, intptr_t) { return set_keyset(0, 8, value); }
int pcjoy_set_keyset2_northwest(resource_value_t value, intptr_t) { return set_keyset(1, 0, value); }
int pcjoy_set_keyset2_north(resource_value_t value, intptr_t) { return set_keyset(1, 1, value); }
int pcjoy_set_keyset2_northeast(resource_value_t value, intptr_t) { return set_keyset(1, 2, value); }
int pcjoy_set_keyset2_east(resource_value_t value, intptr_t) { return set_keyset(1, 3, value); }
int pcjoy_set_keyset2_southeast(resource_value_t value, intptr_t) { return set_keyset(1, 4, value); }
int pcjoy_set_keyset2_south(resource_value_t value, intptr_t) { return set_keyset(1, 5, value); }
int pcjoy_set_keyset2_southwest(resource_value_t value, intptr_t) { return set_keyset(1, 6, value); }
int pcjoy_set_keyset2_west(resource_value_t value, intptr_t) { return set_keyset(1, 7, value); }
int pcjoy_set_keyset2_fire(resource_value_t value, intptr_t) { return set_keyset(1, 8, value); }

const char *pcjoy_direction_name(int direction)
{
    if (direction < 0 || direction >= PCJOY_NUM_DIRECTIONS) {
        return nullptr;
    }
    return direction_names[direction];
}

void pcjoy_init()
{
    if (pj.initialized) {
        return;
    }
    // Set before the search, so a search that finds nothing is not repeated either.
    pj.initialized = true;
    std::fputs("Checking for joysticks...", stdout);
    pj.num_sticks = detect_sticks();
    switch (pj.num_sticks) {
    case 2:
        std::fputs(" Two joysticks found.", stdout);
        break;
    case 1:
        std::fputs(" One joystick found.\r\n", stdout);
        break;
    default:
        std::fputs(" No joysticks found.\r\n", stdout);
        break;
    }
    std::fflush(stdout);
}

void pcjoy_close()
{
}

int pcjoy_num_joysticks()
{
    return pj.num_sticks;
}

// The keypad and both keysets are all tried, without stopping at the first match, so a key found
// in several of them works on each port concerned. Any match makes the result non-zero, for
// releases as well as presses.
int pcjoy_handle_numpad(int key_code, int pressed)
{
    BYTE bits = 0;
    // bits stays 0 when no port uses the keypad, which leaves its keys free for the keysets and
    // the C64 keymap.
    if (device_in_use(PCJOY_DEVICE_NUMPAD)) {
        for (const numpad_key_t &k : numpad_keys) {
            if (k.code == key_code) {
                bits = k.bits;
                break;
            }
        }
        for (int port = 1; port <= num_ports; port++) {
            if (pj.joy_device[port] == PCJOY_DEVICE_NUMPAD && bits != 0) {
                change_bits(port, bits, pressed);
            }
        }
    }
    const int a = pcjoy_handle_keyset(PCJOY_DEVICE_KEYSET1, 1, key_code, pressed);
    const int b = pcjoy_handle_keyset(PCJOY_DEVICE_KEYSET2, 2, key_code, pressed);
    return bits | a | b;
}

// keyset counts from 1 here, the arrays from 0. The first direction with this key code wins, so a
// code entered twice in one keyset works only for the lower index.
int pcjoy_handle_keyset(int device, int keyset, int key_code, int pressed)
{
    if (keyset < 1 || keyset > num_keysets || !device_in_use(device)) {
        return 0;
    }
    const int *keys = pj.keyset[keyset - 1];
    int direction = 0;
    // An entry of 0 is an undefined key, not key code 0 (which untranslated
    // prefixed keys such as right Alt give).
    while (direction < PCJOY_NUM_DIRECTIONS && (keys[direction] == 0 || keys[direction] != key_code)) {
        direction++;
    }
    if (direction == PCJOY_NUM_DIRECTIONS) {
        return 0;
    }
    for (int port = 1; port <= num_ports; port++) {
        if (pj.joy_device[port] == device) {
            change_bits(port, direction_bits[direction], pressed);
        }
    }
    return 1;
}

void pcjoy_release_key_devices()
{
    for (int port = 1; port <= num_ports; port++) {
        const int device = pj.joy_device[port];
        if (device == PCJOY_DEVICE_NUMPAD || device == PCJOY_DEVICE_KEYSET1 ||
            device == PCJOY_DEVICE_KEYSET2) {
            // The whole byte can go, because a port has just one device. Ports fed by a PC stick
            // are left alone.
            joyport_values[port].store(0);
        }
    }
}

void pcjoy_update()
{
    if (pj.num_sticks == 0) {
        return;
    }
    if (!pj.fake_sticks) {
        poll_joystick();
    }
    // The devices are changed on this flow only.
    for (int port = 1; port <= num_ports; port++) {
        int stick = -1;
        if (pj.joy_device[port] == PCJOY_DEVICE_JOYSTICK1) {
            stick = 0;
        } else if (pj.joy_device[port] == PCJOY_DEVICE_JOYSTICK2 && pj.num_sticks == 2) {
            stick = 1;
        }
        // A port set to the second stick when only one was found leaves stick at -1, and its byte
        // is not written. The same goes for keyboard devices, whose held bits would otherwise be
        // wiped every frame.
        if (stick >= 0) {
            joyport_values[port].store(pj.fake_sticks ? pj.fake_bits[stick]
                                                      : library_stick_bits(stick));
        }
    }
}

void pcjoy_use_fake_sticks_for_tests(int count)
{
    pj.fake_sticks = true;
    pj.initialized = true;
    // Clamped so that stick numbers stay inside fake_bits: 5 becomes 2, -1 becomes 0.
    pj.num_sticks = count < 0 ? 0 : count > max_sticks ? max_sticks : count;
}

void pcjoy_set_fake_stick_for_tests(int stick, BYTE bits)
{
    if (stick >= 0 && stick < max_sticks) {
        pj.fake_bits[stick] = bits;
    }
}

// Puts settings and test state back to their defaults in one masked step, because the keyboard
// handler reads pj. joyport_values is left as it is.
void pcjoy_reset_for_tests()
{
    const int took = disable();
    pj = pcjoy_state_t{};
    if (took) {
        enable();
    }
}
