// Test seams of viciisprites: used by the tests and the test drivers only.
#pragma once

// Clears the line's pixel ownership.
void vicii_sprites_reset_for_tests();
