/*
 * Checks the status bar, a bitmap of 320 by 12 pixels into which speed, tape and drive
 * notifications are drawn and which is copied to the screen while it is shown. Field tests compare
 * pixels of the bar with a fresh drawing of what should be there. Screen tests open a mode on the
 * headless VGA and look at the screen itself. The fixture registers resources and options before
 * it sets the defaults, and creates the bar before the canvas starts. The last test does without
 * the fixture and so without a bitmap.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/statusbar.h"
#include "frontend/statusbar_internal.h"
#include "video/palette.h"

namespace {

// A horizontal stretch of the bar. Fields are 8 pixels high and start at row 2 of the bar.
struct field_t {
    int x;
    int width;
};
constexpr field_t speed_field = {2, 96};
constexpr field_t tape_field = {112, 54};
// Index 0 is drive 8 and index 1 is drive 9.
constexpr field_t drive_field[2] = {{180, 60}, {250, 60}};

// A piece of text drawn into a field, as the field should show it.
struct text_t {
    int x;
    int color;
    const char *text;
};

// The hooks are plain functions without a context argument, so what they report is collected in
// globals that SetUp clears.
std::vector<int> keyboard_leds;
int rebuilds = 0;

void record_keyboard_led(int on)
{
    keyboard_leds.push_back(on);
}

void record_rebuild()
{
    rebuilds++;
}

class Statusbar : public testing::Test {
protected:
    void SetUp() override
    {
        statusbar_reset_for_tests();  // nothing stored by an earlier test
        keyboard_leds.clear();
        rebuilds = 0;
        vga_use_headless(1);
        log_set_file(tmpfile());
        resources_init("C64");
        cmdline_init();
        ASSERT_EQ(canvas_init_resources(), 0);
        ASSERT_EQ(statusbar_init_resources(), 0);
        ASSERT_EQ(statusbar_init_cmdline_options(), 0);
        // Defaults can be given only to resources already registered, so this follows the init
        // calls of the canvas and the status bar.
        ASSERT_EQ(resources_set_defaults(), 0);
        ASSERT_EQ(statusbar_create(), 0);
        bar = statusbar_get_bitmap();
        ASSERT_NE(bar, nullptr);
        ASSERT_EQ(canvas_init(), 0);
        palette = palette_create(16, nullptr);
        statusbar_set_keyboard_led_hook(record_keyboard_led);
        statusbar_set_rebuild_hook(record_rebuild);
    }
    void TearDown() override
    {
        if (expected != nullptr) {
            destroy_bitmap(expected);
        }
        palette_free(palette);
        canvas_reset_for_tests();
        statusbar_reset_for_tests();
        vga_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
    }

    // Mode 0 is 320x200 and mode 1 is 360x240. Tests need only the returned canvas, so the size
    // and the colour table are dropped.
    canvas_t *open_mode(int mode)
    {
        resources_set_value("VGAMode", mode);
        int w, h;
        uint8_t table[256];
        return canvas_create("C64", &w, &h, 1, nullptr, palette, table);
    }

    // Compares the field of the bar with a fresh drawing of texts and boxes.
    void expect_field(field_t field, const std::vector<text_t> &texts,
                      void (*extra)(BITMAP *) = nullptr)
    {
        // The drawing stays in the fixture between calls: each call frees the previous one and
        // TearDown frees the last.
        if (expected != nullptr) {
            destroy_bitmap(expected);
        }
        // At 8 bits per pixel both bitmaps hold palette indexes, so pixels can be compared as
        // plain numbers.
        expected = create_bitmap_ex(8, field.width, 8);
        clear_to_color(expected, 0);
        for (const text_t &t : texts) {
            // The background of -1 is transparent, so a text does not wipe out a neighbour that
            // its cell overlaps.
            textout_ex(expected, font, t.text, t.x, 0, t.color, -1);
        }
        if (extra != nullptr) {
            // Boxes are drawn last, over the texts, in coordinates counted from the left edge of
            // the field.
            extra(expected);
        }
        int wrong = 0;
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < field.width; x++) {
                int got = getpixel(bar, field.x + x, 2 + y);
                int want = getpixel(expected, x, y);
                // The counter moves only on a mismatch, and five reports are enough to show where
                // a field is wrong.
                if (got != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " of the field at " << field.x
                                  << ": " << got << " instead of " << want;
                }
            }
        }
    }

    BITMAP *bar = nullptr;
    BITMAP *expected = nullptr;
    palette_t *palette = nullptr;
};

TEST_F(Statusbar, BarStartsEmptyWithAFrame)
{
    EXPECT_EQ(bar->w, 320);
    EXPECT_EQ(bar->h, 12);
    for (int y = 0; y < 12; y++) {
        for (int x = 0; x < 320; x++) {
            bool edge = x == 0 || y == 0 || x == 319 || y == 11;
            ASSERT_EQ(getpixel(bar, x, y), edge ? CANVAS_UI_LIGHT_GREY : 0) << x << "," << y;
        }
    }
    // The check after this call compares the pointer, since a new bitmap would leave earlier users
    // holding the old one.
    EXPECT_EQ(statusbar_create(), 0);  // a second call keeps the bar
    EXPECT_EQ(statusbar_get_bitmap(), bar);
}

TEST_F(Statusbar, SpeedField)
{
    constexpr int grey = CANVAS_UI_LIGHT_GREY;
    struct {
        // Both numbers are rounded: 99.6 shows as 100%, 99.4 as 99% and 49.5 as 50fps. A negative
        // value in either one shows the word suspended instead.
        float speed, fps;
        int warp;
        std::vector<text_t> texts;
    } const cases[] = {
        {99.6f, 50.2f, 0, {{0, grey, " 100%"}, {44, grey, "50fps"}, {88, grey, "  "}}},
        {99.4f, 49.5f, 1, {{0, grey, "  99%"}, {44, grey, "50fps"}, {88, grey, "W "}}},
        {1234.0f, 5.0f, 0, {{0, grey, "1234%"}, {44, grey, " 5fps"}}},
        {-1.0f, 50.0f, 0, {{0, grey, "suspended"}}},
        {100.0f, -0.5f, 1, {{0, grey, "suspended"}}},
        // After "suspended" nothing of it stays between the two numbers.
        {100.0f, 50.0f, 0, {{0, grey, " 100%"}, {44, grey, "50fps"}}},
    };
    // All cases draw into the same bar one after another, so each must also remove what the
    // previous one left. At 8 pixels a letter, "suspended" covers 72 pixels and runs across the
    // gap between the percentage and the frame rate.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.texts[0].text);
        ui_display_speed(c.speed, c.fps, c.warp);
        expect_field(speed_field, c.texts);
    }
}

void draw_led_off(BITMAP *b)
{
    // rectfill includes both corners, so the LED is 8 pixels wide and 3 high.
    rectfill(b, 48, 2, 55, 4, CANVAS_UI_DARK_GREY);
}
void draw_led_green(BITMAP *b)
{
    rectfill(b, 48, 2, 55, 4, CANVAS_UI_GREEN);
}
void draw_led_red(BITMAP *b)
{
    rectfill(b, 48, 2, 55, 4, CANVAS_UI_RED);
}

// Unit number, track and decimal as the drive field shows them.
std::vector<text_t> drive_texts(const char *unit, const char *track, const char *decimal)
{
    // The track fills pixels 14 to 29. The cell of the point runs from 30 to 37 and the decimal
    // starts at 36, so the two cells overlap by two pixels.
    return {{2, CANVAS_UI_BLUE, unit},
            {14, CANVAS_UI_LIGHT_GREY, track},
            {30, CANVAS_UI_LIGHT_GREY, "."},
            {36, CANVAS_UI_LIGHT_GREY, decimal}};
}

TEST_F(Statusbar, DriveFields)
{
    int colors[2] = {1, 0};  // drive 8 green, drive 9 red
    // The first argument is a bit mask: bit 0 enables drive 8 and bit 1 drive 9, so 3 enables both
    // and 1 only drive 8.
    ui_enable_drive_status(3, colors);
    expect_field(drive_field[0], drive_texts("8", " 0", "0"), draw_led_off);

    // The number shown is the unit plus the base 8, and the track is split at the point: 18.5
    // becomes "18" and "5".
    ui_display_drive_track(0, 8, 18.5);
    ui_display_drive_led(0, 1);
    expect_field(drive_field[0], drive_texts("8", "18", "5"), draw_led_green);
    ui_display_drive_track(1, 8, 1.0);
    ui_display_drive_led(1, 1);
    expect_field(drive_field[1], drive_texts("9", " 1", "0"), draw_led_red);
    ui_display_drive_track(1, 8, 35.0);
    ui_display_drive_led(1, 0);
    expect_field(drive_field[1], drive_texts("9", "35", "0"), draw_led_off);

    // Drive 9 switched off: blank field, LED off; drive 8 stays.
    ui_display_drive_led(1, 1);
    // Forgets the calls made so far, so the single 0 expected below must come from switching the
    // drive off.
    keyboard_leds.clear();
    ui_enable_drive_status(1, colors);
    expect_field(drive_field[1], {});
    expect_field(drive_field[0], drive_texts("8", "18", "5"), draw_led_green);
    EXPECT_EQ(keyboard_leds, std::vector<int>{0});

    // Units outside 8 and 9 are ignored.
    ui_display_drive_led(2, 1);
    ui_display_drive_track(-1, 8, 3.0);
    // Still the one entry from before: the ignored unit did not reach the keyboard LED either.
    EXPECT_EQ(keyboard_leds, std::vector<int>{0});
}

TEST_F(Statusbar, DriveLedsDriveTheKeyboardLed)
{
    int colors[2] = {0, 0};
    ui_enable_drive_status(3, colors);
    ui_display_drive_led(0, 1);
    ui_display_drive_led(1, 1);
    ui_display_drive_led(0, 0);  // the last call wins
    // The LED goes off although drive 9 is still on, since the states of the two drives are not
    // combined.
    EXPECT_EQ(keyboard_leds, (std::vector<int>{1, 1, 0}));
}

// Tape field pieces.
void tape_box_motor_on(BITMAP *b)
{
    // The box takes rows 0 to 6 of the field, and the button symbol is drawn inside it in black.
    rectfill(b, 10, 0, 17, 6, CANVAS_UI_YELLOW);
}
void tape_box_motor_off(BITMAP *b)
{
    rectfill(b, 10, 0, 17, 6, CANVAS_UI_GREY);
}
void tape_record_off(BITMAP *b)
{
    rectfill(b, 20, 2, 22, 4, CANVAS_UI_BLACK);
}

TEST_F(Statusbar, TapeField)
{
    constexpr int grey = CANVAS_UI_LIGHT_GREY;
    constexpr int black = CANVAS_UI_BLACK;
    // Given before there is a tape, the counter is only remembered; the same 7 appears as "007"
    // further down.
    ui_display_tape_counter(7);
    expect_field(tape_field, {});  // no tape: empty
    ui_set_tape_status(1);
    ui_display_tape_motor_status(1);

    struct {
        int button;
        // Positions are counted from the left edge of the field and from its first row. They are
        // samples of the symbol, not its full outline.
        std::vector<std::pair<int, int>> symbol;  // pixels in black inside the box
        // Button 4 has the symbol of button 1 and differs only in the red record mark.
        int record_color;
    } const cases[] = {
        {0, {{12, 2}, {15, 2}, {12, 4}, {15, 4}, {13, 3}}, black},
        {1, {{12, 1}, {12, 5}, {13, 3}, {14, 3}, {12, 3}}, black},
        {4, {{12, 1}, {12, 5}, {13, 3}, {14, 3}, {12, 3}}, CANVAS_UI_RED},
        {2, {{11, 1}, {12, 2}, {13, 3}, {11, 5}, {14, 1}, {16, 3}, {14, 5}}, black},
        {3, {{13, 1}, {11, 3}, {13, 5}, {16, 1}, {14, 3}, {16, 5}}, black},
        {9, {}, black},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        ui_display_tape_control_status(c.button);
        int symbol_pixels = 0;
        for (int y = 0; y <= 6; y++) {
            for (int x = 10; x <= 17; x++) {
                int p = getpixel(bar, tape_field.x + x, 2 + y);
                // With the motor on, the box may contain nothing but its yellow ground and the
                // black symbol.
                EXPECT_TRUE(p == CANVAS_UI_YELLOW || p == black) << x << "," << y;
                symbol_pixels += p == black;
            }
        }
        for (auto [x, y] : c.symbol) {
            EXPECT_EQ(getpixel(bar, tape_field.x + x, 2 + y), black) << x << "," << y;
        }
        // Button 9 has no symbol, so the one from the case before must be gone.
        if (c.symbol.empty()) {
            EXPECT_EQ(symbol_pixels, 0);
        }
        EXPECT_EQ(getpixel(bar, tape_field.x + 0, 2 + 7), 0);
        for (int y = 2; y <= 4; y++) {
            for (int x = 20; x <= 22; x++) {
                EXPECT_EQ(getpixel(bar, tape_field.x + x, 2 + y), c.record_color);
            }
        }
    }
    // Label and counter, and the box with the motor off.
    ui_display_tape_control_status(9);
    ui_display_tape_motor_status(0);
    expect_field(tape_field, {{0, CANVAS_UI_BLUE, "T"}, {26, grey, "007"}}, [](BITMAP *b) {
        tape_box_motor_off(b);
        tape_record_off(b);
    });
    ui_display_tape_motor_status(1);
    ui_display_tape_counter(123);
    expect_field(tape_field, {{0, CANVAS_UI_BLUE, "T"}, {26, grey, "123"}}, [](BITMAP *b) {
        tape_box_motor_on(b);
        tape_record_off(b);
    });

    // The same counter again draws nothing; another one redraws.
    putpixel(bar, tape_field.x + 50, 2 + 7, 99);
    ui_display_tape_counter(123);
    EXPECT_EQ(getpixel(bar, tape_field.x + 50, 2 + 7), 99);
    ui_display_tape_counter(124);
    EXPECT_EQ(getpixel(bar, tape_field.x + 50, 2 + 7), 0);

    ui_set_tape_status(0);
    expect_field(tape_field, {});
}

TEST_F(Statusbar, CopiedCentredOntoTheScreenOnlyWhenShown)
{
    // "ShowStatusbar" 2 in 320x200: not shown, nothing drawn.
    ASSERT_NE(open_mode(0), nullptr);
    EXPECT_EQ(statusbar_is_enabled(), 0);
    ui_display_speed(100.0f, 50.0f, 0);
    // Row 0 would hold the light grey frame if the bar had been copied, so one row is enough to
    // tell.
    for (int x = 0; x < 320; x++) {
        ASSERT_EQ(getpixel(screen, x, 0), 0) << x;
    }

    // 360x240: shown at x 20.
    ASSERT_NE(open_mode(1), nullptr);
    EXPECT_EQ(statusbar_is_enabled(), 1);
    ui_display_speed(100.0f, 50.0f, 0);
    for (int y = 0; y < 12; y++) {
        for (int x = 0; x < 360; x++) {
            // The bar is centred: (360 - 320) / 2 = 20, so screen column 20 shows bar column 0.
            // The margins on both sides stay black.
            int want = x >= 20 && x < 340 ? getpixel(bar, x - 20, y) : 0;
            ASSERT_EQ(getpixel(screen, x, y), want) << x << "," << y;
        }
    }
    // Row 12 is the first row below the bar and must not be touched.
    EXPECT_EQ(getpixel(screen, 20, 12), 0);
}

TEST_F(Statusbar, SwitchingTheSetting)
{
    ASSERT_NE(open_mode(1), nullptr);
    ASSERT_EQ(resources_set_value("ShowStatusbar", 0), 0);
    EXPECT_EQ(statusbar_is_enabled(), 0);
    // Hiding the bar uncovers part of the picture, so the rebuild hook must be called once.
    EXPECT_EQ(rebuilds, 1);
    ui_display_speed(100.0f, 50.0f, 0);
    EXPECT_EQ(getpixel(screen, 20, 0), 0);
    rebuilds = 0;

    // On: the top 12 lines are cleared over the whole width, then the bar drawn.
    putpixel(screen, 3, 5, 77);
    putpixel(screen, 3, 12, 77);
    ASSERT_EQ(resources_set_value("ShowStatusbar", 1), 0);
    EXPECT_EQ(getpixel(screen, 3, 5), 0);
    EXPECT_EQ(getpixel(screen, 3, 12), 77);
    EXPECT_EQ(getpixel(screen, 20, 0), CANVAS_UI_LIGHT_GREY);
    // Showing the bar covers the picture instead of uncovering it, so no rebuild is asked for.
    EXPECT_EQ(rebuilds, 0);

    // Off: the bar's place is blanked and the picture drawn there again.
    ASSERT_EQ(resources_set_value("ShowStatusbar", 0), 0);
    EXPECT_EQ(getpixel(screen, 20, 0), 0);
    EXPECT_EQ(rebuilds, 1);

    // The options.
    const char *argv[] = {"zeko", "+statusbar", nullptr};
    // The count includes the program name. The parser gets a pointer to it, so it is set again
    // before the second parse.
    int argc = 2;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(argv)), 0);
    EXPECT_EQ(resources_get_int("ShowStatusbar"), 1);
    const char *argv_off[] = {"zeko", "-statusbar", nullptr};
    argc = 2;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(argv_off)), 0);
    EXPECT_EQ(resources_get_int("ShowStatusbar"), 0);
}

TEST_F(Statusbar, TextScreensKeepTheBarCurrent)
{
    ASSERT_NE(open_mode(1), nullptr);
    canvas_suspend_to_text_mode();
    ui_display_speed(-1.0f, -1.0f, 0);  // drawn into the bar only
    ui_set_show_statusbar(0, 0);        // no screen to erase: nothing happens
    EXPECT_EQ(rebuilds, 0);
    // With 2 the mode decides: hidden in 320x200 and shown in 360x240, as the test of copying
    // checks.
    ASSERT_EQ(resources_set_value("ShowStatusbar", 2), 0);
    expect_field(speed_field, {{0, CANVAS_UI_LIGHT_GREY, "suspended"}});
    // Coming back to graphics must bring the bar to the screen with the text drawn in the
    // meantime, without another notification.
    ASSERT_EQ(canvas_resume_graphics_mode(), 0);
    // Row 5 runs through the text, so an outdated copy would differ here.
    for (int x = 0; x < 320; x++) {
        ASSERT_EQ(getpixel(screen, 20 + x, 5), getpixel(bar, x, 5)) << x;
    }
}

// No statusbar_create is called, so there is no bitmap to draw into. The notifications and the
// update, erase and clear calls must all return without one.
TEST(StatusbarWithoutBitmaps, NotificationsOnlyStore)
{
    vga_use_headless(1);
    ASSERT_EQ(canvas_platform_init(), 0);
    int colors[2] = {1, 1};
    ui_display_speed(100.0f, 50.0f, 1);
    ui_set_tape_status(1);
    ui_display_tape_counter(5);
    ui_enable_drive_status(3, colors);
    ui_display_drive_track(0, 8, 17.0);
    ui_display_drive_led(0, 1);
    ui_display_tape_current_image("x.tap");
    ui_display_drive_current_image(0, "x.d64");
    statusbar_update();
    statusbar_erase();
    statusbar_clear_area();
    EXPECT_EQ(statusbar_get_bitmap(), nullptr);
    statusbar_destroy();
    // The values stored above would otherwise stay for whatever runs next in the same process.
    statusbar_reset_for_tests();
}

}  // namespace
