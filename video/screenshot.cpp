// Screenshots: the driver registry and the picture lines drivers read.
#include "video/screenshot.h"
#include "video/screenshot_internal.h"

#include <allegro.h>

#include <cstdlib>
#include <cstring>

#include "c64/machine.h"
#include "core/log.h"
#include "video/bmpdrv.h"
#include "video/palette.h"

namespace {

// A singly linked list that always ends with an empty node.
struct node_t {
    // Null marks the empty tail node, which is how the list walks below find their end.
    screenshot_driver_t *driver;
    node_t *next;
};

node_t *drivers = nullptr;
node_t *iter = nullptr;
int num_drivers = 0;
log_t screenshot_log = LOG_ERR;

node_t *new_empty_node()
{
    node_t *n = static_cast<node_t *>(std::calloc(1, sizeof(node_t)));
    if (n == nullptr) {
        std::abort();
    }
    return n;
}

void free_list()
{
    // Frees the nodes alone and leaves the driver structs to whoever registered them. The cursor
    // is cleared too, since it may point into the freed nodes.
    while (drivers != nullptr) {
        node_t *next = drivers->next;
        std::free(drivers);
        drivers = next;
    }
    iter = nullptr;
    num_drivers = 0;
}

}  // namespace

int screenshot_init()
{
    if (screenshot_log == LOG_ERR) {
        screenshot_log = log_open("Screenshot");
    }
    // Emptying the list first lets a second call start over without registering the built-in
    // drivers twice.
    free_list();
    drivers = new_empty_node();
    bmpdrv_init();
    return 0;
}

int screenshot_register(screenshot_driver_t *driver)
{
    if (drivers == nullptr) {
        drivers = new_empty_node();
    }
    node_t *end = drivers;
    while (end->driver != nullptr) {
        end = end->next;
    }
    // The old tail becomes the new entry and a fresh empty node follows it, so iteration runs in
    // order of registration. Of two drivers with the same name, lookup finds the earlier.
    end->driver = driver;
    end->next = new_empty_node();
    num_drivers++;
    return 0;
}

int screenshot_num_drivers() { return num_drivers; }

screenshot_driver_t *screenshot_drivers_iter_init()
{
    // One cursor is shared by all callers, so two iterations cannot be interleaved.
    iter = drivers;
    return iter != nullptr ? iter->driver : nullptr;
}

screenshot_driver_t *screenshot_drivers_iter_next()
{
    // At the empty node the cursor stays put, so calls past the end keep returning null.
    if (iter == nullptr || iter->driver == nullptr) {
        return nullptr;
    }
    iter = iter->next;
    return iter->driver;
}

screenshot_driver_t *screenshot_get_driver(const char *name)
{
    for (node_t *n = drivers; n != nullptr && n->driver != nullptr; n = n->next) {
        if (name != nullptr && std::strcmp(n->driver->name, name) == 0) {
            return n->driver;
        }
    }
    log_error(screenshot_log, "Request screenshot driver %s not found.",
              name != nullptr ? name : "(null)");
    return nullptr;
}

int screenshot_save(const char *driver_name, const char *file_name, int window)
{
    screenshot_driver_t *driver = screenshot_get_driver(driver_name);
    if (driver == nullptr) {
        return -1;
    }
    screenshot_t s{};
    // Without a frame buffer (console or music-player mode) there is no picture.
    if (machine_screenshot(&s, window) < 0 || s.frame_buffer == nullptr ||
        s.color_map == nullptr || s.palette == nullptr) {
        log_error(screenshot_log, "Retrieving screen geometry failed.");
        return -1;
    }
    s.y_offset = s.first_displayed_line;
    // Rounds down to a multiple of four: 387 becomes 384.
    s.width = s.max_width & ~3;
    s.height = s.last_displayed_line - s.first_displayed_line;

    // Inverts color_map so that a pixel leads back to its palette index. Values without an entry
    // stay index 0; where two entries share a value, the higher index wins. The table is on the
    // stack, so s must not keep the pointer after this call.
    BYTE inverse[256] = {};
    for (int i = 0; i < s.palette->num_entries && i < 256; i++) {
        inverse[s.color_map[i]] = static_cast<BYTE>(i);
    }
    s.inverse_map = inverse;
    int result = 0;
    if (driver->save(&s, file_name) < 0) {
        log_error(screenshot_log, "Saving failed...");
        result = -1;
    }
    s.inverse_map = nullptr;
    return result;
}

void screenshot_line_data(const screenshot_t *s, BYTE *buffer, int line, int mode)
{
    const BITMAP *fb = s->frame_buffer;
    const int fb_line = (line + s->y_offset) * s->pixel_height;
    const int last_x = (s->width - 1) * s->pixel_width + s->x_offset;
    // The last column read is checked as well as the line: width 384, pixel width 1 and x offset
    // 96 give column 479, so the frame buffer must be at least 480 wide. On failure buffer keeps
    // its old contents.
    if (line < 0 || line >= s->height || fb == nullptr || fb_line < 0 || fb_line >= fb->h ||
        s->x_offset < 0 || (s->width > 0 && last_x >= fb->w)) {
        log_error(screenshot_log, "Invalild line `%i' request.", line);
        return;
    }
    const BYTE *row = fb->line[fb_line];
    switch (mode) {
    case SCREENSHOT_MODE_PALETTE:
        for (int j = 0; j < s->width; j++) {
            buffer[j] = s->inverse_map[row[j * s->pixel_width + s->x_offset]];
        }
        break;
    case SCREENSHOT_MODE_RGB:
        for (int j = 0; j < s->width; j++) {
            const int index = s->inverse_map[row[j * s->pixel_width + s->x_offset]];
            BYTE *out = buffer + 4 * j;
            // The fourth byte stays 0, and an index beyond the palette gives black.
            out[0] = out[1] = out[2] = out[3] = 0;
            if (s->palette != nullptr && index < s->palette->num_entries) {
                const palette_entry_t &e = s->palette->entries[index];
                out[0] = e.red;
                out[1] = e.green;
                out[2] = e.blue;
            }
        }
        break;
    default:
        log_error(screenshot_log, "Invalid mode %i.", mode);
        break;
    }
}

void screenshot_reset_for_tests()
{
    free_list();
    if (screenshot_log != LOG_ERR) {
        log_close(screenshot_log);
        screenshot_log = LOG_ERR;
    }
}
