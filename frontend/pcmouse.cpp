// The PC mouse as a 1351.
#include "frontend/pcmouse.h"
#include "frontend/pcmouse_internal.h"

#include <allegro.h>

#include "c64/keyboard.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/main.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/vga.h"
#include "sound/sid.h"

// Turns the library's mouse events and movement counts into what the SID and the joystick port
// read. A button event changes bits of joyport_values[1] at once, while movement only sets
// pcmouse_moved; the counts are fetched later, when the SID calls the functions placed in
// sid_hooks. Events are wanted only while the setting is on and a driver was found, so a change of
// either has to reach mouse_callback.
int pcmouse_enabled = 0;
int pcmouse_available = 0;
std::atomic<int> pcmouse_moved{0};

namespace {

constexpr int mouse_moved = 0x01;
constexpr int left_down = 0x02;
constexpr int left_up = 0x04;
constexpr int right_down = 0x08;
constexpr int right_up = 0x10;

struct pcmouse_state_t {
    bool fake_driver = false;
    int fake_x = 0;
    int fake_y = 0;
};
pcmouse_state_t pm;

// The library calls this from its input thread.
void library_mouse_event(int flags)
{
    dosirq_run_handler([flags] { pcmouse_button_callback(flags); });
}

// Depends on two flags stored at different times, the setting possibly before the driver is
// started, so it has to run after either has changed.
void set_callback()
{
    mouse_callback = pcmouse_enabled && pcmouse_available ? library_mouse_event : nullptr;
}

int sid_mouse_enabled()
{
    return pcmouse_enabled;
}

int sid_mouse_available()
{
    return pcmouse_available;
}

int sid_mouse_moved()
{
    return pcmouse_moved.load();
}

void sid_mouse_clear_moved()
{
    pcmouse_moved.store(0);
}

// Reading consumes the movement: a second call without motion in between gives 0, 0. The fake
// driver is asked first, since with it the library may never have been started.
void sid_mouse_mickeys(int *x, int *y)
{
    if (pm.fake_driver) {
        *x = pm.fake_x;
        *y = pm.fake_y;
        pm.fake_x = 0;
        pm.fake_y = 0;
    } else if (pcmouse_available) {
        get_mouse_mickeys(x, y);
    } else {
        *x = 0;
        *y = 0;
    }
}

void plug_into_sid()
{
    sid_hooks.mouse_enabled = sid_mouse_enabled;
    sid_hooks.mouse_available = sid_mouse_available;
    sid_hooks.mouse_moved = sid_mouse_moved;
    sid_hooks.mouse_clear_moved = sid_mouse_clear_moved;
    sid_hooks.mouse_mickeys = sid_mouse_mickeys;
}

const resource_t pcmouse_resources[] = {
    {"Mouse", RES_INTEGER, resource_value_t(0), &pcmouse_enabled, pcmouse_set_enabled, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t pcmouse_options[] = {
    {"-mouse", SET_RESOURCE, 1, nullptr, 0, "Mouse", resource_value_t(), nullptr,
     "Enable emulation of the 1351 proportional mouse"},
    {"+mouse", SET_RESOURCE, 0, nullptr, 0, "Mouse", resource_value_t(0), nullptr,
     "Disable emulation of the 1351 proportional mouse"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int pcmouse_init_resources()
{
    plug_into_sid();
    return resources_register(pcmouse_resources);
}

int pcmouse_init_cmdline_options()
{
    return cmdline_register_options(pcmouse_options);
}

int pcmouse_set_enabled(resource_value_t value, intptr_t)
{
    pcmouse_enabled = value.to_int();
    set_callback();
    return 0;
}

int pcmouse_init()
{
    plug_into_sid();
    if (console_mode && !pm.fake_driver) {
        // No graphics library, so no mouse driver: not an error.
        pcmouse_available = 0;
        set_callback();
        return 0;
    }
    log_message(LOG_DEFAULT, "Attempting to initialize the mouse driver... ");
    // The test for the library comes first, so install_mouse is not reached before the library is
    // up. A failure leaves pcmouse_enabled as it was.
    if (!pm.fake_driver && (!vga_library_is_up() || install_mouse() == -1)) {
        log_error(LOG_DEFAULT, "Mouse initialization failed!");
        pcmouse_available = 0;
        set_callback();
        return -1;
    }
    log_message(LOG_DEFAULT, "Mouse is available.");
    pcmouse_available = 1;
    if (!pm.fake_driver) {
        // The range (0, 0, -1, -1) of the DOS library is no valid range in
        // this one; the movement counters do not depend on it.
        set_mouse_speed(1, 1);
    }
    set_callback();
    return 0;
}

// Runs outside the main flow, so the button bits are changed with atomic operations that leave the
// rest of the port byte alone. Releases are handled before presses: flags 06h, left down and up in
// one event, end with JOYPORT_FIRE set.
void pcmouse_button_callback(int flags)
{
    if (flags & mouse_moved) {
        pcmouse_moved.store(1);
    }
    if (flags & left_up) {
        joyport_values[1].fetch_and(static_cast<uint8_t>(~JOYPORT_FIRE));
    }
    if (flags & left_down) {
        joyport_values[1].fetch_or(JOYPORT_FIRE);
    }
    if (flags & right_up) {
        joyport_values[1].fetch_and(static_cast<uint8_t>(~JOYPORT_UP));
    }
    if (flags & right_down) {
        joyport_values[1].fetch_or(JOYPORT_UP);
    }
}

void pcmouse_use_fake_driver_for_tests()
{
    pm.fake_driver = true;
}

void pcmouse_add_fake_mickeys_for_tests(int x, int y)
{
    pm.fake_x += x;
    pm.fake_y += y;
}

void pcmouse_reset_for_tests()
{
    // Detached first, so that no new event sets pcmouse_moved again after it was cleared.
    mouse_callback = nullptr;
    pcmouse_enabled = 0;
    pcmouse_available = 0;
    pcmouse_moved.store(0);
    pm = pcmouse_state_t{};
}
