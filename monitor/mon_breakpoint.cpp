// Checkpoints, conditions and stepping of the monitor.
#include "monitor/mon_breakpoint.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/interrupt.h"
#include "frontend/console.h"
#include "monitor/mon_parse.h"

namespace {

// Addresses kept per space and kind until mon_watch_hook empties the buffers; further accesses are
// dropped.
constexpr int MAX_NOTED = 9;

// Memory accesses waiting for mon_watch_hook. The access itself is just noted, and the checkpoints
// are looked at later, when the processor loop calls the hook.
struct noted_t {
    WORD load[MAX_NOTED];
    int loads;
    WORD store[MAX_NOTED];
    int stores;
};

// Per space: the lists sorted by the 16-bit start; all checkpoints by number.
struct bp_state_t {
    // Grows with each checkpoint and is not lowered by a deletion, so an old number does not come
    // to mean a new checkpoint. clear_all starts again at 1.
    int next_number = 1;
    // Indexed by space and MON_LIST_ value. A checkpoint that watches loads and stores stands in
    // both watch lists as the same object, so it must leave both before it is freed.
    std::vector<mon_checkpoint_t *> lists[MON_NUM_SPACES][3];
    std::vector<mon_checkpoint_t *> all;  // in number order
    noted_t noted[MON_NUM_SPACES] = {};
    // Set when any space has noted an access of that kind, so the hook can pass over the buffers
    // when there is nothing to do.
    int loads_noted = 0;
    int stores_noted = 0;
    // Boundaries still to count before the monitor is entered; 0 means that no stepping is under
    // way.
    int step_count = 0;
    // Nonzero for "next" and "return", which follow calls and returns through step_nesting.
    int step_over = 0;
    // Open subroutine and interrupt levels. While it is above 0 the step hook does not count
    // instructions.
    int step_nesting = 0;
    int step_space = MON_SPACE_COMPUTER;
    // The clock of the stepping space when the step command ran: the hook
    // call of that same boundary (before the instruction the user saw) is
    // not a step.
    clk_t step_clk = 0;
    int step_clk_valid = 0;
    int in_hit = 0;  // handling hits: the monitor's own reads are not noted
};
bp_state_t bp;

// The default space 0 is refused as well, so callers must resolve it first.
bool valid_space(int space) { return space >= MON_SPACE_COMPUTER && space < MON_NUM_SPACES; }

interrupt_cpu_status_t *space_int_status(int space)
{
    const monitor_interface_t *mi = mon_interfaces[space];
    return mi != nullptr ? mi->int_status : nullptr;
}

void trap_on(int space)
{
    if (interrupt_cpu_status_t *st = space_int_status(space)) {
        interrupt_monitor_trap_on(st);
    }
}

// Breakpoints, watchpoints and stepping share one trap per processor. The caller clears its own
// bit in mon_memspace_flags first; the trap stays on while another bit is set.
void trap_off_when_idle(int space)
{
    if (mon_memspace_flags[space] != 0) {
        return;
    }
    if (interrupt_cpu_status_t *st = space_int_status(space)) {
        interrupt_monitor_trap_off(st);
    }
}

void toggle_watch(int space, int on)
{
    const monitor_interface_t *mi = mon_interfaces[space];
    if (mi != nullptr && mi->toggle_watchpoints != nullptr) {
        mi->toggle_watchpoints(on);
    }
}

// Going past equal starts keeps checkpoints at the same address in the order they were added,
// which is also the order in which their hits are handled.
void insert_sorted(std::vector<mon_checkpoint_t *> &list, mon_checkpoint_t *cp)
{
    const WORD start = mon_addr_location(cp->start_addr);
    auto it = list.begin();
    while (it != list.end() && mon_addr_location((*it)->start_addr) <= start) {
        ++it;
    }
    list.insert(it, cp);
}

bool remove_from(std::vector<mon_checkpoint_t *> &list, const mon_checkpoint_t *cp)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == cp) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// A bad end address stands for a single byte. A range whose end lies below its start wraps:
// $FFF0-$0010 contains $FFF8 and $0005 but not $8000.
bool contains(const mon_checkpoint_t *cp, WORD addr)
{
    const WORD start = mon_addr_location(cp->start_addr);
    const WORD end = mon_addr_location(cp->end_addr);
    if (mon_addr_is_bad(cp->end_addr)) {
        return addr == start;
    }
    if (end < start) {  // across $FFFF
        return addr >= start || addr <= end;
    }
    return addr >= start && addr <= end;
}

const char *hit_kind(const mon_checkpoint_t *cp, int list)
{
    if (list == MON_LIST_BREAK) {
        return cp->trace ? "Trace" : "Break";
    }
    return list == MON_LIST_WATCH_LOAD ? "Watch-load" : "Watch-store";
}

// A hit command: it cannot leave or resume the emulation; "quit" is kept
// for after the hit.
bool run_hit_command(const char *command)
{
    const int saved = mon_exit_value;
    // Cleared first, so that a 2 found afterwards can only come from this command. The saved value
    // is put back, which drops a resume asked for by the command.
    mon_exit_value = 0;
    mon_parse_line(command);
    if (mon_exit_value == 0) {
        mon_command_handlers.run_playback();
    }
    const bool quit = mon_exit_value == 2;
    mon_exit_value = saved;
    return quit;
}

// The checkpoint owns its condition tree and its command text. The text comes from strdup, hence
// free and not delete.
void free_checkpoint(mon_checkpoint_t *cp)
{
    mon_cond_free(cp->condition);
    std::free(cp->command);
    delete cp;
}

void clear_all()
{
    for (mon_checkpoint_t *cp : bp.all) {
        free_checkpoint(cp);
    }
    // The lists still point to the freed checkpoints here; the fresh state drops those pointers
    // and also ends any stepping.
    bp = bp_state_t{};
}

// Sets up the counters for mon_step_hook and asks the monitor to resume. The space is that of the
// processor that called the hooks last, or the computer when there is none.
void start_stepping(int count, int over, int nesting)
{
    const int space = valid_space(mon_hook_memspace) ? mon_hook_memspace : MON_SPACE_COMPUTER;
    bp.step_count = count;
    bp.step_over = over;
    bp.step_nesting = nesting;
    bp.step_space = space;
    const monitor_interface_t *mi = mon_interfaces[space];
    bp.step_clk_valid = mi != nullptr && mi->clk != nullptr;
    bp.step_clk = bp.step_clk_valid ? *mi->clk : 0;
    mon_exit_value = 1;
    // Without a processor the hook would have nothing to count, so the count goes back to 0 and no
    // trap is set.
    if (mi == nullptr) {
        mon_space_available(space);
        bp.step_count = 0;
        return;
    }
    mon_memspace_flags[space] |= 4;
    trap_on(space);
}

BYTE opcode_at_pc(int space)
{
    return mon_get_mem(space, static_cast<WORD>(mon_get_reg(space, MON_REG_PC)));
}

}  // namespace

void mon_breakpoint_init()
{
    clear_all();
}

// Searches the lists of spaces 1 to 3 and gives null for an unknown or deleted number. Callers
// that run commands use it to learn whether a checkpoint still exists.
mon_checkpoint_t *mon_find_checkpoint(int number)
{
    for (int space = MON_SPACE_COMPUTER; space < MON_NUM_SPACES; space++) {
        for (auto &list : bp.lists[space]) {
            for (mon_checkpoint_t *cp : list) {
                if (cp->checknum == number) {
                    return cp;
                }
            }
        }
    }
    return nullptr;
}

namespace {

mon_checkpoint_t *find_or_say(int number)
{
    mon_checkpoint_t *cp = mon_find_checkpoint(number);
    if (cp == nullptr) {
        console_mon_out("#%d not a valid breakpoint\n", number);
    }
    return cp;
}

}  // namespace

int mon_add_checkpoint(MON_ADDR start, MON_ADDR end, int is_trace, int watch_load, int watch_store,
                       int is_temporary)
{
    start = mon_addr_with_default_space(start);
    // An absent end makes the range one byte long. The start is resolved first, so the copy
    // already carries its real space.
    end = mon_addr_is_bad(end) ? start : mon_addr_with_default_space(end);
    const int space = mon_addr_space(start);
    if (mon_addr_space(end) != space) {
        console_mon_out("Invalid range.\n");
        return -1;
    }
    if (!mon_space_available(space)) {
        return -1;
    }
    auto *cp = new mon_checkpoint_t{};
    // Taken after the checks, so a refused checkpoint does not use up a number.
    cp->checknum = bp.next_number++;
    cp->start_addr = start;
    cp->end_addr = end;
    cp->trace = is_trace;
    cp->enabled = 1;
    cp->watch_load = watch_load;
    cp->watch_store = watch_store;
    cp->temporary = is_temporary;
    bp.all.push_back(cp);
    auto &lists = bp.lists[space];
    if (watch_load || watch_store) {
        // The first watchpoint of a space switches on its flag, the access watching and the trap.
        // Later ones find them on, and mon_delete_checkpoint undoes this when both lists are empty
        // again.
        if (lists[MON_LIST_WATCH_LOAD].empty() && lists[MON_LIST_WATCH_STORE].empty()) {
            mon_memspace_flags[space] |= 2;
            toggle_watch(space, 1);
            trap_on(space);
        }
        if (watch_load) {
            insert_sorted(lists[MON_LIST_WATCH_LOAD], cp);
        }
        if (watch_store) {
            insert_sorted(lists[MON_LIST_WATCH_STORE], cp);
        }
    } else {
        if (lists[MON_LIST_BREAK].empty()) {
            mon_memspace_flags[space] |= 1;
            trap_on(space);
        }
        insert_sorted(lists[MON_LIST_BREAK], cp);
    }
    // A temporary checkpoint is a place to run to, so adding it also resumes the emulation.
    if (is_temporary) {
        mon_exit_value = 1;
    }
    mon_print_checkpoint(cp);
    return cp->checknum;
}

void mon_print_checkpoint(const mon_checkpoint_t *cp)
{
    // The first matching property names the checkpoint: a tracing watchpoint prints as "TRACE: "
    // and a temporary watchpoint as "WATCH: ".
    const char *kind = cp->trace                           ? "TRACE: "
                       : cp->watch_load || cp->watch_store ? "WATCH: "
                       : cp->temporary                     ? "UNTIL: "
                                                           : "BREAK: ";
    console_mon_out("%s%d A:$%04x", kind, cp->checknum, mon_addr_location(cp->start_addr));
    if (cp->end_addr != cp->start_addr) {
        console_mon_out("-$%04x", mon_addr_location(cp->end_addr));
    }
    if (cp->watch_load) {
        console_mon_out(" load");
    }
    if (cp->watch_store) {
        console_mon_out(" store");
    }
    console_mon_out("   %s\n", cp->enabled ? "enabled" : "disabled");
    if (cp->condition != nullptr) {
        console_mon_out("\tCondition: ");
        mon_print_conditional(cp->condition);
        console_mon_out("\n");
    }
    if (cp->command != nullptr) {
        console_mon_out("\tCommand: %s\n", cp->command);
    }
}

void mon_list_checkpoints()
{
    if (bp.all.empty()) {
        console_mon_out("No breakpoints are set\n");
        return;
    }
    for (const mon_checkpoint_t *cp : bp.all) {
        mon_print_checkpoint(cp);
    }
}

void mon_switch_checkpoint(int state, int number)
{
    if (mon_checkpoint_t *cp = find_or_say(number)) {
        cp->enabled = state;
        console_mon_out("Set breakpoint #%d to state: %s\n", number, state ? "enabled" : "disabled");
    }
}

void mon_set_ignore_count(int number, int count)
{
    if (mon_checkpoint_t *cp = find_or_say(number)) {
        cp->ignore_count = count;
        console_mon_out("Ignoring the next %d crossings of breakpoint #%d\n", count, number);
    }
}

void mon_set_condition(int number, mon_cond_node_t *cond)
{
    mon_checkpoint_t *cp = find_or_say(number);
    if (cp == nullptr) {
        // The tree belongs to this function even when the number is unknown, so it is freed here
        // rather than left to the caller.
        mon_cond_free(cond);
        return;
    }
    mon_cond_free(cp->condition);
    cp->condition = cond;
    console_mon_out("Setting breakpoint %d condition to: ", number);
    mon_print_conditional(cond);
    console_mon_out("\n");
}

void mon_set_command(int number, const char *text)
{
    if (mon_checkpoint_t *cp = find_or_say(number)) {
        std::free(cp->command);
        // A private copy, because the checkpoint outlives the input line.
        cp->command = strdup(text);
        console_mon_out("Setting breakpoint %d command to: %s\n", number, text);
    }
}

void mon_delete_checkpoint(int number)
{
    if (number == -1) {
        console_mon_out("Deleting all breakpoints\n");
        // Goes by number and not through bp.all, since the inner call erases from that list. The
        // lookup skips gaps left by earlier deletions, which would otherwise print an error.
        for (int n = 1; n < bp.next_number; n++) {
            if (mon_find_checkpoint(n) != nullptr) {
                mon_delete_checkpoint(n);
            }
        }
        return;
    }
    mon_checkpoint_t *cp = find_or_say(number);
    if (cp == nullptr) {
        return;
    }
    const int space = mon_addr_space(cp->start_addr);
    auto &lists = bp.lists[space];
    // The flag is cleared only if this removal emptied the list; deleting a watchpoint leaves the
    // breakpoint flag alone.
    if (remove_from(lists[MON_LIST_BREAK], cp) && lists[MON_LIST_BREAK].empty()) {
        mon_memspace_flags[space] &= ~1;
        trap_off_when_idle(space);
    }
    // Two separate statements, because joining the calls with || would skip the second list after
    // a success in the first and leave a dangling pointer there.
    const bool in_load = remove_from(lists[MON_LIST_WATCH_LOAD], cp);
    const bool in_store = remove_from(lists[MON_LIST_WATCH_STORE], cp);
    const bool in_watch = in_load || in_store;
    if (in_watch && lists[MON_LIST_WATCH_LOAD].empty() && lists[MON_LIST_WATCH_STORE].empty()) {
        mon_memspace_flags[space] &= ~2;
        toggle_watch(space, 0);
        trap_off_when_idle(space);
    }
    remove_from(bp.all, cp);
    free_checkpoint(cp);
}

// ---------------------------------------------------------------------------
// Conditions.

void mon_print_conditional(const mon_cond_node_t *cond)
{
    // A missing condition, or a missing child, prints nothing.
    if (cond == nullptr) {
        return;
    }
    if (cond->is_parenthesized) {
        console_mon_out("( ");
    }
    if (cond->operation != 0) {
        mon_print_conditional(cond->child1);
        console_mon_out(" %s ", mon_cond_op_names[cond->operation]);
        mon_print_conditional(cond->child2);
    } else if (cond->is_reg) {
        constexpr const char *names[] = {"A", "X", "Y", "PC", "SP"};
        // The low 16 bits are the register and the upper ones the space, which is not printed. The
        // status register, number 5, has no name here and shows as "?".
        const int reg = cond->reg_num & 0xffff;
        console_mon_out(".%s", reg >= 0 && reg < 5 ? names[reg] : "?");
    } else {
        console_mon_out("%d", cond->value);
    }
    if (cond->is_parenthesized) {
        console_mon_out(" )");
    }
}

// Works from the leaves up and leaves each result in its node. A register leaf is read again on
// every call: reg_num $10003 reads the PC of space 1. An absent condition counts as true.
int mon_evaluate_conditional(mon_cond_node_t *cond)
{
    if (cond == nullptr) {
        return 1;
    }
    if (cond->operation == 0) {
        if (cond->is_reg) {
            cond->value = mon_get_reg(cond->reg_num >> 16, cond->reg_num & 0xffff);
        }
        return cond->value;
    }
    // Both sides first: no short cut.
    const int a = mon_evaluate_conditional(cond->child1);
    const int b = mon_evaluate_conditional(cond->child2);
    int r = 0;
    switch (cond->operation) {
    case 1:
        r = a == b;
        break;
    case 2:
        r = a != b;
        break;
    case 3:
        r = a > b;
        break;
    case 4:
        r = a < b;
        break;
    case 5:
        r = a >= b;
        break;
    case 6:
        r = a <= b;
        break;
    case 7:
        r = a != 0 && b != 0;
        break;
    case 8:
        r = a != 0 || b != 0;
        break;
    default:
        break;
    }
    cond->value = r;
    return r;
}

// ---------------------------------------------------------------------------
// Hits.

int mon_check_checkpoints(int space, WORD addr, int list)
{
    // An unusable space or list is no hit, which also guards the array index below.
    if (!valid_space(space) || list < 0 || list > 2) {
        return 0;
    }
    // Numbers first: a command may add or delete checkpoints.
    std::vector<int> hits;
    for (const mon_checkpoint_t *cp : bp.lists[space][list]) {
        if (contains(cp, addr)) {
            hits.push_back(cp->checknum);
        }
    }
    int result = 0;
    bool quit = false;
    // A counter and not a flag, so that a nested check cannot end the outer one's protection
    // early.
    bp.in_hit++;
    for (int number : hits) {
        // Looked up again because the command of an earlier hit may have deleted or disabled this
        // one.
        mon_checkpoint_t *cp = mon_find_checkpoint(number);
        if (cp == nullptr || !cp->enabled) {
            continue;
        }
        // The condition comes before the ignore count, so a crossing with a false condition does
        // not use the count up. With an ignore count of 2, the first two crossings that meet the
        // condition are passed over and the third is a hit.
        if (cp->condition != nullptr && mon_evaluate_conditional(cp->condition) == 0) {
            continue;
        }
        if (cp->ignore_count != 0) {
            cp->ignore_count--;
            continue;
        }
        cp->hit_count++;
        // A trace prints its line and runs its command but does not ask for the monitor. One
        // stopping checkpoint among several hits is enough to return 1.
        if (!cp->trace) {
            result = 1;
        }
        console_mon_out("#%d (%s) ", number, hit_kind(cp, list));
        const int pc = mon_get_reg(space, MON_REG_PC);
        mon_asm_handlers.disassemble_lines(mon_new_addr(space, static_cast<unsigned>(pc)));
        // Read before the command runs, since the command may delete the checkpoint and leave cp
        // dangling.
        const bool temporary = cp->temporary;
        if (cp->command != nullptr) {
            // A copy, because the command may replace or delete the text it was started from.
            const std::string command = cp->command;
            console_mon_out("Executing: %s\n", command.c_str());
            // The call stands left of || so that this command still runs when an earlier one has
            // already asked to quit.
            quit = run_hit_command(command.c_str()) || quit;
        }
        if (temporary && mon_find_checkpoint(number) != nullptr) {
            mon_delete_checkpoint(number);
        }
    }
    bp.in_hit--;
    if (quit) {
        // Entering leaves at once and ends the program.
        mon_exit_value = 2;
        return 1;
    }
    return result;
}

int mon_check_breakpoints(int space, unsigned int pc)
{
    return mon_check_checkpoints(space, static_cast<WORD>(pc), MON_LIST_BREAK);
}

void mon_note_load(WORD addr, int space)
{
    // Accesses made by the monitor itself, or while a hit is handled, would otherwise trigger
    // watchpoints of their own.
    if (mon_monitor_active || bp.in_hit || !valid_space(space)) {
        return;
    }
    noted_t &n = bp.noted[space];
    if (n.loads < MAX_NOTED) {
        n.load[n.loads++] = addr;
        bp.loads_noted = 1;
    }
}

void mon_note_store(WORD addr, int space)
{
    if (mon_monitor_active || bp.in_hit || !valid_space(space)) {
        return;
    }
    noted_t &n = bp.noted[space];
    if (n.stores < MAX_NOTED) {
        n.store[n.stores++] = addr;
        bp.stores_noted = 1;
    }
}

// Checks the noted loads and then the noted stores, for spaces 1 to 3. The monitor is entered at
// most once, however many addresses hit.
void mon_watch_hook(unsigned int)
{
    int hit_space = 0;
    for (int kind = 0; kind < 2; kind++) {
        int &flag = kind == 0 ? bp.loads_noted : bp.stores_noted;
        if (!flag) {
            continue;
        }
        for (int space = MON_SPACE_COMPUTER; space < MON_NUM_SPACES; space++) {
            noted_t &n = bp.noted[space];
            int &count = kind == 0 ? n.loads : n.stores;
            WORD addrs[MAX_NOTED];
            const int taken = count;
            // The addresses are copied and the count cleared before the checks, so that the buffer
            // is already empty for new accesses whatever a hit command does.
            std::memcpy(addrs, kind == 0 ? n.load : n.store, sizeof addrs);
            count = 0;
            // Latest access first.
            for (int i = taken - 1; i >= 0; i--) {
                const int list = kind == 0 ? MON_LIST_WATCH_LOAD : MON_LIST_WATCH_STORE;
                // The check stands first in the condition, so later addresses still print, count
                // and run their commands after a space has been chosen. The first space that hit
                // is kept.
                if (mon_check_checkpoints(space, addrs[i], list) && hit_space == 0) {
                    hit_space = space;
                }
            }
        }
        flag = 0;
    }
    if (hit_space != 0) {
        // Once, with the PC of the space that hit.
        mon_hook_memspace = hit_space;
        mon_enter(static_cast<unsigned>(mon_get_reg(hit_space, MON_REG_PC)));
    }
}

// ---------------------------------------------------------------------------
// Stepping.

void mon_instructions_step(int count, int count_given)
{
    if (count_given) {
        console_mon_out("Stepping through the next %d instruction(s).\n", count);
    }
    if (count == 1) {
        mon_console_kept = 0;
    }
    start_stepping(count, 0, 0);
}

void mon_instructions_next(int count, int count_given)
{
    if (count_given) {
        console_mon_out("Nexting through the next %d instruction(s).\n", count);
    }
    if (count == 1) {
        mon_console_kept = 0;
    }
    const int space = valid_space(mon_hook_memspace) ? mon_hook_memspace : MON_SPACE_COMPUTER;
    // $20 is the subroutine call. The hook passes over the boundary where the command was given
    // and does not see this instruction, so its level is opened here. The return inside the
    // subroutine brings the nesting back to 0, and the next boundary, after the call, is counted.
    const int nesting = mon_interfaces[space] != nullptr && opcode_at_pc(space) == 0x20 ? 1 : 0;
    start_stepping(count, 1, nesting);
}

void mon_instruction_return()
{
    const int space = valid_space(mon_hook_memspace) ? mon_hook_memspace : MON_SPACE_COMPUTER;
    int nesting = 1;
    if (mon_interfaces[space] != nullptr) {
        const BYTE op = opcode_at_pc(space);
        // The instruction at the PC is again unseen by the hook. At a return ($60) no level is
        // left and the next boundary ends the run; at a call ($20) that subroutine must return as
        // well as the current one, hence 2; otherwise one return is awaited.
        nesting = op == 0x60 ? 0 : op == 0x20 ? 2 : 1;
    }
    start_stepping(1, 1, nesting);
}

// Called at instruction boundaries, before the instruction at pc runs. It counts the boundary,
// follows calls and returns, and enters the monitor when the count reaches 0. The result is the
// number of steps still to go.
int mon_step_hook(unsigned int pc)
{
    if (bp.step_count == 0) {
        return 0;
    }
    const int space = bp.step_space;
    const monitor_interface_t *mi = mon_interfaces[space];
    if (bp.step_clk_valid) {
        // The clock has not moved since the command, so nothing has run yet. Once it differs, the
        // comparison is switched off for the rest of this stepping.
        if (mi != nullptr && mi->clk != nullptr && *mi->clk == bp.step_clk) {
            return bp.step_count;  // the boundary the step command was given at
        }
        bp.step_clk_valid = 0;
    }
    // Tested before the opcode is looked at: a call or return at pc changes the level for the next
    // boundary, not for this one.
    if (bp.step_nesting == 0) {
        bp.step_count--;
    }
    if (bp.step_over) {
        const BYTE op = mon_get_mem(space, static_cast<WORD>(pc));
        if (op == 0x20) {
            bp.step_nesting++;
        } else if (op == 0x60 || op == 0x40) {
            bp.step_nesting--;
        }
        // A return at level 0 would leave the routine being stepped through. Stepping ends here,
        // before that return runs, even if more steps were asked for.
        if (bp.step_nesting < 0) {
            bp.step_nesting = 0;
            bp.step_count = 0;
        }
    }
    if (bp.step_count != 0) {
        return bp.step_count;
    }
    if (mon_memspace_flags[space] & 4) {
        // Must come before trap_off_when_idle, which would otherwise still see the stepping bit
        // and keep the trap on.
        mon_memspace_flags[space] &= ~4;
        mon_show_instruction = 1;
    }
    trap_off_when_idle(space);
    mon_enter(pc & 0xffff);
    return 0;
}

int mon_step_interrupt_hook()
{
    // An interrupt opens a level just as a call does, so "next" and "return" run through its
    // handler. The $40 at the handler's end closes the level in mon_step_hook. Plain stepping
    // leaves the level alone and goes into the handler.
    if (bp.step_count != 0 && bp.step_over) {
        bp.step_nesting++;
    }
    return bp.step_count;
}
