// A snapshot taken by c64run in the middle of a LOAD from a 1541 on the test
// DOS, started by a second c64run that runs the load on to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

// How many of the file's 254-byte blocks, from the first on, memory (from
// the load address) holds as they are.
size_t blocks_loaded(const Bytes &file, const Bytes &memory)
{
    size_t blocks = 0;
    for (size_t at = 0; at + 2 < file.size(); at += 254) {
        const size_t end = std::min(file.size() - 2, at + 254);
        if (!std::equal(file.begin() + 2 + static_cast<long>(at), file.begin() + 2 + static_cast<long>(end),
                        memory.begin() + static_cast<long>(at))) {
            break;
        }
        blocks++;
    }
    return blocks;
}

class DriveSnapshotE2eTest : public testing::Test {
protected:
    VdriveLog log;
};

// The first run stops with the file partly loaded and writes the snapshot;
// the second starts it (autostart of the leftover word) with no disk of its
// own: the drive goes on from the saved state on the saved disk, and the whole
// file ends up in memory.
TEST_F(DriveSnapshotE2eTest, ALoadInterruptedBySnapshotEndsInTheNextRun)
{
    const Bytes file = vd_prg(0x3000, vd_pattern(30 * 254 - 11, 7));
    const unsigned len = static_cast<unsigned>(file.size() - 2);
    const unsigned dump = (len + 15) / 16 * 16;
    const size_t blocks = (len + 253) / 254;
    vd_write_file(vd_path("snap.prg"), file);
    const std::string image = vd_path("snap.d64");
    std::remove(image.c_str());
    ASSERT_EQ(vd_run("cd " + testenv_dir() + " && cc1541 -n snap -i zk -f file -w snap.prg snap.d64"), 0);
    const unsigned first_frames = 600;  // about 13 of the 30 blocks
    const std::string snap = vd_path("midload.zsf");
    std::remove(snap.c_str());

    const std::string first = c64run("-truedrive -8 " + image + " --type 'LOAD\"FILE\",8,1\\r' --frames " +
                                     std::to_string(first_frames) + " --snapshot " + snap + " --dump 3000:" +
                                     std::to_string(dump));
    const Bytes part = dumped(first, 0x3000, dump);
    ASSERT_EQ(part.size(), dump) << first.substr(0, 400);
    const size_t before = blocks_loaded(file, part);
    ASSERT_GT(before, 0u) << "the load had not begun";
    ASSERT_LT(before, blocks) << "the load had ended";
    ASSERT_FALSE(testenv_read_file(snap).empty());

    const std::string second = c64run("-truedrive --frames 3000 --dump 3000:" + std::to_string(dump) + " " + snap);
    Bytes loaded = dumped(second, 0x3000, dump);
    ASSERT_EQ(loaded.size(), dump) << second.substr(0, 400);
    EXPECT_EQ(blocks_loaded(file, loaded), blocks) << testenv_read_file(vd_path("c64run.log"));
    const std::string run_log = testenv_read_file(vd_path("c64run.log"));
    EXPECT_EQ(run_log.find("DriveSnapshot: Error"), std::string::npos) << run_log;
}

}  // namespace
