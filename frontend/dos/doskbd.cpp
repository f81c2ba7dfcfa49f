// The keyboard controller of the DOS stand-in and the BIOS keyboard.
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"

#include <allegro.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/vga.h"
#include "frontend/sysdep.h"

namespace {

// ---------------------------------------------------------------------------
// Allegro key numbers to set-1 scan codes.

struct set1_code_t {
    // The make code; the break code is the same with bit 7 set.
    uint8_t code;  // 0: no scan code
    bool e0;
};

constexpr int num_allegro_keys = 127;
constexpr int allegro_key_pause = 93;
// Sent whole when Pause is pressed. Its release sends nothing, since the sequence already holds
// the break codes.
constexpr uint8_t pause_sequence[] = {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5};

constexpr auto make_set1_table()
{
    struct table_t {
        set1_code_t keys[num_allegro_keys] = {};
    } t;
    constexpr uint8_t letters[26] = {0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                     0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c};
    for (int i = 0; i < 26; i++) {
        t.keys[1 + i] = {letters[i], false};  // KEY_A .. KEY_Z
    }
    t.keys[27] = {0x0b, false};  // KEY_0
    for (int i = 1; i <= 9; i++) {
        // Digit 1 has code 02h and digit 9 has 0Ah; 0 follows at 0Bh, so it is set apart from the
        // loop.
        t.keys[27 + i] = {static_cast<uint8_t>(0x01 + i), false};  // KEY_1 .. KEY_9
    }
    constexpr uint8_t pad[10] = {0x52, 0x4f, 0x50, 0x51, 0x4b, 0x4c, 0x4d, 0x47, 0x48, 0x49};
    for (int i = 0; i < 10; i++) {
        t.keys[37 + i] = {pad[i], false};  // KEY_0_PAD .. KEY_9_PAD
    }
    for (int i = 0; i < 10; i++) {
        t.keys[47 + i] = {static_cast<uint8_t>(0x3b + i), false};  // KEY_F1 .. KEY_F10
    }
    // F11 and F12 do not continue the run of F1 to F10, which ends at 44h.
    t.keys[57] = {0x57, false};  // F11
    t.keys[58] = {0x58, false};  // F12
    constexpr struct {
        int key;
        uint8_t code;
        bool e0;
    } others[] = {
        {59, 0x01, false},  {60, 0x29, false},  {61, 0x0c, false},  {62, 0x0d, false},
        {63, 0x0e, false},  {64, 0x0f, false},  {65, 0x1a, false},  {66, 0x1b, false},
        {67, 0x1c, false},  {68, 0x27, false},  {69, 0x28, false},  {70, 0x2b, false},
        {71, 0x56, false},  {72, 0x33, false},  {73, 0x34, false},  {74, 0x35, false},
        {75, 0x39, false},  {76, 0x52, true},   {77, 0x53, true},   {78, 0x47, true},
        {79, 0x4f, true},   {80, 0x49, true},   {81, 0x51, true},   {82, 0x4b, true},
        {83, 0x4d, true},   {84, 0x48, true},   {85, 0x50, true},   {86, 0x35, true},
        {87, 0x37, false},  {88, 0x4a, false},  {89, 0x4e, false},  {90, 0x53, false},
        {91, 0x1c, true},   {92, 0x37, true},   {94, 0x73, false},  {95, 0x7d, false},
        {96, 0x70, false},  {97, 0x79, false},  {98, 0x7b, false},  {115, 0x2a, false},
        {116, 0x36, false}, {117, 0x1d, false}, {118, 0x1d, true},  {119, 0x38, false},
        {120, 0x38, true},  {121, 0x5b, true},  {122, 0x5c, true},  {123, 0x5d, true},
        {124, 0x46, false}, {125, 0x45, false}, {126, 0x3a, false},
    };
    for (const auto &o : others) {
        t.keys[o.key] = {o.code, o.e0};
    }
    return t;
}

// Built at compile time. Entries not filled in keep code 0, which doskbd_translate_allegro_key
// treats as no key.
constexpr auto set1_table = make_set1_table();

// ---------------------------------------------------------------------------
// The controller.

doskbd_handler_t initial_vector()
{
    return doskbd_bios_handler;
}

// Bytes wait in the ring buffer until IRQ 1 moves them one by one into the latch, where the
// handler reads them through port 60h. The ring needs buffer_lock; the fields from the latch on
// are atomics, so the port functions work without a lock.
struct controller_t {
    std::mutex buffer_lock;  // taken after the IRQ lock, never the other way round
    uint8_t buffer[DOSKBD_BUFFER_SIZE] = {};
    int head = 0;
    int count = 0;

    std::atomic<uint8_t> latch{0};
    std::atomic<bool> latch_full{false};
    std::atomic<doskbd_handler_t> vector{initial_vector()};

    std::atomic<bool> awaiting_leds{false};
    std::atomic<int> leds{0};
    std::atomic<long> led_updates{0};

    std::atomic<bool> library_attached{false};
};
controller_t kbc;

int buffered()
{
    std::lock_guard<std::mutex> guard(kbc.buffer_lock);
    return kbc.count;
}

void end_of_interrupt()
{
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
}

// IRQ 1: the oldest buffered byte goes to port 60h and to the INT 9 handler.
int irq1_dispatch()
{
    uint8_t byte;
    {
        std::lock_guard<std::mutex> guard(kbc.buffer_lock);
        // With no byte there is no INT 9 call, so the end of interrupt that the handler would send
        // has to be sent here.
        if (kbc.count == 0) {
            end_of_interrupt();  // another sender's interrupt took it
            return 0;
        }
        byte = kbc.buffer[kbc.head];
        kbc.head = (kbc.head + 1) % DOSKBD_BUFFER_SIZE;
        kbc.count--;
    }
    // The byte is stored before the full flag, so code that sees the status bit set finds the new
    // byte in the latch.
    kbc.latch.store(byte);
    kbc.latch_full.store(true);
    // Runs after buffer_lock is released, so bytes can be added meanwhile. No end of interrupt is
    // sent on this path: a handler put in with doskbd_set_vector must send its own, as
    // doskbd_bios_handler does.
    doskbd_handler_t handler = kbc.vector.load();
    handler();
    return 0;
}

void hook_irq1()
{
    const int vector = dospic_irq_vector(DOSKBD_IRQ);
    // Leaves a handler already installed on the vector in place, which makes repeated calls
    // harmless.
    if (!dospic_irq_installed(vector)) {
        dospic_install_irq(vector, irq1_dispatch);
    }
}

void library_keyboard_exit()
{
    keyboard_lowlevel_callback = nullptr;
    // Lets a later attach install the keyboard again after the library has been shut down.
    kbc.library_attached.store(false);
}

// ---------------------------------------------------------------------------
// The BIOS keyboard.

constexpr uint32_t flags1_address = DOSMEM_KBD_FLAGS;
constexpr uint32_t flags2_address = DOSKBD_BIOS_FLAGS2;
constexpr uint32_t flags3_address = 0x496;  // enhanced keyboard flags

// 0:417h
constexpr uint8_t f1_right_shift = 0x01;
constexpr uint8_t f1_left_shift = 0x02;
constexpr uint8_t f1_ctrl = 0x04;
constexpr uint8_t f1_alt = 0x08;
constexpr uint8_t f1_scroll = 0x10;
constexpr uint8_t f1_num = 0x20;
constexpr uint8_t f1_caps = 0x40;
constexpr uint8_t f1_insert = 0x80;
// 0:418h
constexpr uint8_t f2_left_ctrl = 0x01;
constexpr uint8_t f2_left_alt = 0x02;
// 4-7: Scroll Lock, Num Lock, Caps Lock and Insert held, the bits of their
// toggles in 0:417h
// 0:496h
constexpr uint8_t f3_last_e0 = 0x02;
constexpr uint8_t f3_right_ctrl = 0x04;
constexpr uint8_t f3_right_alt = 0x08;

// Characters of scan codes 00h-39h: unshifted and shifted; 0 = none.
constexpr char plain_chars[0x3a] = {
    0,   27,  '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 8,   9,
    'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 13,  0,   'a', 's',
    'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0,  '\\', 'z', 'x', 'c', 'v',
    'b', 'n', 'm', ',', '.', '/', 0,   '*', 0,   ' '};
constexpr char shifted_chars[0x3a] = {
    0,   27,  '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 8,   0,
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 13,  0,   'A', 'S',
    'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0,   '|', 'Z', 'X', 'C', 'V',
    'B', 'N', 'M', '<', '>', '?', 0,   '*', 0,   ' '};
// The numeric keypad, 47h-53h, with Num Lock.
constexpr char keypad_chars[13] = {'7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.'};

bool is_letter(uint8_t scan)
{
    // The length check comes first because scan codes go up to 7Fh and the table ends at 39h.
    const char c = scan < sizeof plain_chars ? plain_chars[scan] : 0;
    return c >= 'a' && c <= 'z';
}

// The BIOS side's own queue of finished keys. It has no atomics: the handler fills it in interrupt
// context, and the readers take the IRQ lock with disable().
struct bios_state_t {
    // One slot more than the keys it holds: one stays empty, so that head equal to tail means
    // empty and not full.
    int keys[DOSKBD_BIOS_QUEUE_KEYS + 1] = {};
    int head = 0;
    int tail = 0;
    int skip = 0;  // bytes of the Pause sequence still to come
};
bios_state_t bios;

void bios_queue(int key)
{
    const int next = (bios.tail + 1) % (DOSKBD_BIOS_QUEUE_KEYS + 1);
    if (next == bios.head) {
        return;  // full: the key is lost
    }
    bios.keys[bios.tail] = key;
    bios.tail = next;
}

int extended(int scan)
{
    // Moves keys without a character out of the character range, so a scan code cannot be mistaken
    // for one.
    return DOSKBD_BIOS_EXTENDED + scan;
}

// The key a make code gives, -1 for none.
int bios_key(uint8_t scan, bool e0, uint8_t f1)
{
    const bool shift = (f1 & (f1_left_shift | f1_right_shift)) != 0;
    const bool ctrl = (f1 & f1_ctrl) != 0;
    const bool alt = (f1 & f1_alt) != 0;

    if (scan >= 0x3b && scan <= 0x44) {  // F1-F10
        const int i = scan - 0x3b;
        // Alt wins over Ctrl and Ctrl over Shift. F2 (3Ch, i = 1) gives 3Ch alone, 55h with Shift,
        // 5Fh with Ctrl and 69h with Alt.
        return extended(alt ? 0x68 + i : ctrl ? 0x5e + i : shift ? 0x54 + i : scan);
    }
    if (scan == 0x57 || scan == 0x58) {  // F11, F12
        const int i = scan - 0x57;
        // F11 and F12 have their own numbers in each state: F12 gives 86h alone and 8Ch with Alt.
        return extended(alt ? 0x8b + i : ctrl ? 0x89 + i : shift ? 0x87 + i : 0x85 + i);
    }
    if (scan >= 0x47 && scan <= 0x53) {  // keypad and the grey keys
        if (!e0 && !alt && scan != 0x4a && scan != 0x4e) {
            // Shift reverses Num Lock: scan 47h gives '7' with just one of the two on, and Home
            // with both or neither. Ctrl takes the cursor meaning in either case.
            const bool digits = ((f1 & f1_num) != 0) != shift;
            if (digits && !ctrl) {
                return keypad_chars[scan - 0x47];
            }
        }
        // Keypad minus and plus give their character whatever Num Lock, Shift and Ctrl say.
        if (scan == 0x4a || scan == 0x4e) {
            return alt ? -1 : keypad_chars[scan - 0x47];
        }
        if (alt) {
            return -1;
        }
        if (ctrl) {
            // These six cursor keys have separate codes with Ctrl, for instance 73h for 4Bh; the
            // others keep their scan code.
            switch (scan) {
            case 0x47: return extended(0x77);
            case 0x49: return extended(0x84);
            case 0x4b: return extended(0x73);
            case 0x4d: return extended(0x74);
            case 0x4f: return extended(0x75);
            case 0x51: return extended(0x76);
            default: return extended(scan);
            }
        }
        return extended(scan);
    }
    if (e0) {
        if (scan == 0x1c) {
            return ctrl ? 10 : 13;
        }
        // The grey slash ignores the modifiers.
        if (scan == 0x35) {
            return '/';
        }
        return -1;  // fake shifts, Windows keys, PrtScr, Ctrl+Break
    }
    if (scan == 0x56) {  // the extra key of ISO keyboards
        return shift ? '|' : '\\';
    }
    // The table ends at 39h, and a 0 in it marks a key without a character, such as the shifts.
    // This has to come before the lookups below.
    if (scan >= sizeof plain_chars || plain_chars[scan] == 0) {
        return -1;
    }
    if (alt) {
        // Alt+1 (scan 02h) gives 78h and Alt+'=' (0Dh) gives 78h + 0Bh = 83h.
        if (scan >= 0x02 && scan <= 0x0d) {
            return extended(0x78 + scan - 0x02);  // digits, '-' and '='
        }
        if (scan == 0x39) {
            return ' ';
        }
        return extended(scan);
    }
    if (ctrl) {
        if (is_letter(scan)) {
            // Letters map to 1 to 26: for C, 'c' - 'a' + 1 = 3, the value the console takes as
            // Ctrl+C.
            return plain_chars[scan] - 'a' + 1;
        }
        // The few other keys that have a control character or a code of their own with Ctrl; the
        // rest give nothing.
        switch (scan) {
        case 0x01: return 27;
        case 0x03: return extended(0x03);  // Ctrl+@
        case 0x07: return 30;
        case 0x0c: return 31;
        case 0x0e: return 127;
        case 0x0f: return extended(0x94);
        case 0x1a: return 27;
        case 0x1b: return 29;
        case 0x1c: return 10;
        case 0x2b: return 28;
        case 0x39: return ' ';
        default: return -1;
        }
    }
    // Has to be caught before the table lookup, because the shifted table holds 0 for Tab.
    if (scan == 0x0f && shift) {
        return extended(0x0f);  // back tab
    }
    bool upper = shift;
    // Caps Lock affects letters alone and is reversed by Shift: with both, 'a' comes out in lower
    // case, while '1' with Caps Lock stays '1'.
    if (is_letter(scan) && (f1 & f1_caps) != 0) {
        upper = !upper;
    }
    return static_cast<unsigned char>(upper ? shifted_chars[scan] : plain_chars[scan]);
}

void set_bits(uint32_t address, uint8_t bits, bool on)
{
    const uint8_t old = dosmem_peekb(address);
    dosmem_pokeb(address, static_cast<uint8_t>(on ? old | bits : old & ~bits));
}

// A lock key: toggles on the first make, not on the typematic repeats.
void lock_key(uint8_t toggle_bit, bool released)
{
    // The same bit means held in the second flag byte and toggled on in the first. For Caps Lock
    // (40h) the first make sets both, a repeat finds it held and changes nothing, and the break
    // clears held alone.
    const bool held = (dosmem_peekb(flags2_address) & toggle_bit) != 0;
    if (released) {
        set_bits(flags2_address, toggle_bit, false);
        return;
    }
    if (!held) {
        set_bits(flags2_address, toggle_bit, true);
        dosmem_pokeb(flags1_address, dosmem_peekb(flags1_address) ^ toggle_bit);
    }
}

void update_combined_bits()
{
    const uint8_t f2 = dosmem_peekb(flags2_address);
    const uint8_t f3 = dosmem_peekb(flags3_address);
    // The common bit is on while either side is down, so releasing left Ctrl with right Ctrl still
    // held keeps it set.
    set_bits(flags1_address, f1_ctrl, (f2 & f2_left_ctrl) || (f3 & f3_right_ctrl));
    set_bits(flags1_address, f1_alt, (f2 & f2_left_alt) || (f3 & f3_right_alt));
}

// One byte from port 60h.
void bios_byte(uint8_t byte)
{
    // E1 has set the count to 5, so the other five bytes of the Pause sequence end here and are
    // not taken for Ctrl and Num Lock.
    if (bios.skip > 0) {
        bios.skip--;
        return;
    }
    if (byte == 0xe0) {
        set_bits(flags3_address, f3_last_e0, true);
        return;
    }
    // The prefix applies to one byte: it is read and cleared here, before the byte itself is
    // handled.
    const bool e0 = (dosmem_peekb(flags3_address) & f3_last_e0) != 0;
    set_bits(flags3_address, f3_last_e0, false);
    if (byte == 0xe1) {
        bios.skip = 5;
        return;
    }
    // Bit 7 marks a break code: 9Dh is the release of 1Dh.
    const bool released = (byte & 0x80) != 0;
    const uint8_t scan = byte & 0x7f;

    switch (scan) {
    case 0x2a:
    case 0x36:
        if (!e0) {  // E0 2A / E0 36 are fake shifts
            set_bits(flags1_address, scan == 0x2a ? f1_left_shift : f1_right_shift, !released);
        }
        return;
    case 0x1d:
        if (e0) {
            set_bits(flags3_address, f3_right_ctrl, !released);
        } else {
            set_bits(flags2_address, f2_left_ctrl, !released);
        }
        // The common Ctrl bit is worked out from the left and right bits just changed, so it has
        // to be updated after them.
        update_combined_bits();
        return;
    case 0x38:
        if (e0) {
            set_bits(flags3_address, f3_right_alt, !released);
        } else {
            set_bits(flags2_address, f2_left_alt, !released);
        }
        update_combined_bits();
        return;
    case 0x46:
        if (!e0) {
            lock_key(f1_scroll, released);
        }
        return;
    case 0x45:
        lock_key(f1_num, released);
        return;
    case 0x3a:
        lock_key(f1_caps, released);
        return;
    default:
        break;
    }
    // Other releases give no key. Insert's held bit is cleared here, so that its next press
    // toggles again.
    if (released) {
        if (scan == 0x52) {
            set_bits(flags2_address, f1_insert, false);
        }
        return;
    }
    const uint8_t f1 = dosmem_peekb(flags1_address);
    const bool shift = (f1 & (f1_left_shift | f1_right_shift)) != 0;
    // The grey Ins always counts; the keypad key counts when Num Lock and Shift are both on or
    // both off, the case in which it does not mean a digit.
    if (scan == 0x52 && (e0 || ((f1 & f1_num) != 0) == shift)) {
        lock_key(f1_insert, false);  // Ins, not the keypad's 0
    }
    const int key = bios_key(scan, e0, f1);
    if (key >= 0) {
        bios_queue(key);
    }
}

}  // namespace

doskbd_handler_t doskbd_get_vector()
{
    return kbc.vector.load();
}

int doskbd_set_vector(doskbd_handler_t handler)
{
    // Refusing null lets irq1_dispatch call the vector without a check.
    if (handler == nullptr) {
        return -1;
    }
    kbc.vector.store(handler);
    return 0;
}

int doskbd_send_byte(uint8_t byte)
{
    bool lost = false;
    {
        std::lock_guard<std::mutex> guard(kbc.buffer_lock);
        // When the buffer is full the new byte is lost and the waiting ones stay; the loop below
        // still tries to deliver those.
        if (kbc.count == DOSKBD_BUFFER_SIZE) {
            lost = true;
        } else {
            kbc.buffer[(kbc.head + kbc.count) % DOSKBD_BUFFER_SIZE] = byte;
            kbc.count++;
        }
    }
    hook_irq1();
    // Raises one interrupt per waiting byte, older ones first. When an interrupt is not taken, the
    // rest stays buffered for a later send and the result is 0.
    while (buffered() > 0) {
        if (!dospic_raise_irq(DOSKBD_IRQ)) {
            return lost ? -1 : 0;
        }
    }
    return lost ? -1 : 1;
}

int doskbd_send_bytes(const uint8_t *bytes, int count)
{
    int taken = 0;
    for (int i = 0; i < count; i++) {
        // Counts bytes whose send emptied the buffer; one left waiting is not counted although it
        // is not lost.
        if (doskbd_send_byte(bytes[i]) == 1) {
            taken++;
        }
    }
    return taken;
}

uint8_t doskbd_inportb(uint16_t port)
{
    switch (port) {
    case DOSKBD_DATA_PORT:
        // Reading marks the latch empty but keeps the byte, so a second read gives the same value.
        kbc.latch_full.store(false);
        return kbc.latch.load();
    case DOSKBD_STATUS_PORT:
        return kbc.latch_full.load() ? 0x01 : 0x00;
    default:
        return 0xff;
    }
}

void doskbd_outportb(uint16_t port, uint8_t value)
{
    if (port != DOSKBD_DATA_PORT) {
        return;
    }
    // The byte after the command is the LED mask whatever its value; exchange ends the waiting in
    // the same step. ED-style pairs thus count as one update, and other bytes are ignored.
    if (kbc.awaiting_leds.exchange(false)) {
        kbc.leds.store(value & 0x07);
        kbc.led_updates.fetch_add(1);
    } else if (value == DOSKBD_CMD_SET_LEDS) {
        kbc.awaiting_leds.store(true);
    }
}

int doskbd_leds()
{
    return kbc.leds.load();
}

long doskbd_led_updates()
{
    return kbc.led_updates.load();
}

int doskbd_translate_allegro_key(int key, int released, uint8_t *out)
{
    if (key == allegro_key_pause) {
        if (released) {
            return 0;
        }
        // The caller's buffer needs room for these six bytes; other keys use at most two.
        for (size_t i = 0; i < sizeof pause_sequence; i++) {
            out[i] = pause_sequence[i];
        }
        return static_cast<int>(sizeof pause_sequence);
    }
    if (key < 0 || key >= num_allegro_keys || set1_table.keys[key].code == 0) {
        return 0;
    }
    const set1_code_t c = set1_table.keys[key];
    int n = 0;
    if (c.e0) {
        out[n++] = 0xe0;
    }
    // A grey key has its prefix on press and release alike: key 82 gives E0 4B when pressed and E0
    // CB when released.
    out[n++] = static_cast<uint8_t>(released ? c.code | 0x80 : c.code);
    return n;
}

void doskbd_allegro_event(int scancode)
{
    uint8_t bytes[6];
    // Allegro passes the key number in the low seven bits and sets bit 7 on release.
    const int n = doskbd_translate_allegro_key(scancode & 0x7f, scancode & 0x80, bytes);
    doskbd_send_bytes(bytes, n);
}

int doskbd_attach_library_keyboard()
{
    if (kbc.library_attached.load()) {
        return 0;
    }
    // install_keyboard needs a running system driver, so the attach fails until the library is up
    // and can be tried again then.
    if (!vga_library_is_up() || system_driver == nullptr || system_driver->id == SYSTEM_NONE) {
        return -1;
    }
    if (install_keyboard() != 0) {
        return -1;
    }
    // Turns off Allegro's own emergency exit keys, so the combination reaches the emulated
    // keyboard like any other; the next line stops it from setting the LEDs.
    three_finger_flag = FALSE;
    key_led_flag = FALSE;
    keyboard_lowlevel_callback = doskbd_allegro_event;
    kbc.library_attached.store(true);
    vga_at_library_exit(library_keyboard_exit);
    return 0;
}

void doskbd_bios_handler()
{
    // The port must be read before the end of interrupt, after which the next byte may replace
    // this one in the latch.
    bios_byte(doskbd_inportb(DOSKBD_DATA_PORT));
    end_of_interrupt();
}

int doskbd_bios_key_ready()
{
    // The result tells whether this call took the lock; if the caller already held it, it stays
    // held on return.
    const int took = disable();
    const int ready = bios.head != bios.tail ? 1 : 0;
    if (took) {
        enable();
    }
    return ready;
}

int doskbd_bios_read_key()
{
    const int took = disable();
    int key = -1;
    if (bios.head != bios.tail) {
        key = bios.keys[bios.head];
        bios.head = (bios.head + 1) % (DOSKBD_BIOS_QUEUE_KEYS + 1);
    }
    if (took) {
        enable();
    }
    return key;
}

int doskbd_bios_get_key()
{
    for (;;) {
        const int key = doskbd_bios_read_key();
        if (key >= 0) {
            return key;
        }
        // Asked only when the queue is empty, so keys already typed are handed out before the exit
        // is reported.
        if (sysdep_exit_requested()) {
            return -1;
        }
        // Sleeps without the IRQ lock taken here, so the keyboard handler can run and fill the
        // queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void doskbd_reset_for_tests()
{
    // The IRQ lock keeps handlers out while queue and flag bytes are cleared, and is taken before
    // buffer_lock as the lock order demands.
    const int took = disable();
    {
        std::lock_guard<std::mutex> guard(kbc.buffer_lock);
        kbc.head = 0;
        kbc.count = 0;
    }
    kbc.latch.store(0);
    kbc.latch_full.store(false);
    kbc.vector.store(initial_vector());
    kbc.awaiting_leds.store(false);
    kbc.leds.store(0);
    kbc.led_updates.store(0);
    bios = bios_state_t{};
    dosmem_pokeb(flags1_address, 0);
    dosmem_pokeb(flags2_address, 0);
    dosmem_pokeb(flags3_address, 0);
    if (took) {
        enable();
    }
}
