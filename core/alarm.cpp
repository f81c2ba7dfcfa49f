// Alarm scheduler.
#include "core/alarm.h"

#include <cstdlib>

#include "core/log.h"
#include "core/util.h"

// Keeps each context's list of alarms and does the scans of its pending table; the inline
// functions of the header set, unset and dispatch. An alarm joins the head of the list when
// initialised, stays there whether pending or not, and leaves it through alarm_destroy. Its
// pending_idx ties the record to a slot of the table. The cached clock and index must always agree
// with that table, because dispatch looks at the cache alone.
void alarm_context_init(alarm_context_t *context, const char *name) {
    context->name = stralloc(name);
    context->alarms = nullptr;
    context->num_pending_alarms = 0;
    context->next_pending_alarm_clk = CLOCK_NEVER;
    context->next_pending_alarm_idx = -1;
}

alarm_context_t *alarm_context_new(const char *name) {
    auto *context = static_cast<alarm_context_t *>(xmalloc(sizeof(alarm_context_t)));
    alarm_context_init(context, name);
    return context;
}

void alarm_context_destroy(alarm_context_t *context) {
    // alarm_destroy moves the head to the next alarm, so the head is read afresh on each turn and
    // never through a freed record.
    while (context->alarms != nullptr) {
        alarm_destroy(context->alarms);
    }
    free(context->name);
    free(context);
}

void alarm_init(alarm_t *alarm, alarm_context_t *context, const char *name,
                alarm_callback_t callback, void *data) {
    alarm->name = stralloc(name);
    alarm->context = context;
    alarm->callback = callback;
    alarm->data = data;
    // Must be negative before the first alarm_set, which would otherwise overwrite a slot instead
    // of appending one.
    alarm->pending_idx = -1;
    alarm->allocated = false;
    alarm->prev = nullptr;
    alarm->next = context->alarms;
    if (context->alarms != nullptr) {
        context->alarms->prev = alarm;
    }
    context->alarms = alarm;
}

alarm_t *alarm_new(alarm_context_t *context, const char *name, alarm_callback_t callback,
                   void *data) {
    auto *alarm = static_cast<alarm_t *>(xmalloc(sizeof(alarm_t)));
    alarm_init(alarm, context, name, callback, data);
    // Set after alarm_init, which clears it.
    alarm->allocated = true;
    return alarm;
}

// Unsets and unlinks the alarm and frees its name; the record itself only
// when alarm_new made it.
void alarm_destroy(alarm_t *alarm) {
    // Comes first, while the context is still known; the pending table would otherwise keep a
    // pointer to a dead record.
    alarm_unset(alarm);
    alarm_context_t *context = alarm->context;
    if (alarm->prev != nullptr) {
        alarm->prev->next = alarm->next;
    } else if (context != nullptr && context->alarms == alarm) {
        context->alarms = alarm->next;
    }
    if (alarm->next != nullptr) {
        alarm->next->prev = alarm->prev;
    }
    free(alarm->name);
    if (alarm->allocated) {
        free(alarm);
        return;
    }
    // With its links and context null, a caller-owned record can be destroyed again without
    // effect.
    alarm->name = nullptr;
    alarm->context = nullptr;
    alarm->next = nullptr;
    alarm->prev = nullptr;
}

void alarm_context_update_next_pending(alarm_context_t *context) {
    clk_t min_clk = CLOCK_NEVER;
    int32_t min_idx = -1;
    for (uint32_t i = 0; i < context->num_pending_alarms; i++) {
        // With <= a later equal entry wins: clocks 50, 20, 20 give index 2. It also gives an index
        // when every entry is at CLOCK_NEVER.
        if (context->pending_alarms[i].clk <= min_clk) {
            min_clk = context->pending_alarms[i].clk;
            min_idx = static_cast<int32_t>(i);
        }
    }
    context->next_pending_alarm_clk = min_clk;
    context->next_pending_alarm_idx = min_idx;
}

void alarm_log_too_many() {
    log_error(LOG_DEFAULT, "alarm_set(): Too many alarms set!");
}

void alarm_context_time_warp(alarm_context_t *context, clk_t amount, int direction) {
    if (direction == 0) {
        return;
    }
    for (uint32_t i = 0; i < context->num_pending_alarms; i++) {
        clk_t &clk = context->pending_alarms[i].clk;
        if (clk == CLOCK_NEVER) {
            continue;
        }
        clk = direction > 0 ? clk + amount : clk - amount;
    }
    // A fresh scan would pick the highest index among equal clocks and could
    // swap two alarms due in the same cycle; keep the next one if it is
    // still earliest (a shift that wrapped an entry may have changed that).
    const int32_t next_idx = context->next_pending_alarm_idx;
    alarm_context_update_next_pending(context);
    if (next_idx >= 0 &&
        context->pending_alarms[next_idx].clk == context->next_pending_alarm_clk) {
        context->next_pending_alarm_idx = next_idx;
    }
}
