/*
 * Tests a file layer that opens packed disk images and archives as if they were plain files.
 * Opening unpacks the file into a temporary copy and returns a stream on it; closing removes the
 * copy and, after a write to a gzip or bzip2 file, packs it again. The fixture gives each test a
 * directory with a generated image, a second image that serves as a decoy, and a PATH that starts
 * with the built tools. Tests make packed files with the real programs or with write_lzh, open
 * them through the layer and compare the contents.
 */
#include "core/zfile.h"
#include "core/zfile_internal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"
#include "support/testenv.h"

namespace {

constexpr size_t kD64Size = 683 * 256;
// Tracks 1 to 17 have 21 sectors each, so 17 * 21 = 357 sectors come before track 18.
constexpr size_t kBam = 357 * 256;  // track 18, sector 0

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat doesn't follow links, so a dangling symbolic link left behind still counts as a file.
    return lstat(path.c_str(), &st) == 0;
}

bool tool_available(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string list = path ? path : "";
    size_t start = 0;
    // The <= lets the loop reach an empty last entry and still end: for "/bin:/usr/bin", 13
    // characters long, start goes 0, 5, 14.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string read_all(FILE *stream)
{
    std::string data;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        data.append(buffer, n);
    }
    return data;
}

// The file a stream reads, as the kernel sees it.
std::string stream_path(FILE *stream)
{
    char link[PATH_MAX];
    // Linux shows each open descriptor as a link to its file, which tells whether the layer handed
    // out the file itself or a copy.
    std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(stream));
    ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
    // readlink doesn't terminate the text, so its length comes from n. Failure gives an empty
    // string.
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// A 35-track image with random, empty and run-length friendly sectors, so
// that the zipcode packer uses all three kinds of records.
std::string make_d64(uint32_t seed)
{
    std::string image(kD64Size, '\0');
    // The seed decides the start value, so the same seed gives the same image again, while seeds 1
    // and 2 give images with different contents.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t block = 0; block < 683; block++) {
        for (size_t i = 0; i < 256; i++) {
            // Runs for each byte, used or not; unsigned overflow wraps around by definition. The
            // bits from 16 up are used below because the lowest bits of such a generator repeat
            // after a few steps.
            x = x * 1103515245u + 12345u;
            char value = 0;
            switch (block % 4) {
            case 0:
                value = static_cast<char>(x >> 16);
                break;
            case 2:
                // Runs of 37 equal bytes: with seed 1, bytes 0 to 36 are 1 and bytes 37 to 73 are
                // 12.
                value = static_cast<char>((i / 37) * 11 + seed);
                break;
            case 3:
                value = static_cast<char>('A' + (x >> 16) % 4);
                break;
            default:
                break;
            }
            image[block * 256 + i] = value;
        }
    }
    return image;
}

uint16_t crc16(const std::string &data)
{
    uint16_t crc = 0;
    for (unsigned char c : data) {
        // The CRC works from the lowest bit up, starting at zero: a set bit that is shifted out
        // xors 0xa001 into the rest. lha checks unpacked members against it.
        crc ^= c;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xa001) : crc >> 1;
        }
    }
    return crc;
}

void put_le(std::string &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// An lha archive of stored ("-lh0-") members with level-0 headers.
using Members = std::vector<std::pair<std::string, std::string>>;

void write_lzh(const std::string &path, const Members &members)
{
    std::string archive;
    for (const auto &[name, data] : members) {
        std::string body = "-lh0-";
        put_le(body, static_cast<uint32_t>(data.size()), 4);
        put_le(body, static_cast<uint32_t>(data.size()), 4);
        put_le(body, 0x6000, 2);  // time
        put_le(body, 0x5a21, 2);  // date
        body.push_back(0x20);     // attribute
        body.push_back(0);        // header level
        body.push_back(static_cast<char>(name.size()));
        body += name;
        put_le(body, crc16(data), 2);
        unsigned sum = 0;
        for (unsigned char c : body) {
            sum += c;
        }
        // The header starts with its length and its sum modulo 256, and neither counts these two
        // bytes. For "game.d64" the body has 22 + 8 = 30 bytes. The length must fit in one byte,
        // so a name can have at most 233 characters.
        archive.push_back(static_cast<char>(body.size()));
        archive.push_back(static_cast<char>(sum));
        archive += body;
        archive += data;
    }
    // A zero where the next header length would stand ends the archive.
    archive.push_back(0);
    testenv_write_file(path, archive);
}

// Takes the image by value and changes the copy: the disk name in the BAM sector becomes the 9
// characters of the name and 7 padding bytes of 0xa0, and the two bytes at 0xa2 become "00". This
// turns cbmconvert's reference image into the one expected from the layer.
std::string lynx_disk_name(std::string image)
{
    const std::string name = "LYNXIMAGE";
    for (size_t i = 0; i < 16; i++) {
        image[kBam + 0x90 + i] = i < name.size() ? name[i] : '\xa0';
    }
    image[kBam + 0xa2] = '0';
    image[kBam + 0xa3] = '0';
    return image;
}

std::string x64_header()
{
    std::string header(64, '\0');
    const char bytes[] = {0x43, 0x15, 0x41, 0x64, 1, 2, 1, 35, 1};
    // Replaces as many bytes as it inserts, so the header stays 64 bytes long, with zeros after
    // the first nine.
    header.replace(0, sizeof bytes, bytes, sizeof bytes);
    return header;
}

// googletest makes a new object for each test, so the strings start empty. PATH and the working
// directory belong to the whole process, though, so TearDown has to put them back.
class ZfileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char *path = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer from getenv.
        old_path_ = path ? path : "";
        setenv("PATH", (std::string(ZEKO_TOOLS_DIR) + ":" + old_path_).c_str(), 1);
        // A fatal failure here skips the test body, but TearDown still runs; old_path_ is already
        // saved by then.
        ASSERT_EQ(access(ZEKO_TOOLS_DIR "/kalvo", X_OK), 0) << "kalvo is not built";
        dir_ = testenv_make_dir("zfile");
        image_ = make_d64(1);
        other_ = make_d64(2);
        testenv_write_file(dir_ + "/image.d64", image_);
    }

    void TearDown() override
    {
        zfile_reset_for_tests();
        setenv("PATH", old_path_.c_str(), 1);
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << old_cwd_;
        }
    }

    // Whether every tool is there; the test is skipped otherwise.
    bool have(const std::vector<std::string> &tools)
    {
        for (const std::string &tool : tools) {
            if (!tool_available(tool)) {
                missing_ = tool;
                return false;
            }
        }
        return true;
    }

    void enter_dir()
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Opens name for reading through the layer and returns what it reads;
    // the stream must be a temporary copy that is gone after the close.
    std::string read_through_layer(const std::string &name, bool expect_copy = true)
    {
        FILE *stream = zfile_fopen(name.c_str(), "rb");
        if (!stream) {
            // ASSERT macros can't be used in a function that returns a value, so the failure is
            // added by hand.
            ADD_FAILURE() << "cannot open " << name;
            return {};
        }
        // Asked while the stream is open; after the close there is no descriptor left to look up.
        std::string copy = stream_path(stream);
        std::string data = read_all(stream);
        EXPECT_EQ(zfile_fclose(stream), 0) << name;
        std::string full = name[0] == '/' ? name : dir_ + "/" + name;
        if (expect_copy) {
            EXPECT_NE(copy, full) << name;
            EXPECT_FALSE(file_exists(copy)) << "temporary copy left: " << copy;
        } else {
            EXPECT_EQ(copy, full) << name;
        }
        return data;
    }

    void make_zipcode_set(const std::string &sub_dir, const std::string &set_name)
    {
        ASSERT_EQ(testenv_run({"disk2zip", path("image.d64"), sub_dir + "/" + set_name}, dir_), 0);
    }

    std::string old_path_;
    std::string old_cwd_;
    std::string dir_;
    std::string image_;
    // Same size as image_ but other contents, so a wrongly chosen archive member fails on the data
    // even when the length is right.
    std::string other_;
    std::string missing_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would only
// leave the helper, and the test would go on. The do-while makes it a single statement when used
// with a semicolon.
#define REQUIRE_TOOLS(...)                                          \
    do {                                                            \
        if (!have({__VA_ARGS__})) {                                 \
            GTEST_SKIP() << missing_ << " is not installed";        \
        }                                                           \
    } while (0)

// Whatever the packing, the stream must deliver image_ byte for byte, and the packed file must
// stay as it was.
TEST_F(ZfileTest, PackedFilesReadAsThePlainImage)
{
    REQUIRE_TOOLS("gzip", "bzip2", "zip", "unzip", "lha", "disk2zip", "zip2disk");
    testenv_write_file(path("readme.txt"), "not an image\n");
    testenv_write_file(path("other.d64"), other_);
    testenv_write_file(path("notes.d64.txt"), "a text about an image\n");
    // Taken as a wildcard pattern, "g[1].d64" matches g1.d64, which holds the other image, and not
    // the file of that name.
    testenv_write_file(path("g[1].d64"), image_);
    testenv_write_file(path("g1.d64"), other_);
    testenv_make_dir("zfile/MyNames");
    std::string zipcode_dir = testenv_make_dir("zipcode");
    make_zipcode_set(zipcode_dir, "game");
    auto part = [&](char n) { return testenv_read_file(zipcode_dir + "/" + n + "!game"); };

    struct Case {
        const char *label;
        std::string name;
        std::function<int()> make;  // 0: made
    };
    // In "star.lzh" the first member's name works as a pattern that matches both members, so the
    // second one is expected. In the backward sets part 4 comes first, so the layer can't rely on
    // the order in the archive.
    const Case cases[] = {
        {"gzip", "image.d64.gz",
         [&] { return testenv_run({"gzip", "-c", "image.d64"}, dir_, path("image.d64.gz")); }},
        {"gzip, three-letter extension ending in z", "GAME.D6Z",
         [&] { return testenv_run({"gzip", "-c", "image.d64"}, dir_, path("GAME.D6Z")); }},
        {"gzip, .z", "game.z",
         [&] { return testenv_run({"gzip", "-c", "image.d64"}, dir_, path("game.z")); }},
        {"bzip2", "image.d64.bz2",
         [&] { return testenv_run({"bzip2", "-c", "image.d64"}, dir_, path("image.d64.bz2")); }},
        {"gzip, upper case", "IMAGE.D64.GZ",
         [&] { return testenv_run({"gzip", "-c", "image.d64"}, dir_, path("IMAGE.D64.GZ")); }},
        {"bzip2, upper case", "IMAGE.D64.BZ2",
         [&] { return testenv_run({"bzip2", "-c", "image.d64"}, dir_, path("IMAGE.D64.BZ2")); }},
        {"zip, upper case", "DISK.ZIP",
         [&] { return testenv_run({"zip", "-q", "DISK.ZIP", "image.d64"}, dir_); }},
        {"lha, upper case", "DISK.LZH",
         [&] {
             write_lzh(path("DISK.LZH"), {{"GAME.D64", image_}});
             return 0;
         }},
        // the archive path holds "Name", which must not be taken for the column header
        {"zip after a text member", "MyNames/disk.zip",
         [&] {
             return testenv_run({"zip", "-q", "MyNames/disk.zip", "readme.txt", "image.d64"}, dir_);
         }},
        {"zip, an extension inside a name is no image", "notes.zip",
         [&] {
             return testenv_run({"zip", "-q", "notes.zip", "notes.d64.txt", "image.d64"}, dir_);
         }},
        {"zip, wildcard characters in the member name", "brackets.zip",
         [&] { return testenv_run({"zip", "-q", "brackets.zip", "g[1].d64", "g1.d64"}, dir_); }},
        {"zip of a zipcode set stored backwards", "set.zip",
         [&] {
             return testenv_run(
                 {"zip", "-q", path("set.zip"), "4!game", "3!game", "2!game", "1!game"},
                 zipcode_dir);
         }},
        {"lha after a text member", "disk.lzh",
         [&] {
             write_lzh(path("disk.lzh"), {{"readme.txt", "text\n"}, {"game.d64", image_}});
             return 0;
         }},
        {"lha, a wildcard name cannot be asked for", "star.lzh",
         [&] {
             write_lzh(path("star.lzh"), {{"g*.d64", other_}, {"game.d64", image_}});
             return 0;
         }},
        {"lha of a zipcode set stored backwards", "set.lzh",
         [&] {
             write_lzh(path("set.lzh"), {{"4!game", part('4')},
                                         {"3!game", part('3')},
                                         {"2!game", part('2')},
                                         {"1!game", part('1')}});
             return 0;
         }},
        {"zipcode set, opened by its full path", zipcode_dir + "/1!game", [] { return 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.make(), 0);
        std::string name = c.name[0] == '/' ? c.name : path(c.name);
        std::string before = testenv_read_file(name);
        ASSERT_FALSE(before.empty());
        std::string data = read_through_layer(name);
        EXPECT_EQ(data.size(), image_.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary images; the size
        // check before it gives the readable hint.
        EXPECT_TRUE(data == image_);
        EXPECT_TRUE(testenv_read_file(name) == before) << "the packed file changed";
    }
}

TEST_F(ZfileTest, LynxArchiveBecomesAnX64Image)
{
    REQUIRE_TOOLS("cbmconvert");
    // The length is given because the text is binary: in data.prg the first byte is zero, which
    // would end a C string.
    std::string program = std::string("\x01\x08", 2) + image_.substr(0, 3000);
    testenv_write_file(path("prog.prg"), program);
    testenv_write_file(path("data.prg"), std::string("\x00\xc0", 2) + other_.substr(0, 700));
    ASSERT_EQ(testenv_run({"cbmconvert", "-L", "game.lnx", "-n", "prog.prg", "data.prg"}, dir_), 0);
    // cbmconvert unpacks the same archive on its own here, which gives the disk image to compare
    // with.
    ASSERT_EQ(testenv_run({"cbmconvert", "-D4", "ref.d64", "-l", "game.lnx"}, dir_), 0);
    std::string reference = testenv_read_file(path("ref.d64"));
    ASSERT_EQ(reference.size(), kD64Size);

    std::string data = read_through_layer(path("game.lnx"));
    ASSERT_EQ(data.size(), 64 + kD64Size);
    EXPECT_TRUE(data.substr(0, 64) == x64_header());
    EXPECT_TRUE(data.substr(64) == lynx_disk_name(reference));
}

// An archive is unpacked only for a member that is an image; "game.d64.txt" has the extension in
// the middle of its name and doesn't count. The stream must then read the raw archive itself, with
// no copy made.
TEST_F(ZfileTest, FilesWithoutAnImageOpenAsThemselves)
{
    REQUIRE_TOOLS("zip", "unzip", "lha");
    testenv_write_file(path("readme.txt"), "not an image\n");
    ASSERT_EQ(testenv_run({"zip", "-q", "text.zip", "readme.txt"}, dir_), 0);
    write_lzh(path("text.lzh"), {{"readme.txt", "text\n"}, {"game.d64.txt", "text\n"}});
    testenv_write_file(path("2!game"), image_.substr(0, 5000));  // not the first part of a set
    for (const char *name : {"text.zip", "text.lzh", "2!game", "image.d64"}) {
        SCOPED_TRACE(name);
        std::string raw = testenv_read_file(path(name));
        EXPECT_TRUE(read_through_layer(path(name), false) == raw);
    }
}

// A file opened before the log file (a cartridge given on the command line)
// leaves the log file free to open.
TEST_F(ZfileTest, OpeningAFileBeforeTheLogFileKeepsItOpenable)
{
    log_reset_for_tests();
    FILE *stream = zfile_fopen(path("image.d64").c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(zfile_fclose(stream), 0);
    EXPECT_EQ(log_init(), 0) << log_init_failure();
    log_reset_for_tests();
}

// These files are named like packed ones but hold nothing usable, so the layer must return null
// and not the raw bytes. That differs from an intact archive without an image, which opens as
// itself.
TEST_F(ZfileTest, DamagedOrEmptyPackedFilesAreRefused)
{
    REQUIRE_TOOLS("gzip", "bzip2", "zip", "unzip", "lha");
    ASSERT_EQ(testenv_run({"gzip", "-c", "image.d64"}, dir_, path("full.gz")), 0);
    ASSERT_EQ(testenv_run({"bzip2", "-c", "image.d64"}, dir_, path("full.bz2")), 0);
    ASSERT_EQ(testenv_run({"zip", "-q", "full.zip", "image.d64"}, dir_), 0);
    write_lzh(path("full.lzh"), {{"game.d64", image_}});
    testenv_write_file(path("nothing"), "");
    ASSERT_EQ(testenv_run({"gzip", "-c", "nothing"}, dir_, path("nothing.gz")), 0);
    ASSERT_EQ(testenv_run({"bzip2", "-c", "nothing"}, dir_, path("nothing.bz2")), 0);
    std::string zip = testenv_read_file(path("full.zip"));
    std::string lzh = testenv_read_file(path("full.lzh"));
    std::string bad_crc_zip = zip;
    bad_crc_zip[zip.size() / 2] ^= 0x55;  // inside the stored member data
    std::string bad_crc_lzh = lzh;
    // The member is stored unpacked, so nothing but the checksum gives the change away.
    bad_crc_lzh[lzh.size() / 2] ^= 0x55;

    // "no-members.zip" is just the 22-byte end record of a zip file, and "short.zip" loses its
    // last 100 bytes, where the directory is.
    const std::pair<const char *, std::string> cases[] = {
        {"garbage.gz", "plain text, not gzip\n"},
        {"empty.gz", ""},
        {"short.d6z", testenv_read_file(path("full.gz")).substr(0, 4000)},
        {"nothing.gz", testenv_read_file(path("nothing.gz"))},
        {"garbage.bz2", "plain text, not bzip2\n"},
        {"empty.bz2", ""},
        {"short.bz2", testenv_read_file(path("full.bz2")).substr(0, 4000)},
        {"nothing.bz2", testenv_read_file(path("nothing.bz2"))},
        {"garbage.zip", "plain text, not zip\n"},
        {"empty.zip", ""},
        {"no-members.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        {"short.zip", zip.substr(0, zip.size() - 100)},
        {"bad-crc.zip", bad_crc_zip},
        {"garbage.lzh", "plain text, not lha\n"},
        {"empty.lzh", ""},
        {"short.lzh", lzh.substr(0, 4000)},
        {"bad-crc.lzh", bad_crc_lzh},
    };
    for (const auto &[name, contents] : cases) {
        SCOPED_TRACE(name);
        testenv_write_file(path(name), contents);
        for (const char *mode : {"rb", "r+b"}) {
            errno = 0;
            FILE *stream = zfile_fopen(path(name).c_str(), mode);
            EXPECT_EQ(stream, nullptr) << mode;
            if (stream) {
                zfile_fclose(stream);
            }
        }
        EXPECT_TRUE(testenv_read_file(path(name)) == contents);
    }
}

TEST_F(ZfileTest, ArchiveMembersNamedLikeOptionsComeAlone)
{
    REQUIRE_TOOLS("zip", "unzip", "lha");
    enter_dir();
    testenv_write_file(path("-d.d64"), image_);
    testenv_write_file(path("other.d64"), other_);
    // "--" ends zip's own options, so "-d.d64" is taken as a member name.
    ASSERT_EQ(testenv_run({"zip", "-q", "dash.zip", "--", "-d.d64", "other.d64"}, dir_), 0);
    write_lzh(path("dash.lzh"), {{"-d.d64", image_}, {"other.d64", other_}});
    for (const char *name : {"dash.zip", "dash.lzh"}) {
        SCOPED_TRACE(name);
        // If the member name were read as an option, the unpacker could deliver other members too,
        // or none; the size or the data would then differ.
        std::string data = read_through_layer(path(name));
        EXPECT_EQ(data.size(), image_.size());
        EXPECT_TRUE(data == image_);
    }
}

TEST_F(ZfileTest, MissingProgramsLeaveTheFilePlain)
{
    REQUIRE_TOOLS("gzip", "disk2zip");
    ASSERT_EQ(testenv_run({"gzip", "-c", "image.d64"}, dir_, path("image.d64.gz")), 0);
    std::string zipcode_dir = testenv_make_dir("zipcode");
    make_zipcode_set(zipcode_dir, "game");
    // without the TZX converter the file stays as it is
    testenv_write_file(path("tape.tzx"), "ZXTape!\x1a\x01\x14");

    // Comes after the packed files are made, because testenv_run needs the tools in PATH. An empty
    // directory hides them all, even the ones SetUp added, and each file must then open as its raw
    // bytes without an error.
    std::string empty = testenv_make_dir("nothing");
    setenv("PATH", empty.c_str(), 1);
    for (std::string name : {path("image.d64.gz"), zipcode_dir + "/1!game", path("tape.tzx")}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read_through_layer(name, false) == testenv_read_file(name));
    }
}

TEST_F(ZfileTest, ArchivesCannotBeOpenedForWriting)
{
    REQUIRE_TOOLS("zip", "unzip", "lha", "disk2zip", "cbmconvert");
    ASSERT_EQ(testenv_run({"zip", "-q", "disk.zip", "image.d64"}, dir_), 0);
    write_lzh(path("disk.lzh"), {{"game.d64", image_}});
    make_zipcode_set(dir_, "game");
    testenv_write_file(path("prog.prg"), std::string("\x01\x08", 2) + image_.substr(0, 900));
    ASSERT_EQ(testenv_run({"cbmconvert", "-L", "game.lnx", "-n", "prog.prg"}, dir_), 0);
    for (const char *name : {"disk.zip", "disk.lzh", "1!game", "game.lnx"}) {
        // "wb" would normally cut a file to nothing at the open, so the contents are compared
        // after each try.
        for (const char *mode : {"r+b", "wb", "ab"}) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            std::string before = testenv_read_file(path(name));
            // Cleared so that an EACCES from an earlier try can't pass the check.
            errno = 0;
            EXPECT_EQ(zfile_fopen(path(name).c_str(), mode), nullptr);
            EXPECT_EQ(errno, EACCES);
            EXPECT_TRUE(testenv_read_file(path(name)) == before);
        }
    }
    // writing needs an existing file
    EXPECT_EQ(zfile_fopen(path("new.d64").c_str(), "wb"), nullptr);
    EXPECT_FALSE(file_exists(path("new.d64")));
}

// Track-1 files of a zipcode set: recognised ones refuse a write open.
TEST_F(ZfileTest, ZipcodeSectorRecordsAreChecked)
{
    // A fill record takes 3 bytes: the track with a flag in the high bits, the sector, and the
    // value that fills it.
    auto fill = [](int sector) { return std::string{'\x41', static_cast<char>(sector), 'x'}; };
    auto records = [&](int count) {
        // The literal is split because "\x0364" would be read as one long hex escape. These four
        // bytes stand before the first record.
        std::string data = "\xfe\x03" "64";
        for (int s = 0; s < count; s++) {
            data += fill(s);
        }
        return data;
    };
    // a packed record: length, marker, data with repeats (marker, count, value)
    auto packed = [](int sector, int repeat_count, std::string tail) {
        // The record unpacks to repeat_count plus the tail: 250 + 6 = 256 is a full sector, 251 +
        // 6 = 257 is one byte too many. The length byte counts the 3 bytes of the repeat and the
        // tail, but not the marker before them.
        std::string data{'\x81', static_cast<char>(sector), static_cast<char>(3 + tail.size()),
                         '\xfe', '\xfe', static_cast<char>(repeat_count), '\x00'};
        return data + tail;
    };
    struct Case {
        const char *label;
        const char *name;
        std::string data;
        bool zipcode;
    };
    // Most rows start with 19 good records, sectors 0 to 18, and differ in what follows. In
    // "1!cut" the length 2 ends before the repeated value 'v'. Track 1 has sectors 0 to 20, so 21
    // is out of range. std::string{1, 19} is a list of two characters, not a count and a
    // character.
    const Case cases[] = {
        {"twenty fill records", "1!set", records(20), true},
        {"raw record", "1!raw", records(19) + std::string{1, 19} + std::string(256, 'r'), true},
        {"packed record of 256 bytes", "1!pack", records(19) + packed(19, 250, "abcdef"), true},
        {"packed record of 257 bytes", "1!long", records(19) + packed(19, 251, "abcdef"), false},
        {"repeat beyond the record length", "1!cut",
         records(19) + std::string{'\x81', 19, 2, '\xfe', '\xfe', 10, 'v'}, false},
        {"nineteen records", "1!short", records(19), false},
        {"truncated raw record", "1!trunc",
         records(19) + std::string{1, 19} + std::string(255, 'r'), false},
        {"sector twice", "1!twice", records(19) + fill(3), false},
        {"sector 21", "1!s21", records(19) + fill(21), false},
        {"wrong track", "1!track", records(19) + std::string{'\x42', 19, 'x'}, false},
        {"name without '!'", "set", records(20), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testenv_write_file(path(c.name), c.data);
        errno = 0;
        // "r+b" makes the decision visible without running the unpacker: a recognised set is
        // refused with EACCES, while another file opens as it is.
        FILE *stream = zfile_fopen(path(c.name).c_str(), "r+b");
        if (c.zipcode) {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(errno, EACCES);
        } else {
            ASSERT_NE(stream, nullptr);
            EXPECT_TRUE(read_all(stream) == c.data);
            EXPECT_EQ(zfile_fclose(stream), 0);
        }
    }
}

TEST_F(ZfileTest, LynxHeaderIsChecked)
{
    // The explicit lengths keep the zero bytes inside the data. Three zeros close the program, and
    // the rows add the count field after them.
    const std::string basic = std::string("\x01\x08\x5b\x08\x0a\x00\x97", 7) + "53280,0" +
                              std::string("\x00\x00\x00", 3);
    struct Case {
        const char *label;
        std::string data;
        bool lynx;
    };
    // The field between the two carriage returns must hold a number above 0 and at most 254
    // characters: "1" and 253 blanks pass, "1" and 254 blanks don't.
    const Case cases[] = {
        {"cbmconvert's count field", basic + "\r 1  *LYNX BY CBMCONVERT 2.0*\r", true},
        {"bare number", basic + "\r12\r", true},
        {"count 0", basic + "\r 0  *LYNX*\r", false},
        {"no number", basic + "\r  *LYNX*\r", false},
        {"no $0D after the program", basic + "x 1 \r", false},
        {"count field too long", basic + "\r1" + std::string(254, ' ') + "\r", false},
        {"count field of 254 characters", basic + "\r1" + std::string(253, ' ') + "\r", true},
        {"field not ended", basic + "\r 1 ", false},
        {"other load address", std::string("\x01\x09", 2) + basic.substr(2) + "\r1\r", false},
        {"no three zero bytes", std::string("\x01\x08\x00\x00\x01\r1\r", 8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        testenv_write_file(path("game.lnx"), c.data);
        errno = 0;
        FILE *stream = zfile_fopen(path("game.lnx").c_str(), "r+b");
        if (c.lynx) {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(errno, EACCES);
        } else {
            ASSERT_NE(stream, nullptr);
            EXPECT_TRUE(read_all(stream) == c.data);
            EXPECT_EQ(zfile_fclose(stream), 0);
        }
    }
}

TEST_F(ZfileTest, WrittenFilesArePackedAgainOnClose)
{
    REQUIRE_TOOLS("gzip", "bzip2");
    struct Case {
        const char *label;
        const char *name;
        const char *program;
        const char *mode;
        // Leaves the stream open, so that zfile_shutdown has to close and pack it.
        bool by_shutdown;
    };
    const Case cases[] = {
        {"gzip updated", "game.d6z", "gzip", "r+b", false},
        {"gzip appended", "game.t6z", "gzip", "ab", false},
        {"bzip2 updated", "game.d64.bz2", "bzip2", "r+b", false},
        {"gzip closed at the end of the run", "late.d64.gz", "gzip", "r+b", true},
    };
    // an unrelated file of the user's where the backup would go
    std::string user_file = "the user's own file\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = path(c.name);
        ASSERT_EQ(testenv_run({c.program, "-c", "image.d64"}, dir_, name), 0);
        char *backup = sysdep_make_backup_filename(name.c_str());
        std::string backup_name = backup;
        std::free(backup);
        testenv_write_file(backup_name, user_file);
        // A file made anew when packing would get default permissions, so the old bits have to be
        // carried over to it.
        chmod(name.c_str(), 0640);

        FILE *stream = zfile_fopen(name.c_str(), c.mode);
        ASSERT_NE(stream, nullptr);
        std::string copy = stream_path(stream);
        std::string expected = image_;
        if (std::string(c.mode) == "ab") {
            ASSERT_EQ(std::fwrite("tail", 1, 4, stream), 4u);
            expected += "tail";
        } else {
            // Overwrites 4 bytes in the middle, so the size must not change; in mode "ab" the text
            // lands after the end of the unpacked image.
            ASSERT_EQ(std::fseek(stream, 1000, SEEK_SET), 0);
            ASSERT_EQ(std::fwrite("EDIT", 1, 4, stream), 4u);
            expected.replace(1000, 4, "EDIT");
        }
        if (c.by_shutdown) {
            zfile_shutdown();
        } else {
            EXPECT_EQ(zfile_fclose(stream), 0);
        }

        // The program unpacks here, not the layer, so an error made the same way in both
        // directions can't cancel out.
        ASSERT_EQ(testenv_run({c.program, "-cd", name}, dir_, path("unpacked")), 0);
        EXPECT_TRUE(testenv_read_file(path("unpacked")) == expected);
        EXPECT_EQ(testenv_read_file(backup_name), user_file);
        EXPECT_FALSE(file_exists(backup_name + ".1"));
        EXPECT_FALSE(file_exists(copy));
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

TEST_F(ZfileTest, FailedRepackKeepsTheOriginal)
{
    REQUIRE_TOOLS("gzip");
    // a gzip that unpacks but cannot pack
    std::string fake_dir = testenv_make_dir("fake");
    std::string real_gzip;
    // Looked up by full path, because "gzip" through PATH will be the script from here on, and
    // that one can't pack the input.
    for (const char *candidate : {"/usr/bin/gzip", "/bin/gzip"}) {
        if (access(candidate, X_OK) == 0) {
            real_gzip = candidate;
            break;
        }
    }
    ASSERT_FALSE(real_gzip.empty());
    // The script hands "-cd" to the real program; another call writes some output and then fails.
    // If the exit status were ignored, that output would replace the original.
    testenv_write_file(fake_dir + "/gzip", "#!/bin/sh\n"
                                           "if [ \"$1\" = \"-cd\" ]; then exec " + real_gzip +
                                               " \"$@\"; fi\n"
                                               "echo half-written; exit 1\n");
    chmod((fake_dir + "/gzip").c_str(), 0700);
    setenv("PATH", (fake_dir + ":" + old_path_).c_str(), 1);

    ASSERT_EQ(testenv_run({real_gzip, "-c", "image.d64"}, dir_, path("game.d6z")), 0);
    std::string packed = testenv_read_file(path("game.d6z"));
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    log_set_file(log);

    FILE *stream = zfile_fopen(path("game.d6z").c_str(), "r+b");
    ASSERT_NE(stream, nullptr);
    std::string copy = stream_path(stream);
    ASSERT_EQ(std::fwrite("EDIT", 1, 4, stream), 4u);
    // The close has to report that the changes didn't get into the packed file.
    EXPECT_EQ(zfile_fclose(stream), -1);

    EXPECT_TRUE(testenv_read_file(path("game.d6z")) == packed);
    EXPECT_FALSE(file_exists(path("game.BAK")));
    // the changed contents move beside the packed file, out of the temporary
    // directory that goes at exit, and the log names them
    std::string kept = path("game.d6z.unpacked");
    std::string expected = image_;
    expected.replace(0, 4, "EDIT");
    EXPECT_TRUE(testenv_read_file(kept) == expected);
    EXPECT_FALSE(file_exists(copy));
    sysdep_reset_for_tests();  // removes the temporary directory, as the exit does
    EXPECT_TRUE(testenv_read_file(kept) == expected);
    // Buffered messages must reach the file before it is read from the start.
    std::fflush(log);
    std::rewind(log);
    std::string text = read_all(log);
    log_reset_for_tests();  // closes the stream
    EXPECT_NE(text.find("`" + kept + "'"), std::string::npos) << text;
}

TEST_F(ZfileTest, OptionLikeNamesAreFileNames)
{
    REQUIRE_TOOLS("gzip", "bzip2", "zip", "unzip", "lha", "disk2zip", "zip2disk", "cbmconvert");
    // With dir_ as working directory, names can be given to the layer without a path, so they
    // begin with '-' and the programs could take them for options.
    enter_dir();
    testenv_write_file(path("-m.d64"), image_);
    ASSERT_EQ(testenv_run({"gzip", "-c", "image.d64"}, dir_, path("-g.d64.gz")), 0);
    ASSERT_EQ(testenv_run({"bzip2", "-c", "image.d64"}, dir_, path("-g.d64.bz2")), 0);
    ASSERT_EQ(testenv_run({"zip", "-q", "./-a.zip", "--", "-m.d64"}, dir_), 0);
    write_lzh(path("-a.lzh"), {{"-m.d64", image_}});
    make_zipcode_set(dir_, "-z");
    for (const char *name : {"-g.d64.gz", "-g.d64.bz2", "-a.zip", "-a.lzh", "1!-z"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read_through_layer(name) == image_);
    }

    testenv_write_file(path("prog.prg"), std::string("\x01\x08", 2) + image_.substr(0, 900));
    ASSERT_EQ(testenv_run({"cbmconvert", "-L", "-l.lnx", "-n", "prog.prg"}, dir_), 0);
    ASSERT_EQ(testenv_run({"cbmconvert", "-D4", "ref.d64", "-l", "--", "-l.lnx"}, dir_), 0);
    std::string data = read_through_layer("-l.lnx");
    ASSERT_EQ(data.size(), 64 + kD64Size);
    EXPECT_TRUE(data.substr(64) == lynx_disk_name(testenv_read_file(path("ref.d64"))));
}

TEST_F(ZfileTest, CloseActionDeletesTheFileAskedFor)
{
    testenv_write_file(path("snap.d81"), "image");
    testenv_write_file(path("keep.d81"), "image");
    // Both are open at once, so the action has to find the right one by its name.
    FILE *deleted = zfile_fopen(path("snap.d81").c_str(), "rb");
    FILE *kept = zfile_fopen(path("keep.d81").c_str(), "rb");
    ASSERT_NE(deleted, nullptr);
    ASSERT_NE(kept, nullptr);
    // any spelling of the name finds the file
    std::string other_spelling = dir_ + "/./../" + dir_.substr(dir_.rfind('/') + 1) + "/snap.d81";
    // For a directory /t/zfile the name is /t/zfile/./../zfile/snap.d81, so comparing the bare
    // strings would not find the file.
    EXPECT_EQ(zfile_close_action(other_spelling.c_str(), ZFILE_DEL, "Disk image imported"), 0);
    EXPECT_EQ(zfile_close_action(path("none.d81").c_str(), ZFILE_DEL, nullptr), -1);
    EXPECT_EQ(zfile_fclose(deleted), 0);
    EXPECT_EQ(zfile_fclose(kept), 0);
    EXPECT_FALSE(file_exists(path("snap.d81")));
    EXPECT_TRUE(file_exists(path("keep.d81")));
}

TEST_F(ZfileTest, ClosesStreamsItDidNotOpen)
{
    testenv_write_file(path("plain"), "x");
    // The first round closes a foreign stream before the layer has opened anything in this test;
    // the second does so after a layer open.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "before first use" : "after use");
        FILE *stream = std::fopen(path("plain").c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        // Kept because the stream can't be asked after the close. EBADF from fcntl then proves
        // that the descriptor is really closed.
        int fd = fileno(stream);
        EXPECT_EQ(zfile_fclose(stream), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        FILE *through = zfile_fopen(path("plain").c_str(), "rb");
        ASSERT_NE(through, nullptr);
        EXPECT_EQ(zfile_fclose(through), 0);
    }
    errno = 0;
    EXPECT_EQ(zfile_fclose(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ZfileTest, TemporaryCopiesAreRemovedAtExit)
{
    REQUIRE_TOOLS("gzip");
    ASSERT_EQ(testenv_run({"gzip", "-c", "image.d64"}, dir_, path("image.d64.gz")), 0);
    // The private directory of the copies belongs to this process, so the
    // child's exit does not remove it as a whole.
    std::free(sysdep_tmpnam());
    // Brings the name of the copy back from the child, whose memory the parent can't see.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Output still buffered would be duplicated by fork and written a second time by the child's
    // exit.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        FILE *stream = zfile_fopen(path("image.d64.gz").c_str(), "rb");
        std::string copy = stream ? stream_path(stream) : std::string();
        if (write(pipe_fds[1], copy.data(), copy.size()) < 0) {
            _exit(2);
        }
        close(pipe_fds[1]);
        // std::exit runs the exit handlers, which have to remove the copy; _exit would skip them.
        // Code 1 reports that the open gave no copy.
        std::exit(copy.empty() ? 1 : 0);  // the stream is left open
    }
    // With the parent's write end closed, read returns 0 if the child dies without writing, and
    // doesn't wait forever.
    close(pipe_fds[1]);
    char buffer[PATH_MAX];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    close(pipe_fds[0]);
    int status = 0;
    // The copy is looked for only after the child has ended, as it is removed on the way out.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    std::string copy(buffer, static_cast<size_t>(n));
    EXPECT_FALSE(file_exists(copy)) << copy;
}

}  // namespace
