// Test seams of fsdevice: used by the tests and the test drivers only.
#pragma once

// Closes every file of every unit and clears channels, statuses and current
// directories, and every injected error.
void fsdevice_reset_for_tests();

// The next host calls of the kind fail with the error number (0: no longer),
// as a host would refuse them for lack of rights, room or the like. Kinds:
// "open", "write", "close", "mkdir", "rmdir", "unlink", "rename", "opendir".
void fsdevice_inject_error_for_tests(const char *kind, int error);

// The unit's current directory relative to its directory ("" at the top).
const char *fsdevice_current_dir_for_tests(unsigned int unit);

#include <string>

#include "core/types.h"

// The host form of a C64 name as the drive forms it: false for a name it
// refuses.
bool fsdevice_host_name_for_tests(const BYTE *name, unsigned int length, std::string *host);
