// The monitor's console: where it prints and reads its command lines.
//
// This build has the stdio mode only: output goes to one stream (standard
// output unless console_set_stdio chose another), lines come from another
// (standard input), optionally echoed after they are read, as a terminal
// would show them. The end of the input is no line at all (a null string),
// never an empty one.
#pragma once

#include <cstdio>

struct console_t {
    int columns;
    int rows;
    int persistent;  // 0: closed when the monitor leaves
};

int console_init();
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
// goes to the output stream all the same.
int console_mon_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Null at the end of the input or when no monitor console is open.
char *console_mon_in();
// The monitor console, or null.
console_t *console_mon_console();

// The streams of the stdio mode; null keeps standard input or output. With
// echo, every line read is written to the output stream with its newline.
void console_set_stdio(FILE *in, FILE *out, int echo);
// Non-zero while the input stream has something left to read.
int console_input_pending();
