// Kernal traps: BRK opcodes patched into the kernal ROM whose routines the
// emulator serves itself. Components add their traps to one list (newest
// first); "VirtualDevices" decides whether the listed traps stand in the ROM.
#pragma once

#include "core/types.h"

struct trap_t {
    const char *name;  // null ends a table
    WORD address;
    WORD resume_address;
    BYTE check[3];  // must stand at address..address+2; check[0] is put back on removal
    void (*func)();  // works on maincpu_regs and C64 memory
};

extern int traps_virtual_devices;

// Empties the list and opens the log "Traps".
void traps_init();
int traps_init_resources();
int traps_init_cmdline_options();

// Lists the trap (newest first) and installs it when "VirtualDevices" is 1.
// 0 also when its check bytes did not match.
int traps_add(const trap_t *trap);
// Takes the newest listed trap at the same address out (restoring the ROM
// when "VirtualDevices" is 1); -1 when no listed trap has that address.
int traps_remove(const trap_t *trap);

// Called by the main processor at a BRK in the kernal ROM, with the
// registers exported to maincpu_regs: 0 when a trap at maincpu_regs.pc ran
// and set the resume address there, -1 when no trap is at that address.
int traps_handler();

int traps_set_virtual_devices(int value);
int traps_install_trap(const trap_t *trap);
int traps_uninstall_trap(const trap_t *trap);

