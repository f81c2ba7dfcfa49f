// The datasette: plays a TAP image's pulses to CIA1's FLAG input while its
// motor runs, winds forward and back, records the tape write line and keeps
// the three-digit counter.
#pragma once

struct tap_t;

// Commands of datasette_control.
enum datasette_control_t {
    DATASETTE_CONTROL_STOP = 0,
    DATASETTE_CONTROL_START = 1,
    DATASETTE_CONTROL_FORWARD = 2,
    DATASETTE_CONTROL_REWIND = 3,
    DATASETTE_CONTROL_RECORD = 4,
    DATASETTE_CONTROL_RESET = 5,
    DATASETTE_CONTROL_RESET_COUNTER = 6,
};

int datasette_init_resources();
int datasette_init_cmdline_options();
void datasette_init();

// The tape in the deck, or none. The deck is rewound and stopped first; the
// image given before is never touched again, so it may already be closed.
void datasette_set_tape_image(tap_t *image);
// Ignored without a tape.
void datasette_control(int command);

// The processor port's motor and write lines.
void datasette_set_motor(int on);
void datasette_toggle_write_bit(int level);

// Machine reset: rewinds and stops the deck when "DatasetteResetWithCPU" is set.
void datasette_reset();
