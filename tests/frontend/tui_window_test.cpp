// A dialog of the text screen in a real window on a virtual X display: the
// pixels of one glyph cell as the window shows them.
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

#include "core/log_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vgatext.h"
#include "frontend/tui.h"
#include "support/bioskeys.h"
#include "support/testenv.h"

namespace {

// The few Xlib calls to read back a window, from the library loaded at run
// time.
struct xlib_t {
    void *handle = nullptr;
    // The pointers stay null until load() has looked them up, so call through them only after it
    // returned true.
    Display *(*open_display)(const char *) = nullptr;
    int (*close_display)(Display *) = nullptr;
    Status (*query_tree)(Display *, Window, Window *, Window *, Window **, unsigned *) = nullptr;
    Status (*get_attributes)(Display *, Window, XWindowAttributes *) = nullptr;
    XImage *(*get_image)(Display *, Drawable, int, int, unsigned, unsigned, unsigned long,
                         int) = nullptr;
    int (*free)(void *) = nullptr;

    bool load()
    {
        // The chain stops at the first symbol that is not found, and the pointers after it are
        // then not looked up.
        handle = dlopen("libX11.so.6", RTLD_NOW);
        return handle != nullptr && sym(open_display, "XOpenDisplay") &&
               sym(close_display, "XCloseDisplay") && sym(query_tree, "XQueryTree") &&
               sym(get_attributes, "XGetWindowAttributes") && sym(get_image, "XGetImage") &&
               sym(free, "XFree");
    }
    // F is deduced from the member passed in, so the cast from dlsym's void pointer takes exactly
    // that member's type.
    template <typename F> bool sym(F &f, const char *name)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        return f != nullptr;
    }
};

// The shell's "command -v" exits with 0 when it finds the program, and its output is discarded.
bool have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The mapped top-level window of width x height; 0 when none.
Window find_window(xlib_t &x, Display *d, int width, int height)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // A failed query delivers no list, so there is nothing to free on this path. Otherwise the
    // list belongs to the caller and goes back through XFree.
    if (!x.query_tree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        return 0;
    }
    for (unsigned i = 0; i < count && found == 0; i++) {
        XWindowAttributes a;
        // Looks at direct children of the root only. That is enough under xvfb-run, which starts a
        // bare X server without a window manager to wrap the window in a frame of its own.
        if (x.get_attributes(d, children[i], &a) && a.map_state == IsViewable &&
            a.width == width && a.height == height) {
            found = children[i];
        }
    }
    x.free(children);
    return found;
}

}  // namespace

TEST(TuiWindow, MessageGlyphInTheWindow)
{
    // The test runs in two processes. Without the variable it starts its own binary again under
    // xvfb-run, limited to this one test, and judges the exit status; with the variable set it is
    // the child and does the real work.
    if (getenv("ZEKO_TUI_WINDOW_CHILD") == nullptr) {
        if (!have("xvfb-run")) {
            GTEST_SKIP() << "no xvfb-run";
        }
        char self[4096];
        // readlink writes no terminator, so one byte is kept back for the zero set below.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        // The timeout ends a child that hangs, -a picks a free display number, and the depth of 24
        // gives the eight bits per channel that the pixel checks expect.
        const std::string command =
            std::string("ZEKO_TUI_WINDOW_CHILD=1 timeout 60 xvfb-run -a -s '-screen 0 800x600x24' '") +
            self + "' --gtest_filter=TuiWindow.MessageGlyphInTheWindow";
        const int status = std::system(command.c_str());
        // The exit status may be read only if the child exited normally and was not ended by a
        // signal.
        ASSERT_TRUE(WIFEXITED(status));
        // 77: the child could not open the display.
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no display could be opened";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }

    xlib_t x;
    ASSERT_TRUE(x.load()) << "no Xlib";
    Display *d = x.open_display(nullptr);
    // A skipped test would end the child with status 0, which the parent would take for a pass. A
    // status of its own lets the parent skip as well.
    if (d == nullptr) {
        std::_Exit(77);
    }
    testenv_init();
    log_set_file(std::tmpfile());
    tui_init();
    ASSERT_EQ(vga_library_is_up(), 1);
    const vga_presentation_t p = vga_presentation();
    ASSERT_GT(p.scale, 0) << "no text window";
    tui_clear_screen();

    // "Hello" centred: the text row is 12, 'H' in column 37, 0 on 7.
    constexpr int cell_x = 37, cell_y = 12;
    XImage *image = nullptr;
    int shown = 0;
    bioskeys_script({TUI_KEY_ESC});
    // The message is on the screen only while it waits for its key, so the picture has to be
    // fetched from inside the observer.
    bioskeys_set_observer([&](int) {
        shown = vgatext_cell(cell_x, cell_y);
        Window w = 0;
        // Waits for the window for at most 100 * 50 ms, five seconds.
        for (int i = 0; i < 100 && w == 0; i++) {
            w = find_window(x, d, p.window_width, p.window_height);
            if (w == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (w == 0) {
            // Leaves image null, which the assertion after the message reports.
            return;
        }
        // The refresh thread shows the picture within a few frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A cell is 8 x 16 font pixels, each drawn as a square of p.scale. At scale 1 the 'H'
        // starts 296 pixels right of and 192 below the corner of the picture.
        const int px = p.picture_x + cell_x * 8 * p.scale;
        const int py = p.picture_y + cell_y * 16 * p.scale;
        image = x.get_image(d, w, px, py, 8 * p.scale, 16 * p.scale, AllPlanes, ZPixmap);
    });
    tui_message("Hello");
    EXPECT_EQ(shown, 'H' | 0x70 << 8);
    ASSERT_NE(image, nullptr) << "no window of " << p.window_width << "x" << p.window_height;

    // Colour 0 where the font has a bit, colour 7 elsewhere; the centre of
    // each scaled pixel.
    const unsigned long black = 0x000000;
    unsigned long grey = 0;
    int set = 0, clear = 0;
    for (int r = 0; r < 16; r++) {
        const uint8_t bits = vgatext_font_row('H', r);
        for (int c = 0; c < 8; c++) {
            const unsigned long pixel =
                XGetPixel(image, c * p.scale + p.scale / 2, r * p.scale + p.scale / 2) & 0xffffff;
            // Bit 7 of a font row is its leftmost pixel.
            if (bits & (0x80 >> c)) {
                EXPECT_EQ(pixel, black) << r << "," << c;
                set++;
            } else {
                // The first clear pixel becomes the reference for all others; its actual colour is
                // checked after the loop.
                if (grey == 0) {
                    grey = pixel;
                }
                EXPECT_EQ(pixel, grey) << r << "," << c;
                clear++;
            }
        }
    }
    // The loop alone would also pass for a blank or a solid glyph, so both kinds of pixel must
    // occur often enough among the 128.
    EXPECT_GT(set, 10);
    EXPECT_GT(clear, 10);
    // Light grey: three equal channels of about two thirds.
    EXPECT_EQ(grey >> 16, grey & 0xff);
    EXPECT_EQ(grey >> 8 & 0xff, grey & 0xff);
    // Two thirds of 255 is 170, or 0xaa; the range allows for rounding in the palette.
    EXPECT_GE(grey & 0xff, 0xa0u);
    EXPECT_LE(grey & 0xff, 0xb0u);
    XDestroyImage(image);
    bioskeys_reset();
    x.close_display(d);
}
