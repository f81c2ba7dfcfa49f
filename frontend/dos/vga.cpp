// The VGA stand-in over Allegro 4.
#include "frontend/dos/vga.h"

#include <allegro.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int max_exit_funcs = 16;
constexpr unsigned headless_default_cards = (1u << VGA_CARD_AUTODETECT) | (1u << VGA_CARD_VESA2L);

// The attribute controller as a 256-colour mode leaves it: palette registers
// 0-15 identity, mode control 41h (graphics, 8-bit colour), all planes on.
constexpr uint8_t attribute_power_on[VGA_NUM_ATTRIBUTES] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x41, 0x00, 0x0f, 0x00, 0x00,
};

struct vga_state_t {
    // Library.
    int library_result = 1;  // 1: not tried yet, else the result of the start
    bool library_up = false;
    bool headless = false;
    vga_exit_func_t exit_funcs[max_exit_funcs] = {};
    int num_exit_funcs = 0;

    // Modes.
    bool graphics = false;
    int text_rows = 25;
    BITMAP *headless_screen = nullptr;
    unsigned headless_cards = headless_default_cards;
    int virtual_height = 0;
    int mode_height = 0;
    int scroll_y = 0;
    bool retrace_simulated = false;

    // Attribute controller.
    uint8_t attributes[VGA_NUM_ATTRIBUTES] = {};
    uint8_t attribute_index = 0;  // with the palette-address-source bit 20h
    bool attribute_data_next = false;  // the flip-flop
    bool retrace_phase = false;
};
vga_state_t vga;

void reset_attributes()
{
    for (int i = 0; i < VGA_NUM_ATTRIBUTES; i++) {
        vga.attributes[i] = attribute_power_on[i];
    }
    vga.attribute_index = 0x20;
    vga.attribute_data_next = false;
    vga.retrace_phase = false;
}

struct attributes_init_t {
    attributes_init_t() { reset_attributes(); }
} attributes_init;

void drop_headless_screen()
{
    if (vga.headless_screen != nullptr) {
        BITMAP *bitmap = vga.headless_screen;
        vga.headless_screen = nullptr;
        if (screen == bitmap) {
            screen = nullptr;
        }
        destroy_bitmap(bitmap);
    }
}

void library_exit_handler()
{
    if (!vga.library_up) {
        return;
    }
    while (vga.num_exit_funcs > 0) {
        vga_exit_func_t fn = vga.exit_funcs[--vga.num_exit_funcs];
        fn();
    }
    drop_headless_screen();
    vga.graphics = false;
    vga.library_up = false;
}

int headless_set_mode(int card, int width, int height, int virtual_width, int virtual_height)
{
    drop_headless_screen();
    if ((vga.headless_cards & (1u << card)) == 0) {
        return -1;
    }
    int w = virtual_width > width ? virtual_width : width;
    int h = virtual_height > height ? virtual_height : height;
    BITMAP *bitmap = create_bitmap_ex(8, w, h);
    if (bitmap == nullptr) {
        return -1;
    }
    clear_to_color(bitmap, 0);
    vga.headless_screen = bitmap;
    screen = bitmap;
    return 0;
}

int library_set_mode(int card, int width, int height, int virtual_width, int virtual_height)
{
    int driver;
    switch (card) {
    case VGA_CARD_VESA2L:
        driver = GFX_AUTODETECT_WINDOWED;
        break;
    case VGA_CARD_AUTODETECT:
        driver = GFX_AUTODETECT;
        break;
    default:
        // No mode with a virtual screen for page flipping in a window.
        if (vga.graphics) {
            set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
        }
        return -1;
    }
    set_color_depth(8);
    if (set_gfx_mode(driver, width, height, virtual_width, virtual_height) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace

int vga_library_init()
{
    if (vga.library_result != 1) {
        return vga.library_result;
    }
    int rc;
    if (vga.headless) {
        rc = install_allegro(SYSTEM_NONE, &errno, atexit);
    } else {
        rc = allegro_init();
    }
    if (rc != 0) {
        vga.library_result = -1;
        return -1;
    }
    // Registered after Allegro's own handler, so it runs before it.
    if (atexit(library_exit_handler) != 0) {
        allegro_exit();
        vga.library_result = -1;
        return -1;
    }
    vga.library_up = true;
    vga.library_result = 0;
    return 0;
}

int vga_library_is_up()
{
    return vga.library_up ? 1 : 0;
}

void vga_at_library_exit(vga_exit_func_t fn)
{
    if (fn == nullptr) {
        return;
    }
    for (int i = 0; i < vga.num_exit_funcs; i++) {
        if (vga.exit_funcs[i] == fn) {
            return;
        }
    }
    if (vga.num_exit_funcs < max_exit_funcs) {
        vga.exit_funcs[vga.num_exit_funcs++] = fn;
    }
}

int vga_set_graphics_mode(int card, int width, int height, int virtual_width,
                          int virtual_height)
{
    vga.scroll_y = 0;
    if (!vga.library_up || card < VGA_CARD_AUTODETECT || card > VGA_CARD_MODEX || width < 1 ||
        height < 1) {
        return -1;
    }
    int rc = vga.headless ? headless_set_mode(card, width, height, virtual_width, virtual_height)
                          : library_set_mode(card, width, height, virtual_width, virtual_height);
    vga.graphics = rc == 0;
    if (rc == 0) {
        vga.mode_height = height;
        vga.virtual_height = virtual_height > height ? virtual_height : height;
    }
    return rc;
}

void vga_set_text_mode(int rows)
{
    if (vga.library_up) {
        if (vga.headless) {
            drop_headless_screen();
        } else if (vga.graphics) {
            set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
        }
    }
    vga.graphics = false;
    vga.scroll_y = 0;
    vga.text_rows = rows;
}

int vga_is_graphics_mode()
{
    return vga.graphics ? 1 : 0;
}

int vga_text_rows()
{
    return vga.text_rows;
}

void vga_simulate_retrace(int on)
{
    vga.retrace_simulated = on != 0;
}

int vga_retrace_simulated()
{
    return vga.retrace_simulated ? 1 : 0;
}

int vga_request_scroll(int x, int y)
{
    if (!vga.graphics || x != 0 || y < 0 || y + vga.mode_height > vga.virtual_height) {
        return -1;
    }
    vga.scroll_y = y;
    return 0;
}

int vga_poll_scroll()
{
    return 0;
}

int vga_scroll_y()
{
    return vga.scroll_y;
}

uint8_t vga_inportb(uint16_t port)
{
    switch (port) {
    case VGA_PORT_INPUT_STATUS: {
        // Alternates between retrace (bits 3 and 0) and display, so that
        // waiting for either edge ends.
        vga.attribute_data_next = false;
        vga.retrace_phase = !vga.retrace_phase;
        return vga.retrace_phase ? 0x09 : 0x00;
    }
    case VGA_PORT_ATTRIBUTE:
        return vga.attribute_index;
    case VGA_PORT_ATTRIBUTE_READ: {
        int index = vga.attribute_index & 0x1f;
        return index < VGA_NUM_ATTRIBUTES ? vga.attributes[index] : 0xff;
    }
    default:
        return 0xff;
    }
}

void vga_outportb(uint16_t port, uint8_t value)
{
    if (port != VGA_PORT_ATTRIBUTE) {
        return;
    }
    if (!vga.attribute_data_next) {
        vga.attribute_index = value & 0x3f;
    } else {
        int index = vga.attribute_index & 0x1f;
        if (index < VGA_NUM_ATTRIBUTES) {
            vga.attributes[index] = value;
        }
    }
    vga.attribute_data_next = !vga.attribute_data_next;
}

uint8_t vga_attribute_register(int index)
{
    return index >= 0 && index < VGA_NUM_ATTRIBUTES ? vga.attributes[index] : 0;
}

uint8_t vga_overscan_color()
{
    return vga.attributes[VGA_ATTRIBUTE_OVERSCAN];
}

void vga_use_headless(int on)
{
    vga.headless = on != 0;
}

void vga_headless_set_cards(unsigned mask)
{
    vga.headless_cards = mask;
}

void vga_reset_for_tests()
{
    if (vga.library_up) {
        vga_set_text_mode(25);
    }
    vga.graphics = false;
    vga.text_rows = 25;
    vga.headless_cards = headless_default_cards;
    vga.virtual_height = 0;
    vga.mode_height = 0;
    vga.scroll_y = 0;
    vga.retrace_simulated = false;
    reset_attributes();
}
