// The platform layer: program paths, default file names, temporary files,
// running external programs, signals and the main exit handler.
#pragma once

#include <cstdio>

struct cmdline_option_t;

int sysdep_startup(int argc, char **argv);
void sysdep_restore_start_dir();
const char *sysdep_program_name();
// The program's own directory.
const char *sysdep_program_dir();
// Where the settings file, the log and the user's ROM directories live:
// $ZEKO_HOME when set; the program's directory when it holds C64/ and is
// writable (the build tree, an unpacked copy); else $XDG_CONFIG_HOME/zeko
// (~/.config/zeko), made when the settings file or the log is written.
const char *sysdep_boot_path();
// "$$": the C64 and DRIVES directories of the program's directory, then
// those of the boot path when it is another directory.
const char *sysdep_default_sysfile_pathlist(const char *machine_name);
int sysdep_path_is_relative(const char *path);
int sysdep_expand_path(char **out, const char *name);
char *sysdep_make_backup_filename(const char *name);
char *sysdep_default_resource_file_name();
// As above; also makes the configuration directory when it is missing.
char *sysdep_default_save_resource_file_name();
FILE *sysdep_open_default_log_file();
int sysdep_default_log(const char *text);
char *sysdep_filename_parameter(const char *name);
char *sysdep_string_parameter(const char *text);
// A new name for a file that does not exist yet, inside a private directory
// (mode 0700) made once per run below $TMPDIR, "temp", "tmp" or /tmp. The
// directory and what it holds are removed at exit. Null when no such
// directory can be made.
char *sysdep_tmpnam();
// Makes such a file (0600, never through a link) and returns its descriptor,
// with *name the new name; -1 and *name null on failure.
int sysdep_create_tmpfile(char **name);
// Runs program and waits for it. Our own tools (kalvo, 64tzxtap) are looked
// for beside the program and in its tools/ directory first, every program
// then along PATH; a program not found is logged once by name. A non-null
// stdout or stderr name receives that output (created or truncated, 0666).
// The caller's own descriptors are never touched. Result: the program's exit status; -1
// when an output file cannot be opened (the program is not run), when the
// program cannot be started, or when it ends through a signal. The C library
// reports a program that cannot be executed through the spawn call itself,
// so an exit status of 127 is the program's own.
int sysdep_spawn(const char *program, char **argv, const char *stdout_name,
                 const char *stderr_name);
int sysdep_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Faults (SIGSEGV, SIGILL, SIGBUS, SIGFPE, SIGABRT; unless do_core_dump):
// "Received signal %d." on standard error and on the log descriptor, then the
// program ends at once with status 255, without the exit handlers. SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE sent by another process, and SIGINT in console
// mode ask for an orderly exit (see sysdep_exit_requested); SIGINT is ignored
// otherwise. A write into a closed pipe only fails with EPIPE.
void sysdep_setup_signals(int do_core_dump);
// Console mode makes SIGINT ask for an orderly exit; call before
// sysdep_setup_signals.
void sysdep_set_console_mode(int on);
// Where the fatal-signal message goes besides standard error (-1: nowhere).
void sysdep_set_log_fd(int fd);
// Non-zero (the signal number) once one of those signals asked for an orderly
// exit. The emulation polls this once per frame and then calls exit(0). A
// second signal of the same kind that arrives before anybody polled ends the
// program at once (status 128 + signal), removing the temporary files.
int sysdep_exit_requested();
void sysdep_cmdline_show_help(int count, const cmdline_option_t *options);
// Exit handler of main; from here on the exit signals no longer stop the exit.
void main_exit();
