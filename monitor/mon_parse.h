// The grammar of the monitor language: one line of commands, parsed one
// command at a time and run once the whole command has been read.
#pragma once

// Runs the commands of one line (console lines, playback lines, the
// commands of checkpoints). A parse error prints its reason, the line and a
// caret under the offending token, ends assembler mode and drops the rest of
// the line; the commands before it have run. Returns 0, or -1 after an error.
int mon_parse_line(const char *line);
