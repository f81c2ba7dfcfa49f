// Conventional memory of the DOS stand-in: a 1 MiB arena addressed by linear
// (segment * 16 + offset) addresses, wrapping at 1 MiB. It holds the text
// screen at B8000h, the BIOS keyboard flag byte at 0:417h, and the DOS
// memory blocks and DMA buffers given out in paragraphs of 16 bytes. Every
// byte is atomic, so handlers may read and write the arena while the main
// flow does; a word access is two byte accesses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DOSMEM_SIZE = 0x100000;
inline constexpr uint32_t DOSMEM_TEXT_SCREEN = 0xb8000;
inline constexpr uint32_t DOSMEM_KBD_FLAGS = 0x417;
// The paragraphs given out by dosmem_alloc: segments 1000h up to A000h.
inline constexpr uint32_t DOSMEM_FIRST_SEGMENT = 0x1000;
inline constexpr uint32_t DOSMEM_END_SEGMENT = 0xa000;

constexpr uint32_t dosmem_linear(uint16_t segment, uint16_t offset)
{
    return (static_cast<uint32_t>(segment) * 16 + offset) & (DOSMEM_SIZE - 1);
}

uint8_t dosmem_peekb(uint32_t address);
uint16_t dosmem_peekw(uint32_t address);  // little-endian
void dosmem_pokeb(uint32_t address, uint8_t value);
void dosmem_pokew(uint32_t address, uint16_t value);
// Block copies out of and into the arena.
void dosmem_get(uint32_t address, size_t length, void *buffer);
void dosmem_put(uint32_t address, size_t length, const void *buffer);

// DOS memory blocks, on the main flow only. dosmem_alloc gives the segment of
// a new block of paragraphs paragraphs (at least 1), or -1 when no free run is
// that long. dosmem_free and dosmem_resize take a segment from dosmem_alloc
// (else -1); a block grows only in place, into free paragraphs after it.
long dosmem_alloc(uint32_t paragraphs);
int dosmem_free(uint16_t segment);
int dosmem_resize(uint16_t segment, uint32_t paragraphs);
// The longest run of free paragraphs.
uint32_t dosmem_largest_free();
// A block of at least bytes bytes (1 to 65536) for DMA: it lies below 1 MiB
// and does not cross a 64 KiB boundary. Its segment, or -1. Freed with
// dosmem_free.
long dosmem_alloc_dma(uint32_t bytes);
