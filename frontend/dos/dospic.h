// The two interrupt controllers (8259A) of the DOS stand-in and the hardware
// interrupt vectors hooked on them.
//
// A device raises its IRQ line from a thread of its own; when the line is
// unmasked (for IRQ 8-15 also the cascade input, IRQ 2, on the master) and
// not already in service, the handler hooked on its vector (IRQ + 8 for IRQ
// 0-7, IRQ + 68h for IRQ 8-15) runs as an interrupt handler under the IRQ
// lock, and the line stays in service until an end of interrupt. An
// interrupt that finds its line masked, in service or without a handler is
// lost.
//
// Ports: 20h and A0h take commands (20h = non-specific end of interrupt:
// the highest-priority line in service ends); 21h and A1h are the mask
// registers (bit n masks line n of that controller).
#pragma once

#include <cstdint>

inline constexpr uint16_t DOSPIC_MASTER_COMMAND = 0x20;
inline constexpr uint16_t DOSPIC_MASTER_MASK = 0x21;
inline constexpr uint16_t DOSPIC_SLAVE_COMMAND = 0xa0;
inline constexpr uint16_t DOSPIC_SLAVE_MASK = 0xa1;
inline constexpr uint8_t DOSPIC_EOI = 0x20;

// The masks as the BIOS leaves them: timer, keyboard and cascade open on
// the master, the real-time clock and the mouse open on the slave.
inline constexpr uint8_t DOSPIC_MASTER_MASK_AT_BOOT = 0xb8;
inline constexpr uint8_t DOSPIC_SLAVE_MASK_AT_BOOT = 0x8e;

using dospic_handler_t = int (*)();

// The vector of a line (0-15); -1 outside.
int dospic_irq_vector(int irq);

// Hooks handler on vector number num (8-0Fh, 70h-77h). 0, or -1 for
// another number, a null handler or a vector already hooked.
int dospic_install_irq(int num, dospic_handler_t handler);
// Unhooks it. On return the handler is not running (unless this is called
// from it) and is not called again.
void dospic_remove_irq(int num);
// 1 while a handler is hooked on num.
int dospic_irq_installed(int num);

// A device raises line irq (0-15). Must not be called while holding the IRQ
// lock (except from a handler or the main flow between disable() and
// enable(), where the handler runs at once). Returns 1 when a handler ran.
int dospic_raise_irq(int irq);

uint8_t dospic_inportb(uint16_t port);
void dospic_outportb(uint16_t port, uint8_t value);

// Lines in service, bit n for IRQ n.
unsigned dospic_in_service();
// End-of-interrupt commands taken by each controller (0 master, 1 slave).
long dospic_eoi_count(int controller);
