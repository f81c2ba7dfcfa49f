/*
 * Checks the RIOT core template on a bench instead of in a drive: a plain struct holds the clock,
 * alarms, interrupt status and pins, and a chip description tells the core where to find them and
 * logs what it sends out. The tests store and read registers at chosen clocks, and run due alarms
 * by dispatching clock after clock. The first ones compare timer values, flags, ports and reset
 * with numbers worked out by hand. The later ones play one random program on two benches, one of
 * which had its clock shifted or was filled from a snapshot, and expect the same answers from
 * both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/snapshot.h"
#include "drive/riotcore.h"
#include "support/testenv.h"

namespace {

// All that the core reaches through bench_chip, with the input pins high to begin with. The calls
// are kept as text in the order they came, so a test can compare order, value and clock at once.
struct bench_drive_t {
    riot_context_t riot{};
    unsigned int unit = 0;
    clk_t clk = 0;
    int32_t rmw = 0;
    uint32_t opinfo = 0;
    interrupt_cpu_status_t status{};
    alarm_context_t alarms{};
    clk_guard_t guard{};
    BYTE pa_in = 0xff;
    BYTE pb_in = 0xff;
    std::vector<std::string> calls;
};

// The interrupt number the core is told to use; ResetAndNames expects it back in int_num.
constexpr unsigned int BENCH_SOURCE = 4;

// One entry of the call log, the value as two hex digits and the clock in decimal: A, 0x0f and 201
// give A0f@201.
std::string call(const char *what, int value, clk_t clk)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02x@%u", what, value, clk);
    return buf;
}

// The chip description the core is built on. Number is used for the chip's name and decides
// has_irq: RIOT2 drives the interrupt of the CPU, RIOT1 has its line recorded in the context and
// no more.
template <int Number>
struct bench_chip {
    using owner_t = bench_drive_t;
    static constexpr int number = Number;
    static constexpr bool has_irq = Number == 2;
    static constexpr unsigned int irq_source = BENCH_SOURCE;
    static riot_context_t &riot(owner_t &o) { return o.riot; }
    static unsigned int unit(const owner_t &o) { return o.unit; }
    static clk_t &clk(owner_t &o) { return o.clk; }
    static int32_t &rmw_flag(owner_t &o) { return o.rmw; }
    static interrupt_cpu_status_t &int_status(owner_t &o) { return o.status; }
    static alarm_context_t &alarm_context(owner_t &o) { return o.alarms; }
    static clk_guard_t &clk_guard(owner_t &o) { return o.guard; }
    static void store_pa(owner_t &o, BYTE out) { o.calls.push_back(call("A", out, o.clk)); }
    static void store_pb(owner_t &o, BYTE out) { o.calls.push_back(call("B", out, o.clk)); }
    static BYTE read_pa(owner_t &o) { return o.pa_in; }
    static BYTE read_pb(owner_t &o) { return o.pb_in; }
    static void reset(owner_t &o) { o.calls.push_back("reset"); }
    static void undump(owner_t &o)
    {
        // Logs the outputs the snapshot brought back, so a test sees that the ports were restored
        // through this call and not through an ordinary store.
        o.calls.push_back(call("undumpA", o.riot.old_pa, o.clk));
        o.calls.push_back(call("undumpB", o.riot.old_pb, o.clk));
    }
};

using riot1 = riot_core<bench_chip<1>>;
using riot2 = riot_core<bench_chip<2>>;

// Runs when the clock guard takes an amount off the clock, and moves the alarms and interrupt
// times back by as much. The clocks the RIOT keeps itself are not touched here; the core has to
// see to them, which ClockOverflowKeepsTheTimer tests.
void bench_overflow(clk_t amount, void *data)
{
    auto &d = *static_cast<bench_drive_t *>(data);
    alarm_context_time_warp(&d.alarms, amount, -1);
    interrupt_cpu_status_time_warp(&d.status, amount, -1);
}

// Addresses (the low five bits decide).
constexpr int A_ORA = 0x00;
constexpr int A_DDRA = 0x01;
constexpr int A_ORB = 0x02;
constexpr int A_DDRB = 0x03;
constexpr int A_EDGE = 0x04;   // + edge control bits
constexpr int A_TIMER = 0x14;  // + prescaler index, + 8 interrupt enabled
// The same number as A_EDGE: with bit 4 clear, a store there sets the edge control while a read
// gets the timer.
constexpr int A_READ_TIMER = 0x04;  // + 8 interrupt enabled
constexpr int A_READ_FLAGS = 0x05;

// A chip ready for use, just reset, with its surroundings. The alarms, interrupt status and guard
// are set up first because the core is initialised on top of them.
template <class Core = riot2>
struct bench_t {
    bench_drive_t d;

    explicit bench_t(unsigned int unit = 0, clk_t start = 100)
    {
        d.unit = unit;
        alarm_context_init(&d.alarms, "Bench");
        interrupt_cpu_status_init(&d.status, 8, &d.opinfo, &d.clk);
        clk_guard_init(&d.guard, &d.clk, CLK_GUARD_MAX_VALUE);
        clk_guard_add_callback(&d.guard, bench_overflow, &d);
        d.clk = start;
        Core::setup_context(d);
        Core::init(d);
        Core::reset(d);
        // Drops the entry of the reset above, so that a test finds in the log just what it caused
        // itself.
        d.calls.clear();
    }
    // The interrupt status and the guard hold pointers into d, which a copy would leave aimed at
    // the old bench.
    bench_t(const bench_t &) = delete;
    bench_t &operator=(const bench_t &) = delete;

    ~bench_t()
    {
        // The core goes first, while the alarm context and the guard are still whole. The next
        // callback is fetched before its node is freed.
        Core::reset_for_tests(d);
        std::free(d.alarms.name);
        while (d.guard.callbacks != nullptr) {
            clk_guard_callback_t *next = d.guard.callbacks->next;
            std::free(d.guard.callbacks);
            d.guard.callbacks = next;
        }
    }

    void dispatch(clk_t clk)
    {
        d.clk = clk;
        alarm_context_dispatch(&d.alarms, d.clk);
    }
    void run_to(clk_t to)
    {
        // Clock by clock and with the last one included, so each alarm is dispatched in its own
        // cycle.
        for (clk_t c = d.clk; c <= to; c++) {
            dispatch(c);
        }
    }
    // The drive clock at a store is one past its write cycle t.
    void store(int a, BYTE value, clk_t t)
    {
        // A store in cycle 199 thus happens at clock 200, the zero from which the timer tests
        // count.
        d.clk = t + 1;
        Core::store(d, static_cast<WORD>(0x0200 + a), value);
    }
    BYTE read(int a, clk_t t)
    {
        // No alarm is dispatched here or in store, so an event due by now has to be noticed by the
        // core itself.
        d.clk = t;
        return Core::read(d, static_cast<WORD>(0x0200 + a));
    }
    bool irq() const { return interrupt_get_irq(&d.status, BENCH_SOURCE) != 0; }
};

// ---------------------------------------------------------------------------
// Timer.

struct timer_case_t {
    BYTE value;
    int prescaler;  // index
    std::vector<std::pair<clk_t, int>> reads;  // (clocks after the store, value)
    // The value times the prescaler: 3 with a prescaler of 8 gives 24, and 0 gives 0.
    clk_t flag_at;  // clocks after the store
};

// The timer written with value v at drive clock s reads v - 1 for one
// prescaler period, down to 0, then 0xff and on every cycle; the flag comes
// when it passes 0 (at once for 0).
TEST(RiotCore, TimerValuesAndFlag)
{
    // In the first case 3 is counted in steps of 8: 2 up to clock 7, 1 from 8, 0 from 16 and 0xff
    // at 24. From there it drops by one each clock and wraps every 256, so 300 clocks on it reads
    // 0xff - 44.
    const timer_case_t cases[] = {
        {3, 1, {{0, 2}, {7, 2}, {8, 1}, {16, 0}, {23, 0}, {24, 0xff}, {25, 0xfe},
                {24 + 255, 0}, {24 + 256, 0xff}, {24 + 300, 0xff - 44}}, 24},
        {1, 0, {{0, 0}, {1, 0xff}, {2, 0xfe}, {256, 0}, {257, 0xff}}, 1},
        {0, 2, {{0, 0xff}, {1, 0xfe}, {255, 0}, {256, 0xff}}, 0},
        {2, 3, {{0, 1}, {1023, 1}, {1024, 0}, {2047, 0}, {2048, 0xff}, {2049, 0xfe}}, 2048},
        {0xff, 2, {{0, 0xfe}, {64, 0xfd}, {64 * 254, 0}, {64 * 255, 0xff}}, 64 * 255},
    };
    for (const timer_case_t &c : cases) {
        for (bool irq : {false, true}) {
            SCOPED_TRACE(testing::Message() << "value " << int(c.value) << " prescaler "
                                            << riot_prescaler[c.prescaler] << " irq " << irq);
            // Values read one by one on fresh chips (a read changes the state).
            for (const auto &[at, want] : c.reads) {
                bench_t<> b;
                b.store(A_TIMER + c.prescaler + (irq ? 8 : 0), c.value, 199);
                EXPECT_EQ(b.read(A_READ_TIMER + (irq ? 8 : 0), 200 + at), want) << "at " << at;
            }
            bench_t<> b;
            b.store(A_TIMER + c.prescaler + (irq ? 8 : 0), c.value, 199);
            clk_t flag = CLOCK_NEVER;
            // The search goes 300 clocks past the expected one, more than a full wrap of 256. With
            // the interrupt off the flag must not turn up in irq_flags through dispatching alone,
            // and CLOCK_NEVER stands for not seen.
            for (clk_t t = 200; t < 200 + c.flag_at + 300 && flag == CLOCK_NEVER; t++) {
                b.dispatch(t);
                if (b.d.riot.irq_flags & RIOT_FLAG_TIMER) {
                    flag = t - 200;
                }
            }
            EXPECT_EQ(flag, irq ? c.flag_at : CLOCK_NEVER);
            EXPECT_EQ(b.irq(), irq);
        }
    }
}

// Timer reads clear the timer flag; flag reads clear the PA7 flag only and
// show both.
TEST(RiotCore, FlagReads)
{
    bench_t<> b;
    b.store(A_EDGE + 3, 0, 150);          // PA7 rising edge, its interrupt on
    b.store(A_TIMER + 0 + 8, 5, 199);     // flag at 205
    b.run_to(210);
    b.d.clk = 211;
    riot2::signal(b.d, 1);
    // Bit 7 is the timer and bit 6 the PA7 edge. This read shows both and clears bit 6, so the
    // next one gives 0x80 and the interrupt stays on for the timer.
    EXPECT_EQ(b.read(A_READ_FLAGS, 212), 0xc0);
    EXPECT_EQ(b.read(A_READ_FLAGS, 213), 0x80);
    EXPECT_TRUE(b.irq());
    b.read(A_READ_TIMER + 8, 214);
    EXPECT_EQ(b.read(A_READ_FLAGS, 215), 0x00);
    EXPECT_FALSE(b.irq());
    // The pass after that raises it again (re-armed by the read).
    b.run_to(214 + 256);
    // The count passes zero again 256 clocks after the first time, at 461, which lies within the
    // run to 470.
    EXPECT_TRUE(b.irq());

    // The PA7 edge: only the selected direction; a wrong one clears it.
    bench_t<> e;
    e.store(A_EDGE + 2, 0, 150);          // falling edge, interrupt on
    e.d.clk = 160;
    riot2::signal(e.d, 1);
    EXPECT_FALSE(e.irq());
    riot2::signal(e.d, 0);
    EXPECT_TRUE(e.irq());
    e.store(A_EDGE + 0, 0, 170);          // interrupt off: flag kept, line off
    EXPECT_FALSE(e.irq());
    // Turning the interrupt off kept the edge flag, so it is still shown once; that read then
    // clears it.
    EXPECT_EQ(e.read(A_READ_FLAGS, 175), 0x40);
    EXPECT_EQ(e.read(A_READ_FLAGS, 176), 0x00);
}

// A flag read in the cycle of a due event not yet dispatched sees the event.
TEST(RiotCore, ReadSeesDueEvent)
{
    bench_t<> b;
    b.store(A_TIMER + 1 + 8, 2, 199);     // flag at 216
    b.run_to(215);
    // The run stopped at 215, one clock before 200 + 2 * 8, so the alarm is still waiting when the
    // flags are read.
    EXPECT_EQ(b.read(A_READ_FLAGS, 216), 0x80);
    EXPECT_TRUE(b.irq());
}

TEST(RiotCore, PortsAndDecoding)
{
    bench_t<riot1> b;
    b.d.pa_in = 0x0f;
    b.d.pb_in = 0x55;
    b.store(A_DDRA, 0xf0, 200);
    b.store(A_ORA, 0xa0, 201);
    b.store(A_DDRB + 0x18, 0xff, 202);    // bit 2 clear: the port registers
    b.store(A_ORB, 0x12, 203);
    EXPECT_EQ(b.read(A_ORA, 210), 0xaf);
    EXPECT_EQ(b.read(A_DDRA, 211), 0xf0);
    EXPECT_EQ(b.read(A_ORB, 212), 0x12);
    EXPECT_EQ(b.read(A_DDRB, 213), 0xff);
    // Bits set as inputs go out as ones: with DDRA 0xf0 and ORA still 0 port A gives 0x0f, then
    // 0xa0 makes it 0xaf. Port B is all output, so its pins at 0x55 do not show in the read above.
    EXPECT_EQ(b.d.calls, (std::vector<std::string>{"A0f@201", "Aaf@202", "B00@203",
                                                   "B12@204"}));
    b.store(A_EDGE + 0x08 + 3, 0, 220);   // bit 4 clear: edge control
    EXPECT_EQ(b.d.riot.edge_ctrl, 3);
    // RIOT1 records its line only.
    b.d.clk = 230;
    riot1::signal(b.d, 1);
    EXPECT_EQ(b.d.riot.irq_line, 1);
    EXPECT_FALSE(b.irq());

    // A read-modify-write stores the old value one cycle before the new one.
    b.d.calls.clear();
    b.read(A_ORA, 240);
    b.d.rmw = 1;
    b.store(A_ORA, 0x30, 242);
    // The old byte goes out at 242 and the new one at 243, where 0x30 becomes 0x3f through the
    // four input bits.
    EXPECT_EQ(b.d.calls, (std::vector<std::string>{"Aaf@242", "A3f@243"}));
}

TEST(RiotCore, ResetAndNames)
{
    bench_t<riot2> b(1);
    EXPECT_STREQ(b.d.riot.myname, "RIOT2D1");
    EXPECT_STREQ(b.d.riot.timer_alarm.name, "RIOT2D1T1");
    EXPECT_EQ(b.d.riot.int_num, 4);
    bench_t<riot1> a(0);
    EXPECT_STREQ(a.d.riot.myname, "RIOT1D0");

    b.store(A_DDRA, 0xff, 200);
    // A timer loaded with 0 runs out at once, so the interrupt is on without any dispatch.
    b.store(A_TIMER + 8, 0, 201);
    ASSERT_TRUE(b.irq());
    b.d.riot.atn_state = 1;
    b.d.calls.clear();
    b.d.clk = 300;
    riot2::reset(b.d);
    EXPECT_FALSE(b.irq());
    EXPECT_EQ(b.d.riot.old_pa, 0xff);
    EXPECT_EQ(b.d.riot.atn_state, 0);
    EXPECT_EQ(b.read(A_DDRA, 301), 0);
    // Reset leaves the timer at 0xff and counting every clock, so two clocks later it has lost 2.
    // No alarm is pending for it, as its interrupt is off.
    EXPECT_EQ(b.read(A_READ_TIMER, 302), 0xff - 2);
    EXPECT_FALSE(alarm_is_pending(&b.d.riot.timer_alarm));
    EXPECT_EQ(b.d.calls, std::vector<std::string>{"reset"});
}

// ---------------------------------------------------------------------------
// Equivalence runs.

struct op_t {
    int kind;  // 0 store, 1 read, 2 PA7 edge
    int a;
    BYTE value;
    clk_t gap;
};

std::vector<op_t> random_program(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::vector<op_t> ops;
    for (int i = 0; i < count; i++) {
        op_t op{};
        op.kind = static_cast<int>(rng() % 3);
        op.a = static_cast<int>(rng() % 32);
        // Five values in six are 0 to 3, so that many timers run out while the program lasts; the
        // sixth may be any byte. Gaps are mostly up to 40 clocks, with one in eight up to 3000 to
        // reach into the slow prescalers.
        op.value = static_cast<BYTE>(rng() % 6 == 0 ? rng() : rng() % 4);
        op.gap = 1 + rng() % (rng() % 8 == 0 ? 3000 : 40);
        ops.push_back(op);
    }
    return ops;
}

template <class B>
std::vector<int> play(B &b, const std::vector<op_t> &ops, clk_t from)
{
    // Collects what each read returns and, after every step, the interrupt and the flags. No clock
    // goes into it, so runs that start at different clocks can be compared. The bench must be one
    // of RIOT2, whose signal is called below.
    std::vector<int> seen;
    clk_t c = from;
    for (const op_t &op : ops) {
        for (clk_t end = c + op.gap; c < end; c++) {
            b.dispatch(c);
        }
        if (op.kind == 0) {
            b.store(op.a, op.value, c);
        } else if (op.kind == 1) {
            seen.push_back(b.read(op.a, c));
        } else {
            b.d.clk = c;
            riot2::signal(b.d, op.value & 1);
        }
        seen.push_back(b.irq());
        seen.push_back(b.d.riot.irq_flags);
    }
    return seen;
}

std::string snapshot_path() { return testenv_dir() + "/riot.zsf"; }

int write_snapshot(bench_drive_t &d)
{
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = riot2::snapshot_write_module(d, s);
    // A close that fails counts as a failed write, whatever the module returned.
    return snapshot_close(s) == 0 ? r : -1;
}

int read_snapshot(bench_drive_t &d)
{
    BYTE major, minor;
    snapshot_t *s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = riot2::snapshot_read_module(d, s);
    snapshot_close(s);
    return r;
}

TEST(RiotCore, ClockOverflowKeepsTheTimer)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        // Close enough to the guard's limit for the clock to be taken past it below.
        const clk_t start = CLK_GUARD_MAX_VALUE - 30000;
        bench_t<> plain(0, start);
        bench_t<> shifted(0, start);
        const std::vector<op_t> head = random_program(seed, 100);
        ASSERT_EQ(play(plain, head, start), play(shifted, head, start));
        // A slow count in flight over the shift.
        const clk_t c = plain.d.clk;
        // 200 * 1024 = 204800 clocks, so the count is still far from its end when the clock is
        // shifted.
        plain.store(A_TIMER + 3 + 8, 200, c);
        shifted.store(A_TIMER + 3 + 8, 200, c);
        const clk_t mid = CLK_GUARD_MAX_VALUE + seed * 5;
        plain.dispatch(mid);
        shifted.dispatch(mid);
        const clk_t amount = clk_guard_prevent_overflow(&shifted.d.guard);
        ASSERT_GT(amount, 0u);
        const std::vector<op_t> tail = random_program(seed + 50, 400);
        // The plain bench goes on with the high clock, the other one from the same moment less the
        // amount. A time the shift had missed would change a timer value or move a flag.
        EXPECT_EQ(play(plain, tail, mid), play(shifted, tail, mid - amount));
    }
}

// Written mid-count (prescaler 1024 with more than 255 cycles into the
// period among them) and read into a fresh chip: the same from there on.
TEST(RiotCore, SnapshotRoundTrip)
{
    struct case_t {
        int a;
        BYTE value;
        clk_t after;
    };
    for (const case_t &c : {case_t{A_TIMER + 3 + 8, 5, 1024 * 2 + 700},
                            case_t{A_TIMER + 3, 5, 1024 + 300},
                            case_t{A_TIMER + 2 + 8, 9, 64 * 9 + 30},  // run out
                            case_t{A_TIMER + 1 + 8, 0, 3}}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << int(c.value) << " " << c.after);
        bench_t<> orig;
        orig.store(A_DDRA, 0x1f, 150);
        orig.store(A_ORB, 0x30, 151);
        orig.store(A_EDGE + 3, 0, 152);
        orig.d.clk = 160;
        // Sets the PA7 flag with its interrupt on, so the snapshot has more than the timer to
        // carry.
        riot2::signal(orig.d, 1);
        orig.store(c.a, c.value, 199);
        const clk_t at = 200 + c.after;
        orig.run_to(at);
        ASSERT_EQ(write_snapshot(orig.d), 0);

        bench_t<> copy;
        // The module holds the position within the count and no absolute clock, so the fresh chip
        // is brought to the same clock before it reads.
        copy.dispatch(at);
        ASSERT_EQ(read_snapshot(copy.d), 0);
        EXPECT_EQ(copy.irq(), orig.irq());
        // DDRA 0x1f over a zero ORA gives 0xe0. DDRB is still 0, so port B is all ones whatever
        // ORB holds.
        EXPECT_EQ(copy.d.calls, (std::vector<std::string>{call("undumpA", 0xe0, at),
                                                          call("undumpB", 0xff, at)}));
        // The timer and the flags read over the rest of the count, then anything.
        std::vector<op_t> tail;
        // 40 reads at 97 clocks cover 3880, more than the 3796 left in the longest case (5 * 1024
        // - 1324), so every timer runs out on the way. Bit 3 of the address is kept, as it sets
        // the timer's interrupt on a read.
        for (int i = 0; i < 40; i++) {
            tail.push_back({1, i % 3 == 0 ? A_READ_FLAGS : A_READ_TIMER + (c.a & 8), 0, 97});
        }
        for (const op_t &op : random_program(7, 300)) {
            tail.push_back(op);
        }
        EXPECT_EQ(play(orig, tail, at), play(copy, tail, at));
    }
}

TEST(RiotCore, SnapshotRefusals)
{
    const std::string log = testenv_log_to_file("riot_refusals.log");
    struct case_t {
        const char *name;
        BYTE major;
        WORD prescaler;
        WORD remainder;
        int bytes;
        const char *message;
    };
    const char *bad = "Snapshot module RIOT2D0 holds values the chip cannot have.";
    // In turn: a newer version, one byte too few, the module of the other chip, two prescalers
    // that do not exist, and a remainder as long as its period of 64, which has to stay below it.
    for (const case_t &c : {case_t{"RIOT2D0", 1, 1, 0, 12, "Snapshot module version (1.0) newer than 0.0."},
                            case_t{"RIOT2D0", 0, 8, 0, 11, "Snapshot module RIOT2D0 is too short."},
                            case_t{"RIOT1D0", 0, 8, 0, 12, "Could not find snapshot module RIOT2D0"},
                            case_t{"RIOT2D0", 0, 0, 0, 12, bad},
                            case_t{"RIOT2D0", 0, 3, 0, 12, bad},
                            case_t{"RIOT2D0", 0, 64, 64, 12, bad}}) {
        SCOPED_TRACE(c.message);
        snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, c.name, c.major, 0);
        // ports, edge, flags, value, prescaler, remainder, interrupt enabled
        BYTE bytes[12] = {0, 0, 0, 0, 0, 0, 10};
        // Words are stored low byte first. The remainder's high byte stays 0, as no case goes
        // above 64.
        bytes[7] = static_cast<BYTE>(c.prescaler);
        bytes[8] = static_cast<BYTE>(c.prescaler >> 8);
        bytes[9] = static_cast<BYTE>(c.remainder);
        bytes[11] = 1;
        snapshot_module_write_byte_array(m, bytes, static_cast<size_t>(c.bytes));
        snapshot_module_close(m);
        snapshot_close(s);
        bench_t<> b;
        // A state to recognise afterwards: a refused read must leave the direction bits, the
        // prescaler and the pending alarm as they were.
        b.store(A_DDRB, 0x3c, 200);
        b.store(A_TIMER + 2 + 8, 40, 210);
        EXPECT_EQ(read_snapshot(b.d), -1);
        EXPECT_EQ(b.read(A_DDRB, 220), 0x3c);
        EXPECT_EQ(b.d.riot.timer_prescaler, 64);
        EXPECT_TRUE(alarm_is_pending(&b.d.riot.timer_alarm));
        EXPECT_NE(testenv_read_file(log).find(c.message), std::string::npos);
    }
}

}  // namespace
