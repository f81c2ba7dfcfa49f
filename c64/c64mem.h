// The C64 memory map: RAM, the ROM images, the 6510's processor port and the
// 32 memory configurations, served through tables of 257 page functions.
//
// Hot path for the processor:
//   value = mem_read_tab_current[addr >> 8](addr);
//   mem_store_tab_current[addr >> 8](addr, value);
//   mem_store_zero_page(addr, value) for its zero-page stores;
// an address past $FFFF uses entry 256 (called with addr & $FFFF).
//
// Fetch window: the processor registers its two variables once with
// mem_register_fetch_window and computes them with mem_compute_fetch_window
// whenever its PC jumps; the memory map recomputes them (for the PC last
// handed to mem_compute_fetch_window) on every configuration change. While
// pc < limit (signed), opcode and operands are base[pc], base[pc+1],
// base[pc+2]. The base is then always mem_ram or mem_rom, so base + pc stays
// inside a 64 KB array for every 16-bit pc; the bytes are those of the
// region only while pc is at or above the start of the region the window was
// computed for (mem_fetch_region_start gives that start).
#pragma once

#include <cstdint>

#include "core/types.h"

struct snapshot_t;

using mem_read_func_t = BYTE (*)(WORD addr);
using mem_store_func_t = void (*)(WORD addr, BYTE value);

inline constexpr int MEM_CONFIGS = 32;
inline constexpr int MEM_PAGES = 257;  // 256 pages plus one for accesses past $FFFF

// RAM, read directly by the VIC-II, the keyboard buffer, the traps and the
// tune player.
extern BYTE mem_ram[0x10000];

// The ROM images, each at its own address inside one 64 KB array (the other
// bytes of mem_rom are unused and stay 0).
extern BYTE mem_rom[0x10000];
inline constexpr BYTE *const mem_basic_rom = &mem_rom[0xa000];    // 8192 bytes
inline constexpr BYTE *const mem_chargen_rom = &mem_rom[0xd000];  // 4096 bytes
inline constexpr BYTE *const mem_kernal_rom = &mem_rom[0xe000];   // 8192 bytes
inline constexpr int MEM_BASIC_ROM_SIZE = 0x2000;
inline constexpr int MEM_CHARGEN_ROM_SIZE = 0x1000;
inline constexpr int MEM_KERNAL_ROM_SIZE = 0x2000;

// Processor port and datasette lines.
extern BYTE mem_port_dir;
extern BYTE mem_port_data;
extern BYTE mem_port_value;
extern int mem_tape_sense;
extern BYTE mem_old_port_motor;
extern BYTE mem_old_port_write;

// Expansion port lines, 1 = asserted (written by the cartridge code).
extern BYTE cartridge_exrom_line;
extern BYTE cartridge_game_line;

extern int mem_config;  // 0-31
extern int mem_vbank;   // 0-3

// The tables (built by mem_build_tables).
extern mem_read_func_t mem_page_read_table[MEM_CONFIGS][MEM_PAGES];
extern mem_store_func_t mem_page_store_table[4][MEM_CONFIGS][MEM_PAGES];
extern BYTE *mem_page_base_table[MEM_CONFIGS][MEM_PAGES];
extern int32_t mem_page_limit_table[MEM_CONFIGS][MEM_PAGES];
extern mem_read_func_t mem_watch_read_table[MEM_PAGES];
extern mem_store_func_t mem_watch_store_table[MEM_PAGES];
extern mem_read_func_t mem_page_read_table_orig[MEM_CONFIGS][MEM_PAGES];
extern mem_store_func_t mem_page_store_table_orig[4][MEM_CONFIGS][MEM_PAGES];

// The rows in force.
extern mem_read_func_t *mem_read_tab_current;
extern mem_store_func_t *mem_store_tab_current;
extern BYTE **mem_base_tab_current;
extern int32_t *mem_limit_tab_current;

// The program counter of the last window computation.
extern uint32_t mem_fetch_pc;

// The 96 identification bytes of $DFA0-$DFFF.
inline constexpr int MEM_EMUID_SIZE = 0x60;
extern BYTE mem_emuid_block[MEM_EMUID_SIZE];

// Fetch window.
void mem_register_fetch_window(BYTE **base, int32_t *limit);

inline void mem_compute_fetch_window(uint32_t pc, BYTE **base, int32_t *limit)
{
    mem_fetch_pc = pc;
    const unsigned int page = (pc >> 8) & 0xff;
    BYTE *const p = mem_base_tab_current[page];
    *base = p ? p - (pc & 0xff00) : nullptr;
    *limit = mem_limit_tab_current[page];
}

// First address of the plain-memory region that holds addr's page in the
// configuration in force (the window's lower bound), or -1 when the page has
// no window.
int32_t mem_fetch_region_start(WORD addr);

// Table building and configuration.
void mem_build_tables();
void mem_update_config();
void mem_set_exrom_line(int value);
void mem_set_tape_sense(int value);
void mem_set_vbank(int bank);
void mem_toggle_watchpoints(int on);

// Accesses through the tables in force.
BYTE mem_read(WORD addr);
void mem_store(WORD addr, BYTE value);

// Page functions.
BYTE mem_read_zero_page(WORD addr);
void mem_store_zero_page(WORD addr, BYTE value);
BYTE mem_read_ram(WORD addr);
void mem_store_ram(WORD addr, BYTE value);
void mem_store_ram_page_ff(WORD addr, BYTE value);
BYTE mem_read_basic(WORD addr);
BYTE mem_read_kernal(WORD addr);
BYTE mem_read_chargen(WORD addr);
BYTE mem_read_io1(WORD addr);
void mem_store_io1(WORD addr, BYTE value);
BYTE mem_read_io2(WORD addr);
void mem_store_io2(WORD addr, BYTE value);
BYTE mem_read_watch(WORD addr);
void mem_store_watch(WORD addr, BYTE value);
BYTE mem_read_cart_hooked(WORD addr);
void mem_store_cart_hooked(WORD addr, BYTE value);

// ROM images regardless of the configuration.
BYTE mem_read_rom(WORD addr);
void mem_store_rom(WORD addr, BYTE value);
int mem_rom_trap_allowed(WORD addr);

// Helpers for the monitor.
void mem_get_basic_text(WORD *start, WORD *end);
void mem_set_basic_text(WORD start, WORD end);
void mem_get_screen_parameter(WORD *base, BYTE *rows, BYTE *columns);
BYTE mem_read_io(WORD addr);
void mem_store_io(WORD addr, BYTE value);
BYTE mem_peek_io(WORD addr);

// Monitor banks.
extern const char *const mem_bank_list[];
int mem_bank_from_name(const char *name);
BYTE mem_bank_read(int bank, WORD addr);
BYTE mem_bank_peek(int bank, WORD addr);
void mem_bank_write(int bank, WORD addr, BYTE value);

// ---------------------------------------------------------------------------
// Where the other components plug in. Every slot starts with the behaviour
// of an absent device: reads give a pseudo-random byte (open bus), stores and
// notifications do nothing, the VIC-II's RAM hooks are plain RAM stores, the
// cartridge type is -1. A component fills its slots once, in machine_init,
// before the processor's first RESET: the page tables copy the I/O chip,
// VIC-II and cartridge area functions when mem_build_tables runs (every
// RESET runs it); the other slots are called through the records.

// The chips of $D000-$DDFF.
enum mem_io_chip_t {
    MEM_IO_VICII = 0,     // $D000-$D3FF
    MEM_IO_SID = 1,       // $D400-$D7FF
    MEM_IO_COLORRAM = 2,  // $D800-$DBFF
    MEM_IO_CIA1 = 3,      // $DC00-$DCFF
    MEM_IO_CIA2 = 4,      // $DD00-$DDFF
    MEM_IO_CHIPS = 5
};
// Null read/store/peek slots keep the absent behaviour; a null peek with a
// read given uses the read.
void mem_set_io_chip(int chip, mem_read_func_t read, mem_store_func_t store,
                     mem_read_func_t peek);

// The VIC-II: store hooks for RAM of its current bank and the bank change.
struct mem_vicii_hooks_t {
    mem_store_func_t ram_store;       // the bank's pages other than $39 and $3F
    mem_store_func_t ram_store_39ff;  // the bank's page $39
    mem_store_func_t ram_store_3fff;  // the bank's page $3F
    void (*set_vbank)(int bank);
};
extern mem_vicii_hooks_t mem_vicii_hooks;

// The expansion port (cartridges).
struct mem_cart_hooks_t {
    int (*type)();  // the attached cartridge's type, -1 none
    mem_read_func_t read_roml, read_romh, read_ultimax_hole;
    mem_store_func_t store_roml, store_ram;
    mem_read_func_t read_io1, read_io2;
    mem_store_func_t store_io1, store_io2;
    // The byte a read of I/O-1 or I/O-2 would give, without its side effects
    // (the monitor's peek); null uses the read.
    mem_read_func_t peek_io1, peek_io2;
    // Non-zero when the attached cartridge answers reads at this I/O-2
    // address; otherwise the RAM expansion (when enabled) answers there.
    int (*decodes_io2)(WORD addr);
    void (*notify_access)(WORD addr);
    void (*apply_config)();
    const BYTE *(*roml_image)();  // bank 0 of ROML/ROMH for the monitor, null none
    const BYTE *(*romh_image)();
};
extern mem_cart_hooks_t mem_cart_hooks;
int mem_cartridge_type();

// The byte of an address nothing answers (open bus).
BYTE mem_open_bus_byte();

// The RAM expansion unit.
struct mem_reu_hooks_t {
    BYTE (*read)(WORD reg);
    void (*store)(WORD reg, BYTE value);
    void (*transfer)(int start);
    void (*enable)();
    void (*disable)();
    int (*snapshot_write)(snapshot_t *snapshot);  // 0 or -1
    // 0 read, 1 no module of the unit in the snapshot, -1 failed.
    int (*snapshot_read)(snapshot_t *snapshot);
};
extern mem_reu_hooks_t mem_reu_hooks;

// The datasette and the monitor.
struct mem_misc_hooks_t {
    void (*datasette_set_motor)(int on);
    void (*datasette_toggle_write_bit)(int value);
    void (*mon_note_load)(WORD addr);   // memory space 1
    void (*mon_note_store)(WORD addr);
    int (*mon_watch_active)();          // a load or store watchpoint on space 1
    void (*ui_update_menus)();
};
extern mem_misc_hooks_t mem_misc_hooks;
