// The 6525 TPI of the IEEE-488 cartridge, in the cartridge's I/O-2 page:
// port A the bus control lines, port B the data lines, port C the EXROM line
// (or the interrupt latches in interrupt mode).
#pragma once

#include "core/types.h"

struct snapshot_t;

// Registers, by the low three address bits.
inline constexpr int TPI_PA = 0;
inline constexpr int TPI_PB = 1;
inline constexpr int TPI_PC = 2;  // interrupt latches in interrupt mode
inline constexpr int TPI_DDRA = 3;
inline constexpr int TPI_DDRB = 4;
inline constexpr int TPI_DDRC = 5;  // interrupt mask in interrupt mode
inline constexpr int TPI_CR = 6;
inline constexpr int TPI_AIR = 7;

void tpi_init();
void tpi_reset();
void tpi_store(WORD addr, BYTE byte);
BYTE tpi_read(WORD addr);
BYTE tpi_peek(WORD addr);

// Interrupt inputs 0-4 and port C inputs (level 0 low, else high).
void tpi_set_interrupt_input(int input, int level);
void tpi_set_input_bit(int bit, int level);

int tpi_snapshot_write(snapshot_t *s);
int tpi_snapshot_read(snapshot_t *s);
