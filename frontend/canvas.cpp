// The canvas on Allegro 4 through the VGA stand-in.
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"

#include <allegro.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vgatext.h"
#include "frontend/statusbar.h"
#include "video/palette.h"

// Owns the canvases and switches the PC screen between graphics and text mode. All functions share
// the state in cv: the resource setters only record a choice, canvas_update_size turns it into a
// size, and canvas_set_graphics_mode applies that size to the screen. canvas_init must succeed
// before canvas_create, which loads the palette and sets the mode. Page bitmaps belong to the
// current mode, so each mode change takes them away from the status bar, destroys them and, when
// page flipping, creates new ones.
static_assert(sizeof(canvas_color_t) == sizeof(RGB));

namespace {

struct ui_color_t {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// The order must match the CANVAS_UI constants, since entry i lands in palette slot 230 + i.
// Components are already in the range 0 to 63 and are copied unshifted.
constexpr ui_color_t ui_colors[CANVAS_UI_COUNT] = {
    {0, 0, 0},     // black
    {55, 55, 55},  // light grey
    {31, 31, 31},  // grey
    {15, 15, 15},  // dark grey
    {10, 10, 50},  // blue
    {63, 63, 0},   // yellow
    {63, 0, 0},    // red
    {0, 63, 0},    // green
};

constexpr int status_bar_lines = 12;

// vga_mode must always be a valid row of canvas_vga_modes, because canvas_update_size indexes the
// table without a check. current does not own its canvas; it stays valid while the vector grows
// because the canvases are held by pointer.
struct canvas_state_t {
    log_t log = LOG_ERR;
    bool log_opened = false;
    canvas_t *current = nullptr;
    int graphics_active = 0;
    int vga_mode = 0;
    int triple_buffering = 0;
    // Every canvas lives to the end of the run (canvas_destroy keeps it).
    std::vector<std::unique_ptr<canvas_t>> canvases;
};
canvas_state_t cv;

int set_vga_mode_resource(resource_value_t value, intptr_t)
{
    return canvas_set_vga_mode(value.to_int());
}

int set_triple_buffering_resource(resource_value_t value, intptr_t)
{
    return canvas_set_triple_buffering(value.to_int());
}

const resource_t canvas_resources[] = {
    {"VGAMode", RES_INTEGER, resource_value_t(0), &cv.vga_mode, set_vga_mode_resource, 0},
    {"TripleBuffering", RES_INTEGER, resource_value_t(0), &cv.triple_buffering,
     set_triple_buffering_resource, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t canvas_options[] = {
    {"-vgamode", SET_RESOURCE, 1, nullptr, 0, "VGAMode", resource_value_t(), "<mode>",
     "Set VGA mode to <mode>"},
    {"-triplebuf", SET_RESOURCE, 0, nullptr, 0, "TripleBuffering", resource_value_t(1), nullptr,
     "Try to use triple buffering when possible"},
    {"+triplebuf", SET_RESOURCE, 0, nullptr, 0, "TripleBuffering", resource_value_t(0), nullptr,
     "Disable usage of triple buffering"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

void write_palette_entry(const canvas_t *canvas, int index)
{
    if (vga_library_is_up()) {
        // The cast relies on canvas_color_t having the layout of Allegro's RGB; the assertion at
        // the top guards the size only.
        set_color(index, reinterpret_cast<const RGB *>(&canvas->palette[index]));
    }
}

void write_palette_range(const canvas_t *canvas, int from, int to)
{
    if (vga_library_is_up()) {
        // Allegro takes the start of the whole palette and inclusive bounds, so the pointer must
        // not be advanced by from. FALSE skips the wait for the vertical retrace.
        set_palette_range(reinterpret_cast<const RGB *>(canvas->palette), from, to, FALSE);
    }
}

// The page bitmaps are sub-bitmaps of the screen: they go before the mode
// (and with it the screen) does.
void drop_pages(canvas_t *canvas)
{
    for (BITMAP *&page : canvas->page) {
        if (page != nullptr && vga_library_is_up()) {
            destroy_bitmap(page);
        }
        // Cleared even when the library is already down, so a later call cannot destroy the same
        // bitmap twice.
        page = nullptr;
    }
    canvas->page_flipping = 0;
}

// Covers every canvas and not just the current one, because they all share the one screen that a
// mode change replaces.
void drop_all_pages()
{
    for (auto &canvas : cv.canvases) {
        drop_pages(canvas.get());
    }
}

// Hooks are optional: without a keyboard module both pointers stay null and nothing is called.
void keyboard_hook(void (*fn)())
{
    if (fn != nullptr) {
        fn();
    }
}

void (*keyboard_install_hook)() = nullptr;
void (*keyboard_uninstall_hook)() = nullptr;

}  // namespace

int canvas_init_resources()
{
    return resources_register(canvas_resources);
}

int canvas_init_cmdline_options()
{
    return cmdline_register_options(canvas_options);
}

// Only records the mode. A refused value leaves the previous one in place, which keeps the table
// index valid.
int canvas_set_vga_mode(int mode)
{
    if (mode < 0 || mode >= CANVAS_NUM_VGA_MODES) {
        return -1;
    }
    cv.vga_mode = mode;
    return 0;
}

int canvas_set_triple_buffering(int on)
{
    cv.triple_buffering = on;
    return 0;
}

int canvas_platform_init()
{
    if (vga_library_init() < 0) {
        return -1;
    }
    // Lets the pages be destroyed while the library can still release them.
    vga_at_library_exit(drop_all_pages);
    return 0;
}

int canvas_platform_is_up()
{
    return vga_library_is_up();
}

int canvas_init()
{
    if (!cv.log_opened) {
        cv.log = log_open("Video");
        cv.log_opened = true;
    }
    cv.graphics_active = 0;
    if (canvas_platform_init() < 0) {
        const char *display = std::getenv("DISPLAY");
        // An empty DISPLAY is treated like a missing one, so the message names a display only when
        // there is a name to show.
        if (display == nullptr || *display == 0) {
            log_error(cv.log, "Cannot initialize Allegro: no X display (DISPLAY is not set); "
                              "-console runs without one.");
        } else {
            log_error(cv.log, "Cannot initialize Allegro: cannot open the X display `%s'; "
                              "-console runs without one.",
                      display);
        }
        return -1;
    }
    log_message(cv.log, "Allegro initialized.");
    return 0;
}

canvas_t *canvas_create(const char *, int *width, int *height, int, canvas_redraw_t resize_callback,
                        const palette_t *palette, uint8_t *pixel_return)
{
    // Checked before a canvas is added, so a refused palette leaves neither a new entry in the
    // list nor a changed current canvas.
    if (palette != nullptr && palette->num_entries > 256) {
        log_error(cv.log, "Too many colors requested.");
        return nullptr;
    }
    // make_unique zeroes the new canvas. The null page pointers matter, since
    // canvas_set_graphics_mode below drops the pages of every canvas in the list, this one
    // included.
    cv.canvases.push_back(std::make_unique<canvas_t>());
    canvas_t *canvas = cv.canvases.back().get();
    canvas_set_palette(canvas, palette, pixel_return);
    canvas_update_size(canvas);
    *width = canvas->width;
    *height = canvas->height;
    canvas_set_graphics_mode(canvas);
    cv.current = canvas;
    canvas->back_page = 1;
    // Set after the mode, so creation does not trigger the callback; the caller gets the size
    // through width and height.
    canvas->resize_callback = resize_callback;
    return canvas;
}

void canvas_destroy(canvas_t *)
{
}

void canvas_update_size(canvas_t *canvas)
{
    const canvas_vga_mode_t &mode = canvas_vga_modes[cv.vga_mode];
    // The 200-line mode has no room to spare, so the status bar gets 0 lines there and 12 in every
    // taller mode.
    statusbar_set_spare_lines(mode.height > 200 ? status_bar_lines : 0);
    canvas->width = mode.width;
    canvas->height = mode.height;
}

// Updates the size and informs the callback but does not touch the screen mode itself; that needs
// canvas_set_graphics_mode. Without a canvas it does nothing.
void canvas_apply_vga_mode()
{
    canvas_t *canvas = cv.current;
    if (canvas == nullptr) {
        return;
    }
    canvas_update_size(canvas);
    if (canvas->resize_callback != nullptr) {
        canvas->resize_callback(canvas->width, canvas->height);
    }
}

int canvas_set_palette(canvas_t *canvas, const palette_t *palette, uint8_t *pixel_return)
{
    // A null palette counts as empty, so only the UI colours are loaded.
    int count = palette != nullptr ? palette->num_entries : 0;
    if (count > 256) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const palette_entry_t &e = palette->entries[i];
        // Scales 8-bit components to the 6 bits the palette holds: 255 becomes 63 and 200 becomes
        // 50.
        canvas->palette[i] = {static_cast<uint8_t>(e.red >> 2), static_cast<uint8_t>(e.green >> 2),
                              static_cast<uint8_t>(e.blue >> 2), 0};
        if (pixel_return != nullptr) {
            pixel_return[i] = static_cast<uint8_t>(i);
        }
        // In text mode the entry is only stored; canvas_set_graphics_mode writes the full palette
        // later.
        if (cv.graphics_active) {
            write_palette_entry(canvas, i);
        }
    }
    // Runs after the palette loop so that the UI colours win in slots 230 to 237 when a large
    // palette reaches that far.
    for (int i = 0; i < CANVAS_UI_COUNT; i++) {
        canvas->palette[CANVAS_UI_FIRST + i] = {ui_colors[i].red, ui_colors[i].green,
                                                ui_colors[i].blue, 0};
    }
    write_palette_range(canvas, CANVAS_UI_FIRST, 255);
    return 0;
}

// Tries a planar mode with two pages first if triple buffering is wanted, then a linear mode, then
// whatever Allegro detects. Failing to get two pages is not an error; it only turns page flipping
// off.
void canvas_set_graphics_mode(canvas_t *canvas)
{
    // The status bar has to let go of its page pointers before the bitmaps behind them are
    // destroyed.
    statusbar_reset_pages();
    drop_all_pages();
    const int w = canvas->width;
    const int h = canvas->height;

    if (cv.triple_buffering && vga_set_graphics_mode(VGA_CARD_MODEX, w, h, 0, 2 * h) == 0) {
        canvas->page_flipping = 1;
    } else {
        canvas->page_flipping = 0;
        if (vga_set_graphics_mode(VGA_CARD_VESA2L, w, h, 0, 0) != 0 &&
            vga_set_graphics_mode(VGA_CARD_AUTODETECT, w, h, 0, 0) != 0) {
            log_error(cv.log, "Cannot enable %dx%dx256 graphics.", w, h);
            exit(-1);
        }
        // Without page flipping the status bar draws straight to the visible screen. With it, the
        // two pages are registered further down, once they exist.
        statusbar_add_page(screen);
    }

    log_message(cv.log, "Using mode %dx%dx256 (%s)%s.", w, h,
                is_linear_bitmap(screen) ? "linear" : "planar",
                canvas->page_flipping ? "; triple buffering possible" : "");

    cv.graphics_active = 1;
    vga_simulate_retrace(canvas->page_flipping);

    canvas->back_page = 1;
    if (canvas->page_flipping) {
        canvas->page[0] = create_sub_bitmap(screen, 0, 0, w, h);
        canvas->page[1] = create_sub_bitmap(screen, 0, h, w, h);
        statusbar_add_page(canvas->page[0]);
        statusbar_add_page(canvas->page[1]);
    }

    statusbar_set_screen_width(w);
    // Brings the screen in line with the stored palette, including entries changed while graphics
    // were inactive.
    write_palette_range(canvas, 0, 255);
}

void canvas_suspend_to_text_mode()
{
    keyboard_hook(keyboard_uninstall_hook);
    // The pages and the screen they lie on go with the graphics mode.
    statusbar_reset_pages();
    drop_all_pages();
    vgatext_set_mode(25);
    // From here on palette changes are stored without being written entry by entry.
    cv.graphics_active = 0;
}

// Rebuilds what the suspend tore down, and returns 0 even when there is no canvas to show. In that
// case the keyboard hook has still run, but graphics stay inactive.
int canvas_resume_graphics_mode()
{
    keyboard_hook(keyboard_install_hook);
    canvas_t *canvas = cv.current;
    if (canvas != nullptr && canvas->width != 0 && canvas->height != 0) {
        // Reads the mode table again, so a VGAMode changed during the text screen takes effect
        // now.
        canvas_update_size(canvas);
        if (canvas->resize_callback != nullptr) {
            canvas->resize_callback(canvas->width, canvas->height);
        }
        canvas_set_graphics_mode(canvas);
        write_palette_range(canvas, 0, 255);
        // The first call announced the size before the mode was set; this one comes when the new
        // screen and pages exist.
        if (canvas->resize_callback != nullptr) {
            canvas->resize_callback(canvas->width, canvas->height);
        }
        cv.graphics_active = 1;
        statusbar_update();
    }
    return 0;
}

int canvas_is_graphics_active()
{
    return cv.graphics_active;
}

canvas_t *canvas_get_current()
{
    return cv.current;
}

void canvas_set_keyboard_hooks(void (*install)(), void (*uninstall)())
{
    keyboard_install_hook = install;
    keyboard_uninstall_hook = uninstall;
}

int canvas_frame_buffer_alloc(BITMAP **out, int width, int height)
{
    *out = nullptr;
    // The output is already null at this point, so a caller never sees a stale pointer after a
    // failure. Sizes below 1 are refused, as is any call while the library is down.
    if (!vga_library_is_up() || width < 1 || height < 1) {
        return -1;
    }
    *out = create_bitmap_ex(8, width, height);
    return *out != nullptr ? 0 : -1;
}

void canvas_frame_buffer_free(BITMAP *bitmap)
{
    // Once the library is down its bitmaps can no longer be released.
    if (bitmap != nullptr && vga_library_is_up()) {
        destroy_bitmap(bitmap);
    }
}

void canvas_frame_buffer_clear(BITMAP *bitmap, uint8_t colour)
{
    if (bitmap != nullptr && vga_library_is_up()) {
        clear_to_color(bitmap, colour);
    }
}

void canvas_reset_for_tests()
{
    // Must come before the list is cleared: canvas_t has no destructor that frees its page
    // bitmaps, so the pointers would be lost.
    drop_all_pages();
    cv.canvases.clear();
    cv.current = nullptr;
    cv.log = LOG_ERR;
    cv.log_opened = false;
    cv.graphics_active = 0;
    cv.vga_mode = 0;
    cv.triple_buffering = 0;
    keyboard_install_hook = nullptr;
    keyboard_uninstall_hook = nullptr;
}
