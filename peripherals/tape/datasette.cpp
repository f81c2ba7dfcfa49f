// The datasette.
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/datasette_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "frontend/statusbar.h"
#include "peripherals/tape/tap.h"

namespace {

// Plays, winds and records a tape image as a series of pulse lengths in CPU cycles. One alarm on
// the main clock drives playing and winding: its callback ends the current pulse, fetches the next
// one at the data position and sets the alarm again. Recording uses no alarm;
// datasette_toggle_write_bit measures the time between write edges and writes it to the file. Both
// paths share ds and the image's mode, position and counters, and nothing moves unless an image is
// set and the motor is on. datasette_init has to run before the motor or a command can set the
// alarm.
constexpr int datasette_buffer_size = 100000;
// Longest stretch one alarm covers. A pulse of 250000 cycles runs as 100000, 100000 and 50000,
// with the flag raised only after the last part.
constexpr int64_t datasette_max_alarm_gap = 100000;
constexpr int datasette_default_cycles_per_second = 985248;
constexpr clk_t datasette_start_delay = 1000;
constexpr int64_t datasette_min_write_gap = 7;
// Longest gap written as a single byte: 2046 / 8 gives 255.
constexpr int64_t datasette_max_short_gap = 2046;
// The long form holds the length in three bytes, so longer gaps are cut to this.
constexpr int64_t datasette_max_long_gap = 0xffffff;
// Speed of normal play; the callback divides it by the winding factor to shorten pulses.
constexpr double datasette_play_factor = 0.0476;

struct datasette_state_t {
    log_t log = LOG_ERR;
    tap_t *tape = nullptr;
    int motor = 0;
    clk_t last_write_clk = 0;  // 0: no edge yet
    bool alarm_pending = false;
    int64_t long_gap_remaining = 0;  // rest of a pulse split into alarms
    int64_t gap_elapsed = 0;         // part of the current pulse already played
    int last_direction = 0;
    // Raw counter reading that is shown as 000.
    int counter_offset = 0;
    int buffer_start = 0;  // data offset of buffer[0]
    int buffer_fill = 0;
    int cycles_per_second = datasette_default_cycles_per_second;
};

datasette_state_t ds;
alarm_t datasette_alarm;
unsigned char datasette_buffer[datasette_buffer_size];
// When set, these replace the machine's flag and sense lines.
const datasette_outputs_t *datasette_outputs = nullptr;
// Keeps a repeated datasette_init from adding the overflow callback again, which would subtract
// the same amount twice.
bool datasette_guard_registered = false;

int datasette_reset_with_cpu = 1;
int datasette_zero_gap_delay = 20000;
int datasette_speed_tuning = 1;

void datasette_trigger_flag()
{
    if (datasette_outputs != nullptr) {
        datasette_outputs->trigger_flag();
    } else {
        machine_trigger_tape_flag();
    }
}

void datasette_set_sense(int value)
{
    if (datasette_outputs != nullptr) {
        datasette_outputs->set_sense(value);
    } else {
        machine_set_tape_sense(value);
    }
}

// The current rate: it follows a change of the video standard.
double datasette_rate()
{
    const int cps = machine_get_cycles_per_second();
    return cps > 0 ? cps : ds.cycles_per_second;
}

void datasette_update_counter()
{
    if (ds.tape == nullptr) {
        return;
    }
    // cycle_counter is in units of 8 cycles. The reading grows with the square root of the time,
    // as reel turns do: 0 seconds gives 0 and 60 seconds gives 21.
    const double seconds = ds.tape->cycle_counter * 8.0 / datasette_rate();
    const int raw = static_cast<int>(
        (std::sqrt(seconds * 1193.0354789250737 + 709839.4196788392) - 842.51968503937) * 0.525);
    // Adding 1000 keeps the difference from going negative: raw 5 with offset 10 shows 995.
    ds.tape->counter = (raw % 1000 - ds.counter_offset + 1000) % 1000;
    ui_display_tape_counter(ds.tape->counter);
}

void datasette_unset_alarm()
{
    if (ds.alarm_pending) {
        alarm_unset(&datasette_alarm);
        ds.alarm_pending = false;
    }
}

void datasette_set_alarm(clk_t clk)
{
    alarm_set(&datasette_alarm, clk);
    ds.alarm_pending = true;
}

void datasette_start_deck()
{
    // A pending alarm is left alone, so pressing play while the tape runs does not disturb the
    // pulse in progress.
    if (!ds.alarm_pending) {
        datasette_set_alarm(maincpu_clk + datasette_start_delay);
    }
}

// The data byte at off (0 <= off < size), refilling the buffer forward from
// it or backward up to it; -1 when the file cannot be read there.
int datasette_byte_at(int off, int direction)
{
    // The buffer is a window on the data, valid for buffer_fill bytes from buffer_start. Setting
    // buffer_fill to 0 anywhere forces a new read.
    if (off < ds.buffer_start || off >= ds.buffer_start + ds.buffer_fill) {
        tap_t *tap = ds.tape;
        // Backward, the window ends a little after off, where the pulses
        // around the data position are read next.
        int start = direction > 0 ? off : off + 16 - datasette_buffer_size;
        if (start < 0) {
            start = 0;
        }
        int want = tap->size - start;
        if (want > datasette_buffer_size) {
            want = datasette_buffer_size;
        }
        // Emptied before the seek, so a failure does not leave the old window looking valid.
        ds.buffer_fill = 0;
        if (std::fseek(tap->fd, tap->offset + start, SEEK_SET) != 0) {
            log_error(ds.log, "Cannot read in tap-file.");
            return -1;
        }
        const size_t got = std::fread(datasette_buffer, 1, static_cast<size_t>(want), tap->fd);
        ds.buffer_start = start;
        ds.buffer_fill = static_cast<int>(got);
        // A short read is accepted as long as it reaches off.
        if (off >= ds.buffer_start + ds.buffer_fill) {
            log_error(ds.log, "Cannot read in tap-file.");
            return -1;
        }
    }
    return datasette_buffer[off - ds.buffer_start];
}

// The pulse starting at pos and its length in bytes, read forward; 0 when
// none is there.
int64_t datasette_pulse_at(int pos, int direction, int *bytes)
{
    tap_t *tap = ds.tape;
    if (pos < 0 || pos >= tap->size) {
        return 0;
    }
    const int n = datasette_byte_at(pos, direction);
    if (n < 0) {
        return 0;
    }
    // A non-zero byte counts units of 8 cycles: 48 gives 384, or 385 with the default tuning of 1.
    // In version 0 a zero byte stands alone and takes the configured delay.
    if (n != 0 || tap->version == 0) {
        *bytes = 1;
        return (n != 0 ? n * int64_t{8} : datasette_zero_gap_delay) + datasette_speed_tuning;
    }
    // The long form needs its zero byte and three length bytes; a cut-off one at the end counts as
    // no pulse.
    if (pos + 3 >= tap->size) {
        return 0;
    }
    int64_t gap = 0;
    // The low byte comes first, so the loop runs from the last byte down: 00 10 27 00 gives
    // 0x002710, or 10000 cycles. The speed tuning is not added to this form.
    for (int i = 3; i >= 1; i--) {
        const int b = datasette_byte_at(pos + i, direction);
        if (b < 0) {
            return 0;
        }
        gap = (gap << 8) | b;
    }
    *bytes = 4;
    // A stored length of zero must not be returned as 0, which callers take as the end of the
    // data.
    return gap != 0 ? gap : datasette_zero_gap_delay;
}

// The next pulse in the direction, moving the data position over it; 0 at
// the end of the data that way.
int64_t datasette_tap_fetch_gap(int direction)
{
    tap_t *tap = ds.tape;
    int pos = tap->current_file_seek_position;
    int bytes = 0;
    if (direction > 0) {
        const int64_t gap = datasette_pulse_at(pos, direction, &bytes);
        // On failure the position stays, so a later fetch starts from the same place.
        if (gap != 0) {
            tap->current_file_seek_position = pos + bytes;
        }
        return gap;
    }
    if (pos <= 0 || pos > tap->size) {
        return 0;
    }
    int start = pos - 1;
    // Going back, one byte is the default step. Only a zero four bytes back can begin a long pulse
    // that ends at pos, and that zero may itself be a length byte, so more has to be read.
    if (tap->version == 1 && pos >= 4) {
        const int b = datasette_byte_at(pos - 4, direction);
        if (b < 0) {
            return 0;
        }
        if (b == 0) {
            // A long pulse may end here: find a pulse boundary before it (three
            // non-zero bytes in a row end one), then walk forward to pos.
            int boundary = 0;
            int run = 0;
            for (int i = pos - 5; i >= 0; i--) {
                const int v = datasette_byte_at(i, -1);
                if (v < 0) {
                    return 0;
                }
                run = v != 0 ? run + 1 : 0;
                // A long pulse has only three bytes after its zero, so one begun before this run
                // ends within it and the byte after the run starts a pulse. With 30 30 30 00 10 27
                // 00 and pos 7, the boundary is 3 and the walk finds the long pulse there. If no
                // run exists, the start of the data serves.
                if (run == 3) {
                    boundary = i + 3;
                    break;
                }
            }
            start = boundary;
            for (int q = boundary; q < pos;) {
                // start trails q by one pulse, so when q reaches pos it holds the beginning of the
                // last pulse.
                start = q;
                int len = 1;
                if (datasette_pulse_at(q, +1, &len) == 0) {
                    break;
                }
                q += len;
            }
        }
    }
    const int64_t gap = datasette_pulse_at(start, direction, &bytes);
    if (gap != 0) {
        tap->current_file_seek_position = start;
    }
    return gap;
}

// The factor grows with the tape on the pulling reel, so winding speeds up as that reel fills.
// With 0 units it is about 0.512, which shortens a pulse of 1000 cycles to about 92.
double datasette_wind_factor(int units)
{
    return std::sqrt(units * 8.0 / datasette_rate() * 7.596622363792407e-06 + 0.0045198840315228824) *
           7.619047619047619;
}

void datasette_reset_deck()
{
    // Callers make sure an image is set; there is no null check here.
    tap_t *tap = ds.tape;
    if (tap->mode == DATASETTE_CONTROL_START || tap->mode == DATASETTE_CONTROL_FORWARD ||
        tap->mode == DATASETTE_CONTROL_REWIND) {
        datasette_unset_alarm();
    }
    tap->current_file_seek_position = 0;
    tap->cycle_counter = 0;
    ds.counter_offset = 0;
    ds.long_gap_remaining = 0;
    ds.gap_elapsed = 0;
    ds.last_direction = 0;
    ds.last_write_clk = 0;
    ds.buffer_fill = 0;
    datasette_update_counter();
    tap->mode = DATASETTE_CONTROL_STOP;
    datasette_set_sense(0);
}

void datasette_stop()
{
    ds.tape->mode = DATASETTE_CONTROL_STOP;
    datasette_set_sense(0);
    ds.last_write_clk = 0;
    ui_display_tape_control_status(DATASETTE_CONTROL_STOP);
}

void datasette_alarm_callback(clk_t offset, void *)
{
    // Cleared first, so every early return leaves the deck standing until something sets the alarm
    // again.
    alarm_unset(&datasette_alarm);
    ds.alarm_pending = false;
    tap_t *tap = ds.tape;
    if (tap == nullptr || !ds.motor) {
        return;
    }
    int direction = 0;
    double factor = datasette_play_factor;
    switch (tap->mode) {
    case DATASETTE_CONTROL_START:
        direction = 1;
        // A remainder means the pulse is still running and its edge is not due. Winding raises no
        // edges at all.
        if (ds.long_gap_remaining == 0) {
            datasette_trigger_flag();
        }
        break;
    case DATASETTE_CONTROL_FORWARD:
        direction = 1;
        factor = datasette_wind_factor(tap->cycle_counter);
        break;
    case DATASETTE_CONTROL_REWIND:
        direction = -1;
        // Rewinding is pulled by the other reel, so the tape still ahead of the position sets the
        // speed.
        factor = datasette_wind_factor(tap->cycle_counter_total - tap->cycle_counter);
        break;
    case DATASETTE_CONTROL_STOP:
    case DATASETTE_CONTROL_RECORD:
        return;
    default:
        log_error(ds.log, "Unknown datasette mode.");
        return;
    }

    // True only for 1 against -1; after a reset last_direction is 0 and nothing matches. The
    // position already lies past the current pulse, so fetching in the new direction steps back
    // over it. With 100000 of 250000 cycles played, 100000 remain to run and 150000 count as
    // elapsed, so another turn works out too.
    if (direction + ds.last_direction == 0) {
        // Reversed inside a pulse: what was played of it lies ahead now.
        const int64_t gap = datasette_tap_fetch_gap(direction);
        if (gap != 0) {
            const int64_t played = ds.gap_elapsed;
            ds.long_gap_remaining = played;
            ds.gap_elapsed = gap - played;
        }
    }
    int64_t gap;
    if (ds.long_gap_remaining > 0) {
        gap = ds.long_gap_remaining;
        ds.long_gap_remaining = 0;
    } else {
        gap = datasette_tap_fetch_gap(direction);
        // 0 also comes from a failed read, so an unreadable file stops the deck like the end of
        // the tape.
        if (gap == 0) {
            // the last pulse stays whole for a turn back
            datasette_stop();
            ds.buffer_fill = 0;
            return;
        }
        ds.gap_elapsed = 0;
    }
    if (gap > datasette_max_alarm_gap) {
        ds.long_gap_remaining = gap - datasette_max_alarm_gap;
        gap = datasette_max_alarm_gap;
    }
    ds.gap_elapsed += gap;
    ds.last_direction = direction;
    // The split size of 100000 divides by 8, so a pulse played in parts adds the same count as it
    // did to the total.
    tap->cycle_counter += static_cast<int>(gap / 8) * direction;
    if (tap->cycle_counter < 0) {
        tap->cycle_counter = 0;
    }

    // offset is how late the alarm ran. Taking it off the next pulse keeps delays from adding up;
    // if nothing is left, the alarm is set for the current clock.
    const int64_t left = gap - static_cast<int64_t>(offset);
    clk_t at = maincpu_clk;
    if (left > 0) {
        at += static_cast<clk_t>(static_cast<long>(datasette_play_factor / factor * static_cast<double>(left)));
    }
    datasette_set_alarm(at);
    datasette_update_counter();
}

void datasette_clk_overflow(clk_t amount, void *)
{
    if (ds.last_write_clk != 0) {
        // Moves the last edge along with the clock when that is reduced. It is kept at 1 or more
        // because 0 means no edge yet: 500 less 500 becomes 1.
        ds.last_write_clk = ds.last_write_clk > amount ? ds.last_write_clk - amount : 1;
    }
}

// Writes the bytes of one pulse at the data position; false when the file
// did not take all of them, with the file as it was before.
bool datasette_write_pulse(const unsigned char *bytes, size_t n)
{
    tap_t *tap = ds.tape;
    // The buffered bytes may be the ones about to be overwritten.
    ds.buffer_fill = 0;
    const int fd = fileno(tap->fd);
    const off_t at = tap->offset + tap->current_file_seek_position;
    size_t done = 0;
    // pwrite may take only part of the bytes or be interrupted, so the loop continues from what
    // was done. It does not move the file position.
    while (done < n) {
        const ssize_t w = pwrite(fd, bytes + done, n - done, at + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (done == n) {
        return true;
    }
    if (done > 0 && at + static_cast<off_t>(done) > tap->offset + tap->size) {
        // a pulse cut short at the end of the file goes again
        const off_t old_end = tap->offset + tap->size;
        if (ftruncate(fd, at > old_end ? at : old_end) != 0) {
            log_error(ds.log, "Cannot write to tap-file.");
        }
    }
    return false;
}

int datasette_set_reset_with_cpu(resource_value_t v, intptr_t)
{
    datasette_reset_with_cpu = v.to_int() != 0 ? 1 : 0;
    return 0;
}

// Zero or negative pulses would make the alarm fire on the spot forever.
int datasette_set_zero_gap_delay(resource_value_t v, intptr_t)
{
    const int value = v.to_int();
    datasette_zero_gap_delay = value < 1 ? 1 : value > datasette_max_long_gap ? datasette_max_long_gap : value;
    return 0;
}

int datasette_set_speed_tuning(resource_value_t v, intptr_t)
{
    const int value = v.to_int();
    // 0 is allowed here, since the pulse it is added to is already at least 1 cycle long.
    datasette_speed_tuning = value < 0 ? 0 : value > datasette_max_long_gap ? datasette_max_long_gap : value;
    return 0;
}

const resource_t datasette_resources[] = {
    {"DatasetteResetWithCPU", RES_INTEGER, resource_value_t(1), &datasette_reset_with_cpu,
     datasette_set_reset_with_cpu, 0},
    {"DatasetteZeroGapDelay", RES_INTEGER, resource_value_t(20000), &datasette_zero_gap_delay,
     datasette_set_zero_gap_delay, 0},
    {"DatasetteSpeedTuning", RES_INTEGER, resource_value_t(1), &datasette_speed_tuning,
     datasette_set_speed_tuning, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t datasette_options[] = {
    {"-dsresetwithcpu", SET_RESOURCE, 0, nullptr, 0, "DatasetteResetWithCPU", resource_value_t(0), nullptr,
     "Disable automatic Datasette-Reset"},
    {"+dsresetwithcpu", SET_RESOURCE, 0, nullptr, 0, "DatasetteResetWithCPU", resource_value_t(1), nullptr,
     "Enable automatic Datasette-Reset"},
    {"-dszerogapdelay", SET_RESOURCE, 1, nullptr, 0, "DatasetteZeroGapDelay", resource_value_t(), "<value>",
     "Set delay in cycles for a zero in the tap"},
    {"-dsspeedtuning", SET_RESOURCE, 1, nullptr, 0, "DatasetteSpeedTuning", resource_value_t(), "<value>",
     "Set number of cycles added to each gap in the tap"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// Unlinks the alarm from its context when it is still linked there.
void datasette_unlink_alarm()
{
    alarm_context_t *context = datasette_alarm.context;
    if (context != nullptr) {
        const int32_t idx = datasette_alarm.pending_idx;
        // An index past the pending table, or at a slot holding another alarm, is stale and is
        // cleared before alarm_destroy is called.
        if (idx >= 0 && (static_cast<uint32_t>(idx) >= context->num_pending_alarms ||
                         context->pending_alarms[idx].alarm != &datasette_alarm)) {
            datasette_alarm.pending_idx = -1;  // the context was emptied meanwhile
        }
        bool linked = false;
        // Looks for this alarm in the context's own list, because the context pointer alone does
        // not prove that it is still linked.
        for (alarm_t *a = context->alarms; a != nullptr && !linked; a = a->next) {
            linked = a == &datasette_alarm;
        }
        if (linked) {
            alarm_destroy(&datasette_alarm);
        }
    }
    datasette_alarm = alarm_t{};
    // Index 0 is a usable slot, so an alarm that is not pending needs -1.
    datasette_alarm.pending_idx = -1;
    ds.alarm_pending = false;
}

}  // namespace

int datasette_init_resources()
{
    return resources_register(datasette_resources);
}

int datasette_init_cmdline_options()
{
    return cmdline_register_options(datasette_options);
}

void datasette_init()
{
    if (ds.log == LOG_ERR) {
        ds.log = log_open("Datasette");
    }
    // Makes a repeated call possible: the old link goes before the alarm is set up again.
    datasette_unlink_alarm();
    alarm_init(&datasette_alarm, &maincpu_alarm_context, "Datasette", datasette_alarm_callback, nullptr);
    if (!datasette_guard_registered) {
        clk_guard_add_callback(&maincpu_clk_guard, datasette_clk_overflow, nullptr);
        datasette_guard_registered = true;
    }
    const int cps = machine_get_cycles_per_second();
    if (cps > 0) {
        ds.cycles_per_second = cps;
    } else {
        log_error(ds.log, "Cannot get cycles per second for this machine.");
        ds.cycles_per_second = datasette_default_cycles_per_second;
    }
}

void datasette_set_tape_image(tap_t *image)
{
    // The image given before may already be closed: only our own state goes.
    datasette_unset_alarm();
    ds.tape = nullptr;
    ds.long_gap_remaining = 0;
    ds.gap_elapsed = 0;
    ds.last_direction = 0;
    ds.last_write_clk = 0;
    ds.counter_offset = 0;
    ds.buffer_fill = 0;
    ds.buffer_start = 0;

    if (image != nullptr) {
        ds.tape = image;
        image->mode = DATASETTE_CONTROL_STOP;
        image->current_file_seek_position = 0;
        image->cycle_counter = 0;
        int64_t total = 0;
        // Runs through the whole tape once to get its length in units of 8 cycles, which the
        // rewind speed needs. The fetch works on ds.tape, so that is set beforehand, and the
        // position is put back afterwards.
        for (int64_t gap; (gap = datasette_tap_fetch_gap(1)) != 0;) {
            total += gap / 8;
        }
        image->cycle_counter_total = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
        image->current_file_seek_position = 0;
        ds.buffer_fill = 0;
        datasette_update_counter();
    }
    datasette_set_sense(0);
    ui_display_tape_control_status(DATASETTE_CONTROL_STOP);
    ui_set_tape_status(image != nullptr ? 1 : 0);
}

void datasette_control(int command)
{
    tap_t *tap = ds.tape;
    if (tap == nullptr) {
        return;
    }
    switch (command) {
    // The alarm may stay pending; its callback sees the stop mode and returns without setting it
    // again.
    case DATASETTE_CONTROL_STOP:
        tap->mode = DATASETTE_CONTROL_STOP;
        datasette_set_sense(0);
        ds.last_write_clk = 0;
        break;
    case DATASETTE_CONTROL_START:
    case DATASETTE_CONTROL_FORWARD:
    case DATASETTE_CONTROL_REWIND:
        tap->mode = command;
        // Winding sets the alarm anew even when one is pending, so it begins 1000 cycles from now.
        // Play keeps a pending alarm.
        if (command != DATASETTE_CONTROL_START && ds.motor) {
            datasette_set_alarm(maincpu_clk + datasette_start_delay);
        }
        datasette_set_sense(1);
        ds.last_write_clk = 0;
        if (ds.motor) {
            datasette_start_deck();
        }
        break;
    case DATASETTE_CONTROL_RECORD:
        // A read-only image ignores the command and keeps its mode.
        if (tap->read_only) {
            break;
        }
        tap->mode = DATASETTE_CONTROL_RECORD;
        datasette_set_sense(1);
        ds.last_write_clk = 0;
        break;
    case DATASETTE_CONTROL_RESET:
        datasette_reset_deck();
        break;
    case DATASETTE_CONTROL_RESET_COUNTER: {
        // With the offset at 0 the first update yields the raw reading, which then becomes the
        // offset. A raw 123 is stored as 123, and the second update shows 000.
        ds.counter_offset = 0;
        datasette_update_counter();
        ds.counter_offset = tap->counter;
        datasette_update_counter();
        break;
    }
    default:
        break;
    }
    ui_display_tape_control_status(tap->mode);
    ds.buffer_fill = 0;
}

void datasette_set_motor(int on)
{
    if (ds.tape != nullptr) {
        // Acts only on a change, so repeated calls with the same state neither restart nor stop
        // the deck. Without an image only the motor state is kept, and a later play or wind
        // command starts the deck from it.
        if (on && !ds.motor) {
            datasette_start_deck();
        } else if (!on && ds.motor) {
            datasette_unset_alarm();
            // Forgetting the edge keeps the time with the motor off from being recorded as a
            // pulse.
            ds.last_write_clk = 0;
        }
    }
    ds.motor = on ? 1 : 0;
    ui_display_tape_motor_status(ds.motor);
}

void datasette_toggle_write_bit(int level)
{
    tap_t *tap = ds.tape;
    // Only calls with a non-zero level count as edges, so a recorded pulse spans one such edge to
    // the next.
    if (tap == nullptr || !ds.motor || !level || tap->mode != DATASETTE_CONTROL_RECORD) {
        return;
    }
    // Clock 0 is taken as 1, because 0 in last_write_clk means no edge yet.
    const clk_t now = maincpu_clk != 0 ? maincpu_clk : 1;
    // The first edge only starts the measurement; nothing is written until the second.
    if (ds.last_write_clk == 0) {
        ds.last_write_clk = now;
        return;
    }
    const int64_t d = static_cast<int64_t>(now - ds.last_write_clk);
    if (d < datasette_min_write_gap) {
        return;  // a glitch: the previous edge stands
    }
    ds.last_write_clk = now;

    unsigned char bytes[4];
    size_t n = 1;
    // Version 1 keeps the length, low byte first: 5000 cycles (0x1388) become 00 88 13 00.
    // Otherwise the lone zero drops it, and playback uses the configured zero delay.
    if (d > datasette_max_short_gap) {
        bytes[0] = 0;
        if (tap->version == 1) {
            const int64_t g = d > datasette_max_long_gap ? datasette_max_long_gap : d;
            bytes[1] = static_cast<unsigned char>(g);
            bytes[2] = static_cast<unsigned char>(g >> 8);
            bytes[3] = static_cast<unsigned char>(g >> 16);
            n = 4;
        }
    } else {
        // 7 cycles would give 0, which starts a long pulse in version 1
        bytes[0] = static_cast<unsigned char>(d / 8 != 0 ? d / 8 : 1);
    }
    // The counters and the position are changed only after a complete write.
    if (!datasette_write_pulse(bytes, n)) {
        datasette_stop();
        return;
    }
    tap->current_file_seek_position += static_cast<int>(n);
    // Recording over existing data leaves the size alone; it grows only once the position passes
    // the old end.
    if (tap->current_file_seek_position > tap->size) {
        tap->size = tap->current_file_seek_position;
    }
    tap->cycle_counter += static_cast<int>(d / 8);
    if (tap->cycle_counter > tap->cycle_counter_total) {
        tap->cycle_counter_total = tap->cycle_counter;
    }
    tap->has_changed = 1;
    datasette_update_counter();
}

void datasette_reset()
{
    if (datasette_reset_with_cpu && ds.tape != nullptr) {
        datasette_reset_deck();
        // datasette_reset_deck does not show the new mode itself.
        ui_display_tape_control_status(DATASETTE_CONTROL_STOP);
    }
}

void datasette_set_outputs_for_tests(const datasette_outputs_t *outputs)
{
    datasette_outputs = outputs;
}

void datasette_reset_for_tests()
{
    datasette_unlink_alarm();
    if (ds.log != LOG_ERR) {
        log_close(ds.log);
    }
    ds = datasette_state_t{};
    datasette_outputs = nullptr;
    // Lets the next datasette_init register the overflow callback again.
    datasette_guard_registered = false;
}

long long datasette_fetch_gap_for_tests(int direction)
{
    // Moves the data position just as playing would, so repeated calls step through the tape.
    return ds.tape != nullptr ? datasette_tap_fetch_gap(direction) : 0;
}
