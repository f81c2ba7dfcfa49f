/*
 * Feeds scripted keys to text screens as keyboard scan codes. bioskeys_script installs wait_hook;
 * while no key is ready, the hook takes the next script entry, passes its index to the observer
 * and has send_key turn it into press and release bytes. Script, position and observer are shared
 * file state: a new script replaces the old one but keeps the observer, and bioskeys_reset drops
 * them all.
 */
#include "support/bioskeys.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "frontend/dos/doskbd.h"
#include "frontend/dos/vgatext.h"

namespace {

std::vector<int> script;
std::function<void(int)> observer;
size_t next_key = 0;

// The index in both tables is the scan code, so they must stay equally long and aligned. Zero
// marks a position without a character; Enter is zero in the shifted table, so it goes out without
// Shift.
const char plain[] = "\0\0331234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./";
const char shifted[] = "\0\0!@#$%^&*()_+\0\0QWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?";

void send(uint8_t byte)
{
    doskbd_send_byte(byte);
}

void send_key(int key)
{
    if (key >= 256) {
        // 256 + 0x1e goes out as 38 1e 9e b8, with Alt held around the key; 256 + 0x3b is just 3b
        // bb.
        const uint8_t scan = static_cast<uint8_t>(key - 256);
        // Alt+letter codes lie in the letter rows.
        const bool alt = (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1e && scan <= 0x26) ||
                         (scan >= 0x2c && scan <= 0x32);
        if (alt) {
            send(0x38);
        }
        send(scan);
        send(static_cast<uint8_t>(scan | 0x80));
        if (alt) {
            send(0xb8);
        }
        return;
    }
    if (key == ' ') {
        send(0x39);
        send(0xb9);
        return;
    }
    // 'A' matches shifted[0x1e] and goes out as 2a 1e 9e aa. A key in neither table sends nothing,
    // and wait_hook then moves on to the next one.
    for (int scan = 1; scan < static_cast<int>(sizeof plain) - 1; scan++) {
        const bool is_plain = plain[scan] == key && key != 0;
        const bool is_shifted = shifted[scan] == key && key != 0;
        if (is_plain || is_shifted) {
            if (is_shifted) {
                send(0x2a);
            }
            send(static_cast<uint8_t>(scan));
            send(static_cast<uint8_t>(scan | 0x80));
            if (is_shifted) {
                send(0xaa);
            }
            return;
        }
    }
}

void wait_hook()
{
    while (!doskbd_bios_key_ready()) {
        if (next_key >= script.size()) {
            throw bioskeys_used_up();
        }
        if (observer) {
            // next_key has not moved yet, so bioskeys_left still counts this key inside the
            // observer.
            observer(static_cast<int>(next_key));
        }
        send_key(script[next_key++]);
    }
}

}  // namespace

void bioskeys_script(const std::vector<int> &keys)
{
    script = keys;
    next_key = 0;
    vgatext_set_wait_hook(wait_hook);
}

std::vector<int> bioskeys_text(const char *text)
{
    std::vector<int> keys;
    for (const char *p = text; *p != 0; p++) {
        // The cast keeps bytes from 128 up positive: 0xe9 becomes 233, not a negative key.
        keys.push_back(static_cast<unsigned char>(*p));
    }
    return keys;
}

int bioskeys_left()
{
    return static_cast<int>(script.size() - next_key);
}

void bioskeys_set_observer(std::function<void(int)> o)
{
    observer = std::move(o);
}

std::string bioskeys_screen_text(int x, int y, int width, int height)
{
    std::string out;
    for (int row = y; row < y + height; row++) {
        for (int col = x; col < x + width; col++) {
            out += vgatext_cp437_to_ascii(static_cast<uint8_t>(vgatext_cell(col, row)));
        }
        out += '\n';
    }
    return out;
}

std::string bioskeys_screen_attrs(int x, int y, int width, int height)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int row = y; row < y + height; row++) {
        for (int col = x; col < x + width; col++) {
            // A cell of 0x1f41 has attribute 0x1f and is written as "1F".
            const int attr = vgatext_cell(col, row) >> 8;
            out += hex[attr >> 4];
            out += hex[attr & 15];
        }
        out += '\n';
    }
    return out;
}

void bioskeys_reset()
{
    observer = nullptr;
    script.clear();
    next_key = 0;
    vgatext_set_wait_hook(nullptr);
}
