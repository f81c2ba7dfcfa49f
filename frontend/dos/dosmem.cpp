// Conventional memory of the DOS stand-in.
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"

#include <atomic>
#include <iterator>
#include <map>

namespace {

// Keeps the 1 MiB arena as an array of atomic bytes and, apart from it, an ordered map of the
// blocks handed out. Reads, writes and copies go through dosmem_peekb and dosmem_pokeb, which wrap
// the address, so a word or a copy that runs past the end goes on at address 0. Allocation leaves
// the arena alone: it looks for a gap between map entries and records a segment, so a new block
// holds whatever bytes were there. The map has no lock of its own, unlike the bytes, which may be
// shared between threads.
std::atomic<uint8_t> arena[DOSMEM_SIZE];

static_assert(sizeof(std::atomic<uint8_t>) == 1);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// Blocks in use: first segment -> length in paragraphs.
std::map<uint32_t, uint32_t> blocks;

uint32_t wrap(uint32_t address)
{
    // The mask works as a modulo because the size is a power of two: 100010h becomes 10h.
    return address & (DOSMEM_SIZE - 1);
}

// The first free run at or after segment from that can hold paragraphs
// paragraphs, with its start chosen by place (start of the run -> start of
// the block, or an impossible value to skip the run).
template <class Place>
long first_fit(uint32_t paragraphs, Place place)
{
    uint32_t free_start = DOSMEM_FIRST_SEGMENT;
    auto it = blocks.begin();
    for (;;) {
        uint32_t free_end = it != blocks.end() ? it->first : DOSMEM_END_SEGMENT;
        uint32_t start = place(free_start);
        // Neither value can overflow, since both callers limit paragraphs first. With a block of
        // 10h paragraphs at 1000h, the first gap is empty, so free_start moves on to 1010h and a
        // request for 20h lands there.
        if (start >= free_start && start + paragraphs <= free_end) {
            blocks.emplace(start, paragraphs);
            return start;
        }
        if (it == blocks.end()) {
            return -1;
        }
        free_start = it->first + it->second;
        ++it;
    }
}

}  // namespace

uint8_t dosmem_peekb(uint32_t address)
{
    return arena[wrap(address)].load(std::memory_order_relaxed);
}

uint16_t dosmem_peekw(uint32_t address)
{
    return static_cast<uint16_t>(dosmem_peekb(address) | dosmem_peekb(address + 1) << 8);
}

void dosmem_pokeb(uint32_t address, uint8_t value)
{
    arena[wrap(address)].store(value, std::memory_order_relaxed);
}

void dosmem_pokew(uint32_t address, uint16_t value)
{
    dosmem_pokeb(address, static_cast<uint8_t>(value));
    dosmem_pokeb(address + 1, static_cast<uint8_t>(value >> 8));
}

void dosmem_get(uint32_t address, size_t length, void *buffer)
{
    auto *out = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < length; ++i) {
        out[i] = dosmem_peekb(address + static_cast<uint32_t>(i));
    }
}

void dosmem_put(uint32_t address, size_t length, const void *buffer)
{
    const auto *in = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < length; ++i) {
        dosmem_pokeb(address + static_cast<uint32_t>(i), in[i]);
    }
}

long dosmem_alloc(uint32_t paragraphs)
{
    if (paragraphs == 0 || paragraphs > DOSMEM_END_SEGMENT - DOSMEM_FIRST_SEGMENT) {
        return -1;
    }
    return first_fit(paragraphs, [](uint32_t start) { return start; });
}

int dosmem_free(uint16_t segment)
{
    // Only the first segment of a block is a key, so a segment inside a block gives -1.
    return blocks.erase(segment) == 1 ? 0 : -1;
}

int dosmem_resize(uint16_t segment, uint32_t paragraphs)
{
    auto it = blocks.find(segment);
    if (it == blocks.end() || paragraphs == 0) {
        return -1;
    }
    auto next = std::next(it);
    uint32_t limit = next != blocks.end() ? next->first : DOSMEM_END_SEGMENT;
    // A block at 1000h followed by one at 1040h can grow to 40h paragraphs; shrinking passes this
    // test too.
    if (paragraphs > limit - segment) {
        return -1;
    }
    it->second = paragraphs;
    return 0;
}

uint32_t dosmem_largest_free()
{
    uint32_t largest = 0;
    uint32_t free_start = DOSMEM_FIRST_SEGMENT;
    for (const auto &[start, length] : blocks) {
        if (start - free_start > largest) {
            largest = start - free_start;
        }
        free_start = start + length;
    }
    // The loop covers the gaps before blocks, so the run after the last one is measured here.
    if (DOSMEM_END_SEGMENT - free_start > largest) {
        largest = DOSMEM_END_SEGMENT - free_start;
    }
    return largest;
}

long dosmem_alloc_dma(uint32_t bytes)
{
    if (bytes == 0 || bytes > 0x10000) {
        return -1;
    }
    constexpr uint32_t page_paragraphs = 0x1000;  // 64 KiB
    uint32_t paragraphs = (bytes + 15) / 16;
    return first_fit(paragraphs, [paragraphs](uint32_t start) {
        // Move the block to the next 64 KiB page when it would cross one.
        uint32_t page_end = (start / page_paragraphs + 1) * page_paragraphs;
        // A block of 200h paragraphs at 1F00h would end at 2100h, beyond the page end 2000h, so it
        // moves to 2000h. One move is enough, as a block is at most one page long; first_fit then
        // checks that it still fits the gap.
        return start + paragraphs <= page_end ? start : page_end;
    });
}

void dosmem_reset_for_tests()
{
    for (auto &byte : arena) {
        byte.store(0, std::memory_order_relaxed);
    }
    blocks.clear();
}
