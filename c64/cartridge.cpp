// The expansion-port cartridge: images, attachment, banking, I/O and freeze.

#include "c64/cartridge.h"
#include "c64/cartridge_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/util.h"
#include "core/zfile.h"
#include "peripherals/serial/tpi.h"
#include "video/vicii.h"

// Emulates an expansion-port cartridge: it loads a raw or CRT image into the bank arrays and
// answers the memory map's reads and writes from them. Attaching fills a scratch buffer,
// cartridge_load_banks spreads it over the ROML and ROMH banks, and install_hooks gives the memory
// map its entry points. From then on, cartridge_loaded_type selects the behaviour of each I/O
// access, which may change the bank numbers, the RAM switch and the GAME and EXROM lines. A line
// change must be followed by mem_update_config to take effect. Freezing raises an NMI at once and
// switches the memory layout later, from an alarm.
BYTE roml_banks[CARTRIDGE_ROML_BANKS * CARTRIDGE_BANK_SIZE];
BYTE romh_banks[CARTRIDGE_ROMH_BANKS * CARTRIDGE_BANK_SIZE];
BYTE export_ram[CARTRIDGE_RAM_SIZE];

// The type as it was asked for: CARTRIDGE_CRT stands for every CRT file, whatever hardware it
// describes. Code that needs the hardware goes through freeze_type or cartridge_loaded_type
// instead.
int cartridge_type = CARTRIDGE_NONE;
// Set only for a CRT, and then to the type its images were loaded as. A CRT of hardware type 0
// therefore leaves a generic or Ultimax type here, not 0.
int cart_hw_type = -1;
int cartridge_mode;

// The type that decides how the banks and I/O pages behave, the same for a raw image and a CRT of
// that hardware. It is -1 while no cartridge takes part in the memory map.
int cartridge_loaded_type = -1;
int roml_bank;
int romh_bank;
int export_ram_enabled;
int cart_ultimax;
// Set only by writing 0x22 to I/O-1 of type 9. While set, the ROMH area, the Ultimax hole and
// store_ram work on export_ram, whatever export_ram_enabled says.
int ap_special;
// The last control byte built for either Super Snapshot. It has to be kept, because a write to
// $DF01 changes single bits of it and applies the result again.
BYTE ss_config;
// The 8 KB of export_ram shown at ROML. Only the 64 KB Super Snapshot uses it; for the other types
// the offset is 0.
int ss_ram_bank;
// Shared by two cartridges: for the 32 KB Super Snapshot it is the register at $DF01, for the
// Expert the control byte now in force, which cartridge_notify_access compares against.
BYTE cart_aux_register;
// Matters in Expert mode 2 only: set by an NMI, a reset or the start state, cleared by a read or
// write of I/O-1.
int expert_active;

// The three values behind the settings. Attaching an image also writes the type, and the Expert
// the mode, so the settings follow what the command line did; the file name follows only in
// cartridge_set_default.
int cart_type_resource = CARTRIDGE_NONE;
char *cart_file_resource;
int cart_mode_resource;

namespace {

// Owned here and freed with std::free; null when nothing is attached or when the Expert is, which
// has no file.
char *cartridge_file_name;

alarm_t freeze_alarm;
// False until cartridge_init has run. Images can be attached before that, by a setting for
// example, so each use of the alarm outside its own handler tests this first.
bool freeze_alarm_ready = false;

// Room for the largest CRT layout: bank 63 of 8 KB starts at 0x7e000 and ends at 0x80000.
constexpr size_t buffer_size = 0x88000;  // 544 KB
constexpr int bank = CARTRIDGE_BANK_SIZE;

// ---------------------------------------------------------------------------
// Line states and the control byte.

enum lines_t { LINES_OFF, LINES_8KB, LINES_16KB, LINES_ULTIMAX };

// Both values count 1 as asserted. Only the lines are stored: until the caller runs
// mem_update_config the new layout is not in force, and cart_ultimax stays as it was until
// compute_ultimax.
void set_lines(int game, int exrom)
{
    cartridge_game_line = static_cast<BYTE>(game);
    cartridge_exrom_line = static_cast<BYTE>(exrom);
}

void set_lines(lines_t lines)
{
    // As GAME/EXROM pairs: off is 0/0, 8 KB is 0/1, 16 KB is 1/1 and Ultimax is 1/0.
    set_lines(lines == LINES_16KB || lines == LINES_ULTIMAX, lines == LINES_8KB || lines == LINES_16KB);
}

void compute_ultimax() { cart_ultimax = cartridge_game_line && !cartridge_exrom_line ? 1 : 0; }

// The lines set, the configuration recomputed, the VIC-II told.
void set_config(lines_t lines)
{
    // The lines come first, since compute_ultimax derives its flag from them, and the VIC-II comes
    // last so that it finds the finished state.
    set_lines(lines);
    mem_update_config();
    compute_ultimax();
    vicii_memory_config_changed();
}

// As set_config, with both banks 0 and the RAM off.
void set_config_reset_banks(lines_t lines)
{
    // The banks are cleared before the lines change, so the new layout is computed with bank 0 and
    // ROM at ROML.
    roml_bank = romh_bank = 0;
    export_ram_enabled = 0;
    set_config(lines);
}

// The Action Replay's layout: bit 0 GAME, bit 1 EXROM released, bits 3-4
// bank, bit 5 RAM, bit 6 releases the freeze NMI.
void apply_control_byte(BYTE value)
{
    // The EXROM bit is inverted, the GAME bit is not. 0x23 gives GAME 1 and EXROM 0, which is
    // Ultimax, with bank 0 and the RAM at ROML. 0x09 gives 16 KB with bank 1 and the RAM off, and
    // 0x00 gives 8 KB with bank 0.
    set_lines(value & 1, (value & 2) ? 0 : 1);
    roml_bank = romh_bank = (value >> 3) & 3;
    export_ram_enabled = (value >> 5) & 1;
    mem_update_config();
    if (value & 0x40) {
        cartridge_release_freeze();
    }
    compute_ultimax();
    vicii_memory_config_changed();
}

// The effective type of the freeze: the hardware type of a CRT.
int freeze_type() { return cartridge_type == CARTRIDGE_CRT ? cart_hw_type : cartridge_type; }

bool has_freeze_button(int type)
{
    // These are the types cartridge_freeze_config has a layout for. A type added here needs a case
    // there too, or its button would raise the NMI without changing the memory map.
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 13:
    case CARTRIDGE_SUPER_SNAPSHOT:
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
        return true;
    default:
        return false;
    }
}

void freeze_alarm_handler(clk_t, void *)
{
    // Taken out first, so that one press of the button switches the layout once. The type is
    // worked out now, not when the button was pressed.
    alarm_unset(&freeze_alarm);
    cartridge_freeze_config(freeze_type());
}

BYTE open_bus() { return mem_open_bus_byte(); }

BYTE roml_at(int b, int offset) { return roml_banks[b * bank + offset]; }

// ---------------------------------------------------------------------------
// I/O pages. `peek' set: compute the byte only.

BYTE io1_read(WORD addr, bool peek)
{
    // For several types a mere read of this page is a command that moves lines or banks. Each such
    // change sits behind the peek test, so that a monitor can look at the page without disturbing
    // the machine. The byte returned is the same either way.
    const int low = addr & 0xff;
    switch (cartridge_loaded_type) {
    case 2:
        if (!peek) {
            set_config_reset_banks(LINES_8KB);
        }
        return roml_at(0, 0x1e00 + low);
    case 4:
        if (!peek) {
            set_config_reset_banks(LINES_8KB);
        }
        return open_bus();
    case 16:
        return roml_at(0, 0x1e00 + low);
    case 3:
        return roml_at(roml_bank, 0x1e00 + low);
    case 13:
        if (!peek) {
            // A read of I/O-1 switches the cartridge out and ends the freeze, yet still returns a
            // byte of ROM, because roml_at reads the array directly and does not depend on the
            // lines.
            set_config_reset_banks(LINES_OFF);
            cartridge_release_freeze();
        }
        return roml_at(0, 0x1e00 + low);
    case 15:
        if (!peek) {
            set_config_reset_banks(LINES_8KB);
        }
        return open_bus();
    case 17:
        if (!peek) {
            // The address carries the bank and the data is only open bus: reading $DE05 selects
            // bank 5. Just the low four bits count, so $DE15 selects bank 5 as well.
            roml_bank = addr & 0x0f;
        }
        return open_bus();
    case CARTRIDGE_SUPER_SNAPSHOT:
        return export_ram[0x1e00 + low];
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
        // Only the first four banks are filled for this type, so any other bank number reads as
        // open bus.
        return roml_bank >= 0 && roml_bank <= 3 ? roml_at(roml_bank, 0x1e00 + low) : open_bus();
    case CARTRIDGE_EXPERT:
        if (cartridge_mode == 0 || cartridge_mode == 1) {
            return 0;
        }
        if (cartridge_mode == 2) {
            // In mode 2, touching I/O-1 puts the Expert to sleep. The layout itself changes at the
            // next cartridge_notify_access, which sees expert_active cleared.
            if (!peek) {
                expert_active = 0;
            }
            return 0;
        }
        return open_bus();
    default:
        return open_bus();
    }
}

// I/O-2 as the Final Cartridge III reads it.
BYTE io2_read_fc3(WORD addr)
{
    return roml_bank >= 0 && roml_bank <= 3 ? roml_at(roml_bank, 0x1f00 + (addr & 0xff))
                                            : open_bus();
}

BYTE io2_read(WORD addr, bool peek)
{
    const int low = addr & 0xff;
    switch (cartridge_loaded_type) {
    case 1:
    case 9:
        // The last page of the cartridge RAM replaces that of the ROM bank while the RAM is
        // switched in. cartridge_store_io2 makes the same test, so a byte written here reads back.
        if (export_ram_enabled) {
            return export_ram[0x1f00 + low];
        }
        return io2_read_fc3(addr);
    case 3:
        return io2_read_fc3(addr);
    case 2:
        return export_ram[0x1f00 + low];
    case 10:
        if (!peek) {
            // The whole address is compared, so just these two locations act as switches: $DF18
            // brings the 8 KB in, $DF38 takes it out. Other reads of the page only return ROM.
            if (addr == 0xdf18) {
                set_config_reset_banks(LINES_8KB);
            } else if (addr == 0xdf38) {
                set_config_reset_banks(LINES_OFF);
            }
        }
        return roml_at(0, 0x1f00 + low);
    case 11:
        if (!peek) {
            set_config_reset_banks(LINES_8KB);
        }
        return open_bus();
    case 12:
        if (!peek) {
            // The page is split by address: $DF00-$DFBF switches the cartridge out, $DFC0-$DFFF
            // switches it back in at 8 KB.
            set_config_reset_banks(low <= 0xbf ? LINES_OFF : LINES_8KB);
        }
        return 0;
    case 13:
        if (!peek) {
            set_config_reset_banks(LINES_16KB);
        }
        return roml_at(0, 0x1f00 + low);
    case 16:
        return roml_at(0, 0x1f00 + low);
    case CARTRIDGE_SUPER_SNAPSHOT:
        if (addr == 0xdf01) {
            return cart_aux_register;
        }
        return io2_read_fc3(addr);
    case CARTRIDGE_IEEE488:
        // The TPI's eight registers repeat through the page. tpi_peek stands in for tpi_read when
        // peeking, so that the look has no effect on the chip.
        return peek ? tpi_peek(addr & 7) : tpi_read(addr & 7);
    default:
        return open_bus();
    }
}

void store_io1_super_snapshot_v5(WORD addr, BYTE value)
{
    if (addr != 0xde00 && addr != 0xde01) {
        return;
    }
    // The register is translated into a control byte. 0x02 becomes 0x01: 16 KB, bank 0, RAM off.
    // 0x16 becomes 0x19: bits 2 and 4 give bank 3, again at 16 KB. 0x00 becomes 0x23: Ultimax with
    // RAM bank 0 at ROML.
    const int b = value & 1;
    // The freeze is released here because the byte built below has no way to set bit 6, the bit by
    // which apply_control_byte would do it.
    if (b) {
        cartridge_release_freeze();
    }
    ss_config = b ? 0 : 1;
    const int selected = ((value >> 2) & 1) + 2 * ((value >> 4) & 1);
    if (!(value & 0x08)) {
        ss_config = static_cast<BYTE>(ss_config | (selected << 3));
    }
    // This bit works inverted: clear means RAM. The same two bits that choose the ROM bank then
    // also choose the RAM bank, and 0x22 turns the RAM on and releases EXROM. With the bit set,
    // ss_ram_bank keeps its old value.
    if (!(value & 0x02)) {
        ss_ram_bank = selected;
        ss_config |= 0x22;
    }
    apply_control_byte(ss_config);
}

void store_io2_super_snapshot(WORD addr, BYTE value)
{
    if (addr == 0xdf00) {
        // The starting value is 16 KB with bank 0 for a 2 and bank 1 for the rest, with the RAM
        // bit added while the $DF01 register is 0. The switch below then replaces it completely
        // for the values it lists, RAM bit included.
        BYTE c = value == 2 ? 1 : 9;
        if (cart_aux_register == 0) {
            c |= 0x20;
        } else {
            c &= static_cast<BYTE>(~0x20);
        }
        switch (value & 0x7f) {
        case 0:
            c = 0x23;
            break;
        case 1:
        case 3:
            c = 0;
            break;
        case 6:
            c = 9;
            cartridge_release_freeze();
            break;
        case 9:
            // 6 has bit 1 set and bit 0 clear, which leaves both lines released: the cartridge
            // disappears from the memory map.
            c = 6;
            break;
        default:
            break;
        }
        ss_config = c;
        apply_control_byte(ss_config);
    } else if (addr == 0xdf01) {
        const BYTE r = cart_aux_register;
        // The register accepts only a step of one. Down turns the RAM on in Ultimax layout, up
        // turns the RAM off and asserts EXROM. The cast makes the step wrap: from 0, writing 0xff
        // counts as down, where the plain int -1 would match no byte.
        if (value == static_cast<BYTE>(r - 1)) {
            cart_aux_register = value;
            ss_config |= 0x23;
        } else if (value == static_cast<BYTE>(r + 1)) {
            cart_aux_register = value;
            ss_config &= 0xdd;
        }
        // Applied even when the value was no step. The configuration byte is then unchanged, but
        // the banks and lines are set from it once more.
        apply_control_byte(ss_config);
    }
}

// ---------------------------------------------------------------------------
// Images.

struct raw_size_t {
    // The file length is checked strictly only for the types marked load_address. For the others a
    // short file fails in read_exactly, while of a longer one only the first size bytes are used.
    int type;
    long size;
    bool load_address;  // a file of size + 2 bytes starts with a load address
};

constexpr raw_size_t raw_sizes[] = {
    {CARTRIDGE_GENERIC_16KB, 0x4000, true}, {CARTRIDGE_GENERIC_8KB, 0x2000, true},
    {CARTRIDGE_SUPER_SNAPSHOT, 0x8000, false}, {CARTRIDGE_IEEE488, 0x1000, false},
    {CARTRIDGE_SUPER_SNAPSHOT_V5, 0x10000, false}, {CARTRIDGE_ACTION_REPLAY, 0x8000, false},
    {CARTRIDGE_ATOMIC_POWER, 0x8000, false}, {CARTRIDGE_EPYX_FASTLOAD, 0x2000, true},
    {CARTRIDGE_WESTERMANN, 0x4000, true}, {16, 0x4000, true},
};

bool read_exactly(FILE *f, BYTE *to, size_t n) { return std::fread(to, 1, n, f) == n; }

bool load_raw(int type, FILE *f, BYTE *buffer)
{
    for (const raw_size_t &r : raw_sizes) {
        if (r.type != type) {
            continue;
        }
        if (r.load_address) {
            // Any other length could be either form.
            const size_t length = util_file_length(f);
            // For an 8 KB image, 8192 bytes are taken as they are, and 8194 bytes lose their first
            // two.
            if (length == static_cast<size_t>(r.size) + 2) {
                BYTE skipped[2];
                if (!read_exactly(f, skipped, 2)) {
                    return false;
                }
            } else if (length != static_cast<size_t>(r.size)) {
                return false;
            }
        }
        return read_exactly(f, buffer, static_cast<size_t>(r.size));
    }
    // Types without a table entry cannot be loaded from a raw file.
    return false;
}

// Sixteen characters including the trailing spaces. Only these are compared, not the terminating
// null.
constexpr char crt_signature[] = "C64 CARTRIDGE   ";

struct chip_t {
    int bank;
    // Bank, address and size are kept as single bytes taken from big-endian fields, so a size of
    // 0x20 means 8 KB.
    int load;  // high byte of the load address
    int size;  // high byte of the size (pages)
};

// 1 read, 0 at the end of the file, -1 cut short.
int read_chip(FILE *f, chip_t *chip)
{
    BYTE header[16];
    // Reading nothing is the regular end of the packet list, which the open-ended types rely on; a
    // partial header is an error. On success the file stands at the first data byte.
    const size_t n = std::fread(header, 1, sizeof header, f);
    if (n == 0) {
        return 0;
    }
    if (n != sizeof header) {
        return -1;
    }
    chip->bank = header[11];
    chip->load = header[12];
    chip->size = header[14];
    return 1;
}

// The packet list of a CRT of hardware type h; the type the images take is
// given back in *loaded (h, or -2, -3, -6 for h = 0).
bool load_crt_packets(int h, FILE *f, BYTE *buffer, int *loaded)
{
    chip_t chip;
    *loaded = h;
    switch (h) {
    case 0: {
        if (read_chip(f, &chip) != 1) {
            return false;
        }
        // At most 64 pages, the 16 KB that start the buffer. Up to 32 pages make a generic 8 KB
        // cartridge, more make a 16 KB one, unless a second packet follows.
        if (chip.load == 0x80 && chip.size >= 1 && chip.size <= 64) {
            if (!read_exactly(f, buffer, static_cast<size_t>(chip.size) * 0x100)) {
                return false;
            }
            *loaded = chip.size <= 32 ? CARTRIDGE_GENERIC_8KB : CARTRIDGE_GENERIC_16KB;
            const int r = read_chip(f, &chip);
            // With a single packet the generic type stands. A second packet has to pass the
            // Ultimax test below, or the whole file is refused.
            if (r == 0) {
                return true;
            }
            if (r < 0) {
                return false;
            }
        }
        // The packet has to end exactly at $FFFF. Its place in the buffer keeps the address within
        // 16 KB: $E000 goes to 0x2000 and $F000 to 0x3000, both in the half that
        // cartridge_load_banks copies to ROMH.
        if (chip.load >= 0xe0 && chip.size != 0 && chip.load + chip.size == 0x100) {
            *loaded = CARTRIDGE_ULTIMAX;
            return read_exactly(f, buffer + ((chip.load << 8) & 0x3fff),
                                static_cast<size_t>(chip.size) * 0x100);
        }
        return false;
    }
    case 1:
    case 9:
    case 3:
        // Exactly four packets, in any order, since the bank number decides where each goes. Type
        // 3 has 16 KB banks, the other two have 8 KB banks.
        for (int i = 0; i < 4; i++) {
            if (read_chip(f, &chip) != 1 || chip.bank > 3) {
                return false;
            }
            const size_t size = h == 3 ? 0x4000 : 0x2000;
            if (!read_exactly(f, buffer + chip.bank * size, size)) {
                return false;
            }
        }
        return true;
    case 2:
    case 4:
        for (int i = 0; i < 2; i++) {
            if (read_chip(f, &chip) != 1 || (chip.load != 0x80 && chip.load != 0xa0)) {
                return false;
            }
            // $8000 goes to offset 0 and $A000 to offset 0x2000, so the two halves may come in
            // either order.
            if (!read_exactly(f, buffer + ((chip.load << 8) - 0x8000), 0x2000)) {
                return false;
            }
        }
        return true;
    case 5:
    case 15:
    case 17:
    case 7:
    case 8:
        // The number of packets is open: the list ends with the file. Banks the file leaves out
        // keep the 0xff the buffer was filled with.
        for (;;) {
            const int r = read_chip(f, &chip);
            if (r == 0) {
                return true;
            }
            if (r < 0) {
                return false;
            }
            size_t offset;
            size_t size = 0x2000;
            if (h == 8) {
                if (chip.load != 0x80 || chip.bank > 3) {
                    return false;
                }
                size = 0x4000;
                offset = static_cast<size_t>(chip.bank) * size;
            } else if (chip.load != 0x80 && chip.load != 0xa0) {
                return false;
            } else if (h == 7) {
                // The bank number is folded just as cartridge_store_io1 folds the value written
                // for type 7, so both sides meet at the same bank: 0x08 becomes 2, and 0x39
                // becomes 14 | 1 = 15.
                offset = static_cast<size_t>(((chip.bank >> 2) | (chip.bank & 1)) & 15) * size;
            } else if (chip.bank > 63) {
                return false;
            } else {
                offset = static_cast<size_t>(chip.bank) * size;
            }
            if (!read_exactly(f, buffer + offset, size)) {
                return false;
            }
        }
    case 11:
    case 13:
    case 16:
        return read_chip(f, &chip) == 1 && chip.load == 0x80 && read_exactly(f, buffer, 0x4000);
    case 6:
    case 10:
    case 12:
        if (read_chip(f, &chip) != 1 || !read_exactly(f, buffer, 0x2000)) {
            return false;
        }
        if (h == 6) {
            cartridge_mode = cart_mode_resource = 2;
        }
        return true;
    default:
        return false;
    }
}

bool load_crt(FILE *f, BYTE *buffer, int *hw_type, int *loaded)
{
    BYTE header[64];
    if (!read_exactly(f, header, sizeof header) ||
        std::memcmp(header, crt_signature, 16) != 0) {
        return false;
    }
    // The hardware type is big-endian. Anything above 17 is refused before a packet is read.
    const int h = (header[22] << 8) | header[23];
    if (h > 17) {
        return false;
    }
    *hw_type = h;
    return load_crt_packets(h, f, buffer, loaded);
}

void copy_bank(BYTE *to, const BYTE *from) { std::memcpy(to, from, bank); }

// ---------------------------------------------------------------------------
// Settings and options.

int set_cartridge_type(resource_value_t v, intptr_t)
{
    const int type = v.to_int();
    if (type == CARTRIDGE_NONE) {
        // Detaching returns early when nothing is attached, and then leaves the setting alone,
        // hence the separate assignment below.
        cartridge_detach_image();
        cart_type_resource = CARTRIDGE_NONE;
        return 0;
    }
    // Without a file name yet, attaching reports success and does nothing, so the type is simply
    // remembered and the file setting attaches the image later. The two settings can therefore
    // come in either order.
    if (cartridge_attach_image(type, cart_file_resource) < 0) {
        return -1;
    }
    cart_type_resource = type;
    return 0;
}

int set_cartridge_file(resource_value_t v, intptr_t)
{
    const char *name = v.to_string() != nullptr ? v.to_string() : "";
    // Setting the same name again does not reload the image, which would reset the banks and lines
    // of a running cartridge.
    if (cart_file_resource != nullptr && std::strcmp(name, cart_file_resource) == 0) {
        return 0;
    }
    // The new name is stored only after a successful attach, so a failure keeps the old one. An
    // empty name attaches nothing, but does not detach the present image either.
    if (cartridge_attach_image(cart_type_resource, name) < 0) {
        return -1;
    }
    util_string_set(&cart_file_resource, name);
    return 0;
}

int set_cartridge_mode(resource_value_t v, intptr_t)
{
    cart_mode_resource = cartridge_mode = v.to_int();
    return 0;
}

const resource_t cartridge_resources[] = {
    {"CartridgeType", RES_INTEGER, resource_value_t(CARTRIDGE_NONE), &cart_type_resource,
     set_cartridge_type, 0},
    {"CartridgeFile", RES_STRING, resource_value_t(""), &cart_file_resource, set_cartridge_file, 0},
    {"CartridgeMode", RES_INTEGER, resource_value_t(0), &cart_mode_resource, set_cartridge_mode, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int cartridge_option_attach(const char *name, intptr_t type)
{
    // The table hands the cartridge type over as the extra parameter. The Expert's entry takes no
    // argument, and attaching accepts a missing name for that type.
    return cartridge_attach_image(static_cast<int>(type), name);
}

const cmdline_option_t cartridge_options[] = {
    {"-cartcrt", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_CRT, nullptr, 0, "<name>",
     "Attach CRT cartridge image"},
    {"-cart8", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_GENERIC_8KB, nullptr, 0,
     "<name>", "Attach generic 8KB cartridge image"},
    {"-cart16", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_GENERIC_16KB, nullptr, 0,
     "<name>", "Attach generic 16KB cartridge image"},
    {"-cartar", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_ACTION_REPLAY, nullptr, 0,
     "<name>", "Attach raw 32KB Action Replay cartridge image"},
    {"-cartap", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_ATOMIC_POWER, nullptr, 0,
     "<name>", "Attach raw 32KB Atomic Power cartridge image"},
    {"-cartepyx", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_EPYX_FASTLOAD, nullptr, 0,
     "<name>", "Attach raw 8KB Epyx fastload cartridge image"},
    {"-cartss4", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_SUPER_SNAPSHOT, nullptr, 0,
     "<name>", "Attach raw 32KB Super Snapshot cartridge image"},
    {"-cartss5", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_SUPER_SNAPSHOT_V5, nullptr,
     0, "<name>", "Attach raw 64KB Super Snapshot cartridge image"},
    {"-cartieee488", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_IEEE488, nullptr, 0,
     "<name>", "Attach CBM IEEE488 cartridge image"},
    {"-cartwestermann", CALL_FUNCTION, 1, cartridge_option_attach, CARTRIDGE_WESTERMANN, nullptr,
     0, "<name>", "Attach raw 16KB Westermann learning cartridge image"},
    {"-cartexpert", CALL_FUNCTION, 0, cartridge_option_attach, CARTRIDGE_EXPERT, nullptr, 0,
     nullptr, "Enable expert cartridge"},
    {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// The memory map's hooks.

int hook_type() { return cartridge_type; }

int hook_decodes_io2(WORD addr)
{
    // The Expert and the 64 KB Super Snapshot leave $DF00-$DF0F to the RAM
    // expansion.
    if ((cartridge_loaded_type == CARTRIDGE_EXPERT ||
         cartridge_loaded_type == CARTRIDGE_SUPER_SNAPSHOT_V5) &&
        addr <= 0xdf0f) {
        return 0;
    }
    return 1;
}

const BYTE *hook_roml_image() { return cartridge_type == CARTRIDGE_NONE ? nullptr : roml_banks; }
const BYTE *hook_romh_image() { return cartridge_type == CARTRIDGE_NONE ? nullptr : romh_banks; }

// The 8 KB the ROMH area shows.
const BYTE *romh_area()
{
    // For these the ROMH area is RAM. It does not depend on a bank number: the same first 8 KB of
    // export_ram appears.
    if (cartridge_loaded_type == CARTRIDGE_EXPERT || ap_special) {
        return export_ram;
    }
    // Type 5 keeps the banks of both areas in one run of 8 KB pieces, so ROMH is taken from
    // roml_banks: bank 20 starts at 0x28000. In romh_banks that run would begin only with bank 16.
    if (cartridge_loaded_type == 5) {
        return roml_banks + romh_bank * bank;
    }
    return romh_banks + romh_bank * bank;
}

const BYTE *vicii_romh()
{
    // Null tells the VIC-II that there is no cartridge ROM to fetch from.
    return cartridge_loaded_type == -1 ? nullptr : romh_area();
}

void install_hooks()
{
    mem_cart_hooks.type = hook_type;
    mem_cart_hooks.read_roml = cartridge_read_roml;
    mem_cart_hooks.read_romh = cartridge_read_romh;
    mem_cart_hooks.read_ultimax_hole = cartridge_read_ultimax_hole;
    mem_cart_hooks.store_roml = cartridge_store_roml;
    mem_cart_hooks.store_ram = cartridge_store_ram;
    mem_cart_hooks.read_io1 = cartridge_read_io1;
    mem_cart_hooks.read_io2 = cartridge_read_io2;
    mem_cart_hooks.store_io1 = cartridge_store_io1;
    mem_cart_hooks.store_io2 = cartridge_store_io2;
    mem_cart_hooks.peek_io1 = cartridge_peek_io1;
    mem_cart_hooks.peek_io2 = cartridge_peek_io2;
    mem_cart_hooks.decodes_io2 = hook_decodes_io2;
    mem_cart_hooks.notify_access = cartridge_notify_access;
    mem_cart_hooks.apply_config = cartridge_apply_config;
    mem_cart_hooks.roml_image = hook_roml_image;
    mem_cart_hooks.romh_image = hook_romh_image;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attachment.

int cartridge_attach_image(int type, const char *name)
{
    // Having nothing to attach counts as success and leaves the present cartridge in place. The
    // settings depend on this while only one of type and file is known.
    const bool no_name = name == nullptr || *name == '\0';
    if (type != CARTRIDGE_EXPERT && (type == CARTRIDGE_NONE || no_name)) {
        return 0;
    }
    // Filled, so that no image holds what the file did not give.
    std::vector<BYTE> buffer(buffer_size, 0xff);
    // A different type removes the old cartridge before the new file is even opened, so a failure
    // then leaves none attached. With the same type, the banks stay untouched until the new image
    // has been read completely.
    if (type != cartridge_type) {
        cartridge_detach_image();
    }

    int hw_type = -1;
    int loaded = type;
    bool ok;
    if (type == CARTRIDGE_EXPERT) {
        cartridge_mode = cart_mode_resource = 1;
        ok = true;
    } else {
        FILE *f = zfile_fopen(name, "rb");
        if (f == nullptr) {
            return -1;
        }
        ok = type == CARTRIDGE_CRT ? load_crt(f, buffer.data(), &hw_type, &loaded)
                                   : load_raw(type, f, buffer.data());
        zfile_fclose(f);
    }
    if (!ok) {
        return -1;
    }

    cartridge_type = cart_type_resource = type;
    // The loaded type, not the number in the CRT header, so that freezing and the snapshot check
    // see what the banks really hold.
    cart_hw_type = type == CARTRIDGE_CRT ? loaded : -1;
    // The Expert has no file.
    char *copy = type != CARTRIDGE_EXPERT && name != nullptr ? stralloc(name) : nullptr;
    // The copy is made before this, because the name passed in may be the stored string itself, as
    // returned by cartridge_get_file_name, when the same type is attached again.
    std::free(cartridge_file_name);
    cartridge_file_name = copy;
    cartridge_load_banks(loaded, buffer.data());
    return 0;
}

void cartridge_load_banks(int type, const BYTE *buffer)
{
    roml_bank = romh_bank = 0;
    export_ram_enabled = 0;
    // Has to be set before the switch: the Super Snapshot V5 case starts itself through
    // cartridge_store_io1, which acts on this type.
    cartridge_loaded_type = type;
    std::memset(roml_banks, 0xff, sizeof roml_banks);
    std::memset(romh_banks, 0xff, sizeof romh_banks);

    switch (type) {
    case CARTRIDGE_GENERIC_8KB:
    case 10:
    case 12:
    case CARTRIDGE_IEEE488:
        copy_bank(roml_banks, buffer);
        set_config(LINES_8KB);
        break;
    case CARTRIDGE_GENERIC_16KB:
    case 4:
    case 11:
    case 13:
    case 16:
    case 2:
    case CARTRIDGE_ULTIMAX:
        copy_bank(roml_banks, buffer);
        // For an Ultimax image the second 8 KB holds the code for $E000, where load_crt_packets
        // placed it.
        copy_bank(romh_banks, buffer + bank);
        set_config(type == 2 ? LINES_8KB : type == CARTRIDGE_ULTIMAX ? LINES_ULTIMAX : LINES_16KB);
        break;
    case 1:
    case 9:
        // The same four banks go to both areas, so the selected bank is found at ROML and at ROMH,
        // whichever the lines make visible.
        std::memcpy(roml_banks, buffer, 4 * bank);
        std::memcpy(romh_banks, buffer, 4 * bank);
        set_config(LINES_8KB);
        break;
    case 3:
    case 8:
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
    case CARTRIDGE_SUPER_SNAPSHOT: {
        const int chunks = type == CARTRIDGE_SUPER_SNAPSHOT ? 2 : 4;
        for (int k = 0; k < chunks; k++) {
            // The file alternates 8 KB for ROML and 8 KB for ROMH: for k = 1, ROML comes from
            // 0x4000 and ROMH from 0x6000.
            copy_bank(roml_banks + k * bank, buffer + k * 2 * bank);
            copy_bank(romh_banks + k * bank, buffer + k * 2 * bank + bank);
        }
        if (type == CARTRIDGE_SUPER_SNAPSHOT_V5) {
            // The value 2 becomes control byte 1: 16 KB, bank 0, RAM off. Going through the
            // register also gives ss_config its start value.
            cartridge_store_io1(0xde00, 2);
        } else {
            set_config(type == 8 ? LINES_8KB : LINES_16KB);
        }
        break;
    }
    case 5:
    case 7:
    case 15:
    case 17:
        std::memcpy(roml_banks, buffer, sizeof roml_banks);
        // ROMH starts at bank 16 of the buffer. A CRT of type 7 has no bank beyond 15, so its ROMH
        // reads as 0xff throughout.
        std::memcpy(romh_banks, buffer + 0x20000, sizeof romh_banks);
        set_config(LINES_16KB);
        break;
    case CARTRIDGE_EXPERT:
        std::memcpy(export_ram, buffer, bank);
        // 2 is the control byte for released lines and no RAM, matching the lines set below. With
        // any other value, cartridge_notify_access would misjudge whether the layout has to
        // change.
        cart_aux_register = 2;
        set_config(LINES_OFF);
        break;
    default:
        // A type without a layout takes no part in the memory map, though its banks have been
        // cleared.
        cartridge_loaded_type = -1;
        break;
    }
}

void cartridge_detach_image()
{
    if (cartridge_type == CARTRIDGE_NONE) {
        return;
    }
    // Done while the cartridge is still known, as it takes back a pending freeze and the lines.
    // The name in the settings is left alone; only the type goes back to none.
    cartridge_config_off();
    cartridge_type = cart_hw_type = cart_type_resource = CARTRIDGE_NONE;
    std::free(cartridge_file_name);
    cartridge_file_name = nullptr;
}

void cartridge_set_default()
{
    // Copies what is attached now into the settings, which is how an image from the command line
    // gets its file name there. Without a file the name becomes empty.
    cart_type_resource = cartridge_type;
    util_string_set(&cart_file_resource, cartridge_file_name != nullptr ? cartridge_file_name : "");
}

const char *cartridge_get_file_name() { return cartridge_file_name; }

int cartridge_init_resources()
{
    // Needed this early because a setting can attach an image before cartridge_init runs.
    // Installing the hooks twice only stores the same pointers again.
    install_hooks();
    return resources_register(cartridge_resources);
}

int cartridge_init_cmdline_options() { return cmdline_register_options(cartridge_options); }

void cartridge_init()
{
    install_hooks();
    vicii_ultimax_romh_bank = vicii_romh;
    // A second call must not initialise the alarm anew, since it could be pending at that moment.
    if (!freeze_alarm_ready) {
        alarm_init(&freeze_alarm, &maincpu_alarm_context, "Cartridge", freeze_alarm_handler,
                   nullptr);
        freeze_alarm_ready = true;
    }
}

// ---------------------------------------------------------------------------
// Areas.

BYTE cartridge_read_roml(WORD addr)
{
    if (export_ram_enabled) {
        // With RAM bank 1, address $9234 gives 0x2000 + 0x1234 = 0x3234. The mask keeps the index
        // inside export_ram, which works because its size is a power of two.
        const int offset = cartridge_loaded_type == CARTRIDGE_SUPER_SNAPSHOT_V5 ? ss_ram_bank * bank : 0;
        return export_ram[(offset + (addr & 0x1fff)) & (CARTRIDGE_RAM_SIZE - 1)];
    }
    return roml_banks[roml_bank * bank + (addr & 0x1fff)];
}

BYTE cartridge_read_romh(WORD addr) { return romh_area()[addr & 0x1fff]; }

BYTE cartridge_read_ultimax_hole(WORD addr)
{
    return ap_special ? export_ram[addr & 0x1fff] : 0x55;
}

void cartridge_store_roml(WORD addr, BYTE value)
{
    // With the ROM showing, the write is dropped here. The address is formed as in
    // cartridge_read_roml, so that a byte reads back from where it was stored.
    if (export_ram_enabled) {
        const int offset = cartridge_loaded_type == CARTRIDGE_SUPER_SNAPSHOT_V5 ? ss_ram_bank * bank : 0;
        export_ram[(offset + (addr & 0x1fff)) & (CARTRIDGE_RAM_SIZE - 1)] = value;
    }
}

void cartridge_store_ram(WORD addr, BYTE value)
{
    if (ap_special) {
        export_ram[addr & 0x1fff] = value;
    }
}

// ---------------------------------------------------------------------------
// I/O.

BYTE cartridge_read_io1(WORD addr) { return io1_read(addr, false); }
BYTE cartridge_peek_io1(WORD addr) { return io1_read(addr, true); }
BYTE cartridge_read_io2(WORD addr) { return io2_read(addr, false); }
BYTE cartridge_peek_io2(WORD addr) { return io2_read(addr, true); }

void cartridge_store_io1(WORD addr, BYTE value)
{
    switch (cartridge_loaded_type) {
    case 1:
        apply_control_byte(value);
        break;
    case 9:
        // 0x22 is replaced by 3, which gives Ultimax lines with bank 0 and export_ram_enabled off.
        // ROML thus shows ROM while ap_special puts the RAM into the ROMH area and the hole. Any
        // other value ends that state.
        if (value == 0x22) {
            value = 3;
            ap_special = 1;
        } else {
            ap_special = 0;
        }
        apply_control_byte(value);
        break;
    case 2:
    case 4:
    case 16:
        set_config_reset_banks(LINES_16KB);
        break;
    case 13:
        set_config_reset_banks(LINES_OFF);
        cartridge_release_freeze();
        break;
    case 15:
        // The bank comes from the address and the value is ignored: a write to $DE05 selects bank
        // 5.
        roml_bank = addr & 0x3f;
        set_lines(LINES_8KB);
        mem_update_config();
        break;
    case 5:
    case 7:
        // Both areas move together. Type 5 uses the low six bits as they are; type 7 folds them,
        // so that 0x39 selects bank 15, as when its CRT was loaded.
        roml_bank = romh_bank = cartridge_loaded_type == 5
                                    ? value & 0x3f
                                    : ((value >> 2) | (value & 1)) & 15;
        set_lines(LINES_16KB);
        mem_update_config();
        cart_ultimax = 0;
        break;
    case CARTRIDGE_SUPER_SNAPSHOT:
        export_ram[0x1e00 + (addr & 0xff)] = value;
        break;
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
        store_io1_super_snapshot_v5(addr, value);
        break;
    case CARTRIDGE_EXPERT:
        if (cartridge_mode == 2) {
            expert_active = 0;
        }
        break;
    default:
        break;
    }
}

void cartridge_store_io2(WORD addr, BYTE value)
{
    const int low = addr & 0xff;
    switch (cartridge_loaded_type) {
    case 1:
    case 9:
        if (export_ram_enabled) {
            export_ram[0x1f00 + low] = value;
        }
        break;
    case 2:
        export_ram[0x1f00 + low] = value;
        break;
    case 3:
        if (addr == 0xdfff) {
            roml_bank = romh_bank = value & 3;
            // Both bits release their line when set: 0x00 is 16 KB, 0x20 is 8 KB, 0x10 is Ultimax
            // and 0x30 is off.
            set_lines((value & 0x20) ? 0 : 1, (value & 0x10) ? 0 : 1);
            mem_update_config();
            compute_ultimax();
            // Choosing the Ultimax layout also raises the NMI. Bit 6 is handled after it, so 0x50
            // raises the NMI and drops it again within the same write.
            if ((value & 0x30) == 0x10) {
                interrupt_set_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE, 1, maincpu_clk);
            }
            if (value & 0x40) {
                cartridge_release_freeze();
            }
        }
        break;
    case 8:
        roml_bank = romh_bank = value & 3;
        // Only the exact value 0x0c switches the cartridge off. Otherwise bit 2 decides: 0x05 is
        // bank 1 at 8 KB, 0x01 is bank 1 at 16 KB.
        if (value == 0x0c) {
            set_lines(LINES_OFF);
        } else {
            set_lines((value & 0x04) ? LINES_8KB : LINES_16KB);
        }
        mem_update_config();
        break;
    case 13:
        set_config_reset_banks(LINES_16KB);
        break;
    case 16:
        set_config_reset_banks(LINES_OFF);
        break;
    case CARTRIDGE_SUPER_SNAPSHOT:
        store_io2_super_snapshot(addr, value);
        break;
    case CARTRIDGE_IEEE488:
        tpi_store(addr & 7, value);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Start state, Expert, freeze.

void cartridge_apply_config()
{
    // Dropped even without a cartridge, together with a freeze still waiting, so that neither
    // survives into the start state.
    ap_special = 0;
    if (freeze_alarm_ready) {
        alarm_unset(&freeze_alarm);
    }
    if (cartridge_loaded_type == -1) {
        return;
    }
    roml_bank = romh_bank = 0;
    export_ram_enabled = 0;
    switch (cartridge_loaded_type) {
    case CARTRIDGE_GENERIC_8KB:
    case CARTRIDGE_IEEE488:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
    case 12:
        set_config(LINES_8KB);
        break;
    case CARTRIDGE_GENERIC_16KB:
    case 3:
    case 4:
    case 11:
    case 13:
    case 16:
        set_config(LINES_16KB);
        break;
    case CARTRIDGE_SUPER_SNAPSHOT:
        // This one starts in its second bank, unlike the rest.
        roml_bank = romh_bank = 1;
        set_config(LINES_16KB);
        break;
    case CARTRIDGE_ULTIMAX:
        set_config(LINES_ULTIMAX);
        break;
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
        cartridge_store_io1(0xde00, 2);
        break;
    case 5:
    case 7:
        set_config(LINES_16KB);
        // The write selects bank 0 by the cartridge's own register. set_config goes before it
        // because the write path for these types does not tell the VIC-II of a change.
        cartridge_store_io1(0xde00, 0);
        break;
    case 15:
        set_config(LINES_8KB);
        cartridge_store_io1(0xde00, 0);
        break;
    case 17:
        set_config(LINES_8KB);
        // For this type a read selects the bank, so reading $DE00 sets bank 0; the byte itself is
        // not wanted.
        cartridge_read_io1(0xde00);
        break;
    case CARTRIDGE_EXPERT:
        // The same hook serves NMI and reset, since both wake the Expert in mode 2. The hooks are
        // not taken out when it is detached, which is why the hook checks the loaded type itself.
        interrupt_set_nmi_hook(&maincpu_int_status, cartridge_expert_nmi_hook);
        interrupt_set_reset_hook(&maincpu_int_status, cartridge_expert_nmi_hook);
        expert_active = 1;
        cart_aux_register = 2;
        set_config(LINES_OFF);
        break;
    default:
        break;
    }
}

void cartridge_notify_access(WORD addr)
{
    // Mode 1 shows the RAM only for accesses to $8000-$9FFF, so $9000 asks for 0x23 and $A000 for
    // 0x02. Mode 2 shows it for any address while awake. In every other mode the result is 0x02,
    // the cartridge out of the map.
    const bool wanted = (cartridge_mode == 1 && (addr & 0xe000) == 0x8000) ||
                        (cartridge_mode == 2 && expert_active);
    const BYTE t = wanted ? 0x23 : 0x02;
    // The memory map is recomputed only when the wanted layout differs from the one in force,
    // which spares that work on repeated accesses.
    if (t == cart_aux_register) {
        return;
    }
    roml_bank = romh_bank = 0;
    set_lines(t & 1, (t & 2) ? 0 : 1);
    export_ram_enabled = (t >> 5) & 1;
    mem_update_config();
    compute_ultimax();
    vicii_memory_config_changed();
    cart_aux_register = t;
}

void cartridge_expert_nmi_hook()
{
    if (cartridge_loaded_type == CARTRIDGE_EXPERT && cartridge_mode == 2) {
        expert_active = 1;
    }
}

void cartridge_trigger_freeze()
{
    if (!has_freeze_button(freeze_type())) {
        return;
    }
    // Only the NMI is raised now. The layout waits for the alarm, so the instruction being
    // executed still runs in the old memory map. The line stays up until cartridge_release_freeze
    // is reached, usually by a write of the freezer's own code.
    interrupt_set_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE, 1, maincpu_clk);
    // Due at the first boundary the NMI can be taken, before its vector is read.
    if (freeze_alarm_ready) {
        alarm_set(&freeze_alarm, maincpu_clk + INTERRUPT_DELAY);
    }
}

void cartridge_freeze_config(int type)
{
    switch (type) {
    case 1:
    case 9:
    case CARTRIDGE_SUPER_SNAPSHOT:
    case CARTRIDGE_SUPER_SNAPSHOT_V5:
        // Ultimax puts ROMH at $E000-$FFFF, so the CPU takes the NMI vector from ROM bank 0 of the
        // cartridge, while its RAM appears at ROML for the freezer to work with.
        roml_bank = romh_bank = 0;
        export_ram_enabled = 1;
        set_config(LINES_ULTIMAX);
        break;
    case 2:
    case 3:
    case 13:
        // The same layout with ROM at ROML. That is the difference from the group above:
        // set_config_reset_banks would switch the RAM off.
        set_config_reset_banks(LINES_ULTIMAX);
        break;
    default:
        break;
    }
}

void cartridge_release_freeze()
{
    // Many registers release the freeze in passing, so nothing is done when this source holds no
    // NMI.
    if (interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE)) {
        interrupt_set_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE, 0, maincpu_clk);
    }
}

void cartridge_config_off()
{
    if (freeze_alarm_ready) {
        // Otherwise a freeze requested just before would still switch the lines after the
        // cartridge is gone.
        alarm_unset(&freeze_alarm);
    }
    cartridge_release_freeze();
    set_config_reset_banks(LINES_OFF);
    cartridge_loaded_type = -1;
}

// ---------------------------------------------------------------------------
// Snapshot.

namespace {

constexpr BYTE snapshot_major = 1;
constexpr BYTE snapshot_minor = 0;
constexpr const char snapshot_module_name[] = "CARTRIDGE";

}  // namespace

int cartridge_snapshot_write_module(snapshot_t *snapshot)
{
    // No module is written without a cartridge, and that is no error. Neither the ROM images nor
    // the file name are stored, so the reader needs the same cartridge attached.
    if (cartridge_type == CARTRIDGE_NONE) {
        return 0;
    }
    snapshot_module_t *m =
        snapshot_module_create(snapshot, snapshot_module_name, snapshot_major, snapshot_minor);
    if (m == nullptr) {
        return -1;
    }
    const bool pending = freeze_alarm_ready && alarm_is_pending(&freeze_alarm);
    const clk_t due = pending ? maincpu_alarm_context.pending_alarms[freeze_alarm.pending_idx].clk : 0;
    // The alarm is stored as a distance from the current clock, and as 0 when already due: due at
    // 1002 with the clock at 1000 gives 2.
    const DWORD alarm_offset = pending && due > maincpu_clk ? static_cast<DWORD>(due - maincpu_clk) : 0;
    const bool ok =
        snapshot_module_write_dword(m, static_cast<DWORD>(cartridge_type)) >= 0 &&
        snapshot_module_write_dword(m, static_cast<DWORD>(cart_hw_type)) >= 0 &&
        snapshot_module_write_dword(m, static_cast<DWORD>(cartridge_loaded_type)) >= 0 &&
        snapshot_module_write_byte(m, cartridge_game_line) >= 0 &&
        snapshot_module_write_byte(m, cartridge_exrom_line) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(roml_bank)) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(romh_bank)) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(export_ram_enabled)) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(ap_special)) >= 0 &&
        snapshot_module_write_byte(m, ss_config) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(ss_ram_bank)) >= 0 &&
        snapshot_module_write_byte(m, cart_aux_register) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(expert_active)) >= 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(cartridge_mode)) >= 0 &&
        snapshot_module_write_byte(
            m, static_cast<BYTE>(interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE))) >= 0 &&
        snapshot_module_write_byte(m, pending ? 1 : 0) >= 0 &&
        snapshot_module_write_dword(m, alarm_offset) >= 0 &&
        snapshot_module_write_byte_array(m, export_ram, sizeof export_ram) >= 0;
    // The close comes first in the condition, so the module is closed even when a write failed.
    if (snapshot_module_close(m) < 0 || !ok) {
        return -1;
    }
    return 0;
}

int cartridge_snapshot_read_module(snapshot_t *snapshot)
{
    BYTE major = 0, minor = 0;
    snapshot_module_t *m = snapshot_module_open(snapshot, snapshot_module_name, &major, &minor);
    if (m == nullptr) {
        // 1 means the snapshot has no such module, as opposed to -1 for one that cannot be used.
        // The present state is left as it is.
        return 1;
    }
    DWORD type = 0, hw = 0, loaded = 0, alarm_offset = 0;
    BYTE game = 0, exrom = 0, lbank = 0, hbank = 0, ram = 0, ap = 0, config = 0, ram_bank = 0,
         aux = 0, active = 0, mode = 0, nmi = 0, pending = 0;
    // Everything is read into locals first. The running cartridge changes only after the last
    // check, so a cut or unsuitable module leaves it untouched.
    std::vector<BYTE> ram_image(CARTRIDGE_RAM_SIZE);
    const bool ok =
        major == snapshot_major && snapshot_module_read_dword(m, &type) >= 0 &&
        snapshot_module_read_dword(m, &hw) >= 0 && snapshot_module_read_dword(m, &loaded) >= 0 &&
        snapshot_module_read_byte(m, &game) >= 0 && snapshot_module_read_byte(m, &exrom) >= 0 &&
        snapshot_module_read_byte(m, &lbank) >= 0 && snapshot_module_read_byte(m, &hbank) >= 0 &&
        snapshot_module_read_byte(m, &ram) >= 0 && snapshot_module_read_byte(m, &ap) >= 0 &&
        snapshot_module_read_byte(m, &config) >= 0 &&
        snapshot_module_read_byte(m, &ram_bank) >= 0 && snapshot_module_read_byte(m, &aux) >= 0 &&
        snapshot_module_read_byte(m, &active) >= 0 && snapshot_module_read_byte(m, &mode) >= 0 &&
        snapshot_module_read_byte(m, &nmi) >= 0 && snapshot_module_read_byte(m, &pending) >= 0 &&
        snapshot_module_read_dword(m, &alarm_offset) >= 0 &&
        snapshot_module_read_byte_array(m, ram_image.data(), ram_image.size()) >= 0;
    snapshot_module_close(m);
    if (!ok) {
        return -1;
    }
    // Types can be negative. The cast through int32_t turns the stored 0xfffffffd back into -3.
    const int stored_type = static_cast<int32_t>(type);
    if (stored_type != cartridge_type || static_cast<int32_t>(hw) != cart_hw_type ||
        static_cast<int32_t>(loaded) != cartridge_loaded_type) {
        log_error(LOG_DEFAULT, "Snapshot needs cartridge type %d attached.", stored_type);
        return -1;
    }
    // The bank numbers index the arrays directly, without a mask for the ROM, so a value out of
    // range would read beyond them.
    if (lbank >= CARTRIDGE_ROML_BANKS || hbank >= CARTRIDGE_ROMH_BANKS || ram_bank > 3 ||
        game > 1 || exrom > 1) {
        return -1;
    }
    roml_bank = lbank;
    romh_bank = hbank;
    export_ram_enabled = ram ? 1 : 0;
    ap_special = ap ? 1 : 0;
    ss_config = config;
    ss_ram_bank = ram_bank;
    cart_aux_register = aux;
    expert_active = active ? 1 : 0;
    cartridge_mode = cart_mode_resource = mode;
    std::memcpy(export_ram, ram_image.data(), sizeof export_ram);
    // The stored lines are set directly, after the banks and RAM are back, because going through a
    // cartridge register would alter what was just restored.
    set_lines(game, exrom);
    mem_update_config();
    compute_ultimax();
    vicii_memory_config_changed();
    if (nmi) {
        interrupt_set_nmi_noclk(&maincpu_int_status, CARTRIDGE_INT_SOURCE, 1);
    }
    if (freeze_alarm_ready) {
        alarm_unset(&freeze_alarm);
        if (pending) {
            // The distance is added to the clock as it stands now, so the CPU's clock has to be
            // restored before this module is read.
            alarm_set(&freeze_alarm, maincpu_clk + alarm_offset);
        }
    }
    if (cartridge_loaded_type == CARTRIDGE_EXPERT) {
        // The hooks are not part of the module and otherwise come only from
        // cartridge_apply_config, so they are set again here.
        interrupt_set_nmi_hook(&maincpu_int_status, cartridge_expert_nmi_hook);
        interrupt_set_reset_hook(&maincpu_int_status, cartridge_expert_nmi_hook);
    }
    return 0;
}

// ---------------------------------------------------------------------------

bool cartridge_freeze_alarm_pending(clk_t *clk)
{
    // Tested before the clock is looked up, because pending_idx refers to an entry of the context
    // only while the alarm is pending. The caller may pass null to ask just whether it is.
    if (!freeze_alarm_ready || !alarm_is_pending(&freeze_alarm)) {
        return false;
    }
    if (clk != nullptr) {
        *clk = maincpu_alarm_context.pending_alarms[freeze_alarm.pending_idx].clk;
    }
    return true;
}

void cartridge_reset_for_tests()
{
    std::memset(roml_banks, 0, sizeof roml_banks);
    std::memset(romh_banks, 0, sizeof romh_banks);
    std::memset(export_ram, 0, sizeof export_ram);
    cartridge_type = CARTRIDGE_NONE;
    cart_hw_type = -1;
    cartridge_mode = 0;
    cartridge_loaded_type = -1;
    roml_bank = romh_bank = 0;
    export_ram_enabled = cart_ultimax = ap_special = 0;
    ss_config = 0;
    ss_ram_bank = 0;
    cart_aux_register = 0;
    expert_active = 0;
    cart_type_resource = CARTRIDGE_NONE;
    std::free(cart_file_resource);
    cart_file_resource = nullptr;
    cart_mode_resource = 0;
    std::free(cartridge_file_name);
    cartridge_file_name = nullptr;
    // Taken out of the context before the structure is wiped, or the context would keep an entry
    // for a blank alarm. After this, cartridge_init has to run again before a freeze can switch
    // the layout.
    if (freeze_alarm_ready && freeze_alarm.context != nullptr && alarm_is_pending(&freeze_alarm)) {
        alarm_unset(&freeze_alarm);
    }
    freeze_alarm = alarm_t{};
    freeze_alarm_ready = false;
}
