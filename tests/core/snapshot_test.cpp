/*
 * Checks the snapshot file format by writing files through the snapshot calls, reading them back,
 * and damaging the bytes in between. A file is a 37-byte header followed by modules, each with a
 * 22-byte header of name, version and size and then its data. Writing goes from snapshot_create()
 * through one module at a time, each closed before the next, to snapshot_close(); reading follows
 * the same path with the open calls. Many tests share one small two-module file and fixed offsets
 * into it, so its layout and those offsets must change together.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/snapshot.h"
#include "support/testenv.h"

namespace {

std::string path_of(const std::string &name) { return testenv_dir() + "/" + name; }

// A failed stat() counts as absent, whatever the reason.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Captures the default log in a file of the test directory.
std::string capture_log() {
    std::string path = path_of("log.txt");
    FILE *f = fopen(path.c_str(), "w");
    setvbuf(f, nullptr, _IONBF, 0);
    log_set_file(f);
    return path;
}

// Bytes are joined lowest first. The cast through uint8_t matters where char is signed: 0xef would
// otherwise widen to 0xffffffef and overwrite the higher bytes in the OR.
uint32_t le32(const std::string &data, size_t pos) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Overwrites four bytes that must already be in the string; it does not extend it. The value 44
// becomes 2c 00 00 00.
void put_le32(std::string &data, size_t pos, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        data[pos + i] = static_cast<char>(value >> (8 * i));
    }
}

// Writes a snapshot with the modules "A" (4 bytes of data) and "B" (a word).
void write_two_modules(const std::string &path) {
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs a
    // function returning void.
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "A", 1, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(snapshot_module_write_dword(m, 0x11223344), 0);
    ASSERT_EQ(snapshot_module_close(m), 0);
    m = snapshot_module_create(s, "B", 1, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(snapshot_module_write_word(m, 0xbeef), 0);
    ASSERT_EQ(snapshot_module_close(m), 0);
    ASSERT_EQ(snapshot_close(s), 0);
}

constexpr size_t module_a = SNAPSHOT_HEADER_LEN;       // offset of module "A"
constexpr size_t module_b = module_a + 22 + 4;          // offset of module "B"
// With the 37-byte header, "A" starts at 37, "B" at 37 + 22 + 4 = 63, and the file ends at 63 + 22
// + 2 = 87.
constexpr size_t file_len = module_b + 22 + 2;

// Builds the expected file by hand, byte for byte, so that a change made alike to writer and
// reader, which a round trip would not notice, still fails here.
TEST(Snapshot, WritesTheExactFileLayout) {
    std::string path = path_of("layout.zsn");
    snapshot_t *s = snapshot_create(path.c_str(), 3, 7, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "CIA1", 2, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(snapshot_module_write_byte(m, 0xab), 0);
    EXPECT_EQ(snapshot_module_write_word(m, 0x1234), 0);
    EXPECT_EQ(snapshot_module_write_dword(m, 0xdeadbeef), 0);
    // The field is 4 bytes wide whatever the text: "HELLOWORLD" is cut to "HELL" and "AB" is
    // filled up to "AB--", with no terminator in either case.
    EXPECT_EQ(snapshot_module_write_padded_string(m, "HELLOWORLD", ' ', 4), 0);
    EXPECT_EQ(snapshot_module_write_padded_string(m, "AB", '-', 4), 0);
    // A string is stored as a length word and its bytes, the terminator included: "xy" gives 03 00
    // 'x' 'y' 00. A null string is the length 0 alone.
    EXPECT_EQ(snapshot_module_write_string(m, "xy"), 0);
    EXPECT_EQ(snapshot_module_write_string(m, nullptr), 0);
    EXPECT_EQ(snapshot_module_close(m), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    std::string expected("ZEKO Snapshot File\x1a", 19);
    expected += '\x03';
    expected += '\x07';
    // The machine name and the module name are filled with zeros to 16 bytes: 3 + 13 here, 4 + 12
    // for "CIA1".
    expected += std::string("C64") + std::string(13, '\0');
    expected += std::string("CIA1") + std::string(12, '\0');
    expected += std::string("\x02\x05", 2);
    // The explicit lengths are needed because these literals contain zero bytes, at which the
    // plain constructor would stop.
    std::string fields = std::string("\xab\x34\x12\xef\xbe\xad\xde", 7) + "HELLAB--" +
                         std::string("\x03\x00xy\x00\x00\x00", 7);
    // The stored size includes the module's own header: the fields take 7 + 8 + 7 = 22 bytes, so
    // the size is 44.
    uint32_t size = 22 + static_cast<uint32_t>(fields.size());
    expected += std::string(4, '\0');
    put_le32(expected, expected.size() - 4, size);
    expected += fields;
    EXPECT_EQ(testenv_read_file(path), expected);
}

// Modules are looked up by name, so a reader need not follow the order of writing, and a module
// can be opened again from its start after another was read.
TEST(Snapshot, RoundTripInAnyModuleOrder) {
    std::string path = path_of("round.zsn");
    snapshot_t *s = snapshot_create(path.c_str(), 1, 2, "C64");
    ASSERT_NE(s, nullptr);
    const uint8_t ram[5] = {1, 2, 3, 250, 255};

    snapshot_module_t *m = snapshot_module_create(s, "MAINCPU", 1, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(snapshot_module_write_dword(m, 0xfffffffe), 0);
    EXPECT_EQ(snapshot_module_write_byte_array(m, ram, sizeof ram), 0);
    EXPECT_EQ(snapshot_module_close(m), 0);

    m = snapshot_module_create(s, "C64MEM", 0, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(snapshot_module_write_string(m, "cartridge.crt"), 0);
    EXPECT_EQ(snapshot_module_write_string(m, nullptr), 0);
    EXPECT_EQ(snapshot_module_write_word(m, 0x0801), 0);
    EXPECT_EQ(snapshot_module_close(m), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    BYTE major = 0, minor = 0;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);

    // The later module first, then the earlier one, then the later again.
    for (int pass = 0; pass < 2; pass++) {
        m = snapshot_module_open(s, "C64MEM", &major, &minor);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, 3);
        // Starts with a string of its own so that the test can see it replaced, first by the text
        // read and then by null for the null string.
        char *text = strdup("old");
        EXPECT_EQ(snapshot_module_read_string(m, &text), 0);
        EXPECT_STREQ(text, "cartridge.crt");
        EXPECT_EQ(snapshot_module_read_string(m, &text), 0);
        EXPECT_EQ(text, nullptr);
        WORD w = 0;
        EXPECT_EQ(snapshot_module_read_word(m, &w), 0);
        EXPECT_EQ(w, 0x0801);
        // The string, the null string and the word have used up the module, so even one more byte
        // must fail.
        BYTE extra;
        EXPECT_EQ(snapshot_module_read_byte(m, &extra), -1) << "read past the module";
        EXPECT_EQ(snapshot_module_close(m), 0);

        if (pass == 0) {
            m = snapshot_module_open(s, "MAINCPU", &major, &minor);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(major, 1);
            EXPECT_EQ(minor, 1);
            DWORD d = 0;
            uint8_t back[5] = {};
            EXPECT_EQ(snapshot_module_read_dword(m, &d), 0);
            EXPECT_EQ(d, 0xfffffffeu);
            EXPECT_EQ(snapshot_module_read_byte_array(m, back, sizeof back), 0);
            EXPECT_EQ(memcmp(back, ram, sizeof ram), 0);
            EXPECT_EQ(snapshot_module_close(m), 0);
        }
    }
    EXPECT_EQ(snapshot_module_open(s, "VIC-II", &major, &minor), nullptr);
    EXPECT_EQ(snapshot_close(s), 0);
}

// The name field holds 16 bytes. Shorter names must match to their end, not just as a prefix, and
// a full field has no zero to stop at, so the comparison has to be bounded by the field.
TEST(Snapshot, ModuleNamesMatchWholeOr16Characters) {
    std::string path = path_of("names.zsn");
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    // The last name has 19 characters and its first 16 equal the third name. Looking up those 16
    // must yield the earlier module, with the byte 2.
    const char *names[] = {"CIA1", "CIA", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQRS"};
    for (int i = 0; i < 4; i++) {
        snapshot_module_t *m = snapshot_module_create(s, names[i], 1, 0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(snapshot_module_write_byte(m, static_cast<BYTE>(i)), 0);
        ASSERT_EQ(snapshot_module_close(m), 0);
    }
    ASSERT_EQ(snapshot_close(s), 0);

    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    struct {
        const char *wanted;
        int found;  // the byte stored in the module found, -1 none
    } cases[] = {
        {"CIA", 1},                  // not "CIA1", which comes first
        {"CIA1", 0},
        {"CIA2", -1},
        {"CI", -1},
        {"ABCDEFGHIJKLMNOP", 2},     // 16 characters, no terminator stored
        {"ABCDEFGHIJKLMNOPQ", -1},   // longer than any stored name
        {"ABCDEFGHIJKLMNO", -1},
    };
    // The snapshot stays open for the whole table, so a lookup that finds nothing must not spoil
    // the next one.
    for (const auto &c : cases) {
        snapshot_module_t *m = snapshot_module_open(s, c.wanted, &major, &minor);
        if (c.found < 0) {
            EXPECT_EQ(m, nullptr) << c.wanted;
            continue;
        }
        ASSERT_NE(m, nullptr) << c.wanted;
        // 0xff is none of the stored bytes 0 to 3, so a read that stored nothing would show.
        BYTE b = 0xff;
        EXPECT_EQ(snapshot_module_read_byte(m, &b), 0);
        EXPECT_EQ(b, c.found) << c.wanted;
        EXPECT_EQ(snapshot_module_close(m), 0);
    }
    EXPECT_EQ(snapshot_close(s), 0);
}

// A read that doesn't fit in the rest of the module fails as a whole: it takes no bytes and must
// not run on into the module that follows.
TEST(Snapshot, ReadsStopAtTheModuleEnd) {
    std::string path = path_of("end.zsn");
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "SHORT", 1, 0);
    const BYTE three[3] = {7, 8, 9};
    ASSERT_EQ(snapshot_module_write_byte_array(m, three, 3), 0);
    ASSERT_EQ(snapshot_module_close(m), 0);
    m = snapshot_module_create(s, "NEXT", 1, 0);
    ASSERT_EQ(snapshot_module_write_dword(m, 0xcafef00d), 0);
    ASSERT_EQ(snapshot_module_close(m), 0);
    // A string whose length word claims more bytes than the module holds.
    m = snapshot_module_create(s, "STR", 1, 0);
    ASSERT_EQ(snapshot_module_write_word(m, 10), 0);
    ASSERT_EQ(snapshot_module_write_byte_array(m, three, 3), 0);
    ASSERT_EQ(snapshot_module_close(m), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    m = snapshot_module_open(s, "SHORT", &major, &minor);
    ASSERT_NE(m, nullptr);
    // The module has 3 bytes and a dword needs 4. The pattern shows that the failed read left the
    // variable alone, and the array read after it that the position did not move.
    DWORD d = 0x55555555;
    EXPECT_EQ(snapshot_module_read_dword(m, &d), -1);
    EXPECT_EQ(d, 0x55555555u);
    BYTE back[3] = {};
    EXPECT_EQ(snapshot_module_read_byte_array(m, back, 3), 0) << "the failed read consumed bytes";
    EXPECT_EQ(back[2], 9);
    BYTE huge[4];
    // Adding SIZE_MAX to a position would wrap round to a small number, so the length has to be
    // compared with the bytes left. A read that got through would also overrun the 4-byte buffer.
    EXPECT_EQ(snapshot_module_read_byte_array(m, huge, SIZE_MAX), -1);
    EXPECT_EQ(snapshot_module_close(m), 0);

    m = snapshot_module_open(s, "STR", &major, &minor);
    ASSERT_NE(m, nullptr);
    char *text = strdup("old");
    // The length word says 10 but only 3 bytes follow. The caller's pointer becomes null, and the
    // position returns to before the length word, as the 10 read next shows.
    EXPECT_EQ(snapshot_module_read_string(m, &text), -1);
    EXPECT_EQ(text, nullptr);
    WORD w = 0;
    EXPECT_EQ(snapshot_module_read_word(m, &w), 0) << "the failed read moved on";
    EXPECT_EQ(w, 10);
    EXPECT_EQ(snapshot_module_close(m), 0);

    // "NEXT" lies before "STR" in the file, so the lookup has to start over after the failed
    // reads.
    m = snapshot_module_open(s, "NEXT", &major, &minor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(snapshot_module_read_dword(m, &d), 0);
    EXPECT_EQ(d, 0xcafef00du);
    EXPECT_EQ(snapshot_module_close(m), 0);
    EXPECT_EQ(snapshot_close(s), 0);
}

// The search steps from module to module by the stored sizes, so a false size could send it
// backwards, round in circles or out of the file. A module whose size is impossible is not found,
// and neither is anything behind it, while modules before it remain usable.
TEST(Snapshot, LyingModuleSizesEndTheSearch) {
    std::string good_path = path_of("good.zsn");
    write_two_modules(good_path);
    const std::string good = testenv_read_file(good_path);
    ASSERT_EQ(good.size(), file_len);
    // The size field follows the 16-byte name and the 2 version bytes, hence offset 18. For "B" it
    // holds 22 + 2 = 24.
    ASSERT_EQ(le32(good, module_b + 18), 24u);

    struct {
        const char *what;
        size_t module;   // whose size field is changed
        uint32_t size;
        bool a_found, b_found;
    } cases[] = {
        {"A zero", module_a, 0, false, false},
        {"A below the header", module_a, 21, false, false},
        {"A beyond the file", module_a, static_cast<uint32_t>(file_len - module_a + 1), false, false},
        {"A wrapping in 32 bits", module_a, 0xffffffffu - static_cast<uint32_t>(module_a) + 2,
         false, false},
        {"A huge", module_a, 0xffffffffu, false, false},
        {"A covering B", module_a, static_cast<uint32_t>(file_len - module_a), true, false},
        {"B zero", module_b, 0, true, false},
        {"B one byte too big", module_b, 25, true, false},
        {"B too big", module_b, 0x80000000u, true, false},
    };
    for (const auto &c : cases) {
        // Each case damages a new copy, so just one size is wrong at a time.
        std::string data = good;
        put_le32(data, c.module + 18, c.size);
        std::string path = path_of("lying.zsn");
        testenv_write_file(path, data);

        BYTE major, minor;
        snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
        ASSERT_NE(s, nullptr) << c.what;
        // Looks for "B" first, since that search has to step over "A" and so depends on both
        // sizes.
        snapshot_module_t *m = snapshot_module_open(s, "B", &major, &minor);
        EXPECT_EQ(m != nullptr, c.b_found) << c.what;
        if (m != nullptr) {
            snapshot_module_close(m);
        }
        m = snapshot_module_open(s, "A", &major, &minor);
        EXPECT_EQ(m != nullptr, c.a_found) << c.what;
        if (m != nullptr) {
            DWORD d;
            EXPECT_EQ(snapshot_module_read_dword(m, &d), 0) << c.what;
            EXPECT_EQ(d, 0x11223344u) << c.what;
            snapshot_module_close(m);
        }
        EXPECT_EQ(snapshot_close(s), 0);
    }
}

// Cuts the good file at and just before its boundaries. A complete header is enough to open a
// snapshot, even with no modules, while a module counts only if its header and all its data are
// there: at 62 bytes "A" lacks one byte and is not found, at 63 it is.
TEST(Snapshot, TruncatedFiles) {
    std::string good_path = path_of("good.zsn");
    write_two_modules(good_path);
    const std::string good = testenv_read_file(good_path);

    struct {
        size_t length;
        bool opens, a_found, b_found;
    } cases[] = {
        {0, false, false, false},
        {10, false, false, false},
        {19, false, false, false},         // magic only
        {36, false, false, false},         // machine name cut
        {37, true, false, false},          // header only
        {module_a + 21, true, false, false},
        {module_a + 25, true, false, false},  // A's data cut
        {module_b, true, true, false},
        {module_b + 23, true, true, false},   // B's data cut
        {file_len, true, true, true},
    };
    for (const auto &c : cases) {
        std::string path = path_of("cut.zsn");
        testenv_write_file(path, good.substr(0, c.length));
        BYTE major, minor;
        snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
        EXPECT_EQ(s != nullptr, c.opens) << c.length;
        if (s == nullptr) {
            continue;
        }
        snapshot_module_t *m = snapshot_module_open(s, "A", &major, &minor);
        EXPECT_EQ(m != nullptr, c.a_found) << c.length;
        if (m != nullptr) {
            snapshot_module_close(m);
        }
        m = snapshot_module_open(s, "B", &major, &minor);
        EXPECT_EQ(m != nullptr, c.b_found) << c.length;
        if (m != nullptr) {
            WORD w;
            EXPECT_EQ(snapshot_module_read_word(m, &w), 0);
            EXPECT_EQ(w, 0xbeef);
            snapshot_module_close(m);
        }
        EXPECT_EQ(snapshot_close(s), 0);
    }
}

// Covers the three parts of the header: magic, version and machine name.
TEST(Snapshot, HeaderChecks) {
    std::string log_path = capture_log();
    std::string good_path = path_of("good.zsn");
    write_two_modules(good_path);
    const std::string good = testenv_read_file(good_path);
    BYTE major = 0, minor = 0;

    std::string bad_magic = good;
    // Index 18 is the last of the 19 magic bytes, so the comparison has to cover the full length.
    bad_magic[18] = 0;
    testenv_write_file(path_of("magic.zsn"), bad_magic);
    EXPECT_EQ(snapshot_open(path_of("magic.zsn").c_str(), &major, &minor, "C64"), nullptr);
    // This has to come before the next attempts, since a wrong machine type does write to the log.
    // It also relies on the good file having been written without a message.
    EXPECT_EQ(testenv_read_file(log_path), "") << "a wrong magic is silent";

    EXPECT_EQ(snapshot_open(path_of("missing.zsn").c_str(), &major, &minor, "C64"), nullptr);

    // The machine name must match exactly: a prefix, another name and another letter case are
    // refused.
    for (const char *other : {"C6", "C128", "c64"}) {
        EXPECT_EQ(snapshot_open(good_path.c_str(), &major, &minor, other), nullptr) << other;
    }
    EXPECT_NE(testenv_read_file(log_path).find("SNAPSHOT: Wrong machine type."),
              std::string::npos);

    // A machine name of 16 characters fills its field without a terminator.
    const char *long_name = "SIXTEEN-CHARS-XY";
    snapshot_t *s = snapshot_create(path_of("long.zsn").c_str(), 4, 9, long_name);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(snapshot_close(s), 0);
    // With no modules the file is the header alone: 19 + 2 + 16 = 37 bytes.
    EXPECT_EQ(testenv_read_file(path_of("long.zsn")).size(), 37u);
    s = snapshot_open(path_of("long.zsn").c_str(), &major, &minor, long_name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 9);
    EXPECT_EQ(snapshot_close(s), 0);
}

// Provokes a write error with a limit on file size. What is left would be half a snapshot, so
// closing must report the failure and remove the file.
TEST(Snapshot, FailedWriteRemovesTheFile) {
    std::string path = path_of("full.zsn");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default going over the limit raises SIGXFSZ and ends the process; with the signal ignored
    // the write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // 200 bytes leave room for both headers, 37 + 22 = 59, but not for the 65536 bytes of data.
    // Only the soft limit is lowered, so the process may raise it again.
    limit.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_create(s, "C64MEM", 1, 0);
    ASSERT_NE(m, nullptr);
    static BYTE ram[65536];
    // The results of these two calls are left open, since the error may surface at any of these
    // steps. What counts is that snapshot_close() still reports it.
    snapshot_module_write_byte_array(m, ram, sizeof ram);
    snapshot_module_close(m);
    EXPECT_EQ(snapshot_close(s), -1);
    // The limit holds for the whole process, so it is lifted before other files are written.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_FALSE(exists(path));

    EXPECT_EQ(snapshot_create((testenv_dir() + "/no/such/dir.zsn").c_str(), 1, 0, "C64"), nullptr);
}

// A snapshot opened for reading takes neither new modules nor writes into existing ones. The final
// size check shows that the refused calls added nothing to the file.
TEST(Snapshot, WrongModesAreRefused) {
    std::string path = path_of("modes.zsn");
    write_two_modules(path);
    BYTE major, minor;
    snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(snapshot_module_create(s, "X", 1, 0), nullptr);
    snapshot_module_t *m = snapshot_module_open(s, "A", &major, &minor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(snapshot_module_write_byte(m, 1), -1);
    EXPECT_EQ(snapshot_module_close(m), 0);
    EXPECT_EQ(snapshot_close(s), 0);
    EXPECT_EQ(testenv_read_file(path).size(), file_len);
}

// Opening takes a compressed file as it is, with no separate step by the caller. Looking up "B"
// also shows that moving between modules works on the unpacked data. The test needs the gzip
// program on the path.
TEST(Snapshot, GzipCompressedSnapshotOpens) {
    std::string path = path_of("packed.zsn");
    write_two_modules(path);
    // The single quotes keep blanks in the directory name from splitting the arguments.
    std::string cmd = "gzip -c '" + path + "' > '" + path + ".gz'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    BYTE major, minor;
    snapshot_t *s = snapshot_open((path + ".gz").c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    snapshot_module_t *m = snapshot_module_open(s, "B", &major, &minor);
    ASSERT_NE(m, nullptr);
    WORD w = 0;
    EXPECT_EQ(snapshot_module_read_word(m, &w), 0);
    EXPECT_EQ(w, 0xbeef);
    EXPECT_EQ(snapshot_module_close(m), 0);
    EXPECT_EQ(snapshot_close(s), 0);
}

}  // namespace
