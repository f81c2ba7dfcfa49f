// The file selector of the text screen: one directory in four columns,
// directories first, filtered by wildcard patterns; moving, typing the
// beginning of a name, changing directory and picking a file. For disk and
// tape images the image browser shows the image's own directory, from which
// a single program is picked.
//
// Paths use '/' and every directory is reached through ".." and Enter: the
// PC has no drive letters here, so Alt + letter only clicks.
#pragma once

struct image_contents_t;

struct fileselector_entry_t {
    char name[256];
    int is_directory;  // 1 for a directory, else 0
};

// Grown by FILESELECTOR_LIST_STEP entries at a time; sorted after reading.
struct fileselector_list_t {
    int capacity;
    int count;
    fileselector_entry_t *entries;
};

inline constexpr int FILESELECTOR_LIST_STEP = 100;
// The window's grid: 4 columns of 17 entries, 18 cells wide.
inline constexpr int FILESELECTOR_ROWS = 17;
inline constexpr int FILESELECTOR_COLUMNS = 4;
inline constexpr int FILESELECTOR_VISIBLE = FILESELECTOR_ROWS * FILESELECTOR_COLUMNS;
inline constexpr int FILESELECTOR_COLUMN_WIDTH = 18;

// Lists an image without attaching it: imagecontents_read_disk or
// imagecontents_read_tape (peripherals/disk/imagecontents.h).
using fileselector_contents_reader_t = image_contents_t *(*)(const char *file_name);

// The selector's entry point for the menus.
//
// Lets the user pick a file, starting in directory (null: the current
// directory), listing the files that match one of patterns (';' between
// them, e.g. "*.d64;*.x64", without regard to case; null: every file) and
// selecting the entry named default_name (null or "": the first one).
// With a contents reader and a program_name place, Space previews the
// selected file in the image browser; a program picked there is stored in
// *program_name (a new string, the caller frees it) and its position (from
// 1) in *program_index, and the selector ends with that file. *program_name
// and *program_index are set to null and 0 at the start.
//
// Returns the full name of the chosen file (a new string, the caller frees
// it), or null after Esc or when the start directory cannot be read (then
// nothing is drawn). The screen under the window is restored on leaving.
char *fileselector_run(const char *title, const char *directory, const char *patterns,
                       const char *default_name, fileselector_contents_reader_t reader,
                       char **program_name, int *program_index);

// The directory at path ("" is the current one) as a new sorted list, or
// null when it cannot be opened. "." is left out, ".." and the other
// directories are always listed, other names once for each pattern they
// match; entries whose status cannot be read are left out.
fileselector_list_t *fileselector_read_dir(const char *path, const char *patterns);
void fileselector_list_free(fileselector_list_t *list);

// The sort order (qsort style): directories first, then names without
// regard to case.
int fileselector_compare_entries(const void *a, const void *b);

// Entry index of list in its slot of the grid at (x, y): slot
// index - first_visible, in column slot / rows and row slot % rows, in the
// current attribute. An index past the list's end gives a blank slot.
void fileselector_draw_entry(const fileselector_list_t *list, int index, int first_visible, int x,
                             int y, int column_width, int rows);

// The directory of the image file_name read by reader, with Enter or Right
// picking a program: a new string with its name (the 16 bytes as stored;
// the caller frees it) and its position from 1 in *index. Null after Esc or
// Left, and after the error window "Invalid image" when the reader gives
// nothing.
char *tui_image_browser(const char *file_name, fileselector_contents_reader_t reader, int *index);

// The screen character of a PETSCII name byte in the image browser's table
// (0: capitals and graphics, the starting one; 1: small and capital letters).
int fileselector_petscii_to_screen(int table, unsigned char c);
