// The 6502-family interpreter, written once and compiled for each processor.
//
// cpu6502_run executes the processor loop over an environment class Env that
// supplies memory, clock, interrupt status, alarms and the hooks in which the
// processors differ (traps, JAM, RESET). The registers live in locals of the
// loop; they are copied to Env::regs() only around code that may look at
// them (traps, the monitor, the JAM dialog) and when the loop stops.
//
// Env members used by the loop (all inline unless marked otherwise):
//   static constexpr bool vectors_high_first;  // vector byte order
//   static constexpr bool has_so_input;        // the drive's byte-ready line
//   int monspace();                            // monitor memory space
//   clk_t &clk(); int32_t &rmw_flag(); uint32_t &opcode_info();
//   interrupt_cpu_status_t &int_status(); alarm_context_t &alarm_context();
//   cpu_regs_t &regs();                          // the exported register record
//   BYTE read(uint32_t addr);                   // timed read, addr < $10000
//   BYTE fetch_read(uint32_t addr);             // addr up to $10001 (page 256)
//   void store(uint32_t addr, BYTE value);      // timed store through the table
//   void store_zp(BYTE addr, BYTE value);       // the direct zero-page stores
//   BYTE zp(BYTE addr);                         // zero-page RAM
//   BYTE stack_read(BYTE sp); void stack_write(BYTE sp, BYTE value);
//   BYTE *bank_base(); int32_t bank_limit();    // the fetch window
//   void compute_window(uint32_t pc);
//   void publish_pc(uint32_t pc);               // the instruction's address
//   bool brk_trap();     // registers exported; true when the BRK was served
//   bool jam();          // registers exported; true: serve a RESET now
//   void reset();        // the RESET service up to the vector read
//   const cpu_monitor_hooks_t &monitor();
//   bool so_sample(); void v_cleared();        // only with has_so_input
//
// Stop decides when cpu6502_run returns (never for the main processor's loop):
//   static constexpr bool check_pass, check_fetch;
//   bool before_pass();              // at the top of each pass
//   bool before_fetch(uint32_t pc);  // after the requests, before the fetch
#pragma once

#include <array>
#include <cstdint>

#include "core/alarm.h"
#include "core/interrupt.h"
#include "core/types.h"

// The register record handed to traps, the monitor and snapshots.
struct cpu_regs_t {
    // Loading the record into the loop masks this to 16 bits, so a larger value left here by a
    // trap or the monitor wraps instead of indexing past $FFFF.
    uint32_t pc;  // a 16-bit address
    uint8_t a;
    uint8_t x;
    uint8_t y;
    uint8_t sp;
    uint8_t p;  // C, I, D, B, bit 5, V; bits 1 and 7 always 0
    // N and Z are kept as the bytes they derive from, so an instruction stores its result instead
    // of computing two flags. There are two fields because the flags can disagree: BIT takes N
    // from the operand and Z from A AND the operand, and a pulled status may set both at once.
    uint8_t n_source;  // N is its bit 7
    uint8_t z_source;  // Z is set when it is 0
};

// The masks follow the 6502 status byte. P_ZERO and P_SIGN occur only in assembled status bytes;
// in a stored p those two bits stay 0, because the flags live in the source bytes.
inline constexpr BYTE P_CARRY = 0x01;
inline constexpr BYTE P_ZERO = 0x02;
inline constexpr BYTE P_INTERRUPT = 0x04;
inline constexpr BYTE P_DECIMAL = 0x08;
inline constexpr BYTE P_BREAK = 0x10;
inline constexpr BYTE P_UNUSED = 0x20;
inline constexpr BYTE P_OVERFLOW = 0x40;
inline constexpr BYTE P_SIGN = 0x80;

// Bits of a processor's opcode-info word above the opcode itself.
inline constexpr uint32_t OPINFO_TAKEN_BRANCH = 0x100;
inline constexpr uint32_t OPINFO_I_SET = 0x200;
inline constexpr uint32_t OPINFO_I_CLEARED = 0x400;

// Builds the byte as the processor would push it. The sources are ORed in, so p must have bits 1
// and 7 clear or stale flags would show. B is passed through from p, which leaves its value to the
// caller. With p = $05 and both sources $80 the result is $80 | $05 | $20 = $A5.
inline constexpr BYTE cpu_status_byte(BYTE p, BYTE n_source, BYTE z_source)
{
    return static_cast<BYTE>((n_source & 0x80) | p | P_UNUSED | (z_source == 0 ? P_ZERO : 0));
}

inline constexpr BYTE cpu_status_byte(const cpu_regs_t &regs)
{
    return cpu_status_byte(regs.p, regs.n_source, regs.z_source);
}

// The register fields a pulled or restored status byte sets.
inline void cpu_regs_set_status(cpu_regs_t &regs, BYTE status)
{
    // The mask $7D drops bits 1 and 7, which keeps the rule that p holds neither Z nor N. Status
    // $83 gives p = $01, n_source = $83 and z_source = 0, so C, N and Z are set together.
    regs.p = status & 0x7d;
    regs.n_source = status;
    // The sense is inverted: Z set needs a zero byte here, and any nonzero value would do for Z
    // clear.
    regs.z_source = (status & P_ZERO) ? 0 : 1;
}

// The monitor's hooks for the processor loops (all null until the monitor
// installs itself; a null hook is skipped).
struct cpu_monitor_hooks_t {
    void (*set_hook_memspace)(int space);                  // mon_hook_memspace := space
    // A nonzero result makes the loop reload its register locals from the record, which is how
    // changes made from outside the loop take effect.
    int (*take_registers_changed)(int space);              // mon_take_registers_changed
    // In the result the loop tests bit 0 for breakpoints, bit 1 for watchpoints and bit 2 for
    // stepping; 0 ends the monitor service early.
    int (*memspace_flags)(int space);                      // mon_memspace_flags of the space
    // A nonzero result means that the loop should stop here and call enter.
    int (*check_breakpoints)(int space, unsigned int pc);  // mon_check_checkpoints, mon_breakpoints
    void (*enter)(unsigned int pc);                        // mon_enter
    int (*step_hook)(unsigned int pc);                     // mon_step_hook
    void (*watch_hook)(unsigned int pc);                   // mon_watch_hook
    // Called before an interrupt pushes anything, and only while the stepping flag is set; its
    // result is not used.
    int (*step_interrupt_hook)();                          // mon_step_interrupt_hook
};

// What a processor offers the monitor, in this order: its registers, its
// interrupt status, its clock, its current bank and the bank operations (a
// null bank list and bank-from-name: no banks to choose), and the switch of
// its watch memory handlers.
struct monitor_interface_t {
    cpu_regs_t *cpu_regs;
    interrupt_cpu_status_t *int_status;
    clk_t *clk;
    int current_bank;
    const char *const *bank_list;
    int (*bank_from_name)(const char *name);
    BYTE (*bank_read)(int bank, WORD addr);
    BYTE (*bank_peek)(int bank, WORD addr);  // without side effects where the bank allows it
    void (*bank_write)(int bank, WORD addr, BYTE value);
    void (*toggle_watchpoints)(int on);
};

// Every processor has a record of its own, which its environment's
// monitor() returns; this one is the main processor's.
extern cpu_monitor_hooks_t cpu_monitor_hooks;

// ---------------------------------------------------------------------------
// The opcode table.

enum cpu6502_mode_t : uint8_t {
    CPU_MODE_IMPLIED,
    CPU_MODE_ACCUMULATOR,
    CPU_MODE_IMMEDIATE,
    CPU_MODE_ZERO_PAGE,
    CPU_MODE_ZERO_PAGE_X,
    CPU_MODE_ZERO_PAGE_Y,
    CPU_MODE_ABSOLUTE,
    CPU_MODE_ABSOLUTE_X,
    CPU_MODE_ABSOLUTE_Y,
    CPU_MODE_INDIRECT,
    CPU_MODE_INDIRECT_X,
    CPU_MODE_INDIRECT_Y,
    CPU_MODE_RELATIVE,
};

// Describes one opcode for readers of the table. The interpreter does not consult it: cpu6502_run
// has the addressing mode and the cycle counts written into its own cases, so a change of timing
// or mode has to be made in both places.
struct cpu6502_opcode_t {
    const char *mnemonic;
    cpu6502_mode_t mode;
    uint8_t cycles;  // without page crossing; branches not taken; JAM 0
};

namespace cpu6502_detail {
// Short aliases keep the table rows narrow. They sit in a namespace of their own, opened only
// inside the table's initialiser, so names such as ABS do not spread to the files that include
// this header.
inline constexpr cpu6502_mode_t IMP = CPU_MODE_IMPLIED;
inline constexpr cpu6502_mode_t ACC = CPU_MODE_ACCUMULATOR;
inline constexpr cpu6502_mode_t IMM = CPU_MODE_IMMEDIATE;
inline constexpr cpu6502_mode_t ZP = CPU_MODE_ZERO_PAGE;
inline constexpr cpu6502_mode_t ZPX = CPU_MODE_ZERO_PAGE_X;
inline constexpr cpu6502_mode_t ZPY = CPU_MODE_ZERO_PAGE_Y;
inline constexpr cpu6502_mode_t ABS = CPU_MODE_ABSOLUTE;
inline constexpr cpu6502_mode_t ABX = CPU_MODE_ABSOLUTE_X;
inline constexpr cpu6502_mode_t ABY = CPU_MODE_ABSOLUTE_Y;
inline constexpr cpu6502_mode_t IND = CPU_MODE_INDIRECT;
inline constexpr cpu6502_mode_t IZX = CPU_MODE_INDIRECT_X;
inline constexpr cpu6502_mode_t IZY = CPU_MODE_INDIRECT_Y;
inline constexpr cpu6502_mode_t REL = CPU_MODE_RELATIVE;
}  // namespace cpu6502_detail

// clang-format off
inline constexpr std::array<cpu6502_opcode_t, 256> cpu6502_opcodes = [] {
    using namespace cpu6502_detail;
    // The opcode is the index, so the order of the entries is significant. Each line holds four
    // opcodes and each heading sixteen; the third line below $A0, for example, starts at $A8.
    return std::array<cpu6502_opcode_t, 256>{{
        // $00
        {"BRK", IMP, 7}, {"ORA", IZX, 6}, {"JAM", IMP, 0}, {"SLO", IZX, 8},
        {"NOOP", ZP, 3}, {"ORA", ZP, 3}, {"ASL", ZP, 5}, {"SLO", ZP, 5},
        {"PHP", IMP, 3}, {"ORA", IMM, 2}, {"ASL", ACC, 2}, {"ANC", IMM, 2},
        {"NOOP", ABS, 4}, {"ORA", ABS, 4}, {"ASL", ABS, 6}, {"SLO", ABS, 6},
        // $10
        {"BPL", REL, 2}, {"ORA", IZY, 5}, {"JAM", IMP, 0}, {"SLO", IZY, 8},
        {"NOOP", ZPX, 4}, {"ORA", ZPX, 4}, {"ASL", ZPX, 6}, {"SLO", ZPX, 6},
        {"CLC", IMP, 2}, {"ORA", ABY, 4}, {"NOOP", IMP, 2}, {"SLO", ABY, 7},
        {"NOOP", ABX, 4}, {"ORA", ABX, 4}, {"ASL", ABX, 7}, {"SLO", ABX, 7},
        // $20
        {"JSR", ABS, 6}, {"AND", IZX, 6}, {"JAM", IMP, 0}, {"RLA", IZX, 8},
        {"BIT", ZP, 3}, {"AND", ZP, 3}, {"ROL", ZP, 5}, {"RLA", ZP, 5},
        {"PLP", IMP, 4}, {"AND", IMM, 2}, {"ROL", ACC, 2}, {"ANC", IMM, 2},
        {"BIT", ABS, 4}, {"AND", ABS, 4}, {"ROL", ABS, 6}, {"RLA", ABS, 6},
        // $30
        {"BMI", REL, 2}, {"AND", IZY, 5}, {"JAM", IMP, 0}, {"RLA", IZY, 8},
        {"NOOP", ZPX, 4}, {"AND", ZPX, 4}, {"ROL", ZPX, 6}, {"RLA", ZPX, 6},
        {"SEC", IMP, 2}, {"AND", ABY, 4}, {"NOOP", IMP, 2}, {"RLA", ABY, 7},
        {"NOOP", ABX, 4}, {"AND", ABX, 4}, {"ROL", ABX, 7}, {"RLA", ABX, 7},
        // $40
        {"RTI", IMP, 6}, {"EOR", IZX, 6}, {"JAM", IMP, 0}, {"SRE", IZX, 8},
        {"NOOP", ZP, 3}, {"EOR", ZP, 3}, {"LSR", ZP, 5}, {"SRE", ZP, 5},
        {"PHA", IMP, 3}, {"EOR", IMM, 2}, {"LSR", ACC, 2}, {"ASR", IMM, 2},
        {"JMP", ABS, 3}, {"EOR", ABS, 4}, {"LSR", ABS, 6}, {"SRE", ABS, 6},
        // $50
        {"BVC", REL, 2}, {"EOR", IZY, 5}, {"JAM", IMP, 0}, {"SRE", IZY, 8},
        {"NOOP", ZPX, 4}, {"EOR", ZPX, 4}, {"LSR", ZPX, 6}, {"SRE", ZPX, 6},
        {"CLI", IMP, 2}, {"EOR", ABY, 4}, {"NOOP", IMP, 2}, {"SRE", ABY, 7},
        {"NOOP", ABX, 4}, {"EOR", ABX, 4}, {"LSR", ABX, 7}, {"SRE", ABX, 7},
        // $60
        {"RTS", IMP, 6}, {"ADC", IZX, 6}, {"JAM", IMP, 0}, {"RRA", IZX, 8},
        {"NOOP", ZP, 3}, {"ADC", ZP, 3}, {"ROR", ZP, 5}, {"RRA", ZP, 5},
        {"PLA", IMP, 4}, {"ADC", IMM, 2}, {"ROR", ACC, 2}, {"ARR", IMM, 2},
        {"JMP", IND, 5}, {"ADC", ABS, 4}, {"ROR", ABS, 6}, {"RRA", ABS, 6},
        // $70
        {"BVS", REL, 2}, {"ADC", IZY, 5}, {"JAM", IMP, 0}, {"RRA", IZY, 8},
        {"NOOP", ZPX, 4}, {"ADC", ZPX, 4}, {"ROR", ZPX, 6}, {"RRA", ZPX, 6},
        {"SEI", IMP, 2}, {"ADC", ABY, 4}, {"NOOP", IMP, 2}, {"RRA", ABY, 7},
        {"NOOP", ABX, 4}, {"ADC", ABX, 4}, {"ROR", ABX, 7}, {"RRA", ABX, 7},
        // $80
        {"NOOP", IMM, 2}, {"STA", IZX, 6}, {"NOOP", IMM, 2}, {"SAX", IZX, 6},
        {"STY", ZP, 3}, {"STA", ZP, 3}, {"STX", ZP, 3}, {"SAX", ZP, 3},
        {"DEY", IMP, 2}, {"NOOP", IMM, 2}, {"TXA", IMP, 2}, {"ANE", IMM, 2},
        {"STY", ABS, 4}, {"STA", ABS, 4}, {"STX", ABS, 4}, {"SAX", ABS, 4},
        // $90
        {"BCC", REL, 2}, {"STA", IZY, 6}, {"JAM", IMP, 0}, {"SHA", IZY, 6},
        {"STY", ZPX, 4}, {"STA", ZPX, 4}, {"STX", ZPY, 4}, {"SAX", ZPY, 4},
        {"TYA", IMP, 2}, {"STA", ABY, 5}, {"TXS", IMP, 2}, {"SHS", ABY, 5},
        {"SHY", ABX, 5}, {"STA", ABX, 5}, {"SHX", ABY, 5}, {"SHA", ABY, 5},
        // $A0
        {"LDY", IMM, 2}, {"LDA", IZX, 6}, {"LDX", IMM, 2}, {"LAX", IZX, 6},
        {"LDY", ZP, 3}, {"LDA", ZP, 3}, {"LDX", ZP, 3}, {"LAX", ZP, 3},
        {"TAY", IMP, 2}, {"LDA", IMM, 2}, {"TAX", IMP, 2}, {"LXA", IMM, 2},
        {"LDY", ABS, 4}, {"LDA", ABS, 4}, {"LDX", ABS, 4}, {"LAX", ABS, 4},
        // $B0
        {"BCS", REL, 2}, {"LDA", IZY, 5}, {"JAM", IMP, 0}, {"LAX", IZY, 5},
        {"LDY", ZPX, 4}, {"LDA", ZPX, 4}, {"LDX", ZPY, 4}, {"LAX", ZPY, 4},
        {"CLV", IMP, 2}, {"LDA", ABY, 4}, {"TSX", IMP, 2}, {"LAS", ABY, 4},
        {"LDY", ABX, 4}, {"LDA", ABX, 4}, {"LDX", ABY, 4}, {"LAX", ABY, 4},
        // $C0
        {"CPY", IMM, 2}, {"CMP", IZX, 6}, {"NOOP", IMM, 2}, {"DCP", IZX, 8},
        {"CPY", ZP, 3}, {"CMP", ZP, 3}, {"DEC", ZP, 5}, {"DCP", ZP, 5},
        {"INY", IMP, 2}, {"CMP", IMM, 2}, {"DEX", IMP, 2}, {"SBX", IMM, 2},
        {"CPY", ABS, 4}, {"CMP", ABS, 4}, {"DEC", ABS, 6}, {"DCP", ABS, 6},
        // $D0
        {"BNE", REL, 2}, {"CMP", IZY, 5}, {"JAM", IMP, 0}, {"DCP", IZY, 8},
        {"NOOP", ZPX, 4}, {"CMP", ZPX, 4}, {"DEC", ZPX, 6}, {"DCP", ZPX, 6},
        {"CLD", IMP, 2}, {"CMP", ABY, 4}, {"NOOP", IMP, 2}, {"DCP", ABY, 7},
        {"NOOP", ABX, 4}, {"CMP", ABX, 4}, {"DEC", ABX, 7}, {"DCP", ABX, 7},
        // $E0
        {"CPX", IMM, 2}, {"SBC", IZX, 6}, {"NOOP", IMM, 2}, {"ISB", IZX, 8},
        {"CPX", ZP, 3}, {"SBC", ZP, 3}, {"INC", ZP, 5}, {"ISB", ZP, 5},
        {"INX", IMP, 2}, {"SBC", IMM, 2}, {"NOP", IMP, 2}, {"USBC", IMM, 2},
        {"CPX", ABS, 4}, {"SBC", ABS, 4}, {"INC", ABS, 6}, {"ISB", ABS, 6},
        // $F0
        {"BEQ", REL, 2}, {"SBC", IZY, 5}, {"JAM", IMP, 0}, {"ISB", IZY, 8},
        {"NOOP", ZPX, 4}, {"SBC", ZPX, 4}, {"INC", ZPX, 6}, {"ISB", ZPX, 6},
        {"SED", IMP, 2}, {"SBC", ABY, 4}, {"NOOP", IMP, 2}, {"ISB", ABY, 7},
        {"NOOP", ABX, 4}, {"SBC", ABX, 4}, {"INC", ABX, 7}, {"ISB", ABX, 7},
    }};
}();
// clang-format on

// Write cycles that end each instruction: 3 BRK; 2 JSR and read-modify-write;
// 1 stores, PHP and PHA; else 0.
inline constexpr std::array<int32_t, 256> cpu6502_write_cycles = [] {
    // The braces zero the whole table, so opcodes not named below keep 0 write cycles.
    std::array<int32_t, 256> table{};
    for (int op = 0; op < 256; op++) {
        const int row = op >> 4;
        const int col = op & 15;
        // Rows 8 to 11 hold stores, loads and transfers in the columns tested next, so they are
        // left out. INC zp, $E6, has row 14 and column 6 and gets 2, while LDX zp, $A6, has row 10
        // and stays 0.
        const bool rmw_row = row <= 7 || row >= 12;
        if (rmw_row && (col == 3 || col == 6 || col == 7 || col == 14 || col == 15)) {
            table[op] = 2;
        }
    }
    // Column 11 mixes immediate operations in the even rows with read-modify-write abs,Y in the
    // odd ones, so the latter are listed singly. JSR joins them for the two bytes of its return
    // address.
    for (int op : {0x1b, 0x3b, 0x5b, 0x7b, 0xdb, 0xfb, 0x20}) {
        table[op] = 2;
    }
    for (int op : {0x08, 0x48, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x8c, 0x8d, 0x8e, 0x8f,
                   0x91, 0x93, 0x94, 0x95, 0x96, 0x97, 0x99, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f}) {
        table[op] = 1;
    }
    // BRK pushes both bytes of the return address and then the status.
    table[0x00] = 3;
    return table;
}();

// ---------------------------------------------------------------------------
// The interpreter.

#define CPU6502_INLINE __attribute__((always_inline))

// Fetch through the read functions, with the window refreshed first: once
// the PC has run past its window (or below it) the next instruction goes
// through here, so the window never serves bytes of another region. An
// instruction at $FFFD-$FFFF may wrap to page 0, so its window is that of
// page 0, which starts at $0000. Returns opcode | op1 << 8 | op2 << 16.
template <class Env>
__attribute__((noinline)) uint32_t cpu6502_fetch_slow(Env &env, uint32_t pc)
{
    // The fast path tests only the upper end of the window, so for the top three addresses a page
    // 0 window makes that test fail and the bytes are read singly, with the wrap left to
    // fetch_read.
    env.compute_window(pc >= 0xfffd ? 0 : pc);
    // The comparison is signed, so a limit of zero or below turns the window off for any PC.
    if (static_cast<int32_t>(pc) < env.bank_limit()) {
        // The base is indexed with the full address, not with an offset into the window. Three
        // bytes are read for whatever PC passes the test, so the memory behind the window must
        // reach at least two bytes beyond the last PC the limit admits.
        const BYTE *bytes = env.bank_base() + pc;
        return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    }
    // Three reads are made in address order whatever the length of the instruction, because the
    // length is not known yet. From $FFFF they reach $10001, which is why fetch_read must accept
    // addresses past $FFFF.
    const uint32_t op = env.fetch_read(pc);
    const uint32_t op1 = env.fetch_read(pc + 1);
    const uint32_t op2 = env.fetch_read(pc + 2);
    return op | (op1 << 8) | (op2 << 16);
}

// Each pass dispatches due alarms, serves pending requests, then fetches and executes one
// instruction. The addressing helpers own PC and the clock, the op_ helpers own A, X, Y and the
// flags, and most cases just combine one of each. Memory handlers see the clock at the moment of
// the call, so the places where a helper splits its cycles around an access are part of the
// timing; moving an addition across a read or store changes what the devices observe, even if the
// total stays the same.
template <class Env, class Stop>
void cpu6502_run(Env &env, Stop &stop)
{
    // These references are taken once and kept for the whole run. Handlers may change the objects
    // behind them, but the environment must not swap in other objects while the loop is active.
    clk_t &clk = env.clk();
    interrupt_cpu_status_t &status = env.int_status();
    alarm_context_t &alarms = env.alarm_context();

    uint32_t pc = 0;
    BYTE a = 0, x = 0, y = 0, sp = 0, p = 0, n = 0, z = 0;

    // PC is masked here but p is taken as it stands, so whoever writes the record must keep bits 1
    // and 7 of p clear.
    auto import_regs = [&]() {
        const cpu_regs_t &regs = env.regs();
        pc = regs.pc & 0xffff;
        a = regs.a;
        x = regs.x;
        y = regs.y;
        sp = regs.sp;
        p = regs.p;
        n = regs.n_source;
        z = regs.z_source;
    };
    // Copies outwards only. If the code called next may alter the record, an import has to follow,
    // or the loop goes on with its old locals and the alteration is lost.
    auto export_regs = [&]() {
        cpu_regs_t &regs = env.regs();
        regs.pc = pc;
        regs.a = a;
        regs.x = x;
        regs.y = y;
        regs.sp = sp;
        regs.p = p;
        regs.n_source = n;
        regs.z_source = z;
    };
    // The window is recomputed together with the registers because PC may have moved below it,
    // which the fast fetch does not check.
    auto import_and_window = [&]() {
        import_regs();
        env.compute_window(pc);
    };

    // Starting from the record lets a run that was stopped by Stop be resumed with another call.
    import_and_window();

    // Operands of the instruction being executed.
    BYTE op1 = 0, op2 = 0;

    // Flags.
    auto set_nz = [&](BYTE v) CPU6502_INLINE {
        n = v;
        z = v;
    };
    auto set_c = [&](bool c) CPU6502_INLINE { p = static_cast<BYTE>((p & ~P_CARRY) | (c ? P_CARRY : 0)); };
    // Clearing V through here also notifies an environment with the byte-ready line; setting V
    // does not. Instructions that compute or clear V use this helper, so that notification is not
    // forgotten.
    auto set_v = [&](bool v) CPU6502_INLINE {
        if (v) {
            p |= P_OVERFLOW;
        } else {
            p &= static_cast<BYTE>(~P_OVERFLOW);
            if constexpr (Env::has_so_input) {
                env.v_cleared();
            }
        }
    };
    auto status_byte = [&]() CPU6502_INLINE { return cpu_status_byte(p, n, z); };

    // Stack.
    auto push = [&](BYTE v) CPU6502_INLINE {
        // SP points at the next free byte, so the write comes before the decrement. As a byte it
        // wraps from $00 to $FF and stays in the stack page.
        env.stack_write(sp, v);
        sp--;
    };
    auto pull = [&]() CPU6502_INLINE {
        // The increment comes first because SP points below the last byte pushed; $FF wraps to
        // $00.
        sp++;
        return env.stack_read(sp);
    };
    // Does for the locals what cpu_regs_set_status does for the record, and the two must agree. B
    // is kept as it was on the stack, so the code that pushes a status later has to set or clear
    // it explicitly.
    auto pull_status = [&]() CPU6502_INLINE {
        const BYTE s = pull();
        p = s & 0x7d;
        n = s;
        z = (s & P_ZERO) ? 0 : 1;
    };

    // The order of the two reads is chosen per processor, since the reads go through timed
    // handlers that can observe it. Separate statements fix that order. With $34 at $FFFC and $12
    // at $FFFD both branches give $1234.
    auto read_vector = [&](uint32_t addr) {
        if constexpr (Env::vectors_high_first) {
            const uint32_t hi = env.read(addr + 1);
            return (hi << 8) | env.read(addr);
        } else {
            const uint32_t lo = env.read(addr);
            return lo | (static_cast<uint32_t>(env.read(addr + 1)) << 8);
        }
    };

    // Only PC is reloaded. A, X, Y, SP and P keep the values they have in the loop, and no cycles
    // are added here beyond what the environment's own service does.
    auto reset_service = [&]() {
        env.reset();
        pc = read_vector(0xfffc);
        env.compute_window(pc);
    };

    // Shared by NMI and IRQ, which differ in the vector. The pushes go high byte first, so PC =
    // $C123 leaves $C1, $23 and the status on the stack, and RTI pulls them in reverse.
    auto interrupt_entry = [&](uint32_t vector) {
        const cpu_monitor_hooks_t &mon = env.monitor();
        if (mon.memspace_flags && (mon.memspace_flags(env.monspace()) & 4) && mon.step_interrupt_hook) {
            mon.step_interrupt_hook();
        }
        // A handler tells an interrupt from BRK by B in the stacked status, so B has to be cleared
        // before the push.
        p &= static_cast<BYTE>(~P_BREAK);
        push(static_cast<BYTE>(pc >> 8));
        push(static_cast<BYTE>(pc));
        push(status_byte());
        p |= P_INTERRUPT;
        pc = read_vector(vector);
        env.compute_window(pc);
        // Forgets the taken-branch and I-change bits of the interrupted instruction, which would
        // otherwise influence the check made before the handler's first instructions.
        env.opcode_info() = 0;
        clk += 7;
    };

    // The flags are asked for again before each hook because an earlier hook may have changed
    // them. After each group PC and the other registers are imported again, so the next hook and
    // the next fetch use what the monitor left in the record.
    auto monitor_service = [&]() {
        const cpu_monitor_hooks_t &mon = env.monitor();
        const int space = env.monspace();
        // Done even when no flag is set, so the monitor knows the current memory space before its
        // other hooks are called.
        if (mon.set_hook_memspace) {
            mon.set_hook_memspace(space);
        }
        // Must come before the export below, which would otherwise overwrite the registers that
        // the monitor has changed.
        if (mon.take_registers_changed && mon.take_registers_changed(space)) {
            import_and_window();
        }
        if (!mon.memspace_flags) {
            return;
        }
        if (mon.memspace_flags(space) == 0) {
            return;
        }
        // From here on the hooks may read the record, so it has to match the locals.
        export_regs();
        if ((mon.memspace_flags(space) & 1) && mon.check_breakpoints &&
            mon.check_breakpoints(space, pc & 0xffff)) {
            if (mon.enter) {
                mon.enter(pc & 0xffff);
            }
            import_and_window();
        }
        if ((mon.memspace_flags(space) & 4) && mon.step_hook) {
            mon.step_hook(pc);
            import_and_window();
        }
        if ((mon.memspace_flags(space) & 2) && mon.watch_hook) {
            mon.watch_hook(pc);
            import_and_window();
        }
    };

    // Addressing. The loads return the operand and advance PC and the clock
    // around the access; the store and read-modify-write helpers do the same
    // around theirs.
    auto abs_addr = [&]() CPU6502_INLINE { return static_cast<uint32_t>(op1 | (op2 << 8)); };
    // Both the indexed pointer and the address of its high byte wrap within page 0. With operand
    // $F0 and X = $0F the low byte comes from $FF and the high byte from $00, not from $0100.
    auto izx_addr = [&]() CPU6502_INLINE {
        const BYTE ptr = static_cast<BYTE>(op1 + x);
        return static_cast<uint32_t>(env.zp(ptr) | (env.zp(static_cast<BYTE>(ptr + 1)) << 8));
    };
    // The pointer wraps in page 0 as well: operand $FF takes the high byte from $00. Y is left for
    // the caller to add, since the callers need the base to detect a page crossing.
    auto izy_base = [&]() CPU6502_INLINE {
        return static_cast<uint32_t>(env.zp(op1) | (env.zp(static_cast<BYTE>(op1 + 1)) << 8));
    };
    // The address the processor puts out before the carry has reached the high byte. A base of
    // $12F0 with index $20 gives an effective address of $1310 but $1210 here.
    auto uncarried = [](uint32_t base, uint32_t ea) CPU6502_INLINE {
        return (base & 0xff00) | (ea & 0xff);
    };

    auto ld_imm = [&]() CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        clk += 2;
        return op1;
    };
    // Takes the byte straight from zero-page RAM and not through the timed read function, so the
    // clock's position around the access does not matter.
    auto ld_zp = [&]() CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        clk += 3;
        return env.zp(op1);
    };
    // The cast keeps the sum in page 0: operand $F0 with index $20 reads $10.
    auto ld_zpi = [&](BYTE index) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        clk += 4;
        return env.zp(static_cast<BYTE>(op1 + index));
    };
    // Three cycles pass before the read, so its handler sees the clock of the fourth cycle.
    auto ld_abs = [&]() CPU6502_INLINE {
        pc = (pc + 3) & 0xffff;
        clk += 3;
        const BYTE v = env.read(abs_addr());
        clk += 1;
        return v;
    };
    // A load pays for a page crossing only when one occurs: four cycles without, five with. Base
    // $20F0 and index $20 first read $2010, then $2110 one cycle later. The extra read is really
    // performed because a device register at that address can react to it.
    auto ld_absi = [&](BYTE index) CPU6502_INLINE {
        pc = (pc + 3) & 0xffff;
        const uint32_t base = abs_addr();
        const uint32_t ea = base + index;
        clk += 3;
        if ((base & 0xff) + index > 0xff) {
            env.read(uncarried(base, ea));
            clk += 1;
            // The mask is needed here only: base $FFF0 with index $20 wraps to $0010. Without a
            // crossing the sum cannot leave its page and therefore stays below $10000.
            const BYTE v = env.read(ea & 0xffff);
            clk += 1;
            return v;
        }
        const BYTE v = env.read(ea);
        clk += 1;
        return v;
    };
    // Six cycles in all. The read is issued after two of them have been counted, and the other
    // four follow it.
    auto ld_izx = [&]() CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t ea = izx_addr();
        clk += 2;
        const BYTE v = env.read(ea);
        clk += 4;
        return v;
    };
    // Five cycles, or six when adding Y crosses a page, in which case the uncarried address is
    // read first. The accesses come after two cycles are counted, and the remainder is added
    // behind them.
    auto ld_izy = [&]() CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t base = izy_base();
        const uint32_t ea = base + y;
        clk += 2;
        if ((base & 0xff) + y > 0xff) {
            env.read(uncarried(base, ea));
            clk += 1;
            const BYTE v = env.read(ea & 0xffff);
            clk += 3;
            return v;
        }
        const BYTE v = env.read(ea);
        clk += 3;
        return v;
    };

    // The store helpers add the full cycle count before storing, so the store function sees the
    // clock at the end of the instruction. Here the value goes through the direct zero-page store,
    // which is separate from the store table.
    auto st_zp = [&](BYTE v) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        clk += 3;
        env.store_zp(op1, v);
    };
    auto st_zpi = [&](BYTE index, BYTE v) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        clk += 4;
        env.store_zp(static_cast<BYTE>(op1 + index), v);
    };
    auto st_abs = [&](BYTE v) CPU6502_INLINE {
        pc = (pc + 3) & 0xffff;
        clk += 4;
        env.store(abs_addr(), v);
    };
    // value_of(effective address) gives the byte to store.
    auto st_absi = [&](BYTE index, auto value_of) CPU6502_INLINE {
        // Indexed stores take five cycles whether or not a page is crossed, since the processor
        // cannot take back a write to the wrong page and so spends the cycle in any case.
        pc = (pc + 3) & 0xffff;
        const uint32_t base = abs_addr();
        const uint32_t ea = (base + index) & 0xffff;
        clk += 3;
        // Without a crossing this reads the target itself: base $2000 and index 5 read $2005
        // before it is written, which matters if a device register sits there.
        env.read(uncarried(base, ea));
        clk += 2;
        env.store(ea, value_of(ea));
    };
    auto st_izx = [&](BYTE v) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t ea = izx_addr();
        clk += 6;
        env.store(ea, v);
    };
    // Takes six cycles in any case, with the read of the uncarried address one cycle before the
    // store. The value is computed from the final address, which SHA needs and STA ignores.
    auto st_izy = [&](auto value_of) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t base = izy_base();
        const uint32_t ea = (base + y) & 0xffff;
        clk += 5;
        env.read(uncarried(base, ea));
        clk += 1;
        env.store(ea, value_of(ea));
    };

    // The flag tells a store handler that the write ends a read-modify-write instruction; only the
    // new value is passed on. It has to be 0 again before the next plain store, which would
    // otherwise be treated in the same way.
    auto rmw_store = [&](uint32_t addr, BYTE v) CPU6502_INLINE {
        env.rmw_flag() = 1;
        env.store(addr, v);
        env.rmw_flag() = 0;
    };
    // modify(old value) gives the new value (and sets the registers).
    auto rmw_zp = [&](auto modify) CPU6502_INLINE {
        // The old value comes from RAM without timing, but the new one goes through the store
        // table, unlike the plain zero-page stores. As in the other helpers of this group, modify
        // has set the registers and flags before the store handler runs.
        pc = (pc + 2) & 0xffff;
        const BYTE v = modify(env.zp(op1));
        clk += 5;
        rmw_store(op1, v);
    };
    auto rmw_zpx = [&](auto modify) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const BYTE addr = static_cast<BYTE>(op1 + x);
        const BYTE v = modify(env.zp(addr));
        clk += 6;
        rmw_store(addr, v);
    };
    // DEC and DCP zp,X read through the page-0 read function.
    auto rmw_zpx_read = [&](auto modify) CPU6502_INLINE {
        // Takes the same six cycles as rmw_zpx but splits them around a timed read, so the read
        // happens at the third cycle and the store at the end.
        pc = (pc + 2) & 0xffff;
        const BYTE addr = static_cast<BYTE>(op1 + x);
        clk += 2;
        const BYTE v = modify(env.read(addr));
        clk += 4;
        rmw_store(addr, v);
    };
    auto rmw_abs = [&](auto modify) CPU6502_INLINE {
        pc = (pc + 3) & 0xffff;
        const uint32_t addr = abs_addr();
        clk += 3;
        const BYTE v = modify(env.read(addr));
        clk += 3;
        rmw_store(addr, v);
    };
    // Seven cycles with or without a page crossing: the uncarried address is read first in either
    // case, and the operand one cycle later.
    auto rmw_absi = [&](BYTE index, auto modify) CPU6502_INLINE {
        pc = (pc + 3) & 0xffff;
        const uint32_t base = abs_addr();
        const uint32_t ea = (base + index) & 0xffff;
        clk += 3;
        env.read(uncarried(base, ea));
        clk += 1;
        const BYTE v = modify(env.read(ea));
        clk += 3;
        rmw_store(ea, v);
    };
    auto rmw_izx = [&](auto modify) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t ea = izx_addr();
        clk += 2;
        const BYTE v = modify(env.read(ea));
        clk += 6;
        rmw_store(ea, v);
    };
    // Eight cycles in any case. The uncarried address is read after five of them, the operand
    // after six, and the store is made after the last.
    auto rmw_izy = [&](auto modify) CPU6502_INLINE {
        pc = (pc + 2) & 0xffff;
        const uint32_t base = izy_base();
        const uint32_t ea = (base + y) & 0xffff;
        clk += 5;
        env.read(uncarried(base, ea));
        clk += 1;
        const BYTE v = modify(env.read(ea));
        clk += 2;
        rmw_store(ea, v);
    };

    // For one-byte instructions. It changes neither registers nor flags, so it may run before the
    // operation proper.
    auto implied = [&]() CPU6502_INLINE {
        pc = (pc + 1) & 0xffff;
        clk += 2;
    };
    // NOOP #, zp and zp,X: length and cycles, nothing read.
    auto skip = [&](uint32_t length, clk_t cycles) CPU6502_INLINE {
        pc = (pc + length) & 0xffff;
        clk += cycles;
    };

    // Operations.
    auto op_ora = [&](BYTE m) CPU6502_INLINE {
        a |= m;
        set_nz(a);
    };
    auto op_and = [&](BYTE m) CPU6502_INLINE {
        a &= m;
        set_nz(a);
    };
    auto op_eor = [&](BYTE m) CPU6502_INLINE {
        a ^= m;
        set_nz(a);
    };
    // The binary branch sets V when both operands have the same sign and the sum has the other:
    // $50 + $50 = $A0 sets V and N and leaves C clear. In decimal mode the digits are added one at
    // a time: $58 + $46 with C set gives a low digit of 15, corrected to $15, then t = $A5,
    // corrected to $105, so A = $05 with C set.
    auto op_adc = [&](BYTE m) CPU6502_INLINE {
        const unsigned c = p & P_CARRY;
        if (!(p & P_DECIMAL)) {
            const unsigned t = a + m + c;
            set_v(!((a ^ m) & 0x80) && ((a ^ t) & 0x80));
            set_c(t > 0xff);
            a = static_cast<BYTE>(t);
            set_nz(a);
        } else {
            unsigned lo = (a & 0x0f) + (m & 0x0f) + c;
            if (lo > 9) {
                lo += 6;
            }
            // Just one carry of $10 goes to the high digit, even if an invalid digit in the
            // operands made lo exceed $1F.
            unsigned t = (a & 0xf0) + (m & 0xf0) + (lo & 0x0f);
            if (lo > 0x0f) {
                t += 0x10;
            }
            // Z follows the binary sum, and N and V follow the result before the high digit is
            // corrected. $99 + $01 therefore ends with A = $00 but Z clear, because the binary sum
            // is $9A.
            z = static_cast<BYTE>(a + m + c);
            n = static_cast<BYTE>(t);
            set_v(!((a ^ m) & 0x80) && ((a ^ t) & 0x80));
            // The high digit is corrected after N and V are taken; moving this up would change
            // both flags.
            if ((t & 0x1f0) > 0x90) {
                t += 0x60;
            }
            set_c((t & 0xff0) > 0xf0);
            a = static_cast<BYTE>(t);
        }
    };
    // The flags come from the binary difference in both modes. Masked to 16 bits, the difference
    // is below $100 exactly when nothing was borrowed: $10 - $20 gives $FFF0 and clears C.
    auto op_sbc = [&](BYTE m) CPU6502_INLINE {
        const unsigned borrow = (p & P_CARRY) ? 0 : 1;
        const unsigned t = (a - m - borrow) & 0xffff;
        set_c(t < 0x100);
        set_v(((a ^ t) & 0x80) && ((a ^ m) & 0x80));
        set_nz(static_cast<BYTE>(t));
        if (!(p & P_DECIMAL)) {
            a = static_cast<BYTE>(t);
        } else {
            // The low digit lies between -16 and 15, so bit 4 is set exactly when it went
            // negative. For $42 - $15 without borrow it is -3, becomes 7 after the correction and
            // takes $10 from the high digit, giving $27.
            unsigned lo = (a & 0x0f) - (m & 0x0f) - borrow;
            unsigned hi;
            if (lo & 0x10) {
                lo = (lo - 6) & 0x0f;
                hi = (a & 0xf0) - (m & 0xf0) - 0x10;
            } else {
                lo &= 0x0f;
                hi = (a & 0xf0) - (m & 0xf0);
            }
            unsigned r = lo | hi;
            // Bit 8 shows that the high digit went negative. $12 - $34 gives $D8 in the low byte
            // here, and taking off $60 leaves $78 with C clear.
            if (r & 0x100) {
                r -= 0x60;
            }
            a = static_cast<BYTE>(r);
        }
    };
    // A subtraction without borrow input: C means reg >= m, so equal values set both C and Z. V
    // and decimal mode play no part.
    auto op_cmp = [&](BYTE reg, BYTE m) CPU6502_INLINE {
        set_c(reg >= m);
        set_nz(static_cast<BYTE>(reg - m));
    };
    // N and V are bits 7 and 6 of the operand, while Z tests it against A, which stays unchanged.
    // This is a case that needs separate sources for N and Z.
    auto op_bit = [&](BYTE m) CPU6502_INLINE {
        n = m & 0x80;
        set_v(m & 0x40);
        z = a & m;
    };
    auto op_lda = [&](BYTE m) CPU6502_INLINE {
        a = m;
        set_nz(a);
    };
    auto op_ldx = [&](BYTE m) CPU6502_INLINE {
        x = m;
        set_nz(x);
    };
    auto op_ldy = [&](BYTE m) CPU6502_INLINE {
        y = m;
        set_nz(y);
    };
    auto op_lax = [&](BYTE m) CPU6502_INLINE {
        a = x = m;
        set_nz(a);
    };
    // SP takes part as an operand and is overwritten as well, so A, X and SP end up equal.
    auto op_las = [&](BYTE m) CPU6502_INLINE {
        a = x = sp = m & sp;
        set_nz(a);
    };
    // Taking the operand as an argument makes the load run, so the NOOPs that use it perform their
    // read, including the extra one on a page crossing, and drop the value.
    auto op_nop = [](BYTE) CPU6502_INLINE {};

    // The shifts, INC and DEC return the new value, so the same helper serves the accumulator form
    // and the memory helpers, which store what it returns.
    auto op_asl = [&](BYTE m) CPU6502_INLINE {
        set_c(m & 0x80);
        m = static_cast<BYTE>(m << 1);
        set_nz(m);
        return m;
    };
    auto op_lsr = [&](BYTE m) CPU6502_INLINE {
        set_c(m & 0x01);
        m >>= 1;
        set_nz(m);
        return m;
    };
    auto op_rol = [&](BYTE m) CPU6502_INLINE {
        // The old carry has to be used before set_c replaces it. $81 with C set rotates to $03 and
        // sets C again from the old bit 7.
        const BYTE r = static_cast<BYTE>((m << 1) | (p & P_CARRY));
        set_c(m & 0x80);
        set_nz(r);
        return r;
    };
    auto op_ror = [&](BYTE m) CPU6502_INLINE {
        // The carry enters at bit 7: $01 with C set becomes $80, and C is then taken from the old
        // bit 0.
        const BYTE r = static_cast<BYTE>((m >> 1) | ((p & P_CARRY) << 7));
        set_c(m & 0x01);
        set_nz(r);
        return r;
    };
    auto op_inc = [&](BYTE m) CPU6502_INLINE {
        m++;
        set_nz(m);
        return m;
    };
    auto op_dec = [&](BYTE m) CPU6502_INLINE {
        m--;
        set_nz(m);
        return m;
    };
    // N and Z come from A after the OR, while the shifted byte is what goes back to memory.
    auto op_slo = [&](BYTE m) CPU6502_INLINE {
        set_c(m & 0x80);
        m = static_cast<BYTE>(m << 1);
        op_ora(m);
        return m;
    };
    auto op_rla = [&](BYTE m) CPU6502_INLINE {
        const BYTE r = static_cast<BYTE>((m << 1) | (p & P_CARRY));
        set_c(m & 0x80);
        op_and(r);
        return r;
    };
    auto op_sre = [&](BYTE m) CPU6502_INLINE {
        set_c(m & 0x01);
        m >>= 1;
        op_eor(m);
        return m;
    };
    // The bit rotated out becomes the carry into the addition. With A = $10, C clear and memory
    // $03 in binary mode, the rotated byte is $01, C becomes 1 and A ends as $12. Decimal mode
    // applies to the addition too.
    auto op_rra = [&](BYTE m) CPU6502_INLINE {
        const BYTE r = static_cast<BYTE>((m >> 1) | ((p & P_CARRY) << 7));
        set_c(m & 0x01);
        op_adc(r);
        return r;
    };
    // Memory is decremented first and A is compared with the new value; C therefore reports A >=
    // the decremented byte.
    auto op_dcp = [&](BYTE m) CPU6502_INLINE {
        m--;
        op_cmp(a, m);
        return m;
    };
    // The subtraction uses the incremented byte and the current carry as its borrow input, and it
    // follows decimal mode like SBC.
    auto op_isb = [&](BYTE m) CPU6502_INLINE {
        m++;
        op_sbc(m);
        return m;
    };

    // SHA, SHX, SHY, SHS: value AND (high byte of the address + 1).
    auto and_high_plus_1 = [](BYTE v, uint32_t ea) CPU6502_INLINE {
        // The callers pass the indexed address with its carry already applied. For $20xx the mask
        // is $21; for $FFxx it is $100, so the byte stored is 0.
        return static_cast<BYTE>(v & ((ea >> 8) + 1));
    };

    // The displacement is signed and counts from the following instruction. At $C0F0 an operand of
    // $20 leads from $C0F2 to $C112, which crosses a page and costs four cycles; an operand of $FE
    // branches to itself in three.
    auto branch = [&](bool taken) CPU6502_INLINE {
        const uint32_t next = (pc + 2) & 0xffff;
        if (!taken) {
            pc = next;
            clk += 2;
            return;
        }
        pc = (next + static_cast<int8_t>(op1)) & 0xffff;
        if ((pc ^ next) & 0xff00) {
            clk += 4;
            // Below the page it came from the window may no longer hold PC.
            if (pc < (next & 0xff00)) {
                env.compute_window(pc);
            }
        } else {
            clk += 3;
            // Marks just the three-cycle case, for which the interrupt check below demands a
            // request one cycle older.
            env.opcode_info() |= OPINFO_TAKEN_BRANCH;
        }
    };
    // V is brought up to date with the input line before PHP, BVC and BVS look at it. It compiles
    // to nothing for a processor without the line.
    auto sample_so = [&]() CPU6502_INLINE {
        if constexpr (Env::has_so_input) {
            if (env.so_sample()) {
                p |= P_OVERFLOW;
            }
        }
    };

    for (;;) {
        if constexpr (Stop::check_pass) {
            if (stop.before_pass()) {
                // The record is stale while the loop runs, so it has to be filled before the
                // caller can look at it or start another run.
                export_regs();
                return;
            }
        }

        // Comes before the pending requests are read, so an alarm that raises an interrupt at this
        // clock is considered in the same pass.
        alarm_context_dispatch(&alarms, clk);

        // Requests are served below, except in the common case of an IRQ alone,
        // masked by I, after an opcode that did not set I (SEI and PLP do not
        // block the IRQ they meet): nothing would be served then.
        if (uint32_t pending = status.global_pending_int;
            pending != 0 &&
            (pending != IK_IRQ || !(p & P_INTERRUPT) || (env.opcode_info() & OPINFO_I_SET))) {
            if (pending & (IK_NMI | IK_IRQ)) {
                // The opcode info still belongs to the instruction just completed, because it is
                // not replaced until the next fetch.
                const uint32_t info = env.opcode_info();
                // A request must be at least this old to be accepted. One raised at clock 100 is
                // taken from clock 102 on, or from 103 if the last instruction was a taken branch
                // within its page.
                const clk_t delay = (info & OPINFO_TAKEN_BRANCH) ? 3 : 2;
                if ((pending & IK_NMI) && clk >= status.nmi_clk + delay) {
                    status.global_pending_int &= ~IK_NMI;
                    interrupt_entry(0xfffa);
                } else if ((pending & IK_IRQ) && (!(p & P_INTERRUPT) || (info & OPINFO_I_SET)) &&
                           !(info & OPINFO_I_CLEARED) && clk >= status.irq_clk + delay) {
                    interrupt_entry(0xfffe);
                }
            }
            if (pending & IK_TRAP) {
                export_regs();
                interrupt_do_trap(&status, pc & 0xffff);
                import_and_window();
                // pending is a snapshot taken before the trap. A RESET requested during the trap
                // is added to it, so it is served now and not after another instruction.
                if (status.global_pending_int & IK_RESET) {
                    pending |= IK_RESET;
                }
            }
            // Served after the traps, so the reset vector replaces whatever PC an interrupt or
            // trap has set in this pass.
            if (pending & IK_RESET) {
                reset_service();
            }
            // Comes last, so the monitor sees the PC from which execution will really continue.
            if (pending & IK_MONITOR) {
                monitor_service();
            }
            // Nothing can have become due unless a request was served.
            alarm_context_dispatch(&alarms, clk);
        }

        if constexpr (Stop::check_fetch) {
            // The requests have been served but the instruction at PC has not been started, so a
            // later run can begin at this address without skipping or repeating it.
            if (stop.before_fetch(pc)) {
                export_regs();
                return;
            }
        }

        uint32_t opcode;
        // Checks the upper end of the window only. Cases that can move PC to lower addresses
        // therefore recompute the window themselves.
        if (static_cast<int32_t>(pc) < env.bank_limit()) {
            const BYTE *bytes = env.bank_base() + pc;
            opcode = bytes[0];
            op1 = bytes[1];
            op2 = bytes[2];
        } else {
            const uint32_t fetched = cpu6502_fetch_slow(env, pc);
            opcode = fetched & 0xff;
            op1 = static_cast<BYTE>(fetched >> 8);
            op2 = static_cast<BYTE>(fetched >> 16);
        }
        // The plain assignment clears the upper bits left by the previous instruction; the cases
        // below may then OR in their own.
        env.opcode_info() = opcode;
        // Done before execution, so handlers called by the instruction can find out which address
        // it came from.
        env.publish_pc(pc);

        switch (opcode) {
        // $00
        case 0x00: {  // BRK
            // The cycles are added before the trap is offered, so a served BRK costs seven cycles
            // as well. The exported PC is that of the BRK itself.
            clk += 7;
            export_regs();
            if (env.brk_trap()) {
                import_and_window();
                break;
            }
            // The return address skips the byte after the opcode: a BRK at $C000 pushes $C002.
            pc = (pc + 2) & 0xffff;
            p |= P_BREAK;
            push(static_cast<BYTE>(pc >> 8));
            push(static_cast<BYTE>(pc));
            push(status_byte());
            p |= P_INTERRUPT;
            pc = read_vector(0xfffe);
            env.compute_window(pc);
            break;
        }
        case 0x01: op_ora(ld_izx()); break;
        case 0x03: rmw_izx(op_slo); break;
        case 0x04: skip(2, 3); break;
        case 0x05: op_ora(ld_zp()); break;
        case 0x06: rmw_zp(op_asl); break;
        case 0x07: rmw_zp(op_slo); break;
        case 0x08:  // PHP
            sample_so();
            // B is set only in the pushed copy; p is left as it was.
            push(status_byte() | P_BREAK);
            pc = (pc + 1) & 0xffff;
            clk += 3;
            break;
        case 0x09: op_ora(ld_imm()); break;
        case 0x0a: implied(); a = op_asl(a); break;
        case 0x0b:  // ANC
            op_and(ld_imm());
            // C copies bit 7 of the result, so it equals N afterwards.
            set_c(a & 0x80);
            break;
        // The value is dropped, but the read is carried out and can reach a device.
        case 0x0c: op_nop(ld_abs()); break;
        case 0x0d: op_ora(ld_abs()); break;
        case 0x0e: rmw_abs(op_asl); break;
        case 0x0f: rmw_abs(op_slo); break;
        // $10
        case 0x10: branch(!(n & 0x80)); break;
        case 0x11: op_ora(ld_izy()); break;
        case 0x13: rmw_izy(op_slo); break;
        case 0x14: skip(2, 4); break;
        case 0x15: op_ora(ld_zpi(x)); break;
        case 0x16: rmw_zpx(op_asl); break;
        case 0x17: rmw_zpx(op_slo); break;
        case 0x18: implied(); p &= static_cast<BYTE>(~P_CARRY); break;
        case 0x19: op_ora(ld_absi(y)); break;
        case 0x1a: implied(); break;
        case 0x1b: rmw_absi(y, op_slo); break;
        case 0x1c: op_nop(ld_absi(x)); break;
        case 0x1d: op_ora(ld_absi(x)); break;
        case 0x1e: rmw_absi(x, op_asl); break;
        case 0x1f: rmw_absi(x, op_slo); break;
        // $20
        case 0x20: {  // JSR
            // This is the address of the last byte of the JSR, which RTS corrects by adding 1: a
            // JSR at $C000 pushes $C002 and returns to $C003. The target was fetched before the
            // pushes, so they cannot alter it.
            const uint32_t ret = (pc + 2) & 0xffff;
            push(static_cast<BYTE>(ret >> 8));
            push(static_cast<BYTE>(ret));
            pc = abs_addr();
            clk += 6;
            env.compute_window(pc);
            break;
        }
        case 0x21: op_and(ld_izx()); break;
        case 0x23: rmw_izx(op_rla); break;
        case 0x24: op_bit(ld_zp()); break;
        case 0x25: op_and(ld_zp()); break;
        case 0x26: rmw_zp(op_rol); break;
        case 0x27: rmw_zp(op_rla); break;
        case 0x28: {  // PLP
            const BYTE old_i = p & P_INTERRUPT;
            pull_status();
            const BYTE new_i = p & P_INTERRUPT;
            if (!old_i && new_i) {
                env.opcode_info() |= OPINFO_I_SET;
            } else if (old_i && !new_i) {
                env.opcode_info() |= OPINFO_I_CLEARED;
            }
            pc = (pc + 1) & 0xffff;
            clk += 4;
            break;
        }
        case 0x29: op_and(ld_imm()); break;
        case 0x2a: implied(); a = op_rol(a); break;
        case 0x2b:  // ANC
            op_and(ld_imm());
            set_c(a & 0x80);
            break;
        case 0x2c: op_bit(ld_abs()); break;
        case 0x2d: op_and(ld_abs()); break;
        case 0x2e: rmw_abs(op_rol); break;
        case 0x2f: rmw_abs(op_rla); break;
        // $30
        case 0x30: branch(n & 0x80); break;
        case 0x31: op_and(ld_izy()); break;
        case 0x33: rmw_izy(op_rla); break;
        case 0x34: skip(2, 4); break;
        case 0x35: op_and(ld_zpi(x)); break;
        case 0x36: rmw_zpx(op_rol); break;
        case 0x37: rmw_zpx(op_rla); break;
        case 0x38: implied(); p |= P_CARRY; break;
        case 0x39: op_and(ld_absi(y)); break;
        case 0x3a: implied(); break;
        case 0x3b: rmw_absi(y, op_rla); break;
        case 0x3c: op_nop(ld_absi(x)); break;
        case 0x3d: op_and(ld_absi(x)); break;
        case 0x3e: rmw_absi(x, op_rol); break;
        case 0x3f: rmw_absi(x, op_rla); break;
        // $40
        case 0x40: {  // RTI
            pull_status();
            const uint32_t lo = pull();
            pc = lo | (static_cast<uint32_t>(pull()) << 8);
            clk += 6;
            env.compute_window(pc);
            break;
        }
        case 0x41: op_eor(ld_izx()); break;
        case 0x43: rmw_izx(op_sre); break;
        case 0x44: skip(2, 3); break;
        case 0x45: op_eor(ld_zp()); break;
        case 0x46: rmw_zp(op_lsr); break;
        case 0x47: rmw_zp(op_sre); break;
        case 0x48:  // PHA
            push(a);
            pc = (pc + 1) & 0xffff;
            clk += 3;
            break;
        case 0x49: op_eor(ld_imm()); break;
        case 0x4a: implied(); a = op_lsr(a); break;
        case 0x4b: {  // ASR
            // AND followed by LSR on the accumulator: C is bit 0 of the intermediate value, and N
            // always ends clear because a 0 is shifted into bit 7.
            const BYTE t = a & ld_imm();
            set_c(t & 0x01);
            a = t >> 1;
            set_nz(a);
            break;
        }
        case 0x4c:  // JMP abs
            pc = abs_addr();
            clk += 3;
            env.compute_window(pc);
            break;
        case 0x4d: op_eor(ld_abs()); break;
        case 0x4e: rmw_abs(op_lsr); break;
        case 0x4f: rmw_abs(op_sre); break;
        // $50
        case 0x50: sample_so(); branch(!(p & P_OVERFLOW)); break;
        case 0x51: op_eor(ld_izy()); break;
        case 0x53: rmw_izy(op_sre); break;
        case 0x54: skip(2, 4); break;
        case 0x55: op_eor(ld_zpi(x)); break;
        case 0x56: rmw_zpx(op_lsr); break;
        case 0x57: rmw_zpx(op_sre); break;
        case 0x58:  // CLI
            implied();
            if (p & P_INTERRUPT) {
                env.opcode_info() |= OPINFO_I_CLEARED;
            }
            p &= static_cast<BYTE>(~P_INTERRUPT);
            break;
        case 0x59: op_eor(ld_absi(y)); break;
        case 0x5a: implied(); break;
        case 0x5b: rmw_absi(y, op_sre); break;
        case 0x5c: op_nop(ld_absi(x)); break;
        case 0x5d: op_eor(ld_absi(x)); break;
        case 0x5e: rmw_absi(x, op_lsr); break;
        case 0x5f: rmw_absi(x, op_sre); break;
        // $60
        case 0x60: {  // RTS
            const uint32_t lo = pull();
            const uint32_t addr = lo | (static_cast<uint32_t>(pull()) << 8);
            pc = (addr + 1) & 0xffff;
            clk += 6;
            env.compute_window(pc);
            break;
        }
        case 0x61: op_adc(ld_izx()); break;
        case 0x63: rmw_izx(op_rra); break;
        case 0x64: skip(2, 3); break;
        case 0x65: op_adc(ld_zp()); break;
        case 0x66: rmw_zp(op_ror); break;
        case 0x67: rmw_zp(op_rra); break;
        case 0x68:  // PLA
            a = pull();
            set_nz(a);
            pc = (pc + 1) & 0xffff;
            clk += 4;
            break;
        case 0x69: op_adc(ld_imm()); break;
        case 0x6a: implied(); a = op_ror(a); break;
        case 0x6b: {  // ARR
            // AND followed by a rotate right through carry, with flags of its own. In binary mode
            // C is bit 6 of the result and V is bit 6 XOR bit 5: an intermediate $80 with C clear
            // gives $40 and sets both.
            const BYTE t = a & ld_imm();
            BYTE r = static_cast<BYTE>((t >> 1) | ((p & P_CARRY) << 7));
            if (!(p & P_DECIMAL)) {
                set_nz(r);
                set_c(r & 0x40);
                set_v(((r >> 6) ^ (r >> 5)) & 1);
            } else {
                // In decimal mode N is the carry that was rotated in, Z comes from the rotated
                // byte before any correction, and V tells whether bit 6 changed in the rotate.
                n = static_cast<BYTE>((p & P_CARRY) << 7);
                z = r != 0 ? 1 : 0;
                set_v((r ^ t) & 0x40);
                // The two digits are corrected separately, without a carry between them, and both
                // tests use the value before the rotate. With $69 and C clear the rotated byte is
                // $34; the low digit becomes $A, the high digit 9, so A = $9A and C is set.
                if ((t & 0x0f) + (t & 0x01) > 5) {
                    r = static_cast<BYTE>((r & 0xf0) | ((r + 6) & 0x0f));
                }
                if ((t & 0xf0) + (t & 0x10) > 0x50) {
                    r = static_cast<BYTE>((r & 0x0f) | ((r + 0x60) & 0xf0));
                    set_c(true);
                } else {
                    set_c(false);
                }
            }
            a = r;
            break;
        }
        case 0x6c: {  // JMP (abs)
            // The high byte is read from the same page as the low one: a pointer of $10FF takes it
            // from $1000, not from $1100.
            const uint32_t ptr = abs_addr();
            clk += 3;
            const uint32_t lo = env.read(ptr);
            const uint32_t hi = env.read((ptr & 0xff00) | ((ptr + 1) & 0xff));
            clk += 2;
            pc = lo | (hi << 8);
            env.compute_window(pc);
            break;
        }
        case 0x6d: op_adc(ld_abs()); break;
        case 0x6e: rmw_abs(op_ror); break;
        case 0x6f: rmw_abs(op_rra); break;
        // $70
        case 0x70: sample_so(); branch(p & P_OVERFLOW); break;
        case 0x71: op_adc(ld_izy()); break;
        case 0x73: rmw_izy(op_rra); break;
        case 0x74: skip(2, 4); break;
        case 0x75: op_adc(ld_zpi(x)); break;
        case 0x76: rmw_zpx(op_ror); break;
        case 0x77: rmw_zpx(op_rra); break;
        case 0x78:  // SEI
            implied();
            if (!(p & P_INTERRUPT)) {
                env.opcode_info() |= OPINFO_I_SET;
            }
            p |= P_INTERRUPT;
            break;
        case 0x79: op_adc(ld_absi(y)); break;
        case 0x7a: implied(); break;
        case 0x7b: rmw_absi(y, op_rra); break;
        case 0x7c: op_nop(ld_absi(x)); break;
        case 0x7d: op_adc(ld_absi(x)); break;
        case 0x7e: rmw_absi(x, op_ror); break;
        case 0x7f: rmw_absi(x, op_rra); break;
        // $80
        case 0x80: skip(2, 2); break;
        case 0x81: st_izx(a); break;
        case 0x82: skip(2, 2); break;
        case 0x83: st_izx(a & x); break;
        case 0x84: st_zp(y); break;
        case 0x85: st_zp(a); break;
        case 0x86: st_zp(x); break;
        case 0x87: st_zp(a & x); break;
        case 0x88: implied(); y--; set_nz(y); break;
        case 0x89: skip(2, 2); break;
        case 0x8a: implied(); a = x; set_nz(a); break;
        // The OR forces six bits of A to 1, so only bits 0 and 4 of A have an effect. With A =
        // $00, X = $FF and operand $FF the result is $EE.
        case 0x8b: op_lda((a | 0xee) & x & ld_imm()); break;  // ANE
        case 0x8c: st_abs(y); break;
        case 0x8d: st_abs(a); break;
        case 0x8e: st_abs(x); break;
        case 0x8f: st_abs(a & x); break;
        // $90
        case 0x90: branch(!(p & P_CARRY)); break;
        case 0x91: st_izy([&](uint32_t) CPU6502_INLINE { return a; }); break;
        case 0x93: st_izy([&](uint32_t ea) CPU6502_INLINE { return and_high_plus_1(a & x, ea); }); break;
        case 0x94: st_zpi(x, y); break;
        case 0x95: st_zpi(x, a); break;
        case 0x96: st_zpi(y, x); break;
        case 0x97: {  // SAX zp,Y goes through the store table
            pc = (pc + 2) & 0xffff;
            clk += 4;
            env.store(static_cast<BYTE>(op1 + y), a & x);
            break;
        }
        case 0x98: implied(); a = y; set_nz(a); break;
        case 0x99: st_absi(y, [&](uint32_t) CPU6502_INLINE { return a; }); break;
        case 0x9a: implied(); sp = x; break;
        case 0x9b:  // SHS
            // SP has to be set first, because the value stored is derived from the new SP. With A
            // = $FF, X = $3F and target $1000, SP becomes $3F and $3F AND $11 = $11 is stored.
            sp = a & x;
            st_absi(y, [&](uint32_t ea) CPU6502_INLINE { return and_high_plus_1(sp, ea); });
            break;
        case 0x9c: st_absi(x, [&](uint32_t ea) CPU6502_INLINE { return and_high_plus_1(y, ea); }); break;
        case 0x9d: st_absi(x, [&](uint32_t) CPU6502_INLINE { return a; }); break;
        case 0x9e: st_absi(y, [&](uint32_t ea) CPU6502_INLINE { return and_high_plus_1(x, ea); }); break;
        case 0x9f: st_absi(y, [&](uint32_t ea) CPU6502_INLINE { return and_high_plus_1(a & x, ea); }); break;
        // $A0
        case 0xa0: op_ldy(ld_imm()); break;
        case 0xa1: op_lda(ld_izx()); break;
        case 0xa2: op_ldx(ld_imm()); break;
        case 0xa3: op_lax(ld_izx()); break;
        case 0xa4: op_ldy(ld_zp()); break;
        case 0xa5: op_lda(ld_zp()); break;
        case 0xa6: op_ldx(ld_zp()); break;
        case 0xa7: op_lax(ld_zp()); break;
        case 0xa8: implied(); y = a; set_nz(y); break;
        case 0xa9: op_lda(ld_imm()); break;
        case 0xaa: implied(); x = a; set_nz(x); break;
        // A and X receive the same byte; as with ANE, bits 0 and 4 are the ones in which the old A
        // counts.
        case 0xab: op_lax((a | 0xee) & ld_imm()); break;  // LXA
        case 0xac: op_ldy(ld_abs()); break;
        case 0xad: op_lda(ld_abs()); break;
        case 0xae: op_ldx(ld_abs()); break;
        case 0xaf: op_lax(ld_abs()); break;
        // $B0
        case 0xb0: branch(p & P_CARRY); break;
        case 0xb1: op_lda(ld_izy()); break;
        case 0xb3: op_lax(ld_izy()); break;
        case 0xb4: op_ldy(ld_zpi(x)); break;
        case 0xb5: op_lda(ld_zpi(x)); break;
        case 0xb6: op_ldx(ld_zpi(y)); break;
        case 0xb7: op_lax(ld_zpi(y)); break;
        // Goes through set_v and does not mask p directly, so the environment is told that V was
        // cleared.
        case 0xb8: implied(); set_v(false); break;
        case 0xb9: op_lda(ld_absi(y)); break;
        case 0xba: implied(); x = sp; set_nz(x); break;
        case 0xbb: op_las(ld_absi(y)); break;
        case 0xbc: op_ldy(ld_absi(x)); break;
        case 0xbd: op_lda(ld_absi(x)); break;
        case 0xbe: op_ldx(ld_absi(y)); break;
        case 0xbf: op_lax(ld_absi(y)); break;
        // $C0
        case 0xc0: op_cmp(y, ld_imm()); break;
        case 0xc1: op_cmp(a, ld_izx()); break;
        case 0xc2: skip(2, 2); break;
        case 0xc3: rmw_izx(op_dcp); break;
        case 0xc4: op_cmp(y, ld_zp()); break;
        case 0xc5: op_cmp(a, ld_zp()); break;
        case 0xc6: rmw_zp(op_dec); break;
        case 0xc7: rmw_zp(op_dcp); break;
        case 0xc8: implied(); y++; set_nz(y); break;
        case 0xc9: op_cmp(a, ld_imm()); break;
        case 0xca: implied(); x--; set_nz(x); break;
        case 0xcb: {  // SBX
            // X becomes (A AND X) minus the operand. Neither the incoming carry nor decimal mode
            // matters, and V is left alone. A AND X = $0F with operand $10 gives X = $FF with C
            // clear.
            const BYTE m = ld_imm();
            const BYTE ax = a & x;
            set_c(ax >= m);
            x = static_cast<BYTE>(ax - m);
            set_nz(x);
            break;
        }
        case 0xcc: op_cmp(y, ld_abs()); break;
        case 0xcd: op_cmp(a, ld_abs()); break;
        case 0xce: rmw_abs(op_dec); break;
        case 0xcf: rmw_abs(op_dcp); break;
        // $D0
        case 0xd0: branch(z != 0); break;
        case 0xd1: op_cmp(a, ld_izy()); break;
        case 0xd3: rmw_izy(op_dcp); break;
        case 0xd4: skip(2, 4); break;
        case 0xd5: op_cmp(a, ld_zpi(x)); break;
        case 0xd6: rmw_zpx_read(op_dec); break;
        case 0xd7: rmw_zpx_read(op_dcp); break;
        case 0xd8: implied(); p &= static_cast<BYTE>(~P_DECIMAL); break;
        case 0xd9: op_cmp(a, ld_absi(y)); break;
        case 0xda: implied(); break;
        case 0xdb: rmw_absi(y, op_dcp); break;
        case 0xdc: op_nop(ld_absi(x)); break;
        case 0xdd: op_cmp(a, ld_absi(x)); break;
        case 0xde: rmw_absi(x, op_dec); break;
        case 0xdf: rmw_absi(x, op_dcp); break;
        // $E0
        case 0xe0: op_cmp(x, ld_imm()); break;
        case 0xe1: op_sbc(ld_izx()); break;
        case 0xe2: skip(2, 2); break;
        case 0xe3: rmw_izx(op_isb); break;
        case 0xe4: op_cmp(x, ld_zp()); break;
        case 0xe5: op_sbc(ld_zp()); break;
        case 0xe6: rmw_zp(op_inc); break;
        case 0xe7: rmw_zp(op_isb); break;
        case 0xe8: implied(); x++; set_nz(x); break;
        case 0xe9: op_sbc(ld_imm()); break;
        case 0xea: implied(); break;
        case 0xeb: op_sbc(ld_imm()); break;  // USBC
        case 0xec: op_cmp(x, ld_abs()); break;
        case 0xed: op_sbc(ld_abs()); break;
        case 0xee: rmw_abs(op_inc); break;
        case 0xef: rmw_abs(op_isb); break;
        // $F0
        case 0xf0: branch(z == 0); break;
        case 0xf1: op_sbc(ld_izy()); break;
        case 0xf3: rmw_izy(op_isb); break;
        case 0xf4: skip(2, 4); break;
        case 0xf5: op_sbc(ld_zpi(x)); break;
        case 0xf6: rmw_zpx(op_inc); break;
        case 0xf7: rmw_zpx(op_isb); break;
        // Takes effect from the next instruction on in ADC and SBC, in ARR, and in RRA and ISB,
        // which end in an addition or subtraction.
        case 0xf8: implied(); p |= P_DECIMAL; break;
        case 0xf9: op_sbc(ld_absi(y)); break;
        case 0xfa: implied(); break;
        case 0xfb: rmw_absi(y, op_isb); break;
        case 0xfc: op_nop(ld_absi(x)); break;
        case 0xfd: op_sbc(ld_absi(x)); break;
        case 0xfe: rmw_absi(x, op_inc); break;
        case 0xff: rmw_absi(x, op_isb); break;

        // JAM: $02 $12 $22 $32 $42 $52 $62 $72 $92 $B2 $D2 $F2.
        default:
            // The loop advances neither PC nor the clock for a JAM, so the environment sees the
            // address of the JAM opcode itself.
            export_regs();
            if (env.jam()) {
                reset_service();
            } else {
                // If the environment leaves PC unchanged in the record, the next pass fetches the
                // same JAM again, after serving whatever requests have arrived.
                import_and_window();
            }
            break;
        }
    }
}

#undef CPU6502_INLINE
