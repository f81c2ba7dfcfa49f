// Interrupt lines and processor requests.
#include "core/interrupt.h"

#include <cstring>

#include "core/snapshot.h"

// Changes the lines and requests that a processor loop polls through global_pending_int. A line
// call alters the source's word in pending_int and then nirq or nnmi, and the request bit follows
// the counter: IRQ drops with the last source, while NMI can stay latched. Reset, trap and monitor
// requests set their bits directly, and the matching ack, do or off call clears them.
// interrupt_cpu_status_init() must come first, since line calls check source numbers against
// num_ints; hooks go in after it, because it zeroes the whole record.
void interrupt_cpu_status_init(interrupt_cpu_status_t *status, int num_ints,
                               uint32_t *last_opcode_info_ptr, const clk_t *clk_ptr) {
    assert(num_ints >= 0 && static_cast<unsigned int>(num_ints) <= INTERRUPT_MAX_SOURCES);
    std::memset(status, 0, sizeof(*status));
    status->num_ints = num_ints;
    status->last_opcode_info_ptr = last_opcode_info_ptr;
    status->clk_ptr = clk_ptr;
}

void interrupt_set_lines(interrupt_cpu_status_t *status, unsigned int int_num, int value,
                         clk_t clk) {
    interrupt_set_nmi(status, int_num, value & IK_NMI, clk);
    interrupt_set_irq(status, int_num, value & IK_IRQ, clk);
}

void interrupt_set_irq_noclk(interrupt_cpu_status_t *status, unsigned int int_num, int value) {
    interrupt_check_source(status, int_num);
    uint32_t &bits = status->pending_int[int_num];
    if (value) {
        // A source counts once however often it asserts. With two sources asserting, nirq is 2,
        // and the first release leaves the request bit set.
        if (!(bits & IK_IRQ)) {
            bits |= IK_IRQ;
            status->nirq++;
            status->global_pending_int |= IK_IRQ;
        }
    } else if ((bits & IK_IRQ) && status->nirq > 0) {
        bits &= ~IK_IRQ;
        if (--status->nirq == 0) {
            status->global_pending_int &= ~IK_IRQ;
        }
    }
}

void interrupt_set_nmi_noclk(interrupt_cpu_status_t *status, unsigned int int_num, int value) {
    interrupt_check_source(status, int_num);
    uint32_t &bits = status->pending_int[int_num];
    if (value) {
        if (!(bits & IK_NMI)) {
            if (status->nnmi == 0) {
                status->global_pending_int |= IK_NMI;
            }
            status->nnmi++;
            bits |= IK_NMI;
        }
    } else if ((bits & IK_NMI) && status->nnmi > 0) {
        bits &= ~IK_NMI;
        // With the edge dated 1000, the last release clears the request while the clock reads
        // 1000; at 1001 the edge stays latched. It also stays latched without a clock.
        if (--status->nnmi == 0 && status->clk_ptr != nullptr &&
            *status->clk_ptr == status->nmi_clk) {
            status->global_pending_int &= ~IK_NMI;
        }
    }
}

void interrupt_trigger_reset(interrupt_cpu_status_t *status, clk_t clk) {
    (void)clk;
    status->global_pending_int |= IK_RESET;
    // The hook runs at once inside the caller, before the processor loop sees the request.
    if (status->reset_trap_func) {
        status->reset_trap_func();
    }
}

void interrupt_ack_reset(interrupt_cpu_status_t *status) {
    status->global_pending_int &= ~IK_RESET;
}

void interrupt_set_reset_hook(interrupt_cpu_status_t *status, interrupt_hook_func_t func) {
    status->reset_trap_func = func;
}

void interrupt_set_nmi_hook(interrupt_cpu_status_t *status, interrupt_hook_func_t func) {
    status->nmi_trap_func = func;
}

void interrupt_trigger_trap(interrupt_cpu_status_t *status, interrupt_trap_func_t func,
                            void *data) {
    status->global_pending_int |= IK_TRAP;
    status->trap_func = func;
    status->trap_data = data;
}

void interrupt_do_trap(interrupt_cpu_status_t *status, unsigned int pc) {
    // Cleared before the call, so that a trap requested from inside the function stays pending
    // instead of being wiped on return.
    status->global_pending_int &= ~IK_TRAP;
    if (status->trap_func) {
        status->trap_func(static_cast<WORD>(pc & 0xffff), status->trap_data);
    }
}

void interrupt_monitor_trap_on(interrupt_cpu_status_t *status) {
    status->global_pending_int |= IK_MONITOR;
}

void interrupt_monitor_trap_off(interrupt_cpu_status_t *status) {
    status->global_pending_int &= ~IK_MONITOR;
}

static void warp_clk(clk_t &clk, clk_t amount, int direction) {
    if (direction > 0) {
        clk += amount;
    } else {
        // Stops at zero: a clk of 5 with an amount of 8 gives 0.
        clk = clk > amount ? clk - amount : 0;
    }
}

// The run length num_last_stolen_cycles is a duration and stays as it is. The clock behind clk_ptr
// is not moved here either, so the caller has to shift it by the same amount.
void interrupt_cpu_status_time_warp(interrupt_cpu_status_t *status, clk_t amount, int direction) {
    if (direction == 0) {
        return;
    }
    warp_clk(status->irq_clk, amount, direction);
    warp_clk(status->nmi_clk, amount, direction);
    warp_clk(status->last_stolen_cycles_clk, amount, direction);
}

int interrupt_write_snapshot(const interrupt_cpu_status_t *status, snapshot_module_t *module) {
    // The order must match interrupt_read_snapshot(); the first failing write skips the rest.
    if (snapshot_module_write_dword(module, status->irq_clk) < 0 ||
        snapshot_module_write_dword(module, status->nmi_clk) < 0 ||
        snapshot_module_write_dword(module, status->num_last_stolen_cycles) < 0 ||
        snapshot_module_write_dword(module, status->last_stolen_cycles_clk) < 0) {
        return -1;
    }
    return 0;
}

int interrupt_read_snapshot(interrupt_cpu_status_t *status, snapshot_module_t *module) {
    // Done before the first read, so a failed read leaves no line asserted, though dates read up
    // to then are already replaced. The trap slot, hooks and pointers are kept.
    for (int i = 0; i < status->num_ints; i++) {
        status->pending_int[i] = 0;
    }
    status->global_pending_int = 0;
    status->nirq = 0;
    status->nnmi = 0;

    DWORD value;
    if (snapshot_module_read_dword(module, &value) < 0) {
        return -1;
    }
    status->irq_clk = value;
    if (snapshot_module_read_dword(module, &value) < 0) {
        return -1;
    }
    status->nmi_clk = value;
    if (snapshot_module_read_dword(module, &value) < 0) {
        return -1;
    }
    status->num_last_stolen_cycles = value;
    if (snapshot_module_read_dword(module, &value) < 0) {
        return -1;
    }
    status->last_stolen_cycles_clk = value;
    return 0;
}
