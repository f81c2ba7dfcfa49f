// The chip-independent parts of the VIA core: the lazy T1 and the clock shift.
#include "drive/viacore.h"

void via_t1_update(via_context_t &v, clk_t r)
{
    v.pb7x = 0;
    v.pb7xx = 0;
    if (v.tau < r) {
        const clk_t period = static_cast<clk_t>(v.tal) + 2;
        const clk_t d = r - v.tau;
        const clk_t n = (static_cast<clk_t>(v.tal) + d + 1) / period;
        if (!(v.via[VIA_ACR] & 0x40)) {
            if (static_cast<long long>(n) - v.pb7sx > 1 || v.pb7 == 0) {
                v.pb7o = 1;
                v.pb7sx = 0;
            }
        }
        v.pb7 ^= static_cast<int>(n & 1);
        const clk_t m = (d - 1) % period;
        v.tau = static_cast<clk_t>(v.tal) + r + 1 - m;
        if (m == 0) {
            v.pb7xx = 1;
        }
    }
    if (v.tau == r) {
        v.pb7x = 1;
    }
}

WORD via_t1_value(const via_context_t &v, clk_t t)
{
    if (t < v.tau + 1) {
        return static_cast<WORD>(v.tau - t - 1);
    }
    const clk_t period = static_cast<clk_t>(v.tal) + 2;
    return static_cast<WORD>(static_cast<clk_t>(v.tal) - (t - v.tau - 1) % period);
}

void via_clk_shift(via_context_t &v, clk_t clk, clk_t amount)
{
    // tau is moved to the next underflow first: a free-running T1 leaves it
    // far behind, and only its distance within one period survives the shift.
    via_t1_update(v, clk + amount);
    v.tau -= amount;
    v.tbu = clk + ((v.tbu - clk - amount) & 0xffff);
    if (v.tai != 0) {
        v.tai -= amount;
    }
    if (v.tbi != 0) {
        v.tbi -= amount;
    }
    v.read_clk = v.read_clk < amount ? 0 : v.read_clk - amount;
}
