// Channel 0 of the interval timer, driven by a thread and clock_nanosleep.
#include "frontend/dos/pit.h"
#include "frontend/dos/pit_internal.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "frontend/dos/dosirq.h"

namespace {

constexpr int64_t ns_per_second = 1000000000;
constexpr int64_t sleep_slice_ns = 10000000;  // how soon a re-timing is seen

struct pit_state_t {
    std::atomic<pit_callback_t> callback{nullptr};
    std::atomic<long> ticks{0};
    std::atomic<unsigned> generation{0};  // changes with every arming and disarming
    std::atomic<unsigned> epoch{0};  // the running thread's number; changes to stop it
    std::atomic<unsigned> tick_count{0};  // waiters block on it
    std::atomic<bool> fake{false};
    long fake_phase = 0;  // ticks since the last fake period ended
    std::thread *thread = nullptr;
    bool shutdown_registered = false;
    std::mutex wake_mutex;
    std::condition_variable wake;
};
pit_state_t pit;

static_assert(std::atomic<pit_callback_t>::is_always_lock_free);
static_assert(std::atomic<long>::is_always_lock_free);

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

void sleep_until_ns(int64_t when)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(when / ns_per_second);
    ts.tv_nsec = static_cast<long>(when % ns_per_second);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        // Interrupted: sleep on to the same deadline.
    }
}

// A series of absolute deadlines one period apart, exact to the nanosecond
// over any number of periods.
struct deadline_t {
    int64_t when;
    int64_t period;
    int64_t remainder_step;  // ticks * 1e9 mod PIT_CLOCK_HZ
    int64_t remainder = 0;

    deadline_t(int64_t start, long ticks)
        : when(start),
          period(pit_ticks_to_ns(ticks)),
          remainder_step(static_cast<int64_t>(ticks) * ns_per_second % PIT_CLOCK_HZ)
    {
        advance();
    }

    void advance()
    {
        when += period;
        remainder += remainder_step;
        if (remainder >= PIT_CLOCK_HZ) {
            remainder -= PIT_CLOCK_HZ;
            ++when;
        }
    }
};

// Wakes whoever waits for the next tick.
void signal_tick()
{
    pit.tick_count.fetch_add(1);
    pit.tick_count.notify_all();
}

bool armed_as(unsigned epoch, unsigned generation)
{
    return pit.epoch.load(std::memory_order_relaxed) == epoch
        && pit.generation.load(std::memory_order_relaxed) == generation
        && pit.callback.load(std::memory_order_relaxed) != nullptr;
}

void fire(unsigned epoch, unsigned generation)
{
    dosirq_run_handler([epoch, generation] {
        // Checked under the lock: disarming takes it, so nothing fires after.
        if (armed_as(epoch, generation)) {
            pit.callback.load(std::memory_order_relaxed)();
        }
    });
    signal_tick();
}

void thread_main(unsigned epoch)
{
    for (;;) {
        unsigned generation;
        long ticks;
        {
            std::unique_lock<std::mutex> lock(pit.wake_mutex);
            pit.wake.wait(lock, [epoch] {
                return pit.epoch.load() != epoch || pit.callback.load() != nullptr;
            });
            if (pit.epoch.load() != epoch) {
                return;
            }
            generation = pit.generation.load();
            ticks = pit.ticks.load();
        }
        deadline_t deadline(now_ns(), ticks);
        while (armed_as(epoch, generation)) {
            int64_t now = now_ns();
            if (now < deadline.when) {
                int64_t slice_end = now + sleep_slice_ns;
                sleep_until_ns(deadline.when < slice_end ? deadline.when : slice_end);
                continue;
            }
            fire(epoch, generation);
            deadline.advance();
            now = now_ns();
            while (deadline.when <= now) {
                deadline.advance();  // ticks lost while the handler could not run
            }
        }
    }
}

// Changes the arming; on the main flow with interrupts masked, so that the
// timer thread sees the old or the new arming, never a mix.
void set_arming(pit_callback_t callback, long ticks)
{
    int was_enabled = disable();
    {
        std::lock_guard<std::mutex> lock(pit.wake_mutex);
        pit.callback.store(callback);
        pit.ticks.store(ticks);
        pit.generation.fetch_add(1);
        pit.fake_phase = 0;
    }
    pit.wake.notify_all();
    if (was_enabled) {
        enable();
    }
    if (callback == nullptr) {
        signal_tick();  // nothing comes any more: release the waiters
    }
}

void stop_thread()
{
    if (pit.thread == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pit.wake_mutex);
        pit.epoch.fetch_add(1);
    }
    pit.wake.notify_all();
    // The thread may wait for the IRQ lock: joining while holding it, or from
    // the thread itself, would never end.
    if (std::this_thread::get_id() == pit.thread->get_id() || dosirq_lock_held()) {
        pit.thread->detach();
    } else {
        pit.thread->join();
    }
    delete pit.thread;
    pit.thread = nullptr;
}

void shutdown_at_exit()
{
    stop_thread();
}

void start_thread()
{
    if (pit.thread != nullptr || pit.fake.load()) {
        return;
    }
    pit.thread = new std::thread(thread_main, pit.epoch.load());
    if (!pit.shutdown_registered) {
        pit.shutdown_registered = true;
        std::atexit(shutdown_at_exit);
    }
}

}  // namespace

unsigned pit_tick_count()
{
    return pit.tick_count.load();
}

void pit_wait_tick(unsigned seen)
{
    if (pit.callback.load() == nullptr) {
        return;
    }
    pit.tick_count.wait(seen);
}

int64_t pit_ticks_to_ns(long ticks)
{
    return static_cast<int64_t>(ticks) * ns_per_second / PIT_CLOCK_HZ;
}

int pit_install(pit_callback_t callback, long ticks)
{
    if (callback == nullptr || ticks < 1) {
        return -1;
    }
    set_arming(callback, ticks);
    start_thread();
    return 0;
}

void pit_remove()
{
    set_arming(nullptr, 0);
}

long pit_period()
{
    return pit.callback.load() != nullptr ? pit.ticks.load() : 0;
}

void pit_use_fake(int on)
{
    if (on) {
        pit.fake.store(true);
        stop_thread();
    } else {
        pit.fake.store(false);
        if (pit.callback.load() != nullptr) {
            start_thread();
        }
    }
    std::lock_guard<std::mutex> lock(pit.wake_mutex);
    pit.fake_phase = 0;
}

void pit_fake_advance(long ticks)
{
    if (!pit.fake.load() || ticks <= 0) {
        return;
    }
    // Period by period, so that a callback that re-times the timer gets the
    // rest of the advance counted in its new period.
    while (ticks > 0 && pit.callback.load() != nullptr) {
        long to_next = pit.ticks.load() - pit.fake_phase;
        if (ticks < to_next) {
            pit.fake_phase += ticks;
            break;
        }
        ticks -= to_next;
        pit.fake_phase = 0;
        dosirq_run_handler([] {
            if (pit_callback_t callback = pit.callback.load()) {
                callback();
            }
        });
        signal_tick();
    }
}

void pit_reset_for_tests()
{
    pit_remove();
    stop_thread();
    pit.fake.store(false);
    pit.fake_phase = 0;
}
