// Interrupt context of the DOS stand-in.
//
// The handlers that run in interrupt context on DOS (keyboard, frame timer,
// Sound Blaster, mouse) are called here from threads of this layer, each
// while holding the one process-wide IRQ lock, with a thread-local flag that
// marks handler context. On the main flow disable() takes the lock and
// enable() releases it; inside a handler both do nothing. Never call Allegro,
// block or busy-wait while holding the lock. Every word shared with a handler
// is a std::atomic.
#pragma once

#include <cstddef>
#include <utility>

// Masks interrupts: takes the IRQ lock unless this thread holds it already.
// Like the interrupt flag there is no nesting count. Returns 1 when
// interrupts were enabled before, else 0 (also inside a handler).
int disable();
// Unmasks interrupts: releases the IRQ lock when this thread holds it.
// Returns 1 when interrupts were enabled before, else 0.
int enable();

// 1 inside a handler.
int dosirq_in_handler();
// 1 while this thread holds the IRQ lock (through disable() or as a handler).
int dosirq_lock_held();

// Handler entry and exit: take the IRQ lock and mark handler context. A
// thread that already holds the lock (a handler calling another, or a test
// firing a handler between disable() and enable()) only gets the mark.
// Returns what dosirq_handler_leave needs.
int dosirq_handler_enter();
void dosirq_handler_leave(int token);

// Runs fn() as an interrupt handler.
template <class Fn>
void dosirq_run_handler(Fn &&fn)
{
    int token = dosirq_handler_enter();
    std::forward<Fn>(fn)();
    dosirq_handler_leave(token);
}

// Locking memory against paging: nothing is paged out here.
inline int dosirq_lock_data(const void *, size_t)
{
    return 0;
}
inline int dosirq_lock_code(const void *, size_t)
{
    return 0;
}
