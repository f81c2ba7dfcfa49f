// Allocation that never fails, string building, small file helpers.
#include "core/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <strings.h>

#include "core/log.h"
#include "frontend/sysdep.h"

// ---------------------------------------------------------------------------
// Allocation

void *xmalloc(size_t size)
{
    void *p = malloc(size);
    // malloc(0) may legally return null, so only a null for a nonzero size counts as exhaustion
    // and ends the program.
    if (p == nullptr && size > 0) {
        log_error(LOG_DEFAULT, "xmalloc - virtual memory exhausted: cannot allocate %lu bytes.",
                  static_cast<unsigned long>(size));
        exit(-1);
    }
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    // A null is fatal only when both factors are nonzero; a zero-byte request may yield null and
    // is passed on.
    if (p == nullptr && count > 0 && size > 0) {
        log_error(LOG_DEFAULT,
                  "xcalloc - virtual memory exhausted: cannot allocate %lux%lu bytes.",
                  static_cast<unsigned long>(count), static_cast<unsigned long>(size));
        exit(-1);
    }
    return p;
}

void *xrealloc(void *block, size_t size)
{
    void *p = realloc(block, size);
    // Shrinking to zero may free the block and return null, so that result is handed back rather
    // than treated as exhaustion.
    if (p == nullptr && size > 0) {
        log_error(LOG_DEFAULT, "xrealloc - virtual memory exhausted: cannot allocate %lu bytes.",
                  static_cast<unsigned long>(size));
        exit(-1);
    }
    return p;
}

// The copy belongs to the caller, who frees it. A null text ends the program, so code with an
// optional text has to test it first, as util_string_set does.
char *stralloc(const char *text)
{
    if (text == nullptr) {
        log_error(LOG_DEFAULT, "stralloc() called with NULL pointer.");
        exit(-1);
    }
    size_t len = strlen(text) + 1;
    char *p = static_cast<char *>(xmalloc(len));
    memcpy(p, text, len);
    return p;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Both passes of util_concat stop at this limit. They must use the same one, because the second
// pass copies into a block sized by the first.
constexpr int concat_max_texts = 128;

// A growing heap string, kept null-terminated.
struct strbuf_t {
    // Null until the first reserve. No destructor frees it, so each user has to end with release()
    // and pass the block on.
    char *data = nullptr;
    // len leaves out the terminator, while cap counts the whole allocation including it.
    size_t len = 0;
    size_t cap = 0;

    // Makes room for extra more characters plus the terminator, doubling from 64 bytes. With len
    // 60, cap 64 and extra 10, 71 bytes are needed and cap becomes 128. The block may move, so
    // pointers into data do not survive a call.
    void reserve(size_t extra)
    {
        if (len + extra + 1 <= cap) {
            return;
        }
        size_t n = cap < 64 ? 64 : cap;
        while (n < len + extra + 1) {
            n *= 2;
        }
        data = static_cast<char *>(xrealloc(data, n));
        cap = n;
    }
    // text must not point into this buffer, since reserve may move the block before the bytes are
    // copied.
    void append(const char *text, size_t count)
    {
        reserve(count);
        memcpy(data + len, text, count);
        len += count;
        data[len] = 0;
    }
    void append(const char *text) { append(text, strlen(text)); }
    // Hands the block to the caller and leaves the buffer empty for reuse. The reserve(0) provides
    // a block even when nothing was appended, so the result is an empty string and not null.
    char *release()
    {
        reserve(0);
        data[len] = 0;
        char *p = data;
        data = nullptr;
        len = cap = 0;
        return p;
    }
};

}  // namespace

// Measures all texts, allocates once, then walks the arguments again to copy them: "a", ".", "txt"
// measure 5 and take 6 bytes. A null first text gives an empty string. The caller frees the
// result.
char *util_concat(const char *text, ...)
{
    va_list args;

    // First pass: the total length of at most concat_max_texts texts.
    size_t total = 0;
    va_start(args, text);
    const char *s = text;
    for (int i = 0; s != nullptr && i < concat_max_texts; i++) {
        total += strlen(s);
        s = va_arg(args, const char *);
    }
    va_end(args);

    char *result = static_cast<char *>(xmalloc(total + 1));
    char *p = result;
    va_start(args, text);
    s = text;
    for (int i = 0; s != nullptr && i < concat_max_texts; i++) {
        size_t len = strlen(s);
        memcpy(p, s, len);
        p += len;
        s = va_arg(args, const char *);
    }
    va_end(args);
    *p = 0;
    return result;
}

// *ptr must be null or a heap string, as it is freed here. A null text leaves *ptr null.
void util_string_set(char **ptr, const char *text)
{
    // Copy before freeing: text may be *ptr itself or point into it.
    char *copy = text != nullptr ? stralloc(text) : nullptr;
    free(*ptr);
    *ptr = copy;
}

// Reads an optional sign and digits; leading blanks and prefixes such as "0x" are not skipped.
// "12ab" in base 10 gives 12 with *end at "ab". Without a digit the result is -1, *end stays at
// text and *value is untouched. On overflow it is also -1, but *value holds the nearest limit and
// *end lies behind all the digits.
int util_string_to_long(const char *text, const char **end, int base, long *value)
{
    if (end != nullptr) {
        *end = text;
    }
    if (text == nullptr || base < 2 || base > 36) {
        return -1;
    }
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // Accumulate towards the sign, so that LONG_MIN is reachable.
    long result = 0;
    bool overflow = false;
    const char *first_digit = p;
    for (;; p++) {
        int c = static_cast<unsigned char>(*p);
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        // A digit too large for the base ends the number like any other character: "19" in base 8
        // gives 1 and stops at the '9'.
        if (digit >= base) {
            break;
        }
        // The remaining digits are still consumed after an overflow, so that *end points behind
        // the whole number.
        if (overflow) {
            continue;
        }
        if (negative) {
            // Tested before multiplying, because signed overflow is undefined. With a 32-bit long,
            // base 10 and result -214748364, a digit 8 passes and gives exactly LONG_MIN, while a
            // 9 makes the bound -214748363 and overflows.
            if (result < (LONG_MIN + digit) / base) {
                overflow = true;
                result = LONG_MIN;
            } else {
                result = result * base - digit;
            }
        } else {
            if (result > (LONG_MAX - digit) / base) {
                overflow = true;
                result = LONG_MAX;
            } else {
                result = result * base + digit;
            }
        }
    }
    // A sign alone is not a number.
    if (p == first_digit) {
        return -1;
    }
    if (end != nullptr) {
        *end = p;
    }
    if (value != nullptr) {
        *value = result;
    }
    return overflow ? -1 : 0;
}

// Replaces hits from left to right into a new heap string. The search resumes behind each hit and
// never looks at inserted text, so "aaa" with "aa" replaced by "b" gives "ba".
char *util_subst(const char *text, const char *search, const char *replacement)
{
    size_t search_len = strlen(search);
    // strstr finds an empty search text at every position, so the loop below would never advance.
    if (search_len == 0) {
        return stralloc(text);
    }
    strbuf_t out;
    const char *p = text;
    for (const char *hit; (hit = strstr(p, search)) != nullptr; p = hit + search_len) {
        out.append(p, hit - p);
        out.append(replacement);
    }
    out.append(p);
    return out.release();
}

// Trims blanks at both ends in place; tabs and other white space stay. A text of blanks only
// becomes empty.
void util_remove_spaces(char *text)
{
    if (text == nullptr) {
        return;
    }
    size_t start = 0;
    while (text[start] == ' ') {
        start++;
    }
    size_t len = strlen(text + start);
    while (len > 0 && text[start + len - 1] == ' ') {
        len--;
    }
    // Source and destination overlap whenever leading blanks were found, hence memmove.
    memmove(text, text + start, len);
    text[len] = 0;
}

// extension is given without its dot, which is added here. *name must be null or a heap string,
// because it is replaced by a new one.
void util_add_extension(char **name, const char *extension)
{
    const char *old = *name != nullptr ? *name : "";
    size_t name_len = strlen(old);
    size_t ext_len = strlen(extension);
    if (name_len > ext_len + 1 && strcasecmp(old + name_len - ext_len, extension) == 0) {
        return;
    }
    char *result = util_concat(old, ".", extension, nullptr);
    // Freed only now, since old points at the same string and util_concat has just read it.
    free(*name);
    *name = result;
}

// Splits at the last '/' or '\\', whichever comes later, and drops that separator. "roms/kernal"
// gives "roms" and "kernal"; "/kernal" gives an empty directory, while "kernal" gives a null one.
// Either output may be left out; the strings set are heap copies for the caller to free.
void util_fname_split(const char *path, char **directory, char **file_name)
{
    if (path == nullptr) {
        if (directory != nullptr) {
            *directory = nullptr;
        }
        if (file_name != nullptr) {
            *file_name = nullptr;
        }
        return;
    }
    const char *slash = strrchr(path, '/');
    const char *backslash = strrchr(path, '\\');
    const char *sep = slash;
    if (backslash != nullptr && (sep == nullptr || backslash > sep)) {
        sep = backslash;
    }
    if (directory != nullptr) {
        if (sep == nullptr) {
            *directory = nullptr;
        } else {
            size_t len = sep - path;
            *directory = static_cast<char *>(xmalloc(len + 1));
            memcpy(*directory, path, len);
            (*directory)[len] = 0;
        }
    }
    if (file_name != nullptr) {
        *file_name = stralloc(sep != nullptr ? sep + 1 : path);
    }
}

namespace {

enum class length_mod { none, hh, h, l, ll, L, z };

// Formats one conversion with the C library and appends it.
template <typename T>
void append_one(strbuf_t &out, const char *spec, T value)
{
    char small[128];
    int n = snprintf(small, sizeof small, spec, value);
    // The C library could not format the value, for instance a wide character without a multibyte
    // form; nothing is appended.
    if (n < 0) {
        return;
    }
    // snprintf returns the full length even when it had to cut the text. A result of 200
    // characters therefore fails this test and is formatted again directly into the buffer, after
    // reserve has made room for it and its terminator.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, n);
        return;
    }
    out.reserve(n);
    snprintf(out.data + out.len, n + 1, spec, value);
    out.len += n;
}

// Advances p over the digits and cuts large values to INT_MAX. Without any digit the result is 0,
// which gives "%.s" the precision 0 that C prescribes.
int read_number(const char *&p)
{
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < INT_MAX) {
            n = n * 10 + (*p - '0');
        }
        p++;
    }
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

// Copies plain text and formats the directives one by one: each is parsed, its '*' values are
// taken from the list, and a directive with plain numbers goes to the C library through
// append_one. Floating-point conversions are not among those known here, so one of them ends the
// formatting and the rest of the format is copied as it stands. The caller frees the result.
char *util_vsprintf(const char *format, va_list args)
{
    va_list ap;
    // Arguments are taken from a copy, so the caller's list is not advanced.
    va_copy(ap, args);
    strbuf_t out;
    out.reserve(0);
    const char *p = format;
    while (*p != 0) {
        const char *pct = strchr(p, '%');
        if (pct == nullptr) {
            out.append(p);
            break;
        }
        out.append(p, pct - p);
        const char *directive = pct;
        p = pct + 1;

        char flags[8];
        size_t nflags = 0;
        // strchr also finds the terminating null, so without the first test the loop would run
        // past the end of the format.
        while (*p != 0 && strchr("-+ #0", *p) != nullptr) {
            // Repeated flags are stored once. At most five can collect, which leaves room for the
            // '-' that a negative width may add.
            if (nflags < sizeof flags - 2 && memchr(flags, *p, nflags) == nullptr) {
                flags[nflags++] = *p;
            }
            p++;
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            p++;
            // A negative '*' width means left alignment, so -8 becomes the flag '-' and width 8.
            // INT_MIN has no positive counterpart and becomes INT_MAX.
            if (width < 0) {
                if (memchr(flags, '-', nflags) == nullptr) {
                    flags[nflags++] = '-';
                }
                width = width == INT_MIN ? INT_MAX : -width;
            }
        } else if (*p >= '0' && *p <= '9') {
            width = read_number(p);
        }
        int precision = -1;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                // A negative value counts as no precision at all, as in C; the test on precision
                // below then leaves it out of the rebuilt directive.
                precision = va_arg(ap, int);
                p++;
            } else {
                precision = read_number(p);
            }
        }
        length_mod len = length_mod::none;
        if (*p == 'h') {
            p++;
            len = length_mod::h;
            if (*p == 'h') {
                p++;
                len = length_mod::hh;
            }
        } else if (*p == 'l') {
            p++;
            len = length_mod::l;
            if (*p == 'l') {
                p++;
                len = length_mod::ll;
            }
        } else if (*p == 'L') {
            p++;
            len = length_mod::L;
        } else if (*p == 'z') {
            p++;
            len = length_mod::z;
        }
        char conv = *p;
        if (conv == 0 || strchr("diuoxXcsp%", conv) == nullptr) {
            // Unknown conversion: its argument type is unknown as well, so
            // nothing more can be taken from the list; the rest is copied.
            out.append(directive);
            break;
        }
        p++;
        if (conv == '%') {
            out.append("%", 1);
            continue;
        }

        // Rebuild the directive with '*' resolved, for the C library.
        char spec[64];
        // The longest directive fits easily: '%', five flags, a width of 10 digits, a point with
        // 10 more, two length letters, the conversion and the terminator make 31 bytes.
        size_t pos = 0;
        spec[pos++] = '%';
        memcpy(spec + pos, flags, nflags);
        pos += nflags;
        if (width >= 0) {
            pos += snprintf(spec + pos, sizeof spec - pos, "%d", width);
        }
        if (precision >= 0) {
            pos += snprintf(spec + pos, sizeof spec - pos, ".%d", precision);
        }
        bool is_int = strchr("diuoxX", conv) != nullptr;
        const char *lenspec = "";
        if (is_int) {
            switch (len) {
                case length_mod::hh: lenspec = "hh"; break;
                case length_mod::h: lenspec = "h"; break;
                case length_mod::l: lenspec = "l"; break;
                // For integers 'L' is treated as "ll"; the argument is fetched as a long long
                // below to match.
                case length_mod::ll:
                case length_mod::L: lenspec = "ll"; break;
                case length_mod::z: lenspec = "z"; break;
                case length_mod::none: break;
            }
        } else if ((conv == 'c' || conv == 's') && len == length_mod::l) {
            lenspec = "l";
        }
        pos += snprintf(spec + pos, sizeof spec - pos, "%s%c", lenspec, conv);

        bool is_signed = conv == 'd' || conv == 'i';
        // The type given to va_arg must match what the caller passed and what spec announces; a
        // mismatch would also misread the arguments that follow.
        switch (conv) {
            case 'c':
                if (len == length_mod::l) {
                    append_one(out, spec, va_arg(ap, wint_t));
                } else {
                    append_one(out, spec, va_arg(ap, int));
                }
                break;
            case 's':
                if (len == length_mod::l) {
                    const wchar_t *ws = va_arg(ap, const wchar_t *);
                    // Passing null to "%s" is undefined, so a marker text is printed in its place.
                    append_one(out, spec, ws != nullptr ? ws : L"<NULL>");
                } else {
                    const char *s = va_arg(ap, const char *);
                    append_one(out, spec, s != nullptr ? s : "<NULL>");
                }
                break;
            case 'p':
                append_one(out, spec, va_arg(ap, void *));
                break;
            default:
                switch (len) {
                    // Types shorter than int arrive promoted to int, so they are fetched as such.
                    // The modifier kept in spec narrows the value again: "%hhd" with 300 prints
                    // 44.
                    case length_mod::none:
                    case length_mod::h:
                    case length_mod::hh:
                        if (is_signed) {
                            append_one(out, spec, va_arg(ap, int));
                        } else {
                            append_one(out, spec, va_arg(ap, unsigned int));
                        }
                        break;
                    case length_mod::l:
                        if (is_signed) {
                            append_one(out, spec, va_arg(ap, long));
                        } else {
                            append_one(out, spec, va_arg(ap, unsigned long));
                        }
                        break;
                    case length_mod::ll:
                    case length_mod::L:
                        if (is_signed) {
                            append_one(out, spec, va_arg(ap, long long));
                        } else {
                            append_one(out, spec, va_arg(ap, unsigned long long));
                        }
                        break;
                    case length_mod::z:
                        if (is_signed) {
                            append_one(out, spec, va_arg(ap, ssize_t));
                        } else {
                            append_one(out, spec, va_arg(ap, size_t));
                        }
                        break;
                }
                break;
        }
    }
    va_end(ap);
    return out.release();
}

char *util_sprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *result = util_vsprintf(format, args);
    va_end(args);
    return result;
}

// Appends to a byte buffer described by three variables of the caller, which may start as null, 0
// and 0. The capacity grows in steps of 4096, so 5000 bytes needed give 8192. data must not point
// into *buffer, which may move.
void util_bufcat(uint8_t **buffer, size_t *length, size_t *capacity, const uint8_t *data,
                 size_t count)
{
    size_t needed = *length + count;
    // A null buffer is allocated even when nothing is appended, so *buffer is never null
    // afterwards.
    if (needed > *capacity || *buffer == nullptr) {
        size_t new_capacity = (needed + 4095) / 4096 * 4096;
        if (new_capacity == 0) {
            new_capacity = 4096;
        }
        *buffer = static_cast<uint8_t *>(xrealloc(*buffer, new_capacity));
        *capacity = new_capacity;
    }
    // data may be null when count is 0, and memcpy must not be given a null pointer.
    if (count > 0) {
        memcpy(*buffer + *length, data, count);
    }
    *length = needed;
}

// Expects pos at the start of a line and returns the start of the line before it, or text when
// there is none.
const char *util_find_prev_line(const char *text, const char *pos)
{
    if (pos - text < 2) {
        return text;
    }
    // pos - 1 is the line feed that ends the previous line, so the search begins one character
    // before it. In "ab\ncd\nef" with pos at index 6 it starts at 4, meets the line feed at 2 and
    // returns index 3.
    for (const char *p = pos - 2;; p--) {
        if (*p == '\n') {
            return p + 1;
        }
        if (p == text) {
            return text;
        }
    }
}

const char *util_find_next_line(const char *, const char *pos)
{
    // On the last line pos itself comes back, so a caller sees the end by the position not having
    // changed.
    const char *lf = strchr(pos, '\n');
    return lf != nullptr ? lf + 1 : pos;
}

long util_div_rem(long *value, long divisor)
{
    // Taken first, because the division overwrites *value. Division truncates towards zero and the
    // remainder has the sign of the dividend: -7 by 2 leaves -3 and returns -1. divisor must not
    // be 0.
    long remainder = *value % divisor;
    *value /= divisor;
    return remainder;
}

// ---------------------------------------------------------------------------
// Files

char *util_get_current_dir()
{
    size_t size = 128;
    char *buffer = static_cast<char *>(xmalloc(size));
    while (getcwd(buffer, size) == nullptr) {
        // ERANGE only means that the buffer is too small, so it is doubled and the call repeated;
        // other errors give up.
        if (errno != ERANGE) {
            free(buffer);
            return nullptr;
        }
        size *= 2;
        buffer = static_cast<char *>(xrealloc(buffer, size));
    }
    return buffer;
}

// Measures by seeking to the end and then returns to the old position. A stream that cannot seek
// yields 0, the same as an empty file.
size_t util_file_length(FILE *stream)
{
    long pos = ftell(stream);
    if (pos < 0 || fseek(stream, 0, SEEK_END) != 0) {
        return 0;
    }
    long end = ftell(stream);
    fseek(stream, pos, SEEK_SET);
    return end < 0 ? 0 : static_cast<size_t>(end);
}

int load_file(const char *name, void *buffer, size_t size)
{
    if (name == nullptr) {
        log_error(LOG_ERR, "No file name given for load_file().");
        return -1;
    }
    FILE *f = fopen(name, "rb");
    if (f == nullptr) {
        return -1;
    }
    int rc = 0;
    // The block is read as a single item, so a file shorter than size fails while a longer one is
    // accepted and its rest ignored. With size 0 only the opening is tested.
    if (size > 0 && fread(buffer, size, 1, f) != 1) {
        rc = -1;
    }
    fclose(f);
    return rc;
}

int util_save_file(const char *name, const void *data, size_t size)
{
    if (name == nullptr) {
        return -1;
    }
    FILE *f = fopen(name, "wb");
    if (f == nullptr) {
        return -1;
    }
    int rc = 0;
    if (size > 0 && fwrite(data, size, 1, f) != 1) {
        rc = -1;
    }
    // Buffered data may reach the disk only here, so a full disk can show up as a failed close
    // after a successful fwrite.
    if (fclose(f) != 0) {
        rc = -1;
    }
    return rc;
}

int util_remove_file(const char *name)
{
    return remove(name);
}

int util_make_backup(const char *name)
{
    char *backup = sysdep_make_backup_filename(name);
    // rename() replaces an old backup in one step; removing it first would
    // lose it when the file itself is missing or cannot be moved.
    int rc = rename(name, backup);
    int saved_errno = errno;
    free(backup);
    errno = saved_errno;  // lets callers tell a missing file from a failed move
    return rc;
}

// Tests by opening for reading, so a file that exists but may not be read counts as missing.
int util_file_exists(const char *name)
{
    FILE *f = fopen(name, "r");
    if (f == nullptr) {
        return 0;
    }
    fclose(f);
    return 1;
}

FILE *util_fopen_regular(const char *name, const char *mode)
{
    if (name == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags;
    switch (mode[0]) {
    case 'r':
        flags = 0;
        break;
    case 'w':
        flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    if (strchr(mode, '+') != nullptr) {
        flags |= O_RDWR;
    } else {
        flags |= mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    }
    // The type is checked on the open descriptor and not on the name, so what was tested is what
    // gets read or written. O_NONBLOCK keeps open from waiting on a FIFO.
    int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENXIO || errno == EISDIR) {
            // A FIFO without a reader, a socket, or a directory opened for writing.
            int error = errno == EISDIR ? EISDIR : EINVAL;
            log_error(LOG_DEFAULT, "`%s' is not a regular file.", name);
            errno = error;
        }
        return nullptr;
    }
    // Zeroed so that S_ISDIR below is false when fstat fails, which then reports EINVAL.
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        log_error(LOG_DEFAULT, "`%s' is not a regular file.", name);
        errno = error;
        return nullptr;
    }
    // Non-blocking mode was wanted for the open alone and is removed before the stream is handed
    // out.
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr) {
        // close may change errno, so the cause of the failure is saved across it.
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

// Returns the length after trimming: 0 for a blank line, -1 at the end of the file or on an error.
// A line longer than size - 1 characters arrives in pieces over several calls.
int util_get_line(char *buffer, int size, FILE *stream)
{
    if (size <= 0 || fgets(buffer, size, stream) == nullptr) {
        return -1;
    }
    size_t len = strlen(buffer);
    // Removes LF as well as CR LF endings, before the blanks in front of them are trimmed.
    while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) {
        buffer[--len] = 0;
    }
    util_remove_spaces(buffer);
    return static_cast<int>(strlen(buffer));
}

// Reads 32-bit little-endian words whatever the byte order of the host, 256 at a time. byte_count
// is rounded down to whole words, so 10 reads two. After a failure, words from earlier chunks have
// already been stored.
int util_dword_read(FILE *stream, uint32_t *words, size_t byte_count)
{
    uint8_t chunk[1024];
    size_t count = byte_count / 4;
    while (count > 0) {
        size_t n = count < sizeof chunk / 4 ? count : sizeof chunk / 4;
        if (fread(chunk, 4, n, stream) != n) {
            return -1;
        }
        for (size_t i = 0; i < n; i++) {
            // Each byte is widened to unsigned before its shift; as a plain int, a top byte of
            // 0x80 or more would be shifted into the sign bit.
            const uint8_t *b = chunk + 4 * i;
            *words++ = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        }
        count -= n;
    }
    return 0;
}

// Counterpart of util_dword_read with the same rounding. The stream is not flushed, so a write
// error may surface only when the caller closes it.
int util_dword_write(FILE *stream, const uint32_t *words, size_t byte_count)
{
    uint8_t chunk[1024];
    size_t count = byte_count / 4;
    while (count > 0) {
        size_t n = count < sizeof chunk / 4 ? count : sizeof chunk / 4;
        for (size_t i = 0; i < n; i++) {
            util_dword_to_le_buf(chunk + 4 * i, *words++);
        }
        if (fwrite(chunk, 4, n, stream) != n) {
            return -1;
        }
        count -= n;
    }
    return 0;
}

// Stores the lowest byte first: 0x12345678 becomes 78 56 34 12.
void util_dword_to_le_buf(uint8_t *buffer, uint32_t value)
{
    buffer[0] = static_cast<uint8_t>(value);
    buffer[1] = static_cast<uint8_t>(value >> 8);
    buffer[2] = static_cast<uint8_t>(value >> 16);
    buffer[3] = static_cast<uint8_t>(value >> 24);
}
