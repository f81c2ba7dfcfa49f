// Test seams of dospic: used by the tests and the test drivers only.
#pragma once

// Masks back to their boot values, nothing in service, no vector hooked.
void dospic_reset_for_tests();
