// Checkpoints and stepping on the real processor: small programs assembled
// with acme run on flat RAM while the monitor reads its lines from a file.
// The instruction lines of a hit or a step are shown as "<pc>".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/interrupt.h"
#include "frontend/console.h"
#include "frontend/console_internal.h"
#include "monitor/mon.h"
#include "monitor/mon_breakpoint.h"
#include "monitor/mon_internal.h"
#include "support/testenv.h"

namespace {

// A program file: its load address, then its bytes.
std::vector<BYTE> assemble(const std::string &name, const std::string &source)
{
    // The cbm format puts the load address in the first two bytes, which load() takes apart again.
    // The check is EXPECT because ASSERT needs a function returning void; a failed assembly is
    // reported with its source and the output file is still read.
    const std::string src = testenv_dir() + "/" + name + ".a";
    const std::string bin = testenv_dir() + "/" + name + ".prg";
    testenv_write_file(src, "!cpu 6510\n" + source);
    EXPECT_EQ(testenv_run({"acme", "-f", "cbm", "-o", bin, src}), 0) << source;
    const std::string b = testenv_read_file(bin);
    return std::vector<BYTE>(b.begin(), b.end());
}

// The main program: a loop of three rounds with nested subroutines.
const char *const LOOP = R"(
* = $1000
        ldx #0          ; $1000
        cli             ; $1002
loop    inx             ; $1003
        stx $d020       ; $1004
        jsr sub         ; $1007
        cpx #3          ; $100a
        bne loop        ; $100c
        jmp *           ; $100e
sub     jsr sub2        ; $1011
        rts             ; $1014
sub2    nop             ; $1015
        rts             ; $1016
* = $1100
irq     inc $2000
        rti
* = $1800
        rts
)";

// Outside $1000-$2000.
const char *const CALLER = R"(
* = $0900
        jsr $1800       ; $0900
        lda+2 $0000     ; $0903
        jmp $1000       ; $0906
)";

// Address of the "jmp *" in LOOP, where run() stops. Moving code in LOOP means changing this
// together with the addresses in the transcripts.
constexpr WORD END_PC = 0x100e;
// Must match the "* = $1100" block of LOOP: the vector at $fffe is built from it and irq_check()
// recognises the handler by it.
constexpr WORD IRQ_HANDLER = 0x1100;

// With -1 no PC matches, so a default plan raises nothing. The raised flag makes it a single
// interrupt although the loop passes raise_at in each of its three rounds.
struct irq_plan_t {
    int raise_at = -1;  // raised once before this PC, released in the handler
    bool raised = false;
};
irq_plan_t irq_plan;

// Runs as the check of maincpu_run() with the current PC. Lowering the line at the handler's first
// instruction matters because the IRQ input is a level: still held at the RTI, it would be taken
// again and $2000 would count past 1. Returning 0 lets the run go on.
int irq_check(uint32_t pc, void *)
{
    if (!irq_plan.raised && static_cast<int>(pc) == irq_plan.raise_at) {
        interrupt_set_irq(&maincpu_int_status, 0, 1, maincpu_clk);
        irq_plan.raised = true;
    } else if (pc == IRQ_HANDLER) {
        interrupt_set_irq(&maincpu_int_status, 0, 0, maincpu_clk);
    }
    return 0;
}

int quits;

class MonCheckpointTest : public testing::Test {
protected:
    // Resets the modules, then builds the machine up in order: CPU, its RESET, the memory
    // configuration, and the monitor on top. The scenario loop also calls it by hand, so nothing
    // of a former case may stay behind.
    void SetUp() override
    {
        mon_reset_for_tests();
        console_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        maincpu_hooks = {nullptr, nullptr, nullptr, nullptr};
        maincpu_loop_start();
        maincpu_run_limits_t first;
        first.until_clk = 0;
        maincpu_run(first);  // the RESET
        // Direction bits first, all as outputs, so that the 0 stored next really drives the
        // banking lines low. With RAM everywhere $d020 is a plain byte, and the vector written to
        // mem_ram at $fffe is the one the CPU fetches.
        mem_store(0x0000, 0xff);
        mem_store(0x0001, 0x00);  // RAM everywhere
        mon_init(&maincpu_monitor_interface, nullptr, nullptr);
        // A short handler keeps the transcripts free of disassembly text; the mask drops the
        // memory space held above the 16 address bits.
        mon_asm_handlers.disassemble_lines = [](MON_ADDR a) { console_mon_out("<%04x>\n", a & 0xffff); };
        quits = 0;
        mon_set_quit_handler([] { quits++; });
        irq_plan = irq_plan_t{};
        out_ = std::tmpfile();
    }
    // The modules are reset before the streams handed to the console are closed. in_ is still null
    // when run() has not opened it yet.
    void TearDown() override
    {
        console_reset_for_tests();
        mon_reset_for_tests();
        maincpu_reset_for_tests();
        mem_reset_for_tests();
        if (in_ != nullptr) {
            std::fclose(in_);
        }
        std::fclose(out_);
    }

    static void load(const std::vector<BYTE> &prg)
    {
        ASSERT_GE(prg.size(), 2u);
        // Low byte first: a file starting 00 10 loads at $1000, and its byte 2 lands there.
        const size_t at = prg[0] | prg[1] << 8;
        for (size_t i = 2; i < prg.size(); i++) {
            mem_ram[(at + i - 2) & 0xffff] = prg[i];
        }
    }

    // The monitor opened at pc with these lines, then the run to END_PC.
    std::string run(const std::string &input, WORD pc = 0x1000)
    {
        // A temporary file serves as the keyboard. Lines that one entry leaves unread stay for the
        // next, which is how commands can follow an "x".
        in_ = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in_);
        std::rewind(in_);
        console_set_stdio(in_, out_, 1);
        maincpu_regs.pc = pc;
        mon_hook_memspace = MON_SPACE_COMPUTER;
        mon_enter(pc);
        maincpu_run_limits_t limits;
        limits.until_pc = END_PC;
        // A guard of 20000 cycles: a program that misses END_PC still stops, but with a reason
        // that the scenario test refuses.
        limits.until_clk = maincpu_clk + 20000;
        limits.check = irq_check;
        reason_ = maincpu_run(limits);
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        int c;
        while ((c = std::fgetc(out_)) != EOF) {
            s += static_cast<char>(c);
        }
        return compact(s);
    }

    // Each entry as "|", each prompt as "(pc) ".
    static std::string compact(const std::string &s)
    {
        std::string out;
        for (size_t i = 0; i < s.size();) {
            if (s.compare(i, 12, "\n** Monitor\n") == 0) {
                out += "|";
                i += 12;
            } else if (s.compare(i, 4, "(C:$") == 0) {
                // "(C:$100a) " is ten characters: four of lead-in, the four digits taken over,
                // then the bracket and the blank. It becomes "(100a) ".
                out += "(" + s.substr(i + 4, 4) + ") ";
                i += 10;
            } else {
                out += s[i++];
            }
        }
        return out;
    }

    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    int reason_ = 0;
};

// X is 1, 2 and 3 at $100a, so ".X == 2" hits once and "ignore 1" leaves two hits. A break shows
// before its instruction runs, a watch after it: the stx at $1004 reports $1007. "z 3" runs $1000,
// $1002 and $1003 and stops at $1004. "ret" at the jsr in $1011 passes over the inner call and its
// rts and stops at $100a, while from $1015 it stops at $1014.
TEST_F(MonCheckpointTest, ScenariosOnTheRealProcessor)
{
    const std::vector<BYTE> image = assemble("loop", LOOP);
    const std::vector<BYTE> caller = assemble("caller", CALLER);
    // Hits at one address are handled in number order, each with its command at once. "del 2" on
    // #1 therefore removes #2 before it can report, and later rounds answer that #2 is not valid.
    // After "del" the numbering goes on, so the new breakpoint is #3. An "x" inside a hit command
    // ends that command: the "~ 1" after it prints nothing.
    const struct {
        const char *name;
        const char *input;
        // $0900 starts in CALLER, for the hits at $1800 and the load from $0000. That address lies
        // inside $fff0-$0010 because a range whose end is below its start wraps past $ffff.
        WORD pc;
        int irq_at;
        const char *transcript;
        int monitor_request;  // the MONITOR request left pending at the end
    } cases[] = {
        {"break", "break 100a\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) \n(1000) #1 (Break) <100a>\n|(100a) \n(100a) "
         "#1 (Break) <100a>\n|(100a) \n(100a) #1 (Break) <100a>\n|(100a) \n(100a) ",
         1},
        {"disabled", "break 100a\ndisable 1\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) disable 1\nSet breakpoint #1 to state: disabled\n"
         "(1000) \n(1000) ",
         1},
        {"condition true", "break 100a if .X == 2\n", 0x1000, -1,
         "|(1000) break 100a if .X == 2\nBREAK: 1 A:$100a   enabled\nSetting breakpoint 1 condition to: .X == 2\n"
         "(1000) \n(1000) #1 (Break) <100a>\n|(100a) \n(100a) ",
         1},
        {"condition false", "break 100a\ncondition 1 if .X == 5 || .A == 9\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) condition 1 if .X == 5 || .A == 9\n"
         "Setting breakpoint 1 condition to: .X == 5 || .A == 9\n(1000) \n(1000) ",
         1},
        {"ignore 1", "break 100a\nignore 1\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) ignore 1\nIgnoring the next 1 crossings of "
         "breakpoint #1\n(1000) \n(1000) #1 (Break) <100a>\n|(100a) \n(100a) #1 (Break) <100a>\n|(100a) \n(100a) ",
         1},
        {"trace goes on", "trace 1003\n", 0x1000, -1,
         "|(1000) trace 1003\nTRACE: 1 A:$1003   enabled\n(1000) \n(1000) "
         "#1 (Trace) <1003>\n#1 (Trace) <1003>\n#1 (Trace) <1003>\n",
         1},
        {"until is deleted on its hit", "until 100a\nbreak\n", 0x1000, -1,
         "|(1000) until 100a\nUNTIL: 1 A:$100a   enabled\n(1000) #1 (Break) <100a>\n|(100a) break\n"
         "No breakpoints are set\n(100a) \n(100a) ",
         0},
        {"watch store at $d020", "watch store d020\n", 0x1000, -1,
         "|(1000) watch store d020\nWATCH: 1 A:$d020 store   enabled\n(1000) \n(1000) #1 (Watch-store) <1007>\n"
         "|(1007) \n(1007) #1 (Watch-store) <1007>\n|(1007) \n(1007) #1 (Watch-store) <1007>\n|(1007) \n(1007) ",
         1},
        {"range across $ffff holds $0000", "watch load fff0 0010\n", 0x0900, -1,
         "|(0900) watch load fff0 0010\nWATCH: 1 A:$fff0-$0010 load   enabled\n(0900) \n(0900) "
         "#1 (Watch-load) <0906>\n|(0906) \n(0906) ",
         1},
        {"every range holding the address hits", "break 1000 2000\nbreak 1500\nbreak 1800\nx\ndel\n", 0x0900, -1,
         "|(0900) break 1000 2000\nBREAK: 1 A:$1000-$2000   enabled\n(0900) break 1500\nBREAK: 2 A:$1500   enabled\n"
         "(0900) break 1800\nBREAK: 3 A:$1800   enabled\n(0900) x\n(0900) #1 (Break) <1800>\n#3 (Break) <1800>\n"
         "|(1800) del\nDeleting all breakpoints\n(1800) \n(1800) ",
         0},
        {"step 3", "z 3\n", 0x1000, -1,
         "|(1000) z 3\nStepping through the next 3 instruction(s).\n(1000) |<1004>\n(1004) \n(1004) ", 0},
        {"next over a jsr", "break 1007\nx\ndel 1; n\n", 0x1000, -1,
         "|(1000) break 1007\nBREAK: 1 A:$1007   enabled\n(1000) x\n(1000) #1 (Break) <1007>\n|(1007) del 1; n\n"
         "(1007) |<100a>\n(100a) \n(100a) ",
         0},
        {"return at a nested jsr", "break 1011\nx\ndel 1; ret\n", 0x1000, -1,
         "|(1000) break 1011\nBREAK: 1 A:$1011   enabled\n(1000) x\n(1000) #1 (Break) <1011>\n|(1011) del 1; ret\n"
         "(1011) |<100a>\n(100a) \n(100a) ",
         0},
        {"return inside the inner routine", "break 1015\nx\ndel 1; ret\n", 0x1000, -1,
         "|(1000) break 1015\nBREAK: 1 A:$1015   enabled\n(1000) x\n(1000) #1 (Break) <1015>\n|(1015) del 1; ret\n"
         "(1015) |<1014>\n(1014) \n(1014) ",
         0},
        {"an interrupt during next runs through", "break 1003\nx\ndel 1; n\n", 0x1000, 0x1003,
         "|(1000) break 1003\nBREAK: 1 A:$1003   enabled\n(1000) x\n(1000) #1 (Break) <1003>\n|(1003) del 1; n\n"
         "(1003) |<1004>\n(1004) \n(1004) ",
         0},
        {"a hit command deleting itself", "break 100a\ncommand 1 \"del 1\"\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) command 1 \"del 1\"\n"
         "Setting breakpoint 1 command to: del 1\n(1000) \n(1000) #1 (Break) <100a>\nExecuting: del 1\n|(100a) \n(100a) ",
         0},
        {"a hit command deleting the next hit", "break 100a\nbreak 100a\ncommand 1 \"del 2\"\n", 0x1000, -1,
         "|(1000) break 100a\nBREAK: 1 A:$100a   enabled\n(1000) break 100a\nBREAK: 2 A:$100a   enabled\n"
         "(1000) command 1 \"del 2\"\nSetting breakpoint 1 command to: del 2\n(1000) \n(1000) "
         "#1 (Break) <100a>\nExecuting: del 2\n|(100a) \n(100a) "
         "#1 (Break) <100a>\nExecuting: del 2\n#2 not a valid breakpoint\n|(100a) \n(100a) "
         "#1 (Break) <100a>\nExecuting: del 2\n#2 not a valid breakpoint\n|(100a) \n(100a) ",
         1},
        {"a hit command deleting all", "trace 100a\nbreak 100a\ncommand 1 \"del; break 1003\"\n", 0x1000, -1,
         "|(1000) trace 100a\nTRACE: 1 A:$100a   enabled\n(1000) break 100a\nBREAK: 2 A:$100a   enabled\n"
         "(1000) command 1 \"del; break 1003\"\nSetting breakpoint 1 command to: del; break 1003\n(1000) \n(1000) "
         "#1 (Trace) <100a>\nExecuting: del; break 1003\nDeleting all breakpoints\nBREAK: 3 A:$1003   enabled\n"
         "#3 (Break) <1003>\n|(1003) \n(1003) #3 (Break) <1003>\n|(1003) \n(1003) ",
         1},
        // The entry after the trace's "x" still reads its line.
        {"a hit command cannot leave", "trace 100a\ncommand 1 \"x; ~ 1\"\nwatch store d020\nx\nx\n~ 2\n", 0x1000, -1,
         "|(1000) trace 100a\nTRACE: 1 A:$100a   enabled\n(1000) command 1 \"x; ~ 1\"\n"
         "Setting breakpoint 1 command to: x; ~ 1\n(1000) watch store d020\nWATCH: 2 A:$d020 store   enabled\n"
         "(1000) x\n(1000) #2 (Watch-store) <1007>\n|(1007) x\n(1007) #1 (Trace) <100a>\nExecuting: x; ~ 1\n"
         "#2 (Watch-store) <1007>\n|(1007) ~ 2\n+2\n$02\n0002\n00000010\n(1007) \n(1007) "
         "#1 (Trace) <100a>\nExecuting: x; ~ 1\n#2 (Watch-store) <1007>\n|(1007) \n(1007) "
         "#1 (Trace) <100a>\nExecuting: x; ~ 1\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // googletest calls SetUp() once per test, not per case, so each turn takes down the former
        // machine and builds a new one. Loading and the interrupt plan have to come after it,
        // since it resets both.
        TearDown();
        SetUp();
        load(image);
        load(caller);
        mem_ram[0xfffe] = IRQ_HANDLER & 0xff;
        mem_ram[0xffff] = IRQ_HANDLER >> 8;
        irq_plan.raise_at = c.irq_at;
        EXPECT_EQ(run(c.input, c.pc), c.transcript);
        EXPECT_EQ(reason_, MAINCPU_STOP_PC);
        EXPECT_EQ(maincpu_regs.x, 3);  // the program ran its three rounds
        // In these cases the request stays pending exactly where a checkpoint is left at the end,
        // a disabled one included; "until", "z", "n" and "ret" leave none.
        EXPECT_EQ((maincpu_int_status.global_pending_int & IK_MONITOR) != 0, c.monitor_request != 0);
        // The handler's inc counts its runs: one in the interrupt case, which shows that "n" let
        // the handler run through and still stopped at $1004.
        EXPECT_EQ(mem_ram[0x2000], c.irq_at >= 0 ? 1 : 0);
        EXPECT_EQ(quits, 0);
    }
}

// "quit" from a hit command ends the program after the hit.
TEST_F(MonCheckpointTest, QuitFromAHitCommandEndsTheProgramAfterTheHit)
{
    load(assemble("quit", LOOP));
    // A trace alone would not enter the monitor. With "quit" as its command each of the three hits
    // shows an entry and a prompt but reads no line. The first "#1" in the text is the first hit,
    // as the setup lines write the number without "#".
    const std::string t = run("trace 100a\ncommand 1 \"quit\"\n");
    // Each hit enters and leaves at once through the quit handler.
    EXPECT_EQ(t.substr(t.find("#1")), "#1 (Trace) <100a>\nExecuting: quit\n|(100a) #1 (Trace) <100a>\n"
                                      "Executing: quit\n|(100a) #1 (Trace) <100a>\nExecuting: quit\n|(100a) ");
    EXPECT_EQ(quits, 3);  // the test's quit handler returns
}

}  // namespace
