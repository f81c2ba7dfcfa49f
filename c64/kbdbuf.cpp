// The keyboard buffer.
#include "c64/kbdbuf.h"
#include "c64/kbdbuf_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"

namespace {

constexpr BYTE RETURN_KEY = 13;

// Circular queue: head is the index of the oldest byte and queued the number waiting, so the next
// free slot is (head + queued) % KBDBUF_SIZE.
BYTE ring[KBDBUF_SIZE];
size_t head;
size_t queued;

int kernal_buffer;
int kernal_count;
int kernal_size;
clk_t min_clock;
bool enabled;

// Text waiting for kbdbuf_init; it may hold zero bytes.
std::string pending_text;

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// The text (cut to the ring's size) with "\XX" replaced by byte XX; with
// returns, also "\r", "\n" and line ends become RETURN.
std::string rewrite(const char *text, bool returns)
{
    // The cut counts source characters. Escapes only shrink the text, so the result can't be
    // longer than the ring.
    const size_t length = strnlen(text, KBDBUF_SIZE);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        const char ch = text[i];
        // Both digits must lie inside the cut text: "\41" gives 4 * 16 + 1 = 65. An incomplete
        // escape falls through and keeps its backslash.
        if (ch == '\\' && i + 2 < length && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else if (returns && ch == '\\' && i + 1 < length &&
                   (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out.push_back(static_cast<char>(RETURN_KEY));
            i += 1;
        } else if (returns && (ch == '\n' || ch == '\r')) {
            // A CR LF pair counts as one line end, so it gives a single RETURN.
            if (ch == '\r' && i + 1 < length && text[i + 1] == '\n') {
                i += 1;
            }
            out.push_back(static_cast<char>(RETURN_KEY));
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

int feed(const BYTE *data, size_t length)
{
    // All or nothing: a text that doesn't fit whole leaves the ring untouched.
    if (!enabled || queued + length > KBDBUF_SIZE) {
        return -1;
    }
    for (size_t i = 0; i < length; i++) {
        // Wraps at the end of the ring: with head 16380 and 3 bytes queued, data[2] goes to 16385
        // % 16384 = 1.
        ring[(head + queued + i) % KBDBUF_SIZE] = data[i];
    }
    queued += length;
    kbdbuf_flush();
    return 0;
}

int feed(const std::string &text)
{
    return feed(reinterpret_cast<const BYTE *>(text.data()), text.size());
}

int kbdbuf_option_keybuf(const char *arg, intptr_t param)
{
    (void)param;
    // A repeated option replaces the earlier text. Without returns, "\r" stays two characters,
    // while "\0d" still gives RETURN.
    pending_text = rewrite(arg, false);
    return 0;
}

const cmdline_option_t cmdline_options[] = {
    {"-keybuf", CALL_FUNCTION, 1, kbdbuf_option_keybuf, 0, nullptr, resource_value_t(),
     "<string>", "Put the specified string into the keyboard buffer"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

void kbdbuf_init(int buffer, int count, int size, clk_t min_clk)
{
    kernal_buffer = buffer;
    kernal_count = count;
    kernal_size = size;
    min_clock = min_clk;
    enabled = min_clk != 0;
    if (!pending_text.empty()) {
        // Comes after the assignments above because feed checks enabled and flushes at once, using
        // the kernal addresses and the minimum clock.
        feed(pending_text);
        pending_text.clear();
        pending_text.shrink_to_fit();
    }
}

int kbdbuf_feed(const char *text)
{
    // Bytes go in unchanged, with no escape handling; the text ends at its first zero byte.
    return feed(reinterpret_cast<const BYTE *>(text), strlen(text));
}

void kbdbuf_flush()
{
    // Testing enabled first keeps kernal_count from being used before kbdbuf_init has set it.
    if (!enabled || queued == 0 || maincpu_clk < min_clock ||
        mem_read(static_cast<WORD>(kernal_count)) != 0) {
        return;
    }
    // With size 10, 25 queued bytes leave in batches of 10, 10 and 5.
    const size_t n = queued < static_cast<size_t>(kernal_size) ? queued
                                                               : static_cast<size_t>(kernal_size);
    for (size_t i = 0; i < n; i++) {
        mem_store(static_cast<WORD>(kernal_buffer + i), ring[head]);
        head = (head + 1) % KBDBUF_SIZE;
    }
    // A nonzero count holds back further batches until it reads 0 again.
    mem_store(static_cast<WORD>(kernal_count), static_cast<BYTE>(n));
    queued -= n;
}

int kbdbuf_is_empty() { return mem_read(static_cast<WORD>(kernal_count)) == 0 ? 1 : 0; }

int kbdbuf_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

int kbdbuf_type_text(const char *text)
{
    const std::string bytes = rewrite(text, true);
    if (enabled) {
        return feed(bytes);
    }
    // Unlike "-keybuf", this appends. The limit ensures that the joined text fits an empty ring
    // when kbdbuf_init feeds it.
    if (pending_text.size() + bytes.size() > KBDBUF_SIZE) {
        return -1;
    }
    pending_text += bytes;
    return 0;
}

void kbdbuf_reset_for_tests()
{
    std::memset(ring, 0, sizeof ring);
    head = 0;
    queued = 0;
    kernal_buffer = 0;
    kernal_count = 0;
    kernal_size = 0;
    min_clock = 0;
    enabled = false;
    pending_text.clear();
}
