// System files (ROM images, palettes, ROM sets) found along the search path
// of the setting "Directory".
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/resources.h"
#include "core/types.h"

// The machine's default directories ("$$" in "Directory").
int sysfile_init(const char *machine_name);
int sysfile_init_resources();
int sysfile_init_cmdline_options();

// Setter of "Directory": stores the text and rebuilds the search path
// ("$$" expanded, relative entries made absolute). Accepts every text.
int sysfile_set_system_path(resource_value_t value, intptr_t param);

// The expanded search path (';'-separated absolute directories), or null.
const char *sysfile_get_search_path();

// Opens a system file; *full_path (when given) receives the path found, to
// be freed by the caller, or null. Only regular files are opened.
FILE *sysfile_open(const char *name, char **full_path, const char *mode);

// 0 when the file is found and readable, else -1.
int sysfile_locate(const char *name, char **full_path);

// Loads a ROM image of min_size to max_size bytes right-aligned into buffer
// (of max_size bytes). A file two bytes longer than max_size loses its first
// two bytes (a start address); a longer one is cut. Bytes read, or -1.
int sysfile_load(const char *name, BYTE *buffer, int min_size, int max_size);
