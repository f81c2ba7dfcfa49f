// Cartridges on the real 6510 with the test kernal: start-up from an ultimax
// cartridge and from an autostart ROM, the freeze button taken as an NMI
// served from the cartridge.

#include <gtest/gtest.h>

#include <string>

#include "c64/cartridge_fixture.h"
#include "support/testromboot.h"

using namespace cartfix;
using namespace testromboot;

namespace {

// A CRT whose packet data are given.
Bytes crt_holding(int hw, const std::vector<std::pair<chip_t, Bytes>> &packets)
{
    std::vector<chip_t> chips;
    for (const auto &[c, data] : packets) {
        chips.push_back(c);
    }
    Bytes b = crt(hw, chips);
    size_t at = 64;
    for (const auto &[c, data] : packets) {
        std::copy(data.begin(), data.end(), b.begin() + static_cast<long>(at + 16));
        at += 16 + static_cast<size_t>(c.size) * 0x100;
    }
    return b;
}

void put(Bytes &b, size_t at, std::initializer_list<BYTE> bytes)
{
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
}

class CartridgeCpuTest : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        cartridge_reset_for_tests();
        ASSERT_NO_FATAL_FAILURE(power_up_with_cias());
        cartridge_init();
    }
    // The chips' alarms stay for the next power-up to take down.
    void TearDown() override { cartridge_reset_for_tests(); }
    static int nmi() { return interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE); }
};

TEST_F(CartridgeCpuTest, UltimaxCartridgeStartsFromItsOwnResetVector)
{
    Bytes rom(0x2000, 0xea);
    put(rom, 0, {0xa9, 0x5a, 0x8d, 0x00, 0x04, 0x4c, 0x05, 0xe0});  // LDA #$5A; STA $0400; JMP *
    put(rom, 0x1ffc, {0x00, 0xe0});
    const std::string path = write("u.crt", crt_holding(0, {{{0, 0xe0, 0x20, 0}, rom}}));
    ASSERT_EQ(cartridge_attach_image(0, path.c_str()), 0);
    maincpu_loop_start();
    ASSERT_TRUE(run_to(0xe005, 100000));
    EXPECT_EQ(mem_ram[0x0400], 0x5a);
    EXPECT_EQ(mem_config, 16 + 7);
}

TEST_F(CartridgeCpuTest, AutostartRomTakesOverFromTheKernal)
{
    Bytes rom(0x2000, 0xea);
    put(rom, 0, {0x09, 0x80, 0x09, 0x80, 0xc3, 0xc2, 0xcd, 0x38, 0x30});
    put(rom, 9, {0xa9, 0x77, 0x8d, 0x01, 0x04, 0x4c, 0x0e, 0x80});  // LDA #$77; STA $0401; JMP *
    ASSERT_EQ(cartridge_attach_image(-3, write("auto.bin", rom).c_str()), 0);
    maincpu_loop_start();
    ASSERT_TRUE(run_to(0x800e, 200000));
    EXPECT_EQ(mem_ram[0x0401], 0x77);
}

// An Action Replay whose bank 0 holds, at $E100 in the frozen map, a handler
// that marks its run and the stack, then jumps to RAM at $0340, where the
// cartridge is switched off and its NMI released.
class CartridgeFreezeTest : public CartridgeCpuTest {
protected:
    void SetUp() override
    {
        CartridgeCpuTest::SetUp();
        Bytes rom = raw(0x8000);
        put(rom, 0x0100, {0xa9, 0xa5, 0x8d, 0xf0, 0x02,  // LDA #$A5; STA $02F0
                          0xba, 0x8e, 0xf1, 0x02,        // TSX; STX $02F1
                          0x4c, 0x40, 0x03});            // JMP $0340
        put(rom, 0x1ffa, {0x00, 0xe1});
        ASSERT_EQ(cartridge_attach_image(1, write("ar.bin", rom).c_str()), 0);
        maincpu_loop_start();
        ASSERT_TRUE(run_to(IDLE, 40 * FRAME));
    }
    // The loop at $C000: SEI, then 40 instructions of the kind, JMP back.
    static void loop_of(std::initializer_list<BYTE> instruction)
    {
        code_t c{0xc000, {}};
        c.op(0x78);
        for (int i = 0; i < 40; i++) {
            c.bytes.insert(c.bytes.end(), instruction);
        }
        c.abs(0x4c, 0xc001);
        std::copy(c.bytes.begin(), c.bytes.end(), &mem_ram[0xc000]);
        // INC $02F2; LDA #$42 (lines off, NMI released); STA $DE00; JMP *
        const BYTE tail[] = {0xee, 0xf2, 0x02, 0xa9, 0x42, 0x8d, 0x00, 0xde, 0x4c, 0x48, 0x03};
        std::copy(std::begin(tail), std::end(tail), &mem_ram[0x0340]);
        maincpu_regs.pc = 0xc000;
    }
};

TEST_F(CartridgeFreezeTest, TheNmiVectorComesFromTheCartridgeAfterShortAndLongInstructions)
{
    const struct {
        const char *name;
        std::initializer_list<BYTE> instruction;
    } loops[] = {
        {"NOP", {0xea}},
        {"LDA zero page", {0xa5, 0x02}},
    };
    for (const auto &l : loops) {
        for (int phase = 0; phase < 6; phase++) {
            SCOPED_TRACE(std::string(l.name) + " phase " + std::to_string(phase));
            mem_ram[0x02f0] = mem_ram[0x02f2] = 0;
            const BYTE kernal_nmis = mem_ram[0x02a7];
            loop_of(l.instruction);
            run_for(500 + static_cast<clk_t>(phase));
            ASSERT_GE(maincpu_regs.pc, 0xc001u);
            ASSERT_LE(maincpu_regs.pc, 0xc001u + 40 * l.instruction.size());
            cartridge_trigger_freeze();
            ASSERT_TRUE(run_to(0x0348, 1000));
            EXPECT_EQ(mem_ram[0x02f0], 0xa5);
            EXPECT_EQ(mem_ram[0x02f2], 1);
            EXPECT_EQ(mem_ram[0x02a7], kernal_nmis);
            // The interrupted instruction's address on the stack.
            const unsigned sp = mem_ram[0x02f1];
            const unsigned ret = mem_ram[0x0100 + ((sp + 2) & 0xff)] |
                                 (mem_ram[0x0100 + ((sp + 3) & 0xff)] << 8);
            EXPECT_GE(ret, 0xc001u);
            EXPECT_LE(ret, 0xc000u + 40 * l.instruction.size() + 1);
            EXPECT_EQ(nmi(), 0);
            EXPECT_EQ(cartridge_game_line | cartridge_exrom_line, 0);
        }
    }
}

TEST_F(CartridgeFreezeTest, AFreezeHeldByTheCartridgeIsTakenOnce)
{
    loop_of({0xea});
    // Without the release in RAM: the handler's JMP $0340 lands on JMP *.
    const BYTE stay[] = {0x4c, 0x40, 0x03};
    std::copy(std::begin(stay), std::end(stay), &mem_ram[0x0340]);
    run_for(300);
    cartridge_trigger_freeze();
    ASSERT_TRUE(run_to(0x0340, 1000));
    run_for(5000);
    EXPECT_EQ(nmi(), 1);
    EXPECT_EQ(maincpu_regs.pc, 0x0340u);
    EXPECT_EQ(mem_ram[0x02f0], 0xa5);
    EXPECT_EQ(cart_ultimax, 1);
    EXPECT_EQ(export_ram_enabled, 1);
}

// zeko's cartridge options in the headless driver: an autostart ROM runs,
// a missing file ends the start-up with the option's refusal.
TEST(CartridgeC64run, OptionsAttachBeforeTheFirstReset)
{
    testenv_init();
    Bytes rom(0x2000, 0xea);
    put(rom, 0, {0x09, 0x80, 0x09, 0x80, 0xc3, 0xc2, 0xcd, 0x38, 0x30});
    put(rom, 9, {0xa9, 0x77, 0x8d, 0x01, 0x04, 0x4c, 0x0e, 0x80});
    const Bytes crt_file = crt_holding(0, {{{0, 0x80, 0x20, 0}, rom}});
    const std::string dirs = std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR;
    const std::string out = testenv_dir() + "/out.txt";
    struct {
        const char *option;
        std::string file;
        int status;
        const char *text;
    } const runs[] = {
        {"-cart8", write("a.bin", rom), 0, "0401: 77\n"},
        {"-cartcrt", write("a.crt", crt_file), 0, "0401: 77\n"},
        {"-cart8", testenv_dir() + "/none.bin", 1, "not valid for option `-cart8'"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.option);
        EXPECT_EQ(testenv_run({"sh", "-c",
                               std::string(ZEKO_C64RUN) + " -directory '" + dirs + "' " + r.option +
                                   " " + r.file + " --until-pc 800E --cycles 2000000 --dump 0401:1 2>&1"},
                              "", out),
                  r.status);
        EXPECT_NE(testenv_read_file(out).find(r.text), std::string::npos) << testenv_read_file(out);
    }
}

}  // namespace
