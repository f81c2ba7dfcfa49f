// The SID's I/O page, its settings and its snapshot module, driven through
// the sound framework with a recording device.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/snapshot.h"
#include "sound/sid.h"
#include "sound/sid_internal.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"
#include "support/testenv.h"

namespace {

// One PAL second and one PAL frame in CPU cycles; 985248 / 19656 makes about 50.12 frames a
// second.
constexpr int pal_clock = 985248;
constexpr int pal_frame = 19656;

// One register store as its receiver saw it. From the device, cycles is the distance to the store
// before; the Tresk recorder puts 0 there, since the engine's store call carries no time.
struct store_t {
    unsigned reg;
    unsigned value;
    clk_t cycles;
    bool operator==(const store_t &o) const
    {
        return reg == o.reg && value == o.value && cycles == o.cycles;
    }
};

// A device that records what the framework hands it.
struct tap_t {
    std::vector<store_t> stores;
    std::vector<int16_t> samples;
    int inits = 0;
    int closes = 0;
};
// The device table holds plain functions, so what they record has to live in a global. SetUp
// replaces it, which keeps counts from leaking into the next test.
tap_t tap;

int tap_init(const char *, int *, int *, int *, double)
{
    tap.inits++;
    return 0;
}
int tap_write(const int16_t *samples, int n)
{
    tap.samples.insert(tap.samples.end(), samples, samples + n);
    return 0;
}
int tap_dump(unsigned int reg, unsigned int value, clk_t cycles)
{
    tap.stores.push_back({reg, value, cycles});
    return 0;
}
void tap_close()
{
    tap.closes++;
}
// The empty slots are flush, buffer status, suspend and resume. Without a buffer status there is
// no fill level for the framework to act on, so the recorded samples are just what was produced.
sound_device_t tap_device = {"tap",   tap_init, tap_write, tap_dump, nullptr,
                             nullptr, tap_close, nullptr,  nullptr};

// The argument of each catch_up_video call, in order. The tests read from it how many cycles of
// the current access the video side was told to leave out or include.
std::vector<clk_t> catch_ups;
void record_catch_up(clk_t cycles)
{
    catch_ups.push_back(cycles);
}

class SidTest : public testing::Test {
protected:
    // The resource and option registries must exist before the sound and SID parts add their
    // entries to them. The device is registered before its name is chosen, and sound stays off
    // until a test calls sound_on.
    void SetUp() override
    {
        tap = tap_t{};
        catch_ups.clear();
        maincpu_clk = 1000;
        maincpu_rmw_flag = 0;
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(sound_resources_init(), 0);
        ASSERT_EQ(sid_resources_init(), 0);
        ASSERT_EQ(sid_cmdline_options_init(), 0);
        sound_init(pal_clock, pal_frame);
        sound_register_device(&tap_device);
        resources_set_value("SoundDeviceName", "tap");
        resources_set_value("SoundSampleRate", 44100);
        sid_hooks.catch_up_video = record_catch_up;
    }
    void TearDown() override
    {
        // Sound and SID are shut down while the registries they put their entries in are still
        // there; the registries go last.
        sound_reset_for_tests();
        sid_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
    }

    // This only changes the setting. The device and the engine open at the next register access or
    // sound_run, so a test can still change other settings after this call and have them used for
    // the opening.
    static void sound_on() { resources_set_value("Sound", 1); }
    // The clock moves on by the given cycles; samples are taken on the way.
    static void run(clk_t cycles)
    {
        // The time is cut into pieces because samples pile up until a flush, and too many of them
        // close sound with an overflow. 10000 cycles are about 448 samples at 44100 Hz.
        while (cycles > 0) {
            const clk_t n = cycles > 10000 ? 10000 : cycles;
            maincpu_clk += n;
            cycles -= n;
            sound_run();
            sound_flush(100);
        }
    }
};

// Only the low five address bits pick the register: $D420 gives 0, $D7F8 gives $18 = 24 and $D7FC
// gives $1C = 28, the same as $D41C.
TEST_F(SidTest, RegistersRepeatEvery32Bytes)
{
    sound_on();
    sid_store(0xd420, 0x55);
    EXPECT_EQ(sid_registers[0], 0x55);
    sid_store(0xd7f8, 0x0f);  // $D7F8 is register 24
    EXPECT_EQ(sid_registers[24], 0x0f);
    ASSERT_EQ(tap.stores.size(), 2u);
    EXPECT_EQ(tap.stores[0].reg, 0u);
    EXPECT_EQ(tap.stores[1].reg, 24u);

    // Voice 3 at the top of its envelope: ENV3 answers at $D41C and $D7FC.
    sid_store(0xd413, 0x00);
    // Sustain is set to 15 before the gate bit goes on in $D412, so that the envelope climbs with
    // attack 0 and then stays at the top. 50000 cycles are about 51 ms, far longer than the
    // fastest attack needs.
    sid_store(0xd414, 0xf0);
    sid_store(0xd412, 0x01);
    run(50000);
    EXPECT_GE(sid_read(0xd7fc), 250);
    EXPECT_EQ(sid_read(0xd7fc), sid_read(0xd41c));
    EXPECT_EQ(sid_last_read, sid_read(0xd41c));
}

// INC and similar instructions write the old value back one cycle before the new one. With the
// flag at 1 a store 6 cycles after the last must reach the device twice, the old value at distance
// 5 and the new one at distance 1. Any other flag value gives a single store at distance 6.
TEST_F(SidTest, ReadModifyWriteStoresTheOldValueOneCycleEarlier)
{
    sound_on();
    struct case_t {
        int rmw_flag;
        bool double_store;
        clk_t catch_up;
    };
    // -1 marks a processor state read from a snapshot, not an RMW store.
    const case_t cases[] = {{1, true, 2}, {0, false, 1}, {-1, false, 1}};
    sid_store(0xd418, 0);  // opens sound
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.rmw_flag);
        tap.stores.clear();
        catch_ups.clear();
        maincpu_rmw_flag = 0;
        // Distances run from the last store of the previous pass, or from the opening store in the
        // first pass, so each pass begins with a store at distance 100.
        maincpu_clk += 100;
        sid_store(0xd418, 0x0f);
        // INC $D418: the read in the cycle of the store sees the bus value.
        EXPECT_EQ(sid_read(0xd418), 0x0f);
        maincpu_clk += 6;
        // The flag is raised for this one store only; left at 1, it would turn the first store of
        // the next pass into a double one.
        maincpu_rmw_flag = c.rmw_flag;
        sid_store(0xd418, 0x10);
        maincpu_rmw_flag = 0;
        EXPECT_EQ(sid_registers[24], 0x10);
        std::vector<store_t> expected = {{24, 0x0f, 100}};
        if (c.double_store) {
            expected.push_back({24, 0x0f, 5});
            expected.push_back({24, 0x10, 1});
        } else {
            expected.push_back({24, 0x10, 6});
        }
        EXPECT_EQ(tap.stores, expected);
        // One entry for each access: the plain store passes 1, the read passes 0, and the last
        // store passes 2 when it starts one cycle earlier, otherwise 1.
        EXPECT_EQ(catch_ups, (std::vector<clk_t>{1, 0, c.catch_up}));
    }
}

// With sound off no engine runs, yet stores must still land in sid_registers, because a snapshot
// or a later opening takes its values from there. Reads don't return those values: register 1
// holds $12 and reads as 0.
TEST_F(SidTest, WithoutSoundStoresKeepTheRegistersAndReadsGiveFixedValues)
{
    sid_store(0xd401, 0x12);
    sid_store(0xd41a, 0x34);
    EXPECT_EQ(sid_registers[1], 0x12);
    EXPECT_EQ(sid_registers[26], 0x34);
    EXPECT_TRUE(tap.stores.empty());
    EXPECT_EQ(sid_read(0xd419), 0xff);
    EXPECT_EQ(sid_read(0xd41a), 0xff);
    EXPECT_EQ(sid_read(0xd401), 0);
    EXPECT_EQ(sid_read(0xd418), 0);
    std::set<int> osc3, env3;
    // The clock stands still in this loop, so the differing values come from the reads themselves.
    // Programs that use OSC3 or ENV3 as a source of random numbers thus don't get stuck on one
    // value.
    for (int i = 0; i < 32; i++) {
        osc3.insert(sid_read(0xd41b));
        env3.insert(sid_read(0xd41c));
    }
    EXPECT_GT(osc3.size(), 4u);
    EXPECT_GT(env3.size(), 4u);
}

// A mouse that moves by the same mickeys before every read.
struct mouse_t {
    int enabled = 1;
    int available = 1;
    int moved = 0;
    int dx = 0, dy = 0;
    int reads = 0;
};
mouse_t mouse;

void plug_mouse()
{
    // The lambdas capture nothing and work on the global mouse, so a fresh mouse_t is enough to
    // start over with the same hooks.
    mouse = mouse_t{};
    sid_hooks.mouse_enabled = [] { return mouse.enabled; };
    sid_hooks.mouse_available = [] { return mouse.available; };
    sid_hooks.mouse_moved = [] { return mouse.moved; };
    sid_hooks.mouse_clear_moved = [] { mouse.moved = 0; };
    sid_hooks.mouse_mickeys = [](int *x, int *y) {
        *x = mouse.dx;
        *y = mouse.dy;
        mouse.reads++;
    };
}

// Three mickeys make one step, and the remainder must be kept between reads. The X value is
// (position >> 1) & $7E; Y uses the inverted position, so position 0 reads as 0 on X and as $7E on
// Y.
TEST_F(SidTest, PotentiometersFollowTheMouseWithoutLosingSlowMovement)
{
    sound_on();
    plug_mouse();
    EXPECT_EQ(sid_read(0xd419), 0);  // position 0
    EXPECT_EQ(sid_read(0xd41a), 0x7e);

    // 4 mickeys per read: 30 reads make 40 steps (not 30).
    mouse.dx = 4;
    // 30 reads of 4 mickeys are 120 mickeys or 40 steps. Dividing each read on its own would drop
    // a mickey every time and end at 30. The flag must be raised again before each read, because
    // the read clears it.
    for (int i = 0; i < 30; i++) {
        mouse.moved = 1;
        sid_read(0xd419);
        EXPECT_EQ(mouse.moved, 0);
    }
    EXPECT_EQ(sid_read(0xd419), (40 >> 1) & 0x7e);
    mouse.dx = 0;
    mouse.dy = -4;
    for (int i = 0; i < 30; i++) {
        mouse.moved = 1;
        sid_read(0xd41a);
    }
    // 40 steps in the negative direction wrap the 8-bit position to 216. Inverted that is 39,
    // halved 19, and with bit 0 masked off the register reads 18.
    EXPECT_EQ(sid_read(0xd41a), ((~(256 - 40) & 0xff) >> 1) & 0x7e);

    // Only a set moved flag reads the counters.
    const int reads = mouse.reads;
    sid_read(0xd419);
    EXPECT_EQ(mouse.reads, reads);

    // One mickey per read still moves: three make one step.
    mouse.dx = 1;
    mouse.dy = 0;
    int steps_seen = 0;
    int last = sid_read(0xd419);
    // 300 single mickeys move X from 40 to 140. Bit 0 of the result is masked after the shift, so
    // the value changes once in four steps, 25 times in all; the lower bound of 10 rules out one
    // big jump at the end.
    for (int i = 0; i < 300; i++) {
        mouse.moved = 1;
        const int v = sid_read(0xd419);
        steps_seen += v != last;
        last = v;
    }
    EXPECT_EQ(last, ((40 + 100) >> 1) & 0x7e);
    EXPECT_GT(steps_seen, 10);
}

// The moved flag is up on purpose: without a driver the mickeys must not be fetched even then, and
// the answer is $FF whether sound is on or off.
TEST_F(SidTest, PotentiometersReadFullScaleWithoutAMouseDriver)
{
    for (const bool sound : {false, true}) {
        SCOPED_TRACE(sound);
        resources_set_value("Sound", sound ? 1 : 0);
        plug_mouse();
        mouse.available = 0;
        mouse.moved = 1;
        EXPECT_EQ(sid_read(0xd419), 0xff);
        EXPECT_EQ(sid_read(0xd41a), 0xff);
        EXPECT_EQ(mouse.reads, 0);
    }
}

// Reset has to tell the device about all 32 registers in ascending order, also those that were 0
// already, so that a recording of the stores holds the complete state.
TEST_F(SidTest, ResetClearsTheChip)
{
    sound_on();
    sid_store(0xd404, 0x41);
    sid_store(0xd418, 0x0f);
    tap.stores.clear();
    maincpu_clk += 50;
    sid_reset();
    for (int r = 0; r < 32; r++) {
        EXPECT_EQ(sid_registers[r], 0) << r;
    }
    ASSERT_EQ(tap.stores.size(), 32u);
    for (unsigned r = 0; r < 32; r++) {
        EXPECT_EQ(tap.stores[r].reg, r);
        EXPECT_EQ(tap.stores[r].value, 0u);
    }
}

// A stand-in for the Tresk engine that records how it is used.
struct tresk_t {
    int opens = 0, closes = 0;
    int rate = 0, clock = 0, filters = -1, is_8580 = -1;
    const BYTE *registers = nullptr;
    std::vector<store_t> stores;
    int marker = 0;
};
tresk_t tresk;

// The hooks answer with values easy to tell apart: each sample is 1234 and each register reads as
// its number plus $40. The close hook checks that it gets back the handle that open returned.
void plug_tresk()
{
    tresk = tresk_t{};
    sid_tresk_engine.open = [](int r, int c, int f, const BYTE *regs, int m) -> void * {
        tresk.opens++;
        tresk.rate = r;
        tresk.clock = c;
        tresk.filters = f;
        tresk.registers = regs;
        tresk.is_8580 = m;
        return &tresk.marker;
    };
    sid_tresk_engine.close = [](void *p) {
        EXPECT_EQ(p, &tresk.marker);
        tresk.closes++;
    };
    sid_tresk_engine.calculate_samples = [](void *, int16_t *buf, int n) {
        for (int i = 0; i < n; i++) {
            buf[i] = 1234;
        }
        return 0;
    };
    sid_tresk_engine.store = [](void *, unsigned reg, BYTE v) {
        tresk.stores.push_back({reg, v, 0});
    };
    sid_tresk_engine.read = [](void *, unsigned reg) { return static_cast<BYTE>(reg + 0x40); };
}

// The settings are made while sound is off and take effect with the first store, which opens the
// engine. SidModel 2 arrives as is_8580 = 1, and the engine gets a pointer to sid_registers
// itself, not to a copy.
TEST_F(SidTest, TheEngineIsChosenWhenSoundOpens)
{
    plug_tresk();
    resources_set_value("SidUseTresk", 1);
    resources_set_value("SidModel", 2);
    resources_set_value("SidFilters", 0);
    sound_on();
    sid_store(0xd405, 0x99);
    ASSERT_EQ(tresk.opens, 1);
    EXPECT_EQ(sid_engine_is_tresk, 1);
    EXPECT_EQ(tresk.rate, 44100);
    EXPECT_EQ(tresk.clock, pal_clock);
    EXPECT_EQ(tresk.filters, 0);
    EXPECT_EQ(tresk.is_8580, 1);
    EXPECT_EQ(tresk.registers, sid_registers);
    EXPECT_EQ(tresk.stores, (std::vector<store_t>{{5, 0x99, 0}}));
    // $D41B is register 27, so the answer shows that the read went through the plugged engine with
    // the mirrored address already reduced.
    EXPECT_EQ(sid_read(0xd41b), 27 + 0x40);

    // Switching back closes the engine that was opened, and the next access
    // opens the fast one.
    resources_set_value("SidUseTresk", 0);
    EXPECT_EQ(tresk.closes, 1);
    sid_store(0xd405, 0x00);
    EXPECT_EQ(sid_engine_is_tresk, 0);
    EXPECT_EQ(tresk.opens, 1);
    EXPECT_EQ(tresk.stores.size(), 1u);
}

// With an empty hook table the engine can't open. By then the device is open already, so it has to
// be closed once and the Sound setting switched off.
TEST_F(SidTest, TreskWithoutItsEngineCannotOpen)
{
    sid_tresk_engine = sid_tresk_engine_t{};
    resources_set_value("SidUseTresk", 1);
    sound_on();
    sid_store(0xd418, 0x0f);
    EXPECT_EQ(resources_get_int("Sound"), 0);
    EXPECT_EQ(tap.closes, 1);
}

// Options starting with "-" switch a flag on and those with "+" switch it off. The first three
// checks pin the defaults, so the parsed values are known to differ from them.
TEST_F(SidTest, SettingsComeFromTheOptions)
{
    EXPECT_EQ(resources_get_int("SidFilters"), 1);
    EXPECT_EQ(resources_get_int("SidModel"), 0);
    EXPECT_EQ(resources_get_int("SidUseTresk"), 0);
    char arg0[] = "zeko", a1[] = "-sidmodel", a2[] = "1", a3[] = "+sidfilters", a4[] = "-tresk";
    char *argv[] = {arg0, a1, a2, a3, a4, nullptr};
    int argc = 5;
    ASSERT_EQ(cmdline_parse(&argc, argv), 0);
    EXPECT_EQ(resources_get_int("SidModel"), 1);
    EXPECT_EQ(resources_get_int("SidFilters"), 0);
    EXPECT_EQ(resources_get_int("SidUseTresk"), 1);
    char b1[] = "-sidfilters", b2[] = "+tresk";
    char *argv2[] = {arg0, b1, b2, nullptr};
    argc = 3;
    ASSERT_EQ(cmdline_parse(&argc, argv2), 0);
    EXPECT_EQ(resources_get_int("SidFilters"), 1);
    EXPECT_EQ(resources_get_int("SidUseTresk"), 0);
}

// Each setting is written back with the value it already has, and sound must open again all the
// same. The run in between gives the framework its flush; the store afterwards must not cause a
// second opening.
TEST_F(SidTest, ChangingASettingReopensSoundWithIt)
{
    sound_on();
    sid_store(0xd418, 0x0f);
    ASSERT_EQ(tap.inits, 1);
    for (const char *name : {"SidFilters", "SidModel", "SidUseTresk"}) {
        SCOPED_TRACE(name);
        const int inits = tap.inits;
        resources_set_value(name, resources_get_int(name));
        run(pal_frame);
        sid_store(0xd418, 0x0f);
        EXPECT_EQ(tap.inits, inits + 1);
    }
}

// ---------------------------------------------------------------------------
// Snapshot.

std::string snapshot_path()
{
    return testenv_dir() + "/sid.vsf";
}

// Sends the log to a file in the test directory. The stream is unbuffered, so a message can be
// read back at once without a flush or a close.
std::string capture_log()
{
    const std::string path = testenv_dir() + "/log.txt";
    FILE *f = std::fopen(path.c_str(), "w");
    setvbuf(f, nullptr, _IONBF, 0);
    log_set_file(f);
    return path;
}

// The pattern r * 7 + 3 runs from 3 to 220, which fits a byte and differs for every register, so
// swapped or shifted registers would show.
TEST_F(SidTest, SnapshotKeepsTheRegisters)
{
    for (int r = 0; r < 32; r++) {
        sid_registers[r] = static_cast<BYTE>(r * 7 + 3);
    }
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sid_snapshot_write_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    // Sound open on other registers; reading restarts it with the loaded ones.
    sound_on();
    for (int r = 0; r < 32; r++) {
        sid_registers[r] = 0;
    }
    // This store opens the device; without it the read would have nothing to restart and
    // tap.closes would stay 0.
    sid_store(0xd418, 0);
    ASSERT_EQ(tap.inits, 1);

    BYTE major = 0, minor = 0;
    s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sid_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(tap.closes, 1);
    for (int r = 0; r < 32; r++) {
        EXPECT_EQ(sid_registers[r], static_cast<BYTE>(r * 7 + 3)) << r;
    }
}

// A newer module isn't an error for the whole snapshot: the read returns 0, logs one line and
// leaves the registers alone. The $EE bytes in the module and the $21 in register 4 show whether
// anything was copied.
TEST_F(SidTest, SnapshotOfANewerVersionIsReportedAndSkipped)
{
    const std::string log_path = capture_log();
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "SID", 1, 1);
    ASSERT_NE(m, nullptr);
    BYTE other[32];
    for (BYTE &b : other) {
        b = 0xee;
    }
    snapshot_module_write_byte_array(m, other, sizeof other);
    snapshot_module_close(m);
    snapshot_close(s);

    sid_registers[4] = 0x21;
    BYTE major = 0, minor = 0;
    s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sid_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(sid_registers[4], 0x21);
    EXPECT_EQ(sid_registers[0], 0);
    EXPECT_EQ(testenv_read_file(log_path),
              "Error: SID: Snapshot module version (1.1) newer than 1.0.\n");
}

// Unlike a module that is too new, a missing one makes the read fail, although the snapshot itself
// opens normally.
TEST_F(SidTest, SnapshotWithoutTheModuleFails)
{
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "OTHER", 1, 0);
    snapshot_module_close(m);
    snapshot_close(s);
    BYTE major = 0, minor = 0;
    s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sid_snapshot_read_module(s), -1);
    snapshot_close(s);
}

// ---------------------------------------------------------------------------
// End to end: register stores at the main clock come out of the device.

TEST_F(SidTest, ATuneWrittenThroughTheRegistersPlaysAtItsPitch)
{
    // Frequency, volume and envelope are set before $D404 gets triangle and gate together, so the
    // note starts at its final pitch and level.
    sound_on();
    resources_set_value("SidFilters", 0);
    const int f = 0x1d45;  // 440 Hz on PAL
    sid_store(0xd418, 0x0f);
    sid_store(0xd400, f & 0xff);
    sid_store(0xd401, f >> 8);
    sid_store(0xd405, 0x00);
    sid_store(0xd406, 0xf0);
    sid_store(0xd404, 0x11);
    run(pal_clock);
    ASSERT_GT(tap.samples.size(), 40000u);
    // The first 4410 samples, a tenth of a second, are left out so that the attack doesn't distort
    // the range taken below.
    const std::vector<int16_t> s(tap.samples.begin() + 4410, tap.samples.end());
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    // The threshold lies midway between the extremes, so a constant offset in the output doesn't
    // matter.
    const double mid = (*lo + *hi) / 2.0 + 0.5;
    double first = -1, last = -1;
    int count = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i - 1] < mid && s[i] >= mid) {
            // Each rising crossing is placed between its two samples by a straight line: 30 below
            // and 10 above the threshold gives i - 1 + 0.75. The divisor can't be 0, since one
            // sample is below mid and the other isn't. Whole sample positions would be less exact
            // than the tolerance deserves.
            const double t = static_cast<double>(i - 1) + (mid - s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0) {
                first = t;
            }
            last = t;
            count++;
        }
    }
    // The span from the first to the last crossing holds count - 1 periods. The expected value
    // follows from a 24-bit phase counter: 7493 * 985248 / 16777216 is about 440.03 Hz.
    const double hz = (count - 1) / (last - first) * 44100.0;
    EXPECT_NEAR(hz, f * static_cast<double>(pal_clock) / 16777216.0, 0.05);
}

}  // namespace
