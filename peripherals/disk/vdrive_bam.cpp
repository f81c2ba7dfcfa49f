// Virtual drive: the block-availability map.

#include "peripherals/disk/vdrive_bam.h"

#include <cstring>

#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_command.h"

namespace {

// Keeps a disk's block map in one memory buffer, `vdrive->bam`, where each BAM sector takes 256
// bytes. Reading and writing move the whole map between image and buffer; the rest works on the
// buffer alone, so a change reaches the image only through a later write. The entry and map
// lookups settle the layout of each format, and the allocate and free functions build on them to
// keep a track's count byte and bitmap in step. Searches and chain walks go through those two
// functions.
struct bam_sector_t {
    int track, sector;
};

// The order fixes the buffer layout, since entry i is loaded to `bam + 256 * i`: the 1571's 53/0
// comes second, so its maps start at byte 256. The list needs room for five entries, as the 8050
// case fills them all but counts three.
int bam_sectors(int format, bam_sector_t *list)
{
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1571:
        list[0] = {18, 0};
        list[1] = {53, 0};
        return 2;
    case VDRIVE_IMAGE_FORMAT_1581:
        list[0] = {40, 0};
        list[1] = {40, 1};
        list[2] = {40, 2};
        return 3;
    case VDRIVE_IMAGE_FORMAT_8050:
    case VDRIVE_IMAGE_FORMAT_8250:
        list[0] = {39, 0};
        list[1] = {38, 0};
        list[2] = {38, 3};
        list[3] = {38, 6};
        list[4] = {38, 9};
        return format == VDRIVE_IMAGE_FORMAT_8050 ? 3 : 5;
    default:
        list[0] = {18, 0};
        return 1;
    }
}

int max_tracks(int format)
{
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1571:
        return 70;
    case VDRIVE_IMAGE_FORMAT_1581:
        return 80;
    case VDRIVE_IMAGE_FORMAT_8050:
        return 77;
    case VDRIVE_IMAGE_FORMAT_8250:
        return 154;
    default:
        return 42;
    }
}

int map_bytes(int format)
{
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1581:
        return 5;
    case VDRIVE_IMAGE_FORMAT_8050:
    case VDRIVE_IMAGE_FORMAT_8250:
        return 4;
    default:
        return 3;
    }
}

// The 8050/8250 BAM block holding a track: its entry offset, or -1.
int cbm8x50_entry(int format, const BYTE *bam, int track)
{
    int blocks = format == VDRIVE_IMAGE_FORMAT_8050 ? 2 : 4;
    for (int i = 1; i <= blocks; i++) {
        const BYTE *block = bam + 256 * i;
        // Bytes 4 and 5 of a block give its first track and the track after its last. If the
        // second block starts at 51, track 60 gives 6 + 5 * 9 = 51, so its entry lies at 512 + 51
        // = 563.
        if (track >= block[4] && track < block[5]) {
            int offset = 6 + 5 * (track - block[4]);
            return offset + 5 <= 256 ? 256 * i + offset : -1;
        }
    }
    return -1;
}

// Claims the sector it finds, because the test is the allocation itself. A caller that only wants
// to know must free it again, as the B-A command does.
int lowest_free_sector(vdrive_t *vdrive, BYTE *bam, int track)
{
    int sectors = vdrive_get_max_sectors(vdrive, track);
    for (int s = 0; s < sectors; s++) {
        if (vdrive_bam_allocate_sector(vdrive->image_format, bam, track, s)) {
            return s;
        }
    }
    return -1;
}

}  // namespace

BYTE *vdrive_bam_get_track_entry(int format, BYTE *bam, int track)
{
    if (track < 1 || track > max_tracks(format)) {
        return nullptr;
    }
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1541:
        return bam + (track <= 35 ? 4 * track : 4 * track + 48);
    case VDRIVE_IMAGE_FORMAT_1571:
        return track <= 35 ? bam + 4 * track : bam + 0xdd + (track - 36);
    case VDRIVE_IMAGE_FORMAT_1581:
        return track <= 40 ? bam + 256 + 16 + 6 * (track - 1) : bam + 512 + 16 + 6 * (track - 41);
    default: {
        int offset = cbm8x50_entry(format, bam, track);
        return offset < 0 ? nullptr : bam + offset;
    }
    }
}

BYTE *vdrive_bam_get_track_map(int format, BYTE *bam, int track)
{
    // On the 1571's second side count and bitmap are not adjacent, so stepping one byte past the
    // count would land on the next track's count. Track 37 has its bitmap at 256 + 3 = 259.
    if (format == VDRIVE_IMAGE_FORMAT_1571 && track > 35 && track <= 70) {
        return bam + 256 + 3 * (track - 36);
    }
    BYTE *entry = vdrive_bam_get_track_entry(format, bam, track);
    return entry == nullptr ? nullptr : entry + 1;
}

int vdrive_bam_is_sector_free(int format, BYTE *bam, int track, int sector)
{
    BYTE *map = vdrive_bam_get_track_map(format, bam, track);
    if (map == nullptr || sector < 0 || sector >= 8 * map_bytes(format)) {
        return 0;
    }
    // A set bit means free, lowest bit first: sector 10 is bit 2 of byte 1.
    return (map[sector >> 3] >> (sector & 7)) & 1;
}

int vdrive_bam_allocate_sector(int format, BYTE *bam, int track, int sector)
{
    if (!vdrive_bam_is_sector_free(format, bam, track, sector)) {
        return 0;
    }
    BYTE *map = vdrive_bam_get_track_map(format, bam, track);
    map[sector >> 3] = static_cast<BYTE>(map[sector >> 3] & ~(1 << (sector & 7)));
    BYTE *count = vdrive_bam_get_track_entry(format, bam, track);
    // A count already at 0 although the map had a free bit stays 0 instead of wrapping to 255.
    if (*count > 0) {
        (*count)--;
    }
    return 1;
}

int vdrive_bam_free_sector(int format, BYTE *bam, int track, int sector)
{
    BYTE *map = vdrive_bam_get_track_map(format, bam, track);
    // The bounds are tested here as well because the free test answers 0 both for a used block and
    // for one out of range; alone it would let a bad sector through to the write below.
    if (map == nullptr || sector < 0 || sector >= 8 * map_bytes(format) ||
        vdrive_bam_is_sector_free(format, bam, track, sector)) {
        return 0;
    }
    map[sector >> 3] = static_cast<BYTE>(map[sector >> 3] | (1 << (sector & 7)));
    (*vdrive_bam_get_track_entry(format, bam, track))++;
    return 1;
}

// Goes outward from `bam_track`, the lower track first at each distance: with 18 of 40 tracks the
// order is 17, 19, 16, 20 and so on. The BAM track itself is not tried, and the outputs are left
// alone on failure.
int vdrive_bam_alloc_first_free_sector(vdrive_t *vdrive, BYTE *bam, int *track, int *sector)
{
    int below = vdrive->bam_track - 1;
    int above = vdrive->num_tracks - vdrive->bam_track;
    int half = below > above ? below : above;
    for (int d = 1; d <= half; d++) {
        int candidates[2] = {vdrive->bam_track - d, vdrive->bam_track + d};
        for (int t : candidates) {
            if (t < 1 || t > vdrive->num_tracks) {
                continue;
            }
            int s = lowest_free_sector(vdrive, bam, t);
            if (s >= 0) {
                *track = t;
                *sector = s;
                return 0;
            }
        }
    }
    return -1;
}

// `*track` is the starting point as well as a result; a start on the directory track or outside
// the disk fails at once. From 10, with the directory on 18 and 35 tracks, the runs are 10 to 1,
// 17 to 1, then 19 to 35. Tracks tried twice do no harm, as a full track yields nothing.
int vdrive_bam_alloc_next_free_sector(vdrive_t *vdrive, BYTE *bam, int *track, int *sector)
{
    int cur = *track;
    int dir = vdrive->dir_track;
    if (cur == dir || cur < 1 || cur > vdrive->num_tracks) {
        return -1;
    }
    // Three runs of tracks, each given as first, last and step.
    int runs[3][3];
    if (cur < dir) {
        int r[3][3] = {{cur, 1, -1}, {dir - 1, 1, -1}, {dir + 1, vdrive->num_tracks, 1}};
        std::memcpy(runs, r, sizeof runs);
    } else {
        int r[3][3] = {{cur, vdrive->num_tracks, 1}, {dir + 1, vdrive->num_tracks, 1},
                       {dir - 1, 1, -1}};
        std::memcpy(runs, r, sizeof runs);
    }
    for (auto &run : runs) {
        for (int t = run[0]; run[2] > 0 ? t <= run[1] : t >= run[1]; t += run[2]) {
            int s = lowest_free_sector(vdrive, bam, t);
            if (s >= 0) {
                *track = t;
                *sector = s;
                return 0;
            }
        }
    }
    return -1;
}

// Marks each block before reading its link, so a chain that loops or runs into another meets a
// used block and ends with an error. Blocks marked before a failure stay marked in the buffer; the
// validate command restores its own copy. A start track of 0 is an empty chain and succeeds.
int vdrive_bam_alloc_chain(vdrive_t *vdrive, int track, int sector)
{
    BYTE buf[256];
    while (track != 0) {
        if (vdrive_block_index(vdrive, track, sector) < 0) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR, track, sector);
            return CBMDOS_IPE_ILLEGAL_TRACK_OR_SECTOR;
        }
        if (!vdrive_bam_allocate_sector(vdrive->image_format, vdrive->bam, track, sector)) {
            vdrive_command_set_error(vdrive, CBMDOS_IPE_NO_BLOCK, track, sector);
            return CBMDOS_IPE_NO_BLOCK;
        }
        int rc = vdrive_read_sector(vdrive, buf, track, sector);
        if (rc < 0) {
            return CBMDOS_IPE_NOT_READY;
        }
        if (rc > 0) {
            return rc;
        }
        track = buf[0];
        sector = buf[1];
    }
    return 0;
}

// Ends silently at the first block that is outside the image or already free, which also stops a
// looping chain at its second visit.
void vdrive_bam_free_chain(vdrive_t *vdrive, int track, int sector)
{
    BYTE buf[256];
    while (track != 0 && vdrive_block_index(vdrive, track, sector) >= 0 &&
           vdrive_bam_free_sector(vdrive->image_format, vdrive->bam, track, sector)) {
        int rc = vdrive_read_sector(vdrive, buf, track, sector);
        if (rc != 0 && (rc < 20 || rc > 29)) {
            break;
        }
        track = buf[0];
        sector = buf[1];
    }
}

int vdrive_bam_free_block_count(vdrive_t *vdrive)
{
    int blocks = 0;
    for (int t = 1; t <= vdrive->num_tracks; t++) {
        if (t == vdrive->dir_track ||
            (vdrive->image_format == VDRIVE_IMAGE_FORMAT_1571 && t == 53)) {
            continue;
        }
        BYTE *entry = vdrive_bam_get_track_entry(vdrive->image_format, vdrive->bam, t);
        if (entry != nullptr) {
            blocks += *entry;
        }
    }
    return blocks;
}

void vdrive_bam_clear_all(vdrive_t *vdrive)
{
    BYTE *bam = vdrive->bam;
    switch (vdrive->image_format) {
    case VDRIVE_IMAGE_FORMAT_1541:
        std::memset(bam + 4, 0, 140);
        // Without the extra tracks this part of the sector is not ours.
        if (vdrive->num_tracks > 35) {
            std::memset(bam + 0xc0, 0, 0x14);
        }
        break;
    case VDRIVE_IMAGE_FORMAT_1571:
        std::memset(bam + 4, 0, 140);
        std::memset(bam + 0xdd, 0, 0x23);
        std::memset(bam + 256, 0, 105);
        break;
    case VDRIVE_IMAGE_FORMAT_1581:
        std::memset(bam + 256 + 16, 0, 240);
        std::memset(bam + 512 + 16, 0, 240);
        break;
    default:
        for (int i = 1; i <= (vdrive->image_format == VDRIVE_IMAGE_FORMAT_8050 ? 2 : 4); i++) {
            // Starts at byte 6 to spare the track range in bytes 4 and 5: without it the entry
            // lookup would find no track, and freeing all blocks would do nothing.
            std::memset(bam + 256 * i + 6, 0, 250);
        }
        break;
    }
}

// Expects cleared maps, as a count is raised only for a block that changes to free. Bits beyond a
// track's real sectors are not touched and so stay marked used after a clear.
void vdrive_bam_free_all(vdrive_t *vdrive)
{
    for (int t = 1; t <= vdrive->num_tracks; t++) {
        int sectors = vdrive_get_max_sectors(vdrive, t);
        for (int s = 0; s < sectors; s++) {
            vdrive_bam_free_sector(vdrive->image_format, vdrive->bam, t, s);
        }
    }
}

// Fills only the buffer and leaves every map at 0, meaning all blocks used; clearing and freeing
// must follow, as the format command does through validate. `bam_name`, `bam_id` and the directory
// position must already suit the format.
void vdrive_bam_create_empty_bam(vdrive_t *vdrive, const char *name, const BYTE *id)
{
    BYTE *bam = vdrive->bam;
    std::memset(bam, 0, VDRIVE_BAM_SIZE);
    int format = vdrive->image_format;
    int name_field = 27;
    if (format == VDRIVE_IMAGE_FORMAT_8050 || format == VDRIVE_IMAGE_FORMAT_8250) {
        bam[0] = 38;
        bam[1] = 0;
        bam[2] = 'C';
    } else {
        // The header links to the first directory block, so one chain walk from the header marks
        // the directory too.
        bam[0] = static_cast<BYTE>(vdrive->dir_track);
        bam[1] = static_cast<BYTE>(vdrive->dir_sector);
        bam[2] = format == VDRIVE_IMAGE_FORMAT_1581 ? 'D' : 'A';
        if (format == VDRIVE_IMAGE_FORMAT_1571) {
            bam[3] = 0x80;
        }
        if (format == VDRIVE_IMAGE_FORMAT_1581) {
            name_field = 25;
        }
    }
    std::memset(bam + vdrive->bam_name, 0xa0, name_field);
    size_t length = std::strlen(name);
    std::memcpy(bam + vdrive->bam_name, name, length < 16 ? length : 16);
    bam[vdrive->bam_id] = id[0];
    bam[vdrive->bam_id + 1] = id[1];
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1541:
    case VDRIVE_IMAGE_FORMAT_1571:
        bam[0xa5] = '2';
        bam[0xa6] = 'A';
        break;
    case VDRIVE_IMAGE_FORMAT_1581: {
        bam[0x19] = '3';
        bam[0x1a] = 'D';
        const BYTE side[2][2] = {{40, 2}, {0, 0xff}};
        for (int i = 0; i < 2; i++) {
            BYTE *b = bam + 256 * (i + 1);
            b[0] = side[i][0];
            b[1] = side[i][1];
            b[2] = 'D';
            b[3] = 0xbb;
            b[4] = id[0];
            b[5] = id[1];
            b[6] = 0xc0;
        }
        break;
    }
    default: {
        bam[vdrive->bam_id + 3] = '2';
        bam[vdrive->bam_id + 4] = 'C';
        // Link, first track, track after the last, per BAM block.
        const BYTE d80[2][4] = {{38, 3, 1, 51}, {39, 1, 51, 78}};
        const BYTE d82[4][4] = {{38, 3, 1, 51}, {38, 6, 51, 101}, {38, 9, 101, 151},
                                {39, 1, 151, 155}};
        int blocks = format == VDRIVE_IMAGE_FORMAT_8050 ? 2 : 4;
        for (int i = 0; i < blocks; i++) {
            const BYTE *h = format == VDRIVE_IMAGE_FORMAT_8050 ? d80[i] : d82[i];
            BYTE *b = bam + 256 * (i + 1);
            b[0] = h[0];
            b[1] = h[1];
            b[2] = 'C';
            b[4] = h[2];
            b[5] = h[3];
        }
        break;
    }
    }
}

// Codes are ORed, so a nonzero result tells that some sector failed, not which code it was: 21 and
// 26 give 31. A negative code stops at once, with the buffer perhaps partly replaced.
int vdrive_bam_read_bam(vdrive_t *vdrive)
{
    bam_sector_t list[5];
    int n = bam_sectors(vdrive->image_format, list);
    int result = 0;
    for (int i = 0; i < n; i++) {
        int rc = vdrive_read_sector(vdrive, vdrive->bam + 256 * i, list[i].track, list[i].sector);
        if (rc < 0) {
            return CBMDOS_IPE_NOT_READY;
        }
        result |= rc;
    }
    return result;
}

// Goes on after a failed sector; a negative code keeps its sign through the OR.
int vdrive_bam_write_bam(vdrive_t *vdrive)
{
    bam_sector_t list[5];
    int n = bam_sectors(vdrive->image_format, list);
    int result = 0;
    for (int i = 0; i < n; i++) {
        result |= vdrive_write_sector(vdrive, vdrive->bam + 256 * i, list[i].track,
                                      list[i].sector);
    }
    return result;
}

int vdrive_bam_get_disk_id(unsigned int unit, BYTE *id)
{
    vdrive_t *vdrive = vdrive_get_unit(unit);
    if (vdrive == nullptr || id == nullptr || vdrive->image == nullptr) {
        return -1;
    }
    std::memcpy(id, vdrive->bam + vdrive->bam_id, 2);
    return 0;
}

// Changes the id in the buffer only; a reread before the map is written brings the old one back.
int vdrive_bam_set_disk_id(unsigned int unit, const BYTE *id)
{
    vdrive_t *vdrive = vdrive_get_unit(unit);
    if (vdrive == nullptr || id == nullptr || vdrive->image == nullptr) {
        return -1;
    }
    std::memcpy(vdrive->bam + vdrive->bam_id, id, 2);
    return 0;
}

int vdrive_bam_reread(unsigned int unit)
{
    vdrive_t *vdrive = vdrive_get_unit(unit);
    if (vdrive == nullptr || vdrive->image == nullptr) {
        return -1;
    }
    return vdrive_bam_read_bam(vdrive);
}
