// Test seams of ui: used by the tests and the test drivers only.
#pragma once

// The image last shown for a drive (0 for unit 8).
const char *ui_drive_current_image_for_tests(unsigned int drive_number);

// What the menu visit calls, replaceable by fakes.
struct ui_menu_visit_hooks_t {
    int (*sound_suspend)();
    double (*get_speed)();
    double (*get_fps)();
    void (*suspend_to_text_mode)();
    int (*resume_graphics_mode)();
    void (*suspend_speed_eval)();
};
extern ui_menu_visit_hooks_t ui_menu_visit_hooks;
// The real functions again, no main menu.
void ui_reset_for_tests();
