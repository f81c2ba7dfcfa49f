// Test seams of autostart: used by the tests, the test drivers and the
// start-up that wires the components in.
#pragma once

#include "core/types.h"

enum autostart_state_t {
    AUTOSTART_NONE = 0,
    AUTOSTART_ERROR = 1,
    AUTOSTART_HASTAPE = 2,
    AUTOSTART_LOADINGTAPE = 3,
    AUTOSTART_HASDISK = 4,
    AUTOSTART_LOADINGDISK = 5,
    AUTOSTART_HASSNAPSHOT = 6,
    AUTOSTART_DONE = 7,
};

// Every call autostart makes to another component. A null slot makes the
// starter that needs it fail with "... not available"; null true drive
// emulation slots read as 0 and set nothing.
struct autostart_ops_t {
    int (*attach_disk)(unsigned int unit, const char *file_name);
    int (*attach_tape)(const char *file_name);
    int (*datasette_control)(int command);
    // New heap copies of the n-th file's name (from 1), or null.
    char *(*disk_name_by_number)(const char *file_name, unsigned int n);
    char *(*tape_name_by_number)(const char *file_name, unsigned int n);
    int (*set_host_directory)(const char *directory, unsigned int unit);
    // Unit served by the host-directory drive: its image detached, its
    // "FileSystemDevice" setting on.
    int (*use_host_drive)(unsigned int unit);
    int (*get_true_drive_emulation)();
    void (*set_true_drive_emulation)(int on);
    // 0 when the file opens as a snapshot of this machine.
    int (*open_snapshot)(const char *file_name);
    int (*read_snapshot)(const char *file_name);
    // RAM to its power-up pattern and a RESET requested.
    void (*reset)();
    void (*request_trap)(void (*func)(WORD pc, void *data));
    int (*kbdbuf_feed)(const char *text);
    int (*kbdbuf_is_empty)();
    void (*set_attention_callback)(void (*func)());
    void (*set_eof_callback)(void (*func)());
    void (*error_dialog)(const char *text);
};

// The record with the real functions (null where the component is absent).
autostart_ops_t autostart_default_ops();
void autostart_set_ops(const autostart_ops_t &ops);
const autostart_ops_t &autostart_get_ops();

int autostart_get_state();
// 0 "READY." above the cursor, 1 other text there, 2 not yet.
int autostart_check_screen();

// Off, not initialised, the default record in place.
void autostart_reset_for_tests();
