// The host-directory drive: files of a PC directory as a disk unit, P00
// files, listings and a few DOS commands.

#include "peripherals/disk/fsdevice.h"
#include "peripherals/disk/fsdevice_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/charset.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/util.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_command.h"
#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_iec.h"
#include "peripherals/serial/serial.h"

namespace {

// The data byte that fsdevice_read hands out together with SERIAL_EOF; it is not part of the file,
// listing or status.
constexpr BYTE end_byte = 0xc7;
// The command buffer takes this many bytes; one more is refused with CBMDOS_IPE_LONG_LINE.
constexpr int command_max = 1023;
constexpr int status_ok = CBMDOS_IPE_OK;
constexpr int status_version = CBMDOS_IPE_DOS_VERSION;
constexpr int status_bad_dir = 80;
constexpr int status_denied = 81;
constexpr const char *version_text = "ZEKO FS DRIVER V2.0";
// The order must match type_names: p00_check_name returns a position in this string, and
// entry_line uses that number to pick the name. For example, 'P' is at position 2, and so is
// "PRG".
constexpr char type_letters[] = "DSPUR";
constexpr const char *type_names[] = {"DEL", "SEQ", "PRG", "USR", "REL"};

// Host calls the tests can make fail.
enum host_op_t { OP_OPEN, OP_WRITE, OP_CLOSE, OP_MKDIR, OP_RMDIR, OP_UNLINK, OP_RENAME, OP_OPENDIR,
                 OP_COUNT };
constexpr const char *op_names[OP_COUNT] = {"open",   "write",  "close",  "mkdir",
                                            "rmdir",  "unlink", "rename", "opendir"};
// One errno value per host_op_t; 0 lets the real call run. A set value stays in force for every
// later call of that kind until it is changed.
int injected_error[OP_COUNT];

// True (errno set) when the call is to fail.
bool host_refuses(host_op_t op)
{
    if (injected_error[op] != 0) {
        errno = injected_error[op];
        return true;
    }
    return false;
}

// The default values are the closed state, and close_channel assigns them to free a channel. A
// file channel uses fd; a listing leaves fd null and works from the fields under "Listing".
struct fs_channel_t {
    bool in_use = false;
    FILE *fd = nullptr;
    int mode = FSDEVICE_MODE_READ;
    int file_type = FT_PRG;
    bool failed = false;   // a write went wrong: the new file goes at close
    std::string new_path;  // the file this channel created
    // Listing.
    std::string dir_path;
    // Names are collected once, when the listing is opened, but each entry is examined only when
    // its line is built. An entry deleted in between is left out of the listing.
    std::vector<std::string> entries;
    size_t next_entry = 0;
    std::string pattern;  // PETSCII, after the last '/'
    // The line being sent. The header takes 31 bytes and an entry 32, so both fit.
    BYTE line[64] = {};
    int line_length = 0;
    int line_pos = 0;
    bool last_line = false;
    WORD next_addr = 0;
};

// State of one unit. Command bytes gather in command until fsdevice_flush runs them, and the
// answer waits in status_text, where status_pos marks the next byte to read. The text is counted
// by status_length, since a memory read can fill it with binary data.
struct fs_unit_t {
    fs_channel_t channels[16];
    int status = status_ok;
    BYTE status_text[160] = {};
    int status_length = 0;
    int status_pos = 0;
    BYTE command[command_max] = {};
    int command_length = 0;
    std::string cwd;  // relative to the unit's directory, "" at the top
};

// This array and the settings below are indexed by unit minus 8.
fs_unit_t units[4];
int convert_p00[4];
int save_p00[4];
int hide_cbm[4];
char *dir_setting[4];

bool valid_unit(unsigned int unit)
{
    return unit >= 8 && unit <= 11;
}

// Gives null for a unit outside 8 to 11; the device entry points turn that into
// SERIAL_DEVICE_NOT_PRESENT.
fs_unit_t *unit_of(const vdrive_t *vdrive)
{
    if (vdrive == nullptr || vdrive->unit < 8 || vdrive->unit > 11) {
        return nullptr;
    }
    return &units[vdrive->unit - 8];
}

// The status; a code other than 0 waits while another error stands.
void set_status(fs_unit_t &u, int code)
{
    // The first error is the one the program gets to read. The version message does not count as
    // an error and may be replaced, and status_ok always passes, which is how a standing error is
    // cleared.
    if (code != status_ok && u.status != status_ok && u.status != status_version) {
        return;
    }
    u.status = code;
    const char *text = code == status_version ? version_text : vdrive_command_errortext(code);
    int n = std::snprintf(reinterpret_cast<char *>(u.status_text), sizeof u.status_text,
                          "%02d,%s,00,00\r", code, text);
    // snprintf returns the length the full text would have had, so a cut text is limited to the
    // 159 characters really stored.
    u.status_length = std::min(n, static_cast<int>(sizeof u.status_text) - 1);
    u.status_pos = 0;
    if (code != status_ok && code != status_version) {
        log_message(LOG_DEFAULT, "Fsdevice: ERR = %02d, %s", code, text);
    }
}

// Records the error and gives the result code 2, so that a caller can refuse an open or a write in
// one return statement.
int refuse(fs_unit_t &u, int code)
{
    set_status(u, code);
    return 2;
}

// ---- Host paths, confined to the unit's directory ----

std::string real_path(const std::string &path)
{
    // realpath follows symbolic links and removes ".." parts, and it fails for a path that does
    // not exist. Its result is a heap string that must be freed.
    char *r = realpath(path.c_str(), nullptr);
    if (r == nullptr) {
        return "";
    }
    std::string s(r);
    std::free(r);
    return s;
}

bool inside(const std::string &top, const std::string &path)
{
    // The root needs its own test: its slash is already part of the prefix, so the check below
    // would look for a second one.
    if (top == "/") {
        return !path.empty() && path[0] == '/';
    }
    // A matching prefix is not enough: "/c64/disk2" starts with "/c64/disk" but lies outside it.
    // The prefix must be followed by a slash or be the whole path.
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

// The real path of the unit's directory, "" when it cannot be had.
std::string top_dir(unsigned int unit)
{
    // An unset or empty directory means the working directory of the process. The path is worked
    // out anew on each call, so a changed setting or link takes effect at once.
    const char *dir = dir_setting[unit - 8];
    return real_path(dir != nullptr && *dir != '\0' ? dir : ".");
}

// The unit's current directory (a real path inside top), "" when the
// directory cannot be had.
std::string current_dir(unsigned int unit, std::string *top_out = nullptr)
{
    const std::string top = top_dir(unit);
    if (top_out != nullptr) {
        *top_out = top;
    }
    fs_unit_t &u = units[unit - 8];
    if (top.empty() || u.cwd.empty()) {
        return top;
    }
    // The stored directory may have been removed or replaced by a link since the CD command, so it
    // is resolved and checked on every use. If it no longer lies inside top, the unit falls back
    // to its top directory.
    std::string cur = real_path(top + "/" + u.cwd);
    if (cur.empty() || !inside(top, cur)) {
        u.cwd.clear();
        return top;
    }
    return cur;
}

// The entries of a directory in name order, "." and ".." left out; 0 or
// the error number.
int list_dir(const std::string &dir, std::vector<std::string> *names)
{
    names->clear();
    if (host_refuses(OP_OPENDIR)) {
        return errno;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return errno;
    }
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            // The name is copied because readdir may reuse its buffer on the next call.
            names->push_back(e->d_name);
        }
    }
    closedir(d);
    // readdir promises no order. Sorting makes "the first match" the same file each time for every
    // search built on this list.
    std::sort(names->begin(), names->end());
    return 0;
}

// The host name of an entry: the name itself, else the first entry equal to
// it without regard to case.
bool find_host(const std::string &dir, const std::string &name, std::string *actual)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link with no target still counts as a taken
    // name. An exact match wins before any search without regard to case.
    if (lstat((dir + "/" + name).c_str(), &st) == 0) {
        *actual = name;
        return true;
    }
    std::vector<std::string> names;
    if (list_dir(dir, &names) != 0) {
        return false;
    }
    // With "GAME" and "Game" present, a search for "game" gives "GAME", since capitals sort first.
    for (const std::string &n : names) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            *actual = n;
            return true;
        }
    }
    return false;
}

// The path of an entry of dir that stays inside top (symlinks followed):
// 0, 62 when there is none, 33 when it leads outside or nowhere.
int resolve_entry(const std::string &top, const std::string &dir, const std::string &host_name,
                  std::string *path)
{
    // Here dir must already be a real path inside top, and host_name a single component. Then only
    // a symbolic link in the last place can lead elsewhere, and that is the case tested below.
    const std::string full = dir + "/" + host_name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    if (S_ISLNK(st.st_mode)) {
        const std::string target = real_path(full);
        if (target.empty() || !inside(top, target)) {
            return CBMDOS_IPE_BAD_NAME;
        }
        *path = target;
        return 0;
    }
    *path = full;
    return 0;
}

int locate(const std::string &top, const std::string &dir, const std::string &name,
           std::string *path, std::string *actual = nullptr)
{
    // Joins find_host and resolve_entry. The two results can differ: path may be the target of a
    // link, while actual is the name in the directory. Code that deletes or renames needs actual,
    // so that it acts on the link and not on its target.
    std::string host;
    if (!find_host(dir, name, &host)) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    if (actual != nullptr) {
        *actual = host;
    }
    return resolve_entry(top, dir, host, path);
}

// The host form of a C64 name; false for a name that could leave the
// directory or is no usable name (empty, NUL, '/', '\\', ".", "..",
// control characters).
bool host_name_of(const BYTE *name, unsigned int length, std::string *out)
{
    out->clear();
    for (unsigned int i = 0; i < length; i++) {
        if (name[i] == 0) {
            return false;
        }
        // The tests run on the converted character, since that is what reaches the host; a C64
        // byte that turns into a slash is caught too.
        const char c = static_cast<char>(charset_petscii_to_ascii_char(name[i], 0));
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) {
            return false;
        }
        *out += c;
    }
    return !out->empty() && *out != "." && *out != "..";
}

bool has_wildcard(const std::string &s)
{
    return s.find_first_of("*?") != std::string::npos;
}

// '*' ends the comparison, '?' takes any character; case does not count.
bool host_name_matches(const std::string &pattern, const std::string &name)
{
    size_t i = 0;
    for (; i < pattern.size(); i++) {
        if (pattern[i] == '*') {
            return true;
        }
        if (i >= name.size() ||
            (pattern[i] != '?' && std::tolower(static_cast<unsigned char>(pattern[i])) !=
                                      std::tolower(static_cast<unsigned char>(name[i])))) {
            return false;
        }
    }
    // Without a '*' both must end together: "ab?" matches "abc" but neither "ab" nor "abcd", while
    // "ab*" matches "ab" as well.
    return i == name.size();
}

// The name bytes of a P00 header up to 0 or $A0.
std::string header_name(const BYTE *name)
{
    std::string s;
    for (int i = 0; i < 16 && name[i] != 0 && name[i] != 0xa0; i++) {
        s += static_cast<char>(name[i]);
    }
    return s;
}

bool c64_name_matches(const BYTE *pattern, unsigned int length, const std::string &name)
{
    // The name is laid out like a directory entry, 16 bytes filled up with $A0, because
    // vdrive_dir_name_match compares a pattern with such a field.
    BYTE field[16];
    std::memset(field, 0xa0, sizeof field);
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), 16));
    return vdrive_dir_name_match(pattern, static_cast<int>(std::min(length, 16u)), field) != 0;
}

FILE *open_host(const std::string &path, int flags, const char *mode)
{
    if (host_refuses(OP_OPEN)) {
        return nullptr;
    }
    // The file is opened with open first, because the callers need flags such as O_NOFOLLOW that
    // standard fopen modes cannot express.
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        // No stream took over the descriptor, so it has to be closed here.
        close(fd);
    }
    return f;
}

// Renames without replacing an existing name; 0 or -1 (errno set).
int rename_no_replace(const std::string &from, const std::string &to)
{
    if (host_refuses(OP_RENAME)) {
        return -1;
    }
    // The kernel checks and renames in one step, so no file can appear under the new name between
    // a test and the rename.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These two errors mean that the call or its flag is not supported. Others, such as EEXIST,
    // are real answers and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without the flag: a link fails on an existing name.
    if (link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    // Until this call succeeds the file has both names. If it fails, -1 is returned and both
    // remain.
    return unlink(from.c_str());
}

int permission_or(int error, int other)
{
    return error == EACCES || error == EPERM ? status_denied : other;
}

// ---- P00 files ----

struct p00_match_t {
    // The name in the directory, used to delete or rename. The path below has links resolved and
    // is used to read or change the content.
    std::string host_name;
    std::string path;
    std::string c64_name;
    int type = 0;
};

// The first P00 of dir (name order) whose C64 name matches the pattern.
bool find_p00(const std::string &top, const std::string &dir, const BYTE *pattern,
              unsigned int length, p00_match_t *out)
{
    std::vector<std::string> names;
    if (list_dir(dir, &names) != 0) {
        return false;
    }
    for (const std::string &n : names) {
        // The extension is tested before the file is opened, so only names such as "GAME.P00" cost
        // a header read. A file with the right extension but no valid header is passed over.
        const int type = p00_check_name(n.c_str());
        std::string path;
        struct stat st;
        if (type < 0 || resolve_entry(top, dir, n, &path) != 0 || stat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;  // a pipe or device would block
        }
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        BYTE name[17];
        unsigned int reclen;
        const bool ok = p00_read_header(f, name, &reclen) == 0;
        std::fclose(f);
        if (ok && c64_name_matches(pattern, length, header_name(name))) {
            *out = {n, path, header_name(name), type};
            return true;
        }
    }
    return false;
}

// The first free host name base.Xnn in dir, "" when all 100 are taken.
std::string free_p00_name(const std::string &dir, const std::string &base, int type)
{
    for (int i = 0; i < 100; i++) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%c%02d", type_letters[type], i);
        std::string actual;
        // find_host ignores case, so "game.p00" also blocks "GAME.P00" and the next try is
        // "GAME.P01".
        if (!find_host(dir, base + ext, &actual)) {
            return base + ext;
        }
    }
    return "";
}

std::string p00_base(const BYTE *name, unsigned int length)
{
    // Eight characters and the final zero are the most fsdevice_convert_p00_name writes.
    char base[9];
    fsdevice_convert_p00_name(name, length, base);
    return base;
}

// Creates a new P00 for the C64 name with its header; the open file or null.
FILE *fsdevice_create_file_p00(const std::string &dir, const BYTE *name, unsigned int length,
                               int type, std::string *path)
{
    const std::string host = free_p00_name(dir, p00_base(name, length), type);
    if (host.empty()) {
        return nullptr;
    }
    *path = dir + "/" + host;
    // O_EXCL makes the open fail if someone took the name after the search, so an existing file is
    // not overwritten.
    FILE *f = open_host(*path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, "w+b");
    if (f == nullptr) {
        return nullptr;
    }
    // Unused name bytes stay zero, which is where header_name stops when it reads the name back.
    BYTE field[16] = {};
    std::memcpy(field, name, std::min(length, 16u));
    // The flush forces the header out now, so a full disk shows at open. On failure the new file
    // is removed again.
    if (p00_write_header(f, field, 0) != 0 || std::fflush(f) != 0) {
        std::fclose(f);
        unlink(path->c_str());
        return nullptr;
    }
    return f;
}

// ---- Channels ----

void close_channel(fs_channel_t &ch)
{
    // A caller that has closed the stream itself must set fd to null first, as fsdevice_close
    // does, or it would be closed twice.
    if (ch.fd != nullptr) {
        std::fclose(ch.fd);
    }
    ch = fs_channel_t{};
}

int type_of_name(int type, unsigned int sa)
{
    // Type 0 means that the name gave none. Secondary addresses 0 and 1 then stand for programs
    // and the others for sequential files.
    if (type != 0) {
        return type;
    }
    return sa < 2 ? FT_PRG : FT_SEQ;
}

// Listing lines.
void put_word(BYTE *p, unsigned int value)
{
    // Low byte first, the order the 6502 family uses.
    p[0] = static_cast<BYTE>(value & 0xff);
    p[1] = static_cast<BYTE>((value >> 8) & 0xff);
}

void finish_line(fs_channel_t &ch, BYTE *line, int length)
{
    // The link points at the next line.
    ch.next_addr = static_cast<WORD>(ch.next_addr + length);
    // The length counts the link's own two bytes. The header line starts at $0401 and has 29
    // bytes, so its link is $041E; the first entry, with 32 bytes, gets $043E.
    put_word(line, ch.next_addr);
}

void build_header(fs_channel_t &ch, const std::string &shown)
{
    BYTE *p = ch.line;
    // The load address comes before the first line and is not part of it, which is why the line
    // has 29 bytes and the buffer 31.
    put_word(p, 0x0401);
    BYTE *line = p + 2;
    put_word(line + 2, 0);
    // The reverse-on code, which makes the title appear in reverse as on a real drive.
    line[4] = 0x12;
    line[5] = '"';
    for (int i = 0; i < 16; i++) {
        line[6 + i] = i < static_cast<int>(shown.size())
                          ? charset_ascii_to_petscii_char(static_cast<BYTE>(shown[i]))
                          : ' ';
    }
    line[22] = '"';
    // Blanks up to 22 characters after the opening quote.
    std::memset(line + 23, ' ', 5);
    line[28] = 0;
    ch.next_addr = 0x0401;
    finish_line(ch, line, 29);
    ch.line_length = 31;
    ch.line_pos = 0;
}

// One entry as a line: false when the entry is not shown.
bool entry_line(fs_channel_t &ch, unsigned int unit, const std::string &top,
                const std::string &host)
{
    std::string path;
    // A link that leads outside the unit's directory, or nowhere, is left out of the listing.
    if (resolve_entry(top, ch.dir_path, host, &path) != 0) {
        return false;
    }
    struct stat st;
    const bool have_stat = stat(path.c_str(), &st) == 0;
    std::string shown;  // PETSCII
    const char *type = "";
    const int p00_type = p00_check_name(host.c_str());
    bool is_p00 = false;
    if (have_stat && S_ISDIR(st.st_mode)) {
        type = "DIR";
    } else if (convert_p00[unit - 8] && p00_type >= 0 && have_stat && S_ISREG(st.st_mode)) {
        std::string c64;
        int t;
        // The extension alone does not make a P00 file. If the header is not valid, the entry goes
        // on as a plain file under its host name.
        if (fsdevice_find_pc64_name(unit, (ch.dir_path + "/" + host).c_str(), &c64, &t) == 1) {
            is_p00 = true;
            shown = c64;
            type = type_names[t];
        }
    }
    if (!is_p00) {
        // With plain files hidden, just directories and valid P00 files get through.
        if (hide_cbm[unit - 8] && std::strcmp(type, "DIR") != 0) {
            return false;
        }
        for (char c : host) {
            shown += static_cast<char>(charset_ascii_to_petscii_char(static_cast<BYTE>(c)));
        }
        if (have_stat && S_ISREG(st.st_mode)) {
            type = "PRG";
        }
    }
    // The two kinds match differently: a P00 name is compared in PETSCII, a host name in ASCII
    // without regard to case. This has to come before the cut to 16 characters below, so that a
    // pattern sees the whole host name.
    if (!ch.pattern.empty()) {
        const BYTE *pat = reinterpret_cast<const BYTE *>(ch.pattern.data());
        const unsigned int len = static_cast<unsigned int>(ch.pattern.size());
        if (is_p00) {
            if (!c64_name_matches(pat, len, shown)) {
                return false;
            }
        } else {
            std::string ascii_pattern;
            for (char c : ch.pattern) {
                ascii_pattern += static_cast<char>(charset_petscii_to_ascii_char(static_cast<BYTE>(c), 0));
            }
            if (!host_name_matches(ascii_pattern, host)) {
                return false;
            }
        }
    }
    if (shown.size() > 16) {
        shown.resize(16);
    }
    const long size = have_stat ? static_cast<long>(st.st_size) : -1;
    // A block holds 254 data bytes and a started one counts: 254 bytes give 1 block, 255 give 2.
    // The number must fit the 16-bit line number, so it stops at 65535.
    const unsigned int blocks = size < 0 ? 0 : static_cast<unsigned int>(std::min(65535L, (size + 253) / 254));
    BYTE *line = ch.line;
    BYTE *p = line;
    put_word(p + 2, blocks);
    p += 4;
    *p++ = ' ';
    // Fewer digits get more blanks, so the names line up: 5 is followed by three blanks, 42 by two
    // and 123 by one.
    if (blocks <= 99) {
        *p++ = ' ';
    }
    if (blocks <= 9) {
        *p++ = ' ';
    }
    *p++ = '"';
    // Room for 16 characters and the closing quote. The quote comes right after the name, and the
    // blanks behind it keep the type column in place.
    std::memset(p, ' ', 17);
    std::memcpy(p, shown.data(), shown.size());
    p[shown.size()] = '"';
    p += 17;
    *p++ = ' ';
    std::memcpy(p, type, std::strlen(type));
    p += std::strlen(type);
    // Filling up to 31 bytes plus the final zero gives every entry line the same length of 32.
    while (p - line < 31) {
        *p++ = ' ';
    }
    *p++ = 0;
    ch.line_length = static_cast<int>(p - line);
    finish_line(ch, line, ch.line_length);
    ch.line_pos = 0;
    return true;
}

void next_line(fs_channel_t &ch, unsigned int unit)
{
    const std::string top = top_dir(unit);
    while (ch.next_entry < ch.entries.size()) {
        // The index moves on even when the entry is not shown; otherwise the loop would meet a
        // hidden entry again and again.
        if (entry_line(ch, unit, top, ch.entries[ch.next_entry++])) {
            return;
        }
    }
    // A link of zero marks the end of a BASIC program. last_line makes the read after these two
    // bytes report the end.
    ch.line[0] = 0;
    ch.line[1] = 0;
    ch.line_length = 2;
    ch.line_pos = 0;
    ch.last_line = true;
}

// The directory a listing names (components below the current directory):
// 0, 33 for one outside or unusable, 62 for one that is not there.
int listing_dir(const std::string &top, const std::string &cur,
                const std::string &target, std::string *dir)
{
    *dir = cur;
    if (target.empty()) {
        return 0;
    }
    if (target[0] == '/') {
        return CBMDOS_IPE_BAD_NAME;
    }
    size_t start = 0;
    // When the last component has been taken, start is one past the size and the loop ends.
    // Doubled or trailing slashes give empty components, which are skipped.
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        if (slash == std::string::npos) {
            slash = target.size();
        }
        const std::string comp = target.substr(start, slash - start);
        start = slash + 1;
        if (comp.empty()) {
            continue;
        }
        // Unlike CD, a listing does not accept "..", so its path can only lead downwards.
        if (comp == "." || comp == ".." || comp.find('\\') != std::string::npos) {
            return CBMDOS_IPE_BAD_NAME;
        }
        std::string path;
        const int rc = locate(top, *dir, comp, &path);
        if (rc != 0) {
            return rc;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return CBMDOS_IPE_NOT_FOUND;
        }
        *dir = real_path(path);
        // The directory is checked after each component, because the next locate relies on a real
        // path inside top.
        if (dir->empty() || !inside(top, *dir)) {
            return CBMDOS_IPE_BAD_NAME;
        }
    }
    return 0;
}

int open_listing(fs_unit_t &u, unsigned int unit, fs_channel_t &ch, const BYTE *text, int length)
{
    // The argument: after the ':' of the part before any ',', else after '$'.
    const BYTE *end = text + length;
    const BYTE *comma = static_cast<const BYTE *>(std::memchr(text, ',', static_cast<size_t>(length)));
    const BYTE *head_end = comma != nullptr ? comma : end;
    // Only the part before the comma is searched, so a colon in the options is not taken for the
    // drive separator. The caller makes sure the text starts with '$', so there is at least one
    // byte.
    const BYTE *colon =
        static_cast<const BYTE *>(std::memchr(text, ':', static_cast<size_t>(head_end - text)));
    const BYTE *arg = colon != nullptr ? colon + 1 : text + 1;
    std::string raw(reinterpret_cast<const char *>(arg), static_cast<size_t>(head_end - arg));
    if (colon == nullptr && raw.size() == 1 && (raw[0] == '0' || raw[0] == '1')) {
        raw.clear();  // the drive number
    }
    std::string ascii;
    for (char c : raw) {
        if (c == 0) {
            return refuse(u, CBMDOS_IPE_BAD_NAME);
        }
        ascii += static_cast<char>(charset_petscii_to_ascii_char(static_cast<BYTE>(c), 0));
    }
    // "GAMES/S*" means directory "GAMES" with pattern "S*". Without a slash, a name with wildcards
    // is a pattern for the current directory, and one without is a directory to list.
    std::string dir_spec, pattern;
    const size_t slash = ascii.rfind('/');
    if (slash != std::string::npos) {
        dir_spec = ascii.substr(0, slash);
        // Each byte was converted to one character, so a position found in ascii also fits raw.
        // The pattern stays in PETSCII because P00 names are compared in that form.
        pattern = raw.substr(slash + 1);
        if (dir_spec.empty()) {
            return refuse(u, CBMDOS_IPE_BAD_NAME);  // an absolute path
        }
    } else if (has_wildcard(ascii)) {
        pattern = raw;
    } else {
        dir_spec = ascii;
    }
    std::string top;
    const std::string cur = current_dir(unit, &top);
    if (cur.empty()) {
        return refuse(u, CBMDOS_IPE_NOT_FOUND);
    }
    std::string dir;
    const int rc = listing_dir(top, cur, dir_spec, &dir);
    if (rc != 0) {
        return refuse(u, rc);
    }
    // The channel is marked as in use only after this succeeds, so a refused listing leaves it
    // free for another open.
    if (list_dir(dir, &ch.entries) != 0) {
        return refuse(u, CBMDOS_IPE_NOT_FOUND);
    }
    ch.in_use = true;
    ch.mode = FSDEVICE_MODE_DIRECTORY;
    ch.dir_path = dir;
    ch.pattern = pattern;
    ch.next_entry = 0;
    ch.last_line = false;
    const char *setting = dir_setting[unit - 8];
    std::string shown = setting != nullptr && *setting != '\0' ? setting : ".";
    if (dir != top) {
        if (shown.back() != '/') {
            shown += '/';
        }
        // The title shows the setting followed by the path below it, such as "/c64/games". With
        // the root as top there is no separate slash to skip, so one character is cut instead of
        // the size plus one.
        shown += dir.substr(top == "/" ? 1 : top.size() + 1);
    }
    build_header(ch, shown);
    set_status(u, status_ok);
    return 0;
}

int open_file(fs_unit_t &u, unsigned int unit, fs_channel_t &ch, unsigned int sa, const BYTE *name,
              unsigned int length, int readmode, int type)
{
    std::string host;
    // The name is checked before any path is built from it.
    if (!host_name_of(name, length, &host)) {
        return refuse(u, CBMDOS_IPE_BAD_NAME);
    }
    std::string top;
    const std::string cur = current_dir(unit, &top);
    if (cur.empty()) {
        return refuse(u, CBMDOS_IPE_NOT_FOUND);
    }
    const int n = unit - 8;
    const bool wildcard = has_wildcard(host);
    type = type_of_name(type, sa);
    // Reading tries plain files first and P00 files second, so a plain file wins over a P00 with
    // the same C64 name.
    if (readmode == 0) {
        std::string path;
        int rc = CBMDOS_IPE_NOT_FOUND;
        if (wildcard) {
            std::vector<std::string> names;
            if (!hide_cbm[n] && list_dir(cur, &names) == 0) {
                for (const std::string &e : names) {
                    // While P00 names are in use, such files are left to find_p00, which compares
                    // the name in the header instead of the host name.
                    if ((convert_p00[n] && p00_check_name(e.c_str()) >= 0) ||
                        !host_name_matches(host, e)) {
                        continue;
                    }
                    struct stat st;
                    if (resolve_entry(top, cur, e, &path) == 0 && stat(path.c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode)) {
                        rc = 0;
                        break;
                    }
                }
            }
        } else {
            rc = locate(top, cur, host, &path);
            struct stat st;
            // Only regular files are opened; a directory counts as not found, and a pipe could
            // block the emulator.
            if (rc == 0 && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
                rc = CBMDOS_IPE_NOT_FOUND;
            }
            if (rc == 0 && hide_cbm[n]) {
                rc = CBMDOS_IPE_NOT_FOUND;  // hidden: only P00 files count
            }
        }
        // A name that leads outside is refused here and does not go on to the P00 search.
        if (rc == CBMDOS_IPE_BAD_NAME) {
            return refuse(u, rc);
        }
        if (rc == 0) {
            ch.fd = open_host(path, O_RDONLY, "rb");
            if (ch.fd == nullptr) {
                return refuse(u, permission_or(errno, CBMDOS_IPE_NOT_FOUND));
            }
            ch.file_type = type;
        } else {
            p00_match_t m;
            if (!convert_p00[n] || !find_p00(top, cur, name, length, &m)) {
                return refuse(u, CBMDOS_IPE_NOT_FOUND);
            }
            ch.fd = open_host(m.path, O_RDONLY, "rb");
            // Reading starts behind the header, so the program sees only the C64 file's own bytes.
            if (ch.fd == nullptr || std::fseek(ch.fd, FSDEVICE_P00_HEADER_SIZE, SEEK_SET) != 0) {
                close_channel(ch);
                return refuse(u, CBMDOS_IPE_NOT_FOUND);
            }
            ch.file_type = m.type;
        }
        ch.in_use = true;
        ch.mode = FSDEVICE_MODE_READ;
        set_status(u, status_ok);
        return 0;
    }

    // From here on a new file is made, and its name has to be exact.
    if (wildcard) {
        return refuse(u, CBMDOS_IPE_BAD_NAME);
    }
    std::string actual, path;
    p00_match_t m;
    // An existing file is not replaced. The search ignores case, so "game" is refused when "GAME"
    // is there.
    if (find_host(cur, host, &actual)) {
        const int rc = resolve_entry(top, cur, actual, &path);
        return refuse(u, rc == CBMDOS_IPE_BAD_NAME ? rc : CBMDOS_IPE_FILE_EXISTS);
    }
    // A P00 file may carry this C64 name under quite a different host name, so the headers have to
    // be searched as well.
    if (convert_p00[n] && find_p00(top, cur, name, length, &m)) {
        return refuse(u, CBMDOS_IPE_FILE_EXISTS);
    }
    if (save_p00[n]) {
        ch.fd = fsdevice_create_file_p00(cur, name, length, type, &path);
        if (ch.fd == nullptr) {
            return refuse(u, CBMDOS_IPE_FILE_EXISTS);
        }
        // Data follows the header that was just written.
        std::fseek(ch.fd, 0, SEEK_END);
    } else {
        path = cur + "/" + host;
        // O_EXCL covers the gap since find_host: a file or link that has appeared under this name
        // makes the open fail and is not written to.
        ch.fd = open_host(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "wb");
        if (ch.fd == nullptr) {
            return refuse(u, permission_or(errno, CBMDOS_IPE_FILE_EXISTS));
        }
    }
    ch.in_use = true;
    ch.mode = FSDEVICE_MODE_WRITE;
    ch.file_type = type;
    // Lets fsdevice_close remove the file if it could not be written completely.
    ch.new_path = path;
    set_status(u, status_ok);
    return 0;
}

int write_error(int error)
{
    // A full host disk gets its own DOS error; other failures become a write error.
    return error == ENOSPC ? CBMDOS_IPE_DISK_FULL : CBMDOS_IPE_WRITE_ERROR_VER;
}

// ---- Commands ----

struct command_t {
    std::string word;     // ASCII, lower case
    std::string arg;      // ASCII
    // The same bytes as arg, before conversion. C64 names are compared in this form, while CD
    // walks the ASCII form.
    std::string arg_raw;  // PETSCII
    bool has_arg = false;
};

int command_cd(fs_unit_t &u, unsigned int unit, const command_t &c)
{
    std::string top;
    // The walk works on this copy. u.cwd is set at the very end, so a CD that fails half way
    // leaves the old directory in place.
    std::string cur = current_dir(unit, &top);
    if (cur.empty()) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    // arg[0] exists because run_command refuses an empty argument.
    if (c.arg[0] == '/' || c.arg.find('\\') != std::string::npos ||
        c.arg_raw.find('\0') != std::string::npos) {
        return CBMDOS_IPE_BAD_NAME;
    }
    size_t start = 0;
    while (start <= c.arg.size()) {
        size_t slash = c.arg.find('/', start);
        if (slash == std::string::npos) {
            slash = c.arg.size();
        }
        const std::string comp = c.arg.substr(start, slash - start);
        start = slash + 1;
        if (comp.empty() || comp == ".") {
            continue;
        }
        if (comp == "..") {
            // Going up stops at the unit's own directory.
            if (cur == top) {
                return CBMDOS_IPE_BAD_NAME;
            }
            // Cuts the last component: "/a/b" becomes "/a". For "/a" the last slash is at 0, and
            // the minimum of 1 keeps the root.
            cur = cur.substr(0, std::max<size_t>(1, cur.rfind('/')));
            continue;
        }
        std::string path;
        const int rc = locate(top, cur, comp, &path);
        if (rc != 0) {
            return rc;
        }
        // Resolving the path here means that a following ".." goes to the real parent, and that
        // the cut above works on a path without links.
        const std::string next = real_path(path);
        struct stat st;
        if (next.empty() || !inside(top, next)) {
            return CBMDOS_IPE_BAD_NAME;
        }
        if (stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return CBMDOS_IPE_NOT_FOUND;
        }
        cur = next;
    }
    // The directory must be readable for listings and searchable for opening files, so one without
    // these rights is refused before it becomes current.
    if (host_refuses(OP_OPENDIR) || access(cur.c_str(), R_OK | X_OK) != 0) {
        return permission_or(errno, CBMDOS_IPE_NOT_FOUND);
    }
    // Stored relative to top: "/c64/games" under "/c64" becomes "games". current_dir joins the two
    // again.
    u.cwd = cur == top ? "" : cur.substr(top == "/" ? 1 : top.size() + 1);
    return status_ok;
}

int command_md(unsigned int unit, const command_t &c)
{
    std::string host;
    if (!host_name_of(reinterpret_cast<const BYTE *>(c.arg_raw.data()),
                      static_cast<unsigned>(c.arg_raw.size()), &host)) {
        return CBMDOS_IPE_BAD_NAME;
    }
    const std::string cur = current_dir(unit);
    if (cur.empty()) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    std::string actual;
    if (find_host(cur, host, &actual)) {
        return CBMDOS_IPE_FILE_EXISTS;
    }
    // The host decides in the end, since the name may have been taken after the search. The switch
    // turns its answer into a DOS error.
    if (host_refuses(OP_MKDIR) || mkdir((cur + "/" + host).c_str(), 0770) != 0) {
        switch (errno) {
        case EEXIST:
            return CBMDOS_IPE_FILE_EXISTS;
        case EACCES:
        case EPERM:
            return status_denied;
        case ENOENT:
        case ENOTDIR:
            return CBMDOS_IPE_NOT_FOUND;
        default:
            return CBMDOS_IPE_INVAL_CMD;
        }
    }
    return status_ok;
}

int command_rd(unsigned int unit, const command_t &c)
{
    std::string host, top;
    if (!host_name_of(reinterpret_cast<const BYTE *>(c.arg_raw.data()),
                      static_cast<unsigned>(c.arg_raw.size()), &host)) {
        return CBMDOS_IPE_BAD_NAME;
    }
    const std::string cur = current_dir(unit, &top);
    std::string path, actual;
    const int rc = cur.empty() ? CBMDOS_IPE_NOT_FOUND : locate(top, cur, host, &path, &actual);
    if (rc == CBMDOS_IPE_BAD_NAME) {
        return rc;
    }
    // Other than a bad name, each way of not finding the directory gives the same error as a
    // failed removal.
    if (rc != 0) {
        return status_bad_dir;
    }
    // rmdir gets the name in the directory, not the resolved path, so a link's target is not
    // removed. The host refuses a directory that still has entries, which ends as status_bad_dir.
    if (host_refuses(OP_RMDIR) || rmdir((cur + "/" + actual).c_str()) != 0) {
        return permission_or(errno, status_bad_dir);
    }
    return status_ok;
}

int command_scratch(unsigned int unit, const command_t &c)
{
    const int n = unit - 8;
    std::string host, top;
    if (!host_name_of(reinterpret_cast<const BYTE *>(c.arg_raw.data()),
                      static_cast<unsigned>(c.arg_raw.size()), &host)) {
        return CBMDOS_IPE_BAD_NAME;
    }
    const std::string cur = current_dir(unit, &top);
    if (cur.empty()) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    std::string victim;
    p00_match_t m;
    // P00 files come first here, the reverse of open_file. Wildcards work in this search only; the
    // plain search below takes the name as it stands. One command removes one file.
    if (convert_p00[n] &&
        find_p00(top, cur, reinterpret_cast<const BYTE *>(c.arg_raw.data()),
                 static_cast<unsigned>(c.arg_raw.size()), &m)) {
        // Built from the directory entry, so for a symbolic link the link goes and its target
        // stays.
        victim = cur + "/" + m.host_name;
    } else {
        if (hide_cbm[n]) {
            return CBMDOS_IPE_NOT_FOUND;
        }
        std::string path, actual;
        const int rc = locate(top, cur, host, &path, &actual);
        if (rc != 0) {
            return rc;
        }
        victim = cur + "/" + actual;
    }
    if (host_refuses(OP_UNLINK) || unlink(victim.c_str()) != 0) {
        return permission_or(errno, CBMDOS_IPE_NOT_FOUND);
    }
    return CBMDOS_IPE_DELETED;
}

int command_rename(unsigned int unit, const command_t &c)
{
    const int n = unit - 8;
    // The new name comes first, as in "R:NEW=OLD".
    const size_t eq = c.arg_raw.find('=');
    if (eq == std::string::npos) {
        return CBMDOS_IPE_INVAL;
    }
    const std::string new_raw = c.arg_raw.substr(0, eq);
    const std::string old_raw = c.arg_raw.substr(eq + 1);
    const BYTE *new_name = reinterpret_cast<const BYTE *>(new_raw.data());
    const BYTE *old_name = reinterpret_cast<const BYTE *>(old_raw.data());
    const unsigned int new_length = static_cast<unsigned>(std::min<size_t>(new_raw.size(), 16));
    const unsigned int old_length = static_cast<unsigned>(std::min<size_t>(old_raw.size(), 16));
    std::string new_host, old_host, top;
    // The new name must be exact. The old one may hold wildcards, which find_p00 understands.
    if (!host_name_of(new_name, new_length, &new_host) ||
        !host_name_of(old_name, old_length, &old_host) || has_wildcard(new_host)) {
        return CBMDOS_IPE_BAD_NAME;
    }
    const std::string cur = current_dir(unit, &top);
    if (cur.empty()) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    p00_match_t m;
    if (convert_p00[n] && find_p00(top, cur, old_name, old_length, &m)) {
        p00_match_t other;
        // A match on the file being renamed is no conflict, so giving a file its own name again is
        // allowed.
        if (find_p00(top, cur, new_name, new_length, &other) && other.host_name != m.host_name) {
            return CBMDOS_IPE_FILE_EXISTS;
        }
        FILE *f = open_host(m.path, O_RDWR, "r+b");
        BYTE field[16] = {};
        std::memcpy(field, new_name, new_length);
        // The C64 name is the 16 bytes at offset 8 of the header. The zero-filled field also wipes
        // the rest of a longer old name.
        const bool written = f != nullptr && std::fseek(f, 8, SEEK_SET) == 0 &&
                             std::fwrite(field, 1, 16, f) == 16 && !host_refuses(OP_WRITE);
        // Closing is kept apart from the write test so that the stream is closed even after a
        // failed write. It also brings out errors of data still in the buffer.
        const bool closed = f != nullptr && std::fclose(f) == 0;
        if (!written || !closed) {
            return CBMDOS_IPE_NOT_FOUND;
        }
        const std::string base = p00_base(new_name, new_length);
        const std::string old_base = m.host_name.substr(0, m.host_name.rfind('.'));
        // The host name follows the C64 name when its base changes. If both names shorten to the
        // same base, the file keeps its name and number.
        if (strcasecmp(base.c_str(), old_base.c_str()) != 0) {
            const std::string host = free_p00_name(cur, base, m.type);
            if (!host.empty()) {
                // The result does not matter for the command: the C64 name is already changed in
                // the header, and the file can be found by it under either host name.
                rename_no_replace(cur + "/" + m.host_name, cur + "/" + host);
            }
        }
        return status_ok;
    }
    if (hide_cbm[n]) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    std::string old_path, old_actual, new_actual;
    const int rc = locate(top, cur, old_host, &old_path, &old_actual);
    if (rc != 0) {
        return rc;
    }
    // Finding the old file itself is allowed, so that a rename can change just the case, such as
    // "Game" to "GAME".
    if (find_host(cur, new_host, &new_actual) && new_actual != old_actual) {
        return CBMDOS_IPE_FILE_EXISTS;
    }
    if (rename_no_replace(cur + "/" + old_actual, cur + "/" + new_host) != 0) {
        return errno == EEXIST ? CBMDOS_IPE_FILE_EXISTS
                               : permission_or(errno, CBMDOS_IPE_NOT_FOUND);
    }
    return status_ok;
}

void memory_read(fs_unit_t &u, vdrive_t *vdrive, const BYTE *buf, unsigned int length)
{
    if (vdrive_command_memory(vdrive, buf, length) != CBMDOS_IPE_MEMORY_READ) {
        set_status(u, CBMDOS_IPE_INVAL);
        return;
    }
    // Set directly, because set_status would build a message, and here the status channel has to
    // deliver the memory bytes themselves.
    u.status = status_ok;
    // Limited to the 160 bytes the status buffer holds.
    u.status_length = std::min(vdrive->mem_length, static_cast<int>(sizeof u.status_text));
    std::memcpy(u.status_text, vdrive->mem_buffer, static_cast<size_t>(u.status_length));
    u.status_pos = 0;
}

int run_command(fs_unit_t &u, unsigned int unit, const BYTE *buf, unsigned int length)
{
    command_t c;
    unsigned int i = 0;
    while (i < length && buf[i] == ' ') {
        i++;
    }
    // The word ends at the colon. "S0:NAME" gives the word "s0" and the argument "NAME"; without a
    // colon the argument stays empty.
    for (; i < length && buf[i] != ':'; i++) {
        c.word += static_cast<char>(
            std::tolower(charset_petscii_to_ascii_char(buf[i], 0)));
    }
    if (i < length) {
        c.arg_raw.assign(reinterpret_cast<const char *>(buf + i + 1), length - i - 1);
        for (char ch : c.arg_raw) {
            c.arg += static_cast<char>(charset_petscii_to_ascii_char(static_cast<BYTE>(ch), 0));
        }
    }
    // A drive number after the word ("S0:NAME").
    static const char *const words[] = {"cd", "md", "rd", "s", "r"};
    auto known = [](const std::string &w) {
        return std::find_if(std::begin(words), std::end(words),
                            [&](const char *k) { return w == k; }) != std::end(words);
    };
    // The zero is dropped only when a known word remains, so "s0" becomes "s". Another drive
    // number leaves the word unknown, and it is refused.
    if (!known(c.word) && c.word.size() > 1 && c.word.back() == '0' &&
        known(c.word.substr(0, c.word.size() - 1))) {
        c.word.pop_back();
    }
    if (!known(c.word)) {
        return CBMDOS_IPE_INVAL;
    }
    // Each command needs an argument, and command_cd reads its first character without a test.
    if (c.arg_raw.empty()) {
        return CBMDOS_IPE_INVAL;
    }
    if (c.word == "cd") {
        return command_cd(u, unit, c);
    }
    if (c.word == "md") {
        return command_md(unit, c);
    }
    if (c.word == "rd") {
        return command_rd(unit, c);
    }
    if (c.word == "s") {
        return command_scratch(unit, c);
    }
    return command_rename(unit, c);
}

// ---- Settings ----

int set_convert_p00(resource_value_t value, intptr_t unit)
{
    convert_p00[unit - 8] = value.to_int();
    // Hiding plain files needs P00 names.
    if (!convert_p00[unit - 8]) {
        hide_cbm[unit - 8] = 0;
    }
    return 0;
}

int set_save_p00(resource_value_t value, intptr_t unit)
{
    save_p00[unit - 8] = value.to_int();
    return 0;
}

int set_hide_cbm(resource_value_t value, intptr_t unit)
{
    // Hiding plain files without P00 names would leave no files to show. ConvertP00 therefore has
    // to be on before this setting is accepted.
    if (value.to_int() && !convert_p00[unit - 8]) {
        return -1;
    }
    hide_cbm[unit - 8] = value.to_int();
    return 0;
}

int set_dir(resource_value_t value, intptr_t unit)
{
    const char *text = value.to_string();
    util_string_set(&dir_setting[unit - 8], text != nullptr ? text : "");
    // The current directory is relative to the old setting and means nothing under the new one.
    units[unit - 8].cwd.clear();
    return 0;
}

int option_fs_dir(const char *arg, intptr_t unit)
{
    // A slash is added to the argument, so "games" is stored as "games/". The extra slash is
    // harmless because paths go through realpath.
    char *dir = util_concat(arg, "/", nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "FSDevice%dDir", static_cast<int>(unit));
    const int rc = resources_set_value(name, resource_value_t(dir));
    std::free(dir);
    return rc;
}

#define FS_UNIT_RESOURCES(u, save)                                                              \
    {"FSDevice" #u "ConvertP00", RES_INTEGER, 1, &convert_p00[u - 8], set_convert_p00, u},    \
        {"FSDevice" #u "Dir", RES_STRING, resource_value_t("."), &dir_setting[u - 8], set_dir, \
         u},                                                                                    \
        {"FSDevice" #u "SaveP00", RES_INTEGER, save, &save_p00[u - 8], set_save_p00, u},       \
        {"FSDevice" #u "HideCBMFiles", RES_INTEGER, 0, &hide_cbm[u - 8], set_hide_cbm, u}

// SaveP00 starts as 1 for units 8 to 10 and as 0 for unit 11. The row with the null name ends the
// table.
const resource_t fsdevice_resources[] = {
    FS_UNIT_RESOURCES(8, 1),
    FS_UNIT_RESOURCES(9, 1),
    FS_UNIT_RESOURCES(10, 1),
    FS_UNIT_RESOURCES(11, 0),
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

#undef FS_UNIT_RESOURCES

const cmdline_option_t fsdevice_options[] = {
    {"-fs8", CALL_FUNCTION, 1, option_fs_dir, 8, nullptr, resource_value_t(), "<name>",
     "Use <name> as directory for file system device #8"},
    {"-fs9", CALL_FUNCTION, 1, option_fs_dir, 9, nullptr, resource_value_t(), "<name>",
     "Use <name> as directory for file system device #9"},
    {"-fs10", CALL_FUNCTION, 1, option_fs_dir, 10, nullptr, resource_value_t(), "<name>",
     "Use <name> as directory for file system device #10"},
    {"-fs11", CALL_FUNCTION, 1, option_fs_dir, 11, nullptr, resource_value_t(), "<name>",
     "Use <name> as directory for file system device #11"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int fsdevice_init_resources()
{
    return resources_register(fsdevice_resources);
}

int fsdevice_init_cmdline_options()
{
    return cmdline_register_options(fsdevice_options);
}

int fsdevice_attach(unsigned int unit, const char *name)
{
    if (!valid_unit(unit)) {
        return 1;
    }
    // Files and listings from before the attach are closed first, so the unit starts with free
    // channels.
    fsdevice_close_all_channels(unit);
    if (serial_attach_device(unit, name, fsdevice_read, fsdevice_write, fsdevice_open,
                             fsdevice_close, fsdevice_flush) != 0) {
        return 1;
    }
    if (vdrive_t *vdrive = vdrive_get_unit(unit)) {
        vdrive->image_format = VDRIVE_IMAGE_FORMAT_1541;
    }
    set_status(units[unit - 8], status_version);
    return 0;
}

void fsdevice_close_all_channels(unsigned int unit)
{
    if (!valid_unit(unit)) {
        return;
    }
    for (fs_channel_t &ch : units[unit - 8].channels) {
        close_channel(ch);
    }
    // Drops a command that was collected but not yet run.
    units[unit - 8].command_length = 0;
}

void fsdevice_set_directory(const char *dir, unsigned int unit)
{
    if (!valid_unit(unit)) {
        log_message(LOG_DEFAULT, "Invalid unit number %d.", static_cast<int>(unit));
        return;
    }
    if (dir == nullptr) {
        dir = "";
    }
    const char *current = dir_setting[unit - 8];
    // An unchanged directory is not set again, because set_dir would throw away the place reached
    // with CD.
    if (current == nullptr || std::strcmp(current, dir) != 0) {
        char name[32];
        std::snprintf(name, sizeof name, "FSDevice%uDir", unit);
        resources_set_value(name, resource_value_t(dir));
    }
}

const char *fsdevice_get_path(unsigned int unit)
{
    if (!valid_unit(unit)) {
        log_error(LOG_DEFAULT, "Boom! fsdevice_get_path called with invalid device %d",
                  static_cast<int>(unit));
        return nullptr;
    }
    return dir_setting[unit - 8];
}

int fsdevice_open(vdrive_t *vdrive, const char *name, int length, unsigned int sa)
{
    fs_unit_t *u = unit_of(vdrive);
    if (u == nullptr) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    sa &= 0x0f;
    const BYTE *text = reinterpret_cast<const BYTE *>(name);
    if (text == nullptr) {
        length = 0;
    }
    // On the command channel the name is command text. It is only collected here, through
    // fsdevice_write, and runs in fsdevice_flush.
    if (sa == 15) {
        int rc = 0;
        for (int i = 0; i < length && rc == 0; i++) {
            rc = fsdevice_write(vdrive, text[i], 15);
        }
        return rc;
    }
    if (length <= 0) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    fs_channel_t &ch = u->channels[sa];
    // A channel has to be closed before it can be opened again; the file already open on it is not
    // disturbed.
    if (ch.in_use) {
        return refuse(*u, CBMDOS_IPE_NO_CHANNEL);
    }
    const unsigned int unit = static_cast<unsigned>(vdrive->unit);
    if (text[0] == '$') {
        if (sa != 0) {
            return refuse(*u, CBMDOS_IPE_FILE_OPEN);
        }
        return open_listing(*u, unit, ch, text, length);
    }
    const BYTE *file_name;
    unsigned int file_length;
    int readmode = sa == 1 ? 1 : 0;
    int type = 0;
    int rec_len = 0;
    if (vdrive_parse_name(text, static_cast<unsigned>(length), &file_name, &file_length, &readmode,
                          &type, &rec_len) != 0) {
        return refuse(*u, CBMDOS_IPE_INVAL);
    }
    // The load and save channels have a fixed direction that overrides what the name asks for. On
    // the others the name decides, with reading as the default.
    if (sa == 0) {
        readmode = 0;
    } else if (sa == 1) {
        readmode = 1;
    }
    // C64 file names have at most 16 characters; the rest is ignored.
    file_length = std::min(file_length, 16u);
    return open_file(*u, unit, ch, sa, file_name, file_length, readmode, type);
}

int fsdevice_read(vdrive_t *vdrive, BYTE *data, unsigned int sa)
{
    fs_unit_t *u = unit_of(vdrive);
    if (u == nullptr) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    sa &= 0x0f;
    if (sa == 15) {
        // After the last byte, one read reports the end and puts the OK message in place, so an
        // error is delivered once and the next read starts on "00,".
        if (u->status_pos >= u->status_length) {
            set_status(*u, status_ok);
            *data = end_byte;
            return SERIAL_EOF;
        }
        *data = u->status_text[u->status_pos++];
        return 0;
    }
    fs_channel_t &ch = u->channels[sa];
    if (!ch.in_use) {
        return 2;
    }
    switch (ch.mode) {
    case FSDEVICE_MODE_READ: {
        const int c = std::fgetc(ch.fd);
        if (c == EOF) {
            if (std::ferror(ch.fd)) {
                return 2;
            }
            *data = end_byte;
            return SERIAL_EOF;
        }
        *data = static_cast<BYTE>(c);
        return 0;
    }
    case FSDEVICE_MODE_DIRECTORY:
        // The next line is built only when the current one has been sent in full. last_line is
        // tested here so that the two closing zeros go out before the end is reported.
        if (ch.line_pos >= ch.line_length) {
            if (ch.last_line) {
                *data = end_byte;
                return SERIAL_EOF;
            }
            next_line(ch, static_cast<unsigned>(vdrive->unit));
        }
        *data = ch.line[ch.line_pos++];
        return 0;
    default:
        return 2;
    }
}

int fsdevice_write(vdrive_t *vdrive, BYTE data, unsigned int sa)
{
    fs_unit_t *u = unit_of(vdrive);
    if (u == nullptr) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    sa &= 0x0f;
    if (sa == 15) {
        // Nothing is run or checked yet, and a byte beyond the limit is refused while the
        // collected ones stay.
        if (u->command_length >= command_max) {
            return refuse(*u, CBMDOS_IPE_LONG_LINE);
        }
        u->command[u->command_length++] = data;
        return 0;
    }
    fs_channel_t &ch = u->channels[sa];
    if (!ch.in_use || (ch.mode != FSDEVICE_MODE_WRITE && ch.mode != FSDEVICE_MODE_APPEND)) {
        return 2;
    }
    // After the first failure the rest of the data is refused, and the error is not reported a
    // second time.
    if (ch.failed) {
        return 2;
    }
    // fputc mostly fills a buffer, so a full disk may show several bytes late or only at close.
    if (host_refuses(OP_WRITE) || std::fputc(data, ch.fd) == EOF) {
        ch.failed = true;
        return refuse(*u, write_error(errno));
    }
    return 0;
}

int fsdevice_close(vdrive_t *vdrive, unsigned int sa)
{
    fs_unit_t *u = unit_of(vdrive);
    if (u == nullptr) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    sa &= 0x0f;
    // Closing the command channel clears the status and leaves the other channels open.
    if (sa == 15) {
        set_status(*u, status_ok);
        return 0;
    }
    fs_channel_t &ch = u->channels[sa];
    if (!ch.in_use) {
        return 2;
    }
    int rc = 0;
    if (ch.fd != nullptr) {
        const bool writing = ch.mode == FSDEVICE_MODE_WRITE || ch.mode == FSDEVICE_MODE_APPEND;
        int error = 0;
        // The flush shows errors of buffered data while errno still belongs to them. It is skipped
        // after a failed write, whose error has been reported already.
        if (writing && !ch.failed && (host_refuses(OP_CLOSE) || std::fflush(ch.fd) != 0)) {
            error = errno;
        }
        // The first error is kept, since a failing fclose would otherwise hide the cause found by
        // the flush.
        if (std::fclose(ch.fd) != 0 && error == 0) {
            error = errno;
        }
        ch.fd = nullptr;
        if (writing && (ch.failed || error != 0)) {
            // A file that could not be written completely does not stay.
            unlink(ch.new_path.c_str());
            if (error != 0) {
                set_status(*u, write_error(error));
            }
            rc = 2;
        }
    }
    // fd is null by now, so this only resets the fields.
    close_channel(ch);
    return rc;
}

void fsdevice_flush(vdrive_t *vdrive, unsigned int sa)
{
    fs_unit_t *u = unit_of(vdrive);
    if (u == nullptr || (sa & 0x0f) != 15 || u->command_length == 0) {
        return;
    }
    unsigned int length = static_cast<unsigned>(u->command_length);
    // Carriage returns at the end, as PRINT# sends them, do not belong to the command.
    while (length > 0 && u->command[length - 1] == 0x0d) {
        length--;
    }
    // Compared as raw bytes ahead of the normal parsing, because the address and count that follow
    // are binary and are no text with a colon.
    if (length >= 3 && std::memcmp(u->command, "M-R", 3) == 0) {
        memory_read(*u, vdrive, u->command, length);
    } else {
        set_status(*u, run_command(*u, static_cast<unsigned>(vdrive->unit), u->command, length));
    }
    // Reset last, because the command is used straight from the buffer until here.
    u->command_length = 0;
}

int p00_check_name(const char *host_name)
{
    const char *dot = std::strrchr(host_name, '.');
    if (dot == nullptr || std::strlen(dot + 1) != 3) {
        return -1;
    }
    // Either case is accepted: "GAME.P00" and "game.p00" both give 2. "GAME.PRG" finds its letter
    // too, but fails below for want of digits.
    const char *letter = std::strchr(type_letters, std::toupper(static_cast<unsigned char>(dot[1])));
    if (letter == nullptr || dot[1] == '\0' || !std::isdigit(static_cast<unsigned char>(dot[2])) ||
        !std::isdigit(static_cast<unsigned char>(dot[3]))) {
        return -1;
    }
    return static_cast<int>(letter - type_letters);
}

int p00_read_header(FILE *fd, BYTE *name, unsigned int *reclen)
{
    BYTE header[FSDEVICE_P00_HEADER_SIZE];
    // Eight bytes are compared, so the zero after "C64File" must be there too. A file shorter than
    // the header is refused.
    if (std::fseek(fd, 0, SEEK_SET) != 0 || std::fread(header, 1, sizeof header, fd) != sizeof header ||
        std::memcmp(header, "C64File", 8) != 0) {
        return -1;
    }
    std::memcpy(name, header + 8, 16);
    // The caller needs 17 bytes: a name of 16 characters has no end mark of its own in the header.
    name[16] = 0;
    *reclen = header[25];
    return 0;
}

int p00_write_header(FILE *fd, const BYTE *name, unsigned int reclen)
{
    // Starts as zeros, so the byte between the name and the record length stays zero.
    BYTE header[FSDEVICE_P00_HEADER_SIZE] = {};
    std::memcpy(header, "C64File", 8);
    std::memcpy(header + 8, name, 16);
    header[25] = static_cast<BYTE>(reclen);
    if (std::fseek(fd, 0, SEEK_SET) != 0 || host_refuses(OP_WRITE) ||
        std::fwrite(header, 1, sizeof header, fd) != sizeof header) {
        return -1;
    }
    return 0;
}

void fsdevice_convert_p00_name(const BYTE *name, unsigned int length, char *out)
{
    std::string s;
    for (unsigned int i = 0; i < length && i < 16; i++) {
        const BYTE c = name[i];
        // Blanks and dashes become underscores, letters become capitals and digits stay. Other
        // bytes are dropped, which keeps the result usable on simple file systems.
        if (c == ' ' || c == '-') {
            s += '_';
        } else if (c >= 'a' && c <= 'z') {
            s += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            s += static_cast<char>(c);
        }
    }
    // A name without a usable character still needs a base for its host name.
    if (s.empty()) {
        s = "_";
    }
    auto remove_last = [&s](auto pred) {
        for (size_t i = s.size(); i-- > 0;) {
            if (pred(s[i])) {
                s.erase(i, 1);
                return true;
            }
        }
        return false;
    };
    auto vowel = [](char c) { return std::strchr("AEIOU", c) != nullptr; };
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    // One character goes per round, from the end: first underscores, then vowels, then other
    // letters, and digits last. "MY LONG PROGRAM" loses both underscores, then A, O and O, then M
    // and R, and becomes "MYLNGPRG".
    while (s.size() > 8) {
        if (!remove_last([](char c) { return c == '_'; }) && !remove_last(vowel) &&
            !remove_last(letter)) {
            s.pop_back();
        }
    }
    // At most eight characters and the zero, so out must hold 9 bytes.
    std::memcpy(out, s.c_str(), s.size() + 1);
}

int fsdevice_find_pc64_name(unsigned int unit, const char *host_name, std::string *c64_name,
                            int *type)
{
    if (!valid_unit(unit)) {
        return 0;
    }
    const int t = p00_check_name(host_name);
    if (t < 0) {
        return 0;
    }
    // This open would block on a pipe, so the caller has to make sure the name is a regular file,
    // as entry_line does. On a result of 0 the two outputs are left unchanged.
    FILE *f = std::fopen(host_name, "rb");
    if (f == nullptr) {
        return 0;
    }
    BYTE name[17];
    unsigned int reclen;
    const bool ok = p00_read_header(f, name, &reclen) == 0;
    std::fclose(f);
    if (!ok) {
        return 0;
    }
    *c64_name = header_name(name);
    *type = t;
    return 1;
}

void fsdevice_reset_for_tests()
{
    // Brings back the state of the units but not the settings: directories and P00 switches keep
    // their values.
    for (unsigned int unit = 8; unit <= 11; unit++) {
        fsdevice_close_all_channels(unit);
        units[unit - 8].status = status_ok;
        units[unit - 8].status_length = 0;
        units[unit - 8].status_pos = 0;
        units[unit - 8].cwd.clear();
    }
    std::fill(std::begin(injected_error), std::end(injected_error), 0);
}

void fsdevice_inject_error_for_tests(const char *kind, int error)
{
    for (int i = 0; i < OP_COUNT; i++) {
        // The kind is one of the words in op_names; an unknown one changes nothing. An error of 0
        // ends the failure.
        if (std::strcmp(kind, op_names[i]) == 0) {
            injected_error[i] = error;
        }
    }
}

const char *fsdevice_current_dir_for_tests(unsigned int unit)
{
    // The pointer is into the unit's own string and holds only until the directory changes.
    return valid_unit(unit) ? units[unit - 8].cwd.c_str() : "";
}

bool fsdevice_host_name_for_tests(const BYTE *name, unsigned int length, std::string *host)
{
    return host_name_of(name, length, host);
}
