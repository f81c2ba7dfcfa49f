// The sound framework.
#include "sound/sound.h"
#include "sound/sound_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "c64/maincpu.h"
#include "core/clkguard.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/util.h"
#include "frontend/vsync.h"
#include "sound/sounddev_dummy.h"
#include "sound/sounddev_dump.h"
#include "sound/sounddev_dump_internal.h"
#include "sound/sounddev_fs.h"
#include "sound/sounddev_fs_internal.h"
#include "sound/sounddev_sb.h"
#include "sound/sounddev_sb_internal.h"
#include "sound/sounddev_speed.h"
#include "sound/sounddev_wav.h"
#include "sound/sounddev_wav_internal.h"

namespace {

// Computes samples on demand as the emulated clock advances and passes them to an output device.
// SID reads and stores go through sound_run, which opens device and engine if need be and makes
// the samples due up to maincpu_clk, so a register change acts at the right point of the stream.
// sound_flush averages oversampled data, tops up a nearly empty device, adapts the cycles per
// sample to its fill level and writes. Failures, suspensions and changed settings go through
// sound_close; a later sound_run reopens if playback is enabled and no suspension runs.
constexpr int max_devices = 16;
constexpr int message_size = 1024;

// Settings.
int playback_enabled = 0;
int sample_rate = 22050;
char *device_name = nullptr;
char *device_arg = nullptr;
int buffer_size_ms = 100;
int suspend_time = 0;
int speed_adjustment = SOUND_ADJUST_FLEXIBLE;
int oversample = 0;

struct sound_state_t {
    // Non-null while sound is open. sound_run tests this pointer alone, so sound_open must never
    // succeed without an engine too.
    sound_device_t *device = nullptr;
    sound_engine_t *engine = nullptr;
    int16_t buffer[SOUND_BUFFER_SIZE] = {};
    // Number of samples waiting in buffer. They are at the engine's rate, so with 2x oversampling
    // two of them make one output sample.
    int buffered = 0;
    // Fragment and buffer sizes count output samples, not bytes.
    int fragment_size = 0;
    int fragment_count = 0;
    int buffer_size = 0;
    // The device's status right after opening, when it holds nothing yet. device_space uses it to
    // tell which way the device counts.
    int first_status = 0;
    int previous_used = 0;
    int previous_fill = 0;
    int16_t last_sample = 0;
    int suspended = 0;
    int oversample_factor = 1;
    int oversample_shift = 0;
    uint32_t cycles_per_second = 0;
    uint32_t cycles_per_frame = 0;
    double frames_per_second = 0.0;
    double base_cycles_per_sample = 0.0;
    // Stretches the cycles per sample: above 1, fewer samples are made for the same number of
    // cycles.
    double speed_factor = 1.0;
    double cycles_per_sample = 0.0;
    // The clock up to which samples exist. It is fractional, so the part of a sample left over by
    // one sound_run counts in the next.
    double sample_clock = 0.0;
    clk_t store_clock = 0;
    int warp_mode = 0;
    // Set when sound_run opened the device; sound_flush closes only such a device on its own.
    int opened_by_run = 0;
    int reopen_requested = 0;
    // Calendar second in which the suspension began; 0 means none.
    long suspend_started = 0;
    long last_underrun_second = 0;
    long exact_second = 0;
    // Least free space left after a flush within the current calendar second, used for the exact
    // mode's hint.
    int exact_min_space = 0;
};
sound_state_t snd;

// One slot more than max_devices, so that the list can always end with a null pointer.
sound_device_t *devices[max_devices + 1] = {};
int num_devices = 0;

const sound_engine_hooks_t sid_engine_hooks = {
    sid_machine_open,  sid_machine_close,       sid_machine_calculate_samples,
    sid_machine_store, sid_machine_read,        sid_machine_dump_state,
    sid_machine_reset_clock, sid_machine_prevent_clk_overflow,
};
const sound_engine_hooks_t *engine_hooks = &sid_engine_hooks;

long time_now()
{
    return static_cast<long>(std::time(nullptr));
}
long (*calendar_seconds)() = time_now;

bool suspension_running()
{
    return suspend_time > 0 && snd.suspend_started != 0;
}

// --- Settings and options ---------------------------------------------------

int set_playback_enabled(resource_value_t v, intptr_t)
{
    playback_enabled = v.to_int();
    return 0;
}

// Values outside these ranges are replaced when the device opens.
constexpr int min_sample_rate = 8000, max_sample_rate = 50000, fallback_sample_rate = 22050;
constexpr int min_buffer_ms = 100, max_buffer_ms = 1000, fallback_buffer_ms = 100;

int set_sample_rate(resource_value_t v, intptr_t)
{
    sample_rate = v.to_int();
    if (sample_rate < min_sample_rate || sample_rate > max_sample_rate) {
        log_warning(LOG_DEFAULT,
                    "SOUND: Sample rate %d Hz is outside %d-%d Hz; %d Hz is used instead.",
                    sample_rate, min_sample_rate, max_sample_rate, fallback_sample_rate);
    }
    // The device keeps running with the old rate until the next sound_flush acts on this flag.
    snd.reopen_requested = 1;
    return 0;
}

int set_device_name(resource_value_t v, intptr_t)
{
    util_string_set(&device_name, v.to_string());
    sound_restart();
    return 0;
}

int set_device_arg(resource_value_t v, intptr_t)
{
    util_string_set(&device_arg, v.to_string());
    sound_restart();
    return 0;
}

int set_buffer_size(resource_value_t v, intptr_t)
{
    buffer_size_ms = v.to_int();
    if (buffer_size_ms < min_buffer_ms || buffer_size_ms > max_buffer_ms) {
        log_warning(LOG_DEFAULT,
                    "SOUND: Buffer size %d msec is outside %d-%d msec; %d msec is used instead.",
                    buffer_size_ms, min_buffer_ms, max_buffer_ms, fallback_buffer_ms);
    }
    snd.reopen_requested = 1;
    return 0;
}

int set_suspend_time(resource_value_t v, intptr_t)
{
    suspend_time = v.to_int() < 0 ? 0 : v.to_int();
    sound_restart();
    return 0;
}

int set_speed_adjustment(resource_value_t v, intptr_t)
{
    speed_adjustment = v.to_int();
    sound_restart();
    return 0;
}

int set_oversample(resource_value_t v, intptr_t)
{
    oversample = v.to_int();
    // The cast catches negative values too: -1 becomes a huge unsigned number and is forced to 3,
    // which means 8x.
    if (static_cast<unsigned>(oversample) > 3) {
        log_warning(LOG_DEFAULT, "Invalid oversampling factor %d.  Forcing 3.", oversample);
        oversample = 3;
    }
    snd.reopen_requested = 1;
    return 0;
}

const resource_t resources[] = {
    {"Sound", RES_INTEGER, resource_value_t(0), &playback_enabled, set_playback_enabled, 0},
    {"SoundSampleRate", RES_INTEGER, resource_value_t(22050), &sample_rate, set_sample_rate, 0},
    {"SoundDeviceName", RES_STRING, resource_value_t(static_cast<const char *>(nullptr)),
     &device_name, set_device_name, 0},
    {"SoundDeviceArg", RES_STRING, resource_value_t(static_cast<const char *>(nullptr)),
     &device_arg, set_device_arg, 0},
    {"SoundBufferSize", RES_INTEGER, resource_value_t(100), &buffer_size_ms, set_buffer_size, 0},
    {"SoundSuspendTime", RES_INTEGER, resource_value_t(0), &suspend_time, set_suspend_time, 0},
    {"SoundSpeedAdjustment", RES_INTEGER, resource_value_t(SOUND_ADJUST_FLEXIBLE),
     &speed_adjustment, set_speed_adjustment, 0},
    {"SoundOversample", RES_INTEGER, resource_value_t(0), &oversample, set_oversample, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-sound", SET_RESOURCE, 0, nullptr, 0, "Sound", resource_value_t(1), nullptr,
     "Enable sound playback"},
    {"+sound", SET_RESOURCE, 0, nullptr, 0, "Sound", resource_value_t(0), nullptr,
     "Disable sound playback"},
    {"-soundrate", SET_RESOURCE, 1, nullptr, 0, "SoundSampleRate", resource_value_t(), "<value>",
     "Set sound sample rate to <value> Hz"},
    {"-soundbufsize", SET_RESOURCE, 1, nullptr, 0, "SoundBufferSize", resource_value_t(),
     "<value>", "Set sound buffer size to <value> msec"},
    {"-sounddev", SET_RESOURCE, 1, nullptr, 0, "SoundDeviceName", resource_value_t(), "<name>",
     "Specify sound driver"},
    {"-soundarg", SET_RESOURCE, 1, nullptr, 0, "SoundDeviceArg", resource_value_t(), "<args>",
     "Specify initialization parameters for sound driver"},
    {"-soundsync", SET_RESOURCE, 1, nullptr, 0, "SoundSpeedAdjustment", resource_value_t(),
     "<sync>", "Set sound speed adjustment (0: flexible, 1: adjusting, 2: exact)"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// --- Helpers ----------------------------------------------------------------

int close_with(const char *format, const char *name)
{
    char message[message_size];
    std::snprintf(message, sizeof message, format, name != nullptr ? name : "");
    return sound_close(message);
}

// Starts a suspension after repeated trouble: device and engine are closed
// until "SoundSuspendTime" seconds have passed.
void start_suspension(long now, const char *reason)
{
    // Set before closing, so that sound_run refuses to reopen from now on. The empty message makes
    // sound_close leave "Sound" switched on, and so playback can return once the time is over.
    snd.suspend_started = now;
    log_warning(LOG_DEFAULT, "SUSPEND: disabling sound for %d secs (%s)", suspend_time, reason);
    sound_close("");
}

// Some devices report free space and others the samples still queued. An empty device that reports
// a non-zero status counts free space. Otherwise, with a buffer of 2560 and a status of 512, 2048
// are free.
int device_space(int status)
{
    return snd.first_status ? status : snd.buffer_size - status;
}

}  // namespace

// --- Set-up -----------------------------------------------------------------

void sound_init(unsigned int clock_rate, unsigned int ticks_per_frame)
{
    snd.reopen_requested = 0;
    snd.cycles_per_second = clock_rate;
    snd.cycles_per_frame = ticks_per_frame;
    snd.frames_per_second =
        ticks_per_frame != 0 ? static_cast<double>(clock_rate) / ticks_per_frame : 0.0;
    sid_machine_init();
    clk_guard_add_callback(&maincpu_clk_guard, sound_clk_overflow_callback, nullptr);

    sounddev_sb_init();
    sounddev_dummy_init();
    sounddev_fs_init();
    sounddev_speed_init();
    sounddev_dump_init();
    sounddev_wav_init();
}

void sound_set_machine_parameter(long clock_rate, long ticks_per_frame)
{
    snd.cycles_per_second = static_cast<uint32_t>(clock_rate);
    snd.cycles_per_frame = static_cast<uint32_t>(ticks_per_frame);
    snd.frames_per_second =
        ticks_per_frame != 0 ? static_cast<double>(clock_rate) / ticks_per_frame : 0.0;
    // base_cycles_per_sample is computed only in sound_open, so the new clock rate needs a reopen.
    snd.reopen_requested = 1;
}

int sound_resources_init()
{
    return resources_register(resources);
}

int sound_cmdline_options_init()
{
    return cmdline_register_options(cmdline_options);
}

// The order of registration counts: without a device name, sound_open takes the first named entry.
// Returns -1 when the table is full.
int sound_register_device(sound_device_t *pdevice)
{
    if (num_devices == max_devices) {
        return -1;
    }
    devices[num_devices++] = pdevice;
    devices[num_devices] = nullptr;
    return 0;
}

// --- Opening and closing ----------------------------------------------------

int sound_open()
{
    if (suspension_running()) {
        return 1;
    }
    const char *name = device_name != nullptr && *device_name ? device_name : nullptr;
    const char *param = device_arg != nullptr && *device_arg ? device_arg : nullptr;

    const double seconds = buffer_size_ms >= min_buffer_ms && buffer_size_ms <= max_buffer_ms
                               ? buffer_size_ms / 1000.0
                               : fallback_buffer_ms / 1000.0;
    int speed = sample_rate >= min_sample_rate && sample_rate <= max_sample_rate
                    ? sample_rate
                    : fallback_sample_rate;

    const int fps = static_cast<int>(snd.frames_per_second);
    // A fragment holds at least one frame's samples, rounded up to a power of two: 22050 Hz at 50
    // frames gives 441, hence 512. With an unknown frame rate, one second's samples are used,
    // which also avoids a division by zero.
    const int min_fragment = fps > 0 ? speed / fps : speed;
    int fragsize = 2;
    if (min_fragment > 2) {
        fragsize = 4;
        while (fragsize < min_fragment) {
            fragsize *= 2;
        }
    }
    // Rounded up to whole fragments: 0.1 s at 22050 Hz is 2205 samples, which takes 5 fragments of
    // 512. At least 3 are requested.
    int fragnr = static_cast<int>((seconds * speed + fragsize - 1) / fragsize);
    if (fragnr < 3) {
        fragnr = 3;
    }

    sound_device_t *pdevice = nullptr;
    for (int i = 0; devices[i] != nullptr; i++) {
        if (name == nullptr ? devices[i]->name != nullptr
                            : devices[i]->name != nullptr && std::strcmp(devices[i]->name, name) == 0) {
            pdevice = devices[i];
            break;
        }
    }
    if (pdevice == nullptr) {
        return close_with("Audio: device '%s' not found or not supported.", name);
    }

    // The device may change speed, fragsize and fragnr to what it supports, so everything below
    // must use the values as they are after this call. snd.device is still null here, and a failed
    // init is therefore not followed by the device's close.
    if (pdevice->init != nullptr &&
        pdevice->init(param, &speed, &fragsize, &fragnr, seconds) != 0) {
        return close_with("Audio: initialization failed for device `%s'.", pdevice->name);
    }

    snd.device = pdevice;
    snd.fragment_size = fragsize;
    snd.fragment_count = fragnr;
    snd.buffer_size = fragsize * fragnr;
    snd.suspended = 0;
    snd.last_sample = 0;
    snd.buffered = 0;
    snd.exact_min_space = snd.buffer_size;
    log_message(LOG_DEFAULT, "SOUND: Opened device `%s' speed %dHz fragsize %.3fs bufsize %.3fs",
                pdevice->name, speed, static_cast<double>(fragsize) / speed,
                static_cast<double>(snd.buffer_size) / speed);
    // The setting takes on the rate in use, which also replaces a value outside the range.
    sample_rate = speed;

    // The setting is copied because it may change while the engine still runs at the old factor.
    snd.oversample_shift = oversample;
    snd.oversample_factor = 1 << oversample;
    // The engine runs at the oversampled rate; sound_flush brings its output back to the device's
    // rate.
    snd.engine = engine_hooks->open(speed * snd.oversample_factor,
                                    static_cast<int>(snd.cycles_per_second));
    if (snd.engine == nullptr) {
        return sound_close("Audio: Cannot initialize sound module");
    }

    snd.first_status = pdevice->bufferstatus != nullptr ? pdevice->bufferstatus(1) : 0;

    snd.base_cycles_per_sample = static_cast<double>(snd.cycles_per_second) / speed /
                                 snd.oversample_factor;
    snd.cycles_per_sample = snd.base_cycles_per_sample;
    if (snd.oversample_factor > 1) {
        log_message(LOG_DEFAULT, "SOUND: Using %dx oversampling", snd.oversample_factor);
    }
    snd.speed_factor = 1.0;
    // Both clocks start now; otherwise the time during which sound was closed would count as
    // samples due.
    snd.store_clock = maincpu_clk;
    snd.sample_clock = maincpu_clk;

    if (sidplayer_mode && pdevice->bufferstatus == nullptr) {
        resources_set_value("WarpMode", resource_value_t(1));
    }
    return 0;
}

// The message selects the kind of close. Null closes quietly, an empty text also suspends the
// speed evaluation, and any other text is logged and switches playback off, so that a failing
// device is not reopened at every access. The result is always 1, which lets sound_open return it
// directly as its failure code.
int sound_close(const char *msg)
{
    if (snd.device != nullptr) {
        log_message(LOG_DEFAULT, "SOUND: Closing device `%s'", snd.device->name);
        if (snd.device->close != nullptr) {
            snd.device->close();
        }
        snd.device = nullptr;
    }
    if (snd.engine != nullptr) {
        engine_hooks->close(snd.engine);
        snd.engine = nullptr;
    }
    if (msg != nullptr) {
        vsync_suspend_speed_eval();
    }
    if (msg != nullptr && *msg != 0) {
        // No pop-up exists: the message goes to the log in every mode.
        log_message(LOG_DEFAULT, "SOUND: %s", msg);
        playback_enabled = 0;
    }
    // The fill levels belong to the closed device and must not be compared with those of the next
    // one.
    snd.previous_used = 0;
    snd.previous_fill = 0;
    return 1;
}

void sound_restart()
{
    sound_close(nullptr);
    snd.opened_by_run = 0;
    snd.reopen_requested = 0;
}

// --- Samples ----------------------------------------------------------------

int sound_run()
{
    if (!playback_enabled || suspension_running()) {
        return 1;
    }
    if (snd.device == nullptr) {
        const int result = sound_open();
        if (result != 0) {
            return result;
        }
        snd.opened_by_run = 1;
    }
    if (snd.cycles_per_sample <= 0.0) {
        return 0;
    }
    // The clock can lie before sample_clock, for example when sid_store steps it back by one
    // cycle; then nothing is due.
    const double due = (static_cast<double>(maincpu_clk) - snd.sample_clock) / snd.cycles_per_sample;
    // The limit keeps the conversion to int in range, yet is still larger than the buffer, so the
    // overflow check below catches it.
    const int nr = due > 0.0 ? static_cast<int>(due < 2.0 * SOUND_BUFFER_SIZE ? due
                                                                              : 2.0 * SOUND_BUFFER_SIZE)
                             : 0;
    if (nr == 0) {
        return 0;
    }
    if (snd.buffered + nr > SOUND_BUFFER_SIZE) {
        sound_close("Audio: sound buffer overflow.");
        return 1;
    }
    engine_hooks->calculate_samples(snd.engine, snd.buffer + snd.buffered, nr);
    snd.buffered += nr;
    // Advances by whole samples only: at 44.5 cycles per sample, 100 cycles give 2 samples and
    // leave 11 cycles for the next call.
    snd.sample_clock += nr * snd.cycles_per_sample;
    return 0;
}

// Called with the emulation speed in percent. The result is non-zero only in exact mode, at most
// once per calendar second: -1 if the device had no space to spare, 1 if more than one fragment
// always stayed free.
int sound_flush(int relative_speed)
{
    int hint = 0;

    // No reopening happens here: the next sound_run does it with the new settings.
    if (!playback_enabled || snd.reopen_requested) {
        if (snd.opened_by_run) {
            sound_restart();
        }
        snd.reopen_requested = 0;
        return 0;
    }
    if (suspension_running()) {
        const long elapsed = calendar_seconds() - snd.suspend_started;
        // A negative difference means that the calendar was set back; the suspension ends then
        // instead of lasting until the old time returns.
        if (elapsed < 0 || elapsed >= suspend_time) {
            snd.suspend_started = 0;
        }
    }
    if (sound_run() != 0) {
        return 0;
    }
    sound_resume();

    sound_device_t *dev = snd.device;
    // In warp mode samples are thrown away for devices that report a fill level. Other devices
    // still receive them all.
    if (snd.warp_mode && dev->bufferstatus != nullptr) {
        snd.buffered = 0;
        return 0;
    }
    if (dev->flush != nullptr) {
        char *state = engine_hooks->dump_state(snd.engine);
        const int failed = dev->flush(state);
        std::free(state);
        if (failed) {
            sound_close("Audio: cannot flush.");
            return 0;
        }
    }

    // Takes only as much as makes whole output fragments: with 2500 samples buffered, 2x
    // oversampling and fragments of 512, 2048 are used and 452 stay behind.
    int nr = snd.buffered - snd.buffered % (snd.oversample_factor * snd.fragment_size);
    if (nr == 0) {
        return 0;
    }

    if (snd.oversample_factor > 1) {
        const int factor = snd.oversample_factor;
        const int out = nr / factor;
        // Averages in place, which works because output i never lies beyond the first input it is
        // made from, i * factor.
        for (int i = 0; i < out; i++) {
            int sum = 0;
            for (int j = 0; j < factor; j++) {
                sum += snd.buffer[i * factor + j];
            }
            snd.buffer[i] = static_cast<int16_t>(sum >> snd.oversample_shift);
        }
        // Closes the gap between the averaged samples and the unused rest. In the example above,
        // 2048 become 1024, the 452 follow directly and buffered drops to 1476.
        std::memmove(snd.buffer + out, snd.buffer + nr,
                     sizeof(int16_t) * static_cast<size_t>(snd.buffered - nr));
        snd.buffered -= nr - out;
        nr = out;
    }

    if (dev->bufferstatus != nullptr) {
        const int status = dev->bufferstatus(0);
        const int space = device_space(status);
        const int used = snd.buffer_size - space;
        if (space < 0 || space > snd.buffer_size) {
            log_warning(LOG_DEFAULT, "fragment problems %d %d %d", space, used, snd.first_status);
            sound_close("Audio: fragment problems.");
            return 0;
        }

        int filled = 0;
        // At most one fragment is left, so the device is about to run dry. It gets a ramp ahead of
        // the real samples as a reserve.
        if (used <= snd.fragment_size) {
            if (suspend_time > 0) {
                const long now = calendar_seconds();
                // Two such shortages in one calendar second start a suspension; a single one is
                // only noted.
                if (now == snd.last_underrun_second) {
                    start_suspension(now, "buffer overruns");
                    return 0;
                }
                snd.last_underrun_second = now;
            }
            int fill = snd.buffer_size - nr;
            // Limits the added delay. With 5 fragments of 512 and 512 samples to write, the fill
            // of 2048 exceeds half the buffer and is cut to 2 fragments, 1024 samples.
            if (fill > snd.buffer_size / 2 && speed_adjustment != SOUND_ADJUST_ADJUSTING &&
                relative_speed != 0) {
                fill = (snd.fragment_count / 2) * snd.fragment_size;
            }
            if (fill > 0) {
                const int16_t s = snd.buffered > 0 ? snd.buffer[0] : 0;
                auto *fade = static_cast<int16_t *>(xmalloc(sizeof(int16_t) * static_cast<size_t>(fill)));
                for (int i = 0; i < fill; i++) {
                    // Rises from 0 towards the first real sample, so that the two join without a
                    // jump. Multiplying before dividing keeps the small steps.
                    fade[i] = static_cast<int16_t>(static_cast<long>(s) * i / fill);
                }
                const int failed = dev->write(fade, fill);
                std::free(fade);
                if (failed) {
                    sound_close("Audio: write to sound device failed.");
                    return 0;
                }
                snd.last_sample = s;
            }
            filled = 1;
        }

        switch (speed_adjustment) {
        case SOUND_ADJUST_FLEXIBLE:
        case SOUND_ADJUST_EXACT:
            if (relative_speed > 0) {
                // At 200 percent twice as many cycles pass per real second, so each sample must
                // cover twice as many.
                snd.speed_factor = relative_speed / 100.0;
            }
            break;
        case SOUND_ADJUST_ADJUSTING:
            // After a fill the level jumps by the ramp's length. Taking the current level as the
            // previous one keeps that jump out of the correction.
            if (snd.previous_fill) {
                snd.previous_used = used;
            }
            // A growing queue raises the factor and so slows sample production: 256 more samples
            // in a buffer of 2560 raise it by 9 percent.
            snd.speed_factor +=
                snd.speed_factor * 0.9 * (used - snd.previous_used) / snd.buffer_size;
            break;
        default:
            break;
        }
        snd.previous_used = used;
        snd.previous_fill = filled;

        if (speed_adjustment == SOUND_ADJUST_EXACT) {
            const int free_space = space - nr;
            if (free_space < snd.exact_min_space) {
                snd.exact_min_space = free_space;
            }
            const long now = calendar_seconds();
            if (now != snd.exact_second) {
                snd.exact_second = now;
                if (snd.exact_min_space <= 0) {
                    hint = -1;
                } else if (snd.exact_min_space > snd.fragment_size) {
                    hint = 1;
                }
                snd.exact_min_space = snd.buffer_size;
            }
        }

        if (speed_adjustment == SOUND_ADJUST_FLEXIBLE ||
            speed_adjustment == SOUND_ADJUST_ADJUSTING) {
            // Steers towards a buffer five sixths full, where the multiplier is 1. An empty buffer
            // gives 0.9, hence more samples, and a full one 1.02, hence fewer.
            snd.speed_factor *= 0.9 + 0.12 * (used + nr) / snd.buffer_size;
        }

        snd.cycles_per_sample = snd.base_cycles_per_sample * snd.speed_factor;
        // One frame's output samples against the device buffer (engine
        // samples are oversampled).
        if (snd.cycles_per_frame / (snd.cycles_per_sample * snd.oversample_factor) >=
            snd.buffer_size) {
            if (suspend_time > 0) {
                start_suspension(calendar_seconds(), "running too slow");
            } else {
                sound_close("Audio: running too slow.");
            }
            return 0;
        }
        // Writes only what fits, and the rest waits for the next flush: with 512 free, 2048 used
        // and 1024 ready, 512 go out. After a ramp nr is not below used, so this limit does not
        // apply.
        if (nr > space && nr < used) {
            nr = space;
        }
    }

    if (dev->write(snd.buffer, nr) != 0) {
        sound_close("Audio: write to sounddevice failed.");
        return 0;
    }
    // nr can be 0 here if the device was full; the earlier last sample then stays valid for the
    // fade in sound_suspend.
    if (nr > 0) {
        snd.last_sample = snd.buffer[nr - 1];
    }
    snd.buffered -= nr;
    std::memmove(snd.buffer, snd.buffer + nr, sizeof(int16_t) * static_cast<size_t>(snd.buffered));
    return hint;
}

// --- SID accesses -----------------------------------------------------------

int sound_read(unsigned int addr)
{
    // A result of -1 tells sid_read to make up a value; an engine's answer lies between 0 and 255.
    if (sound_run() != 0) {
        return -1;
    }
    return engine_hooks->read(snd.engine, addr) & 0xff;
}

void sound_store(unsigned int addr, unsigned char val)
{
    // Must come before the store, so that the samples up to this moment are still computed with
    // the old register value.
    if (sound_run() != 0) {
        return;
    }
    engine_hooks->store(snd.engine, addr, val);
    if (snd.device->dump != nullptr) {
        // The device receives the cycles since the previous store, not an absolute time.
        const int failed = snd.device->dump(addr, val, maincpu_clk - snd.store_clock);
        snd.store_clock = maincpu_clk;
        if (failed) {
            sound_close("Audio: store to sounddevice failed.");
        }
    }
}

// Number of whole samples that have become due since sound_run last made any, not a position in
// buffer. It is 0 until a device has been opened for the first time.
int sound_sample_position()
{
    if (snd.cycles_per_sample == 0.0) {
        return 0;
    }
    const double cycles = static_cast<double>(static_cast<long long>(
        static_cast<double>(maincpu_clk) - snd.sample_clock));
    return static_cast<int>(cycles / snd.cycles_per_sample);
}

// Drops the samples not yet written and starts timing afresh; device and engine stay open.
void sound_reset()
{
    snd.store_clock = maincpu_clk;
    snd.sample_clock = maincpu_clk;
    snd.buffered = 0;
    if (snd.engine != nullptr) {
        engine_hooks->reset_clock(snd.engine, maincpu_clk);
    }
}

// --- Suspension, warp mode, clock overflow ----------------------------------

int sound_suspend()
{
    sound_device_t *dev = snd.device;
    if (dev == nullptr) {
        return 0;
    }
    if (dev->write != nullptr && !snd.suspended) {
        const int n = snd.fragment_size;
        auto *fade = static_cast<int16_t *>(xmalloc(sizeof(int16_t) * static_cast<size_t>(n)));
        for (int i = 0; i < n; i++) {
            // Falls from the last sample written to near 0 over one fragment, to avoid a click:
            // 1000 over 4 samples gives 1000, 750, 500, 250.
            fade[i] = static_cast<int16_t>(snd.last_sample - static_cast<double>(snd.last_sample) * i / n);
        }
        const int failed = dev->write(fade, n);
        std::free(fade);
        if (failed) {
            return 0;
        }
    }
    if (dev->suspend != nullptr && !snd.suspended) {
        if (dev->suspend() != 0) {
            return 0;
        }
    }
    // Reached also when sound was suspended already, without a second fade. A failed write or
    // suspend returns 0 before this, leaving the flag unset.
    snd.suspended = 1;
    return 1;
}

void sound_resume()
{
    if (snd.device != nullptr && snd.device->resume != nullptr && snd.suspended == 1) {
        // If the device fails to resume, the flag stays set and the next sound_flush tries again.
        snd.suspended = snd.device->resume() != 0 ? 1 : 0;
    } else {
        snd.suspended = 0;
    }
}

void sound_set_warp_mode(int value)
{
    snd.warp_mode = value;
}

void sound_clk_overflow_callback(clk_t sub, void *)
{
    // Both time stamps move back together with maincpu_clk, so differences to it keep their value.
    // Without this the samples due would turn negative and sound_run would produce nothing.
    snd.sample_clock -= sub;
    snd.store_clock -= sub;
    if (snd.engine != nullptr) {
        engine_hooks->prevent_clk_overflow(snd.engine, sub);
    }
}

// --- Tests ------------------------------------------------------------------

void sound_set_engine_hooks_for_tests(const sound_engine_hooks_t *hooks)
{
    // Swap tables only while no engine is open, since sound_close hands the engine to whichever
    // table is set.
    engine_hooks = hooks != nullptr ? hooks : &sid_engine_hooks;
}

void sound_set_time_for_tests(long (*now)())
{
    calendar_seconds = now != nullptr ? now : time_now;
}

void sound_reset_for_tests()
{
    // Comes first, while snd and engine_hooks still belong to the open device and engine.
    sound_close(nullptr);
    sounddev_sb_reset_for_tests();
    sounddev_fs_reset_for_tests();
    sounddev_wav_reset_for_tests();
    sounddev_dump_reset_for_tests();
    for (auto &d : devices) {
        d = nullptr;
    }
    // The device list is now empty and the clock rates below are cleared too, so sound_init has to
    // run again before sound can open.
    num_devices = 0;
    playback_enabled = 0;
    sample_rate = 22050;
    std::free(device_name);
    device_name = nullptr;
    std::free(device_arg);
    device_arg = nullptr;
    buffer_size_ms = 100;
    suspend_time = 0;
    speed_adjustment = SOUND_ADJUST_FLEXIBLE;
    oversample = 0;
    snd = sound_state_t{};
    engine_hooks = &sid_engine_hooks;
    calendar_seconds = time_now;
}
