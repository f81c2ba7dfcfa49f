// The expansion-port cartridge: CRT files and raw ROM dumps loaded into the
// cartridge's ROM and RAM images, the settings and options naming the
// default cartridge, and how each type answers the processor: the GAME and
// EXROM lines, ROML/ROMH banking, I/O-1 ($DE00) and I/O-2 ($DF00), the
// freeze button and the Expert's watch on every access.
#pragma once

#include "core/types.h"

struct snapshot_t;

// Cartridge types: the value of "CartridgeType" and of each option.
inline constexpr int CARTRIDGE_NONE = -1;
inline constexpr int CARTRIDGE_CRT = 0;
inline constexpr int CARTRIDGE_GENERIC_16KB = -2;
inline constexpr int CARTRIDGE_GENERIC_8KB = -3;
inline constexpr int CARTRIDGE_SUPER_SNAPSHOT = -4;
inline constexpr int CARTRIDGE_ULTIMAX = -6;  // only as the loaded form of a CRT of type 0
inline constexpr int CARTRIDGE_IEEE488 = -11;
inline constexpr int CARTRIDGE_SUPER_SNAPSHOT_V5 = -12;
inline constexpr int CARTRIDGE_ACTION_REPLAY = 1;
inline constexpr int CARTRIDGE_EXPERT = 6;
inline constexpr int CARTRIDGE_ATOMIC_POWER = 9;
inline constexpr int CARTRIDGE_EPYX_FASTLOAD = 10;
inline constexpr int CARTRIDGE_WESTERMANN = 11;

// The interrupt source of the freeze button in the main processor's status.
inline constexpr unsigned int CARTRIDGE_INT_SOURCE = 4;

// The bank images: 64 x 8 KB for ROML, 16 x 8 KB for ROMH, 32 KB of RAM.
inline constexpr int CARTRIDGE_ROML_BANKS = 64;
inline constexpr int CARTRIDGE_ROMH_BANKS = 16;
inline constexpr int CARTRIDGE_BANK_SIZE = 0x2000;
inline constexpr int CARTRIDGE_RAM_SIZE = 0x8000;
extern BYTE roml_banks[CARTRIDGE_ROML_BANKS * CARTRIDGE_BANK_SIZE];
extern BYTE romh_banks[CARTRIDGE_ROMH_BANKS * CARTRIDGE_BANK_SIZE];
extern BYTE export_ram[CARTRIDGE_RAM_SIZE];

extern int cartridge_type;   // -1 none
extern int cart_hw_type;     // hardware type of the CRT loaded, -1 none
extern int cartridge_mode;   // the Expert's mode 0-2

// Attachment. 0 on success (also when there is nothing to attach), -1 when
// the image is refused.
int cartridge_attach_image(int type, const char *name);
void cartridge_detach_image();
void cartridge_set_default();
const char *cartridge_get_file_name();

int cartridge_init_resources();
int cartridge_init_cmdline_options();
// The "Cartridge" alarm and the memory map's hooks; last in machine_init.
void cartridge_init();

// Area functions of the memory map.
BYTE cartridge_read_roml(WORD addr);
BYTE cartridge_read_romh(WORD addr);
BYTE cartridge_read_ultimax_hole(WORD addr);
void cartridge_store_roml(WORD addr, BYTE value);
void cartridge_store_ram(WORD addr, BYTE value);

// I/O-1 and I/O-2 while a cartridge is attached; the peeks compute the byte
// a read would give without switching anything.
BYTE cartridge_read_io1(WORD addr);
void cartridge_store_io1(WORD addr, BYTE value);
BYTE cartridge_read_io2(WORD addr);
void cartridge_store_io2(WORD addr, BYTE value);
BYTE cartridge_peek_io1(WORD addr);
BYTE cartridge_peek_io2(WORD addr);

// The start state of the loaded cartridge (every reset, from mem_build_tables).
void cartridge_apply_config();
// The Expert's watch on every access of its hooked pages.
void cartridge_notify_access(WORD addr);
// The Expert's NMI and reset hook.
void cartridge_expert_nmi_hook();

// The freeze button.
void cartridge_trigger_freeze();
void cartridge_freeze_config(int type);
void cartridge_release_freeze();
void cartridge_config_off();

// The "CARTRIDGE" module: written only while a cartridge is attached; the
// reader gives 1 when the snapshot holds none.
int cartridge_snapshot_write_module(snapshot_t *snapshot);
int cartridge_snapshot_read_module(snapshot_t *snapshot);
