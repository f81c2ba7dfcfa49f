// ASCII <-> PETSCII conversion.
#pragma once

#include <cstdint>

// Names the conversion directions that charset_convert_string accepts; it rewrites its text in
// place and returns the same pointer.
enum charset_mode {
    CHARSET_ASCII_TO_PETSCII = 0,
    CHARSET_PETSCII_TO_ASCII = 1,
    CHARSET_PETSCII_TO_ASCII_KEEP_CONTROLS = 2,
};

char *charset_convert_string(char *text, int mode);
uint8_t charset_ascii_to_petscii_char(uint8_t code);
uint8_t charset_petscii_to_ascii_char(uint8_t code, int keep_controls);
