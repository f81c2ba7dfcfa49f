// Disk-image layer.

#include "peripherals/disk/diskimage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/util.h"
#include "core/zfile.h"
#include "peripherals/disk/gcr.h"

namespace {

// Recognises, reads, writes and creates Commodore disk-image files by turning a track and sector
// into a place in the file. diskimage_open tries the format checks in turn; the one that accepts
// sets the type, the track count and, for a G64, the slot count and track size that later calls
// rely on. Block formats then go through image_block and block_offset to a 256-byte block. A G64
// sector needs its encoded track, which a write changes and stores again as a unit. With
// image->gcr set, sector access works on the tracks held there instead of reading them from the
// file.
log_t disk_log = LOG_ERR;

// Sizes in 256-byte blocks. 683 is the sum of sector_map_1541 over tracks 1 to 35, five more
// tracks of 17 give 768, and the D71 and D82 counts are twice a single side (2 * 683 and 2 *
// 2083).
constexpr unsigned int d64_blocks_35 = 683;
constexpr unsigned int d64_blocks_40 = 768;
constexpr unsigned int d71_blocks = 1366;
constexpr unsigned int d81_blocks = 3200;
constexpr unsigned int d80_blocks = 2083;
constexpr unsigned int d82_blocks = 4166;
// One byte per block: 683 for 35 tracks plus 7 * 17 gives 802. Files supply 683 or 768 of them and
// the rest stay 0.
constexpr unsigned int error_info_size = 802;  // room for 42 tracks
constexpr unsigned int x64_header_size = 64;

// 8 signature bytes, a version, the slot count and a 16-bit maximum track size. The offset table
// follows directly, then the speed table, both with 4 bytes per slot.
constexpr unsigned int g64_header_size = 12;
// Slots count half tracks, so 84 slots cover 42 whole tracks. The table buffers are sized by this
// limit.
constexpr unsigned int g64_max_slots = 84;
constexpr unsigned int g64_min_track_length = 5000;

const char *const g64_signature = "GCR-1541";
const BYTE x64_signature[4] = {0x43, 0x15, 0x41, 0x64};

// Indexed by the track number itself; entry 0 is a filler because tracks start at 1.
constexpr int sector_map_1541[DISK_IMAGE_MAX_TRACKS_1541 + 1] = {
    0,  21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 19, 19, 19, 19,
    19, 19, 19, 18, 18, 18, 18, 18, 18, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};

// Indexed by track - 1, unlike the sector map above. Tracks 1-17 are zone 3, 18-24 zone 2, 25-30
// zone 1 and the rest zone 0.
constexpr int speed_map_1541[DISK_IMAGE_MAX_TRACKS_1541] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2,
    2, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Bytes of an encoded track, indexed by speed zone: track 1 is in zone 3 and gets 7692, track 35
// is in zone 0 and gets 6250.
constexpr int raw_track_size[4] = {6250, 6666, 7142, 7692};

// Sectors on a track of one 8050 side. The four zones add up to 39 * 29 + 14 * 27 + 11 * 25 + 13 *
// 23 = 2083, the size of a D80. Second-side tracks must be reduced by 77 before the call.
int sectors_8050(unsigned int track)
{
    return track <= 39 ? 29 : track <= 53 ? 27 : track <= 64 ? 25 : 23;
}

// Blocks of all tracks below track (1..max) in a map.
template <int (*per_track)(unsigned int)>
unsigned int blocks_before(unsigned int track)
{
    // The track itself is left out, so passing the last track plus one gives the size of the whole
    // disk: blocks_before<sectors_1541>(36) is 683. The map is read without a range check, so
    // callers must check the track first.
    unsigned int sum = 0;
    for (unsigned int t = 1; t < track; t++) {
        sum += static_cast<unsigned int>(per_track(t));
    }
    return sum;
}

int sectors_1541(unsigned int track) { return sector_map_1541[track]; }

// The returned code of an error-information byte.
int error_code_of(BYTE info)
{
    switch (info) {
    case 2: return 20;
    case 3: return 21;
    case 4: return 22;
    case 5: return 23;
    case 6: return 24;
    case 7: return 25;
    case 8: return 26;
    case 9: return 27;
    case 10: return 28;
    case 11: return 29;
    case 15: return 74;
    case 16: return 24;
    // Bytes 0 and 1, and unlisted ones such as 12, count as a good sector.
    default: return 0;
    }
}

bool is_block_type(int type)
{
    switch (type) {
    case DISK_IMAGE_TYPE_X64:
    case DISK_IMAGE_TYPE_D64:
    case DISK_IMAGE_TYPE_D71:
    case DISK_IMAGE_TYPE_D81:
    case DISK_IMAGE_TYPE_D80:
    case DISK_IMAGE_TYPE_D82:
        return true;
    default:
        return false;
    }
}

// The bytes are widened to DWORD before the shift, so a top byte of 0x80 or more does not shift
// into the sign bit of an int.
DWORD get_le32(const BYTE *p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

void put_le32(BYTE *p, DWORD value)
{
    util_dword_to_le_buf(p, value);
}

// A short read counts as a failure. On success the file position is just behind the bytes read,
// which read_g64_record uses to go on reading.
bool read_at(FILE *fd, long offset, void *buf, size_t size)
{
    return std::fseek(fd, offset, SEEK_SET) == 0 && std::fread(buf, 1, size, fd) == size;
}

// The seek also serves the C rule that a stream open for update needs a positioning call between a
// read and a following write. Data may still sit in the stdio buffer afterwards, so callers flush.
bool write_at(FILE *fd, long offset, const void *buf, size_t size)
{
    return std::fseek(fd, offset, SEEK_SET) == 0 && std::fwrite(buf, 1, size, fd) == size;
}

const char *ro_suffix(const diskimage_t *image, const char *ro, const char *rw)
{
    return image->read_only ? ro : rw;
}

// Counts the full 256-byte blocks from the start of the file, up to limit + 1;
// *partial gets the size of a short last read.
unsigned int count_blocks(FILE *fd, unsigned int limit, size_t *partial)
{
    // The file is really read instead of trusting its length, so an unreadable block shows up as a
    // lower count. When the limit is passed, the loop stops early and *partial stays 0.
    BYTE block[256];
    unsigned int count = 0;
    *partial = 0;
    std::rewind(fd);
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, fd);
        if (n < sizeof block) {
            *partial = n;
            break;
        }
        if (++count > limit) {
            break;
        }
    }
    return count;
}

bool check_d64(diskimage_t *image, size_t length)
{
    // The exact sizes of 35 and 40 tracks, each without and with one error byte per block: 683 *
    // 256 = 174848 and 174848 + 683 = 175531, then 196608 and 197376 for 768 blocks.
    if (length != 174848 && length != 175531 && length != 196608 && length != 197376) {
        return false;
    }
    size_t partial;
    unsigned int blocks = count_blocks(image->fd, 771, &partial);
    if (blocks > 771) {
        log_error(disk_log, "Disk image too large");
        blocks = 771;
    }
    if (blocks < d64_blocks_35) {
        log_error(disk_log, "Cannot read block %d.", blocks);
        return false;
    }
    unsigned int error_blocks = 0;
    // The counted blocks must match one of the four layouts. With error bytes, 175531 is 685 full
    // blocks and 171 bytes over, while 197376 comes out at exactly 771 blocks, as 768 error bytes
    // fill three.
    if (blocks == d64_blocks_35 && partial == 0) {
        image->tracks = 35;
    } else if (blocks == 685) {
        if (partial != 171) {
            log_message(disk_log, "Cannot read block %d.", blocks);
            return false;
        }
        image->tracks = 35;
        error_blocks = d64_blocks_35;
    } else if (blocks == d64_blocks_40 && partial == 0) {
        image->tracks = 40;
    } else if (blocks == 771 && partial == 0) {
        image->tracks = 40;
        error_blocks = d64_blocks_40;
    } else {
        return false;
    }
    // The error bytes follow the last sector, so they start at error_blocks * 256, which is 174848
    // for 35 tracks. The buffer is zeroed first, so entries the file does not supply read as no
    // error.
    if (error_blocks != 0) {
        image->error_info = static_cast<BYTE *>(xcalloc(1, error_info_size));
        if (!read_at(image->fd, static_cast<long>(error_blocks) * 256, image->error_info,
                     error_blocks)) {
            // Cleared as well as freed, because diskimage_open frees error_info again when no
            // format matches.
            std::free(image->error_info);
            image->error_info = nullptr;
            return false;
        }
    }
    image->type = DISK_IMAGE_TYPE_D64;
    log_message(disk_log, "D64 disk image recognised: %s%s", image->name,
                ro_suffix(image, " (read only).", "."));
    return true;
}

// A format known by its length alone. line is a printf format taking the image name and a suffix;
// rw_suffix is that suffix for a writable image.
struct fixed_format_t {
    int type;
    size_t length;
    unsigned int blocks;
    unsigned int too_large;
    int tracks;
    const char *line;
    const char *rw_suffix;
};

constexpr fixed_format_t fixed_formats[] = {
    {DISK_IMAGE_TYPE_D71, 349696, d71_blocks, 1372, 70, "D71 disk image recognised: %s%s.", "."},
    {DISK_IMAGE_TYPE_D81, 819200, d81_blocks, 3213, 80, "D81 disk image recognised: %s%s.", ""},
    {DISK_IMAGE_TYPE_D80, 533248, d80_blocks, 2089, 77, "D80 disk image recognised: %s%s.", "."},
    {DISK_IMAGE_TYPE_D82, 1066496, d82_blocks, 4172, 154, "D82 disk image recognised: %s%s.", "."},
};

bool check_fixed(diskimage_t *image, size_t length, const fixed_format_t &f)
{
    // The length must match exactly, so files with appended error bytes are not accepted for these
    // formats.
    if (length != f.length) {
        return false;
    }
    size_t partial;
    unsigned int blocks = count_blocks(image->fd, f.too_large, &partial);
    if (blocks < f.blocks) {
        log_error(disk_log, "Cannot read block %d.", blocks);
        return false;
    }
    if (blocks > f.too_large) {
        log_error(disk_log, "Disk image too large.");
        return false;
    }
    if (blocks != f.blocks) {
        return false;
    }
    image->type = f.type;
    image->tracks = f.tracks;
    log_message(disk_log, f.line, image->name, ro_suffix(image, " (read only).", f.rw_suffix));
    return true;
}

// First byte behind both tables: 12 + 84 * 8 = 684 for 84 slots. No track record may start before
// it. g64_slots must already be set.
unsigned int g64_tables_end(const diskimage_t *image)
{
    return g64_header_size + image->g64_slots * 8;
}

bool check_g64(diskimage_t *image, size_t length)
{
    BYTE header[32];
    // 32 bytes are asked for though the fields end at 12, so a shorter file is refused here.
    if (!read_at(image->fd, 0, header, sizeof header)) {
        log_error(disk_log, "Cannot read image header.");
        return false;
    }
    if (std::memcmp(header, g64_signature, 8) != 0) {
        return false;
    }
    if (header[8] != 0) {
        log_error(disk_log, "Import GCR: Unknown GCR image version %i.", header[8]);
        return false;
    }
    // At least 70 slots, that is 35 tracks, and no more than the table buffers hold.
    if (header[9] < 70 || header[9] > g64_max_slots) {
        log_error(disk_log, "Import GCR: Invalid number of tracks (%i).", header[9]);
        return false;
    }
    unsigned int max_size = header[10] | header[11] << 8;
    // Track buffers here are GCR_MAX_TRACK_SIZE bytes long. diskimage_write_track relies on this
    // limit when it builds a record of the image's own maximum size.
    if (max_size > GCR_MAX_TRACK_SIZE) {
        log_error(disk_log, "Import GCR: Invalid track field number %i.", max_size);
        return false;
    }
    // Stored before the length test because g64_tables_end computes from the slot count.
    image->g64_slots = header[9];
    image->g64_max_track_size = max_size;
    if (length < g64_tables_end(image)) {
        log_error(disk_log, "Import GCR: The track tables of %u slots do not fit in the file.",
                  image->g64_slots);
        return false;
    }
    // type and tracks must be set before diskimage_read_gcr_image runs: it refuses other types and
    // loops over tracks. Two slots make a track, so 70 slots give 35.
    image->type = DISK_IMAGE_TYPE_G64;
    image->tracks = static_cast<int>(image->g64_slots / 2);
    log_message(disk_log, "GCR disk image recognised: %s%s.", image->name,
                ro_suffix(image, " (read only)", ""));
    // An image that comes with a gcr buffer is loaded whole at once, and a single unreadable track
    // then makes the open fail.
    if (image->gcr != nullptr && diskimage_read_gcr_image(image) < 0) {
        return false;
    }
    return true;
}

bool check_x64(diskimage_t *image, size_t length)
{
    BYTE header[x64_header_size];
    if (!read_at(image->fd, 0, header, sizeof header)) {
        return false;
    }
    if (std::memcmp(header, x64_signature, 4) != 0) {
        return false;
    }
    // Byte 7 holds the track count. It is checked before blocks_before uses it as an index limit
    // into the 42-track sector map.
    int tracks = header[7];
    if (tracks < 1 || tracks > DISK_IMAGE_MAX_TRACKS_1541) {
        log_error(disk_log, "X64 disk image `%s' has an invalid number of tracks (%i).",
                  image->name, tracks);
        return false;
    }
    // Passing tracks + 1 includes the last track. 35 tracks need 64 + 683 * 256 = 174912 bytes; a
    // longer file is accepted.
    size_t needed = x64_header_size +
                    256 * static_cast<size_t>(blocks_before<sectors_1541>(static_cast<unsigned>(tracks) + 1));
    if (length < needed) {
        log_error(disk_log, "X64 disk image `%s' is shorter than its %i tracks need.",
                  image->name, tracks);
        return false;
    }
    image->type = DISK_IMAGE_TYPE_X64;
    image->tracks = tracks;
    log_message(disk_log, "X64 disk image recognised: %s%s", image->name,
                ro_suffix(image, " (read only).", "."));
    return true;
}

// Offset and speed tables of a G64, sized by its slot count.
struct g64_tables_t {
    DWORD offset[g64_max_slots];
    DWORD speed[g64_max_slots];
};

bool read_g64_tables(diskimage_t *image, g64_tables_t *tables)
{
    BYTE raw[g64_max_slots * 8];
    unsigned int slots = image->g64_slots;
    // The slot count is tested again before the read, since raw has room for g64_max_slots entries
    // in each of the two tables.
    if (slots > g64_max_slots || !read_at(image->fd, g64_header_size, raw, slots * 8)) {
        return false;
    }
    // The offsets of all slots come first, then all speeds, so the speed of slot i sits slots
    // entries behind its offset. Entries beyond the slot count are left as the caller set them.
    for (unsigned int i = 0; i < slots; i++) {
        tables->offset[i] = get_le32(raw + 4 * i);
        tables->speed[i] = get_le32(raw + 4 * (slots + i));
    }
    return true;
}

// Reads the record at offset into data (GCR_MAX_TRACK_SIZE bytes); the length
// read, or -1 after logging.
int read_g64_record(diskimage_t *image, DWORD offset, BYTE *data)
{
    BYTE len[2];
    // An offset inside the header or the tables cannot be a record and is refused before anything
    // is read.
    if (offset < g64_tables_end(image) || !read_at(image->fd, static_cast<long>(offset), len, 2)) {
        log_error(disk_log, "Could not read GCR disk image.");
        return -1;
    }
    unsigned int length = len[0] | len[1] << 8;
    // The upper limit keeps the read within the caller's buffer; the lower one refuses lengths
    // below 5000.
    if (length < g64_min_track_length || length > GCR_MAX_TRACK_SIZE) {
        log_error(disk_log, "Track field length %u is not supported.", length);
        return -1;
    }
    // Continues right behind the two length bytes, where read_at left the file position. No other
    // file access may come between.
    if (std::fread(data, 1, length, image->fd) != length) {
        log_error(disk_log, "Could not read GCR disk image.");
        return -1;
    }
    return static_cast<int>(length);
}

int read_sector_g64(diskimage_t *image, BYTE *buf, unsigned int track, unsigned int sector)
{
    // Also guards the track - 1 below, which would wrap around for track 0.
    if (track < 1 || track > static_cast<unsigned int>(image->tracks)) {
        log_error(disk_log, "Track %i out of bounds.  Cannot read GCR track.", track);
        return -1;
    }
    int rc;
    // The tracks in memory take precedence over the file. The stored size is capped so that the
    // search for the sector stays within this track's part of the buffer.
    if (image->gcr != nullptr) {
        unsigned int size = image->gcr->track_size[track - 1];
        if (size > GCR_MAX_TRACK_SIZE) {
            size = GCR_MAX_TRACK_SIZE;
        }
        rc = gcr_read_sector(image->gcr->data + (track - 1) * GCR_MAX_TRACK_SIZE, size, buf, track,
                             sector);
    } else {
        // Without a memory copy the track is read again from the file for each sector. A track the
        // file does not hold arrives as unformatted filler, not as a failure of this call.
        BYTE data[GCR_MAX_TRACK_SIZE];
        int size;
        if (diskimage_read_track_g64(image, track, data, &size) < 0) {
            log_error(disk_log, "Cannot read track %i from GCR image.", track);
            return -1;
        }
        rc = gcr_read_sector(data, static_cast<unsigned int>(size), buf, track, sector);
    }
    if (rc < 0) {
        log_error(disk_log, "Cannot find track: %i sector: %i within GCR image.", track, sector);
        return -1;
    }
    return 0;
}

int write_sector_g64(diskimage_t *image, const BYTE *buf, unsigned int track, unsigned int sector)
{
    if (track < 1 || track > static_cast<unsigned int>(image->tracks)) {
        log_error(disk_log, "Track %i out of bounds.  Cannot write GCR sector", track);
        return -1;
    }
    BYTE local[GCR_MAX_TRACK_SIZE];
    BYTE *data;
    // Zones are passed on only with a memory copy. Left null, they make diskimage_write_track skip
    // its zone checks and take the standard zone if it has to add the track.
    const BYTE *zones = nullptr;
    unsigned int size;
    if (image->gcr != nullptr) {
        data = image->gcr->data + (track - 1) * GCR_MAX_TRACK_SIZE;
        zones = image->gcr->speed_zone + (track - 1) * GCR_MAX_TRACK_SIZE;
        size = image->gcr->track_size[track - 1];
        if (size > GCR_MAX_TRACK_SIZE) {
            size = GCR_MAX_TRACK_SIZE;
        }
    } else {
        int length;
        if (diskimage_read_track_g64(image, track, local, &length) < 0) {
            log_error(disk_log, "Cannot read track %i from GCR image.", track);
            return -1;
        }
        data = local;
        size = static_cast<unsigned int>(length);
    }
    // Replaces the sector inside the encoded track. The whole track is then written back, since a
    // G64 is stored by track records and not by sectors.
    if (gcr_write_sector(data, size, buf, track, sector) < 0) {
        log_error(disk_log, "Could not find track %i sector %i in disk image", track, sector);
        return -1;
    }
    if (diskimage_write_track(image, track, static_cast<int>(size), zones, data) < 0) {
        log_error(disk_log, "Failed writing track %i to disk image.", track);
        return -1;
    }
    return 0;
}

// The file of a new image: a fresh name beside the target.
struct new_file_t {
    std::string tmp_name;
    FILE *fd = nullptr;
};

bool new_file_open(new_file_t *f, const char *name)
{
    // Names look like "disk.d64.new1234-0", where 1234 is the process id. O_EXCL refuses an
    // existing file, so nothing is overwritten; a clash moves on to the next number, and other
    // errors end the search at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        f->tmp_name = std::string(name) + ".new" + std::to_string(getpid()) + "-" +
                      std::to_string(attempt);
        int fd = open(f->tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            f->fd = fdopen(fd, "wb");
            if (f->fd == nullptr) {
                // Without a stream nobody else would close the descriptor or remove the empty
                // file.
                close(fd);
                unlink(f->tmp_name.c_str());
                return false;
            }
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void new_file_discard(new_file_t *f)
{
    // fd is null once the caller has closed the stream itself, which avoids closing it twice.
    if (f->fd != nullptr) {
        std::fclose(f->fd);
        f->fd = nullptr;
    }
    unlink(f->tmp_name.c_str());
}

bool write_zero_blocks(FILE *fd, unsigned int blocks)
{
    static const BYTE zero[256] = {};
    for (unsigned int i = 0; i < blocks; i++) {
        if (std::fwrite(zero, 1, sizeof zero, fd) != sizeof zero) {
            return false;
        }
    }
    return true;
}

bool create_g64(FILE *fd)
{
    const unsigned int tracks = DISK_IMAGE_MAX_TRACKS_1541;
    const unsigned int slots = tracks * 2;
    BYTE header[g64_header_size];
    std::memcpy(header, g64_signature, 8);
    header[8] = 0;
    header[9] = static_cast<BYTE>(slots);
    header[10] = GCR_MAX_TRACK_SIZE & 0xff;
    header[11] = GCR_MAX_TRACK_SIZE >> 8;
    if (std::fwrite(header, 1, sizeof header, fd) != sizeof header) {
        log_error(disk_log, "Cannot write GCR header.");
        return false;
    }
    // Records have a fixed size, whatever the track length, so the offset of a track is a plain
    // multiplication. With 84 slots the first one starts at 12 + 84 * 8 = 684.
    const unsigned int record_size = 2 + GCR_MAX_TRACK_SIZE;
    const unsigned int first_record = g64_header_size + slots * 8;
    BYTE table[g64_max_slots * 4] = {};
    for (unsigned int i = 0; i < tracks; i++) {
        // A step of 8 bytes is two slots: whole tracks get the even slots, and the half tracks
        // between them keep offset 0, meaning no data.
        put_le32(table + 8 * i, first_record + record_size * i);
    }
    if (std::fwrite(table, 1, slots * 4, fd) != slots * 4) {
        log_error(disk_log, "Cannot write track header.");
        return false;
    }
    // The buffer is used again for the speed table, so the old offsets must be cleared or they
    // would show up as speeds.
    std::memset(table, 0, sizeof table);
    for (unsigned int i = 0; i < tracks; i++) {
        put_le32(table + 8 * i, static_cast<DWORD>(speed_map_1541[i]));
    }
    if (std::fwrite(table, 1, slots * 4, fd) != slots * 4) {
        log_error(disk_log, "Cannot write speed header.");
        return false;
    }
    // The same block goes into all sectors: a first byte of 0x07 and zeros after it.
    BYTE block[GCR_DATA_BLOCK_SIZE] = {0x07};
    for (unsigned int track = 1; track <= tracks; track++) {
        BYTE record[2 + GCR_MAX_TRACK_SIZE];
        // The length field gives the real track size for the zone, 7692 bytes on track 1, while
        // the record takes its full fixed size.
        unsigned int length = static_cast<unsigned int>(raw_track_size[speed_map_1541[track - 1]]);
        record[0] = static_cast<BYTE>(length);
        record[1] = static_cast<BYTE>(length >> 8);
        // 0xff fills what the sectors do not cover: the tail of the track and the unused end of
        // the record.
        std::memset(record + 2, 0xff, GCR_MAX_TRACK_SIZE);
        for (int sector = 0; sector < sector_map_1541[track]; sector++) {
            gcr_convert_sector_to_gcr(block, record + 2 + GCR_SECTOR_SIZE * sector, track,
                                      static_cast<unsigned int>(sector), 0xa0, 0xa0, 0);
        }
        if (std::fwrite(record, 1, sizeof record, fd) != sizeof record) {
            log_error(disk_log, "Cannot write track data.");
            return false;
        }
    }
    return true;
}

bool create_contents(FILE *fd, const char *name, int type)
{
    unsigned int blocks;
    switch (type) {
    case DISK_IMAGE_TYPE_D64: blocks = d64_blocks_35; break;
    case DISK_IMAGE_TYPE_D71: blocks = d71_blocks; break;
    case DISK_IMAGE_TYPE_D81: blocks = d81_blocks; break;
    case DISK_IMAGE_TYPE_D80: blocks = d80_blocks; break;
    case DISK_IMAGE_TYPE_D82: blocks = d82_blocks; break;
    case DISK_IMAGE_TYPE_X64: {
        // Byte 7 is the track count that check_x64 reads back. The 35 tracks match the 683 blocks
        // written below.
        BYTE header[x64_header_size] = {0x43, 0x15, 0x41, 0x64, 1, 2, 1, 35, 1};
        if (std::fwrite(header, 1, sizeof header, fd) != sizeof header) {
            log_error(disk_log, "Cannot write X64 header to disk image `%s'.", name);
        }
        blocks = d64_blocks_35;
        break;
    }
    case DISK_IMAGE_TYPE_G64:
        return create_g64(fd);
    case DISK_IMAGE_TYPE_TAP: {
        BYTE header[24] = {'C', '6', '4', '-', 'T', 'A', 'P', 'E', '-', 'R', 'A', 'W', 1};
        // The little-endian data size at byte 16 is 4 and counts the four zero bytes at the end of
        // this header array.
        put_le32(header + 16, 4);
        if (std::fwrite(header, 1, sizeof header, fd) != sizeof header) {
            log_error(disk_log, "Cannot create disk image `%s'.", name);
            return false;
        }
        return true;
    }
    default:
        return false;
    }
    // Block images start out as all zeros, without a directory or other disk structure, so they
    // still have to be formatted.
    if (!write_zero_blocks(fd, blocks)) {
        log_error(disk_log, "Cannot seek to end of disk image `%s'.", name);
        return false;
    }
    return true;
}

}  // namespace

void diskimage_init()
{
    // LOG_ERR marks a log that is not open yet, so repeated calls do not open a second one.
    if (disk_log == LOG_ERR) {
        disk_log = log_open("Disk Access");
    }
}

int diskimage_sector_per_track(int type, unsigned int track)
{
    unsigned int max;
    switch (type) {
    case DISK_IMAGE_TYPE_X64:
    case DISK_IMAGE_TYPE_D64:
        max = DISK_IMAGE_MAX_TRACKS_1541;
        break;
    case DISK_IMAGE_TYPE_D71:
        max = 70;
        break;
    case DISK_IMAGE_TYPE_D80:
    case DISK_IMAGE_TYPE_D82:
        max = 77;
        break;
    default:
        log_message(disk_log, "Unknown disk type %i.  Cannot calculate sectors per track", type);
        return -1;
    }
    if (track < 1 || track > max) {
        log_message(disk_log, "Track %i exceeds sector map.", track);
        return -1;
    }
    if (type == DISK_IMAGE_TYPE_D80 || type == DISK_IMAGE_TYPE_D82) {
        return sectors_8050(track);
    }
    // The second side of a D71 has the layout of the first: track 36 is looked up as track 1 and
    // has 21 sectors.
    return sector_map_1541[type == DISK_IMAGE_TYPE_D71 && track > 35 ? track - 35 : track];
}

// Returns the block number counted from 0, or -1 for a track or sector outside the format. It
// knows the format's limits but not the size of a given image; image_block adds that.
int diskimage_check_sector(int type, unsigned int track, unsigned int sector)
{
    if (track < 1) {
        return -1;
    }
    switch (type) {
    case DISK_IMAGE_TYPE_X64:
    case DISK_IMAGE_TYPE_D64:
    case DISK_IMAGE_TYPE_G64:
        if (track > DISK_IMAGE_MAX_TRACKS_1541 ||
            sector >= static_cast<unsigned int>(sector_map_1541[track])) {
            return -1;
        }
        // Track 18, sector 0 gives 17 * 21 + 0 = 357.
        return static_cast<int>(blocks_before<sectors_1541>(track) + sector);
    case DISK_IMAGE_TYPE_D71: {
        // The second side follows the first as a whole, so track 36, sector 0 is block 683 + 0 + 0
        // = 683.
        unsigned int side = track > 35 ? d64_blocks_35 : 0;
        unsigned int t = track > 35 ? track - 35 : track;
        if (t > 35 || sector >= static_cast<unsigned int>(sector_map_1541[t])) {
            return -1;
        }
        return static_cast<int>(side + blocks_before<sectors_1541>(t) + sector);
    }
    case DISK_IMAGE_TYPE_D81:
        if (track > 80 || sector >= 40) {
            return -1;
        }
        // All tracks have 40 sectors: track 40, sector 0 is block 39 * 40 = 1560.
        return static_cast<int>((track - 1) * 40 + sector);
    case DISK_IMAGE_TYPE_D80:
    case DISK_IMAGE_TYPE_D82: {
        unsigned int side = track > 77 ? d80_blocks : 0;
        unsigned int t = track > 77 ? track - 77 : track;
        // Tracks above 77 are the second side of a D82, starting at block 2083. A D80 has one side
        // and refuses them.
        if (t > 77 || (type == DISK_IMAGE_TYPE_D80 && side != 0) ||
            sector >= static_cast<unsigned int>(sectors_8050(t))) {
            return -1;
        }
        return static_cast<int>(side + blocks_before<sectors_8050>(t) + sector);
    }
    default:
        return -1;
    }
}

// The index is the track minus 1. Values past the table give zone 0.
int diskimage_speed_map_1541(unsigned int index)
{
    return index < DISK_IMAGE_MAX_TRACKS_1541 ? speed_map_1541[index] : 0;
}

int diskimage_speed_map_1571(unsigned int index)
{
    // Indexes 35 to 69 are the second side and repeat the first: 52 becomes 17, which is track 18
    // and zone 2.
    return diskimage_speed_map_1541(index >= 35 && index < 70 ? index - 35 : index);
}

int diskimage_open(diskimage_t *image)
{
    // The fields are overwritten without being released, so an open image has to be closed before
    // it is opened again.
    image->error_info = nullptr;
    image->fd = nullptr;
    image->g64_slots = 0;
    image->g64_max_track_size = 0;
    if (image->name == nullptr) {
        log_error(disk_log, "Cannot open file `%s'.", "");
        return -1;
    }
    if (image->read_only) {
        image->fd = zfile_fopen(image->name, "rb");
    } else {
        image->fd = zfile_fopen(image->name, "r+b");
        // A file that cannot be opened for update is tried again for reading, and read_only is set
        // so that later writes are refused. The caller can see the change in the image.
        if (image->fd == nullptr) {
            image->fd = zfile_fopen(image->name, "rb");
            image->read_only = 1;
        }
    }
    if (image->fd == nullptr) {
        log_error(disk_log, "Cannot open file `%s'.", image->name);
        return -1;
    }
    size_t length = util_file_length(image->fd);
    // Formats known by length are tried before those with a signature, so a readable file of
    // 174848 bytes is taken for a D64 whatever it starts with. Once a check has accepted, the
    // others are skipped.
    bool found = check_d64(image, length);
    for (const fixed_format_t &f : fixed_formats) {
        found = found || check_fixed(image, length, f);
    }
    found = found || check_g64(image, length) || check_x64(image, length);
    if (!found) {
        // A failed open releases the file and the error bytes but leaves name with the caller,
        // whereas diskimage_close frees it.
        zfile_fclose(image->fd);
        image->fd = nullptr;
        std::free(image->error_info);
        image->error_info = nullptr;
        return -1;
    }
    return 0;
}

int diskimage_close(diskimage_t *image)
{
    if (image->fd == nullptr) {
        return -1;
    }
    // The image counts as closed even if this fails; the result only tells the caller that the
    // last data may not have reached the file.
    int rc = zfile_fclose(image->fd);
    if (rc != 0) {
        log_error(disk_log, "Cannot close disk image `%s'.", image->name);
    }
    image->fd = nullptr;
    // name must come from malloc or a relative of it, and has to be set anew before the image can
    // be opened again.
    std::free(image->name);
    image->name = nullptr;
    std::free(image->error_info);
    image->error_info = nullptr;
    return rc == 0 ? 0 : -1;
}

namespace {

// The block of a track and sector of the image, or -1 where it has none.
int image_block(const diskimage_t *image, unsigned int track, unsigned int sector)
{
    // The image's own track count decides first: a 35-track D64 has no track 36, although the 1541
    // map goes up to 42. Without this a write there would make the file grow.
    return track > static_cast<unsigned int>(image->tracks)
               ? -1
               : diskimage_check_sector(image->type, track, sector);
}

long block_offset(const diskimage_t *image, int block)
{
    // Block 357 starts at byte 91392, or at 91456 in an X64, whose 64-byte header comes first.
    return 256L * block + (image->type == DISK_IMAGE_TYPE_X64 ? x64_header_size : 0);
}

// Whether the image is open for writing; logs why not.
bool writable(const diskimage_t *image)
{
    if (image->fd == nullptr) {
        log_error(disk_log, "Attempt to write without disk image.");
        return false;
    }
    if (image->read_only) {
        log_error(disk_log, "Attempt to write to read-only disk image.");
        return false;
    }
    return true;
}

}  // namespace

// Returns 0, a positive drive error code such as 66 for an illegal track or sector and 74 for no
// image, or -1 when the access itself fails.
int diskimage_read_sector(diskimage_t *image, BYTE *buf, unsigned int track, unsigned int sector)
{
    if (image->fd == nullptr) {
        log_error(disk_log, "Attempt to read without disk image.");
        return 74;
    }
    if (image->type == DISK_IMAGE_TYPE_G64) {
        return read_sector_g64(image, buf, track, sector);
    }
    if (!is_block_type(image->type)) {
        log_error(disk_log, "Unknown disk image type %i.  Cannot read sector.", image->type);
        return -1;
    }
    const int block = image_block(image, track, sector);
    if (block < 0) {
        log_error(disk_log, "Track %i, Sector %i out of bounds.", track, sector);
        return 66;
    }
    const long offset = block_offset(image, block);
    if (!read_at(image->fd, offset, buf, 256)) {
        log_error(disk_log, "Error reading T:%i S:%i from disk image.", track, sector);
        return -1;
    }
    // The data is already in buf at this point, so a sector marked bad delivers both its content
    // and its error code. With an error byte of 5 the result is 23.
    if (image->error_info != nullptr && static_cast<unsigned int>(block) < error_info_size) {
        return error_code_of(image->error_info[block]);
    }
    return 0;
}

int diskimage_write_sector(diskimage_t *image, const BYTE *buf, unsigned int track,
                           unsigned int sector)
{
    if (!writable(image)) {
        return -1;
    }
    if (image->type == DISK_IMAGE_TYPE_G64) {
        return write_sector_g64(image, buf, track, sector);
    }
    if (!is_block_type(image->type)) {
        log_error(disk_log, "Unknown disk image.  Cannot write sector.");
        return -1;
    }
    const int block = image_block(image, track, sector);
    if (block < 0) {
        log_error(disk_log, "Track: %i, Sector: %i out of bounds.", track, sector);
        return -1;
    }
    const long offset = block_offset(image, block);
    // Flushed at once, so a write error is reported for the sector that caused it and not at some
    // later call.
    if (!write_at(image->fd, offset, buf, 256) || std::fflush(image->fd) != 0) {
        log_error(disk_log, "Error writing T:%i S:%i to disk image.", track, sector);
        return -1;
    }
    return 0;
}

int diskimage_read_track_g64(diskimage_t *image, unsigned int track, BYTE *gcr_data,
                             int *gcr_track_size)
{
    // The outputs are filled before any check, so the caller gets an unformatted track even when
    // the call fails.
    std::memset(gcr_data, 0xff, GCR_MAX_TRACK_SIZE);
    *gcr_track_size = GCR_UNFORMATTED_TRACK_SIZE;
    if (image->fd == nullptr || image->type != DISK_IMAGE_TYPE_G64 || track < 1) {
        return -1;
    }
    // Whole tracks use the even slots: track 18 is slot 34, with its offset entry at byte 12 + 4 *
    // 34 = 148.
    unsigned int slot = 2 * (track - 1);
    if (slot >= image->g64_slots) {
        return 0;  // no slot: an unformatted track
    }
    BYTE entry[4];
    if (!read_at(image->fd, static_cast<long>(g64_header_size + 4 * slot), entry, 4)) {
        log_error(disk_log, "Could not read GCR disk image.");
        return -1;
    }
    DWORD offset = get_le32(entry);
    // Offset 0 means the file holds no data for this track. That is a valid unformatted track, not
    // an error.
    if (offset == 0) {
        return 0;
    }
    int length = read_g64_record(image, offset, gcr_data);
    if (length < 0) {
        // A failed read may have filled part of the buffer, so the filler is restored.
        std::memset(gcr_data, 0xff, GCR_MAX_TRACK_SIZE);
        return -1;
    }
    *gcr_track_size = length;
    return 0;
}

int diskimage_read_gcr_image(diskimage_t *image)
{
    gcr_image_t *gcr = image->gcr;
    if (image->fd == nullptr || gcr == nullptr || image->type != DISK_IMAGE_TYPE_G64) {
        return -1;
    }
    g64_tables_t tables = {};
    if (!read_g64_tables(image, &tables)) {
        log_error(disk_log, "Could not read GCR disk image.");
        return -1;
    }
    // All tracks are first set to unformatted with the standard zones. Tracks the file lacks keep
    // this state. If a later step fails, the buffer holds a mix of loaded and empty tracks and
    // should not be used.
    for (unsigned int i = 0; i < GCR_MAX_TRACKS; i++) {
        std::memset(gcr->data + i * GCR_MAX_TRACK_SIZE, 0xff, GCR_MAX_TRACK_SIZE);
        std::memset(gcr->speed_zone + i * GCR_MAX_TRACK_SIZE, diskimage_speed_map_1541(i),
                    GCR_MAX_TRACK_SIZE);
        gcr->track_size[i] = GCR_UNFORMATTED_TRACK_SIZE;
    }
    unsigned int tracks = static_cast<unsigned int>(image->tracks);
    if (tracks > DISK_IMAGE_MAX_TRACKS_1541) {
        tracks = DISK_IMAGE_MAX_TRACKS_1541;
    }
    for (unsigned int t = 1; t <= tracks; t++) {
        unsigned int slot = 2 * (t - 1);
        BYTE *data = gcr->data + (t - 1) * GCR_MAX_TRACK_SIZE;
        BYTE *zones = gcr->speed_zone + (t - 1) * GCR_MAX_TRACK_SIZE;
        unsigned int length = GCR_UNFORMATTED_TRACK_SIZE;
        if (tables.offset[slot] != 0) {
            int n = read_g64_record(image, tables.offset[slot], data);
            if (n < 0) {
                return -1;
            }
            length = static_cast<unsigned int>(n);
            gcr->track_size[t - 1] = length;
        }
        DWORD speed = tables.speed[slot];
        // A speed entry up to 3 is the zone of the whole track. A larger one is the file offset of
        // a map with a zone for each byte of the track.
        if (speed <= 3) {
            std::memset(zones, static_cast<int>(speed), GCR_MAX_TRACK_SIZE);
            continue;
        }
        BYTE map[(GCR_MAX_TRACK_SIZE + 3) / 4];
        // Four zones fit in a map byte, rounded up: a track of 6250 bytes needs 1563.
        unsigned int map_size = (length + 3) / 4;
        if (!read_at(image->fd, static_cast<long>(speed), map, map_size)) {
            log_error(disk_log, "Could not read GCR disk image.");
            return -1;
        }
        for (unsigned int i = 0; i < length; i++) {
            // The first zone is in the top two bits: a map byte of 0xE4 gives 3, 2, 1, 0. Bytes
            // past the track length keep the standard zone.
            zones[i] = (map[i / 4] >> (6 - 2 * (i % 4))) & 3;
        }
    }
    return 0;
}

int diskimage_write_track(diskimage_t *image, unsigned int track, int size,
                          const BYTE *speed_zone, const BYTE *gcr_data)
{
    if (!writable(image)) {
        return -1;
    }
    g64_tables_t tables = {};
    if (image->type != DISK_IMAGE_TYPE_G64 || !read_g64_tables(image, &tables)) {
        log_error(disk_log, "Could not read GCR disk image header.");
        return -1;
    }
    unsigned int slot = 2 * (track - 1);
    // For track 0 the slot has wrapped around, so the test on track is what refuses it. The tables
    // may be indexed with slot only after this check.
    if (track < 1 || slot >= image->g64_slots) {
        log_error(disk_log, "Could not extend GCR disk image.");
        return -1;
    }
    const unsigned int max_size = image->g64_max_track_size;
    // The limit is the one in the image's header, which may be lower than GCR_MAX_TRACK_SIZE. The
    // records leave no room for more.
    if (size < 1 || static_cast<unsigned int>(size) > max_size) {
        log_error(disk_log, "Track field length %i is not supported.", size);
        return -1;
    }
    const unsigned int length = static_cast<unsigned int>(size);
    DWORD speed = tables.speed[slot];
    // A speed entry can name one zone for the whole track, so mixed zones are refused, as is a
    // track that already has a zone map. Both checks come before anything is written.
    if (speed_zone != nullptr) {
        for (unsigned int i = 1; i < length; i++) {
            if (speed_zone[i] != speed_zone[0]) {
                log_error(disk_log, "Saving different speed zones is not supported yet.");
                return -1;
            }
        }
        if (speed > 3) {
            log_error(disk_log, "Adding new speed zones is not supported yet.");
            return -1;
        }
    }

    BYTE record[2 + GCR_MAX_TRACK_SIZE] = {};
    record[0] = static_cast<BYTE>(length);
    record[1] = static_cast<BYTE>(length >> 8);
    std::memcpy(record + 2, gcr_data, length);
    // The full record is written even for a short track, with zeros after the data, so a longer
    // track can later replace it in place.
    const size_t record_size = 2 + max_size;

    if (std::fseek(image->fd, 0, SEEK_END) != 0) {
        log_error(disk_log, "Could not write GCR disk image.");
        return -1;
    }
    long file_end = std::ftell(image->fd);
    DWORD offset = tables.offset[slot];
    if (offset == 0) {
        // A track the file does not hold yet: its record goes at the end.
        BYTE entry[4];
        DWORD zone = speed_zone != nullptr ? speed_zone[0] & 3u
                                           : static_cast<DWORD>(diskimage_speed_map_1541(track - 1));
        // The record is written before the table entry that points to it. If that fails, the
        // offset is still 0 and the track still reads as unformatted.
        if (file_end < static_cast<long>(g64_tables_end(image)) ||
            !write_at(image->fd, file_end, record, record_size)) {
            log_error(disk_log, "Could not extend GCR disk image.");
            return -1;
        }
        put_le32(entry, static_cast<DWORD>(file_end));
        // Offset first, then the speed entry, which lies g64_slots entries further on. For slot 34
        // of 84 these are bytes 148 and 484.
        bool ok = write_at(image->fd, static_cast<long>(g64_header_size + 4 * slot), entry, 4);
        put_le32(entry, zone);
        ok = ok && write_at(image->fd,
                            static_cast<long>(g64_header_size + 4 * (image->g64_slots + slot)),
                            entry, 4);
        if (!ok || std::fflush(image->fd) != 0) {
            log_error(disk_log, "Could not extend GCR disk image.");
            return -1;
        }
        return 0;
    }
    // An existing record is overwritten in place, so the whole padded record must lie between the
    // tables and the end of the file.
    if (offset < g64_tables_end(image) || offset + record_size > static_cast<size_t>(file_end)) {
        log_error(disk_log, "Track %i record at offset %u lies outside the GCR disk image.",
                  track, offset);
        return -1;
    }
    if (!write_at(image->fd, static_cast<long>(offset), record, record_size) ||
        std::fflush(image->fd) != 0) {
        log_error(disk_log, "Could not write GCR disk image.");
        return -1;
    }
    return 0;
}

int diskimage_create(const char *name, int type)
{
    if (!is_block_type(type) && type != DISK_IMAGE_TYPE_G64 && type != DISK_IMAGE_TYPE_TAP) {
        log_error(disk_log, "Wrong image type.  Cannot create disk image.");
        return -1;
    }
    // The contents go to a temporary file that takes the final name only when complete. A failure
    // on the way leaves an existing file of that name untouched.
    new_file_t file;
    if (!new_file_open(&file, name)) {
        log_error(disk_log, "Cannot create disk image `%s'.", name);
        return -1;
    }
    if (!create_contents(file.fd, name, type)) {
        new_file_discard(&file);
        return -1;
    }
    // Closed before the rename, because the last buffered data is written here and may fail. fd is
    // cleared even then, so that new_file_discard does not close it again.
    int rc = std::fclose(file.fd);
    file.fd = nullptr;
    if (rc != 0 || std::rename(file.tmp_name.c_str(), name) != 0) {
        log_error(disk_log, "Cannot create disk image `%s'.", name);
        new_file_discard(&file);
        return -1;
    }
    return 0;
}
