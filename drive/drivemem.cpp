// The drive processors' memory maps.
#include "drive/drivemem.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "drive/drive.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/riot1d.h"
#include "drive/riot2d.h"
#include "drive/via1d.h"
#include "drive/via2d.h"
#include "drive/wd1770.h"

// Routes a drive processor's reads and stores through handler tables indexed by the high address
// byte. drivemem_init first fills the tables with unconnected handlers, then lays ROM, RAM, chip
// registers and RAM expansions over them, so a later mapping replaces an earlier one. The finished
// unwatched tables are then copied into the active ones. The watched handlers report an access to
// these hooks, where set, and go on through the unwatched tables, which must therefore be complete
// as well.
drivemem_monitor_hooks_t drivemem_monitor_hooks = {nullptr, nullptr};

namespace {

// With nothing mapped, the high address byte is what the processor sees: $5A12 reads as $5A.
BYTE read_unconnected(drive_context_t *, WORD addr) { return static_cast<BYTE>(addr >> 8); }
void store_unconnected(drive_context_t *, WORD, BYTE) {}

// The 15-bit mask puts $8000 at offset 0, so a ROM starting at $C000 is read from offset $4000 of
// the buffer and one starting at $E000 from $6000.
BYTE read_rom(drive_context_t *ctx, WORD addr) { return ctx->drive_ptr->rom[addr & 0x7fff]; }

// The mask spans the 8 KB of the 1581. The 2 KB types map this handler on pages $00-$07, so their
// index stays below $800.
BYTE read_ram(drive_context_t *ctx, WORD addr) { return ctx->drive_ram[addr & 0x1fff]; }
void store_ram(drive_context_t *ctx, WORD addr, BYTE value) { ctx->drive_ram[addr & 0x1fff] = value; }

// Looks the pointer up on each access, so a buffer replaced by map_expansion is picked up without
// changing the handlers. The $A000 block is the default case.
template <int Block>
BYTE *expansion(drive_context_t *ctx)
{
    drive_t *d = ctx->drive_ptr;
    switch (Block) {
    case 2: return d->drive_ram2_ptr;
    case 4: return d->drive_ram4_ptr;
    case 6: return d->drive_ram6_ptr;
    case 8: return d->drive_ram8_ptr;
    default: return d->drive_ramA_ptr;
    }
}

template <int Block>
BYTE read_expansion(drive_context_t *ctx, WORD addr)
{
    // The blocks start on 8 KB boundaries, so the low 13 bits are the offset: $A123 gives $0123.
    return expansion<Block>(ctx)[addr & 0x1fff];
}

template <int Block>
void store_expansion(drive_context_t *ctx, WORD addr, BYTE value)
{
    expansion<Block>(ctx)[addr & 0x1fff] = value;
}

// Both ends are inclusive. Whatever the pages held before is overwritten, which makes the order of
// calls in drivemem_init significant.
void set_pages(drive_context_t *ctx, int first, int last, drive_read_func_t read,
               drive_store_func_t store)
{
    for (int page = first; page <= last; page++) {
        ctx->read_func_nowatch[page] = read;
        ctx->store_func_nowatch[page] = store;
    }
}

// A fresh cleared buffer in place of the old one, and the 32 pages on it.
template <int Block>
void map_expansion(drive_context_t *ctx, BYTE *&ptr)
{
    // The old contents are lost, so a rebuild of the map clears the enabled expansions. free
    // accepts a null pointer, so a block without a buffer needs no special case.
    std::free(ptr);
    ptr = static_cast<BYTE *>(xcalloc(1, 0x2000));
    // Block 2 gives pages $20-$3F, block $A gives $A0-$BF.
    set_pages(ctx, Block << 4, (Block << 4) + 0x1f, read_expansion<Block>, store_expansion<Block>);
}

// The 128-byte RAMs of the two RIOTs, 256 bytes mirrored.
BYTE read_riot_ram(drive_context_t *ctx, WORD addr) { return ctx->drive_ram[addr & 0xff]; }
void store_riot_ram(drive_context_t *ctx, WORD addr, BYTE value) { ctx->drive_ram[addr & 0xff] = value; }

// The RAM shared with the controller: 1 KB mirrored in each 4 KB block from
// $1000, $1000 being drive_ram + $100.
inline unsigned int shared_ram_index(WORD addr)
{
    // Address bits 12-14 select the 1 KB bank and the low ten bits the byte; bits 10 and 11 drop
    // out, which makes the mirrors. $20C3 gives $800 | $C3 = $8C3, less $300 is $5C3. An address
    // below $1000 would wrap around below zero, so the handlers must be mapped from page $10 up.
    return ((((addr >> 2) & 0x1c00u) | (addr & 0x3ffu)) - 0x300u);
}
BYTE read_shared_ram(drive_context_t *ctx, WORD addr) { return ctx->drive_ram[shared_ram_index(addr)]; }
void store_shared_ram(drive_context_t *ctx, WORD addr, BYTE value)
{
    ctx->drive_ram[shared_ram_index(addr)] = value;
}

bool serial_or_2031(int type)
{
    return type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1571 ||
           type == DRIVE_TYPE_1581 || type == DRIVE_TYPE_2031;
}

}  // namespace

BYTE drivemem_read_watched(drive_context_t *ctx, WORD addr)
{
    if (drivemem_monitor_hooks.note_load != nullptr) {
        drivemem_monitor_hooks.note_load(addr, ctx->monspace);
    }
    // Goes to the unwatched table because the active one may hold this very function, which would
    // then call itself without end.
    return ctx->read_func_nowatch[addr >> 8](ctx, addr);
}

void drivemem_store_watched(drive_context_t *ctx, WORD addr, BYTE value)
{
    if (drivemem_monitor_hooks.note_store != nullptr) {
        drivemem_monitor_hooks.note_store(addr, ctx->monspace);
    }
    ctx->store_func_nowatch[addr >> 8](ctx, addr, value);
}

BYTE drivemem_riot_read(drive_context_t *ctx, WORD addr)
{
    return (addr & 0x80) ? riot2d_read(ctx, addr) : riot1d_read(ctx, addr);
}

void drivemem_riot_store(drive_context_t *ctx, WORD addr, BYTE value)
{
    if (addr & 0x80) {
        riot2d_store(ctx, addr, value);
    } else {
        riot1d_store(ctx, addr, value);
    }
}

void drivemem_init(drive_context_t *ctx, int type)
{
    drive_t *d = ctx->drive_ptr;
    // Pages that no later step claims keep these handlers: reads give the high address byte and
    // stores are dropped.
    for (int i = 0; i < 257; i++) {
        ctx->read_func_watch[i] = drivemem_read_watched;
        ctx->store_func_watch[i] = drivemem_store_watched;
        ctx->read_func_nowatch[i] = read_unconnected;
        ctx->store_func_nowatch[i] = store_unconnected;
    }

    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1571:
    case DRIVE_TYPE_1581:
        set_pages(ctx, 0x80, 0xff, read_rom, store_unconnected);
        break;
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        set_pages(ctx, 0xc0, 0xff, read_rom, store_unconnected);
        break;
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
        set_pages(ctx, 0xd0, 0xff, read_rom, store_unconnected);
        break;
    case DRIVE_TYPE_2040:
        set_pages(ctx, 0xe0, 0xff, read_rom, store_unconnected);
        break;
    default:
        break;
    }

    if (serial_or_2031(type)) {
        ctx->stack_page = ctx->drive_ram + 0x100;
        set_pages(ctx, 0x00, type == DRIVE_TYPE_1581 ? 0x1f : 0x07, read_ram, store_ram);
    } else {
        // Where the RIOT RAM is mapped, $0000 and $0100 reach the same bytes, so the stack lies in
        // the zero page's memory.
        ctx->stack_page = ctx->drive_ram;
    }
    if (drive_type_has_controller(type)) {
        // The 1 KB pattern of two RAM pages and two register pages repeats four times, filling
        // $0000-$0FFF.
        for (int group = 0x00; group < 0x10; group += 4) {
            set_pages(ctx, group, group + 1, read_riot_ram, store_riot_ram);
            set_pages(ctx, group + 2, group + 3, drivemem_riot_read, drivemem_riot_store);
        }
        set_pages(ctx, 0x10, 0x50, read_shared_ram, store_shared_ram);
    }

    if (type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1571 ||
        type == DRIVE_TYPE_2031) {
        set_pages(ctx, 0x18, 0x1b, via1d_read, via1d_store);
        set_pages(ctx, 0x1c, 0x1f, via2d_read, via2d_store);
    }
    if (type == DRIVE_TYPE_1571) {
        set_pages(ctx, 0x40, 0x43, cia1571_read, cia1571_store);
    } else if (type == DRIVE_TYPE_1581) {
        set_pages(ctx, 0x40, 0x43, cia1581_read, cia1581_store);
    }
    if (type == DRIVE_TYPE_1571) {
        set_pages(ctx, 0x20, 0x23, wd1770_mem_read, wd1770_mem_store);
    } else if (type == DRIVE_TYPE_1581) {
        set_pages(ctx, 0x60, 0x63, wd1770_mem_read, wd1770_mem_store);
    }

    // Must come after the ROM mapping: on the 1541 the ROM handlers start at page $80, and the
    // $8000 and $A000 expansions replace them there. A disabled block keeps what was mapped
    // before.
    if (drive_is_initialized() && (type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II)) {
        if (d->drive_ram2_enabled) {
            map_expansion<2>(ctx, d->drive_ram2_ptr);
        }
        if (d->drive_ram4_enabled) {
            map_expansion<4>(ctx, d->drive_ram4_ptr);
        }
        if (d->drive_ram6_enabled) {
            map_expansion<6>(ctx, d->drive_ram6_ptr);
        }
        if (d->drive_ram8_enabled) {
            map_expansion<8>(ctx, d->drive_ram8_ptr);
        }
        if (d->drive_ramA_enabled) {
            map_expansion<0xa>(ctx, d->drive_ramA_ptr);
        }
    }

    // Entry 256 repeats page 0, so a page index that carries past $FF wraps around. It is copied
    // here, after the last change to page 0.
    ctx->read_func_nowatch[256] = ctx->read_func_nowatch[0];
    ctx->store_func_nowatch[256] = ctx->store_func_nowatch[0];
    // The active tables start out unwatched after each rebuild, even if the watched ones were in
    // use before.
    std::memcpy(ctx->read_func, ctx->read_func_nowatch, sizeof ctx->read_func);
    std::memcpy(ctx->store_func, ctx->store_func_nowatch, sizeof ctx->store_func);

    // These addresses must agree with the first ROM pages mapped above. An unknown type is logged
    // and leaves rom_start as it was.
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1571:
    case DRIVE_TYPE_1581:
        d->rom_start = 0x8000;
        break;
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        d->rom_start = 0xc000;
        break;
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
        d->rom_start = 0xd000;
        break;
    case DRIVE_TYPE_2040:
        d->rom_start = 0xe000;
        break;
    default:
        log_error(LOG_ERR, "DRIVEMEM: Unknown drive type `%i'.", type);
        break;
    }
}
