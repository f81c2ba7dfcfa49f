// ROM-set files and the ROM-set archive: the archive saved and read again
// holds the same sets.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/romset.h"
#include "core/romset_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "core/util.h"
#include "fuzz_common.h"

namespace {

// Backs each name in romset_settings with a plain variable, then feeds one input file to both the
// ROM-set loader, whose result is ignored, and the archive loader. If the archive loads, its sets
// are selected one by one, and it is saved, cleared and loaded from the saved file. A failed save
// or reload, or a changed list of set names, aborts the run.
constexpr int num_settings = sizeof romset_settings / sizeof romset_settings[0];
char *texts[num_settings];
int cart_type;

int set_text(resource_value_t value, intptr_t param)
{
    util_string_set(reinterpret_cast<char **>(param), value.to_string());
    return 0;
}
int set_type(resource_value_t value, intptr_t)
{
    // A refused number leaves cart_type as it was: -20 and 100 are accepted, -21 and 101 return
    // -1.
    if (value.to_int() < -20 || value.to_int() > 100) {
        return -1;
    }
    cart_type = value.to_int();
    return 0;
}

// Strings for every ROM setting but "CartridgeType", which is a number.
void register_settings()
{
    static resource_t table[num_settings + 1];
    for (int i = 0; i < num_settings; i++) {
        if (std::strcmp(romset_settings[i], "CartridgeType") == 0) {
            table[i] = {romset_settings[i], RES_INTEGER, resource_value_t(-1), &cart_type,
                        set_type, 0};
        } else {
            table[i] = {romset_settings[i], RES_STRING, resource_value_t(""), &texts[i], set_text,
                        reinterpret_cast<intptr_t>(&texts[i])};
        }
    }
    // A null name ends the table, hence the one entry beyond num_settings.
    table[num_settings] = {nullptr, 0, resource_value_t(0), nullptr, nullptr, 0};
    resources_register(table);
}

std::vector<std::string> archive_names()
{
    std::vector<std::string> v;
    for (int i = 0; i < romset_get_number(); i++) {
        const char *n = romset_get_item_name(i);
        // A std::string cannot be built from null, so a null name becomes text that still
        // compares.
        v.push_back(n ? n : "(null)");
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    romset_reset_for_tests();
    resources_reset_for_tests();
    sysfile_reset_for_tests();
    resources_init("C64");
    sysfile_init("C64");
    sysfile_set_system_path(resource_value_t(fuzz_dir().c_str()), 0);
    register_settings();
    resources_set_defaults();

    const std::string in = fuzz_write("in.zrs", data, size);
    romset_load(in.c_str());

    if (romset_load_archive(in.c_str()) == 0) {
        const std::vector<std::string> names = archive_names();
        for (int i = 0; i < romset_get_number(); i++) {
            romset_select_item(romset_get_item_name(i));
        }
        const std::string out = fuzz_path("out.zra");
        // With any earlier file gone, what is read back can only come from this save.
        unlink(out.c_str());
        if (romset_save_archive(out.c_str()) != 0) {
            std::fprintf(stderr, "saving the archive failed\n");
            std::abort();
        }
        // Sets still in memory could otherwise hide a save that lost them.
        romset_clear_archive();
        if (romset_load_archive(out.c_str()) != 0 || archive_names() != names) {
            std::fprintf(stderr, "the saved archive reads back differently\n");
            std::abort();
        }
    }
    romset_reset_for_tests();
    resources_reset_for_tests();
    sysfile_reset_for_tests();
    return 0;
}
