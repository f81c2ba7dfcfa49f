#include <gtest/gtest.h>

#include <allegro.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "c64/c64mem_internal.h"
#include "c64/cartridge.h"
#include "c64/cartridge_internal.h"
#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/alarm.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/dospic_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/pcjoy.h"
#include "frontend/pcjoy_internal.h"
#include "frontend/pckbd.h"
#include "frontend/pckbd_internal.h"
#include "frontend/statusbar.h"
#include "frontend/statusbar_internal.h"
#include "frontend/vsync.h"
#include "frontend/vsync_internal.h"
#include "support/testenv.h"
#include "support/testenv.h"

namespace {

using bytes_t = std::vector<uint8_t>;

struct change_t {
    int row, column, pressed;
    bool operator==(const change_t &o) const
    {
        return row == o.row && column == o.column && pressed == o.pressed;
    }
};
void PrintTo(const change_t &c, std::ostream *os)
{
    *os << "{" << c.row << "," << c.column << "," << c.pressed << "}";
}

struct command_t {
    int command, param;
    bool operator==(const command_t &o) const
    {
        return command == o.command && param == o.param;
    }
};
void PrintTo(const command_t &c, std::ostream *os)
{
    *os << "{" << c.command << "," << c.param << "}";
}

int freezes = 0;
void count_freeze()
{
    freezes++;
}

// A command that waits for a key from another thread, as a dialog does.
std::atomic<bool> key_arrived{false};
std::thread typist;
void wait_for_key()
{
    key_arrived = false;
    typist = std::thread([] {
        doskbd_send_byte(0x01);  // Esc
        key_arrived = true;
    });
    for (int i = 0; i < 5000 && !key_arrived; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Pckbd : public testing::Test {
protected:
    void SetUp() override
    {
        freezes = 0;
        log_set_file(std::tmpfile());
        resources_init("C64");
        cmdline_init();
        keyboard_reset_for_tests();
        maincpu_reset_for_tests();
        maincpu_init();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        maincpu_clk = 1000;
        keymatrix_init();
        dosmem_reset_for_tests();
        ASSERT_EQ(pckbd_init_resources(), 0);
        ASSERT_EQ(pckbd_init_cmdline_options(), 0);
        ASSERT_EQ(pcjoy_init_resources(), 0);
        ASSERT_EQ(vsync_init_resources(), 0);
        ASSERT_EQ(statusbar_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        ASSERT_EQ(pckbd_init_c64(), 0);
    }
    void TearDown() override
    {
        pckbd_reset_for_tests();
        pcjoy_reset_for_tests();
        doskbd_reset_for_tests();
        dospic_reset_for_tests();
        statusbar_reset_for_tests();
        vsync_reset_for_tests();
        keyboard_reset_for_tests();
        maincpu_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
        dosirq_reset_for_tests();
    }

    // Back to a freshly installed handler with empty queues.
    static void fresh()
    {
        pckbd_reset_for_tests();
        doskbd_reset_for_tests();
        ASSERT_EQ(pckbd_init_c64(), 0);
    }
    static void send(const bytes_t &bytes)
    {
        for (uint8_t b : bytes) {
            ASSERT_EQ(doskbd_send_byte(b), 1);
        }
    }
    static std::vector<change_t> changes()
    {
        pckbd_key_change_t out[PCKBD_QUEUE_SIZE];
        const int n = pckbd_queued_key_changes(out, PCKBD_QUEUE_SIZE);
        std::vector<change_t> v;
        for (int i = 0; i < n; i++) {
            v.push_back({out[i].row, out[i].column, out[i].pressed});
        }
        return v;
    }
    static std::vector<command_t> commands()
    {
        pckbd_command_t out[PCKBD_QUEUE_SIZE];
        const int n = pckbd_queued_commands(out, PCKBD_QUEUE_SIZE);
        std::vector<command_t> v;
        for (int i = 0; i < n; i++) {
            v.push_back({out[i].command, out[i].param});
        }
        return v;
    }
    // One frame: the per-frame step, then enough emulated time for the
    // keyboard alarm.
    static void frame()
    {
        pckbd_flush_commands();
        maincpu_clk += 20000;
        alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
    }
    static bool c64_key(int row, int column)
    {
        return (keymatrix_rows[row] >> column) & 1;
    }
};

}  // namespace

TEST_F(Pckbd, KeymapLookupsWithAndWithoutShift)
{
    const struct {
        bytes_t bytes;
        std::vector<change_t> expected;
    } cases[] = {
        {{0x1e}, {{1, 2, 1}}},                      // A
        {{0x9e}, {{1, 2, 0}}},
        {{0x02}, {{7, 0, 1}}},                      // 1
        {{0x3b}, {{0, 4, 1}}},                      // F1
        {{0x3c}, {{0, 4, 1}, {1, 7, 1}}},           // F2: F1 with left SHIFT
        {{0xbc}, {{0, 4, 0}, {1, 7, 0}}},
        {{0xe0, 0x48}, {{0, 7, 1}, {1, 7, 1}}},     // Up: CRSR down shifted
        {{0xe0, 0x4d}, {{0, 2, 1}}},                // Right
        {{0xe0, 0xcb}, {{0, 2, 0}, {1, 7, 0}}},     // Left released
        {{0x2a}, {{1, 7, 1}, {1, 7, 1}}},           // left Shift
        {{0x36}, {{6, 4, 1}}},                      // right Shift
        {{0x1d}, {{7, 5, 1}}},                      // left Ctrl: C=
        {{0x0f}, {{7, 2, 1}}},                      // Tab: CTRL
        {{0x3a}, {{7, 7, 1}}},                      // Caps Lock: RUN/STOP
        {{0xe0, 0x52}, {{6, 0, 1}}},                // Ins: pound
        {{0xe0, 0x47}, {{6, 3, 1}}},                // Home
        {{0x48}, {}},                               // keypad 8: no C64 key
        {{0x58}, {}},                               // F12
        {{0xe0, 0x37}, {}},                         // PrtScr: code 0
        {{0x70}, {}},  {{0x73}, {}}, {{0x79}, {}}, {{0x7b}, {}}, {{0x7d}, {}},
        {{0xfd}, {}},  {{0x6c}, {}}, {{0x7f}, {}},  // codes above 107: no key
    };
    for (const auto &c : cases) {
        fresh();
        send(c.bytes);
        EXPECT_EQ(changes(), c.expected) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(commands().empty());
    }
}

// Changes reach the matrix at the end of the frame; a key pressed and
// released within one frame is seen by CIA1 for a frame.
TEST_F(Pckbd, TapWithinOneFrameStillReachesTheMatrix)
{
    send({0x1e});
    EXPECT_FALSE(c64_key(1, 2));
    frame();
    EXPECT_TRUE(c64_key(1, 2));
    send({0x9e});
    frame();
    EXPECT_FALSE(c64_key(1, 2));

    send({0x3c, 0xbc, 0x1f, 0x9f});  // F2 and S tapped
    frame();
    EXPECT_TRUE(c64_key(0, 4));
    EXPECT_TRUE(c64_key(1, 7));
    EXPECT_FALSE(c64_key(1, 5));
    EXPECT_EQ(changes(), (std::vector<change_t>{{0, 4, 0}, {1, 7, 0}, {1, 5, 1}, {1, 5, 0}}));
    frame();
    EXPECT_FALSE(c64_key(0, 4));
    EXPECT_FALSE(c64_key(1, 7));
    EXPECT_TRUE(c64_key(1, 5));
    frame();
    EXPECT_FALSE(c64_key(1, 5));
    EXPECT_TRUE(changes().empty());
}

TEST_F(Pckbd, HotKeysQueueTheirCommands)
{
    const bytes_t pause = {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5};
    bytes_t alt_pause = {0x38};
    alt_pause.insert(alt_pause.end(), pause.begin(), pause.end());
    const struct {
        bytes_t bytes;
        std::vector<command_t> expected;
    } cases[] = {
        {{0x01}, {{0, 0}}},                          // Esc
        {{0x46}, {{5, 0}}},                          // Scroll Lock
        {{0xe0, 0x49, 0xe0, 0xc9}, {{3, 0}, {4, 0}}},  // Page Up
        {{0x38, 0xe0, 0x49, 0xe0, 0xc9}, {{3, 0}, {4, 0}}},
        {{0x38, 0x10}, {{0, 'Q'}}},
        {{0x38, 0x02}, {{0, '1'}}},
        {{0x38, 0x0b}, {{0, '0'}}},
        {{0x38, 0x32}, {{0, 'M'}}},
        {{0x38, 0x0c}, {}},                          // Alt + '-'
        {{0x38, 0x3b}, {{7, 0}}},
        {{0x38, 0x3c}, {{8, 0}}},
        {{0x38, 0x3d}, {{9, 0}}},
        {{0x38, 0x3e}, {{10, 0}}},
        {{0x38, 0x3f}, {{11, 0}}},
        {{0x38, 0x58}, {{1, 0}}},
        {alt_pause, {{6, 0}}},
        {{0x1d, 0x38, 0x3e}, {{16, 0}}},             // left Ctrl + left Alt
        {{0x1d, 0x38, 0x3f}, {{12, 0}}},
        {{0x1d, 0x38, 0x40}, {{15, 0}}},
        {{0x1d, 0x38, 0x41}, {{14, 0}}},
        {{0x1d, 0x38, 0x42}, {{13, 0}}},
        {{0x1d, 0x38, 0x58}, {{2, 0}}},
        {{0x1d, 0x38, 0x10}, {}},
        {{0xe0, 0x1d, 0x38, 0x3f}, {{11, 0}}},       // right Ctrl: plain Alt + F5
        {{0xe0, 0x38, 0x58}, {}},                    // right Alt is no Alt
        {{0xe0, 0x38, 0x10}, {}},
    };
    for (const auto &c : cases) {
        fresh();
        send(c.bytes);
        EXPECT_EQ(commands(), c.expected) << testing::PrintToString(c.bytes);
    }
    // Alt + a C64 key never presses it; right Alt + Q types Q.
    fresh();
    send({0x38, 0x10, 0x90, 0xb8});
    EXPECT_EQ(changes(), std::vector<change_t>{});
    fresh();
    send({0xe0, 0x38, 0x10});
    EXPECT_EQ(changes(), (std::vector<change_t>{{7, 6, 1}}));
}

// Desktops take Ctrl+Alt+F1..F12 and Alt+F-keys for themselves; each hot key
// on an F key also answers to its chord with Shift added. The host keys come
// through the keyboard stand-in as Allegro key numbers, Shift pressed first or
// in between, and give the command of the chord without Shift.
// Alt+Pause presses the cartridge's freeze button: the NMI of its source.
TEST_F(Pckbd, AltPauseFreezesTheCartridge)
{
    testenv_init();
    cartridge_init();
    const bytes_t alt_pause = {0x38, 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5, 0xb8};
    send(alt_pause);
    pckbd_flush_commands();
    EXPECT_EQ(interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE), 0);

    const std::string path = testenv_dir() + "/ar.bin";
    testenv_write_file(path, std::string(0x8000, '\0'));
    ASSERT_EQ(cartridge_attach_image(CARTRIDGE_ACTION_REPLAY, path.c_str()), 0);
    send(alt_pause);
    pckbd_flush_commands();
    EXPECT_EQ(interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE), 1);
    cartridge_reset_for_tests();
    mem_reset_for_tests();
}

TEST_F(Pckbd, HotKeysWithShiftAddedGiveTheSameCommands)
{
    const struct {
        std::vector<int> keys;  // pressed in this order, then released backwards
        int command;
    } cases[] = {
        {{KEY_ALT, KEY_LSHIFT, KEY_F1}, 7},    {{KEY_LSHIFT, KEY_ALT, KEY_F2}, 8},
        {{KEY_ALT, KEY_RSHIFT, KEY_F3}, 9},    {{KEY_ALT, KEY_LSHIFT, KEY_F4}, 10},
        {{KEY_ALT, KEY_LSHIFT, KEY_F5}, 11},   {{KEY_ALT, KEY_LSHIFT, KEY_F12}, 1},
        {{KEY_LCONTROL, KEY_ALT, KEY_LSHIFT, KEY_F4}, 16},
        {{KEY_LCONTROL, KEY_LSHIFT, KEY_ALT, KEY_F5}, 12},
        {{KEY_LSHIFT, KEY_LCONTROL, KEY_ALT, KEY_F6}, 15},
        {{KEY_LCONTROL, KEY_ALT, KEY_RSHIFT, KEY_F7}, 14},
        {{KEY_LCONTROL, KEY_ALT, KEY_LSHIFT, KEY_F8}, 13},
        {{KEY_LCONTROL, KEY_ALT, KEY_LSHIFT, KEY_F12}, 2},
    };
    for (const auto &c : cases) {
        fresh();
        for (int key : c.keys) {
            doskbd_allegro_event(key);
        }
        EXPECT_EQ(commands(), (std::vector<command_t>{{c.command, 0}}))
            << testing::PrintToString(c.keys);
        for (auto key = c.keys.rbegin(); key != c.keys.rend(); ++key) {
            doskbd_allegro_event(*key | 0x80);
        }
        EXPECT_EQ(commands(), (std::vector<command_t>{{c.command, 0}}));
    }
}

TEST_F(Pckbd, CommandsActAtTheEndOfTheFrame)
{
    send({0x01});
    pckbd_flush_commands();
    EXPECT_NE(maincpu_int_status.global_pending_int & IK_TRAP, 0u);
    EXPECT_EQ(maincpu_int_status.trap_func, pckbd_menu_trap);
    EXPECT_EQ(maincpu_int_status.trap_data, nullptr);
    send({0x38, 0x10, 0xb8});
    pckbd_flush_commands();
    EXPECT_EQ(reinterpret_cast<intptr_t>(maincpu_int_status.trap_data), 'Q');
    interrupt_do_trap(&maincpu_int_status, 0xe5cd);  // the menu hook only logs
    EXPECT_EQ(maincpu_int_status.global_pending_int & IK_TRAP, 0u);

    send({0xe0, 0x49});  // Page Up: RESTORE
    pckbd_flush_commands();
    EXPECT_EQ(maincpu_int_status.nnmi, 1);
    send({0xe0, 0xc9});
    pckbd_flush_commands();
    EXPECT_EQ(maincpu_int_status.nnmi, 0);

    send({0x46, 0xc6});
    pckbd_flush_commands();
    EXPECT_EQ(resources_get_int("WarpMode"), 1);
    send({0x46, 0xc6});
    pckbd_flush_commands();
    EXPECT_EQ(resources_get_int("WarpMode"), 0);

    // Alt + F5 with the automatic bar in a mode without spare lines.
    ASSERT_EQ(resources_set_value("ShowStatusbar", 2), 0);
    send({0x38, 0x3f, 0xbf});
    pckbd_flush_commands();
    EXPECT_EQ(resources_get_int("ShowStatusbar"), 1);
    send({0x3f, 0xbf, 0xb8});
    pckbd_flush_commands();
    EXPECT_EQ(resources_get_int("ShowStatusbar"), 0);

    pckbd_set_freeze_callback(count_freeze);
    send({0x38, 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5, 0xb8});
    pckbd_flush_commands();
    EXPECT_EQ(freezes, 1);

    // The flip-list keys have nothing to drive yet, the datasette keys no tape.
    send({0x38, 0x3b, 0xbb, 0x3c, 0xbc, 0x3d, 0xbd, 0x3e, 0xbe, 0x1d, 0x3f, 0x40, 0x41, 0x42});
    ASSERT_EQ(commands().size(), 8u);
    pckbd_flush_commands();
    EXPECT_TRUE(commands().empty());
    send({0x9d, 0xb8});

    EXPECT_EQ(maincpu_int_status.global_pending_int & IK_RESET, 0u);
    send({0x38, 0x58, 0xd8, 0xb8});  // Alt + F12: soft reset
    pckbd_flush_commands();
    EXPECT_NE(maincpu_int_status.global_pending_int & IK_RESET, 0u);
    EXPECT_EQ(vsync_get_speed(), -1.0);
}

// Commands run with interrupts enabled, and commands queued meanwhile run in
// the same pass.
TEST_F(Pckbd, CommandsRunWithInterruptsEnabled)
{
    pckbd_set_freeze_callback(wait_for_key);
    send({0x38, 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5, 0xb8});
    pckbd_flush_commands();
    typist.join();
    EXPECT_TRUE(key_arrived);
    EXPECT_EQ(maincpu_int_status.trap_func, pckbd_menu_trap);
    EXPECT_TRUE(commands().empty());
}

TEST_F(Pckbd, ModifierStateAcrossPrefixes)
{
    send({0xe0, 0x1d});
    EXPECT_EQ(pckbd_modifiers(), PCKBD_MOD_RIGHT_CTRL);
    send({0xe0, 0x9d, 0x38});
    EXPECT_EQ(pckbd_modifiers(), PCKBD_MOD_LEFT_ALT);
    send({0xb8, 0xe0, 0x38});  // right Alt comes as code 0
    EXPECT_EQ(pckbd_modifiers(), 0);
    send({0xe0, 0xb8, 0x2a, 0xe0, 0xaa, 0xe0, 0x2a});  // fake shifts are code 0
    EXPECT_EQ(pckbd_modifiers(), PCKBD_MOD_LEFT_SHIFT);
    send({0xaa, 0x1d});
    EXPECT_EQ(pckbd_modifiers(), PCKBD_MOD_LEFT_CTRL);
    // Pause: the Ctrl break inside its sequence is skipped.
    send({0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
    EXPECT_EQ(pckbd_modifiers(), PCKBD_MOD_LEFT_CTRL);
    send({0x9d});
    EXPECT_EQ(pckbd_modifiers(), 0);

    // The prefix covers one key only, and only a single E0 translates.
    fresh();
    send({0xe0, 0x48, 0x1e, 0xe0, 0xe0, 0x4d});
    EXPECT_EQ(changes(), (std::vector<change_t>{{0, 7, 1}, {1, 7, 1}, {1, 2, 1}}));

    // A key released while Alt is held stays pressed for the C64.
    fresh();
    send({0x1e, 0x38, 0x9e, 0xb8});
    EXPECT_EQ(changes(), (std::vector<change_t>{{1, 2, 1}}));
}

TEST_F(Pckbd, ReinstallReleasesEverythingHeld)
{
    ASSERT_EQ(resources_set_value("JoyDevice2", PCJOY_DEVICE_NUMPAD), 0);
    send({0x1e, 0x2a, 0x48, 0xe0, 0x49});  // A, left Shift, keypad up, Page Up
    frame();
    ASSERT_TRUE(c64_key(1, 2));
    ASSERT_EQ(joyport_values[2].load(), JOYPORT_UP);
    ASSERT_EQ(maincpu_int_status.nnmi, 1);
    send({0x1f});  // S, not yet applied

    pckbd_uninstall();
    EXPECT_EQ(doskbd_get_vector(), doskbd_bios_handler);
    send({0x9e, 0x10, 0x90});  // to the BIOS: the release of A is lost for the C64
    EXPECT_EQ(doskbd_bios_read_key(), 'q');
    EXPECT_EQ(changes(), (std::vector<change_t>{{1, 5, 1}}));

    pckbd_install();
    EXPECT_EQ(doskbd_get_vector(), pckbd_interrupt_handler);
    EXPECT_EQ(pckbd_modifiers(), 0);
    EXPECT_EQ(joyport_values[2].load(), 0);
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(commands(), (std::vector<command_t>{{4, 0}}));
    frame();
    for (int r = 0; r < KEYMATRIX_ROWS; r++) {
        EXPECT_EQ(keymatrix_rows[r], 0) << r;
    }
    EXPECT_EQ(maincpu_int_status.nnmi, 0);

    send({0x30});  // B after the text screen
    frame();
    EXPECT_TRUE(c64_key(3, 4));
    EXPECT_FALSE(c64_key(1, 2));
}

TEST_F(Pckbd, KeypadAndKeysetsTakeTheirKeys)
{
    ASSERT_EQ(resources_set_value("JoyDevice1", PCJOY_DEVICE_KEYSET1), 0);
    ASSERT_EQ(resources_set_value("KeySet1North", 0x11), 0);  // W
    ASSERT_EQ(resources_set_value("KeySet1Fire", 0x39), 0);   // Space
    send({0x11, 0x39});
    EXPECT_EQ(joyport_values[1].load(), JOYPORT_UP | JOYPORT_FIRE);
    EXPECT_TRUE(changes().empty());
    // Keys with code 0 (right Alt, PrtScr) do not match the undefined entries.
    send({0xe0, 0x38, 0xe0, 0xb8, 0xe0, 0x37});
    EXPECT_EQ(joyport_values[1].load(), JOYPORT_UP | JOYPORT_FIRE);
    send({0x91, 0xb9});
    EXPECT_EQ(joyport_values[1].load(), 0);

    ASSERT_EQ(resources_set_value("JoyDevice1", PCJOY_DEVICE_NONE), 0);
    send({0x11});
    EXPECT_EQ(joyport_values[1].load(), 0);
    EXPECT_EQ(changes(), (std::vector<change_t>{{1, 1, 1}}));

    // Right Ctrl fires on the keypad device; Pause reaches the keypad code
    // too but is no direction.
    fresh();
    ASSERT_EQ(resources_set_value("JoyDevice1", PCJOY_DEVICE_NUMPAD), 0);
    send({0xe0, 0x1d, 0x47, 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
    EXPECT_EQ(joyport_values[1].load(), JOYPORT_FIRE | JOYPORT_UP | JOYPORT_LEFT);
    EXPECT_TRUE(changes().empty());
}

TEST_F(Pckbd, KeymapIndexOutsideTheTableIsRefused)
{
    EXPECT_EQ(resources_set_value("KeymapIndex", 1), 0);  // keymap 0
    EXPECT_EQ(resources_set_value("KeymapIndex", 2), -1);
    EXPECT_EQ(resources_set_value("KeymapIndex", -1), -1);
    EXPECT_EQ(resources_get_int("KeymapIndex"), 1);
    send({0x1e});
    EXPECT_EQ(changes(), (std::vector<change_t>{{1, 2, 1}}));

    pckbd_keymap_t m = {1, 7, nullptr, 0};
    EXPECT_EQ(pckbd_init(PCKBD_MAX_KEYMAPS + 1, m, m, m, m, m, m, m, m, m, m, m), -1);
    EXPECT_EQ(pckbd_init(-1), -1);

    // Before the keymaps exist only the table's size bounds the value; a
    // value naming no keymap then falls back to keymap 0.
    pckbd_reset_for_tests();
    resources_reset_for_tests();
    resources_init("C64");
    ASSERT_EQ(pckbd_init_resources(), 0);
    EXPECT_EQ(resources_set_value("KeymapIndex", 2 * PCKBD_MAX_KEYMAPS), -1);
    EXPECT_EQ(resources_set_value("KeymapIndex", 2 * PCKBD_MAX_KEYMAPS - 1), 0);
    ASSERT_EQ(pckbd_init_c64(), 0);
    EXPECT_EQ(resources_get_int("KeymapIndex"), 0);
    send({0x30});
    EXPECT_EQ(changes(), (std::vector<change_t>{{3, 4, 1}}));

    // A short keymap has no entries beyond its size.
    pckbd_reset_for_tests();
    const pckbd_keymap_entry_t small[2] = {{3, 3, 0}, {0xff, 0xff, 0}};
    ASSERT_EQ(pckbd_init(1, pckbd_keymap_t{1, 7, small, static_cast<int>(sizeof small)}), 0);
    send({0x1e, 0xe0, 0x37});  // A lies beyond the table; PrtScr is code 0
    EXPECT_EQ(changes(), (std::vector<change_t>{{3, 3, 1}}));
}

TEST_F(Pckbd, QueuesHoldTwoHundredFiftySixEntries)
{
    for (int i = 0; i < 300; i++) {
        send({0x01, 0x81});
    }
    EXPECT_EQ(commands().size(), static_cast<size_t>(PCKBD_QUEUE_SIZE));
    for (int i = 0; i < 150; i++) {
        send({0x02, 0x82});
    }
    EXPECT_EQ(changes().size(), static_cast<size_t>(PCKBD_QUEUE_SIZE));
    pckbd_flush_commands();
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(changes().size(), static_cast<size_t>(PCKBD_QUEUE_SIZE - 1));
}

TEST_F(Pckbd, LedsAreSentOnlyWhenChanged)
{
    ui_update_pc_leds();  // the first update always sends
    EXPECT_EQ(doskbd_led_updates(), 1);
    EXPECT_EQ(doskbd_leds(), 0);
    ui_set_warp_led(1);
    ui_update_pc_leds();
    ui_update_pc_leds();
    EXPECT_EQ(doskbd_led_updates(), 2);
    EXPECT_EQ(doskbd_leds(), 1);
    ui_display_drive_led(1, 1);  // drive activity on Caps Lock
    ui_update_pc_leds();
    EXPECT_EQ(doskbd_leds(), 5);
    ui_display_drive_led(0, 0);
    EXPECT_EQ(pckbd_led_mask(), 1);

    ui_set_use_leds(0, 0);
    ui_set_warp_led(0);
    ui_update_pc_leds();
    EXPECT_EQ(doskbd_led_updates(), 3);
    EXPECT_EQ(doskbd_leds(), 5);
    ui_set_use_leds(1, 0);
    ui_update_pc_leds();  // the mask was remembered as sent
    EXPECT_EQ(doskbd_led_updates(), 3);
}

TEST_F(Pckbd, KeyScriptFeedsBytesAtItsFrames)
{
    const std::string script = testenv_dir() + "/keys.txt";
    testenv_write_file(script,
                       "# A typed, then Up held for a frame\n"
                       "0 press 1E\n"
                       "\n"
                       "0 release 1e\n"
                       "3 release 48 E0\n"
                       "2 press 48 e0\n");
    ASSERT_EQ(pckbd_script_load(script.c_str()), 0);
    frame();  // 0
    EXPECT_TRUE(c64_key(1, 2));
    frame();  // 1
    EXPECT_FALSE(c64_key(1, 2));
    frame();  // 2
    EXPECT_TRUE(c64_key(0, 7));
    EXPECT_TRUE(c64_key(1, 7));
    frame();  // 3
    EXPECT_FALSE(c64_key(0, 7));
    EXPECT_FALSE(c64_key(1, 7));

    for (const char *bad : {"x press 1E\n", "1 push 1E\n", "1 press 80\n", "1 press 1G\n",
                            "1 press 1E E1\n", "1 press\n", "-1 press 1E\n",
                            "1 press 1E E0 x\n", "1 press 123\n"}) {
        testenv_write_file(script, std::string("0 press 1E\n") + bad);
        EXPECT_EQ(pckbd_script_load(script.c_str()), -1) << bad;
    }
    EXPECT_EQ(pckbd_script_load((testenv_dir() + "/missing").c_str()), -1);
}

namespace {

// Start-up over the given options in this process; its "UseLeds" as the exit
// code.
[[noreturn]] void exit_with_use_leds(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    vga_use_headless(1);
    if (main_startup(static_cast<int>(words.size()), argv.data()) != 0) {
        std::_Exit(9);
    }
    std::_Exit(resources_get_int("UseLeds"));
}

}  // namespace

TEST(PckbdLedOptions, LedsOptionsSetUseLeds)
{
    const struct {
        std::vector<std::string> options;
        int use_leds;
    } cases[] = {
        {{}, 1},
        {{"+leds"}, 0},
        {{"-leds"}, 1},
        {{"+leds", "-leds"}, 1},
        {{"-leds", "+leds"}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"zeko", "-logfile", "-"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        EXPECT_EXIT(exit_with_use_leds(words), testing::ExitedWithCode(c.use_leds), "")
            << testing::PrintToString(c.options);
    }
    const std::string help = testenv_dir() + "/help.txt";
    const std::string command = "'" + std::string(ZEKO_BINARY_DIR) + "/zeko' -help > '" + help + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = testenv_read_file(help);
    EXPECT_NE(text.find("-leds\n\tEnable usage of PC keyboard LEDs\n"), std::string::npos) << text;
    EXPECT_NE(text.find("+leds\n\tDisable usage of PC keyboard LEDs\n"), std::string::npos) << text;
}
