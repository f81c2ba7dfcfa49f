// The C64 keyboard matrix and the joystick bytes that CIA1 reads.
//
// Key changes go to a pending copy of the matrix and become live through the
// "Keyboard" alarm 1000 cycles after the last change, so that they reach the
// C64 at a defined emulated time. Both functions that arm alarms run on the
// emulation's flow of control only.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/types.h"

inline constexpr int KEYMATRIX_ROWS = 16;
inline constexpr int KEYMATRIX_COLUMNS = 8;
inline constexpr clk_t KEYMATRIX_DELAY = 1000;

// Live matrix: by row (bit n = column n pressed) and by column (bit n = row n).
extern int32_t keymatrix_rows[KEYMATRIX_ROWS];
extern int32_t keymatrix_columns[KEYMATRIX_COLUMNS];

// Joystick bytes: index 1 control port 1, index 2 control port 2; bits up 1,
// down 2, left 4, right 8, fire 16, set while active. The front end writes
// them directly, possibly from its input thread.
inline constexpr BYTE JOYPORT_UP = 0x01;
inline constexpr BYTE JOYPORT_DOWN = 0x02;
inline constexpr BYTE JOYPORT_LEFT = 0x04;
inline constexpr BYTE JOYPORT_RIGHT = 0x08;
inline constexpr BYTE JOYPORT_FIRE = 0x10;
extern std::atomic<uint8_t> joyport_values[3];

// Creates the "Keyboard" and "Joystick" alarms on the main processor's context.
void keymatrix_init();
// A negative (or too large) row or column is ignored.
void keymatrix_set_key(int row, int column, int pressed);
// Clears the live and the pending matrix.
void keymatrix_clear();

// The joystick latch: changes of the pending bytes become live 1000 cycles
// after the last one; joyport_clear clears a pending byte without an alarm.
void joyport_set_value(int port, BYTE value);
void joyport_or_value(int port, BYTE bits);
void joyport_and_value(int port, BYTE mask);
void joyport_clear(int port);
