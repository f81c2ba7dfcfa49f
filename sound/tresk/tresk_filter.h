// The Tresk engine's filter: two integrators with a cutoff curve, the voice
// routing and the mixer with its volume.
#pragma once

#include <cstdint>

inline constexpr int TRESK_FILTER_CURVE_SIZE = 2048;
inline constexpr int TRESK_FILTER_POINTS = 10;

// The curve's points (fc, cutoff).
inline constexpr int32_t tresk_filter_points[TRESK_FILTER_POINTS][2] = {
    {0, 230},     {384, 278},   {640, 500},   {768, 900},   {896, 1950},
    {1024, 3200}, {1152, 3750}, {1280, 3980}, {1536, 4080}, {2047, 4100}};

struct tresk_filter_t {
    uint8_t enabled;
    int32_t fc;   // 11 bits
    int32_t res;  // 4 bits
    uint8_t filtex;
    int32_t filt;  // voices routed through the filter
    uint8_t voice3off;
    int32_t hp_bp_lp;  // bit 0 low-pass, bit 1 band-pass, bit 2 high-pass
    int32_t vol;
    int32_t Vhp;
    int32_t Vbp;
    int32_t Vlp;
    int32_t Vnf;  // the unfiltered sum
    int32_t w0;
    int32_t div_q;  // 1024 / Q
    int32_t f0[TRESK_FILTER_CURVE_SIZE];
};

// Builds the cutoff curve, resets and enables the filter.
void tresk_filter_init(tresk_filter_t *f);
void tresk_filter_reset(tresk_filter_t *f);
void tresk_filter_enable(tresk_filter_t *f, int flag);
void tresk_filter_write_fc_lo(tresk_filter_t *f, int value);
void tresk_filter_write_fc_hi(tresk_filter_t *f, int value);
void tresk_filter_write_res_filt(tresk_filter_t *f, int value);
void tresk_filter_write_mode_vol(tresk_filter_t *f, int value);
// n cycles with the three voice outputs.
void tresk_filter_clock(tresk_filter_t *f, int64_t n, int32_t s1, int32_t s2, int32_t s3);
// The mixer's output.
int32_t tresk_filter_output(const tresk_filter_t *f);
