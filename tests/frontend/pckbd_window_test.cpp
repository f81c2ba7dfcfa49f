// Real key events from the X server reach the keyboard handler through the
// library's keyboard and the keyboard controller stand-in.
#include <gtest/gtest.h>

#include <allegro.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "c64/keyboard.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "frontend/canvas.h"
#include "frontend/dos/doskbd.h"
#include "frontend/pcjoy.h"
#include "frontend/pckbd.h"
#include "frontend/statusbar.h"
#include "frontend/vsync.h"
#include "video/palette.h"

namespace {

// The few calls of Xlib and the XTest extension, loaded at run time.
struct xtest_t {
    void *xlib = nullptr;
    void *xtst = nullptr;
    // Xlib types are spelled as plain C types, so no X headers are needed: a display is a void
    // pointer, and keysyms and windows are unsigned long. The signatures must match the library's,
    // because the casts in load() switch off type checking.
    void *(*open_display)(const char *) = nullptr;
    int (*close_display)(void *) = nullptr;
    unsigned char (*keysym_to_keycode)(void *, unsigned long) = nullptr;
    int (*fake_key_event)(void *, unsigned int, int, unsigned long) = nullptr;
    unsigned long (*default_root_window)(void *) = nullptr;
    int (*warp_pointer)(void *, unsigned long, unsigned long, int, int, unsigned, unsigned, int,
                        int) = nullptr;
    int (*sync)(void *, int) = nullptr;

    // Returns true once both libraries are open and each of the seven calls is found; otherwise
    // the pointers must not be used. The handles are never closed, so the pointers stay valid
    // until the process ends.
    bool load()
    {
        xlib = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (xlib == nullptr || xtst == nullptr) {
            return false;
        }
        open_display = reinterpret_cast<decltype(open_display)>(dlsym(xlib, "XOpenDisplay"));
        close_display = reinterpret_cast<decltype(close_display)>(dlsym(xlib, "XCloseDisplay"));
        keysym_to_keycode =
            reinterpret_cast<decltype(keysym_to_keycode)>(dlsym(xlib, "XKeysymToKeycode"));
        default_root_window =
            reinterpret_cast<decltype(default_root_window)>(dlsym(xlib, "XDefaultRootWindow"));
        warp_pointer = reinterpret_cast<decltype(warp_pointer)>(dlsym(xlib, "XWarpPointer"));
        sync = reinterpret_cast<decltype(sync)>(dlsym(xlib, "XSync"));
        fake_key_event =
            reinterpret_cast<decltype(fake_key_event)>(dlsym(xtst, "XTestFakeKeyEvent"));
        return open_display && close_display && keysym_to_keycode && default_root_window &&
               warp_pointer && sync && fake_key_event;
    }
};

// Polls the queue about once per millisecond until it holds count changes or ms rounds have
// passed. On a timeout it returns what is there, so callers must check the size. Reading leaves
// the queue as it is: the test below sees the first press of A again in its later call.
std::vector<pckbd_key_change_t> wait_for_changes(size_t count, int ms)
{
    pckbd_key_change_t out[PCKBD_QUEUE_SIZE];
    int n = 0;
    for (int i = 0; i < ms; i++) {
        n = pckbd_queued_key_changes(out, PCKBD_QUEUE_SIZE);
        if (static_cast<size_t>(n) >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::vector<pckbd_key_change_t>(out, out + n);
}

bool have(const char *program)
{
    // The shell's exit status is 0 only if it finds the program; its output is discarded.
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(PckbdWindow, HostKeysReachTheHandler)
{
    // The test runs twice. Without the variable it is the parent, which starts its own binary
    // again under a virtual X server and judges the exit code; with it, the child goes on to the
    // real checks below.
    if (getenv("ZEKO_PCKBD_WINDOW_CHILD") == nullptr) {
        xtest_t probe;
        // Probing here turns a missing library into a skip; in the child it would be a failure.
        if (!probe.load()) {
            GTEST_SKIP() << "no XTest library";
        }
        if (!have("xvfb-run")) {
            GTEST_SKIP() << "no xvfb-run";
        }
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        // readlink() adds no terminator, hence the byte kept free above.
        self[n] = 0;
        const std::string command =
            std::string("ZEKO_PCKBD_WINDOW_CHILD=1 timeout 60 xvfb-run -a '") + self +
            "' --gtest_filter=PckbdWindow.HostKeysReachTheHandler";
        // A child that hangs is ended after 60 seconds, and timeout's nonzero status then fails
        // the check below.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }

    xtest_t x;
    ASSERT_TRUE(x.load());
    log_set_file(std::tmpfile());
    resources_init("C64");
    ASSERT_EQ(canvas_init_resources(), 0);
    ASSERT_EQ(statusbar_init_resources(), 0);
    ASSERT_EQ(pckbd_init_resources(), 0);
    ASSERT_EQ(pcjoy_init_resources(), 0);
    ASSERT_EQ(vsync_init_resources(), 0);
    ASSERT_EQ(resources_set_defaults(), 0);
    maincpu_init();
    interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES, &maincpu_opcode_info,
                              &maincpu_clk);
    ASSERT_EQ(statusbar_create(), 0);
    ASSERT_EQ(canvas_init(), 0);
    palette_t *p = palette_create(16, nullptr);
    uint8_t table[256];
    int w = 0, h = 0;
    ASSERT_NE(canvas_create("C64", &w, &h, 1, nullptr, p, table), nullptr);
    ASSERT_EQ(pckbd_init_c64(), 0);
    EXPECT_EQ(three_finger_flag, FALSE);

    // A null name takes the display from the environment, which xvfb-run has set.
    void *display = x.open_display(nullptr);
    ASSERT_NE(display, nullptr);
    // No window manager: the keyboard follows the pointer into the window.
    x.warp_pointer(display, 0, x.default_root_window(display), 0, 0, 0, 0, 20, 20);
    // Waits until the server has handled the request; the 0 keeps pending events.
    x.sync(display, 0);

    // Keycodes depend on the server's keyboard map, so they are looked up by keysym.
    const unsigned int key_a = x.keysym_to_keycode(display, 'a');
    const unsigned int key_up = x.keysym_to_keycode(display, 0xff52);  // XK_Up
    // Until the window is up and has the keyboard, events may go elsewhere.
    for (int attempt = 0; attempt < 50; attempt++) {
        x.fake_key_event(display, key_a, 1, 0);
        x.sync(display, 0);
        // Success leaves A held, and the release after the loop completes the tap. A failed try
        // releases A first, so the next one is a new press.
        if (!wait_for_changes(1, 100).empty()) {
            break;
        }
        x.fake_key_event(display, key_a, 0, 0);
    }
    x.fake_key_event(display, key_a, 0, 0);
    x.fake_key_event(display, key_up, 1, 0);
    x.sync(display, 0);
    const std::vector<pckbd_key_change_t> got = wait_for_changes(4, 5000);
    ASSERT_EQ(got.size(), 4u);
    // A down, A up, then two changes for Up, which is CRSR down plus left SHIFT.
    const int expected[4][3] = {{1, 2, 1}, {1, 2, 0}, {0, 7, 1}, {1, 7, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(got[i].row, expected[i][0]) << i;
        EXPECT_EQ(got[i].column, expected[i][1]) << i;
        EXPECT_EQ(got[i].pressed, expected[i][2]) << i;
    }
    x.fake_key_event(display, key_up, 0, 0);
    x.sync(display, 0);
    x.close_display(display);
    palette_free(p);
}
