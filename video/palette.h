// Palettes (lists of named colours) and palette files (".zpl").
#pragma once

#include <cstdint>

struct palette_entry_t {
    char *name;  // own copy, may be null
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t dither;  // 0-15; read, kept and written, not used otherwise
};

struct palette_t {
    int num_entries;
    palette_entry_t *entries;  // owned
};

// n entries, all colours 0; names (an array of n texts, or null) are copied.
// Null for a negative n.
palette_t *palette_create(int n, const char *const *names);
void palette_free(palette_t *palette);

// -1 for a null palette, an index outside the palette or a dither above 15.
int palette_set_entry(palette_t *palette, int index, uint8_t red, uint8_t green, uint8_t blue,
                      uint8_t dither);

// Copies the colours and dither values of every entry; names stay.
int palette_copy(palette_t *dest, const palette_t *src);

// Reads a palette file found along the system search path (the name as
// given, else with ".zpl" appended) into palette, whole or not at all.
int palette_load(const char *file_name, palette_t *palette);

// Writes palette as a palette file; 0, or -1 when it cannot be written.
int palette_save(const char *file_name, const palette_t *palette);
