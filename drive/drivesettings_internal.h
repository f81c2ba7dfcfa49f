// Test seam of the drive settings.
#pragma once

// The ROM names and the remembered video standard back to before start-up.
void drive_settings_reset_for_tests();
