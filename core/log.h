// Named logs, all written into one log stream.
#pragma once

#include <cstdio>

using log_t = int;
inline constexpr log_t LOG_DEFAULT = -2;
inline constexpr log_t LOG_ERR = -1;  // the invalid log: nothing is written

log_t log_open(const char *name);
int log_close(log_t log);
int log_message(log_t log, const char *format, ...) __attribute__((format(printf, 2, 3)));
int log_warning(log_t log, const char *format, ...) __attribute__((format(printf, 2, 3)));
int log_error(log_t log, const char *format, ...) __attribute__((format(printf, 2, 3)));
int log_default_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Opens the log file and writes into it the lines logged before; on failure
// log_init_failure() tells why, in a few words.
int log_init();
const char *log_init_failure();
// Until this is called, every warning and error line also goes to stderr, and
// lines logged while no stream is open are kept for the log file.
void log_startup_done();
// The descriptor of the log stream, -1 while none is open.
int log_get_fd();
int log_init_resources();
int log_init_cmdline_options();
