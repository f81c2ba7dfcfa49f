/*
 * Checks how the memory code finds, loads, checksums and patches its ROM images, and how memory
 * and ROMs go into a snapshot and come back. The tests build synthetic images with chosen sums,
 * write them into two temporary directories on the search path, then drive the code through
 * settings or direct calls and compare the ROM arrays, flags and log text. That code keeps global
 * state, so the fixture resets it around a test and registers the settings again in a fixed order.
 * A derived fixture adds loaded ROMs and built memory tables for the snapshot tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/snapshot.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "support/testenv.h"

namespace {

using bytes_t = std::vector<BYTE>;

// A ROM image of the given size whose bytes add up to sum (16 bits), with
// byte at index mark set to mark_value.
bytes_t image_with_sum(size_t size, unsigned sum, size_t mark = 0, BYTE mark_value = 0)
{
    bytes_t data(size, 0);
    data[mark] = mark_value;
    // The mask makes a sum smaller than mark_value wrap: sum 0 with mark_value 1 leaves 0xffff to
    // spread, and the total is 0 again in 16 bits.
    unsigned left = (sum - mark_value) & 0xffff;
    // Filling starts at the last byte and works down, so low offsets stay zero. At most 257 bytes
    // of 0xff are needed (257 x 255 = 65535); an image with less room than that could end up short
    // of the sum.
    for (size_t i = size; i-- > 0 && left > 0;) {
        // The marked byte is already part of the sum, so overwriting it here would lose both the
        // mark and the total.
        if (i == mark) {
            continue;
        }
        // For sum 0xc70b with a zero mark at 0x1f80, 199 bytes become 0xff (50745) and the next
        // one down, at 0x1f37, takes the remaining 210.
        const unsigned b = left > 0xff ? 0xff : left;
        data[i] = static_cast<BYTE>(b);
        left -= b;
    }
    return data;
}

// Offset 0x1f80 is address $FF80 once the image sits at $E000, the place where the tests read the
// revision back. The sum is the total including that byte, so revision and sum can be chosen
// independently.
bytes_t kernal_image(int revision, unsigned sum)
{
    return image_with_sum(0x2000, sum, 0x1f80, static_cast<BYTE>(revision));
}
// The 0x11 at offset 5 keeps the low part of the image from being all zero, as the filling reaches
// only the top end for sums this small: 15702 takes 61 full bytes and one of 130.
bytes_t basic_image(unsigned sum) { return image_with_sum(0x2000, sum, 5, 0x11); }
bytes_t chargen_image()
{
    bytes_t data(0x1000);
    // Neighbouring bytes differ by 3 modulo 256, so an image loaded one or two bytes out of place
    // cannot compare equal.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<BYTE>(i * 3 + 1);
    }
    return data;
}

// Copies the array, so the result can serve as a "before" picture that later writes to the ROM do
// not change.
bytes_t bytes_of(const BYTE *p, size_t n) { return bytes_t(p, p + n); }

// A stand-in for the trap layer behind "VirtualDevices": on 0 -> 1 it puts a
// trap byte into the Kernal image (remembering what was there), on 1 -> 0 it
// takes it out again.
int virtual_devices = 1;
// Net number of installations: 1 after a balanced off and on, 2 if traps went in twice, 0 if they
// were lost.
int traps_installed = 0;
BYTE trap_saved_byte;
constexpr WORD trap_addr = 0xed40;
constexpr BYTE trap_byte = 0x02;

// Acts on a change of state only, comparing the new value with virtual_devices before that is
// updated at the end. Setting 1 twice therefore neither adds a second trap nor overwrites the
// saved byte with the trap byte itself.
int set_virtual_devices(resource_value_t v, intptr_t)
{
    const int on = v.to_int() != 0;
    if (on && !virtual_devices) {
        // The byte must be saved before the store below, or the trap byte would be kept as the
        // original.
        trap_saved_byte = mem_read_rom(trap_addr);
        mem_store_rom(trap_addr, trap_byte);
        traps_installed++;
    } else if (!on && virtual_devices) {
        mem_store_rom(trap_addr, trap_saved_byte);
        traps_installed--;
    }
    virtual_devices = on;
    return 0;
}

// The entry with a null name closes the list, since resources_register is given no count.
const resource_t trap_resources[] = {
    {"VirtualDevices", RES_INTEGER, resource_value_t(1), &virtual_devices, set_virtual_devices, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

// The cartridge type reported to the code under test through mem_cart_hooks.type. Tests change it
// directly; SetUp puts it back to -1, with which both "EmuID" and "REU" can be switched on.
int cart_type_value = -1;
int cart_type() { return cart_type_value; }

// What the replaced snapshot hook returns: 0 ends with "REU" on, 1 ends with it off, and -1 makes
// the whole snapshot read fail.
int reu_read_result = 1;
int reu_reads = 0;
int reu_read(snapshot_t *) { reu_reads++; return reu_read_result; }

class C64RomTest : public testing::Test {
protected:
    // Leaves the settings registered and at their defaults, with no ROM loaded yet. A test that
    // wants images calls mem_load_roms itself, which lets the behaviour before the first load be
    // tested as well.
    void SetUp() override
    {
        home = testenv_dir();
        dir_a = testenv_make_dir("roms_a");
        dir_b = testenv_make_dir("roms_b");
        log_path = testenv_log_to_file("log.txt");
        // State left by an earlier test goes first, as the registration below works on the same
        // globals.
        mem_reset_for_tests();
        mem_rom_reset_for_tests();
        cart_type_value = -1;
        // Hooked up after mem_reset_for_tests, so the reset cannot undo it, and before the
        // settings get their defaults, whose setters may ask for the cartridge type.
        mem_cart_hooks.type = cart_type;
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(mem_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        const std::string path = dir_a + ";" + dir_b;
        // Has to follow resources_set_defaults, which would otherwise put the default search path
        // back. The directories are tried from left to right, dir_a first.
        ASSERT_EQ(resources_set_value("Directory", resource_value_t(path.c_str())), 0);
    }

    void TearDown() override
    {
        // Runs for every test, including those that never called cmdline_init. Users of the
        // settings are reset before the settings themselves, and the log last.
        cmdline_reset_for_tests();
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        mem_rom_reset_for_tests();
        mem_reset_for_tests();
        log_reset_for_tests();
    }

    std::string log() const { return testenv_read_file(log_path); }
    bool logged(const std::string &line) const
    {
        // The text may start anywhere in a line but must end it. Callers can thus leave out a
        // prefix such as "C64MEM: ", while a message with extra words at its end does not match.
        return log().find(line + "\n") != std::string::npos;
    }
    size_t count_logged(const std::string &text) const { return testenv_count(log(), text); }

    static void write(const std::string &dir, const char *name, const bytes_t &data)
    {
        // Built from a pair of iterators, because the images are full of zero bytes at which a C
        // string would stop.
        testenv_write_file(dir + "/" + name, std::string(data.begin(), data.end()));
    }

    void write_good_set()
    {
        // The Kernal goes into the second directory and the other two into the first, so a load
        // succeeds only if both parts of the search path are used.
        write(dir_b, "kernal", kernal);
        write(dir_a, "basic", basic);
        write(dir_a, "chargen", chargen);
    }

    std::string home, dir_a, dir_b, log_path;
    // Images that load without a checksum warning: 0xc70b is accepted for revision 0, and 15702
    // (0x3d56) for Basic.
    bytes_t kernal = kernal_image(0, 0xc70b);
    bytes_t basic = basic_image(15702);
    bytes_t chargen = chargen_image();
};

TEST_F(C64RomTest, LoadsTheImagesAlongTheSearchPathAndSetsThePowerUpPattern)
{
    write_good_set();
    // 0x5a is neither of the two pattern values, so a RAM byte the load failed to set is noticed.
    std::memset(mem_ram, 0x5a, sizeof mem_ram);
    ASSERT_EQ(mem_load_roms(), 0);
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), kernal);
    EXPECT_EQ(bytes_of(mem_basic_rom, 0x2000), basic);
    EXPECT_EQ(bytes_of(mem_chargen_rom, 0x1000), chargen);
    for (unsigned a = 0; a < 0x10000; a++) {
        // Bit 6 of the address picks the value, giving blocks of 64 bytes: $0000-$003F hold 00,
        // $0040-$007F hold FF, $0080-$00BF hold 00 again.
        ASSERT_EQ(mem_ram[a], (a & 0x40) ? 0xff : 0x00) << a;
    }
    EXPECT_TRUE(logged("C64MEM: Kernal rev #0."));
    // Both checksum warnings contain this word, so its absence covers Kernal and Basic together.
    EXPECT_EQ(log().find("Unknown"), std::string::npos);
    EXPECT_EQ(mem_rom_loaded, 1);
}

TEST_F(C64RomTest, ImageFileSizes)
{
    struct {
        const char *setting;
        const char *file;
        size_t size;
        BYTE *image;
        const char *what;
    } roms[] = {
        {"KernalName", "k2", 0x2000, mem_kernal_rom, "kernal"},
        {"BasicName", "b2", 0x2000, mem_basic_rom, "basic"},
        {"ChargenName", "c2", 0x1000, mem_chargen_rom, "character"},
    };
    write_good_set();
    // The setters load a file at once only after a first complete load; without this the size
    // checks in the loop would not run.
    ASSERT_EQ(mem_load_roms(), 0);
    for (const auto &rom : roms) {
        SCOPED_TRACE(rom.setting);
        // One buffer serves three sizes. Its slices start at different offsets, so the long file
        // yields an image starting with 17 (2 x 5 + 7) and the exact file one starting with 12 (1
        // x 5 + 7), and a reload that did not happen shows up.
        bytes_t data(rom.size + 2);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<BYTE>(i * 5 + 7);
        }
        // Two bytes longer: a start address comes first and is dropped.
        write(dir_b, rom.file, data);
        EXPECT_EQ(resources_set_value(rom.setting, resource_value_t(rom.file)), 0);
        EXPECT_EQ(bytes_of(rom.image, rom.size), bytes_t(data.begin() + 2, data.end()));

        // Exact.
        const bytes_t exact(data.begin() + 1, data.end() - 1);
        write(dir_b, rom.file, exact);
        // The setter ignores a name equal to the current one, so the file just rewritten would not
        // be read. Setting "x" fails for want of such a file, but the name is kept, which makes
        // the next setting a change.
        EXPECT_EQ(resources_set_value(rom.setting, resource_value_t("x")), -1);
        EXPECT_EQ(resources_set_value(rom.setting, resource_value_t(rom.file)), 0);
        EXPECT_EQ(bytes_of(rom.image, rom.size), exact);

        // Short: refused, and the image in use stays as it was.
        write(dir_b, rom.file, bytes_t(data.begin(), data.begin() + (exact.size() - 1)));
        EXPECT_EQ(resources_set_value(rom.setting, resource_value_t("x")), -1);
        EXPECT_EQ(resources_set_value(rom.setting, resource_value_t(rom.file)), -1);
        // The message names the file found, its size and the size wanted.
        EXPECT_TRUE(logged("C64MEM: Error: Couldn't load " + std::string(rom.what) + " ROM `" +
                           rom.file + "': `" + dir_b + "/" + rom.file + "' is " +
                           std::to_string(rom.size - 1) + " bytes long, " +
                           std::to_string(rom.size) + " wanted."))
            << log();
        EXPECT_EQ(bytes_of(rom.image, rom.size), exact);
        EXPECT_STREQ(resources_get_string(rom.setting), rom.file);  // the name stays
    }
}

TEST_F(C64RomTest, MissingOrShortImageFailsTheLoad)
{
    write(dir_a, "basic", basic);
    write(dir_a, "chargen", chargen);
    // With Basic and characters present, the failure can come only from the Kernal. The message
    // repeats the whole search path as it was set.
    EXPECT_EQ(mem_load_roms(), -1);
    EXPECT_TRUE(logged("C64MEM: Error: Couldn't load kernal ROM `kernal': not found in " + dir_a +
                       ";" + dir_b + "."))
        << log();

    write(dir_a, "kernal", kernal);
    // 0x0fff bytes is one short of 4096. The Kernal is now there, so the load gets as far as the
    // character ROM and must fail on that.
    write(dir_a, "chargen", bytes_t(0x0fff, 1));
    EXPECT_EQ(mem_load_roms(), -1);
    EXPECT_TRUE(logged("C64MEM: Error: Couldn't load character ROM `chargen': `" + dir_a +
                       "/chargen' is 4095 bytes long, 4096 wanted."))
        << log();
}

TEST_F(C64RomTest, LoadFailureNamesTheReason)
{
    write_good_set();
    ASSERT_EQ(mem_load_roms(), 0);
    const std::string dir = testenv_make_dir("rom_is_a_dir");
    const std::string locked = dir_a + "/locked";
    write(dir_a, "locked", kernal);
    chmod(locked.c_str(), 0);
    // Mode 0 does not stop the superuser from reading. Asking access() rather than the user id
    // tells whether the "locked" case can fail at all in this environment.
    const bool root_reads_anyway = access(locked.c_str(), R_OK) == 0;
    struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {dir, "`" + dir + "' is not a file."},
        {dir + "/missing", "no such file."},
        {"", ""},
        {"locked", "`" + locked + "' cannot be read: Permission denied."},
    };
    for (const auto &c : cases) {
        if (c.name == "locked" && root_reads_anyway) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Each name differs from the one before it, which is what makes the setter try a load. The
        // failed name stays set, so no reset is needed between cases.
        EXPECT_EQ(resources_set_value("KernalName", resource_value_t(c.name.c_str())), -1);
        if (c.name.empty()) {
            EXPECT_TRUE(logged("C64MEM: Error: Couldn't load kernal ROM: no file name is set."))
                << log();
        } else {
            EXPECT_TRUE(logged("C64MEM: Error: Couldn't load kernal ROM `" + c.name + "': " +
                               c.reason))
                << log();
        }
    }
}

TEST_F(C64RomTest, ChecksumMessages)
{
    struct {
        int revision;
        unsigned sum;
        bool warned;
    } kernals[] = {
        {0, 0xc70b, false},  {0, 0xc70a, true},   {3, 0xc70a, false}, {3, 0xc5c9, false},
        {3, 0xc70b, true},   {67, 0xc70b, false}, {67, 0xc210, true}, {100, 0xc210, false},
        {100, 0xc70b, true}, {170, 0x1234, false},
    };
    write(dir_a, "basic", basic);
    write(dir_a, "chargen", chargen);
    for (const auto &k : kernals) {
        SCOPED_TRACE(k.revision);
        // The same file name is rewritten each time, so the loop calls mem_load_roms, which reads
        // the files again whatever their names, and not the setter.
        write(dir_a, "kernal", kernal_image(k.revision, k.sum));
        // The log keeps growing over the loop. Cutting it at its old length keeps a warning from
        // an earlier row from answering for this one.
        const size_t mark = log().size();
        // A wrong sum leads to a warning and never to a failed load, so 0 is expected for warned
        // rows too.
        ASSERT_EQ(mem_load_roms(), 0);
        const std::string lines = log().substr(mark);
        char warning[120];
        // The sum appears in decimal and as four hex digits; for 0xc70a the text reads "Sum: 50954
        // ($C70A)."
        std::snprintf(warning, sizeof warning,
                      "C64MEM: Warning: Unknown Kernal image `kernal'.  Sum: %u ($%04X).", k.sum,
                      k.sum);
        EXPECT_EQ(lines.find(std::string(warning) + "\n") != std::string::npos, k.warned) << lines;
        EXPECT_NE(lines.find("C64MEM: Kernal rev #" + std::to_string(k.revision) + ".\n"),
                  std::string::npos);
    }

    // 0x3d57 is 15703, one more than the accepted Basic sum.
    write(dir_a, "basic", basic_image(0x3d57));
    ASSERT_EQ(mem_load_roms(), 0);
    EXPECT_TRUE(logged("C64MEM: Warning: Unknown Basic image `basic'.  Sum: 15703 ($3D57)."));
    EXPECT_EQ(bytes_of(mem_basic_rom, 0x2000), basic_image(0x3d57));  // used as loaded
}

// Patch bytes made up for the tests; each group's byte at $FF80 is its revision.
struct patch_groups_t {
    BYTE group[4][166];
    patch_groups_t()
    {
        for (int g = 0; g < 4; g++) {
            for (int i = 0; i < 166; i++) {
                // The factor 40 keeps rows apart at equal positions: entry 0 is 80 in row 2 and
                // 120 in row 3. Values past 255 wrap, so entry 165 of row 3 is 29.
                group[g][i] = static_cast<BYTE>(g * 40 + i);
            }
            // Entry 163 lands on $FF80; entries 164 and 165 are the two bytes at $FFF8. After a
            // patch the image must report the new revision, or a second patch to it would not be
            // recognised as done.
            group[g][163] = static_cast<BYTE>(g == 0 ? 0x00 : g == 1 ? 0x03 : g == 2 ? 0x43 : 0x64);
        }
    }
};

TEST_F(C64RomTest, KernalRevisionPatch)
{
    write_good_set();
    ASSERT_EQ(mem_load_roms(), 0);

    // Without the table's bytes every revision is unsupported, and nothing is written.
    const bytes_t before = bytes_of(mem_kernal_rom, 0x2000);
    for (const char *rev : {"0", "3", "sx", "100", "4064"}) {
        // Revision 0 is what the image already has, which counts as success with a warning, while
        // the other four texts fail for lack of patch bytes.
        EXPECT_EQ(mem_patch_kernal(rev), rev[0] == '0' ? 0 : -1) << rev;
    }
    EXPECT_TRUE(logged("Warning: ROM not patched: Already revision #0."));
    EXPECT_TRUE(logged("Error: Cannot patch ROM to revision #67."));
    EXPECT_TRUE(logged("Error: Cannot patch ROM to revision #4064."));
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), before);

    // Static, so the arrays handed over remain valid after the test has returned.
    static const patch_groups_t groups;
    for (int g = 0; g < 4; g++) {
        mem_set_kernal_patch_group(g, groups.group[g]);
    }
    // Upper case is accepted as well as "sx", and both mean revision 67.
    ASSERT_EQ(mem_patch_kernal("SX"), 0);
    EXPECT_TRUE(logged("Installing ROM patch for revision #67:"));
    EXPECT_TRUE(logged("E42D (3 bytes)"));
    EXPECT_TRUE(logged("E535 (1 byte)"));
    EXPECT_TRUE(logged("FFF8 (2 bytes)"));
    // Matches "(1 byte)" and "(3 bytes)" alike, so it counts the address ranges reported: 19.
    EXPECT_EQ(count_logged(" byte"), 19u);
    EXPECT_TRUE(logged("Patch installed."));
    EXPECT_EQ(mem_read_rom(0xff80), 0x43);
    EXPECT_EQ(mem_read_rom(0xe42d), groups.group[2][0]);
    EXPECT_EQ(mem_read_rom(0xe42f), groups.group[2][2]);
    // Entry 3 follows the three bytes of the first range but belongs to $E477. This proves that
    // the table is walked range by range and not copied as one block.
    EXPECT_EQ(mem_read_rom(0xe477), groups.group[2][3]);
    EXPECT_EQ(mem_read_rom(0xfff9), groups.group[2][165]);

    // The number 67 names the same revision as "sx", and the byte now at $FF80 makes this a
    // successful no-op.
    EXPECT_EQ(mem_patch_kernal("67"), 0);
    EXPECT_TRUE(logged("Warning: ROM not patched: Already revision #67."));

    // Patches an image that was already patched. "4064" selects the last row, whose revision byte
    // is 0x64.
    ASSERT_EQ(mem_patch_kernal("4064"), 0);
    EXPECT_EQ(mem_read_rom(0xff80), 0x64);
    EXPECT_EQ(mem_read_rom(0xe42d), groups.group[3][0]);
}

TEST_F(C64RomTest, KernalRevisionTexts)
{
    write_good_set();
    ASSERT_EQ(mem_load_roms(), 0);
    const bytes_t before = bytes_of(mem_kernal_rom, 0x2000);
    struct {
        const char *text;
        int result;
        const char *message;
    } cases[] = {
        {nullptr, 0, nullptr},
        {"", 0, nullptr},
        {"1", -1, "Error: Cannot patch ROM to revision #1."},
        {"abc", -1, "Error: Invalid ROM revision `abc'."},
        {"sxx", -1, "Error: Invalid ROM revision `sxx'."},
        {"-3", -1, "Error: Invalid ROM revision `-3'."},
        {"99999999999999999999", -1, "Error: Invalid ROM revision `99999999999999999999'."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(mem_patch_kernal(c.text), c.result);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << log();
        }
    }
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), before);
}

TEST_F(C64RomTest, KernalRevSettingAppliesAtTheKernalCheck)
{
    static const patch_groups_t groups;
    mem_set_kernal_patch_group(3, groups.group[3]);
    write_good_set();
    // Set before the first load, so nothing happens yet; the patch is applied when the load checks
    // the Kernal.
    ASSERT_EQ(resources_set_value("KernalRev", resource_value_t("100")), 0);
    ASSERT_EQ(mem_load_roms(), 0);
    EXPECT_EQ(mem_read_rom(0xff80), 0x64);

    // An unknown image is not patched.
    ASSERT_EQ(resources_set_value("KernalRev", resource_value_t("sx")), 0);
    // 0x1111 is not an accepted sum for revision 0, so this image is used with a warning and keeps
    // its own revision byte in spite of "KernalRev".
    write(dir_b, "k2", kernal_image(0, 0x1111));
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("k2")), 0);
    EXPECT_EQ(mem_read_rom(0xff80), 0x00);
    EXPECT_EQ(mem_check_kernal_checksum(), 0);

    // A failing patch gives -1 from the check, though the load itself succeeds.
    write(dir_b, "k3", kernal_image(0, 0xc70b));
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("k3")), 0);
    EXPECT_EQ(mem_check_kernal_checksum(), -1);
}

TEST_F(C64RomTest, NameSettersReloadOnlyOnChange)
{
    write_good_set();
    // Before the first load the setters only keep the name.
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("nothing-here")), 0);
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("kernal")), 0);
    ASSERT_EQ(mem_load_roms(), 0);
    // Taken after the first load, so the comparison below counts new reads only.
    const size_t loads = count_logged("Loading system file");

    write(dir_b, "kernal", kernal_image(3, 0xc70a));  // changed on disk
    EXPECT_EQ(resources_set_value("KernalName", resource_value_t("kernal")), 0);
    EXPECT_EQ(count_logged("Loading system file"), loads);
    // Revision 3 is on disk but 0 is still in memory, which shows that the unchanged name caused
    // no read.
    EXPECT_EQ(mem_read_rom(0xff80), 0);

    write(dir_b, "kernal2", kernal_image(3, 0xc70a));
    EXPECT_EQ(resources_set_value("KernalName", resource_value_t("kernal2")), 0);
    EXPECT_EQ(mem_read_rom(0xff80), 3);
}

TEST_F(C64RomTest, EmuIdAndReuSettersRespectTheCartridge)
{
    // Any nonzero number is stored as 1.
    EXPECT_EQ(resources_set_value("EmuID", resource_value_t(5)), 0);
    EXPECT_EQ(mem_emuid_enabled, 1);
    cart_type_value = 1;
    // A cartridge blocks switching on but not switching off, as the next setting shows.
    EXPECT_EQ(resources_set_value("EmuID", resource_value_t(1)), -1);
    EXPECT_EQ(resources_set_value("EmuID", resource_value_t(0)), 0);
    EXPECT_EQ(mem_emuid_enabled, 0);

    struct {
        int type;
        int result;
    } reus[] = {{-1, 0}, {6, 0}, {-12, 0}, {1, -1}, {0, -1}, {5, -1}};
    for (const auto &r : reus) {
        cart_type_value = r.type;
        // Written straight to the variable so a row starts from "off" without going through the
        // setter under test.
        mem_reu_enabled = 0;
        EXPECT_EQ(resources_set_value("REU", resource_value_t(1)), r.result) << r.type;
        EXPECT_EQ(mem_reu_enabled, r.result == 0 ? 1 : 0);
        EXPECT_EQ(resources_set_value("REU", resource_value_t(0)), 0);
        EXPECT_EQ(mem_reu_enabled, 0);
    }
}

TEST_F(C64RomTest, OptionsSetTheSettings)
{
    ASSERT_EQ(cmdline_init(), 0);
    ASSERT_EQ(mem_init_cmdline_options(), 0);
    const char *words[] = {"zeko", "-kernal", "k", "-basic", "b", "-chargen", "c", "-reu",
                           "-emuid", "-kernalrev", "sx"};
    std::vector<char *> argv;
    for (const char *w : words) {
        argv.push_back(const_cast<char *>(w));
    }
    // The array ends with a null pointer as a real argv does, and argc leaves it out: 12 entries
    // give 11.
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;
    ASSERT_EQ(cmdline_parse(&argc, argv.data()), 0);
    // No file called "k" exists; the names are accepted because no ROM has been loaded yet.
    EXPECT_STREQ(resources_get_string("KernalName"), "k");
    EXPECT_STREQ(resources_get_string("BasicName"), "b");
    EXPECT_STREQ(resources_get_string("ChargenName"), "c");
    EXPECT_STREQ(resources_get_string("KernalRev"), "sx");
    EXPECT_EQ(resources_get_int("REU"), 1);
    EXPECT_EQ(resources_get_int("EmuID"), 1);

    // The parser gets argc by address, so the count is set afresh for the second command line.
    argc = 3;
    const char *off[] = {"zeko", "+reu", "+emuid", nullptr};
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(off)), 0);
    EXPECT_EQ(resources_get_int("REU"), 0);
    EXPECT_EQ(resources_get_int("EmuID"), 0);
}

// Reloading the Kernal or reading images from a snapshot keeps exactly one
// set of traps in the image in use, and the checks see the clean image.
TEST_F(C64RomTest, TrapsNeitherLostNorDoubledAroundRomLoads)
{
    ASSERT_EQ(resources_register(trap_resources), 0);
    // Starts from "off" with a direct write, since the variable begins as 1 without any trap in
    // place. The setting of 1 below is then a real 0 -> 1 step that installs one.
    virtual_devices = 0;
    traps_installed = 0;
    write_good_set();
    ASSERT_EQ(mem_load_roms(), 0);
    ASSERT_EQ(resources_set_value("VirtualDevices", resource_value_t(1)), 0);
    ASSERT_EQ(traps_installed, 1);
    EXPECT_EQ(mem_read_rom(trap_addr), trap_byte);

    // Another known image, with its own byte where the trap goes.
    bytes_t other = kernal_image(3, 0xc70a - 0x5a);
    other[trap_addr - 0xe000] = 0x5a;
    write(dir_b, "kernal2", other);
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("kernal2")), 0);
    EXPECT_EQ(traps_installed, 1);
    EXPECT_EQ(virtual_devices, 1);
    EXPECT_EQ(mem_read_rom(trap_addr), trap_byte);
    // 0x5a can be here only if the traps came out before the load and went in after it; the old
    // image had 0 at this address.
    EXPECT_EQ(trap_saved_byte, other[trap_addr - 0xe000]);
    // A checksum taken with the trap in place would be 0xc6b2, 0x58 too low, and would log this
    // warning.
    EXPECT_EQ(log().find("Unknown Kernal"), std::string::npos);

    // The snapshot holds the clean image; reading it back installs the traps once.
    const std::string file = home + "/traps.zsf";
    snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mem_snapshot_write_module(s, 1), 0);
    ASSERT_EQ(snapshot_close(s), 0);
    // Writing takes the traps out for the copy, so they must be back, once, when it is done.
    EXPECT_EQ(traps_installed, 1);
    EXPECT_EQ(mem_read_rom(trap_addr), trap_byte);

    BYTE major, minor;
    s = snapshot_open(file.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mem_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(traps_installed, 1);
    EXPECT_EQ(mem_read_rom(trap_addr), trap_byte);
    // If the file had held the trapped image, the saved byte would now be the trap byte 0x02.
    EXPECT_EQ(trap_saved_byte, other[trap_addr - 0xe000]);
    EXPECT_EQ(log().find("Unknown Kernal"), std::string::npos);

    // With the traps switched off the reload leaves them off.
    ASSERT_EQ(resources_set_value("VirtualDevices", resource_value_t(0)), 0);
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("kernal")), 0);
    EXPECT_EQ(traps_installed, 0);
    // Comparing the whole image also covers the trap address, which must hold the file's own byte.
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), kernal);
}

// Starts a test with the good ROM set loaded and the memory configuration built, and wraps
// snapshot writing and reading in two helpers that share one file name. Tests alter memory between
// save and load to see what the read brings back.
class C64MemSnapshotTest : public C64RomTest {
protected:
    void SetUp() override
    {
        // The base comes first: it creates the directories that write_good_set and the file name
        // below depend on.
        C64RomTest::SetUp();
        write_good_set();
        ASSERT_EQ(mem_load_roms(), 0);
        mem_build_tables();
        file = home + "/mem.zsf";
    }

    // A nonzero save_roms adds the C64ROM module behind C64MEM.
    void save(int save_roms)
    {
        snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mem_snapshot_write_module(s, save_roms), 0);
        ASSERT_EQ(snapshot_close(s), 0);
    }

    int load()
    {
        BYTE major, minor;
        snapshot_t *s = snapshot_open(file.c_str(), &major, &minor, "C64");
        if (s == nullptr) {
            // Kept apart from the -1 of a refused module, so a test expecting -1 does not pass
            // because the file would not open.
            return -2;
        }
        const int result = mem_snapshot_read_module(s);
        snapshot_close(s);
        return result;
    }

    std::string file;
};

TEST_F(C64MemSnapshotTest, RoundTrip)
{
    BYTE *base = nullptr;
    int32_t limit = 0;
    // The two variables are registered by address, so a later change of configuration can refresh
    // them without another call from the test.
    mem_register_fetch_window(&base, &limit);
    mem_compute_fetch_window(0xa000, &base, &limit);

    // Addresses 0 and 1 are the processor port and are set through mem_store_zero_page. Adding the
    // high byte makes pages differ; a * 11 alone repeats every 256 bytes.
    for (unsigned a = 2; a < 0x10000; a++) {
        mem_ram[a] = static_cast<BYTE>(a * 11 + (a >> 8));
    }
    mem_store_zero_page(0, 0x2f);
    mem_store_zero_page(1, 0x36);  // configuration 6 with EXROM: 14
    cartridge_exrom_line = 1;
    mem_update_config();
    ASSERT_EQ(mem_config, 14);
    const bytes_t ram = bytes_of(mem_ram, 0x10000);
    save(1);

    // Everything changed before reading back.
    std::memset(mem_ram, 0, sizeof mem_ram);
    // Together with the RAM this wipes what the snapshot must restore, so equal contents
    // afterwards can come only from the file.
    std::memset(mem_kernal_rom, 0, 0x2000);
    std::memset(mem_basic_rom, 0, 0x2000);
    std::memset(mem_chargen_rom, 0, 0x1000);
    mem_build_tables();
    // Proves that the configuration really left 14 before the read sets it again.
    ASSERT_EQ(mem_config, 7);

    ASSERT_EQ(load(), 0);
    EXPECT_EQ(bytes_of(mem_ram, 0x10000), ram);
    EXPECT_EQ(mem_port_dir, 0x2f);
    EXPECT_EQ(mem_port_data, 0x36);
    EXPECT_EQ(cartridge_exrom_line, 1);
    EXPECT_EQ(cartridge_game_line, 0);
    EXPECT_EQ(mem_config, 14);
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), kernal);
    EXPECT_EQ(bytes_of(mem_basic_rom, 0x2000), basic);
    EXPECT_EQ(bytes_of(mem_chargen_rom, 0x1000), chargen);
    // The window follows the configuration read: RAM at $A000 in configuration 14.
    EXPECT_EQ(limit, -1);
    // RAM holds 0xA0 at this address and Basic holds 0, so the value tells which of them is mapped
    // in.
    EXPECT_EQ(mem_read(0xa000), ram[0xa000]);
    EXPECT_EQ(mem_read(0xe000), kernal[0]);
}

TEST_F(C64MemSnapshotTest, WithoutRomModuleTheRomsStay)
{
    save(0);
    bytes_t other = kernal_image(3, 0xc5c9);
    // Copied into the array without the setter, so the image in memory differs from the one
    // present at the time of saving.
    std::memcpy(mem_kernal_rom, other.data(), other.size());
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), other);
}

TEST_F(C64MemSnapshotTest, ModuleFileLayout)
{
    mem_store_zero_page(1, 0x35);
    save(1);
    const std::string data = testenv_read_file(file);
    const size_t mem = SNAPSHOT_HEADER_LEN;
    // A module is a 22-byte header plus its data: here 4 state bytes and 64 KB of RAM, then 0x5000
    // bytes of ROM (two images of 0x2000 and one of 0x1000).
    ASSERT_GE(data.size(), mem + 22 + 4 + 0x10000 + 22 + 0x5000);
    EXPECT_EQ(data.substr(mem, 6), "C64MEM");
    // The name field takes 16 bytes, then come major and minor version and a 4-byte length.
    EXPECT_EQ(data[mem + 16], 0);
    EXPECT_EQ(data[mem + 17], 0);
    // The port data byte precedes the direction byte, the reverse of their addresses 1 and 0.
    EXPECT_EQ(static_cast<BYTE>(data[mem + 22]), 0x35);
    EXPECT_EQ(static_cast<BYTE>(data[mem + 23]), 0x2f);
    const size_t rom = mem + 22 + 4 + 0x10000;
    EXPECT_EQ(data.substr(rom, 6), "C64ROM");
    EXPECT_EQ(data.compare(rom + 22, 0x2000, std::string(kernal.begin(), kernal.end())), 0);
    // An exact size shows that nothing follows the ROM module while "REU" is off.
    EXPECT_EQ(data.size(), rom + 22 + 0x5000);
}

TEST_F(C64MemSnapshotTest, ReadFailures)
{
    // A newer module version is refused.
    {
        snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, "C64MEM", 1, 0);
        ASSERT_NE(m, nullptr);
        snapshot_module_close(m);
        snapshot_close(s);
    }
    EXPECT_EQ(load(), -1);
    EXPECT_TRUE(logged("C64MEM: Error: Snapshot module version (1.0) newer than 0.0."));

    // A short module is a failure and leaves RAM as it was.
    {
        snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
        snapshot_module_t *m = snapshot_module_create(s, "C64MEM", 0, 0);
        // The four state bytes are complete and valid, so the missing RAM alone causes the
        // refusal.
        snapshot_module_write_byte(m, 0x30);
        snapshot_module_write_byte(m, 0x2f);
        snapshot_module_write_byte(m, 0);
        snapshot_module_write_byte(m, 0);
        const bytes_t part(0x1000, 0xaa);
        snapshot_module_write_byte_array(m, part.data(), part.size());
        snapshot_module_close(m);
        snapshot_close(s);
    }
    mem_ram[0x100] = 0x12;
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(mem_ram[0x100], 0x12);
    // The module carried 0x30; seeing 0x37 shows that the port is not set before the RAM has
    // proved to be complete.
    EXPECT_EQ(mem_port_data, 0x37);

    // No module at all.
    {
        // C64MEM is required, whereas a file without C64ROM is read successfully.
        snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
        snapshot_close(s);
    }
    EXPECT_EQ(load(), -1);
}

// A damaged module of a written snapshot is refused with a message before
// anything of either module takes effect, and a good snapshot reads afterwards.
TEST_F(C64MemSnapshotTest, DamagedModulesAreRefusedWhole)
{
    for (unsigned a = 0; a < 0x10000; a++) {
        mem_ram[a] = static_cast<BYTE>(a * 5 + 1);
    }
    save(1);
    const std::string good = testenv_read_file(file);
    const size_t mem = SNAPSHOT_HEADER_LEN;
    const size_t rom = mem + 22 + 4 + 0x10000;
    // Stores the length at offset 18 of the module header, lowest byte first. It captures nothing,
    // so it can be passed on as a plain function pointer.
    auto set_size = [](std::string &d, size_t module, uint32_t size) {
        for (int i = 0; i < 4; i++) {
            d[module + 18 + i] = static_cast<char>(size >> (8 * i));
        }
    };
    const struct Case {
        const char *what;
        // The offsets and set_size come in as arguments because lambdas turned into function
        // pointers cannot capture the locals of the test.
        void (*patch)(std::string &d, size_t mem, size_t rom,
                      void (*set_size)(std::string &, size_t, uint32_t));
        const char *message;
    } cases[] = {
        {"EXROM line 2", [](std::string &d, size_t mem, size_t, auto) { d[mem + 24] = 2; },
         "C64MEM: Error: Snapshot module C64MEM holds a cartridge line out of range."},
        {"GAME line $FF", [](std::string &d, size_t mem, size_t, auto) { d[mem + 25] = '\xff'; },
         "C64MEM: Error: Snapshot module C64MEM holds a cartridge line out of range."},
        {"C64MEM size short of the RAM",
         [](std::string &d, size_t mem, size_t, auto set) { set(d, mem, 22 + 4 + 0x8000); },
         "C64MEM: Error: Snapshot module C64MEM is too short."},
        {"C64ROM size short of the images",
         [](std::string &d, size_t, size_t rom, auto set) { set(d, rom, 22 + 0x4000); },
         "C64MEM: Error: Snapshot module C64ROM is too short."},
        {"C64ROM of version 0.1", [](std::string &d, size_t, size_t rom, auto) { d[rom + 17] = 1; },
         "C64MEM: Error: Snapshot module version (0.1) newer than 0.0."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = good;
        c.patch(data, mem, rom, set_size);
        testenv_write_file(file, data);
        // Values the good snapshot does not have: it holds 5 at 0x1234 (0x1234 x 5 + 1, low byte).
        // Any part applied before the refusal would show in the checks below.
        std::memset(mem_ram, 0x5a, sizeof mem_ram);
        std::memset(mem_kernal_rom, 0x33, 0x2000);
        mem_store_zero_page(1, 0x35);
        EXPECT_EQ(load(), -1);
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_EQ(mem_ram[0x1234], 0x5a);
        EXPECT_EQ(mem_kernal_rom[0x100], 0x33);
        EXPECT_EQ(mem_port_data, 0x35);
        EXPECT_EQ(cartridge_exrom_line, 0);
        EXPECT_EQ(cartridge_game_line, 0);
    }
    // A file cut inside the ROM module ends the module list there: it reads
    // as a snapshot without the images, which keeps the current ones.
    testenv_write_file(file, good.substr(0, rom + 22 + 0x3000));
    std::memset(mem_kernal_rom, 0x33, 0x2000);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(mem_ram[0x1234], static_cast<BYTE>(0x1234 * 5 + 1));
    EXPECT_EQ(mem_kernal_rom[0x100], 0x33);

    // The refusals must leave nothing behind that spoils a later read, so the untouched file has
    // to load completely.
    testenv_write_file(file, good);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(mem_ram[0x1234], static_cast<BYTE>(0x1234 * 5 + 1));
    EXPECT_EQ(bytes_of(mem_kernal_rom, 0x2000), kernal);
}

TEST_F(C64MemSnapshotTest, RamExpansionModuleDecidesTheSetting)
{
    // Set directly, with no snapshot hook for the unit in place.
    mem_reu_enabled = 1;
    save(0);
    // No unit: the module is missing, "REU" goes off.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(mem_reu_enabled, 0);

    mem_reu_hooks.snapshot_read = reu_read;
    reu_read_result = 0;
    ASSERT_EQ(load(), 0);
    // The flag was 0 after the previous read, so it is the hook's answer that switches it on.
    EXPECT_EQ(mem_reu_enabled, 1);

    reu_read_result = 1;
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(mem_reu_enabled, 0);

    // A module that is there but cannot be read fails the read.
    reu_read_result = -1;
    EXPECT_EQ(load(), -1);
    // The first of the four reads happened before the hook was set and is not counted.
    EXPECT_EQ(reu_reads, 3);
}

}  // namespace
