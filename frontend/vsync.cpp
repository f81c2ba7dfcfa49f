// Frame pacing against the interval timer of the DOS stand-in.
#include "frontend/vsync.h"
#include "frontend/vsync_internal.h"

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "c64/kbdbuf.h"
#include "c64/maincpu.h"
#include "core/clkguard.h"
#include "core/cmdline.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/pit.h"
#include "frontend/pcjoy.h"
#include "frontend/pckbd.h"
#include "frontend/statusbar.h"
#include "frontend/sysdep.h"
#include "sound/sound.h"
#include "video/vicii.h"

namespace {

// Frames skipped in a row at most, in automatic and in warp mode.
constexpr int max_skipped_frames = 10;

// Cycles per second divided by cycles per frame, about 50.12 frames per second.
constexpr double pal_refresh_rate = 985248.0 / 19656.0;
constexpr int pal_cycles_per_second = 985248;

// State used by the emulation side alone. What the timer handler touches is kept apart in the two
// atomics below, so these fields need no protection from it.
struct vsync_state_t {
    // Settings.
    int relative_speed = 100;
    // 0 lets the timer decide which frames are skipped; N above 0 draws one frame in N.
    int refresh_rate_setting = 0;
    int warp_mode = 0;

    void (*frame_callback)() = nullptr;
    double refresh_rate = pal_refresh_rate;
    int cycles_per_second = pal_cycles_per_second;
    int installed_limit = -1;  // -1: nothing armed yet, 0: no timer

    // Frames skipped since the last drawn one. It is compared with frames_due to tell whether the
    // emulation is ahead of the timer.
    int consecutive = 0;
    int skipped = 0;
    // Frames since the last measurement, without the one on which the next measurement is made.
    int counted = 0;
    // 1 while there is no valid starting point, so the next measurement only records time and
    // clock.
    int suspended = 1;
    double last_time = 0.0;
    clk_t last_clk = 0;
    double speed = -1.0;
    double fps = -1.0;
};
vsync_state_t vs;

// Shared with the timer handler: frames due since the last drawn frame, and
// the tick balance from the sound output (positive: ticks still to be added
// to frames due, negative: timer ticks still to be swallowed).
std::atomic<int> frames_due{0};
std::atomic<int> correction{0};

// The handler can interrupt the main code in the middle of an access. A lock inside the atomics
// could then be held by the very code that was interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

double wall_clock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The order has to follow the fields of vsync_hooks_t, since the values are assigned by position.
vsync_hooks_t default_hooks()
{
    return {sound_flush,     ui_display_speed,  pckbd_flush_commands, kbdbuf_flush, pcjoy_update,
            ui_set_warp_led, ui_update_pc_leds, wall_clock,           pit_wait_tick};
}

const resource_t vsync_resources[] = {
    {"Speed", RES_INTEGER, resource_value_t(100), &vs.relative_speed, vsync_set_relative_speed, 0},
    {"RefreshRate", RES_INTEGER, resource_value_t(0), &vs.refresh_rate_setting,
     vsync_set_refresh_rate, 0},
    {"WarpMode", RES_INTEGER, resource_value_t(0), &vs.warp_mode, vsync_set_warp_mode, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t vsync_options[] = {
    {"-speed", SET_RESOURCE, 1, nullptr, 0, "Speed", resource_value_t(), "<percent>",
     "Limit emulation speed to specified value"},
    {"-refresh", SET_RESOURCE, 1, nullptr, 0, "RefreshRate", resource_value_t(), "<value>",
     "Update every <value> frames (`0' for automatic)"},
    {"-warp", SET_RESOURCE, 0, nullptr, 0, "WarpMode", resource_value_t(1), nullptr,
     "Enable warp mode"},
    {"+warp", SET_RESOURCE, 0, nullptr, 0, "WarpMode", resource_value_t(0), nullptr,
     "Disable warp mode"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// The frame timer's period in PIT ticks for limit percent at rate frames per
// second; -1 when that is no period of at least one tick.
long timer_period(int limit, double rate)
{
    // Adding 0.5 before the cast rounds to the nearest tick. At 200 percent the divisor doubles,
    // so the period is half that of 100 percent.
    const double ticks = static_cast<double>(PIT_CLOCK_HZ) / ((limit / 100.0) * rate) + 0.5;
    // Written as a negated range so that NaN is refused too. A limit or rate of 0 makes the
    // quotient infinite, which fails the upper bound before the cast.
    if (!(ticks >= 1.0 && ticks <= static_cast<double>(INT_MAX))) {
        return -1;
    }
    return static_cast<long>(ticks);
}

// Arms the timer for a positive limit; on failure there is no timer, and
// "Speed" becomes 0.
void arm_timer(int limit)
{
    const long period = timer_period(limit, vs.refresh_rate);
    if (period < 0 || pit_install(vsync_timer_callback, period) < 0) {
        pit_remove();
        vs.installed_limit = 0;
        vs.relative_speed = 0;
        return;
    }
    vs.installed_limit = limit;
}

int effective_limit()
{
    // Warp comes first and means no timer. With "Speed" and "RefreshRate" both 0 the limit is 100,
    // because automatic skipping needs a timer to compare with.
    if (vs.warp_mode) {
        return 0;
    }
    if (vs.relative_speed != 0) {
        return vs.relative_speed;
    }
    return vs.refresh_rate_setting != 0 ? 0 : 100;
}

void update_timer()
{
    const int limit = effective_limit();
    // This runs on every frame. Reinstalling an unchanged timer each time would restart its
    // period.
    if (limit == vs.installed_limit) {
        return;
    }
    // Set before arm_timer, which replaces it with 0 when the timer cannot be installed.
    vs.installed_limit = limit;
    if (limit == 0) {
        pit_remove();
    } else {
        arm_timer(limit);
    }
}

// Read-modify-write of a word shared with the timer handler.
void masked_add(std::atomic<int> &word, int amount)
{
    // Interrupts are turned on again only if they were on before, so a caller that had them off
    // keeps them off.
    const int was_enabled = disable();
    word.fetch_add(amount, std::memory_order_relaxed);
    if (was_enabled) {
        enable();
    }
}

// Blocks tick by tick until frames due exceeds consecutive. The tick count
// is read before frames due, so a tick in between ends the pass at once.
void wait_for_timer()
{
    for (;;) {
        const unsigned seen = pit_tick_count();
        if (frames_due.load() > vs.consecutive) {
            return;
        }
        if (vsync_hooks.wait_pass != nullptr) {
            vsync_hooks.wait_pass(seen);
        }
    }
}

void draw_next()
{
    frames_due.store(0, std::memory_order_relaxed);
    vs.consecutive = 0;
}

// 1: skip the next frame, 0: draw it.
int decide_next_frame()
{
    const bool timer_armed = vs.installed_limit > 0;
    // True when at least as many frames were skipped as fell due. With 2 skipped and 3 due the
    // emulation is late and must not wait.
    const bool on_time = timer_armed && vs.consecutive >= frames_due.load(std::memory_order_relaxed);

    if (vs.warp_mode) {
        // Warp never waits: it skips 10 frames and draws the eleventh.
        if (vs.consecutive >= max_skipped_frames) {
            draw_next();
            return 0;
        }
        vs.consecutive++;
        return 1;
    }
    if (vs.refresh_rate_setting > 0) {
        if (on_time) {
            wait_for_timer();
        }
        // With a setting of 3, counts 0 and 1 are skipped and count 2 is drawn. frames_due is not
        // cleared by a skip, so skipped frames are paced as well.
        if (vs.consecutive < vs.refresh_rate_setting - 1) {
            vs.consecutive++;
            return 1;
        }
        draw_next();
        return 0;
    }
    // Ahead of the timer in automatic mode: wait for the next tick, then draw. When late, frames
    // are skipped instead, up to the limit below.
    if (on_time) {
        wait_for_timer();
        draw_next();
        return 0;
    }
    if (vs.consecutive >= max_skipped_frames) {
        draw_next();
        return 0;
    }
    vs.consecutive++;
    return 1;
}

void measure_speed()
{
    const double now = vsync_hooks.now != nullptr ? vsync_hooks.now() : wall_clock();
    const double elapsed = now - vs.last_time;
    // After a suspension only the starting point is set. The other tests prevent a division by
    // zero.
    if (!vs.suspended && elapsed > 0.0 && vs.cycles_per_second > 0) {
        const clk_t cycles = maincpu_clk - vs.last_clk;
        // The 1 is the closing frame. With 101 counted, 51 skipped and 2.04 seconds elapsed, the
        // rate is (102 - 51) / 2.04 = 25.
        vs.fps = (vs.counted + 1 - vs.skipped) / elapsed;
        vs.speed = static_cast<double>(cycles) / elapsed / vs.cycles_per_second * 100.0;
    }
    vs.last_time = now;
    vs.last_clk = maincpu_clk;
    vs.suspended = 0;
    vs.skipped = 0;
    vs.counted = 0;
    if (vsync_hooks.display_speed != nullptr) {
        vsync_hooks.display_speed(static_cast<float>(vs.speed), static_cast<float>(vs.fps),
                                  vs.warp_mode);
    }
}

}  // namespace

// Each entry is tested for null before its call, so a hook can be switched off singly. Without
// wait_pass the waiting loop spins.
vsync_hooks_t vsync_hooks = default_hooks();

int vsync_init_resources()
{
    return resources_register(vsync_resources);
}

int vsync_init_cmdline_options()
{
    return cmdline_register_options(vsync_options);
}

int vsync_set_relative_speed(resource_value_t value, intptr_t)
{
    const int speed = value.to_int();
    // 0 is accepted as no limit. Other values must give a usable period at the current refresh
    // rate; the timer itself follows on the next frame.
    if (speed < 0 || (speed > 0 && timer_period(speed, vs.refresh_rate) < 0)) {
        return -1;
    }
    vs.relative_speed = speed;
    return 0;
}

int vsync_set_refresh_rate(resource_value_t value, intptr_t)
{
    if (value.to_int() < 0) {
        return -1;
    }
    vs.refresh_rate_setting = value.to_int();
    return 0;
}

int vsync_set_warp_mode(resource_value_t value, intptr_t)
{
    vs.warp_mode = value.to_int();
    sound_set_warp_mode(vs.warp_mode);
    return 0;
}

void vsync_init(void (*frame_callback)())
{
    // The handler runs from the timer interrupt, so the counters it touches and its code are
    // locked before any timer is armed. The first frame arms it, as installed_limit is still -1.
    dosirq_lock_data(&frames_due, sizeof frames_due);
    dosirq_lock_data(&correction, sizeof correction);
    dosirq_lock_code(reinterpret_cast<const void *>(vsync_timer_callback), 256);
    vs.frame_callback = frame_callback;
    vs.suspended = 1;
    clk_guard_add_callback(&maincpu_clk_guard, vsync_clk_overflow_callback, nullptr);
    maincpu_hooks.vsync_suspend_speed_eval = vsync_suspend_speed_eval;
    vicii_set_vsync_function(vsync_do_vsync);
}

void vsync_set_machine_parameter(double refresh_rate, int cycles_per_second)
{
    vs.refresh_rate = refresh_rate;
    vs.cycles_per_second = cycles_per_second;
    // The period depends on the refresh rate, so a running timer is armed again with the same
    // limit. At -1 this is left to the first frame.
    if (vs.installed_limit > 0) {
        arm_timer(vs.installed_limit);
    } else if (vs.installed_limit == 0) {
        pit_remove();
    }
}

int vsync_do_vsync(int been_skipped)
{
    if (vs.frame_callback != nullptr) {
        vs.frame_callback();
    }
    if (sysdep_exit_requested()) {
        std::exit(0);
    }

    update_timer();

    if (been_skipped) {
        vs.skipped++;
    }

    // At most one owed tick is moved per frame, which spreads a correction out. Interrupts are off
    // so that the handler cannot run between the two changes.
    if (correction.load(std::memory_order_relaxed) > 0) {
        const int was_enabled = disable();
        correction.fetch_sub(1, std::memory_order_relaxed);
        frames_due.fetch_add(1, std::memory_order_relaxed);
        if (was_enabled) {
            enable();
        }
    }

    const int skip_next = decide_next_frame();

    if (vsync_hooks.sound_flush != nullptr) {
        // In warp mode the sound output's answer is dropped. Otherwise it joins the tick balance
        // and takes effect from later ticks and frames.
        if (vs.warp_mode) {
            vsync_hooks.sound_flush(0);
        } else {
            masked_add(correction, vsync_hooks.sound_flush(vs.relative_speed));
        }
    }

    // About two seconds of frames at full speed; slower emulation takes longer to get there.
    if (vs.counted >= 2.0 * vs.refresh_rate) {
        measure_speed();
    } else {
        vs.counted++;
    }

    if (vsync_hooks.keyboard_flush != nullptr) {
        vsync_hooks.keyboard_flush();
    }
    if (vsync_hooks.kbdbuf_flush != nullptr) {
        vsync_hooks.kbdbuf_flush();
    }
    if (vsync_hooks.joystick_update != nullptr) {
        vsync_hooks.joystick_update();
    }
    if (vsync_hooks.set_warp_led != nullptr) {
        vsync_hooks.set_warp_led(vs.warp_mode);
    }
    if (vsync_hooks.update_leds != nullptr) {
        vsync_hooks.update_leds();
    }

    return skip_next;
}

void vsync_suspend_speed_eval()
{
    vs.suspended = 1;
    vs.speed = -1.0;
    vs.fps = -1.0;
}

double vsync_get_speed()
{
    return vs.suspended ? -1.0 : vs.speed;
}

double vsync_get_fps()
{
    return vs.suspended ? -1.0 : vs.fps;
}

void vsync_timer_callback()
{
    // A negative balance swallows ticks: at -2 the next two only raise it to 0 and the third
    // counts as a frame due.
    if (correction.load(std::memory_order_relaxed) < 0) {
        correction.fetch_add(1, std::memory_order_relaxed);
    } else {
        frames_due.fetch_add(1, std::memory_order_relaxed);
    }
}

void vsync_clk_overflow_callback(clk_t amount, void *)
{
    // Shifts the stored clock by the amount taken off the CPU clock, so the cycle difference in
    // measure_speed stays right.
    vs.last_clk -= amount;
}

void vsync_reset_for_tests()
{
    // The timer goes before the counters are cleared, so no late tick lands in the fresh state.
    if (vs.installed_limit > 0) {
        pit_remove();
    }
    vs = vsync_state_t{};
    frames_due.store(0);
    correction.store(0);
    vsync_hooks = default_hooks();
}
