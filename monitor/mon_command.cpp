// The table of monitor commands and its lookup.
#include "monitor/mon_command.h"

#include <strings.h>

#include <cstring>

// clang-format off
const mon_cmd_t mon_cmd_array[] = {
    {"", "", MON_CMD_NONE, MON_ARGS_NONE, nullptr, nullptr},
    {"~", "~", MON_CMD_CONVERT, MON_ARGS_NONE, "<number>",
     "Display the specified number in decimal, hex, octal and binary."},
    {">", ">", MON_CMD_WRITE_DATA, MON_ARGS_NONE, "[<address>] <data_list>",
     "Write the specified data at `address'."},
    {"@", "@", MON_CMD_DISK, MON_ARGS_REST, "<disk command>",
     "Perform a disk command on the currently attached disk image on drive 8.  The\n"
     "specified disk command is sent to the drive's channel #15."},
    {"]", "]", MON_CMD_NOT_YET, MON_ARGS_NONE, nullptr, nullptr},
    {"a", "a", MON_CMD_ASSEMBLE, MON_ARGS_NONE, "<address> [ <instruction> [: <instruction>]* ]",
     "Assemble instructions to the specified address.  If only one instruction\n"
     "is specified, enter assembly mode (enter an empty line to exit assembly\n"
     "mode)."},
    {"add_label", "al", MON_CMD_ADD_LABEL, MON_ARGS_NONE, "<address> <label>",
     "Map a given address to a label.  This label can be used when entering\n"
     "assembly code and is shown during disassembly."},
    {"bank", "", MON_CMD_BANK, MON_ARGS_BANK, "[<memspace>] [bankname]",
     "If bankname is not given, print the possible banks for the memspace.\n"
     "If bankname is given set the current bank in the memspace to the given\n"
     "bank."},
    {"bload", "bl", MON_CMD_BLOAD, MON_ARGS_FILENAME, "\"<filename>\" <address>",
     "Load the specified file into memory at the specified address."},
    {"br", "", MON_CMD_BLOCK_READ, MON_ARGS_NONE, "<track> <sector> [<address>]",
     "Read the block at the specified track and sector.  If an address is\n"
     "specified, the data is loaded into memory.  If no address is given, the\n"
     "data is displayed using the default datatype."},
    {"break", "", MON_CMD_BREAK, MON_ARGS_NONE, "[<address> [if <cond_expr>] ]",
     "If no address is given, the currently valid watchpoints are printed.\n"
     "If an address is given, a breakpoint is set for that address and the\n"
     "breakpoint number is printed.  A conditional expression can also be\n"
     "specified for the breakpoint.  For more information on conditions, see\n"
     "the CONDITION command."},
    {"brmon", "", MON_CMD_BRMON, MON_ARGS_NONE, nullptr, nullptr},
    {"bsave", "bs", MON_CMD_BSAVE, MON_ARGS_FILENAME, "\"<filename>\" <address1> <address2>",
     "Save the memory from address1 to address2 to the specified file."},
    {"bw", "", MON_CMD_BLOCK_WRITE, MON_ARGS_NONE, "<track> <sector> <address>",
     "Write a block of data at `address' on the specified track and sector\n"
     "of disk in drive 8."},
    {"cd", "", MON_CMD_CD, MON_ARGS_REST, "<directory>", "Change the working directory."},
    {"command", "", MON_CMD_COMMAND, MON_ARGS_NONE, "<checknum> \"<command>\"",
     "Specify `command' as the command to execute when checkpoint `checknum'\n"
     "is hit.  Note that the `x' command is not yet supported as a\n"
     "command argument."},
    {"compare", "c", MON_CMD_COMPARE, MON_ARGS_NONE, "<address_range> <address>",
     "Compare memory from the source specified by the address range to the\n"
     "destination specified by the address.  The regions may overlap.  Any\n"
     "values that miscompare are displayed using the default displaytype.\n"},
    {"condition", "cond", MON_CMD_CONDITION, MON_ARGS_NONE, "<checknum> if <cond_expr>",
     "Each time the specified checkpoint is examined, the condition is\n"
     "evaluated.  If it evalutes to true, the checkpoint is activated.\n"
     "Otherwise, it is ignores.  If registers are specified in the expression,\n"
     "the values used are those at the time the checkpoint is examined, not\n"
     "when the condition is set.\n"},
    {"cpu", "", MON_CMD_CPU, MON_ARGS_CPU, "<type>",
     "Specify the type of CPU currently used (6502/z80)."},
    {"d", "d", MON_CMD_DISASSEMBLE, MON_ARGS_NONE, "[<address> [<address>]]",
     "Disassemble instructions.  If two addresses are specified, they are used\n"
     "as a start and end address.  If only one is specified, it is treated as\n"
     "the start address and a default number of instructions are\n"
     "disassembled.  If no addresses are specified, a default number of\n"
     "instructions are disassembled from the dot address."},
    {"delete", "del", MON_CMD_DELETE, MON_ARGS_NONE, "<checknum>",
     "Delete checkpoint `checknum'."},
    {"delete_label", "dl", MON_CMD_DELETE_LABEL, MON_ARGS_NONE, nullptr, nullptr},
    {"device", "dev", MON_CMD_DEVICE, MON_ARGS_NONE, "[c:|8:|9:]",
     "Set the default memory device to either the computer `c:' or the\n"
     "specified disk drive (`8:', `9:')."},
    {"disable", "", MON_CMD_DISABLE, MON_ARGS_NONE, "<checknum>",
     "Disable checkpoint `checknum'."},
    {"down", "", MON_CMD_DOWN, MON_ARGS_NONE, nullptr, nullptr},
    {"dump", "", MON_CMD_DUMP, MON_ARGS_FILENAME, nullptr, nullptr},
    {"enable", "", MON_CMD_ENABLE, MON_ARGS_NONE, "<checknum>",
     "Enable checkpoint `checknum'."},
    {"exit", "x", MON_CMD_EXIT, MON_ARGS_NONE, nullptr,
     "Leave the monitor and return to execution."},
    {"fill", "f", MON_CMD_FILL, MON_ARGS_NONE, "<address_range> <data_list>",
     "Fill memory in the specified address range with the data in\n"
     "<data_list>.  If the size of the address range is greater than the size\n"
     "of the data_list, the data_list is repeated."},
    {"goto", "g", MON_CMD_GOTO, MON_ARGS_NONE, "<address>",
     "Change the PC to ADDRESS and continue execution"},
    {"help", "?", MON_CMD_HELP, MON_ARGS_REST, nullptr, nullptr},
    {"hunt", "h", MON_CMD_HUNT, MON_ARGS_NONE, "<address_range> <data_list>",
     "Hunt memory in the specified address range for the data in\n"
     "<data_list>.  If the data is found, the starting address of the match is\n"
     "displayed.  The entire range is searched for all possible matches."},
    {"i", "i", MON_CMD_TEXT, MON_ARGS_NONE, "<address_opt_range>",
     "Display memory contents as PETSCII text."},
    {"ignore", "", MON_CMD_IGNORE, MON_ARGS_NONE, "<checknum> [<count>]",
     "Ignore a checkpoint a given number of crossings.  If no count is given,\n"
     "the default value is 1.\n"},
    {"io", "", MON_CMD_IO, MON_ARGS_NONE, nullptr, nullptr},
    {"load", "l", MON_CMD_LOAD, MON_ARGS_FILENAME, "\"<filename>\" <address>",
     "Load the specified file into memory at the specified address. Set BASIC\n"
     "pointers appropriately. Use (otherwise ignored)\n"
     "two-byte load address from file if no address specified."},
    {"load_labels", "ll", MON_CMD_LOAD_LABELS, MON_ARGS_FILENAME, "[<memspace>] \"<filename>\"",
     "Load a file containing a mapping of labels to addresses.  If no memory\n"
     "space is specified, the default readspace is used."},
    {"m", "m", MON_CMD_MEMORY, MON_ARGS_NONE, "[<data_type>] [<address_opt_range>]",
     "Display the contents of memory.  If no datatype is given, the default is\n"
     "used.  If only one address is specified, the length of data displayed is\n"
     "based on the datatype.  If no addresses are given, the 'dot' address is\n"
     "used."},
    {"mc", "", MON_CMD_MEMORY_CHARS, MON_ARGS_NONE, "[<data_type>] [<address_opt_range>]",
     "Display the contents of memory as character data.  If only one address\n"
     "is specified, only one character is displayed.  If no addresses are\n"
     "given, the ``dot'' address is used."},
    {"move", "t", MON_CMD_MOVE, MON_ARGS_NONE, "<address_range> <address>",
     "Move memory from the source specified by the address range to\n"
     "the destination specified by the address.  The regions may overlap."},
    {"ms", "", MON_CMD_MEMORY_SPRITES, MON_ARGS_NONE, "[<data_type>] [<address_opt_range>]",
     "Display the contents of memory as sprite data.  If only one address is\n"
     "specified, only one sprite is displayed.  If no addresses are given, the\n"
     "``dot'' address is used."},
    {"next", "n", MON_CMD_NEXT, MON_ARGS_NONE, nullptr,
     "Advance to the next instruction.  Subroutines are treated as\n"
     "a single instruction."},
    {"playback", "pb", MON_CMD_PLAYBACK, MON_ARGS_FILENAME, "\"<filename>\"",
     "Monitor commands from the specified file are read and executed.  This\n"
     "command stops at the end of file or when a STOP command is read."},
    {"print", "p", MON_CMD_PRINT, MON_ARGS_NONE, "<expression>",
     "Evaluate the specified expression and output the result."},
    {"quit", "", MON_CMD_QUIT, MON_ARGS_NONE, nullptr, "Exit the emulator immediately."},
    {"radix", "rad", MON_CMD_RADIX, MON_ARGS_NONE, "[H|D|O|B]",
     "Set the default radix to hex, decimal, octal, or binary.  With no\n"
     "argument, the current radix is printed."},
    {"record", "rec", MON_CMD_RECORD, MON_ARGS_FILENAME, "\"<filename>\"",
     "After this command, all commands entered are written to the specified\n"
     "file until the STOP command is entered."},
    {"registers", "r", MON_CMD_REGISTERS, MON_ARGS_REGISTERS,
     "[<reg_name> = <number> [, <reg_name> = <number>]*]",
     "Assign respective registers.  With no parameters, display register\n"
     "values."},
    {"return", "ret", MON_CMD_RETURN, MON_ARGS_NONE, nullptr,
     "Continues execution and returns to the monitor just before the next\n"
     "RTS or RTI is executed."},
    {"save", "s", MON_CMD_SAVE, MON_ARGS_FILENAME, "\"<filename>\" <address1> <address2>",
     "Save the memory from address1 to address2 to the specified file. Write\n"
     "two-byte load address."},
    {"save_labels", "sl", MON_CMD_SAVE_LABELS, MON_ARGS_FILENAME, "[<memspace>] \"<filename>\"",
     "Save labels to a file.  If no memory space is specified, all of the\n"
     "labels are saved."},
    {"screen", "sc", MON_CMD_SCREEN, MON_ARGS_NONE, nullptr,
     "Displays the contents of the screen."},
    {"show_labels", "shl", MON_CMD_SHOW_LABELS, MON_ARGS_NONE, "[<memspace>]",
     "Display current label mappings.  If no memory space is specified, show\n"
     "all labels."},
    {"sidefx", "sfx", MON_CMD_SIDEFX, MON_ARGS_NONE, "[on|off|toggle]",
     "Control how monitor generated reads affect memory locations that have\n"
     "read side-effects.  If the argument is 'on' then reads may cause\n"
     "side-effects.  If the argument is 'off' then reads don't cause\n"
     "side-effects.  If the argument is 'toggle' then the current mode is\n"
     "switched.  No argument displays the current state."},
    {"step", "z", MON_CMD_STEP, MON_ARGS_NONE, "[<count>]",
     "Single-step through instructions.  COUNT allows stepping\n"
     "more than a single instruction at a time."},
    {"stop", "", MON_CMD_STOP, MON_ARGS_NONE, nullptr, "Stop recording commands.  See `record'."},
    {"system", "sys", MON_CMD_SYSTEM, MON_ARGS_REST, nullptr, nullptr},
    {"trace", "tr", MON_CMD_TRACE, MON_ARGS_NONE, "[address [address]]",
     "Set a tracepoint.  If a single address is specified, set a tracepoint\n"
     "for that address.  If two addresses are specified, set a tracepoint\n"
     "for the memory locations between the two addresses."},
    {"until", "un", MON_CMD_UNTIL, MON_ARGS_NONE, "[<address>]",
     "If no address is given, the currently valid breakpoints are printed.\n"
     "If an address is given, a temporary breakpoint is set for that address\n"
     "and the breakpoint number is printed.  Control is returned to the\n"
     "emulator by this command.  The breakpoint is deleted once it is hit.\n"},
    {"undump", "", MON_CMD_UNDUMP, MON_ARGS_FILENAME, nullptr, nullptr},
    {"up", "", MON_CMD_UP, MON_ARGS_NONE, nullptr, nullptr},
    {"verify", "v", MON_CMD_VERIFY, MON_ARGS_FILENAME, nullptr, nullptr},
    {"watch", "w", MON_CMD_WATCH, MON_ARGS_NONE, "[address [address]]",
     "Set a watchpoint.  If a single address is specified, set a watchpoint\n"
     "for that address.  If two addresses are specified, set a watchpoint\n"
     "for the memory locations between the two addresses."},
    {nullptr, nullptr, MON_CMD_END, MON_ARGS_NONE, nullptr, nullptr},
};
// clang-format on

static_assert(sizeof mon_cmd_array / sizeof mon_cmd_array[0] == MON_NUM_COMMANDS + 2);

// Looks a typed word up in two passes over mon_cmd_array: first for an entry that equals the whole
// word, then for one whose abbreviation merely begins it, as when an argument follows without a
// space. "z5" equals nothing, but "z" begins it, so the result is the entry of "step" with
// *prefix_len 1, and the "5" is left for the caller. The word needs no terminating null, since no
// comparison reads past len characters. prefix_len must point to a real variable, because it is
// cleared before anything is checked.
int mon_find_command(const char *word, size_t len, size_t *prefix_len)
{
    *prefix_len = 0;
    // An empty word has to be refused here. Many entries have "" as their abbreviation, and its
    // length 0 would equal len, so the first pass would return the first such entry, "bank", for a
    // word that was never typed.
    if (len == 0) {
        return -1;
    }
    // Starting at 1 skips the empty first entry, so index 0 is never a result. The loop has to
    // stop on the token, before the body runs, because the end entry holds null pointers that
    // strlen cannot take. A new command therefore belongs between these two entries.
    for (int i = 1; mon_cmd_array[i].token != MON_CMD_END; i++) {
        // Name and abbreviation are both measured with strlen below, so a command without an
        // abbreviation must store "" and not null. Syntax and description are not read here and
        // may be null.
        const mon_cmd_t &c = mon_cmd_array[i];
        // The lengths are compared first because strncasecmp looks at no more than len characters.
        // Without that test the word "de" would equal the start of "delete" and be accepted as the
        // full name. With it, "DEL" matches the abbreviation "del" and "Delete" the name, while
        // "dele" matches neither and goes on to the second pass. An empty abbreviation cannot
        // match, as len is at least 1 by now.
        if ((std::strlen(c.name) == len && strncasecmp(c.name, word, len) == 0) ||
            (std::strlen(c.abbreviation) == len && strncasecmp(c.abbreviation, word, len) == 0)) {
            // The result is an index into the table, not a command id; the caller reads the id
            // from the entry's token. *prefix_len is still 0, which tells the caller that the
            // whole word was the command and nothing of it is left over as an argument.
            return i;
        }
    }
    // Reached when no entry equals the whole word. The exact pass must be finished first: "mc" and
    // "down" are commands of their own, but the abbreviations "m" and "d" also begin them and
    // would win here with a *prefix_len of 1.
    int found = -1;
    // This pass runs to the end of the table without an early return, because a later match
    // replaces an earlier one. Full names are not tried as prefixes: "quit1" gives -1, since no
    // abbreviation begins with "q", although "quit" is a command.
    for (int i = 1; mon_cmd_array[i].token != MON_CMD_END; i++) {
        // Here n is the number of characters the abbreviation would take from the front of the
        // word, and it becomes *prefix_len if the entry matches.
        const size_t n = std::strlen(mon_cmd_array[i].abbreviation);
        // Both bounds matter. An n of 0 would make strncasecmp compare nothing and report
        // equality, so every command without an abbreviation would match every word. An n above
        // len would compare characters beyond the part of word that belongs to the caller's token.
        if (n > 0 && n <= len && strncasecmp(mon_cmd_array[i].abbreviation, word, n) == 0) {
            // Table order decides between several candidates, not their length. For "delx", "d"
            // matches first and "del" later, so the result is "delete" with length 3; for "tr5",
            // "trace" replaces "move", whose abbreviation is "t". For "rad16", "rad" matches
            // first, but "registers" stands further down with "r", so its entry is returned with
            // length 1. Moving an entry, or adding an abbreviation, can therefore change what such
            // run-together words mean.
            found = i;
            *prefix_len = n;
        }
    }
    // Still -1 when no abbreviation begins the word, and *prefix_len is then 0, just as after an
    // exact match. The caller has to test the index before it gives the length any meaning.
    return found;
}
