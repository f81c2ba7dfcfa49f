// Alarms: callbacks due at an absolute value of a processor's cycle clock.
//
// Each processor owns one alarm context. Its loop calls alarm_context_dispatch
// before every instruction; an alarm runs at the first instruction boundary at
// or after its clock and is told how late it runs. The pending alarms sit in a
// flat unsorted table with a cached earliest entry, so setting, moving and
// removing are constant-time unless the earliest entry changes (one scan).
#pragma once

#include <cstdint>

#include "core/types.h"

inline constexpr unsigned int ALARM_CONTEXT_MAX_PENDING_ALARMS = 256;

// Called with the cycles between the alarm's clock and the clock it runs at,
// and the data given at alarm_init/alarm_new (usually the owning chip).
// It must unset its alarm or set it again, else the dispatch calls it again.
using alarm_callback_t = void (*)(clk_t offset, void *data);

struct alarm_t;

struct alarm_pending_t {
    alarm_t *alarm;
    clk_t clk;
};

struct alarm_context_t {
    char *name;
    alarm_t *alarms;  // every alarm of this context, newest first
    alarm_pending_t pending_alarms[ALARM_CONTEXT_MAX_PENDING_ALARMS];
    uint32_t num_pending_alarms;
    clk_t next_pending_alarm_clk;  // CLOCK_NEVER when none is pending
    int32_t next_pending_alarm_idx;  // -1 when none is pending
};

struct alarm_t {
    char *name;
    alarm_context_t *context;
    alarm_callback_t callback;
    void *data;  // passed to the callback
    int32_t pending_idx;  // -1 when not pending
    alarm_t *next;
    alarm_t *prev;
    bool allocated;  // made by alarm_new, so alarm_destroy frees the record
};

// Contexts. _new/_destroy are for heap contexts only; destroying one destroys
// its alarms (records made by alarm_new are freed, caller-owned records are
// only unlinked).
void alarm_context_init(alarm_context_t *context, const char *name);
alarm_context_t *alarm_context_new(const char *name);
void alarm_context_destroy(alarm_context_t *context);

// Alarms. The record of alarm_init belongs to the caller (usually static).
void alarm_init(alarm_t *alarm, alarm_context_t *context, const char *name,
                alarm_callback_t callback, void *data);
alarm_t *alarm_new(alarm_context_t *context, const char *name, alarm_callback_t callback,
                   void *data);
void alarm_destroy(alarm_t *alarm);

// Rescans the pending table for the earliest entry (ties: highest index).
void alarm_context_update_next_pending(alarm_context_t *context);

// Logs the refusal of a 257th pending alarm.
void alarm_log_too_many();

// direction > 0 adds amount to every pending clock, < 0 subtracts it, 0 does
// nothing. Entries at CLOCK_NEVER stay there; an empty context stays empty.
// The next alarm stays next while it is still among the earliest, so alarms
// due in the same cycle keep their order.
void alarm_context_time_warp(alarm_context_t *context, clk_t amount, int direction);

inline bool alarm_is_pending(const alarm_t *alarm) { return alarm->pending_idx >= 0; }

// Schedules the alarm at clk, or moves it there when already pending. With
// 256 alarms pending a new one is refused (logged).
inline void alarm_set(alarm_t *alarm, clk_t clk) {
    alarm_context_t *context = alarm->context;
    int32_t idx = alarm->pending_idx;

    if (idx < 0) {
        uint32_t n = context->num_pending_alarms;
        if (n >= ALARM_CONTEXT_MAX_PENDING_ALARMS) {
            alarm_log_too_many();
            return;
        }
        context->pending_alarms[n].alarm = alarm;
        context->pending_alarms[n].clk = clk;
        context->num_pending_alarms = n + 1;
        alarm->pending_idx = static_cast<int32_t>(n);
        if (clk < context->next_pending_alarm_clk) {
            context->next_pending_alarm_clk = clk;
            context->next_pending_alarm_idx = static_cast<int32_t>(n);
        }
    } else {
        context->pending_alarms[idx].clk = clk;
        if (idx == context->next_pending_alarm_idx) {
            alarm_context_update_next_pending(context);
        } else if (clk < context->next_pending_alarm_clk) {
            // Strictly below every other entry: the scan would pick it.
            context->next_pending_alarm_clk = clk;
            context->next_pending_alarm_idx = idx;
        }
    }
}

// Removes a pending alarm; nothing happens when it is not pending.
inline void alarm_unset(alarm_t *alarm) {
    int32_t idx = alarm->pending_idx;
    if (idx < 0) {
        return;
    }
    alarm_context_t *context = alarm->context;
    uint32_t last = context->num_pending_alarms - 1;

    if (last == 0) {
        context->num_pending_alarms = 0;
        context->next_pending_alarm_clk = CLOCK_NEVER;
        context->next_pending_alarm_idx = -1;
    } else {
        context->num_pending_alarms = last;
        bool moved_was_next = false;
        if (static_cast<uint32_t>(idx) != last) {
            context->pending_alarms[idx] = context->pending_alarms[last];
            context->pending_alarms[idx].alarm->pending_idx = idx;
            moved_was_next = context->next_pending_alarm_idx == static_cast<int32_t>(last);
        }
        if (context->next_pending_alarm_idx == idx) {
            alarm_context_update_next_pending(context);
        } else if (moved_was_next) {
            context->next_pending_alarm_idx = idx;
        }
    }
    alarm->pending_idx = -1;
}

inline clk_t alarm_context_next_pending_clk(const alarm_context_t *context) {
    return context->next_pending_alarm_clk;
}

// Runs every alarm due at the clock. The clock is read afresh on every turn,
// since callbacks may advance it (stolen cycles) or shift it (clock guard).
// Costs one comparison when nothing is due.
inline void alarm_context_dispatch(alarm_context_t *context, clk_t &clk) {
    while (clk >= context->next_pending_alarm_clk) {
        int32_t idx = context->next_pending_alarm_idx;
        if (idx < 0) {
            break;
        }
        alarm_t *alarm = context->pending_alarms[idx].alarm;
        alarm->callback(clk - context->next_pending_alarm_clk, alarm->data);
    }
}
