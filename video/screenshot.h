// Screenshots: a registry of drivers that turn the raster's frame buffer
// into an image file. The machine layer describes the picture
// (machine_screenshot); drivers fetch it line by line.
#pragma once

#include "core/types.h"

struct BITMAP;
struct palette_t;

struct screenshot_t {
    BITMAP *frame_buffer;      // the raster's 8-bit frame buffer, null without one
    palette_t *palette;
    const BYTE *color_map;     // 256: palette index to frame-buffer value
    BYTE *inverse_map;         // 256: frame-buffer value to palette index
    int width, height;         // picture handed to the drivers
    int max_width, max_height; // the raster's line width and line count
    int first_displayed_line, last_displayed_line;
    int x_offset;              // frame-buffer column of raster x 0
    int y_offset;              // frame line of picture line 0
    int pixel_width, pixel_height;
};

struct screenshot_driver_t {
    const char *name;
    const char *default_extension;
    int (*save)(screenshot_t *screenshot, const char *file_name);  // 0 / -1
};

enum screenshot_line_mode_t {
    SCREENSHOT_MODE_PALETTE = 0,  // one palette index a pixel
    SCREENSHOT_MODE_RGB = 1,      // red, green, blue, 0 a pixel
};

// Opens the log "Screenshot" and registers the built-in drivers.
int screenshot_init();
int screenshot_register(screenshot_driver_t *driver);
int screenshot_num_drivers();
screenshot_driver_t *screenshot_drivers_iter_init();
screenshot_driver_t *screenshot_drivers_iter_next();
// Null, with a message, for a name not registered (case matters).
screenshot_driver_t *screenshot_get_driver(const char *name);

// Writes the picture of a window (0: the VIC-II) through the named driver.
int screenshot_save(const char *driver_name, const char *file_name, int window);

// Picture line `line' (0 .. height - 1) into buffer: width bytes in mode 0,
// 4 x width bytes in mode 1.
void screenshot_line_data(const screenshot_t *screenshot, BYTE *buffer, int line, int mode);
