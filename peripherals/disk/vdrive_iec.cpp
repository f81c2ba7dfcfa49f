// Virtual drive: the bus operations.

#include "peripherals/disk/vdrive_iec.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_command.h"
#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_rel.h"
#include "peripherals/serial/serial.h"

namespace {

// Carries out the serial bus operations on a drive's sixteen channels. Open parses the name and
// sets the channel's mode, buffer and bufptr; read and write then handle one byte per call
// according to that mode, and close releases the channel. A written file collects in the buffer
// and goes to disk block by block through vdrive_write_next_block, but enters the directory only
// at close. Commands collect in the same way on the command channel and run at flush. A refused
// operation returns 2 and in many cases leaves a code in the drive's status.
log_t vdrive_iec_log = LOG_ERR;

constexpr int end_byte = 0xc7;

// The bus gets a byte even when there is no more data, so the caller's variable is set along with
// the end-of-file result.
int end_of_data(BYTE *data)
{
    *data = end_byte;
    return SERIAL_EOF;
}

// As in the directory code, 20 to 29 are disk errors whose data is still used.
bool read_ok(int rc)
{
    return rc == 0 || (rc >= 20 && rc <= 29);
}

bool has_wildcard(const BYTE *name, unsigned int length)
{
    return std::memchr(name, '*', length) != nullptr || std::memchr(name, '?', length) != nullptr;
}

// The code takes effect only if no other non-zero code stands, which is why vdrive_iec_open clears
// the status before it can refuse.
int refuse(vdrive_t *vdrive, int code, int track = 0, int sector = 0)
{
    vdrive_command_set_error(vdrive, code, track, sector);
    return 2;
}

// The name is the part after the colon, while text is the whole string, needed for a leading '@'.
// Readmode 1 means writing.
int open_file(vdrive_t *vdrive, vdrive_channel_t *channel, unsigned int secondary,
              const BYTE *text, const BYTE *name, unsigned int length, int readmode, int type,
              int rec_len)
{
    // Channels 0 and 1 default to PRG, the others to SEQ. The default serves new files: the search
    // below passes type 0 and so takes a file of any type.
    if (type == 0) {
        type = secondary < 2 ? FT_PRG : FT_SEQ;
    }
    vdrive_dir_find_first_slot(vdrive, name, static_cast<int>(length), 0);
    const BYTE *entry;
    // Skips entries of type DEL that are still in use, such as a type byte of 0x80, and goes on to
    // the next match.
    while ((entry = vdrive_dir_find_next_slot(vdrive)) != nullptr &&
           (entry[SLOT_TYPE_OFFSET] & 7) == FT_DEL) {
    }
    if (entry != nullptr) {
        std::memcpy(channel->slot, entry, 32);
    }
    // An existing relative file opens as such by its name alone.
    if (type == FT_REL || (entry != nullptr && (entry[SLOT_TYPE_OFFSET] & 7) == FT_REL)) {
        return vdrive_rel_open(vdrive, secondary, entry != nullptr, rec_len) == 0 ? 0 : 2;
    }
    if (readmode == 1) {
        if (vdrive->image->read_only) {
            return refuse(vdrive, CBMDOS_IPE_WRITE_PROTECT_ON);
        }
        if (has_wildcard(name, length)) {
            return refuse(vdrive, CBMDOS_IPE_BAD_NAME);
        }
        if (entry != nullptr) {
            // Without '@' an existing file is kept and the open refused. With it the old entry and
            // its blocks go now, while the search still stands at that entry.
            if (text[0] != '@') {
                return refuse(vdrive, CBMDOS_IPE_FILE_EXISTS);
            }
            vdrive_dir_remove_slot(vdrive, entry);
        }
        vdrive_dir_create_slot(channel, name, static_cast<int>(length), type);
        channel->buffer = static_cast<BYTE *>(xcalloc(1, 256));
        channel->mode = BUFFER_SEQUENTIAL;
        channel->readmode = 1;
        // Bytes 0 and 1 of a block hold the link to the next one, so data starts at 2. Track 0
        // stands for no block so far; the first one is allocated when a block has to be written.
        channel->bufptr = 2;
        channel->track = 0;
        channel->sector = 0;
        return 0;
    }
    if (entry == nullptr) {
        return refuse(vdrive, CBMDOS_IPE_NOT_FOUND);
    }
    channel->buffer = static_cast<BYTE *>(xmalloc(256));
    channel->mode = BUFFER_SEQUENTIAL;
    channel->readmode = 0;
    channel->bufptr = 2;
    channel->track = entry[SLOT_FIRST_TRACK];
    channel->sector = entry[SLOT_FIRST_SECTOR];
    int rc = vdrive_read_sector(vdrive, channel->buffer, channel->track, channel->sector);
    if (!read_ok(rc)) {
        vdrive_free_channel(channel);
        // A positive code from the disk is passed on as it is; a negative result becomes 74, not
        // ready.
        return refuse(vdrive, rc > 0 ? rc : CBMDOS_IPE_NOT_READY, entry[SLOT_FIRST_TRACK],
                      entry[SLOT_FIRST_SECTOR]);
    }
    return 0;
}

}  // namespace

void vdrive_iec_init()
{
    vdrive_iec_log = log_open("VDriveIEC");
}

int vdrive_iec_attach(unsigned int unit)
{
    return serial_attach_device(unit, "1541 Disk Drive", vdrive_iec_read, vdrive_iec_write,
                                vdrive_iec_open, vdrive_iec_close, vdrive_iec_flush) == 0
               ? 0
               : 1;
}

// Splits a text such as "0:GAME,S,W" into the name "GAME", length 4, type SEQ and readmode 1. The
// file type is reset here, but readmode and rec_len change only if the text gives them, so the
// caller must preset both. The result points into the text and is not terminated. An empty text or
// one that ends in a comma returns 2.
int vdrive_parse_name(const BYTE *name, unsigned int length, const BYTE **out_name,
                      unsigned int *out_length, int *readmode, int *filetype, int *rec_len)
{
    if (name == nullptr || length == 0) {
        return 2;
    }
    const BYTE *end = name + length;
    const BYTE *comma = static_cast<const BYTE *>(std::memchr(name, ',', length));
    // The colon is looked for before the first comma only, so one among the options cannot cut the
    // name.
    const BYTE *head_end = comma != nullptr ? comma : end;
    const BYTE *colon =
        static_cast<const BYTE *>(std::memchr(name, ':', static_cast<size_t>(head_end - name)));
    const BYTE *p;
    if (colon != nullptr) {
        p = colon + 1;
    } else if (name[0] == '$') {
        // A '$' without a colon leaves an empty name, which the listing turns into "*".
        p = head_end;
    } else {
        p = name;
    }
    *out_name = p;
    *out_length = static_cast<unsigned int>(head_end - p);
    *filetype = 0;
    p = head_end;
    while (p < end) {
        // p is at a ','.
        p++;
        if (p >= end) {
            return 2;
        }
        // One letter decides, so ",P" and ",PRG" mean the same. Unknown letters are skipped
        // without an error.
        switch (*p) {
        case 'S':
            *filetype = FT_SEQ;
            break;
        case 'P':
            *filetype = FT_PRG;
            break;
        case 'U':
            *filetype = FT_USR;
            break;
        case 'L':
            *filetype = FT_REL;
            if (p + 2 < end && p[1] == ',') {
                // The record length is a raw byte, not digits. 254 is what a block holds beside
                // its two link bytes.
                if (p[2] > 254) {
                    return 2;
                }
                *rec_len = p[2];
                p += 2;
            } else if (p + 2 == end && p[1] == ',') {
                return 2;
            }
            break;
        case 'R':
            *readmode = 0;
            break;
        case 'W':
            *readmode = 1;
            break;
        default:
            break;
        }
        const BYTE *next = static_cast<const BYTE *>(
            std::memchr(p, ',', static_cast<size_t>(end - p)));
        p = next != nullptr ? next : end;
    }
    return 0;
}

int vdrive_iec_open(vdrive_t *vdrive, const char *name, int length, unsigned int secondary)
{
    secondary &= 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    const BYTE *text = reinterpret_cast<const BYTE *>(name);
    if (text == nullptr) {
        length = 0;
    }
    // An open without a name is accepted on the command channel alone.
    if (length <= 0 && channel->mode != BUFFER_COMMAND_CHANNEL) {
        return SERIAL_DEVICE_NOT_PRESENT;
    }
    if (channel->mode != BUFFER_COMMAND_CHANNEL) {
        // The status reports this open only.
        vdrive->last_error = 0;
    }
    // A '#' buffer lives in memory and needs no image, so it may be opened on an empty drive.
    if (vdrive->image == nullptr && channel->mode != BUFFER_COMMAND_CHANNEL && secondary != 15 &&
        text[0] != '#') {
        vdrive_command_set_error(vdrive, CBMDOS_IPE_NOT_READY, 18, 0);
        log_message(vdrive_iec_log, "Drive not ready.");
        return 2;
    }
    if (channel->mode == BUFFER_COMMAND_CHANNEL) {
        int rc = 0;
        // On the command channel the name is command text: it is stored as if written byte by byte
        // and runs at the next flush, not here.
        for (int i = 0; i < length; i++) {
            rc = vdrive_iec_write(vdrive, text[i], secondary);
        }
        if (length > 0) {
            channel->readmode = 1;
        }
        return rc;
    }
    vdrive_command_set_error(vdrive, CBMDOS_IPE_OK, 0, 0);
    // A channel must be closed before it is opened again; otherwise its buffer would be replaced
    // while still in use.
    if (channel->mode != BUFFER_NOT_IN_USE) {
        return refuse(vdrive, CBMDOS_IPE_NO_CHANNEL);
    }
    const BYTE *file_name;
    unsigned int file_length;
    int readmode = secondary == 1 ? 1 : 0;
    int type = 0;
    int rec_len = 0;
    if (vdrive_parse_name(text, static_cast<unsigned>(length), &file_name, &file_length,
                          &readmode, &type, &rec_len) != 0) {
        return refuse(vdrive, CBMDOS_IPE_INVAL);
    }
    // Channels 0 and 1 are for loading and saving, so they override a ",W" or ",R" that the parser
    // has just stored.
    if (secondary == 0) {
        readmode = 0;
    } else if (secondary == 1) {
        readmode = 1;
    }
    if (file_length > 16) {
        file_length = 16;
    }
    channel->record_length = 0;
    channel->side_sector = nullptr;

    if (text[0] == '#') {
        channel->buffer = static_cast<BYTE *>(xcalloc(1, 256));
        channel->mode = BUFFER_MEMORY_BUFFER;
        channel->bufptr = 0;
        channel->readmode = 0;
        return 0;
    }
    if (text[0] == '$') {
        // Channel 0 gets the listing as a BASIC program. The other channels get the raw sectors,
        // starting at sector 0 of the directory track and following the links like a sequential
        // file.
        if (secondary == 0) {
            channel->buffer = static_cast<BYTE *>(xmalloc(VDRIVE_LISTING_SIZE));
            int size = vdrive_dir_build_listing(vdrive, file_name, static_cast<int>(file_length),
                                                type, channel->buffer);
            if (size < 0) {
                // The mode is not set yet, so freeing the buffer leaves the channel unused and
                // ready for another open.
                std::free(channel->buffer);
                channel->buffer = nullptr;
                return refuse(vdrive, CBMDOS_IPE_NOT_FOUND);
            }
            channel->mode = BUFFER_DIRECTORY_READ;
            channel->length = size;
            channel->bufptr = 0;
            channel->readmode = 0;
            return 0;
        }
        channel->buffer = static_cast<BYTE *>(xmalloc(256));
        channel->track = vdrive->dir_track;
        channel->sector = 0;
        int rc = vdrive_read_sector(vdrive, channel->buffer, channel->track, 0);
        if (!read_ok(rc)) {
            vdrive_free_channel(channel);
            return refuse(vdrive, rc > 0 ? rc : CBMDOS_IPE_NOT_READY, channel->track, 0);
        }
        channel->mode = BUFFER_SEQUENTIAL;
        channel->readmode = 0;
        channel->bufptr = 2;
        return 0;
    }
    return open_file(vdrive, channel, secondary, text, file_name, file_length, readmode, type,
                     rec_len);
}

int vdrive_iec_read(vdrive_t *vdrive, BYTE *data, unsigned int secondary)
{
    secondary &= 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    switch (channel->mode) {
    case BUFFER_NOT_IN_USE:
        vdrive_command_set_error(vdrive, CBMDOS_IPE_NOT_OPEN, 0, 0);
        return 2;
    case BUFFER_DIRECTORY_READ:
        // Here length is a count of bytes, so the last one is at length - 1.
        if (channel->bufptr >= channel->length) {
            return end_of_data(data);
        }
        *data = channel->buffer[channel->bufptr++];
        return 0;
    case BUFFER_SEQUENTIAL:
        if (channel->readmode != 0) {
            return 2;
        }
        // A non-zero first byte means another block follows and this one is data up to byte 255.
        // The next block is loaded only when a byte from it is asked for.
        if (channel->buffer[0] != 0) {
            if (channel->bufptr > 255) {
                int track = channel->buffer[0];
                int sector = channel->buffer[1];
                if (!read_ok(vdrive_read_sector(vdrive, channel->buffer, track, sector))) {
                    // Turns the buffer into an ended last block: bufptr is above 1, so later reads
                    // report the end again instead of retrying the disk.
                    channel->buffer[0] = 0;
                    channel->buffer[1] = 1;
                    return end_of_data(data);
                }
                channel->track = track;
                channel->sector = sector;
                channel->bufptr = 2;
            }
        } else if (channel->bufptr > channel->buffer[1]) {
            return end_of_data(data);
        }
        *data = channel->buffer[channel->bufptr++];
        return 0;
    case BUFFER_MEMORY_BUFFER:
        if (channel->bufptr > 255) {
            return end_of_data(data);
        }
        *data = channel->buffer[channel->bufptr++];
        return 0;
    case BUFFER_RELATIVE:
    case BUFFER_COMMAND_CHANNEL:
        // Here length is the index of the last byte, not a count, hence '>' where the directory
        // case has '>='. Reading past the end resets the status to OK, so an error message is
        // delivered once.
        if (channel->bufptr > channel->length) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_OK, 0, 0);
            return end_of_data(data);
        }
        *data = channel->buffer[channel->bufptr++];
        return 0;
    default:
        log_error(vdrive_log, "Fatal: unknown buffermode on floppy-read.");
        std::exit(-1);
    }
}

int vdrive_iec_write(vdrive_t *vdrive, BYTE data, unsigned int secondary)
{
    secondary &= 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    // Checked before the mode, so a read-only image refuses memory buffers too; commands still get
    // through.
    if (vdrive->image != nullptr && vdrive->image->read_only &&
        channel->mode != BUFFER_COMMAND_CHANNEL) {
        return refuse(vdrive, CBMDOS_IPE_WRITE_PROTECT_ON);
    }
    switch (channel->mode) {
    case BUFFER_NOT_IN_USE:
        return refuse(vdrive, CBMDOS_IPE_NOT_OPEN);
    case BUFFER_DIRECTORY_READ:
        return refuse(vdrive, CBMDOS_IPE_FILE_OPEN);
    case BUFFER_SEQUENTIAL:
        if (channel->readmode != 1) {
            return 2;
        }
        // A full block waits until one more byte arrives. After 254 bytes the block is full but
        // still in the buffer; the 255th byte writes it. The final block is thus left for close,
        // which alone knows its length.
        if (channel->bufptr >= 256) {
            if (vdrive_write_next_block(vdrive, secondary, 512) < 0) {
                return 2;
            }
            channel->bufptr = 2;
        }
        channel->buffer[channel->bufptr++] = data;
        return 0;
    case BUFFER_MEMORY_BUFFER:
        if (channel->bufptr >= 256) {
            return 2;
        }
        channel->buffer[channel->bufptr++] = data;
        return 0;
    case BUFFER_RELATIVE:
        // Writing records is not supported.
        return refuse(vdrive, CBMDOS_IPE_UNIMPL);
    case BUFFER_COMMAND_CHANNEL:
        // Readmode 0 means the buffer holds a reply to be read, so the first byte of a new command
        // starts over at 0.
        if (channel->readmode == 0) {
            channel->bufptr = 0;
            channel->readmode = 1;
        }
        if (channel->bufptr >= 256) {
            return 2;
        }
        channel->buffer[channel->bufptr++] = data;
        return 0;
    default:
        return 2;
    }
}

// Writes the channel's buffer as the file's next block. A value of 512 means that more data
// follows; otherwise it is bufptr, one past the last byte used. A file of 600 bytes takes two
// calls with 512 (254 bytes each) and a last one with 94 for the remaining 92 bytes, which stores
// 93 as the last index and brings the block count to 3. Returns -1 with the status set when the
// disk is full or the write fails.
int vdrive_write_next_block(vdrive_t *vdrive, unsigned int secondary, int value)
{
    vdrive_channel_t *channel = &vdrive->channels[secondary & 0x0f];
    BYTE *slot = channel->slot;
    if (slot[SLOT_FIRST_TRACK] == 0) {
        int track, sector;
        if (vdrive_bam_alloc_first_free_sector(vdrive, vdrive->bam, &track, &sector) < 0) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_DISK_FULL, 0, 0);
            return -1;
        }
        slot[SLOT_FIRST_TRACK] = static_cast<BYTE>(track);
        slot[SLOT_FIRST_SECTOR] = static_cast<BYTE>(sector);
        channel->track = track;
        channel->sector = sector;
    }
    if (value == 512) {
        int track = channel->track, sector = 0;
        // The next block must be allocated before this one is written, because its address goes
        // into this one's first two bytes.
        if (vdrive_bam_alloc_next_free_sector(vdrive, vdrive->bam, &track, &sector) < 0) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_DISK_FULL, 0, 0);
            return -1;
        }
        channel->buffer[0] = static_cast<BYTE>(track);
        channel->buffer[1] = static_cast<BYTE>(sector);
        int rc = vdrive_write_sector(vdrive, channel->buffer, channel->track, channel->sector);
        channel->track = track;
        channel->sector = sector;
        if (rc < 0) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_WRITE_ERROR_VER, 0, 0);
            return -1;
        }
    } else {
        channel->buffer[0] = 0;
        channel->buffer[1] = static_cast<BYTE>(value - 1);
        if (vdrive_write_sector(vdrive, channel->buffer, channel->track, channel->sector) < 0) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_WRITE_ERROR_VER, 0, 0);
            return -1;
        }
    }
    int blocks = slot[SLOT_NR_BLOCKS] | (slot[SLOT_NR_BLOCKS + 1] << 8);
    blocks++;
    slot[SLOT_NR_BLOCKS] = static_cast<BYTE>(blocks & 0xff);
    slot[SLOT_NR_BLOCKS + 1] = static_cast<BYTE>(blocks >> 8);
    return 0;
}

int vdrive_iec_close(vdrive_t *vdrive, unsigned int secondary)
{
    secondary &= 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    switch (channel->mode) {
    case BUFFER_NOT_IN_USE:
        return 0;
    case BUFFER_SEQUENTIAL:
        if (channel->readmode == 1) {
            int rc = 0;
            // The image may have been removed or changed since the open, so this is checked again.
            if (vdrive->image == nullptr || vdrive->image->read_only) {
                vdrive_command_set_error(vdrive, CBMDOS_IPE_WRITE_PROTECT_ON, 0, 0);
                rc = 2;
            } else if (vdrive_write_next_block(vdrive, secondary, channel->bufptr) < 0) {
                rc = 2;
            } else {
                // Length -1 asks for a free entry, and the directory may grow to provide one. Null
                // means that no entry could be had.
                vdrive_dir_find_first_slot(vdrive, nullptr, -1, 0);
                if (vdrive_dir_find_next_slot(vdrive) == nullptr) {
                    vdrive_command_set_error(vdrive, CBMDOS_IPE_DISK_FULL, 0, 0);
                    rc = 2;
                } else {
                    BYTE *entry = vdrive->dir_buffer + 32 * vdrive->dir_slot;
                    // The first two bytes are left alone: in entry 0 they are the sector's link to
                    // the next one, and overwriting them would cut the chain.
                    std::memcpy(entry + 2, channel->slot + 2, 30);
                    entry[SLOT_TYPE_OFFSET] |= FT_CLOSED;
                    vdrive_write_sector(vdrive, vdrive->dir_buffer, vdrive->dir_cur_track,
                                        vdrive->dir_cur_sector);
                    // Saves the file's blocks as used, along with a directory sector the search
                    // may have added.
                    vdrive_bam_write_bam(vdrive);
                }
            }
            if (rc != 0 && vdrive->image != nullptr) {
                // The file did not make it into the directory: its blocks go back.
                vdrive_bam_free_chain(vdrive, channel->slot[SLOT_FIRST_TRACK],
                                      channel->slot[SLOT_FIRST_SECTOR]);
            }
            vdrive_free_channel(channel);
            return rc;
        }
        vdrive_free_channel(channel);
        return 0;
    case BUFFER_DIRECTORY_READ:
    case BUFFER_MEMORY_BUFFER:
    case BUFFER_RELATIVE:
        vdrive_free_channel(channel);
        return 0;
    case BUFFER_COMMAND_CHANNEL:
        // The status is cleared first, so a code set while the channels are closed is not wiped
        // out.
        vdrive_command_set_error(vdrive, CBMDOS_IPE_OK, 0, 0);
        vdrive_close_all_channels(vdrive);
        return 0;
    default:
        log_error(vdrive_log, "Fatal: unknown floppy-close-mode: %i.", channel->mode);
        std::exit(-1);
    }
}

void vdrive_iec_flush(vdrive_t *vdrive, unsigned int secondary)
{
    secondary &= 0x0f;
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    // Other channels have nothing to run. Readmode 0 means no command bytes came in since the last
    // reply, and the reply text must not be run as a command.
    if (channel->mode != BUFFER_COMMAND_CHANNEL || channel->readmode == 0) {
        return;
    }
    vdrive_command_execute(vdrive, channel->buffer, static_cast<unsigned>(channel->bufptr));
    // Back to the start, so that the next read begins with the first byte of the reply.
    channel->bufptr = 0;
}
