// The PC mouse as a Commodore 1351 on joystick port 1: its buttons set bits
// of the port's joystick byte, its movement is read by the SID's
// potentiometer registers (through sid_hooks, sound/sid.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/resources.h"

// The mouse state shared with the SID's read path.
extern int pcmouse_enabled;                 // the "Mouse" setting
extern int pcmouse_available;               // a mouse driver was found
extern std::atomic<int> pcmouse_moved;      // set by the mouse callback

// "Mouse" and its options; also plugs the mouse into the SID.
int pcmouse_init_resources();
int pcmouse_init_cmdline_options();
int pcmouse_set_enabled(resource_value_t value, intptr_t param);

// Starts the library's mouse driver; 0, or -1 when there is none.
int pcmouse_init();

// The mouse driver's event routine (interrupt context): the library's event
// bits, 01h moved, 02h/04h left button down/up, 08h/10h right button
// down/up.
void pcmouse_button_callback(int flags);
