// The keyboard buffer: text typed into the C64 through the kernal's own
// keyboard buffer, a batch per frame, as fast as the kernal takes it.
#pragma once

#include <cstddef>

#include "core/types.h"

inline constexpr size_t KBDBUF_SIZE = 16384;

// buffer and count: the kernal's buffer ($277) and count ($C6); size: the
// kernal buffer's size (10); min_clk: nothing is typed before this clock
// (0 disables the buffer). Queues the text that "-keybuf" left.
void kbdbuf_init(int buffer, int count, int size, clk_t min_clk);
// 0, or -1 (nothing queued) when disabled or when the text does not fit.
int kbdbuf_feed(const char *text);
// Moves the next batch into the kernal's buffer once the kernal emptied it.
void kbdbuf_flush();
// 1 when the kernal's count is 0.
int kbdbuf_is_empty();
int kbdbuf_init_cmdline_options();

// Text for a command line: "\XX" (two hexadecimal digits) gives that byte,
// "\r", "\n" and a real line end give RETURN. Queued at once when the buffer
// is enabled, else kept for kbdbuf_init like the text of "-keybuf".
int kbdbuf_type_text(const char *text);
