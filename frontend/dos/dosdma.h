// The DMA controllers (8237) of the DOS stand-in, over the conventional
// memory arena (dosmem.h), and DMA-safe buffers in it.
//
// Channels 0-3 move bytes, channels 5-7 words; both are counted in bytes
// here. A channel is started on a linear address and a length; a device
// pulls bytes from it with dosdma_read. In single mode the channel stops at
// the end of the transfer (terminal count); in auto-initialising mode it
// starts over at the first address.
//
// The main flow programs channels; a device thread reads them. Nothing here
// takes the IRQ lock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int DOSDMA_CHANNELS = 8;

// A buffer of bytes (1 to 65536) below 1 MiB that does not cross a 64 KiB
// boundary: its selector (here the segment, released with dosmem_free) and
// linear address. 0, or -1 when no such memory is left.
int dosdma_allocate_mem(int bytes, int *sel, unsigned long *phys);

// Starts channel on size bytes at linear address addr, single (auto_init 0)
// or auto-initialising; input (device to memory) is not supported and
// leaves the channel stopped. A transfer must not cross a 64 KiB boundary
// (128 KiB on the word channels); one that does, or an invalid channel,
// leaves it stopped.
void dosdma_start(int channel, unsigned long addr, int size, int auto_init, int input);
// Masks the channel; its position stays.
void dosdma_stop(int channel);
// Bytes left until the end of the transfer (a whole transfer again right
// after an auto-initialising channel wrapped); 0 for a stopped single
// transfer that ran out.
int dosdma_todo(int channel);

// The device side: copies up to size bytes from the channel's position into
// buffer and advances. Returns how many came: fewer when the channel is
// masked or a single transfer ends.
size_t dosdma_read(int channel, void *buffer, size_t size);
// 1 while the channel runs (started, not masked, not at terminal count).
int dosdma_active(int channel);
