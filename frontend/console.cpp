// The monitor's console: the stdio mode, and the PC's text screen.
#include "frontend/console.h"
#include "frontend/console_internal.h"

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/main.h"
#include "frontend/canvas.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vgatext.h"

namespace {

// Goes into the high byte of a cell, above the character in the low byte. Blanked cells get it
// too, so they match written ones.
constexpr uint8_t text_attr = 0x07;
constexpr int text_rows = 43;
constexpr size_t line_max = 1023;
// Keys beyond this many are still taken from the BIOS queue, but dropped.
constexpr size_t type_ahead_max = 256;
constexpr int key_ctrl_c = 3;

// State shared by both modes. A console is on the text screen exactly while its pointer equals
// text; any other console, a null one included, goes through the in and out streams.
struct console_state_t {
    FILE *in = nullptr;   // null: stdin
    FILE *out = nullptr;  // null: stdout
    int echo = 0;
    // Non-zero lets the next console_open take the text screen. console_init sets it from
    // console_mode, console_set_stdio clears it.
    int text_screen = 0;  // consoles open on the text screen
    console_t *mon = nullptr;
    console_t *text = nullptr;  // the console open on the text screen
    long scrolls = 0;           // rows scrolled off since it opened
    // Outlives a call of tty_read_line, because the LF of a CR LF pair may only arrive while the
    // next line is read.
    bool after_cr = false;      // the last line ended with a CR
    std::deque<int> type_ahead;  // keys read while writing
};
console_state_t con;

FILE *in_stream() { return con.in != nullptr ? con.in : stdin; }
FILE *out_stream() { return con.out != nullptr ? con.out : stdout; }

// ---------------------------------------------------------------------------
// The teletype of the text screen.

uint32_t cell_address(int x, int y)
{
    // Two bytes per cell, row by row: with 80 columns, x 5 and y 2 give (2 * 80 + 5) * 2 = 330
    // bytes past the start of the screen.
    return DOSMEM_TEXT_SCREEN + static_cast<uint32_t>(y * VGATEXT_COLS + x) * 2;
}

void tty_scroll()
{
    const int rows = vgatext_rows();
    // Going from the top down reads each row before it is overwritten. The other direction would
    // spread the last row over the whole screen.
    for (int y = 1; y < rows; y++) {
        for (int x = 0; x < VGATEXT_COLS; x++) {
            dosmem_pokew(cell_address(x, y - 1), dosmem_peekw(cell_address(x, y)));
        }
    }
    for (int x = 0; x < VGATEXT_COLS; x++) {
        dosmem_pokew(cell_address(x, rows - 1), static_cast<uint16_t>(' ' | text_attr << 8));
    }
    con.scrolls++;
}

void tty_new_line(int *x, int *y)
{
    *x = 0;
    // On the last row the text moves up and the row number stays.
    if (*y + 1 >= vgatext_rows()) {
        tty_scroll();
    } else {
        ++*y;
    }
}

// One character as the BIOS teletype writes it; LF also returns the
// carriage, as text-mode output does.
void tty_put(unsigned char c, int *x, int *y)
{
    switch (c) {
    case '\r':
        *x = 0;
        return;
    case '\n':
        tty_new_line(x, y);
        return;
    case '\b':
        // BS stops at column 0 and moves the cursor without erasing the cell.
        if (*x > 0) {
            --*x;
        }
        return;
    case '\t':
        // Writes at least one space: from column 5 three, from column 8 eight. From column 79 one
        // space wraps to column 0, which also ends the loop.
        do {
            tty_put(' ', x, y);
        } while (*x % 8 != 0);
        return;
    default:
        dosmem_pokew(cell_address(*x, *y), static_cast<uint16_t>(c | text_attr << 8));
        // Wrapping at once keeps x below the column count, so the next cell address stays on its
        // row.
        if (++*x >= VGATEXT_COLS) {
            tty_new_line(x, y);
        }
        return;
    }
}

// Keys typed while output runs: Ctrl+C raises the interrupt signal and
// drops what was typed before it, the others wait for the next line.
void poll_keys()
{
    while (doskbd_bios_key_ready()) {
        const int key = doskbd_bios_read_key();
        if (key == key_ctrl_c) {
            con.type_ahead.clear();
            std::raise(SIGINT);
        } else if (key >= 0 && con.type_ahead.size() < type_ahead_max) {
            con.type_ahead.push_back(key);
        }
    }
}

void tty_write(const char *text, size_t len)
{
    // The cursor is tracked in locals and set once after the whole text; a scroll on the way is
    // already reflected in y.
    int x = vgatext_cursor_x();
    int y = vgatext_cursor_y();
    for (size_t i = 0; i < len; i++) {
        tty_put(static_cast<unsigned char>(text[i]), &x, &y);
    }
    vgatext_set_cursor(x, y);
    poll_keys();
    vgatext_output_done();
}

// Cooked input: echo, Backspace, Enter; null when an exit is asked for.
char *tty_read_line()
{
    std::string line;
    // Where each character's echo began, as rows counted from the opening
    // (scrolling moves them up).
    std::vector<std::pair<int, long>> starts;
    for (;;) {
        int key;
        // Keys typed during output come before newer ones from the keyboard, which keeps the
        // typing order.
        if (!con.type_ahead.empty()) {
            key = con.type_ahead.front();
            con.type_ahead.pop_front();
        } else {
            key = vgatext_get_key();
        }
        if (key < 0) {
            return nullptr;
        }
        const bool skip_lf = con.after_cr && key == '\n';
        con.after_cr = false;
        if (skip_lf) {
            continue;
        }
        if (key == '\r' || key == '\n') {
            con.after_cr = key == '\r';
            tty_write("\n", 1);
            return strdup(line.c_str());
        }
        if (key == key_ctrl_c) {
            // The line is dropped; input goes on on a new line.
            std::raise(SIGINT);
            tty_write("^C\n", 3);
            line.clear();
            starts.clear();
            continue;
        }
        if (key == '\b') {
            if (line.empty()) {
                continue;
            }
            // The start row is absolute, so scrolling is subtracted. With 43 rows, a character
            // typed at column 79 of row 42 is noted as row 42; its echo wraps and scrolls once,
            // and 42 - 1 = 41 is where it now stands.
            const int from_x = starts.back().first;
            const long row = starts.back().second - con.scrolls;
            // A start that has scrolled off the top is taken as row 0.
            const int from_y = row < 0 ? 0 : static_cast<int>(row);
            line.pop_back();
            starts.pop_back();
            int x = from_x, y = from_y;
            const int end_x = vgatext_cursor_x(), end_y = vgatext_cursor_y();
            // Blanks from the start of the echo up to, not including, the cursor, so a tab loses
            // all its cells and a wrapped character is erased on the row above.
            while (y < end_y || (y == end_y && x < end_x)) {
                dosmem_pokew(cell_address(x, y), static_cast<uint16_t>(' ' | text_attr << 8));
                if (++x >= VGATEXT_COLS) {
                    x = 0;
                    y++;
                }
            }
            vgatext_set_cursor(from_x, from_y);
            continue;
        }
        const bool printable = key == '\t' || (key >= 0x20 && key < 0x100 && key != 0x7f);
        // At the length limit further characters are ignored without echo; Backspace and Enter are
        // handled earlier and still work.
        if (!printable || line.size() >= line_max) {
            continue;
        }
        // Must be noted before the echo, which moves the cursor and may scroll.
        starts.emplace_back(vgatext_cursor_x(), vgatext_cursor_y() + con.scrolls);
        line += static_cast<char>(key);
        const char c = static_cast<char>(key);
        tty_write(&c, 1);
    }
}

// ---------------------------------------------------------------------------

int write_stream(const char *text, size_t len)
{
    FILE *out = out_stream();
    if (out != stdout) {
        std::fflush(stdout);  // keep the order of what others printed
    }
    const size_t n = std::fwrite(text, 1, len, out);
    std::fflush(out);
    return n == len ? 0 : -1;
}

// To the text screen for the console open there, else to the stream.
int write_text(const console_t *console, const char *text, size_t len)
{
    if (console != nullptr && console == con.text) {
        tty_write(text, len);
        return 0;
    }
    return write_stream(text, len);
}

// Formats into a buffer of its own size: nothing is cut.
int write_formatted(const console_t *console, const char *format, va_list ap)
{
    char small[2000];
    // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for the
    // second pass.
    va_list copy;
    va_copy(copy, ap);
    const int len = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (len < 0) {
        return -1;
    }
    // len does not count the terminating null: 1999 characters fit the small buffer, 2000 need the
    // big one.
    if (static_cast<size_t>(len) < sizeof small) {
        return write_text(console, small, static_cast<size_t>(len));
    }
    std::vector<char> big(static_cast<size_t>(len) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    return write_text(console, big.data(), static_cast<size_t>(len));
}

}  // namespace

int console_init()
{
    // Only the choice is stored; the screen changes when a console is opened.
    con.text_screen = !console_mode;
    return 0;
}

int console_close_all()
{
    return console_mon_window_close();
}

console_t *console_open(const char *)
{
    console_t *console = new console_t{80, 25, 0};
    // The first console opened gets the screen; one opened while it is taken writes to the stream.
    if (con.text_screen && con.text == nullptr) {
        canvas_suspend_to_text_mode();
        vgatext_clear(text_attr);
        vgatext_set_mode(text_rows);
        vgatext_set_cursor_type(VGATEXT_CURSOR_SOLID);
        con.text = console;
        con.scrolls = 0;
        con.after_cr = false;
        con.type_ahead.clear();
    }
    return console;
}

int console_close(console_t *console)
{
    // Typed keys not yet read are dropped with the text screen. A null console falls through to
    // delete, which accepts it.
    if (console != nullptr && console == con.text) {
        con.text = nullptr;
        con.type_ahead.clear();
        canvas_resume_graphics_mode();
    }
    delete console;
    return 0;
}

int console_out(console_t *console, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_formatted(console, format, ap);
    va_end(ap);
    return 0;
}

char *console_in(console_t *console)
{
    if (console != nullptr && console == con.text) {
        return tty_read_line();
    }
    FILE *in = in_stream();
    // Makes a prompt without a newline visible before the read waits.
    std::fflush(out_stream());
    std::string line;
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line += static_cast<char>(c);
    }
    // Nothing read at all means the end of input. An empty line has set any through its newline,
    // and a last line without a newline is still returned.
    if (!any) {
        return nullptr;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    if (con.echo) {
        write_stream(line.data(), line.size());
        write_stream("\n", 1);
    }
    return strdup(line.c_str());
}

console_t *console_mon_window_open(const char *title)
{
    // A second open returns the console already there, so a single close ends it.
    if (con.mon == nullptr) {
        con.mon = console_open(title);
    }
    return con.mon;
}

console_t *console_mon_window_resume()
{
    return console_mon_window_open("Monitor");
}

int console_mon_window_close()
{
    console_t *console = con.mon;
    con.mon = nullptr;
    return console != nullptr ? console_close(console) : 0;
}

int console_mon_window_suspend()
{
    // Suspending frees the console, and resuming makes a new one, so pointers must not be kept
    // across the two.
    return console_mon_window_close();
}

int console_mon_out(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int result = write_formatted(con.mon, format, ap);
    va_end(ap);
    return result;
}

char *console_mon_in()
{
    return con.mon != nullptr ? console_in(con.mon) : nullptr;
}

console_t *console_mon_console()
{
    return con.mon;
}

void console_set_stdio(FILE *in, FILE *out, int echo)
{
    // Affects later opens; a console already on the text screen stays there until it is closed.
    con.text_screen = 0;
    con.in = in;
    con.out = out;
    con.echo = echo;
}

int console_input_pending()
{
    if (con.text != nullptr) {
        poll_keys();
        return !con.type_ahead.empty();
    }
    FILE *in = in_stream();
    const int c = std::fgetc(in);
    if (c == EOF) {
        return 0;
    }
    // Put back so that console_in still gets the character.
    std::ungetc(c, in);
    return 1;
}

void console_reset_for_tests()
{
    // Closing comes first, while con still knows the console to free and the screen to leave.
    console_mon_window_close();
    con = {};
}
