// The text screen of the user interface: geometry, the current attribute,
// output into fields, framed windows with a shadow, saved screen areas, the
// two Commodore-style fonts, the line editor, and the standard dialogs and
// the text viewer. Cells are written into the text page of the DOS
// stand-in (frontend/dos/vgatext.h), linear as on DOS and never past the
// page; keys come from the BIOS keyboard.
#pragma once

#include <cstdint>

// A saved rectangle of cells (character, attribute), row by row.
struct tui_area_t {
    int width;
    int height;
    int capacity;  // cells the block holds
    uint8_t *mem;
};

// BIOS key codes: characters as they are, other keys 256 + scan code.
inline constexpr int TUI_KEY_BACKSPACE = 8;
inline constexpr int TUI_KEY_TAB = 9;
inline constexpr int TUI_KEY_ENTER = 13;
inline constexpr int TUI_KEY_ESC = 27;
inline constexpr int TUI_KEY_HOME = 327;
inline constexpr int TUI_KEY_UP = 328;
inline constexpr int TUI_KEY_PGUP = 329;
inline constexpr int TUI_KEY_LEFT = 331;
inline constexpr int TUI_KEY_RIGHT = 333;
inline constexpr int TUI_KEY_END = 335;
inline constexpr int TUI_KEY_DOWN = 336;
inline constexpr int TUI_KEY_PGDN = 337;
inline constexpr int TUI_KEY_DEL = 339;

// Colours of the dialogs: foreground, background.
inline constexpr int TUI_WINDOW_FG = 15, TUI_WINDOW_BG = 7;
inline constexpr int TUI_TEXT_FG = 0, TUI_TEXT_BG = 7;
inline constexpr int TUI_HIGHLIGHT_FG = 0, TUI_HIGHLIGHT_BG = 3;
inline constexpr int TUI_ERROR_FG = 14, TUI_ERROR_BG = 4;
inline constexpr int TUI_EDIT_FG = 0, TUI_EDIT_BG = 3;
inline constexpr uint8_t TUI_SHADOW_ATTR = 0x08;

// Text mode 80 x 25; 0.
int tui_init();
// The geometry; a mode is set up first when it reads 0.
int tui_num_lines();
int tui_num_cols();

// foreground | background * 16 | 80h with blink; the new current attribute.
int tui_set_attr(int foreground, int background, int blink);
void tui_put_char(int x, int y, int c);
void tui_hline(int x, int y, int c, int count);
// The formatted text at (x, y): width 0 is the text's length, else cut or
// padded with blanks to width.
void tui_display(int x, int y, int width, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void tui_gotoxy(int x, int y);
void tui_beep();
void tui_flush_keys();
// The next BIOS key (presenting the screen first); -1 when the program is
// asked to end meanwhile.
int tui_get_key();

// The desktop: version line, blue field; rows - 1.
int tui_clear_screen();
// A framed window of width x height at (x, y) with a shadow; the screen
// under it (and the shadow) saved into *save when save is given.
void tui_display_window(int x, int y, int width, int height, int foreground, int background,
                        const char *title, tui_area_t **save);
// *area is allocated, or reused when it is large enough.
void tui_area_get(tui_area_t **area, int x, int y, int width, int height);
void tui_area_put(const tui_area_t *area, int x, int y);
void tui_area_free(tui_area_t *area);

// The two fonts in DOS memory (once): 0, or -1.
int tui_prepare_charsets();
// Font 1 or 2 into the adapter; 0, or -1 (0: "Default charset not
// available.", others "Unknown character set %d.", or no DOS memory).
int tui_set_charset(int n);
// The fonts themselves, 4096 bytes each (16 rows a glyph).
const uint8_t *tui_font(int n);

// Edits buffer (at most maximum characters, maximum + 1 bytes) in a field of
// width columns at (x, y); 0 after Enter, -1 after Esc (the edits stay).
int tui_line_edit(int x, int y, char *buffer, int maximum, int width, int foreground,
                  int background);
// height rows of width characters of text, a line feed ending a row.
void tui_display_text(int x, int y, int width, int height, const char *text);

void tui_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tui_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// 1 for Y, 0 for N (also when the program is asked to end).
int tui_ask_confirmation(const char *format, ...) __attribute__((format(printf, 1, 2)));
// prompt is a constant text; "%%" in it shows as '%'. 0 after Enter, -1
// after Esc.
int tui_input_string(const char *title, const char *prompt, char *buffer, int maximum);
void tui_view_text(int width, int height, const char *title, const char *text);
