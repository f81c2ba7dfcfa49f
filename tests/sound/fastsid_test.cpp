// Measurements of the fast SID engine's output, driven by register writes
// through the engine's own interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "c64/maincpu.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "sound/fastsid.h"
#include "sound/sid.h"
#include "sound/sid_internal.h"

namespace {

constexpr int pal_clock = 985248;
constexpr int rate = 44100;

// A tick engine: one sample advances the accumulator's upper 12 bits by
// exactly F / 256, so frequency 256 walks every waveform position in turn.
constexpr int tick_rate = 65536;
// With 16 clock cycles per sample the 24-bit accumulator grows by 16 * F, and its upper 12 bits by
// 16 * F / 4096.
constexpr int tick_clock = 1 << 20;

// Register offsets of voice 1..3.
int vreg(int voice, int offset) { return (voice - 1) * 7 + offset; }

// Owns one engine state from open to close; copying is deleted because two owners would close the
// same state twice. The model and filter resources have to be set before construction, as the
// tests here do.
class Engine {
public:
    Engine(int sample_rate = rate, int clock = pal_clock)
        : e_(fastsid_open(sample_rate, clock))
    {
    }
    ~Engine() { fastsid_close(e_); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void w(int reg, int value) { fastsid_store(e_, reg, static_cast<BYTE>(value)); }
    void freq(int voice, int f)
    {
        // The sixteen bits are split over two registers, low byte first. Both writes happen
        // between samples, so no sample is rendered with half of the new value.
        w(vreg(voice, 0), f & 0xff);
        w(vreg(voice, 1), f >> 8);
    }
    void pw(int voice, int p)
    {
        w(vreg(voice, 2), p & 0xff);
        w(vreg(voice, 3), p >> 8);
    }
    void adsr(int voice, int ad, int sr)
    {
        w(vreg(voice, 5), ad);
        w(vreg(voice, 6), sr);
    }
    std::vector<int16_t> render(int n)
    {
        std::vector<int16_t> out(static_cast<size_t>(n));
        fastsid_calculate_samples(e_, out.data(), n);
        return out;
    }
    void step(int n = 1)
    {
        // The buffer has at least one element, so the engine gets a real address even for step(0).
        // The count itself is passed on unchanged, and zero samples leave the phase where it is.
        std::vector<int16_t> out(static_cast<size_t>(n > 0 ? n : 1));
        fastsid_calculate_samples(e_, out.data(), n);
    }
    int read(int reg) { return fastsid_read(e_, reg); }
    int osc3() { return read(27); }
    int env3() { return read(28); }
    // For calls that have no wrapper here. The state still belongs to this object and must not be
    // closed by the caller.
    fastsid_state_t *state() { return e_; }

    // Voice 3 restarted at phase 0 with the given control value (test bit
    // cleared), ready to be read through OSC3.
    void restart_voice3(int control)
    {
        // The test bit resets the oscillator. The zero-length step lets the engine take in this
        // write before the next one replaces it, and the second such step does the same for the
        // final control value.
        w(vreg(3, 4), control | 0x08);
        step(0);
        w(vreg(3, 4), control);
        step(0);
    }

private:
    fastsid_state_t *e_;
};

class FastSidTest : public testing::Test {
protected:
    void SetUp() override
    {
        sid_reset_for_tests();
        maincpu_clk = 0;
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sid_resources_init(), 0);
        // Filters are off by default so that levels and waveforms are measured unfiltered. The
        // filter tests switch them on before they build an engine.
        set_filters(0);
    }
    void TearDown() override { resources_reset_for_tests(); }

    static void set_model(int model) { resources_set_value("SidModel", model); }
    static void set_filters(int on) { resources_set_value("SidFilters", on); }
};

// The accumulator has 24 bits, so a cycle is 2^24 = 16777216 steps. A register of 17028 gives
// 999.975 Hz, which is also what f_of(1000) followed by hz_of yields.
double hz_of(int f) { return f * static_cast<double>(pal_clock) / 16777216.0; }
int f_of(double hz) { return static_cast<int>(std::lround(hz * 16777216.0 / pal_clock)); }

// Frequency from the rising crossings of the middle level, interpolated
// between samples.
double measure_frequency(const std::vector<int16_t> &s, double sample_rate)
{
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    // The midpoint of the extremes is used instead of the average, so a narrow pulse still crosses
    // it. The extra 0.5 puts the level above a constant signal, which therefore has no crossings
    // and returns 0. The vector must not be empty.
    const double mean = (*lo + *hi) / 2.0 + 0.5;
    double first = -1;
    double last = -1;
    int count = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i - 1] < mean && s[i] >= mean) {
            // The crossing is placed on the straight line between two samples: from -10 to 30 with
            // a level of 0.5 it lies 10.5 / 40 = 0.26 samples after the first.
            const double t = static_cast<double>(i - 1) + (mean - s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0) {
                first = t;
            }
            last = t;
            count++;
        }
    }
    if (count < 2) {
        return 0;
    }
    // N crossings enclose N - 1 periods, so the average is taken over the whole span and the error
    // of a single crossing hardly counts.
    return (count - 1) / (last - first) * sample_rate;
}

// Amplitude of one frequency (Goertzel), mean removed.
double amplitude_at(const std::vector<int16_t> &s, double hz, double sample_rate)
{
    // The output carries a large constant offset that depends on the volume. It has to go first,
    // or it would leak into the measured frequency.
    double mean = 0;
    for (int16_t v : s) {
        mean += v;
    }
    mean /= static_cast<double>(s.size());
    const double k = 2 * std::cos(2 * M_PI * hz / sample_rate);
    double s1 = 0;
    double s2 = 0;
    for (int16_t v : s) {
        const double s0 = (v - mean) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Energy at the one frequency, from the last two filter states. Rounding can take it slightly
    // below zero, so it is clamped before the root; 2 / N then scales the root to the peak
    // amplitude of a sine.
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

std::vector<int16_t> tail(const std::vector<int16_t> &s, size_t skip)
{
    // The skip must not exceed the number of samples.
    return std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(skip), s.end());
}

// A steady voice 1 at full envelope.
void play_voice1(Engine &sid, int control, int f, int pulse_width = 0x800)
{
    // This also clears the filter mode bits in register 24, so a caller that wants a mode has to
    // write it afterwards.
    sid.w(24, 0x0f);
    sid.freq(1, f);
    sid.pw(1, pulse_width);
    sid.adsr(1, 0x00, 0xf0);
    // The gate comes last, when frequency, pulse width and envelope are in place. Attack 0 with
    // sustain 15 rises quickly and then stays at the top.
    sid.w(vreg(1, 4), control | 1);
}

// ---------------------------------------------------------------------------

TEST_F(FastSidTest, EveryWaveformSoundsAtTheRegistersFrequency)
{
    struct case_t {
        const char *name;
        int control;
        double hz;
    };
    const case_t cases[] = {
        {"triangle", 0x10, 110.0},   {"triangle", 0x10, 440.0},  {"triangle", 0x10, 3100.0},
        {"sawtooth", 0x20, 261.6},   {"sawtooth", 0x20, 1975.0}, {"pulse", 0x40, 82.4},
        {"pulse", 0x40, 1000.0},     {"saw+tri", 0x30, 330.0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.hz));
        Engine sid;
        const int f = f_of(c.hz);
        play_voice1(sid, c.control, f);
        // The first tenth of a second holds the attack and is dropped, since its changing level
        // would disturb the extremes and crossings.
        const std::vector<int16_t> s = tail(sid.render(rate * 2), rate / 10);
        // The comparison uses the rounded register, not the wished frequency: for 82.4 Hz the
        // register is 1403, where rounding alone can be off by 3.6e-4, more than the tolerance.
        const double expected = hz_of(f);
        EXPECT_NEAR(measure_frequency(s, rate), expected, expected * 2e-4);
    }
}

TEST_F(FastSidTest, PulseWidthSetsTheDutyCycle)
{
    for (int width : {0x100, 0x400, 0x800, 0xc00, 0xf00}) {
        SCOPED_TRACE(width);
        Engine sid;
        play_voice1(sid, 0x40, f_of(50.0), width);
        const std::vector<int16_t> s = tail(sid.render(rate * 2), rate / 10);
        const int16_t high = *std::max_element(s.begin(), s.end());
        // Counting samples equal to the maximum works because the envelope is steady and the pulse
        // has two levels. The pulse is high from position width on: 0x400 leaves 3072 of 4096
        // positions, a share of 0.75.
        const double high_share =
            static_cast<double>(std::count(s.begin(), s.end(), high)) / static_cast<double>(s.size());
        EXPECT_NEAR(high_share, 1.0 - width / 4096.0, 0.005);
    }
}

// The chip's waveforms, upper 8 bits, at accumulator position a (12 bits).
int chip_triangle(int a) { return (a < 2048 ? a << 1 : (4095 - a) << 1) >> 4; }
// Sixteen neighbouring positions share one value.
int chip_sawtooth(int a) { return a >> 4; }

TEST_F(FastSidTest, Osc3FollowsEachWaveformThroughTheCycle)
{
    Engine sid(tick_rate, tick_clock);
    sid.freq(3, 256);
    sid.pw(3, 0x555);
    struct case_t {
        int control;
        int (*expected)(int a);
    };
    const case_t cases[] = {
        {0x10, chip_triangle},
        {0x20, chip_sawtooth},
        {0x40, [](int a) { return a >= 0x555 ? 255 : 0; }},
        {0x00, [](int) { return 0; }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.control);
        sid.restart_voice3(c.control);
        int wrong = 0;
        for (int a = 0; a < 4096; a++) {
            // The counter rises on a mismatch and nowhere else, because && skips the second
            // operand otherwise. The first five are reported in detail so that a wrong waveform
            // does not flood the log with 4096 failures.
            if (sid.osc3() != c.expected(a) && wrong++ < 5) {
                ADD_FAILURE() << "a=" << a << " osc3=" << sid.osc3() << " expected "
                              << c.expected(a);
            }
            sid.step();
        }
        // After 4096 steps of one position each the oscillator must be back at its start.
        EXPECT_EQ(sid.osc3(), c.expected(0));  // wrapped around
    }

    // The test bit holds the oscillator and keeps the pulse high.
    sid.w(vreg(3, 4), 0x48);
    // Ten samples would move a running oscillator by ten positions, still below the pulse width of
    // 0x555 and thus low; 255 here comes from the test bit.
    sid.step(10);
    EXPECT_EQ(sid.osc3(), 255);
}

TEST_F(FastSidTest, RingModulationInvertsTheTriangleWhileTheSourceIsHigh)
{
    Engine sid(tick_rate, tick_clock);
    sid.freq(2, 256 * 3);  // the source of voice 3
    // The test bit holds the source at phase 0 while voice 3 is restarted. Clearing it afterwards
    // without a sample in between starts both voices together, which the formula in the loop
    // relies on.
    sid.w(vreg(2, 4), 0x28);
    sid.freq(3, 256);
    sid.restart_voice3(0x14);
    sid.w(vreg(2, 4), 0x20);
    sid.step(0);
    for (int n = 0; n < 4096; n++) {
        // The source moves three positions per sample. At n = 683 it is at 2049, in its upper
        // half, so the triangle value 85 is expected inverted as 170.
        const bool source_high = (n * 3 % 4096) >= 2048;
        const int expected = chip_triangle(n) ^ (source_high ? 0xff : 0);
        ASSERT_EQ(sid.osc3(), expected) << "n=" << n;
        sid.step();
    }
}

TEST_F(FastSidTest, HardSyncRestartsTheVoiceAtEachWrapOfItsSource)
{
    Engine sid(tick_rate, tick_clock);
    sid.freq(2, 1024);  // wraps every 1024 samples
    sid.w(vreg(2, 4), 0x28);
    sid.freq(3, 768);  // 3 positions per sample, 1365.3 samples per own cycle
    // Voice 3 has sawtooth and sync selected. Its own cycle is longer than that of the source, so
    // each restart cuts the ramp short.
    sid.restart_voice3(0x22);
    sid.w(vreg(2, 4), 0x20);
    sid.step(0);
    for (int n = 0; n < 5000; n++) {
        // The ramp reaches 1023 * 3 >> 4 = 191 and is back at 0 for n = 1024; without sync it
        // would climb on to 255.
        ASSERT_EQ(sid.osc3(), (n % 1024) * 3 >> 4) << "n=" << n;
        sid.step();
    }
}

// Independent model of the noise generator: 23-bit shift register, feedback
// bit 22 XOR bit 17, output bits 22, 20, 16, 13, 11, 7, 4, 2.
struct lfsr_model_t {
    // The state after a reset by the test bit. Tap 2 reads a 0 here and the other seven read 1, so
    // the first output is 0xfe.
    uint32_t r = 0x7ffff8;
    void clock()
    {
        // Both feedback bits are taken before the shift. The first clock has 1 XOR 1 = 0 and turns
        // 0x7ffff8 into 0x7ffff0; the mask keeps the register at 23 bits.
        const uint32_t bit = ((r >> 22) ^ (r >> 17)) & 1;
        r = ((r << 1) | bit) & 0x7fffff;
    }
    int output() const
    {
        // Ordered from low to high, so the tap at index i supplies output bit i.
        static const int taps[8] = {2, 4, 7, 11, 13, 16, 20, 22};
        int v = 0;
        for (int i = 0; i < 8; i++) {
            v |= static_cast<int>((r >> taps[i]) & 1) << i;
        }
        return v;
    }
};

TEST_F(FastSidTest, NoiseFollowsTheShiftRegisterSequence)
{
    struct case_t {
        int sample_rate, clock, f;
    };
    // The register is clocked 16 times per oscillator cycle: slower than the
    // sample rate on the tick engine, several times per sample at 44.1 kHz.
    const case_t cases[] = {{tick_rate, tick_clock, 0x8000},
                            {rate, pal_clock, 0x1234},
                            {rate, pal_clock, 0xffff}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.f);
        Engine sid(c.sample_rate, c.clock);
        sid.freq(3, c.f);
        sid.restart_voice3(0x80);
        // The phase step has eight fractional bits, which makes a cycle 2^32. The inner division
        // is done in integers before multiplying, and its truncation is part of the expected
        // sequence: for PAL it gives 5719, not 5719.35.
        const uint64_t increment = static_cast<uint64_t>(c.f) *
                                   (static_cast<uint64_t>(c.clock) * 256 / c.sample_rate);
        lfsr_model_t model;
        uint64_t steps_done = 0;
        int changes = 0;
        int previous = -1;
        for (uint64_t n = 0; n < 20000; n++) {
            // Sixteen clocks per cycle of 2^32 are one per 2^28, hence the shift. The total is
            // computed from n each time, so no rounding error builds up, and it needs 64 bits. On
            // the tick engine the step is 2^27, one clock every second sample.
            const uint64_t steps = n * increment >> 28;
            for (; steps_done < steps; steps_done++) {
                model.clock();
            }
            const int value = sid.osc3();
            ASSERT_EQ(value, model.output()) << "sample " << n << ", step " << steps;
            changes += value != previous;
            previous = value;
            sid.step();
        }
        // A guard against a comparison that passes while hardly anything moves.
        EXPECT_GT(changes, 1500);
    }
}

TEST_F(FastSidTest, NoiseWithAnotherWaveformLocksUpUntilTheTestBit)
{
    Engine sid(tick_rate, tick_clock);
    sid.freq(3, 0x8000);
    sid.restart_voice3(0x80);
    sid.step(100);
    EXPECT_NE(sid.osc3(), 0);
    sid.w(vreg(3, 4), 0x90);
    // Noise combined with the triangle empties the shift register. From then on the feedback is 0
    // XOR 0, so plain noise cannot revive it; the restart with the test bit further down loads it
    // again.
    sid.step(1);
    EXPECT_EQ(sid.osc3(), 0);
    sid.w(vreg(3, 4), 0x80);  // the register stays cleared
    for (int n = 0; n < 1000; n++) {
        sid.step();
        ASSERT_EQ(sid.osc3(), 0);
    }
    sid.restart_voice3(0x80);
    sid.step(100);
    EXPECT_NE(sid.osc3(), 0);
}

// ---------------------------------------------------------------------------
// Combined waveforms.

int combined_at(int model, int control, int a, int pulse_width = 0)
{
    // The model is set before the engine is opened, so the new engine starts with it. It remains
    // set for later engines in the same test.
    resources_set_value("SidModel", model);
    Engine sid(tick_rate, tick_clock);
    sid.freq(3, 256);
    // With the default width of 0 the pulse is high at every position, which leaves the mix of the
    // waveforms itself to be seen.
    sid.pw(3, pulse_width);
    sid.restart_voice3(control);
    sid.step(a);
    return sid.osc3();
}

std::vector<int> combined_cycle(int model, int control, int pulse_width = 0)
{
    resources_set_value("SidModel", model);
    Engine sid(tick_rate, tick_clock);
    sid.freq(3, 256);
    sid.pw(3, pulse_width);
    sid.restart_voice3(control);
    std::vector<int> out;
    for (int a = 0; a < 4096; a++) {
        // Read before stepping, so the index in the result is the oscillator position.
        out.push_back(sid.osc3());
        sid.step();
    }
    return out;
}

TEST_F(FastSidTest, CombinedWaveformsHaveTheChipsTellingValues)
{
    struct case_t {
        int model, control, a, value;
    };
    // Positions 2048 and 2055 both divide by 8 to 256 and so hit the same table entry. Position
    // 3071 with pulse and sawtooth gives 191, the full sawtooth value.
    const case_t cases[] = {
        {0, 0x30, 1023, 31},   {0, 0x30, 2047, 127},  {0, 0x30, 4095, 255},
        {1, 0x30, 1023, 31},   {1, 0x50, 2047, 255},  {1, 0x50, 3071, 0},
        {1, 0x60, 3071, 191},  {1, 0x70, 1023, 15},   {0, 0x50, 2048, 128},
        {0, 0x50, 2055, 128},  // the 6581's table holds one value per 8 positions
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.control) + "/" +
                     std::to_string(c.a));
        EXPECT_EQ(combined_at(c.model, c.control, c.a), c.value);
    }
}

TEST_F(FastSidTest, CombinedWaveformsOnlyKeepBitsThatAllWaveformsShare)
{
    // With the sawtooth selected the triangle is not folded by the top bit.
    auto saw_and_tri = [](int a) { return chip_sawtooth(a) & (((a & 0x7ff) << 1) >> 4); };
    struct case_t {
        int model, control;
        // Gives the bits that may be set at a position; the measured value can have fewer. At 1023
        // sawtooth 63 AND triangle 127 allow 63, and the tables' 31 fits into that.
        int (*shared)(int a);
        double max_share_nonzero;
        int loudest;
    };
    const case_t cases[] = {
        {1, 0x30, saw_and_tri, 0.25, 255},   {1, 0x50, chip_triangle, 0.5, 255},
        {1, 0x60, chip_sawtooth, 0.5, 255},  {1, 0x70, saw_and_tri, 0.25, 255},
        {0, 0x30, saw_and_tri, 0.25, 255},   {0, 0x50, chip_triangle, 0.05, 128},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.control));
        const std::vector<int> cycle = combined_cycle(c.model, c.control);
        int nonzero = 0;
        for (int a = 0; a < 4096; a++) {
            // Fails on a bit that is set in the output but missing from one of the mixed
            // waveforms.
            ASSERT_EQ(cycle[a] & ~c.shared(a), 0) << "a=" << a;
            nonzero += cycle[a] != 0;
        }
        EXPECT_GT(nonzero, 0);
        // An upper bound on how much of the cycle sounds; together with the check above it rules
        // out both a silent table and a plain AND of the waveforms.
        EXPECT_LT(nonzero, 4096 * c.max_share_nonzero);
        EXPECT_EQ(*std::max_element(cycle.begin(), cycle.end()), c.loudest);
    }
}

TEST_F(FastSidTest, The6581PulseTriangleIsABriefPeakAndItsOtherPulseMixesAreSilent)
{
    const std::vector<int> pt = combined_cycle(0, 0x50);
    for (int a = 0; a < 4096; a++) {
        // Outside 128 positions around the middle the output must be 0, and within 32 it must be
        // the peak. The edges in between are left open.
        if (std::abs(a - 2048) > 128) {
            ASSERT_EQ(pt[a], 0) << "a=" << a;
        } else if (std::abs(a - 2048) < 32) {
            ASSERT_EQ(pt[a], 128) << "a=" << a;
        }
    }
    for (int control : {0x60, 0x70}) {
        const std::vector<int> cycle = combined_cycle(0, control);
        EXPECT_EQ(std::count(cycle.begin(), cycle.end(), 0), 4096) << control;
    }
    // Only "SidModel" 1 selects the 8580.
    const std::vector<int> ps = combined_cycle(2, 0x60);
    EXPECT_EQ(std::count(ps.begin(), ps.end(), 0), 4096);
}

TEST_F(FastSidTest, CombinedPulseWaveformsSoundOnlyWhileThePulseIsHigh)
{
    for (int control : {0x50, 0x60, 0x70}) {
        for (int width : {0x400, 0x800, 0xc00}) {
            SCOPED_TRACE(std::to_string(control) + "/" + std::to_string(width));
            // Width 0 keeps the pulse high and gives the ungated mix as reference. The gated cycle
            // must match it from position width on and be 0 before.
            const std::vector<int> open = combined_cycle(1, control, 0);
            const std::vector<int> gated = combined_cycle(1, control, width);
            for (int a = 0; a < 4096; a++) {
                ASSERT_EQ(gated[a], a >= width ? open[a] : 0) << "a=" << a;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Envelopes, watched through ENV3 at 44.1 kHz PAL.

// The chip's attack times in milliseconds.
constexpr double chip_attack_ms[16] = {2,   8,   16,  24,  38,   56,   68,   80,
                                       100, 250, 500, 800, 1000, 3000, 5000, 8000};

// Samples from gate on until ENV3 first reads 255.
int attack_samples(Engine &sid, int attack)
{
    // Sustain 15 keeps the counter at the top once it is reached, so the loop cannot miss the 255.
    sid.adsr(3, attack << 4, 0xf0);
    sid.w(vreg(3, 4), 0x01);
    int n = 0;
    // The limit of 20 seconds lies well above the slowest attack and ends the loop if the envelope
    // does not rise.
    while (sid.env3() < 255 && n < rate * 20) {
        sid.step();
        n++;
    }
    return n;
}

TEST_F(FastSidTest, AttackTimesFollowTheRateTable)
{
    {
        // The counter passes 0x7FFFFFFF after 94 samples.
        Engine sid;
        EXPECT_EQ(attack_samples(sid, 0), 94);
    }
    const int base = 94;
    for (int attack = 0; attack < 16; attack++) {
        SCOPED_TRACE(attack);
        Engine sid;
        const int n = attack_samples(sid, attack);
        const double ms = n * 1000.0 / rate;
        // About the chip's times (the counter runs 2^31 / 10^9 of them long).
        EXPECT_GT(ms, chip_attack_ms[attack]);
        EXPECT_LT(ms, chip_attack_ms[attack] * 1.08);
        // Proportional to the table among themselves.
        EXPECT_NEAR(n / static_cast<double>(base), chip_attack_ms[attack] / 2.0,
                    chip_attack_ms[attack] / 2.0 * 0.012 + 0.02);
    }
}

// ENV3 for every sample until it reads 0 (or the limit is reached).
std::vector<int> env3_until_zero(Engine &sid, int limit)
{
    std::vector<int> trace;
    for (int n = 0; n < limit; n++) {
        // Steps before reading, so the level at the call is not in the trace. A trace that does
        // not end in 0 has run into the limit.
        sid.step();
        trace.push_back(sid.env3());
        if (trace.back() == 0) {
            break;
        }
    }
    return trace;
}

// ENV3 units per sample between two levels of a falling trace.
double slope_between(const std::vector<int> &trace, int high, int low)
{
    // -1 means not reached yet; the first sample at or below a level counts, since the trace may
    // jump over the exact value. A fall from 240 to 110 in 130 samples gives a slope of 1.
    int t_high = -1;
    int t_low = -1;
    for (size_t i = 0; i < trace.size(); i++) {
        if (t_high < 0 && trace[i] <= high) {
            t_high = static_cast<int>(i);
        }
        if (t_low < 0 && trace[i] <= low) {
            t_low = static_cast<int>(i);
        }
    }
    EXPECT_GE(t_high, 0);
    EXPECT_GT(t_low, t_high);
    return (high - low) / static_cast<double>(t_low - t_high);
}

// Samples from the first ENV3 reading at or below 240 to the first 0.
int fall_time(const std::vector<int> &trace)
{
    // A common start at 240 makes traces comparable, because a decay trace begins near 250 and a
    // release trace from 253 or higher.
    const auto top = std::find_if(trace.begin(), trace.end(), [](int v) { return v <= 240; });
    const auto zero = std::find(trace.begin(), trace.end(), 0);
    EXPECT_NE(zero, trace.end());
    return static_cast<int>(zero - top);
}

// ENV3 traces of a decay (gate held, sustain 0) and of a release (gate off
// after the counter reached the top).
std::vector<int> decay_trace(int nibble)
{
    Engine sid;
    sid.adsr(3, nibble, 0x00);
    sid.w(vreg(3, 4), 0x01);
    // Attack 0 climbs about 2.7 units per sample, so the readings cannot jump over the range 250
    // to 255 before the decay sets in.
    while (sid.env3() < 250) {
        sid.step();
    }
    return env3_until_zero(sid, rate * 30);
}

std::vector<int> release_trace(int nibble)
{
    Engine sid;
    sid.adsr(3, 0x00, 0xf0 | nibble);
    sid.w(vreg(3, 4), 0x01);
    // The fastest attack takes 94 samples, so after 200 the counter is at the top and sustain 15
    // holds it there until the gate is cleared.
    sid.step(200);
    EXPECT_GE(sid.env3(), 253);
    sid.w(vreg(3, 4), 0x00);
    return env3_until_zero(sid, rate * 30);
}

TEST_F(FastSidTest, DecayAndReleaseFallInBandsThatHalveTheirStep)
{
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "decay");
        const int nibble = 4;
        const std::vector<int> trace = release ? release_trace(nibble) : decay_trace(nibble);
        ASSERT_EQ(trace.back(), 0);
        // Bands end at 96, 56, 28, 16, 8 and 0.
        const double slopes[] = {slope_between(trace, 240, 110), slope_between(trace, 90, 62),
                                 slope_between(trace, 52, 32),   slope_between(trace, 26, 18),
                                 slope_between(trace, 15, 9),    slope_between(trace, 7, 1)};
        for (int b = 1; b < 6; b++) {
            EXPECT_NEAR(slopes[b - 1] / slopes[b], 2.0, 0.1) << "band " << b;
        }
    }
}

TEST_F(FastSidTest, DecayAndReleaseTakeAboutThreeAttackTimes)
{
    for (int nibble : {0, 3, 7, 11}) {
        SCOPED_TRACE(nibble);
        Engine sid;
        const double attack = attack_samples(sid, nibble);
        // Attack, decay and release are given the same rate nibble, so their times can be compared
        // directly. The fall is measured from 240 down to 0.
        const int decay = fall_time(decay_trace(nibble));
        const int release = fall_time(release_trace(nibble));
        EXPECT_NEAR(decay / attack, 3.0, 0.3);
        // Both falls should run at the same speed. The two extra samples matter for the short
        // times, where half a percent is less than a sample.
        EXPECT_NEAR(release, decay, decay * 0.005 + 2);
    }
}

TEST_F(FastSidTest, SustainHoldsTheChipsLevels)
{
    for (int level = 0; level < 16; level++) {
        SCOPED_TRACE(level);
        Engine sid;
        sid.adsr(3, 0x04, level << 4);
        sid.w(vreg(3, 4), 0x01);
        // Decay 4 takes roughly three times its 38 ms attack time, so after half a second the
        // level has settled.
        sid.step(rate / 2);
        const int held = sid.env3();
        // A nibble times 17 fills both halves of the byte: level 8 gives 136 and level 15 gives
        // 255. The counter may rest one unit below; the later reading must then be identical.
        EXPECT_LE(held, level * 17);
        EXPECT_GE(held, level * 17 - 1);
        sid.step(rate / 10);
        EXPECT_EQ(sid.env3(), held);
    }
}

TEST_F(FastSidTest, SustainChangesWhileHeld)
{
    Engine sid;
    sid.adsr(3, 0x04, 0x80);
    sid.w(vreg(3, 4), 0x01);
    sid.step(rate / 2);
    const int held = sid.env3();
    // Level 8 is 8 * 17 = 136. The raised level would be 204, but a counter that has stopped does
    // not climb; level 4 lies below it and is reached by decaying to 68.
    ASSERT_NEAR(held, 136, 1);
    sid.adsr(3, 0x04, 0xc0);  // raised: the counter stays
    sid.step(rate / 2);
    EXPECT_EQ(sid.env3(), held);
    sid.adsr(3, 0x04, 0x40);  // lowered: decays to the new level
    sid.step(rate / 2);
    EXPECT_NEAR(sid.env3(), 68, 1);
}

TEST_F(FastSidTest, GateRestartsTheAttackFromTheCurrentLevel)
{
    Engine sid;
    sid.adsr(3, 0xa8, 0x0a);
    sid.w(vreg(3, 4), 0x01);
    // Attack 10 needs a little over half a second, so after a quarter the counter is about
    // halfway, clear of both limits.
    sid.step(rate / 4);
    const int during_attack = sid.env3();
    EXPECT_GT(during_attack, 50);
    EXPECT_LT(during_attack, 250);
    sid.w(vreg(3, 4), 0x00);
    sid.step(rate / 20);
    const int released = sid.env3();
    EXPECT_LT(released, during_attack);
    EXPECT_GT(released, 0);
    sid.w(vreg(3, 4), 0x01);
    sid.step(1);
    EXPECT_GE(sid.env3(), released);  // rising again, not from zero
    // Gate off and on between two samples restarts the attack as well.
    sid.step(rate * 2);
    EXPECT_EQ(sid.env3(), 0);  // sustain 0 reached
    sid.w(vreg(3, 4), 0x00);
    sid.w(vreg(3, 4), 0x01);
    // No sample was rendered between the two gate writes, so the engine has to notice the edge in
    // the writes themselves.
    sid.step(rate / 8);
    EXPECT_GT(sid.env3(), 0);
}

// ---------------------------------------------------------------------------
// Output levels and the filter.

TEST_F(FastSidTest, SilentVoicesWithoutFiltersGiveTheVolumeOffset)
{
    Engine sid;
    sid.w(24, 9);
    for (int16_t v : sid.render(100)) {
        // The offset grows with the volume: 9 * -1536 = -13824 here.
        ASSERT_EQ(v, 9 * -1536);
    }
}

// Voice 1 triangle at hz with the filter routing and mode given.
std::vector<int16_t> filtered_tone(double hz, int routing, int mode, int cutoff, int res = 0)
{
    Engine sid;
    // The cutoff has 11 bits: the low three go to register 21 and the upper eight to register 22,
    // so 2047 becomes 7 and 255.
    sid.w(21, cutoff & 7);
    sid.w(22, cutoff >> 3);
    sid.w(23, res << 4 | routing);
    play_voice1(sid, 0x10, f_of(hz));
    // Written after play_voice1, which sets register 24 to the volume alone.
    sid.w(24, mode | 0x0f);
    // The remaining 33075 samples are three quarters of a second, which holds 2625 cycles of 3500
    // Hz and 75 of 100 Hz. Whole cycles keep the amplitude measurement accurate.
    return tail(sid.render(rate), rate / 4);
}

TEST_F(FastSidTest, LowPassAttenuatesATonesWellAboveItsCutoff)
{
    set_filters(1);
    const double high = 3500;
    const double low = 100;
    // Routing 0 sends the voice past the filter with the mode unchanged, which gives the reference
    // level for the ratios below.
    const double direct_high = amplitude_at(filtered_tone(high, 0, 0x10, 0), high, rate);
    const double direct_low = amplitude_at(filtered_tone(low, 0, 0x10, 0), low, rate);
    // Without a clear reference tone the ratios in decibels would mean nothing.
    ASSERT_GT(direct_high, 1000);
    ASSERT_GT(direct_low, 1000);

    // Cutoff register 0 (several hundred Hz): the high tone loses more than 20 dB,
    // the low one passes.
    const double cut_high = amplitude_at(filtered_tone(high, 1, 0x10, 0), high, rate);
    const double cut_low = amplitude_at(filtered_tone(low, 1, 0x10, 0), low, rate);
    EXPECT_LT(20 * std::log10(cut_high / direct_high), -20.0);
    EXPECT_NEAR(20 * std::log10(cut_low / direct_low), 0.0, 3.0);

    // Cutoff at the top: the high tone passes too.
    const double open_high = amplitude_at(filtered_tone(high, 1, 0x10, 2047), high, rate);
    EXPECT_NEAR(20 * std::log10(open_high / direct_high), 0.0, 6.0);
}

// Three 50% pulse voices through the filter at full resonance.
std::vector<int16_t> resonant_chord(int mode, int cutoff, int volume)
{
    Engine sid;
    sid.w(21, cutoff & 7);
    sid.w(22, cutoff >> 3);
    // Resonance 15 in the upper nibble and the three voices routed to the filter in the lower one.
    sid.w(23, 0xf7);
    for (int v = 1; v <= 3; v++) {
        sid.freq(v, f_of(110.0 * v));
        sid.pw(v, 0x800);
        sid.adsr(v, 0x00, 0xf0);
        sid.w(vreg(v, 4), 0x41);
    }
    sid.w(24, mode | volume);
    return sid.render(rate / 2);
}

TEST_F(FastSidTest, FullResonanceSaturatesInsteadOfWrappingAround)
{
    set_filters(1);
    for (int mode : {0x10, 0x20, 0x40, 0x50, 0x60, 0x70}) {
        for (int cutoff : {0, 1000, 2047}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(cutoff));
            // The filter states do not depend on the volume: where the quiet
            // render is exact, the loud one is 15 times it, or the limit.
            const std::vector<int16_t> quiet = resonant_chord(mode, cutoff, 1);
            const std::vector<int16_t> loud = resonant_chord(mode, cutoff, 15);
            int clipped = 0;
            for (size_t i = 0; i < quiet.size(); i++) {
                // A quiet sample at the limit has lost its true value, so nothing can be derived
                // from it for the loud render.
                if (quiet[i] == 32767 || quiet[i] == -32768) {
                    continue;
                }
                // A quiet 3000 asks for 45000 and must give 32767; a 16-bit wrap would give
                // -20536.
                const int expected = std::clamp(15 * quiet[i], -32768, 32767);
                ASSERT_EQ(loud[i], expected) << "sample " << i;
                clipped += expected != 15 * quiet[i];
            }
            // The band-pass must reach the limit often, which shows that the clamping was really
            // exercised.
            if (mode == 0x20) {
                EXPECT_GT(clipped, 100);
            }
        }
    }
}

TEST_F(FastSidTest, ChangingTheFilterModeClearsTheFilterStates)
{
    set_filters(1);
    auto run = [](int switch_to) {
        Engine sid;
        sid.w(21, 0);
        sid.w(22, 60);
        sid.w(23, 0x01);
        play_voice1(sid, 0x10, f_of(1000));
        sid.w(24, 0x1f);
        // A thousand samples fill the filter states, so that clearing them shows in the next
        // sample.
        sid.render(1000);
        if (switch_to >= 0) {
            sid.w(24, switch_to);
        }
        // The samples right after the switch; a negative switch_to leaves register 24 untouched
        // and gives the reference.
        return sid.render(50);
    };
    const std::vector<int16_t> plain = run(-1);
    // The same mode rewritten keeps the states.
    EXPECT_EQ(run(0x1f), plain);
    // Another mode with the same low-pass output starts from empty states:
    // the filtered voice gives 0, the two silent voices -89 each.
    const std::vector<int16_t> cleared = run(0x3f);
    EXPECT_EQ(cleared[0], 15 * 4 * (0 - 89 - 89));
    // Shows that the first sample tells the two cases apart, so the check before it cannot pass
    // with states that were kept.
    EXPECT_NE(plain[0], cleared[0]);
}

// ---------------------------------------------------------------------------
// Registers and state text.

TEST_F(FastSidTest, WriteOnlyRegistersReadTheBusOnlyInTheCycleOfTheStore)
{
    Engine sid;
    // The test sets the global clock by hand, because the engine compares it with the time of the
    // last store.
    maincpu_clk = 5000;
    sid.w(4, 0x41);
    EXPECT_EQ(sid.read(0x04), 0x41);
    EXPECT_EQ(sid.read(0x18), 0x41);  // any write-only register
    maincpu_clk = 5001;
    // This late read also drops the stored value, so turning the clock back below does not bring
    // it back.
    EXPECT_EQ(sid.read(0x04), 0);
    maincpu_clk = 5000;
    EXPECT_EQ(sid.read(0x04), 0);  // gone for good

    // Clock shifts move the time stamp with the clock.
    maincpu_clk = 9000;
    sid.w(1, 0x22);
    // The store was stamped 9000; after subtracting 8000 it matches a clock of 1000. Had it not
    // been moved, the read would give 0.
    fastsid_prevent_clk_overflow(sid.state(), 8000);
    maincpu_clk = 1000;
    EXPECT_EQ(sid.read(0x01), 0x22);
    fastsid_reset_clock(sid.state(), 7);
    EXPECT_EQ(sid.read(0x01), 0);

    // These two registers read 0xff even though no store has just been made.
    EXPECT_EQ(sid.read(25), 0xff);
    EXPECT_EQ(sid.read(26), 0xff);
}

TEST_F(FastSidTest, OpensWithTheRegistersOfTheChip)
{
    // The chip's registers are filled before the engine exists, so the values can only arrive
    // through the constructor.
    sid_registers[vreg(3, 0)] = 0x00;
    sid_registers[vreg(3, 1)] = 0x01;
    sid_registers[vreg(3, 4)] = 0x21;  // sawtooth, gate on
    sid_registers[vreg(3, 5)] = 0x00;
    sid_registers[vreg(3, 6)] = 0xf0;
    Engine sid(tick_rate, tick_clock);
    sid.step(200);
    // Frequency 0x0100 moves one position per sample, so after 200 samples the sawtooth reads 12.
    // The fastest attack, about 2.1 ms, is over by then as well.
    EXPECT_EQ(sid.osc3(), 200 >> 4);
    EXPECT_GE(sid.env3(), 250);
}

TEST_F(FastSidTest, StateTextDescribesVolumeAndVoices)
{
    Engine sid;
    maincpu_clk = 123456;
    sid.w(24, 0x8c);
    sid.freq(1, 0x1000);
    sid.pw(1, 0x800);
    sid.w(vreg(1, 4), 0x40);
    // Lets the engine take in the register writes before the dump without moving the oscillators.
    sid.step(0);
    char *text = fastsid_dump_state(sid.state());
    // The volume is the low nibble of 0x8c. The frequency in the text is the register divided by
    // 16, 4096 / 16 = 256.0, not the PAL pitch of 240.5 Hz that hz_of gives. Voices count from 0
    // here but from 1 in vreg.
    EXPECT_STREQ(text,
                 "#SID: clk=123456 v=12 s3=0\n"
                 "#SID: V0: e=  0.0%(I) w= 256.0Hz(4) f=  0.0% p= 50.0%\n"
                 "#SID: V1: e=  0.0%(I) w=   0.0Hz(0) f=  0.0% p=  0.0%\n"
                 "#SID: V2: e=  0.0%(I) w=   0.0Hz(0) f=  0.0% p=  0.0%\n");
    // The text is allocated for the caller, who has to release it with free.
    std::free(text);
}

}  // namespace
