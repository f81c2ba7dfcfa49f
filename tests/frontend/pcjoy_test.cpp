/*
 * Checks how keyboard keys, joysticks and mouse buttons end up as direction and fire bits in
 * joyport_values, the shared port bytes. The device settings choose what feeds each port; key
 * events then set and clear bits, pcjoy_update copies in the state of the sticks, and the mouse
 * callback works on port 1. Mouse movement takes another way and is read back through the SID
 * registers 0xd419 and 0xd41a. Modules have to register their settings before the defaults are
 * applied, and the shared state is reset after each test.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <cstdio>
#include <string>

#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/pcjoy.h"
#include "frontend/pcjoy_internal.h"
#include "frontend/pcmouse.h"
#include "frontend/pcmouse_internal.h"
#include "sound/sid.h"
#include "sound/sid_internal.h"

namespace {

class PcJoy : public testing::Test {
protected:
    void SetUp() override
    {
        // A file from std::tmpfile has no lasting name and goes away when it is closed, so the log
        // leaves nothing behind.
        log_set_file(std::tmpfile());
        resources_init("C64");
        cmdline_init();
        keyboard_reset_for_tests();
        ASSERT_EQ(pcjoy_init_resources(), 0);
        ASSERT_EQ(pcjoy_init_cmdline_options(), 0);
        ASSERT_EQ(pcmouse_init_resources(), 0);
        ASSERT_EQ(pcmouse_init_cmdline_options(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
    }
    void TearDown() override
    {
        pcjoy_reset_for_tests();
        pcmouse_reset_for_tests();
        sid_reset_for_tests();
        keyboard_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
        dosirq_reset_for_tests();
    }
    static void devices(int port1, int port2)
    {
        ASSERT_EQ(resources_set_value("JoyDevice1", port1), 0);
        ASSERT_EQ(resources_set_value("JoyDevice2", port2), 0);
    }
    // The array is indexed by the port number itself, 1 or 2, with nothing subtracted.
    static int port(int p)
    {
        return joyport_values[p].load();
    }
};

}  // namespace

TEST_F(PcJoy, KeypadDrivesEveryPortOnIt)
{
    // The codes are keyboard scan codes. Keypad 5 (76) pulls down just like keypad 2 (80), and
    // fire has two keys.
    const struct {
        int code;
        int bits;
    } keys[] = {
        {71, JOYPORT_UP | JOYPORT_LEFT},   {72, JOYPORT_UP},   {73, JOYPORT_UP | JOYPORT_RIGHT},
        {75, JOYPORT_LEFT},                {76, JOYPORT_DOWN}, {77, JOYPORT_RIGHT},
        {79, JOYPORT_DOWN | JOYPORT_LEFT}, {80, JOYPORT_DOWN}, {81, JOYPORT_DOWN | JOYPORT_RIGHT},
        {82, JOYPORT_FIRE},                {100, JOYPORT_FIRE},
    };
    devices(PCJOY_DEVICE_NUMPAD, PCJOY_DEVICE_NUMPAD);
    for (const auto &k : keys) {
        // A nonzero result means a joystick took the key; 0 leaves it to the C64 keyboard.
        EXPECT_NE(pcjoy_handle_numpad(k.code, 1), 0) << k.code;
        EXPECT_EQ(port(1), k.bits) << k.code;
        EXPECT_EQ(port(2), k.bits) << k.code;
        EXPECT_NE(pcjoy_handle_numpad(k.code, 0), 0) << k.code;
        EXPECT_EQ(port(1), 0) << k.code;
    }
    // Includes keypad keys without a direction, such as 74 and 78, which must not be taken.
    for (int code : {0, 1, 74, 78, 83, 90, 101}) {
        EXPECT_EQ(pcjoy_handle_numpad(code, 1), 0) << code;
    }
    EXPECT_EQ(port(1), 0);

    devices(PCJOY_DEVICE_NONE, PCJOY_DEVICE_NUMPAD);
    EXPECT_NE(pcjoy_handle_numpad(72, 1), 0);
    EXPECT_EQ(port(1), 0);
    EXPECT_EQ(port(2), JOYPORT_UP);
    devices(PCJOY_DEVICE_NONE, PCJOY_DEVICE_NONE);
    EXPECT_EQ(pcjoy_handle_numpad(80, 1), 0);
    // The bit is left from the press of 72 above. Neither the change of device nor the refused key
    // clears it.
    EXPECT_EQ(port(2), JOYPORT_UP);
}

TEST_F(PcJoy, KeysetsOnlyWhileTheirDeviceIsUsed)
{
    ASSERT_EQ(resources_set_value("KeySet1North", 72), 0);
    ASSERT_EQ(resources_set_value("KeySet1NorthWest", 71), 0);
    ASSERT_EQ(resources_set_value("KeySet2Fire", 57), 0);
    EXPECT_EQ(pcjoy_handle_numpad(72, 1), 0);  // port 1 on device 0: a C64 key
    EXPECT_EQ(port(1), 0);

    devices(PCJOY_DEVICE_KEYSET1, PCJOY_DEVICE_KEYSET2);
    // The keypad handler looks at the keysets as well, so one call serves each kind of keyboard
    // device.
    EXPECT_NE(pcjoy_handle_numpad(72, 1), 0);
    EXPECT_NE(pcjoy_handle_numpad(57, 1), 0);
    EXPECT_EQ(port(1), JOYPORT_UP);
    EXPECT_EQ(port(2), JOYPORT_FIRE);
    EXPECT_EQ(pcjoy_handle_keyset(PCJOY_DEVICE_KEYSET2, 2, 72, 1), 0);  // not in keyset B
    // A released key clears all bits of its direction.
    EXPECT_NE(pcjoy_handle_numpad(71, 1), 0);
    EXPECT_EQ(port(1), JOYPORT_UP | JOYPORT_LEFT);
    EXPECT_NE(pcjoy_handle_numpad(72, 0), 0);
    // Key 71 is still down, but the release of 72 took away the up bit they shared, so UP | LEFT
    // becomes LEFT.
    EXPECT_EQ(port(1), JOYPORT_LEFT);

    // Undefined entries (0) do not match key code 0.
    EXPECT_EQ(pcjoy_handle_numpad(0, 1), 0);
    EXPECT_EQ(pcjoy_handle_keyset(PCJOY_DEVICE_KEYSET1, 1, 0, 1), 0);
    EXPECT_EQ(port(1), JOYPORT_LEFT);

    // Re-installing the keyboard handler releases the keyboard devices only.
    ASSERT_EQ(resources_set_value("JoyDevice2", PCJOY_DEVICE_JOYSTICK1), 0);
    // Stored directly, as a stick would leave it, to show that the release passes over a port that
    // is not on a keyboard device.
    joyport_values[2].store(JOYPORT_DOWN);
    pcjoy_release_key_devices();
    EXPECT_EQ(port(1), 0);
    EXPECT_EQ(port(2), JOYPORT_DOWN);
}

TEST_F(PcJoy, DeviceValuesOutsideTheTableAreRefused)
{
    // PCJOY_NUM_DEVICES is the first value past the table. A refused value leaves the setting as
    // it was, at 0.
    for (int bad : {-1, PCJOY_NUM_DEVICES, 100}) {
        EXPECT_EQ(resources_set_value("JoyDevice1", bad), -1) << bad;
        EXPECT_EQ(resources_set_value("JoyDevice2", bad), -1) << bad;
    }
    EXPECT_EQ(resources_get_int("JoyDevice1"), 0);
    // The parser takes an array of char pointers, so the arguments are writable arrays and not
    // string literals.
    char arg0[] = "zeko", arg1[] = "-joydev2", arg2[] = "5";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    int argc = 3;
    EXPECT_EQ(cmdline_parse(&argc, argv), 0);
    EXPECT_EQ(resources_get_int("JoyDevice2"), PCJOY_DEVICE_JOYSTICK2);
    EXPECT_STREQ(pcjoy_direction_name(0), "NorthWest");
    EXPECT_STREQ(pcjoy_direction_name(8), "Fire");
    EXPECT_EQ(pcjoy_direction_name(9), nullptr);
}

TEST_F(PcJoy, JoysticksReplaceTheBytesOfTheirPorts)
{
    pcjoy_use_fake_sticks_for_tests(1);
    pcjoy_set_fake_stick_for_tests(0, JOYPORT_LEFT | JOYPORT_FIRE);
    pcjoy_set_fake_stick_for_tests(1, JOYPORT_RIGHT);
    devices(PCJOY_DEVICE_JOYSTICK1, PCJOY_DEVICE_JOYSTICK2);
    joyport_values[2].store(JOYPORT_DOWN);
    pcjoy_update();
    EXPECT_EQ(port(1), JOYPORT_LEFT | JOYPORT_FIRE);
    EXPECT_EQ(port(2), JOYPORT_DOWN);  // no second stick

    pcjoy_use_fake_sticks_for_tests(2);
    pcjoy_update();
    // The byte is replaced, not combined: the DOWN stored earlier is gone.
    EXPECT_EQ(port(2), JOYPORT_RIGHT);

    devices(PCJOY_DEVICE_NUMPAD, PCJOY_DEVICE_JOYSTICK1);
    joyport_values[1].store(JOYPORT_UP);
    pcjoy_update();
    // Port 1 is on the keypad now, so the update leaves its byte alone.
    EXPECT_EQ(port(1), JOYPORT_UP);
    EXPECT_EQ(port(2), JOYPORT_LEFT | JOYPORT_FIRE);
}

TEST_F(PcJoy, DetectionRunsOnce)
{
    testing::internal::CaptureStdout();
    pcjoy_init();  // the graphics library is not up: no sticks
    pcjoy_init();
    // Two calls but a single message, so the second call did not search again.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Checking for joysticks... No joysticks found.\r\n");
    EXPECT_EQ(pcjoy_num_joysticks(), 0);
    devices(PCJOY_DEVICE_JOYSTICK1, PCJOY_DEVICE_JOYSTICK2);
    joyport_values[1].store(JOYPORT_UP);
    pcjoy_update();
    EXPECT_EQ(port(1), JOYPORT_UP);
}

TEST_F(PcJoy, MouseButtonsOnlyWhileMouseIsOn)
{
    pcmouse_use_fake_driver_for_tests();
    ASSERT_EQ(pcmouse_init(), 0);
    EXPECT_EQ(mouse_callback, nullptr);  // "Mouse" is off

    ASSERT_EQ(resources_set_value("Mouse", 1), 0);
    ASSERT_NE(mouse_callback, nullptr);
    const struct {
        // Allegro's event bits: 0x01 movement, 0x02 and 0x04 left button down and up, 0x08 and
        // 0x10 right button down and up. Rows build on each other: 0x18 presses the right button
        // again while the left is still held, giving FIRE | UP, and 0x14 releases both.
        int flags;
        int port1;
    } events[] = {
        {0x02, JOYPORT_FIRE},  {0x08, JOYPORT_FIRE | JOYPORT_UP}, {0x04, JOYPORT_UP},
        {0x10, 0},             {0x06, JOYPORT_FIRE},  // release and press in one event
        {0x18, JOYPORT_FIRE | JOYPORT_UP},            {0x14, 0},
    };
    for (const auto &e : events) {
        mouse_callback(e.flags);
        EXPECT_EQ(port(1), e.port1) << e.flags;
    }
    // Button events alone must not count as movement.
    EXPECT_EQ(pcmouse_moved.load(), 0);
    mouse_callback(0x01);
    EXPECT_EQ(pcmouse_moved.load(), 1);

    ASSERT_EQ(resources_set_value("Mouse", 0), 0);
    EXPECT_EQ(mouse_callback, nullptr);
}

// In console mode there is no graphics library: the mouse stays off
// without an error.
TEST_F(PcJoy, ConsoleModeLeavesTheMouseOffWithoutAnError)
{
    console_mode = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pcmouse_init(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Put back before the first ASSERT that could leave the test early, since the flag is global.
    console_mode = 0;
    EXPECT_EQ(err.find("Mouse initialization failed!"), std::string::npos) << err;
    EXPECT_EQ(pcmouse_available, 0);
    ASSERT_EQ(resources_set_value("Mouse", 1), 0);
    EXPECT_EQ(mouse_callback, nullptr);
    // With no working mouse the register reads 0xff.
    EXPECT_EQ(sid_read(0xd419), 0xff);
}

TEST_F(PcJoy, SidReadsTheMouseMovement)
{
    ASSERT_EQ(pcmouse_init(), -1);  // no library, no driver
    ASSERT_EQ(resources_set_value("Mouse", 1), 0);
    EXPECT_EQ(mouse_callback, nullptr);
    EXPECT_EQ(sid_read(0xd419), 0xff);
    EXPECT_EQ(sid_read(0xd41a), 0xff);

    pcmouse_use_fake_driver_for_tests();
    ASSERT_EQ(pcmouse_init(), 0);
    // "Mouse" is already 1, so a successful start installs the callback without the setting being
    // changed again.
    ASSERT_NE(mouse_callback, nullptr);
    const int x0 = sid_read(0xd419);
    pcmouse_add_fake_mickeys_for_tests(60, -60);
    EXPECT_EQ(sid_read(0xd419), x0);  // no movement event yet
    mouse_callback(0x01);
    // The 60 mickeys count as 20 steps; 20 >> 1 = 10, and the mask 0x7e keeps 10.
    EXPECT_EQ(sid_read(0xd419), ((20 >> 1) & 0x7e));
    // The vertical axis is inverted: ~(-20) = 19, 19 >> 1 = 9, and the mask clears bit 0, giving
    // 8.
    EXPECT_EQ(sid_read(0xd41a), (((~(-20)) & 0xff) >> 1) & 0x7e);
    // Reading the registers used up the movement flag that the callback had set.
    EXPECT_EQ(pcmouse_moved.load(), 0);
}
