// The Tresk engine's samples: through its adapter and through the sound
// framework's "wav" device, measured against the chip's documented
// behaviour (pitch, filter cutoff and resonance, the output stage, the
// offsets, saturation, the catch-up of stores and the clock rebase).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "c64/maincpu.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "sound/sid.h"
#include "sound/sid_internal.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"
#include "sound/tresk/tresk.h"
#include "support/testenv.h"

namespace {

// Measures the engine's samples at two levels. The Adapter tests call the engine directly and can
// look into its state, while the TreskWav tests drive it through resources, register stores and
// frame flushes, then read the samples back from the file written. Frequency and amplitude helpers
// turn samples into numbers to set against values worked out from the registers. Most measurements
// drop the first tenth of a second, where the envelope and the output stage are still settling.
constexpr int pal_clock = 985248;
constexpr int pal_frame = 19656;
constexpr int rate = 44100;

int vreg(int voice, int offset) { return (voice - 1) * 7 + offset; }
// A voice adds f to a 24-bit accumulator each cycle, so one period is 16777216 / f cycles. 0x1234
// gives about 273.7 Hz.
double hz_of(int f) { return f * static_cast<double>(pal_clock) / 16777216.0; }
// Rounds to the nearest register value, so the pitch obtained differs a little from the one asked
// for: 1000 Hz becomes 17028, which is 999.98 Hz. Tests compare with hz_of of the rounded value
// for that reason.
int f_of(double hz) { return static_cast<int>(std::lround(hz * 16777216.0 / pal_clock)); }

// Frequency from the rising crossings of the middle level, interpolated.
double measure_frequency(const std::vector<int16_t> &s, double sample_rate)
{
    // The samples must not be empty, as both iterators are read at once.
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    const double mean = (*lo + *hi) / 2.0 + 0.5;
    double first = -1, last = -1;
    int count = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i - 1] < mean && s[i] >= mean) {
            // Places the crossing between the two samples by a straight line. The divisor is above
            // zero, because the earlier sample is below the level and the later one is not.
            const double t = static_cast<double>(i - 1) + (mean - s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0) {
                first = t;
            }
            last = t;
            count++;
        }
    }
    // From the first to the last crossing there are count - 1 whole periods. With fewer than two
    // crossings there is no period to measure and the result is 0.
    return count < 2 ? 0 : (count - 1) / (last - first) * sample_rate;
}

// Amplitude of one frequency (Goertzel), mean removed.
double amplitude_at(const std::vector<int16_t> &s, double hz, double sample_rate)
{
    double mean = 0;
    for (int16_t v : s) {
        mean += v;
    }
    // A constant offset would leak into the low frequencies, so it is taken out before the filter
    // runs.
    mean /= static_cast<double>(s.size());
    const double k = 2 * std::cos(2 * M_PI * hz / sample_rate);
    double s1 = 0, s2 = 0;
    for (int16_t v : s) {
        const double s0 = (v - mean) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Rounding can push a power near zero slightly below it, which the square root would turn into
    // NaN. The factor 2 / n scales the result to the peak amplitude of a sine.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

// The adapter on its own (sound closed: stores catch up to the last sample).
class Adapter {
public:
    explicit Adapter(int filters, int model = 0, int sample_rate = rate, int clock = pal_clock)
    {
        const BYTE zeros[SID_NUM_REGISTERS] = {};
        a_ = tresk_open(sample_rate, clock, filters, zeros, model);
    }
    ~Adapter() { tresk_close(a_); }
    // The destructor closes the adapter, so a copy would close it a second time.
    Adapter(const Adapter &) = delete;
    Adapter &operator=(const Adapter &) = delete;

    void w(int reg, int value) { tresk_store(a_, static_cast<unsigned>(reg), static_cast<BYTE>(value)); }
    void freq(int voice, int f)
    {
        w(vreg(voice, 0), f & 0xff);
        w(vreg(voice, 1), f >> 8);
    }
    void cutoff(int fc)
    {
        // The 11-bit cutoff is split into its low three bits and the upper eight: 640 is written
        // as 0 and 80.
        w(21, fc & 7);
        w(22, fc >> 3);
    }
    // A steady voice at full envelope.
    void play(int voice, int control, int f, int pulse_width = 0x800)
    {
        freq(voice, f);
        w(vreg(voice, 2), pulse_width & 0xff);
        w(vreg(voice, 3), pulse_width >> 8);
        w(vreg(voice, 5), 0x00);
        w(vreg(voice, 6), 0xf0);
        // The gate is set last, when pitch, pulse width and envelope are already in place. Attack
        // 0 and sustain 15 bring the level to the top quickly and keep it there.
        w(vreg(voice, 4), control | 1);
    }
    std::vector<int16_t> render(int n)
    {
        std::vector<int16_t> out(static_cast<size_t>(n));
        // Each call goes on from where the last one stopped, so tests can render in pieces and
        // change registers in between.
        tresk_calculate_samples(a_, out.data(), n);
        return out;
    }
    tresk_adapter_t *get() { return a_; }

private:
    tresk_adapter_t *a_;
};

std::vector<int16_t> tail(const std::vector<int16_t> &s, size_t skip)
{
    // skip must not be larger than the number of samples.
    return std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(skip), s.end());
}

class TreskRender : public testing::Test {
protected:
    void SetUp() override
    {
        log_path = testenv_dir() + "/tresk.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
    }
    void TearDown() override { log_reset_for_tests(); }
    std::string log_text()
    {
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }
    std::string log_path;
    FILE *log_file = nullptr;
};

// ---------------------------------------------------------------------------

TEST_F(TreskRender, OpensWithTheModelAndTheChipsRegisters)
{
    struct case_t {
        int model;
        const char *line;
        int st_4095;
    };
    const case_t cases[] = {{0, "Tresk: Using MOS6581 emulation", 127},
                            {1, "Tresk: Using MOS8580 emulation", 255}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.model);
        BYTE regs[SID_NUM_REGISTERS] = {};
        regs[vreg(3, 0)] = 0x00;
        regs[vreg(3, 1)] = 0x10;  // one table index per cycle
        regs[vreg(3, 4)] = 0x30;
        regs[24] = 0x0f;
        regs[27] = 0x77;  // beyond 24: not written
        tresk_adapter_t *a = tresk_open(rate, pal_clock, 1, regs, c.model);
        EXPECT_NE(log_text().find(c.line), std::string::npos);
        EXPECT_EQ(a->sid.filter.vol, 15);
        // Register 24 was the last one written, so its value is still on the bus. Had the 0x77
        // meant for register 27 been written, it would show here.
        EXPECT_EQ(a->sid.bus_value, 0x0f);
        // Exact comparison is fine because both sides are the same division, about 22.34 cycles a
        // sample.
        EXPECT_EQ(a->cycles_per_sample, pal_clock / static_cast<double>(rate));
        // Clocks the chip itself and not the adapter, so the sawtooth and triangle table stands at
        // index 4095 to the cycle.
        tresk_sid_clock(&a->sid, 4095);
        EXPECT_EQ(tresk_read(a, 27), c.st_4095);
        char *text = tresk_dump_state(a);
        EXPECT_STREQ(text, "");
        // The dump is a string the caller owns and releases with free.
        std::free(text);
        tresk_close(a);
    }
}

TEST_F(TreskRender, SilenceGivesTheOffsetsExactly)
{
    struct case_t {
        int filters, volume, sample;
    };
    // Without filters the output stage adds 0x2D000: volume 15 cancels it.
    const case_t cases[] = {{0, 15, 0}, {0, 0, 0x2d000 / 11}, {0, 7, (0x2d000 - 7 * 0x3000) / 11}};
    // The divisions truncate: volume 0 leaves 184320 / 11 = 16756 and volume 7 leaves 98304 / 11 =
    // 8936.
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.volume);
        Adapter sid(c.filters);
        sid.w(24, c.volume);
        for (int16_t v : sid.render(2000)) {
            ASSERT_EQ(v, c.sample);
        }
    }
}

TEST_F(TreskRender, OutputStageHighPassDecaysAVolumeStepIn10Ms)
{
    Adapter sid(1);
    sid.render(100);
    sid.w(24, 15);  // the offset of 15 x 0x3000 appears at once
    const std::vector<int16_t> s = sid.render(rate / 10);
    const int at1 = rate / 1000;
    // The points are samples 44 and 926, and the 882 samples between them are exactly 20 ms.
    const int at21 = 21 * rate / 1000;
    // Both values must be negative and nonzero, or the logarithm of their ratio below would have
    // no meaning.
    ASSERT_LT(s[at1], -10000);
    ASSERT_LT(s[at21], 0);
    // For an exponential decay, the time between two points divided by the logarithm of their
    // ratio is the time constant, whatever the height of the step.
    const double tau = 0.020 / std::log(static_cast<double>(s[at1]) / s[at21]);
    const double expected = 1048576.0 / (105.0 * pal_clock);  // 10.14 ms
    EXPECT_NEAR(tau, expected, expected * 0.05);
    // After 100 ms nearly ten time constants have passed, so next to nothing of the step is left.
    EXPECT_NEAR(s.back(), 0, 30);
}

// Gain in dB of the low-pass at hz, routed against unrouted: the second
// harmonic of voice 1's sawtooth (the oscillator reaches only 3.8 kHz).
double low_pass_gain(int fc, int res, double hz)
{
    // Renders the same tone with voice 1 sent through the filter or past it. Dividing the two
    // levels cancels the harmonic's own strength and the effect of the output stage, which leaves
    // the filter's gain.
    auto level = [&](int routing) {
        Adapter sid(1);
        sid.cutoff(fc);
        sid.w(23, res << 4 | routing);
        // Bit 4 selects the low-pass and the low four bits set volume 15.
        sid.w(24, 0x1f);
        sid.play(1, 0x20, f_of(hz / 2));
        // Measures at twice the rounded pitch and not at hz itself, so the analysis sits on the
        // harmonic that was really played.
        return amplitude_at(tail(sid.render(rate / 2), rate / 10), 2 * hz_of(f_of(hz / 2)), rate);
    };
    // Half the unrouted level gives about -6 dB, and a level of 0.707 gives -3 dB.
    return 20 * std::log10(level(1) / level(0));
}

TEST_F(TreskRender, LowPassIsThreeDecibelsDownNearTheCurvesCutoff)
{
    struct case_t {
        int fc;
        double f0;  // the curve's value
        double tolerance;
    };
    // The integrators step 8 cycles at a time: at the high cutoffs that
    // moves the crossing up by a tenth or more.
    const case_t cases[] = {{640, 500, 0.05}, {1024, 3200, 0.15}, {1536, 4080, 0.15}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.fc);
        Adapter probe(1);
        probe.cutoff(c.fc);
        ASSERT_EQ(probe.get()->sid.filter.f0[c.fc], c.f0);
        // The integrators' coefficient is per microsecond; the clock is PAL.
        const double cutoff = c.f0 * pal_clock / 1e6;
        // Well below the cutoff it passes, well above it is cut.
        EXPECT_NEAR(low_pass_gain(c.fc, 0, cutoff / 4), 0.0, 0.5);
        // A two-pole low-pass falls by about 19 dB at three times its cutoff, which leaves some
        // room to the limit.
        EXPECT_LT(low_pass_gain(c.fc, 0, cutoff * 3), -15.0);
        // The -3 dB crossing, between tones 2.5 % apart.
        double crossing = 0;
        // previous_hz at 0 marks the first tone, which has no neighbour to compare with.
        double previous_hz = 0, previous_gain = 0;
        for (double ratio = 0.8; ratio <= 1.25; ratio += 0.025) {
            const double hz = cutoff * ratio;
            const double gain = low_pass_gain(c.fc, 0, hz);
            if (previous_hz > 0 && previous_gain > -3.0 && gain <= -3.0) {
                // Interpolates between the tones on either side of -3 dB: gains of -2.8 and -3.2
                // put the crossing halfway. If no pair brackets -3 dB, crossing stays 0 and the
                // check after the loop fails.
                crossing = previous_hz + (hz - previous_hz) * (previous_gain + 3.0) /
                                             (previous_gain - gain);
            }
            previous_hz = hz;
            previous_gain = gain;
        }
        EXPECT_NEAR(crossing, cutoff, cutoff * c.tolerance);
    }
}

TEST_F(TreskRender, ResonanceRaisesTheLevelAtTheCutoff)
{
    for (int fc : {640, 1024}) {
        SCOPED_TRACE(fc);
        Adapter probe(1);
        // The same conversion from the table's value to hertz at the PAL clock: 500 becomes about
        // 492.6 Hz.
        const double cutoff = probe.get()->sid.filter.f0[fc] * (pal_clock / 1e6);
        const double flat = low_pass_gain(fc, 0, cutoff);
        const double peaked = low_pass_gain(fc, 15, cutoff);
        EXPECT_GT(peaked - flat, 3.0);
        // Far below the cutoff resonance changes little.
        EXPECT_NEAR(low_pass_gain(fc, 15, cutoff / 4), low_pass_gain(fc, 0, cutoff / 4), 1.5);
    }
}

TEST_F(TreskRender, ThreeResonantPulsesSaturateInsteadOfWrapping)
{
    for (int fc : {300, 2047}) {
        SCOPED_TRACE(fc);
        Adapter sid(1);
        sid.cutoff(fc);
        // Resonance 15 in the high four bits, and all three voices routed through the filter.
        sid.w(23, 0xf7);
        for (int v = 1; v <= 3; v++) {
            sid.play(v, 0x40, f_of(110.0 * v));
        }
        // Low-pass, band-pass and high-pass together at volume 15, to drive the sum beyond 16
        // bits.
        sid.w(24, 0x7f);
        int beyond = 0;
        int previous = 0;
        for (int i = 0; i < rate / 2; i++) {
            int16_t sample;
            // One sample per call, so the chip still stands at that sample when its raw output is
            // read on the next line.
            tresk_calculate_samples(sid.get(), &sample, 1);
            const int raw = tresk_sid_output(&sid.get()->sid);
            ASSERT_EQ(sample, std::clamp(raw, -32768, 32767)) << "sample " << i;
            beyond += raw < -32768 || raw > 32767;
            if (i > 0) {
                // A wrapped sample would jump by nearly 65536 from its neighbour, while a clamped
                // one stays close to it.
                ASSERT_LT(std::abs(sample - previous), 32768) << "sample " << i;
            }
            previous = sample;
        }
        // Makes sure that the range was exceeded at all, since otherwise the clamp was not put to
        // the test.
        EXPECT_GT(beyond, 0);
    }
}

TEST_F(TreskRender, RebasedClockContinuesWithoutAJump)
{
    // 16 cycles a sample exactly, so that both runs clock the same cycles.
    Adapter moved(1, 0, 44100, 44100 * 16);
    Adapter plain(1, 0, 44100, 44100 * 16);
    // A chunk of 100 samples takes 1600 cycles, so a start 3000 below the limit brings the
    // crossing in the second chunk, with eight more to compare after it.
    const uint32_t start = TRESK_REBASE_LIMIT - 3000;
    // Both counters are moved by the same amount, because the engine's progress is their
    // difference; moving one alone would look like a huge backlog or lead.
    moved.get()->cycles_clocked = start;
    moved.get()->position = start;
    for (Adapter *sid : {&moved, &plain}) {
        sid->play(1, 0x20, 0x2345);
        sid->play(2, 0x40, 0x0456);
        sid->w(24, 0x0f);
    }
    bool rebased = false;
    for (int chunk = 0; chunk < 10; chunk++) {
        SCOPED_TRACE(chunk);
        ASSERT_EQ(moved.render(100), plain.render(100));
        const uint32_t expected = start + plain.get()->cycles_clocked;
        // Before the rebase the moved clock is just the plain one plus the start. Afterwards it
        // must be lower by exactly the rebase amount, in this chunk and in each later one.
        if (moved.get()->cycles_clocked != expected) {
            ASSERT_EQ(moved.get()->cycles_clocked, expected - TRESK_REBASE_AMOUNT);
            rebased = true;
        }
        // Equal differences mean that the rebase shifted both counters together and kept the
        // fraction of a sample.
        EXPECT_EQ(moved.get()->position - moved.get()->cycles_clocked,
                  plain.get()->position - plain.get()->cycles_clocked);
    }
    EXPECT_TRUE(rebased);
}

// ---------------------------------------------------------------------------
// Through the sound framework and the "wav" device.

tresk_adapter_t *opened = nullptr;

// Adds the sound framework to the log set up by the base class. A test calls open_wav, stores
// registers, runs frames and calls samples, which closes the device and returns what was written.
class TreskWav : public TreskRender {
protected:
    void SetUp() override
    {
        TreskRender::SetUp();
        work = testenv_make_dir("tresk-wav");
        // Tests give the device a bare file name, so it is created in the current directory, and
        // samples() looks for it there.
        ASSERT_EQ(chdir(work.c_str()), 0);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sound_resources_init(), 0);
        ASSERT_EQ(sid_resources_init(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        sid_reset_for_tests();
        maincpu_clk = 0;
        // Works on a copy of the engine's table with its open function replaced. The replacement
        // has to be a lambda without captures to fit a plain function pointer, so it hands the
        // adapter over through the global opened.
        sid_tresk_engine = tresk_sid_engine;
        // Keeps the adapter at hand.
        sid_tresk_engine.open = [](int r, int c, int f, const BYTE *regs, int m) -> void * {
            opened = tresk_open(r, c, f, regs, m);
            return opened;
        };
        opened = nullptr;
        sound_init(pal_clock, pal_frame);
        ASSERT_EQ(resources_set_value("SidUseTresk", 1), 0);
        ASSERT_EQ(resources_set_value("SoundSampleRate", rate), 0);
    }
    void TearDown() override
    {
        // Sound is shut down before the resources are, and the log goes last.
        sound_reset_for_tests();
        sid_reset_for_tests();
        resources_reset_for_tests();
        maincpu_clk = 0;
        TreskRender::TearDown();
    }
    void open_wav(const std::string &name)
    {
        ASSERT_EQ(resources_set_value("SoundDeviceName", resource_value_t("wav")), 0);
        ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t(name.c_str())), 0);
        ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);
        // The engine has to be open after this, which the check on opened confirms before a test
        // uses the pointer.
        ASSERT_EQ(sound_run(), 0);
        ASSERT_NE(opened, nullptr);
    }
    static void store(int reg, int value) { sid_store(static_cast<WORD>(0xd400 + reg), static_cast<BYTE>(value)); }
    // Frames of emulation; with store_every > 0 a store of register 24's
    // value every that many cycles.
    static void run_frames(int n, int store_every = 0, int volume = 0x0f)
    {
        for (int f = 0; f < n; f++) {
            const clk_t end = maincpu_clk + pal_frame;
            if (store_every > 0) {
                // The strict comparison keeps the last store inside the frame: with 100 cycles
                // between stores there are 196 of them, the last at 19600 of 19656.
                while (maincpu_clk + static_cast<clk_t>(store_every) < end) {
                    maincpu_clk += static_cast<clk_t>(store_every);
                    store(24, volume);
                }
            }
            // Set to the exact end whatever the stores did, so frames have the same length with
            // and without them.
            maincpu_clk = end;
            sound_flush(100);
        }
    }
    std::vector<int16_t> samples(const std::string &name)
    {
        // The file is read back next, so the device must have finished writing it.
        sound_close(nullptr);
        const std::string data = testenv_read_file(work + "/" + name);
        EXPECT_GT(data.size(), 44u);
        std::vector<int16_t> out;
        // Skips the 44-byte WAV header and reads little-endian pairs; a single byte left at the
        // end is ignored.
        for (size_t i = 44; i + 1 < data.size(); i += 2) {
            // The bytes go through uint8_t because a negative char would be sign-extended and
            // would spoil the other half of the sample.
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(data[i]) |
                                               static_cast<uint8_t>(data[i + 1]) << 8));
        }
        return out;
    }
    std::string work;
};

TEST_F(TreskWav, EveryWaveformSoundsAtTheRegistersPitch)
{
    ASSERT_EQ(resources_set_value("SidFilters", 0), 0);
    struct case_t {
        const char *name;
        int model, control;
        double hz;
    };
    const case_t cases[] = {
        {"triangle", 0, 0x10, 440.0},  {"triangle", 0, 0x10, 2900.0}, {"sawtooth", 0, 0x20, 261.6},
        {"sawtooth", 0, 0x20, 1975.0}, {"pulse", 0, 0x40, 82.4},      {"pulse", 0, 0x40, 1000.0},
        {"saw+tri", 1, 0x30, 330.0},   {"pulse+saw", 1, 0x60, 700.0},
    };
    int n = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.hz));
        ASSERT_EQ(resources_set_value("SidModel", c.model), 0);
        // A file of its own for each case, so no case can read the samples of an earlier one.
        const std::string name = "pitch" + std::to_string(n++) + ".wav";
        open_wav(name);
        const int f = f_of(c.hz);
        store(vreg(1, 0), f & 0xff);
        store(vreg(1, 1), f >> 8);
        store(vreg(1, 2), 0x00);
        store(vreg(1, 3), 0x08);
        store(vreg(1, 6), 0xf0);
        store(vreg(1, 4), c.control | 1);
        store(24, 0x0f);
        run_frames(100);
        const std::vector<int16_t> s = tail(samples(name), rate / 10);
        // 100 frames last just under two seconds, so well over one second remains after the cut.
        ASSERT_GT(s.size(), static_cast<size_t>(rate));
        EXPECT_NEAR(measure_frequency(s, rate), hz_of(f), hz_of(f) * 2e-4);
        // An outside look at the file's header, done where soxi is installed and left out
        // elsewhere.
        if (access("/usr/bin/soxi", X_OK) == 0) {
            FILE *p = popen(("soxi -r '" + work + "/" + name + "'").c_str(), "r");
            char line[32] = {};
            ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
            pclose(p);
            EXPECT_STREQ(line, "44100\n");
        }
    }
}

TEST_F(TreskWav, StoresEvery100CyclesDoNotClockTheChipTwice)
{
    ASSERT_EQ(resources_set_value("SidFilters", 0), 0);
    std::vector<int16_t> renders[2];
    for (int k = 0; k < 2; k++) {
        const std::string name = "stores" + std::to_string(k) + ".wav";
        // Both runs start at the same cycle, so their samples fall at the same places and can be
        // compared one by one.
        maincpu_clk = 0;
        open_wav(name);
        store(vreg(1, 0), 0x34);
        store(vreg(1, 1), 0x12);
        store(vreg(1, 6), 0xf0);
        store(vreg(1, 4), 0x21);
        store(24, 0x0f);
        // The second run writes register 24 every 100 cycles with the value it already holds. That
        // changes nothing audible, so any difference between the files must come from the catch-up
        // clocking too many or too few cycles.
        run_frames(50, k == 0 ? 0 : 100);
        renders[k] = samples(name);
    }
    ASSERT_EQ(renders[0].size(), renders[1].size());
    EXPECT_EQ(renders[0], renders[1]);
    EXPECT_NEAR(measure_frequency(tail(renders[1], rate / 10), rate), hz_of(0x1234),
                hz_of(0x1234) * 2e-4);
}

TEST_F(TreskWav, CatchUpBeforeAStoreCountsItsCycles)
{
    open_wav("catchup.wav");
    store(vreg(3, 0), 0x00);
    store(vreg(3, 1), 0x01);  // 256 a cycle: the accumulator counts the cycles
    store(vreg(3, 4), 0x20);
    tresk_adapter_t *a = opened;
    const tresk_wave_t &wave = a->sid.voice[2]->wave;
    for (int i = 0; i < 40; i++) {
        // Samples due but not yet computed: the store catches up on them.
        maincpu_clk += 1000;
        // 1000 cycles are about 44.8 samples, so there is a real backlog for the store to work
        // off.
        ASSERT_GE(sound_sample_position(), 44);
        tresk_store(a, 24, 0x0f);
        // Nothing new is due after the first store, so this store and the read must add no cycles
        // that the adapter fails to count.
        tresk_store(a, 24, 0x0f);
        tresk_read(a, 27);
        // At 256 a cycle the accumulator shows how far the chip really ran, and cycles_clocked how
        // far the adapter believes it ran.
        ASSERT_EQ(static_cast<uint32_t>(wave.accumulator), (a->cycles_clocked * 256u) & 0xffffff);
        // Now the waiting samples are computed. The cycles already clocked for the stores must not
        // be run again.
        ASSERT_EQ(sound_run(), 0);
        ASSERT_EQ(static_cast<uint32_t>(wave.accumulator), (a->cycles_clocked * 256u) & 0xffffff);
        // Never ahead of the samples, never more than one sample behind.
        ASSERT_LE(a->cycles_clocked, a->position);
        ASSERT_GT(a->cycles_clocked + a->cycles_per_sample, a->position);
    }
    EXPECT_NE(log_text().find("Tresk: Using MOS6581 emulation"), std::string::npos);
}

}  // namespace
