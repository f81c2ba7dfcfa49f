// The settings file: read, saved and read again to the same values.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/util.h"
#include "fuzz_common.h"

namespace {

// Registers two numbers and two texts as settings backed by these variables, loads the input over
// their factory values and takes a copy of the result. The settings are then saved, put back to
// their defaults and loaded from the saved file. Any difference from the copy aborts the run.
int number_a, number_b;
char *text_a, *text_b;

int set_number(resource_value_t value, intptr_t param)
{
    *reinterpret_cast<int *>(param) = value.to_int();
    return 0;
}
// Refuses what a real setting would: values outside 0-1000.
int set_bounded(resource_value_t value, intptr_t param)
{
    if (value.to_int() < 0 || value.to_int() > 1000) {
        return -1;
    }
    *reinterpret_cast<int *>(param) = value.to_int();
    return 0;
}
int set_text(resource_value_t value, intptr_t param)
{
    util_string_set(reinterpret_cast<char **>(param), value.to_string());
    return 0;
}

const resource_t table[] = {
    {"FuzzNumber", RES_INTEGER, resource_value_t(7), &number_a, set_number,
     reinterpret_cast<intptr_t>(&number_a)},
    {"FuzzBounded", RES_INTEGER, resource_value_t(1), &number_b, set_bounded,
     reinterpret_cast<intptr_t>(&number_b)},
    {"FuzzText", RES_STRING, resource_value_t("factory"), &text_a, set_text,
     reinterpret_cast<intptr_t>(&text_a)},
    {"FuzzPath", RES_STRING, resource_value_t(""), &text_b, set_text,
     reinterpret_cast<intptr_t>(&text_b)},
    {nullptr, 0, resource_value_t(0), nullptr, nullptr, 0},
};
const char *const names[] = {"FuzzNumber", "FuzzBounded", "FuzzText", "FuzzPath"};

struct values_t {
    int a, b;
    std::string s, t;
    // The defaulted comparison goes member by member, so the texts are compared by content and not
    // by pointer.
    bool operator==(const values_t &) const = default;
};
values_t current()
{
    // The texts are copied into strings, so later changes to the variables cannot alter the
    // result. A null text reads as an empty one, which makes the two compare equal.
    return {number_a, number_b, text_a ? text_a : "", text_b ? text_b : ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    resources_reset_for_tests();
    resources_init("C64");
    resources_register(table);
    resources_set_defaults();

    const std::string in = fuzz_write("in.zrc", data, size);
    // The result is ignored: whatever values a rejected file leaves must survive the round trip
    // too.
    resources_load(in.c_str());
    const values_t loaded = current();

    const std::string out = fuzz_path("out.zrc");
    unlink(out.c_str());
    if (resources_save(out.c_str()) != 0) {
        std::fprintf(stderr, "saving the settings failed\n");
        std::abort();
    }
    // A value missing from the saved file now shows up: a FuzzNumber loaded as 9 but not saved
    // would read back as 7.
    resources_set_defaults();
    resources_load(out.c_str());
    if (!(current() == loaded)) {
        for (const char *n : names) {
            std::fprintf(stderr, "%s\n", n);
        }
        std::fprintf(stderr, "read back differently: %d %d \"%s\" \"%s\" -> %d %d \"%s\" \"%s\"\n",
                     loaded.a, loaded.b, loaded.s.c_str(), loaded.t.c_str(), number_a, number_b,
                     text_a ? text_a : "", text_b ? text_b : "");
        std::abort();
    }
    return 0;
}
