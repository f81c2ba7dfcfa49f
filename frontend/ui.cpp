// The user interface of the running emulation.
#include "frontend/ui.h"
#include "frontend/ui_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "c64/c64mem.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "frontend/canvas.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/vgatext.h"
#include "frontend/pckbd.h"
#include "frontend/statusbar.h"
#include "frontend/tui.h"
#include "frontend/tuimenu.h"
#include "frontend/vsync.h"
#include "sound/sound.h"

// Joins the running emulation to the text screen: it registers the LED setting, starts and ends
// the text interface, runs the menu, shows error and question dialogs, and logs tune details. A
// menu visit goes through this table of functions, which stops the sound, reads speed and frame
// rate, switches between graphics and text mode and suspends the speed measurement, so another set
// can be put in its place. Dialogs switch modes through the same table, but only when graphics are
// active on entry, and then switch back. The main menu is set from outside and may be null.
ui_menu_visit_hooks_t ui_menu_visit_hooks = {
    sound_suspend, vsync_get_speed, vsync_get_fps, canvas_suspend_to_text_mode,
    canvas_resume_graphics_mode, vsync_suspend_speed_eval,
};

namespace {

// Borrowed from whoever sets it; nothing here frees it.
tui_menu_t *main_menu = nullptr;
std::string drive_images[4];

const resource_t ui_resources[] = {
    {"UseLeds", RES_INTEGER, 1, &pckbd_use_leds, ui_set_use_leds, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// The minus form turns the LEDs on and the plus form turns them off.
const cmdline_option_t ui_options[] = {
    {"-leds", SET_RESOURCE, 0, nullptr, 0, "UseLeds", 1, nullptr, "Enable usage of PC keyboard LEDs"},
    {"+leds", SET_RESOURCE, 0, nullptr, 0, "UseLeds", 0, nullptr, "Disable usage of PC keyboard LEDs"},
    {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

std::string format_text(const char *format, va_list args)
{
    va_list copy;
    // The first vsnprintf uses up its argument list, so measuring works on a copy and leaves args
    // intact for the real pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Covers both a formatting error and an empty result.
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    // The size passed includes the terminator, which lands on the string's own closing null: "hi
    // %d" with 42 measures 5 and is written with a limit of 6.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

// Both bytes go to the same port, so the order matters: the keyboard takes the second as the LED
// mask only because the command came before it. The pauses block the calling thread for at least 2
// ms in all.
void send_leds(int mask)
{
    doskbd_outportb(DOSKBD_DATA_PORT, DOSKBD_CMD_SET_LEDS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    doskbd_outportb(DOSKBD_DATA_PORT, static_cast<uint8_t>(mask));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool have_screen()
{
    return vgatext_rows() != 0 || canvas_is_graphics_active() != 0;
}

// An error window; into text mode and back only from the graphics mode.
// Before the text screen is set up (no user interface) only the log has it.
void error_window(const std::string &text)
{
    if (!have_screen()) {
        log_error(LOG_DEFAULT, "%s", text.c_str());
        return;
    }
    // Noted before any switch, because the mode has changed by the time the way back is decided.
    // In text mode the window is laid over the screen as it stands, for example over an open menu.
    const bool from_graphics = canvas_is_graphics_active() != 0;
    if (from_graphics) {
        ui_menu_visit_hooks.suspend_to_text_mode();
        tui_clear_screen();
    }
    // The text is passed as an argument and not as the format, so a '%' in it is shown as it is.
    tui_error("%s", text.c_str());
    if (from_graphics) {
        ui_menu_visit_hooks.resume_graphics_mode();
    }
}

}  // namespace

int ui_init_resources()
{
    // The status bar's settings come first; if they fail, the ones here are not registered.
    if (statusbar_init_resources() < 0) {
        return -1;
    }
    return resources_register(ui_resources);
}

int ui_init_cmdline_options()
{
    if (statusbar_init_cmdline_options() < 0) {
        return -1;
    }
    return cmdline_register_options(ui_options);
}

int ui_init(int, char **)
{
    // Ctrl-Break has no meaning here.
    statusbar_create();
    mem_misc_hooks.ui_update_menus = ui_update_menus;
    return 0;
}

int ui_init_finish()
{
    log_message(LOG_DEFAULT, "Initializing TUI.");
    // Registered before the library starts, so that it runs after the
    // window has gone.
    std::atexit(ui_exit_banner);
    tui_init();
    log_message(LOG_DEFAULT, "Initialized TUI.");
    mem_misc_hooks.ui_update_menus = ui_update_menus;
    return 0;
}

int ui_init_finalize()
{
    return 0;
}

void ui_exit_banner()
{
    // The text mode is set before the cursor and colours, so that the lines below appear on an
    // ordinary screen.
    vgatext_set_mode(25);
    vgatext_set_cursor_type(VGATEXT_CURSOR_NORMAL);
    tui_set_attr(7, 0, 0);
    std::printf("ZEKO version %s.\n\r", ZEKO_VERSION);
    std::printf("Thank you for using ZEKO.\n");
    std::fflush(stdout);
}

// Replaces the pointer only; the previous menu is not freed. Null is allowed and leaves
// ui_enter_menu with just its title line.
void ui_set_main_menu(tui_menu_t *menu)
{
    main_menu = menu;
}

tui_menu_t *ui_main_menu()
{
    return main_menu;
}

void ui_enter_menu(int hot_key)
{
    ui_menu_visit_hooks.sound_suspend();
    // Speed and frame rate are read while graphics are still active, before the switch to text
    // mode.
    const double speed = ui_menu_visit_hooks.get_speed();
    const double fps = ui_menu_visit_hooks.get_fps();
    // Read once, so the LED change on entry is matched by the one on exit even if the setting is
    // altered in the menu.
    const int use_leds = resources_get_int("UseLeds");
    if (use_leds) {
        const uint8_t flags = dosmem_peekb(DOSMEM_KBD_FLAGS);
        // The BIOS flag byte holds the three locks in bits 4 to 6. With Num and Caps Lock on, 60h
        // shifted by 4 gives 6, which lights those two LEDs.
        send_leds((flags >> 4) & 0x07);  // Scroll, Num and Caps Lock in LED order
    }
    ui_menu_visit_hooks.suspend_to_text_mode();
    tui_set_charset(2);
    tui_clear_screen();
    tui_set_attr(TUI_TEXT_FG, TUI_TEXT_BG, 0);
    char title[96];
    // Without a measurement the figures are left out. The casts cut off fractions, so 99.8 shows
    // as 99.
    if (speed > 0 && fps > 0) {
        std::snprintf(title, sizeof title, "%s emulator at %d%% speed, %d fps", "C64",
                      static_cast<int>(speed), static_cast<int>(fps));
    } else {
        std::snprintf(title, sizeof title, "%s emulator", "C64");
    }
    const int len = static_cast<int>(std::string(title).size());
    // Right-aligned on the top row, after the screen was cleared: "C64 emulator" has 12 characters
    // and starts at column 68 of 80.
    tui_display(tui_num_cols() - len, 0, 0, "%s", title);
    if (main_menu != nullptr) {
        // Settings may have changed since the last visit, so values and current items are fetched
        // before the menu is drawn.
        tui_menu_update(main_menu);
        // The result is not needed: at the top level, leaving the menu and closing all menus both
        // return to the emulation.
        tui_menu_handle(main_menu, hot_key);
    } else if (hot_key == 0) {
        // With no menu the title stays until a key is pressed; a visit started by a hot key
        // returns at once.
        tui_get_key();
    }
    ui_menu_visit_hooks.resume_graphics_mode();
    ui_menu_visit_hooks.suspend_speed_eval();
    if (use_leds) {
        // The LEDs showed the PC's lock keys during the visit; now they go back to the mask kept
        // by pckbd.
        send_leds(pckbd_led_mask());
    }
}

void ui_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    error_window(text);
}

int ui_jam_dialog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    log_message(LOG_DEFAULT, "%s", text.c_str());
    // error_window would log the text a second time when there is no screen, so it is called only
    // when a window can be shown.
    if (have_screen()) {
        error_window(text);
    }
    // The same answer in all cases, whether or not a window was shown.
    return 1;
}

int ui_extend_image_dialog()
{
    const bool from_graphics = canvas_is_graphics_active() != 0;
    if (from_graphics) {
        ui_menu_visit_hooks.suspend_to_text_mode();
    }
    // Cleared in text mode as well, unlike in error_window, so the question stands alone on the
    // screen.
    tui_clear_screen();
    // 1 for Y; 0 for N and also when the program is asked to end, so the image is extended only on
    // a clear yes.
    const int yes = tui_ask_confirmation("Extend disk image in drive 8 to 40 tracks?  (Y/N)");
    if (from_graphics) {
        ui_menu_visit_hooks.resume_graphics_mode();
    }
    return yes;
}

// Reached through mem_misc_hooks too, possibly before a menu has been set; it does nothing then.
void ui_update_menus()
{
    if (main_menu != nullptr) {
        tui_menu_update(main_menu);
    }
}

int ui_init_tune_player()
{
    return 0;
}

void ui_display_tune_name(const char *name)
{
    log_message(LOG_DEFAULT, "Name: %s", name);
}

void ui_display_tune_author(const char *author)
{
    log_message(LOG_DEFAULT, "Author: %s", author);
}

void ui_display_tune_copyright(const char *copyright)
{
    log_message(LOG_DEFAULT, "Copyright by: %s", copyright);
}

void ui_display_tune_sync(int sync)
{
    // Only -1 means PAL; any other value is logged as NTSC.
    log_message(LOG_DEFAULT, "Using %s sync", sync == -1 ? "PAL" : "NTSC");
}

void ui_display_default_tune(int number)
{
    log_message(LOG_DEFAULT, "Default Tune: %i", number);
}

void ui_display_tune_number(int number)
{
    log_message(LOG_DEFAULT, "Playing Tune: %i", number);
}

void ui_display_number_of_tunes(int count)
{
    log_message(LOG_DEFAULT, "Number of Tunes: %i", count);
}

void ui_display_play_time(unsigned int)
{
}

// No drive display in the status bar yet; the name is kept for it.
void ui_display_drive_current_image(unsigned int drive_number, const char *image)
{
    // Drives count from 0 here and larger numbers are ignored. Null is stored as an empty name,
    // because a std::string cannot be assigned from a null pointer.
    if (drive_number < 4) {
        drive_images[drive_number] = image != nullptr ? image : "";
    }
}

const char *ui_drive_current_image_for_tests(unsigned int drive_number)
{
    // The pointer belongs to the stored string and holds only until that drive's name is set
    // again.
    return drive_number < 4 ? drive_images[drive_number].c_str() : "";
}

void ui_reset_for_tests()
{
    // Puts the real functions back after a test has replaced some. The menu is only forgotten, not
    // freed, as it belongs to its creator.
    ui_menu_visit_hooks = {
        sound_suspend, vsync_get_speed, vsync_get_fps, canvas_suspend_to_text_mode,
        canvas_resume_graphics_mode, vsync_suspend_speed_eval,
    };
    main_menu = nullptr;
}
