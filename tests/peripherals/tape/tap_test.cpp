// Opening TAP images: which headers and sizes are taken, and when an image
// can be recorded on.
#include "peripherals/tape/tap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "peripherals/tape/tap_fixture.h"
#include "support/testenv.h"

namespace {

// These tests open and close images without a deck, so only the zfile state is reset around each
// of them.
class TapOpen : public ::testing::Test {
protected:
    void SetUp() override { zfile_reset_for_tests(); }
    void TearDown() override { zfile_reset_for_tests(); }
};

TEST_F(TapOpen, HeaderVersionAndSizeDecideWhetherTheImageOpens)
{
    // Twenty header bytes and three of data. The cases below cut or patch this string, so their
    // offsets rely on that layout: 12 ends the magic, 16 starts the size field and 20 the data.
    const std::string good = tap_image(1, {1, 2, 3});
    const struct {
        const char *what;
        std::string bytes;
        bool opens;
        int version;
        int size;
    } cases[] = {
        {"two data bytes", tap_image(1, {1, 2}), false, 0, 0},
        {"three data bytes", good, true, 1, 3},
        {"version 0", tap_image(0, {9, 9, 9, 9}), true, 0, 4},
        {"version 2", tap_image(2, {1, 2, 3}), false, 0, 0},
        {"version 255", tap_image(255, {1, 2, 3}), false, 0, 0},
        {"wrong magic", "C64-TAPE-RAX" + good.substr(12), false, 0, 0},
        {"header cut short", good.substr(0, 19), false, 0, 0},
        {"empty file", "", false, 0, 0},
        // the size comes from the file's length, not from the header
        {"size field wrong", good.substr(0, 16) + std::string("\xff\xff\0\0", 4) + good.substr(20) + "\x05",
         true, 1, 4},
    };
    for (const auto &c : cases) {
        const std::string path = testenv_dir() + "/open.tap";
        testenv_write_file(path, c.bytes);
        tap_t *tap = tap_open(path.c_str());
        EXPECT_EQ(tap != nullptr, c.opens) << c.what;
        if (tap != nullptr) {
            EXPECT_EQ(tap->version, c.version) << c.what;
            // In the case with the wrong size field, the field says 0xffff, but three data bytes
            // and one extra follow the header, so 4 is expected.
            EXPECT_EQ(tap->size, c.size) << c.what;
            EXPECT_EQ(tap->offset, TAP_HEADER_SIZE) << c.what;
            EXPECT_EQ(tap->read_only, 0) << c.what;
            EXPECT_EQ(tap->current_file_seek_position, 0) << c.what;
            EXPECT_STREQ(tap->name, path.c_str()) << c.what;
            EXPECT_EQ(tap_close(tap), 0) << c.what;
        }
        // Read after the close and for refused images too, so neither a failed open nor an open
        // and close may alter the file.
        EXPECT_EQ(testenv_read_file(path), c.bytes) << c.what << ": changed by opening";
    }
    EXPECT_EQ(tap_open(""), nullptr);
    EXPECT_EQ(tap_open(nullptr), nullptr);
    EXPECT_EQ(tap_open((testenv_dir() + "/missing.tap").c_str()), nullptr);
}

TEST_F(TapOpen, UnwritableFileOpensReadOnly)
{
    // Root can write to a file whatever its mode bits say, so the chmod below would not make it
    // unwritable.
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    const std::string path = testenv_dir() + "/ro.tap";
    testenv_write_file(path, tap_image(1, {1, 2, 3}));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    tap_t *tap = tap_open(path.c_str());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->read_only, 1);
    EXPECT_EQ(tap_close(tap), 0);
}

// A gzip copy is packed again at close, so it can be recorded on.
TEST_F(TapOpen, GzipImageStaysWritable)
{
    const std::string plain = testenv_dir() + "/packed.tap";
    testenv_write_file(plain, tap_image(1, {1, 2, 3}));
    // gzip replaces packed.tap with packed.tap.gz, hence the suffix in the open below; -f
    // overwrites a copy left from before.
    ASSERT_EQ(testenv_run({"gzip", "-f", plain}), 0);
    tap_t *tap = tap_open((plain + ".gz").c_str());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->read_only, 0);
    // The size is that of the unpacked data, not of the compressed file.
    EXPECT_EQ(tap->size, 3);
    EXPECT_EQ(tap_close(tap), 0);
}

}  // namespace
