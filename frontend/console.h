// The monitor's console: where it prints and reads its command lines.
//
// Two modes. On the text screen (chosen by console_init outside console
// mode) a console opens by suspending the emulated screen to text mode
// with 43 lines and a block cursor; output is a teletype over the cells
// (CR, LF as CR LF, BS, TAB to the next multiple of 8, wrap at 80 columns,
// scrolling at the last row, the cursor following, attribute 07h) and
// lines are read cooked from the BIOS keyboard: characters are echoed,
// Backspace erases the last one, Enter ends the line (an LF right after
// the CR of a line is dropped). Ctrl+C raises SIGINT, while typing (the
// line so far is dropped and a new one begins) as while output is
// written; other keys typed during output wait for the next line.
// Closing resumes the graphics mode.
//
// The stdio mode (the default, and chosen again by console_set_stdio):
// output goes to one stream (standard output unless console_set_stdio chose
// another), lines come from another (standard input), optionally echoed
// after they are read, as a terminal would show them. The end of the input
// is no line at all (a null string), never an empty one; on the text
// screen so is an orderly exit asked for while waiting for a key.
#pragma once

#include <cstdio>

struct console_t {
    int columns;
    int rows;
    int persistent;  // 0: closed when the monitor leaves
};

// Chooses the text screen unless console_mode is set; 0.
int console_init();
// Closes the monitor console.
int console_close_all();

console_t *console_open(const char *title);
int console_close(console_t *console);
int console_out(console_t *console, const char *format, ...) __attribute__((format(printf, 2, 3)));
// One line without the CR and LF at its end, as a new string the caller
// releases with free(); null at the end of the input.
char *console_in(console_t *console);

// The one monitor console.
console_t *console_mon_window_open(const char *title);
console_t *console_mon_window_resume();
int console_mon_window_close();
int console_mon_window_suspend();
// Any length, written unchanged. While no monitor console is open the text
// goes to the output stream of the stdio mode all the same.
int console_mon_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Null at the end of the input or when no monitor console is open.
char *console_mon_in();
// The monitor console, or null.
console_t *console_mon_console();

// Chooses the stdio mode with these streams; null keeps standard input or
// output. With echo, every line read is written to the output stream with
// its newline.
void console_set_stdio(FILE *in, FILE *out, int echo);
// Non-zero while the input stream has something left to read (on the text
// screen: a key is waiting).
int console_input_pending();
