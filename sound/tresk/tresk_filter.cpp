// The Tresk engine's filter.

#include "sound/tresk/tresk_filter.h"

namespace {

// Filters and mixes the three voices. Register writes keep two derived factors current: the cutoff
// factor, looked up in a curve of 2048 entries, and the damping, from the resonance. Clocking
// splits the voices into a filtered and a direct sum and runs the first through two integrators;
// the output then joins the selected filter taps with the direct sum and applies the volume. The
// curve has to be built before the first reset, which already reads it.
void update_w0(tresk_filter_t *f)
{
    f->w0 = static_cast<int32_t>(f->f0[f->fc] * 6.283185307179586 * 1.048576);
}

void update_div_q(tresk_filter_t *f)
{
    // Resonance 0 gives 1448 and 15 gives 599: the higher the resonance, the less the band-pass is
    // damped.
    f->div_q = static_cast<int32_t>(1024.0 / (0.707 + f->res / 15.0));
}

// One cubic from (x1, y1) with slope k1 to (x2, y2) with slope k2, at every
// integer x of [x1, x2] by forward differences.
void fill_segment(int32_t *curve, double x1, double y1, double x2, double y2, double k1,
                  double k2)
{
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    // y = a x^3 + b x^2 + c x + d
    const double a = ((k1 + k2) - 2 * dy / dx) / (dx * dx);
    const double b = ((k2 - k1) / dx - 3 * (x1 + x2) * a) / 2;
    const double c = k1 - (3 * x1 * a + 2 * b) * x1;
    const double d = y1 - ((x1 * a + b) * x1 + c) * x1;
    double y = ((a * x1 + b) * x1 + c) * x1 + d;
    // First, second and constant third difference of the cubic at x1, so that the loop needs
    // additions only.
    double d1 = a * (3 * x1 * x1 + 3 * x1 + 1) + b * (2 * x1 + 1) + c;
    double d2 = a * (6 * x1 + 6) + 2 * b;
    const double d3 = 6 * a;
    for (int x = static_cast<int>(x1); x <= static_cast<int>(x2); x++) {
        curve[x] = static_cast<int32_t>(y);
        y += d1;
        d1 += d2;
        d2 += d3;
    }
}

void build_curve(int32_t *curve)
{
    constexpr int n = TRESK_FILTER_POINTS;
    double x[n], y[n], k[n];
    for (int i = 0; i < n; i++) {
        x[i] = tresk_filter_points[i][0];
        y[i] = tresk_filter_points[i][1];
    }
    for (int i = 1; i < n - 1; i++) {
        // An inner slope runs between both neighbours: at 640 it is (900 - 278) / (768 - 384),
        // about 1.62.
        k[i] = (y[i + 1] - y[i - 1]) / (x[i + 1] - x[i - 1]);
    }
    // The end slopes are chosen so that the curvature is zero at the outer points.
    k[0] = (3 * (y[1] - y[0]) / (x[1] - x[0]) - k[1]) / 2;
    k[n - 1] = (3 * (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]) - k[n - 2]) / 2;
    for (int i = 0; i < n - 1; i++) {
        fill_segment(curve, x[i], y[i], x[i + 1], y[i + 1], k[i], k[i + 1]);
    }
}

}  // namespace

void tresk_filter_init(tresk_filter_t *f)
{
    build_curve(f->f0);
    tresk_filter_reset(f);
    f->enabled = 1;
}

void tresk_filter_reset(tresk_filter_t *f)
{
    f->fc = 0;
    f->res = 0;
    f->filtex = 0;
    f->filt = 0;
    f->voice3off = 0;
    f->hp_bp_lp = 0;
    f->vol = 0;
    f->Vhp = 0;
    f->Vbp = 0;
    f->Vlp = 0;
    f->Vnf = 0;
    update_w0(f);
    update_div_q(f);
}

void tresk_filter_enable(tresk_filter_t *f, int flag)
{
    f->enabled = flag != 0;
}

void tresk_filter_write_fc_lo(tresk_filter_t *f, int value)
{
    f->fc = (f->fc & 0x7f8) | (value & 7);
    update_w0(f);
}

void tresk_filter_write_fc_hi(tresk_filter_t *f, int value)
{
    f->fc = ((value & 0xff) << 3) | (f->fc & 7);
    update_w0(f);
}

void tresk_filter_write_res_filt(tresk_filter_t *f, int value)
{
    f->res = (value >> 4) & 0x0f;
    f->filt = value & 7;
    f->filtex = (value >> 3) & 1;
    update_div_q(f);
}

void tresk_filter_write_mode_vol(tresk_filter_t *f, int value)
{
    f->voice3off = (value >> 7) & 1;
    f->hp_bp_lp = (value >> 4) & 7;
    f->vol = value & 0x0f;
}

void tresk_filter_clock(tresk_filter_t *f, int64_t n, int32_t s1, int32_t s2, int32_t s3)
{
    // Voice 3 is silenced only while it bypasses the filter; routed through it, it still sounds.
    if (f->voice3off && (f->filt & 4) == 0) {
        s3 = 0;
    }
    if (!f->enabled) {
        f->Vnf = s1 + s2 + s3;
        f->Vhp = f->Vbp = f->Vlp = 0;
        return;
    }
    const int32_t s[3] = {s1, s2, s3};
    int32_t vi = 0;
    int32_t vnf = 0;
    for (int v = 0; v < 3; v++) {
        if (f->filt >> v & 1) {
            vi += s[v];
        } else {
            vnf += s[v];
        }
    }
    f->Vnf = vnf;
    int32_t hp = f->Vhp, bp = f->Vbp, lp = f->Vlp;
    while (n > 0) {
        // Short steps keep the integration from running away: the top cutoff, 4100, gives w0 27012
        // and wd 3376, about 0.21 of hp per eight cycles.
        const int32_t step = n < 8 ? static_cast<int32_t>(n) : 8;
        const int32_t wd = step * f->w0 >> 6;
        const int32_t old_bp = bp;
        bp -= static_cast<int32_t>(int64_t{wd} * hp >> 14);
        // The low-pass integrates the band-pass as it stood before this step, while hp is formed
        // from both new values.
        lp -= static_cast<int32_t>(int64_t{wd} * old_bp >> 14);
        hp = vi + static_cast<int32_t>(int64_t{bp} * f->div_q >> 10) - lp;
        n -= step;
    }
    f->Vhp = hp;
    f->Vbp = bp;
    f->Vlp = lp;
}

int32_t tresk_filter_output(const tresk_filter_t *f)
{
    if (!f->enabled) {
        return -((f->Vnf + 0x3000) * f->vol);
    }
    int32_t vf = 0;
    if (f->hp_bp_lp & 1) {
        vf += f->Vlp;
    }
    if (f->hp_bp_lp & 2) {
        vf += f->Vbp;
    }
    if (f->hp_bp_lp & 4) {
        vf += f->Vhp;
    }
    // The constant puts silence 0x3000 below zero per volume step, so a volume write alone moves
    // the output.
    return f->vol * (vf - f->Vnf - 0x3000);
}
