// The "BMP" screenshot driver: 4 bits a pixel, no compression.
#include "video/bmpdrv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/types.h"
#include "video/palette.h"
#include "video/screenshot.h"

namespace {

constexpr int file_header_size = 14;
constexpr int info_header_size = 40;
constexpr int pixels_per_metre = 4000;

// Lives as long as the program, because its address is handed over at registration.
screenshot_driver_t bmp_driver = {"BMP", "bmp", bmpdrv_save};

// BMP fields are little-endian, so the low byte goes first whatever the byte order of the machine.
void put_word(std::vector<BYTE> &out, unsigned value)
{
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}

void put_dword(std::vector<BYTE> &out, DWORD value)
{
    put_word(out, value & 0xffff);
    put_word(out, value >> 16);
}

bool write_all(FILE *f, const std::vector<BYTE> &data)
{
    return std::fwrite(data.data(), 1, data.size(), f) == data.size();
}

}  // namespace

void bmpdrv_init() { screenshot_register(&bmp_driver); }

// Writes the headers, the palette and then the pixel rows. Returns 0 on success and -1 on failure.
int bmpdrv_save(screenshot_t *screenshot, const char *file_name)
{
    const int colors = screenshot->palette != nullptr ? screenshot->palette->num_entries : 0;
    // A pixel has 4 bits and cannot name a 17th colour. This is refused before the file is opened,
    // so an existing one stays untouched.
    if (colors > 16) {
        log_error(LOG_DEFAULT, "Max 16 colors supported.");
        return -1;
    }
    // A negative size counts as 0 and gives a file without pixels.
    const int width = screenshot->width > 0 ? screenshot->width : 0;
    const int height = screenshot->height > 0 ? screenshot->height : 0;
    // Two pixels a byte, the rows filled up to four bytes.
    const int packed = (width + 1) / 2;
    // Five pixels pack into 3 bytes and a row of 4; nine pack into 5 and a row of 8.
    const int row_bytes = (packed + 3) & ~3;
    const DWORD table_size = 4u * static_cast<DWORD>(colors);
    // With 16 colours the pixels start at 14 + 40 + 64 = 118.
    const DWORD pixels_offset = file_header_size + info_header_size + table_size;

    std::vector<BYTE> head;
    head.push_back('B');
    head.push_back('M');
    put_dword(head, static_cast<DWORD>(row_bytes) * static_cast<DWORD>(height) + pixels_offset);
    put_dword(head, 0);
    put_dword(head, pixels_offset);
    put_dword(head, info_header_size);
    put_dword(head, static_cast<DWORD>(width));
    put_dword(head, static_cast<DWORD>(height));
    put_word(head, 1);
    put_word(head, 4);
    put_dword(head, 0);  // no compression
    put_dword(head, 0);  // image size
    put_dword(head, pixels_per_metre);
    put_dword(head, pixels_per_metre);
    // Colours used: 0 stands for all 16.
    put_dword(head, colors < 16 ? static_cast<DWORD>(colors) : 0);
    put_dword(head, 0);
    for (int i = 0; i < colors; i++) {
        const palette_entry_t &e = screenshot->palette->entries[i];
        // Palette entries are stored blue first, with a zero byte to fill up four.
        head.insert(head.end(), {e.blue, e.green, e.red, 0});
    }

    FILE *f = std::fopen(file_name, "wb");
    if (f == nullptr) {
        return -1;
    }
    if (!write_all(f, head)) {
        std::fclose(f);
        return -1;
    }
    // One byte more than the width, so there is a buffer to point at even when the width is 0.
    std::vector<BYTE> indices(static_cast<size_t>(width) + 1);
    std::vector<BYTE> row(static_cast<size_t>(row_bytes));
    bool ok = true;
    // A positive height in the header means that the bottom row comes first in the file.
    for (int line = height - 1; line >= 0 && ok; line--) {
        std::fill(indices.begin(), indices.end(), 0);
        screenshot_line_data(screenshot, indices.data(), line, SCREENSHOT_MODE_PALETTE);
        // The pixels are merged in with OR, so nibbles of the previous row must be gone. This also
        // zeroes the padding.
        std::fill(row.begin(), row.end(), 0);
        for (int j = 0; j < width; j++) {
            const BYTE nibble = indices[j] & 0x0f;
            // The left pixel takes the high nibble: colours 3 and 10 make $3a.
            row[j / 2] |= (j & 1) ? nibble : static_cast<BYTE>(nibble << 4);
        }
        ok = write_all(f, row);
    }
    // Closing writes out what is still buffered, so a full disk may show up here first.
    if (std::fclose(f) != 0) {
        ok = false;
    }
    return ok ? 0 : -1;
}
