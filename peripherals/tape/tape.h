// The tape layer: one tape image at a time as unit 1. A T64 is served at
// file level by two kernal traps; a TAP goes to the datasette, and the traps
// stand aside while it is attached.
#pragma once

#include "core/types.h"

struct trap_t;

// The kernal's variables the traps work on.
struct tape_init_t {
    WORD buffer_pointer_addr;    // pointer to the cassette buffer
    WORD st_addr;                // status
    WORD verify_flag_addr;
    WORD irqtmp;                 // saved IRQ vector, restored by the traps
    int irqval;                  // the value stored there
    WORD stal_addr;              // start address
    WORD eal_addr;               // end address
    WORD kbd_buf_addr;           // keyboard buffer
    WORD kbd_buf_pending_addr;   // its number of characters
};

// Opens the log "Tape", keeps the addresses and the table (ended by a record
// without a name) and adds the table's traps.
int tape_init(const tape_init_t *init, const trap_t *trap_list);
void tape_deinit();

// 0 or -1; the attached tape stays when the new one cannot be opened.
int tape_image_attach(const char *name);
// The close result of the attached image, 0 without one.
int tape_image_detach();
// The attached image's file name, or null.
const char *tape_get_file_name();

// The kernal's search for the next header and its loading of a file.
void tape_find_header_trap();
void tape_receive_trap();
