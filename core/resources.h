// The settings registry and the settings file.
#pragma once

#include <cstdint>
#include <cstdio>

// One machine word: an int for integer settings, a char pointer for strings.
struct resource_value_t {
    intptr_t word = 0;
    constexpr resource_value_t() = default;
    constexpr resource_value_t(int value) : word(value) {}
    resource_value_t(const char *text) : word(reinterpret_cast<intptr_t>(text)) {}
    constexpr int to_int() const { return static_cast<int32_t>(word); }
    const char *to_string() const { return reinterpret_cast<const char *>(word); }
};

enum resource_type_t { RES_INTEGER = 0, RES_STRING = 1 };

using resource_set_func_t = int (*)(resource_value_t value, intptr_t param);

struct resource_t {
    const char *name;              // null ends a table
    int type;                      // resource_type_t
    resource_value_t factory_value;
    void *value_ptr;               // int* or char**
    resource_set_func_t set_func;
    intptr_t param;
};

int resources_init(const char *machine_name);
int resources_register(const resource_t *table);
int resources_set_value(const char *name, resource_value_t value);
int resources_set_value_string(const char *name, const char *text);
int resources_get_value(const char *name, resource_value_t *out);
int resources_toggle(const char *name, resource_value_t *out);
int resources_query_type(const char *name);
int resources_set_value_sprintf(const char *format, resource_value_t value, ...);
int resources_get_value_sprintf(const char *format, resource_value_t *out, ...);
int resources_set_defaults();
int resources_load(const char *file_name);
int resources_save(const char *file_name);
int resources_read_item_from_file(FILE *stream);
int resources_write_item_to_file(FILE *stream, const char *name);

// Convenience readers for components and tests.
int resources_get_int(const char *name);          // 0 for an unknown name
const char *resources_get_string(const char *name);  // null for an unknown name
