// Dialogs of the emulation.
#include "frontend/ui.h"

#include <cstdarg>
#include <cstdio>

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
