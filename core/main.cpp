// The start-up sequence: run mode, registration of settings and options, the
// settings file, the command line, the log, and the machine.

#include "core/main.h"
#include "core/main_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c64/kbdbuf.h"
#include "c64/keyboard.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/charset.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "core/util.h"
#include "frontend/canvas.h"
#include "frontend/console.h"
#include "frontend/pcjoy.h"
#include "frontend/pckbd.h"
#include "frontend/pcmouse.h"
#include "frontend/statusbar.h"
#include "frontend/sysdep.h"
#include "peripherals/autostart/autostart.h"
#include "frontend/ui.h"
#include "peripherals/disk/attach.h"
#include "peripherals/tape/tape.h"
#include "peripherals/disk/fsdevice.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive.h"
#include "video/screenshot.h"

// Brings the emulator up from its arguments and hands control to the processor loop.
// main_program() runs main_startup(), which settles modes, settings and the log, then
// main_startup_machine(), which initialises the machine and attaches images; after that it
// requests a reset and enters the loop. Handlers for disk and tape options only store names in the
// variables below, where they wait until the machine exists. The two mode flags steer nearly every
// stage, so a scan of the arguments sets them before anything is registered.
int sidplayer_mode = 0;
int console_mode = 0;
// Heap string or null for nothing to start. It comes from -autostart or, failing that, from the
// first word left over on the command line.
char *autostart_string = nullptr;
char *cmdline_tape_image_name = nullptr;
// Indexed by unit number minus 8; a null entry means that no image was asked for.
char *cmdline_disk_image_names[4] = {nullptr, nullptr, nullptr, nullptr};

static int do_core_dump = 0;

// The resource row below points at the same variable, so the setter is what keeps the setting and
// the flag read by main_startup() in step.
static int main_set_do_core_dump(resource_value_t value, intptr_t)
{
    do_core_dump = value.to_int();
    return 0;
}

static const resource_t main_resources[] = {
    {"DoCoreDump", RES_INTEGER, 0, &do_core_dump, main_set_do_core_dump, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

static int cmdline_help(const char *, intptr_t)
{
    cmdline_show_help();
    // exit() runs the atexit handlers, so main_exit() is called here too once main_startup() has
    // registered it. The return below only satisfies the handler signature.
    std::exit(0);
    return 0;
}

// Resets resources only: the stored image names, autostart_string and the mode flags are kept. As
// parsing follows the settings file, this also discards what the file had set.
static int cmdline_default(const char *, intptr_t)
{
    resources_set_defaults();
    return 0;
}

static int cmdline_autostart(const char *arg, intptr_t)
{
    util_string_set(&autostart_string, arg);
    return 0;
}

// The unit comes from the option's table row. Unit 1 is the tape; 8 to 11 map to slots 0 to 3, so
// -9 fills slot 1. Nothing is opened here, so a wrong file name shows up only in
// main_startup_machine().
static int cmdline_attach(const char *arg, intptr_t unit)
{
    switch (unit) {
    case 1:
        util_string_set(&cmdline_tape_image_name, arg);
        break;
    case 8:
    case 9:
    case 10:
    case 11:
        util_string_set(&cmdline_disk_image_names[unit - 8], arg);
        break;
    default:
        std::fprintf(stderr, "cmdline_attach(): unexpected unit number %d?!\n", (int)unit);
        break;
    }
    return 0;
}

// main_startup() has already found this word in its own scan. The option still needs a row and a
// handler so that the parser accepts it.
static int cmdline_console(const char *, intptr_t)
{
    console_mode = 1;
    return 0;
}

static const char help_text[] = "Show a list of the available options and exit normally";

// sidplayer_options copies rows from this table by position, so inserting, removing or moving a
// row means adjusting the indexes there.
static const cmdline_option_t main_options[] = {
    {"-help", CALL_FUNCTION, 0, cmdline_help, 0, nullptr, 0, nullptr, help_text},
    {"-?", CALL_FUNCTION, 0, cmdline_help, 0, nullptr, 0, nullptr, help_text},
    {"-default", CALL_FUNCTION, 0, cmdline_default, 0, nullptr, 0, nullptr,
     "Restore default (factory) settings"},
    {"-autostart", CALL_FUNCTION, 1, cmdline_autostart, 0, nullptr, 0, "<name>",
     "Attach and autostart tape/disk image <name>"},
    {"-1", CALL_FUNCTION, 1, cmdline_attach, 1, nullptr, 0, "<name>",
     "Attach <name> as a tape image"},
    {"-8", CALL_FUNCTION, 1, cmdline_attach, 8, nullptr, 0, "<name>",
     "Attach <name> as a disk image in drive #8"},
    {"-9", CALL_FUNCTION, 1, cmdline_attach, 9, nullptr, 0, "<name>",
     "Attach <name> as a disk image in drive #9"},
    {"-10", CALL_FUNCTION, 1, cmdline_attach, 10, nullptr, 0, "<name>",
     "Attach <name> as a disk image in drive #10"},
    {"-11", CALL_FUNCTION, 1, cmdline_attach, 11, nullptr, 0, "<name>",
     "Attach <name> as a disk image in drive #11"},
    {"-console", CALL_FUNCTION, 0, cmdline_console, 0, nullptr, 0, nullptr,
     "Console mode (for playing music)"},
    {"-core", SET_RESOURCE, 0, nullptr, 0, "DoCoreDump", 1, nullptr,
     "Allow production of core dumps"},
    {"+core", SET_RESOURCE, 0, nullptr, 0, "DoCoreDump", 0, nullptr, "Do not produce core dumps"},
    {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

// Rows 0, 1, 9, 10 and 11 are -help, -?, -console, -core and +core. The music player thus gets no
// option that attaches an image. main_options must stay defined above, as its rows are copied
// during initialisation.
static const cmdline_option_t sidplayer_options[] = {
    main_options[0], main_options[1], main_options[9], main_options[10], main_options[11],
    {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

// A registration step and the text printed when it fails.
struct step {
    // Only a negative result counts as failure.
    int (*init)();
    const char *failure;
};

// Runs the steps in order; the first failure is printed and ends the run.
template <size_t N>
static int run_steps(const step (&steps)[N])
{
    for (const step &s : steps) {
        if (s.init() < 0) {
            // Printed directly, since these steps run before log_init() has opened the log. Steps
            // that already succeeded are not undone.
            sysdep_printf("%s", s.failure);
            return -1;
        }
    }
    return 0;
}

// resources_init() has to be the first step because the later ones register into what it sets up.
// main_startup() runs this before the options, some of which, such as -core, refer to a resource
// by name.
int init_resources()
{
    // Captureless lambdas convert to the plain function pointer that step holds; they wrap the
    // calls that need an argument.
    static const step steps[] = {
        {[] { return resources_init("C64"); }, "Cannot initialize resource handling.\n"},
        {log_init_resources, "Cannot initialize log resource handling.\n"},
        {[] { return resources_register(main_resources); }, "Cannot initialize main resources.\n"},
        {sysfile_init_resources, "Cannot initialize resources for the system file locator.\n"},
        {ui_init_resources, "Cannot initialize UI-specific resources.\n"},
        {attach_init_resources, "Cannot initialize file system-specific resources.\n"},
        {fsdevice_init_resources,
         "Cannot initialize file system device-specific resources.\n"},
        {machine_init_resources, "Cannot initialize machine-specific resources.\n"},
        {pcjoy_init_resources, "Cannot initialize joystick-specific resources.\n"},
        {pcmouse_init_resources, "Cannot initialize mouse-specific resources.\n"},
    };
    return run_steps(steps);
}

// Depends on sidplayer_mode being final, because the flag picks the main option table and decides
// whether the second list runs at all.
int init_cmdline_options()
{
    static const step steps[] = {
        {cmdline_init, "Cannot initialize resource handling.\n"},
        {log_init_cmdline_options, "Cannot initialize log command-line option handling.\n"},
        {[] { return cmdline_register_options(sidplayer_mode ? sidplayer_options : main_options); },
         "Cannot initialize main command-line options.\n"},
        {sysfile_init_cmdline_options,
         "Cannot initialize command-line options for system file locator.\n"},
        {ui_init_cmdline_options, "Cannot initialize UI-specific command-line options.\n"},
        {attach_init_cmdline_options, "Cannot initialize Attach-specific command-line options.\n"},
        {machine_init_cmdline_options, "Cannot initialize machine-specific command-line options.\n"},
    };
    // Options for devices and input that are not offered in music player mode.
    static const step normal_steps[] = {
        {fsdevice_init_cmdline_options,
         "Cannot initialize file system-specific command-line options.\n"},
        {pcjoy_init_cmdline_options, "Cannot initialize joystick-specific command-line options.\n"},
        {pcmouse_init_cmdline_options, "Cannot initialize mouse-specific command-line options.\n"},
        {kbdbuf_init_cmdline_options,
         "Cannot initialize keyboard buffer-specific command-line options.\n"},
    };
    if (run_steps(steps) < 0) {
        return -1;
    }
    return sidplayer_mode ? 0 : run_steps(normal_steps);
}

// Replaces each '$' and all the hex digits after it by one byte, and copies other characters
// unchanged. "$41$42" becomes "AB". A '$' without digits gives a zero byte, which ends the string
// for a reader of C strings. The caller frees the result.
char *main_unescape_dollar_hex(const char *text)
{
    size_t len = std::strlen(text);
    // The output cannot outgrow the input, as every '$' group takes at least one character and
    // yields exactly one.
    char *out = static_cast<char *>(xmalloc(len + 1));
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        if (text[i] != '$') {
            out[o++] = text[i++];
            continue;
        }
        unsigned value = 0;
        ++i;
        while (i < len && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            char c = text[i++];
            // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15.
            unsigned digit = (c <= '9') ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            // The mask keeps the low eight bits, so with more than two digits the last two count:
            // "$1234" yields 0x34.
            value = (value * 16 + digit) & 0xff;
        }
        out[o++] = static_cast<char>(value);
    }
    out[o] = '\0';
    return out;
}

// The banner, written to the default log once the log is open.
static void main_print_banner()
{
    // Plain messages, unlike warnings and errors, are not copied to stderr during start-up.
    log_default_message("ZEKO version %s, the Commodore 64 emulator.", ZEKO_VERSION);
    log_default_message(" ");
    log_default_message("Written by the ZEKO team.");
    log_default_message("This is free software; use it with ROM images of your own.");
    log_default_message(" ");
}

// Here argc is the index just past the last word, not a count of extra words. Each word brings its
// own leading space, which is why the format has none after the colon.
static void main_report_extra_arguments(int argc, char **argv, int first)
{
    std::string words;
    for (int i = first; i < argc; i++) {
        words += ' ';
        words += argv[i];
    }
    sysdep_printf("Extra arguments on command-line: %s\n", words.c_str());
}

int main_startup(int argc, char **argv)
{
    // The run mode, from whole words only.
    for (int i = 0; i < argc; i++) {
        // Both words must be known before the option tables are chosen and the front end starts,
        // long before cmdline_parse() runs.
        if (std::strcmp(argv[i], "-console") == 0) {
            console_mode = 1;
        } else if (std::strcmp(argv[i], "-zsid") == 0) {
            sidplayer_mode = 1;
        }
    }

    // The platform, and the main exit handler.
    sysdep_startup(argc, argv);
    // Registered early, so that any later exit(), including the one behind -help, passes through
    // main_exit().
    if (std::atexit(main_exit) != 0) {
        std::perror("atexit");
        return -1;
    }

    // The system-file locator.
    sysfile_init("C64");

    // Settings and options, then every setting at its factory value.
    if (init_resources() < 0 || init_cmdline_options() < 0) {
        return -1;
    }
    // Gives settings that the file or the presets do not mention a defined value.
    resources_set_defaults();

    // The early front end: the status bar's bitmaps.
    if (!console_mode) {
        ui_init(argc, argv);
    }

    // Preset settings of the music player, or the settings file.
    if (sidplayer_mode) {
        static const struct {
            const char *name;
            int value;
        } presets[] = {
            {"Drive8Type", 0},           {"Sound", 1},          {"SidUseTresk", 1},
            {"SidModel", 0},             {"SidFilters", 1},     {"SoundSampleRate", 44100},
            {"SoundSpeedAdjustment", 2}, {"SoundBufferSize", 1000}, {"SoundSuspendTime", 0},
        };
        for (const auto &p : presets) {
            // Applied before the command line is parsed, so an option can still override a preset.
            resources_set_value(p.name, p.value);
        }
    } else {
        int result = resources_load(nullptr);
        if (result < 0) {
            // A failed load may have changed some settings already, so all go back to factory
            // values. Start-up goes on in every case, but only result -2 is reported.
            resources_set_defaults();
            if (result == -2) {
                char *name = sysdep_default_resource_file_name();
                sysdep_printf("The settings file `%s' holds faulty lines; every setting is back "
                              "at its factory value.\n",
                              name);
                std::free(name);
            }
        }
    }

    // The command line overrides the settings file.
    if (cmdline_parse(&argc, argv) < 0) {
        sysdep_printf("Error parsing command-line options, bailing out. For help use '-help'\n");
        return -1;
    }

    // The words left over stand at positions 1 .. argc.
    if (argc > 0) {
        // Without -autostart, the first leftover word becomes the program to start. For the two
        // words "a b", "a" is taken and first_extra is 2, so "b" is reported and start-up fails.
        // With -autostart given, even one leftover word is an error.
        int first_extra = 1;
        if (autostart_string == nullptr) {
            autostart_string = stralloc(argv[1]);
            first_extra = 2;
        }
        if (first_extra <= argc) {
            // The words end at index argc, so the exclusive end is argc + 1.
            main_report_extra_arguments(argc + 1, argv, first_extra);
            return -1;
        }
    }

    // The log and the banner.
    if (log_init() < 0) {
        // Not fatal: start-up goes on, and with no stream open, lines go to sysdep_default_log().
        // log_init() also fails once a named log exists, so nothing before this point may call
        // log_open().
        sysdep_printf("Cannot startup logging system: %s.\n", log_init_failure());
    }
    main_print_banner();
    if (!console_mode) {
        ui_init_finish();
    }

    // The graphics library and its mode.
    if (!console_mode && canvas_init() < 0) {
        return -1;
    }

    // Fatal signals; a crash message also reaches the log file.
    sysdep_set_log_fd(log_get_fd());
    sysdep_set_console_mode(console_mode);
    sysdep_setup_signals(do_core_dump);

    // The tune of the music player, or the PC joysticks and the screenshot drivers.
    if (sidplayer_mode) {
        // Without a tune the player still starts; a tune that is refused ends start-up.
        if (autostart_string != nullptr && machine_autostart_psid(autostart_string) < 0) {
            log_error(LOG_DEFAULT, "`%s' is not a valid PSID file.", autostart_string);
            return -1;
        }
    } else {
        pcjoy_init();
        screenshot_init();
    }
    return 0;
}

// Accepts "image:program", split at the last colon: "games.d64:intro" starts "intro" from
// "games.d64". The split counts only if the part before the colon opens as a regular file;
// otherwise the whole name is taken as the file, so names that contain a colon still work.
void main_autostart(const char *name)
{
    const char *colon = std::strrchr(name, ':');
    if (colon != nullptr) {
        const std::string file(name, static_cast<size_t>(colon - name));
        FILE *f = util_fopen_regular(file.c_str(), "rb");
        if (f != nullptr) {
            std::fclose(f);
            char *program = stralloc(colon + 1);
            // Converting before unescaping leaves bytes written as '$' codes exactly as given; the
            // other way round they would be converted as well.
            charset_convert_string(program, CHARSET_ASCII_TO_PETSCII);
            char *unescaped = main_unescape_dollar_hex(program);
            std::free(program);
            // Both strings live only until this function returns, and unescaped is freed right
            // after the call.
            autostart_autodetect(file.c_str(), unescaped, 0);
            std::free(unescaped);
            return;
        }
    }
    autostart_autodetect(name, nullptr, 0);
}

// Initialisation failures end start-up, while an image that cannot be attached is only logged and
// the machine runs without it.
int main_startup_machine()
{
    if (machine_init() < 0) {
        log_error(LOG_DEFAULT, "Machine initialization failed.");
        return -1;
    }
    if (!sidplayer_mode && console_init() < 0) {
        log_error(LOG_DEFAULT, "Console initialization failed.");
        return -1;
    }
    keymatrix_init();

    // The logs of the disk images and the virtual drives; the music player
    // attaches nothing.
    if (!sidplayer_mode) {
        diskimage_init();
        vdrive_init();
        if (autostart_string != nullptr) {
            // Comes before the images named by the unit options, which are attached in the loop
            // below and after it.
            main_autostart(autostart_string);
        }
        for (unsigned int unit = 8; unit <= 11; unit++) {
            const char *name = cmdline_disk_image_names[unit - 8];
            if (name != nullptr && attach_disk_image(unit, name) < 0) {
                log_error(LOG_DEFAULT, "Cannot attach disk image `%s' to unit %u.", name, unit);
            }
        }
        if (cmdline_tape_image_name != nullptr && tape_image_attach(cmdline_tape_image_name) < 0) {
            log_error(LOG_DEFAULT, "Cannot attach tape image `%s'.", cmdline_tape_image_name);
        }
    }
    return 0;
}

int main_program(int argc, char **argv)
{
    if (main_startup(argc, argv) < 0 || main_startup_machine() < 0) {
        return -1;
    }
    // Placed after both start-up stages so that their errors still reach stderr. From here on,
    // warnings and errors go to the log alone, and lines still kept for a log file are dropped.
    log_startup_done();
    // Raised before the loop is entered, so the reset request is already pending when the
    // processor starts.
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    maincpu_mainloop();
}

// Returns the variables of this file to their initial values. Each pointer is nulled after its
// free, so repeated calls are harmless; resources, options and the log are not touched.
void main_reset_for_tests()
{
    sidplayer_mode = 0;
    console_mode = 0;
    do_core_dump = 0;
    std::free(autostart_string);
    autostart_string = nullptr;
    std::free(cmdline_tape_image_name);
    cmdline_tape_image_name = nullptr;
    for (char *&name : cmdline_disk_image_names) {
        std::free(name);
        name = nullptr;
    }
}
