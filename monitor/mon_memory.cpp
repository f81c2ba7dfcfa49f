// Memory and register commands of the monitor.
#include "monitor/mon_memory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "core/charset.h"
#include "frontend/console.h"

namespace {

// Falls back to 80 by 25 when there is no monitor console or it reports no size, so the layout
// sums below have usable numbers.
void console_size(int *columns, int *rows)
{
    const console_t *c = console_mon_console();
    *columns = c != nullptr && c->columns > 0 ? c->columns : 80;
    *rows = c != nullptr && c->rows > 0 ? c->rows : 25;
}

// Values of one line in a radix (1-4); text shows 40 characters.
int values_per_line(int radix)
{
    // Radix 0 is the text display, whose width does not depend on the console.
    if (radix == 0) {
        return 40;
    }
    int columns, rows;
    console_size(&columns, &rows);
    // Twelve columns are set aside before the values are fitted; on a console no wider than that
    // the room is 0 and the minimum of 4 applies.
    const int room = columns > 12 ? columns - 12 : 0;
    int n;
    switch (radix) {
    case MON_RADIX_HEX:
        // Four hex values take 17 columns: a blank, four times three for the digits and their
        // blank, and four characters at the end of the line. At 80 columns the room is 68, which
        // gives 16 values.
        n = room * 4 / 17;
        break;
    case MON_RADIX_BINARY:
        n = room / 10;
        break;
    default:  // decimal and octal: 3 digits
        n = room / 5;
        break;
    }
    // Rounded down to whole groups of four. At 80 columns decimal has room for 13 and shows 12;
    // binary has room for 6 and shows 4.
    n -= n % 4;
    return n < 4 ? 4 : n;
}

// Control codes and bytes from 0x7f up become dots, so that each byte takes one visible column.
char printable(BYTE b)
{
    return b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
}

// The range's space, and whether it can be read; prints when it cannot.
bool space_ok(MON_ADDR a)
{
    return mon_space_available(mon_addr_space(a)) != 0;
}

void clear_data_list()
{
    mon_clear_data();
}

}  // namespace

// Completes a range in place and returns its length in bytes, or -1 when it is unusable. A missing
// start becomes the dot address of the default space, and a missing end gives default_len. With
// must_be_range only a missing start is refused here: callers pass a default of 0 and reject that
// length themselves. The displays and the fill step by the returned length, so they need no end
// test of their own.
long mon_evaluate_address_range(MON_ADDR *start, MON_ADDR *end, int must_be_range, WORD default_len)
{
    const bool start_absent = mon_addr_is_bad(*start);
    const bool end_absent = mon_addr_is_bad(*end);
    if (must_be_range && start_absent) {
        return -1;
    }
    if (!start_absent && !end_absent) {
        const MON_ADDR s = mon_addr_with_default_space(*start);
        // An end without a space is in the start's space ("m 8:0300 0301").
        const MON_ADDR e = mon_addr_space(*end) == MON_SPACE_DEFAULT
                               ? mon_new_addr(mon_addr_space(s), mon_addr_location(*end))
                               : mon_addr_with_default_space(*end);
        // A range cannot run from one memory space into another.
        if (mon_addr_space(s) != mon_addr_space(e)) {
            return -1;
        }
        *start = s;
        *end = e;
        // Taken modulo 64K, so a range may wrap: fffe to 0001 is 4 bytes. The full range 0000 to
        // ffff comes out as 0 and is turned into 0x10000.
        const long len = (static_cast<long>(mon_addr_location(e)) - mon_addr_location(s) + 1) & 0xffff;
        return len == 0 ? 0x10000 : len;
    }
    if (start_absent) {
        *start = mon_dot_address[mon_default_memspace];
    } else {
        *start = mon_addr_with_default_space(*start);
    }
    // An end without a start is refused rather than measured from the dot address.
    if (!end_absent) {
        return -1;
    }
    *end = mon_addr_add(*start, default_len);
    return default_len;
}

// ---------------------------------------------------------------------------
// Displays.

void mon_display_memory(int radix, MON_ADDR start, MON_ADDR end)
{
    const int per_line = values_per_line(radix);
    int columns, rows;
    console_size(&columns, &rows);
    // Without an end, text shows 128 bytes and the other radixes about half a screen: 25 rows give
    // 9 lines, which is 144 bytes in hex at 80 columns.
    const int default_len = radix == 0 ? 128 : (rows > 6 ? (rows - 6) / 2 : 1) * per_line;
    const long len = mon_evaluate_address_range(&start, &end, 0, static_cast<WORD>(default_len));
    if (len < 0 || !space_ok(start)) {
        return;
    }
    const int space = mon_addr_space(start);
    MON_ADDR addr = start;
    long done = 0;
    std::string line;
    // A requested break is noticed between lines, so the line in progress is still printed whole.
    while (done < len && !mon_break_requested) {
        const int n = static_cast<int>(len - done < per_line ? len - done : per_line);
        char buf[16];
        std::snprintf(buf, sizeof buf, ">%s:%04x ", mon_memspace_short_name(space), mon_addr_location(addr));
        line = buf;
        std::string chars;
        // Runs over the full width even on a short last line: missing values become blanks, which
        // keeps the character column aligned. Memory past the range is not read.
        for (int i = 0; i < per_line; i++) {
            const bool in = i < n;
            const BYTE b = in ? mon_get_mem(space, mon_addr_location(mon_addr_add(addr, static_cast<unsigned>(i)))) : 0;
            if (radix == 0) {
                if (in) {
                    line += static_cast<char>(charset_petscii_to_ascii_char(b, 1));
                }
                continue;
            }
            if (in) {
                chars += printable(b);
            }
            switch (radix) {
            case MON_RADIX_HEX:
                if (i % 4 == 0) {
                    line += ' ';
                }
                std::snprintf(buf, sizeof buf, "%02x ", b);
                line += in ? buf : "   ";
                break;
            case MON_RADIX_DECIMAL:
                std::snprintf(buf, sizeof buf, "%3d ", b);
                line += in ? buf : "    ";
                break;
            case MON_RADIX_OCTAL:
                std::snprintf(buf, sizeof buf, "%03o ", b);
                line += in ? buf : "    ";
                break;
            default:
                for (int bit = 7; bit >= 0; bit--) {
                    line += in ? ((b >> bit) & 1 ? '1' : '0') : ' ';
                }
                line += ' ';
                break;
            }
        }
        if (radix != 0) {
            line += "  " + chars;
        }
        console_mon_out("%s\n", line.c_str());
        addr = mon_addr_add(addr, static_cast<unsigned>(n));
        done += n;
    }
    // The next display without a start continues here, also after a break. The dot address is kept
    // per space.
    mon_dot_address[space] = addr;
}

// Draws memory as blocks of width by lines pixels, one character per bit, highest bit first.
// Characters take 8 bytes a block, sprites 24 * 21 / 8 = 63 bytes in lines of 3.
void mon_display_data(MON_ADDR start, MON_ADDR end, int width, int lines)
{
    const int block = width * lines / 8;
    const long len = mon_evaluate_address_range(&start, &end, 0, static_cast<WORD>(block));
    if (len < 0 || !space_ok(start)) {
        return;
    }
    const int space = mon_addr_space(start);
    const int per_line = width / 8;
    MON_ADDR addr = start;
    long done = 0;
    while (done < len && !mon_break_requested) {
        // A range that ends inside a block cuts the block short, but a line once begun is drawn in
        // full: 4 bytes of sprite data give two lines, 6 bytes. A break is noticed only between
        // blocks.
        for (int l = 0; l < lines && done < len; l++) {
            std::string line;
            char buf[16];
            std::snprintf(buf, sizeof buf, ">%s:%04x ", mon_memspace_short_name(space), mon_addr_location(addr));
            line = buf;
            for (int i = 0; i < per_line; i++) {
                const BYTE b = mon_get_mem(space, mon_addr_location(addr));
                for (int bit = 7; bit >= 0; bit--) {
                    line += (b >> bit) & 1 ? '.' : '*';
                }
                addr = mon_addr_add(addr, 1);
            }
            done += per_line;
            console_mon_out("%s\n", line.c_str());
        }
        console_mon_out("\n");
    }
    mon_dot_address[space] = addr;
}

void mon_display_chars(MON_ADDR start, MON_ADDR end)
{
    mon_display_data(start, end, 8, 8);
}

void mon_display_sprites(MON_ADDR start, MON_ADDR end)
{
    mon_display_data(start, end, 24, 21);
}

void mon_display_io_regs()
{
    // Both ends are given, so the default length plays no part. Each dump moves the dot address,
    // which is left at d420 after the last one.
    const unsigned ranges[][2] = {{0xd000, 0xd02e}, {0xdc00, 0xdc0f}, {0xdd00, 0xdd0f}, {0xd400, 0xd41f}};
    for (const auto &r : ranges) {
        mon_display_memory(MON_RADIX_HEX, mon_new_addr(MON_SPACE_COMPUTER, r[0]),
                           mon_new_addr(MON_SPACE_COMPUTER, r[1]));
    }
}

void mon_display_screen()
{
    // Only the space of this address matters to the check; the location 0 is not read.
    if (!space_ok(mon_new_addr(MON_SPACE_COMPUTER, 0))) {
        return;
    }
    WORD base;
    BYTE rows, columns;
    mem_get_screen_parameter(&base, &rows, &columns);
    for (unsigned r = 0; r < rows; r++) {
        std::string line;
        for (unsigned c = 0; c < columns; c++) {
            // The cast keeps the address within 16 bits should the screen run past ffff. The dot
            // address is not moved by this display.
            const BYTE b = mon_get_mem(MON_SPACE_COMPUTER, static_cast<WORD>(base + r * columns + c));
            line += static_cast<char>(charset_petscii_to_ascii_char(b, 1));
        }
        console_mon_out("%s\n", line.c_str());
    }
}

// ---------------------------------------------------------------------------
// Changing memory.

void mon_write_data(MON_ADDR addr)
{
    // With no end the range is as long as the data list, so each byte is written once.
    mon_memory_fill(addr, MON_BAD_ADDR);
}

// Writes the bytes collected in mon_data_buf over the range, repeating them as needed. The list is
// shared between commands, so every way out clears it; otherwise these bytes would turn up in the
// next command's data.
void mon_memory_fill(MON_ADDR start, MON_ADDR end)
{
    const int n = mon_data_len;
    // Unlike the displays, a fill does not fall back to the dot address.
    if (mon_addr_is_bad(start)) {
        console_mon_out("Invalid start address\n");
        clear_data_list();
        return;
    }
    const long len = mon_evaluate_address_range(&start, &end, 0, static_cast<WORD>(n));
    if (len < 0) {
        console_mon_out("Invalid range.\n");
        clear_data_list();
        return;
    }
    // An empty list writes nothing, and the test also protects the remainder below from a division
    // by zero.
    if (n > 0 && space_ok(start)) {
        const int space = mon_addr_space(start);
        for (long i = 0; i < len; i++) {
            // Three bytes over an eight-byte range are written as 1 2 3 1 2 3 1 2.
            mon_set_mem(space, mon_addr_location(mon_addr_add(start, static_cast<unsigned>(i))), mon_data_buf[i % n]);
        }
    }
    clear_data_list();
}

void mon_memory_move(MON_ADDR start, MON_ADDR end, MON_ADDR dest)
{
    const long len = mon_evaluate_address_range(&start, &end, 1, 0);
    // A missing end arrives here as length 0, because the default length passed above is 0.
    if (len <= 0 || mon_addr_is_bad(dest)) {
        console_mon_out("Invalid range.\n");
        return;
    }
    dest = mon_addr_with_default_space(dest);
    if (!space_ok(start) || !space_ok(dest)) {
        return;
    }
    // The whole source is read before anything is written, so the ranges may overlap. Copying
    // 1000-1003 to 1001 byte by byte would spread the first byte over the whole target.
    std::vector<BYTE> bytes(static_cast<size_t>(len));
    const int space = mon_addr_space(start);
    for (long i = 0; i < len; i++) {
        bytes[static_cast<size_t>(i)] = mon_get_mem(space, mon_addr_location(mon_addr_add(start, static_cast<unsigned>(i))));
    }
    const int dspace = mon_addr_space(dest);
    for (long i = 0; i < len; i++) {
        mon_set_mem(dspace, mon_addr_location(mon_addr_add(dest, static_cast<unsigned>(i))), bytes[static_cast<size_t>(i)]);
    }
}

// Prints each pair of addresses whose bytes differ and nothing for equal ones. Both sides are read
// as the loop goes, and a break stops it between bytes.
void mon_memory_compare(MON_ADDR start, MON_ADDR end, MON_ADDR dest)
{
    const long len = mon_evaluate_address_range(&start, &end, 1, 0);
    if (len <= 0 || mon_addr_is_bad(dest)) {
        console_mon_out("Invalid range.\n");
        return;
    }
    dest = mon_addr_with_default_space(dest);
    if (!space_ok(start) || !space_ok(dest)) {
        return;
    }
    const int space = mon_addr_space(start);
    const int dspace = mon_addr_space(dest);
    for (long i = 0; i < len && !mon_break_requested; i++) {
        const MON_ADDR s = mon_addr_add(start, static_cast<unsigned>(i));
        const MON_ADDR d = mon_addr_add(dest, static_cast<unsigned>(i));
        const BYTE a = mon_get_mem(space, mon_addr_location(s));
        const BYTE b = mon_get_mem(dspace, mon_addr_location(d));
        if (a != b) {
            console_mon_out("$%04x $%04x: %02x %02x\n", mon_addr_location(s), mon_addr_location(d), a, b);
        }
    }
}

void mon_memory_hunt(MON_ADDR start, MON_ADDR end)
{
    const int n = mon_data_len;
    const long len = mon_evaluate_address_range(&start, &end, 1, 0);
    // A pattern longer than the range cannot match. This also catches a missing end, which gives
    // length 0.
    if (len < 0 || n == 0 || len < n) {
        console_mon_out("Invalid range.\n");
        clear_data_list();
        return;
    }
    if (space_ok(start)) {
        const int space = mon_addr_space(start);
        std::vector<BYTE> bytes(static_cast<size_t>(len));
        for (long i = 0; i < len; i++) {
            bytes[static_cast<size_t>(i)] = mon_get_mem(space, mon_addr_location(mon_addr_add(start, static_cast<unsigned>(i))));
        }
        // The match must lie wholly inside the range, and the search moves on by one byte, so
        // overlapping matches are all listed: two equal bytes are found twice in a run of three.
        for (long i = 0; i + n <= len && !mon_break_requested; i++) {
            if (std::memcmp(bytes.data() + i, mon_data_buf, static_cast<size_t>(n)) == 0) {
                console_mon_out("%04x\n", mon_addr_location(mon_addr_add(start, static_cast<unsigned>(i))));
            }
        }
    }
    clear_data_list();
}

// ---------------------------------------------------------------------------
// Registers, banks, the device.

void mon_registers(const mon_reg_assign_t *list, int count)
{
    const int space = mon_default_memspace;
    // The availability test comes first, so the interface is looked at only for a space that can
    // be used.
    if (!mon_space_available(space) || mon_interfaces[space]->cpu_regs == nullptr) {
        return;
    }
    if (count > 0) {
        for (int i = 0; i < count; i++) {
            mon_set_reg(space, list[i].reg, list[i].value);
        }
        return;
    }
    // The flags are printed from bit 7 down to bit 0 under their letters. Bit 5 has no flag and is
    // shown as a fixed 1, so a status of 03 reads 00100011.
    const int p = mon_get_reg(space, MON_REG_STATUS);
    auto bit = [p](int b) { return (p >> b) & 1; };
    console_mon_out("  ADDR AC XR YR SP 01 NV-BDIZC\n");
    // The 01 column is not a register but the byte at address 1 of the same space.
    console_mon_out(".;%04x %02x %02x %02x %02x %02x %d%d%c%d%d%d%d%d\n", mon_get_reg(space, MON_REG_PC),
                    mon_get_reg(space, MON_REG_A), mon_get_reg(space, MON_REG_X), mon_get_reg(space, MON_REG_Y),
                    mon_get_reg(space, MON_REG_SP), mon_get_mem(space, 1), bit(7), bit(6), '1', bit(4), bit(3),
                    bit(2), bit(1), bit(0));
}

// Selects a bank by name, or lists the names when name is null. An unknown name leaves the current
// bank as it was.
void mon_bank(int space, const char *name)
{
    if (space == MON_SPACE_DEFAULT) {
        space = mon_default_memspace;
    }
    if (!mon_space_available(space)) {
        return;
    }
    monitor_interface_t *mi = mon_interfaces[space];
    if (mi->bank_list == nullptr) {
        console_mon_out("Banks not available in this memspace\n");
        return;
    }
    if (name != nullptr) {
        // A negative number means not found, so bank 0 is a valid choice. An interface without a
        // lookup function treats every name as unknown.
        const int bank = mi->bank_from_name != nullptr ? mi->bank_from_name(name) : -1;
        if (bank < 0) {
            console_mon_out("Unknown bank name `%s'\n", name);
            return;
        }
        mi->current_bank = bank;
        return;
    }
    console_mon_out("Available banks (some may be equivalent to others):\n");
    // The list ends with a null pointer; there is no separate count.
    for (const char *const *b = mi->bank_list; *b != nullptr; b++) {
        console_mon_out("%s\t", *b);
    }
    console_mon_out("\n");
}

void mon_switch_device(int space)
{
    console_mon_out("Setting default device to `%s'\n", mon_memspace_long_name(space));
    // From here on this space supplies the dot address for ranges without a start, the registers
    // to show or set, and the bank commands that name no space.
    mon_default_memspace = space;
}

// ---------------------------------------------------------------------------
// Commands that only print.

void mon_print_value(int value)
{
    console_mon_out("\t%d\n", value);
}

void mon_not_yet()
{
    // Written to standard output, not to the monitor console, and flushed so that it appears at
    // once even when the output is buffered.
    std::printf("Not yet.\n");
    std::fflush(stdout);
}

void mon_system(const char *text)
{
    std::printf("SYSTEM COMMAND: %s\n", text);
    std::fflush(stdout);
}

void mon_change_dir(const char *dir)
{
    // The directory belongs to the whole process, so relative file names elsewhere in the program
    // are affected too.
    if (chdir(dir) != 0) {
        console_mon_out("Cannot change to directory `%s':\n%s", dir, std::strerror(errno));
        return;
    }
    console_mon_out("Changing to directory: `%s'\n", dir);
}

// Only reports the count; no register, dot address or other monitor state changes.
void mon_stack_up(int count)
{
    console_mon_out("Going up %d stack frame(s).\n", count);
}

void mon_stack_down(int count)
{
    console_mon_out("Going down %d stack frame(s).\n", count);
}
