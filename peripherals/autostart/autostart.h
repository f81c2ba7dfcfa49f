// Autostart: resets the machine, waits for BASIC's "READY.", types LOAD and
// RUN into the keyboard buffer (and presses PLAY for tapes), or restores a
// snapshot. Driven once per frame and by the serial bus's callbacks.
#pragma once

#include "core/types.h"

// min_clk: no step before the main clock reaches it (0: autostart is not
// available); handle_tde: disk loads may switch true drive emulation;
// blnsw, pnt, pntr, lnmx: the kernal's cursor blink switch, current screen
// line pointer, cursor column and line length. 0.
int autostart_init(clk_t min_clk, int handle_tde, int blnsw, int pnt, int pntr, int lnmx);

// Tries disk, tape, snapshot and program file in this order; 0 or -1.
int autostart_autodetect(const char *file_name, const char *program_name,
                         unsigned int program_number);
int autostart_disk(const char *file_name, const char *program_name, unsigned int program_number);
int autostart_tape(const char *file_name, const char *program_name, unsigned int program_number);
int autostart_snapshot(const char *file_name);
int autostart_prg(const char *file_name);
// The tape already attached (unit 1) or the disk in unit 8; -1 for others.
int autostart_device(int unit);

// Once per frame.
void autostart_advance();
// From the machine's reset: a reset autostart did not ask for turns it off.
void autostart_reset();
void autostart_disable();

// Serial bus callbacks while a disk program loads.
void autostart_on_attention();
void autostart_on_eof();
// Between two instructions: reads the snapshot named to autostart.
void autostart_load_snapshot_trap(WORD pc, void *data);
