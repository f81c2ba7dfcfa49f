// The Tresk engine's output stage.

#include "sound/tresk/tresk_extfilt.h"

namespace {

// The mixer's output at rest with volume 15 (15 x $3000 below zero).
constexpr int32_t offset = 0x2d000;

}  // namespace

void tresk_extfilt_init(tresk_extfilt_t *x)
{
    tresk_extfilt_reset(x);
    x->w0lp = 104858;
    x->w0hp = 105;
    x->enabled = 1;
}

void tresk_extfilt_reset(tresk_extfilt_t *x)
{
    x->Vlp = 0;
    x->Vhp = 0;
    x->Vo = 0;
}

void tresk_extfilt_enable(tresk_extfilt_t *x, int flag)
{
    x->enabled = flag != 0;
}

void tresk_extfilt_clock(tresk_extfilt_t *x, int64_t n, int32_t in)
{
    // When off, the stage only removes the resting level, and clears its state so that switching
    // on starts from zero.
    if (!x->enabled) {
        x->Vlp = 0;
        x->Vhp = 0;
        x->Vo = in + offset;
        return;
    }
    int64_t lp = x->Vlp, hp = x->Vhp, out = x->Vo;
    while (n > 0) {
        // Factors are scaled by 2^20: eight cycles close about 0.8 of the low-pass gap, and more
        // than ten would overshoot the input.
        const int64_t step = n < 8 ? n : 8;
        const int64_t old_lp = lp;
        const int64_t old_hp = hp;
        lp += ((step * x->w0lp >> 8) * (in - old_lp)) >> 12;
        // Taken from the values before this step, so the output trails lp and hp by one step.
        out = old_lp - old_hp;
        hp += (step * x->w0hp * (old_lp - old_hp)) >> 20;
        n -= step;
    }
    x->Vlp = static_cast<int32_t>(lp);
    x->Vhp = static_cast<int32_t>(hp);
    x->Vo = static_cast<int32_t>(out);
}
