// Clock-overflow guard.
#include "core/clkguard.h"

#include "core/util.h"

// Moves a clock back once it reaches its limit, then passes the amount to the registered callbacks
// so that they can shift their own clock values alike.
void clk_guard_init(clk_guard_t *guard, clk_t *clk, clk_t max_value) {
    guard->clk = clk;
    guard->clk_base = 0;
    guard->clk_max_value = max_value;
    guard->callbacks = nullptr;
}

void clk_guard_set_clk_base(clk_guard_t *guard, clk_t base) {
    guard->clk_base = base;
}

void clk_guard_add_callback(clk_guard_t *guard, clk_guard_callback_func_t callback, void *data) {
    auto *node = static_cast<clk_guard_callback_t *>(xmalloc(sizeof(clk_guard_callback_t)));
    node->callback = callback;
    node->data = data;
    node->next = guard->callbacks;
    guard->callbacks = node;
}

clk_t clk_guard_prevent_overflow(clk_guard_t *guard) {
    if (*guard->clk < guard->clk_max_value) {
        return 0;
    }
    clk_t amount = guard->clk_max_value - 0xfffff;
    if (guard->clk_base != 0) {
        // Keeps the clock's remainder modulo the base: with base 1000, 4292870144 is cut to
        // 4292870000.
        amount = guard->clk_base * (amount / guard->clk_base);
    }
    *guard->clk -= amount;
    // The clock is already shifted when the callbacks run.
    for (clk_guard_callback_t *node = guard->callbacks; node != nullptr; node = node->next) {
        node->callback(amount, node->data);
    }
    return amount;
}
