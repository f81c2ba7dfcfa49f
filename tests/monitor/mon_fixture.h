// A monitor over test processors: 64 KB arrays for spaces 1 to 3 (or null
// drive interfaces), the console on temporary files, and handlers of the
// command families that note their calls.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/console.h"
#include "frontend/console_internal.h"
#include "monitor/mon.h"
#include "monitor/mon_internal.h"

// The interface in mi points back at regs, status and clk of the same object, so a space must stay
// at one address while the monitor uses it. The initializers make all memory zero, which a
// disassembly shows as BRK.
struct test_space_t {
    std::array<BYTE, 0x10000> ram{};
    cpu_regs_t regs{};
    interrupt_cpu_status_t status{};
    clk_t clk = 0;
    // Counts calls of read alone; peek leaves it as it is, so a test can tell the two kinds of
    // access apart.
    int reads = 0;
    monitor_interface_t mi{};
};

// Reading $DC0D clears it, as an interrupt flag register would; a peek does not.
template <int N>
struct test_memory {
    // One static object for each N, so the plain functions below find their space without a
    // context argument and pointers into it stay valid between tests.
    static test_space_t space;
    static BYTE read(int, WORD addr)
    {
        space.reads++;
        // The value is taken before the clear below, so the first read of $DC0D returns the stored
        // byte and a second one returns 0.
        const BYTE v = space.ram[addr];
        if (addr == 0xdc0d) {
            space.ram[addr] = 0;
        }
        return v;
    }
    static BYTE peek(int, WORD addr) { return space.ram[addr]; }
    static void write(int, WORD addr, BYTE value) { space.ram[addr] = value; }
    static monitor_interface_t *interface()
    {
        // The whole object is replaced first, because this also wipes mi; filling mi earlier would
        // lose the pointers. Each call therefore starts again with zeroed memory, registers and
        // counters.
        space = test_space_t{};
        space.mi = {&space.regs, &space.status, &space.clk, 0, nullptr, nullptr, read, peek, write, nullptr};
        return &space.mi;
    }
};
template <int N>
test_space_t test_memory<N>::space;

// What the handlers were called with, one line per call.
inline std::vector<std::string> &mon_test_calls()
{
    // A static local of an inline function is one object for the whole program, so handlers and
    // tests see the same list.
    static std::vector<std::string> calls;
    return calls;
}

// Declared apart from the definition because the attribute is not accepted after the declarator of
// a definition. It lets the compiler check the arguments from the second on against the format.
inline void mon_test_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void mon_test_note(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // A note longer than 511 characters is cut, not written past the buffer.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    mon_test_calls().push_back(buf);
}

// Writes a condition tree as text by recursion, with brackets around each operation, so the
// grouping chosen by the parser shows. Register 0 compared with 1 reads "[r0 == 1]" where the
// operator's name is "==".
inline std::string mon_test_cond(const mon_cond_node_t *n)
{
    std::string s;
    if (n->operation == 0) {
        // Only the low 16 bits of the register number are shown; a reg_num of 0x20001 gives "r1".
        s = n->is_reg ? "r" + std::to_string(n->reg_num & 0xffff) : std::to_string(n->value);
    } else {
        s = "[" + mon_test_cond(n->child1) + " " + mon_cond_op_names[n->operation] + " " +
            mon_test_cond(n->child2) + "]";
    }
    // Parentheses typed by the user come on top of the brackets, as in "([r0 == 1])".
    return n->is_parenthesized ? "(" + s + ")" : s;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mon_reset_for_tests();
        console_reset_for_tests();
        mon_test_calls().clear();
        mon_init(test_memory<1>::interface(), drives_ ? test_memory<2>::interface() : nullptr,
                 drives_ ? test_memory<3>::interface() : nullptr);
        mon_set_quit_handler([] { mon_test_note("quit"); });
        // Comes after the reset and mon_init, so these entries replace whatever those calls may
        // have put there.
        note_handlers();
        out_ = std::tmpfile();
        // There is no input yet; lines() needs none, and session() supplies it through
        // set_input().
        console_set_stdio(nullptr, out_, 1);
    }
    void TearDown() override
    {
        console_reset_for_tests();
        mon_reset_for_tests();
        // in_ stays null in a test that never called set_input(), and fclose must not be given
        // null.
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        std::fclose(out_);
    }

    // A whole visit of the monitor with this input; its output.
    std::string session(const std::string &input, unsigned pc = 0x1000)
    {
        set_input(input);
        mon_enter(pc);
        return output();
    }
    // Lines straight to the parser and the line processing; their output.
    std::string lines(const std::vector<std::string> &input)
    {
        for (const std::string &l : input) {
            // Goes around the console's input, so this works while in_ is null.
            mon_process_line(l.c_str());
        }
        return output();
    }
    void set_input(const std::string &input)
    {
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        in_ = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in_);
        // Writing left the position at the end; without going back the console would read end of
        // file at once. C also requires a repositioning between writing and reading one stream.
        std::rewind(in_);
        console_set_stdio(in_, out_, 1);
    }
    // What was written since the last call.
    std::string output()
    {
        std::fflush(out_);
        std::string s;
        // read_ is the offset up to which earlier calls have returned the text: after a first call
        // that returned 10 bytes, the next starts at offset 10.
        std::fseek(out_, static_cast<long>(read_), SEEK_SET);
        int c;
        while ((c = std::fgetc(out_)) != EOF) {
            s += static_cast<char>(c);
        }
        read_ += s.size();
        // Puts the position back at the end and allows the stream to switch from reading to
        // writing again.
        std::fseek(out_, 0, SEEK_END);
        return s;
    }

    // The lambdas capture nothing, since they must convert to plain function pointers; what they
    // learn goes out through mon_test_note() and globals.
    static void note_handlers()
    {
        mon_command_handlers.display_memory = [](int radix, MON_ADDR s, MON_ADDR e) {
            mon_test_note("m %d %05x %05x", radix, s, e);
        };
        mon_command_handlers.fill = [](MON_ADDR s, MON_ADDR e) {
            std::string bytes;
            // The bytes are not an argument: they come from mon_data_buf, of which the first
            // mon_data_len entries count.
            for (int i = 0; i < mon_data_len; i++) {
                char b[4];
                std::snprintf(b, sizeof b, " %02x", mon_data_buf[i]);
                bytes += b;
            }
            mon_test_note("fill %05x %05x%s", s, e, bytes.c_str());
        };
        mon_command_handlers.write_data = [](MON_ADDR a) { mon_test_note("> %05x len %d", a, mon_data_len); };
        mon_command_handlers.registers = [](const mon_reg_assign_t *list, int count) {
            std::string s = "r";
            for (int i = 0; i < count; i++) {
                s += " " + std::to_string(list[i].reg) + "=" + std::to_string(list[i].value);
            }
            mon_test_note("%s", s.c_str());
        };
        mon_command_handlers.load = [](const char *f, MON_ADDR a, int b) { mon_test_note("load %s %05x %d", f, a, b); };
        mon_command_handlers.bank = [](int space, const char *name) {
            mon_test_note("bank %d %s", space, name ? name : "-");
        };
        mon_command_handlers.block_read = [](int t, int s, MON_ADDR a) { mon_test_note("br %d %d %05x", t, s, a); };
        mon_command_handlers.disk_command = [](const char *t) { mon_test_note("@ [%s]", t); };
        mon_asm_handlers.disassemble_range = [](MON_ADDR s, MON_ADDR e) { mon_test_note("d %05x %05x", s, e); };
        mon_asm_handlers.disassemble_lines = [](MON_ADDR a) { mon_test_note("lines %05x", a); };
        mon_asm_handlers.assemble_instruction = [](const char *m, int op) {
            mon_test_note("asm %s %06x", m, op);
            return 1;
        };
        mon_checkpoint_handlers.add_checkpoint = [](MON_ADDR s, MON_ADDR e, int tr, int l, int st, int tmp) {
            // The last four values are printed without gaps, so 1, 0, 0, 0 reads "1000".
            mon_test_note("cp %05x %05x %d%d%d%d", s, e, tr, l, st, tmp);
            // Sets mon_exit_value as step, next and step_return do, so a checkpoint with tmp set
            // acts on the monitor's loop like those commands.
            if (tmp) {
                mon_exit_value = 1;
            }
            // A fixed number, whatever was added before; tests can expect 7 wherever the result is
            // used.
            return 7;
        };
        mon_checkpoint_handlers.list_checkpoints = [] { mon_test_note("list"); };
        mon_checkpoint_handlers.set_condition = [](int n, mon_cond_node_t *c) {
            mon_test_note("cond %d %s", n, mon_test_cond(c).c_str());
            // The handler owns the condition it is given. The text above must be made before the
            // tree is freed.
            mon_cond_free(c);
        };
        mon_checkpoint_handlers.set_command = [](int n, const char *t) { mon_test_note("command %d [%s]", n, t); };
        mon_checkpoint_handlers.delete_checkpoint = [](int n) { mon_test_note("del %d", n); };
        mon_checkpoint_handlers.set_ignore_count = [](int n, int c) { mon_test_note("ignore %d %d", n, c); };
        mon_checkpoint_handlers.step = [](int c, int g) {
            mon_test_note("step %d %d", c, g);
            mon_exit_value = 1;
        };
        mon_checkpoint_handlers.next = [](int c, int g) {
            mon_test_note("next %d %d", c, g);
            mon_exit_value = 1;
        };
        mon_checkpoint_handlers.step_return = [] {
            mon_test_note("return");
            mon_exit_value = 1;
        };
    }

    // Read in SetUp(), which runs after the constructors, so a derived class has to set it in its
    // constructor.
    bool drives_ = false;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    size_t read_ = 0;
};

class MonitorWithDrivesTest : public MonitorTest {
protected:
    MonitorWithDrivesTest() { drives_ = true; }
};
