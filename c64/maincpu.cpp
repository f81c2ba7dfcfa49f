// The C64's 6510: the interpreter compiled against the C64 memory map.
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/machine.h"
#include "core/clkguard.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "frontend/ui.h"
#include "frontend/vsync.h"
#include "peripherals/serial/traps.h"

// Runs the 6510 interpreter on the C64's memory map. The core, cpu6502_run, is handed two objects:
// an environment that maps its clock, registers, interrupts and memory accesses to the globals
// below, and a stop policy that decides when it gives control back. Because the processor's state
// lives in those globals, a run can be left and continued, and snapshots and the monitor see the
// same values. maincpu_init sets up alarms and the clock guard; maincpu_loop_start must come
// before the first run, since it registers the fetch window and requests the RESET. Snapshots are
// checked in one pass and applied in a second.
clk_t maincpu_clk;
int32_t maincpu_rmw_flag;
uint32_t maincpu_opcode_info;
uint32_t maincpu_pc;
interrupt_cpu_status_t maincpu_int_status;
alarm_context_t maincpu_alarm_context;
clk_guard_t maincpu_clk_guard;
cpu_regs_t maincpu_regs;
monitor_interface_t maincpu_monitor_interface = {
    &maincpu_regs,  &maincpu_int_status, &maincpu_clk,   0,
    mem_bank_list,  mem_bank_from_name,  mem_bank_read,  mem_bank_peek,
    mem_bank_write, mem_toggle_watchpoints,
};

namespace {

constexpr BYTE SNAP_MAJOR = 1;
constexpr BYTE SNAP_MINOR = 0;
constexpr const char *SNAP_MODULE_NAME = "MAINCPU";

// The fetch window (registered with the memory map, which changes it).
BYTE *bank_base = nullptr;
// With -1 the window is empty: no address can satisfy "pc + 3 <= limit", so code is read through
// the memory map until a window has been computed.
int32_t bank_limit = -1;

maincpu_hooks_t default_hooks()
{
    // The values are matched by position, so their order must follow the members of
    // maincpu_hooks_t.
    return {machine_reset, traps_handler, ui_jam_dialog, vsync_suspend_speed_eval};
}

}  // namespace

maincpu_hooks_t maincpu_hooks = default_hooks();

namespace {

// Holds no data of its own: the accessors return references to the globals. A new object in
// maincpu_run therefore continues the same processor.
struct MainCpuEnv {
    static constexpr bool vectors_high_first = true;
    static constexpr bool has_so_input = false;
    int monspace() { return 1; }

    clk_t &clk() { return maincpu_clk; }
    int32_t &rmw_flag() { return maincpu_rmw_flag; }
    uint32_t &opcode_info() { return maincpu_opcode_info; }
    interrupt_cpu_status_t &int_status() { return maincpu_int_status; }
    alarm_context_t &alarm_context() { return maincpu_alarm_context; }
    cpu_regs_t &regs() { return maincpu_regs; }

    [[gnu::always_inline]] BYTE read(uint32_t addr) { return mem_read_tab_current[addr >> 8](static_cast<WORD>(addr)); }
    // The handler's argument is cut to 16 bits but the table index is not: address $10005 would
    // select entry $100 and pass it $0005.
    [[gnu::always_inline]] BYTE fetch_read(uint32_t addr)
    {
        return mem_read_tab_current[addr >> 8](static_cast<WORD>(addr & 0xffff));
    }
    [[gnu::always_inline]] void store(uint32_t addr, BYTE value)
    {
        mem_store_tab_current[addr >> 8](static_cast<WORD>(addr), value);
    }
    // Zero page stores go through the memory map, because $00 and $01 are the 6510's port
    // registers, while zp() reads plain RAM. A read of $00 or $01 there yields what mem_ram holds.
    [[gnu::always_inline]] void store_zp(BYTE addr, BYTE value) { mem_store_zero_page(addr, value); }
    [[gnu::always_inline]] BYTE zp(BYTE addr) { return mem_ram[addr]; }
    // The stack pointer is a byte, so the index stays within $0100-$01FF; these accesses bypass
    // the handler tables.
    [[gnu::always_inline]] BYTE stack_read(BYTE sp) { return mem_ram[0x100 + sp]; }
    [[gnu::always_inline]] void stack_write(BYTE sp, BYTE value) { mem_ram[0x100 + sp] = value; }

    BYTE *bank_base() { return ::bank_base; }
    int32_t bank_limit() { return ::bank_limit; }
    // The "::" is needed: the member functions bank_base() and bank_limit() hide the variables of
    // the same names.
    [[gnu::always_inline]] void compute_window(uint32_t pc) { mem_compute_fetch_window(pc, &::bank_base, &::bank_limit); }
    void publish_pc(uint32_t pc) { maincpu_pc = pc; }

    // True when a trap ran. The conditions are tested in order, so the handler is not called for
    // an address where traps are not allowed. The registers must already be exported, as both the
    // test and the handler work from maincpu_regs.pc.
    __attribute__((noinline)) bool brk_trap()
    {
        return maincpu_hooks.traps_handler != nullptr &&
               mem_rom_trap_allowed(static_cast<WORD>(maincpu_regs.pc & 0xffff)) &&
               maincpu_hooks.traps_handler() == 0;
    }

    // The result tells the core whether a reset was chosen: true for answers 0 and 1, false when
    // execution goes on. The two resets differ in mem_powerup, which runs for the hard one.
    __attribute__((noinline)) bool jam()
    {
        const unsigned int pc = maincpu_regs.pc & 0xffff;
        const int answer = maincpu_hooks.jam_dialog != nullptr
                               ? maincpu_hooks.jam_dialog("   Main CPU: JAM at $%04X   ", pc)
                               : 1;
        switch (answer) {
        case 0:
            return true;
        case 1:
            mem_powerup();
            return true;
        case 2:
            // The memory space is set before the monitor is entered, so that it opens on this
            // processor.
            if (cpu_monitor_hooks.set_hook_memspace != nullptr) {
                cpu_monitor_hooks.set_hook_memspace(monspace());
            }
            if (cpu_monitor_hooks.enter != nullptr) {
                cpu_monitor_hooks.enter(pc);
            }
            return false;
        default:
            // One cycle passes for each such answer, so the clock still moves while the JAM is run
            // again.
            maincpu_clk += 1;
            return false;
        }
    }

    __attribute__((noinline)) void reset()
    {
        interrupt_ack_reset(&maincpu_int_status);
        // The monitor request is noted before interrupt_cpu_status_init sets the status up afresh,
        // and put back afterwards; otherwise a RESET would lose it.
        const bool monitor = (maincpu_int_status.global_pending_int & IK_MONITOR) != 0;
        log_message(LOG_DEFAULT, "Main CPU: RESET.");
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        if (monitor) {
            interrupt_monitor_trap_on(&maincpu_int_status);
        }
        // The clock is restarted before the machine_reset hook, so that chips which read it during
        // their reset see the new time.
        maincpu_clk = 6;
        if (maincpu_hooks.machine_reset != nullptr) {
            maincpu_hooks.machine_reset();
        }
        mem_build_tables();
        if (maincpu_hooks.vsync_suspend_speed_eval != nullptr) {
            maincpu_hooks.vsync_suspend_speed_eval();
        }
    }

    const cpu_monitor_hooks_t &monitor() { return cpu_monitor_hooks; }

    bool so_sample() { return false; }
    void v_cleared() {}
};

// For the endless loop: both checks are switched off by constants, and the functions answer false.
struct NeverStop {
    static constexpr bool check_pass = false;
    static constexpr bool check_fetch = false;
    bool before_pass() { return false; }
    bool before_fetch(uint32_t) { return false; }
};

// The limits, copied at the start. The clock and the address are compared
// before every fetch; the rarer conditions only when one of them is set.
struct LimitStop {
    static constexpr bool check_pass = false;
    static constexpr bool check_fetch = true;
    static constexpr uint32_t NO_PC = 0x10000;  // above every PC

    explicit LimitStop(const maincpu_run_limits_t &limits)
        : until_clk(limits.until_clk),
          until_pc(limits.until_pc >= 0 ? static_cast<uint32_t>(limits.until_pc) : NO_PC),
          until_stuck(limits.until_stuck),
          check(limits.check),
          check_data(limits.check_data),
          others(until_stuck || check)
    {
    }

    // The clock is tested first, so it gives the reason when several limits are met at once. The
    // test is ">=" because instructions take several cycles: with a limit of 100, a 4-cycle
    // instruction begun at 98 leads to a stop at 102.
    [[gnu::always_inline]] bool before_fetch(uint32_t pc)
    {
        if (maincpu_clk >= until_clk) {
            reason = MAINCPU_STOP_CLK;
            return true;
        }
        if (pc == until_pc) {
            reason = MAINCPU_STOP_PC;
            return true;
        }
        return others && before_fetch_others(pc);
    }
    [[gnu::always_inline]] bool before_fetch_others(uint32_t pc)
    {
        if (until_stuck) {
            // The same address must come up twice in a row before the opcode is examined. A branch
            // to itself that is not taken moves on to the next instruction and is not reported.
            if (pc == last_pc && loops_on_itself(pc)) {
                reason = MAINCPU_STOP_STUCK;
                return true;
            }
            last_pc = pc;
        }
        if (check) {
            // Set before the call, since the form of the check without an address argument can
            // find it only here.
            maincpu_pc = pc;
            if (check(pc, check_data)) {
                reason = MAINCPU_STOP_CHECK;
                return true;
            }
        }
        return false;
    }
    bool before_pass() { return false; }

    // A JMP to its own address or a branch to itself, as the processor sees
    // it (outside the fetch window through the side-effect-free peek).
    static bool loops_on_itself(uint32_t pc)
    {
        BYTE op[3];
        // The signed 64-bit comparison matters: compared as unsigned, a limit of -1 would become
        // the largest value and every address would pass. The base is indexed with the full
        // address, not with an offset into the window.
        if (::bank_base != nullptr && static_cast<int64_t>(pc) + 3 <= ::bank_limit) {
            std::memcpy(op, ::bank_base + pc, 3);
        } else {
            static const int cpu_bank = mem_bank_from_name("cpu");
            for (uint32_t i = 0; i < 3; i++) {
                // The cast wraps the operand bytes: for an instruction at $FFFF they come from
                // $0000 and $0001.
                op[i] = mem_bank_peek(cpu_bank, static_cast<WORD>(pc + i));
            }
        }
        if (op[0] == 0x4c) {
            // JMP absolute with its operand low byte first: 4C 00 10 at $1000 jumps to itself.
            return static_cast<uint32_t>(op[1] | (op[2] << 8)) == pc;
        }
        // The eight conditional branches share the low five bits $10, and the offset $FE is -2,
        // back over the two-byte instruction: D0 FE is a BNE to itself.
        return (op[0] & 0x1f) == 0x10 && op[1] == 0xfe;
    }

    // Members are initialised in the order declared here. "others" is computed from until_stuck
    // and check, so it must stay below them.
    const clk_t until_clk;
    const uint32_t until_pc;
    const bool until_stuck;
    const maincpu_run_check_t check;
    void *const check_data;
    const bool others;  // until_stuck or check
    int reason = 0;
    uint32_t last_pc = NO_PC;  // no instruction yet
};

}  // namespace

void maincpu_init()
{
    alarm_context_init(&maincpu_alarm_context, "MainCPU");
    clk_guard_init(&maincpu_clk_guard, &maincpu_clk, CLK_GUARD_MAX_VALUE);
    // The guard must be initialised before the callback is added to its list.
    clk_guard_add_callback(&maincpu_clk_guard, maincpu_clk_overflow_callback, nullptr);
}

void maincpu_loop_start()
{
    maincpu_regs = cpu_regs_t{};
    mem_register_fetch_window(&bank_base, &bank_limit);
    // This only records the request; the work is done in MainCpuEnv::reset, once the loop is
    // running.
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    log_message(LOG_DEFAULT, "Main CPU: starting at ($FFFC).");
}

void maincpu_mainloop()
{
    maincpu_loop_start();
    MainCpuEnv env;
    NeverStop stop;
    for (;;) {
        cpu6502_run(env, stop);
    }
}

// A fresh LimitStop is built for each call, so a stuck loop must be fetched twice within one call.
// Calling again with until_pc equal to the current address stops at once, without executing that
// instruction.
int maincpu_run(const maincpu_run_limits_t &limits)
{
    MainCpuEnv env;
    LimitStop stop(limits);
    cpu6502_run(env, stop);
    return stop.reason;
}

void maincpu_get_fetch_window(const BYTE **base, int32_t *limit)
{
    *base = bank_base;
    *limit = bank_limit;
}

void maincpu_clk_overflow_callback(clk_t amount, void *data)
{
    (void)data;
    // When the guard moves the clock back by "amount", alarm and interrupt dates must move by the
    // same distance (-1 is backwards), or they would lie too far in the future.
    alarm_context_time_warp(&maincpu_alarm_context, amount, -1);
    interrupt_cpu_status_time_warp(&maincpu_int_status, amount, -1);
}

int maincpu_snapshot_write_module(snapshot_t *snapshot)
{
    // The order of the writes is the module's format: both the checking pass and the reading pass
    // below must follow it.
    snapshot_module_t *module =
        snapshot_module_create(snapshot, SNAP_MODULE_NAME, SNAP_MAJOR, SNAP_MINOR);
    if (module == nullptr) {
        return -1;
    }
    const cpu_regs_t &regs = maincpu_regs;
    if (snapshot_module_write_dword(module, maincpu_clk) < 0 ||
        snapshot_module_write_byte(module, regs.a) < 0 ||
        snapshot_module_write_byte(module, regs.x) < 0 ||
        snapshot_module_write_byte(module, regs.y) < 0 ||
        snapshot_module_write_byte(module, regs.sp) < 0 ||
        snapshot_module_write_word(module, static_cast<WORD>(regs.pc)) < 0 ||
        snapshot_module_write_byte(module, cpu_status_byte(regs)) < 0 ||
        snapshot_module_write_dword(module, maincpu_opcode_info) < 0 ||
        interrupt_write_snapshot(&maincpu_int_status, module) < 0) {
        snapshot_module_close(module);
        return -1;
    }
    return snapshot_module_close(module);
}

namespace {

// Reads the module's fields without using them: 0 when they are all there and
// hold values this processor can have, -1 otherwise.
int maincpu_snapshot_check_module(snapshot_t *snapshot)
{
    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *module = snapshot_module_open(snapshot, SNAP_MODULE_NAME, &major, &minor);
    if (module == nullptr) {
        return -1;
    }
    DWORD clk = 0;
    BYTE bytes[4];
    WORD pc = 0;
    BYTE status = 0;
    DWORD opcode_info = 0;
    // These fields stand where the second pass hands the module to interrupt_read_snapshot.
    DWORD irq_clk = 0, nmi_clk = 0, stolen = 0, stolen_clk = 0;
    const bool complete = snapshot_module_read_dword(module, &clk) == 0 &&
                          snapshot_module_read_byte_array(module, bytes, 4) == 0 &&
                          snapshot_module_read_word(module, &pc) == 0 &&
                          snapshot_module_read_byte(module, &status) == 0 &&
                          snapshot_module_read_dword(module, &opcode_info) == 0 &&
                          snapshot_module_read_dword(module, &irq_clk) == 0 &&
                          snapshot_module_read_dword(module, &nmi_clk) == 0 &&
                          snapshot_module_read_dword(module, &stolen) == 0 &&
                          snapshot_module_read_dword(module, &stolen_clk) == 0;
    snapshot_module_close(module);
    if (!complete) {
        log_error(LOG_DEFAULT, "Snapshot module %s is too short.", SNAP_MODULE_NAME);
        return -1;
    }
    // The clock guard keeps every clock below its limit, so that no date
    // computed from it wraps around.
    if (clk > CLK_GUARD_MAX_VALUE || irq_clk > CLK_GUARD_MAX_VALUE ||
        nmi_clk > CLK_GUARD_MAX_VALUE || stolen_clk > CLK_GUARD_MAX_VALUE || stolen > 0xffff) {
        log_error(LOG_DEFAULT, "Snapshot module %s holds a clock out of range.",
                  SNAP_MODULE_NAME);
        return -1;
    }
    return 0;
}

}  // namespace

int maincpu_snapshot_read_module(snapshot_t *snapshot)
{
    // Checking first means that a short module or one with a clock out of range leaves the running
    // processor untouched.
    if (maincpu_snapshot_check_module(snapshot) < 0) {
        return -1;
    }

    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *module = snapshot_module_open(snapshot, SNAP_MODULE_NAME, &major, &minor);
    if (module == nullptr) {
        return -1;
    }
    maincpu_rmw_flag = -1;

    auto fail = [module]() {
        snapshot_module_close(module);
        return -1;
    };
    cpu_regs_t &regs = maincpu_regs;
    DWORD clk = 0;
    WORD pc = 0;
    BYTE status = 0;
    if (snapshot_module_read_dword(module, &clk) < 0) {
        return fail();
    }
    maincpu_clk = clk;
    if (snapshot_module_read_byte(module, &regs.a) < 0 ||
        snapshot_module_read_byte(module, &regs.x) < 0 ||
        snapshot_module_read_byte(module, &regs.y) < 0 ||
        snapshot_module_read_byte(module, &regs.sp) < 0 ||
        snapshot_module_read_word(module, &pc) < 0) {
        return fail();
    }
    regs.pc = pc;
    if (snapshot_module_read_byte(module, &status) < 0) {
        return fail();
    }
    cpu_regs_set_status(regs, status);
    if (snapshot_module_read_dword(module, &maincpu_opcode_info) < 0 ||
        interrupt_read_snapshot(&maincpu_int_status, module) < 0) {
        return fail();
    }
    return snapshot_module_close(module);
}

void maincpu_reset_for_tests()
{
    maincpu_clk = 0;
    maincpu_rmw_flag = 0;
    maincpu_opcode_info = 0;
    maincpu_pc = 0;
    maincpu_int_status = interrupt_cpu_status_t{};
    // The alarms themselves belong to the chips that made them.
    free(maincpu_alarm_context.name);
    maincpu_alarm_context = alarm_context_t{};
    // A zeroed context would show an alarm due at clock 0; CLOCK_NEVER and index -1 mean that none
    // is pending.
    maincpu_alarm_context.next_pending_alarm_clk = CLOCK_NEVER;
    maincpu_alarm_context.next_pending_alarm_idx = -1;
    while (maincpu_clk_guard.callbacks != nullptr) {
        // The successor is read before its node is freed. The list has to go before the guard is
        // cleared, which would drop its head.
        clk_guard_callback_t *next = maincpu_clk_guard.callbacks->next;
        free(maincpu_clk_guard.callbacks);
        maincpu_clk_guard.callbacks = next;
    }
    maincpu_clk_guard = clk_guard_t{};
    maincpu_regs = cpu_regs_t{};
    maincpu_hooks = default_hooks();
    cpu_monitor_hooks = cpu_monitor_hooks_t{};
    bank_base = nullptr;
    bank_limit = -1;
}
