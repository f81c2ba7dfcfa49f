// The text screen of the user interface.
#include "frontend/tui.h"
#include "frontend/tui_internal.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vgatext.h"

namespace {

// Draws text, windows, messages, input lines and a text viewer by writing character and attribute
// pairs straight into the DOS text page. Drawing goes through a bounds check that drops cells off
// the page, and the first size query sets the video mode if none is set. The state here holds the
// current attribute, which most drawing calls use and several change as a side effect, plus the
// fonts and the DOS memory blocks they are copied into. Dialogs save the area under them, draw,
// wait for keys and put the area back before returning.
struct tui_state_t {
    uint8_t attr = 0x07;
    bool charsets_ready = false;
    long charset_segment[2] = {-1, -1};
    uint8_t fonts[2][4096] = {};
    bool fonts_made = false;
};
tui_state_t tui;

// Formats in two passes, the first only measuring the length, so text of any size fits. An empty
// result and a formatting error both give an empty string.
std::string format_text(const char *format, va_list args)
{
    va_list copy;
    // The measuring pass uses up its argument list, so it runs on a copy and leaves args intact
    // for the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    // The size passed includes the terminator, which lands on the string's own closing zero.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

// The page's cell index of (x, y), or -1 off the page. Cells are linear: an
// x past the last column runs into the next row.
int cell_index(int x, int y)
{
    const int cols = tui_num_cols();
    // With 80 columns and 25 rows, x = 82 on row 3 gives 322, which is column 2 of row 4. On row
    // 24, x = 80 gives 2000, past the last cell, so the result is -1.
    const int index = y * cols + x;
    if (x < 0 || y < 0 || index >= cols * tui_num_lines()) {
        return -1;
    }
    return index;
}

uint32_t cell_address(int index)
{
    // Two bytes per cell: the character at the even address, its attribute at the odd one.
    return DOSMEM_TEXT_SCREEN + static_cast<uint32_t>(index) * 2;
}

void put_cell(int x, int y, int c, uint8_t attr)
{
    const int index = cell_index(x, y);
    if (index >= 0) {
        // The mask keeps a character value outside 0 to 255 from spilling into the attribute. A
        // space with attribute 0x17 is stored as 0x1720.
        dosmem_pokew(cell_address(index), static_cast<uint16_t>((c & 0xff) | attr << 8));
    }
}

void put_text(int x, int y, const std::string &text)
{
    // Newlines get no special treatment here; they are drawn as characters. Callers split lines
    // first.
    for (size_t i = 0; i < text.size(); i++) {
        put_cell(x + static_cast<int>(i), y, static_cast<unsigned char>(text[i]), tui.attr);
    }
}

void make_fonts()
{
    if (tui.fonts_made) {
        return;
    }
    vgatext_make_font(tui.fonts[0], 16);
    for (int i = 0; i < 4096; i++) {
        // The second font is a bolder first one: each row of dots is combined with itself moved
        // one dot to the right, so 0x18 becomes 0x1c.
        tui.fonts[1][i] = static_cast<uint8_t>(tui.fonts[0][i] | tui.fonts[0][i] >> 1);
    }
    tui.fonts_made = true;
}

// A window of one line of text, centred, saving the screen under it.
// A question waits for Y or N and gives 1 or 0; the others wait for any key.
int text_window(const std::string &formatted, int foreground, int background, const char *title,
                bool question)
{
    const int cols = tui_num_cols();
    const int rows = tui_num_lines();
    std::string text = formatted;
    // Longer text is cut, not wrapped. The limit leaves room for the frame, the padding and a
    // margin at the sides.
    if (static_cast<int>(text.size()) > cols - 10) {
        text.resize(static_cast<size_t>(cols - 10));
    }
    const int len = static_cast<int>(text.size());
    // For 20 characters on an 80 by 25 screen the window is 26 wide at column 27, row 10, and the
    // text starts at column 30 on row 12, the middle one of five.
    const int x = (cols - len - 6) / 2;
    const int y = (rows - 5) / 2;
    tui_area_t *saved = nullptr;
    tui_display_window(x, y, len + 6, 5, foreground, background, title, &saved);
    if (question || title == nullptr) {
        tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    } else {
        tui_set_attr(foreground, background, 0);
    }
    put_text((cols - len) / 2, y + 2, text);
    int answer = 0;
    for (;;) {
        const int key = tui_get_key();
        // A negative key ends a question too, with the answer still 0, so a lost input counts as
        // No instead of looping forever.
        if (!question || key < 0) {
            break;
        }
        // Codes from 256 up are outside the range toupper accepts, so they bypass it.
        const int upper = key < 256 ? std::toupper(key) : key;
        if (upper == 'Y' || upper == 'N') {
            answer = upper == 'Y' ? 1 : 0;
            break;
        }
    }
    tui_area_put(saved, x, y);
    tui_area_free(saved);
    return answer;
}

}  // namespace

int tui_init()
{
    vgatext_set_mode(25);
    return 0;
}

int tui_num_lines()
{
    // Zero rows means no mode has been set yet. Since the bounds check asks for the size, even a
    // first drawing call gets a working screen.
    if (vgatext_rows() == 0) {
        tui_init();
    }
    return vgatext_rows();
}

int tui_num_cols()
{
    if (vgatext_cols() == 0) {
        tui_init();
    }
    return vgatext_cols();
}

int tui_set_attr(int foreground, int background, int blink)
{
    // The background has three bits because the top bit of the attribute selects blinking.
    // Foreground 15 on background 1 gives 0x1f, and 0x9f with blink.
    tui.attr = static_cast<uint8_t>((foreground & 0x0f) | (background & 0x07) << 4 |
                                    (blink ? 0x80 : 0));
    return tui.attr;
}

void tui_put_char(int x, int y, int c)
{
    put_cell(x, y, c, tui.attr);
}

void tui_hline(int x, int y, int c, int count)
{
    for (int i = 0; i < count; i++) {
        put_cell(x + i, y, c, tui.attr);
    }
}

void tui_display(int x, int y, int width, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    // A positive width both pads and cuts, so a shorter text wipes what an earlier one left in the
    // field. With zero or less the text is drawn at its own length.
    if (width > 0) {
        text.resize(static_cast<size_t>(width), ' ');
    }
    put_text(x, y, text);
}

void tui_gotoxy(int x, int y)
{
    vgatext_set_cursor(x, y);
}

void tui_beep()
{
    vgatext_speaker(2000);
    vgatext_speaker(0);
}

void tui_flush_keys()
{
    while (doskbd_bios_read_key() >= 0) {
    }
}

int tui_get_key()
{
    return vgatext_get_key();
}

int tui_clear_screen()
{
    const int cols = tui_num_cols();
    const int rows = tui_num_lines();
    vgatext_set_cursor_type(VGATEXT_CURSOR_OFF);
    tui.attr = 0x70;
    tui_display(0, 0, cols, "ZEKO version %s", ZEKO_VERSION);
    tui.attr = 0x17;
    // The last row is left as it is and its number returned: with 25 rows, 1 to 23 are filled and
    // the result is 24. The current attribute stays at 0x17 for later drawing.
    for (int y = 1; y <= rows - 2; y++) {
        tui_hline(0, y, ' ', cols);
    }
    return rows - 1;
}

void tui_display_window(int x, int y, int width, int height, int foreground, int background,
                        const char *title, tui_area_t **save)
{
    if (save != nullptr) {
        // The save must come before any drawing, and is two columns wider and one row higher than
        // the window to include the shadow.
        tui_area_get(save, x, y, width + 2, height + 1);
    }
    for (int row = y + 1; row <= y + height; row++) {
        for (int col = x + 2; col <= x + width + 1; col++) {
            const int index = cell_index(col, row);
            if (index >= 0) {
                // Just the attribute byte changes, so the text under the shadow stays readable.
                // The window is drawn afterwards and covers most of this rectangle, leaving two
                // columns at the right and one row below.
                dosmem_pokeb(cell_address(index) + 1, TUI_SHADOW_ATTR);
            }
        }
    }
    tui.attr = static_cast<uint8_t>(background * 16 + foreground);
    for (int row = y; row < y + height; row++) {
        const bool top = row == y;
        const bool bottom = row == y + height - 1;
        for (int col = x; col < x + width; col++) {
            const bool left = col == x;
            const bool right = col == x + width - 1;
            int c = ' ';
            if (top) {
                c = left ? 0xc9 : right ? 0xbb : 0xcd;
            } else if (bottom) {
                c = left ? 0xc8 : right ? 0xbc : 0xcd;
            } else if (left || right) {
                c = 0xba;
            }
            tui_put_char(col, row, c);
        }
    }
    if (title != nullptr && *title != 0) {
        const int len = static_cast<int>(std::strlen(title));
        // The title takes four extra cells for its markers and spaces. In a window 26 wide, a
        // title of 6 letters starts its left marker at x + 8 and ends with the right one at x +
        // 17.
        const int tx = x + (width - len - 4) / 2;
        tui_put_char(tx, y, 0x10);
        tui_put_char(tx + 1, y, ' ');
        put_text(tx + 2, y, title);
        tui_put_char(tx + 2 + len, y, ' ');
        tui_put_char(tx + 3 + len, y, 0x11);
    }
}

// Copies a rectangle of the screen into *area, creating the area when *area is null and otherwise
// reusing it. The caller owns the result and releases it with tui_area_free.
void tui_area_get(tui_area_t **area, int x, int y, int width, int height)
{
    if (width < 0) {
        width = 0;
    }
    if (height < 0) {
        height = 0;
    }
    tui_area_t *a = *area;
    if (a == nullptr) {
        a = static_cast<tui_area_t *>(std::calloc(1, sizeof(tui_area_t)));
        *area = a;
    }
    // The buffer only grows; a smaller rectangle reuses it. Old contents need no copying because
    // every cell is read anew below. The two extra bytes keep the request above zero for an empty
    // rectangle.
    if (a->capacity < width * height) {
        std::free(a->mem);
        a->mem = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(width * height) * 2 + 2, 1));
        a->capacity = width * height;
    }
    a->width = width;
    a->height = height;
    for (int j = 0; j < height; j++) {
        for (int i = 0; i < width; i++) {
            const int index = cell_index(x + i, y + j);
            // Cells off the page are stored as zero to keep the row layout regular; tui_area_put
            // skips them if they are still off the page.
            const uint16_t cell = index >= 0 ? dosmem_peekw(cell_address(index)) : 0;
            a->mem[(j * width + i) * 2] = static_cast<uint8_t>(cell);
            a->mem[(j * width + i) * 2 + 1] = static_cast<uint8_t>(cell >> 8);
        }
    }
}

// The area is left unchanged, so it can be put back several times, also at another position. A
// null area does nothing.
void tui_area_put(const tui_area_t *area, int x, int y)
{
    if (area == nullptr) {
        return;
    }
    for (int j = 0; j < area->height; j++) {
        for (int i = 0; i < area->width; i++) {
            const int index = cell_index(x + i, y + j);
            if (index >= 0) {
                const uint8_t *cell = area->mem + (j * area->width + i) * 2;
                dosmem_pokew(cell_address(index), static_cast<uint16_t>(cell[0] | cell[1] << 8));
            }
        }
    }
}

void tui_area_free(tui_area_t *area)
{
    if (area != nullptr) {
        std::free(area->mem);
        std::free(area);
    }
}

int tui_prepare_charsets()
{
    if (tui.charsets_ready) {
        return 0;
    }
    make_fonts();
    for (int i = 0; i < 2; i++) {
        // 256 paragraphs of 16 bytes make the 4096 bytes of one font: 256 characters of 16 rows.
        const long segment = dosmem_alloc(256);
        if (segment < 0) {
            log_error(LOG_DEFAULT, "Cannot allocate 256 paragraphs of DOS memory for the CBM "
                                   "charset #%d.",
                      i + 1);
            // When the second block fails, the first is given back, so a failed call holds no DOS
            // memory and a later call can start over.
            if (i == 1) {
                dosmem_free(static_cast<uint16_t>(tui.charset_segment[0]));
                tui.charset_segment[0] = -1;
            }
            return -1;
        }
        tui.charset_segment[i] = segment;
    }
    for (int i = 0; i < 2; i++) {
        dosmem_put(dosmem_linear(static_cast<uint16_t>(tui.charset_segment[i]), 0), 4096,
                   tui.fonts[i]);
    }
    log_message(LOG_DEFAULT, "Prepared custom CBM character sets.");
    // Set only after both blocks are filled; later calls then return early instead of allocating
    // again.
    tui.charsets_ready = true;
    return 0;
}

// Accepts 1 for the plain font and 2 for the bold one. The blocks are prepared on first use.
int tui_set_charset(int n)
{
    if (n == 0) {
        log_message(LOG_DEFAULT, "Default charset not available.");
        return -1;
    }
    if (n != 1 && n != 2) {
        log_message(LOG_DEFAULT, "Unknown character set %d.", n);
        return -1;
    }
    if (tui_prepare_charsets() < 0) {
        return -1;
    }
    // INT 10h AX = 1110h: BH = 16, BL = 0, CX = 256, DX = 0, ES:BP = block.
    return vgatext_load_user_font(16, 0, 256, 0, static_cast<uint16_t>(tui.charset_segment[n - 1]),
                                  0);
}

// Works without DOS memory, as the fonts are built in static storage; the pointer stays valid for
// the whole run.
const uint8_t *tui_font(int n)
{
    make_fonts();
    return n == 1 || n == 2 ? tui.fonts[n - 1] : nullptr;
}

// Edits buffer in place, so it needs room for maximum + 1 bytes. Enter returns 0; Esc or a
// negative key returns -1, but changes already typed stay in the buffer.
int tui_line_edit(int x, int y, char *buffer, int maximum, int width, int foreground,
                  int background)
{
    int length = static_cast<int>(std::strlen(buffer));
    if (length > maximum) {
        length = maximum;
        buffer[length] = 0;
    }
    int cursor = 0;
    // Index of the leftmost character shown. The text scrolls sideways under a field of fixed
    // width.
    int first = 0;
    const uint8_t attr = static_cast<uint8_t>((foreground & 0x0f) | (background & 0x07) << 4);
    vgatext_set_cursor_type(VGATEXT_CURSOR_SOLID);
    for (;;) {
        for (int i = 0; i < width; i++) {
            const int at = first + i;
            put_cell(x + i, y, at < length ? static_cast<unsigned char>(buffer[at]) : ' ', attr);
        }
        tui_gotoxy(x + cursor - first, y);
        const int key = tui_get_key();
        if (key == TUI_KEY_ENTER || key == TUI_KEY_ESC || key < 0) {
            vgatext_set_cursor_type(VGATEXT_CURSOR_OFF);
            return key == TUI_KEY_ENTER ? 0 : -1;
        }
        if (key >= 32 && key < 256 && key != 127) {
            if (length < maximum) {
                // The count includes the terminator. Typing X at position 1 of "abc" moves three
                // bytes, "bc" and the zero, giving "aXbc". When the buffer is full the key is
                // dropped.
                std::memmove(buffer + cursor + 1, buffer + cursor,
                             static_cast<size_t>(length - cursor + 1));
                buffer[cursor] = static_cast<char>(key);
                length++;
                cursor++;
            }
        } else if (key == TUI_KEY_BACKSPACE) {
            if (cursor >= 1 && cursor <= length) {
                std::memmove(buffer + cursor - 1, buffer + cursor,
                             static_cast<size_t>(length - cursor + 1));
                length--;
                cursor--;
            }
        } else if (key == TUI_KEY_DEL) {
            if (cursor < length) {
                std::memmove(buffer + cursor, buffer + cursor + 1,
                             static_cast<size_t>(length - cursor));
                length--;
            }
        } else if (key == TUI_KEY_LEFT) {
            if (cursor > 0) {
                cursor--;
            }
        } else if (key == TUI_KEY_RIGHT) {
            if (cursor < length) {
                cursor++;
            }
        } else if (key == TUI_KEY_HOME) {
            cursor = 0;
            first = 0;
        } else if (key == TUI_KEY_END) {
            cursor = length;
            // Keeps one blank cell after the text for the cursor: 30 characters in a field of 20
            // start at 11, which puts the cursor in the last cell.
            first = length - width + 1 > 0 ? length - width + 1 : 0;
        }
        // After every key the view is moved just far enough to keep the cursor inside the field.
        if (cursor < first) {
            first = cursor;
        }
        if (cursor - first >= width) {
            first = cursor - width + 1;
        }
    }
}

void tui_display_text(int x, int y, int width, int height, const char *text)
{
    const char *p = text;
    for (int row = 0; row < height; row++) {
        int n = 0;
        // A line longer than width is broken there, even inside a word, and continues on the next
        // row.
        while (n < width && p[n] != 0 && p[n] != '\n') {
            n++;
        }
        tui_display(x, y + row, width, "%.*s", n, p);
        p += n;
        // Skipping the newline here also covers a line of exactly width characters, which would
        // otherwise be followed by a blank row. At the end of the text p stays on the zero, and
        // the remaining rows are filled with blanks.
        if (*p == '\n') {
            p++;
        }
    }
}

void tui_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    text_window(text, TUI_WINDOW_FG, TUI_WINDOW_BG, nullptr, false);
}

void tui_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    text_window(text, TUI_ERROR_FG, TUI_ERROR_BG, "Error!", false);
}

int tui_ask_confirmation(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    return text_window(text, TUI_WINDOW_FG, TUI_WINDOW_BG, nullptr, true);
}

int tui_input_string(const char *title, const char *prompt, char *buffer, int maximum)
{
    const int cols = tui_num_cols();
    const int rows = tui_num_lines();
    // One cell more than the text can hold, for the cursor behind the last character. A maximum of
    // 20 gives a field of 21 and a window of 25; longer input scrolls within the limit set by the
    // screen.
    int field = maximum + 1;
    if (field > cols - 12) {
        field = cols - 12;
    }
    const int x = (cols - field - 4) / 2;
    const int y = (rows - 4) / 2;
    tui_area_t *saved = nullptr;
    tui_display_window(x, y, field + 4, 4, TUI_WINDOW_FG, TUI_WINDOW_BG, title, &saved);
    // The prompt as printf shows a format without arguments.
    std::string shown;
    for (const char *p = prompt; *p != 0; p++) {
        // A doubled percent sign shows as one; a single one is shown unchanged.
        if (p[0] == '%' && p[1] == '%') {
            p++;
        }
        shown += *p;
    }
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    put_text(x + 2, y + 1, shown);
    const int result = tui_line_edit(x + 2, y + 2, buffer, maximum, field, TUI_EDIT_FG, TUI_EDIT_BG);
    tui_area_put(saved, x, y);
    tui_area_free(saved);
    return result;
}

void tui_view_text(int width, int height, const char *title, const char *text)
{
    const int x = (tui_num_cols() - width) / 2;
    const int y = (tui_num_lines() - height) / 2;
    // Start of each line, pointing into text, which must stay unchanged while the viewer is open.
    // A newline at the very end adds no entry, and empty text still has one, so last is never
    // negative.
    std::vector<const char *> lines{text};
    for (const char *p = text; *p != 0; p++) {
        if (*p == '\n' && p[1] != 0) {
            lines.push_back(p + 1);
        }
    }
    const int last = static_cast<int>(lines.size()) - 1;
    tui_area_t *saved = nullptr;
    tui_display_window(x, y, width, height, TUI_WINDOW_FG, TUI_WINDOW_BG, title, &saved);
    tui_put_char(x + width - 1, y + 1, 0x1e);
    for (int row = y + 2; row < y + height - 2; row++) {
        tui_put_char(x + width - 1, row, 0xb1);
    }
    tui_put_char(x + width - 1, y + height - 2, 0x1f);
    int current = 0;
    for (;;) {
        tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
        tui_display_text(x + 2, y + 1, width - 4, height - 2, lines[static_cast<size_t>(current)]);
        const int key = tui_get_key();
        int move = 0;
        switch (key) {
        case TUI_KEY_UP:
        case TUI_KEY_LEFT:
            move = -1;
            break;
        case TUI_KEY_DOWN:
        case TUI_KEY_RIGHT:
            move = 1;
            break;
        case TUI_KEY_PGUP:
            // One less than the height - 2 rows visible, so a line of the old page remains in
            // view: a window of 20 rows shows 18 and moves by 17.
            move = -(height - 3);
            break;
        case TUI_KEY_PGDN:
            move = height - 3;
            break;
        case TUI_KEY_ENTER:
        case TUI_KEY_ESC:
        case -1:
            tui_area_put(saved, x, y);
            tui_area_free(saved);
            return;
        default:
            break;
        }
        current += move;
        // Keeps the index valid for lines. The last line may scroll up to the top row, with blanks
        // below it.
        current = current < 0 ? 0 : current > last ? last : current;
    }
}

void tui_reset_for_tests()
{
    tui.attr = 0x07;
    // Frees the blocks and marks them as gone, so the next use allocates again. The built fonts
    // are kept, since they don't depend on the DOS memory.
    for (long &segment : tui.charset_segment) {
        if (segment >= 0) {
            dosmem_free(static_cast<uint16_t>(segment));
        }
        segment = -1;
    }
    tui.charsets_ready = false;
}
