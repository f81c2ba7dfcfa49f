/*
 * The tests cover traps: a BRK byte, 0x00, put over the first byte of a kernal routine, and a
 * handler that runs a C function when the PC is at such an address and then continues at the
 * trap's resume address. traps_add lists a trap and, while the VirtualDevices resource is on,
 * patches the ROM after comparing three check bytes; removal or switching off puts the first byte
 * back. Most checks compare the whole 8 KB ROM with an expected image, so a stray write anywhere
 * shows up. The resource and option modules must be initialised before the traps register with
 * them, and the ROM, log and call list are global state that the fixture resets.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/sysfile.h"
#include "peripherals/serial/traps.h"
#include "support/testenv.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom_internal.h"
#include "core/cmdline_internal.h"
#include "core/log_internal.h"
#include "core/resources_internal.h"
#include "core/sysfile_internal.h"
#include "peripherals/serial/traps_internal.h"

namespace {

using bytes_t = std::vector<BYTE>;

// Names of the trap functions in the order they ran. SetUp clears it.
std::vector<std::string> calls;

void trap_a() { calls.push_back("a"); }
void trap_b() { calls.push_back("b"); }
// Sets the PC to a value that the handler must overwrite, and A to one that it must keep.
void trap_moves_pc()
{
    calls.push_back("moves");
    maincpu_regs.pc = 0x1234;
    maincpu_regs.a = 0x77;
}

// Three traps at addresses of the kernal's serial routines, with the bytes
// the C64 kernal has there.
const trap_t test_traps[] = {
    {"SerialListen", 0xed24, 0xedab, {0x20, 0x97, 0xee}, trap_a},
    {"SerialSendByte", 0xed40, 0xedab, {0x78, 0x20, 0x97}, trap_b},
    {"SerialReady", 0xeea9, 0xedab, {0xad, 0x00, 0xdd}, trap_moves_pc},
};
// These names depend on the order of the table above.
const trap_t &listen_trap = test_traps[0];
const trap_t &send_trap = test_traps[1];
const trap_t &ready_trap = test_traps[2];

// An 8 KB kernal of filler bytes with the check bytes of the test traps.
bytes_t kernal_with_check_bytes()
{
    // The filler changes from byte to byte, 0xea at offset 0 and 0xed at offset 1, so a patch at a
    // wrong offset or with a wrong restored byte is noticed.
    bytes_t image(0x2000);
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = static_cast<BYTE>(0xea ^ (i * 7));
    }
    for (const trap_t &t : test_traps) {
        // The ROM array starts at 0xe000 in the address space: the trap at 0xed24 has its check
        // bytes at offset 0x0d24.
        std::memcpy(&image[t.address - 0xe000], t.check, 3);
    }
    return image;
}

// Registers are compared as text, so that a failure prints them in readable form.
std::string regs_text(const cpu_regs_t &r)
{
    char text[80];
    std::snprintf(text, sizeof text, "pc=%x a=%x x=%x y=%x sp=%x p=%x n=%x z=%x", r.pc, r.a, r.x,
                  r.y, r.sp, r.p, r.n_source, r.z_source);
    return text;
}

// Returns a copy, which stays as it is when the ROM is patched later.
bytes_t kernal_now() { return bytes_t(mem_kernal_rom, mem_kernal_rom + 0x2000); }

// Holds the clean kernal in image as the reference for each comparison. A test that loads another
// kernal must replace image before it asks for an expected ROM.
class TrapsTest : public testing::Test {
protected:
    // Resources come before the options and the traps that register with them, and the defaults
    // are set after that registration so that they reach VirtualDevices. The kernal is filled in
    // last, when the trap list is already empty.
    void SetUp() override
    {
        log_path = testenv_log_to_file("traps.log");
        mem_reset_for_tests();
        mem_rom_reset_for_tests();
        traps_reset_for_tests();
        calls.clear();
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(traps_init_resources(), 0);
        ASSERT_EQ(traps_init_cmdline_options(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        traps_init();
        image = kernal_with_check_bytes();
        std::memcpy(mem_kernal_rom, image.data(), image.size());
        maincpu_regs = cpu_regs_t{};
    }

    void TearDown() override
    {
        traps_reset_for_tests();
        sysfile_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        mem_rom_reset_for_tests();
        mem_reset_for_tests();
        log_reset_for_tests();
    }

    std::string log() const { return testenv_read_file(log_path); }
    size_t count_logged(const std::string &text) const { return testenv_count(log(), text); }

    // A void helper, as the ASSERT macros return from the function they stand in.
    void set_virtual_devices(int value)
    {
        ASSERT_EQ(resources_set_value("VirtualDevices", resource_value_t(value)), 0);
    }

    // The image with a BRK at each of the given traps.
    bytes_t image_with_brk_at(std::initializer_list<const trap_t *> traps) const
    {
        // Just the first byte of a routine is replaced; the two check bytes after it stay in the
        // ROM.
        bytes_t expected = image;
        for (const trap_t *t : traps) {
            expected[t->address - 0xe000] = 0x00;
        }
        return expected;
    }

    std::string log_path;
    bytes_t image;
};

// Goes through the normal life of a trap: adding, switching off and on, and removing one while the
// others stay.
TEST_F(TrapsTest, ListedTrapsStandInTheRomExactlyWhileVirtualDevicesIsOn)
{
    EXPECT_EQ(resources_get_int("VirtualDevices"), 1);
    for (const trap_t &t : test_traps) {
        ASSERT_EQ(traps_add(&t), 0);
    }
    const bytes_t installed = image_with_brk_at({&listen_trap, &send_trap, &ready_trap});
    EXPECT_EQ(kernal_now(), installed);

    // Each switch is made twice: the second one changes nothing.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // A second switch to the same value must not try to install or remove again: removing
        // where no BRK stands would log an error, which the check after the loop would find.
        set_virtual_devices(0);
        set_virtual_devices(0);
        EXPECT_EQ(kernal_now(), image);
        set_virtual_devices(1);
        set_virtual_devices(1);
        EXPECT_EQ(kernal_now(), installed);
    }
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();

    // Removal restores the ROM of that trap only.
    ASSERT_EQ(traps_remove(&send_trap), 0);
    EXPECT_EQ(kernal_now(), image_with_brk_at({&listen_trap, &ready_trap}));
    set_virtual_devices(0);
    // The removed trap is no longer listed, so switching off has to restore the other two and
    // leave its bytes alone.
    EXPECT_EQ(kernal_now(), image);
    EXPECT_EQ(log().find("Error"), std::string::npos) << log();
}

// Listing and patching are separate: a trap added while the resource is off is known to the
// handler, but the ROM is untouched.
TEST_F(TrapsTest, WithVirtualDevicesOffTrapsAreListedButTheRomStaysAsItIs)
{
    set_virtual_devices(0);
    ASSERT_EQ(traps_add(&listen_trap), 0);
    EXPECT_EQ(kernal_now(), image);

    // A BRK that happens to stand there still runs the trap.
    maincpu_regs.pc = listen_trap.address;
    EXPECT_EQ(traps_handler(), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
    EXPECT_EQ(maincpu_regs.pc, 0xedabu);

    ASSERT_EQ(traps_remove(&listen_trap), 0);
    EXPECT_EQ(kernal_now(), image);
    set_virtual_devices(1);
    // The trap was removed while off, so switching on must not bring it back.
    EXPECT_EQ(kernal_now(), image);
}

// If a check byte differs, the kernal has other code at that address and the trap stays out of the
// ROM. It is still listed, so each later switch to on repeats the check and the error.
TEST_F(TrapsTest, AForeignKernalKeepsItsRoutine)
{
    for (int wrong = 0; wrong < 3; wrong++) {
        SCOPED_TRACE(wrong);
        // Each round needs a fresh log as well as a fresh ROM, since the error counts below start
        // from zero.
        SetUp();
        // Spoils one of the three check bytes per round, so that a comparison of fewer bytes would
        // fail. In the first round 0x20 becomes 0x21.
        mem_kernal_rom[listen_trap.address - 0xe000 + wrong] ^= 0x01;
        const bytes_t foreign = kernal_now();
        ASSERT_EQ(traps_add(&listen_trap), 0);
        // A second trap with correct bytes shows that one failure does not stop the others.
        ASSERT_EQ(traps_add(&send_trap), 0);
        bytes_t expected = foreign;
        expected[send_trap.address - 0xe000] = 0x00;
        EXPECT_EQ(kernal_now(), expected);
        const std::string line =
            "Traps: Error: Incorrect checkbyte for trap `SerialListen'.  Not installed.\n";
        EXPECT_EQ(count_logged(line), 1u) << log();

        // Switching off takes out only what was put in, without complaint;
        // switching on tries again.
        set_virtual_devices(0);
        EXPECT_EQ(kernal_now(), foreign);
        EXPECT_EQ(log().find("No trap"), std::string::npos) << log();
        set_virtual_devices(1);
        EXPECT_EQ(kernal_now(), expected);
        EXPECT_EQ(count_logged(line), 2u);
        // Both errors in the log are the check byte message; nothing else was reported.
        EXPECT_EQ(count_logged("Error"), 2u) << log();
        TearDown();
    }
}

// Calls the install and uninstall functions directly, past the list. Uninstalling requires a 0x00
// at the address; here it is 0x20, so the ROM must stay as it is and the call fails.
TEST_F(TrapsTest, UninstallingWhereNoBrkStandsIsRefused)
{
    EXPECT_EQ(traps_uninstall_trap(&listen_trap), -1);
    EXPECT_EQ(count_logged("Traps: Error: No trap `SerialListen' installed?\n"), 1u) << log();
    EXPECT_EQ(kernal_now(), image);
    EXPECT_EQ(traps_install_trap(&listen_trap), 0);
    EXPECT_EQ(traps_uninstall_trap(&listen_trap), 0);
    EXPECT_EQ(kernal_now(), image);
}

TEST_F(TrapsTest, HandlerWithoutATrapAtPcLeavesTheRegisters)
{
    ASSERT_EQ(traps_add(&listen_trap), 0);
    const cpu_regs_t before = {0xed25, 0x11, 0x22, 0x33, 0xf0, 0x45, 0x80, 0x00};
    // The addresses just before and after the trap, its resume address and zero: a trap matches on
    // its exact address and on nothing near it.
    for (uint32_t pc : {0xed25u, 0xed23u, 0xedabu, 0x0000u}) {
        SCOPED_TRACE(pc);
        maincpu_regs = before;
        maincpu_regs.pc = pc;
        cpu_regs_t expected = before;
        expected.pc = pc;
        EXPECT_EQ(traps_handler(), -1);
        EXPECT_EQ(regs_text(maincpu_regs), regs_text(expected));
    }
    EXPECT_TRUE(calls.empty());
}

// The resume address is set after the trap function has run, so it replaces the function's own PC
// of 0x1234.
TEST_F(TrapsTest, TheTrapCannotChooseWhereExecutionContinues)
{
    ASSERT_EQ(traps_add(&ready_trap), 0);
    maincpu_regs.pc = ready_trap.address;
    EXPECT_EQ(traps_handler(), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"moves"});
    EXPECT_EQ(maincpu_regs.pc, 0xedabu);
    EXPECT_EQ(maincpu_regs.a, 0x77);  // other register changes stay
}

// Two entries share one address and differ in function and resume address, which shows from the PC
// and the call list which one ran.
TEST_F(TrapsTest, TheNewestTrapAtAnAddressWins)
{
    const trap_t other = {"Other", listen_trap.address, 0xe000, {0x20, 0x97, 0xee}, trap_b};
    ASSERT_EQ(traps_add(&listen_trap), 0);
    ASSERT_EQ(traps_add(&other), 0);
    maincpu_regs.pc = listen_trap.address;
    ASSERT_EQ(traps_handler(), 0);
    EXPECT_EQ(maincpu_regs.pc, 0xe000u);

    // Removal by address takes the newest entry out first.
    ASSERT_EQ(traps_remove(&listen_trap), 0);
    maincpu_regs.pc = listen_trap.address;
    ASSERT_EQ(traps_handler(), 0);
    EXPECT_EQ(maincpu_regs.pc, 0xedabu);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

    // By the same rule this removes the remaining listen_trap entry, and the next call finds
    // nothing and logs the error.
    ASSERT_EQ(traps_remove(&other), 0);
    maincpu_regs.pc = listen_trap.address;
    EXPECT_EQ(traps_handler(), -1);
    EXPECT_EQ(traps_remove(&other), -1);
    EXPECT_EQ(count_logged("Traps: Error: Trap `Other' not found.\n"), 1u) << log();
}

// After traps_init an earlier trap is unknown to both the handler and traps_remove.
TEST_F(TrapsTest, InitEmptiesTheList)
{
    ASSERT_EQ(traps_add(&listen_trap), 0);
    traps_init();
    maincpu_regs.pc = listen_trap.address;
    EXPECT_EQ(traps_handler(), -1);
    EXPECT_EQ(traps_remove(&listen_trap), -1);
}

TEST_F(TrapsTest, OptionsSwitchVirtualDevices)
{
    const struct {
        const char *option;
        int value;
    } cases[] = {{"-virtualdev", 0}, {"+virtualdev", 1}, {"-virtualdev", 0}};
    // Added while the resource is on, so the ROM already holds the BRK before the first option is
    // parsed.
    ASSERT_EQ(traps_add(&listen_trap), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        // The parser takes pointers to writable characters, so the arguments are kept in local
        // arrays and strings, not in literals.
        char arg0[] = "zeko";
        std::string option = c.option;
        char *argv[] = {arg0, option.data(), nullptr};
        int argc = 2;
        ASSERT_EQ(cmdline_parse(&argc, argv), 0);
        EXPECT_EQ(resources_get_int("VirtualDevices"), c.value);
        // The option has to reach the ROM and not just the resource: 0x00 is the BRK, 0x20 the
        // first check byte of the trap.
        EXPECT_EQ(mem_read_rom(listen_trap.address), c.value ? 0x00 : 0x20);
    }
    char *text = cmdline_options_string();
    const std::string help = text;
    // The string belongs to the caller and is released with free, after its text has been copied.
    std::free(text);
    EXPECT_NE(help.find("\n-virtualdev\n\tEnable general mechanisms for fast disk/tape emulation\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("\n+virtualdev\n\tDisable general mechanisms for fast disk/tape emulation\n"),
              std::string::npos)
        << help;
}

// The memory code takes the traps out around every load and snapshot of the
// ROM images and puts them back afterwards. The test ROM set's kernal has the
// C64 kernal's bytes at the trap addresses.
TEST_F(TrapsTest, KernalReloadAndRomSnapshotLeaveTheTrapsInstalledOnce)
{
    const std::string dir = testenv_make_dir("roms");
    ASSERT_EQ(sysfile_init("C64"), 0);
    ASSERT_EQ(sysfile_init_resources(), 0);
    ASSERT_EQ(mem_init_resources(), 0);
    // The temporary directory is listed first and holds just the kernal written below; the other
    // ROMs come from the test ROM directory.
    const std::string path = dir + ";" + ZEKO_TEST_ROM_DIR;
    ASSERT_EQ(resources_set_value("Directory", resource_value_t(path.c_str())), 0);
    auto write = [&](const char *name, const bytes_t &data) {
        testenv_write_file(dir + "/" + name, std::string(data.begin(), data.end()));
    };
    const std::string test_kernal = testenv_read_file(std::string(ZEKO_TEST_ROM_DIR) + "/kernal");
    ASSERT_EQ(test_kernal.size(), 0x2000u);
    // From here on the expected images are built from the real test kernal and not from the
    // filler.
    image.assign(test_kernal.begin(), test_kernal.end());
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("kernal")), 0);
    ASSERT_EQ(resources_set_value("BasicName", resource_value_t("basic")), 0);
    ASSERT_EQ(resources_set_value("ChargenName", resource_value_t("chargen")), 0);
    // The ROMs are loaded before any trap is added, so that the next check sees the plain image.
    ASSERT_EQ(mem_load_roms(), 0);
    ASSERT_EQ(kernal_now(), image);
    for (const trap_t &t : test_traps) {
        ASSERT_EQ(traps_add(&t), 0);
    }
    ASSERT_EQ(kernal_now(), image_with_brk_at({&listen_trap, &send_trap, &ready_trap}));

    // Another kernal with the same bytes at the traps but others elsewhere.
    bytes_t other = image;
    // Offsets 0x0100 and 0x1ff0 are clear of the traps at 0x0d24, 0x0d40 and 0x0ea9, so the check
    // bytes still match and the traps go in again.
    other[0x0100] ^= 0xff;
    other[0x1ff0] ^= 0xff;
    write("kernal2", other);
    // Setting the name loads the new kernal at once; no separate load call follows.
    ASSERT_EQ(resources_set_value("KernalName", resource_value_t("kernal2")), 0);
    image = other;
    const bytes_t installed = image_with_brk_at({&listen_trap, &send_trap, &ready_trap});
    EXPECT_EQ(kernal_now(), installed);

    const std::string file = testenv_dir() + "/rom.zsf";
    snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mem_snapshot_write_rom_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);
    // Writing the snapshot must leave the running ROM patched as before.
    EXPECT_EQ(kernal_now(), installed);

    mem_kernal_rom[0x0100] ^= 0xff;  // the read brings the saved byte back
    BYTE major, minor;
    s = snapshot_open(file.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mem_snapshot_read_rom_module(s), 0);
    snapshot_close(s);
    // Shows two things: the altered byte was restored from the snapshot, and the traps are back in
    // place after the read.
    EXPECT_EQ(kernal_now(), installed);

    // One BRK each: switching off gives back exactly the loaded image, which
    // is also what the snapshot holds.
    set_virtual_devices(0);
    // If a BRK had been taken for part of the ROM during the load or the snapshot, a 0x00 would
    // remain here in place of a 0x20, 0x78 or 0xad.
    EXPECT_EQ(kernal_now(), other);
    EXPECT_EQ(log().find("Traps: Error"), std::string::npos) << log();
}

}  // namespace
