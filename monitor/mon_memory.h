// The monitor's memory and register commands: address ranges, the memory,
// character, sprite, I/O and screen displays, data entry, fill, move,
// compare and hunt, the registers, banks, the default device and the small
// commands that only print.
#pragma once

#include "monitor/mon.h"

// start and end are completed in place; the range's length, or -1 when it
// is invalid. An explicit range wraps across $FFFF; one that ends just
// before its start covers all 64 KB.
long mon_evaluate_address_range(MON_ADDR *start, MON_ADDR *end, int must_be_range, WORD default_len);

void mon_display_memory(int radix, MON_ADDR start, MON_ADDR end);  // radix 0: text
void mon_display_data(MON_ADDR start, MON_ADDR end, int width, int lines);
void mon_display_chars(MON_ADDR start, MON_ADDR end);
void mon_display_sprites(MON_ADDR start, MON_ADDR end);
void mon_display_io_regs();
void mon_display_screen();

void mon_write_data(MON_ADDR addr);
void mon_memory_fill(MON_ADDR start, MON_ADDR end);
void mon_memory_move(MON_ADDR start, MON_ADDR end, MON_ADDR dest);
void mon_memory_compare(MON_ADDR start, MON_ADDR end, MON_ADDR dest);
void mon_memory_hunt(MON_ADDR start, MON_ADDR end);

void mon_registers(const mon_reg_assign_t *list, int count);  // 0: show
void mon_bank(int space, const char *name);
void mon_switch_device(int space);
void mon_print_value(int value);
void mon_not_yet();
void mon_system(const char *text);
void mon_change_dir(const char *dir);
void mon_stack_up(int count);
void mon_stack_down(int count);
