// The VIC-II: registers, raster counter and interrupt, line alarms, light
// pen, video standards, and the plain line renderers. The memory fetch and
// cycle stealing are in viciifetch.cpp.
#include "video/vicii.h"
#include "video/vicii_internal.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "c64/c64mem.h"
#include "c64/cia1.h"
#include "c64/cia2.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/clkguard.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/util.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"
#include "frontend/sysdep.h"
#include "video/palette.h"
#include "video/viciidraw.h"
#include "video/viciifetch.h"
#include "video/viciisprites.h"

namespace {

constexpr int screen_width = 384;
constexpr int gfx_width = 320;
constexpr int gfx_height = 200;
constexpr int text_columns = VICII_TEXT_COLUMNS;
constexpr int text_rows = 25;
constexpr int gfx_y = 51;
constexpr int extra_offscreen_border = 96;
// Both windows are in beam_x units and half open: 352 - 32 is 320 pixels or 40 columns, 343 - 39
// is 304 pixels or 38 columns.
constexpr int xstart_40 = 32, xstop_40 = 352;  // side border window, 40 columns
constexpr int xstart_38 = 39, xstop_38 = 343;  // 38 columns
constexpr int fetch_cycle = VICII_FETCH_CYCLE;
// Equal to screen_width, so a sprite parked here starts just right of the picture.
constexpr int sprite_offscreen_x = 384;

struct vicii_timing_t {
    int screen_height;
    int cycles_per_line;
    int first_displayed_line, last_displayed_line;
    int sprite_fetch_cycle;
    // Eight pixels for each cycle of the line: 63 cycles give 504, 65 give 520, 64 give 512.
    // Positions near the right end are reduced by this to become negative ones at the left.
    int sprite_wrap_x;
};

constexpr vicii_timing_t timing_pal = {312, 63, 16, 287, 54, 504};
constexpr vicii_timing_t timing_ntsc = {263, 65, 32, 258, 55, 520};
constexpr vicii_timing_t timing_ntscold = {262, 64, 32, 258, 54, 512};

constexpr const char *color_names[16] = {
    "Black",       "White",     "Red",         "Cyan",        "Purple",     "Green",
    "Blue",        "Yellow",    "Orange",      "Brown",       "Light Red",  "Dark Gray",
    "Medium Gray", "Light Green", "Light Blue", "Light Gray",
};

int default_vsync(int)
{
    // The zero returned at the end becomes skip_frame in the draw alarm, so with this default no
    // frame is skipped. The argument, the current skip flag, is ignored.
    machine_vsync_hook();
    if (sysdep_exit_requested()) {
        exit(0);
    }
    return 0;
}

vicii_vsync_func_t vsync_function = default_vsync;

vicii_t initial_state()
{
    // CLOCK_NEVER keeps the catch-up loops from finding an alarm due before the chip is set up.
    // Video mode -1 matches none of the modes 0 to 7, so the first comparison sees a change.
    vicii_t v{};
    v.log = LOG_ERR;
    v.fetch_clk = CLOCK_NEVER;
    v.draw_clk = CLOCK_NEVER;
    v.raster_irq_clk = CLOCK_NEVER;
    v.sprite_fetch_clk = CLOCK_NEVER;
    v.video_mode = -1;
    v.check_ss_coll = 1;
    v.check_sb_coll = 1;
    v.cycles_per_line = timing_pal.cycles_per_line;
    v.screen_height = timing_pal.screen_height;
    return v;
}

}  // namespace

vicii_t vicii = initial_state();
const BYTE *(*vicii_ultimax_romh_bank)() = nullptr;

namespace {

raster_t &ras() { return vicii.raster; }

// Dereferences sprite_status unchecked, so the raster must have been initialized. apply_registers
// tests the pointer itself for that reason.
raster_sprite_t &sprite(int n) { return vicii.raster.sprite_status->sprites[n]; }

bool frame_skipped() { return vicii.raster.skip_frame != 0; }

// Cycle 13 is x 0, cycle 17 is 32 (the left edge of the 40-column window) and cycle 57 is 352 (its
// right edge). Earlier cycles give negative positions, down to -104 at cycle 0.
inline int beam_x(int cycle) { return cycle * 8 - 104; }

// --- Queuing changes at the beam position ------------------------------

void set_pixel_positioned(int *address, int value, int cycle, bool border)
{
    // For values that change at a pixel. Up to cycle 13 nothing of the line has passed, so the
    // value is set directly; cycle 14 queues it at x 8; from cycle 61, x 384, the line is over and
    // the change goes to the next one. In a skipped frame nothing is drawn, so queuing would serve
    // no purpose.
    raster_t &r = ras();
    const int x = beam_x(cycle);
    if (frame_skipped() || x <= 0) {
        *address = value;
    } else if (x < r.geometry.screen_width) {
        if (border) {
            raster_add_int_change_border(&r, x, address, value);
        } else {
            raster_add_int_change_background(&r, x, address, value);
        }
    } else {
        raster_add_int_change_next_line(&r, address, value);
    }
}

void set_column_positioned(int *address, int value, int cycle)
{
    raster_t &r = ras();
    // For values that change at a character column. Cycle 15 and earlier give column 0 or less and
    // act at once, cycle 16 is column 1, cycle 54 is column 39, and from cycle 55 the change
    // belongs to the next line.
    const int column = cycle - 15;
    if (frame_skipped() || column <= 0) {
        *address = value;
    } else if (column < text_columns) {
        raster_add_int_change_foreground(&r, column, address, value);
    } else {
        raster_add_int_change_next_line(&r, address, value);
    }
}

void set_next_line(int *address, int value)
{
    if (frame_skipped()) {
        *address = value;
    } else {
        raster_add_int_change_next_line(&ras(), address, value);
    }
}

// At once when allowed (or while the frame is skipped), else from the next line.
void set_at_once_or_next_line(int *address, int value, bool at_once)
{
    if (at_once) {
        *address = value;
    } else {
        set_next_line(address, value);
    }
}

// A pointer of the renderers. Before the draw alarm of the previous line has
// run (a change from outside a register access), the beam is still on that
// line: the change waits for its end.
void set_pointer_positioned(BYTE **address, BYTE *value, int cycle)
{
    raster_t &r = ras();
    const int column = cycle - 15;
    // A draw_clk in the future means the previous line is drawn, so a change left of column 1 can
    // be made at once. If that draw is still due, writing now would alter a finished line, and the
    // last branch queues the change instead.
    if (frame_skipped() || (column <= 0 && vicii.draw_clk > maincpu_clk)) {
        *address = value;
    } else if (column > 0 && column < text_columns) {
        raster_add_ptr_change_foreground(&r, column, address, value);
    } else {
        raster_add_ptr_change_next_line(&r, address, value);
    }
}

// --- Catching up -------------------------------------------------------

// One step of a catch-up: of the alarms that are due, the earlier runs.
enum class due_t { none, fetch, draw };

inline due_t next_due(bool fetch, bool draw)
{
    // When both are due at the same clock the fetch goes first. Callers decide what counts as due,
    // because the comparisons differ between reads, register stores and RAM stores.
    if (fetch && (!draw || vicii.fetch_clk <= vicii.draw_clk)) {
        return due_t::fetch;
    }
    return draw ? due_t::draw : due_t::none;
}

void run_due_alarms()
{
    for (;;) {
        // The clocks are compared afresh on each pass: a handler moves its own alarm on, and the
        // draw handler's frame pacing may shift maincpu_clk as well. Several lines can be worked
        // off in one call.
        switch (next_due(maincpu_clk >= vicii.fetch_clk, maincpu_clk >= vicii.draw_clk)) {
        case due_t::fetch:
            vicii_raster_fetch_alarm_handler(0);
            break;
        case due_t::draw:
            vicii_raster_draw_alarm_handler(0);
            break;
        case due_t::none:
            return;
        }
    }
}

// Before register stores and bank changes.
void catch_up_for_store()
{
    // Stores catch up to a point before maincpu_clk: one cycle back normally, two during a
    // read-modify-write instruction, and none when the flag is -1. Whatever falls due inside that
    // gap is left for the caller.
    if (maincpu_rmw_flag == -1) {
        vicii_catch_up(0);
    } else {
        vicii_catch_up(maincpu_rmw_flag == 1 ? 2 : 1);
    }
}

// The extra cycle by which a RAM store lies further back while a read-modify-write instruction
// runs.
int rmw_cycles() { return maincpu_rmw_flag == 1 ? 1 : 0; }

// The RAM store hooks: the due alarms up to the store's cycle, then the byte.
void ram_store_catch_up(WORD addr, BYTE value)
{
    if (frame_skipped()) {
        return;
    }
    // The store happened one cycle before maincpu_clk, or two in a read-modify-write instruction.
    // With maincpu_clk at 1000 the alarms are run up to 999 or 998.
    const clk_t delay = static_cast<clk_t>(rmw_cycles() + 1);
    for (;;) {
        // The clock is unsigned, so a clock smaller than the delay is held at 0 instead of
        // wrapping. The value is worked out on each pass because the handlers may shift
        // maincpu_clk.
        const clk_t s = maincpu_clk >= delay ? maincpu_clk - delay : 0;
        switch (next_due(s >= vicii.fetch_clk, s >= vicii.draw_clk)) {
        case due_t::fetch:
            if (s == vicii.fetch_clk) {
                // The fetch of this very cycle already sees the byte.
                mem_ram[addr] = value;
            }
            vicii_raster_fetch_alarm_handler(maincpu_clk - vicii.fetch_clk);
            break;
        case due_t::draw:
            vicii_raster_draw_alarm_handler(s - vicii.draw_clk);
            break;
        case due_t::none:
            return;
        }
    }
}

// The cycle of the store a RAM hook serves.
int ram_store_cycle()
{
    const clk_t delay = static_cast<clk_t>(rmw_cycles() + 1);
    return vicii_cycle_of(maincpu_clk >= delay ? maincpu_clk - delay : 0);
}

void idle_byte_stored(BYTE value)
{
    // idle_data is a copy of the byte in memory, so a store must be passed on to it, and from the
    // right column: columns left of the beam keep the old byte. The caller has already checked
    // that the address is the one in use.
    const int column = ram_store_cycle() - 15;
    if (frame_skipped() || column <= 0) {
        vicii.idle_data = value;
    } else if (column < text_columns) {
        raster_add_int_change_foreground(&ras(), column, &vicii.idle_data, value);
    } else {
        raster_add_int_change_next_line(&ras(), &vicii.idle_data, value);
    }
}

// --- Timing ------------------------------------------------------------

void set_timing()
{
    resource_value_t value;
    // Stays PAL when the resource is absent, not an integer or unreadable, and for values other
    // than the two NTSC ones.
    int standard = MACHINE_SYNC_PAL;
    // The setting belongs to the drive settings; without them the chip is PAL.
    if (resources_query_type("VideoStandard") == RES_INTEGER &&
        resources_get_value("VideoStandard", &value) == 0) {
        standard = value.to_int();
    }
    const vicii_timing_t *t = &timing_pal;
    if (standard == MACHINE_SYNC_NTSCOLD) {
        t = &timing_ntscold;
    } else if (standard == MACHINE_SYNC_NTSC) {
        t = &timing_ntsc;
    }
    vicii.screen_height = t->screen_height;
    vicii.cycles_per_line = t->cycles_per_line;
    // PAL has 312 * 63 = 19656 cycles, NTSC 263 * 65 = 17095, old NTSC 262 * 64 = 16768.
    vicii.cycles_per_frame = static_cast<clk_t>(t->screen_height * t->cycles_per_line);
    vicii.first_displayed_line = t->first_displayed_line;
    vicii.last_displayed_line = t->last_displayed_line;
    vicii.sprite_fetch_cycle = t->sprite_fetch_cycle;
    vicii.sprite_wrap_x = t->sprite_wrap_x;
    // The 25-row window spans 251 - 51 = 200 lines, the 24-row window 247 - 55 = 192, which is
    // four lines less at either end.
    vicii.row25_start_line = 51;
    vicii.row25_stop_line = 251;
    vicii.row24_start_line = 55;
    vicii.row24_stop_line = 247;
    vicii.screen_borderwidth = 32;
    vicii.first_dma_line = 48;
    vicii.last_dma_line = 247;
    // Counted from the start of a line, this puts the draw alarm at cycle 0 of the following line,
    // when the line to be drawn is complete.
    vicii.draw_cycle = t->cycles_per_line;
    // vicii_set_raster_irq_line finds the beam by dividing the clock, with a frame starting at
    // clock 0. Shifts of the clock must therefore be whole frames, so the frame length has to be
    // handed over again when the standard changes.
    clk_guard_set_clk_base(&maincpu_clk_guard, vicii.cycles_per_frame);
}

void set_geometry()
{
    raster_t &r = ras();
    // Works from the fields set_timing fills, so that must run first. The viewport comes out 384
    // pixels wide, and 271 lines high for PAL or 226 for both NTSC variants.
    raster_set_geometry(&r, screen_width, vicii.screen_height, gfx_width, gfx_height, text_columns,
                        text_rows, vicii.screen_borderwidth, gfx_y, 0,
                        vicii.first_displayed_line, vicii.last_displayed_line,
                        extra_offscreen_border);
    raster_resize_viewport(&r, vicii.screen_borderwidth * 2 + gfx_width,
                           vicii.last_displayed_line - vicii.first_displayed_line);
}

void set_row_window(bool rows25)
{
    ras().display_ystart = rows25 ? vicii.row25_start_line : vicii.row24_start_line;
    ras().display_ystop = rows25 ? vicii.row25_stop_line : vicii.row24_stop_line;
}

// --- Memory pointers ---------------------------------------------------

bool ultimax() { return cartridge_game_line && !cartridge_exrom_line; }

BYTE *chargen_address()
{
    // Bits 1 to 3 of $D018 count in steps of 2 KB: $14 gives 4 * 1024, offset $1000 in the bank.
    const int c = vicii.vbank + (vicii.regs[0x18] & 0x0e) * 1024;
    if (ultimax()) {
        const BYTE *romh = vicii_ultimax_romh_bank ? vicii_ultimax_romh_bank() : nullptr;
        // In this cartridge mode the top 4 KB of the bank come from the upper half of the ROMH
        // bank, if there is one. The character ROM is not seen at all; other offsets read RAM.
        if ((c & 0x3fff) >= 0x3000 && romh != nullptr) {
            return const_cast<BYTE *>(romh) + 0x1000 + (c & 0xfff);
        }
        return vicii.ram_base + c;
    }
    // The mask drops bit 15, so the character ROM appears at $1000-$1FFF of banks 0 and 2 ($1000
    // and $9000) but not of banks 1 and 3 ($5000 and $D000). Bit 11 picks one of its two 2 KB
    // halves.
    if ((c & 0x7000) == 0x1000) {
        return mem_chargen_rom + (c & 0x800);
    }
    return vicii.ram_base + c;
}

BYTE *bitmap_address()
{
    // The mask leaves only bit 3 of $D018, so the bitmap starts at offset 0 or $2000 of the bank.
    return vicii.ram_base + vicii.vbank + (((vicii.regs[0x18] & 0x0e) * 1024) & 0xe000);
}

// Location 2 is used while $D011 bit 6 is set; other values read $3FFF. Callers must not ask while
// the location is 0, which stands for no idle byte in use.
int idle_byte_at(int location) { return vicii.vbank_ptr[location == 2 ? 0x39ff : 0x3fff]; }

int video_mode_of_registers()
{
    // Bits 6 and 5 of $D011 and bit 4 of $D016 form a number from 0 to 7. With $3B and $18 the
    // bits are $20 | $10 = $30, mode 3.
    return ((vicii.regs[0x11] & 0x60) | (vicii.regs[0x16] & 0x10)) >> 4;
}

bool mode_has_black_strip(int mode)
{
    // In these modes the strip uncovered by horizontal scrolling is black instead of the
    // background colour. The second test covers the illegal modes, which have the highest numbers.
    return mode == VICII_HIRES_BITMAP_MODE || mode >= VICII_ILLEGAL_TEXT_MODE;
}

// --- Sprites -----------------------------------------------------------

int sprite_x_of_register(int value)
{
    // Register value 24 becomes 32, the left edge of the 40-column window. On PAL, positions above
    // 504 - 48 = 456 wrap to the left: 480 gives 488 and then -16. Values from 504 up exceed 511
    // after the addition and put the sprite out of the picture.
    int x = value + 8;
    if (x > vicii.sprite_wrap_x - 48) {
        x = x > 511 ? sprite_offscreen_x : x - vicii.sprite_wrap_x;
    }
    return x;
}

int sprite_x_register(int n)
{
    // Bit n of $D010 is the ninth bit of the position.
    return vicii.regs[2 * n] | (((vicii.regs[0x10] >> n) & 1) << 8);
}

// Per sprite: the flag at once when the sprite starts at or right of the
// beam, else from the next line.
void set_sprite_flags(int raster_sprite_t::*field, int value, int cycle)
{
    // A sprite already begun on this line keeps its old flag to the line's end. In a skipped frame
    // there is no drawn line to spoil, so the flags are set directly.
    const int beam = beam_x(cycle);
    for (int n = 0; n < VICII_NUM_SPRITES; n++) {
        raster_sprite_t &s = sprite(n);
        set_at_once_or_next_line(&(s.*field), (value >> n) & 1, s.x >= beam || frame_skipped());
    }
}

// --- Raster state from the registers -----------------------------------

// Everything the raster and the renderers take from the registers, set at
// once (after a reset of the raster, which cleared it).
void apply_registers()
{
    raster_t &r = ras();
    const int *regs = vicii.regs;
    r.ysmooth = regs[0x11] & 7;
    r.xsmooth = regs[0x16] & 7;
    r.blank = (regs[0x11] & 0x10) ? 0 : 1;
    r.border_color = regs[0x20] & 0x0f;
    r.background_color = regs[0x21] & 0x0f;
    for (int i = 0; i < 3; i++) {
        vicii.ext_background_color[i] = regs[0x22 + i] & 0x0f;
    }
    const int mode = video_mode_of_registers();
    r.gfx_mode = mode;
    vicii.video_mode = mode;
    vicii.force_black_overscan_background_color = mode_has_black_strip(mode) ? 1 : 0;
    // Must agree with the force flag set just above, which later stores to $D021 consult to decide
    // whether the strip follows the background colour.
    r.xsmooth_color = mode_has_black_strip(mode) ? 0 : r.background_color;
    set_row_window((regs[0x11] & 0x08) != 0);
    r.display_xstart = (regs[0x16] & 0x08) ? xstart_40 : xstart_38;
    r.display_xstop = (regs[0x16] & 0x08) ? xstop_40 : xstop_38;

    raster_sprite_status_t *status = r.sprite_status;
    // The raster may have no sprite status, or fewer sprites than the chip.
    if (status != nullptr) {
        for (int n = 0; n < VICII_NUM_SPRITES && n < status->num_sprites; n++) {
            raster_sprite_t &s = status->sprites[n];
            s.x = sprite_x_of_register(sprite_x_register(n));
            s.y = regs[2 * n + 1];
            s.x_expanded = (regs[0x1d] >> n) & 1;
            s.y_expanded = (regs[0x17] >> n) & 1;
            s.multicolor = (regs[0x1c] >> n) & 1;
            s.in_background = (regs[0x1b] >> n) & 1;
            s.color = regs[0x27 + n] & 0x0f;
        }
        status->visible_msk = static_cast<BYTE>(regs[0x15]);
        status->mc_sprite_color_1 = regs[0x25] & 0x0f;
        status->mc_sprite_color_2 = regs[0x26] & 0x0f;
    }

    vicii.chargen_ptr = chargen_address();
    vicii.bitmap_ptr = bitmap_address();
    // The last_ values hold what was most recently asked for. Setting them together with the live
    // pointers keeps the next pointer update from seeing a change that is not there.
    vicii.last_chargen_ptr = vicii.chargen_ptr;
    vicii.last_bitmap_ptr = vicii.bitmap_ptr;
    vicii.last_vbank = vicii.vbank;
}

// --- Line renderers and sprites ------------------------------------------

void register_modes()
{
    // Run from vicii_init after the raster has been initialized, as the renderers need a raster to
    // belong to.
    vicii_draw_init();
    vicii_sprites_init();
}

// --- Settings ----------------------------------------------------------

int set_check_ss_coll(resource_value_t value, intptr_t)
{
    vicii.check_ss_coll = value.to_int() != 0;
    return 0;
}

int set_check_sb_coll(resource_value_t value, intptr_t)
{
    vicii.check_sb_coll = value.to_int() != 0;
    return 0;
}

// A palette that cannot be loaded leaves the setting as it was, so that a
// saved settings file never names a palette that stops the next start.
int set_palette_file_name(resource_value_t value, intptr_t)
{
    const char *name = value.to_string();
    // Before initialization the name is merely stored, and vicii_init_raster loads it later.
    // Afterwards the palette is loaded first, and the name replaces the old one only when that
    // succeeds.
    if (vicii.initialized) {
        if (name == nullptr || vicii_load_palette(name) < 0) {
            return -1;
        }
    }
    util_string_set(&vicii.palette_file_name, name);
    return 0;
}

int set_video_cache_enabled(resource_value_t value, intptr_t)
{
    vicii.vcache_enabled = value.to_int() != 0;
    // Before initialization the flag is only kept; vicii_init_raster passes it to the raster.
    if (vicii.initialized) {
        raster_enable_cache(&ras(), vicii.vcache_enabled);
    }
    return 0;
}

const resource_t resources[] = {
    {"CheckSsColl", RES_INTEGER, resource_value_t(1), &vicii.check_ss_coll, set_check_ss_coll,
     0},
    {"CheckSbColl", RES_INTEGER, resource_value_t(1), &vicii.check_sb_coll, set_check_sb_coll,
     0},
    {"PaletteFile", RES_STRING, resource_value_t("default"), &vicii.palette_file_name,
     set_palette_file_name, 0},
    {"VideoCache", RES_INTEGER, resource_value_t(0), &vicii.vcache_enabled,
     set_video_cache_enabled, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-vcache", SET_RESOURCE, 0, nullptr, 0, "VideoCache", resource_value_t(1), nullptr,
     "Enable the video cache"},
    {"+vcache", SET_RESOURCE, 0, nullptr, 0, "VideoCache", resource_value_t(0), nullptr,
     "Disable the video cache"},
    {"-checksb", SET_RESOURCE, 0, nullptr, 0, "CheckSbColl", resource_value_t(1), nullptr,
     "Enable sprite-background collision registers"},
    {"+checksb", SET_RESOURCE, 0, nullptr, 0, "CheckSbColl", resource_value_t(0), nullptr,
     "Disable sprite-background collision registers"},
    {"-checkss", SET_RESOURCE, 0, nullptr, 0, "CheckSsColl", resource_value_t(1), nullptr,
     "Enable sprite-sprite collision registers"},
    {"+checkss", SET_RESOURCE, 0, nullptr, 0, "CheckSsColl", resource_value_t(0), nullptr,
     "Disable sprite-sprite collision registers"},
    {"-palette", SET_RESOURCE, 1, nullptr, 0, "PaletteFile", resource_value_t(), "<name>",
     "Specify palette file name"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// --- Register store helpers --------------------------------------------

// $D011 bit 3: the vertical border window, with the beam already past a
// line where the old window opened or closed the border.
void store_row_select(int value, int line, int cycle)
{
    raster_t &r = ras();
    const bool display_enabled = (value & 0x10) != 0;
    if (value & 0x08) {
        set_row_window(true);
        if (line == vicii.row24_stop_line && cycle > 0) {
            r.blank_enabled = 1;
        } else if (display_enabled && line == vicii.row24_start_line && cycle > 0) {
            r.blank_enabled = 0;
        }
    } else {
        set_row_window(false);
        if (display_enabled && line == vicii.row25_start_line && cycle > 0) {
            r.blank_enabled = 0;
        } else if (line == vicii.row25_stop_line && cycle > 0) {
            r.blank_enabled = 1;
        }
    }
}

void store_d011(int value, clk_t clk, int cycle)
{
    if (vicii.regs[0x11] == value) {
        return;
    }
    raster_t &r = ras();
    const int old = vicii.regs[0x11];
    const int line = vicii_line_of(clk);
    // Bit 7 of $D011 is bit 8 of the compare line: $80 shifted left is $100. The low eight bits
    // are kept from the current compare line.
    vicii_set_raster_irq_line((vicii.raster_irq_line & 0xff) | ((value & 0x80) << 1));
    r.ysmooth = value & 7;
    // Called while regs[0x11] still holds the old value; both scroll values are passed so that the
    // fetch code can judge the change itself.
    vicii_fetch_store_vertical_scroll(old & 7, value & 7, line, cycle, clk);
    if (line == vicii.first_dma_line && (value & 0x10)) {
        vicii.allow_bad_lines = 1;
    }
    if ((old ^ value) & 0x08) {
        store_row_select(value, line, cycle);
    }
    r.blank = (value & 0x10) ? 0 : 1;
    vicii.regs[0x11] = value;
    // Must follow the register update, because the mode is computed from regs.
    vicii_update_video_mode(cycle);
}

void store_d012(int value, clk_t clk)
{
    const bool rmw = maincpu_rmw_flag == 1;
    // A read-modify-write instruction is let through even with an unchanged value, because its
    // first write may have matched the beam's line.
    if (vicii.regs[0x12] == value && !rmw) {
        return;
    }
    const int old_line = vicii.raster_irq_line;
    const int new_line = (old_line & 0x100) | value;
    vicii.regs[0x12] = value;
    vicii_set_raster_irq_line(new_line);
    if (!(vicii.regs[0x1a] & 0x01)) {
        return;
    }
    const int current = vicii_raster_line_of(clk);
    // The alarm just set for the current line lies a frame ahead, so a match with the line the
    // beam is on now has to be raised here. If the old compare line was the same, the alarm has
    // dealt with it.
    bool trigger = new_line == current && old_line != current;
    if (!trigger && rmw) {
        // The processor's earlier write of the unchanged value (one cycle
        // before) put the low 8 bits of the line met then into the register.
        const int met = vicii_raster_line_of(clk - 1);
        trigger = met != old_line && (met & 0x100) == (old_line & 0x100);
    }
    if (trigger) {
        vicii.irq_status |= 0x01;
        vicii_irq_raise(clk);
    }
}

void store_d016(int value, int cycle)
{
    if (vicii.regs[0x16] == value) {
        return;
    }
    raster_t &r = ras();
    const int old = vicii.regs[0x16];
    if ((old ^ value) & 0x07) {
        // At cycle 16 the beam is at x 24, still left of both windows, so the new scroll can serve
        // the current line. Later it would shift graphics that are partly drawn.
        set_at_once_or_next_line(&r.xsmooth, value & 7, cycle <= 16 || frame_skipped());
    }
    if ((old ^ value) & 0x08) {
        const bool cols40 = (value & 0x08) != 0;
        // Each edge can move on the current line while the beam has not passed it: cycle 17 is x
        // 32 for the left edges, cycle 56 is x 344 for the right ones. Past those points the
        // change waits for the next line.
        set_at_once_or_next_line(&r.display_xstart, cols40 ? xstart_40 : xstart_38,
                                 cycle <= 17 || frame_skipped());
        set_at_once_or_next_line(&r.display_xstop, cols40 ? xstop_40 : xstop_38,
                                 cycle <= 56 || frame_skipped());
        // The beam is at x 32 here, on the 40-column edge, with the 38-column edge at 39 still
        // ahead. Widening the window at this moment marks the line as blank.
        if (cols40 && cycle == 17) {
            r.blank_this_line = 1;
        }
        // At x 344 the beam has passed the 38-column edge at 343 but not the 40-column edge at
        // 352. Narrowing now means that neither edge closes the border, so it stays open, provided
        // the line was not covered by the border to begin with.
        if (!cols40 && cycle == 56 && (!r.blank_enabled || r.open_left_border)) {
            r.open_right_border = 1;
        }
    }
    vicii.regs[0x16] = value;
    vicii_update_video_mode(cycle);
}

void store_d019(int value, clk_t clk)
{
    // A read-modify-write instruction first writes back what it read, with the pending bits set,
    // and that alone acknowledges them all.
    if (maincpu_rmw_flag == 1) {
        vicii.irq_status = 0;
    } else {
        // A written 1 clears its latch, and bit 7 is then rebuilt from what remains. With status
        // $83 and sources 1 and 2 enabled, writing $01 leaves $02, which becomes $82, so the
        // interrupt line stays active.
        vicii.irq_status &= ~((value & 0x0f) | 0x80);
        if (vicii.irq_status & vicii.regs[0x1a] & 0x0f) {
            vicii.irq_status |= 0x80;
        }
    }
    if (vicii.irq_status & 0x80) {
        vicii_irq_raise(clk);
    } else {
        vicii_irq_release();
    }
}

void store_d01a(int value, clk_t clk)
{
    vicii.regs[0x1a] = value & 0x0f;
    // Latches are set even while their source is disabled, so enabling one that is already pending
    // interrupts at once. Disabling the last pending one drops the line but keeps the latch.
    if (vicii.irq_status & vicii.regs[0x1a]) {
        vicii_irq_raise(clk);
    } else {
        vicii.irq_status &= 0x7f;
        vicii_irq_release();
    }
}

// Stores AND $0F that change nothing when the value is held already.
bool store_nibble(int r, int value)
{
    // Returns whether the register changed, so callers queue a colour change only when there is
    // one. Bits 4 to 7 are dropped before the comparison.
    value &= 0x0f;
    if (vicii.regs[r] == value) {
        return false;
    }
    vicii.regs[r] = value;
    return true;
}

}  // namespace

// --- Interrupt ---------------------------------------------------------

void vicii_irq_raise(clk_t clk)
{
    // Bit 7 and the processor's interrupt line are set together. The caller sets the source bit
    // and checks that the source is enabled.
    vicii.irq_status |= 0x80;
    interrupt_set_irq(&maincpu_int_status, VICII_INT_SOURCE, 1, clk);
}

void vicii_irq_release()
{
    // Lowers the line only; the bits of irq_status are the caller's concern.
    interrupt_set_irq(&maincpu_int_status, VICII_INT_SOURCE, 0, maincpu_clk);
}

void vicii_set_raster_irq_line(int line)
{
    // An unchanged line with a running alarm needs nothing. The second test lets an alarm that was
    // switched off be scheduled again for the same line.
    if (line == vicii.raster_irq_line && vicii.raster_irq_clk != CLOCK_NEVER) {
        return;
    }
    if (line < vicii.screen_height) {
        const clk_t cpl = static_cast<clk_t>(vicii.cycles_per_line);
        const clk_t c = maincpu_clk / cpl;
        const clk_t l = c % static_cast<clk_t>(vicii.screen_height);
        clk_t when = (c - l + static_cast<clk_t>(line)) * cpl + (line == 0 ? 1 : 0);
        // Line 0 compares at cycle 1: at its cycle 0 this frame's is still ahead.
        if (when <= maincpu_clk) {
            when += vicii.cycles_per_frame;
        }
        vicii.raster_irq_clk = when;
        alarm_set(&vicii.raster_irq_alarm, when);
    } else {
        // A line the standard does not have, such as 300 on NTSC, is accepted as the compare value
        // but has no alarm, so it does not match.
        vicii.raster_irq_clk = CLOCK_NEVER;
        alarm_unset(&vicii.raster_irq_alarm);
    }
    vicii.raster_irq_line = line;
}

void vicii_raster_irq_alarm_handler(clk_t, void *)
{
    // The latch is set whether or not the source is enabled, so a program can poll for it. The
    // interrupt carries the clock the alarm was due at, not the possibly later processor clock,
    // and so must be raised before that clock moves on a frame.
    vicii.irq_status |= 0x01;
    if (vicii.regs[0x1a] & 0x01) {
        vicii_irq_raise(vicii.raster_irq_clk);
    }
    vicii.raster_irq_clk += vicii.cycles_per_frame;
    alarm_set(&vicii.raster_irq_alarm, vicii.raster_irq_clk);
}

// --- Line alarms -------------------------------------------------------

void vicii_raster_draw_alarm_handler(clk_t, void *)
{
    raster_t &r = ras();
    // Taken before the line is drawn. A collision interrupts only if its register was empty until
    // then; reading the register empties it and arms the interrupt again.
    const BYTE ss_before = vicii.ss_collision_latch;
    const BYTE sb_before = vicii.sb_collision_latch;
    // Drawing moves current_line on and the frame change can alter skip_frame, so the line, the
    // displayed test and the skip flag for the finished line are all taken first.
    const int line = static_cast<int>(r.current_line);
    const bool displayed = line >= vicii.first_displayed_line && line <= vicii.last_displayed_line;
    const bool skipped = r.skip_frame != 0;

    raster_emulate_line(&r);

    if (r.current_line == 0) {
        // Frame pacing may shift every clock (clock guard).
        r.skip_frame = vsync_function(r.skip_frame) ? 1 : 0;
        vicii.memptr_row = 0;
        vicii.mem_counter = 0;
        vicii.light_pen_triggered = 0;
        if (r.canvas != nullptr && r.enabled && r.viewport_width <= gfx_width &&
            r.viewport_height <= gfx_height) {
            // With a viewport no larger than the graphics area the border is outside the picture,
            // so the VGA overscan colour stands in for it. Reading the status port resets the
            // attribute controller to expect an index, and $20 in that index keeps the display on
            // while the register is written.
            vga_inportb(VGA_PORT_INPUT_STATUS);
            vga_outportb(VGA_PORT_ATTRIBUTE, 0x20 | VGA_ATTRIBUTE_OVERSCAN);
            vga_outportb(VGA_PORT_ATTRIBUTE, r.pixel_table[r.border_color & 0xff]);
        }
    }

    if (displayed) {
        // Steps the matrix position past the line just drawn, wrapping at 1024 entries. An idle
        // line consumes none. The increment returns to 40 for the next line.
        if (!vicii.idle_state) {
            vicii.mem_counter = (vicii.mem_counter + vicii.mem_counter_inc) & 0x3ff;
        }
        vicii.mem_counter_inc = text_columns;
        // The eighth line of a character row ends it: the chip goes idle and the counter becomes
        // the start of the next row.
        if (r.ycounter == 7) {
            vicii.idle_state = 1;
            vicii.memptr_row = vicii.mem_counter;
        }
        // A bad line cancels the idle state just set and turns line counter 7 into 0, so a new row
        // follows directly. This test has to come after the one for 7, or rows would be separated
        // by idle lines.
        if (!vicii.idle_state || vicii.bad_line) {
            r.ycounter = (r.ycounter + 1) & 7;
            vicii.idle_state = 0;
        }
        // A request to leave the idle state that lasts for one line and overrides the result
        // above.
        if (vicii.force_display_state) {
            vicii.idle_state = 0;
            vicii.force_display_state = 0;
        }
        // The renderer gets the state for the coming line, so this copy is made after all changes
        // to idle_state.
        r.draw_idle_state = vicii.idle_state;
        vicii.bad_line = 0;
    }

    // Flags that hold for a single line, cleared so that the fetch starts the next line fresh.
    vicii.ycounter_reset_checked = 0;
    vicii.memory_fetch_done = 0;
    if (static_cast<int>(r.current_line) == vicii.first_dma_line) {
        vicii.allow_bad_lines = r.blank ? 0 : 1;
    }

    // Collisions found on the line just drawn; lines of a skipped frame
    // found none.
    const raster_sprite_status_t *status = r.sprite_status;
    if (!skipped && status != nullptr) {
        if (vicii.check_ss_coll && status->sprite_sprite_collisions != 0 && ss_before == 0) {
            // As with the raster source, the latch is set even when the interrupt is disabled.
            // With the setting off, neither latch nor interrupt occurs.
            vicii.irq_status |= 0x04;
            if (vicii.regs[0x1a] & 0x04) {
                vicii_irq_raise(maincpu_clk);
            }
        }
        if (vicii.check_sb_coll && status->sprite_background_collisions != 0 && sb_before == 0) {
            vicii.irq_status |= 0x02;
            if (vicii.regs[0x1a] & 0x02) {
                vicii_irq_raise(maincpu_clk);
            }
        }
    }

    // Location 0 means no idle byte is shown, which spares the RAM hooks and the bank and mode
    // changes from updating it.
    if (vicii.idle_state) {
        vicii.idle_data_location = (vicii.regs[0x11] & 0x40) ? 2 : 1;
        vicii.idle_data = idle_byte_at(vicii.idle_data_location);
    } else {
        vicii.idle_data_location = 0;
    }

    // The next draw time is computed from the line's own start, not from when this handler ran, so
    // a late call does not push later lines back. With draw_cycle 63, a line starting at clock 630
    // is drawn at 693.
    vicii.last_emulate_line_clk += static_cast<clk_t>(vicii.cycles_per_line);
    vicii.draw_clk = vicii.last_emulate_line_clk + static_cast<clk_t>(vicii.draw_cycle);
    alarm_set(&vicii.raster_draw_alarm, vicii.draw_clk);
}

void vicii_catch_up(int sub)
{
    if (sub <= 0) {
        run_due_alarms();
        return;
    }
    // A clock smaller than sub is taken down to 0 only, since it is unsigned and would wrap.
    clk_t lower = static_cast<clk_t>(sub);
    if (lower > maincpu_clk) {
        lower = maincpu_clk;
    }
    // The clock is lowered for the handlers and raised again by the same amount, not restored from
    // a copy: they may shift it or add cycles, and that must survive.
    maincpu_clk -= lower;
    for (;;) {
        // The fetch alarm runs only once the lowered clock is past its cycle.
        const due_t due = next_due(maincpu_clk > vicii.fetch_clk, maincpu_clk >= vicii.draw_clk);
        if (due == due_t::fetch) {
            vicii_raster_fetch_alarm_handler(0);
        } else if (due == due_t::draw) {
            vicii_raster_draw_alarm_handler(maincpu_clk - vicii.draw_clk);
        } else {
            break;
        }
    }
    maincpu_clk += lower;
}

// --- Memory pointers, video mode, sprites ------------------------------

void vicii_update_memory_pointers(int cycle)
{
    BYTE *chargen = chargen_address();
    BYTE *bitmap = bitmap_address();

    // The bank matters to the idle byte only while one is shown. The byte changes at the beam's
    // column, as the pointers do.
    if (vicii.idle_data_location != 0 && vicii.vbank != vicii.last_vbank) {
        set_column_positioned(&vicii.idle_data, idle_byte_at(vicii.idle_data_location), cycle);
    }
    vicii.last_vbank = vicii.vbank;

    // Compared with the last pointer asked for, not with chargen_ptr, which may lag behind while a
    // change is queued. Otherwise setting the pointer back within a line would look like no
    // change, and the queued one would win.
    if (chargen != vicii.last_chargen_ptr) {
        set_pointer_positioned(&vicii.chargen_ptr, chargen, cycle);
        vicii.last_chargen_ptr = chargen;
    }
    if (bitmap != vicii.last_bitmap_ptr) {
        set_pointer_positioned(&vicii.bitmap_ptr, bitmap, cycle);
        vicii.last_bitmap_ptr = bitmap;
    }
}

// Expects $D011 and $D016 to be updated already. Each part changes at the beam: the strip colour
// by pixel, the mode and the idle byte by column.
void vicii_update_video_mode(int cycle)
{
    const int mode = video_mode_of_registers();
    if (mode == vicii.video_mode) {
        return;
    }
    raster_t &r = ras();
    if (mode_has_black_strip(mode)) {
        set_pixel_positioned(&r.xsmooth_color, 0, cycle, false);
        vicii.force_black_overscan_background_color = 1;
    } else {
        set_pixel_positioned(&r.xsmooth_color, vicii.regs[0x21] & 0x0f, cycle, false);
        vicii.force_black_overscan_background_color = 0;
    }
    set_column_positioned(&r.gfx_mode, mode, cycle);
    // $D011 bit 6 is part of the mode and also selects the idle address, so a mode change may move
    // the byte between $3FFF and $39FF.
    if (vicii.idle_data_location != 0) {
        vicii.idle_data_location = (vicii.regs[0x11] & 0x40) ? 2 : 1;
        set_column_positioned(&vicii.idle_data, idle_byte_at(vicii.idle_data_location), cycle);
    }
    vicii.video_mode = mode;
}

void vicii_set_sprite_x(int n, int value, int beam)
{
    raster_sprite_t &s = sprite(n);
    const int x = sprite_x_of_register(value);
    // Positions are compared with a point 8 pixels right of the beam. The sprite moves on the
    // current line if that point is left of both positions. At cycle 30 it is 144: a move from 200
    // to 100 has missed the new place and not reached the old, so the sprite is hidden for this
    // line. If the old place is passed, it has been drawn and this line stays as it is.
    const int b = beam + 8;
    const int x0 = s.x;
    if (x < x0) {
        if (b <= x) {
            s.x = x;
        } else if (b < x0) {
            s.x = sprite_offscreen_x;
        }
    } else if (b < x0) {
        s.x = x;
    }
    // Queued in each case, so the next line has the new position even where this one was left
    // alone or hid the sprite.
    set_next_line(&s.x, x);
}

// --- Registers ---------------------------------------------------------

void vicii_store(WORD addr, BYTE value)
{
    // The registers repeat every 64 bytes.
    const int r = addr & 0x3f;
    catch_up_for_store();
    // The beam position of the store, once the lines before it are drawn.
    if (maincpu_clk >= vicii.draw_clk) {
        vicii_raster_draw_alarm_handler(maincpu_clk - vicii.draw_clk);
    }
    // Read after both catch-ups, because the handlers may have shifted the clock.
    const clk_t clk = maincpu_clk;
    const int cycle = vicii_cycle_of(clk);
    const int v = value;
    raster_t &ra = ras();

    switch (r) {
    case 0x00: case 0x02: case 0x04: case 0x06:
    case 0x08: case 0x0a: case 0x0c: case 0x0e:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            vicii_set_sprite_x(r >> 1, sprite_x_register(r >> 1), beam_x(cycle));
        }
        break;
    case 0x01: case 0x03: case 0x05: case 0x07:
    case 0x09: case 0x0b: case 0x0d: case 0x0f:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            // The position is set at once. DMA is looked at again only if the new value equals the
            // low eight bits of the current line, as the sprite could then start right here.
            sprite(r >> 1).y = v;
            if (v == (vicii_line_of(clk) & 0xff)) {
                vicii_fetch_recheck_sprite_dma(cycle, clk);
            }
        }
        break;
    case 0x10:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            // A write may alter the ninth bit of several sprites, so all positions are applied
            // again from their registers.
            for (int n = 0; n < VICII_NUM_SPRITES; n++) {
                vicii_set_sprite_x(n, sprite_x_register(n), beam_x(cycle));
            }
        }
        break;
    case 0x11:
        store_d011(v, clk, cycle);
        break;
    case 0x12:
        store_d012(v, clk);
        break;
    case 0x15:
        if (vicii.regs[r] != v) {
            // Only newly enabled sprites need work here. Whether all sprites were off must be
            // found before the mask changes: in that case the sprite check has to be scheduled
            // before DMA is rechecked.
            const int enabled = v & ~vicii.regs[r];
            const bool none = ra.sprite_status->visible_msk == 0 && ra.sprite_status->dma_msk == 0;
            vicii.regs[r] = v;
            ra.sprite_status->visible_msk = value;
            if (enabled != 0) {
                if (none) {
                    vicii_fetch_schedule_sprite_check(vicii_line_of(clk), cycle, clk);
                }
                vicii_fetch_recheck_sprite_dma(cycle, clk);
            }
        }
        break;
    case 0x16:
        store_d016(v, cycle);
        break;
    case 0x17:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            vicii_sprites_set_y_expansion(v, cycle);
        }
        break;
    case 0x18:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            // The pointers are computed from regs, so the register is updated first.
            vicii_update_memory_pointers(cycle);
        }
        break;
    case 0x19:
        store_d019(v, clk);
        break;
    case 0x1a:
        store_d01a(v, clk);
        break;
    case 0x1b:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            set_sprite_flags(&raster_sprite_t::in_background, v, cycle);
        }
        break;
    case 0x1c:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            set_sprite_flags(&raster_sprite_t::multicolor, v, cycle);
        }
        break;
    case 0x1d:
        if (vicii.regs[r] != v) {
            vicii.regs[r] = v;
            for (int n = 0; n < VICII_NUM_SPRITES; n++) {
                // Set at once for all sprites, without regard to the beam, unlike the two flags
                // above.
                sprite(n).x_expanded = (v >> n) & 1;
            }
        }
        break;
    case 0x20:
        if (store_nibble(r, v)) {
            set_pixel_positioned(&ra.border_color, vicii.regs[r], cycle, true);
        }
        break;
    case 0x21:
        if (store_nibble(r, v)) {
            // While the mode keeps the scroll strip black, the strip must not take the new
            // background colour; leaving such a mode picks it up from the register.
            if (!vicii.force_black_overscan_background_color) {
                set_pixel_positioned(&ra.xsmooth_color, vicii.regs[r], cycle, false);
            }
            set_pixel_positioned(&ra.background_color, vicii.regs[r], cycle, false);
        }
        break;
    case 0x22: case 0x23: case 0x24:
        if (store_nibble(r, v)) {
            set_column_positioned(&vicii.ext_background_color[r - 0x22], vicii.regs[r], cycle);
        }
        break;
    case 0x25: case 0x26:
        if (store_nibble(r, v)) {
            int *color = r == 0x25 ? &ra.sprite_status->mc_sprite_color_1
                                   : &ra.sprite_status->mc_sprite_color_2;
            // These colours are shared by all sprites, so no single position decides; the first
            // half of the line, up to cycle 31 on PAL, counts as early enough.
            set_at_once_or_next_line(color, vicii.regs[r],
                                     cycle <= vicii.cycles_per_line / 2 || frame_skipped());
        }
        break;
    case 0x27: case 0x28: case 0x29: case 0x2a:
    case 0x2b: case 0x2c: case 0x2d: case 0x2e:
        if (store_nibble(r, v)) {
            raster_sprite_t &s = sprite(r - 0x27);
            // Same rule as for the sprite flags: a sprite the beam has passed keeps its colour on
            // this line.
            set_at_once_or_next_line(&s.color, vicii.regs[r],
                                     s.x >= beam_x(cycle) || frame_skipped());
        }
        break;
    case 0x2f:
        if (vicii.extended_enable) {
            // Only the low three bits are stored; the others read as 1. With the register disabled
            // the store has no effect.
            vicii.regs[r] = v | 0xf8;
            cia1_set_extended_rows_mask(value);
        }
        break;
    default:  // $13, $14, $1E, $1F, $30-$3F
        break;
    }
}

BYTE vicii_read(WORD addr)
{
    const int r = addr & 0x3f;
    // Lines that are due must be drawn first, since drawing them may find collisions this read
    // should return.
    vicii_catch_up(0);
    switch (r) {
    case 0x1e: {
        // Reading clears the register; the interrupt latch keeps its bit
        // until it is acknowledged through $D019, as on the chip.
        const BYTE value = vicii.check_ss_coll ? vicii.ss_collision_latch : 0;
        // Cleared even when the check is switched off and 0 is returned.
        vicii.ss_collision_latch = 0;
        return value;
    }
    case 0x1f: {
        const BYTE value = vicii.check_sb_coll ? vicii.sb_collision_latch : 0;
        vicii.sb_collision_latch = 0;
        return value;
    }
    case 0x2f:
        return static_cast<BYTE>(vicii.extended_enable ? vicii.regs[r] : 0xff);
    default:
        return vicii_peek(addr);
    }
}

BYTE vicii_peek(WORD addr)
{
    // Returns what a read would show but changes nothing: no alarms are run and the collision
    // registers are not cleared. vicii_read relies on it for the registers without side effects.
    const int r = addr & 0x3f;
    const int line = vicii_raster_line_of(maincpu_clk);
    switch (r) {
    case 0x11:
        return static_cast<BYTE>((vicii.regs[r] & 0x7f) | ((line & 0x100) >> 1));
    case 0x12:
        return static_cast<BYTE>(line & 0xff);
    case 0x13:
        return static_cast<BYTE>(vicii.light_pen_x);
    case 0x14:
        return static_cast<BYTE>(vicii.light_pen_y);
    case 0x16:
        // Here and below, bits the chip does not implement read as 1.
        return static_cast<BYTE>(vicii.regs[r] | 0xc0);
    case 0x18:
        return static_cast<BYTE>(vicii.regs[r] | 0x01);
    case 0x19: {
        int value = vicii.irq_status | 0x70;
        // The raster bit shows for as long as the beam is on the compare line, if the source is
        // enabled, whether or not the latch is set.
        if ((vicii.regs[0x1a] & 0x01) && line == vicii.raster_irq_line) {
            value |= 0x01;
        }
        return static_cast<BYTE>(value);
    }
    case 0x1a:
        return static_cast<BYTE>(vicii.regs[r] | 0xf0);
    case 0x1e:
        return vicii.ss_collision_latch;
    case 0x1f:
        return vicii.sb_collision_latch;
    case 0x2f:
        return static_cast<BYTE>(vicii.extended_enable ? (vicii.regs[r] | 0xf8) : 0xff);
    default:
        if (r >= 0x20 && r <= 0x2e) {
            return static_cast<BYTE>(vicii.regs[r] | 0xf0);
        }
        if (r >= 0x30) {
            return 0xff;
        }
        return static_cast<BYTE>(vicii.regs[r]);
    }
}

void vicii_colorram_store(WORD addr, BYTE value)
{
    vicii.color_ram[addr & 0x3ff] = value & 0x0f;
}

// The upper nibble of a colour RAM read is whatever floats on the bus: a
// cheap pseudo-random byte (the C library's generator takes a lock per call).
static BYTE open_bus_byte()
{
    // The state must not start at 0, because shifts and exclusive ors would keep it there for
    // good.
    static uint32_t state = 0x2545f491u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<BYTE>(state >> 24);
}

BYTE vicii_colorram_read(WORD addr)
{
    return static_cast<BYTE>((open_bus_byte() & 0xf0) | vicii.color_ram[addr & 0x3ff]);
}

void vicii_ram_store(WORD addr, BYTE value)
{
    // The due lines are worked off with the old byte in place, then the byte is stored. The other
    // way round, lines above the beam would show it too soon.
    ram_store_catch_up(addr, value);
    mem_ram[addr] = value;
}

void vicii_ram_store_39ff(WORD addr, BYTE value)
{
    ram_store_catch_up(addr, value);
    mem_ram[addr] = value;
    // idle_data is a copy, so it has to follow the store when this address supplies it.
    if (vicii.idle_data_location == 2 && (addr & 0x3fff) == 0x39ff) {
        idle_byte_stored(value);
    }
}

void vicii_ram_store_3fff(WORD addr, BYTE value)
{
    ram_store_catch_up(addr, value);
    mem_ram[addr] = value;
    if (vicii.idle_data_location == 1 && (addr & 0x3fff) == 0x3fff) {
        idle_byte_stored(value);
    }
}

// --- Bank, RAM base, light pen -----------------------------------------

void vicii_set_vbank(int bank)
{
    catch_up_for_store();
    // As in vicii_store, a line that ended within the store's delay is drawn with the old bank
    // first.
    if (maincpu_clk >= vicii.draw_clk) {
        vicii_raster_draw_alarm_handler(maincpu_clk - vicii.draw_clk);
    }
    // Each of the four banks is 16 KB. Bank and pointer must both be set before the memory
    // pointers are worked out from them.
    vicii.vbank = (bank & 3) * 0x4000;
    vicii.vbank_ptr = vicii.ram_base + vicii.vbank;
    vicii_update_memory_pointers(vicii_cycle_of(maincpu_clk));
}

void vicii_set_ram_base(BYTE *base)
{
    catch_up_for_store();
    vicii.ram_base = base;
    vicii.vbank_ptr = base + vicii.vbank;
    vicii_update_memory_pointers(vicii_cycle_of(maincpu_clk));
}

void vicii_memory_config_changed()
{
    // The memory configuration can change before the chip is set up; there are no pointers to
    // update then.
    if (vicii.initialized) {
        vicii_update_memory_pointers(vicii_cycle_of(maincpu_clk));
    }
}

void vicii_trigger_light_pen(clk_t clk)
{
    if (vicii.light_pen_triggered) {
        return;
    }
    vicii.light_pen_triggered = 1;
    int x = beam_x(vicii_cycle_of(clk));
    // The start of a line has negative beam positions, which count as the far right. On PAL, cycle
    // 5 gives -64, then 440, and the register reads 440 / 2 + 2 = 222.
    if (x < 0) {
        x += vicii.sprite_wrap_x;
    }
    vicii.light_pen_x = x / 2 + 2;
    vicii.light_pen_y = vicii_line_of(clk);
    vicii.irq_status |= 0x08;
    if (vicii.regs[0x1a] & 0x08) {
        vicii_irq_raise(maincpu_clk);
    }
}

void vicii_set_extended_register(int flag) { vicii.extended_enable = flag; }

void vicii_set_raster_enabled(int flag) { raster_set_enabled(&ras(), flag); }

// --- Life cycle --------------------------------------------------------

void vicii_set_vsync_function(vicii_vsync_func_t function)
{
    // Null brings back the default function.
    vsync_function = function != nullptr ? function : default_vsync;
}

int vicii_load_palette(const char *name)
{
    // The palette is freed here on each failure and left to the raster on success. The raster is
    // given it only after the file has loaded, so a file that fails to load leaves the current
    // palette in use.
    palette_t *palette = palette_create(16, color_names);
    if (palette == nullptr) {
        return -1;
    }
    // Without a picture no file is read, so a missing palette cannot stop these modes from
    // starting.
    if (!console_mode && !sidplayer_mode) {
        if (name == nullptr || palette_load(name, palette) < 0) {
            log_error(vicii.log, "Cannot load palette file `%s'.", name != nullptr ? name : "");
            palette_free(palette);
            return -1;
        }
    }
    if (raster_set_palette(&ras(), palette) < 0) {
        palette_free(palette);
        return -1;
    }
    return 0;
}

void vicii_resize_canvas(int width, int height)
{
    raster_resize_viewport(&ras(), width, height);
    raster_force_repaint(&ras());
}

int vicii_init_raster()
{
    raster_t &r = ras();
    // Allocates what the calls below work on, such as the mode table and sprite status. The
    // geometry also needs the timing set beforehand, as vicii_init does.
    if (raster_init(&r, VICII_NUM_VMODES, VICII_NUM_SPRITES) < 0) {
        return -1;
    }
    raster_modes_set_idle_mode(r.modes, VICII_IDLE_MODE);
    raster_set_resize_callback(&r, vicii_resize_canvas);
    raster_enable_cache(&r, vicii.vcache_enabled);
    raster_set_doublescan(&r, 0);
    raster_set_enabled(&r, 1);
    set_geometry();
    canvas_apply_vga_mode();
    if (vicii_load_palette(vicii.palette_file_name) < 0) {
        log_error(vicii.log, "Cannot load palette.");
        return -1;
    }
    raster_set_title(&r, "ZEKO: C64 emulator");
    // Console and music-player modes have no canvas to show, so a failure here is fatal in the
    // other modes only.
    if (raster_realize(&r) < 0 && !console_mode && !sidplayer_mode) {
        return -1;
    }
    set_row_window(true);
    r.display_xstart = xstart_40;
    r.display_xstop = xstop_40;
    return 0;
}

raster_t *vicii_init()
{
    if (vicii.log == LOG_ERR) {
        vicii.log = log_open("VIC-II");
    }
    // The alarms must be initialized before vicii_reset, which schedules them.
    alarm_init(&vicii.raster_fetch_alarm, &maincpu_alarm_context, "VicIIRasterFetch",
               vicii_raster_fetch_alarm_handler, nullptr);
    alarm_init(&vicii.raster_draw_alarm, &maincpu_alarm_context, "VicIIRasterDraw",
               vicii_raster_draw_alarm_handler, nullptr);
    alarm_init(&vicii.raster_irq_alarm, &maincpu_alarm_context, "VicIIRasterIrq",
               vicii_raster_irq_alarm_handler, nullptr);
    set_timing();
    if (vicii_init_raster() < 0) {
        return nullptr;
    }
    vicii_reset();
    apply_registers();
    register_modes();
    // Set once the raster is complete: from here on the setting functions load palettes and switch
    // the cache themselves instead of only storing the value.
    vicii.initialized = 1;
    clk_guard_add_callback(&maincpu_clk_guard, vicii_clk_overflow_callback, nullptr);

    // Memory accesses reach the chip from here on, so its state and renderers have to be ready by
    // now.
    mem_set_io_chip(MEM_IO_VICII, vicii_read, vicii_store, vicii_peek);
    mem_set_io_chip(MEM_IO_COLORRAM, vicii_colorram_read, vicii_colorram_store, nullptr);
    mem_vicii_hooks = {vicii_ram_store, vicii_ram_store_39ff, vicii_ram_store_3fff,
                       vicii_set_vbank};
    cia1_hooks.vicii_catch_up = vicii_catch_up;
    cia1_hooks.vicii_trigger_light_pen = vicii_trigger_light_pen;
    cia2_hooks.vicii_catch_up = vicii_catch_up;
    return &vicii.raster;
}

void vicii_reset()
{
    // Must precede vicii_change_timing, which takes the compare line and the rest of the raster
    // state from the registers.
    std::fill(std::begin(vicii.regs), std::end(vicii.regs), 0);
    vicii.irq_status = 0;
    vicii.raster_irq_line = 0;
    vicii.ram_base = mem_ram;
    vicii.ss_collision_latch = 0;
    vicii.sb_collision_latch = 0;
    vicii.fetch_idx = VICII_FETCH_MATRIX;
    vicii.idle_state = 0;
    vicii.force_display_state = 0;
    vicii.memory_fetch_done = 0;
    vicii.memptr_row = 0;
    vicii.mem_counter = 0;
    vicii.mem_counter_inc = 0;
    vicii.bad_line = 0;
    vicii.ycounter_reset_checked = 0;
    vicii.allow_bad_lines = 0;
    vicii.light_pen_triggered = 0;
    vicii.light_pen_x = 0;
    vicii.light_pen_y = 0;
    vicii.vbank = 0;
    vicii.vbank_ptr = mem_ram;
    vicii.idle_data = 0;
    vicii.idle_data_location = 0;
    vicii.extended_enable = 0;
    vicii.last_emulate_line_clk = 0;
    vicii_change_timing();
    ras().blank = 1;
    // The 24-row window agrees with $D011 being 0, where bit 3 is clear.
    set_row_window(false);
}

void vicii_change_timing()
{
    raster_t &r = ras();
    // Everything here assumes the clock starts again from 0. The standard comes first, since the
    // geometry and the alarm times follow from it, and the registers are applied last, since
    // resetting the raster discards what they set.
    set_timing();
    raster_reset(&r);
    set_geometry();
    canvas_apply_vga_mode();

    vicii.last_emulate_line_clk = 0;
    vicii.draw_clk = static_cast<clk_t>(vicii.draw_cycle);
    alarm_set(&vicii.raster_draw_alarm, vicii.draw_clk);
    vicii.fetch_clk = fetch_cycle;
    vicii.fetch_idx = VICII_FETCH_MATRIX;
    alarm_set(&vicii.raster_fetch_alarm, vicii.fetch_clk);
    vicii.sprite_fetch_idx = 0;
    vicii.sprite_fetch_msk = 0;
    // No sprite fetch is pending after the change; sprites that are enabled have to be scheduled
    // anew.
    vicii.sprite_fetch_clk = CLOCK_NEVER;
    // The compare line the registers hold (0 after a power-up), compared
    // first in the frame that starts at clock 0.
    const int line = ((vicii.regs[0x11] & 0x80) << 1) | vicii.regs[0x12];
    vicii.raster_irq_line = line;
    if (line < vicii.screen_height) {
        vicii.raster_irq_clk =
            static_cast<clk_t>(line * vicii.cycles_per_line + (line == 0 ? 1 : 0));
        alarm_set(&vicii.raster_irq_alarm, vicii.raster_irq_clk);
    } else {
        vicii.raster_irq_clk = CLOCK_NEVER;
        alarm_unset(&vicii.raster_irq_alarm);
    }
    vicii.force_display_state = 0;
    vicii.light_pen_triggered = 0;
    vicii.light_pen_x = 0;
    vicii.light_pen_y = 0;
    // No source may interrupt until the program enables it again.
    vicii.regs[0x1a] = 0;
    // The raster reset cleared what the registers still hold (the chip has
    // no reset line): scroll, display enable, mode, windows, colours.
    apply_registers();
}

void vicii_clear_registers()
{
    for (int r = 0; r < 0x40; r++) {
        // Goes through the normal store so that side effects such as rescheduling happen too. The
        // read-only registers ignore it, and $D019 keeps its latches, as a 0 acknowledges nothing.
        vicii_store(static_cast<WORD>(r), 0);
    }
}

void vicii_unschedule_alarms()
{
    alarm_unset(&vicii.raster_fetch_alarm);
    alarm_unset(&vicii.raster_draw_alarm);
    alarm_unset(&vicii.raster_irq_alarm);
    // Unsetting the alarms is not enough: the catch-up loops compare these clocks directly and
    // would still run the handlers.
    vicii.fetch_clk = CLOCK_NEVER;
    vicii.draw_clk = CLOCK_NEVER;
    vicii.raster_irq_clk = CLOCK_NEVER;
}

void vicii_clk_overflow_callback(clk_t amount, void *)
{
    // Moves the chip's own clocks back by as much as the processor clock. CLOCK_NEVER is a marker
    // and must stay as it is; a clock smaller than the amount stops at 0 instead of wrapping.
    for (clk_t *clk : {&vicii.raster_irq_clk, &vicii.last_emulate_line_clk, &vicii.draw_clk,
                       &vicii.fetch_clk, &vicii.sprite_fetch_clk}) {
        if (*clk != CLOCK_NEVER) {
            *clk = *clk >= amount ? *clk - amount : 0;
        }
    }
}


canvas_t *vicii_get_canvas() { return ras().canvas; }

int vicii_screenshot(screenshot_t *screenshot) { return raster_get_screenshot(&ras(), screenshot); }

void vicii_apply_registers() { apply_registers(); }

void vicii_shutdown() { raster_free(&ras()); }

int vicii_resources_init() { return resources_register(resources); }

int vicii_cmdline_options_init() { return cmdline_register_options(cmdline_options); }

void vicii_reset_for_tests()
{
    for (alarm_t *alarm :
         {&vicii.raster_fetch_alarm, &vicii.raster_draw_alarm, &vicii.raster_irq_alarm}) {
        // A null context means the alarm was not initialized, so there is nothing to take out.
        if (alarm->context != nullptr) {
            alarm_destroy(alarm);
        }
    }
    if (vicii.raster.modes != nullptr || vicii.raster.frame_buffer != nullptr) {
        raster_free(&vicii.raster);
    }
    if (vicii.log != LOG_ERR) {
        log_close(vicii.log);
    }
    // The name is freed before the whole state is overwritten, which would lose the pointer.
    free(vicii.palette_file_name);
    vicii = initial_state();
    vicii_ultimax_romh_bank = nullptr;
    vsync_function = default_vsync;
}
