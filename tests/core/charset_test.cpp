/*
 * Checks the character conversions between ASCII and PETSCII, one code at a time and over whole
 * strings. Tables of input and expected codes pin the single-character functions in each
 * direction, and a loop then chains the two to show which characters survive. String conversion
 * rewrites the caller's buffer in place, so the tests compare the same string afterwards. The last
 * test redirects the log to a temporary file to read back what an unknown mode reports.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/charset.h"
#include "core/log.h"
#include "core/log_internal.h"

TEST(Charset, AsciiToPetscii)
{
    std::string hello = "Hello";
    charset_convert_string(hello.data(), CHARSET_ASCII_TO_PETSCII);
    EXPECT_EQ(hello, "\xc8\x45\x4c\x4c\x4f");  // 200 69 76 76 79

    struct Case {
        int ascii, petscii;
    } cases[] = {
        {'a', 65}, {'z', 90}, {'A', 193}, {'Z', 218}, {'[', 123}, {'`', 64}, {'~', 94},
        {'@', 64}, {'0', '0'}, {' ', ' '}, {13, 13}, {127, 127}, {200, 200},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(charset_ascii_to_petscii_char(static_cast<uint8_t>(c.ascii)), c.petscii)
            << c.ascii;
    }
}

TEST(Charset, PetsciiToAsciiInBothModes)
{
    struct Case {
        // With controls kept, codes 1 to 31 in the table come out 64 higher: 13 gives 77, 'M'.
        // Code 0 is '.' either way.
        int petscii, plain, keep;  // results without and with control codes kept
    } cases[] = {
        {193, 'A', 'A'}, {218, 'Z', 'Z'}, {65, 'a', 'a'}, {90, 'z', 'z'},
        {13, 10, 'M'},   {10, 10, 'J'},   {64, '@', '@'}, {96, 96, 96},
        {160, ' ', ' '}, {224, ' ', ' '}, {1, '.', 'A'},  {31, '.', '_'},
        {0, '.', '.'},   {130, '.', '.'}, {92, '|', '|'}, {127, '_', '_'},
        {32, ' ', ' '},  {'0', '0', '0'}, {63, '?', '?'}, {192, '@', '@'},
        {223, '_', '_'}, {255, '.', '.'}, {161, '.', '.'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.petscii);
        auto code = static_cast<uint8_t>(c.petscii);
        EXPECT_EQ(charset_petscii_to_ascii_char(code, 0), c.plain);
        EXPECT_EQ(charset_petscii_to_ascii_char(code, 1), c.keep);
    }

    std::string text = "\xc8\x45\x4c\x4c\x4f\x0d";
    std::string kept = text;
    charset_convert_string(text.data(), CHARSET_PETSCII_TO_ASCII);
    charset_convert_string(kept.data(), CHARSET_PETSCII_TO_ASCII_KEEP_CONTROLS);
    EXPECT_EQ(text, "Hello\n");
    EXPECT_EQ(kept, "HelloM");
}

TEST(Charset, PrintableAsciiSurvivesTheRoundTrip)
{
    // Stops before 127, which maps to itself and then comes back as '_'.
    for (int c = 32; c < 127; c++) {
        if (c == '`') {
            continue;  // PETSCII has no grave accent: it comes back as '@'
        }
        uint8_t p = charset_ascii_to_petscii_char(static_cast<uint8_t>(c));
        EXPECT_EQ(charset_petscii_to_ascii_char(p, 0), c) << c;
        EXPECT_EQ(charset_petscii_to_ascii_char(p, 1), c) << c;
    }
    EXPECT_EQ(charset_petscii_to_ascii_char(charset_ascii_to_petscii_char('`'), 0), '@');
}

TEST(Charset, UnknownModeLogsAndLeavesTheText)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    log_set_file(f);
    std::string text = "Abc";
    // The buffer pointer is returned even when the mode is rejected.
    EXPECT_EQ(charset_convert_string(text.data(), 3), text.data());
    EXPECT_EQ(charset_convert_string(text.data(), -1), text.data());
    EXPECT_EQ(text, "Abc");

    fflush(f);
    // The same stream was just written, so it must be repositioned before reading.
    rewind(f);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "Error: Unkown conversion rule.\nError: Unkown conversion rule.\n");
    log_reset_for_tests();
}
