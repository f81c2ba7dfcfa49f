// The file selector and the image browser of the text screen.
#include "frontend/fileselector.h"

#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/util.h"
#include "frontend/tui.h"
#include "peripherals/disk/imagecontents.h"

namespace {

// Longest search text typed in the selector, in bytes; a further character only beeps and leaves
// the search as it was.
constexpr int PREFIX_MAX = 256;

// Window and frame of the selector.
constexpr int WINDOW_WIDTH = 76;
// The last of these rows, y + 18, is the bottom frame line, which draw_path also uses for the
// path.
constexpr int WINDOW_HEIGHT = 19;
// The bottom frame line without its two corners, 76 - 2, and so the most characters of the path
// that fit on it.
constexpr int BORDER_WIDTH = 74;

// The image browser's window.
constexpr int BROWSER_WIDTH = 35;
// Both layouts of the browser fill these 17 rows: frame, header, line, 13 file rows, frame; or
// frame, header, line, 11 file rows, line, blocks free, frame.
constexpr int BROWSER_HEIGHT = 17;
// The 35 columns less the frame and one blank column on either side.
constexpr int BROWSER_ROW_WIDTH = 31;
// Column 26 of a row. The size (6), two quotes and a name of 16 take 24 columns, so the longest
// name still has two blanks before the type, which gets the last 5.
constexpr int BROWSER_TYPE_COLUMN = BROWSER_ROW_WIDTH - 5;

// There are no drive letters on this PC.
constexpr int NUM_DRIVES = 0;

// Lets list_ptr_t own a list: a change of directory frees the old one through reset, and every
// return from fileselector_run frees the last.
struct list_deleter_t {
    void operator()(fileselector_list_t *list) const { fileselector_list_free(list); }
};
using list_ptr_t = std::unique_ptr<fileselector_list_t, list_deleter_t>;

// The browser owns the contents until it returns, because browser_t::files holds bare pointers
// into their file list.
struct contents_deleter_t {
    void operator()(image_contents_t *contents) const { imagecontents_destroy(contents); }
};

// Releases the saved picture only. Putting it back on the screen is a separate tui_area_put, which
// has to come before the owner goes out of scope.
struct area_deleter_t {
    void operator()(tui_area_t *area) const { tui_area_free(area); }
};

// Appends an entry, copying the name. A name longer than the entry's field is cut to fit.
void list_add(fileselector_list_t *list, const char *name, int is_directory)
{
    // A fresh list is all zero, so the first entry already comes through here, and xrealloc of the
    // null array makes the first block.
    if (list->count == list->capacity) {
        list->capacity += FILESELECTOR_LIST_STEP;
        list->entries = static_cast<fileselector_entry_t *>(
            xrealloc(list->entries, sizeof(fileselector_entry_t) * static_cast<size_t>(list->capacity)));
    }
    // Taken only after the growth above, which may have moved the array.
    fileselector_entry_t *entry = &list->entries[list->count++];
    // strncpy leaves no terminator when the name fills the field, hence the explicit zero after
    // it.
    std::strncpy(entry->name, name, sizeof entry->name - 1);
    entry->name[sizeof entry->name - 1] = 0;
    entry->is_directory = is_directory;
}

// Cuts a list of file masks at the semicolons and drops empty pieces: "*.d64;;*.t64" gives two
// masks. Null gives none.
std::vector<std::string> split_patterns(const char *patterns)
{
    std::vector<std::string> out;
    if (patterns == nullptr) {
        return out;
    }
    const char *p = patterns;
    for (;;) {
        const char *end = std::strchr(p, ';');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0) {
            out.emplace_back(p, n);
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    return out;
}

// The letter of an Alt key code, which is 256 plus the scan code, or 0 for any other key. The
// table starts at scan code 10h (q) and has zeros where the keys between the letter rows lie: 256
// + 1Eh reads place 0Eh, the 'a' after ten letters and four zeros.
int key_to_alt_letter(int key)
{
    static const char letters[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";
    const int scan = key - 256;
    if (scan < 0x10 || scan > 0x32 || letters[scan - 0x10] == 0) {
        return 0;
    }
    return letters[scan - 0x10];
}

// Case counts here, unlike in the sorting of the list and the search for the default name. An
// empty prefix fits every name.
bool begins_with(const char *name, const std::string &prefix)
{
    return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// Everything one run of the selector works on.
struct selector_t {
    std::string path;  // always ending with '/'
    // Not null once the first directory has been read: a directory that cannot be opened never
    // replaces it.
    list_ptr_t list;
    // Index into the list. Each key keeps it from first to first + FILESELECTOR_VISIBLE - 1, so
    // the highlight stays in view; it is 0 for an empty list, where Enter and Space test the count
    // before using it.
    int selected = 0;
    int first = 0;
    // The characters typed so far for the search; any key that is neither a character nor
    // Backspace empties it.
    std::string prefix;
    int x = 0, y = 0;
    // Decides only whether the help line offers the preview; the Space key makes its own test.
    bool preview = false;
};

// Writes the path over the bottom frame line, from its last character backwards, so that a long
// path loses its beginning and not the directory in use.
void draw_path(const selector_t &s)
{
    const int row = s.y + WINDOW_HEIGHT - 1;
    tui_set_attr(TUI_WINDOW_FG, TUI_WINDOW_BG, 0);
    // The line is drawn anew each time, or the end of a longer path shown before would stay
    // behind.
    tui_hline(s.x + 1, row, 0xcd, BORDER_WIDTH);
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    const int len = static_cast<int>(s.path.size());
    // The column of the last character. A path of 5 ends at s.x + 5 and starts at s.x + 1; one of
    // 100 ends at s.x + 74, and the loop stops at the frame's corner after 74 characters.
    const int last = s.x + 1 + std::min(len - 1, BORDER_WIDTH - 1);
    for (int i = 0; i < len && last - i > s.x; i++) {
        tui_put_char(last - i, row, static_cast<unsigned char>(s.path[static_cast<size_t>(len - 1 - i)]));
    }
    // Two dots replace the first two visible characters to show that the beginning is cut off.
    if (len > BORDER_WIDTH) {
        tui_put_char(s.x + 1, row, '.');
        tui_put_char(s.x + 2, row, '.');
    }
}

// Goes through every place of the view, not just the entries there are: places past the end of the
// list are drawn empty, which wipes what a longer list or another view left there.
void draw_entries(const selector_t &s)
{
    for (int k = 0; k < FILESELECTOR_VISIBLE; k++) {
        const int index = s.first + k;
        if (index == s.selected) {
            tui_set_attr(TUI_HIGHLIGHT_FG, TUI_HIGHLIGHT_BG, 0);
        } else {
            tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        }
        fileselector_draw_entry(s.list.get(), index, s.first, s.x + 2, s.y + 1,
                                FILESELECTOR_COLUMN_WIDTH, FILESELECTOR_ROWS);
    }
}

void draw_help(bool preview)
{
    // The escapes are the font's arrows: up, down, left, right.
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    tui_display(0, tui_num_lines() - 1, tui_num_cols(),
                "\x18\x19\x1b\x1a: Move  <Enter>: Select  %s<Alt>-<letter>: Change drive",
                preview ? "<Space>: Preview  " : "");
}

void draw_window(const selector_t &s, const char *title)
{
    tui_display_window(s.x, s.y, WINDOW_WIDTH, WINDOW_HEIGHT, TUI_WINDOW_FG, TUI_WINDOW_BG, title,
                       nullptr);
    draw_help(s.preview);
}

// The view around the selection after a search: it starts at the selection
// when that lies before it, and ends with it when after.
void show_selection(selector_t &s)
{
    if (s.selected < s.first) {
        s.first = s.selected;
    } else if (s.selected >= s.first + FILESELECTOR_VISIBLE) {
        s.first = s.selected - FILESELECTOR_VISIBLE + 1;
    }
}

// The first entry in list order that begins with the prefix, or -1. Directories are sorted to the
// front, so they win over files with the same beginning.
int find_prefix(const selector_t &s)
{
    for (int i = 0; i < s.list->count; i++) {
        if (begins_with(s.list->entries[i].name, s.prefix)) {
            return i;
        }
    }
    return -1;
}

// The parent of a path ending with '/'; the root stays.
std::string parent_of(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    return p.substr(0, slash + 1);
}

// PETSCII name bytes to the screen font: [0] capitals and graphics, [1] small
// and capital letters.
struct petscii_tables_t {
    // Filled once by the constructor, so that converting a character is a plain lookup.
    unsigned char map[2][256];

    petscii_tables_t()
    {
        for (int t = 0; t < 2; t++) {
            for (int c = 0; c < 256; c++) {
                map[t][c] = petscii(t, c);
            }
        }
    }

    // The order of the tests matters: digits, letters and the codes with a fitting shape are taken
    // out first, and the range test at the end catches only the graphics left over.
    static unsigned char petscii(int table, int c)
    {
        if (c >= 0x20 && c <= 0x40) {
            return static_cast<unsigned char>(c);
        }
        if (c >= 0x41 && c <= 0x5a) {
            return static_cast<unsigned char>(table == 0 ? c : c + 0x20);
        }
        // Both ranges hold the same 26 shifted letters, and the low five bits number them from 1.
        // C1h gives letter 0: the graphics glyph 81h in table 0, 'A' in table 1.
        if ((c >= 0x61 && c <= 0x7a) || (c >= 0xc1 && c <= 0xda)) {
            const int letter = (c & 0x1f) - 1;
            return static_cast<unsigned char>(table == 0 ? 0x81 + letter : 0x41 + letter);
        }
        switch (c) {
        case 0x5b:
        case 0x5d:
            return static_cast<unsigned char>(c);
        case 0x5c:
            return '#';  // the pound sign
        case 0x5e:
            return 0x18;  // arrow up
        case 0x5f:
            return 0x1b;  // arrow left
        case 0x60:
        case 0xc0:
            return 0xc4;  // horizontal line
        case 0x7b:
        case 0xdb:
            return 0xc5;  // cross of lines
        case 0x7d:
        case 0xdd:
            return 0xb3;  // vertical line
        case 0xa0:
        case 0xe0:
            return ' ';  // shifted blank
        default:
            break;
        }
        // A0h and E0h were answered above, so blanks do not turn into the shade. What remains
        // below is 00h-1Fh and 80h-9Fh.
        if ((c >= 0x60 && c <= 0x7f) || c >= 0xa0) {
            return 0xb1;  // other graphics
        }
        return ' ';  // control codes
    }
};

// The tables are built at the first call and shared by all later ones.
const petscii_tables_t &petscii_tables()
{
    static const petscii_tables_t tables;
    return tables;
}

// Stops at a zero byte or after max bytes, so a fixed field filled to its end needs no terminator.
// The table index must be 0 or 1.
std::string convert(const char *text, size_t max, int table)
{
    std::string out;
    for (size_t i = 0; i < max && text[i] != 0; i++) {
        // Without the unsigned cast, bytes from 80h up could index before the table where char is
        // signed.
        out += static_cast<char>(petscii_tables().map[table][static_cast<unsigned char>(text[i])]);
    }
    return out;
}

// Up to the first shifted blank, as the C64 lists it.
std::string file_name_shown(const image_contents_file_t *file, int table)
{
    size_t n = 0;
    while (n < 16 && file->name[n] != 0 && static_cast<unsigned char>(file->name[n]) != 0xa0) {
        n++;
    }
    return convert(file->name, n, table);
}

}  // namespace

// Reads, filters and sorts one directory; the caller frees the result with fileselector_list_free.
// Null means the directory could not be opened, while one with nothing to show gives a list of
// count 0. A null or empty path means the current directory.
fileselector_list_t *fileselector_read_dir(const char *path, const char *patterns)
{
    const std::string dir = path == nullptr || *path == 0 ? std::string(".") : std::string(path);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return nullptr;
    }
    const std::vector<std::string> masks = split_patterns(patterns);
    // Zeroed, because list_add relies on count, capacity and the array starting at nothing.
    auto *list = static_cast<fileselector_list_t *>(xcalloc(1, sizeof(fileselector_list_t)));
    std::string joined = dir;
    if (joined.back() != '/') {
        joined += '/';
    }
    const size_t base = joined.size();
    while (const dirent *e = readdir(d)) {
        // Only "." is left out. ".." stays as an entry and is the way up in fileselector_run.
        if (std::strcmp(e->d_name, ".") == 0) {
            continue;
        }
        // Cuts the previous name off, so that one string serves for the whole directory.
        joined.resize(base);
        joined += e->d_name;
        struct stat st;
        // stat follows symbolic links: a link to a directory counts as a directory, and a link
        // that leads nowhere is not listed.
        if (stat(joined.c_str(), &st) != 0) {
            continue;
        }
        // Directories are tested before the masks and listed whatever their names, or the user
        // could not walk through them.
        if (S_ISDIR(st.st_mode)) {
            list_add(list, e->d_name, 1);
        } else if (patterns == nullptr) {
            list_add(list, e->d_name, 0);
        } else {
            for (const std::string &mask : masks) {
                // Upper and lower case are alike here: "*.d64" also takes "GAME.D64".
                if (fnmatch(mask.c_str(), e->d_name, FNM_CASEFOLD) == 0) {
                    list_add(list, e->d_name, 0);
                }
            }
        }
    }
    closedir(d);
    if (list->count > 1) {
        std::qsort(list->entries, static_cast<size_t>(list->count), sizeof(fileselector_entry_t),
                   fileselector_compare_entries);
    }
    return list;
}

void fileselector_list_free(fileselector_list_t *list)
{
    if (list != nullptr) {
        std::free(list->entries);
        std::free(list);
    }
}

// The order for qsort: directories before files, and by name without regard to case within each
// group.
int fileselector_compare_entries(const void *a, const void *b)
{
    const auto *ea = static_cast<const fileselector_entry_t *>(a);
    const auto *eb = static_cast<const fileselector_entry_t *>(b);
    if (ea->is_directory != eb->is_directory) {
        return ea->is_directory ? -1 : 1;
    }
    return strcasecmp(ea->name, eb->name);
}

// Places fill column by column. With 10 rows and a column width of 20, place 23 lands at x + 40, y
// + 3. Places before the view are not drawn, and an index outside the list draws an empty one.
void fileselector_draw_entry(const fileselector_list_t *list, int index, int first_visible, int x,
                             int y, int column_width, int rows)
{
    const int slot = index - first_visible;
    if (slot < 0 || rows <= 0) {
        return;
    }
    const int cx = x + slot / rows * column_width;
    const int cy = y + slot % rows;
    if (list == nullptr || index < 0 || index >= list->count) {
        tui_display(cx, cy, column_width, "%s", "");
        return;
    }
    const fileselector_entry_t &e = list->entries[index];
    const int len = static_cast<int>(std::strlen(e.name));
    if (e.is_directory) {
        // A shortened name takes 18 characters with its blanks in both forms: 1 + 13 + 4 for a
        // directory, whose slash needs one more, and 1 + 14 + 3 for a file.
        if (len > 16) {
            tui_display(cx, cy, column_width, " %.13s../ ", e.name);
        } else {
            tui_display(cx, cy, column_width, " %s/ ", e.name);
        }
    } else if (len > 16) {
        tui_display(cx, cy, column_width, " %.14s.. ", e.name);
    } else {
        tui_display(cx, cy, column_width, " %s ", e.name);
    }
}

// Any table other than 0 means the one with small letters, so the index stays in range.
int fileselector_petscii_to_screen(int table, unsigned char c)
{
    return petscii_tables().map[table == 0 ? 0 : 1][c];
}

// Runs the selector until a file is chosen or the user leaves. Returns the full path as a new
// string for the caller, or null on Escape, on a negative key or when the first directory cannot
// be opened. A program picked in the preview also goes to program_name, again as a new string,
// with its place counted from 1 in program_index.
char *fileselector_run(const char *title, const char *directory, const char *patterns,
                       const char *default_name, fileselector_contents_reader_t reader,
                       char **program_name, int *program_index)
{
    if (program_name != nullptr) {
        *program_name = nullptr;
    }
    if (program_index != nullptr) {
        *program_index = 0;
    }
    selector_t s;
    // A relative start is taken from the current directory, so that ".."
    // can leave it.
    const std::string given = directory != nullptr ? directory : "";
    s.path = given;
    if (given.empty() || given[0] != '/') {
        // With "/games" as current directory, "disks" becomes "/games/disks". When the current
        // directory cannot be had, the path stays as given.
        char *cwd = util_get_current_dir();
        if (cwd != nullptr) {
            s.path = cwd;
            if (!given.empty()) {
                s.path += (s.path.back() == '/' ? "" : "/") + given;
            }
            std::free(cwd);
        }
    }
    // parent_of and the joining of names below both count on this slash.
    if (s.path.empty() || s.path.back() != '/') {
        s.path += '/';
    }
    s.list.reset(fileselector_read_dir(s.path.c_str(), patterns));
    if (!s.list) {
        return nullptr;
    }
    // The whole name must match, without regard to case. If none does, the first entry stays
    // selected.
    if (default_name != nullptr && *default_name != 0) {
        for (int i = 0; i < s.list->count; i++) {
            if (strcasecmp(s.list->entries[i].name, default_name) == 0) {
                s.selected = i;
                break;
            }
        }
        // Moves the view by whole columns, so that the columns break where they would from the top
        // of the list.
        while (s.selected >= s.first + FILESELECTOR_VISIBLE) {
            s.first += FILESELECTOR_ROWS;
        }
    }
    s.preview = reader != nullptr;
    s.x = (tui_num_cols() - WINDOW_WIDTH) / 2;
    s.y = (tui_num_lines() - WINDOW_HEIGHT) / 2;

    tui_area_t *saved_area = nullptr;
    // Must come before draw_window, or the saved picture would be that of the selector itself.
    tui_area_get(&saved_area, s.x, s.y, WINDOW_WIDTH + 2, WINDOW_HEIGHT + 1);
    const std::unique_ptr<tui_area_t, area_deleter_t> saved(saved_area);
    draw_window(s, title);

    std::string result;
    bool chosen = false;
    for (;;) {
        draw_entries(s);
        draw_path(s);
        const int key = tui_get_key();
        const int count = s.list->count;
        // Characters that extend the search. Space is kept out because it opens the preview, so it
        // ends a search like any other command key.
        const bool typing = (key >= 32 && key < 256 && key != ' ' && key != 127) ||
                            key == TUI_KEY_BACKSPACE;
        if (!typing) {
            s.prefix.clear();
        }
        if (key < 0 || key == TUI_KEY_ESC) {
            break;
        }
        if (typing && key != TUI_KEY_BACKSPACE) {
            if (static_cast<int>(s.prefix.size()) >= PREFIX_MAX) {
                tui_beep();
                continue;
            }
            s.prefix += static_cast<char>(key);
            const int found = find_prefix(s);
            if (found < 0) {
                // A character that fits no entry is taken back, so the prefix always matches
                // something: after "pac", a wrong "x" beeps and the search goes on from "pac".
                s.prefix.pop_back();
                tui_beep();
            } else {
                s.selected = found;
                show_selection(s);
            }
            continue;
        }
        // Shortens the search while a character remains. With one or none left, Backspace falls to
        // the switch below and returns to the top of the list.
        if (key == TUI_KEY_BACKSPACE && s.prefix.size() > 1) {
            s.prefix.pop_back();
            const int found = find_prefix(s);
            if (found >= 0) {
                s.selected = found;
                show_selection(s);
            }
            continue;
        }
        switch (key) {
        case TUI_KEY_UP:
            if (s.selected > 0) {
                s.selected--;
                if (s.selected < s.first) {
                    s.first = s.selected;
                }
            }
            break;
        case TUI_KEY_DOWN:
            if (s.selected < count - 1) {
                // Tested before the selection moves: on the last visible place the view goes one
                // entry further, so the selection stays on that place.
                if (s.selected == s.first + FILESELECTOR_VISIBLE - 1) {
                    s.first++;
                }
                s.selected++;
            }
            break;
        case TUI_KEY_LEFT:
            // One column to the left, if there is an entry.
            if (s.selected - FILESELECTOR_ROWS >= 0) {
                s.selected -= FILESELECTOR_ROWS;
                if (s.selected < s.first) {
                    // The view goes back by a whole column if it can. When it starts less than a
                    // column into the list, the move is undone and the selection stays.
                    if (s.first > FILESELECTOR_ROWS - 1) {
                        s.first -= FILESELECTOR_ROWS;
                    } else {
                        s.selected += FILESELECTOR_ROWS;
                    }
                }
            }
            break;
        case TUI_KEY_RIGHT:
            if (s.selected + FILESELECTOR_ROWS < count) {
                s.selected += FILESELECTOR_ROWS;
                if (s.selected >= s.first + FILESELECTOR_VISIBLE) {
                    s.first += FILESELECTOR_ROWS;
                }
            }
            break;
        case TUI_KEY_PGUP:
            // Selection and view move by the same amount, so the highlight keeps its place on the
            // screen unless the view stops at the top. Without a full page before the selection
            // the key does nothing.
            if (s.selected - FILESELECTOR_VISIBLE >= 0) {
                s.selected -= FILESELECTOR_VISIBLE;
                s.first = std::max(0, s.first - FILESELECTOR_VISIBLE);
            }
            break;
        case TUI_KEY_PGDN:
            if (s.selected + FILESELECTOR_VISIBLE < count) {
                s.selected += FILESELECTOR_VISIBLE;
                s.first += FILESELECTOR_VISIBLE;
            }
            break;
        case TUI_KEY_BACKSPACE:
            s.prefix.clear();
            s.selected = 0;
            s.first = 0;
            break;
        case TUI_KEY_HOME:
            s.selected = 0;
            s.first = 0;
            break;
        case TUI_KEY_END:
            // The max calls keep both at 0 for an empty list, and the view at 0 for a list that
            // fits in one page.
            s.selected = std::max(0, count - 1);
            s.first = std::max(0, count - FILESELECTOR_VISIBLE);
            break;
        case TUI_KEY_ENTER: {
            if (count == 0) {
                break;
            }
            const fileselector_entry_t &e = s.list->entries[s.selected];
            if (!e.is_directory) {
                result = s.path + e.name;
                chosen = true;
                break;
            }
            // ".." is resolved in the text of the path; appending it would make the path longer
            // with every step up.
            const std::string next =
                std::strcmp(e.name, "..") == 0 ? parent_of(s.path) : s.path + e.name + "/";
            fileselector_list_t *list = fileselector_read_dir(next.c_str(), patterns);
            // List and path change together and only on success; a directory that cannot be read
            // leaves the selector where it was. The reset also frees the entry e refers to, so e
            // must not be used after it.
            if (list != nullptr) {
                s.list.reset(list);
                s.path = next;
                s.selected = 0;
                s.first = 0;
            }
            break;
        }
        case ' ': {
            // The preview needs a reader, somewhere to put the program name, and a file under the
            // highlight.
            if (reader == nullptr || program_name == nullptr || count == 0 ||
                s.list->entries[s.selected].is_directory) {
                tui_beep();
                break;
            }
            tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
            tui_display(0, tui_num_lines() - 1, tui_num_cols(), "%s", "");
            const std::string file = s.path + s.list->entries[s.selected].name;
            int index = 0;
            char *program = tui_image_browser(file.c_str(), reader, &index);
            if (program != nullptr) {
                *program_name = program;
                if (program_index != nullptr) {
                    *program_index = index;
                }
                result = file;
                chosen = true;
            } else {
                // Leaving the browser without a choice returns to the selector. Its help line was
                // replaced by the browser's, so frame and help are drawn again; entries and path
                // follow at the top of the loop.
                draw_window(s, title);
            }
            break;
        }
        default:
            // Drives count from 1 for 'a', so with NUM_DRIVES at 0 every Alt letter beeps.
            if (key >= 256 && key_to_alt_letter(key) != 0) {
                const int drive = key_to_alt_letter(key) - 'a' + 1;
                if (drive > NUM_DRIVES) {
                    tui_beep();
                }
            }
            break;
        }
        if (chosen) {
            break;
        }
    }
    // Reached by every way out of the loop, so the screen under the window comes back for a choice
    // and for Escape alike.
    tui_area_put(saved.get(), s.x, s.y);
    return chosen ? stralloc(result.c_str()) : nullptr;
}

namespace {

struct browser_t {
    image_contents_t *contents = nullptr;
    // The linked file list as an array, so that a row can be found by its index. The files belong
    // to contents.
    std::vector<const image_contents_file_t *> files;
    int x = 0, y = 0;
    // File rows in the window, 11 or 13; also the step of the page keys.
    int rows = 0;
    int selected = 0;
    int first = 0;
    // The character set shown, as an index into petscii_tables_t::map.
    int table = 0;
};

void browser_draw(const browser_t &b)
{
    const int t = b.table;
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    const std::string header = "\"" + convert(b.contents->name, 16, t) + "\" " +
                               convert(b.contents->id, sizeof b.contents->id, t);
    tui_display(b.x + 2, b.y + 1, BROWSER_ROW_WIDTH, "%s", header.c_str());
    tui_set_attr(TUI_WINDOW_FG, TUI_WINDOW_BG, 0);
    tui_hline(b.x + 1, b.y + 2, 0xc4, BROWSER_WIDTH - 2);
    // A negative count means there is none to show, and the file rows then reach down to the
    // frame.
    if (b.contents->blocks_free >= 0) {
        tui_hline(b.x + 1, b.y + 3 + b.rows + 0, 0xc4, BROWSER_WIDTH - 2);
        tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        tui_display(b.x + 2, b.y + 4 + b.rows, BROWSER_ROW_WIDTH, "%d blocks free.",
                    b.contents->blocks_free);
    }
    const int count = static_cast<int>(b.files.size());
    for (int r = 0; r < b.rows; r++) {
        const int i = b.first + r;
        const int row = b.y + 3 + r;
        if (i == b.selected && count > 0) {
            tui_set_attr(TUI_HIGHLIGHT_FG, TUI_HIGHLIGHT_BG, 0);
        } else {
            tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        }
        if (count == 0) {
            tui_display(b.x + 2, row, BROWSER_ROW_WIDTH, "%s", r == 0 ? "(Empty image)" : "");
            continue;
        }
        if (i >= count) {
            tui_display(b.x + 2, row, BROWSER_ROW_WIDTH, "%s", "");
            continue;
        }
        const image_contents_file_t *f = b.files[static_cast<size_t>(i)];
        char size[16];
        std::snprintf(size, sizeof size, "%-6d", f->size);
        std::string line = size;
        line += '"';
        line += file_name_shown(f, t);
        line += '"';
        // Only short lines are filled up; a size of more than 6 digits pushes the type to the
        // right.
        if (static_cast<int>(line.size()) < BROWSER_TYPE_COLUMN) {
            line.resize(BROWSER_TYPE_COLUMN, ' ');
        }
        line += convert(f->type, sizeof f->type, t);
        tui_display(b.x + 2, row, BROWSER_ROW_WIDTH, "%s", line.c_str());
    }
}

}  // namespace

// Shows the files of one image and returns the chosen name as a new string for the caller, or null
// when the image cannot be read or the user leaves. The name keeps its PETSCII bytes; conversion
// is for the screen only.
char *tui_image_browser(const char *file_name, fileselector_contents_reader_t reader, int *index)
{
    image_contents_t *contents = reader != nullptr ? reader(file_name) : nullptr;
    if (contents == nullptr) {
        tui_error("Invalid image");
        return nullptr;
    }
    const std::unique_ptr<image_contents_t, contents_deleter_t> owned(contents);
    browser_t b;
    b.contents = contents;
    for (const image_contents_file_t *f = contents->file_list; f != nullptr; f = f->next) {
        b.files.push_back(f);
    }
    // The blocks free text and the line above it cost two file rows.
    b.rows = contents->blocks_free >= 0 ? 11 : 13;
    b.x = (tui_num_cols() - BROWSER_WIDTH) / 2;
    b.y = (tui_num_lines() - BROWSER_HEIGHT) / 2;
    tui_area_t *saved_area = nullptr;
    tui_display_window(b.x, b.y, BROWSER_WIDTH, BROWSER_HEIGHT, TUI_WINDOW_FG, TUI_WINDOW_BG,
                       nullptr, &saved_area);
    const std::unique_ptr<tui_area_t, area_deleter_t> saved(saved_area);
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    tui_display(0, tui_num_lines() - 1, tui_num_cols(),
                "\x18\x19: Move  <Enter>: Autostart  <Backspace>: Switch charset");

    const int count = static_cast<int>(b.files.size());
    char *result = nullptr;
    for (;;) {
        browser_draw(b);
        const int key = tui_get_key();
        if (key < 0 || key == TUI_KEY_ESC || key == TUI_KEY_LEFT) {
            break;
        }
        // An empty image has nothing to select, so only the leaving keys work. This also keeps
        // count - 1 below from becoming -1.
        if (count == 0) {
            continue;
        }
        if (key == TUI_KEY_ENTER || key == TUI_KEY_RIGHT) {
            const image_contents_file_t *f = b.files[static_cast<size_t>(b.selected)];
            // Copied, because the contents are destroyed on return.
            result = stralloc(f->name);
            if (index != nullptr) {
                *index = b.selected + 1;
            }
            break;
        }
        switch (key) {
        case TUI_KEY_BACKSPACE:
            // Switches between table 0 and table 1; the next browser_draw shows names, header and
            // types in the other set.
            b.table ^= 1;
            break;
        case TUI_KEY_HOME:
            b.selected = 0;
            break;
        case TUI_KEY_END:
            b.selected = count - 1;
            break;
        case TUI_KEY_UP:
            b.selected = std::max(0, b.selected - 1);
            break;
        case TUI_KEY_DOWN:
            b.selected = std::min(count - 1, b.selected + 1);
            break;
        case TUI_KEY_PGUP:
            b.selected = std::max(0, b.selected - b.rows);
            break;
        case TUI_KEY_PGDN:
            b.selected = std::min(count - 1, b.selected + b.rows);
            break;
        default:
            break;
        }
        // Moves the view just far enough to show the selection. With 11 rows and the view at 0,
        // Page Down from file 10 selects 21, if there is one, and the view starts at 11.
        if (b.selected < b.first) {
            b.first = b.selected;
        } else if (b.selected >= b.first + b.rows) {
            b.first = b.selected - b.rows + 1;
        }
    }
    tui_area_put(saved.get(), b.x, b.y);
    return result;
}
