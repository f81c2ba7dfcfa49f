// The C64 keyboard matrix and the joystick latch.
#include "c64/keyboard.h"
#include "c64/keyboard_internal.h"

#include <cstring>

#include "c64/maincpu.h"
#include "core/alarm.h"

int32_t keymatrix_rows[KEYMATRIX_ROWS];
int32_t keymatrix_columns[KEYMATRIX_COLUMNS];
std::atomic<uint8_t> joyport_values[3];

namespace {

// The same key state is held twice, by row and by column, so both arrays must change together.
int32_t pending_rows[KEYMATRIX_ROWS];
int32_t pending_columns[KEYMATRIX_COLUMNS];
BYTE pending_joy[3];

alarm_t keyboard_alarm;
alarm_t joystick_alarm;

void apply_keys()
{
    std::memcpy(keymatrix_rows, pending_rows, sizeof keymatrix_rows);
    std::memcpy(keymatrix_columns, pending_columns, sizeof keymatrix_columns);
}

void apply_joy()
{
    for (int i = 0; i < 3; i++) {
        // Relaxed order is enough for the store itself to be atomic, but the three bytes aren't
        // published as one unit.
        joyport_values[i].store(pending_joy[i], std::memory_order_relaxed);
    }
}

void keyboard_alarm_callback(clk_t, void *)
{
    // One shot: the alarm is taken off here, and the next key change arms it again.
    alarm_unset(&keyboard_alarm);
    apply_keys();
}

void joystick_alarm_callback(clk_t, void *)
{
    alarm_unset(&joystick_alarm);
    apply_joy();
}

bool valid_port(int port) { return port >= 0 && port < 3; }

// Before keymatrix_init there is no alarm: changes become live at once.
void arm(alarm_t *alarm, void (*apply)())
{
    // A null context is the mark for "not set up"; unlink_alarm restores it.
    if (alarm->context == nullptr) {
        apply();
        return;
    }
    // A new change moves the deadline: changes at clocks 5000 and 5600 both become live at 6600.
    alarm_set(alarm, maincpu_clk + KEYMATRIX_DELAY);
}

void joyport_arm() { arm(&joystick_alarm, apply_joy); }

void unlink_alarm(alarm_t *alarm)
{
    // Only an alarm with a context is destroyed, so this also works on one that was never set up
    // or was already unlinked.
    if (alarm->context != nullptr) {
        alarm_destroy(alarm);
    }
    *alarm = alarm_t{};
    alarm->pending_idx = -1;
}

}  // namespace

void keymatrix_init()
{
    // Unlinking first lets a repeated init start from fresh alarms instead of initializing linked
    // ones again.
    unlink_alarm(&keyboard_alarm);
    unlink_alarm(&joystick_alarm);
    alarm_init(&keyboard_alarm, &maincpu_alarm_context, "Keyboard", keyboard_alarm_callback, nullptr);
    alarm_init(&joystick_alarm, &maincpu_alarm_context, "Joystick", joystick_alarm_callback, nullptr);
}

void keymatrix_set_key(int row, int column, int pressed)
{
    if (row < 0 || column < 0 || row >= KEYMATRIX_ROWS || column >= KEYMATRIX_COLUMNS) {
        return;
    }
    // Pressing row 2, column 5 sets bit 5 (32) in pending_rows[2] and bit 2 (4) in
    // pending_columns[5].
    if (pressed) {
        pending_rows[row] |= 1 << column;
        pending_columns[column] |= 1 << row;
    } else {
        pending_rows[row] &= ~(1 << column);
        pending_columns[column] &= ~(1 << row);
    }
    arm(&keyboard_alarm, apply_keys);
}

void keymatrix_clear()
{
    // Takes effect without the delay. If the keyboard alarm is still armed, it later copies
    // whatever the pending matrix holds by then.
    std::memset(keymatrix_rows, 0, sizeof keymatrix_rows);
    std::memset(keymatrix_columns, 0, sizeof keymatrix_columns);
    std::memset(pending_rows, 0, sizeof pending_rows);
    std::memset(pending_columns, 0, sizeof pending_columns);
}

void joyport_set_value(int port, BYTE value)
{
    if (!valid_port(port)) {
        return;
    }
    pending_joy[port] = value;
    joyport_arm();
}

void joyport_or_value(int port, BYTE bits)
{
    if (!valid_port(port)) {
        return;
    }
    // Builds on the pending byte, not the live one, so several changes within the delay add up.
    pending_joy[port] |= bits;
    joyport_arm();
}

void joyport_and_value(int port, BYTE mask)
{
    if (!valid_port(port)) {
        return;
    }
    pending_joy[port] &= mask;
    joyport_arm();
}

void joyport_clear(int port)
{
    if (valid_port(port)) {
        // The live byte keeps its value until the next joystick apply, which copies the three
        // ports together.
        pending_joy[port] = 0;
    }
}

void keyboard_reset_for_tests()
{
    // Live and pending values are both cleared, so no old state returns when a later change is
    // applied.
    keymatrix_clear();
    for (int i = 0; i < 3; i++) {
        joyport_values[i].store(0, std::memory_order_relaxed);
        pending_joy[i] = 0;
    }
    unlink_alarm(&keyboard_alarm);
    unlink_alarm(&joystick_alarm);
}
