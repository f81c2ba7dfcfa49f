// Test seams of ui: used by the tests and the test drivers only.
#pragma once

// The image last shown for a drive (0 for unit 8).
const char *ui_drive_current_image_for_tests(unsigned int drive_number);
