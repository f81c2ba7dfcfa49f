// The VIC-II (MOS 6569/6567), emulated raster line by raster line.
//
// The picture of a line is drawn at the line's end by the raster engine;
// what changes the machine's timing runs at its exact cycle through three
// alarms on the main processor's alarm context: "VicIIRasterFetch" (memory
// fetches), "VicIIRasterDraw" (end of every line and frame) and
// "VicIIRasterIrq" (raster compare). Register writes in the middle of a line
// are queued in the raster's change lists at the position the beam has
// reached.
//
// Every access that can observe or change the picture first calls
// vicii_catch_up, so the due fetch and draw alarms run before it. Such a
// catch-up may end a frame, and the end of a frame may shift every clock
// back (clock guard): callers must not keep clock values across it.
#pragma once

#include <cstdint>

#include "core/alarm.h"
#include "core/log.h"
#include "core/types.h"
#include "video/raster.h"

inline constexpr int VICII_NUM_VMODES = 9;  // 8 register modes and the idle mode
inline constexpr int VICII_IDLE_MODE = 8;
inline constexpr int VICII_NUM_SPRITES = 8;
inline constexpr int VICII_TEXT_COLUMNS = 40;
inline constexpr int VICII_FETCH_CYCLE = 11;  // the row fetch's cycle of a line
inline constexpr unsigned int VICII_INT_SOURCE = 7;  // IRQ source of the main processor

// Video modes: ECM x 4 + BMM x 2 + MCM.
enum vicii_video_mode_t {
    VICII_NORMAL_TEXT_MODE = 0,
    VICII_MULTICOLOR_TEXT_MODE = 1,
    VICII_HIRES_BITMAP_MODE = 2,
    VICII_MULTICOLOR_BITMAP_MODE = 3,
    VICII_EXTENDED_TEXT_MODE = 4,
    VICII_ILLEGAL_TEXT_MODE = 5,
    VICII_ILLEGAL_BITMAP_MODE_1 = 6,
    VICII_ILLEGAL_BITMAP_MODE_2 = 7,
};

// Kinds of visit of the fetch alarm.
enum vicii_fetch_idx_t {
    VICII_FETCH_MATRIX = 0,
    VICII_CHECK_SPRITE_DMA = 1,
    VICII_FETCH_SPRITE = 2,
};

struct vicii_t {
    raster_t raster;

    int regs[64];  // low 8 bits used
    // Bit 0 raster, 1 sprite-background, 2 sprite-sprite, 3 light pen, 7 any
    // latched source enabled.
    int irq_status;
    int raster_irq_line;  // 0-511

    BYTE color_ram[0x400];  // low 4 bits used

    BYTE *ram_base;     // the 64 KB the chip reads
    BYTE *chargen_ptr;  // character generator, 2048 bytes readable
    BYTE *bitmap_ptr;   // 8 KB bitmap

    BYTE vbuf[40];  // video-matrix bytes of the character row
    BYTE cbuf[40];  // colour nibbles of the character row

    int allow_bad_lines;
    BYTE ss_collision_latch;
    BYTE sb_collision_latch;
    int ext_background_color[3];  // $D022-$D024

    int idle_state;
    int force_display_state;
    int memory_fetch_done;  // 0 nothing yet, 1 bad-line condition tested, 2 row fetched
    int memptr_row;         // video counter at the start of the character row
    int mem_counter;        // video counter, 10 bits
    int mem_counter_inc;
    int bad_line;
    int ycounter_reset_checked;
    int force_black_overscan_background_color;

    int light_pen_triggered;
    int light_pen_x;
    int light_pen_y;

    int vbank;        // bank x $4000
    BYTE *vbank_ptr;  // ram_base + vbank

    int idle_data;           // byte shown in idle state
    int idle_data_location;  // 0 none, 1 bank + $3FFF, 2 bank + $39FF

    int extended_enable;  // $D02F exists

    log_t log;

    alarm_t raster_fetch_alarm;
    alarm_t raster_draw_alarm;
    alarm_t raster_irq_alarm;

    int fetch_idx;  // vicii_fetch_idx_t
    int sprite_fetch_idx;
    int sprite_fetch_msk;
    clk_t fetch_clk;
    clk_t draw_clk;
    clk_t raster_irq_clk;
    clk_t last_emulate_line_clk;  // start of the current line
    clk_t sprite_fetch_clk;

    // Timing of the video standard.
    int screen_height;  // lines per frame
    int cycles_per_line;
    clk_t cycles_per_frame;
    int first_displayed_line;
    int last_displayed_line;
    int row25_start_line, row25_stop_line;
    int row24_start_line, row24_stop_line;
    int screen_borderwidth;
    int first_dma_line, last_dma_line;
    int draw_cycle;
    int sprite_fetch_cycle;
    int sprite_wrap_x;

    // What was last applied or queued, for the "only when it changes" tests.
    int video_mode;
    int last_vbank;
    BYTE *last_chargen_ptr;
    BYTE *last_bitmap_ptr;

    // Settings.
    int check_ss_coll;
    int check_sb_coll;
    char *palette_file_name;
    int vcache_enabled;

    int initialized;
};

extern vicii_t vicii;

// The end-of-frame call into frame pacing: the argument is 1 when the frame
// that ended was skipped, the result 1 when the next one is to be skipped.
// The default runs the machine's per-frame hook, ends the program (exit 0)
// once an orderly exit was asked for, and skips nothing. Null restores it.
using vicii_vsync_func_t = int (*)(int been_skipped);
void vicii_set_vsync_function(vicii_vsync_func_t function);

// The current ROMH bank (8 KB) of an ultimax cartridge, or null; the
// character generator and sprite fetches read its upper 4 KB. Set by the
// cartridge code.
extern const BYTE *(*vicii_ultimax_romh_bank)();

// Life cycle.
raster_t *vicii_init();
int vicii_init_raster();
void vicii_reset();
void vicii_change_timing();
void vicii_clear_registers();
void vicii_unschedule_alarms();
void vicii_shutdown();
void vicii_set_extended_register(int flag);
void vicii_set_raster_enabled(int flag);
canvas_t *vicii_get_canvas();
struct screenshot_t;
int vicii_screenshot(screenshot_t *screenshot);
void vicii_resize_canvas(int width, int height);
int vicii_load_palette(const char *name);
void vicii_clk_overflow_callback(clk_t amount, void *data);

int vicii_resources_init();
int vicii_cmdline_options_init();

// Accessors of the memory map.
void vicii_store(WORD addr, BYTE value);
BYTE vicii_read(WORD addr);
BYTE vicii_peek(WORD addr);
void vicii_colorram_store(WORD addr, BYTE value);
BYTE vicii_colorram_read(WORD addr);
void vicii_ram_store(WORD addr, BYTE value);
void vicii_ram_store_39ff(WORD addr, BYTE value);
void vicii_ram_store_3fff(WORD addr, BYTE value);

// Runs the due fetch and draw alarms; sub > 0 lowers the clock by sub for
// the duration (the access precedes the clock by that many cycles). Cycles
// stolen by bad lines and sprite DMA advance maincpu_clk here, so the
// access that waited for them sees them.
void vicii_catch_up(int sub);

void vicii_set_vbank(int bank);
void vicii_set_ram_base(BYTE *base);
void vicii_memory_config_changed();
void vicii_trigger_light_pen(clk_t clk);

// State changes shared with the fetch, sprite and snapshot code.
void vicii_set_raster_irq_line(int line);
void vicii_update_memory_pointers(int cycle);
void vicii_update_video_mode(int cycle);
// Everything the raster and the renderers take from the registers, set at
// once: scroll, blanking, colours, video mode, border windows, sprites,
// memory pointers (a restored snapshot).
void vicii_apply_registers();
// value: the 9-bit X register; beam: cycle x 8 - 104.
void vicii_set_sprite_x(int n, int value, int beam);
void vicii_irq_raise(clk_t clk);
void vicii_irq_release();

// Alarm callbacks (the fetch code runs the draw alarm itself when its stolen
// cycles make it due). The data is unused: there is one VIC-II.
void vicii_raster_fetch_alarm_handler(clk_t offset, void *data = nullptr);
void vicii_raster_draw_alarm_handler(clk_t offset, void *data = nullptr);
void vicii_raster_irq_alarm_handler(clk_t offset, void *data = nullptr);

// Beam position of a clock value.
inline int vicii_cycle_of(clk_t clk)
{
    return static_cast<int>(clk % static_cast<clk_t>(vicii.cycles_per_line));
}
inline int vicii_line_of(clk_t clk)
{
    return static_cast<int>((clk / static_cast<clk_t>(vicii.cycles_per_line)) %
                            static_cast<clk_t>(vicii.screen_height));
}
// The raster counter as the registers show it: cycle 0 of line 0 still
// counts as the last line of the previous frame.
inline int vicii_raster_line_of(clk_t clk)
{
    const int line = vicii_line_of(clk);
    if (line == 0 && vicii_cycle_of(clk) == 0) {
        return vicii.screen_height - 1;
    }
    return line;
}
