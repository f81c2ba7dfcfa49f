// The start-up sequence and the run-wide mode flags.
#pragma once

extern int sidplayer_mode;
extern int console_mode;
extern char *autostart_string;
extern char *cmdline_tape_image_name;
extern char *cmdline_disk_image_names[4];

int main_program(int argc, char **argv);
int init_resources();
int init_cmdline_options();
char *main_unescape_dollar_hex(const char *text);

// Start-up up to the machine: run mode, settings, options, log, graphics,
// signals and joysticks; 0 or -1. Used by main_program and by test drivers
// that run the start-up without the loop.
int main_startup(int argc, char **argv);

// Start-up from the machine on: the machine and the keyboard matrix; 0 or -1.
int main_startup_machine();
