#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/snapshot.h"
#include "drive/viacore.h"
#include "support/testenv.h"

namespace {

// ---------------------------------------------------------------------------
// Two drives on a test bench, each with its own clock, alarms, interrupt
// status, clock guard and VIA, and pins the tests set.

struct bench_drive_t {
    via_context_t via{};
    unsigned int unit = 0;
    clk_t clk = 0;
    int32_t rmw = 0;
    uint32_t opinfo = 0;
    interrupt_cpu_status_t status{};
    alarm_context_t alarms{};
    clk_guard_t guard{};
    BYTE pa_in = 0xff;
    BYTE pb_in = 0xff;
    std::vector<std::string> calls;  // port actions in order
};

std::string call(const char *what, int value, clk_t clk)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02x@%u", what, value, clk);
    return buf;
}

template <int Number, bool Every>
struct bench_chip {
    using owner_t = bench_drive_t;
    static constexpr int number = Number;
    static constexpr bool store_pb_every_write = Every;
    static via_context_t &via(owner_t &o) { return o.via; }
    static unsigned int unit(const owner_t &o) { return o.unit; }
    static clk_t &clk(owner_t &o) { return o.clk; }
    static int32_t &rmw_flag(owner_t &o) { return o.rmw; }
    static interrupt_cpu_status_t &int_status(owner_t &o) { return o.status; }
    static alarm_context_t &alarm_context(owner_t &o) { return o.alarms; }
    static clk_guard_t &clk_guard(owner_t &o) { return o.guard; }
    static void store_pa(owner_t &o, BYTE out, int reg)
    {
        o.calls.push_back(call(reg == VIA_PRA ? "A" : "a", out, o.clk));
    }
    static void store_pb(owner_t &o, BYTE out) { o.calls.push_back(call("B", out, o.clk)); }
    static void store_pcr(owner_t &o, BYTE value)
    {
        o.calls.push_back(call("P", o.via.via[VIA_PCR], o.clk));
        o.calls.push_back(call("p", value, o.clk));
    }
    static void ca2_out(owner_t &o, int level) { o.calls.push_back(call("CA2=", level, o.clk)); }
    static void cb2_out(owner_t &o, int level) { o.calls.push_back(call("CB2=", level, o.clk)); }
    static BYTE read_pa(owner_t &o, int) { return o.pa_in; }
    static BYTE peek_pa(owner_t &o) { return o.pa_in; }
    static BYTE read_pb(owner_t &o) { return o.pb_in; }
    static BYTE read_pb_mixed(owner_t &, BYTE value) { return value; }
    static void reset(owner_t &o) { o.calls.push_back("reset"); }
    static void undump(owner_t &o) { o.calls.push_back(call("undump", o.via.oldpb, o.clk)); }
};

using via1_chip = bench_chip<1, false>;
using via2_chip = bench_chip<2, true>;
using via1 = via_core<via1_chip>;
using via2 = via_core<via2_chip>;

void bench_overflow(clk_t amount, void *data)
{
    auto &d = *static_cast<bench_drive_t *>(data);
    alarm_context_time_warp(&d.alarms, amount, -1);
    interrupt_cpu_status_time_warp(&d.status, amount, -1);
}

// One drive with one VIA of the given chip.
template <class Core = via1>
struct bench_t {
    bench_drive_t d;

    explicit bench_t(unsigned int unit = 0, clk_t start = 100)
    {
        d.unit = unit;
        alarm_context_init(&d.alarms, "Bench");
        interrupt_cpu_status_init(&d.status, 4, &d.opinfo, &d.clk);
        clk_guard_init(&d.guard, &d.clk, CLK_GUARD_MAX_VALUE);
        clk_guard_add_callback(&d.guard, bench_overflow, &d);
        d.clk = start;
        Core::setup_context(d);
        Core::init(d);
        Core::reset(d);
        d.calls.clear();
    }
    bench_t(const bench_t &) = delete;
    bench_t &operator=(const bench_t &) = delete;

    ~bench_t()
    {
        Core::reset_for_tests(d);
        std::free(d.alarms.name);
        while (d.guard.callbacks != nullptr) {
            clk_guard_callback_t *next = d.guard.callbacks->next;
            std::free(d.guard.callbacks);
            d.guard.callbacks = next;
        }
    }

    // The alarms due at the clock, as the processor runs them between two
    // instructions.
    void dispatch(clk_t clk)
    {
        d.clk = clk;
        alarm_context_dispatch(&d.alarms, d.clk);
    }
    // Runs the alarms cycle by cycle up to and including 'to'.
    void run_to(clk_t to)
    {
        for (clk_t c = d.clk; c <= to; c++) {
            dispatch(c);
        }
    }
    // A store whose write cycle is t (the drive clock is then t + 1).
    void store(int reg, BYTE value, clk_t t)
    {
        d.clk = t + 1;
        Core::store(d, static_cast<WORD>(0x1800 + reg), value);
    }
    BYTE read(int reg, clk_t t)
    {
        d.clk = t;
        return Core::read(d, static_cast<WORD>(0x1800 + reg));
    }
    BYTE peek(int reg, clk_t t)
    {
        d.clk = t;
        return Core::peek(d, static_cast<WORD>(0x1800 + reg));
    }
    WORD t1(clk_t t) { return static_cast<WORD>(peek(VIA_T1CL, t) | (peek(VIA_T1CH, t) << 8)); }
    WORD t2(clk_t t) { return static_cast<WORD>(peek(VIA_T2CL, t) | (peek(VIA_T2CH, t) << 8)); }
    bool irq() const { return interrupt_get_irq(&d.status, static_cast<unsigned>(d.via.int_num)); }
    int ifr() { return d.via.ifr; }
};

// Starts T1 with latch n in free-run (or one-shot) mode; the store of T1CH
// has the drive clock w + 1.
template <class B>
void start_t1(B &b, int n, bool free_run, clk_t w)
{
    b.store(VIA_ACR, free_run ? 0x40 : 0x00, w - 3);
    b.store(VIA_T1LL, static_cast<BYTE>(n & 0xff), w - 2);
    b.store(VIA_T1CH, static_cast<BYTE>(n >> 8), w);
}

// ---------------------------------------------------------------------------
// Timers.

struct timer_case_t {
    int latch;
    bool free_run;
};

constexpr timer_case_t timer_cases[] = {
    {0, true}, {1, true}, {2, true}, {5, true}, {300, true}, {0, false}, {3, false}, {1000, false},
};

// T1 written with latch N at drive clock s: the flag comes at s + N + 1, and
// in free-run mode every N + 2 cycles after that; the counter reads
// N .. 0, 0xffff, N, ...
TEST(ViaCore, TimerOneFlagsAndCounter)
{
    for (const timer_case_t &tc : timer_cases) {
        SCOPED_TRACE(testing::Message() << "latch " << tc.latch << " free " << tc.free_run);
        bench_t<> b;
        b.store(VIA_IER, 0xc0, 150);
        start_t1(b, tc.latch, tc.free_run, 199);
        const clk_t s = 200;
        const int n = tc.latch;
        std::vector<clk_t> flags;
        for (clk_t c = s; c <= s + n + 1 + 3 * static_cast<clk_t>(n + 2); c++) {
            b.dispatch(c);
            if (b.ifr() & VIA_IM_T1) {
                flags.push_back(c);
                EXPECT_TRUE(b.irq());
                b.store(VIA_IFR, VIA_IM_T1, c);
                b.d.clk = c;
            }
            const int k = static_cast<int>(c - s) % (n + 2);
            const int want = k <= n ? n - k : 0xffff;
            ASSERT_EQ(b.t1(c), want) << "clock " << c;
        }
        std::vector<clk_t> want_flags = {s + n + 1};
        if (tc.free_run) {
            for (int i = 1; i < 4; i++) {
                want_flags.push_back(s + n + 1 + static_cast<clk_t>(i * (n + 2)));
            }
        }
        EXPECT_EQ(flags, want_flags);
    }
}

// T2 written with N at drive clock s: one flag at s + N + 1; the counter
// reads N .. 0, 0xffff and counts on down.
TEST(ViaCore, TimerTwoIsOneShot)
{
    for (int n : {0, 1, 7, 0x1234}) {
        SCOPED_TRACE(n);
        bench_t<> b;
        b.store(VIA_IER, 0xa0, 150);
        b.store(VIA_T2CL, static_cast<BYTE>(n & 0xff), 197);
        b.store(VIA_T2CH, static_cast<BYTE>(n >> 8), 199);
        const clk_t s = 200;
        EXPECT_EQ(b.t2(s), n);
        b.run_to(s + n);
        EXPECT_FALSE(b.irq());
        EXPECT_EQ(b.t2(s + n), 0);
        b.run_to(s + n + 1);
        EXPECT_TRUE(b.irq());
        EXPECT_EQ(b.t2(s + n + 1), 0xffff);
        EXPECT_EQ(b.read(VIA_T2CL, s + n + 2), 0xfe);  // clears the flag
        EXPECT_FALSE(b.irq());
        b.run_to(s + n + 70000);
        EXPECT_FALSE(b.irq());
        EXPECT_EQ(b.t2(s + n + 70000), static_cast<WORD>(0xffff - 69999));
    }
}

// Reading T1CH or T2CH leaves the flags, reading T1CL or T2CL clears its own;
// a read in the cycle of an event not yet dispatched sees the event.
TEST(ViaCore, TimerReadsAndFlags)
{
    struct case_t {
        int reg;
        int cleared;
    };
    for (const case_t &c : {case_t{VIA_T1CH, 0}, case_t{VIA_T1CL, VIA_IM_T1},
                            case_t{VIA_T2CH, 0}, case_t{VIA_T2CL, VIA_IM_T2},
                            case_t{VIA_T1LL, 0}, case_t{VIA_IFR, 0}}) {
        SCOPED_TRACE(c.reg);
        bench_t<> b;
        b.store(VIA_IER, 0xe0, 150);
        start_t1(b, 10, true, 199);   // flag at 211
        b.store(VIA_T2CL, 11, 198);
        b.store(VIA_T2CH, 0, 200);    // flag at 213
        b.run_to(212);
        b.read(c.reg, 213);           // T2's event is due but not dispatched
        EXPECT_EQ(b.ifr(), (VIA_IM_T1 | VIA_IM_T2) & ~c.cleared);
    }
    bench_t<> b;
    start_t1(b, 10, true, 199);
    b.run_to(211);
    EXPECT_EQ(b.read(VIA_IFR, 211), VIA_IM_T1);  // not enabled: no bit 7
    b.store(VIA_IER, 0xc0, 212);
    EXPECT_EQ(b.read(VIA_IFR, 214), 0x80 | VIA_IM_T1);
    EXPECT_EQ(b.read(VIA_IER, 215), 0xc0);
}

// Two reads in one drive cycle: the timer reads the same, PB7 is seen one
// cycle apart.
TEST(ViaCore, TwoReadsInOneCycle)
{
    bench_t<> b;
    b.store(VIA_ACR, 0xc0, 150);      // free run, PB7 output
    b.store(VIA_T1LL, 4, 151);
    b.store(VIA_T1CH, 0, 199);        // 0xffff at 205, 211, ...
    // PB7 is low until the first underflow, then toggles there.
    std::vector<int> seen;
    for (clk_t c = 201; c < 214; c++) {
        seen.push_back(b.read(VIA_PRB, c) >> 7);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    // In cycle 204 a second read stands for 205.
    bench_t<> b2;
    b2.store(VIA_ACR, 0xc0, 150);
    b2.store(VIA_T1LL, 4, 151);
    b2.store(VIA_T1CH, 0, 199);
    EXPECT_EQ(b2.read(VIA_PRB, 204) >> 7, 0);
    EXPECT_EQ(b2.read(VIA_PRB, 204) >> 7, 1);
    const BYTE lo1 = b2.read(VIA_T1CL, 206);
    const BYTE lo2 = b2.read(VIA_T1CL, 206);
    EXPECT_EQ(lo1, lo2);
    EXPECT_EQ(lo1, 4);
}

// One-shot mode: PB7 goes high at the underflow and stays there.
TEST(ViaCore, OneShotPb7)
{
    bench_t<> b;
    b.store(VIA_ACR, 0x80, 150);
    b.store(VIA_T1LL, 3, 151);
    b.store(VIA_T1CH, 0, 199);        // 0xffff at 204
    std::vector<int> seen;
    for (clk_t c = 201; c < 220; c += 2) {
        seen.push_back(b.read(VIA_PRB, c) >> 7);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    b.store(VIA_T1CH, 0, 230);        // restarts low
    EXPECT_EQ(b.read(VIA_PRB, 232) >> 7, 0);
}

// Writing the latch high byte clears the flag but does not restart T1; the
// new latch is taken at the next underflow.
TEST(ViaCore, LatchWriteTakesEffectAtTheNextUnderflow)
{
    bench_t<> b;
    start_t1(b, 10, true, 199);        // 0xffff at 211
    b.run_to(211);
    b.store(VIA_T1LL, 20, 213);
    b.store(VIA_T1LH, 0, 214);
    EXPECT_EQ(b.ifr(), 0);
    EXPECT_EQ(b.t1(215), 10 - 3);      // still the old count
    EXPECT_EQ(b.t1(223), 0xffff);
    EXPECT_EQ(b.t1(224), 20);
    b.run_to(224);
    EXPECT_EQ(b.d.via.tai, 245u);      // events 223 + 22
}

// ---------------------------------------------------------------------------
// Interrupt line, ports and handshakes.

TEST(ViaCore, InterruptEnableAndLine)
{
    bench_t<> b;
    b.store(VIA_T2CL, 2, 200);
    b.store(VIA_T2CH, 0, 201);         // event at 205
    b.run_to(206);
    EXPECT_FALSE(b.irq());
    b.store(VIA_IER, 0xa0, 210);       // set enables the pending flag
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.d.status.irq_clk, 211u);
    b.store(VIA_IER, 0x20, 212);       // clear
    EXPECT_FALSE(b.irq());
    b.store(VIA_IER, 0xff, 213);
    EXPECT_EQ(b.read(VIA_IER, 214), 0xff);
    b.store(VIA_IFR, 0xff, 215);
    EXPECT_FALSE(b.irq());
    EXPECT_EQ(b.read(VIA_IFR, 216), 0);
}

// Which flags a port access clears under which PCR.
TEST(ViaCore, PcrFlagMatrix)
{
    struct case_t {
        BYTE pcr;
        int reg;
        bool write;
        int left;  // of CA1 | CA2 | CB1 | CB2 set before
    };
    constexpr int all = VIA_IM_CA1 | VIA_IM_CA2 | VIA_IM_CB1 | VIA_IM_CB2;
    const case_t cases[] = {
        {0x00, VIA_PRA, false, VIA_IM_CB1 | VIA_IM_CB2},
        {0x00, VIA_PRA, true, VIA_IM_CB1 | VIA_IM_CB2},
        {0x02, VIA_PRA, false, VIA_IM_CA2 | VIA_IM_CB1 | VIA_IM_CB2},  // independent
        {0x06, VIA_PRA, true, VIA_IM_CA2 | VIA_IM_CB1 | VIA_IM_CB2},   // independent
        {0x04, VIA_PRA, true, VIA_IM_CB1 | VIA_IM_CB2},
        {0x0a, VIA_PRA, false, VIA_IM_CB1 | VIA_IM_CB2},  // pulse output
        {0x00, VIA_PRA_NHS, false, all},
        {0x00, VIA_PRA_NHS, true, all},
        {0x00, VIA_PRB, false, VIA_IM_CA1 | VIA_IM_CA2},
        {0x00, VIA_PRB, true, VIA_IM_CA1 | VIA_IM_CA2},
        {0x20, VIA_PRB, true, VIA_IM_CA1 | VIA_IM_CA2 | VIA_IM_CB2},  // independent
        {0x60, VIA_PRB, false, VIA_IM_CA1 | VIA_IM_CA2 | VIA_IM_CB2},
        {0x40, VIA_PRB, false, VIA_IM_CA1 | VIA_IM_CA2},
        {0x00, VIA_DDRB, true, all},
        {0x00, VIA_DDRA, true, all},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "pcr " << int(c.pcr) << " reg " << c.reg << " w "
                                        << c.write);
        bench_t<> b;
        b.store(VIA_PCR, c.pcr, 200);
        b.d.via.ifr = all;
        if (c.write) {
            b.store(c.reg, 0x00, 210);
        } else {
            b.read(c.reg, 210);
        }
        EXPECT_EQ(b.ifr(), c.left);
    }
}

// Edges on the control inputs against the PCR's edge and mode bits.
TEST(ViaCore, ControlInputs)
{
    struct case_t {
        BYTE pcr;
        int line;
        int level;
        int flag;  // set afterwards, 0 for none
    };
    const case_t cases[] = {
        {0x00, VIA_SIG_CA1, 0, VIA_IM_CA1}, {0x00, VIA_SIG_CA1, 1, 0},
        {0x01, VIA_SIG_CA1, 1, VIA_IM_CA1}, {0x01, VIA_SIG_CA1, 0, 0},
        {0x00, VIA_SIG_CA2, 0, VIA_IM_CA2}, {0x04, VIA_SIG_CA2, 1, VIA_IM_CA2},
        {0x04, VIA_SIG_CA2, 0, 0},          {0x0c, VIA_SIG_CA2, 1, 0},  // output
        {0x00, VIA_SIG_CB1, 0, VIA_IM_CB1}, {0x10, VIA_SIG_CB1, 1, VIA_IM_CB1},
        {0x10, VIA_SIG_CB1, 0, 0},          {0x00, VIA_SIG_CB2, 0, VIA_IM_CB2},
        {0x40, VIA_SIG_CB2, 1, VIA_IM_CB2}, {0x40, VIA_SIG_CB2, 0, 0},
        {0x80, VIA_SIG_CB2, 0, 0},          {0x00, 7, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "pcr " << int(c.pcr) << " line " << c.line
                                        << " level " << c.level);
        bench_t<> b;
        b.store(VIA_PCR, c.pcr, 200);
        b.store(VIA_IER, 0x9f, 201);
        b.d.clk = 205;
        via1::signal(b.d, c.line, c.level);
        EXPECT_EQ(b.ifr(), c.flag);
        EXPECT_EQ(b.irq(), c.flag != 0);
    }
}

// CA2 and CB2 handshakes: low after the port access, high again at the
// active edge of CA1 or CB1; manual output by the PCR.
TEST(ViaCore, HandshakeOutputs)
{
    bench_t<> b;
    b.store(VIA_PCR, 0x89, 200);       // CA2 handshake, CA1 rising; CB2 handshake
    b.d.calls.clear();
    b.read(VIA_PRA, 210);
    b.d.clk = 212;
    via1::signal(b.d, VIA_SIG_CA1, 0);  // the wrong edge
    via1::signal(b.d, VIA_SIG_CA1, 1);
    b.store(VIA_PRA, 0x12, 220);
    b.store(VIA_PRB, 0x34, 230);         // pins unchanged (all inputs): no port action
    b.read(VIA_PRB, 240);                // a read gives no CB2 handshake
    b.d.clk = 250;
    via1::signal(b.d, VIA_SIG_CB1, 0);
    b.store(VIA_PCR, 0xcc, 260);         // both manual low
    b.store(VIA_PCR, 0xee, 270);         // both manual high
    EXPECT_EQ(b.d.calls, (std::vector<std::string>{
                             "CA2=00@210", "CA2=01@212", "CA2=00@221", "Aff@221",
                             "CB2=00@231", "CB2=01@250", "CB2=00@261", "P89@261",
                             "pcc@261", "CA2=01@271", "CB2=01@271", "Pcc@271", "pee@271"}));
}

TEST(ViaCore, PortsMixAndActions)
{
    bench_t<> b;
    b.d.pa_in = 0x5a;
    b.d.pb_in = 0x0f;
    b.store(VIA_DDRB, 0xf0, 200);
    b.store(VIA_PRB, 0xa5, 201);
    b.store(VIA_PRB, 0xa5, 202);         // same output: no action on VIA1
    b.store(VIA_DDRA, 0xff, 203);
    b.store(VIA_PRA_NHS, 0x3c, 204);
    EXPECT_EQ(b.read(VIA_PRB, 210), 0xaf);
    EXPECT_EQ(b.d.via.ilb, 0xaf);
    EXPECT_EQ(b.read(VIA_PRA, 211), 0x5a);  // the instance's value as it stands
    EXPECT_EQ(b.d.via.ila, 0x5a);
    EXPECT_EQ(b.read(VIA_DDRB, 213), 0xf0);
    EXPECT_EQ(b.d.via.via[VIA_PRA], 0x3c);
    EXPECT_EQ(b.d.calls, (std::vector<std::string>{"B0f@201", "Baf@202", "a00@204",
                                                   "a3c@205"}));
    EXPECT_EQ(b.d.via.oldpb, 0xaf);
    EXPECT_EQ(b.d.via.oldpa, 0x3c);

    // VIA2's chip acts on every store of port B.
    bench_t<via2> c;
    c.store(VIA_PRB, 0x00, 200);
    c.store(VIA_PRB, 0x00, 201);
    EXPECT_EQ(c.d.calls, (std::vector<std::string>{"Bff@201", "Bff@202"}));
}

// A read-modify-write instruction stores the value it read one cycle before
// the new one.
TEST(ViaCore, ReadModifyWriteStoresTwice)
{
    bench_t<> b;
    b.store(VIA_DDRA, 0xff, 200);
    b.store(VIA_PRA, 0x40, 201);
    b.read(VIA_PRA_NHS, 210);
    b.d.calls.clear();
    b.d.pa_in = 0x40;
    b.read(VIA_PRA_NHS, 220);
    b.d.rmw = 1;
    b.store(VIA_PRA_NHS, 0x41, 222);   // clock 223; the old value at 222
    EXPECT_EQ(b.d.rmw, 0);
    EXPECT_EQ(b.d.clk, 223u);
    EXPECT_EQ(b.d.calls, (std::vector<std::string>{"a40@222", "a41@223"}));

    // On T1CH: the timer restarts twice, the second start counts.
    b.store(VIA_T1LL, 9, 230);
    b.read(VIA_T1CH, 240);
    b.d.rmw = 1;
    b.store(VIA_T1CH, 0, 250);
    EXPECT_EQ(b.t1(251), 9);
}

TEST(ViaCore, ResetState)
{
    bench_t<> b;
    b.store(VIA_DDRA, 0xff, 200);
    b.store(VIA_SR, 0x77, 201);
    b.store(VIA_IER, 0xff, 202);
    start_t1(b, 5, true, 210);
    b.run_to(230);
    ASSERT_TRUE(b.irq());
    b.d.calls.clear();
    b.d.clk = 300;
    via1::reset(b.d);
    EXPECT_FALSE(b.irq());
    EXPECT_FALSE(alarm_is_pending(&b.d.via.t1_alarm));
    EXPECT_FALSE(alarm_is_pending(&b.d.via.t2_alarm));
    const int want[16] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x77, 0, 0, 0, 0, 0};
    for (int r : {2, 3, 6, 7, 10, 11, 12}) {
        EXPECT_EQ(b.d.via.via[r], want[r]) << r;
    }
    EXPECT_EQ(b.read(VIA_IFR, 301), 0);
    EXPECT_EQ(b.read(VIA_IER, 302), 0x80);
    EXPECT_EQ(b.d.via.oldpa, 0xff);
    EXPECT_EQ(b.d.via.ca2_state, 1);
    EXPECT_EQ(b.d.calls, std::vector<std::string>{"reset"});
    b.run_to(400);
    EXPECT_EQ(b.ifr(), 0);
}

// Names, interrupt sources and alarms of the two instances for two units.
TEST(ViaCore, InstancesAndUnitsAreIndependent)
{
    bench_t<via1> a0(0);
    bench_t<via1> a1(1);
    bench_t<via2> b1(1);
    EXPECT_STREQ(a0.d.via.myname, "Drive0Via1");
    EXPECT_STREQ(a1.d.via.my_module_name, "VIA1D1");
    EXPECT_STREQ(b1.d.via.myname, "Drive1Via2");
    EXPECT_STREQ(b1.d.via.my_module_name, "VIA2D1");
    EXPECT_STREQ(a1.d.via.t1_alarm.name, "Drive1Via1T1");
    EXPECT_STREQ(b1.d.via.t2_alarm.name, "Drive1Via2T2");
    EXPECT_EQ(a0.d.via.int_num, 0);
    EXPECT_EQ(b1.d.via.int_num, 1);
    EXPECT_EQ(a0.d.via.device_mask, 4);
    EXPECT_EQ(a1.d.via.device_mask, 8);
    EXPECT_EQ(a1.d.via.ieee_talker, 1);
    EXPECT_EQ(b1.d.via.irq_line, static_cast<int>(IK_IRQ));

    for (auto *b : {&a0, &a1}) {
        b->store(VIA_IER, 0xc0, 150);
    }
    start_t1(a0, 10, true, 199);
    start_t1(a1, 30, false, 199);
    a0.run_to(211);
    a1.run_to(211);
    EXPECT_TRUE(a0.irq());
    EXPECT_FALSE(a1.irq());
    EXPECT_EQ(a1.t1(211), 30 - 11);
    EXPECT_EQ(b1.ifr(), 0);
    // A second init neither duplicates the alarms nor the guard callback.
    via1::init(a0.d);
    int callbacks = 0;
    for (clk_guard_callback_t *n = a0.d.guard.callbacks; n != nullptr; n = n->next) {
        callbacks++;
    }
    EXPECT_EQ(callbacks, 2);
}

// ---------------------------------------------------------------------------
// Equivalence runs: a random program of accesses played on two VIAs.

struct op_t {
    int kind;  // 0 store, 1 read, 2 signal, 3 peek T1 and T2
    int reg;
    BYTE value;
    clk_t gap;
};

std::vector<op_t> random_program(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::vector<op_t> ops;
    const int stores[] = {VIA_PRB, VIA_PRA, VIA_DDRB, VIA_DDRA, VIA_T1CL, VIA_T1CH, VIA_T1LL,
                          VIA_T1LH, VIA_T2CL, VIA_T2CH, VIA_ACR, VIA_PCR, VIA_IFR, VIA_IER};
    for (int i = 0; i < count; i++) {
        op_t op{};
        op.kind = static_cast<int>(rng() % 4);
        op.reg = op.kind == 0 ? stores[rng() % 14] : static_cast<int>(rng() % 16);
        op.value = static_cast<BYTE>(rng());
        if (op.reg == VIA_T1CH || op.reg == VIA_T1LH || op.reg == VIA_T2CH) {
            op.value &= 0x01;  // short periods, so that timers run out often
        }
        if (op.reg == VIA_ACR) {
            op.value &= 0xc0;
        }
        op.gap = 1 + rng() % 97;
        ops.push_back(op);
    }
    return ops;
}

// Plays the program from clock 'from' and records everything the chip shows.
template <class B>
std::vector<int> play(B &b, const std::vector<op_t> &ops, clk_t from)
{
    std::vector<int> seen;
    clk_t c = from;
    for (const op_t &op : ops) {
        for (clk_t end = c + op.gap; c < end; c++) {
            b.dispatch(c);
        }
        switch (op.kind) {
        case 0:
            b.store(op.reg, op.value, c);
            break;
        case 1:
            seen.push_back(b.read(op.reg, c));
            break;
        case 2:
            b.d.clk = c;
            via1::signal(b.d, op.reg & 3, op.value & 1);
            break;
        default:
            seen.push_back(b.t1(c));
            seen.push_back(b.t2(c));
            seen.push_back(b.peek(VIA_PRB, c));
            break;
        }
        seen.push_back(b.irq());
        seen.push_back(b.ifr());
    }
    return seen;
}

std::string snapshot_path() { return testenv_dir() + "/via.zsf"; }

template <class B>
int write_snapshot(B &b)
{
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = via1::snapshot_write_module(b.d, s);
    return snapshot_close(s) == 0 ? r : -1;
}

template <class B>
int read_snapshot(B &b)
{
    BYTE major, minor;
    snapshot_t *s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = via1::snapshot_read_module(b.d, s);
    snapshot_close(s);
    return r;
}

// A VIA shifted by a clock overflow in the middle of a run shows the same as
// one that was not, timers running free over long stretches included.
TEST(ViaCore, ClockOverflowKeepsTimers)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        const std::vector<op_t> head = random_program(seed, 300);
        const std::vector<op_t> tail = random_program(seed + 100, 600);
        const clk_t start = CLK_GUARD_MAX_VALUE - 40000;
        bench_t<> plain(0, start);
        bench_t<> shifted(0, start);
        const std::vector<int> a = play(plain, head, start);
        const std::vector<int> b = play(shifted, head, start);
        ASSERT_EQ(a, b);
        // A long idle stretch: free-running T1 falls far behind.
        const clk_t idle = plain.d.clk + 30000 + seed * 777;
        plain.dispatch(idle);
        shifted.dispatch(idle);
        const clk_t mid = CLK_GUARD_MAX_VALUE + seed;
        plain.dispatch(mid);
        shifted.dispatch(mid);
        const clk_t amount = clk_guard_prevent_overflow(&shifted.d.guard);
        ASSERT_GT(amount, 0u);
        EXPECT_EQ(play(plain, tail, mid), play(shifted, tail, mid - amount));
        EXPECT_LT(shifted.d.via.tau, shifted.d.clk + 0x10002);
    }
}

// A snapshot written at a random state and read into a fresh VIA: the same
// behaviour over the next 100000 cycles.
TEST(ViaCore, SnapshotRoundTrip)
{
    for (unsigned seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        const std::vector<op_t> head = random_program(seed, 200 + seed * 13);
        const std::vector<op_t> tail = random_program(seed + 1000, 2000);
        bench_t<> orig(0, 1000);
        play(orig, head, 1000);
        const clk_t at = orig.d.clk + seed % 3;
        orig.dispatch(at);
        ASSERT_EQ(write_snapshot(orig), 0);

        bench_t<> copy(0, 5000000);
        copy.dispatch(at);
        ASSERT_EQ(read_snapshot(copy), 0);
        EXPECT_EQ(copy.irq(), orig.irq());
        EXPECT_EQ(play(orig, tail, at), play(copy, tail, at));
    }
}

// A snapshot taken in the cycle T1 reads 0xffff restarts from the latch.
TEST(ViaCore, SnapshotAtAnUnderflow)
{
    for (bool free_run : {true, false}) {
        SCOPED_TRACE(free_run);
        bench_t<> orig;
        orig.store(VIA_IER, 0xc0, 150);
        start_t1(orig, 20, free_run, 199);
        orig.run_to(221);                 // the 0xffff cycle
        ASSERT_EQ(orig.t1(221), 0xffff);
        ASSERT_EQ(write_snapshot(orig), 0);
        bench_t<> copy;
        copy.dispatch(221);
        ASSERT_EQ(read_snapshot(copy), 0);
        EXPECT_TRUE(copy.irq());
        EXPECT_EQ(copy.t1(222), 20);
        copy.store(VIA_IFR, 0x40, 222);
        copy.run_to(243);
        EXPECT_EQ((copy.ifr() & VIA_IM_T1) != 0, free_run);
    }
}

TEST(ViaCore, SnapshotDrivesPortsAgain)
{
    bench_t<> orig;
    orig.store(VIA_DDRB, 0x0f, 200);
    orig.store(VIA_PRB, 0x05, 201);
    orig.store(VIA_PCR, 0xcc, 202);
    orig.d.clk = 210;
    ASSERT_EQ(write_snapshot(orig), 0);
    bench_t<> copy;
    copy.d.clk = 210;
    ASSERT_EQ(read_snapshot(copy), 0);
    EXPECT_EQ(copy.d.calls, std::vector<std::string>{"undumpf5@210"});
    EXPECT_EQ(copy.d.via.ca2_state, 0);
    EXPECT_EQ(copy.d.via.cb2_state, 0);
    EXPECT_EQ(copy.read(VIA_PCR, 211), 0xcc);
}

// Refused: another major version, a short module, a missing module; the chip
// keeps its state.
TEST(ViaCore, SnapshotRefusals)
{
    const std::string log = testenv_log_to_file("via_refusals.log");
    struct case_t {
        const char *name;
        BYTE major;
        int bytes;
        const char *message;
    };
    for (const case_t &c : {case_t{"VIA1D0", 2, 22, "Snapshot module version (2.0) newer than 1.0."},
                            case_t{"VIA1D0", 1, 21, "Snapshot module VIA1D0 is too short."},
                            case_t{"VIA2D0", 1, 22, "Could not find snapshot module VIA1D0"}}) {
        SCOPED_TRACE(c.message);
        snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, c.name, c.major, 0);
        const BYTE zero[32] = {};
        snapshot_module_write_byte_array(m, zero, static_cast<size_t>(c.bytes));
        snapshot_module_close(m);
        snapshot_close(s);
        bench_t<> b;
        b.store(VIA_DDRA, 0x3c, 200);
        start_t1(b, 40, true, 210);
        EXPECT_EQ(read_snapshot(b), -1);
        EXPECT_EQ(b.read(VIA_DDRA, 220), 0x3c);
        EXPECT_EQ(b.t1(220), 40 - 9);
        EXPECT_TRUE(alarm_is_pending(&b.d.via.t1_alarm));
        EXPECT_NE(testenv_read_file(log).find(c.message), std::string::npos);
    }
}

}  // namespace
