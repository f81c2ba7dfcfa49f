// Test seams of uimenu: used by the tests and the test drivers only.
#pragma once

#include <set>
#include <string>

// Every setting name an item looked at so far.
const std::set<std::string> &uimenu_named_settings_for_tests();
// Called while tui_read_scan_code waits for its key (tests send the bytes).
extern void (*uimenu_scan_code_wait_hook)();
// The tree freed (the UI has no main menu), built again by the next
// ui_init_c64_menus.
void uimenu_reset_for_tests();
