// The serial device table: one record per bus device number, where the
// emulated peripherals answer at the level of DOS channels. Driven by the
// kernal's serial-bus traps and by the IEEE-488 bus emulation.
#pragma once

#include "core/types.h"

struct trap_t;
struct vdrive_t;

inline constexpr int SERIAL_MAXDEVICES = 16;
inline constexpr int SERIAL_NAMELENGTH = 255;

// Kernal status bits ($90).
inline constexpr int SERIAL_ERROR = 0x02;  // read time-out
inline constexpr int SERIAL_EOF = 0x40;
inline constexpr int SERIAL_DEVICE_NOT_PRESENT = 0x80;
inline constexpr int SERIAL_SEND_NOT_PRESENT = 0x83;

// Channel states.
inline constexpr int SERIAL_CHANNEL_CLOSED = 0;
inline constexpr int SERIAL_CHANNEL_NAMING = 1;  // collecting the name of an OPEN
inline constexpr int SERIAL_CHANNEL_OPEN = 2;

// The first argument is the unit's virtual drive for units 8-11, else null.
using serial_read_func_t = int (*)(vdrive_t *state, BYTE *data, unsigned int sa);
using serial_write_func_t = int (*)(vdrive_t *state, BYTE data, unsigned int sa);
using serial_open_func_t = int (*)(vdrive_t *state, const char *name, int length,
                                   unsigned int sa);
using serial_close_func_t = int (*)(vdrive_t *state, unsigned int sa);
using serial_flush_func_t = void (*)(vdrive_t *state, unsigned int sa);

struct serial_device_t {
    int in_use;
    int channel_state[16];
    char *name;
    serial_read_func_t read;
    serial_write_func_t write;
    serial_open_func_t open;
    serial_close_func_t close;
    serial_flush_func_t flush;  // may be null
    // Look-ahead of the serial side, per channel.
    BYTE next_byte[16];
    BYTE next_valid[16];
    // Second stage of the IEEE-488 side, per channel.
    int next_status[16];
    BYTE last_byte[16];
    BYTE last_valid[16];
    int last_status[16];
};

// The operations of a free device number: $80.
int serial_device_not_present(vdrive_t *state, BYTE *data, unsigned int sa);
int serial_device_not_present(vdrive_t *state, BYTE data, unsigned int sa);
int serial_device_not_present(vdrive_t *state, const char *name, int length, unsigned int sa);
int serial_device_not_present(vdrive_t *state, unsigned int sa);

// Keeps the machine's serial trap table (taking out the traps of a table
// kept before) and installs it; all 16 numbers become free. 0.
int serial_init(const trap_t *trap_list);
int serial_install_traps();
int serial_remove_traps();

// 0, or -1 for a unit above 15.
int serial_attach_device(unsigned int unit, const char *name, serial_read_func_t read,
                         serial_write_func_t write, serial_open_func_t open,
                         serial_close_func_t close, serial_flush_func_t flush);
int serial_detach_device(unsigned int unit);
serial_device_t *serial_get_device(unsigned int unit);

// Closes every open channel of every used unit.
void serial_reset();

void serial_set_eof_callback(void (*func)());
void serial_set_attention_callback(void (*func)());

// Where the virtual drives of units 8-11 come from (null: none).
void serial_set_vdrive_lookup(vdrive_t *(*lookup)(unsigned int unit));

// The kernal's serial routines.
void serial_trap_attention();
void serial_trap_send();
void serial_trap_receive();
void serial_trap_ready();

// The IEEE-488 side. Each returns the status in the low byte and the current
// LISTEN/TALK byte in the high byte.
int ParallelAttention(int b);
int parallel_command();
int parallel_send_byte(BYTE data);
int parallel_receive_byte(BYTE *data, int peek);

