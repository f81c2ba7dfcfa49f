// Test seams of cartridge: used by the tests and the test drivers only.
#pragma once

#include "core/types.h"

// The banking state.
extern int cartridge_loaded_type;
extern int roml_bank;
extern int romh_bank;
extern int export_ram_enabled;
extern int cart_ultimax;
extern int ap_special;
extern BYTE ss_config;
extern int ss_ram_bank;
extern BYTE cart_aux_register;
extern int expert_active;

// The setting variables.
extern int cart_type_resource;
extern char *cart_file_resource;
extern int cart_mode_resource;

// Copies a 544 KB work buffer into the images as for the type.
void cartridge_load_banks(int type, const BYTE *buffer);

// Whether the "Cartridge" alarm is pending, and its clock.
bool cartridge_freeze_alarm_pending(clk_t *clk);

// Back to no cartridge: every variable at its start value, the images and
// the names cleared, the alarm forgotten (before maincpu_reset_for_tests).
void cartridge_reset_for_tests();
