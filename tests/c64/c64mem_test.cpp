/*
 * Checks the C64 memory map by setting it against a second, much simpler model of the same
 * hardware. The function pla works out what an address should show in a configuration, and the
 * sweeping tests compare that with what mem_read, mem_store and the fetch windows do. Fake chips,
 * cartridge and RAM expansion are plugged in and append their calls to one shared list, so a test
 * can tell who answered, with what arguments and in which order. The fixture resets the map, plugs
 * the fakes, builds the tables, fills RAM and ROM with patterns and then empties the list. Tests
 * clear the list again just before the step they measure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom.h"
#include "c64/c64rom_internal.h"

namespace {

// What the real PLA maps at an address, from its five inputs. GAME and EXROM
// are active low on the port; the configuration number carries them as
// "asserted" bits 4 and 3.
enum kind_t { K_RAM, K_BASIC, K_KERNAL, K_CHARGEN, K_IO, K_ROML, K_ROMH, K_HOLE };

// Ultimax is tested first in each area because it overrides the port bits. Configuration 7 has
// LORAM, HIRAM and CHAREN high and no cartridge line asserted, which gives BASIC at $A000, I/O at
// $D000 and the Kernal at $E000.
kind_t pla(int config, unsigned addr)
{
    const bool loram = config & 1;
    const bool hiram = config & 2;
    const bool charen = config & 4;
    // An asserted bit means a low line, hence the inversion. Configurations 16 to 23 have bit 4
    // set and bit 3 clear, so game is low while exrom stays high: that is ultimax. From 24 up both
    // lines are low, the 16 KB mode.
    const bool exrom = !(config & 8);  // line levels
    const bool game = !(config & 16);
    const bool ultimax = !game && exrom;

    if (addr >= 0x8000 && addr <= 0x9fff) {
        // Outside ultimax ROML needs both LORAM and HIRAM, so only configurations 11, 15, 27 and
        // 31 show it.
        if (ultimax || (loram && hiram && !exrom)) {
            return K_ROML;
        }
        return K_RAM;
    }
    if (addr >= 0xa000 && addr <= 0xbfff) {
        if (ultimax) {
            return K_HOLE;
        }
        // ROMH depends on HIRAM alone, not LORAM: configuration 26 shows it as well as 27. This
        // test stands before the BASIC one, which requires the GAME line to be high and so still
        // succeeds in configuration 15.
        if (hiram && !exrom && !game) {
            return K_ROMH;
        }
        if (loram && hiram && game) {
            return K_BASIC;
        }
        return K_RAM;
    }
    if (addr >= 0xd000 && addr <= 0xdfff) {
        if (ultimax) {
            return K_IO;
        }
        // With LORAM and HIRAM both low CHAREN has no say: configuration 4 shows RAM here although
        // its CHAREN bit is set.
        if (!hiram && !loram) {
            return K_RAM;
        }
        // With CHAREN low, configuration 1 still shows the character ROM, while configuration 25,
        // the same port value with both cartridge lines asserted, shows RAM.
        if (charen) {
            return K_IO;
        }
        // In 16 KB cartridge mode the character ROM needs HIRAM.
        return hiram || game ? K_CHARGEN : K_RAM;
    }
    if (addr >= 0xe000) {
        if (ultimax) {
            return K_ROMH;
        }
        return hiram ? K_KERNAL : K_RAM;
    }
    // The ultimax mode leaves $1000-$7FFF and $C000-$CFFF unmapped on the
    // real machine; this memory map keeps RAM there.
    return K_RAM;
}

// Mixing both address bytes makes neighbouring addresses and neighbouring pages differ, so a read
// from the wrong page shows up. For $A000 the low byte of $A000 ^ $A0 ^ $3C is $9C.
BYTE ram_pattern(unsigned a) { return static_cast<BYTE>(a ^ (a >> 8) ^ 0x3c); }
// The complement differs from the RAM byte at the same address in all eight bits, so the two
// cannot be mistaken for each other: $A000 holds $9C in RAM and $63 in ROM.
BYTE rom_pattern(unsigned a) { return static_cast<BYTE>(~ram_pattern(a)); }

// Recorded calls of the plugged-in functions.
struct call_t {
    std::string who;
    unsigned addr;
    int value;
    // The defaulted comparison covers all three fields and lets whole vectors be compared, which
    // checks the number and order of calls along with their arguments.
    bool operator==(const call_t &) const = default;
};
std::vector<call_t> calls;

// The default -1 marks a call that carries no value; it lies outside the byte range, so it cannot
// match a stored byte. Functions without an address record 0 for it.
void note(const char *who, unsigned addr, int value = -1) { calls.push_back({who, addr, value}); }

// The fakes return distinct constants, and a peek returns something other than the read of the
// same chip, so a result alone tells which function supplied it.
BYTE vic_read(WORD a) { note("vic_read", a); return 0xd1; }
void vic_store(WORD a, BYTE v) { note("vic_store", a, v); }
BYTE vic_peek(WORD a) { note("vic_peek", a); return 0x15; }
BYTE sid_read(WORD a) { note("sid_read", a); return 0xd4; }
void sid_store(WORD a, BYTE v) { note("sid_store", a, v); }
BYTE col_read(WORD a) { note("col_read", a); return 0xd8; }
void col_store(WORD a, BYTE v) { note("col_store", a, v); }
BYTE cia1_read(WORD a) { note("cia1_read", a); return 0xdc; }
void cia1_store(WORD a, BYTE v) { note("cia1_store", a, v); }
BYTE cia2_read(WORD a) { note("cia2_read", a); return 0xdd; }
void cia2_store(WORD a, BYTE v) { note("cia2_store", a, v); }
BYTE cia2_peek(WORD a) { note("cia2_peek", a); return 0x95; }

// These hooks write the byte themselves as well as recording the call, because the store tests
// look for it in mem_ram afterwards.
void vic_ram_store(WORD a, BYTE v) { note("vic_ram", a, v); mem_ram[a] = v; }
void vic_ram_store_39ff(WORD a, BYTE v) { note("vic_39ff", a, v); mem_ram[a] = v; }
void vic_ram_store_3fff(WORD a, BYTE v) { note("vic_3fff", a, v); mem_ram[a] = v; }
// The bank number goes into the address field, so bank 1 is recorded as {"vic_vbank", 1, -1}.
void vic_set_vbank(int bank) { note("vic_vbank", static_cast<unsigned>(bank)); }

// With -1 the tests expect no cartridge to answer; the values 0, 1 and 6 used below all count as
// attached.
int cart_type_value = -1;
int cart_type() { return cart_type_value; }
BYTE roml_read(WORD a) { note("roml", a); return 0x81; }
BYTE romh_read(WORD a) { note("romh", a); return 0x82; }
BYTE hole_read(WORD a) { note("hole", a); return 0x83; }
void roml_store(WORD a, BYTE v) { note("roml_store", a, v); }
void cart_ram_store(WORD a, BYTE v) { note("cart_ram_store", a, v); }
BYTE io1_read(WORD a) { note("io1_read", a); return 0xe1; }
BYTE io2_read(WORD a) { note("io2_read", a); return 0xe2; }
void io1_store(WORD a, BYTE v) { note("io1_store", a, v); }
void io2_store(WORD a, BYTE v) { note("io2_store", a, v); }
int decodes_io2_value = 1;
int cart_decodes_io2(WORD) { return decodes_io2_value; }
void cart_notify(WORD a) { note("notify", a); }
void cart_apply() { note("apply", 0); }

BYTE reu_read(WORD r) { note("reu_read", r); return 0xf0; }
void reu_store(WORD r, BYTE v) { note("reu_store", r, v); }
void reu_transfer(int start) { note("reu_transfer", 0, start); }

void motor(int on) { note("motor", 0, on); }
void write_bit(int v) { note("write", 0, v); }
void note_load(WORD a) { note("mon_load", a); }
void note_store(WORD a) { note("mon_store", a); }

void plug_everything()
{
    mem_set_io_chip(MEM_IO_VICII, vic_read, vic_store, vic_peek);
    // The SID, the colour RAM and CIA 1 are given no peek function. The monitor test relies on
    // this to see a peek fall back on the chip's read.
    mem_set_io_chip(MEM_IO_SID, sid_read, sid_store, nullptr);
    mem_set_io_chip(MEM_IO_COLORRAM, col_read, col_store, nullptr);
    mem_set_io_chip(MEM_IO_CIA1, cia1_read, cia1_store, nullptr);
    mem_set_io_chip(MEM_IO_CIA2, cia2_read, cia2_store, cia2_peek);
    // The members are filled by position, so this order must match the declaration: ordinary page,
    // page $39 of the bank, page $3F of the bank, bank change.
    mem_vicii_hooks = {vic_ram_store, vic_ram_store_39ff, vic_ram_store_3fff, vic_set_vbank};
    mem_cart_hooks.type = cart_type;
    mem_cart_hooks.read_roml = roml_read;
    mem_cart_hooks.read_romh = romh_read;
    mem_cart_hooks.read_ultimax_hole = hole_read;
    mem_cart_hooks.store_roml = roml_store;
    mem_cart_hooks.store_ram = cart_ram_store;
    mem_cart_hooks.read_io1 = io1_read;
    mem_cart_hooks.read_io2 = io2_read;
    mem_cart_hooks.store_io1 = io1_store;
    mem_cart_hooks.store_io2 = io2_store;
    mem_cart_hooks.decodes_io2 = cart_decodes_io2;
    mem_cart_hooks.notify_access = cart_notify;
    mem_cart_hooks.apply_config = cart_apply;
    mem_reu_hooks.read = reu_read;
    mem_reu_hooks.store = reu_store;
    mem_reu_hooks.transfer = reu_transfer;
    mem_misc_hooks.datasette_set_motor = motor;
    mem_misc_hooks.datasette_toggle_write_bit = write_bit;
    mem_misc_hooks.mon_note_load = note_load;
    mem_misc_hooks.mon_note_store = note_store;
}

void fill_patterns()
{
    // Addresses 0 and 1 are left out because they show the processor port. The arrays are written
    // directly, which records no calls and lets the ROMs be filled too.
    for (unsigned a = 2; a < 0x10000; a++) {
        mem_ram[a] = ram_pattern(a);
    }
    for (unsigned a = 0xa000; a < 0xc000; a++) {
        mem_basic_rom[a - 0xa000] = rom_pattern(a);
    }
    for (unsigned a = 0xd000; a < 0xe000; a++) {
        mem_chargen_rom[a - 0xd000] = rom_pattern(a);
    }
    for (unsigned a = 0xe000; a < 0x10000; a++) {
        mem_kernal_rom[a - 0xe000] = rom_pattern(a);
    }
}

// Selects a configuration through the port (all three bits outputs) and the lines.
void select_config(int config)
{
    // Direction $07 makes the three memory bits outputs, so the data written next decides their
    // levels. Left as inputs they would read high whatever the data said.
    mem_store_zero_page(0, 0x07);
    mem_store_zero_page(1, static_cast<BYTE>(config & 7));
    cartridge_exrom_line = (config >> 3) & 1;
    cartridge_game_line = (config >> 4) & 1;
    // The two line variables were assigned directly, so the map has to be told to work out the
    // configuration again. For 28 the port supplies 4 and the lines add 8 and 16.
    mem_update_config();
    // A failed ASSERT leaves the function it stands in, which is why this helper must return void.
    ASSERT_EQ(mem_config, config);
}

// Gives each test the same start: fakes plugged, no cartridge, patterns in memory and an empty
// call list.
class C64MemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem_reset_for_tests();
        mem_rom_reset_for_tests();
        calls.clear();
        cart_type_value = -1;
        decodes_io2_value = 1;
        plug_everything();
        mem_build_tables();
        fill_patterns();
        // Building the tables calls the cartridge's apply function, so the list is emptied once
        // more before the test body runs.
        calls.clear();
    }
};

// Returns null for $DE and $DF, whose reader the caller must choose. Meant for $D000-$DFFF only,
// as any other page also ends in the default case.
const char *io_reader(unsigned addr)
{
    switch (addr >> 8) {
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return "vic_read";
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: return "sid_read";
    case 0xd8: case 0xd9: case 0xda: case 0xdb: return "col_read";
    case 0xdc: return "cia1_read";
    case 0xdd: return "cia2_read";
    default: return nullptr;
    }
}

// Unlike the reader lookup this one names I/O-1 and I/O-2 too. Its default stands for page $DF, so
// callers must stay within $D000-$DFFF.
const char *io_storer(unsigned addr)
{
    switch (addr >> 8) {
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return "vic_store";
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: return "sid_store";
    case 0xd8: case 0xd9: case 0xda: case 0xdb: return "col_store";
    case 0xdc: return "cia1_store";
    case 0xdd: return "cia2_store";
    case 0xde: return "io1_store";
    default: return "io2_store";
    }
}

// Every configuration, every address: what a read returns and which function answers.
TEST_F(C64MemTest, ReadsFollowThePlaInEveryConfiguration)
{
    cart_type_value = 0;  // an attached cartridge answers I/O-1 and I/O-2
    for (int config = 0; config < MEM_CONFIGS; config++) {
        select_config(config);
        // Starts at 2 because the first two addresses read as the processor port and not as the
        // pattern.
        for (unsigned a = 2; a < 0x10000; a++) {
            calls.clear();
            const BYTE got = mem_read(static_cast<WORD>(a));
            const kind_t kind = pla(config, a);
            SCOPED_TRACE(testing::Message() << "config " << config << " addr " << std::hex << a);
            switch (kind) {
            case K_RAM:
                ASSERT_EQ(got, ram_pattern(a));
                // An empty list proves that the byte came straight from memory, with no device
                // function involved.
                ASSERT_TRUE(calls.empty());
                break;
            case K_BASIC:
            case K_KERNAL:
            case K_CHARGEN:
                ASSERT_EQ(got, rom_pattern(a));
                ASSERT_TRUE(calls.empty());
                break;
            case K_IO: {
                // The size is asserted before the first element is used, so a missing call fails
                // here instead of indexing an empty vector.
                ASSERT_EQ(calls.size(), 1u);
                const char *who = io_reader(a);
                if (who == nullptr) {
                    who = a < 0xdf00 ? "io1_read" : "io2_read";
                }
                ASSERT_EQ(calls[0], (call_t{who, a, -1}));
                break;
            }
            case K_ROML:
                ASSERT_EQ(calls, (std::vector<call_t>{{"roml", a, -1}}));
                ASSERT_EQ(got, 0x81);
                break;
            case K_ROMH:
                ASSERT_EQ(calls, (std::vector<call_t>{{"romh", a, -1}}));
                break;
            case K_HOLE:
                ASSERT_EQ(calls, (std::vector<call_t>{{"hole", a, -1}}));
                break;
            }
        }
    }
}

// Every configuration and VIC bank, one address at each end of every page.
TEST_F(C64MemTest, StoresFollowThePlaAndTheVicBank)
{
    cart_type_value = 0;
    for (int config = 0; config < MEM_CONFIGS; config++) {
        for (int bank = 0; bank < 4; bank++) {
            select_config(config);
            mem_set_vbank(bank);
            for (unsigned page = 0; page < 0x100; page++) {
                // Offset $02 steps over the port in page 0 and over $FF00, which can start a RAM
                // expansion transfer.
                for (unsigned a : {page << 8 | 0x02, page << 8 | 0xff}) {
                    SCOPED_TRACE(testing::Message() << "config " << config << " bank " << bank
                                                    << " addr " << std::hex << a);
                    calls.clear();
                    const BYTE before = mem_ram[a];
                    // The complement is sure to differ from the old byte, so both a lost write and
                    // an unwanted one can be seen.
                    const BYTE value = static_cast<BYTE>(~before);
                    mem_store(static_cast<WORD>(a), value);
                    const kind_t kind = pla(config, a);
                    const bool ultimax = config >= 16 && config <= 23;
                    std::vector<call_t> want;
                    bool ram_written = true;
                    if (kind == K_IO) {
                        want = {{io_storer(a), a, value}};
                        ram_written = false;
                    } else if (ultimax && kind == K_ROML) {
                        // Only ultimax sends a ROML store to the cartridge. In configuration 15
                        // the same area reads as ROML, but a store falls through to the branches
                        // below and reaches the RAM underneath.
                        want = {{"roml_store", a, value}};
                        ram_written = false;
                    } else if (ultimax && kind == K_HOLE) {
                        want = {{"cart_ram_store", a, value}};
                        ram_written = false;
                    } else if (page == 0) {
                        // plain RAM
                    } else if (page == 0xff) {
                        // The result agrees with the general rule below: $FF >> 6 is 3 and $FF &
                        // $3F is $3F.
                        if (bank == 3) {
                            want = {{"vic_3fff", a, value}};
                        }
                    } else if ((page >> 6) == static_cast<unsigned>(bank)) {
                        // The top two bits of the page select the bank and the low six the page
                        // within it: $79 gives bank 1 and page $39. Page 0 was taken out earlier
                        // because 0 >> 6 would match bank 0, yet stores there are expected to run
                        // no hook.
                        const char *hook = (page & 0x3f) == 0x39   ? "vic_39ff"
                                           : (page & 0x3f) == 0x3f ? "vic_3fff"
                                                                   : "vic_ram";
                        want = {{hook, a, value}};
                    }
                    ASSERT_EQ(calls, want);
                    ASSERT_EQ(mem_ram[a], ram_written ? value : before);
                    // Puts the pattern back so that the next bank and configuration start from the
                    // same contents.
                    mem_ram[a] = before;
                }
            }
        }
    }
    // A store under a ROM leaves the ROM as it was.
    select_config(7);
    mem_store(0xa123, 0x11);
    mem_store(0xe456, 0x22);
    EXPECT_EQ(mem_read(0xa123), rom_pattern(0xa123));
    EXPECT_EQ(mem_ram[0xa123], 0x11);
    EXPECT_EQ(mem_read(0xe456), rom_pattern(0xe456));
    EXPECT_EQ(mem_ram[0xe456], 0x22);
}

// Only these kinds are plain bytes that a pointer can reach. I/O and cartridge areas are answered
// by functions and can have no window.
bool windowed_kind(kind_t k)
{
    return k == K_RAM || k == K_BASIC || k == K_KERNAL || k == K_CHARGEN;
}

// Fetch windows: the expected limit is the end of the run of one kind of plain
// memory, minus 2; configurations 10, 11, 14 and 15 keep $A000-$BFFF out.
int32_t expected_limit(int config, unsigned a)
{
    auto excluded = [&](unsigned x) {
        return (config == 10 || config == 11 || config == 14 || config == 15) && x >= 0xa000 &&
               x <= 0xbfff;
    };
    const kind_t k = pla(config, a);
    if (!windowed_kind(k) || excluded(a)) {
        return -1;
    }
    // Walks up while the kind stays the same. In configuration 7 a start at $0000 runs through RAM
    // to $9FFF, where BASIC begins, and the limit becomes $9FFD.
    unsigned end = a;
    while (end < 0xffff && pla(config, end + 1) == k && !excluded(end + 1)) {
        end++;
    }
    // A fetch is direct while pc < limit and may take three bytes. With limit $9FFD the last such
    // pc is $9FFC, and its third byte, $9FFE, is still inside the run.
    return static_cast<int32_t>(end) - 2;
}

TEST_F(C64MemTest, FetchWindowStaysInsideItsRegion)
{
    BYTE *base = nullptr;
    int32_t limit = 0;
    for (int config = 0; config < MEM_CONFIGS; config++) {
        select_config(config);
        for (unsigned page = 0; page < 0x100; page++) {
            SCOPED_TRACE(testing::Message() << "config " << config << " page " << std::hex << page);
            mem_compute_fetch_window(page << 8, &base, &limit);
            ASSERT_EQ(limit, expected_limit(config, page << 8));
            // A negative limit means that no direct fetch is possible, so there is no base to look
            // at.
            if (limit < 0) {
                continue;
            }
            ASSERT_NE(base, nullptr);
            // Every direct fetch reads what the read functions read, and the
            // window's region starts where the PLA's run starts.
            const unsigned first = page << 8;
            // The base is indexed with the full address and not with an offset into the region.
            // Three bytes are compared for each pc, as many as the longest instruction has.
            for (unsigned pc = first; pc < first + 0x100 && static_cast<int32_t>(pc) < limit; pc++) {
                for (unsigned n = 0; n < 3; n++) {
                    ASSERT_EQ(base[pc + n], mem_read(static_cast<WORD>(pc + n)))
                        << std::hex << pc + n;
                }
            }
            const int32_t start = mem_fetch_region_start(static_cast<WORD>(page << 8));
            ASSERT_GE(start, 0);
            ASSERT_EQ(pla(config, static_cast<unsigned>(start)), pla(config, page << 8));
            // The address just below the start must belong to another run, which shows as a
            // different limit. In configuration 7 the run at $C000 has limit $CFFD while $BFFF has
            // $BFFD.
            if (start > 0) {
                ASSERT_NE(expected_limit(config, static_cast<unsigned>(start) - 1), limit);
            }
        }
        // Entry 256 (past $FFFF) never fetches directly.
        ASSERT_EQ(mem_limit_tab_current[256], 0);
    }
}

TEST_F(C64MemTest, FetchWindowLimitsOfTheStandardConfigurations)
{
    // These limits are written out as numbers, so they also check the model behind expected_limit.
    // In configuration 1 the character ROM splits the RAM, giving $CFFD, $DFFD and $FFFD for its
    // three runs.
    struct {
        int config;
        unsigned addr;
        int32_t limit;
    } cases[] = {
        {7, 0x0000, 0x9ffd}, {7, 0x9f00, 0x9ffd}, {7, 0xa000, 0xbffd}, {7, 0xc000, 0xcffd},
        {7, 0xd000, -1},     {7, 0xe000, 0xfffd}, {0, 0x0000, 0xfffd}, {0, 0xff00, 0xfffd},
        {1, 0x0000, 0xcffd}, {1, 0xd000, 0xdffd}, {1, 0xe000, 0xfffd}, {11, 0x0000, 0x7ffd},
        {15, 0x7f00, 0x7ffd}, {10, 0x0000, 0x9ffd}, {10, 0xa000, -1}, {14, 0xc000, 0xcffd},
        {25, 0x0000, 0xfffd}, {29, 0xc000, 0xcffd}, {29, 0xe000, 0xfffd}, {16, 0x8000, -1},
        {16, 0x0000, 0x7ffd}, {31, 0xa000, -1},     {26, 0x9f00, 0x9ffd},
    };
    BYTE *base = nullptr;
    int32_t limit = 0;
    for (const auto &c : cases) {
        select_config(c.config);
        mem_compute_fetch_window(c.addr, &base, &limit);
        EXPECT_EQ(limit, c.limit) << "config " << c.config << " addr " << std::hex << c.addr;
    }
    // An instruction at $FFFD is fetched through the read functions.
    select_config(7);
    mem_compute_fetch_window(0xfffd, &base, &limit);
    EXPECT_FALSE(0xfffd < limit);
}

TEST_F(C64MemTest, ConfigurationChangeRefreshesTheRegisteredWindow)
{
    BYTE *base = nullptr;
    int32_t limit = 0;
    // Once registered, the two variables are updated by the map itself when the configuration
    // changes, for the address last passed to mem_compute_fetch_window.
    mem_register_fetch_window(&base, &limit);
    select_config(7);
    mem_compute_fetch_window(0xa010, &base, &limit);
    EXPECT_EQ(base[0xa010], rom_pattern(0xa010));
    EXPECT_EQ(limit, 0xbffd);

    mem_store_zero_page(1, 0x06);  // BASIC out
    EXPECT_EQ(mem_config, 6);
    // No window was computed since the port write, so the new base comes from the refresh. With
    // BASIC gone, RAM runs on to $CFFF and the limit grows to match.
    EXPECT_EQ(base[0xa010], ram_pattern(0xa010));
    EXPECT_EQ(limit, 0xcffd);

    mem_store_zero_page(1, 0x05);  // Kernal out, window at $A010 unchanged region
    mem_compute_fetch_window(0xe000, &base, &limit);
    EXPECT_EQ(base[0xe000], ram_pattern(0xe000));
    mem_store_zero_page(1, 0x07);
    EXPECT_EQ(base[0xe000], rom_pattern(0xe000));
    // Computing a window also records its address, and that is how the refresh knows which region
    // to look up.
    EXPECT_EQ(mem_fetch_pc, 0xe000u);

    cartridge_game_line = 1;  // ultimax: ROMH at $E000, no window
    mem_update_config();
    // The port gives 7 and the GAME line adds 16, so configuration 23 is in force and the old
    // pointer into the Kernal must be gone.
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(limit, -1);
}

TEST_F(C64MemTest, ProcessorPortReadsAndDatasetteLines)
{
    // After the reset: direction $2F, data $37.
    EXPECT_EQ(mem_ram[0], 0x2f);
    EXPECT_EQ(mem_ram[1], 0x37);
    EXPECT_EQ(mem_config, 7);

    calls.clear();
    // Writing the value already there changes no output line, so neither the motor nor the write
    // line is reported.
    mem_store_zero_page(1, 0x37);
    EXPECT_TRUE(calls.empty());

    mem_store_zero_page(0, 0x00);  // all inputs
    EXPECT_EQ(mem_ram[0], 0x00);
    // $17 plus the last driven levels of bits 3, 6 and 7 (bit 5 reads 0).
    EXPECT_EQ(mem_ram[1], 0x17);
    // Undriven memory bits read high, so the configuration stays 7 with all the port's lines as
    // inputs.
    EXPECT_EQ(mem_config, 7);

    mem_store_zero_page(0, 0xff);
    mem_store_zero_page(1, 0xc8);
    EXPECT_EQ(mem_ram[1], 0xc8);
    mem_store_zero_page(0, 0x00);
    // The levels last driven by $C8 are merged with the input value: $17 | $C8 = $DF.
    EXPECT_EQ(mem_ram[1], 0xdf);  // bits 3, 6, 7 keep their levels

    mem_set_tape_sense(1);
    // A sense of 1 pulls bit 4 low, but only while that bit is an input.
    EXPECT_EQ(mem_ram[1] & 0x10, 0);
    mem_store_zero_page(0, 0x10);  // bit 4 driven: sense not seen
    mem_store_zero_page(1, 0x10);
    EXPECT_EQ(mem_ram[1] & 0x10, 0x10);
    mem_set_tape_sense(0);

    // Motor: on when bit 5 is an output at 0; the write line follows bit 3.
    mem_store_zero_page(0, 0x2f);
    mem_store_zero_page(1, 0x37);
    calls.clear();
    mem_store_zero_page(1, 0x17);
    mem_store_zero_page(1, 0x1f);
    mem_store_zero_page(1, 0x37);
    // From $37 to $17 bit 5 falls and the motor starts; from $17 to $1F bit 3 rises. The last
    // write changes both and reports the motor first. The write line is passed as the bare bit, 8
    // or 0, not as 1 or 0.
    EXPECT_EQ(calls, (std::vector<call_t>{{"motor", 0, 1}, {"write", 0, 8}, {"motor", 0, 0},
                                          {"write", 0, 0}}));
    // The stored value never lands in RAM $00/$01 except as the port shows it.
    EXPECT_EQ(mem_ram[0], 0x2f);
}

TEST_F(C64MemTest, PortValuesSelectConfigurations)
{
    // $35 leaves HIRAM low with LORAM and CHAREN high: both ROMs give way to RAM while I/O stays
    // visible.
    mem_store_zero_page(1, 0x35);
    EXPECT_EQ(mem_read(0xa000), ram_pattern(0xa000));
    EXPECT_EQ(mem_read(0xe000), ram_pattern(0xe000));
    calls.clear();
    mem_read(0xd020);
    EXPECT_EQ(calls.size(), 1u);

    // $34 clears LORAM and HIRAM, which takes I/O out too, so the store below lands in the RAM
    // under the chip.
    mem_store_zero_page(1, 0x34);
    calls.clear();
    mem_store(0xd020, 0x05);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(mem_ram[0xd020], 0x05);

    mem_store_zero_page(1, 0x37);
    mem_store(0xd020, 0x06);
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_store", 0xd020, 6}}));

    // EXROM through the IEEE-488 interface's line.
    mem_set_exrom_line(0);
    // The argument is the line's level, so 0 asserts EXROM and adds 8 to the configuration: 7 + 8
    // = 15.
    EXPECT_EQ(mem_config, 15);
    mem_set_exrom_line(1);
    EXPECT_EQ(mem_config, 7);
}

TEST_F(C64MemTest, VicBankHooksAndBank3TopPage)
{
    mem_set_vbank(1);
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_vbank", 1, -1}}));
    calls.clear();
    mem_store(0x7fff, 0x12);
    mem_store(0x3fff, 0x13);
    mem_store(0x79ff, 0x14);
    // The store to $3FFF is missing from the list because that address belongs to bank 0 while
    // bank 1 is selected. It still reaches RAM.
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_3fff", 0x7fff, 0x12}, {"vic_39ff", 0x79ff, 0x14}}));
    EXPECT_EQ(mem_ram[0x3fff], 0x13);

    // In bank 3 page $FF is the bank's page $3F: its hook runs, and $FF00
    // still starts a waiting transfer.
    mem_reu_enabled = 1;
    mem_set_vbank(3);
    calls.clear();
    mem_store(0xffff, 0x21);
    mem_store(0xff00, 0x22);
    // Only $FF00 starts the transfer, and it does so after the byte has been stored. $FFFF shares
    // the page but not the trigger.
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_3fff", 0xffff, 0x21}, {"vic_3fff", 0xff00, 0x22},
                                          {"reu_transfer", 0, -1}}));
    mem_set_vbank(0);
    calls.clear();
    mem_store(0xff00, 0x23);
    EXPECT_EQ(calls, (std::vector<call_t>{{"reu_transfer", 0, -1}}));
    EXPECT_EQ(mem_ram[0xff00], 0x23);
    mem_reu_enabled = 0;
    calls.clear();
    mem_store(0xff00, 0x24);
    EXPECT_TRUE(calls.empty());
}

TEST_F(C64MemTest, EmulatorIdentification)
{
    mem_emuid_enabled = 1;
    EXPECT_EQ(mem_read(0xdfa0), 'Z');
    std::string text;
    for (unsigned a = 0xdfa0; a <= 0xdff0; a++) {
        text += static_cast<char>(mem_read(static_cast<WORD>(a)));
    }
    // $DFA0 to $DFF0 inclusive is $51 addresses, or 81 characters.
    EXPECT_EQ(text.size(), 81u);
    EXPECT_EQ(text.substr(0, 10), "ZEKO 1.1  ");
    for (char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f);
    }
    for (unsigned a = 0xdff1; a <= 0xdffb; a++) {
        EXPECT_EQ(mem_read(static_cast<WORD>(a)), 0);
    }
    EXPECT_EQ(mem_read(0xdffc), 1);
    EXPECT_EQ(mem_read(0xdffd), 1);
    EXPECT_EQ(mem_read(0xdffe), 'Z');
    // The last address flips between $AA and its complement $55 on successive reads, so the order
    // and number of reads matter here.
    EXPECT_EQ(mem_read(0xdfff), 0xaa);
    EXPECT_EQ(mem_read(0xdfff), 0x55);
    EXPECT_EQ(mem_read(0xdfff), 0xaa);
    EXPECT_TRUE(calls.empty());

    // Below $DFA0 the RAM expansion answers when enabled (registers repeat).
    mem_reu_enabled = 1;
    EXPECT_EQ(mem_read(0xdf13), 0xf0);
    // Offset $13 arrives as register 3, and $DF14 in a later test as register 4: sixteen addresses
    // further on, the same register answers.
    EXPECT_EQ(calls, (std::vector<call_t>{{"reu_read", 3, -1}}));
    mem_reu_enabled = 0;

    // With a cartridge the cartridge answers instead.
    cart_type_value = 1;
    calls.clear();
    EXPECT_EQ(mem_read(0xdfa0), 0xe2);
    EXPECT_EQ(mem_read(0xdfff), 0xe2);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(C64MemTest, OpenIoVariesWithoutDevices)
{
    // This second reset removes the fakes that the fixture plugged in, leaving the I/O area with
    // nothing behind it.
    mem_reset_for_tests();
    mem_build_tables();
    std::set<int> seen;
    for (WORD a : {0xd020, 0xd418, 0xd800, 0xdc00, 0xdd00, 0xde00, 0xdf00, 0xdfa0}) {
        for (int i = 0; i < 16; i++) {
            seen.insert(mem_read(a));
        }
        mem_store(a, 0x42);  // nothing there: ignored
    }
    // Eight addresses read sixteen times give 128 samples. More than 32 different values rules out
    // a constant and a value that depends on the address alone.
    EXPECT_GT(seen.size(), 32u);
    // The store must not slip through to the RAM underneath, which holds 0 after the reset.
    EXPECT_EQ(mem_ram[0xd020], 0);
}

TEST_F(C64MemTest, Io2WithCartridgeAndRamExpansion)
{
    cart_type_value = 6;
    mem_reu_enabled = 1;
    // A cartridge that does not decode I/O-2 lets the expansion's registers through.
    decodes_io2_value = 0;
    EXPECT_EQ(mem_read(0xdf01), 0xf0);
    decodes_io2_value = 1;
    EXPECT_EQ(mem_read(0xdf01), 0xe2);
    calls.clear();
    mem_store(0xdf14, 0x99);
    // A read is answered by one device, but a store goes to both, the cartridge first and then the
    // expansion with the reduced register number.
    EXPECT_EQ(calls, (std::vector<call_t>{{"io2_store", 0xdf14, 0x99}, {"reu_store", 4, 0x99}}));
    mem_reu_enabled = 0;
    calls.clear();
    mem_store(0xde00, 0x01);
    EXPECT_EQ(calls, (std::vector<call_t>{{"io1_store", 0xde00, 1}}));
    cart_type_value = -1;
    calls.clear();
    mem_store(0xde00, 0x01);
    mem_store(0xdf00, 0x01);
    EXPECT_TRUE(calls.empty());
}

TEST_F(C64MemTest, WatchTables)
{
    mem_toggle_watchpoints(1);
    mem_read(0x1234);
    mem_store(0xd020, 7);
    // The monitor is told before the access is carried out, and it gets the address without the
    // value. The RAM read leaves no other entry.
    EXPECT_EQ(calls, (std::vector<call_t>{{"mon_load", 0x1234, -1}, {"mon_store", 0xd020, -1},
                                          {"vic_store", 0xd020, 7}}));
    // A bank change keeps the watch tables in force.
    mem_set_vbank(2);
    calls.clear();
    mem_store(0x8000, 1);
    EXPECT_EQ(calls, (std::vector<call_t>{{"mon_store", 0x8000, -1}, {"vic_ram", 0x8000, 1}}));
    mem_toggle_watchpoints(0);
    calls.clear();
    mem_store(0x8000, 2);
    // Switching the watch off removes the monitor's entry but keeps the VIC hook: $80 >> 6 is 2,
    // the selected bank.
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_ram", 0x8000, 2}}));
}

TEST_F(C64MemTest, ExpertTypeHooksEveryAccessOfItsPages)
{
    cart_type_value = 6;
    // The type was changed after the fixture had built the tables, so they are built again for it.
    mem_build_tables();
    calls.clear();
    mem_read(0x8000);
    mem_read(0x1000);  // configuration 7: not hooked
    mem_store(0xe000, 3);
    // The hook gets the address for loads and stores alike. The store still reaches RAM.
    EXPECT_EQ(calls, (std::vector<call_t>{{"notify", 0x8000, -1}, {"notify", 0xe000, -1}}));
    EXPECT_EQ(mem_ram[0xe000], 3);
    // Hooked pages have no window, so opcode fetches reach the hook too.
    EXPECT_EQ(mem_limit_tab_current[0xe0], -1);
    EXPECT_EQ(mem_limit_tab_current[0x80], -1);
    // The RAM run now ends at $7FFF instead of $9FFF because the pages from $80 on are hooked.
    EXPECT_EQ(mem_limit_tab_current[0x00], 0x7ffd);
    // In ultimax low memory is hooked as well, so page $04 loses the window that page 0 had in
    // configuration 7.
    select_config(16);
    calls.clear();
    mem_read(0x0400);
    EXPECT_EQ(calls, (std::vector<call_t>{{"notify", 0x0400, -1}}));
    EXPECT_EQ(mem_limit_tab_current[0x04], -1);
}

TEST_F(C64MemTest, BuildTablesResetsPortAndLines)
{
    // Starts from a configuration with both lines asserted, so the checks below show that building
    // the tables really resets them.
    select_config(28);
    mem_build_tables();
    EXPECT_EQ(mem_port_dir, 0x2f);
    EXPECT_EQ(mem_port_data, 0x37);
    EXPECT_EQ(cartridge_exrom_line, 0);
    EXPECT_EQ(cartridge_game_line, 0);
    EXPECT_EQ(mem_config, 7);
    // The cartridge's apply call comes last, after the defaults are in place, so a cartridge can
    // set its own lines on top of them.
    EXPECT_EQ(calls.back(), (call_t{"apply", 0, -1}));
}

TEST_F(C64MemTest, RomAccessAndTraps)
{
    // The table takes the edges of the ROM areas and the addresses just outside them. Where no ROM
    // exists the read gives 0, not the RAM byte.
    struct {
        WORD addr;
        BYTE expected;
    } reads[] = {{0xa000, rom_pattern(0xa000)}, {0xbfff, rom_pattern(0xbfff)},
                 {0xd000, rom_pattern(0xd000)}, {0xe000, rom_pattern(0xe000)},
                 {0xffff, rom_pattern(0xffff)}, {0x9fff, 0}, {0xc000, 0}};
    for (const auto &r : reads) {
        EXPECT_EQ(mem_read_rom(r.addr), r.expected) << std::hex << r.addr;
    }
    mem_store_rom(0xe123, 0x77);
    EXPECT_EQ(mem_kernal_rom[0x123], 0x77);
    // A ROM store outside the ROM areas is dropped and must not reach the RAM at that address.
    mem_store_rom(0x1234, 0x77);
    EXPECT_EQ(mem_ram[0x1234], ram_pattern(0x1234));

    // A trap is allowed only where the Kernal is really mapped. Configurations 18 and 23 have
    // HIRAM high, yet ultimax puts ROMH there, so they refuse it.
    struct {
        int config;
        WORD addr;
        int allowed;
    } traps[] = {{7, 0xe000, 1}, {7, 0xdfff, 0}, {6, 0xffff, 1}, {5, 0xe000, 0},
                 {31, 0xf000, 1}, {18, 0xe000, 0}, {23, 0xe000, 0}, {1, 0xe000, 0}};
    for (const auto &t : traps) {
        select_config(t.config);
        EXPECT_EQ(mem_rom_trap_allowed(t.addr), t.allowed) << t.config << " " << std::hex << t.addr;
    }
}

TEST_F(C64MemTest, MonitorBanks)
{
    EXPECT_EQ(std::string(mem_bank_list[0]), "default");
    EXPECT_EQ(mem_bank_list[6], nullptr);
    // Names must match in full and in case; anything else gives -1. The name "default" leads to
    // the same bank as "ram".
    struct {
        const char *name;
        int bank;
    } names[] = {{"default", 1}, {"cpu", 0}, {"ram", 1}, {"rom", 2}, {"io", 3},
                 {"cart", 4},    {"CPU", -1}, {"ro", -1}, {"", -1}};
    for (const auto &n : names) {
        EXPECT_EQ(mem_bank_from_name(n.name), n.bank) << n.name;
    }

    // Configuration 4 sets the banks apart: the cpu bank follows the port and shows RAM, while the
    // rom bank shows ROM regardless and RAM only where no ROM exists.
    mem_store_zero_page(1, 0x34);  // all RAM for the cpu bank
    EXPECT_EQ(mem_bank_read(0, 0xe000), ram_pattern(0xe000));
    EXPECT_EQ(mem_bank_read(2, 0xe000), rom_pattern(0xe000));
    EXPECT_EQ(mem_bank_read(2, 0xc000), ram_pattern(0xc000));
    EXPECT_EQ(mem_bank_read(1, 0xa000), ram_pattern(0xa000));
    calls.clear();
    EXPECT_EQ(mem_bank_read(3, 0xd020), 0xd1);
    EXPECT_EQ(mem_bank_peek(3, 0xd020), 0x15);
    EXPECT_EQ(mem_bank_peek(3, 0xd418), 0xd4);  // no peek of its own: its read
    // Outside the I/O area the io bank shows ROM, even though the port has mapped RAM there.
    EXPECT_EQ(mem_bank_read(3, 0xa000), rom_pattern(0xa000));
    EXPECT_EQ(mem_bank_read(4, 0x8000), ram_pattern(0x8000));

    // Writes through the rom bank to a ROM area leave the RAM beneath alone, whereas $9000 has no
    // ROM and takes the byte.
    mem_bank_write(2, 0xa000, 1);
    mem_bank_write(2, 0xd000, 1);
    mem_bank_write(2, 0x9000, 1);
    EXPECT_EQ(mem_ram[0xa000], ram_pattern(0xa000));
    EXPECT_EQ(mem_ram[0xd000], ram_pattern(0xd000));
    EXPECT_EQ(mem_ram[0x9000], 1);
    calls.clear();
    mem_bank_write(3, 0xdc00, 2);
    mem_bank_write(4, 0xe000, 3);
    EXPECT_EQ(calls, (std::vector<call_t>{{"cia1_store", 0xdc00, 2}}));
    EXPECT_EQ(mem_ram[0xe000], 3);
}

// The cpu bank's peek leaves the chips alone where I/O is mapped in; elsewhere
// it reads what the processor would.
TEST_F(C64MemTest, CpuBankPeekUsesTheChipsPeekWhereIoIsMappedIn)
{
    enum { IO, RAM, CHARGEN };
    const struct {
        // Configuration 5 keeps I/O with HIRAM low, 4 maps RAM, and 3 has CHAREN low and so shows
        // the character ROM.
        int config;
        int area;
    } cases[] = {{7, IO}, {5, IO}, {4, RAM}, {3, CHARGEN}};
    for (const auto &c : cases) {
        select_config(c.config);
        calls.clear();
        const BYTE expected = c.area == IO ? 0x15 : c.area == RAM ? ram_pattern(0xd020) : mem_chargen_rom[0x020];
        EXPECT_EQ(mem_bank_peek(0, 0xd020), expected) << c.config;
        // A peek may call the chip's peek function, so the list need not be empty; only the read,
        // with its side effects, is ruled out.
        for (const call_t &call : calls) {
            EXPECT_NE(call.who, "vic_read") << c.config;
        }
    }
    select_config(7);
    EXPECT_EQ(mem_bank_read(0, 0xd020), 0xd1);  // the read keeps its side effects
}

TEST_F(C64MemTest, IoByAddressBasicTextAndScreen)
{
    struct {
        WORD addr;
        const char *reader;
    } ios[] = {{0xd000, "vic_read"}, {0xd3ff, "vic_read"}, {0xd400, "sid_read"},
               {0xd7ff, "sid_read"}, {0xd800, "col_read"}, {0xdbff, "col_read"},
               {0xdc10, "cia1_read"}, {0xdd10, "cia2_read"}};
    for (const auto &io : ios) {
        calls.clear();
        mem_read_io(io.addr);
        mem_store_io(io.addr, 9);
        ASSERT_EQ(calls.size(), 2u);
        // The chip receives the whole address: $DC10 arrives as it is, not reduced to a register
        // number.
        EXPECT_EQ(calls[0], (call_t{io.reader, io.addr, -1}));
        EXPECT_EQ(calls[1], (call_t{io_storer(io.addr), io.addr, 9}));
    }

    mem_set_basic_text(0x0801, 0x1234);
    // The start address goes into two pointers in zero page, low byte first, and the end address
    // into four.
    for (unsigned a : {0x2bu, 0xacu}) {
        EXPECT_EQ(mem_ram[a], 0x01);
        EXPECT_EQ(mem_ram[a + 1], 0x08);
    }
    for (unsigned a : {0x2du, 0x2fu, 0x31u, 0xaeu}) {
        EXPECT_EQ(mem_ram[a], 0x34);
        EXPECT_EQ(mem_ram[a + 1], 0x12);
    }
    WORD start = 0, end = 0;
    mem_get_basic_text(&start, &end);
    EXPECT_EQ(start, 0x0801);
    EXPECT_EQ(end, 0x1234);
    // Either result may be left out by passing null.
    mem_get_basic_text(nullptr, nullptr);

    WORD base = 0;
    BYTE rows = 0, columns = 0;
    calls.clear();
    mem_get_screen_parameter(&base, &rows, &columns);
    // The high nibble of $15 is 1, which places the screen $0400 into the bank. The low two bits
    // of $95 are 01, inverted 10, so the bank is 2 and starts at $8000.
    EXPECT_EQ(base, 0x8400);  // $D018 = $15, $DD00 = $95
    EXPECT_EQ(rows, 25);
    EXPECT_EQ(columns, 40);
    // Both registers are fetched through the peek functions, so asking for the screen has no side
    // effects on the chips.
    EXPECT_EQ(calls, (std::vector<call_t>{{"vic_peek", 0xd018, -1}, {"cia2_peek", 0xdd00, -1}}));
}

}  // namespace
