// The monitor's console in its stdio mode.
#include "frontend/console.h"
#include "frontend/console_internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct console_state_t {
    FILE *in = nullptr;   // null: stdin
    FILE *out = nullptr;  // null: stdout
    int echo = 0;
    console_t *mon = nullptr;
};
console_state_t con;

FILE *in_stream() { return con.in != nullptr ? con.in : stdin; }
FILE *out_stream() { return con.out != nullptr ? con.out : stdout; }

int write_text(const char *text, size_t len)
{
    FILE *out = out_stream();
    if (out != stdout) {
        std::fflush(stdout);  // keep the order of what others printed
    }
    const size_t n = std::fwrite(text, 1, len, out);
    std::fflush(out);
    return n == len ? 0 : -1;
}

// Formats into a buffer of its own size: nothing is cut.
int write_formatted(const char *format, va_list ap)
{
    char small[2000];
    va_list copy;
    va_copy(copy, ap);
    const int len = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (len < 0) {
        return -1;
    }
    if (static_cast<size_t>(len) < sizeof small) {
        return write_text(small, static_cast<size_t>(len));
    }
    std::vector<char> big(static_cast<size_t>(len) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    return write_text(big.data(), static_cast<size_t>(len));
}

}  // namespace

int console_init()
{
    return 0;
}

int console_close_all()
{
    return 0;
}

console_t *console_open(const char *)
{
    return new console_t{80, 25, 0};
}

int console_close(console_t *console)
{
    delete console;
    return 0;
}

int console_out(console_t *, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_formatted(format, ap);
    va_end(ap);
    return 0;
}

char *console_in(console_t *)
{
    FILE *in = in_stream();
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
    if (!any) {
        return nullptr;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    if (con.echo) {
        write_text(line.data(), line.size());
        write_text("\n", 1);
    }
    return strdup(line.c_str());
}

console_t *console_mon_window_open(const char *title)
{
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
    return console_mon_window_close();
}

int console_mon_out(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int result = write_formatted(format, ap);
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
    con.in = in;
    con.out = out;
    con.echo = echo;
}

int console_input_pending()
{
    FILE *in = in_stream();
    const int c = std::fgetc(in);
    if (c == EOF) {
        return 0;
    }
    std::ungetc(c, in);
    return 1;
}

void console_reset_for_tests()
{
    console_mon_window_close();
    con = {};
}
