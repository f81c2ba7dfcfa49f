// The MOS 6532 RIOT of the IEEE-488 drives (ports, timer, PA7 edge), written
// once and compiled for every chip that uses it. Its 128 bytes of RAM belong
// to the drive's memory map.
//
// riot_core<Chip> operates on the RIOT record of an owner (the drive context
// that holds it), passed to every operation. Chip describes the surroundings:
//   using owner_t = ...;
//   static constexpr int number;       // 1 or 2: names
//   static constexpr bool has_irq;     // the output reaches the processor
//   static constexpr unsigned int irq_source;  // its interrupt source then
//   static riot_context_t &riot(owner_t &);
//   static unsigned int unit(const owner_t &);  // 0 for unit 8, 1 for unit 9
//   static clk_t &clk(owner_t &); static int32_t &rmw_flag(owner_t &);
//   static interrupt_cpu_status_t &int_status(owner_t &);
//   static alarm_context_t &alarm_context(owner_t &); static clk_guard_t &clk_guard(owner_t &);
//   static void store_pa(owner_t &, BYTE output);  // old_pa still the previous one
//   static void store_pb(owner_t &, BYTE output);  // old_pb likewise
//   static BYTE read_pa(owner_t &);  static BYTE read_pb(owner_t &);  // the inputs
//   static void reset(owner_t &);    // after the core's reset
//   static void undump(owner_t &);   // after a snapshot was restored
//
// The timer is kept as a start clock, a count and a prescaler: it reads
// count - (clock - start) / prescaler, and once that has passed 0 it counts
// down from 0xff every cycle. The timer alarm (data: the owner) raises the
// flag when the count passes 0.
#pragma once

#include <cstdio>

#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "core/types.h"

inline constexpr int riot_prescaler[4] = {1, 8, 64, 1024};

inline constexpr BYTE RIOT_FLAG_TIMER = 0x80;
inline constexpr BYTE RIOT_FLAG_PA7 = 0x40;

struct riot_context_t {
    BYTE riot_io[4];  // ORA, DDRA, ORB, DDRB
    BYTE old_pa;
    BYTE old_pb;
    alarm_t timer_alarm;
    clk_t read_clk;
    int read_offset;
    BYTE last_read;
    BYTE edge_ctrl;  // bit 0 PA7 positive edge, bit 1 PA7 interrupt enabled
    BYTE irq_flags;  // bit 7 timer, bit 6 PA7 edge
    BYTE irq_line;
    clk_t timer_start;
    int timer_count;
    int timer_prescaler;
    int timer_irq_enabled;
    log_t log = LOG_ERR;
    char myname[12];  // "RIOT1D%d": log, snapshot module, alarm prefix
    // RIOT2 only
    int atn_state;
    int int_num;
};

// Once the count has passed 0 at clock t: counting from 0xff every cycle,
// with the start on the last pass through 0xff.
void riot_timer_switch(riot_context_t &r, clk_t t);
// The timer's value at t (after the switch).
BYTE riot_timer_value(riot_context_t &r, clk_t t);
// When the count next passes 0.
inline clk_t riot_timer_end(const riot_context_t &r)
{
    return r.timer_start +
           static_cast<clk_t>(r.timer_count + 1) * static_cast<clk_t>(r.timer_prescaler);
}

template <class Chip>
struct riot_core {
    using owner_t = typename Chip::owner_t;

    static constexpr BYTE SNAP_MAJOR = 0;
    static constexpr BYTE SNAP_MINOR = 0;

    static void update_irq(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        const BYTE line = ((r.irq_flags & RIOT_FLAG_TIMER) ||
                           ((r.irq_flags & RIOT_FLAG_PA7) && (r.edge_ctrl & 0x02)))
                              ? 1
                              : 0;
        if (line == r.irq_line) {
            return;
        }
        r.irq_line = line;
        if (Chip::has_irq) {
            interrupt_set_lines(&Chip::int_status(o), static_cast<unsigned int>(r.int_num),
                                line ? static_cast<int>(IK_IRQ) : 0, Chip::clk(o));
        }
    }

    static void timer_event(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        alarm_unset(&r.timer_alarm);
        r.irq_flags |= RIOT_FLAG_TIMER;
        update_irq(o);
    }

    static void timer_alarm(clk_t, void *data) { timer_event(*static_cast<owner_t *>(data)); }

    // The timer event due by t runs before the timer or the flags are read.
    static void run_due(owner_t &o, clk_t t)
    {
        riot_context_t &r = Chip::riot(o);
        const alarm_t &a = r.timer_alarm;
        if (alarm_is_pending(&a) && a.context->pending_alarms[a.pending_idx].clk <= t) {
            timer_event(o);
        }
    }

    static void rearm(riot_context_t &r)
    {
        if (r.timer_irq_enabled) {
            alarm_set(&r.timer_alarm, riot_timer_end(r));
        } else {
            alarm_unset(&r.timer_alarm);
        }
    }

    // The guard has lowered the clock by amount already.
    static void clk_overflow(clk_t amount, void *data)
    {
        owner_t &o = *static_cast<owner_t *>(data);
        riot_context_t &r = Chip::riot(o);
        riot_timer_switch(r, Chip::clk(o) + amount);
        r.timer_start -= amount;
        r.read_clk = r.read_clk < amount ? 0 : r.read_clk - amount;
    }

    // An edge on PA7 (level 0 or 1).
    static void signal(owner_t &o, int level)
    {
        riot_context_t &r = Chip::riot(o);
        if ((level != 0) == ((r.edge_ctrl & 0x01) != 0)) {
            r.irq_flags |= RIOT_FLAG_PA7;
        } else {
            r.irq_flags &= static_cast<BYTE>(~RIOT_FLAG_PA7);
        }
        update_irq(o);
    }

    static void store_reg(owner_t &o, int a, BYTE value)
    {
        riot_context_t &r = Chip::riot(o);
        const clk_t clk = Chip::clk(o);
        if (!(a & 0x04)) {
            const int reg = a & 3;
            r.riot_io[reg] = value;
            if (reg < 2) {
                const BYTE out = static_cast<BYTE>(r.riot_io[0] | ~r.riot_io[1]);
                Chip::store_pa(o, out);
                r.old_pa = out;
            } else {
                const BYTE out = static_cast<BYTE>(r.riot_io[2] | ~r.riot_io[3]);
                Chip::store_pb(o, out);
                r.old_pb = out;
            }
        } else if (a & 0x10) {
            r.irq_flags &= static_cast<BYTE>(~RIOT_FLAG_TIMER);
            r.timer_prescaler = riot_prescaler[a & 3];
            r.timer_start = clk;
            r.timer_irq_enabled = (a & 0x08) ? 1 : 0;
            if (value != 0) {
                r.timer_count = value - 1;
                rearm(r);
            } else {
                r.timer_count = 255;
                r.timer_prescaler = 1;
                alarm_unset(&r.timer_alarm);
                if (r.timer_irq_enabled) {
                    r.irq_flags |= RIOT_FLAG_TIMER;
                }
            }
            update_irq(o);
        } else {
            r.edge_ctrl = static_cast<BYTE>(a & 3);
            update_irq(o);
        }
    }

    static void store(owner_t &o, WORD addr, BYTE value)
    {
        riot_context_t &r = Chip::riot(o);
        clk_t &clk = Chip::clk(o);
        const int a = addr & 0x1f;
        if (Chip::rmw_flag(o) > 0) {
            Chip::rmw_flag(o) = 0;
            clk--;
            store_reg(o, a, r.last_read);
            clk++;
        }
        store_reg(o, a, value);
    }

    static BYTE read_reg(owner_t &o, int a, clk_t t)
    {
        riot_context_t &r = Chip::riot(o);
        if (!(a & 0x04)) {
            switch (a & 3) {
            case 0:
                return static_cast<BYTE>((Chip::read_pa(o) & ~r.riot_io[1]) |
                                         (r.riot_io[0] & r.riot_io[1]));
            case 2:
                return static_cast<BYTE>((Chip::read_pb(o) & ~r.riot_io[3]) |
                                         (r.riot_io[2] & r.riot_io[3]));
            default:
                return r.riot_io[a & 3];
            }
        }
        run_due(o, t);
        if (!(a & 0x01)) {
            r.irq_flags &= static_cast<BYTE>(~RIOT_FLAG_TIMER);
            update_irq(o);
            riot_timer_switch(r, t);
            r.timer_irq_enabled = (a & 0x08) ? 1 : 0;
            rearm(r);
            return riot_timer_value(r, t);
        }
        const BYTE value = r.irq_flags;
        if (r.timer_irq_enabled) {
            riot_timer_switch(r, t);
            rearm(r);
        }
        r.irq_flags &= static_cast<BYTE>(~RIOT_FLAG_PA7);
        update_irq(o);
        return value;
    }

    static BYTE read(owner_t &o, WORD addr)
    {
        riot_context_t &r = Chip::riot(o);
        const clk_t clk = Chip::clk(o);
        clk_t t;
        if (clk <= r.read_clk) {
            r.read_offset++;
            t = r.read_clk + static_cast<clk_t>(r.read_offset);
        } else {
            r.read_clk = clk;
            r.read_offset = 0;
            t = clk;
        }
        r.last_read = read_reg(o, addr & 0x1f, t);
        return r.last_read;
    }

    static void setup_context(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        std::snprintf(r.myname, sizeof r.myname, "RIOT%dD%u", Chip::number, Chip::unit(o));
        r.read_clk = 0;
        r.read_offset = 0;
        // A defined timer for clock shifts before the first reset.
        r.timer_count = 255;
        r.timer_prescaler = 1;
        if (Chip::number == 2) {
            r.atn_state = 0;
            r.int_num = static_cast<int>(Chip::irq_source);
        }
    }

    // The log, the alarm "<myname>T1" and the clock-guard callback; a second
    // call changes nothing (the record starts zeroed).
    static void init(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        if (r.log == LOG_ERR) {
            r.log = log_open(r.myname);
        }
        if (r.timer_alarm.context != nullptr) {
            return;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%sT1", r.myname);
        alarm_init(&r.timer_alarm, &Chip::alarm_context(o), name, timer_alarm, &o);
        clk_guard_add_callback(&Chip::clk_guard(o), clk_overflow, &o);
    }

    static void reset(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        r.read_clk = 0;
        r.read_offset = 0;
        alarm_unset(&r.timer_alarm);
        for (BYTE &b : r.riot_io) {
            b = 0;
        }
        r.old_pa = 0xff;
        r.old_pb = 0xff;
        r.edge_ctrl = 0;
        r.irq_flags = 0;
        r.irq_line = 0;
        if (Chip::has_irq) {
            interrupt_set_lines(&Chip::int_status(o), static_cast<unsigned int>(r.int_num), 0,
                                Chip::clk(o));
        }
        r.timer_count = 255;
        r.timer_start = Chip::clk(o);
        r.timer_prescaler = 1;
        r.timer_irq_enabled = 0;
        r.atn_state = 0;
        Chip::reset(o);
    }

    static void reset_for_tests(owner_t &o)
    {
        riot_context_t &r = Chip::riot(o);
        if (r.timer_alarm.context != nullptr) {
            alarm_destroy(&r.timer_alarm);
        }
        if (r.log != LOG_ERR) {
            log_close(r.log);
        }
        r = riot_context_t{};
    }

    // -----------------------------------------------------------------------
    // Snapshot module (version 0.0).

    static int snapshot_write_module(owner_t &o, snapshot_t *s)
    {
        riot_context_t &r = Chip::riot(o);
        const clk_t clk = Chip::clk(o);
        riot_timer_switch(r, clk);
        snapshot_module_t *m = snapshot_module_create(s, r.myname, SNAP_MAJOR, SNAP_MINOR);
        if (m == nullptr) {
            return -1;
        }
        const clk_t elapsed = clk - r.timer_start;
        const clk_t p = static_cast<clk_t>(r.timer_prescaler);
        const bool ok =
            snapshot_module_write_byte_array(m, r.riot_io, 4) == 0 &&
            snapshot_module_write_byte(m, r.edge_ctrl) == 0 &&
            snapshot_module_write_byte(m, static_cast<BYTE>(r.irq_flags | (r.irq_line & 1))) ==
                0 &&
            snapshot_module_write_byte(
                m, static_cast<BYTE>(r.timer_count - static_cast<int>(elapsed / p))) == 0 &&
            snapshot_module_write_word(m, static_cast<WORD>(r.timer_prescaler)) == 0 &&
            // the whole remainder: with 1024 it needs ten bits
            snapshot_module_write_word(m, static_cast<WORD>(elapsed % p)) == 0 &&
            snapshot_module_write_byte(m, r.timer_irq_enabled ? 1 : 0) == 0;
        const int closed = snapshot_module_close(m);
        return ok && closed == 0 ? 0 : -1;
    }

    static int snapshot_read_module(owner_t &o, snapshot_t *s)
    {
        riot_context_t &r = Chip::riot(o);
        BYTE major = 0;
        BYTE minor = 0;
        snapshot_module_t *m = snapshot_module_open(s, r.myname, &major, &minor);
        if (m == nullptr) {
            log_error(r.log, "Could not find snapshot module %s", r.myname);
            return -1;
        }
        if (major != SNAP_MAJOR) {
            log_error(r.log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                      SNAP_MAJOR, SNAP_MINOR);
            snapshot_module_close(m);
            return -1;
        }
        BYTE io[4] = {};
        BYTE edge = 0, flags = 0, value = 0, irq_enabled = 0;
        WORD prescaler = 0, remainder = 0;
        const bool ok = snapshot_module_read_byte_array(m, io, 4) == 0 &&
                        snapshot_module_read_byte(m, &edge) == 0 &&
                        snapshot_module_read_byte(m, &flags) == 0 &&
                        snapshot_module_read_byte(m, &value) == 0 &&
                        snapshot_module_read_word(m, &prescaler) == 0 &&
                        snapshot_module_read_word(m, &remainder) == 0 &&
                        snapshot_module_read_byte(m, &irq_enabled) == 0;
        const int closed = snapshot_module_close(m);
        if (!ok || closed != 0) {
            log_error(r.log, "Snapshot module %s is too short.", r.myname);
            return -1;
        }
        if ((prescaler != 1 && prescaler != 8 && prescaler != 64 && prescaler != 1024) ||
            remainder >= prescaler || edge > 3 || irq_enabled > 1) {
            log_error(r.log, "Snapshot module %s holds values the chip cannot have.", r.myname);
            return -1;
        }

        const clk_t clk = Chip::clk(o);
        alarm_unset(&r.timer_alarm);
        for (int i = 0; i < 4; i++) {
            r.riot_io[i] = io[i];
        }
        r.old_pa = static_cast<BYTE>(io[0] | ~io[1]);
        r.old_pb = static_cast<BYTE>(io[2] | ~io[3]);
        r.edge_ctrl = edge;
        r.irq_flags = flags & 0xc0;
        r.irq_line = flags & 1;
        if (Chip::has_irq) {
            interrupt_set_lines(&Chip::int_status(o), static_cast<unsigned int>(r.int_num),
                                r.irq_line ? static_cast<int>(IK_IRQ) : 0, clk);
        }
        r.timer_count = value;
        r.timer_prescaler = prescaler;
        r.timer_start = clk - remainder;
        r.timer_irq_enabled = irq_enabled;
        if (r.timer_irq_enabled) {
            alarm_set(&r.timer_alarm, riot_timer_end(r));
        }
        r.read_clk = 0;
        r.read_offset = 0;
        Chip::undump(o);
        return 0;
    }
};
