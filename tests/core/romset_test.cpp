/*
 * Exercises saving, loading and archiving of ROM sets against a small table of settings registered
 * just for these tests. The fixture builds a home directory, a working directory and a log file,
 * then registers the table, whose setters store into plain variables. Tests change settings
 * through resources_set_value(), let a romset call write or read a file, and check the variables,
 * the file text and the log. The variables are globals shared by the tests, so each test starts
 * from the defaults that SetUp() restores. Loading may touch ROM settings only, which is why the
 * table also holds two others.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/romset.h"
#include "core/romset_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "core/util.h"
#include "support/testenv.h"

namespace {

// Stand-ins for the components owning ROM names, plus settings a ROM set must
// never reach. "CartridgeType" refuses negative values other than -1.
char *kernal_name;
char *basic_name;
char *dos1541_name;
int cartridge_type;
char *fs_dir;
char *sound_arg;

// One setter serves the string settings: param carries the address of the char pointer to fill.
// Each table row therefore names its variable twice, once as the value pointer and once cast to an
// integer for this function. Both must point to the same variable, or the checks would look at one
// that never changes.
int set_string(resource_value_t v, intptr_t param) {
    util_string_set(reinterpret_cast<char **>(param), v.to_string());
    return 0;
}

// The range check comes before the assignment, so a refused value leaves the old number in place:
// with -1 stored, a line asking for -7 makes this return -1 and cartridge_type stays -1.
int set_cartridge_type(resource_value_t v, intptr_t) {
    if (v.to_int() < -1) {
        return -1;
    }
    cartridge_type = v.to_int();
    return 0;
}

// The row with the null name ends the table. Several tests restore the defaults and compare with
// them literally, such as "kernal" or -1, so a changed default must be changed in those
// expectations too.
const resource_t test_resources[] = {
    {"KernalName", RES_STRING, resource_value_t("kernal"), &kernal_name, set_string,
     reinterpret_cast<intptr_t>(&kernal_name)},
    {"BasicName", RES_STRING, resource_value_t("basic"), &basic_name, set_string,
     reinterpret_cast<intptr_t>(&basic_name)},
    {"DosName1541", RES_STRING, resource_value_t("dos1541"), &dos1541_name, set_string,
     reinterpret_cast<intptr_t>(&dos1541_name)},
    {"CartridgeType", RES_INTEGER, resource_value_t(-1), &cartridge_type, set_cartridge_type, 0},
    {"FSDevice8Dir", RES_STRING, resource_value_t("."), &fs_dir, set_string,
     reinterpret_cast<intptr_t>(&fs_dir)},
    {"SoundDeviceArg", RES_STRING, resource_value_t(""), &sound_arg, set_string,
     reinterpret_cast<intptr_t>(&sound_arg)},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

// Sets are written in the order of this list, not of the table: CartridgeType comes before
// DosName1541 in the expected files. The null pointer ends the list.
const char *const dump_names[] = {"KernalName", "BasicName", "CartridgeType", "DosName1541",
                                  nullptr};

class RomsetTest : public testing::Test {
protected:
    // The order matters. The log is redirected before anything that may write to it, the resource
    // system is started before settings are registered, and the defaults are set last, once the
    // settings exist, so that their variables hold known values.
    void SetUp() override {
        home = testenv_dir();
        testenv_make_dir("C64");
        testenv_make_dir("DRIVES");
        work = testenv_make_dir("work");
        // Makes relative names such as "./local.zrs" resolve in work, away from the C64 directory
        // that is searched for bare names.
        ASSERT_EQ(chdir(work.c_str()), 0);
        log_path = home + "/log.txt";
        FILE *f = fopen(log_path.c_str(), "w");
        // Without a buffer each message reaches the file at once, so a test can read the log while
        // the stream is still open.
        setvbuf(f, nullptr, _IONBF, 0);
        log_set_file(f);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(resources_register(test_resources), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
    }

    // Takes the layers down in the reverse order of their use, with the log last.
    void TearDown() override {
        romset_reset_for_tests();
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    std::string log() const { return testenv_read_file(log_path); }
    // Searches the whole log written so far, so a message from an earlier step of the same test
    // also counts. Tests that repeat similar messages empty the file in between.
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

    std::string home, work, log_path;
};

// Pins the text format as well as the round trip: strings are quoted, integers are bare, and a
// blank inside a string needs no special care.
TEST_F(RomsetTest, DumpAndLoadBack) {
    resources_set_value("KernalName", resource_value_t("jiffy.rom"));
    resources_set_value("BasicName", resource_value_t("my basic"));
    resources_set_value("CartridgeType", resource_value_t(5));
    std::string file = work + "/set.zrs";
    ASSERT_EQ(romset_dump(file.c_str(), dump_names), 0);
    EXPECT_EQ(testenv_read_file(file),
              "KernalName=\"jiffy.rom\"\nBasicName=\"my basic\"\nCartridgeType=5\n"
              "DosName1541=\"dos1541\"\n");
    EXPECT_TRUE(logged("Dumping ROM set to file '" + file + "'"));

    // Without this step the variables would still hold the dumped values and the load could do
    // nothing and pass.
    ASSERT_EQ(resources_set_defaults(), 0);
    EXPECT_STREQ(kernal_name, "kernal");
    ASSERT_EQ(romset_load(file.c_str()), 0);
    EXPECT_STREQ(kernal_name, "jiffy.rom");
    EXPECT_STREQ(basic_name, "my basic");
    EXPECT_EQ(cartridge_type, 5);
}

TEST_F(RomsetTest, LoadsAlongTheSearchPath) {
    testenv_write_file(home + "/C64/default.zrs",
                       "KernalName=\"k2\"\n\nCartridgeType=3\nBasicName=\"b2\"\n");
    // The working directory has no file of this name, so success proves that the C64 directory was
    // searched. The empty second line of the file must not stop the load.
    ASSERT_EQ(romset_load("default.zrs"), 0);
    EXPECT_STREQ(kernal_name, "k2");
    EXPECT_STREQ(basic_name, "b2");
    EXPECT_EQ(cartridge_type, 3);
    EXPECT_TRUE(logged("Loading ROM set from file 'default.zrs'"));

    // Given as a path: not searched.
    testenv_write_file(work + "/local.zrs", "KernalName=\"local\"\n");
    ASSERT_EQ(romset_load("./local.zrs"), 0);
    EXPECT_STREQ(kernal_name, "local");
}

// A set file can name any setting, but only ROM settings may take effect. The names are matched
// without regard to case on both sides, so odd spelling neither hides SoundDeviceArg nor blocks
// kernalname. Of two lines for one setting the later wins: "k3" is replaced by "k4".
TEST_F(RomsetTest, OtherSettingsAreRefused) {
    testenv_write_file(home + "/C64/evil.zrs",
                       "FSDevice8Dir=\"/\"\n"
                       "KernalName=\"k3\"\n"
                       "soundDEVICEarg=\"/etc/passwd\"\n"
                       "kernalname=\"k4\"\n");
    // Refused lines are logged but do not change the result of romset_load(). Selecting an archive
    // item is stricter and returns -1 for them.
    EXPECT_EQ(romset_load("evil.zrs"), 0);
    EXPECT_STREQ(fs_dir, ".");
    EXPECT_STREQ(sound_arg, "");
    EXPECT_STREQ(kernal_name, "k4") << "ROM names match in any letter case";
    EXPECT_TRUE(logged("evil.zrs: Refused resource `FSDevice8Dir' at line 1"));
    EXPECT_TRUE(logged("evil.zrs: Refused resource `soundDEVICEarg' at line 3"));
}

TEST_F(RomsetTest, InvalidAndUnknownLines) {
    testenv_write_file(home + "/C64/bad.zrs",
                       "no equals sign\n"         // 1: invalid
                       "BasicName=\"b5\"\n"       // 2
                       "\n"                       // 3
                       "CartridgeType=-7\n"       // 4: refused by its setter
                       "DosName1571=\"dos1571\"\n"  // 5: ROM name nobody registered
                       "KernalName=\"k5\"\n"      // 6
                       "[C64]\n"                  // ends the set
                       "BasicName=\"after\"\n");
    // The result differs from both 0 and the -1 of a file that can't be read. It is not the number
    // of lines complained about, which is three here.
    EXPECT_EQ(romset_load("bad.zrs"), 1);
    // Still "b5" because reading stopped at "[C64]", before the line that sets "after".
    EXPECT_STREQ(basic_name, "b5");
    EXPECT_STREQ(kernal_name, "k5");
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_TRUE(logged("bad.zrs: Invalid resource specification at line 1."));
    EXPECT_TRUE(logged("bad.zrs: Invalid resource specification at line 4."));
    EXPECT_TRUE(logged("bad.zrs: Unknown resource specification at line 5."));
    EXPECT_FALSE(logged("at line 2."));
    EXPECT_FALSE(logged("at line 6."));
}

TEST_F(RomsetTest, LoadAndDumpFailures) {
    EXPECT_EQ(romset_load(nullptr), -1);
    EXPECT_TRUE(logged("ROM set filename is NULL!"));
    EXPECT_EQ(romset_load("missing.zrs"), -1);
    EXPECT_TRUE(logged("Could not open file 'missing.zrs' for reading (No such file or directory)!"));
    // Here the name is found on the search path but is a directory, which must fail like a missing
    // file.
    testenv_make_dir("C64/dir.zrs");
    EXPECT_EQ(romset_load("dir.zrs"), -1);

    std::string bad = work + "/no/such/dir/set.zrs";
    EXPECT_EQ(romset_dump(bad.c_str(), dump_names), -1);
    EXPECT_TRUE(logged("Could not open file '" + bad + "' for writing (No such file or directory)!"));
}

TEST_F(RomsetTest, RomSettingTable) {
    for (const char *name : {"KernalName", "chargenname", "BASICNAME", "CartridgeFile",
                             "CartridgeType", "DosName1541ii", "DosName1001", "DosName4040"}) {
        EXPECT_TRUE(romset_is_rom_setting(name)) << name;
    }
    // The whole name has to match: "Kernal" is too short and "KernalName2" too long. The cast on
    // the null pointer is needed because a braced list mixing string literals and a bare nullptr
    // has no common type to deduce.
    for (const char *name : {"FSDevice8Dir", "PrinterDevice1", "SoundDeviceArg", "Directory",
                             "KernalName2", "Kernal", "", static_cast<const char *>(nullptr)}) {
        EXPECT_FALSE(romset_is_rom_setting(name)) << (name ? name : "null");
    }
}

// An item is a copy of the listed settings at the moment it is created. "Jiffy" therefore keeps
// "jiffy" and 2 although the defaults are restored before "Stock" is made.
TEST_F(RomsetTest, ArchiveRoundTrip) {
    resources_set_value("KernalName", resource_value_t("jiffy"));
    resources_set_value("CartridgeType", resource_value_t(2));
    ASSERT_EQ(romset_create_item("Jiffy", dump_names), 0);
    ASSERT_EQ(resources_set_defaults(), 0);
    ASSERT_EQ(romset_create_item("Stock", dump_names), 0);
    EXPECT_EQ(romset_get_number(), 2);

    std::string file = work + "/sets.zra";
    ASSERT_EQ(romset_save_archive(file.c_str()), 0);
    EXPECT_EQ(testenv_read_file(file),
              "Jiffy\n{\n\tKernalName=\"jiffy\"\n\tBasicName=\"basic\"\n\tCartridgeType=2\n"
              "\tDosName1541=\"dos1541\"\n}\n"
              "Stock\n{\n\tKernalName=\"kernal\"\n\tBasicName=\"basic\"\n\tCartridgeType=-1\n"
              "\tDosName1541=\"dos1541\"\n}\n");

    // Empties the archive in memory, so that the two items counted below can only come from the
    // file.
    romset_clear_archive();
    EXPECT_EQ(romset_get_number(), 0);
    ASSERT_EQ(romset_load_archive(file.c_str()), 0);
    ASSERT_EQ(romset_get_number(), 2);
    EXPECT_STREQ(romset_get_item_name(0), "Jiffy");
    EXPECT_STREQ(romset_get_item_name(1), "Stock");
    // The valid indexes run from 0 to the item count less one; outside them the answer is null.
    EXPECT_EQ(romset_get_item_name(2), nullptr);
    EXPECT_EQ(romset_get_item_name(-1), nullptr);

    EXPECT_EQ(romset_select_item("Jiffy"), 0);
    EXPECT_STREQ(kernal_name, "jiffy");
    EXPECT_EQ(cartridge_type, 2);
    EXPECT_EQ(romset_select_item("Stock"), 0);
    EXPECT_STREQ(kernal_name, "kernal");
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_EQ(romset_select_item("Other"), -1);

    // Deleting closes the gap, so "Stock" moves from index 1 to 0 and an index kept from before
    // the call is stale. A second delete finds nothing and fails.
    EXPECT_EQ(romset_delete_item("Jiffy"), 0);
    EXPECT_EQ(romset_delete_item("Jiffy"), -1);
    EXPECT_EQ(romset_get_number(), 1);
    EXPECT_STREQ(romset_get_item_name(0), "Stock");
}

TEST_F(RomsetTest, ArchiveFileParsing) {
    std::string file = work + "/a.zra";
    testenv_write_file(file,
                       "# comment\n\n"
                       "Mixed\n{\n"
                       "\tKernalName=\"mixed\"\n"
                       "\tFSDevice8Dir=\"/\"\n"
                       "}\n");
    ASSERT_EQ(romset_load_archive(file.c_str()), 0);
    // The failure is not a rollback: KernalName, which stands before the refused line, has been
    // applied all the same.
    EXPECT_EQ(romset_select_item("Mixed"), -1) << "a refused item is a failure";
    EXPECT_STREQ(kernal_name, "mixed");
    EXPECT_STREQ(fs_dir, ".");

    // Each case expects the number of the line at which parsing gives up. The unfinished set has
    // three lines and is reported at 4, one past its last, since only the end of the file shows
    // that "}" is missing.
    struct {
        const char *text;
        int line;
    } broken[] = {
        {"Name\nKernalName=\"x\"\n}\n", 2},  // no "{"
        {"Name\n{\n\tno item\n}\n", 3},
        {"Name\n{\n\tKernalName=\"x\"\n", 4},  // ends inside a set
        {"{\n}\n", 1},
    };
    for (const auto &c : broken) {
        testenv_write_file(file, c.text);
        // Emptying the log keeps a message from an earlier case from satisfying the search below.
        testenv_write_file(log_path, "");
        EXPECT_EQ(romset_load_archive(file.c_str()), -1) << c.text;
        EXPECT_TRUE(logged("Parse error at line " + std::to_string(c.line))) << c.text << log();
    }
    // The one item left is "Mixed" from the good file, so a failed load also keeps what was there
    // before.
    EXPECT_EQ(romset_get_number(), 1) << "a broken file adds nothing";
}

}  // namespace

namespace {

// Whatever the archive accepts must read back as it was; what its file
// cannot carry is refused when the set is made.
TEST_F(RomsetTest, ArchiveKeepsOnlyWhatItsFileCarries) {
    // The values are still the defaults here, so only the name can cause a refusal. A name stands
    // alone on its line, where outer blanks, a leading "#" or a lone brace would not read back as
    // a name.
    const char *const bad_names[] = {"",     " lead",  "trail ", "tab\t", "# comment", "{",
                                     "}",    "two\nlines", "cr\r", "bell\x07", "del\x7f"};
    for (const char *name : bad_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(romset_create_item(name, dump_names), -1);
    }
    EXPECT_EQ(romset_create_item(nullptr, dump_names), -1);
    const char *const bad_values[] = {"two\nlines", "cr\r", "tab\tinside", "esc\x1b", "del\x7f"};
    for (const char *value : bad_values) {
        SCOPED_TRACE(value);
        // The setting itself accepts these values, which shows that the refusal comes from
        // romset_create_item().
        ASSERT_EQ(resources_set_value("KernalName", resource_value_t(value)), 0);
        EXPECT_EQ(romset_create_item("Set", dump_names), -1);
    }
    EXPECT_EQ(romset_get_number(), 0) << "a refused set leaves nothing behind";

    struct Good {
        const char *set;
        const char *kernal;
    };
    // The near misses of the lists above: "#", "=" and quotes are fine inside a name, and quoted
    // values may keep outer blanks or be empty. The accented bytes are above 0x7f and negative
    // where char is signed, so a careless test for control characters would refuse them.
    const Good good[] = {
        {"Plain", "kernal"},
        {"With = and \"quotes\"", "  spaced  "},
        {"Accents \xc3\xa9\xc3\xa8", "quo\"te"},
        {"Inner  blanks", ""},
        {"Not # a comment", "\""},
    };
    for (const Good &g : good) {
        ASSERT_EQ(resources_set_value("KernalName", resource_value_t(g.kernal)), 0);
        ASSERT_EQ(romset_create_item(g.set, dump_names), 0) << g.set;
    }
    std::string file = work + "/odd.zra";
    ASSERT_EQ(romset_save_archive(file.c_str()), 0);
    romset_clear_archive();
    ASSERT_EQ(romset_load_archive(file.c_str()), 0) << testenv_read_file(file);
    ASSERT_EQ(romset_get_number(), static_cast<int>(std::size(good)));
    for (size_t i = 0; i < std::size(good); i++) {
        SCOPED_TRACE(good[i].set);
        EXPECT_STREQ(romset_get_item_name(static_cast<int>(i)), good[i].set);
        // Overwrites the value left by the previous round, so the comparison below depends on the
        // item selected.
        ASSERT_EQ(resources_set_value("KernalName", resource_value_t("other")), 0);
        EXPECT_EQ(romset_select_item(good[i].set), 0);
        EXPECT_STREQ(kernal_name, good[i].kernal);
    }

    // a zero byte in a file line is no text
    testenv_write_file(file, std::string("Name\n{\n\tKernalName=\"a\0b\"\n}\n", 26));
    // The length of 26 given above keeps the bytes behind the zero, which a plain C string would
    // lose, and ends the text at the closing brace.
    testenv_write_file(log_path, "");
    EXPECT_EQ(romset_load_archive(file.c_str()), -1);
    EXPECT_TRUE(logged("Parse error at line 3")) << log();
}

}  // namespace
