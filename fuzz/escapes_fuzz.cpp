// The '$' escapes of autostart names and the "$$" of the system path.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/main.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *c = text.c_str();  // up to the first NUL, as a command line gives it

    char *out = main_unescape_dollar_hex(c);
    if (std::strlen(out) > std::strlen(c)) {
        std::fprintf(stderr, "unescaping made the text longer\n");
        std::abort();
    }
    std::free(out);

    sysfile_reset_for_tests();
    sysfile_init("C64");
    sysfile_set_system_path(resource_value_t(c), 0);
    if (const char *path = sysfile_get_search_path()) {
        volatile size_t n = std::strlen(path);
        (void)n;
    }
    sysfile_reset_for_tests();
    return 0;
}
