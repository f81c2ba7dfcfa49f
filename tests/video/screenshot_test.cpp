// Screenshots: the driver registry, the picture lines, and the BMP bytes of
// small known frames, read back with Allegro's own BMP reader.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "c64/machine.h"
#include "core/main.h"
#include "frontend/canvas.h"
#include "support/testenv.h"
#include "support/viciifixture.h"
#include "video/bmpdrv.h"
#include "video/palette.h"
#include "video/screenshot.h"
#include "video/screenshot_internal.h"

namespace {

// Reads four bytes as a little-endian number. Each byte goes through unsigned char because plain
// char may be signed: 0xee would otherwise widen to 0xffffffee and set all the higher bits of the
// result. The string index is not range-checked, so callers need at + 3 inside the file, which the
// size assertion in BmpBytesOfSmallFrames establishes first.
uint32_t u32(const std::string &d, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
    }
    return v;
}

// Little-endian like u32. Both bytes are promoted to int before the shift, so the high byte is not
// lost.
unsigned u16(const std::string &d, size_t at)
{
    return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
}

// The screenshot of the VIC-II as screenshot_save hands it to a driver.
screenshot_t captured;
std::vector<std::vector<BYTE>> captured_lines;
// Stands in for a file-writing driver: it keeps the screenshot's description and fetches every
// line as palette indices while the save is still running. The file name is ignored.
int capture_save(screenshot_t *s, const char *)
{
    captured = *s;
    // Each capture replaces the last one, so the line count can be compared with the height of a
    // single picture.
    captured_lines.clear();
    for (int y = 0; y < s->height; y++) {
        std::vector<BYTE> line(static_cast<size_t>(s->width));
        screenshot_line_data(s, line.data(), y, SCREENSHOT_MODE_PALETTE);
        captured_lines.push_back(line);
    }
    // The copy outlives this call. The lines have already been translated, so the map is dropped
    // rather than kept as a pointer whose lifetime nothing here controls.
    captured.inverse_map = nullptr;
    return 0;
}
// Has static lifetime because the registry hands back this same address, as the registry test
// checks, and not a copy.
screenshot_driver_t capture_driver = {"Capture", "cap", capture_save};

// Offers two sources of pictures: fake() fills s with a synthetic frame for calling a driver
// directly, while start() from the base fixture brings up the VIC-II for saves through the
// registry.
class ScreenshotTest : public ViciiFixture {
protected:
    void SetUp() override
    {
        ViciiFixture::SetUp();
        // The registry outlives a single test, so it is emptied before the built-in driver is
        // registered. Otherwise a capture driver left by another test would upset the driver
        // count.
        screenshot_reset_for_tests();
        ASSERT_EQ(screenshot_init(), 0);
    }
    void TearDown() override
    {
        screenshot_reset_for_tests();
        // Null in tests that never call fake(), and after BmpBytesOfSmallFrames has released its
        // last frame.
        if (bitmap != nullptr) {
            destroy_bitmap(bitmap);
        }
        palette_free(palette);
        ViciiFixture::TearDown();
    }

    // A frame buffer of w x h (the library up, headless), every byte
    // color_map[index(x, y)] of a 16-entry palette whose map is not the identity.
    void fake(int w, int h, int colors, int x_offset, int y_offset)
    {
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        // The offsets add a margin to the left of and above the picture, which itself ends at the
        // bitmap's right and bottom edges.
        bitmap = create_bitmap_ex(8, w + x_offset, h + y_offset);
        ASSERT_NE(bitmap, nullptr);
        // No colour maps to 0xee; the mapped bytes run from 40 to 88 at most. The margin therefore
        // comes back as index 0 through inverse, and a reader that ignored the offsets would miss
        // the expected pattern.
        clear_to_color(bitmap, 0xee);
        palette = palette_create(colors, nullptr);
        for (int i = 0; i < colors; i++) {
            // The three channels follow different formulas so that swapped channels show up. Entry
            // 1 is red 17, green 191, blue 1, and entry 2 is red 33, green 182, blue 4.
            palette_set_entry(palette, i, static_cast<uint8_t>(16 * i + 1),
                              static_cast<uint8_t>(200 - 9 * i), static_cast<uint8_t>(i * i), 0);
            // Frame-buffer bytes differ from palette indices: index 2 is stored as 46, and
            // inverse[46] gives 2 again. Code that wrote the raw bytes would fail the comparisons.
            color_map[i] = static_cast<BYTE>(40 + 3 * i);
            inverse[color_map[i]] = static_cast<BYTE>(i);
        }
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                bitmap->line[y + y_offset][x + x_offset] = color_map[index(x, y, colors)];
            }
        }
        // Starts from zero each time, since a test may call fake() repeatedly and no field should
        // carry over from the previous frame.
        s = screenshot_t{};
        s.frame_buffer = bitmap;
        s.palette = palette;
        s.color_map = color_map;
        s.inverse_map = inverse;
        s.width = w;
        s.height = h;
        s.max_width = w;
        s.max_height = h;
        s.x_offset = x_offset;
        s.y_offset = y_offset;
        s.pixel_width = s.pixel_height = 1;
    }

    // The x * y term gives each row its own step: row 0 advances by 3 per pixel, row 1 by 4.
    // Shifted or swapped rows thus differ from the expected ones. With 16 colours, pixel (2, 1) is
    // 6 + 5 + 2 = 13.
    static int index(int x, int y, int colors) { return (x * 3 + y * 5 + x * y) % colors; }

    BITMAP *bitmap = nullptr;
    palette_t *palette = nullptr;
    BYTE color_map[256] = {};
    BYTE inverse[256] = {};
    screenshot_t s{};
};

TEST_F(ScreenshotTest, RegistryHoldsTheBmpDriverAndWhatIsRegistered)
{
    EXPECT_EQ(screenshot_num_drivers(), 1);
    screenshot_driver_t *bmp = screenshot_drivers_iter_init();
    ASSERT_NE(bmp, nullptr);
    EXPECT_STREQ(bmp->name, "BMP");
    EXPECT_STREQ(bmp->default_extension, "bmp");
    EXPECT_EQ(screenshot_drivers_iter_next(), nullptr);

    EXPECT_EQ(screenshot_register(&capture_driver), 0);
    EXPECT_EQ(screenshot_num_drivers(), 2);
    // The iterator keeps its position between calls, so init has to rewind it. Drivers come back
    // in the order of registration, followed by null.
    EXPECT_EQ(screenshot_drivers_iter_init(), bmp);
    EXPECT_EQ(screenshot_drivers_iter_next(), &capture_driver);
    EXPECT_EQ(screenshot_drivers_iter_next(), nullptr);
    EXPECT_EQ(screenshot_get_driver("Capture"), &capture_driver);
    EXPECT_EQ(screenshot_get_driver("BMP"), bmp);
    EXPECT_EQ(screenshot_get_driver("bmp"), nullptr);  // case matters
    EXPECT_NE(log_text().find("Screenshot: Error: Request screenshot driver bmp not found."),
              std::string::npos)
        << log_text();
}

// Widths with and without row filling, full and small palettes, the
// picture away from the frame buffer's corner.
TEST_F(ScreenshotTest, BmpBytesOfSmallFrames)
{
    struct Case {
        int width, height, colors, x_offset, y_offset;
    } cases[] = {
        {16, 3, 16, 0, 0},  // 8 bytes a row, no filling
        {6, 4, 16, 5, 2},   // 3 bytes a row, filled to 4
        {10, 2, 4, 1, 1},   // 5 bytes a row, 4 colours
        {7, 2, 16, 0, 0},   // an odd width: the last pixel in a high nibble
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.colors);
        fake(c.width, c.height, c.colors, c.x_offset, c.y_offset);
        const std::string file = testenv_dir() + "/fake.bmp";
        ASSERT_EQ(bmpdrv_save(&s, file.c_str()), 0);
        const std::string d = testenv_read_file(file);
        // Two pixels share a byte, rounded up for odd widths, and rows are then padded to a
        // multiple of four bytes. Width 6 gives 3 and then 4; width 10 gives 5 and then 8.
        const size_t row = ((c.width + 1) / 2 + 3) & ~3;
        const uint32_t table = 4u * static_cast<uint32_t>(c.colors);
        // An assertion, because the reads below index the string unchecked. The 54 is the 14-byte
        // file header plus the 40-byte info header; the 16x3 case comes to 54 + 64 + 24 = 142
        // bytes.
        ASSERT_EQ(d.size(), 54 + table + row * c.height);
        EXPECT_EQ(d.substr(0, 2), "BM");
        EXPECT_EQ(u32(d, 2), d.size());
        EXPECT_EQ(u32(d, 6), 0u);
        EXPECT_EQ(u32(d, 10), 54 + table);
        EXPECT_EQ(u32(d, 14), 40u);
        EXPECT_EQ(u32(d, 18), static_cast<uint32_t>(c.width));
        EXPECT_EQ(u32(d, 22), static_cast<uint32_t>(c.height));
        EXPECT_EQ(u16(d, 26), 1u);
        // Four bits per pixel even for the 4-colour picture; only the colour table gets shorter.
        EXPECT_EQ(u16(d, 28), 4u);
        EXPECT_EQ(u32(d, 30), 0u);
        EXPECT_EQ(u32(d, 34), 0u);
        EXPECT_EQ(u32(d, 38), 4000u);
        EXPECT_EQ(u32(d, 42), 4000u);
        // Zero means the full table for the bit depth, here 16 entries, so only a shorter table
        // states its length.
        EXPECT_EQ(u32(d, 46), c.colors == 16 ? 0u : static_cast<uint32_t>(c.colors));
        EXPECT_EQ(u32(d, 50), 0u);
        for (int i = 0; i < c.colors; i++) {
            const palette_entry_t &e = palette->entries[i];
            // Table entries are stored blue first with a zero fourth byte. The braced list keeps
            // that zero, which a C string would cut off. Entry 1 is 01 bf 11 00.
            EXPECT_EQ(d.substr(54 + 4 * i, 4), std::string({static_cast<char>(e.blue),
                                                            static_cast<char>(e.green),
                                                            static_cast<char>(e.red), '\0'}));
        }
        for (int y = 0; y < c.height; y++) {
            // For the 16x3 case, the top line starts at 118 + 8 * 2 = 134.
            const size_t at = 54 + table + row * (c.height - 1 - y);  // bottom-up
            // Runs over the padding as well: at width 6 a row holds 8 nibbles, and numbers 6 and 7
            // must be zero.
            for (int x = 0; x < static_cast<int>(row) * 2; x++) {
                const int byte = static_cast<unsigned char>(d[at + x / 2]);
                const int nibble = (x & 1) ? byte & 0x0f : byte >> 4;
                ASSERT_EQ(nibble, x < c.width ? index(x, y, c.colors) : 0) << x << "," << y;
            }
        }

        // An independent reader sees the same picture and colours.
        PALETTE pal;
        BITMAP *back = load_bmp(file.c_str(), pal);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->w, c.width);
        EXPECT_EQ(back->h, c.height);
        for (int y = 0; y < c.height; y++) {
            for (int x = 0; x < c.width; x++) {
                const int i = getpixel(back, x, y);
                ASSERT_EQ(i, index(x, y, c.colors)) << x << "," << y;
                // Allegro palettes hold 6-bit components, so 241 comes back as 60.
                EXPECT_EQ(pal[i].r, palette->entries[i].red / 4);
            }
        }
        destroy_bitmap(back);
        // The next fake() overwrites both pointers without freeing them. Setting them to null also
        // keeps TearDown from releasing the last frame twice.
        destroy_bitmap(bitmap);
        bitmap = nullptr;
        palette_free(palette);
        palette = nullptr;
    }
}

TEST_F(ScreenshotTest, MoreThanSixteenColoursWriteNoFile)
{
    // Index 16 would not fit in the 4 bits a pixel gets.
    fake(4, 2, 17, 0, 0);
    const std::string file = testenv_dir() + "/many.bmp";
    EXPECT_EQ(bmpdrv_save(&s, file.c_str()), -1);
    EXPECT_EQ(std::fopen(file.c_str(), "rb"), nullptr);
    EXPECT_NE(log_text().find("Max 16 colors supported."), std::string::npos) << log_text();
    EXPECT_EQ(bmpdrv_save(&s, (testenv_dir() + "/no/such/dir.bmp").c_str()), -1);
}

TEST_F(ScreenshotTest, LineDataModesAndRefusedLines)
{
    fake(4, 3, 16, 2, 1);
    BYTE rgb[16];
    screenshot_line_data(&s, rgb, 1, SCREENSHOT_MODE_RGB);
    for (int x = 0; x < 4; x++) {
        const palette_entry_t &e = palette->entries[index(x, 1, 16)];
        EXPECT_EQ(rgb[4 * x], e.red);
        EXPECT_EQ(rgb[4 * x + 1], e.green);
        EXPECT_EQ(rgb[4 * x + 2], e.blue);
        EXPECT_EQ(rgb[4 * x + 3], 0);
    }
    // Valid lines are 0 to 2; 3 is the first one past the end.
    for (int line : {-1, 3, 1000}) {
        SCOPED_TRACE(line);
        // Palette indices here stay below 16, so a surviving 0x55 shows that nothing was written.
        BYTE buffer[4] = {0x55, 0x55, 0x55, 0x55};
        screenshot_line_data(&s, buffer, line, SCREENSHOT_MODE_PALETTE);
        EXPECT_EQ(buffer[0], 0x55);
        EXPECT_NE(log_text().find("Invalild line `" + std::to_string(line) + "' request."),
                  std::string::npos);
    }
    BYTE buffer[4] = {0x55, 0x55, 0x55, 0x55};
    screenshot_line_data(&s, buffer, 0, 2);
    EXPECT_EQ(buffer[0], 0x55);
    EXPECT_NE(log_text().find("Screenshot: Error: Invalid mode 2."), std::string::npos);
}

// The VIC-II's picture: its size per standard, raster x 0 as the first
// column, and two palette indices of one value coming back as the higher one.
TEST_F(ScreenshotTest, VicPictureThroughTheRegistry)
{
    struct Case {
        const viciifixture::Standard &standard;
        int height, first_line;
    } cases[] = {{viciifixture::pal, 271, 16}, {viciifixture::ntsc, 226, 32},
                 {viciifixture::ntscold, 226, 32}};
    // Registered once for all passes, so the registration has to survive the tear_down and set_up
    // at the end of each.
    screenshot_register(&capture_driver);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.standard.name);
        start(c.standard);
        raster_t &r = vicii.raster;
        for (int i = 0; i < 16; i++) {
            r.pixel_table[i] = static_cast<BYTE>(100 + i);
        }
        // Entries 2 and 9 now both hold 102, which makes the way back from byte to index
        // ambiguous.
        r.pixel_table[9] = r.pixel_table[2];
        for (int y = 0; y < r.frame_buffer->h; y++) {
            for (int x = 0; x < r.frame_buffer->w; x++) {
                // Fills the borders outside the picture too, so a wrong offset gives a shifted
                // value instead of an unset byte.
                r.frame_buffer->line[y][x] = static_cast<BYTE>(100 + (x + y) % 16);
            }
        }
        ASSERT_EQ(screenshot_save("Capture", "unused", 0), 0);
        EXPECT_EQ(captured.width, 384);
        EXPECT_EQ(captured.height, c.height);
        EXPECT_EQ(captured.y_offset, c.first_line);
        EXPECT_EQ(captured.x_offset, r.geometry.extra_offscreen_border);
        ASSERT_EQ(captured_lines.size(), static_cast<size_t>(c.height));
        for (int y : {0, c.height - 1}) {
            for (int x : {0, 1, 7, 383}) {
                // Picture position (x, y) lies at column x + extra border and row y + first_line
                // of the frame buffer, whose bytes are 100 plus the index.
                int expected = (x + r.geometry.extra_offscreen_border + y + c.first_line) % 16;
                if (expected == 2) {
                    expected = 9;
                }
                EXPECT_EQ(captured_lines[y][x], expected) << x << "," << y;
            }
        }
        // Rebuilds the fixture so that the next standard starts from a fresh chip.
        tear_down();
        set_up("vicii.log");
    }
}

TEST_F(ScreenshotTest, SavesThatWriteNoFile)
{
    const std::string file = testenv_dir() + "/none.bmp";
    // The chip has not been started yet, and the error still names the driver: the lookup comes
    // before any request for the picture.
    EXPECT_EQ(screenshot_save("PNG", file.c_str(), 0), -1);
    EXPECT_NE(log_text().find("Request screenshot driver PNG not found."), std::string::npos);

    start();
    EXPECT_EQ(screenshot_save("BMP", file.c_str(), 1), -1);
    EXPECT_NE(log_text().find("Screenshot: Error: Retrieving screen geometry failed."),
              std::string::npos);
    EXPECT_EQ(std::fopen(file.c_str(), "rb"), nullptr);
    screenshot_t any{};
    EXPECT_EQ(machine_canvas_screenshot(&any, nullptr), -1);
    EXPECT_EQ(machine_canvas_screenshot(&any, vicii_get_canvas()), 0);
    // The screenshot refers to the raster's own bitmap, not to a copy, so its pixels change as the
    // emulation draws on.
    EXPECT_EQ(any.frame_buffer, vicii.raster.frame_buffer);

    // No frame buffer in console mode.
    tear_down();
    set_up("vicii.log");
    // Has to be set before start(), which initialises the chip and decides whether it gets a frame
    // buffer.
    console_mode = 1;
    start();
    EXPECT_EQ(screenshot_save("BMP", file.c_str(), 0), -1);
    EXPECT_EQ(std::fopen(file.c_str(), "rb"), nullptr);
}

}  // namespace
