/*
 * Runs the command-line parser against a small option table and three settings, and checks the
 * settings, the handler calls, the error text and the words left over. The fixture registers the
 * settings, applies their defaults and then registers the options. parse() builds an argument
 * vector, runs cmdline_parse with stderr captured and returns the outcome. SET_RESOURCE options
 * reach the variables through the set_ functions, while CALL_FUNCTION options mostly go to record,
 * which logs into the shared calls list.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/resources.h"
#include "core/util.h"
#include "support/testenv.h"

namespace {

int sound_enabled;
int speed;
// Owned through util_string_set. It is null while the setting has its default value.
char *log_name;
std::vector<std::string> calls;  // "option(arg)" for every handler call

int set_sound(resource_value_t v, intptr_t)
{
    sound_enabled = v.to_int();
    return 0;
}

// A negative value is refused before speed is touched. This gives the tests a well-formed number
// that the setting itself rejects, as opposed to text that is no number.
int set_speed(resource_value_t v, intptr_t)
{
    if (v.to_int() < 0) {
        return -1;
    }
    speed = v.to_int();
    return 0;
}

int set_log_name(resource_value_t v, intptr_t)
{
    util_string_set(&log_name, v.to_string());
    return 0;
}

const resource_t test_resources[] = {
    {"Sound", RES_INTEGER, resource_value_t(1), &sound_enabled, set_sound, 0},
    {"Speed", RES_INTEGER, resource_value_t(100), &speed, set_speed, 0},
    {"LogFileName", RES_STRING, resource_value_t(), &log_name, set_log_name, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

// The param column of the option table tells the entries apart: "-8 a" gives "8(a)". An option
// without an argument passes a null arg, which is logged as "null".
int record(const char *arg, intptr_t param)
{
    calls.push_back(std::to_string(param) + "(" + (arg ? arg : "null") + ")");
    return 0;
}

// Leaves calls alone, so a refused option still satisfies the check that nothing was recorded.
int refuse(const char *, intptr_t)
{
    return -1;
}

// Restores all registered settings in the middle of a command line, so options to the left of
// "-default" are undone and those to the right still apply.
int set_defaults(const char *, intptr_t)
{
    return resources_set_defaults() < 0 ? -1 : 0;
}

// The order of the entries matters to the tests. "-1" stands before "-10" and "-11", and "-xy"
// before "-xyz", so the exact name is met first. "-abc" stands after "-abcd" and "-abce", so two
// prefix matches are met before the exact one. The entry with a null name ends the table.
const cmdline_option_t test_options[] = {
    {"-help", CALL_FUNCTION, 0, record, 0, nullptr, resource_value_t(), nullptr,
     "Show a list of the available options and exit normally"},
    {"-default", CALL_FUNCTION, 0, set_defaults, 0, nullptr, resource_value_t(), nullptr,
     "Restore default (factory) settings"},
    {"-1", CALL_FUNCTION, 1, record, 1, nullptr, resource_value_t(), "<name>",
     "Attach <name> as a tape image"},
    {"-8", CALL_FUNCTION, 1, record, 8, nullptr, resource_value_t(), "<name>",
     "Attach <name> as a disk image in drive #8"},
    {"-10", CALL_FUNCTION, 1, record, 10, nullptr, resource_value_t(), "<name>",
     "Attach <name> as a disk image in drive #10"},
    {"-11", CALL_FUNCTION, 1, record, 11, nullptr, resource_value_t(), "<name>",
     "Attach <name> as a disk image in drive #11"},
    {"-logfile", SET_RESOURCE, 1, nullptr, 0, "LogFileName", resource_value_t(), "<name>",
     "Specify log file name"},
    {"-sound", SET_RESOURCE, 0, nullptr, 0, "Sound", resource_value_t(1), nullptr,
     "Enable sound playback"},
    {"+sound", SET_RESOURCE, 0, nullptr, 0, "Sound", resource_value_t(0), nullptr,
     "Disable sound playback"},
    {"-speed", SET_RESOURCE, 1, nullptr, 0, "Speed", resource_value_t(), "<percent>",
     "Limit emulation speed to specified value"},
    {"-abcd", CALL_FUNCTION, 0, record, 21, nullptr, resource_value_t(), nullptr, "first"},
    {"-abce", CALL_FUNCTION, 0, record, 22, nullptr, resource_value_t(), nullptr, "second"},
    {"-abc", CALL_FUNCTION, 0, record, 23, nullptr, resource_value_t(), nullptr, "third"},
    {"-xy", CALL_FUNCTION, 0, record, 31, nullptr, resource_value_t(), nullptr, "exact first"},
    {"-xyz", CALL_FUNCTION, 0, record, 32, nullptr, resource_value_t(), nullptr, "longer"},
    {"-refuse", CALL_FUNCTION, 0, refuse, 0, nullptr, resource_value_t(), nullptr, "no"},
    {"-refusearg", CALL_FUNCTION, 1, refuse, 0, nullptr, resource_value_t(), nullptr, "no"},
    {"-ghost", SET_RESOURCE, 0, nullptr, 0, "Ghost", resource_value_t(1), nullptr,
     "a setting nobody registered"},
    {"-oddtype", 7, 0, record, 0, nullptr, resource_value_t(), nullptr, "bad type"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// One command line: the words after the program name, and what the parser made of it.
struct Parsed {
    // 0 on success, -1 on a faulty word.
    int result;
    std::vector<std::string> left;  // the leftover words, in place 1...
    // On success the number of leftover words, without the program name. On failure it keeps the
    // count passed in, which includes the program name.
    int argc;
    std::string err;
};

// Returns copies of the leftover words, so a Parsed stays valid after the next call reuses the
// static buffers.
Parsed parse(const std::vector<std::string> &words)
{
    static std::vector<std::string> keep;
    // Holds pointers into the strings of keep. Both are static, so the words handed to the parser
    // remain in place until the next call.
    static std::vector<char *> argv;
    keep = words;
    // The program name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers dangling.
    keep.insert(keep.begin(), "zeko");
    argv.clear();
    for (auto &w : keep) {
        argv.push_back(w.data());
    }
    // The vector ends with a null pointer, as argv does in main. It is not counted in argc.
    argv.push_back(nullptr);
    Parsed p;
    p.argc = static_cast<int>(keep.size());
    testing::internal::CaptureStderr();
    p.result = cmdline_parse(&p.argc, argv.data());
    p.err = testing::internal::GetCapturedStderr();
    if (p.result == 0) {
        // The leftovers start at index 1, behind the program name, so the last one is at argc
        // itself and the loop runs up to and including it.
        for (int i = 1; i <= p.argc; i++) {
            p.left.push_back(argv[i]);
        }
    }
    return p;
}

class Cmdline : public testing::Test {
protected:
    // The settings come first because the options refer to them by name. Applying the defaults
    // gives each test Sound 1, Speed 100 and no log name, whatever the previous test left in the
    // globals.
    void SetUp() override
    {
        resources_init("C64");
        resources_register(test_resources);
        resources_set_defaults();
        cmdline_init();
        cmdline_register_options(test_options);
        calls.clear();
    }
};

}  // namespace

TEST_F(Cmdline, MatchingByPrefixAndExactName)
{
    // An exact name ends the search when it is met before a second prefix match. "-1" therefore
    // runs its own handler instead of being ambiguous with "-10" and "-11", while "-he" is
    // accepted as the beginning of "-help" alone.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-1", "tape.t64"}, {"1(tape.t64)"}},   // exact, though "-10" and "-11" begin with it
        {{"-10", "d.d64"}, {"10(d.d64)"}},
        {{"-8", "a", "-8", "b"}, {"8(a)", "8(b)"}},
        {{"-he"}, {"0(null)"}},
        {{"-xy"}, {"31(null)"}},                 // exact name registered first
        {{"-xyz"}, {"32(null)"}},
        {{"-abcd"}, {"21(null)"}},
    };
    for (const Case &c : cases) {
        calls.clear();
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, 0) << c.words[0] << p.err;
        EXPECT_EQ(calls, c.calls) << c.words[0];
        EXPECT_TRUE(p.left.empty());
        EXPECT_EQ(p.argc, 0);
    }
}

TEST_F(Cmdline, OptionsSetSettings)
{
    // "-logf" is enough for "-logfile", and the two arguments are consumed with their options, so
    // all five words are used up.
    Parsed p = parse({"-logf", "my.log", "+sound", "-speed", "25"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_STREQ(log_name, "my.log");
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(speed, 25);

    // Later options override earlier ones; "-default" undoes what came before it.
    p = parse({"-speed", "30", "+sound", "-sound", "-default", "-speed", "60"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(sound_enabled, 1);
    EXPECT_EQ(speed, 60);
    // The first command line set this to "my.log", so null shows that "-default" also resets
    // settings that the second line never mentions.
    EXPECT_EQ(log_name, nullptr);

    // The argument is a decimal number, with an optional sign.
    for (const char *word : {"+42", "042", "2147483647"}) {
        p = parse({"-speed", word});
        ASSERT_EQ(p.result, 0) << word << ": " << p.err;
        // atoi reads decimal, so "042" must give 42; read as octal it would give 34. The last word
        // is the largest 32-bit int.
        EXPECT_EQ(speed, std::atoi(word)) << word;
    }
}

TEST_F(Cmdline, FaultyWords)
{
    // Unknown and ambiguous words are quoted as typed, but once an option is found the message has
    // its full name: "-logf" is reported as "-logfile". "-5" is a valid number that set_speed
    // refuses, so its message lacks the remark about a number. "2147483648" is one more than a
    // 32-bit int holds and counts as no number.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-"}, "Invalid option `-'.\n"},
        {{"+"}, "Invalid option `+'.\n"},
        {{"-nothing"}, "Unknown option `-nothing'.\n"},
        {{"-sounds"}, "Unknown option `-sounds'.\n"},
        {{"+speed", "3"}, "Unknown option `+speed'.\n"},
        {{"-s"}, "Option `-s' is ambiguous.\n"},
        {{"-1x"}, "Unknown option `-1x'.\n"},
        // Begins two options and equals a third registered after them.
        {{"-abc"}, "Option `-abc' is ambiguous.\n"},
        {{"-ab"}, "Option `-ab' is ambiguous.\n"},
        {{"-logf"}, "Option `-logfile' requires a parameter.\n"},
        {{"-11"}, "Option `-11' requires a parameter.\n"},
        {{"-speed", "-5"}, "Argument `-5' not valid for option `-speed'.\n"},
        {{"-refusea", "x"}, "Argument `x' not valid for option `-refusearg'.\n"},
        {{"-refuse"}, "Option `-refuse' not valid.\n"},
        // An integer setting takes only a number; a following option is no number.
        {{"-speed", "abc"}, "Argument `abc' not valid for option `-speed': a number is wanted.\n"},
        {{"-spe", "-sound"},
         "Argument `-sound' not valid for option `-speed': a number is wanted.\n"},
        {{"-speed", "42x"}, "Argument `42x' not valid for option `-speed': a number is wanted.\n"},
        {{"-speed", ""}, "Argument `' not valid for option `-speed': a number is wanted.\n"},
        {{"-speed", "-"}, "Argument `-' not valid for option `-speed': a number is wanted.\n"},
        {{"-speed", "2147483648"},
         "Argument `2147483648' not valid for option `-speed': a number is wanted.\n"},
        // The unknown setting's warning reaches stderr too while starting up.
        {{"-ghost"},
         "Warning: Trying to assign value to unknown resource `Ghost'.\n"
         "Option `-ghost' not valid.\n"},
        {{"-oddtype"}, "Invalid type for option `-oddtype'.\n"},
    };
    for (const Case &c : cases) {
        calls.clear();
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, -1) << c.words[0];
        EXPECT_EQ(p.err, c.message) << c.words[0];
        // The extra 1 is the program name added by parse().
        EXPECT_EQ(p.argc, static_cast<int>(c.words.size()) + 1) << "count kept on failure";
        EXPECT_TRUE(calls.empty()) << c.words[0];
    }
}

TEST_F(Cmdline, OptionsBeforeAFaultyWordHaveTakenEffect)
{
    // Words are handled from left to right and nothing is rolled back. The error at "-bogus" keeps
    // "-speed 5" from being reached, so speed stays at its default of 100.
    Parsed p = parse({"+sound", "-8", "disk.d64", "-bogus", "-speed", "5"});
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.err, "Unknown option `-bogus'.\n");
    EXPECT_EQ(sound_enabled, 0);
    EXPECT_EQ(calls, std::vector<std::string>{"8(disk.d64)"});
    EXPECT_EQ(speed, 100);
}

TEST_F(Cmdline, LeftoverWords)
{
    // Parsing stops at the first word that is no option, and that word and all after it are left,
    // even "-help". A "--" also stops it but is itself consumed, so a second "--" is left over.
    // After the stop a lone "-" is an ordinary word and not an error.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> left;
        std::vector<std::string> calls;
    } cases[] = {
        {{}, {}, {}},
        {{"game.d64"}, {"game.d64"}, {}},
        {{"-8", "a.d64", "game.d64", "-help", "x"}, {"game.d64", "-help", "x"}, {"8(a.d64)"}},
        {{"--", "-help"}, {"-help"}, {}},
        {{"-he", "--", "--", "-"}, {"--", "-"}, {"0(null)"}},
        {{"--"}, {}, {}},
        {{"-1", "--"}, {}, {"1(--)"}},            // an argument is taken whatever it looks like
        {{"plain", "--"}, {"plain", "--"}, {}},
    };
    for (const Case &c : cases) {
        calls.clear();
        Parsed p = parse(c.words);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.argc, static_cast<int>(c.left.size()));
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(Cmdline, OptionsStringListsEveryOptionInOrder)
{
    // The parameter name is printed when the option takes an argument and also has a name for it.
    // "-b" lacks the name and "+c" lacks the argument, so both are listed bare.
    static const cmdline_option_t few[] = {
        {"-a", CALL_FUNCTION, 1, record, 0, nullptr, resource_value_t(), "<name>", "Takes a name"},
        {"-b", CALL_FUNCTION, 1, record, 0, nullptr, resource_value_t(), nullptr, "No param name"},
        {"+c", CALL_FUNCTION, 0, record, 0, nullptr, resource_value_t(), "<unused>", "No arg"},
        {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
    };
    cmdline_init();
    cmdline_register_options(few);
    char *text = cmdline_options_string();
    EXPECT_STREQ(text, "\n-a <name>\n\tTakes a name\n-b\n\tNo param name\n+c\n\tNo arg\n");
    // The caller owns the returned text and releases it with free.
    std::free(text);

    testing::internal::CaptureStdout();
    cmdline_show_help();
    // The help is the same list between a heading and one more line end. The list's own leading
    // line end makes the blank line under the heading.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nAvailable command-line options:\n\n"
              "-a <name>\n\tTakes a name\n-b\n\tNo param name\n+c\n\tNo arg\n\n");
}

TEST_F(Cmdline, RegistryGrowsAndKeepsOrder)
{
    // Static, like table, so the names and entries outlive the registration.
    static std::vector<std::string> names;
    static std::vector<cmdline_option_t> table;
    for (int i = 0; i < 230; i++) {
        // The closing "x" keeps one name from being the beginning of another: without it "-opt1"
        // would also begin "-opt10". All names are stored before the second loop takes c_str()
        // pointers, since a growing vector moves its strings.
        names.push_back("-opt" + std::to_string(i) + "x");
    }
    for (int i = 0; i < 230; i++) {
        table.push_back({names[i].c_str(), CALL_FUNCTION, 0, record, i, nullptr,
                         resource_value_t(), nullptr, "d"});
    }
    table.push_back({nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr});
    cmdline_init();
    cmdline_register_options(table.data());
    // A second table is appended to the first, so its options must still be found behind the 230
    // others.
    cmdline_register_options(test_options);

    // Looks up the last entry of the first table by its exact name, the first one by a prefix and
    // one from the second table by a prefix.
    Parsed p = parse({"-opt229x", "-opt0", "-sp", "7"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(calls, (std::vector<std::string>{"229(null)", "0(null)"}));
    EXPECT_EQ(speed, 7);

    char *text = cmdline_options_string();
    std::string s = text;
    std::free(text);
    // rfind with position 0 can match only at the start, so this tests how the text begins.
    EXPECT_EQ(s.rfind("\n-opt0x\n\td\n-opt1x\n", 0), 0u);
    EXPECT_LT(s.find("-opt229x"), s.find("-help"));

    // A fresh start forgets every option.
    cmdline_init();
    p = parse({"-opt0x"});
    // parse() has just run on an emptied registry, so a name that was valid before is now unknown.
    EXPECT_EQ(p.err, "Unknown option `-opt0x'.\n");
}
