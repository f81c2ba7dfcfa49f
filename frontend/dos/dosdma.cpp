// The DMA controllers of the DOS stand-in.
#include "frontend/dos/dosdma.h"
#include "frontend/dos/dosdma_internal.h"

#include <algorithm>
#include <mutex>

#include "frontend/dos/dosmem.h"

namespace {

struct channel_t {
    uint32_t base = 0;     // first address of the transfer
    uint32_t length = 0;   // bytes of the transfer
    // Stays below length while the channel runs: dosdma_read either wraps it to 0 or stops the
    // channel on reaching the end.
    uint32_t position = 0; // bytes done
    bool auto_init = false;
    bool running = false;
};

struct dma_state_t {
    // Held for a whole call, so a device thread never reads a half-programmed channel.
    std::mutex lock;
    channel_t channels[DOSDMA_CHANNELS];
};
dma_state_t dma;

bool valid_channel(int channel)
{
    // Channel 4 links the two controllers on a PC and carries no transfers.
    return channel >= 0 && channel < DOSDMA_CHANNELS && channel != 4;
}

}  // namespace

int dosdma_allocate_mem(int bytes, int *sel, unsigned long *phys)
{
    // The limit is one 64 KiB page, the most that fits without crossing a boundary.
    if (bytes < 1 || bytes > 0x10000) {
        return -1;
    }
    const long segment = dosmem_alloc_dma(static_cast<uint32_t>(bytes));
    if (segment < 0) {
        return -1;
    }
    *sel = static_cast<int>(segment);
    *phys = static_cast<unsigned long>(segment) * 16;
    return 0;
}

void dosdma_start(int channel, unsigned long addr, int size, int auto_init, int input)
{
    if (!valid_channel(channel)) {
        return;
    }
    std::lock_guard<std::mutex> guard(dma.lock);
    channel_t &c = dma.channels[channel];
    // Cleared before the checks, so a refused start leaves the channel stopped with nothing to do,
    // whatever ran on it before.
    c = channel_t{};
    // The first and last byte must share a page: on channel 1, address 1F000h with 1000h bytes
    // ends at 1FFFFh and passes, while 1001h bytes reach 20000h and are refused.
    const unsigned long page = channel < 4 ? 0x10000 : 0x20000;
    if (input || size < 1 || addr + static_cast<unsigned long>(size) > DOSMEM_SIZE ||
        addr / page != (addr + size - 1) / page) {
        return;
    }
    c.base = static_cast<uint32_t>(addr);
    c.length = static_cast<uint32_t>(size);
    c.auto_init = auto_init != 0;
    c.running = true;
}

void dosdma_stop(int channel)
{
    if (!valid_channel(channel)) {
        return;
    }
    std::lock_guard<std::mutex> guard(dma.lock);
    dma.channels[channel].running = false;
}

int dosdma_todo(int channel)
{
    if (!valid_channel(channel)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(dma.lock);
    const channel_t &c = dma.channels[channel];
    return static_cast<int>(c.length - c.position);
}

size_t dosdma_read(int channel, void *buffer, size_t size)
{
    if (!valid_channel(channel)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(dma.lock);
    channel_t &c = dma.channels[channel];
    auto *out = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    // An auto-initialising channel can wrap inside one call: length 100, position 90 and size 30
    // copy 10 bytes, then 20 from the start, leaving position 20.
    while (done < size && c.running && c.position < c.length) {
        const size_t n = std::min<size_t>(size - done, c.length - c.position);
        dosmem_get(c.base + c.position, n, out + done);
        done += n;
        c.position += static_cast<uint32_t>(n);
        if (c.position == c.length) {
            if (c.auto_init) {
                c.position = 0;
            } else {
                // The position stays at the end, so dosdma_todo gives 0.
                c.running = false;
            }
        }
    }
    return done;
}

int dosdma_active(int channel)
{
    if (!valid_channel(channel)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(dma.lock);
    const channel_t &c = dma.channels[channel];
    return c.running && c.position < c.length ? 1 : 0;
}

void dosdma_reset_for_tests()
{
    std::lock_guard<std::mutex> guard(dma.lock);
    for (channel_t &c : dma.channels) {
        c = channel_t{};
    }
}
