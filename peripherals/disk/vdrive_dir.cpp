// Virtual drive: the directory.

#include "peripherals/disk/vdrive_dir.h"

#include <cstring>

#include "core/log.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"

namespace {

// Walks the directory's chain of sectors to find, list, add and delete files. A search starts with
// vdrive_dir_find_first_slot, which stores the pattern and loads the first sector; each call of
// vdrive_dir_find_next_slot then moves on to the next match. The position lives in the vdrive_t
// (dir_buffer, dir_slot, dir_cur_track, dir_cur_sector), so a drive can run one search at a time.
// The listing is built on the same search, and removing an entry relies on the search still
// standing at that entry.
log_t vdrive_dir_log = LOG_ERR;

// Each listing line takes 32 bytes, header and footer included. With 316 entries the text before
// the footer is 317 * 32 = 10144 bytes and passes; one more entry makes 10176 and fails. The
// caller's buffer therefore needs 10176 bytes.
constexpr int listing_limit = 10175;

const char *const type_names[8] = {"DEL", "SEQ", "PRG", "USR", "REL", "CBM", "DJJ", "FAB"};

// Codes 20 to 29 pass as well as 0, so a sector that reports a disk error is still used. Negative
// results fail.
bool read_ok(int rc)
{
    return rc == 0 || (rc >= 20 && rc <= 29);
}

// Marks a directory sector visited; false when it was visited before or lies
// outside the image.
bool visit(vdrive_t *vdrive, int track, int sector)
{
    int block = vdrive_block_index(vdrive, track, sector);
    if (block < 0) {
        return false;
    }
    // The bitmap holds one bit per block: block 357 is bit 5 of byte 44.
    BYTE bit = static_cast<BYTE>(1 << (block & 7));
    if (vdrive->dir_visited[block >> 3] & bit) {
        log_warning(vdrive_dir_log, "Directory chain loops at track %d sector %d.", track, sector);
        return false;
    }
    vdrive->dir_visited[block >> 3] |= bit;
    return true;
}

bool read_dir_sector(vdrive_t *vdrive, int track, int sector)
{
    // Marking the sector before reading it keeps a chain that links back to itself from being
    // followed for ever. State 2 stops the search and, unlike state 1, rules out growing the
    // directory.
    if (!visit(vdrive, track, sector) ||
        !read_ok(vdrive_read_sector(vdrive, vdrive->dir_buffer, track, sector))) {
        vdrive->dir_state = 2;
        return false;
    }
    vdrive->dir_cur_track = track;
    vdrive->dir_cur_sector = sector;
    return true;
}

// A new directory sector at the end of the chain; false when none is free.
bool grow_directory(vdrive_t *vdrive)
{
    int track = vdrive->dir_track;
    int first = 1, last = 18;
    switch (vdrive->image_format) {
    case VDRIVE_IMAGE_FORMAT_1581:
        first = 3;
        last = 39;
        break;
    case VDRIVE_IMAGE_FORMAT_8050:
    case VDRIVE_IMAGE_FORMAT_8250:
        last = 28;
        break;
    default:
        break;
    }
    for (int s = first; s <= last; s++) {
        if (vdrive_block_index(vdrive, track, s) >= 0 &&
            vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, track, s)) {
            // The old last sector gets its link and is written while dir_buffer still holds it;
            // the buffer then becomes the new, empty sector. The new sector and the changed BAM
            // stay in memory here: vdrive_iec_close writes both once the entry is filled in.
            vdrive->dir_buffer[0] = static_cast<BYTE>(track);
            vdrive->dir_buffer[1] = static_cast<BYTE>(s);
            vdrive_write_sector(vdrive, vdrive->dir_buffer, vdrive->dir_cur_track,
                                vdrive->dir_cur_sector);
            std::memset(vdrive->dir_buffer, 0, 256);
            vdrive->dir_buffer[1] = 0xff;
            vdrive->dir_cur_track = track;
            vdrive->dir_cur_sector = s;
            visit(vdrive, track, s);
            return true;
        }
    }
    return false;
}

// The link bytes 1, 1 are placeholders, non-zero because a zero link would end the program; BASIC
// works out the real ones after loading. The number goes low byte first: 664 becomes 0x98, 0x02.
void put_line_start(BYTE *p, int number)
{
    p[0] = 1;
    p[1] = 1;
    p[2] = static_cast<BYTE>(number & 0xff);
    p[3] = static_cast<BYTE>(number >> 8);
}

BYTE a0_to_blank(BYTE c)
{
    return c == 0xa0 ? ' ' : c;
}

}  // namespace

void vdrive_dir_init()
{
    vdrive_dir_log = log_open("VDriveDIR");
}

int vdrive_dir_name_match(const BYTE *pattern, int length, const BYTE *name)
{
    for (int i = 0; i < 16; i++) {
        // With the pattern used up the name must end too, so "AB" does not match "ABC".
        if (i >= length) {
            return name[i] == 0xa0;
        }
        if (pattern[i] == '*') {
            return 1;
        }
        if (pattern[i] != '?' && pattern[i] != name[i]) {
            return 0;
        }
    }
    return 1;
}

void vdrive_dir_find_first_slot(vdrive_t *vdrive, const BYTE *name, int length, int type)
{
    // A negative length passes through unchanged, as it marks a free-entry search.
    if (length > 16) {
        length = 16;
    }
    if (length > 0) {
        std::memcpy(vdrive->find_name, name, static_cast<size_t>(length));
    }
    vdrive->find_name[length > 0 ? length : 0] = 0;
    vdrive->find_length = length;
    vdrive->find_type = type;
    // The next call steps on before it looks, so -1 makes it start at entry 0.
    vdrive->dir_slot = -1;
    vdrive->dir_state = 0;
    std::memset(vdrive->dir_visited, 0, sizeof vdrive->dir_visited);
    read_dir_sector(vdrive, vdrive->dir_track, vdrive->dir_sector);
}

BYTE *vdrive_dir_find_next_slot(vdrive_t *vdrive)
{
    while (vdrive->dir_state == 0) {
        vdrive->dir_slot++;
        if (vdrive->dir_slot > 7) {
            int track = vdrive->dir_buffer[0];
            int sector = vdrive->dir_buffer[1];
            if (track == 0) {
                vdrive->dir_state = 1;
                break;
            }
            if (!read_dir_sector(vdrive, track, sector)) {
                break;
            }
            vdrive->dir_slot = 0;
        }
        const BYTE *entry = vdrive->dir_buffer + 32 * vdrive->dir_slot;
        bool match;
        if (vdrive->find_length < 0) {
            match = entry[SLOT_TYPE_OFFSET] == 0;
        } else {
            // The mask drops the flag bits, so a type byte of 0x82 matches type 2.
            match = entry[SLOT_TYPE_OFFSET] != 0 &&
                    vdrive_dir_name_match(vdrive->find_name, vdrive->find_length,
                                          entry + SLOT_NAME_OFFSET) &&
                    (vdrive->find_type == 0 ||
                     (entry[SLOT_TYPE_OFFSET] & 7) == vdrive->find_type);
        }
        if (match) {
            std::memcpy(vdrive->dir_entry, entry, 32);
            return vdrive->dir_entry;
        }
    }
    // The chain ended: a free-entry search takes a new sector.
    if (vdrive->find_length < 0 && vdrive->dir_state == 1 && grow_directory(vdrive)) {
        vdrive->dir_state = 0;
        vdrive->dir_slot = 0;
        std::memcpy(vdrive->dir_entry, vdrive->dir_buffer, 32);
        return vdrive->dir_entry;
    }
    return nullptr;
}

int vdrive_dir_build_listing(vdrive_t *vdrive, const BYTE *pattern, int length, int type,
                             BYTE *buffer)
{
    if (length > 0 && pattern[0] == '$') {
        pattern++;
        length--;
    }
    const BYTE *colon =
        length > 0 ? static_cast<const BYTE *>(std::memchr(pattern, ':', static_cast<size_t>(length)))
                   : nullptr;
    if (colon != nullptr) {
        length -= static_cast<int>(colon + 1 - pattern);
        pattern = colon + 1;
    }
    static const BYTE star = '*';
    if (length <= 0) {
        pattern = &star;
        length = 1;
    }

    BYTE *p = buffer;
    *p++ = 0x01;
    *p++ = 0x04;
    put_line_start(p, 0);
    p += 4;
    *p++ = 0x12;
    *p++ = '"';
    for (int i = 0; i < 16; i++) {
        *p++ = a0_to_blank(vdrive->bam[vdrive->bam_name + i]);
    }
    *p++ = '"';
    *p++ = ' ';
    for (int i = 0; i < 5; i++) {
        *p++ = a0_to_blank(vdrive->bam[vdrive->bam_id + i]);
    }
    *p++ = 0;

    vdrive_dir_find_first_slot(vdrive, pattern, length, type);
    const BYTE *entry;
    while ((entry = vdrive_dir_find_next_slot(vdrive)) != nullptr) {
        if (p - buffer > listing_limit) {
            log_error(vdrive_dir_log, "Directory too long: giving up.");
            return -1;
        }
        BYTE *line = p;
        int blocks = entry[SLOT_NR_BLOCKS] | (entry[SLOT_NR_BLOCKS + 1] << 8);
        put_line_start(p, blocks);
        p += 4;
        *p++ = ' ';
        // Pads the number to a common width: 5 gets three blanks, 42 two, and 100 or more just
        // one.
        if (blocks <= 99) {
            *p++ = ' ';
        }
        if (blocks <= 9) {
            *p++ = ' ';
        }
        *p++ = '"';
        int end = 16;
        for (int i = 0; i < 16; i++) {
            BYTE c = entry[SLOT_NAME_OFFSET + i];
            // The closing quote replaces the first 0xa0, so "GAME" gets it at p[4]; a full
            // 16-character name gets it at p[16].
            if (c == 0xa0 && end == 16) {
                end = i;
            }
            p[i] = a0_to_blank(c);
        }
        p[16] = ' ';
        p[end] = '"';
        p += 17;
        BYTE t = entry[SLOT_TYPE_OFFSET];
        *p++ = (t & FT_CLOSED) ? ' ' : '*';
        std::memcpy(p, type_names[t & 7], 3);
        p += 3;
        *p++ = (t & FT_LOCKED) ? '<' : ' ';
        while (p - line < 31) {
            *p++ = ' ';
        }
        *p++ = 0;
    }
    if (p - buffer > listing_limit) {
        log_error(vdrive_dir_log, "Directory too long: giving up.");
        return -1;
    }
    put_line_start(p, vdrive_bam_free_block_count(vdrive));
    p += 4;
    std::memcpy(p, "BLOCKS FREE.", 12);
    p += 12;
    // The blanks fill the line; of the three zeros, one ends it and two form the null link that
    // ends the program.
    std::memset(p, ' ', 13);
    p += 13;
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    return static_cast<int>(p - buffer);
}

// The length must not be negative. First track 0 tells vdrive_write_next_block that the file has
// no block yet, and FT_CLOSED is added at close.
void vdrive_dir_create_slot(vdrive_channel_t *channel, const BYTE *name, int length, int type)
{
    std::memset(channel->slot, 0, 32);
    std::memset(channel->slot + SLOT_NAME_OFFSET, 0xa0, 16);
    std::memcpy(channel->slot + SLOT_NAME_OFFSET, name,
                static_cast<size_t>(length < 16 ? length : 16));
    channel->slot[SLOT_TYPE_OFFSET] = static_cast<BYTE>(type);
}

void vdrive_dir_remove_slot(vdrive_t *vdrive, const BYTE *entry)
{
    vdrive_bam_free_chain(vdrive, entry[SLOT_FIRST_TRACK], entry[SLOT_FIRST_SECTOR]);
    if ((entry[SLOT_TYPE_OFFSET] & 7) == FT_REL) {
        vdrive_bam_free_chain(vdrive, entry[SLOT_SIDE_TRACK], entry[SLOT_SIDE_SECTOR]);
    }
    vdrive_bam_write_bam(vdrive);
    // The entry passed in is a copy, so the original is cleared in dir_buffer. Nothing may move
    // the search or reload that buffer in between. A type of 0 makes the slot free for reuse.
    vdrive->dir_buffer[32 * vdrive->dir_slot + SLOT_TYPE_OFFSET] = 0;
    vdrive_write_sector(vdrive, vdrive->dir_buffer, vdrive->dir_cur_track, vdrive->dir_cur_sector);
}

void vdrive_dir_no_a0_pads(BYTE *bytes, int count)
{
    for (int i = 0; i < count; i++) {
        bytes[i] = a0_to_blank(bytes[i]);
    }
}
