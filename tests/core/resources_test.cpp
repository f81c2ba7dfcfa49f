/*
 * Runs the settings registry against a small component whose setters store into plain variables,
 * and checks lookup, conversion, defaults and the reading and writing of the settings file. A
 * value travels from a test call or a file line through the registry to a setter, which may refuse
 * it; reads and saves take the variable registered beside the setter. Registry, variables and log
 * are process-wide, so the fixture empties the test directory, opens a fresh log, registers the
 * table and applies the factory values before a test. Tests then judge result codes, variables,
 * log lines and the directory's contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/util.h"
#include "support/deadline.h"
#include "support/testenv.h"

namespace {

// A small component with integer and string settings. "Speed" refuses
// negative values, "Refuse" refuses everything but its factory value.
int sound_enabled;
int speed;
int refuse;
// Entry 0 belongs to Drive8Type and entry 1 to Drive9Type; set_drive_type picks the entry by the
// parameter given at registration.
int drive_type[2];
char *dir_name;
char *null_name;
// Names of the setters that ran, in order, cleared at the end of SetUp. set_drive_type adds
// nothing to it, so the two drives are missing from the list even when their setter ran.
std::vector<std::string> calls;

int set_sound(resource_value_t v, intptr_t)
{
    calls.push_back("Sound");
    sound_enabled = v.to_int();
    return 0;
}

int set_speed(resource_value_t v, intptr_t)
{
    // Recorded before the check, so a refused call leaves a trace too, while speed keeps its old
    // value.
    calls.push_back("Speed");
    if (v.to_int() < 0) {
        return -1;
    }
    speed = v.to_int();
    return 0;
}

int set_refuse(resource_value_t v, intptr_t)
{
    calls.push_back("Refuse");
    if (v.to_int() != 7) {
        return -1;
    }
    refuse = v.to_int();
    return 0;
}

int set_drive_type(resource_value_t v, intptr_t param)
{
    drive_type[param] = v.to_int();
    return 0;
}

int set_dir_name(resource_value_t v, intptr_t)
{
    calls.push_back("DirName");
    util_string_set(&dir_name, v.to_string());
    return 0;
}

int set_null_name(resource_value_t v, intptr_t)
{
    calls.push_back("NullName");
    util_string_set(&null_name, v.to_string());
    return 0;
}

// The order of the rows is the order of registration, in which the defaults are applied and the
// saved file is written. A row ties a name and type to its factory value, the variable to read,
// the setter and the setter's parameter; the row with a null name ends the table.
const resource_t test_resources[] = {
    {"Sound", RES_INTEGER, resource_value_t(1), &sound_enabled, set_sound, 0},
    {"Speed", RES_INTEGER, resource_value_t(100), &speed, set_speed, 0},
    {"DirName", RES_STRING, resource_value_t("dflt"), &dir_name, set_dir_name, 0},
    {"NullName", RES_STRING, resource_value_t(), &null_name, set_null_name, 0},
    {"Refuse", RES_INTEGER, resource_value_t(7), &refuse, set_refuse, 0},
    {"Drive8Type", RES_INTEGER, resource_value_t(1541), &drive_type[0], set_drive_type, 0},
    {"Drive9Type", RES_INTEGER, resource_value_t(0), &drive_type[1], set_drive_type, 1},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

// Collects the log lines in a file of the test directory.
class LogCapture {
public:
    LogCapture() : path_(testenv_dir() + "/test.log")
    {
        file_ = std::fopen(path_.c_str(), "w");
        log_set_file(file_);
    }
    ~LogCapture() { log_reset_for_tests(); }  // closes the stream too
    std::string text()
    {
        // Reading by path instead of through file_ leaves the write position alone, so a test can
        // look at the log several times while it grows.
        std::fflush(file_);
        return testenv_read_file(path_);
    }

private:
    std::string path_;
    FILE *file_;
};

class Resources : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with an empty directory, also when all run in one process.
        for (const auto &entry : std::filesystem::directory_iterator(testenv_dir())) {
            std::filesystem::remove_all(entry.path());
        }
        // The directory is emptied first, or this log file would go with it. The defaults run the
        // setters, so calls is cleared last and then holds just what the test causes.
        log_file_ = std::make_unique<LogCapture>();
        resources_init("C64");
        resources_register(test_resources);
        resources_set_defaults();
        calls.clear();
    }
    std::string path(const std::string &name) { return testenv_dir() + "/" + name; }
    std::string rc_file() { return path("zekorc"); }
    std::string log_text() { return log_file_->text(); }

private:
    std::unique_ptr<LogCapture> log_file_;
};

// Reads one item from a stream holding exactly `text`.
int read_item(const std::string &text)
{
    // The size leaves out the closing zero, so a text without a newline ends at its last
    // character. Mode `r' keeps the stream from writing to the constant text.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of 0; /dev/null gives the immediate end of file instead.
    if (text.empty()) {
        f = std::fopen("/dev/null", "r");
    }
    int result = resources_read_item_from_file(f);
    std::fclose(f);
    return result;
}

// The names in the test directory, sorted.
std::vector<std::string> dir_listing()
{
    std::vector<std::string> names;
    DIR *dir = opendir(testenv_dir().c_str());
    while (dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(Resources, LookupIgnoresCaseAndReportsUnknownNames)
{
    EXPECT_EQ(resources_set_value("sOuNd", resource_value_t(0)), 0);
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(resources_query_type("speed"), RES_INTEGER);
    EXPECT_EQ(resources_query_type("DIRNAME"), RES_STRING);
    EXPECT_EQ(resources_query_type("Nothing"), -1);

    resource_value_t v;
    // An unknown name gives -1 in these four calls, for the toggle also with a null result
    // pointer. The log tells assigning, reading and toggling apart by its wording.
    EXPECT_EQ(resources_set_value("Nothing", resource_value_t(1)), -1);
    EXPECT_EQ(resources_get_value("Nothing", &v), -1);
    EXPECT_EQ(resources_toggle("Nothing", nullptr), -1);
    EXPECT_EQ(resources_set_value_string("Nothing", "1"), -1);
    std::string text = log_text();
    EXPECT_NE(text.find("Warning: Trying to assign value to unknown resource `Nothing'.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Warning: Trying to read value from unknown resource `Nothing'.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Warning: Trying to toggle boolean value of unknown resource `Nothing'.\n"),
              std::string::npos);
}

TEST_F(Resources, FirstRegisteredOfTwoEqualNamesWins)
{
    static int other;
    static const resource_t twin[] = {
        {"SOUND", RES_INTEGER, resource_value_t(5), &other,
         [](resource_value_t v, intptr_t) {
             other = v.to_int();
             return 0;
         },
         0},
        {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
    };
    // `SOUND' equals `Sound' in a lookup without letter case, and the fixture's earlier row is the
    // one found: 3 goes to sound_enabled, while other stays 0.
    resources_register(twin);
    resources_set_value("Sound", resource_value_t(3));
    EXPECT_EQ(sound_enabled, 3);
    EXPECT_EQ(other, 0);
}

TEST_F(Resources, RegistryGrowsPastItsFirstCapacity)
{
    static int values[250];
    static std::vector<std::string> names;
    static std::vector<resource_t> table;
    // The names are complete before the table takes their pointers, because a later push_back
    // could move the strings and leave earlier c_str() pointers dangling.
    for (int i = 0; i < 250; i++) {
        names.push_back("Many" + std::to_string(i));
    }
    for (int i = 0; i < 250; i++) {
        table.push_back({names[i].c_str(), RES_INTEGER, resource_value_t(i), &values[i],
                         [](resource_value_t v, intptr_t p) {
                             values[p] = v.to_int();
                             return 0;
                         },
                         i});
    }
    table.push_back({nullptr, 0, resource_value_t(), nullptr, nullptr, 0});
    // 250 rows join the 7 of the fixture. The lookups below take the last and the first new row
    // and one from before the growth.
    resources_register(table.data());
    resources_set_defaults();
    EXPECT_EQ(resources_get_int("Many249"), 249);
    EXPECT_EQ(resources_get_int("Speed"), 100);
    EXPECT_EQ(resources_get_int("Many0"), 0);
}

TEST_F(Resources, GetValueHandsOutTheComponentsOwnString)
{
    resource_value_t v;
    ASSERT_EQ(resources_get_value("DirName", &v), 0);
    // Compares addresses, not text: the value borrows the component's string instead of copying
    // it, so it can be relied on until that string is set again.
    EXPECT_EQ(v.to_string(), dir_name);
    EXPECT_STREQ(v.to_string(), "dflt");

    // Setting the value back through its own pointer must not read freed memory.
    EXPECT_EQ(resources_set_value("DirName", v), 0);
    EXPECT_STREQ(dir_name, "dflt");

    ASSERT_EQ(resources_get_value("NullName", &v), 0);
    EXPECT_EQ(v.to_string(), nullptr);
    ASSERT_EQ(resources_get_value("Speed", &v), 0);
    EXPECT_EQ(v.to_int(), 100);
}

TEST_F(Resources, ToggleNegatesAndReportsTheNewValue)
{
    // Toggling is a logical not: 0 becomes 1, and a nonzero value such as 5 or -1 becomes 0. The
    // variable is set directly here, which works because the registry reads the current value
    // through the registered pointer.
    struct Case {
        int before, after;
    } cases[] = {{0, 1}, {1, 0}, {5, 0}, {-1, 0}};
    for (const Case &c : cases) {
        sound_enabled = c.before;
        resource_value_t out(99);
        EXPECT_EQ(resources_toggle("Sound", &out), 0);
        EXPECT_EQ(out.to_int(), c.after) << c.before;
        EXPECT_EQ(sound_enabled, c.after) << c.before;
    }
    // The last case left 0, so this toggle gives 1; a null pointer means that the caller does not
    // want the new value.
    EXPECT_EQ(resources_toggle("Sound", nullptr), 0);
    EXPECT_EQ(sound_enabled, 1);

    // The setter's refusal comes back; a string setting cannot be toggled.
    refuse = 7;
    // The toggle of 7 is 0, and set_refuse takes nothing but 7.
    EXPECT_EQ(resources_toggle("Refuse", nullptr), -1);
    EXPECT_EQ(resources_toggle("DirName", nullptr), -1);
    EXPECT_STREQ(dir_name, "dflt");
}

TEST_F(Resources, SetValueStringConvertsLeadingDecimalDigits)
{
    // An optional sign and the digits after it are converted, and the first other character ends
    // the number: `42abc' gives 42, `0x10' gives 0. A leading blank is not skipped, so ` 5' is 0.
    // A number beyond the int range stops at the nearest limit.
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"12", 12},   {"-7", -7}, {"+3", 3},       {"42abc", 42},
        {"abc", 0},   {"", 0},    {"-", 0},        {"0x10", 0},
        {"007", 7},   {" 5", 0},  {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const Case &c : cases) {
        // A start value that no case expects, so a result of 0 must have been written.
        sound_enabled = 12345;
        EXPECT_EQ(resources_set_value_string("Sound", c.text), 0) << c.text;
        EXPECT_EQ(sound_enabled, c.value) << c.text;
    }
    // The text converts to -1, and the setter's refusal comes back to the caller. A string setting
    // gets its text unchanged, blanks included.
    EXPECT_EQ(resources_set_value_string("Speed", "-1"), -1);
    EXPECT_EQ(resources_set_value_string("dirname", " a b "), 0);
    EXPECT_STREQ(dir_name, " a b ");
}

TEST_F(Resources, SprintfVariantsFormatTheName)
{
    // The value stands before the format's arguments: 9 makes `Drive9Type', whose parameter 1
    // selects the second entry. 10 makes a name that is not registered.
    EXPECT_EQ(resources_set_value_sprintf("Drive%dType", resource_value_t(1571), 9), 0);
    EXPECT_EQ(drive_type[1], 1571);
    resource_value_t v;
    EXPECT_EQ(resources_get_value_sprintf("Drive%dType", &v, 8), 0);
    EXPECT_EQ(v.to_int(), 1541);
    EXPECT_EQ(resources_get_value_sprintf("Drive%dType", &v, 10), -1);
}

TEST_F(Resources, SetDefaultsRunsEverySetterInOrderAndReturnsTheLast)
{
    speed = 3;
    util_string_set(&dir_name, "changed");
    util_string_set(&null_name, "x");
    EXPECT_EQ(resources_set_defaults(), 0);
    EXPECT_EQ((std::vector<std::string>{"Sound", "Speed", "DirName", "NullName", "Refuse"}), calls);
    EXPECT_EQ(speed, 100);
    EXPECT_STREQ(dir_name, "dflt");
    EXPECT_EQ(null_name, nullptr);

    // Only the last setter's result counts.
    static const resource_t last[] = {
        {"Bad", RES_INTEGER, resource_value_t(-1), &speed, set_speed, 0},
        {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
    };
    // The new table comes after the fixture's rows, so its setter runs last and its refusal of -1
    // becomes the result.
    resources_register(last);
    EXPECT_EQ(resources_set_defaults(), -1);
}

TEST_F(Resources, ReadItemFromFile)
{
    // 1 means the line was dealt with, blank lines included; 0 means the end of the file or a
    // section header; -1 is a missing equals sign or a refused value; -2 is an unknown name, which
    // includes the empty one.
    struct Case {
        const char *line;
        int result;
    } cases[] = {
        {"", 0},                  // end of file
        {"\n", 1},
        {"   \r\n", 1},
        {"[C64]\n", 0},
        {"  [Other]", 0},
        {"NoEquals\n", -1},
        {"Unknown=1\n", -2},
        {"=1\n", -2},
        {"speed=-5\n", -1},       // refused by the setter
        {"Refuse=8", -1},
        {"sound=0\n", 1},
        {"  Speed=20  \r\n", 1},
        {"DirName=\"a = b\"\n", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_item(c.line), c.result) << c.line;
    }
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(speed, 20);
    EXPECT_STREQ(dir_name, "a = b");
    std::string text = log_text();
    EXPECT_NE(text.find("Warning: Unknown resource `Unknown'.\n"), std::string::npos);
    EXPECT_NE(text.find("Error: No `=' in `NoEquals'.\n"), std::string::npos);
    // The message uses the registered spelling, although the line said `speed'.
    EXPECT_NE(text.find("Error: Cannot assign value to resource `Speed'.\n"), std::string::npos);
    EXPECT_NE(text.find("Error: Cannot assign value to resource `Refuse'.\n"), std::string::npos);
}

TEST_F(Resources, ReadItemStringValues)
{
    // One pair of quotes is removed when the first and last characters are both quotes, so ""x""
    // keeps its inner pair and "open stays whole. A lone quote is first and last at once and
    // leaves nothing. The line splits at its first equals sign, so `DirName==x' has the value
    // `=x'.
    struct Case {
        const char *line;
        const char *value;
    } cases[] = {
        {"DirName=\"plain\"", "plain"},
        {"DirName=unquoted", "unquoted"},
        {"DirName=", ""},
        {"DirName=\"", ""},          // a single quote character
        {"DirName=\"\"", ""},
        {"DirName=\"  padded  \"", "  padded  "},
        {"DirName=\"\"x\"\"", "\"x\""},
        {"DirName=\"open", "\"open"},
        {"DirName==x", "=x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_item(c.line), 1) << c.line;
        ASSERT_NE(dir_name, nullptr) << c.line;
        EXPECT_STREQ(dir_name, c.value) << c.line;
    }
}

// Blanks and tabs around a line, its name and its value are not part of them.
TEST_F(Resources, ReadItemIgnoresBlanksAndTabsAroundNameAndValue)
{
    // Quotes protect the blanks inside them: " padded " keeps one on both sides, while the blanks
    // around `bare word' are dropped and the one between the words stays.
    struct Case {
        const char *line;
        int speed;
        const char *dir;
    } cases[] = {
        {"Speed = 50", 50, "dflt"},
        {"\tSpeed=51\t", 51, "dflt"},
        {" \t Speed\t=\t52 \r\n", 52, "dflt"},
        {"Speed =-3", 100, "dflt"},  // still refused by the setter
        {"DirName = \"a b\"", 100, "a b"},
        {"DirName=\t\" padded \"\t", 100, " padded "},
        {"\tDirName = bare word ", 100, "bare word"},
    };
    for (const Case &c : cases) {
        // Factory values before a case, so the setting that the line does not name shows 100 or
        // `dflt'.
        resources_set_defaults();
        read_item(c.line);
        EXPECT_EQ(speed, c.speed) << c.line;
        EXPECT_STREQ(dir_name, c.dir) << c.line;
    }
    EXPECT_EQ(log_text().find("Unknown resource"), std::string::npos) << log_text();
}

TEST_F(Resources, LoadAppliesTheOwnSectionAndReportsLineNumbers)
{
    testenv_write_file(rc_file(),
                       "[C64x]\n"
                       "Speed=1\n"
                       "[C64]\n"
                       "sound=0\n"
                       "\n"
                       "Speed=50\n"
                       "Ghost=3\n"
                       "DirName=\"from file\"\n"
                       "[Other]\n"
                       "Speed=2\n");
    EXPECT_EQ(resources_load(rc_file().c_str()), 0);
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(speed, 50);
    EXPECT_STREQ(dir_name, "from file");
    std::string text = log_text();
    EXPECT_NE(text.find("Reading configuration file `" + rc_file() + "'.\n"), std::string::npos);
    EXPECT_NE(text.find("Warning: " + rc_file() + ": Unknown resource specification at line 7.\n"),
              std::string::npos);
}

TEST_F(Resources, LoadWithFaultyLinesAppliesTheOthersAndFails)
{
    testenv_write_file(rc_file(),
                       "[C64]\n"
                       "Speed=-3\n"
                       "garbage line\n"
                       "Sound=0\n"
                       "DirName=\"kept\"\n");
    // -2 tells of faulty lines, but reading went on past them: Sound and DirName further down are
    // applied, and Speed keeps 100.
    EXPECT_EQ(resources_load(rc_file().c_str()), -2);
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(speed, 100);
    EXPECT_STREQ(dir_name, "kept");
    std::string text = log_text();
    EXPECT_NE(text.find("Error: " + rc_file() + ": Invalid resource specification at line 2.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Error: " + rc_file() + ": Invalid resource specification at line 3.\n"),
              std::string::npos);
}

// Each faulty line is reported with the file, its line number and what is wrong.
TEST_F(Resources, LoadNamesFileLineAndFault)
{
    // A faulty line gives two messages: fault says what is wrong with it, and where gives the
    // place, with %s standing for the file name. An empty fault marks a line that must pass
    // without error or warning.
    struct Case {
        const char *line;
        int result;
        std::string fault;
        std::string where;
    } cases[] = {
        {"Speed 50", -2, "Error: No `=' in `Speed 50'.",
         "Error: %s: Invalid resource specification at line 3."},
        {"Speed=-4", -2, "Error: Cannot assign value to resource `Speed'.",
         "Error: %s: Invalid resource specification at line 3."},
        {"Sped=50", 0, "Warning: Unknown resource `Sped'.",
         "Warning: %s: Unknown resource specification at line 3."},
        {"\tSpeed = 50", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const size_t before = log_text().size();
        testenv_write_file(rc_file(), std::string("[C64]\nSound=0\n") + c.line + "\nDirName=\"x\"\n");
        EXPECT_EQ(resources_load(rc_file().c_str()), c.result);
        const std::string text = log_text().substr(before);
        if (c.fault.empty()) {
            EXPECT_EQ(text.find("Error"), std::string::npos) << text;
            EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
            EXPECT_EQ(speed, 50);
            continue;
        }
        std::string where = c.where;
        where.replace(where.find("%s"), 2, rc_file());
        const size_t fault = text.find(c.fault + "\n");
        EXPECT_NE(fault, std::string::npos) << text;
        // Searching from fault on demands that the place is logged after the fault.
        EXPECT_NE(text.find(where + "\n", fault), std::string::npos) << text;
    }
}

TEST_F(Resources, LoadFileLevelFailures)
{
    EXPECT_EQ(resources_load(path("missing").c_str()), -1);

    // -1 above is a file that cannot be opened; -3 is one without the header `[C64]' in exactly
    // that spelling.
    struct Case {
        const char *content;
        int result;
    } cases[] = {
        {"", -3},
        {"[Other]\nSound=0\n", -3},
        {"[c64]\nSound=0\n", -3},        // the header compare keeps letter case
        {"[C64]x\nSound=0\n", -3},
        {"  [C64]  \r\nSound=0\n", 0},   // blanks and CR around the header are dropped
    };
    for (const Case &c : cases) {
        sound_enabled = 1;
        testenv_write_file(rc_file(), c.content);
        EXPECT_EQ(resources_load(rc_file().c_str()), c.result) << c.content;
        EXPECT_EQ(sound_enabled, c.result == 0 ? 0 : 1) << c.content;
    }
}

TEST_F(Resources, NullNameMeansTheDefaultFile)
{
    EXPECT_EQ(resources_load(nullptr), -1);
    speed = 77;
    ASSERT_EQ(resources_save(nullptr), 0);
    EXPECT_NE(testenv_read_file(rc_file()).find("Speed=77\n"), std::string::npos);
    speed = 1;
    EXPECT_EQ(resources_load(nullptr), 0);
    EXPECT_EQ(speed, 77);
}

TEST_F(Resources, SaveWritesTheOwnSectionInRegistrationOrder)
{
    speed = 42;
    // Inner quotes are written as they are, without escaping; this reads back because the load
    // removes just the outer pair. A null string is written without quotes.
    util_string_set(&dir_name, "with \"quotes\" and blanks ");
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    EXPECT_EQ(testenv_read_file(rc_file()),
              "\n[C64]\n"
              "Sound=1\n"
              "Speed=42\n"
              "DirName=\"with \"quotes\" and blanks \"\n"
              "NullName=\n"
              "Refuse=7\n"
              "Drive8Type=1541\n"
              "Drive9Type=0\n");
    EXPECT_NE(log_text().find("Writing configuration file `" + rc_file() + "'.\n"),
              std::string::npos);
    // No old file: no backup, and no temporary file is left behind.
    EXPECT_EQ(dir_listing(), (std::vector<std::string>{"test.log", "zekorc"}));
}

TEST_F(Resources, SaveAndLoadRoundTrip)
{
    std::string long_dir(3000, 'd');
    speed = 0;
    sound_enabled = -12;
    util_string_set(&dir_name, long_dir.c_str());
    util_string_set(&null_name, nullptr);
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);

    resources_set_defaults();
    util_string_set(&null_name, "not null");
    EXPECT_EQ(resources_load(rc_file().c_str()), 0);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(sound_enabled, -12);
    EXPECT_EQ(std::string(dir_name), long_dir);
    ASSERT_NE(null_name, nullptr);
    EXPECT_STREQ(null_name, "");  // a null string reads back as the empty string
}

TEST_F(Resources, SaveKeepsOtherSectionsRawAndKeepsABackup)
{
    // The other sections hold what a rewrite through parsing would lose: a note without an equals
    // sign, trailing blanks, a tab, a line of 1512 characters, CRLF ends and a last line without
    // an end.
    std::string long_line = "    Long=" + std::string(1500, 'x') + "   ";
    std::string before = "# my notes  \n"
                         "[C128]\n"
                         "  Speed=5\t \n"
                         + long_line + "\n";
    std::string after = "[VIC20]\r\n"
                        "Sound=0\r\n"
                        "\n"
                        "last line without end";
    // The save replaces the part from `[C64]' up to the next header, so OldSetting, which is not
    // registered, and the empty line after it disappear.
    std::string old = before + "[C64]\nSpeed=1\nOldSetting=3\n\n" + after;
    testenv_write_file(rc_file(), old);
    chmod(rc_file().c_str(), 0640);

    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    std::string own = "\n[C64]\nSound=1\nSpeed=100\nDirName=\"dflt\"\nNullName=\nRefuse=7\n"
                      "Drive8Type=1541\nDrive9Type=0\n";
    // The own section stays in its old place between the others, and the unfinished last line
    // gains a newline.
    EXPECT_EQ(testenv_read_file(rc_file()), before + own + after + "\n");
    EXPECT_EQ(testenv_read_file(path("zekorc.BAK")), old);
    struct stat st;
    ASSERT_EQ(stat(rc_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A second save keeps one own section and adds one more empty line before it.
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    // The empty line written before `[C64]' now belongs to the section above it and is copied with
    // it, while own brings its empty line again.
    EXPECT_EQ(testenv_read_file(rc_file()), before + "\n" + own + after + "\n");
    EXPECT_EQ(testenv_read_file(path("zekorc.BAK")), before + own + after + "\n");
}

TEST_F(Resources, SaveAppendsTheOwnSectionToAFileWithoutIt)
{
    testenv_write_file(rc_file(), "[Other]\nSound=0\n");
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    std::string text = testenv_read_file(rc_file());
    EXPECT_EQ(text.rfind("[Other]\nSound=0\n\n[C64]\nSound=1\n", 0), 0u) << text;
    EXPECT_EQ(resources_load(rc_file().c_str()), 0);
}

TEST_F(Resources, SaveWritesAValueWithALineBreakAsEmpty)
{
    // On reading, the part after the break would be a line of its own, and a faulty one. The save
    // writes an empty value with a warning instead, so the text is gone after the next load.
    util_string_set(&dir_name, "two\nlines");
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    std::string text = testenv_read_file(rc_file());
    EXPECT_NE(text.find("\nDirName=\nNullName=\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("lines"), std::string::npos);
    EXPECT_NE(log_text().find("Warning: Value of resource `DirName' holds a line break"),
              std::string::npos);
    EXPECT_EQ(resources_load(rc_file().c_str()), 0);
    EXPECT_STREQ(dir_name, "");
}

TEST_F(Resources, FailedSaveLeavesTheOldFileUntouched)
{
    const std::string old = "[Other]\nA=1\n[C64]\nSpeed=3\n[Last]\nB=2\n";

    // The backup cannot be made: a directory holds its name.
    testenv_write_file(rc_file(), old);
    testenv_make_dir("zekorc.BAK");
    // The file inside keeps the directory from being removed like an empty one, so the backup has
    // nowhere to go.
    testenv_write_file(path("zekorc.BAK/inside"), "x");
    // -3 stands for a failed backup or an unreadable old file, -4 below for a new file that cannot
    // be created.
    EXPECT_EQ(resources_save(rc_file().c_str()), -3);
    EXPECT_EQ(testenv_read_file(rc_file()), old);

    // The old file cannot be read.
    std::string dir = testenv_make_dir("rcdir");
    EXPECT_EQ(resources_save(dir.c_str()), -3);

    // The new file cannot be created.
    EXPECT_EQ(resources_save(path("no/such/dir/zekorc").c_str()), -4);

    // Nothing but what the test made is left in the directory.
    EXPECT_EQ(dir_listing(),
              (std::vector<std::string>{"rcdir", "test.log", "zekorc", "zekorc.BAK"}));
}

TEST_F(Resources, SaveReplacesAStaleBackup)
{
    testenv_write_file(path("zekorc.BAK"), "stale");
    testenv_write_file(rc_file(), "[C64]\nSpeed=9\n");
    // The backup is the file as it was before this save, here with speed 9, and takes the place of
    // the older one.
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);
    EXPECT_EQ(testenv_read_file(path("zekorc.BAK")), "[C64]\nSpeed=9\n");
    // A file whose backup name is its own name is saved without losing it.
    testenv_write_file(path("x.BAK"), "[C64]\nSpeed=9\n");
    ASSERT_EQ(resources_save(path("x.BAK").c_str()), 0);
    EXPECT_NE(testenv_read_file(path("x.BAK")).find("Speed=100\n"), std::string::npos);
}

// A load that failed on a faulty line leaves the file to the user: saving
// over it would put the factory values in place of the user's section.
TEST_F(Resources, SaveOverAFileRefusedAtLoadIsRefused)
{
    const std::string old = "[C64]\nSpeed=60\nbroken line\nDirName=\"mine\"\n";
    testenv_write_file(rc_file(), old);
    ASSERT_EQ(resources_load(rc_file().c_str()), -2);
    resources_set_defaults();  // as the start-up does
    EXPECT_EQ(resources_save(rc_file().c_str()), -3);
    EXPECT_EQ(resources_save(nullptr), -3);  // the same file by its default name
    EXPECT_EQ(testenv_read_file(rc_file()), old);
    EXPECT_EQ(dir_listing(), (std::vector<std::string>{"test.log", "zekorc"}));
    EXPECT_NE(log_text().find("Error: Not writing configuration file `" + rc_file()
                              + "': line 3 of it could not be read"),
              std::string::npos)
        << log_text();

    // Another file can be written.
    EXPECT_EQ(resources_save(path("other").c_str()), 0);

    // Once the user has changed the file, it can be saved over.
    const std::string fixed = "[C64]\nSpeed=60\nDirName=\"mine\"\n";
    // The refusal holds for the file as it was at the failed load; changed content lifts it
    // without a new load.
    testenv_write_file(rc_file(), fixed);
    EXPECT_EQ(resources_save(rc_file().c_str()), 0);
    EXPECT_EQ(testenv_read_file(path("zekorc.BAK")), fixed);

    // A good load of the file lifts the refusal as well.
    testenv_write_file(rc_file(), old);
    ASSERT_EQ(resources_load(rc_file().c_str()), -2);
    testenv_write_file(rc_file(), fixed);
    ASSERT_EQ(resources_load(rc_file().c_str()), 0);
    EXPECT_EQ(resources_save(rc_file().c_str()), 0);
}

TEST_F(Resources, SaveWritesThroughALink)
{
    const std::string old = "[Other]\nA=1\n[C64]\nSpeed=3\n";
    testenv_make_dir("real");
    const std::string target = path("real/settings");
    testenv_write_file(target, old);
    ASSERT_EQ(symlink("real/settings", rc_file().c_str()), 0);
    speed = 61;
    ASSERT_EQ(resources_save(rc_file().c_str()), 0);

    struct stat st;
    // lstat looks at the link itself, so this shows that it was not replaced; the new text is in
    // its target.
    ASSERT_EQ(lstat(rc_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string text = testenv_read_file(target);
    EXPECT_EQ(text.rfind("[Other]\nA=1\n\n[C64]\n", 0), 0u) << text;
    EXPECT_NE(text.find("Speed=61\n"), std::string::npos) << text;
    // The backup stands beside the link, not beside the target, and is a regular file with the old
    // content.
    EXPECT_EQ(testenv_read_file(path("zekorc.BAK")), old);
    ASSERT_EQ(lstat(path("zekorc.BAK").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir_listing(), (std::vector<std::string>{"real", "test.log", "zekorc", "zekorc.BAK"}));

    // A link that leads nowhere is not replaced by a file.
    ASSERT_EQ(symlink("real/missing", path("dangling").c_str()), 0);
    EXPECT_EQ(resources_save(path("dangling").c_str()), -4);
    ASSERT_EQ(lstat(path("dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Resources, SaveDoesNotReplaceAReadOnlyFile)
{
    const std::string old = "[C64]\nSpeed=3\n";
    testenv_write_file(rc_file(), old);
    // Replacing a file by rename needs a writable directory but no write permission on the file,
    // so the save has to look at the mode of the file itself.
    ASSERT_EQ(chmod(rc_file().c_str(), 0444), 0);
    EXPECT_EQ(resources_save(rc_file().c_str()), -4);
    EXPECT_EQ(testenv_read_file(rc_file()), old);
    struct stat st;
    ASSERT_EQ(stat(rc_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(dir_listing(), (std::vector<std::string>{"test.log", "zekorc"}));
    EXPECT_NE(log_text().find("Error: Cannot write configuration file `" + rc_file()
                              + "': it is read-only.\n"),
              std::string::npos)
        << log_text();
}

// A FIFO, a directory or a device as the settings file is refused at once.
TEST_F(Resources, NonRegularSettingsFilesAreRefused)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = testenv_make_dir("dir");
    for (const std::string &name : {fifo, dir, std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        const size_t before = log_text().size();
        // Opening a FIFO for reading normally waits until a writer opens it; the deadline turns
        // such a wait into a failure.
        EXPECT_EQ(run_with_deadline([&] { return resources_load(name.c_str()); }), -1);
        EXPECT_NE(log_text().find("Error: `" + name + "' is not a regular file.\n", before),
                  std::string::npos)
            << log_text();
        if (name != "/dev/null") {
            EXPECT_EQ(run_with_deadline([&] { return resources_save(name.c_str()); }), -3);
        }
    }
    struct stat st;
    // The FIFO is still one, so the refused save put no regular file in its place.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
