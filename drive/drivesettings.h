// The settings and command-line options of the hardware-level drives
// beyond the emulation switch and the unit types.
#pragma once

// Registered by drive_init_resources after "DriveTrueEmulation",
// "Drive8Type" and "Drive9Type".
int drive_settings_init_resources();
int drive_init_cmdline_options();
