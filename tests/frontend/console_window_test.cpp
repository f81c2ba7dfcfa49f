// The monitor console in a real window on a virtual X display: keys typed
// through the XTest extension are echoed, and the window shows the glyph.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "frontend/canvas.h"
#include "frontend/console.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vgatext.h"
#include "frontend/statusbar.h"
#include "monitor/mon_fixture.h"
#include "video/palette.h"

namespace {

// The few calls of Xlib and XTest, loaded at run time.
struct x11_t {
    void *xlib = nullptr;
    void *xtst = nullptr;
    Display *(*open_display)(const char *) = nullptr;
    int (*close_display)(Display *) = nullptr;
    KeyCode (*keysym_to_keycode)(Display *, KeySym) = nullptr;
    Window (*default_root_window)(Display *) = nullptr;
    int (*warp_pointer)(Display *, Window, Window, int, int, unsigned, unsigned, int, int) = nullptr;
    int (*sync)(Display *, Bool) = nullptr;
    Status (*query_tree)(Display *, Window, Window *, Window *, Window **, unsigned *) = nullptr;
    Status (*get_attributes)(Display *, Window, XWindowAttributes *) = nullptr;
    XImage *(*get_image)(Display *, Drawable, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    int (*free)(void *) = nullptr;
    int (*fake_key_event)(Display *, unsigned, Bool, unsigned long) = nullptr;

    // Stores the symbol's address in *out, whose type supplies the function signature for the
    // cast. False means the library lacks the symbol.
    template <typename F>
    bool sym(void *lib, F *out, const char *name)
    {
        *out = reinterpret_cast<F>(dlsym(lib, name));
        return *out != nullptr;
    }
    // The && chain stops at the first missing library or symbol and leaves the later pointers
    // null, so no call may be made through the struct unless this returned true. The libraries
    // stay open until the process ends.
    bool load()
    {
        xlib = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        return xlib != nullptr && xtst != nullptr && sym(xlib, &open_display, "XOpenDisplay") &&
               sym(xlib, &close_display, "XCloseDisplay") && sym(xlib, &keysym_to_keycode, "XKeysymToKeycode") &&
               sym(xlib, &default_root_window, "XDefaultRootWindow") && sym(xlib, &warp_pointer, "XWarpPointer") &&
               sym(xlib, &sync, "XSync") && sym(xlib, &query_tree, "XQueryTree") &&
               sym(xlib, &get_attributes, "XGetWindowAttributes") && sym(xlib, &get_image, "XGetImage") &&
               sym(xlib, &free, "XFree") && sym(xtst, &fake_key_event, "XTestFakeKeyEvent");
    }
};

// These are globals because wait_hook takes no arguments: the test sets up the display, the hook
// does the typing and checking, and the test reads the results after mon_enter returns.
x11_t x;
Display *display = nullptr;
int key_reads = 0;
bool glyph_seen = false;
std::string glyph_report;

// Types one key until the BIOS queue has it (the window may not have the
// keyboard at once).
void type_key(KeySym keysym)
{
    const unsigned code = x.keysym_to_keycode(display, keysym);
    // Each attempt waits about 500 ms for the key to arrive, so 50 attempts give up after roughly
    // 25 seconds. The queue is checked before every attempt, so a key that has arrived is not
    // typed again. Giving up is silent; the caller's expectations show it.
    for (int attempt = 0; attempt < 50 && !doskbd_bios_key_ready(); attempt++) {
        x.fake_key_event(display, code, True, 0);
        x.fake_key_event(display, code, False, 0);
        // Xlib buffers requests; the sync makes sure the server has handled both events before the
        // wait begins.
        x.sync(display, False);
        for (int i = 0; i < 500 && !doskbd_bios_key_ready(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The shown window of the presentation's size.
Window find_window(int width, int height)
{
    // Only direct children of the root window are searched, which is enough when no window manager
    // puts frames around them. The child list belongs to Xlib's allocator and goes back through
    // XFree. With several matches the last one wins, and 0 means none.
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (x.query_tree(display, x.default_root_window(display), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; i++) {
            XWindowAttributes a;
            if (x.get_attributes(display, children[i], &a) && a.map_state == IsViewable && a.width == width &&
                a.height == height) {
                found = children[i];
            }
        }
        x.free(children);
    }
    return found;
}

// Cell (col, row) in the window: every pixel of the glyph in one colour,
// every other pixel in another.
bool cell_shows_glyph(int col, int row, uint8_t c)
{
    const vga_presentation_t p = vga_presentation();
    const Window w = find_window(p.window_width, p.window_height);
    if (w == 0 || p.scale < 1) {
        glyph_report = "no window";
        return false;
    }
    XImage *image = x.get_image(display, w, 0, 0, static_cast<unsigned>(p.window_width),
                                static_cast<unsigned>(p.window_height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        glyph_report = "no image";
        return false;
    }
    // The two colours are not known in advance: the first pixel of each kind sets the colour that
    // the rest of its kind must match.
    const int gh = vgatext_glyph_height();
    unsigned long on = 0, off = 0;
    bool have_on = false, have_off = false, same = true;
    glyph_report.clear();
    for (int r = 0; r < gh; r++) {
        for (int px = 0; px < 8; px++) {
            // Samples the middle of each scaled pixel. With scale 2 and picture_x 0, column 10 and
            // px 0 give (80 + 0) * 2 + 1 = 161, inside the pair 160-161.
            const int wx = p.picture_x + (col * 8 + px) * p.scale + p.scale / 2;
            const int wy = p.picture_y + (row * gh + r) * p.scale + p.scale / 2;
            // Goes through the image's own function table, so the test needs no link to Xlib;
            // destroy_image below works the same way.
            const unsigned long v = image->f.get_pixel(image, wx, wy);
            // Bit 7 of a font row is the leftmost pixel, hence 0x80 shifted right by px.
            const bool bit = (vgatext_font_row(c, r) & (0x80 >> px)) != 0;
            // The report draws the shape expected from the font, not the pixels found in the
            // window.
            glyph_report += bit ? '#' : '.';
            unsigned long &want = bit ? on : off;
            bool &have = bit ? have_on : have_off;
            if (!have) {
                want = v;
                have = true;
            }
            same = same && v == want;
        }
        glyph_report += '\n';
    }
    image->f.destroy_image(image);
    // Both kinds must occur and differ in colour; otherwise an empty cell in one plain colour
    // would pass.
    return same && have_on && have_off && on != off;
}

// Runs inside mon_enter while the monitor waits for a key. The first call types "x"; the second
// runs once "x" has been taken, so its echo can be looked for before Return ends the line. Later
// calls only raise the count, which the test expects to stop at 2.
void wait_hook()
{
    const int read = key_reads++;
    if (read == 0) {
        type_key('x');
        return;
    }
    if (read == 1) {
        // "x" echoed after "(C:$1000) " on the third row.
        for (int i = 0; i < 100 && !glyph_seen; i++) {
            glyph_seen = cell_shows_glyph(10, 2, 'x');
            if (!glyph_seen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // Return is typed even when the glyph was not seen, so that the monitor gets its line and
        // the test can report the failure.
        type_key(0xff0d);  // XK_Return
    }
}

// The shell's "command -v" exits with 0 only for a command it can find. The name goes into the
// shell line unquoted, so pass plain program names.
bool have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// The test runs in two processes. The parent checks for the tools and starts this same executable
// under xvfb-run with an environment variable set; the child finds the variable and does the real
// work on the virtual display.
TEST(ConsoleWindow, TypedKeysShowInTheWindow)
{
    if (getenv("ZEKO_CONSOLE_WINDOW_CHILD") == nullptr) {
        x11_t probe;
        if (!probe.load()) {
            GTEST_SKIP() << "no X or XTest library";
        }
        if (!have("xvfb-run")) {
            GTEST_SKIP() << "no xvfb-run";
        }
        char self[4096];
        // readlink adds no terminating zero, so one byte of the buffer is held back for it.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        // The time limit turns a hanging child into a nonzero exit status, -a picks a free display
        // number, and the filter keeps the child to this one test.
        const std::string command = std::string("ZEKO_CONSOLE_WINDOW_CHILD=1 timeout 60 xvfb-run -a '") + self +
                                    "' --gtest_filter=ConsoleWindow.TypedKeysShowInTheWindow";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }

    ASSERT_TRUE(x.load());
    // A null name means the display in the DISPLAY variable, which xvfb-run sets for the child.
    display = x.open_display(nullptr);
    if (display == nullptr) {
        GTEST_SKIP() << "no display opens";
    }
    log_set_file(std::tmpfile());
    resources_init("C64");
    ASSERT_EQ(canvas_init_resources(), 0);
    ASSERT_EQ(statusbar_init_resources(), 0);
    ASSERT_EQ(resources_set_defaults(), 0);
    ASSERT_EQ(statusbar_create(), 0);
    ASSERT_EQ(canvas_init(), 0);
    palette_t *p = palette_create(16, nullptr);
    uint8_t table[256];
    int w = 0, h = 0;
    ASSERT_NE(canvas_create("C64", &w, &h, 1, nullptr, p, table), nullptr);
    // No window manager: the keyboard follows the pointer into the window.
    x.warp_pointer(display, 0, x.default_root_window(display), 0, 0, 0, 0, 20, 20);
    // Without the sync the pointer move could still sit in Xlib's buffer when the first key is
    // typed.
    x.sync(display, False);

    console_mode = 0;
    ASSERT_EQ(console_init(), 0);
    mon_init(test_memory<1>::interface(), nullptr, nullptr);
    // The hook is in place only around mon_enter, the call that waits for keys.
    vgatext_set_wait_hook(wait_hook);
    mon_enter(0x1000);
    vgatext_set_wait_hook(nullptr);

    EXPECT_EQ(key_reads, 2);
    EXPECT_TRUE(glyph_seen) << glyph_report;
    EXPECT_EQ(mon_exit_value, 0);
    // Leaving the monitor must bring the canvas back from the text screen to graphics.
    EXPECT_TRUE(canvas_is_graphics_active());
    x.close_display(display);
    palette_free(p);
}
