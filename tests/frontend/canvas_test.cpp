#include <gtest/gtest.h>

#include <allegro.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/statusbar.h"
#include "frontend/statusbar_internal.h"
#include "video/palette.h"

namespace {

// The callbacks receive no context argument, so they record into globals. SetUp empties both
// vectors, otherwise entries from an earlier test in the same process would be counted.
std::vector<std::pair<int, int>> resizes;
std::vector<std::string> events;

// The suffix is read from the VGA layer at the moment of the call, so an entry such as "resize
// 400x300 text" proves that the callback ran before graphics came back.
void record_resize(int width, int height)
{
    resizes.emplace_back(width, height);
    events.push_back("resize " + std::to_string(width) + "x" + std::to_string(height) +
                     (vga_is_graphics_mode() ? " graphics" : " text"));
}

void keyboard_install()
{
    events.push_back(std::string("install") + (vga_is_graphics_mode() ? " graphics" : " text"));
}

void keyboard_uninstall()
{
    events.push_back(std::string("uninstall") + (vga_is_graphics_mode() ? " graphics" : " text"));
}

// A palette whose colour i has the components (i * 16 + 15) mod 256, 255 - i, i * 4.
palette_t *test_palette(int n)
{
    palette_t *p = palette_create(n, nullptr);
    for (int i = 0; i < n; i++) {
        palette_set_entry(p, i, static_cast<uint8_t>(i * 16 + 15), static_cast<uint8_t>(255 - i),
                          static_cast<uint8_t>(i * 4), 0);
    }
    return p;
}

// Gives a test a freshly initialised set of modules and a 16-colour palette. The modules keep
// process-wide state, which is why TearDown resets them one by one: the next test has to register
// the same resources again.
class Canvas : public testing::Test {
protected:
    void SetUp() override
    {
        resizes.clear();
        events.clear();
        vga_use_headless(1);
        log_stream = tmpfile();
        ASSERT_NE(log_stream, nullptr);
        log_set_file(log_stream);
        // Resources and the command line must exist before the canvas and status bar register with
        // them. Defaults can be set only after that registration, and canvas_init comes last so
        // that it finds them in place. A failed ASSERT here skips the test body, but TearDown
        // still runs.
        resources_init("C64");
        cmdline_init();
        ASSERT_EQ(canvas_init_resources(), 0);
        ASSERT_EQ(canvas_init_cmdline_options(), 0);
        ASSERT_EQ(statusbar_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        ASSERT_EQ(canvas_init(), 0);
        palette = test_palette(16);
    }
    void TearDown() override
    {
        palette_free(palette);
        canvas_reset_for_tests();
        statusbar_reset_for_tests();
        vga_reset_for_tests();
        cmdline_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();  // closes the stream
    }

    // Returns everything logged so far, not just the lines added since the last call. Reading on
    // to EOF leaves the position at the end, so later messages are appended, and C permits a write
    // straight after a read only when that read met the end of the file.
    std::string log_text()
    {
        fflush(log_stream);
        std::string text;
        rewind(log_stream);
        int c;
        while ((c = fgetc(log_stream)) != EOF) {
            text += static_cast<char>(c);
        }
        return text;
    }

    // Creates a canvas in the mode the resources currently select. The sizes are set to -1 first,
    // so a test that finds real values knows that this call stored them.
    canvas_t *create()
    {
        width = height = -1;
        return canvas_create("C64", &width, &height, 1, record_resize, palette, pixel_table);
    }

    FILE *log_stream = nullptr;
    palette_t *palette = nullptr;
    uint8_t pixel_table[256] = {};
    int width = -1;
    int height = -1;
};

TEST_F(Canvas, EveryModeOfTheTable)
{
    // The last column is the expected status bar state under the default setting: 0 for the
    // 200-line mode, 1 for the taller ones.
    struct {
        int mode, width, height, bar;
    } const cases[] = {
        {0, 320, 200, 0}, {1, 360, 240, 1}, {2, 360, 270, 1},
        {3, 376, 282, 1}, {4, 400, 300, 1}, {5, 640, 480, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(resources_set_value("VGAMode", c.mode), 0);
        canvas_t *canvas = create();
        ASSERT_NE(canvas, nullptr);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(canvas->width, c.width);
        EXPECT_EQ(canvas->height, c.height);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->w, c.width);
        EXPECT_EQ(screen->h, c.height);
        EXPECT_EQ(canvas->page_flipping, 0);
        EXPECT_EQ(canvas->back_page, 1);
        EXPECT_EQ(canvas_get_current(), canvas);
        EXPECT_TRUE(canvas_is_graphics_active());
        // "ShowStatusbar" 2: shown only with spare lines.
        EXPECT_EQ(statusbar_is_enabled(), c.bar);
        // The log grows over the whole loop, but the sizes in the table differ, so a match can
        // only come from the current mode's own line.
        EXPECT_NE(log_text().find("Video: Using mode " + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) + "x256 (linear).\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(resizes.empty());  // creation does not call back
}

TEST_F(Canvas, VgaModeOutsideTheTableIsRefused)
{
    ASSERT_EQ(resources_set_value("VGAMode", 3), 0);
    // Takes the values just below and just above the valid range 0 to 5, and one far outside. A
    // refused value must leave the earlier 3 in place.
    for (int bad : {-1, 6, 100}) {
        EXPECT_EQ(resources_set_value("VGAMode", bad), -1) << bad;
        EXPECT_EQ(resources_get_int("VGAMode"), 3);
    }
    const char *argv_bad[] = {"zeko", "-vgamode", "6", nullptr};
    // argc counts the strings without the closing nullptr: three here, four for the second command
    // line.
    int argc = 3;
    EXPECT_LT(cmdline_parse(&argc, const_cast<char **>(argv_bad)), 0);
    EXPECT_EQ(resources_get_int("VGAMode"), 3);

    const char *argv_good[] = {"zeko", "-vgamode", "5", "-triplebuf", nullptr};
    argc = 4;
    EXPECT_EQ(cmdline_parse(&argc, const_cast<char **>(argv_good)), 0);
    EXPECT_EQ(resources_get_int("VGAMode"), 5);
    EXPECT_EQ(resources_get_int("TripleBuffering"), 1);
    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(width, 640);
}

TEST_F(Canvas, TripleBufferingRefusedFallsBackToOnePage)
{
    ASSERT_EQ(resources_set_value("TripleBuffering", 1), 0);
    ASSERT_EQ(resources_set_value("VGAMode", 1), 0);
    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->page_flipping, 0);
    EXPECT_EQ(canvas->page[0], nullptr);
    EXPECT_EQ(screen->h, 240);
    EXPECT_FALSE(vga_retrace_simulated());
    std::string log = log_text();
    EXPECT_NE(log.find("Video: Using mode 360x240x256 (linear).\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("triple buffering possible"), std::string::npos);
}

TEST_F(Canvas, TripleBufferingWithTwoPages)
{
    // The argument is a bit mask with one bit per card number. It has to be set before the canvas
    // is created, because creation is what tries the modes.
    vga_headless_set_cards(1u << VGA_CARD_MODEX);
    ASSERT_EQ(resources_set_value("TripleBuffering", 1), 0);
    ASSERT_EQ(resources_set_value("VGAMode", 1), 0);
    ASSERT_EQ(resources_set_value("ShowStatusbar", 1), 0);
    ASSERT_EQ(statusbar_create(), 0);
    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->page_flipping, 1);
    EXPECT_EQ(canvas->back_page, 1);
    EXPECT_TRUE(vga_retrace_simulated());
    EXPECT_EQ(screen->h, 480);
    for (int i = 0; i < 2; i++) {
        BITMAP *page = canvas->page[i];
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->w, 360);
        EXPECT_EQ(page->h, 240);
        // Writing through the page bitmap and reading through the screen shows that the pages are
        // windows into one bitmap, stacked vertically: row 100 of page 1 is screen row 100 + 240 =
        // 340. The two colours, 40 and 41, differ so that swapped or overlapping pages are
        // noticed.
        putpixel(page, 7, 100, 40 + i);
        EXPECT_EQ(getpixel(screen, 7, 100 + 240 * i), 40 + i);
    }
    EXPECT_NE(
        log_text().find("Video: Using mode 360x240x256 (linear); triple buffering possible.\n"),
        std::string::npos);
    // The status bar lies on both pages, centred.
    statusbar_update();
    // Rows 0 and 240 are the top lines of the two pages. The bar starts at column 20, so a centred
    // bar on a 360-pixel line is 360 - 2 * 20 = 320 wide.
    for (int y : {0, 240}) {
        EXPECT_EQ(getpixel(screen, 20, y), CANVAS_UI_LIGHT_GREY) << y;
        EXPECT_EQ(getpixel(screen, 19, y), 0) << y;
    }
}

TEST_F(Canvas, NoUsableModeEndsTheProgram)
{
    vga_headless_set_cards(0);
    ASSERT_EQ(resources_set_value("VGAMode", 1), 0);
    // The statement runs in a child process, so the exit does not end the test run. The log goes
    // to stderr there because that is the stream EXPECT_EXIT matches against. If create()
    // returned, the test would fail.
    EXPECT_EXIT(
        {
            log_set_file(stderr);
            create();
        },
        testing::ExitedWithCode(255), "Video: Error: Cannot enable 360x240x256 graphics\\.");
}

TEST_F(Canvas, PaletteAndUiColours)
{
    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    // Expected UI colours for entries 230 to 237, already in the 0 to 63 range of the VGA
    // registers.
    const uint8_t ui[8][3] = {{0, 0, 0},    {55, 55, 55}, {31, 31, 31}, {15, 15, 15},
                              {10, 10, 50}, {63, 63, 0},  {63, 0, 0},   {0, 63, 0}};
    // Compares the first n entries of the canvas palette, the pixel table and the hardware
    // colours. The components lose their low two bits: entry 5 is made of 95, 250 and 20 and must
    // arrive as 23, 62 and 5. The UI colours are checked on both calls, since loading a program
    // palette must not disturb them.
    auto check = [&](int n) {
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            const canvas_color_t &e = canvas->palette[i];
            EXPECT_EQ(e.red, static_cast<uint8_t>(i * 16 + 15) >> 2);
            EXPECT_EQ(e.green, (255 - i) >> 2);
            EXPECT_EQ(e.blue, i);
            EXPECT_EQ(pixel_table[i], i);
            RGB hw;
            get_color(i, &hw);
            EXPECT_EQ(hw.r, e.red);
            EXPECT_EQ(hw.g, e.green);
            EXPECT_EQ(hw.b, e.blue);
        }
        for (int i = 0; i < 8; i++) {
            SCOPED_TRACE(230 + i);
            const canvas_color_t &e = canvas->palette[230 + i];
            EXPECT_EQ(e.red, ui[i][0]);
            EXPECT_EQ(e.green, ui[i][1]);
            EXPECT_EQ(e.blue, ui[i][2]);
            RGB hw;
            get_color(230 + i, &hw);
            EXPECT_EQ(hw.r, ui[i][0]);
            EXPECT_EQ(hw.g, ui[i][1]);
            EXPECT_EQ(hw.b, ui[i][2]);
        }
    };
    check(16);
    // The palette has entries 0 to 15, so the table's next element must still hold the zero it was
    // initialised with.
    EXPECT_EQ(pixel_table[16], 0);

    // A new palette while graphics is shown reaches the hardware at once.
    palette_t *bigger = test_palette(64);
    ASSERT_EQ(canvas_set_palette(canvas, bigger, pixel_table), 0);
    check(64);
    palette_free(bigger);
}

TEST_F(Canvas, MoreThan256ColoursAreRefused)
{
    // 257 is the smallest count over the limit, as an 8-bit pixel can tell only 256 colours apart.
    palette_t *huge = test_palette(257);
    canvas_t *none = canvas_create("C64", &width, &height, 1, record_resize, huge, pixel_table);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(log_text().find("Video: Error: Too many colors requested.\n"), std::string::npos);
    // The refused creation must not leave a current canvas behind.
    EXPECT_EQ(canvas_get_current(), nullptr);

    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    canvas_color_t before = canvas->palette[5];
    EXPECT_EQ(canvas_set_palette(canvas, huge, pixel_table), -1);
    EXPECT_EQ(canvas->palette[5].red, before.red);
    EXPECT_EQ(canvas->palette[5].green, before.green);
    palette_free(huge);
}

TEST_F(Canvas, SuspendToTextAndResumeWithANewMode)
{
    ASSERT_EQ(resources_set_value("VGAMode", 1), 0);
    canvas_set_keyboard_hooks(keyboard_install, keyboard_uninstall);
    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);

    canvas_suspend_to_text_mode();
    EXPECT_FALSE(canvas_is_graphics_active());
    EXPECT_FALSE(vga_is_graphics_mode());
    EXPECT_EQ(vga_text_rows(), 25);
    EXPECT_EQ(screen, nullptr);
    // Something else (a text screen) changes the colours meanwhile.
    RGB white = {63, 63, 63, 0};
    set_color(3, &white);

    // Changing the mode while text is shown only stores the choice. The canvas keeps its 360
    // pixels until the resume below takes up mode 4.
    ASSERT_EQ(resources_set_value("VGAMode", 4), 0);
    EXPECT_EQ(canvas->width, 360);  // only when graphics comes back
    ASSERT_EQ(canvas_resume_graphics_mode(), 0);
    EXPECT_TRUE(canvas_is_graphics_active());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->w, 400);
    EXPECT_EQ(screen->h, 300);
    EXPECT_EQ(canvas->width, 400);
    EXPECT_EQ(canvas->back_page, 1);
    // The keyboard handler is removed while graphics is still on and installed again before
    // graphics returns. The resume then reports the new size twice, once before the mode switch
    // and once after it.
    const std::vector<std::string> expected = {
        "uninstall graphics", "install text", "resize 400x300 text", "resize 400x300 graphics"};
    EXPECT_EQ(events, expected);
    RGB hw;
    get_color(3, &hw);
    EXPECT_EQ(hw.r, canvas->palette[3].red);
    EXPECT_EQ(hw.g, canvas->palette[3].green);

    // Resuming without a canvas only brings the keyboard back.
    canvas_reset_for_tests();
    // Puts the VGA layer in text mode first, so the recorded suffix and the final check show that
    // the resume did not switch to graphics.
    vga_set_text_mode(25);
    events.clear();
    canvas_set_keyboard_hooks(keyboard_install, keyboard_uninstall);
    EXPECT_EQ(canvas_resume_graphics_mode(), 0);
    EXPECT_EQ(events, std::vector<std::string>{"install text"});
    EXPECT_FALSE(vga_is_graphics_mode());
}

TEST_F(Canvas, ApplyVgaModeResizesTheCurrentCanvas)
{
    canvas_apply_vga_mode();  // no canvas yet: nothing happens
    EXPECT_TRUE(resizes.empty());

    canvas_t *canvas = create();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(statusbar_is_enabled(), 0);
    ASSERT_EQ(resources_set_value("VGAMode", 2), 0);
    canvas_apply_vga_mode();
    // Exactly one callback shows that setting the resource and applying the mode do not both
    // resize. The 270 lines of the new mode also leave room for the status bar, which was off
    // before.
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0], std::make_pair(360, 270));
    EXPECT_EQ(canvas->width, 360);
    EXPECT_EQ(statusbar_is_enabled(), 1);
}

TEST_F(Canvas, FrameBuffers)
{
    BITMAP *fb = nullptr;
    ASSERT_EQ(canvas_frame_buffer_alloc(&fb, 384 + 136, 312), 0);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->w, 520);
    EXPECT_EQ(fb->h, 312);
    EXPECT_EQ(bitmap_color_depth(fb), 8);
    EXPECT_TRUE(is_memory_bitmap(fb));
    canvas_frame_buffer_clear(fb, 14);
    for (int y = 0; y < fb->h; y++) {
        for (int x = 0; x < fb->w; x++) {
            // At a depth of 8 bits, line[y][x] is exactly one pixel. FAIL returns from the test at
            // the first wrong one, so a bad clear does not report up to 520 * 312 = 162240
            // failures.
            if (fb->line[y][x] != 14) {
                FAIL() << x << "," << y;
            }
        }
    }
    canvas_frame_buffer_free(fb);
    canvas_frame_buffer_free(nullptr);
    canvas_frame_buffer_clear(nullptr, 1);

    // A non-null marker that is never dereferenced. Finding nullptr afterwards shows that the
    // failed allocation wrote the output pointer itself.
    BITMAP *none = reinterpret_cast<BITMAP *>(1);
    EXPECT_EQ(canvas_frame_buffer_alloc(&none, 0, 10), -1);
    EXPECT_EQ(none, nullptr);
}

// Runs without the fixture, whose SetUp would start the library. That start lasts for the process,
// so the test can only be carried out while nothing has brought the library up.
TEST(CanvasWithoutLibrary, FailureToStartIsReported)
{
    if (canvas_platform_is_up()) {
        GTEST_SKIP() << "the library was started by an earlier test of this process";
    }
    // No display and no headless stand-in: the library cannot start.
    const char *display = std::getenv("DISPLAY");
    // The text is copied because the pointer from getenv need not stay valid once the variable is
    // removed.
    std::string saved_display = display ? display : "";
    unsetenv("DISPLAY");
    // The destructor puts the environment back and resets the modules on whichever path leaves the
    // test, including the early returns of ASSERT and GTEST_SKIP. The flag keeps an unset DISPLAY
    // apart from one set to an empty string.
    struct Restore {
        bool had;
        std::string value;
        ~Restore()
        {
            if (had) {
                setenv("DISPLAY", value.c_str(), 1);
            }
            canvas_reset_for_tests();
            statusbar_reset_for_tests();
            vga_reset_for_tests();
            log_reset_for_tests();
        }
    } restore{display != nullptr, saved_display};
    vga_use_headless(0);
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    log_set_file(log);
    BITMAP *fb = reinterpret_cast<BITMAP *>(1);
    EXPECT_EQ(canvas_frame_buffer_alloc(&fb, 10, 10), -1);
    EXPECT_EQ(fb, nullptr);
    int rc = canvas_init();
    if (rc == 0) {
        GTEST_SKIP() << "a graphics driver started without a display";
    }
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(canvas_platform_is_up());
    EXPECT_EQ(canvas_platform_init(), -1);
    EXPECT_EQ(statusbar_create(), -1);
    EXPECT_EQ(statusbar_get_bitmap(), nullptr);
    ui_display_speed(100.0f, 50.0f, 0);  // no bar: nothing to draw
    fflush(log);
    rewind(log);
    char line[256] = {};
    // Only the first line is read, so the reason for the failure has to be the first thing logged.
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    EXPECT_STREQ(line, "Video: Error: Cannot initialize Allegro: no X display (DISPLAY is not "
                       "set); -console runs without one.\n");
}

// Allegro's own exit handler is registered before the front end's, so the
// front end's bitmaps are released while the library is still up, and
// anything that runs after the library went down leaves it alone.
BITMAP *late_frame_buffer = nullptr;

// Calls the front end when the library is already down. The calls must return without touching it,
// and reaching the last message proves that they did. The messages go to stderr, where the exit
// test looks for them.
void late_shutdown()
{
    std::fputs(statusbar_get_bitmap() == nullptr ? "bar released\n" : "bar kept\n", stderr);
    statusbar_destroy();
    canvas_suspend_to_text_mode();
    canvas_frame_buffer_clear(late_frame_buffer, 3);
    canvas_frame_buffer_free(late_frame_buffer);
    std::fputs("late shutdown done\n", stderr);
}

void banner_shutdown()
{
    statusbar_destroy();  // as the UI's exit banner does, while the library is up
    canvas_suspend_to_text_mode();
    std::fputs("banner done\n", stderr);
}

// Body of the exit tests, run in a child process; it does not return. Exit handlers run in reverse
// order of registration, so late_shutdown, registered before the library starts, runs last, and
// banner_shutdown, registered at the end, runs first.
void run_and_exit(bool with_banner)
{
    atexit(late_shutdown);  // runs after the library went down
    vga_use_headless(1);
    resources_init("C64");
    canvas_init_resources();
    statusbar_init_resources();
    resources_set_defaults();
    resources_set_value("VGAMode", 1);
    resources_set_value("ShowStatusbar", 1);
    if (statusbar_create() != 0 || canvas_init() != 0) {
        // A failed setup must not look like a normal exit. Aborting ends the child by a signal,
        // which ExitedWithCode(0) does not accept.
        std::abort();
    }
    palette_t *p = test_palette(16);
    uint8_t table[256];
    int w = 0;
    int h = 0;
    canvas_t *canvas = canvas_create("C64", &w, &h, 1, nullptr, p, table);
    palette_free(p);
    if (canvas == nullptr || canvas_frame_buffer_alloc(&late_frame_buffer, 400, 300) != 0) {
        std::abort();
    }
    ui_display_speed(100.0f, 50.0f, 0);
    if (with_banner) {
        atexit(banner_shutdown);
    }
    std::exit(0);
}

TEST(CanvasLifecycle, ExitReleasesEverythingInOrder)
{
    // The anchors make the pattern cover the whole of stderr, so an extra message fails the test
    // as well as a missing or misplaced one. In this case statusbar_destroy runs twice, first from
    // the banner and then from the late handler.
    EXPECT_EXIT(run_and_exit(true), testing::ExitedWithCode(0),
                "^banner done\nbar released\nlate shutdown done\n$");
    // Without the banner the library's exit releases the bar.
    EXPECT_EXIT(run_and_exit(false), testing::ExitedWithCode(0),
                "^bar released\nlate shutdown done\n$");
}

// A real window: directly when a display is there, else under xvfb-run.
TEST(CanvasWindow, OpensAWindowAndSwitchesToText)
{
    const char *display = getenv("DISPLAY");
    bool have_display = display != nullptr && *display != 0;
    if (!have_display || canvas_platform_is_up()) {
        // In a fresh process of its own, under xvfb-run when there is no display.
        if (getenv("ZEKO_WINDOW_CHILD") != nullptr) {
            FAIL() << "no display in the child process";
        }
        if (!have_display && system("command -v xvfb-run >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no display and no xvfb-run";
        }
        char self[4096];
        // readlink does not add a terminating zero, so one byte of the buffer is kept free for it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        // The -a option lets xvfb-run pick a free display number. The quotes keep a path with
        // spaces together, and the filter limits the child to this test, so nothing there has
        // started the library beforehand.
        std::string command = std::string("ZEKO_WINDOW_CHILD=1 ") +
                              (have_display ? "" : "xvfb-run -a ") + "'" + self +
                              "' --gtest_filter=CanvasWindow.OpensAWindowAndSwitchesToText";
        int status = system(command.c_str());
        // A child killed by a signal has no exit code, so a normal end is checked first. The code
        // is 0 when no test in the child failed.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    log_set_file(log);
    resources_init("C64");
    canvas_init_resources();
    statusbar_init_resources();
    resources_set_defaults();
    resources_set_value("VGAMode", 1);
    ASSERT_EQ(statusbar_create(), 0);
    ASSERT_EQ(canvas_init(), 0);
    palette_t *p = test_palette(16);
    uint8_t table[256];
    int w = 0, h = 0;
    canvas_t *canvas = canvas_create("C64", &w, &h, 1, record_resize, p, table);
    ASSERT_NE(canvas, nullptr);
    ASSERT_NE(screen, nullptr);
    // The program draws into the mode's size; the window shows it scaled
    // inside the overscan frame.
    EXPECT_EQ(screen->w, 360);
    EXPECT_EQ(screen->h, 240);
    const vga_presentation_t shown = vga_presentation();
    EXPECT_GE(shown.scale, 1);
    // SCREEN_W and SCREEN_H come from the graphics driver and give the real window, while screen
    // is the bitmap of the mode's own size. At scale 2 the window would be 864 wide and screen->w
    // still 360.
    EXPECT_EQ(SCREEN_W, shown.window_width);
    EXPECT_EQ(SCREEN_H, shown.window_height);
    EXPECT_EQ(shown.window_width, 432 * shown.scale);
    EXPECT_EQ(canvas->page_flipping, 0);

    BITMAP *fb = nullptr;
    ASSERT_EQ(canvas_frame_buffer_alloc(&fb, 360, 240), 0);
    canvas_frame_buffer_clear(fb, 6);
    blit(fb, screen, 0, 0, 0, 0, 360, 240);
    // The bar is drawn after the copy, which covers the full screen and would otherwise wipe it
    // out. Pixel (100, 100) lies outside the bar and keeps colour 6.
    ui_display_speed(100.0f, 50.0f, 0);
    EXPECT_EQ(getpixel(screen, 100, 100), 6);
    EXPECT_EQ(getpixel(screen, 20, 0), CANVAS_UI_LIGHT_GREY);  // the bar's frame

    canvas_suspend_to_text_mode();
    EXPECT_FALSE(canvas_is_graphics_active());
    ASSERT_EQ(canvas_resume_graphics_mode(), 0);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->w, 360);
    EXPECT_EQ(SCREEN_W, shown.window_width);
    // Nothing in the test redraws the bar after the resume, so finding its frame here shows that
    // resuming restores it.
    EXPECT_EQ(getpixel(screen, 20, 0), CANVAS_UI_LIGHT_GREY);
    canvas_frame_buffer_free(fb);
    palette_free(p);
    std::string text;
    fflush(log);
    rewind(log);
    for (int c; (c = fgetc(log)) != EOF;) {
        text += static_cast<char>(c);
    }
    EXPECT_NE(text.find("Video: Allegro initialized.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Video: Using mode 360x240x256 (linear).\n"), std::string::npos) << text;
}

}  // namespace
