// The C64 memory map.

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"

#include <cstring>

#include "c64/c64rom.h"

// Routes CPU memory accesses through per-page function tables, selected by a memory configuration
// from 0 to 31 and, for stores, by the VIC bank as well. mem_build_tables fills these tables from
// the static area map, the registered I/O chips and the hooks, so chips and hooks must be
// installed before it runs. Writes to the processor port or changes of the cartridge lines
// recompute the configuration and repoint the current tables, which mem_read and mem_store index
// by the high byte of the address. Beside this path stand direct views of ROM, I/O and cartridge
// for the monitor, which do not depend on the current mapping.
BYTE mem_ram[0x10000];
BYTE mem_rom[0x10000];

BYTE mem_port_dir;
BYTE mem_port_data;
BYTE mem_port_value;
int mem_tape_sense;
BYTE mem_old_port_motor;
BYTE mem_old_port_write;

BYTE cartridge_exrom_line;
BYTE cartridge_game_line;

int mem_config;
int mem_vbank;

mem_read_func_t mem_page_read_table[MEM_CONFIGS][MEM_PAGES];
mem_store_func_t mem_page_store_table[4][MEM_CONFIGS][MEM_PAGES];
// Host pointer to the first byte of each page, null where the page is served by I/O or cartridge
// functions.
BYTE *mem_page_base_table[MEM_CONFIGS][MEM_PAGES];
// Highest address of the page's window from which three bytes can be read without leaving it, or
// -1 where no direct fetch is possible.
int32_t mem_page_limit_table[MEM_CONFIGS][MEM_PAGES];
mem_read_func_t mem_watch_read_table[MEM_PAGES];
mem_store_func_t mem_watch_store_table[MEM_PAGES];
// Tables as they stood before the cartridge hooks were laid over them; the hooked page functions
// forward to these.
mem_read_func_t mem_page_read_table_orig[MEM_CONFIGS][MEM_PAGES];
mem_store_func_t mem_page_store_table_orig[4][MEM_CONFIGS][MEM_PAGES];

// Configuration 7 has BASIC, I/O and Kernal visible. The pointers are valid from the start, but
// the entries behind them are null until mem_build_tables has run.
mem_read_func_t *mem_read_tab_current = mem_page_read_table[7];
mem_store_func_t *mem_store_tab_current = mem_page_store_table[0][7];
BYTE **mem_base_tab_current = mem_page_base_table[7];
int32_t *mem_limit_tab_current = mem_page_limit_table[7];

uint32_t mem_fetch_pc;

BYTE mem_emuid_block[MEM_EMUID_SIZE];

mem_vicii_hooks_t mem_vicii_hooks;
mem_cart_hooks_t mem_cart_hooks;
mem_reu_hooks_t mem_reu_hooks;
mem_misc_hooks_t mem_misc_hooks;

namespace {

// What a 16 KB-aligned region of the address space shows.
enum area_t : BYTE { RAM, BASIC, CHARGEN, KERNAL, IO, ROML, ROMH, HOLE };

// Both page bounds are inclusive, which the loops over regions rely on.
struct region_t {
    int first_page;
    int last_page;
};

constexpr region_t regions[6] = {
    {0x00, 0x7f}, {0x80, 0x9f}, {0xa0, 0xbf}, {0xc0, 0xcf}, {0xd0, 0xdf}, {0xe0, 0xff},
};

// Per configuration: $0000, $8000, $A000, $C000, $D000, $E000. Configuration
// 25 shows RAM at $D000 as the PLA does: in 16 KB cartridge mode the
// character ROM needs HIRAM.
constexpr area_t config_areas[MEM_CONFIGS][6] = {
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 0
    {RAM, RAM, RAM, RAM, CHARGEN, RAM},        // 1
    {RAM, RAM, RAM, RAM, CHARGEN, KERNAL},     // 2
    {RAM, RAM, BASIC, RAM, CHARGEN, KERNAL},   // 3
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 4
    {RAM, RAM, RAM, RAM, IO, RAM},             // 5
    {RAM, RAM, RAM, RAM, IO, KERNAL},          // 6
    {RAM, RAM, BASIC, RAM, IO, KERNAL},        // 7
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 8
    {RAM, RAM, RAM, RAM, CHARGEN, RAM},        // 9
    {RAM, RAM, RAM, RAM, CHARGEN, KERNAL},     // 10
    {RAM, ROML, BASIC, RAM, CHARGEN, KERNAL},  // 11
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 12
    {RAM, RAM, RAM, RAM, IO, RAM},             // 13
    {RAM, RAM, RAM, RAM, IO, KERNAL},          // 14
    {RAM, ROML, BASIC, RAM, IO, KERNAL},       // 15
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 16
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 17
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 18
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 19
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 20
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 21
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 22
    {RAM, ROML, HOLE, RAM, IO, ROMH},          // 23
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 24
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 25
    {RAM, RAM, ROMH, RAM, CHARGEN, KERNAL},    // 26
    {RAM, ROML, ROMH, RAM, CHARGEN, KERNAL},   // 27
    {RAM, RAM, RAM, RAM, RAM, RAM},            // 28
    {RAM, RAM, RAM, RAM, IO, RAM},             // 29
    {RAM, RAM, ROMH, RAM, IO, KERNAL},         // 30
    {RAM, ROML, ROMH, RAM, IO, KERNAL},        // 31
};

// These are the configurations with bit 4 (cartridge_game_line) set and bit 3
// (cartridge_exrom_line) clear, so 16 + 0 to 16 + 7.
constexpr bool is_ultimax(int config) { return config >= 16 && config <= 23; }

// Configurations whose $A000-$BFFF is never fetched from directly.
constexpr bool no_window_at_a000(int config)
{
    return config == 10 || config == 11 || config == 14 || config == 15;
}

// Regions served through mem_read_cart_hooked for a cartridge of type 6.
constexpr bool cart_hooked_region(int config, int region)
{
    // Region 1 is $8000-$9FFF and region 5 is $E000-$FFFF. From configuration 16 up the hooks
    // cover everything except $8000-$9FFF, zero page included, so the processor port is then
    // reached through the forwarding functions.
    return config < 16 ? (region == 1 || region == 5) : (region != 1);
}

// Any of the three may be null: chip_read, chip_store and chip_peek substitute a fallback, so
// callers must go through them rather than call a slot directly.
struct io_chip_slot_t {
    mem_read_func_t read;
    mem_store_func_t store;
    mem_read_func_t peek;
};

io_chip_slot_t io_chips[MEM_IO_CHIPS];

// Inclusive page ranges, indexed by chip number. Pages $DE and $DF are left out on purpose of the
// lookup, since they belong to the two I/O expansion areas.
constexpr int io_chip_first_page[MEM_IO_CHIPS] = {0xd0, 0xd4, 0xd8, 0xdc, 0xdd};
constexpr int io_chip_last_page[MEM_IO_CHIPS] = {0xd3, 0xd7, 0xdb, 0xdc, 0xdd};

// First address of the window region of each page, -1 without a window.
int32_t page_region_start[MEM_CONFIGS][MEM_PAGES];

BYTE **fetch_base_ptr = nullptr;
int32_t *fetch_limit_ptr = nullptr;
bool watch_tables_wanted = false;  // the last mem_toggle_watchpoints
// Can differ from the last toggle, because select_tables asks the monitor hook first when there is
// one. mem_set_vbank consults this flag so that it does not replace the watch table.
bool watch_tables_in_force = false;

// The generator must start from a nonzero state: shifts and exclusive-ors of zero give zero for
// ever.
uint32_t random_state = 0x2545f491u;

// One xorshift step; the top byte of the new state is the result. The state is shared, so each
// open-bus read changes what the next one returns, but the sequence is repeatable from the same
// seed.
BYTE open_bus_byte()
{
    uint32_t x = random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    random_state = x;
    return static_cast<BYTE>(x >> 24);
}

BYTE absent_read(WORD) { return open_bus_byte(); }
void absent_store(WORD, BYTE) {}

mem_read_func_t chip_read(int chip)
{
    // A function is returned even for an empty slot, which lets mem_read call table entries
    // without a null test.
    return io_chips[chip].read ? io_chips[chip].read : absent_read;
}
mem_store_func_t chip_store(int chip)
{
    return io_chips[chip].store ? io_chips[chip].store : absent_store;
}
mem_read_func_t chip_peek(int chip)
{
    if (io_chips[chip].peek) {
        return io_chips[chip].peek;
    }
    // Without a peek function the ordinary read is used, together with whatever side effects it
    // has.
    return chip_read(chip);
}

int io_chip_of(WORD addr)
{
    const int page = addr >> 8;
    for (int chip = 0; chip < MEM_IO_CHIPS; chip++) {
        if (page >= io_chip_first_page[chip] && page <= io_chip_last_page[chip]) {
            return chip;
        }
    }
    return -1;
}

// The choice is made when the tables are built, not at each store, so a VIC hook installed later
// has no effect until the tables are built again.
mem_store_func_t or_ram(mem_store_func_t f) { return f ? f : mem_store_ram; }

mem_read_func_t cart_or_absent(mem_read_func_t f) { return f ? f : absent_read; }
mem_store_func_t cart_or_absent(mem_store_func_t f) { return f ? f : absent_store; }

// In VIC bank 3, page $FF is the bank's page $3F.
void store_page_ff_vbank3(WORD addr, BYTE value)
{
    or_ram(mem_vicii_hooks.ram_store_3fff)(addr, value);
    if (mem_reu_enabled && addr == 0xff00 && mem_reu_hooks.transfer) {
        mem_reu_hooks.transfer(-1);
    }
}

mem_store_func_t ram_store_for(int bank, int page)
{
    // Page 0 is tested before the bank because the processor port lives there whichever bank the
    // VIC sees. Page $FF comes next because a store to $FF00 may start a RAM expansion transfer in
    // every bank.
    if (page == 0x00) {
        return mem_store_zero_page;
    }
    if (page == 0xff) {
        return bank == 3 ? store_page_ff_vbank3 : mem_store_ram_page_ff;
    }
    // A bank covers 64 pages, so bits 6 and 7 of the page must equal the bank number. With bank 1,
    // page $79 gives $40 and matches, then selects the $39 hook by its low six bits; page $B9
    // gives $80 and is plain RAM.
    if ((page & 0xc0) != bank * 0x40) {
        return mem_store_ram;
    }
    if ((page & 0x3f) == 0x39) {
        return or_ram(mem_vicii_hooks.ram_store_39ff);
    }
    if ((page & 0x3f) == 0x3f) {
        return or_ram(mem_vicii_hooks.ram_store_3fff);
    }
    return or_ram(mem_vicii_hooks.ram_store);
}

void build_config(int config, bool cart_hooked)
{
    const area_t *areas = config_areas[config];
    for (int r = 0; r < 6; r++) {
        for (int page = regions[r].first_page; page <= regions[r].last_page; page++) {
            mem_read_func_t read = mem_read_ram;
            BYTE *base = nullptr;
            for (int bank = 0; bank < 4; bank++) {
                // Every page starts with the RAM store for each bank. Writes under BASIC, Kernal,
                // character ROM and ROMH therefore land in the RAM below; only I/O, the hole and
                // ROML in the ultimax configurations replace this entry further down.
                mem_page_store_table[bank][config][page] = ram_store_for(bank, page);
            }
            switch (areas[r]) {
            case RAM:
                read = page == 0 ? mem_read_zero_page : mem_read_ram;
                base = mem_ram + page * 0x100;
                break;
            case BASIC:
                read = mem_read_basic;
                base = mem_rom + page * 0x100;
                break;
            case CHARGEN:
                read = mem_read_chargen;
                base = mem_rom + page * 0x100;
                break;
            case KERNAL:
                read = mem_read_kernal;
                base = mem_rom + page * 0x100;
                break;
            case IO: {
                mem_read_func_t io_read;
                mem_store_func_t io_store;
                // Pages $DE and $DF must be picked out before io_chip_of is asked: it returns -1
                // for them, and chip_read would use that as an array index.
                if (page == 0xde) {
                    io_read = mem_read_io1;
                    io_store = mem_store_io1;
                } else if (page == 0xdf) {
                    io_read = mem_read_io2;
                    io_store = mem_store_io2;
                } else {
                    const int chip = io_chip_of(static_cast<WORD>(page << 8));
                    io_read = chip_read(chip);
                    io_store = chip_store(chip);
                }
                read = io_read;
                for (int bank = 0; bank < 4; bank++) {
                    mem_page_store_table[bank][config][page] = io_store;
                }
                break;
            }
            case ROML:
                read = cart_or_absent(mem_cart_hooks.read_roml);
                // Outside the ultimax configurations a store to the ROML area keeps the RAM
                // function set above, so it writes the RAM under the cartridge.
                if (is_ultimax(config)) {
                    for (int bank = 0; bank < 4; bank++) {
                        mem_page_store_table[bank][config][page] =
                            cart_or_absent(mem_cart_hooks.store_roml);
                    }
                }
                break;
            case ROMH:
                read = cart_or_absent(mem_cart_hooks.read_romh);
                break;
            case HOLE:
                read = cart_or_absent(mem_cart_hooks.read_ultimax_hole);
                for (int bank = 0; bank < 4; bank++) {
                    mem_page_store_table[bank][config][page] =
                        cart_or_absent(mem_cart_hooks.store_ram);
                }
                break;
            }
            mem_page_read_table[config][page] = read;
            mem_page_base_table[config][page] = base;
        }
    }

    // Fetch limits: runs of regions of the same plain memory.
    auto windowed = [&](int r) {
        const area_t a = areas[r];
        // Only RAM and the internal ROMs can be fetched straight from a host array. I/O and
        // cartridge areas need their read function called for each byte.
        if (a != RAM && a != BASIC && a != CHARGEN && a != KERNAL) {
            return false;
        }
        if (r == 2 && no_window_at_a000(config)) {
            return false;
        }
        // A direct fetch would bypass mem_read_cart_hooked, and the cartridge would miss the
        // notify_access calls for executed code.
        return !(cart_hooked && cart_hooked_region(config, r));
    };
    int r = 0;
    while (r < 6) {
        if (!windowed(r)) {
            for (int page = regions[r].first_page; page <= regions[r].last_page; page++) {
                // The -1 marks the page as having no window in both tables; mem_fetch_region_start
                // hands it on to its caller.
                mem_page_limit_table[config][page] = -1;
                page_region_start[config][page] = -1;
            }
            r++;
            continue;
        }
        int last = r;
        // Neighbouring regions join only if they show the same area, since RAM and ROM come from
        // different host arrays and one base pointer could not span both. In configuration 7 the
        // RAM at $0000 and $8000 joins, then BASIC ends the run.
        while (last + 1 < 6 && windowed(last + 1) && areas[last + 1] == areas[r]) {
            last++;
        }
        const int32_t start = regions[r].first_page * 0x100;
        // Two bytes are held back so that an instruction of up to three bytes starting at the
        // limit still ends inside the window. For the RAM run $0000-$9FFF this gives $9F00 + $FF -
        // 2 = $9FFD.
        const int32_t limit = regions[last].last_page * 0x100 + 0xff - 2;
        for (int page = regions[r].first_page; page <= regions[last].last_page; page++) {
            mem_page_limit_table[config][page] = limit;
            page_region_start[config][page] = start;
        }
        r = last + 1;
    }

    // Entry $100 repeats page 0, so a page index that was raised past $FF without being wrapped
    // still finds the zero-page functions.
    mem_page_read_table[config][0x100] = mem_page_read_table[config][0];
    for (int bank = 0; bank < 4; bank++) {
        mem_page_store_table[bank][config][0x100] = mem_page_store_table[bank][config][0];
    }
    mem_page_base_table[config][0x100] = mem_page_base_table[config][0];
    mem_page_limit_table[config][0x100] = 0;
    page_region_start[config][0x100] = -1;
}

void select_tables()
{
    // The monitor's own answer takes precedence over the last mem_toggle_watchpoints; the
    // remembered wish counts only while no hook is installed.
    const bool watch = mem_misc_hooks.mon_watch_active ? mem_misc_hooks.mon_watch_active() != 0
                                                       : watch_tables_wanted;
    watch_tables_in_force = watch;
    if (watch) {
        mem_read_tab_current = mem_watch_read_table;
        mem_store_tab_current = mem_watch_store_table;
    } else {
        mem_read_tab_current = mem_page_read_table[mem_config];
        mem_store_tab_current = mem_page_store_table[mem_vbank][mem_config];
    }
    // Base and limit follow the configuration even while watching, because only the read and store
    // functions have watch variants.
    mem_base_tab_current = mem_page_base_table[mem_config];
    mem_limit_tab_current = mem_page_limit_table[mem_config];
}

void refresh_fetch_window()
{
    // Both pointers are null until mem_register_fetch_window has been called, and the tables may
    // well be built before that.
    if (fetch_base_ptr && fetch_limit_ptr) {
        mem_compute_fetch_window(mem_fetch_pc, fetch_base_ptr, fetch_limit_ptr);
    }
}

void update_config()
{
    // A port line set as input counts as high. With direction $2F and data $37, ~$2F | $37 has its
    // low three bits set, giving configuration 7; data $35 gives 5, which leaves I/O visible
    // between RAM. The cartridge lines add 8 and 16.
    mem_config = ((~mem_port_dir | mem_port_data) & 7) | (cartridge_exrom_line ? 8 : 0) |
                 (cartridge_game_line ? 16 : 0);

    // Output bits take the driven level, while input bits keep the level they last had. A bit
    // driven high and then turned into an input thus still reads high if it is one of the bits
    // that the mask below does not force.
    mem_port_value =
        static_cast<BYTE>((mem_port_value & ~mem_port_dir) | (mem_port_data & mem_port_dir));

    // What the CPU reads at $0001. Bits 0, 1, 2 and 4 are pulled high as inputs by the $17; bit 5
    // as an input reads low. Starting from a port value of 0, direction $2F and data $37 give $F7
    // & $37 = $37, and a nonzero tape sense then clears bit 4 to give $27.
    BYTE value = static_cast<BYTE>((mem_port_data | ~mem_port_dir) & (mem_port_value | 0x17));
    if (!(mem_port_dir & 0x20)) {
        value &= static_cast<BYTE>(~0x20);
    }
    if (!(mem_port_dir & 0x10) && mem_tape_sense) {
        value &= static_cast<BYTE>(~0x10);
    }
    // The result is kept in RAM cell 1, as the direction is in cell 0 below, so mem_read_zero_page
    // needs no special case for the port.
    mem_ram[1] = value;

    // The hook is called only when the masked bit changes, and it receives the inverse: $20 is
    // passed on as 0, and 0 as 1.
    const BYTE motor = mem_port_dir & mem_port_data & 0x20;
    if (motor != mem_old_port_motor) {
        mem_old_port_motor = motor;
        if (mem_misc_hooks.datasette_set_motor) {
            mem_misc_hooks.datasette_set_motor(motor == 0 ? 1 : 0);
        }
    }
    // Here an input line counts as high, unlike the motor bit above. The hook gets 8 or 0, not 1
    // or 0.
    const BYTE write = (~mem_port_dir | mem_port_data) & 0x08;
    if (write != mem_old_port_write) {
        mem_old_port_write = write;
        if (mem_misc_hooks.datasette_toggle_write_bit) {
            mem_misc_hooks.datasette_toggle_write_bit(write);
        }
    }

    mem_ram[0] = mem_port_dir;

    // The tables are repointed before the fetch window is recomputed, so that the window is worked
    // out with the new mapping in place. Without the refresh, a program that banks memory would go
    // on fetching from the area it has just switched away.
    select_tables();
    refresh_fetch_window();
}

// The identification text: "ZEKO 1.1", two blanks and the credits, 81 bytes.
constexpr char emuid_credits[] =
    "ZEKO, a Commodore 64 emulator in C++, written by the ZEKO developers.  ";
// The copy below uses the literal length 71, so an edit of the text that changes its length must
// stop the build.
static_assert(sizeof emuid_credits - 1 == 71);

void init_emuid_block()
{
    std::memset(mem_emuid_block, 0, sizeof mem_emuid_block);
    std::memcpy(mem_emuid_block, "ZEKO 1.1  ", 10);
    std::memcpy(mem_emuid_block + 10, emuid_credits, 71);
    mem_emuid_block[0x5c] = 1;
    mem_emuid_block[0x5d] = 1;
    mem_emuid_block[0x5e] = 'Z';
    mem_emuid_block[0x5f] = 0x55;
}

// Fills the block during static initialisation, so it is ready without an explicit call from
// start-up code.
struct emuid_initialiser_t {
    emuid_initialiser_t() { init_emuid_block(); }
} emuid_initialiser;

}  // namespace

// ---------------------------------------------------------------------------

void mem_register_fetch_window(BYTE **base, int32_t *limit)
{
    // Only the addresses are kept, not the values: the caller's two variables are rewritten at
    // each later configuration change and must outlive their registration.
    fetch_base_ptr = base;
    fetch_limit_ptr = limit;
}

int32_t mem_fetch_region_start(WORD addr) { return page_region_start[mem_config][addr >> 8]; }

// Must be run again whenever a chip, a table-resolved hook or the cartridge type changes, since
// the functions are copied into the tables. It also puts the port and both cartridge lines back to
// their starting values, which selects configuration 7.
void mem_build_tables()
{
    for (int page = 0; page < MEM_PAGES; page++) {
        mem_watch_read_table[page] = mem_read_watch;
        mem_watch_store_table[page] = mem_store_watch;
    }

    const bool cart_hooked = mem_cartridge_type() == 6;
    for (int config = 0; config < MEM_CONFIGS; config++) {
        build_config(config, cart_hooked);
    }

    mem_port_data = 0x37;
    mem_port_dir = 0x2f;
    cartridge_exrom_line = 0;
    cartridge_game_line = 0;
    mem_read_tab_current = mem_page_read_table[7];
    mem_store_tab_current = mem_page_store_table[mem_vbank][7];
    mem_base_tab_current = mem_page_base_table[7];
    mem_limit_tab_current = mem_page_limit_table[7];

    // The copy has to be taken before the hooked functions are entered below. Taken afterwards,
    // mem_read_cart_hooked would find itself in the original table and call itself without end.
    std::memcpy(mem_page_read_table_orig, mem_page_read_table, sizeof mem_page_read_table);
    std::memcpy(mem_page_store_table_orig, mem_page_store_table, sizeof mem_page_store_table);

    if (cart_hooked) {
        for (int config = 0; config < MEM_CONFIGS; config++) {
            for (int r = 0; r < 6; r++) {
                if (!cart_hooked_region(config, r)) {
                    continue;
                }
                for (int page = regions[r].first_page; page <= regions[r].last_page; page++) {
                    mem_page_read_table[config][page] = mem_read_cart_hooked;
                    for (int bank = 0; bank < 4; bank++) {
                        mem_page_store_table[bank][config][page] = mem_store_cart_hooked;
                    }
                }
            }
        }
    }

    update_config();
    // Comes last because the cartridge lines were cleared above; this is where a cartridge can put
    // its own mapping into force.
    if (mem_cart_hooks.apply_config) {
        mem_cart_hooks.apply_config();
    }
}

void mem_update_config() { update_config(); }

void mem_set_exrom_line(int value)
{
    // The argument is a line level and the flag is its inverse: 0 sets the flag and adds 8 to the
    // configuration. From 7 this leads to 15, where ROML appears at $8000.
    cartridge_exrom_line = value == 0 ? 1 : 0;
    update_config();
}

void mem_set_tape_sense(int value)
{
    mem_tape_sense = value;
    update_config();
}

void mem_set_vbank(int bank)
{
    mem_vbank = bank & 3;
    // Only stores depend on the VIC bank, so no other table changes. While watching, the pointer
    // is left alone; mem_store_watch looks up mem_vbank itself and so follows the new bank anyway.
    if (!watch_tables_in_force) {
        mem_store_tab_current = mem_page_store_table[mem_vbank][mem_config];
    }
    if (mem_vicii_hooks.set_vbank) {
        mem_vicii_hooks.set_vbank(mem_vbank);
    }
}

// Takes effect at once without asking the monitor hook, but the next configuration change calls
// select_tables, which does ask it and may decide otherwise.
void mem_toggle_watchpoints(int on)
{
    watch_tables_wanted = on != 0;
    watch_tables_in_force = watch_tables_wanted;
    if (watch_tables_in_force) {
        mem_read_tab_current = mem_watch_read_table;
        mem_store_tab_current = mem_watch_store_table;
    } else {
        mem_read_tab_current = mem_page_read_table[mem_config];
        mem_store_tab_current = mem_page_store_table[mem_vbank][mem_config];
    }
}

BYTE mem_read(WORD addr) { return mem_read_tab_current[addr >> 8](addr); }

void mem_store(WORD addr, BYTE value) { mem_store_tab_current[addr >> 8](addr, value); }

// ---------------------------------------------------------------------------
// Page functions.

BYTE mem_read_zero_page(WORD addr) { return mem_ram[addr & 0xff]; }

void mem_store_zero_page(WORD addr, BYTE value)
{
    switch (addr & 0xff) {
    case 0:
        // An unchanged value leaves early, which saves the recomputation for programs that keep
        // writing the same port setting.
        if (value == mem_port_dir) {
            return;
        }
        mem_port_dir = value;
        update_config();
        return;
    case 1:
        if (value == mem_port_data) {
            return;
        }
        mem_port_data = value;
        update_config();
        return;
    default:
        mem_ram[addr & 0xff] = value;
    }
}

BYTE mem_read_ram(WORD addr) { return mem_ram[addr]; }

void mem_store_ram(WORD addr, BYTE value) { mem_ram[addr] = value; }

void mem_store_ram_page_ff(WORD addr, BYTE value)
{
    mem_ram[addr] = value;
    // The byte is in RAM before the transfer is started, so a transfer that includes $FF00 finds
    // the new value there.
    if (mem_reu_enabled && addr == 0xff00 && mem_reu_hooks.transfer) {
        mem_reu_hooks.transfer(-1);
    }
}

// The masks turn a CPU address into an offset in the image: 8 KB for BASIC and Kernal, 4 KB for
// the character ROM. $FFFC & $1FFF, for example, is $1FFC.
BYTE mem_read_basic(WORD addr) { return mem_basic_rom[addr & 0x1fff]; }
BYTE mem_read_kernal(WORD addr) { return mem_kernal_rom[addr & 0x1fff]; }
BYTE mem_read_chargen(WORD addr) { return mem_chargen_rom[addr & 0xfff]; }

// The result -1 means that no cartridge is attached, and a missing hook counts as the same.
int mem_cartridge_type() { return mem_cart_hooks.type ? mem_cart_hooks.type() : -1; }

BYTE mem_open_bus_byte() { return open_bus_byte(); }

BYTE mem_read_io1(WORD addr)
{
    if (mem_cartridge_type() != -1) {
        return cart_or_absent(mem_cart_hooks.read_io1)(addr);
    }
    return open_bus_byte();
}

void mem_store_io1(WORD addr, BYTE value)
{
    if (mem_cartridge_type() != -1) {
        cart_or_absent(mem_cart_hooks.store_io1)(addr, value);
    }
}

BYTE mem_read_io2(WORD addr)
{
    if (mem_cartridge_type() != -1) {
        // A cartridge that leaves I/O-2 undecoded lets the RAM expansion answer.
        const bool decoded =
            !mem_cart_hooks.decodes_io2 || mem_cart_hooks.decodes_io2(addr) != 0;
        // An attached cartridge answers if it decodes the address or if there is no RAM expansion
        // to do so. Otherwise control falls through to the expansion below, skipping the
        // identification block, which is offered only without a cartridge.
        if (decoded || !mem_reu_enabled) {
            return cart_or_absent(mem_cart_hooks.read_io2)(addr);
        }
    } else if (mem_emuid_enabled && addr >= 0xdfa0) {
        const int index = (addr & 0xff) - 0xa0;
        if (index == MEM_EMUID_SIZE - 1) {
            // The last byte is inverted before it is returned, so successive reads alternate: a
            // stored $55 is read as $AA, then as $55.
            mem_emuid_block[index] = static_cast<BYTE>(~mem_emuid_block[index]);
        }
        return mem_emuid_block[index];
    }
    if (mem_reu_enabled) {
        // The low four address bits select the register, so the registers repeat every 16 bytes:
        // $DF1A reaches register $A.
        return mem_reu_hooks.read ? mem_reu_hooks.read(addr & 0xf) : open_bus_byte();
    }
    return open_bus_byte();
}

void mem_store_io2(WORD addr, BYTE value)
{
    // Unlike a read, a store has no single winner: with both present, the cartridge gets it first
    // and the RAM expansion gets it too.
    if (mem_cartridge_type() != -1) {
        cart_or_absent(mem_cart_hooks.store_io2)(addr, value);
    }
    if (mem_reu_enabled && mem_reu_hooks.store) {
        mem_reu_hooks.store(addr & 0xf, value);
    }
}

BYTE mem_read_watch(WORD addr)
{
    if (mem_misc_hooks.mon_note_load) {
        mem_misc_hooks.mon_note_load(addr);
    }
    // The lookup uses the live tables rather than the originals, so a hooked cartridge still hears
    // of the access while the monitor is watching.
    return mem_page_read_table[mem_config][addr >> 8](addr);
}

void mem_store_watch(WORD addr, BYTE value)
{
    if (mem_misc_hooks.mon_note_store) {
        mem_misc_hooks.mon_note_store(addr);
    }
    mem_page_store_table[mem_vbank][mem_config][addr >> 8](addr, value);
}

BYTE mem_read_cart_hooked(WORD addr)
{
    // The cartridge is told before the access is made. If it changes the configuration in that
    // call, the lookup below already uses the new one.
    if (mem_cart_hooks.notify_access) {
        mem_cart_hooks.notify_access(addr);
    }
    return mem_page_read_table_orig[mem_config][addr >> 8](addr);
}

void mem_store_cart_hooked(WORD addr, BYTE value)
{
    if (mem_cart_hooks.notify_access) {
        mem_cart_hooks.notify_access(addr);
    }
    mem_page_store_table_orig[mem_vbank][mem_config][addr >> 8](addr, value);
}

// ---------------------------------------------------------------------------

BYTE mem_read_rom(WORD addr)
{
    switch (addr & 0xf000) {
    case 0xa000:
    case 0xb000:
        return mem_basic_rom[addr & 0x1fff];
    case 0xd000:
        return mem_chargen_rom[addr & 0xfff];
    case 0xe000:
    case 0xf000:
        return mem_kernal_rom[addr & 0x1fff];
    default:
        return 0;
    }
}

void mem_store_rom(WORD addr, BYTE value)
{
    switch (addr & 0xf000) {
    case 0xa000:
    case 0xb000:
        mem_basic_rom[addr & 0x1fff] = value;
        break;
    case 0xd000:
        mem_chargen_rom[addr & 0xfff] = value;
        break;
    case 0xe000:
    case 0xf000:
        mem_kernal_rom[addr & 0x1fff] = value;
        break;
    default:
        break;
    }
}

// Bit 1 of the configuration is what puts the Kernal at $E000 outside the ultimax range.
// Configuration 7 has it and passes; 5 lacks it and shows RAM; 18 has it but shows ROMH, hence the
// extra test.
int mem_rom_trap_allowed(WORD addr)
{
    // Only where the Kernal itself is mapped: not under an ultimax cartridge.
    return addr >= 0xe000 && (mem_config & 2) && !is_ultimax(mem_config) ? 1 : 0;
}

void mem_get_basic_text(WORD *start, WORD *end)
{
    if (start) {
        *start = static_cast<WORD>(mem_ram[0x2b] | (mem_ram[0x2c] << 8));
    }
    if (end) {
        *end = static_cast<WORD>(mem_ram[0x2d] | (mem_ram[0x2e] << 8));
    }
}

// The end address also goes into the pointers to the arrays and to their end ($2F and $31), so
// BASIC sees a program with no variables yet. $AC and $AE receive copies of start and end.
void mem_set_basic_text(WORD start, WORD end)
{
    const BYTE start_lo = start & 0xff;
    const BYTE start_hi = start >> 8;
    const BYTE end_lo = end & 0xff;
    const BYTE end_hi = end >> 8;
    mem_ram[0x2b] = mem_ram[0xac] = start_lo;
    mem_ram[0x2c] = mem_ram[0xad] = start_hi;
    mem_ram[0x2d] = mem_ram[0x2f] = mem_ram[0x31] = mem_ram[0xae] = end_lo;
    mem_ram[0x2e] = mem_ram[0x30] = mem_ram[0x32] = mem_ram[0xaf] = end_hi;
}

void mem_get_screen_parameter(WORD *base, BYTE *rows, BYTE *columns)
{
    // Peeks are used so that asking for the screen does not disturb the chips. $D018 = $14 and low
    // bits 3 in $DD00 give 1 * 1024 + 0 = $0400; the bank bits are inverted, so 0 there means
    // $C000.
    const BYTE d018 = chip_peek(MEM_IO_VICII)(0xd018);
    const BYTE dd00 = chip_peek(MEM_IO_CIA2)(0xdd00);
    *base = static_cast<WORD>(((d018 >> 4) & 15) * 1024 | ((~dd00) & 3) * 16384);
    *rows = 25;
    *columns = 40;
}

// Reaches the I/O area whatever the current configuration maps there. An address below $D000
// belongs to no chip and gives an open-bus byte.
BYTE mem_read_io(WORD addr)
{
    if (addr >= 0xdf00) {
        return mem_read_io2(addr);
    }
    if (addr >= 0xde00) {
        return mem_read_io1(addr);
    }
    const int chip = io_chip_of(addr);
    return chip < 0 ? open_bus_byte() : chip_read(chip)(addr);
}

void mem_store_io(WORD addr, BYTE value)
{
    if (addr >= 0xdf00) {
        mem_store_io2(addr, value);
    } else if (addr >= 0xde00) {
        mem_store_io1(addr, value);
    } else {
        const int chip = io_chip_of(addr);
        if (chip >= 0) {
            chip_store(chip)(addr, value);
        }
    }
}

namespace {

// As mem_read_io1/mem_read_io2, the cartridge answering through its peeks.
BYTE peek_io1(WORD addr)
{
    if (mem_cartridge_type() != -1 && mem_cart_hooks.peek_io1) {
        return mem_cart_hooks.peek_io1(addr);
    }
    return mem_read_io1(addr);
}

BYTE peek_io2(WORD addr)
{
    if (mem_cartridge_type() != -1 && mem_cart_hooks.peek_io2) {
        const bool decoded =
            !mem_cart_hooks.decodes_io2 || mem_cart_hooks.decodes_io2(addr) != 0;
        // The same decision as in mem_read_io2, so a peek is answered by the same device as a read
        // would be.
        if (decoded || !mem_reu_enabled) {
            return mem_cart_hooks.peek_io2(addr);
        }
    }
    return mem_read_io2(addr);
}

}  // namespace

BYTE mem_peek_io(WORD addr)
{
    if (addr >= 0xdf00) {
        return peek_io2(addr);
    }
    if (addr >= 0xde00) {
        return peek_io1(addr);
    }
    const int chip = io_chip_of(addr);
    return chip < 0 ? open_bus_byte() : chip_peek(chip)(addr);
}

// A chip number out of range is ignored. The slot is used at once by mem_read_io and its
// companions, but mem_read and mem_store see it only after mem_build_tables.
void mem_set_io_chip(int chip, mem_read_func_t read, mem_store_func_t store, mem_read_func_t peek)
{
    if (chip < 0 || chip >= MEM_IO_CHIPS) {
        return;
    }
    io_chips[chip] = {read, store, peek};
}

// ---------------------------------------------------------------------------
// Monitor banks.

const char *const mem_bank_list[] = {"default", "cpu", "ram", "rom", "io", "cart", nullptr};

// The numbers are those the bank functions switch on, and the names must match mem_bank_list. Both
// "default" and "ram" give 1; a null or unknown name gives -1.
int mem_bank_from_name(const char *name)
{
    constexpr struct {
        const char *name;
        int bank;
    } names[] = {{"default", 1}, {"cpu", 0}, {"ram", 1}, {"rom", 2}, {"io", 3}, {"cart", 4}};
    if (name == nullptr) {
        return -1;
    }
    for (const auto &n : names) {
        if (std::strcmp(name, n.name) == 0) {
            return n.bank;
        }
    }
    return -1;
}

namespace {

BYTE bank_read_rom(WORD addr)
{
    if ((addr >= 0xa000 && addr <= 0xbfff) || addr >= 0xd000) {
        return mem_read_rom(addr);
    }
    return mem_ram[addr];
}

BYTE bank_read_cart(WORD addr)
{
    if (addr >= 0x8000 && addr <= 0x9fff && mem_cart_hooks.roml_image) {
        const BYTE *image = mem_cart_hooks.roml_image();
        // A hook may return null for an absent image; the address then falls through to the ROM
        // view, and from there to RAM where no ROM lies.
        if (image) {
            return image[addr & 0x1fff];
        }
    }
    if (addr >= 0xa000 && addr <= 0xbfff && mem_cart_hooks.romh_image) {
        const BYTE *image = mem_cart_hooks.romh_image();
        if (image) {
            return image[addr & 0x1fff];
        }
    }
    return bank_read_rom(addr);
}

}  // namespace

// Bank 0 is the CPU's current view, including the side effects of reading a chip; mem_bank_peek
// avoids those where it can. A bank number without a case of its own reads RAM.
BYTE mem_bank_read(int bank, WORD addr)
{
    switch (bank) {
    case 0:
        return mem_read(addr);
    case 2:
        return bank_read_rom(addr);
    case 3:
        if (addr >= 0xd000 && addr <= 0xdfff) {
            return mem_read_io(addr);
        }
        return bank_read_cart(addr);
    case 4:
        return bank_read_cart(addr);
    default:
        return mem_ram[addr];
    }
}

BYTE mem_bank_peek(int bank, WORD addr)
{
    if (bank == 0) {
        // The chips without the side effects of a read, where they are mapped in.
        if (addr >= 0xd000 && addr <= 0xdfff && config_areas[mem_config][4] == IO) {
            return mem_peek_io(addr);
        }
        return mem_read(addr);
    }
    if (bank == 3 && addr >= 0xd000 && addr <= 0xdfff) {
        return mem_peek_io(addr);
    }
    return mem_bank_read(bank, addr);
}

void mem_bank_write(int bank, WORD addr, BYTE value)
{
    switch (bank) {
    case 0:
        mem_store(addr, value);
        return;
    case 3:
        if (addr >= 0xd000 && addr <= 0xdfff) {
            mem_store_io(addr, value);
            return;
        }
        [[fallthrough]];
    case 2:
        // Writes to addresses that show ROM in these banks are dropped silently, and the rest go
        // to RAM. The cartridge bank has no case here, so its writes go to the RAM underneath at
        // every address.
        if ((addr >= 0xa000 && addr <= 0xbfff) || addr >= 0xd000) {
            return;
        }
        mem_ram[addr] = value;
        return;
    default:
        mem_ram[addr] = value;
        return;
    }
}

// ---------------------------------------------------------------------------

void mem_reset_for_tests()
{
    std::memset(mem_ram, 0, sizeof mem_ram);
    std::memset(mem_rom, 0, sizeof mem_rom);
    mem_port_dir = mem_port_data = mem_port_value = 0;
    mem_tape_sense = 0;
    mem_old_port_motor = mem_old_port_write = 0;
    cartridge_exrom_line = cartridge_game_line = 0;
    mem_config = 0;
    mem_vbank = 0;
    // From here on the tables hold null functions, so mem_build_tables must run before the next
    // mem_read or mem_store.
    std::memset(mem_page_read_table, 0, sizeof mem_page_read_table);
    std::memset(mem_page_store_table, 0, sizeof mem_page_store_table);
    std::memset(mem_page_base_table, 0, sizeof mem_page_base_table);
    std::memset(mem_page_limit_table, 0, sizeof mem_page_limit_table);
    std::memset(mem_watch_read_table, 0, sizeof mem_watch_read_table);
    std::memset(mem_watch_store_table, 0, sizeof mem_watch_store_table);
    std::memset(mem_page_read_table_orig, 0, sizeof mem_page_read_table_orig);
    std::memset(mem_page_store_table_orig, 0, sizeof mem_page_store_table_orig);
    std::memset(page_region_start, 0, sizeof page_region_start);
    mem_read_tab_current = mem_page_read_table[7];
    mem_store_tab_current = mem_page_store_table[0][7];
    mem_base_tab_current = mem_page_base_table[7];
    mem_limit_tab_current = mem_page_limit_table[7];
    mem_fetch_pc = 0;
    fetch_base_ptr = nullptr;
    fetch_limit_ptr = nullptr;
    watch_tables_wanted = watch_tables_in_force = false;
    random_state = 0x2545f491u;
    init_emuid_block();
    for (auto &slot : io_chips) {
        slot = {};
    }
    // Hooks and chip slots are emptied as well, so a test has to install what it needs before it
    // builds the tables.
    mem_vicii_hooks = {};
    mem_cart_hooks = {};
    mem_reu_hooks = {};
    mem_misc_hooks = {};
}
