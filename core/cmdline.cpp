// Command-line options.

#include "core/cmdline.h"
#include "core/cmdline_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/resources.h"
#include "core/util.h"
#include "frontend/sysdep.h"

namespace {

// Keeps a growing table of options and applies the words of a command line through it. Tables are
// registered first; cmdline_parse then finds each word's option by prefix, checks its argument,
// and sets a resource or calls a function. Words take effect from left to right, so those before a
// failing one stay applied. The help functions read the same table in registration order.
constexpr int initial_capacity = 100;

// Entries are copied member by member, so the strings they point to must outlive the registry.
struct registry_t {
    cmdline_option_t *options = nullptr;
    int count = 0;
    int capacity = 0;
};

registry_t registry;

enum class match_t { none, found, ambiguous };

// Options are matched by prefix in registration order; a name equal to the
// word is taken unless a second prefix match came before it.
match_t find_option(const char *word, const cmdline_option_t **out)
{
    size_t length = std::strlen(word);
    const cmdline_option_t *candidate = nullptr;
    for (int i = 0; i < registry.count; i++) {
        const cmdline_option_t &option = registry.options[i];
        if (std::strncmp(option.name, word, length) != 0) {
            continue;
        }
        // The first length characters matched, so this index is at most the name's terminator.
        if (option.name[length] == '\0') {
            *out = &option;
            return match_t::found;
        }
        // With "-a1", "-a2" and "-a" registered in this order, the word "-a" stops here at "-a2"
        // and never reaches its exact match.
        if (candidate != nullptr) {
            return match_t::ambiguous;
        }
        candidate = &option;
    }
    *out = candidate;
    return candidate != nullptr ? match_t::found : match_t::none;
}

// A decimal integer that fits an int, with an optional sign: nothing else,
// so that a value like "-warp" is not taken for 0.
bool is_integer(const char *text)
{
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-') {
        text++;
    }
    if (*text == '\0') {
        return false;
    }
    // A negative number may go one further: "-2147483648" passes, "2147483648" does not.
    const long long limit = static_cast<long long>(INT_MAX) + (negative ? 1 : 0);
    long long value = 0;
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * 10 + (*text - '0');
        // Checked after every digit, so value stays small enough that the next multiplication
        // cannot overflow, however long the text.
        if (value > limit) {
            return false;
        }
    }
    return true;
}

// A negative result means failure, which includes a CALL_FUNCTION option without a function. An
// option without an argument sets the fixed resource_value of its entry.
int apply_option(const cmdline_option_t &option, const char *arg)
{
    if (option.type == CALL_FUNCTION) {
        return option.set_func != nullptr ? option.set_func(arg, option.extra_param) : -1;
    }
    return option.need_arg ? resources_set_value_string(option.resource_name, arg)
                           : resources_set_value(option.resource_name, option.resource_value);
}

}  // namespace

int cmdline_init()
{
    // Frees an earlier table, so a repeated call starts empty without leaking it.
    cmdline_reset_for_tests();
    registry.capacity = initial_capacity;
    registry.options =
        static_cast<cmdline_option_t *>(xmalloc(sizeof(cmdline_option_t) * registry.capacity));
    return 0;
}

int cmdline_register_options(const cmdline_option_t *table)
{
    for (const cmdline_option_t *o = table; o->name != nullptr; o++) {
        if (registry.count == registry.capacity) {
            // After a reset the capacity is 0, which doubling would leave at 0.
            registry.capacity = registry.capacity > 0 ? registry.capacity * 2 : initial_capacity;
            registry.options = static_cast<cmdline_option_t *>(
                xrealloc(registry.options, sizeof(cmdline_option_t) * registry.capacity));
        }
        registry.options[registry.count++] = *o;
    }
    return 0;
}

int cmdline_parse(int *argc, char **argv)
{
    int i = 1;
    while (i < *argc) {
        const char *word = argv[i];
        // The first word without a sign ends the options; it and all after it are left to the
        // caller.
        if (word[0] != '-' && word[0] != '+') {
            break;
        }
        // Dropped itself; the words after it are kept even when they begin with a sign.
        if (std::strcmp(word, "--") == 0) {
            i++;
            break;
        }
        // A lone sign would be a prefix of every option that starts with it.
        if (word[1] == '\0') {
            sysdep_printf("Invalid option `%s'.\n", word);
            return -1;
        }

        const cmdline_option_t *option = nullptr;
        switch (find_option(word, &option)) {
        case match_t::none:
            sysdep_printf("Unknown option `%s'.\n", word);
            return -1;
        case match_t::ambiguous:
            sysdep_printf("Option `%s' is ambiguous.\n", word);
            return -1;
        case match_t::found:
            break;
        }

        if (option->need_arg && i + 1 >= *argc) {
            sysdep_printf("Option `%s' requires a parameter.\n", option->name);
            return -1;
        }
        if (option->type != CALL_FUNCTION && option->type != SET_RESOURCE) {
            sysdep_printf("Invalid type for option `%s'.\n", option->name);
            return -1;
        }
        // The next word is taken whatever it begins with, so "-5" can be an argument.
        const char *arg = option->need_arg ? argv[i + 1] : nullptr;
        // Refuses bad numbers before the resource is touched.
        if (option->type == SET_RESOURCE && arg != nullptr &&
            resources_query_type(option->resource_name) == RES_INTEGER && !is_integer(arg)) {
            sysdep_printf("Argument `%s' not valid for option `%s': a number is wanted.\n", arg,
                          option->name);
            return -1;
        }
        int result = apply_option(*option, arg);
        if (result < 0) {
            if (option->need_arg) {
                sysdep_printf("Argument `%s' not valid for option `%s'.\n", arg, option->name);
            } else {
                sysdep_printf("Option `%s' not valid.\n", option->name);
            }
            return -1;
        }
        i += option->need_arg ? 2 : 1;
    }

    // Closes the gap behind argv[0], which stays. From {prog, -warp, a, b} with -warp taking no
    // argument, i is 2 and argv becomes {prog, a, b, null}; argc becomes 2, not counting prog. A
    // failed parse returns earlier and leaves both unchanged.
    int left = *argc - i;
    for (int j = 0; j < left; j++) {
        argv[1 + j] = argv[i + j];
    }
    for (int j = 1 + left; j < *argc; j++) {
        argv[j] = nullptr;
    }
    *argc = left;
    return 0;
}

void cmdline_show_help()
{
    sysdep_cmdline_show_help(registry.count, registry.options);
}

char *cmdline_options_string()
{
    std::string text = "\n";
    for (int i = 0; i < registry.count; i++) {
        const cmdline_option_t &option = registry.options[i];
        text += option.name;
        if (option.need_arg && option.param_name != nullptr) {
            text += ' ';
            text += option.param_name;
        }
        text += "\n\t";
        text += option.description != nullptr ? option.description : "";
        text += '\n';
    }
    // The caller owns this copy.
    return stralloc(text.c_str());
}

void cmdline_reset_for_tests()
{
    std::free(registry.options);
    registry = registry_t{};
}
