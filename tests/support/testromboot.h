// The test kernal (tests/roms) booted on the real 6510 and memory map: the
// ROM images, stand-ins for the VIC-II, SID and colour RAM, the kernal's
// variables the tests read back, and ways to drive it: runs to an address,
// lines typed at BASIC's prompt, small programs of our own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/types.h"

namespace testromboot {

// The addresses tests/roms/README.md documents.
inline constexpr WORD IDLE = 0xe020;
inline constexpr WORD JIFFY = 0xa0;
inline constexpr WORD NDX = 0xc6;
inline constexpr WORD BLNON = 0xcf;
inline constexpr WORD PNT = 0xd1;
inline constexpr WORD PNTR = 0xd3;
inline constexpr WORD KEYD = 0x0277;
inline constexpr BYTE IDLE_SP = 0xf7;  // the stack while BASIC waits for a line
inline constexpr clk_t FRAME = 19656;

inline std::vector<BYTE> read_rom(const char *name)
{
    const std::string path = std::string(ZEKO_TEST_ROM_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path << " is missing: build the target testroms";
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kernal, BASIC and character images into the ROM arrays.
inline void load_roms()
{
    const std::vector<BYTE> kernal = read_rom("kernal");
    const std::vector<BYTE> basic = read_rom("basic");
    const std::vector<BYTE> chargen = read_rom("chargen");
    ASSERT_EQ(kernal.size(), 8192u);
    ASSERT_EQ(basic.size(), 8192u);
    ASSERT_EQ(chargen.size(), 4096u);
    std::copy(kernal.begin(), kernal.end(), mem_kernal_rom);
    std::copy(basic.begin(), basic.end(), mem_basic_rom);
    std::copy(chargen.begin(), chargen.end(), mem_chargen_rom);
}

// Registers that keep what is stored, and colour RAM.
inline std::array<BYTE, 0x40> vic_regs;
inline std::array<BYTE, 0x20> sid_regs;
inline std::array<BYTE, 0x400> color_ram;

inline BYTE vic_read(WORD addr) { return vic_regs[addr & 0x3f]; }
inline void vic_store(WORD addr, BYTE value) { vic_regs[addr & 0x3f] = value; }
inline BYTE sid_read(WORD addr) { return sid_regs[addr & 0x1f]; }
inline void sid_store(WORD addr, BYTE value) { sid_regs[addr & 0x1f] = value; }
inline BYTE color_read(WORD addr) { return static_cast<BYTE>(color_ram[addr & 0x3ff] | 0xf0); }
inline void color_store(WORD addr, BYTE value) { color_ram[addr & 0x3ff] = value & 0x0f; }

// The stand-ins into the I/O area, their registers filled with regs_fill and
// the colour RAM with color_fill.
inline void install_chip_stand_ins(BYTE regs_fill, BYTE color_fill)
{
    vic_regs.fill(regs_fill);
    sid_regs.fill(regs_fill);
    color_ram.fill(color_fill);
    mem_set_io_chip(MEM_IO_VICII, vic_read, vic_store, nullptr);
    mem_set_io_chip(MEM_IO_SID, sid_read, sid_store, nullptr);
    mem_set_io_chip(MEM_IO_COLORRAM, color_read, color_store, nullptr);
}

inline WORD word_at(WORD addr) { return mem_ram[addr] | (mem_ram[addr + 1] << 8); }

inline unsigned jiffies()
{
    return (mem_ram[JIFFY] << 16) | (mem_ram[JIFFY + 1] << 8) | mem_ram[JIFFY + 2];
}

// The screen row as text: screen codes 0-26 as "@A-Z", 32-63 as themselves,
// anything else as '~'; the cursor cell as it is without the cursor;
// trailing blanks dropped.
inline std::string row(int r)
{
    std::string s;
    for (int c = 0; c < 40; c++) {
        const WORD addr = static_cast<WORD>(0x0400 + r * 40 + c);
        BYTE v = mem_ram[addr];
        if (mem_ram[BLNON] && addr == word_at(PNT) + mem_ram[PNTR]) {
            v ^= 0x80;
        }
        s += v <= 26 ? static_cast<char>('@' + v) : v >= 32 && v < 64 ? static_cast<char>(v) : '~';
    }
    return s.erase(s.find_last_not_of(' ') + 1);
}

// The row of the cursor.
inline int cursor_row() { return (word_at(PNT) - 0x0400) / 40; }

// The n rows right above the cursor's, top first.
inline std::vector<std::string> rows_above_cursor(int n)
{
    std::vector<std::string> rows;
    for (int r = cursor_row() - n; r < cursor_row(); r++) {
        rows.push_back(row(r));
    }
    return rows;
}

// Resets the processor, memory, CIAs, keyboard matrix and keyboard buffer,
// loads the ROMs, powers up with zeroed chip stand-ins and initialises the
// processor and both CIAs, a machine reset resetting the CIAs; logs into a
// temporary file. The processor's loop is left to be started.
void power_up_with_cias();

// Runs until the processor reaches pc, at most `cycles'; whether it did.
bool run_to(WORD pc, clk_t cycles, maincpu_run_check_t check = nullptr);
void run_for(clk_t cycles);

// Types a line into the keyboard buffer, ten codes at a time, and runs until
// BASIC waits for the next line (at most `cycles' for each wait).
bool type_line(const std::string &text, clk_t cycles = 20 * FRAME,
               maincpu_run_check_t check = nullptr);

// A BASIC program of the lines (number, tokenised text) as a file loaded at
// $0801 holds it: load address, linked lines, end marker.
std::vector<BYTE> program_file(const std::vector<std::pair<WORD, std::string>> &lines);

// A directory as a drive sends it for "$": load address $0401, lines of
// (blocks, text) whose links are left for the loader to redo, end marker.
std::vector<BYTE> directory_file(const std::vector<std::pair<WORD, std::string>> &lines);

// A few 6502 instructions at a time, with forward branches patched later.
struct code_t {
    WORD org;
    std::vector<BYTE> bytes;

    WORD here() const { return static_cast<WORD>(org + bytes.size()); }
    void op(BYTE o) { bytes.push_back(o); }
    void imm(BYTE o, BYTE v) { bytes.insert(bytes.end(), {o, v}); }
    void abs(BYTE o, WORD a) { bytes.insert(bytes.end(), {o, BYTE(a & 0xff), BYTE(a >> 8)}); }
    void call(WORD a) { abs(0x20, a); }
    void branch_back(BYTE o, WORD target) { imm(o, static_cast<BYTE>(target - (here() + 2))); }
    size_t branch_forward(BYTE o)
    {
        imm(o, 0);
        return bytes.size() - 1;
    }
    void land(size_t at) { bytes[at] = static_cast<BYTE>(bytes.size() - (at + 1)); }
    // After a call: its status at `addr', A, X and Y after it; C stays.
    void keep(WORD addr)
    {
        abs(0x8d, static_cast<WORD>(addr + 1));  // STA
        abs(0x8e, static_cast<WORD>(addr + 2));  // STX
        abs(0x8c, static_cast<WORD>(addr + 3));  // STY
        op(0x08);                                // PHP
        op(0x68);                                // PLA
        abs(0x8d, addr);
    }
    // JMP to itself, and the code into memory; the JMP's address.
    WORD end()
    {
        const WORD at = here();
        abs(0x4c, at);
        std::copy(bytes.begin(), bytes.end(), &mem_ram[org]);
        return at;
    }
};

// Ends the program and runs it from its start to its end, at most `cycles'.
void run_program(code_t &c, clk_t cycles = 2000000);

}  // namespace testromboot
