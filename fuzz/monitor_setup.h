// The monitor over three plain 64 KB memories, output to /dev/null, and every
// command that reaches the host (files, disks, the shell, directories)
// turned into nothing, so that no input can read or change a host file.
#pragma once

#include <array>
#include <cstdio>

#include "frontend/console.h"
#include "frontend/console_internal.h"
#include "monitor/mon.h"
#include "monitor/mon_internal.h"

template <int N>
struct fuzz_space {
    static inline std::array<BYTE, 0x10000> ram{};
    static inline cpu_regs_t regs{};
    static inline interrupt_cpu_status_t status{};
    static inline clk_t clk = 0;
    static inline monitor_interface_t mi{};
    static BYTE read(int, WORD addr) { return ram[addr]; }
    static void write(int, WORD addr, BYTE value) { ram[addr] = value; }
    static monitor_interface_t *interface()
    {
        ram.fill(0);
        regs = cpu_regs_t{};
        status = interrupt_cpu_status_t{};
        clk = 0;
        mi = {&regs, &status, &clk, 0, nullptr, nullptr, read, read, write, nullptr};
        return &mi;
    }
};

// keep_playback: the playback commands stay (the playback target).
inline void fuzz_monitor_start(bool keep_playback)
{
    static FILE *null_stream = std::fopen("/dev/null", "w");
    console_reset_for_tests();
    mon_reset_for_tests();
    mon_init(fuzz_space<1>::interface(), fuzz_space<2>::interface(), fuzz_space<3>::interface());
    mon_set_quit_handler([] {});
    console_set_stdio(nullptr, null_stream, 0);

    mon_command_handlers_t &c = mon_command_handlers;
    c.disk_command = [](const char *) {};
    c.system = [](const char *) {};
    c.cd = [](const char *) {};
    c.load = [](const char *, MON_ADDR, int) {};
    c.save = [](const char *, MON_ADDR, MON_ADDR, int) {};
    c.verify = [](const char *, MON_ADDR) {};
    c.block_read = [](int, int, MON_ADDR) {};
    c.block_write = [](int, int, MON_ADDR) {};
    c.dump = [](const char *) {};
    c.undump = [](const char *) {};
    c.record = [](const char *) {};
    c.stop = [] {};
    c.record_line = [](const char *) {};
    if (!keep_playback) {
        c.playback = [](const char *) {};
        c.run_playback = [] {};
    }
    mon_label_handlers.load_labels = [](int, const char *) {};
    mon_label_handlers.save_labels = [](int, const char *) {};
}

inline void fuzz_monitor_stop()
{
    mon_reset_for_tests();
    console_reset_for_tests();
}
