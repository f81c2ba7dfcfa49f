// Test seams of dosirq: used by the tests and the test drivers only.
#pragma once

// Releases the IRQ lock when this thread holds it outside a handler.
void dosirq_reset_for_tests();
