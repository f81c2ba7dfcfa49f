#include "peripherals/disk/gcr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Track = std::vector<BYTE>;

std::array<BYTE, 4> decode(const BYTE *gcr)
{
    std::array<BYTE, 4> out{};
    gcr_convert_gcr_to_4bytes(gcr, out.data());
    return out;
}

// A 260-byte data block with distinct data and a correct checksum.
std::array<BYTE, GCR_DATA_BLOCK_SIZE> data_block(BYTE seed)
{
    std::array<BYTE, GCR_DATA_BLOCK_SIZE> block{};
    block[0] = 0x07;
    BYTE sum = 0;
    for (int i = 0; i < 256; i++) {
        block[1 + i] = static_cast<BYTE>(i * 13 + seed);
        sum ^= block[1 + i];
    }
    block[257] = sum;
    return block;
}

// A track of the given size holding one laid-down sector from position start
// on (wrapping at the end), the rest $55.
Track track_with_sector(unsigned int size, unsigned int start, unsigned int track,
                        unsigned int sector, BYTE seed, BYTE error = 0)
{
    BYTE sector_gcr[GCR_SECTOR_SIZE];
    auto block = data_block(seed);
    gcr_convert_sector_to_gcr(block.data(), sector_gcr, track, sector, 'A', 'B', error);
    Track t(size, 0x55);
    for (unsigned int i = 0; i < GCR_SECTOR_SIZE; i++) {
        t[(start + i) % size] = sector_gcr[i];
    }
    return t;
}

TEST(GcrCodec, EveryByteValueRoundTripsInEachPositionOfAGroup)
{
    for (int v = 0; v < 256; v++) {
        const BYTE in[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v ^ 0x5a),
                            static_cast<BYTE>(255 - v), static_cast<BYTE>(v * 7)};
        BYTE gcr[5];
        gcr_convert_4bytes_to_gcr(in, gcr);
        auto out = decode(gcr);
        EXPECT_EQ(std::memcmp(in, out.data(), 4), 0) << "value " << v;
    }
}

TEST(GcrCodec, KnownHeaderGroupAndNonCodes)
{
    const BYTE in[4] = {0x08, 0x00, 0x01, 0x12};
    BYTE gcr[5];
    gcr_convert_4bytes_to_gcr(in, gcr);
    const BYTE expected[5] = {0x52, 0x54, 0xa5, 0x2d, 0x72};
    EXPECT_EQ(std::memcmp(gcr, expected, 5), 0);

    // 00000 00000 11110 10111 11111 11111 11110 00000: the groups that are
    // not codes decode as nybble 0 beside the valid E, 7 and E.
    const BYTE mixed[5] = {0x00, 0x3d, 0x7f, 0xff, 0xc0};
    EXPECT_EQ(decode(mixed), (std::array<BYTE, 4>{0x00, 0xe7, 0x00, 0xe0}));
    const BYTE ones[4] = {0x11, 0x11, 0x11, 0x11};
    for (BYTE group : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0c, 0x10, 0x11,
                       0x14, 0x18, 0x1c, 0x1f}) {
        BYTE probe[5];
        gcr_convert_4bytes_to_gcr(ones, probe);
        probe[0] = static_cast<BYTE>((probe[0] & 0x07) | group << 3);
        EXPECT_EQ(decode(probe), (std::array<BYTE, 4>{0x01, 0x11, 0x11, 0x11})) << int(group);
    }
}

TEST(GcrCodec, SectorLayoutWithErrorCodes)
{
    struct Case {
        BYTE error;
        BYTE mark;
        bool checksum_inverted;
        BYTE id1;
        bool readable;
    };
    const Case cases[] = {
        {0, 0x08, false, 'A', true},
        {20, 0xff, false, 'A', false},  // header mark missing: not found
        {27, 0x08, true, 'A', true},    // the search ignores the checksum
        {29, 0x08, false, 'A' ^ 0xff, true},
        {23, 0x08, false, 'A', true},   // data errors are the caller's
    };
    const unsigned int track = 18, sector = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.error));
        auto block = data_block(3);
        BYTE gcr[GCR_SECTOR_SIZE];
        std::memset(gcr, 0, sizeof gcr);
        gcr_convert_sector_to_gcr(block.data(), gcr, track, sector, 'A', 'B', c.error);

        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(gcr[i], 0xff);
            EXPECT_EQ(gcr[24 + i], 0xff);
        }
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(gcr[15 + i], 0x55);
        }
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(gcr[354 + i], 0x55);
        }
        auto h0 = decode(gcr + 5);
        auto h1 = decode(gcr + 10);
        EXPECT_EQ(h0[0], c.mark);
        BYTE sum = static_cast<BYTE>(sector ^ track ^ c.id1 ^ 'B');
        EXPECT_EQ(h0[1], c.checksum_inverted ? static_cast<BYTE>(~sum) : sum);
        EXPECT_EQ(h0[2], sector);
        EXPECT_EQ(h0[3], track);
        EXPECT_EQ(h1[0], 'B');
        EXPECT_EQ(h1[1], c.id1);
        EXPECT_EQ(h1[2], 0x0f);
        EXPECT_EQ(h1[3], 0x0f);

        BYTE decoded[GCR_DATA_BLOCK_SIZE];
        gcr_decode_data_block(decoded, gcr + 29, gcr, GCR_SECTOR_SIZE);
        EXPECT_EQ(std::memcmp(decoded, block.data(), GCR_DATA_BLOCK_SIZE), 0);

        Track t = track_with_sector(7000, 100, track, sector, 3, c.error);
        BYTE out[256];
        EXPECT_EQ(gcr_read_sector(t.data(), 7000, out, track, sector), c.readable ? 0 : -1);
        if (c.readable) {
            EXPECT_EQ(std::memcmp(out, block.data() + 1, 256), 0);
        }
    }
}

TEST(GcrTrack, SectorsStraddlingTheEndAreFoundReadAndRewritten)
{
    const unsigned int size = 6250;
    // Starts: the header group itself wraps, the data sync wraps, the data
    // block wraps, and a sector well inside the track.
    for (unsigned int start : {size - 8u, size - 26u, size - 100u, 1000u}) {
        SCOPED_TRACE(start);
        Track t = track_with_sector(size, start, 5, 3, 9);
        // A second sector on the same track that must stay untouched.
        Track other = track_with_sector(size, (start + 2000) % size, 5, 4, 11);
        for (unsigned int i = 0; i < GCR_SECTOR_SIZE; i++) {
            unsigned int p = (start + 2000 + i) % size;
            t[p] = other[p];
        }
        BYTE *header = gcr_find_sector_header(5, 3, t.data(), size);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header - t.data(), (start + 10) % size);
        BYTE *data = gcr_find_sector_data(header, t.data(), size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data - t.data(), (start + 29) % size);

        BYTE out[256];
        ASSERT_EQ(gcr_read_sector(t.data(), size, out, 5, 3), 0);
        EXPECT_EQ(std::memcmp(out, data_block(9).data() + 1, 256), 0);

        auto fresh = data_block(77);
        ASSERT_EQ(gcr_write_sector(t.data(), size, fresh.data() + 1, 5, 3), 0);
        Track expected = track_with_sector(size, start, 5, 3, 77);
        for (unsigned int i = 0; i < GCR_SECTOR_SIZE; i++) {
            unsigned int p = (start + i) % size;
            ASSERT_EQ(t[p], expected[p]) << "byte " << i << " of the rewritten sector";
        }
        ASSERT_EQ(gcr_read_sector(t.data(), size, out, 5, 4), 0);
        EXPECT_EQ(std::memcmp(out, data_block(11).data() + 1, 256), 0);
        EXPECT_EQ(gcr_read_sector(t.data(), size, out, 5, 5), -1);
        EXPECT_EQ(gcr_read_sector(t.data(), size, out, 6, 3), -1);
    }
}

TEST(GcrTrack, SearchFailures)
{
    BYTE out[256];
    // No $FF at all: fails on the first pass.
    Track no_sync(7000, 0x55);
    EXPECT_EQ(gcr_find_sector_header(1, 0, no_sync.data(), 7000), nullptr);
    EXPECT_EQ(gcr_read_sector(no_sync.data(), 7000, out, 1, 0), -1);
    // Only sync: the skipped bytes reach the track length.
    Track all_sync(7000, 0xff);
    EXPECT_EQ(gcr_find_sector_header(1, 0, all_sync.data(), 7000), nullptr);
    EXPECT_EQ(gcr_read_sector(all_sync.data(), 7000, out, 1, 0), -1);
    // A sector whose data block has another mark.
    auto block = data_block(1);
    block[0] = 0x08;
    BYTE gcr[GCR_SECTOR_SIZE];
    gcr_convert_sector_to_gcr(block.data(), gcr, 1, 0, 'A', 'B', 0);
    Track bad_mark(7000, 0x55);
    std::memcpy(bad_mark.data() + 10, gcr, sizeof gcr);
    EXPECT_EQ(gcr_read_sector(bad_mark.data(), 7000, out, 1, 0), -1);
}

TEST(GcrTrack, DataSyncMustFollowWithin500Bytes)
{
    struct Case {
        unsigned int gap;
        bool found;
    };
    // The distance counts from the position the header search returns, 5 GCR
    // bytes before the end of the header.
    for (const Case &c : {Case{9, true}, Case{495, true}, Case{496, false}, Case{2000, false}}) {
        SCOPED_TRACE(c.gap);
        // Sync and a header, then a gap of that many bytes, then a data block.
        Track t = track_with_sector(7000, 0, 1, 0, 5);
        Track headers_only(7000, 0x55);
        std::memcpy(headers_only.data(), t.data(), 15);
        std::memcpy(headers_only.data() + 15 + c.gap, t.data() + 24, 5 + 325);
        BYTE *header = gcr_find_sector_header(1, 0, headers_only.data(), 7000);
        ASSERT_NE(header, nullptr);
        BYTE *data = gcr_find_sector_data(header, headers_only.data(), 7000);
        EXPECT_EQ(data != nullptr, c.found);
        BYTE out[256];
        EXPECT_EQ(gcr_read_sector(headers_only.data(), 7000, out, 1, 0), c.found ? 0 : -1);
    }
}

TEST(GcrTrack, ASyncIsTenOneBits)
{
    // The 5 sync bytes before the header (from 100 on) or before the data
    // block (from 124 on) become filler, the byte ending the filler, then a
    // run of $FF. The ones that end that byte count toward the 10.
    struct Case {
        unsigned int at;
        BYTE before;
        unsigned int run;
        bool readable;
    };
    const Case cases[] = {
        {100, 0x55, 1, false},  // 1 + 8
        {100, 0x5d, 1, false},  // 1 + 8
        {100, 0x5b, 1, true},   // 2 + 8
        {100, 0x57, 1, true},   // 3 + 8
        {100, 0x54, 2, true},   // 0 + 16
        {124, 0x55, 1, false},
        {124, 0x5b, 1, true},
        {124, 0x54, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << " " << int(c.before) << " " << c.run);
        Track t = track_with_sector(7000, 100, 1, 0, 5);
        for (unsigned int i = 0; i < 5 - c.run; i++) {
            t[c.at + i] = 0x55;
        }
        t[c.at + 4 - c.run] = c.before;
        BYTE out[256];
        EXPECT_EQ(gcr_read_sector(t.data(), 7000, out, 1, 0), c.readable ? 0 : -1);
    }
}

TEST(GcrTrack, ASyncInsideTheBytesAfterAnotherSyncIsFound)
{
    // Sync, 5 bytes that are no header and end in a sync of their own, then
    // the header. Where a sync is seen must not depend on the bytes the
    // search read before it.
    Track sector = track_with_sector(GCR_SECTOR_SIZE, 0, 1, 0, 5);
    Track t(7000, 0x55);
    std::memset(t.data() + 10, 0xff, 5);
    t[18] = 0xff;
    t[19] = 0xff;
    std::memcpy(t.data() + 20, sector.data() + 5, GCR_SECTOR_SIZE - 5);
    BYTE *header = gcr_find_sector_header(1, 0, t.data(), 7000);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header - t.data(), 25);
    BYTE out[256];
    ASSERT_EQ(gcr_read_sector(t.data(), 7000, out, 1, 0), 0);
    EXPECT_EQ(std::memcmp(out, data_block(5).data() + 1, 256), 0);
}

TEST(GcrTrack, AWriteThatWouldRunOverItsOwnHeaderFails)
{
    // One sector on a track cut short after the first size bytes of it: the
    // data block ends at byte 354, and from 330 on it wraps over the header.
    struct Case {
        unsigned int size;
        bool writable;
    };
    for (const Case &c : {Case{360, true}, Case{355, true}, Case{354, false}, Case{330, false}}) {
        SCOPED_TRACE(c.size);
        Track whole = track_with_sector(GCR_SECTOR_SIZE, 0, 1, 0, 5);
        Track t(whole.begin(), whole.begin() + c.size);
        BYTE out[256];
        ASSERT_EQ(gcr_read_sector(t.data(), c.size, out, 1, 0), 0);
        const Track before = t;
        auto fresh = data_block(77);
        EXPECT_EQ(gcr_write_sector(t.data(), c.size, fresh.data() + 1, 1, 0), c.writable ? 0 : -1);
        if (c.writable) {
            ASSERT_EQ(gcr_read_sector(t.data(), c.size, out, 1, 0), 0);
            EXPECT_EQ(std::memcmp(out, fresh.data() + 1, 256), 0);
        } else {
            EXPECT_EQ(t, before);
        }
    }
}

TEST(GcrTrack, RewritingWhatWasReadReadsBackTheSame)
{
    // Crafted tracks: byte 0 is the track number (mod 42, + 1), the rest the
    // track. The first holds two headers of sector 2; the data block of the
    // one found wraps over the start of the track, where the other one hid
    // behind a stray $FF.
    for (const char *name : {"reread-hidden-header.bin"}) {
        SCOPED_TRACE(name);
        std::FILE *f = std::fopen((std::string(ZEKO_SOURCE_DIR) + "/fuzz/corpus/gcr/" + name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        Track file(GCR_MAX_TRACK_SIZE + 1);
        file.resize(std::fread(file.data(), 1, file.size(), f));
        std::fclose(f);
        ASSERT_GT(file.size(), 1u);
        const unsigned int track = 1 + file[0] % 42;
        Track t(file.begin() + 1, file.end());
        const unsigned int size = static_cast<unsigned int>(t.size());
        for (unsigned int sector = 0; sector < 21; sector++) {
            BYTE out[256];
            if (gcr_read_sector(t.data(), size, out, track, sector) == 0 &&
                gcr_write_sector(t.data(), size, out, track, sector) == 0) {
                BYTE again[256];
                ASSERT_EQ(gcr_read_sector(t.data(), size, again, track, sector), 0) << sector;
                EXPECT_EQ(std::memcmp(again, out, 256), 0) << sector;
            }
        }
    }
}

TEST(GcrImage, CreateAndDestroy)
{
    gcr_image_t *image = gcr_create_image();
    ASSERT_NE(image, nullptr);
    image->data[GCR_MAX_TRACKS * GCR_MAX_TRACK_SIZE - 1] = 1;
    image->speed_zone[GCR_MAX_TRACKS * GCR_MAX_TRACK_SIZE - 1] = 3;
    image->track_size[GCR_MAX_TRACKS - 1] = GCR_UNFORMATTED_TRACK_SIZE;
    gcr_destroy_image(image);
}

}  // namespace
