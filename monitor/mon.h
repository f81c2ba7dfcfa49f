// The machine-language monitor: memory spaces, its state, its entry and
// exit, the processing of one command line and the hooks of the processor
// loops.
//
// The commands of the language reach their families through the handler
// records below (disassembler and assembler, checkpoints and stepping,
// labels, memory/register/file/disk commands). Each record starts with
// functions that do nothing; a family replaces them with its own.
#pragma once

#include <csignal>
#include <cstdint>

#include "c64/cpu6502core.h"
#include "core/types.h"

// Memory spaces.
enum memspace_t : int {
    MON_SPACE_DEFAULT = 0,
    MON_SPACE_COMPUTER = 1,
    MON_SPACE_DISK8 = 2,
    MON_SPACE_DISK9 = 3,
    MON_SPACE_INVALID = 4,
};
inline constexpr int MON_NUM_SPACES = 4;

// A monitor address: space << 16 | 16-bit address.
using MON_ADDR = uint32_t;
inline constexpr MON_ADDR MON_BAD_ADDR = 0x40000;  // an absent address

inline constexpr MON_ADDR mon_new_addr(int space, unsigned addr)
{
    return static_cast<MON_ADDR>(space) << 16 | (addr & 0xffff);
}
inline constexpr int mon_addr_space(MON_ADDR a) { return static_cast<int>(a >> 16); }
inline constexpr WORD mon_addr_location(MON_ADDR a) { return static_cast<WORD>(a & 0xffff); }
inline constexpr bool mon_addr_is_bad(MON_ADDR a) { return mon_addr_space(a) >= MON_SPACE_INVALID; }
// n bytes on, wrapping within the 16 bits of the address's own space.
inline constexpr MON_ADDR mon_addr_add(MON_ADDR a, unsigned n)
{
    return (a & 0xffff0000u) | ((a + n) & 0xffff);
}

// Register numbers.
enum {
    MON_REG_A = 0,
    MON_REG_X = 1,
    MON_REG_Y = 2,
    MON_REG_PC = 3,
    MON_REG_SP = 4,
    MON_REG_STATUS = 5,  // read only
};

// Default radix values.
enum {
    MON_RADIX_HEX = 1,
    MON_RADIX_DECIMAL = 2,
    MON_RADIX_OCTAL = 3,
    MON_RADIX_BINARY = 4,
};

// A condition tree node; operation 0 is a leaf, 1-8 the comparison
// operators "==", "!=", ">", "<", ">=", "<=", "&&", "||".
struct mon_cond_node_t {
    int operation;
    int value;
    int reg_num;  // space << 16 | register number
    int is_reg;
    int is_parenthesized;
    mon_cond_node_t *child1;
    mon_cond_node_t *child2;
};
void mon_cond_free(mon_cond_node_t *node);
extern const char *const mon_cond_op_names[9];

// One assignment of the register command.
struct mon_reg_assign_t {
    int reg;
    int value;
};

// ---------------------------------------------------------------------------
// State.

extern monitor_interface_t *mon_interfaces[MON_NUM_SPACES];  // [0] stays null
extern int mon_default_memspace;
extern MON_ADDR mon_dot_address[MON_NUM_SPACES];
extern int mon_hook_memspace;  // the space of the processor that called the hooks last
extern int mon_exit_value;     // 0 reading commands, 1 resume, 2 quit
extern int mon_monitor_active;
extern int mon_console_kept;
extern int mon_show_instruction;
extern volatile sig_atomic_t mon_break_requested;
extern int mon_asm_mode;
extern MON_ADDR mon_asm_address;
extern int mon_default_radix;
extern int mon_sidefx;
extern int mon_cpu_is_z80;
extern int mon_memspace_flags[MON_NUM_SPACES];  // 1 checkpoints, 2 watchpoints, 4 stepping

// The data list of ">", "fill" and "hunt": at most 255 bytes.
inline constexpr int MON_DATA_MAX = 255;
extern BYTE mon_data_buf[MON_DATA_MAX + 1];
extern int mon_data_len;
// 0, or -1 when the list would grow past 255 bytes (it is then emptied).
int mon_add_data_byte(int64_t value);
int mon_add_data_string(const char *text);
void mon_clear_data();

// ---------------------------------------------------------------------------
// Set-up, memory and registers.

// Any interface may be null; a drive's is null without hardware-level drives.
void mon_init(monitor_interface_t *computer, monitor_interface_t *drive8,
              monitor_interface_t *drive9);

const char *mon_memspace_long_name(int space);   // "Default", "Computer", ...
const char *mon_memspace_short_name(int space);  // "default", "C", "8", "9"

// A space that has no processor says so ("True drive emulation not
// supported for this machine.") and gives 0; 1 otherwise.
int mon_space_available(int space);
// The address with the default space when it has none.
MON_ADDR mon_addr_with_default_space(MON_ADDR a);

// Spaces 1 to 3 (the caller resolves space 0). Reads go through the
// interface's peek unless "sidefx" is on.
BYTE mon_get_mem(int space, WORD addr);
void mon_set_mem(int space, WORD addr, BYTE value);
int mon_get_reg(int space, int reg);
void mon_set_reg(int space, int reg, int value);
int mon_take_registers_changed(int space);

// The drive layer's fetch window function for a changed drive PC.
void mon_set_drive_bank_base_hook(void (*hook)(int space));
// The drive layer's answer whether a unit's disk is held by its hardware-level
// drive; null: never.
void mon_set_disk_busy_hook(int (*hook)(unsigned int unit));
int mon_disk_busy(unsigned int unit);
// What "quit" does after the monitor is left; null: exit(0).
void mon_set_quit_handler(void (*handler)());

// ---------------------------------------------------------------------------
// Entry and exit.

void mon_enter(unsigned int pc);
void mon_open(unsigned int pc);
void mon_sigint_handler(int signo);
// One input line (null: the end of the input); gives mon_exit_value.
int mon_process_line(const char *line);
void mon_print_prompt();

// ---------------------------------------------------------------------------
// The commands of the monitor core and the language.

void mon_cmd_exit();
void mon_cmd_quit();
void mon_cmd_goto(MON_ADDR addr);
void mon_cmd_radix(int radix);  // 0: print it
void mon_cmd_sidefx(int value);  // 1 on, 0 off, 2 toggle, -1 print
void mon_cmd_help(const char *text);  // null: the list
void mon_print_convert(int value);
void mon_start_assemble_mode(MON_ADDR addr);

// ---------------------------------------------------------------------------
// The command families.

struct mon_asm_handlers_t {
    void (*disassemble_range)(MON_ADDR start, MON_ADDR end);  // "d"
    void (*disassemble_lines)(MON_ADDR addr);  // the label and instruction lines at addr
    int (*assemble_instruction)(const char *mnemonic, int operand);  // operand: mode << 16 | value
    void (*cpu_type)(const char *type);  // "cpu"
    // Length of a mnemonic with fixed operands at the start of text, read
    // whole by the scanner; 0 when there is none.
    int (*fixed_form_length)(const char *text);
};

struct mon_checkpoint_handlers_t {
    int (*add_checkpoint)(MON_ADDR start, MON_ADDR end, int is_trace, int watch_load,
                          int watch_store, int is_temporary);
    void (*list_checkpoints)();
    void (*switch_checkpoint)(int state, int number);
    void (*set_ignore_count)(int number, int count);
    void (*delete_checkpoint)(int number);  // -1: all
    void (*set_condition)(int number, mon_cond_node_t *cond);  // takes the tree
    void (*set_command)(int number, const char *text);
    void (*step)(int count, int count_given);
    void (*next)(int count, int count_given);
    void (*step_return)();
    // The processor loops' hooks.
    int (*check_breakpoints)(int space, unsigned int pc);
    int (*step_hook)(unsigned int pc);
    void (*watch_hook)(unsigned int pc);
    int (*step_interrupt_hook)();
    void (*note_load)(WORD addr, int space);
    void (*note_store)(WORD addr, int space);
};

struct mon_label_handlers_t {
    void (*add_label)(MON_ADDR addr, const char *name);
    void (*remove_label)(int space, const char *name);
    void (*show_labels)(int space);
    void (*load_labels)(int space, const char *file);
    void (*save_labels)(int space, const char *file);
    int (*address_by_label)(int space, const char *name);  // -1: none
};

struct mon_command_handlers_t {
    void (*display_memory)(int radix, MON_ADDR start, MON_ADDR end);  // radix 0: text
    void (*display_chars)(MON_ADDR start, MON_ADDR end);              // "mc"
    void (*display_sprites)(MON_ADDR start, MON_ADDR end);            // "ms"
    void (*io)();
    void (*screen)();
    void (*registers)(const mon_reg_assign_t *list, int count);  // 0: show
    void (*bank)(int space, const char *name);                   // space 0, name null: absent
    void (*move)(MON_ADDR start, MON_ADDR end, MON_ADDR dest);
    void (*compare)(MON_ADDR start, MON_ADDR end, MON_ADDR dest);
    void (*fill)(MON_ADDR start, MON_ADDR end);  // with the data list
    void (*hunt)(MON_ADDR start, MON_ADDR end);
    void (*write_data)(MON_ADDR addr);  // ">"
    void (*not_yet)();                  // "]"
    void (*device)(int space);
    void (*print)(int value);
    void (*disk_command)(const char *text);  // "@"
    void (*system)(const char *text);
    void (*cd)(const char *dir);
    void (*up)(int count);
    void (*down)(int count);
    void (*load)(const char *file, MON_ADDR addr, int is_bload);  // addr MON_BAD_ADDR: none
    void (*save)(const char *file, MON_ADDR start, MON_ADDR end, int is_bsave);
    void (*verify)(const char *file, MON_ADDR addr);
    void (*block_read)(int track, int sector, MON_ADDR addr);
    void (*block_write)(int track, int sector, MON_ADDR addr);
    void (*dump)(const char *file);
    void (*undump)(const char *file);
    void (*record)(const char *file);
    void (*stop)();
    void (*playback)(const char *file);
    // Called by the line processing: a line while recording, then the
    // playback the line asked for.
    void (*record_line)(const char *line);
    void (*run_playback)();
};

extern mon_asm_handlers_t mon_asm_handlers;
extern mon_checkpoint_handlers_t mon_checkpoint_handlers;
extern mon_label_handlers_t mon_label_handlers;
extern mon_command_handlers_t mon_command_handlers;
