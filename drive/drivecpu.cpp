// The drive processors: the interpreter of cpu6502core.h over a drive
// context, with the drive's departures (vectors low byte first, zero page and
// stack in drive RAM, the SO input from byte-ready, the idle and job traps).
#include "drive/drivecpu.h"

#include <cstdio>
#include <cstring>

#include "c64/c64rom.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/drive.h"
#include "drive/drivemem.h"
#include "drive/fdc.h"
#include "drive/riot1d.h"
#include "drive/riot2d.h"
#include "drive/via1d.h"
#include "drive/via2d.h"
#include "drive/wd1770.h"
#include "frontend/ui.h"

namespace {
void serve_jobs(drive_context_t *ctx) { wd1770_job_trap(static_cast<unsigned int>(ctx->mynumber)); }
}  // namespace

// Each hook is tested for null before it is called. Without jam_dialog a jam counts as answer 1,
// and without job_trap the 1581 trap only moves the pc.
drivecpu_hooks_t drivecpu_hooks = {ui_jam_dialog, mem_powerup, serve_jobs};

namespace {

// Leaves 0x100000 cycles below the 32-bit maximum. The clock guard gets this limit in
// drivecpu_init, and the idle trap caps its forward jump at the same value.
constexpr clk_t DRIVE_CLK_GUARD_LIMIT = 0xffefffff;
constexpr BYTE SNAP_MAJOR = 0;
constexpr BYTE SNAP_MINOR = 0;

BYTE bank_read(drive_context_t *ctx, WORD addr) { return ctx->read_func[addr >> 8](ctx, addr); }
void bank_store(drive_context_t *ctx, WORD addr, BYTE value)
{
    ctx->store_func[addr >> 8](ctx, addr, value);
}

// The monitor's callbacks carry no drive context, so each unit has its own set of wrappers with
// the context fixed. drivecpu_setup_context picks the set; the int argument is ignored.
BYTE drive0_mem_read(int, WORD addr) { return bank_read(&drive_context[0], addr); }
BYTE drive1_mem_read(int, WORD addr) { return bank_read(&drive_context[1], addr); }
void drive0_mem_store(int, WORD addr, BYTE value) { bank_store(&drive_context[0], addr, value); }
void drive1_mem_store(int, WORD addr, BYTE value) { bank_store(&drive_context[1], addr, value); }
void drive0_toggle_watchpoints(int flag) { drivecpu_toggle_watchpoints(&drive_context[0], flag); }
void drive1_toggle_watchpoints(int flag) { drivecpu_toggle_watchpoints(&drive_context[1], flag); }

const char *type_name(int type)
{
    switch (type) {
    case DRIVE_TYPE_1541: return "  1541";
    case DRIVE_TYPE_1541II: return "1541-II";
    case DRIVE_TYPE_1571: return "  1571";
    case DRIVE_TYPE_1581: return "  1581";
    case DRIVE_TYPE_2031: return "  2031";
    case DRIVE_TYPE_1001: return "  1001";
    case DRIVE_TYPE_2040: return "  2040";
    case DRIVE_TYPE_3040: return "  3040";
    case DRIVE_TYPE_4040: return "  4040";
    case DRIVE_TYPE_8050: return "  8050";
    case DRIVE_TYPE_8250: return "  8250";
    default: return "  Drive";
    }
}

bool serial_or_2031(int type)
{
    return type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1571 ||
           type == DRIVE_TYPE_1581 || type == DRIVE_TYPE_2031;
}

// The lowest address the ROM copy serves: the RAM expansions at $8000 and
// $A000 of a 1541 take the place of ROM pages.
uint32_t rom_window_start(const drive_t *d)
{
    // With RAM at $A000 the window starts at $C000, even if $8000 is enabled as well; with RAM at
    // $8000 alone it starts at $A000. A pc below the start gets no window from the ROM copy.
    uint32_t start = d->rom_start;
    if (d->type == DRIVE_TYPE_1541) {
        if (d->drive_ramA_enabled) {
            start = 0xc000;
        } else if (d->drive_ram8_enabled) {
            start = 0xa000;
        }
    }
    return start;
}

// Chooses the memory from which opcodes at pc can be read directly: drive RAM, the ROM copy, or
// none (null base, limit -1). The choice depends on pc, type and RAM expansions, so it has to be
// made again when one of them changes outside the interpreter.
void compute_window(drive_context_t *ctx, uint32_t pc)
{
    drive_t *d = ctx->drive_ptr;
    if (pc < 0x2000 && serial_or_2031(d->type)) {
        ctx->bank_base = ctx->drive_ram;
        // The limit is the last pc whose three-byte instruction still fits: $7FD + 2 = $7FF, the
        // end of 2K. The ROM limit $FFFD follows the same rule.
        ctx->bank_limit = 0x7fd;
    } else if (d->type != DRIVE_TYPE_NONE && pc >= rom_window_start(d)) {
        // The base is shifted so that it can be indexed with the full address: bank_base[0xc000]
        // is rom[0x4000].
        ctx->bank_base = d->rom - 0x8000;
        ctx->bank_limit = 0xfffd;
    } else {
        ctx->bank_base = nullptr;
        ctx->bank_limit = -1;
    }
}

// The RESET service up to the vector read.
void reset_service(drive_context_t *ctx)
{
    interrupt_ack_reset(&ctx->int_status);
    // The monitor trap is remembered here because the status is initialised just below; it is
    // switched on again at the end of the service.
    const bool monitor = (ctx->int_status.global_pending_int & IK_MONITOR) != 0;
    log_message(ctx->drive_ptr->log, "RESET.");
    interrupt_cpu_status_init(&ctx->int_status, DRIVE_NUM_INT_SOURCES, &ctx->last_opcode_info,
                              ctx->clk_ptr);
    *ctx->clk_ptr = 6;
    // Comes after the clock has been set to 6, so that the rotation and disk-change clocks follow
    // the new value and not the old one.
    drive_clock_was_reset(static_cast<unsigned int>(ctx->mynumber));
    via1d_reset(ctx);
    via2d_reset(ctx);
    cia1571_reset(ctx);
    cia1581_reset(ctx);
    wd1770_reset(ctx);
    riot1d_reset(ctx);
    riot2d_reset(ctx);
    fdc_image_change(static_cast<unsigned int>(ctx->mynumber), ctx->drive_ptr->type);
    if (monitor) {
        interrupt_monitor_trap_on(&ctx->int_status);
    }
}

// Binds the interpreter to one drive context. It holds only a pointer, so registers, clock and
// window live in the context and persist between calls of drivecpu_execute.
struct DriveCpuEnv {
    static constexpr bool vectors_high_first = false;
    static constexpr bool has_so_input = true;
    drive_context_t *ctx;

    int monspace() { return ctx->monspace; }
    clk_t &clk() { return *ctx->clk_ptr; }
    int32_t &rmw_flag() { return ctx->rmw_flag; }
    uint32_t &opcode_info() { return ctx->last_opcode_info; }
    interrupt_cpu_status_t &int_status() { return ctx->int_status; }
    alarm_context_t &alarm_context() { return ctx->alarm_context; }
    cpu_regs_t &regs() { return ctx->cpu_regs; }

    // The page is taken before the address is cut to 16 bits, which is why the tables have 257
    // entries: $FFFF + $FF = $100FE selects entry 256 and passes $00FE to the handler.
    [[gnu::always_inline]] BYTE read(uint32_t addr)
    {
        return ctx->read_func[addr >> 8](ctx, static_cast<WORD>(addr));
    }
    [[gnu::always_inline]] BYTE fetch_read(uint32_t addr)
    {
        return ctx->read_func[addr >> 8](ctx, static_cast<WORD>(addr & 0xffff));
    }
    [[gnu::always_inline]] void store(uint32_t addr, BYTE value)
    {
        ctx->store_func[addr >> 8](ctx, static_cast<WORD>(addr), value);
    }
    // Zero page and stack accesses made here go straight to RAM, not through read_func and
    // store_func, so the watch tables do not see them. stack_page must be set before the processor
    // runs, as drivecpu_setup_context leaves it null.
    [[gnu::always_inline]] void store_zp(BYTE addr, BYTE value) { ctx->drive_ram[addr] = value; }
    [[gnu::always_inline]] BYTE zp(BYTE addr) { return ctx->drive_ram[addr]; }
    [[gnu::always_inline]] BYTE stack_read(BYTE sp) { return ctx->stack_page[sp]; }
    [[gnu::always_inline]] void stack_write(BYTE sp, BYTE value) { ctx->stack_page[sp] = value; }

    BYTE *bank_base() { return ctx->bank_base; }
    int32_t bank_limit() { return ctx->bank_limit; }
    [[gnu::always_inline]] void compute_window(uint32_t pc) { ::compute_window(ctx, pc); }
    void publish_pc(uint32_t) {}

    // Recognises a trap by pc and drive type together, so the same address in another type's ROM
    // is not taken for one. True means the trap was handled and pc already points to where
    // execution goes on.
    __attribute__((noinline)) bool brk_trap()
    {
        drive_t *d = ctx->drive_ptr;
        const uint32_t pc = ctx->cpu_regs.pc & 0xffff;
        if (pc == 0xec9b && d->type == DRIVE_TYPE_1541) {
            ctx->cpu_regs.pc = 0xebff;
            const clk_t next = alarm_context_next_pending_clk(&ctx->alarm_context);
            clk_t &clk = *ctx->clk_ptr;
            // Only the trap-idle method skips time: the clock jumps to the next pending alarm, as
            // nothing is due before it. With no alarm pending, or one already due, the clock
            // stays. A jump beyond the current stop becomes overshoot in drivecpu_execute and is
            // paid back there.
            if (d->idling_method == DRIVE_IDLE_TRAP_IDLE && next != CLOCK_NEVER && next > clk) {
                clk = next < DRIVE_CLK_GUARD_LIMIT ? next : DRIVE_CLK_GUARD_LIMIT;
            }
            return true;
        }
        if (pc == 0xc0be && d->type == DRIVE_TYPE_1581) {
            ctx->cpu_regs.pc = 0xc197;
            if (drivecpu_hooks.job_trap != nullptr) {
                drivecpu_hooks.job_trap(ctx);
            }
            return true;
        }
        return false;
    }

    __attribute__((noinline)) bool jam()
    {
        drivecpu_jam(ctx);
        return false;
    }

    __attribute__((noinline)) void reset() { reset_service(ctx); }

    const cpu_monitor_hooks_t &monitor() { return cpu_monitor_hooks; }

    // The value 6 means that byte-ready is enabled (2) and the motor is on (4). Only then is the
    // disk turned up to the present clock, which must happen before byte_ready is looked at or the
    // flag would be stale.
    [[gnu::always_inline]] bool so_sample()
    {
        drive_t *d = ctx->drive_ptr;
        if (d->byte_ready_active != 6) {
            return false;
        }
        drive_rotate_disk(d);
        return d->byte_ready != 0;
    }
    // Clearing V also consumes the byte-ready signal; otherwise the next sample would report the
    // same byte again.
    [[gnu::always_inline]] void v_cleared() { ctx->drive_ptr->byte_ready = 0; }
};

// Ends a run once the drive clock reaches stop. The test comes before a pass, so the last pass may
// carry the clock beyond stop; drivecpu_execute records the excess.
struct DriveStop {
    static constexpr bool check_pass = true;
    static constexpr bool check_fetch = false;
    const clk_t *clk;
    clk_t stop;
    [[gnu::always_inline]] bool before_pass() { return *clk >= stop; }
    bool before_fetch(uint32_t) { return false; }
};

}  // namespace

// Needs mynumber and clk_ptr to be set already, and must run before drivecpu_init, which hands
// identification_string to the alarm context. Unit 0 becomes "DRIVECPU0" and "DRIVE#8".
void drivecpu_setup_context(drive_context_t *ctx)
{
    ctx->bank_limit = -1;
    ctx->bank_base = nullptr;
    ctx->rmw_flag = 0;
    ctx->stack_page = nullptr;
    std::snprintf(ctx->snap_module_name, sizeof ctx->snap_module_name, "DRIVECPU%d", ctx->mynumber & 1);
    std::snprintf(ctx->identification_string, sizeof ctx->identification_string, "DRIVE#%d",
                  (ctx->mynumber & 1) + 8);
    monitor_interface_t &mi = ctx->monitor_interface;
    mi.cpu_regs = &ctx->cpu_regs;
    mi.int_status = &ctx->int_status;
    mi.clk = ctx->clk_ptr;
    mi.current_bank = 0;
    mi.bank_list = nullptr;
    mi.bank_from_name = nullptr;
    const bool first = ctx->mynumber == 0;
    mi.bank_read = first ? drive0_mem_read : drive1_mem_read;
    mi.bank_peek = first ? drive0_mem_read : drive1_mem_read;
    mi.bank_write = first ? drive0_mem_store : drive1_mem_store;
    mi.toggle_watchpoints = first ? drive0_toggle_watchpoints : drive1_toggle_watchpoints;
    ctx->monspace = first ? 2 : 3;
}

void drivecpu_init(drive_context_t *ctx)
{
    // The guard and alarm context are set up before the chips, which reach both through the drive
    // context.
    clk_guard_init(&ctx->clk_guard, ctx->clk_ptr, DRIVE_CLK_GUARD_LIMIT);
    alarm_context_init(&ctx->alarm_context, ctx->identification_string);
    via1d_init(ctx);
    via2d_init(ctx);
    cia1571_init(ctx);
    cia1581_init(ctx);
    wd1770_init(ctx);
    riot1d_init(ctx);
    riot2d_init(ctx);
    // ROM element 0 is $8000, so offset 0x4000 hands over the ROM from $C000 on.
    fdc_init(static_cast<unsigned int>(ctx->mynumber), ctx->drive_ram + 0x100,
             ctx->drive_ptr->rom + 0x4000);
}

// Restarts the drive's time at 0 and drops any cycles still owed to the main clock. The reset is
// only requested here; reset_service carries it out when the interpreter takes it.
void drivecpu_reset_clk(drive_context_t *ctx)
{
    *ctx->clk_ptr = 0;
    drive_clock_was_reset(static_cast<unsigned int>(ctx->mynumber));
    ctx->overshoot = 0;
    ctx->last_clk = maincpu_clk;
    const bool monitor = (ctx->int_status.global_pending_int & IK_MONITOR) != 0;
    interrupt_cpu_status_init(&ctx->int_status, DRIVE_NUM_INT_SOURCES, &ctx->last_opcode_info,
                              ctx->clk_ptr);
    if (monitor) {
        interrupt_monitor_trap_on(&ctx->int_status);
    }
    interrupt_trigger_reset(&ctx->int_status, *ctx->clk_ptr);
}

void drivecpu_reset(drive_context_t *ctx, int type)
{
    drivemem_init(ctx, type);
    drivecpu_reset_clk(ctx);
}

void drivecpu_resync_clk(drive_context_t *ctx)
{
    ctx->last_clk = maincpu_clk;
    ctx->overshoot = 0;
}

// Drops the backlog of a drive that is more than 0xffffff main cycles behind, provided its own
// clock has passed 934639. last_clk then equals maincpu_clk, so drivecpu_execute does not run the
// missed time.
void drivecpu_wake_up(drive_context_t *ctx)
{
    if (maincpu_clk - ctx->last_clk > 0xffffff && *ctx->clk_ptr > 934639) {
        log_message(ctx->drive_ptr->log, "Skipping cycles.");
        ctx->last_clk = maincpu_clk;
    }
}

void drivecpu_sleep(drive_context_t *) {}

// Runs the drive until it has caught up with main_clk. Main cycles become drive cycles through the
// tables of drivecpu_set_sync_factor; clk_accum carries the fraction and overshoot the excess from
// one slice or call to the next.
void drivecpu_execute(drive_context_t *ctx, clk_t main_clk)
{
    drivecpu_wake_up(ctx);
    // A main_clk at or before last_clk gives 0 cycles; the plain unsigned difference would wrap to
    // a huge count.
    clk_t cycles = main_clk > ctx->last_clk ? main_clk - ctx->last_clk : 0;
    DriveCpuEnv env{ctx};
    clk_t &clk = *ctx->clk_ptr;
    while (cycles > 0) {
        // 4096 is the highest index of the conversion tables, so longer spans are cut into slices.
        const clk_t n = cycles > 4096 ? 4096 : cycles;
        cycles -= n;
        clk_t stop = clk + ctx->clk_conv_table[n] - ctx->overshoot;
        ctx->clk_accum += ctx->clk_mod_table[n];
        // Both addends are at most 0xffff, so one carry is enough to bring the fraction back into
        // range. With a factor of 66000 and slices of 100, each adds 46400: the second reaches
        // 92800, leaves 27264 and yields one extra drive cycle.
        if (ctx->clk_accum > 0xffff) {
            ctx->clk_accum -= 0x10000;
            stop++;
        }
        // A drive far ahead (stop before its clock) runs nothing.
        if (static_cast<int32_t>(stop - clk) > 0) {
            DriveStop until{&clk, stop};
            cpu6502_run(env, until);
        }
        // Also correct when nothing ran. With an overshoot of 10 and a slice worth 4 cycles, stop
        // lies 6 before the clock, the signed test skips the run, and 6 remains to be paid back.
        ctx->overshoot = clk - stop;
    }
    ctx->last_clk = main_clk;
}

void drivecpu_prevent_clk_overflow(drive_context_t *ctx, clk_t amount)
{
    if (amount != 0) {
        if (ctx->drive_ptr->enable) {
            if (ctx->last_clk < amount) {
                for (drive_context_t &other : drive_context) {
                    if (other.drive_ptr != nullptr && other.drive_ptr->enable) {
                        drivecpu_execute(&other, maincpu_clk + amount);
                    }
                }
            }
            // last_clk has to move down with the main clock; if it stayed high, drivecpu_execute
            // would see no cycles to run until the main clock had passed it again.
            ctx->last_clk -= amount;
        } else {
            // A disabled drive has no time to make up, so it is simply aligned with the main
            // clock.
            ctx->last_clk = maincpu_clk;
        }
    }
    clk_guard_prevent_overflow(&ctx->clk_guard);
}

// The factor is drive cycles per main cycle in 16.16 fixed point: 0x10000 is one to one, 0x20000
// twice as fast. It must stay below 0x100000, or the product for i = 4096 no longer fits in 32
// bits.
void drivecpu_set_sync_factor(drive_context_t *ctx, unsigned int factor)
{
    for (uint32_t i = 0; i <= 4096; i++) {
        const uint32_t product = i * factor;
        ctx->clk_conv_table[i] = product >> 16;
        ctx->clk_mod_table[i] = product & 0xffff;
    }
}

void drivecpu_set_bank_base(drive_context_t *ctx) { compute_window(ctx, ctx->cpu_regs.pc & 0xffff); }

BYTE drivecpu_read(drive_context_t *ctx, WORD addr) { return bank_read(ctx, addr); }
void drivecpu_store(drive_context_t *ctx, WORD addr, BYTE value) { bank_store(ctx, addr, value); }

// Copies whole tables into the active ones, so accesses pay no extra test for watchpoints. A
// change made to the watch or nowatch tables takes effect only after the next copy.
void drivecpu_toggle_watchpoints(drive_context_t *ctx, int flag)
{
    if (flag) {
        std::memcpy(ctx->read_func, ctx->read_func_watch, sizeof ctx->read_func);
        std::memcpy(ctx->store_func, ctx->store_func_watch, sizeof ctx->store_func);
    } else {
        std::memcpy(ctx->read_func, ctx->read_func_nowatch, sizeof ctx->read_func);
        std::memcpy(ctx->store_func, ctx->store_func_nowatch, sizeof ctx->store_func);
    }
}

void drivecpu_jam(drive_context_t *ctx)
{
    const unsigned int pc = ctx->cpu_regs.pc & 0xffff;
    const int answer = drivecpu_hooks.jam_dialog != nullptr
                           ? drivecpu_hooks.jam_dialog("%s CPU: JAM at $%04X  ",
                                                       type_name(ctx->drive_ptr->type), pc)
                           : 1;
    switch (answer) {
    case 0:
    case 1:
        ctx->cpu_regs.pc = 0xeaa0;
        // The pc was changed outside the interpreter, so the window must be computed again; the
        // old one may belong to other memory.
        drivecpu_set_bank_base(ctx);
        // Answers 0 and 1 both reset the main processor; only 1 also puts its memory into the
        // power-up state first.
        if (answer == 1 && drivecpu_hooks.mem_powerup != nullptr) {
            drivecpu_hooks.mem_powerup();
        }
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        break;
    case 2:
        if (cpu_monitor_hooks.set_hook_memspace != nullptr) {
            cpu_monitor_hooks.set_hook_memspace(ctx->monspace);
        }
        if (cpu_monitor_hooks.enter != nullptr) {
            cpu_monitor_hooks.enter(pc);
        }
        break;
    // The pc stays on the jammed opcode, but the clock must advance, or the run would never reach
    // its stop.
    default:
        *ctx->clk_ptr += 1;
        break;
    }
}

namespace {

// The result also steers the snapshot code: 0 means no RAM is stored, and 0x1100 marks the types
// with the extra tail. Both snapshot functions compare against that value, so it must change in
// all places together.
size_t ram_block_size(int type)
{
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_1571:
    case DRIVE_TYPE_2031:
        return 0x800;
    case DRIVE_TYPE_1581:
        return 0x2000;
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_2040:
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        return 0x1100;
    default:
        return 0;
    }
}

// The IEEE-488 types also use $1100-$11FF (shared RAM at $5000): saved after
// the block, and read only when present.
constexpr size_t ieee_tail = 0x100;

}  // namespace

// The order of the fields is the module's format and must match drivecpu_snapshot_read_module. The
// chain stops at the first failed write, yet the module is closed in either case.
int drivecpu_snapshot_write_module(drive_context_t *ctx, snapshot_t *s)
{
    snapshot_module_t *m = snapshot_module_create(s, ctx->snap_module_name, SNAP_MAJOR, SNAP_MINOR);
    if (m == nullptr) {
        return -1;
    }
    const cpu_regs_t &r = ctx->cpu_regs;
    const size_t ram = ram_block_size(ctx->drive_ptr->type);
    const bool ok =
        snapshot_module_write_dword(m, *ctx->clk_ptr) == 0 && snapshot_module_write_byte(m, r.a) == 0 &&
        snapshot_module_write_byte(m, r.x) == 0 && snapshot_module_write_byte(m, r.y) == 0 &&
        snapshot_module_write_byte(m, r.sp) == 0 &&
        snapshot_module_write_word(m, static_cast<WORD>(r.pc)) == 0 &&
        snapshot_module_write_byte(m, cpu_status_byte(r)) == 0 &&
        snapshot_module_write_dword(m, ctx->last_opcode_info) == 0 &&
        snapshot_module_write_dword(m, ctx->last_clk) == 0 &&
        snapshot_module_write_dword(m, ctx->clk_accum) == 0 &&
        snapshot_module_write_dword(m, ctx->overshoot) == 0 &&
        interrupt_write_snapshot(&ctx->int_status, m) == 0 &&
        (ram == 0 || snapshot_module_write_byte_array(m, ctx->drive_ram, ram) == 0) &&
        (ram != 0x1100 || snapshot_module_write_byte_array(m, ctx->drive_ram + ram, ieee_tail) == 0);
    const int closed = snapshot_module_close(m);
    return ok && closed == 0 ? 0 : -1;
}

// The drive type must be set before this call, because the RAM size is derived from it and not
// stored in the module.
int drivecpu_snapshot_read_module(drive_context_t *ctx, snapshot_t *s)
{
    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *m = snapshot_module_open(s, ctx->snap_module_name, &major, &minor);
    if (m == nullptr) {
        return -1;
    }
    cpu_regs_t &r = ctx->cpu_regs;
    DWORD clk = 0, info = 0, last = 0, accum = 0, over = 0;
    WORD pc = 0;
    BYTE status = 0;
    bool ok = snapshot_module_read_dword(m, &clk) == 0 && snapshot_module_read_byte(m, &r.a) == 0 &&
              snapshot_module_read_byte(m, &r.x) == 0 && snapshot_module_read_byte(m, &r.y) == 0 &&
              snapshot_module_read_byte(m, &r.sp) == 0 && snapshot_module_read_word(m, &pc) == 0 &&
              snapshot_module_read_byte(m, &status) == 0 &&
              snapshot_module_read_dword(m, &info) == 0 && snapshot_module_read_dword(m, &last) == 0 &&
              snapshot_module_read_dword(m, &accum) == 0 && snapshot_module_read_dword(m, &over) == 0;
    if (ok) {
        *ctx->clk_ptr = clk;
        r.pc = pc;
        cpu_regs_set_status(r, status);
        ctx->last_opcode_info = info;
        ctx->last_clk = last;
        // Keeps the fraction within 16 bits, as the single carry in drivecpu_execute requires.
        ctx->clk_accum = accum & 0xffff;
        ctx->overshoot = over;
        log_message(ctx->drive_ptr->log, "RESET (For undump).");
        interrupt_cpu_status_init(&ctx->int_status, DRIVE_NUM_INT_SOURCES, &ctx->last_opcode_info,
                                  ctx->clk_ptr);
        // The chips are reset before the interrupt state is read, so that the resets cannot
        // disturb the restored state.
        via1d_reset(ctx);
        via2d_reset(ctx);
        cia1571_reset(ctx);
        cia1581_reset(ctx);
        wd1770_reset(ctx);
        riot1d_reset(ctx);
        riot2d_reset(ctx);
        const size_t ram = ram_block_size(ctx->drive_ptr->type);
        ok = interrupt_read_snapshot(&ctx->int_status, m) == 0 &&
             (ram == 0 || snapshot_module_read_byte_array(m, ctx->drive_ram, ram) == 0);
        if (ok && ram == 0x1100) {
            // The result is ignored on purpose: a module that ends after the $1100 bytes is still
            // accepted.
            snapshot_module_read_byte_array(m, ctx->drive_ram + ram, ieee_tail);
        }
        // Bank base and limit are not part of the module, so they are derived from the restored
        // pc.
        drivecpu_set_bank_base(ctx);
    }
    const int closed = snapshot_module_close(m);
    return ok && closed == 0 ? 0 : -1;
}
