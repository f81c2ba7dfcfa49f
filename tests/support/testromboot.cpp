/*
 * Boots the test ROMs on the emulated processor and drives them from tests. power_up_with_cias has
 * to come first; run_to and run_for then advance the processor, and type_line and run_program are
 * built on them. program_file and directory_file only build byte images and need no machine.
 */
#include "support/testromboot.h"

#include <cstdio>

#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/cia1.h"
#include "c64/cia1_internal.h"
#include "c64/cia2.h"
#include "c64/cia2_internal.h"
#include "c64/ciacore.h"
#include "c64/kbdbuf.h"
#include "c64/kbdbuf_internal.h"
#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"
#include "c64/maincpu_internal.h"
#include "core/log_internal.h"

namespace testromboot {

namespace {
void reset_cias()
{
    cia1_reset();
    cia2_reset();
}
}  // namespace

void power_up_with_cias()
{
    log_set_file(std::tmpfile());
    keyboard_reset_for_tests();
    cia1_reset_for_tests();
    cia2_reset_for_tests();
    kbdbuf_reset_for_tests();
    mem_reset_for_tests();
    maincpu_reset_for_tests();

    // A failed ROM check returns from here, leaving the processor and CIAs uninitialised.
    ASSERT_NO_FATAL_FAILURE(load_roms());
    mem_powerup();
    install_chip_stand_ins(0, 0);

    maincpu_init();
    ciat_init_table();
    keymatrix_init();
    cia1_init();
    cia2_init();
    maincpu_hooks.machine_reset = reset_cias;
}

bool run_to(WORD pc, clk_t cycles, maincpu_run_check_t check)
{
    maincpu_run_limits_t limits;
    // The limit counts from the current clock, so each call gets its full allowance. Stopping for
    // any reason other than reaching pc gives false.
    limits.until_clk = maincpu_clk + cycles;
    limits.until_pc = pc;
    limits.check = check;
    return maincpu_run(limits) == MAINCPU_STOP_PC;
}

void run_for(clk_t cycles)
{
    maincpu_run_limits_t limits;
    limits.until_clk = maincpu_clk + cycles;
    maincpu_run(limits);
}

bool type_line(const std::string &text, clk_t cycles, maincpu_run_check_t check)
{
    size_t pos = 0;
    while (pos < text.size()) {
        BYTE n = 0;
        // A text of 23 codes goes in as 10, 10 and 3. No carriage return is added, so the text has
        // to bring its own.
        for (; n < 10 && pos < text.size(); n++) {
            mem_ram[KEYD + n] = static_cast<BYTE>(text[pos++]);
        }
        mem_ram[NDX] = n;
        while (mem_ram[NDX] != 0) {
            if (!run_to(IDLE, cycles, check)) {
                return false;
            }
            if (mem_ram[NDX] != 0) {
                // Moves on from IDLE while codes are still queued, so that the next run_to waits
                // for another arrival there.
                run_for(1);
            }
        }
    }
    // The line runs; BASIC then waits for the next one.
    run_for(1);
    return run_to(IDLE, cycles, check);
}

std::vector<BYTE> program_file(const std::vector<std::pair<WORD, std::string>> &lines)
{
    std::vector<BYTE> prog = {0x01, 0x08};
    WORD addr = 0x0801;
    for (const auto &[number, text] : lines) {
        // The link is the address of the following line: 4 bytes of link and number, the text and
        // its zero. Five bytes of text at 0x0801 give 0x080b, stored as 0b 08.
        const WORD next = static_cast<WORD>(addr + 4 + text.size() + 1);
        prog.insert(prog.end(),
                    {BYTE(next & 0xff), BYTE(next >> 8), BYTE(number & 0xff), BYTE(number >> 8)});
        prog.insert(prog.end(), text.begin(), text.end());
        prog.push_back(0);
        addr = next;
    }
    // A zero link ends the program; with no lines the file is just the load address and this
    // marker.
    prog.insert(prog.end(), {0, 0});
    return prog;
}

std::vector<BYTE> directory_file(const std::vector<std::pair<WORD, std::string>> &lines)
{
    std::vector<BYTE> dir = {0x01, 0x04};
    for (const auto &[blocks, text] : lines) {
        // The placeholder link must not be zero, which would read as the end marker. 664 blocks
        // are stored as 98 02.
        dir.insert(dir.end(), {0x01, 0x01, BYTE(blocks & 0xff), BYTE(blocks >> 8)});
        dir.insert(dir.end(), text.begin(), text.end());
        dir.push_back(0);
    }
    dir.insert(dir.end(), {0, 0});
    return dir;
}

void run_program(code_t &c, clk_t cycles)
{
    // end() has to come before the run: it appends the closing jump and copies the code into
    // memory, and the jump's address is where the run stops.
    const WORD end = c.end();
    maincpu_regs.pc = c.org;
    ASSERT_TRUE(run_to(end, cycles)) << "PC $" << std::hex << maincpu_regs.pc;
}

}  // namespace testromboot
