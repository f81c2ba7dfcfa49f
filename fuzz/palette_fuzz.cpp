// Palette files: read whole or not at all, saved and read again alike.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/resources.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "fuzz_common.h"
#include "video/palette.h"

namespace {

// Checks that palette loading is all or nothing and that saving keeps the colours. The palette
// starts with known values and a copy of them; a refused file must leave it equal to that copy,
// while an accepted one is saved and loaded into a fresh palette for comparison. Colours and
// dither are compared, not names, and b needs at least as many entries as a; here both have 16.
bool same_colours(const palette_t *a, const palette_t *b)
{
    for (int i = 0; i < a->num_entries; i++) {
        const palette_entry_t &x = a->entries[i];
        const palette_entry_t &y = b->entries[i];
        if (x.red != y.red || x.green != y.green || x.blue != y.blue || x.dither != y.dither) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    sysfile_reset_for_tests();
    sysfile_init("C64");
    sysfile_set_system_path(resource_value_t(fuzz_dir().c_str()), 0);

    static const char *const names[16] = {"Black", "White", "Red", "Cyan", "Purple", "Green",
                                          "Blue", "Yellow", "Orange", "Brown", "Light Red",
                                          "Dark Gray", "Medium Gray", "Light Green",
                                          "Light Blue", "Light Gray"};
    palette_t *palette = palette_create(16, names);
    palette_t *before = palette_create(16, names);
    for (int i = 0; i < 16; i++) {
        // A ramp gives each entry its own values, so a partial load is likely to show: entry 15
        // becomes 45, 75, 105 with dither 15.
        palette_set_entry(palette, i, uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 7), uint8_t(i));
    }
    palette_copy(before, palette);

    const std::string in = fuzz_write("in.zpl", data, size);
    if (palette_load(in.c_str(), palette) != 0) {
        if (!same_colours(palette, before)) {
            std::fprintf(stderr, "a refused palette file changed the palette\n");
            std::abort();
        }
    } else {
        const std::string out = fuzz_path("out.zpl");
        if (palette_save(out.c_str(), palette) != 0) {
            std::fprintf(stderr, "saving the palette failed\n");
            std::abort();
        }
        // Not given the ramp, so entries the load leaves unset are not masked by matching start
        // values.
        palette_t *again = palette_create(16, names);
        if (palette_load(out.c_str(), again) != 0 || !same_colours(again, palette)) {
            std::fprintf(stderr, "the saved palette reads back differently\n");
            std::abort();
        }
        palette_free(again);
    }
    palette_free(before);
    palette_free(palette);
    sysfile_reset_for_tests();
    return 0;
}
