// Test seams of datasette: used by the tests and the test drivers only.
#pragma once

// Where the read pulses and the sense line go; null restores the machine's
// functions.
struct datasette_outputs_t {
    void (*trigger_flag)();
    void (*set_sense)(int value);
};
void datasette_set_outputs_for_tests(const datasette_outputs_t *outputs);

// Forgets the tape and every state, cancels the alarm; the settings stay.
void datasette_reset_for_tests();

// Reads the next pulse in the direction (+1, -1) as the alarm does, moving
// the data position; 0 when none is there.
long long datasette_fetch_gap_for_tests(int direction);
