// The built-in screenshot driver "BMP": uncompressed 4-bit BMP files of at
// most 16 colours, rows bottom-up and filled up to four bytes.
#pragma once

struct screenshot_t;

void bmpdrv_init();
int bmpdrv_save(screenshot_t *screenshot, const char *file_name);
