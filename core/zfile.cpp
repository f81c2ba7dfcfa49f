#include "core/zfile.h"
#include "core/zfile_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "frontend/sysdep.h"

namespace {

struct zfile_entry_t {
    char *tmp_name;   // the temporary plain copy; null for a plain file
    char *orig_name;  // canonical name of the file asked for
    int write_mode;
    FILE *stream;
    int unused;  // always 0
    int type;
    zfile_entry_t *prev;
    zfile_entry_t *next;
    int close_action;
    char *request;
};

// How an extract command takes member names.
enum class zfile_member_names_t {
    brackets,  // shell-like patterns: '*', '?' and '[' are quoted as "[*]", "[?]", "[[]"
    literal,   // '*' and '?' are wildcards that cannot be quoted: such members are skipped
};

struct zfile_archiver_t {
    const char *program;
    const char *list_option;
    const char *extract_option;
    const char *extension;
    // Text on the line before the first separator line of dashes; the member
    // names start under the last run of dashes of that separator.
    const char *column_header;
    const char *end_of_options;  // put before the archive name, or null
    zfile_member_names_t member_names;
    // Checks the member before it is extracted (for an archiver whose
    // extraction does not report damage in its exit code), or null.
    const char *test_option;
};

constexpr zfile_archiver_t zfile_archivers[] = {
    {"unzip", "-l", "-p", ".zip", "Name", "--", zfile_member_names_t::brackets, nullptr},
    // lhasa: "pq" writes the member data without framing lines, and ends with
    // 0 after a short or damaged member, which "tq" reports
    {"lha", "l", "pq", ".lzh", "NAME", nullptr, zfile_member_names_t::literal, "tq"},
};

constexpr const char *zfile_image_extensions[] = {
    ".d64", ".d71", ".d80", ".d81", ".d82", ".g64", ".g41",
    ".x64", ".dsk", ".t64", ".p00", ".prg", ".lnx", ".tap",
};

// Result of a detector: not this kind of file, or this kind but unusable.
constexpr int ZFILE_NOT_APPLICABLE = 0;
constexpr int ZFILE_FAILED = -1;

bool zfile_initialized = false;
bool zfile_exit_handler_registered = false;
log_t zfile_log_handle = LOG_ERR;

// Opened at the first message, not at the first file: files opened while the
// command line is read (a cartridge) must not keep the log file from opening.
log_t zfile_log()
{
    if (zfile_log_handle == LOG_ERR) {
        zfile_log_handle = log_open("ZFile");
    }
    return zfile_log_handle;
}
zfile_entry_t *zfile_list = nullptr;

bool zfile_ends_with(const std::string &text, const char *suffix, bool ignore_case)
{
    size_t n = std::strlen(suffix);
    if (text.size() < n) {
        return false;
    }
    const char *tail = text.c_str() + text.size() - n;
    return ignore_case ? strcasecmp(tail, suffix) == 0 : std::strcmp(tail, suffix) == 0;
}

std::string zfile_base_name(const std::string &name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A file name as an argument of an external program: never taken for an option.
std::string zfile_path_arg(const char *name)
{
    return name[0] == '-' ? std::string("./") + name : std::string(name);
}

int zfile_run(const char *program, const std::vector<std::string> &args, const char *out_name)
{
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return sysdep_spawn(program, argv.data(), out_name, nullptr);
}

// A new, empty temporary file that nobody else can have created.
char *zfile_new_tmpfile()
{
    char *name = nullptr;
    int fd = sysdep_create_tmpfile(&name);
    if (fd < 0) {
        return nullptr;
    }
    close(fd);
    return name;
}

void zfile_unlink(const char *name)
{
    if (unlink(name) != 0) {
        log_error(zfile_log(), "Cannot unlink `%s': %s", name, std::strerror(errno));
    }
}

void zfile_drop_tmpfile(char **name)
{
    if (*name) {
        unlink(*name);
        std::free(*name);
        *name = nullptr;
    }
}

// Runs program with its standard output into a new temporary file: 1 and the
// file's name; 0 when the program could not be run; ZFILE_FAILED when it ran
// and failed, or, with must_have_data, wrote nothing.
int zfile_run_into_tmpfile(const char *program, const std::vector<std::string> &args,
                           char **tmp_name, bool must_have_data = false)
{
    char *name = zfile_new_tmpfile();
    if (!name) {
        return 0;
    }
    int rc = zfile_run(program, args, name);
    struct stat info;
    if (rc == 0 && must_have_data && (stat(name, &info) != 0 || info.st_size == 0)) {
        rc = 1;
    }
    if (rc != 0) {
        zfile_drop_tmpfile(&name);
        return rc < 0 ? 0 : ZFILE_FAILED;
    }
    *tmp_name = name;
    return 1;
}

// Reads one whole line without its line end; false at the end of the file.
bool zfile_read_line(FILE *stream, std::string &line)
{
    line.clear();
    int c;
    while ((c = std::getc(stream)) != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return c != EOF || !line.empty();
}

bool zfile_is_separator_line(const std::string &line)
{
    return !line.empty() && line[0] == '-' &&
           line.find_first_not_of("- ") == std::string::npos;
}

size_t zfile_last_dash_run(const std::string &line)
{
    size_t end = line.find_last_of('-');
    size_t before = line.find_last_not_of('-', end);
    return before == std::string::npos ? 0 : before + 1;
}

// Looks for an image or the first part of a zipcode set in the text of a
// listing line from the name column on. Text after the name (another column)
// is dropped by trying shorter prefixes that end before a blank.
bool zfile_find_member(const std::string &text, std::string &member, bool &zipcode)
{
    if (text.size() > 2 && text[0] >= '1' && text[0] <= '4' && text[1] == '!') {
        member = text;
        zipcode = true;
        return true;
    }
    for (size_t len = text.size(); len > 0; len--) {
        if (len < text.size() && text[len] != ' ' && text[len] != '\t') {
            continue;
        }
        std::string prefix = text.substr(0, len);
        for (const char *extension : zfile_image_extensions) {
            if (zfile_ends_with(prefix, extension, true)) {
                member = prefix;
                zipcode = false;
                return true;
            }
        }
    }
    return false;
}

std::string zfile_member_arg(const zfile_archiver_t &archiver, const std::string &member)
{
    if (archiver.member_names != zfile_member_names_t::brackets) {
        return member;
    }
    std::string arg;
    for (char c : member) {
        // "[-]" keeps a leading dash from being read as an option
        if (c == '*' || c == '?' || c == '[' || (c == '-' && arg.empty())) {
            arg += '[';
            arg += c;
            arg += ']';
        } else {
            arg += c;
        }
    }
    return arg;
}

std::vector<std::string> zfile_archiver_args(const zfile_archiver_t &archiver, const char *option,
                                             const char *name)
{
    std::vector<std::string> args{option};
    if (archiver.end_of_options) {
        args.emplace_back(archiver.end_of_options);
    }
    args.push_back(zfile_path_arg(name));
    return args;
}

// Reads the listing and finds the member to extract; members counts the
// member lines seen.
bool zfile_scan_listing(const zfile_archiver_t &archiver, FILE *listing, std::string &member,
                        bool &zipcode, int &members)
{
    std::string line;
    std::string previous;
    size_t column = std::string::npos;
    while (zfile_read_line(listing, line)) {
        if (column == std::string::npos) {
            if (zfile_is_separator_line(line) &&
                previous.find(archiver.column_header) != std::string::npos) {
                column = zfile_last_dash_run(line);
            }
            previous = line;
            continue;
        }
        if (zfile_is_separator_line(line)) {
            break;  // end of the member lines
        }
        members++;
        if (line.size() <= column) {
            continue;
        }
        if (!zfile_find_member(line.substr(column), member, zipcode)) {
            continue;
        }
        if (archiver.member_names == zfile_member_names_t::literal &&
            member.find_first_of("*?") != std::string::npos) {
            log_message(zfile_log(), "Archive member `%s' cannot be named to %s, skipped.",
                        member.c_str(), archiver.program);
            continue;
        }
        return true;
    }
    return false;
}

// Runs the archiver's test command on one member when it has one: false
// when the member is damaged.
bool zfile_member_tested(const zfile_archiver_t &archiver, const char *name,
                         const std::string &member_arg)
{
    if (!archiver.test_option) {
        return true;
    }
    std::vector<std::string> args = zfile_archiver_args(archiver, archiver.test_option, name);
    args.push_back(member_arg);
    return zfile_run(archiver.program, args, "/dev/null") == 0;
}

// The four parts of a zipcode set in an archive are extracted one by one (an
// archiver writes the members it is given in archive order, not in the order
// asked for) and turned into a disk image.
int zfile_extract_zipcode_parts(const zfile_archiver_t &archiver, const char *name,
                                const std::string &member, char **tmp_name)
{
    char *dir = sysdep_tmpnam();
    if (!dir) {
        return 0;
    }
    if (mkdir(dir, 0700) != 0) {
        std::free(dir);
        return 0;
    }
    std::vector<std::string> parts;
    bool ok = true;
    for (char digit = '1'; ok && digit <= '4'; digit++) {
        std::string part_member = member;
        part_member[0] = digit;
        std::string part = std::string(dir) + "/" + digit + "!z";
        parts.push_back(part);
        std::string member_arg = zfile_member_arg(archiver, part_member);
        std::vector<std::string> args =
            zfile_archiver_args(archiver, archiver.extract_option, name);
        args.push_back(member_arg);
        ok = zfile_member_tested(archiver, name, member_arg) &&
             zfile_run(archiver.program, args, part.c_str()) == 0;
    }
    int result = 0;
    if (ok) {
        char *image = zfile_new_tmpfile();
        if (image) {
            if (zfile_run("kalvo", {"-zcreate", image, parts[0]}, nullptr) == 0) {
                *tmp_name = image;
                result = 1;
            } else {
                zfile_drop_tmpfile(&image);
            }
        }
    }
    for (const std::string &part : parts) {
        unlink(part.c_str());
    }
    rmdir(dir);
    std::free(dir);
    return result;
}

int zfile_try_uncompress_archive(const char *name, char **tmp_name, int test_mode,
                                 const zfile_archiver_t &archiver)
{
    std::string text(name);
    if (text.size() <= std::strlen(archiver.extension) ||
        !zfile_ends_with(text, archiver.extension, true)) {
        return ZFILE_NOT_APPLICABLE;
    }
    char *listing_name = nullptr;
    int listed = zfile_run_into_tmpfile(
        archiver.program, zfile_archiver_args(archiver, archiver.list_option, name), &listing_name);
    if (listed != 1) {
        return listed;
    }
    std::string member;
    bool zipcode = false;
    bool found = false;
    int members = 0;
    if (FILE *listing = std::fopen(listing_name, "r")) {
        found = zfile_scan_listing(archiver, listing, member, zipcode, members);
        std::fclose(listing);
    }
    zfile_drop_tmpfile(&listing_name);
    if (members == 0) {
        return ZFILE_FAILED;  // empty, or not an archive at all
    }
    if (!found) {
        return ZFILE_NOT_APPLICABLE;
    }
    if (test_mode) {
        return 1;
    }
    if (zipcode) {
        return zfile_extract_zipcode_parts(archiver, name, member, tmp_name) ? 1 : ZFILE_FAILED;
    }
    std::string member_arg = zfile_member_arg(archiver, member);
    if (!zfile_member_tested(archiver, name, member_arg)) {
        return ZFILE_FAILED;
    }
    std::vector<std::string> args = zfile_archiver_args(archiver, archiver.extract_option, name);
    args.push_back(member_arg);
    return zfile_run_into_tmpfile(archiver.program, args, tmp_name) == 1 ? 1 : ZFILE_FAILED;
}

// One sector record of a zipcode file: 0 ok, 1 faulty.
int zfile_read_zipcode_sector(FILE *stream, int track, int *sector)
{
    int track_byte = std::getc(stream);
    int sector_byte = std::getc(stream);
    if (sector_byte == EOF || (track_byte & 0x3f) != track) {
        return 1;
    }
    *sector = sector_byte;
    if (track_byte & 0x80) {
        int length = std::getc(stream);
        int marker = std::getc(stream);
        if (marker == EOF) {
            return 1;
        }
        int produced = 0;
        for (int used = 0; used < length;) {
            int c = std::getc(stream);
            if (c == EOF) {
                return 1;
            }
            if (c == marker) {
                int count = std::getc(stream);
                if (std::getc(stream) == EOF || used + 3 > length) {
                    return 1;
                }
                produced += count;
                used += 3;
            } else {
                produced++;
                used++;
            }
            if (produced > 256) {
                return 1;
            }
        }
    } else if (track_byte & 0x40) {
        if (std::getc(stream) == EOF) {
            return 1;
        }
    } else {
        unsigned char data[256];
        if (std::fread(data, 1, sizeof data, stream) != sizeof data) {
            return 1;
        }
    }
    return 0;
}

int zfile_try_create_from_zipcode(const char *name, char **tmp_name, int test_mode)
{
    std::string base = zfile_base_name(name);
    if (base.size() < 3 || base[1] != '!') {
        return 0;
    }
    FILE *stream = std::fopen(name, "rb");
    if (!stream) {
        return 0;
    }
    bool ok = std::fseek(stream, 4, SEEK_SET) == 0;
    bool seen[21] = {};
    for (int count = 0; ok && count < 20; count++) {
        int sector = -1;
        ok = zfile_read_zipcode_sector(stream, 1, &sector) == 0 && sector >= 0 && sector <= 20 &&
             !seen[sector];
        if (ok) {
            seen[sector] = true;
        }
    }
    std::fclose(stream);
    if (!ok) {
        return 0;
    }
    if (test_mode) {
        return 1;
    }
    char *image = zfile_new_tmpfile();
    if (!image) {
        return 0;
    }
    if (zfile_run("kalvo", {"-zcreate", image, zfile_path_arg(name)}, nullptr) != 0) {
        zfile_drop_tmpfile(&image);
        return 0;
    }
    *tmp_name = image;
    return 1;
}

int zfile_try_uncompress_lynx(const char *name, char **tmp_name, int test_mode)
{
    FILE *stream = std::fopen(name, "rb");
    if (!stream) {
        return 0;
    }
    bool ok = std::getc(stream) == 0x01 && std::getc(stream) == 0x08;
    for (int zeros = 0; ok && zeros < 3;) {
        int c = std::getc(stream);
        ok = c != EOF;
        zeros = c == 0 ? zeros + 1 : 0;
    }
    ok = ok && std::getc(stream) == 0x0d;
    std::string count;
    while (ok) {
        int c = std::getc(stream);
        if (c == 0x0d) {
            break;
        }
        ok = c != EOF && count.size() < 254;
        count.push_back(static_cast<char>(c));
    }
    std::fclose(stream);
    // The field reads like " 1  *LYNX BY CBMCONVERT 2.0*": the number comes first.
    if (!ok || std::atoi(count.c_str()) == 0) {
        return 0;
    }
    if (test_mode) {
        return 1;
    }
    char *image = zfile_new_tmpfile();
    if (!image) {
        return 0;
    }
    if (zfile_run("kalvo",
                  {"-format", "lynximage,00", "x64", image, "-unlynx", zfile_path_arg(name)},
                  nullptr) != 0) {
        zfile_drop_tmpfile(&image);
        return 0;
    }
    *tmp_name = image;
    return 1;
}

// The type of name, ZFILE_TYPE_PLAIN when none applies, or ZFILE_FAILED
// for a packed file that cannot be unpacked.
int zfile_try_uncompress(const char *name, char **tmp_name, int test_mode)
{
    for (const zfile_archiver_t &archiver : zfile_archivers) {
        int result = zfile_try_uncompress_archive(name, tmp_name, test_mode, archiver);
        if (result != ZFILE_NOT_APPLICABLE) {
            return result == ZFILE_FAILED ? ZFILE_FAILED : ZFILE_TYPE_ARCHIVE;
        }
    }
    std::string text(name);
    size_t len = text.size();
    bool gzip_name = (len >= 4 && zfile_ends_with(text, ".gz", true)) ||
                     (len >= 3 && zfile_ends_with(text, ".z", true)) ||
                     (len >= 4 && (text[len - 1] == 'z' || text[len - 1] == 'Z') &&
                      text[len - 4] == '.');
    if (gzip_name) {
        int result = zfile_run_into_tmpfile("gzip", {"-cd", zfile_path_arg(name)}, tmp_name, true);
        if (result != ZFILE_NOT_APPLICABLE) {
            return result == ZFILE_FAILED ? ZFILE_FAILED : ZFILE_TYPE_GZIP;
        }
    }
    if (len >= 5 && zfile_ends_with(text, ".bz2", true)) {
        int result =
            zfile_run_into_tmpfile("bzip2", {"-cd", zfile_path_arg(name)}, tmp_name, true);
        if (result != ZFILE_NOT_APPLICABLE) {
            return result == ZFILE_FAILED ? ZFILE_FAILED : ZFILE_TYPE_BZIP2;
        }
    }
    if (zfile_try_create_from_zipcode(name, tmp_name, test_mode)) {
        return ZFILE_TYPE_ZIPCODE;
    }
    if (zfile_try_uncompress_lynx(name, tmp_name, test_mode)) {
        return ZFILE_TYPE_LYNX;
    }
    if (len >= 4 && zfile_ends_with(text, ".tzx", true) &&
        zfile_run_into_tmpfile("64tzxtap", {zfile_path_arg(name)}, tmp_name) == 1) {
        return ZFILE_TYPE_TZX;
    }
    return ZFILE_TYPE_PLAIN;
}

// A backup name beside name that is reserved for us: an existing file of
// that name, whoever made it, is never replaced.
char *zfile_reserve_backup_name(const char *name)
{
    char *base = sysdep_make_backup_filename(name);
    if (!base) {
        return nullptr;
    }
    char *result = nullptr;
    for (int i = 0; i < 1000 && !result; i++) {
        std::string candidate = i == 0 ? std::string(base) : std::string(base) + "." +
                                                                 std::to_string(i);
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd >= 0) {
            close(fd);
            result = stralloc(candidate.c_str());
        } else if (errno != EEXIST) {
            break;
        }
    }
    std::free(base);
    return result;
}

int zfile_compress(const char *src, const char *dest, int type)
{
    const char *program = nullptr;
    switch (type) {
    case ZFILE_TYPE_GZIP:
        program = "gzip";
        break;
    case ZFILE_TYPE_BZIP2:
        program = "bzip2";
        break;
    case ZFILE_TYPE_ARCHIVE:
        log_error(zfile_log(), "compress: trying to compress archive-file.");
        return -1;
    case ZFILE_TYPE_ZIPCODE:
        log_error(zfile_log(), "compress: trying to compress zipcode-file.");
        return -1;
    case ZFILE_TYPE_LYNX:
        log_error(zfile_log(), "compress: trying to compress lynx-file.");
        return -1;
    case ZFILE_TYPE_TZX:
        log_error(zfile_log(), "compress: trying to compress tzx-file.");
        return -1;
    default:
        log_error(zfile_log(), "compress: unknown compression type");
        return -1;
    }

    struct stat info;
    bool exists = stat(dest, &info) == 0;
    if (exists ? access(dest, W_OK) != 0 : errno != ENOENT) {
        return -1;
    }
    char *backup = nullptr;
    if (exists) {
        backup = zfile_reserve_backup_name(dest);
        if (!backup || rename(dest, backup) != 0) {
            if (backup) {
                unlink(backup);
                std::free(backup);
            }
            log_error(zfile_log(), "Could not make pre-compression backup.");
            return -1;
        }
    }

    if (zfile_run(program, {"-c", zfile_path_arg(src)}, dest) != 0) {
        if (!backup) {
            unlink(dest);
        } else if (rename(backup, dest) != 0) {
            log_error(zfile_log(), "Could not restore backup file after failed compression.");
        }
        std::free(backup);
        return -1;
    }
    if (exists) {
        chmod(dest, info.st_mode & 07777);
    }
    if (backup && unlink(backup) != 0) {
        log_error(zfile_log(), "Warning: could not remove backup file.");
    }
    std::free(backup);
    return 0;
}

// Copies src to a new file dest (never replacing one); false on any failure.
bool zfile_copy_to_new_file(const char *src, const char *dest)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    ssize_t n;
    while (ok && (n = read(in, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                ok = errno == EINTR;
            } else {
                done += w;
            }
        }
    }
    ok = close(out) == 0 && ok;
    close(in);
    if (!ok) {
        unlink(dest);
    }
    return ok;
}

// The temporary copies live in a directory that goes at exit: moves the copy
// to a new name beside the packed file, or else beside that directory. The
// new name, or null when neither place takes it.
char *zfile_rescue_copy(const char *tmp_name, const char *orig_name)
{
    std::string tmp_dir(tmp_name);
    tmp_dir.erase(tmp_dir.rfind('/'));
    size_t slash = tmp_dir.rfind('/');
    std::string bases[2] = {std::string(orig_name) + ".unpacked",
                            (slash == std::string::npos ? std::string(".") : tmp_dir.substr(0, slash)) +
                                "/" + zfile_base_name(orig_name) + ".unpacked"};
    for (const std::string &base : bases) {
        for (int i = 0; i < 100; i++) {
            std::string candidate = i == 0 ? base : base + "." + std::to_string(i);
            if (zfile_copy_to_new_file(tmp_name, candidate.c_str())) {
                unlink(tmp_name);
                return stralloc(candidate.c_str());
            }
            if (errno != EEXIST) {
                break;
            }
        }
    }
    return nullptr;
}

bool zfile_repacked_on_close(const zfile_entry_t *entry)
{
    return entry->tmp_name && entry->write_mode &&
           (entry->type == ZFILE_TYPE_GZIP || entry->type == ZFILE_TYPE_BZIP2);
}

// At exit, copies that were only read are removed; a copy opened for writing
// is left to zfile_fclose, which packs it again (readers may still close
// their files from later exit handlers).
void zfile_exit_handler()
{
    for (zfile_entry_t *entry = zfile_list; entry; entry = entry->next) {
        if (entry->tmp_name && !zfile_repacked_on_close(entry)) {
            unlink(entry->tmp_name);
            std::free(entry->tmp_name);
            entry->tmp_name = nullptr;
        }
    }
}

void zfile_init()
{
    if (zfile_initialized) {
        return;
    }
    zfile_list = nullptr;
    zfile_initialized = true;
    if (!zfile_exit_handler_registered) {
        std::atexit(zfile_exit_handler);
        zfile_exit_handler_registered = true;
    }
}

void zfile_list_add(char *tmp_name, const char *orig_name, int type, int write_mode, FILE *stream)
{
    auto *entry = static_cast<zfile_entry_t *>(xcalloc(1, sizeof(zfile_entry_t)));
    entry->tmp_name = tmp_name;
    sysdep_expand_path(&entry->orig_name, orig_name);
    entry->write_mode = write_mode;
    entry->stream = stream;
    entry->type = type;
    entry->close_action = ZFILE_KEEP;
    entry->next = zfile_list;
    if (zfile_list) {
        zfile_list->prev = entry;
    }
    zfile_list = entry;
}

void zfile_list_remove(zfile_entry_t *entry)
{
    if (entry->prev) {
        entry->prev->next = entry->next;
    } else {
        zfile_list = entry->next;
    }
    if (entry->next) {
        entry->next->prev = entry->prev;
    }
    std::free(entry->tmp_name);
    std::free(entry->orig_name);
    std::free(entry->request);
    std::free(entry);
}

}  // namespace

FILE *zfile_fopen(const char *name, const char *mode)
{
    if (!name || !mode || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    zfile_init();

    // Appending changes the file as much as writing does.
    int write_mode = std::strpbrk(mode, "wa+") != nullptr;
    if (write_mode && access(name, W_OK) != 0) {
        return nullptr;
    }

    char *tmp_name = nullptr;
    int type = zfile_try_uncompress(name, &tmp_name, write_mode);
    if (type == ZFILE_FAILED) {
        log_error(zfile_log(), "Cannot unpack `%s': damaged or empty.", name);
        errno = EINVAL;
        return nullptr;
    }
    if (type == ZFILE_TYPE_PLAIN) {
        FILE *stream = std::fopen(name, mode);
        if (stream) {
            zfile_list_add(nullptr, name, type, write_mode, stream);
        }
        return stream;
    }
    if (!tmp_name) {
        // recognised only: archives, zipcode sets and Lynx files are not written back
        errno = EACCES;
        return nullptr;
    }
    FILE *stream = std::fopen(tmp_name, mode);
    if (!stream) {
        int error = errno;
        zfile_drop_tmpfile(&tmp_name);
        errno = error;
        return nullptr;
    }
    zfile_list_add(tmp_name, name, type, write_mode, stream);
    return stream;
}

int zfile_fclose(FILE *stream)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    zfile_entry_t *entry = zfile_list;
    while (entry && entry->stream != stream) {
        entry = entry->next;
    }
    if (!entry) {
        return std::fclose(stream) == 0 ? 0 : -1;
    }

    int result = 0;
    bool closed = std::fclose(stream) == 0;
    entry->stream = nullptr;
    if (!closed) {
        result = -1;
    }
    if (entry->tmp_name) {
        bool keep = false;
        if (zfile_repacked_on_close(entry)) {
            // A copy whose last writes failed must not replace the packed file.
            if (!closed || zfile_compress(entry->tmp_name, entry->orig_name, entry->type) != 0) {
                char *kept = zfile_rescue_copy(entry->tmp_name, entry->orig_name);
                if (kept) {
                    log_error(zfile_log(), "Could not pack `%s' again; its contents stay in `%s'.",
                              entry->orig_name, kept);
                    std::free(kept);
                } else {
                    log_error(zfile_log(),
                              "Could not pack `%s' again; its contents stay in `%s' until the "
                              "program ends.",
                              entry->orig_name, entry->tmp_name);
                    keep = true;
                }
                result = -1;
            }
        }
        if (!keep) {
            zfile_unlink(entry->tmp_name);
        }
    }
    if (entry->close_action == ZFILE_DEL || entry->close_action == ZFILE_REQUEST) {
        zfile_unlink(entry->orig_name);
    }
    zfile_list_remove(entry);
    return result;
}

int zfile_keeps_writes(FILE *stream)
{
    zfile_entry_t *entry = zfile_initialized ? zfile_list : nullptr;
    while (entry && entry->stream != stream) {
        entry = entry->next;
    }
    if (!entry || !entry->tmp_name) {
        return 1;
    }
    return zfile_repacked_on_close(entry) ? 1 : 0;
}

int zfile_close_action(const char *name, int action, const char *request)
{
    if (!zfile_initialized || !name) {
        return -1;
    }
    char *full_name = nullptr;
    sysdep_expand_path(&full_name, name);
    zfile_entry_t *entry = zfile_list;
    while (entry && std::strcmp(entry->orig_name, full_name) != 0) {
        entry = entry->next;
    }
    std::free(full_name);
    if (!entry) {
        return -1;
    }
    entry->close_action = action;
    std::free(entry->request);
    entry->request = request ? stralloc(request) : nullptr;
    return 0;
}

void zfile_shutdown()
{
    while (zfile_list) {
        zfile_fclose(zfile_list->stream);
    }
}

void zfile_reset_for_tests()
{
    while (zfile_list) {
        zfile_entry_t *entry = zfile_list;
        if (entry->stream) {
            std::fclose(entry->stream);
        }
        if (entry->tmp_name) {
            unlink(entry->tmp_name);
        }
        zfile_list_remove(entry);
    }
    zfile_initialized = false;
    zfile_log_handle = LOG_ERR;
}

bool zfile_scan_listing_for_tests(int archiver, FILE *listing, std::string *member,
                                  bool *zipcode, int *members)
{
    return zfile_scan_listing(zfile_archivers[archiver], listing, *member, *zipcode, *members);
}

int zfile_detect_for_tests(const char *name)
{
    if (zfile_try_create_from_zipcode(name, nullptr, 1)) {
        return ZFILE_TYPE_ZIPCODE;
    }
    if (zfile_try_uncompress_lynx(name, nullptr, 1)) {
        return ZFILE_TYPE_LYNX;
    }
    return ZFILE_TYPE_PLAIN;
}
