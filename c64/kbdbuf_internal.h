// Test seams of kbdbuf: used by the tests and the test drivers only.
#pragma once

void kbdbuf_reset_for_tests();
