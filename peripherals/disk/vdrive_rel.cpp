// Virtual drive: relative files.

#include "peripherals/disk/vdrive_rel.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_command.h"

namespace {

// Opens relative files and moves a channel to a chosen record. Opening loads the chain of side
// sectors into one buffer held by the channel; positioning then looks up the record's block in
// that table, so no side sector is read again. The record's bytes end up in the channel's buffer,
// with length and bufptr set for whoever reads it. The side sectors must be loaded before a
// position is set, and a record past the blocks they list is refused.
log_t vdrive_rel_log = LOG_ERR;

constexpr int side_sectors_max = 6;
constexpr int pairs_per_side_sector = 120;
constexpr int super_side_sector_mark = 0xfe;

// Codes 20 to 29 count as a usable sector along with 0, so the caller goes on with the buffer; any
// other code, negative ones included, stops it.
bool read_ok(int rc)
{
    return rc == 0 || (rc >= 20 && rc <= 29);
}

// The data blocks listed by the side sectors.
int listed_blocks(const vdrive_channel_t *channel)
{
    int blocks = 0;
    for (int i = 0; i < side_sectors_max; i++) {
        const BYTE *ss = channel->side_sector + 256 * i;
        // The buffer starts zeroed, so an unused slot after the first holds number 0 instead of
        // its own index and ends the count.
        if (ss[2] != i || (i > 0 && ss[0] == 0 && ss[1] == 0 && ss[3] == 0)) {
            break;
        }
        // A link to another side sector means this one is full.
        if (ss[0] != 0) {
            blocks += pairs_per_side_sector;
            continue;
        }
        // In the last side sector byte 1 is the index of the last used byte, and pairs start at
        // 16. With 19, bytes 16 to 19 are in use: (19 - 15) / 2 = 2 blocks. Anything below 16
        // means no pairs.
        int last = ss[1] < 16 ? 15 : ss[1];
        blocks += (last - 15) / 2;
        break;
    }
    return blocks;
}

}  // namespace

void vdrive_rel_init()
{
    vdrive_rel_log = log_open("VDriveREL");
}

// Follows the chain from the slot's side-sector address until a link track of 0 or six sectors.
// The caller provides the buffer and frees it on failure.
int vdrive_rel_read_side_sectors(vdrive_t *vdrive, unsigned int secondary)
{
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    int track = channel->slot[SLOT_SIDE_TRACK];
    int sector = channel->slot[SLOT_SIDE_SECTOR];
    for (int i = 0; i < side_sectors_max && track != 0; i++) {
        BYTE *ss = channel->side_sector + 256 * i;
        if (!read_ok(vdrive_read_sector(vdrive, ss, track, sector))) {
            log_error(vdrive_rel_log, "Cannot read side sector.");
            vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, track, sector);
            return -1;
        }
        if (i == 0 && ss[2] == super_side_sector_mark) {
            // 1581 and 8250: a super side sector first. Only the side sectors of
            // its first group are followed.
            track = ss[0];
            sector = ss[1];
            // Cancels the loop's increment, so the first ordinary side sector lands in slot 0,
            // where the lookup expects it.
            i--;
            if (track == 0) {
                break;
            }
            std::memset(ss, 0, 256);
            continue;
        }
        if (ss[2] != i) {
            log_error(vdrive_rel_log, "Side sector number do not match.");
            vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, track, sector);
            return -1;
        }
        track = ss[0];
        sector = ss[1];
    }
    return 0;
}

int vdrive_rel_open(vdrive_t *vdrive, unsigned int secondary, int existing, int rec_len)
{
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    log_message(LOG_DEFAULT, "VDrive REL open with record length %i.", rec_len);
    channel->side_sector = static_cast<BYTE *>(xcalloc(1, VDRIVE_SIDE_SECTOR_SIZE));
    channel->record_length = 0;
    if (existing) {
        log_message(LOG_DEFAULT, "Open existing REL file.");
        if (vdrive_rel_read_side_sectors(vdrive, secondary) < 0) {
            std::free(channel->side_sector);
            // Cleared after the free, so that a later position call is refused by its null check.
            channel->side_sector = nullptr;
            return -1;
        }
        channel->record_length = channel->side_sector[3];
    } else {
        log_message(LOG_DEFAULT, "Open new REL file.");
    }
    channel->buffer = static_cast<BYTE *>(xcalloc(1, 256));
    channel->mode = BUFFER_RELATIVE;
    channel->readmode = 0;
    channel->bufptr = 0;
    // length is the index of the last valid byte, so -1 marks an empty buffer.
    channel->length = -1;
    // An existing file starts at its first record. This needs the buffer allocated above, since
    // the record is copied into it.
    if (existing && channel->record_length > 0) {
        vdrive_rel_position(vdrive, secondary, 1, 1);
    }
    return 0;
}

// Record and position count from 1, and 0 is taken as 1. On an error the channel's buffer, length
// and bufptr stay as they were.
int vdrive_rel_position(vdrive_t *vdrive, unsigned int secondary, unsigned int record,
                        unsigned int position)
{
    vdrive_channel_t *channel = &vdrive->channels[secondary];
    int rec_len = channel->record_length;
    int pos = position > 0 ? static_cast<int>(position) - 1 : 0;
    log_message(LOG_DEFAULT, "rec_len %i", rec_len);
    log_message(LOG_DEFAULT, "record %u", record);
    if (pos >= rec_len || channel->side_sector == nullptr) {
        log_error(LOG_DEFAULT, "Position larger than record!?");
        vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, 0, 0);
        return CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR;
    }
    // Each block carries 254 data bytes. With a record length of 100, record 6 starts at offset
    // 500: block 1, byte 246.
    long offset = static_cast<long>(record > 0 ? record - 1 : 0) * rec_len;
    int block = static_cast<int>(offset / 254);
    int rec_start = static_cast<int>(offset % 254);
    int record_max = listed_blocks(channel);
    log_message(LOG_DEFAULT, "record_max %i", record_max);
    log_message(LOG_DEFAULT, "rec_start %i", rec_start);
    if (block >= record_max) {
        log_error(vdrive_rel_log, "Enlarging REL files is not supported.");
        vdrive_command_set_error(vdrive, CBMDOS_IPE_NO_CHANNEL, 0, 0);
        return CBMDOS_IPE_NO_CHANNEL;
    }
    // Block 130 is pair 10 of side sector 1, at byte 256 + 16 + 20 = 292 of the table.
    int side_num = block / pairs_per_side_sector;
    int pos_num = block % pairs_per_side_sector;
    log_message(LOG_DEFAULT, "side_num %i", side_num);
    log_message(LOG_DEFAULT, "pos_num %i", pos_num);
    const BYTE *pair = channel->side_sector + 256 * side_num + 16 + 2 * pos_num;
    int track = pair[0];
    int sector = pair[1];
    log_message(LOG_DEFAULT, "track %i", track);
    log_message(LOG_DEFAULT, "sector %i", sector);

    BYTE data[508];
    BYTE block_buf[256];
    int available = 0;
    // A record may cross into the next block, so two are joined without their link bytes. A start
    // of at most 253 plus a length of at most 255 fits the 508 bytes.
    for (int i = 0; i < 2 && track != 0; i++) {
        if (!read_ok(vdrive_read_sector(vdrive, block_buf, track, sector))) {
            log_error(LOG_DEFAULT, "Cannot read track %i sector %i.", track, sector);
            vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, track, sector);
            return CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR;
        }
        std::memcpy(data + 254 * i, block_buf + 2, 254);
        available += 254;
        track = block_buf[0];
        sector = block_buf[1];
    }
    int copy_start = rec_start + pos;
    int copy_len = rec_len - pos;
    // Without a second block the record is cut: from byte 246 only 8 of 100 bytes remain.
    if (copy_start + copy_len > available) {
        copy_len = available - copy_start > 0 ? available - copy_start : 0;
    }
    log_message(LOG_DEFAULT, "copy_start %i", copy_start);
    log_message(LOG_DEFAULT, "copy_len %i", copy_len);
    std::memcpy(channel->buffer, data + copy_start, static_cast<size_t>(copy_len));
    channel->length = copy_len - 1;
    channel->bufptr = 0;
    return CBMDOS_IPE_OK;
}
