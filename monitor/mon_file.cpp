// File, disk and command-file commands of the monitor.
#include "monitor/mon_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/machine.h"
#include "frontend/console.h"
#include "monitor/mon_memory.h"
#include "monitor/mon_parse.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_command.h"

namespace {

// Moves bytes between the machine's memory, files and unit 8's disk image, and keeps in fs the
// state that recording and playback share. Saving builds a new file and renames it over the
// target, while loading writes straight into memory. The disk commands get their drive from
// unit8_disk, which prints the refusal itself, so they return silently on null. A playback request
// is merely noted; mon_run_playback later opens the file and feeds its lines to mon_parse_line
// with playing set, which holds off recording and further requests meanwhile.
struct file_state_t {
    // Non-null exactly while a recording is open; owned here and closed by mon_end_recording,
    // mon_file_init or a failed write.
    FILE *record = nullptr;
    std::string record_name;
    std::optional<std::string> playback;  // asked for by the current line
    bool playing = false;
};
file_state_t fs;

// A new file beside `name', created for writing; its name in *tmp.
FILE *create_beside(const std::string &name, std::string *tmp)
{
    // The names tried are "x.new", "x.new1" and so on up to "x.new99"; when all exist the result
    // is null.
    for (int i = 0; i < 100; i++) {
        *tmp = name + ".new" + (i > 0 ? std::to_string(i) : "");
        // O_EXCL makes open fail on an existing file, so a file that happens to have this name is
        // never overwritten.
        const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE *f = fdopen(fd, "wb");
            if (f == nullptr) {
                close(fd);
                unlink(tmp->c_str());
            }
            return f;
        }
        // Only a taken name is worth another try. Any other error would repeat for each name, and
        // errno is left for the caller's message.
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

// The hardware-level drive's GCR copy would overwrite what is written here.
vdrive_t *unit8_disk()
{
    // This test comes before the image is looked at, so a busy drive is reported as such even if
    // no image is attached.
    if (mon_disk_busy(8)) {
        console_mon_out("Disk is in use by the hardware-level drive.\n");
        return nullptr;
    }
    vdrive_t *vd = attach_unit_table[0].vdrive;
    if (vd == nullptr || vd->image == nullptr) {
        console_mon_out("No disk attached\n");
        return nullptr;
    }
    return vd;
}

// Snapshots are taken between two instructions of the computer only.
bool computer_between_instructions()
{
    // With the monitor open, the stop must have come from the computer's own hook; one from
    // another space may catch the computer in mid-instruction. With the monitor closed there is no
    // such stop to check.
    if (mon_monitor_active && mon_hook_memspace != MON_SPACE_COMPUTER) {
        console_mon_out("Computer registers are busy.\n");
        return false;
    }
    return true;
}

}  // namespace

void mon_file_init()
{
    // A recording still open is closed first, since the assignment below would lose its FILE
    // pointer. The assignment also drops a pending playback.
    if (fs.record != nullptr) {
        std::fclose(fs.record);
    }
    fs = file_state_t{};
}

// ---------------------------------------------------------------------------
// Memory from and to files.

void mon_load_file(const char *file, MON_ADDR addr, int is_bload)
{
    FILE *f = std::fopen(file, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "%s: %s\n", file, std::strerror(errno));
        console_mon_out("Loading failed.\n");
        return;
    }
    WORD load_addr = 0;
    // Without is_bload the first two bytes are the load address, low byte first: $01 $08 gives
    // $0801. They are consumed even when the caller gave an address, so they never land in memory.
    if (!is_bload) {
        const int lo = std::fgetc(f);
        // The second byte is read only if the first exists, so testing hi alone catches files of
        // zero and of one byte.
        const int hi = lo == EOF ? EOF : std::fgetc(f);
        if (hi == EOF) {
            std::fclose(f);
            console_mon_out("Loading failed.\n");
            return;
        }
        load_addr = static_cast<WORD>(lo | hi << 8);
    }
    if (mon_addr_is_bad(addr)) {
        if (is_bload) {
            std::fclose(f);
            console_mon_out("No LOAD address given.\n");
            return;
        }
        // A load address whose low byte is 1, such as $0801 or $1001, is taken as a BASIC
        // program's and replaced by the current start of BASIC text.
        if ((load_addr & 0xff) == 1) {
            mem_get_basic_text(&load_addr, nullptr);
        }
        addr = mon_new_addr(MON_SPACE_COMPUTER, load_addr);
    } else {
        addr = mon_addr_with_default_space(addr);
    }
    const int space = mon_addr_space(addr);
    if (!mon_space_available(space)) {
        std::fclose(f);
        return;
    }
    const WORD start = mon_addr_location(addr);
    console_mon_out("Loading %s", file);
    console_mon_out(" from %04X\n", start);
    // Up to $FFFF and no further.
    const long room = 0x10000L - start;
    long count = 0;
    int c;
    // The room is tested before the read: from $FFF0 there is room for 16 bytes, and the
    // seventeenth is neither read nor wrapped round to $0000.
    while (count < room && (c = std::fgetc(f)) != EOF) {
        mon_set_mem(space, static_cast<WORD>(start + count), static_cast<BYTE>(c));
        count++;
    }
    std::fclose(f);
    console_mon_out("%lx bytes\n", count);
    // Only a file with a load address that went into the computer's memory moves the BASIC text
    // pointers; a bload or a load into a drive leaves them alone.
    if (!is_bload && space == MON_SPACE_COMPUTER) {
        mem_set_basic_text(start, static_cast<WORD>(start + count));
    }
}

void mon_save_file(const char *file, MON_ADDR start, MON_ADDR end, int is_bsave)
{
    // The range is resolved in place, so start and end are read again only after this call.
    const long len = mon_evaluate_address_range(&start, &end, 1, 0);
    if (len < 0) {
        console_mon_out("Invalid range.\n");
        return;
    }
    // A range that wraps past $FFFF has a valid length but is refused here.
    if (mon_addr_location(end) < mon_addr_location(start)) {
        console_mon_out("Start address must be below end address.\n");
        return;
    }
    const int space = mon_addr_space(start);
    if (!mon_space_available(space)) {
        return;
    }
    std::string tmp;
    // The target keeps its old contents until the rename at the end, so a failed save does not
    // cost the user the earlier file.
    FILE *f = create_beside(file, &tmp);
    if (f == nullptr) {
        console_mon_out("Saving for `%s' failed: %s.\n", file, std::strerror(errno));
        return;
    }
    std::printf("Saving file `%s'...\n", file);
    std::fflush(stdout);
    std::vector<BYTE> bytes;
    const WORD s = mon_addr_location(start);
    // The same two-byte header that mon_load_file reads: $0801 is written as $01 $08.
    if (!is_bsave) {
        bytes.push_back(static_cast<BYTE>(s & 0xff));
        bytes.push_back(static_cast<BYTE>(s >> 8));
    }
    for (long i = 0; i < len; i++) {
        bytes.push_back(mon_get_mem(space, static_cast<WORD>(s + i)));
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The flush brings out write errors such as a full disk while errno can still be kept; `&& ok'
    // stands last so that the flush runs in any case.
    ok = std::fflush(f) == 0 && ok;
    int err = ok ? 0 : errno;
    // The file is closed whatever happened before, but its error counts only if none came earlier,
    // so the message names the first cause.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Both names are in the same directory, so the rename replaces the target in one step.
    if (ok && std::rename(tmp.c_str(), file) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        console_mon_out("Saving for `%s' failed: %s.\n", file, std::strerror(err));
    }
}

void mon_verify_file(const char *file, MON_ADDR addr)
{
    console_mon_out("Verify file %s at address $%04x\n", file, mon_addr_location(addr));
}

// ---------------------------------------------------------------------------
// Disk blocks and commands.

void mon_block_read(int track, int sector, MON_ADDR addr)
{
    vdrive_t *vd = unit8_disk();
    if (vd == nullptr) {
        return;
    }
    BYTE buf[256];
    // The whole sector is in buf before memory is touched, so a read error changes nothing there.
    if (vdrive_read_sector(vd, buf, track, sector) != 0) {
        console_mon_out("Error reading track %d sector %d\n", track, sector);
        return;
    }
    if (!mon_addr_is_bad(addr)) {
        addr = mon_addr_with_default_space(addr);
        const int space = mon_addr_space(addr);
        if (!mon_space_available(space)) {
            return;
        }
        for (unsigned i = 0; i < 256; i++) {
            mon_set_mem(space, mon_addr_location(mon_addr_add(addr, i)), buf[i]);
        }
        console_mon_out("Read track %d sector %d into address $%04x\n", track, sector, mon_addr_location(addr));
        return;
    }
    // Without an address the sector is shown instead: 16 rows of 16 bytes, each headed by its
    // offset, so row 3 starts with ">0030", and a wider gap before every fourth byte.
    for (int row = 0; row < 16; row++) {
        std::string line;
        char b[8];
        std::snprintf(b, sizeof b, ">%04x", row * 16);
        line = b;
        for (int i = 0; i < 16; i++) {
            if (i % 4 == 0) {
                line += ' ';
            }
            std::snprintf(b, sizeof b, " %02x", buf[row * 16 + i]);
            line += b;
        }
        console_mon_out("%s\n", line.c_str());
    }
}

void mon_block_write(int track, int sector, MON_ADDR addr)
{
    vdrive_t *vd = unit8_disk();
    if (vd == nullptr) {
        return;
    }
    addr = mon_addr_with_default_space(addr);
    const int space = mon_addr_space(addr);
    if (!mon_space_available(space)) {
        return;
    }
    BYTE buf[256];
    // All 256 bytes are gathered before the drive is called, so the sector is written from one
    // complete copy.
    for (unsigned i = 0; i < 256; i++) {
        buf[i] = mon_get_mem(space, mon_addr_location(mon_addr_add(addr, i)));
    }
    if (vdrive_write_sector(vd, buf, track, sector) != 0) {
        console_mon_out("Error writing track %d sector %d\n", track, sector);
        return;
    }
    console_mon_out("Write data from address $%04x to track %d sector %d\n", mon_addr_location(addr), track, sector);
}

void mon_disk_command(const char *text)
{
    vdrive_t *vd = unit8_disk();
    if (vd == nullptr) {
        return;
    }
    // The length goes along with the text and leaves out the terminating NUL.
    vdrive_command_execute(vd, reinterpret_cast<const BYTE *>(text), static_cast<unsigned>(std::strlen(text)));
}

// ---------------------------------------------------------------------------
// Snapshots.

void mon_dump(const char *file)
{
    // The && keeps a refusal from also printing the write error; the snapshot is not tried then.
    if (computer_between_instructions() && machine_write_snapshot(file, 0, 0) < 0) {
        console_mon_out("Unable to write snapshot `%s'.\n", file);
    }
}

void mon_undump(const char *file)
{
    if (computer_between_instructions() && machine_read_snapshot(file) < 0) {
        console_mon_out("Unable to read snapshot `%s'.\n", file);
    }
}

// ---------------------------------------------------------------------------
// Recording and playback.

void mon_record_commands(const char *file)
{
    // Opening a second file would lose the first FILE pointer, so a running recording has to be
    // ended first.
    if (fs.record != nullptr) {
        console_mon_out("Recording already in progress. Use 'stop' to end recording.\n");
        return;
    }
    fs.record = std::fopen(file, "w");
    if (fs.record == nullptr) {
        console_mon_out("Cannot create `%s': %s.\n", file, std::strerror(errno));
        return;
    }
    fs.record_name = file;
}

void mon_end_recording()
{
    if (fs.record == nullptr) {
        console_mon_out("No file is currently being recorded.\n");
        return;
    }
    std::fclose(fs.record);
    fs.record = nullptr;
    console_mon_out("Closed file %s.\n", fs.record_name.c_str());
}

void mon_record_line(const char *line)
{
    // Lines that come from a playback file are not recorded.
    if (fs.record == nullptr || fs.playing) {
        return;
    }
    // Flushing after each line keeps the file complete up to the last command, and shows a write
    // error at the line that caused it.
    if (std::fprintf(fs.record, "%s\n", line) < 0 || std::fflush(fs.record) != 0) {
        console_mon_out("Error while recording commands. Output file closed.\n");
        std::fclose(fs.record);
        fs.record = nullptr;
    }
}

void mon_playback_commands(const char *file)
{
    // A playback command inside a played file is ignored, so playbacks do not nest. Otherwise the
    // last request before mon_run_playback wins.
    if (!fs.playing) {
        fs.playback = file;
    }
}

void mon_run_playback()
{
    if (!fs.playback) {
        return;
    }
    const std::string name = *fs.playback;
    // The request is cleared before the file is opened, so a file that cannot be opened is not
    // tried again on the next call.
    fs.playback.reset();
    FILE *f = std::fopen(name.c_str(), "r");
    if (f == nullptr) {
        console_mon_out("Playback for `%s' failed: %s.\n", name.c_str(), std::strerror(errno));
        return;
    }
    fs.playing = true;
    int number = 0;
    for (;;) {
        std::string line;
        bool too_long = false;
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            // One character more than the limit is kept, so that 254 characters and a CR still
            // fit; the rest is read and dropped to reach the next line.
            if (line.size() < MON_PLAYBACK_LINE_MAX + 1u) {
                line += static_cast<char>(c);
            } else {
                too_long = true;
            }
        }
        // End of file with nothing read ends the loop, while a last line without LF is still
        // carried out below.
        if (c == EOF && line.empty() && !too_long) {
            break;
        }
        number++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        too_long = too_long || line.size() > static_cast<size_t>(MON_PLAYBACK_LINE_MAX);
        if (too_long) {
            console_mon_out("Skipping line %d of `%s': longer than %d characters.\n", number, name.c_str(),
                            MON_PLAYBACK_LINE_MAX);
        } else if (line == "stop") {
            break;
        } else {
            mon_parse_line(line.c_str());
        }
        // A command that sets mon_exit_value ends the playback; the lines after it are not run.
        if (c == EOF || mon_exit_value != 0) {
            break;
        }
    }
    fs.playing = false;
    std::fclose(f);
}
