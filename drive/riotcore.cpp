// The chip-independent parts of the RIOT core: the lazy timer.
#include "drive/riotcore.h"

void riot_timer_switch(riot_context_t &r, clk_t t)
{
    if (t < r.timer_start) {
        return;
    }
    const clk_t p = static_cast<clk_t>(r.timer_prescaler);
    if ((t - r.timer_start) / p <= static_cast<clk_t>(r.timer_count)) {
        return;
    }
    // Past 0: from 0xff every cycle, 256 cycles a pass.
    r.timer_start += static_cast<clk_t>(r.timer_count + 1) * p;
    r.timer_count = 255;
    r.timer_prescaler = 1;
    r.timer_start += (t - r.timer_start) & ~static_cast<clk_t>(0xff);
}

BYTE riot_timer_value(riot_context_t &r, clk_t t)
{
    riot_timer_switch(r, t);
    const clk_t elapsed = t < r.timer_start ? 0 : t - r.timer_start;
    return static_cast<BYTE>(r.timer_count -
                             static_cast<int>(elapsed / static_cast<clk_t>(r.timer_prescaler)));
}
