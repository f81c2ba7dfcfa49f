// The MOS 6526 CIA, written once and compiled for every chip that uses it.
//
// cia_core<Chip> operates on one cia_context_t. Chip describes the chip's
// surroundings with static members (all inline):
//   static constexpr unsigned int int_num;  // interrupt source number
//   static constexpr int int_line;          // IK_IRQ or IK_NMI
//   // true: an ICR read in the cycle before an event does not stop its
//   // interrupt (the chip driving the NMI)
//   static constexpr bool raise_after_icr_read;
//   static cia_context_t &cia();
//   static clk_t &clk(); static int32_t &rmw_flag();
//   static interrupt_cpu_status_t &int_status();
//   static alarm_context_t &alarm_context(); static clk_guard_t &clk_guard();
//   static void before_read(cia_context_t &); static void before_store(cia_context_t &);
//   static void store_pa(cia_context_t &, clk_t t, BYTE pins);  // pins changed
//   static void store_pb(cia_context_t &, clk_t t, BYTE pins);  // pins changed
//   static void store_prb_done(cia_context_t &);   // after every store to register 1
//   static BYTE read_pa(cia_context_t &); static BYTE peek_pa(cia_context_t &);
//   static BYTE read_pb(cia_context_t &); static BYTE peek_pb(cia_context_t &);
//   static void read_pb_done(cia_context_t &);     // after a read of register 1
//   static void before_icr_read(cia_context_t &);
//   static void sdr_out(cia_context_t &, BYTE);    // a byte shifted out
//   static void reset_ports(cia_context_t &);      // after the core's reset
//   static void undump_ports(cia_context_t &);     // after a snapshot's port bytes
//
// Timers are evaluated lazily: each keeps its state word, counter and the
// clock up to which both are computed, and is brought up to date only when a
// register access depends on it or its alarm fires. The alarm is armed for
// the next underflow only while something must see that underflow at its
// cycle; otherwise underflows are counted in bulk at the next update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "core/types.h"

// Timer state bits.
inline constexpr WORD CIAT_START = 0x0001;        // control register bit 0
inline constexpr WORD CIAT_CNT2 = 0x0002;         // counting pipeline, stage 1
inline constexpr WORD CIAT_STEP = 0x0004;         // one external count pulse
inline constexpr WORD CIAT_CR_ONESHOT = 0x0008;   // control register bit 3
inline constexpr WORD CIAT_CR_FLOAD = 0x0010;     // force load written
inline constexpr WORD CIAT_PHI2 = 0x0020;         // counting system cycles
inline constexpr WORD CIAT_CNT3 = 0x0040;         // the counter decrements in this cycle
inline constexpr WORD CIAT_LOAD1 = 0x0080;        // force-load pipeline, stage 1
inline constexpr WORD CIAT_ONESHOT0 = 0x0100;     // one-shot pipeline, stage 1
inline constexpr WORD CIAT_LOAD = 0x0200;         // reload from the latch in this cycle
inline constexpr WORD CIAT_OUT = 0x0400;          // the cycle of an underflow
inline constexpr WORD CIAT_CNT = 0x0800;          // counting pipeline, stage 3
inline constexpr WORD CIAT_ONESHOT = 0x1000;      // one-shot pipeline, stage 2

inline constexpr int CIAT_TABLE_SIZE = 16384;

// The next-state word of every state word, shared by all chips.
extern WORD ciat_next_state_table[CIAT_TABLE_SIZE];
void ciat_init_table();

// The next state of one state word (what ciat_init_table stores).
constexpr WORD ciat_next_state(unsigned int i)
{
    unsigned int n = i & (CIAT_START | CIAT_CR_ONESHOT | CIAT_PHI2);
    if ((i & CIAT_START) && (i & CIAT_PHI2)) {
        n |= CIAT_CNT2;
    }
    if ((i & CIAT_CNT2) || ((i & CIAT_START) && (i & CIAT_STEP))) {
        n |= CIAT_CNT3;
    }
    if (i & CIAT_CNT3) {
        n |= CIAT_CNT;
    }
    if (i & CIAT_CR_FLOAD) {
        n |= CIAT_LOAD1;
    }
    if (i & CIAT_LOAD1) {
        n |= CIAT_LOAD;
    }
    if (i & CIAT_CR_ONESHOT) {
        n |= CIAT_ONESHOT0;
    }
    if (i & CIAT_ONESHOT0) {
        n |= CIAT_ONESHOT;
    }
    return static_cast<WORD>(n);
}

// Register numbers.
inline constexpr int CIA_PRA = 0;
inline constexpr int CIA_PRB = 1;
inline constexpr int CIA_DDRA = 2;
inline constexpr int CIA_DDRB = 3;
inline constexpr int CIA_TAL = 4;
inline constexpr int CIA_TAH = 5;
inline constexpr int CIA_TBL = 6;
inline constexpr int CIA_TBH = 7;
inline constexpr int CIA_TOD_TEN = 8;
inline constexpr int CIA_TOD_SEC = 9;
inline constexpr int CIA_TOD_MIN = 10;
inline constexpr int CIA_TOD_HR = 11;
inline constexpr int CIA_SDR = 12;
inline constexpr int CIA_ICR = 13;
inline constexpr int CIA_CRA = 14;
inline constexpr int CIA_CRB = 15;

inline constexpr clk_t CIA_TOD_PERIOD = 100000;

// Timer A underflows per byte shifted out of the serial port (two per bit).
inline constexpr int CIA_SR_UNDERFLOWS_PER_BYTE = 16;

struct cia_timer_t {
    const char *name;  // the alarm's name
    WORD state;
    WORD latch;
    WORD cnt;
    clk_t alarm_clk;  // CLOCK_NEVER when no alarm is armed
    clk_t clk;        // state and cnt are computed up to here
    alarm_t *alarm;
};

struct cia_context_t {
    BYTE regs[16];  // 13 holds the interrupt mask; CRA and CRB without bit 4
    int icr_data;
    clk_t icr_read_clk;  // 0: none
    int pb6_toggle;
    int pb7_toggle;
    clk_t tod_next_tick;
    clk_t tod_period;
    BYTE tod_alarm[4];
    BYTE tod_latch[4];
    BYTE tod_halted;
    BYTE tod_latched;
    int sr_count;  // timer A underflows left for the byte being shifted out
    BYTE sr_shifter;
    int sr_pending;
    BYTE port_a_pins;
    BYTE port_b_pins;
    BYTE last_read;
    clk_t read_clk;
    int read_offset;
    cia_timer_t ta;
    cia_timer_t tb;
    alarm_t alarm_ta;
    alarm_t alarm_tb;
    alarm_t alarm_tod;
    log_t log = LOG_ERR;
    char myname[16];
};

// BCD helpers of the time-of-day clock.
constexpr int cia_bcd_to_int(BYTE value) { return (value >> 4) * 10 + (value & 0x0f); }
constexpr BYTE cia_int_to_bcd(int value)
{
    return static_cast<BYTE>(((value / 10) << 4) | (value % 10));
}

template <class Chip>
struct cia_core {
    // -----------------------------------------------------------------------
    // Timer state machine.

    static bool oneshot_bits_equal(WORD s)
    {
        const WORD o = s & (CIAT_CR_ONESHOT | CIAT_ONESHOT0 | CIAT_ONESHOT);
        return o == 0 || o == (CIAT_CR_ONESHOT | CIAT_ONESHOT0 | CIAT_ONESHOT);
    }

    // Counting every cycle with nothing in flight.
    static bool steady(WORD s) { return (s & 0x0af3) == 0x0863 && oneshot_bits_equal(s); }

    // Nothing that could change the counter or the state without input.
    static bool idle_for_prediction(WORD s)
    {
        return !(s & (CIAT_CNT | CIAT_CNT3 | CIAT_CNT2)) &&
               !((s & CIAT_START) && (s & (CIAT_STEP | CIAT_PHI2))) && oneshot_bits_equal(s);
    }

    static bool busy(WORD s)
    {
        return !idle_for_prediction(s) || (s & (CIAT_LOAD | CIAT_LOAD1 | CIAT_CR_FLOAD));
    }

    // What follows a state at the end of a cycle: underflow, reload, one-shot
    // stop. Returns 1 for an underflow.
    static clk_t after_round(WORD &s, WORD &cnt, WORD latch)
    {
        clk_t under = 0;
        if (cnt == 0 && (s & CIAT_CNT3)) {
            s |= CIAT_LOAD | CIAT_OUT;
            under = 1;
        }
        if (s & CIAT_LOAD) {
            cnt = latch;
            s &= static_cast<WORD>(~CIAT_CNT3);
        }
        if ((s & CIAT_OUT) && (s & (CIAT_ONESHOT0 | CIAT_ONESHOT))) {
            s &= static_cast<WORD>(~(CIAT_START | CIAT_CNT2));
        }
        return under;
    }

    // Advances the timer to t; returns the number of underflows.
    static clk_t timer_update(cia_timer_t &tm, clk_t t)
    {
        WORD s = tm.state;
        clk_t under = 0;
        while (tm.clk < t) {
            if (steady(s)) {
                if (tm.clk + tm.cnt > t) {
                    tm.cnt = static_cast<WORD>(tm.cnt - (t - tm.clk));
                    tm.clk = t;
                } else {
                    tm.clk += tm.cnt;
                    tm.cnt = 0;
                    if (!(s & (CIAT_CR_ONESHOT | CIAT_ONESHOT0))) {
                        const clk_t period = static_cast<clk_t>(tm.latch) + 1;
                        const clk_t k = (t - tm.clk) / period;
                        tm.clk += k * period;
                        under += k;
                    }
                }
            } else if (busy(s)) {
                if (s == 0x0e23 && tm.cnt == 1 && tm.latch == 1) {
                    // Latch 1, continuous: an underflow every second cycle.
                    const clk_t d = (t - tm.clk) & ~static_cast<clk_t>(1);
                    if (d > 0) {
                        tm.clk += d;
                        under += d / 2;
                    } else {
                        tm.clk++;
                        s = ciat_next_state_table[s];
                    }
                } else {
                    if (tm.cnt != 0 && (s & CIAT_CNT3)) {
                        tm.cnt--;
                    }
                    tm.clk++;
                    s = ciat_next_state_table[s];
                }
            } else {
                // Idle: only one-cycle pulses (a step given to a stopped
                // timer) can still change, and they end now.
                tm.clk = t;
                s = ciat_next_state_table[s];
            }
            under += after_round(s, tm.cnt, tm.latch);
        }
        tm.state = s;
        return under;
    }

    // Arms the timer's alarm for its next underflow, or unsets it.
    static void timer_predict(cia_timer_t &tm)
    {
        WORD s = tm.state;
        WORD c = tm.cnt;
        clk_t t = tm.clk;
        clk_t answer = CLOCK_NEVER;
        for (;;) {
            if (steady(s)) {
                answer = t + c;
                break;
            }
            if (idle_for_prediction(s)) {
                break;
            }
            if (c != 0 && (s & CIAT_CNT3)) {
                c--;
            }
            t++;
            s = ciat_next_state_table[s];
            if (c == 0 && (s & CIAT_CNT3)) {
                answer = t;
                break;
            }
            after_round(s, c, tm.latch);
        }
        tm.alarm_clk = answer;
        if (answer == CLOCK_NEVER) {
            alarm_unset(tm.alarm);
        } else {
            alarm_set(tm.alarm, answer);
        }
    }

    static void timer_unschedule(cia_timer_t &tm)
    {
        tm.alarm_clk = CLOCK_NEVER;
        alarm_unset(tm.alarm);
    }

    static bool b_counts_a(const cia_context_t &c) { return (c.regs[CIA_CRB] & 0x41) == 0x41; }

    static void timer_a_update(cia_context_t &c, clk_t t)
    {
        const clk_t n = timer_update(c.ta, t);
        if (n != 0) {
            c.icr_data |= 0x01;
            c.pb6_toggle = static_cast<int>((c.pb6_toggle + n) & 1);
        }
    }

    static void timer_b_update(cia_context_t &c, clk_t t)
    {
        const clk_t n = timer_update(c.tb, t);
        if (n != 0) {
            c.icr_data |= 0x02;
            c.pb7_toggle = static_cast<int>((c.pb7_toggle + n) & 1);
        }
    }

    // Runs the timer alarms due up to t as if they were due, earliest first
    // (both timers, so that their events keep their order).
    static void run_due_alarms(cia_context_t &c, clk_t t)
    {
        for (;;) {
            const clk_t a = c.ta.alarm_clk;
            const clk_t b = c.tb.alarm_clk;
            if (a <= t && a <= b) {
                timer_a_alarm_at(c, a);
            } else if (b <= t) {
                timer_b_alarm_at(c, b);
            } else {
                return;
            }
        }
    }

    // Brings a timer up to date at t.
    static void timer_a_bring(cia_context_t &c, clk_t t)
    {
        run_due_alarms(c, t);
        timer_a_update(c, t);
    }

    static void timer_b_bring(cia_context_t &c, clk_t t)
    {
        run_due_alarms(c, t);
        if (b_counts_a(c)) {
            timer_a_update(c, t);
        }
        timer_b_update(c, t);
    }

    static void timers_bring(cia_context_t &c, clk_t t)
    {
        timer_a_bring(c, t);
        timer_b_bring(c, t);
    }

    // -----------------------------------------------------------------------
    // Interrupts.

    static void assert_line(clk_t date)
    {
        interrupt_set_lines(&Chip::int_status(), Chip::int_num, Chip::int_line, date);
    }

    // An event at t: the line is asserted dated t + 1 when an enabled flag is set.
    static void raise_interrupt(cia_context_t &c, clk_t t)
    {
        if (!Chip::raise_after_icr_read && c.icr_read_clk == t - 1) {
            return;
        }
        if (c.regs[CIA_ICR] & c.icr_data & 0x7f) {
            assert_line(t + 1);
            if (c.icr_read_clk != t) {
                c.icr_data |= 0x80;
            }
        }
    }

    // An event of an input (FLAG, serial input, TOD alarm): dated now.
    static void raise_input(cia_context_t &c, int bit)
    {
        c.icr_data |= bit;
        if (c.regs[CIA_ICR] & bit) {
            c.icr_data |= 0x80;
            assert_line(Chip::clk());
        }
    }

    // -----------------------------------------------------------------------
    // Alarms.

    static void serial_step(cia_context_t &c)
    {
        if (c.sr_count != 0) {
            if (--c.sr_count == 0) {
                c.icr_data |= 0x08;
                Chip::sdr_out(c, c.sr_shifter);
            }
        }
        if (c.sr_count == 0 && c.sr_pending) {
            c.sr_shifter = c.regs[CIA_SDR];
            c.sr_pending = 0;
            c.sr_count = CIA_SR_UNDERFLOWS_PER_BYTE;
        }
    }

    static void timer_b_schedule(cia_context_t &c, clk_t t)
    {
        timer_b_bring(c, t);
        c.tb.state |= CIAT_STEP;
        timer_predict(c.tb);
    }

    static void timer_a_alarm_at(cia_context_t &c, clk_t t)
    {
        timer_a_update(c, t);
        timer_unschedule(c.ta);
        const BYTE cra = c.regs[CIA_CRA];
        if ((cra & 0x29) == 0x01) {
            if (((c.regs[CIA_ICR] & 0x01) && !(c.icr_data & 0x80)) || (cra & 0x42) ||
                (c.regs[CIA_CRB] & 0x40)) {
                timer_predict(c.ta);
            }
        }
        if (cra & 0x40) {
            serial_step(c);
        }
        if (b_counts_a(c)) {
            timer_b_schedule(c, t);
        }
        raise_interrupt(c, t);
    }

    static void timer_b_alarm_at(cia_context_t &c, clk_t t)
    {
        const clk_t n = timer_update(c.tb, t);
        if (n != 0 && c.icr_read_clk != t - 1) {
            c.icr_data |= 0x02;
            c.pb7_toggle = static_cast<int>((c.pb7_toggle + n) & 1);
        }
        timer_unschedule(c.tb);
        if ((c.regs[CIA_CRB] & 0x69) == 0x01 && (c.regs[CIA_ICR] & 0x02)) {
            timer_predict(c.tb);
        }
        raise_interrupt(c, t);
    }

    // Alarm and clock-guard callbacks; their data is the chip's context.
    static void timer_a_alarm(clk_t offset, void *data)
    {
        timer_a_alarm_at(*static_cast<cia_context_t *>(data), Chip::clk() - offset);
    }
    static void timer_b_alarm(clk_t offset, void *data)
    {
        timer_b_alarm_at(*static_cast<cia_context_t *>(data), Chip::clk() - offset);
    }

    static void tod_alarm(clk_t, void *data)
    {
        cia_context_t &c = *static_cast<cia_context_t *>(data);
        c.tod_next_tick = Chip::clk() + c.tod_period;
        alarm_set(&c.alarm_tod, c.tod_next_tick);
        if (!c.tod_halted) {
            tod_tick(c);
        }
    }

    static void clk_overflow(clk_t amount, void *data)
    {
        cia_context_t &c = *static_cast<cia_context_t *>(data);
        timers_bring(c, Chip::clk() + amount);
        for (cia_timer_t *tm : {&c.ta, &c.tb}) {
            tm->clk -= amount;
            if (tm->alarm_clk != CLOCK_NEVER) {
                tm->alarm_clk -= amount;
            }
        }
        c.icr_read_clk = c.icr_read_clk < amount ? 0 : c.icr_read_clk - amount;
        c.read_clk = c.read_clk < amount ? 0 : c.read_clk - amount;
        if (c.tod_next_tick != 0) {
            c.tod_next_tick -= amount;
        }
    }

    // -----------------------------------------------------------------------
    // Time of day.

    static void tod_check_alarm(cia_context_t &c)
    {
        if (std::memcmp(c.tod_alarm, &c.regs[CIA_TOD_TEN], 4) == 0) {
            raise_input(c, 0x04);
        }
    }

    static void tod_tick(cia_context_t &c)
    {
        BYTE *r = c.regs;
        const int tenths = cia_bcd_to_int(r[CIA_TOD_TEN]) + 1;
        r[CIA_TOD_TEN] = cia_int_to_bcd(tenths % 10);
        if (tenths > 9) {
            const int sec = cia_bcd_to_int(r[CIA_TOD_SEC]) + 1;
            r[CIA_TOD_SEC] = cia_int_to_bcd(sec % 60);
            if (sec > 59) {
                const int min = cia_bcd_to_int(r[CIA_TOD_MIN]) + 1;
                r[CIA_TOD_MIN] = cia_int_to_bcd(min % 60);
                if (min > 59) {
                    BYTE pm = r[CIA_TOD_HR] & 0x80;
                    BYTE h = r[CIA_TOD_HR] & 0x1f;
                    if (h == 0x11) {
                        pm ^= 0x80;
                        h = 0x12;
                    } else if (h == 0x12) {
                        h = 0x01;
                    } else if (h == 0x09) {
                        h = 0x10;
                    } else {
                        h++;
                    }
                    r[CIA_TOD_HR] = static_cast<BYTE>(pm | h);
                }
            }
        }
        tod_check_alarm(c);
    }

    static void tod_store(cia_context_t &c, int reg, BYTE value)
    {
        // The counters hold 4, 7, 7 and 5 bits (plus PM).
        static constexpr BYTE masks[4] = {0x0f, 0x7f, 0x7f, 0x9f};
        value &= masks[reg - CIA_TOD_TEN];
        const bool alarm = (c.regs[CIA_CRB] & 0x80) != 0;
        if (reg == CIA_TOD_HR && (value & 0x1f) == 0x12 && !alarm) {
            value ^= 0x80;
        }
        if (alarm) {
            c.tod_alarm[reg - CIA_TOD_TEN] = value;
        } else {
            c.regs[reg] = value;
            if (reg == CIA_TOD_TEN) {
                c.tod_halted = 0;
            } else if (reg == CIA_TOD_HR) {
                c.tod_halted = 1;
            }
        }
        tod_check_alarm(c);
    }

    static BYTE tod_read(cia_context_t &c, int reg)
    {
        if (!c.tod_latched) {
            std::memcpy(c.tod_latch, &c.regs[CIA_TOD_TEN], 4);
        }
        if (reg == CIA_TOD_TEN) {
            c.tod_latched = 0;
        } else if (reg == CIA_TOD_HR) {
            c.tod_latched = 1;
        }
        return c.tod_latch[reg - CIA_TOD_TEN];
    }

    // -----------------------------------------------------------------------
    // Ports.

    // Port B bits 6 and 7 replaced by the timer outputs where enabled.
    static BYTE timer_outputs(cia_context_t &c, BYTE value, clk_t t)
    {
        const BYTE cra = c.regs[CIA_CRA];
        const BYTE crb = c.regs[CIA_CRB];
        if (cra & 0x02) {
            timer_a_bring(c, t);
            const int bit = (cra & 0x04) ? c.pb6_toggle : ((c.ta.state & CIAT_OUT) ? 1 : 0);
            value = static_cast<BYTE>((value & 0xbf) | (bit << 6));
        }
        if (crb & 0x02) {
            timer_b_bring(c, t);
            const int bit = (crb & 0x04) ? c.pb7_toggle : ((c.tb.state & CIAT_OUT) ? 1 : 0);
            value = static_cast<BYTE>((value & 0x7f) | (bit << 7));
        }
        return value;
    }

    static BYTE port_b_output(cia_context_t &c, clk_t t)
    {
        return timer_outputs(c, static_cast<BYTE>(c.regs[CIA_PRB] | ~c.regs[CIA_DDRB]), t);
    }

    // -----------------------------------------------------------------------
    // Register accesses at cycle t.

    static void store_at(cia_context_t &c, int reg, BYTE value, clk_t t)
    {
        switch (reg) {
        case CIA_PRA:
        case CIA_DDRA: {
            c.regs[reg] = value;
            const BYTE pins = static_cast<BYTE>(c.regs[CIA_PRA] | ~c.regs[CIA_DDRA]);
            if (pins != c.port_a_pins) {
                Chip::store_pa(c, t, pins);
                c.port_a_pins = pins;
            }
            break;
        }
        case CIA_PRB:
        case CIA_DDRB: {
            c.regs[reg] = value;
            const BYTE pins = port_b_output(c, t);
            if (pins != c.port_b_pins) {
                Chip::store_pb(c, t, pins);
                c.port_b_pins = pins;
            }
            if (reg == CIA_PRB) {
                Chip::store_prb_done(c);
            }
            break;
        }
        case CIA_TAL:
            timer_a_bring(c, t);
            c.ta.latch = static_cast<WORD>((c.ta.latch & 0xff00) | value);
            if (c.ta.state & CIAT_LOAD) {
                c.ta.cnt = static_cast<WORD>((c.ta.cnt & 0xff00) | value);
            }
            timer_predict(c.ta);
            break;
        case CIA_TAH:
            timer_a_bring(c, t);
            c.ta.latch = static_cast<WORD>((c.ta.latch & 0x00ff) | (value << 8));
            if ((c.ta.state & (CIAT_LOAD | CIAT_START)) != CIAT_START) {
                c.ta.cnt = c.ta.latch;
            }
            timer_predict(c.ta);
            break;
        case CIA_TBL:
            timer_b_bring(c, t);
            c.tb.latch = static_cast<WORD>((c.tb.latch & 0xff00) | value);
            if (c.tb.state & CIAT_LOAD) {
                c.tb.cnt = static_cast<WORD>((c.tb.cnt & 0xff00) | value);
            }
            timer_predict(c.tb);
            break;
        case CIA_TBH:
            timer_b_bring(c, t);
            c.tb.latch = static_cast<WORD>((c.tb.latch & 0x00ff) | (value << 8));
            if ((c.tb.state & (CIAT_LOAD | CIAT_START)) != CIAT_START) {
                c.tb.cnt = c.tb.latch;
            }
            timer_predict(c.tb);
            break;
        case CIA_TOD_TEN:
        case CIA_TOD_SEC:
        case CIA_TOD_MIN:
        case CIA_TOD_HR:
            tod_store(c, reg, value);
            break;
        case CIA_SDR:
            if (c.regs[CIA_CRA] & 0x40) {
                // Underflows up to t must not see the new byte.
                timer_a_bring(c, t);
                c.regs[CIA_SDR] = value;
                c.sr_pending = 1;
                timer_predict(c.ta);
            } else {
                c.regs[CIA_SDR] = value;
            }
            break;
        case CIA_ICR:
            timers_bring(c, t);
            if (value & 0x80) {
                c.regs[CIA_ICR] |= value & 0x7f;
            } else {
                c.regs[CIA_ICR] &= static_cast<BYTE>(~(value & 0x7f));
            }
            if (c.regs[CIA_ICR] & c.icr_data & 0x7f) {
                raise_interrupt(c, t + 1);
            }
            if (c.regs[CIA_ICR] & 0x01) {
                timer_predict(c.ta);
            }
            if (c.regs[CIA_ICR] & 0x02) {
                timer_predict(c.tb);
            }
            break;
        case CIA_CRA:
            timer_a_bring(c, t);
            if ((value & 0x01) && !(c.ta.state & CIAT_START)) {
                c.pb6_toggle = 1;
            }
            c.ta.state = static_cast<WORD>((c.ta.state & 0xffc6) | ((value & 0x39) ^ 0x20));
            timer_predict(c.ta);
            c.regs[CIA_CRA] = value & 0xef;
            break;
        case CIA_CRB:
            timers_bring(c, t);
            if ((value & 0x01) && !(c.tb.state & CIAT_START)) {
                c.pb7_toggle = 1;
            }
            if (value & 0x40) {
                timer_predict(c.ta);
                c.tb.state = static_cast<WORD>((c.tb.state & 0xffc6) | (value & 0x19));
            } else {
                c.tb.state = static_cast<WORD>((c.tb.state & 0xffc6) | ((value & 0x39) ^ 0x20));
            }
            timer_predict(c.tb);
            c.regs[CIA_CRB] = value & 0xef;
            break;
        default:
            c.regs[reg] = value;
            break;
        }
    }

    static BYTE icr_read(cia_context_t &c, clk_t t)
    {
        // Events before t still see the previous read.
        if (t > 0) {
            run_due_alarms(c, t - 1);
        }
        c.icr_read_clk = t;
        timers_bring(c, t);
        Chip::before_icr_read(c);
        timer_predict(c.ta);
        timer_predict(c.tb);
        const BYTE value = static_cast<BYTE>(c.icr_data);
        c.icr_data = 0;
        interrupt_set_lines(&Chip::int_status(), Chip::int_num, 0, t + 1);
        return value;
    }

    static BYTE read_at(cia_context_t &c, int reg, clk_t t)
    {
        switch (reg) {
        case CIA_PRA:
            return Chip::read_pa(c);
        case CIA_PRB: {
            const BYTE value = timer_outputs(c, Chip::read_pb(c), t);
            Chip::read_pb_done(c);
            return value;
        }
        case CIA_TAL:
            timer_a_bring(c, t);
            return static_cast<BYTE>(c.ta.cnt & 0xff);
        case CIA_TAH:
            timer_a_bring(c, t);
            return static_cast<BYTE>(c.ta.cnt >> 8);
        case CIA_TBL:
            timer_b_bring(c, t);
            return static_cast<BYTE>(c.tb.cnt & 0xff);
        case CIA_TBH:
            timer_b_bring(c, t);
            return static_cast<BYTE>(c.tb.cnt >> 8);
        case CIA_TOD_TEN:
        case CIA_TOD_SEC:
        case CIA_TOD_MIN:
        case CIA_TOD_HR:
            return tod_read(c, reg);
        case CIA_ICR:
            return icr_read(c, t);
        case CIA_CRA:
            timer_a_bring(c, t);
            return static_cast<BYTE>((c.regs[CIA_CRA] & 0xfe) | (c.ta.state & CIAT_START));
        case CIA_CRB:
            timer_b_bring(c, t);
            return static_cast<BYTE>((c.regs[CIA_CRB] & 0xfe) | (c.tb.state & CIAT_START));
        default:
            return c.regs[reg];
        }
    }

    // -----------------------------------------------------------------------
    // The operations of an instance.

    static void store(WORD addr, BYTE value)
    {
        cia_context_t &c = Chip::cia();
        Chip::before_store(c);
        clk_t &clk = Chip::clk();
        const int reg = addr & 0x0f;
        if (Chip::rmw_flag() == 1) {
            Chip::rmw_flag() = 0;
            clk--;
            store_at(c, reg, c.last_read, cycle_before(clk));
            clk++;
        }
        store_at(c, reg, value, cycle_before(clk));
    }

    // A write is timed at the cycle before the clock; at clock 0 (a chip
    // used right after its clock was reset) at 0, not far in the future.
    static clk_t cycle_before(clk_t clk) { return clk != 0 ? clk - 1 : 0; }

    static BYTE read(WORD addr)
    {
        cia_context_t &c = Chip::cia();
        Chip::before_read(c);
        const clk_t clk = Chip::clk();
        clk_t t;
        if (clk <= c.read_clk) {
            c.read_offset++;
            t = c.read_clk + static_cast<clk_t>(c.read_offset);
        } else {
            c.read_clk = clk;
            c.read_offset = 0;
            t = clk;
        }
        c.last_read = read_at(c, addr & 0x0f, t);
        return c.last_read;
    }

    static BYTE peek(WORD addr)
    {
        cia_context_t &c = Chip::cia();
        const clk_t t = Chip::clk();
        const int reg = addr & 0x0f;
        switch (reg) {
        case CIA_PRA:
            return Chip::peek_pa(c);
        case CIA_PRB:
            return timer_outputs(c, Chip::peek_pb(c), t);
        case CIA_TOD_TEN:
        case CIA_TOD_SEC:
        case CIA_TOD_MIN:
        case CIA_TOD_HR:
            if (!c.tod_latched) {
                std::memcpy(c.tod_latch, &c.regs[CIA_TOD_TEN], 4);
            }
            return c.regs[reg];
        case CIA_ICR:
            timers_bring(c, t);
            timer_predict(c.ta);
            timer_predict(c.tb);
            return static_cast<BYTE>(c.icr_data);
        default:
            return read_at(c, reg, t);
        }
    }

    static void set_flag() { raise_input(Chip::cia(), 0x10); }

    static void set_sdr(BYTE data)
    {
        cia_context_t &c = Chip::cia();
        c.regs[CIA_SDR] = data;
        raise_input(c, 0x08);
    }

    static void timer_reset(cia_timer_t &tm, clk_t clk)
    {
        tm.cnt = 0xffff;
        tm.latch = 0xffff;
        tm.state = 0;
        tm.clk = clk;
        timer_unschedule(tm);
    }

    static void reset()
    {
        cia_context_t &c = Chip::cia();
        if (c.alarm_ta.context == nullptr) {
            return;  // never set up (a machine without this chip)
        }
        const clk_t clk = Chip::clk();
        c.tod_period = CIA_TOD_PERIOD;
        std::memset(c.regs, 0, sizeof c.regs);
        c.icr_read_clk = 0;
        c.sr_count = 0;
        c.read_clk = 0;
        c.read_offset = 0;
        timer_reset(c.ta, clk);
        timer_reset(c.tb, clk);
        c.sr_pending = 0;
        c.sr_shifter = 0;
        c.pb6_toggle = 0;
        c.pb7_toggle = 0;
        std::memset(c.tod_alarm, 0, sizeof c.tod_alarm);
        std::memset(c.tod_latch, 0, sizeof c.tod_latch);
        c.tod_latched = 0;
        c.tod_halted = 1;
        c.regs[CIA_TOD_HR] = 1;
        c.tod_next_tick = clk + c.tod_period;
        alarm_set(&c.alarm_tod, c.tod_next_tick);
        c.icr_data = 0;
        interrupt_set_lines(&Chip::int_status(), Chip::int_num, 0, clk);
        c.last_read = 0;
        c.port_a_pins = 0xff;
        c.port_b_pins = 0xff;
        Chip::reset_ports(c);
    }

    // c.myname names the log, the alarms (with "_TA", "_TB", "_TOD") and the
    // snapshot module.
    static void init()
    {
        cia_context_t &c = Chip::cia();
        if (c.log == LOG_ERR) {
            c.log = log_open(c.myname);
        }
        alarm_t *alarms[3] = {&c.alarm_ta, &c.alarm_tb, &c.alarm_tod};
        static constexpr const char *suffixes[3] = {"_TA", "_TB", "_TOD"};
        static constexpr alarm_callback_t callbacks[3] = {timer_a_alarm, timer_b_alarm, tod_alarm};
        for (int i = 0; i < 3; i++) {
            if (alarms[i]->context != nullptr) {
                alarm_destroy(alarms[i]);
            }
            char name[32];
            std::snprintf(name, sizeof name, "%s%s", c.myname, suffixes[i]);
            alarm_init(alarms[i], &Chip::alarm_context(), name, callbacks[i], &c);
        }
        clk_guard_add_callback(&Chip::clk_guard(), clk_overflow, &c);
        const clk_t clk = Chip::clk();
        for (cia_timer_t *tm : {&c.ta, &c.tb}) {
            tm->cnt = 0xffff;
            tm->latch = 0xffff;
            tm->clk = clk;
            tm->alarm_clk = CLOCK_NEVER;
        }
        c.ta.alarm = &c.alarm_ta;
        c.tb.alarm = &c.alarm_tb;
        c.ta.name = c.alarm_ta.name;
        c.tb.name = c.alarm_tb.name;
    }

    // The context back to its initial state: alarms destroyed, log closed
    // (the chip's own reset_for_tests clears the rest).
    static void reset_for_tests()
    {
        cia_context_t &c = Chip::cia();
        for (alarm_t *alarm : {&c.alarm_ta, &c.alarm_tb, &c.alarm_tod}) {
            if (alarm->context != nullptr) {
                alarm_destroy(alarm);
            }
        }
        if (c.log != LOG_ERR) {
            log_close(c.log);
        }
        c = cia_context_t{};
    }

    // -----------------------------------------------------------------------
    // Snapshot module (version 1.2).

    static constexpr BYTE SNAP_MAJOR = 1;
    static constexpr BYTE SNAP_MINOR = 2;

    static int snapshot_write_module(snapshot_t *snapshot)
    {
        cia_context_t &c = Chip::cia();
        const clk_t clk = Chip::clk();
        timers_bring(c, clk);

        snapshot_module_t *m = snapshot_module_create(snapshot, c.myname, SNAP_MAJOR, SNAP_MINOR);
        if (m == nullptr) {
            return -1;
        }
        const BYTE icr = peek(CIA_ICR);
        const BYTE outputs =
            static_cast<BYTE>((c.pb7_toggle ? 0x80 : 0) | (c.pb6_toggle ? 0x40 : 0) |
                              ((c.tb.state & CIAT_OUT) ? 0x08 : 0) |
                              ((c.ta.state & CIAT_OUT) ? 0x04 : 0));
        BYTE icr_delay = 0;
        if (c.icr_read_clk != 0 && clk >= c.icr_read_clk && clk - c.icr_read_clk <= 120) {
            icr_delay = static_cast<BYTE>(128 + (clk - c.icr_read_clk));
        }
        const BYTE tod_flags =
            static_cast<BYTE>((c.tod_latched ? 0x01 : 0) | (c.tod_halted ? 0x02 : 0));

        const bool ok =
            snapshot_module_write_byte_array(m, c.regs, 4) == 0 &&
            snapshot_module_write_word(m, c.ta.cnt) == 0 &&
            snapshot_module_write_word(m, c.tb.cnt) == 0 &&
            snapshot_module_write_byte_array(m, &c.regs[CIA_TOD_TEN], 8) == 0 &&
            snapshot_module_write_word(m, c.ta.latch) == 0 &&
            snapshot_module_write_word(m, c.tb.latch) == 0 &&
            snapshot_module_write_byte(m, icr) == 0 &&
            snapshot_module_write_byte(m, outputs) == 0 &&
            snapshot_module_write_byte(m, static_cast<BYTE>(c.sr_count)) == 0 &&
            snapshot_module_write_byte_array(m, c.tod_alarm, 4) == 0 &&
            snapshot_module_write_byte(m, icr_delay) == 0 &&
            snapshot_module_write_byte(m, tod_flags) == 0 &&
            snapshot_module_write_byte_array(m, c.tod_latch, 4) == 0 &&
            snapshot_module_write_dword(m, c.tod_next_tick - clk) == 0 &&
            snapshot_module_write_word(m, c.ta.state) == 0 &&
            snapshot_module_write_word(m, c.tb.state) == 0 &&
            snapshot_module_write_byte(m, c.sr_shifter) == 0 &&
            snapshot_module_write_byte(m, static_cast<BYTE>(c.sr_pending)) == 0;
        const int closed = snapshot_module_close(m);
        return ok && closed == 0 ? 0 : -1;
    }

    // The state word a control-register value gives a timer of a module
    // without state words.
    static WORD state_from_control(BYTE cr, bool timer_b)
    {
        WORD s;
        if (timer_b && (cr & 0x40)) {
            s = cr & 0x19;
        } else {
            s = static_cast<WORD>((cr & 0x39) ^ 0x20);
        }
        if ((s & CIAT_START) && (s & CIAT_PHI2)) {
            s |= CIAT_CNT | CIAT_CNT3 | CIAT_CNT2;
        }
        if (s & CIAT_CR_ONESHOT) {
            s |= CIAT_ONESHOT0 | CIAT_ONESHOT;
        }
        return s;
    }

    // Whether the values of a module are ones the chip can hold.
    static bool snapshot_values_valid(const BYTE *tod_regs, const BYTE *tod_alarm,
                                      const BYTE *tod_latch, BYTE sr_count, BYTE icr_delay,
                                      WORD state_a, WORD state_b, BYTE sr_pending,
                                      WORD cnt_a, WORD cnt_b)
    {
        // tenths, seconds, minutes, hours: the bits each register keeps
        static constexpr BYTE tod_unused[4] = {0xf0, 0x80, 0x80, 0x60};
        for (int i = 0; i < 4; i++) {
            if ((tod_regs[i] | tod_alarm[i] | tod_latch[i]) & tod_unused[i]) {
                return false;
            }
        }
        // A read of the ICR cannot lie in the future.
        return sr_count <= CIA_SR_UNDERFLOWS_PER_BYTE && sr_pending <= 1 &&
               (icr_delay == 0 || (icr_delay >= 128 && icr_delay <= 128 + 120)) &&
               state_a < CIAT_TABLE_SIZE &&
               state_b < CIAT_TABLE_SIZE &&
               // a counter that reached 0 while counting has been reloaded
               !(steady(state_a) && cnt_a == 0) && !(steady(state_b) && cnt_b == 0);
    }

    static int snapshot_read_module(snapshot_t *snapshot)
    {
        cia_context_t &c = Chip::cia();
        BYTE major = 0;
        BYTE minor = 0;
        snapshot_module_t *m = snapshot_module_open(snapshot, c.myname, &major, &minor);
        if (m == nullptr) {
            return -1;
        }
        if (major != SNAP_MAJOR) {
            log_error(c.log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                      SNAP_MAJOR, SNAP_MINOR);
            snapshot_module_close(m);
            return -1;
        }

        // Everything is read and checked before the chip changes.
        BYTE ports[4] = {};
        BYTE regs8[8] = {};
        BYTE tod_alarm[4] = {};
        BYTE tod_latch[4] = {};
        WORD cnt_a = 0, cnt_b = 0, latch_a = 0, latch_b = 0, state_a = 0, state_b = 0;
        BYTE icr = 0, outputs = 0, sr_count = 0, icr_delay = 0, tod_flags = 0;
        BYTE sr_shifter = 0, sr_pending = 0;
        DWORD tod_ticks = 0;

        bool ok = snapshot_module_read_byte_array(m, ports, 4) == 0 &&
                  snapshot_module_read_word(m, &cnt_a) == 0 &&
                  snapshot_module_read_word(m, &cnt_b) == 0 &&
                  snapshot_module_read_byte_array(m, regs8, 8) == 0 &&
                  snapshot_module_read_word(m, &latch_a) == 0 &&
                  snapshot_module_read_word(m, &latch_b) == 0 &&
                  snapshot_module_read_byte(m, &icr) == 0 &&
                  snapshot_module_read_byte(m, &outputs) == 0 &&
                  snapshot_module_read_byte(m, &sr_count) == 0 &&
                  snapshot_module_read_byte_array(m, tod_alarm, 4) == 0 &&
                  snapshot_module_read_byte(m, &icr_delay) == 0 &&
                  snapshot_module_read_byte(m, &tod_flags) == 0 &&
                  snapshot_module_read_byte_array(m, tod_latch, 4) == 0 &&
                  snapshot_module_read_dword(m, &tod_ticks) == 0;
        if (ok && minor >= 1) {
            ok = snapshot_module_read_word(m, &state_a) == 0 &&
                 snapshot_module_read_word(m, &state_b) == 0;
        } else {
            state_a = state_from_control(regs8[CIA_CRA - CIA_TOD_TEN], false);
            state_b = state_from_control(regs8[CIA_CRB - CIA_TOD_TEN], true);
        }
        if (ok && minor > 1) {
            ok = snapshot_module_read_byte(m, &sr_shifter) == 0 &&
                 snapshot_module_read_byte(m, &sr_pending) == 0;
        }
        const int closed = snapshot_module_close(m);
        if (!ok || closed != 0) {
            log_error(c.log, "Snapshot module %s is too short.", c.myname);
            reset();
            return -1;
        }
        if (!snapshot_values_valid(regs8, tod_alarm, tod_latch, sr_count, icr_delay, state_a,
                                   state_b, sr_pending, cnt_a, cnt_b)) {
            log_error(c.log, "Snapshot module %s holds values the chip cannot have.", c.myname);
            reset();
            return -1;
        }

        reset();
        const clk_t clk = Chip::clk();
        for (cia_timer_t *tm : {&c.ta, &c.tb}) {
            tm->state = static_cast<WORD>((tm->state & 0xffc6) | CIAT_PHI2);
            timer_unschedule(*tm);
        }
        alarm_unset(&c.alarm_tod);
        std::memcpy(c.regs, ports, 4);
        Chip::undump_ports(c);
        std::memcpy(&c.regs[CIA_TOD_TEN], regs8, 8);
        std::memcpy(c.tod_alarm, tod_alarm, 4);
        std::memcpy(c.tod_latch, tod_latch, 4);

        c.icr_data = icr;
        c.pb6_toggle = (outputs & 0x40) ? 1 : 0;
        c.pb7_toggle = (outputs & 0x80) ? 1 : 0;
        c.sr_count = sr_count;
        c.icr_read_clk = icr_delay != 0 ? clk - (icr_delay - 128) : 0;
        c.tod_latched = (tod_flags & 0x01) ? 1 : 0;
        c.tod_halted = (tod_flags & 0x02) ? 1 : 0;
        // A tick further away than one period is one that was overdue when
        // the module was written (the distance wrapped around): it comes now,
        // instead of stopping the clock for hours.
        c.tod_next_tick = clk + (tod_ticks <= CIA_TOD_PERIOD ? tod_ticks : 0);
        alarm_set(&c.alarm_tod, c.tod_next_tick);
        c.ta.latch = latch_a;
        c.ta.cnt = cnt_a;
        c.ta.clk = clk;
        c.ta.state = state_a;
        c.tb.latch = latch_b;
        c.tb.cnt = cnt_b;
        c.tb.clk = clk;
        c.tb.state = state_b;
        timer_predict(c.ta);
        timer_predict(c.tb);
        c.sr_shifter = sr_shifter;
        c.sr_pending = sr_pending;

        // The processor's module restored the line's date; keep it.
        if (c.icr_data & 0x80) {
            if (Chip::int_line == IK_NMI) {
                interrupt_set_nmi_noclk(&Chip::int_status(), Chip::int_num, 1);
            } else {
                interrupt_set_irq_noclk(&Chip::int_status(), Chip::int_num, 1);
            }
        } else {
            interrupt_set_lines(&Chip::int_status(), Chip::int_num, 0, clk);
        }
        return 0;
    }
};
