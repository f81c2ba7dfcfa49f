// The datasette on the real alarm scheduler: pulse decoding both ways, play
// timing and long pulses, winding, the counter, the buttons and sense line,
// recording, and the settings.
#include "peripherals/tape/datasette.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "c64/machine.h"
#include "peripherals/tape/tap_fixture.h"
#include "support/testenv.h"

namespace {

using Datasette = DatasetteFixture;

constexpr clk_t START = 1000;  // the deck starts this long after the motor

// Every tape is read with direction 1 until the fetch returns 0, which marks an end of the tape,
// then with -1 from where the first pass stopped. The backward list is reversed before it is
// compared, so both directions must split the same bytes at the same places and finish at position
// 0.
TEST_F(Datasette, PulsesDecodeTheSameForwardAndBackward)
{
    // A plain byte n lasts n * 8 cycles plus the tuning: 0x10 with tuning 1 gives 129. A version 0
    // zero byte lasts the zero gap plus the tuning, 20000 + 1. A long pulse takes no tuning, not
    // even when its length is 0 and the zero gap stands in, hence 777 and not 778. Length bytes
    // that are zero themselves are the hard case backwards, as they look like the start of a long
    // pulse.
    const struct {
        const char *what;
        int version;
        std::vector<BYTE> data;
        int zero_gap;
        int tuning;
        std::vector<long long> pulses;
    } cases[] = {
        {"v0 bytes and a zero", 0, {0x10, 0x00, 0xff}, 20000, 1, {129, 20001, 2041}},
        {"v0 zero byte is always short", 0, {0x00, 0x00, 0x00, 0x01}, 300, 0, {300, 300, 300, 8}},
        {"v1 long pulse", 1, tap_cat({{0x10}, tap_long(200000), {0x20}}), 20000, 1, {129, 200000, 257}},
        {"v1 long pulse of 0 is the zero gap", 1, tap_cat({{0x02}, tap_long(0), {0x03}}), 777, 1,
         {17, 777, 25}},
        {"v1 length bytes holding zeros", 1, tap_cat({{0x05}, tap_long(0x100), tap_long(0x10000), {0x07}}),
         20000, 1, {41, 256, 65536, 57}},
        {"v1 long pulses in a row", 1, tap_cat({tap_long(10000), tap_long(20000), tap_long(65535)}), 20000,
         1, {10000, 20000, 65535}},
        {"v1 three non-zero length bytes", 1, tap_cat({{0x08}, tap_long(0x332211), {0x09}}), 20000, 1,
         {65, 0x332211, 73}},
        {"v1 short pulses before a long one", 1, tap_cat({{1, 2, 3}, tap_long(0x1000), {4}}), 20000, 0,
         {8, 16, 24, 0x1000, 32}},
        {"v1 long pulse cut short at the end", 1, {0x05, 0x06, 0x00, 0x01, 0x02}, 20000, 1, {41, 49}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(resources_set_value("DatasetteZeroGapDelay", c.zero_gap), 0);
        ASSERT_EQ(resources_set_value("DatasetteSpeedTuning", c.tuning), 0);
        insert(c.version, c.data);
        std::vector<long long> forward, backward;
        // The loop relies on no real pulse ever being 0 cycles long, since 0 is the end mark.
        for (long long g; (g = datasette_fetch_gap_for_tests(1)) != 0;) {
            forward.push_back(g);
        }
        for (long long g; (g = datasette_fetch_gap_for_tests(-1)) != 0;) {
            backward.push_back(g);
        }
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(forward, c.pulses) << c.what;
        EXPECT_EQ(backward, c.pulses) << c.what;
        EXPECT_EQ(tap->current_file_seek_position, 0) << c.what;
        eject();
    }
}

// Each pulse ends with a read pulse, also when the alarms run late.
TEST_F(Datasette, PlayPulsesFlagAtEachPulseEnd)
{
    // Without tuning a byte is exactly 8 cycles per unit, so 0x30 becomes 0x180 below.
    ASSERT_EQ(resources_set_value("DatasetteSpeedTuning", 0), 0);
    for (clk_t step : {clk_t{1}, clk_t{7}}) {
        flags.clear();
        insert(1, {0x30, 0x31, 0x40, 0x2f, 0x30});
        datasette_control(DATASETTE_CONTROL_START);
        maincpu_clk = 500;
        datasette_set_motor(1);
        run_to(500 + START + 100000, step);
        // Five pulses give six read pulses: one when the deck starts, then one at the end of each
        // pulse.
        ASSERT_EQ(flags.size(), 6u) << step;
        EXPECT_LT(flags[0] - (500 + START), step);
        // late alarms shift single pulses but never add up
        const std::vector<long long> pulses = {0x180, 0x188, 0x200, 0x178, 0x180};
        // The ideal times are sums from the start of the deck at 1500: 1884, 2276, 2788, 3164 and
        // 3548. Each edge is held against its own sum and not against the edge before it, so
        // lateness that carried over from pulse to pulse would soon exceed the step.
        long long ideal = 500 + START;
        for (size_t i = 0; i < pulses.size(); i++) {
            ideal += pulses[i];
            EXPECT_LT(static_cast<long long>(flags[i + 1]) - ideal, static_cast<long long>(step)) << i;
            EXPECT_GE(static_cast<long long>(flags[i + 1]), ideal) << i;
        }
        EXPECT_EQ(tap->mode, DATASETTE_CONTROL_STOP) << "the end of the tape stops the deck";
        EXPECT_EQ(senses.back(), 0);
        datasette_set_motor(0);
        eject();
    }
}

// A pulse of 250000 cycles is run as alarms of 100000, 100000 and 50000 cycles. Only the last of
// them sends a read pulse, so five alarms give three flags. The final 129 is the byte 0x10 with
// the default tuning of 1.
TEST_F(Datasette, LongPulseFiresInPartsWithOneReadPulse)
{
    insert(1, tap_cat({tap_long(250000), {0x10}}));
    datasette_control(DATASETTE_CONTROL_START);
    datasette_set_motor(1);
    std::vector<clk_t> alarms;
    // The loop ends by itself because the end of the tape leaves no alarm pending.
    while (next_alarm() != CLOCK_NEVER) {
        alarms.push_back(next_alarm());
        run_to(next_alarm());
    }
    EXPECT_EQ(alarms, (std::vector<clk_t>{START, START + 100000, START + 200000, START + 250000,
                                          START + 250129}));
    EXPECT_EQ(flags, (std::vector<clk_t>{START, START + 250000, START + 250129}));
}

TEST_F(Datasette, MotorGatesThePlayAndStopLetsTheAlarmLapse)
{
    insert(1, {0x10, 0x10, 0x10, 0x10});
    datasette_set_motor(1);
    run_to(5000);
    EXPECT_TRUE(flags.empty()) << "motor without a button pressed";
    datasette_control(DATASETTE_CONTROL_START);
    run_to(5000 + START + 129);
    EXPECT_EQ(flags.size(), 2u);
    datasette_set_motor(0);
    // Switching the motor off removes the alarm at once. The stop button further down is checked
    // only after the clock has run on, so there the alarm may stay pending until it comes due.
    EXPECT_EQ(next_alarm(), CLOCK_NEVER);
    run_to(20000);
    EXPECT_EQ(flags.size(), 2u);
    // The start delay applies again each time the motor comes on, so the third read pulse is due
    // at 21000.
    datasette_set_motor(1);
    run_to(20000 + START);
    EXPECT_EQ(flags.size(), 3u);
    datasette_control(DATASETTE_CONTROL_STOP);
    run_to(40000);
    EXPECT_EQ(flags.size(), 3u);
    EXPECT_EQ(next_alarm(), CLOCK_NEVER);
}

// Forward and rewind run faster than play, send no read pulses and end at
// the tape's ends; a turn inside a long pulse winds back what was played.
TEST_F(Datasette, WindingBothWaysEndsWhereItStarted)
{
    const std::vector<BYTE> data = tap_cat({{0x10}, tap_long(250000), {0x10, 0x10}});
    insert(1, data);
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_START);
    // This stops in the middle of the second 100000-cycle part of the long pulse. Both parts
    // already count in the position, in units of 8 cycles: 16 + 25000 = 25016.
    run_to(START + 129 + 150000);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(tap->cycle_counter, 129 / 8 + 200000 / 8) << "the position counts each part as it starts";

    flags.clear();
    datasette_control(DATASETTE_CONTROL_REWIND);
    const clk_t from = maincpu_clk;
    run_to(from + 1000000);
    EXPECT_TRUE(flags.empty());
    EXPECT_EQ(tap->mode, DATASETTE_CONTROL_STOP);
    EXPECT_EQ(tap->cycle_counter, 0);
    EXPECT_EQ(tap->current_file_seek_position, 0);

    datasette_control(DATASETTE_CONTROL_FORWARD);
    clk_t last = 0;
    while (next_alarm() != CLOCK_NEVER) {
        last = next_alarm();
        run_to(last);
    }
    EXPECT_TRUE(flags.empty());
    EXPECT_EQ(tap->current_file_seek_position, static_cast<int>(data.size()));
    EXPECT_EQ(tap->cycle_counter, tap->cycle_counter_total);
    EXPECT_EQ(tap->cycle_counter_total, 16 + 250000 / 8 + 16 + 16);
    // Play would need more than 250000 cycles for this tape, so the bound asks forward to be over
    // five times as fast. The count starts at the clock the rewind run ended on.
    EXPECT_LT(last - (from + 1000000), clk_t{250000 / 5}) << "forward is not faster than play";
}

TEST_F(Datasette, CounterFollowsTheTapeAndItsReset)
{
    // 30 seconds of PAL tape in each of two pulses
    const unsigned half = 985248u * 30 / 2;
    // A long pulse holds at most 0xffffff = 16777215 cycles, and half is 14778720, so 30 seconds
    // need two pulses. The last byte keeps the tape from ending at the 60-second mark.
    insert(1, tap_cat({tap_long(half), tap_long(half), tap_long(half), tap_long(half), {0x01}}));
    EXPECT_EQ(tap->counter, 0);
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_START);
    run_to(START + 2 * half);
    EXPECT_EQ(tap->counter, 11);
    datasette_control(DATASETTE_CONTROL_RESET_COUNTER);
    EXPECT_EQ(tap->counter, 0);
    // The tape position is not touched by a counter reset; only the value subtracted from it
    // changes. The full count at 60 seconds is 21 and the reset took place at 11, which leaves 10.
    run_to(START + 4 * half);
    EXPECT_EQ(tap->counter, 21 - 11) << "60 seconds show 21";
    datasette_control(DATASETTE_CONTROL_RESET_COUNTER);
    EXPECT_EQ(tap->counter, 0) << "a second counter reset counts from here";
    datasette_control(DATASETTE_CONTROL_REWIND);
    run_to(maincpu_clk + 20000000);
    EXPECT_EQ(tap->cycle_counter, 0);
    EXPECT_EQ(tap->counter, 1000 - 21) << "below the reset point the counter wraps";
    // Unlike the counter reset, this command also drops the reset point: at the start of the tape
    // the counter goes from 979 to 0.
    datasette_control(DATASETTE_CONTROL_RESET);
    EXPECT_EQ(tap->counter, 0);
}

// The counter and the winding speed take the rate of the video standard in use.
TEST_F(Datasette, CounterUsesTheCurrentVideoStandard)
{
    machine_change_timing(MACHINE_SYNC_NTSC);
    const unsigned half = 1022730u * 30 / 2;
    insert(1, tap_cat({tap_long(half), tap_long(half), tap_long(half), tap_long(half), {0x01}}));
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_START);
    run_to(START + 4 * half);
    EXPECT_EQ(tap->counter, 21);
    // PAL is put back because the timing belongs to the machine and not to this tape, and the
    // other counter test is written for the PAL rate.
    machine_change_timing(MACHINE_SYNC_PAL);
}

TEST_F(Datasette, ButtonsSetModeAndSenseOnlyWithATape)
{
    datasette_control(DATASETTE_CONTROL_START);
    EXPECT_TRUE(senses.empty()) << "no tape: ignored";

    insert(1, {0x10, 0x10, 0x10});
    senses.clear();
    const struct {
        int command;
        int mode;
        int sense;
    } steps[] = {
        {DATASETTE_CONTROL_START, DATASETTE_CONTROL_START, 1},
        {DATASETTE_CONTROL_STOP, DATASETTE_CONTROL_STOP, 0},
        {DATASETTE_CONTROL_FORWARD, DATASETTE_CONTROL_FORWARD, 1},
        {DATASETTE_CONTROL_REWIND, DATASETTE_CONTROL_REWIND, 1},
        {DATASETTE_CONTROL_RECORD, DATASETTE_CONTROL_RECORD, 1},
        {DATASETTE_CONTROL_RESET, DATASETTE_CONTROL_STOP, 0},
    };
    // The steps run as one sequence, so forward, rewind and record follow each other with no stop
    // between them. A sense of 1 means a button is down, and reset leaves the deck stopped with
    // the sense at 0.
    for (const auto &s : steps) {
        datasette_control(s.command);
        EXPECT_EQ(tap->mode, s.mode) << s.command;
        ASSERT_FALSE(senses.empty());
        EXPECT_EQ(senses.back(), s.sense) << s.command;
    }

    // Record on a read-only image is refused and changes nothing.
    tap->read_only = 1;
    // Play is pressed first so that a refused record can be told from one that stops the deck: the
    // mode has to stay at play.
    datasette_control(DATASETTE_CONTROL_START);
    datasette_control(DATASETTE_CONTROL_RECORD);
    EXPECT_EQ(tap->mode, DATASETTE_CONTROL_START);
    datasette_set_motor(1);
    // The write line toggles every 100 cycles while the deck plays; none of it may reach the
    // image.
    for (clk_t t = 100; t < 2000; t += 100) {
        maincpu_clk = t;
        datasette_toggle_write_bit(t % 200 ? 8 : 0);
    }
    datasette_set_motor(0);
    eject();
    EXPECT_EQ(testenv_read_file(path), tap_image(1, {0x10, 0x10, 0x10}));
}

TEST_F(Datasette, MachineResetRewindsWhenTheSettingSaysSo)
{
    for (int setting : {1, 0}) {
        ASSERT_EQ(resources_set_value("DatasetteResetWithCPU", setting), 0);
        insert(1, {0x10, 0x10, 0x10, 0x10});
        datasette_set_motor(1);
        datasette_control(DATASETTE_CONTROL_START);
        // The clock carries on from the first round, so the target is relative. 200 cycles past
        // the start is inside the tape, whose four pulses last 4 * 129 = 516 cycles, so the deck
        // has not stopped on its own.
        run_to(maincpu_clk + START + 200);
        ASSERT_GT(tap->current_file_seek_position, 0);
        datasette_reset();
        EXPECT_EQ(tap->current_file_seek_position == 0, setting == 1);
        EXPECT_EQ(tap->mode == DATASETTE_CONTROL_STOP, setting == 1);
        datasette_set_motor(0);
        eject();
    }
}

struct edge_case_t {
    const char *what;
    int version;
    std::vector<clk_t> gaps;  // between rising edges
    std::vector<BYTE> data;   // expected from the start of the tape
};

// Rising edges of the write line at the given distances, the first at 1000.
void write_edges(const std::vector<clk_t> &gaps)
{
    // The clock is set by hand and no alarms are run. The line falls halfway through each gap, so
    // gaps of 100 and 2046 rise at 1000, 1100 and 3146 and fall at 1050 and 2123. The first edge
    // only starts the timing, so n gaps give n pulses.
    clk_t t = 1000;
    maincpu_clk = t;
    datasette_toggle_write_bit(8);
    for (clk_t g : gaps) {
        maincpu_clk = t + g / 2;
        datasette_toggle_write_bit(0);
        t += g;
        maincpu_clk = t;
        datasette_toggle_write_bit(8);
    }
}

TEST_F(Datasette, RecordingWritesPulsesAndTheSize)
{
    // 2046 cycles still fit one byte, 255, while 2047 becomes a long pulse, or a zero byte in
    // version 0. A gap of 7 is stored as 1, because 0 would announce a long pulse. 20000000 is cut
    // to 0xffffff, the most three length bytes can hold.
    const edge_case_t cases[] = {
        {"v1 short, long and clamped gaps", 1, {100, 2046, 2047, 7, 20000000},
         tap_cat({{12, 255}, tap_long(2047), {1}, tap_long(0xffffff)})},
        {"v0 long gaps give zero bytes", 0, {100, 2047, 300000}, {12, 0, 0}},
    };
    for (const auto &c : cases) {
        insert(c.version, {0x20, 0x20, 0x20, 0x20, 0x20});
        datasette_set_motor(1);
        datasette_control(DATASETTE_CONTROL_RECORD);
        write_edges(c.gaps);
        EXPECT_TRUE(tap->has_changed) << c.what;
        datasette_set_motor(0);
        eject();
        std::vector<BYTE> data = c.data;
        while (data.size() < 5) {
            data.push_back(0x20);  // the rest of the tape as it was
        }
        EXPECT_EQ(testenv_read_file(path), tap_image(c.version, data)) << c.what;
    }
}

// Edges too close together count as none; what is recorded plays back.
TEST_F(Datasette, RecordingPlaysBack)
{
    ASSERT_EQ(resources_set_value("DatasetteSpeedTuning", 0), 0);
    insert(1, {0x20, 0x20, 0x20});
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_RECORD);
    maincpu_clk = 1000;
    datasette_toggle_write_bit(8);
    // The edges at 1403 and 1806 come 3 and 6 cycles after the last one and are dropped without
    // moving the point the next gap is measured from. So 1800 is 400 cycles after 1400, and 4800
    // is 3000 after 1800.
    for (clk_t t : {1400, 1403, 1800, 1806, 4800, 4900}) {
        maincpu_clk = t - 1;
        datasette_toggle_write_bit(0);
        maincpu_clk = t;
        datasette_toggle_write_bit(8);
    }
    EXPECT_EQ(tap->size, 2 + 4 + 1) << "the tape grew past its end";
    datasette_control(DATASETTE_CONTROL_RESET);
    datasette_set_motor(0);
    flags.clear();
    datasette_control(DATASETTE_CONTROL_START);
    datasette_set_motor(1);
    run_to(maincpu_clk + 100000);
    // The last gap was recorded as 100 / 8 = 12 with the rest lost, so it plays back as 96 cycles.
    // The long pulse keeps its exact 3000.
    EXPECT_EQ(flag_gaps(), (std::vector<long long>{400, 400, 3000, 96}));
    datasette_set_motor(0);
    eject();
    EXPECT_EQ(testenv_read_file(path), tap_image(1, tap_cat({{50, 50}, tap_long(3000), {12}})));
}

// A write the file does not take stops the deck and leaves the file alone.
TEST_F(Datasette, FailedRecordingStopsTheDeck)
{
    insert(1, {0x20, 0x20, 0x20});
    const std::string before = testenv_read_file(path);
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_RECORD);
    tap->current_file_seek_position = tap->size;  // at the end: the file must grow

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so it can be raised again afterwards. A long pulse takes
    // four bytes, so its write breaks off after two.
    limit.rlim_cur = before.size() + 2;  // half a long pulse fits
    // By default SIGXFSZ ends the process. It has to be ignored before the limit is set, so that
    // the write reports an error instead.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    senses.clear();
    // The gap of 5000 is the long pulse that fails. The gap of 100 comes after the deck has
    // stopped and must neither write nor report the sense a second time.
    write_edges({5000, 100});
    // The limit counts for the whole process, so it is lifted before the checks and before eject
    // touches the file.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(tap->mode, DATASETTE_CONTROL_STOP);
    EXPECT_EQ(senses, std::vector<int>{0});
    EXPECT_EQ(tap->size, 3);
    datasette_set_motor(0);
    eject();
    // The two bytes that did fit must be gone again, with the size in the header unchanged.
    EXPECT_EQ(testenv_read_file(path), before);
}

TEST_F(Datasette, SettingsOptionsAndClamps)
{
    const struct {
        std::vector<const char *> args;
        const char *name;
        int value;
    } cases[] = {
        {{"-dsresetwithcpu"}, "DatasetteResetWithCPU", 0},
        {{"+dsresetwithcpu"}, "DatasetteResetWithCPU", 1},
        {{"-dszerogapdelay", "3000"}, "DatasetteZeroGapDelay", 3000},
        {{"-dszerogapdelay", "-5"}, "DatasetteZeroGapDelay", 1},
        {{"-dszerogapdelay", "0"}, "DatasetteZeroGapDelay", 1},
        {{"-dsspeedtuning", "4"}, "DatasetteSpeedTuning", 4},
        {{"-dsspeedtuning", "-9"}, "DatasetteSpeedTuning", 0},
    };
    // The defaults are read before the loop, since the cases overwrite them.
    EXPECT_EQ(resources_get_int("DatasetteResetWithCPU"), 1);
    EXPECT_EQ(resources_get_int("DatasetteZeroGapDelay"), 20000);
    EXPECT_EQ(resources_get_int("DatasetteSpeedTuning"), 1);
    for (const auto &c : cases) {
        std::vector<char *> argv = {const_cast<char *>("zeko")};
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
        }
        // The list ends in a null pointer as argv does, and argc leaves it out.
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size()) - 1;
        ASSERT_EQ(cmdline_parse(&argc, argv.data()), 0) << c.args[0];
        EXPECT_EQ(resources_get_int(c.name), c.value) << c.args[0];
    }
    // A zero gap of 1 cycle still moves the clock on.
    insert(0, {0x00, 0x00, 0x00});
    // This builds on the last values the cases set, a zero gap clamped to 1 and tuning clamped to
    // 0, so each zero byte lasts a single cycle.
    datasette_set_motor(1);
    datasette_control(DATASETTE_CONTROL_START);
    run_to(START + 100);
    EXPECT_EQ(flag_gaps(), (std::vector<long long>{1, 1, 1}));
}

}  // namespace
