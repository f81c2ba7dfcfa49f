// Attaching CRT files and raw dumps: which files are taken, which type they
// become and where their bytes land in the bank images; the settings, the
// options and set-as-default.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "c64/cartridge_fixture.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/zfile.h"

using namespace cartfix;

namespace {

// Where to look after the attach: a bank image at an offset, and what
// should be there (the byte of piece k at offset ko, or $FF when k < 0).
struct probe_t {
    char area;  // 'L' ROML bank, 'H' ROMH bank, 'X' cartridge RAM
    int bank;
    int offset;
    int k;
    int ko;
};

// One row of the attach table. The file is built when the row runs, handed to
// cartridge_attach_image with the given type, and the globals and banks are then compared with the
// remaining fields.
struct attach_case_t {
    const char *name;
    // Type 0 means a CRT file, whose header names the hardware. Other values ask for one
    // particular kind of cartridge, as -3 does for a generic 8 KB dump.
    int type;
    std::function<Bytes()> file;  // null: no file (the Expert)
    // 0 for a file that is taken, -1 for one that is refused.
    int result;
    int cart_type;  // after the attach
    // Stays -1 for raw dumps. A CRT file gives its header's hardware type, except that hardware
    // type 0 becomes -3, -2 or -6 according to the packets it holds.
    int hw_type;
    // Left empty in the rows that expect a refusal, which check the result and the types alone.
    std::vector<probe_t> probes;
};

// Both ROM images are laid out in steps of 8 KB, so bank 2 at offset 7 is index 0x4007. Cartridge
// RAM has no banks here, and the bank of an 'X' probe is ignored.
BYTE seen(const probe_t &p)
{
    switch (p.area) {
    case 'L': return roml_banks[p.bank * 0x2000 + p.offset];
    case 'H': return romh_banks[p.bank * 0x2000 + p.offset];
    default: return export_ram[p.offset];
    }
}

// Drops the last n bytes of a file to imitate a truncated one. n must not exceed the size of b, or
// the start of the range would lie before the beginning. The argument is a copy, so the caller's
// bytes stay whole.
Bytes cut(Bytes b, size_t n)
{
    b.erase(b.end() - static_cast<long>(n), b.end());
    return b;
}

// Builds a CRT file with one 8 KB packet for each listed bank, all at the same load address. The
// piece number is the position in the list, not the bank: for {3, 2, 1, 0} the packet of bank 3
// carries piece 0. Probes can therefore tell a loader that obeys the bank number from one that
// stores packets in file order.
Bytes banks_of(int hw, const std::vector<int> &banks, int load = 0x80)
{
    std::vector<chip_t> chips;
    for (size_t i = 0; i < banks.size(); i++) {
        chips.push_back({banks[i], load, 0x20, static_cast<int>(i)});
    }
    return crt(hw, chips);
}

// The table is built on the first call and kept for the rest of the run. Its rows hold functions
// rather than file contents, so an image as large as 64 KB exists just while its own row is being
// tested.
const std::vector<attach_case_t> &attach_cases()
{
    static const std::vector<attach_case_t> cases = {
        // Raw dumps.
        {"generic 8 KB", -3, [] { return raw(0x2000); }, 0, -3, -1,
         {{'L', 0, 0, 0, 0}, {'L', 0, 0x1fff, 0, 0x1fff}}},
        {"generic 8 KB with load address", -3, [] { return raw(0x2000, true); }, 0, -3, -1,
         {{'L', 0, 0, 0, 0}, {'L', 0, 0x1fff, 0, 0x1fff}}},
        {"generic 8 KB of 8193 bytes", -3, [] { return raw(0x2001); }, -1, -1, -1, {}},
        {"generic 8 KB cut short", -3, [] { return raw(0x1fff); }, -1, -1, -1, {}},
        {"generic 16 KB", -2, [] { return raw(0x4000); }, 0, -2, -1,
         {{'L', 0, 5, 0, 5}, {'H', 0, 5, 1, 5}}},
        {"generic 16 KB with load address", -2, [] { return raw(0x4000, true); }, 0, -2, -1,
         {{'L', 0, 5, 0, 5}, {'H', 0, 0x1fff, 1, 0x1fff}}},
        {"Epyx with load address", 10, [] { return raw(0x2000, true); }, 0, 10, -1,
         {{'L', 0, 0x1f18, 0, 0x1f18}}},
        {"Westermann with load address", 11, [] { return raw(0x4000, true); }, 0, 11, -1,
         {{'H', 0, 0, 1, 0}}},
        {"raw 16 KB of type 16", 16, [] { return raw(0x4000); }, 0, 16, -1, {{'H', 0, 1, 1, 1}}},
        {"Super Snapshot 32 KB", -4, [] { return raw(0x8000); }, 0, -4, -1,
         {{'L', 0, 9, 0, 9}, {'H', 0, 9, 1, 9}, {'L', 1, 9, 2, 9}, {'H', 1, 9, 3, 9}}},
        {"Super Snapshot 64 KB", -12, [] { return raw(0x10000); }, 0, -12, -1,
         {{'L', 3, 9, 6, 9}, {'H', 3, 9, 7, 9}, {'L', 1, 9, 2, 9}}},
        {"IEEE-488: the upper 4 KB stay $FF", -11, [] { return raw(0x1000); }, 0, -11, -1,
         {{'L', 0, 0xfff, 0, 0xfff}, {'L', 0, 0x1000, -1, 0}, {'L', 0, 0x1fff, -1, 0}}},
        {"Action Replay", 1, [] { return raw(0x8000); }, 0, 1, -1,
         {{'L', 2, 7, 2, 7}, {'H', 2, 7, 2, 7}, {'H', 3, 0x1ffa, 3, 0x1ffa}}},
        {"Atomic Power", 9, [] { return raw(0x8000); }, 0, 9, -1, {{'L', 3, 0, 3, 0}}},
        {"Action Replay cut short", 1, [] { return raw(0x7fff); }, -1, -1, -1, {}},
        {"no raw form of type 5", 5, [] { return raw(0x2000); }, -1, -1, -1, {}},

        // CRT files of hardware type 0.
        {"CRT 8 KB", 0, [] { return crt(0, {{0, 0x80, 0x20, 0}}); }, 0, 0, -3,
         {{'L', 0, 0x123, 0, 0x123}}},
        {"CRT 16 KB", 0, [] { return crt(0, {{0, 0x80, 0x40, 0}}); }, 0, 0, -2,
         {{'L', 0, 3, 0, 3}, {'H', 0, 3, 0, 0x2003}}},
        {"CRT 8 KB and 8 KB at $E000: ultimax", 0,
         [] { return crt(0, {{0, 0x80, 0x20, 0}, {0, 0xe0, 0x20, 1}}); }, 0, 0, -6,
         {{'L', 0, 0, 0, 0}, {'H', 0, 0x1ffc, 1, 0x1ffc}}},
        {"CRT 4 KB at $F000: ultimax at offset $3000", 0, [] { return crt(0, {{0, 0xf0, 0x10, 0}}); },
         0, 0, -6, {{'H', 0, 0x1000, 0, 0}, {'H', 0, 0xfff, -1, 0}, {'L', 0, 0, -1, 0}}},
        {"CRT at $A000 alone", 0, [] { return crt(0, {{0, 0xa0, 0x20, 0}}); }, -1, -1, -1, {}},
        {"CRT 4 KB at $E000 ends below $10000", 0, [] { return crt(0, {{0, 0xe0, 0x10, 0}}); },
         -1, -1, -1, {}},
        {"CRT 8 KB then a packet at $A000", 0,
         [] { return crt(0, {{0, 0x80, 0x20, 0}, {0, 0xa0, 0x20, 1}}); }, -1, -1, -1, {}},
        {"CRT without packets", 0, [] { return crt(0, {}); }, -1, -1, -1, {}},

        // The other hardware types.
        {"Action Replay CRT, banks in any order", 0, [] { return banks_of(1, {3, 2, 1, 0}); }, 0, 0,
         1, {{'L', 3, 4, 0, 4}, {'H', 3, 4, 0, 4}, {'L', 0, 4, 3, 4}}},
        {"Action Replay CRT with three packets", 0, [] { return banks_of(1, {0, 1, 2}); }, -1, -1,
         -1, {}},
        {"Action Replay CRT bank 4", 0, [] { return banks_of(1, {0, 1, 2, 4}); }, -1, -1, -1, {}},
        {"Atomic Power CRT", 0, [] { return banks_of(9, {0, 1, 2, 3}); }, 0, 0, 9,
         {{'H', 1, 0, 1, 0}}},
        {"KCS CRT: $A000 packet into ROMH", 0,
         [] { return crt(2, {{0, 0xa0, 0x20, 0}, {0, 0x80, 0x20, 1}}); }, 0, 0, 2,
         {{'L', 0, 8, 1, 8}, {'H', 0, 8, 0, 8}}},
        {"Simons' BASIC CRT", 0, [] { return crt(4, {{0, 0x80, 0x20, 0}, {0, 0xa0, 0x20, 1}}); }, 0,
         0, 4, {{'H', 0, 8, 1, 8}}},
        {"KCS CRT with a packet at $C000", 0,
         [] { return crt(2, {{0, 0x80, 0x20, 0}, {0, 0xc0, 0x20, 1}}); }, -1, -1, -1, {}},
        {"KCS CRT with one packet", 0, [] { return crt(2, {{0, 0x80, 0x20, 0}}); }, -1, -1, -1, {}},
        {"Final Cartridge III CRT", 0,
         [] {
             // A 16 KB packet spans two 8 KB pieces, so the piece numbers go up by two. The
             // packets are out of order on purpose: the first one names bank 2, so its lower half
             // must be found in ROML bank 2 and its upper half, from offset 0x2000, in ROMH bank
             // 2.
             return crt(3, {{2, 0x80, 0x40, 0}, {0, 0x80, 0x40, 2}, {1, 0x80, 0x40, 4},
                            {3, 0x80, 0x40, 6}});
         },
         0, 0, 3, {{'L', 2, 6, 0, 6}, {'H', 2, 6, 0, 0x2006}, {'L', 3, 6, 6, 6}}},
        {"Ocean CRT: ROMH from the second 128 KB", 0, [] { return banks_of(5, {0, 1, 20, 63}); }, 0,
         0, 5, {{'L', 20, 2, 2, 2}, {'L', 63, 2, 3, 2}, {'H', 4, 2, 2, 2}, {'L', 2, 2, -1, 0}}},
        {"Ocean CRT bank 64", 0, [] { return banks_of(5, {0, 64}); }, -1, -1, -1, {}},
        {"Ocean CRT at $E000", 0, [] { return banks_of(5, {0}, 0xe0); }, -1, -1, -1, {}},
        {"Ocean CRT packet header cut short", 0, [] { return cut(banks_of(5, {0, 1}), 0x2000 + 5); },
         -1, -1, -1, {}},
        {"Ocean CRT data cut short", 0, [] { return cut(banks_of(5, {0, 1}), 1); }, -1, -1, -1, {}},
        {"System 3 CRT", 0, [] { return banks_of(15, {0, 40}); }, 0, 0, 15, {{'L', 40, 0, 1, 0}}},
        {"Dinamic CRT", 0, [] { return banks_of(17, {7, 15}); }, 0, 0, 17, {{'L', 15, 0, 1, 0}}},
        {"Fun Play CRT: bank bits folded", 0, [] { return banks_of(7, {0, 5, 8, 9}); }, 0, 0, 7,
         {{'L', 0, 1, 0, 1}, {'L', 1, 1, 1, 1}, {'L', 2, 1, 2, 1}, {'L', 3, 1, 3, 1}}},
        {"Super Games CRT", 0,
         [] { return crt(8, {{1, 0x80, 0x40, 0}, {3, 0x80, 0x40, 2}}); }, 0, 0, 8,
         {{'L', 1, 0, 0, 0}, {'H', 1, 0, 0, 0x2000}, {'L', 3, 0, 2, 0}, {'L', 0, 0, -1, 0}}},
        {"Super Games CRT at $A000", 0, [] { return crt(8, {{0, 0xa0, 0x40, 0}}); }, -1, -1, -1,
         {}},
        {"Super Games CRT bank 4", 0, [] { return crt(8, {{4, 0x80, 0x40, 0}}); }, -1, -1, -1, {}},
        {"Westermann CRT", 0, [] { return crt(11, {{0, 0x80, 0x40, 0}}); }, 0, 0, 11,
         {{'H', 0, 0x10, 0, 0x2010}}},
        {"Final Cartridge CRT", 0, [] { return crt(13, {{0, 0x80, 0x40, 0}}); }, 0, 0, 13,
         {{'L', 0, 0x1e00, 0, 0x1e00}}},
        {"Warp Speed CRT", 0, [] { return crt(16, {{0, 0x80, 0x40, 0}}); }, 0, 0, 16,
         {{'H', 0, 0x1f00, 0, 0x3f00}}},
        {"Westermann CRT at $A000", 0, [] { return crt(11, {{0, 0xa0, 0x40, 0}}); }, -1, -1, -1,
         {}},
        {"Expert CRT into the RAM", 0, [] { return crt(6, {{0, 0x80, 0x20, 0}}); }, 0, 0, 6,
         {{'X', 0, 0x1fff, 0, 0x1fff}}},
        {"Epyx CRT", 0, [] { return crt(10, {{0, 0x80, 0x20, 0}}); }, 0, 0, 10,
         {{'L', 0, 0x1f38, 0, 0x1f38}}},
        {"REX CRT", 0, [] { return crt(12, {{0, 0x80, 0x20, 0}}); }, 0, 0, 12, {{'L', 0, 0, 0, 0}}},
        {"Epyx CRT cut short", 0, [] { return crt(10, {{0, 0x80, 0x20, 0, 0x1000}}); }, -1, -1, -1,
         {}},
        {"hardware type 14", 0, [] { return crt(14, {{0, 0x80, 0x40, 0}}); }, -1, -1, -1, {}},
        {"hardware type 18", 0, [] { return crt(18, {{0, 0x80, 0x20, 0}}); }, -1, -1, -1, {}},
        {"header cut short", 0, [] { return cut(crt(10, {}), 1); }, -1, -1, -1, {}},

        // The Expert needs no file.
        {"raw Expert: 8 KB of $FF", 6, nullptr, 0, 6, -1,
         {{'X', 0, 0, -1, 0}, {'X', 0, 0x1fff, -1, 0}}},
    };
    return cases;
}

class CartridgeAttachTest : public CartridgeFixture {};

// Runs the whole table in one test. The expectations do not stop the loop, so one bad row still
// lets the later ones report, each under its own name.
TEST_F(CartridgeAttachTest, EveryTypeTakesItsFilesAndPutsTheBytesInTheirBanks)
{
    for (const attach_case_t &c : attach_cases()) {
        SCOPED_TRACE(c.name);
        // Many neighbouring rows use type 0, and a failed attach of the type already in place
        // keeps the old cartridge. Without this detach, a row expecting -1 would see the cartridge
        // of the row before it.
        cartridge_detach_image();
        // Clearing the RAM to 0 makes sure that the $FF bytes of the raw Expert and the bytes of
        // its CRT come from this attach and not from an earlier row.
        std::fill(std::begin(export_ram), std::end(export_ram), BYTE{0});
        // The same file name is written again for each row. A row without a file passes a null
        // name below, not this empty path.
        const std::string path = c.file ? write("image", c.file()) : "";
        EXPECT_EQ(cartridge_attach_image(c.type, c.file ? path.c_str() : nullptr), c.result);
        EXPECT_EQ(cartridge_type, c.cart_type);
        EXPECT_EQ(cart_hw_type, c.hw_type);
        for (const probe_t &p : c.probes) {
            SCOPED_TRACE(std::string(1, p.area) + std::to_string(p.bank) + "@" +
                         std::to_string(p.offset));
            // The ROM images are not cleared between rows, so a probe expecting $FF also requires
            // the attach to overwrite what an earlier, larger cartridge left in the unused part of
            // the bank.
            EXPECT_EQ(seen(p), p.k < 0 ? 0xff : img(p.k, p.ko));
        }
        if (c.result == 0) {
            // EXPECT_STREQ accepts two null pointers as equal, which covers the Expert attached
            // without a file.
            EXPECT_STREQ(cartridge_get_file_name(), c.file ? path.c_str() : nullptr);
        }
    }
}

// The file would attach if it were left alone, as the 8 KB row of the table shows, so each refusal
// is due to the one changed byte among the first 16.
TEST_F(CartridgeAttachTest, ASignatureDifferingInAnyByteIsRefused)
{
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        Bytes b = crt(0, {{0, 0x80, 0x20, 0}});
        // Flipping the lowest bit changes the byte whatever its value was, so no round can pass
        // the original signature by chance.
        b[i] ^= 0x01;
        EXPECT_EQ(cartridge_attach_image(0, write("sig.crt", b).c_str()), -1);
        EXPECT_EQ(cartridge_type, -1);
    }
}

// The Expert starts in mode 1 when attached empty and in mode 2 when its RAM is filled from a CRT
// file. The second attach follows directly on the first, so it also has to replace the mode that
// was already set.
TEST_F(CartridgeAttachTest, ModesOfTheExpert)
{
    ASSERT_EQ(cartridge_attach_image(6, nullptr), 0);
    EXPECT_EQ(cartridge_mode, 1);
    EXPECT_EQ(cart_aux_register, 2);
    // The OR is 0 only when both lines are 0.
    EXPECT_EQ(cartridge_game_line | cartridge_exrom_line, 0);
    ASSERT_EQ(cartridge_attach_image(0, write("x.crt", crt(6, {{0, 0x80, 0x20, 0}})).c_str()), 0);
    EXPECT_EQ(cartridge_mode, 2);
}

// Three calls that name no cartridge: type -1 even with a good path, type 1 with an empty name,
// and a CRT with a null name. They count as success, returning 0, and leave the 8 KB cartridge in
// place. The Expert, type 6, is different: there a null name does attach.
TEST_F(CartridgeAttachTest, NothingToAttachChangesNothing)
{
    const std::string path = write("c8.bin", raw(0x2000));
    ASSERT_EQ(cartridge_attach_image(-3, path.c_str()), 0);
    roml_bank = 0;
    // The first pair spells out its type because the element type of the list cannot be deduced
    // from plain braces such as {1, ""}.
    for (auto [type, name] : {std::pair<int, const char *>{-1, path.c_str()}, {1, ""}, {0, nullptr}}) {
        EXPECT_EQ(cartridge_attach_image(type, name), 0);
        EXPECT_EQ(cartridge_type, -3);
        EXPECT_STREQ(cartridge_get_file_name(), path.c_str());
        EXPECT_EQ(cartridge_exrom_line, 1);
    }
}

// Asking for another type gives up the old cartridge even though the new file turns out to be too
// short. Compare the next test, where the type stays the same.
TEST_F(CartridgeAttachTest, AFailedAttachOfAnotherTypeLeavesNoCartridge)
{
    ASSERT_EQ(cartridge_attach_image(-3, write("c8.bin", raw(0x2000)).c_str()), 0);
    EXPECT_EQ(cartridge_attach_image(1, write("short.bin", raw(0x100)).c_str()), -1);
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_EQ(cartridge_get_file_name(), nullptr);
    EXPECT_EQ(cartridge_loaded_type, -1);
    EXPECT_EQ(cartridge_exrom_line | cartridge_game_line, 0);
    EXPECT_EQ(mem_read(0x8000), 0);  // RAM again
}

// "Same type" refers to the type passed to the attach, 0 for both files, and not to the hardware:
// the good file is hardware type 1, the refused one type 5. The old hardware type has to survive
// along with the name and the bytes.
TEST_F(CartridgeAttachTest, AFailedAttachOfTheSameTypeKeepsTheCartridge)
{
    const std::string good = write("ar.crt", banks_of(1, {0, 1, 2, 3}));
    ASSERT_EQ(cartridge_attach_image(0, good.c_str()), 0);
    EXPECT_EQ(cartridge_attach_image(0, write("bad.crt", crt(5, {{0, 0x80, 0x20, 9, 10}})).c_str()),
              -1);
    EXPECT_EQ(cartridge_type, 0);
    EXPECT_EQ(cart_hw_type, 1);
    // For a CRT file this holds the hardware type from the header, while cartridge_type stays 0.
    EXPECT_EQ(cartridge_loaded_type, 1);
    EXPECT_STREQ(cartridge_get_file_name(), good.c_str());
    // Bank 0 must still hold piece 0 of the good file, so nothing of the refused packet, which is
    // aimed at the same bank, may have reached the image.
    EXPECT_EQ(roml_banks[0], img(0, 0));
}

TEST_F(CartridgeAttachTest, AMissingFileIsRefused)
{
    EXPECT_EQ(cartridge_attach_image(-3, (testenv_dir() + "/none.bin").c_str()), -1);
    EXPECT_EQ(cartridge_type, -1);
}

TEST_F(CartridgeAttachTest, AGzippedCrtAttaches)
{
    const std::string path = write("packed.crt", crt(0, {{0, 0x80, 0x40, 3}}));
    // gzip replaces packed.crt by packed.crt.gz, so the attach below can find only the compressed
    // file. The test needs a gzip program on the host.
    ASSERT_EQ(testenv_run({"gzip", "-f", path}), 0);
    ASSERT_EQ(cartridge_attach_image(0, (path + ".gz").c_str()), 0);
    EXPECT_EQ(cart_hw_type, -2);
    // The second 8 KB of the packet go to ROMH, so offset 0x100 there is offset 0x2100 in the
    // packet.
    EXPECT_EQ(romh_banks[0x100], img(3, 0x2100));
}

TEST_F(CartridgeAttachTest, DetachReleasesTheLinesAndForgetsTheName)
{
    ASSERT_EQ(cartridge_attach_image(0, write("u.crt", crt(0, {{0, 0xe0, 0x20, 0}})).c_str()), 0);
    // This single packet at $E000 makes an ultimax cartridge, which adds 16 to the memory
    // configuration. After the detach it must be back at 7, so a line left asserted would show.
    EXPECT_EQ(mem_config, 16 + 7);
    cartridge_detach_image();
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_EQ(cart_hw_type, -1);
    EXPECT_EQ(cartridge_loaded_type, -1);
    EXPECT_EQ(cartridge_get_file_name(), nullptr);
    EXPECT_EQ(mem_config, 7);
    EXPECT_EQ(cart_ultimax, 0);
}

// With the settings and options registered.
class CartridgeSettingsTest : public CartridgeFixture {
protected:
    // The registries have to exist before the cartridge code adds its settings and options, and
    // the defaults come last because they are applied to settings already registered. A failed
    // ASSERT here makes the test body be skipped.
    void SetUp() override
    {
        CartridgeFixture::SetUp();
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(cartridge_init_resources(), 0);
        ASSERT_EQ(cartridge_init_cmdline_options(), 0);
        resources_set_defaults();
    }
    // Emptying both registries lets the next test register the same names afresh.
    void TearDown() override
    {
        CartridgeFixture::TearDown();
        resources_reset_for_tests();
        cmdline_reset_for_tests();
    }
    // Runs the option parser on a command line built from words and returns its result. The words
    // are taken by value because the parser gets pointers to writable characters, which must stay
    // valid until it returns.
    static int parse(std::vector<std::string> words)
    {
        // The program name fills argv[0]. It has to go in before the pointers are collected, since
        // an insert moves the strings and would leave the pointers dangling.
        words.insert(words.begin(), "zeko");
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        // The closing null pointer follows the argv convention and is not counted in argc.
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        return cmdline_parse(&argc, argv.data());
    }
};

TEST_F(CartridgeSettingsTest, FactoryValues)
{
    EXPECT_EQ(resources_get_int("CartridgeType"), -1);
    EXPECT_STREQ(resources_get_string("CartridgeFile"), "");
    EXPECT_EQ(resources_get_int("CartridgeMode"), 0);
    EXPECT_EQ(cartridge_type, -1);
}

// The type alone is accepted and merely remembered; the attach happens when the file arrives. The
// reverse order is not covered here.
TEST_F(CartridgeSettingsTest, TypeThenFileAttachAsASettingsFileSetsThem)
{
    const std::string path = write("ar.bin", raw(0x8000));
    ASSERT_EQ(resources_set_value("CartridgeType", 1), 0);
    EXPECT_EQ(cartridge_type, -1);  // no file yet
    ASSERT_EQ(resources_set_value("CartridgeFile", path.c_str()), 0);
    EXPECT_EQ(cartridge_type, 1);
    EXPECT_STREQ(cartridge_get_file_name(), path.c_str());
    // On two char pointers EXPECT_NE compares addresses, not text. The cartridge and the setting
    // must each own their string, so that changing one cannot leave the other pointing at freed
    // memory.
    EXPECT_NE(cartridge_get_file_name(), resources_get_string("CartridgeFile"));  // own copies
}

TEST_F(CartridgeSettingsTest, TypeMinusOneDetaches)
{
    ASSERT_EQ(resources_set_value("CartridgeType", -3), 0);
    ASSERT_EQ(resources_set_value("CartridgeFile", write("c8.bin", raw(0x2000)).c_str()), 0);
    ASSERT_EQ(cartridge_type, -3);
    // The file setting is still filled in at this point, so the type alone has to be enough to
    // detach.
    ASSERT_EQ(resources_set_value("CartridgeType", -1), 0);
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_EQ(cartridge_exrom_line, 0);
    // The defaults set both the type and the file again, and neither step may bring the cartridge
    // back.
    resources_set_defaults();
    EXPECT_EQ(cartridge_type, -1);
}

// Covers the two ways a setter can fail. A refused type takes the cartridge away and the setting
// becomes -1, neither the old -3 nor the requested 1. A refused file under an unchanged type keeps
// the previous path.
TEST_F(CartridgeSettingsTest, AFailedSetterKeepsTheSettingAndTheCartridgeAgree)
{
    const std::string path = write("c8.bin", raw(0x2000));
    ASSERT_EQ(resources_set_value("CartridgeType", -3), 0);
    ASSERT_EQ(resources_set_value("CartridgeFile", path.c_str()), 0);
    // A 32 KB type with the 8 KB file: refused, the 8 KB cartridge is gone.
    EXPECT_EQ(resources_set_value("CartridgeType", 1), -1);
    EXPECT_EQ(cartridge_type, -1);
    EXPECT_EQ(resources_get_int("CartridgeType"), -1);
    EXPECT_EQ(cartridge_exrom_line | cartridge_game_line, 0);
    // With no cartridge left, the freeze button must not raise an NMI.
    cartridge_trigger_freeze();
    EXPECT_EQ(nmi(), 0);
    // A file refused by the type in force leaves the setting as it was.
    ASSERT_EQ(resources_set_value("CartridgeType", -3), 0);
    EXPECT_EQ(cartridge_type, -3);
    EXPECT_EQ(resources_set_value("CartridgeFile", write("bad.bin", raw(10)).c_str()), 0 - 1);
    EXPECT_STREQ(resources_get_string("CartridgeFile"), path.c_str());
}

// Making the current cartridge the default has to record its type and file without attaching it
// again, since that would reset its state. Each half changes some state first and looks for it
// afterwards.
TEST_F(CartridgeSettingsTest, SetAsDefaultWritesTheSettingsAndKeepsTheBanking)
{
    ASSERT_EQ(parse({"-cartexpert"}), 0);
    ASSERT_EQ(cartridge_type, 6);
    // An empty Expert is filled with $FF when attached, so this byte would be lost if the call
    // below attached it again.
    export_ram[0x100] = 0x42;
    // Attaching the empty Expert sets mode 1, so mode 0 serves as a second mark that must survive.
    ASSERT_EQ(resources_set_value("CartridgeMode", 0), 0);
    cartridge_set_default();
    EXPECT_EQ(resources_get_int("CartridgeType"), 6);
    // The Expert has no file name, and the null pointer is stored as an empty string.
    EXPECT_STREQ(resources_get_string("CartridgeFile"), "");
    EXPECT_EQ(export_ram[0x100], 0x42);
    EXPECT_EQ(cartridge_mode, 0);

    const std::string path = write("ar.bin", raw(0x8000));
    ASSERT_EQ(parse({"-cartar", path}), 0);
    // The value 0x08 selects bank 1 in the Action Replay, which is the banking that must still be
    // in force after the call.
    mem_store(0xde00, 0x08);  // bank 1
    ASSERT_EQ(roml_bank, 1);
    cartridge_set_default();
    EXPECT_EQ(resources_get_int("CartridgeType"), 1);
    EXPECT_STREQ(resources_get_string("CartridgeFile"), path.c_str());
    EXPECT_EQ(roml_bank, 1);
    // With nothing attached, the call has to clear both settings that the Action Replay left
    // behind.
    cartridge_detach_image();
    cartridge_set_default();
    EXPECT_EQ(resources_get_int("CartridgeType"), -1);
    EXPECT_STREQ(resources_get_string("CartridgeFile"), "");
}

// The options run one after another without a detach, so each one also has to replace the
// cartridge of the one before. The setting must follow too, not just the attached type.
TEST_F(CartridgeSettingsTest, EveryOptionAttachesItsType)
{
    struct {
        const char *option;
        int type;
        size_t size;
    } const options[] = {
        {"-cart8", -3, 0x2000},    {"-cart16", -2, 0x4000},  {"-cartar", 1, 0x8000},
        {"-cartap", 9, 0x8000},    {"-cartepyx", 10, 0x2000}, {"-cartss4", -4, 0x8000},
        {"-cartss5", -12, 0x10000}, {"-cartieee488", -11, 0x1000}, {"-cartwestermann", 11, 0x4000},
    };
    for (const auto &o : options) {
        SCOPED_TRACE(o.option);
        // The file is rewritten at the exact size its type demands; the same path is reused, so a
        // changed type or content must take effect even when the name does not change.
        ASSERT_EQ(parse({o.option, write("o.bin", raw(o.size))}), 0);
        EXPECT_EQ(cartridge_type, o.type);
        EXPECT_EQ(resources_get_int("CartridgeType"), o.type);
    }
    // -cartcrt gives type 0 whatever the hardware is; the 3 comes from the file's header.
    ASSERT_EQ(parse({"-cartcrt", write("o.crt", crt(3, {{0, 0x80, 0x40, 0}, {1, 0x80, 0x40, 2},
                                                          {2, 0x80, 0x40, 4}, {3, 0x80, 0x40, 6}}))}),
              0);
    EXPECT_EQ(cartridge_type, 0);
    EXPECT_EQ(cart_hw_type, 3);
    ASSERT_EQ(parse({"-cartexpert"}), 0);
    EXPECT_EQ(cartridge_type, 6);
    // This option takes no file, and the name of the CRT file before it must be gone.
    EXPECT_EQ(cartridge_get_file_name(), nullptr);
    // Hardware type 14 is refused. As the Expert in place is type 6 and the request is type 0, the
    // failure leaves no cartridge at all.
    EXPECT_EQ(parse({"-cartcrt", write("bad.crt", crt(14, {}))}), -1);
    EXPECT_EQ(cartridge_type, -1);
}

}  // namespace
