#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/cia2.h"
#include "c64/cia2_internal.h"
#include "c64/ciacore.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/snapshot.h"
#include "support/testenv.h"

namespace {

std::vector<int> vbank_calls;
std::vector<std::string> calls;
std::vector<int> strobe_levels;
int prints;
int last_strobe = -1;
bool cable;
BYTE cable_input = 0xff;
bool flag_on_run;

void record_vbank(int bank) { vbank_calls.push_back(bank); }
void printer_strobe(int level)
{
    // Prints on a falling strobe, as the user-port printer does.
    if (last_strobe > 0 && level == 0) {
        prints++;
    }
    last_strobe = level;
    strobe_levels.push_back(level);
}
void printer_data(BYTE data) { calls.push_back("data " + std::to_string(data)); }
int cable_enabled() { return cable ? 1 : 0; }
void cable_write(BYTE v) { calls.push_back("cable " + std::to_string(v)); }
BYTE cable_read() { return cable_input; }
void cable_pulse() { calls.push_back("pulse"); }
void cable_undump(BYTE v) { calls.push_back("undump " + std::to_string(v)); }
void run_drives()
{
    calls.push_back("run");
    if (flag_on_run) {
        cia2_set_flag();  // a handshake the drive gave meanwhile
    }
}
void iec_undump(BYTE v) { calls.push_back("iec " + std::to_string(v)); }

class Cia2Test : public testing::Test {
protected:
    void SetUp() override
    {
        cia2_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        ciat_init_table();
        cia2_init();
        mem_build_tables();
        vbank_calls.clear();
        calls.clear();
        strobe_levels.clear();
        prints = 0;
        last_strobe = -1;
        cable = false;
        cable_input = 0xff;
        flag_on_run = false;
        mem_vicii_hooks.set_vbank = record_vbank;
        cia2_hooks.printer_userport_write_strobe = printer_strobe;
        cia2_hooks.printer_userport_write_data = printer_data;
        maincpu_clk = 100;
        cia2_reset();
    }
    static void store(WORD addr, BYTE value, clk_t t)
    {
        maincpu_clk = t + 1;
        mem_store(addr, value);
    }
    static BYTE read(WORD addr, clk_t t)
    {
        maincpu_clk = t;
        return mem_read(addr);
    }
    static void plug_cable()
    {
        cable = true;
        cia2_hooks.parcable_enabled = cable_enabled;
        cia2_hooks.parcable_cpu_write = cable_write;
        cia2_hooks.parcable_cpu_read = cable_read;
        cia2_hooks.parcable_cpu_pulse = cable_pulse;
        cia2_hooks.parcable_cpu_undump = cable_undump;
        cia2_hooks.parcable_run_drives = run_drives;
    }
};

}  // namespace

// Bank = NOT PA0-1; the memory map hears of a change only.
TEST_F(Cia2Test, PortASelectsTheVicBank)
{
    EXPECT_EQ(vbank_calls, (std::vector<int>{0}));  // reset
    store(0xdd00, 0x03, 200);
    store(0xdd02, 0x03, 201);  // pins 11: bank 0, no change
    store(0xdd00, 0x00, 202);  // bank 3
    store(0xdd00, 0x00, 203);
    store(0xdd00, 0x08, 204);  // other bits: same bank
    store(0xdd00, 0x02, 205);  // bank 1
    store(0xdd00, 0x01, 206);  // bank 2
    EXPECT_EQ(vbank_calls, (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(mem_vbank, 2);
}

// Without drives CLK in and DATA in read the complement of CLK out and
// DATA out.
TEST_F(Cia2Test, SerialLinesReadBackTheOutputs)
{
    store(0xdd02, 0x3f, 200);
    const struct {
        BYTE out;
        BYTE in;
    } cases[] = {{0x00, 0xc0}, {0x10, 0x80}, {0x20, 0x40}, {0x30, 0x00}};
    clk_t t = 201;
    for (const auto &k : cases) {
        store(0xdd00, static_cast<BYTE>(0x03 | k.out), t++);
        EXPECT_EQ(read(0xdd00, t++), static_cast<BYTE>(0x03 | k.out | k.in)) << int(k.out);
        EXPECT_EQ(cia2_peek(0xdd00), static_cast<BYTE>(0x03 | k.out | k.in));
    }
}

// The reset gives the strobe the level its pins imply, so the kernal's
// IOINIT ($07 to PRA, $3F to DDRA) prints nothing.
TEST_F(Cia2Test, ResetAndIoinitPrintNothing)
{
    EXPECT_EQ(strobe_levels, (std::vector<int>{0}));
    store(0xdd00, 0x07, 200);
    store(0xdd02, 0x3f, 201);
    EXPECT_EQ(prints, 0);
    // PA2 low then high again: a byte is strobed out on the falling edge.
    store(0xdd00, 0x03, 202);
    store(0xdd00, 0x07, 203);
    EXPECT_EQ(prints, 1);
}

TEST_F(Cia2Test, PortBParallelCableAndPrinterData)
{
    // Without the cable: inputs read high, the printer gets the pins.
    store(0xdd03, 0x0f, 200);
    store(0xdd01, 0x05, 201);
    EXPECT_EQ(read(0xdd01, 202), 0xf5);
    EXPECT_EQ(calls, (std::vector<std::string>{"data 255", "data 245", "data 245"}));

    plug_cable();
    calls.clear();
    cable_input = 0x3c;
    EXPECT_EQ(read(0xdd01, 203), 0x35);  // input AND NOT DDRB, PRB AND DDRB
    EXPECT_EQ(calls, (std::vector<std::string>{"pulse", "data 245"}));
    calls.clear();
    EXPECT_EQ(cia2_peek(0xdd01), 0x35);  // no pulse, no printer
    EXPECT_TRUE(calls.empty());
    store(0xdd03, 0xff, 204);           // pins change: cable gets them, no pulse
    store(0xdd01, 0x05, 205);           // no change: pulse and data only
    EXPECT_EQ(calls, (std::vector<std::string>{"cable 5", "pulse", "data 5"}));
}

// The ICR read first runs the drives with the cable, so a handshake they
// gave meanwhile shows as FLAG; FLAG from the user port only at level 0.
TEST_F(Cia2Test, IcrReadSeesTheDrivesHandshake)
{
    plug_cable();
    flag_on_run = true;
    EXPECT_EQ(read(0xdd0d, 200), 0x10);
    flag_on_run = false;
    cia2_set_flag_from_userport(1);
    EXPECT_EQ(read(0xdd0d, 201), 0x00);
    cia2_set_flag_from_userport(0);
    EXPECT_EQ(read(0xdd0d, 202), 0x10);
}

// CIA2 drives the NMI of source 3, also after an ICR read one cycle before
// the underflow, and does not assert it again while it stays asserted.
TEST_F(Cia2Test, TimerDrivesTheNmi)
{
    store(0xdd04, 10, 200);
    store(0xdd05, 0, 201);
    store(0xdd0d, 0x81, 202);
    store(0xdd0e, 0x09, 210);  // underflow at 222
    read(0xdd0d, 221);
    maincpu_clk = 225;
    alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    EXPECT_TRUE(maincpu_int_status.pending_int[CIA2_INT_SOURCE] & IK_NMI);
    EXPECT_FALSE(maincpu_int_status.pending_int[CIA2_INT_SOURCE] & IK_IRQ);
    EXPECT_EQ(maincpu_int_status.nmi_clk, 223u);
    maincpu_int_status.global_pending_int &= ~IK_NMI;  // taken
    cia2_set_flag();
    store(0xdd0d, 0x90, 226);
    EXPECT_FALSE(maincpu_int_status.global_pending_int & IK_NMI);
    EXPECT_EQ(read(0xdd0d, 227), 0x91);
    EXPECT_EQ(maincpu_int_status.nnmi, 0);
}

// Reading the module restores the VIC bank, the serial-bus outputs, the
// cable byte and the printer data.
TEST_F(Cia2Test, SnapshotRestoresTheBankAndTheLines)
{
    cia2_hooks.iecbus_cpu_undump = iec_undump;
    plug_cable();
    store(0xdd02, 0x3f, 200);
    store(0xdd00, 0x15, 201);  // bank 2, CLK out
    store(0xdd03, 0xff, 202);
    store(0xdd01, 0x42, 203);
    const std::string path = testenv_dir() + "/cia2.vsf";
    snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cia2_snapshot_write_module(s), 0);
    ASSERT_EQ(snapshot_close(s), 0);

    cia2_reset();
    EXPECT_EQ(mem_vbank, 0);
    calls.clear();
    BYTE major, minor;
    s = snapshot_open(path.c_str(), &major, &minor, "C64");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cia2_snapshot_read_module(s), 0);
    snapshot_close(s);
    EXPECT_EQ(mem_vbank, 2);
    const BYTE q = static_cast<BYTE>(~(0x15 | 0xc0));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "iec " + std::to_string(q)), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "undump 66"), calls.end());
    EXPECT_EQ(calls.back(), "data 66");
    EXPECT_EQ(cia2_peek(0xdd00) & 0x3f, 0x15);
}
