// The "sb" sound device.
#include "sound/sounddev_sb.h"
#include "sound/sounddev_sb_internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosmem.h"
#include "frontend/sbdrv.h"
#include "sound/sound.h"

namespace {

// Passes samples from sb_write to the driver's refill callback through a byte ring. Opening sizes
// the ring in whole fragments, the writer fills one fragment at a time and sleeps while the ring
// is full, and each successful refill copies one out and wakes it. The two sides share the queued
// byte count, while each advances its own position. Zero sizes mark the closed state: writes then
// fail and refills return at once.
constexpr int ring_capacity = 131072;

struct sb_device_state_t {
    int is_16bit = 0;
    int detected = 0;       // 0 not yet, 1 found, -1 not found
    uint8_t ring[ring_capacity] = {};
    int ring_size = 0;
    int fragment_bytes = 0;
    std::atomic<int> queued{0};
    std::atomic<int> read_pos{0};
    int write_pos = 0;
    std::atomic<uint16_t> last_output{0};
    std::atomic<long> underruns{0};
    int write_timeout_ms = SOUNDDEV_SB_WRITE_TIMEOUT_MS;

    // sb_write sleeps here while the ring is full; the refill wakes it.
    std::mutex room_lock;
    std::condition_variable room;
};
sb_device_state_t sbdev;

sound_device_t sb_device = {
    "sb", sounddev_sb_open, sb_write, nullptr, nullptr, sounddev_sb_buffer_status,
    sounddev_sb_close, nullptr, nullptr,
};

// Returns false on timeout. Both sides move whole fragments and the ring is a multiple of one, so
// any room is room for a full fragment: with 512-byte fragments and a 2048-byte ring, 1536 queued
// leaves exactly 512.
bool wait_for_room()
{
    std::unique_lock<std::mutex> lk(sbdev.room_lock);
    return sbdev.room.wait_for(lk, std::chrono::milliseconds(sbdev.write_timeout_ms),
                               [] { return sbdev.queued.load() < sbdev.ring_size; });
}

}  // namespace

int sounddev_sb_open(const char *, int *speed, int *fragsize, int *fragnr, double)
{
    // Detection runs once and its result is kept, so after a failed probe later opens fail without
    // probing again.
    if (sbdev.detected == 0) {
        int is_16bit = 0;
        sbdev.detected = sbdrv_detect(&is_16bit) ? 1 : -1;
        sbdev.is_16bit = is_16bit ? 1 : 0;
    }
    if (sbdev.detected < 0) {
        return -1;
    }
    // The driver works in bytes, the caller in samples: 512 samples at 16 bits are passed as 1024
    // bytes, and the size the driver leaves here is halved again for the caller.
    int fragment_bytes = *fragsize * (sbdev.is_16bit ? 2 : 1);
    if (!sbdrv_open(speed, &fragment_bytes, sounddev_sb_dma_refill)) {
        return -1;
    }
    sbdrv_set_voice_volume(255);
    *fragsize = sbdev.is_16bit ? fragment_bytes / 2 : fragment_bytes;
    // The ring holds at most ring_capacity bytes: fewer fragments when the
    // driver made them larger.
    if (fragment_bytes * *fragnr > ring_capacity) {
        *fragnr = ring_capacity / fragment_bytes;
    }
    // The driver is already open and may call the refill, so the sizes and positions change
    // together with interrupts off.
    const int took = disable();
    sbdev.fragment_bytes = fragment_bytes;
    sbdev.ring_size = fragment_bytes * *fragnr;
    sbdev.queued = 0;
    sbdev.read_pos = 0;
    sbdev.write_pos = 0;
    // Silence is 0 in signed 16-bit output but 128 in unsigned 8-bit; an underrun before the first
    // fragment plays this value.
    sbdev.last_output = sbdev.is_16bit ? 0 : 128;
    if (took) {
        enable();
    }
    return 0;
}

// Expects nr to be a multiple of the fragment size in samples; a remainder is logged and not
// queued. Fails when the device is closed or no room appears in time.
int sb_write(const int16_t *pbuf, int nr)
{
    if (sbdev.ring_size == 0) {
        return -1;
    }
    if (nr == 0) {
        return 0;
    }
    int total = nr * (sbdev.is_16bit ? 2 : 1);
    const int fragment = sbdev.fragment_bytes;
    while (total >= fragment) {
        if (!wait_for_room()) {
            return -1;
        }
        const int samples = sbdev.is_16bit ? fragment / 2 : fragment;
        disable();
        uint8_t *out = sbdev.ring + sbdev.write_pos;
        for (int i = 0; i < samples; i++) {
            const auto s = static_cast<uint16_t>(pbuf[i]);
            if (sbdev.is_16bit) {
                out[2 * i] = static_cast<uint8_t>(s);
                out[2 * i + 1] = static_cast<uint8_t>(s >> 8);
            } else {
                // Keeps the high byte and shifts it to unsigned: 0 becomes 128, -32768 becomes 0
                // and 32767 becomes 255.
                out[i] = static_cast<uint8_t>((s >> 8) + 128);
            }
        }
        // Raised only after the bytes are in the ring, so the refill never takes a half-written
        // fragment.
        sbdev.queued += fragment;
        enable();
        pbuf += samples;
        sbdev.write_pos += fragment;
        if (sbdev.write_pos >= sbdev.ring_size) {
            sbdev.write_pos = 0;
        }
        total -= fragment;
    }
    if (total > 0) {
        log_error(LOG_DEFAULT, "%s: Argh, we have a problem!  total = %d", "sb_write", total);
    }
    return 0;
}

int sounddev_sb_buffer_status(int first)
{
    // A nonzero first reports 0 without looking at the ring.
    if (first) {
        return 0;
    }
    const int queued = sbdev.queued;
    return sbdev.is_16bit ? queued / 2 : queued;
}

void sounddev_sb_close()
{
    sbdrv_close();
    const int took = disable();
    sbdev.ring_size = 0;
    sbdev.fragment_bytes = 0;
    sbdev.queued = 0;
    sbdev.read_pos = 0;
    sbdev.write_pos = 0;
    if (took) {
        enable();
    }
}

void sounddev_sb_dma_refill(unsigned long address)
{
    const int fragment = sbdev.fragment_bytes;
    if (fragment == 0) {
        return;
    }
    const auto linear = static_cast<uint32_t>(address);
    // On an underrun the whole fragment repeats the last sample, avoiding a jump in level, and the
    // read position stays put.
    if (sbdev.queued < fragment) {
        const uint16_t last = sbdev.last_output;
        if (sbdev.is_16bit) {
            for (int i = 0; i < fragment; i += 2) {
                dosmem_pokew(linear + static_cast<uint32_t>(i), last);
            }
        } else {
            for (int i = 0; i < fragment; i++) {
                dosmem_pokeb(linear + static_cast<uint32_t>(i), static_cast<uint8_t>(last));
            }
        }
        sbdev.underruns++;
        return;
    }
    const int pos = sbdev.read_pos;
    const uint8_t *in = sbdev.ring + pos;
    dosmem_put(linear, static_cast<size_t>(fragment), in);
    // Rebuilds the last sample from its low and high bytes: 0x34, 0x12 gives 0x1234.
    sbdev.last_output = sbdev.is_16bit ? static_cast<uint16_t>(in[fragment - 2] |
                                                               in[fragment - 1] << 8)
                                       : in[fragment - 1];
    int next = pos + fragment;
    if (next >= sbdev.ring_size) {
        next = 0;
    }
    sbdev.read_pos = next;
    {
        // Under the lock so that a writer about to sleep cannot miss it.
        std::lock_guard<std::mutex> guard(sbdev.room_lock);
        // Lowered only after the copy, so the writer cannot reuse this fragment while it is being
        // read.
        sbdev.queued -= fragment;
    }
    sbdev.room.notify_one();
}

int sounddev_sb_init()
{
    return sound_register_device(&sb_device);
}

void sounddev_sb_set_write_timeout_for_tests(int ms)
{
    sbdev.write_timeout_ms = ms;
}

long sounddev_sb_underruns()
{
    return sbdev.underruns;
}

void sounddev_sb_reset_for_tests()
{
    sounddev_sb_close();
    sbdev.is_16bit = 0;
    sbdev.detected = 0;
    sbdev.last_output = 0;
    // Opening and closing leave this count alone; it is cleared only here.
    sbdev.underruns = 0;
    sbdev.write_timeout_ms = SOUNDDEV_SB_WRITE_TIMEOUT_MS;
    std::memset(sbdev.ring, 0, sizeof sbdev.ring);
}
