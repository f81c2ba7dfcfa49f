// ROM sets: files of ROM-name settings ("*.zrs") and an in-memory archive of
// named ROM sets.
#pragma once

// The settings a ROM set may change: the ROM names and the cartridge.
inline constexpr const char *romset_settings[] = {
    "KernalName",  "ChargenName", "BasicName",   "CartridgeType", "CartridgeFile",
    "DosName1541", "DosName1541ii", "DosName1571", "DosName1581", "DosName2031",
    "DosName1001", "DosName2040", "DosName3040", "DosName4040",
};

// Whether name (any letter case) is one of them.
int romset_is_rom_setting(const char *name);

// Applies a ROM-set file found along the system search path, one settings-file
// item per line. Lines naming other settings are refused with a warning.
// 0, 1 when a line was invalid (the valid ones took effect), -1 when the file
// cannot be read.
int romset_load(const char *file_name);

// Writes the settings named in the null-terminated list; 0 or -1.
int romset_dump(const char *file_name, const char *const *names);

// The archive: per set a name line, "{", one tab-indented item per line, "}".
int romset_load_archive(const char *file_name);
int romset_save_archive(const char *file_name);
int romset_select_item(const char *set_name);
int romset_create_item(const char *set_name, const char *const *names);
int romset_delete_item(const char *set_name);
void romset_clear_archive();
int romset_get_number();
const char *romset_get_item_name(int number);
