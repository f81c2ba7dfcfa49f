// Test seams and the datasette's entry points of the tape layer.
#pragma once

struct tap_t;

// How the tape layer reaches TAP images and the datasette (the real ones by
// default). A null open means no file is a TAP.
struct tape_tap_ops_t {
    tap_t *(*open)(const char *name);              // null: not a TAP
    int (*close)(tap_t *tap);
    void (*set_tape_image)(tap_t *tap);            // the datasette's deck; null: none
};
extern tape_tap_ops_t tape_tap_ops;

// No tape attached (the image is closed), no table, no log, the real TAP
// operations. The trap list is left alone (traps_reset_for_tests empties it).
void tape_reset_for_tests();
