// Test seams of c64rom: used by the tests and the test drivers only.
#pragma once

void mem_rom_reset_for_tests();
