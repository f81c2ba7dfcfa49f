// What the C64's two CIAs share as cia_core chips: the main processor's
// clock, alarms and interrupt status, and the VIC-II caught up before every
// register access.
#pragma once

#include "c64/ciacore.h"
#include "c64/maincpu.h"

// Base of a chip description; Hooks is the chip's hook record, whose
// vicii_catch_up slot (null: nothing to do) is called before each access.
template <auto &Hooks>
struct cia_maincpu_chip {
    static clk_t &clk() { return maincpu_clk; }
    static int32_t &rmw_flag() { return maincpu_rmw_flag; }
    static interrupt_cpu_status_t &int_status() { return maincpu_int_status; }
    static alarm_context_t &alarm_context() { return maincpu_alarm_context; }
    static clk_guard_t &clk_guard() { return maincpu_clk_guard; }

    static void before_read(cia_context_t &)
    {
        if (Hooks.vicii_catch_up) {
            Hooks.vicii_catch_up(0);
        }
    }
    static void before_store(cia_context_t &)
    {
        if (Hooks.vicii_catch_up) {
            Hooks.vicii_catch_up(maincpu_opcode_write_cycles[maincpu_opcode_info & 0xff]);
        }
    }
};
