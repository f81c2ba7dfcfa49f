// The monitor's checkpoints (breakpoints, tracepoints, watchpoints and the
// temporary breakpoints of "until"), their conditions, and stepping.
#pragma once

#include "monitor/mon.h"

struct mon_checkpoint_t {
    int checknum;
    MON_ADDR start_addr;
    MON_ADDR end_addr;
    int hit_count;
    int ignore_count;
    mon_cond_node_t *condition;
    char *command;
    int trace;
    int enabled;
    int watch_load;
    int watch_store;
    int temporary;
};

// No checkpoints, numbers from 1, no stepping, nothing noted.
void mon_breakpoint_init();

int mon_add_checkpoint(MON_ADDR start, MON_ADDR end, int is_trace, int watch_load, int watch_store,
                       int is_temporary);
void mon_print_checkpoint(const mon_checkpoint_t *cp);
void mon_list_checkpoints();
void mon_switch_checkpoint(int state, int number);
void mon_set_ignore_count(int number, int count);
void mon_set_condition(int number, mon_cond_node_t *cond);  // takes the tree
void mon_set_command(int number, const char *text);
void mon_delete_checkpoint(int number);  // -1: all
// Null when there is none of that number.
mon_checkpoint_t *mon_find_checkpoint(int number);

void mon_print_conditional(const mon_cond_node_t *cond);
int mon_evaluate_conditional(mon_cond_node_t *cond);

void mon_instructions_step(int count, int count_given);
void mon_instructions_next(int count, int count_given);
void mon_instruction_return();

// The hooks of the processor loops.
int mon_check_checkpoints(int space, WORD addr, int list);  // list: MON_LIST_*
int mon_check_breakpoints(int space, unsigned int pc);
void mon_watch_hook(unsigned int pc);
int mon_step_hook(unsigned int pc);
int mon_step_interrupt_hook();
void mon_note_load(WORD addr, int space);
void mon_note_store(WORD addr, int space);

enum {
    MON_LIST_BREAK = 0,
    MON_LIST_WATCH_LOAD = 1,
    MON_LIST_WATCH_STORE = 2,
};
