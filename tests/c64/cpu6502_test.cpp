// The interpreter against a reference model of the NMOS 6502 written here,
// on a flat 64 KB memory that records every access with its clock offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "c64/cpu6502_matrix.h"
#include "c64/cpu6502core.h"
#include "core/alarm.h"
#include "core/interrupt.h"

namespace {

// ---------------------------------------------------------------------------
// Environment.

// 'R' timed read, 'W' store through the table, 'Z' direct zero-page store,
// 'F' opcode fetch through the read functions.
struct Access {
    char kind;
    uint32_t addr;  // for 'F' the page index is addr >> 8 (256 past $FFFF)
    int offset;     // clock minus the instruction's start clock
    BYTE value;
    int rmw;  // the read-modify-write flag at a store
    // The tests compare whole logs with this, so a difference in order, address, clock offset,
    // value or store flag is enough to fail.
    bool operator==(const Access &) const = default;
};

// Turns a log into text for failure messages: a read of $1200 three cycles after the start that
// gave 0 prints as " R$1200@+3=00". Addresses past $FFFF print with five digits.
std::string describe(const std::vector<Access> &log)
{
    std::ostringstream out;
    for (const Access &a : log) {
        char buf[48];
        snprintf(buf, sizeof buf, " %c$%04X@+%d=%02X%s", a.kind, a.addr, a.offset, a.value,
                 a.rmw ? "(rmw)" : "");
        out << buf;
    }
    return out.str();
}

// The stack pointer is the one before the decrement, so the byte lies at $0100 + sp. Pushes carry
// no clock offset, which means their timing is not compared, only their order, place and value.
struct Push {
    BYTE sp;
    BYTE value;
    bool operator==(const Push &) const = default;
};

// Everything the interpreter can see or change in a test. The interrupt status is given the
// addresses of the clock and of the opcode info, so the object has to stay where it is once SetUp
// has run.
struct EnvState {
    std::array<BYTE, 0x10000> mem{};
    clk_t clock = 0;
    int32_t rmw = 0;
    // The last opcode, with the OPINFO flags or-ed in. The flags tell the interrupt code about a
    // taken branch or a change of I.
    uint32_t info = 0;
    interrupt_cpu_status_t status{};
    alarm_context_t alarms{};
    cpu_regs_t regs{};
    // When false there is no directly readable range, and every instruction is fetched through
    // fetch_read.
    bool window = true;
    clk_t start = 0;  // clock at which the logged instruction started
    std::vector<Access> log;
    std::vector<Push> pushes;
    cpu_monitor_hooks_t monitor{};
    // An empty function means that the hook declines, as TestEnv tests it before the call.
    std::function<bool()> brk_trap;
    std::function<bool()> jam;
    int resets = 0;
    std::vector<uint32_t> windows;  // PCs the window was computed for
};

// Points to the running test's EnvState from SetUp to TearDown and is null otherwise. It is a
// global because TestEnv has no data of its own and the captureless callbacks of alarms, traps and
// the monitor have no other way to reach the state.
EnvState *state;

// The environment the interpreter is instantiated with. It holds no data, so a new one can be made
// for each run while registers, clock and memory live on in state. HighFirst selects which byte of
// a vector is read first: $FFFF before $FFFE when true, the reverse when false.
template <bool HighFirst>
struct TestEnv {
    static constexpr bool vectors_high_first = HighFirst;
    static constexpr bool has_so_input = false;
    int monspace() { return 1; }

    // These return references, so what the interpreter changes through them is seen directly by
    // the test and by the next run.
    clk_t &clk() { return state->clock; }
    int32_t &rmw_flag() { return state->rmw; }
    uint32_t &opcode_info() { return state->info; }
    interrupt_cpu_status_t &int_status() { return state->status; }
    alarm_context_t &alarm_context() { return state->alarms; }
    cpu_regs_t &regs() { return state->regs; }

    // Only meaningful if start was set before the run, which step() does; tests that call run()
    // and look at the log have to set it themselves.
    int offset() { return static_cast<int>(state->clock - state->start); }
    BYTE read(uint32_t addr)
    {
        // An address that was not wrapped to 16 bits is an error here. The expectation does not
        // stop the test, so the mask below still keeps the access inside the array.
        EXPECT_LT(addr, 0x10000u);
        const BYTE v = state->mem[addr & 0xffff];
        state->log.push_back({'R', addr, offset(), v, 0});
        return v;
    }
    BYTE fetch_read(uint32_t addr)
    {
        // The limit is one page higher than for read(): an instruction at $FFFF takes its last two
        // bytes from $10000 and $10001. The mask maps them to $0000 and $0001, while the log keeps
        // the address as it was asked for.
        EXPECT_LT(addr, 0x10100u);
        const BYTE v = state->mem[addr & 0xffff];
        state->log.push_back({'F', addr, offset(), v, 0});
        return v;
    }
    void store(uint32_t addr, BYTE v)
    {
        EXPECT_LT(addr, 0x10000u);
        state->mem[addr & 0xffff] = v;
        // Records the flag as it is at the moment of the store, so the log shows whether the
        // interpreter had raised it in time.
        state->log.push_back({'W', addr, offset(), v, state->rmw});
    }
    void store_zp(BYTE addr, BYTE v)
    {
        state->mem[addr] = v;
        // The separate kind lets a test tell a direct zero-page store from one through the table,
        // even though both change the same byte.
        state->log.push_back({'Z', addr, offset(), v, state->rmw});
    }
    // Zero-page and stack reads are not logged. The reference model reads those bytes through m(),
    // which does not log either, so the two logs stay comparable.
    BYTE zp(BYTE addr) { return state->mem[addr]; }
    BYTE stack_read(BYTE sp) { return state->mem[0x100 + sp]; }
    void stack_write(BYTE sp, BYTE v)
    {
        state->mem[0x100 + sp] = v;
        // Goes to the list of pushes and not to the access log, so a log comparison does not
        // include stack writes.
        state->pushes.push_back({sp, v});
    }

    // With the window on, a PC below $FFFD is fetched straight from the array; from $FFFD upwards
    // the fetch goes through fetch_read. A null base with limit -1 sends every PC that way. The
    // limit has to agree with the one check_case passes to the reference.
    BYTE *bank_base() { return state->window ? state->mem.data() : nullptr; }
    int32_t bank_limit() { return state->window ? 0xfffd : -1; }
    // Only records the call. The flat memory needs no window per page, but the tests count how
    // often one is asked for and for which PC.
    void compute_window(uint32_t pc) { state->windows.push_back(pc); }
    void publish_pc(uint32_t) {}

    bool brk_trap() { return state->brk_trap ? state->brk_trap() : false; }
    bool jam() { return state->jam ? state->jam() : false; }
    void reset()
    {
        // The request is acknowledged here, in the environment; the interpreter itself then loads
        // the PC from the vector at $FFFC. The clock restarts at 6, so cycles cannot be measured
        // across a reset.
        interrupt_ack_reset(&state->status);
        state->resets++;
        state->clock = 6;
    }
    const cpu_monitor_hooks_t &monitor() { return state->monitor; }
    // Never reports a byte, in line with has_so_input being false. DriveEnv hides this and
    // v_cleared() with its own versions.
    bool so_sample() { return false; }
    void v_cleared() {}
};

// Runs until `fetches` instructions have been fetched and the next fetch
// is due (or a condition holds there).
struct StepStop {
    // Chooses the place where the run is asked to stop: at a due fetch, not at the top of a pass.
    // Alarms and interrupts due at that point have been served by then.
    static constexpr bool check_pass = false;
    static constexpr bool check_fetch = true;
    int fetches;
    std::function<bool(uint32_t)> until;
    bool before_pass() { return false; }
    bool before_fetch(uint32_t pc)
    {
        // Tested before the count, so arriving at the wanted PC ends the run without using up a
        // fetch.
        if (until && until(pc)) {
            return true;
        }
        // With fetches = 1 the first call returns false and leaves 0, the second returns true.
        // With 0 the first call already stops, so run(0) serves pending requests without executing
        // an instruction.
        return fetches-- <= 0;
    }
};

// Continues from the registers and the clock in state, so consecutive calls carry on where the
// last one stopped. The count is an upper bound when a condition is given.
template <bool HighFirst = true>
void run(int instructions, std::function<bool(uint32_t)> until = nullptr)
{
    TestEnv<HighFirst> env;
    StepStop stop{instructions, std::move(until)};
    cpu6502_run(env, stop);
}

class EnvFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // The object has to exist before the calls below, which store pointers into it.
        env_state = std::make_unique<EnvState>();
        state = env_state.get();
        // Gives the interrupt status the addresses of the opcode info and the clock, so later
        // changes to either are seen without passing them again.
        interrupt_cpu_status_init(&state->status, 16, &state->info, &state->clock);
        alarm_context_init(&state->alarms, "Test");
    }
    void TearDown() override
    {
        // The name is a heap block held by the context, and nothing else in the fixture releases
        // it.
        free(state->alarms.name);
        state = nullptr;
    }

    // One instruction from the registers in state->regs, started at clock.
    void step(clk_t clock = 1000)
    {
        // Clock and start are set to the same value so that logged offsets count from the first
        // cycle of the instruction. Registers, memory and pending interrupts are left alone.
        state->clock = clock;
        state->start = clock;
        state->log.clear();
        state->pushes.clear();
        // The run ends when the next fetch is due. An interrupt that may be taken at the end of
        // the instruction is therefore entered within this call, and its 7 cycles are counted too.
        run(1);
    }

    // Addresses wrap at $FFFF. Only the interpreter's memory is written; tests that compare with
    // the reference use poke(), which writes both.
    void load(uint32_t addr, std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            state->mem[addr++ & 0xffff] = static_cast<BYTE>(b);
        }
    }

    std::unique_ptr<EnvState> env_state;
};

// ---------------------------------------------------------------------------
// The reference: an NMOS 6502 written from the opcode matrix and the timing
// rules, independently of the interpreter.

// The opcode matrix, row by row (shared with the drive's tests).
using Mode = cpu6502_matrix_mode;
using Op = cpu6502_matrix_op;

const std::array<Op, 256> &opcodes() { return cpu6502_matrix_opcodes(); }

bool is_one_of(const std::string &name, std::initializer_list<const char *> names)
{
    return cpu6502_matrix_is_one_of(name, names);
}

// Holds the registers with one bool per flag, and works on a memory of its own through mem. The
// caller sets the registers, calls step() and compares the outcome with the interpreter. adc() and
// sbc() need no memory, so they also work on a Ref whose mem is null.
struct Ref {
    std::array<BYTE, 0x10000> *mem = nullptr;
    uint16_t pc = 0;
    BYTE a = 0, x = 0, y = 0, s = 0;
    bool n = false, v = false, z = false, c = false;
    bool d = false, i = false, b = false, u = false;
    // Built the way the interpreter builds its own: the opcode plus OPINFO flags.
    uint32_t info = 0;
    int cycles = 0;
    std::vector<Access> log;
    std::vector<Push> pushes;

    // An access that is not logged. The address wraps, so an operand at pc + 2 with PC at $FFFF
    // comes from $0001.
    BYTE &m(uint32_t addr) { return (*mem)[addr & 0xffff]; }

    BYTE status() const
    {
        // Bit 5 reads as 1 whatever u holds, so the two models are compared without regard to the
        // stored bit.
        return static_cast<BYTE>(n << 7 | v << 6 | 1 << 5 | b << 4 | d << 3 | i << 2 | z << 1 | c);
    }
    void set_status(BYTE p)
    {
        n = p & 0x80;
        v = p & 0x40;
        u = p & 0x20;
        b = p & 0x10;
        d = p & 0x08;
        i = p & 0x04;
        z = p & 0x02;
        c = p & 0x01;
    }
    void nz(BYTE value)
    {
        n = value & 0x80;
        z = value == 0;
    }

    // The offset is the cycle at which the interpreter is expected to make the access. It is given
    // by the caller and not worked out from cycles.
    BYTE rd(uint32_t addr, int at)
    {
        const BYTE value = m(addr);
        log.push_back({'R', addr, at, value, 0});
        return value;
    }
    void wr(char kind, uint32_t addr, int at, BYTE value, int rmw)
    {
        // The memory changes before the entry is made, and the address in the log is the one
        // passed in, without wrapping.
        m(addr) = value;
        log.push_back({kind, addr, at, value, rmw});
    }
    void push(BYTE value)
    {
        m(0x100 + s) = value;
        pushes.push_back({s, value});
        // s is a byte: it wraps from $00 to $FF, which keeps the stack in page 1.
        s--;
    }
    BYTE pull()
    {
        // The pointer moves first and wraps from $FF to $00, so a pull at SP = $FF reads $0100.
        s++;
        return m(0x100 + s);
    }

    void adc(BYTE mv)
    {
        const int carry = c;
        if (!d) {
            const int sum = a + mv + carry;
            // The sum of the signed values shows the overflow: $7F + $01 is 128, outside -128 to
            // 127, and sets V. The unsigned sum above gives C and the result.
            const int ssum = static_cast<int8_t>(a) + static_cast<int8_t>(mv) + carry;
            v = ssum < -128 || ssum > 127;
            c = sum > 0xff;
            a = static_cast<BYTE>(sum);
            nz(a);
            return;
        }
        // The two sequences of the NMOS chip: one for A and C, one for N and V.
        int al = (a & 0x0f) + (mv & 0x0f) + carry;
        // Corrects the low digit and carries at most one into the high digit: 9 + 1 is $0A and
        // becomes $10.
        if (al >= 0x0a) {
            al = ((al + 0x06) & 0x0f) + 0x10;
        }
        int sum = (a & 0xf0) + (mv & 0xf0) + al;
        // Corrects the high digit. $99 + $01 has $90 + $00 + $10 = $A0 here, which becomes $100: A
        // is $00 and C is set.
        if (sum >= 0xa0) {
            sum += 0x60;
        }
        // N and V come from the sum after the low digit has been corrected but before the high one
        // is. For $99 + $01 that is -112 + 16 = -96, so N is set and V is clear.
        const int ssum = static_cast<int8_t>(a & 0xf0) + static_cast<int8_t>(mv & 0xf0) + al;
        n = ssum & 0x80;
        v = ssum < -128 || ssum > 127;
        // Z follows the plain binary sum. $99 + $01 gives $9A, so Z stays clear although A ends up
        // as $00.
        z = ((a + mv + carry) & 0xff) == 0;
        c = sum >= 0x100;
        a = static_cast<BYTE>(sum);
    }
    void sbc(BYTE mv)
    {
        // C is the inverted borrow: a set carry subtracts nothing extra.
        const int borrow = c ? 0 : 1;
        const int diff = a - mv - borrow;
        const int sdiff = static_cast<int8_t>(a) - static_cast<int8_t>(mv) - borrow;
        const BYTE old_a = a;
        // All four flags come from the binary difference, in decimal mode as well. Only the
        // accumulator differs between the modes, so the decimal part below leaves the flags alone.
        v = sdiff < -128 || sdiff > 127;
        c = diff >= 0;
        nz(static_cast<BYTE>(diff));
        if (!d) {
            a = static_cast<BYTE>(diff);
            return;
        }
        // Works digit by digit. For $10 - $01 without borrow the low digit is -1, which becomes 9
        // - 16 = -7; then $10 - 7 gives $09.
        int al = (old_a & 0x0f) - (mv & 0x0f) - borrow;
        if (al < 0) {
            al = ((al - 0x06) & 0x0f) - 0x10;
        }
        int r = (old_a & 0xf0) - (mv & 0xf0) + al;
        // A borrow out of the high digit skips the six unused digit values. $00 - $01 arrives here
        // as -7 and becomes -103, which is $99 as a byte.
        if (r < 0) {
            r -= 0x60;
        }
        a = static_cast<BYTE>(r);
    }
    void cmp(BYTE reg, BYTE mv)
    {
        // C means that there was no borrow, so it is also set when both are equal. V and the
        // register are left as they are.
        c = reg >= mv;
        nz(static_cast<BYTE>(reg - mv));
    }

    // The value a read-modify-write mnemonic writes back (registers updated).
    BYTE modify(const std::string &name, BYTE mv)
    {
        // The first chain changes the byte, the second combines the new byte with A for the
        // undocumented mnemonics. The order matters for RRA, whose addition uses the carry that
        // the rotation has just shifted out; ISB subtracts with the carry from before, since the
        // increment does not touch it.
        if (name == "ASL" || name == "SLO") {
            c = mv & 0x80;
            mv = static_cast<BYTE>(mv << 1);
        } else if (name == "LSR" || name == "SRE") {
            c = mv & 1;
            mv >>= 1;
        } else if (name == "ROL" || name == "RLA") {
            // The old carry has to be saved before C takes the bit shifted out, as it is the bit
            // that moves in.
            const bool old = c;
            c = mv & 0x80;
            mv = static_cast<BYTE>(mv << 1 | old);
        } else if (name == "ROR" || name == "RRA") {
            const bool old = c;
            c = mv & 1;
            mv = static_cast<BYTE>(mv >> 1 | old << 7);
        } else if (name == "INC" || name == "ISB") {
            mv++;
        } else if (name == "DEC" || name == "DCP") {
            mv--;
        }
        if (name == "SLO") {
            a |= mv;
            nz(a);
        } else if (name == "RLA") {
            a &= mv;
            nz(a);
        } else if (name == "SRE") {
            a ^= mv;
            nz(a);
        } else if (name == "RRA") {
            adc(mv);
        } else if (name == "ISB") {
            sbc(mv);
        } else if (name == "DCP") {
            cmp(a, mv);
        } else {
            // The plain shifts, INC and DEC set N and Z from the stored byte. The combined ones
            // above have set theirs from A or from the comparison.
            nz(mv);
        }
        return mv;
    }

    // Read-class mnemonics.
    void apply(const std::string &name, BYTE mv)
    {
        // The less usual ones: LAS loads S along with A and X. ANC copies N to C. SBX subtracts
        // from A & X without a borrow and ignores decimal mode: with A = $F0, X = $3F and operand
        // $10, $30 - $10 leaves X = $20 with C set. ANE and LXA or A with $EE first, so LXA #$0F
        // with A = 0 gives $0E.
        if (name == "ORA") { a |= mv; nz(a); }
        else if (name == "AND") { a &= mv; nz(a); }
        else if (name == "EOR") { a ^= mv; nz(a); }
        else if (name == "ADC") adc(mv);
        else if (name == "SBC" || name == "USBC") sbc(mv);
        else if (name == "CMP") cmp(a, mv);
        else if (name == "CPX") cmp(x, mv);
        else if (name == "CPY") cmp(y, mv);
        else if (name == "BIT") { n = mv & 0x80; v = mv & 0x40; z = (a & mv) == 0; }
        else if (name == "LDA") { a = mv; nz(a); }
        else if (name == "LDX") { x = mv; nz(x); }
        else if (name == "LDY") { y = mv; nz(y); }
        else if (name == "LAX") { a = x = mv; nz(a); }
        else if (name == "LAS") { a = x = s = mv & s; nz(a); }
        else if (name == "ANC") { a &= mv; nz(a); c = n; }
        else if (name == "ASR") { a &= mv; c = a & 1; a >>= 1; nz(a); }
        else if (name == "ANE") { a = (a | 0xee) & x & mv; nz(a); }
        else if (name == "LXA") { a = x = (a | 0xee) & mv; nz(a); }
        else if (name == "SBX") { const BYTE ax = a & x; c = ax >= mv; x = ax - mv; nz(x); }
        else if (name == "ARR") arr(mv);
        else if (name == "NOOP") {}
        else ADD_FAILURE() << "read " << name;
    }
    void arr(BYTE mv)
    {
        // t is the value before the rotation and is needed again in decimal mode, where the
        // corrections depend on its digits and not on those of the rotated value.
        const BYTE t = a & mv;
        BYTE r = static_cast<BYTE>(t >> 1 | c << 7);
        if (!d) {
            // Here C is bit 6 of the result and V is bit 6 differing from bit 5. With A = $C0,
            // operand $FF and C set, the result is $E0: N and C are set, V is clear.
            nz(r);
            c = r & 0x40;
            v = ((r >> 6) & 1) != ((r >> 5) & 1);
            a = r;
            return;
        }
        // N is the old carry, which the rotation moved into bit 7, so this has to come before C is
        // overwritten. Z and V likewise use the result before any correction.
        n = c;
        z = r == 0;
        v = ((t ^ r) & 0x40) != 0;
        const int lo = t & 0x0f;
        const int hi = t >> 4;
        // True for digits from 5 up. With A = $59, operand $FF and C set, r is $AC; the low digit
        // 9 turns it into $A2.
        if (lo + (lo & 1) > 5) {
            r = static_cast<BYTE>((r & 0xf0) | ((r + 6) & 0x0f));
        }
        // The high digit is tested the same way. In the example it is 5, so C is set and $A2 + $60
        // leaves $02 in the byte.
        c = hi + (hi & 1) > 5;
        if (c) {
            r = static_cast<BYTE>(r + 0x60);
        }
        a = r;
    }

    void branch(bool taken, BYTE offset)
    {
        // The offset counts from the instruction after the branch, and page crossing is judged
        // from there too, not from the address of the branch itself.
        const uint16_t next = static_cast<uint16_t>(pc + 2);
        if (!taken) {
            pc = next;
            cycles = 2;
            return;
        }
        // The offset is signed and the sum wraps at 16 bits: a branch at $FFF0 with offset $20
        // goes to $0012.
        const uint16_t target = static_cast<uint16_t>(next + static_cast<int8_t>(offset));
        if ((target >> 8) == (next >> 8)) {
            cycles = 3;
            // Only a taken branch within its page sets the flag. The interrupt tests show the
            // effect: a line is then accepted one cycle later than usual. A branch to another page
            // takes 4 cycles and has no such delay.
            info |= OPINFO_TAKEN_BRANCH;
        } else {
            cycles = 4;
        }
        pc = target;
    }

    // One instruction; `limit` is the fetch window's limit (flat memory).
    void step(int32_t limit)
    {
        log.clear();
        pushes.clear();
        // All three bytes are taken before anything executes, so an instruction that stores over
        // its own operands still uses the old ones.
        const BYTE op = m(pc);
        const BYTE b1 = m(pc + 1u);
        const BYTE b2 = m(pc + 2u);
        // Outside the window three fetches are expected at the start clock, even for a one-byte
        // instruction. Their addresses are logged without wrapping, so PC = $FFFF gives $FFFF,
        // $10000 and $10001.
        if (static_cast<int32_t>(pc) >= limit) {
            for (uint32_t k = 0; k < 3; k++) {
                log.push_back({'F', pc + k, 0, m(pc + k), 0});
            }
        }
        // Assigned and not or-ed, which drops the flags of the instruction before.
        info = op;
        const Op &o = opcodes()[op];
        const std::string &name = o.name;
        // Computed for every instruction but only meaningful for the three-byte ones.
        const uint16_t abs = static_cast<uint16_t>(b1 | b2 << 8);

        // The length serves to find the next instruction. BRK counts as one byte here, but it
        // builds its own return address and does not use next.
        int length = 1;
        switch (o.mode) {
        case Mode::Imp: case Mode::Acc: length = 1; break;
        case Mode::Abs: case Mode::Abx: case Mode::Aby: case Mode::Ind: length = 3; break;
        default: length = 2; break;
        }
        const uint16_t next = static_cast<uint16_t>(pc + length);

        // Effective address, the un-carried one and whether a page is crossed.
        uint32_t ea = 0, unc = 0;
        bool crossed = false;
        // Sets the final address and the one with the carry into the high byte left out. Base
        // $12FF with index 1 gives ea = $1300 and unc = $1200. Going past $FFFF counts as a
        // crossing as well: $FFFF with index 2 gives ea = $0001 and unc = $FF01.
        auto indexed = [&](uint32_t base, BYTE index) {
            const uint32_t sum = base + index;
            ea = sum & 0xffff;
            crossed = (sum >> 8) != (base >> 8);
            unc = (base & 0xff00) | (sum & 0xff);
        };
        // Indexed zero-page addresses stay in page 0: $FE plus 3 is $01.
        switch (o.mode) {
        case Mode::Zp: ea = b1; break;
        case Mode::Zpx: ea = (b1 + x) & 0xff; break;
        case Mode::Zpy: ea = (b1 + y) & 0xff; break;
        case Mode::Abs: ea = abs; break;
        case Mode::Abx: indexed(abs, x); break;
        case Mode::Aby: indexed(abs, y); break;
        case Mode::Izx: {
            // The casts keep both pointer bytes in page 0, so a pointer at $FF has its high byte
            // at $00.
            const BYTE ptr = static_cast<BYTE>(b1 + x);
            ea = m(ptr) | m(static_cast<BYTE>(ptr + 1)) << 8;
            break;
        }
        case Mode::Izy: indexed(m(b1) | m(static_cast<BYTE>(b1 + 1)) << 8, y); break;
        default: break;
        }

        const bool store_class = is_one_of(name, {"STA", "STX", "STY", "SAX", "SHA", "SHX", "SHY", "SHS"});
        // The accumulator forms touch no memory and are handled with the register instructions at
        // the end.
        const bool rmw_class = o.mode != Mode::Acc &&
            is_one_of(name, {"ASL", "LSR", "ROL", "ROR", "INC", "DEC", "SLO", "RLA", "SRE", "RRA", "DCP", "ISB"});
        // The mode decides this and not the name, so NOOP with an operand makes the same reads and
        // takes the same time as a load. JMP and JSR have to be excluded as their operand is a
        // target.
        const bool read_class = o.mode != Mode::Imp && o.mode != Mode::Acc && o.mode != Mode::Rel &&
            !store_class && !rmw_class && !is_one_of(name, {"JMP", "JSR"});

        if (read_class) {
            BYTE mv = 0;  // zero-page operands come from RAM, untimed
            switch (o.mode) {
            case Mode::Imm: mv = b1; cycles = 2; break;
            case Mode::Zp: mv = m(ea); cycles = 3; break;
            case Mode::Zpx: case Mode::Zpy: mv = m(ea); cycles = 4; break;
            case Mode::Abs: mv = rd(ea, 3); cycles = 4; break;
            case Mode::Abx: case Mode::Aby:
                // The first read goes to the address without the carry and the proper one follows
                // a cycle later. For LDA $12FF,X with X = 1 that is $1200 at 3 and $1300 at 4, in
                // 5 cycles instead of 4.
                if (crossed) { rd(unc, 3); mv = rd(ea, 4); cycles = 5; }
                else { mv = rd(ea, 3); cycles = 4; }
                break;
            // The logged offset is the interpreter's, not a position derived from the cycle count:
            // the read is expected 2 cycles in although the instruction takes 6.
            case Mode::Izx: mv = rd(ea, 2); cycles = 6; break;
            case Mode::Izy:
                if (crossed) { rd(unc, 2); mv = rd(ea, 3); cycles = 6; }
                else { mv = rd(ea, 2); cycles = 5; }
                break;
            default: ADD_FAILURE(); break;
            }
            // Runs after the reads, since the index registers it may change are part of the
            // address.
            apply(name, mv);
            pc = next;
            return;
        }

        if (store_class) {
            // To be called exactly once per store and only when ea is known, because the SHS case
            // also changes s.
            auto value = [&]() -> BYTE {
                // The high byte after indexing, plus one. SHA $12FF,Y with Y = 1 and A = X = $FF
                // stores at $1300, so the value is $FF & $14 = $14.
                const BYTE h1 = static_cast<BYTE>((ea >> 8) + 1);
                if (name == "STA") return a;
                if (name == "STX") return x;
                if (name == "STY") return y;
                if (name == "SAX") return a & x;
                if (name == "SHA") return a & x & h1;
                if (name == "SHX") return x & h1;
                if (name == "SHY") return y & h1;
                s = a & x;  // SHS
                return s & h1;
            };
            switch (o.mode) {
            case Mode::Zp: cycles = 3; wr('Z', ea, 3, value(), 0); break;
            case Mode::Zpx: cycles = 4; wr('Z', ea, 4, value(), 0); break;
            // SAX goes through the store table here while STX is written directly. In the other
            // zero-page modes all stores of this class are direct.
            case Mode::Zpy: cycles = 4; wr(name == "SAX" ? 'W' : 'Z', ea, 4, value(), 0); break;
            case Mode::Abs: cycles = 4; wr('W', ea, 4, value(), 0); break;
            case Mode::Abx: case Mode::Aby: {
                cycles = 5;
                // Indexed stores make this read whether or not a page is crossed, so they take 5
                // cycles in both cases. With X = 0 the read hits the very address that is stored
                // to next.
                rd(unc, 3);
                const BYTE vv = value();
                wr('W', ea, 5, vv, 0);
                break;
            }
            case Mode::Izx: cycles = 6; wr('W', ea, 6, value(), 0); break;
            case Mode::Izy: {
                cycles = 6;
                // The same extra read as for absolute indexing, but expected at offset 5, right
                // before the store.
                rd(unc, 5);
                const BYTE vv = value();
                wr('W', ea, 6, vv, 0);
                break;
            }
            default: ADD_FAILURE(); break;
            }
            pc = next;
            return;
        }

        if (rmw_class) {
            switch (o.mode) {
            // The old value comes from RAM without a logged read, yet the store goes through the
            // table with the flag set, unlike a plain zero-page store.
            case Mode::Zp: cycles = 5; wr('W', ea, 5, modify(name, m(ea)), 1); break;
            case Mode::Zpx:
                cycles = 6;
                // DEC and DCP are the two that read through the timed function in this mode; the
                // others take the byte from RAM.
                if (name == "DEC" || name == "DCP") {
                    const BYTE old = rd(ea, 2);
                    wr('W', ea, 6, modify(name, old), 1);
                } else {
                    wr('W', ea, 6, modify(name, m(ea)), 1);
                }
                break;
            case Mode::Abs: {
                cycles = 6;
                // One read and one store are expected. The first of the chip's two write cycles,
                // with the unchanged value, does not appear in the log; the flag on the store
                // stands for it.
                const BYTE old = rd(ea, 3);
                wr('W', ea, 6, modify(name, old), 1);
                break;
            }
            case Mode::Abx: case Mode::Aby: {
                cycles = 7;
                // As with indexed stores, the read without the carry takes place even if no page
                // is crossed, so the time is 7 cycles either way.
                rd(unc, 3);
                const BYTE old = rd(ea, 4);
                wr('W', ea, 7, modify(name, old), 1);
                break;
            }
            case Mode::Izx: {
                cycles = 8;
                const BYTE old = rd(ea, 2);
                wr('W', ea, 8, modify(name, old), 1);
                break;
            }
            case Mode::Izy: {
                cycles = 8;
                // The three accesses are the read without the carry at 5, the proper read at 6 and
                // the store at 8.
                rd(unc, 5);
                const BYTE old = rd(ea, 6);
                wr('W', ea, 8, modify(name, old), 1);
                break;
            }
            default: ADD_FAILURE(); break;
            }
            pc = next;
            return;
        }

        // Two cycles hold for the register and flag instructions; the branches below that differ
        // set their own count.
        cycles = 2;
        if (name == "BRK") {
            cycles = 7;
            // The return address skips the byte after the opcode: BRK at $0400 pushes $0402.
            const uint16_t ret = static_cast<uint16_t>(pc + 2);
            b = true;
            push(ret >> 8);
            push(ret & 0xff);
            push(status());
            i = true;
            // High byte first, both at offset 7. This is the order of the HighFirst = true
            // environment, the one step() runs with.
            const BYTE hi = rd(0xffff, 7);
            const BYTE lo = rd(0xfffe, 7);
            pc = static_cast<uint16_t>(lo | hi << 8);
        } else if (name == "JSR") {
            cycles = 6;
            // Points to the last byte of the JSR, not to the instruction after it. RTS makes up
            // for that by adding 1.
            const uint16_t ret = static_cast<uint16_t>(pc + 2);
            push(ret >> 8);
            push(ret & 0xff);
            pc = abs;
        } else if (name == "RTS") {
            cycles = 6;
            const BYTE lo = pull();
            const BYTE hi = pull();
            pc = static_cast<uint16_t>((lo | hi << 8) + 1);
        } else if (name == "RTI") {
            cycles = 6;
            set_status(pull());
            const BYTE lo = pull();
            const BYTE hi = pull();
            pc = static_cast<uint16_t>(lo | hi << 8);
        } else if (name == "JMP" && o.mode == Mode::Abs) {
            cycles = 3;
            pc = abs;
        } else if (name == "JMP") {
            cycles = 5;
            const BYTE lo = rd(abs, 3);
            // The high byte is read from the same page: JMP ($12FF) takes it from $1200 and not
            // from $1300. Both reads are expected at offset 3.
            const BYTE hi = rd((abs & 0xff00) | ((abs + 1) & 0xff), 3);
            pc = static_cast<uint16_t>(lo | hi << 8);
        } else if (name == "PHA") {
            cycles = 3;
            push(a);
            pc = next;
        } else if (name == "PHP") {
            cycles = 3;
            // B and bit 5 are set in the pushed byte whatever the registers hold, and b itself
            // does not change.
            push(status() | 0x30);
            pc = next;
        } else if (name == "PLA") {
            cycles = 4;
            a = pull();
            nz(a);
            pc = next;
        } else if (name == "PLP") {
            cycles = 4;
            const bool old_i = i;
            set_status(pull());
            if (!old_i && i) info |= OPINFO_I_SET;
            if (old_i && !i) info |= OPINFO_I_CLEARED;
            pc = next;
        } else if (o.mode == Mode::Rel) {
            bool taken = false;
            if (name == "BPL") taken = !n;
            else if (name == "BMI") taken = n;
            else if (name == "BVC") taken = !v;
            else if (name == "BVS") taken = v;
            else if (name == "BCC") taken = !c;
            else if (name == "BCS") taken = c;
            else if (name == "BNE") taken = !z;
            else if (name == "BEQ") taken = z;
            branch(taken, b1);
        } else {
            pc = next;
            if (name == "ASL") { c = a & 0x80; a <<= 1; nz(a); }
            else if (name == "LSR") { c = a & 1; a >>= 1; nz(a); }
            else if (name == "ROL") { const bool old = c; c = a & 0x80; a = static_cast<BYTE>(a << 1 | old); nz(a); }
            else if (name == "ROR") { const bool old = c; c = a & 1; a = static_cast<BYTE>(a >> 1 | old << 7); nz(a); }
            else if (name == "CLC") c = false;
            else if (name == "SEC") c = true;
            else if (name == "CLI") { if (i) info |= OPINFO_I_CLEARED; i = false; }
            else if (name == "SEI") { if (!i) info |= OPINFO_I_SET; i = true; }
            else if (name == "CLV") v = false;
            else if (name == "CLD") d = false;
            else if (name == "SED") d = true;
            else if (name == "DEY") { y--; nz(y); }
            else if (name == "DEX") { x--; nz(x); }
            else if (name == "INY") { y++; nz(y); }
            else if (name == "INX") { x++; nz(x); }
            else if (name == "TXA") { a = x; nz(a); }
            else if (name == "TYA") { a = y; nz(a); }
            else if (name == "TAX") { x = a; nz(x); }
            else if (name == "TAY") { y = a; nz(y); }
            else if (name == "TSX") { x = s; nz(x); }
            else if (name == "TXS") s = x;
            else if (name == "NOP" || name == "NOOP") {}
            else ADD_FAILURE() << "implied " << name;
        }
    }
};

// ---------------------------------------------------------------------------
// The opcode sweep.

class Cpu6502Test : public EnvFixture {
protected:
    Ref ref;
    // The reference's own memory. It starts as a copy of the interpreter's and must receive the
    // same writes, otherwise the comparison after each opcode fails.
    std::array<BYTE, 0x10000> ref_mem{};
    // The fixed seed makes each run test the same cases, so a failure can be repeated.
    std::mt19937 rng{12345};

    int pick(std::initializer_list<int> edges)
    {
        // Edges most of the time, otherwise any byte or word.
        std::uniform_int_distribution<int> which(0, static_cast<int>(edges.size()) + 1);
        // The range has two values more than there are edges, and those two give a random word.
        // With nine edges that is 2 cases in 11. Callers that need a byte cut the word down
        // themselves.
        const int k = which(rng);
        if (k < static_cast<int>(edges.size())) {
            return edges.begin()[k];
        }
        return static_cast<int>(rng() & 0xffff);
    }
    void poke(uint32_t addr, int value)
    {
        state->mem[addr & 0xffff] = static_cast<BYTE>(value);
        ref_mem[addr & 0xffff] = static_cast<BYTE>(value);
    }

    // Sets up one random edge case for the opcode and compares both models.
    void check_case(int opcode, bool window)
    {
        const Op &o = opcodes()[opcode];
        // $FFFC is the last PC inside the fetch window and $FFFD the first outside; at $FFFE and
        // $FFFF the operands wrap to page 0. $10F0 and $10FD let branches cross a page.
        const uint16_t pc = static_cast<uint16_t>(
            pick({0x0400, 0x10f0, 0x10fd, 0x7ffe, 0xfffc, 0xfffd, 0xfffe, 0xffff, 0x0080}));
        int op1 = 0, op2 = 0;
        switch (o.mode) {
        case Mode::Zp: case Mode::Zpx: case Mode::Zpy: case Mode::Izx: case Mode::Izy:
            op1 = pick({0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff});
            break;
        case Mode::Rel:
            op1 = pick({0x00, 0x01, 0x7f, 0x80, 0xfe, 0xf0, 0x0c});
            break;
        case Mode::Abs: case Mode::Abx: case Mode::Aby: case Mode::Ind: {
            // Low bytes of $FF cross a page with nearly any index, and the bases at the top of
            // memory wrap to page 0.
            const int addr = pick({0x0000, 0x00ff, 0x01ff, 0x12ff, 0x1280, 0xff80, 0xfffe, 0xffff, 0x30ff});
            op1 = addr & 0xff;
            op2 = (addr >> 8) & 0xff;
            break;
        }
        default:
            op1 = pick({0x00, 0x01, 0x7f, 0x80, 0xff, 0x0f, 0xf0, 0x55});
            break;
        }
        const BYTE a = static_cast<BYTE>(pick({0x00, 0x01, 0x7f, 0x80, 0xff, 0x09, 0x99, 0x50}));
        const BYTE x = static_cast<BYTE>(pick({0x00, 0x01, 0x7f, 0x80, 0xff, 0x02}));
        const BYTE y = static_cast<BYTE>(pick({0x00, 0x01, 0x7f, 0x80, 0xff, 0x02}));
        const BYTE sp = static_cast<BYTE>(pick({0x00, 0x01, 0xfe, 0xff, 0x80}));
        // Fully random, so the D flag varies and the arithmetic instructions are tested in both
        // modes.
        const BYTE status = static_cast<BYTE>(rng());

        // Pointers and operands where the instruction will look.
        if (o.mode == Mode::Izx || o.mode == Mode::Izy) {
            // Both pointer bytes are placed with wrapping in page 0, matching how the instruction
            // reads them.
            const BYTE zp = static_cast<BYTE>(o.mode == Mode::Izx ? op1 + x : op1);
            const int ptr = pick({0x12ff, 0xffff, 0x0000, 0x00ff, 0x1280, 0xfff0});
            poke(zp, ptr & 0xff);
            poke(static_cast<BYTE>(zp + 1), ptr >> 8);
        }
        const int value = pick({0x00, 0x01, 0x7f, 0x80, 0xff, 0x09, 0x99, 0x0f, 0x40});
        switch (o.mode) {
        case Mode::Zp: poke(op1, value); break;
        case Mode::Zpx: poke((op1 + x) & 0xff, value); break;
        case Mode::Zpy: poke((op1 + y) & 0xff, value); break;
        case Mode::Abs: poke(op1 | op2 << 8, value); break;
        case Mode::Abx: poke((op1 | op2 << 8) + x, value); break;
        case Mode::Aby: poke((op1 | op2 << 8) + y, value); break;
        default: break;
        }
        poke(0x100 + ((sp + 1) & 0xff), value);  // what a pull takes
        // Written after the operands, pointers and stack byte, which may fall on the same
        // addresses. This way the opcode under test is what gets executed, and an overwritten
        // operand is the same for both models.
        poke(pc, opcode);
        poke(pc + 1u, op1);
        poke(pc + 2u, op2);

        state->window = window;
        state->regs = {pc, a, x, y, sp, 0, 0, 0};
        // The flags are set through this function and read back through cpu_status_byte(), because
        // the p field alone does not hold the whole status.
        cpu_regs_set_status(state->regs, status);
        state->rmw = 0;
        ref.mem = &ref_mem;
        ref.pc = pc;
        ref.a = a;
        ref.x = x;
        ref.y = y;
        ref.s = sp;
        ref.set_status(status);

        step(5000);
        // The same limit as bank_limit() in TestEnv. With different values the models would
        // disagree about which fetches are logged.
        ref.step(window ? 0xfffd : -1);

        char what[96];
        snprintf(what, sizeof what, "opcode $%02X %s at $%04X A=%02X X=%02X Y=%02X S=%02X P=%02X",
                 opcode, o.name.c_str(), pc, a, x, y, sp, status);
        const cpu_regs_t &r = state->regs;
        ASSERT_EQ(r.pc, ref.pc) << what;
        ASSERT_EQ(r.a, ref.a) << what;
        ASSERT_EQ(r.x, ref.x) << what;
        ASSERT_EQ(r.y, ref.y) << what;
        ASSERT_EQ(r.sp, ref.s) << what;
        ASSERT_EQ(cpu_status_byte(r), ref.status()) << what;
        ASSERT_EQ(static_cast<int>(state->clock - 5000), ref.cycles) << what;
        ASSERT_EQ(state->info, ref.info) << what;
        // The flag has to be lowered again after the store, or later stores would be taken for
        // read-modify-write ones.
        ASSERT_EQ(state->rmw, 0) << what;
        // Comes after the registers and the cycle count, so a wrong result is reported in short
        // form before the logs are printed.
        ASSERT_EQ(state->log, ref.log) << what << "\n got:" << describe(state->log)
                                       << "\nwant:" << describe(ref.log);
        ASSERT_EQ(state->pushes, ref.pushes) << what;
    }

    void sweep(bool window, int cases)
    {
        for (int opcode = 0; opcode < 256; opcode++) {
            // JAM has no cycle count and calls a hook instead; JamCallsTheHookAndResetsOrContinues
            // covers it.
            if (opcodes()[opcode].name == "JAM") {
                continue;
            }
            for (size_t i = 0; i < state->mem.size(); i++) {
                state->mem[i] = static_cast<BYTE>(rng());
            }
            // Both sides start from the same random bytes. Within one opcode the memory is not
            // refilled, so each case also runs on what the earlier ones stored.
            ref_mem = state->mem;
            for (int k = 0; k < cases; k++) {
                check_case(opcode, window);
                // An ASSERT inside check_case only leaves that function, so the sweep has to look
                // for the failure itself.
                if (HasFatalFailure()) {
                    return;
                }
            }
            // Finds stores that went to the wrong place without being logged. It is done once per
            // opcode, as it compares the full 64 KB.
            ASSERT_TRUE(state->mem == ref_mem) << "memory differs after opcode " << opcode;
        }
    }
};

TEST_F(Cpu6502Test, EveryOpcodeMatchesTheReferenceOnEdgeOperands)
{
    sweep(true, 300);
}

TEST_F(Cpu6502Test, EveryOpcodeMatchesTheReferenceWithFetchesThroughReadFunctions)
{
    // With the window off every instruction is fetched through fetch_read, so each expected log
    // begins with three fetches.
    sweep(false, 60);
}

TEST_F(Cpu6502Test, OpcodeTableAgreesWithTheMatrixAndTheMeasuredCycles)
{
    for (int opcode = 0; opcode < 256; opcode++) {
        const cpu6502_opcode_t &entry = cpu6502_opcodes[opcode];
        const Op &o = opcodes()[opcode];
        EXPECT_EQ(entry.mnemonic, o.name) << opcode;
        // Two different enum types are compared by number, which is why their enumerators have to
        // be in the same order.
        EXPECT_EQ(static_cast<int>(entry.mode), static_cast<int>(o.mode)) << opcode;
        if (o.name == "JAM") {
            EXPECT_EQ(entry.cycles, 0);
            continue;
        }
        // No page crossing, branch not taken, BRK without a trap.
        load(0x0400, {opcode, 0x10, 0x20});
        // A pointer to $2000: with X and Y at 0 both indirect modes read there and no page is
        // crossed.
        state->mem[0x10] = 0x00;
        state->mem[0x11] = 0x20;
        state->regs = {0x0400, 0, 0, 0, 0xf0, 0, 0, 0};
        // Flags such that no branch is taken.
        cpu_regs_set_status(state->regs, is_one_of(o.name, {"BMI", "BVS", "BCS", "BEQ"}) ? 0x00 : 0xc3);
        step();
        // Compares the table with the time the interpreter really takes, so the check does not
        // depend on the reference model.
        EXPECT_EQ(static_cast<int>(state->clock - 1000), entry.cycles) << o.name << " " << opcode;
    }
}

TEST_F(Cpu6502Test, WriteCyclesTable)
{
    for (int opcode = 0; opcode < 256; opcode++) {
        const Op &o = opcodes()[opcode];
        int expected = 0;
        if (opcode == 0x00) {
            // The three pushes of BRK. The interrupt sequence is not an opcode and has no entry.
            expected = 3;
        } else if (opcode == 0x20 ||
                   (o.mode != Mode::Acc && is_one_of(o.name, {"ASL", "LSR", "ROL", "ROR", "INC", "DEC", "SLO",
                                                               "RLA", "SRE", "RRA", "DCP", "ISB"}))) {
            // JSR pushes two bytes. The read-modify-write instructions count two because the chip
            // writes the old value and then the new one, although the interpreter's log shows a
            // single store.
            expected = 2;
        } else if (opcode == 0x08 || opcode == 0x48 ||
                   is_one_of(o.name, {"STA", "STX", "STY", "SAX", "SHA", "SHX", "SHY", "SHS"})) {
            expected = 1;
        }
        EXPECT_EQ(cpu6502_write_cycles[opcode], expected) << opcode;
    }
}

// ---------------------------------------------------------------------------
// Decimal mode, exhaustively.

TEST_F(Cpu6502Test, DecimalAdcAndSbcForEveryOperandAndCarry)
{
    // ADC # and SBC # with 2 carries, 256 accumulators and 256 operands: 262144 instructions in
    // all.
    for (const int opcode : {0x69, 0xe9}) {
        for (int carry = 0; carry < 2; carry++) {
            for (int acc = 0; acc < 256; acc++) {
                for (int operand = 0; operand < 256; operand++) {
                    load(0x0400, {opcode, operand, 0});
                    state->regs = {0x0400, static_cast<BYTE>(acc), 0, 0, 0xff, 0, 0, 0};
                    // The carry flag is bit 0, so the loop variable can be or-ed in as it is.
                    cpu_regs_set_status(state->regs, static_cast<BYTE>(P_DECIMAL | carry));
                    step();
                    // A new object per case, so no flag is left over from the one before. It has
                    // no memory, which adc() and sbc() do not use.
                    Ref expect;
                    expect.a = static_cast<BYTE>(acc);
                    expect.d = true;
                    expect.c = carry;
                    if (opcode == 0x69) {
                        expect.adc(static_cast<BYTE>(operand));
                    } else {
                        expect.sbc(static_cast<BYTE>(operand));
                    }
                    const BYTE got = cpu_status_byte(state->regs);
                    const BYTE flags = P_SIGN | P_OVERFLOW | P_ZERO | P_CARRY;
                    // FAIL leaves the test at the first difference, so one wrong rule does not
                    // produce thousands of messages.
                    if (state->regs.a != expect.a || (got & flags) != (expect.status() & flags)) {
                        FAIL() << (opcode == 0x69 ? "ADC" : "SBC") << " A=" << acc << " M=" << operand
                               << " C=" << carry << ": A=" << int(state->regs.a) << " P=" << int(got)
                               << ", want A=" << int(expect.a) << " P=" << int(expect.status());
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Fixed cases.

struct Literal {
    const char *what;
    std::vector<int> code;  // at $0400
    cpu_regs_t regs;        // pc is set to $0400
    // Written after the code, so an entry could also replace a byte of it.
    std::vector<std::pair<uint32_t, BYTE>> memory;
    std::vector<Access> accesses;
    int cycles;
    BYTE a, x;
    // Only the flags in the mask are compared; a mask of 0 checks none.
    BYTE flags_mask, flags;
};

TEST_F(Cpu6502Test, EdgeCasesOfTheInstructionSet)
{
    const BYTE NVZC = P_SIGN | P_OVERFLOW | P_ZERO | P_CARRY;
    // The expected values are written out here and do not come from Ref, so a mistake made in both
    // models would still show in these cases. The registers are listed as PC, A, X, Y, SP and P,
    // followed by two more fields.
    const std::vector<Literal> cases = {
        {"LDA $12FF,X crossing", {0xbd, 0xff, 0x12}, {0, 0, 1, 0, 0xff, 0, 1, 1}, {{0x1300, 0x42}},
         {{'R', 0x1200, 3, 0, 0}, {'R', 0x1300, 4, 0x42, 0}}, 5, 0x42, 1, 0, 0},
        {"STA $12FF,X crossing", {0x9d, 0xff, 0x12}, {0, 0x5a, 1, 0, 0xff, 0, 1, 1}, {},
         {{'R', 0x1200, 3, 0, 0}, {'W', 0x1300, 5, 0x5a, 0}}, 5, 0x5a, 1, 0, 0},
        {"STA $12FF,X with X = 0", {0x9d, 0xff, 0x12}, {0, 0x5a, 0, 0, 0xff, 0, 1, 1}, {{0x12ff, 7}},
         {{'R', 0x12ff, 3, 7, 0}, {'W', 0x12ff, 5, 0x5a, 0}}, 5, 0x5a, 0, 0, 0},
        {"INC abs: one store", {0xee, 0x34, 0x12}, {0, 0, 0, 0, 0xff, 0, 1, 1}, {{0x1234, 0x7f}},
         {{'R', 0x1234, 3, 0x7f, 0}, {'W', 0x1234, 6, 0x80, 1}}, 6, 0, 0, P_SIGN | P_ZERO, P_SIGN},
        {"LDA ($FF),Y pointer from $FF and $00", {0xb1, 0xff}, {0, 0, 0, 2, 0xff, 0, 1, 1},
         {{0xff, 0x10}, {0x00, 0x20}, {0x2012, 0x99}}, {{'R', 0x2012, 2, 0x99, 0}}, 5, 0x99, 0, 0, 0},
        {"LDA ($FF),Y crossing", {0xb1, 0x40}, {0, 0, 0, 2, 0xff, 0, 1, 1},
         {{0x40, 0xff}, {0x41, 0x20}, {0x2101, 0x33}},
         {{'R', 0x2001, 2, 0, 0}, {'R', 0x2101, 3, 0x33, 0}}, 6, 0x33, 0, 0, 0},
        {"JMP ($12FF) wraps in its page", {0x6c, 0xff, 0x12}, {0, 0, 0, 0, 0xff, 0, 1, 1},
         {{0x12ff, 0x34}, {0x1200, 0x56}, {0x1300, 0x77}},
         {{'R', 0x12ff, 3, 0x34, 0}, {'R', 0x1200, 3, 0x56, 0}}, 5, 0, 0, 0, 0},
        {"LDA $FFFF,X with X = 2 reads $0001", {0xbd, 0xff, 0xff}, {0, 0, 2, 0, 0xff, 0, 1, 1},
         {{0x0001, 0x66}}, {{'R', 0xff01, 3, 0, 0}, {'R', 0x0001, 4, 0x66, 0}}, 5, 0x66, 2, 0, 0},
        {"ADC decimal $09 + $01", {0x69, 0x01}, {0, 0x09, 0, 0, 0xff, P_DECIMAL, 1, 1}, {}, {}, 2, 0x10, 0,
         P_CARRY, 0},
        {"ADC decimal $99 + $01: Z from the binary sum", {0x69, 0x01}, {0, 0x99, 0, 0, 0xff, P_DECIMAL, 1, 1},
         {}, {}, 2, 0x00, 0, P_CARRY | P_ZERO, P_CARRY},
        {"SBC decimal $10 - $01", {0xe9, 0x01}, {0, 0x10, 0, 0, 0xff, P_DECIMAL | P_CARRY, 1, 1}, {}, {}, 2,
         0x09, 0, P_CARRY, P_CARRY},
        {"ANE", {0x8b, 0xff}, {0, 0x00, 0xff, 0, 0xff, 0, 1, 1}, {}, {}, 2, 0xee, 0xff, 0, 0},
        {"LXA", {0xab, 0x0f}, {0, 0x00, 0x55, 0, 0xff, 0, 1, 1}, {}, {}, 2, 0x0e, 0x0e, 0, 0},
        {"SHA $12FF,Y stores A & X & (H + 1)", {0x9f, 0xff, 0x12}, {0, 0xff, 0xff, 1, 0xff, 0, 1, 1}, {},
         {{'R', 0x1200, 3, 0, 0}, {'W', 0x1300, 5, 0x14, 0}}, 5, 0xff, 0xff, 0, 0},
        {"SBX", {0xcb, 0x10}, {0, 0xf0, 0x3f, 0, 0xff, P_DECIMAL, 1, 1}, {}, {}, 2, 0xf0, 0x20, NVZC, P_CARRY},
        {"ARR decimal", {0x6b, 0xff}, {0, 0x59, 0, 0, 0xff, P_DECIMAL | P_CARRY, 1, 1}, {}, {}, 2, 0x02, 0,
         NVZC, P_SIGN | P_OVERFLOW | P_CARRY},
        {"ARR binary", {0x6b, 0xff}, {0, 0xc0, 0, 0, 0xff, P_CARRY, 1, 1}, {}, {}, 2, 0xe0, 0, NVZC,
         P_SIGN | P_CARRY},
        {"DEC zp,X reads through the page-0 function", {0xd6, 0x10}, {0, 0, 0x05, 0, 0xff, 0, 1, 1},
         {{0x15, 0x01}}, {{'R', 0x15, 2, 0x01, 0}, {'W', 0x15, 6, 0x00, 1}}, 6, 0, 5, P_ZERO, P_ZERO},
        {"SAX zp,Y through the store table", {0x97, 0xfe}, {0, 0x0f, 0x3c, 3, 0xff, 0, 1, 1}, {},
         {{'W', 0x01, 4, 0x0c, 0}}, 4, 0x0f, 0x3c, 0, 0},
        {"STX zp,Y direct", {0x96, 0xfe}, {0, 0x0f, 0x3c, 3, 0xff, 0, 1, 1}, {}, {{'Z', 0x01, 4, 0x3c, 0}}, 4,
         0x0f, 0x3c, 0, 0},
    };
    for (const Literal &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected logs rely on this: reads of addresses not listed in memory must give 0.
        state->mem.fill(0);
        std::vector<int> code = c.code;
        for (size_t i = 0; i < code.size(); i++) {
            state->mem[0x0400 + i] = static_cast<BYTE>(code[i]);
        }
        for (const auto &[addr, value] : c.memory) {
            state->mem[addr] = value;
        }
        state->regs = c.regs;
        // The table leaves the PC at 0, so it has to be set after the copy.
        state->regs.pc = 0x0400;
        step();
        EXPECT_EQ(state->log, c.accesses) << describe(state->log);
        EXPECT_EQ(static_cast<int>(state->clock - 1000), c.cycles);
        EXPECT_EQ(state->regs.a, c.a);
        EXPECT_EQ(state->regs.x, c.x);
        EXPECT_EQ(cpu_status_byte(state->regs) & c.flags_mask, c.flags);
    }
}

TEST_F(Cpu6502Test, BrkSetsBAndTheHandlerSeesItOnlyUntilAnInterrupt)
{
    // BRK at $0400 -> handler at $0600: PHP, then an IRQ-free RTI path.
    load(0xfffe, {0x00, 0x06});
    // The $FF after the opcode is skipped by the return address; it is never executed.
    load(0x0400, {0x00, 0xff});
    load(0x0600, {0x08});  // PHP
    state->regs = {0x0400, 0, 0, 0, 0xff, 0, 1, 1};
    step();
    EXPECT_EQ(state->regs.pc, 0x0600u);
    ASSERT_EQ(state->pushes.size(), 3u);
    EXPECT_EQ(state->pushes[0].value, 0x04);
    EXPECT_EQ(state->pushes[1].value, 0x02);  // PC + 2
    EXPECT_EQ(state->pushes[2].value & (P_BREAK | P_UNUSED | P_INTERRUPT), P_BREAK | P_UNUSED);
    EXPECT_EQ(state->regs.p & (P_BREAK | P_INTERRUPT), P_BREAK | P_INTERRUPT);
    EXPECT_EQ((std::vector<Access>{{'R', 0xffff, 7, 0x06, 0}, {'R', 0xfffe, 7, 0x00, 0}}), state->log);
    // Runs the PHP at $0600. step() has emptied the list of pushes, so the single entry below is
    // the status from PHP.
    step();
    ASSERT_EQ(state->pushes.size(), 1u);
    EXPECT_TRUE(state->pushes[0].value & P_BREAK);

    // An NMI now clears B and pushes it clear.
    load(0xfffa, {0x00, 0x07});
    state->clock = 2000;
    // Dated 10 cycles before the clock, so it can be taken at once.
    interrupt_set_nmi(&state->status, 1, 1, 1990);
    state->start = 2000;
    state->pushes.clear();
    state->log.clear();
    // Nothing is fetched: the run serves the NMI and stops at the first instruction of its
    // handler.
    run(0);
    EXPECT_EQ(state->regs.pc, 0x0700u);
    ASSERT_EQ(state->pushes.size(), 3u);
    EXPECT_FALSE(state->pushes[2].value & P_BREAK);
    EXPECT_FALSE(state->regs.p & P_BREAK);
    // The entry takes 7 cycles. The vector is logged at offset 0 all the same, so the interpreter
    // reads it before it advances the clock.
    EXPECT_EQ(state->clock, 2007u);
    EXPECT_EQ((std::vector<Access>{{'R', 0xfffb, 0, 0x07, 0}, {'R', 0xfffa, 0, 0x00, 0}}), state->log);
    EXPECT_EQ(state->info, 0u);
}

TEST_F(Cpu6502Test, VectorsLowByteFirstForTheDriveVariant)
{
    load(0xfffe, {0x00, 0x06});
    load(0x0400, {0x00});
    state->regs = {0x0400, 0, 0, 0, 0xff, 0, 1, 1};
    // Set by hand because step() runs the other variant, which reads the high byte first.
    state->clock = 1000;
    state->start = 1000;
    run<false>(1);
    EXPECT_EQ((std::vector<Access>{{'R', 0xfffe, 7, 0x00, 0}, {'R', 0xffff, 7, 0x06, 0}}), state->log);
    EXPECT_EQ(state->regs.pc, 0x0600u);
}

TEST_F(Cpu6502Test, BrkServedByTheTrapHookTakesSevenCycles)
{
    load(0x0400, {0x00});
    state->regs = {0x0400, 1, 2, 3, 0xff, 0, 1, 1};
    int calls = 0;
    state->brk_trap = [&] {
        calls++;
        EXPECT_EQ(state->regs.pc, 0x0400u);  // exported before the hook
        // The hook changes the registers in state and the interpreter has to take them over again.
        // Returning true means that BRK was served, so neither pushes nor vector reads may follow.
        state->regs.pc = 0x0500;
        state->regs.a = 9;
        return true;
    };
    step();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(state->regs.pc, 0x0500u);
    EXPECT_EQ(state->regs.a, 9);
    EXPECT_TRUE(state->pushes.empty());
    EXPECT_TRUE(state->log.empty());
    EXPECT_EQ(state->clock, 1007u);
}

TEST_F(Cpu6502Test, SlowFetchReadsThreeBytesAtTheStartClock)
{
    // $FFFF: the last two bytes come from page 256 (past $FFFF).
    load(0xffff, {0xea});
    load(0x0000, {0x11, 0x22});
    state->regs = {0xffff, 0, 0, 0, 0xff, 0, 1, 1};
    step();
    EXPECT_EQ((std::vector<Access>{{'F', 0xffff, 0, 0xea, 0}, {'F', 0x10000, 0, 0x11, 0}, {'F', 0x10001, 0, 0x22, 0}}),
              state->log);
    // The PC wraps to 16 bits although the fetch addresses did not.
    EXPECT_EQ(state->regs.pc, 0x0000u);
    // The window for the next instruction is that of page 0.
    EXPECT_EQ(state->windows.back(), 0u);

    // With no window even a one-byte instruction fetches three bytes.
    state->window = false;
    load(0x0400, {0xea, 0x01, 0x02});
    state->regs.pc = 0x0400;
    step();
    EXPECT_EQ((std::vector<Access>{{'F', 0x0400, 0, 0xea, 0}, {'F', 0x0401, 0, 0x01, 0}, {'F', 0x0402, 0, 0x02, 0}}),
              state->log);
}

TEST_F(Cpu6502Test, WindowIsRecomputedWhenPcLeavesItsPageDownwards)
{
    struct Case {
        const char *what;
        uint32_t pc;
        std::vector<int> code;
        // Whether a second window is expected. The window reaches from the page it was computed
        // for upwards, so going forward inside it needs no new one.
        bool recompute;
    };
    // Both jumps recompute it, even though they go forward. Branches do so only when the target is
    // in a lower page: $1000 back to $0FF2, or $FFF0 wrapping to $0012, but not $10F0 to $1112.
    const Case cases[] = {
        {"JMP", 0x0400, {0x4c, 0x00, 0x20}, true},
        {"JSR", 0x0400, {0x20, 0x00, 0x20}, true},
        {"branch back to the page before", 0x1000, {0xd0, 0xf0}, true},
        {"branch forward across a page", 0x10f0, {0xd0, 0x20}, false},
        {"branch within the page", 0x1080, {0xd0, 0xf0}, false},
        {"branch forward wrapping to page 0", 0xfff0, {0xd0, 0x20}, true},
        {"fall through into the next page", 0x10ff, {0xea}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        state->mem.fill(0);
        uint32_t addr = c.pc;
        for (int b : c.code) {
            state->mem[addr++] = static_cast<BYTE>(b);
        }
        // The last two fields leave Z clear, so that the BNE ($D0) in the table is taken.
        state->regs = {c.pc, 0, 0, 0, 0xff, 0, 1, 1};
        state->windows.clear();
        step();
        // The first entry is the window computed when the run started.
        EXPECT_EQ(state->windows.size(), c.recompute ? 2u : 1u);
    }
}

TEST_F(Cpu6502Test, JamCallsTheHookAndResetsOrContinues)
{
    for (const int opcode : {0x02, 0x12, 0x22, 0x32, 0x42, 0x52, 0x62, 0x72, 0x92, 0xb2, 0xd2, 0xf2}) {
        SCOPED_TRACE(opcode);
        load(0x0400, {opcode});
        // The reset vector, used in the second half when the hook asks for a reset.
        load(0xfffc, {0x00, 0x08});
        state->regs = {0x0400, 1, 2, 3, 0xff, 0, 1, 1};
        int calls = 0;
        state->jam = [&] {
            calls++;
            EXPECT_EQ(state->regs.pc, 0x0400u);
            // False means carry on: the PC stays on the opcode and no time passes, so the next run
            // calls the hook again.
            return false;
        };
        step();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(state->regs.pc, 0x0400u);  // runs again next time
        EXPECT_EQ(state->clock, 1000u);
        state->jam = [] { return true; };
        // Earlier opcodes of the loop have already caused resets, so the count is compared with
        // its value before this step.
        const int resets = state->resets;
        step();
        EXPECT_EQ(state->resets, resets + 1);
        EXPECT_EQ(state->regs.pc, 0x0800u);
        EXPECT_EQ(state->regs.a, 1);  // registers kept
    }
}

// ---------------------------------------------------------------------------
// Interrupts.

// A victim instruction at $1000 (after a NOP at $0FFE), NOPs after it, the
// handler at $2000. The IRQ line is dated start + k, start being the clock
// at which the victim starts.
struct GridCase {
    const char *what;
    std::vector<int> code;  // from $0FFF
    BYTE p;                 // status before
    BYTE pulled;            // for PLP
    bool nmi;
};

class InterruptGridTest : public EnvFixture {
protected:
    struct Outcome {
        bool taken;
        // Taken from the stack, so it is the address the handler would return to.
        uint16_t return_pc;  // the interrupted instruction
        BYTE pushed_p;
    };
    Outcome run_case(const GridCase &c, int k)
    {
        state->mem.fill(0xea);  // NOP everywhere
        uint32_t addr = 0x0fff;
        for (int b : c.code) {
            state->mem[addr++] = static_cast<BYTE>(b);
        }
        load(0xfffe, {0x00, 0x20});
        load(0xfffa, {0x00, 0x20});
        state->mem[0x1f0 + 1] = c.pulled;  // PLP takes $01F1 (SP $F0)
        // Starts each case with fresh interrupt state; the line set by the case before would
        // otherwise still be pending.
        interrupt_cpu_status_init(&state->status, 16, &state->info, &state->clock);
        state->regs = {0x0fff, 0, 0, 0, 0xf0, 0, 1, 1};
        state->regs.p = c.p;
        state->info = 0;
        // $0FFF is a NOP: the victim at $1000 starts at 1002.
        const clk_t start = 1002;
        state->clock = 1000;
        state->start = 1000;
        if (c.nmi) {
            // The date may lie ahead of the clock, which is 1000 here. The line is then accepted
            // only at a boundary late enough for it.
            interrupt_set_nmi(&state->status, 3, 1, start + k);
        } else {
            interrupt_set_irq(&state->status, 2, 1, start + k);
        }
        // Stops at the handler before its first instruction runs, so the stack is as the entry
        // left it. If the interrupt is not taken, the run ends after 20 instructions.
        run(20, [](uint32_t pc) { return pc == 0x2000; });
        Outcome out{};
        out.taken = state->regs.pc == 0x2000;
        // The entry pushed the high byte, the low byte and the status, so they lie at SP + 3, + 2
        // and + 1. If nothing was taken these values mean nothing, and the caller checks taken
        // first.
        out.return_pc = static_cast<uint16_t>(state->mem[0x100 + ((state->regs.sp + 3) & 0xff)] << 8 |
                                              state->mem[0x100 + ((state->regs.sp + 2) & 0xff)]);
        out.pushed_p = state->mem[0x100 + ((state->regs.sp + 1) & 0xff)];
        return out;
    }
};

TEST_F(InterruptGridTest, LineRaisedAtStartPlusZeroToFour)
{
    // Each victim starts at 1002; expected[k] is the address of the first
    // instruction not executed before the handler, for a line dated 1002 + k.
    struct Row {
        GridCase c;
        // 0 means that the interrupt is not taken at all.
        uint16_t expected[5];
    };
    // A line is accepted at the first boundary at least 2 cycles after its date, or 3 after a
    // branch taken within its page. For NOP and k = 1 the date is 1003: the boundary at 1004 is
    // too early, so it is taken at 1006, at $1002.
    const Row rows[] = {
        // NOP (2 cycles): boundaries 1004 ($1001), 1006 ($1002), 1008 ($1003).
        {{"NOP", {0xea, 0xea}, 0, 0, false}, {0x1001, 0x1002, 0x1002, 0x1003, 0x1003}},
        {{"NOP, NMI", {0xea, 0xea}, P_INTERRUPT, 0, true}, {0x1001, 0x1002, 0x1002, 0x1003, 0x1003}},
        // BNE +0 taken in its page (3 cycles): boundary 1005 needs date + 3.
        // Boundaries 1005 ($1002), 1007 ($1003), 1009 ($1004).
        {{"branch taken in its page", {0xea, 0xd0, 0x00}, 0, 0, false}, {0x1002, 0x1003, 0x1003, 0x1003, 0x1004}},
        {{"branch in its page, NMI", {0xea, 0xd0, 0x00}, 0, 0, true}, {0x1002, 0x1003, 0x1003, 0x1003, 0x1004}},
        // CLI with I set: the NOP after it always runs first.
        {{"CLI", {0xea, 0x58}, P_INTERRUPT, 0, false}, {0x1002, 0x1002, 0x1002, 0x1003, 0x1003}},
        // SEI with I clear: taken right after SEI when the date allows (the
        // pushed status has I set), else no more.
        {{"SEI", {0xea, 0x78}, 0, 0, false}, {0x1001, 0, 0, 0, 0}},
        // PLP clearing I (4 cycles): the next NOP runs first.
        {{"PLP clearing I", {0xea, 0x28}, P_INTERRUPT, 0x20, false}, {0x1002, 0x1002, 0x1002, 0x1002, 0x1002}},
        // PLP setting I: taken right after it while the date allows, else never (I set).
        {{"PLP setting I", {0xea, 0x28}, 0, 0x24, false}, {0x1001, 0x1001, 0x1001, 0, 0}},
    };
    for (const Row &row : rows) {
        for (int k = 0; k <= 4; k++) {
            SCOPED_TRACE(std::string(row.c.what) + " k=" + std::to_string(k));
            const Outcome out = run_case(row.c, k);
            ASSERT_EQ(out.taken, row.expected[k] != 0);
            if (!out.taken) {
                continue;
            }
            EXPECT_EQ(out.return_pc, row.expected[k]);
            if (row.c.what == std::string("SEI")) {
                EXPECT_TRUE(out.pushed_p & P_INTERRUPT);
            }
        }
    }
}

TEST_F(InterruptGridTest, TakenBranchToAnotherPageHasNoExtraDelay)
{
    // NOP at $10FC, BNE at $10FD (+$02 -> $1101, crossing): 4 cycles.
    for (int k = 0; k <= 4; k++) {
        SCOPED_TRACE(k);
        state->mem.fill(0xea);
        load(0x10fd, {0xd0, 0x02});
        load(0xfffe, {0x00, 0x20});
        interrupt_cpu_status_init(&state->status, 16, &state->info, &state->clock);
        state->regs = {0x10fc, 0, 0, 0, 0xf0, 0, 1, 1};
        state->clock = 1000;
        // Clears any flags left from the previous round, which could delay the first boundary.
        state->info = 0;
        // The branch starts at 1002 and ends at 1006.
        interrupt_set_irq(&state->status, 2, 1, 1002 + k);
        run(20, [](uint32_t pc) { return pc == 0x2000; });
        // SP starts at $F0, so the entry puts the high byte at $01F0 and the low byte at $01EF.
        const uint16_t ret = static_cast<uint16_t>(state->mem[0x1f0] << 8 | state->mem[0x1ef]);
        // Boundaries: 1006 ($1101), 1008 ($1102), 1010 ($1103).
        const uint16_t expected[5] = {0x1101, 0x1101, 0x1101, 0x1102, 0x1102};
        // Dates up to 1004 are 2 cycles or more before the end of the branch and are taken there.
        // A branch within its page would need 3 and would let the date 1004 wait.
        EXPECT_EQ(ret, expected[k]);
    }
}

TEST_F(InterruptGridTest, NmiWinsOverIrqAndIrqWaitsForI)
{
    state->mem.fill(0xea);
    load(0xfffa, {0x00, 0x30});
    load(0xfffe, {0x00, 0x20});
    state->regs = {0x1000, 0, 0, 0, 0xf0, 0, 1, 1};
    state->clock = 1000;
    // Both lines are dated before the clock, so both could be taken at the first boundary and only
    // their priority decides.
    interrupt_set_irq(&state->status, 2, 1, 990);
    interrupt_set_nmi(&state->status, 3, 1, 990);
    run(0);
    EXPECT_EQ(state->regs.pc, 0x3000u);
    // Serving the NMI removes its pending bit. The IRQ bit stays, because the line is still
    // active.
    EXPECT_FALSE(state->status.global_pending_int & IK_NMI);
    EXPECT_TRUE(state->status.global_pending_int & IK_IRQ);
    // I is set now: the IRQ stays pending while the handler runs.
    run(5);
    EXPECT_EQ(state->regs.pc, 0x3005u);
    // CLI lets it in after one more instruction.
    load(0x3005, {0x58, 0xea});
    run(2, [](uint32_t pc) { return pc == 0x2000; });
    EXPECT_EQ(state->regs.pc, 0x2000u);
    EXPECT_EQ(state->mem[0x100 + ((state->regs.sp + 2) & 0xff)], 0x07);  // after CLI and the NOP
}

TEST_F(InterruptGridTest, RtiChangesIWithoutDelay)
{
    // Handler-free check: RTI pulling I clear with an IRQ pending is followed
    // directly by the IRQ.
    state->mem.fill(0xea);
    load(0x1000, {0x40});
    load(0xfffe, {0x00, 0x20});
    // SP is $F0, so RTI pulls these three bytes: the status and then $1234 as the return address.
    state->mem[0x1f1] = 0x20;  // status, I clear
    state->mem[0x1f2] = 0x34;
    state->mem[0x1f3] = 0x12;
    state->regs = {0x1000, 0, 0, 0, 0xf0, P_INTERRUPT, 1, 1};
    state->clock = 1000;
    interrupt_set_irq(&state->status, 2, 1, 990);
    run(1, [](uint32_t pc) { return pc == 0x2000; });
    EXPECT_EQ(state->regs.pc, 0x2000u);
    // 6 cycles for RTI and 7 for the interrupt entry. A further instruction in between would make
    // it at least 1015.
    EXPECT_EQ(state->clock, 1013u);
}

TEST_F(InterruptGridTest, RequestsAreServedInOrder)
{
    // TRAP then RESET raised by the trap in the same pass, then the monitor.
    state->mem.fill(0xea);
    load(0xfffc, {0x00, 0x50});
    state->regs = {0x1000, 1, 2, 3, 0xf0, 0, 1, 1};
    state->clock = 1000;
    // Static because the callbacks are plain function pointers and their lambdas can capture
    // nothing. It outlives the test, so it has to be emptied first.
    static std::vector<std::string> order;
    order.clear();
    interrupt_trigger_trap(
        &state->status,
        [](WORD pc, void *) {
            order.push_back("trap " + std::to_string(pc));
            state->regs.a = 0x42;
            // Raised while the trap is being served, so the reset is not yet pending when the pass
            // begins. It must still be served before the first fetch.
            interrupt_trigger_reset(&state->status, 0);
        },
        nullptr);
    // Requested before the run starts, but expected last: the monitor has to see the PC after the
    // reset.
    interrupt_monitor_trap_on(&state->status);
    state->monitor.set_hook_memspace = [](int space) { order.push_back("memspace " + std::to_string(space)); };
    state->monitor.memspace_flags = [](int) { return 1; };
    state->monitor.check_breakpoints = [](int, unsigned int pc) {
        order.push_back("check " + std::to_string(pc));
        // Reports a breakpoint, which is what leads to the call of enter.
        return 1;
    };
    state->monitor.enter = [](unsigned int pc) {
        order.push_back("enter " + std::to_string(pc));
        state->regs.x = 0x77;
    };
    run(0);
    // The trap gets the old PC, 4096 = $1000. The monitor gets 20480 = $5000, the address from the
    // reset vector.
    EXPECT_EQ(order, (std::vector<std::string>{"trap 4096", "memspace 1", "check 20480", "enter 20480"}));
    EXPECT_EQ(state->resets, 1);
    EXPECT_EQ(state->regs.pc, 0x5000u);
    EXPECT_EQ(state->regs.a, 0x42);  // imported after the trap
    EXPECT_EQ(state->regs.x, 0x77);  // imported after the monitor
    EXPECT_TRUE(state->status.global_pending_int & IK_MONITOR);  // the monitor clears it itself
}

TEST_F(InterruptGridTest, AlarmsRunBeforeTheRequestsAndAgainAfterThem)
{
    // The list and the alarms are static because the callbacks cannot capture anything.
    static std::vector<clk_t> fired;
    fired.clear();
    static alarm_t alarm_a, alarm_b;
    alarm_init(&alarm_a, &state->alarms, "A", [](clk_t, void *) {
        fired.push_back(state->clock);
        // An alarm stays set until it is removed, so without this it would still be due after the
        // callback.
        alarm_unset(&alarm_a);
    }, nullptr);
    alarm_init(&alarm_b, &state->alarms, "B", [](clk_t, void *) {
        fired.push_back(state->clock);
        alarm_unset(&alarm_b);
    }, nullptr);
    state->mem.fill(0xea);
    load(0xfffe, {0x00, 0x20});
    state->regs = {0x1000, 0, 0, 0, 0xf0, 0, 1, 1};
    state->clock = 1000;
    alarm_set(&alarm_a, 1000);
    alarm_set(&alarm_b, 1005);  // due only after the IRQ entry's 7 cycles
    interrupt_set_irq(&state->status, 2, 1, 990);
    run(0);
    // The first alarm runs at 1000, before the IRQ entry moves the clock to 1007. The second, due
    // at 1005, has to run then, before the first instruction of the handler.
    EXPECT_EQ(fired, (std::vector<clk_t>{1000, 1007}));
    EXPECT_EQ(state->regs.pc, 0x2000u);
    // The alarms outlive the test but are attached to a context that does not, so they are taken
    // out before the fixture goes away.
    alarm_destroy(&alarm_a);
    alarm_destroy(&alarm_b);
}


// ---------------------------------------------------------------------------
// The drive variant: the SO input (byte-ready line) and a run that stops at
// the top of a pass, as the drive catches up with the C64.

// Bytes arrive under the head at the given clocks and set byte_ready, which
// stays set until an instruction clears V.
struct SoLine {
    // Must be in ascending order, as sampling stops at the first arrival still in the future.
    std::vector<clk_t> arrivals;
    // Index of the first arrival not seen yet. It only moves forward, so each byte sets the line
    // once.
    size_t next = 0;
    bool byte_ready = false;
    std::vector<clk_t> samples;  // clocks of the so_sample calls
};

// Points to the fixture's line during a test and is null outside, in the same way as state.
SoLine *so_line;

// Replaces the base class's versions by hiding them, not through virtual calls, so the interpreter
// has to be instantiated with this type itself. Vectors are read low byte first, as inherited from
// TestEnv<false>.
struct DriveEnv : TestEnv<false> {
    static constexpr bool has_so_input = true;
    bool so_sample()
    {
        so_line->samples.push_back(state->clock);
        // The line only changes when it is sampled. Bytes that arrived since the last sample are
        // all taken in at once and set one flag, so two of them count as one.
        while (so_line->next < so_line->arrivals.size() &&
               so_line->arrivals[so_line->next] <= state->clock) {
            so_line->byte_ready = true;
            so_line->next++;
        }
        return so_line->byte_ready;
    }
    void v_cleared() { so_line->byte_ready = false; }
};

// Runs while the clock is below `until`, checked at the top of each pass.
struct ClockStop {
    // The opposite choice to StepStop: the run is stopped before alarms and interrupts are looked
    // at, and not at a fetch.
    static constexpr bool check_pass = true;
    static constexpr bool check_fetch = false;
    clk_t until;
    // An instruction is not cut short, so the clock may end up beyond until.
    bool before_pass() { return state->clock >= until; }
    bool before_fetch(uint32_t) { return false; }
};

class DriveCpuTest : public EnvFixture {
protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so state is valid for as long as
        // so_line is.
        EnvFixture::SetUp();
        so_line = &line;
    }
    void TearDown() override
    {
        so_line = nullptr;
        EnvFixture::TearDown();
    }
    // Returns at once if the clock has already reached until. Otherwise it goes on from the
    // registers in state, so a test can move forward in several calls.
    void run_to(clk_t until)
    {
        DriveEnv env;
        ClockStop stop{until};
        cpu6502_run(env, stop);
    }
    SoLine line;
};

struct SoCase {
    const char *name;
    std::vector<int> code;  // at $0300
    BYTE a;
    BYTE p;      // before the instruction
    BYTE stack;  // the byte PLP and RTI pull
    bool v;      // V after it
    bool byte_ready;
    bool sampled;
};

TEST_F(DriveCpuTest, InstructionsThatSampleOrClearTheByteReadyLine)
{
    // An arithmetic or bit instruction that leaves V clear also clears the line. PLP and RTI load
    // V from the stack without touching it. PHP, BVC and BVS sample the line before they use V, so
    // a ready byte shows in the pushed status or decides the branch.
    const SoCase cases[] = {
        {"CLV clears the line", {0xb8}, 0, P_OVERFLOW, 0, false, false, false},
        {"BIT, bit 6 clear", {0x24, 0x10}, 0, P_OVERFLOW, 0, false, false, false},
        {"BIT, bit 6 set", {0x24, 0x11}, 0, 0, 0, true, true, false},
        {"ADC without overflow", {0x69, 0x01}, 0x01, P_OVERFLOW, 0, false, false, false},
        {"ADC with overflow", {0x69, 0x01}, 0x7f, 0, 0, true, true, false},
        {"SBC without overflow", {0xe9, 0x01}, 0x10, P_CARRY, 0, false, false, false},
        {"SBC with overflow", {0xe9, 0x01}, 0x80, P_CARRY, 0, true, true, false},
        {"ARR clearing V", {0x6b, 0x00}, 0x00, P_OVERFLOW, 0, false, false, false},
        {"PLP loads V alone", {0x28}, 0, P_OVERFLOW, 0x00, false, true, false},
        {"RTI loads V alone", {0x40}, 0, P_OVERFLOW, 0x00, false, true, false},
        {"NOP leaves V", {0xea}, 0, 0, 0, false, true, false},
        {"PHP sets V from the line", {0x08}, 0, 0, 0, true, true, true},
        {"BVC sets V and falls through", {0x50, 0x10}, 0, 0, 0, true, true, true},
        {"BVS sets V and branches", {0x70, 0x10}, 0, 0, 0, true, true, true},
    };
    for (const SoCase &c : cases) {
        SCOPED_TRACE(c.name);
        line = SoLine{};
        line.byte_ready = true;  // a byte is ready from the start
        state->mem.fill(0);
        // Gives BIT $11 an operand with bit 6 set; $10 stays 0 for the case with the bit clear.
        state->mem[0x11] = 0x40;
        for (size_t i = 0; i < c.code.size(); i++) {
            state->mem[0x300 + i] = static_cast<BYTE>(c.code[i]);
        }
        state->mem[0x1f0] = c.stack;  // status for PLP and RTI, then $0000
        // SP is $EF, so a pull reads $01F0 and a push writes $01EF.
        state->regs = {0x300, c.a, 0, 0, 0xef, c.p, 1, 1};
        state->clock = 1000;
        // Executes exactly one instruction: the clock is below 1001 at the first check and at
        // least 1002 at the second.
        run_to(1001);
        EXPECT_EQ((state->regs.p & P_OVERFLOW) != 0, c.v);
        EXPECT_EQ(line.byte_ready, c.byte_ready);
        EXPECT_EQ(!line.samples.empty(), c.sampled);
        if (c.code[0] == 0x08) {
            EXPECT_TRUE(state->mem[0x1ef] & P_OVERFLOW);  // pushed with V
        }
    }
    // BVS taken, BVC not: both saw the line before deciding.
    line = SoLine{};
    line.byte_ready = true;
    state->mem[0x300] = 0x70;
    state->mem[0x301] = 0x10;
    state->regs = {0x300, 0, 0, 0, 0xff, 0, 1, 1};
    run_to(state->clock + 1);
    // $0302 + $10: the branch was taken although V was clear before the instruction.
    EXPECT_EQ(state->regs.pc, 0x312u);
}

TEST_F(DriveCpuTest, BvcLoopWaitsForEachByte)
{
    // $0300 BVC $0300; CLV; $0303 BVC $0303; NOP. Each loop ends with the
    // first sample at or after its byte; the CLV between them clears the line,
    // so the second loop waits for the second byte.
    state->mem.fill(0xea);
    load(0x300, {0x50, 0xfe, 0xb8, 0x50, 0xfe});
    line.arrivals = {1010, 1100};
    state->regs = {0x300, 0, 0, 0, 0xff, 0, 1, 1};
    state->clock = 1000;
    // Each turn takes 3 cycles, so the loop samples at 1000, 1003, 1006 and 1009 and stops with
    // the clock at 1012, before the next sample.
    run_to(1011);
    EXPECT_EQ(state->regs.pc, 0x300u);  // still waiting: sampled at 1009
    EXPECT_FALSE(state->regs.p & P_OVERFLOW);
    // The sample at 1012 is the first after the byte at 1010. The BVC then falls through in 2
    // cycles and the run ends at 1014, still before the CLV.
    run_to(1013);
    EXPECT_EQ(state->regs.pc, 0x302u);
    EXPECT_TRUE(state->regs.p & P_OVERFLOW);
    EXPECT_EQ(line.samples.back(), 1012u);

    // The CLV runs from 1014 to 1016 and clears both V and the line, and the second loop then
    // turns without a byte.
    run_to(1099);
    EXPECT_EQ(state->regs.pc, 0x303u);
    EXPECT_FALSE(state->regs.p & P_OVERFLOW);
    EXPECT_FALSE(line.byte_ready);
    // The BVC at 1100 ends at 1102, which is still below 1103, so the NOP runs as well.
    run_to(1103);
    EXPECT_EQ(state->regs.pc, 0x306u);  // past the NOP
    EXPECT_TRUE(state->regs.p & P_OVERFLOW);
    // Three cycles a turn from 1016: the sample in the byte's own cycle ends it.
    EXPECT_EQ(line.samples.back(), 1100u);
    EXPECT_EQ(line.samples[line.samples.size() - 2], 1097u);
}

TEST_F(DriveCpuTest, PassCheckStopsBeforeTheAlarmsOfTheStopClock)
{
    // An instruction that runs past the stop clock ends the run after it; an
    // alarm due exactly at the clock where the run stops waits for the next
    // run, and runs there before the first instruction.
    static std::vector<clk_t> fired;
    fired.clear();
    // Static, like the list, because the callbacks have no captures.
    static alarm_t alarm;
    alarm_init(
        &alarm, &state->alarms, "Byte",
        [](clk_t, void *) {
            fired.push_back(state->clock);
            alarm_unset(&alarm);
        },
        nullptr);
    state->mem.fill(0xea);
    load(0x300, {0xee, 0x00, 0x10});  // INC $1000: 6 cycles
    state->regs = {0x300, 0, 0, 0, 0xff, 0, 1, 1};
    state->clock = 1000;
    // Due exactly when the INC ends, which is also where the first run stops.
    alarm_set(&alarm, 1006);
    run_to(1004);
    // The check at the top of the pass saw 1000 and then 1006; nothing stops the INC at 1004.
    EXPECT_EQ(state->clock, 1006u);  // overshoot 2
    EXPECT_EQ(state->regs.pc, 0x303u);
    EXPECT_TRUE(fired.empty());

    run_to(1006);  // nothing to do: not even the due alarm
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(state->regs.pc, 0x303u);

    // One clock further is enough to start a pass: the alarm runs at 1006 and the NOP then takes
    // the clock to 1008.
    run_to(1007);
    EXPECT_EQ(fired, (std::vector<clk_t>{1006}));
    EXPECT_EQ(state->regs.pc, 0x304u);
    EXPECT_EQ(state->clock, 1008u);
    // The context belongs to the fixture and is gone after the test, so the static alarm must not
    // stay attached to it.
    alarm_destroy(&alarm);
}

}  // namespace
