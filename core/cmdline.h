// Command-line options.
#pragma once

#include <cstdint>

#include "core/resources.h"

// Describes options as table rows that set a resource or call a function. Rows must be registered
// before cmdline_parse can match them.
enum cmdline_type_t { SET_RESOURCE = 0, CALL_FUNCTION = 1 };

using cmdline_set_func_t = int (*)(const char *arg, intptr_t param);

struct cmdline_option_t {
    const char *name;  // null ends a table
    int type;          // cmdline_type_t
    int need_arg;
    // A negative result makes cmdline_parse fail.
    cmdline_set_func_t set_func;
    intptr_t extra_param;
    const char *resource_name;
    // Used by SET_RESOURCE only when need_arg is 0.
    resource_value_t resource_value;
    const char *param_name;
    const char *description;
};

int cmdline_init();
int cmdline_register_options(const cmdline_option_t *table);
int cmdline_parse(int *argc, char **argv);
void cmdline_show_help();
char *cmdline_options_string();
