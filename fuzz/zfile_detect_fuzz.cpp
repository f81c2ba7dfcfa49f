// Zipcode and Lynx detection: byte 0 picks the file name ("1!name" for a
// zipcode part, "name.lnx" else), the rest is the file.
#include <cstdlib>
#include <string>

#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    fuzz_quiet_log();
    const std::string path = fuzz_write((data[0] & 1) ? "1!fuzz" : "fuzz.lnx", data + 1, size - 1);
    zfile_detect_for_tests(path.c_str());
    zfile_reset_for_tests();
    return 0;
}
