// GCR codec and GCR image.

#include "peripherals/disk/gcr.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/util.h"

namespace {

// Indexed by a nybble, giving the 5-bit code that stands for it on the track. gcr_decode is built
// from this table, so the two directions cannot disagree.
constexpr BYTE gcr_code[16] = {0x0a, 0x0b, 0x12, 0x13, 0x0e, 0x0f, 0x16, 0x17,
                               0x09, 0x19, 0x1a, 0x1b, 0x0d, 0x1d, 0x1e, 0x15};

// The inverse of gcr_code, filled at compile time. The 16 five-bit values that are no code keep 0,
// so damaged GCR decodes to zero nybbles without any error being reported.
constexpr auto gcr_decode = [] {
    struct table_t {
        BYTE nybble[32] = {};
    } table;
    for (int i = 0; i < 16; i++) {
        table.nybble[gcr_code[i]] = static_cast<BYTE>(i);
    }
    return table;
}();

// Circular track access by index.
struct gcr_track_t {
    const BYTE *data;
    // Must not be 0 when positions are used, since prev(0) would then wrap to a huge index. The
    // callers test for it first.
    unsigned int size;

    // Both steps expect pos below size; a larger pos would not be brought back into the track.
    unsigned int next(unsigned int pos) const { return pos + 1 == size ? 0 : pos + 1; }
    unsigned int prev(unsigned int pos) const { return pos == 0 ? size - 1 : pos - 1; }
};

// Four bytes become five on the track, so a block of 260 bytes takes 325.
constexpr unsigned int gcr_coded_block_size = GCR_DATA_BLOCK_SIZE / 4 * 5;

void gcr_read_wrapped(const gcr_track_t &t, unsigned int pos, BYTE *dest, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++) {
        dest[i] = t.data[pos];
        pos = t.next(pos);
    }
}

// A run of $FF bytes from start on is a sync when, with the one bits that
// end the byte before it, it makes the 10 one bits the drive's sync detector
// waits for. Coded data never holds more than 8 in a row, so an $FF byte
// inside a data block is no sync.
bool gcr_is_sync(const gcr_track_t &t, unsigned int start, unsigned int run)
{
    // One $FF after a byte ending in binary 11 gives 8 + 2 = 10 and counts; after $55 it gives 9
    // and does not. Two $FF bytes are enough after any byte. A search that begins inside a run
    // sees $FF before it, which adds 8.
    return 8 * run + static_cast<unsigned int>(std::countr_one(t.data[t.prev(start)])) >= 10;
}

struct gcr_header_t {
    unsigned int sync_end;  // first byte after the header's sync
    unsigned int end;       // first byte after the header's first 5 bytes
};

// The sector's header, or false. Every sync is tried on its own, even one
// that starts inside the 5 bytes after the sync before it, so that where a
// sync is found does not depend on where the search came from.
bool gcr_header_index(const gcr_track_t &t, unsigned int track, unsigned int sector,
                      gcr_header_t &found)
{
    unsigned int pos = 0;
    // Counts the $FF bytes passed in all runs, so that a track holding nothing else ends the
    // search instead of circling forever.
    unsigned int skipped = 0;
    bool wrapped = false;
    for (;;) {
        while (pos < t.size && t.data[pos] != 0xff) {
            pos++;
        }
        if (pos >= t.size) {
            return false;
        }
        const unsigned int start = pos;
        unsigned int run = 0;
        while (t.data[pos] == 0xff) {
            pos = t.next(pos);
            run++;
            // A run that crosses the track's end is followed to its real end and the header after
            // it is still tried. The search then stops, because the start of the track was covered
            // already.
            wrapped |= pos == 0;
            if (++skipped >= t.size) {
                return false;
            }
        }
        if (gcr_is_sync(t, start, run)) {
            BYTE group[5];
            BYTE header[4];
            gcr_read_wrapped(t, pos, group, 5);
            gcr_convert_gcr_to_4bytes(group, header);
            // Mark, sector and track decide the match; header[1], the checksum, is not compared. A
            // sector made with error code 27 is therefore still found, while one made with 20 is
            // not, its mark being $ff.
            if (header[0] == 0x08 && header[2] == sector && header[3] == track) {
                found.sync_end = pos;
                // The sum is taken in 64 bits so that it cannot overflow before the remainder
                // brings it back into the track.
                found.end = static_cast<unsigned int>((pos + 5ull) % t.size);
                return true;
            }
        }
        if (wrapped) {
            return false;
        }
    }
}

// Index of the first byte after the next sync, or -1 when none starts
// within GCR_SEARCH_LIMIT bytes.
long gcr_data_index(const gcr_track_t &t, unsigned int pos)
{
    // Bytes passed so far, including runs too short to be a sync. The search goes round the
    // track's end, so this limit is what stops it on a track without $FF bytes.
    unsigned int count = 0;
    for (;;) {
        while (t.data[pos] != 0xff) {
            pos = t.next(pos);
            if (++count > GCR_SEARCH_LIMIT) {
                return -1;
            }
        }
        const unsigned int start = pos;
        unsigned int run = 0;
        while (t.data[pos] == 0xff) {
            pos = t.next(pos);
            // Without this a track of only $FF bytes would never leave the inner loop.
            if (++run >= t.size) {
                return -1;
            }
        }
        if (gcr_is_sync(t, start, run)) {
            return pos;
        }
        count += run;
        if (count > GCR_SEARCH_LIMIT) {
            return -1;
        }
    }
}

// Writes GCR_DATA_BLOCK_SIZE bytes to dest, five track bytes for each four. The block may run over
// the track's end.
void gcr_decode_block(const gcr_track_t &t, unsigned int pos, BYTE *dest)
{
    for (unsigned int i = 0; i < GCR_DATA_BLOCK_SIZE / 4; i++) {
        BYTE group[5];
        gcr_read_wrapped(t, pos, group, 5);
        gcr_convert_gcr_to_4bytes(group, dest + 4 * i);
        pos = (pos + 5) % t.size;
    }
}

// Finds the header, then the first sync after its first 5 bytes. What follows that sync is not
// examined here: if the sector has no data block, it can be the next sector's header, which is why
// gcr_read_sector tests the mark.
long gcr_find_data_block(const gcr_track_t &t, unsigned int track, unsigned int sector,
                         gcr_header_t *header_out = nullptr)
{
    if (t.size == 0) {
        return -1;
    }
    gcr_header_t header;
    if (!gcr_header_index(t, track, sector, header)) {
        return -1;
    }
    if (header_out != nullptr) {
        *header_out = header;
    }
    return gcr_data_index(t, header.end);
}

}  // namespace

// Gathers eight 5-bit codes in 40 bits, high nybble first, and cuts them into five bytes. A first
// byte of $08 gives the codes $0a and $09, bits 01010 01001, so dest[0] becomes $52.
void gcr_convert_4bytes_to_gcr(const BYTE *source, BYTE *dest)
{
    uint64_t bits = 0;
    for (int i = 0; i < 4; i++) {
        bits = (bits << 10) | static_cast<uint64_t>(gcr_code[source[i] >> 4]) << 5 |
               gcr_code[source[i] & 0x0f];
    }
    dest[0] = static_cast<BYTE>(bits >> 32);
    dest[1] = static_cast<BYTE>(bits >> 24);
    dest[2] = static_cast<BYTE>(bits >> 16);
    dest[3] = static_cast<BYTE>(bits >> 8);
    dest[4] = static_cast<BYTE>(bits);
}

void gcr_convert_gcr_to_4bytes(const BYTE *source, BYTE *dest)
{
    uint64_t bits = static_cast<uint64_t>(source[0]) << 32 | static_cast<uint64_t>(source[1]) << 24 |
                    static_cast<uint64_t>(source[2]) << 16 | static_cast<uint64_t>(source[3]) << 8 |
                    source[4];
    for (int i = 0; i < 4; i++) {
        // The low code's position: 30, 20, 10 and 0 for the four bytes, with the high code 5 bits
        // above it.
        unsigned int shift = 30 - 10 * i;
        dest[i] = static_cast<BYTE>(gcr_decode.nybble[(bits >> (shift + 5)) & 0x1f] << 4 |
                                    gcr_decode.nybble[(bits >> shift) & 0x1f]);
    }
}

// Lays out a whole sector: sync 5, header 10, gap 9, sync 5, data 325 and gap 6, so ptr needs room
// for 360 bytes. The buffer is coded as it stands and must already hold the mark and checksum.
void gcr_convert_sector_to_gcr(const BYTE *buffer, BYTE *ptr, unsigned int track,
                               unsigned int sector, BYTE diskID1, BYTE diskID2, BYTE error_code)
{
    // Changed before the checksum is formed, so the header stays consistent and only the disk ID
    // differs.
    if (error_code == 29) {
        diskID1 ^= 0xff;
    }
    BYTE header[8];
    header[0] = error_code == 20 ? 0xff : 0x08;
    // For track 18, sector 0 and the IDs $41 and $42 this is $12 ^ $41 ^ $42 = $11. Error 27
    // inverts it afterwards, leaving the other fields right.
    header[1] = static_cast<BYTE>(sector ^ track ^ diskID1 ^ diskID2);
    if (error_code == 27) {
        header[1] ^= 0xff;
    }
    header[2] = static_cast<BYTE>(sector);
    header[3] = static_cast<BYTE>(track);
    header[4] = diskID2;
    header[5] = diskID1;
    header[6] = 0x0f;
    header[7] = 0x0f;

    std::memset(ptr, 0xff, 5);
    ptr += 5;
    gcr_convert_4bytes_to_gcr(header, ptr);
    gcr_convert_4bytes_to_gcr(header + 4, ptr + 5);
    ptr += 10;
    std::memset(ptr, 0x55, 9);
    ptr += 9;
    std::memset(ptr, 0xff, 5);
    ptr += 5;
    for (unsigned int i = 0; i < GCR_DATA_BLOCK_SIZE; i += 4) {
        gcr_convert_4bytes_to_gcr(buffer + i, ptr);
        ptr += 5;
    }
    std::memset(ptr, 0x55, 6);
}

// The result points past the first 5 of the header's 10 coded bytes, possibly wrapped to the
// track's start, and can be passed to gcr_find_sector_data as its offset.
BYTE *gcr_find_sector_header(unsigned int track, unsigned int sector, BYTE *gcr_track_start_ptr,
                             unsigned int gcr_current_track_size)
{
    if (gcr_current_track_size == 0) {
        return nullptr;
    }
    gcr_track_t t{gcr_track_start_ptr, gcr_current_track_size};
    gcr_header_t header;
    return gcr_header_index(t, track, sector, header) ? gcr_track_start_ptr + header.end : nullptr;
}

BYTE *gcr_find_sector_data(BYTE *offset, BYTE *gcr_track_start_ptr,
                           unsigned int gcr_current_track_size)
{
    if (gcr_current_track_size == 0 || offset < gcr_track_start_ptr ||
        offset >= gcr_track_start_ptr + gcr_current_track_size) {
        return nullptr;
    }
    gcr_track_t t{gcr_track_start_ptr, gcr_current_track_size};
    long pos = gcr_data_index(t, static_cast<unsigned int>(offset - gcr_track_start_ptr));
    return pos < 0 ? nullptr : gcr_track_start_ptr + pos;
}

// The offset must lie inside the track, as gcr_find_sector_data returns it. Neither the mark nor
// the checksum is tested; dest receives both along with the data.
void gcr_decode_data_block(BYTE *dest, const BYTE *offset, const BYTE *gcr_track_start_ptr,
                           unsigned int gcr_current_track_size)
{
    gcr_track_t t{gcr_track_start_ptr, gcr_current_track_size};
    gcr_decode_block(t, static_cast<unsigned int>(offset - gcr_track_start_ptr), dest);
}

int gcr_read_sector(const BYTE *gcr_track_start_ptr, unsigned int gcr_current_track_size,
                    BYTE *readdata, unsigned int track, unsigned int sector)
{
    gcr_track_t t{gcr_track_start_ptr, gcr_current_track_size};
    long pos = gcr_find_data_block(t, track, sector);
    if (pos < 0) {
        return -1;
    }
    BYTE block[GCR_DATA_BLOCK_SIZE];
    gcr_decode_block(t, static_cast<unsigned int>(pos), block);
    // A different first byte means that the sync found does not lead a data block. readdata is
    // left untouched on every failure.
    if (block[0] != 0x07) {
        return -1;
    }
    std::memcpy(readdata, block + 1, 256);
    return 0;
}

// Replaces only the data block behind the existing sync; header, syncs and gaps stay. All refusals
// come before the first byte is stored, so -1 leaves the track unchanged.
int gcr_write_sector(BYTE *gcr_track_start_ptr, unsigned int gcr_current_track_size,
                     const BYTE *writedata, unsigned int track, unsigned int sector)
{
    gcr_track_t t{gcr_track_start_ptr, gcr_current_track_size};
    gcr_header_t header;
    long found = gcr_find_data_block(t, track, sector, &header);
    if (found < 0) {
        return -1;
    }
    // A block that would run over its own header's sync (or the byte before
    // it, whose last bits may count) would leave the sector unreadable.
    unsigned int before_sync = header.sync_end;
    // Steps back over the header's sync to the last byte before it that is not $FF; the count ends
    // the walk on a track of only $FF bytes.
    unsigned int run = 0;
    do {
        before_sync = t.prev(before_sync);
    } while (t.data[before_sync] == 0xff && ++run < t.size);
    // Room going forward from the block's start, round the track's end if needed. With size 7000,
    // found 6800 and before_sync 100 it is 300, less than 325, so the write is refused. Adding the
    // size first keeps the unsigned difference from going below zero.
    const unsigned int distance =
        (before_sync + t.size - static_cast<unsigned int>(found)) % t.size;
    if (distance < gcr_coded_block_size) {
        return -1;
    }
    BYTE block[GCR_DATA_BLOCK_SIZE];
    block[0] = 0x07;
    std::memcpy(block + 1, writedata, 256);
    BYTE sum = 0;
    for (int i = 0; i < 256; i++) {
        sum ^= writedata[i];
    }
    block[257] = sum;
    // Two filler bytes bring mark, data and checksum to 260, a multiple of the 4 bytes coded at a
    // time.
    block[258] = 0;
    block[259] = 0;
    unsigned int pos = static_cast<unsigned int>(found);
    for (unsigned int i = 0; i < GCR_DATA_BLOCK_SIZE; i += 4) {
        BYTE group[5];
        gcr_convert_4bytes_to_gcr(block + i, group);
        for (BYTE b : group) {
            gcr_track_start_ptr[pos] = b;
            pos = t.next(pos);
        }
    }
    return 0;
}

// The image starts zeroed and belongs to the caller, who releases it with gcr_destroy_image.
gcr_image_t *gcr_create_image()
{
    return static_cast<gcr_image_t *>(xcalloc(1, sizeof(gcr_image_t)));
}

// Null is allowed, as free ignores it.
void gcr_destroy_image(gcr_image_t *image)
{
    std::free(image);
}
