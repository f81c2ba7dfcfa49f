// Palettes and palette files.

#include "video/palette.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/sysfile.h"
#include "core/util.h"

namespace {

// Counts characters without the closing zero, for which line_t adds one byte.
constexpr int max_line_length = 1023;

// Filled afresh by read_line for each line. The text alone would not show that a line went on past
// the limit, so parse_colour_line also looks at cut_text.
struct line_t {
    char text[max_line_length + 1];
    bool cut_text;  // the line was longer and its cut part holds more than blanks
};

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one whole line, however long: the first characters are kept, the
// rest is only looked at, so the next read starts at the next line.
bool read_line(FILE *stream, line_t *line)
{
    int length = 0;
    int c = getc(stream);
    // A last line without a newline is still returned; only the call after it gives false. A read
    // error ends the same way, which is why read_palette asks ferror after its loop.
    if (c == EOF) {
        return false;
    }
    line->cut_text = false;
    for (; c != EOF && c != '\n'; c = getc(stream)) {
        // Once 1023 characters are stored, length stands still and the rest of the line can only
        // set cut_text. Blanks past the limit do no harm.
        if (length < max_line_length) {
            // A zero byte would end the text early and hide what follows.
            line->text[length++] = c == 0 ? '\x01' : static_cast<char>(c);
        } else if (!is_blank(c)) {
            line->cut_text = true;
        }
    }
    while (length > 0 && (line->text[length - 1] == '\r' || line->text[length - 1] == '\n')) {
        length--;
    }
    line->text[length] = 0;
    util_remove_spaces(line->text);
    return true;
}

const char *skip_blanks(const char *p)
{
    while (is_blank(static_cast<unsigned char>(*p))) {
        p++;
    }
    return p;
}

// Each failure gets its own log message in read_palette.
enum class parse_result { ok, number_expected, invalid_value, garbage };

// Reads four hexadecimal numbers: "FF 80 00 0" gives 255, 128, 0 and 0. The values are stored one
// by one, so after any result but ok the array may be partly unset and must not be used.
parse_result parse_colour_line(const line_t &line, long values[4])
{
    // The last number is a single hex digit in size: F passes, 10 (16) is refused. These limits
    // also make the casts to uint8_t in read_palette lossless.
    constexpr long limits[4] = {0xff, 0xff, 0xff, 0x0f};
    const char *p = line.text;
    for (int i = 0; i < 4; i++) {
        p = skip_blanks(p);
        const char *end = p;
        int rc = util_string_to_long(p, &end, 16, &values[i]);
        // An unmoved end means that no number was there, as on a line with only three, so this is
        // tested before the value.
        if (end == p) {
            return parse_result::number_expected;
        }
        if (rc < 0 || values[i] < 0 || values[i] > limits[i]) {
            return parse_result::invalid_value;
        }
        p = end;
        if (i < 3 && *p != 0 && !is_blank(static_cast<unsigned char>(*p))) {
            // "01-02 ..." or "01,02 ...": the next number has no separator.
            return parse_result::number_expected;
        }
    }
    // Blanks may follow the fourth number, but a fifth item or a trailing remark may not.
    if (*skip_blanks(p) != 0 || line.cut_text) {
        return parse_result::garbage;
    }
    return parse_result::ok;
}

// The caller closes the stream and frees the path. The extension is only tried after the plain
// name has failed.
FILE *open_palette_file(const char *file_name, char **full_path)
{
    FILE *stream = sysfile_open(file_name, full_path, "r");
    if (stream == nullptr) {
        char *with_extension = util_concat(file_name, ".zpl", nullptr);
        stream = sysfile_open(with_extension, full_path, "r");
        free(with_extension);
    }
    return stream;
}

// May leave work half filled on failure, so palette_load passes a scratch palette.
int read_palette(FILE *stream, const char *file_name, palette_t *work)
{
    line_t line;
    if (!read_line(stream, &line)) {
        log_error(LOG_DEFAULT, "Could not read from palette file `%s'.", file_name);
        return -1;
    }
    int line_number = 0;
    int filled = 0;
    do {
        // Counted before the skip below, so that blank and comment lines keep the reported number
        // in step with the file.
        line_number++;
        if (line.text[0] == 0 || line.text[0] == '#') {
            // In a do loop this jumps to the condition, which reads the next line.
            continue;
        }
        // Tested before parsing, so a surplus line is reported as such even when it is malformed.
        // It also keeps the index for palette_set_entry in range.
        if (filled >= work->num_entries) {
            log_error(LOG_DEFAULT, "%s: too many entries.", file_name);
            return -1;
        }
        long values[4];
        switch (parse_colour_line(line, values)) {
        case parse_result::number_expected:
            log_error(LOG_DEFAULT, "%s, %d: number expected.", file_name, line_number);
            return -1;
        case parse_result::invalid_value:
            log_error(LOG_DEFAULT, "%s, %d: invalid value.", file_name, line_number);
            return -1;
        case parse_result::garbage:
            log_error(LOG_DEFAULT, "%s, %d: garbage at end of line.", file_name, line_number);
            return -1;
        case parse_result::ok:
            break;
        }
        palette_set_entry(work, filled++, static_cast<uint8_t>(values[0]),
                          static_cast<uint8_t>(values[1]), static_cast<uint8_t>(values[2]),
                          static_cast<uint8_t>(values[3]));
    } while (read_line(stream, &line));

    // Without this test a broken read would be reported as too few entries, or pass for success if
    // the palette was already full.
    if (ferror(stream)) {
        log_error(LOG_DEFAULT, "Could not read from palette file `%s'.", file_name);
        return -1;
    }
    if (filled < work->num_entries) {
        log_error(LOG_DEFAULT, "%s: too few entries.", file_name);
        return -1;
    }
    return 0;
}

}  // namespace

palette_t *palette_create(int n, const char *const *names)
{
    if (n < 0) {
        return nullptr;
    }
    auto *palette = static_cast<palette_t *>(xmalloc(sizeof(palette_t)));
    palette->num_entries = n;
    // One entry is allocated even for n = 0. The zero fill also makes the names null when none are
    // given.
    palette->entries = static_cast<palette_entry_t *>(xcalloc(n > 0 ? n : 1, sizeof(palette_entry_t)));
    if (names != nullptr) {
        for (int i = 0; i < n; i++) {
            palette->entries[i].name = names[i] != nullptr ? stralloc(names[i]) : nullptr;
        }
    }
    return palette;
}

void palette_free(palette_t *palette)
{
    if (palette == nullptr) {
        return;
    }
    for (int i = 0; i < palette->num_entries; i++) {
        free(palette->entries[i].name);
    }
    free(palette->entries);
    free(palette);
}

int palette_set_entry(palette_t *palette, int index, uint8_t red, uint8_t green, uint8_t blue,
                      uint8_t dither)
{
    if (palette == nullptr || index < 0 || index >= palette->num_entries || dither > 15) {
        return -1;
    }
    palette_entry_t &entry = palette->entries[index];
    entry.red = red;
    entry.green = green;
    entry.blue = blue;
    entry.dither = dither;
    return 0;
}

int palette_copy(palette_t *dest, const palette_t *src)
{
    if (dest == nullptr || src == nullptr) {
        return -1;
    }
    // Compared before the first write, so a mismatch leaves dest untouched.
    if (dest->num_entries != src->num_entries) {
        log_error(LOG_DEFAULT, "Number of entries of src and dest palette do not match.");
        return -1;
    }
    for (int i = 0; i < src->num_entries; i++) {
        dest->entries[i].red = src->entries[i].red;
        dest->entries[i].green = src->entries[i].green;
        dest->entries[i].blue = src->entries[i].blue;
        dest->entries[i].dither = src->entries[i].dither;
    }
    return 0;
}

int palette_load(const char *file_name, palette_t *palette)
{
    if (file_name == nullptr || palette == nullptr) {
        return -1;
    }
    char *full_path = nullptr;
    FILE *stream = open_palette_file(file_name, &full_path);
    if (stream == nullptr) {
        return -1;
    }
    log_message(LOG_DEFAULT, "Loading palette `%s'.", full_path != nullptr ? full_path : file_name);
    free(full_path);

    // A bad line halfway through the file spoils only this scratch palette, not the caller's. It
    // needs no names, because palette_copy does not carry them over.
    palette_t *work = palette_create(palette->num_entries, nullptr);
    int result = read_palette(stream, file_name, work);
    fclose(stream);
    if (result == 0 && palette_copy(palette, work) < 0) {
        log_error(LOG_DEFAULT, "Failed to copy palette.");
        result = -1;
    }
    palette_free(work);
    return result;
}

int palette_save(const char *file_name, const palette_t *palette)
{
    if (file_name == nullptr || palette == nullptr) {
        return -1;
    }
    FILE *stream = fopen(file_name, "wb");
    if (stream == nullptr) {
        return -1;
    }
    fputs("#\n# ZEKO Palette file\n#\n", stream);
    fputs("# Syntax:\n# Red Green Blue Dither\n#\n\n", stream);
    for (int i = 0; i < palette->num_entries; i++) {
        const palette_entry_t &entry = palette->entries[i];
        // The colour 255, 128, 0 with dither 0 becomes "FF 80 00 0", which parse_colour_line reads
        // back. The name stands on a comment line and is skipped on loading.
        fprintf(stream, "# %s\n%02X %02X %02X %01X\n\n", entry.name != nullptr ? entry.name : "",
                entry.red, entry.green, entry.blue, entry.dither & 0x0f);
    }
    // A failed write must not pass for success because the close went well.
    int failed = ferror(stream);
    // Closing also flushes buffered text, so its result counts as well; it runs even after a
    // failed write, so the stream is not leaked.
    int closed = fclose(stream);
    return failed || closed != 0 ? -1 : 0;
}
