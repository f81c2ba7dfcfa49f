// The C64's ROM images, memory settings, power-up pattern and memory snapshot.

#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "c64/c64mem.h"
#include "core/cmdline.h"
#include "core/findpath.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/sysfile.h"
#include "core/util.h"

// Fills the Kernal, BASIC and character images from files or a snapshot, sets RAM to its power-up
// pattern, and saves or restores the memory state. Setting a ROM name through the resource table
// reloads that image, but only once mem_load_roms has raised mem_rom_loaded; before that the name
// is just stored. Each new Kernal image, loaded or restored, goes through
// mem_check_kernal_checksum, which may go on to mem_patch_kernal when a revision is set. Kernal
// loads, ROM saves and ROM restores are bracketed by traps_off and traps_back. Snapshot reading
// collects the memory and ROM modules in buffers first, so a bad one leaves the machine as it was.
log_t mem_log = LOG_ERR;
// Raised by mem_load_roms before it tries the files, so it stays 1 even when a load fails and a
// later change of name tries again.
int mem_rom_loaded;
int mem_emuid_enabled;
int mem_reu_enabled;
// Heap string or null; null means that no Kernal patch is wanted.
char *mem_kernal_rev;

// When a slot is empty, traps_off and traps_back fall back on the VirtualDevices resource.
mem_trap_hooks_t mem_trap_hooks;

namespace {

// The three names are heap strings owned here, replaced through util_string_set and released by
// mem_rom_reset_for_tests.
char *kernal_rom_name;
char *basic_rom_name;
char *chargen_rom_name;

constexpr const char *snap_mem_module_name = "C64MEM";
constexpr const char *snap_rom_module_name = "C64ROM";
constexpr BYTE snap_major = 0;
constexpr BYTE snap_minor = 0;

// The 16-bit sum of all 8192 bytes of the expected BASIC image, $3D56. Another sum gives a
// warning, not a failure.
constexpr WORD basic_checksum = 15702;

// The Kernal patch table: where each record's bytes go.
struct patch_record_t {
    // A processor address within the Kernal's $E000-$FFFF, as mem_store_rom takes it, not an
    // offset into mem_kernal_rom.
    WORD address;
    int count;
};

// The order is part of the data format: a group's bytes follow one another without addresses, so
// moving or resizing a record shifts the bytes of all later ones. The record at $FF80 replaces the
// revision byte that mem_check_kernal_checksum and mem_patch_kernal read.
constexpr patch_record_t patch_records[] = {
    {0xe42d, 3},  {0xe477, 54}, {0xe4c8, 21}, {0xe535, 1}, {0xe57c, 30},
    {0xe5ef, 1},  {0xe5f4, 2},  {0xe622, 2},  {0xea07, 12}, {0xecd9, 14},
    {0xef94, 3},  {0xf0d8, 15}, {0xf387, 1},  {0xf4b7, 1}, {0xf5f9, 1},
    {0xf81f, 1},  {0xf82c, 1},  {0xff80, 1},  {0xfff8, 2},
};

constexpr int patch_bytes_per_group = [] {
    int n = 0;
    for (const auto &r : patch_records) {
        n += r.count;
    }
    return n;
}();
// mem_patch_kernal reads this many bytes from a group without a length to check against, so a
// change to the records must not pass unnoticed.
static_assert(patch_bytes_per_group == 166);

// The bytes of each revision group, in record order; null where they are not
// known, which makes that revision unsupported.
const BYTE *patch_groups[4];

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

WORD sum16(const BYTE *data, int size)
{
    // Cannot overflow for the ROM sizes: 8192 bytes of 255 make 2,088,960. The cast then keeps the
    // sum modulo 65536.
    unsigned int sum = 0;
    for (int i = 0; i < size; i++) {
        sum += data[i];
    }
    return static_cast<WORD>(sum);
}

// Traps out of the Kernal while its image is loaded, checked or saved.
int traps_off()
{
    // The hook's token is opaque here and must go back to restore unchanged.
    if (mem_trap_hooks.remove) {
        return mem_trap_hooks.remove();
    }
    // Without an integer resource there is nothing to switch off; -1 tells traps_back to leave the
    // setting alone.
    if (resources_query_type("VirtualDevices") != RES_INTEGER) {
        return -1;
    }
    // Saved before the switch to 0, so that a setting of 0 comes back as 0 and one of 1 as 1.
    const int saved = resources_get_int("VirtualDevices");
    resources_set_value("VirtualDevices", resource_value_t(0));
    return saved;
}

void traps_back(int token)
{
    if (mem_trap_hooks.restore) {
        mem_trap_hooks.restore(token);
        return;
    }
    if (token >= 0) {
        resources_set_value("VirtualDevices", resource_value_t(token));
    }
}

void update_menus()
{
    if (mem_misc_hooks.ui_update_menus) {
        mem_misc_hooks.ui_update_menus();
    }
}

// Loads exactly size bytes; the image is left untouched on failure.
int load_image(const char *name, BYTE *image, int size)
{
    auto buffer = std::make_unique<BYTE[]>(static_cast<size_t>(size));
    // Minimum and maximum are the same size, so a shorter or longer file is refused. The buffer
    // keeps a partial read away from the live image.
    if (sysfile_load(name, buffer.get(), size, size) < 0) {
        return -1;
    }
    std::memcpy(image, buffer.get(), static_cast<size_t>(size));
    return 0;
}

// Logs why the image `name' of size bytes could not be loaded.
void log_load_failure(const char *what, const char *name, int size)
{
    // The failed load gives no reason, so the file is looked up again and the cases are tried in
    // order: no name, not found, not a regular file, not readable. What is left is reported as a
    // wrong length.
    const char *search = sysfile_get_search_path();
    if (name == nullptr || *name == 0) {
        log_error(mem_log, "Couldn't load %s ROM: no file name is set.", what);
        return;
    }
    char *path = findpath_locate_file(name, search != nullptr ? search : "", F_OK);
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        // A name with a slash is reported without the search path, which would not help to explain
        // the failure.
        if (std::strchr(name, '/') != nullptr) {
            log_error(mem_log, "Couldn't load %s ROM `%s': no such file.", what, name);
        } else {
            log_error(mem_log, "Couldn't load %s ROM `%s': not found in %s.", what, name,
                      search != nullptr && *search != 0 ? search : "(no search path)");
        }
    } else if (!S_ISREG(st.st_mode)) {
        log_error(mem_log, "Couldn't load %s ROM `%s': `%s' is not a file.", what, name, path);
    } else if (FILE *f = std::fopen(path, "rb"); f == nullptr) {
        log_error(mem_log, "Couldn't load %s ROM `%s': `%s' cannot be read: %s.", what, name, path,
                  std::strerror(errno));
    } else {
        std::fclose(f);
        log_error(mem_log, "Couldn't load %s ROM `%s': `%s' is %lld bytes long, %d wanted.", what,
                  name, path, static_cast<long long>(st.st_size), size);
    }
    // The located path belongs to the caller; null, when nothing was found, is fine for free.
    std::free(path);
}

void check_basic_checksum()
{
    const WORD sum = sum16(mem_basic_rom, MEM_BASIC_ROM_SIZE);
    if (sum != basic_checksum) {
        log_warning(mem_log, "Unknown Basic image `%s'.  Sum: %d ($%04X).",
                    text_or_empty(basic_rom_name), sum, sum);
    }
}

int load_kernal()
{
    // Every way out below must hand this token back, or the traps stay off after the load.
    const int token = traps_off();
    if (load_image(kernal_rom_name, mem_kernal_rom, MEM_KERNAL_ROM_SIZE) < 0) {
        log_load_failure("kernal", kernal_rom_name, MEM_KERNAL_ROM_SIZE);
        traps_back(token);
        return -1;
    }
    // The result is ignored on purpose of the flow: an unknown sum or a refused patch is logged,
    // and the load still succeeds.
    mem_check_kernal_checksum();
    traps_back(token);
    return 0;
}

int load_basic()
{
    if (load_image(basic_rom_name, mem_basic_rom, MEM_BASIC_ROM_SIZE) < 0) {
        log_load_failure("basic", basic_rom_name, MEM_BASIC_ROM_SIZE);
        return -1;
    }
    check_basic_checksum();
    return 0;
}

int load_chargen()
{
    if (load_image(chargen_rom_name, mem_chargen_rom, MEM_CHARGEN_ROM_SIZE) < 0) {
        log_load_failure("character", chargen_rom_name, MEM_CHARGEN_ROM_SIZE);
        return -1;
    }
    return 0;
}

int set_rom_name(char **name, const char *text, int (*reload)())
{
    // An equal name skips the reload. A null on either side goes on to the assignment, since
    // strcmp cannot take it.
    if (*name != nullptr && text != nullptr && std::strcmp(*name, text) == 0) {
        return 0;
    }
    // Stored before the reload because the loader reads the name from this variable. If the load
    // then fails, -1 is returned with the new name set and the old image still in place.
    util_string_set(name, text);
    return reload();
}

int mem_set_kernal_name(resource_value_t v, intptr_t)
{
    return set_rom_name(&kernal_rom_name, v.to_string(), mem_load_kernal);
}

int mem_set_basic_name(resource_value_t v, intptr_t)
{
    return set_rom_name(&basic_rom_name, v.to_string(), mem_load_basic);
}

int mem_set_chargen_name(resource_value_t v, intptr_t)
{
    return set_rom_name(&chargen_rom_name, v.to_string(), mem_load_chargen);
}

int mem_set_emuid(resource_value_t v, intptr_t)
{
    const int on = v.to_int() != 0;
    // Only switching on is refused while a cartridge is attached; switching off works at any time.
    if (on && mem_cartridge_type() != -1) {
        return -1;
    }
    mem_emuid_enabled = on;
    return 0;
}

int mem_set_reu_enabled(resource_value_t v, intptr_t)
{
    if (v.to_int() != 0) {
        const int type = mem_cartridge_type();
        // With no cartridge (-1) or one of types 6 and -12 the unit may be enabled; any other type
        // refuses it and leaves the flag unchanged.
        if (type != -1 && type != 6 && type != -12) {
            return -1;
        }
        // The flag is already set when the enable hook runs, and already clear when the disable
        // hook runs.
        mem_reu_enabled = 1;
        if (mem_reu_hooks.enable) {
            mem_reu_hooks.enable();
        }
    } else {
        mem_reu_enabled = 0;
        if (mem_reu_hooks.disable) {
            mem_reu_hooks.disable();
        }
    }
    return 0;
}

int mem_set_kernal_rev(resource_value_t v, intptr_t)
{
    // Only records the text. The image changes at the next mem_check_kernal_checksum, that is, at
    // the next Kernal load or ROM restore.
    util_string_set(&mem_kernal_rev, v.to_string());
    return 0;
}

// The setters do the work behind each value, and the entry with a null name ends the table.
// KernalRev starts as null, so no patch is applied by default.
const resource_t resources[] = {
    {"ChargenName", RES_STRING, resource_value_t("chargen"), &chargen_rom_name,
     mem_set_chargen_name, 0},
    {"KernalName", RES_STRING, resource_value_t("kernal"), &kernal_rom_name, mem_set_kernal_name,
     0},
    {"BasicName", RES_STRING, resource_value_t("basic"), &basic_rom_name, mem_set_basic_name, 0},
    {"REU", RES_INTEGER, resource_value_t(0), &mem_reu_enabled, mem_set_reu_enabled, 0},
    {"EmuID", RES_INTEGER, resource_value_t(0), &mem_emuid_enabled, mem_set_emuid, 0},
    {"KernalRev", RES_STRING, resource_value_t(static_cast<const char *>(nullptr)),
     &mem_kernal_rev, mem_set_kernal_rev, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

// Options with a count of 1 take the resource's value from the next argument; those with 0 carry
// it in the table, so -reu sets REU to 1 and +reu sets it to 0.
const cmdline_option_t cmdline_options[] = {
    {"-kernal", SET_RESOURCE, 1, nullptr, 0, "KernalName", resource_value_t(), "<name>",
     "Specify name of Kernal ROM image"},
    {"-basic", SET_RESOURCE, 1, nullptr, 0, "BasicName", resource_value_t(), "<name>",
     "Specify name of BASIC ROM image"},
    {"-chargen", SET_RESOURCE, 1, nullptr, 0, "ChargenName", resource_value_t(), "<name>",
     "Specify name of character generator ROM image"},
    {"-reu", SET_RESOURCE, 0, nullptr, 0, "REU", resource_value_t(1), nullptr,
     "Enable the 512K RAM expansion unit"},
    {"+reu", SET_RESOURCE, 0, nullptr, 0, "REU", resource_value_t(0), nullptr,
     "Disable the 512K RAM expansion unit"},
    {"-emuid", SET_RESOURCE, 0, nullptr, 0, "EmuID", resource_value_t(1), nullptr,
     "Enable emulator identification"},
    {"+emuid", SET_RESOURCE, 0, nullptr, 0, "EmuID", resource_value_t(0), nullptr,
     "Disable emulator identification"},
    {"-kernalrev", SET_RESOURCE, 1, nullptr, 0, "KernalRev", resource_value_t(), "<revision>",
     "Patch the Kernal ROM to the specified <revision>"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// A revision text as a number: all decimal digits, or "sx". -1 when invalid.
long revision_number(const char *text)
{
    // A sign or a space counts as a non-digit, so "-3" is invalid rather than negative, which
    // keeps -1 free as the error value.
    bool digits = true;
    for (const char *p = text; *p; p++) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            digits = false;
            break;
        }
    }
    if (digits) {
        // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
        // would spoil a good number.
        errno = 0;
        const long value = std::strtol(text, nullptr, 10);
        // Callers cast the number to int for their messages, hence the limit of INT_MAX even where
        // long is wider.
        if (errno == ERANGE || value > INT_MAX) {
            return -1;
        }
        return value;
    }
    // The tests run left to right and stop at the first mismatch, so a one-letter text is never
    // read past its terminator. "SX", in either case, gives 67, the same as the text "67".
    if (std::tolower(static_cast<unsigned char>(text[0])) == 's' &&
        std::tolower(static_cast<unsigned char>(text[1])) == 'x' && text[2] == 0) {
        return 67;
    }
    return -1;
}

}  // namespace

int mem_init_resources() { return resources_register(resources); }

int mem_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

void mem_powerup()
{
    // Each 128-byte step writes 64 bytes of $00 and 64 of $FF: $0000-$003F are clear, $0040-$007F
    // set, $0080-$00BF clear again, up to $FFFF.
    for (int i = 0; i < 0x10000; i += 0x80) {
        std::memset(mem_ram + i, 0x00, 0x40);
        std::memset(mem_ram + i + 0x40, 0xff, 0x40);
    }
}

int mem_load_roms()
{
    mem_powerup();
    // LOG_ERR marks a log not opened yet, so repeated calls share one log.
    if (mem_log == LOG_ERR) {
        mem_log = log_open("C64MEM");
    }
    mem_rom_loaded = 1;
    // Stops at the first failure: when the Kernal cannot be loaded, BASIC and the character ROM
    // are not tried.
    if (load_kernal() < 0 || load_basic() < 0 || load_chargen() < 0) {
        return -1;
    }
    return 0;
}

// Before mem_load_roms has run these report success without touching a file, which lets the name
// setters run during start-up.
int mem_load_kernal() { return mem_rom_loaded ? load_kernal() : 0; }
int mem_load_basic() { return mem_rom_loaded ? load_basic() : 0; }
int mem_load_chargen() { return mem_rom_loaded ? load_chargen() : 0; }

// Returns -1 only when a requested patch fails; an unknown image gives a warning and 0. Call it
// with the traps out, since bytes changed by traps would alter the sum.
int mem_check_kernal_checksum()
{
    // Offset $1F80 of the image is address $FF80, the Kernal's revision byte.
    const int revision = mem_kernal_rom[0x1f80];
    const WORD sum = sum16(mem_kernal_rom, MEM_KERNAL_ROM_SIZE);
    log_message(mem_log, "Kernal rev #%d.", revision);

    bool known = true;
    switch (revision) {
    case 0:
    case 67:
        known = sum == 0xc70b;
        break;
    case 3:
        known = sum == 0xc70a || sum == 0xc5c9;
        break;
    case 100:
        known = sum == 0xc210;
        break;
    // A revision without a listed sum counts as known: it gives no warning and may be patched.
    default:
        break;
    }
    if (!known) {
        log_warning(mem_log, "Unknown Kernal image `%s'.  Sum: %d ($%04X).",
                    text_or_empty(kernal_rom_name), sum, sum);
        // Returns before the patch, so an image with an unexpected sum is not modified.
        return 0;
    }
    if (mem_kernal_rev != nullptr && mem_patch_kernal(mem_kernal_rev) < 0) {
        return -1;
    }
    return 0;
}

// Rewrites the loaded image in place and leaves the file alone. The traps are not lifted here; the
// load and restore paths have done so before they arrive through mem_check_kernal_checksum.
int mem_patch_kernal(const char *text)
{
    if (text == nullptr || *text == 0) {
        return 0;
    }
    long number = revision_number(text);
    if (number < 0) {
        log_error(LOG_DEFAULT, "Invalid ROM revision `%s'.", text);
        return -1;
    }
    // The image holds a single byte, so 4064 can never match here, and asking for it goes on to
    // the patch even when the byte is 100.
    if (number == mem_kernal_rom[0x1f80]) {
        log_warning(LOG_DEFAULT, "ROM not patched: Already revision #%d.",
                    static_cast<int>(number));
        return 0;
    }
    int group;
    switch (number) {
    case 0:
        group = 0;
        break;
    case 3:
        group = 1;
        break;
    case 67:
        group = 2;
        break;
    case 100:
    // 4064 shares the bytes of revision 100.
    case 4064:
        group = 3;
        break;
    default:
        group = -1;
        break;
    }
    // Checked before the first store, so a refusal leaves the image whole.
    if (group < 0 || patch_groups[group] == nullptr) {
        log_error(LOG_DEFAULT, "Cannot patch ROM to revision #%d.", static_cast<int>(number));
        return -1;
    }

    log_message(LOG_DEFAULT, "Installing ROM patch for revision #%d:", static_cast<int>(number));
    // One pointer runs through all records. Bytes 0-2 go to $E42D-$E42F, bytes 3-56 to
    // $E477-$E4AC, and byte 163 to $FF80, where it becomes the revision seen by the next check.
    const BYTE *bytes = patch_groups[group];
    for (const auto &record : patch_records) {
        log_message(LOG_DEFAULT, "%.4X (%d byte%s)", record.address, record.count,
                    record.count >= 2 ? "s" : "");
        for (int i = 0; i < record.count; i++) {
            mem_store_rom(static_cast<WORD>(record.address + i), *bytes++);
        }
    }
    log_message(LOG_DEFAULT, "Patch installed.");
    return 0;
}

// Keeps the pointer, not a copy: the 166 bytes must stay valid as long as patches can be applied.
// Null withdraws the group, and an index outside 0-3 is ignored.
void mem_set_kernal_patch_group(int group, const BYTE *bytes)
{
    if (group >= 0 && group < 4) {
        patch_groups[group] = bytes;
    }
}

// ---------------------------------------------------------------------------
// Snapshot.

int mem_snapshot_write_rom_module(snapshot_t *snapshot)
{
    // With the traps out, the saved Kernal holds its own bytes.
    const int token = traps_off();
    int result = -1;
    snapshot_module_t *m =
        snapshot_module_create(snapshot, snap_rom_module_name, snap_major, snap_minor);
    if (m != nullptr) {
        // The order Kernal, BASIC, character ROM is the one install_rom_images relies on. The
        // chain stops at the first failed write.
        const bool ok =
            snapshot_module_write_byte_array(m, mem_kernal_rom, MEM_KERNAL_ROM_SIZE) >= 0 &&
            snapshot_module_write_byte_array(m, mem_basic_rom, MEM_BASIC_ROM_SIZE) >= 0 &&
            snapshot_module_write_byte_array(m, mem_chargen_rom, MEM_CHARGEN_ROM_SIZE) >= 0;
        // Closed even after a failed write, and a failed close also makes the result -1.
        const int closed = snapshot_module_close(m);
        result = ok && closed >= 0 ? 0 : -1;
    }
    update_menus();
    traps_back(token);
    return result;
}

int mem_snapshot_write_module(snapshot_t *snapshot, int save_roms)
{
    snapshot_module_t *m =
        snapshot_module_create(snapshot, snap_mem_module_name, snap_major, snap_minor);
    if (m == nullptr) {
        return -1;
    }
    // mem_snapshot_read_module reads the same order: port data, port direction, EXROM, GAME, then
    // the 64 KB of RAM.
    const bool ok = snapshot_module_write_byte(m, mem_port_data) >= 0 &&
                    snapshot_module_write_byte(m, mem_port_dir) >= 0 &&
                    snapshot_module_write_byte(m, cartridge_exrom_line) >= 0 &&
                    snapshot_module_write_byte(m, cartridge_game_line) >= 0 &&
                    snapshot_module_write_byte_array(m, mem_ram, sizeof mem_ram) >= 0;
    // The close comes first in the condition, so that a failed write cannot skip it.
    if (snapshot_module_close(m) < 0 || !ok) {
        return -1;
    }
    if (save_roms && mem_snapshot_write_rom_module(snapshot) < 0) {
        return -1;
    }
    if (mem_reu_enabled && mem_reu_hooks.snapshot_write &&
        mem_reu_hooks.snapshot_write(snapshot) < 0) {
        return -1;
    }
    return 0;
}

namespace {

// 8192 + 8192 + 4096 = 20480 bytes.
constexpr int snap_rom_bytes = MEM_KERNAL_ROM_SIZE + MEM_BASIC_ROM_SIZE + MEM_CHARGEN_ROM_SIZE;
// Four single bytes and the RAM, 65540 in all.
constexpr uint32_t snap_mem_fields = 4 + sizeof mem_ram;

// Opens a module of version 0.0 that holds at least `fields` bytes after its
// header. Null when it is missing (*missing set), or, with a message, when it
// is of another version or too short.
snapshot_module_t *open_snapshot_module(snapshot_t *snapshot, const char *name, uint32_t fields,
                                        bool *missing)
{
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(snapshot, name, &major, &minor);
    *missing = m == nullptr;
    if (m == nullptr) {
        return nullptr;
    }
    // Any difference is refused, older or newer, because the readers know one layout.
    if (major != snap_major || minor != snap_minor) {
        log_error(mem_log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                  snap_major, snap_minor);
        snapshot_module_close(m);
        return nullptr;
    }
    // The module's size counts its header, so the header length is added to the bytes wanted.
    if (m->size < SNAPSHOT_MODULE_HEADER_LEN + fields) {
        log_error(mem_log, "Snapshot module %s is too short.", name);
        snapshot_module_close(m);
        return nullptr;
    }
    return m;
}

// The three images of "C64ROM" in buffer: 1, 0 without the module, -1 refused.
int read_rom_images(snapshot_t *snapshot, BYTE *buffer)
{
    // Separates an absent module, which is allowed, from one that was found but refused.
    bool missing = false;
    snapshot_module_t *m = open_snapshot_module(snapshot, snap_rom_module_name, snap_rom_bytes,
                                                &missing);
    if (m == nullptr) {
        return missing ? 0 : -1;
    }
    const bool ok = snapshot_module_read_byte_array(m, buffer, snap_rom_bytes) >= 0;
    snapshot_module_close(m);
    if (!ok) {
        log_error(mem_log, "Snapshot module %s is too short.", snap_rom_module_name);
        return -1;
    }
    return 1;
}

void install_rom_images(const BYTE *buffer)
{
    // The whole Kernal is about to be overwritten; traps_back then puts the traps into the new
    // image.
    const int token = traps_off();
    std::memcpy(mem_kernal_rom, buffer, MEM_KERNAL_ROM_SIZE);
    std::memcpy(mem_basic_rom, buffer + MEM_KERNAL_ROM_SIZE, MEM_BASIC_ROM_SIZE);
    std::memcpy(mem_chargen_rom, buffer + MEM_KERNAL_ROM_SIZE + MEM_BASIC_ROM_SIZE,
                MEM_CHARGEN_ROM_SIZE);
    // A revision set in mem_kernal_rev is applied to restored images too. The result is ignored,
    // so a failed patch does not fail the restore.
    mem_check_kernal_checksum();
    check_basic_checksum();
    traps_back(token);
}

}  // namespace

// A snapshot without the ROM module is a success and leaves the present images in place.
int mem_snapshot_read_rom_module(snapshot_t *snapshot)
{
    auto buffer = std::make_unique<BYTE[]>(snap_rom_bytes);
    const int read = read_rom_images(snapshot, buffer.get());
    if (read > 0) {
        install_rom_images(buffer.get());
    }
    return read < 0 ? -1 : 0;
}

int mem_snapshot_read_module(snapshot_t *snapshot)
{
    bool missing = false;
    snapshot_module_t *m =
        open_snapshot_module(snapshot, snap_mem_module_name, snap_mem_fields, &missing);
    // Unlike the ROM module, the memory module is required, so missing and refused are treated
    // alike.
    if (m == nullptr) {
        return -1;
    }
    BYTE data, dir, exrom, game;
    // Heap storage keeps 64 KB off the stack and leaves mem_ram untouched until everything has
    // been checked.
    auto ram = std::make_unique<BYTE[]>(sizeof mem_ram);
    const bool ok = snapshot_module_read_byte(m, &data) >= 0 &&
                    snapshot_module_read_byte(m, &dir) >= 0 &&
                    snapshot_module_read_byte(m, &exrom) >= 0 &&
                    snapshot_module_read_byte(m, &game) >= 0 &&
                    snapshot_module_read_byte_array(m, ram.get(), sizeof mem_ram) >= 0;
    snapshot_module_close(m);
    if (!ok) {
        log_error(mem_log, "Snapshot module %s is too short.", snap_mem_module_name);
        return -1;
    }
    // Both lines are 0 or 1; other values are turned away before they reach the memory
    // configuration.
    if (exrom > 1 || game > 1) {
        log_error(mem_log, "Snapshot module %s holds a cartridge line out of range.",
                  snap_mem_module_name);
        return -1;
    }
    // Both modules are read whole before either takes effect.
    auto roms = std::make_unique<BYTE[]>(snap_rom_bytes);
    const int rom_read = read_rom_images(snapshot, roms.get());
    if (rom_read < 0) {
        return -1;
    }

    std::memcpy(mem_ram, ram.get(), sizeof mem_ram);
    mem_port_data = data;
    mem_port_dir = dir;
    cartridge_exrom_line = exrom;
    cartridge_game_line = game;
    // Must follow the port and line assignments, since the configuration in force has to match the
    // restored values.
    mem_update_config();
    if (rom_read > 0) {
        install_rom_images(roms.get());
    }

    // Without a hook the snapshot counts as having no module of the unit. A failure from here on
    // returns -1 with RAM, port and ROMs already replaced.
    const int reu = mem_reu_hooks.snapshot_read ? mem_reu_hooks.snapshot_read(snapshot) : 1;
    if (reu < 0) {
        return -1;
    }
    if (reu == 0) {
        // Set directly, not through the resource setter, so the enable hook is not called after
        // the unit has read its state.
        mem_reu_enabled = 1;
    } else {
        // The snapshot has no unit, so one that is running is switched off to match.
        if (mem_reu_enabled && mem_reu_hooks.disable) {
            mem_reu_hooks.disable();
        }
        mem_reu_enabled = 0;
    }

    update_menus();
    return 0;
}

// Clears settings, names, patch groups and trap hooks; the contents of mem_ram and mem_rom are not
// touched.
void mem_rom_reset_for_tests()
{
    if (mem_log != LOG_ERR) {
        log_close(mem_log);
    }
    // Back to the unopened mark, so the next mem_load_roms opens a new log.
    mem_log = LOG_ERR;
    mem_rom_loaded = 0;
    mem_emuid_enabled = 0;
    mem_reu_enabled = 0;
    free(mem_kernal_rev);
    mem_kernal_rev = nullptr;
    free(kernal_rom_name);
    free(basic_rom_name);
    free(chargen_rom_name);
    kernal_rom_name = basic_rom_name = chargen_rom_name = nullptr;
    for (auto &g : patch_groups) {
        g = nullptr;
    }
    mem_trap_hooks = {};
}
