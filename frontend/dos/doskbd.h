// The keyboard controller of the DOS stand-in, the "INT 9" vector and the
// BIOS keyboard that owns it by default.
//
// The keyboard sends PC scan codes of set 1. Each byte waits in the
// keyboard's own buffer (16 bytes) until IRQ 1 is accepted by the interrupt
// controller (dospic.h); then it is latched at port 60h and the handler on
// the INT 9 vector runs as an interrupt handler, under the IRQ lock. The
// handler reads the byte from port 60h and ends the interrupt by writing 20h
// to port 20h. A byte whose interrupt is lost (line masked or in service)
// stays in the buffer and goes out with the next interrupt.
//
// The host keyboard comes through Allegro's low-level keyboard callback,
// which gives Allegro key numbers (bit 7 set on release); they are turned
// into their set-1 bytes here: E0h-prefixed keys with their prefix, Pause as
// its six-byte press sequence and nothing on release. No fake shifts are
// made. Allegro's X11 driver picks its key numbers from the active layout's
// keysyms, so on a non-US layout letters move; an "xkeymap" section in
// allegro.cfg can fix that.
//
// Desktops keep Ctrl+Alt+F1..F12 (terminal switching) and Alt with F keys
// (menus, run dialog, closing windows) for themselves. Every hot key on an F
// key therefore also answers to the same chord with Shift added, which they
// leave alone: the keys go to the handler as they are, and the handler does
// not look at Shift when it picks a hot key, so Alt+Shift+F1 is Alt+F1 and
// Ctrl+Alt+Shift+F12 is Ctrl+Alt+F12.
//
// Port 60h written from the main flow takes keyboard commands; only EDh
// (set the LEDs, followed by the mask: bit 0 Scroll, 1 Num, 2 Caps Lock) has
// an effect, and the LEDs are only recorded, never sent to the host.
#pragma once

#include <cstdint>

inline constexpr uint16_t DOSKBD_DATA_PORT = 0x60;
inline constexpr uint16_t DOSKBD_STATUS_PORT = 0x64;
inline constexpr int DOSKBD_IRQ = 1;
inline constexpr uint8_t DOSKBD_CMD_SET_LEDS = 0xed;
inline constexpr int DOSKBD_BUFFER_SIZE = 16;

// The INT 9 vector. It starts at the BIOS handler; doskbd_set_vector refuses
// a null handler (-1), else 0.
using doskbd_handler_t = void (*)();
doskbd_handler_t doskbd_get_vector();
int doskbd_set_vector(doskbd_handler_t handler);

// The keyboard sends one byte (any thread, never while holding the IRQ
// lock, except between disable() and enable() on the main flow, where the
// handler runs at once). Every buffered byte whose interrupt can be taken
// goes out. 1 when the buffer is then empty, 0 when bytes wait in it, -1
// when it was full and this byte is lost.
int doskbd_send_byte(uint8_t byte);
// Each byte in turn; the number that a handler took at once.
int doskbd_send_bytes(const uint8_t *bytes, int count);

// Port 60h: the latched byte. Port 64h: bit 0 set while a latched byte is
// unread. Other ports read FFh.
uint8_t doskbd_inportb(uint16_t port);
void doskbd_outportb(uint16_t port, uint8_t value);

// The LED mask last set with EDh, and how many masks were set.
int doskbd_leds();
long doskbd_led_updates();

// Set-1 bytes of Allegro key number key (1-126), pressed or released, into
// out (room for 6). Returns their count; 0 for keys without a PC scan code
// and for the release of Pause.
int doskbd_translate_allegro_key(int key, int released, uint8_t *out);
// Allegro's low-level keyboard callback: key number, bit 7 set on release.
void doskbd_allegro_event(int scancode);
// Hooks the host keyboard once the graphics library is up with a real
// system driver: installs Allegro's keyboard, turns off its Ctrl+Alt+End
// exit and its LED changes, and sets the low-level callback. 0 once hooked,
// -1 while it cannot be.
int doskbd_attach_library_keyboard();

// The BIOS keyboard handler: keeps the flag byte at 0:417h (bit 0 right
// Shift, 1 left Shift, 2 Ctrl, 3 Alt, 4 Scroll Lock, 5 Num Lock, 6 Caps
// Lock, 7 Insert on) and 0:418h (0 left Ctrl, 1 left Alt, 4-7 Scroll Lock,
// Num Lock, Caps Lock, Insert held) and a queue of 15 keys in the US
// layout: a key with a character gives the character code, any other key
// 256 + its (BIOS) scan code (Home 327, Up 328, F1 315, Alt+Q 272).
void doskbd_bios_handler();
inline constexpr uint32_t DOSKBD_BIOS_FLAGS2 = 0x418;
inline constexpr int DOSKBD_BIOS_QUEUE_KEYS = 15;
inline constexpr int DOSKBD_BIOS_EXTENDED = 256;

// 1 while a BIOS key is queued.
int doskbd_bios_key_ready();
// The next BIOS key, or -1 when none is queued.
int doskbd_bios_read_key();
// Waits for the next BIOS key (main flow, not holding the IRQ lock); -1 when
// an orderly exit is asked for meanwhile.
int doskbd_bios_get_key();
