// The monitor's labels: per space a name list and 255 buckets by address,
// both newest first, whose entries share the name text.
#include "monitor/mon_label.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/console.h"
#include "monitor/mon_parse.h"

namespace {

// Keeps the monitor's symbols and translates between names and addresses in each space. A label is
// two entries, one in the name list and one in an address bucket, pointing to a single text that
// is freed once, through the name list. Lookups and changes pass their space through label_space
// first and give up on 0. Saving writes "al" lines, and loading hands such lines one by one to
// mon_parse_line, like typed commands.
constexpr int BUCKETS = 255;
constexpr size_t MAX_LINE = 254;

struct mon_label_t {
    WORD addr;
    char *name;  // shared by the name-list and the bucket entry
    mon_label_t *next;
};

struct label_space_t {
    mon_label_t *names = nullptr;
    mon_label_t *buckets[BUCKETS] = {};
};
label_space_t label_spaces[MON_NUM_SPACES];

// The space meant, or 0 when there is none.
int label_space(int space)
{
    // The default space is resolved at each call, so the same request can reach another table once
    // mon_default_memspace changes.
    if (space == MON_SPACE_DEFAULT) {
        space = mon_default_memspace;
    }
    return space >= MON_SPACE_COMPUTER && space < MON_NUM_SPACES ? space : 0;
}

mon_label_t *find_name(int space, const char *name)
{
    for (mon_label_t *l = label_spaces[space].names; l != nullptr; l = l->next) {
        if (std::strcmp(l->name, name) == 0) {
            return l;
        }
    }
    return nullptr;
}

mon_label_t *find_address(int space, WORD addr)
{
    // A bucket mixes addresses that are equal modulo 255, for instance $0000, $00FF and $FFFF in
    // bucket 0, so the full address must be compared. With several labels at one address the
    // newest is found.
    for (mon_label_t *l = label_spaces[space].buckets[addr % BUCKETS]; l != nullptr; l = l->next) {
        if (l->addr == addr) {
            return l;
        }
    }
    return nullptr;
}

bool is_pc(const char *name)
{
    return std::strcmp(name, ".PC") == 0;
}

// The line is an "al" or "add_label" command alone.
bool is_label_line(const char *line)
{
    const char *p = line + std::strspn(line, " \t");
    // The length is checked along with the text, so a longer word that starts with "al" is not
    // accepted.
    const size_t word = std::strcspn(p, " \t");
    const bool al = (word == 2 && strncasecmp(p, "al", 2) == 0) ||
                    (word == 9 && strncasecmp(p, "add_label", 9) == 0);
    // A semicolon anywhere disqualifies the line, so no second command can follow the label.
    return al && std::strchr(p, ';') == nullptr;
}

// One line of at most MAX_LINE characters without its LF (and a CR before
// it); false at the end of the file. A longer line is read to its end and
// reported through too_long.
bool read_line(FILE *f, std::string *line, bool *too_long)
{
    line->clear();
    *too_long = false;
    int c;
    // Tells an empty line, which has read its LF, from the end of the file, where nothing was
    // read.
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        // Room for one character over the limit lets a line of 254 characters and a CR pass, and
        // lets a line of 255 be recognised as too long without storing all of it.
        if (line->size() < MAX_LINE + 1) {
            *line += static_cast<char>(c);
        }
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    if (line->size() > MAX_LINE) {
        *too_long = true;
        line->clear();
    }
    return any;
}

}  // namespace

void mon_add_label(MON_ADDR addr, const char *name)
{
    if (is_pc(name)) {
        console_mon_out("Error: .PC is a reserved label.\n");
        return;
    }
    const int space = label_space(mon_addr_space(mon_addr_with_default_space(addr)));
    if (space == 0) {
        return;
    }
    const WORD a = mon_addr_location(addr);
    const mon_label_t *same_name = find_name(space, name);
    // Adding the same name at the same address again gives no warning; another name there does,
    // and both labels are kept.
    if (find_address(space, a) != nullptr && (same_name == nullptr || same_name->addr != a)) {
        console_mon_out("Warning: label(s) for address $%04x already exist.\n", a);
    }
    if (same_name != nullptr && same_name->addr != a) {
        console_mon_out("Changing address of label %s from $%04x to $%04x\n", name, same_name->addr, a);
    }
    label_space_t &ls = label_spaces[space];
    // Both entries take this one copy. mon_remove_label relies on that, as it finds the bucket
    // entry by comparing pointers.
    char *text = strdup(name);
    // An existing entry of this name is not replaced. The new one stands before it, so find_name
    // answers with the new address, and removing the label brings the older one back.
    ls.names = new mon_label_t{a, text, ls.names};
    mon_label_t *&bucket = ls.buckets[a % BUCKETS];
    bucket = new mon_label_t{a, text, bucket};
}

void mon_remove_label(int space, const char *name)
{
    if (is_pc(name)) {
        console_mon_out("Error: .PC is a reserved label.\n");
        return;
    }
    space = label_space(space);
    if (space == 0) {
        return;
    }
    label_space_t &ls = label_spaces[space];
    // A pointer to the link, not to the entry, lets the first and later entries be unlinked in the
    // same way.
    mon_label_t **link = &ls.names;
    while (*link != nullptr && std::strcmp((*link)->name, name) != 0) {
        link = &(*link)->next;
    }
    mon_label_t *entry = *link;
    if (entry == nullptr) {
        console_mon_out("Symbol %s not found.\n", name);
        return;
    }
    *link = entry->next;
    // The bucket entry of this very name, not merely one at its address.
    for (mon_label_t **b = &ls.buckets[entry->addr % BUCKETS]; *b != nullptr; b = &(*b)->next) {
        // Comparing pointers instead of text picks the partner of this entry even if the same name
        // was added twice at this address.
        if ((*b)->name == entry->name) {
            mon_label_t *gone = *b;
            *b = gone->next;
            delete gone;
            break;
        }
    }
    // The text goes last, when neither list leads to it any more.
    std::free(entry->name);
    delete entry;
}

const char *mon_label_by_address(int space, WORD addr)
{
    space = label_space(space);
    if (space == 0) {
        return nullptr;
    }
    const mon_label_t *l = find_address(space, addr);
    return l != nullptr ? l->name : nullptr;
}

// The result is an int so that -1 can mean "no such label" beside the full range of addresses,
// $FFFF included.
int mon_address_by_label(int space, const char *name)
{
    space = label_space(space);
    if (space == 0) {
        return -1;
    }
    // .PC is never stored, as adding it is refused; it stands for the program counter of the space
    // at the time of the call.
    if (is_pc(name)) {
        return mon_get_reg(space, MON_REG_PC);
    }
    const mon_label_t *l = find_name(space, name);
    return l != nullptr ? l->addr : -1;
}

void mon_show_labels(int space)
{
    space = label_space(space);
    if (space == 0) {
        return;
    }
    // A long listing stops at the next entry once a break is requested.
    for (const mon_label_t *l = label_spaces[space].names; l != nullptr && !mon_break_requested; l = l->next) {
        console_mon_out("$%04x %s\n", l->addr, l->name);
    }
}

void mon_save_labels(int space, const char *file)
{
    space = label_space(space);
    if (space == 0) {
        return;
    }
    // A new file beside the old one, renamed into place once complete.
    std::string temp = std::string(file) + ".XXXXXX";
    // mkstemp writes the chosen name into temp itself, which the later rename and unlink use.
    const int fd = mkstemp(temp.data());
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        // Kept at once, because close and unlink may change errno before the message is printed.
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        console_mon_out("Saving for `%s' failed: %s.\n", file, std::strerror(err));
        return;
    }
    // The mask can only be read by setting it, so it is put back immediately. mkstemp creates the
    // file for its owner alone; with a mask of 022 the mode becomes 0644, as for an ordinarily
    // created file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    console_mon_out("Saving symbol table to `%s'...\n", file);
    bool ok = true;
    for (const mon_label_t *l = label_spaces[space].names; l != nullptr && ok; l = l->next) {
        ok = std::fprintf(f, "al %s:%04x %s\n", mon_memspace_short_name(space), l->addr, l->name) > 0;
    }
    int err = ok ? 0 : errno;
    // Buffered lines may fail to be written only at the close, so its result decides too, before
    // the rename replaces the old file.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(temp.c_str(), file) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        console_mon_out("Saving for `%s' failed: %s.\n", file, std::strerror(err));
    }
}

void mon_load_labels(int, const char *file)
{
    FILE *f = std::fopen(file, "rb");
    if (f == nullptr) {
        console_mon_out("Playback for `%s' failed: %s.\n", file, std::strerror(errno));
        return;
    }
    std::string line;
    bool too_long = false;
    // A line "stop" ends the loading early, as it does in a playback file.
    while (read_line(f, &line, &too_long) && line != "stop") {
        if (too_long) {
            console_mon_out("Skipping a line of more than %zu characters.\n", MAX_LINE);
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        if (!is_label_line(line.c_str())) {
            console_mon_out("Skipping `%s': not a label.\n", line.c_str());
            continue;
        }
        // The file's addresses are hexadecimal whatever the radix.
        const int radix = mon_default_radix;
        const int asm_mode = mon_asm_mode;
        mon_default_radix = MON_RADIX_HEX;
        mon_asm_mode = 0;
        mon_parse_line(line.c_str());
        mon_default_radix = radix;
        mon_asm_mode = asm_mode;
    }
    std::fclose(f);
}

void mon_label_clear_all()
{
    for (label_space_t &ls : label_spaces) {
        while (ls.names != nullptr) {
            mon_label_t *l = ls.names;
            ls.names = l->next;
            // The texts are freed in this loop only; the bucket loop deletes its entries without
            // touching the names, which are already gone by then.
            std::free(l->name);
            delete l;
        }
        for (mon_label_t *&bucket : ls.buckets) {
            while (bucket != nullptr) {
                mon_label_t *l = bucket;
                bucket = l->next;
                delete l;
            }
        }
    }
}
