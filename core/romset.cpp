// ROM-set files and the ROM-set archive.

#include "core/romset.h"
#include "core/romset_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/log.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "core/util.h"

namespace {

// Keeps named lists of "Name=value" texts in one vector and moves them between memory, text files
// and the resource system. Creating a set turns current resource values into texts, selecting one
// parses those texts and sets the resources again, and the archive functions write and read the
// vector as blocks in braces. Loading or dumping a single ROM-set file bypasses the vector and
// works with the resources directly. Both routes that set resources first test the name with
// romset_is_rom_setting. Sets are looked up by exact, case-sensitive name.
struct romset_entry_t {
    std::string name;
    std::vector<std::string> items;  // "Name=value" texts
};

// The order here is the numbering used by romset_get_item_name. Names stay unique because sets are
// added through store_set alone.
std::vector<romset_entry_t> archive;

// One line without its line end; false at end of file.
bool read_line(FILE *stream, std::string &line) {
    line.clear();
    // An int, so that EOF stays distinct from a data byte of 0xff.
    int c;
    while ((c = getc(stream)) != EOF) {
        if (c == '\n') {
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    // A last line without '\n' still counts: "A\nB" gives "A", then "B", then false. After a read
    // error the partial line is dropped.
    return !line.empty() && !ferror(stream);
}

// Stripping '\r' lets files with CR LF line ends read like those with LF. For " a b\r" start is 1
// and end is 3, which gives "a b"; inner blanks stay.
std::string trim(const std::string &text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Hands one line to the settings-file item reader.
int read_item_from_line(const std::string &line) {
    std::string text = line + "\n";
    // The stream reads straight from text's buffer, so text must stay alive and unchanged until
    // fclose.
    FILE *stream = fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {
        return -1;
    }
    int result = resources_read_item_from_file(stream);
    fclose(stream);
    return result;
}

// Whether text can stand in a line of the archive file: no control bytes
// (a zero byte, a line end or a tab would not read back as it was written).
bool storable_text(const char *text) {
    // Read as unsigned, so bytes from 0x80 up pass instead of looking negative and falling below
    // 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            return false;
        }
    }
    return true;
}

// Whether a set of this name reads back as the same set: a name line is
// trimmed, and blank lines, comments and braces mean something else.
bool storable_set_name(const char *name) {
    // The name must not be null here; romset_create_item tests that first. " A" fails because
    // trimming changes it, "#A" because it would load as a comment.
    std::string text = name;
    return !text.empty() && storable_text(name) && trim(text) == text && text.front() != '#' &&
           text != "{" && text != "}";
}

// The pointer leads into the vector, so it holds only until a set is added, erased or the archive
// is cleared.
romset_entry_t *find_set(const char *name) {
    for (romset_entry_t &entry : archive) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// A set with a known name takes over the old one's position, so the numbers of the other sets do
// not change; a new name goes to the end.
void store_set(romset_entry_t &&set) {
    romset_entry_t *old = find_set(set.name.c_str());
    if (old != nullptr) {
        *old = std::move(set);
    } else {
        archive.push_back(std::move(set));
    }
}

// Applies one "Name=value" item of the archive.
int apply_item(const std::string &item) {
    // The split is at the first '=', so a value may contain more of them: "A=b=c" gives "A" and
    // "b=c".
    size_t equals = item.find('=');
    if (equals == std::string::npos) {
        return -1;
    }
    std::string name = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    // Loading an archive does not look at item names, so this is where an item for another setting
    // is stopped.
    if (!romset_is_rom_setting(name.c_str())) {
        log_warning(LOG_DEFAULT, "ROM set: refusing to set `%s', not a ROM setting.", name.c_str());
        return -1;
    }
    // Removes the one pair of quotes that romset_create_item adds; quotes inside the value
    // survive. The size test keeps a lone '"' from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    switch (resources_query_type(name.c_str())) {
    case RES_INTEGER: {
        long number = strtol(value.c_str(), nullptr, 10);
        return resources_set_value(name.c_str(), resource_value_t(static_cast<int>(number)));
    }
    case RES_STRING:
        return resources_set_value(name.c_str(), resource_value_t(value.c_str()));
    default:
        return -1;
    }
}

}  // namespace

int romset_is_rom_setting(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    for (const char *allowed : romset_settings) {
        if (strcasecmp(allowed, name) == 0) {
            return 1;
        }
    }
    return 0;
}

int romset_load(const char *file_name) {
    if (file_name == nullptr) {
        log_error(LOG_DEFAULT, "ROM set filename is NULL!");
        return -1;
    }
    FILE *stream = sysfile_open(file_name, nullptr, "rb");
    if (stream == nullptr) {
        log_warning(LOG_DEFAULT, "Could not open file '%s' for reading (%s)!", file_name,
                    strerror(errno));
        return -1;
    }
    log_message(LOG_DEFAULT, "Loading ROM set from file '%s'", file_name);

    int result = 0;
    std::string raw;
    // Blank and refused lines are counted too, so the messages give the real position in the file.
    for (int line_num = 1; read_line(stream, raw); line_num++) {
        std::string line = trim(raw);
        if (line.empty()) {
            continue;
        }
        // A section header ends the set: nothing after it is read, and the result so far is
        // returned.
        if (line.front() == '[') {
            break;
        }
        // A ROM set comes from outside: it may only name ROM images.
        size_t equals = line.find('=');
        if (equals != std::string::npos &&
            !romset_is_rom_setting(line.substr(0, equals).c_str())) {
            // A refused line is only logged and leaves result alone, so a file with nothing but
            // refused lines still returns 0. The unknown-resource case below is treated the same
            // way.
            log_warning(LOG_DEFAULT, "%s: Refused resource `%s' at line %d (not a ROM setting).",
                        file_name, line.substr(0, equals).c_str(), line_num);
            continue;
        }
        int item = read_item_from_line(line);
        if (item == 0) {
            break;
        }
        if (item == -1) {
            log_error(LOG_DEFAULT, "%s: Invalid resource specification at line %d.", file_name,
                      line_num);
            // Reading goes on after an invalid line, so later valid lines still take effect.
            result = 1;
        } else if (item == -2) {
            log_warning(LOG_DEFAULT, "%s: Unknown resource specification at line %d.", file_name,
                        line_num);
        }
    }
    fclose(stream);
    return result;
}

int romset_dump(const char *file_name, const char *const *names) {
    FILE *stream = fopen(file_name, "wb");
    if (stream == nullptr) {
        log_warning(LOG_DEFAULT, "Could not open file '%s' for writing (%s)!", file_name,
                    strerror(errno));
        return -1;
    }
    log_message(LOG_DEFAULT, "Dumping ROM set to file '%s'", file_name);
    for (; names != nullptr && *names != nullptr; names++) {
        resources_write_item_to_file(stream, *names);
    }
    // Output is buffered, so an error may show up during the writes or only at the flush in
    // fclose. The flag has to be read first, because the stream is gone after fclose.
    bool failed = ferror(stream) != 0;
    if (fclose(stream) != 0 || failed) {
        remove(file_name);
        return -1;
    }
    return 0;
}

// Parses the whole file into a local list and touches the archive only when no error was found, so
// a bad file changes nothing. Existing sets with other names are kept.
int romset_load_archive(const char *file_name) {
    FILE *stream = sysfile_open(file_name, nullptr, "r");
    if (stream == nullptr) {
        return -1;
    }

    // Each set moves through NAME, OPEN and ITEMS, and "}" leads back to NAME.
    enum { NAME, OPEN, ITEMS } state = NAME;
    std::vector<romset_entry_t> sets;
    romset_entry_t current;
    std::string raw;
    int line_num = 0;
    int error_line = 0;
    while (error_line == 0 && read_line(stream, raw)) {
        line_num++;
        std::string line = trim(raw);
        // A zero byte would cut the text short wherever it is later used through c_str().
        if (line.find('\0') != std::string::npos) {
            error_line = line_num;
            break;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        switch (state) {
        case NAME:
            if (line == "{" || line == "}") {
                error_line = line_num;
            } else {
                current = romset_entry_t{line, {}};
                state = OPEN;
            }
            break;
        case OPEN:
            if (line == "{") {
                state = ITEMS;
            } else {
                error_line = line_num;
            }
            break;
        case ITEMS:
            if (line == "}") {
                sets.push_back(std::move(current));
                // A moved-from entry has unspecified contents, so it is reset before the next set.
                current = romset_entry_t();
                state = NAME;
            } else if (line.find('=') == std::string::npos || line == "{") {
                error_line = line_num;
            } else {
                current.items.push_back(line);
            }
            break;
        }
    }
    fclose(stream);
    if (error_line == 0 && state != NAME) {
        error_line = line_num + 1;
    }
    if (error_line != 0) {
        log_error(LOG_DEFAULT, "Parse error at line %d", error_line);
        return -1;
    }
    // In file order, so of two sets with the same name the later one wins.
    for (romset_entry_t &set : sets) {
        store_set(std::move(set));
    }
    return 0;
}

int romset_save_archive(const char *file_name) {
    FILE *stream = fopen(file_name, "w");
    if (stream == nullptr) {
        return -1;
    }
    for (const romset_entry_t &set : archive) {
        fprintf(stream, "%s\n", set.name.c_str());
        fprintf(stream, "{\n");
        for (const std::string &item : set.items) {
            // The tab is for readability; trim takes it off again on loading.
            fprintf(stream, "\t%s\n", item.c_str());
        }
        fprintf(stream, "}\n");
    }
    bool failed = ferror(stream) != 0;
    if (fclose(stream) != 0 || failed) {
        remove(file_name);
        return -1;
    }
    return 0;
}

int romset_select_item(const char *set_name) {
    romset_entry_t *set = find_set(set_name);
    if (set == nullptr) {
        return -1;
    }
    int result = 0;
    // One failing item does not stop the others, so -1 can mean that the set was partly applied.
    for (const std::string &item : set->items) {
        if (apply_item(item) < 0) {
            result = -1;
        }
    }
    return result;
}

// The set is built locally and stored at the very end, so any failure leaves an existing set of
// that name as it was.
int romset_create_item(const char *set_name, const char *const *names) {
    if (set_name == nullptr || !storable_set_name(set_name)) {
        log_error(LOG_DEFAULT, "ROM set: the name `%s' cannot be saved in an archive.",
                  set_name != nullptr ? set_name : "(null)");
        return -1;
    }
    romset_entry_t set{set_name, {}};
    for (; names != nullptr && *names != nullptr; names++) {
        resource_value_t value;
        int type = resources_query_type(*names);
        if (resources_get_value(*names, &value) < 0) {
            return -1;
        }
        std::string item = *names;
        item += '=';
        if (type == RES_INTEGER) {
            // A null string adds nothing after the '=', not even quotes.
            item += std::to_string(value.to_int());
        } else if (value.to_string() != nullptr) {
            if (!storable_text(value.to_string())) {
                log_error(LOG_DEFAULT, "ROM set: the value of `%s' cannot be saved in an archive.",
                          *names);
                return -1;
            }
            item += '"';
            item += value.to_string();
            item += '"';
        }
        set.items.push_back(std::move(item));
    }
    store_set(std::move(set));
    return 0;
}

int romset_delete_item(const char *set_name) {
    for (auto it = archive.begin(); it != archive.end(); ++it) {
        if (it->name == set_name) {
            // Erasing invalidates the iterator, hence the immediate return. Later sets move down
            // by one number.
            archive.erase(it);
            return 0;
        }
    }
    return -1;
}

void romset_clear_archive() { archive.clear(); }

int romset_get_number() { return static_cast<int>(archive.size()); }

// The text belongs to the archive; copy it if it must outlast a change to the archive.
const char *romset_get_item_name(int number) {
    if (number < 0 || number >= static_cast<int>(archive.size())) {
        return nullptr;
    }
    return archive[static_cast<size_t>(number)].name.c_str();
}

void romset_reset_for_tests() { archive.clear(); }
