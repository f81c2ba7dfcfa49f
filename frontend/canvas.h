// The drawing surface of the emulated screen: the PC's 256-colour graphics
// mode chosen by "VGAMode", its palette with the eight UI colours, the two
// pages for page flipping, and the switch between graphics and text mode
// around every text screen. Built on Allegro 4.
#pragma once

#include <cstdint>

struct BITMAP;  // Allegro's bitmap
struct palette_t;

// One palette entry with components 0-63, laid out as Allegro's RGB.
struct canvas_color_t {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t filler;
};

// Called with the new size when the screen mode changes.
using canvas_redraw_t = void (*)(int width, int height);

struct canvas_t {
    int width;   // size of the current mode
    int height;
    canvas_color_t palette[256];
    canvas_redraw_t resize_callback;
    int page_flipping;  // 1 when the mode has two pages
    BITMAP *page[2];    // top and bottom half of the virtual screen when page flipping
    int back_page;      // page to draw into next; 1 after every creation and mode set
};

// The screen modes, indexed by "VGAMode".
struct canvas_vga_mode_t {
    int width;
    int height;
    const char *name;
};

inline constexpr int CANVAS_NUM_VGA_MODES = 6;
inline constexpr canvas_vga_mode_t canvas_vga_modes[CANVAS_NUM_VGA_MODES] = {
    {320, 200, "320x200"}, {360, 240, "360x240"}, {360, 270, "360x270"},
    {376, 282, "376x282"}, {400, 300, "400x300"}, {640, 480, "640x480"},
};

// Palette entries of the user interface colours.
inline constexpr int CANVAS_UI_BLACK = 230;       // tape symbols
inline constexpr int CANVAS_UI_LIGHT_GREY = 231;  // status text, bar frame
inline constexpr int CANVAS_UI_GREY = 232;        // tape motor off
inline constexpr int CANVAS_UI_DARK_GREY = 233;   // drive LED off
inline constexpr int CANVAS_UI_BLUE = 234;        // field labels
inline constexpr int CANVAS_UI_YELLOW = 235;      // tape motor on
inline constexpr int CANVAS_UI_RED = 236;         // red drive LED, record
inline constexpr int CANVAS_UI_GREEN = 237;       // green drive LED
inline constexpr int CANVAS_UI_FIRST = CANVAS_UI_BLACK;
inline constexpr int CANVAS_UI_COUNT = 8;

// "VGAMode" (a value outside the mode table is refused) and "TripleBuffering";
// a new value takes effect the next time the graphics mode is set.
int canvas_init_resources();
int canvas_init_cmdline_options();
int canvas_set_vga_mode(int mode);
int canvas_set_triple_buffering(int on);

// Starts the graphics library once (later calls only report the result):
// 0, or -1 when it cannot be started. Everything that creates a bitmap comes
// after it. At exit the front end's bitmaps are released before the library
// goes down.
int canvas_platform_init();
// 1 while the graphics library is up (started and not yet shut down).
int canvas_platform_is_up();

// Opens the "Video" log and starts the graphics library; -1 when the library
// cannot be started ("Cannot initialize Allegro.").
int canvas_init();

// title and mapped are not used. Null (with "Too many colors requested.") for
// a palette of more than 256 colours. Stores the mode size through width and
// height and fills pixel_return (256 entries) with the pixel value of each
// palette colour.
canvas_t *canvas_create(const char *title, int *width, int *height, int mapped,
                        canvas_redraw_t resize_callback, const palette_t *palette,
                        uint8_t *pixel_return);
void canvas_destroy(canvas_t *canvas);

// Size from the "VGAMode" row; tells the status bar about its spare lines.
void canvas_update_size(canvas_t *canvas);
// canvas_update_size for the current canvas, then its resize callback.
void canvas_apply_vga_mode();

// Palette colour i becomes entry i (components >> 2) and pixel_return[i] = i;
// entries 230-237 get the UI colours. 0, or -1 for more than 256 colours.
int canvas_set_palette(canvas_t *canvas, const palette_t *palette, uint8_t *pixel_return);

// Sets the screen mode of the canvas size; no usable mode ends the program
// ("Cannot enable %dx%dx256 graphics.", exit code -1).
void canvas_set_graphics_mode(canvas_t *canvas);

// Around every text screen (menus, dialogs, monitor).
void canvas_suspend_to_text_mode();
int canvas_resume_graphics_mode();
int canvas_is_graphics_active();

// The current canvas (the last one created), or null.
canvas_t *canvas_get_current();

// The keyboard handler goes to the BIOS for every text screen and comes back
// after it: uninstall runs before the switch to text mode, install before the
// graphics mode is set again. Set by the keyboard module.
void canvas_set_keyboard_hooks(void (*install)(), void (*uninstall)());

// Frame buffers of the raster engine: 8-bit memory bitmaps.
int canvas_frame_buffer_alloc(BITMAP **out, int width, int height);
void canvas_frame_buffer_free(BITMAP *bitmap);  // null is ignored
void canvas_frame_buffer_clear(BITMAP *bitmap, uint8_t colour);  // null is ignored
