// ASCII <-> PETSCII conversion.
#include "core/charset.h"

#include "core/log.h"

// Converts text between the two codes byte by byte. charset_convert_string checks the mode once,
// then rewrites the string in place; no non-zero byte becomes 0, so its length stays the same.
uint8_t charset_ascii_to_petscii_char(uint8_t code)
{
    if (code >= 91 && code <= 126) {
        return code ^ 0x20;
    }
    // 'A' (65) becomes 193, while 'a' (97) has already become 65 above.
    if (code >= 'A' && code <= 'Z') {
        return code | 0x80;
    }
    return code;
}

uint8_t charset_petscii_to_ascii_char(uint8_t code, int keep_controls)
{
    // When controls are kept, 13 becomes 77, the letter 'M'.
    if (code == 10 || code == 13) {
        return keep_controls ? (code | 0x40) : 10;
    }
    // Kept as they are; the ranges below leave both out, so they would end as '.'.
    if (code == 64 || code == 96) {
        return code;
    }
    if (code == 160 || code == 224) {
        return ' ';
    }
    if (keep_controls && code >= 1 && code <= 31) {
        return code | 0x40;
    }
    if ((code >= 65 && code <= 95) || (code >= 97 && code <= 127)) {
        return code ^ 0x20;
    }
    if (code >= 192 && code <= 223) {
        return code - 128;
    }
    if (code >= 32 && code <= 63) {
        return code;
    }
    // What is left, 0 included, has no counterpart here.
    return '.';
}

char *charset_convert_string(char *text, int mode)
{
    if (text == nullptr) {
        return nullptr;
    }
    if (mode < CHARSET_ASCII_TO_PETSCII || mode > CHARSET_PETSCII_TO_ASCII_KEEP_CONTROLS) {
        log_error(LOG_DEFAULT, "Unkown conversion rule.");
        return text;
    }
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p != 0; p++) {
        switch (mode) {
            case CHARSET_ASCII_TO_PETSCII:
                *p = charset_ascii_to_petscii_char(*p);
                break;
            case CHARSET_PETSCII_TO_ASCII:
                *p = charset_petscii_to_ascii_char(*p, 0);
                break;
            default:
                *p = charset_petscii_to_ascii_char(*p, 1);
                break;
        }
    }
    return text;
}
