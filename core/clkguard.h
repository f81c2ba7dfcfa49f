// Clock-overflow guard: keeps a processor clock below a limit by subtracting
// a large amount from it and telling every holder of absolute clock values.
#pragma once

#include "core/types.h"

// The limit of every guard of this program.
inline constexpr clk_t CLK_GUARD_MAX_VALUE = 0xffefffffu;

using clk_guard_callback_func_t = void (*)(clk_t amount, void *data);

struct clk_guard_callback_t {
    clk_guard_callback_func_t callback;
    void *data;
    clk_guard_callback_t *next;
};

struct clk_guard_t {
    clk_t *clk;        // the guarded clock
    clk_t clk_base;    // the amount is a whole multiple of this (0: any amount)
    clk_t clk_max_value;
    clk_guard_callback_t *callbacks;  // newest first
};

void clk_guard_init(clk_guard_t *guard, clk_t *clk, clk_t max_value);
void clk_guard_set_clk_base(clk_guard_t *guard, clk_t base);
void clk_guard_add_callback(clk_guard_t *guard, clk_guard_callback_func_t callback, void *data);

// Once the clock has reached the limit, subtracts (limit - 0xfffff), rounded
// down to a multiple of the base, from it and calls every callback with that
// amount, newest first. Returns the amount, 0 when nothing happened.
clk_t clk_guard_prevent_overflow(clk_guard_t *guard);
