// The machine-language monitor: its state, memory and register access,
// entry and exit, line processing, the commands of the core and the
// language, and the first handlers of the command families.
#include "monitor/mon.h"
#include "monitor/mon_internal.h"

#include <strings.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "frontend/console.h"
#include "frontend/vsync.h"
#include "monitor/mon_breakpoint.h"
#include "monitor/mon_command.h"
#include "monitor/mon_file.h"
#include "monitor/mon_memory.h"
#include "monitor/mon_assemble.h"
#include "monitor/mon_disassemble.h"
#include "monitor/mon_label.h"
#include "monitor/mon_parse.h"

// Keeps the monitor's shared state and runs a session from entry to exit. mon_enter opens the
// console and passes each line read to mon_process_line until mon_exit_value is nonzero; leave()
// then gives back the console and SIGINT and resumes or quits. Commands, checkpoints, labels and
// assembly are reached through four replaceable handler tables, and mon_init points the processor
// and memory hooks at this code. Memory and registers are reached through mon_interfaces, where a
// null entry marks a space that is not available.
monitor_interface_t *mon_interfaces[MON_NUM_SPACES];
int mon_default_memspace = MON_SPACE_COMPUTER;
MON_ADDR mon_dot_address[MON_NUM_SPACES];
int mon_hook_memspace = MON_SPACE_COMPUTER;
// Zero keeps the session reading lines. 1 resumes the machine, and any other value quits.
int mon_exit_value;
int mon_monitor_active;
// Nonzero means the console window is suspended on leaving and resumed on the next entry, instead
// of being closed and opened anew.
int mon_console_kept = 1;
int mon_show_instruction;
// Written by the signal handler, hence the type. Long output polls it, and mon_process_line clears
// it before each line.
volatile sig_atomic_t mon_break_requested;
// While this is set, the prompt shows mon_asm_address, and an empty line goes to the parser
// instead of repeating the last command.
int mon_asm_mode;
MON_ADDR mon_asm_address = MON_BAD_ADDR;
int mon_default_radix = MON_RADIX_HEX;
int mon_sidefx;
int mon_cpu_is_z80;
int mon_memspace_flags[MON_NUM_SPACES];
// The extra byte holds the zero written after the data, which mon_data_len does not count.
BYTE mon_data_buf[MON_DATA_MAX + 1];
int mon_data_len;

const char *const mon_cond_op_names[9] = {"", "==", "!=", ">", "<", ">=", "<=", "&&", "||"};

namespace {

const char *const NO_DRIVE = "True drive emulation not supported for this machine.\n";

// mon_reset_for_tests assigns a fresh object, so the initialisers here are also the reset values.
struct core_state_t {
    int registers_changed[MON_NUM_SPACES] = {};
    // Without a value there is nothing for an empty line to repeat, as before the first command
    // and after the end of the input.
    std::optional<std::string> last_line;
    struct sigaction old_sigint = {};
    bool sigint_saved = false;
    void (*drive_bank_base)(int space) = nullptr;
    int (*disk_busy)(unsigned int unit) = nullptr;
    void (*quit)() = nullptr;
};
core_state_t core;

// Guards the arrays indexed by space against numbers that come from callers.
bool valid_space(int space) { return space >= MON_SPACE_COMPUTER && space < MON_NUM_SPACES; }

// The first handlers of the families: nothing done, nothing printed.
mon_asm_handlers_t first_asm_handlers()
{
    return {
        mon_disassemble_range,
        [](MON_ADDR addr) { mon_disassemble_lines(addr); },
        mon_assemble_instruction,
        mon_cpu_type,
        mon_asm_fixed_form_length,
    };
}

mon_checkpoint_handlers_t first_checkpoint_handlers()
{
    return {
        mon_add_checkpoint,
        mon_list_checkpoints,
        mon_switch_checkpoint,
        mon_set_ignore_count,
        mon_delete_checkpoint,
        mon_set_condition,
        mon_set_command,
        mon_instructions_step,
        mon_instructions_next,
        mon_instruction_return,
        mon_check_breakpoints,
        mon_step_hook,
        mon_watch_hook,
        mon_step_interrupt_hook,
        mon_note_load,
        mon_note_store,
    };
}

mon_label_handlers_t first_label_handlers()
{
    return {
        mon_add_label, mon_remove_label, mon_show_labels, mon_load_labels, mon_save_labels, mon_address_by_label,
    };
}

mon_command_handlers_t first_command_handlers()
{
    return {
        mon_display_memory,
        mon_display_chars,
        mon_display_sprites,
        mon_display_io_regs,
        mon_display_screen,
        mon_registers,
        mon_bank,
        mon_memory_move,
        mon_memory_compare,
        mon_memory_fill,
        mon_memory_hunt,
        mon_write_data,
        mon_not_yet,
        mon_switch_device,
        mon_print_value,
        mon_disk_command,
        mon_system,
        mon_change_dir,
        mon_stack_up,
        mon_stack_down,
        mon_load_file,
        mon_save_file,
        mon_verify_file,
        mon_block_read,
        mon_block_write,
        mon_dump,
        mon_undump,
        mon_record_commands,
        mon_end_recording,
        mon_playback_commands,
        mon_record_line,
        mon_run_playback,
    };
}

// The hooks of the processor loops and the memory map.
void install_hooks()
{
    cpu_monitor_hooks.set_hook_memspace = [](int space) { mon_hook_memspace = space; };
    cpu_monitor_hooks.take_registers_changed = mon_take_registers_changed;
    cpu_monitor_hooks.memspace_flags = [](int space) {
        return valid_space(space) ? mon_memspace_flags[space] : 0;
    };
    // The lambdas look up the handler table at each call, so a table replaced later takes effect
    // without installing the hooks again.
    cpu_monitor_hooks.check_breakpoints = [](int space, unsigned int pc) {
        return mon_checkpoint_handlers.check_breakpoints(space, pc);
    };
    cpu_monitor_hooks.enter = mon_enter;
    cpu_monitor_hooks.step_hook = [](unsigned int pc) { return mon_checkpoint_handlers.step_hook(pc); };
    cpu_monitor_hooks.watch_hook = [](unsigned int pc) { mon_checkpoint_handlers.watch_hook(pc); };
    cpu_monitor_hooks.step_interrupt_hook = [] { return mon_checkpoint_handlers.step_interrupt_hook(); };
    mem_misc_hooks.mon_note_load = [](WORD addr) { mon_checkpoint_handlers.note_load(addr, MON_SPACE_COMPUTER); };
    mem_misc_hooks.mon_note_store = [](WORD addr) { mon_checkpoint_handlers.note_store(addr, MON_SPACE_COMPUTER); };
    // Only bit 1 counts: flags of 2 or 3 give 1, while a flag value of 1 gives 0.
    mem_misc_hooks.mon_watch_active = [] { return (mon_memspace_flags[MON_SPACE_COMPUTER] & 2) != 0 ? 1 : 0; };
}

void install_sigint()
{
    struct sigaction sa = {};
    sa.sa_handler = mon_sigint_handler;
    sigemptyset(&sa.sa_mask);
    // The flag records whether the old action was really fetched, so that restore_sigint never
    // installs an unfilled one. Each install needs its restore before the next, or the monitor's
    // own handler would be saved as the old one.
    core.sigint_saved = sigaction(SIGINT, &sa, &core.old_sigint) == 0;
}

void restore_sigint()
{
    if (core.sigint_saved) {
        sigaction(SIGINT, &core.old_sigint, nullptr);
        core.sigint_saved = false;
    }
}

void leave()
{
    mon_monitor_active = 0;
    vsync_suspend_speed_eval();
    // The value is taken and zeroed here because mon_enter loops only while it is zero. If it
    // stayed set, the next session would end before reading a line.
    const int value = mon_exit_value;
    mon_exit_value = 0;
    // The computer's loop takes its registers back after every entry; only
    // a drive's entry could leave them for a later MONITOR request.
    if (mon_hook_memspace == MON_SPACE_COMPUTER) {
        core.registers_changed[MON_SPACE_COMPUTER] = 0;
    }
    restore_sigint();
    const console_t *console = console_mon_console();
    // A console that is not persistent is marked as kept, so the branch below suspends it instead
    // of closing it.
    if (console != nullptr && !console->persistent) {
        mon_console_kept = 1;
    }
    if (mon_console_kept) {
        console_mon_window_suspend();
    } else {
        console_mon_window_close();
    }
    // Exit and goto set 1 and simply return to the caller. Otherwise the quit handler runs, or the
    // process ends if none was set.
    if (value != 1) {
        if (core.quit != nullptr) {
            core.quit();
        } else {
            std::exit(0);
        }
    }
}

}  // namespace

// mon_reset_for_tests rebuilds all four tables from the same functions, which undoes any
// replacement.
mon_asm_handlers_t mon_asm_handlers = first_asm_handlers();
mon_checkpoint_handlers_t mon_checkpoint_handlers = first_checkpoint_handlers();
mon_label_handlers_t mon_label_handlers = first_label_handlers();
mon_command_handlers_t mon_command_handlers = first_command_handlers();

// Frees both children before the node that holds their pointers. Null ends the recursion, so an
// empty condition is accepted. A node must have only one parent, or it would be deleted twice.
void mon_cond_free(mon_cond_node_t *node)
{
    if (node == nullptr) {
        return;
    }
    mon_cond_free(node->child1);
    mon_cond_free(node->child2);
    delete node;
}

// ---------------------------------------------------------------------------
// The data list.

int mon_add_data_byte(int64_t value)
{
    // A value from 256 up takes two bytes, low byte first, and loses anything above 16 bits:
    // 0x1234 is stored as 34 12, and 0xff as a single ff. Negative values take one byte, so -1 is
    // also ff.
    const int need = value < 256 ? 1 : 2;
    // On overflow the whole list is dropped rather than cut short. A caller that carried on after
    // -1 would start a new list with the later items.
    if (mon_data_len + need > MON_DATA_MAX) {
        mon_clear_data();
        return -1;
    }
    mon_data_buf[mon_data_len++] = static_cast<BYTE>(value & 0xff);
    if (need == 2) {
        mon_data_buf[mon_data_len++] = static_cast<BYTE>((value >> 8) & 0xff);
    }
    mon_data_buf[mon_data_len] = 0;
    return 0;
}

int mon_add_data_string(const char *text)
{
    const size_t len = std::strlen(text);
    // The text is added whole or not at all, and text that does not fit also empties what was
    // there. The limit itself is allowed, because the closing zero has its own byte.
    if (static_cast<size_t>(mon_data_len) + len > MON_DATA_MAX) {
        mon_clear_data();
        return -1;
    }
    std::memcpy(mon_data_buf + mon_data_len, text, len);
    mon_data_len += static_cast<int>(len);
    mon_data_buf[mon_data_len] = 0;
    return 0;
}

void mon_clear_data()
{
    mon_data_len = 0;
    mon_data_buf[0] = 0;
}

// ---------------------------------------------------------------------------
// Set-up, memory and registers.

void mon_init(monitor_interface_t *computer, monitor_interface_t *drive8, monitor_interface_t *drive9)
{
    mon_cpu_is_z80 = 0;
    mon_default_memspace = MON_SPACE_COMPUTER;
    mon_default_radix = MON_RADIX_HEX;
    mon_sidefx = 0;
    for (int space = 0; space < MON_NUM_SPACES; space++) {
        mon_memspace_flags[space] = 0;
        mon_dot_address[space] = mon_new_addr(space, 0);
        core.registers_changed[space] = 0;
    }
    mon_asm_mode = 0;
    mon_asm_address = MON_BAD_ADDR;
    mon_hook_memspace = MON_SPACE_COMPUTER;
    // The default space has no interface of its own. Addresses in it must first go through
    // mon_addr_with_default_space.
    mon_interfaces[MON_SPACE_DEFAULT] = nullptr;
    // Only the pointers are kept, so the interfaces must outlive their use by the monitor. A drive
    // may be null.
    mon_interfaces[MON_SPACE_COMPUTER] = computer;
    mon_interfaces[MON_SPACE_DISK8] = drive8;
    mon_interfaces[MON_SPACE_DISK9] = drive9;
    mon_clear_data();
    mon_breakpoint_init();
    mon_file_init();
    mon_label_clear_all();
    install_hooks();
}

const char *mon_memspace_long_name(int space)
{
    constexpr const char *names[] = {"Default", "Computer", "Disk8", "Disk9", "<<Invalid>>"};
    // Numbers outside 0-3 pick the fifth name, so both -1 and 7 give "<<Invalid>>".
    return names[space >= 0 && space < 4 ? space : 4];
}

const char *mon_memspace_short_name(int space)
{
    constexpr const char *names[] = {"default", "C", "8", "9"};
    return space >= 0 && space < 4 ? names[space] : "?";
}

// Besides answering, this prints a message for a drive space without an interface. A caller going
// through many addresses should therefore ask once beforehand, since every failed access prints it
// again. An invalid space and a missing computer interface give 0 silently.
int mon_space_available(int space)
{
    if (!valid_space(space)) {
        return 0;
    }
    if (mon_interfaces[space] == nullptr) {
        if (space != MON_SPACE_COMPUTER) {
            console_mon_out("%s", NO_DRIVE);
        }
        return 0;
    }
    return 1;
}

// Only an address in the default space is changed: with drive 8 as the default, it becomes a drive
// 8 address, while one that names the computer stays there.
MON_ADDR mon_addr_with_default_space(MON_ADDR a)
{
    return mon_addr_space(a) == MON_SPACE_DEFAULT ? mon_new_addr(mon_default_memspace, a) : a;
}

BYTE mon_get_mem(int space, WORD addr)
{
    if (!mon_space_available(space)) {
        return 0;
    }
    const monitor_interface_t *mi = mon_interfaces[space];
    // The peek function is preferred while side effects are off. With them on, or for an interface
    // without a peek function, the real read is used. If the chosen function is null, the result
    // is 0.
    auto read = mon_sidefx || mi->bank_peek == nullptr ? mi->bank_read : mi->bank_peek;
    return read != nullptr ? read(mi->current_bank, addr) : 0;
}

void mon_set_mem(int space, WORD addr, BYTE value)
{
    if (!mon_space_available(space)) {
        return;
    }
    const monitor_interface_t *mi = mon_interfaces[space];
    // An interface without a write function drops the value silently.
    if (mi->bank_write != nullptr) {
        mi->bank_write(mi->current_bank, addr, value);
    }
}

int mon_get_reg(int space, int reg)
{
    if (!mon_space_available(space) || mon_interfaces[space]->cpu_regs == nullptr) {
        // Zero also stands for a missing space or an unknown register, so a caller cannot tell
        // these from a register that holds zero.
        return 0;
    }
    const cpu_regs_t &r = *mon_interfaces[space]->cpu_regs;
    switch (reg) {
    case MON_REG_A:
        return r.a;
    case MON_REG_X:
        return r.x;
    case MON_REG_Y:
        return r.y;
    case MON_REG_PC:
        return static_cast<int>(r.pc & 0xffff);
    case MON_REG_SP:
        return r.sp;
    case MON_REG_STATUS:
        // The status is worked out from the register set as a whole, which is why mon_set_reg has
        // no matching case.
        return cpu_status_byte(r);
    default:
        return 0;
    }
}

void mon_set_reg(int space, int reg, int value)
{
    if (!mon_space_available(space) || mon_interfaces[space]->cpu_regs == nullptr) {
        return;
    }
    if (space == MON_SPACE_COMPUTER && mon_monitor_active && mon_hook_memspace != MON_SPACE_COMPUTER) {
        // Entered from a drive: the computer is inside an instruction.
        console_mon_out("Computer registers are busy.\n");
        return;
    }
    cpu_regs_t &r = *mon_interfaces[space]->cpu_regs;
    switch (reg) {
    case MON_REG_A:
        r.a = static_cast<uint8_t>(value);
        break;
    case MON_REG_X:
        r.x = static_cast<uint8_t>(value);
        break;
    case MON_REG_Y:
        r.y = static_cast<uint8_t>(value);
        break;
    case MON_REG_PC:
        // Only 16 bits are kept, so 0x1c000 becomes 0xc000. For a drive the bank base hook
        // follows, after the store, so that it finds the new program counter in place.
        r.pc = static_cast<uint32_t>(value) & 0xffff;
        if (space != MON_SPACE_COMPUTER && core.drive_bank_base != nullptr) {
            core.drive_bank_base(space);
        }
        break;
    case MON_REG_SP:
        r.sp = static_cast<uint8_t>(value);
        break;
    default:
        return;  // the status cannot be set
    }
    // The refusals above return before this point, so the flag is raised only when a register was
    // written. It stays up until mon_take_registers_changed collects it.
    core.registers_changed[space] = 1;
}

int mon_take_registers_changed(int space)
{
    if (!valid_space(space)) {
        return 0;
    }
    // Reading clears the flag, so a change is reported once and a second call returns 0 until
    // another register is set.
    const int changed = core.registers_changed[space];
    core.registers_changed[space] = 0;
    return changed;
}

void mon_set_drive_bank_base_hook(void (*hook)(int space))
{
    core.drive_bank_base = hook;
}

void mon_set_disk_busy_hook(int (*hook)(unsigned int unit))
{
    core.disk_busy = hook;
}

int mon_disk_busy(unsigned int unit)
{
    // With no hook set, no unit counts as busy.
    return core.disk_busy != nullptr ? core.disk_busy(unit) : 0;
}

void mon_set_quit_handler(void (*handler)())
{
    core.quit = handler;
}

// ---------------------------------------------------------------------------
// Entry and exit.

void mon_sigint_handler(int)
{
    // A signal can arrive in the middle of any call, so the handler only sets a flag and leaves
    // the reaction to code that polls it.
    mon_break_requested = 1;
}

void mon_open(unsigned int pc)
{
    if (mon_console_kept) {
        console_mon_window_resume();
    } else {
        console_mon_window_open("Monitor");
        mon_console_kept = 1;
    }
    install_sigint();
    mon_monitor_active = 1;
    vsync_suspend_speed_eval();
    // The space that caused the entry gets its dot address moved to the stopping point, so
    // commands without an address start there. The other spaces keep theirs.
    if (valid_space(mon_hook_memspace)) {
        mon_dot_address[mon_hook_memspace] = mon_new_addr(mon_hook_memspace, pc);
    }
    console_mon_out("\n** Monitor\n");
    if (mon_show_instruction) {
        const int pc_now = mon_get_reg(mon_hook_memspace, MON_REG_PC);
        mon_asm_handlers.disassemble_lines(mon_new_addr(mon_hook_memspace, static_cast<unsigned>(pc_now)));
        // The request is good for one entry only and has to be made again for the next.
        mon_show_instruction = 0;
    }
    mon_print_prompt();
}

void mon_enter(unsigned int pc)
{
    mon_open(pc);
    while (mon_exit_value == 0) {
        char *line = console_mon_in();
        // A null line is passed on as well, so that the end of the input also prints its newline
        // and forgets the last command.
        mon_process_line(line);
        if (line == nullptr) {
            // The end of the input: resume as after "x".
            if (mon_exit_value == 0) {
                mon_exit_value = 1;
            }
            break;
        }
        // The line belongs to this loop once it is read. It can be freed here because
        // mon_process_line works on its own copy.
        std::free(line);
    }
    leave();
}

void mon_print_prompt()
{
    if (mon_asm_mode) {
        console_mon_out(".%04x  ", mon_addr_location(mon_asm_address));
    } else {
        console_mon_out("(%s:$%04x) ", mon_memspace_short_name(mon_default_memspace),
                        mon_addr_location(mon_dot_address[mon_default_memspace]));
    }
}

int mon_process_line(const char *line)
{
    // A break left over from the previous command would otherwise cut this one's output short.
    mon_break_requested = 0;
    std::optional<std::string> current;
    if (line == nullptr) {
        console_mon_out("\n");
    } else if (*line == '\0' && !mon_asm_mode) {
        // The repeated command is stored as the last line again below, so a row of empty lines
        // runs it each time.
        current = core.last_line;
    } else {
        current = std::string(line);
    }
    if (current) {
        // The recorder sees the line before the parser acts on it, so it works with the recording
        // state from before this command. Playback gets its turn only once the parser has
        // returned.
        mon_command_handlers.record_line(current->c_str());
        mon_parse_line(current->c_str());
        mon_command_handlers.run_playback();
    }
    core.last_line = std::move(current);
    mon_print_prompt();
    return mon_exit_value;
}

// ---------------------------------------------------------------------------
// Commands.

void mon_cmd_exit()
{
    mon_exit_value = 1;
}

void mon_cmd_quit()
{
    mon_exit_value = 2;
}

void mon_cmd_goto(MON_ADDR addr)
{
    // The default space is resolved first, because mon_set_reg needs a space that has an
    // interface.
    addr = mon_addr_with_default_space(addr);
    mon_set_reg(mon_addr_space(addr), MON_REG_PC, mon_addr_location(addr));
    mon_exit_value = 1;
}

void mon_cmd_radix(int radix)
{
    // A value outside the known radixes changes nothing and prints the current one instead.
    if (radix >= MON_RADIX_HEX && radix <= MON_RADIX_BINARY) {
        mon_default_radix = radix;
        return;
    }
    constexpr const char *names[] = {"Hexadecimal", "Decimal", "Octal", "Binary"};
    const int r = mon_default_radix;
    console_mon_out("Default radix is %s\n", r >= 1 && r <= 4 ? names[r - 1] : "Unknown");
}

void mon_cmd_sidefx(int value)
{
    switch (value) {
    case 0:
    case 1:
        mon_sidefx = value;
        break;
    // 2 toggles the setting, and anything beyond the three cases only reports it.
    case 2:
        mon_sidefx = !mon_sidefx;
        break;
    default:
        console_mon_out("I/O side effects are %s\n", mon_sidefx ? "enabled" : "disabled");
        break;
    }
}

void mon_cmd_help(const char *text)
{
    if (text == nullptr) {
        std::vector<std::string> entries;
        // The list starts at entry 1 and relies on the MON_CMD_END token to stop.
        for (int i = 1; mon_cmd_array[i].token != MON_CMD_END; i++) {
            const mon_cmd_t &c = mon_cmd_array[i];
            entries.push_back(c.name);
            if (*c.abbreviation != '\0') {
                entries.back() += std::string(" (") + c.abbreviation + ")";
            }
        }
        console_mon_out("\nAvailable commands are:\n\n");
        // Two to a line in columns of 40; a longer entry on a line of its own.
        bool first_line = true;
        for (size_t i = 0; i < entries.size() && !mon_break_requested; i++) {
            std::string line = entries[i];
            // Taking the second entry advances i, so the loop does not print it again. Entries of
            // 10, 12 and 50 characters give one shared line and then the long one alone.
            if (line.size() <= 40 && i + 1 < entries.size() && entries[i + 1].size() <= 40) {
                line.resize(40, ' ');
                line += entries[++i];
            }
            console_mon_out("%s%s", first_line ? "" : "\n", line.c_str());
            first_line = false;
        }
        console_mon_out("\n\n");
        return;
    }
    size_t prefix = 0;
    const int index = mon_find_command(text, std::strlen(text), &prefix);
    if (index < 0 || prefix > 0) {
        console_mon_out("Command `%s' unknown.\n", text);
        return;
    }
    const mon_cmd_t &c = mon_cmd_array[index];
    if (c.description == nullptr) {
        console_mon_out("No help available for `%s'\n", text);
        return;
    }
    console_mon_out("\nSyntax: %s %s\n", c.name, c.syntax != nullptr ? c.syntax : "");
    if (*c.abbreviation != '\0') {
        console_mon_out("Abbreviation: %s\n", c.abbreviation);
    }
    console_mon_out("\n%s\n\n", c.description);
}

void mon_print_convert(int value)
{
    console_mon_out("+%d\n", value);
    // Small values get two hex digits and others at least four: 10 prints as $0a and 300 as $012c.
    // The octal line below changes width at 0x1ff, the largest value that fits three octal digits.
    console_mon_out(value >= 0 && value <= 0xff ? "$%02x\n" : "$%04x\n", static_cast<unsigned>(value));
    console_mon_out(value >= 0 && value <= 0x1ff ? "0%03o\n" : "0%06o\n", static_cast<unsigned>(value));
    const unsigned u = static_cast<unsigned>(value);
    // Shows 8 bits up to 0xff, 12 up to 0xfff and 16 for the rest, with a space before the low
    // byte. So 5 gives 00000101, 300 gives 0001 00101100, and -1 gives sixteen ones. Bits above 15
    // are not shown.
    const int top = (value < 0 || value > 0xfff) ? 15 : value <= 0xff ? 7 : 11;
    std::string bits;
    for (int bit = top; bit >= 0; bit--) {
        bits += (u >> bit) & 1 ? '1' : '0';
        if (bit == 8) {
            bits += ' ';
        }
    }
    console_mon_out("%s\n", bits.c_str());
}

void mon_start_assemble_mode(MON_ADDR addr)
{
    mon_asm_mode = 1;
    // The space is fixed now, so a later change of the default space does not move the assembly
    // address.
    mon_asm_address = mon_addr_with_default_space(addr);
}

void mon_reset_for_tests()
{
    // This has to come before core is replaced below, since core holds the saved signal action.
    restore_sigint();
    for (auto &mi : mon_interfaces) {
        mi = nullptr;
    }
    mon_default_memspace = MON_SPACE_COMPUTER;
    for (int space = 0; space < MON_NUM_SPACES; space++) {
        mon_dot_address[space] = mon_new_addr(space, 0);
        mon_memspace_flags[space] = 0;
    }
    mon_hook_memspace = MON_SPACE_COMPUTER;
    mon_exit_value = 0;
    mon_monitor_active = 0;
    mon_console_kept = 1;
    mon_show_instruction = 0;
    mon_break_requested = 0;
    mon_asm_mode = 0;
    mon_asm_address = MON_BAD_ADDR;
    mon_default_radix = MON_RADIX_HEX;
    mon_sidefx = 0;
    mon_cpu_is_z80 = 0;
    mon_clear_data();
    mon_breakpoint_init();
    mon_file_init();
    mon_label_clear_all();
    // This also drops the last line, the drive hooks and the quit handler, so a test that needs
    // them must set them again.
    core = core_state_t{};
    mon_asm_handlers = first_asm_handlers();
    mon_checkpoint_handlers = first_checkpoint_handlers();
    mon_label_handlers = first_label_handlers();
    mon_command_handlers = first_command_handlers();
    cpu_monitor_hooks = {};
    // Only the three memory hooks that install_hooks sets are cleared. The monitor stays
    // disconnected from the machine until mon_init installs them again.
    mem_misc_hooks.mon_note_load = nullptr;
    mem_misc_hooks.mon_note_store = nullptr;
    mem_misc_hooks.mon_watch_active = nullptr;
}
