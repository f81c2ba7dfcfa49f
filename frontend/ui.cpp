// Dialogs of the emulation.
#include "frontend/ui.h"
#include "frontend/ui_internal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/log.h"

int ui_jam_dialog(const char *format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_message(LOG_DEFAULT, "%s", text);
    return 1;
}

namespace {
std::string drive_images[4];
}

// No drive display in the status bar yet; the name is kept for it.
void ui_display_drive_current_image(unsigned int drive_number, const char *image)
{
    if (drive_number < 4) {
        drive_images[drive_number] = image != nullptr ? image : "";
    }
}

const char *ui_drive_current_image_for_tests(unsigned int drive_number)
{
    return drive_number < 4 ? drive_images[drive_number].c_str() : "";
}
