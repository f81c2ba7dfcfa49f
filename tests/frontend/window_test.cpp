// The emulator in a real window on a virtual X display: what the window
// shows, and closing it from the window manager's side.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "support/testenv.h"

namespace {

// Most significant byte first. Without the casts to unsigned char a byte such as 0x80 could be
// sign-extended and spoil the higher bits. The caller must make sure that four bytes exist at the
// offset.
uint32_t be32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The shell's "command -v" succeeds only for a program it can find, and its output is discarded.
bool have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// An xwd dump as 24-bit colours.
struct image_t {
    uint32_t width = 0, height = 0;
    std::string data;
    // Byte offset of the first pixel within data, which holds the whole dump including its header.
    size_t pixels = 0;
    uint32_t bytes_per_pixel = 0, bytes_per_line = 0;

    // Packs the first three bytes of a pixel in file order, which need not be red, green, blue;
    // the result is good for comparing colours only. Coordinates are not checked.
    uint32_t at(uint32_t x, uint32_t y) const
    {
        const size_t p = pixels + static_cast<size_t>(y) * bytes_per_line + x * bytes_per_pixel;
        uint32_t value = 0;
        for (uint32_t b = 0; b < 3; b++) {
            value = value << 8 | static_cast<unsigned char>(data[p + b]);
        }
        return value;
    }
};

bool read_xwd(const std::string &path, image_t *image)
{
    image->data = testenv_read_file(path);
    const std::string &xwd = image->data;
    // Covers every header field read below, the last of which ends at byte 80. A shorter or empty
    // dump leaves the size at 0 by 0.
    if (xwd.size() < 100) {
        return false;
    }
    image->width = be32(xwd, 16);
    image->height = be32(xwd, 20);
    const uint32_t bits_per_pixel = be32(xwd, 44);
    image->bytes_per_line = be32(xwd, 48);
    image->bytes_per_pixel = bits_per_pixel / 8;
    // The pixels follow the header, whose own length is its first field, and a colour table of 12
    // bytes per entry.
    image->pixels = be32(xwd, 0) + be32(xwd, 76) * 12;
    // at() reads three bytes per pixel, so other depths are refused, as is a dump cut short. At 32
    // bits, 768 by 480 pixels without line padding need 3072 * 480 = 1474560 bytes.
    return (bits_per_pixel == 24 || bits_per_pixel == 32) &&
           xwd.size() >= image->pixels + static_cast<size_t>(image->bytes_per_line) * image->height;
}

// The few Xlib calls of a window manager closing a window, from the library
// loaded at run time.
struct xlib_t {
    void *handle = nullptr;
    Display *(*open_display)(const char *);
    int (*close_display)(Display *);
    Status (*query_tree)(Display *, Window, Window *, Window *, Window **, unsigned *);
    Status (*get_attributes)(Display *, Window, XWindowAttributes *);
    Atom (*intern_atom)(Display *, const char *, Bool);
    Status (*get_protocols)(Display *, Window, Atom **, int *);
    Status (*send_event)(Display *, Window, Bool, long, XEvent *);
    int (*flush)(Display *);
    int (*free)(void *);

    // Stops at the first symbol that is missing and leaves the later pointers unset, so nothing
    // may be called unless this returned true.
    bool load()
    {
        handle = dlopen("libX11.so.6", RTLD_NOW);
        if (handle == nullptr) {
            return false;
        }
        return sym(open_display, "XOpenDisplay") && sym(close_display, "XCloseDisplay") &&
               sym(query_tree, "XQueryTree") && sym(get_attributes, "XGetWindowAttributes") &&
               sym(intern_atom, "XInternAtom") && sym(get_protocols, "XGetWMProtocols") &&
               sym(send_event, "XSendEvent") && sym(flush, "XFlush") && sym(free, "XFree");
    }
    // F is deduced from the member, which gives the untyped address its signature; a wrong
    // declaration above would not be noticed here.
    template <typename F> bool sym(F &f, const char *name)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        return f != nullptr;
    }
};

// The mapped top-level window that takes WM_DELETE_WINDOW; 0 when none.
Window find_window(xlib_t &x, Display *d, Atom wm_delete)
{
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // Only direct children of the root are examined, which is where top-level windows sit when no
    // window manager puts them into frames of its own.
    if (!x.query_tree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
        return 0;
    }
    for (unsigned i = 0; i < count && found == 0; i++) {
        XWindowAttributes a;
        Atom *protocols = nullptr;
        int n = 0;
        // The order matters: map_state is valid only after the attributes were fetched, and a
        // window without a protocol list is passed over before protocols is used.
        if (!x.get_attributes(d, children[i], &a) || a.map_state != IsViewable ||
            !x.get_protocols(d, children[i], &protocols, &n)) {
            continue;
        }
        for (int j = 0; j < n; j++) {
            if (protocols[j] == wm_delete) {
                found = children[i];
            }
        }
        // Xlib allocates both the protocol list and the list of children; the caller has to free
        // them.
        x.free(protocols);
    }
    x.free(children);
    return found;
}

// Runs the named test of this program in a fresh process under xvfb-run
// with an 800x600 screen.
void run_under_xvfb(const char *test)
{
    char self[4096];
    // readlink does not terminate the string, so one byte is kept back for the 0 stored below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The variable sends the same test into its child branch, and timeout ends a hanging run after
    // 120 seconds with a status other than 0.
    const std::string command = std::string("ZEKO_WINDOW_CHILD=1 timeout 120 xvfb-run -a -s "
                                            "'-screen 0 800x600x24' '") +
                                self + "' --gtest_filter=" + test;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

pid_t start_emulator(const std::string &dir)
{
    const std::string program = std::string(ZEKO_BINARY_DIR) + "/zeko";
    const std::string path = std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR;
    const std::string log = dir + "/zeko.log";
    // The strings are built before the fork, so the child has nothing left to do but exec. If fork
    // fails, -1 goes back to the caller, which checks for it.
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "-directory", path.c_str(), "-logfile",
              log.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the exit handlers and
        // flushing the stdio buffers it inherited from the test.
        _exit(127);
    }
    return pid;
}

}  // namespace

// The factory mode 320x200 on an 800x600 desktop: twice the size, inside a
// frame of the C64's border colour, a tenth of the mode's size on each side.
TEST(Window, ShowsTheScaledPictureInTheBorderColourAndClosesInOrder)
{
    // The test runs twice: the outer run only checks the tools and starts itself under xvfb-run,
    // the inner one finds the variable set and does the work.
    if (getenv("ZEKO_WINDOW_CHILD") == nullptr) {
        if (!have("xvfb-run") || !have("xwd")) {
            GTEST_SKIP() << "xvfb-run or xwd missing";
        }
        run_under_xvfb("Window.ShowsTheScaledPictureInTheBorderColourAndClosesInOrder");
        return;
    }
    xlib_t x;
    ASSERT_TRUE(x.load()) << "no Xlib";
    // A null name selects the display in DISPLAY, which xvfb-run sets for the child.
    Display *d = x.open_display(nullptr);
    ASSERT_NE(d, nullptr);
    const Atom wm_protocols = x.intern_atom(d, "WM_PROTOCOLS", False);
    const Atom wm_delete = x.intern_atom(d, "WM_DELETE_WINDOW", False);

    const std::string dir = testenv_dir();
    const pid_t pid = start_emulator(dir);
    ASSERT_GT(pid, 0);
    Window window = 0;
    // Up to 100 tries 50 ms apart, so about five seconds for the window to appear.
    for (int i = 0; i < 100 && window == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window = find_window(x, d, wm_delete);
    }
    if (window == 0) {
        // FAIL returns from the test, so the emulator has to be killed and reaped first.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "no window; log:\n" << testenv_read_file(dir + "/zeko.log");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the banner is printed

    const std::string shot = dir + "/window.xwd";
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window));
    EXPECT_EQ(std::system(("xwd -silent -id " + std::string(id) + " > '" + shot + "'").c_str()), 0);
    image_t image;
    EXPECT_TRUE(read_xwd(shot, &image));
    // 320x200 doubled is 640x400. The frame adds 32 and 20 mode pixels per side, doubled to 64 and
    // 40: 640 + 128 = 768 and 400 + 80 = 480.
    EXPECT_EQ(image.width, 768u);
    EXPECT_EQ(image.height, 480u);
    // The coordinates below are fixed, so they are used only when the picture has the expected
    // size.
    if (image.width == 768 && image.height == 480) {
        // The frame: one colour all around.
        const uint32_t border = image.at(0, 0);
        // The picture covers x 64 to 703 and y 40 to 439. The points at 63, 704, 39 and 440 lie
        // just outside it, so a shift by one pixel towards any of them can show.
        for (auto [px, py] : {std::pair{767u, 479u}, {63u, 240u}, {704u, 240u}, {384u, 39u},
                              {384u, 440u}, {0u, 479u}}) {
            EXPECT_EQ(image.at(px, py), border) << px << "," << py;
        }
        // The picture: the background colour over most of it, the glyphs of
        // the banner and the prompt in another one.
        std::map<uint32_t, size_t> counts;
        for (uint32_t py = 40; py < 440; py++) {
            for (uint32_t px = 64; px < 704; px++) {
                counts[image.at(px, py)]++;
            }
        }
        // One sample stands for the background; the count below confirms it by requiring that
        // colour on 80 % of the picture, 204800 of 256000 pixels.
        const uint32_t background = image.at(384, 300);
        EXPECT_NE(background, border);
        EXPECT_GT(counts[background], 640u * 400u * 8 / 10);
        EXPECT_GE(640u * 400u - counts[background], 200u) << "no glyphs";
    }

    // Closing the window: the program ends through its exit handlers.
    XEvent event = {};
    // The message a window manager sends for its close button: WM_PROTOCOLS as the type,
    // WM_DELETE_WINDOW as the first of the 32-bit items.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wm_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(wm_delete);
    event.xclient.data.l[1] = CurrentTime;
    ASSERT_TRUE(x.send_event(d, window, False, NoEventMask, &event));
    // XSendEvent only queues the request, and the loop below makes no Xlib call that would send
    // it.
    x.flush(d);
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG waitpid gives 0 while the emulator still runs, so this allows it about ten
    // seconds to end.
    for (int i = 0; i < 200 && ended == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(pid, &status, WNOHANG);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "still running after the window was closed";
    }
    x.close_display(d);
    const std::string log = testenv_read_file(dir + "/zeko.log");
    // Rules out a death by signal, for which the exit status below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find("\nExiting..."), std::string::npos) << log;
}

// SIGTERM ends it the same way.
TEST(Window, EndsInOrderOnSigterm)
{
    if (getenv("ZEKO_WINDOW_CHILD") == nullptr) {
        // No picture is taken here, so xwd is not required.
        if (!have("xvfb-run")) {
            GTEST_SKIP() << "xvfb-run missing";
        }
        run_under_xvfb("Window.EndsInOrderOnSigterm");
        return;
    }
    const std::string dir = testenv_dir();
    const pid_t pid = start_emulator(dir);
    ASSERT_GT(pid, 0);
    // Time for the emulator to start; a SIGTERM that arrives before it handles the signal would
    // kill it, and WIFEXITED below would fail.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(pid, SIGTERM);
    int status = 0;
    // Blocks without a limit of its own; the timeout in run_under_xvfb ends a run that hangs here.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string log = testenv_read_file(dir + "/zeko.log");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find("\nExiting..."), std::string::npos) << log;
}
