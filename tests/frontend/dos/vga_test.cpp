#include <gtest/gtest.h>

#include <allegro.h>

#include <cstdio>
#include <cstdlib>

#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"

namespace {

class VgaPorts : public testing::Test {
protected:
    void TearDown() override { vga_reset_for_tests(); }
};

// What the VIC-II does once per frame for the border colour.
void write_overscan(uint8_t color)
{
    vga_inportb(VGA_PORT_INPUT_STATUS);
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x31);
    vga_outportb(VGA_PORT_ATTRIBUTE, color);
}

TEST_F(VgaPorts, OverscanColourThroughTheAttributeController)
{
    EXPECT_EQ(vga_overscan_color(), 0);
    write_overscan(14);
    EXPECT_EQ(vga_overscan_color(), 14);
    EXPECT_EQ(vga_attribute_register(VGA_ATTRIBUTE_OVERSCAN), 14);
    // The index register reads back with the palette-address-source bit.
    EXPECT_EQ(vga_inportb(VGA_PORT_ATTRIBUTE), 0x31);
    EXPECT_EQ(vga_inportb(VGA_PORT_ATTRIBUTE_READ), 14);
    write_overscan(6);
    EXPECT_EQ(vga_overscan_color(), 6);
    // The palette registers stay as the 256-colour mode has them.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(vga_attribute_register(i), i);
    }
    EXPECT_EQ(vga_attribute_register(0x10), 0x41);
}

TEST_F(VgaPorts, ReadingInputStatusResetsTheFlipFlop)
{
    // A lone index write leaves the flip-flop at data; without the status
    // read the next byte would land in register 11h.
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x31);
    vga_inportb(VGA_PORT_INPUT_STATUS);
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x32);  // index 12h
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x05);
    EXPECT_EQ(vga_attribute_register(0x12), 0x05);
    EXPECT_EQ(vga_overscan_color(), 0);

    // Without a status read index and data alternate.
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x31);
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x09);
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x33);
    vga_outportb(VGA_PORT_ATTRIBUTE, 0x07);
    EXPECT_EQ(vga_overscan_color(), 0x09);
    EXPECT_EQ(vga_attribute_register(0x13), 0x07);
}

TEST_F(VgaPorts, IndexesPastTheRegistersAreHarmless)
{
    // Indexes 15h-1Fh, with and without the palette-address-source bit.
    for (int index : {0x15, 0x1f, 0x35, 0x3f}) {
        vga_inportb(VGA_PORT_INPUT_STATUS);
        vga_outportb(VGA_PORT_ATTRIBUTE, static_cast<uint8_t>(index));
        vga_outportb(VGA_PORT_ATTRIBUTE, 0xaa);
        EXPECT_EQ(vga_inportb(VGA_PORT_ATTRIBUTE_READ), 0xff) << index;
    }
    for (int i = 0; i < VGA_NUM_ATTRIBUTES; i++) {
        EXPECT_NE(vga_attribute_register(i), 0xaa) << i;
    }
    EXPECT_EQ(vga_attribute_register(-1), 0);
    EXPECT_EQ(vga_attribute_register(VGA_NUM_ATTRIBUTES), 0);
    EXPECT_EQ(vga_inportb(0x3c8), 0xff);
    vga_outportb(0x3d4, 0x11);  // other ports ignore writes
    EXPECT_EQ(vga_overscan_color(), 0);
}

TEST_F(VgaPorts, WaitingForTheRetraceEnds)
{
    int reads = 0;
    while ((vga_inportb(VGA_PORT_INPUT_STATUS) & 0x08) == 0 && reads < 10) {
        reads++;
    }
    while ((vga_inportb(VGA_PORT_INPUT_STATUS) & 0x08) != 0 && reads < 10) {
        reads++;
    }
    EXPECT_LT(reads, 10);
}

class VgaModes : public testing::Test {
protected:
    void SetUp() override
    {
        vga_use_headless(1);
        ASSERT_EQ(vga_library_init(), 0);
    }
    void TearDown() override { vga_reset_for_tests(); }
};

TEST_F(VgaModes, GraphicsAndTextModes)
{
    EXPECT_EQ(vga_library_init(), 0);  // once is enough
    EXPECT_EQ(vga_library_is_up(), 1);
    EXPECT_FALSE(vga_is_graphics_mode());

    ASSERT_EQ(vga_set_graphics_mode(VGA_CARD_VESA2L, 360, 240, 0, 0), 0);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->w, 360);
    EXPECT_EQ(screen->h, 240);
    EXPECT_EQ(bitmap_color_depth(screen), 8);
    EXPECT_TRUE(vga_is_graphics_mode());
    EXPECT_EQ(vga_request_scroll(0, 10), -1);  // no virtual screen

    vga_set_text_mode(25);
    EXPECT_EQ(screen, nullptr);
    EXPECT_FALSE(vga_is_graphics_mode());
    EXPECT_EQ(vga_text_rows(), 25);

    // Mode X is refused unless the card offers it.
    EXPECT_EQ(vga_set_graphics_mode(VGA_CARD_MODEX, 320, 200, 0, 400), -1);
    EXPECT_FALSE(vga_is_graphics_mode());
    vga_headless_set_cards(1u << VGA_CARD_MODEX);
    ASSERT_EQ(vga_set_graphics_mode(VGA_CARD_MODEX, 320, 200, 0, 400), 0);
    EXPECT_EQ(screen->h, 400);
    EXPECT_EQ(vga_request_scroll(0, 200), 0);
    EXPECT_EQ(vga_scroll_y(), 200);
    EXPECT_EQ(vga_poll_scroll(), 0);
    EXPECT_EQ(vga_request_scroll(0, 201), -1);
    EXPECT_EQ(vga_request_scroll(1, 0), -1);
    EXPECT_EQ(vga_set_graphics_mode(VGA_CARD_VESA2L, 320, 200, 0, 0), -1);
    EXPECT_EQ(screen, nullptr);
    EXPECT_EQ(vga_set_graphics_mode(VGA_CARD_MODEX, 0, 200, 0, 0), -1);
}

TEST(VgaPresentation, ScaleIsTheLargestThatFitsTheDesktop)
{
    struct Case {
        int width, height, desktop_width, desktop_height, scale;
    } cases[] = {
        {320, 200, 800, 600, 2},     // 768x480 with room for the frame
        {320, 200, 1920, 1080, 4},   // 1536x960
        {320, 200, 1919, 1080, 4},
        {320, 200, 1567, 1080, 3},   // 4 x 384 = 1536 leaves too little room
        {320, 200, 1920, 1023, 3},   // 4 x 240 = 960 leaves too little room
        {360, 240, 1280, 1024, 2},   // 864x576
        {640, 480, 1920, 1080, 1},   // 2 x 576 = 1152 is too high
        {640, 480, 640, 480, 1},     // never below 1
        {320, 200, 0, 0, 2},         // desktop not known
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vga_scale_for_desktop(c.width, c.height, c.desktop_width, c.desktop_height),
                  c.scale)
            << c.width << "x" << c.height << " on " << c.desktop_width << "x" << c.desktop_height;
    }
    int bx = 0, by = 0;
    vga_border_of_mode(320, 200, &bx, &by);
    EXPECT_EQ(bx, 32);
    EXPECT_EQ(by, 20);
}

TEST_F(VgaModes, MonitorShowsThePictureScaledInTheOverscanFrame)
{
    vga_headless_set_desktop(1280, 1024);
    ASSERT_EQ(vga_set_graphics_mode(VGA_CARD_VESA2L, 320, 200, 0, 0), 0);
    const vga_presentation_t p = vga_presentation();
    EXPECT_EQ(p.scale, 3);
    EXPECT_EQ(p.window_width, 1152);
    EXPECT_EQ(p.window_height, 720);
    EXPECT_EQ(p.picture_x, 96);
    EXPECT_EQ(p.picture_y, 60);
    EXPECT_EQ(p.picture_width, 960);
    EXPECT_EQ(p.picture_height, 600);
    BITMAP *monitor = vga_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->w, 1152);
    EXPECT_NE(monitor, screen);  // the program draws in the mode's size
    EXPECT_EQ(screen->w, 320);

    // A picture with a dot in its first and last pixel, a light blue border.
    clear_to_color(screen, 6);
    putpixel(screen, 0, 0, 1);
    putpixel(screen, 319, 199, 2);
    write_overscan(14);
    ASSERT_EQ(vga_present(), 0);
    struct Probe {
        int x, y, colour;
    } probes[] = {
        {0, 0, 14},       {1151, 719, 14},  {95, 300, 14},   {1056, 300, 14},
        {500, 59, 14},    {500, 660, 14},   {96, 60, 1},     {98, 62, 1},
        {99, 63, 6},      {1055, 659, 2},   {1053, 657, 2},  {1052, 656, 6},
        {500, 300, 6},
    };
    for (const Probe &q : probes) {
        EXPECT_EQ(getpixel(monitor, q.x, q.y), q.colour) << q.x << "," << q.y;
    }

    // A new border colour shows with the next refresh; text mode ends it.
    write_overscan(2);
    vga_present();
    EXPECT_EQ(getpixel(monitor, 0, 0), 2);
    EXPECT_EQ(getpixel(monitor, 500, 300), 6);
    vga_set_text_mode(25);
    EXPECT_EQ(vga_monitor(), nullptr);
    EXPECT_EQ(vga_present(), -1);
}

TEST_F(VgaModes, MonitorShowsTheVisiblePage)
{
    vga_headless_set_cards(1u << VGA_CARD_MODEX);
    ASSERT_EQ(vga_set_graphics_mode(VGA_CARD_MODEX, 320, 200, 0, 400), 0);
    EXPECT_EQ(vga_presentation().scale, 2);
    rectfill(screen, 0, 0, 319, 199, 3);
    rectfill(screen, 0, 200, 319, 399, 4);
    vga_present();
    EXPECT_EQ(getpixel(vga_monitor(), 384, 240), 3);
    vga_request_scroll(0, 200);
    vga_present();
    EXPECT_EQ(getpixel(vga_monitor(), 384, 240), 4);
}

void say_first()
{
    std::fprintf(stderr, "first(%d)\n", vga_library_is_up());
}

void say_second()
{
    std::fprintf(stderr, "second(%d)\n", vga_library_is_up());
}

TEST(VgaLibrary, ExitFunctionsRunNewestFirstWhileTheLibraryIsUp)
{
    EXPECT_EXIT(
        {
            vga_use_headless(1);
            if (vga_library_init() != 0) {
                std::abort();
            }
            vga_at_library_exit(say_first);
            vga_at_library_exit(say_second);
            vga_at_library_exit(say_first);  // once only
            vga_set_graphics_mode(VGA_CARD_VESA2L, 320, 200, 0, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^second\\(1\\)\nfirst\\(1\\)\n$");
}

}  // namespace
