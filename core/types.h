// Basic types shared by every component.
#pragma once

#include <cstdint>

// A processor's cycle count. Compared unsigned; the clock guard keeps real
// clocks below 0xffefffff, so CLOCK_NEVER never occurs as a real time.
using clk_t = uint32_t;
inline constexpr clk_t CLOCK_NEVER = 0xffffffffu;

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
