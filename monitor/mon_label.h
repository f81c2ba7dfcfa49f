// The monitor's labels: names for addresses in each memory space, used as
// addresses in commands, shown in disassembly and kept in label files
// ("al C:1000 .name" lines).
#pragma once

#include "monitor/mon.h"

// Space 0 in these functions is the default space.
void mon_add_label(MON_ADDR addr, const char *name);
void mon_remove_label(int space, const char *name);
// The newest label at the address, or null. The text stays valid until
// that label is removed.
const char *mon_label_by_address(int space, WORD addr);
// The newest address of the name (".PC": the program counter), or -1.
int mon_address_by_label(int space, const char *name);
void mon_show_labels(int space);
void mon_save_labels(int space, const char *file);
// Runs the "al"/"add_label" lines of the file under the hexadecimal radix
// and skips every other line.
void mon_load_labels(int space, const char *file);
// Every label of every space removed.
void mon_label_clear_all();
