// Test seams of resources: used by the tests and the test drivers only.
#pragma once

// Empties the registry (as before resources_init).
void resources_reset_for_tests();
