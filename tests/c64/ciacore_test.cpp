#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "c64/ciacore.h"
#include "core/snapshot.h"
#include "support/testenv.h"

namespace {

// ---------------------------------------------------------------------------
// A chip on a test bench: its own clock, alarms, interrupt status and ports.

clk_t bench_clk;
int32_t bench_rmw;
uint32_t bench_opinfo;
interrupt_cpu_status_t bench_status;
alarm_context_t bench_alarms;
clk_guard_t bench_guard;
cia_context_t bench_cia;

struct port_call_t {
    char port;  // 'A', 'B', 'h' (handshake after a PRB store)
    clk_t clk;
    int pins;
    bool operator==(const port_call_t &) const = default;
};
std::vector<port_call_t> port_calls;
std::vector<BYTE> shifted_out;
int icr_pre_reads;

constexpr unsigned int BENCH_SOURCE = 1;

template <int Line, bool AfterRead>
struct bench_chip {
    static constexpr unsigned int int_num = BENCH_SOURCE;
    static constexpr int int_line = Line;
    static constexpr bool raise_after_icr_read = AfterRead;

    static cia_context_t &cia() { return bench_cia; }
    static clk_t &clk() { return bench_clk; }
    static int32_t &rmw_flag() { return bench_rmw; }
    static interrupt_cpu_status_t &int_status() { return bench_status; }
    static alarm_context_t &alarm_context() { return bench_alarms; }
    static clk_guard_t &clk_guard() { return bench_guard; }
    static void before_read(cia_context_t &) {}
    static void before_store(cia_context_t &) {}
    static void store_pa(cia_context_t &, clk_t t, BYTE pins)
    {
        port_calls.push_back({'A', t, pins});
    }
    static void store_pb(cia_context_t &, clk_t t, BYTE pins)
    {
        port_calls.push_back({'B', t, pins});
    }
    static void store_prb_done(cia_context_t &) { port_calls.push_back({'h', 0, 0}); }
    static BYTE read_pa(cia_context_t &c) { return c.port_a_pins; }
    static BYTE peek_pa(cia_context_t &c) { return c.port_a_pins; }
    static BYTE read_pb(cia_context_t &c)
    {
        return static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]);
    }
    static BYTE peek_pb(cia_context_t &c) { return read_pb(c); }
    static void read_pb_done(cia_context_t &) {}
    static void before_icr_read(cia_context_t &) { icr_pre_reads++; }
    static void sdr_out(cia_context_t &, BYTE b) { shifted_out.push_back(b); }
    static void reset_ports(cia_context_t &) {}
    static void undump_ports(cia_context_t &c)
    {
        c.port_a_pins = static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
        c.port_b_pins = static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]);
    }
};

// The IRQ chip keeps the rule that an ICR read one cycle before an event
// stops its interrupt; the NMI chip does not.
using irq_chip = bench_chip<IK_IRQ, false>;
using nmi_chip = bench_chip<IK_NMI, true>;
// For the random comparison: IRQ dating without the rule.
using plain_chip = bench_chip<IK_IRQ, true>;

void bench_overflow(clk_t amount, void *)
{
    alarm_context_time_warp(&bench_alarms, amount, -1);
    interrupt_cpu_status_time_warp(&bench_status, amount, -1);
}

template <class Chip>
struct bench_t {
    using core = cia_core<Chip>;

    bench_t()
    {
        release();
        ciat_init_table();
        bench_cia = cia_context_t{};
        bench_clk = 0;
        bench_rmw = 0;
        alarm_context_init(&bench_alarms, "Bench");
        interrupt_cpu_status_init(&bench_status, 4, &bench_opinfo, &bench_clk);
        clk_guard_init(&bench_guard, &bench_clk, CLK_GUARD_MAX_VALUE);
        clk_guard_add_callback(&bench_guard, bench_overflow, nullptr);
        std::snprintf(bench_cia.myname, sizeof bench_cia.myname, "BENCH");
        bench_clk = 100;
        core::init();
        core::reset();
        port_calls.clear();
        shifted_out.clear();
        icr_pre_reads = 0;
    }

    ~bench_t() { release(); }

    // What the previous bench allocated.
    static void release()
    {
        for (alarm_t *a : {&bench_cia.alarm_ta, &bench_cia.alarm_tb, &bench_cia.alarm_tod}) {
            if (a->context != nullptr) {
                alarm_destroy(a);
            }
        }
        std::free(bench_alarms.name);
        bench_alarms.name = nullptr;
        while (bench_guard.callbacks != nullptr) {
            clk_guard_callback_t *next = bench_guard.callbacks->next;
            std::free(bench_guard.callbacks);
            bench_guard.callbacks = next;
        }
    }

    // Runs the alarms due at the clock, as the processor does between two
    // instructions.
    void dispatch(clk_t clk)
    {
        bench_clk = clk;
        alarm_context_dispatch(&bench_alarms, bench_clk);
    }
    // An access in cycle t (the processor's clock is t + 1 at a store).
    void store(int reg, BYTE value, clk_t t)
    {
        bench_clk = t + 1;
        core::store(static_cast<WORD>(0xdc00 + reg), value);
    }
    BYTE read(int reg, clk_t t)
    {
        bench_clk = t;
        return core::read(static_cast<WORD>(0xdc00 + reg));
    }
    // Timer A's counter in cycle t (both bytes in that cycle).
    WORD read_ta(clk_t t)
    {
        bench_clk = t;
        return static_cast<WORD>(core::peek(CIA_TAL) | (core::peek(CIA_TAH) << 8));
    }

    // Runs the alarms cycle by cycle from 'from' to 'to' (inclusive).
    void run(clk_t from, clk_t to)
    {
        for (clk_t c = from; c <= to; c++) {
            dispatch(c);
        }
    }

    bool irq() const { return interrupt_get_irq(&bench_status, BENCH_SOURCE) != 0; }
    bool nmi() const { return interrupt_get_nmi(&bench_status, BENCH_SOURCE) != 0; }
};

// ---------------------------------------------------------------------------
// The reference: the same timers stepped cycle by cycle with plain flags.

struct ref_timer_t {
    bool start = false, cr_oneshot = false, phi2 = false;  // control
    bool fload = false, step = false;                      // inputs of this cycle
    bool cnt2 = false, count = false, load1 = false, load = false;
    bool os0 = false, os = false, under = false;
    uint16_t latch = 0xffff, value = 0xffff;

    void advance()
    {
        const bool dec = count && !load && value != 0;
        const uint16_t pre = static_cast<uint16_t>(value - (dec ? 1 : 0));
        bool n_start = start;
        bool n_cnt2 = start && phi2;
        const bool n_count = cnt2 || (start && step);
        const bool n_os0 = cr_oneshot;
        const bool n_os = os0;
        under = n_count && pre == 0;
        load = load1 || under;
        load1 = fload;
        value = load ? latch : pre;
        if (under && (n_os0 || n_os)) {
            n_start = false;
            n_cnt2 = false;
        }
        start = n_start;
        cnt2 = n_cnt2;
        count = n_count;
        os0 = n_os0;
        os = n_os;
        fload = false;
        step = false;
    }
};

struct ref_cia_t {
    bool after_read = false;
    ref_timer_t a, b;
    BYTE cra = 0, crb = 0, mask = 0, icr = 0, sdr = 0, shifter = 0;
    bool ir = false;
    bool line = false;
    clk_t line_date = 0;
    clk_t icr_read_clk = 0;
    int pb6 = 0, pb7 = 0;
    int sr_count = 0;
    bool sr_pending = false;
    clk_t clk = 0;

    void raise(clk_t t)
    {
        if (!after_read && icr_read_clk == t - 1) {
            return;
        }
        if (mask & icr & 0x7f) {
            if (!line) {
                line = true;
                line_date = t + 1;
            }
            if (icr_read_clk != t) {
                ir = true;
            }
        }
    }

    // Advances to cycle t, handling the events of every cycle up to t.
    // icr_read: an ICR read is made in cycle t.
    void advance_to(clk_t t, bool icr_read)
    {
        while (clk < t) {
            clk++;
            a.advance();
            b.advance();
            if (icr_read && clk == t) {
                icr_read_clk = t;
            }
            bool event = false;
            if (a.under) {
                event = true;
                icr |= 0x01;
                pb6 ^= 1;
                if (cra & 0x40) {
                    if (sr_count != 0 && --sr_count == 0) {
                        icr |= 0x08;
                    }
                    if (sr_count == 0 && sr_pending) {
                        shifter = sdr;
                        sr_pending = false;
                        sr_count = 16;
                    }
                }
                if ((crb & 0x41) == 0x41) {
                    b.step = true;
                }
            }
            if (b.under) {
                event = true;
                if (icr_read_clk != clk - 1) {
                    icr |= 0x02;
                    pb7 ^= 1;
                }
            }
            if (event) {
                raise(clk);
            }
        }
        if (icr_read) {
            icr_read_clk = t;
        }
    }

    void store(int reg, BYTE v, clk_t t)
    {
        advance_to(t, false);
        switch (reg) {
        case CIA_TAL:
        case CIA_TBL: {
            ref_timer_t &tm = reg == CIA_TAL ? a : b;
            tm.latch = static_cast<uint16_t>((tm.latch & 0xff00) | v);
            if (tm.load) {
                tm.value = static_cast<uint16_t>((tm.value & 0xff00) | v);
            }
            break;
        }
        case CIA_TAH:
        case CIA_TBH: {
            ref_timer_t &tm = reg == CIA_TAH ? a : b;
            tm.latch = static_cast<uint16_t>((tm.latch & 0x00ff) | (v << 8));
            if (!tm.start || tm.load) {
                tm.value = tm.latch;
            }
            break;
        }
        case CIA_SDR:
            sdr = v;
            if (cra & 0x40) {
                sr_pending = true;
            }
            break;
        case CIA_ICR:
            if (v & 0x80) {
                mask |= v & 0x7f;
            } else {
                mask &= static_cast<BYTE>(~(v & 0x7f));
            }
            if (mask & icr & 0x7f) {
                raise(t + 1);
            }
            break;
        case CIA_CRA:
            if ((v & 1) && !a.start) {
                pb6 = 1;
            }
            a.start = v & 1;
            a.cr_oneshot = v & 8;
            a.fload = v & 0x10;
            a.phi2 = !(v & 0x20);
            cra = v & 0xef;
            break;
        case CIA_CRB:
            if ((v & 1) && !b.start) {
                pb7 = 1;
            }
            b.start = v & 1;
            b.cr_oneshot = v & 8;
            b.fload = v & 0x10;
            b.phi2 = !(v & 0x40) && !(v & 0x20);
            crb = v & 0xef;
            break;
        default:
            break;
        }
    }

    BYTE read(int reg, clk_t t)
    {
        advance_to(t, reg == CIA_ICR);
        switch (reg) {
        case CIA_PRB: {
            BYTE v = 0xff;
            if (cra & 0x02) {
                const int bit = (cra & 0x04) ? pb6 : a.under;
                v = static_cast<BYTE>((v & 0xbf) | (bit << 6));
            }
            if (crb & 0x02) {
                const int bit = (crb & 0x04) ? pb7 : b.under;
                v = static_cast<BYTE>((v & 0x7f) | (bit << 7));
            }
            return v;
        }
        case CIA_TAL:
            return static_cast<BYTE>(a.value);
        case CIA_TAH:
            return static_cast<BYTE>(a.value >> 8);
        case CIA_TBL:
            return static_cast<BYTE>(b.value);
        case CIA_TBH:
            return static_cast<BYTE>(b.value >> 8);
        case CIA_ICR: {
            const BYTE v = static_cast<BYTE>(icr | (ir ? 0x80 : 0));
            icr = 0;
            ir = false;
            line = false;
            return v;
        }
        case CIA_CRA:
            return static_cast<BYTE>((cra & 0xfe) | (a.start ? 1 : 0));
        case CIA_CRB:
            return static_cast<BYTE>((crb & 0xfe) | (b.start ? 1 : 0));
        case CIA_SDR:
            return sdr;
        default:
            return 0;
        }
    }
};

struct op_t {
    bool store;
    int reg;
    BYTE value;
};

BYTE random_latch_byte(std::mt19937 &rng, bool high)
{
    const unsigned r = rng() % 16;
    if (high) {
        return r < 12 ? 0 : static_cast<BYTE>(rng());
    }
    return r < 12 ? static_cast<BYTE>(rng() % 6) : static_cast<BYTE>(rng());
}

op_t random_op(std::mt19937 &rng, bool keep_mask_b)
{
    static constexpr int read_regs[] = {CIA_TAL, CIA_TAH, CIA_TBL, CIA_TBH, CIA_ICR,
                                        CIA_CRA, CIA_CRB, CIA_PRB, CIA_SDR};
    const unsigned r = rng() % 100;
    if (r < 45) {
        return {false, read_regs[rng() % (sizeof read_regs / sizeof read_regs[0])], 0};
    }
    if (r < 55) {
        const int reg = CIA_TAL + static_cast<int>(rng() % 4);
        return {true, reg, random_latch_byte(rng, reg == CIA_TAH || reg == CIA_TBH)};
    }
    if (r < 70) {
        // Mostly started, sometimes one-shot, force load, CNT or timer outputs.
        BYTE v = (rng() % 4) ? 0x01 : 0x00;
        static constexpr BYTE extra[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
        for (BYTE bit : extra) {
            if (rng() % 5 == 0) {
                v |= bit;
            }
        }
        return {true, CIA_CRA, v};
    }
    if (r < 84) {
        BYTE v = (rng() % 4) ? 0x01 : 0x00;
        static constexpr BYTE extra[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x40};
        for (BYTE bit : extra) {
            if (rng() % 5 == 0) {
                v |= bit;
            }
        }
        return {true, CIA_CRB, v};
    }
    if (r < 94) {
        BYTE v = static_cast<BYTE>((rng() & 0x80) | (rng() & 0x0b));
        if (keep_mask_b) {
            v = (v & 0x80) ? static_cast<BYTE>(v | 0x02) : static_cast<BYTE>(v & ~0x02);
        }
        return {true, CIA_ICR, v};
    }
    return {true, CIA_SDR, static_cast<BYTE>(rng())};
}

template <class Chip>
void compare_with_reference(unsigned seed, int ops, bool keep_mask_b)
{
    bench_t<Chip> bench;
    ref_cia_t ref;
    ref.after_read = Chip::raise_after_icr_read;
    ref.clk = bench_clk;
    std::mt19937 rng(seed);

    clk_t t = bench_clk + 1;
    if (keep_mask_b) {
        bench.store(CIA_ICR, 0x82, t);
        ref.store(CIA_ICR, 0x82, t);
    }
    std::vector<std::string> trail(12);
    auto last_ops = [&](int i) {
        std::string text;
        for (size_t k = 1; k <= trail.size(); k++) {
            text += " " + trail[(i + k) % trail.size()];
        }
        return text;
    };
    for (int i = 0; i < ops; i++) {
        // Mostly a few cycles, sometimes hundreds, rarely a long stretch
        // (bulk counting over many periods).
        const unsigned gap_kind = rng() % 100;
        const clk_t gap = gap_kind < 80   ? 1 + rng() % 4
                          : gap_kind < 99 ? rng() % 300
                                          : rng() % 70000;
        const clk_t prev = t;
        t += gap + 1;
        // The instruction holding the access starts 2 to 4 cycles earlier.
        const clk_t start = std::max<clk_t>(prev, t - 2 - rng() % 3);
        bench.dispatch(start);

        const op_t op = random_op(rng, keep_mask_b);
        // The last operations, for the failure message.
        trail[i % trail.size()] = std::string(op.store ? "W" : "R") + std::to_string(op.reg) + "=" +
                                  std::to_string(op.value) + "@" + std::to_string(t);
        if (op.store) {
            bench.store(op.reg, op.value, t);
            ref.store(op.reg, op.value, t);
        } else {
            const BYTE got = bench.read(op.reg, t);
            const BYTE want = ref.read(op.reg, t);
            ASSERT_EQ(got, want) << "seed " << seed << " op " << i << last_ops(i);
        }
        bench.dispatch(t);
        ASSERT_EQ(bench.irq(), ref.line) << "seed " << seed << " op " << i << last_ops(i);
        if (ref.line) {
            ASSERT_EQ(bench_status.irq_clk, ref.line_date) << "seed " << seed << " op " << i
                                                            << last_ops(i);
        }
    }
}

}  // namespace

// The lazy timers against the cycle-by-cycle reference: random control,
// latch, mask and serial stores and reads at random cycles, both timers,
// timer B counting timer A, PB6/PB7 outputs, the ICR and the line.
TEST(CiaTimerModel, MatchesCycleReference)
{
    for (unsigned seed = 1; seed <= 60; seed++) {
        compare_with_reference<plain_chip>(seed, 3000, false);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The same with the rule that an ICR read in the cycle before an event
// stops its interrupt. Timer B's interrupt stays enabled: with it off, a flag
// held back by the rule would be raised by whichever timer B underflow
// happens to have its alarm armed.
TEST(CiaTimerModel, MatchesCycleReferenceWithReadBeforeEventRule)
{
    for (unsigned seed = 101; seed <= 140; seed++) {
        compare_with_reference<irq_chip>(seed, 3000, true);
        if (HasFatalFailure()) {
            return;
        }
    }
}

namespace {

struct CiaCore : testing::Test {
    bench_t<irq_chip> bench;
    using core = cia_core<irq_chip>;

    void load_a(WORD latch, clk_t t)
    {
        bench.store(CIA_TAL, static_cast<BYTE>(latch), t);
        bench.store(CIA_TAH, static_cast<BYTE>(latch >> 8), t + 1);
    }
    // Cycles in [from, to] at which timer A's counter reads each value.
    std::vector<WORD> counter_trace(clk_t from, clk_t to)
    {
        std::vector<WORD> v;
        for (clk_t c = from; c <= to; c++) {
            bench.dispatch(c);
            v.push_back(bench.read_ta(c));
        }
        return v;
    }
};

}  // namespace

// STA $DC0E at T starts a stopped timer holding N: N at T+1 and T+2, the
// first decrement at T+3, the first underflow at T+N+2 with the line dated
// T+N+3, then every N+1 cycles; the counter never reads 0 and shows N for
// two cycles after each reload.
TEST_F(CiaCore, StartedTimerUnderflowsAtTheRulesCycles)
{
    for (WORD n : {1, 2, 5, 300}) {
        SCOPED_TRACE(n);
        bench_t<irq_chip> fresh;
        load_a(n, 200);
        bench.store(CIA_ICR, 0x81, 202);
        const clk_t t = 210;
        bench.store(CIA_CRA, 0x01, t);
        const clk_t u = t + n + 2;
        EXPECT_EQ(bench.read_ta(t + 1), n);
        EXPECT_EQ(bench.read_ta(t + 2), n);
        if (n > 1) {
            EXPECT_EQ(bench.read_ta(t + 3), n - 1);
        }
        bench.dispatch(u - 1);
        EXPECT_FALSE(bench.irq());
        EXPECT_EQ(bench.read_ta(u - 1), 1);
        bench.dispatch(u);
        EXPECT_TRUE(bench.irq());
        EXPECT_EQ(bench_status.irq_clk, u + 1);
        EXPECT_EQ(bench.read_ta(u), n);
        EXPECT_EQ(bench.read_ta(u + 1), n);
        // ICR read after the underflow: flag and IR, line released.
        EXPECT_EQ(bench.read(CIA_ICR, u + 1), 0x81);
        EXPECT_FALSE(bench.irq());
        if (n < 3) {
            continue;  // the read would meet the next underflow
        }
        // The next underflow one period later.
        bench.dispatch(u + n);
        EXPECT_FALSE(bench.irq());
        bench.dispatch(u + n + 1);
        EXPECT_TRUE(bench.irq());
        EXPECT_EQ(bench_status.irq_clk, u + n + 2);
    }
}

TEST_F(CiaCore, CounterTraceInContinuousAndOneShotMode)
{
    load_a(3, 200);
    bench.store(CIA_CRA, 0x01, 210);
    EXPECT_EQ(counter_trace(211, 222),
              (std::vector<WORD>{3, 3, 2, 1, 3, 3, 2, 1, 3, 3, 2, 1}));

    // One-shot: stops after the underflow with the latch loaded; CRA reads
    // back with bit 0 clear.
    bench.store(CIA_CRA, 0x00, 230);
    bench.store(CIA_TAH, 0, 232);  // stopped: loads the counter with 3
    bench.store(CIA_CRA, 0x09, 240);
    EXPECT_EQ(bench.read(CIA_CRA, 241), 0x09);
    EXPECT_EQ(counter_trace(241, 248), (std::vector<WORD>{3, 3, 2, 1, 3, 3, 3, 3}));
    EXPECT_EQ(bench.read(CIA_CRA, 249), 0x08);
    EXPECT_EQ(bench.read(CIA_ICR, 250) & 0x01, 0x01);
}

// Force load reaches the counter two cycles after the store and reads back
// as 0 in CRA; started with it, the first underflow is at T+N+3.
TEST_F(CiaCore, ForceLoad)
{
    load_a(1000, 200);
    bench.store(CIA_CRA, 0x01, 210);
    bench.store(CIA_TAL, 7, 300);
    bench.store(CIA_TAH, 0, 301);  // running: only the latch changes
    EXPECT_EQ(bench.read_ta(302), 1000 - (302 - 212));
    bench.store(CIA_CRA, 0x11, 310);
    EXPECT_EQ(bench.read(CIA_CRA, 311), 0x01);
    EXPECT_EQ(bench.read_ta(311), 1000 - (311 - 212));
    EXPECT_EQ(bench.read_ta(312), 7);
    EXPECT_EQ(bench.read_ta(313), 7);
    EXPECT_EQ(bench.read_ta(314), 6);

    // Start with force load on a stopped timer.
    bench.store(CIA_CRA, 0x00, 400);
    bench.store(CIA_ICR, 0x81, 401);
    bench.read(CIA_ICR, 402);
    const clk_t t = 410;
    bench.store(CIA_CRA, 0x11, t);
    bench.dispatch(t + 7 + 2);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(t + 7 + 3);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, t + 7 + 4);
}

// A counter of 0 started at T underflows at T+2: the chip underflows when its
// counter is 0 in a counting cycle, and the first counting cycle is T+2 (the
// rule that gives T+N+2 for N >= 1). A latch of 0 then underflows every
// cycle, a latch of 1 every second cycle.
TEST_F(CiaCore, CounterZeroAndSmallLatches)
{
    load_a(0, 200);
    bench.store(CIA_ICR, 0x81, 202);
    const clk_t t = 210;
    bench.store(CIA_CRA, 0x01, t);
    bench.dispatch(t + 1);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(t + 2);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, t + 3);

    // Latch 0: the interrupt alarm re-arms at every underflow.
    for (clk_t c = t + 3; c < t + 10; c++) {
        EXPECT_EQ(bench.read(CIA_ICR, c) & 0x01, 0x01) << c;
    }
    // Latch 1: an underflow every second cycle, counted in bulk too.
    bench.store(CIA_TAL, 1, 300);
    bench.dispatch(303);
    bench.read(CIA_ICR, 303);
    std::vector<int> flags;
    for (clk_t c = 304; c < 312; c++) {
        bench.dispatch(c);
        flags.push_back(bench.read(CIA_ICR, c) & 0x01);
    }
    EXPECT_TRUE(flags == (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}) ||
                flags == (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
    bench.store(CIA_ICR, 0x01, 320);  // nobody watches: counted in bulk
    bench.store(CIA_CRA, 0x07, 321);  // PB6 toggles at every underflow
    const BYTE pb_a = bench.read(CIA_PRB, 1001);
    const BYTE pb_b = bench.read(CIA_PRB, 1003);
    const BYTE pb_c = bench.read(CIA_PRB, 1005);
    EXPECT_NE(pb_a & 0x40, pb_b & 0x40);
    EXPECT_EQ(pb_a & 0x40, pb_c & 0x40);
}

// Timer B counting timer A underflows, with CNT (bit 5 alone) giving no count.
TEST_F(CiaCore, TimerBCountsTimerAUnderflows)
{
    load_a(9, 200);  // underflow every 10 cycles
    bench.store(CIA_TBL, 2, 202);
    bench.store(CIA_TBH, 0, 203);
    bench.store(CIA_CRB, 0x41, 204);
    bench.store(CIA_CRA, 0x01, 210);  // A underflows at 221, 231, 241, ...
    // Each A underflow decrements B two cycles later; B at 0 underflows one
    // cycle after the next A underflow.
    EXPECT_EQ(bench.read(CIA_TBL, 222), 2);
    EXPECT_EQ(bench.read(CIA_TBL, 223), 1);
    EXPECT_EQ(bench.read(CIA_TBL, 233), 0);
    EXPECT_EQ(bench.read(CIA_ICR, 240) & 0x02, 0x00);
    EXPECT_EQ(bench.read(CIA_TBL, 241), 0);
    EXPECT_EQ(bench.read(CIA_TBL, 242), 2);
    EXPECT_EQ(bench.read(CIA_ICR, 243) & 0x02, 0x02);

    bench.store(CIA_CRB, 0x21, 300);  // CNT: nothing counts it
    const BYTE before = bench.read(CIA_TBL, 301);
    EXPECT_EQ(bench.read(CIA_TBL, 2000), before);
    bench.store(CIA_CRA, 0x21, 2001);  // counting stops through the pipeline
    const BYTE a = bench.read(CIA_TAL, 2003);
    EXPECT_EQ(bench.read(CIA_TAL, 3000), a);
}

// ICR: a read clears it and releases the line; a read in the underflow's own
// cycle returns the flag without IR and withdraws the line; a read one cycle
// before: no interrupt on the IRQ chip, but on the NMI chip; timer B's flag
// is lost on both.
TEST_F(CiaCore, IcrReadAroundAnUnderflow)
{
    struct case_t {
        int offset;  // read cycle - underflow cycle
        BYTE value;  // read
        bool line_after;
        BYTE flags_after;
    };
    const case_t cases[] = {
        {0, 0x01, false, 0x00},
        {-1, 0x00, false, 0x01},
        {1, 0x81, false, 0x00},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(k.offset);
        bench_t<irq_chip> fresh;
        load_a(20, 200);
        bench.store(CIA_ICR, 0x81, 202);
        bench.store(CIA_CRA, 0x09, 210);  // one-shot, underflow at 232
        const clk_t u = 232;
        bench.dispatch(u + k.offset - 2);
        EXPECT_EQ(bench.read(CIA_ICR, u + k.offset), k.value);
        bench.dispatch(u + 2);
        EXPECT_EQ(bench.irq(), k.line_after);
        EXPECT_EQ(core::peek(CIA_ICR) & 0x7f, k.flags_after);
    }

    // The NMI chip raises in the cycle after a read.
    {
        bench_t<nmi_chip> nmi;
        using ncore = cia_core<nmi_chip>;
        nmi.store(CIA_TAL, 20, 200);
        nmi.store(CIA_TAH, 0, 201);
        nmi.store(CIA_ICR, 0x81, 202);
        nmi.store(CIA_CRA, 0x09, 210);
        nmi.read(CIA_ICR, 231);
        nmi.dispatch(234);
        EXPECT_TRUE(nmi.nmi());
        EXPECT_EQ(bench_status.nmi_clk, 233u);
        EXPECT_EQ(ncore::peek(CIA_ICR), 0x81);
        // A read in the cycle of the underflow withdraws the NMI edge.
        nmi.read(CIA_ICR, 240);
        bench_status.global_pending_int &= ~IK_NMI;  // the processor took it
        nmi.store(CIA_TAH, 0, 241);
        nmi.store(CIA_CRA, 0x09, 250);  // underflow at 272
        EXPECT_EQ(nmi.read(CIA_ICR, 272), 0x01);
        EXPECT_FALSE(bench_status.global_pending_int & IK_NMI);
    }

    // Timer B's flag is lost after a read one cycle before its underflow.
    for (int flavour = 0; flavour < 2; flavour++) {
        SCOPED_TRACE(flavour);
        auto run = [](auto &b, auto peek) {
            b.store(CIA_TBL, 20, 200);
            b.store(CIA_TBH, 0, 201);
            b.store(CIA_CRB, 0x09, 210);  // underflow at 232
            b.read(CIA_ICR, 231);
            b.dispatch(240);
            EXPECT_EQ(peek(), 0x00);
        };
        if (flavour == 0) {
            bench_t<irq_chip> b;
            run(b, [] { return cia_core<irq_chip>::peek(CIA_ICR); });
        } else {
            bench_t<nmi_chip> b;
            run(b, [] { return cia_core<nmi_chip>::peek(CIA_ICR); });
        }
    }
}

// Enabling a mask bit while its flag is set asserts the line dated T+2;
// clearing mask bits does not release it.
TEST_F(CiaCore, MaskEnableDatesTheLine)
{
    load_a(5, 200);
    bench.store(CIA_CRA, 0x09, 210);
    bench.dispatch(230);
    EXPECT_FALSE(bench.irq());
    bench.store(CIA_ICR, 0x81, 240);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, 242u);
    bench.store(CIA_ICR, 0x01, 245);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench.read(CIA_ICR, 250), 0x81);
    EXPECT_FALSE(bench.irq());
}

// FLAG and the serial input set IR when enabled (as the chip does), dated now.
TEST_F(CiaCore, FlagAndSerialInput)
{
    bench_clk = 300;
    core::set_flag();
    EXPECT_FALSE(bench.irq());
    EXPECT_EQ(core::peek(CIA_ICR), 0x10);
    bench.store(CIA_ICR, 0x98, 301);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench.read(CIA_ICR, 305), 0x90);
    bench_clk = 310;
    core::set_sdr(0x5a);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, 310u);
    EXPECT_EQ(bench.read(CIA_SDR, 311), 0x5a);
    EXPECT_EQ(bench.read(CIA_ICR, 312), 0x88);
}

// Serial output: the byte is loaded at the first timer A underflow after the
// store and shifted out at half the underflow rate: bit 3 after 16 more
// underflows. A byte written meanwhile follows without a gap.
TEST_F(CiaCore, SerialOutput)
{
    load_a(3, 200);  // underflow every 4 cycles
    bench.store(CIA_ICR, 0x88, 202);
    bench.store(CIA_CRA, 0x41, 210);  // underflows at 215, 219, ...
    bench.store(CIA_SDR, 0xa5, 216);  // loaded at 219
    bench.store(CIA_SDR, 0x3c, 230);  // waits
    const clk_t done1 = 219 + 16 * 4;
    bench.dispatch(done1 - 1);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(done1);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench.read(CIA_ICR, done1 + 1), 0x89);
    const clk_t done2 = done1 + 16 * 4;
    bench.dispatch(done2 - 1);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(done2);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(shifted_out, (std::vector<BYTE>{0xa5, 0x3c}));
    // Nothing more is pending.
    bench.read(CIA_ICR, done2 + 1);
    bench.dispatch(done2 + 16 * 4 + 8);
    EXPECT_FALSE(bench.irq());
}

// Ports: pins are PRx OR NOT DDRx; a store that changes them runs the port
// action once with the store's cycle; PB6/PB7 carry the timer outputs.
TEST_F(CiaCore, PortsAndTimerOutputs)
{
    bench.store(CIA_PRA, 0x0f, 200);  // DDRA 0: pins stay $FF
    bench.store(CIA_DDRA, 0xf0, 201);
    bench.store(CIA_DDRA, 0xf0, 202);
    bench.store(CIA_PRB, 0x00, 203);
    bench.store(CIA_DDRB, 0x01, 204);
    EXPECT_EQ(port_calls,
              (std::vector<port_call_t>{{'A', 201, 0x0f}, {'h', 0, 0}, {'B', 204, 0xfe}}));
    EXPECT_EQ(bench.read(CIA_PRA, 205), 0x0f);
    EXPECT_EQ(bench.read(CIA_DDRA, 206), 0xf0);

    // PB6 pulse: high only in the underflow cycle.
    load_a(4, 300);
    bench.store(CIA_CRA, 0x03, 310);  // underflows at 316, 321, ...
    for (clk_t c = 314; c <= 322; c++) {
        EXPECT_EQ(bench.read(CIA_PRB, c) & 0x40, (c == 316 || c == 321) ? 0x40 : 0) << c;
    }
    // PB6 toggle: 1 from the start, inverted at every underflow.
    bench.store(CIA_CRA, 0x00, 330);
    bench.store(CIA_TAH, 0, 331);
    bench.store(CIA_CRA, 0x07, 340);  // underflows at 346, 351
    EXPECT_EQ(bench.read(CIA_PRB, 345) & 0x40, 0x40);
    EXPECT_EQ(bench.read(CIA_PRB, 346) & 0x40, 0x00);
    EXPECT_EQ(bench.read(CIA_PRB, 351) & 0x40, 0x40);
    // A one-shot run toggles once; restarting it (CRA still holds bit 0,
    // the timer's start bit is clear) sets the toggle again.
    bench.store(CIA_CRA, 0x06, 355);
    bench.store(CIA_CRA, 0x0f, 360);
    EXPECT_EQ(bench.read(CIA_PRB, 361) & 0x40, 0x40);
    bench.dispatch(400);
    EXPECT_EQ(bench.read(CIA_CRA, 400), 0x0e);
    EXPECT_EQ(bench.read(CIA_PRB, 401) & 0x40, 0x00);
    bench.store(CIA_CRA, 0x0f, 402);
    EXPECT_EQ(bench.read(CIA_PRB, 403) & 0x40, 0x40);

    // PB7 from timer B, and a store to PRB sees the output in its pins.
    bench.store(CIA_TBL, 2, 500);
    bench.store(CIA_TBH, 0, 501);
    bench.store(CIA_CRB, 0x07, 510);
    EXPECT_EQ(bench.read(CIA_PRB, 511) & 0x80, 0x80);
    EXPECT_EQ(bench.read(CIA_PRB, 514) & 0x80, 0x00);  // underflow at 514
    port_calls.clear();
    bench.store(CIA_DDRB, 0x81, 520);
    ASSERT_FALSE(port_calls.empty());
    EXPECT_EQ(port_calls[0].pins & 0x80, (bench.read(CIA_PRB, 521) & 0x80));
}

// A read-modify-write store stores the last value read one cycle earlier,
// then the new value; the flag at -1 (after a snapshot) counts as not set.
TEST_F(CiaCore, ReadModifyWriteStoresTwice)
{
    bench.store(CIA_DDRA, 0xff, 200);
    bench.store(CIA_PRA, 0x10, 201);
    port_calls.clear();
    bench_clk = 300;
    EXPECT_EQ(core::read(CIA_PRA), 0x10);
    bench_clk = 306;
    bench_rmw = 1;
    core::store(CIA_PRA, 0x11);
    EXPECT_EQ(bench_rmw, 0);
    EXPECT_EQ(bench_clk, 306u);
    // The old value again (no change of pins), then the new one at 305.
    EXPECT_EQ(port_calls, (std::vector<port_call_t>{{'A', 305, 0x11}}));

    // Timer start by INC-like store: first the old CRA (0), then the new.
    load_a(10, 400);
    bench_clk = 410;
    core::read(CIA_CRA);
    bench_clk = 416;
    bench_rmw = 1;
    core::store(CIA_CRA, 0x01);
    EXPECT_EQ(bench.read_ta(417), 10);
    EXPECT_EQ(bench.read_ta(418), 9);

    port_calls.clear();
    bench_rmw = -1;
    bench_clk = 500;
    core::store(CIA_PRA, 0x12);
    EXPECT_EQ(bench_rmw, -1);
    EXPECT_EQ(port_calls, (std::vector<port_call_t>{{'A', 499, 0x12}}));
}

// Several reads at one processor clock are made in successive cycles.
TEST_F(CiaCore, RepeatedReadsAtOneClock)
{
    load_a(100, 200);
    bench.store(CIA_CRA, 0x01, 210);
    bench_clk = 250;
    const BYTE a = core::read(CIA_TAL);
    const BYTE b = core::read(CIA_TAL);
    const BYTE c = core::read(CIA_TAL);
    EXPECT_EQ(a, 100 - (250 - 212));
    EXPECT_EQ(b, a - 1);
    EXPECT_EQ(c, a - 2);
}

// Time of day: ticks every 100000 cycles once tenths were written; reading
// hours latches until tenths are read; writing hours stops the clock until
// tenths are written; hour 12 inverts PM; alarm sets bit 2.
TEST_F(CiaCore, TimeOfDay)
{
    auto set_time = [&](BYTE h, BYTE m, BYTE s, BYTE t, clk_t c) {
        bench.store(CIA_TOD_HR, h, c);
        bench.store(CIA_TOD_MIN, m, c + 1);
        bench.store(CIA_TOD_SEC, s, c + 2);
        bench.store(CIA_TOD_TEN, t, c + 3);
    };
    auto time_at = [&](clk_t c) {
        bench.dispatch(c);
        std::vector<BYTE> v;
        for (int r : {CIA_TOD_HR, CIA_TOD_MIN, CIA_TOD_SEC, CIA_TOD_TEN}) {
            v.push_back(bench.read(r, c++));
        }
        return v;
    };
    // Halted after reset: no ticks.
    EXPECT_EQ(time_at(100 + 250000), (std::vector<BYTE>{0x01, 0, 0, 0}));

    // 11:59:59.9 PM becomes 12:00:00.0 AM; writing hour 12 (alarm bit clear)
    // inverts PM; 12:59:59.9 AM becomes 1 AM, 9:59:59.9 becomes 10.
    set_time(0x91, 0x59, 0x59, 0x09, 400000);  // 11:59:59.9 PM
    const clk_t tick = bench_cia.tod_next_tick;
    EXPECT_EQ(time_at(tick - 10), (std::vector<BYTE>{0x91, 0x59, 0x59, 0x09}));
    EXPECT_EQ(time_at(tick + 10), (std::vector<BYTE>{0x12, 0x00, 0x00, 0x00}));
    set_time(0x12, 0x00, 0x00, 0x00, tick + 100);
    EXPECT_EQ(time_at(tick + 200), (std::vector<BYTE>{0x92, 0x00, 0x00, 0x00}));
    set_time(0x12, 0x59, 0x59, 0x09, tick + 300);  // 12:59:59.9 AM -> 1 AM
    const clk_t tick2 = bench_cia.tod_next_tick;
    EXPECT_EQ(time_at(tick2 + 10), (std::vector<BYTE>{0x81, 0x00, 0x00, 0x00}));
    set_time(0x09, 0x59, 0x59, 0x09, tick2 + 100);
    const clk_t tick3 = bench_cia.tod_next_tick;
    EXPECT_EQ(time_at(tick3 + 10), (std::vector<BYTE>{0x10, 0x00, 0x00, 0x00}));

    // Latching: hours read, then the clock ticks; the latched time is read
    // until tenths was read.
    set_time(0x05, 0x00, 0x00, 0x09, tick3 + 100);
    const clk_t tick4 = bench_cia.tod_next_tick;
    EXPECT_EQ(bench.read(CIA_TOD_HR, tick4 - 5), 0x05);
    bench.dispatch(tick4 + 5);
    EXPECT_EQ(bench.read(CIA_TOD_SEC, tick4 + 6), 0x00);
    EXPECT_EQ(bench.read(CIA_TOD_TEN, tick4 + 7), 0x09);
    EXPECT_EQ(bench.read(CIA_TOD_TEN, tick4 + 8), 0x00);
    EXPECT_EQ(bench.read(CIA_TOD_SEC, tick4 + 9), 0x01);

    // Writing hours stops the clock until tenths is written.
    bench.store(CIA_TOD_HR, 0x06, tick4 + 20);
    bench.dispatch(tick4 + 250000);
    EXPECT_EQ(bench.read(CIA_TOD_SEC, tick4 + 250001), 0x01);
    bench.store(CIA_TOD_TEN, 0x00, tick4 + 250002);
    const clk_t tick5 = bench_cia.tod_next_tick;
    bench.dispatch(tick5 + 1);
    EXPECT_EQ(bench.read(CIA_TOD_TEN, tick5 + 2), 0x01);

    // The counters keep 4, 7, 7 and 5 bits (plus PM).
    bench.store(CIA_TOD_SEC, 0xff, tick5 + 10);
    EXPECT_EQ(bench.read(CIA_TOD_SEC, tick5 + 11), 0x7f);

    // Alarm: written with CRB bit 7; bit 2 and the line when enabled.
    bench.store(CIA_ICR, 0x84, tick5 + 20);
    bench.store(CIA_CRB, 0x80, tick5 + 21);
    set_time(0x06, 0x00, 0x01, 0x03, tick5 + 22);
    bench.store(CIA_CRB, 0x00, tick5 + 30);
    set_time(0x06, 0x00, 0x01, 0x01, tick5 + 31);
    EXPECT_FALSE(bench.irq());
    const clk_t t6 = bench_cia.tod_next_tick;
    bench.dispatch(t6);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(t6 + 100000 + 3);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench.read(CIA_ICR, t6 + 100000 + 5), 0x84);
    // The alarm registers are not readable: the time reads back.
    EXPECT_EQ(bench.read(CIA_TOD_TEN, t6 + 100000 + 6), 0x03);
}

// The clock guard: every stored clock moves down with the processor clock.
TEST_F(CiaCore, ClockOverflowKeepsTheTimers)
{
    load_a(1000, 200);
    bench.store(CIA_ICR, 0x81, 202);
    bench.store(CIA_CRA, 0x01, 210);  // underflows at 1212 + k*1001
    const clk_t near_limit = CLK_GUARD_MAX_VALUE + 5;
    // Walk there in big steps, reading the ICR on the way.
    clk_t c = 1000;
    while (c + 400000 < near_limit) {
        c += 400000;
        bench.dispatch(c);
        bench.read(CIA_ICR, c);
    }
    bench.dispatch(near_limit);
    const WORD before = bench.read_ta(near_limit);
    ASSERT_GE(before, 5);
    bench_clk = near_limit;
    const clk_t amount = clk_guard_prevent_overflow(&bench_guard);
    ASSERT_GT(amount, 0u);
    const clk_t now = near_limit - amount;
    EXPECT_EQ(bench.read_ta(now), before);
    bench.read(CIA_ICR, now + 1);
    bench.dispatch(now + before - 1);
    EXPECT_FALSE(bench.irq());
    bench.dispatch(now + before);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, now + before + 1);
}

namespace {

// What the chip shows over a stretch of cycles (reads with side effects
// included), for comparing a chip with its restored copy.
template <class Bench>
std::vector<int> observe(Bench &b, clk_t from, int cycles)
{
    std::vector<int> v;
    for (int i = 0; i < cycles; i++) {
        const clk_t c = from + static_cast<clk_t>(i) * 3;
        b.dispatch(c);
        v.push_back(b.read_ta(c + 1));
        bench_clk = c + 1;
        v.push_back(cia_core<irq_chip>::peek(CIA_TBL) | cia_core<irq_chip>::peek(CIA_TBH) << 8);
        v.push_back(b.read(CIA_PRB, c + 2));
        v.push_back(b.irq());
        if (i % 7 == 6) {
            v.push_back(b.read(CIA_ICR, c + 2));
        }
        if (i % 50 == 0) {
            for (int r = CIA_TOD_HR; r >= CIA_TOD_TEN; r--) {
                v.push_back(b.read(r, c + 2));
            }
        }
    }
    return v;
}

std::string snapshot_path() { return testenv_dir() + "/cia.vsf"; }

int write_bench_snapshot()
{
    snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = cia_core<irq_chip>::snapshot_write_module(s);
    snapshot_close(s);
    return r;
}

int read_bench_snapshot()
{
    BYTE major, minor;
    snapshot_t *s = snapshot_open(snapshot_path().c_str(), &major, &minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    const int r = cia_core<irq_chip>::snapshot_read_module(s);
    snapshot_close(s);
    return r;
}

}  // namespace

// A chip written in the middle of everything and read back into a fresh one
// behaves the same from there on: counters, latches, states in flight,
// timer B counting A, toggles, TOD with latch and alarm, serial shifting,
// the ICR with its read delay and the asserted line.
TEST_F(CiaCore, SnapshotRoundTrip)
{
    auto build = [&] {
        load_a(6, 200);
        bench.store(CIA_TBL, 3, 202);
        bench.store(CIA_TBH, 0, 203);
        bench.store(CIA_DDRB, 0x3f, 204);
        bench.store(CIA_PRB, 0x15, 205);
        bench.store(CIA_DDRA, 0xff, 206);
        bench.store(CIA_PRA, 0x5a, 207);
        bench.store(CIA_TOD_HR, 0x91, 208);
        bench.store(CIA_TOD_TEN, 0x05, 209);
        bench.store(CIA_ICR, 0x8b, 210);
        bench.store(CIA_CRB, 0x47, 211);   // B counts A, PB7 toggle
        bench.store(CIA_CRA, 0x43, 212);   // serial out, PB6 pulse
        bench.store(CIA_SDR, 0x81, 214);
        bench.store(CIA_SDR, 0x42, 240);
        bench.dispatch(300);
        bench.read(CIA_TOD_HR, 301);       // latched, then the clock ticks
        bench.dispatch(100150);
        bench.store(CIA_CRA, 0x53, 100160);  // force load in flight
    };
    build();
    const clk_t x = 100161;
    bench_clk = x;
    ASSERT_EQ(write_bench_snapshot(), 0);
    const std::vector<int> want = observe(bench, x, 400);

    bench_t<irq_chip> fresh;
    bench_clk = x;
    ASSERT_EQ(read_bench_snapshot(), 0);
    EXPECT_EQ(observe(bench, x, 400), want);
}

TEST_F(CiaCore, SnapshotRestoresTheLine)
{
    load_a(5, 200);
    bench.store(CIA_ICR, 0x81, 202);
    bench.store(CIA_CRA, 0x09, 210);
    bench.dispatch(230);
    ASSERT_TRUE(bench.irq());
    bench_clk = 231;
    ASSERT_EQ(write_bench_snapshot(), 0);

    bench_t<irq_chip> fresh;
    bench_clk = 231;
    bench_status.irq_clk = 216;  // restored by the processor's module
    ASSERT_EQ(read_bench_snapshot(), 0);
    EXPECT_TRUE(bench.irq());
    EXPECT_EQ(bench_status.irq_clk, 216u);
    EXPECT_EQ(bench.read(CIA_ICR, 232), 0x81);
    EXPECT_FALSE(bench.irq());
}

// A newer major version is refused; a short module fails instead of leaving
// a half-restored chip reported as read.
TEST_F(CiaCore, SnapshotRefusesNewerAndShortModules)
{
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind);
        snapshot_t *s = snapshot_create(snapshot_path().c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, "BENCH", kind == 0 ? 2 : 1, 2);
        ASSERT_NE(m, nullptr);
        const BYTE bytes[40] = {0xff, 0xff, 0xff, 0xff, 0x34, 0x12};
        snapshot_module_write_byte_array(m, bytes, kind == 0 ? 40 : 12);
        snapshot_module_close(m);
        snapshot_close(s);
        bench.store(CIA_TAL, 0x77, 300);
        EXPECT_EQ(read_bench_snapshot(), -1);
        if (kind == 1) {
            // Left reset, not with the partial values.
            EXPECT_EQ(bench.read(CIA_DDRA, 301), 0x00);
            EXPECT_EQ(bench.read_ta(302), 0xffff);
        }
    }
}

TEST_F(CiaCore, SnapshotKeepsTogglesAndIcrReadDelay)
{
    load_a(60, 200);
    bench.store(CIA_TBL, 100, 202);
    bench.store(CIA_TBH, 0, 203);
    bench.store(CIA_ICR, 0x81, 204);
    bench.store(CIA_CRA, 0x07, 210);  // toggles 1, first underflow at 272
    bench.store(CIA_CRB, 0x07, 211);  // toggles 1, first underflow at 313
    bench.dispatch(240);
    bench.read(CIA_ICR, 271);         // one cycle before the underflow
    bench_clk = 271;
    ASSERT_EQ(write_bench_snapshot(), 0);

    bench_t<irq_chip> fresh;
    bench_clk = 271;
    ASSERT_EQ(read_bench_snapshot(), 0);
    EXPECT_EQ(bench.read(CIA_PRB, 271) & 0xc0, 0xc0);
    bench.dispatch(275);
    EXPECT_FALSE(bench.irq());
    EXPECT_EQ(bench.read(CIA_PRB, 276) & 0xc0, 0x80);
}
