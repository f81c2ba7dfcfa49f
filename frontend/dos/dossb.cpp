// The virtual Sound Blaster of the DOS stand-in.
#include "frontend/dos/dossb.h"
#include "frontend/dos/dossb_internal.h"

#include <allegro.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/dos/dosdma.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/vga.h"

namespace {

using steady = std::chrono::steady_clock;

// Emulates the card's ports, its DSP command parser and the playback of blocks fetched by DMA.
// Bytes for the DSP are gathered by dsp_write and carried out by execute_command, which starts,
// pauses or resumes the single transfer; dossb_outportb then starts or wakes the playback thread.
// That thread, or fake_advance under the fake clock, gets blocks from take_block and passes them
// to play_block and finish_block, which raises the IRQ. The shared state sits in card under
// card.lock, which is released before an interrupt is raised. A generation number shows when a
// block's transfer has been stopped or replaced meanwhile.
constexpr int default_version = 0x405;
constexpr size_t tap_limit = 16u << 20;
// When the log is full, later bytes are left out and the earliest are kept until it is read.
constexpr size_t dsp_log_limit = 1u << 16;
constexpr int default_high_speed_block = 0x800;

struct mixer_default_t {
    uint8_t reg, value;
};
constexpr mixer_default_t mixer_defaults[] = {
    {0x04, 0x99}, {0x0a, 0x00}, {0x0e, 0x00}, {0x22, 0x99},
    {0x26, 0x99}, {0x28, 0x00}, {0x2e, 0x00},
};

// Parameter bytes of a DSP command on a card of version; 0 for commands
// without parameters and for those the version does not know.
int parameter_count(uint8_t command, int version)
{
    // A mode byte and a 16-bit length. Input commands are counted as well, although
    // execute_command refuses them; otherwise their parameters would be taken for commands.
    if (command >= 0xb0 && command <= 0xcf) {
        return version >= 0x400 ? 3 : 0;
    }
    // These counts must match the indexes into p in execute_command, which does not check the size
    // of p. The byte after 10h is taken and has no effect.
    switch (command) {
    case 0x10:
    case 0x40:
        return 1;
    case 0x14:
        return 2;
    case 0x41:
    case 0x42:
        return version >= 0x400 ? 2 : 0;
    case 0x48:
        return version >= 0x201 ? 2 : 0;
    default:
        return 0;
    }
}

// There is one transfer for both sample widths, so starting a 16-bit one ends an 8-bit one. The
// width also selects the DMA channel and the pending flag.
struct transfer_t {
    bool active = false;
    bool paused = false;
    int bits = 8;
    bool is_signed = false;
    bool auto_init = false;
    // In bytes for both widths: 1024 samples of 16 bits make 2048.
    int block_bytes = 0;
    unsigned generation = 0;  // changes whenever a transfer starts or ends
};

// One block taken from the DMA channel, as it leaves the card.
struct block_t {
    std::vector<uint8_t> data;
    int bits = 8;
    bool is_signed = false;
    int rate = 0;
    // Playing time of the block in nanoseconds, from its sample count and rate.
    int64_t ns = 0;
    // The transfer's generation when the block was taken; finish_block compares it with the
    // current one.
    unsigned generation = 0;
};

struct card_t {
    std::mutex lock;  // taken after the IRQ lock, never the other way round

    // Configuration.
    bool configured = false;
    int port = 0x220, irq = 5, dma8 = 1, dma16 = 5;
    // The major version is in the high byte and the minor in the low one, so 405h answers as 4,
    // then 5. Zero means that no card answers at the ports.
    int configured_version = default_version;
    int version = default_version;  // as of the last DSP reset

    // DSP.
    bool in_reset = false;
    std::deque<uint8_t> read_queue;
    // Returned again when the DSP is read with an empty queue.
    uint8_t last_read = 0xff;
    // The command waiting for parameters, or -1 when the next byte is a command.
    int command = -1;
    std::vector<uint8_t> parameters;
    int parameters_needed = 0;
    std::vector<uint8_t> dsp_log;
    // How many version bytes the next E1h sends: 0 none, 1 only the major, -1 both. It applies
    // once.
    int drop_version_keep = -1;
    bool speaker = false;
    int rate = 1000000 / (256 - 0);  // from the time constant 0
    int high_speed_block = default_high_speed_block;
    transfer_t transfer;
    std::vector<uint8_t> partial;  // the block being gathered from the DMA
    // Set when a block of that width ends, cleared by reading the matching acknowledge port. While
    // either is set, no further interrupt is raised.
    bool irq8_pending = false, irq16_pending = false;

    // Mixer.
    uint8_t mixer[256] = {};
    uint8_t mixer_index = 0;

    // Tap.
    bool tap_enabled = false;
    std::deque<uint8_t> tap;

    // Playback.
    std::thread thread;
    bool thread_running = false;
    bool stop_thread = false;
    std::condition_variable wake;
    bool fake_clock = false;
    int64_t fake_now = 0;
    bool fake_has_block = false;
    block_t fake_block;
    int64_t fake_block_end = 0;
    bool exit_registered = false;
    bool exiting = false;  // the program is ending: no new thread

    // Allegro output (used by the thread only, decided on the main flow).
    bool allegro_tried = false;
    bool allegro_usable = false;
    bool library_exit_registered = false;
};
card_t card;

// Atomic because it is counted up and read outside card.lock.
std::atomic<long> interrupts_raised{0};

void reset_mixer()
{
    std::memset(card.mixer, 0, sizeof card.mixer);
    for (const mixer_default_t &d : mixer_defaults) {
        card.mixer[d.reg] = d.value;
    }
}

struct mixer_init_t {
    // Runs after card has been constructed, since objects of one source file are initialized in
    // order of definition.
    mixer_init_t() { reset_mixer(); }
} mixer_init;

// Reads "BLASTER" once. Called with the lock held.
void configure()
{
    if (card.configured) {
        return;
    }
    // Set before the variable is looked up, so a missing BLASTER also settles the matter and the
    // defaults stay.
    card.configured = true;
    const char *blaster = std::getenv("BLASTER");
    if (blaster == nullptr) {
        return;
    }
    const char *p = blaster;
    while (*p != 0) {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        if (*p == 0) {
            break;
        }
        const char letter = *p++;
        char *end = nullptr;
        const int base = letter == 'A' || letter == 'a' ? 16 : 10;
        // Only the port is hexadecimal: "A220 I5" gives port 220h and IRQ 5. A letter without a
        // number leaves its setting alone.
        const long value = std::strtol(p, &end, base);
        const bool number = end != p;
        switch (letter) {
        case 'A':
        case 'a':
            if (number) {
                card.port = static_cast<int>(value);
            }
            break;
        case 'I':
        case 'i':
            if (number) {
                card.irq = static_cast<int>(value);
            }
            break;
        case 'D':
        case 'd':
            if (number) {
                card.dma8 = static_cast<int>(value);
            }
            break;
        case 'H':
        case 'h':
            if (number) {
                card.dma16 = static_cast<int>(value);
            }
            break;
        default:
            break;
        }
        p = end != p ? end : p;
        // Skips the rest of the word, so unknown letters with their values are passed over.
        while (*p != 0 && *p != ' ' && *p != '\t') {
            p++;
        }
    }
}

void log_dsp_byte(uint8_t value)
{
    if (card.dsp_log.size() < dsp_log_limit) {
        card.dsp_log.push_back(value);
    }
}

void end_transfer()
{
    card.transfer.active = false;
    card.transfer.paused = false;
    // Goes up even when nothing was active. It ends the thread's timed wait and makes finish_block
    // ignore a block already taken.
    card.transfer.generation++;
    // Bytes gathered for the old transfer must not open the first block of the next one.
    card.partial.clear();
}

void start_transfer(int bits, bool is_signed, bool auto_init, int block_bytes)
{
    end_transfer();
    card.transfer.active = block_bytes > 0;
    card.transfer.bits = bits;
    card.transfer.is_signed = is_signed;
    card.transfer.auto_init = auto_init;
    card.transfer.block_bytes = block_bytes;
}

void execute_command()
{
    const uint8_t cmd = static_cast<uint8_t>(card.command);
    const std::vector<uint8_t> &p = card.parameters;
    // Cleared before the command runs, so the next byte is a command again on every path out of
    // here. The parameters stay readable through p.
    card.command = -1;
    if (cmd >= 0xb0 && cmd <= 0xcf) {
        if (card.version < 0x400 || (cmd & 0x08) != 0) {
            return;  // input is not supported
        }
        const int bits = cmd < 0xc0 ? 16 : 8;
        // The length is sent low byte first, in samples less one: FFh 07h gives 7FFh + 1 = 2048
        // samples, which is 4096 bytes at 16 bits.
        const int length = (p[1] | p[2] << 8) + 1;
        // Bit 4 of the mode byte means signed samples, bit 2 of the command auto-init.
        start_transfer(bits, (p[0] & 0x10) != 0, (cmd & 0x04) != 0, length * bits / 8);
        return;
    }
    switch (cmd) {
    case 0x14:
        start_transfer(8, false, false, (p[0] | p[1] << 8) + 1);
        break;
    case 0x40:
        // The divisor lies between 1 and 256, so it cannot be zero. A time constant of 211 gives
        // 1000000 / 45 = 22222 Hz.
        card.rate = 1000000 / (256 - p[0]);
        break;
    case 0x41:
    case 0x42:
        if (card.version >= 0x400) {
            // The rate comes high byte first, unlike the lengths: 56h 22h is 22050.
            card.rate = p[0] << 8 | p[1];
        }
        break;
    case 0x48:
        if (card.version >= 0x201) {
            card.high_speed_block = (p[0] | p[1] << 8) + 1;
        }
        break;
    case 0x90:
        if (card.version >= 0x201) {
            // The block size must have been set with 48h before this; otherwise the default of
            // 2048 bytes holds.
            start_transfer(8, false, true, card.high_speed_block);
        }
        break;
    case 0xd0:
    case 0xd5:
        // D0h pauses only an 8-bit transfer and D5h only a 16-bit one. The generation stays, so a
        // block already taken still plays to its end and raises its interrupt.
        if (card.transfer.active && card.transfer.bits == (cmd == 0xd0 ? 8 : 16)) {
            card.transfer.paused = true;
        }
        break;
    case 0xd4:
    case 0xd6:
        if (card.transfer.active && card.transfer.bits == (cmd == 0xd4 ? 8 : 16)) {
            // dossb_outportb notices the change from paused to running and wakes the thread.
            card.transfer.paused = false;
        }
        break;
    case 0xd1:
        card.speaker = true;
        break;
    case 0xd3:
        card.speaker = false;
        break;
    case 0xe1: {
        const int keep = card.drop_version_keep;
        // Used up here, so the following version query gets both bytes again.
        card.drop_version_keep = -1;
        if (keep < 0 || keep >= 1) {
            card.read_queue.push_back(static_cast<uint8_t>(card.version >> 8));
        }
        if (keep < 0 || keep >= 2) {
            card.read_queue.push_back(static_cast<uint8_t>(card.version));
        }
        break;
    }
    default:
        break;
    }
}

void dsp_write(uint8_t value)
{
    // Logged first, so the log also has the bytes that are ignored during a reset.
    log_dsp_byte(value);
    if (card.in_reset) {
        return;
    }
    // While parameters are due, any value is one: 40h D3h sets the rate and does not turn the
    // speaker off.
    if (card.command >= 0) {
        card.parameters.push_back(value);
        if (static_cast<int>(card.parameters.size()) == card.parameters_needed) {
            execute_command();
        }
        return;
    }
    card.command = value;
    card.parameters.clear();
    card.parameters_needed = parameter_count(value, card.version);
    if (card.parameters_needed == 0) {
        execute_command();
    }
}

void dsp_reset(uint8_t value)
{
    // A reset takes two writes, bit 0 set and then clear. The first stops the transfer and drops
    // unread answers, a half-received command and pending interrupts.
    if (value & 1) {
        card.in_reset = true;
        end_transfer();
        card.read_queue.clear();
        card.command = -1;
        card.irq8_pending = card.irq16_pending = false;
        return;
    }
    // A write with bit 0 clear does nothing unless a reset was begun.
    if (card.in_reset) {
        card.in_reset = false;
        // A version set with dossb_set_version reaches the DSP only here.
        card.version = card.configured_version;
        card.speaker = false;
        card.high_speed_block = default_high_speed_block;
        // The answer by which a program recognizes that the DSP is there. The rate and the mixer
        // keep their values through a reset.
        card.read_queue.push_back(0xaa);
    }
}

// --- Playback ---------------------------------------------------------------

// Takes the next block when the DMA can supply it. Called with the lock held.
bool take_block(block_t &block)
{
    const transfer_t &t = card.transfer;
    if (!t.active || t.paused) {
        return false;
    }
    const int channel = t.bits == 16 ? card.dma16 : card.dma8;
    const size_t want = static_cast<size_t>(t.block_bytes) - card.partial.size();
    const size_t had = card.partial.size();
    // Grown to full size so that the DMA can write straight into it, then cut back to what
    // arrived. With 500 of 2048 bytes gathered, 1548 are asked for; if 1000 come, 1500 are kept
    // for the next try.
    card.partial.resize(static_cast<size_t>(t.block_bytes));
    const size_t got = dosdma_read(channel, card.partial.data() + had, want);
    card.partial.resize(had + got);
    if (got < want) {
        return false;  // stalled
    }
    block.data.swap(card.partial);
    card.partial.clear();
    block.bits = t.bits;
    block.is_signed = t.is_signed;
    // Command 41h can set a rate of 0, which would divide by zero below.
    block.rate = card.rate > 0 ? card.rate : 1;
    block.generation = t.generation;
    const int64_t samples = static_cast<int64_t>(block.data.size()) / (t.bits / 8);
    // 1024 samples at 22050 Hz last 46439909 ns. The product needs 64 bits, as it passes 32 bits
    // from 5 samples on.
    block.ns = samples * 1000000000 / block.rate;
    return true;
}

// The block leaves the card: the speaker applied, a copy to the tap. Called
// without any lock.
void play_block(block_t &block)
{
    std::lock_guard<std::mutex> guard(card.lock);
    if (!card.speaker && card.version < 0x400) {
        // 80h is the middle of the unsigned 8-bit range, hence silence. The block keeps its
        // length, so timing and interrupts go on as with sound. From version 4 on the speaker flag
        // does not affect the samples.
        std::fill(block.data.begin(), block.data.end(), static_cast<uint8_t>(0x80));
    }
    // A block that would pass the limit is left out whole, so the tap holds no partial blocks from
    // here.
    if (card.tap_enabled && card.tap.size() + block.data.size() <= tap_limit) {
        card.tap.insert(card.tap.end(), block.data.begin(), block.data.end());
    }
}

// Ends a block: the transfer goes on or (single cycle) ends, and the IRQ is
// raised unless it is still up. Called without any lock.
void finish_block(const block_t &block)
{
    int irq = -1;
    {
        std::lock_guard<std::mutex> guard(card.lock);
        // The transfer was stopped or replaced while the block played, so its end must raise
        // nothing.
        if (block.generation != card.transfer.generation || !card.transfer.active) {
            return;
        }
        // Ended before the interrupt is raised, so that a handler can start the next transfer
        // without having it ended here afterwards.
        if (!card.transfer.auto_init) {
            card.transfer.active = false;
            card.transfer.generation++;
        }
        bool &pending = block.bits == 16 ? card.irq16_pending : card.irq8_pending;
        // Both widths share one IRQ line. An unacknowledged interrupt of either keeps this one
        // from being raised, though its flag is still set.
        if (!card.irq8_pending && !card.irq16_pending) {
            irq = card.irq;
        }
        pending = true;
    }
    if (irq >= 0) {
        interrupts_raised++;
        // Outside the lock, because the handler will use the card's ports, which take card.lock,
        // and because the IRQ lock has to come first.
        dospic_raise_irq(irq);
    }
}

struct stream_t {
    AUDIOSTREAM *stream = nullptr;
    int bits = 0, rate = 0, samples = 0;
};

void stream_close(stream_t &s)
{
    if (s.stream != nullptr) {
        stop_audio_stream(s.stream);
        s.stream = nullptr;
    }
}

// Hands a block to Allegro; false when the stream cannot be had.
bool stream_play(stream_t &s, const block_t &block)
{
    const int samples = static_cast<int>(block.data.size()) / (block.bits / 8);
    // An Allegro stream has a fixed width, rate and length, so a block that differs in any of them
    // needs a new one.
    if (s.stream == nullptr || s.bits != block.bits || s.rate != block.rate ||
        s.samples != samples) {
        stream_close(s);
        s.stream = play_audio_stream(samples, block.bits, FALSE, block.rate, 255, 128);
        if (s.stream == nullptr) {
            return false;
        }
        s.bits = block.bits;
        s.rate = block.rate;
        s.samples = samples;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(card.lock);
            // Reported as success so that the caller does not switch to timed playback; it checks
            // the stop flag itself.
            if (card.stop_thread) {
                return true;
            }
        }
        // Null until Allegro wants more data. This waiting is what paces the thread when it plays
        // through Allegro.
        void *buffer = get_audio_stream_buffer(s.stream);
        if (buffer != nullptr) {
            if (block.bits == 16) {
                auto *out = static_cast<uint16_t *>(buffer);
                // Allegro streams take unsigned samples, and flipping the top bit converts signed
                // ones: 8000h (-32768) becomes 0, and 0 becomes the middle, 8000h.
                const uint16_t flip = block.is_signed ? 0x8000 : 0;
                for (int i = 0; i < samples; i++) {
                    out[i] = static_cast<uint16_t>(block.data[2 * i] | block.data[2 * i + 1] << 8) ^
                             flip;
                }
            } else {
                auto *out = static_cast<uint8_t *>(buffer);
                const uint8_t flip = block.is_signed ? 0x80 : 0;
                for (int i = 0; i < samples; i++) {
                    out[i] = block.data[i] ^ flip;
                }
            }
            // Tells Allegro that the buffer is filled and may be played.
            free_audio_stream_buffer(s.stream);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void thread_main(bool use_allegro)
{
    stream_t stream;
    steady::time_point deadline = steady::now();
    bool idle = true;
    std::unique_lock<std::mutex> lk(card.lock);
    while (!card.stop_thread) {
        block_t block;
        if (!take_block(block)) {
            // take_block fails either because nothing is running, which lasts until somebody
            // notifies, or because the DMA has too few bytes, which may change without a
            // notification.
            if (!card.transfer.active || card.transfer.paused) {
                idle = true;
                card.wake.wait(lk);
            } else {
                // Stalled on the DMA: look again shortly.
                card.wake.wait_for(lk, std::chrono::milliseconds(1));
            }
            continue;
        }
        lk.unlock();
        const steady::time_point now = steady::now();
        // Deadlines normally build on each other, so small delays do not add up. After a pause, or
        // when more than 200 ms late, the schedule starts afresh instead of rushing through blocks
        // to catch up.
        if (idle || deadline < now - std::chrono::milliseconds(200)) {
            deadline = now;
        }
        idle = false;
        deadline += std::chrono::nanoseconds(block.ns);
        bool played = false;
        if (use_allegro) {
            // Before the output, so that the speaker's silence is in the data Allegro gets.
            play_block(block);
            played = stream_play(stream, block);
            if (!played) {
                use_allegro = false;
            }
        }
        lk.lock();
        if (!played) {
            // Without Allegro the block lasts until its deadline. A stop request or a new
            // generation ends the wait early, and finish_block then drops a block of an old
            // transfer.
            card.wake.wait_until(lk, deadline, [&] {
                return card.stop_thread || card.transfer.generation != block.generation;
            });
        }
        if (card.stop_thread) {
            break;
        }
        lk.unlock();
        if (!played) {
            play_block(block);
        }
        // Called unlocked; the handler it may run can write to the card and start another transfer
        // from this thread.
        finish_block(block);
        lk.lock();
    }
    lk.unlock();
    stream_close(stream);
}

void stop_thread()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(card.lock);
        if (!card.thread_running) {
            return;
        }
        card.stop_thread = true;
        card.thread_running = false;
        // Taken out under the lock, so a second caller finds no running thread and does not join
        // the same one.
        t.swap(card.thread);
    }
    card.wake.notify_all();
    // The lock must be free here, as the thread needs it to see the stop flag. This must not be
    // called from the playback thread, which cannot join itself.
    t.join();
    std::lock_guard<std::mutex> guard(card.lock);
    // Cleared only after the thread is gone, or it could miss the request; a later thread needs it
    // clear.
    card.stop_thread = false;
}

void program_exit()
{
    {
        std::lock_guard<std::mutex> guard(card.lock);
        // Set before the thread is stopped, so that no transfer can start another one. A
        // std::thread still joinable when card is destroyed would terminate the program.
        card.exiting = true;
    }
    stop_thread();
}

// Before the library goes: the stream must not outlive it.
void library_exit()
{
    stop_thread();
    std::lock_guard<std::mutex> guard(card.lock);
    // Later threads then use timed playback, because allegro_tried stays set and the sound is not
    // installed again.
    card.allegro_usable = false;
}

// Makes sure a thread plays the transfer just started. Called without the
// card's lock, on the flow that started it.
void ensure_thread()
{
    bool try_allegro = false;
    {
        std::lock_guard<std::mutex> guard(card.lock);
        if (card.fake_clock || card.thread_running || card.exiting) {
            card.wake.notify_all();
            return;
        }
        // While the library is not up, nothing is marked as tried, so a later transfer can still
        // make the attempt.
        try_allegro = !card.allegro_tried && vga_library_is_up();
        card.allegro_tried = card.allegro_tried || try_allegro;
    }
    if (try_allegro) {
        // Done without the lock. Installation can succeed without any digital driver, hence the
        // second test.
        const bool usable = install_sound(DIGI_AUTODETECT, MIDI_NONE, nullptr) == 0 &&
                            digi_card != DIGI_NONE;
        std::lock_guard<std::mutex> guard(card.lock);
        card.allegro_usable = usable;
        if (!card.library_exit_registered) {
            card.library_exit_registered = true;
            vga_at_library_exit(library_exit);
        }
    }
    std::lock_guard<std::mutex> guard(card.lock);
    // Checked again, since another flow may have started a thread or changed these flags while the
    // lock was free.
    if (card.fake_clock || card.thread_running || card.exiting) {
        return;
    }
    if (!card.exit_registered) {
        card.exit_registered = true;
        std::atexit(program_exit);
    }
    const bool use_allegro = card.allegro_usable && vga_library_is_up();
    card.thread_running = true;
    // The new thread first waits for card.lock, which this function still holds.
    card.thread = std::thread(thread_main, use_allegro);
}

void fake_advance(int64_t ns)
{
    std::unique_lock<std::mutex> lk(card.lock);
    // With auto-init blocks of 10 ms, an advance of 25 ms ends blocks at 10 and 20 ms and leaves a
    // third one due at 30 ms.
    const int64_t target = card.fake_now + ns;
    for (;;) {
        if (card.fake_has_block && card.fake_block.generation != card.transfer.generation) {
            card.fake_has_block = false;  // that transfer was stopped
        }
        if (!card.fake_has_block) {
            if (!take_block(card.fake_block)) {
                // Nothing to play, or the DMA has run short: the time passes all the same.
                card.fake_now = target;
                return;
            }
            card.fake_has_block = true;
            card.fake_block_end = card.fake_now + card.fake_block.ns;
        }
        if (card.fake_block_end > target) {
            card.fake_now = target;
            return;
        }
        // The clock stands at the block's end while its interrupt runs, so the next block starts
        // from there and not from the target.
        card.fake_now = card.fake_block_end;
        card.fake_has_block = false;
        block_t block;
        block.data.swap(card.fake_block.data);
        // Rate and duration are left out, as play_block and finish_block do not use them.
        block.bits = card.fake_block.bits;
        block.generation = card.fake_block.generation;
        lk.unlock();
        play_block(block);
        finish_block(block);
        lk.lock();
    }
}

uint16_t card_port(uint16_t port, bool &inside)
{
    configure();
    // The card answers at 16 ports, 220h to 22Fh by default. The returned offset means something
    // only when inside is true.
    inside = card.configured_version != 0 && port >= card.port && port < card.port + 0x10;
    return static_cast<uint16_t>(port - card.port);
}

}  // namespace

uint8_t dossb_inportb(uint16_t port)
{
    std::lock_guard<std::mutex> guard(card.lock);
    bool inside;
    const uint16_t offset = card_port(port, inside);
    if (!inside) {
        return 0xff;
    }
    switch (offset) {
    case DOSSB_MIXER_INDEX:
        // The mixer answers from version 3 on; older cards read FFh and ignore writes.
        return card.version >= 0x300 ? card.mixer_index : 0xff;
    case DOSSB_MIXER_DATA:
        return card.version >= 0x300 ? card.mixer[card.mixer_index] : 0xff;
    case DOSSB_DSP_READ:
        if (!card.read_queue.empty()) {
            card.last_read = card.read_queue.front();
            card.read_queue.pop_front();
        }
        return card.last_read;
    case DOSSB_DSP_WRITE:
        return 0x7f;  // ready
    case DOSSB_DSP_STATUS:
        // Reading the status also acknowledges the 8-bit interrupt. The top bit of the result is
        // set while answers wait in the queue.
        card.irq8_pending = false;
        return card.read_queue.empty() ? 0x7f : 0xff;
    case DOSSB_DSP_ACK16:
        if (card.version >= 0x400) {
            card.irq16_pending = false;
        }
        return 0xff;
    default:
        return 0xff;
    }
}

void dossb_outportb(uint16_t port, uint8_t value)
{
    // Decided under the lock and acted on after it, because ensure_thread takes card.lock itself
    // and the mutex is not recursive.
    bool started = false;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(card.lock);
        bool inside;
        const uint16_t offset = card_port(port, inside);
        if (!inside) {
            return;
        }
        const unsigned generation_before = card.transfer.generation;
        switch (offset) {
        case DOSSB_MIXER_INDEX:
            if (card.version >= 0x300) {
                card.mixer_index = value;
            }
            break;
        case DOSSB_MIXER_DATA:
            if (card.version >= 0x300) {
                // Writing any value to register 0 restores the mixer's defaults.
                if (card.mixer_index == 0x00) {
                    reset_mixer();
                } else {
                    card.mixer[card.mixer_index] = value;
                }
            }
            break;
        case DOSSB_DSP_RESET:
            dsp_reset(value);
            break;
        case DOSSB_DSP_WRITE: {
            const unsigned generation = card.transfer.generation;
            const bool was_paused = card.transfer.paused;
            dsp_write(value);
            // A new transfer shows as a changed generation, and a resumed one as a pause that
            // ended without one.
            started = card.transfer.active &&
                      (generation != card.transfer.generation ||
                       (was_paused && !card.transfer.paused));
            break;
        }
        default:
            break;
        }
        changed = generation_before != card.transfer.generation;
    }
    if (started) {
        ensure_thread();
    } else if (changed) {
        // A transfer was ended without a new one, so the thread is woken to give up its wait.
        card.wake.notify_all();
    }
}

int dossb_port()
{
    std::lock_guard<std::mutex> guard(card.lock);
    configure();
    return card.port;
}

int dossb_irq()
{
    std::lock_guard<std::mutex> guard(card.lock);
    configure();
    return card.irq;
}

int dossb_dma8()
{
    std::lock_guard<std::mutex> guard(card.lock);
    configure();
    return card.dma8;
}

int dossb_dma16()
{
    std::lock_guard<std::mutex> guard(card.lock);
    configure();
    return card.dma16;
}

void dossb_set_version(int version)
{
    std::lock_guard<std::mutex> guard(card.lock);
    // The DSP keeps its present version until the next reset, but 0 takes the card off the ports
    // at once.
    card.configured_version = version;
}

dossb_output_t dossb_output()
{
    std::lock_guard<std::mutex> guard(card.lock);
    const transfer_t &t = card.transfer;
    // Width and block size remain those of the last transfer after it has ended.
    return {t.active && !t.paused ? 1 : 0, t.bits, card.rate, t.block_bytes,
            t.auto_init ? 1 : 0, card.speaker ? 1 : 0};
}

uint8_t dossb_mixer(int reg)
{
    std::lock_guard<std::mutex> guard(card.lock);
    return card.mixer[reg & 0xff];
}

long dossb_interrupts()
{
    return interrupts_raised.load();
}

void dossb_use_fake_clock(int on)
{
    if (on) {
        {
            std::lock_guard<std::mutex> guard(card.lock);
            // Set before the thread is stopped, so that ensure_thread cannot start another one in
            // between.
            card.fake_clock = true;
        }
        stop_thread();
        return;
    }
    bool active;
    {
        std::lock_guard<std::mutex> guard(card.lock);
        card.fake_clock = false;
        // A block the fake clock had not finished is dropped; the thread goes on with the next
        // one.
        card.fake_has_block = false;
        active = card.transfer.active;
    }
    if (active) {
        ensure_thread();
    }
}

void dossb_fake_advance(int64_t ns)
{
    if (ns > 0) {
        fake_advance(ns);
    }
}

void dossb_tap_enable(int on)
{
    std::lock_guard<std::mutex> guard(card.lock);
    card.tap_enabled = on != 0;
    if (!on) {
        card.tap.clear();
    }
}

size_t dossb_tap_read(void *buffer, size_t size)
{
    std::lock_guard<std::mutex> guard(card.lock);
    // Bytes beyond size stay in the tap for the next call.
    const size_t n = std::min(size, card.tap.size());
    std::copy_n(card.tap.begin(), n, static_cast<uint8_t *>(buffer));
    card.tap.erase(card.tap.begin(), card.tap.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

size_t dossb_dsp_log(uint8_t *buffer, size_t size)
{
    std::lock_guard<std::mutex> guard(card.lock);
    const size_t n = std::min(size, card.dsp_log.size());
    std::copy_n(card.dsp_log.begin(), n, buffer);
    // Empties the log completely, including bytes beyond size.
    card.dsp_log.clear();
    return n;
}

void dossb_drop_version_bytes(int keep)
{
    std::lock_guard<std::mutex> guard(card.lock);
    card.drop_version_keep = keep;
}

void dossb_reset_for_tests()
{
    // Before the lock, since stop_thread takes it and waits for the thread, which needs it too.
    stop_thread();
    std::lock_guard<std::mutex> guard(card.lock);
    // Makes the next port access read BLASTER again. The exit hooks stay registered, so their
    // flags are not reset.
    card.configured = false;
    card.port = 0x220;
    card.irq = 5;
    card.dma8 = 1;
    card.dma16 = 5;
    card.configured_version = card.version = default_version;
    card.in_reset = false;
    card.read_queue.clear();
    card.last_read = 0xff;
    card.command = -1;
    card.parameters.clear();
    card.dsp_log.clear();
    card.drop_version_keep = -1;
    card.speaker = false;
    card.rate = 1000000 / 256;
    card.high_speed_block = default_high_speed_block;
    card.transfer = transfer_t{};
    card.partial.clear();
    card.irq8_pending = card.irq16_pending = false;
    reset_mixer();
    card.mixer_index = 0;
    card.tap_enabled = false;
    card.tap.clear();
    card.fake_clock = false;
    card.fake_now = 0;
    card.fake_has_block = false;
    card.exiting = false;
    interrupts_raised = 0;
}
