// The settings and command-line options of the hardware-level drives:
// parallel cable, extension policy, idle method, video standard, ROM names
// and RAM expansions.
#include "drive/drivesettings.h"
#include "drive/drivesettings_internal.h"

#include <cstdlib>
#include <cstring>

#include "c64/machine.h"
#include "core/cmdline.h"
#include "core/resources.h"
#include "core/util.h"
#include "drive/drive.h"
#include "drive/drivemem.h"

namespace {

// Custom sync factors must keep factor * cpu_mhz * 4096 within 32 bits.
constexpr int max_custom_sync_factor = (1 << 19) - 1;

// The values behind the resource table, with index 0 for drive 8 and 1 for drive 9. The setters
// keep them in step with the live drive state, so a change should go through a setter and not be
// written here directly.
int parallel_cable[2];
int extend_policy[2];
int idle_method[2] = {DRIVE_IDLE_TRAP_IDLE, DRIVE_IDLE_TRAP_IDLE};
// Holds either one of the MACHINE_SYNC constants or a positive custom sync factor.
int video_standard = MACHINE_SYNC_PAL;
// The last named standard that was set. Custom factors leave it alone, so going from PAL to a
// custom factor and back to PAL does not call machine_change_timing.
int previous_video_standard = MACHINE_SYNC_PAL;

// The order must match the flags array in set_ram, which is indexed by these values.
enum { RAM2, RAM4, RAM6, RAM8, RAMA, RAM_COUNT };
int ram_flag[RAM_COUNT][2];

// The position of a type here is the index used by rom_name and by the DOS_NAME entries below, so
// all three must be changed together.
constexpr int rom_types[] = {DRIVE_TYPE_1541, DRIVE_TYPE_1541II, DRIVE_TYPE_1571,
                             DRIVE_TYPE_1581, DRIVE_TYPE_2031,   DRIVE_TYPE_2040,
                             DRIVE_TYPE_3040, DRIVE_TYPE_4040,   DRIVE_TYPE_1001};
constexpr int rom_count = sizeof rom_types / sizeof rom_types[0];
// Owned heap strings, null until a name is first set.
char *rom_name[rom_count];

int set_parallel_cable(resource_value_t value, intptr_t unit)
{
    parallel_cable[unit] = value.to_int();
    drive[unit].parallel_cable_enabled = parallel_cable[unit];
    return 0;
}

// A value outside the range is refused with -1 before anything is written, so the setting and the
// drive keep their old policy.
int set_extend_image_policy(resource_value_t value, intptr_t unit)
{
    const int policy = value.to_int();
    if (policy < DRIVE_EXTEND_NEVER || policy > DRIVE_EXTEND_ACCESS) {
        return -1;
    }
    extend_policy[unit] = policy;
    drive[unit].extend_image_policy = policy;
    return 0;
}

// The method is range-checked first, then passed on through drive_set_idling_method instead of
// being written into the drive directly.
int set_idle_method(resource_value_t value, intptr_t unit)
{
    const int method = value.to_int();
    if (method < DRIVE_IDLE_NO_IDLE || method > DRIVE_IDLE_TRAP_IDLE) {
        return -1;
    }
    idle_method[unit] = method;
    drive_set_idling_method(method, static_cast<unsigned int>(unit));
    return 0;
}

// The sign separates two kinds of value: positive numbers are custom sync factors, and the named
// standards are the negative ones. Zero belongs to neither and is refused.
int set_video_standard(resource_value_t value, intptr_t)
{
    const int standard = value.to_int();
    // MACHINE_SYNC_NTSCOLD is the lowest value let through. At the upper end 524287 passes and
    // 524288 does not: at 2 MHz, 524287 * 2 * 4096 is 4294959104, just under 2^32, and one more
    // would reach it.
    if (standard == 0 || standard < MACHINE_SYNC_NTSCOLD || standard > max_custom_sync_factor) {
        return -1;
    }
    video_standard = standard;
    // A custom factor changes the drives' rate against the main clock and returns here, without
    // touching the machine's own timing.
    if (standard > 0) {
        drive_set_sync_factor(static_cast<unsigned int>(standard));
        return 0;
    }
    if (standard == MACHINE_SYNC_PAL) {
        drive_set_pal_sync_factor();
    } else {
        // NTSC and old NTSC share one drive sync factor; they differ in the value given to
        // machine_change_timing.
        drive_set_ntsc_sync_factor();
    }
    // Setting the same standard again renews the sync factor but does not change the machine's
    // timing a second time.
    if (standard != previous_video_standard) {
        previous_video_standard = standard;
        machine_change_timing(standard);
    }
    return 0;
}

// A null value counts as an empty name. An unchanged name returns 0 without loading the ROM again;
// the first name set finds a null entry and so goes on to the reload.
int set_dos_name(resource_value_t value, intptr_t index)
{
    const char *name = value.to_string() != nullptr ? value.to_string() : "";
    if (rom_name[index] != nullptr && std::strcmp(rom_name[index], name) == 0) {
        return 0;
    }
    // The new name is stored before the reload, which reads it from rom_name. The setter's result
    // is that of the reload.
    util_string_set(&rom_name[index], name);
    return drive_reload_rom(rom_types[index], rom_name[index]);
}

// The setter signature has room for one parameter, which carries the unit, so the RAM block is a
// template argument and each block gets its own function.
template <int Which>
int set_ram(resource_value_t value, intptr_t unit)
{
    const int on = value.to_int();
    ram_flag[Which][unit] = on;
    drive_t *d = &drive[unit];
    // Listed in the order of the RAM2 to RAMA enum, so that Which selects the matching flag.
    int *const flags[RAM_COUNT] = {&d->drive_ram2_enabled, &d->drive_ram4_enabled, &d->drive_ram6_enabled,
                                   &d->drive_ram8_enabled, &d->drive_ramA_enabled};
    *flags[Which] = on;
    // The new flag takes effect through a rebuild of the drive's map. The rebuild allocates every
    // enabled expansion afresh on a 1541 or 1541-II, so switching one block also clears the
    // others. Without an initialized drive of some type, storing the flag is enough.
    if (drive_is_initialized() && d->type != DRIVE_TYPE_NONE) {
        drivemem_init(&drive_context[unit], d->type);
    }
    return 0;
}

// The index serves twice: it picks the rom_name entry that holds the value and is passed to
// set_dos_name as its parameter.
#define DOS_NAME(setting, file, index) {setting, RES_STRING, resource_value_t(file), &rom_name[index], set_dos_name, index}
// Adjacent string literals join, so base "2000" gives Drive8RAM2000 and Drive9RAM2000. Both use
// the same setter and are told apart by the final 0 or 1.
#define RAM_PAIR(base, which)                                                                             \
    {"Drive8RAM" base, RES_INTEGER, 0, &ram_flag[which][0], set_ram<which>, 0},                          \
    {"Drive9RAM" base, RES_INTEGER, 0, &ram_flag[which][1], set_ram<which>, 1}

// Each entry pairs a default and the address of its variable with a setter and the parameter
// handed to it. The entry with a null name ends the table and must stay last.
const resource_t resources[] = {
    {"Drive8ParallelCable", RES_INTEGER, 0, &parallel_cable[0], set_parallel_cable, 0},
    {"Drive9ParallelCable", RES_INTEGER, 0, &parallel_cable[1], set_parallel_cable, 1},
    {"Drive8ExtendImagePolicy", RES_INTEGER, DRIVE_EXTEND_NEVER, &extend_policy[0], set_extend_image_policy, 0},
    {"Drive9ExtendImagePolicy", RES_INTEGER, DRIVE_EXTEND_NEVER, &extend_policy[1], set_extend_image_policy, 1},
    {"Drive8IdleMethod", RES_INTEGER, DRIVE_IDLE_TRAP_IDLE, &idle_method[0], set_idle_method, 0},
    {"Drive9IdleMethod", RES_INTEGER, DRIVE_IDLE_TRAP_IDLE, &idle_method[1], set_idle_method, 1},
    {"VideoStandard", RES_INTEGER, MACHINE_SYNC_PAL, &video_standard, set_video_standard, 0},
    DOS_NAME("DosName1541", "dos1541", 0),
    DOS_NAME("DosName1541ii", "d1541II", 1),
    DOS_NAME("DosName1571", "dos1571", 2),
    DOS_NAME("DosName1581", "dos1581", 3),
    DOS_NAME("DosName2031", "dos2031", 4),
    DOS_NAME("DosName2040", "dos2040", 5),
    DOS_NAME("DosName3040", "dos3040", 6),
    DOS_NAME("DosName4040", "dos4040", 7),
    DOS_NAME("DosName1001", "dos1001", 8),
    RAM_PAIR("2000", RAM2),
    RAM_PAIR("4000", RAM4),
    RAM_PAIR("6000", RAM6),
    RAM_PAIR("8000", RAM8),
    RAM_PAIR("A000", RAMA),
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

#undef DOS_NAME
#undef RAM_PAIR

// Makes two options without an argument: the first stores 1 in the resource, the second 0.
#define ON_OFF(on, off, setting, enable, disable)                                                          \
    {on, SET_RESOURCE, 0, nullptr, 0, setting, resource_value_t(1), nullptr, enable},                    \
    {off, SET_RESOURCE, 0, nullptr, 0, setting, resource_value_t(0), nullptr, disable}
// The count of 1 says that an argument follows the option, so no fixed value is given here.
#define WITH_ARG(option, setting, arg, help) \
    {option, SET_RESOURCE, 1, nullptr, 0, setting, resource_value_t(), arg, help}
// Takes no argument and stores a fixed value, which lets several options set one resource, as -pal
// and -ntsc do with VideoStandard.
#define VALUE(option, setting, value, help) \
    {option, SET_RESOURCE, 0, nullptr, 0, setting, resource_value_t(value), nullptr, help}
// Four options for one block, on and off for both drives. The range appears in the help texts
// alone; the address itself comes from the setter behind the resource.
#define RAM_OPTIONS(base, range)                                                                           \
    ON_OFF("-drive8ram" base, "+drive8ram" base, "Drive8RAM" base,                                         \
           "Enable 8KB RAM expansion from " range, "Disable 8KB RAM expansion from " range),               \
    ON_OFF("-drive9ram" base, "+drive9ram" base, "Drive9RAM" base,                                         \
           "Enable 8KB RAM expansion from " range, "Disable 8KB RAM expansion from " range)

// The options refer to resources by name and hold no setters, so the range checks stay in the
// setters. A null option name ends the table.
const cmdline_option_t cmdline_options[] = {
    ON_OFF("-truedrive", "+truedrive", "DriveTrueEmulation", "Enable hardware-level emulation of disk drives",
           "Disable hardware-level emulation of disk drives"),
    WITH_ARG("-drive8type", "Drive8Type", "<type>", "Set drive type (0: no drive)"),
    WITH_ARG("-drive9type", "Drive9Type", "<type>", "Set drive type (0: no drive)"),
    ON_OFF("-parallel8", "+parallel8", "Drive8ParallelCable", "Enable SpeedDOS-compatible parallel cable",
           "Disable SpeedDOS-compatible parallel cable"),
    ON_OFF("-parallel9", "+parallel9", "Drive9ParallelCable", "Enable SpeedDOS-compatible parallel cable",
           "Disable SpeedDOS-compatible parallel cable"),
    WITH_ARG("-drive8idle", "Drive8IdleMethod", "<method>",
             "Set drive idling method (0: no traps, 1: skip cycles, 2: trap idle)"),
    WITH_ARG("-drive9idle", "Drive9IdleMethod", "<method>",
             "Set drive idling method (0: no traps, 1: skip cycles, 2: trap idle)"),
    WITH_ARG("-drive8extend", "Drive8ExtendImagePolicy", "<method>",
             "Set drive 8 40 track extension policy (0: never, 1: ask, 2: on access)"),
    WITH_ARG("-drive9extend", "Drive9ExtendImagePolicy", "<method>",
             "Set drive 9 40 track extension policy (0: never, 1: ask, 2: on access)"),
    VALUE("-pal", "VideoStandard", MACHINE_SYNC_PAL, "Use PAL sync factor"),
    VALUE("-ntsc", "VideoStandard", MACHINE_SYNC_NTSC, "Use NTSC sync factor"),
    VALUE("-ntscold", "VideoStandard", MACHINE_SYNC_NTSCOLD, "Use old NTSC sync factor"),
    WITH_ARG("-dos1541", "DosName1541", "<name>", "Specify name of 1541 DOS ROM image name"),
    WITH_ARG("-dos1541II", "DosName1541II", "<name>", "Specify name of 1541-II DOS ROM image name"),
    WITH_ARG("-dos1571", "DosName1571", "<name>", "Specify name of 1571 DOS ROM image name"),
    WITH_ARG("-dos1581", "DosName1581", "<name>", "Specify name of 1581 DOS ROM image name"),
    WITH_ARG("-dos2031", "DosName2031", "<name>", "Specify name of 2031 DOS ROM image name"),
    WITH_ARG("-dos2040", "DosName2040", "<name>", "Specify name of 2040 DOS ROM image name"),
    WITH_ARG("-dos3040", "DosName3040", "<name>", "Specify name of 3040 DOS ROM image name"),
    WITH_ARG("-dos4040", "DosName4040", "<name>", "Specify name of 4040 DOS ROM image name"),
    WITH_ARG("-dos1001", "DosName1001", "<name>", "Specify name of 1001/8050/8250 DOS ROM image name"),
    RAM_OPTIONS("2000", "$2000-$3FFF"),
    RAM_OPTIONS("4000", "$4000-$5FFF"),
    RAM_OPTIONS("6000", "$6000-$7FFF"),
    RAM_OPTIONS("8000", "$8000-$9FFF"),
    RAM_OPTIONS("a000", "$A000-$BFFF"),
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

#undef ON_OFF
#undef WITH_ARG
#undef VALUE
#undef RAM_OPTIONS

}  // namespace

// Makes the setters above reachable by resource name. The table is static, so it stays valid for
// the whole run.
int drive_settings_init_resources() { return resources_register(resources); }

int drive_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

// Restores the stored values without running the setters: the drives, their memory maps and the
// sync factor stay as they are.
void drive_settings_reset_for_tests()
{
    // Taken by reference so that the null reaches the array; a pointer left behind would be
    // compared by set_dos_name after it was freed.
    for (char *&name : rom_name) {
        std::free(name);
        name = nullptr;
    }
    parallel_cable[0] = parallel_cable[1] = 0;
    extend_policy[0] = extend_policy[1] = 0;
    idle_method[0] = idle_method[1] = DRIVE_IDLE_TRAP_IDLE;
    std::memset(ram_flag, 0, sizeof ram_flag);
    // Both are reset together, so setting PAL next does not count as a change of standard.
    video_standard = previous_video_standard = MACHINE_SYNC_PAL;
}
