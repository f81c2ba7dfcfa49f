// The MOS 6522 VIA of the drives, written once and compiled for every chip
// that uses it.
//
// via_core<Chip> operates on the VIA record of an owner (the drive context
// that holds it); each instance serves both units, the owner being passed to
// every operation. Chip describes the surroundings with static members:
//   using owner_t = ...;                         // what the operations take
//   static constexpr int number;                 // 1 or 2: names, interrupt source
//   static constexpr bool store_pb_every_write;  // else only on a change
//   static via_context_t &via(owner_t &);
//   static unsigned int unit(const owner_t &);   // 0 for unit 8, 1 for unit 9
//   static clk_t &clk(owner_t &); static int32_t &rmw_flag(owner_t &);
//   static interrupt_cpu_status_t &int_status(owner_t &);
//   static alarm_context_t &alarm_context(owner_t &); static clk_guard_t &clk_guard(owner_t &);
//   // Port outputs (register OR NOT direction); oldpa/oldpb still hold the
//   // previous output. reg is the register written (1, 3 or 15).
//   static void store_pa(owner_t &, BYTE output, int reg);
//   static void store_pb(owner_t &, BYTE output);
//   static void store_pcr(owner_t &, BYTE value);  // before the store (old in via[12])
//   static void ca2_out(owner_t &, int level);     // ca2_state changed
//   static void cb2_out(owner_t &, int level);     // cb2_state changed
//   static BYTE read_pa(owner_t &, int reg);       // the port A value (reg 1 or 15)
//   static BYTE peek_pa(owner_t &);                // the same without side effects
//   static BYTE read_pb(owner_t &);                // the port B inputs
//   static BYTE read_pb_mixed(owner_t &, BYTE value);  // after mixing with ORB
//   static void reset(owner_t &);                  // after the core's reset
//   static void undump(owner_t &);                 // after a snapshot was restored
//
// The timers are kept lazily: T1 by the clock tau at which its counter reads
// 0xffff (it restarts from the latch one cycle later), T2 by tbu (it reads
// tbu - clock - 2). Interrupts come from two alarms on the owner's alarm
// context, whose data is the owner. The drive clock at a store is one past
// the write cycle; at a read it is the read cycle.
#pragma once

#include <cstdio>
#include <initializer_list>

#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "core/types.h"

struct iecbus_t;

// Register numbers.
inline constexpr int VIA_PRB = 0;
inline constexpr int VIA_PRA = 1;
inline constexpr int VIA_DDRB = 2;
inline constexpr int VIA_DDRA = 3;
inline constexpr int VIA_T1CL = 4;
inline constexpr int VIA_T1CH = 5;
inline constexpr int VIA_T1LL = 6;
inline constexpr int VIA_T1LH = 7;
inline constexpr int VIA_T2CL = 8;
inline constexpr int VIA_T2CH = 9;
inline constexpr int VIA_SR = 10;
inline constexpr int VIA_ACR = 11;
inline constexpr int VIA_PCR = 12;
inline constexpr int VIA_IFR = 13;
inline constexpr int VIA_IER = 14;
inline constexpr int VIA_PRA_NHS = 15;

// Interrupt flag bits.
inline constexpr int VIA_IM_CA2 = 0x01;
inline constexpr int VIA_IM_CA1 = 0x02;
inline constexpr int VIA_IM_SR = 0x04;
inline constexpr int VIA_IM_CB2 = 0x08;
inline constexpr int VIA_IM_CB1 = 0x10;
inline constexpr int VIA_IM_T2 = 0x20;
inline constexpr int VIA_IM_T1 = 0x40;

// Control inputs of via_core::signal.
inline constexpr int VIA_SIG_CA1 = 0;
inline constexpr int VIA_SIG_CA2 = 1;
inline constexpr int VIA_SIG_CB1 = 2;
inline constexpr int VIA_SIG_CB2 = 3;

struct via_context_t {
    BYTE via[16];  // the register file; 6-7 and 8-9 hold the latches
    int ifr;
    int ier;
    int tal;
    int tbl;
    clk_t tau;
    clk_t tbu;
    clk_t tai;  // 0: no T1 event pending
    clk_t tbi;  // 0: no T2 event pending
    int pb7;
    int pb7x;
    int pb7o;
    int pb7xx;
    int pb7sx;
    BYTE oldpa;
    BYTE oldpb;
    int ca2_state;
    int cb2_state;
    alarm_t t1_alarm;
    alarm_t t2_alarm;
    log_t log = LOG_ERR;
    clk_t read_clk;
    int read_offset;
    BYTE last_read;
    int int_num;
    int irq_line;
    char myname[12];          // "Drive%dVia1": alarm prefix
    char my_module_name[12];  // "VIA1D%d": log and snapshot module
    BYTE ila;
    BYTE ilb;
    // VIA1 only
    int device_mask;
    int ieee_talker;
    iecbus_t *iecbus;
};

// T1 brought up to clock r: the underflows before r are counted into the PB7
// state and tau moves to the first underflow at or after r.
void via_t1_update(via_context_t &v, clk_t r);
// The T1 counter at clock t (at the 0xffff cycle it reads 0xffff).
WORD via_t1_value(const via_context_t &v, clk_t t);
// The PB7 timer output of the current T1 state.
inline int via_pb7_output(const via_context_t &v) { return (v.pb7 ^ v.pb7x) | v.pb7o; }
// The clocks moved down by amount; clk is the clock after the move.
void via_clk_shift(via_context_t &v, clk_t clk, clk_t amount);

template <class Chip>
struct via_core {
    using owner_t = typename Chip::owner_t;

    static constexpr BYTE SNAP_MAJOR = 1;
    static constexpr BYTE SNAP_MINOR = 0;

    // -----------------------------------------------------------------------
    // Interrupts and timer events.

    static void update_line(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        interrupt_set_lines(&Chip::int_status(o), static_cast<unsigned int>(v.int_num),
                            (v.ifr & v.ier & 0x7f) ? v.irq_line : 0, Chip::clk(o));
    }

    static void t1_event(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        v.ifr |= VIA_IM_T1;
        update_line(o);
        if (v.via[VIA_ACR] & 0x40) {
            v.tai += static_cast<clk_t>(v.tal) + 2;
            alarm_set(&v.t1_alarm, v.tai);
        } else {
            alarm_unset(&v.t1_alarm);
            v.tai = 0;
        }
    }

    static void t2_event(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        alarm_unset(&v.t2_alarm);
        v.tbi = 0;
        v.ifr |= VIA_IM_T2;
        update_line(o);
    }

    // Runs the timer events due up to t, earliest first.
    static void run_due(owner_t &o, clk_t t)
    {
        via_context_t &v = Chip::via(o);
        for (;;) {
            const bool t1 = v.tai != 0 && v.tai <= t;
            const bool t2 = v.tbi != 0 && v.tbi <= t;
            if (t1 && (!t2 || v.tai <= v.tbi)) {
                t1_event(o);
            } else if (t2) {
                t2_event(o);
            } else {
                return;
            }
        }
    }

    static void t1_alarm(clk_t, void *data) { t1_event(*static_cast<owner_t *>(data)); }
    static void t2_alarm(clk_t, void *data) { t2_event(*static_cast<owner_t *>(data)); }

    // The guard has lowered the clock by amount already.
    static void clk_overflow(clk_t amount, void *data)
    {
        owner_t &o = *static_cast<owner_t *>(data);
        via_clk_shift(Chip::via(o), Chip::clk(o), amount);
    }

    // -----------------------------------------------------------------------
    // Control lines.

    static void set_ca2(owner_t &o, int level)
    {
        via_context_t &v = Chip::via(o);
        if (v.ca2_state != level) {
            v.ca2_state = level;
            Chip::ca2_out(o, level);
        }
    }

    static void set_cb2(owner_t &o, int level)
    {
        via_context_t &v = Chip::via(o);
        if (v.cb2_state != level) {
            v.cb2_state = level;
            Chip::cb2_out(o, level);
        }
    }

    // An edge on a control input; level is the line's new level.
    static void signal(owner_t &o, int line, int level)
    {
        via_context_t &v = Chip::via(o);
        const BYTE pcr = v.via[VIA_PCR];
        switch (line) {
        case VIA_SIG_CA1:
            if ((level != 0) != ((pcr & 0x01) != 0)) {
                return;
            }
            if ((pcr & 0x0e) == 0x08 && v.ca2_state == 0) {
                set_ca2(o, 1);
            }
            v.ifr |= VIA_IM_CA1;
            break;
        case VIA_SIG_CA2:
            if (pcr & 0x08) {
                return;
            }
            if ((level != 0) == ((pcr & 0x04) != 0)) {
                v.ifr |= VIA_IM_CA2;
            }
            break;
        case VIA_SIG_CB1:
            if ((level != 0) != ((pcr & 0x10) != 0)) {
                return;
            }
            if ((pcr & 0xe0) == 0x80 && v.cb2_state == 0) {
                set_cb2(o, 1);
            }
            v.ifr |= VIA_IM_CB1;
            break;
        case VIA_SIG_CB2:
            if (pcr & 0x80) {
                return;
            }
            if ((level != 0) == ((pcr & 0x40) != 0)) {
                v.ifr |= VIA_IM_CB2;
            }
            break;
        default:
            return;
        }
        update_line(o);
    }

    // -----------------------------------------------------------------------
    // Stores.

    static void store_reg(owner_t &o, int reg, BYTE value)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        if (reg >= VIA_T1CL && reg != VIA_SR && reg != VIA_PCR && reg != VIA_PRA_NHS) {
            // Events of the cycles before the write come first.
            run_due(o, clk - 1);
        }
        switch (reg) {
        case VIA_PRB:
        case VIA_DDRB: {
            if (reg == VIA_PRB) {
                v.ifr &= ~VIA_IM_CB1;
                if ((v.via[VIA_PCR] & 0xa0) != 0x20) {
                    v.ifr &= ~VIA_IM_CB2;
                }
                if ((v.via[VIA_PCR] & 0xc0) == 0x80) {
                    set_cb2(o, 0);
                }
                update_line(o);
            }
            v.via[reg] = value;
            const BYTE out = static_cast<BYTE>(v.via[VIA_PRB] | ~v.via[VIA_DDRB]);
            if (Chip::store_pb_every_write || out != v.oldpb) {
                Chip::store_pb(o, out);
            }
            v.oldpb = out;
            break;
        }
        case VIA_PRA:
        case VIA_PRA_NHS:
        case VIA_DDRA: {
            if (reg == VIA_PRA) {
                v.ifr &= ~VIA_IM_CA1;
                if ((v.via[VIA_PCR] & 0x0a) != 0x02) {
                    v.ifr &= ~VIA_IM_CA2;
                }
                if ((v.via[VIA_PCR] & 0x0c) == 0x08) {
                    set_ca2(o, 0);
                }
                update_line(o);
            }
            if (reg == VIA_DDRA) {
                v.via[VIA_DDRA] = value;
            } else {
                v.via[VIA_PRA] = value;
                v.via[VIA_PRA_NHS] = value;
            }
            const BYTE out = static_cast<BYTE>(v.via[VIA_PRA] | ~v.via[VIA_DDRA]);
            Chip::store_pa(o, out, reg);
            v.oldpa = out;
            break;
        }
        case VIA_T1CL:
        case VIA_T1LL:
            via_t1_update(v, clk - 1);
            v.via[VIA_T1LL] = value;
            v.tal = v.via[VIA_T1LL] + 256 * v.via[VIA_T1LH];
            break;
        case VIA_T1CH:
            v.via[VIA_T1LH] = value;
            via_t1_update(v, clk - 1);
            v.tal = v.via[VIA_T1LL] + 256 * v.via[VIA_T1LH];
            v.tau = clk + static_cast<clk_t>(v.tal) + 1;
            v.tai = v.tau;
            alarm_set(&v.t1_alarm, v.tai);
            v.pb7 = 0;
            v.pb7o = 0;
            v.ifr &= ~VIA_IM_T1;
            update_line(o);
            break;
        case VIA_T1LH:
            v.via[VIA_T1LH] = value;
            via_t1_update(v, clk - 1);
            v.tal = v.via[VIA_T1LL] + 256 * v.via[VIA_T1LH];
            v.ifr &= ~VIA_IM_T1;
            update_line(o);
            break;
        case VIA_T2CL:
            v.via[VIA_T2CL] = value;
            v.tbl = value + 256 * v.via[VIA_T2CH];
            break;
        case VIA_T2CH:
            v.via[VIA_T2CH] = value;
            v.tbl = v.via[VIA_T2CL] + 256 * value;
            v.tbu = clk + static_cast<clk_t>(v.tbl) + 2;
            v.tbi = clk + static_cast<clk_t>(v.tbl) + 1;
            alarm_set(&v.t2_alarm, v.tbi);
            v.ifr &= ~VIA_IM_T2;
            update_line(o);
            break;
        case VIA_SR:
            v.via[VIA_SR] = value;
            break;
        case VIA_ACR:
            store_acr(v, value, clk);
            break;
        case VIA_PCR:
            set_ca2(o, (value & 0x0e) == 0x0c ? 0 : 1);
            set_cb2(o, (value & 0xe0) == 0xc0 ? 0 : 1);
            Chip::store_pcr(o, value);
            v.via[VIA_PCR] = value;
            break;
        case VIA_IFR:
            v.ifr &= ~value;
            update_line(o);
            break;
        case VIA_IER:
            if (value & 0x80) {
                v.ier |= value & 0x7f;
            } else {
                v.ier &= ~value;
            }
            update_line(o);
            break;
        default:
            break;
        }
    }

    static void store_acr(via_context_t &v, BYTE value, clk_t clk)
    {
        via_t1_update(v, clk - 1);
        v.tal = v.via[VIA_T1LL] + 256 * v.via[VIA_T1LH];
        const BYTE old = v.via[VIA_ACR];
        if ((value & 0x80) && !(old & 0x80)) {
            v.pb7 = v.pb7x ^ 1;
        }
        if ((value ^ old) & 0x40) {
            v.pb7 ^= v.pb7sx;
            if ((value & 0x40) && (v.pb7x || v.pb7xx)) {
                if (v.tal != 0) {
                    v.pb7o = 1;
                } else {
                    v.pb7o = 0;
                    if ((old & 0x80) && v.pb7x && !v.pb7xx) {
                        v.pb7 ^= 1;
                    }
                }
            }
        }
        v.pb7sx = v.pb7x;
        v.via[VIA_ACR] = value;
    }

    static void store(owner_t &o, WORD addr, BYTE value)
    {
        via_context_t &v = Chip::via(o);
        clk_t &clk = Chip::clk(o);
        const int reg = addr & 0x0f;
        if (Chip::rmw_flag(o) > 0) {
            Chip::rmw_flag(o) = 0;
            clk--;
            store_reg(o, reg, v.last_read);
            clk++;
        }
        store_reg(o, reg, value);
    }

    // -----------------------------------------------------------------------
    // Reads.

    static BYTE port_b_value(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        const BYTE ddrb = v.via[VIA_DDRB];
        const BYTE mixed =
            static_cast<BYTE>((Chip::read_pb(o) & ~ddrb) | (v.via[VIA_PRB] & ddrb));
        return Chip::read_pb_mixed(o, mixed);
    }

    // PB7 replaced by the timer output when ACR bit 7 is set.
    static BYTE with_pb7(via_context_t &v, BYTE value, clk_t t)
    {
        if (!(v.via[VIA_ACR] & 0x80)) {
            return value;
        }
        via_t1_update(v, t);
        v.tal = v.via[VIA_T1LL] + 256 * v.via[VIA_T1LH];
        return static_cast<BYTE>((value & 0x7f) | (via_pb7_output(v) ? 0x80 : 0));
    }

    static BYTE read_reg(owner_t &o, int reg, clk_t rclk)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        const BYTE pcr = v.via[VIA_PCR];
        switch (reg) {
        case VIA_PRB: {
            v.ifr &= ~VIA_IM_CB1;
            if ((pcr & 0xa0) != 0x20) {
                v.ifr &= ~VIA_IM_CB2;
            }
            update_line(o);
            const BYTE value = port_b_value(o);
            v.ilb = value;
            return with_pb7(v, value, rclk);
        }
        case VIA_PRA:
            v.ifr &= ~VIA_IM_CA1;
            if ((pcr & 0x0a) != 0x02) {
                v.ifr &= ~VIA_IM_CA2;
            }
            if ((pcr & 0x0c) == 0x08) {
                set_ca2(o, 0);
            }
            update_line(o);
            v.ila = Chip::read_pa(o, reg);
            return v.ila;
        case VIA_PRA_NHS:
            v.ila = Chip::read_pa(o, reg);
            return v.ila;
        case VIA_T1CL:
            v.ifr &= ~VIA_IM_T1;
            update_line(o);
            return static_cast<BYTE>(via_t1_value(v, clk) & 0xff);
        case VIA_T1CH:
            return static_cast<BYTE>(via_t1_value(v, clk) >> 8);
        case VIA_T2CL:
            v.ifr &= ~VIA_IM_T2;
            update_line(o);
            return static_cast<BYTE>((v.tbu - clk - 2) & 0xff);
        case VIA_T2CH:
            return static_cast<BYTE>(((v.tbu - clk - 2) >> 8) & 0xff);
        case VIA_IFR:
            return static_cast<BYTE>(v.ifr | ((v.ifr & v.ier) ? 0x80 : 0));
        case VIA_IER:
            return static_cast<BYTE>(v.ier | 0x80);
        default:
            return v.via[reg];
        }
    }

    static BYTE read(owner_t &o, WORD addr)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        clk_t rclk;
        if (clk <= v.read_clk) {
            v.read_offset++;
            rclk = v.read_clk + static_cast<clk_t>(v.read_offset);
        } else {
            v.read_clk = clk;
            v.read_offset = 0;
            rclk = clk;
        }
        const int reg = addr & 0x0f;
        if (reg >= VIA_T1CL && reg <= VIA_IER) {
            run_due(o, clk);
        }
        v.last_read = read_reg(o, reg, rclk);
        return v.last_read;
    }

    static BYTE peek(owner_t &o, WORD addr)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        const int reg = addr & 0x0f;
        run_due(o, clk);
        switch (reg) {
        case VIA_PRB:
            return with_pb7(v, port_b_value(o), clk);
        case VIA_PRA:
        case VIA_PRA_NHS:
            return Chip::peek_pa(o);
        case VIA_T1CL:
            return static_cast<BYTE>(via_t1_value(v, clk) & 0xff);
        case VIA_T2CL:
            return static_cast<BYTE>((v.tbu - clk - 2) & 0xff);
        default:
            return read_reg(o, reg, clk);
        }
    }

    // -----------------------------------------------------------------------
    // Set-up and reset.

    static void setup_context(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        const unsigned int unit = Chip::unit(o);
        std::snprintf(v.myname, sizeof v.myname, "Drive%uVia%d", unit, Chip::number);
        std::snprintf(v.my_module_name, sizeof v.my_module_name, "VIA%dD%u", Chip::number, unit);
        v.log = LOG_ERR;  // opened by init
        v.int_num = Chip::number - 1;
        v.irq_line = static_cast<int>(IK_IRQ);
        v.read_clk = 0;
        v.read_offset = 0;
        if (Chip::number == 1) {
            v.device_mask = 4 << unit;
            v.ieee_talker = 1;
            v.iecbus = nullptr;
        }
    }

    // The log, the alarms "<myname>T1" and "<myname>T2" and the clock-guard
    // callback; a second call changes nothing (the record starts zeroed).
    static void init(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        if (v.log == LOG_ERR) {
            v.log = log_open(v.my_module_name);
        }
        if (v.t1_alarm.context != nullptr) {
            return;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%sT1", v.myname);
        alarm_init(&v.t1_alarm, &Chip::alarm_context(o), name, t1_alarm, &o);
        std::snprintf(name, sizeof name, "%sT2", v.myname);
        alarm_init(&v.t2_alarm, &Chip::alarm_context(o), name, t2_alarm, &o);
        clk_guard_add_callback(&Chip::clk_guard(o), clk_overflow, &o);
    }

    static void reset(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        for (int i = 0; i < 16; i++) {
            if (i < 4) {
                v.via[i] = 0;
            } else if (i < 10) {
                v.via[i] = 0xff;
            } else if (i > 10) {
                v.via[i] = 0;
            }
        }
        v.tal = 0xffff;  // as the latch registers read
        v.tbl = 0;
        v.read_clk = 0;
        v.read_offset = 0;
        v.ier = 0;
        v.ifr = 0;
        v.tai = 0;
        v.tbi = 0;
        v.tau = clk;
        v.tbu = clk;
        v.pb7 = v.pb7x = v.pb7o = v.pb7xx = v.pb7sx = 0;
        alarm_unset(&v.t1_alarm);
        alarm_unset(&v.t2_alarm);
        update_line(o);
        v.oldpa = 0xff;
        v.oldpb = 0xff;
        v.ca2_state = 1;
        v.cb2_state = 1;
        Chip::reset(o);
    }

    // The record back to its initial state: alarms destroyed, log closed.
    static void reset_for_tests(owner_t &o)
    {
        via_context_t &v = Chip::via(o);
        for (alarm_t *a : {&v.t1_alarm, &v.t2_alarm}) {
            if (a->context != nullptr) {
                alarm_destroy(a);
            }
        }
        if (v.log != LOG_ERR) {
            log_close(v.log);
        }
        v = via_context_t{};
    }

    // -----------------------------------------------------------------------
    // Snapshot module (version 1.0).

    static int snapshot_write_module(owner_t &o, snapshot_t *s)
    {
        via_context_t &v = Chip::via(o);
        const clk_t clk = Chip::clk(o);
        run_due(o, clk);
        via_t1_update(v, clk);
        snapshot_module_t *m = snapshot_module_create(s, v.my_module_name, SNAP_MAJOR, SNAP_MINOR);
        if (m == nullptr) {
            return -1;
        }
        const BYTE pending = static_cast<BYTE>((v.tai != 0 ? 0x80 : 0) | (v.tbi != 0 ? 0x40 : 0));
        const BYTE controls =
            static_cast<BYTE>((v.ca2_state ? 0x80 : 0) | (v.cb2_state ? 0x40 : 0));
        const bool ok =
            snapshot_module_write_byte(m, v.via[VIA_PRA]) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_DDRA]) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_PRB]) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_DDRB]) == 0 &&
            snapshot_module_write_word(m, static_cast<WORD>(v.tal)) == 0 &&
            snapshot_module_write_word(m, via_t1_value(v, clk)) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_T2CL]) == 0 &&
            snapshot_module_write_word(m, static_cast<WORD>(v.tbu - clk - 2)) == 0 &&
            snapshot_module_write_byte(m, pending) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_SR]) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_ACR]) == 0 &&
            snapshot_module_write_byte(m, v.via[VIA_PCR]) == 0 &&
            snapshot_module_write_byte(m, static_cast<BYTE>(v.ifr)) == 0 &&
            snapshot_module_write_byte(m, static_cast<BYTE>(v.ier)) == 0 &&
            snapshot_module_write_byte(m, via_pb7_output(v) ? 0x80 : 0) == 0 &&
            snapshot_module_write_byte(m, 0) == 0 &&
            snapshot_module_write_byte(m, controls) == 0 &&
            snapshot_module_write_byte(m, v.ila) == 0 &&
            snapshot_module_write_byte(m, v.ilb) == 0;
        const int closed = snapshot_module_close(m);
        return ok && closed == 0 ? 0 : -1;
    }

    static int snapshot_read_module(owner_t &o, snapshot_t *s)
    {
        via_context_t &v = Chip::via(o);
        BYTE major = 0;
        BYTE minor = 0;
        snapshot_module_t *m = snapshot_module_open(s, v.my_module_name, &major, &minor);
        if (m == nullptr) {
            log_error(v.log, "Could not find snapshot module %s", v.my_module_name);
            return -1;
        }
        if (major != SNAP_MAJOR) {
            log_error(v.log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                      SNAP_MAJOR, SNAP_MINOR);
            snapshot_module_close(m);
            return -1;
        }
        BYTE ora = 0, ddra = 0, orb = 0, ddrb = 0, t2l = 0, pending = 0, sr = 0, acr = 0;
        BYTE pcr = 0, ifr = 0, ier = 0, pb7 = 0, reserved = 0, controls = 0, ila = 0, ilb = 0;
        WORD tal = 0, t1 = 0, t2 = 0;
        const bool ok =
            snapshot_module_read_byte(m, &ora) == 0 && snapshot_module_read_byte(m, &ddra) == 0 &&
            snapshot_module_read_byte(m, &orb) == 0 && snapshot_module_read_byte(m, &ddrb) == 0 &&
            snapshot_module_read_word(m, &tal) == 0 && snapshot_module_read_word(m, &t1) == 0 &&
            snapshot_module_read_byte(m, &t2l) == 0 && snapshot_module_read_word(m, &t2) == 0 &&
            snapshot_module_read_byte(m, &pending) == 0 &&
            snapshot_module_read_byte(m, &sr) == 0 && snapshot_module_read_byte(m, &acr) == 0 &&
            snapshot_module_read_byte(m, &pcr) == 0 && snapshot_module_read_byte(m, &ifr) == 0 &&
            snapshot_module_read_byte(m, &ier) == 0 && snapshot_module_read_byte(m, &pb7) == 0 &&
            snapshot_module_read_byte(m, &reserved) == 0 &&
            snapshot_module_read_byte(m, &controls) == 0 &&
            snapshot_module_read_byte(m, &ila) == 0 && snapshot_module_read_byte(m, &ilb) == 0;
        const int closed = snapshot_module_close(m);
        if (!ok || closed != 0) {
            log_error(v.log, "Snapshot module %s is too short.", v.my_module_name);
            return -1;
        }

        const clk_t clk = Chip::clk(o);
        alarm_unset(&v.t1_alarm);
        alarm_unset(&v.t2_alarm);
        v.via[VIA_PRA] = v.via[VIA_PRA_NHS] = ora;
        v.via[VIA_DDRA] = ddra;
        v.via[VIA_PRB] = orb;
        v.via[VIA_DDRB] = ddrb;
        v.oldpa = static_cast<BYTE>(ora | ~ddra);
        v.oldpb = static_cast<BYTE>(orb | ~ddrb);

        v.tal = tal;
        v.via[VIA_T1LL] = static_cast<BYTE>(tal & 0xff);
        v.via[VIA_T1LH] = static_cast<BYTE>(tal >> 8);
        if (t1 == 0xffff && tal != 0xffff) {
            // Written in the cycle of an underflow, whose event has run.
            v.tau = clk;
            v.tai = clk + tal + 2;
        } else {
            v.tau = clk + t1 + 1;
            v.tai = v.tau;
        }
        v.via[VIA_T2CL] = t2l;
        v.tbl = t2l + 256 * v.via[VIA_T2CH];
        v.tbu = clk + t2 + 2;
        v.tbi = clk + t2 + 1;
        if (pending & 0x80) {
            alarm_set(&v.t1_alarm, v.tai);
        } else {
            v.tai = 0;
        }
        if (pending & 0x40) {
            alarm_set(&v.t2_alarm, v.tbi);
        } else {
            v.tbi = 0;
        }
        v.via[VIA_SR] = sr;
        v.via[VIA_ACR] = acr;
        v.via[VIA_PCR] = pcr;
        v.ifr = ifr & 0x7f;
        v.ier = ier & 0x7f;
        v.pb7 = pb7 != 0 ? 1 : 0;
        v.pb7x = v.pb7xx = v.pb7sx = 0;
        // A one-shot that has run out keeps PB7 high.
        v.pb7o = (v.pb7 && !(acr & 0x40) && !(pending & 0x80)) ? 1 : 0;
        v.ca2_state = (controls & 0x80) ? 1 : 0;
        v.cb2_state = (controls & 0x40) ? 1 : 0;
        v.ila = ila;
        v.ilb = ilb;
        v.read_clk = 0;
        v.read_offset = 0;
        // The processor's module restored the line's date; keep it.
        const unsigned int src = static_cast<unsigned int>(v.int_num);
        if (v.ifr & v.ier) {
            interrupt_set_irq_noclk(&Chip::int_status(o), src, 1);
        } else {
            interrupt_set_lines(&Chip::int_status(o), src, 0, clk);
        }
        Chip::undump(o);
        return 0;
    }
};
