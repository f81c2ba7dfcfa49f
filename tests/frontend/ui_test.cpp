/*
 * Follows a visit to the menu from the running emulator, and the dialogs and messages of the user
 * interface. Fake hooks stand in for sound, speed, frame rate and the switch between graphics and
 * text. They add their names to a shared list, to which observers and a menu item can add their
 * own, so the order of a visit can be compared as one line of text. The fixture installs the hooks
 * after its resets and empties the list last, so a test sees its own steps only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/pckbd.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "frontend/tuimenu.h"
#include "frontend/ui.h"
#include "frontend/ui_internal.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

std::vector<std::string> steps;
double fake_speed = 0;
double fake_fps = 0;

int fake_sound_suspend()
{
    steps.push_back("sound");
    return 0;
}
double fake_get_speed()
{
    steps.push_back("speed");
    return fake_speed;
}
double fake_get_fps()
{
    steps.push_back("fps");
    return fake_fps;
}
void fake_suspend()
{
    // Really sets the 25-row text mode, since the menu draws on that page afterwards.
    steps.push_back("text");
    vgatext_set_mode(25);
}
int fake_resume()
{
    steps.push_back("graphics");
    return 0;
}
void fake_speed_eval()
{
    steps.push_back("speed eval");
}

// Raises an error from inside a menu item, the case where the text screen is already up.
const char *menu_item(int activated, int, int *, int *)
{
    if (activated) {
        steps.push_back("item");
        ui_error("%s", "100%");
    }
    return nullptr;
}

class Ui : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        vga_use_headless(1);
        vgatext_reset_for_tests();
        doskbd_reset_for_tests();
        tui_reset_for_tests();
        bioskeys_reset();
        canvas_reset_for_tests();
        ui_reset_for_tests();
        resources_reset_for_tests();
        resources_init("C64");
        // Registration comes before the defaults are set, because the defaults reach only settings
        // that are already known.
        ui_init_resources();
        resources_set_defaults();
        // Filled by position, so the order here has to follow the fields of the hook structure.
        ui_menu_visit_hooks = {fake_sound_suspend, fake_get_speed, fake_get_fps,
                               fake_suspend,       fake_resume,    fake_speed_eval};
        steps.clear();
        fake_speed = fake_fps = 0;
    }
    void TearDown() override
    {
        bioskeys_reset();
        ui_reset_for_tests();
        resources_reset_for_tests();
        vgatext_reset_for_tests();
        vga_reset_for_tests();
    }
};

TEST_F(Ui, MenuVisitStepsInOrderWithItsTitle)
{
    struct {
        double speed, fps;
        const char *title;
    } const cases[] = {
        {0, 0, "C64 emulator"},
        {99.7, 0, "C64 emulator"},
        {99.7, 50.1, "C64 emulator at 99% speed, 50 fps"},
        {120.2, 60.9, "C64 emulator at 120% speed, 60 fps"},
    };
    // Rates are cut, not rounded: 99.7 shows as 99 and 60.9 as 60. With a frame rate of 0 the
    // title leaves out both numbers, even though a speed is known.
    for (const auto &c : cases) {
        fake_speed = c.speed;
        fake_fps = c.fps;
        steps.clear();
        std::string top;
        // Adds "key" at the moment a key is awaited, which places the wait between the switch to
        // text and the one back to graphics.
        bioskeys_set_observer([&](int) {
            steps.push_back("key");
            top = bioskeys_screen_text(0, 0, 80, 1);
        });
        bioskeys_script({' '});
        ui_enter_menu(0);
        EXPECT_EQ(testenv_fold_runs(steps), "sound speed fps text key graphics speed eval");
        std::string expected = "ZEKO version " ZEKO_VERSION;
        // The title is set flush right: "C64 emulator" has 12 characters, so the version text is
        // padded to 68.
        expected.resize(80 - std::string(c.title).size(), ' ');
        expected += c.title;
        EXPECT_EQ(top, expected + "\n");
        // Font 2 and the title in 0 on 7.
        EXPECT_EQ(vgatext_font_row('A', 5), tui_font(2)['A' * 16 + 5]);
        EXPECT_EQ(vgatext_cell(79, 0) >> 8, 0x70);
    }
}

TEST_F(Ui, MenuVisitShowsTheLockStatesOnTheLeds)
{
    struct {
        int use_leds;
        uint8_t flags;
        int mask;
        long updates;
    } const cases[] = {
        {1, 0x10, 0x1, 2}, {1, 0x20, 0x2, 2}, {1, 0x40, 0x4, 2}, {1, 0x7f, 0x7, 2}, {0, 0x70, 0, 0},
    };
    // The lock bits 4 to 6 of the BIOS flags, Scroll, Num and Caps Lock, become LED bits 0 to 2:
    // 0x40 gives 4. The low bits of 0x7f have no effect. Two updates are one on the way in and one
    // on the way out; with UseLeds off there are none.
    for (const auto &c : cases) {
        // Starts the count of LED updates at zero for each case.
        doskbd_reset_for_tests();
        resources_set_value("UseLeds", c.use_leds);
        dosmem_pokeb(DOSMEM_KBD_FLAGS, c.flags);
        int during = -1;
        bioskeys_set_observer([&](int) { during = doskbd_leds(); });
        bioskeys_script({' '});
        ui_enter_menu(0);
        EXPECT_EQ(during, c.mask) << int(c.flags);
        EXPECT_EQ(doskbd_led_updates(), c.updates);
        // Back to the emulator's own mask.
        EXPECT_EQ(doskbd_leds(), c.use_leds ? pckbd_led_mask() : 0);
    }
}

TEST_F(Ui, ErrorShownLiterallyAndReturningToTheMenu)
{
    vgatext_set_mode(25);
    tui_clear_screen();
    std::string shown;
    // Key 0 is the 'l' that activates the item; at key 1 the error window waits for its space.
    bioskeys_set_observer([&](int i) {
        if (i == 1) {
            shown = bioskeys_screen_text(34, 10, 12, 5);
        }
    });
    tui_menu_t *menu = tui_menu_create("Main", 1);
    tui_menu_add_item(menu, "_Load", nullptr, menu_item, 0, 0, 0);
    ui_set_main_menu(menu);
    // From the menu: no switch to graphics, the window over the menu, and
    // the menu goes on.
    bioskeys_script({'l', ' ', 27});
    ui_enter_menu(0);
    EXPECT_EQ(testenv_fold_runs(steps), "sound speed fps text item graphics speed eval");
    // The window 10 wide at (35, 10); the title wider than its frame.
    EXPECT_EQ(shown, " > Error! < \n"
                     "+|        |+\n"
                     "||  100%  ||\n"
                     "+|        |+\n"
                     " +========+ \n");
    EXPECT_NE(shown.find("100%"), std::string::npos);
    EXPECT_EQ(bioskeys_left(), 0);
    // The menu is taken out of the user interface before it is freed, so that no pointer to it
    // stays behind.
    ui_set_main_menu(nullptr);
    tui_menu_free(menu);
}

TEST_F(Ui, DialogsAndTheirAnswers)
{
    std::string shown;
    // A message of one line has its text on row 12, so this single row is enough for all the
    // dialogs here.
    bioskeys_set_observer([&](int) { shown = bioskeys_screen_text(0, 12, 80, 1); });
    bioskeys_script({'x', 'Y'});
    // The 'x' is read and ignored; the answer comes from the 'Y'.
    EXPECT_EQ(ui_extend_image_dialog(), 1);
    EXPECT_NE(shown.find("Extend disk image in drive 8 to 40 tracks?  (Y/N)"), std::string::npos);
    bioskeys_script({'n'});
    EXPECT_EQ(ui_extend_image_dialog(), 0);
    bioskeys_script({' '});
    EXPECT_EQ(ui_jam_dialog("   Main CPU: JAM at $%04X   ", 0xe000), 1);
    // The address is formatted into the message as four hex digits, 0xe000 as E000.
    EXPECT_NE(shown.find("Main CPU: JAM at $E000"), std::string::npos);
    bioskeys_script({' '});
    // The arguments contain percent signs of their own. They must appear unchanged, which shows
    // that the finished text is not formatted a second time.
    ui_error("%s and %s", "%d", "100%");
    EXPECT_NE(shown.find("%d and 100%"), std::string::npos);
    EXPECT_EQ(bioskeys_left(), 0);
    // Without a graphics mode nothing switches.
    EXPECT_EQ(testenv_fold_runs(steps), "");
}

TEST_F(Ui, SettingsOfTheUi)
{
    // Both values are the defaults set by the fixture.
    EXPECT_EQ(resources_get_int("UseLeds"), 1);
    EXPECT_EQ(resources_get_int("ShowStatusbar"), 2);
}

TEST_F(Ui, TuneInformationLines)
{
    const std::string log = testenv_log_to_file("ui.log");
    ui_display_tune_name("Tune");
    ui_display_tune_author("Someone");
    ui_display_tune_copyright("1987 Nobody");
    // -1 selects PAL and 0 NTSC in the lines below.
    ui_display_tune_sync(-1);
    ui_display_tune_sync(0);
    ui_display_default_tune(2);
    ui_display_tune_number(3);
    ui_display_number_of_tunes(9);
    // The play time writes no line to the log: the expected text ends with the number of tunes.
    ui_display_play_time(12);
    EXPECT_EQ(testenv_read_file(log), "Name: Tune\nAuthor: Someone\nCopyright by: 1987 Nobody\n"
                                      "Using PAL sync\nUsing NTSC sync\nDefault Tune: 2\n"
                                      "Playing Tune: 3\nNumber of Tunes: 9\n");
}

}  // namespace
