// The Tresk chip clocked directly, read back through OSC3 and ENV3: envelope
// counters, oscillators, noise, sync, ring modulation and the combined
// waveforms against models of the tests' own.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "sound/tresk/tresk_sid.h"

namespace {

// Rate periods and exponential periods of the real chip.
constexpr int64_t period_of[16] = {9,   32,  63,   95,   149,  220,   267,   313,
                                   392, 977, 1954, 3126, 3907, 11720, 19532, 31251};

// Number of rate periods that one downward step takes from the given level. The tests run from the
// top down, so the first threshold reached decides: 93 takes 2 periods, 6 takes 30.
int exponential_of(int level)
{
    if (level >= 94 || level == 0) {
        return 1;
    }
    if (level >= 55) {
        return 2;
    }
    if (level >= 27) {
        return 4;
    }
    if (level >= 15) {
        return 8;
    }
    if (level >= 7) {
        return 16;
    }
    return 30;
}

// Voices count from 1 and have seven registers each, so the control register of voice 3 is 2 * 7 +
// 4 = 18.
int vreg(int voice, int offset) { return (voice - 1) * 7 + offset; }

// Owns one chip and gives the tests short names for register access and clocking. A test makes a
// new Chip for each case, so no counter or register value carries over from the case before.
class Chip {
public:
    Chip() : sid_(std::make_unique<tresk_sid_t>()) { tresk_sid_construct(sid_.get()); }
    void w(int reg, int value) { tresk_sid_write(sid_.get(), reg, value); }
    int r(int reg) { return tresk_sid_read(sid_.get(), reg); }
    int osc3() { return r(27); }
    int env3() { return r(28); }
    void clock(int64_t n) { tresk_sid_clock(sid_.get(), n); }
    // n cycles in runs of random lengths.
    void clock_in_runs(int64_t n, std::mt19937 &rng, int longest = 300)
    {
        // Splitting the time at random checks that the result depends on the total cycles and not
        // on how they are divided among calls. The last run is cut to what remains, so exactly n
        // cycles pass; with n at zero or below nothing is clocked.
        std::uniform_int_distribution<int64_t> len(1, longest);
        while (n > 0) {
            const int64_t c = std::min(n, len(rng));
            clock(c);
            n -= c;
        }
    }
    void freq(int voice, int f)
    {
        // The low byte goes to the first register and the high byte to the second: 0x1234 is
        // written as 0x34, then 0x12.
        w(vreg(voice, 0), f & 0xff);
        w(vreg(voice, 1), f >> 8);
    }
    void pw(int voice, int p)
    {
        w(vreg(voice, 2), p & 0xff);
        w(vreg(voice, 3), p >> 8);
    }
    // The oscillator restarted at 0 with the control value.
    void restart(int voice, int control)
    {
        // Bit 3 is the test bit, which clears the accumulator. No cycle passes between the two
        // writes, so the first cycle clocked afterwards is the first one counted from 0.
        w(vreg(voice, 4), control | 0x08);
        w(vreg(voice, 4), control);
    }
    tresk_sid_t *get() { return sid_.get(); }

private:
    std::unique_ptr<tresk_sid_t> sid_;
};

// ---------------------------------------------------------------------------
// Envelopes.

TEST(TreskEnvelope, AttackFromResetCountsOneStepPerRatePeriod)
{
    std::mt19937 rng(1);
    for (int rate = 0; rate < 16; rate++) {
        SCOPED_TRACE(rate);
        Chip chip;
        // The attack rate sits in the high four bits. Rate and sustain are written before the gate
        // bit, so the attack runs at the tested rate from its first cycle.
        chip.w(vreg(3, 5), rate << 4);
        chip.w(vreg(3, 6), 0xf0);
        chip.w(vreg(3, 4), 0x01);
        const int64_t p = period_of[rate];
        int64_t done = 0;
        // The points lie on both sides of a step: at p - 1 the level is still 0, at p it is 1, and
        // at 255 * p - 1 it is 254. They must rise, because each pass clocks the difference from
        // the point before.
        for (int64_t at : {p - 1, p, 10 * p + 3, 100 * p - 1, 254 * p, 255 * p - 1, 255 * p}) {
            chip.clock_in_runs(at - done, rng, static_cast<int>(3 * p));
            done = at;
            ASSERT_EQ(chip.env3(), at / p) << "after " << at << " cycles";
        }
        // Sustain 15 means level 255, so the decay has nowhere to fall and the top must hold.
        chip.clock_in_runs(100 * p, rng);
        EXPECT_EQ(chip.env3(), 255);  // sustain 15
    }
    Chip chip;
    chip.w(vreg(3, 6), 0xf0);
    chip.w(vreg(3, 4), 0x01);
    // The same attack in one call that spans 254 steps: at rate 0 the top comes after 255 * 9 =
    // 2295 cycles.
    chip.clock(2294);
    EXPECT_EQ(chip.env3(), 254);
    chip.clock(1);
    EXPECT_EQ(chip.env3(), 255);
}

// Cycles of a fall from 'from' to 'to' at the given rate period.
int64_t fall_cycles(int from, int to, int64_t period)
{
    int64_t sum = 0;
    for (int v = from; v > to; v--) {
        // The level being left sets the cost of a step. From 255 to 0 at period 1 the groups give
        // 162 + 78 + 112 + 96 + 128 + 180 = 756. If 'from' is not above 'to' the sum is 0.
        sum += exponential_of(v) * period;
    }
    return sum;
}

TEST(TreskEnvelope, DecayStopsAtEachSustainLevel)
{
    std::mt19937 rng(2);
    for (int decay : {0, 4}) {
        for (int level = 0; level < 16; level++) {
            SCOPED_TRACE(std::to_string(decay) + "/" + std::to_string(level));
            Chip chip;
            chip.w(vreg(3, 5), decay);  // attack 0
            chip.w(vreg(3, 6), level << 4);
            chip.w(vreg(3, 4), 0x01);
            chip.clock(255 * 9);
            ASSERT_EQ(chip.env3(), 255);
            // A sustain setting stands for 17 times its value, so 8 holds at 136. With decay 0
            // that fall is 119 steps of 9 cycles, or 1071, since each level on the way is above
            // 93.
            const int64_t t = fall_cycles(255, level * 17, period_of[decay]);
            // Sustain 15 gives no fall at all, and t - 1 would then be negative.
            if (t > 0) {
                chip.clock_in_runs(t - 1, rng, 5000);
                // One cycle before the end the level is still one step above the sustain level,
                // which pins the last step to the exact cycle.
                ASSERT_EQ(chip.env3(), level * 17 + 1);
                chip.clock(1);
            }
            EXPECT_EQ(chip.env3(), level * 17);
            // A long further run shows that the fall does not go on below the sustain level.
            chip.clock_in_runs(t + 100000, rng, 5000);
            EXPECT_EQ(chip.env3(), level * 17);
        }
    }
}

TEST(TreskEnvelope, ReleaseFallsFrom255ToZeroIn756Periods)
{
    // Checks the helper itself against the total used below, before the chip is measured with it.
    EXPECT_EQ(fall_cycles(255, 0, 1), 756);
    std::mt19937 rng(3);
    for (int release : {0, 1, 5, 9, 15}) {
        SCOPED_TRACE(release);
        Chip chip;
        chip.w(vreg(3, 5), 0x00);
        chip.w(vreg(3, 6), 0xf0 | release);
        chip.w(vreg(3, 4), 0x01);
        // The step to 255 has just restarted the rate counter, so the release begins with a full
        // period and its length can be given to the cycle. At release 0 it takes 756 * 9 = 6804
        // cycles.
        chip.clock(255 * 9);  // the top reached just now
        ASSERT_EQ(chip.env3(), 255);
        chip.w(vreg(3, 4), 0x00);
        const int64_t t = 756 * period_of[release];
        chip.clock_in_runs(t - 1, rng, 20000);
        ASSERT_EQ(chip.env3(), 1);
        chip.clock(1);
        EXPECT_EQ(chip.env3(), 0);
        // At 0 the envelope must stay, and not wrap round to 255.
        chip.clock_in_runs(t, rng, 20000);
        EXPECT_EQ(chip.env3(), 0);  // held at zero
    }
}

TEST(TreskEnvelope, GateOnAtTheTopWrapsToZeroAndHolds)
{
    Chip chip;
    chip.w(vreg(3, 6), 0xff);
    chip.w(vreg(3, 4), 0x01);
    chip.clock(255 * 9);
    chip.w(vreg(3, 4), 0x00);  // release 15: no step for 31251 cycles
    chip.clock(100);
    chip.w(vreg(3, 4), 0x01);
    ASSERT_EQ(chip.env3(), 255);
    // The counter stands at 100: the attack's first match comes after a wrap.
    chip.clock(0x8000 - 100 + 9 - 1);
    EXPECT_EQ(chip.env3(), 255);
    chip.clock(1);
    // The attack's step comes 32677 cycles after the gate, and 255 plus one wraps to 0. The
    // envelope then holds at zero, so the attack that is still switched on does not raise it
    // again.
    EXPECT_EQ(chip.env3(), 0);
    chip.clock(100000);
    EXPECT_EQ(chip.env3(), 0);
}

TEST(TreskEnvelope, ARateBelowTheCounterStepsAfterTheCounterWraps)
{
    struct case_t {
        int first_rate;
        int64_t counter;  // cycles run at the first rate (below its period)
        int second_rate;
        int64_t next_step;
    };
    // The rate counter has 15 bits and steps the envelope on equality with the period. A counter
    // already at or past the new period has to run to 0x8000, start at 0 and count up to the
    // period; a lower one needs just the difference, as 9 - 5 = 4.
    const case_t cases[] = {
        {15, 20000, 11, 0x8000 - 20000 + 3126},  // 15894
        {15, 20000, 0, 0x8000 - 20000 + 9},
        {15, 31250, 14, 0x8000 - 31250 + 19532},
        {1, 9, 0, 0x8000},  // equal to the period: a whole wrap
        {1, 5, 0, 4},       // still below the period
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.first_rate) + "/" + std::to_string(c.counter) + "/" +
                     std::to_string(c.second_rate));
        Chip chip;
        chip.w(vreg(3, 5), c.first_rate << 4);
        chip.w(vreg(3, 6), 0xf0);
        chip.w(vreg(3, 4), 0x01);
        chip.clock(c.counter);
        // No step may have happened at the first rate, or the counter would have restarted and
        // c.counter would not be its value.
        ASSERT_EQ(chip.env3(), 0);
        // Changing the rate leaves the rate counter where it is, which is what gives rise to the
        // long wait.
        chip.w(vreg(3, 5), c.second_rate << 4);
        chip.clock(c.next_step - 1);
        ASSERT_EQ(chip.env3(), 0);
        chip.clock(1);
        EXPECT_EQ(chip.env3(), 1);
        EXPECT_LE(chip.get()->voice[2]->envelope.rate_counter, 0x7fff);
        // The step restarted the counter, so the next one comes after one plain period of the new
        // rate.
        chip.clock(period_of[c.second_rate]);
        EXPECT_EQ(chip.env3(), 2);
    }
}

TEST(TreskRegisters, WriteOnlyRegistersReadTheBusValueFor0x2000Cycles)
{
    for (int reg : {0, 4, 18, 24, 29, 31}) {
        SCOPED_TRACE(reg);
        Chip chip;
        chip.w(reg, 0x5a);
        EXPECT_EQ(chip.r(reg), 0x5a);
        // Register 21 was not written here; it shows the same byte because reads of write-only
        // registers return the last value on the bus.
        EXPECT_EQ(chip.r(21), 0x5a);
        // Two calls add up to 0x1fff cycles, one short of the limit, so the age of the bus value
        // has to carry over from call to call.
        chip.clock(0x1000);
        chip.clock(0xfff);
        EXPECT_EQ(chip.r(2), 0x5a);
        chip.clock(1);
        EXPECT_EQ(chip.r(2), 0);
        // The paddle inputs answer with 255 of their own, even after the bus value has faded to 0.
        EXPECT_EQ(chip.r(25), 255);
        EXPECT_EQ(chip.r(26), 255);
    }
}

// ---------------------------------------------------------------------------
// Oscillators.

// Voice accumulators stepped one cycle at a time.
struct oscillators_model_t {
    uint32_t acc[3] = {};
    uint32_t freq[3] = {};
    bool sync[3] = {};
    void cycle()
    {
        // All three accumulators move before any sync is applied. With a single pass, a voice
        // could be reset and then stepped in the same cycle, and the result would depend on the
        // order of the voices.
        bool rose[3];
        for (int v = 0; v < 3; v++) {
            const uint32_t next = (acc[v] + freq[v]) & 0xffffff;
            rose[v] = !(acc[v] & 0x800000) && (next & 0x800000);
            acc[v] = next;
        }
        for (int v = 0; v < 3; v++) {
            // Each voice resets the next one round: index 1, which is voice 2, resets index 2,
            // which is voice 3.
            if (rose[v] && sync[(v + 1) % 3]) {
                acc[(v + 1) % 3] = 0;
            }
        }
    }
};

int model_triangle(uint32_t acc, bool invert)
{
    // Bits 15 to 22 form the ramp and bit 23 folds it. At 0x400000 the value is 128, at 0x800000
    // it is 255, and at 0xc00000 it is back at 127. With invert set the whole shape is turned
    // over, as ring modulation does while the source's top bit is high.
    const int v = (acc >> 15) & 0xff;
    return (acc & 0x800000) != 0 ? v ^ 0xff ^ (invert ? 0xff : 0) : v ^ (invert ? 0xff : 0);
}

TEST(TreskOscillator, Osc3FollowsEachWaveformAfterTheTestBit)
{
    struct case_t {
        int control, f, pw;
        // Gives the expected OSC3 value from the accumulator and the pulse width alone, so the
        // check needs no state from earlier runs.
        int (*expected)(uint32_t acc, int pw);
    };
    const case_t cases[] = {
        {0x20, 0x1234, 0, [](uint32_t a, int) { return static_cast<int>(a >> 16); }},
        {0x20, 0xffff, 0, [](uint32_t a, int) { return static_cast<int>(a >> 16); }},
        {0x10, 0x0777, 0, [](uint32_t a, int) { return model_triangle(a, false); }},
        {0x10, 0xe000, 0, [](uint32_t a, int) { return model_triangle(a, false); }},
        {0x40, 0x2345, 0x555,
         [](uint32_t a, int pw) { return static_cast<int>(a >> 12) >= pw ? 255 : 0; }},
        {0x40, 0x0100, 0xf00,
         [](uint32_t a, int pw) { return static_cast<int>(a >> 12) >= pw ? 255 : 0; }},
        {0x00, 0x4000, 0, [](uint32_t, int) { return 0; }},
    };
    std::mt19937 rng(4);
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.control) + "/" + std::to_string(c.f));
        Chip chip;
        chip.freq(3, c.f);
        chip.pw(3, c.pw);
        chip.restart(3, c.control);
        std::uniform_int_distribution<int64_t> len(1, 700);
        int64_t t = 0;
        for (int i = 0; i < 3000; i++) {
            const int64_t n = len(rng);
            chip.clock(n);
            t += n;
            // The accumulator in closed form, which no error in an earlier run can hide. The
            // product is taken in 64 bits, and narrowing it to 32 keeps the low 24 bits intact.
            const uint32_t acc = static_cast<uint32_t>(t * c.f) & 0xffffff;
            ASSERT_EQ(chip.osc3(), c.expected(acc, c.pw)) << "t=" << t;
        }
    }
}

TEST(TreskOscillator, TestBitHoldsTheOscillatorAtZero)
{
    Chip chip;
    chip.freq(3, 0x4000);
    chip.restart(3, 0x20);
    chip.clock(1000);
    // 1000 * 0x4000 is 0xfa0000, so OSC3 reads 250 and the 0 after the test bit is a real change.
    ASSERT_NE(chip.osc3(), 0);
    chip.w(vreg(3, 4), 0x28);
    EXPECT_EQ(chip.osc3(), 0);
    chip.clock(5000);
    EXPECT_EQ(chip.osc3(), 0);
    chip.w(vreg(3, 4), 0x48);  // pulse reads high while the test bit is set
    EXPECT_EQ(chip.osc3(), 255);
}

// The noise register of the tests' own.
struct lfsr_model_t {
    uint32_t r = 0x7ffff8;
    void clock()
    {
        // The two feedback bits are read from the old value, before the shift moves them.
        const uint32_t bit = ((r >> 22) ^ (r >> 17)) & 1;
        r = ((r << 1) | bit) & 0x7fffff;
    }
    int output() const
    {
        // The first entry feeds output bit 0. With the seed 0x7ffff8 the low three register bits
        // are clear, so tap 2 gives 0 and the others give 1: the output is 254.
        static const int taps[8] = {2, 4, 7, 11, 13, 16, 20, 22};
        int v = 0;
        for (int i = 0; i < 8; i++) {
            v |= static_cast<int>((r >> taps[i]) & 1) << i;
        }
        return v;
    }
};

// Clocks the model once per rise of accumulator bit 19, cycle by cycle.
struct noise_model_t {
    lfsr_model_t lfsr;
    uint32_t acc = 0;
    long clocks = 0;
    void run(int64_t cycles, uint32_t f)
    {
        for (int64_t i = 0; i < cycles; i++) {
            const uint32_t next = (acc + f) & 0xffffff;
            // One rise comes for each 0x100000 the accumulator moves. The frequency is at most
            // 0xffff, so a single cycle cannot skip past a rise.
            if (!(acc & 0x80000) && (next & 0x80000)) {
                lfsr.clock();
                clocks++;
            }
            acc = next;
        }
    }
};

TEST(TreskOscillator, NoiseFollowsTheShiftRegisterOverRandomRuns)
{
    std::mt19937 rng(5);
    // At 0x0100 a shift comes once in 4096 cycles, so most runs have none; at 0xffff it comes
    // about every 16 cycles, so a run of 120 holds several. Both have to be counted correctly
    // within one clock call.
    for (int f : {0x0100, 0x1234, 0x6000, 0x9abc, 0xffff}) {
        SCOPED_TRACE(f);
        Chip chip;
        chip.freq(3, f);
        chip.restart(3, 0x80);
        noise_model_t model;
        // Before any cycle the output must already be that of the seed.
        ASSERT_EQ(chip.osc3(), model.lfsr.output());
        std::uniform_int_distribution<int64_t> len(1, 120);
        for (int i = 0; i < 5000; i++) {
            const int64_t n = len(rng);
            chip.clock(n);
            model.run(n, static_cast<uint32_t>(f));
            ASSERT_EQ(chip.osc3(), model.lfsr.output()) << "run " << i;
        }
    }
}

TEST(TreskOscillator, NoiseClocksEveryRiseInOneSecondOfSampleRuns)
{
    // Runs of one 44.1 kHz sample each at the PAL clock.
    constexpr int64_t second = 985248;
    Chip chip;
    chip.freq(3, 0x6000);
    chip.restart(3, 0x80);
    noise_model_t model;
    int64_t done = 0;
    for (int i = 1; i <= 44100; i++) {
        // Taken from the running total, so the runs are 22 or 23 cycles long without drift and end
        // at exactly 985248.
        const int64_t to = second * i / 44100;
        chip.clock(to - done);
        model.run(to - done, 0x6000);
        done = to;
        ASSERT_EQ(chip.osc3(), model.lfsr.output()) << "sample " << i;
    }
    // The first rise needs 0x80000 and each later one 0x100000 more, so adding half a step before
    // the shift counts them without the loop.
    EXPECT_EQ(model.clocks, (second * 0x6000 + 0x80000) >> 20);  // 23092
    EXPECT_EQ(model.clocks, 23092);
    // Compares all 23 bits; OSC3 shows just eight of them.
    EXPECT_EQ(chip.get()->voice[2]->wave.shift_register, static_cast<int32_t>(model.lfsr.r));
}

TEST(TreskOscillator, TestBitClearsTheNoiseAndItsReleaseReseeds)
{
    Chip chip;
    chip.freq(3, 0x8000);
    chip.restart(3, 0x80);
    chip.clock(3000);
    // 3000 cycles at 0x8000 give 94 shifts. The output must have left the seed's value, or the
    // reseeding below would prove nothing.
    ASSERT_NE(chip.osc3(), lfsr_model_t{}.output());
    chip.w(vreg(3, 4), 0x88);
    EXPECT_EQ(chip.osc3(), 0);
    chip.clock(3000);
    EXPECT_EQ(chip.osc3(), 0);
    chip.w(vreg(3, 4), 0x80);
    // The reseeding happens on the write that clears the test bit, with no cycle clocked in
    // between.
    EXPECT_EQ(chip.osc3(), lfsr_model_t{}.output());
    EXPECT_EQ(chip.get()->voice[2]->wave.shift_register, 0x7ffff8);
}

TEST(TreskOscillator, HardSyncAndRingModulationFollowTheirSource)
{
    struct case_t {
        const char *name;
        int control3;
        int f2, f3;
    };
    const case_t cases[] = {
        {"sync saw", 0x22, 0x1100, 0x2f00}, {"sync saw, slow source", 0x22, 0x0345, 0x7000},
        {"sync saw, fast source", 0x22, 0xfff0, 0x0123}, {"ring triangle", 0x14, 0x3210, 0x0800},
        {"ring and sync", 0x16, 0x0900, 0x1500},
    };
    std::mt19937 rng(6);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        Chip chip;
        oscillators_model_t model;
        chip.freq(2, c.f2);
        chip.freq(3, c.f3);
        // Both voices are restarted with no cycle between them, so they start level at 0, as the
        // model does.
        chip.restart(2, 0x20);
        chip.restart(3, c.control3);
        model.freq[1] = static_cast<uint32_t>(c.f2);
        model.freq[2] = static_cast<uint32_t>(c.f3);
        // Bit 1 of the control value is sync and bit 2 is ring modulation. The model needs just
        // the first; the second is handled where the expected value is worked out.
        model.sync[2] = (c.control3 & 2) != 0;
        const bool saw = (c.control3 & 0x20) != 0;
        std::uniform_int_distribution<int64_t> len(1, 900);
        for (int i = 0; i < 3000; i++) {
            const int64_t n = len(rng);
            chip.clock(n);
            for (int64_t k = 0; k < n; k++) {
                model.cycle();
            }
            // The sawtooth is the top eight bits. The triangle cases all have the ring bit set, so
            // the top bit of voice 2's accumulator decides the inversion.
            const int expected = saw ? static_cast<int>(model.acc[2] >> 16)
                                     : model_triangle(model.acc[2], (model.acc[1] & 0x800000) != 0);
            ASSERT_EQ(chip.osc3(), expected) << "run " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Combined waveforms.

TEST(TreskCombined, TellingValuesThroughOsc3)
{
    struct case_t {
        int model, control, index, value;
    };
    const case_t cases[] = {
        {0, 0x30, 2047, 127}, {0, 0x30, 4095, 127}, {0, 0x50, 2047, 255},
        {0, 0x70, 1023, 63},  {1, 0x30, 4095, 255}, {1, 0x60, 3071, 191},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.control) + "/" +
                     std::to_string(c.index));
        Chip chip;
        tresk_sid_set_chip_model(chip.get(), c.model);
        chip.freq(3, 0x1000);  // one table index per cycle
        // The pulse width is left at 0, so in the mixes with pulse the pulse is high throughout
        // and the table value shows.
        chip.restart(3, c.control);
        chip.clock(c.index);
        EXPECT_EQ(chip.osc3(), c.value);
    }
}

// The lines the selected waveforms drive high: with the sawtooth the
// triangle is not folded; the pulse (when high) drives every line.
unsigned driven_lines(int combination, unsigned k)
{
    const unsigned saw = k;
    const unsigned tri = (k & 0x7ff) << 1;
    switch (combination) {
    case TRESK_COMBINED_ST:
    case TRESK_COMBINED_PST:
        // The pulse holds every line high, so adding it to sawtooth and triangle takes nothing
        // away and both mixes share one bound.
        return saw & tri;
    case TRESK_COMBINED_PT:
        return tri;
    default:
        // Pulse with sawtooth: the sawtooth alone sets the limit.
        return saw;
    }
}

TEST(TreskCombined, OnlyLinesThatEveryWaveformDrivesHighComeOut)
{
    for (int model = 0; model < 2; model++) {
        for (int combination = 0; combination < 4; combination++) {
            SCOPED_TRACE(std::to_string(model) + "/" + std::to_string(combination));
            const int *table = tresk_wave_table(model, combination);
            int nonzero = 0;
            for (unsigned k = 0; k < (combination == TRESK_COMBINED_PT ? 2048u : 4096u); k++) {
                ASSERT_GE(table[k], 0);
                ASSERT_LE(table[k], 255);
                // The 8-bit value stands for the upper eight of twelve lines. At index 2047 the
                // 6581 gives 127, which is 0x7f0 after the shift; the sawtooth and triangle
                // together drive 0x7fe, so no stray line is high.
                ASSERT_EQ((static_cast<unsigned>(table[k]) << 4) & ~driven_lines(combination, k), 0u)
                    << "index " << k;
                nonzero += table[k] != 0;
            }
            // Combined waveforms are sparser than any of their parts.
            EXPECT_GT(nonzero, 0);
            EXPECT_LT(nonzero, 2048);
        }
    }
    // The 6581 is the quieter chip (its three-waveform mix keeps the runs of
    // high lines below a low one, as its value at 1023 shows).
    for (int combination = 0; combination < 3; combination++) {
        long sum[2] = {};
        for (int model = 0; model < 2; model++) {
            for (int k = 0; k < 2048; k++) {
                // The sum stops at 2048 for every mix, since the pulse and triangle table is used
                // up to index 2047.
                sum[model] += tresk_wave_table(model, combination)[k];
            }
        }
        EXPECT_LE(sum[0], sum[1]) << combination;
    }
}

TEST(TreskCombined, PulseMixesAreSilentWhileThePulseIsLow)
{
    for (int model = 0; model < 2; model++) {
        for (int control : {0x50, 0x60, 0x70}) {
            SCOPED_TRACE(std::to_string(model) + "/" + std::to_string(control));
            const int pulse_width = 0xa00;
            Chip chip;
            tresk_sid_set_chip_model(chip.get(), model);
            chip.freq(3, 0x1000);
            chip.pw(3, pulse_width);
            chip.restart(3, control);
            const int combination = control == 0x50   ? TRESK_COMBINED_PT
                                    : control == 0x60 ? TRESK_COMBINED_PS
                                                      : TRESK_COMBINED_PST;
            const int *table = tresk_wave_table(model, combination);
            for (int k = 0; k < 4096; k++) {
                // PT reads the folded triangle: indices 0-2047 only.
                const int index = control == 0x50 ? (k < 2048 ? k : 4095 - k) : k;
                // Read before the cycle is clocked, so k = 0 is the state right after the restart.
                // The pulse turns high at 2560; from there the pulse and triangle mix reads the
                // table backwards, starting at 4095 - 2560 = 1535.
                ASSERT_EQ(chip.osc3(), k >= pulse_width ? table[index] : 0) << "k=" << k;
                chip.clock(1);
            }
        }
    }
}

}  // namespace
