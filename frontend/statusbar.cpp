// The status bar, drawn with Allegro's 8x8 font.
#include "frontend/statusbar.h"
#include "frontend/statusbar_internal.h"

#include <allegro.h>

#include <cstdio>

#include "core/cmdline.h"
#include "core/log.h"
#include "frontend/canvas.h"
#include "frontend/dos/vga.h"

namespace {

// Keeps the last reported speed, tape and drive values in one shared state object and draws them
// into sub-bitmaps of an off-screen bar. A notification stores its value, redraws its field and
// has the whole bar copied to the registered pages. Before the bar is created the value is only
// stored, and a later notification for that field draws it. A copy reaches the screen only with
// graphics active, the bar enabled, and the pages and screen width set beforehand.
struct field_rect_t {
    int x;
    int width;
};

// Indexes both field_rects and the bitmaps. FIELD_DRIVE9 must directly follow FIELD_DRIVE8,
// because draw_drive adds the drive index 0 or 1 to FIELD_DRIVE8.
enum field_t { FIELD_SPEED, FIELD_TAPE, FIELD_DRIVE8, FIELD_DRIVE9, NUM_FIELDS };

// In the order of field_t. With field_y and field_height the fields cover rows 2 to 9 and end at x
// = 309, so clearing one never touches the frame on the bar's outermost pixels.
constexpr field_rect_t field_rects[NUM_FIELDS] = {{2, 96}, {112, 54}, {180, 60}, {250, 60}};
constexpr int field_y = 2;
constexpr int field_height = 8;
constexpr int num_drives = 2;
constexpr int max_pages = 2;

// The values arrive as plain integers through ui_display_tape_control_status, so the order is part
// of the interface.
enum tape_button_t { TAPE_STOP, TAPE_PLAY, TAPE_FORWARD, TAPE_REWIND, TAPE_RECORD };

struct statusbar_state_t {
    BITMAP *bar = nullptr;
    BITMAP *blank = nullptr;
    // Sub-bitmaps of bar that share its pixels: drawing into one changes the bar directly, clipped
    // to the field.
    BITMAP *fields[NUM_FIELDS] = {};

    BITMAP *pages[max_pages] = {};
    int num_pages = 0;
    int screen_width = 0;
    // A 0 or 1 flag, not a line count; see statusbar_set_spare_lines.
    int spare_lines = 0;

    int show_statusbar = 2;

    double track[num_drives] = {};
    int led[num_drives] = {};
    // Bit 0 stands for drive 8, bit 1 for drive 9.
    int enabled_mask = 0;
    int led_color[num_drives] = {};

    int tape_present = 0;
    int tape_motor = 0;
    int tape_button = TAPE_STOP;
    int tape_counter = 0;

    float speed = 0.0f;
    float frame_rate = 0.0f;
    int warp = 0;

    void (*keyboard_led_hook)(int on) = nullptr;
    void (*rebuild_hook)() = nullptr;
};
statusbar_state_t sb;

// The table holds the address of sb.show_statusbar, so sb has to remain the same object; the test
// reset therefore assigns to it in place.
const resource_t statusbar_resources[] = {
    {"ShowStatusbar", RES_INTEGER, resource_value_t(2), &sb.show_statusbar,
     ui_set_show_statusbar, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t statusbar_options[] = {
    {"-statusbar", SET_RESOURCE, 0, nullptr, 0, "ShowStatusbar", resource_value_t(0), nullptr,
     "Disable the Statusbar"},
    {"+statusbar", SET_RESOURCE, 0, nullptr, 0, "ShowStatusbar", resource_value_t(1), nullptr,
     "Enable the Statusbar"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// The integer part of value + 0.5, kept to what fits the field.
int rounded(float value)
{
    float r = value + 0.5f;
    // Written as a negated comparison so that a NaN is caught too; converting it or an oversized
    // float to int would be undefined. 99.6 gives 100, and 250000 gives 99999.
    if (!(r < 99999.0f)) {
        return 99999;
    }
    return static_cast<int>(r);
}

void text_at(BITMAP *bitmap, int x, int color, const char *text)
{
    // Background -1 makes the text transparent, so old pixels stay unless the field was cleared
    // first.
    textout_ex(bitmap, font, text, x, 0, color, -1);
}

// Every field is cleared first, so that nothing of a longer earlier text
// stays behind.
void clear_field(BITMAP *field)
{
    clear_to_color(field, 0);
}

void draw_speed()
{
    BITMAP *f = sb.fields[FIELD_SPEED];
    if (f == nullptr) {
        return;
    }
    clear_field(f);
    char text[32];
    // A negative speed or frame rate marks a suspended machine, so rounded sees no negative
    // values.
    if (sb.speed < 0.0f || sb.frame_rate < 0.0f) {
        text_at(f, 0, CANVAS_UI_LIGHT_GREY, "suspended");
    } else {
        // Five 8-pixel characters, as in " 100%", take 40 pixels, which leaves a small gap before
        // the frame rate at x = 44.
        std::snprintf(text, sizeof text, "%4d%%", rounded(sb.speed));
        text_at(f, 0, CANVAS_UI_LIGHT_GREY, text);
        std::snprintf(text, sizeof text, "%2dfps", rounded(sb.frame_rate));
        text_at(f, 44, CANVAS_UI_LIGHT_GREY, text);
        text_at(f, 88, CANVAS_UI_LIGHT_GREY, sb.warp ? "W " : "  ");
    }
}

void draw_tape()
{
    BITMAP *f = sb.fields[FIELD_TAPE];
    if (f == nullptr) {
        return;
    }
    clear_field(f);
    if (!sb.tape_present) {
        return;
    }
    text_at(f, 0, CANVAS_UI_BLUE, "T");
    // The block shows the motor state by its colour; the button symbol is then drawn over it in
    // black.
    rectfill(f, 10, 0, 17, 6, sb.tape_motor ? CANVAS_UI_YELLOW : CANVAS_UI_GREY);
    const int c = CANVAS_UI_BLACK;
    switch (sb.tape_button) {
    case TAPE_STOP:
        rectfill(f, 12, 2, 15, 4, c);
        break;
    case TAPE_PLAY:
    // Recording shares the play symbol and differs by the red square drawn after the switch.
    case TAPE_RECORD:
        triangle(f, 12, 1, 12, 5, 14, 3, c);
        line(f, 12, 1, 12, 5, c);
        break;
    case TAPE_FORWARD:
        line(f, 11, 1, 13, 3, c);
        line(f, 13, 3, 11, 5, c);
        line(f, 14, 1, 16, 3, c);
        line(f, 16, 3, 14, 5, c);
        break;
    case TAPE_REWIND:
        line(f, 13, 1, 11, 3, c);
        line(f, 11, 3, 13, 5, c);
        line(f, 16, 1, 14, 3, c);
        line(f, 14, 3, 16, 5, c);
        break;
    default:
        break;
    }
    rectfill(f, 20, 2, 22, 4, sb.tape_button == TAPE_RECORD ? CANVAS_UI_RED : CANVAS_UI_BLACK);
    char text[16];
    std::snprintf(text, sizeof text, "%03d", sb.tape_counter);
    text_at(f, 26, CANVAS_UI_LIGHT_GREY, text);
}

void draw_drive(int drive)
{
    BITMAP *f = sb.fields[FIELD_DRIVE8 + drive];
    if (f == nullptr) {
        return;
    }
    clear_field(f);
    if ((sb.enabled_mask & (1 << drive)) == 0) {
        return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d", drive + 8);
    text_at(f, 2, CANVAS_UI_BLUE, text);
    std::snprintf(text, sizeof text, "%2d", static_cast<int>(sb.track[drive]));
    text_at(f, 14, CANVAS_UI_LIGHT_GREY, text);
    text_at(f, 30, CANVAS_UI_LIGHT_GREY, ".");
    // Track 17.5 times 10 is 175, and 175 % 10 leaves the digit 5; the line for the whole part has
    // already printed 17. Further decimals are cut off, not rounded.
    std::snprintf(text, sizeof text, "%01d", static_cast<int>(sb.track[drive] * 10) % 10);
    text_at(f, 36, CANVAS_UI_LIGHT_GREY, text);
    int color = CANVAS_UI_DARK_GREY;
    if (sb.led[drive]) {
        color = sb.led_color[drive] == 1 ? CANVAS_UI_GREEN : CANVAS_UI_RED;
    }
    rectfill(f, 48, 2, 55, 4, color);
}

void redraw(void (*draw)())
{
    if (sb.bar == nullptr) {
        return;
    }
    draw();
    statusbar_update();
}

void redraw_drive(int drive)
{
    if (sb.bar == nullptr) {
        return;
    }
    draw_drive(drive);
    statusbar_update();
}

int bar_x()
{
    // Centres the bar: a screen 360 pixels wide gives x = 20.
    return (sb.screen_width - STATUSBAR_WIDTH) / 2;
}

// Sub-bitmaps go before the bar whose pixels they use. With the library down nothing is destroyed
// and the pointers are only dropped. Null entries are skipped, so this also serves a half-finished
// creation and repeated calls.
void release_bitmaps()
{
    if (vga_library_is_up()) {
        for (BITMAP *&f : sb.fields) {
            if (f != nullptr) {
                destroy_bitmap(f);
            }
        }
        if (sb.bar != nullptr) {
            destroy_bitmap(sb.bar);
        }
        if (sb.blank != nullptr) {
            destroy_bitmap(sb.blank);
        }
    }
    for (BITMAP *&f : sb.fields) {
        f = nullptr;
    }
    sb.bar = nullptr;
    sb.blank = nullptr;
}

}  // namespace

int statusbar_init_resources()
{
    return resources_register(statusbar_resources);
}

int statusbar_init_cmdline_options()
{
    return cmdline_register_options(statusbar_options);
}

int ui_set_show_statusbar(resource_value_t value, intptr_t)
{
    sb.show_statusbar = value.to_int();
    if (statusbar_is_enabled()) {
        // The whole width is wiped first, because on a screen wider than 320 pixels the bar does
        // not cover the picture at its sides.
        statusbar_clear_area();
        statusbar_update();
    } else {
        statusbar_erase();
    }
    return 0;
}

int statusbar_create()
{
    // An existing bar is kept, so repeated calls are harmless and register no second exit
    // function.
    if (sb.bar != nullptr) {
        return 0;
    }
    if (canvas_platform_init() < 0) {
        log_error(LOG_ERR, "Cannot allocate statusbar bitmap");
        return -1;
    }
    sb.bar = create_bitmap_ex(8, STATUSBAR_WIDTH, STATUSBAR_HEIGHT);
    sb.blank = create_bitmap_ex(8, STATUSBAR_WIDTH, STATUSBAR_HEIGHT);
    bool ok = sb.bar != nullptr && sb.blank != nullptr;
    // Stops at the first failure; the remaining entries stay null, which release_bitmaps accepts.
    for (int i = 0; ok && i < NUM_FIELDS; i++) {
        sb.fields[i] = create_sub_bitmap(sb.bar, field_rects[i].x, field_y, field_rects[i].width,
                                         field_height);
        ok = sb.fields[i] != nullptr;
    }
    if (!ok) {
        release_bitmaps();
        log_error(LOG_ERR, "Cannot allocate statusbar bitmap");
        return -1;
    }
    clear_to_color(sb.bar, 0);
    clear_to_color(sb.blank, 0);
    // Drawn once only, since later redraws are confined to the fields inside the frame.
    rect(sb.bar, 0, 0, STATUSBAR_WIDTH - 1, STATUSBAR_HEIGHT - 1, CANVAS_UI_LIGHT_GREY);
    vga_at_library_exit(statusbar_destroy);
    return 0;
}

void statusbar_destroy()
{
    release_bitmaps();
}

void statusbar_reset_pages()
{
    sb.num_pages = 0;
    sb.pages[0] = sb.pages[1] = nullptr;
}

void statusbar_add_page(BITMAP *bitmap)
{
    // Null pages and pages beyond the second are ignored, so the copy loops can use entries below
    // num_pages unchecked.
    if (bitmap != nullptr && sb.num_pages < max_pages) {
        sb.pages[sb.num_pages++] = bitmap;
    }
}

void statusbar_set_screen_width(int width)
{
    sb.screen_width = width;
}

void statusbar_set_spare_lines(int lines)
{
    // The bar needs 12 lines: 12 spare lines give 1, 11 give 0.
    sb.spare_lines = lines >= STATUSBAR_HEIGHT ? 1 : 0;
}

int statusbar_is_enabled()
{
    // Only the value 2 depends on the video mode; any other non-zero value shows the bar.
    if (sb.show_statusbar == 2) {
        return sb.spare_lines;
    }
    return sb.show_statusbar != 0 ? 1 : 0;
}

void statusbar_update()
{
    if (!canvas_is_graphics_active() || sb.bar == nullptr || !statusbar_is_enabled()) {
        return;
    }
    for (int i = 0; i < sb.num_pages; i++) {
        blit(sb.bar, sb.pages[i], 0, 0, bar_x(), 0, STATUSBAR_WIDTH, STATUSBAR_HEIGHT);
    }
}

void statusbar_erase()
{
    if (!canvas_is_graphics_active()) {
        return;
    }
    if (sb.blank != nullptr) {
        for (int i = 0; i < sb.num_pages; i++) {
            blit(sb.blank, sb.pages[i], 0, 0, bar_x(), 0, STATUSBAR_WIDTH, STATUSBAR_HEIGHT);
        }
    }
    // Runs after blanking, so that the rebuilt picture is not overwritten by the blank strip.
    if (sb.rebuild_hook != nullptr) {
        sb.rebuild_hook();
    }
}

void statusbar_clear_area()
{
    if (!canvas_is_graphics_active()) {
        return;
    }
    for (int i = 0; i < sb.num_pages; i++) {
        rectfill(sb.pages[i], 0, 0, sb.screen_width - 1, STATUSBAR_HEIGHT - 1, 0);
    }
}

void ui_display_speed(float speed, float frame_rate, int warp_enabled)
{
    sb.speed = speed;
    sb.frame_rate = frame_rate;
    sb.warp = warp_enabled;
    redraw(draw_speed);
}

void ui_set_tape_status(int tape_status)
{
    sb.tape_present = tape_status;
    redraw(draw_tape);
}

void ui_display_tape_motor_status(int motor)
{
    sb.tape_motor = motor;
    redraw(draw_tape);
}

void ui_display_tape_control_status(int control)
{
    sb.tape_button = control;
    redraw(draw_tape);
}

void ui_display_tape_counter(int counter)
{
    // An unchanged counter skips the redraw and the copy to the pages.
    if (counter == sb.tape_counter) {
        return;
    }
    sb.tape_counter = counter;
    redraw(draw_tape);
}

void ui_display_tape_current_image(const char *)
{
}

void ui_enable_drive_status(int enable, int *drive_led_color)
{
    // LEDs of drives being switched off are cleared first, through the normal call, so the
    // keyboard hook hears of it too and a drive enabled again later does not start with a stale
    // lit LED.
    for (int drive = 0; drive < num_drives; drive++) {
        if ((enable & (1 << drive)) == 0) {
            ui_display_drive_led(drive, 0);
        }
    }
    sb.enabled_mask = enable;
    // A null pointer keeps the earlier colours; otherwise the array must hold an entry for both
    // drives.
    if (drive_led_color != nullptr) {
        for (int drive = 0; drive < num_drives; drive++) {
            sb.led_color[drive] = drive_led_color[drive];
        }
    }
    if (sb.bar == nullptr) {
        return;
    }
    draw_drive(0);
    draw_drive(1);
    statusbar_update();
}

void ui_display_drive_track(int drive_number, int, double track_number)
{
    if (drive_number < 0 || drive_number >= num_drives) {
        return;
    }
    sb.track[drive_number] = track_number;
    redraw_drive(drive_number);
}

void ui_display_drive_led(int drive_number, int status)
{
    if (drive_number < 0 || drive_number >= num_drives) {
        return;
    }
    // Called before the check for a bar, so the keyboard LED follows the drives even when no bar
    // exists. An invalid drive number never gets here.
    if (sb.keyboard_led_hook != nullptr) {
        sb.keyboard_led_hook(status != 0);
    }
    sb.led[drive_number] = status;
    redraw_drive(drive_number);
}

void ui_display_drive_current_image(int, const char *)
{
}

void statusbar_set_keyboard_led_hook(void (*fn)(int on))
{
    sb.keyboard_led_hook = fn;
}

void statusbar_set_rebuild_hook(void (*fn)())
{
    sb.rebuild_hook = fn;
}

BITMAP *statusbar_get_bitmap()
{
    return sb.bar;
}

void statusbar_reset_for_tests()
{
    // Must come before the assignment, which would otherwise lose the only pointers to the
    // bitmaps.
    release_bitmaps();
    sb = statusbar_state_t{};
}
