// The monitor core: whole visits with their transcripts, memory and
// registers of the spaces, the commands of the core, and the hooks.
#include <algorithm>
#include <csignal>
#include <string>

#include "c64/c64mem.h"
#include "frontend/pckbd.h"
#include "monitor/mon_fixture.h"
#include "monitor/mon_parse.h"

using Calls = std::vector<std::string>;

TEST_F(MonitorTest, VisitShowsBannerAndPromptsAndResumesAtTheEndOfInput)
{
    // The transcripts hold the typed lines as well as the replies, and close with one more prompt
    // after the visit was left. An empty line repeats the command before it, so "~ 1" prints
    // twice. After "x" the rest of the input is not read. The carriage return is dropped, and a
    // percent sign comes out as typed.
    const struct {
        const char *input;
        const char *transcript;
    } cases[] = {
        {"", "\n** Monitor\n(C:$1234) \n(C:$1234) "},
        {"\n", "\n** Monitor\n(C:$1234) \n(C:$1234) \n(C:$1234) "},  // a first empty line: a prompt
        {"~ 1\n\n", "\n** Monitor\n(C:$1234) ~ 1\n+1\n$01\n0001\n00000001\n(C:$1234) \n+1\n$01\n0001\n"
                    "00000001\n(C:$1234) \n(C:$1234) "},
        {"x\n~ 1\n", "\n** Monitor\n(C:$1234) x\n(C:$1234) "},
        {"~ 2%\r\n", "\n** Monitor\n(C:$1234) ~ 2%\n"
                     "ERROR -- Unexpected token:\n  ~ 2%\n     ^\n(C:$1234) \n(C:$1234) "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(session(c.input, 0x1234), c.transcript) << c.input;
        EXPECT_EQ(mon_exit_value, 0);
        EXPECT_EQ(mon_monitor_active, 0);
        EXPECT_EQ(console_mon_console(), nullptr);  // closed between visits
        // Entering at $1234 sets the dot address of the computer's space, which is also what the
        // prompt shows.
        EXPECT_EQ(mon_dot_address[1], 0x11234u);
    }
}

TEST_F(MonitorTest, QuitLeavesAndCallsTheQuitHandlerOnce)
{
    // The "~ 1" behind "quit" is not run. The parser just sets the exit value; the handler is
    // called as the visit ends, and the value is back at 0 afterwards.
    EXPECT_EQ(session("quit\n~ 1\n"), "\n** Monitor\n(C:$1000) quit\n(C:$1000) ");
    EXPECT_EQ(mon_test_calls(), Calls{"quit"});
    EXPECT_EQ(mon_exit_value, 0);
}

TEST_F(MonitorTest, EntryAfterAStepShowsTheInstructionAtThePcOfTheHookSpace)
{
    // This differs from the $1000 at which the session enters, so the note shows that the address
    // is taken from the registers of the space.
    mon_interfaces[1]->cpu_regs->pc = 0x2345;
    mon_show_instruction = 1;
    session("");
    EXPECT_EQ(mon_test_calls(), Calls{"lines 12345"});
    // The request holds for one entry and is cleared by it.
    EXPECT_EQ(mon_show_instruction, 0);
}

TEST_F(MonitorTest, SigintWhileOpenOnlyRequestsABreakAndTheOldHandlerComesBack)
{
    // With SIGINT ignored beforehand, the signal would have no effect unless the monitor had
    // installed a handler of its own, and the setting is easy to recognise when it comes back.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    mon_command_handlers.io = [] {
        // raise returns after the handler has run, so the note on the next line already sees the
        // request, and the command carries on undisturbed.
        std::raise(SIGINT);
        mon_test_note("break %d", static_cast<int>(mon_break_requested));
    };
    session("io\n");
    EXPECT_EQ(mon_test_calls(), Calls{"break 1"});
    struct sigaction now = {};
    // A null second argument reads the current action without changing it.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(MonitorTest, CoreCommandsPrintTheirTexts)
{
    // Widths grow with the value: hex goes from two digits to four at $100, octal from four to
    // seven at $1000, and binary gets a second group of four at $100 and of eight at $1000.
    // Settings stay from line to line, so "radix H" at the end puts the default back for the cases
    // after it. Help takes its argument up to the end of the line, which is why "m " with a blank
    // is unknown, and it accepts an abbreviation in capitals.
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"~ 0", "+0\n$00\n0000\n00000000\n"},
        {"~ $ff", "+255\n$ff\n0377\n11111111\n"},
        {"~ $100", "+256\n$0100\n0400\n0001 00000000\n"},
        {"~ $1ff", "+511\n$01ff\n0777\n0001 11111111\n"},
        {"~ $1000", "+4096\n$1000\n0010000\n00010000 00000000\n"},
        {"~ $ffff", "+65535\n$ffff\n0177777\n11111111 11111111\n"},
        {"radix", "Default radix is Hexadecimal\n"},
        {"radix D; radix; ~ 100", "Default radix is Decimal\n+100\n$64\n0144\n01100100\n"},
        {"rad O; radix; radix B; radix; radix H", "Default radix is Octal\nDefault radix is Binary\n"},
        {"sidefx", "I/O side effects are disabled\n"},
        {"sfx on; sfx; sfx toggle; sfx; sfx toggle; sfx", "I/O side effects are enabled\n"
                                                          "I/O side effects are disabled\n"
                                                          "I/O side effects are enabled\n"},
        {"help m ", "Command `m ' unknown.\n"},
        {"help qq", "Command `qq' unknown.\n"},
        {"help mxyz", "Command `mxyz' unknown.\n"},
        {"help brmon", "No help available for `brmon'\n"},
        {"? X", "\nSyntax: exit \nAbbreviation: x\n\nLeave the monitor and return to execution.\n\n"},
        {"help until", "\nSyntax: until [<address>]\nAbbreviation: un\n\nIf no address is given, the currently "
                       "valid breakpoints are printed.\nIf an address is given, a temporary breakpoint is set "
                       "for that address\nand the breakpoint number is printed.  Control is returned to the\n"
                       "emulator by this command.  The breakpoint is deleted once it is hit.\n\n\n"},
        {"help cpu", "\nSyntax: cpu <type>\n\nSpecify the type of CPU currently used (6502/z80).\n\n"},
    };
    for (const auto &c : cases) {
        mon_parse_line(c.line);
        EXPECT_EQ(output(), c.out) << c.line;
    }
    mon_exit_value = 0;
}

TEST_F(MonitorTest, HelpListsTheCommandsTwoToALine)
{
    mon_parse_line("help");
    const std::string out = output();
    // The first column is 40 characters wide: "~ (~)" has five and is followed by 35 blanks.
    ASSERT_EQ(out.rfind("\nAvailable commands are:\n\n~ (~)" + std::string(35, ' ') + "> (>)\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nload (l)" + std::string(32, ' ') + "load_labels (ll)\n"), std::string::npos) << out;
    const std::string last = "verify (v)" + std::string(30, ' ') + "watch (w)\n\n";
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    // Three line ends belong to the heading, 31 to the rows and one to the empty line that closes
    // the list. The last row is full, so the list has 62 entries, and one more command adds a row.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 + 31 + 1);
}

TEST_F(MonitorTest, SidefxChoosesBetweenPeekAndRead)
{
    // $DC0D is the interrupt register of the first CIA, which is cleared by reading it. The test
    // space does the same, so a byte that turns to 0 gives away a real read, and the read counter
    // confirms it.
    test_memory<1>::space.ram[0xdc0d] = 0x81;
    EXPECT_EQ(mon_get_mem(1, 0xdc0d), 0x81);
    EXPECT_EQ(test_memory<1>::space.ram[0xdc0d], 0x81);  // still pending
    EXPECT_EQ(test_memory<1>::space.reads, 0);
    mon_parse_line("sidefx on");
    // With side effects on, the same call goes through the real read: the value still arrives, but
    // the register is empty afterwards.
    EXPECT_EQ(mon_get_mem(1, 0xdc0d), 0x81);
    EXPECT_EQ(test_memory<1>::space.ram[0xdc0d], 0);
    EXPECT_EQ(test_memory<1>::space.reads, 1);
    mon_set_mem(1, 0x2000, 0x55);
    EXPECT_EQ(test_memory<1>::space.ram[0x2000], 0x55);
}

TEST_F(MonitorTest, DriveSpacesWithoutDrivesGiveZeroAndChangeNothing)
{
    const char *text = "True drive emulation not supported for this machine.\n";
    // Spaces 2 and 3 are the drives. Reads give 0, writes are dropped, and each access prints the
    // text once.
    for (int space : {2, 3}) {
        EXPECT_EQ(mon_get_mem(space, 0x1000), 0);
        EXPECT_EQ(output(), text);
        mon_set_mem(space, 0x1000, 1);
        EXPECT_EQ(output(), text);
        EXPECT_EQ(mon_get_reg(space, MON_REG_PC), 0);
        EXPECT_EQ(output(), text);
        mon_set_reg(space, MON_REG_A, 1);
        EXPECT_EQ(output(), text);
        // A refused write must not mark the registers as changed.
        EXPECT_EQ(mon_take_registers_changed(space), 0);
    }
    // "g" still leaves the monitor: the transcript lacks the empty line that the end of input
    // would add. The computer's PC stays at 0 and does not take the $0300 meant for the drive.
    EXPECT_EQ(session("g 9:0300\n"), "\n** Monitor\n(C:$1000) g 9:0300\n" + std::string(text) + "(C:$1000) ");
    EXPECT_EQ(mon_interfaces[1]->cpu_regs->pc, 0u);
    EXPECT_EQ(mon_get_mem(4, 0), 0);  // no space of that number: nothing looked up
    EXPECT_EQ(output(), "");
}

TEST_F(MonitorWithDrivesTest, RegistersOfEachSpace)
{
    // A static variable can be used by the lambda without a capture, and it outlives the test as
    // long as the hook stays installed.
    static int bank_base_space = 0;
    mon_set_drive_bank_base_hook([](int space) { bank_base_space = space; });
    cpu_regs_t &c64 = test_memory<1>::space.regs;
    c64.p = P_CARRY;
    // The N and Z flags are kept as source values apart from the status byte. N comes from bit 7,
    // Z is set by a zero, and with the carry and the unused bit that makes $80 + $20 + $02 + $01 =
    // $A3.
    c64.n_source = 0x80;
    c64.z_source = 0;
    EXPECT_EQ(mon_get_reg(1, MON_REG_STATUS), 0xa3);
    // Values are cut to the width of the register: $1FF becomes $FF, a stack pointer of $100
    // becomes 0, and the PC keeps 16 bits.
    const struct {
        int reg;
        int value;
        int stored;
    } cases[] = {{MON_REG_A, 0x1ff, 0xff}, {MON_REG_X, 0x12, 0x12}, {MON_REG_Y, -1, 0xff},
                 {MON_REG_SP, 0x100, 0}, {MON_REG_PC, 0x12345, 0x2345}};
    for (const auto &c : cases) {
        mon_set_reg(1, c.reg, c.value);
        EXPECT_EQ(mon_get_reg(1, c.reg), c.stored) << c.reg;
        EXPECT_EQ(mon_take_registers_changed(1), 1);
        // Taking the flag clears it, so a change is reported once.
        EXPECT_EQ(mon_take_registers_changed(1), 0);
    }
    mon_set_reg(1, MON_REG_STATUS, 0);
    // A write to the status register is not reported as a change.
    EXPECT_EQ(mon_take_registers_changed(1), 0);
    // Setting the computer's PC above has not called the hook, which serves the drives' fetch
    // windows.
    EXPECT_EQ(bank_base_space, 0);

    // "g" in a drive's space: its PC, its fetch window, its change flag.
    session("g 8:0300\n");
    EXPECT_EQ(test_memory<2>::space.regs.pc, 0x300u);
    EXPECT_EQ(bank_base_space, 2);
    EXPECT_EQ(mon_take_registers_changed(2), 1);

    // Entered from a drive, the computer is inside an instruction.
    mon_hook_memspace = MON_SPACE_DISK9;
    EXPECT_EQ(session("g c:4000\n", 0x500),
              "\n** Monitor\n(C:$1000) g c:4000\nComputer registers are busy.\n(C:$1000) ");
    // The PC still holds the $2345 from the table, so the refused "g" has not touched it.
    EXPECT_EQ(c64.pc, 0x2345u);
    // The entry address went to drive 9's dot address, while the prompt kept the computer's $1000
    // from the visit before.
    EXPECT_EQ(mon_dot_address[3], 0x30500u);
}

TEST_F(MonitorTest, ProcessorAndMemoryHooksReachTheMonitor)
{
    // The processor reaches the monitor through these pointers, so the test checks that they lead
    // to the monitor's own functions and variables.
    EXPECT_EQ(cpu_monitor_hooks.enter, mon_enter);
    cpu_monitor_hooks.set_hook_memspace(3);
    EXPECT_EQ(mon_hook_memspace, 3);
    mon_memspace_flags[1] = 2;
    EXPECT_EQ(cpu_monitor_hooks.memspace_flags(1), 2);
    // A number beyond the last space gives no flags.
    EXPECT_EQ(cpu_monitor_hooks.memspace_flags(4), 0);
    EXPECT_EQ(mem_misc_hooks.mon_watch_active(), 1);
    mon_checkpoint_handlers.note_load = [](WORD a, int space) { mon_test_note("load %04x %d", a, space); };
    // The memory hook passes an address alone, and the monitor adds the computer's space, 1,
    // before it calls its handler.
    mem_misc_hooks.mon_note_load(0xd020);
    EXPECT_EQ(mon_test_calls(), Calls{"load d020 1"});
}

