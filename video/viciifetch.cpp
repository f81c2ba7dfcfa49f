// The VIC-II's memory fetch and cycle stealing: the fetch alarm that visits
// the row fetch of a bad line, the sprite-DMA check and the sprite data
// fetches, the cycles they take from the processor, and bad lines that
// begin or end through a $D011 store in the middle of a line.
#include "video/viciifetch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/interrupt.h"
#include "video/raster.h"
#include "video/vicii.h"
#include "video/viciisprites.h"

namespace {

constexpr int text_columns = VICII_TEXT_COLUMNS;
constexpr int fetch_cycle = VICII_FETCH_CYCLE;

raster_t &ras() { return vicii.raster; }

bool frame_skipped() { return vicii.raster.skip_frame != 0; }

bool ultimax() { return cartridge_game_line && !cartridge_exrom_line; }

constexpr int bad_line_cycles = 43;  // 40 characters and 3 cycles to take the bus
constexpr int late_row_end_cycle = 54;

// Sprite DMA blocks for each mask of sprites with DMA: the sprites, in
// ascending order, form groups in which each next sprite is at most 2 above
// the last one; a group from sprite f to sprite l is fetched 2f cycles after
// the sprite fetch cycle and steals 2(l - f) + 5 cycles.
struct sprite_dma_event_t {
    int offset;  // -1 ends the list
    int cycles;
    int first, last;
};
using sprite_dma_events_t = std::array<sprite_dma_event_t, 4>;

constexpr std::array<sprite_dma_events_t, 256> sprite_dma_table = [] {
    std::array<sprite_dma_events_t, 256> table{};
    for (int mask = 0; mask < 256; mask++) {
        int count = 0;
        int first = -1, last = -1;
        for (int n = 0; n <= VICII_NUM_SPRITES; n++) {
            const bool in_mask = n < VICII_NUM_SPRITES && (mask & (1 << n));
            if (in_mask && first >= 0 && n - last <= 2) {
                last = n;
                continue;
            }
            if ((in_mask || n == VICII_NUM_SPRITES) && first >= 0) {
                table[mask][count++] = {2 * first, 2 * (last - first) + 5, first, last};
                first = -1;
            }
            if (in_mask) {
                first = last = n;
            }
        }
        table[mask][count] = {-1, 0, 0, 0};
    }
    return table;
}();

// The last cycles of the instruction in progress in which the processor
// writes. It is not stopped there, so a fetch that falls into them steals
// those cycles less.
struct write_window_t {
    clk_t start = 0, end = 0;
    bool open = false;
};

write_window_t write_window(clk_t lateness)
{
    write_window_t w;
    if (lateness == 0) {
        return w;
    }
    const int opcode = static_cast<int>(maincpu_opcode_info & 0xff);
    clk_t from = 0, to = 1;
    if (opcode == 0x00) {  // BRK, and the entry of an interrupt
        from = 5;
        to = 3;
    } else if (opcode == 0x20) {  // JSR
        from = 3;
        to = 2;
    } else {
        from = static_cast<clk_t>(std::max(maincpu_opcode_write_cycles[opcode], 0));
    }
    if (from == 0 || maincpu_clk < from) {
        return w;
    }
    w.start = maincpu_clk - from;
    w.end = maincpu_clk - to;
    w.open = true;
    return w;
}

// The cycles of the fetch at fetch_clk, less those already passed in the
// processor's writes.
void steal_cycles(int cycles, write_window_t &w)
{
    clk_t overlap = 0;
    if (w.open && vicii.fetch_clk >= w.start && vicii.fetch_clk <= w.end) {
        overlap = w.end - vicii.fetch_clk + 1;
    }
    const clk_t wanted = static_cast<clk_t>(cycles);
    if (wanted <= overlap) {
        return;
    }
    const clk_t n = wanted - overlap;
    interrupt_steal_cycles(&maincpu_int_status, vicii.fetch_clk, n, maincpu_clk);
    if (overlap == 0) {
        // The writes come after the stall.
        w.start += n;
        w.end += n;
    }
}

inline clk_t line_start_of(clk_t clk) { return clk - static_cast<clk_t>(vicii_cycle_of(clk)); }

inline clk_t cycles_per_line() { return static_cast<clk_t>(vicii.cycles_per_line); }

bool sprites_active()
{
    const raster_sprite_status_t *st = ras().sprite_status;
    return st != nullptr && (st->visible_msk != 0 || st->dma_msk != 0);
}

const BYTE *video_matrix() { return vicii.vbank_ptr + (vicii.regs[0x18] & 0xf0) * 64; }

// Columns [from, to) of the row from the video counter on.
void fetch_columns(int from, int to)
{
    const BYTE *matrix = video_matrix();
    for (int k = from; k < to; k++) {
        const int offset = (vicii.mem_counter + k) & 0x3ff;
        vicii.vbuf[k] = matrix[offset];
        vicii.cbuf[k] = vicii.color_ram[offset] & 0x0f;
    }
}

// Row fetch at cycle 11 of a line.
void fetch_row(write_window_t &w)
{
    raster_t &r = ras();
    const int line = vicii_line_of(vicii.fetch_clk);
    const clk_t start = line_start_of(vicii.fetch_clk);
    if (!vicii.memory_fetch_done) {
        vicii.memory_fetch_done = 1;
        vicii.mem_counter = vicii.memptr_row;
        if ((line & 7) == r.ysmooth && vicii.allow_bad_lines && line >= vicii.first_dma_line &&
            line <= vicii.last_dma_line) {
            fetch_columns(0, text_columns);
            r.draw_idle_state = 0;
            r.ycounter = 0;
            vicii.idle_state = 0;
            vicii.idle_data_location = 0;
            vicii.ycounter_reset_checked = 1;
            vicii.memory_fetch_done = 2;
            steal_cycles(bad_line_cycles, w);
            vicii.bad_line = 1;
        }
    }
    if (sprites_active()) {
        vicii.fetch_idx = VICII_CHECK_SPRITE_DMA;
        vicii.fetch_clk = start + static_cast<clk_t>(vicii.sprite_fetch_cycle);
        return;
    }
    int lines_ahead;
    if (line >= vicii.first_dma_line && line < vicii.last_dma_line) {
        lines_ahead = 1;
    } else if (line < vicii.first_dma_line) {
        lines_ahead = vicii.first_dma_line - line;
    } else {
        lines_ahead = vicii.screen_height - line + vicii.first_dma_line;
    }
    vicii.fetch_idx = VICII_FETCH_MATRIX;
    vicii.fetch_clk = start + static_cast<clk_t>(lines_ahead) * cycles_per_line() + fetch_cycle;
}

// After the sprite fetches of a line: the next line's check outside the DMA
// lines, else its row fetch.
void schedule_after_sprites(int line, clk_t start)
{
    const clk_t next = start + cycles_per_line();
    if (line < vicii.first_dma_line - 1 || line > vicii.last_dma_line + 1) {
        vicii.fetch_idx = VICII_CHECK_SPRITE_DMA;
        vicii.fetch_clk = next + static_cast<clk_t>(vicii.sprite_fetch_cycle);
    } else {
        vicii.fetch_idx = VICII_FETCH_MATRIX;
        vicii.fetch_clk = next + fetch_cycle;
    }
}

// A second check on a line whose check has run (a store that triggers a
// sprite one cycle after the sprite fetch cycle): the sprites in DMA keep
// their row; only those triggered now start.
void start_triggered_sprites(int line)
{
    raster_sprite_status_t *st = ras().sprite_status;
    BYTE mask = st->new_dma_msk;
    for (int n = 0; n < st->num_sprites && n < VICII_NUM_SPRITES; n++) {
        const BYTE bit = static_cast<BYTE>(1 << n);
        raster_sprite_t &s = st->sprites[n];
        if (!s.dma_flag && (st->visible_msk & bit) && s.y == (line & 0xff)) {
            mask |= bit;
            s.dma_flag = 1;
            s.memptr = 0;
            s.exp_flag = s.y_expanded ? 0 : 1;
            s.memptr_inc = s.exp_flag ? 3 : 0;
        }
    }
    st->new_dma_msk = mask;
}

// Sprite-DMA check at the sprite fetch cycle of a line.
void check_sprite_dma()
{
    raster_sprite_status_t *st = ras().sprite_status;
    const int line = vicii_line_of(vicii.fetch_clk);
    const clk_t start = line_start_of(vicii.fetch_clk);
    const clk_t check_clk = start + static_cast<clk_t>(vicii.sprite_fetch_cycle);
    if (vicii.sprite_fetch_clk == check_clk) {
        start_triggered_sprites(line);
    } else {
        // The data fetched for this line becomes the data drawn.
        std::swap(st->sprite_data, st->new_sprite_data);
        if (st->visible_msk != 0 || st->dma_msk != 0) {
            vicii_sprites_update_dma(line);
        }
        vicii.sprite_fetch_clk = check_clk;
    }
    vicii.sprite_fetch_msk = st->new_dma_msk;
    const sprite_dma_event_t &first = sprite_dma_table[vicii.sprite_fetch_msk & 0xff][0];
    if (first.offset < 0) {
        schedule_after_sprites(line, start);
        return;
    }
    vicii.fetch_idx = VICII_FETCH_SPRITE;
    vicii.sprite_fetch_idx = 0;
    vicii.fetch_clk = vicii.sprite_fetch_clk + static_cast<clk_t>(first.offset);
}

// Pointers and three data bytes of the sprites of one block.
void fetch_sprite_data(const sprite_dma_event_t &event)
{
    raster_sprite_status_t *st = ras().sprite_status;
    const BYTE *pointers = video_matrix() + 0x3f8;
    const BYTE *romh = nullptr;
    if (ultimax() && vicii_ultimax_romh_bank != nullptr) {
        romh = vicii_ultimax_romh_bank();
    }
    for (int n = event.first; n <= event.last && n < st->num_sprites; n++) {
        const int pointer = pointers[n];
        // Bank addresses $3000-$3FFF of an ultimax cartridge are ROMH $1000-$1FFF.
        const BYTE *block = romh != nullptr && pointer >= 0xc0 ? romh + pointer * 64 - 0x2000
                                                               : vicii.vbank_ptr + pointer * 64;
        const int counter = st->sprites[n].memptr;
        for (int i = 0; i < 3; i++) {
            vicii_sprites_set_data_byte(&st->new_sprite_data[n], i, block[(counter + i) & 63]);
        }
    }
}

// One block of sprite fetches.
void fetch_sprites(write_window_t &w)
{
    const sprite_dma_events_t &events = sprite_dma_table[vicii.sprite_fetch_msk & 0xff];
    const int idx = vicii.sprite_fetch_idx;
    const int line = vicii_line_of(vicii.sprite_fetch_clk);
    const clk_t start = vicii.sprite_fetch_clk - static_cast<clk_t>(vicii.sprite_fetch_cycle);
    if (idx < 0 || idx >= static_cast<int>(events.size()) || events[idx].offset < 0) {
        schedule_after_sprites(line, start);
        return;
    }
    const sprite_dma_event_t &event = events[idx];
    if (!frame_skipped()) {
        fetch_sprite_data(event);
    }
    steal_cycles(event.cycles, w);
    vicii.sprite_fetch_idx = idx + 1;
    const sprite_dma_event_t &next = events[idx + 1];
    if (next.offset >= 0) {
        vicii.fetch_clk = vicii.sprite_fetch_clk + static_cast<clk_t>(next.offset);
    } else {
        schedule_after_sprites(line, start);
    }
}

// A line end the stolen cycles have reached goes before the next fetch.
void draw_if_due(write_window_t &w)
{
    while (maincpu_clk >= vicii.draw_clk && vicii.draw_clk < vicii.fetch_clk) {
        const clk_t before = maincpu_clk;
        vicii_raster_draw_alarm_handler(maincpu_clk - vicii.draw_clk);
        // The end of a frame may have shifted every clock back.
        const clk_t shift = before - maincpu_clk;
        if (w.open) {
            w.start -= shift;
            w.end -= shift;
        }
    }
}

void enter_display_state()
{
    vicii.idle_state = 0;
    ras().draw_idle_state = 0;
    vicii.idle_data_location = 0;
}

// A bad line that begins at cycle 11-54 of the line: the row is fetched now,
// with the first columns unfetched, and the processor waits until cycle 54.
void start_late_bad_line(int cycle, clk_t clk)
{
    raster_t &r = ras();
    vicii.bad_line = 1;
    if (cycle <= 13) {
        r.ycounter = 0;
    }
    vicii.ycounter_reset_checked = 1;
    const int remaining = late_row_end_cycle - cycle;
    int unfetched_from = 0, unfetched_to = 3, fetched_to = text_columns;
    int increment = text_columns;
    if (remaining > text_columns) {
        unfetched_to = cycle - fetch_cycle;
    } else if (vicii.idle_state) {
        fetched_to = remaining;
        increment = remaining;
    } else {
        // The last columns of the line hold at most what is left of them.
        unfetched_from = std::min(cycle - 14, text_columns - 1);
        unfetched_to = std::min(unfetched_from + 3, text_columns);
    }
    vicii.mem_counter = vicii.memptr_row;
    const BYTE color = vicii.ram_base[maincpu_pc & 0xffff] & 0x0f;
    for (int k = unfetched_from; k < unfetched_to; k++) {
        vicii.vbuf[k] = 0xff;
        vicii.cbuf[k] = color;
    }
    fetch_columns(unfetched_to, fetched_to);
    vicii.mem_counter_inc = increment;
    const clk_t resume = line_start_of(clk) + late_row_end_cycle;
    if (resume > maincpu_clk) {
        interrupt_steal_cycles(&maincpu_int_status, maincpu_clk, resume - maincpu_clk, maincpu_clk);
    }
    vicii.memory_fetch_done = 2;
    vicii.idle_state = 0;
    if (increment == text_columns) {
        r.draw_idle_state = 0;
        vicii.idle_data_location = 0;
    }
}

// A new vertical scroll at cycle c of line L that makes L a bad line or
// stops it being one.
}  // namespace

void vicii_fetch_store_vertical_scroll(int old_scroll, int new_scroll, int line, int cycle, clk_t clk)
{
    if (old_scroll == new_scroll || line < vicii.first_dma_line || line > vicii.last_dma_line) {
        return;
    }
    const bool was = vicii.allow_bad_lines && (line & 7) == old_scroll;
    const bool now = vicii.allow_bad_lines && (line & 7) == new_scroll;
    if (was && !now) {
        vicii.bad_line = 0;
        if (cycle > 0) {
            enter_display_state();
            if (cycle > 13 && !vicii.ycounter_reset_checked) {
                ras().ycounter = 0;
                vicii.ycounter_reset_checked = 1;
            }
        }
    } else if (now && !was) {
        if (cycle >= fetch_cycle && cycle <= late_row_end_cycle) {
            start_late_bad_line(cycle, clk);
        } else if (cycle <= 57) {
            vicii.bad_line = 1;
            if (vicii.idle_state) {
                vicii.mem_counter_inc = 0;
            }
            enter_display_state();
        } else {
            vicii.force_display_state = 1;
        }
    }
}

int vicii_fetch_sprite_event_index(int mask, int offset)
{
    const sprite_dma_events_t &events = sprite_dma_table[mask & 0xff];
    for (int i = 0; i < static_cast<int>(events.size()) && events[i].offset >= 0; i++) {
        if (events[i].offset == offset) {
            return i;
        }
    }
    return -1;
}

// A store one cycle after the sprite fetch cycle that triggers a sprite: the
// check runs now, so that the sprite's DMA starts on this line.
void vicii_fetch_recheck_sprite_dma(int cycle, clk_t clk)
{
    if (cycle != vicii.sprite_fetch_cycle + 1) {
        return;
    }
    vicii.fetch_idx = VICII_CHECK_SPRITE_DMA;
    vicii.fetch_clk = clk;
    alarm_set(&vicii.raster_fetch_alarm, clk);
}

// Sprites enabled while none was enabled or had DMA: the check at the sprite
// fetch cycle of this line (of the next one once it has passed), when it
// comes before the pending visit.
void vicii_fetch_schedule_sprite_check(int line, int cycle, clk_t clk)
{
    const bool dma_line = line >= vicii.first_dma_line && line <= vicii.last_dma_line;
    const bool row_fetch_to_come = vicii.fetch_idx == VICII_FETCH_MATRIX && cycle > fetch_cycle &&
                                   cycle <= vicii.sprite_fetch_cycle;
    if (dma_line && !row_fetch_to_come) {
        return;
    }
    clk_t when = line_start_of(clk) + static_cast<clk_t>(vicii.sprite_fetch_cycle);
    if (cycle > vicii.sprite_fetch_cycle) {
        when += cycles_per_line();
    }
    if (when < vicii.fetch_clk) {
        vicii.fetch_idx = VICII_CHECK_SPRITE_DMA;
        vicii.fetch_clk = when;
        alarm_set(&vicii.raster_fetch_alarm, when);
    }
}

// The fetch alarm visits only the cycles where something is fetched: the
// row fetch at cycle 11, the sprite-DMA check at the sprite fetch cycle and
// the sprite data blocks after it. Late by some cycles (not from a
// catch-up), it handles at once every visit the clock has already reached.
void vicii_raster_fetch_alarm_handler(clk_t offset, void *)
{
    write_window_t w = write_window(offset);
    for (;;) {
        switch (vicii.fetch_idx) {
        case VICII_FETCH_MATRIX:
            fetch_row(w);
            break;
        case VICII_CHECK_SPRITE_DMA:
            check_sprite_dma();
            break;
        default:
            fetch_sprites(w);
            break;
        }
        draw_if_due(w);
        if (offset == 0 || maincpu_clk < vicii.fetch_clk) {
            break;
        }
    }
    alarm_set(&vicii.raster_fetch_alarm, vicii.fetch_clk);
}
