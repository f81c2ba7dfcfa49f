// Autostart of disk and tape images, program files and snapshots.
#include "peripherals/autostart/autostart.h"
#include "peripherals/autostart/autostart_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/kbdbuf.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/charset.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/util.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fsdevice.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/serial/serial.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/tape.h"

namespace {

// Starts programs by typing for the user. A starter such as autostart_disk() or autostart_tape()
// attaches the medium, stores the program name, resets the machine and sets a waiting state. Calls
// of autostart_advance() then look for the READY. prompt on the screen and feed LOAD and RUN to
// the keyboard; the bus callbacks finish a disk load through virtual devices, and a CPU trap
// restores a snapshot. State, name and remembered drive setting are shared in as, the hooks to
// other components in ops. A reset that was not requested here cancels the run.
struct autostart_config_t {
    clk_t min_clk = 0;
    int handle_tde = 0;
    WORD blnsw = 0;
    WORD pnt = 0;
    WORD pntr = 0;
    WORD lnmx = 0;
};

// orig_tde means something only while tde_remembered is set. has_name tells a missing name from an
// empty one, and a log of LOG_ERR has not been opened yet.
struct autostart_data_t {
    log_t log = LOG_ERR;
    autostart_config_t config;
    int state = AUTOSTART_NONE;
    bool has_name = false;
    std::string name;  // program name (PETSCII) or snapshot file name
    bool tde_remembered = false;
    int orig_tde = 0;
    // Set just before our own reset and cleared by autostart_reset(), so that this reset does not
    // cancel the run it belongs to.
    bool reset_by_autostart = false;
};

autostart_data_t as;

// Only a probe: the file is opened as a C64 snapshot and closed again, and the versions read are
// dropped. The restore itself goes through read_snapshot.
int default_open_snapshot(const char *file_name)
{
    BYTE major = 0, minor = 0;
    snapshot_t *s = snapshot_open(file_name, &major, &minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    snapshot_close(s);
    return 0;
}

void default_reset()
{
    mem_powerup();
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
}

void default_request_trap(void (*func)(WORD pc, void *data))
{
    interrupt_trigger_trap(&maincpu_int_status, func, nullptr);
}

int default_use_host_drive(unsigned int unit)
{
    // The image goes before the host directory takes over the unit. Unit 8 sets the resource
    // FileSystemDevice8.
    attach_detach_disk_image(static_cast<int>(unit));
    return resources_set_value_sprintf("FileSystemDevice%u", resource_value_t(1), unit);
}

void default_error_dialog(const char *text)
{
    log_error(LOG_DEFAULT, "%s", text);
}

autostart_ops_t ops = autostart_default_ops();

// A min_clk of 0, which is also its value before autostart_init(), means that autostart is off.
bool available()
{
    return as.config.min_clk != 0;
}

void set_state(int state)
{
    as.state = state;
}

// Copies the text, so callers may free theirs at once. Null records that there is no name.
void set_name(const char *name)
{
    as.has_name = name != nullptr;
    as.name = name != nullptr ? name : "";
}

void release_name()
{
    as.has_name = false;
    as.name.clear();
    as.name.shrink_to_fit();
}

// "%s not available." for a starter whose component is missing; -1.
int not_available(const char *what)
{
    log_error(as.log, "%s not available.", what);
    set_state(AUTOSTART_ERROR);
    return -1;
}

// The program to load into *name (a new heap copy, or null for none): the
// name given, else the n-th file of the image's listing when n is not 0.
int pick_program(const char *file_name, const char *program_name, unsigned int program_number,
                 char *(*name_by_number)(const char *, unsigned int), const char *listing,
                 char **name)
{
    *name = nullptr;
    // A given name wins over a number. With neither, *name stays null and the call still succeeds.
    if (program_name != nullptr) {
        *name = stralloc(program_name);
    } else if (program_number != 0) {
        if (name_by_number == nullptr) {
            return not_available(listing);
        }
        *name = name_by_number(file_name, program_number);
        // Nothing is attached yet at this point, because the starters pick the program first.
        if (*name == nullptr) {
            set_state(AUTOSTART_ERROR);
            return -1;
        }
    }
    return 0;
}

// A name as typed between quotes: the fill after the name dropped, a quote
// (which would end the name on the line) made a one-character wildcard.
std::string typed_name(const char *name, char quote_stand_in)
{
    std::string out;
    for (const char *c = name; *c != '\0'; c++) {
        // Compared as an unsigned byte, because 0xa0 in a signed char is negative and would not
        // match.
        const BYTE b = static_cast<BYTE>(*c);
        if (b == 0xa0) {
            break;
        }
        if (b == '"') {
            if (quote_stand_in == '\0') {
                break;
            }
            out += quote_stand_in;
        } else {
            out += *c;
        }
    }
    return out;
}

void reset_for_autostart()
{
    log_message(as.log, "Resetting the machine to autostart '%s'",
                as.has_name ? as.name.c_str() : "*");
    // Set ahead of the call, because a hook may reset at once and reach autostart_reset() from
    // within. Callers store the name before this and set their waiting state after it.
    as.reset_by_autostart = true;
    if (ops.reset != nullptr) {
        ops.reset();
    }
}

void feed(const std::string &text)
{
    if (ops.kbdbuf_feed != nullptr) {
        ops.kbdbuf_feed(text.c_str());
    }
}

int true_drive_emulation()
{
    return ops.get_true_drive_emulation != nullptr ? ops.get_true_drive_emulation() : 0;
}

void set_true_drive_emulation(int on)
{
    if (ops.set_true_drive_emulation != nullptr) {
        ops.set_true_drive_emulation(on);
    }
}

void turned_off_error()
{
    set_state(AUTOSTART_ERROR);
    log_error(as.log, "Turned off.");
}

// Callbacks of ours still on the bus after autostart stopped would type RUN
// into a later load of the user's.
void clear_bus_callbacks()
{
    if (ops.set_attention_callback != nullptr) {
        ops.set_attention_callback(nullptr);
    }
    if (ops.set_eof_callback != nullptr) {
        ops.set_eof_callback(nullptr);
    }
}

// Waits for the prompt and types LOAD; without a name it is a bare LOAD, which takes the next
// program on the tape. Result 1 of the screen check gives up, and 2 leaves the state for a later
// call.
void advance_hastape()
{
    switch (autostart_check_screen()) {
    case 0:
        log_message(as.log, "Loading file.");
        if (as.has_name && !as.name.empty()) {
            feed("LOAD\"" + typed_name(as.name.c_str(), '\0') + "\"\r");
        } else {
            feed("LOAD\r");
        }
        set_state(AUTOSTART_LOADINGTAPE);
        release_name();
        if (ops.datasette_control != nullptr) {
            ops.datasette_control(1);
        }
        break;
    case 1:
        turned_off_error();
        break;
    default:
        break;
    }
}

// The prompt that counts is the one after the load. While the typed LOAD is pending or the load
// keeps the cursor off, autostart_check_screen() gives 2.
void advance_loadingtape()
{
    switch (autostart_check_screen()) {
    case 0:
        log_message(as.log, "Starting program.");
        feed("RUN\r");
        set_state(AUTOSTART_DONE);
        break;
    case 1:
        turned_off_error();
        break;
    default:
        break;
    }
}

void advance_hasdisk()
{
    switch (autostart_check_screen()) {
    case 0: {
        std::string name = as.has_name ? typed_name(as.name.c_str(), '?') : "";
        // A missing name, or one that typed_name() leaves empty, becomes *, which loads the first
        // file.
        if (name.empty()) {
            name = "*";
        }
        log_message(as.log, "Loading program '%s'", name.c_str());
        // Remembered before the switch below, so that autostart_on_eof() or the error path of
        // autostart_advance() can put it back.
        as.orig_tde = true_drive_emulation();
        as.tde_remembered = true;
        const int virtual_devices = resources_get_int("VirtualDevices");
        // Virtual devices answer the bus without an emulated drive, so true drive emulation goes
        // off with them and on without them.
        if (as.config.handle_tde && ops.set_true_drive_emulation != nullptr) {
            if (virtual_devices) {
                if (as.orig_tde) {
                    log_message(as.log, "Switching true drive emulation off.");
                }
                set_true_drive_emulation(0);
            } else {
                if (!as.orig_tde) {
                    log_message(as.log, "Switching true drive emulation on.");
                }
                set_true_drive_emulation(1);
            }
        }
        // The final 1 loads to the address stored in the file, not to the start of BASIC.
        feed("LOAD\"" + name + "\",8,1\r");
        if (virtual_devices || !as.config.handle_tde) {
            set_state(AUTOSTART_LOADINGDISK);
            release_name();
            if (ops.set_attention_callback != nullptr) {
                ops.set_attention_callback(autostart_on_attention);
            }
        } else {
            // No bus callback is armed on this path, so RUN is queued right behind LOAD and waits
            // there while the load runs.
            feed("RUN\r");
            set_state(AUTOSTART_DONE);
        }
        break;
    }
    case 1:
        turned_off_error();
        break;
    default:
        break;
    }
}

// The extension of a P00-style name: 0-4 (DEL, SEQ, PRG, USR, REL) or -1.
int p00_type(const char *file_name)
{
    // Looks at the last path component alone, so a dot in a directory name is not taken for the
    // extension.
    const char *base = std::strrchr(file_name, '/');
    base = base != nullptr ? base + 1 : file_name;
    const char *dot = std::strrchr(base, '.');
    if (dot == nullptr || std::strlen(dot + 1) != 3) {
        return -1;
    }
    static const char letters[] = "dspur";
    // Setting bit 5 folds capitals: the P of GAME.P00 becomes p, found at index 2.
    const char *letter = std::strchr(letters, dot[1] | 0x20);
    if (dot[1] == '\0' || letter == nullptr || dot[2] < '0' || dot[2] > '9' || dot[3] < '0' ||
        dot[3] > '9') {
        return -1;
    }
    return static_cast<int>(letter - letters);
}

// The C64 name in a P00 header, up to its fill; false when the header is
// not one.
bool p00_header_name(FILE *f, std::string *name)
{
    // The read begins at the current file position, so it has to follow the opening directly.
    // Comparing 8 bytes takes in the zero that ends "C64File".
    BYTE header[26];
    if (std::fread(header, 1, sizeof header, f) != sizeof header ||
        std::memcmp(header, "C64File", 8) != 0) {
        return false;
    }
    name->clear();
    // The name has at most 16 characters; a zero or the 0xa0 fill ends it sooner.
    for (int i = 8; i < 24 && header[i] != 0 && header[i] != 0xa0; i++) {
        *name += static_cast<char>(header[i]);
    }
    return true;
}

// The file's directory, absolute, with '/' at the end.
std::string host_directory_of(const char *file_name)
{
    std::string path = file_name;
    const size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // A relative path is put behind the current directory: games/a.prg under /tmp gives
    // /tmp/games/. If that directory cannot be had, "." takes its place.
    if (dir.empty() || dir[0] != '/') {
        char *cwd = util_get_current_dir();
        std::string base = cwd != nullptr ? cwd : ".";
        std::free(cwd);
        if (base.empty() || base.back() != '/') {
            base += '/';
        }
        dir = base + dir;
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

int default_datasette_control(int command)
{
    datasette_control(command);
    return 0;
}

int default_set_host_directory(const char *directory, unsigned int unit)
{
    fsdevice_set_directory(directory, unit);
    return 0;
}

}  // namespace

autostart_ops_t autostart_default_ops()
{
    // Hooks start out null, which the code here takes to mean a missing component.
    autostart_ops_t o{};
    o.attach_disk = attach_disk_image;
    o.attach_tape = tape_image_attach;
    o.datasette_control = default_datasette_control;
    o.disk_name_by_number = imagecontents_filename_by_number_disk;
    o.tape_name_by_number = imagecontents_filename_by_number_tape;
    o.set_host_directory = default_set_host_directory;
    o.use_host_drive = default_use_host_drive;
    o.get_true_drive_emulation = [] { return resources_get_int("DriveTrueEmulation"); };
    o.set_true_drive_emulation = [](int on) { resources_set_value("DriveTrueEmulation", resource_value_t(on)); };
    o.open_snapshot = default_open_snapshot;
    o.read_snapshot = machine_read_snapshot;
    o.reset = default_reset;
    o.request_trap = default_request_trap;
    o.kbdbuf_feed = kbdbuf_feed;
    o.kbdbuf_is_empty = kbdbuf_is_empty;
    o.set_attention_callback = serial_set_attention_callback;
    o.set_eof_callback = serial_set_eof_callback;
    o.error_dialog = default_error_dialog;
    return o;
}

void autostart_set_ops(const autostart_ops_t &new_ops)
{
    ops = new_ops;
}

const autostart_ops_t &autostart_get_ops()
{
    return ops;
}

int autostart_get_state()
{
    return as.state;
}

// The log is opened once; a repeated call replaces the configuration but keeps state and name. The
// last four arguments are addresses in C64 RAM, cut to 16 bits.
int autostart_init(clk_t min_clk, int handle_tde, int blnsw, int pnt, int pntr, int lnmx)
{
    if (as.log == LOG_ERR) {
        as.log = log_open("AUTOSTART");
    }
    as.config = {min_clk, handle_tde, static_cast<WORD>(blnsw), static_cast<WORD>(pnt),
                 static_cast<WORD>(pntr), static_cast<WORD>(lnmx)};
    return 0;
}

// Gives 0 when READY. stands on the line above the cursor, 1 when something else does, and 2 when
// it is too early to tell.
int autostart_check_screen()
{
    // Too early means that typed keys are pending, the cursor is not in column 0, or its blinking
    // is off, as it is during a load.
    if ((ops.kbdbuf_is_empty != nullptr && !ops.kbdbuf_is_empty()) ||
        mem_ram[as.config.pntr] != 0 || mem_ram[as.config.blnsw] != 0) {
        return 2;
    }
    const unsigned line = mem_ram[as.config.pnt] | (mem_ram[(as.config.pnt + 1) & 0xffff] << 8);
    // lnmx holds the last column, so one more is the line length: with 39 and the cursor line at
    // $0518, the text is sought at $04F0. A result below 0 wraps and is masked where memory is
    // read.
    const unsigned start = line - (mem_ram[as.config.lnmx] + 1u);
    static const char text[] = "READY.";
    for (unsigned i = 0; text[i] != '\0'; i++) {
        const BYTE screen = mem_ram[(start + i) & 0xffff];
        // Modulo 64 turns the capitals into screen codes: R goes from 82 to 18, while the full
        // stop stays 46.
        if (screen != (text[i] % 64)) {
            // A blank may still be filled in, so it means wait; a different character means
            // another screen.
            return screen == ' ' ? 2 : 1;
        }
    }
    return 0;
}

// Takes at most one step of the state machine per call. Until min_clk has been reached the screen
// is not judged at all.
void autostart_advance()
{
    if (!available() || maincpu_clk < as.config.min_clk) {
        return;
    }
    switch (as.state) {
    case AUTOSTART_HASTAPE:
        advance_hastape();
        break;
    case AUTOSTART_LOADINGTAPE:
        advance_loadingtape();
        break;
    case AUTOSTART_HASDISK:
        advance_hasdisk();
        break;
    case AUTOSTART_HASSNAPSHOT:
        log_message(as.log, "Restoring snapshot.");
        // The restore replaces the machine's state, so it is left to a trap. The name has to last
        // until then, and the trap is what releases it.
        if (ops.request_trap != nullptr) {
            ops.request_trap(autostart_load_snapshot_trap);
        }
        set_state(AUTOSTART_DONE);
        break;
    default:
        break;
    }
    // Only a value remembered for a disk load is put back, once.
    if (as.state == AUTOSTART_ERROR && as.tde_remembered) {
        as.tde_remembered = false;
        // Reached, for one, after autostart_disable() has stopped a disk load: that only sets the
        // error state, and the drive setting goes back on the next call here.
        if (as.config.handle_tde && ops.set_true_drive_emulation != nullptr) {
            log_message(as.log, "Now turning true drive emulation %s.", as.orig_tde ? "on" : "off");
            set_true_drive_emulation(as.orig_tde);
        }
    }
}

// The range test relies on the states from HASTAPE to DONE being consecutive. The flag excuses a
// single reset and is then cleared, so the next one cancels the run.
void autostart_reset()
{
    if (!as.reset_by_autostart && as.state >= AUTOSTART_HASTAPE && as.state <= AUTOSTART_DONE) {
        if (as.state == AUTOSTART_LOADINGDISK) {
            clear_bus_callbacks();
        }
        set_state(AUTOSTART_NONE);
        release_name();
        log_message(as.log, "Turned off.");
    }
    as.reset_by_autostart = false;
}

void autostart_disable()
{
    // Tested first, because turned_off_error() overwrites the state that tells whether callbacks
    // are set.
    if (as.state == AUTOSTART_LOADINGDISK) {
        clear_bus_callbacks();
    }
    turned_off_error();
}

// A null file name returns -1 with the state unchanged, while a program not found or a failed
// attach sets AUTOSTART_ERROR.
int autostart_disk(const char *file_name, const char *program_name, unsigned int program_number)
{
    if (ops.attach_disk == nullptr) {
        return not_available("Disk images are");
    }
    if (file_name == nullptr) {
        return -1;
    }
    char *name = nullptr;
    if (pick_program(file_name, program_name, program_number, ops.disk_name_by_number, "The contents of disk images are", &name) < 0) {
        return -1;
    }
    if (ops.attach_disk(8, file_name) < 0) {
        std::free(name);
        set_state(AUTOSTART_ERROR);
        return -1;
    }
    set_name(name);
    std::free(name);
    // With autostart off, the image stays attached and the call still counts as a success.
    if (available()) {
        reset_for_autostart();
        set_state(AUTOSTART_HASDISK);
    }
    return 0;
}

int autostart_tape(const char *file_name, const char *program_name, unsigned int program_number)
{
    if (ops.attach_tape == nullptr || ops.datasette_control == nullptr) {
        return not_available("Tape images are");
    }
    if (file_name == nullptr) {
        return -1;
    }
    char *name = nullptr;
    if (pick_program(file_name, program_name, program_number, ops.tape_name_by_number, "The contents of tape images are", &name) < 0) {
        return -1;
    }
    if (ops.attach_tape(file_name) < 0) {
        std::free(name);
        set_state(AUTOSTART_ERROR);
        return -1;
    }
    log_message(as.log, "Attached file `%s' as a tape image.", file_name);
    // An empty name takes the place of null; advance_hastape() types a bare LOAD for both.
    set_name(name != nullptr ? name : "");
    std::free(name);
    if (available()) {
        reset_for_autostart();
        set_state(AUTOSTART_HASTAPE);
    }
    return 0;
}

// The file is probed before the reset, so one that cannot be opened does not cost the user the
// running machine. The name stored here is the path, not a program name.
int autostart_snapshot(const char *file_name)
{
    if (file_name == nullptr || ops.open_snapshot == nullptr || ops.open_snapshot(file_name) < 0) {
        set_state(AUTOSTART_ERROR);
        return -1;
    }
    log_message(as.log, "Loading snapshot file `%s'.", file_name);
    set_name(file_name);
    reset_for_autostart();
    set_state(AUTOSTART_HASSNAPSHOT);
    return 0;
}

int autostart_prg(const char *file_name)
{
    if (file_name == nullptr) {
        return -1;
    }
    FILE *f = util_fopen_regular(file_name, "rb");
    if (f == nullptr) {
        log_error(as.log, "Cannot open `%s': %s", file_name, std::strerror(errno));
        return -1;
    }
    const int type = p00_type(file_name);
    // Of the P00 types only PRG can be run. Names without such an extension give -1 and go on.
    if (type >= 0 && type != 2) {
        std::fclose(f);
        return -1;
    }
    std::string name;
    const bool from_header = type == 2 && p00_header_name(f, &name);
    std::fclose(f);
    // Also used for a .P00 name without a valid header. The program name is then the host's file
    // name in PETSCII, extension included.
    if (!from_header) {
        const char *base = std::strrchr(file_name, '/');
        char *petscii = stralloc(base != nullptr ? base + 1 : file_name);
        charset_convert_string(petscii, CHARSET_ASCII_TO_PETSCII);
        name = petscii;
        std::free(petscii);
    }
    if (ops.set_host_directory == nullptr || ops.use_host_drive == nullptr) {
        return not_available("The host-directory drive is");
    }
    const std::string dir = host_directory_of(file_name);
    // The file itself is not attached: its directory becomes unit 8, and the program is loaded
    // from there by name.
    if (ops.set_host_directory(dir.c_str(), 8) < 0 || ops.use_host_drive(8) < 0) {
        set_state(AUTOSTART_ERROR);
        return -1;
    }
    set_true_drive_emulation(0);
    // The host directory is served through virtual devices. This also makes advance_hasdisk() take
    // the path with the bus callbacks.
    resources_set_value("VirtualDevices", resource_value_t(1));
    if (resources_query_type("FSDevice8ConvertP00") == RES_INTEGER) {
        resources_set_value("FSDevice8ConvertP00", resource_value_t(1));
    }
    set_name(name.c_str());
    reset_for_autostart();
    set_state(AUTOSTART_HASDISK);
    log_message(as.log, "Preparing to load PRG file `%s'.", file_name);
    return 0;
}

// Starts from whatever the device already holds. Without a name, unit 1 gets a bare LOAD and unit
// 8 gets *; other units give -1.
int autostart_device(int unit)
{
    if (!available()) {
        return -1;
    }
    if (unit == 1) {
        if (ops.datasette_control == nullptr) {
            return not_available("The datasette is");
        }
        set_name(nullptr);
        reset_for_autostart();
        set_state(AUTOSTART_HASTAPE);
        return 0;
    }
    if (unit == 8) {
        set_name(nullptr);
        reset_for_autostart();
        set_state(AUTOSTART_HASDISK);
        return 0;
    }
    return -1;
}

// Each starter doubles as the test for its type, so a failed attempt may leave AUTOSTART_ERROR,
// which a later success overwrites. autostart_prg() has to come last, because it hardly looks at
// the content and would take images as programs.
int autostart_autodetect(const char *file_name, const char *program_name,
                         unsigned int program_number)
{
    if (!available()) {
        log_error(as.log, "Autostart is not available on this setup.");
        return -1;
    }
    if (file_name == nullptr) {
        return -1;
    }
    log_message(as.log, "Autodetecting image type of `%s'.", file_name);
    if (autostart_disk(file_name, program_name, program_number) == 0) {
        log_message(as.log, "`%s' recognized as disk image.", file_name);
        return 0;
    }
    if (autostart_tape(file_name, program_name, program_number) == 0) {
        log_message(as.log, "`%s' recognized as tape image.", file_name);
        return 0;
    }
    if (autostart_snapshot(file_name) == 0) {
        log_message(as.log, "`%s' recognized as snapshot image.", file_name);
        return 0;
    }
    if (autostart_prg(file_name) == 0) {
        log_message(as.log, "`%s' recognized as program/p00 file.", file_name);
        return 0;
    }
    log_error(as.log, "`%s' is not a valid file.", file_name);
    return -1;
}

// Queues RUN while the load is under way. It then removes itself, or later attentions would type
// RUN again, and leaves the rest to autostart_on_eof().
void autostart_on_attention()
{
    feed("RUN\r");
    if (ops.set_attention_callback != nullptr) {
        ops.set_attention_callback(nullptr);
    }
    if (ops.set_eof_callback != nullptr) {
        ops.set_eof_callback(autostart_on_eof);
    }
}

// Ends a load through virtual devices: the drive setting can go back now that the file has been
// read, and the callback is removed so that later files do not arrive here.
void autostart_on_eof()
{
    if (as.config.handle_tde && as.tde_remembered) {
        if (ops.set_true_drive_emulation != nullptr) {
            if (as.orig_tde) {
                log_message(as.log, "Turning true drive emulation on.");
            }
            set_true_drive_emulation(as.orig_tde);
        }
    }
    // Cleared even if nothing was put back, so that a later error does not bring back an old
    // setting.
    as.tde_remembered = false;
    log_message(as.log, "Starting program.");
    set_state(AUTOSTART_DONE);
    if (ops.set_eof_callback != nullptr) {
        ops.set_eof_callback(nullptr);
    }
}

void autostart_load_snapshot_trap(WORD, void *)
{
    // A copy, because release_name() empties as.name before the file is read.
    const std::string file = as.name;
    release_name();
    if (ops.read_snapshot == nullptr || ops.read_snapshot(file.c_str()) < 0) {
        if (ops.error_dialog != nullptr) {
            ops.error_dialog("Cannot load snapshot file.");
        }
    }
}

void autostart_reset_for_tests()
{
    // The log is closed first, since the assignment below overwrites its handle.
    if (as.log != LOG_ERR) {
        log_close(as.log);
    }
    as = autostart_data_t{};
    ops = autostart_default_ops();
}
