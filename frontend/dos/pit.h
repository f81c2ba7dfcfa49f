// The programmable interval timer of the DOS stand-in: channel 0 calls one
// handler periodically, from a thread of its own, as an interrupt handler
// (under the IRQ lock, see dosirq.h). The period is given in ticks of the
// 1193181 Hz input clock. Deadlines are absolute, so the periods do not drift;
// periods missed while the handler could not run (interrupts masked, process
// stopped) are lost, as with the real chip, and the next tick comes on time.
//
// Tests switch to a fake timer that fires only when they advance it.
#pragma once

#include <cstdint>

inline constexpr long PIT_CLOCK_HZ = 1193181;

using pit_callback_t = void (*)();

// Arms the timer: callback every ticks input clocks, the first period starting
// now. Arming again (with any callback) re-times it from now. 0, or -1 for a
// null callback or ticks below 1.
int pit_install(pit_callback_t callback, long ticks);
// Disarms the timer. On return the callback is not running (unless this is
// called from it) and is not called again.
void pit_remove();
// The armed period in ticks, 0 when disarmed.
long pit_period();
// Number of periods completed so far (wrapping); it changes after every call
// of the callback, also of the fake timer's.
unsigned pit_tick_count();
// Blocks until the tick count differs from seen (read before the caller
// checked what the callback changes, so that no tick is lost). Returns at
// once while the timer is disarmed; disarming releases a waiter.
void pit_wait_tick(unsigned seen);

// Length of a period of ticks input clocks in nanoseconds (rounded down).
int64_t pit_ticks_to_ns(long ticks);

// Fake timer (on: 1): the thread stops; only pit_fake_advance fires.
void pit_use_fake(int on);
// Advances the fake timer by ticks input clocks, running the callback once for
// every period completed.
void pit_fake_advance(long ticks);
