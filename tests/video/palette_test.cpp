/*
 * Exercises the loading, saving, editing and copying of colour palettes through real files on
 * disk. The fixture sends the log to a file in a test directory, brings up the resource and system
 * file code, and fills a 16-entry palette with marker colours. Tests write palette files into the
 * C64 directory, load them by bare name along the search path, and then compare the entries and
 * the logged text. A load that fails must leave the markers as they were. The last test works
 * without the fixture: it loads the built default palette and judges its brightness and hues by
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"
#include "support/testenv.h"
#include "video/palette.h"

namespace {

// The position is the colour index, so entry 3 is "Cyan". Loading and copying are expected to
// change colours but keep these names.
constexpr const char *vicii_names[16] = {
    "Black", "White",     "Red",       "Cyan",        "Purple",      "Green",
    "Blue",  "Yellow",    "Orange",    "Brown",       "Light Red",   "Dark Gray",
    "Medium Gray", "Light Green", "Light Blue", "Light Gray"};

// Files in <home>/C64 are found along the factory search path "$$".
class PaletteTest : public testing::Test {
protected:
    void SetUp() override {
        home = testenv_dir();
        sysdir = testenv_make_dir("C64");
        log_path = home + "/log.txt";
        FILE *f = fopen(log_path.c_str(), "w");
        // Without buffering, text logged by a call is in the file as soon as the call returns, so
        // log() can read it back while the stream is still open.
        setvbuf(f, nullptr, _IONBF, 0);
        log_set_file(f);
        // A failed ASSERT leaves SetUp at once. TearDown still runs then, with palette at its
        // initial nullptr, which palette_free has to accept.
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        palette = palette_create(16, vicii_names);
        // Marker colours: a failed load must leave them in place.
        for (int i = 0; i < 16; i++) {
            palette_set_entry(palette, i, 0x11, 0x22, 0x33, 4);
        }
    }

    // The modules are reset in the reverse of the order in which SetUp brought them up, with the
    // log last.
    void TearDown() override {
        palette_free(palette);
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    void write_sysfile(const std::string &name, const std::string &text) {
        testenv_write_file(sysdir + "/" + name, text);
    }

    // Reads the whole file again at each call. To look at the output of a single call, take the
    // size before it and cut the text there.
    std::string log() const { return testenv_read_file(log_path); }

    // The ASSERTs return from this helper only, at the first entry that differs; the calling test
    // goes on.
    void expect_untouched() const {
        for (int i = 0; i < 16; i++) {
            const palette_entry_t &e = palette->entries[i];
            ASSERT_EQ(e.red, 0x11) << i;
            ASSERT_EQ(e.green, 0x22) << i;
            ASSERT_EQ(e.blue, 0x33) << i;
            ASSERT_EQ(e.dither, 4) << i;
        }
    }

    // n colour lines "i*10 i*10+1 i*10+2 i%16".
    static std::string colour_lines(int n) {
        std::string text;
        for (int i = 0; i < n; i++) {
            char line[32];
            snprintf(line, sizeof line, "%02X %02X %02X %X\n", i * 10, i * 10 + 1, i * 10 + 2, i % 16);
            text += line;
        }
        return text;
    }

    std::string home, sysdir, log_path;
    palette_t *palette = nullptr;
};

TEST_F(PaletteTest, LoadsColourLinesBetweenCommentsBlankLinesAndSpaces) {
    std::string text = "# header\n\n";
    // For i = 10 the numbers are "f5", "0a", "A0" and "a", that is 245, 10, 160 and 10. Green has
    // a leading zero while red, blue and dither have none, so one-digit and two-digit forms both
    // occur.
    for (int i = 0; i < 16; i++) {
        char line[64];
        // Leading and trailing spaces, tabs between the numbers, lower case,
        // CR LF line ends, an interleaved comment.
        snprintf(line, sizeof line, "  %x\t%02x %X  %x \t\r\n# c\r\n\n", 255 - i, i, i * 16, i);
        text += line;
    }
    write_sysfile("mine.zpl", text);
    ASSERT_EQ(palette_load("mine.zpl", palette), 0);
    for (int i = 0; i < 16; i++) {
        const palette_entry_t &e = palette->entries[i];
        EXPECT_EQ(e.red, 255 - i);
        EXPECT_EQ(e.green, i);
        EXPECT_EQ(e.blue, i * 16);
        EXPECT_EQ(e.dither, i);
        EXPECT_STREQ(e.name, vicii_names[i]);  // names stay
    }
    EXPECT_NE(log().find("Loading palette `" + sysdir + "/mine.zpl'."), std::string::npos);
}

// Loading is all or nothing: whichever line is wrong, the call returns -1, logs the reason and
// changes no entry, even when good colour lines came before the bad one.
TEST_F(PaletteTest, BadFilesFailWholeWithTheirMessage) {
    const std::string long_tail(1100, 'x');
    const std::string long_blanks(1100, ' ');
    struct bad_case {
        std::string text;
        std::string message;
    };
    // The line number in a message counts comments and blank lines too: after "# one", a blank
    // line and two colours, the bad line is number 5. Components end at FF and the dither at F, so
    // 100 and a dither of 10 (16) are invalid values, as is -1. "0x1" stops being a number at the
    // x. The explicit length 13 keeps the embedded NUL, which a plain literal would be cut at.
    const std::vector<bad_case> cases = {
        {"", "Error: Could not read from palette file `bad.zpl'."},
        {"# one\n\n" + colour_lines(2) + "01 02 03\n" + colour_lines(13),
         "Error: bad.zpl, 5: number expected."},
        {colour_lines(3) + "01 02 03 10\n" + colour_lines(12), "Error: bad.zpl, 4: invalid value."},
        {"100 02 03 4\n" + colour_lines(15), "Error: bad.zpl, 1: invalid value."},
        {"01 -1 03 4\n" + colour_lines(15), "Error: bad.zpl, 1: invalid value."},
        {"01 02 FFFFFFFFFFFFFFFFFFFFFFFF 4\n" + colour_lines(15),
         "Error: bad.zpl, 1: invalid value."},
        {colour_lines(1) + "01 02 03 04 05\n" + colour_lines(14),
         "Error: bad.zpl, 2: garbage at end of line."},
        {colour_lines(1) + "01 02 03 04x\n" + colour_lines(14),
         "Error: bad.zpl, 2: garbage at end of line."},
        {"01,02,03,04\n" + colour_lines(15), "Error: bad.zpl, 1: number expected."},
        {"0x1 02 03 04\n" + colour_lines(15), "Error: bad.zpl, 1: number expected."},
        {"red 02 03 04\n" + colour_lines(15), "Error: bad.zpl, 1: number expected."},
        {std::string("01 02\0 03 04\n", 13) + colour_lines(15), "Error: bad.zpl, 1: number expected."},
        {colour_lines(16) + "01 02 03 04\n", "Error: bad.zpl: too many entries."},
        {colour_lines(16) + "garbage\n", "Error: bad.zpl: too many entries."},
        {colour_lines(15) + "# the last one is missing\n", "Error: bad.zpl: too few entries."},
        {"\n", "Error: bad.zpl: too few entries."},
        // Over-long lines count once: the cut part is not read as a further line.
        {"#" + long_tail + "\n" + colour_lines(2) + "01 02 03\n" + colour_lines(13),
         "Error: bad.zpl, 4: number expected."},
        {colour_lines(2) + "01 02 03 04" + long_blanks + "05\n" + colour_lines(13),
         "Error: bad.zpl, 3: garbage at end of line."},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        write_sysfile("bad.zpl", cases[i].text);
        // Several cases expect the same message, so a search of the whole log could find the one
        // left by an earlier case. Only the text added after this size is searched.
        size_t before = log().size();
        EXPECT_EQ(palette_load("bad.zpl", palette), -1);
        std::string added = log().substr(before);
        EXPECT_NE(added.find(cases[i].message), std::string::npos) << added;
        expect_untouched();
    }
}

TEST_F(PaletteTest, OverLongLinesAreReadAsOneLine) {
    // A long comment, and a colour line padded with blanks beyond the line
    // length, are each one line of the file.
    std::string text = "#" + std::string(3000, 'c') + "\n" + colour_lines(15) + "AA BB CC D" +
                       std::string(2000, ' ') + "\n";
    write_sysfile("long.zpl", text);
    ASSERT_EQ(palette_load("long.zpl", palette), 0);
    // Entry 14 holds 14 * 10 = 140, so the long comment used up no entry and shifted none.
    EXPECT_EQ(palette->entries[14].red, 140);
    EXPECT_EQ(palette->entries[15].red, 0xaa);
    EXPECT_EQ(palette->entries[15].blue, 0xcc);
    EXPECT_EQ(palette->entries[15].dither, 0xd);
}

TEST_F(PaletteTest, FindsTheNameWithExtensionAlongTheSearchPath) {
    // A name that is not found gives -1 like a bad file does, but without an "Error" line, so a
    // caller that wants a message has to supply it.
    EXPECT_EQ(palette_load("nothere", palette), -1);
    EXPECT_EQ(log().find("Error"), std::string::npos);  // no message for a missing file
    expect_untouched();

    write_sysfile("mine.zpl", colour_lines(16));
    ASSERT_EQ(palette_load("mine", palette), 0);
    EXPECT_EQ(palette->entries[1].red, 10);

    // The bare name comes first when both exist.
    std::string other = colour_lines(16);
    // Turns the first line "00 01 02 0" into "F0 01 02 0". Red of entry 0 then tells the two files
    // apart: 0 from mine.zpl, 0xf0 from mine.
    other[0] = 'F';
    write_sysfile("mine", other);
    ASSERT_EQ(palette_load("mine", palette), 0);
    EXPECT_EQ(palette->entries[0].red, 0xf0);
}

TEST_F(PaletteTest, SaveWritesTheFileFormatAndLoadsBack) {
    // The null name must come out as an empty comment, "# ", and not stop the save.
    const char *names[2] = {"Black", nullptr};
    palette_t *small = palette_create(2, names);
    ASSERT_EQ(palette_set_entry(small, 0, 0x01, 0xab, 0xff, 0xf), 0);
    ASSERT_EQ(palette_set_entry(small, 1, 0, 0, 0, 0), 0);
    std::string path = home + "/two.zpl";
    ASSERT_EQ(palette_save(path.c_str(), small), 0);
    EXPECT_EQ(testenv_read_file(path),
              "#\n# ZEKO Palette file\n#\n# Syntax:\n# Red Green Blue Dither\n#\n\n"
              "# Black\n01 AB FF F\n\n# \n00 00 00 0\n\n");
    palette_free(small);

    // The ramps differ per component and reach both ends of their ranges: red runs from 0 to 15 *
    // 17 = 255 and dither from 15 down to 0, so swapped columns would show.
    for (int i = 0; i < 16; i++) {
        palette_set_entry(palette, i, static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i),
                          static_cast<uint8_t>(i), static_cast<uint8_t>(15 - i));
    }
    // Saving takes a full path, while loading searches by name. The file goes into the system
    // directory so that "saved" finds it once the extension is added.
    std::string full = sysdir + "/saved.zpl";
    ASSERT_EQ(palette_save(full.c_str(), palette), 0);
    palette_t *back = palette_create(16, nullptr);
    ASSERT_EQ(palette_load("saved", back), 0);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(back->entries[i].red, i * 17);
        EXPECT_EQ(back->entries[i].green, 255 - i);
        EXPECT_EQ(back->entries[i].blue, i);
        EXPECT_EQ(back->entries[i].dither, 15 - i);
    }
    palette_free(back);
}

TEST_F(PaletteTest, SaveReportsFilesThatCannotBeWritten) {
    EXPECT_EQ(palette_save((home + "/no/such/dir/x.zpl").c_str(), palette), -1);
    // The device accepts the open and refuses every byte.
    if (FILE *probe = fopen("/dev/full", "wb")) {
        fclose(probe);
        // Output may sit in the stdio buffer, so the refusal can first appear at the flush or
        // close. The save has to report an error from there as well.
        EXPECT_EQ(palette_save("/dev/full", palette), -1);
    }
}

TEST_F(PaletteTest, EntriesAndCopiesStayWithinThePalette) {
    EXPECT_EQ(palette_create(-1, nullptr), nullptr);
    // Zero entries is a valid size and gives a real object, unlike -1. Index 0 is already out of
    // range in it.
    palette_t *empty = palette_create(0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(palette_set_entry(empty, 0, 1, 2, 3, 4), -1);

    EXPECT_EQ(palette_set_entry(nullptr, 0, 1, 2, 3, 4), -1);
    EXPECT_EQ(palette_set_entry(palette, -1, 1, 2, 3, 4), -1);
    EXPECT_EQ(palette_set_entry(palette, 16, 1, 2, 3, 4), -1);
    // A dither above 15 could not be written back in one digit.
    EXPECT_EQ(palette_set_entry(palette, 0, 1, 2, 3, 16), -1);
    expect_untouched();
    // The highest index and the highest dither are still accepted. This comes after
    // expect_untouched because it overwrites a marker.
    EXPECT_EQ(palette_set_entry(palette, 15, 1, 2, 3, 15), 0);

    EXPECT_EQ(palette_copy(palette, empty), -1);
    EXPECT_NE(log().find("Error: Number of entries of src and dest palette do not match."),
              std::string::npos);
    // The destination comes first in palette_copy. Colours and dither are taken over, but names
    // belong to each palette: entry 3 stays "Cyan" although the source has no name there.
    palette_t *src = palette_create(16, nullptr);
    palette_set_entry(src, 3, 9, 8, 7, 6);
    ASSERT_EQ(palette_copy(palette, src), 0);
    EXPECT_EQ(palette->entries[3].red, 9);
    EXPECT_EQ(palette->entries[3].dither, 6);
    EXPECT_STREQ(palette->entries[3].name, "Cyan");
    EXPECT_EQ(src->entries[3].name, nullptr);
    palette_free(src);
    palette_free(empty);
    palette_free(nullptr);
}

// The factory file, found next to the built program along "$$".
TEST(PaletteDefaultFile, LoadsSixteenColoursOfTheChipsLuminanceLevels) {
    // The search path starts from the boot path, so pointing it at the build directory makes
    // "default" resolve to the built C64/default.zpl. It is set back to nullptr at the end of the
    // test.
    sysdep_set_boot_path_for_tests(ZEKO_BINARY_DIR);
    ASSERT_EQ(resources_init("C64"), 0);
    ASSERT_EQ(sysfile_init("C64"), 0);
    ASSERT_EQ(sysfile_init_resources(), 0);
    ASSERT_EQ(resources_set_defaults(), 0);

    palette_t *p = palette_create(16, vicii_names);
    ASSERT_EQ(palette_load("default", p), 0);
    EXPECT_EQ(testenv_read_file(std::string(ZEKO_BINARY_DIR) + "/C64/default.zpl"),
              testenv_read_file(std::string(ZEKO_SOURCE_DIR) + "/data/C64/default.zpl"));

    // Luminance level (of 32) of each colour; colours of one level must come
    // out equally bright, and brighter levels brighter.
    constexpr int level[16] = {0, 32, 10, 20, 12, 16, 8, 24, 12, 8, 16, 10, 15, 24, 15, 20};
    double luma[16];
    for (int i = 0; i < 16; i++) {
        const palette_entry_t &e = p->entries[i];
        // The weights add up to 1, so a grey of value v gives v / 255. That makes luma directly
        // comparable with level / 32: level 20 should come out near 0.625.
        luma[i] = (0.299 * e.red + 0.587 * e.green + 0.114 * e.blue) / 255.0;
    }
    EXPECT_EQ(p->entries[0].red + p->entries[0].green + p->entries[0].blue, 0);
    // The bitwise AND is 255 only if the three components are all 255.
    EXPECT_EQ(p->entries[1].red & p->entries[1].green & p->entries[1].blue, 255);
    for (int grey : {11, 12, 15}) {
        EXPECT_EQ(p->entries[grey].red, p->entries[grey].green) << grey;
        EXPECT_EQ(p->entries[grey].red, p->entries[grey].blue) << grey;
        EXPECT_NEAR(luma[grey], level[grey] / 32.0, 0.01) << grey;
    }
    // Levels that differ by 1 or 2, such as 15 and 16 or 10 and 12, are left unchecked. From a
    // difference of 3 on, as with 12 and 15, the higher level must be strictly brighter.
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 16; j++) {
            if (level[i] == level[j]) {
                EXPECT_NEAR(luma[i], luma[j], 0.06) << i << " " << j;
            } else if (level[i] > level[j] + 2) {
                EXPECT_GT(luma[i], luma[j]) << i << " " << j;
            }
        }
    }
    // Hue pairs: red and light red, green and light green, blue and light
    // blue share their chroma.
    for (auto [dark, light] : {std::pair{2, 10}, std::pair{5, 13}, std::pair{6, 14}}) {
        const palette_entry_t &a = p->entries[dark];
        const palette_entry_t &b = p->entries[light];
        // Adding one amount to red, green and blue changes brightness but not the differences
        // between them. The three steps from dark to light therefore have to agree, with 2 allowed
        // for rounding.
        EXPECT_NEAR(b.red - a.red, b.green - a.green, 2) << dark;
        EXPECT_NEAR(b.red - a.red, b.blue - a.blue, 2) << dark;
    }
    palette_free(p);
    sysfile_reset_for_tests();
    resources_reset_for_tests();
    sysdep_set_boot_path_for_tests(nullptr);
}

}  // namespace
