// The drive settings and options: factory values, refusals, the options
// that set them, and what their setters change in the drives.
#include "drive/drive_fixture.h"

#include "c64/machine.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "drive/drivesettings.h"

namespace {

// Adds the command line to the drive fixture. The option table is emptied before and after each
// test, so that the options registered here neither meet old ones nor remain for later tests.
class DriveSettingsTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        cmdline_reset_for_tests();
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(drive_init_cmdline_options(), 0);
    }
    void TearDown() override
    {
        cmdline_reset_for_tests();
        DriveFixture::TearDown();
    }
    // Runs the parser on the arguments as main would receive them, with a program name in front,
    // and returns its result.
    int parse(std::vector<std::string> args)
    {
        // This has to come before the pointers are collected, because inserting moves the strings
        // and can reallocate their storage.
        args.insert(args.begin(), "zeko");
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        // The closing null is not counted: for -drive9type 1571, argc is 3 and argv holds four
        // pointers.
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        return cmdline_parse(&argc, argv.data());
    }
};

TEST_F(DriveSettingsTest, FactoryValues)
{
    const struct {
        const char *name;
        int value;
    } ints[] = {
        {"DriveTrueEmulation", 0},     {"Drive8Type", 1541},          {"Drive9Type", 0},
        {"Drive8ParallelCable", 0},    {"Drive9ParallelCable", 0},    {"Drive8ExtendImagePolicy", 0},
        {"Drive9ExtendImagePolicy", 0}, {"Drive8IdleMethod", 2},      {"Drive9IdleMethod", 2},
        {"VideoStandard", -1},         {"Drive8RAM2000", 0},          {"Drive9RAM2000", 0},
        {"Drive8RAM4000", 0},          {"Drive9RAM4000", 0},          {"Drive8RAM6000", 0},
        {"Drive9RAM6000", 0},          {"Drive8RAM8000", 0},          {"Drive9RAM8000", 0},
        {"Drive8RAMA000", 0},          {"Drive9RAMA000", 0},
    };
    for (const auto &c : ints) {
        // The type is checked first and ends the test on a mismatch, so an unknown name is not
        // read as an integer.
        ASSERT_EQ(resources_query_type(c.name), RES_INTEGER) << c.name;
        EXPECT_EQ(resources_get_int(c.name), c.value) << c.name;
    }
    const struct {
        const char *name;
        const char *value;
    } names[] = {
        {"DosName1541", "dos1541"}, {"DosName1541ii", "d1541II"}, {"DosName1571", "dos1571"},
        {"DosName1581", "dos1581"}, {"DosName2031", "dos2031"},   {"DosName2040", "dos2040"},
        {"DosName3040", "dos3040"}, {"DosName4040", "dos4040"},   {"DosName1001", "dos1001"},
    };
    for (const auto &c : names) {
        ASSERT_EQ(resources_query_type(c.name), RES_STRING) << c.name;
        EXPECT_STREQ(resources_get_string(c.name), c.value) << c.name;
    }
}

TEST_F(DriveSettingsTest, RefusedValuesKeepTheSetting)
{
    // The values lie just outside or well beyond what is accepted. VideoStandard takes -1 to -3
    // for the standards and positive 16.16 factors such as 0x20000, but 1 << 19, which would be
    // 8.0, is too large.
    const struct {
        const char *name;
        int value;
    } cases[] = {
        {"Drive8IdleMethod", 3},         {"Drive8IdleMethod", -1},        {"Drive9IdleMethod", 7},
        {"Drive8ExtendImagePolicy", 3},  {"Drive9ExtendImagePolicy", -1}, {"VideoStandard", 0},
        {"VideoStandard", -4},           {"VideoStandard", 1 << 19},      {"Drive8Type", 1540},
    };
    for (const auto &c : cases) {
        // Read anew for each case, so the check does not depend on the factory value.
        const int before = resources_get_int(c.name);
        EXPECT_LT(resources_set_value(c.name, resource_value_t(c.value)), 0) << c.name << " " << c.value;
        EXPECT_EQ(resources_get_int(c.name), before) << c.name;
    }
}

TEST_F(DriveSettingsTest, OptionsSetTheirSettings)
{
    // The order matters because the settings carry over from case to case. A + option follows its
    // - option, and -pal comes after the NTSC ones, so each has a changed value to set back.
    const struct {
        std::vector<std::string> args;
        const char *name;
        int value;
    } cases[] = {
        {{"-truedrive"}, "DriveTrueEmulation", 1},
        {{"+truedrive"}, "DriveTrueEmulation", 0},
        {{"-drive9type", "1571"}, "Drive9Type", 1571},
        {{"-parallel8"}, "Drive8ParallelCable", 1},
        {{"+parallel8"}, "Drive8ParallelCable", 0},
        {{"-parallel9"}, "Drive9ParallelCable", 1},
        {{"-drive8idle", "1"}, "Drive8IdleMethod", 1},
        {{"-drive9idle", "0"}, "Drive9IdleMethod", 0},
        {{"-drive8extend", "2"}, "Drive8ExtendImagePolicy", 2},
        {{"-drive9extend", "1"}, "Drive9ExtendImagePolicy", 1},
        {{"-ntsc"}, "VideoStandard", -2},
        {{"-ntscold"}, "VideoStandard", -3},
        {{"-pal"}, "VideoStandard", -1},
        {{"-drive8ram2000"}, "Drive8RAM2000", 1},
        {{"+drive8ram2000"}, "Drive8RAM2000", 0},
        {{"-drive9ram4000"}, "Drive9RAM4000", 1},
        {{"-drive8ram6000"}, "Drive8RAM6000", 1},
        {{"-drive9ram8000"}, "Drive9RAM8000", 1},
        {{"-drive8rama000"}, "Drive8RAMA000", 1},
        {{"+drive8rama000"}, "Drive8RAMA000", 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parse(c.args), 0) << c.args[0];
        EXPECT_EQ(resources_get_int(c.name), c.value) << c.args[0];
    }
    // The option is spelled with II, the setting it changes with ii.
    ASSERT_EQ(parse({"-dos1541II", "my1541ii"}), 0);
    EXPECT_STREQ(resources_get_string("DosName1541ii"), "my1541ii");
    ASSERT_EQ(parse({"-dos1001", "dos8050"}), 0);
    EXPECT_STREQ(resources_get_string("DosName1001"), "dos8050");
    // The setting refuses 5, and that refusal has to come back as a failure of the whole parse.
    EXPECT_LT(parse({"-drive8idle", "5"}), 0);
}

TEST_F(DriveSettingsTest, VideoStandardChangesTheTimingOnlyForTheThreeStandards)
{
    start_1541();
    // NTSC goes first because PAL is the factory value, and setting it right away would show no
    // change.
    ASSERT_EQ(resources_set_value("VideoStandard", resource_value_t(MACHINE_SYNC_NTSC)), 0);
    const int ntsc = machine_get_cycles_per_second();
    // Entry 4096 holds the drive cycles that 4096 main cycles are worth.
    const uint32_t ntsc_factor = drive_context[0].clk_conv_table[4096];
    ASSERT_EQ(resources_set_value("VideoStandard", resource_value_t(MACHINE_SYNC_PAL)), 0);
    const int pal = machine_get_cycles_per_second();
    EXPECT_NE(ntsc, pal);
    // The NTSC main clock is the faster one, so a main cycle is worth less drive time: about 4004
    // drive cycles against 4157 for PAL.
    EXPECT_LT(ntsc_factor, drive_context[0].clk_conv_table[4096]);
    // A custom factor is the drive's own: 2.0 drive cycles per main cycle.
    ASSERT_EQ(resources_set_value("VideoStandard", resource_value_t(0x20000)), 0);
    EXPECT_EQ(machine_get_cycles_per_second(), pal);
    // 4096 * 2.0 is 8192. The machine's own speed stays at the last standard set.
    EXPECT_EQ(drive_context[0].clk_conv_table[4096], 8192u);
}

TEST_F(DriveSettingsTest, RomNamesReloadOnlyWhenChanged)
{
    start_1541();
    // The same name does not read the file again: its new contents stay unread.
    write_rom("dos1541", drive_test_rom(0x8000));
    // The rewritten file is twice as large, so the size of the ROM in memory tells whether it was
    // read.
    ASSERT_EQ(resources_set_value("DosName1541", "dos1541"), 0);
    EXPECT_EQ(drive_rom1541_size_for_tests(), 0x4000);
    write_rom("other1541", drive_test_rom(0x8000));
    ASSERT_EQ(resources_set_value("DosName1541", "other1541"), 0);
    EXPECT_EQ(drive_rom1541_size_for_tests(), 0x8000);
    EXPECT_LT(resources_set_value("DosName1541", "missing1541"), 0);
    // A failed load does not keep the previous ROM: the 1541 counts as having none afterwards.
    EXPECT_EQ(drive_rom_loaded_for_tests(DRIVE_TYPE_1541), 0);
}

TEST_F(DriveSettingsTest, RamExpansionRebuildsTheMapOfAUnitWithAType)
{
    start_1541();
    // The handler of page $80 shows what $8000 is mapped to, so comparing the pointers reveals a
    // rebuilt map without any access to memory.
    const drive_read_func_t rom_page = drive_context[0].read_func[0x80];
    const drive_read_func_t unit9_page = drive_context[1].read_func[0x80];
    ASSERT_EQ(resources_set_value("Drive8RAM8000", resource_value_t(1)), 0);
    EXPECT_NE(drive_context[0].read_func[0x80], rom_page);
    ASSERT_EQ(resources_set_value("Drive9RAM8000", resource_value_t(1)), 0);
    // Unit 9 has no type, so its flag is stored while its page table stays as it was.
    EXPECT_EQ(drive_context[1].read_func[0x80], unit9_page);
    EXPECT_EQ(drive[1].drive_ram8_enabled, 1);
    ASSERT_EQ(resources_set_value("Drive8RAM8000", resource_value_t(0)), 0);
    // Switching the RAM off brings back the same ROM handler as at the start.
    EXPECT_EQ(drive_context[0].read_func[0x80], rom_page);
}

TEST_F(DriveSettingsTest, TypesTheBusCannotTakeBecomeA1541)
{
    start_1541();
    // The type is cleared first, so that a 1541 at the end must come from the replacement and not
    // from a refused change that kept the old value.
    ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(DRIVE_TYPE_NONE)), 0);
    // The setter reports success although it stores a different type.
    ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(DRIVE_TYPE_8050)), 0);
    EXPECT_EQ(resources_get_int("Drive8Type"), DRIVE_TYPE_1541);
    EXPECT_EQ(drive[0].type, DRIVE_TYPE_1541);
}

TEST_F(DriveSettingsTest, ADualTypeClearsUnit9)
{
    // Before the drives start, as a settings file sets them.
    ASSERT_EQ(resources_set_value("Drive9Type", resource_value_t(DRIVE_TYPE_1541)), 0);
    ASSERT_EQ(resources_set_value("Drive8Type", resource_value_t(DRIVE_TYPE_8050)), 0);
    // No drive has been started here, so the 8050 is kept and not turned into a 1541 as in the
    // test above.
    EXPECT_EQ(resources_get_int("Drive8Type"), DRIVE_TYPE_8050);
    EXPECT_EQ(resources_get_int("Drive9Type"), DRIVE_TYPE_NONE);
    // While unit 8 is a dual drive, a type for unit 9 is accepted without an error but has no
    // effect.
    ASSERT_EQ(resources_set_value("Drive9Type", resource_value_t(DRIVE_TYPE_1541)), 0);
    EXPECT_EQ(resources_get_int("Drive9Type"), DRIVE_TYPE_NONE);
}

TEST_F(DriveSettingsTest, IdleMethodPatchesAndRestoresThe1541Rom)
{
    start_1541();
    // The factory idle method has put the trap byte in place by the time the drive is started.
    // $EC9B is offset 0x6c9b in the ROM array, which begins at $8000.
    EXPECT_EQ(drive[0].rom[0xec9b - 0x8000], 0x00);
    EXPECT_EQ(drive[0].rom[0xeae4 - 0x8000], 0xea);
    ASSERT_EQ(resources_set_value("Drive8IdleMethod", resource_value_t(DRIVE_IDLE_SKIP_CYCLES)), 0);
    // The byte under the trap was saved in rom_idle_orig, so leaving the trap method can restore
    // it without reading the ROM file again.
    EXPECT_EQ(drive[0].rom[0xec9b - 0x8000], drive[0].rom_idle_orig[0]);
    EXPECT_EQ(drive[0].idling_method, DRIVE_IDLE_SKIP_CYCLES);
}

}  // namespace
