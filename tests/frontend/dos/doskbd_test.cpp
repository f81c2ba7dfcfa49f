/*
 * Follows key events through an emulated PC keyboard, from an Allegro key number to set-1 scan
 * codes, to one interrupt per byte, to whatever handler is on the vector. Some tests put
 * recording_handler there and look at the raw bytes; the others leave the BIOS handler in place
 * and look at the flag byte in DOS memory and the BIOS key queue. Delivery also depends on the
 * interrupt controller's mask and in-service state, so the fixture resets that module together
 * with the keyboard. The translation tests call a function with no such state and need no fixture.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <initializer_list>
#include <vector>

#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/dospic_internal.h"

namespace {

std::vector<uint8_t> received;
// While this is false the keyboard line stays in service after a byte, which holds back all later
// bytes.
bool send_eoi = true;

// Takes exactly one byte per interrupt. Status bit 0 has to drop after the read even if more bytes
// are waiting, because the next byte shows up only with its own interrupt.
void recording_handler()
{
    EXPECT_TRUE(dosirq_in_handler());
    EXPECT_EQ(doskbd_inportb(DOSKBD_STATUS_PORT) & 1, 1);
    received.push_back(doskbd_inportb(DOSKBD_DATA_PORT));
    EXPECT_EQ(doskbd_inportb(DOSKBD_STATUS_PORT) & 1, 0);
    if (send_eoi) {
        dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    }
}

class DosKbd : public testing::Test {
protected:
    void SetUp() override
    {
        received.clear();
        send_eoi = true;
        // The BIOS flag byte lives in DOS memory, so modifiers and locks left by an earlier test
        // would otherwise show up in flags().
        dosmem_reset_for_tests();
        doskbd_reset_for_tests();
    }
    void TearDown() override
    {
        doskbd_reset_for_tests();
        // Tests change the mask and can leave the line in service; either would block delivery in
        // the next test.
        dospic_reset_for_tests();
        dosirq_reset_for_tests();
    }
    // Drops the result of each send, so it suits tests where the interrupt is free and the BIOS
    // handler takes every byte at once.
    static void send(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) {
            doskbd_send_byte(b);
        }
    }
    // Reads until the negative "empty" result, so the queue is drained afterwards and a second
    // call returns nothing.
    static std::vector<int> bios_keys()
    {
        std::vector<int> keys;
        for (int k; (k = doskbd_bios_read_key()) >= 0;) {
            keys.push_back(k);
        }
        return keys;
    }
    static uint8_t flags()
    {
        return dosmem_peekb(DOSMEM_KBD_FLAGS);
    }
};

// Gives an empty vector when the key sends nothing. The longest sequence expected here is the six
// bytes of Pause, which fits in the buffer of eight.
std::vector<uint8_t> translate(int key, int released)
{
    uint8_t out[8] = {};
    const int n = doskbd_translate_allegro_key(key, released, out);
    return std::vector<uint8_t>(out, out + n);
}

}  // namespace

// Every Allegro key with a PC key, against the set-1 list.
TEST(DosKbdTranslation, AllegroKeysGiveTheirSetOneBytes)
{
    // Indexed by distance from KEY_A. Scan codes follow the keyboard rows and not the alphabet:
    // index 16 is Q with 10h, index 22 is W with 11h.
    const uint8_t letters[26] = {0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                 0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c};
    for (int i = 0; i < 26; i++) {
        EXPECT_EQ(translate(KEY_A + i, 0), std::vector<uint8_t>{letters[i]}) << i;
    }
    // The e0h prefix tells apart keys that share a code: the Up arrow is e0h 48h and keypad 8 is
    // plain 48h.
    const struct {
        int key;
        std::vector<uint8_t> make;
    } cases[] = {
        {KEY_0, {0x0b}},         {KEY_1, {0x02}},          {KEY_9, {0x0a}},
        {KEY_0_PAD, {0x52}},     {KEY_1_PAD, {0x4f}},      {KEY_5_PAD, {0x4c}},
        {KEY_9_PAD, {0x49}},     {KEY_F1, {0x3b}},         {KEY_F10, {0x44}},
        {KEY_F11, {0x57}},       {KEY_F12, {0x58}},        {KEY_ESC, {0x01}},
        {KEY_TILDE, {0x29}},     {KEY_MINUS, {0x0c}},      {KEY_EQUALS, {0x0d}},
        {KEY_BACKSPACE, {0x0e}}, {KEY_TAB, {0x0f}},        {KEY_OPENBRACE, {0x1a}},
        {KEY_CLOSEBRACE, {0x1b}}, {KEY_ENTER, {0x1c}},     {KEY_COLON, {0x27}},
        {KEY_QUOTE, {0x28}},     {KEY_BACKSLASH, {0x2b}},  {KEY_BACKSLASH2, {0x56}},
        {KEY_COMMA, {0x33}},     {KEY_STOP, {0x34}},       {KEY_SLASH, {0x35}},
        {KEY_SPACE, {0x39}},     {KEY_INSERT, {0xe0, 0x52}}, {KEY_DEL, {0xe0, 0x53}},
        {KEY_HOME, {0xe0, 0x47}}, {KEY_END, {0xe0, 0x4f}}, {KEY_PGUP, {0xe0, 0x49}},
        {KEY_PGDN, {0xe0, 0x51}}, {KEY_LEFT, {0xe0, 0x4b}}, {KEY_RIGHT, {0xe0, 0x4d}},
        {KEY_UP, {0xe0, 0x48}},  {KEY_DOWN, {0xe0, 0x50}}, {KEY_SLASH_PAD, {0xe0, 0x35}},
        {KEY_ASTERISK, {0x37}},  {KEY_MINUS_PAD, {0x4a}},  {KEY_PLUS_PAD, {0x4e}},
        {KEY_DEL_PAD, {0x53}},   {KEY_ENTER_PAD, {0xe0, 0x1c}}, {KEY_PRTSCR, {0xe0, 0x37}},
        {KEY_ABNT_C1, {0x73}},   {KEY_YEN, {0x7d}},        {KEY_KANA, {0x70}},
        {KEY_CONVERT, {0x79}},   {KEY_NOCONVERT, {0x7b}},  {KEY_LSHIFT, {0x2a}},
        {KEY_RSHIFT, {0x36}},    {KEY_LCONTROL, {0x1d}},   {KEY_RCONTROL, {0xe0, 0x1d}},
        {KEY_ALT, {0x38}},       {KEY_ALTGR, {0xe0, 0x38}}, {KEY_LWIN, {0xe0, 0x5b}},
        {KEY_RWIN, {0xe0, 0x5c}}, {KEY_MENU, {0xe0, 0x5d}}, {KEY_SCRLOCK, {0x46}},
        {KEY_NUMLOCK, {0x45}},   {KEY_CAPSLOCK, {0x3a}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(translate(c.key, 0), c.make) << c.key;
        // For the Up arrow e0h 48h becomes e0h c8h; for Esc 01h becomes 81h.
        std::vector<uint8_t> brk = c.make;
        brk.back() |= 0x80;  // the prefix is repeated, the code gets bit 7
        EXPECT_EQ(translate(c.key, 1), brk) << c.key;
    }
}

TEST(DosKbdTranslation, PauseIsPressOnlyAndKeysWithoutScanCodesSendNothing)
{
    // The press already carries its own release: e1h 1dh 45h is followed by e1h 9dh c5h. The real
    // release therefore has nothing left to send.
    EXPECT_EQ(translate(KEY_PAUSE, 0),
              (std::vector<uint8_t>{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}));
    EXPECT_TRUE(translate(KEY_PAUSE, 1).empty());
    // Besides real keys without a code, the list has numbers outside the key range (-1, KEY_MAX,
    // 200), which must give no bytes.
    for (int key : std::initializer_list<int>{0, KEY_AT, KEY_CIRCUMFLEX, KEY_COLON2, KEY_KANJI, KEY_EQUALS_PAD,
                    KEY_BACKQUOTE, KEY_SEMICOLON, KEY_COMMAND, KEY_UNKNOWN1, KEY_UNKNOWN8,
                    KEY_MAX, -1, 200}) {
        EXPECT_TRUE(translate(key, 0).empty()) << key;
        EXPECT_TRUE(translate(key, 1).empty()) << key;
    }
}

// The library callback's number (bit 7 on release) reaches the INT 9
// handler byte by byte through port 60h.
TEST_F(DosKbd, LibraryEventsReachTheVectorByteByByte)
{
    ASSERT_EQ(doskbd_get_vector(), doskbd_bios_handler);
    ASSERT_EQ(doskbd_set_vector(recording_handler), 0);
    // A refused null leaves the earlier handler in place; the events below still arrive in
    // recording_handler.
    EXPECT_EQ(doskbd_set_vector(nullptr), -1);
    doskbd_allegro_event(KEY_UP);
    doskbd_allegro_event(KEY_UP | 0x80);
    doskbd_allegro_event(KEY_Q);
    EXPECT_EQ(received, (std::vector<uint8_t>{0xe0, 0x48, 0xe0, 0xc8, 0x10}));
    // Five bytes meant five interrupts, and each one was ended before the next.
    EXPECT_EQ(dospic_in_service(), 0u);
}

// A byte whose interrupt cannot be taken waits in the keyboard, in order,
// until the next interrupt; a full keyboard buffer loses the newest byte.
TEST_F(DosKbd, BytesWaitWhileTheInterruptIsBlocked)
{
    ASSERT_EQ(doskbd_set_vector(recording_handler), 0);
    // Bit 1 of the master mask is IRQ 1, the keyboard line.
    dospic_outportb(DOSPIC_MASTER_MASK, DOSPIC_MASTER_MASK_AT_BOOT | 0x02);
    // The result 0 means the byte was kept but no interrupt was taken; 1 means it was taken, and
    // -1 that the byte was lost.
    EXPECT_EQ(doskbd_send_byte(0x1e), 0);
    EXPECT_EQ(doskbd_send_byte(0x9e), 0);
    EXPECT_TRUE(received.empty());
    dospic_outportb(DOSPIC_MASTER_MASK, DOSPIC_MASTER_MASK_AT_BOOT);
    // Unmasking delivers nothing by itself. This send starts the chain: each end of interrupt in
    // the handler frees the line for the next waiting byte, so one call hands over all three.
    EXPECT_EQ(doskbd_send_byte(0x30), 1);
    EXPECT_EQ(received, (std::vector<uint8_t>{0x1e, 0x9e, 0x30}));

    // A handler that never ends its interrupt blocks the line.
    received.clear();
    send_eoi = false;
    // This byte goes straight to the handler and takes no buffer space, so the loop below can
    // still store DOSKBD_BUFFER_SIZE bytes.
    EXPECT_EQ(doskbd_send_byte(0x01), 1);
    for (int i = 0; i < DOSKBD_BUFFER_SIZE; i++) {
        EXPECT_EQ(doskbd_send_byte(static_cast<uint8_t>(0x02 + i)), 0);
    }
    EXPECT_EQ(doskbd_send_byte(0x7f), -1);
    EXPECT_EQ(received, std::vector<uint8_t>{0x01});
    send_eoi = true;
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    // The end of interrupt above did not start delivery, so the buffer is still full when 50h
    // arrives and 50h is lost. The attempt still raises the interrupt, and the old bytes drain.
    EXPECT_EQ(doskbd_send_byte(0x50), -1);  // still full, but the buffer drains
    ASSERT_EQ(received.size(), 1u + DOSKBD_BUFFER_SIZE);
    EXPECT_EQ(received[1], 0x02);
    // The last byte is the final one from the loop, so neither 7fh nor 50h slipped in.
    EXPECT_EQ(received.back(), 0x02 + DOSKBD_BUFFER_SIZE - 1);
    EXPECT_EQ(doskbd_send_byte(0x51), 1);
    EXPECT_EQ(received.back(), 0x51);
}

TEST_F(DosKbd, LedCommandSetsTheRecordedLeds)
{
    doskbd_outportb(DOSKBD_DATA_PORT, 0x05);  // no command before it
    EXPECT_EQ(doskbd_led_updates(), 0);
    doskbd_outportb(DOSKBD_DATA_PORT, DOSKBD_CMD_SET_LEDS);
    doskbd_outportb(DOSKBD_DATA_PORT, 0x05);
    EXPECT_EQ(doskbd_leds(), 5);
    doskbd_outportb(DOSKBD_DATA_PORT, DOSKBD_CMD_SET_LEDS);
    // fah is 11111010 in binary; its low three bits are 010, which is 2.
    doskbd_outportb(DOSKBD_DATA_PORT, 0xfa);
    EXPECT_EQ(doskbd_leds(), 2);  // three LEDs only
    EXPECT_EQ(doskbd_led_updates(), 2);
    // Each command covers one data byte. This one has no command before it and changes nothing.
    doskbd_outportb(DOSKBD_DATA_PORT, 0x07);
    EXPECT_EQ(doskbd_leds(), 2);
}

TEST_F(DosKbd, BiosFlagByteFollowsModifiersAndLocks)
{
    // No vector is set in this test, so the BIOS handler decodes the bytes. It keeps right Shift
    // in bit 0, left Shift in bit 1, Ctrl in bit 2 and Alt in bit 3.
    send({0x2a});
    EXPECT_EQ(flags(), 0x02);
    send({0x36, 0xaa});
    EXPECT_EQ(flags(), 0x01);
    send({0xb6, 0xe0, 0x2a});  // a fake shift
    EXPECT_EQ(flags(), 0x00);

    // Both Ctrl keys share one flag bit, so the two must be tracked apart; clearing the bit on any
    // Ctrl release would give 0 here.
    send({0x1d, 0xe0, 0x1d, 0x9d});  // left Ctrl up, right Ctrl still down
    EXPECT_EQ(flags(), 0x04);
    send({0xe0, 0x9d, 0xe0, 0x38});
    EXPECT_EQ(flags(), 0x08);
    send({0xe0, 0xb8});
    EXPECT_EQ(flags(), 0x00);

    // Only the first press after a release toggles. Counting every repeat would give the same 40h
    // for three bytes only by chance of the odd number, so the next step releases the key before
    // pressing it again.
    send({0x3a, 0x3a, 0x3a});  // typematic repeats toggle once
    EXPECT_EQ(flags(), 0x40);
    // Caps Lock goes off again, then Num Lock (20h) and Scroll Lock (10h) go on, which makes 30h.
    send({0xba, 0x3a, 0xba, 0x45, 0xc5, 0x46, 0xc6});
    EXPECT_EQ(flags(), 0x30);
    EXPECT_TRUE(bios_keys().empty());
}

TEST_F(DosKbd, BiosKeysAreCharactersOrExtendedCodes)
{
    // Characters are returned as they are, extended keys as 256 plus a code: Home is 256 + 47h =
    // 327. In the third row Caps Lock gives 'A', Shift with Caps Lock turns it back to 'a', and
    // the digit ignores Caps Lock.
    const struct {
        std::vector<uint8_t> bytes;
        std::vector<int> keys;
    } cases[] = {
        {{0x1e, 0x9e}, {'a'}},
        {{0x2a, 0x1e, 0x9e, 0xaa}, {'A'}},
        {{0x3a, 0xba, 0x1e, 0x2a, 0x1e, 0xaa, 0x02, 0x3a, 0xba}, {'A', 'a', '1'}},
        {{0x1d, 0x03, 0x9d}, {256 + 0x03}},  // Ctrl+@
        {{0x1d, 0x1e, 0x9d}, {1}},
        {{0x38, 0x10, 0xb8}, {256 + 0x10}},  // Alt+Q
        {{0x01, 0x1c, 0x0e, 0x0f, 0x39}, {27, 13, 8, 9, ' '}},
        {{0xe0, 0x47, 0xe0, 0x48, 0xe0, 0x49, 0xe0, 0x4b, 0xe0, 0x4d, 0xe0, 0x4f, 0xe0, 0x50,
          0xe0, 0x51, 0xe0, 0x53},
         {327, 328, 329, 331, 333, 335, 336, 337, 339}},
        {{0x3b, 0x44, 0x57, 0x58}, {315, 324, 256 + 0x85, 256 + 0x86}},
        {{0x2a, 0x3b, 0xaa, 0x38, 0x3b, 0xb8}, {256 + 0x54, 256 + 0x68}},
        {{0x48, 0x45, 0xc5, 0x48, 0xe0, 0x48}, {328, '8', 328}},  // keypad 8, Num Lock
        {{0xe0, 0x1c, 0xe0, 0x35, 0x37, 0x4a, 0x4e}, {13, '/', '*', '-', '+'}},
        {{0xe0, 0x2a, 0xe0, 0x37, 0xe0, 0xb7, 0xe0, 0xaa}, {}},  // PrtScr
        {{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5, 0x1e}, {'a'}},    // Pause is skipped
    };
    for (const auto &c : cases) {
        // The keypad row leaves Num Lock on. Without a reset for each row it would carry over into
        // the later rows and the flag check at the end.
        doskbd_reset_for_tests();
        for (uint8_t b : c.bytes) {
            doskbd_send_byte(b);
        }
        EXPECT_EQ(bios_keys(), c.keys) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(flags() & 0x20, 0);  // the Pause sequence did not toggle Num Lock
}

TEST_F(DosKbd, BiosQueueHoldsFifteenKeys)
{
    // More presses than the queue holds. The handler still takes every byte; only the surplus keys
    // are dropped.
    for (int i = 0; i < 20; i++) {
        send({0x1e, 0x9e});
    }
    // Asking whether a key is ready does not take it, so the full count is still there to read
    // below.
    EXPECT_EQ(doskbd_bios_key_ready(), 1);
    EXPECT_EQ(bios_keys(), std::vector<int>(DOSKBD_BIOS_QUEUE_KEYS, 'a'));
    EXPECT_EQ(doskbd_bios_key_ready(), 0);
    EXPECT_EQ(doskbd_bios_read_key(), -1);
}
