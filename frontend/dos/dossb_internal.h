// Test seams of dossb: used by the tests and the test drivers only.
#pragma once

// Thread stopped, card back to its power-on state and configuration
// (re-read from "BLASTER" at the next access), real clock, tap off.
void dossb_reset_for_tests();
