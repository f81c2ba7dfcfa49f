// The drive processors: the 6502 interpreter compiled for a drive context,
// run in step with the C64's clock.
#pragma once

#include "c64/cpu6502core.h"
#include "core/types.h"

struct drive_context_t;
struct snapshot_t;

void drivecpu_setup_context(drive_context_t *ctx);
void drivecpu_init(drive_context_t *ctx);
void drivecpu_reset(drive_context_t *ctx, int type);
void drivecpu_reset_clk(drive_context_t *ctx);
void drivecpu_resync_clk(drive_context_t *ctx);
void drivecpu_wake_up(drive_context_t *ctx);
void drivecpu_sleep(drive_context_t *ctx);
// Runs the drive up to the main clock main_clk.
void drivecpu_execute(drive_context_t *ctx, clk_t main_clk);
void drivecpu_prevent_clk_overflow(drive_context_t *ctx, clk_t amount);
void drivecpu_set_sync_factor(drive_context_t *ctx, unsigned int factor);
void drivecpu_set_bank_base(drive_context_t *ctx);
BYTE drivecpu_read(drive_context_t *ctx, WORD addr);
void drivecpu_store(drive_context_t *ctx, WORD addr, BYTE value);
void drivecpu_toggle_watchpoints(drive_context_t *ctx, int flag);
void drivecpu_jam(drive_context_t *ctx);
int drivecpu_snapshot_write_module(drive_context_t *ctx, snapshot_t *s);
int drivecpu_snapshot_read_module(drive_context_t *ctx, snapshot_t *s);

// What the drive processors reach outside the drives; null entries are
// skipped (the JAM dialog then answers 1).
struct drivecpu_hooks_t {
    int (*jam_dialog)(const char *format, ...);
    void (*mem_powerup)();
    void (*job_trap)(drive_context_t *ctx);  // the 1581's job queue
};
extern drivecpu_hooks_t drivecpu_hooks;
