// The VIC-II's snapshot modules.
#include "video/viciisnapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "video/raster.h"
#include "video/vicii.h"
#include "video/viciifetch.h"
#include "video/viciisprites.h"

namespace {

// A change of the stored layout has to show in these numbers. The reader takes a module whose
// major number is at most ours and whose minor number is equal to ours.
constexpr BYTE major_version = 1;
constexpr BYTE minor_version = 0;
constexpr BYTE extra_major_version = 1;
constexpr BYTE extra_minor_version = 0;

raster_t &ras() { return vicii.raster; }

raster_sprite_status_t *sprite_status() { return vicii.raster.sprite_status; }

// The fields of the "VIC-II" module, read before any of them takes effect.
struct fields_t {
    // The members stand in the order of the module. Each is read by its own call, so padding in
    // the struct does not matter. Flags stay raw bytes here, and apply() turns them into 0 or 1.
    BYTE allow_bad_lines, bad_line, blank_enabled;
    BYTE cbuf[40];
    BYTE color_ram[0x400];
    BYTE idle_state, light_pen_triggered, light_pen_x, light_pen_y;
    BYTE vbuf[40];
    BYTE new_dma_msk;
    // An offset from the start of mem_ram, not an address. read_fields takes 0 and refuses other
    // values.
    DWORD ram_base;
    // The cycle and the line are not restored. They serve as a check that the module belongs to
    // the clock already in place.
    BYTE raster_cycle;
    WORD raster_line;
    BYTE regs[64];
    BYTE sb_collision_latch, dma_msk, ss_collision_latch;
    WORD vbank, mem_counter;
    BYTE mem_counter_inc;
    WORD memptr_row;
    BYTE irq_status;
    BYTE sprites[VICII_NUM_SPRITES][3];  // memptr, memptr_inc, exp_flag
    // fetch_clk minus the clock at the time of writing. The sprite fetch position in the other
    // module may lie in the past, but this one may not.
    DWORD fetch_delay;
    BYTE fetch_idx;
};

// The fields of "VIC-II-EXTRA".
struct extra_t {
    BYTE ycounter;
    BYTE draw_idle_state;
    BYTE sprite_fetch_known;
    DWORD sprite_fetch_delay;  // sprite_fetch_clk minus the clock, signed
    BYTE sprite_fetch_idx;
    // The four bytes of each data word as they lie in memory, not a number in a fixed byte order.
    BYTE sprite_data[VICII_NUM_SPRITES][4];
    BYTE new_sprite_data[VICII_NUM_SPRITES][4];
    BYTE idle_data, idle_data_location;
    BYTE force_display_state, ycounter_reset_checked;
};

// Copying the bits gives back the sign that the unsigned field hides: 0xfffffffb becomes -5.
int32_t as_signed(DWORD value)
{
    int32_t v;
    std::memcpy(&v, &value, sizeof v);
    return v;
}

// clk + delay, or -1 when it falls outside the clock's range.
int64_t clock_after(clk_t clk, int32_t delay)
{
    // The sum is made in 64 bits so that it cannot wrap: clock 10 with a delay of -12 gives -2 and
    // is reported as -1. CLOCK_NEVER is outside the range too, since it stands for "no time
    // known".
    const int64_t when = static_cast<int64_t>(clk) + delay;
    return when < 0 || when >= static_cast<int64_t>(CLOCK_NEVER) ? -1 : when;
}

// The order of the calls is the layout of the module, and read_fields must follow it step by step.
// The first failed write ends the chain, and ok keeps the later parts from running.
bool write_fields(snapshot_module_t *m)
{
    raster_t &r = ras();
    raster_sprite_status_t *st = sprite_status();
    const clk_t clk = maincpu_clk;
    BYTE regs[64];
    for (int i = 0; i < 64; i++) {
        regs[i] = static_cast<BYTE>(vicii.regs[i]);
    }
    bool ok = snapshot_module_write_byte(m, static_cast<BYTE>(vicii.allow_bad_lines)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.bad_line)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(r.blank_enabled)) >= 0 &&
              snapshot_module_write_byte_array(m, vicii.cbuf, sizeof vicii.cbuf) >= 0 &&
              snapshot_module_write_byte_array(m, vicii.color_ram, sizeof vicii.color_ram) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.idle_state)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.light_pen_triggered)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.light_pen_x)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.light_pen_y)) >= 0 &&
              snapshot_module_write_byte_array(m, vicii.vbuf, sizeof vicii.vbuf) >= 0 &&
              snapshot_module_write_byte(m, st->new_dma_msk) >= 0 &&
              snapshot_module_write_dword(m, static_cast<DWORD>(vicii.ram_base - mem_ram)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii_cycle_of(clk))) >= 0 &&
              snapshot_module_write_word(m, static_cast<WORD>(vicii_line_of(clk))) >= 0 &&
              snapshot_module_write_byte_array(m, regs, sizeof regs) >= 0 &&
              snapshot_module_write_byte(m, vicii.sb_collision_latch) >= 0 &&
              snapshot_module_write_byte(m, st->dma_msk) >= 0 &&
              snapshot_module_write_byte(m, vicii.ss_collision_latch) >= 0 &&
              snapshot_module_write_word(m, static_cast<WORD>(vicii.vbank)) >= 0 &&
              snapshot_module_write_word(m, static_cast<WORD>(vicii.mem_counter)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.mem_counter_inc)) >= 0 &&
              snapshot_module_write_word(m, static_cast<WORD>(vicii.memptr_row)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.irq_status)) >= 0;
    for (int n = 0; ok && n < VICII_NUM_SPRITES; n++) {
        // The three bytes go out in the order in which apply() indexes them: 0 memptr, 1
        // memptr_inc, 2 exp_flag.
        const raster_sprite_t &s = st->sprites[n];
        ok = snapshot_module_write_byte(m, static_cast<BYTE>(s.memptr)) >= 0 &&
             snapshot_module_write_byte(m, static_cast<BYTE>(s.memptr_inc)) >= 0 &&
             snapshot_module_write_byte(m, static_cast<BYTE>(s.exp_flag)) >= 0;
    }
    // The time is stored relative to the clock, so the reader can add it to its own clock and set
    // the alarm from the sum.
    return ok && snapshot_module_write_dword(m, static_cast<DWORD>(vicii.fetch_clk - clk)) >= 0 &&
           snapshot_module_write_byte(m, static_cast<BYTE>(vicii.fetch_idx)) >= 0;
}

bool write_word_bytes(snapshot_module_t *m, const DWORD *word)
{
    // The word is split as it lies in memory, and apply() copies it back the same way, so the
    // value comes back unchanged on a machine of the same byte order.
    BYTE bytes[4];
    std::memcpy(bytes, word, sizeof bytes);
    return snapshot_module_write_byte_array(m, bytes, sizeof bytes) >= 0;
}

bool write_extra_fields(snapshot_module_t *m)
{
    const raster_t &r = ras();
    const raster_sprite_status_t *st = sprite_status();
    // A difference from CLOCK_NEVER would mean nothing, so an unknown time is written as flag 0
    // with delay 0. A known time often lies before the clock. The subtraction then wraps, so that
    // 5 cycles ago is stored as 0xfffffffb, which as_signed turns back into -5.
    const bool known = vicii.sprite_fetch_clk != CLOCK_NEVER;
    bool ok = snapshot_module_write_byte(m, static_cast<BYTE>(r.ycounter)) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(r.draw_idle_state)) >= 0 &&
              snapshot_module_write_byte(m, known ? 1 : 0) >= 0 &&
              snapshot_module_write_dword(
                  m, known ? static_cast<DWORD>(vicii.sprite_fetch_clk - maincpu_clk) : 0) >= 0 &&
              snapshot_module_write_byte(m, static_cast<BYTE>(vicii.sprite_fetch_idx)) >= 0;
    for (int n = 0; ok && n < VICII_NUM_SPRITES; n++) {
        ok = write_word_bytes(m, &st->sprite_data[n]);
    }
    for (int n = 0; ok && n < VICII_NUM_SPRITES; n++) {
        ok = write_word_bytes(m, &st->new_sprite_data[n]);
    }
    return ok && snapshot_module_write_byte(m, static_cast<BYTE>(vicii.idle_data)) >= 0 &&
           snapshot_module_write_byte(m, static_cast<BYTE>(vicii.idle_data_location)) >= 0 &&
           snapshot_module_write_byte(m, static_cast<BYTE>(vicii.force_display_state)) >= 0 &&
           snapshot_module_write_byte(m, static_cast<BYTE>(vicii.ycounter_reset_checked)) >= 0;
}

// Both modules share this frame and differ in the function that writes their fields. The module is
// closed on the failing path too, and a failed close counts as a failed write.
bool write_module(snapshot_t *s, const char *name, BYTE major, BYTE minor,
                  bool (*fields)(snapshot_module_t *))
{
    snapshot_module_t *m = snapshot_module_create(s, name, major, minor);
    if (m == nullptr) {
        return false;
    }
    if (!fields(m)) {
        snapshot_module_close(m);
        return false;
    }
    return snapshot_module_close(m) >= 0;
}

bool version_refused(BYTE major, BYTE minor, BYTE our_major, BYTE our_minor)
{
    // With our version 1.0, modules 1.0 and 0.0 pass, while 2.0 and 1.1 are refused.
    if (major > our_major || minor != our_minor) {
        log_error(vicii.log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                  our_major, our_minor);
        return true;
    }
    return false;
}

// Returns false so that a reader can log and fail in one statement.
bool invalid_data()
{
    log_error(vicii.log, "VIC-II: Invalid snapshot data.");
    return false;
}

// Fills f and leaves the chip alone, so a refusal at any point here costs nothing. The reads must
// keep the order of write_fields.
bool read_fields(snapshot_module_t *m, fields_t &f)
{
    const clk_t clk = maincpu_clk;
    if (snapshot_module_read_byte(m, &f.allow_bad_lines) < 0 ||
        snapshot_module_read_byte(m, &f.bad_line) < 0 ||
        snapshot_module_read_byte(m, &f.blank_enabled) < 0 ||
        snapshot_module_read_byte_array(m, f.cbuf, sizeof f.cbuf) < 0 ||
        snapshot_module_read_byte_array(m, f.color_ram, sizeof f.color_ram) < 0 ||
        snapshot_module_read_byte(m, &f.idle_state) < 0 ||
        snapshot_module_read_byte(m, &f.light_pen_triggered) < 0 ||
        snapshot_module_read_byte(m, &f.light_pen_x) < 0 ||
        snapshot_module_read_byte(m, &f.light_pen_y) < 0 ||
        snapshot_module_read_byte_array(m, f.vbuf, sizeof f.vbuf) < 0 ||
        snapshot_module_read_byte(m, &f.new_dma_msk) < 0 ||
        snapshot_module_read_dword(m, &f.ram_base) < 0 ||
        snapshot_module_read_byte(m, &f.raster_cycle) < 0 ||
        snapshot_module_read_word(m, &f.raster_line) < 0) {
        return false;
    }
    // The clock must already be restored when this runs, since the expected cycle and line come
    // from maincpu_clk. The rest of the state is timed relative to that clock and would be out of
    // step with the picture if they differed.
    const int cycle = vicii_cycle_of(clk);
    if (f.raster_cycle != cycle) {
        log_error(vicii.log, "Not matching raster cycle (%d) in snapshot; should be %d.",
                  f.raster_cycle, cycle);
        return false;
    }
    const int line = vicii_line_of(clk);
    if (f.raster_line != line) {
        log_error(vicii.log, "VIC-II: Not matching raster line (%d) in snapshot; should be %d.",
                  f.raster_line, line);
        return false;
    }
    if (snapshot_module_read_byte_array(m, f.regs, sizeof f.regs) < 0 ||
        snapshot_module_read_byte(m, &f.sb_collision_latch) < 0 ||
        snapshot_module_read_byte(m, &f.dma_msk) < 0 ||
        snapshot_module_read_byte(m, &f.ss_collision_latch) < 0 ||
        snapshot_module_read_word(m, &f.vbank) < 0 ||
        snapshot_module_read_word(m, &f.mem_counter) < 0 ||
        snapshot_module_read_byte(m, &f.mem_counter_inc) < 0 ||
        snapshot_module_read_word(m, &f.memptr_row) < 0 ||
        snapshot_module_read_byte(m, &f.irq_status) < 0) {
        return false;
    }
    for (auto &sprite : f.sprites) {
        if (snapshot_module_read_byte_array(m, sprite, sizeof sprite) < 0) {
            return false;
        }
    }
    if (snapshot_module_read_dword(m, &f.fetch_delay) < 0 ||
        snapshot_module_read_byte(m, &f.fetch_idx) < 0) {
        return false;
    }
    // Values the chip cannot hold would make it read outside its memory.
    const int32_t delay = as_signed(f.fetch_delay);
    // The bank must start on a 16K boundary: 0x4000 passes, 0x4001 does not. The delay may be
    // anything from 0 to one frame, because the alarm cannot be set in the past. The last test
    // makes sure that apply() can add the delay without meeting -1.
    if (f.ram_base != 0 || (f.vbank & 0x3fff) != 0 || f.fetch_idx > VICII_FETCH_SPRITE ||
        delay < 0 || delay > static_cast<int32_t>(vicii.cycles_per_frame) ||
        clock_after(clk, delay) < 0) {
        return invalid_data();
    }
    return true;
}

// The size is written out because sizeof would give that of the pointer here.
bool read_word_bytes(snapshot_module_t *m, BYTE *bytes)
{
    return snapshot_module_read_byte_array(m, bytes, 4) >= 0;
}

bool read_extra_fields(snapshot_module_t *m, extra_t &e)
{
    if (snapshot_module_read_byte(m, &e.ycounter) < 0 ||
        snapshot_module_read_byte(m, &e.draw_idle_state) < 0 ||
        snapshot_module_read_byte(m, &e.sprite_fetch_known) < 0 ||
        snapshot_module_read_dword(m, &e.sprite_fetch_delay) < 0 ||
        snapshot_module_read_byte(m, &e.sprite_fetch_idx) < 0) {
        return false;
    }
    for (auto &word : e.sprite_data) {
        if (!read_word_bytes(m, word)) {
            return false;
        }
    }
    for (auto &word : e.new_sprite_data) {
        if (!read_word_bytes(m, word)) {
            return false;
        }
    }
    if (snapshot_module_read_byte(m, &e.idle_data) < 0 ||
        snapshot_module_read_byte(m, &e.idle_data_location) < 0 ||
        snapshot_module_read_byte(m, &e.force_display_state) < 0 ||
        snapshot_module_read_byte(m, &e.ycounter_reset_checked) < 0) {
        return false;
    }
    // A negative delay is allowed here, unlike in read_fields, since the sprite check may already
    // have run. The delay is tested just when the flag says that it is known, as it carries no
    // time otherwise.
    if (e.ycounter > 7 || e.sprite_fetch_known > 1 || e.sprite_fetch_idx > 3 ||
        e.idle_data_location > 2 ||
        (e.sprite_fetch_known && clock_after(maincpu_clk, as_signed(e.sprite_fetch_delay)) < 0)) {
        return invalid_data();
    }
    return true;
}

// Opens and reads one module; 1 read, 0 missing, -1 refused.
template <typename T>
int read_module(snapshot_t *s, const char *name, BYTE our_major, BYTE our_minor,
                bool (*fields)(snapshot_module_t *, T &), T &out)
{
    // Missing and refused are kept apart because the callers differ: the first module is required,
    // while the second may be absent and is then derived.
    BYTE major = 0, minor = 0;
    snapshot_module_t *m = snapshot_module_open(s, name, &major, &minor);
    if (m == nullptr) {
        return 0;
    }
    // The version is tested first, so the fields of a refused layout are not read at all. The
    // module is closed on this path as well.
    if (version_refused(major, minor, our_major, our_minor) || !fields(m, out)) {
        snapshot_module_close(m);
        return -1;
    }
    return snapshot_module_close(m) < 0 ? -1 : 1;
}

// The latest sprite fetch cycle at or before clk.
clk_t sprite_fetch_cycle_before(clk_t clk)
{
    // The remainder of a negative number is negative in C++, so a line is added and the remainder
    // taken again. With 63 cycles per line and a fetch cycle of 54, cycle 60 goes back 6 cycles.
    // Cycle 10 gives -44, then 19, which lands on cycle 54 of the line before.
    const int cpl = vicii.cycles_per_line;
    const int back = ((vicii_cycle_of(clk) - vicii.sprite_fetch_cycle) % cpl + cpl) % cpl;
    // Too close to the start of the clock there is no such cycle, and clk itself comes back. A
    // caller that cares must compare the cycle of the result.
    return clk >= static_cast<clk_t>(back) ? clk - static_cast<clk_t>(back) : clk;
}

// Without the second module: the sprite fetch position from the fetch alarm.
void derive_sprite_fetch()
{
    // Works from fetch_clk, fetch_idx and sprite_fetch_msk, so apply() must have set these three
    // before.
    const clk_t cpl = static_cast<clk_t>(vicii.cycles_per_line);
    if (vicii.fetch_idx == VICII_FETCH_SPRITE) {
        // The pending fetch is a sprite block, which starts some cycles after the check. That
        // distance and the mask identify the block, and an unknown distance falls back to index 0.
        vicii.sprite_fetch_clk = sprite_fetch_cycle_before(vicii.fetch_clk);
        const int index = vicii_fetch_sprite_event_index(
            vicii.sprite_fetch_msk, static_cast<int>(vicii.fetch_clk - vicii.sprite_fetch_clk));
        vicii.sprite_fetch_idx = index >= 0 ? index : 0;
    } else {
        // The check at fetch_clk is still to come: the last one ran a line before.
        const clk_t before = vicii.fetch_clk > 0 ? vicii.fetch_clk - 1 : 0;
        // The search starts one cycle before fetch_clk. With 63 cycles and a fetch cycle of 54, a
        // fetch_clk on cycle 54 starts from cycle 53 and goes back 62, to the check of the line
        // before.
        const clk_t last = sprite_fetch_cycle_before(before);
        // In the first line of the clock the search may have returned its own argument. Such a
        // result is kept when it does lie on the fetch cycle, and otherwise no check has run yet.
        vicii.sprite_fetch_clk = last >= cpl || vicii_cycle_of(last) == vicii.sprite_fetch_cycle
                                     ? last
                                     : CLOCK_NEVER;
        vicii.sprite_fetch_idx = 0;
    }
}

// Runs once the modules have been read and checked, and has no way to fail. The order matters: the
// raster is reset first, registers and bank come before what is computed from them, and the clocks
// come before the sprite fetch position. A null e means that the second module was absent.
void apply(const fields_t &f, const extra_t *e)
{
    raster_t &r = ras();
    raster_sprite_status_t *st = sprite_status();
    const clk_t clk = maincpu_clk;
    const int cycle = vicii_cycle_of(clk);

    // Nothing queued for the line before the snapshot applies any longer.
    raster_reset(&r);

    vicii.allow_bad_lines = f.allow_bad_lines ? 1 : 0;
    vicii.bad_line = f.bad_line ? 1 : 0;
    for (int k = 0; k < VICII_TEXT_COLUMNS; k++) {
        // Colours have four bits, so the upper half of each byte is dropped here and for the
        // colour RAM.
        vicii.cbuf[k] = f.cbuf[k] & 0x0f;
        vicii.vbuf[k] = f.vbuf[k];
    }
    for (size_t i = 0; i < sizeof f.color_ram; i++) {
        vicii.color_ram[i] = f.color_ram[i] & 0x0f;
    }
    vicii.idle_state = f.idle_state ? 1 : 0;
    vicii.light_pen_triggered = f.light_pen_triggered ? 1 : 0;
    vicii.light_pen_x = f.light_pen_x;
    vicii.light_pen_y = f.light_pen_y;
    vicii.ram_base = mem_ram;
    // The values go straight into the array, without the effects of a register store.
    // vicii_apply_registers() below passes them on once they are complete.
    for (int i = 0; i < 64; i++) {
        vicii.regs[i] = f.regs[i];
    }
    vicii.sb_collision_latch = f.sb_collision_latch;
    vicii.ss_collision_latch = f.ss_collision_latch;
    vicii.vbank = f.vbank;
    // Must follow ram_base and vbank. The idle byte is read through this pointer further down.
    vicii.vbank_ptr = vicii.ram_base + vicii.vbank;
    // Both counters address the 1024 bytes of the video matrix, so ten bits are kept.
    vicii.mem_counter = f.mem_counter & 0x3ff;
    vicii.mem_counter_inc = f.mem_counter_inc;
    vicii.memptr_row = f.memptr_row & 0x3ff;
    // Keeps the four interrupt sources and bit 7, which decides at the end whether the interrupt
    // line is raised.
    vicii.irq_status = f.irq_status & 0x8f;

    st->dma_msk = f.dma_msk;
    st->new_dma_msk = f.new_dma_msk;
    // The mask is not stored by itself. It is set here because derive_sprite_fetch looks up the
    // pending block with it.
    vicii.sprite_fetch_msk = f.new_dma_msk;
    for (int n = 0; n < VICII_NUM_SPRITES && n < st->num_sprites; n++) {
        raster_sprite_t &s = st->sprites[n];
        s.memptr = f.sprites[n][0] & 63;
        // Six bits are enough even for a negative increment. -41 is stored as 215 and becomes 23,
        // and a counter of 62 plus 23 wraps to 21, just as 62 minus 41 does.
        s.memptr_inc = f.sprites[n][1] & 63;
        s.exp_flag = f.sprites[n][2] ? 1 : 0;
        // The flag has no field of its own and must agree with the mask, since
        // vicii_sprites_update_dma goes by the flag.
        s.dma_flag = (f.new_dma_msk >> n) & 1;
    }

    // The compare line, then everything the raster takes from the registers.
    vicii.raster_irq_clk = CLOCK_NEVER;
    vicii_set_raster_irq_line(((vicii.regs[0x11] & 0x80) << 1) | vicii.regs[0x12]);
    vicii_apply_registers();
    raster_set_current_line(&r, vicii_line_of(clk));
    // Set after the raster reset and the register pass, so that neither can replace the stored
    // value.
    r.blank_enabled = f.blank_enabled ? 1 : 0;
    vicii.memory_fetch_done = 0;

    if (e != nullptr) {
        r.ycounter = e->ycounter;
        r.draw_idle_state = e->draw_idle_state ? 1 : 0;
        vicii.idle_data = e->idle_data;
        vicii.idle_data_location = e->idle_data_location;
        vicii.force_display_state = e->force_display_state ? 1 : 0;
        vicii.ycounter_reset_checked = e->ycounter_reset_checked ? 1 : 0;
        for (int n = 0; n < VICII_NUM_SPRITES && n < st->num_sprites; n++) {
            std::memcpy(&st->sprite_data[n], e->sprite_data[n], 4);
            std::memcpy(&st->new_sprite_data[n], e->new_sprite_data[n], 4);
        }
    } else {
        r.ycounter = 0;
        r.draw_idle_state = vicii.idle_state;
        // Location 0 means no idle byte, 1 means $3FFF and 2 means $39FF, which is used when bit 6
        // of $D011 is set. The byte is then fetched from the restored bank.
        vicii.idle_data_location = vicii.idle_state ? ((vicii.regs[0x11] & 0x40) ? 2 : 1) : 0;
        vicii.idle_data = vicii.idle_data_location == 0
                              ? 0
                              : vicii.vbank_ptr[vicii.idle_data_location == 2 ? 0x39ff : 0x3fff];
        vicii.force_display_state = 0;
        vicii.ycounter_reset_checked = 0;
    }

    // The line ends at its last cycle; the fetch goes on where it stood.
    vicii.last_emulate_line_clk = clk - static_cast<clk_t>(cycle);
    // With clock 1000 at cycle 10 and 63 cycles per line, the line began at 990 and is drawn at
    // 1053.
    vicii.draw_clk = vicii.last_emulate_line_clk + static_cast<clk_t>(vicii.cycles_per_line);
    alarm_set(&vicii.raster_draw_alarm, vicii.draw_clk);
    vicii.fetch_idx = f.fetch_idx;
    // clock_after cannot give -1 here, as read_fields has refused such delays. read_extra_fields
    // does the same for the sprite fetch time below.
    vicii.fetch_clk = static_cast<clk_t>(clock_after(clk, as_signed(f.fetch_delay)));
    alarm_set(&vicii.raster_fetch_alarm, vicii.fetch_clk);

    if (e != nullptr) {
        vicii.sprite_fetch_clk =
            e->sprite_fetch_known
                ? static_cast<clk_t>(clock_after(clk, as_signed(e->sprite_fetch_delay)))
                : CLOCK_NEVER;
        vicii.sprite_fetch_idx = e->sprite_fetch_idx;
    } else {
        // Comes last of the fetch state, because it reads the fetch_clk and fetch_idx set just
        // above.
        derive_sprite_fetch();
    }

    // The interrupt line is brought into step with the status in both directions, so a line left
    // raised from before the restore is released.
    if (vicii.irq_status & 0x80) {
        vicii_irq_raise(clk);
    } else {
        vicii_irq_release();
    }
    raster_force_repaint(&r);
}

}  // namespace

int vicii_snapshot_write(snapshot_t *snapshot)
{
    // The field writers use the sprite status without a test, so it is tested here. The first
    // module is written before the second, and a failure in either fails the whole call.
    if (sprite_status() == nullptr ||
        !write_module(snapshot, VICII_SNAPSHOT_MODULE, major_version, minor_version,
                      write_fields) ||
        !write_module(snapshot, VICII_SNAPSHOT_EXTRA_MODULE, extra_major_version,
                      extra_minor_version, write_extra_fields)) {
        return -1;
    }
    return 0;
}

int vicii_snapshot_read(snapshot_t *snapshot)
{
    if (sprite_status() == nullptr) {
        return -1;
    }
    fields_t f{};
    // A missing module (0) fails just like a refused one (-1).
    if (read_module(snapshot, VICII_SNAPSHOT_MODULE, major_version, minor_version, read_fields,
                    f) <= 0) {
        return -1;
    }
    extra_t e{};
    const int extra = read_module(snapshot, VICII_SNAPSHOT_EXTRA_MODULE, extra_major_version,
                                  extra_minor_version, read_extra_fields, e);
    // A second module that is present but refused fails the read. The chip is still untouched at
    // this point, since apply() has not run.
    if (extra < 0) {
        return -1;
    }
    apply(f, extra > 0 ? &e : nullptr);
    return 0;
}
