// The C64's ROM images, its memory settings, the RAM power-up pattern and
// the memory modules "C64MEM" and "C64ROM" of a machine snapshot.
#pragma once

#include "core/log.h"
#include "core/types.h"

struct snapshot_t;

extern log_t mem_log;  // "C64MEM"

extern int mem_rom_loaded;
extern int mem_emuid_enabled;  // "EmuID"
extern int mem_reu_enabled;    // "REU"
extern char *mem_kernal_rev;   // "KernalRev", null when not set

int mem_init_resources();
int mem_init_cmdline_options();

int mem_load_roms();
int mem_load_kernal();
int mem_load_basic();
int mem_load_chargen();
int mem_check_kernal_checksum();
int mem_patch_kernal(const char *revision);

void mem_powerup();

int mem_snapshot_write_module(snapshot_t *snapshot, int save_roms);
int mem_snapshot_read_module(snapshot_t *snapshot);
int mem_snapshot_write_rom_module(snapshot_t *snapshot);
int mem_snapshot_read_rom_module(snapshot_t *snapshot);

// Around every load or save of the ROM images the kernal traps are taken out
// of the Kernal image and put back afterwards, so that the images loaded,
// checked and saved are always clean and a reloaded Kernal gets its traps
// again. Until the trap layer registers these, "VirtualDevices" is set to 0
// and back when that setting exists.
struct mem_trap_hooks_t {
    int (*remove)();           // returns a token handed to restore
    void (*restore)(int token);
};
extern mem_trap_hooks_t mem_trap_hooks;

// Test seam: the bytes of the Kernal patch table for one revision group
// (0: revision 0, 1: 3, 2: 67, 3: 100/4064), 166 bytes in table order, or
// null to leave the group without data. No group has data by default.
void mem_set_kernal_patch_group(int group, const BYTE *bytes);
