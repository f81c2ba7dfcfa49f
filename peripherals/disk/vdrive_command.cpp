// Virtual drive: DOS commands and the error channel.

#include "peripherals/disk/vdrive_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_iec.h"
#include "peripherals/disk/vdrive_rel.h"
#include "peripherals/serial/serial.h"

// Runs the DOS commands sent to the drive and keeps the status line that channel 15 reads back.
// `vdrive_command_execute` clears the old error, picks a handler by the first letter and passes
// the returned code to `vdrive_command_set_error`. The first nonzero code stands until the error
// is cleared, so a handler that knows a track and sector reports them itself before returning.
// Handlers share the drive's BAM, directory search position and channels, which makes the order of
// their calls matter.
const vdrive_error_t vdrive_error_table[] = {
    {0, " OK"},
    {1, "FILES SCRATCHED"},
    {2, "SELECTED PARTITION"},
    {3, "UNIMPLEMENTED"},
    {20, "READ ERROR"},
    {21, "READ ERROR"},
    {22, "READ ERROR"},
    {23, "READ ERROR"},
    {24, "READ ERROR"},
    {25, "WRITE ERROR"},
    {26, "WRITE PROTECT ON"},
    {27, "READ ERROR"},
    {28, "WRITE ERROR"},
    {29, "DISK ID MISMATCH"},
    {30, "SYNTAX ERROR"},
    {31, "SYNTAX ERROR"},
    {32, "SYNTAX ERROR"},
    {33, "SYNTAX ERROR"},
    {34, "SYNTAX ERROR"},
    {39, "SYNTAX ERROR"},
    {50, "RECORD NOT PRESENT"},
    {60, "WRITE FILE OPEN"},
    {61, "FILE NOT OPEN"},
    {62, "FILE NOT FOUND"},
    {63, "FILE EXISTS"},
    {64, "FILE TYPE MISMATCH"},
    {65, "NO BLOCK"},
    {66, "ILLEGAL TRACK OR SECTOR"},
    {67, "ILLEGAL SYSTEM T OR S"},
    {70, "NO CHANNEL"},
    {72, "DISK FULL"},
    {73, "VIRTUAL DRIVE EMULATION V2.2"},
    {74, "DRIVE NOT READY"},
    {77, "SELECTED PARTITION ILLEGAL"},
    {80, "DIRECTORY NOT EMPTY"},
    {81, "PERMISSION DENIED"},
    {-1, nullptr},
};

namespace {

log_t vdrive_command_log = LOG_ERR;

struct rom_t {
    const BYTE *data;
    unsigned int size;
};
rom_t roms[5];

constexpr unsigned int command_max = 128;

bool is_separator(char c)
{
    return c == ' ' || c == ',' || c == ')' || c == '#';
}

// Up to `max` decimal numbers; the count of items (a non-number counts and
// ends the scan), so that count > max or a bad item shows.
int parse_numbers(const char *p, int *values, int max, bool *bad)
{
    int n = 0;
    *bad = false;
    for (;;) {
        while (*p != 0 && is_separator(*p)) {
            p++;
        }
        if (*p == 0) {
            return n;
        }
        // One number too many counts as a bad item: five numbers with `max` 4 return 5, and the
        // fifth is not stored.
        if (*p < '0' || *p > '9' || n == max) {
            *bad = true;
            return n + 1;
        }
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Further digits are skipped once the value reaches 100000, so it stays below 1000000
            // and fits an int.
            if (v < 100000) {
                v = v * 10 + (*p - '0');
            }
            p++;
        }
        values[n++] = static_cast<int>(v);
    }
}

bool block_in_image(vdrive_t *vdrive, int track, int sector)
{
    return vdrive_block_index(vdrive, track, sector) >= 0;
}

// Takes channel, drive, track and sector; the drive number plays no part in the transfer, and
// missing numbers are 0. A sector moves between the image and the channel's own buffer, so the
// channel must be in memory-buffer mode.
int block_rw(vdrive_t *vdrive, bool write, const char *params)
{
    int v[4] = {0, 0, 0, 0};
    bool bad;
    int n = parse_numbers(params, v, 4, &bad);
    if (n == 0 || n > 4 || bad) {
        log_message(vdrive_command_log, "B-R/W invalid parameter C:%i D:%i T:%i S:%i.", v[0], v[1],
                    v[2], v[3]);
        return CBMDOS_IPE_OK;
    }
    vdrive_channel_t *channel = &vdrive->channels[v[0] & 0x0f];
    if (channel->mode != BUFFER_MEMORY_BUFFER) {
        return CBMDOS_IPE_NO_CHANNEL;
    }
    if (!block_in_image(vdrive, v[2], v[3])) {
        // Sets the address now: when the same code is reported later with 0, 0, that call is
        // ignored and the status still shows this block.
        vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, v[2], v[3]);
        return CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR;
    }
    int rc;
    if (write) {
        if (vdrive->image->read_only) {
            return CBMDOS_IPE_WRITE_PROTECT_ON;
        }
        rc = vdrive_write_sector(vdrive, channel->buffer, v[2], v[3]) < 0
                 ? CBMDOS_IPE_WRITE_ERROR_VER
                 : 0;
    } else {
        rc = vdrive_read_sector(vdrive, channel->buffer, v[2], v[3]);
        if (rc < 0) {
            rc = CBMDOS_IPE_NOT_READY;
        }
    }
    // The channel starts again at byte 0 after a transfer was tried, even one that failed; the
    // earlier returns leave its position alone.
    channel->bufptr = 0;
    return rc;
}

// Opens a file by its text on a channel: the bus result.
int open_name(vdrive_t *vdrive, const char *name, unsigned int secondary)
{
    return vdrive_iec_open(vdrive, name, static_cast<int>(std::strlen(name)), secondary);
}

// A name (up to `end`) parsed as a file name: the name, its length and type.
bool parse_file_name(const char *text, const char *end, char *name, int *type)
{
    const BYTE *out;
    unsigned int length;
    int readmode = 0, rec_len = 0;
    *type = 0;
    if (vdrive_parse_name(reinterpret_cast<const BYTE *>(text),
                          static_cast<unsigned>(end - text), &out, &length, &readmode, type,
                          &rec_len) != 0) {
        return false;
    }
    if (length > 16) {
        length = 16;
    }
    std::memcpy(name, out, length);
    name[length] = 0;
    return true;
}

// The entry of the first file matching the name (and type, when not 0).
BYTE *find_file(vdrive_t *vdrive, const char *name, int type)
{
    // The search also leaves `dir_buffer` and `dir_slot` on the entry found, which rename relies
    // on to edit it in place. Deleted entries are passed over.
    vdrive_dir_find_first_slot(vdrive, reinterpret_cast<const BYTE *>(name),
                               static_cast<int>(std::strlen(name)), type);
    BYTE *entry;
    while ((entry = vdrive_dir_find_next_slot(vdrive)) != nullptr &&
           (entry[SLOT_TYPE_OFFSET] & 7) == FT_DEL) {
    }
    return entry;
}

bool needs_disk(char c)
{
    return std::strchr("BCNRSVP", c) != nullptr;
}

}  // namespace

void vdrive_command_init()
{
    vdrive_command_log = log_open("VDriveCommand");
}

// Keeps the pointer, not a copy, so the ROM must outlive the memory reads. A format outside 0 to 4
// is ignored.
void vdrive_command_set_rom(int format, const BYTE *rom, unsigned int size)
{
    if (format >= 0 && format < 5) {
        roms[format] = {rom, size};
    }
}

const char *vdrive_command_errortext(int code)
{
    for (const vdrive_error_t *e = vdrive_error_table; e->code >= 0; e++) {
        if (e->code == code) {
            return e->text;
        }
    }
    return "UNKNOWN ERROR NUMBER";
}

void vdrive_command_set_error(vdrive_t *vdrive, int code, int track, int sector)
{
    // The first error stands: after 66 with 40, 1 a second 66 with 0, 0 changes nothing. Code 0
    // passes this test and does replace an error with OK.
    if (code != 0 && vdrive->last_error != 0) {
        return;
    }
    vdrive->last_error = code;
    vdrive_channel_t *channel = &vdrive->channels[15];
    if (channel->buffer == nullptr) {
        return;
    }
    // The answer is the bytes left in `mem_buffer` by `vdrive_command_memory_read`, in place of a
    // status line. In both branches `length` is the index of the last byte, not a count: `00,
    // OK,00,00` and its carriage return are 13 bytes and give 12.
    if (code == CBMDOS_IPE_MEMORY_READ) {
        std::memcpy(channel->buffer, vdrive->mem_buffer, static_cast<size_t>(vdrive->mem_length));
        channel->length = vdrive->mem_length - 1;
    } else {
        const char *text = vdrive_command_errortext(code);
        int n = std::snprintf(reinterpret_cast<char *>(channel->buffer), 256, "%02d,%s,%02d,%02d\r",
                              code, text, track, sector);
        channel->length = n - 1;
        if (code != 0 && code != CBMDOS_IPE_DOS_VERSION) {
            log_message(vdrive_command_log, "ERR = %02d, %s, %02d, %02d", code, text, track,
                        sector);
        }
    }
    channel->bufptr = 0;
    channel->readmode = 0;
}

int vdrive_command_execute(vdrive_t *vdrive, const BYTE *buf, unsigned int length)
{
    if (length == 0) {
        return 0;
    }
    // The status reports this command only.
    vdrive->last_error = 0;
    if (length > command_max) {
        vdrive_command_set_error(vdrive, CBMDOS_IPE_LONG_LINE, 0, 0);
        return CBMDOS_IPE_LONG_LINE;
    }
    BYTE raw[command_max + 1];
    std::memcpy(raw, buf, length);
    raw[length] = 0;
    char first = static_cast<char>(raw[0]);
    // P and M- carry binary parameters: only a carriage return after them goes.
    bool binary = first == 'P' || (first == 'M' && length > 1 && raw[1] == '-');
    // In a P command of exactly five bytes, a last byte of 13 is the position within the record
    // and must stay; a sixth byte of 13 is the line end and goes.
    if (raw[length - 1] == '\r' && (!binary || length > 5)) {
        raw[--length] = 0;
    }
    // Text handlers use string functions that would stop at a zero byte, so zeros become spaces in
    // this copy. `raw` keeps them for P and M-, where zero is an ordinary parameter.
    char text[command_max + 1];
    std::memcpy(text, raw, length + 1);
    for (unsigned int i = 0; i < length; i++) {
        if (text[i] == 0) {
            text[i] = ' ';
        }
    }
    // A lone carriage return leaves length 0; `text + 1` then lies past the terminator and must
    // not be searched.
    const char *colon = binary || length == 0 ? nullptr : std::strchr(text + 1, ':');
    // Counted from the colon itself, so `colon + part_length` is the end of the command:
    // `N:DISK,01` has 9 characters and gives 8. Without a colon the handlers get a null pointer
    // and test for it before using the length.
    int part_length = colon != nullptr ? static_cast<int>(text + length - colon)
                                       : static_cast<int>(length);

    int rc;
    if (length == 0) {
        rc = CBMDOS_IPE_INVAL_CMD;
    } else if (vdrive->image == nullptr && needs_disk(first)) {
        rc = CBMDOS_IPE_NOT_READY;
    } else if (first == 'U' && vdrive->image == nullptr && length > 1 &&
               (((raw[1] & 0x0f) - 1) & 0x0f) <= 1) {
        rc = CBMDOS_IPE_NOT_READY;
    } else {
        switch (first) {
        case 'B':
            if (length < 3 || text[1] != '-') {
                rc = CBMDOS_IPE_INVAL_CMD;
            } else {
                // Without a colon the numbers follow the action letter directly; at length 3 `text
                // + 3` is the terminator and yields no numbers.
                rc = vdrive_command_block(vdrive, text[2],
                                          colon != nullptr ? colon + 1 : text + 3);
            }
            break;
        case 'C':
            rc = vdrive_command_copy(vdrive, text, static_cast<int>(length));
            break;
        case 'I':
            rc = vdrive_command_initialize(vdrive);
            break;
        case 'M':
            if (length < 2 || raw[1] != '-') {
                rc = CBMDOS_IPE_INVAL_CMD;
            } else {
                rc = vdrive_command_memory(vdrive, raw, length);
            }
            break;
        case 'N':
            rc = vdrive_command_format(vdrive, colon, part_length);
            break;
        case 'P':
            rc = vdrive_command_position(vdrive, raw, length);
            break;
        case 'R':
            rc = vdrive_command_rename(vdrive, colon, part_length);
            break;
        case 'S':
            rc = vdrive_command_scratch(vdrive, colon, part_length);
            break;
        case 'U': {
            // Only the low four bits count, so digit and letter forms agree: `1` (0x31) and `A`
            // (0x41) both give 0, `9` and `I` both give 8. `0` would give 15 and has its own test.
            int sel = length > 1 ? (((raw[1] & 0x0f) - 1) & 0x0f) : -1;
            const char *params = colon != nullptr ? colon + 1 : (length > 2 ? text + 2 : "");
            if (length > 1 && raw[1] == '0') {
                rc = 0;
            } else if (sel == 0 || sel == 1) {
                rc = vdrive_command_block(vdrive, sel == 0 ? 'R' : 'W', params);
            } else if (sel == 8 && length > 2 && (raw[2] == '-' || raw[2] == '+')) {
                // With a sign the command is accepted and does nothing, so open channels survive;
                // without one it closes them and answers with the version message.
                rc = 0;
            } else if (sel == 8 || sel == 9) {
                vdrive_close_all_channels(vdrive);
                rc = CBMDOS_IPE_DOS_VERSION;
            } else {
                rc = CBMDOS_IPE_NOT_READY;
            }
            break;
        }
        case 'V':
            rc = vdrive_command_validate(vdrive);
            break;
        default:
            log_message(vdrive_command_log, "Wrong command `%s'.", text);
            rc = CBMDOS_IPE_INVAL_CMD;
            break;
        }
    }
    // Needed for code 0 too, since this call also writes the OK line and, for a memory read, the
    // data.
    vdrive_command_set_error(vdrive, rc, 0, 0);
    return rc;
}

int vdrive_command_block(vdrive_t *vdrive, char command, const char *params)
{
    int v[3] = {0, 0, 0};
    bool bad;
    switch (command) {
    case 'A':
    case 'F': {
        parse_numbers(params, v, 3, &bad);
        int track = v[1], sector = v[2];
        if (!block_in_image(vdrive, track, sector)) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, track, sector);
            return CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR;
        }
        if (command == 'F') {
            // Freeing a block that is already free also succeeds. The change is made in the BAM in
            // memory; no write to the image happens here.
            vdrive_bam_free_sector(vdrive->image_format, vdrive->bam, track, sector);
            return 0;
        }
        if (vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, track, sector)) {
            return 0;
        }
        // The block is taken, so the status suggests another one, looking on the same track first.
        // The search claims what it finds, so that block is freed again at once to leave the map
        // as it was; 0, 0 means nothing was found.
        int t = track, s = 0;
        if (vdrive_bam_alloc_next_free_sector(vdrive, vdrive->bam, &t, &s) == 0) {
            vdrive_bam_free_sector(vdrive->image_format, vdrive->bam, t, s);
        } else {
            t = 0;
            s = 0;
        }
        vdrive_command_set_error(vdrive, CBMDOS_IPE_NO_BLOCK, t, s);
        return CBMDOS_IPE_NO_BLOCK;
    }
    case 'P': {
        int n = parse_numbers(params, v, 2, &bad);
        vdrive_channel_t *channel = &vdrive->channels[v[0] & 0x0f];
        if (n == 0 || channel->mode != BUFFER_MEMORY_BUFFER) {
            return CBMDOS_IPE_NO_CHANNEL;
        }
        // With only a channel given the position is 0. Larger values wrap within 256 bytes: 256
        // gives 0.
        channel->bufptr = v[1] & 0xff;
        return 0;
    }
    case 'R':
        return block_rw(vdrive, false, params);
    case 'W':
        return block_rw(vdrive, true, params);
    default:
        return CBMDOS_IPE_INVAL_CMD;
    }
}

// Writes the destination through channel 1 and reads each source through channel 0 in turn, so
// several sources are joined in the order given: `C:ALL=A,B` puts B after A. The text must have a
// zero at `length`, as the searches run to the terminator.
int vdrive_command_copy(vdrive_t *vdrive, const char *text, int length)
{
    const char *end = text + length;
    const char *colon = std::strchr(text, ':');
    const char *p = colon != nullptr ? colon + 1 : text + 1;
    const char *equal = std::strchr(p, '=');
    if (equal == nullptr) {
        return CBMDOS_IPE_INVAL;
    }
    char dest[17];
    int dest_type;
    if (!parse_file_name(p, equal, dest, &dest_type) || dest[0] == 0) {
        return CBMDOS_IPE_INVAL;
    }
    // The copy takes the type of the first source.
    const char *src = equal + 1;
    const char *src_end = std::strchr(src, ',');
    char first[17];
    int first_type;
    if (!parse_file_name(src, src_end != nullptr ? src_end : end, first, &first_type)) {
        return CBMDOS_IPE_INVAL;
    }
    BYTE *entry = find_file(vdrive, first, first_type);
    if (entry == nullptr) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    int type = entry[SLOT_TYPE_OFFSET] & 7;
    // Indexed by file type, with a filler for 0. Types outside SEQ to USR, such as relative files,
    // get P.
    const char letters[] = "?SPU";
    char target[32];
    std::snprintf(target, sizeof target, "%s,%c,W", dest,
                  type >= FT_SEQ && type <= FT_USR ? letters[type] : 'P');
    if (open_name(vdrive, target, 1) != 0) {
        return vdrive->last_error != 0 ? vdrive->last_error : CBMDOS_IPE_FILE_EXISTS;
    }
    while (src < end) {
        const char *next = std::strchr(src, ',');
        if (next == nullptr) {
            next = end;
        }
        char name[17];
        int src_type;
        if (!parse_file_name(src, next, name, &src_type)) {
            vdrive_iec_close(vdrive, 1);
            return CBMDOS_IPE_INVAL;
        }
        vdrive->last_error = 0;
        if (open_name(vdrive, name, 0) != 0) {
            // Clears what the failed open reported, or the not-found code would be ignored as a
            // second error.
            vdrive->last_error = 0;
            vdrive_iec_close(vdrive, 1);
            return CBMDOS_IPE_NOT_FOUND;
        }
        BYTE byte;
        while (vdrive_iec_read(vdrive, &byte, 0) == 0) {
            if (vdrive_iec_write(vdrive, byte, 1) != 0) {
                vdrive_iec_close(vdrive, 0);
                vdrive_iec_close(vdrive, 1);
                return CBMDOS_IPE_DISK_FULL;
            }
        }
        vdrive_iec_close(vdrive, 0);
        src = next < end ? next + 1 : end;
    }
    vdrive->last_error = 0;
    return vdrive_iec_close(vdrive, 1) == 0 ? 0 : vdrive->last_error;
}

// Works without a disk, when it only closes the channels. With one, the BAM in memory is read
// again from the image.
int vdrive_command_initialize(vdrive_t *vdrive)
{
    vdrive_close_all_channels(vdrive);
    if (vdrive->image != nullptr) {
        vdrive_bam_read_bam(vdrive);
    }
    return 0;
}

int vdrive_command_memory(vdrive_t *vdrive, const BYTE *buf, unsigned int length)
{
    // Of the memory commands only M-R is carried out; the others end here.
    if (length <= 3 || buf[2] != 'R') {
        return CBMDOS_IPE_INVAL;
    }
    // Low byte first, with a missing high byte taken as 0: 0x34, 0xc0 gives 0xc034. A missing
    // count means one byte, and the count is held to 1 to 128.
    WORD addr = static_cast<WORD>(buf[3] | (length > 4 ? buf[4] << 8 : 0));
    unsigned int count = length > 5 ? buf[5] : 1;
    if (count == 0) {
        count = 1;
    }
    if (count > 128) {
        count = 128;
    }
    return vdrive_command_memory_read(vdrive, buf, addr, count);
}

int vdrive_command_memory_read(vdrive_t *vdrive, const BYTE *, WORD addr, unsigned int length)
{
    int format = vdrive->image_format >= 0 && vdrive->image_format < 5 ? vdrive->image_format : 0;
    const rom_t &rom = roms[format];
    for (unsigned int i = 0; i < length; i++) {
        WORD a = static_cast<WORD>(addr + i);
        BYTE value = 0;
        if (a >= 0x8000) {
            if (rom.data == nullptr || rom.size == 0) {
                value = 0x55;
            } else {
                // The mask repeats the ROM through the upper half of memory and needs a size that
                // is a power of two: with 0x4000 bytes, 0xc123 reads offset 0x0123.
                value = rom.data[a & (rom.size - 1)];
            }
        }
        vdrive->mem_buffer[i] = value;
    }
    vdrive->mem_length = static_cast<int>(length);
    // This code makes `vdrive_command_set_error` hand out `mem_buffer` instead of a message.
    return CBMDOS_IPE_MEMORY_READ;
}

// Expects an image, and the text from the colon on. Data blocks are not erased: a new directory
// block, header and map make the disk empty. An id that is missing or one character long is filled
// up with spaces.
int vdrive_command_format(vdrive_t *vdrive, const char *text, int length)
{
    if (text == nullptr) {
        return CBMDOS_IPE_INVAL;
    }
    if (vdrive->image->read_only) {
        return CBMDOS_IPE_WRITE_PROTECT_ON;
    }
    const char *p = text + 1;
    const char *end = text + length;
    const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char *name_end = comma != nullptr ? comma : end;
    char name[17];
    size_t name_length = static_cast<size_t>(name_end - p);
    if (name_length > 16) {
        name_length = 16;
    }
    std::memcpy(name, p, name_length);
    name[name_length] = 0;
    if (name_length == 0) {
        std::strcpy(name, " ");
    }
    BYTE id[2] = {' ', ' '};
    if (comma != nullptr) {
        for (int i = 0; i < 2 && comma + 1 + i < end; i++) {
            id[i] = static_cast<BYTE>(comma[1 + i]);
        }
    }
    // Link track 0 ends the chain, so the directory consists of this one empty block. It has to be
    // on the disk before validate walks the directory.
    BYTE block[256] = {0, 0xff};
    if (vdrive_write_sector(vdrive, block, vdrive->dir_track, vdrive->dir_sector) < 0) {
        return CBMDOS_IPE_WRITE_ERROR_VER;
    }
    vdrive_bam_create_empty_bam(vdrive, name, id);
    // Validate starts by reading the BAM back from the image, so the new header must be written
    // first. The maps still show all blocks used at this point; validate rebuilds and writes them.
    vdrive_bam_write_bam(vdrive);
    return vdrive_command_validate(vdrive);
}

int vdrive_command_position(vdrive_t *vdrive, const BYTE *buf, unsigned int length)
{
    if (length < 5) {
        return CBMDOS_IPE_NOT_FOUND_REC;
    }
    unsigned int secondary = buf[1] & 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    if (channel->mode != BUFFER_RELATIVE) {
        return CBMDOS_IPE_NO_CHANNEL;
    }
    // The record number comes low byte first: 44, 1 is record 300.
    int rc = vdrive_rel_position(vdrive, secondary, static_cast<unsigned>(buf[2] | (buf[3] << 8)),
                                 buf[4]);
    channel->bufptr = 0;
    return rc;
}

int vdrive_command_rename(vdrive_t *vdrive, const char *text, int length)
{
    if (text == nullptr) {
        return CBMDOS_IPE_INVAL;
    }
    const char *end = text + length;
    const char *p = text + 1;
    const char *equal = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (equal == nullptr) {
        return CBMDOS_IPE_INVAL;
    }
    char new_name[17], old_name[17];
    int new_type, old_type;
    if (!parse_file_name(p, equal, new_name, &new_type) ||
        !parse_file_name(equal + 1, end, old_name, &old_type)) {
        return CBMDOS_IPE_INVAL;
    }
    if (vdrive->image->read_only) {
        return CBMDOS_IPE_WRITE_PROTECT_ON;
    }
    // Checked before the search, because a pattern in the new name could match other files and
    // would be stored as it stands.
    if (std::strpbrk(new_name, "*?") != nullptr) {
        return CBMDOS_IPE_BAD_NAME;
    }
    if (find_file(vdrive, new_name, 0) != nullptr) {
        return CBMDOS_IPE_FILE_EXISTS;
    }
    // Must be the last search: it leaves the shared directory position on the old entry, which is
    // then changed and written back below.
    if (find_file(vdrive, old_name, old_type) == nullptr) {
        return CBMDOS_IPE_NOT_FOUND;
    }
    BYTE *entry = vdrive->dir_buffer + 32 * vdrive->dir_slot;
    // The full 16 bytes are padded first, so no tail of a longer old name remains.
    std::memset(entry + SLOT_NAME_OFFSET, 0xa0, 16);
    std::memcpy(entry + SLOT_NAME_OFFSET, new_name, std::strlen(new_name));
    if (new_type != 0) {
        entry[SLOT_TYPE_OFFSET] =
            static_cast<BYTE>((entry[SLOT_TYPE_OFFSET] & (FT_CLOSED | FT_LOCKED)) | new_type);
    }
    if (vdrive_write_sector(vdrive, vdrive->dir_buffer, vdrive->dir_cur_track,
                            vdrive->dir_cur_sector) < 0) {
        return CBMDOS_IPE_WRITE_ERROR_VER;
    }
    return 0;
}

int vdrive_command_scratch(vdrive_t *vdrive, const char *text, int length)
{
    char pattern[17];
    int type;
    if (text == nullptr || length < 2 || !parse_file_name(text + 1, text + length, pattern, &type)) {
        return CBMDOS_IPE_NO_NAME;
    }
    if (vdrive->image->read_only) {
        return CBMDOS_IPE_WRITE_PROTECT_ON;
    }
    int deleted = 0;
    vdrive_dir_find_first_slot(vdrive, reinterpret_cast<const BYTE *>(pattern),
                               static_cast<int>(std::strlen(pattern)), type);
    const BYTE *entry;
    while ((entry = vdrive_dir_find_next_slot(vdrive)) != nullptr) {
        // Locked files are passed over and not counted.
        if (entry[SLOT_TYPE_OFFSET] & FT_LOCKED) {
            continue;
        }
        vdrive_dir_remove_slot(vdrive, entry);
        deleted++;
    }
    vdrive->deleted_files = deleted;
    // The number of files goes out in the track field, so three deletions read `01,FILES
    // SCRATCHED,03,00`. A pattern without a match gives the same message with 0.
    vdrive_command_set_error(vdrive, CBMDOS_IPE_DELETED, deleted, 0);
    return CBMDOS_IPE_DELETED;
}

// Rebuilds the map from what the disk really uses: everything is freed, then the directory chain
// and the chains of closed files are marked. Needs an image; on a read-only one it stops after
// reading the BAM.
int vdrive_command_validate(vdrive_t *vdrive)
{
    vdrive_close_all_channels(vdrive);
    vdrive_bam_read_bam(vdrive);
    if (vdrive->image->read_only) {
        return CBMDOS_IPE_WRITE_PROTECT_ON;
    }
    BYTE copy[VDRIVE_BAM_SIZE];
    // Kept so that a broken chain can put the old map back; the BAM is written to the image only
    // after the whole walk has succeeded.
    std::memcpy(copy, vdrive->bam, VDRIVE_BAM_SIZE);
    vdrive_bam_clear_all(vdrive);
    vdrive_bam_free_all(vdrive);

    int rc = vdrive_bam_alloc_chain(vdrive, vdrive->bam_track, vdrive->bam_sector);
    // The 1581 header links directly to the directory, so its two BAM sectors are not on that
    // chain and are marked here.
    if (rc == 0 && vdrive->image_format == VDRIVE_IMAGE_FORMAT_1581) {
        vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, 40, 1);
        vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, 40, 2);
    }
    // Track 53 holds the second side's BAM and is reserved whole, matching the free-block count,
    // which leaves it out.
    if (rc == 0 && vdrive->image_format == VDRIVE_IMAGE_FORMAT_1571) {
        for (int s = 0; s < vdrive_get_max_sectors(vdrive, 53); s++) {
            vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, 53, s);
        }
    }
    if (rc == 0) {
        static const BYTE star = '*';
        // A star with type 0 matches files of any name and type. The chain walk reads into a
        // buffer of its own, so the directory buffer survives between entries.
        vdrive_dir_find_first_slot(vdrive, &star, 1, 0);
        const BYTE *entry;
        while (rc == 0 && (entry = vdrive_dir_find_next_slot(vdrive)) != nullptr) {
            int type = entry[SLOT_TYPE_OFFSET];
            if (type & FT_CLOSED) {
                rc = vdrive_bam_alloc_chain(vdrive, entry[SLOT_FIRST_TRACK],
                                            entry[SLOT_FIRST_SECTOR]);
                // A relative file has a second chain, its side sectors, which must be marked too.
                if (rc == 0 && (type & 7) == FT_REL) {
                    rc = vdrive_bam_alloc_chain(vdrive, entry[SLOT_SIDE_TRACK],
                                                entry[SLOT_SIDE_SECTOR]);
                }
            } else {
                // A file that was not closed is removed: its type becomes 0 in the directory, and
                // its blocks stay free because its chain is not marked.
                vdrive->dir_buffer[32 * vdrive->dir_slot + SLOT_TYPE_OFFSET] = 0;
                if (vdrive_write_sector(vdrive, vdrive->dir_buffer, vdrive->dir_cur_track,
                                        vdrive->dir_cur_sector) < 0) {
                    rc = CBMDOS_IPE_WRITE_ERROR_VER;
                }
            }
        }
    }
    if (rc != 0) {
        std::memcpy(vdrive->bam, copy, VDRIVE_BAM_SIZE);
        return rc;
    }
    vdrive_bam_write_bam(vdrive);
    return 0;
}
