// The media menus' entry points; not built yet.
#include "frontend/uimenumedia.h"

#include <cstring>

#include "core/resources.h"

tui_menu_t *uimenumedia_create_attach_menu()
{
    return nullptr;
}

tui_menu_t *uimenumedia_create_detach_menu()
{
    return nullptr;
}

tui_menu_t *uimenumedia_create_datasette_control_menu()
{
    return nullptr;
}

tui_menu_t *uimenumedia_create_freeze_menu()
{
    return nullptr;
}

tui_menu_t *uimenumedia_create_color_set_menu()
{
    return nullptr;
}

void uimenumedia_add_cartridge_items(tui_menu_t *, tui_menu_t *)
{
}

const char *uimenumedia_palette_value()
{
    const char *file = resources_get_string("PaletteFile");
    return file != nullptr && std::strcmp(file, "default") == 0 ? "Default" : "Custom";
}

int uimenumedia_trigger_freeze()
{
    return -1;
}

int uimenumedia_select_file(const char *, const char *, std::string *)
{
    return -2;
}
