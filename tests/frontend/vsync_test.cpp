/*
 * Checks the end-of-frame pacing of vsync_do_vsync against a simulated host clock, so that waits,
 * timer periods, frame skipping and speed measurement come out as exact tick counts. The fixture
 * swaps the vsync hooks for fakes that record into the namespace-scope variables below; a test
 * sets resources, runs frame() and compares what was recorded. Simulated time normally moves
 * through pass_time, which keeps the fake timer and the fake clock in step. The recording
 * variables outlive a test, so SetUp clears the logs, while frame() clears the wait counters. The
 * last test puts the real wait back and moves the timer from a second thread's point of view.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/clkguard.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/pit.h"
#include "frontend/dos/pit_internal.h"
#include "frontend/sysdep.h"
#include "frontend/vsync.h"
#include "frontend/vsync_internal.h"

namespace {

constexpr double pal_rate = 985248.0 / 19656.0;
constexpr double ntsc_rate = 1022730.0 / 17095.0;
constexpr double ntscold_rate = 1022730.0 / 16768.0;
constexpr int pal_cycles = 985248;
constexpr int ntsc_cycles = 1022730;
constexpr clk_t pal_cycles_per_frame = 19656;

// The host: time passes only in PIT ticks, while a frame is emulated
// (host_ticks_per_frame) and while the pacing waits (one tick per pass).
long long elapsed_ticks = 0;
// 0 makes emulation take no time, which leaves the wait to fill the whole period; 2 * 23804 models
// a host half as fast as PAL needs.
long host_ticks_per_frame = 0;
// Zeroed by frame() and not by SetUp, so it is meaningful only right after a frame() call.
long ticks_waited = 0;
// Reduces a wait to one "wait" entry in calls, however many passes it takes: 23804 passes still
// leave a single entry.
bool waited = false;

// Filled by note() only while record_calls is true. SetUp switches that off, so a test of the
// order has to switch it on itself.
std::vector<std::string> calls;
bool record_calls = false;
// Grows by one for each sound flush even while record_calls is false, so its size also counts the
// calls.
std::vector<int> sound_args;
// Taken from the front, one per sound flush; once it is empty the fake answers 0, meaning no
// correction.
std::deque<int> sound_results;
struct shown_t {
    float speed;
    float fps;
    int warp;
};
std::vector<shown_t> shown;
// Extra work done inside the frame callback. It is a plain function pointer, so a lambda assigned
// to it must not capture anything.
void (*frame_action)() = nullptr;

void note(const std::string &what)
{
    if (record_calls) {
        calls.push_back(what);
    }
}

// Both clocks must move by the same amount: elapsed_ticks feeds fake_now and with it the
// measurement, while pit_fake_advance drives the timer that paces the frames.
void pass_time(long ticks)
{
    elapsed_ticks += ticks;
    pit_fake_advance(ticks);
}

double fake_now()
{
    // The cast forces a floating-point division, so a PAL frame of 23804 ticks becomes about 0.02
    // s instead of possibly being cut to 0.
    return static_cast<double>(elapsed_ticks) / PIT_CLOCK_HZ;
}

// Each pass moves time by one tick. Without that the fake timer would stand still during a wait
// and the frame would never become due.
void fake_wait_pass(unsigned)
{
    if (!waited) {
        note("wait");
    }
    waited = true;
    ticks_waited++;
    pass_time(1);
}

void on_frame()
{
    note("frame");
    if (frame_action != nullptr) {
        frame_action();
    }
}

int fake_sound_flush(int speed)
{
    note("sound");
    sound_args.push_back(speed);
    if (sound_results.empty()) {
        return 0;
    }
    int result = sound_results.front();
    sound_results.pop_front();
    return result;
}

// Keeps every report, so shown.size() tells how many measurements were made and shown.back() which
// came last.
void fake_display_speed(float speed, float fps, int warp)
{
    note("speed");
    shown.push_back({speed, fps, warp});
}

void fake_keyboard() { note("keyboard"); }
void fake_kbdbuf() { note("kbdbuf"); }
void fake_joystick() { note("joystick"); }
// The state is part of the entry, so the tests of the order also check which value was passed.
void fake_warp_led(int warp) { note("warpled" + std::to_string(warp)); }
void fake_leds() { note("leds"); }

void overflow_check()
{
    clk_guard_prevent_overflow(&maincpu_clk_guard);
}

class Vsync : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to be read before the fakes are assigned below; the blocking-wait test takes the
        // real wait_pass from it.
        default_hooks = vsync_hooks;
        elapsed_ticks = 0;
        host_ticks_per_frame = 0;
        calls.clear();
        record_calls = false;
        sound_args.clear();
        sound_results.clear();
        shown.clear();
        frame_action = nullptr;
        last_skip = 0;
        log_set_file(tmpfile());
        pit_use_fake(1);
        // The two registries are set up before vsync registers its resources and options, and the
        // defaults are applied only after that registration.
        resources_init("C64");
        cmdline_init();
        ASSERT_EQ(vsync_init_resources(), 0);
        ASSERT_EQ(vsync_init_cmdline_options(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        maincpu_init();
        vsync_set_machine_parameter(pal_rate, pal_cycles);
        vsync_init(on_frame);
        // Positional initialisation: the order here must follow the member order of vsync_hooks_t.
        // All hooks are assigned, so a test may null some without affecting the next one.
        vsync_hooks = {fake_sound_flush, fake_display_speed, fake_keyboard, fake_kbdbuf,
                       fake_joystick,    fake_warp_led,      fake_leds,     fake_now,
                       fake_wait_pass};
    }
    // Also called in the middle of the table tests, directly followed by SetUp, so it has to leave
    // every module ready to be initialised again.
    void TearDown() override
    {
        vsync_reset_for_tests();
        maincpu_reset_for_tests();
        pit_reset_for_tests();
        dosirq_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    // One emulated frame: the host's share of time, then the end of frame
    // with the skip decision of the previous one.
    int frame()
    {
        // The host's share passes before the end of frame, so the pacing sees it as time already
        // used and waits only for the remainder.
        pass_time(host_ticks_per_frame);
        maincpu_clk += pal_cycles_per_frame;
        ticks_waited = 0;
        waited = false;
        // The result says whether the next frame is skipped and is handed back on the next call.
        // The first frame after SetUp passes 0, a drawn frame.
        last_skip = vsync_do_vsync(last_skip);
        return last_skip;
    }
    void frames(int n)
    {
        for (int i = 0; i < n; i++) {
            frame();
        }
    }
    void set(const char *name, int value)
    {
        // A failing ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(resources_set_value(name, resource_value_t(value)), 0) << name;
    }

    int last_skip = 0;
    vsync_hooks_t default_hooks{};
};

TEST_F(Vsync, TimerPeriodsOfTheStandards)
{
    struct Case {
        double rate;
        int speed;
        long ticks;
    } cases[] = {
        {pal_rate, 100, 23804},      {pal_rate, 50, 47609},       {pal_rate, 200, 11902},
        {pal_rate, 10, 238043},      {pal_rate, 1, 2380433},      {pal_rate, 4000000, 1},
        {ntsc_rate, 100, 19944},     {ntsc_rate, 50, 39888},      {ntsc_rate, 1000, 1994},
        {ntscold_rate, 100, 19563},  {ntscold_rate, 50, 39125},   {ntscold_rate, 200, 9781},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.speed << "%");
        vsync_set_machine_parameter(c.rate, ntsc_cycles);
        set("Speed", c.speed);
        // The settings are only stored until an end of frame applies them, so the period can be
        // read only after this.
        frame();
        EXPECT_EQ(pit_period(), c.ticks);
    }
}

// Skip pattern ('S' skipped, 'D' drawn) and the periods waited per frame.
struct pattern_case_t {
    const char *name;
    int warp;
    // In percent; 0 means no limit, yet automatic refresh still paces such a run at 100 %.
    int speed;
    // 0 chooses the skipping automatically; n draws one frame in n, so 3 gives SSD.
    int refresh;
    long host_periods_per_frame;  // of the PAL 100 % period
    const char *pattern;
    const char *waits;  // periods of the armed timer waited in each frame
    long period;        // armed period (0: no timer)
    // Follows the setting and not the armed timer: automatic refresh with speed 0 arms 23804 ticks
    // but passes 0. Warp passes 0 as well.
    int sound_arg;
};

// In the automatic slow-host row the first frame arms the timer and waits one period. After that
// each frame costs two periods, is late and does not wait; ten are skipped in a row, then one is
// drawn although the host is still behind. Warp shows the same run of ten without any timer.
const pattern_case_t pattern_cases[] = {
    {"warp", 1, 100, 0, 0, "SSSSSSSSSSDSSSSSSSSSSDS", "00000000000000000000000", 0, 0},
    {"warp over a fixed rate", 1, 100, 3, 2, "SSSSSSSSSSDSSSSSSSSSSDS", "00000000000000000000000", 0,
     0},
    {"auto, fast host", 0, 100, 0, 0, "DDDDDDDDDDDD", "111111111111", 23804, 100},
    {"auto, slow host", 0, 100, 0, 2, "DSSSSSSSSSSDSSSSSSSSSSD", "10000000000000000000000", 23804,
     100},
    {"auto, no limit still 100 %", 0, 0, 0, 0, "DDDDDD", "111111", 23804, 0},
    {"auto, double speed", 0, 200, 0, 0, "DDDDDD", "111111", 11902, 200},
    {"fixed 1", 0, 100, 1, 0, "DDDDDD", "111111", 23804, 100},
    {"fixed 2, fast host", 0, 100, 2, 0, "SDSDSD", "111111", 23804, 100},
    {"fixed 2, slow host", 0, 100, 2, 2, "SDSDSDSD", "10000000", 23804, 100},
    {"fixed 2, no limit", 0, 0, 2, 0, "SDSDSD", "000000", 0, 0},
    {"fixed 3, no limit", 0, 0, 3, 5, "SSDSSDSSD", "000000000", 0, 0},
};

TEST_F(Vsync, SkipPatternsAndWaits)
{
    for (const pattern_case_t &c : pattern_cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row, so that no armed timer, skip count or recorded sound call
        // carries over.
        TearDown();
        SetUp();
        set("WarpMode", c.warp);
        set("Speed", c.speed);
        set("RefreshRate", c.refresh);
        host_ticks_per_frame = c.host_periods_per_frame * 23804;
        std::string pattern, waits;
        for (size_t i = 0; i < std::string(c.pattern).size(); i++) {
            pattern += frame() ? 'S' : 'D';
            EXPECT_EQ(pit_period(), c.period);
            if (c.period != 0) {
                // The division below would hide a partial period, so the wait must first prove to
                // be a whole multiple.
                EXPECT_EQ(ticks_waited % c.period, 0) << "frame " << i;
                waits += static_cast<char>('0' + ticks_waited / c.period);
            } else {
                // Without a timer the digit stands for raw ticks, and the expected 0 means that
                // not one wait pass happened.
                waits += static_cast<char>('0' + ticks_waited);
            }
        }
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_EQ(waits, c.waits);
        // The vector has one element per frame, so this also checks that the sound is flushed
        // exactly once per frame, skipped or not.
        EXPECT_EQ(sound_args, std::vector<int>(pattern.size(), c.sound_arg));
    }
}

TEST_F(Vsync, FrameThatTookPartOfAPeriodWaitsForTheRest)
{
    frame();  // arms the timer
    pass_time(10000);
    frame();
    // 13804 ticks remain. The next frame uses no host time and waits a full period again, so the
    // shortened wait ended exactly on the tick.
    EXPECT_EQ(ticks_waited, 23804 - 10000);
    frame();
    EXPECT_EQ(ticks_waited, 23804);
}

TEST_F(Vsync, TimerReArmedWhenTheLimitChanges)
{
    EXPECT_EQ(pit_period(), 0);  // nothing before the first end of frame
    // The steps build on each other. Speed 0 after 50 gives 23804 because the refresh is still
    // automatic; a fixed refresh of 2 then removes the timer, and speed 200 brings it back at
    // 11902.
    struct Step {
        const char *name;
        int value;
        long period;
    } steps[] = {
        {"Speed", 100, 23804}, {"Speed", 50, 47609},     {"WarpMode", 1, 0},
        {"WarpMode", 0, 47609}, {"Speed", 0, 23804},     {"RefreshRate", 2, 0},
        {"Speed", 200, 11902}, {"RefreshRate", 0, 11902},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.name << " " << s.value);
        const long before = pit_period();
        set(s.name, s.value);
        EXPECT_EQ(pit_period(), before);  // the setters only store
        frame();
        EXPECT_EQ(pit_period(), s.period);
    }
}

TEST_F(Vsync, MachineParameterReTimesARunningTimer)
{
    vsync_set_machine_parameter(ntsc_rate, ntsc_cycles);
    EXPECT_EQ(pit_period(), 0);  // nothing installed yet: only stored
    frame();
    EXPECT_EQ(pit_period(), 19944);
    vsync_set_machine_parameter(pal_rate, pal_cycles);
    EXPECT_EQ(pit_period(), 23804);
    set("WarpMode", 1);
    frame();
    // In warp no timer runs, so the new rate is only stored; it shows up as 19563 once warp is off
    // and a frame has ended.
    vsync_set_machine_parameter(ntscold_rate, ntsc_cycles);
    EXPECT_EQ(pit_period(), 0);
    set("WarpMode", 0);
    frame();
    EXPECT_EQ(pit_period(), 19563);
}

TEST_F(Vsync, SettingsRefuseWhatCannotWork)
{
    // The upper bound is the last speed whose period still rounds to one tick. For PAL, 2380432.7
    // / 4760865 is just above half a tick, while one percent more falls just below it and would
    // round to 0.
    struct Case {
        const char *name;
        int value;
        bool accepted;
    } cases[] = {
        {"Speed", -1, false},          {"Speed", -50, false},   {"Speed", INT_MIN, false},
        {"Speed", 0, true},            {"Speed", 1, true},      {"Speed", 4760865, true},
        {"Speed", 4760866, false},     {"Speed", INT_MAX, false}, {"RefreshRate", -1, false},
        {"RefreshRate", 0, true},      {"RefreshRate", 7, true}, {"WarpMode", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        const int before = resources_get_int(c.name);
        const int result = resources_set_value(c.name, resource_value_t(c.value));
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(resources_get_int(c.name), c.value);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(resources_get_int(c.name), before);
        }
    }

    // At a higher frame rate the bound is lower.
    vsync_set_machine_parameter(ntsc_rate, ntsc_cycles);
    // The NTSC period at 100 % is about 19944.1 ticks, so the half-tick limit lies between 3988819
    // and 3988820.
    EXPECT_EQ(resources_set_value("Speed", resource_value_t(3988819)), 0);
    EXPECT_EQ(resources_set_value("Speed", resource_value_t(3988820)), -1);
}

TEST_F(Vsync, OptionsSetTheSettings)
{
    const char *args[] = {"zeko", "-speed", "250", "-refresh", "4", "-warp", nullptr};
    // Counts the program name but not the closing null pointer. It is passed by address, so it is
    // set anew before each parse.
    int argc = 6;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(args)), 0);
    EXPECT_EQ(resources_get_int("Speed"), 250);
    EXPECT_EQ(resources_get_int("RefreshRate"), 4);
    EXPECT_EQ(resources_get_int("WarpMode"), 1);

    const char *off[] = {"zeko", "+warp", nullptr};
    argc = 2;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(off)), 0);
    EXPECT_EQ(resources_get_int("WarpMode"), 0);

    const char *bad[] = {"zeko", "-speed", "-50", nullptr};
    argc = 3;
    // "-50" is taken as the option's value and then refused by the resource, which is why the
    // earlier 250 survives.
    EXPECT_LT(cmdline_parse(&argc, const_cast<char **>(bad)), 0);
    EXPECT_EQ(resources_get_int("Speed"), 250);
}

TEST_F(Vsync, RefusedTimerInstallationLeavesSpeedZero)
{
    // Accepted at the PAL rate, but no period of a tick at the NTSC rate.
    set("Speed", 4000000);
    vsync_set_machine_parameter(ntsc_rate, ntsc_cycles);
    // 19944.1 * 100 / 4000000 is just under half a tick and rounds to 0. The installation fails,
    // Speed falls back to 0 and this frame ends without a wait.
    frame();
    EXPECT_EQ(resources_get_int("Speed"), 0);
    EXPECT_EQ(pit_period(), 0);
    EXPECT_EQ(ticks_waited, 0);
    frame();  // "Speed" 0 with automatic refresh: 100 %
    EXPECT_EQ(pit_period(), 19944);

    // The same while a timer runs.
    vsync_set_machine_parameter(pal_rate, pal_cycles);
    set("Speed", 4000000);
    frame();
    EXPECT_EQ(pit_period(), 1);
    // With a timer running the new rate is tried at once, so the refusal shows without another
    // frame.
    vsync_set_machine_parameter(ntscold_rate, ntsc_cycles);
    EXPECT_EQ(resources_get_int("Speed"), 0);
    EXPECT_EQ(pit_period(), 0);
}

TEST_F(Vsync, SoundCorrectionSteersTheTimerByATick)
{
    set("RefreshRate", 1);
    // Result of sound_flush in each frame, and the periods the frame waited.
    const int results[] = {0, 1, 0, -1, 0, 2, 0, 0, -2, 0, 0};
    // The sound is flushed after the wait, so a result acts on the following frames. 1 in frame 1
    // cancels the wait of frame 2, -1 in frame 3 doubles that of frame 4, 2 in frame 5 cancels two
    // waits, and -2 in frame 8 makes frame 9 wait three periods. The corrections add up to 0, so
    // 11 frames still take 11 periods.
    const long waits[] = {1, 1, 0, 1, 2, 1, 0, 0, 1, 3, 1};
    sound_results.assign(std::begin(results), std::end(results));
    for (size_t i = 0; i < std::size(waits); i++) {
        frame();
        EXPECT_EQ(ticks_waited, waits[i] * 23804) << "frame " << i;
        EXPECT_EQ(last_skip, 0);
    }
}

TEST_F(Vsync, MeasurementReachesTheStatusBar)
{
    frames(101);
    EXPECT_TRUE(shown.empty());
    frame();  // the 102nd frame measures: the starting point only
    ASSERT_EQ(shown.size(), 1u);
    // -1 stands for "not measured yet": a speed needs two readings of the clocks, and this is the
    // first.
    EXPECT_EQ(shown[0].speed, -1.0f);
    EXPECT_EQ(shown[0].fps, -1.0f);
    EXPECT_EQ(vsync_get_speed(), -1.0);

    frames(101);
    EXPECT_EQ(shown.size(), 1u);
    frame();
    ASSERT_EQ(shown.size(), 2u);
    // Every frame drawn and paced to 23804 ticks.
    const double seconds = 102 * 23804.0 / PIT_CLOCK_HZ;
    const double fps = 102 / seconds;
    // Emulated cycles per second of host time, relative to the machine's clock. It comes out
    // slightly above 100 because the period was rounded down from about 23804.33 to 23804 ticks.
    const double speed = 102.0 * pal_cycles_per_frame / seconds / pal_cycles * 100;
    EXPECT_NEAR(shown[1].fps, fps, 1e-3);
    EXPECT_NEAR(shown[1].speed, speed, 1e-3);
    EXPECT_NEAR(speed, 100.0, 0.01);
    EXPECT_EQ(shown[1].warp, 0);
    // The getters return doubles and get a tight tolerance; the status bar receives floats and
    // needs the wider one above.
    EXPECT_NEAR(vsync_get_speed(), speed, 1e-9);
    EXPECT_NEAR(vsync_get_fps(), fps, 1e-9);
}

TEST_F(Vsync, MeasuredFrameRateCountsDrawnFramesOnly)
{
    struct Case {
        int warp;
        int skip_every;  // 1 in skip_every frames is reported drawn
    } cases[] = {{0, 1}, {0, 3}, {1, 3}, {1, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "warp " << c.warp << ", 1 in " << c.skip_every);
        TearDown();
        SetUp();
        set("WarpMode", c.warp);
        set("Speed", 0);
        set("RefreshRate", 1);  // no timer
        // About half a PAL period with no timer to stretch it, so the speed comes out near 198 %.
        host_ticks_per_frame = 12000;
        for (int i = 0; i < 2 * 102; i++) {
            pass_time(host_ticks_per_frame);
            maincpu_clk += pal_cycles_per_frame;
            // Called directly instead of through frame(), so the test and not the skip logic
            // decides which frames count as drawn.
            vsync_do_vsync(i % c.skip_every != 0 ? 1 : 0);
        }
        ASSERT_EQ(shown.size(), 2u);
        const double seconds = 102 * 12000.0 / PIT_CLOCK_HZ;
        // An integer division that is exact for 1, 3 and 6. A skip_every that does not divide 102
        // would make the count depend on where the interval starts.
        EXPECT_NEAR(shown[1].fps, 102 / c.skip_every / seconds, 1e-3);
        EXPECT_NEAR(shown[1].speed, 102.0 * pal_cycles_per_frame / seconds / pal_cycles * 100, 1e-3);
        EXPECT_EQ(shown[1].warp, c.warp);
    }
}

TEST_F(Vsync, SuspensionKeepsThePauseOutOfTheMeasurement)
{
    EXPECT_EQ(maincpu_hooks.vsync_suspend_speed_eval, &vsync_suspend_speed_eval);
    frames(2 * 102);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_GT(vsync_get_speed(), 99.0);
    EXPECT_GT(vsync_get_fps(), 50.0);

    frames(50);
    maincpu_hooks.vsync_suspend_speed_eval();  // as the processor does after a reset
    EXPECT_EQ(vsync_get_speed(), -1.0);
    EXPECT_EQ(vsync_get_fps(), -1.0);
    // Moves only the clock behind fake_now, not the timer. Counted in, this minute would drag the
    // measured speed far below 100 %.
    elapsed_ticks += 60 * PIT_CLOCK_HZ;  // a minute in the menus, emulation standing still
    maincpu_clk += 12345;

    // 50 + 52 = 102: suspending does not restart the frame count. The measurement comes at its
    // usual frame but, lacking a valid start, reports -1.
    frames(52);  // the next measurement only starts afresh
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].speed, -1.0f);
    EXPECT_EQ(shown[2].fps, -1.0f);
    EXPECT_EQ(vsync_get_speed(), -1.0);
    EXPECT_EQ(vsync_get_fps(), -1.0);

    frames(102);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_NEAR(shown[3].speed, shown[1].speed, 1e-3);
    EXPECT_NEAR(shown[3].fps, shown[1].fps, 1e-3);
}

TEST_F(Vsync, ClockOverflowDoesNotDistortTheSpeed)
{
    frame_action = overflow_check;
    // 150 frames short of the limit puts the overflow inside the second interval of 102 frames,
    // the one whose speed is checked.
    maincpu_clk = CLK_GUARD_MAX_VALUE - 150 * pal_cycles_per_frame;
    frames(2 * 102);
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_LT(maincpu_clk, CLK_GUARD_MAX_VALUE - 1000000);  // the guard did subtract
    const double seconds = 102 * 23804.0 / PIT_CLOCK_HZ;
    EXPECT_NEAR(shown[1].speed, 102.0 * pal_cycles_per_frame / seconds / pal_cycles * 100, 1e-3);
}

TEST_F(Vsync, StepsRunInOrder)
{
    record_calls = true;
    frames(101);
    const std::vector<std::string> plain = {"frame",    "wait",     "sound",    "keyboard",
                                            "kbdbuf",   "joystick", "warpled0", "leds"};
    // The lambda is called on the spot and yields the eight steps repeated 101 times; "speed" is
    // absent because the first measurement comes with frame 102.
    EXPECT_EQ(calls, [&] {
        std::vector<std::string> all;
        for (int i = 0; i < 101; i++) {
            all.insert(all.end(), plain.begin(), plain.end());
        }
        return all;
    }());
    calls.clear();
    frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"frame", "wait", "sound", "speed", "keyboard",
                                               "kbdbuf", "joystick", "warpled0", "leds"}));

    calls.clear();
    set("WarpMode", 1);
    // Warp drops only the wait; sound and input are still served. "speed" is missing because the
    // count began again with the previous frame.
    frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"frame", "sound", "keyboard", "kbdbuf", "joystick",
                                               "warpled1", "leds"}));
}

TEST_F(Vsync, FrameCallbackRunsBeforeTheLimitIsApplied)
{
    // Speed changes inside the callback, and the same end of frame already arms and waits out the
    // 50 % period.
    frame_action = [] {
        EXPECT_EQ(resources_set_value("Speed", resource_value_t(50)), 0);
    };
    frame();
    EXPECT_EQ(pit_period(), 47609);
    EXPECT_EQ(ticks_waited, 47609);
}

TEST_F(Vsync, MissingInputHooksAreSkipped)
{
    vsync_hooks.keyboard_flush = nullptr;
    vsync_hooks.joystick_update = nullptr;
    vsync_hooks.set_warp_led = nullptr;
    vsync_hooks.update_leds = nullptr;
    record_calls = true;
    frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"frame", "wait", "sound", "kbdbuf"}));
}

TEST_F(Vsync, OrderlyExitRequestEndsTheProgramAtTheEndOfFrame)
{
    // The statement runs in a child process. Exit code 3 appears only if vsync_do_vsync returns,
    // and a death by the signal itself would not count as an exit, so code 0 shows that the end of
    // frame ended the program.
    EXPECT_EXIT(
        {
            sysdep_setup_signals(0);
            raise(SIGTERM);
            vsync_do_vsync(0);
            std::exit(3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Polls every millisecond and reads the flag once more at the deadline. Expecting false always
// costs the full limit, hence 30 ms there against 2000 ms for the expected finish.
bool finishes_within(std::atomic<bool> &done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
}

}  // namespace

// The real wait blocks on the timer: the end of frame returns on the tick
// that makes the frame due, and not before, whatever the timer did meanwhile.
TEST_F(Vsync, WaitBlocksUntilTheTickThatMakesTheFrameDue)
{
    set("RefreshRate", 1);
    frame();  // arms the timer
    ASSERT_EQ(pit_period(), 23804);
    sound_results.assign({-1});
    frame();  // the sound output asks for one tick to be swallowed
    // From here on the fake timer moves only when the test advances it.
    vsync_hooks.wait_pass = default_hooks.wait_pass;

    // The swallowed tick makes the frame due after two periods. 23803 + 1 ticks complete the
    // first, which must not release the waiter; the next 23803 stop one short, and the last tick
    // releases it.
    struct Step {
        long advance;
        bool returned;
    } steps[] = {{0, false}, {23803, false}, {1, false}, {23803, false}, {1, true}};
    // Written by the waiter and polled here, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        vsync_do_vsync(0);
        done = true;
    });
    for (const Step &s : steps) {
        SCOPED_TRACE(s.advance);
        pit_fake_advance(s.advance);
        if (s.returned) {
            EXPECT_TRUE(finishes_within(done, std::chrono::milliseconds(2000)));
        } else {
            EXPECT_FALSE(finishes_within(done, std::chrono::milliseconds(30)));
        }
    }
    if (!done) {
        pit_remove();  // releases the waiter
    }
    // Needed on every path: destroying a joinable std::thread terminates the program, and the
    // waiter refers to done on this stack.
    waiter.join();
}
