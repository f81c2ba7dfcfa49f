// Interrupt context of the DOS stand-in: one lock for every handler.
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"

#include <mutex>

namespace {

std::mutex irq_lock;
// Lets a thread see its own ownership; locking the non-recursive mutex twice would deadlock.
thread_local bool lock_held = false;  // this thread owns irq_lock
thread_local int handler_depth = 0;

}  // namespace

int disable()
{
    // Returning 0 tells the caller not to call enable() afterwards, so an outer section keeps its
    // lock.
    if (handler_depth > 0 || lock_held) {
        return 0;
    }
    irq_lock.lock();
    lock_held = true;
    return 1;
}

int enable()
{
    if (handler_depth > 0) {
        return 0;
    }
    if (!lock_held) {
        return 1;
    }
    lock_held = false;
    irq_lock.unlock();
    return 0;
}

int dosirq_in_handler()
{
    return handler_depth > 0 ? 1 : 0;
}

int dosirq_lock_held()
{
    return lock_held ? 1 : 0;
}

int dosirq_handler_enter()
{
    int took_lock = 0;
    // The token records whether this entry took the lock, so a nested handler leaves it to the
    // outer one.
    if (!lock_held) {
        irq_lock.lock();
        lock_held = true;
        took_lock = 1;
    }
    ++handler_depth;
    return took_lock;
}

void dosirq_handler_leave(int token)
{
    --handler_depth;
    if (token) {
        lock_held = false;
        irq_lock.unlock();
    }
}

void dosirq_reset_for_tests()
{
    // Inside a handler the lock is left for dosirq_handler_leave to release.
    if (handler_depth == 0 && lock_held) {
        lock_held = false;
        irq_lock.unlock();
    }
}
