// The table of monitor commands and its lookup.
#pragma once

#include <cstddef>

// How the scanner reads a command's arguments.
enum mon_lexer_state_t {
    MON_ARGS_NONE = 0,  // the arguments condition
    MON_ARGS_FILENAME = 1,
    MON_ARGS_REGISTERS = 2,
    MON_ARGS_REST = 3,
    MON_ARGS_BANK = 4,
    MON_ARGS_CPU = 5,
};

enum mon_cmd_id_t {
    MON_CMD_NONE = 0,
    MON_CMD_CONVERT,  // "~"
    MON_CMD_WRITE_DATA,  // ">"
    MON_CMD_DISK,        // "@"
    MON_CMD_NOT_YET,     // "]"
    MON_CMD_ASSEMBLE,
    MON_CMD_ADD_LABEL,
    MON_CMD_BANK,
    MON_CMD_BLOAD,
    MON_CMD_BLOCK_READ,
    MON_CMD_BREAK,
    MON_CMD_BRMON,
    MON_CMD_BSAVE,
    MON_CMD_BLOCK_WRITE,
    MON_CMD_CD,
    MON_CMD_COMMAND,
    MON_CMD_COMPARE,
    MON_CMD_CONDITION,
    MON_CMD_CPU,
    MON_CMD_DISASSEMBLE,
    MON_CMD_DELETE,
    MON_CMD_DELETE_LABEL,
    MON_CMD_DEVICE,
    MON_CMD_DISABLE,
    MON_CMD_DOWN,
    MON_CMD_DUMP,
    MON_CMD_ENABLE,
    MON_CMD_EXIT,
    MON_CMD_FILL,
    MON_CMD_GOTO,
    MON_CMD_HELP,
    MON_CMD_HUNT,
    MON_CMD_TEXT,  // "i"
    MON_CMD_IGNORE,
    MON_CMD_IO,
    MON_CMD_LOAD,
    MON_CMD_LOAD_LABELS,
    MON_CMD_MEMORY,
    MON_CMD_MEMORY_CHARS,
    MON_CMD_MOVE,
    MON_CMD_MEMORY_SPRITES,
    MON_CMD_NEXT,
    MON_CMD_PLAYBACK,
    MON_CMD_PRINT,
    MON_CMD_QUIT,
    MON_CMD_RADIX,
    MON_CMD_RECORD,
    MON_CMD_REGISTERS,
    MON_CMD_RETURN,
    MON_CMD_SAVE,
    MON_CMD_SAVE_LABELS,
    MON_CMD_SCREEN,
    MON_CMD_SHOW_LABELS,
    MON_CMD_SIDEFX,
    MON_CMD_STEP,
    MON_CMD_STOP,
    MON_CMD_SYSTEM,
    MON_CMD_TRACE,
    MON_CMD_UNTIL,
    MON_CMD_UNDUMP,
    MON_CMD_UP,
    MON_CMD_VERIFY,
    MON_CMD_WATCH,
    MON_CMD_END = -1,
};

struct mon_cmd_t {
    const char *name;
    const char *abbreviation;  // "" when none
    int token;                 // mon_cmd_id_t
    int lexer_state;           // mon_lexer_state_t
    const char *syntax;        // null when none
    const char *description;   // null when none
};

// An empty first entry, the commands, an end entry with the token -1.
extern const mon_cmd_t mon_cmd_array[];
inline constexpr int MON_NUM_COMMANDS = 62;

// The first len characters of word: the entry whose name or abbreviation
// equals them (case ignored; *prefix_len 0), else the last entry whose
// abbreviation starts them (*prefix_len its length); -1 when none.
int mon_find_command(const char *word, size_t len, size_t *prefix_len);
