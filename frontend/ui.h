// Dialogs that the running emulation raises.
#pragma once

// The JAM notice of a processor, formatted as printf does; the answer is
// what the caller does next: 0 soft reset, 1 hard reset, 2 monitor, other
// values run the JAM again. Without a text screen the notice goes to the
// default log; the answer is 1.
int ui_jam_dialog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The image now in a drive (0 for unit 8); "" when it has none.
void ui_display_drive_current_image(unsigned int drive_number, const char *image);
