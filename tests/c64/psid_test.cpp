// The tune player: PSID files built here, tunes of our own assembled with
// acme, played headless through c64run -zsid and in-process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/machine.h"
#include "c64/psid.h"
#include "c64/psid_internal.h"
#include "core/log_internal.h"
#include "support/testenv.h"

namespace {

// A PSID file of version 1 or 2; data follow the header.
struct PsidFile {
    int version = 2;
    WORD data_offset = 0x7c;
    WORD load = 0x1000, init = 0, play = 0, songs = 1, start = 1;
    DWORD speed = 0;
    std::string name = "Tune", author = "Us", copyright = "2024";
    WORD flags = 0;
    DWORD reserved = 0;
    std::string data;

    std::string bytes() const
    {
        std::string s = "PSID";
        auto word = [&](unsigned v) {
            s += static_cast<char>(v >> 8);
            s += static_cast<char>(v);
        };
        auto dword = [&](DWORD v) {
            word(v >> 16);
            word(v & 0xffff);
        };
        auto text = [&](const std::string &t) {
            std::string field = t.substr(0, 32);
            field.resize(32, '\0');
            s += field;
        };
        word(static_cast<unsigned>(version));
        word(data_offset);
        word(load);
        word(init);
        word(play);
        word(songs);
        word(start);
        dword(speed);
        text(name);
        text(author);
        text(copyright);
        if (version == 2) {
            word(flags);
            dword(reserved);
        }
        return s + data;
    }
};

std::string write_file(const std::string &name, const std::string &bytes)
{
    const std::string path = testenv_dir() + "/" + name;
    testenv_write_file(path, bytes);
    return path;
}

std::string log_text(const std::string &path) { return testenv_read_file(path); }

class PsidLoadTest : public testing::Test {
protected:
    void SetUp() override
    {
        psid_reset_for_tests();
        log_path = testenv_log_to_file("psid.log");
    }
    void TearDown() override
    {
        psid_reset_for_tests();
        log_reset_for_tests();
    }
    std::string log_path;
};

TEST_F(PsidLoadTest, HeaderFieldsOfBothVersions)
{
    PsidFile v1;
    v1.version = 1;
    v1.load = 0x2000;
    v1.play = 0x2003;
    v1.songs = 7;
    v1.start = 3;
    v1.speed = 0x80000011;
    v1.name = std::string(32, 'N');
    v1.data = "\x01\x02\x03";
    ASSERT_EQ(psid_load_file(write_file("v1.sid", v1.bytes()).c_str()), 0);
    ASSERT_NE(psid, nullptr);
    EXPECT_EQ(psid->version, 1);
    EXPECT_EQ(psid->load_addr, 0x2000);
    EXPECT_EQ(psid->init_addr, 0x2000);  // 0: the load address
    EXPECT_EQ(psid->play_addr, 0x2003);
    EXPECT_EQ(psid->songs, 7);
    EXPECT_EQ(psid->start_song, 3);
    EXPECT_EQ(psid->speed, 0x80000011u);
    EXPECT_EQ(std::string(psid->name), std::string(31, 'N'));
    EXPECT_EQ(std::string(psid->author), "Us");
    EXPECT_EQ(psid->flags, 0);
    EXPECT_EQ(psid->data_size, 3u);
    EXPECT_EQ(psid->data[0], 0x01);
    int start = -1;
    EXPECT_EQ(psid_get_tunes(&start), 7);
    EXPECT_EQ(start, 3);

    PsidFile v2;
    v2.init = 0x1234;
    v2.flags = 0x0014;
    v2.reserved = 0xdeadbeef;
    v2.data_offset = 0;  // ignored
    v2.load = 0;         // the first two data bytes hold it
    v2.data = std::string("\x00\xc0\xaa\xbb", 4);
    ASSERT_EQ(psid_load_file(write_file("v2.sid", v2.bytes()).c_str()), 0);
    EXPECT_EQ(psid->version, 2);
    EXPECT_EQ(psid->load_addr, 0xc000);
    EXPECT_EQ(psid->init_addr, 0x1234);
    EXPECT_EQ(psid->flags, 0x0014);
    EXPECT_EQ(psid->reserved, 0xdeadbeefu);
    EXPECT_EQ(psid->data_size, 2u);
    EXPECT_EQ(psid->data[0], 0xaa);
    EXPECT_EQ(psid->data[1], 0xbb);
}

TEST_F(PsidLoadTest, DataUpToSixtyFourKilobytesLoadWhole)
{
    const struct {
        size_t bytes;
        int result;
        const char *message;
    } cases[] = {
        {0, 0, nullptr},
        {65535, 0, nullptr},
        {65536, 0, nullptr},
        {65537, -1, "PSID: More than 64K data."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        PsidFile f;
        f.data.assign(c.bytes, '\x5e');
        EXPECT_EQ(psid_load_file(write_file("big.sid", f.bytes()).c_str()), c.result);
        if (c.result == 0) {
            ASSERT_NE(psid, nullptr);
            EXPECT_EQ(psid->data_size, c.bytes);
        } else {
            EXPECT_EQ(psid, nullptr);
            EXPECT_EQ(testenv_count(log_text(log_path), c.message), 1u);
        }
    }
    // Exactly 65536 bytes after the header and the address: every byte lands,
    // wrapping at $FFFF.
    PsidFile f;
    f.load = 0x8000;
    f.data.assign(65536, '\0');
    for (size_t i = 0; i < f.data.size(); i++) {
        f.data[i] = static_cast<char>(i * 7 + 3);
    }
    ASSERT_EQ(psid_load_file(write_file("full.sid", f.bytes()).c_str()), 0);
    EXPECT_EQ(psid->data_size, 65536u);
    mem_reset_for_tests();
    psid_init_tune();
    EXPECT_EQ(mem_ram[0x8000], 3);
    EXPECT_EQ(mem_ram[0xffff], static_cast<BYTE>(0x7fff * 7 + 3));
    EXPECT_EQ(mem_ram[0x0000], static_cast<BYTE>(0x8000 * 7 + 3));
    EXPECT_EQ(mem_ram[0x7fff], static_cast<BYTE>(0xffff * 7 + 3));
    EXPECT_EQ(testenv_count(log_text(log_path), "PSID: Tune data overlap the player."), 1u);
}

TEST_F(PsidLoadTest, DamagedFilesLeaveNoTune)
{
    PsidFile good;
    good.data = "\x60";
    const std::string whole = good.bytes();
    PsidFile v1 = good;
    v1.version = 1;
    PsidFile v3 = good;
    v3.version = 3;
    PsidFile no_addr = good;
    no_addr.load = 0;
    no_addr.data = "\x10";
    const struct {
        const char *name;
        std::string bytes;
        const char *message;  // null: silent
    } cases[] = {
        {"empty", "", nullptr},
        {"five bytes", whole.substr(0, 5), nullptr},
        {"another magic", "RSID" + whole.substr(4), nullptr},
        {"version 3", v3.bytes(), "PSID: Unknown version number: 3."},
        {"header of version 2 cut", whole.substr(0, 123), "PSID: Error reading header."},
        {"header of version 1 cut", v1.bytes().substr(0, 117), "PSID: Error reading header."},
        {"load address cut", no_addr.bytes(), "PSID: Error reading load address."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(psid_load_file(write_file("good.sid", whole).c_str()), 0);
        const std::string before = log_text(log_path);
        EXPECT_EQ(psid_load_file(write_file("bad.sid", c.bytes).c_str()), -1);
        EXPECT_EQ(psid, nullptr);
        const std::string added = log_text(log_path).substr(before.size());
        if (c.message != nullptr) {
            EXPECT_EQ(testenv_count(added, c.message), 1u) << added;
        } else {
            EXPECT_EQ(added, "");
        }
        int start = -1;
        EXPECT_EQ(psid_get_tunes(&start), 0);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(psid_count_frames(), 0u);
    }
    EXPECT_EQ(psid_load_file((testenv_dir() + "/missing.sid").c_str()), -1);
}

TEST_F(PsidLoadTest, DriverGoesIntoRamAndTheKernalImage)
{
    mem_reset_for_tests();
    psid_init_driver();
    // Vectors: NMI $040B, RESET $031A, IRQ $03D8, in both.
    const BYTE vectors[] = {0x0b, 0x04, 0x1a, 0x03, 0xd8, 0x03};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mem_ram[0xfffa + i], vectors[i]);
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xfffa + i)), vectors[i]);
    }
    // The RAM vectors $0312-$0319 and the entry points.
    const BYTE ram_vectors[] = {0x02, 0x04, 0xeb, 0x03, 0x1a, 0x03, 0x0f, 0x04};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mem_ram[0x0312 + i], ram_vectors[i]) << i;
    }
    EXPECT_EQ(mem_ram[0x031a], 0x78);  // SEI
    EXPECT_EQ(mem_ram[0x03d8], 0x48);  // PHA
    EXPECT_EQ(mem_ram[0x040f], 0x40);  // RTI
    // $EA31 jumps through $0312; $EA81 restores the registers.
    const BYTE ea31[] = {0x6c, 0x12, 0x03};
    const BYTE ea81[] = {0x68, 0xa8, 0x68, 0xaa, 0x68, 0x40};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xea31 + i)), ea31[i]);
    }
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(mem_read_rom(static_cast<WORD>(0xea81 + i)), ea81[i]);
    }
    EXPECT_EQ(mem_ram[0x02a6], 1);  // PAL without any other standard set
}

TEST_F(PsidLoadTest, TuneParametersAndSongChoice)
{
    PsidFile f;
    f.load = 0x1000;
    f.init = 0x1234;
    f.play = 0xe567;
    f.songs = 300;
    f.start = 2;
    f.speed = 0x04030201;
    f.data = "\x60";
    const struct {
        int tune;
        BYTE song;
        bool warning;
    } cases[] = {{0, 2, false}, {1, 1, false}, {300, 44, false}, {301, 2, true}, {-5, 2, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tune);
        ASSERT_EQ(psid_load_file(write_file("p.sid", f.bytes()).c_str()), 0);
        psid_set_tune(c.tune);
        mem_reset_for_tests();
        const std::string before = log_text(log_path);
        psid_init_tune();
        const std::string added = log_text(log_path).substr(before.size());
        const BYTE params[] = {0x34, 0x12, 0x67, 0xe5, 0x2c, c.song, 0x01, 0x02, 0x03, 0x04};
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(mem_ram[0x0306 + i], params[i]) << i;
        }
        EXPECT_EQ(mem_ram[0x1000], 0x60);
        EXPECT_EQ(testenv_count(added, "Warning: Tune out of range."), c.warning ? 1u : 0u);
        EXPECT_EQ(testenv_count(added, "Number of Tunes: 300"), 1u);
        EXPECT_EQ(testenv_count(added, "Default Tune: 2"), 1u);
    }
    // Song 2 has speed bit 1 clear: the raster; song 1 bit 0 set: the timer.
    psid_set_tune(0);
    std::string before = log_text(log_path);
    psid_init_tune();
    EXPECT_EQ(testenv_count(log_text(log_path).substr(before.size()), "Using VICII interrupt"), 1u);
    psid_set_tune(1);
    before = log_text(log_path);
    psid_init_tune();
    EXPECT_EQ(testenv_count(log_text(log_path).substr(before.size()), "Using CIA 1 interrupt"), 1u);

    // The frame counter starts again with every installation; -1 frees the tune.
    EXPECT_EQ(psid_count_frames(), 1u);
    EXPECT_EQ(psid_count_frames(), 2u);
    psid_init_tune();
    EXPECT_EQ(psid_count_frames(), 1u);
    psid_set_tune(-1);
    EXPECT_EQ(psid, nullptr);
    EXPECT_EQ(psid_tune, 0);
}

}  // namespace
