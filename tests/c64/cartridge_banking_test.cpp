// How each cartridge type answers the processor through the real memory map:
// I/O-1 and I/O-2 reads and stores, the freeze button, the Expert's watch;
// then what $8000, $A000 and $E000 show. The snapshot module of the banking.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "c64/cartridge_fixture.h"
#include "c64/c64rom.h"
#include "core/alarm.h"
#include "core/snapshot.h"

using namespace cartfix;

namespace {

// Marks: ROML bank b holds b, ROMH bank b $40 + b, the cartridge RAM
// $F0 + its 8 KB bank, RAM $C0 + (address >> 13), BASIC $B0, Kernal $E0,
// the ultimax hole $55.
constexpr int RAM8 = 0xc4, BASIC = 0xb0, KERNAL = 0xe0, HOLE = 0x55;
// L(), H() and X() keep the areas apart by value, so one read tells which chip and which bank
// answered. X(3) is $F3, for example, and RAM8 is $C0 + ($8000 >> 13) = $C4. A read of $0400
// therefore gives RAM8 - 4 = $C0.
constexpr int L(int b) { return b; }
constexpr int H(int b) { return 0x40 + b; }
constexpr int X(int b) { return 0xf0 + b; }
// No byte can be negative, so ANY cannot clash with a value that was read. It is also what
// run_steps() returns when no step read or peeked.
constexpr int ANY = -1;

// One row of the table: the type to attach, the accesses to make, and the state expected
// afterwards. The lines, banks, RAM flag and NMI are compared before the three closing reads,
// because a read can itself change the map.
struct step_case_t {
    int type;
    const char *steps;  // see run_steps
    int ret;            // the byte of the last read or peek, ANY unchecked
    int game, exrom, roml, romh, ram, nmi;
    // The order matters for the Expert. With no steps its lines are 0, 0, yet the read of $8000
    // brings its RAM in and gives X(0), and the read of $A000 that follows must find BASIC again.
    int at8000, ata000, ate000;  // read in this order
};

// clang-format off
const step_case_t step_cases[] = {
    // type steps                         ret  game exrom L  H  RAM NMI  $8000  $A000  $E000
    {1,  "",                              ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {1,  "wDE00=23",                      ANY,  1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {1,  "rDF10 wDE00=23 wDF10=99 rDF10", 0x99, 1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {1,  "wDE00=23 rDFFF",                X(0), 1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {1,  "wDE00=10 rDF05",                L(2), 0, 1,  2, 2, 0, 0,  L(2),  BASIC, KERNAL},
    {1,  "wDE00=19",                      ANY,  1, 1,  3, 3, 0, 0,  L(3),  H(3),  KERNAL},
    {1,  "wDF10=99 rDF10",                L(0), 0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {1,  "f",                             ANY,  1, 0,  0, 0, 1, 1,  X(0),  HOLE,  H(0)},
    {1,  "f wDE00=40",                    ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {1,  "wDE00=12 f",                    ANY,  1, 0,  0, 0, 1, 1,  X(0),  HOLE,  H(0)},
    {9,  "wDE00=22",                      ANY,  1, 0,  0, 0, 0, 0,  L(0),  X(0),  X(0)},
    {9,  "wDE00=22 wA123=77 rA123",       0x77, 1, 0,  0, 0, 0, 0,  L(0),  X(0),  X(0)},
    {9,  "wDE00=22 wDE00=03",             ANY,  1, 0,  0, 0, 0, 0,  L(0),  HOLE,  H(0)},
    {9,  "f",                             ANY,  1, 0,  0, 0, 1, 1,  X(0),  HOLE,  H(0)},
    {2,  "",                              ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {2,  "wDE00=00",                      ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {2,  "wDE00=00 rDE05",                L(0), 0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {2,  "wDF05=77 rDF05",                0x77, 0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {2,  "f",                             ANY,  1, 0,  0, 0, 0, 1,  L(0),  HOLE,  H(0)},
    {3,  "",                              ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {3,  "wDFFF=12",                      ANY,  1, 0,  2, 2, 0, 1,  L(2),  HOLE,  H(2)},
    {3,  "wDFFF=12 wDFFF=41",             ANY,  1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    {3,  "wDFFF=32 rDE05",                L(2), 0, 0,  2, 2, 0, 0,  RAM8,  BASIC, KERNAL},
    {3,  "wDFFF=01 rDF05",                L(1), 1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    {3,  "wDFFE=30",                      ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {3,  "f",                             ANY,  1, 0,  0, 0, 0, 1,  L(0),  HOLE,  H(0)},
    {3,  "f wDFFF=70",                    ANY,  0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {4,  "rDE00",                         ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {4,  "rDE00 wDE00=00",                ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {5,  "wDE00=05",                      ANY,  1, 1,  5, 5, 0, 0,  L(5),  L(5),  KERNAL},
    {5,  "wDE00=45",                      ANY,  1, 1,  5, 5, 0, 0,  L(5),  L(5),  KERNAL},
    {7,  "wDE00=09",                      ANY,  1, 1,  3, 3, 0, 0,  L(3),  H(3),  KERNAL},
    {8,  "",                              ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {8,  "wDF00=01",                      ANY,  1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    {8,  "wDF00=06",                      ANY,  0, 1,  2, 2, 0, 0,  L(2),  BASIC, KERNAL},
    {8,  "wDF00=0C",                      ANY,  0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {10, "rDF38",                         L(0), 0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {10, "rDF38 rDF05",                   L(0), 0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {10, "rDF38 rDF18",                   L(0), 0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {10, "rDE00 rDF38 wDF18=00",          ANY,  0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {10, "pDF38",                         L(0), 0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {10, "f",                             ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {11, "",                              ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {11, "rDF00",                         ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {12, "rDFBF",                         0,    0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {12, "rDFBF rDFC0",                   0,    0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {13, "",                              ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {13, "rDE05",                         L(0), 0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {13, "wDE00=00 rDF05",                L(0), 1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {13, "pDE00",                         L(0), 1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {13, "f",                             ANY,  1, 0,  0, 0, 0, 1,  L(0),  HOLE,  H(0)},
    {13, "f rDE00",                       L(0), 0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {15, "",                              ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {15, "wDE07=00",                      ANY,  0, 1,  7, 0, 0, 0,  L(7),  BASIC, KERNAL},
    {15, "wDE07=00 rDE00",                ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {16, "",                              ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {16, "wDF00=00",                      ANY,  0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {16, "wDF00=00 wDE00=00 rDE05",       L(0), 1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {17, "",                              ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {17, "rDE05",                         ANY,  0, 1,  5, 0, 0, 0,  L(5),  BASIC, KERNAL},
    {17, "pDE05",                         ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-2, "f",                             ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {-3, "f",                             ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-6, "",                              ANY,  1, 0,  0, 0, 0, 0,  L(0),  HOLE,  H(0)},
    {-6, "wA000=12 w8000=34 rA000",       HOLE, 1, 0,  0, 0, 0, 0,  L(0),  HOLE,  H(0)},
    {-6, "f",                             ANY,  1, 0,  0, 0, 0, 0,  L(0),  HOLE,  H(0)},
    {-11, "",                             ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-11, "rDF00 wDF00=FF",               ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    // Super Snapshot, 32 KB.
    {-4, "",                              ANY,  1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    {-4, "wDF00=00",                      ANY,  1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {-4, "wDF00=00 w8010=5A r8010",       0x5a, 1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {-4, "wDF00=02",                      ANY,  1, 1,  0, 0, 1, 0,  X(0),  H(0),  KERNAL},
    {-4, "wDF00=01",                      ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-4, "wDF00=09",                      ANY,  0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {-4, "wDF01=FF rDF01",                0xff, 1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {-4, "wDF01=FF wDF01=00 rDF01",       0,    1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {-4, "wDF01=05 rDF01",                0,    0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-4, "f",                             ANY,  1, 0,  0, 0, 1, 1,  X(0),  HOLE,  H(0)},
    {-4, "f wDF00=06",                    ANY,  1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    {-4, "wDE05=66 rDE05",                0x66, 1, 1,  1, 1, 0, 0,  L(1),  H(1),  KERNAL},
    // Super Snapshot, 64 KB.
    {-12, "",                             ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {-12, "wDE00=00",                     ANY,  1, 0,  0, 0, 1, 0,  X(0),  HOLE,  H(0)},
    {-12, "wDE00=14",                     ANY,  1, 0,  3, 3, 1, 0,  X(3),  HOLE,  H(3)},
    {-12, "wDE01=1A",                     ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {-12, "wDE00=0B",                     ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    {-12, "wDE05=14",                     ANY,  1, 1,  0, 0, 0, 0,  L(0),  H(0),  KERNAL},
    {-12, "wDE00=12 rDE05",               L(2), 1, 1,  2, 2, 0, 0,  L(2),  H(2),  KERNAL},
    {-12, "f",                            ANY,  1, 0,  0, 0, 1, 1,  X(0),  HOLE,  H(0)},
    {-12, "f wDE01=0B",                   ANY,  0, 1,  0, 0, 0, 0,  L(0),  BASIC, KERNAL},
    // Expert: mode 1 maps its RAM while $8000-$9FFF is accessed.
    {6,  "",                              ANY,  0, 0,  0, 0, 0, 0,  X(0),  BASIC, KERNAL},
    {6,  "r8000",                         X(0), 1, 0,  0, 0, 1, 0,  X(0),  BASIC, KERNAL},
    {6,  "r8000 r0400",                   RAM8 - 4, 0, 0, 0, 0, 0, 0, X(0), BASIC, KERNAL},
    {6,  "w9000=3C r9000",                0x3c, 1, 0,  0, 0, 1, 0,  X(0),  BASIC, KERNAL},
    {6,  "M0 r8000",                      RAM8, 0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    // Mode 2: after RESTORE the RAM stays until the first I/O-1 access.
    {6,  "M2",                            ANY,  0, 0,  0, 0, 0, 0,  X(0),  HOLE,  X(0)},
    {6,  "M2 wDE00=00 r0400",             RAM8 - 4, 0, 0, 0, 0, 0, 0, RAM8, BASIC, KERNAL},
    {6,  "M2 wDE00=00 n",                 ANY,  0, 0,  0, 0, 0, 0,  X(0),  HOLE,  X(0)},
    {6,  "M2 wDE00=00 n rDE00",           0,    0, 0,  0, 0, 0, 0,  RAM8,  BASIC, KERNAL},
    {6,  "M2 wDE00=00 n pDE00",           0,    0, 0,  0, 0, 0, 0,  X(0),  HOLE,  X(0)},
};
// clang-format on

class CartridgeBankingTest : public CartridgeFixture {
protected:
    // Attaches an image of the loaded type t, runs a reset and puts the marks in.
    void attach(int t)
    {
        // image_for() hands back the type number to attach with, which need not be t itself, so
        // the second assertion checks that the loaded type came out as t. A path left empty
        // becomes a null file name.
        std::string path;
        const int type = image_for(t, &path);
        ASSERT_EQ(cartridge_attach_image(type, path.empty() ? nullptr : path.c_str()), 0);
        ASSERT_EQ(cartridge_loaded_type, t);
        // The marks go in after the attach so that they replace the image's own bytes. They must
        // also outlast rebuild(), here and in an M step, since the rows expect to read them
        // afterwards.
        mark();
        rebuild();
    }
    // Fills each memory a read could reach with its mark, writing straight to the arrays and not
    // through the memory map, so the current banking has no influence on where the bytes land.
    static void mark()
    {
        for (int b = 0; b < CARTRIDGE_ROML_BANKS; b++) {
            std::fill_n(roml_banks + b * 0x2000, 0x2000, static_cast<BYTE>(L(b)));
        }
        for (int b = 0; b < CARTRIDGE_ROMH_BANKS; b++) {
            std::fill_n(romh_banks + b * 0x2000, 0x2000, static_cast<BYTE>(H(b)));
        }
        // The shift by 13 turns an offset into its 8 KB bank: offset $1FFF gives bank 0 and mark
        // $F0, offset $2000 gives bank 1 and mark $F1.
        for (int o = 0; o < CARTRIDGE_RAM_SIZE; o++) {
            export_ram[o] = static_cast<BYTE>(X(o >> 13));
        }
        // Starts at 2 because $00 and $01 are the 6510's port, which takes part in choosing the
        // memory map.
        for (int a = 2; a < 0x10000; a++) {
            mem_ram[a] = static_cast<BYTE>(0xc0 + (a >> 13));
        }
        // This overwrites the whole BASIC and Kernal, vectors included, so the processor cannot
        // run after mark(). The table drives the memory functions directly instead.
        std::fill_n(mem_basic_rom, MEM_BASIC_ROM_SIZE, static_cast<BYTE>(BASIC));
        std::fill_n(mem_kernal_rom, MEM_KERNAL_ROM_SIZE, static_cast<BYTE>(KERNAL));
    }
    // No processor is running to advance the clock, so the button's delayed half is played by
    // hand. The trigger raises the NMI and sets an alarm, and the clock then moves on to the
    // alarm's time. Only the dispatch switches to the frozen map; without it the lines would still
    // show the old one.
    static void freeze()
    {
        cartridge_trigger_freeze();
        maincpu_clk += 2;
        alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    }
    // Steps: wADDR=VV store, rADDR read, pADDR monitor peek, f the freeze
    // button (and 2 cycles), n RESTORE pressed and released, Mn mode n and
    // a reset. The byte of the last read or peek.
    static int run_steps(const std::string &steps)
    {
        // Steps are split at white space. An empty string gives no steps, which leaves the
        // cartridge in its start state.
        std::istringstream in(steps);
        std::string s;
        int ret = ANY;
        while (in >> s) {
            // The four characters after the letter are the hex address: "wDE00=23" gives $DE00.
            // The length test keeps std::stoul from throwing on the empty rest of "f" or "n". For
            // "M2" the result is 2 and goes unused.
            const WORD addr = static_cast<WORD>(s.size() > 1 ? std::stoul(s.substr(1, 4), nullptr, 16) : 0);
            switch (s[0]) {
            case 'w':
                // Index 6 is just past the letter, the four digits and the equals sign, so the
                // address must be written with all four digits.
                mem_store(addr, static_cast<BYTE>(std::stoul(s.substr(6), nullptr, 16)));
                break;
            case 'r':
                // A real read, with whatever effect the access has on the cartridge. For type 10,
                // "rDF38" switches the lines to 0, 0.
                ret = mem_read(addr);
                break;
            case 'p':
                // The peek must return the same byte without that effect: "pDF38" on type 10 also
                // gives L(0), but the lines stay at 0, 1.
                ret = mem_bank_peek(3, addr);
                break;
            case 'f':
                freeze();
                break;
            case 'n':
                // Raised and dropped one cycle apart, so the row tests the edge and not a held
                // line. After "M2 wDE00=00" $8000 shows RAM8; adding "n" brings X(0) back.
                interrupt_set_nmi(&maincpu_int_status, 8, 1, maincpu_clk);
                interrupt_set_nmi(&maincpu_int_status, 8, 0, maincpu_clk + 1);
                break;
            case 'M':
                // The mode is a single digit and is set before rebuild(), so that the reset
                // already runs under it.
                cartridge_mode = s[1] - '0';
                rebuild();
                break;
            default:
                // This marks the test as failed but does not stop it, so the remaining steps still
                // run.
                ADD_FAILURE() << "bad step " << s;
            }
        }
        return ret;
    }
};

// Runs the whole table in one test body. A wrong value is reported with its row and the loop goes
// on, so one run shows all the rows that differ, while a failed attach ends the test.
TEST_F(CartridgeBankingTest, EveryTypeAnswersItsIoPagesAndShowsItsBanks)
{
    for (const step_case_t &c : step_cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": \"" + c.steps + "\"");
        // GoogleTest calls SetUp() once per test, not once per row, so the fixture is taken down
        // and set up again here. Otherwise banks, lines or a pending NMI from one row would leak
        // into the next.
        reset();
        SetUp();
        // An ASSERT inside attach() returns only from attach(). The wrapper passes the failure on,
        // so that no steps run against a cartridge that is not there.
        ASSERT_NO_FATAL_FAILURE(attach(c.type));
        const int ret = run_steps(c.steps);
        if (c.ret != ANY) {
            EXPECT_EQ(ret, c.ret);
        }
        EXPECT_EQ(cartridge_game_line, c.game);
        EXPECT_EQ(cartridge_exrom_line, c.exrom);
        EXPECT_EQ(roml_bank, c.roml);
        EXPECT_EQ(romh_bank, c.romh);
        EXPECT_EQ(export_ram_enabled, c.ram);
        EXPECT_EQ(nmi(), c.nmi);
        // Checked after each row, not just those with a freeze: an alarm still pending would mean
        // that the two cycles in freeze() were too few. The null argument means the due time is
        // not wanted.
        EXPECT_FALSE(cartridge_freeze_alarm_pending(nullptr));
        EXPECT_EQ(mem_read(0x8000), c.at8000);
        EXPECT_EQ(mem_read(0xa000), c.ata000);
        EXPECT_EQ(mem_read(0xe000), c.ate000);
    }
}

// The steps leave as much as possible to undo: the freeze holds the NMI, and $2B keeps it held
// while selecting ultimax, bank 1 and the RAM. The first assertion makes sure the NMI really is
// active, since its later absence would otherwise prove nothing.
TEST_F(CartridgeBankingTest, EveryResetPutsTheCartridgeBackInItsStartState)
{
    ASSERT_NO_FATAL_FAILURE(attach(1));
    run_steps("f wDE00=2B");
    ASSERT_EQ(nmi(), 1);
    rebuild();
    EXPECT_EQ(cartridge_game_line, 0);
    EXPECT_EQ(cartridge_exrom_line, 1);
    EXPECT_EQ(roml_bank, 0);
    EXPECT_EQ(export_ram_enabled, 0);
    EXPECT_EQ(nmi(), 0);
    EXPECT_EQ(mem_read(0x8000), L(0));
}

// cart_ultimax has to follow the store to $DE00 at once, with no memory access in between. $23
// sets game 1 and exrom 0, which is ultimax, and $00 leaves that map again.
TEST_F(CartridgeBankingTest, UltimaxIsComputedWithTheLines)
{
    ASSERT_NO_FATAL_FAILURE(attach(1));
    run_steps("wDE00=23");
    EXPECT_EQ(cart_ultimax, 1);
    run_steps("wDE00=00");
    EXPECT_EQ(cart_ultimax, 0);
}

// Looks at the moment between the two halves of a freeze, so it calls the trigger directly and
// never dispatches the alarm. At clock 1000 the NMI is already active and stamped 1000, while the
// map change waits until 1000 + INTERRUPT_DELAY.
TEST_F(CartridgeBankingTest, TheFreezeNmiComesTwoCyclesOnWithTheFrozenMapAlreadyIn)
{
    ASSERT_NO_FATAL_FAILURE(attach(1));
    maincpu_clk = 1000;
    cartridge_trigger_freeze();
    EXPECT_EQ(nmi(), 1);
    EXPECT_EQ(maincpu_int_status.nmi_clk, 1000u);
    clk_t due = 0;
    ASSERT_TRUE(cartridge_freeze_alarm_pending(&due));
    EXPECT_EQ(due, 1000 + INTERRUPT_DELAY);
    EXPECT_EQ(cartridge_game_line, 0);  // not yet frozen
}

TEST_F(CartridgeBankingTest, TheRamExpansionAnswersWhereTheExpertAndTheSuperSnapshotLeaveIo2Open)
{
    // Static so that the lambdas can count in it without a capture.
    static int reu_reads;
    reu_reads = 0;
    mem_reu_hooks.read = [](WORD reg) -> BYTE {
        reu_reads++;
        return static_cast<BYTE>(0x70 + reg);
    };
    for (int t : {6, -12, -4}) {
        SCOPED_TRACE(t);
        reset();
        SetUp();
        mem_reu_hooks.read = [](WORD reg) -> BYTE {
            reu_reads++;
            return static_cast<BYTE>(0x70 + reg);
        };
        ASSERT_NO_FATAL_FAILURE(attach(t));
        mem_reu_enabled = 1;
        // Cleared after the attach, so that only the two reads below are counted.
        reu_reads = 0;
        const BYTE low = mem_read(0xdf05);
        mem_read(0xdf10);
        mem_reu_enabled = 0;
        // Type -4 answers I/O-2 itself: $DF05 shows ROML bank 1, its start bank, and the expansion
        // is never asked.
        if (t == -4) {
            EXPECT_EQ(reu_reads, 0);
            EXPECT_EQ(low, L(1));
        } else {
            // The byte $75 is $70 + register 5, so the one counted call was for $DF05. The read of
            // $DF10 did not reach the expansion.
            EXPECT_EQ(reu_reads, 1);
            EXPECT_EQ(low, 0x75);
        }
    }
}

// The "CARTRIDGE" module.
class CartridgeSnapshotTest : public CartridgeFixture {
protected:
    // save() and load() share this one path, so a later save replaces the earlier snapshot.
    std::string file;
    void SetUp() override
    {
        CartridgeFixture::SetUp();
        file = testenv_dir() + "/cart.zsn";
    }
    // Returns -1 if the file cannot be created or closed, otherwise the module writer's own
    // result. The file is closed even when the writer failed.
    int save()
    {
        snapshot_t *s = snapshot_create(file.c_str(), 1, 0, "C64");
        if (s == nullptr) {
            return -1;
        }
        const int r = cartridge_snapshot_write_module(s);
        return snapshot_close(s) < 0 ? -1 : r;
    }
    // A file that will not open gives -2, which keeps it apart from the reader's results the tests
    // look for: 0 for restored, -1 for refused and 1 for no module present.
    int load()
    {
        BYTE major = 0, minor = 0;
        snapshot_t *s = snapshot_open(file.c_str(), &major, &minor, "C64");
        if (s == nullptr) {
            return -2;
        }
        const int r = cartridge_snapshot_read_module(s);
        snapshot_close(s);
        return r;
    }
};

// Saves in the middle of a freeze, with the NMI raised and the alarm still pending, then changes
// the live state before loading. A field that the load failed to restore would then keep its
// changed value and be noticed.
TEST_F(CartridgeSnapshotTest, ABankSwitchedCartridgeComesBackAsItWas)
{
    ASSERT_EQ(cartridge_attach_image(1, write("ar.bin", raw(0x8000)).c_str()), 0);
    mem_store(0xde00, 0x2b);  // ultimax, bank 1, RAM
    // With the RAM mapped at $8000 this store lands at offset $0123 of export_ram, the byte that
    // is cleared by hand before the load.
    mem_store(0x8123, 0x99);
    maincpu_clk = 5000;
    cartridge_trigger_freeze();
    ASSERT_EQ(save(), 0);

    mem_store(0xde00, 0x40);  // 8 KB, bank 0, released
    mem_store(0xdf23, 0x11);
    export_ram[0x0123] = 0;
    clk_t due = 0;
    ASSERT_TRUE(cartridge_freeze_alarm_pending(&due));
    // Applies the frozen map directly, which selects bank 0. The snapshot holds bank 1, so the
    // bank checks below can only pass if the load put it back.
    cartridge_freeze_config(1);
    maincpu_clk = 5001;

    ASSERT_EQ(load(), 0);
    EXPECT_EQ(cartridge_game_line, 1);
    EXPECT_EQ(cartridge_exrom_line, 0);
    EXPECT_EQ(mem_config, 16 + 7);
    EXPECT_EQ(cart_ultimax, 1);
    EXPECT_EQ(roml_bank, 1);
    EXPECT_EQ(romh_bank, 1);
    EXPECT_EQ(export_ram_enabled, 1);
    EXPECT_EQ(mem_read(0x8123), 0x99);
    // mark() is not used in this test, so the ROM still holds the image's own bytes and the
    // expected value comes from img().
    EXPECT_EQ(mem_read(0xe000), img(1, 0));
    EXPECT_EQ(nmi(), 1);
    ASSERT_TRUE(cartridge_freeze_alarm_pending(&due));
    // The wait is kept, not the absolute time. Two cycles were left when saving at 5000, so after
    // a load at 5001 the alarm is due at 5003, not 5002.
    EXPECT_EQ(due, 5001u + 2);
}

// Covers both ways a load can end without restoring anything: a module for another type is refused
// with -1, and a snapshot without the module gives 1. Logging is redirected first so that the
// refusal's message can be read back from the file.
TEST_F(CartridgeSnapshotTest, ReadingNeedsTheSameTypeAttached)
{
    const std::string log = testenv_log_to_file("snap.log");
    ASSERT_EQ(cartridge_attach_image(1, write("ar.bin", raw(0x8000)).c_str()), 0);
    ASSERT_EQ(save(), 0);
    ASSERT_EQ(cartridge_attach_image(-3, write("c8.bin", raw(0x2000)).c_str()), 0);
    EXPECT_EQ(load(), -1);
    EXPECT_NE(testenv_read_file(log).find("Snapshot needs cartridge type 1 attached."),
              std::string::npos);
    // The refused load must leave the attached cartridge as it was, still type -3 with its exrom
    // line active.
    EXPECT_EQ(cartridge_type, -3);
    EXPECT_EQ(cartridge_exrom_line, 1);

    // Without a cartridge nothing is written, and reading finds no module.
    cartridge_detach_image();
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(load(), 1);
}

}  // namespace
