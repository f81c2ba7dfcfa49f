// The VGA stand-in over Allegro 4.
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"

#include <allegro.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Shows a program's 8-bit drawing in a scaled, framed window through Allegro, and models the
// attribute controller's ports that set the frame's colour. A mode change works out the window's
// layout, opens the monitor bitmap, makes the memory the program draws into and then starts a
// refresh thread that copies the one to the other. The library must be started before a mode can
// be set, and the thread must be stopped before the bitmaps go. Everything is kept in one global
// state; one lock covers each presentation and another covers the thread's stop flag.
constexpr int max_exit_funcs = 16;
// Bits 0 and 1, so the mask is 3. The bit for MODEX (4) is clear, which makes headless_set_mode
// refuse that card until a test sets another mask.
constexpr unsigned headless_default_cards = (1u << VGA_CARD_AUTODETECT) | (1u << VGA_CARD_VESA2L);

// Room the desktop keeps for the window's frame, title bar and panels.
constexpr int decoration_width = 32;
constexpr int decoration_height = 64;
// The monitor shows the picture this often.
constexpr auto refresh_period = std::chrono::microseconds(1000000 / VGA_REFRESH_HZ);

// The attribute controller as a 256-colour mode leaves it: palette registers
// 0-15 identity, mode control 41h (graphics, 8-bit colour), all planes on.
constexpr uint8_t attribute_power_on[VGA_NUM_ATTRIBUTES] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x41, 0x00, 0x0f, 0x00, 0x00,
};

// The refresh thread reads the bitmaps, the presentation and the mode's sizes, so they are filled
// in before start_refresh and cleared after stop_refresh.
struct vga_state_t {
    // Library.
    int library_result = 1;  // 1: not tried yet, else the result of the start
    bool library_up = false;
    bool headless = false;
    vga_exit_func_t exit_funcs[max_exit_funcs] = {};
    int num_exit_funcs = 0;

    // Modes. The program draws into the mode's memory (Allegro's screen
    // while a graphics mode is set); the monitor is the window, or a memory
    // bitmap of the window's size in headless operation.
    bool graphics = false;
    int text_rows = 25;
    bool text_window = false;  // text mode shown in the window
    BITMAP *memory = nullptr;
    // Owned by this code in headless operation. Otherwise it is the same bitmap as window, belongs
    // to the library and must not be destroyed here.
    BITMAP *monitor = nullptr;
    BITMAP *window = nullptr;  // the library's own screen bitmap
    unsigned headless_cards = headless_default_cards;
    int headless_desktop_width = 0;
    int headless_desktop_height = 0;
    // All zero while nothing is shown; the text adapter takes a scale of 0 to mean that there is
    // no window to draw in.
    vga_presentation_t presentation = {};
    int mode_width = 0;
    int virtual_height = 0;
    int mode_height = 0;
    int scroll_y = 0;
    bool retrace_simulated = false;

    // The monitor's refresh: a thread of its own outside headless operation.
    std::thread refresh_thread;
    std::mutex refresh_lock;  // one presentation at a time
    std::mutex stop_lock;
    std::condition_variable stop_signal;
    bool stop = false;
    // -1 equals no palette index (0-255), so the first presentation of a mode paints its frame
    // whatever the overscan colour is.
    int border_shown = -1;  // overscan colour of the last presentation

    // Attribute controller. The overscan register is read by the refresh.
    std::atomic<uint8_t> overscan{0};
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
    // The refresh thread reads this atomic copy instead of the register array, so the two must be
    // set together.
    vga.overscan.store(vga.attributes[VGA_ATTRIBUTE_OVERSCAN]);
    // Bit 20h is the palette-address-source bit; the register number in the low five bits is 0.
    vga.attribute_index = 0x20;
    vga.attribute_data_next = false;
    vga.retrace_phase = false;
}

// Its constructor fills the registers during static initialisation. It is defined after vga in the
// same source file, so vga is already constructed by then.
struct attributes_init_t {
    attributes_init_t() { reset_attributes(); }
} attributes_init;

// The caller holds refresh_lock, which is not recursive, so this must not take it itself. Without
// a mode there is nothing to copy and the call does nothing.
void present_locked()
{
    BITMAP *memory = vga.memory;
    BITMAP *monitor = vga.monitor;
    if (memory == nullptr || monitor == nullptr) {
        return;
    }
    const vga_presentation_t &p = vga.presentation;
    const int border = vga.overscan.load();
    // The frame keeps its pixels between presentations because the stretch below writes inside the
    // picture's rectangle. It is therefore painted again only after a colour change or a new mode.
    if (border != vga.border_shown) {
        // Only the frame around the picture; the picture is drawn below.
        const int right = p.picture_x + p.picture_width;
        const int bottom = p.picture_y + p.picture_height;
        // rectfill includes both corners, hence the -1 terms. For 320 x 200 at factor 2 the window
        // is 768 x 480 and the picture starts at (64, 40): the bands are rows 0-39, rows 440-479,
        // columns 0-63 and columns 704-767.
        rectfill(monitor, 0, 0, p.window_width - 1, p.picture_y - 1, border);
        rectfill(monitor, 0, bottom, p.window_width - 1, p.window_height - 1, border);
        rectfill(monitor, 0, p.picture_y, p.picture_x - 1, bottom - 1, border);
        rectfill(monitor, right, p.picture_y, p.window_width - 1, bottom - 1, border);
        vga.border_shown = border;
    }
    // The source starts at row scroll_y, which is how a page flip becomes visible: no pixels move
    // in the mode's memory.
    stretch_blit(memory, monitor, 0, vga.scroll_y, vga.mode_width, vga.mode_height, p.picture_x,
                 p.picture_y, p.picture_width, p.picture_height);
}

void refresh_loop()
{
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(vga.stop_lock);
    while (!vga.stop) {
        // stop_lock is released while drawing, so stop_refresh can set the flag without waiting
        // for a presentation to end.
        guard.unlock();
        {
            std::lock_guard<std::mutex> present_guard(vga.refresh_lock);
            present_locked();
        }
        guard.lock();
        // The deadline moves by whole periods from the last deadline, so the time spent drawing
        // does not slow the rate. A late thread starts again from the present time instead of
        // making up the missed pictures in a burst.
        next += refresh_period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now;
        }
        // The flag is tested under stop_lock before sleeping, so a stop requested during the
        // drawing is not missed, and one requested during the sleep ends it early.
        vga.stop_signal.wait_until(guard, next, [] { return vga.stop; });
    }
}

void start_refresh()
{
    // A joinable thread is one that still runs or has not been joined, and assigning a new thread
    // over it would terminate the program.
    if (vga.headless || vga.refresh_thread.joinable()) {
        return;
    }
    vga.stop = false;
    vga.refresh_thread = std::thread(refresh_loop);
}

// Returns once the thread has ended. The caller must not hold refresh_lock: the thread may be
// waiting for it, and the join would then never finish.
void stop_refresh()
{
    if (!vga.refresh_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(vga.stop_lock);
        vga.stop = true;
    }
    vga.stop_signal.notify_all();
    vga.refresh_thread.join();
}

// The mode's bitmaps go; the library's screen is put back so that the
// library can end its mode.
void drop_mode_bitmaps()
{
    // Comes first, since the thread may be reading the bitmaps that are destroyed below.
    stop_refresh();
    if (vga.memory != nullptr) {
        if (screen == vga.memory) {
            // In headless operation window is null, so the library's screen pointer becomes null
            // instead of pointing to freed memory.
            screen = vga.window;
        }
        destroy_bitmap(vga.memory);
        vga.memory = nullptr;
    }
    // The headless flag decides who owns the monitor, so it must not change while a mode's bitmaps
    // exist.
    if (vga.headless && vga.monitor != nullptr) {
        if (screen == vga.monitor) {
            screen = nullptr;
        }
        destroy_bitmap(vga.monitor);
    }
    vga.monitor = nullptr;
    vga.window = nullptr;
    vga.presentation = {};
    vga.border_shown = -1;
    vga.text_window = false;
}

void close_button()
{
    // Ends the program as a SIGTERM does. To the process: the library's
    // thread that calls this blocks its signals.
    kill(getpid(), SIGTERM);
}

void desktop_size(int *width, int *height)
{
    *width = vga.headless_desktop_width;
    *height = vga.headless_desktop_height;
    // A failed query leaves 0 x 0, for which vga_scale_for_desktop picks the factor 2.
    if (!vga.headless && get_desktop_resolution(width, height) != 0) {
        *width = 0;
        *height = 0;
    }
}

// The layout is worked out in the mode's pixels and multiplied by the factor. With factor 4, a 320
// x 200 mode has its 1280 x 800 picture at (128, 80) in a window of 1536 x 960.
vga_presentation_t presentation_of(int width, int height)
{
    int desktop_width, desktop_height;
    desktop_size(&desktop_width, &desktop_height);
    vga_presentation_t p;
    p.scale = vga_scale_for_desktop(width, height, desktop_width, desktop_height);
    int border_x, border_y;
    vga_border_of_mode(width, height, &border_x, &border_y);
    p.picture_x = border_x * p.scale;
    p.picture_y = border_y * p.scale;
    p.picture_width = width * p.scale;
    p.picture_height = height * p.scale;
    p.window_width = (width + 2 * border_x) * p.scale;
    p.window_height = (height + 2 * border_y) * p.scale;
    return p;
}

void library_exit_handler()
{
    if (!vga.library_up) {
        return;
    }
    while (vga.num_exit_funcs > 0) {
        // The entry is taken off before it is called, so a function that registers another one
        // during the exit has that one run too. The library and the mode's bitmaps are still there
        // at this point.
        vga_exit_func_t fn = vga.exit_funcs[--vga.num_exit_funcs];
        fn();
    }
    drop_mode_bitmaps();
    vga.graphics = false;
    vga.library_up = false;
}

int headless_set_mode(int card)
{
    // The caller has checked that card lies in 0-2, which keeps the shift in range.
    if ((vga.headless_cards & (1u << card)) == 0) {
        return -1;
    }
    const vga_presentation_t &p = vga.presentation;
    vga.monitor = create_bitmap_ex(8, p.window_width, p.window_height);
    if (vga.monitor == nullptr) {
        return -1;
    }
    clear_to_color(vga.monitor, 0);
    return 0;
}

int library_set_mode(int card)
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
            // vga.graphics still describes the previous mode here, because vga_set_graphics_mode
            // updates it after this call. The refused card thus still closes the window of that
            // mode.
            set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
        }
        return -1;
    }
    // Allegro applies the colour depth at the next set_gfx_mode, so this has to come before it.
    set_color_depth(8);
    const vga_presentation_t &p = vga.presentation;
    if (set_gfx_mode(driver, p.window_width, p.window_height, 0, 0) != 0) {
        return -1;
    }
    // Taken now, because create_memory points screen at the mode's memory and the window's bitmap
    // could not be found from it afterwards.
    vga.window = screen;
    vga.monitor = screen;
    clear_to_color(vga.monitor, 0);
    return 0;
}

// The mode's memory: width x height with room for the virtual screen.
int create_memory(int width, int height, int virtual_width, int virtual_height)
{
    // The larger size wins, so 0 means the mode's own size: 320 x 200 with a virtual size of 0 x
    // 400 gives a bitmap of 320 x 400.
    const int w = virtual_width > width ? virtual_width : width;
    const int h = virtual_height > height ? virtual_height : height;
    vga.memory = create_bitmap_ex(8, w, h);
    if (vga.memory == nullptr) {
        return -1;
    }
    clear_to_color(vga.memory, 0);
    // From here on, drawing to Allegro's screen lands in the mode's memory and reaches the window
    // with the next presentation.
    screen = vga.memory;
    return 0;
}

// The text mode's picture (8-pixel cells, 16 rows for 25 lines, else 8) in
// the window, with the text mode's 16 colours in the DAC.
void open_text_window(int rows)
{
    // Red, green and blue as 6-bit DAC levels (0-63), the range Allegro's palettes use as well.
    static const uint8_t text_dac[16][3] = {
        {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},
        {42, 21, 0},  {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
        {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63},
    };
    const int width = 640;
    // 25 lines give 400 pixel rows, 43 lines give 43 * 8 = 344.
    const int height = rows * (rows == 25 ? 16 : 8);
    vga.presentation = presentation_of(width, height);
    if (library_set_mode(VGA_CARD_VESA2L) != 0) {
        // The layout was set before the window was tried; zeroing it again tells callers that no
        // text window exists.
        vga.presentation = {};
        set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
        return;
    }
    // Unlike in create_memory, screen keeps pointing to the window's own bitmap; the text picture
    // arrives through vga_show_text_picture.
    vga.memory = create_bitmap_ex(8, width, height);
    if (vga.memory == nullptr) {
        drop_mode_bitmaps();
        set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
        return;
    }
    clear_to_color(vga.memory, 0);
    PALETTE pal;
    get_palette(pal);
    for (int i = 0; i < 16; i++) {
        pal[i].r = text_dac[i][0];
        pal[i].g = text_dac[i][1];
        pal[i].b = text_dac[i][2];
    }
    // Writes entries 0-15 and leaves the rest of the DAC alone; the final 0 means not waiting for
    // a retrace.
    set_palette_range(pal, 0, 15, 0);
    vga.mode_width = width;
    vga.mode_height = height;
    vga.virtual_height = height;
    vga.text_window = true;
    start_refresh();
}

}  // namespace

int vga_library_init()
{
    // The result is remembered, a failure included, so a second call neither starts the library
    // twice nor registers the handler twice.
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
    if (!vga.headless) {
        set_close_button_callback(close_button);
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
    // A linear search keeps each function once, so callers may register on every mode change.
    for (int i = 0; i < vga.num_exit_funcs; i++) {
        if (vga.exit_funcs[i] == fn) {
            return;
        }
    }
    // With the table full the function is not added, and the caller gets no sign of it.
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
    // Has to precede the new layout, because dropping the old mode also zeroes the presentation.
    // Both mode setters then read the window's size from it.
    drop_mode_bitmaps();
    vga.presentation = presentation_of(width, height);
    int rc = vga.headless ? headless_set_mode(card) : library_set_mode(card);
    if (rc == 0) {
        rc = create_memory(width, height, virtual_width, virtual_height);
    }
    vga.graphics = rc == 0;
    if (rc == 0) {
        vga.mode_width = width;
        vga.mode_height = height;
        vga.virtual_height = virtual_height > height ? virtual_height : height;
        // Started last, when the sizes that the thread reads are in place.
        start_refresh();
    } else {
        // Frees what a half-made mode left behind, for instance a monitor whose mode memory could
        // not be created.
        drop_mode_bitmaps();
        vga.mode_width = 0;
    }
    return rc;
}

void vga_set_text_mode(int rows)
{
    if (vga.library_up) {
        drop_mode_bitmaps();
        if (!vga.headless) {
            open_text_window(rows);
        }
    }
    vga.graphics = false;
    vga.scroll_y = 0;
    vga.text_rows = rows;
}

int vga_show_text_picture(BITMAP *picture)
{
    if (!vga.text_window || picture == nullptr) {
        return -1;
    }
    // Keeps the refresh thread from showing a half-copied picture. text_window is set only once
    // the memory exists, so there is no null check here.
    std::lock_guard<std::mutex> guard(vga.refresh_lock);
    blit(picture, vga.memory, 0, 0, 0, 0, vga.mode_width, vga.mode_height);
    present_locked();
    return 0;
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
    // Only vertical scrolling is accepted. A mode 200 lines high with 400 virtual lines takes y
    // from 0 to 200; 201 would show a line past the end.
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
        // Bit 20h is masked off to get the register number. Numbers 15h-1Fh have no register and
        // read as FFh.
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
    // To set the frame's colour, a program reads 3DAh to reset the flip-flop, writes 31h (register
    // 11h with bit 20h) and then the colour. Without the read, the first byte could be taken as
    // data for the register selected before.
    if (!vga.attribute_data_next) {
        vga.attribute_index = value & 0x3f;
    } else {
        int index = vga.attribute_index & 0x1f;
        if (index < VGA_NUM_ATTRIBUTES) {
            vga.attributes[index] = value;
            if (index == VGA_ATTRIBUTE_OVERSCAN) {
                vga.overscan.store(value);
            }
        }
    }
    // Flips even when the data went to a register number that does not exist, so index and data
    // stay in step.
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

int vga_scale_for_desktop(int width, int height, int desktop_width, int desktop_height)
{
    if (desktop_width <= 0 || desktop_height <= 0) {
        return 2;
    }
    int border_x, border_y;
    vga_border_of_mode(width, height, &border_x, &border_y);
    // A 320 x 200 mode is 384 x 240 with its frame. On a desktop of 1920 x 1080 this gives 1888 /
    // 384 = 4 and 1016 / 240 = 4, so the factor is 4.
    const int by_width = (desktop_width - decoration_width) / (width + 2 * border_x);
    const int by_height = (desktop_height - decoration_height) / (height + 2 * border_y);
    const int scale = by_width < by_height ? by_width : by_height;
    // A desktop too small for the window gives 0 or less here, and the factor stays at 1.
    return scale > 1 ? scale : 1;
}

// The division drops the remainder: 640 x 344 gets 64 and 34, and a side under 10 pixels gets no
// frame.
void vga_border_of_mode(int width, int height, int *border_x, int *border_y)
{
    *border_x = width / 10;
    *border_y = height / 10;
}

vga_presentation_t vga_presentation()
{
    return vga.presentation;
}

BITMAP *vga_monitor()
{
    return vga.monitor;
}

int vga_present()
{
    // A text window is refused too; its picture is shown through vga_show_text_picture and by the
    // refresh thread.
    if (!vga.graphics) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(vga.refresh_lock);
    present_locked();
    return 0;
}

void vga_headless_set_desktop(int width, int height)
{
    vga.headless_desktop_width = width;
    vga.headless_desktop_height = height;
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
        // Goes through the ordinary switch so that the thread is stopped and the bitmaps are freed
        // before the fields below are reset.
        vga_set_text_mode(25);
    } else {
        vga.library_result = 1;  // a failed start may be tried again
    }
    vga.graphics = false;
    vga.text_rows = 25;
    vga.headless_cards = headless_default_cards;
    vga.headless_desktop_width = 0;
    vga.headless_desktop_height = 0;
    vga.virtual_height = 0;
    vga.mode_height = 0;
    vga.scroll_y = 0;
    vga.retrace_simulated = false;
    reset_attributes();
}
