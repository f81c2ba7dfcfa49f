// Interrupt inputs of one processor and the requests its loop serves between
// two instructions.
//
// Chips assert and release IRQ and NMI per source number. Each assertion is
// dated with the owning processor's clock; the loop takes the interrupt once
// its clock has reached date + INTERRUPT_DELAY. Cycles stolen by the video chip
// move both dates. The request word tells the loop, with one test per
// instruction, whether anything needs serving.
#pragma once

#include <cassert>
#include <cstdint>

#include "core/log.h"
#include "core/types.h"

struct snapshot_module_t;

// Bits of the request word; IK_NMI and IK_IRQ are also the per-source bits.
inline constexpr uint32_t IK_NONE = 0x00;
inline constexpr uint32_t IK_NMI = 0x01;
inline constexpr uint32_t IK_IRQ = 0x02;
inline constexpr uint32_t IK_RESET = 0x04;
inline constexpr uint32_t IK_TRAP = 0x08;
inline constexpr uint32_t IK_MONITOR = 0x10;

inline constexpr unsigned int INTERRUPT_MAX_SOURCES = 256;

// Cycles between the date of a line and the first instruction that takes it.
inline constexpr clk_t INTERRUPT_DELAY = 2;

using interrupt_trap_func_t = void (*)(WORD pc, void *data);
using interrupt_hook_func_t = void (*)();

struct interrupt_cpu_status_t {
    int32_t num_ints;                              // sources in use
    uint32_t pending_int[INTERRUPT_MAX_SOURCES];   // per source: IK_NMI, IK_IRQ
    int32_t nirq;                                  // sources asserting IRQ
    clk_t irq_clk;                                 // date of the latest IRQ assertion
    int32_t nnmi;                                  // sources asserting NMI
    clk_t nmi_clk;                                 // date of the NMI edge
    interrupt_trap_func_t trap_func;               // pending TRAP request
    void *trap_data;
    uint32_t *last_opcode_info_ptr;                // the processor's last-opcode word
    uint32_t num_last_stolen_cycles;
    clk_t last_stolen_cycles_clk;                  // end of the latest run of stolen cycles
    uint32_t global_pending_int;                   // the request word
    interrupt_hook_func_t nmi_trap_func;           // called whenever a source newly asserts NMI
    interrupt_hook_func_t reset_trap_func;         // called by every RESET request
    const clk_t *clk_ptr;                          // the owning processor's clock
};

// Clears the whole record (lines, counters, dates, requests, trap, hooks) and
// stores the arguments. clk_ptr is the clock of the processor that owns the
// status (used by the variants without a clock argument).
void interrupt_cpu_status_init(interrupt_cpu_status_t *status, int num_ints,
                               uint32_t *last_opcode_info_ptr, const clk_t *clk_ptr);

// The date of an assertion at clk: one cycle before the end of the latest run
// of stolen cycles when clk lies inside it, else clk.
inline clk_t interrupt_date(const interrupt_cpu_status_t *status, clk_t clk) {
    return clk < status->last_stolen_cycles_clk ? status->last_stolen_cycles_clk - 1 : clk;
}

inline void interrupt_check_source(const interrupt_cpu_status_t *status, unsigned int int_num) {
    assert(int_num < INTERRUPT_MAX_SOURCES);
    assert(int_num < static_cast<unsigned int>(status->num_ints));
    (void)status;
    (void)int_num;
}

// Asserts (value non-zero) or releases the IRQ of one source at clk, the clock
// of the processor that owns the status.
inline void interrupt_set_irq(interrupt_cpu_status_t *status, unsigned int int_num, int value,
                              clk_t clk) {
    interrupt_check_source(status, int_num);
    uint32_t &bits = status->pending_int[int_num];
    if (value) {
        if (!(bits & IK_IRQ)) {
            status->nirq++;
            status->global_pending_int |= IK_IRQ;
            bits |= IK_IRQ;
            status->irq_clk = interrupt_date(status, clk);
        }
    } else if (bits & IK_IRQ) {
        if (status->nirq > 0) {
            bits &= ~IK_IRQ;
            if (--status->nirq == 0) {
                status->global_pending_int &= ~IK_IRQ;
            }
        } else {
            log_error(LOG_DEFAULT, "interrupt_set_irq(): wrong nirq!");
        }
    }
}

// Asserts (value non-zero) or releases the NMI of one source at clk. Only the
// first source pulling the line makes an edge. A release in the cycle of the
// edge that lets the line go high again withdraws it; later the edge stays
// latched until the processor takes the NMI.
inline void interrupt_set_nmi(interrupt_cpu_status_t *status, unsigned int int_num, int value,
                              clk_t clk) {
    interrupt_check_source(status, int_num);
    uint32_t &bits = status->pending_int[int_num];
    if (value) {
        if (!(bits & IK_NMI)) {
            if (status->nnmi == 0 && !(status->global_pending_int & IK_NMI)) {
                status->global_pending_int |= IK_NMI;
                status->nmi_clk = interrupt_date(status, clk);
            }
            if (status->nmi_trap_func) {
                status->nmi_trap_func();
            }
            status->nnmi++;
            bits |= IK_NMI;
        }
    } else if (bits & IK_NMI) {
        if (status->nnmi > 0) {
            bits &= ~IK_NMI;
            if (--status->nnmi == 0 && clk == status->nmi_clk) {
                status->global_pending_int &= ~IK_NMI;
            }
        } else {
            log_error(LOG_DEFAULT, "set_nmi(): wrong nnmi!");
        }
    }
}

// Both lines of one source: value bit 0 NMI, bit 1 IRQ; NMI first.
void interrupt_set_lines(interrupt_cpu_status_t *status, unsigned int int_num, int value,
                         clk_t clk);

// Without dating (and, for NMI, without the hook). The NMI release compares
// with the owning processor's clock.
void interrupt_set_irq_noclk(interrupt_cpu_status_t *status, unsigned int int_num, int value);
void interrupt_set_nmi_noclk(interrupt_cpu_status_t *status, unsigned int int_num, int value);

// The source's IRQ bit or NMI bit (0 or 1), or both (IK_NMI | IK_IRQ).
inline int interrupt_get_irq(const interrupt_cpu_status_t *status, unsigned int int_num) {
    interrupt_check_source(status, int_num);
    return (status->pending_int[int_num] & IK_IRQ) ? 1 : 0;
}
inline int interrupt_get_nmi(const interrupt_cpu_status_t *status, unsigned int int_num) {
    interrupt_check_source(status, int_num);
    return (status->pending_int[int_num] & IK_NMI) ? 1 : 0;
}
inline int interrupt_get_int(const interrupt_cpu_status_t *status, unsigned int int_num) {
    interrupt_check_source(status, int_num);
    return static_cast<int>(status->pending_int[int_num] & (IK_NMI | IK_IRQ));
}

// RESET request: sets IK_RESET and calls the reset hook; clk is not used.
void interrupt_trigger_reset(interrupt_cpu_status_t *status, clk_t clk);
void interrupt_ack_reset(interrupt_cpu_status_t *status);
void interrupt_set_reset_hook(interrupt_cpu_status_t *status, interrupt_hook_func_t func);
void interrupt_set_nmi_hook(interrupt_cpu_status_t *status, interrupt_hook_func_t func);

// TRAP request: one slot; a second request before the first was served
// replaces it. interrupt_do_trap clears IK_TRAP, then runs the function with
// the program counter.
void interrupt_trigger_trap(interrupt_cpu_status_t *status, interrupt_trap_func_t func,
                            void *data);
void interrupt_do_trap(interrupt_cpu_status_t *status, unsigned int pc);

void interrupt_monitor_trap_on(interrupt_cpu_status_t *status);
void interrupt_monitor_trap_off(interrupt_cpu_status_t *status);

// n > 0 cycles stolen in a run starting at start: the run's bookkeeping, the
// processor clock advances by n, and both dates by n - 1 so that a pending
// interrupt keeps its distance to the processor's next cycle.
inline void interrupt_steal_cycles(interrupt_cpu_status_t *status, clk_t start, clk_t n,
                                   clk_t &clk) {
    if (n == 0) {
        return;
    }
    if (start == status->last_stolen_cycles_clk) {
        status->num_last_stolen_cycles += n;
    } else {
        status->num_last_stolen_cycles = n;
    }
    status->last_stolen_cycles_clk = start + n;
    clk += n;
    status->irq_clk += n - 1;
    status->nmi_clk += n - 1;
}

// direction > 0 adds amount to irq_clk, nmi_clk and last_stolen_cycles_clk;
// direction < 0 subtracts it (floor 0); 0 does nothing.
void interrupt_cpu_status_time_warp(interrupt_cpu_status_t *status, clk_t amount, int direction);

// Four dwords inside the processor's own module: irq_clk, nmi_clk,
// num_last_stolen_cycles, last_stolen_cycles_clk. Reading clears every line
// and request first; the chips re-assert their lines afterwards.
int interrupt_write_snapshot(const interrupt_cpu_status_t *status, snapshot_module_t *module);
int interrupt_read_snapshot(interrupt_cpu_status_t *status, snapshot_module_t *module);
