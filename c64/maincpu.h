// The C64's 6510: the processor loop that carries the whole emulation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "c64/cpu6502core.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/types.h"

struct snapshot_t;

inline constexpr int MAINCPU_NUM_INT_SOURCES = 16;

extern clk_t maincpu_clk;
// 1 during the single store of a read-modify-write instruction, else 0; -1
// after a "MAINCPU" snapshot module was read.
extern int32_t maincpu_rmw_flag;
// The opcode being executed (bits 0-7) and the OPINFO_ bits.
extern uint32_t maincpu_opcode_info;
// The address of the instruction being executed.
extern uint32_t maincpu_pc;
extern interrupt_cpu_status_t maincpu_int_status;
extern alarm_context_t maincpu_alarm_context;
extern clk_guard_t maincpu_clk_guard;
// The registers, exported around traps, the monitor and snapshots.
extern cpu_regs_t maincpu_regs;

// The C64's record for the monitor, over maincpu_regs, maincpu_int_status,
// maincpu_clk and the memory map's banks.
extern monitor_interface_t maincpu_monitor_interface;

inline constexpr const std::array<int32_t, 256> &maincpu_opcode_write_cycles = cpu6502_write_cycles;

// What the processor calls in the layers above it: machine_reset (every
// chip, at a RESET), traps_handler (a kernal trap at maincpu_regs.pc: 0 when
// one ran and set the resume address, -1 when none is there), ui_jam_dialog
// (answers 0 soft reset, 1 hard reset, 2 monitor, other values run the JAM
// again) and vsync_suspend_speed_eval. The slots start at those functions;
// tests and drivers may replace them (a null slot is skipped; a null JAM
// dialog answers 1).
struct maincpu_hooks_t {
    void (*machine_reset)();
    int (*traps_handler)();
    int (*jam_dialog)(const char *format, ...);
    void (*vsync_suspend_speed_eval)();
};
extern maincpu_hooks_t maincpu_hooks;

void maincpu_init();
[[noreturn]] void maincpu_mainloop();
void maincpu_clk_overflow_callback(clk_t amount, void *data);

int maincpu_snapshot_write_module(snapshot_t *snapshot);
int maincpu_snapshot_read_module(snapshot_t *snapshot);

// Driving the loop piecewise (tests and the headless driver).
//
// maincpu_loop_start does what maincpu_mainloop does before its first pass:
// registers cleared, fetch window registered, RESET requested.
// maincpu_run continues the loop from maincpu_regs and returns, with the
// registers exported, before the first fetch that meets a limit.

// An extra stop condition, called before every fetch: either form of
// function, the first given the address of the instruction to come (which
// is also in maincpu_pc by then); non-zero stops.
struct maincpu_run_check_t {
    using with_pc_t = int (*)(uint32_t pc, void *data);
    using plain_t = int (*)(void *data);

    maincpu_run_check_t() = default;
    maincpu_run_check_t(std::nullptr_t) {}
    maincpu_run_check_t(with_pc_t func) : with_pc(func) {}
    maincpu_run_check_t(plain_t func) : plain(func) {}

    explicit operator bool() const { return with_pc != nullptr || plain != nullptr; }
    int operator()(uint32_t pc, void *data) const { return with_pc ? with_pc(pc, data) : plain(data); }

    with_pc_t with_pc = nullptr;
    plain_t plain = nullptr;
};

struct maincpu_run_limits_t {
    clk_t until_clk = CLOCK_NEVER;  // stop once maincpu_clk has reached it
    int32_t until_pc = -1;          // stop before the instruction at this address
    bool until_stuck = false;       // stop at a JMP or branch that loops on itself
    maincpu_run_check_t check;
    void *check_data = nullptr;
};

enum maincpu_stop_t {
    MAINCPU_STOP_CLK = 1,
    MAINCPU_STOP_PC = 2,
    MAINCPU_STOP_STUCK = 3,
    MAINCPU_STOP_CHECK = 4,
};

void maincpu_loop_start();
int maincpu_run(const maincpu_run_limits_t &limits);

// The fetch window as the loop holds it (test seam).
void maincpu_get_fetch_window(const BYTE **base, int32_t *limit);
