// The settings registry and the settings file.

#include "core/resources.h"
#include "core/resources_internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "frontend/sysdep.h"

namespace {

// Room for the first settings; the array doubles from here when full, so 100 entries grow to 200,
// then 400.
constexpr int initial_capacity = 100;

// What set, get, load and save all work on. Components hand in tables through resources_register,
// and each entry carries a pointer to the component's variable plus a setter. Reads go straight
// through value_ptr, while changes made here go through set_func, so a component can refuse or
// react to a value.
struct registry_t {
    // Null until resources_init; without it no section header matches and resources_save gives up
    // at once.
    char *machine_name = nullptr;
    // Owned array of entries. The names and variables they point to stay with the components and
    // must outlive the registry.
    resource_t *resources = nullptr;
    int count = 0;
    int capacity = 0;
};

registry_t registry;

// Linear search that ignores case; when a name is registered twice the earlier entry wins. The
// pointer stays good only until resources_register grows the array, so look it up afresh and don't
// keep it.
resource_t *lookup(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < registry.count; i++) {
        if (strcasecmp(registry.resources[i].name, name) == 0) {
            return &registry.resources[i];
        }
    }
    return nullptr;
}

// Optional sign and leading decimal digits; 0 when there are none. Values
// beyond the int range stop at its limits.
int decimal_value(const char *text)
{
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        // Stops accumulating once the value is past 2147483648, so 64 bits can't overflow however
        // long the digits run; the rest are just skipped. "99999999999" stops at 9999999999 and
        // ends as INT_MAX. The + 1 covers the size of INT_MIN.
        if (value <= static_cast<int64_t>(INT_MAX) + 1) {
            value = value * 10 + (*text - '0');
        }
        text++;
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// One line as it stands in the file, line end included (missing only on a
// last line without one). False at end of file or on a read error.
bool read_raw_line(FILE *stream, std::string &line)
{
    line.clear();
    // An int and not a char, so that a byte 0xFF in the file is not taken for EOF.
    int c;
    while ((c = std::getc(stream)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            return true;
        }
    }
    // A last line without a newline still counts as a line, and the call after it returns false.
    // On a read error the partial line is not reported; callers tell the two ends apart with
    // ferror.
    return !line.empty() && !std::ferror(stream);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The text without its line end (CR and LF) and without blanks and tabs at
// both ends.
std::string trimmed(const std::string &raw)
{
    size_t end = raw.size();
    // The line end has to go first, since it hides the blanks before it: "  A = 5 \r\n" becomes "A
    // = 5".
    while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) {
        end--;
    }
    while (end > 0 && is_blank(raw[end - 1])) {
        end--;
    }
    size_t start = 0;
    while (start < end && is_blank(raw[start])) {
        start++;
    }
    return raw.substr(start, end - start);
}

// The settings file whose load failed on a faulty line, as it was then. A
// save over it would replace the user's own section with what the program
// holds now (the factory values, after start-up reset them), so it is
// refused while the file stays as it was.
struct refused_file_t {
    bool set = false;
    std::string path;  // canonical
    // Device and inode notice a file swapped for another of the same name; size and time notice an
    // edit in place.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    int line = 0;  // the first faulty line
};

// Set and cleared by resources_load, consulted by save_file through save_is_refused.
refused_file_t refused;

std::string canonical_name(const char *name)
{
    // With a null buffer realpath allocates the result, hence the free. When the path can't be
    // resolved, for instance because no such file exists, the name is used as given.
    char *full = realpath(name, nullptr);
    std::string result = full != nullptr ? full : name;
    std::free(full);
    return result;
}

// Any difference counts as a new state, so correcting the file by hand is enough to lift the
// refusal without loading it again.
bool same_file_state(const struct stat &st)
{
    return st.st_dev == refused.dev && st.st_ino == refused.ino && st.st_size == refused.size
        && st.st_mtim.tv_sec == refused.mtime.tv_sec && st.st_mtim.tv_nsec == refused.mtime.tv_nsec;
}

// True when saving over `target` would lose lines that could not be read.
bool save_is_refused(const std::string &target)
{
    struct stat st;
    // A removed file fails the stat and so may be written anew.
    return refused.set && canonical_name(target.c_str()) == refused.path
        && stat(target.c_str(), &st) == 0 && same_file_state(st);
}

// Expects a trimmed line and compares with case, unlike setting names. For "[ABC]" the three
// characters from index 1 are compared; the size check keeps a lone "[" from making size() - 2
// wrap round.
bool is_own_header(const std::string &line)
{
    return registry.machine_name != nullptr && line.size() >= 2 && line.front() == '['
        && line.back() == ']' && line.compare(1, line.size() - 2, registry.machine_name) == 0;
}

// The result is the caller's to free in both cases, which is why a given name is duplicated.
char *file_name_or_default(const char *file_name)
{
    return file_name != nullptr ? stralloc(file_name) : sysdep_default_resource_file_name();
}

bool write_raw_line(FILE *out, const std::string &raw)
{
    if (std::fwrite(raw.data(), 1, raw.size(), out) != raw.size()) {
        return false;
    }
    // A last line that lacked its newline gains one, so that nothing written later runs on from
    // it.
    if (raw.empty() || raw.back() != '\n') {
        return std::fputc('\n', out) != EOF;
    }
    return true;
}

// Copies `from` to the new file `to`.
bool copy_file(const char *from, const char *to)
{
    FILE *in = std::fopen(from, "rb");
    if (in == nullptr) {
        return false;
    }
    // O_EXCL makes this fail if anything already has the name, so keep_backup removes the old
    // backup first. Mode 0600 keeps the copy private until the original's mode is applied below.
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(to);
        }
        std::fclose(in);
        return false;
    }
    struct stat st;
    if (fstat(fileno(in), &st) == 0) {
        fchmod(fileno(out), st.st_mode & 07777);
    }
    char buffer[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (std::fwrite(buffer, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    // Buffered data may only reach the file here, so a full disk can show up as late as this
    // close.
    if (std::fclose(out) != 0) {
        ok = false;
    }
    // A partial copy must not stay behind and pass for a backup.
    if (!ok) {
        unlink(to);
    }
    return ok;
}

// Makes `backup` a copy (or a second link) of the file `name`.
bool keep_backup(const char *name, const char *backup)
{
    struct stat file_st, backup_st;
    if (stat(name, &file_st) != 0) {
        return false;
    }
    // lstat looks at the backup name itself, so when that is a symbolic link the link is removed
    // below and its target is left alone.
    if (lstat(backup, &backup_st) == 0) {
        // Already a second name for the same file. Unlinking and linking again would gain nothing.
        if (backup_st.st_dev == file_st.st_dev && backup_st.st_ino == file_st.st_ino) {
            return true;
        }
        if (unlink(backup) != 0) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    // A hard link is enough because save_file never writes into the old file: its rename gives the
    // settings name to a new file, and the backup name keeps the old contents. Where links can't
    // be made, the contents are copied.
    if (link(name, backup) == 0) {
        return true;
    }
    return copy_file(name, backup);
}

// Writes the new contents of the settings file into `out`: what stands before
// the own section in `old`, the own section, and what follows it.
int write_settings(FILE *out, FILE *old)
{
    std::string raw;
    bool section_found = false;
    if (old != nullptr) {
        // Lines before the own header are copied byte for byte. With no own section the loop
        // copies the whole file and the section is added at the end. Read failures return -3 and
        // write failures -4, the codes resources_save passes on.
        while (read_raw_line(old, raw)) {
            if (is_own_header(trimmed(raw))) {
                section_found = true;
                break;
            }
            if (!write_raw_line(out, raw)) {
                return -4;
            }
        }
        if (std::ferror(old)) {
            return -3;
        }
    }

    if (std::fprintf(out, "\n[%s]\n", registry.machine_name) < 0) {
        return -4;
    }
    // Only registered settings are written, so whatever else stood in the old own section is
    // dropped.
    for (int i = 0; i < registry.count; i++) {
        if (resources_write_item_to_file(out, registry.resources[i].name) < 0) {
            return -4;
        }
    }

    // The stream stands just after the old own header. Its items are skipped up to the next line
    // starting with '['; that line and all after it are copied. With sections A, B and C and B as
    // the own one, A comes from the first loop, B from the registry and C from here.
    if (section_found) {
        bool copying = false;
        while (read_raw_line(old, raw)) {
            if (!copying) {
                std::string line = trimmed(raw);
                copying = !line.empty() && line.front() == '[';
            }
            if (copying && !write_raw_line(out, raw)) {
                return -4;
            }
        }
        if (std::ferror(old)) {
            return -3;
        }
    }
    return 0;
}

// Saves into a new file beside `name` and renames it into place, so that any
// failure leaves the old file as it was.
// A link is written through: the new file replaces its target, the backup
// lies beside the link.
int save_file(const char *name)
{
    std::string target = name;
    struct stat link_st;
    // Resolving the link first matters because rename would replace the link itself with a plain
    // file.
    if (lstat(name, &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        char *full = realpath(name, nullptr);
        if (full == nullptr) {
            log_error(LOG_DEFAULT, "Cannot write configuration file `%s': its link leads nowhere.",
                      name);
            return -4;
        }
        target = full;
        std::free(full);
    }
    // Checked before anything is created, so a refusal leaves neither a temporary file nor a new
    // backup.
    if (save_is_refused(target)) {
        log_error(LOG_DEFAULT,
                  "Not writing configuration file `%s': line %d of it could not be read, and "
                  "saving would replace the settings in it; correct or remove the file first.",
                  name, refused.line);
        return -3;
    }

    FILE *old = util_fopen_regular(target.c_str(), "r");
    // A file that does not exist is normal on a first save. Any other failure stops here, since
    // going on would lose the other sections of a file that is there but can't be read.
    if (old == nullptr && errno != ENOENT) {
        log_error(LOG_DEFAULT, "Cannot read configuration file `%s': %s.", name,
                  std::strerror(errno));
        return -3;
    }
    struct stat old_st;
    bool have_old_mode = old != nullptr && fstat(fileno(old), &old_st) == 0;
    // Renaming needs write permission on the directory only, so a read-only file would otherwise
    // be replaced. The mode bits are tested as well because access succeeds for root even when no
    // write bit is set.
    if (have_old_mode && ((old_st.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0)) {
        log_error(LOG_DEFAULT, "Cannot write configuration file `%s': it is read-only.", name);
        std::fclose(old);
        return -4;
    }

    // The temporary file lies in the target's directory because rename can't cross file systems.
    // mkstemp fills in the X characters in place.
    std::string temp_name = target + ".XXXXXX";
    int fd = mkstemp(temp_name.data());
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        log_error(LOG_DEFAULT, "Cannot write configuration file `%s': %s.", name,
                  std::strerror(errno));
        if (fd >= 0) {
            close(fd);
            unlink(temp_name.c_str());
        }
        if (old != nullptr) {
            std::fclose(old);
        }
        return -4;
    }
    if (have_old_mode) {
        fchmod(fd, old_st.st_mode & 07777);
    } else {
        // umask can only be read by setting it, so it is put back at once. mkstemp creates files
        // as 0600; this gives a new settings file the usual mode, 0644 with a mask of 022.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }

    int result = write_settings(out, old);
    if (old != nullptr) {
        std::fclose(old);
    }
    // fflush hands the buffer to the system and fsync pushes it to disk, in that order, so the
    // rename can't put a file in place whose contents were not yet stored. The earliest error code
    // is kept.
    if (std::fflush(out) != 0 || fsync(fd) != 0) {
        result = result < 0 ? result : -4;
    }
    if (std::fclose(out) != 0) {
        result = result < 0 ? result : -4;
    }

    // The backup comes after the new file is complete and before the rename, the last moment at
    // which the target name still leads to the old contents. If it can't be made, the save is
    // given up and the old file stays.
    if (result == 0 && old != nullptr) {
        char *backup = sysdep_make_backup_filename(name);
        if (backup == nullptr
            || (std::strcmp(backup, name) != 0 && !keep_backup(target.c_str(), backup))) {
            log_error(LOG_DEFAULT, "Cannot make the backup `%s' of configuration file `%s'.",
                      backup != nullptr ? backup : "", name);
            result = -3;
        }
        std::free(backup);
    }
    // The rename swaps the files in one step, so a reader of the name sees either the old settings
    // or the new ones, never half a file.
    if (result == 0 && std::rename(temp_name.c_str(), target.c_str()) != 0) {
        log_error(LOG_DEFAULT, "Cannot write configuration file `%s': %s.", name,
                  std::strerror(errno));
        result = -4;
    }
    if (result != 0) {
        unlink(temp_name.c_str());
    }
    return result;
}

}  // namespace

// Must come before any resources_register, as it empties the registry first. It also forgets a
// refused file.
int resources_init(const char *machine_name)
{
    resources_reset_for_tests();
    registry.machine_name = stralloc(machine_name != nullptr ? machine_name : "");
    registry.capacity = initial_capacity;
    registry.resources = static_cast<resource_t *>(xmalloc(sizeof(resource_t) * registry.capacity));
    return 0;
}

// Adds a copy of each entry up to the one with a null name. Neither the setters nor the factory
// values are applied here; that is left to resources_set_defaults.
int resources_register(const resource_t *table)
{
    for (const resource_t *r = table; r->name != nullptr; r++) {
        if (registry.count == registry.capacity) {
            // Capacity is 0 when nothing has set up the array yet; doubling 0 would leave no room.
            registry.capacity = registry.capacity > 0 ? registry.capacity * 2 : initial_capacity;
            registry.resources = static_cast<resource_t *>(
                xrealloc(registry.resources, sizeof(resource_t) * registry.capacity));
        }
        registry.resources[registry.count++] = *r;
    }
    return 0;
}

// The value is passed on without a check against the entry's type, so the caller must supply the
// kind the setting expects. The setter's result is returned as it is.
int resources_set_value(const char *name, resource_value_t value)
{
    resource_t *r = lookup(name);
    if (r == nullptr) {
        log_warning(LOG_DEFAULT, "Trying to assign value to unknown resource `%s'.", name);
        return -1;
    }
    return r->set_func(value, r->param);
}

int resources_set_value_string(const char *name, const char *text)
{
    resource_t *r = lookup(name);
    if (r == nullptr) {
        log_warning(LOG_DEFAULT, "Trying to assign value to unknown resource `%s'.", name);
        return -1;
    }
    switch (r->type) {
    case RES_INTEGER:
        // Text without leading digits, and null, set an integer to 0. A string setting gets the
        // pointer unchanged, null included.
        return r->set_func(resource_value_t(decimal_value(text != nullptr ? text : "")), r->param);
    case RES_STRING:
        return r->set_func(resource_value_t(text), r->param);
    default:
        log_warning(LOG_DEFAULT, "Unknown resource type for `%s'", name);
        return -1;
    }
}

// For a string this gives the component's own pointer and not a copy, so the caller must not free
// it. On failure *out is left untouched.
int resources_get_value(const char *name, resource_value_t *out)
{
    resource_t *r = lookup(name);
    if (r == nullptr) {
        log_warning(LOG_DEFAULT, "Trying to read value from unknown resource `%s'.", name);
        return -1;
    }
    switch (r->type) {
    case RES_INTEGER:
        *out = resource_value_t(*static_cast<int *>(r->value_ptr));
        return 0;
    case RES_STRING:
        *out = resource_value_t(*static_cast<char **>(r->value_ptr));
        return 0;
    default:
        log_warning(LOG_DEFAULT, "Unknown resource type for `%s'", name);
        return -1;
    }
}

int resources_toggle(const char *name, resource_value_t *out)
{
    resource_t *r = lookup(name);
    if (r == nullptr) {
        log_warning(LOG_DEFAULT, "Trying to toggle boolean value of unknown resource `%s'.", name);
        return -1;
    }
    if (r->type != RES_INTEGER) {
        log_warning(LOG_DEFAULT, "Trying to toggle boolean value of non-integer resource `%s'.",
                    name);
        return -1;
    }
    // Logical not: 0 becomes 1 and any other value, 5 for example, becomes 0. The new value is
    // reported before the setter runs, so check the return value to learn whether it was accepted.
    int value = !*static_cast<int *>(r->value_ptr);
    if (out != nullptr) {
        *out = resource_value_t(value);
    }
    return r->set_func(resource_value_t(value), r->param);
}

int resources_query_type(const char *name)
{
    resource_t *r = lookup(name);
    return r != nullptr ? r->type : -1;
}

// The arguments for the format follow value, as variable arguments must come last: the format
// "Drive%d" with 8 after the value sets "Drive8".
int resources_set_value_sprintf(const char *format, resource_value_t value, ...)
{
    va_list args;
    va_start(args, value);
    char *name = util_vsprintf(format, args);
    va_end(args);
    int result = resources_set_value(name, value);
    std::free(name);
    return result;
}

int resources_get_value_sprintf(const char *format, resource_value_t *out, ...)
{
    va_list args;
    va_start(args, out);
    char *name = util_vsprintf(format, args);
    va_end(args);
    int result = resources_get_value(name, out);
    std::free(name);
    return result;
}

// Runs the setters in the order of registration, so a setter that depends on another setting sees
// the new value of those registered before it.
int resources_set_defaults()
{
    int result = 0;
    for (int i = 0; i < registry.count; i++) {
        resource_t &r = registry.resources[i];
        result = r.set_func(r.factory_value, r.param);
    }
    return result;
}

// Handles one line and returns 1 to go on (blank lines included), 0 at the end of the file or
// section, -1 for a faulty line or refused value, and -2 for an unknown name. resources_load
// relies on these codes.
int resources_read_item_from_file(FILE *stream)
{
    std::string raw;
    if (!read_raw_line(stream, raw)) {
        return 0;
    }
    std::string line = trimmed(raw);
    if (line.empty()) {
        return 1;
    }
    // The header line has been consumed by now, so a caller that wants the next section can't read
    // its name from the stream.
    if (line.front() == '[') {
        return 0;
    }
    // The first '=' splits the line, so "A=b=c" gives the name "A" and the value "b=c".
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        log_error(LOG_DEFAULT, "No `=' in `%s'.", line.c_str());
        return -1;
    }
    // Blanks and tabs around the name and the value are dropped: no name
    // holds one, and a value that starts or ends with one is saved quoted.
    std::string name = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    // Only the outer pair of quotes goes, which matches the writer: it escapes nothing, so a value
    // a"b is saved as "a"b" and read back whole. A lone quote satisfies both tests and becomes the
    // empty string.
    if (!value.empty() && value.front() == '"' && value.back() == '"') {
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    }

    resource_t *r = lookup(name.c_str());
    if (r == nullptr) {
        log_warning(LOG_DEFAULT, "Unknown resource `%s'.", name.c_str());
        return -2;
    }
    int result;
    switch (r->type) {
    case RES_INTEGER:
        result = r->set_func(resource_value_t(decimal_value(value.c_str())), r->param);
        break;
    case RES_STRING:
        // The text belongs to a local string and is gone after this function returns, so a setter
        // that keeps it must make its own copy.
        result = r->set_func(resource_value_t(value.c_str()), r->param);
        break;
    default:
        log_error(LOG_DEFAULT, "Unknown resource type for `%s'.", r->name);
        return -1;
    }
    if (result < 0) {
        log_error(LOG_DEFAULT, "Cannot assign value to resource `%s'.", r->name);
        return -1;
    }
    return 1;
}

int resources_write_item_to_file(FILE *stream, const char *name)
{
    resource_t *r = lookup(name);
    if (r == nullptr) {
        return -1;
    }
    int written;
    switch (r->type) {
    case RES_INTEGER:
        written = std::fprintf(stream, "%s=%d\n", r->name, *static_cast<int *>(r->value_ptr));
        break;
    case RES_STRING: {
        const char *text = *static_cast<char **>(r->value_ptr);
        // Written out, the rest of the value would stand on a line of its own and be read back as
        // a separate item.
        if (text != nullptr && std::strchr(text, '\n') != nullptr) {
            // A line break cannot be stored in a line of the file.
            log_warning(LOG_DEFAULT, "Value of resource `%s' holds a line break; saved as empty.",
                        r->name);
            text = nullptr;
        }
        // The quotes protect blanks at both ends, which the reader would otherwise trim.
        written = text != nullptr ? std::fprintf(stream, "%s=\"%s\"\n", r->name, text)
                                  : std::fprintf(stream, "%s=\n", r->name);
        break;
    }
    default:
        log_error(LOG_DEFAULT, "Unknown value type for resource `%s'.", r->name);
        written = std::fprintf(stream, "%s=\n", r->name);
        break;
    }
    return written < 0 ? -1 : 0;
}

// Finds the own section and applies its lines one by one. Returns 0 when all went well, -1 when
// the file can't be opened, -3 when it has no own section and -2 when a line was faulty. Faulty
// lines don't stop the load: the good ones before and after them take effect.
int resources_load(const char *file_name)
{
    char *name = file_name_or_default(file_name);
    if (name == nullptr) {
        return -1;
    }
    FILE *f = util_fopen_regular(name, "r");
    if (f == nullptr) {
        // A missing file is not logged as an error, though the caller still gets -1.
        if (errno != ENOENT) {
            log_error(LOG_DEFAULT, "Cannot read configuration file `%s': %s.", name,
                      std::strerror(errno));
        }
        std::free(name);
        return -1;
    }
    log_message(LOG_DEFAULT, "Reading configuration file `%s'.", name);

    std::string raw;
    int line_num = 0;
    bool found = false;
    while (read_raw_line(f, raw)) {
        line_num++;
        if (is_own_header(trimmed(raw))) {
            found = true;
            break;
        }
    }
    if (!found) {
        std::fclose(f);
        std::free(name);
        return -3;
    }

    int first_faulty_line = 0;
    for (;;) {
        line_num++;
        int result = resources_read_item_from_file(f);
        if (result == 0) {
            break;
        }
        if (result == -1) {
            log_error(LOG_DEFAULT, "%s: Invalid resource specification at line %d.", name,
                      line_num);
            if (first_faulty_line == 0) {
                first_faulty_line = line_num;
            }
        } else if (result == -2) {
            // An unknown name only warns; it neither makes the load fail nor blocks a later save.
            log_warning(LOG_DEFAULT, "%s: Unknown resource specification at line %d.", name,
                        line_num);
        }
    }
    std::string path = canonical_name(name);
    struct stat st;
    // fstat on the open stream describes the very file that was read, even if another has taken
    // its name since.
    if (first_faulty_line != 0 && fstat(fileno(f), &st) == 0) {
        refused.set = true;
        refused.path = path;
        refused.dev = st.st_dev;
        refused.ino = st.st_ino;
        refused.size = st.st_size;
        refused.mtime = st.st_mtim;
        refused.line = first_faulty_line;
    } else if (first_faulty_line == 0 && refused.set && refused.path == path) {
        refused = refused_file_t{};
    }
    std::fclose(f);
    std::free(name);
    return first_faulty_line != 0 ? -2 : 0;
}

// Returns 0, -3 when the old file can't be read, is refused or can't be backed up, and -4 when the
// new one can't be written.
int resources_save(const char *file_name)
{
    if (registry.machine_name == nullptr) {
        return -4;
    }
    char *name = file_name != nullptr ? stralloc(file_name)
                                      : sysdep_default_save_resource_file_name();
    if (name == nullptr) {
        return -4;
    }
    log_message(LOG_DEFAULT, "Writing configuration file `%s'.", name);
    int result = save_file(name);
    std::free(name);
    return result;
}

// An integer setting that holds 0 looks the same as an unknown or string one; resources_get_value
// tells them apart.
int resources_get_int(const char *name)
{
    resource_t *r = lookup(name);
    if (r == nullptr || r->type != RES_INTEGER) {
        return 0;
    }
    return *static_cast<int *>(r->value_ptr);
}

// Null may also be the setting's current value. The pointer is the component's own and is not to
// be freed.
const char *resources_get_string(const char *name)
{
    resource_t *r = lookup(name);
    if (r == nullptr || r->type != RES_STRING) {
        return nullptr;
    }
    return *static_cast<char **>(r->value_ptr);
}

// Also the first step of resources_init. Frees just what the registry allocated; the components'
// variables keep their values.
void resources_reset_for_tests()
{
    std::free(registry.machine_name);
    std::free(registry.resources);
    registry = registry_t{};
    refused = refused_file_t{};
}
