/*
 * Exercises the allocation, string, number, formatting, buffer and file helpers of core/util.h
 * against fixed expected results. Table tests run one loop over rows of input and outcome. Strings
 * that the helpers hand out are malloc'ed and belong to the test, which wraps them in heap_str or
 * frees them by hand. The file tests build their names under the test environment's directory, and
 * the calls that end the program run in the child process of a death test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/util.h"
#include "support/testenv.h"

#ifdef __SANITIZE_ADDRESS__
// Let impossible allocations fail with null, as without the sanitizer.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime reads its options from this hook at startup. Without the option it
    // would stop the program itself on a huge request, and the death test would see neither the
    // message nor exit code 255.
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Owns a malloc'ed string for the length of a test.
struct heap_str {
    char *p;
    explicit heap_str(char *s) : p(s) {}
    ~heap_str() { free(p); }
    // A copy would free the same block a second time.
    heap_str(const heap_str &) = delete;
    heap_str &operator=(const heap_str &) = delete;
    // Returns a copy that outlives the block, so it can be called on a temporary heap_str. A null
    // pointer becomes a visible mismatch instead of a crash in std::string.
    std::string str() const { return p != nullptr ? std::string(p) : std::string("(null)"); }
};

std::string file_in_testenv(const char *name)
{
    return testenv_dir() + "/" + name;
}

}  // namespace

// --- Allocation --------------------------------------------------------------

TEST(UtilAlloc, BlocksAreUsableAndKeepTheirContent)
{
    auto *z = static_cast<unsigned char *>(xcalloc(100, 3));
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(z[i], 0) << i;
    }
    auto *p = static_cast<char *>(xmalloc(4));
    memcpy(p, "abc", 4);
    // Growing from 4 to 100000 bytes will probably move the block, so the text has to be carried
    // over.
    p = static_cast<char *>(xrealloc(p, 100000));
    EXPECT_STREQ(p, "abc");
    char *s = stralloc("text");
    EXPECT_STREQ(s, "text");
    EXPECT_NE(s, p);
    free(s);
    free(p);
    free(z);
}

// Each call runs in a child process, so neither its exit nor the log redirected there reaches this
// process or the tests that follow.
TEST(UtilAllocDeathTest, ExhaustionAndNullTextEndTheProgram)
{
    // The message goes to the default log: point it at standard error.
    struct Case {
        const char *what;
        void (*call)();
        // A regular expression matched against the child's standard error; [0-9]+ leaves the byte
        // count open, as it depends on the width of size_t. In the xcalloc row the product of
        // SIZE_MAX / 4 and 8 doesn't fit in size_t, so it must be caught and not wrap to a smaller
        // request.
        const char *message;
    } cases[] = {
        {"xmalloc", [] { (void)xmalloc(SIZE_MAX / 2); },
         "Error: xmalloc - virtual memory exhausted: cannot allocate [0-9]+ bytes\\."},
        {"xcalloc", [] { (void)xcalloc(SIZE_MAX / 4, 8); },
         "Error: xcalloc - virtual memory exhausted: cannot allocate [0-9]+x8 bytes\\."},
        {"xrealloc", [] { (void)xrealloc(nullptr, SIZE_MAX / 2); },
         "Error: xrealloc - virtual memory exhausted: cannot allocate [0-9]+ bytes\\."},
        {"stralloc", [] { (void)stralloc(nullptr); },
         "Error: stralloc\\(\\) called with NULL pointer\\."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                log_set_file(stderr);
                c.call();
            },
            testing::ExitedWithCode(255), c.message);
    }
}

// --- Strings -----------------------------------------------------------------

namespace {

// util_concat takes its texts as separate arguments, so their number has to be fixed at compile
// time. The pack expands to texts[0].c_str(), texts[1].c_str() and so on, and the vector must hold
// at least that many strings.
template <size_t... I>
char *concat_many(const std::vector<std::string> &texts, std::index_sequence<I...>)
{
    return util_concat(texts[I].c_str()..., static_cast<const char *>(nullptr));
}

}  // namespace

TEST(UtilConcat, JoinsTextsUpToTheLimit)
{
    // The terminator comes first here. The result must still be an allocated empty string, since a
    // null would read as "(null)".
    heap_str none(util_concat(nullptr));
    EXPECT_EQ(none.str(), "");
    heap_str three(util_concat("ab", "", "cde", nullptr));
    EXPECT_EQ(three.str(), "abcde");

    // 130 texts: only the first 128 are taken.
    std::vector<std::string> texts;
    std::string expected;
    for (int i = 0; i < 130; i++) {
        texts.push_back(std::to_string(i % 10));
        if (i < 128) {
            expected += texts.back();
        }
    }
    heap_str many(concat_many(texts, std::make_index_sequence<130>()));
    EXPECT_EQ(many.str(), expected);
}

TEST(UtilStringSet, ReplacesFreesAndSurvivesAliasing)
{
    char *s = nullptr;
    util_string_set(&s, "first");
    EXPECT_STREQ(s, "first");
    util_string_set(&s, "a much longer second value");
    EXPECT_STREQ(s, "a much longer second value");

    // The new text must be duplicated before the old block is freed, otherwise the copy would read
    // freed memory.
    util_string_set(&s, s);  // its own pointer, as a settings round trip does
    EXPECT_STREQ(s, "a much longer second value");
    // "a much " is 7 characters long, so the new text starts at "longer", inside the block that is
    // about to go.
    util_string_set(&s, s + 7);  // a pointer into the old text
    EXPECT_STREQ(s, "longer second value");

    // Null clears the string and leaves a null pointer, while "" gives an allocated empty string,
    // so the two can be told apart.
    util_string_set(&s, nullptr);
    EXPECT_EQ(s, nullptr);
    util_string_set(&s, "");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

// Digits are read up to the first character that isn't a digit of the base: "1012" in base 2 gives
// 101, that is 5, and stops at offset 3. An out-of-range number fails with the nearest limit as
// value and the end after its last digit, so "-99999999999999999999x" stops at 21, the sign and 20
// digits. The limits in the table assume a long of 64 bits.
TEST(UtilStringToLong, ParsesDigitsOfTheBase)
{
    struct Case {
        const char *text;
        int base;
        int rc;
        long value;
        int end;  // offset of the end pointer
    } cases[] = {
        {"123", 10, 0, 123, 3},
        {"-42xyz", 10, 0, -42, 3},
        {"+7 ", 10, 0, 7, 2},
        {"ff", 16, 0, 255, 2},
        {"FfG", 16, 0, 255, 2},
        {"1012", 2, 0, 5, 3},
        {"zZ", 36, 0, 36 * 35 + 35, 2},
        {"0x10", 16, 0, 0, 1},  // no prefix handling
        {"", 10, -1, 0, 0},
        {"-", 10, -1, 0, 0},
        {" 5", 10, -1, 0, 0},
        {"9", 8, -1, 0, 0},
        {"9223372036854775807", 10, 0, LONG_MAX, 19},
        {"-9223372036854775808", 10, 0, LONG_MIN, 20},
        {"9223372036854775808", 10, -1, LONG_MAX, 19},
        {"-99999999999999999999x", 10, -1, LONG_MIN, 21},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        long value = 0;
        EXPECT_EQ(util_string_to_long(c.text, &end, c.base, &value), c.rc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
    long v = 0;
    EXPECT_EQ(util_string_to_long("1", nullptr, 1, &v), -1);
    EXPECT_EQ(util_string_to_long("1", nullptr, 37, &v), -1);
}

// Matches are taken from left to right and don't overlap: in "aaa" the first "aa" becomes "b" and
// the lone "a" stays. An empty search text matches nothing.
TEST(UtilSubst, ReplacesEveryOccurrence)
{
    struct Case {
        const char *text, *search, *replacement, *expected;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "b", "bbb", "abbbc"},  // the replacement is not searched again
        {"abc", "x", "y", "abc"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
        {"keep", "", "x", "keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.search);
        heap_str r(util_subst(c.text, c.search, c.replacement));
        EXPECT_EQ(r.str(), c.expected);
    }
}

TEST(UtilRemoveSpaces, TrimsBlanksOnly)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  ab  ", "ab"}, {"a b", "a b"}, {"   ", ""}, {"", ""}, {"\tx\t", "\tx\t"}, {" x", "x"},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        util_remove_spaces(buf.data());
        // Compared as a C string: the helper shortens the text in place, but buf.size() stays at
        // the old length, 6 for "  ab  ".
        EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
    }
}

TEST(UtilAddExtension, AppendsUnlessAlreadyThere)
{
    struct Case {
        const char *name, *ext, *out;
    } cases[] = {
        {"game", "d64", "game.d64"},
        {"game.d64", "d64", "game.d64"},
        {"GAME.D64", "d64", "GAME.D64"},
        {"game.t64", "d64", "game.t64.d64"},
        {".d64", "d64", ".d64.d64"},  // not longer than extension plus one
        {"food64", "d64", "food64"},  // the dot is not checked
        {"", "d64", ".d64"},
    };
    for (const auto &c : cases) {
        // The helper may need a bigger block, so it takes the address of a heap pointer.
        // Afterwards only the pointer then in name may be freed.
        char *name = stralloc(c.name);
        util_add_extension(&name, c.ext);
        EXPECT_STREQ(name, c.out) << c.name;
        free(name);
    }
}

TEST(UtilFnameSplit, SplitsAtTheLastSeparator)
{
    struct Case {
        const char *path;
        const char *dir;  // null: no directory
        const char *file;
    } cases[] = {
        {"/home/user/disk.d64", "/home/user", "disk.d64"},
        {"C:\\EMU\\GAMES/disk.d64", "C:\\EMU\\GAMES", "disk.d64"},
        {"a/b\\c", "a/b", "c"},
        {"disk.d64", nullptr, "disk.d64"},
        {"/disk", "", "disk"},
        {"dir/", "dir", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A junk value that isn't null shows that the helper stores the null itself; starting from
        // null, a row without a directory would pass even if dir were never written.
        char *dir = reinterpret_cast<char *>(1);
        char *file = nullptr;
        util_fname_split(c.path, &dir, &file);
        // Null means no separator at all, while "/disk" gives an empty directory.
        if (c.dir == nullptr) {
            EXPECT_EQ(dir, nullptr);
        } else {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir, c.dir);
        }
        EXPECT_STREQ(file, c.file);
        free(dir);
        free(file);
    }
}

namespace {

// No format check here, for calls the compiler would warn about.
char *vsprintf_wrapper(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *r = util_vsprintf(format, args);
    va_end(args);
    return r;
}

}  // namespace

// The results are those of printf, except that a null string prints as "<NULL>". A width still
// applies to it, so %8s puts two blanks before the 6 characters.
TEST(UtilSprintf, FormatsLikeTheCLibrary)
{
    int n = 42;
    struct Case {
        std::string got, expected;
    } cases[] = {
        {heap_str(util_sprintf("%s|%5s|%-5s|%.2s", "ab", "ab", "ab", "abc")).str(),
         "ab|   ab|ab   |ab"},
        {heap_str(util_sprintf("%d %i %+d % d %05d %-4d|", -5, 6, 7, 8, -9, 10)).str(),
         "-5 6 +7  8 -0009 10  |"},
        {heap_str(vsprintf_wrapper("%u %o %#o %x %#X %hx", 4000000000u, 8, 8, 255, 255, 0x12345))
             .str(),
         "4000000000 10 010 ff 0XFF 2345"},
        {heap_str(util_sprintf("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefUL)).str(),
         std::to_string(LONG_MIN) + " " + std::to_string(ULONG_MAX) + " deadbeef"},
        {heap_str(util_sprintf("%lld %llu %zu", -1234567890123LL, 1ULL << 63, sizeof(int)))
             .str(),
         "-1234567890123 9223372036854775808 4"},
        {heap_str(util_sprintf("%*d|%-*d|%*d|%.*d", 4, 1, 4, 2, -4, 3, 3, 4)).str(),
         "   1|2   |3   |004"},
        {heap_str(util_sprintf("%.*s|%.3d", -1, "all", 7)).str(), "all|007"},
        {heap_str(util_sprintf("%c%c%%%c", 'a', 'b', 'c')).str(), "ab%c"},
        {heap_str(vsprintf_wrapper("%s", static_cast<const char *>(nullptr))).str(), "<NULL>"},
        {heap_str(vsprintf_wrapper("[%8s]", static_cast<const char *>(nullptr))).str(),
         "[  <NULL>]"},
        {heap_str(util_sprintf("no conversions")).str(), "no conversions"},
        {heap_str(util_sprintf("%s", "")).str(), ""},
    };
    // A negative width taken from an argument means left-aligned, so "%*d" with -4 and 3 gives "3
    // ", and a negative precision counts as none. "%hx" keeps the low 16 bits: 0x12345 prints as
    // 2345.
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }

    // The C standard leaves the look of %p to the library, so the library itself supplies the
    // expected text.
    char expected_ptr[32];
    snprintf(expected_ptr, sizeof expected_ptr, "%p", static_cast<void *>(&n));
    EXPECT_EQ(heap_str(util_sprintf("%p", static_cast<void *>(&n))).str(), expected_ptr);
}

TEST(UtilSprintf, GrowsForLongResults)
{
    std::string big(10000, 'x');
    heap_str r(util_sprintf("<%s>%s<%300d>", big.c_str(), big.c_str(), 5));
    std::string expected = "<" + big + ">" + big + "<" + std::string(299, ' ') + "5>";
    EXPECT_EQ(r.str(), expected);
}

// Once a conversion is unknown, the type of its argument is unknown too, so the arguments after it
// can't be found any more.
TEST(UtilSprintf, UnknownConversionStopsTakingArguments)
{
    // %n would write through an argument; %f's type is not supported. The
    // rest of the format is copied as it stands.
    int n = 0;
    heap_str r1(vsprintf_wrapper("a%d %n%s", 1, &n, "x"));
    EXPECT_EQ(r1.str(), "a1 %n%s");
    EXPECT_EQ(n, 0);
    heap_str r2(vsprintf_wrapper("%s %f %s", "x", 1.5, "y"));
    EXPECT_EQ(r2.str(), "x %f %s");
    heap_str r3(vsprintf_wrapper("100%"));
    EXPECT_EQ(r3.str(), "100%");
}

// len counts the bytes in use and cap the bytes allocated. The call updates both, and a null
// buffer with zero for each is a valid start.
TEST(UtilBufcat, GrowsToMultiplesOf4096)
{
    uint8_t *buf = nullptr;
    size_t len = 0, cap = 0;
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    util_bufcat(&buf, &len, &cap, data.data(), 5000);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(cap, 8192u);

    util_bufcat(&buf, &len, &cap, data.data(), 3192);  // exactly 8192 needed
    EXPECT_EQ(len, 8192u);
    EXPECT_EQ(cap, 8192u);

    // One byte more than the full buffer adds a whole step: 8193 rounds up to 3 * 4096 = 12288.
    util_bufcat(&buf, &len, &cap, data.data(), 1);
    EXPECT_EQ(len, 8193u);
    EXPECT_EQ(cap, 12288u);

    EXPECT_EQ(memcmp(buf, data.data(), 5000), 0);
    EXPECT_EQ(memcmp(buf + 5000, data.data(), 3192), 0);
    EXPECT_EQ(buf[8192], data[0]);
    free(buf);

    buf = nullptr;
    len = cap = 0;
    util_bufcat(&buf, &len, &cap, data.data(), 4096);
    EXPECT_EQ(cap, 4096u);
    free(buf);
}

// Positions are offsets into the text, whose lines start at 0, 3, 6 and 7. Where no earlier line
// exists the start of the text comes back; in the rows for 7 and 9, without a later line, the
// position itself does.
TEST(UtilLines, FindsPreviousAndNextLineStarts)
{
    const char *text = "ab\ncd\n\nef";
    struct Case {
        int pos, prev, next;
    } cases[] = {
        {0, 0, 3},  // within two characters of the start
        {1, 0, 3},
        {3, 0, 6},  // start of "cd": previous is "ab"
        {6, 3, 7},  // start of the empty line
        {7, 6, 7},  // start of "ef": previous is the empty line; no further line
        {9, 7, 9},  // at the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(util_find_prev_line(text, text + c.pos) - text, c.prev);
        EXPECT_EQ(util_find_next_line(text, text + c.pos) - text, c.next);
    }
    const char *two = "\n\nx";
    EXPECT_EQ(util_find_prev_line(two, two + 2) - two, 1);
}

// The quotient replaces the value and the remainder is returned. Division rounds toward zero as in
// C++: -17 by 5 gives -3 and -2, as -3 * 5 - 2 = -17.
TEST(UtilDivRem, DividesInPlace)
{
    long v = 17;
    EXPECT_EQ(util_div_rem(&v, 5), 2);
    EXPECT_EQ(v, 3);
    v = -17;
    EXPECT_EQ(util_div_rem(&v, 5), -2);
    EXPECT_EQ(v, -3);
}

// --- Files -------------------------------------------------------------------

TEST(UtilFiles, SaveLoadLengthAndExistence)
{
    std::string name = file_in_testenv("data.bin");
    const char data[] = "0123456789";
    EXPECT_EQ(util_file_exists(name.c_str()), 0);
    ASSERT_EQ(util_save_file(name.c_str(), data, 10), 0);
    EXPECT_EQ(util_file_exists(name.c_str()), 1);

    char buf[16] = {};
    EXPECT_EQ(load_file(name.c_str(), buf, 10), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(load_file(name.c_str(), buf, 4), 0);  // a longer file is fine
    EXPECT_EQ(load_file(name.c_str(), buf, 11), -1);  // a shorter one is not
    EXPECT_EQ(load_file(nullptr, buf, 1), -1);
    EXPECT_EQ(load_file(file_in_testenv("missing").c_str(), buf, 1), -1);
    EXPECT_EQ(util_save_file(file_in_testenv("no/such/dir").c_str(), data, 1), -1);

    FILE *f = fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Moved off zero to show that measuring the length puts the position back where it was.
    fseek(f, 3, SEEK_SET);
    EXPECT_EQ(util_file_length(f), 10u);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);

    EXPECT_EQ(util_remove_file(name.c_str()), 0);
    EXPECT_EQ(util_file_exists(name.c_str()), 0);
    EXPECT_NE(util_remove_file(name.c_str()), 0);
}

TEST(UtilFiles, MakeBackupMovesTheFileToItsBakName)
{
    std::string name = file_in_testenv("disk.d64");
    std::string bak = file_in_testenv("disk.BAK");
    testenv_write_file(name, "new");
    testenv_write_file(bak, "old backup");
    EXPECT_EQ(util_make_backup(name.c_str()), 0);
    EXPECT_EQ(util_file_exists(name.c_str()), 0);
    EXPECT_EQ(testenv_read_file(bak), "new");
    // Nothing left to move: fails and keeps the backup.
    EXPECT_NE(util_make_backup(name.c_str()), 0);
    // errno has to come through from the failed move, so it is checked before the next file access
    // can change it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testenv_read_file(bak), "new");
}

// The return value is the length after stripping, so a blank line gives 0, distinct from -1 at the
// end of the file. Tabs stay, and a last line without a line end still counts.
TEST(UtilFiles, GetLineStripsLineEndsAndBlanks)
{
    std::string name = file_in_testenv("lines.txt");
    testenv_write_file(name, "  ab  \r\n\tx \n\n   \nlast");
    FILE *f = fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[64];
    struct Step {
        int rc;
        const char *text;
    } steps[] = {{2, "ab"}, {2, "\tx"}, {0, ""}, {0, ""}, {4, "last"}, {-1, nullptr}};
    for (const auto &s : steps) {
        int rc = util_get_line(buf, sizeof buf, f);
        EXPECT_EQ(rc, s.rc);
        if (s.text != nullptr) {
            EXPECT_STREQ(buf, s.text);
        }
    }
    fclose(f);

    // A line longer than the buffer comes in pieces of size - 1 characters.
    testenv_write_file(name, "abcdefgh\n");
    f = fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // With size 5 there is room for 4 characters and the terminator, so the 8 letters take two
    // calls.
    EXPECT_EQ(util_get_line(buf, 5, f), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(util_get_line(buf, 5, f), 4);
    EXPECT_STREQ(buf, "efgh");
    fclose(f);
}

TEST(UtilFiles, DwordsAreLittleEndian)
{
    uint8_t le[4];
    util_dword_to_le_buf(le, 0x12345678);
    EXPECT_EQ(le[0], 0x78);
    EXPECT_EQ(le[1], 0x56);
    EXPECT_EQ(le[2], 0x34);
    EXPECT_EQ(le[3], 0x12);

    // More words than one internal chunk, to cross chunk boundaries.
    std::vector<uint32_t> words(700);
    for (size_t i = 0; i < words.size(); i++) {
        // Apart from carries, the four bytes of a word advance by 1, 2, 3 and 4 per word, so
        // swapped bytes or words show up.
        words[i] = static_cast<uint32_t>(i * 0x01020304u + 0x80000001u);
    }
    std::string name = file_in_testenv("words.bin");
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The size is in bytes: 2803 are asked for, and the file must hold the 2800 of 700 whole
    // words.
    ASSERT_EQ(util_dword_write(f, words.data(), words.size() * 4 + 3), 0);  // +3 ignored
    fclose(f);
    std::string bytes = testenv_read_file(name);
    ASSERT_EQ(bytes.size(), words.size() * 4);
    util_dword_to_le_buf(le, words[699]);
    EXPECT_EQ(bytes.substr(699 * 4), std::string(reinterpret_cast<char *>(le), 4));

    std::vector<uint32_t> back(words.size());
    f = fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(util_dword_read(f, back.data(), back.size() * 4), 0);
    EXPECT_EQ(back, words);
    rewind(f);
    EXPECT_EQ(util_dword_read(f, back.data(), back.size() * 4 + 4), -1);  // file too short
    fclose(f);
}

TEST(UtilFiles, CurrentDirectoryOfAnyLength)
{
    // Deeper than the first buffer, so that it has to grow.
    std::string dir = testenv_dir();
    while (dir.size() < 600) {
        dir += "/a-rather-long-directory-name";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The working directory is reported without symbolic links, so the expected path has to be
    // resolved the same way. With a null second argument realpath allocates its result.
    char *real = realpath(dir.c_str(), nullptr);
    heap_str cwd(util_get_current_dir());
    EXPECT_STREQ(cwd.p, real);
    free(real);
}
